/*
 * Aegis capability, resource-limit and ptrace mediation. A profile can
 * only narrow what the capability rules (asked first) already grant.
 */
#include "include/capability.h"
#include "include/audit.h"
#include "include/context.h"
#include "include/policy.h"
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <uapi/varno/resource.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>

extern "C" {

// Decides capability, ptrace and resource-limit requests from a profile's bitmaps and limits, and
// applies those limits when a task changes profile. Capability checks enter through aa_capable,
// which either answers silently or goes through audit_caps, where a per-processor cache suppresses
// repeated records. The ptrace and rlimit checks build on aa_capable and then report their own
// outcome through aa_audit, whose return value is the final answer because complain mode can turn
// a denial into success. The name tables are indexed by capability and resource number, so their
// order is fixed.
const char *const capability_names[] = {
	"chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid",
	"setpcap", "immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw",
	"ipc_lock", "ipc_owner", "sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct",
	"sys_admin", "sys_boot", "sys_nice", "sys_resource", "sys_time", "sys_tty_config", "mknod",
	"lease", "audit_write", "audit_control", "setfcap", "mac_override", "mac_admin", "syslog",
	"wake_alarm", "block_suspend", "audit_read",
};

// The index is also the bit number in rlimits.mask and the index into rlimits.limits: "nofile" is
// 7 and has mask bit 0x80.
const char *const rlim_names[RLIM_NLIMITS_AA] = {
	"cpu", "fsize", "data", "stack", "core", "rss", "nproc", "nofile",
	"memlock", "as", "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime",
};

} // extern "C"

namespace {

constexpr int CAP_NAMES = sizeof(capability_names) / sizeof(capability_names[0]);
// Stops the build if a name is added or lost; the valid numbers are 0 to 37.
static_assert(CAP_NAMES == 38);

struct audit_cache {
	// A counted reference, so the address cannot be reused by a new profile that would then match
	// stale caps. It keeps the last profile alive until another one takes the slot.
	struct aa_profile *profile;
	kernel_cap_t caps;
};

DEFINE_PER_CPU(struct audit_cache, audit_cache);

bool cap_in(const kernel_cap_t &set, int cap)
{
	return cap_raised(set, cap);
}

void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);

	audit_log_format(ab, " capname=");
	// The bounds check keeps an unknown capability number from reading past the table.
	audit_log_untrustedstring(ab, sa->u.cap >= 0 && sa->u.cap < CAP_NAMES ? capability_names[sa->u.cap] : "?");
}

int audit_caps(struct aa_profile *profile, int cap, int error)
{
	struct audit_cache *ent;
	int type = AUDIT_AEGIS_AUTO;
	struct aegis_audit_data d = {};
	struct common_audit_data sa = {};

	sa.type = LSM_AUDIT_DATA_CAP;
	sa.u.cap = cap;
	sa.aegis_audit_data = &d;
	d.op = OP_CAPABLE;
	d.error = error;

	// An allowed use is recorded only if the profile audits everything or this capability. An
	// ordinary denial stays AUTO, and aa_audit picks the type from the profile's mode.
	if (likely(!error)) {
		if (AUDIT_MODE(profile) != AUDIT_ALL && !cap_in(profile->caps.audit, cap))
			return 0;
		type = AUDIT_AEGIS_AUDIT;
	} else if (KILL_MODE(profile) || cap_in(profile->caps.kill, cap)) {
		type = AUDIT_AEGIS_KILL;
	} else if (cap_in(profile->caps.quiet, cap) && AUDIT_MODE(profile) != AUDIT_NOQUIET &&
		   AUDIT_MODE(profile) != AUDIT_ALL) {
		return error;
	}

	/* the same capability of the same profile is recorded once per processor */
	struct aa_profile *dropped = nullptr;
	bool recorded;
	{
		// Preemption stays off from the lookup to the update, so the task cannot move to another
		// processor or interleave with one sharing this entry.
		PreemptGuard guard;
		ent = this_cpu_ptr(&audit_cache);
		// If profile A is denied capability 12 twice on one processor, the second denial finds bit
		// 12 set and is not recorded. A use by profile B in between resets the entry, so A would
		// be recorded again.
		recorded = profile == ent->profile && cap_in(ent->caps, cap);
		if (!recorded) {
			if (ent->profile != profile) {
				dropped = ent->profile;
				ent->profile = aa_get_profile(profile);
				ent->caps = kernel_cap_t{};
			}
			cap_raise(&ent->caps, cap);
		}
	}
	if (recorded) {
		/* only the record is spared: a denial that kills still kills */
		if (type == AUDIT_AEGIS_KILL)
			send_sig_info(SIGKILL, SEND_SIG_PRIV, current);
		// For an ordinary denial this repeats what aa_audit returned for the recorded one:
		// complain mode turns -EPERM into 0.
		if (COMPLAIN_MODE(profile))
			return error == -EPERM ? 0 : error;
		return error;
	}
	/* the last put may free: outside the preemption-off section */
	aa_put_profile(dropped);
	return aa_audit(type, profile, GFP_ATOMIC, &sa, audit_cb);
}

void ptrace_audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	auto *target = static_cast<struct aa_profile *>(aad(sa)->target);

	if (target) {
		audit_log_format(ab, " target=");
		audit_log_untrustedstring(ab, target->base.hname);
	}
}

