/*
 * Partitions of a disk: created from a scan's result, deleted, rescanned,
 * and the sector reads the table readers use.
 */
#include <varno/blktrace_api.h>
#include <varno/blkdev.h>
#include <varno/device.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/pagemap.h>
#include <varno/highmem.h>
#include <varno/lock_guard.h>
#include <varno/dax.h>
#include "blk.h"
#include "partitions/check.h"

namespace {

ssize_t part_partition_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}

ssize_t part_start_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}

constinit struct device_attribute dev_attr_partition = __ATTR(partition, 0444, part_partition_show, nullptr);
constinit struct device_attribute dev_attr_start = __ATTR(start, 0444, part_start_show, nullptr);
constinit struct device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
constinit struct device_attribute dev_attr_ro = __ATTR(ro, 0444, part_ro_show, nullptr);
ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}

ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}

constinit struct device_attribute dev_attr_alignment_offset =
	__ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
constinit struct device_attribute dev_attr_discard_alignment =
	__ATTR(discard_alignment, 0444, part_discard_alignment_show, nullptr);
constinit struct device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
constinit struct device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
/* Present (and empty) on a partition that covers the whole disk. */
ssize_t whole_disk_show(struct device *dev, struct device_attribute *attr, char *buf) { return 0; }
constinit struct device_attribute dev_attr_whole_disk = __ATTR(whole_disk, 0444, whole_disk_show, nullptr);

constinit struct attribute *part_attrs[] = {
	&dev_attr_partition.attr, &dev_attr_start.attr, &dev_attr_size.attr, &dev_attr_ro.attr,
	&dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
	&dev_attr_stat.attr,	  &dev_attr_inflight.attr, nullptr,
};
constinit struct attribute_group part_attr_group = {.attrs = part_attrs};
constinit const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

void part_release(struct device *dev)
{
	struct hd_struct *p = dev_to_part(dev);

	blk_free_devt(dev->devt);
	kfree(p->info);
	kfree(p);
	kfree(dev);
}

int part_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct hd_struct *part = dev_to_part(dev);

	add_uevent_var(env, "PARTN=%u", (unsigned int)part->partno);
	if (part->info && part->info->volname[0])
		add_uevent_var(env, "PARTNAME=%s", (const char *)part->info->volname);
	return 0;
}

constinit const struct device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.uevent = part_uevent,
	.devnode = nullptr,
	.release = part_release,
};

bool partitions_in_use(struct gendisk *disk, struct block_device *bdev)
{
	return bdev->bd_super || bdev->bd_part_count;
}

int drop_partitions(struct gendisk *disk, struct block_device *bdev)
{
	if (partitions_in_use(disk, bdev))
		return -EBUSY;
	/* A table just written through the disk's cache reaches the disk first. */
	int res = invalidate_partition(disk, 0);
	if (res)
		return res;
	for (int i = 1; i < disk->part_tbl->len; i++)
		delete_partition(disk, i);
	return 0;
}

bool disk_unlock_native_capacity(struct gendisk *disk)
{
	const struct block_device_operations *bdops = disk->fops;

	if (bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
		printk(KERN_CONT "enabling native capacity\n");
		bdops->unlock_native_capacity(disk);
		disk->flags |= GENHD_FL_NATIVE_CAPACITY;
		return true;
	}
	printk(KERN_CONT "truncated\n");
	return false;
}

} // namespace

extern "C" {

unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	struct page *page;

	/* A direct-access disk keeps no pages in its cache: the sector is copied from its memory. */
	if (unlikely(bdev->bd_inode->i_flags & S_DAX))
		page = read_dax_sector(bdev, n);
	else
		page = read_mapping_page(mapping, (pgoff_t)(n >> (PAGE_SHIFT - 9)), nullptr);

	if (!IS_ERR(page)) {
		if (PageError(page))
			goto fail;
		p->v = page;
		return (unsigned char *)page_address(page) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
fail:
		put_page(page);
	}
	p->v = nullptr;
	return nullptr;
}
EXPORT_SYMBOL(read_dev_sector);

