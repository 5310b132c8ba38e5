/*
 * File timestamps and privilege stripping: the clock file times are taken
 * from, when a read must update the access time (relative atime: at most
 * once a day unless the file changed since it was last read), the update
 * through the file system's update_time, the modification and change times
 * of writers, and the removal of set-user-ID/set-group-ID bits and
 * privilege-granting attributes when an unprivileged task writes.
 */
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/timekeeping.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/uidgid.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include "internal.h"

#define RELATIME_WINDOW 86400

namespace {

/* The copy from the real inode, out of line: only a stacked file system's dentries get here. */
noinline void copy_real_inode_times(struct dentry *dentry, struct inode *inode)
{
	struct dentry *upper = d_real(dentry, nullptr);
	struct inode *real = upper ? upper->d_inode : nullptr;
	if (!real || real == inode)
		return;
	if (!timespec64_equal(&inode->i_mtime, &real->i_mtime) ||
	    !timespec64_equal(&inode->i_ctime, &real->i_ctime)) {
		inode->i_mtime = real->i_mtime;
		inode->i_ctime = real->i_ctime;
	}
}

/*
 * A stacked file system's inode may hold stale modification and change
 * times: take them from the real inode before comparing. The test is in
 * line in every read's access-time check.
 */
__always_inline void update_ovl_inode_times(struct dentry *dentry, struct inode *inode, bool rcu)
{
	if (rcu || !(dentry->d_flags & D_HAS_REAL_OP))
		return;
	copy_real_inode_times(dentry, inode);
}

__always_inline bool relatime_need_update(const struct path *path, struct inode *inode, struct timespec64 now,
					  bool rcu)
{
	if (!(path->mnt->mnt_flags & MNT_RELATIME))
		return true;

	update_ovl_inode_times(path->dentry, inode, rcu);
	/* Changed since last read. */
	if (timespec64_compare(&inode->i_mtime, &inode->i_atime) >= 0)
		return true;
	if (timespec64_compare(&inode->i_ctime, &inode->i_atime) >= 0)
		return true;
	/* Read again after a day. */
	if (now.tv_sec - inode->i_atime.tv_sec >= RELATIME_WINDOW)
		return true;
	return false;
}

} // namespace

struct timespec64 timespec64_trunc(struct timespec64 t, unsigned int gran)
{
	if (gran == 1) {
		/* Nanoseconds kept. */
	} else if (gran == 1000000000) {
		t.tv_nsec = 0;
	} else {
		t.tv_nsec -= t.tv_nsec % gran;
	}
	return t;
}

namespace {

/* The clock's reading cut to a coarser granularity (out of line: it keeps registers the common case need not save). */
noinline struct timespec64 current_time_truncated(unsigned int gran)
{
	return timespec64_trunc(current_kernel_time64(), gran);
}

/* current_time(), inline where a path reads the clock on every call. */
__always_inline struct timespec64 inode_time_now(const struct inode *inode)
{
	const struct super_block *sb = inode->i_sb;

	if (unlikely(!sb)) {
		WARN(1, "current_time() called with uninitialized super_block in the inode");
		return current_kernel_time64();
	}
	/* Most file systems keep nanoseconds: the clock's reading is the time, and the call ends in the read. */
	if (likely(sb->s_time_gran == 1))
		return current_kernel_time64();
	return current_time_truncated(sb->s_time_gran);
}

} // namespace

struct timespec64 current_time(struct inode *inode)
{
	return inode_time_now(inode);
}
EXPORT_SYMBOL(current_time);

int generic_update_time(struct inode *inode, struct timespec64 *time, int flags)
{
	int iflags = I_DIRTY_TIME;

	if (flags & UT_ATIME)
		inode->i_atime = *time;
	if (flags & UT_VERSION) {
		SpinLock guard(inode->i_lock);
		inode->i_version++;
	}
	if (flags & UT_CTIME)
		inode->i_ctime = *time;
	if (flags & UT_MTIME)
		inode->i_mtime = *time;

	if (!(inode->i_sb->s_flags & SB_LAZYTIME) || (flags & UT_VERSION))
		iflags |= I_DIRTY_SYNC;
	__mark_inode_dirty(inode, iflags);
	return 0;
}
EXPORT_SYMBOL(generic_update_time);

