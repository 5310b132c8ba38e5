/*
 * Block-device inodes and files: each device number has one block_device
 * with an inode in the internal "bdev" file system whose page cache holds
 * the device's data; opening a device node reaches it, the first open of a
 * disk with stale partitions rescans them, and the last close writes the
 * cache back and drops it.
 */
#include <varno/blktrace_api.h>
#include <varno/blkdev.h>
#include <varno/blkpg.h>
#include <varno/blk-mq.h>
#include <varno/fs.h>
#include <varno/device_cgroup.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/highmem.h>
#include <varno/slab.h>
#include <varno/uio.h>
#include <varno/rw.h>
#include <varno/writeback.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/lock_guard.h>
#include <varno/module.h>
#include <varno/device.h>
#include <varno/buffer_head.h>
#include <varno/migrate.h>
#include <varno/page-flags.h>
#include <varno/dcache.h>
#include <varno/splice.h>
#include <varno/backing-dev.h>
#include <uapi/varno/falloc.h>
#include <varno/genhd.h>
#include <varno/dax.h>
#include <varno/pr.h>
#include <varno/ratelimit.h>
#include <varno/sysfs.h>
#include <varno/rcupdate.h>
#include <stdarg.h>
#include "internal.h"


/* The device file system's one super block: sb_is_blkdev_sb() compares with it in line. */
struct super_block *blockdev_superblock;

namespace {

loff_t bd_size_read(const struct inode *inode)
{
	return READ_ONCE(inode->i_size);
}

void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = (size_t)count;
}

struct kmem_cache *bdev_cachep;
LIST_HEAD(all_bdevs);
DEFINE_SPINLOCK(bdev_lock);	/* guards all_bdevs and bd_holder */

constexpr unsigned int BDEVFS_MAGIC = 0x62646576;


struct inode *bdev_alloc_inode(struct super_block *sb)
{
	struct bdev_inode *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);

	return ei ? &ei->vfs_inode : nullptr;
}

void bdev_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(bdev_cachep, container_of(inode, struct bdev_inode, vfs_inode));
}

/* A path walk under RCU may still look at the inode: it goes after a grace period. */
void bdev_destroy_inode(struct inode *inode)
{
	call_rcu(&inode->i_rcu, bdev_i_callback);
}

void bdev_evict_inode(struct inode *inode)
{
	struct block_device *bdev = &container_of(inode, struct bdev_inode, vfs_inode)->bdev;

	truncate_inode_pages_final(&inode->i_data);
	/* Buffers listed as this inode's metadata stay with their own pages. */
	invalidate_inode_buffers(inode);
	clear_inode(inode);
	SpinLock guard(bdev_lock);
	list_del_init(&bdev->bd_list);
}

void bdev_init_once(void *foo)
{
	struct bdev_inode *ei = (struct bdev_inode *)foo;

	memset(&ei->bdev, 0, sizeof(ei->bdev));
	mutex_init(&ei->bdev.bd_mutex);
	mutex_init(&ei->bdev.bd_fsfreeze_mutex);
	INIT_LIST_HEAD(&ei->bdev.bd_list);
	INIT_LIST_HEAD(&ei->bdev.bd_holder_disks);
	inode_init_once(&ei->vfs_inode);
}

constinit const struct super_operations bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.destroy_inode = bdev_destroy_inode,
	.evict_inode = bdev_evict_inode,
	.statfs = simple_statfs,
};

struct dentry *bd_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_pseudo_xattr(fs_type, "bdev:", &bdev_sops, nullptr, nullptr, BDEVFS_MAGIC);
}

constinit struct file_system_type bd_type = {
	.name = "bdev",
	.mount = bd_mount,
	.kill_sb = kill_anon_super,
};

unsigned long hash(dev_t dev) { return MAJOR(dev) + MINOR(dev); }

int bdev_test(struct inode *inode, void *data)
{
	return I_BDEV(inode)->bd_dev == *(dev_t *)data;
}

int bdev_set(struct inode *inode, void *data)
{
	I_BDEV(inode)->bd_dev = *(dev_t *)data;
	return 0;
}

int blkdev_readpage(struct file *file, struct page *page)
{
	return block_read_full_page(page, blkdev_get_block);
}

int blkdev_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, blkdev_get_block);
}

int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, blkdev_get_block, wbc);
}

/* A direct-access device has no pages to write: its dirty entries are flushed from the caches. */
int blkdev_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (mapping->host->i_flags & S_DAX)
		return dax_writeback_mapping_range(mapping, I_BDEV(mapping->host), wbc);
	return generic_writepages(mapping, wbc);
}

int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata)
{
	return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

/* The device's size never changes through writes: only the page is committed. */
int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);

	unlock_page(page);
	put_page(page);
	return ret;
}

/*
 * Direct transfers between the caller's pages and the device, bypassing the
 * cache: the device is its own block map, and its opens are not counted
 * as direct I/O of the inode.
 */
ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;

	return __blockdev_direct_IO(iocb, inode, I_BDEV(inode), iter, blkdev_get_block, nullptr, nullptr,
				    DIO_SKIP_DIO_COUNT);
}

int blkdev_releasepage(struct page *page, gfp_t wait)
{
	struct super_block *super = I_BDEV(page->mapping->host)->bd_super;

	if (super && super->s_op->bdev_try_to_free_page)
		return super->s_op->bdev_try_to_free_page(super, page, wait);
	return try_to_free_buffers(page);
}

constinit const struct address_space_operations def_blk_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.writepages = blkdev_writepages,
	.set_page_dirty = nullptr,
	.readpages = blkdev_readpages,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.bmap = nullptr,
	.invalidatepage = block_invalidatepage,
	.releasepage = blkdev_releasepage,
	.freepage = nullptr,
	.direct_IO = blkdev_direct_IO,
	.migratepage = buffer_migrate_page,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

/*
 * Exclusive claims. A claimed partition marks its whole disk as held by
 * partitions (the marker is bd_may_claim's address), so another holder
 * may still claim a sibling partition but not the whole disk, and a
 * claimed whole disk keeps every partition from other holders.
 */
bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
	if (bdev->bd_holder == holder)
		return true;	/* already ours */
	if (bdev->bd_holder)
		return false;	/* someone else's */
	if (whole == bdev)
		return true;	/* an unheld whole disk */
	if (whole->bd_holder == (void *)bd_may_claim)
		return true;	/* only partitions of it are held */
	if (whole->bd_holder)
		return false;	/* the whole disk is someone else's */
	return true;
}

/* Woken whenever a claim in progress ends. */
DECLARE_WAIT_QUEUE_HEAD(bd_claiming_wait);

