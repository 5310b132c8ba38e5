/*
 * The multi-queue request path: a bio becomes a request with a tag of its
 * hardware context, is staged on the submitting processor's software queue
 * (or handed straight to the driver when the submitter waits for it), and
 * running the hardware context moves staged requests to the driver's
 * queue_rq. Completion ends the bios and gives the tag back.
 */
#include <varno/trace_events_block.h>
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/bitops.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/string.h>
#include <varno/jiffies.h>
#include <varno/lock_guard.h>
#include <varno/list_sort.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/mutex.h>
#include <varno/init.h>
#include <varno/sched/migrate_pin.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/kexec.h>
#include <varno/numa.h>
#include "blk.h"
#include "blk-stat.h"
#include "blk-mq-tag.h"

/* The scheduler's view of the last-level caches. */
extern "C" bool cpus_share_cache(int this_cpu, int that_cpu);

namespace {

/*
 * The request lists' moves on the submission and dispatch paths, with the
 * list checks inline (one test each); a failed check goes to the checked
 * out-of-line operation, which reports it and leaves the list alone.
 */
__always_inline void rq_list_add_tail(struct list_head *entry, struct list_head *head)
{
	__list_add_inline(entry, head->prev, head);
}

__always_inline void rq_list_move_tail(struct list_head *entry, struct list_head *head)
{
	__list_del_entry_inline(entry);
	rq_list_add_tail(entry, head);
}

/*
 * A software queue's lock held for a section with its uncontended turns in
 * line, where every request passes once: a plug's batch joining the queue
 * and a queue run collecting it. A task pinned already (a synchronous queue
 * run) takes the owner exchange alone; any other the full turns.
 */
class [[nodiscard]] CtxLockInline {
public:
	__always_inline explicit CtxLockInline(spinlock_t &lock)
		: lock_(lock), pinned_(rt_spin_lock_maybe_pinned_inline(&lock))
	{
	}
	__always_inline ~CtxLockInline() { rt_spin_unlock_maybe_pinned_inline(&lock_, pinned_); }
	CtxLockInline(const CtxLockInline &) = delete;
	CtxLockInline &operator=(const CtxLockInline &) = delete;

private:
	spinlock_t &lock_;
	const bool pinned_;
};

void blk_mq_free_rq_map(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx);

struct blk_mq_tags *blk_mq_init_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
	const int policy = (int)((set->flags >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & 1);
	struct blk_mq_tags *tags = blk_mq_init_tags(set->queue_depth, set->reserved_tags, set->numa_node, policy);

	/*
	 * No I/O: a map is also built while the set's queues are frozen, and
	 * reclaim writing to them would never finish. No retry and no warning:
	 * when memory is short the set settles on a smaller depth instead.
	 */
	constexpr gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;

	if (!tags)
		return nullptr;
	tags->rqs = (struct request **)kzalloc_node(tags->nr_tags * sizeof(struct request *), gfp, set->numa_node);
	if (!tags->rqs)
		goto fail;
	for (unsigned int i = 0; i < tags->nr_tags; i++) {
		struct request *rq = (struct request *)kzalloc_node(sizeof(*rq) + set->cmd_size, gfp, set->numa_node);

		if (!rq)
			goto fail;
		if (set->ops->init_request &&
		    set->ops->init_request(set->driver_data, rq, hctx_idx, i, (unsigned int)set->numa_node)) {
			kfree(rq);
			goto fail;
		}
		tags->rqs[i] = rq;
	}
	return tags;
fail:
	/* The requests the driver did set up are handed back to it. */
	if (tags->rqs) {
		blk_mq_free_rq_map(set, tags, hctx_idx);
		return nullptr;
	}
	blk_mq_free_tags(tags);
	return nullptr;
}

void blk_mq_free_rq_map(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
	for (unsigned int i = 0; i < tags->nr_tags; i++) {
		if (tags->rqs[i] && set->ops->exit_request)
			set->ops->exit_request(set->driver_data, tags->rqs[i], hctx_idx, i);
		kfree(tags->rqs[i]);
	}
	kfree(tags->rqs);
	blk_mq_free_tags(tags);
}

struct blk_mq_ctx *this_ctx(struct request_queue *q)
{
	return &q->queue_ctx[raw_smp_processor_id()];
}

struct blk_mq_hw_ctx *ctx_to_hctx(struct request_queue *q, struct blk_mq_ctx *ctx)
{
	return q->queue_hw_ctx[q->mq_map[ctx->cpu]];
}

/*
 * A request with a tag of data's context (which may change while it sleeps
 * for one). In line in the mapping of every bio; __blk_mq_alloc_request()
 * for the driver-private allocations.
 */
__always_inline struct request *blk_mq_alloc_request_inline(struct blk_mq_alloc_data *data, unsigned int op,
							    unsigned int op_flags)
{
	struct request_queue *q = data->q;
	const unsigned int tag = blk_mq_get_tag_inline(data);

	if (tag == BLK_MQ_TAG_FAIL)
		return nullptr;
	struct blk_mq_hw_ctx *hctx = data->hctx;
	struct blk_mq_ctx *ctx = data->ctx;
	struct request *rq = hctx->tags->rqs[tag];
	rq->cmd_flags = 0;
	/*
	 * Active from the first request on, and the context the tag came from
	 * (the wait may have moved the task): a try that found no tag leaves
	 * the context idle, or the other queues' shares would shrink with no
	 * request of its own to end it.
	 */
	if (hctx->flags & BLK_MQ_F_TAG_SHARED) {
		__blk_mq_tag_busy(hctx);
		rq->cmd_flags = REQ_MQ_INFLIGHT;
		__atomic_add_fetch(&hctx->nr_active, 1, __ATOMIC_RELAXED);
	}
	rq->tag = (int)tag;
	INIT_LIST_HEAD(&rq->queuelist);
	rq->q = q;
	rq->mq_ctx = ctx;
	if (q->queue_flags & (1UL << QUEUE_FLAG_IO_STAT))
		op_flags |= REQ_IO_STAT;
	WARN_ON_ONCE(op >= 8);
	rq->cmd_flags |= (op << REQ_OP_SHIFT) | op_flags;
	rq->cpu = -1;
	INIT_HLIST_NODE(&rq->hash);
	rq->cmd_type = REQ_TYPE_FS;
	rq->rq_disk = nullptr;
	rq->part = nullptr;
	rq->start_time = jiffies;
	rq->start_time_ns = sched_clock();
	rq->io_start_time_ns = 0;
	rq->nr_phys_segments = 0;
	rq->nr_integrity_segments = 0;
	rq->ioprio = 0;
	rq->special = nullptr;
	rq->errors = 0;
	/* A pass-through user of this tag before may have pointed these elsewhere or grown them. */
	rq->cmd = rq->__cmd;
	rq->extra_len = 0;
	rq->sense_len = 0;
	rq->resid_len = 0;
	rq->sense = nullptr;
	rq->bio = rq->biotail = nullptr;
	rq->__data_len = 0;
	rq->__sector = (sector_t)-1;
	INIT_LIST_HEAD(&rq->timeout_list);
	rq->timeout = 0;
	rq->end_io = nullptr;
	rq->end_io_data = nullptr;
	rq->next_rq = nullptr;
	ctx->rq_dispatched[op_is_sync(rq->cmd_flags)]++;
	return rq;
}

noinline struct request *__blk_mq_alloc_request(struct blk_mq_alloc_data *data, unsigned int op, unsigned int op_flags)
{
	return blk_mq_alloc_request_inline(data, op, op_flags);
}

__always_inline void __blk_mq_free_request(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	struct request_queue *q = rq->q;

	if (rq->cmd_flags & REQ_MQ_INFLIGHT)
		__atomic_sub_fetch(&hctx->nr_active, 1, __ATOMIC_RELAXED);
	rq->cmd_flags = 0;
	/* With the start goes a completion noted for it that no claim took (one atomic and, as for the start alone). */
	__atomic_fetch_and(&rq->atomic_flags, ~((1UL << REQ_ATOM_STARTED) | REQ_LATE_BITS), __ATOMIC_SEQ_CST);
	blk_mq_put_tag_inline(hctx, rq->mq_ctx, (unsigned int)rq->tag);
	percpu_ref_put(&q->q_usage_counter);	/* blk_queue_exit, inline */
}

/* blk_mq_free_hctx_request and blk_mq_free_request, inline for the end of every request. */
__always_inline void free_hctx_request(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	rq->mq_ctx->rq_completed[op_is_sync(rq->cmd_flags)]++;
	__blk_mq_free_request(hctx, rq);
}

__always_inline void free_request(struct request *rq)
{
	free_hctx_request(ctx_to_hctx(rq->q, rq->mq_ctx), rq);
}

/* A request filled from its bio, its statistics started: in line on the plugged and issued paths. */
__always_inline void blk_mq_bio_to_request_inline(struct request *rq, struct bio *bio)
{
	init_request_from_bio_inline(rq, bio);
	blk_account_io_start_inline(rq, true);
}

void blk_mq_bio_to_request(struct request *rq, struct bio *bio)
{
	blk_mq_bio_to_request_inline(rq, bio);
}

void mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	if (!test_bit((long)ctx->index_hw, hctx->ctx_map))
		set_bit((long)ctx->index_hw, hctx->ctx_map);
}

