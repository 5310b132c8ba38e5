/*
 * Queue entry: bios are checked, remapped from partitions to the whole disk,
 * split to the queue's limits and handed to the queue's make-request
 * function; requests are filled from bios, merged, accounted and completed
 * byte by byte.
 */
#include <varno/blktrace_api.h>
#include <varno/trace_events_block.h>
#include <varno/blkdev.h>
#include <varno/ioprio.h>
#include <varno/blk-integrity.h>
#include <varno/pm_runtime.h>
#include <varno/writeback.h>
#include <varno/timer.h>
#include <varno/iocontext.h>
#include <varno/blk-mq.h>
#include <varno/sprintf.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/idr.h>
#include <varno/jiffies.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/backing-dev.h>
#include <varno/lock_guard.h>
#include <varno/vmstat.h>
#include <varno/blk-cgroup.h>
#include <varno/rcupdate.h>
#include <varno/irqflags.h>
#include <varno/bug.h>
#include <varno/task_io_accounting_ops.h>
#include <varno/elevator.h>
#include <varno/list_sort.h>
#include <varno/blk_plug.h>
#include "blk.h"
#include "blk-stat.h"
#include "blk-cgroup-issue.h"

namespace {

DEFINE_IDA(blk_queue_ida);

/* The report of a bio reaching past its device's end, out of the submission's way. */
noinline __cold void report_beyond_eod(struct bio *bio, sector_t maxsector)
{
	char b[BDEVNAME_SIZE];

	printk(KERN_INFO "attempt to access beyond end of device\n");
	/* The whole operation word, as a signed number: an operation in its top bit prints negative. */
	printk(KERN_INFO "%s: rw=%d, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b), (int)bio->bi_opf,
	       (unsigned long long)bio_end_sector(bio), (unsigned long long)maxsector);
}

inline bool bio_check_eod(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	sector_t maxsector = (sector_t)(READ_ONCE(bdev->bd_inode->i_size) >> 9);
	unsigned int nr = bio_sectors(bio);

	/* A device whose size is not known (0) passes any bio: its driver judges it. */
	if (!nr || !maxsector)
		return true;
	if (unlikely(maxsector < nr || maxsector - nr < bio->bi_iter.bi_sector)) {
		report_beyond_eod(bio, maxsector);
		return false;
	}
	return true;
}

/* A partition's bio addresses the whole disk from here on; true when it was remapped. */
bool blk_partition_remap(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;

	if (!bio_sectors(bio) || bdev == bdev->bd_contains)
		return false;
	sector_t from = bio->bi_iter.bi_sector;

	bio->bi_iter.bi_sector += bdev->bd_part->start_sect;
	bio->bi_bdev = bdev->bd_contains;
	trace_block_bio_remap(bdev_get_queue(bio->bi_bdev), bio, bdev->bd_dev, from);
	return true;
}

bool generic_make_request_checks(struct bio *bio)
{
	struct request_queue *q;

	/* The end of the device first: a bio past it is refused whatever its queue. */
	if (!bio_check_eod(bio))
		goto end_io;
	q = bdev_get_queue(bio->bi_bdev);

	if (!q) {
		char b[BDEVNAME_SIZE];

		printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
		       bdevname(bio->bi_bdev, b), (unsigned long long)bio->bi_iter.bi_sector);
		goto end_io;
	}
	/* A whole-disk bio was checked against that disk already. */
	if (blk_partition_remap(bio) && !bio_check_eod(bio))
		goto end_io;
	if ((bio->bi_opf & (REQ_PREFLUSH | REQ_FUA)) && !(q->flush_flags & QUEUE_FLUSH_CACHE)) {
		/* No volatile cache: nothing to flush, and an empty flush is done at once. */
		bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
		if (!bio_sectors(bio)) {
			bio->bi_error = 0;
			bio_endio(bio);
			return false;
		}
	}
	/* Operations the device must have declared: a plain discard is not a secure erase. */
	switch (bio_op(bio)) {
	case REQ_OP_SECURE_ERASE:
		if (!blk_queue_secure_erase(q))
			goto not_supported;
		break;
	case REQ_OP_DISCARD:
		if (!blk_queue_discard(q))
			goto not_supported;
		break;
	case REQ_OP_WRITE_SAME:
		if (!q->limits.max_write_same_sectors)
			goto not_supported;
		break;
	default:
		break;
	}
	/* Schedulers keep their per-task data in it: every submitter gets one, made without sleeping. */
	WARN_ON_ONCE(irqs_disabled());
	if (unlikely(!current->io_context))
		create_task_io_context(current, GFP_ATOMIC, q->node);
	/* Throttling may hold the bio and issue it later. */
	if (!blkcg_bio_issue_check_inline(q, bio))
		return false;
	trace_block_bio_queue(q, bio);
	return true;
not_supported:
	bio->bi_error = -EOPNOTSUPP;
	bio_endio(bio);
	return false;
end_io:
	bio->bi_error = -EIO;
	bio_endio(bio);
	return false;
}

} // namespace

extern "C" {

struct workqueue_struct *kblockd_workqueue;
EXPORT_SYMBOL(kblockd_workqueue);

int kblockd_schedule_work(struct work_struct *work)
{
	return queue_work(kblockd_workqueue, work);
}
EXPORT_SYMBOL(kblockd_schedule_work);

int kblockd_schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, kblockd_workqueue, work);
}
EXPORT_SYMBOL(kblockd_schedule_work_on);

/* True when newly queued: work already pending keeps the time it was given. */
int kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_schedule_delayed_work);

int kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_schedule_delayed_work_on);

void blk_set_default_limits(struct queue_limits *lim)
{
	memset(lim, 0, sizeof(*lim));
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	lim->max_dev_sectors = 0;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->cluster = 1;
	lim->bounce_pfn = (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT);
}
EXPORT_SYMBOL(blk_set_default_limits);

