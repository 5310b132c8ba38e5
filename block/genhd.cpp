/*
 * Disks: the block major registry, adding and removing disks, their class
 * devices and attributes, /sys/block, /proc/partitions and /proc/diskstats,
 * and names of disks and partitions.
 */
#define MODULE_PARAM_PREFIX "block."
#include <varno/genhd.h>
#include <varno/badblocks.h>
#include <varno/blkdev.h>
#include <varno/blk-mq.h>
#include <varno/device.h>
#include <varno/ctype.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/random.h>
#include <varno/jiffies.h>
#include <varno/lock_guard.h>
#include <varno/backing-dev.h>
#include <varno/workqueue.h>
#include <varno/moduleparam.h>
#include <varno/kstrtox.h>
#include <varno/bug.h>
#include <varno/idr.h>
#include <varno/rcupdate.h>
#include <varno/kobj_map.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/pm_runtime.h>
#include "../init/do_mounts.h"
#include "blk.h"
#include "blk-stat.h"

namespace {

/* Numbers under the extended major, for partitions past a disk's own minors. */
DEFINE_IDR(ext_devt_idr);
DEFINE_SPINLOCK(ext_devt_lock);

/*
 * The block majors: 255 chains, a major on chain major % 255, so majors past
 * 254 (the extended one among them) share a chain with a low one.
 */
constexpr unsigned int BLKDEV_MAJOR_HASH_SIZE = 255;

struct blk_major_name {
	struct blk_major_name *next;
	int major;
	char name[16];
};
constinit struct blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(major_names_lock);

struct kobject *block_depr;

/* Device numbers to disks: every added disk maps its minors here. */
struct kobj_map *bdev_map;

void disk_release_events(struct gendisk *disk);

/* The disk goes with the last reference to its device. */
void disk_release(struct device *dev)
{
	struct gendisk *disk = dev_to_part(dev)->disk;

	blk_free_devt(dev->devt);
	disk_release_events(disk);
	kfree(disk->random);
	if (disk->held_queue)
		blk_put_queue(disk->held_queue);
	kfree(dev);
	disk_put_memory(disk);
}

ssize_t disk_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->disk->minors);
}

ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", disk_max_parts(dev_to_part(dev)->disk));
}

ssize_t disk_removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", (dev_to_part(dev)->disk->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}

ssize_t disk_capability_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%x\n", dev_to_part(dev)->disk->flags);
}

/* The driver's bad-block list as text; a disk without one shows an empty line and refuses additions. */
ssize_t disk_badblocks_show(struct device *dev, struct device_attribute *attr, char *page)
{
	struct gendisk *disk = dev_to_part(dev)->disk;

	if (!disk->bb)
		return sprintf(page, "\n");
	return badblocks_show(disk->bb, page, 0);
}

ssize_t disk_badblocks_store(struct device *dev, struct device_attribute *attr, const char *page, size_t len)
{
	struct gendisk *disk = dev_to_part(dev)->disk;

	if (!disk->bb)
		return -ENXIO;
	return badblocks_store(disk->bb, page, len, 0);
}

ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_part(dev)->disk;

	return sprintf(buf, "%d\n", disk->queue ? queue_alignment_offset(disk->queue) : 0);
}

ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_part(dev)->disk;

	return sprintf(buf, "%d\n", disk->queue ? queue_discard_alignment(disk->queue) : 0);
}

constinit struct device_attribute dev_attr_range = __ATTR(range, 0444, disk_range_show, nullptr);
constinit struct device_attribute dev_attr_ext_range = __ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
constinit struct device_attribute dev_attr_removable = __ATTR(removable, 0444, disk_removable_show, nullptr);
constinit struct device_attribute dev_attr_capability = __ATTR(capability, 0444, disk_capability_show, nullptr);
constinit struct device_attribute dev_attr_disk_ro = __ATTR(ro, 0444, part_ro_show, nullptr);
constinit struct device_attribute dev_attr_disk_size = __ATTR(size, 0444, part_size_show, nullptr);
constinit struct device_attribute dev_attr_disk_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
constinit struct device_attribute dev_attr_disk_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
constinit struct device_attribute dev_attr_disk_alignment_offset =
	__ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
constinit struct device_attribute dev_attr_disk_discard_alignment =
	__ATTR(discard_alignment, 0444, disk_discard_alignment_show, nullptr);
constinit struct device_attribute dev_attr_badblocks = __ATTR(badblocks, 0644, disk_badblocks_show, disk_badblocks_store);

constinit struct attribute *disk_attrs[] = {
	&dev_attr_range.attr,	  &dev_attr_ext_range.attr, &dev_attr_removable.attr,
	&dev_attr_disk_ro.attr,	  &dev_attr_disk_size.attr, &dev_attr_disk_alignment_offset.attr,
	&dev_attr_disk_discard_alignment.attr, &dev_attr_capability.attr,
	&dev_attr_disk_stat.attr, &dev_attr_disk_inflight.attr, &dev_attr_badblocks.attr, nullptr,
};
constinit struct attribute_group disk_attr_group = {.attrs = disk_attrs};
constinit const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

