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
#include <varno/string.h>
#include <varno/lock_guard.h>
#include <varno/bug.h>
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

	if (err || v > 0xffffffffUL)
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
	unsigned long kb, max_hw_kb = queue_max_hw_sectors(q) >> 1;
	ssize_t ret = queue_var_store(&kb, page, count);

	if (ret < 0)
		return ret;
	/* A device limit below the hardware's caps it too. */
	if (q->limits.max_dev_sectors && (q->limits.max_dev_sectors >> 1) < max_hw_kb)
		max_hw_kb = q->limits.max_dev_sectors >> 1;
	if (kb > max_hw_kb || kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	SpinLockIrq guard(*q->queue_lock);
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
/*
 * A queue flag a user switches with a number: non-zero sets it, 0 clears it
 * (inverted: the reverse). Every switch here changes the flags under the
 * queue lock, against drivers changing them under it, and atomically,
 * against the setters that change them without it.
 */
ssize_t queue_flag_store(struct request_queue *q, const char *page, size_t count, unsigned int flag,
			 bool inverted)
{
	unsigned long val;
	ssize_t ret = queue_var_store(&val, page, count);

	if (ret < 0)
		return ret;
	SpinLockIrq guard(*q->queue_lock);
	if (!val == inverted)
		blk_queue_flag_set(flag, q);
	else
		blk_queue_flag_clear(flag, q);
	return ret;
}
ssize_t rotational_store(struct request_queue *q, const char *page, size_t count)
{
	return queue_flag_store(q, page, count, QUEUE_FLAG_NONROT, true);
}
ssize_t iostats_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%d\n", !!(q->queue_flags & (1UL << QUEUE_FLAG_IO_STAT)));
}
ssize_t iostats_store(struct request_queue *q, const char *page, size_t count)
{
	return queue_flag_store(q, page, count, QUEUE_FLAG_IO_STAT, false);
}
ssize_t add_random_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%d\n", !!(q->queue_flags & (1UL << QUEUE_FLAG_ADD_RANDOM)));
}
ssize_t add_random_store(struct request_queue *q, const char *page, size_t count)
{
	return queue_flag_store(q, page, count, QUEUE_FLAG_ADD_RANDOM, false);
}
ssize_t dax_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%d\n", !!(q->queue_flags & (1UL << QUEUE_FLAG_DAX)));
}
/* 0: complete anywhere; 1: in the submitting processor's group; 2: on that very processor. */
ssize_t rq_affinity_show(struct request_queue *q, char *page)
{
	const unsigned long set = (q->queue_flags >> QUEUE_FLAG_SAME_COMP) & 1;
	const unsigned long force = (q->queue_flags >> QUEUE_FLAG_SAME_FORCE) & 1;

	return sprintf(page, "%lu\n", set << force);
}
ssize_t rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long val;
	ssize_t ret = queue_var_store(&val, page, count);

	if (ret < 0)
		return ret;
	SpinLockIrq guard(*q->queue_lock);
	if (val == 2) {
		blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_set(QUEUE_FLAG_SAME_FORCE, q);
	} else if (val == 1) {
		blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
	} else if (val == 0) {
		blk_queue_flag_clear(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
	}
	return ret;
}
ssize_t read_ahead_kb_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%lu\n", q->backing_dev_info->ra_pages << (PAGE_SHIFT - 10));
}
ssize_t read_ahead_kb_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long kb;
	ssize_t ret = queue_var_store(&kb, page, count);

	if (ret < 0)
		return ret;
	q->backing_dev_info->ra_pages = kb >> (PAGE_SHIFT - 10);
	return ret;
}
ssize_t max_integrity_segments_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", (unsigned int)q->limits.max_integrity_segments);
}
/* Without clustering no segment is larger than a page. */
ssize_t max_segment_size_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", q->limits.cluster ? q->limits.max_segment_size : (unsigned int)PAGE_SIZE);
}
ssize_t minimum_io_size_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", q->limits.io_min);
}
ssize_t optimal_io_size_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", q->limits.io_opt);
}
ssize_t write_cache_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%s\n", (q->flush_flags & QUEUE_FLUSH_CACHE) ? "write back" : "write through");
}
/*
 * A user may say the device's cache is not volatile ("write through",
 * "none"): no flushes are sent from then on; or that it is ("write back").
 */
