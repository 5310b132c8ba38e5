/* The block layer's own services between its files. */
#pragma once
#include <varno/blkdev.h>
#include <varno/blk_plug.h>
#include <varno/bio.h>
#include <varno/blk-integrity.h>
#include <varno/device.h>
#include <varno/workqueue.h>
#include <varno/iocontext.h>
#include <varno/cgroup.h>
#include <varno/jiffies.h>
#include <varno/timer.h>

/* The class device of a disk or partition: its driver_data is the hd_struct. */
static inline struct hd_struct *dev_to_part(struct device *dev) { return (struct hd_struct *)dev->driver_data; }

/*
 * The most sectors a command may carry from offset on: no command crosses a
 * chunk boundary, and none is larger than the queue takes, however large
 * its chunks are.
 */
static inline unsigned int blk_max_sectors_at(const struct request_queue *q, sector_t offset)
{
	const unsigned int chunk = q->limits.chunk_sectors;

	if (!chunk)
		return q->limits.max_sectors;
	const unsigned int room = chunk - (unsigned int)(offset & (chunk - 1));
	return room < q->limits.max_sectors ? room : q->limits.max_sectors;
}

/*
 * The submission's protection step: a bio of a queue that keeps no
 * protection information gets no payload (bio_integrity_enabled says the
 * same), so only queues with a profile go through it. q is the bio's own
 * queue, whose make-request function is running. True when the payload
 * could not be set up.
 */
static inline bool blk_integrity_prep_failed(struct request_queue *q, struct bio *bio)
{
	if (likely(!q->integrity.profile))
		return false;
	return bio_integrity_enabled(bio) && bio_integrity_prep(bio);
}

/* bio_disassociate_task's body: the io context and the group a bio holds, dropped; in line in every bio's free. */
static __always_inline void bio_disassociate_task_inline(struct bio *bio)
{
	if (bio->bi_ioc) {
		put_io_context(bio->bi_ioc);
		bio->bi_ioc = nullptr;
	}
	if (bio->bi_css) {
		css_put(bio->bi_css);
		bio->bi_css = nullptr;
	}
}

/* The completion owed to a chained parent, once every child has ended. */
static __always_inline bool bio_remaining_done(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_CHAIN))
		return true;
	BUG_ON(__atomic_load_n(&bio->__bi_remaining, __ATOMIC_RELAXED) <= 0);
	if (__atomic_sub_fetch(&bio->__bi_remaining, 1, __ATOMIC_ACQ_REL) == 0) {
		bio_clear_flag(bio, BIO_CHAIN);
		return true;
	}
	return false;
}

/*
 * Ends a bio; a chained parent ends when its last child has. In line where a
 * request's completion ends its bios; bio_endio() is the same body.
 */
static __always_inline void bio_endio_inline(struct bio *bio)
{
	if (!bio_remaining_done(bio))
		return;
	if (bio->bi_end_io)
		bio->bi_end_io(bio);
}

/* bio_advance's warning for a move past the end of the bio, out of line: the size it may move. */
extern "C" unsigned int bio_advance_past_end(struct bio *bio);

/* bio_advance's body, in line where a request's completion advances each of its bios. */
static __always_inline void bio_advance_inline(struct bio *bio, unsigned int bytes)
{
	/* Clamped first: the protection data moves by the same sectors and must not run past its own end. */
	if (unlikely(bytes > bio->bi_iter.bi_size))
		bytes = bio_advance_past_end(bio);
	if (bio_integrity(bio))
		bio_integrity_advance(bio, bytes);
	bio->bi_iter.bi_sector += bytes >> 9;
	const unsigned int op = bio_op(bio);
	if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME)
		bio->bi_iter.bi_size -= bytes;
	else
		bvec_iter_advance(bio->bi_io_vec, &bio->bi_iter, bytes);
}