/*
 * Checks a claim of @bdev for @holder and marks it in progress on @whole,
 * waiting while another claim of the same disk is being set up.
 * Called with bdev_lock held, which it may drop and take again.
 */
int bd_prepare_to_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
	for (;;) {
		if (!bd_may_claim(bdev, whole, holder))
			return -EBUSY;
		if (!whole->bd_claiming)
			break;
		spin_unlock(&bdev_lock);
		wait_event(bd_claiming_wait, !READ_ONCE(whole->bd_claiming));
		spin_lock(&bdev_lock);
	}
	whole->bd_claiming = holder;
	return 0;
}

/* Drops what get_gendisk took: the disk, then its driver's module. */
void put_disk_and_owner(struct gendisk *disk)
{
	struct module *owner = disk->fops->owner;

	put_disk(disk);
	module_put(owner);
}

/* The whole disk of @bdev with its claim in progress for @holder, or an error. */
struct block_device *bd_start_claiming(struct block_device *bdev, void *holder)
{
	struct block_device *whole;
	int partno, err;
	struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);

	if (!disk)
		return (struct block_device *)ERR_PTR(-ENXIO);
	whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
	put_disk_and_owner(disk);
	if (!whole)
		return (struct block_device *)ERR_PTR(-ENOMEM);
	spin_lock(&bdev_lock);
	err = bd_prepare_to_claim(bdev, whole, holder);
	spin_unlock(&bdev_lock);
	if (err) {
		bdput(whole);
		return (struct block_device *)ERR_PTR(err);
	}
	return whole;
}

/* Ends the claim in progress: taken when the open succeeded, dropped otherwise. */
void bd_finish_claiming(struct block_device *bdev, struct block_device *whole, void *holder, bool opened)
{
	{
		MutexGuard guard(bdev->bd_mutex);
		SpinLock lock(bdev_lock);

		if (opened) {
			BUG_ON(!bd_may_claim(bdev, whole, holder));
			whole->bd_holders++;
			whole->bd_holder = (void *)bd_may_claim;
			bdev->bd_holders++;
			bdev->bd_holder = holder;
		}
		BUG_ON(whole->bd_claiming != holder);
		whole->bd_claiming = nullptr;
	}
	wake_up_all(&bd_claiming_wait);
	bdput(whole);
}

/* Drops an exclusive claim of @bdev and the mark it left on its whole disk: true when it was the last. */
bool bd_unclaim(struct block_device *bdev)
{
	SpinLock guard(bdev_lock);
	struct block_device *whole = bdev->bd_contains ? bdev->bd_contains : bdev;

	WARN_ON_ONCE(--bdev->bd_holders < 0);
	WARN_ON_ONCE(--whole->bd_holders < 0);
	bool last = !bdev->bd_holders;
	if (last)
		bdev->bd_holder = nullptr;
	if (!whole->bd_holders)
		whole->bd_holder = nullptr;
	return last;
}

/* The last close leaves the device inode clean and off the writeback lists. */
void bdev_write_inode(struct block_device *bdev)
{
	struct inode *inode = bdev->bd_inode;

	spin_lock(&inode->i_lock);
	while (inode->i_state & I_DIRTY) {
		spin_unlock(&inode->i_lock);
		int ret = write_inode_now(inode, true);
		if (ret)
			pr_warn_ratelimited("VFS: Dirty inode writeback failed for block device %pg (err=%d).\n",
					    bdev, ret);
		spin_lock(&inode->i_lock);
	}
	spin_unlock(&inode->i_lock);
}

int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part);
void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);


/* After the driver's open of a whole disk: partitions read again when it opened, dropped when it has no medium. */
static void whole_disk_reread(struct block_device *bdev, struct gendisk *disk, int ret)
{
	if (!bdev->bd_invalidated)
		return;
	if (!ret)
		rescan_partitions(disk, bdev);
	else if (ret == -ENOMEDIUM)
		invalidate_partitions(disk, bdev);
}

int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part)
{
	int partno, ret = 0;

	/* A direct open (a mount too) is the device control group's to allow; a partition's whole disk is not. */
	if (!for_part) {
		short access = (short)(((mode & FMODE_READ) ? DEVCG_ACC_READ : 0) |
				       ((mode & FMODE_WRITE) ? DEVCG_ACC_WRITE : 0));
		ret = __devcgroup_check_permission(DEVCG_DEV_BLOCK, MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev), access);
		if (ret)
			return ret;
	}
restart:
	/* The first opener keeps the disk and its driver's module until the last close. */
	struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);

	if (!disk)
		return -ENXIO;
	disk_block_events(disk);
	MutexGuard guard(bdev->bd_mutex);
	if (!bdev->bd_openers) {
		bdev->bd_disk = disk;
		bdev->bd_queue = disk->queue;
		bdev->bd_contains = bdev;
		if (!partno) {
			bdev->bd_part = &disk->part0;
			if (disk->fops->open)
				ret = disk->fops->open(bdev, mode);
			/* The disk was going away as it opened: undone below, then the number looked up again. */
			if (ret == -ERESTARTSYS)
				goto out_clear;
			if (!ret)
				bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
			whole_disk_reread(bdev, disk, ret);
			if (ret)
				goto out_clear;
		} else {
			/* A partition's whole disk is partition 0, never a partition itself. */
			BUG_ON(for_part);
			struct block_device *whole = bdget_disk(disk, 0);
			if (!whole) {
				ret = -ENOMEM;
				goto out_clear;
			}
			ret = __blkdev_get(whole, mode, 1);
			if (ret) {
				bdput(whole);
				goto out_clear;
			}
			bdev->bd_contains = whole;
			/*
			 * An open partition outlives its deletion from the table; the
			 * disk's removal may delete it meanwhile, so it is pinned
			 * within the read section that found it.
			 */
			struct device *pdev = nullptr;
			rcu_read_lock();
			bdev->bd_part = disk_get_part(disk, partno);
			if (bdev->bd_part)
				pdev = get_device(bdev->bd_part->__dev);
			rcu_read_unlock();
			if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
				put_device(pdev);
				__blkdev_put(whole, mode, 1);
				bdput(whole);
				ret = -ENXIO;
				goto out_clear;
			}
			bd_set_size(bdev, (loff_t)bdev->bd_part->nr_sects << 9);
		}
	} else {
		/* The driver sees every open of the whole disk (a removable drive looks for a new medium). */
		if (bdev->bd_contains == bdev) {
			if (disk->fops->open)
				ret = disk->fops->open(bdev, mode);
			whole_disk_reread(bdev, disk, ret);
		}
		put_disk_and_owner(disk);
		if (ret) {
			guard.unlock();
			disk_unblock_events(disk);
			return ret;
		}
	}
	bdev->bd_openers++;
	if (for_part)
		bdev->bd_part_count++;
	guard.unlock();
	disk_unblock_events(disk);
	return 0;