/* A driver may name a disk's node itself (a subdirectory of /dev, say); the device's name otherwise. */
char *block_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
	struct gendisk *disk = dev_to_part(dev)->disk;

	return disk->devnode ? disk->devnode(disk, mode) : nullptr;
}

constinit const struct device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.uevent = nullptr,
	.devnode = block_devnode,
	.release = disk_release,
};

/* A number nobody mapped: its driver may come as a module, which then maps it itself. */
struct kobject *base_probe(dev_t devt, int *partno, void *data)
{
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		request_module("block-major-%d", MAJOR(devt));
	return nullptr;
}

struct kobject *exact_match(dev_t devt, int *partno, void *data)
{
	return &disk_to_dev(static_cast<struct gendisk *>(data))->kobj;
}

/* Runs under block_class_lock: the disk cannot leave the map meanwhile. */
int exact_lock(dev_t devt, void *data)
{
	return get_disk(static_cast<struct gendisk *>(data)) ? 0 : -1;
}

void stats_line(struct seq_file *seqf, struct gendisk *disk, struct hd_struct *hd)
{
	char buf[BDEVNAME_SIZE];

	part_round_stats(0, hd);
	seq_printf(seqf, "%4u %7u %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(part_devt(hd)),
		   MINOR(part_devt(hd)), disk_name(disk, hd->partno, buf), hd->dkstats.ios[0],
		   hd->dkstats.merges[0], hd->dkstats.sectors[0], (unsigned int)hd->dkstats.ticks[0],
		   hd->dkstats.ios[1], hd->dkstats.merges[1], hd->dkstats.sectors[1],
		   (unsigned int)hd->dkstats.ticks[1], (unsigned int)(hd->in_flight[0] + hd->in_flight[1]),
		   (unsigned int)hd->dkstats.io_ticks, (unsigned int)hd->dkstats.time_in_queue);
}

/* Every disk and the partitions the iterator flags select, in order. */
template <typename Fn>
int for_each_part(unsigned int flags, Fn fn)
{
	struct gendisk *disk;

	MutexGuard guard(block_class_lock);
	list_for_each_entry(disk, &all_disks, list) {
		struct disk_part_iter piter;
		struct hd_struct *part;

		disk_part_iter_init(&piter, disk, flags);
		while ((part = disk_part_iter_next(&piter)))
			fn(disk, part);
		disk_part_iter_exit(&piter);
	}
	return 0;
}

/*
 * The two proc files walk the disks in the order they were added; the
 * list stays locked from start to stop.
 */
void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
	struct gendisk *disk;
	loff_t skip = *pos;

	mutex_lock(&block_class_lock);
	list_for_each_entry(disk, &all_disks, list)
		if (!skip--)
			return disk;
	return nullptr;
}

void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos)
{
	struct gendisk *disk = static_cast<struct gendisk *>(v);

	++*pos;
	if (disk->list.next == &all_disks)
		return nullptr;
	return list_next_entry(disk, list);
}

void disk_seqf_stop(struct seq_file *seqf, void *v)
{
	mutex_unlock(&block_class_lock);
}

/* The heading only at the start of the file, and only above a disk. */
void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);

	if (p && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

int show_partition(struct seq_file *seqf, void *v)
{
	struct gendisk *disk = static_cast<struct gendisk *>(v);
	struct disk_part_iter piter;
	struct hd_struct *part;
	char buf[BDEVNAME_SIZE];

	/* a removable disk that cannot hold partitions is left out, as are empty and hidden ones */
	if (!get_capacity(disk) || (!disk_max_parts(disk) && (disk->flags & GENHD_FL_REMOVABLE)) ||
	    (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
		return 0;
	disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
	while ((part = disk_part_iter_next(&piter)))
		seq_printf(seqf, "%4d  %7d %10llu %s\n", (int)MAJOR(part_devt(part)), (int)MINOR(part_devt(part)),
			   (unsigned long long)(part->nr_sects >> 1), disk_name(disk, part->partno, buf));
	disk_part_iter_exit(&piter);
	return 0;
}

int diskstats_show(struct seq_file *seqf, void *v)
{
	struct gendisk *disk = static_cast<struct gendisk *>(v);
	struct disk_part_iter piter;
	struct hd_struct *part;

	disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY_PART0);
	while ((part = disk_part_iter_next(&piter)))
		stats_line(seqf, disk, part);
	disk_part_iter_exit(&piter);
	return 0;
}

constinit const struct seq_operations partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

constinit const struct seq_operations diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

int partitions_open(struct inode *inode, struct file *file) { return seq_open(file, &partitions_op); }

int diskstats_open(struct inode *inode, struct file *file) { return seq_open(file, &diskstats_op); }

constinit const struct file_operations proc_partitions_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = partitions_open,
	.release = seq_release,
};

constinit const struct file_operations proc_diskstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = diskstats_open,
	.release = seq_release,
};


/*
 * Removable-media events: a disk with a check_events operation is polled
 * by a work item at its interval; events not seen before are announced
 * with a "change" uevent, and openers clear them.
 */
} // namespace

struct disk_events {
	struct list_head node;		/* on disk_events */
	struct gendisk *disk;
	spinlock_t lock;		/* guards pending, clearing and block */
	struct mutex block_mutex;	/* serialises blockers */
	int block;			/* while positive, nothing is polled */
	unsigned int pending;
	unsigned int clearing;
	long poll_msecs;		/* -1: the default; 0: never */
	struct delayed_work dwork;
};

