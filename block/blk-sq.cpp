/*
 * The request-function (single-queue) path: bios become requests that an
 * I/O scheduler holds, merges and orders; the driver's request function
 * pulls them off the queue's dispatch list under the queue lock, completes
 * them piece by piece and ends them, from its interrupt through the block
 * softirq or directly. Requests come from one request list per queue
 * whose per-direction limit is nr_requests.
 */
#include <varno/trace_events_block.h>
#include <varno/blkdev.h>
#include <varno/ioprio.h>
#include <varno/pm_runtime.h>
#include <varno/backing-dev.h>
#include <varno/writeback.h>
#include <varno/blk-mq.h>
#include <varno/elevator.h>
#include <varno/iocontext.h>
#include <varno/timekeeping.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/timer.h>
#include <varno/rcupdate.h>
#include <varno/bitops.h>
#include <varno/lock_guard.h>
#include <varno/bug.h>
#include <varno/blk-cgroup.h>
#include <varno/random.h>
#include <varno/mempool.h>
#include "blk.h"
#include "blk-stat.h"

/*
 * The request list after rl among the queue's: the queue's own first, then
 * each group's in the queue's group order; the root group's list is the
 * queue's own. None after the last.
 */
extern "C" struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q)
{
	struct list_head *ent;

	if (rl == &q->root_rl) {
		ent = &q->blkg_list;
		if (list_empty(ent))
			return nullptr;
	} else {
		ent = &container_of(rl, struct blkcg_gq, rl)->q_node;
	}
	for (ent = ent->next; ent != &q->blkg_list; ent = ent->next) {
		struct blkcg_gq *blkg = container_of(ent, struct blkcg_gq, q_node);

		if (blkg->blkcg != &blkcg_root)
			return &blkg->rl;
	}
	return nullptr;
}

namespace {

struct kmem_cache *request_cachep;

} // namespace

extern "C" {

/* The request pool's allocator: pool_data is the memory node of the queue. */
void *alloc_request_struct(gfp_t gfp_mask, void *data)
{
	return kmem_cache_alloc_node(request_cachep, gfp_mask, (int)(long)data);
}

void free_request_struct(void *element, void *data)
{
	kmem_cache_free(request_cachep, element);
}

/* A list that has its pool already is left as it is. */
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask)
{
	if (unlikely(rl->rq_pool))
		return 0;
	rl->q = q;
	rl->count[BLK_RW_SYNC] = rl->count[BLK_RW_ASYNC] = 0;
	rl->starved[BLK_RW_SYNC] = rl->starved[BLK_RW_ASYNC] = 0;
	init_waitqueue_head(&rl->wait[BLK_RW_SYNC]);
	init_waitqueue_head(&rl->wait[BLK_RW_ASYNC]);
	rl->flags = 0;
	rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, alloc_request_struct, free_request_struct,
					  (void *)(long)q->node, gfp_mask, q->node);
	return rl->rq_pool ? 0 : -ENOMEM;
}

void blk_exit_rl(struct request_list *rl)
{
	if (rl->rq_pool)
		mempool_destroy(rl->rq_pool);
	rl->rq_pool = nullptr;
}

} // extern "C"

