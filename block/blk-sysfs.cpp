/*
 * The "queue" directory of a disk: its limits and switches.
 */
#include <varno/blktrace_api.h>
#include <varno/blkdev.h>
#include <varno/blk-mq.h>
#include <varno/sysfs.h>
#include <varno/kobject.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/elevator.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include "blk.h"

namespace {

struct queue_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct request_queue *, char *);
	ssize_t (*store)(struct request_queue *, const char *, size_t);
};

ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
	unsigned long v;
	int err = kstrtoul(page, 10, &v);

	if (err || v > 0x7fffffffUL)
		return -EINVAL;
	*var = v;
	return (ssize_t)count;
}

ssize_t nr_requests_show(struct request_queue *q, char *page) { return sprintf(page, "%lu\n", q->nr_requests); }
ssize_t nr_requests_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nr;

	if (!q->request_fn && !q->mq_ops)
		return -EINVAL;
	ssize_t ret = queue_var_store(&nr, page, count);
	if (ret < 0)
		return ret;
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	int err = q->request_fn ? blk_update_nr_requests(q, (unsigned int)nr)
				: blk_mq_update_nr_requests(q, (unsigned int)nr);
	return err ? err : ret;
}
ssize_t logical_block_size_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", queue_logical_block_size(q));
}
ssize_t physical_block_size_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", q->limits.physical_block_size);
}
ssize_t max_sectors_kb_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", queue_max_sectors(q) >> 1);
}
ssize_t max_sectors_kb_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long kb;
	ssize_t ret = queue_var_store(&kb, page, count);

	if (ret < 0)
		return ret;
	if (kb > (queue_max_hw_sectors(q) >> 1) || kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	q->limits.max_sectors = (unsigned int)kb << 1;
	return ret;
}
ssize_t max_hw_sectors_kb_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", queue_max_hw_sectors(q) >> 1);
}
ssize_t max_segments_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", queue_max_segments(q));
}
ssize_t rotational_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%d\n", !(q->queue_flags & (1UL << QUEUE_FLAG_NONROT)));
}
ssize_t nomerges_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%lu\n", ((q->queue_flags >> QUEUE_FLAG_NOMERGES) & 1) << 1 |
					     ((q->queue_flags >> QUEUE_FLAG_NOXMERGES) & 1));
}
ssize_t nomerges_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nm;
	ssize_t ret = queue_var_store(&nm, page, count);

	if (ret < 0)
		return ret;
	blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
	blk_queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
	if (nm == 2)
		blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
	else if (nm)
		blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
	return ret;
}

ssize_t discard_granularity_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", q->limits.discard_granularity);
}
ssize_t discard_max_hw_bytes_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_hw_discard_sectors << 9);
}
ssize_t discard_max_bytes_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_discard_sectors << 9);
}
/* A user may lower the discards the block layer builds, in whole units of the device's granularity. */
ssize_t discard_max_bytes_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long long max_discard;
	int err = kstrtoull(page, 10, &max_discard);

	if (err || max_discard > 0xffffffffULL)
		return -EINVAL;
	if ((unsigned int)max_discard & (q->limits.discard_granularity - 1))
		return -EINVAL;
	max_discard >>= 9;
	if (max_discard > q->limits.max_hw_discard_sectors)
		max_discard = q->limits.max_hw_discard_sectors;
	q->limits.max_discard_sectors = (unsigned int)max_discard;
	return (ssize_t)count;
}
ssize_t discard_zeroes_data_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", q->limits.max_discard_sectors && q->limits.discard_zeroes_data ? 1U : 0U);
}
ssize_t write_same_max_bytes_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_write_same_sectors << 9);
}

ssize_t io_poll_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%d\n", !!(q->queue_flags & (1UL << QUEUE_FLAG_POLL)));
}
/* Only a driver that can look for its own completions lets waiters poll. */
ssize_t io_poll_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long poll_on;

	if (!q->mq_ops || !q->mq_ops->poll)
		return -EINVAL;
	ssize_t ret = queue_var_store(&poll_on, page, count);
	if (ret < 0)
		return ret;
	if (poll_on)
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_POLL, q);
	return ret;
}

/* Multi-queue queues run without an I/O scheduler and show "none". */
ssize_t scheduler_show(struct request_queue *q, char *page)
{
	return elv_iosched_show(q, page);
}
ssize_t scheduler_store(struct request_queue *q, const char *page, size_t count)
{
	return elv_iosched_store(q, page, count);
}

#define QUEUE_RO(_name) {.attr = {.name = #_name, .mode = 0444}, .show = _name##_show, .store = nullptr}
#define QUEUE_RW(_name) {.attr = {.name = #_name, .mode = 0644}, .show = _name##_show, .store = _name##_store}