/* The driver's largest discard: the block layer builds no larger ones until a user asks for less. */
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors)
{
	q->limits.max_hw_discard_sectors = max_discard_sectors;
	q->limits.max_discard_sectors = max_discard_sectors;
}
EXPORT_SYMBOL(blk_queue_max_discard_sectors);

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors)
{
	q->limits.max_write_same_sectors = max_write_same_sectors;
}
EXPORT_SYMBOL(blk_queue_max_write_same_sectors);

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
	q->limits.logical_block_size = size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_logical_block_size);

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.physical_block_size = size;
	if (q->limits.physical_block_size < q->limits.logical_block_size)
		q->limits.physical_block_size = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_physical_block_size);

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	struct queue_limits *limits = &q->limits;

	/* In sectors: the bytes of a 4 GiB limit would wrap to 0 in 32 bits. */
	if (max_hw_sectors < (PAGE_SIZE >> 9)) {
		max_hw_sectors = 1U << (PAGE_SHIFT - 9);
		printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_hw_sectors);
	}
	limits->max_hw_sectors = max_hw_sectors;
	unsigned int max = limits->max_dev_sectors ? limits->max_dev_sectors : max_hw_sectors;
	if (max > max_hw_sectors)
		max = max_hw_sectors;
	limits->max_sectors = max < BLK_DEF_MAX_SECTORS ? max : (unsigned int)BLK_DEF_MAX_SECTORS;
}
EXPORT_SYMBOL(blk_queue_max_hw_sectors);

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_segments);
	}
	q->limits.max_segments = max_segments;
}
EXPORT_SYMBOL(blk_queue_max_segments);

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_size);
	}
	q->limits.max_segment_size = max_size;
}
EXPORT_SYMBOL(blk_queue_max_segment_size);

void blk_queue_flag_set(unsigned int flag, struct request_queue *q)
{
	__atomic_or_fetch(&q->queue_flags, 1UL << flag, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(blk_queue_flag_set);

void blk_queue_flag_clear(unsigned int flag, struct request_queue *q)
{
	__atomic_and_fetch(&q->queue_flags, ~(1UL << flag), __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(blk_queue_flag_clear);

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
	struct request_queue *q = (struct request_queue *)kzalloc(sizeof(*q), gfp_mask);

	if (!q)
		return nullptr;
	q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp_mask);
	if (q->id < 0) {
		kfree(q);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->queue_head);
	INIT_LIST_HEAD(&q->requeue_list);
	INIT_LIST_HEAD(&q->tag_set_list);
	INIT_LIST_HEAD(&q->all_q_node);
	INIT_LIST_HEAD(&q->icq_list);
	q->node = node_id;
	spin_lock_init(&q->requeue_lock);
	spin_lock_init(&q->__queue_lock);
	q->queue_lock = &q->__queue_lock;
	mutex_init(&q->sysfs_lock);
	mutex_init(&q->mq_freeze_lock);
	init_waitqueue_head(&q->mq_freeze_wq);
	if (percpu_ref_init(&q->q_usage_counter, blk_queue_usage_counter_release, 0, gfp_mask)) {
		ida_simple_remove(&blk_queue_ida, (unsigned int)q->id);
		kfree(q);
		return nullptr;
	}
	q->backing_dev_info = (struct backing_dev_info *)kzalloc(sizeof(struct backing_dev_info), gfp_mask);
	if (!q->backing_dev_info || bdi_init(q->backing_dev_info)) {
		kfree(q->backing_dev_info);
		percpu_ref_exit(&q->q_usage_counter);
		ida_simple_remove(&blk_queue_ida, (unsigned int)q->id);
		kfree(q);
		return nullptr;
	}
	q->backing_dev_info->ra_pages = (128 * 1024) / PAGE_SIZE;
	q->backing_dev_info->name = "block";
	setup_timer(&q->backing_dev_info->laptop_mode_wb_timer, laptop_mode_timer_fn, (unsigned long)q);
	q->nr_requests = BLKDEV_MAX_RQ;
	q->nr_batching = BLK_BATCH_REQ;
	blk_queue_congestion_threshold(q);
	q->dma_alignment = 511;
	q->sg_reserved_size = 0x7fffffff;
	INIT_LIST_HEAD(&q->tag_busy_list);
	q->bio_split = fs_bio_set;
	blk_set_default_limits(&q->limits);
	q->queue_flags = (1UL << QUEUE_FLAG_IO_STAT) | (1UL << QUEUE_FLAG_SAME_COMP);
	/* The owner's reference; blk_cleanup_queue drops it. */
	kobject_init(&q->kobj, &blk_queue_ktype);
	if (blkcg_init_queue(q)) {
		bdi_destroy(q->backing_dev_info);
		kfree(q->backing_dev_info);
		percpu_ref_exit(&q->q_usage_counter);
		ida_simple_remove(&blk_queue_ida, (unsigned int)q->id);
		kfree(q);
		return nullptr;
	}
	return q;
}
EXPORT_SYMBOL(blk_alloc_queue_node);

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
	return blk_alloc_queue_node(gfp_mask, -1);
}
EXPORT_SYMBOL(blk_alloc_queue);

/*
 * A bio-based queue starts from the defaults: whatever limits were set
 * before are reset, and the driver sets its own afterwards.
 */
void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn)
{
	q->nr_requests = BLKDEV_MAX_RQ;
	q->make_request_fn = mfn;
	blk_queue_dma_alignment(q, 511);
	blk_queue_congestion_threshold(q);
	q->nr_batching = BLK_BATCH_REQ;
	blk_set_default_limits(&q->limits);
	/* Every page is reachable: nothing is bounced, and bounce pages would come without I/O. */
	blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
}
EXPORT_SYMBOL(blk_queue_make_request);

/*
 * Takes a usage reference unless the queue is frozen (waits) or dying
 * (-ENODEV). The wait is not cut short by a signal: a bio of a task being
 * killed (its last writeback among them) would fail with an I/O error only
 * because the queue was frozen for a moment.
 */
