/*
 * Reads, writes and seeks: the checks every transfer passes, the dispatch to
 * a file's plain routines or, through a synchronous request, to its
 * iterator routines, the read/write/lseek system calls, and the seek
 * routines operations tables are built from.
 *
 * The calls work on a copy of the file position and publish it only when
 * the transfer did not fail, so a failed call leaves the position alone.
 */
#include <varno/rw.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/fsnotify.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/namei.h>
#include <varno/security.h>
#include <varno/lsm_hooks.h>
#include <varno/compat.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include "internal.h"
#include "read_write_inline.h"

using rw_inline::request_flags;
using rw_inline::verify_area;

namespace {

loff_t i_size_of(const struct inode *inode)
{
	return READ_ONCE(inode->i_size);
}

/* A read or write of plain buffers through the iterator routine, as one synchronous request. */
__always_inline ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = { buf, len };
	struct kiocb kiocb;
	struct iov_iter iter;

	kiocb = (struct kiocb){ filp, 0, nullptr, nullptr, request_flags(filp) };
	kiocb.ki_pos = *ppos;
	iov_iter_init_user(&iter, READ, &iov, 1, len);

	ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	*ppos = kiocb.ki_pos;
	return ret;
}

__always_inline ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = { (void __user *)buf, len };
	struct kiocb kiocb;
	struct iov_iter iter;

	kiocb = (struct kiocb){ filp, 0, nullptr, nullptr, request_flags(filp) };
	kiocb.ki_pos = *ppos;
	iov_iter_init_user(&iter, WRITE, &iov, 1, len);

	ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

/* The task is looked up once for both counters. */
void add_rchar(ssize_t ret)
{
	struct task_struct *tsk = current;

	if (ret > 0)
		tsk->ioac.rchar += (u64)ret;
	tsk->ioac.syscr++;
}

void add_wchar(ssize_t ret)
{
	struct task_struct *tsk = current;

	if (ret > 0)
		tsk->ioac.wchar += (u64)ret;
	tsk->ioac.syscw++;
}

} // namespace

extern "C" {

int iocb_flags(struct file *file)
{
	return request_flags(file);
}

} // extern "C"

namespace {

/*
 * __vfs_read() and __vfs_write(): the file's plain routine, else its
 * iterator routine. Inline in vfs_read() and vfs_write() too, so a read or
 * write of one buffer makes one call fewer on its way to the file.
 */
__always_inline ssize_t read_through_fop(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	if (file->f_op->read)
		return file->f_op->read(file, buf, count, pos);
	if (file->f_op->read_iter)
		return new_sync_read(file, buf, count, pos);
	return -EINVAL;
}

__always_inline ssize_t write_through_fop(struct file *file, const char __user *p, size_t count, loff_t *pos)
{
	if (file->f_op->write)
		return file->f_op->write(file, p, count, pos);
	if (file->f_op->write_iter)
		return new_sync_write(file, p, count, pos);
	return -EINVAL;
}

} // namespace

extern "C" {

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	return verify_area(read_write, file, ppos, count);
}

ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	return read_through_fop(file, buf, count, pos);
}

ssize_t __vfs_write(struct file *file, const char __user *p, size_t count, loff_t *pos)
{
	return write_through_fop(file, p, count, pos);
}

/* The plain-buffer routine of a file that reads (writes), for callers that loop on it themselves. */
vfs_readf_t vfs_readf(struct file *file)
{
	const struct file_operations *fop = file->f_op;

	if (fop->read)
		return fop->read;
	if (fop->read_iter)
		return new_sync_read;
	return (vfs_readf_t)ERR_PTR(-ENOSYS);
}

vfs_writef_t vfs_writef(struct file *file)
{
	const struct file_operations *fop = file->f_op;

	if (fop->write)
		return fop->write;
	if (fop->write_iter)
		return new_sync_write;
	return (vfs_writef_t)ERR_PTR(-ENOSYS);
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	if (unlikely(!access_ok(VERIFY_WRITE, buf, count)))
		return -EFAULT;

	ssize_t ret = verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	ret = read_through_fop(file, buf, count, pos);
	if (ret > 0)
		fsnotify_access(file);
	add_rchar(ret);
	return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!access_ok(VERIFY_READ, buf, count)))
		return -EFAULT;

	ssize_t ret = verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	bool regular = file_inode(file) && S_ISREG(file_inode(file)->i_mode);
	if (regular)
		sb_start_write(file_inode(file)->i_sb);
	ret = write_through_fop(file, buf, count, pos);
	if (ret > 0)
		fsnotify_modify(file);
	add_wchar(ret);
	if (regular)
		sb_end_write(file_inode(file)->i_sb);
	return ret;
}

ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;

	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	ssize_t ret = __vfs_write(file, (const char __user *)buf, count, pos);
	set_fs(old_fs);
	if (ret > 0)
		fsnotify_modify(file);
	add_wchar(ret);
	return ret;
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
	struct kiocb kiocb;

	if (!file->f_op->read_iter)
		return -EINVAL;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	iter->type = (iter->type & ~WRITE) | READ;
	ssize_t ret = file->f_op->read_iter(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
	struct kiocb kiocb;

	if (!file->f_op->write_iter)
		return -EINVAL;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	iter->type |= WRITE;
	ssize_t ret = file->f_op->write_iter(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

/* ---------------------------------------------------------------- seeking */

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !(file->f_mode & FM_UNSIGNED_OFFSET))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		/* Asking for the position stores nothing: a concurrent transfer is not undone. */
		if (offset == 0)
			return file->f_pos;
		spin_lock(&file->f_lock);
		offset = vfs_setpos(file, file->f_pos + offset, maxsize);
		spin_unlock(&file->f_lock);
		return offset;
	case SEEK_DATA:
		/* The whole file is data. */
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		/* The only hole is at the end. */
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;

	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_of(inode));
}
EXPORT_SYMBOL(generic_file_llseek);

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
	case SEEK_END:
		return generic_file_llseek_size(file, offset, whence, size, size);
	default:
		return -EINVAL;
	}
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
		return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
	default:
		return -EINVAL;
	}
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
		return generic_file_llseek_size(file, offset, whence, size, 0);
	default:
		return -EINVAL;
	}
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
	return file->f_pos;
}

