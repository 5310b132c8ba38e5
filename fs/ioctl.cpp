/*
 * ioctl: the commands every file answers (close-on-exec, the non-blocking
 * and asynchronous switches, size queries, freeze and thaw, extent mapping,
 * range clone and deduplication, space reservation, block mapping), then
 * the file's own routine for everything else; and the generic extent
 * walker that block-mapped file systems answer extent mapping with.
 */
#include <varno/fiemap.h>
#include <varno/buffer_head.h>
#include <varno/rw_vec.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/rw.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_attr_calls.h>
#include <varno/kernel.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/falloc.h>
#include <uapi/varno/ioctls.h>

namespace {

// One int in user memory serves both ways: the file block number is read from it and the mapped
// block number is written over it. Files whose mapping has no bmap routine are refused before the
// capability is looked at.
int ioctl_fibmap(struct file *filp, int __user *p)
{
	struct address_space *mapping = filp->f_mapping;
	int res, block;

	if (!mapping->a_ops || !mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	res = get_user(block, p);
	if (res)
		return res;
	// The step through unsigned int stops sign extension: -1 from user memory becomes block
	// 4294967295, not a u64 with all its upper bits set.
	res = (int)bmap(mapping->host, (u64)(unsigned int)block);
	return put_user(res, p);
}

/* Cuts [start, start + len) to the file system's largest size. */
int fiemap_check_ranges(struct super_block *sb, u64 start, u64 len, u64 *new_len)
{
	u64 maxbytes = (u64)sb->s_maxbytes;

	*new_len = len;
	// An empty range is an error, so a caller wanting the whole file passes a huge length and
	// relies on the cut below.
	if (len == 0)
		return -EINVAL;
	if (start > maxbytes)
		return -EFBIG;
	// Testing len against maxbytes first keeps the subtraction from wrapping, and start + len is
	// never formed because it could overflow. With maxbytes 1000, start 900 and len 200, 1000 -
	// 200 = 800 is below 900, so the length becomes 100. A start equal to maxbytes passes and
	// yields length 0.
	if (len > maxbytes || (maxbytes - len) < start)
		*new_len = maxbytes - start;
	return 0;
}

// Copies the request header in, lets the file system fill the user's extent array through
// fiemap_fill_next_extent, then copies the header back with the resulting flags and count.
int ioctl_fiemap(struct file *filp, unsigned long arg)
{
	struct fiemap fiemap;
	struct fiemap __user *ufiemap = (struct fiemap __user *)arg;
	struct fiemap_extent_info fieinfo = {};
	struct inode *inode = file_inode(filp);
	u64 len;
	int error;

	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	error = fiemap_check_ranges(inode->i_sb, fiemap.fm_start, fiemap.fm_length, &len);
	if (error)
		return error;

	// The extent count starts at zero from the initializer of fieinfo. fi_extents_start is a user
	// address, so extents may be stored through it only with copy_to_user.
	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	fieinfo.fi_extents_start = ufiemap->fm_extents;
	// The whole array is range-checked once here. A count of zero asks only for the number of
	// extents, so the array is then not checked.
	if (fiemap.fm_extent_count != 0 &&
	    !access_ok(VERIFY_WRITE, fieinfo.fi_extents_start,
		       (unsigned long)fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
		return -EFAULT;
	// Writeback gives delayed allocations their blocks, so it must come before the mapping is
	// read.
	if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
		filemap_write_and_wait(inode->i_mapping);

	error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
	// The header goes back even when the file system failed: after -EBADR from fiemap_check_flags,
	// fm_flags tells the caller which flags were not supported.
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

/* An s64 or unsigned long descriptor field: outside the int range is no descriptor. */
bool fd_in_range(s64 fd)
{
	// Checked before the value is narrowed for fdget: 4294967299 cut to 32 bits would otherwise
	// name descriptor 3.
	return fd >= 0 && fd <= 0x7fffffff;
}

long ioctl_file_clone(struct file *dst_file, s64 srcfd, u64 off, u64 olen, u64 destoff)
{
	struct fd src_file;
	long ret;

	if (!fd_in_range(srcfd))
		return -EBADF;
	src_file = fdget((unsigned int)srcfd);
	if (!src_file.file)
		return -EBADF;
	// The reference from fdget must last until the clone returns, and fdput follows on success and
	// failure alike. A length of 0 means up to the end of the source, which is how FICLONE asks
	// for the whole file.
	ret = vfs_clone_file_range(src_file.file, (loff_t)off, dst_file, (loff_t)destoff, olen);
	fdput(src_file);
	return ret;
}

long ioctl_file_clone_range(struct file *file, void __user *argp)
{
	struct file_clone_range args;

	if (copy_from_user(&args, argp, sizeof(args)))
		return -EFAULT;
	return ioctl_file_clone(file, args.src_fd, args.src_offset, args.src_length, args.dest_offset);
}

/* At most one page of request: 127 destinations. */
int ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range __user *argp)
{
	struct file_dedupe_range *same;
	size_t size;
	u16 count;
	int ret;

	// The count is fetched alone first, because it decides how much to copy. The full copy reads
	// user memory a second time and may see another value there.
	if (get_user(count, &argp->dest_count))
		return -EFAULT;
	size = sizeof(struct file_dedupe_range) + (size_t)count * sizeof(struct file_dedupe_range_info);
	// Bounds the allocation as well as the request: with a 24-byte header and 32 bytes per
	// destination, 127 entries take 4088 bytes of a 4096-byte page and 128 would take 4120.
	if (size > PAGE_SIZE)
		return -ENOMEM;
	same = static_cast<struct file_dedupe_range *>(memdup_user(argp, size));
	if (IS_ERR(same))
		return (int)PTR_ERR(same);
	/* The count checked above, whatever user memory says now. */
	same->dest_count = count;
	ret = vfs_dedupe_file_range(file, same);
	// The whole request goes back because the results for each destination are stored in its own
	// entry.
	if (!ret && copy_to_user(argp, same, size))
		ret = -EFAULT;
	kfree(same);
	return ret;
}

/* Commands only regular files answer. */
int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	int __user *p = (int __user *)arg;

	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, p);
	case FIONREAD:
		// Bytes left from the file position to the end: size 1000 at position 400 answers 600, and
		// a position past the end gives a negative number.
		return put_user((int)(READ_ONCE(inode->i_size) - filp->f_pos), p);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, p);
	}
	return (int)vfs_ioctl(filp, cmd, arg);
}

int ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on, error = get_user(on, argp);

	if (error)
		return error;
	// Setting or clearing a bit rewrites the whole flag word, so f_lock keeps concurrent changes
	// from being lost. User memory is read before the lock is taken, since that access may fault
	// and sleep. The guard unlocks on return.
	SpinLock guard(filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	return 0;
}

/* The file's fasync routine keeps FASYNC in f_flags; it is called only when the state changes. */
int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
	int on, error = get_user(on, argp);
	unsigned int flag;

	if (error)
		return error;
	flag = on ? FASYNC : 0;
	// The XOR leaves the FASYNC bit set only if the requested state differs from the present one.
	// Asking for the state already in force therefore returns 0, even on a file without a fasync
	// routine.
	if ((flag ^ filp->f_flags) & FASYNC) {
		if (filp->f_op->fasync)
			error = filp->f_op->fasync((int)fd, filp, on);
		else
			error = -ENOTTY;
	}
	// A fasync routine may return a positive value on success; callers see 0.
	return error < 0 ? error : 0;
}

int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// A file system supports freezing if it has either hook. Its own freeze_super replaces the
	// generic routine entirely; with freeze_fs alone the generic one runs.
	if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
		return -EOPNOTSUPP;
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb);
	return freeze_super(sb);
}

int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb);
	return thaw_super(sb);
}

} // namespace

// The last stop for commands not handled generically. -ENOIOCTLCMD is a kernel-internal code that
// must not reach user space, so it becomes -ENOTTY.
extern "C" long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	long error;

	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}