out_clear:
	bdev->bd_disk = nullptr;
	bdev->bd_part = nullptr;
	bdev->bd_queue = nullptr;
	bdev->bd_contains = nullptr;
	guard.unlock();
	disk_unblock_events(disk);
	put_disk_and_owner(disk);
	if (ret == -ERESTARTSYS) {
		ret = 0;
		goto restart;
	}
	return ret;
}

void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
	struct block_device *victim = nullptr;
	struct device *part_dev = nullptr;
	struct gendisk *disk;
	{
		MutexGuard guard(bdev->bd_mutex);
		if (for_part)
			bdev->bd_part_count--;
		disk = bdev->bd_disk;
		if (!--bdev->bd_openers) {
			WARN_ON_ONCE(bdev->bd_holders);
			sync_blockdev(bdev);
			kill_bdev(bdev);
			bdev_write_inode(bdev);
			/*
			 * The disk's writeback context may go with the disk; a
			 * later open attaches afresh. The flusher may still be
			 * writing the inode: the detach waits for it.
			 */
			inode_wait_and_detach_wb(bdev->bd_inode);
		}
		/* Every close of the whole disk reaches the driver, as every open did. */
		if (bdev->bd_contains == bdev && disk->fops->release)
			disk->fops->release(disk, mode);
		if (bdev->bd_openers)
			return;
		if (bdev->bd_contains != bdev) {
			victim = bdev->bd_contains;
			part_dev = bdev->bd_part->__dev;
		}
		bdev->bd_disk = nullptr;
		bdev->bd_part = nullptr;
		bdev->bd_contains = nullptr;
	}
	if (part_dev)
		put_device(part_dev);
	if (victim) {
		__blkdev_put(victim, mode, 1);
		bdput(victim);
	}
	put_disk_and_owner(disk);
}

int blkdev_open(struct inode *inode, struct file *filp)
{
	struct block_device *bdev = bd_acquire(inode);

	if (!bdev)
		return -ENOMEM;
	filp->f_flags |= O_LARGEFILE;
	if (filp->f_flags & O_NDELAY)
		filp->f_mode |= FMODE_NDELAY;
	if (filp->f_flags & O_EXCL)
		filp->f_mode |= FMODE_EXCL;
	if ((filp->f_flags & O_ACCMODE) == 3)
		filp->f_mode |= FMODE_WRITE_IOCTL;
	filp->f_mapping = bdev->bd_inode->i_mapping;
	return blkdev_get(bdev, filp->f_mode, filp);
}

int blkdev_close(struct inode *inode, struct file *filp)
{
	blkdev_put(I_BDEV(filp->f_mapping->host), filp->f_mode);
	return 0;
}

ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *bd_inode = iocb->ki_filp->f_mapping->host;
	loff_t size = bd_size_read(bd_inode), pos = iocb->ki_pos;

	if (pos >= size)
		return 0;
	iov_iter_truncate(to, (u64)(size - pos));
	return generic_file_read_iter(iocb, to);
}

ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *bd_inode = file->f_mapping->host;
	loff_t size = bd_size_read(bd_inode);
	ssize_t ret;

	if (bdev_read_only(I_BDEV(bd_inode)))
		return -EPERM;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_pos >= size)
		return -ENOSPC;
	iov_iter_truncate(from, (u64)(size - iocb->ki_pos));
	/*
	 * Every write is gathered under a plug, a direct one too: a direct
	 * write that waits for its bios hands them on as it sleeps.
	 */
	struct blk_plug plug;

	blk_start_plug(&plug);
	/*
	 * No inode lock: writes never change the device's size, and writers
	 * of one device run side by side. A writer waiting for a request tag
	 * under the lock would keep every other writer from reaching the
	 * device, and their plugged requests from freeing the tags it waits
	 * for.
	 */
	ret = __generic_file_write_iter(iocb, from);
	if (ret > 0)
		ret = generic_write_sync(iocb, ret);
	blk_finish_plug(&plug);
	return ret;
}

loff_t block_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *bd_inode = file->f_mapping->host;

	inode_lock(bd_inode);
	loff_t ret = fixed_size_llseek(file, offset, whence, bd_size_read(bd_inode));
	inode_unlock(bd_inode);
	return ret;
}

int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
	int error = filemap_write_and_wait_range(filp->f_mapping, start, end);

	if (error)
		return error;
	error = blkdev_issue_flush(I_BDEV(filp->f_mapping->host), GFP_KERNEL, nullptr);
	return error == -EOPNOTSUPP ? 0 : error;
}

long block_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	fmode_t mode = file->f_mode;

	if (file->f_flags & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;
	return blkdev_ioctl(I_BDEV(file->f_mapping->host), mode, cmd, arg);
}

