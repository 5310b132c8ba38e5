/*
 * Aegis audit records: whether a decision is recorded, its type, the
 * common fields every Aegis record starts with, and the kill action.
 */
#include "include/audit.h"
#include "include/policy.h"
#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>

extern "C" {

const char *const op_table[] = {
#define AA_OP_TEXT(N, T) T,
	AA_OPS(AA_OP_TEXT)
#undef AA_OP_TEXT
};

const char *const audit_type_names[] = { "AUDIT", "ALLOWED", "DENIED", "HINT", "STATUS", "ERROR", "KILLED", "AUTO" };

} // extern "C"

namespace {

void audit_pre(struct audit_buffer *ab, void *ca)
{
	auto *sa = static_cast<struct common_audit_data *>(ca);
	struct aegis_audit_data *d = aad(sa);

	if (aa_g_audit_header)
		audit_log_format(ab, "aegis=\"%s\"", audit_type_names[d->type]);
	if (d->op)
		audit_log_format(ab, " operation=\"%s\"", op_table[d->op]);
	if (d->info) {
		audit_log_format(ab, " info=\"%s\"", d->info);
		if (d->error)
			audit_log_format(ab, " error=%d", d->error);
	}
	if (d->profile) {
		struct aa_profile *profile = d->profile;
		if (profile->ns != root_ns) {
			audit_log_format(ab, " namespace=");
			audit_log_untrustedstring(ab, profile->ns->base.hname);
		}
		audit_log_format(ab, " profile=");
		audit_log_untrustedstring(ab, profile->base.hname);
	}
	if (d->name) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, d->name);
	}
}

} // namespace

extern "C" {

void aa_audit_msg(int type, struct common_audit_data *sa, void (*cb)(struct audit_buffer *, void *))
{
	aad(sa)->type = type;
	common_lsm_audit(sa, audit_pre, cb);
}

int aa_audit(int type, struct aa_profile *profile, gfp_t gfp, struct common_audit_data *sa,
	     void (*cb)(struct audit_buffer *, void *))
{
	struct aegis_audit_data *d = aad(sa);

	BUG_ON(!profile);
	if (type == AUDIT_AEGIS_AUTO) {
		if (!d->error) {
			if (AUDIT_MODE(profile) != AUDIT_ALL)
				return 0;
			type = AUDIT_AEGIS_AUDIT;
		} else if (COMPLAIN_MODE(profile)) {
			type = AUDIT_AEGIS_ALLOWED;
		} else {
			type = AUDIT_AEGIS_DENIED;
		}
	}
	if (type == AUDIT_AEGIS_DENIED && KILL_MODE(profile))
		type = AUDIT_AEGIS_KILL;
	/*
	 * Quiet drops the record, neither complain mode's leniency nor the
	 * kill: a complain-mode denial still lets the operation through, and a
	 * task that kill mode or a wrong change_hat token ends is ended
	 * unrecorded (else a quiet profile would let a task guess its token).
	 */
	if (AUDIT_MODE(profile) != AUDIT_QUIET) {
		if (!unconfined(profile))
			d->profile = profile;
		aa_audit_msg(type, sa, cb);
	}

	if (type == AUDIT_AEGIS_KILL) {
		struct task_struct *tsk = sa->type == LSM_AUDIT_DATA_TASK && sa->u.tsk ? sa->u.tsk : current;
		send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
	}
	if (type == AUDIT_AEGIS_ALLOWED)
		return (d->error == -EPERM || d->error == -EACCES) ? 0 : d->error;
	return d->error;
}

void aa_info_message(const char *str)
{
	if (audit_enabled) {
		struct aegis_audit_data d = {};
		struct common_audit_data sa = {};
		sa.type = LSM_AUDIT_DATA_NONE;
		sa.aegis_audit_data = &d;
		d.info = str;
		aa_audit_msg(AUDIT_AEGIS_STATUS, &sa, nullptr);
	}
	printk(KERN_INFO "Aegis: %s\n", str);
}

} // extern "C"