loff_t no_llseek(struct file *file, loff_t offset, int whence)
{
	return -ESPIPE;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t retval;

	down_write(&inode->i_rwsem);
	switch (whence) {
	case SEEK_END:
		offset += i_size_of(inode);
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || (file->f_mode & FM_UNSIGNED_OFFSET)) {
		if (offset != file->f_pos) {
			file->f_pos = offset;
			file->f_version = 0;
		}
		retval = offset;
	}
out:
	up_write(&inode->i_rwsem);
	return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	loff_t (*fn)(struct file *, loff_t, int) = no_llseek;

	if ((file->f_mode & FM_LSEEK) && file->f_op->llseek)
		fn = file->f_op->llseek;
	return fn(file, offset, whence);
}

} // extern "C"

namespace {

/* A table shared with others, or a position shared with others: out of line. */
template <typename Transfer>
noinline ssize_t transfer_at_shared_pos(unsigned int fd, Transfer transfer)
{
	struct fd f = fdget_pos(fd);

	if (!f.file)
		return -EBADF;
	ssize_t ret = transfer(f.file);
	fdput_pos(f);
	return ret;
}

/*
 * The descriptor of read(2) and write(2) and the transfer at its file's
 * position. A task that shares its table with nobody, on a file whose
 * position it does not share, has the lookup and nothing else to do (no
 * reference, no position lock, so nothing to drop after); every other case
 * goes through __fdget_pos() and fdput_pos().
 */
template <typename Transfer>
__always_inline ssize_t transfer_at_pos(unsigned int fd, Transfer transfer)
{
	struct files_struct *files = current->files;

	if (likely(atomic_read(&files->count) == 1)) {
		struct file *file = fcheck_unshared(files, fd, FM_PATH);

		if (!file)
			return -EBADF;
		if (likely(!(file->f_mode & FM_ATOMIC_POS)) || atomic_long_read(&file->f_count) <= 1)
			return transfer(file);
	}
	return transfer_at_shared_pos(fd, transfer);
}

} // namespace

SYSCALL_DEFINE3(read, unsigned int, fd, char __user *, buf, size_t, count)
{
	return transfer_at_pos(fd, [=](struct file *file) __attribute__((__always_inline__)) {
		loff_t pos = file->f_pos;
		ssize_t ret = vfs_read(file, buf, count, &pos);

		if (ret >= 0)
			file->f_pos = pos;
		return ret;
	});
}

SYSCALL_DEFINE3(write, unsigned int, fd, const char __user *, buf, size_t, count)
{
	return transfer_at_pos(fd, [=](struct file *file) __attribute__((__always_inline__)) {
		loff_t pos = file->f_pos;
		ssize_t ret = vfs_write(file, buf, count, &pos);

		if (ret >= 0)
			file->f_pos = pos;
		return ret;
	});
}

SYSCALL_DEFINE3(lseek, unsigned int, fd, long, offset, unsigned int, whence)
{
	struct fd f = fdget_pos(fd);
	loff_t retval;

	if (!f.file)
		return -EBADF;
	retval = -EINVAL;
	if (whence <= SEEK_MAX)
		retval = vfs_llseek(f.file, offset, (int)whence);
	fdput_pos(f);
	return retval;
}

SYSCALL_DEFINE5(llseek, unsigned int, fd, unsigned long, offset_high, unsigned long, offset_low,
		loff_t __user *, result, unsigned int, whence)
{
	struct fd f = fdget_pos(fd);
	int retval;

	if (!f.file)
		return -EBADF;
	retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t offset = vfs_llseek(f.file, (loff_t)(((u64)offset_high << 32) | (u32)offset_low), (int)whence);
		retval = (int)offset;
		if (offset >= 0) {
			retval = -EFAULT;
			if (!copy_to_user(result, &offset, sizeof(offset)))
				retval = 0;
		}
	}
	fdput_pos(f);
	return retval;
}

COMPAT_SYSCALL_DEFINE3(lseek, unsigned int, fd, int, offset, unsigned int, whence)
{
	return sys_lseek(fd, offset, whence);
}
