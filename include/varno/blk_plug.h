/*
 * A task's block plug, started and finished in line: the three empty lists
 * and the task's pointer, and at the finish the test whether the plug is the
 * task's own (a nested plug leaves the outer one in charge) before the
 * flush. blk_start_plug() and blk_finish_plug() are these same bodies.
 * Beside them, the upkeep of the plug's summary of its multi-queue list.
 */
#pragma once
#include <varno/blkdev.h>
#include <varno/list.h>
#include <varno/sched.h>

/* The plug's mq_queue once requests of two queues wait on its multi-queue list. */
#define BLK_PLUG_MQ_MIXED ((struct request_queue *)1UL)

/* A sector's bit in a set of the plug's summary: the top eight bits of a multiplicative hash. */
static __always_inline unsigned int blk_plug_sector_hash(sector_t sector)
{
	static_assert(BLK_PLUG_SUMMARY_WORDS * 64 == 256);
	return (unsigned int)((sector * 0x9e3779b97f4a7c15ULL) >> 56);
}

static __always_inline void blk_plug_summary_add(u64 *set, sector_t sector)
{
	const unsigned int h = blk_plug_sector_hash(sector);

	set[h / 64] |= 1ULL << (h % 64);
}

/* False proves that no sector noted in the set is this one. */
static __always_inline bool blk_plug_summary_may_hold(const u64 *set, sector_t sector)
{
	const unsigned int h = blk_plug_sector_hash(sector);

	return (set[h / 64] >> (h % 64)) & 1;
}

/*
 * The summary of an empty multi-queue list: the count and queue are
 * written when the first request joins, the sets when a second one does
 * (with one request, the newest alone, they are not read).
 */
static __always_inline void blk_plug_mq_reset(struct blk_plug *plug) { plug->mq_queue = nullptr; }

/* A plugged request's current end and start sectors enter the summary. */
static __always_inline void blk_plug_mq_note_sectors(struct blk_plug *plug, const struct request *rq)
{
	blk_plug_summary_add(plug->mq_ends, blk_rq_end_sector(rq));
	blk_plug_summary_add(plug->mq_starts, blk_rq_pos(rq));
}

/*
 * rq, filled from its bio, was added at the tail of the plug's multi-queue
 * list. The newest request is the one the merge attempt looks at itself:
 * its sectors enter the summary when a newer one joins.
 */
static __always_inline void blk_plug_mq_added(struct blk_plug *plug, const struct request *rq)
{
	if (!plug->mq_queue) {
		plug->mq_queue = rq->q;
		plug->mq_count = 1;
		return;
	}
	if (plug->mq_queue != rq->q)
		plug->mq_queue = BLK_PLUG_MQ_MIXED;
	if (++plug->mq_count == 2) {
		/* The one older request is the one noted next: what the sets held before is gone. */
		for (unsigned int i = 0; i < BLK_PLUG_SUMMARY_WORDS; i++) {
			plug->mq_ends[i] = 0;
			plug->mq_starts[i] = 0;
		}
	}
	blk_plug_mq_note_sectors(plug, list_entry(rq->queuelist.prev, struct request, queuelist));
}

/* A request was taken off the plug's multi-queue list; the bits stay. */
static __always_inline void blk_plug_mq_removed(struct blk_plug *plug)
{
	if (!--plug->mq_count)
		plug->mq_queue = nullptr;
}

static __always_inline void blk_start_plug_inline(struct blk_plug *plug)
{
	struct task_struct *tsk = current;

	INIT_LIST_HEAD(&plug->list);
	INIT_LIST_HEAD(&plug->mq_list);
	INIT_LIST_HEAD(&plug->cb_list);
	blk_plug_mq_reset(plug);
	if (!tsk->plug)
		tsk->plug = plug;
}

static __always_inline void blk_finish_plug_inline(struct blk_plug *plug)
{
	struct task_struct *tsk = current;

	if (plug != tsk->plug)
		return;
	blk_flush_plug_list(plug, false);
	tsk->plug = nullptr;
}