namespace {

LIST_HEAD(disk_events);
DEFINE_MUTEX(disk_events_mutex);
unsigned long disk_events_dfl_poll_msecs;

constinit const char *disk_events_strs[] = {"media_change", "eject_request"};
constinit char disk_uevent_media_change[] = "DISK_MEDIA_CHANGE=1";
constinit char disk_uevent_eject_request[] = "DISK_EJECT_REQUEST=1";

unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	unsigned long intv_msecs = 0;

	if (ev->poll_msecs >= 0)
		intv_msecs = (unsigned long)ev->poll_msecs;
	else if (disk->events & ~disk->async_events)
		intv_msecs = disk_events_dfl_poll_msecs;
	/* A longer interval than the conversion takes is its longest, not what is left of it in 32 bits. */
	return msecs_to_jiffies((unsigned int)min(intv_msecs, (unsigned long)UINT_MAX));
}

void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
	struct disk_events *ev = disk->ev;
	unsigned long intv = disk_events_poll_jiffies(disk);

	SpinLockIrqSave guard(ev->lock);
	if (WARN_ON_ONCE(ev->block <= 0))
		return;
	if (--ev->block)
		return;
	if (check_now)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	else if (intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
	struct gendisk *disk = ev->disk;
	char *envp[3];
	const unsigned int clearing = *clearing_ptr;
	unsigned int events = disk->fops->check_events(disk, clearing);
	unsigned int old;
	int nr = 0;

	{
		SpinLockIrq guard(ev->lock);
		old = ev->pending;
		ev->pending |= events;
		*clearing_ptr &= ~clearing;
		const unsigned long intv = disk_events_poll_jiffies(disk);
		if (!ev->block && intv)
			queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	}
	/* Only what is new and announced by this disk reaches user space. */
	events &= disk->events & ~old;
	if (events & DISK_EVENT_MEDIA_CHANGE)
		envp[nr++] = disk_uevent_media_change;
	if (events & DISK_EVENT_EJECT_REQUEST)
		envp[nr++] = disk_uevent_eject_request;
	envp[nr] = nullptr;
	if (nr)
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_events_workfn(struct work_struct *work)
{
	struct disk_events *ev = container_of(work, struct disk_events, dwork.work);

	disk_check_events(ev, &ev->clearing);
}

/* Event names in bit order, one blank apart, with a newline; nothing for no events. */
ssize_t __disk_events_show(unsigned int events, char *buf)
{
	const char *delim = "";
	ssize_t pos = 0;

	for (unsigned int i = 0; i < ARRAY_SIZE(disk_events_strs); i++)
		if (events & (1U << i)) {
			pos += sprintf(buf + pos, "%s%s", delim, disk_events_strs[i]);
			delim = " ";
		}
	if (pos)
		pos += sprintf(buf + pos, "\n");
	return pos;
}

struct gendisk *dev_to_disk(struct device *dev) { return dev_to_part(dev)->disk; }

ssize_t disk_events_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return __disk_events_show(dev_to_disk(dev)->events, buf);
}

ssize_t disk_events_async_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}

ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}

ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *attr, const char *buf,
				     size_t count)
{
	struct gendisk *disk = dev_to_disk(dev);
	long intv;

	/* A number as "%ld" reads it: blanks before it and whatever follows it are let be. */
	if (!count || sscanf(buf, "%ld", &intv) != 1 || intv < -1)
		return -EINVAL;
	disk_block_events(disk);
	disk->ev->poll_msecs = intv;
	__disk_unblock_events(disk, true);
	return (ssize_t)count;
}

constinit struct device_attribute dev_attr_events = __ATTR(events, 0444, disk_events_show, nullptr);
constinit struct device_attribute dev_attr_events_async =
	__ATTR(events_async, 0444, disk_events_async_show, nullptr);
constinit struct device_attribute dev_attr_events_poll_msecs =
	__ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);
constinit const struct attribute *disk_events_attrs[] = {
	&dev_attr_events.attr, &dev_attr_events_async.attr, &dev_attr_events_poll_msecs.attr, nullptr,
};

int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
	struct disk_events *ev;
	int ret = param_set_ulong(val, kp);

	if (ret < 0)
		return ret;
	MutexGuard guard(disk_events_mutex);
	list_for_each_entry(ev, &disk_events, node)
		disk_flush_events(ev->disk, 0);
	return 0;
}

constinit const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
	.flags = 0,
	.set = disk_events_set_dfl_poll_msecs,
	.get = param_get_ulong,
	.free = nullptr,
};

module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs, 0644);

/* A disk whose driver reports events gets its state, blocked until the disk is up. */
void disk_alloc_events(struct gendisk *disk)
{
	if (!disk->fops->check_events)
		return;
	auto *ev = (struct disk_events *)kzalloc(sizeof(struct disk_events), GFP_KERNEL);
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->disk_name);
		return;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	ev->block = 1;
	ev->poll_msecs = -1;
	INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
	disk->ev = ev;
}