void insert_request_locked(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq, bool at_head)
{
	lockdep_assert_held(&ctx->lock);
	trace_block_rq_insert(rq->q, rq);
	if (at_head)
		list_add(&rq->queuelist, &ctx->rq_list);
	else
		list_add_tail(&rq->queuelist, &ctx->rq_list);
	mark_pending(hctx, ctx);
}

void __blk_mq_requeue_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	trace_block_rq_requeue(q, rq);
	/* The segment the start added for the drain buffer goes with it. */
	if (test_and_clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags) && unlikely(q->dma_drain_size) &&
	    blk_rq_bytes(rq))
		rq->nr_phys_segments--;
}

/* A completion sent home to the processor that submitted the request. */
void __blk_mq_complete_request_remote_work(struct work_struct *work)
{
	struct request *rq = container_of(work, struct request, work);

	rq->q->softirq_done_fn(rq);
}

/*
 * The completion of a request its completer (the driver or the timeout) has
 * claimed: on a queue that completes where it submitted, a completion
 * arriving on a processor that shares no cache with the submitting one
 * (or any other one, when forced) runs there, from a work item.
 */
__always_inline void blk_mq_complete_claimed_inline(struct request *rq)
{
	struct request_queue *q = rq->q;

	if (!q->softirq_done_fn) {
		blk_mq_end_request(rq, rq->errors);
		return;
	}
	if (!(q->queue_flags & (1UL << QUEUE_FLAG_SAME_COMP)) || !rq->mq_ctx) {
		q->softirq_done_fn(rq);
		return;
	}
	/*
	 * Pinned while it completes here. A completion inside a queue run is
	 * pinned by the run already, and its own pin would only nest: it
	 * takes none then; any other takes the pin's common case inline.
	 */
	const bool pinned_here = migrate_disable_unless_pinned();
	const int cpu = (int)raw_smp_processor_id();
	const int home = (int)rq->mq_ctx->cpu;
	/* Whether the two share a cache matters only when they differ: asked only then. */
	if (cpu != home &&
	    !(!(q->queue_flags & (1UL << QUEUE_FLAG_SAME_FORCE)) && cpus_share_cache(cpu, home)) &&
	    cpu_online((unsigned int)home)) {
		INIT_WORK(&rq->work, __blk_mq_complete_request_remote_work);
		queue_work_on(home, system_wq, &rq->work);
	} else {
		q->softirq_done_fn(rq);
	}
	migrate_enable_if_pinned_here(pinned_here);
}

void blk_mq_complete_claimed(struct request *rq)
{
	blk_mq_complete_claimed_inline(rq);
}

/* A completion noted while the timeout held the request, carried out with its error. */
void blk_mq_complete_late(struct request *rq, int error)
{
	rq->errors = error;
	blk_mq_complete_claimed_inline(rq);
}

/*
 * The requeue work: marked requests go back to the head of their software
 * queues in list order, the others to the tail; then every context runs.
 */
void blk_mq_requeue_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, requeue_work.work);
	LIST_HEAD(rq_list);
	struct request *rq, *next;

	{
		SpinLockIrqSave guard(q->requeue_lock);
		list_splice_init(&q->requeue_list, &rq_list);
	}
	list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
		if (!(rq->cmd_flags & REQ_SOFTBARRIER))
			continue;
		rq->cmd_flags &= ~REQ_SOFTBARRIER;
		list_del_init(&rq->queuelist);
		blk_mq_insert_request(rq, true, false, false);
	}
	while (!list_empty(&rq_list)) {
		rq = list_first_entry(&rq_list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		blk_mq_insert_request(rq, false, false, false);
	}
	blk_mq_start_hw_queues(q);
}

struct blk_mq_timeout_data {
	unsigned long next;
	unsigned int next_set;
};

void blk_mq_check_expired(struct blk_mq_hw_ctx *hctx, struct request *rq, void *priv, bool reserved)
{
	auto *data = static_cast<struct blk_mq_timeout_data *>(priv);

	if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
		return;
	unsigned long deadline = READ_ONCE(rq->deadline);
	if (time_after_eq(jiffies, deadline)) {
		if (test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
			return;
		/*
		 * The request may have ended and started again since its
		 * deadline was read: its start stores the new deadline before
		 * it frees the claim. That one is not due; the claim goes back.
		 */
		deadline = READ_ONCE(rq->deadline);
		if (time_after_eq(jiffies, deadline)) {
			blk_mq_rq_timed_out(rq, reserved);
			return;
		}
		blk_release_timeout_claim(rq, blk_mq_complete_late);
	}
	if (!data->next_set || time_after(data->next, deadline)) {
		data->next = deadline;
		data->next_set = 1;
	}
}

/*
 * A usage reference without waiting, also while a freeze is under way or
 * the queue is dying: only a counter that reached zero refuses. A queue
 * being torn down waits for its stuck requests, which only their timeout
 * ends.
 */
bool blk_queue_get_live(struct request_queue *q)
{
	return percpu_ref_tryget(&q->q_usage_counter);
}

/* The timeout scan of a multi-queue queue, queued on kblockd by its timer. */
void blk_mq_timeout_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, timeout_work);
	struct blk_mq_timeout_data data = {0, 0};

	/* A freeze that waits for a stuck request must not keep its timeout from being handled. */
	if (!blk_queue_get_live(q))
		return;
	blk_mq_queue_tag_busy_iter(q, blk_mq_check_expired, &data);
	if (data.next_set) {
		/*
		 * A request whose driver reset its timer during the walk, or one
		 * started behind it, armed the timer for itself and is not in
		 * data.next: the timer only ever moves earlier here.
		 */
		const unsigned long expiry = blk_rq_timeout(round_jiffies_up(data.next));

		if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires))
			mod_timer(&q->timeout, expiry);
	} else {
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

			if (blk_mq_hw_queue_mapped(hctx) && (hctx->flags & BLK_MQ_F_TAG_SHARED))
				__blk_mq_tag_idle(hctx);
		}
	}
	blk_queue_exit(q);
}

/* Joins bio to one of the newest requests of the software queue; true when merged. */
bool attempt_merge_locked(struct request_queue *q, struct blk_mq_ctx *ctx, struct bio *bio)
{
	struct request *rq;
	int checked = BLK_MAX_MERGE_SCAN;

	lockdep_assert_held(&ctx->lock);
	list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
		bool merged = false;

		if (!checked--)
			break;
		const int kind = blk_try_merge(rq, bio);
		if (!kind || !blk_rq_merge_ok(rq, bio))
			continue;
		switch (kind) {
		case 2:
			merged = bio_attempt_back_merge(q, rq, bio);
			break;
		case 1:
			merged = bio_attempt_front_merge(q, rq, bio);
			break;
		default:
			continue;
		}
		if (merged)
			ctx->rq_merged++;
		return merged;
	}
	return false;
}

