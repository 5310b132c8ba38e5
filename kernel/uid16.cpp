/*
 * The 16-bit identity calls of 32-bit programs of the old ABI: ids are
 * widened on the way in (0xffff stands for -1) and narrowed on the way out
 * (an id above 65535 shows as the overflow id).
 */
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>
#include <varno/fs_attr_calls.h>

namespace {

uid_t low2highuid(old_uid_t uid)
{
	return uid == (old_uid_t)-1 ? (uid_t)-1 : (uid_t)uid;
}

gid_t low2highgid(old_gid_t gid)
{
	return gid == (old_gid_t)-1 ? (gid_t)-1 : (gid_t)gid;
}

old_uid_t high2lowuid(uid_t uid)
{
	return uid & ~0xffffU ? (old_uid_t)overflowuid : (old_uid_t)uid;
}

old_gid_t high2lowgid(gid_t gid)
{
	return gid & ~0xffffU ? (old_gid_t)overflowgid : (old_gid_t)gid;
}

bool get_gid16(const void __user *list, int i, gid_t *id)
{
	old_gid_t v;
	if (get_user(v, static_cast<const old_gid_t __user *>(list) + i))
		return false;
	*id = low2highgid(v);
	return true;
}

} // namespace

SYSCALL_DEFINE3(chown16, const char __user *, filename, old_uid_t, user, old_gid_t, group)
{
	return sys_chown(filename, low2highuid(user), low2highgid(group));
}

SYSCALL_DEFINE3(lchown16, const char __user *, filename, old_uid_t, user, old_gid_t, group)
{
	return sys_lchown(filename, low2highuid(user), low2highgid(group));
}

SYSCALL_DEFINE3(fchown16, unsigned int, fd, old_uid_t, user, old_gid_t, group)
{
	return sys_fchown(fd, low2highuid(user), low2highgid(group));
}

SYSCALL_DEFINE2(setregid16, old_gid_t, rgid, old_gid_t, egid)
{
	return sys_setregid(low2highgid(rgid), low2highgid(egid));
}

SYSCALL_DEFINE1(setgid16, old_gid_t, gid)
{
	return sys_setgid(low2highgid(gid));
}

SYSCALL_DEFINE2(setreuid16, old_uid_t, ruid, old_uid_t, euid)
{
	return sys_setreuid(low2highuid(ruid), low2highuid(euid));
}

SYSCALL_DEFINE1(setuid16, old_uid_t, uid)
{
	return sys_setuid(low2highuid(uid));
}

SYSCALL_DEFINE3(setresuid16, old_uid_t, ruid, old_uid_t, euid, old_uid_t, suid)
{
	return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}

SYSCALL_DEFINE3(getresuid16, old_uid_t __user *, ruidp, old_uid_t __user *, euidp, old_uid_t __user *, suidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;

	if (put_user(high2lowuid(from_kuid_munged(ns, cred->uid)), ruidp) ||
	    put_user(high2lowuid(from_kuid_munged(ns, cred->euid)), euidp) ||
	    put_user(high2lowuid(from_kuid_munged(ns, cred->suid)), suidp))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE3(setresgid16, old_gid_t, rgid, old_gid_t, egid, old_gid_t, sgid)
{
	return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}

SYSCALL_DEFINE3(getresgid16, old_gid_t __user *, rgidp, old_gid_t __user *, egidp, old_gid_t __user *, sgidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;

	if (put_user(high2lowgid(from_kgid_munged(ns, cred->gid)), rgidp) ||
	    put_user(high2lowgid(from_kgid_munged(ns, cred->egid)), egidp) ||
	    put_user(high2lowgid(from_kgid_munged(ns, cred->sgid)), sgidp))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE1(setfsuid16, old_uid_t, uid)
{
	return sys_setfsuid(low2highuid(uid));
}

SYSCALL_DEFINE1(setfsgid16, old_gid_t, gid)
{
	return sys_setfsgid(low2highgid(gid));
}

SYSCALL_DEFINE2(getgroups16, int, gidsetsize, old_gid_t __user *, grouplist)
{
	const struct cred *cred = current_cred();
	int i = cred->group_info->ngroups;

	if (gidsetsize < 0)
		return -EINVAL;
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		for (int n = 0; n < i; n++) {
			old_gid_t gid = high2lowgid(from_kgid_munged(cred->user_ns, cred->group_info->gid[n]));
			if (put_user(gid, grouplist + n))
				return -EFAULT;
		}
	}
	return i;
}

SYSCALL_DEFINE2(setgroups16, int, gidsetsize, old_gid_t __user *, grouplist)
{
	return set_groups_from_user(gidsetsize, get_gid16, grouplist);
}

SYSCALL_DEFINE0(getuid16)
{
	return high2lowuid(from_kuid_munged(current_user_ns(), current_uid()));
}

SYSCALL_DEFINE0(geteuid16)
{
	return high2lowuid(from_kuid_munged(current_user_ns(), current_euid()));
}

SYSCALL_DEFINE0(getgid16)
{
	return high2lowgid(from_kgid_munged(current_user_ns(), current_gid()));
}

SYSCALL_DEFINE0(getegid16)
{
	return high2lowgid(from_kgid_munged(current_user_ns(), current_egid()));
}
