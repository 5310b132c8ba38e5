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

struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

struct kmem_cache *bdev_cachep;
struct super_block *blockdev_superblock;
LIST_HEAD(all_bdevs);
DEFINE_SPINLOCK(bdev_lock);	/* guards all_bdevs and bd_holder */

constexpr unsigned int BDEVFS_MAGIC = 0x62646576;


struct inode *bdev_alloc_inode(struct super_block *sb)
{
	struct bdev_inode *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);

	return ei ? &ei->vfs_inode : nullptr;
}

void bdev_destroy_inode(struct inode *inode)
{
	kmem_cache_free(bdev_cachep, container_of(inode, struct bdev_inode, vfs_inode));
}

void bdev_evict_inode(struct inode *inode)
{
	struct block_device *bdev = &container_of(inode, struct bdev_inode, vfs_inode)->bdev;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	SpinLock guard(bdev_lock);
	list_del_init(&bdev->bd_list);
}

void bdev_init_once(void *foo)
{
	struct bdev_inode *ei = (struct bdev_inode *)foo;

	memset(&ei->bdev, 0, sizeof(ei->bdev));
	mutex_init(&ei->bdev.bd_mutex);
	INIT_LIST_HEAD(&ei->bdev.bd_list);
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

/* Sets or clears one state bit of every buffer of a locked page. */
void set_page_buffers_state(struct page *page, int bit, bool on)
{
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (on)
			__atomic_or_fetch(&bh->b_state, 1UL << bit, __ATOMIC_RELEASE);
		else
			__atomic_and_fetch(&bh->b_state, ~(1UL << bit), __ATOMIC_RELEASE);
		bh = bh->b_this_page;
	} while (bh != head);
}

void blkdev_end_read(struct bio *bio)
{
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (bio->bi_error) {
		ClearPageUptodate(page);
		SetPageError(page);
	} else {
		SetPageUptodate(page);
		set_page_buffers_state(page, BH_Uptodate, true);
	}
	unlock_page(page);
	bio_put(bio);
}

void blkdev_end_write(struct bio *bio)
{
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (bio->bi_error) {
		SetPageError(page);
		mapping_set_error(page->mapping, -EIO);
	}
	end_page_writeback(page);
	bio_put(bio);
}

/* Bytes of the page at index that lie on the device. */
unsigned int page_bytes_on_device(struct inode *inode, pgoff_t index)
{
	loff_t size = bd_size_read(inode), pos = (loff_t)index << PAGE_SHIFT;

	if (pos >= size)
		return 0;
	return size - pos >= (loff_t)PAGE_SIZE ? PAGE_SIZE : (unsigned int)(size - pos);
}

int blkdev_readpage(struct file *file, struct page *page)
{
	struct inode *inode = page->mapping->host;
	struct block_device *bdev = I_BDEV(inode);
	unsigned int bytes = page_bytes_on_device(inode, page->index);

	if (bytes < PAGE_SIZE)
		memset((char *)page_address(page) + bytes, 0, PAGE_SIZE - bytes);
	if (!bytes) {
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	if (!bio) {
		unlock_page(page);
		return -ENOMEM;
	}
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = (sector_t)page->index << (PAGE_SHIFT - 9);
	bio->bi_end_io = blkdev_end_read;
	bio_set_op_attrs(bio, REQ_OP_READ, 0);
	bio_add_page(bio, page, bytes, 0);
	submit_bio(bio);
	return 0;
}

int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	unsigned int bytes = page_bytes_on_device(inode, page->index);

	if (!bytes) {
		unlock_page(page);
		return 0;
	}
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	if (!bio) {
		redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return 0;
	}
	/* The whole page goes out: its buffers are clean from here on. */
	set_page_buffers_state(page, BH_Dirty, false);
	set_page_writeback(page);
	unlock_page(page);
	bio->bi_bdev = I_BDEV(inode);
	bio->bi_iter.bi_sector = (sector_t)page->index << (PAGE_SHIFT - 9);
	bio->bi_end_io = blkdev_end_write;
	bio_set_op_attrs(bio, REQ_OP_WRITE, wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0);
	bio_add_page(bio, page, bytes, 0);
	submit_bio(bio);
	return 0;
}