namespace {

/* Every request list of the queue: its own and each group's. */
template <typename F>
void for_each_rl(struct request_queue *q, F fn)
{
	for (struct request_list *rl = &q->root_rl; rl; rl = __blk_queue_next_rl(rl, q))
		fn(rl);
}

/* The writeback-congestion record a list's fullness shows on: its group's, or the device's. */
struct bdi_writeback_congested *rl_congested(struct request_list *rl)
{
	if (rl->blkg && rl->blkg->wb_congested)
		return rl->blkg->wb_congested;
	return rl->q->backing_dev_info->wb.congested;
}

/*
 * A list's count of one direction, to be held against the queue's limit and
 * marks: those may be written as large as 2^32 - 1, past any int.
 */
unsigned long rl_count(const struct request_list *rl, int sync)
{
	return (unsigned long)rl->count[sync];
}

/* The flag of a full direction: value 1 the sync side, 2 the async side. */
constexpr unsigned int rl_full_flag(int sync)
{
	return sync ? 1U : 2U;
}

/*
 * A task that had to wait for a request may take nr_batching more past the
 * limit within 20 ms: it is "batching" while its allowance is fresh, or
 * left and recent.
 */
bool ioc_batching(struct request_queue *q, struct io_context *ioc)
{
	if (!ioc)
		return false;
	return ioc->nr_batch_requests == (int)q->nr_batching ||
	       (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

void __freed_request(struct request_list *rl, int sync)
{
	struct request_queue *q = rl->q;

	if (rl_count(rl, sync) < q->nr_congestion_off)
		clear_wb_congested(rl_congested(rl), sync);
	if (rl_count(rl, sync) + 1 <= q->nr_requests) {
		if (waitqueue_active(&rl->wait[sync]))
			wake_up(&rl->wait[sync]);
		rl->flags &= ~rl_full_flag(sync);
	}
}

/* The freeing of a request counted on the sync (1) or async (0) side; queue lock held. */
void freed_request_dir(struct request_list *rl, int sync, unsigned int flags)
{
	struct request_queue *q = rl->q;

	q->nr_rqs[sync]--;
	rl->count[sync]--;
	if (flags & REQ_ELVPRIV)
		q->nr_rqs_elvpriv--;
	__freed_request(rl, sync);
	if (rl->starved[sync ^ 1])
		__freed_request(rl, sync ^ 1);
}

/* Accounts the freeing of a request of that direction; queue lock held. */
void freed_request(struct request_list *rl, unsigned int op, unsigned int flags)
{
	freed_request_dir(rl, op == REQ_OP_READ || (flags & REQ_SYNC), flags);
}

/*
 * One allocation attempt with the queue lock held. Returns the request
 * with the lock released, or an error pointer with the lock held.
 */
struct request *__get_request(struct request_list *rl, unsigned int op, unsigned int op_flags,
			      struct bio *bio, gfp_t gfp_mask)
{
	struct request_queue *q = rl->q;
	const int sync = op == REQ_OP_READ || (op_flags & REQ_SYNC);
	struct elevator_type *et = q->elevator ? q->elevator->type : nullptr;
	struct io_context *ioc = current->io_context;
	struct io_cq *icq = nullptr;
	struct request *rq;

	/*
	 * A bio issued for another task (held by throttling) is scheduled as
	 * that task's while it is alive: the issuing worker's own context would
	 * keep a queue in the task's group for ever.
	 */
	if (bio && bio->bi_ioc && atomic_read(&bio->bi_ioc->active_ref) > 0)
		ioc = bio->bi_ioc;

	if (blk_queue_dying(q))
		return (struct request *)ERR_PTR(-ENODEV);
	int may_queue = elv_may_queue(q, op, op_flags);
	if (may_queue == ELV_MQUEUE_NO)
		goto starved;
	if (rl_count(rl, sync) + 1 >= q->nr_congestion_on) {
		if (rl_count(rl, sync) + 1 >= q->nr_requests) {
			/* The one that fills the list may go on as a batcher; others wait. */
			if (!(rl->flags & rl_full_flag(sync))) {
				ioc_set_batching(q, ioc);
				rl->flags |= rl_full_flag(sync);
			} else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
				goto starved;
			}
		}
		set_wb_congested(rl_congested(rl), sync);
	}
	if (rl_count(rl, sync) >= 3 * q->nr_requests / 2)
		return (struct request *)ERR_PTR(-ENOMEM);
	q->nr_rqs[sync]++;
	rl->count[sync]++;
	rl->starved[sync] = 0;
	/* Flush and FUA requests bypass the scheduler: they carry no data of it. */
	if ((!bio || !(bio->bi_opf & (REQ_PREFLUSH | REQ_FUA))) && !blk_queue_bypass(q)) {
		op_flags |= REQ_ELVPRIV;
		q->nr_rqs_elvpriv++;
		if (et && et->icq_cache && ioc)
			icq = ioc_lookup_icq(ioc, q);
	}
	if (q->queue_flags & (1UL << QUEUE_FLAG_IO_STAT))
		op_flags |= REQ_IO_STAT;
	spin_unlock_irq(q->queue_lock);

	rq = (struct request *)mempool_alloc(rl->rq_pool, gfp_mask);
	if (!rq) {
		spin_lock_irq(q->queue_lock);
		freed_request(rl, op, op_flags);
		goto starved;
	}
	blk_rq_init(q, rq);
	rq->rl = rl;
	rq->rl_sync = sync;
	rq->cmd_flags = (op << REQ_OP_SHIFT) | op_flags | (1U << __REQ_ALLOCED);
	if (op_flags & REQ_ELVPRIV) {
		if (unlikely(et->icq_cache && !icq)) {
			if (ioc)
				icq = ioc_create_icq(ioc, q, gfp_mask);
			if (!icq)
				goto fail_elvpriv;
		}
		rq->elv.icq = icq;
		if (unlikely(elv_set_request(q, rq, bio, gfp_mask)))
			goto fail_elvpriv;
		/* The request holds the context as long as it holds the scheduler record. */
		if (icq)
			get_io_context(icq->ioc);
	}
out:
	if (ioc_batching(q, ioc))
		ioc->nr_batch_requests--;
	trace_block_getrq(q, bio, (int)op);
	return rq;

fail_elvpriv:
	{
		if (printk_ratelimit())
			printk(KERN_WARNING
			       "%s: dev %s: request aux data allocation failed, iosched may be disturbed\n",
			       "__get_request", q->disk ? q->disk->disk_name : "?");
		rq->cmd_flags &= ~REQ_ELVPRIV;
		rq->elv.icq = nullptr;
		spin_lock_irq(q->queue_lock);
		q->nr_rqs_elvpriv--;
		spin_unlock_irq(q->queue_lock);
	}
	goto out;

starved:
	if (!rl->count[sync])
		rl->starved[sync] = 1;
	return (struct request *)ERR_PTR(-ENOMEM);
}

/* Like __get_request, but callers that may sleep wait for a free request. */
struct request *get_request(struct request_queue *q, unsigned int op, unsigned int op_flags, struct bio *bio,
			    gfp_t gfp_mask)
{
	const int sync = op == REQ_OP_READ || (op_flags & REQ_SYNC);
	struct request_list *rl = blk_get_rl(q, bio);
	DEFINE_WAIT(wait);

	for (;;) {
		struct request *rq = __get_request(rl, op, op_flags, bio, gfp_mask);

		if (!IS_ERR(rq))
			return rq;
		if (!gfpflags_allow_blocking(gfp_mask) || blk_queue_dying(q)) {
			blk_put_rl(rl);
			return rq;
		}
		prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
		trace_block_sleeprq(q, bio, (int)op);
		spin_unlock_irq(q->queue_lock);
		io_schedule();
		/* Having waited, the task may take a batch before it has to wait again. */
		ioc_set_batching(q, current->io_context);
		spin_lock_irq(q->queue_lock);
		finish_wait(&rl->wait[sync], &wait);
	}
}

void init_request_from_bio(struct request *req, struct bio *bio)
{
	init_request_from_bio_inline(req, bio);
}

void add_acct_request(struct request_queue *q, struct request *rq, int where)
{
	blk_account_io_start(rq, true);
	__elv_add_request(q, rq, where);
}

/* Merges next into rq when next continues rq; queue lock held. */
bool attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
	if (!rq_mergeable(req) || !rq_mergeable(next))
		return false;
	if (req_op(req) != req_op(next) || rq_data_dir(req) != rq_data_dir(next))
		return false;
	if (blk_rq_end_sector(req) != blk_rq_pos(next))
		return false;
	if (req->rq_disk != next->rq_disk)
		return false;
	/* A driver's private data describes each request as it was prepared. */
	if (!q->mq_ops && (req->special || next->special))
		return false;
	/* One write-same command repeats one block: both must repeat the same one. */
	if (req_op(req) == REQ_OP_WRITE_SAME &&
	    (req->bio->bi_io_vec->bv_page != next->bio->bi_io_vec->bv_page ||
	     req->bio->bi_io_vec->bv_offset != next->bio->bi_io_vec->bv_offset))
		return false;
	if (blk_rq_merge_gap(q, req, next))
		return false;
	if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_merge_sector_limit(req))
		return false;
	/*
	 * Where the two meet, their boundary segments may become one. A range
	 * without data (a discard's) has no segment to join: its count stays 0.
	 */
	const bool joins = req->nr_phys_segments && next->nr_phys_segments &&
			   blk_rq_merge_joins_segments(q, req->biotail, next->bio);
	const unsigned int segments = (unsigned int)req->nr_phys_segments + next->nr_phys_segments - (joins ? 1 : 0);
	if (segments > queue_max_segments(q))
		return false;
	if (!blk_integrity_merge_rq(q, req, next))
		return false;
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.elevator_allow_rq_merge_fn && !e->type->ops.elevator_allow_rq_merge_fn(q, req, next))
		return false;
	/* Requests with different fail-fast settings become a mixed merge. */
	if ((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE ||
	    (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
		blk_rq_set_mixed_merge(req);
		blk_rq_set_mixed_merge(next);
	}
	/* The joined segment is all of a request that had one segment: its first and its last. */
	if (joins) {
		const unsigned int joined = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;

		if (req->nr_phys_segments == 1)
			req->bio->bi_seg_front_size = joined;
		if (next->nr_phys_segments == 1)
			next->biotail->bi_seg_back_size = joined;
	}
	if (time_after(req->start_time, next->start_time))
		req->start_time = next->start_time;
	req->biotail->bi_next = next->bio;
	req->biotail = next->biotail;
	req->__data_len += blk_rq_bytes(next);
	req->nr_phys_segments = (unsigned short)segments;
	req->nr_integrity_segments = (unsigned short)(req->nr_integrity_segments + next->nr_integrity_segments);
	if (e)
		elv_merge_requests(q, req, next);
	blk_account_io_merge(next);
	req->ioprio = (unsigned short)ioprio_best(req->ioprio, next->ioprio);
	if (next->cpu != -1)
		req->cpu = next->cpu;
	next->bio = nullptr;
	__blk_put_request(q, next);
	return true;
}

bool attempt_back_merge(struct request_queue *q, struct request *rq)
{
	struct request *next = elv_latter_request(q, rq);

	return next && attempt_merge(q, rq, next);
}

bool attempt_front_merge(struct request_queue *q, struct request *rq)
{
	struct request *prev = elv_former_request(q, rq);

	return prev && attempt_merge(q, prev, rq);
}

/* The make-request function of request-function queues. */
blk_qc_t blk_queue_bio(struct request_queue *q, struct bio *bio)
{
	/* The bio's own sync flag: a read is a sync request anyway, but does not carry the flag. */
	const bool sync = bio->bi_opf & REQ_SYNC;
	int where = ELEVATOR_INSERT_SORT;
	unsigned int request_count = 0;
	struct request *req;

	blk_queue_bounce(q, &bio);
	blk_queue_split(q, &bio, q->bio_split);
	if (blk_integrity_prep_failed(q, bio)) {
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	if (bio->bi_opf & (REQ_PREFLUSH | REQ_FUA)) {
		spin_lock_irq(q->queue_lock);
		where = ELEVATOR_INSERT_FLUSH;
		goto get_rq;
	}
	/* A request this task holds on its plug may take the bio before the elevator is asked. */
	if (!blk_queue_nomerges(q)) {
		if (blk_attempt_plug_merge(q, bio, &request_count, nullptr))
			return BLK_QC_T_NONE;
	} else {
		request_count = blk_plug_queued_count(q);
	}
	spin_lock_irq(q->queue_lock);
	switch (elv_merge(q, &req, bio)) {
	case ELEVATOR_BACK_MERGE:
		if (!bio_attempt_back_merge(q, req, bio))
			break;
		elv_bio_merged(q, req, bio);
		if (!attempt_back_merge(q, req))
			elv_merged_request(q, req, ELEVATOR_BACK_MERGE);
		spin_unlock_irq(q->queue_lock);
		return BLK_QC_T_NONE;
	case ELEVATOR_FRONT_MERGE:
		if (!bio_attempt_front_merge(q, req, bio))
			break;
		elv_bio_merged(q, req, bio);
		if (!attempt_front_merge(q, req))
			elv_merged_request(q, req, ELEVATOR_FRONT_MERGE);
		spin_unlock_irq(q->queue_lock);
		return BLK_QC_T_NONE;
	default:
		break;
	}

get_rq:
	/*
	 * The request list counts reads and writes (every operation but a read
	 * writes); of the bio's flags the request starts with its priority
	 * classes and sync, and takes the rest it keeps from the bio when it
	 * is filled from it.
	 */
	req = get_request(q, op_is_write(bio_op(bio)) ? REQ_OP_WRITE : REQ_OP_READ,
			  (bio->bi_opf & (REQ_META | REQ_PRIO)) | (sync ? REQ_SYNC : 0), bio, GFP_NOIO);
	if (IS_ERR(req)) {
		spin_unlock_irq(q->queue_lock);
		bio->bi_error = (int)PTR_ERR(req);
		bio_endio(bio);
		return BLK_QC_T_NONE;
	}
	init_request_from_bio(req, bio);
	/* Completed where it was queued, when the queue asks for it ("rq_affinity"). */
	if (q->queue_flags & (1UL << QUEUE_FLAG_SAME_COMP))
		req->cpu = (int)raw_smp_processor_id();
	if (struct blk_plug *plug = current->plug) {
		/* The plug goes to the elevator whole when the task unplugs or sleeps; a long one goes now. */
		if (!request_count) {
			trace_block_plug(q);
		} else if (request_count >= BLK_MAX_REQUEST_COUNT) {
			blk_flush_plug_list(plug, false);
			trace_block_plug(q);
		}
		list_add_tail(&req->queuelist, &plug->list);
		blk_account_io_start(req, true);
		return BLK_QC_T_NONE;
	}
	spin_lock_irq(q->queue_lock);
	add_acct_request(q, req, where);
	__blk_run_queue(q);
	spin_unlock_irq(q->queue_lock);
	return BLK_QC_T_NONE;
}

void blk_delay_work(struct work_struct *work)
{
	struct request_queue *q = container_of(to_delayed_work(work), struct request_queue, delay_work);

	SpinLockIrq guard(*q->queue_lock);
	__blk_run_queue(q);
}

/* Sets the request's end sector as the dispatch boundary when it is the boundary request. */
void note_boundary(struct request_queue *q, struct request *rq)
{
	if (!q->boundary_rq || q->boundary_rq == rq) {
		q->end_sector = blk_rq_end_sector(rq);
		q->boundary_rq = nullptr;
	}
}

const char *error_class(int error)
{
	switch (error) {
	case -ENOLINK: return "recoverable transport";
	case -EREMOTEIO: return "critical target";
	case -EBADE: return "critical nexus";
	case -ETIMEDOUT: return "timeout";
	case -ENOSPC: return "critical space allocation";
	case -ENODATA: return "critical medium";
	default: return "I/O";
	}
}

int __init blk_sq_init(void)
{
	request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0, SLAB_PANIC, nullptr);
	return 0;
}

} // namespace