constinit struct queue_sysfs_entry queue_entries[] = {
	QUEUE_RW(nr_requests),	    QUEUE_RO(logical_block_size), QUEUE_RO(physical_block_size),
	QUEUE_RW(max_sectors_kb),   QUEUE_RO(max_hw_sectors_kb),  QUEUE_RO(max_segments),
	QUEUE_RO(rotational),	    QUEUE_RW(nomerges),
	{.attr = {.name = "hw_sector_size", .mode = 0444}, .show = logical_block_size_show, .store = nullptr},
	QUEUE_RW(scheduler),
	QUEUE_RO(discard_granularity), QUEUE_RW(discard_max_bytes), QUEUE_RO(discard_max_hw_bytes),
	QUEUE_RO(discard_zeroes_data), QUEUE_RO(write_same_max_bytes), QUEUE_RW(io_poll),
};

constinit struct attribute *default_attrs[] = {
	&queue_entries[0].attr, &queue_entries[1].attr, &queue_entries[2].attr, &queue_entries[3].attr,
	&queue_entries[4].attr, &queue_entries[5].attr, &queue_entries[6].attr, &queue_entries[7].attr,
	&queue_entries[8].attr, &queue_entries[9].attr, &queue_entries[10].attr, &queue_entries[11].attr,
	&queue_entries[12].attr, &queue_entries[13].attr, &queue_entries[14].attr, &queue_entries[15].attr,
	nullptr,
};

ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);

	if (!entry->show)
		return -EIO;
	MutexGuard guard(q->sysfs_lock);
	if (blk_queue_dying(q))
		return -ENOENT;
	return entry->show(q, page);
}

ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);

	if (!entry->store)
		return -EIO;
	MutexGuard guard(q->sysfs_lock);
	if (blk_queue_dying(q))
		return -ENOENT;
	return entry->store(q, page, length);
}

constinit const struct sysfs_ops queue_sysfs_ops = {
	.show = queue_attr_show,
	.store = queue_attr_store,
};

/*
 * The last reference to the queue is gone (blk_cleanup_queue has torn it
 * down): lock-free readers that found it may still look, so its memory goes
 * after a grace period.
 */
void blk_release_queue(struct kobject *kobj)
{
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);

	if (!q->mq_ops)
		blk_exit_rl(&q->root_rl);
	percpu_ref_exit(&q->q_usage_counter);
	call_rcu(&q->callback_head, blk_free_queue_rcu);
}

} // namespace

/* The holder's owner may free it once this has run. */
extern "C" void dm_kobject_release(struct kobject *kobj)
{
	complete(&container_of(kobj, struct dm_kobject_holder, kobj)->completion);
}
EXPORT_SYMBOL_GPL(dm_kobject_release);

constinit const struct kobj_type blk_queue_ktype = {
	.release = blk_release_queue,
	.sysfs_ops = &queue_sysfs_ops,
	.default_attrs = default_attrs,
};

extern "C" {

void blk_free_queue_rcu(struct callback_head *rcu_head)
{
	kfree(container_of(rcu_head, struct request_queue, callback_head));
}

int blk_register_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct device *dev = disk_to_dev(disk);

	if (!q || !dev)
		return -ENXIO;
	int ret = kobject_add(&q->kobj, &dev->kobj, "%s", "queue");
	if (ret)
		return ret;
	kobject_uevent(&q->kobj, KOBJ_ADD);
	if (q->mq_ops) {
		ret = blk_mq_register_dev(dev, q);
		if (ret) {
			kobject_uevent(&q->kobj, KOBJ_REMOVE);
			kobject_del(&q->kobj);
			return ret;
		}
	}
	blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
	/* Tracing's settings are a convenience: the disk works without them. */
	if (blk_trace_init_sysfs(dev))
		pr_warn("%s: no block trace attributes\n", disk->disk_name);
	if (q->request_fn && q->elevator) {
		MutexGuard guard(q->sysfs_lock);
		ret = elv_register_queue(q);
		if (ret) {
			blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
			kobject_uevent(&q->kobj, KOBJ_REMOVE);
			kobject_del(&q->kobj);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(blk_register_queue);

void blk_unregister_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (!q || !(q->queue_flags & (1UL << QUEUE_FLAG_REGISTERED)))
		return;
	blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
	blk_trace_remove_sysfs(disk_to_dev(disk));
	if (q->mq_ops)
		blk_mq_unregister_dev(disk_to_dev(disk), q);
	if (q->request_fn && q->elevator) {
		MutexGuard guard(q->sysfs_lock);
		elv_unregister_queue(q);
	}
	kobject_uevent(&q->kobj, KOBJ_REMOVE);
	kobject_del(&q->kobj);
}
EXPORT_SYMBOL(blk_unregister_queue);

} // extern "C"