void put_dev_sector(Sector p)
{
	if (p.v)
		put_page(p.v);
}
EXPORT_SYMBOL(put_dev_sector);

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				struct partition_meta_info *info)
{
	struct hd_struct *p;
	struct device *pdev;
	int err;

	err = disk_expand_part_tbl(disk, partno);
	if (err)
		return (struct hd_struct *)ERR_PTR(err);
	if (disk->part_tbl->part[partno])
		return (struct hd_struct *)ERR_PTR(-EBUSY);
	p = (struct hd_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	pdev = (struct device *)kzalloc(sizeof(*pdev), GFP_KERNEL);
	if (!p || !pdev) {
		kfree(p);
		kfree(pdev);
		return (struct hd_struct *)ERR_PTR(-ENOMEM);
	}
	p->start_sect = start;
	seqcount_init(&p->nr_sects_seq);
	p->nr_sects = len;
	p->partno = partno;
	p->policy = get_disk_ro(disk);
	if (disk->queue) {
		p->alignment_offset = queue_limit_alignment_offset(&disk->queue->limits, start);
		p->discard_alignment = queue_limit_discard_alignment(&disk->queue->limits, start);
	}
	p->disk = disk;
	p->stamp = jiffies;
	if (info) {
		p->info = (struct partition_meta_info *)kmalloc_node(sizeof(*info), GFP_KERNEL, disk->node_id);
		if (!p->info) {
			kfree(p);
			kfree(pdev);
			return (struct hd_struct *)ERR_PTR(-ENOMEM);
		}
		memcpy(p->info, info, sizeof(*info));
	}
	dev_t devt;
	err = blk_alloc_devt(p, &devt);
	if (err) {
		kfree(p->info);
		kfree(p);
		kfree(pdev);
		return (struct hd_struct *)ERR_PTR(err);
	}
	device_initialize(pdev);
	pdev->class_ = &block_class;
	pdev->type = &part_type;
	pdev->parent = disk_to_dev(disk);
	pdev->devt = devt;
	pdev->driver_data = p;
	p->__dev = pdev;
	char name[BDEVNAME_SIZE];
	dev_set_name(pdev, "%s", disk_name(disk, partno, name));
	/* User space hears of the partition once it is complete and in the table. */
	dev_set_uevent_suppress(pdev, 1);
	err = device_add(pdev);
	if (err) {
		put_device(pdev);
		return (struct hd_struct *)ERR_PTR(err);
	}
	p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!p->holder_dir) {
		err = -ENOMEM;
		goto out_del;
	}
	dev_set_uevent_suppress(pdev, 0);
	if (flags & ADDPART_FLAG_WHOLEDISK) {
		err = device_create_file(pdev, &dev_attr_whole_disk);
		if (err)
			goto out_holders;
	}
	atomic_set(&p->ref, 1);
	/* Tracing's settings are a convenience: the partition works without them. */
	if (blk_trace_init_sysfs(pdev))
		pr_warn("%s: no block trace attributes\n", dev_name(pdev));
	/* Its deferred release looks at the disk's table: the disk's memory stays until then. */
	atomic_inc(&disk->mem_ref);
	{
		MutexGuard guard(block_class_lock);
		rcu_assign_pointer(disk->part_tbl->part[partno], p);
	}
	/* A disk still holding its own events back announces its partitions with itself. */
	if (!disk_to_dev(disk)->kobj.uevent_suppress)
		kobject_uevent(&pdev->kobj, KOBJ_ADD);
	return p;
out_holders:
	kobject_put(p->holder_dir);
out_del:
	device_del(pdev);
	put_device(pdev);	/* frees the record and its number */
	return (struct hd_struct *)ERR_PTR(err);
}
EXPORT_SYMBOL(add_partition);

void delete_partition(struct gendisk *disk, int partno)
{
	struct hd_struct *part;

	if (partno >= disk->part_tbl->len)
		return;
	{
		MutexGuard guard(block_class_lock);
		part = disk->part_tbl->part[partno];
		if (!part)
			return;
		WRITE_ONCE(disk->part_tbl->part[partno], nullptr);
		if (disk->part_tbl->last_lookup == part)
			WRITE_ONCE(disk->part_tbl->last_lookup, nullptr);
	}
	kobject_put(part->holder_dir);
	struct device *pdev = part->__dev;
	blk_invalidate_devt(pdev->devt);
	blk_trace_remove_sysfs(pdev);
	device_del(pdev);
	/* requests still accounted to it keep it until they end */
	hd_struct_put(part);
}
EXPORT_SYMBOL(delete_partition);

