/*
 * Partition requests from user space: a partition added over a free
 * extent of the whole disk, deleted when nobody has it open, or grown and
 * shrunk in place.
 */
#include <varno/blkdev.h>
#include <varno/blkpg.h>
#include <varno/genhd.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/pr.h>
#include "blk.h"

namespace {

/* Whether a partition other than skip overlaps [start, start + length); the table's entries stay put meanwhile. */
bool overlaps_other(struct gendisk *disk, int skip, sector_t start, sector_t length)
{
	for (int i = 1; i < disk->part_tbl->len; i++) {
		struct hd_struct *part = disk->part_tbl->part[i];

		if (!part || i == skip)
			continue;
		if (start < part->start_sect + part->nr_sects && start + length > part->start_sect)
			return true;
	}
	return false;
}

int blkpg_add(struct block_device *bdev, struct gendisk *disk, const struct blkpg_partition &p)
{
	const sector_t start = (sector_t)p.start >> 9;
	const sector_t length = (sector_t)p.length >> 9;

	MutexGuard guard(bdev->bd_mutex);
	/* None under a disk being removed: its removal has dropped the partitions already. */
	if (!(disk->flags & GENHD_FL_UP))
		return -ENXIO;
	if (overlaps_other(disk, 0, start, length))
		return -EBUSY;
	struct hd_struct *part = add_partition(disk, p.pno, start, length, 0, nullptr);
	return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
}

int blkpg_delete(struct block_device *bdev, struct gendisk *disk, const struct blkpg_partition &p)
{
	if (!disk_get_part(disk, p.pno))
		return -ENXIO;
	struct block_device *bdevp = bdget_disk(disk, p.pno);
	if (!bdevp)
		return -ENOMEM;
	int ret = 0;
	{
		MutexGuard guard(bdevp->bd_mutex);
		if (bdevp->bd_openers) {
			ret = -EBUSY;
		} else {
			fsync_bdev(bdevp);
			invalidate_bdev(bdevp);
			MutexGuard whole(bdev->bd_mutex);
			delete_partition(disk, p.pno);
		}
	}
	bdput(bdevp);
	return ret;
}

int blkpg_resize(struct block_device *bdev, struct gendisk *disk, const struct blkpg_partition &p)
{
	if (!disk_get_part(disk, p.pno))
		return -ENXIO;
	struct block_device *bdevp = bdget_disk(disk, p.pno);
	if (!bdevp)
		return -ENOMEM;
	const sector_t start = (sector_t)p.start >> 9;
	const sector_t length = (sector_t)p.length >> 9;
	int ret = 0;
	{
		MutexGuard guard(bdevp->bd_mutex);
		MutexGuard whole(bdev->bd_mutex);
		struct hd_struct *part = disk_get_part(disk, p.pno);
		if (!part)
			ret = -ENXIO;
		else if (start != part->start_sect)
			ret = -EINVAL;
		else if (overlaps_other(disk, p.pno, start, length))
			ret = -EBUSY;
		else {
			part_nr_sects_write(part, length);
			/*
			 * Only the byte size: the soft block size stays what the
			 * device's users set, a mounted file system's included.
			 */
			struct inode *inode = bdevp->bd_inode;
			inode_lock(inode);
			WRITE_ONCE(inode->i_size, (loff_t)p.length);
			inode_unlock(inode);
		}
	}
	bdput(bdevp);
	return ret;
}

} // namespace