template <typename T>
int put_val(unsigned long arg, T v)
{
	return copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

constinit const struct file_operations def_blk_fops = {
	.llseek = block_llseek,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.unlocked_ioctl = block_ioctl,
	.compat_ioctl = compat_blkdev_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_open,
	.release = blkdev_close,
	.fsync = blkdev_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
	.fallocate = blkdev_fallocate,
};
EXPORT_SYMBOL(def_blk_fops);

struct block_device *I_BDEV(struct inode *inode)
{
	return __I_BDEV(inode);
}
EXPORT_SYMBOL(I_BDEV);

bool sb_is_blkdev_sb(struct super_block *sb)
{
	return __sb_is_blkdev_sb(sb);
}

struct block_device *bdget(dev_t dev)
{
	struct inode *inode = iget5_locked(blockdev_superblock, hash(dev), bdev_test, bdev_set, &dev);

	if (!inode)
		return nullptr;
	struct block_device *bdev = I_BDEV(inode);
	if (inode->i_state & I_NEW) {
		bdev->bd_contains = nullptr;
		bdev->bd_super = nullptr;
		bdev->bd_inode = inode;
		bdev->bd_block_size = 1U << inode->i_blkbits;
		bdev->bd_part_count = 0;
		bdev->bd_invalidated = 0;
		inode->i_mode = S_IFBLK;
		inode->i_rdev = dev;
		inode->i_bdev = bdev;
		inode->i_data.a_ops = &def_blk_aops;
		mapping_set_gfp_mask(&inode->i_data, GFP_USER);
		{
			SpinLock guard(bdev_lock);
			list_add(&bdev->bd_list, &all_bdevs);
		}
		unlock_new_inode(inode);
	}
	return bdev;
}
EXPORT_SYMBOL(bdget);

/*
 * The block device of a device node, with a reference for the caller. The
 * node keeps the device in i_bdev with a reference of its own, and its
 * mapping is the device's cache from then on. A link to a device inode
 * that has left the hash (its disk was deleted) is dropped and the number
 * looked up again: a new disk may have it now.
 */
struct block_device *bd_acquire(struct inode *inode)
{
	struct block_device *bdev;
	{
		SpinLock guard(bdev_lock);
		bdev = inode->i_bdev;
		if (bdev && !inode_unhashed(bdev->bd_inode))
			return bdgrab(bdev);
	}
	if (bdev)
		bd_forget(inode);
	bdev = bdget(inode->i_rdev);
	if (!bdev)
		return nullptr;
	SpinLock guard(bdev_lock);
	if (!inode->i_bdev) {
		/* The node's own reference; the caller keeps the one bdget gave. */
		bdgrab(bdev);
		inode->i_bdev = bdev;
		inode->i_mapping = bdev->bd_inode->i_mapping;
	}
	return bdev;
}
EXPORT_SYMBOL(bd_acquire);

/*
 * Detaches an inode from its block device: its own (empty) mapping comes
 * back. A device node drops the reference it held; an inode of the internal
 * file system is the device's own and holds none.
 */
void bd_forget(struct inode *inode)
{
	struct block_device *bdev = nullptr;
	{
		SpinLock guard(bdev_lock);
		if (!sb_is_blkdev_sb(inode->i_sb))
			bdev = inode->i_bdev;
		inode->i_bdev = nullptr;
		inode->i_mapping = &inode->i_data;
	}
	if (bdev)
		bdput(bdev);
}
EXPORT_SYMBOL(bd_forget);

struct block_device *bdgrab(struct block_device *bdev)
{
	ihold(bdev->bd_inode);
	return bdev;
}
EXPORT_SYMBOL(bdgrab);

void bdput(struct block_device *bdev)
{
	iput(bdev->bd_inode);
}
EXPORT_SYMBOL(bdput);

/*
 * A deleted disk's device numbers come back with the next disk given them
 * (a driver reloaded), but a cached inode of the old one still points into
 * the old queue and its writeback context (bd_queue, i_wb), which are freed
 * with it. Such an inode leaves the hash while the old queue still lives,
 * and an unused one is evicted at once: the next open makes a new one.
 */
void bdev_unhash_inode(dev_t dev)
{
	struct inode *inode = ilookup5(blockdev_superblock, hash(dev), bdev_test, &dev);

	if (inode) {
		remove_inode_hash(inode);
		iput(inode);
	}
}
EXPORT_SYMBOL(bdev_unhash_inode);

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
	struct device *pdev = nullptr;
	struct hd_struct *part;

	/* A partition leaving the table stays readable for a grace period: pin it before its number is read. */
	rcu_read_lock();
	part = disk_get_part(disk, partno);
	if (part)
		pdev = get_device(part->__dev);
	rcu_read_unlock();
	if (!pdev)
		return nullptr;
	struct block_device *bdev = bdget(part_devt(part));
	put_device(pdev);
	return bdev;
}
EXPORT_SYMBOL(bdget_disk);

void bd_set_size(struct block_device *bdev, loff_t size)
{
	unsigned int bsize = bdev_logical_block_size(bdev);
	struct inode *inode = bdev->bd_inode;

	inode_lock(inode);
	WRITE_ONCE(inode->i_size, size);
	inode_unlock(inode);
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	bdev->bd_block_size = bsize;
	unsigned char bits = 0;
	while ((1U << bits) < bsize)
		bits++;
	inode->i_blkbits = bits;
}
EXPORT_SYMBOL(bd_set_size);

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	struct block_device *whole = nullptr;
	int res;

	WARN_ON_ONCE((mode & FMODE_EXCL) && !holder);
	if ((mode & FMODE_EXCL) && holder) {
		whole = bd_start_claiming(bdev, holder);
		if (IS_ERR(whole)) {
			bdput(bdev);
			return (int)PTR_ERR(whole);
		}
	}
	res = __blkdev_get(bdev, mode, 0);
	if (whole) {
		bd_finish_claiming(bdev, whole, holder, !res);
		/*
		 * A disk that asks for it polls no media events while an
		 * exclusive writer has it; the first such claim blocks them
		 * until the last claim of the device goes.
		 */
		MutexGuard guard(bdev->bd_mutex);
		struct gendisk *disk = bdev->bd_disk;
		if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder &&
		    (disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
			bdev->bd_write_holder = true;
			disk_block_events(disk);
		}
	}
	if (res)
		bdput(bdev);
	return res;
}
EXPORT_SYMBOL(blkdev_get);

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	{
		MutexGuard guard(bdev->bd_mutex);
		if ((mode & FMODE_EXCL) && bd_unclaim(bdev) && bdev->bd_write_holder) {
			disk_unblock_events(bdev->bd_disk);
			bdev->bd_write_holder = false;
		}
		/* A closer may have changed the medium (an eject, a new disk): look now, not at the next poll. */
		disk_flush_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
	}
	__blkdev_put(bdev, mode, 0);
	bdput(bdev);
}
EXPORT_SYMBOL(blkdev_put);

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
	struct block_device *bdev = bdget(dev);

	if (!bdev)
		return (struct block_device *)ERR_PTR(-ENOMEM);
	int err = blkdev_get(bdev, mode, holder);
	return err ? (struct block_device *)ERR_PTR(err) : bdev;
}
EXPORT_SYMBOL(blkdev_get_by_dev);

struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	struct block_device *bdev = lookup_bdev(path);

	if (IS_ERR(bdev))
		return bdev;
	int err = blkdev_get(bdev, mode, holder);
	if (err)
		return (struct block_device *)ERR_PTR(err);
	if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
		blkdev_put(bdev, mode);
		return (struct block_device *)ERR_PTR(-EACCES);
	}
	return bdev;
}
EXPORT_SYMBOL(blkdev_get_by_path);

bool bdev_read_only(struct block_device *bdev)
{
	return bdev && bdev->bd_part && bdev->bd_part->policy;
}
EXPORT_SYMBOL(bdev_read_only);

int set_blocksize(struct block_device *bdev, int size)
{
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if (size < bdev_logical_block_size(bdev))
		return -EINVAL;
	if (bdev->bd_block_size != (unsigned int)size) {
		sync_blockdev(bdev);
		bdev->bd_block_size = (unsigned int)size;
		unsigned char bits = 0;
		while ((1 << bits) < size)
			bits++;
		bdev->bd_inode->i_blkbits = bits;
		kill_bdev(bdev);
	}
	return 0;
}
EXPORT_SYMBOL(set_blocksize);

