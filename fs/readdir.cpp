/*
 * Directory reading: iterate_dir runs a file system's iteration from the
 * file position under the directory's lock, and three actors turn the
 * entries into user records (getdents, getdents64 and the old one-entry
 * readdir).
 *
 * A getdents record's d_off is the position of the entry after it, which
 * is only known when that entry arrives (or the iteration ends): each
 * record is written with its d_off left open, filled by the next entry or,
 * for the last record of a call, with the context's final position.
 */
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/syscalls.h>
#include <varno/fs_attr_calls.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/dirent.h>
#include "internal.h"

static_assert(offsetof(struct varno_dirent, d_name) == 18);
static_assert(offsetof(struct varno_dirent64, d_type) == 18);
static_assert(offsetof(struct varno_dirent64, d_name) == 19);
static_assert(offsetof(struct old_varno_dirent, d_name) == 18);

extern "C" int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	bool shared = false;
	int res = -ENOTDIR;

	if (file->f_op->iterate_shared)
		shared = true;
	else if (!file->f_op->iterate)
		goto out;

	res = security_file_permission(file, MAY_READ);
	if (res)
		goto out;

	if (shared) {
		down_read(&inode->i_rwsem);
	} else {
		res = down_write_killable(&inode->i_rwsem);
		if (res)
			goto out;
	}

	res = -ENOENT;
	if (!(inode->i_flags & IFL_DEAD)) {
		ctx->pos = file->f_pos;
		if (shared)
			res = file->f_op->iterate_shared(file, ctx);
		else
			res = file->f_op->iterate(file, ctx);
		file->f_pos = ctx->pos;
		fsnotify_access(file);
		if (!(file->f_flags & O_NOATIME))
			touch_atime(&file->f_path);
	}
	if (shared)
		up_read(&inode->i_rwsem);
	else
		up_write(&inode->i_rwsem);
out:
	return res;
}
EXPORT_SYMBOL(iterate_dir);

namespace {

/* Record length of both getdents forms: name, terminator and 19 fixed bytes, to 8 bytes. */
constexpr int dirent_reclen(int namlen)
{
	return (namlen + 20 + 7) & ~7;
}
static_assert(dirent_reclen(4) == 24 && dirent_reclen(5) == 32);

struct readdir_callback {
	struct dir_context ctx;
	struct old_varno_dirent __user *dirent;
	int result;
};

int fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
	       unsigned int d_type)
{
	struct readdir_callback *buf = container_of(ctx, struct readdir_callback, ctx);
	struct old_varno_dirent __user *dirent;

	if (buf->result)
		return -EINVAL;
	buf->result++;
	dirent = buf->dirent;
	if (!access_ok(VERIFY_WRITE, dirent,
		       (unsigned long)(dirent->d_name + namlen + 1) - (unsigned long)dirent))
		goto efault;
	if (__put_user((unsigned long)ino, &dirent->d_ino) ||
	    __put_user((unsigned long)offset, &dirent->d_offset) ||
	    __put_user((unsigned short)namlen, &dirent->d_namlen) ||
	    copy_to_user(dirent->d_name, name, namlen) || __put_user((char)0, dirent->d_name + namlen))
		goto efault;
	return 0;
efault:
	buf->result = -EFAULT;
	return -EFAULT;
}

struct getdents_callback {
	struct dir_context ctx;
	struct varno_dirent __user *current_dir;
	struct varno_dirent __user *previous;
	int count;
	int error;
};

/*
 * One entry into a getdents buffer of either record layout: the previous
 * record learns where this one's successor starts, write_record fills
 * this one (nonzero: a fault) and it becomes the previous.
 */
template <typename Callback, typename Write>
int fill_getdents_record(Callback *buf, int reclen, loff_t offset, Write write_record)
{
	auto *dirent = buf->previous;

	buf->error = -EINVAL; /* reported if this entry does not fit and none was written */
	if (reclen > buf->count)
		return -EINVAL;
	if (dirent) {
		if (signal_pending(current))
			return -EINTR;
		if (__put_user(offset, &dirent->d_off))
			goto efault;
	}
	dirent = buf->current_dir;
	if (write_record(dirent))
		goto efault;
	buf->previous = dirent;
	buf->current_dir = reinterpret_cast<decltype(dirent)>((char __user *)dirent + reclen);
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

int filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
	    unsigned int d_type)
{
	struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);
	int reclen = dirent_reclen(namlen);

	return fill_getdents_record(buf, reclen, offset, [&](struct varno_dirent __user *dirent) {
		return __put_user(ino, &dirent->d_ino) || __put_user((unsigned short)reclen, &dirent->d_reclen) ||
		       copy_to_user(dirent->d_name, name, namlen) || __put_user((char)0, dirent->d_name + namlen) ||
		       __put_user((char)d_type, (char __user *)dirent + reclen - 1);
	});
}