void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	LIST_HEAD(rq_list);
	LIST_HEAD(driver_list);
	int queued = 0;

	if (test_bit(BLK_MQ_S_STOPPED, &hctx->state))
		return;
	/* A context runs on its own processors; elsewhere only while the one chosen for it is gone. */
	WARN_ON(!cpumask_test_cpu(raw_smp_processor_id(), &hctx->cpumask) && cpu_online((unsigned int)hctx->next_cpu));
	hctx->run++;
	for (unsigned int i = 0; i < hctx->nr_ctx; i++) {
		if (!test_and_clear_bit((long)i, hctx->ctx_map))
			continue;
		struct blk_mq_ctx *ctx = hctx->ctxs[i];
		CtxLockInline guard(ctx->lock);
		list_splice_tail_init(&ctx->rq_list, &rq_list);
	}
	if (!list_empty_careful(&hctx->dispatch)) {
		SpinLock guard(hctx->lock);
		list_splice_init(&hctx->dispatch, &rq_list);
	}

	struct list_head *dptr = nullptr;
	while (!list_empty(&rq_list)) {
		struct blk_mq_queue_data bd;
		struct request *rq = list_first_entry(&rq_list, struct request, queuelist);

		list_del_init_inline(&rq->queuelist);
		bd.rq = rq;
		bd.list = dptr;
		bd.last = list_empty(&rq_list);
		int ret = q->mq_ops->queue_rq(hctx, &bd);
		if (ret == BLK_MQ_RQ_QUEUE_OK) {
			queued++;
		} else if (ret == BLK_MQ_RQ_QUEUE_BUSY) {
			list_add(&rq->queuelist, &rq_list);
			__blk_mq_requeue_request(rq);
			break;
		} else {
			if (ret != BLK_MQ_RQ_QUEUE_ERROR)
				pr_err("blk-mq: bad return on queue: %d\n", ret);
			rq->errors = -EIO;
			blk_mq_end_request(rq, -EIO);
		}
		/* From the second request on, the driver may keep a batch of its own. */
		if (!dptr && rq_list.next != rq_list.prev)
			dptr = &driver_list;
	}
	unsigned int idx = 0;
	if (queued) {
		idx = 1;
		for (int n = queued; n > 1 && idx < 6; n >>= 1)
			idx++;
	}
	hctx->dispatched[idx]++;
	if (!list_empty(&rq_list)) {
		{
			SpinLock guard(hctx->lock);
			list_splice(&rq_list, &hctx->dispatch);
		}
		blk_mq_run_hw_queue(hctx, true);
	}
}

void blk_mq_run_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work);

	__blk_mq_run_hw_queue(hctx);
}

void blk_mq_delay_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, delay_work.work);

	if (test_and_clear_bit(BLK_MQ_S_STOPPED, &hctx->state))
		__blk_mq_run_hw_queue(hctx);
}

int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->queue->nr_hw_queues == 1)
		return WORK_CPU_UNBOUND;
	if (--hctx->next_cpu_batch <= 0) {
		unsigned int next = cpumask_next(hctx->next_cpu, &hctx->cpumask);
		if (next >= nr_cpu_ids)
			next = cpumask_first(&hctx->cpumask);
		hctx->next_cpu = (int)next;
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
	return hctx->next_cpu;
}

/*
 * Runs the hardware queue here, on a processor of its context, unless the
 * caller asked for a deferred run or the driver may block; else kblockd
 * runs it on one. In line where a plug flush inserts its batch;
 * blk_mq_run_hw_queue() is the same body.
 */
__always_inline void blk_mq_run_hw_queue_inline(struct blk_mq_hw_ctx *hctx, bool async)
{
	if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state) || !blk_mq_hw_queue_mapped(hctx)))
		return;
	if (!async && !(hctx->flags & BLK_MQ_F_BLOCKING)) {
		/* Here only on a processor of the context; from any other, kblockd runs it on one. */
		migrate_disable_inline();
		if (likely(cpumask_test_cpu(raw_smp_processor_id(), &hctx->cpumask))) {
			__blk_mq_run_hw_queue(hctx);
			migrate_enable_inline();
			return;
		}
		migrate_enable_inline();
	}
	kblockd_schedule_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->run_work);
}

bool hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
	if (!list_empty_careful(&hctx->dispatch))
		return true;
	for (unsigned int i = 0; i < hctx->nr_ctx; i++)
		if (test_bit((long)i, hctx->ctx_map))
			return true;
	return false;
}

/*
 * Issues rq at once; a busy driver gets it through its software queue
 * instead. The submission's cookie (that of its new request) becomes rq's
 * only when the driver took rq; none when rq failed.
 */
blk_qc_t blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq, blk_qc_t cookie)
{
	struct request_queue *q = rq->q;
	struct blk_mq_queue_data bd = {.rq = rq, .list = nullptr, .last = true};

	if (test_bit(BLK_MQ_S_STOPPED, &hctx->state)) {
		blk_mq_insert_request(rq, false, true, true);
		return cookie;
	}
	int ret = q->mq_ops->queue_rq(hctx, &bd);
	if (ret == BLK_MQ_RQ_QUEUE_OK)
		return (unsigned int)rq->tag | (hctx->queue_num << BLK_QC_T_SHIFT);
	__blk_mq_requeue_request(rq);
	if (ret == BLK_MQ_RQ_QUEUE_ERROR) {
		rq->errors = -EIO;
		blk_mq_end_request(rq, -EIO);
		return BLK_QC_T_NONE;
	}
	blk_mq_insert_request(rq, false, true, true);
	return cookie;
}

void queue_set_hctx_shared(struct request_queue *q, bool shared)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		if (shared) {
			hctx->flags |= BLK_MQ_F_TAG_SHARED;
		} else {
			if (hctx->flags & BLK_MQ_F_TAG_SHARED)
				__blk_mq_tag_idle(hctx);
			hctx->flags &= ~(unsigned long)BLK_MQ_F_TAG_SHARED;
		}
	}
}

/* With the set's tag_list_lock held: every queue of the set shares or stops sharing its tags. */
void blk_mq_update_tag_set_depth(struct blk_mq_tag_set *set, bool shared)
{
	struct request_queue *q;

	lockdep_assert_held(&set->tag_list_lock);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_freeze_queue(q);
		queue_set_hctx_shared(q, shared);
		blk_mq_unfreeze_queue(q);
	}
}


/*
 * A hardware context of q for index i of the set, set up for the driver;
 * none on failure. gfp is GFP_NOIO for a context made while the set's
 * queues are frozen: reclaim writing to one of them would wait for us.
 */
struct blk_mq_hw_ctx *blk_mq_alloc_hctx(struct blk_mq_tag_set *set, struct request_queue *q, unsigned int i,
					gfp_t gfp)
{
	struct blk_mq_hw_ctx *hctx = (struct blk_mq_hw_ctx *)kzalloc(sizeof(*hctx), gfp);

	if (!hctx)
		return nullptr;
	spin_lock_init(&hctx->lock);
	INIT_LIST_HEAD(&hctx->dispatch);
	INIT_WORK(&hctx->run_work, blk_mq_run_work_fn);
	INIT_DELAYED_WORK(&hctx->delay_work, blk_mq_delay_work_fn);
	hctx->queue = q;
	hctx->queue_num = i;
	hctx->flags = set->flags & ~(unsigned long)BLK_MQ_F_TAG_SHARED;
	hctx->tags = set->tags[i];
	blk_mq_hctx_kobj_init(hctx);
	/* The node of the processors it serves, or the set's when none maps to it. */
	const int node = blk_mq_hw_queue_to_node(set->mq_map, i);
	hctx->numa_node = (unsigned int)(node == NUMA_NO_NODE ? set->numa_node : node);
	hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	hctx->ctxs = (struct blk_mq_ctx **)kzalloc(nr_cpu_ids * sizeof(void *), gfp);
	hctx->ctx_map = (unsigned long *)kzalloc(BITS_TO_LONGS(nr_cpu_ids) * sizeof(long), gfp);
	cpuhp_state_add_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
	if (!hctx->ctxs || !hctx->ctx_map)
		goto free_hctx;
	if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, i))
		goto free_hctx;
	hctx->fq = blk_alloc_flush_queue(q, set->cmd_size, gfp);
	if (!hctx->fq)
		goto exit_hctx;
	/* The flush request carries the driver's data too: it is set up like the set's requests. */
	if (set->ops->init_request &&
	    set->ops->init_request(set->driver_data, hctx->fq->flush_rq, i, set->queue_depth + i, hctx->numa_node))
		goto free_fq;
	return hctx;
free_fq:
	blk_free_flush_queue(hctx->fq);
exit_hctx:
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, i);
free_hctx:
	cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
	kfree(hctx->ctxs);
	kfree(hctx->ctx_map);
	kfree(hctx);
	return nullptr;
}

/* The driver's part of a context going away: its flush request, then the context. */
void blk_mq_exit_hctx_driver(struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx, unsigned int i)
{
	if (set->ops->exit_request && hctx->fq)
		set->ops->exit_request(set->driver_data, hctx->fq->flush_rq, i, set->queue_depth + i);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, i);
}

/*
 * The request maps of every hardware index. When memory runs short the
 * depth is halved and the maps built again, as long as a normal tag is
 * left beside the reserved ones.
 */
int blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
	const unsigned int depth = set->queue_depth;

	for (;;) {
		unsigned int i;

		for (i = 0; i < set->nr_hw_queues; i++) {
			set->tags[i] = blk_mq_init_rq_map(set, i);
			if (!set->tags[i])
				break;
		}
		if (i == set->nr_hw_queues)
			break;
		while (i--) {
			blk_mq_free_rq_map(set, set->tags[i], i);
			set->tags[i] = nullptr;
		}
		set->queue_depth >>= 1;
		if (!set->queue_depth || set->queue_depth < set->reserved_tags + BLK_MQ_TAG_MIN) {
			set->queue_depth = depth;
			return -ENOMEM;
		}
	}
	if (depth != set->queue_depth)
		pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
	return 0;
}

/* Tears down and frees a context that leaves a live queue. */
void blk_mq_exit_hctx(struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx, unsigned int i)
{
	cancel_work_sync(&hctx->run_work);
	cancel_delayed_work_sync(&hctx->delay_work);
	if (hctx->flags & BLK_MQ_F_TAG_SHARED)
		__blk_mq_tag_idle(hctx);
	blk_mq_exit_hctx_driver(set, hctx, i);
	cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
	kobject_put(&hctx->kobj);
	blk_free_flush_queue(hctx->fq);
	kfree(hctx->ctxs);
	kfree(hctx->ctx_map);
	kfree(hctx);
}

/*
 * The queues a CPU-map rebuild walks, and the processors the map is being
 * rebuilt for (the online ones, with an arriving processor already in).
 */
DEFINE_MUTEX(all_q_mutex);
LIST_HEAD(all_q_list);
struct cpumask cpuhp_online_new;

/*
 * Hands each online processor's software queue to the hardware context the
 * set's map names; an offline processor's belongs to none. Under sysfs_lock,
 * so the cpu_list a reader sees is never half built.
 */
void blk_mq_map_swqueue(struct request_queue *q, const struct cpumask *online_mask)
{
	MutexGuard guard(q->sysfs_lock);

	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		cpumask_clear(&hctx->cpumask);
		hctx->nr_ctx = 0;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, online_mask))
			continue;
		struct blk_mq_ctx *ctx = &q->queue_ctx[cpu];
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[q->mq_map[cpu]];

		ctx->index_hw = hctx->nr_ctx;
		hctx->ctxs[hctx->nr_ctx++] = ctx;
		cpumask_set_cpu(cpu, &hctx->cpumask);
	}
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		bitmap_zero(hctx->ctx_map, nr_cpu_ids);
		if (!hctx->nr_ctx) {
			/*
			 * No processor feeds it now, so no request of it starts
			 * again and no timeout scan would idle it: a share it
			 * held goes back to the other queues of the set here.
			 */
			if (hctx->tags && (hctx->flags & BLK_MQ_F_TAG_SHARED))
				__blk_mq_tag_idle(hctx);
			continue;
		}
		hctx->next_cpu = (int)cpumask_first(&hctx->cpumask);
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
}

/*
 * Gives a frozen queue the set's number of hardware contexts: new ones for
 * the indexes it lacks, the ones past the end torn down. A context that
 * cannot be made ends the queue's count there.
 */
void blk_mq_realloc_hw_ctxs(struct blk_mq_tag_set *set, struct request_queue *q)
{
	unsigned int i;

	for (i = 0; i < set->nr_hw_queues; i++) {
		if (q->queue_hw_ctx[i])
			continue;
		q->queue_hw_ctx[i] = blk_mq_alloc_hctx(set, q, i, GFP_NOIO);
		if (!q->queue_hw_ctx[i])
			break;
	}
	for (unsigned int j = i; j < q->nr_hw_queues; j++) {
		if (!q->queue_hw_ctx[j])
			continue;
		blk_mq_exit_hctx(set, q->queue_hw_ctx[j], j);
		q->queue_hw_ctx[j] = nullptr;
	}
	q->nr_hw_queues = i;
	if (set->flags & BLK_MQ_F_TAG_SHARED)
		queue_set_hctx_shared(q, true);
}
} // namespace

extern "C" {

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
	if (!set->nr_hw_queues || !set->queue_depth || !set->ops || !set->ops->queue_rq)
		return -EINVAL;
	/* At least one normal tag beside the reserved ones (compared so that no count wraps). */
	if (set->reserved_tags >= set->queue_depth)
		return -EINVAL;
	if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
		pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
		set->queue_depth = BLK_MQ_MAX_DEPTH;
	}
	/* A crash-dump kernel has little memory to spare. */
	if (is_kdump_kernel()) {
		set->nr_hw_queues = 1;
		set->queue_depth = min(64U, set->queue_depth);
	}
	/*
	 * Reserved tags that fitted the depth asked for may not fit the depth
	 * capped above: no normal tag would be left, and the normal bitmap's
	 * size would wrap.
	 */
	if (set->reserved_tags >= set->queue_depth)
		return -EINVAL;
	if (set->nr_hw_queues > nr_cpu_ids)
		set->nr_hw_queues = nr_cpu_ids;
	set->tags = (struct blk_mq_tags **)kzalloc(nr_cpu_ids * sizeof(*set->tags), GFP_KERNEL);
	set->mq_map = (unsigned int *)kzalloc(nr_cpu_ids * sizeof(unsigned int), GFP_KERNEL);
	if (!set->tags || !set->mq_map)
		goto fail;
	if (int ret = set->ops->map_queues ? set->ops->map_queues(set) : blk_mq_map_queues(set)) {
		kfree(set->tags);
		kfree(set->mq_map);
		set->tags = nullptr;
		set->mq_map = nullptr;
		return ret;
	}
	if (blk_mq_alloc_rq_maps(set)) {
		pr_err("blk-mq: failed to allocate request map\n");
		goto fail;
	}
	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;
fail:
	kfree(set->tags);
	kfree(set->mq_map);
	set->tags = nullptr;
	set->mq_map = nullptr;
	return -ENOMEM;
}
EXPORT_SYMBOL(blk_mq_alloc_tag_set);

void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
	/* Every slot: a count lowered while no queue used the set leaves maps past it. */
	for (unsigned int i = 0; set->tags && i < nr_cpu_ids; i++)
		if (set->tags[i])
			blk_mq_free_rq_map(set, set->tags[i], i);
	kfree(set->tags);
	kfree(set->mq_map);
	set->tags = nullptr;
	set->mq_map = nullptr;
}
EXPORT_SYMBOL(blk_mq_free_tag_set);

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set)
{
	struct request_queue *q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);

	if (!q)
		return (struct request_queue *)ERR_PTR(-ENOMEM);
	struct request_queue *ret = blk_mq_init_allocated_queue(set, q);
	if (IS_ERR(ret))
		blk_cleanup_queue(q);
	return ret;
}
EXPORT_SYMBOL(blk_mq_init_queue);

struct request_queue *blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q)
{
	q->queue_ctx = (struct blk_mq_ctx *)kzalloc(nr_cpu_ids * sizeof(struct blk_mq_ctx), GFP_KERNEL);
	q->queue_hw_ctx = (struct blk_mq_hw_ctx **)kzalloc(nr_cpu_ids * sizeof(void *), GFP_KERNEL);
	if (!q->queue_ctx || !q->queue_hw_ctx)
		goto fail;
	q->mq_ops = set->ops;
	q->mq_map = set->mq_map;
	q->nr_queues = nr_cpu_ids;
	q->nr_hw_queues = set->nr_hw_queues;
	q->tag_set = set;
	q->nr_requests = set->queue_depth;
	q->rq_timeout = set->timeout ? set->timeout : 30 * HZ;
	q->softirq_done_fn = set->ops->complete;
	blk_queue_init_timeout(q, blk_mq_timeout_work);
	INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
	/*
	 * The software queues are ready before the first context joins the
	 * processor-dead step, which takes a dead processor's waiting requests
	 * from them: a processor may go while the rest is being made.
	 */
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct blk_mq_ctx *ctx = &q->queue_ctx[cpu];