/*
 * Whether all of a bio's data is in one vector that the queue takes in one
 * command (nearly every small transfer): the segment walk would take it as
 * its one segment and end there.
 */
static __always_inline bool bio_one_segment(struct request_queue *q, const struct bio *bio)
{
	const unsigned int size = bio->bi_iter.bi_size;

	if (!size || size > bio->bi_io_vec[bio->bi_iter.bi_idx].bv_len - bio->bi_iter.bi_bvec_done ||
	    !queue_max_segments(q))
		return false;
	const unsigned int lbs_sectors = queue_logical_block_size(q) >> 9;
	unsigned int max_sectors = blk_max_sectors_at(q, bio->bi_iter.bi_sector);

	max_sectors -= max_sectors % lbs_sectors;
	return (size >> 9) <= max_sectors;
}

extern "C" void blk_queue_cut_to_limits(struct request_queue *q, struct bio **bio, struct bio_set *bs);

/*
 * Cuts bio to the queue's limits: the first piece goes on (with its segment
 * count made valid), the rest is chained to it and resubmitted. Discards and
 * write-same bios are cut by their own limits and count one segment. In line
 * in the make-request functions; blk_queue_split() is the same body.
 */
static __always_inline void blk_queue_split_inline(struct request_queue *q, struct bio **bio, struct bio_set *bs)
{
	struct bio *b = *bio;
	const unsigned int op = bio_op(b);

	if (op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE && op != REQ_OP_WRITE_SAME && bio_one_segment(q, b)) {
		/* What the walk records for its one segment. */
		const unsigned int size = b->bi_iter.bi_size;

		if (size > b->bi_seg_front_size)
			b->bi_seg_front_size = size;
		if (size > b->bi_seg_back_size)
			b->bi_seg_back_size = size;
		b->bi_phys_segments = 1;
		bio_set_flag(b, BIO_SEG_VALID);
		return;
	}
	blk_queue_cut_to_limits(q, bio, bs);
}

extern "C" void blk_queue_bounce_isa(struct request_queue *q, struct bio **bio_orig);
extern "C" void bounce_end_unsent(struct bio *bio);

/* blk_queue_bounce's tests in line: only a bio with data on an ISA-limited queue is bounced. */
static __always_inline void blk_queue_bounce_inline(struct request_queue *q, struct bio **bio_orig)
{
	if (!bio_has_data(*bio_orig))
		return;
	/* Only ISA-limited queues are below the top of memory here. */
	if (likely(!(q->bounce_gfp & GFP_DMA)))
		return;
	blk_queue_bounce_isa(q, bio_orig);
}

/* One per request-function queue: requests waiting for, or inside, a shared flush. */
struct blk_flush_queue {
	unsigned int flush_queue_delayed : 1;
	unsigned int flush_pending_idx : 1;
	unsigned int flush_running_idx : 1;
	unsigned long flush_pending_since;
	struct list_head flush_queue[2];
	struct list_head flush_data_in_flight_list;
	unsigned long flush_data_in_flight;
	struct request *flush_rq;
	struct request *orig_rq;	/* multi-queue: whose tag the flush request borrowed */
	spinlock_t mq_flush_lock;	/* multi-queue: guards all of the above */
};

extern "C" {
struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *q, unsigned int cmd_size, gfp_t gfp);
void blk_free_flush_queue(struct blk_flush_queue *fq);
bool blk_flush_blocks_dispatch(struct request_queue *q);
void __blk_drain_queue(struct request_queue *q, bool drain_all);
void blk_sq_cleanup_queue(struct request_queue *q);
void blk_sq_wake_request_waiters(struct request_queue *q);
void blk_rq_timed_out_timer(struct timer_list *t);
void blk_timeout_work(struct work_struct *work);
void blk_queue_init_timeout(struct request_queue *q, work_func_t fn);
unsigned long blk_rq_timeout(unsigned long timeout);
/*
 * A timeout's claim given back (its timer was reset, or the request turned
 * out restarted), and a completion that found the claim held: the
 * completion is kept for whoever holds the claim next (blk-timeout.cpp).
 * Its error rides in atomic_flags' bits 8 to 23 beside REQ_ATOM_LATE_COMPLETE,
 * so the request's errors stay the timeout handler's until it is carried
 * out; complete gets it back.
 */