namespace {
void delete_partition_put_cb(struct callback_head *head)
{
	put_device(container_of(head, struct hd_struct, callback_head)->__dev);
}

/*
 * Every look-up that could still find the partition in its slot is over.
 * One of them may have left it as the table's last look-up after the
 * deletion cleared that: it is taken out, and since look-ups begun in the
 * meantime may have read it from there, the record goes only after
 * another grace period (its empty extent sends them on meanwhile).
 */
void delete_partition_rcu_cb(struct callback_head *head)
{
	struct hd_struct *part = container_of(head, struct hd_struct, callback_head);
	struct disk_part_tbl *tbl = READ_ONCE(part->disk->part_tbl);

	part->start_sect = 0;
	part_nr_sects_write(part, 0);
	memset(&part->dkstats, 0, sizeof(part->dkstats));
	if (tbl) {
		struct hd_struct *expected = part;
		__atomic_compare_exchange_n(&tbl->last_lookup, &expected, nullptr, false, __ATOMIC_RELEASE,
					    __ATOMIC_RELAXED);
	}
	/* The disk may have been released meanwhile: it was kept for this look. */
	disk_put_memory(part->disk);
	call_rcu(&part->callback_head, delete_partition_put_cb);
}
} // namespace

/* The last reference is gone: lock-free lookups may still hold it for a grace period. */
void __delete_partition(struct hd_struct *part)
{
	call_rcu(&part->callback_head, delete_partition_rcu_cb);
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
	struct parsed_partitions *state = nullptr;
	int p, highest, res;
	char b[BDEVNAME_SIZE];

rescan:
	if (state && !IS_ERR(state)) {
		free_partitions(state);
		state = nullptr;
	}
	/* A disk being removed has dropped its partitions for good. */
	if (!(disk->flags & GENHD_FL_UP))
		return -ENXIO;
	res = drop_partitions(disk, bdev);
	if (res)
		return res;
	if (disk->fops->revalidate_disk)
		disk->fops->revalidate_disk(disk);
	bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
	bdev->bd_invalidated = 0;
	if (!get_capacity(disk) || !(state = check_partition(disk, bdev)))
		return 0;
	if (IS_ERR(state)) {
		if (PTR_ERR(state) == -ENOSPC) {
			printk(KERN_WARNING "%s: partition table beyond EOD, ", disk_name(disk, 0, b));
			if (disk_unlock_native_capacity(disk))
				goto rescan;
		}
		return -EIO;
	}
	if (state->access_beyond_eod) {
		printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk_name(disk, 0, b));
		if (disk_unlock_native_capacity(disk))
			goto rescan;
	}
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

	for (p = 1, highest = 0; p < state->limit; p++)
		if (state->parts[p].size)
			highest = p;
	/* one table for all, rather than a larger one for each partition */
	disk_expand_part_tbl(disk, highest);

	for (p = 1; p < state->limit; p++) {
		sector_t size = state->parts[p].size, from = state->parts[p].from;

		if (!size)
			continue;
		if (from >= get_capacity(disk)) {
			printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk_name(disk, 0, b), p,
			       (unsigned long long)from);
			if (disk_unlock_native_capacity(disk))
				goto rescan;
			continue;
		}
		if (size > get_capacity(disk) - from) {
			printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk_name(disk, 0, b), p,
			       (unsigned long long)size);
			if (disk_unlock_native_capacity(disk))
				goto rescan;
			size = get_capacity(disk) - from;
		}
		struct hd_struct *part = add_partition(disk, p, from, size, state->parts[p].flags,
						       state->parts[p].has_info ? &state->parts[p].info : nullptr);
		if (IS_ERR(part))
			printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk_name(disk, 0, b), p,
			       -PTR_ERR(part));
	}
	free_partitions(state);
	return 0;
}
EXPORT_SYMBOL(rescan_partitions);

int invalidate_partitions(struct gendisk *disk, struct block_device *bdev)
{
	if (!bdev->bd_invalidated)
		return 0;
	int res = drop_partitions(disk, bdev);
	if (res)
		return res;
	set_capacity(disk, 0);
	bd_set_size(bdev, 0);
	bdev->bd_invalidated = 0;
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	return 0;
}
EXPORT_SYMBOL(invalidate_partitions);

/* The first scan of a newly added disk, through an open of its whole device. */
void register_disk_partitions(struct gendisk *disk)
{
	if (!get_capacity(disk) || !disk_part_scan_enabled(disk))
		return;
	struct block_device *bdev = bdget_disk(disk, 0);
	if (!bdev)
		return;
	bdev->bd_invalidated = 1;
	if (blkdev_get(bdev, FMODE_READ, nullptr) < 0)
		return;
	blkdev_put(bdev, FMODE_READ);
}

} // extern "C"