extern "C" int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg __user *arg)
{
	struct blkpg_ioctl_arg a;
	struct blkpg_partition p;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (copy_from_user(&p, a.data, sizeof(p)))
		return -EFAULT;
	struct gendisk *disk = bdev->bd_disk;
	if (bdev != bdev->bd_contains || p.pno <= 0)
		return -EINVAL;
	/*
	 * The extent is signed on the user's side: a negative start or length,
	 * or an end past the largest offset, would become a partition far past
	 * the disk, or one whose byte size is negative.
	 */
	if ((a.op == BLKPG_ADD_PARTITION || a.op == BLKPG_RESIZE_PARTITION) &&
	    (p.start < 0 || p.length < 0 || p.length > LLONG_MAX - p.start))
		return -EINVAL;
	switch (a.op) {
	case BLKPG_ADD_PARTITION:
		return blkpg_add(bdev, disk, p);
	case BLKPG_DEL_PARTITION:
		return blkpg_delete(bdev, disk, p);
	case BLKPG_RESIZE_PARTITION:
		return blkpg_resize(bdev, disk, p);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(blkpg_ioctl);

extern "C" {

/* The driver's own ioctl operation, or -ENOTTY when it has none. */
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;

	if (disk->fops->ioctl)
		return disk->fops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}
EXPORT_SYMBOL_GPL(__blkdev_driver_ioctl);

/* Scans a whole disk's table again; the caller holds bd_mutex. */
int __blkdev_reread_part(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;

	if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	lockdep_assert_held(&bdev->bd_mutex);
	return rescan_partitions(disk, bdev);
}
EXPORT_SYMBOL(__blkdev_reread_part);

int blkdev_reread_part(struct block_device *bdev)
{
	MutexGuard guard(bdev->bd_mutex);
	return __blkdev_reread_part(bdev);
}
EXPORT_SYMBOL(blkdev_reread_part);

/*
 * Persistent reservations: each needs the administration capability and a
 * driver that has the operation; flags beyond what a command allows are
 * not supported.
 */
static const struct pr_ops *pr_ops_of(struct block_device *bdev)
{
	return bdev->bd_disk && bdev->bd_disk->fops ? bdev->bd_disk->fops->pr_ops : nullptr;
}

int blkdev_pr_register(struct block_device *bdev, void __user *arg)
{
	const struct pr_ops *ops = pr_ops_of(bdev);
	struct pr_registration reg;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_register)
		return -EOPNOTSUPP;
	if (copy_from_user(&reg, arg, sizeof(reg)))
		return -EFAULT;
	if (reg.flags & ~PR_FL_IGNORE_KEY)
		return -EOPNOTSUPP;
	return ops->pr_register(bdev, reg.old_key, reg.new_key, reg.flags);
}

int blkdev_pr_reserve(struct block_device *bdev, void __user *arg)
{
	const struct pr_ops *ops = pr_ops_of(bdev);
	struct pr_reservation rsv;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_reserve)
		return -EOPNOTSUPP;
	if (copy_from_user(&rsv, arg, sizeof(rsv)))
		return -EFAULT;
	if (rsv.flags & ~PR_FL_IGNORE_KEY)
		return -EOPNOTSUPP;
	return ops->pr_reserve(bdev, rsv.key, (enum pr_type)rsv.type, rsv.flags);
}

int blkdev_pr_release(struct block_device *bdev, void __user *arg)
{
	const struct pr_ops *ops = pr_ops_of(bdev);
	struct pr_reservation rsv;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_release)
		return -EOPNOTSUPP;
	if (copy_from_user(&rsv, arg, sizeof(rsv)))
		return -EFAULT;
	if (rsv.flags)
		return -EOPNOTSUPP;
	return ops->pr_release(bdev, rsv.key, (enum pr_type)rsv.type);
}

int blkdev_pr_preempt(struct block_device *bdev, void __user *arg, bool abort)
{
	const struct pr_ops *ops = pr_ops_of(bdev);
	struct pr_preempt p;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_preempt)
		return -EOPNOTSUPP;
	if (copy_from_user(&p, arg, sizeof(p)))
		return -EFAULT;
	if (p.flags)
		return -EOPNOTSUPP;
	return ops->pr_preempt(bdev, p.old_key, p.new_key, (enum pr_type)p.type, abort);
}

int blkdev_pr_clear(struct block_device *bdev, void __user *arg)
{
	const struct pr_ops *ops = pr_ops_of(bdev);
	struct pr_clear c;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_clear)
		return -EOPNOTSUPP;
	if (copy_from_user(&c, arg, sizeof(c)))
		return -EFAULT;
	if (c.flags)
		return -EOPNOTSUPP;
	return ops->pr_clear(bdev, c.key);
}

} // extern "C"