subsys_initcall(blk_sq_init);

namespace {

/* The bio flags a clone takes from its source: fail-fast to forced-write and pre-flush, not read-ahead. */
constexpr unsigned int REQ_CLONE_MASK = (1U << __REQ_RAHEAD) - 1;

/* A lower queue takes a clone only within its own limits. */
int blk_cloned_rq_check_limits(struct request_queue *q, struct request *rq)
{
	unsigned int max;

	switch (req_op(rq)) {
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		max = min(q->limits.max_discard_sectors, UINT_MAX >> 9);
		break;
	case REQ_OP_WRITE_SAME:
		max = q->limits.max_write_same_sectors;
		break;
	default:
		max = q->limits.max_sectors;
		break;
	}
	if (blk_rq_sectors(rq) > max) {
		printk(KERN_ERR "%s: over max size limit.\n", "blk_cloned_rq_check_limits");
		return -EIO;
	}
	/* The segments are counted again: the lower queue may merge differently. */
	blk_recalc_rq_segments(rq);
	if (rq->nr_phys_segments > queue_max_segments(q)) {
		printk(KERN_ERR "%s: over max segments limit.\n", "blk_cloned_rq_check_limits");
		return -EIO;
	}
	return 0;
}

} // namespace

/* A stacking driver's clone goes to the lower queue as a request of its own. */
int blk_insert_cloned_request(struct request_queue *q, struct request *rq)
{
	if (blk_cloned_rq_check_limits(q, rq))
		return -EIO;
	if (q->mq_ops) {
		if (q->queue_flags & (1UL << QUEUE_FLAG_IO_STAT))
			blk_account_io_start(rq, true);
		blk_mq_insert_request(rq, false, true, false);
		return 0;
	}
	SpinLockIrqSave guard(*q->queue_lock);
	if (blk_queue_dying(q))
		return -ENODEV;
	BUG_ON(!list_empty(&rq->queuelist));
	const bool flush = rq->cmd_flags & (REQ_PREFLUSH | REQ_FUA);
	add_acct_request(q, rq, flush ? ELEVATOR_INSERT_FLUSH : ELEVATOR_INSERT_BACK);
	if (flush)
		__blk_run_queue(q);
	return 0;
}
EXPORT_SYMBOL_GPL(blk_insert_cloned_request);