int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata)
{
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);

	if (!page)
		return -ENOMEM;
	/* A partial write keeps the device's other bytes of the page. */
	if (!PageUptodate(page) && len != PAGE_SIZE) {
		int err = blkdev_readpage(file, page);
		if (!err) {
			lock_page(page);
			if (!PageUptodate(page))
				err = -EIO;
		}
		if (err) {
			unlock_page(page);
			put_page(page);
			return err;
		}
	}
	*pagep = page;
	return 0;
}

int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata)
{
	if (copied < len && !PageUptodate(page))
		copied = 0;
	if (copied && !PageUptodate(page))
		SetPageUptodate(page);
	if (copied)
		set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

/*
 * Direct transfers between the caller's pages and the device, bypassing the
 * cache. Position and every piece of the buffer must be aligned to the
 * logical block size.
 */
ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	struct block_device *bdev = I_BDEV(inode);
	unsigned int blkmask = bdev_logical_block_size(bdev) - 1;
	loff_t pos = iocb->ki_pos, size = bd_size_read(inode);
	bool write = iov_iter_rw(iter) == WRITE;
	ssize_t done = 0;

	if (((unsigned long)pos | iov_iter_alignment(iter)) & blkmask)
		return -EINVAL;
	if (pos >= size)
		return 0;
	while (iov_iter_count(iter) && pos < size) {
		struct page *pages[64];
		size_t start;
		size_t want = iov_iter_count(iter);
		if ((loff_t)want > size - pos)
			want = (size_t)(size - pos);
		ssize_t got = iov_iter_get_pages(iter, pages, want, 64, &start);
		if (got <= 0)
			return done ? done : (got ? got : -EFAULT);
		int npages = (int)((start + (size_t)got + PAGE_SIZE - 1) >> PAGE_SHIFT);
		struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)npages);
		if (!bio) {
			for (int i = 0; i < npages; i++)
				put_page(pages[i]);
			return done ? done : -ENOMEM;
		}
		bio->bi_bdev = bdev;
		bio->bi_iter.bi_sector = (sector_t)(pos >> 9);
		bio_set_op_attrs(bio, write ? REQ_OP_WRITE : REQ_OP_READ, write ? REQ_SYNC : 0);
		size_t left = (size_t)got;
		for (int i = 0; i < npages; i++) {
			unsigned int off = i ? 0 : (unsigned int)start;
			unsigned int len = (unsigned int)(left < PAGE_SIZE - off ? left : PAGE_SIZE - off);
			bio_add_page(bio, pages[i], len, off);
			left -= len;
		}
		int err = submit_bio_wait(bio);
		bio_put(bio);
		for (int i = 0; i < npages; i++) {
			if (!write && !err)
				set_page_dirty_lock(pages[i]);
			put_page(pages[i]);
		}
		if (err)
			return done ? done : err;
		iov_iter_advance(iter, (size_t)got);
		pos += got;
		done += got;
	}
	return done;
}

int blkdev_releasepage(struct page *page, gfp_t wait)
{
	return try_to_free_buffers(page);
}

constinit const struct address_space_operations def_blk_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.writepages = nullptr,
	.set_page_dirty = __set_page_dirty_buffers,
	.readpages = nullptr,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.bmap = nullptr,
	.invalidatepage = block_invalidatepage,
	.releasepage = blkdev_releasepage,
	.freepage = nullptr,
	.direct_IO = blkdev_direct_IO,
	.migratepage = buffer_migrate_page,
};

/* The claim of an exclusive opener: another holder makes it -EBUSY. */
int bd_claim(struct block_device *bdev, void *holder)
{
	SpinLock guard(bdev_lock);

	if (bdev->bd_holder == holder) {
		bdev->bd_holders++;
		return 0;
	}
	if (bdev->bd_holder)
		return -EBUSY;
	bdev->bd_holder = holder;
	bdev->bd_holders = 1;
	return 0;
}

void bd_unclaim(struct block_device *bdev)
{
	SpinLock guard(bdev_lock);

	if (!--bdev->bd_holders)
		bdev->bd_holder = nullptr;
}