int sb_set_blocksize(struct super_block *sb, int size)
{
	if (sb->s_bdev && set_blocksize(sb->s_bdev, size))
		return 0;
	if (size < 512 || size > 4096 || (size & (size - 1)))
		return 0;
	unsigned int bits = 0;
	while ((1 << bits) < size)
		bits++;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (unsigned char)bits;
	return size;
}
EXPORT_SYMBOL(sb_set_blocksize);

int __sync_blockdev(struct block_device *bdev, int wait)
{
	if (!bdev)
		return 0;
	if (!wait)
		return filemap_flush(bdev->bd_inode->i_mapping);
	return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev)
{
	return __sync_blockdev(bdev, 1);
}
EXPORT_SYMBOL(sync_blockdev);

/* The file system mounted on the device is synced as a whole; without one, the device's cache. */
int fsync_bdev(struct block_device *bdev)
{
	struct super_block *sb = get_super(bdev);

	if (sb) {
		int res = sync_filesystem(sb);

		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}
EXPORT_SYMBOL(fsync_bdev);

/*
 * Freezes the file system on the device (nested freezes are counted, the
 * first one freezes) and writes the device's cache out. Returns the
 * mounted super block, none, or an error.
 */
struct super_block *freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;

	MutexGuard guard(bdev->bd_fsfreeze_mutex);
	if (++bdev->bd_fsfreeze_count > 1) {
		sb = get_super(bdev);
		if (sb)
			drop_super(sb);
		return sb;
	}
	sb = get_active_super(bdev);
	if (sb) {
		int error = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);

		deactivate_super(sb);
		if (error) {
			bdev->bd_fsfreeze_count--;
			return (struct super_block *)ERR_PTR(error);
		}
	}
	sync_blockdev(bdev);
	return sb;
}
EXPORT_SYMBOL(freeze_bdev);

/* Undoes one freeze; the last one thaws sb. -EINVAL when the device is not frozen. */
int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	MutexGuard guard(bdev->bd_fsfreeze_mutex);

	if (!bdev->bd_fsfreeze_count)
		return -EINVAL;
	if (--bdev->bd_fsfreeze_count > 0 || !sb)
		return 0;
	int error = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);

	if (error)
		bdev->bd_fsfreeze_count++;
	return error;
}
EXPORT_SYMBOL(thaw_bdev);

/* The whole cache goes, dirty data included. */
void kill_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;

	if (mapping->nrpages == 0 && mapping->nrexceptional == 0)
		return;
	invalidate_bh_lrus();
	truncate_inode_pages(mapping, 0);
}
EXPORT_SYMBOL(kill_bdev);

void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;

	if (mapping->nrpages) {
		/* Buffers the lookup caches hold, and pages in the LRU batches, would keep their pages. */
		invalidate_bh_lrus();
		lru_add_drain_all();
		invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
	}
}
EXPORT_SYMBOL(invalidate_bdev);

int sb_min_blocksize(struct super_block *sb, int size)
{
	int minsize = bdev_logical_block_size(sb->s_bdev);

	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}
EXPORT_SYMBOL(sb_min_blocksize);

int blkdev_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

struct block_device *lookup_bdev(const char *pathname)
{
	struct path path;

	if (!pathname || !*pathname)
		return (struct block_device *)ERR_PTR(-EINVAL);
	int error = kern_path(pathname, LK_FOLLOW, &path);
	if (error)
		return (struct block_device *)ERR_PTR(error);
	struct inode *inode = d_backing_inode(path.dentry);
	struct block_device *bdev;
	if (!S_ISBLK(inode->i_mode))
		bdev = (struct block_device *)ERR_PTR(-ENOTBLK);
	else if (!may_open_dev(&path))
		bdev = (struct block_device *)ERR_PTR(-EACCES);
	else if (!(bdev = bd_acquire(inode)))
		bdev = (struct block_device *)ERR_PTR(-ENOMEM);
	path_put(&path);
	return bdev;
}
EXPORT_SYMBOL(lookup_bdev);

/* blkdev_ioctl with an argument in kernel memory. */
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg)
{
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	int res = (int)blkdev_ioctl(bdev, 0, cmd, arg);
	set_fs(old_fs);
	return res;
}
EXPORT_SYMBOL(ioctl_by_bdev);

/* The inodes of a file system on the device and the device's cache, after a media change. */
int __invalidate_device(struct block_device *bdev, bool kill_dirty)
{
	struct super_block *sb = get_super(bdev);
	int res = 0;

	if (sb) {
		shrink_dcache_sb(sb);
		res = invalidate_inodes(sb, kill_dirty);
		drop_super(sb);
	}
	invalidate_bdev(bdev);
	return res;
}
EXPORT_SYMBOL(__invalidate_device);

void flush_disk(struct block_device *bdev, bool kill_dirty)
{
	if (__invalidate_device(bdev, kill_dirty))
		printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n",
		       bdev->bd_disk ? bdev->bd_disk->disk_name : "");
	if (!bdev->bd_disk)
		return;
	if (disk_part_scan_enabled(bdev->bd_disk))
		bdev->bd_invalidated = 1;
}

void check_disk_size_change(struct gendisk *disk, struct block_device *bdev)
{
	loff_t disk_size = (loff_t)get_capacity(disk) << 9;
	loff_t bdev_size = bd_size_read(bdev->bd_inode);

	if (disk_size != bdev_size) {
		printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name,
		       (long long)bdev_size, (long long)disk_size);
		inode_lock(bdev->bd_inode);
		WRITE_ONCE(bdev->bd_inode->i_size, disk_size);
		inode_unlock(bdev->bd_inode);
		flush_disk(bdev, false);
	}
}
EXPORT_SYMBOL(check_disk_size_change);

/*
 * For a driver's open: a medium changed since the last look has its old
 * cached data dropped, dirty or not, and the driver looks at the new one.
 */
int check_disk_change(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	const struct block_device_operations *bdops = disk->fops;
	const unsigned int events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);

	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return 0;
	flush_disk(bdev, true);
	if (bdops->revalidate_disk)
		bdops->revalidate_disk(disk);
	return 1;
}
EXPORT_SYMBOL(check_disk_change);

int revalidate_disk(struct gendisk *disk)
{
	int ret = 0;

	if (disk->fops->revalidate_disk)
		ret = disk->fops->revalidate_disk(disk);
	struct block_device *bdev = bdget_disk(disk, 0);
	if (!bdev)
		return ret;
	{
		MutexGuard guard(bdev->bd_mutex);
		check_disk_size_change(disk, bdev);
		bdev->bd_invalidated = 0;
	}
	bdput(bdev);
	return ret;
}
EXPORT_SYMBOL(revalidate_disk);