/* Puts every bio a clone was given. */
void blk_rq_unprep_clone(struct request *rq)
{
	struct bio *bio;

	while ((bio = rq->bio) != nullptr) {
		rq->bio = bio->bi_next;
		bio_put(bio);
	}
	rq->biotail = nullptr;
}
EXPORT_SYMBOL_GPL(blk_rq_unprep_clone);

/*
 * Gives @rq a clone of every bio of @rq_src, sharing their pages, and the
 * source's position, size and flags; @bio_ctr may set each clone up.
 */
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
	struct bio *bio_src;

	if (!bs)
		bs = fs_bio_set;
	__rq_for_each_bio(bio_src, rq_src) {
		struct bio *bio = bio_clone_fast(bio_src, gfp_mask, bs);

		if (!bio || (bio_ctr && bio_ctr(bio, bio_src, data))) {
			if (bio)
				bio_put(bio);
			blk_rq_unprep_clone(rq);
			return -ENOMEM;
		}
		if (rq->bio) {
			rq->biotail->bi_next = bio;
			rq->biotail = bio;
		} else {
			rq->bio = rq->biotail = bio;
		}
	}
	rq->cpu = rq_src->cpu;
	rq->cmd_flags = (rq->cmd_flags & ((1U << REQ_OP_SHIFT) - 1)) | (req_op(rq_src) << REQ_OP_SHIFT);
	rq->cmd_flags |= (rq_src->cmd_flags & REQ_CLONE_MASK) | REQ_NOMERGE;
	rq->cmd_type = rq_src->cmd_type;
	rq->__sector = blk_rq_pos(rq_src);
	rq->__data_len = blk_rq_bytes(rq_src);
	rq->nr_phys_segments = rq_src->nr_phys_segments;
	rq->ioprio = rq_src->ioprio;
	rq->extra_len = rq_src->extra_len;
	return 0;
}
EXPORT_SYMBOL_GPL(blk_rq_prep_clone);

