/*
 * Integrity audit records: one line per measurement-list or policy event,
 * the informational ones only when "integrity_audit=" asked for them.
 */
#include "integrity.h"
#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>

extern "C" {

int integrity_audit_info;

void integrity_audit_msg(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			 const char *cause, int result, int audit_info)
{
	if (!integrity_audit_info && audit_info == 1)
		return;

	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, audit_msgno);
	if (!ab)
		return;
	audit_log_format(ab, "pid=%d uid=%u auid=%u ses=%u", task_pid_nr(current),
			 from_kuid(&init_user_ns, current_cred()->uid),
			 from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
	audit_log_task_context(ab);
	audit_log_format(ab, " op=\"%s\" cause=\"%s\" comm=", op, cause);
	audit_log_untrustedstring(ab, current->comm);
	if (fname) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, reinterpret_cast<const char *>(fname));
	}
	if (inode) {
		audit_log_format(ab, " dev=");
		audit_log_untrustedstring(ab, inode->i_sb->s_id);
		audit_log_format(ab, " ino=%lu", inode->i_ino);
	}
	audit_log_format(ab, " res=%d", !result);
	audit_log_end(ab);
}

} // extern "C"

namespace {

int integrity_audit_setup(char *str)
{
	unsigned long audit;
	if (!kstrtoul(str, 0, &audit))
		integrity_audit_info = audit ? 1 : 0;
	return 1;
}

} // namespace

__setup("integrity_audit=", integrity_audit_setup);