void disk_add_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	if (sysfs_create_files(&disk_to_dev(disk)->kobj, disk_events_attrs) < 0)
		pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
	{
		MutexGuard guard(disk_events_mutex);
		list_add_tail(&disk->ev->node, &disk_events);
	}
	/* Polling starts at once. */
	__disk_unblock_events(disk, true);
}

void disk_del_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	disk_block_events(disk);
	{
		MutexGuard guard(disk_events_mutex);
		list_del_init(&disk->ev->node);
	}
	sysfs_remove_files(&disk_to_dev(disk)->kobj, disk_events_attrs);
}

void disk_release_events(struct gendisk *disk)
{
	/* Only the block taken at removal may be left. */
	WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
	kfree(disk->ev);
	disk->ev = nullptr;
}

} // namespace

extern "C" {

constinit struct class_ block_class = {.name = "block"};
DEFINE_MUTEX(block_class_lock);
LIST_HEAD(all_disks);

/*
 * Major 0 asks for a free one: the highest empty chain from 254 down to 1.
 * A given major is taken as it is; it only has to be free.
 */
int register_blkdev(unsigned int major, const char *name)
{
	MutexGuard guard(major_names_lock);
	int ret = 0;

	if (!major) {
		for (major = BLKDEV_MAJOR_HASH_SIZE - 1; major > 0; major--)
			if (!major_names[major])
				break;
		if (!major) {
			printk("register_blkdev: failed to get major for %s\n", name);
			return -EBUSY;
		}
		ret = (int)major;
	}
	auto *p = static_cast<struct blk_major_name *>(kmalloc(sizeof(struct blk_major_name), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->next = nullptr;
	p->major = (int)major;
	strscpy(p->name, name, sizeof(p->name));
	struct blk_major_name **n = &major_names[major % BLKDEV_MAJOR_HASH_SIZE];
	for (; *n; n = &(*n)->next) {
		if ((*n)->major == (int)major) {
			printk("register_blkdev: cannot get major %d for %s\n", (int)major, name);
			kfree(p);
			return -EBUSY;
		}
	}
	*n = p;
	return ret;
}
EXPORT_SYMBOL(register_blkdev);

/*
 * Only the entry of that major under that name goes. The entry keeps a
 * long name cut short, so the name given back is compared as far as kept.
 */
void unregister_blkdev(unsigned int major, const char *name)
{
	MutexGuard guard(major_names_lock);
	struct blk_major_name **n = &major_names[major % BLKDEV_MAJOR_HASH_SIZE];

	while (*n && (*n)->major != (int)major)
		n = &(*n)->next;
	if (!*n || strncmp((*n)->name, name, sizeof((*n)->name) - 1)) {
		WARN_ON(1);
		return;
	}
	struct blk_major_name *p = *n;
	*n = p->next;
	kfree(p);
}
EXPORT_SYMBOL(unregister_blkdev);

/* The block section of /proc/devices: position i lists chain i. */
void blkdev_show(struct seq_file *seqf, loff_t offset)
{
	if (offset < 0 || offset >= (loff_t)BLKDEV_MAJOR_HASH_SIZE)
		return;
	MutexGuard guard(major_names_lock);
	for (struct blk_major_name *p = major_names[offset]; p; p = p->next)
		seq_printf(seqf, "%3d %s\n", p->major, p->name);
}

struct gendisk *alloc_disk_node(int minors, int node_id)
{
	struct gendisk *disk = (struct gendisk *)kzalloc_node(sizeof(*disk), GFP_KERNEL, node_id);

	if (!disk)
		return nullptr;
	disk->minors = minors;
	disk->node_id = node_id;
	disk->part_tbl = (struct disk_part_tbl *)kzalloc_node(sizeof(struct disk_part_tbl) + sizeof(struct hd_struct *),
							      GFP_KERNEL, node_id);
	struct device *ddev = (struct device *)kzalloc(sizeof(*ddev), GFP_KERNEL);
	if (!disk->part_tbl || !ddev) {
		kfree(ddev);
		kfree(disk->part_tbl);
		kfree(disk);
		return nullptr;
	}
	disk->part_tbl->len = 1;
	disk->part_tbl->part[0] = &disk->part0;
	disk->part0.disk = disk;
	seqcount_init(&disk->part0.nr_sects_seq);
	atomic_set(&disk->part0.ref, 1);
	atomic_set(&disk->sync_io, 0);
	atomic_set(&disk->mem_ref, 1);
	INIT_LIST_HEAD(&disk->list);
	rand_initialize_disk(disk);
	/* From here on the disk is counted through its device, added or not. */
	device_initialize(ddev);
	ddev->class_ = &block_class;
	ddev->type = &disk_type;
	ddev->driver_data = &disk->part0;
	disk->part0.__dev = ddev;
	return disk;
}
EXPORT_SYMBOL(alloc_disk_node);

struct gendisk *alloc_disk(int minors)
{
	return alloc_disk_node(minors, -1);
}
EXPORT_SYMBOL(alloc_disk);

/*
 * A reference on the disk's device and on its driver's module, or none
 * when the disk has no driver, the module is going or the device is.
 */
struct kobject *get_disk(struct gendisk *disk)
{
	if (!disk->fops)
		return nullptr;
	struct module *owner = disk->fops->owner;
	if (!try_module_get(owner))
		return nullptr;
	struct kobject *kobj = &disk_to_dev(disk)->kobj;
	if (!kref_get_unless_zero(&kobj->kref)) {
		module_put(owner);
		return nullptr;
	}
	return kobj;
}
EXPORT_SYMBOL(get_disk);

void put_disk(struct gendisk *disk)
{
	if (disk)
		put_device(disk_to_dev(disk));
}
EXPORT_SYMBOL(put_disk);

void disk_block_events(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	bool cancel;

	if (!ev)
		return;
	/* The first blocker's cancellation is over before any later one goes on. */
	MutexGuard guard(ev->block_mutex);
	{
		SpinLockIrqSave lock(ev->lock);
		cancel = !ev->block++;
	}
	if (cancel)
		cancel_delayed_work_sync(&ev->dwork);
}
EXPORT_SYMBOL(disk_block_events);

void disk_unblock_events(struct gendisk *disk)
{
	if (disk->ev)
		__disk_unblock_events(disk, false);
}
EXPORT_SYMBOL(disk_unblock_events);

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
	struct disk_events *ev = disk->ev;

	if (!ev)
		return;
	SpinLockIrq guard(ev->lock);
	ev->clearing |= mask;
	if (!ev->block)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}
EXPORT_SYMBOL(disk_flush_events);

unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask)
{
	const struct block_device_operations *bdops = disk->fops;
	struct disk_events *ev = disk->ev;
	unsigned int pending, clearing = mask;

	if (!ev) {
		/* A driver of the older interface only tells whether the medium changed. */
		if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed && bdops->media_changed(disk))
			return DISK_EVENT_MEDIA_CHANGE;
		return 0;
	}
	disk_block_events(disk);
	{
		SpinLockIrq guard(ev->lock);
		clearing |= ev->clearing;
		ev->clearing = 0;
	}
	disk_check_events(ev, &clearing);
	bool again;
	{
		SpinLockIrq guard(ev->lock);
		again = ev->clearing != 0;
	}
	__disk_unblock_events(disk, again);
	{
		SpinLockIrq guard(ev->lock);
		pending = ev->pending & mask;
		ev->pending &= ~mask;
	}
	WARN_ON_ONCE(clearing & mask);
	return pending;
}
EXPORT_SYMBOL(disk_clear_events);