int blk_queue_enter(struct request_queue *q, bool nowait)
{
	for (;;) {
		if (blk_queue_dying(q))
			return -ENODEV;
		if (percpu_ref_tryget_live(&q->q_usage_counter))
			return 0;
		if (nowait)
			return -EBUSY;
		wait_event(q->mq_freeze_wq, !READ_ONCE(q->mq_freeze_depth) || blk_queue_dying(q));
	}
}
EXPORT_SYMBOL(blk_queue_enter);

/* One more hold for a caller that holds the queue already: never waits, even while it freezes. */
void blk_queue_enter_live(struct request_queue *q)
{
	percpu_ref_get(&q->q_usage_counter);
}
EXPORT_SYMBOL(blk_queue_enter_live);

void blk_queue_exit(struct request_queue *q)
{
	percpu_ref_put(&q->q_usage_counter);
}
EXPORT_SYMBOL(blk_queue_exit);

/* The last user of a frozen queue has left: the freezer may go on. */
void blk_queue_usage_counter_release(struct percpu_ref *ref)
{
	struct request_queue *q = container_of(ref, struct request_queue, q_usage_counter);

	wake_up_all(&q->mq_freeze_wq);
}
EXPORT_SYMBOL(blk_queue_usage_counter_release);

/*
 * New entries wait from here on; staged requests are pushed to the driver
 * to drain. The depth changes with the counter's kill (and, unfreezing,
 * its revival) in one step: a first freeze that came between the last
 * unfreeze's depth and its revival found the counter still dead and killed
 * nothing, and the revival then left it live under a freeze that waited
 * for ever.
 */
void blk_mq_freeze_queue_start(struct request_queue *q)
{
	{
		MutexGuard guard(q->mq_freeze_lock);
		if (++q->mq_freeze_depth == 1)
			percpu_ref_kill(&q->q_usage_counter);
	}
	if (q->mq_ops)
		blk_mq_run_hw_queues(q, false);
}
EXPORT_SYMBOL(blk_mq_freeze_queue_start);

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}
EXPORT_SYMBOL(blk_mq_freeze_queue_wait);

void blk_freeze_queue(struct request_queue *q)
{
	blk_mq_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}
EXPORT_SYMBOL(blk_freeze_queue);

void blk_mq_freeze_queue(struct request_queue *q)
{
	blk_freeze_queue(q);
}
EXPORT_SYMBOL(blk_mq_freeze_queue);

void blk_mq_unfreeze_queue(struct request_queue *q)
{
	bool thawed;
	{
		MutexGuard guard(q->mq_freeze_lock);
		/*
		 * An unfreeze without its freeze changes nothing: a depth below
		 * zero would keep the next freeze from killing the counter, and
		 * that freeze's wait for the last user would never end.
		 */
		if (WARN_ON_ONCE(q->mq_freeze_depth <= 0))
			return;
		/*
		 * The counter is live again before the depth reads 0: an entry
		 * that finds the depth at 0 takes its reference at once. It does
		 * not sleep then, and had the depth come first, one that ran
		 * while the thaw was preempted between the two (a waiter of a
		 * higher priority on its processor) would retry without end.
		 */
		thawed = q->mq_freeze_depth == 1;
		if (thawed)
			percpu_ref_reinit(&q->q_usage_counter);
		__atomic_store_n(&q->mq_freeze_depth, q->mq_freeze_depth - 1, __ATOMIC_RELEASE);
	}
	if (thawed)
		wake_up_all(&q->mq_freeze_wq);
}
EXPORT_SYMBOL(blk_mq_unfreeze_queue);

struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
	return bdev_get_queue(bdev)->backing_dev_info;
}
EXPORT_SYMBOL(blk_get_backing_dev_info);

int blk_lld_busy(struct request_queue *q)
{
	return q->lld_busy_fn ? q->lld_busy_fn(q) : 0;
}
EXPORT_SYMBOL(blk_lld_busy);

void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn_t *fn)
{
	q->lld_busy_fn = fn;
}
EXPORT_SYMBOL(blk_queue_lld_busy);

/* The request's one bio carries exactly this segment (a discard-like command's payload). */
void blk_add_request_payload(struct request *rq, struct page *page, int offset, unsigned int len)
{
	struct bio *bio = rq->bio;

	bio->bi_io_vec->bv_page = page;
	bio->bi_io_vec->bv_offset = (unsigned int)offset;
	bio->bi_io_vec->bv_len = len;
	bio->bi_iter.bi_size = len;
	bio->bi_vcnt = 1;
	bio->bi_phys_segments = 1;
	rq->__data_len = rq->resid_len = len;
	rq->nr_phys_segments = 1;
}
EXPORT_SYMBOL(blk_add_request_payload);

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	unsigned int cur = 0;

	if (rq->bio)
		cur = (bio_has_data(rq->bio) ? bio_iter_iovec(rq->bio, rq->bio->bi_iter).bv_len
					     : rq->bio->bi_iter.bi_size) >> 9;
	printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
	       rq->cmd_type, (unsigned long long)rq->cmd_flags);
	printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq), cur);
	printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
		char line[8 + 3 * BLK_MAX_CDB + 2];
		int n = sprintf(line, "  cdb: ");

		for (unsigned int i = 0; i < BLK_MAX_CDB; i++)
			n += sprintf(line + n, "%02x ", rq->cmd ? rq->cmd[i] : 0);
		printk(KERN_INFO "%s\n", line);
	}
}
EXPORT_SYMBOL(blk_dump_rq_flags);

/* Nothing of the queue's own runs after this: its timeout timer and work items are stopped. */
void blk_sync_queue(struct request_queue *q)
{
	del_timer_sync(&q->timeout);
	cancel_work_sync(&q->timeout_work);
	if (q->mq_ops) {
		cancel_delayed_work_sync(&q->requeue_work);
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

			cancel_work_sync(&hctx->run_work);
			cancel_delayed_work_sync(&hctx->delay_work);
		}
	} else {
		cancel_delayed_work_sync(&q->delay_work);
	}
}
EXPORT_SYMBOL(blk_sync_queue);