struct getdents_callback64 {
	struct dir_context ctx;
	struct varno_dirent64 __user *current_dir;
	struct varno_dirent64 __user *previous;
	int count;
	int error;
};

int filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
	      unsigned int d_type)
{
	struct getdents_callback64 *buf = container_of(ctx, struct getdents_callback64, ctx);
	int reclen = dirent_reclen(namlen);

	return fill_getdents_record(buf, reclen, offset, [&](struct varno_dirent64 __user *dirent) {
		return __put_user(ino, &dirent->d_ino) || __put_user((s64)0, &dirent->d_off) ||
		       __put_user((unsigned short)reclen, &dirent->d_reclen) ||
		       __put_user((unsigned char)d_type, &dirent->d_type) ||
		       copy_to_user(dirent->d_name, name, namlen) || __put_user((char)0, dirent->d_name + namlen);
	});
}

/*
 * Runs the directory into a getdents buffer of either record layout and
 * gives the bytes written, or the error when nothing was.
 */
template <typename Callback, typename Dirent>
long getdents_into(struct file *file, Dirent __user *dirent, unsigned int count, filldir_t actor)
{
	Callback buf = {};
	int size = (int)min(count, (unsigned int)INT_MAX);
	int error;

	buf.ctx.actor = actor;
	buf.current_dir = dirent;
	buf.count = size;
	error = iterate_dir(file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.previous) {
		/* The last record's successor is where the next call starts. */
		if (put_user(buf.ctx.pos, &buf.previous->d_off))
			error = -EFAULT;
		else
			error = size - buf.count;
	}
	return error;
}

} // namespace

/*
 * The bodies of the three calls on an open file (the callers hold its
 * position lock); the system calls add the descriptor lookup.
 */
extern "C" long do_old_readdir(struct file *file, struct old_varno_dirent __user *dirent)
{
	struct readdir_callback buf = {};
	int error;

	buf.ctx.actor = fillonedir;
	buf.dirent = dirent;
	error = iterate_dir(file, &buf.ctx);
	if (buf.result)
		error = buf.result;
	return error;
}

extern "C" long do_getdents(struct file *file, struct varno_dirent __user *dirent,
			    unsigned int count)
{
	return getdents_into<getdents_callback>(file, dirent, count, filldir);
}

extern "C" long do_getdents64(struct file *file, struct varno_dirent64 __user *dirent,
			      unsigned int count)
{
	return getdents_into<getdents_callback64>(file, dirent, count, filldir64);
}

/* The descriptor side of getdents and getdents64. */
template <typename Dirent>
static long getdents_fd(unsigned int fd, Dirent __user *dirent, unsigned int count,
		        long (*body)(struct file *, Dirent __user *, unsigned int))
{
	struct fd f;
	long error;

	if (!access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	error = body(f.file, dirent, count);
	fdput_pos(f);
	return error;
}

SYSCALL_DEFINE3(old_readdir, unsigned int, fd, struct old_varno_dirent __user *, dirent,
		unsigned int, count)
{
	struct fd f = fdget_pos(fd);
	long error;

	if (!f.file)
		return -EBADF;
	error = do_old_readdir(f.file, dirent);
	fdput_pos(f);
	return error;
}

SYSCALL_DEFINE3(getdents, unsigned int, fd, struct varno_dirent __user *, dirent, unsigned int,
		count)
{
	return getdents_fd(fd, dirent, count, do_getdents);
}

SYSCALL_DEFINE3(getdents64, unsigned int, fd, struct varno_dirent64 __user *, dirent,
		unsigned int, count)
{
	return getdents_fd(fd, dirent, count, do_getdents64);
}
