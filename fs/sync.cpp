/*
 * Syncing: the generic fsync of simple file systems, fsync and fdatasync of
 * one file, sync_file_range of a part of one, syncfs of one file system and
 * sync of all of them.
 *
 * A file system is synced in two rounds: first its dirty inodes are started
 * and its sync_fs called without waiting, then its inodes are written with
 * waiting for their pages and sync_fs called again with waiting, so that the
 * device works on everything at once before anybody waits.
 */
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/errno.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <varno/syscalls.h>
#include <varno/sync_calls.h>
#include <varno/writeback.h>
#include <varno/pagemap.h>
#include <varno/blkdev.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/workqueue.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include "internal.h"

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err;
	int ret;

	err = filemap_write_and_wait_range(inode->i_mapping, start, end);
	if (err)
		return err;

	inode_lock(inode);
	ret = sync_mapping_buffers(inode->i_mapping);
	if (!(inode->i_state & I_DIRTY_ALL))
		goto out;
	if (datasync && !(inode->i_state & I_DIRTY_DATASYNC))
		goto out;

	err = sync_inode_metadata(inode, 1);
	if (ret == 0)
		ret = err;
out:
	inode_unlock(inode);
	return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err;

	err = __generic_file_fsync(file, start, end, datasync);
	if (err)
		return err;
	return blkdev_issue_flush(inode->i_sb->s_bdev, GFP_KERNEL, nullptr);
}

EXPORT_SYMBOL(__generic_file_fsync);
EXPORT_SYMBOL(generic_file_fsync);

static int __sync_filesystem(struct super_block *sb, int wait)
{
	if (wait)
		sync_inodes_sb(sb);
	else
		writeback_inodes_sb(sb, WB_REASON_SYNC);

	if (sb->s_op && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, wait);
	/* The first pass only starts the device's writes: the second waits for them. */
	return __sync_blockdev(sb->s_bdev, wait);
}

/* s_umount held. */
int sync_filesystem(struct super_block *sb)
{
	int ret;

	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	if (sb_rdonly(sb))
		return 0;
	ret = __sync_filesystem(sb, 0);
	if (ret < 0)
		return ret;
	return __sync_filesystem(sb, 1);
}
EXPORT_SYMBOL(sync_filesystem);

static void sync_inodes_one_sb(struct super_block *sb, void *arg)
{
	if (!sb_rdonly(sb))
		sync_inodes_sb(sb);
}

static void fdatawrite_one_bdev(struct block_device *bdev, void *arg)
{
	filemap_fdatawrite(bdev->bd_inode->i_mapping);
}

/* The errors stay in the mapping: sync reports none, a later fsync of the device does. */
static void fdatawait_one_bdev(struct block_device *bdev, void *arg)
{
	filemap_fdatawait_keep_errors(bdev->bd_inode->i_mapping);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!sb_rdonly(sb) && sb->s_op && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, *(int *)arg);
}

/*
 * Starts the flushers on everything, then syncs file system by file system:
 * the flushers have the devices busy while the first super blocks are
 * waited for.
 */