void blk_set_queue_dying(struct request_queue *q)
{
	{
		SpinLockIrq guard(*q->queue_lock);
		blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	}
	/* Sleepers for a tag, a request or the freeze look again and find the queue dying. */
	if (q->mq_ops) {
		blk_mq_wake_waiters(q);
	} else {
		if (q->request_fn)
			blk_sq_wake_request_waiters(q);
		wake_up_all(&q->mq_freeze_wq);
	}
}
EXPORT_SYMBOL(blk_set_queue_dying);

void blk_cleanup_queue(struct request_queue *q)
{
	/* Bios held by throttling go out while the queue still takes them. */
	{
		SpinLockIrq guard(*q->queue_lock);
		blkcg_drain_queue(q);
	}
	blk_freeze_queue(q);
	/*
	 * Dying, and bypassing for good: no merge, no scheduler data, and no
	 * control group's state is made for a bio that still reaches the
	 * queue from a device kept open (its checks run before it is refused).
	 * Marked under sysfs_lock: a file read under way finishes first, and
	 * every later one finds the queue dying.
	 */
	{
		MutexGuard files(q->sysfs_lock);
		SpinLockIrq guard(*q->queue_lock);
		q->bypass_depth++;
		static constexpr unsigned int flags[] = {QUEUE_FLAG_BYPASS, QUEUE_FLAG_NOMERGES, QUEUE_FLAG_NOXMERGES,
							 QUEUE_FLAG_DYING};
		for (unsigned int flag : flags)
			blk_queue_flag_set(flag, q);
		blkcg_drain_queue(q);
	}
	/* Requests already queued reach the driver before the queue dies. */
	if (q->request_fn) {
		SpinLockIrq guard(*q->queue_lock);
		__blk_drain_queue(q, true);
	}
	blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
	wake_up_all(&q->mq_freeze_wq);
	/* Reads of this queue still being verified use its integrity profile: they finish first. */
	blk_flush_integrity();
	/* The timeout timer and the requeue and run work of a multi-queue queue stop before it goes. */
	if (q->mq_ops)
		blk_sync_queue(q);
	if (q->mq_ops)
		blk_mq_free_queue(q);
	else if (q->request_fn)
		blk_sq_cleanup_queue(q);
	blk_trace_shutdown(q);
	blkcg_exit_queue(q);
	/*
	 * Groups of this queue are released a grace period after their last
	 * reference, and statistics readers may still be looking at them: both
	 * are done before the queue goes.
	 */
	rcu_barrier();
	__blk_queue_free_tags(q);
	/* No writeback runs for it from now on; its memory stays for the queue's last holder (blk_exit_queue). */
	bdi_unregister(q->backing_dev_info);
	/* A lock the driver supplied may go with the driver: a last holder of the queue takes the queue's own. */
	{
		SpinLockIrq guard(*q->queue_lock);
		if (q->queue_lock != &q->__queue_lock)
			q->queue_lock = &q->__queue_lock;
	}
	blk_put_queue(q);
}
EXPORT_SYMBOL(blk_cleanup_queue);

/*
 * At the release of the queue's object: an open device of a removed disk
 * reads its read-ahead and finds its writeback through the backing device
 * until then. The queue's number is free again only now.
 */
void blk_exit_queue(struct request_queue *q)
{
	bdi_exit(q->backing_dev_info);
	kfree(q->backing_dev_info);
	q->backing_dev_info = nullptr;
	ida_simple_remove(&blk_queue_ida, (unsigned int)q->id);
}

bool blk_get_queue(struct request_queue *q)
{
	if (likely(!blk_queue_dying(q))) {
		kobject_get(&q->kobj);
		return true;
	}
	return false;
}
EXPORT_SYMBOL(blk_get_queue);

void blk_put_queue(struct request_queue *q)
{
	kobject_put(&q->kobj);
}
EXPORT_SYMBOL(blk_put_queue);

/*
 * Where a discard is cut: at the queue's largest discard, in whole units of
 * its granularity, shortened so that the rest starts on a unit boundary
 * (shifted by the discard alignment). 0: no cut.
 */
unsigned int blk_discard_split_sectors(struct request_queue *q, struct bio *bio)
{
	unsigned int granularity = q->limits.discard_granularity >> 9;
	unsigned int max_discard_sectors = q->limits.max_discard_sectors < 0x7FFFFFU ? q->limits.max_discard_sectors
										    : 0x7FFFFFU;

	if (granularity < 1)
		granularity = 1;
	max_discard_sectors -= max_discard_sectors % granularity;
	if (unlikely(!max_discard_sectors) || bio_sectors(bio) <= max_discard_sectors)
		return 0;
	unsigned int split_sectors = max_discard_sectors;
	const unsigned int alignment = (q->limits.discard_alignment >> 9) % granularity;
	const unsigned int tmp = (unsigned int)((bio->bi_iter.bi_sector + split_sectors - alignment) % granularity);
	if (split_sectors > tmp)
		split_sectors -= tmp;
	return split_sectors;
}