EXPORT_SYMBOL(vfs_ioctl);

// Turns l_start into an absolute offset, in the caller's structure, before reserving. With
// SEEK_CUR, position 4096 and l_start 100, the reservation starts at 4196. FALLOC_FL_KEEP_SIZE
// leaves the file size alone even if the range runs past the end.
extern "C" int ioctl_preallocate_resv(struct file *filp, struct space_resv *sr)
{
	struct inode *inode = file_inode(filp);

	switch (sr->l_whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		sr->l_start += filp->f_pos;
		break;
	case SEEK_END:
		sr->l_start += READ_ONCE(inode->i_size);
		break;
	default:
		return -EINVAL;
	}
	return vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr->l_start, sr->l_len);
}

extern "C" int ioctl_preallocate(struct file *filp, void __user *argp)
{
	struct space_resv sr;

	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	return ioctl_preallocate_resv(filp, &sr);
}
EXPORT_SYMBOL(ioctl_preallocate);

// Generic commands are matched first, so a file's own routine never sees them. Regular files then
// pass through file_ioctl, which adds a few commands before falling back to vfs_ioctl; other types
// go there directly.
extern "C" int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	int __user *argp = (int __user *)arg;

	switch (cmd) {
	case FIOCLEX:
		// Close-on-exec belongs to the descriptor, not the open file, which is why fd is passed
		// down beside filp.
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			// This is the space allocated to the inode, not i_size, so a sparse file can answer
			// less than its length. A full loff_t is written, although argp is typed as an int
			// pointer.
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(filp);
	case FITHAW:
		return ioctl_fsthaw(filp);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, arg);
	case FIGETBSZ:
		return put_user((int)inode->i_sb->s_blocksize, argp);
	case FICLONE:
		/* The argument is the source descriptor itself. */
		return (int)ioctl_file_clone(filp, arg > 0x7fffffffUL ? -1 : (s64)arg, 0, 0, 0);
	case FICLONERANGE:
		return (int)ioctl_file_clone_range(filp, argp);
	case FIDEDUPERANGE:
		return ioctl_file_dedupe_range(filp, (struct file_dedupe_range __user *)arg);
	}
	if (S_ISREG(inode->i_mode))
		return file_ioctl(filp, cmd, arg);
	return (int)vfs_ioctl(filp, cmd, arg);
}
EXPORT_SYMBOL(do_vfs_ioctl);

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget(fd);
	int error;

	if (!f.file)
		return -EBADF;
	// The security hook can veto a command before any handler runs; either way the reference from
	// fdget is dropped below.
	error = security_file_ioctl(f.file, cmd, arg);
	if (!error)
		error = do_vfs_ioctl(f.file, fd, cmd, arg);
	fdput(f);
	return error;
}

/* ---------------------------------------------------------------- extent maps */

extern "C" int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
	// Leaves the requested flags that are not both generally known and supported by this file
	// system. If sync and xattr are requested and fs_flags holds only sync, xattr remains,
	// replaces fi_flags and is reported to the user.
	u32 incompat_flags = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);

	if (incompat_flags) {
		fieinfo->fi_flags = incompat_flags;
		return -EBADR;
	}
	return 0;
}
EXPORT_SYMBOL(fiemap_check_flags);

// Returns 0 to go on, 1 to stop because the array is full or the extent was the last, or a
// negative error. Walkers must treat 1 as a normal end.
extern "C" int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
				       u32 flags)
{
	struct fiemap_extent extent;
	struct fiemap_extent __user *dest = fieinfo->fi_extents_start;

	/* Only counting. */
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;

	// Some flags imply a more general one, added here so that a reader who knows only the general
	// flag still treats the extent correctly.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;

	// Clears the reserved fields too, since the whole structure is copied out.
	memset(&extent, 0, sizeof(extent));
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;

	dest += fieinfo->fi_extents_mapped;
	if (copy_to_user(dest, &extent, sizeof(extent)))
		return -EFAULT;

	// Counted only after the copy succeeded. Filling the final slot already returns 1: with room
	// for two extents, the second call stops the walk without a third lookup.
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}
EXPORT_SYMBOL(fiemap_fill_next_extent);