		spin_lock_init(&ctx->lock);
		INIT_LIST_HEAD(&ctx->rq_list);
		ctx->cpu = cpu;
		ctx->queue = q;
	}
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		q->queue_hw_ctx[i] = blk_mq_alloc_hctx(set, q, i, GFP_KERNEL);
		if (!q->queue_hw_ctx[i])
			goto fail;
	}
	blk_mq_sysfs_init(q);
	if (!(set->flags & BLK_MQ_F_SHOULD_MERGE))
		blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
	/* A driver that did not ask for merged scatter lists gets each vector counted as a segment. */
	if (!(set->flags & BLK_MQ_F_SG_MERGE))
		blk_queue_flag_set(QUEUE_FLAG_NO_SG_MERGE, q);
	blk_queue_flag_set(QUEUE_FLAG_POLL, q);
	q->make_request_fn = q->nr_hw_queues > 1 ? blk_mq_make_request : blk_sq_make_request;
	blk_queue_max_hw_sectors(q, BLK_SAFE_MAX_SECTORS);
	/* No processor comes or goes, and no map is rebuilt, while the queue joins. */
	get_online_cpus();
	{
		MutexGuard all(all_q_mutex);

		list_add_tail(&q->all_q_node, &all_q_list);
		{
			MutexGuard guard(set->tag_list_lock);
			/* A second queue on the set: from now on every active context gets a fair share. */
			if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_SHARED)) {
				set->flags |= BLK_MQ_F_TAG_SHARED;
				blk_mq_update_tag_set_depth(set, true);
			}
			if (set->flags & BLK_MQ_F_TAG_SHARED)
				queue_set_hctx_shared(q, true);
			list_add_tail(&q->tag_set_list, &set->tag_list);
		}
		blk_mq_map_swqueue(q, cpu_online_mask);
	}
	put_online_cpus();
	blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
	return q;
fail:
	blk_mq_free_queue(q);
	blk_mq_release(q);
	return (struct request_queue *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(blk_mq_init_allocated_queue);

void blk_mq_free_queue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;

	{
		MutexGuard all(all_q_mutex);
		list_del_init(&q->all_q_node);
	}
	if (set && !list_empty(&q->tag_set_list)) {
		MutexGuard guard(set->tag_list_lock);
		list_del_init(&q->tag_set_list);
		if (list_is_singular(&set->tag_list)) {
			set->flags &= ~(unsigned int)BLK_MQ_F_TAG_SHARED;
			blk_mq_update_tag_set_depth(set, false);
		}
	}
	if (q->queue_hw_ctx) {
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

			if (!hctx)
				continue;
			cancel_work_sync(&hctx->run_work);
			cancel_delayed_work_sync(&hctx->delay_work);
			if (hctx->flags & BLK_MQ_F_TAG_SHARED)
				__blk_mq_tag_idle(hctx);
			if (set)
				blk_mq_exit_hctx_driver(set, hctx, i);
			cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
		}
	}
	q->mq_ops = nullptr;
}

/* The memory of the contexts and software queues, once the queue itself goes. */
void blk_mq_release(struct request_queue *q)
{
	if (q->queue_hw_ctx) {
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

			if (!hctx)
				continue;
			blk_free_flush_queue(hctx->fq);
			kfree(hctx->ctxs);
			kfree(hctx->ctx_map);
			kfree(hctx);
		}
	}
	q->mq_map = nullptr;
	kfree(q->queue_hw_ctx);
	kfree(q->queue_ctx);
	q->queue_hw_ctx = nullptr;
	q->queue_ctx = nullptr;
}
EXPORT_SYMBOL(blk_mq_release);

void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues)
{
	struct request_queue *q;

	/* Below 1 first: a negative count read as unsigned would pass as "more than the processors". */
	if (nr_hw_queues < 1)
		return;
	if ((unsigned int)nr_hw_queues > nr_cpu_ids)
		nr_hw_queues = (int)nr_cpu_ids;
	if ((unsigned int)nr_hw_queues == set->nr_hw_queues)
		return;
	/*
	 * The change replaces contexts that the CPU-map rebuild walks, so both
	 * run under all_q_mutex; hotplug is held off outside it (as a queue
	 * joining a set does), so the online mask the map is built for holds
	 * and a hotplug step never waits for the mutex while we wait for it.
	 */
	get_online_cpus();
	MutexGuard all(all_q_mutex);
	MutexGuard guard(set->tag_list_lock);
	/*
	 * A set without a queue changes the same way, its request maps and
	 * processor map with the count: storing the count alone left the map
	 * naming dropped contexts (and new ones without requests) for the next
	 * queue made on the set.
	 */
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_freeze_queue(q);
	const unsigned int old = set->nr_hw_queues;
	unsigned int n = (unsigned int)nr_hw_queues;
	/* The request maps of new indexes; the count stops at one that cannot be made. */
	for (unsigned int i = old; i < n; i++) {
		set->tags[i] = blk_mq_init_rq_map(set, i);
		if (!set->tags[i]) {
			n = i;
			break;
		}
	}
	set->nr_hw_queues = n;
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_sysfs_unregister(q);
		/*
		 * The queue's attributes (nr_requests) walk its contexts and
		 * their tags under sysfs_lock: they do not see them change.
		 */
		MutexGuard attrs(q->sysfs_lock);
		blk_mq_realloc_hw_ctxs(set, q);
		/* A queue short of contexts limits them all: one map serves every queue. */
		if (q->nr_hw_queues < set->nr_hw_queues)
			set->nr_hw_queues = q->nr_hw_queues;
	}
	if (set->ops->map_queues ? set->ops->map_queues(set) : blk_mq_map_queues(set))
		memset(set->mq_map, 0, nr_cpu_ids * sizeof(*set->mq_map));
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		{
			MutexGuard attrs(q->sysfs_lock);
			blk_mq_realloc_hw_ctxs(set, q);
			/* Only the submission function changes: the limits and depth the driver set stay. */
			q->make_request_fn = q->nr_hw_queues > 1 ? blk_mq_make_request : blk_sq_make_request;
			/*
			 * The maps made for new indexes have the set's full depth:
			 * a lower one written to nr_requests holds for them too.
			 */
			for (unsigned int i = old; q->nr_requests < set->queue_depth && i < q->nr_hw_queues; i++)
				if (struct blk_mq_tags *tags = q->queue_hw_ctx[i]->tags)
					blk_mq_tag_update_depth(tags, (unsigned int)q->nr_requests);
		}
		blk_mq_map_swqueue(q, cpu_online_mask);
		if (blk_mq_sysfs_register(q))
			pr_warn("blk-mq: queue %d: no sysfs directories for its hardware queues\n", q->id);
	}
	for (unsigned int i = set->nr_hw_queues; i < max(old, n); i++) {
		if (set->tags[i]) {
			blk_mq_free_rq_map(set, set->tags[i], i);
			set->tags[i] = nullptr;
		}
	}
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_unfreeze_queue(q);
	guard.unlock();
	all.unlock();
	put_online_cpus();
}
EXPORT_SYMBOL_GPL(blk_mq_update_nr_hw_queues);

/*
 * Spins for the completion of the request a cookie names, asking the
 * driver to look for it, instead of sleeping: true once it ended (or the
 * task was woken), false when polling cannot help or a reschedule is due.
 */
bool blk_poll(struct request_queue *q, blk_qc_t cookie)
{
	if (!q->mq_ops || !q->mq_ops->poll || !blk_qc_t_valid(cookie) ||
	    !(q->queue_flags & (1UL << QUEUE_FLAG_POLL)))
		return false;
	const unsigned int nr = blk_qc_t_to_queue_num(cookie);
	if (nr >= q->nr_hw_queues || !q->queue_hw_ctx[nr])
		return false;
	struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[nr];
	hctx->poll_considered++;
	if (current->plug)
		blk_flush_plug_list(current->plug, false);
	const long state = READ_ONCE(current->state);
	while (!need_resched()) {
		hctx->poll_invoked++;
		int ret = q->mq_ops->poll(hctx, blk_qc_t_to_tag(cookie));
		if (ret > 0) {
			hctx->poll_success++;
			set_current_state(TASK_RUNNING);
			return true;
		}
		if (signal_pending_state(state, current))
			set_current_state(TASK_RUNNING);
		if (READ_ONCE(current->state) == TASK_RUNNING)
			return true;
		if (ret < 0)
			break;
		cpu_relax();
	}
	return false;
}
EXPORT_SYMBOL_GPL(blk_poll);

struct request *blk_mq_alloc_request(struct request_queue *q, int rw, unsigned int flags)
{
	int ret = blk_queue_enter(q, flags & BLK_MQ_REQ_NOWAIT);

	if (ret)
		return (struct request *)ERR_PTR(ret);
	/* Pinned while the software queue is chosen and the tag taken (the tag wait lets the pin go while it sleeps). */
	migrate_disable();
	struct blk_mq_ctx *ctx = this_ctx(q);
	struct blk_mq_alloc_data data = {.q = q, .flags = flags, .ctx = ctx, .hctx = ctx_to_hctx(q, ctx)};
	struct request *rq = __blk_mq_alloc_request(&data, (unsigned int)rw, 0);
	migrate_enable();
	if (!rq) {
		blk_queue_exit(q);
		return (struct request *)ERR_PTR(-EAGAIN);
	}
	return rq;
}
EXPORT_SYMBOL(blk_mq_alloc_request);