namespace {

/* A vector that may not follow prev in one command of a device with a virtual boundary. */
bool split_gap(const struct request_queue *q, const struct bio_vec *prev, const struct bio_vec *bv)
{
	const unsigned long mask = q->limits.virt_boundary_mask;

	return mask && ((bv->bv_offset & mask) || ((prev->bv_offset + prev->bv_len) & mask));
}

/*
 * The sectors of the largest front piece of a bio with data that the queue
 * takes in one command (0: all of it), and that piece's physical segments.
 * The walk records the piece's first and last segment sizes on the bio.
 */
unsigned int blk_segment_split_sectors(struct request_queue *q, struct bio *bio, unsigned int *nsegs)
{
	const unsigned int lbs_sectors = queue_logical_block_size(q) >> 9;
	/* No piece crosses a chunk boundary of a queue that has chunks. */
	unsigned int max_sectors = blk_max_size_offset(q, bio->bi_iter.bi_sector);
	unsigned int sectors = 0, segs = 0, seg_size = 0, bvecs = 0;
	unsigned int front_seg_size = bio->bi_seg_front_size;
	struct bio_vec bv, bvprv = {};
	struct bvec_iter iter;
	bool prev = false, split = true;

	max_sectors -= max_sectors % lbs_sectors;
	bio_for_each_segment(bv, bio, iter) {
		/* A piece's vectors fit one vector allocation of a clone or a bounce copy. */
		if (bvecs++ >= BIO_MAX_PAGES)
			goto out;
		if (prev && split_gap(q, &bvprv, &bv))
			goto out;
		if (sectors + (bv.bv_len >> 9) > max_sectors) {
			/* The vector is cut where the limit falls, when a segment is left for its front. */
			if (segs < queue_max_segments(q) && sectors < max_sectors) {
				segs++;
				sectors = max_sectors;
			}
			if (sectors)
				goto out;
		}
		if (prev && q->limits.cluster && joins_segment(q, &bvprv, &bv, seg_size)) {
			seg_size += bv.bv_len;
			bvprv = bv;
			sectors += bv.bv_len >> 9;
			if (segs == 1 && seg_size > front_seg_size)
				front_seg_size = seg_size;
			continue;
		}
		if (segs == queue_max_segments(q))
			goto out;
		segs++;
		bvprv = bv;
		prev = true;
		seg_size = bv.bv_len;
		sectors += bv.bv_len >> 9;
		if (segs == 1 && seg_size > front_seg_size)
			front_seg_size = seg_size;
	}
	split = false;
out:
	*nsegs = segs;
	bio->bi_seg_front_size = front_seg_size;
	if (seg_size > bio->bi_seg_back_size)
		bio->bi_seg_back_size = seg_size;
	if (!split)
		return 0;
	/* A piece ends on a whole logical block. */
	sectors -= sectors % lbs_sectors;
	if (!sectors) {
		/* No piece can be cut: the bio goes on whole, with its true count. */
		blk_recount_segments(q, bio);
		*nsegs = bio->bi_phys_segments;
	}
	return sectors;
}

} // namespace

void blk_queue_split(struct request_queue *q, struct bio **bio, struct bio_set *bs)
{
	blk_queue_split_inline(q, bio, bs);
}
EXPORT_SYMBOL(blk_queue_split);

/* The cut itself, out of line: a bio of one segment never gets here. */
noinline void blk_queue_cut_to_limits(struct request_queue *q, struct bio **bio, struct bio_set *bs)
{
	struct bio *b = *bio;
	unsigned int split, nsegs = 1;

	switch (bio_op(b)) {
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		split = blk_discard_split_sectors(q, b);
		break;
	case REQ_OP_WRITE_SAME:
		split = q->limits.max_write_same_sectors && bio_sectors(b) > q->limits.max_write_same_sectors
				? q->limits.max_write_same_sectors
				: 0;
		break;
	default:
		bs = q->bio_split;
		split = blk_segment_split_sectors(q, b, &nsegs);
		break;
	}
	struct bio *front = split ? bio_split(b, (int)split, GFP_NOIO, bs) : nullptr;
	struct bio *first = front ? front : b;

	/*
	 * Without a piece the whole bio goes on: it is counted in full, as
	 * the part walked would undercount what a driver's list must hold.
	 */
	if (unlikely(split && !front) && bio_has_data(b) && bio_op(b) != REQ_OP_WRITE_SAME) {
		blk_recount_segments(q, b);
		nsegs = b->bi_phys_segments;
	}

	first->bi_phys_segments = nsegs;
	bio_set_flag(first, BIO_SEG_VALID);
	if (!front)
		return;
	/* The walk measured the piece's first and last segments. */
	front->bi_seg_front_size = b->bi_seg_front_size;
	front->bi_seg_back_size = b->bi_seg_back_size;
	/* The rest is counted when its own turn comes. */
	bio_clear_flag(b, BIO_SEG_VALID);
	/* The piece fills a command already: nothing is merged into it. */
	front->bi_opf |= REQ_NOMERGE;
	bio_chain(front, b);
	trace_block_split(q, front, (unsigned int)b->bi_iter.bi_sector);
	/* Throttling charged the whole bio on its way in: the rest passes it uncharged. */
	bio_set_flag(b, BIO_THROTTLED);
	generic_make_request(b);
	*bio = front;
}

/*
 * Hands a bio to its queue. Bios that a make-request function submits while
 * another runs on this task are queued and handled in turn, so stacking
 * and splitting never recurse. current->bio_list points at two lists: the
 * first collects what the running make-request call submits, the second
 * holds what was pending before that call. After each call the bios for
 * lower devices go first, then more work for the same device, then the
 * older ones; every queued bio passed its checks when it was submitted.
 */
