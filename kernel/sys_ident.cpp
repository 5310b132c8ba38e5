/*
 * The calls that change a process's user and group ids. Each maps its
 * arguments into kernel ids, copies the credentials, applies the rules for
 * an unprivileged caller and installs the copy whole. -1 leaves an id as
 * it is wherever a call takes more than one.
 */
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>
#include <uapi/varno/resource.h>

namespace {

/* Moves new_cred to the accounting record of its real uid, noting an exceeded process limit. */
int set_user(struct cred *new_cred)
{
	struct user_struct *new_user = alloc_uid(new_cred->uid);
	if (!new_user)
		return -EAGAIN;

	if ((unsigned long)atomic_read(&new_user->processes) >= task_rlimit_cur(current, RLIMIT_NPROC) &&
	    new_user != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;

	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

/* An argument that is -1 stays unset; any other must map into the caller's namespace. */
template <typename K, K (*make)(struct user_namespace *, unsigned int), bool (*valid)(K)>
bool map_optional(struct user_namespace *ns, unsigned int id, K *out)
{
	*out = make(ns, id);
	return id == (unsigned int)-1 || valid(*out);
}

bool map_uid(struct user_namespace *ns, uid_t id, kuid_t *out)
{
	return map_optional<kuid_t, make_kuid, uid_valid>(ns, id, out);
}

bool map_gid(struct user_namespace *ns, gid_t id, kgid_t *out)
{
	return map_optional<kgid_t, make_kgid, gid_valid>(ns, id, out);
}

long finish(struct cred *new_cred, long retval)
{
	if (retval) {
		abort_creds(new_cred);
		return retval;
	}
	return commit_creds(new_cred);
}

} // namespace

SYSCALL_DEFINE2(setregid, gid_t, rgid, gid_t, egid)
{
	struct user_namespace *ns = current_user_ns();
	kgid_t krgid, kegid;

	if (!map_gid(ns, rgid, &krgid) || !map_gid(ns, egid, &kegid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (rgid != (gid_t)-1) {
		if (gid_eq(old->gid, krgid) || gid_eq(old->egid, krgid) || ns_capable(old->user_ns, CAP_SETGID))
			new_cred->gid = krgid;
		else
			return finish(new_cred, -EPERM);
	}
	if (egid != (gid_t)-1) {
		if (gid_eq(old->gid, kegid) || gid_eq(old->egid, kegid) || gid_eq(old->sgid, kegid) ||
		    ns_capable(old->user_ns, CAP_SETGID))
			new_cred->egid = kegid;
		else
			return finish(new_cred, -EPERM);
	}
	if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(kegid, old->gid)))
		new_cred->sgid = new_cred->egid;
	new_cred->fsgid = new_cred->egid;
	return finish(new_cred, 0);
}

SYSCALL_DEFINE1(setgid, gid_t, gid)
{
	kgid_t kgid = make_kgid(current_user_ns(), gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (ns_capable(old->user_ns, CAP_SETGID))
		new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = kgid;
	else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid))
		new_cred->egid = new_cred->fsgid = kgid;
	else
		return finish(new_cred, -EPERM);
	return finish(new_cred, 0);
}

SYSCALL_DEFINE2(setreuid, uid_t, ruid, uid_t, euid)
{
	struct user_namespace *ns = current_user_ns();
	kuid_t kruid, keuid;

	if (!map_uid(ns, ruid, &kruid) || !map_uid(ns, euid, &keuid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (ruid != (uid_t)-1) {
		new_cred->uid = kruid;
		if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !ns_capable(old->user_ns, CAP_SETUID))
			return finish(new_cred, -EPERM);
	}
	if (euid != (uid_t)-1) {
		new_cred->euid = keuid;
		if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) &&
		    !ns_capable(old->user_ns, CAP_SETUID))
			return finish(new_cred, -EPERM);
	}
	if (!uid_eq(new_cred->uid, old->uid)) {
		int retval = set_user(new_cred);
		if (retval < 0)
			return finish(new_cred, retval);
	}
	if (ruid != (uid_t)-1 || (euid != (uid_t)-1 && !uid_eq(keuid, old->uid)))
		new_cred->suid = new_cred->euid;
	new_cred->fsuid = new_cred->euid;
	return finish(new_cred, security_task_fix_setuid(new_cred, old, LSM_SETID_RE));
}

SYSCALL_DEFINE1(setuid, uid_t, uid)
{
	kuid_t kuid = make_kuid(current_user_ns(), uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (ns_capable(old->user_ns, CAP_SETUID)) {
		new_cred->suid = new_cred->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			int retval = set_user(new_cred);
			if (retval < 0)
				return finish(new_cred, retval);
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, new_cred->suid)) {
		return finish(new_cred, -EPERM);
	}
	new_cred->fsuid = new_cred->euid = kuid;
	return finish(new_cred, security_task_fix_setuid(new_cred, old, LSM_SETID_ID));
}