constexpr unsigned int REQ_LATE_ERROR_SHIFT = 8;	/* below bit 31: the clearing masks stay 32-bit immediates */
constexpr unsigned long REQ_LATE_ERROR_MASK = 0xffffUL << REQ_LATE_ERROR_SHIFT;
constexpr unsigned long REQ_LATE_BITS = (1UL << REQ_ATOM_LATE_COMPLETE) | REQ_LATE_ERROR_MASK;
using blk_late_complete_fn = void (*)(struct request *rq, int error);
extern "C" void blk_release_timeout_claim(struct request *rq, blk_late_complete_fn complete);
extern "C" void blk_note_late_completion(struct request *rq, int error, blk_late_complete_fn complete);
/* A request-function queue's noted completion carried out (its driver set the errors itself; blk-softirq.cpp). */
void blk_complete_late(struct request *req, int error);

/* blk_try_merge() for a bio of sectors [start, end): a caller testing many requests reads the bio once. */
static inline int try_merge_range(const struct request *rq, sector_t start, sector_t end)
{
	const sector_t pos = blk_rq_pos(rq);

	if (pos + blk_rq_sectors(rq) == start)
		return 2;
	if (pos == end)
		return 1;
	return 0;
}

/*
 * Joins bio to a request of q waiting on the task's plug, newest first;
 * counts the plug's requests of q and names the oldest of them. In line in
 * the single-queue make-request function, which passes every bio through
 * it; blk_attempt_plug_merge() is the same body.
 */
static __always_inline bool blk_attempt_plug_merge_inline(struct request_queue *q, struct bio *bio,
							  unsigned int *request_count,
							  struct request **same_queue_rq)
{
	struct blk_plug *plug = current->plug;
	struct request *rq;

	if (!plug)
		return false;
	/* The bio's sectors and the count stay in registers while the plug is walked. */
	const sector_t start = bio->bi_iter.bi_sector, end = bio_end_sector(bio);
	/*
	 * The multi-queue list's summary: when the list is empty, or holds
	 * requests of q alone of which neither the newest (looked at here)
	 * nor any other (by its bits) ends where the bio starts or starts
	 * where it ends, no request can take the bio, and the walk would only
	 * count them and name the oldest.
	 */
	if (q->mq_ops) {
		if (!plug->mq_queue) {
			*request_count = 0;
			return false;
		}
		if (plug->mq_queue == q &&
		    !try_merge_range(list_last_entry(&plug->mq_list, struct request, queuelist), start, end) &&
		    (plug->mq_count == 1 || (!blk_plug_summary_may_hold(plug->mq_ends, start) &&
					     !blk_plug_summary_may_hold(plug->mq_starts, end)))) {
			if (same_queue_rq)
				*same_queue_rq = list_first_entry(&plug->mq_list, struct request, queuelist);
			*request_count = plug->mq_count;
			return false;
		}
	}
	unsigned int count = 0;
	bool merged = false;
	/* The last request of q walked (the oldest, or the one merged into), handed back once at the end. */
	struct request *last = nullptr;
	struct list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
	list_for_each_entry_reverse(rq, plug_list, queuelist) {
		if (rq->q != q)
			continue;
		count++;
		last = rq;
		/* The sector test is the cheap one and rejects nearly every candidate: it goes first. */
		const int kind = try_merge_range(rq, start, end);
		if (!kind || !blk_rq_merge_ok(rq, bio))
			continue;
		merged = kind == 2 ? bio_attempt_back_merge(q, rq, bio) : bio_attempt_front_merge(q, rq, bio);
		if (merged) {
			/* The newest alone is never noted: the sets are read from two requests on. */
			if (q->mq_ops && plug->mq_count > 1)
				blk_plug_mq_note_sectors(plug, rq);
			break;
		}
	}
	if (same_queue_rq && last)
		*same_queue_rq = last;
	*request_count = count;
	return merged;
}