/*
 * Walks the blocks of [start, start + len) through get_block, merging each
 * mapped run into one extent; the extent reached at or past the end of the
 * file is flagged last. The caller holds the inode's lock.
 */
extern "C" int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start,
				      loff_t len, get_block_t *get_block)
{
	const unsigned int shift = inode->i_blkbits;
	struct buffer_head map_bh;
	u64 start_blk, last_blk;
	loff_t isize = READ_ONCE(inode->i_size);
	u64 logical = 0, phys = 0, size = 0;
	u32 flags = FIEMAP_EXTENT_MERGED;
	bool past_eof = false, whole_file = false;
	int ret;

	ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;

	/* The whole file, unless the caller asked for less. */
	if (len >= isize) {
		whole_file = true;
		len = isize;
	}
	/* At least one block, so that a request inside the first block maps it. */
	if (len < ((loff_t)1 << shift))
		len = (loff_t)1 << shift;

	start_blk = (u64)start >> shift;
	// The last block is inclusive. For a 10000-byte file with 4096-byte blocks, a whole-file
	// request from 0 gives 9999 >> 12 = 2, so blocks 0 to 2 are covered.
	last_blk = (u64)(start + len - 1) >> shift;

	for (;;) {
		// Cleared each round, or the mapped state of the previous lookup would make a hole look
		// mapped. b_size tells get_block how much is wanted and returns the length of the run
		// found.
		memset(&map_bh, 0, sizeof(map_bh));
		map_bh.b_size = (size_t)len;

		// The final 0 means look up only: no blocks are allocated for holes.
		ret = get_block(inode, start_blk, &map_bh, 0);
		if (ret)
			break;

		if (!buffer_mapped(&map_bh)) {
			/* A hole. */
			start_blk++;
			if (!past_eof && (loff_t)(start_blk << shift) >= isize)
				past_eof = true;
			// The run found earlier is held in logical, phys and size until the next lookup shows
			// whether anything follows. Past the end of file it goes out flagged last; before that
			// it goes out plain, and size = 0 keeps it from being reported twice.
			if (past_eof && size) {
				flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
			} else if (size) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
				size = 0;
			}
			if (start_blk > last_blk || past_eof || ret)
				break;
		} else {
			// The requested range is finished but more blocks follow, so the held run is reported
			// without the last flag. Whole-file walks carry on, to include blocks mapped beyond
			// the end of file.
			if (start_blk > last_blk && !whole_file) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
				break;
			}
			if (size) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
				if (ret)
					break;
			}
			logical = start_blk << shift;
			phys = map_bh.b_blocknr << shift;
			size = map_bh.b_size;
			flags = FIEMAP_EXTENT_MERGED;

			// Steps over the whole run. In the 10000-byte example, a run of three blocks moves
			// start_blk to 3 and ends at 12288, past the end of file; the unmapped lookup at block
			// 3 then reports it as last.
			start_blk += size >> shift;
			if (!past_eof && logical + size >= (u64)isize)
				past_eof = true;
		}
		/* The kernel preempts anywhere: only a fatal signal ends a long walk early. */
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
	}
	/* A full array or the last extent reported ends the walk normally. */
	if (ret == 1)
		ret = 0;
	return ret;
}
EXPORT_SYMBOL(__generic_block_fiemap);

// For callers that do not hold the inode lock; one that does must call __generic_block_fiemap
// directly, or it would deadlock here.
extern "C" int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start,
				    u64 len, get_block_t *get_block)
{
	int ret;

	inode_lock(inode);
	ret = __generic_block_fiemap(inode, fieinfo, (loff_t)start, (loff_t)len, get_block);
	inode_unlock(inode);
	return ret;
}
EXPORT_SYMBOL(generic_block_fiemap);
