/*
 * The disk statistics of a request and its set-up from its first bio, in
 * line where the multi-queue paths start and end every request; the
 * exported blk_account_io_start(), blk_account_io_done() and
 * blk_rq_bio_prep() are these same bodies.
 */
#pragma once
#include <varno/blkdev.h>
#include <varno/blk-integrity.h>
#include <varno/genhd.h>
#include <varno/jiffies.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/trace_events_block.h>
#include <varno/sched/migrate_pin.h>
#include "blk.h"

/*
 * The disk statistics take no lock: every update runs in an RCU read
 * section with the processor pinned (StatsSection), and each counter, the
 * in-flight counts among them, changes by one atomic addition. A task
 * pinned already (a submission past the choice of its software queue, a
 * completion inside a queue run) is pinned for the whole section; any
 * other is kept on its processor by preemption off.
 */
class [[nodiscard]] StatsSection {
public:
	__always_inline StatsSection() : pinned_(task_migrate_pinned(current))
	{
		rcu_read_lock();
		if (!pinned_)
			preempt_disable();
	}
	__always_inline ~StatsSection()
	{
		if (!pinned_)
			preempt_enable();
		rcu_read_unlock();
	}
	StatsSection(const StatsSection &) = delete;
	StatsSection &operator=(const StatsSection &) = delete;

private:
	const bool pinned_;
};

template <typename T, typename V> static __always_inline void stat_add(T &counter, V v)
{
	__atomic_fetch_add(&counter, (T)v, __ATOMIC_RELAXED);
}

static __always_inline int part_in_flight_sum(const struct hd_struct *part)
{
	return __atomic_load_n(&part->in_flight[0], __ATOMIC_RELAXED) +
	       __atomic_load_n(&part->in_flight[1], __ATOMIC_RELAXED);
}

/*
 * In a StatsSection. The rounder that moves the stamp on counts the time
 * up to it, once: other processors round the same partition at the same
 * moment, and a caller's now may be behind a stamp another one set at a
 * later jiffy (read before it was preempted, or just before the tick):
 * then there is nothing left to count.
 */