/* A new per-list limit: each direction's full flag follows it, and a sleeper now below it wakes. */
extern "C" int blk_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	SpinLockIrq guard(*q->queue_lock);
	q->nr_requests = nr;
	blk_queue_congestion_threshold(q);
	for_each_rl(q, [&](struct request_list *rl) {
		for (int sync = 1; sync >= 0; sync--) {
			if (rl_count(rl, sync) >= q->nr_congestion_on)
				set_wb_congested(rl_congested(rl), sync);
			else if (rl_count(rl, sync) < q->nr_congestion_off)
				clear_wb_congested(rl_congested(rl), sync);
			if (rl_count(rl, sync) >= q->nr_requests) {
				rl->flags |= rl_full_flag(sync);
			} else {
				rl->flags &= ~rl_full_flag(sync);
				wake_up(&rl->wait[sync]);
			}
		}
	});
	return 0;
}
EXPORT_SYMBOL(blk_update_nr_requests);

extern "C" {

/* Marks a task that had to wait as a batcher, unless it is one already. */
void ioc_set_batching(struct request_queue *q, struct io_context *ioc)
{
	if (!ioc || ioc_batching(q, ioc))
		return;
	ioc->nr_batch_requests = (int)q->nr_batching;
	ioc->last_waited = jiffies;
}
EXPORT_SYMBOL(ioc_set_batching);

/* Congested from a little below full, and again uncongested only some way further down. */
void blk_queue_congestion_threshold(struct request_queue *q)
{
	/* In 64 bits: a limit past 2^31 is no negative number, and 0 gives an off mark below 0. */
	const long n = (long)q->nr_requests;
	long on = n - n / 8 + 1, off = n - n / 8 - n / 16 - 1;

	if (on > n)
		on = n;
	if (off < 1)
		off = 1;
	q->nr_congestion_on = (unsigned int)on;
	q->nr_congestion_off = (unsigned int)off;
}
EXPORT_SYMBOL(blk_queue_congestion_threshold);

} // extern "C"

extern "C" {

const char *blk_rq_error_class(int error) { return error_class(error); }

void blk_rq_init(struct request_queue *q, struct request *rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->queuelist);
	INIT_LIST_HEAD(&rq->timeout_list);
	INIT_LIST_HEAD(&rq->ipi_list);
	INIT_LIST_HEAD(&rq->flush.list);
	rq->cpu = -1;
	rq->q = q;
	rq->__sector = (sector_t)-1;
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	/* A driver builds its command in the inline block (the shared flush request's too). */
	rq->cmd = rq->__cmd;
	rq->cmd_len = BLK_MAX_CDB;
	rq->tag = -1;
	rq->start_time = jiffies;
	rq->start_time_ns = sched_clock();
}
EXPORT_SYMBOL(blk_rq_init);

struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id)
{
	struct request_queue *q = blk_alloc_queue_node(GFP_KERNEL, node_id);

	if (!q)
		return nullptr;
	if (lock)
		q->queue_lock = lock;
	if (blk_init_allocated_queue(q, rfn) < 0) {
		blk_cleanup_queue(q);
		return nullptr;
	}
	return q;
}
EXPORT_SYMBOL(blk_init_queue_node);

struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock)
{
	return blk_init_queue_node(rfn, lock, -1);
}
EXPORT_SYMBOL(blk_init_queue);

int blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn)
{
	q->request_fn = rfn;
	if (blk_init_rl(&q->root_rl, q, GFP_KERNEL))
		return -ENOMEM;
	INIT_LIST_HEAD(&q->timeout_list);
	blk_queue_init_timeout(q, blk_timeout_work);
	INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);
	q->fq = blk_alloc_flush_queue(q, 0, GFP_KERNEL);
	if (!q->fq) {
		blk_exit_rl(&q->root_rl);
		return -ENOMEM;
	}
	blk_queue_make_request(q, blk_queue_bio);
	q->rq_timeout = 30 * HZ;
	/* A request-function device's completions also feed the entropy pool. */
	blk_queue_flag_set(QUEUE_FLAG_ADD_RANDOM, q);
	MutexGuard guard(q->sysfs_lock);
	/*
	 * The scheduler sets up in bypass mode without a drain: the driver has
	 * not finished its own set-up, and there is nothing to drain yet.
	 */
	{
		SpinLockIrq lock(*q->queue_lock);
		q->bypass_depth++;
		blk_queue_flag_set(QUEUE_FLAG_BYPASS, q);
	}
	int err = elevator_init(q, nullptr);
	blk_queue_bypass_end(q);
	if (err) {
		blk_free_flush_queue(q->fq);
		q->fq = nullptr;
		blk_exit_rl(&q->root_rl);
	}
	return err;
}
EXPORT_SYMBOL(blk_init_allocated_queue);

/* Calls the driver's request function unless the queue is dead; queue lock held. */
void __blk_run_queue_uncond(struct request_queue *q)
{
	if (unlikely(blk_queue_dead(q)) || !q->request_fn)
		return;
	/* Counted, so a drain knows the driver may still be inside. */
	q->request_fn_active++;
	q->request_fn(q);
	q->request_fn_active--;
}
EXPORT_SYMBOL(__blk_run_queue_uncond);

