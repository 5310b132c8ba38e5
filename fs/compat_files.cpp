/*
 * 32-bit entry points of directory reading, time setting and open. Each
 * runs the native service and converts its records; an inode number that
 * does not fit a 32-bit directory record fails the call with -EOVERFLOW
 * instead of being cut. (The stat and statfs families live beside their
 * native forms.)
 */
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_attr_calls.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/time64.h>
#include <varno/uaccess.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/stat.h>
#include "compat_records.h"

static_assert(offsetof(struct compat_old_varno_dirent, d_name) == 10);
static_assert(offsetof(struct compat_varno_dirent, d_name) == 10);
static_assert(sizeof(struct compat_utimbuf) == 8);

namespace {

/* ---- directories ---- */

struct compat_readdir_callback {
	struct dir_context ctx;
	struct compat_old_varno_dirent __user *dirent;
	int result;
};

int compat_fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		      unsigned int)
{
	auto *buf = container_of(ctx, struct compat_readdir_callback, ctx);

	if (buf->result)
		return -EINVAL;
	if (ino > 0xffffffffULL) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	buf->result++;
	struct compat_old_varno_dirent __user *dirent = buf->dirent;
	if (!access_ok(VERIFY_WRITE, dirent,
		       (unsigned long)(dirent->d_name + namlen + 1) - (unsigned long)dirent) ||
	    __put_user((compat_ulong_t)ino, &dirent->d_ino) ||
	    __put_user((compat_ulong_t)offset, &dirent->d_offset) ||
	    __put_user((unsigned short)namlen, &dirent->d_namlen) ||
	    copy_to_user(dirent->d_name, name, (unsigned long)namlen) ||
	    __put_user((char)0, dirent->d_name + namlen)) {
		buf->result = -EFAULT;
		return -EFAULT;
	}
	return 0;
}

struct compat_getdents_callback {
	struct dir_context ctx;
	struct compat_varno_dirent __user *current_dir;
	struct compat_varno_dirent __user *previous;
	int count;
	int error;
};

/* 10 fixed bytes, the name, its terminator and the type byte, to 4 bytes. */
constexpr int compat_dirent_reclen(int namlen) { return (namlen + 15) & ~3; }
static_assert(compat_dirent_reclen(1) == 16 && compat_dirent_reclen(2) == 16 && compat_dirent_reclen(3) == 16);

int compat_filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		   unsigned int d_type)
{
	auto *buf = container_of(ctx, struct compat_getdents_callback, ctx);
	int reclen = compat_dirent_reclen(namlen);

	buf->error = -EINVAL; /* reported if this entry does not fit and none was written */
	if (reclen > buf->count)
		return -EINVAL;
	if (ino > 0xffffffffULL) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	struct compat_varno_dirent __user *dirent = buf->previous;
	if (dirent) {
		if (signal_pending(current))
			return -EINTR;
		if (__put_user((compat_ulong_t)offset, &dirent->d_off))
			goto efault;
	}
	dirent = buf->current_dir;
	if (__put_user((compat_ulong_t)ino, &dirent->d_ino) ||
	    __put_user((unsigned short)reclen, &dirent->d_reclen) ||
	    copy_to_user(dirent->d_name, name, (unsigned long)namlen) ||
	    __put_user((char)0, dirent->d_name + namlen) ||
	    __put_user((char)d_type, (char __user *)dirent + reclen - 1))
		goto efault;
	buf->previous = dirent;
	buf->current_dir = (struct compat_varno_dirent __user *)((char __user *)dirent + reclen);
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

long compat_futimesat_common(int dfd, const char __user *filename, struct compat_timeval __user *t)
{
	struct timespec64 tv[2];

	if (t) {
		struct compat_timeval ct[2];
		if (copy_from_user(ct, t, sizeof(ct)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if (ct[i].tv_usec < 0 || ct[i].tv_usec >= 1000000)
				return -EINVAL;
			tv[i] = (struct timespec64){ ct[i].tv_sec, (long)ct[i].tv_usec * 1000 };
		}
	}
	return do_utimes(dfd, filename, t ? tv : nullptr, 0);
}

} // namespace

COMPAT_SYSCALL_DEFINE3(old_readdir, unsigned int, fd, struct compat_old_varno_dirent __user *, dirent, u32, count)
{
	(void)count; /* one entry per call, whatever the buffer */
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;

	struct compat_readdir_callback buf = {};
	buf.ctx.actor = compat_fillonedir;
	buf.dirent = dirent;
	int error = iterate_dir(f.file, &buf.ctx);
	if (buf.result)
		error = buf.result;
	fdput_pos(f);
	return error;
}

COMPAT_SYSCALL_DEFINE3(getdents, unsigned int, fd, struct compat_varno_dirent __user *, dirent, unsigned int, count)
{
	if (!access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;

	struct compat_getdents_callback buf = {};
	buf.ctx.actor = compat_filldir;
	buf.current_dir = dirent;
	buf.count = (int)min(count, (unsigned int)INT_MAX);
	int size = buf.count;
	long error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.previous) {
		/* The last record's successor is where the next call starts. */
		if (put_user((compat_ulong_t)buf.ctx.pos, &buf.previous->d_off))
			error = -EFAULT;
		else
			error = size - buf.count;
	}
	fdput_pos(f);
	return error;
}

/* The 64-bit record has one layout for both kinds of caller: every field sits at its natural offset. */
COMPAT_SYSCALL_DEFINE3(getdents64, unsigned int, fd, struct varno_dirent64 __user *, dirent, unsigned int, count)
{
	return sys_getdents64(fd, dirent, count);
}

/* No large-file flag is added: a 32-bit program asks for files past 2 GiB itself. */
COMPAT_SYSCALL_DEFINE3(open, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, filename, flags, mode);
}

COMPAT_SYSCALL_DEFINE4(openat, int, dfd, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(dfd, filename, flags, mode);
}

COMPAT_SYSCALL_DEFINE2(utime, const char __user *, filename, struct compat_utimbuf __user *, t)
{
	struct timespec64 tv[2];

	if (t) {
		struct compat_utimbuf buf;
		if (copy_from_user(&buf, t, sizeof(buf)))
			return -EFAULT;
		tv[0] = (struct timespec64){ buf.actime, 0 };
		tv[1] = (struct timespec64){ buf.modtime, 0 };
	}
	return do_utimes(AT_FDCWD, filename, t ? tv : nullptr, 0);
}

COMPAT_SYSCALL_DEFINE2(utimes, const char __user *, filename, struct compat_timeval __user *, t)
{
	return compat_futimesat_common(AT_FDCWD, filename, t);
}

COMPAT_SYSCALL_DEFINE3(futimesat, unsigned int, dfd, const char __user *, filename, struct compat_timeval __user *, t)
{
	return compat_futimesat_common((int)dfd, filename, t);
}

COMPAT_SYSCALL_DEFINE4(utimensat, unsigned int, dfd, const char __user *, filename, struct compat_timespec __user *, t,
		       int, flags)
{
	struct timespec64 tv[2];

	if (t) {
		struct compat_timespec ct[2];
		if (copy_from_user(ct, t, sizeof(ct)))
			return -EFAULT;
		/* Nothing to change: not even the name is looked at. */
		if (ct[0].tv_nsec == UTIME_OMIT && ct[1].tv_nsec == UTIME_OMIT)
			return 0;
		tv[0] = (struct timespec64){ ct[0].tv_sec, ct[0].tv_nsec };
		tv[1] = (struct timespec64){ ct[1].tv_sec, ct[1].tv_nsec };
	}
	return do_utimes((int)dfd, filename, t ? tv : nullptr, flags);
}
