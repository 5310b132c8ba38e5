/*
 * Vectored and positioned transfers: readv/writev, their positioned forms
 * and the per-call-flag forms preadv2/pwritev2 (native and 32-bit), and
 * pread64/pwrite64.
 *
 * A vector is copied and checked once (at most UIO_MAXIOV entries, the
 * total cut to MAX_RW_COUNT), then handed whole to a file's iterator
 * routine as one synchronous request, or walked segment by segment through
 * its plain routine. Positioned calls work on a copy of the position given
 * and never touch f_pos; the others use and publish f_pos under the
 * position lock.
 */
#include <varno/rw_vec.h>
#include <varno/rw.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/bug.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

/* The request flags the per-call flags ask for: 0, or -EOPNOTSUPP for an undefined bit. */
int rwf_to_iocb(int flags, int *iocb)
{
	if (flags & ~RWF_SUPPORTED)
		return -EOPNOTSUPP;
	*iocb = 0;
	if (flags & RWF_HIPRI)
		*iocb |= IOCB_HIPRI;
	if (flags & RWF_DSYNC)
		*iocb |= IOCB_DSYNC;
	if (flags & RWF_SYNC)
		*iocb |= IOCB_DSYNC | IOCB_SYNC;
	return 0;
}

/* The whole vector as one synchronous request to the iterator routine. */
ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, int flags)
{
	struct kiocb kiocb;
	int iocb;
	ssize_t ret = rwf_to_iocb(flags, &iocb);

	if (ret)
		return ret;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_flags |= iocb;
	kiocb.ki_pos = *ppos;
	if (type == READ)
		ret = filp->f_op->read_iter(&kiocb, iter);
	else
		ret = filp->f_op->write_iter(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	*ppos = kiocb.ki_pos;
	return ret;
}

/*
 * Segment by segment through the plain routine. An error ends the loop and
 * is the result only when nothing moved before it; a short segment ends it.
 */
ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, int flags)
{
	size_t left = iov_iter_count(iter);
	ssize_t ret = 0;

	if (flags & ~RWF_HIPRI)
		return -EOPNOTSUPP;
	/* A fresh iterator: whole segments, already cut to the total. */
	for (unsigned long seg = 0; seg < iter->nr_segs && left; seg++) {
		char __user *base = (char __user *)iter->iov[seg].iov_base;
		size_t len = min(iter->iov[seg].iov_len, left);
		ssize_t nr;

		if (!len)
			continue;
		if (type == READ)
			nr = filp->f_op->read(filp, base, len, ppos);
		else
			nr = filp->f_op->write(filp, base, len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		left -= (size_t)nr;
		if ((size_t)nr != len)
			break;
	}
	return ret;
}

/* Steps common to the native and 32-bit vectors once the iterator is built. */
ssize_t do_readv_writev(int type, struct file *file, struct iov_iter *iter, loff_t *pos, int flags)
{
	size_t tot_len = iov_iter_count(iter);
	ssize_t ret = 0;

	if (!tot_len)
		goto out;
	ret = rw_verify_area(type, file, pos, tot_len);
	if (ret < 0)
		goto out;
	if (type == READ) {
		if (file->f_op->read_iter)
			ret = do_iter_readv_writev(file, iter, pos, type, flags);
		else
			ret = do_loop_readv_writev(file, iter, pos, type, flags);
	} else {
		struct inode *inode = file_inode(file);
		bool regular = inode && S_ISREG(inode->i_mode);

		if (regular)
			sb_start_write(inode->i_sb);
		if (file->f_op->write_iter)
			ret = do_iter_readv_writev(file, iter, pos, type, flags);
		else
			ret = do_loop_readv_writev(file, iter, pos, type, flags);
		if (regular)
			sb_end_write(inode->i_sb);
	}
out:
	if (type == READ) {
		if (ret >= 0)
			fsnotify_access(file);
	} else if (ret > 0) {
		fsnotify_modify(file);
	}
	return ret;
}

/* -EBADF when the file is not open for the direction, -EINVAL when it cannot move data that way. */
ssize_t check_direction(struct file *file, int type)
{
	if (type == READ) {
		if (!(file->f_mode & FM_READ))
			return -EBADF;
		if (!(file->f_mode & FM_CAN_READ))
			return -EINVAL;
	} else {
		if (!(file->f_mode & FM_WRITE))
			return -EBADF;
		if (!(file->f_mode & FM_CAN_WRITE))
			return -EINVAL;
	}
	return 0;
}

ssize_t vfs_rw_vec(int type, struct file *file, const struct iovec __user *vec, unsigned long vlen,
		   loff_t *pos, int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret = check_direction(file, type);

	if (ret)
		return ret;
	ret = import_iovec(type, vec, (unsigned)min(vlen, (unsigned long)UIO_MAXIOV + 1), UIO_FASTIOV, &iov,
			   &iter);
	if (ret >= 0)
		ret = do_readv_writev(type, file, &iter, pos, flags);
	kfree(iov);
	return ret;
}

ssize_t compat_rw_vec(int type, struct file *file, const struct compat_iovec __user *vec,
		      unsigned long vlen, loff_t *pos, int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret = check_direction(file, type);

	if (ret)
		return ret;
	ret = compat_import_iovec(type, vec, (unsigned)min(vlen, (unsigned long)UIO_MAXIOV + 1), UIO_FASTIOV,
				  &iov, &iter);
	if (ret >= 0)
		ret = do_readv_writev(type, file, &iter, pos, flags);
	kfree(iov);
	return ret;
}

void account(int type, ssize_t ret)
{
	if (type == READ) {
		if (ret > 0)
			current->ioac.rchar += (u64)ret;
		current->ioac.syscr++;
	} else {
		if (ret > 0)
			current->ioac.wchar += (u64)ret;
		current->ioac.syscw++;
	}
}

/* readv/writev, and the flag forms at position -1: at f_pos under the position lock. */
ssize_t do_rw_vec_at_fpos(int type, unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
			  int flags)
{
	struct fd f = fdget_pos((unsigned int)fd);
	ssize_t ret = -EBADF;

	if (f.file) {
		loff_t pos = f.file->f_pos;

		ret = vfs_rw_vec(type, f.file, vec, vlen, &pos, flags);
		if (ret >= 0)
			f.file->f_pos = pos;
		fdput_pos(f);
	}
	account(type, ret);
	return ret;
}

/* The positioned forms: at a copy of pos, f_pos neither used nor changed. */
ssize_t do_rw_vec_at(int type, unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
		     loff_t pos, int flags)
{
	struct fd f;
	ssize_t ret = -EBADF;

	if (pos < 0)
		return -EINVAL;
	f = fdget((unsigned int)fd);
	if (f.file) {
		ret = -ESPIPE;
		if (f.file->f_mode & (type == READ ? FM_PREAD : FM_PWRITE))
			ret = vfs_rw_vec(type, f.file, vec, vlen, &pos, flags);
		fdput(f);
	}
	account(type, ret);
	return ret;
}

/* 32-bit vectors: counted only once a file was found. */
ssize_t compat_rw_vec_at_fpos(int type, unsigned long fd, const struct compat_iovec __user *vec,
			      unsigned long vlen, int flags)
{
	struct fd f = fdget_pos((unsigned int)fd);
	ssize_t ret;

	if (!f.file)
		return -EBADF;
	loff_t pos = f.file->f_pos;
	ret = compat_rw_vec(type, f.file, vec, vlen, &pos, flags);
	if (ret >= 0)
		f.file->f_pos = pos;
	account(type, ret);
	fdput_pos(f);
	return ret;
}

ssize_t compat_rw_vec_at(int type, unsigned long fd, const struct compat_iovec __user *vec,
			 unsigned long vlen, loff_t pos, int flags)
{
	struct fd f;
	ssize_t ret;

	if (pos < 0)
		return -EINVAL;
	f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	ret = -ESPIPE;
	if (f.file->f_mode & (type == READ ? FM_PREAD : FM_PWRITE)) {
		ret = compat_rw_vec(type, f.file, vec, vlen, &pos, flags);
		account(type, ret);
	}
	fdput(f);
	return ret;
}

/* Position -1 of a flag form means the file position. */
ssize_t compat_rw_vec_flags(int type, unsigned long fd, const struct compat_iovec __user *vec,
			    unsigned long vlen, loff_t pos, int flags)
{
	if (pos == -1)
		return compat_rw_vec_at_fpos(type, fd, vec, vlen, flags);
	return compat_rw_vec_at(type, fd, vec, vlen, pos, flags);
}

loff_t compat_pos(u32 pos_low, u32 pos_high)
{
	return (loff_t)(((u64)pos_high << 32) | pos_low);
}

} // namespace