blk_qc_t generic_make_request(struct bio *bio)
{
	struct bio_list bio_list_on_stack[2];
	blk_qc_t ret = BLK_QC_T_NONE;

	if (!generic_make_request_checks(bio))
		return ret;
	if (current->bio_list) {
		bio_list_add(&current->bio_list[0], bio);
		return ret;
	}
	BUG_ON(bio->bi_next);
	/*
	 * The second list is empty whenever no make-request call runs: a bio
	 * failed at the queue's entry may have its completion allocate from a
	 * bio set, whose rescue looks at both lists, and must find there only
	 * bios still pending, never ones that were handed on already.
	 */
	bio_list_init(&bio_list_on_stack[0]);
	bio_list_init(&bio_list_on_stack[1]);
	current->bio_list = bio_list_on_stack;
	do {
		struct request_queue *q = bdev_get_queue(bio->bi_bdev);

		/* The usual case, a live queue, is taken here; blk_queue_enter waits out a freeze. */
		if (likely((!blk_queue_dying(q) && percpu_ref_tryget_live(&q->q_usage_counter)) ||
			   blk_queue_enter(q, false) == 0)) {
			struct bio_list lower, same;

			bio_list_on_stack[1] = bio_list_on_stack[0];
			bio_list_init(&bio_list_on_stack[0]);
			ret = q->make_request_fn(q, bio);
			percpu_ref_put(&q->q_usage_counter);	/* blk_queue_exit, inline */
			if (bio_list_empty(&bio_list_on_stack[0])) {
				/* The call submitted nothing (the usual case): the older bios alone go on. */
				bio_list_on_stack[0] = bio_list_on_stack[1];
			} else {
				bio_list_init(&lower);
				bio_list_init(&same);
				while ((bio = bio_list_pop(&bio_list_on_stack[0])) != nullptr)
					bio_list_add(bdev_get_queue(bio->bi_bdev) == q ? &same : &lower, bio);
				bio_list_merge(&bio_list_on_stack[0], &lower);
				bio_list_merge(&bio_list_on_stack[0], &same);
				bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
			}
			bio_list_init(&bio_list_on_stack[1]);	/* its bios are on the first list again */
		} else {
			bio_io_error(bio);
		}
		bio = bio_list_pop(&bio_list_on_stack[0]);
	} while (bio);
	current->bio_list = nullptr;
	return ret;
}
EXPORT_SYMBOL(generic_make_request);

namespace {

/*
 * The per-task and system-wide counts of a bio with data; a write-same bio
 * writes one logical block's data however many sectors it covers.
 * "block_dump" names every such bio in the log.
 */
/* The block_dump note of a submitted bio, out of the submission's way. */
noinline __cold void report_block_dump(struct bio *bio, unsigned int count)
{
	char b[BDEVNAME_SIZE];

	printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm, task_pid_nr(current),
	       op_is_write(bio_op(bio)) ? "WRITE" : "READ", (unsigned long long)bio->bi_iter.bi_sector,
	       bdevname(bio->bi_bdev, b), count);
}

__always_inline void submit_bio_account(struct bio *bio)
{
	unsigned int count;

	/* 512 bytes, one sector, for a device without a queue or a block size. */
	if (unlikely(bio_op(bio) == REQ_OP_WRITE_SAME))
		count = queue_logical_block_size(bdev_get_queue(bio->bi_bdev)) >> 9;
	else
		count = bio_sectors(bio);
	if (op_is_write(bio_op(bio))) {
		count_vm_events(PGPGOUT, count);
	} else {
		task_io_account_read(bio->bi_iter.bi_size);
		count_vm_events(PGPGIN, count);
	}
	if (unlikely(block_dump))
		report_block_dump(bio, count);
}

} // namespace

blk_qc_t submit_bio(struct bio *bio)
{
	if (bio_has_data(bio))
		submit_bio_account(bio);
	return generic_make_request(bio);
}
EXPORT_SYMBOL(submit_bio);

void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio)
{
	blk_rq_bio_prep_inline(q, rq, bio);
}
EXPORT_SYMBOL(blk_rq_bio_prep);

bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
	/* Only file-system requests grow: a pass-through command is the caller's as it is. */
	if (!rq_mergeable(rq) || (bio->bi_opf & REQ_NOMERGE_FLAGS))
		return false;
	/* Discards carry no data but join as any other: the request covers the sectors of all its bios. */
	if (req_op(rq) != bio_op(bio))
		return false;
	if (rq->rq_disk != bio->bi_bdev->bd_disk)
		return false;
	/* A driver's private data describes the request as it was prepared. */
	if (!rq->q->mq_ops && rq->special)
		return false;
	/* Protected and unprotected data never share a request. */
	if (!!(rq->cmd_flags & (1U << __REQ_INTEGRITY)) != (bio_integrity(bio) != nullptr))
		return false;
	/* One write-same command repeats one block: both must repeat the same one. */
	if (req_op(rq) == REQ_OP_WRITE_SAME &&
	    (rq->bio->bi_io_vec->bv_page != bio->bi_io_vec->bv_page ||
	     rq->bio->bi_io_vec->bv_offset != bio->bi_io_vec->bv_offset))
		return false;
	return true;
}
EXPORT_SYMBOL(blk_rq_merge_ok);

/* 2: bio continues rq; 1: bio ends where rq starts; 0: neither. */
int blk_try_merge(struct request *rq, struct bio *bio)
{
	return try_merge_range(rq, bio->bi_iter.bi_sector, bio_end_sector(bio));
}
EXPORT_SYMBOL(blk_try_merge);

/* The most sectors req may grow to: the queue's limit, and no further than its chunk's end. */
unsigned int blk_rq_max_sectors(struct request *req)
{
	struct request_queue *q = req->q;
	unsigned int max = queue_max_sectors(q);

	if (q->limits.chunk_sectors && req_op(req) != REQ_OP_DISCARD) {
		unsigned int chunk = blk_max_size_offset(q, blk_rq_pos(req));

		if (chunk < max)
			max = chunk;
	}
	return max;
}

bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (!ll_back_merge_fn(q, req, bio))
		return false;
	trace_block_bio_backmerge(q, req, bio);
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != (bio->bi_opf & REQ_FAILFAST_MASK))
		blk_rq_set_mixed_merge(req);
	req->biotail->bi_next = bio;
	req->biotail = bio;
	req->__data_len += bio->bi_iter.bi_size;
	req->ioprio = (unsigned short)ioprio_best(req->ioprio, bio->bi_ioprio);
	blk_account_io_start(req, false);
	return true;
}
EXPORT_SYMBOL(bio_attempt_back_merge);

bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (!ll_front_merge_fn(q, req, bio))
		return false;
	trace_block_bio_frontmerge(q, req, bio);
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != (bio->bi_opf & REQ_FAILFAST_MASK))
		blk_rq_set_mixed_merge(req);
	bio->bi_next = req->bio;
	req->bio = bio;
	req->__sector = bio->bi_iter.bi_sector;
	req->__data_len += bio->bi_iter.bi_size;
	req->ioprio = (unsigned short)ioprio_best(req->ioprio, bio->bi_ioprio);
	blk_account_io_start(req, false);
	return true;
}
EXPORT_SYMBOL(bio_attempt_front_merge);

/* A nested plug leaves the outer one in charge. */
void blk_start_plug(struct blk_plug *plug)
{
	blk_start_plug_inline(plug);
}
EXPORT_SYMBOL(blk_start_plug);

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
	struct blk_plug *plug = current->plug;
	struct blk_plug_cb *cb;

	if (!plug)
		return nullptr;
	list_for_each_entry(cb, &plug->cb_list, list)
		if (cb->callback == unplug && cb->data == data)
			return cb;
	BUG_ON(size < (int)sizeof(*cb));
	cb = (struct blk_plug_cb *)kzalloc((size_t)size, GFP_ATOMIC);
	if (cb) {
		cb->data = data;
		cb->callback = unplug;
		list_add(&cb->list, &plug->cb_list);
	}
	return cb;
}
EXPORT_SYMBOL(blk_check_plugged);

namespace {

/* Plugged requests grouped by queue, each group in ascending start sector. */
int plug_rq_cmp(void *priv, struct list_head *a, struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);

	return !(rqa->q < rqb->q || (rqa->q == rqb->q && blk_rq_pos(rqa) < blk_rq_pos(rqb)));
}

/*
 * Runs a queue after its plugged requests went in, and drops its lock. A
 * task on its way to sleep leaves the run to kblockd.
 */
void queue_unplugged(struct request_queue *q, unsigned int depth, bool from_schedule, unsigned long flags)
{
	trace_block_unplug(q, depth, !from_schedule);
	if (from_schedule)
		blk_run_queue_async(q);
	else
		__blk_run_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

/* The plug's requests of request-function queues go to their elevators, queue by queue. */
void flush_plug_requests(struct blk_plug *plug, bool from_schedule)
{
	LIST_HEAD(list);
	struct request_queue *q = nullptr;
	unsigned long flags = 0;
	unsigned int depth = 0;

	list_splice_init(&plug->list, &list);
	list_sort(nullptr, &list, plug_rq_cmp);
	while (!list_empty(&list)) {
		struct request *rq = list_first_entry(&list, struct request, queuelist);

		list_del_init(&rq->queuelist);
		BUG_ON(!rq->q);
		if (rq->q != q) {
			if (q)
				queue_unplugged(q, depth, from_schedule, flags);
			q = rq->q;
			depth = 0;
			spin_lock_irqsave(q->queue_lock, flags);
		}
		if (blk_queue_dying(q)) {
			__blk_end_request_all(rq, -ENODEV);
			continue;
		}
		__elv_add_request(q, rq,
				  (rq->cmd_flags & (REQ_PREFLUSH | REQ_FUA)) ? ELEVATOR_INSERT_FLUSH : ELEVATOR_INSERT_SORT_MERGE);
		depth++;
	}
	if (q)
		queue_unplugged(q, depth, from_schedule, flags);
}

} // namespace

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	while (!list_empty(&plug->cb_list)) {
		LIST_HEAD(callbacks);

		list_splice_init(&plug->cb_list, &callbacks);
		while (!list_empty(&callbacks)) {
			struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);

			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
	if (!list_empty(&plug->mq_list))
		blk_mq_flush_plug_list(plug, from_schedule);
	if (!list_empty(&plug->list))
		flush_plug_requests(plug, from_schedule);
}
EXPORT_SYMBOL(blk_flush_plug_list);

void blk_finish_plug(struct blk_plug *plug)
{
	blk_finish_plug_inline(plug);
}
EXPORT_SYMBOL(blk_finish_plug);

bool blk_needs_flush_plug(struct task_struct *tsk)
{
	struct blk_plug *plug = tsk->plug;

	return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
}

/* A task about to sleep hands its plugged requests over first. */
void blk_schedule_flush_plug(struct task_struct *tsk)
{
	struct blk_plug *plug = tsk->plug;

	if (plug)
		blk_flush_plug_list(plug, true);
}

/* Joins bio to a request of q waiting on the task's plug: blk_attempt_plug_merge_inline's body (blk.h). */
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count,
			    struct request **same_queue_rq)
{
	return blk_attempt_plug_merge_inline(q, bio, request_count, same_queue_rq);
}
EXPORT_SYMBOL(blk_attempt_plug_merge);

unsigned int blk_plug_queued_count(struct request_queue *q)
{
	struct blk_plug *plug = current->plug;
	struct request *rq;
	unsigned int ret = 0;

	if (!plug)
		return 0;
	struct list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
	list_for_each_entry(rq, plug_list, queuelist)
		if (rq->q == q)
			ret++;
	return ret;
}
EXPORT_SYMBOL(blk_plug_queued_count);

/* A partition's time counts for its whole disk too: the disk is brought up to now first. */
void part_round_stats(int cpu, struct hd_struct *part)
{
	const unsigned long now = jiffies;

	StatsSection section;
	if (part->partno && part->disk)
		part_round_stats_single(cpu, &part->disk->part0, now);
	part_round_stats_single(cpu, part, now);
}
EXPORT_SYMBOL(part_round_stats);

void blk_account_io_completion(struct request *req, unsigned int bytes)
{
	blk_account_io_completion_inline(req, bytes);
}
EXPORT_SYMBOL(blk_account_io_completion);

/* The statistics bodies are in blk-stat.h, in line in the multi-queue paths too. */
void blk_account_io_start(struct request *rq, bool new_io)
{
	blk_account_io_start_inline(rq, new_io);
}
EXPORT_SYMBOL(blk_account_io_start);

