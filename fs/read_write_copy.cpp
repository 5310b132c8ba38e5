/*
 * Moving data between two files inside the kernel: sendfile and
 * copy_file_range (both through the task's internal pipe unless the file
 * system copies itself), and the range clone and deduplication the ioctl
 * commands reach.
 *
 * Neither sendfile nor copy_file_range takes the position lock: they read
 * f_pos once and store it back after the transfer.
 */
#include <varno/rw_vec.h>
#include <varno/rw.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fcntl.h>
#include <varno/kernel.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/splice.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

namespace {

void add_rchar(ssize_t n)
{
	if (n > 0)
		current->ioac.rchar += (u64)n;
}

void add_wchar(ssize_t n)
{
	if (n > 0)
		current->ioac.wchar += (u64)n;
}

void count_read_and_write_call()
{
	current->ioac.syscr++;
	current->ioac.syscw++;
}

bool is_regular(struct file *file)
{
	return S_ISREG(file_inode(file)->i_mode);
}

/*
 * The splice copy of sendfile and copy_file_range: len bytes from *ppos of
 * file_in to *opos of file_out, both positions advanced by what moved. The
 * internal pipe holds references to the source's cached pages, not copies,
 * so a byte is only read when it is written out. Where the output lies
 * ahead of the input inside the same file, a plain forward copy would read
 * bytes it had already overwritten: that range is copied from its end
 * backwards, in pieces no longer than the distance between the two
 * positions, so no piece reads what an earlier one wrote and no piece
 * overlaps itself. Every piece must be whole, or the call fails (the bytes
 * done are not a prefix of the range).
 */
long splice_copy_range(struct file *file_in, loff_t *ppos, struct file *file_out, loff_t *opos, size_t len)
{
	const loff_t pos_in = *ppos, pos_out = *opos;

	if (file_inode(file_in) != file_inode(file_out) || pos_out <= pos_in ||
	    (u64)(pos_out - pos_in) >= len)
		return do_splice_direct(file_in, ppos, file_out, opos, len, 0);

	const size_t step = (size_t)(pos_out - pos_in);
	size_t left = len;

	while (left) {
		size_t piece = min(step, left);
		loff_t in = pos_in + (loff_t)(left - piece), out = pos_out + (loff_t)(left - piece);
		long ret = do_splice_direct(file_in, &in, file_out, &out, piece, 0);

		if (ret < 0)
			return ret;
		if ((size_t)ret != piece)
			return -EIO;
		left -= piece;
		if (left && fatal_signal_pending(current))
			return -EINTR;
	}
	*ppos = pos_in + (loff_t)len;
	*opos = pos_out + (loff_t)len;
	return (long)len;
}

/*
 * The shared checks of sendfile: in, position, count and maximum (0: the
 * smaller of the two files' limits). *ppos is the input position, in or out.
 */
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct fd in, out;
	struct inode *in_inode, *out_inode;
	loff_t pos, out_pos;
	ssize_t retval;

	retval = -EBADF;
	in = fdget((unsigned int)in_fd);
	if (!in.file)
		return retval;
	if (!(in.file->f_mode & FM_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in.file->f_pos;
	} else {
		pos = *ppos;
		if (!(in.file->f_mode & FM_PREAD))
			goto fput_in;
	}
	retval = rw_verify_area(READ, in.file, &pos, count);
	if (retval < 0)
		goto fput_in;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;

	retval = -EBADF;
	out = fdget((unsigned int)out_fd);
	if (!out.file)
		goto fput_in;
	if (!(out.file->f_mode & FM_WRITE))
		goto fput_out;
	in_inode = file_inode(in.file);
	out_inode = file_inode(out.file);
	out_pos = out.file->f_pos;
	retval = rw_verify_area(WRITE, out.file, &out_pos, count);
	if (retval < 0)
		goto fput_out;

	if (!max)
		max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
	if ((u64)pos + count > (u64)max) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = (size_t)(max - pos);
	}

	/* A non-blocking input does not make the move non-blocking. */
	if (is_regular(out.file))
		sb_start_write(out_inode->i_sb);
	retval = splice_copy_range(in.file, &pos, out.file, &out_pos, count);
	if (is_regular(out.file))
		sb_end_write(out_inode->i_sb);

	if (retval > 0) {
		add_rchar(retval);
		add_wchar(retval);
		fsnotify_access(in.file);
		fsnotify_modify(out.file);
		out.file->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in.file->f_pos = pos;
	}
	count_read_and_write_call();
	if (pos > max)
		retval = -EOVERFLOW;

fput_out:
	fdput(out);
fput_in:
	fdput(in);
	return retval;
}