/* The disk's memory and table go with the last of the disk and its deleted partitions' releases. */
void disk_put_memory(struct gendisk *disk)
{
	if (atomic_dec_and_test(&disk->mem_ref)) {
		kfree(disk->part_tbl);
		kfree(disk);
	}
}

struct device *disk_to_dev(struct gendisk *disk)
{
	return disk->part0.__dev;
}
EXPORT_SYMBOL(disk_to_dev);

dev_t part_devt(struct hd_struct *part)
{
	if (part->__dev && part->__dev->devt)
		return part->__dev->devt;
	return MKDEV(part->disk->major, part->disk->first_minor + part->partno);
}
EXPORT_SYMBOL(part_devt);

/*
 * A partition's number: within the disk's own minors when it fits, else
 * one taken under the extended major.
 */
int blk_alloc_devt(struct hd_struct *part, dev_t *devt)
{
	struct gendisk *disk = part->disk;
	int idx;

	if (part->partno < disk->minors) {
		*devt = MKDEV(disk->major, disk->first_minor + part->partno);
		return 0;
	}
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&ext_devt_lock);
	idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT);
	spin_unlock_bh(&ext_devt_lock);
	idr_preload_end();
	if (idx < 0)
		return idx == -ENOSPC ? -EBUSY : idx;
	*devt = MKDEV(BLOCK_EXT_MAJOR, (unsigned int)idx);
	return 0;
}

void blk_free_devt(dev_t devt)
{
	if (devt == MKDEV(0, 0))
		return;
	if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
		spin_lock_bh(&ext_devt_lock);
		idr_remove(&ext_devt_idr, (int)MINOR(devt));
		spin_unlock_bh(&ext_devt_lock);
	}
}

/*
 * A deleted disk or partition keeps its extended number until its last
 * reference goes, but lookups of the number find nothing from its
 * deletion on: an open must not reach a removed disk's driver.
 */
void blk_invalidate_devt(dev_t devt)
{
	if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
		spin_lock_bh(&ext_devt_lock);
		idr_replace(&ext_devt_idr, nullptr, (int)MINOR(devt));
		spin_unlock_bh(&ext_devt_lock);
	}
}

/*
 * Makes room for partition @partno: a larger table is published whole and
 * the old one freed once lock-free lookups are done with it.
 */