long blkdev_fallocate(struct file *file, int mode, loff_t start, loff_t len)
{
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	struct request_queue *q = bdev_get_queue(bdev);
	loff_t end = start + len - 1;
	loff_t isize = bd_size_read(bdev->bd_inode);
	int error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_NO_HIDE_STALE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if (start >= isize)
		return -EINVAL;
	if (end >= isize) {
		if (!(mode & FALLOC_FL_KEEP_SIZE))
			return -EINVAL;
		len = isize - start;
		end = start + len - 1;
	}
	if ((start | len) & (bdev_logical_block_size(bdev) - 1))
		return -EINVAL;
	/* A mode the device cannot do is refused before the cache is touched: its dirty bytes stay. */
	switch (mode) {
	case FALLOC_FL_ZERO_RANGE:
	case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
		break;
	case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
		if (!q || !blk_queue_discard(q) || !q->limits.discard_zeroes_data)
			return -EOPNOTSUPP;
		break;
	case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_FL_NO_HIDE_STALE:
		if (!q || !blk_queue_discard(q))
			return -EOPNOTSUPP;
		break;
	default:
		return -EOPNOTSUPP;
	}
	/* What the cache holds of the range, dirty or not, would outlive the zeroes. */
	truncate_inode_pages_range(bdev->bd_inode->i_mapping, start, end);
	if (mode & FALLOC_FL_ZERO_RANGE)
		error = blkdev_issue_zeroout(bdev, (sector_t)(start >> 9), (sector_t)(len >> 9), GFP_KERNEL, false);
	else
		error = blkdev_issue_discard(bdev, (sector_t)(start >> 9), (sector_t)(len >> 9), GFP_KERNEL, 0);
	if (error)
		return error;
	/* A page dirtied meanwhile makes this fail: the caller learns its zeroes may be overwritten. */
	return invalidate_inode_pages2_range(bdev->bd_inode->i_mapping, (pgoff_t)(start >> PAGE_SHIFT),
					     (pgoff_t)(end >> PAGE_SHIFT));
}
EXPORT_SYMBOL(blkdev_fallocate);

/* A flush of the device's volatile cache: an empty write with the flush flag. */
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
	if (!bdev || !bdev->bd_disk || !bdev_get_queue(bdev) || !bdev_get_queue(bdev)->make_request_fn)
		return -ENXIO;
	struct bio *bio = bio_alloc(gfp_mask, 0);
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio_set_op_attrs(bio, REQ_OP_WRITE, REQ_SYNC | REQ_NOIDLE | REQ_PREFLUSH);
	int ret = submit_bio_wait(bio);
	/* A driver may leave the failing sector there. */
	if (error_sector)
		*error_sector = bio->bi_iter.bi_sector;
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_flush);

/*
 * Calls func for every open block device with cached pages, each with a
 * reference and its bd_mutex held, none with the inode list locked.
 */
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg)
{
	struct inode *inode, *old_inode = nullptr;
	struct super_block *sb = blockdev_superblock;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		struct address_space *mapping = inode->i_mapping;

		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !mapping->nrpages) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		/* Explicit unlocks: the walk drops the list lock around each visit. */
		spin_unlock(&sb->s_inode_list_lock);
		iput(old_inode);
		old_inode = inode;
		struct block_device *bdev = I_BDEV(inode);
		{
			MutexGuard guard(bdev->bd_mutex);
			if (bdev->bd_openers)
				func(bdev, arg);
		}
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(old_inode);
}

unsigned long nr_blockdev_pages(void)
{
	struct block_device *bdev;
	unsigned long ret = 0;

	SpinLock guard(bdev_lock);
	list_for_each_entry(bdev, &all_bdevs, bd_list)
		ret += bdev->bd_inode->i_mapping->nrpages;
	return ret;
}

/*
 * One page through the driver's own page operation, without a bio: for a
 * driver that can do it at once (memory-like devices).
 */
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	int result;

	/* A page moved by the driver alone would carry no protection information. */
	if (!ops->rw_page || bdev->bd_disk->queue->integrity.profile)
		return -EOPNOTSUPP;
	result = blk_queue_enter(bdev->bd_queue, false);
	if (result)
		return result;
	result = ops->rw_page(bdev, sector + bdev->bd_part->start_sect, page, false);
	blk_queue_exit(bdev->bd_queue);
	return result;
}
EXPORT_SYMBOL_GPL(bdev_read_page);

int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	int result;

	/* A page moved by the driver alone would carry no protection information. */
	if (!ops->rw_page || bdev->bd_disk->queue->integrity.profile)
		return -EOPNOTSUPP;
	result = blk_queue_enter(bdev->bd_queue, false);
	if (result)
		return result;
	set_page_writeback(page);
	result = ops->rw_page(bdev, sector + bdev->bd_part->start_sect, page, true);
	if (result) {
		/* The caller still holds the page locked and keeps its data. */
		end_page_writeback(page);
	} else {
		/* The data went out without the buffers: clean, and gone when there are too many. */
		clean_page_buffers(page);
		unlock_page(page);
	}
	blk_queue_exit(bdev->bd_queue);
	return result;
}
EXPORT_SYMBOL_GPL(bdev_write_page);

/*
 * The kernel address and frame of a sector of a memory-like disk, for at
 * most dax->size bytes: the bytes mapped contiguously, or an error.
 */
long bdev_direct_access(struct block_device *bdev, struct blk_dax_ctl *dax)
{
	sector_t sector = dax->sector;
	long avail, size = dax->size;
	const struct block_device_operations *ops = bdev->bd_disk->fops;

	if (size < 0)
		return size;
	/* The driver's memory is mapped only where its queue says the device allows it. */
	if (!blk_queue_dax(bdev_get_queue(bdev)) || !ops->direct_access)
		return -EOPNOTSUPP;
	/* A size ending inside a sector still needs that whole sector within the partition. */
	if ((sector + (sector_t)((size + 511) >> 9)) > (sector_t)(bd_size_read(bdev->bd_inode) >> 9))
		return -ERANGE;
	sector += bdev->bd_part->start_sect;
	if (sector % (PAGE_SIZE / 512))
		return -EINVAL;
	avail = ops->direct_access(bdev, sector, &dax->addr, &dax->pfn, size);
	if (!avail)
		return -ERANGE;
	if (avail > 0 && (avail & (long)(PAGE_SIZE - 1)))
		return -ENXIO;
	return avail < size ? avail : size;
}
EXPORT_SYMBOL_GPL(bdev_direct_access);

