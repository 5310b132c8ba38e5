/*
 * Privileges from user programs: the capability an operation needs
 * (tests/user/privileges.c), Warden's ptrace scopes
 * (tests/user/warden_ptrace.c), the key system calls (tests/user/keys.c)
 * and the securelevel
 * (tests/user/securelevel.c). Ptrace scope 3 and a raised securelevel last
 * until reboot, so their suite boots a machine of its own.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;

const char *const privileges_lines[] = {
	"privileges: sethostname",
	"privileges: chown to another user",
	"privileges: mknod of a device",
	"privileges: ioperm",
	"privileges: mapping below the low-mapping limit",
	"privileges: setuid to root",
	"privileges: signal to init",
	"privileges: raising the priority",
	"privileges: dropping from the bounding set",
	"privileges: chroot",
	"privileges: setgroups",
	"privileges: passed",
	nullptr,
};

const char *const warden_lines[] = {
	"warden_ptrace: scope 0",
	"warden_ptrace: scope 1",
	"warden_ptrace: scope 2",
	"warden_ptrace: the setting",
	"warden_ptrace: passed",
	nullptr,
};

const char *const warden_final_lines[] = {
	"warden_ptrace: scope 3",
	"warden_ptrace: passed",
	nullptr,
};

const char *const securelevel_lines[] = {
	"securelevel: level 0 allows",
	"securelevel: the file",
	"securelevel: level 1 refuses",
	"securelevel: passed",
	nullptr,
};

const char *const keys_lines[] = {
	"keys: operations",
	"keys: session keyring joined by name",
	"keys: session keyring handed to the parent",
	"keys: another user's key",
	"keys: quota",
	"keys: passed",
	nullptr,
};

void privileges(struct ktest *t) { check_run(t, { "privileges", nullptr, privileges_lines }); }
void warden_scopes(struct ktest *t) { check_run(t, { "warden_ptrace", nullptr, warden_lines }); }
void keys(struct ktest *t) { check_run(t, { "keys", nullptr, keys_lines }); }

/* Both last until reboot: they run only when the selection names their suite. */
bool final_named(struct ktest *t)
{
	if (ktest_named("uprog_security_final"))
		return true;
	t->skipped = "lasts until reboot: runs only as ktest=uprog_security_final";
	return false;
}

void warden_final_scope(struct ktest *t)
{
	static const char *const args[] = { "final", nullptr };
	if (!final_named(t))
		return;
	check_run(t, { "warden_ptrace", args, warden_final_lines });
}

void securelevel_raise(struct ktest *t)
{
	if (final_named(t))
		check_run(t, { "securelevel", nullptr, securelevel_lines });
}

} // namespace

KTEST_SUITE(uprog_security, KTEST_CASE(privileges), KTEST_CASE(warden_scopes), KTEST_CASE(keys));
KTEST_SUITE(uprog_security_final, KTEST_CASE(warden_final_scope), KTEST_CASE(securelevel_raise));