int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part);
void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);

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
	struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);

	if (!disk)
		return -ENXIO;
	/* Every open pins the driver: its module stays until the last close. */
	struct module *owner = disk->fops->owner;
	if (!try_module_get(owner))
		return -ENXIO;
	MutexGuard guard(bdev->bd_mutex);
	if (!bdev->bd_openers) {
		bdev->bd_disk = disk;
		bdev->bd_queue = disk->queue;
		bdev->bd_contains = bdev;
		if (!partno) {
			bdev->bd_part = &disk->part0;
			if (disk->fops->open) {
				ret = disk->fops->open(bdev, mode);
				if (ret)
					goto out_clear;
			}
			bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
			if (bdev->bd_invalidated)
				rescan_partitions(disk, bdev);
		} else {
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
			bdev->bd_part = disk_get_part(disk, partno);
			if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
				__blkdev_put(whole, mode, 1);
				bdput(whole);
				ret = -ENXIO;
				goto out_clear;
			}
			/* An open partition outlives its deletion from the table. */
			get_device(bdev->bd_part->__dev);
			bd_set_size(bdev, (loff_t)bdev->bd_part->nr_sects << 9);
		}
	} else if (bdev->bd_contains == bdev && bdev->bd_invalidated) {
		rescan_partitions(disk, bdev);
	}
	bdev->bd_openers++;
	if (for_part)
		bdev->bd_part_count++;
	return 0;
out_clear:
	bdev->bd_disk = nullptr;
	bdev->bd_part = nullptr;
	bdev->bd_queue = nullptr;
	bdev->bd_contains = nullptr;
	module_put(owner);
	return ret;
}

void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
	struct block_device *victim = nullptr;
	struct device *part_dev = nullptr;
	struct module *owner = bdev->bd_disk->fops->owner;
	{
		MutexGuard guard(bdev->bd_mutex);
		if (for_part)
			bdev->bd_part_count--;
		if (--bdev->bd_openers) {
			guard.unlock();
			module_put(owner);
			return;
		}
		sync_blockdev(bdev);
		truncate_inode_pages(bdev->bd_inode->i_mapping, 0);
		struct gendisk *disk = bdev->bd_disk;
		if (bdev->bd_contains == bdev) {
			if (disk->fops->release)
				disk->fops->release(disk, mode);
		} else {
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
	module_put(owner);
}

int blkdev_open(struct inode *inode, struct file *filp)
{
	struct block_device *bdev = bdget(inode->i_rdev);

	if (!bdev)
		return -ENOMEM;
	filp->f_flags |= O_LARGEFILE;
	if (filp->f_flags & O_EXCL)
		filp->f_mode |= FMODE_EXCL;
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
	inode_lock(bd_inode);
	ret = __generic_file_write_iter(iocb, from);
	inode_unlock(bd_inode);
	if (ret > 0)
		ret = generic_write_sync(iocb, ret);
	return ret;
}

loff_t block_llseek(struct file *file, loff_t offset, int whence)
{
	return fixed_size_llseek(file, offset, whence, bd_size_read(file->f_mapping->host));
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
	return blkdev_ioctl(I_BDEV(file->f_mapping->host), file->f_mode, cmd, arg);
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
};
EXPORT_SYMBOL(def_blk_fops);

struct block_device *I_BDEV(struct inode *inode)
{
	return &container_of(inode, struct bdev_inode, vfs_inode)->bdev;
}
EXPORT_SYMBOL(I_BDEV);

bool sb_is_blkdev_sb(struct super_block *sb)
{
	return sb == blockdev_superblock;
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
	struct hd_struct *part = disk_get_part(disk, partno);

	return part ? bdget(part_devt(part)) : nullptr;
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
	int res;

	if ((mode & FMODE_EXCL) && (res = bd_claim(bdev, holder))) {
		bdput(bdev);
		return res;
	}
	res = __blkdev_get(bdev, mode, 0);
	if (res) {
		if (mode & FMODE_EXCL)
			bd_unclaim(bdev);
		bdput(bdev);
	}
	return res;
}
EXPORT_SYMBOL(blkdev_get);

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	if (mode & FMODE_EXCL)
		bd_unclaim(bdev);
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
	struct path p;
	int err = kern_path(path, LK_FOLLOW, &p);

	if (err)
		return (struct block_device *)ERR_PTR(err);
	struct inode *inode = d_backing_inode(p.dentry);
	dev_t dev = inode->i_rdev;
	bool blk = S_ISBLK(inode->i_mode);
	bool nodev = p.mnt->mnt_flags & MNT_NODEV;
	path_put(&p);
	if (!blk)
		return (struct block_device *)ERR_PTR(-ENOTBLK);
	if (nodev)
		return (struct block_device *)ERR_PTR(-EACCES);
	struct block_device *bdev = blkdev_get_by_dev(dev, mode, holder);
	if (!IS_ERR(bdev) && (mode & FMODE_WRITE) && bdev_read_only(bdev)) {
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
		truncate_inode_pages(bdev->bd_inode->i_mapping, 0);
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

int sync_blockdev(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}
EXPORT_SYMBOL(sync_blockdev);

int fsync_bdev(struct block_device *bdev)
{
	return sync_blockdev(bdev);
}
EXPORT_SYMBOL(fsync_bdev);

void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;

	if (mapping->nrpages)
		invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
}
EXPORT_SYMBOL(invalidate_bdev);

/* A flush of the device's volatile cache: an empty write with the flush flag. */
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
	if (!bdev || !bdev->bd_disk || !bdev_get_queue(bdev))
		return -ENXIO;
	struct bio *bio = bio_alloc(gfp_mask, 0);
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio_set_op_attrs(bio, REQ_OP_WRITE, REQ_PREFLUSH);
	int ret = submit_bio_wait(bio);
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

	if (!ops->rw_page)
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

	if (!ops->rw_page)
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
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				clear_buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != head);
		}
		unlock_page(page);
	}
	blk_queue_exit(bdev->bd_queue);
	return result;
}
EXPORT_SYMBOL_GPL(bdev_write_page);