struct request *blk_mq_alloc_request_hctx(struct request_queue *q, int rw, unsigned int flags,
					  unsigned int hctx_idx)
{
	/* Only a caller that will not sleep for a tag may name the context. */
	if (WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT)))
		return (struct request *)ERR_PTR(-EINVAL);
	if (hctx_idx >= q->nr_hw_queues)
		return (struct request *)ERR_PTR(-EIO);
	int ret = blk_queue_enter(q, true);
	if (ret)
		return (struct request *)ERR_PTR(ret);
	struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[hctx_idx];
	if (!blk_mq_hw_queue_mapped(hctx)) {
		blk_queue_exit(q);
		return (struct request *)ERR_PTR(-EXDEV);
	}
	struct blk_mq_ctx *ctx = &q->queue_ctx[cpumask_first(&hctx->cpumask)];
	struct blk_mq_alloc_data data = {.q = q, .flags = flags, .ctx = ctx, .hctx = hctx};
	struct request *rq = __blk_mq_alloc_request(&data, (unsigned int)rw, 0);
	if (!rq) {
		blk_queue_exit(q);
		return (struct request *)ERR_PTR(-EAGAIN);
	}
	return rq;
}
EXPORT_SYMBOL(blk_mq_alloc_request_hctx);

int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	struct blk_mq_tag_set *set = q->tag_set;

	if (!set || nr > set->queue_depth)
		return -EINVAL;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		if (!hctx->tags)
			continue;
		if (int ret = blk_mq_tag_update_depth(hctx->tags, nr))
			return ret;
	}
	q->nr_requests = nr;
	return 0;
}
EXPORT_SYMBOL(blk_mq_update_nr_requests);

/* As blk_mq_free_request, for a caller that knows the request's hardware context. */
void blk_mq_free_hctx_request(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	free_hctx_request(hctx, rq);
}
EXPORT_SYMBOL_GPL(blk_mq_free_hctx_request);

void blk_mq_free_request(struct request *rq)
{
	free_request(rq);
}
EXPORT_SYMBOL(blk_mq_free_request);

void blk_mq_start_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	trace_block_rq_issue(q, rq);
	rq->resid_len = blk_rq_bytes(rq);
	if (unlikely(rq->next_rq))
		rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
	/* The deadline is stored before the request counts as started: the timeout scan reads both. */
	blk_add_timer_inline(rq);
	if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
		set_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
	/*
	 * A requeue that raced with the timeout may have left the mark, and a
	 * completion of the start before, noted while the timeout held it, its
	 * note: both go, in one test and one clear.
	 */
	if (READ_ONCE(rq->atomic_flags) & ((1UL << REQ_ATOM_COMPLETE) | (1UL << REQ_ATOM_LATE_COMPLETE)))
		__atomic_fetch_and(&rq->atomic_flags, ~((1UL << REQ_ATOM_COMPLETE) | REQ_LATE_BITS), __ATOMIC_SEQ_CST);
	/* The driver keeps a segment back for the drain buffer that mapping appends. */
	if (unlikely(q->dma_drain_size) && blk_rq_bytes(rq))
		rq->nr_phys_segments++;
}
EXPORT_SYMBOL(blk_mq_start_request);

int blk_mq_request_started(struct request *rq)
{
	return test_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
}
EXPORT_SYMBOL(blk_mq_request_started);

struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag)
{
	return tag < tags->nr_tags ? tags->rqs[tag] : nullptr;
}
EXPORT_SYMBOL(blk_mq_tag_to_rq);

} // extern "C"

namespace {

/* The end after the byte update: in line in blk_mq_end_request, which runs the update in line too. */
__always_inline void blk_mq_end_request_inline(struct request *rq, int error)
{
	blk_account_io_done_inline(rq);
	if (rq->end_io) {
		rq->end_io(rq, error);
		return;
	}
	if (rq->next_rq)
		blk_mq_free_request(rq->next_rq);
	free_request(rq);
}

} // namespace

extern "C" {

void __blk_mq_end_request(struct request *rq, int error)
{
	blk_mq_end_request_inline(rq, error);
}
EXPORT_SYMBOL(__blk_mq_end_request);

void blk_mq_end_request(struct request *rq, int error)
{
	BUG_ON(blk_update_request_inline(rq, error, blk_rq_bytes(rq)));
	blk_mq_end_request_inline(rq, error);
}
EXPORT_SYMBOL(blk_mq_end_request);

/* The driver's completion notice: the first of completion and timeout owns the request. */
void blk_mq_complete_request(struct request *rq, int error)
{
	if (unlikely(test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))) {
		/* Kept for the timeout handler, should it only reset the timer. */
		blk_note_late_completion(rq, error, blk_mq_complete_late);
		return;
	}
	rq->errors = error;
	blk_mq_complete_claimed_inline(rq);
}
EXPORT_SYMBOL(blk_mq_complete_request);

/* Gives a started request back: it waits on the requeue list until the driver kicks the list. */
void blk_mq_requeue_request(struct request *rq)
{
	__blk_mq_requeue_request(rq);
	BUG_ON(!list_empty(&rq->queuelist));
	blk_mq_add_to_requeue_list(rq, true);
}
EXPORT_SYMBOL(blk_mq_requeue_request);

/* At the head, marked so that the requeue work puts it at the head of its software queue. */
void blk_mq_add_to_requeue_list(struct request *rq, bool at_head)
{
	struct request_queue *q = rq->q;

	BUG_ON(rq->cmd_flags & REQ_SOFTBARRIER);
	SpinLockIrqSave guard(q->requeue_lock);
	if (at_head) {
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->requeue_list);
	} else {
		list_add_tail(&rq->queuelist, &q->requeue_list);
	}
}
EXPORT_SYMBOL(blk_mq_add_to_requeue_list);

/* At once, also when a delayed kick already has the work pending for later. */
void blk_mq_kick_requeue_list(struct request_queue *q)
{
	mod_delayed_work(kblockd_workqueue, &q->requeue_work, 0);
}
EXPORT_SYMBOL(blk_mq_kick_requeue_list);

void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs)
{
	kblockd_schedule_delayed_work(&q->requeue_work, msecs_to_jiffies((unsigned int)msecs));
}
EXPORT_SYMBOL(blk_mq_delay_kick_requeue_list);

void blk_mq_cancel_requeue_work(struct request_queue *q)
{
	cancel_delayed_work_sync(&q->requeue_work);
}
EXPORT_SYMBOL_GPL(blk_mq_cancel_requeue_work);

/* Ends every request on the requeue list with -EIO (the device is gone). */
void blk_mq_abort_requeue_list(struct request_queue *q)
{
	LIST_HEAD(list);

	{
		SpinLockIrqSave guard(q->requeue_lock);
		list_splice_init(&q->requeue_list, &list);
	}
	while (!list_empty(&list)) {
		struct request *rq = list_first_entry(&list, struct request, queuelist);

		list_del_init(&rq->queuelist);
		rq->errors = -EIO;
		blk_mq_end_request(rq, rq->errors);
	}
}
EXPORT_SYMBOL(blk_mq_abort_requeue_list);

/* A started request's deadline passed and the timeout claimed it: the driver decides. */
void blk_mq_rq_timed_out(struct request *req, bool reserved)
{
	const struct blk_mq_ops *ops = req->q->mq_ops;
	enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;

	/* Completed (and maybe reused) meanwhile. */
	if (!test_bit(REQ_ATOM_STARTED, &req->atomic_flags))
		return;
	if (ops->timeout)
		ret = ops->timeout(req, reserved);
	switch (ret) {
	case BLK_EH_HANDLED:
		blk_mq_complete_claimed(req);
		break;
	case BLK_EH_RESET_TIMER:
		blk_add_timer(req);
		blk_release_timeout_claim(req, blk_mq_complete_late);
		break;
	case BLK_EH_NOT_HANDLED:
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", ret);
		break;
	}
}

void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = ctx_to_hctx(rq->q, ctx);

	{
		SpinLock guard(ctx->lock);
		insert_request_locked(hctx, ctx, rq, at_head);
	}
	if (run_queue)
		blk_mq_run_hw_queue(hctx, async);
}
EXPORT_SYMBOL(blk_mq_insert_request);

void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	blk_mq_run_hw_queue_inline(hctx, async);
}
EXPORT_SYMBOL(blk_mq_run_hw_queue);