/*
 * A disk stacked on a device (a mapping or mirroring driver's): the disk's
 * "slaves" directory links to the device's partition, the partition's
 * "holders" directory to the disk. Linking twice counts. The record keeps
 * the "holders" directory it holds: the device's disk may be deleted
 * first, and the disk lets go of its own pointer to it then.
 */
struct bd_holder_disk {
	struct list_head list;
	struct gendisk *disk;
	int refcnt;
	struct kobject *holder_dir;
};

static struct bd_holder_disk *bd_find_holder_disk(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;

	list_for_each_entry(holder, &bdev->bd_holder_disks, list)
		if (holder->disk == disk)
			return holder;
	return nullptr;
}

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;
	int ret;

	MutexGuard guard(bdev->bd_mutex);
	WARN_ON_ONCE(!bdev->bd_holder);
	if (WARN_ON(!disk->slave_dir || !bdev->bd_part || !bdev->bd_part->holder_dir))
		return 0;
	holder = bd_find_holder_disk(bdev, disk);
	if (holder) {
		holder->refcnt++;
		return 0;
	}
	holder = (struct bd_holder_disk *)kzalloc(sizeof(*holder), GFP_KERNEL);
	if (!holder)
		return -ENOMEM;
	INIT_LIST_HEAD(&holder->list);
	holder->disk = disk;
	holder->refcnt = 1;

	struct kobject *part_kobj = &bdev->bd_part->__dev->kobj, *disk_kobj = &disk_to_dev(disk)->kobj;
	ret = sysfs_create_link(disk->slave_dir, part_kobj, kobject_name(part_kobj));
	if (ret)
		goto out_free;
	ret = sysfs_create_link(bdev->bd_part->holder_dir, disk_kobj, kobject_name(disk_kobj));
	if (ret) {
		sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj));
		goto out_free;
	}
	/* the partition's directory stays while the disk's link is in it */
	holder->holder_dir = kobject_get(bdev->bd_part->holder_dir);
	list_add(&holder->list, &bdev->bd_holder_disks);
	return 0;
out_free:
	kfree(holder);
	return ret;
}
EXPORT_SYMBOL_GPL(bd_link_disk_holder);

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;

	MutexGuard guard(bdev->bd_mutex);
	holder = bd_find_holder_disk(bdev, disk);
	if (WARN_ON_ONCE(!holder) || --holder->refcnt)
		return;
	/*
	 * A stacked disk already deleted has no "slaves" directory, and its
	 * link went with it: a null directory would name the top of sysfs.
	 */
	if (disk->slave_dir)
		sysfs_remove_link(disk->slave_dir, kobject_name(&bdev->bd_part->__dev->kobj));
	sysfs_remove_link(holder->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
	kobject_put(holder->holder_dir);
	list_del_init(&holder->list);
	kfree(holder);
}
EXPORT_SYMBOL_GPL(bd_unlink_disk_holder);

/* A file system's message about its device, at most 10 in 5 seconds. */
void __vfs_msg(struct super_block *sb, const char *prefix, const char *fmt, ...)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	struct va_format vaf;
	va_list args;

	if (!__ratelimit(&rs))
		return;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk("%sVFS (%s): %pV\n", prefix, sb->s_id, &vaf);
	va_end(args);
}

/* Both ends of the partition map a page directly. */
bool bdev_dax_capable(struct block_device *bdev)
{
	struct blk_dax_ctl dax = {};

	dax.size = PAGE_SIZE;
	dax.sector = 0;
	if (bdev_direct_access(bdev, &dax) < 0)
		return false;
	dax.sector = bdev->bd_part->nr_sects - (PAGE_SIZE / 512);
	dax.size = PAGE_SIZE;
	return bdev_direct_access(bdev, &dax) >= 0;
}
EXPORT_SYMBOL_GPL(bdev_dax_capable);

/* A file system mounted with direct access: page-sized blocks on a device that maps them. */
int bdev_dax_supported(struct super_block *sb, int blocksize)
{
	struct blk_dax_ctl dax = {};
	long err;

	if (blocksize != PAGE_SIZE) {
		__vfs_msg(sb, KERN_ERR, "error: unsupported blocksize for dax");
		return -EINVAL;
	}
	dax.sector = 0;
	dax.size = PAGE_SIZE;
	err = bdev_direct_access(sb->s_bdev, &dax);
	if (err < 0) {
		switch (err) {
		case -EOPNOTSUPP:
			__vfs_msg(sb, KERN_ERR, "error: device does not support dax");
			break;
		case -EINVAL:
			__vfs_msg(sb, KERN_ERR, "error: unaligned partition for dax");
			break;
		default:
			__vfs_msg(sb, KERN_ERR, "error: dax access failed (%ld)", err);
		}
		return (int)err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(bdev_dax_supported);

/*
 * A user's byte range {start, length} of the device, checked for whole
 * logical blocks inside it: the request would refuse a part of a block,
 * and only after the range's cached bytes were dropped.
 */
static int user_range(struct block_device *bdev, unsigned long arg, u64 *start, u64 *len)
{
	u64 range[2];

	if (copy_from_user(range, (void __user *)arg, sizeof(range)))
		return -EFAULT;
	*start = range[0];
	*len = range[1];
	const u64 mask = (u64)bdev_logical_block_size(bdev) - 1;
	if ((*start | *len) & (mask | 511))
		return -EINVAL;
	if (*start + *len < *start || *start + *len > (u64)bd_size_read(bdev->bd_inode))
		return -EINVAL;
	return 0;
}

int blk_ioctl_discard(struct block_device *bdev, fmode_t mode, unsigned long arg, unsigned long flags)
{
	u64 start, len;

	if (!(mode & FMODE_WRITE))
		return -EBADF;
	int err = user_range(bdev, arg, &start, &len);
	if (err)
		return err;
	/* A device that cannot discard keeps the cached bytes, dirty ones too: nothing was dropped. */
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q || !((flags & BLKDEV_DISCARD_SECURE) ? blk_queue_secure_erase(q) : blk_queue_discard(q)))
		return -EOPNOTSUPP;
	/* Cached pages of the range would outlive what the device dropped. */
	if (len)
		truncate_inode_pages_range(bdev->bd_inode->i_mapping, (loff_t)start, (loff_t)(start + len - 1));
	return blkdev_issue_discard(bdev, start >> 9, len >> 9, GFP_KERNEL, flags);
}

int blk_ioctl_zeroout(struct block_device *bdev, fmode_t mode, unsigned long arg)
{
	u64 start, len;

	if (!(mode & FMODE_WRITE))
		return -EBADF;
	int err = user_range(bdev, arg, &start, &len);
	if (err)
		return err;
	/* An empty range has no last byte: it ends before it starts. */
	if (!len)
		return -EINVAL;
	truncate_inode_pages_range(bdev->bd_inode->i_mapping, (loff_t)start, (loff_t)(start + len - 1));
	return blkdev_issue_zeroout(bdev, start >> 9, len >> 9, GFP_KERNEL, false);
}

/*
 * A command the driver may answer itself: its answer, or -ENOTTY when it
 * leaves the command to the generic code.
 */
static int driver_ioctl_first(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);

	return ret == -EINVAL || ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

/*
 * A new soft block size: only under an exclusive claim, the caller's own
 * or one taken for the call, so that it never changes under a holder such
 * as a mounted file system.
 */
static int blkdev_bszset(struct block_device *bdev, fmode_t mode, int __user *argp)
{
	int n;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!argp)
		return -EINVAL;
	if (get_user(n, argp))
		return -EFAULT;
	if (mode & FMODE_EXCL)
		return set_blocksize(bdev, n);
	bdgrab(bdev);
	if (blkdev_get(bdev, mode | FMODE_EXCL, &bdev) < 0)
		return -EBUSY;
	int ret = set_blocksize(bdev, n);
	blkdev_put(bdev, mode | FMODE_EXCL);
	return ret;
}

long blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;
	loff_t size = bd_size_read(bdev->bd_inode);
	int n;

	switch (cmd) {
	case IOC_PR_REGISTER:
		return blkdev_pr_register(bdev, (void __user *)arg);
	case IOC_PR_RESERVE:
		return blkdev_pr_reserve(bdev, (void __user *)arg);
	case IOC_PR_RELEASE:
		return blkdev_pr_release(bdev, (void __user *)arg);
	case IOC_PR_PREEMPT:
		return blkdev_pr_preempt(bdev, (void __user *)arg, false);
	case IOC_PR_PREEMPT_ABORT:
		return blkdev_pr_preempt(bdev, (void __user *)arg, true);
	case IOC_PR_CLEAR:
		return blkdev_pr_clear(bdev, (void __user *)arg);
	case BLKGETSIZE64:
		return put_val<u64>(arg, (u64)size);
	case BLKGETSIZE:
		if ((u64)(size >> 9) > ~0UL)
			return -EFBIG;
		return put_val<unsigned long>(arg, (unsigned long)(size >> 9));
	case BLKSSZGET:
		return put_val<int>(arg, bdev_logical_block_size(bdev));
	case BLKPBSZGET:
		return put_val<unsigned int>(arg, bdev->bd_queue ? bdev->bd_queue->limits.physical_block_size : 512);
	case BLKIOMIN:
		return put_val<unsigned int>(arg, bdev->bd_queue ? bdev->bd_queue->limits.io_min : 512);
	case BLKIOOPT:
		return put_val<unsigned int>(arg, bdev->bd_queue ? bdev->bd_queue->limits.io_opt : 0);
	case BLKALIGNOFF:
		return put_val<int>(arg, bdev_alignment_offset(bdev));
	case BLKSECTGET:
		return put_val<unsigned short>(
			arg, (unsigned short)(bdev->bd_queue ? (queue_max_sectors(bdev->bd_queue) > 0xffff
									  ? 0xffff
									  : queue_max_sectors(bdev->bd_queue))
							     : 0));
	case BLKROTATIONAL:
		return put_val<unsigned short>(
			arg, (unsigned short)!(bdev->bd_queue &&
					       (bdev->bd_queue->queue_flags & (1UL << QUEUE_FLAG_NONROT))));
	case BLKBSZGET:
		return put_val<int>(arg, (int)block_size(bdev));
	case BLKDISCARD:
		return blk_ioctl_discard(bdev, mode, arg, 0);
	case BLKSECDISCARD:
		return blk_ioctl_discard(bdev, mode, arg, BLKDEV_DISCARD_SECURE);
	case BLKZEROOUT:
		return blk_ioctl_zeroout(bdev, mode, arg);
	case BLKDISCARDZEROES: {
		struct request_queue *q = bdev_get_queue(bdev);
		return put_val<unsigned int>(arg, q && q->limits.max_discard_sectors && q->limits.discard_zeroes_data);
	}
	case BLKROGET:
		return put_val<int>(arg, bdev_read_only(bdev) ? 1 : 0);
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		return put_val<long>(arg, (long)(bdev->bd_queue ? bdev->bd_queue->backing_dev_info->ra_pages : 0) *
					       (long)(PAGE_SIZE / 512));
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (bdev->bd_queue && bdev->bd_queue->backing_dev_info != &noop_backing_dev_info)
			bdev->bd_queue->backing_dev_info->ra_pages = arg * 512 / PAGE_SIZE;
		return 0;
	case BLKROSET: {
		int ret = driver_ioctl_first(bdev, mode, cmd, arg);
		if (ret != -ENOTTY)
			return ret;
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (get_user(n, (int __user *)arg))
			return -EFAULT;
		set_device_ro(bdev, n);
		return 0;
	}
	case BLKBSZSET:
		return blkdev_bszset(bdev, mode, (int __user *)arg);
	case BLKFLSBUF: {
		/* Unlike set-read-only, the driver is asked only on behalf of an administrator. */
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		int ret = driver_ioctl_first(bdev, mode, cmd, arg);
		if (ret != -ENOTTY)
			return ret;
		fsync_bdev(bdev);
		invalidate_bdev(bdev);
		return 0;
	}
	case BLKRRPART:
		return blkdev_reread_part(bdev);
	case BLKPG:
		return blkpg_ioctl(bdev, (struct blkpg_ioctl_arg __user *)arg);
	case HDIO_GETGEO: {
		struct hd_geometry geo = {};
		if (!arg)
			return -EINVAL;
		if (!disk->fops->getgeo)
			return -ENOTTY;
		geo.start = (unsigned long)bdev->bd_part->start_sect;
		int ret = disk->fops->getgeo(bdev, &geo);
		if (ret)
			return ret;
		return copy_to_user((void __user *)arg, &geo, sizeof(geo)) ? -EFAULT : 0;
	}
	case BLKTRACESETUP:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return blk_trace_ioctl(bdev, cmd, reinterpret_cast<char __user *>(arg));
	default:
		return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	}
}
EXPORT_SYMBOL(blkdev_ioctl);

} // extern "C"

/* The block-device inodes' cache and pseudo file system, made with the other file-system caches. */
extern "C" void __init bdev_cache_init(void)
{
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, bdev_init_once);
	if (register_filesystem(&bd_type))
		panic("Cannot register bdev pseudo-fs");
	struct vfsmount *mnt = kern_mount(&bd_type);
	if (IS_ERR(mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = mnt->mnt_sb;
}