/*
 * Clone and deduplication refuse a negative or wrapping range, respect
 * other processes' mandatory locks on it (a length of 0 reaching to the
 * largest offset), then ask the security check.
 */
int clone_verify_area(struct file *file, loff_t pos, u64 len, bool write)
{
	struct inode *inode = file_inode(file);

	if (pos < 0 || (loff_t)((u64)pos + len) < 0)
		return -EINVAL;
	/* Only an inode with a lock context can hold a lock. */
	if (unlikely(locks_inode_context(inode)) && mandatory_lock(inode)) {
		loff_t end = len ? pos + (loff_t)(len - 1) : OFFSET_MAX;
		int ret = locks_mandatory_area(inode, file, pos, end, write ? F_WRLCK : F_RDLCK);

		if (ret)
			return ret;
	}
	return security_file_permission(file, write ? MAY_WRITE : MAY_READ);
}

/* A descriptor number from a 64-bit field: out of range is no descriptor at all. */
struct fd fdget_s64(s64 fd)
{
	if (fd < 0 || fd > 0x7fffffff)
		return (struct fd){ nullptr, 0 };
	return fdget((unsigned int)fd);
}

} // namespace

SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, loff_t __user *, offset, size_t, count)
{
	loff_t pos;
	ssize_t ret;

	if (!offset)
		return do_sendfile(out_fd, in_fd, nullptr, count, 0);
	if (copy_from_user(&pos, offset, sizeof(loff_t)))
		return -EFAULT;
	ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
	if (put_user(pos, offset))
		return -EFAULT;
	return ret;
}

/* Offsets narrower than loff_t: the transfer stops at 2^31 - 1. */
template <typename Off>
static ssize_t sendfile_narrow(int out_fd, int in_fd, Off __user *offset, size_t count)
{
	loff_t pos;
	Off off;
	ssize_t ret;

	if (!offset)
		return do_sendfile(out_fd, in_fd, nullptr, count, 0);
	if (get_user(off, offset))
		return -EFAULT;
	pos = off;
	ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffff);
	if (put_user((Off)pos, offset))
		return -EFAULT;
	return ret;
}

/* The native-width offset limited to 2^31 - 1: no table entry points here. */
SYSCALL_DEFINE4(sendfile, int, out_fd, int, in_fd, long __user *, offset, size_t, count)
{
	return sendfile_narrow(out_fd, in_fd, offset, count);
}

COMPAT_SYSCALL_DEFINE4(sendfile, int, out_fd, int, in_fd, s32 __user *, offset, compat_size_t, count)
{
	return sendfile_narrow(out_fd, in_fd, offset, count);
}

COMPAT_SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, loff_t __user *, offset, compat_size_t, count)
{
	return sys_sendfile64(out_fd, in_fd, offset, count);
}

extern "C" ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
				       loff_t pos_out, size_t len, unsigned int flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	ssize_t ret;

	if (flags != 0)
		return -EINVAL;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	ret = rw_verify_area(READ, file_in, &pos_in, len);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(WRITE, file_out, &pos_out, len);
	if (unlikely(ret))
		return ret;
	if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) ||
	    (file_out->f_flags & O_APPEND))
		return -EBADF;
	if (inode_in->i_sb != inode_out->i_sb)
		return -EXDEV;
	if (len == 0)
		return 0;

	ret = mnt_want_write_file(file_out);
	if (ret)
		return ret;
	ret = -EOPNOTSUPP;
	if (file_out->f_op->copy_file_range)
		ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
	if (ret == -EOPNOTSUPP)
		ret = splice_copy_range(file_in, &pos_in, file_out, &pos_out, min(len, (size_t)MAX_RW_COUNT));
	if (ret > 0) {
		fsnotify_access(file_in);
		add_rchar(ret);
		fsnotify_modify(file_out);
		add_wchar(ret);
	}
	count_read_and_write_call();
	mnt_drop_write_file(file_out);
	return ret;
}
EXPORT_SYMBOL(vfs_copy_file_range);