void blk_mq_run_hw_queues(struct request_queue *q, bool async)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		if (!test_bit(BLK_MQ_S_STOPPED, &hctx->state) && hctx_has_pending(hctx))
			blk_mq_run_hw_queue(hctx, async);
	}
}
EXPORT_SYMBOL(blk_mq_run_hw_queues);

void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	cancel_work(&hctx->run_work);
	cancel_delayed_work(&hctx->delay_work);
	set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queue);

void blk_mq_stop_hw_queues(struct request_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_stop_hw_queue(q->queue_hw_ctx[i]);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queues);

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
	blk_mq_run_hw_queue(hctx, false);
}
EXPORT_SYMBOL(blk_mq_start_hw_queue);

void blk_mq_start_hw_queues(struct request_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_start_hw_queue(q->queue_hw_ctx[i]);
}
EXPORT_SYMBOL(blk_mq_start_hw_queues);

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		if (!test_and_clear_bit(BLK_MQ_S_STOPPED, &hctx->state))
			continue;
		blk_mq_run_hw_queue(hctx, async);
	}
}
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);

namespace {
/*
 * Plugged requests by software queue, then start sector: the request
 * queue's plug comparison with the software queue in place of the queue.
 * 0 when a goes first, otherwise 1, equal keys included: on a 1 the sort
 * takes the later run's request first.
 */
int plug_ctx_cmp(void *priv, struct list_head *a, struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);

	return !(rqa->mq_ctx < rqb->mq_ctx || (rqa->mq_ctx == rqb->mq_ctx && blk_rq_pos(rqa) < blk_rq_pos(rqb)));
}

/*
 * The batch goes to the tail of the software queue whole: each request is
 * checked and traced in order, then the list is joined in one splice.
 */
void blk_mq_insert_requests(struct request_queue *q, struct blk_mq_ctx *ctx, struct list_head *list,
			    bool from_schedule)
{
	struct blk_mq_hw_ctx *hctx = ctx_to_hctx(q, ctx);
	{
		CtxLockInline guard(ctx->lock);
		struct request *rq;

		list_for_each_entry(rq, list, queuelist) {
			BUG_ON(rq->mq_ctx != ctx);
			trace_block_rq_insert(q, rq);
		}
		list_splice_tail_init(list, &ctx->rq_list);
		mark_pending(hctx, ctx);
	}
	blk_mq_run_hw_queue_inline(hctx, from_schedule);
}
} // namespace

/*
 * The plug's requests are taken onto a list of the flush's own first, so
 * a flush reached again meanwhile finds the plug empty. Each run of
 * requests of one software queue in the sorted list is cut off as a
 * batch, without moving its requests one by one. A plug of one request
 * (a synchronous direct transfer's) is already in order and one batch:
 * that list goes to the software queue as it is.
 */
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	LIST_HEAD(list);
	LIST_HEAD(batch);

	list_splice_init(&plug->mq_list, &list);
	blk_plug_mq_reset(plug);
	if (list_is_singular(&list)) {
		struct blk_mq_ctx *ctx = list_first_entry(&list, struct request, queuelist)->mq_ctx;

		trace_block_unplug(ctx->queue, 1, !from_schedule);
		blk_mq_insert_requests(ctx->queue, ctx, &list, from_schedule);
		return;
	}
	/* list_sort's body, with the comparison in line: every flush of many requests sorts them. */
	list_sort_inline(&list, [](struct list_head *a, struct list_head *b) { return plug_ctx_cmp(nullptr, a, b); });
	while (!list_empty(&list)) {
		struct request *first = list_first_entry(&list, struct request, queuelist);
		struct blk_mq_ctx *ctx = first->mq_ctx;
		struct list_head *last = &first->queuelist;
		unsigned int depth = 1;

		while (last->next != &list && list_entry(last->next, struct request, queuelist)->mq_ctx == ctx) {
			last = last->next;
			depth++;
		}
		list_cut_position(&batch, &list, last);
		trace_block_unplug(ctx->queue, depth, !from_schedule);
		blk_mq_insert_requests(ctx->queue, ctx, &batch, from_schedule);
	}
}

namespace {

/*
 * A request with a tag for @bio on this processor's software queue, which
 * with its hardware context is left in @data (sleeping for a tag may move
 * both); none when the queue is going away. The task is pinned to its
 * processor from the choice of the software queue on (the tag wait lets
 * the pin go while it sleeps); with a request the pin stays, and the
 * caller drops it when done with the software queue.
 */
__always_inline struct request *blk_mq_map_request(struct request_queue *q, struct bio *bio,
						   struct blk_mq_alloc_data *data)
{
	const unsigned int op_flags = op_is_sync(bio->bi_opf) ? REQ_SYNC : 0;

	/*
	 * A request holds the queue from allocation to free. The bio's
	 * submitter holds it already: waiting here for a freeze to end would
	 * keep the freeze waiting for that hold.
	 */
	percpu_ref_get(&q->q_usage_counter);	/* blk_queue_enter_live, inline */
	migrate_disable_inline();
	*data = {.q = q, .flags = 0, .ctx = this_ctx(q), .hctx = nullptr};
	data->hctx = ctx_to_hctx(q, data->ctx);
	trace_block_getrq(q, bio, (int)bio_op(bio));
	struct request *rq = blk_mq_alloc_request_inline(data, bio_op(bio), op_flags);
	if (!rq) {
		migrate_enable_inline();
		blk_queue_exit(q);
		return nullptr;
	}
	data->hctx->queued++;
	return rq;
}

/*
 * Puts rq, made for bio, on the software queue, or merges bio into a
 * request there when it may be merged (then rq is freed): false when merged.
 */
bool blk_mq_merge_queue_io(struct request_queue *q, struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx,
			   struct request *rq, struct bio *bio, bool may_merge)
{
	if (!may_merge || !(hctx->flags & BLK_MQ_F_SHOULD_MERGE) || blk_queue_nomerges(q) ||
	    (bio->bi_opf & REQ_NOMERGE_FLAGS)) {
		blk_mq_bio_to_request(rq, bio);
		SpinLock guard(ctx->lock);
		insert_request_locked(hctx, ctx, rq, false);
		return true;
	}
	SpinLock guard(ctx->lock);
	if (attempt_merge_locked(q, ctx, bio)) {
		guard.unlock();
		__blk_mq_free_request(hctx, rq);
		return false;
	}
	blk_mq_bio_to_request(rq, bio);
	insert_request_locked(hctx, ctx, rq, false);
	return true;
}

} // namespace

/*
 * Submission to a queue with one hardware context: a plug gathers up to
 * BLK_MAX_REQUEST_COUNT requests of the queue before it is handed over,
 * and without one the request goes to the software queue.
 */