static __always_inline void part_round_stats_single(int cpu, struct hd_struct *part, unsigned long now)
{
	(void)cpu;
	unsigned long stamp = READ_ONCE(part->stamp);

	do {
		if (!time_after(now, stamp))
			return;
	} while (!__atomic_compare_exchange_n(&part->stamp, &stamp, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	int inflight = part_in_flight_sum(part);
	if (inflight) {
		stat_add(part->dkstats.time_in_queue, (unsigned long)inflight * jiffies_to_msecs(now - stamp));
		stat_add(part->dkstats.io_ticks, jiffies_to_msecs(now - stamp));
	}
}

/*
 * The partition holding sector, else the whole disk (disk_map_sector_rcu):
 * the last partition found, then the table. In an RCU read section.
 */
static __always_inline struct hd_struct *disk_map_sector_rcu_inline(struct gendisk *disk, sector_t sector)
{
	struct disk_part_tbl *tbl = READ_ONCE(disk->part_tbl);
	struct hd_struct *part;

	if (!tbl)
		return &disk->part0;
	part = READ_ONCE(tbl->last_lookup);
	if (part && sector >= part->start_sect && sector - part->start_sect < part->nr_sects)
		return part;
	for (int i = 1; i < tbl->len; i++) {
		part = READ_ONCE(tbl->part[i]);
		if (part && sector >= part->start_sect && sector - part->start_sect < part->nr_sects) {
			WRITE_ONCE(tbl->last_lookup, part);
			return part;
		}
	}
	return &disk->part0;
}

/*
 * The partition sector falls in, else the whole disk. A partition is held
 * until the request's accounting ends, so one deleted meanwhile stays
 * readable until then; the whole disk lives as long as the disk. The
 * caller's StatsSection is the RCU read section of the lookup.
 */
static __always_inline struct hd_struct *map_sector_rcu(struct gendisk *disk, sector_t sector)
{
	struct hd_struct *part = disk_map_sector_rcu_inline(disk, sector);

	if (part != &disk->part0 && !hd_struct_try_get(part))
		part = &disk->part0;
	return part;
}

/* A new request enters the disk's in-flight count; a merge counts as one. */
static __always_inline void blk_account_io_start_inline(struct request *rq, bool new_io)
{
	int rw = rq_data_dir(rq);

	if (!(rq->cmd_flags & REQ_IO_STAT) || !rq->rq_disk)
		return;
	StatsSection section;
	if (!new_io) {
		stat_add(rq->part->dkstats.merges[rw], 1);
		if (rq->part != &rq->rq_disk->part0)
			stat_add(rq->rq_disk->part0.dkstats.merges[rw], 1);
		return;
	}
	rq->part = map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
	unsigned long now = jiffies;
	part_round_stats_single(0, rq->part, now);
	stat_add(rq->part->in_flight[rw], 1);
	if (rq->part != &rq->rq_disk->part0) {
		part_round_stats_single(0, &rq->rq_disk->part0, now);
		stat_add(rq->rq_disk->part0.in_flight[rw], 1);
	}
}

static __always_inline void blk_account_io_done_inline(struct request *rq)
{
	int rw = rq_data_dir(rq);

	/* A sequenced request's data step ends twice: only the end of the whole sequence counts. */
	if (!(rq->cmd_flags & REQ_IO_STAT) || !rq->part || (rq->cmd_flags & REQ_FLUSH_SEQ))
		return;
	unsigned long now = jiffies;
	unsigned long duration = jiffies_to_msecs(now - rq->start_time);
	{
		StatsSection section;
		for (struct hd_struct *p = rq->part;; p = &rq->rq_disk->part0) {
			stat_add(p->dkstats.ios[rw], 1);
			stat_add(p->dkstats.ticks[rw], duration);
			part_round_stats_single(0, p, now);
			stat_add(p->in_flight[rw], -1);
			if (p == &rq->rq_disk->part0)
				break;
		}
	}
	if (rq->part != &rq->rq_disk->part0)
		hd_struct_put(rq->part);
}

static __always_inline void blk_rq_bio_prep_inline(struct request_queue *q, struct request *rq, struct bio *bio)
{
	rq->cmd_flags = (rq->cmd_flags & ((1U << REQ_OP_SHIFT) - 1)) | (bio_op(bio) << REQ_OP_SHIFT);
	if (bio_has_data(bio)) {
		if (!bio_flagged(bio, BIO_SEG_VALID))
			blk_recount_segments(q, bio);
		rq->nr_phys_segments = (unsigned short)bio->bi_phys_segments;
	}
	rq->nr_integrity_segments = bio_integrity(bio) ? (unsigned short)blk_rq_count_integrity_sg(q, bio) : 0;
	rq->__data_len = bio->bi_iter.bi_size;
	rq->__sector = bio->bi_iter.bi_sector;
	rq->bio = rq->biotail = bio;
	/* A packet command's bio belongs to no device; the request keeps its disk. */
	if (bio->bi_bdev)
		rq->rq_disk = bio->bi_bdev->bd_disk;
}

/*
 * A request filled from its first bio (init_request_from_bio), in line in
 * the multi-queue submission: a file-system request with the bio's flags
 * (a read-ahead also fails fast), no errors, the bio's start sector and
 * I/O priority, and the bio attached.
 */
static __always_inline void init_request_from_bio_inline(struct request *req, struct bio *bio)
{
	/* The flags a request shares with its bios (fail-fast to write cache), and a bio's refusal of merges. */
	constexpr unsigned int common = ((1U << (__REQ_PREFLUSH + 1)) - 1) | REQ_NOMERGE;

	req->cmd_type = REQ_TYPE_FS;
	req->cmd_flags |= bio->bi_opf & common;
	if (bio->bi_opf & REQ_RAHEAD)
		req->cmd_flags |= REQ_FAILFAST_MASK;
	req->errors = 0;
	req->__sector = bio->bi_iter.bi_sector;
	req->ioprio = bio->bi_ioprio;
	blk_rq_bio_prep_inline(req->q, req, bio);
}

/* The completed sectors, in line in the byte update of a request. */
static __always_inline void blk_account_io_completion_inline(struct request *req, unsigned int bytes)
{
	if (!(req->cmd_flags & REQ_IO_STAT) || !req->part)
		return;
	const int rw = rq_data_dir(req);
	const unsigned long sectors = bytes >> 9;

	StatsSection section;
	stat_add(req->part->dkstats.sectors[rw], sectors);
	if (req->part != &req->rq_disk->part0)
		stat_add(req->rq_disk->part0.dkstats.sectors[rw], sectors);
}

extern "C" void blk_update_request_report(struct request *rq, int error);

/*
 * Completes nr_bytes of rq with error: each bio fully covered ends. True
 * when bytes of the request remain. In line in blk_mq_end_request, the end
 * of every multi-queue request; blk_update_request() is the same body.
 */
static __always_inline bool blk_update_request_inline(struct request *rq, int error, unsigned int nr_bytes)
{
	trace_block_rq_complete(rq->q, rq, nr_bytes);
	if (!rq->bio)
		return false;
	if (rq->cmd_type == REQ_TYPE_FS)
		rq->errors = 0;
	if (unlikely(error) && rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_QUIET))
		blk_update_request_report(rq, error);
	blk_account_io_completion_inline(rq, nr_bytes);
	unsigned int total = nr_bytes;
	/* A bio of no bytes (an empty flush) ends too, when its turn comes. */
	while (rq->bio) {
		struct bio *bio = rq->bio;
		unsigned int n = bio->bi_iter.bi_size < nr_bytes ? bio->bi_iter.bi_size : nr_bytes;

		if (n == bio->bi_iter.bi_size)
			rq->bio = bio->bi_next;
		if (error)
			bio->bi_error = error;
		if (rq->cmd_flags & REQ_QUIET)
			bio_set_flag(bio, BIO_QUIET);
		bio_advance_inline(bio, n);
		/* Inside the flush sequence the bio ends when the whole sequence does. */
		if (!bio->bi_iter.bi_size && !(rq->cmd_flags & REQ_FLUSH_SEQ)) {
			bio->bi_next = nullptr;
			bio_endio_inline(bio);
		}
		nr_bytes -= n;
		if (!nr_bytes)
			break;
	}
	if (!rq->bio) {
		rq->__data_len = 0;
		return false;
	}
	rq->__data_len -= total;
	if (rq->cmd_type == REQ_TYPE_FS)
		rq->__sector += total >> 9;
	if (rq->cmd_flags & REQ_MIXED_MERGE) {
		rq->cmd_flags &= ~REQ_FAILFAST_MASK;
		rq->cmd_flags |= rq->bio->bi_opf & REQ_FAILFAST_MASK;
	}
	/* Fewer bytes left than the current segment holds: the driver's count was wrong. */
	const unsigned int cur = bio_has_data(rq->bio) ? bio_iter_iovec(rq->bio, rq->bio->bi_iter).bv_len
						       : rq->bio->bi_iter.bi_size;
	if (unlikely(blk_rq_bytes(rq) < cur)) {
		blk_dump_rq_flags(rq, "request botched");
		rq->__data_len = cur;
	}
	/* What is left is fewer segments, perhaps: a driver maps the rest by this count. */
	blk_recalc_rq_segments(rq);
	return true;
}

