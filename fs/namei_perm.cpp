/*
 * Permission checks: the read-only and immutable rules, the Unix mode bits
 * with the ACL step and the capability overrides, the sticky-directory rule,
 * and the access system calls that ask them with the real ids.
 */
#include "internal.h"
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/posix_acl.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/device_cgroup.h>
#include <varno/process_calls.h>
#include <varno/security.h>
#include <varno/user_namespace.h>
#include <varno/syscalls.h>
#include <varno/spinlock.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

/* The ACL step of the mode check: -EAGAIN when there is no ACL to ask. */
int check_acl(struct inode *inode, int mask)
{
	struct posix_acl *acl;

	if (mask & MAY_NOT_BLOCK) {
		acl = get_cached_acl_rcu(inode, ACL_KIND_ACCESS);
		if (!acl)
			return -EAGAIN;
		/* Never read yet: reading it may sleep. */
		if (is_uncached_acl(acl))
			return -ECHILD;
		return posix_acl_permission(inode, acl, mask & ~MAY_NOT_BLOCK);
	}

	acl = get_acl(inode, ACL_KIND_ACCESS);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (acl) {
		int error = posix_acl_permission(inode, acl, mask);

		posix_acl_release(acl);
		return error;
	}
	return -EAGAIN;
}

/* Owner, then ACL, then group, then other: the first class that applies decides. */
int acl_permission_check(struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;

	if (likely(uid_eq(current_fsuid(), inode->i_uid))) {
		mode >>= 6;
	} else {
		if ((inode->i_sb->s_flags & SB_POSIXACL) && (mode & S_IRWXG)) {
			int error = check_acl(inode, mask);

			if (error != -EAGAIN)
				return error;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}

	if ((mask & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int do_inode_permission(struct inode *inode, int mask)
{
	if (unlikely(!(inode->i_opflags & I_OPFLAG_FASTPERM))) {
		if (likely(inode->i_op->permission))
			return inode->i_op->permission(inode, mask);

		/* No permission operation: remember that, and never look again. */
		SpinLock guard(inode->i_lock);
		inode->i_opflags |= I_OPFLAG_FASTPERM;
	}
	return generic_permission(inode, mask);
}

/* The read-only file system rule: files, directories and links only. */
int sb_permission(struct super_block *sb, struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE)) {
		umode_t mode = inode->i_mode;

		if ((sb->s_flags & SB_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
	}
	return 0;
}

} /* namespace */

extern "C" int generic_permission(struct inode *inode, int mask)
{
	int ret;

	ret = acl_permission_check(inode, mask);
	if (ret != -EACCES)
		return ret;

	if (S_ISDIR(inode->i_mode)) {
		/* Directories: read and search may be overridden by CAP_DAC_READ_SEARCH, all by CAP_DAC_OVERRIDE. */
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;
		if (!(mask & MAY_WRITE))
			if (capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
				return 0;
		return -EACCES;
	}

	/* Executing needs at least one execute bit, whatever the capabilities. */
	if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO))
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;

	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (mask == MAY_READ)
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
			return 0;

	return -EACCES;
}
EXPORT_SYMBOL(generic_permission);

extern "C" int __inode_permission(struct inode *inode, int mask)
{
	int retval;

	if (unlikely(mask & MAY_WRITE)) {
		if (inode->i_flags & IFL_IMMUTABLE)
			return -EPERM;

		/* An id that means nothing here could be written into the file system. */
		if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
			return -EACCES;
	}

	retval = do_inode_permission(inode, mask);
	if (retval)
		return retval;

	retval = devcgroup_inode_permission(inode, mask);
	if (retval)
		return retval;

	return security_inode_permission(inode, mask);
}
EXPORT_SYMBOL(__inode_permission);

extern "C" int inode_permission(struct inode *inode, int mask)
{
	int retval = sb_permission(inode->i_sb, inode, mask);

	if (retval)
		return retval;
	return __inode_permission(inode, mask);
}
EXPORT_SYMBOL(inode_permission);

extern "C" int __check_sticky(struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();

	if (uid_eq(inode->i_uid, fsuid))
		return 0;
	if (uid_eq(dir->i_uid, fsuid))
		return 0;
	return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}
EXPORT_SYMBOL(__check_sticky);

int check_sticky(struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return 0;
	return __check_sticky(dir, inode);
}

/* ---- access(2) and faccessat(2) ---- */

namespace {

} /* namespace */

/*
 * Asked with the real ids: a set-user-id program learns what the user who
 * ran it may do.
 */
SYSCALL_DEFINE3(faccessat, int, dfd, const char __user *, filename, int, mode)
{
	const struct cred *old_cred;
	struct cred *override_cred;
	struct path path;
	struct inode *inode;
	int res;
	unsigned int lookup_flags = LK_FOLLOW;

	if (mode & ~S_IRWXO)	/* where's F_OK, X_OK, W_OK, R_OK? */
		return -EINVAL;

	override_cred = prepare_creds();
	if (!override_cred)
		return -ENOMEM;

	override_cred->fsuid = override_cred->uid;
	override_cred->fsgid = override_cred->gid;

	if (!(override_cred->securebits & SECBIT_NO_SETUID_FIXUP)) {
		/* Clear the capabilities if we switch to a non-root user. */
		kuid_t root_uid = make_kuid(override_cred->user_ns, 0);

		if (!uid_eq(override_cred->uid, root_uid))
			override_cred->cap_effective = (kernel_cap_t){ { 0, 0 } };
		else
			override_cred->cap_effective = override_cred->cap_permitted;
	}

	old_cred = override_creds(override_cred);
retry:
	res = user_path_at(dfd, filename, lookup_flags, &path);
	if (res)
		goto out;

	inode = d_backing_inode(path.dentry);

	if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
		res = -EACCES;
		if (path_noexec(&path))
			goto out_path_release;
	}

	res = inode_permission(inode, mode | MAY_ACCESS);
	/* SuS v2 requires we report a read only fs too */
	if (res || !(mode & S_IWOTH) || special_file(inode->i_mode))
		goto out_path_release;
	/*
	 * A read-only mount refuses writers even where the file system would
	 * not: devices, FIFOs and sockets excepted above.
	 */
	if (__mnt_is_readonly(path.mnt))
		res = -EROFS;

out_path_release:
	path_put(&path);
	if (res == -ESTALE && !(lookup_flags & LK_REVAL)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
out:
	revert_creds(old_cred);
	put_cred(override_cred);
	return res;
}

SYSCALL_DEFINE2(access, const char __user *, filename, int, mode)
{
	return sys_faccessat(AT_FDCWD, filename, mode);
}