/* As __blk_run_queue_uncond, unless the queue is stopped; queue lock held. */
void __blk_run_queue(struct request_queue *q)
{
	if (q->queue_flags & (1UL << QUEUE_FLAG_STOPPED))
		return;
	__blk_run_queue_uncond(q);
}
EXPORT_SYMBOL(__blk_run_queue);

void blk_run_queue(struct request_queue *q)
{
	SpinLockIrqSave guard(*q->queue_lock);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_run_queue);

void blk_run_queue_async(struct request_queue *q)
{
	if (!(q->queue_flags & (1UL << QUEUE_FLAG_STOPPED)) && !blk_queue_dead(q))
		mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}
EXPORT_SYMBOL(blk_run_queue_async);

/* Runs the queue again after msecs (a driver out of resources); queue lock held. */
void blk_delay_queue(struct request_queue *q, unsigned long msecs)
{
	if (!blk_queue_dead(q))
		queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies((unsigned int)msecs));
}
EXPORT_SYMBOL(blk_delay_queue);

/*
 * The stop and start switches, like every change of the queue's flags,
 * are atomic: a flag set without the queue lock (the dead mark at a
 * clean-up, the registered mark) at the same moment is never lost.
 */
void blk_stop_queue(struct request_queue *q)
{
	cancel_delayed_work(&q->delay_work);
	blk_queue_flag_set(QUEUE_FLAG_STOPPED, q);
}
EXPORT_SYMBOL(blk_stop_queue);

void blk_start_queue(struct request_queue *q)
{
	blk_queue_flag_clear(QUEUE_FLAG_STOPPED, q);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_start_queue);

/* As blk_start_queue, with the run left to kblockd (for callers that may not run the driver here). */
void blk_start_queue_async(struct request_queue *q)
{
	blk_queue_flag_clear(QUEUE_FLAG_STOPPED, q);
	blk_run_queue_async(q);
}
EXPORT_SYMBOL(blk_start_queue_async);

/*
 * Drains the scheduler and the held bios and waits, queue lock held (let go
 * while sleeping), until no request with scheduler data is left and the
 * driver is out of request_fn; with drain_all, until no request at all is.
 * Then every allocation sleeper looks again, to fail on a dead queue.
 */
void __blk_drain_queue(struct request_queue *q, bool drain_all)
{
	for (;;) {
		if (q->elevator)
			elv_drain_elevator(q);
		blkcg_drain_queue(q);
		if (!list_empty(&q->queue_head) && q->request_fn)
			__blk_run_queue(q);
		bool drain = q->nr_rqs_elvpriv || q->request_fn_active;
		if (drain_all) {
			drain |= !list_empty(&q->queue_head) || q->nr_rqs[0] || q->nr_rqs[1] || q->in_flight[0] ||
				 q->in_flight[1];
			if (q->fq)
				drain |= !list_empty(&q->fq->flush_queue[0]) || !list_empty(&q->fq->flush_queue[1]);
		}
		if (!drain)
			break;
		spin_unlock_irq(q->queue_lock);
		msleep(10);
		spin_lock_irq(q->queue_lock);
	}
	if (q->request_fn)
		for_each_rl(q, [](struct request_list *rl) {
			for (int i = 0; i < 2; i++)
				wake_up_all(&rl->wait[i]);
		});
}

/*
 * Every request goes straight to the dispatch list until the matching end.
 * Each start drains the queue and then waits a grace period: a lookup that
 * tested the flag under the RCU read lock alone (the bio's group, say) and
 * found it clear has finished before the caller goes on to change what such
 * lookups use. A nested start drains too: the outer one may still be
 * waiting for the scheduler's requests, and the inner caller must not go on
 * before they are gone.
 */
void blk_queue_bypass_start(struct request_queue *q)
{
	{
		SpinLockIrq guard(*q->queue_lock);
		q->bypass_depth++;
		blk_queue_flag_set(QUEUE_FLAG_BYPASS, q);
	}
	{
		SpinLockIrq guard(*q->queue_lock);
		__blk_drain_queue(q, false);
	}
	synchronize_rcu();
}
EXPORT_SYMBOL(blk_queue_bypass_start);

void blk_queue_bypass_end(struct request_queue *q)
{
	SpinLockIrq guard(*q->queue_lock);
	if (!--q->bypass_depth)
		blk_queue_flag_clear(QUEUE_FLAG_BYPASS, q);
	WARN_ON_ONCE(q->bypass_depth < 0);
}
EXPORT_SYMBOL(blk_queue_bypass_end);

/* Every task sleeping for a request of any list wakes, sync side first, to look at the queue again. */
void blk_sq_wake_request_waiters(struct request_queue *q)
{
	SpinLockIrq guard(*q->queue_lock);
	for_each_rl(q, [](struct request_list *rl) {
		if (!rl->rq_pool)
			return;
		wake_up_all(&rl->wait[1]);
		wake_up_all(&rl->wait[0]);
	});
}

/* Ends the request-function part of a queue being cleaned up. */
void blk_sq_cleanup_queue(struct request_queue *q)
{
	del_timer_sync(&q->timeout);
	cancel_work_sync(&q->timeout_work);
	cancel_delayed_work_sync(&q->delay_work);
	if (q->elevator) {
		MutexGuard guard(q->sysfs_lock);
		{
			SpinLockIrq qguard(*q->queue_lock);
			ioc_clear_queue(q);
		}
		elevator_exit(q->elevator);
		q->elevator = nullptr;
	}
	blk_free_flush_queue(q->fq);
	q->fq = nullptr;
}

struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
	if (q->mq_ops)
		return blk_mq_alloc_request(q, rw, gfpflags_allow_blocking(gfp_mask) ? 0 : BLK_MQ_REQ_NOWAIT);
	/* A read or a write: what the command does is the caller's to fill in. */
	BUG_ON(rw != REQ_OP_READ && rw != REQ_OP_WRITE);
	/* The queue lock taken here sleeps. */
	WARN_ON_ONCE(irqs_disabled());
	if (!current->io_context)
		create_task_io_context(current, gfp_mask, q->node);
	spin_lock_irq(q->queue_lock);
	struct request *rq = get_request(q, (unsigned int)rw, 0, nullptr, gfp_mask);
	if (IS_ERR(rq)) {
		spin_unlock_irq(q->queue_lock);
		return rq;
	}
	rq->cmd_type = REQ_TYPE_DRV_PRIV;
	return rq;
}
EXPORT_SYMBOL(blk_get_request);

void __blk_put_request(struct request_queue *q, struct request *req)
{
	if (!q)
		return;
	if (q->mq_ops) {
		blk_mq_free_request(req);
		return;
	}
	if (q->elevator)
		elv_completed_request(q, req);
	/*
	 * The last normal request gone: the device may idle towards suspend
	 * from now. One never queued (taken and given back unused, or ended
	 * before it went in) was never counted.
	 */
	if (req->pm_counted) {
		req->pm_counted = false;
		if (!--q->nr_pending && q->dev)
			pm_runtime_mark_last_busy(q->dev);
	}
	WARN_ON(req->bio != nullptr);
	if (req->cmd_flags & (1U << __REQ_ALLOCED)) {
		unsigned int flags = req->cmd_flags;
		struct request_list *rl = req->rl;

		BUG_ON(!list_empty(&req->queuelist));
		BUG_ON(req->cmd_flags & REQ_HASHED);
		if ((flags & REQ_ELVPRIV) && q->elevator) {
			elv_put_request(q, req);
			if (req->elv.icq)
				put_io_context(req->elv.icq->ioc);
		}
		/* The side it was counted on: a clone's operation and sync flag are its source's. */
		const int sync = req->rl_sync;

		mempool_free(req, rl->rq_pool);
		freed_request_dir(rl, sync, flags);
		blk_put_rl(rl);
	}
}
EXPORT_SYMBOL(__blk_put_request);

void blk_put_request(struct request *req)
{
	struct request_queue *q = req->q;

	if (q->mq_ops) {
		blk_mq_free_request(req);
		return;
	}
	SpinLockIrqSave guard(*q->queue_lock);
	__blk_put_request(q, req);
}
EXPORT_SYMBOL(blk_put_request);

/* Merges next into rq when they are adjacent; queue lock held. */
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
	return attempt_merge(q, rq, next);
}

/* Takes the request off the dispatch list and counts it at the driver. */
void blk_dequeue_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	BUG_ON(list_empty(&rq->queuelist));
	BUG_ON(rq->cmd_flags & REQ_HASHED);
	list_del_init(&rq->queuelist);
	/* A started file-system request is in flight from here; a requeue counts it out again. */
	if ((rq->cmd_flags & REQ_STARTED) && rq->cmd_type == REQ_TYPE_FS) {
		q->in_flight[rq_is_sync(rq)]++;
		rq->io_start_time_ns = sched_clock();
	}
}

struct request *blk_peek_request(struct request_queue *q)
{
	struct request *rq;

	for (;;) {
		rq = nullptr;
		while (!rq) {
			if (!list_empty(&q->queue_head)) {
				rq = list_first_entry(&q->queue_head, struct request, queuelist);
				/*
				 * A device asleep takes nothing; one on its way down or
				 * up only power management's requests.
				 */
				if (q->dev && (q->rpm_status == RPM_SUSPENDED ||
					       (q->rpm_status != RPM_ACTIVE && !(rq->cmd_flags & REQ_PM))))
					return nullptr;
				break;
			}
			if (blk_flush_blocks_dispatch(q))
				return nullptr;
			if (blk_queue_bypass(q) || !q->elevator ||
			    !q->elevator->type->ops.elevator_dispatch_fn(q, 0))
				return nullptr;
		}
		if (!(rq->cmd_flags & REQ_STARTED)) {
			if ((rq->cmd_flags & REQ_SORTED) && q->elevator &&
			    q->elevator->type->ops.elevator_activate_req_fn)
				q->elevator->type->ops.elevator_activate_req_fn(q, rq);
			/* A peeked request must not be overtaken by newer ones. */
			rq->cmd_flags |= REQ_STARTED;
			trace_block_rq_issue(q, rq);
		}
		note_boundary(q, rq);
		if (rq->cmd_flags & REQ_DONTPREP)
			return rq;
		/* Room for the drain buffer's segment behind the data. */
		if (q->dma_drain_size && blk_rq_bytes(rq))
			rq->nr_phys_segments++;
		if (!q->prep_rq_fn)
			return rq;
		int ret = q->prep_rq_fn(q, rq);
		if (ret == BLKPREP_OK)
			return rq;
		if (ret == BLKPREP_DEFER) {
			/* The next peek counts the drain segment again, unless the driver kept its preparation. */
			if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & REQ_DONTPREP))
				rq->nr_phys_segments--;
			return nullptr;
		}
		if (ret == BLKPREP_KILL || ret == BLKPREP_INVALID) {
			rq->cmd_flags |= REQ_QUIET;
			blk_start_request(rq);
			__blk_end_request_all(rq, ret == BLKPREP_INVALID ? -EREMOTEIO : -EIO);
			continue;
		}
		printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
		return rq;
	}
}
EXPORT_SYMBOL(blk_peek_request);

void blk_start_request(struct request *req)
{
	blk_dequeue_request(req);
	req->resid_len = blk_rq_bytes(req);
	if (req->next_rq)
		req->next_rq->resid_len = blk_rq_bytes(req->next_rq);
	BUG_ON(test_bit(REQ_ATOM_COMPLETE, &req->atomic_flags));
	blk_add_timer(req);
}
EXPORT_SYMBOL(blk_start_request);

