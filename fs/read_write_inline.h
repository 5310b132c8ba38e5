/*
 * The flags a file gives its requests and the checks every transfer
 * passes, in line for the read and write calls and for the asynchronous
 * submissions; rw_verify_area() and iocb_flags() are the same bodies out
 * of line for everyone else.
 */
#pragma once
#include <varno/rw.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/security.h>
#include <varno/lsm_hooks.h>
#include <varno/uio.h>

/* Super-block flag: every write is synchronous. */
#ifndef SB_SYNCHRONOUS
#define SB_SYNCHRONOUS 0x10
#endif

namespace rw_inline {

constexpr unsigned int O_SYNC_FULL = 0x100000;	/* __O_SYNC */

/* iocb_flags(), inline in the read and write of one buffer and in the asynchronous submission. */
__always_inline int request_flags(const struct file *file)
{
	const unsigned int flags = file->f_flags;
	const struct inode *host = file->f_mapping ? file->f_mapping->host : nullptr;
	int res = 0;

	/* Most files are opened with none of these and live on no such inode: one test each. */
	if (unlikely(flags & (O_APPEND | O_DIRECT | O_DSYNC | O_SYNC_FULL))) {
		if (flags & O_APPEND)
			res |= IOCB_APPEND;
		if (flags & O_DIRECT)
			res |= IOCB_DIRECT;
		if (flags & O_DSYNC)
			res |= IOCB_DSYNC;
		if (flags & O_SYNC_FULL)
			res |= IOCB_SYNC;
	}
	if (host) {
		/* One test of the inode's flags for both of its bits, then the super block's. */
		const unsigned int iflags = host->i_flags;

		if (unlikely(iflags & (IFL_DAX | IFL_SYNC))) {
			if (iflags & IFL_DAX)
				res |= IOCB_DIRECT;
			if (iflags & IFL_SYNC)
				res |= IOCB_DSYNC;
		}
		const struct super_block *sb = host->i_sb;

		/* The mount flag and the request's bit are the same bit: taken over without a test. */
		static_assert(SB_SYNCHRONOUS == IOCB_DSYNC);
		if (likely(sb))
			res |= (int)(sb->s_flags & SB_SYNCHRONOUS);
	}
	return res;
}

/*
 * security_file_permission() inline in the checks of every read and write:
 * with no module's check registered, what is left is the notification's
 * permission gate, which for a constant MAY_WRITE is nothing at all.
 */
__always_inline int file_permission(struct file *file, int mask)
{
	if (unlikely(!list_empty(&security_hook_heads.file_permission)))
		return security_file_permission(file, mask);
	return fsnotify_perm(file, mask);
}

/* The checks of rw_verify_area, inline in the read and write calls and the asynchronous read and write. */
__always_inline int verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	loff_t pos = *ppos;

	if (unlikely((ssize_t)count < 0))
		return -EINVAL;
	if (unlikely(pos < 0)) {
		if (!(file->f_mode & FM_UNSIGNED_OFFSET))
			return -EINVAL;
		if (count >= -(u64)pos)
			return -EOVERFLOW;
	} else if (unlikely((loff_t)(pos + count) < 0)) {
		if (!(file->f_mode & FM_UNSIGNED_OFFSET))
			return -EINVAL;
	}
	/*
	 * Mandatory locks: only an inode with a lock context can hold any (and
	 * a kernel-made file without an inode, a console stand-in, none).
	 */
	struct inode *inode = file_inode(file);
	if (likely(inode) && unlikely(inode->i_flctx) && mandatory_lock(inode)) {
		int retval = locks_mandatory_area(inode, file, pos, pos + count - 1,
						  read_write == READ ? 0 /* F_RDLCK */ : 1 /* F_WRLCK */);

		if (retval < 0)
			return retval;
	}
	return file_permission(file, read_write == READ ? MAY_READ : MAY_WRITE);
}

} // namespace rw_inline