int disk_expand_part_tbl(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *old = disk->part_tbl, *tbl;
	const int max = disk_max_parts(disk), target = partno + 1;
	int len = old ? old->len : 0;

	if (target < 0 || (max && target > max))
		return -EINVAL;
	if (target <= len)
		return 0;
	tbl = (struct disk_part_tbl *)kzalloc_node(sizeof(*tbl) + (size_t)target * sizeof(tbl->part[0]), GFP_KERNEL,
						   disk->node_id);
	if (!tbl)
		return -ENOMEM;
	tbl->len = target;
	for (int i = 0; i < len; i++)
		tbl->part[i] = old->part[i];
	rcu_assign_pointer(disk->part_tbl, tbl);
	if (old) {
		WRITE_ONCE(old->last_lookup, nullptr);
		kfree_rcu(old, callback_head);
	}
	return 0;
}

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
	struct hd_struct *part = nullptr;

	rcu_read_lock();
	struct disk_part_tbl *tbl = READ_ONCE(disk->part_tbl);
	if (partno >= 0 && tbl && partno < tbl->len)
		part = READ_ONCE(tbl->part[partno]);
	rcu_read_unlock();
	return part;
}
EXPORT_SYMBOL(disk_get_part);

/* Writes back a partition's dirty data and drops its caches (a mounted file system's too). */
int invalidate_partition(struct gendisk *disk, int partno)
{
	struct block_device *bdev = bdget_disk(disk, partno);
	int res = 0;

	if (bdev) {
		fsync_bdev(bdev);
		res = __invalidate_device(bdev, true);
		bdput(bdev);
	}
	return res;
}
EXPORT_SYMBOL(invalidate_partition);

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags)
{
	piter->disk = disk;
	piter->part = nullptr;
	piter->flags = flags;
	if (flags & DISK_PITER_REVERSE)
		piter->idx = disk->part_tbl ? disk->part_tbl->len - 1 : 0;
	else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
		piter->idx = 0;
	else
		piter->idx = 1;
}
EXPORT_SYMBOL_GPL(disk_part_iter_init);

/* The next partition the flags select, held until the next call or the exit, or none at the end. */
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter)
{
	int inc, end;

	put_device(piter->part ? piter->part->__dev : nullptr);
	piter->part = nullptr;
	rcu_read_lock();
	struct disk_part_tbl *tbl = READ_ONCE(piter->disk->part_tbl);
	if (!tbl) {
		rcu_read_unlock();
		return nullptr;
	}
	if (piter->flags & DISK_PITER_REVERSE) {
		inc = -1;
		end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
	} else {
		inc = 1;
		end = tbl->len;
	}
	for (; piter->idx != end; piter->idx += inc) {
		struct hd_struct *part = READ_ONCE(tbl->part[piter->idx]);

		if (!part)
			continue;
		if (!part->nr_sects && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
		    !(piter->flags & DISK_PITER_INCL_EMPTY_PART0 && piter->idx == 0))
			continue;
		/* Seen in the table within this read section: its release waits for us. */
		get_device(part->__dev);
		piter->part = part;
		piter->idx += inc;
		break;
	}
	rcu_read_unlock();
	return piter->part;
}
EXPORT_SYMBOL_GPL(disk_part_iter_next);

void disk_part_iter_exit(struct disk_part_iter *piter)
{
	put_device(piter->part ? piter->part->__dev : nullptr);
	piter->part = nullptr;
}
EXPORT_SYMBOL_GPL(disk_part_iter_exit);

/*
 * The partition holding @sector, else the whole disk: runs for every
 * accounted request, so it takes no lock and first tries the partition the
 * last lookup found. The caller holds the RCU read lock.
 */
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector)
{
	return disk_map_sector_rcu_inline(disk, sector);
}
EXPORT_SYMBOL(disk_map_sector_rcu);

/* Registers the disk: its number range, class device, queue files and partitions. */
void device_add_disk(struct device *parent, struct gendisk *disk)
{
	char buf[BDEVNAME_SIZE];

	WARN_ON(disk->minors && !(disk->major || disk->first_minor));
	WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));
	disk->flags |= GENHD_FL_UP;
	disk->part0.partno = 0;
	disk->part0.stamp = jiffies;

	/* Within the disk's own minors, else (a disk without any) under the extended major. */
	dev_t devt;
	if (blk_alloc_devt(&disk->part0, &devt)) {
		WARN_ON(1);
		return;
	}
	disk->major = (int)MAJOR(devt);
	disk->first_minor = (int)MINOR(devt);

	struct device *ddev = disk_to_dev(disk);
	ddev->parent = parent;
	ddev->devt = devt;
	if (disk->minors)
		blk_register_region(disk_devt(disk), (unsigned long)disk->minors, nullptr, exact_match, exact_lock, disk);
	dev_set_name(ddev, "%s", disk->disk_name);
	/*
	 * The state exists before the first scan: that scan's open clears what
	 * the driver reports for a newly added medium, still blocked from polling.
	 */
	disk_alloc_events(disk);
	/* User space hears of the disk and its partitions once the first scan is over. */
	dev_set_uevent_suppress(ddev, 1);
	if (device_add(ddev)) {
		if (disk->minors)
			blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);
		/* Never unblocked: the disk goes without events rather than with a block left over. */
		disk_release_events(disk);
		return;
	}
	if (block_depr)
		sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
	/* Resuming the disk's devices must not wait for I/O to the disk itself. */
	pm_runtime_set_memalloc_noio(ddev, true);
	disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
	{
		MutexGuard guard(block_class_lock);
		list_add_tail(&disk->list, &all_disks);
	}
	if (disk->queue) {
		disk->queue->disk = disk;
		bdi_register_owner(disk->queue->backing_dev_info, ddev);
		blk_register_queue(disk);
		/* An open device of the disk may look at the queue until the disk itself goes. */
		if (!WARN_ON(!blk_get_queue(disk->queue)))
			disk->held_queue = disk->queue;
		struct device *bdi_dev = disk->queue->backing_dev_info->dev;
		WARN_ON(!bdi_dev || sysfs_create_link(&ddev->kobj, &bdi_dev->kobj, "bdi"));
		blk_integrity_add(disk);
	}
	register_disk_partitions(disk);
	dev_set_uevent_suppress(ddev, 0);
	kobject_uevent(&ddev->kobj, KOBJ_ADD);
	{
		struct disk_part_iter piter;
		struct hd_struct *part;

		disk_part_iter_init(&piter, disk, 0);
		while ((part = disk_part_iter_next(&piter)))
			kobject_uevent(&part->__dev->kobj, KOBJ_ADD);
		disk_part_iter_exit(&piter);
	}
	disk_add_events(disk);
	printk(KERN_DEBUG "add_disk: %s\n", disk_name(disk, 0, buf));
}
EXPORT_SYMBOL(device_add_disk);

