/*
 * The calls that change a file's size, mode or owner by name or by
 * descriptor, and the truncation primitive the open path shares. The
 * changes themselves go through notify_change; what is decided here is
 * what to ask for and which write accesses to hold meanwhile.
 */
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <uapi/varno/stat.h>
#include <varno/user_namespace.h>
#include <varno/security.h>
#include <varno/syscalls.h>
#include <varno/fs_attr_calls.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/compat.h>
#include <varno/capability.h>
#include <varno/fsnotify.h>
#include <varno/rw.h>
#include <varno/tty.h>
#include <uapi/varno/falloc.h>
#include "internal.h"

extern "C" int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs,
			   struct file *filp)
{
	struct iattr newattrs = {};
	int ret;

	if (length < 0)
		return -EINVAL;
	newattrs.ia_size = length;
	newattrs.ia_valid = IATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= IATTR_FILE;
	}
	/* Set-id bits and file capabilities do not survive a truncation. */
	ret = dentry_needs_remove_privs(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		newattrs.ia_valid |= ret | IATTR_FORCE;

	inode_lock(dentry->d_inode);
	ret = notify_change(dentry, &newattrs, nullptr);
	inode_unlock(dentry->d_inode);
	return ret;
}
EXPORT_SYMBOL(do_truncate);

extern "C" long vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;
	long error;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;

	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = inode_permission(inode, MAY_WRITE);
	if (error)
		goto mnt_drop_write_and_out;
	error = -EPERM;
	if (inode->i_flags & IFL_APPEND)
		goto mnt_drop_write_and_out;
	/* Excludes execution of the file while its size changes. */
	error = get_write_access(inode);
	if (error)
		goto mnt_drop_write_and_out;
	error = locks_verify_truncate(inode, nullptr, length);
	if (!error)
		error = break_lease(inode, O_WRONLY);
	if (error)
		goto put_write_and_out;
	error = security_path_truncate(path);
	if (!error)
		error = do_truncate(path->dentry, length, 0, nullptr);
put_write_and_out:
	put_write_access(inode);
mnt_drop_write_and_out:
	mnt_drop_write(path->mnt);
	return error;
}
EXPORT_SYMBOL(vfs_truncate);

namespace {

long do_sys_truncate(const char __user *pathname, loff_t length)
{
	unsigned int lookup_flags = LK_FOLLOW;
	struct path path;
	long error;

	if (length < 0)
		return -EINVAL;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_truncate(&path, length);
		path_put(&path);
	}
	if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

long do_sys_ftruncate(unsigned int fd, loff_t length, bool small)
{
	struct inode *inode;
	struct dentry *dentry;
	struct fd f;
	long error;

	if (length < 0)
		return -EINVAL;
	f = fdget(fd);
	if (!f.file)
		return -EBADF;
	error = -EINVAL;
	if (f.file->f_flags & O_LARGEFILE)
		small = false;
	dentry = f.file->f_path.dentry;
	inode = dentry->d_inode;
	if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FM_WRITE))
		goto out;
	if (small && length > 0x7fffffffLL)
		goto out;
	error = -EPERM;
	if (inode->i_flags & IFL_APPEND)
		goto out;
	sb_start_write(inode->i_sb);
	error = locks_verify_truncate(inode, f.file, length);
	if (!error)
		error = security_path_truncate(&f.file->f_path);
	if (!error)
		error = do_truncate(dentry, length, IATTR_MTIME | IATTR_CTIME, f.file);
	sb_end_write(inode->i_sb);
out:
	fdput(f);
	return error;
}

} // namespace

SYSCALL_DEFINE2(truncate, const char __user *, path, long, length)
{
	return do_sys_truncate(path, length);
}

SYSCALL_DEFINE2(ftruncate, unsigned int, fd, unsigned long, length)
{
	return do_sys_ftruncate(fd, (loff_t)length, true);
}

/* The 32-bit forms: a signed length by name, an unsigned one by descriptor. */
COMPAT_SYSCALL_DEFINE2(truncate, const char __user *, path, s32, length)
{
	return do_sys_truncate(path, length);
}

COMPAT_SYSCALL_DEFINE2(ftruncate, unsigned int, fd, u32, length)
{
	return do_sys_ftruncate(fd, (loff_t)length, true);
}