int update_time(struct inode *inode, struct timespec64 *time, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, time, flags);
	return generic_update_time(inode, time, flags);
}

namespace {

/* The test of __atime_needs_update(), inline in touch_atime(), which every read of a file makes. */
__always_inline bool atime_needs_update(const struct path *path, struct inode *inode, bool rcu)
{
	struct vfsmount *mnt = path->mnt;

	if (inode->i_flags & IFL_NOATIME)
		return false;
	/* Writing the inode back could store an owner that is not the real one. */
	if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
		return false;
	if (inode->i_sb->s_flags & (SB_RDONLY | SB_NOATIME))
		return false;
	if ((inode->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	if (mnt->mnt_flags & MNT_NOATIME)
		return false;
	if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;

	struct timespec64 now = inode_time_now(inode);
	if (!relatime_need_update(path, inode, now, rcu))
		return false;
	if (timespec64_equal(&inode->i_atime, &now))
		return false;
	return true;
}

} // namespace

bool __atime_needs_update(const struct path *path, struct inode *inode, bool rcu)
{
	return atime_needs_update(path, inode, rcu);
}

void touch_atime(const struct path *path)
{
	struct vfsmount *mnt = path->mnt;
	struct inode *inode = path->dentry->d_inode;

	if (!atime_needs_update(path, inode, false))
		return;
	/* A frozen file system is not waited for: the read goes on without the update. */
	if (!sb_start_write_trylock(inode->i_sb))
		return;
	if (__mnt_want_write(mnt) == 0) {
		struct timespec64 now = current_time(inode);
		update_time(inode, &now, UT_ATIME);
		__mnt_drop_write(mnt);
	}
	sb_end_write(inode->i_sb);
}
EXPORT_SYMBOL(touch_atime);

int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	int flags = 0;

	if (inode->i_flags & IFL_NOCMTIME)
		return 0;

	struct timespec64 now = current_time(inode);
	if (!timespec64_equal(&inode->i_mtime, &now))
		flags |= UT_MTIME;
	if (!timespec64_equal(&inode->i_ctime, &now))
		flags |= UT_CTIME;
	if (IS_I_VERSION(inode))
		flags |= UT_VERSION;
	if (!flags)
		return 0;

	/* The writer already holds write access; a refusal here only skips the update. */
	if (__mnt_want_write_file(file))
		return 0;
	int ret = update_time(inode, &now, flags);
	__mnt_drop_write_file(file);
	return ret;
}
EXPORT_SYMBOL(file_update_time);

int should_remove_suid(struct dentry *dentry)
{
	umode_t mode = dentry->d_inode->i_mode;
	int kill = 0;

	if (unlikely(mode & S_ISUID))
		kill = IATTR_KILL_SUID;
	/* Set-group-ID without group execute means mandatory locking: it stays. */
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= IATTR_KILL_SGID;

	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}
EXPORT_SYMBOL(should_remove_suid);

int dentry_needs_remove_privs(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (inode->i_flags & IFL_NOSEC)
		return 0;
	int mask = should_remove_suid(dentry);
	int ret = security_inode_need_killpriv(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		mask |= IATTR_KILL_PRIV;
	return mask;
}

int file_remove_privs(struct file *file)
{
	struct dentry *dentry = d_real(file->f_path.dentry, file_inode(file));
	struct inode *inode = file_inode(file);

	if (inode->i_flags & IFL_NOSEC)
		return 0;

	int kill = dentry_needs_remove_privs(dentry);
	if (kill < 0)
		return kill;
	if (kill) {
		struct iattr newattrs = {};
		newattrs.ia_valid = (unsigned int)kill | IATTR_FORCE;
		int error = notify_change(dentry, &newattrs, nullptr);
		if (error)
			return error;
	}
	/* Nothing left to strip: later writes skip all of this. */
	if (!is_sxid(inode->i_mode) && (inode->i_sb->s_flags & SB_NOSEC))
		inode->i_flags |= IFL_NOSEC;
	return 0;
}
EXPORT_SYMBOL(file_remove_privs);