void rlimit_audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	struct aegis_audit_data *d = aad(sa);

	audit_log_format(ab, " rlimit=%s value=%lu", rlim_names[d->rlim.rlim], d->rlim.max);
}

} // namespace

extern "C" {

int aa_capable(struct aa_profile *profile, int cap, int audit)
{
	// Without audit this is a plain query: it writes no record, sends no signal and leaves the
	// cache alone.
	int error = cap_in(profile->caps.allow, cap) ? 0 : -EPERM;

	if (!audit) {
		if (COMPLAIN_MODE(profile) && error == -EPERM)
			return 0;
		return error;
	}
	return audit_caps(profile, cap, error);
}

int aa_may_ptrace(struct aa_profile *tracer, struct aa_profile *tracee, unsigned int mode)
{
	// Unconfined tracers and tasks under the same profile need no capability. Any other pair
	// depends on the tracer's profile alone.
	if (unconfined(tracer) || tracer == tracee)
		return 0;
	return aa_capable(tracer, CAP_SYS_PTRACE, 1);
}

int aa_ptrace(struct task_struct *tracer, struct task_struct *tracee, unsigned int mode)
{
	struct aa_profile *tracer_p = aa_get_task_profile(tracer);
	int error = 0;

	if (!unconfined(tracer_p)) {
		struct aa_profile *tracee_p = aa_get_task_profile(tracee);
		struct aegis_audit_data d = {};
		struct common_audit_data sa = {};

		sa.type = LSM_AUDIT_DATA_NONE;
		sa.aegis_audit_data = &d;
		d.op = OP_PTRACE;
		// The callback prints the target's name from this pointer, so the tracee's reference is
		// held until aa_audit has returned.
		d.target = tracee_p;
		d.error = aa_may_ptrace(tracer_p, tracee_p, mode);
		error = aa_audit(AUDIT_AEGIS_AUTO, tracer_p, GFP_ATOMIC, &sa, ptrace_audit_cb);
		aa_put_profile(tracee_p);
	}
	aa_put_profile(tracer_p);
	return error;
}

int aa_map_resource(int resource)
{
	// Resource numbers in policy are used as kernel numbers without translation.
	return resource;
}

int aa_task_setrlimit(struct aa_profile *profile, struct task_struct *task, unsigned int resource,
		      struct rlimit *new_rlim)
{
	struct aa_profile *task_profile;
	int error = 0;

	// Another task can swap its credentials at any time. RCU keeps them readable until the profile
	// has a reference of its own.
	rcu_read_lock();
	task_profile = aa_get_profile(aa_cred_profile(__task_cred(task)));
	rcu_read_unlock();

	// Changing a task under another profile first needs CAP_SYS_RESOURCE. After that the hard
	// limit may equal the profile's limit but not exceed it: with nofile at 1024, a request for
	// 1024 passes and 4096 gives -EACCES. The range test comes first so that the shift and the
	// array index stay in bounds.
	if (profile != task_profile && aa_capable(profile, CAP_SYS_RESOURCE, 1))
		error = -EACCES;
	else if (resource < RLIM_NLIMITS_AA && (profile->rlimits.mask & (1u << resource)) &&
		 new_rlim->rlim_max > profile->rlimits.limits[resource])
		error = -EACCES;
	aa_put_profile(task_profile);

	struct aegis_audit_data d = {};
	struct common_audit_data sa = {};
	sa.type = LSM_AUDIT_DATA_NONE;
	sa.aegis_audit_data = &d;
	d.op = OP_SETRLIMIT;
	// An out-of-range resource is recorded as index 0, which keeps the callback's lookup in
	// rlim_names within the table.
	d.rlim.rlim = (int)(resource < RLIM_NLIMITS_AA ? resource : 0);
	d.rlim.max = new_rlim->rlim_max;
	d.error = error;
	return aa_audit(AUDIT_AEGIS_AUTO, profile, GFP_KERNEL, &sa, rlimit_audit_cb);
}

void __aa_transition_rlimits(struct aa_profile *old, struct aa_profile *new_profile)
{
	unsigned int mask;
	struct rlimit *rlim, *initrlim;
	int i;

	// Lifts the old profile's effect on soft limits by going back to init's value, capped by the
	// task's hard limit. Hard limits that were lowered stay lowered.
	if (old->rlimits.mask) {
		for (i = 0, mask = 1; i < RLIM_NLIMITS_AA; i++, mask <<= 1) {
			if (old->rlimits.mask & mask) {
				rlim = current->signal->rlim + i;
				initrlim = init_task.signal->rlim + i;
				rlim->rlim_cur = min(rlim->rlim_max, initrlim->rlim_cur);
			}
		}
	}
	if (!new_profile->rlimits.mask)
		return;
	for (i = 0, mask = 1; i < RLIM_NLIMITS_AA; i++, mask <<= 1) {
		if (!(new_profile->rlimits.mask & mask))
			continue;
		rlim = current->signal->rlim + i;
		// Limits only shrink here: with a hard limit of 4096, a soft limit of 1024 and a profile
		// limit of 512, both end at 512. The hard limit goes first because the soft one is capped
		// by it, and the cast gives min two operands of the same type.
		rlim->rlim_max = min((u64)rlim->rlim_max, new_profile->rlimits.limits[i]);
		rlim->rlim_cur = min(rlim->rlim_cur, rlim->rlim_max);
	}
}

} // extern "C"