extern "C" ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen,
			     loff_t *pos, int flags)
{
	return vfs_rw_vec(READ, file, vec, vlen, pos, flags);
}
EXPORT_SYMBOL(vfs_readv);

extern "C" ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen,
			      loff_t *pos, int flags)
{
	return vfs_rw_vec(WRITE, file, vec, vlen, pos, flags);
}
EXPORT_SYMBOL(vfs_writev);

extern "C" unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
	unsigned long seg = 0;
	size_t len = 0;

	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= to) {
			iov->iov_len = to - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}
EXPORT_SYMBOL(iov_shorten);

SYSCALL_DEFINE4(pread64, unsigned int, fd, char __user *, buf, size_t, count, loff_t, pos)
{
	struct fd f;
	ssize_t ret = -EBADF;

	if (pos < 0)
		return -EINVAL;
	f = fdget(fd);
	if (f.file) {
		ret = -ESPIPE;
		if (f.file->f_mode & FM_PREAD)
			ret = vfs_read(f.file, buf, count, &pos);
		fdput(f);
	}
	return ret;
}

SYSCALL_DEFINE4(pwrite64, unsigned int, fd, const char __user *, buf, size_t, count, loff_t, pos)
{
	struct fd f;
	ssize_t ret = -EBADF;

	if (pos < 0)
		return -EINVAL;
	f = fdget(fd);
	if (f.file) {
		ret = -ESPIPE;
		if (f.file->f_mode & FM_PWRITE)
			ret = vfs_write(f.file, buf, count, &pos);
		fdput(f);
	}
	return ret;
}