void blk_account_io_done(struct request *rq)
{
	blk_account_io_done_inline(rq);
}
EXPORT_SYMBOL(blk_account_io_done);

/* The statistics a bio-based driver keeps for the partition a bio goes to, as it starts and ends. */
} // extern "C"

namespace {

/* What I/O on a partition counts is counted for its whole disk too: the disk first. */
template <typename F>
void for_part_and_disk(struct hd_struct *part, F fn)
{
	if (part->partno && part->disk)
		fn(&part->disk->part0);
	fn(part);
}

} // namespace

extern "C" {

void generic_start_io_acct(int rw, unsigned long sectors, struct hd_struct *part)
{
	const unsigned long now = jiffies;

	StatsSection section;
	for_part_and_disk(part, [&](struct hd_struct *p) {
		part_round_stats_single(0, p, now);
		stat_add(p->dkstats.ios[rw], 1);
		stat_add(p->dkstats.sectors[rw], sectors);
		stat_add(p->in_flight[rw], 1);
	});
}
EXPORT_SYMBOL(generic_start_io_acct);

void generic_end_io_acct(int rw, struct hd_struct *part, unsigned long start_time)
{
	const unsigned long now = jiffies;

	StatsSection section;
	for_part_and_disk(part, [&](struct hd_struct *p) {
		/* Kept in milliseconds, as the request path keeps them. */
		stat_add(p->dkstats.ticks[rw], jiffies_to_msecs(now - start_time));
		part_round_stats_single(0, p, now);
		stat_add(p->in_flight[rw], -1);
	});
}
EXPORT_SYMBOL(generic_end_io_acct);

/* A request merged into another leaves the in-flight count it entered. */
void blk_account_io_merge(struct request *req)
{
	if (!(req->cmd_flags & REQ_IO_STAT) || !req->part)
		return;
	int rw = rq_data_dir(req);
	unsigned long now = jiffies;
	StatsSection section;
	for (struct hd_struct *p = req->part;; p = &req->rq_disk->part0) {
		part_round_stats_single(0, p, now);
		stat_add(p->in_flight[rw], -1);
		if (p == &req->rq_disk->part0)
			break;
	}
	/* The request ends here, never through its accounting's end: the partition it held is let go. */
	if (req->part != &req->rq_disk->part0)
		hd_struct_put(req->part);
}
EXPORT_SYMBOL(blk_account_io_merge);

/* The byte update's report of a failed file-system request, out of its way. */
noinline __cold void blk_update_request_report(struct request *rq, int error)
{
	char b[BDEVNAME_SIZE];

	if (printk_ratelimit())
		printk(KERN_ERR "%s: %s error, dev %s, sector %llu\n", "blk_update_request", blk_rq_error_class(error),
		       rq->rq_disk ? disk_name(rq->rq_disk, 0, b) : "?", (unsigned long long)blk_rq_pos(rq));
}

bool blk_update_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return blk_update_request_inline(rq, error, nr_bytes);
}
EXPORT_SYMBOL(blk_update_request);

} // extern "C"

namespace {
int __init blk_dev_init(void)
{
	kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	return 0;
}
} // namespace
subsys_initcall(blk_dev_init);

extern "C" {

/*
 * Runtime power management of the device behind a queue: the driver's
 * suspend is refused while requests are pending, and a resume runs the
 * queue again and lets the device idle back into suspend later.
 */
void blk_pm_runtime_init(struct request_queue *q, struct device *dev)
{
	q->dev = dev;
	q->rpm_status = RPM_ACTIVE;
	pm_runtime_set_autosuspend_delay(q->dev, -1);
	pm_runtime_use_autosuspend(q->dev);
}
EXPORT_SYMBOL(blk_pm_runtime_init);

int blk_pre_runtime_suspend(struct request_queue *q)
{
	if (!q->dev)
		return 0;
	SpinLockIrq guard(*q->queue_lock);
	if (q->nr_pending) {
		pm_runtime_mark_last_busy(q->dev);
		return -EBUSY;
	}
	q->rpm_status = RPM_SUSPENDING;
	return 0;
}
EXPORT_SYMBOL(blk_pre_runtime_suspend);

void blk_post_runtime_suspend(struct request_queue *q, int err)
{
	if (!q->dev)
		return;
	SpinLockIrq guard(*q->queue_lock);
	if (!err) {
		q->rpm_status = RPM_SUSPENDED;
	} else {
		q->rpm_status = RPM_ACTIVE;
		/*
		 * Requests that came while it was suspending were held back, and
		 * the resume they asked for is dropped with the failed suspend:
		 * they go to the driver now.
		 */
		__blk_run_queue(q);
		pm_runtime_mark_last_busy(q->dev);
	}
}
EXPORT_SYMBOL(blk_post_runtime_suspend);

void blk_pre_runtime_resume(struct request_queue *q)
{
	if (!q->dev)
		return;
	SpinLockIrq guard(*q->queue_lock);
	q->rpm_status = RPM_RESUMING;
}
EXPORT_SYMBOL(blk_pre_runtime_resume);

void blk_post_runtime_resume(struct request_queue *q, int err)
{
	if (!q->dev)
		return;
	SpinLockIrq guard(*q->queue_lock);
	if (!err) {
		q->rpm_status = RPM_ACTIVE;
		__blk_run_queue(q);
		pm_runtime_mark_last_busy(q->dev);
		pm_request_autosuspend(q->dev);
	} else {
		q->rpm_status = RPM_SUSPENDED;
	}
}
EXPORT_SYMBOL(blk_post_runtime_resume);

/* After a system resume that left the device powered: active again, and idle towards suspend. */
void blk_set_runtime_active(struct request_queue *q)
{
	SpinLockIrq guard(*q->queue_lock);
	q->rpm_status = RPM_ACTIVE;
	if (q->dev) {
		pm_runtime_mark_last_busy(q->dev);
		pm_request_autosuspend(q->dev);
	}
}
EXPORT_SYMBOL(blk_set_runtime_active);

} // extern "C"