SYSCALL_DEFINE6(copy_file_range, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out,
		size_t, len, unsigned int, flags)
{
	loff_t pos_in, pos_out;
	struct fd f_in, f_out;
	ssize_t ret = -EBADF;

	f_in = fdget((unsigned int)fd_in);
	if (!f_in.file)
		goto out2;
	f_out = fdget((unsigned int)fd_out);
	if (!f_out.file)
		goto out1;

	ret = -EFAULT;
	if (off_in) {
		if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
			goto out;
	} else {
		pos_in = f_in.file->f_pos;
	}
	if (off_out) {
		if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
			goto out;
	} else {
		pos_out = f_out.file->f_pos;
	}

	ret = vfs_copy_file_range(f_in.file, pos_in, f_out.file, pos_out, len, flags);
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		/* The copy happened: a fault storing a position is still reported. */
		if (off_in) {
			if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			f_in.file->f_pos = pos_in;
		}
		if (off_out) {
			if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			f_out.file->f_pos = pos_out;
		}
	}
out:
	fdput(f_out);
out1:
	fdput(f_in);
out2:
	return ret;
}

extern "C" int vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
				    loff_t pos_out, u64 len)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	int ret;

	if (inode_in->i_sb != inode_out->i_sb || file_in->f_path.mnt != file_out->f_path.mnt)
		return -EXDEV;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) ||
	    (file_out->f_flags & O_APPEND))
		return -EBADF;
	if (!file_in->f_op->clone_file_range)
		return -EOPNOTSUPP;
	ret = clone_verify_area(file_in, pos_in, len, false);
	if (ret)
		return ret;
	ret = clone_verify_area(file_out, pos_out, len, true);
	if (ret)
		return ret;
	if ((u64)pos_in + len > (u64)READ_ONCE(inode_in->i_size))
		return -EINVAL;

	ret = mnt_want_write_file(file_out);
	if (ret)
		return ret;
	ret = file_in->f_op->clone_file_range(file_in, pos_in, file_out, pos_out, len);
	if (!ret) {
		fsnotify_access(file_in);
		fsnotify_modify(file_out);
	}
	mnt_drop_write_file(file_out);
	return ret;
}
EXPORT_SYMBOL(vfs_clone_file_range);

/*
 * Once the source passed its checks the call succeeds: what happened to
 * each destination is in its status, and the caller copies all of them back.
 */
extern "C" int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same)
{
	struct inode *src = file_inode(file);
	bool is_admin = capable(CAP_SYS_ADMIN);
	u64 off = same->src_offset, len = same->src_length;
	u16 count = same->dest_count;
	int ret;

	if (!(file->f_mode & FM_READ))
		return -EINVAL;
	if (same->reserved1 || same->reserved2)
		return -EINVAL;
	if (S_ISDIR(src->i_mode))
		return -EISDIR;
	if (!S_ISREG(src->i_mode))
		return -EINVAL;
	ret = clone_verify_area(file, (loff_t)off, len, false);
	if (ret < 0)
		return ret;

	for (u16 i = 0; i < count; i++) {
		same->info[i].bytes_deduped = 0;
		same->info[i].status = FILE_DEDUPE_RANGE_SAME;
	}

	for (u16 i = 0; i < count; i++) {
		struct file_dedupe_range_info *info = &same->info[i];
		struct fd dst_fd = fdget_s64(info->dest_fd);
		struct file *dst_file = dst_fd.file;

		if (!dst_file) {
			info->status = -EBADF;
			goto next_loop;
		}
		ret = mnt_want_write_file(dst_file);
		if (ret) {
			info->status = ret;
			goto next_fdput;
		}
		ret = clone_verify_area(dst_file, (loff_t)info->dest_offset, len, true);
		if (ret < 0) {
			info->status = ret;
			goto next_file;
		}
		if (info->reserved) {
			info->status = -EINVAL;
		} else if (!(is_admin || (dst_file->f_mode & FM_WRITE))) {
			info->status = -EINVAL;
		} else if (file->f_path.mnt != dst_file->f_path.mnt) {
			info->status = -EXDEV;
		} else if (S_ISDIR(file_inode(dst_file)->i_mode)) {
			info->status = -EISDIR;
		} else if (!dst_file->f_op->dedupe_file_range) {
			info->status = -EINVAL;
		} else {
			ssize_t deduped = dst_file->f_op->dedupe_file_range(file, off, len, dst_file,
									      info->dest_offset);
			if (deduped == -EBADE)
				info->status = FILE_DEDUPE_RANGE_DIFFERS;
			else if (deduped < 0)
				info->status = (s32)deduped;
			else
				info->bytes_deduped += (u64)deduped;
		}
next_file:
		mnt_drop_write_file(dst_file);
next_fdput:
		fdput(dst_fd);
next_loop:
		if (fatal_signal_pending(current))
			break;
	}
	return 0;
}
EXPORT_SYMBOL(vfs_dedupe_file_range);