SYSCALL_DEFINE3(setresuid, uid_t, ruid, uid_t, euid, uid_t, suid)
{
	struct user_namespace *ns = current_user_ns();
	kuid_t kruid, keuid, ksuid;

	if (!map_uid(ns, ruid, &kruid) || !map_uid(ns, euid, &keuid) || !map_uid(ns, suid, &ksuid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (!ns_capable(old->user_ns, CAP_SETUID)) {
		auto allowed = [old](uid_t id, kuid_t k) {
			return id == (uid_t)-1 || uid_eq(k, old->uid) || uid_eq(k, old->euid) || uid_eq(k, old->suid);
		};
		if (!allowed(ruid, kruid) || !allowed(euid, keuid) || !allowed(suid, ksuid))
			return finish(new_cred, -EPERM);
	}
	if (ruid != (uid_t)-1) {
		new_cred->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			int retval = set_user(new_cred);
			if (retval < 0)
				return finish(new_cred, retval);
		}
	}
	if (euid != (uid_t)-1)
		new_cred->euid = keuid;
	if (suid != (uid_t)-1)
		new_cred->suid = ksuid;
	new_cred->fsuid = new_cred->euid;
	return finish(new_cred, security_task_fix_setuid(new_cred, old, LSM_SETID_RES));
}

SYSCALL_DEFINE3(getresuid, uid_t __user *, ruidp, uid_t __user *, euidp, uid_t __user *, suidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;

	if (put_user(from_kuid_munged(ns, cred->uid), ruidp) ||
	    put_user(from_kuid_munged(ns, cred->euid), euidp) ||
	    put_user(from_kuid_munged(ns, cred->suid), suidp))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE3(setresgid, gid_t, rgid, gid_t, egid, gid_t, sgid)
{
	struct user_namespace *ns = current_user_ns();
	kgid_t krgid, kegid, ksgid;

	if (!map_gid(ns, rgid, &krgid) || !map_gid(ns, egid, &kegid) || !map_gid(ns, sgid, &ksgid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (!ns_capable(old->user_ns, CAP_SETGID)) {
		auto allowed = [old](gid_t id, kgid_t k) {
			return id == (gid_t)-1 || gid_eq(k, old->gid) || gid_eq(k, old->egid) || gid_eq(k, old->sgid);
		};
		if (!allowed(rgid, krgid) || !allowed(egid, kegid) || !allowed(sgid, ksgid))
			return finish(new_cred, -EPERM);
	}
	if (rgid != (gid_t)-1)
		new_cred->gid = krgid;
	if (egid != (gid_t)-1)
		new_cred->egid = kegid;
	if (sgid != (gid_t)-1)
		new_cred->sgid = ksgid;
	new_cred->fsgid = new_cred->egid;
	return finish(new_cred, 0);
}

SYSCALL_DEFINE3(getresgid, gid_t __user *, rgidp, gid_t __user *, egidp, gid_t __user *, sgidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;

	if (put_user(from_kgid_munged(ns, cred->gid), rgidp) ||
	    put_user(from_kgid_munged(ns, cred->egid), egidp) ||
	    put_user(from_kgid_munged(ns, cred->sgid), sgidp))
		return -EFAULT;
	return 0;
}

/* setfsuid and setfsgid report the old id and change it silently when allowed. */
SYSCALL_DEFINE1(setfsuid, uid_t, uid)
{
	const struct cred *old = current_cred();
	uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	kuid_t kuid = make_kuid(old->user_ns, uid);

	if (!uid_valid(kuid))
		return old_fsuid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsuid;

	if (uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
	    uid_eq(kuid, old->fsuid) || ns_capable(old->user_ns, CAP_SETUID)) {
		if (!uid_eq(kuid, old->fsuid)) {
			new_cred->fsuid = kuid;
			if (security_task_fix_setuid(new_cred, old, LSM_SETID_FS) == 0) {
				commit_creds(new_cred);
				return old_fsuid;
			}
		}
	}
	abort_creds(new_cred);
	return old_fsuid;
}

SYSCALL_DEFINE1(setfsgid, gid_t, gid)
{
	const struct cred *old = current_cred();
	gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	kgid_t kgid = make_kgid(old->user_ns, gid);

	if (!gid_valid(kgid))
		return old_fsgid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsgid;

	if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
	    gid_eq(kgid, old->fsgid) || ns_capable(old->user_ns, CAP_SETGID)) {
		if (!gid_eq(kgid, old->fsgid)) {
			new_cred->fsgid = kgid;
			commit_creds(new_cred);
			return old_fsgid;
		}
	}
	abort_creds(new_cred);
	return old_fsgid;
}

SYSCALL_DEFINE0(getuid)
{
	return from_kuid_munged(current_user_ns(), current_uid());
}

SYSCALL_DEFINE0(geteuid)
{
	return from_kuid_munged(current_user_ns(), current_euid());
}

SYSCALL_DEFINE0(getgid)
{
	return from_kgid_munged(current_user_ns(), current_gid());
}

SYSCALL_DEFINE0(getegid)
{
	return from_kgid_munged(current_user_ns(), current_egid());
}
