/*
 * The io controller's part of every bio's submission, in line in the
 * submission checks: the group's hinted lookup, the throttling test and the
 * group's byte and I/O counters. blkcg_bio_issue_check() is the same body,
 * and blk-cgroup.cpp shares the lookup and the counter helpers.
 */
#pragma once
#include <varno/blk-cgroup.h>
#include <varno/blkdev.h>
#include <varno/cgroup.h>
#include <varno/percpu_counter.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/err.h>
#include "blk-throttle.h"

/* Additions stay on their processor: reads sum every processor anyway. */
#define BLKG_STAT_CPU_BATCH (0x7fffffff / 2)

/*
 * One addition to a counter, preemption already off: into this
 * processor's slot, or folded into the total when the slot would leave the
 * batch.
 */
static inline void stat_add_here(struct percpu_counter *fbc, s64 amount)
{
	const s64 count = (s64)this_cpu_read(*fbc->counters) + amount;

	if (likely(count < BLKG_STAT_CPU_BATCH && count > -BLKG_STAT_CPU_BATCH))
		this_cpu_add(*fbc->counters, (s32)amount);
	else
		__percpu_counter_add(fbc, amount, BLKG_STAT_CPU_BATCH);
}

/* The direction's and the sync class's counters of op. */
static inline int rwstat_dir(unsigned int op) { return (op >> REQ_OP_SHIFT) == REQ_OP_READ ? BLKG_RWSTAT_READ : BLKG_RWSTAT_WRITE; }
static inline int rwstat_sync(unsigned int op) { return (op & REQ_SYNC) ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC; }

/* blkg_rwstat_add with preemption already off, the two counters already chosen. */
static inline void rwstat_add_here_at(struct blkg_rwstat *rwstat, int dir, int sync, u64 val)
{
	stat_add_here(&rwstat->cpu_cnt[dir], (s64)val);
	stat_add_here(&rwstat->cpu_cnt[sync], (s64)val);
}

/* blkg_rwstat_add with preemption already off. */
static inline void rwstat_add_here(struct blkg_rwstat *rwstat, unsigned int op, u64 val)
{
	rwstat_add_here_at(rwstat, rwstat_dir(op), rwstat_sync(op), val);
}

/* Hinted lookup: the root's blkg, the hint, else the tree. In line: every bio's issue check looks its group up. */
static __always_inline struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint)
{
	struct blkcg_gq *blkg;

	if (blkcg == &blkcg_root)
		return q->root_blkg;
	blkg = rcu_dereference(blkcg->blkg_hint);
	if (blkg && blkg->q == q)
		return blkg;
	return blkg_lookup_slowpath(blkcg, q, update_hint);
}

static __always_inline struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
	if (unlikely(blk_queue_bypass(q)))
		return nullptr;
	return __blkg_lookup(blkcg, q, false);
}

/*
 * The control-group step of a bio's submission, under the RCU read lock:
 * the bio's group (its own, else the submitter's), made on first use, then
 * throttling; a bio throttling does not take over is charged to the group,
 * or the root's when there is none. False when throttling took the bio.
 */
static __always_inline bool blkcg_bio_issue_check_inline(struct request_queue *q, struct bio *bio)
{
	struct blkcg_gq *blkg;
	bool throtl;

	rcu_read_lock();
	struct cgroup_subsys_state *css = bio->bi_css ? bio->bi_css : task_css(current, io_cgrp_id);
	struct blkcg *blkcg = css ? css_to_blkcg(css) : &blkcg_root;

	blkg = blkg_lookup(blkcg, q);
	if (unlikely(!blkg && !blk_queue_bypass(q))) {
		unsigned long flags;

		spin_lock_irqsave(q->queue_lock, flags);
		blkg = blkg_lookup_create(blkcg, q);
		if (IS_ERR(blkg))
			blkg = nullptr;
		spin_unlock_irqrestore(q->queue_lock, flags);
	}
	throtl = blk_throtl_bio_inline(q, blkg, bio);
	if (!throtl) {
		struct blkcg_gq *charged = blkg ? blkg : q->root_blkg;

		if (charged) {
			/* Four counters of this processor in one section without preemption, chosen once. */
			const unsigned int op = bio->bi_opf, size = bio->bi_iter.bi_size;
			const int dir = rwstat_dir(op), sync = rwstat_sync(op);

			preempt_disable();
			rwstat_add_here_at(&charged->stat_bytes, dir, sync, size);
			rwstat_add_here_at(&charged->stat_ios, dir, sync, 1);
			preempt_enable();
		}
	}
	rcu_read_unlock();
	return !throtl;
}