/* The latest a request's timeout timer fires after it is armed. */
constexpr unsigned long BLK_MAX_TIMEOUT = 5 * HZ;

/*
 * Arms a started request; a queue without a timeout handler arms nothing.
 * In line in blk_mq_start_request, which every multi-queue request passes;
 * blk_add_timer() is the same body.
 */
static __always_inline void blk_add_timer_inline(struct request *req)
{
	struct request_queue *q = req->q;

	if (!q->mq_ops && !q->rq_timed_out_fn)
		return;
	BUG_ON(!list_empty(&req->timeout_list));
	if (!req->timeout)
		req->timeout = q->rq_timeout;
	req->deadline = jiffies + req->timeout;
	if (!q->mq_ops)
		list_add_tail(&req->timeout_list, &q->timeout_list);
	/*
	 * Rounding only moves a time later, so the expiry below is no earlier
	 * than the earlier of the deadline and the cap. When the pending timer
	 * is less than half a second after even that, the timer stays as it is
	 * (below): the common case of a busy queue, which then skips the
	 * rounding.
	 */
	const unsigned long cap = jiffies + BLK_MAX_TIMEOUT;
	const unsigned long least = time_after(req->deadline, cap) ? cap : req->deadline;

	if (timer_pending(&q->timeout) && (long)(q->timeout.expires - least) < (long)(HZ / 2))
		return;
	/*
	 * The deadline rounded up, but no later than the cap rounded up (what
	 * blk_rq_timeout() makes of it): since rounding up never puts a later
	 * time before an earlier one, that is the earlier of the two rounded
	 * up, one rounding instead of two.
	 */
	unsigned long expiry = round_jiffies_up(least);
	if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
		unsigned long diff = q->timeout.expires - expiry;

		if (!timer_pending(&q->timeout) || (diff >= HZ / 2))
			mod_timer(&q->timeout, expiry);
	}
}
const char *blk_rq_error_class(int error);
extern struct class_ block_class;
extern struct mutex block_class_lock;	/* guards the disk list and partition tables */
extern struct list_head all_disks;
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf);
void register_disk_partitions(struct gendisk *disk);
void blk_free_queue_rcu(struct callback_head *rcu_head);
void blk_exit_queue(struct request_queue *q);
/* The requests on list, one address a line under "msg:", within a page: blk-mq-sysfs.cpp. */
ssize_t sysfs_list_show(char *page, struct list_head *list, const char *msg);
unsigned int __blk_recalc_rq_segments(struct request_queue *q, struct bio *bio, bool no_sg_merge);
}
/* Whether next's data cannot follow req's without a gap the device refuses: blk-merge.cpp. */
bool blk_rq_merge_gap(struct request_queue *q, struct request *req, struct request *next);
/* The most sectors req may grow to by a merge, by its operation and chunk: blk-merge.cpp. */
unsigned int blk_rq_merge_sector_limit(struct request *req);
/* Whether prev's last segment and next's first join when next's chain follows prev's: blk-merge.cpp. */
bool blk_rq_merge_joins_segments(struct request_queue *q, struct bio *prev, struct bio *next);
/* Whether bv may grow the segment that ends with prv (seg_size bytes so far): blk-merge.cpp. */
bool joins_segment(const struct request_queue *q, const struct bio_vec *prv, const struct bio_vec *bv,
		   unsigned int seg_size);
/* The queue's sysfs object: its release frees the queue (blk-sysfs.cpp). */
extern const struct kobj_type blk_queue_ktype;