ssize_t write_cache_store(struct request_queue *q, const char *page, size_t count)
{
	bool set;

	if (!strncmp(page, "write back", 10))
		set = true;
	else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
		set = false;
	else
		return -EINVAL;
	SpinLockIrq guard(*q->queue_lock);
	if (set)
		q->flush_flags |= QUEUE_FLUSH_CACHE;
	else
		q->flush_flags &= ~QUEUE_FLUSH_CACHE;
	return (ssize_t)count;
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
	SpinLockIrq guard(*q->queue_lock);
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
	SpinLockIrq guard(*q->queue_lock);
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
	QUEUE_RW(nr_requests),
	QUEUE_RW(read_ahead_kb),
	QUEUE_RO(max_hw_sectors_kb),
	QUEUE_RW(max_sectors_kb),
	QUEUE_RO(max_segments),
	QUEUE_RO(max_integrity_segments),
	QUEUE_RO(max_segment_size),
	QUEUE_RW(scheduler),
	{.attr = {.name = "hw_sector_size", .mode = 0444}, .show = logical_block_size_show, .store = nullptr},
	QUEUE_RO(logical_block_size),
	QUEUE_RO(physical_block_size),
	QUEUE_RO(minimum_io_size),
	QUEUE_RO(optimal_io_size),
	QUEUE_RO(discard_granularity),
	QUEUE_RW(discard_max_bytes),
	QUEUE_RO(discard_max_hw_bytes),
	QUEUE_RO(discard_zeroes_data),
	QUEUE_RO(write_same_max_bytes),
	QUEUE_RW(rotational),
	QUEUE_RW(nomerges),
	QUEUE_RW(rq_affinity),
	QUEUE_RW(iostats),
	QUEUE_RW(add_random),
	QUEUE_RW(io_poll),
	QUEUE_RW(write_cache),
	QUEUE_RO(dax),
};

constexpr unsigned int NR_QUEUE_ENTRIES = sizeof(queue_entries) / sizeof(queue_entries[0]);

/* The entries' attributes, in the same order, and the closing null. */
struct queue_attr_list {
	struct attribute *attrs[NR_QUEUE_ENTRIES + 1];

	consteval queue_attr_list() : attrs{}
	{
		for (unsigned int i = 0; i < NR_QUEUE_ENTRIES; i++)
			attrs[i] = &queue_entries[i].attr;
		attrs[NR_QUEUE_ENTRIES] = nullptr;
	}
};
constinit queue_attr_list default_attrs;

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

	blk_exit_queue(q);
	if (!q->mq_ops)
		blk_exit_rl(&q->root_rl);
	/* The contexts outlive the teardown: the mq directory may still be there, its files answering -ENOENT. */
	blk_mq_release(q);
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
	.default_attrs = default_attrs.attrs,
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

	/* Every caller hands a disk with a queue. */
	if (WARN_ON(!q))
		return -ENXIO;
	int ret = blk_trace_init_sysfs(dev);
	if (ret)
		return ret;
	ret = kobject_add(&q->kobj, &dev->kobj, "%s", "queue");
	if (ret) {
		blk_trace_remove_sysfs(dev);
		return ret;
	}
	kobject_uevent(&q->kobj, KOBJ_ADD);
	if (q->mq_ops) {
		ret = blk_mq_register_dev(dev, q);
		if (ret) {
			kobject_uevent(&q->kobj, KOBJ_REMOVE);
			kobject_del(&q->kobj);
			blk_trace_remove_sysfs(dev);
			return ret;
		}
	}
	blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
	if (q->request_fn && q->elevator) {
		{
			MutexGuard guard(q->sysfs_lock);
			ret = elv_register_queue(q);
			if (ret)
				blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
		}
		/*
		 * Undone with sysfs_lock let go: removing the directory waits for
		 * the writers already inside its files, which take that lock.
		 */
		if (ret) {
			kobject_uevent(&q->kobj, KOBJ_REMOVE);
			kobject_del(&q->kobj);
			blk_trace_remove_sysfs(dev);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(blk_register_queue);

void blk_unregister_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (WARN_ON(!q) || !(q->queue_flags & (1UL << QUEUE_FLAG_REGISTERED)))
		return;
	blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
	blk_trace_remove_sysfs(disk_to_dev(disk));
	/* Also when the queue was torn down first, which leaves it without mq_ops. */
	if (q->mq_sysfs_init_done)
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