SYSCALL_DEFINE3(readv, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen)
{
	return do_rw_vec_at_fpos(READ, fd, vec, vlen, 0);
}

SYSCALL_DEFINE3(writev, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen)
{
	return do_rw_vec_at_fpos(WRITE, fd, vec, vlen, 0);
}

/* On a 64-bit system the low word carries the whole position. */
SYSCALL_DEFINE5(preadv, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	return do_rw_vec_at(READ, fd, vec, vlen, (loff_t)pos_l, 0);
}

SYSCALL_DEFINE5(pwritev, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	return do_rw_vec_at(WRITE, fd, vec, vlen, (loff_t)pos_l, 0);
}

SYSCALL_DEFINE6(preadv2, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h, int, flags)
{
	loff_t pos = (loff_t)pos_l;

	if (pos == -1)
		return do_rw_vec_at_fpos(READ, fd, vec, vlen, flags);
	return do_rw_vec_at(READ, fd, vec, vlen, pos, flags);
}

SYSCALL_DEFINE6(pwritev2, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h, int, flags)
{
	loff_t pos = (loff_t)pos_l;

	if (pos == -1)
		return do_rw_vec_at_fpos(WRITE, fd, vec, vlen, flags);
	return do_rw_vec_at(WRITE, fd, vec, vlen, pos, flags);
}

COMPAT_SYSCALL_DEFINE3(readv, compat_ulong_t, fd, const struct compat_iovec __user *, vec, compat_ulong_t,
		       vlen)
{
	return compat_rw_vec_at_fpos(READ, fd, vec, vlen, 0);
}

COMPAT_SYSCALL_DEFINE3(writev, compat_ulong_t, fd, const struct compat_iovec __user *, vec, compat_ulong_t,
		       vlen)
{
	return compat_rw_vec_at_fpos(WRITE, fd, vec, vlen, 0);
}

COMPAT_SYSCALL_DEFINE5(preadv, compat_ulong_t, fd, const struct compat_iovec __user *, vec, compat_ulong_t,
		       vlen, u32, pos_low, u32, pos_high)
{
	return compat_rw_vec_at(READ, fd, vec, vlen, compat_pos(pos_low, pos_high), 0);
}

COMPAT_SYSCALL_DEFINE5(pwritev, compat_ulong_t, fd, const struct compat_iovec __user *, vec, compat_ulong_t,
		       vlen, u32, pos_low, u32, pos_high)
{
	return compat_rw_vec_at(WRITE, fd, vec, vlen, compat_pos(pos_low, pos_high), 0);
}

COMPAT_SYSCALL_DEFINE6(preadv2, compat_ulong_t, fd, const struct compat_iovec __user *, vec, compat_ulong_t,
		       vlen, u32, pos_low, u32, pos_high, int, flags)
{
	return compat_rw_vec_flags(READ, fd, vec, vlen, compat_pos(pos_low, pos_high), flags);
}

COMPAT_SYSCALL_DEFINE6(pwritev2, compat_ulong_t, fd, const struct compat_iovec __user *, vec,
		       compat_ulong_t, vlen, u32, pos_low, u32, pos_high, int, flags)
{
	return compat_rw_vec_flags(WRITE, fd, vec, vlen, compat_pos(pos_low, pos_high), flags);
}

/* The x32 forms: one 64-bit position. */
COMPAT_SYSCALL_DEFINE4(preadv64, unsigned long, fd, const struct compat_iovec __user *, vec, unsigned long,
		       vlen, loff_t, pos)
{
	return compat_rw_vec_at(READ, fd, vec, vlen, pos, 0);
}

COMPAT_SYSCALL_DEFINE4(pwritev64, unsigned long, fd, const struct compat_iovec __user *, vec,
		       unsigned long, vlen, loff_t, pos)
{
	return compat_rw_vec_at(WRITE, fd, vec, vlen, pos, 0);
}

COMPAT_SYSCALL_DEFINE5(preadv64v2, unsigned long, fd, const struct compat_iovec __user *, vec,
		       unsigned long, vlen, loff_t, pos, int, flags)
{
	return compat_rw_vec_flags(READ, fd, vec, vlen, pos, flags);
}

COMPAT_SYSCALL_DEFINE5(pwritev64v2, unsigned long, fd, const struct compat_iovec __user *, vec,
		       unsigned long, vlen, loff_t, pos, int, flags)
{
	return compat_rw_vec_flags(WRITE, fd, vec, vlen, pos, flags);
}