blk_qc_t blk_sq_make_request(struct request_queue *q, struct bio *bio)
{
	const bool is_sync = op_is_sync(bio->bi_opf);
	const bool is_flush_fua = bio->bi_opf & (REQ_PREFLUSH | REQ_FUA);
	unsigned int request_count = 0;

	blk_queue_bounce_inline(q, &bio);
	if (blk_integrity_prep_failed(q, bio)) {
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	blk_queue_split_inline(q, &bio, q->bio_split);
	if (!is_flush_fua && !blk_queue_nomerges(q)) {
		if (blk_attempt_plug_merge_inline(q, bio, &request_count, nullptr))
			return BLK_QC_T_NONE;
	} else {
		request_count = blk_plug_queued_count(q);
	}

	struct blk_mq_alloc_data data;
	struct request *rq = blk_mq_map_request(q, bio, &data);
	if (!rq) {
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	struct blk_mq_ctx *ctx = data.ctx;
	struct blk_mq_hw_ctx *hctx = data.hctx;
	const blk_qc_t cookie = (unsigned int)rq->tag | (hctx->queue_num << BLK_QC_T_SHIFT);

	/* A cache flush or forced write is sequenced by the flush machinery, never merged or plugged. */
	if (unlikely(is_flush_fua)) {
		blk_mq_bio_to_request(rq, bio);
		blk_insert_flush(rq);
		blk_mq_run_hw_queue(hctx, true);
		migrate_enable_inline();
		return cookie;
	}
	struct blk_plug *plug = current->plug;
	if (plug) {
		blk_mq_bio_to_request_inline(rq, bio);
		if (!request_count)
			trace_block_plug(q);
		/* Done with the software queue: a flush of a full plug runs with the task free to move. */
		migrate_enable_inline();
		if (request_count >= BLK_MAX_REQUEST_COUNT) {
			blk_flush_plug_list(plug, false);
			trace_block_plug(q);
		}
		rq_list_add_tail(&rq->queuelist, &plug->mq_list);
		blk_plug_mq_added(plug, rq);
		return cookie;
	}
	if (blk_mq_merge_queue_io(q, hctx, ctx, rq, bio, true))
		blk_mq_run_hw_queue(hctx, !is_sync);
	migrate_enable_inline();
	return cookie;
}
EXPORT_SYMBOL(blk_sq_make_request);

blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
	const bool is_sync = op_is_sync(bio->bi_opf);
	const bool is_flush_fua = bio->bi_opf & (REQ_PREFLUSH | REQ_FUA);

	struct blk_plug *plug = current->plug;
	struct request *same_queue_rq = nullptr;
	unsigned int request_count = 0;

	/* The protection data is made for the whole bio: a split hands each piece its part of it. */
	blk_queue_bounce_inline(q, &bio);
	if (blk_integrity_prep_failed(q, bio)) {
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	blk_queue_split_inline(q, &bio, q->bio_split);
	if (!is_flush_fua && !blk_queue_nomerges(q) && blk_attempt_plug_merge(q, bio, &request_count, &same_queue_rq))
		return BLK_QC_T_NONE;

	struct blk_mq_alloc_data data;
	struct request *rq = blk_mq_map_request(q, bio, &data);
	struct blk_mq_ctx *ctx = data.ctx;
	struct blk_mq_hw_ctx *hctx = data.hctx;
	if (!rq) {
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	blk_qc_t cookie = (unsigned int)rq->tag | (hctx->queue_num << BLK_QC_T_SHIFT);

	/* A cache flush or forced write is sequenced by the flush machinery, never merged or plugged. */
	if (unlikely(is_flush_fua)) {
		blk_mq_bio_to_request(rq, bio);
		blk_insert_flush(rq);
		blk_mq_run_hw_queue(hctx, true);
		migrate_enable_inline();
		return cookie;
	}
	if (((plug && !blk_queue_nomerges(q)) || is_sync) &&
	    !(hctx->flags & BLK_MQ_F_DEFER_ISSUE)) {
		struct request *issue = rq;

		blk_mq_bio_to_request_inline(rq, bio);
		/* The plug keeps one request of this queue: the one it held is issued now. */
		if (plug) {
			issue = nullptr;
			if (same_queue_rq && !list_empty(&plug->mq_list)) {
				issue = same_queue_rq;
				list_del_init(&issue->queuelist);
				blk_plug_mq_removed(plug);
			}
			list_add_tail(&rq->queuelist, &plug->mq_list);
			blk_plug_mq_added(plug, rq);
		}
		migrate_enable_inline();
		if (!issue)
			return cookie;
		return blk_mq_try_issue_directly(ctx_to_hctx(q, issue->mq_ctx), issue, cookie);
	}

	if (blk_mq_merge_queue_io(q, hctx, ctx, rq, bio, true))
		blk_mq_run_hw_queue(hctx, !is_sync);
	migrate_enable_inline();
	return cookie;
}
EXPORT_SYMBOL(blk_mq_make_request);

/* Whether the context has a normal tag free. */
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx)
{
	return blk_mq_has_free_tags(hctx->tags);
}
EXPORT_SYMBOL(blk_mq_can_queue);

/* Runs a mapped context again after msecs, from kblockd; the delay work restarts it if stopped. */
void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
	if (unlikely(!blk_mq_hw_queue_mapped(hctx)))
		return;
	kblockd_schedule_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->delay_work, msecs_to_jiffies(msecs));
}
EXPORT_SYMBOL(blk_mq_delay_queue);

/* Every sleeper for a tag of a mapped context, and every freeze waiter, looks again. */
void blk_mq_wake_waiters(struct request_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		if (hctx && blk_mq_hw_queue_mapped(hctx))
			blk_mq_tag_wakeup_all(hctx->tags, true);
	}
	wake_up_all(&q->mq_freeze_wq);
}
EXPORT_SYMBOL(blk_mq_wake_waiters);

/* Holds off a CPU-map rebuild while sysfs objects of the contexts are added or removed. */
void blk_mq_disable_hotplug(void)
{
	mutex_lock(&all_q_mutex);
}
EXPORT_SYMBOL(blk_mq_disable_hotplug);

void blk_mq_enable_hotplug(void)
{
	mutex_unlock(&all_q_mutex);
}
EXPORT_SYMBOL(blk_mq_enable_hotplug);

/* Maps a frozen queue's software queues afresh for the processors in online_mask. */
void blk_mq_queue_reinit(struct request_queue *q, const struct cpumask *online_mask)
{
	WARN_ON_ONCE(!READ_ONCE(q->mq_freeze_depth));
	blk_mq_sysfs_unregister(q);
	blk_mq_map_swqueue(q, online_mask);
	blk_mq_sysfs_register(q);
}
EXPORT_SYMBOL(blk_mq_queue_reinit);

/*
 * A processor died: requests still waiting on its software queue go to the
 * dispatch list of the context that owns it (by the set's map) and are run
 * from a processor that lives.
 */
int blk_mq_hctx_notify_dead(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry(node, struct blk_mq_hw_ctx, cpuhp_dead);
	struct request_queue *q = hctx->queue;
	struct blk_mq_ctx *ctx = &q->queue_ctx[cpu];
	LIST_HEAD(tmp);

	if (q->mq_map[cpu] != hctx->queue_num)
		return 0;
	{
		SpinLock guard(ctx->lock);
		if (!list_empty(&ctx->rq_list)) {
			list_splice_init(&ctx->rq_list, &tmp);
			/* Only while the bit is still this queue's: after a remap it names another. */
			if (ctx->index_hw < hctx->nr_ctx && hctx->ctxs[ctx->index_hw] == ctx)
				clear_bit((long)ctx->index_hw, hctx->ctx_map);
		}
	}
	if (list_empty(&tmp))
		return 0;
	{
		SpinLock guard(hctx->lock);
		list_splice_tail_init(&tmp, &hctx->dispatch);
	}
	blk_mq_run_hw_queue(hctx, true);
	return 0;
}
EXPORT_SYMBOL(blk_mq_hctx_notify_dead);

namespace {

/*
 * Rebuilds every queue's map for cpuhp_online_new. All queues start to
 * freeze before any is waited for, so the waits overlap; the timeout scan
 * is stopped, as it walks the contexts being rebuilt.
 */
void blk_mq_queue_reinit_work(const struct cpumask *online)
{
	struct request_queue *q;

	MutexGuard guard(all_q_mutex);
	cpumask_copy(&cpuhp_online_new, online);
	list_for_each_entry(q, &all_q_list, all_q_node)
		blk_mq_freeze_queue_start(q);
	list_for_each_entry(q, &all_q_list, all_q_node) {
		blk_mq_freeze_queue_wait(q);
		del_timer_sync(&q->timeout);
	}
	list_for_each_entry(q, &all_q_list, all_q_node)
		blk_mq_queue_reinit(q, &cpuhp_online_new);
	list_for_each_entry(q, &all_q_list, all_q_node)
		blk_mq_unfreeze_queue(q);
}

/*
 * After a processor died the rebuild runs from a work item, not from the
 * hotplug callback: freezing waits for requests in flight, and one whose
 * completion hangs on a timer of the dead processor would only finish once
 * later teardown steps moved that timer. Until the work runs, the dead
 * processor's software queue stays mapped and the notify-dead step has
 * moved anything waiting on it.
 */
void blk_mq_queue_reinit_dead_fn(struct work_struct *work)
{
	get_online_cpus();
	blk_mq_queue_reinit_work(cpu_online_mask);
	put_online_cpus();
}

DECLARE_WORK(blk_mq_reinit_dead_work, blk_mq_queue_reinit_dead_fn);

int blk_mq_queue_reinit_dead(unsigned int cpu)
{
	schedule_work(&blk_mq_reinit_dead_work);
	return 0;
}

/* Before a processor comes up, so a request it submits finds its software queue mapped. */
int blk_mq_queue_reinit_prepare(unsigned int cpu)
{
	struct cpumask online;

	cpumask_copy(&online, cpu_online_mask);
	cpumask_set_cpu(cpu, &online);
	blk_mq_queue_reinit_work(&online);
	return 0;
}

} // namespace

int __init blk_mq_init(void)
{
	cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
	cpuhp_setup_state_nocalls(CPUHP_BLK_MQ_PREPARE, "block/mq:prepare", blk_mq_queue_reinit_prepare,
				  blk_mq_queue_reinit_dead);
	return 0;
}
subsys_initcall(blk_mq_init);

} // extern "C"