void del_gendisk(struct gendisk *disk)
{
	disk_del_events(disk);
	struct block_device *bdev = bdget_disk(disk, 0);

	if (bdev) {
		/* What a partition's cache still holds dirty reaches the disk before the partition goes. */
		for (int i = disk->part_tbl->len - 1; i > 0; i--)
			if (disk_get_part(disk, i))
				invalidate_partition(disk, i);
		{
			MutexGuard guard(bdev->bd_mutex);
			/*
			 * Down before the partitions go: a rescan or partition request
			 * through a whole-disk device still open, coming after this,
			 * creates none under the disk being removed.
			 */
			disk->flags &= ~GENHD_FL_UP;
			/* Open partitions keep their records (their openers hold them) but leave the table. */
			for (int i = disk->part_tbl->len - 1; i > 0; i--) {
				struct hd_struct *part = disk->part_tbl->part[i];

				if (part)
					bdev_unhash_inode(part_devt(part));
				delete_partition(disk, i);
			}
		}
		invalidate_partition(disk, 0);
		/* Evicted by this put unless opened: its i_wb is the root context of this disk's queue. */
		remove_inode_hash(bdev->bd_inode);
		bdput(bdev);
	}
	struct device *ddev = disk_to_dev(disk);
	if (disk->queue) {
		blk_integrity_del(disk);
		if (device_is_registered(ddev))
			sysfs_remove_link(&ddev->kobj, "bdi");
		blk_unregister_queue(disk);
	}
	{
		MutexGuard guard(block_class_lock);
		list_del_init(&disk->list);
	}
	set_capacity(disk, 0);
	disk->flags &= ~GENHD_FL_UP;
	if (!device_is_registered(ddev))
		return;
	if (disk->minors)
		blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);
	else
		blk_invalidate_devt(disk_devt(disk));
	/* A driver's later look at the removed disk finds no stale totals. */
	memset(&disk->part0.dkstats, 0, sizeof(disk->part0.dkstats));
	disk->part0.stamp = 0;
	kobject_put(disk->part0.holder_dir);
	disk->part0.holder_dir = nullptr;
	kobject_put(disk->slave_dir);
	disk->slave_dir = nullptr;
	if (block_depr)
		sysfs_remove_link(block_depr, kobject_name(&ddev->kobj));
	pm_runtime_set_memalloc_noio(ddev, false);
	/* The record stays until its last reference (put_disk and the openers') goes. */
	device_del(ddev);
}
EXPORT_SYMBOL(del_gendisk);

/*
 * The disk holding this device number, with a reference on it and on its
 * driver's module (put_disk and module_put drop them), and the partition
 * number inside it.
 */
struct gendisk *get_gendisk(dev_t devt, int *partno)
{
	struct gendisk *disk = nullptr;

	if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
		struct kobject *kobj = kobj_lookup(bdev_map, devt, partno);

		if (kobj)
			disk = dev_to_disk(kobj_to_dev(kobj));
	} else {
		spin_lock_bh(&ext_devt_lock);
		auto *part = static_cast<struct hd_struct *>(idr_find(&ext_devt_idr, (int)MINOR(devt)));
		if (part && get_disk(part->disk)) {
			*partno = part->partno;
			disk = part->disk;
		}
		spin_unlock_bh(&ext_devt_lock);
	}
	return disk;
}
EXPORT_SYMBOL(get_gendisk);

void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data)
{
	kobj_map(bdev_map, devt, range, module, probe, lock, data);
}
EXPORT_SYMBOL(blk_register_region);

void blk_unregister_region(dev_t devt, unsigned long range)
{
	kobj_unmap(bdev_map, devt, range);
}
EXPORT_SYMBOL(blk_unregister_region);

/*
 * The number of partition partno of the disk called name, for finding the
 * root device: within the disk's own minors it is known before the
 * partition is (the caller may wait for it to appear); beyond them only an
 * existing partition has one.
 */