struct request *blk_fetch_request(struct request_queue *q)
{
	struct request *rq = blk_peek_request(q);

	if (rq)
		blk_start_request(rq);
	return rq;
}
EXPORT_SYMBOL(blk_fetch_request);

void blk_requeue_request(struct request_queue *q, struct request *rq)
{
	blk_delete_timer(rq);
	/* A completion noted for the start given up goes with it. */
	__atomic_fetch_and(&rq->atomic_flags, ~REQ_LATE_BITS, __ATOMIC_SEQ_CST);
	clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
	trace_block_rq_requeue(q, rq);
	if (rq->cmd_flags & REQ_QUEUED)
		blk_queue_end_tag(q, rq);
	BUG_ON(!list_empty(&rq->queuelist));
	if (q->elevator) {
		elv_requeue_request(q, rq);
		return;
	}
	rq->cmd_flags &= ~REQ_STARTED;
	rq->cmd_flags |= REQ_SOFTBARRIER;
	list_add(&rq->queuelist, &q->queue_head);
}
EXPORT_SYMBOL(blk_requeue_request);

/* Ends a request whose bytes are all done; queue lock held. */
void blk_finish_request(struct request *req, int error)
{
	struct request_queue *q = req->q;

	if (req->cmd_flags & REQ_QUEUED)
		blk_queue_end_tag(q, req);
	BUG_ON(!list_empty(&req->queuelist) && !(req->cmd_flags & REQ_FLUSH_SEQ));
	/* The disk is busy now: laptop mode writes back once it has been idle a while. */
	if (laptop_mode && req->cmd_type == REQ_TYPE_FS)
		laptop_io_completion(q->backing_dev_info);
	blk_delete_timer(req);
	/* What the driver's preparation set up goes before the request does. */
	if (req->cmd_flags & REQ_DONTPREP)
		blk_unprep_request(req);
	/* A request inside the flush sequence is accounted once, when it leaves it. */
	if (!(req->cmd_flags & REQ_FLUSH_SEQ))
		blk_account_io_done(req);
	if (req->end_io) {
		req->end_io(req, error);
	} else {
		if (req->next_rq)
			__blk_put_request(q, req->next_rq);
		__blk_put_request(q, req);
	}
}
EXPORT_SYMBOL(blk_finish_request);

bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	if (blk_update_request(rq, error, nr_bytes))
		return true;
	if (unlikely(blk_bidi_rq(rq)) && blk_update_request(rq->next_rq, error, bidi_bytes))
		return true;
	if ((rq->q->queue_flags & (1UL << QUEUE_FLAG_ADD_RANDOM)) && rq->rq_disk)
		add_disk_randomness(rq->rq_disk);
	return false;
}
EXPORT_SYMBOL(blk_update_bidi_request);

bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	blk_finish_request(rq, error);
	return false;
}

bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	struct request_queue *q = rq->q;

	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	SpinLockIrqSave guard(*q->queue_lock);
	blk_finish_request(rq, error);
	return false;
}

bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(__blk_end_request);

namespace {
/* The bytes of the request's current segment: its first bio, no further than the current vector's end. */
unsigned int blk_rq_cur_bytes_of(const struct request *rq)
{
	const struct bio *bio = rq->bio;

	if (!bio)
		return 0;
	if (!bio_has_data(bio))
		return bio->bi_iter.bi_size;
	return bio_iter_iovec(bio, bio->bi_iter).bv_len;
}
} // namespace

bool blk_end_request_cur(struct request *rq, int error)
{
	return blk_end_request(rq, error, blk_rq_cur_bytes_of(rq));
}
EXPORT_SYMBOL(blk_end_request_cur);

bool __blk_end_request_cur(struct request *rq, int error)
{
	return __blk_end_request(rq, error, blk_rq_cur_bytes_of(rq));
}
EXPORT_SYMBOL(__blk_end_request_cur);

bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(blk_end_request);

void __blk_end_request_all(struct request *rq, int error)
{
	const unsigned int bidi_bytes = blk_bidi_rq(rq) ? blk_rq_bytes(rq->next_rq) : 0;

	BUG_ON(__blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes));
}
EXPORT_SYMBOL(__blk_end_request_all);

/*
 * How many bytes an error fails: all that remain, unless bios of different
 * fail-fast kinds were merged; then those up to the first bio that would
 * be retried.
 */
unsigned int blk_rq_err_bytes(const struct request *rq)
{
	const unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	unsigned int bytes = 0;

	if (!(rq->cmd_flags & REQ_MIXED_MERGE))
		return blk_rq_bytes(rq);
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		if ((bio->bi_opf & ff) != ff)
			break;
		bytes += bio->bi_iter.bi_size;
	}
	BUG_ON(blk_rq_bytes(rq) && !bytes);
	return bytes;
}
EXPORT_SYMBOL(blk_rq_err_bytes);

/* Fails the part of the request an error covers; true while bytes are left. */
bool blk_end_request_err(struct request *rq, int error)
{
	WARN_ON(error >= 0);
	return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL(blk_end_request_err);

bool __blk_end_request_err(struct request *rq, int error)
{
	WARN_ON(error >= 0);
	return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL(__blk_end_request_err);

void blk_unprep_request(struct request *req)
{
	struct request_queue *q = req->q;

	req->cmd_flags &= ~REQ_DONTPREP;
	if (q->unprep_rq_fn)
		q->unprep_rq_fn(q, req);
}
EXPORT_SYMBOL(blk_unprep_request);

void blk_end_request_all(struct request *rq, int error)
{
	const unsigned int bidi_bytes = blk_bidi_rq(rq) ? blk_rq_bytes(rq->next_rq) : 0;

	BUG_ON(blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes));
}
EXPORT_SYMBOL(blk_end_request_all);

} // extern "C"