extern "C" int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	long ret;

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_FL_SUPPORTED)
		return -EOPNOTSUPP;
	/* Punching a hole and zeroing a range exclude each other. */
	if ((mode & FALLOC_FL_PUNCH_HOLE) && (mode & FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	/* A hole never changes the size. */
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	/* Collapsing and inserting move the data after the range: nothing else goes with them. */
	if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	/* An append-only file may only grow its reserved space. */
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && (inode->i_flags & IFL_APPEND))
		return -EPERM;
	if (inode->i_flags & IFL_IMMUTABLE)
		return -EPERM;
	/* The blocks of an active swap file are not the file system's to move. */
	if (inode->i_flags & IFL_SWAPFILE)
		return -ETXTBSY;
	ret = security_file_permission(file, MAY_WRITE);
	if (ret)
		return (int)ret;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode) && !S_ISBLK(inode->i_mode))
		return -ENODEV;
	/* Past the largest size, or wrapped. */
	if (((u64)offset + (u64)len > (u64)inode->i_sb->s_maxbytes) || ((loff_t)((u64)offset + (u64)len) < 0))
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;

	sb_start_write(inode->i_sb);
	ret = file->f_op->fallocate(file, mode, offset, len);
	if (ret == 0)
		fsnotify_modify(file);
	sb_end_write(inode->i_sb);
	return (int)ret;
}
EXPORT_SYMBOL(vfs_fallocate);

SYSCALL_DEFINE4(fallocate, int, fd, int, mode, loff_t, offset, loff_t, len)
{
	struct fd f = fdget((unsigned int)fd);
	int error = -EBADF;

	if (f.file) {
		error = vfs_fallocate(f.file, mode, offset, len);
		fdput(f);
	}
	return error;
}

/* Hangs up the caller's controlling terminal, if it has one. */
SYSCALL_DEFINE0(vhangup)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}

extern "C" int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error;

	error = mnt_want_write(path->mnt);
	if (error)
		return error;
retry_deleg:
	inode_lock(inode);
	error = security_path_chmod(path, mode);
	if (error)
		goto out_unlock;
	newattrs.ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
	newattrs.ia_valid = IATTR_MODE | IATTR_CTIME;
	error = notify_change(path->dentry, &newattrs, &delegated_inode);
out_unlock:
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path->mnt);
	return error;
}

SYSCALL_DEFINE2(fchmod, unsigned int, fd, umode_t, mode)
{
	struct fd f = fdget(fd);
	int err = -EBADF;

	if (f.file) {
		err = chmod_common(&f.file->f_path, mode);
		fdput(f);
	}
	return err;
}

SYSCALL_DEFINE3(fchmodat, int, dfd, const char __user *, filename, umode_t, mode)
{
	return user_path_op(dfd, filename, LK_FOLLOW, false,
			    [&](const struct path *path) { return chmod_common(path, mode); });
}

SYSCALL_DEFINE2(chmod, const char __user *, filename, umode_t, mode)
{
	return sys_fchmodat(AT_FDCWD, filename, mode);
}

extern "C" int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs;
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);
	int error;

retry_deleg:
	newattrs = {};
	newattrs.ia_valid = IATTR_CTIME;
	if (user != (uid_t)-1) {
		if (!uid_valid(uid))
			return -EINVAL;
		newattrs.ia_valid |= IATTR_UID;
		newattrs.ia_uid = uid;
	}
	if (group != (gid_t)-1) {
		if (!gid_valid(gid))
			return -EINVAL;
		newattrs.ia_valid |= IATTR_GID;
		newattrs.ia_gid = gid;
	}
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= IATTR_KILL_SUID | IATTR_KILL_SGID | IATTR_KILL_PRIV;
	inode_lock(inode);
	error = security_path_chown(path, uid, gid);
	if (!error)
		error = notify_change(path->dentry, &newattrs, &delegated_inode);
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	return error;
}

SYSCALL_DEFINE5(fchownat, int, dfd, const char __user *, filename, uid_t, user, gid_t, group,
		int, flag)
{
	unsigned int lookup_flags;

	if ((flag & ~(AT_SYMLINK_NOFOLLOW | ATF_EMPTY_NAME)) != 0)
		return -EINVAL;
	lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
	if (flag & ATF_EMPTY_NAME)
		lookup_flags |= LK_EMPTY;
	return user_path_op(dfd, filename, lookup_flags, true, [&](const struct path *path) {
		return chown_common(path, user, group);
	});
}

SYSCALL_DEFINE3(chown, const char __user *, filename, uid_t, user, gid_t, group)
{
	return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

SYSCALL_DEFINE3(lchown, const char __user *, filename, uid_t, user, gid_t, group)
{
	return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

SYSCALL_DEFINE3(fchown, unsigned int, fd, uid_t, user, gid_t, group)
{
	struct fd f = fdget(fd);
	int error = -EBADF;

	if (!f.file)
		return error;
	error = mnt_want_write_file(f.file);
	if (!error) {
		error = chown_common(&f.file->f_path, user, group);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}