dev_t blk_lookup_devt(const char *name, int partno)
{
	struct gendisk *disk;

	MutexGuard guard(block_class_lock);
	list_for_each_entry(disk, &all_disks, list) {
		if (strcmp(disk->disk_name, name))
			continue;
		if (partno >= 0 && partno < disk->minors)
			return MKDEV(disk->major, (unsigned int)(disk->first_minor + partno));
		struct hd_struct *part = disk_get_part(disk, partno);
		return part ? part_devt(part) : 0;
	}
	return 0;
}
EXPORT_SYMBOL(blk_lookup_devt);

/* A change of the whole disk's switch is announced before the partitions follow it. */
void set_disk_ro(struct gendisk *disk, int flag)
{
	if (disk->part0.policy != flag) {
		char event[] = "DISK_RO=1";
		char *envp[] = {event, nullptr};

		if (!flag)
			event[8] = '0';
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
		disk->part0.policy = flag;
	}
	/* The table may be replaced by a larger one meanwhile: the old one lives until the readers are done. */
	rcu_read_lock();
	const struct disk_part_tbl *tbl = READ_ONCE(disk->part_tbl);
	for (int i = 0; tbl && i < tbl->len; i++)
		if (struct hd_struct *part = READ_ONCE(tbl->part[i]))
			part->policy = flag;
	rcu_read_unlock();
}
EXPORT_SYMBOL(set_disk_ro);

void set_device_ro(struct block_device *bdev, int flag)
{
	bdev->bd_part->policy = flag;
}
EXPORT_SYMBOL(set_device_ro);

int get_disk_ro(struct gendisk *disk)
{
	return disk ? disk->part0.policy : 0;
}
EXPORT_SYMBOL(get_disk_ro);

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);

	part_round_stats(0, p);
	return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", p->dkstats.ios[0],
		       p->dkstats.merges[0], (unsigned long long)p->dkstats.sectors[0],
		       (unsigned int)p->dkstats.ticks[0], p->dkstats.ios[1], p->dkstats.merges[1],
		       (unsigned long long)p->dkstats.sectors[1], (unsigned int)p->dkstats.ticks[1],
		       (unsigned int)(p->in_flight[0] + p->in_flight[1]), (unsigned int)p->dkstats.io_ticks,
		       (unsigned int)p->dkstats.time_in_queue);
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);

	return sprintf(buf, "%8u %8u\n", (unsigned int)p->in_flight[0], (unsigned int)p->in_flight[1]);
}

ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->nr_sects);
}

ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}

} // extern "C"

namespace {
int __init genhd_device_init(void)
{
	block_class.dev_kobj = sysfs_dev_block_kobj;
	int error = class_register(&block_class);
	if (error)
		return error;
	bdev_map = kobj_map_init(base_probe, &block_class_lock);
	register_blkdev(BLOCK_EXT_MAJOR, "blkext");
	/* /sys/block keeps a link to every disk. */
	block_depr = kobject_create_and_add("block", nullptr);
	return 0;
}

int __init proc_genhd_init(void)
{
	proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
	proc_create("partitions", 0, nullptr, &proc_partitions_operations);
	return 0;
}
} // namespace
subsys_initcall(genhd_device_init);
device_initcall(proc_genhd_init);

extern "C" {

/* Root by "PARTUUID=": the first partition whose UUID begins with uuid, moved by offset. */
dev_t root_find_partuuid(const char *uuid, int len, int offset)
{
	struct gendisk *disk;

	MutexGuard guard(block_class_lock);
	list_for_each_entry(disk, &all_disks, list) {
		for (int i = 1; i < disk->part_tbl->len; i++) {
			struct hd_struct *part = disk->part_tbl->part[i];

			if (!part || !part->info || strncasecmp(part->info->uuid, uuid, (size_t)len))
				continue;
			struct hd_struct *target = disk_get_part(disk, i + offset);
			return target && target->nr_sects ? part_devt(target) : 0;
		}
	}
	return 0;
}

/*
 * The list printed before the panic when no root device was found: each
 * shown disk, its driver, and its partitions under it.
 */
void printk_all_partitions(void)
{
	for_each_part(DISK_PITER_INCL_PART0, [](struct gendisk *disk, struct hd_struct *hd) {
		char name[BDEVNAME_SIZE], devt[16];
		const dev_t dev = part_devt(hd);
		const char *driver = nullptr;

		if (!get_capacity(disk) || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
			return;
		if (MAJOR(dev) <= 0xff && MINOR(dev) <= 0xff)
			snprintf(devt, sizeof(devt), "%02x%02x", MAJOR(dev), MINOR(dev));
		else
			snprintf(devt, sizeof(devt), "%03x:%05x", MAJOR(dev), MINOR(dev));
		if (!hd->partno) {
			struct device *parent = disk_to_dev(disk)->parent;

			if (parent && parent->driver)
				driver = parent->driver->name;
		}
		printk("%s%-9s %10llu %s %s%s%s\n", hd->partno ? "  " : "", devt, (unsigned long long)(hd->nr_sects >> 1),
		       disk_name(disk, hd->partno, name), hd->info ? hd->info->uuid : "",
		       hd->partno ? "" : driver ? " driver: " : " (driver?)", driver ? driver : "");
	});
}

} // extern "C"