void ksys_sync(void)
{
	int nowait = 0, wait = 1;

	wakeup_flusher_threads(0, WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	/* The block devices' own pages: all written first, then waited for. */
	iterate_bdevs(fdatawrite_one_bdev, nullptr);
	iterate_bdevs(fdatawait_one_bdev, nullptr);
	if (unlikely(laptop_mode))
		laptop_sync_completion();
}

SYSCALL_DEFINE0(sync)
{
	ksys_sync();
	return 0;
}

/*
 * The emergency sync starts the writes but runs no waiting pass of the
 * file systems or of the devices' caches; twice, for inodes and pages that
 * were locked the first time round.
 */
static void do_sync_work(struct work_struct *work)
{
	int nowait = 0;

	for (int pass = 0; pass < 2; pass++) {
		iterate_supers(sync_inodes_one_sb, nullptr);
		iterate_supers(sync_fs_one_sb, &nowait);
		iterate_bdevs(fdatawrite_one_bdev, nullptr);
	}
	printk("Emergency Sync complete\n");
	kfree(work);
}

/*
 * A sync started from a context that cannot sleep (the system-request key,
 * an interrupt): the work item does it.
 */
void emergency_sync(void)
{
	struct work_struct *work = static_cast<struct work_struct *>(kmalloc(sizeof(*work), GFP_ATOMIC));

	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

SYSCALL_DEFINE1(syncfs, int, fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct super_block *sb;
	int ret;

	if (!f.file)
		return -EBADF;
	sb = f.file->f_path.dentry->d_sb;

	down_read(&sb->s_umount);
	ret = sync_filesystem(sb);
	up_read(&sb->s_umount);

	fdput(f);
	return ret;
}

/*
 * Writes bytes [start, end] of the file and what is needed to find them
 * again; with datasync, metadata that reading the data back does not need
 * (timestamps) is left.
 */
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;

	if (!file->f_op->fsync)
		return -EINVAL;
	/* A full fsync writes lazily kept timestamps too: they become ordinary metadata dirt. */
	if (!datasync && (inode->i_state & I_DIRTY_TIME)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_DIRTY_TIME;
		spin_unlock(&inode->i_lock);
		mark_inode_dirty_sync(inode);
	}
	return file->f_op->fsync(file, start, end, datasync);
}
EXPORT_SYMBOL(vfs_fsync_range);

int vfs_fsync(struct file *file, int datasync)
{
	return vfs_fsync_range(file, 0, LLONG_MAX, datasync);
}
EXPORT_SYMBOL(vfs_fsync);

static int do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	int ret = -EBADF;

	if (f.file) {
		ret = vfs_fsync(f.file, datasync);
		fdput(f);
	}
	return ret;
}

SYSCALL_DEFINE1(fsync, unsigned int, fd)
{
	return do_fsync(fd, 0);
}

SYSCALL_DEFINE1(fdatasync, unsigned int, fd)
{
	return do_fsync(fd, 1);
}

/* Kept only to tell old start-up scripts: the kernel flushes by itself. */
SYSCALL_DEFINE2(bdflush, int, func, long, data)
{
	static int msg_count;

	(void)data;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (msg_count < 5) {
		msg_count++;
		pr_info("warning: process `%s' used the obsolete bdflush system call\n", current->comm);
		pr_info("Fix your initscripts?\n");
	}
	if (func == 1)
		do_exit(0);
	return 0;
}

/*
 * sync_file_range: waits for write-back already under way on a byte range,
 * starts write-back of its dirty pages without waiting, and waits again, as
 * the flags ask; nothing is written of the inode itself.
 */
SYSCALL_DEFINE4(sync_file_range, int, fd, loff_t, offset, loff_t, nbytes, unsigned int, flags)
{
	if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
		return -EINVAL;
	/* The sum is formed unsigned: a range past the largest offset shows as a wrap. */
	loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
	if (offset < 0 || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	endbyte = nbytes ? endbyte - 1 : LLONG_MAX;

	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	umode_t mode = file_inode(f.file)->i_mode;
	int ret = 0;
	struct address_space *mapping = f.file->f_mapping;
	if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
		ret = -ESPIPE;
	else if (!mapping)
		ret = -EINVAL;
	if (!ret && (flags & SYNC_FILE_RANGE_WAIT_BEFORE))
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
	if (!ret && (flags & SYNC_FILE_RANGE_WRITE))
		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
	if (!ret && (flags & SYNC_FILE_RANGE_WAIT_AFTER))
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
	fdput(f);
	return ret;
}

/* The same with the flags second, for callers whose 64-bit arguments must come in register pairs. */
SYSCALL_DEFINE4(sync_file_range2, int, fd, unsigned int, flags, loff_t, offset, loff_t, nbytes)
{
	return sys_sync_file_range(fd, offset, nbytes, flags);
}
