/*
 * The utime family: setting a file's access and modification times,
 * explicitly (owner or capable callers) or to now (write permission
 * suffices), by name or by descriptor.
 */
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/uaccess.h>
#include <varno/compat.h>
#include <varno/syscalls.h>
#include <varno/fs_attr_calls.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/time.h>
#include "internal.h"

namespace {

// Requests converge on do_utimes, which takes a two-entry array, index 0 for access and 1 for
// modification, or a null pointer meaning now for both. It checks the array and flags, turns the
// name or descriptor into a path and hands over to utimes_common, which builds the attribute
// change and passes it to notify_change under the inode lock. UTIME_NOW and UTIME_OMIT travel in
// the nanosecond field, so the range check must let them through.
bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

} // namespace

// Does not check nanoseconds itself: do_utimes has done so before calling. Once write access to
// the mount is held, every path leaves through mnt_drop_write.
extern "C" int utimes_common(const struct path *path, struct timespec64 *times)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error;

	error = mnt_want_write(path->mnt);
	if (error)
		return error;

	// Two UTIME_NOW entries mean the same as no array, so they must take the IATTR_TOUCH branch to
	// get its looser permission rule.
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;

	// Starts with all three times set to now, then narrows. With access UTIME_OMIT and
	// modification 5 s, IATTR_ATIME is cleared and IATTR_MTIME_SET added, leaving CTIME, MTIME,
	// MTIME_SET and TIMES_SET. The change time is updated in every case.
	newattrs.ia_valid = IATTR_CTIME | IATTR_MTIME | IATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~IATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= IATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~IATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= IATTR_MTIME_SET;
		}
		/* An explicit time, or one time to now and the other left alone: owners only. */
		newattrs.ia_valid |= IATTR_TIMES_SET;
	} else {
		newattrs.ia_valid |= IATTR_TOUCH;
	}
// When a delegation stands in the way, the wait happens after the inode is unlocked, and the whole
// change is then tried again. A failed wait ends the loop with its own error.
retry_deleg:
	inode_lock(inode);
	error = notify_change(path->dentry, &newattrs, &delegated_inode);
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path->mnt);
	return error;
}
EXPORT_SYMBOL(utimes_common);

extern "C" long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags)
{
	int error = -EINVAL;

	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return error;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return error;

	// A null name with a real descriptor acts on the open file itself. No lookup takes place, so
	// AT_SYMLINK_NOFOLLOW has no meaning here and is refused.
	if (filename == nullptr && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return error;
		struct fd f = fdget(dfd);

		if (!f.file)
			return -EBADF;
		error = utimes_common(&f.file->f_path, times);
		fdput(f);
		return error;
	}

	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;

	return user_path_op(dfd, filename, lookup_flags, false,
			    [&](const struct path *path) { return utimes_common(path, times); });
}

SYSCALL_DEFINE4(utimensat, int, dfd, const char __user *, filename,
		const struct timespec __user *, utimes, int, flags)
{
	struct timespec64 tstimes[2];

	if (utimes) {
		struct timespec ts[2];

		if (copy_from_user(ts, utimes, sizeof(ts)))
			return -EFAULT;
		tstimes[0] = (struct timespec64){ ts[0].tv_sec, ts[0].tv_nsec };
		tstimes[1] = (struct timespec64){ ts[1].tv_sec, ts[1].tv_nsec };
		/* Nothing to change: not even the name is looked at. */
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

SYSCALL_DEFINE3(futimesat, int, dfd, const char __user *, filename,
		const struct timeval __user *, utimes)
{
	struct timeval times[2];
	struct timespec64 tstimes[2];

	if (utimes) {
		if (copy_from_user(&times, utimes, sizeof(times)))
			return -EFAULT;
		/* Microseconds only: this also refuses the two special values. */
		if (times[0].tv_usec >= 1000000 || times[0].tv_usec < 0 ||
		    times[1].tv_usec >= 1000000 || times[1].tv_usec < 0)
			return -EINVAL;
		// With tv_usec at most 999999 the product is at most 999999000, inside the range do_utimes
		// accepts.
		tstimes[0] = (struct timespec64){ times[0].tv_sec, 1000 * times[0].tv_usec };
		tstimes[1] = (struct timespec64){ times[1].tv_sec, 1000 * times[1].tv_usec };
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

SYSCALL_DEFINE2(utimes, const char __user *, filename, const struct timeval __user *, utimes)
{
	return sys_futimesat(AT_FDCWD, filename, utimes);
}

SYSCALL_DEFINE2(utime, const char __user *, filename, const struct utimbuf __user *, times)
{
	struct timespec64 tv[2];

	if (times) {
		struct utimbuf buf;

		if (copy_from_user(&buf, times, sizeof(buf)))
			return -EFAULT;
		tv[0] = (struct timespec64){ buf.actime, 0 };
		tv[1] = (struct timespec64){ buf.modtime, 0 };
	}
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}