/* A user's byte range {start, length} of the device, checked for whole sectors inside it. */
static int user_range(struct block_device *bdev, unsigned long arg, u64 *start, u64 *len)
{
	u64 range[2];

	if (copy_from_user(range, (void __user *)arg, sizeof(range)))
		return -EFAULT;
	*start = range[0];
	*len = range[1];
	if ((*start & 511) || (*len & 511))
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
	if (len)
		truncate_inode_pages_range(bdev->bd_inode->i_mapping, (loff_t)start, (loff_t)(start + len - 1));
	return blkdev_issue_zeroout(bdev, start >> 9, len >> 9, GFP_KERNEL, false);
}

long blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;
	loff_t size = bd_size_read(bdev->bd_inode);
	int n;

	switch (cmd) {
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
		return put_val<int>(arg, 0);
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
		return put_val<long>(arg, (long)(bdev->bd_queue ? bdev->bd_queue->backing_dev_info->ra_pages : 0) *
					       (long)(PAGE_SIZE / 512));
	case BLKRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (bdev->bd_queue && bdev->bd_queue->backing_dev_info != &noop_backing_dev_info)
			bdev->bd_queue->backing_dev_info->ra_pages = arg * 512 / PAGE_SIZE;
		return 0;
	case BLKROSET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (get_user(n, (int __user *)arg))
			return -EFAULT;
		set_device_ro(bdev, n);
		return 0;
	case BLKBSZSET:
		if (!(mode & FMODE_EXCL) && !capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (get_user(n, (int __user *)arg))
			return -EFAULT;
		return set_blocksize(bdev, n);
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		fsync_bdev(bdev);
		invalidate_bdev(bdev);
		return 0;
	case BLKRRPART: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
			return -EINVAL;
		MutexGuard guard(bdev->bd_mutex);
		return rescan_partitions(disk, bdev);
	}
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
	case BLKTRACESETUP32:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return blk_trace_ioctl(bdev, cmd, reinterpret_cast<char __user *>(arg));
	default:
		if (disk->fops->ioctl)
			return disk->fops->ioctl(bdev, mode, cmd, arg);
		return -ENOTTY;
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
