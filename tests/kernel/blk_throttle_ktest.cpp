/*
 * Block throttling's budget from the inside, on a clock of our own: how
 * many bios of a stream pass a byte or I/O-rate limit, how long the first
 * held one waits, and how long a whole stream takes to drain at the limit,
 * counted in ticks rather than measured.
 */
#include <varno/ktest.h>
#include <varno/backing-dev.h>
#include <varno/bio.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/cgroup.h>
#include <varno/rcupdate.h>
#include <varno/blktrace_api.h>
#include <varno/mutex.h>
#include <varno/kthread.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/genhd.h>
#include <varno/device.h>
#include <varno/sprintf.h>
#include <varno/signal.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include "ktest_threads.h"
#include "../../block/blk-throttle.h"
#include "../../block/cfq.h"

namespace {

constexpr u64 NO_BPS = ~0ULL;
constexpr unsigned int NO_IOPS = ~0U;
constexpr unsigned long START = 100000;	/* an arbitrary tick, far from 0 */

struct fixture {
	struct throtl_data td;
	struct throtl_grp tg;
};

void fixture_init(struct fixture *f, u64 bps, unsigned int iops, bool rw)
{
	memset(f, 0, sizeof(*f));
	f->tg.td = &f->td;
	f->tg.service_queue.parent_sq = &f->td.service_queue;
	INIT_LIST_HEAD(&f->tg.service_queue.queued[0]);
	INIT_LIST_HEAD(&f->tg.service_queue.queued[1]);
	f->tg.bps[0] = f->tg.bps[1] = NO_BPS;
	f->tg.iops[0] = f->tg.iops[1] = NO_IOPS;
	f->tg.bps[rw] = bps;
	f->tg.iops[rw] = iops;
	/* A slice long over, as in a group that has been idle. */
	f->tg.slice_start[rw] = f->tg.slice_end[rw] = START - 1000;
}

void bio_of(struct bio *bio, bool rw, unsigned int size)
{
	bio_init(bio);
	bio_set_op_attrs(bio, rw == WRITE ? REQ_OP_WRITE : REQ_OP_READ, 0);
	bio->bi_iter.bi_size = size;
}

/* Bios that pass one after another at the same tick, before the first refusal. */
unsigned int burst(struct fixture *f, bool rw, unsigned int size, unsigned long now, unsigned long *wait)
{
	struct bio bio;
	unsigned int n = 0;

	for (;;) {
		bio_of(&bio, rw, size);
		if (!tg_may_dispatch_at(&f->tg, &bio, wait, now))
			return n;
		throtl_charge_bio_at(&f->tg, &bio, now);
		if (++n > 100000)
			return n;
	}
}

/* Ticks from the start until the count-th bio of a stream has passed, each retried after its wait. */
unsigned long drain_ticks(struct fixture *f, bool rw, unsigned int size, unsigned int count)
{
	struct bio bio;
	unsigned long now = START, wait;

	for (unsigned int i = 0; i < count; i++) {
		bio_of(&bio, rw, size);
		while (!tg_may_dispatch_at(&f->tg, &bio, &wait, now))
			now += wait;
		throtl_charge_bio_at(&f->tg, &bio, now);
	}
	return now - START;
}

struct burst_case {
	const char *name;
	u64 bps;
	unsigned int iops;
	bool rw;
	unsigned int size;
	unsigned int passed;	/* at once, in a fresh slice */
	unsigned long wait;	/* of the first bio held */
};

/*
 * 1 MiB/s allows 104857 bytes in the first slice: 25 reads of 4 KiB, and
 * the 26th waits out the slice plus one tick. 10 I/Os per second allow one
 * per slice; the second waits until 51 ticks after the start; at 1 per
 * second even the first waits 251.
 */
constexpr burst_case BURSTS[] = {
	{ "1 MiB/s reads of 4 KiB", 1048576, NO_IOPS, READ, 4096, 25, 26 },
	{ "1 MiB/s writes of 4 KiB", 1048576, NO_IOPS, WRITE, 4096, 25, 26 },
	{ "1 MiB/s reads of 64 KiB", 1048576, NO_IOPS, READ, 65536, 1, 31 },
	{ "10 I/Os per second", NO_BPS, 10, READ, 4096, 1, 51 },
	{ "1 I/O per second", NO_BPS, 1, READ, 4096, 0, 251 },
	{ "both limits: the I/O rate binds", 1048576, 10, READ, 4096, 1, 51 },
	{ "a bio larger than a slice's bytes", 4096, NO_IOPS, WRITE, 65536, 0, 4000 },
};

void throttle_bursts(struct ktest *t)
{
	for (const burst_case &c : BURSTS) {
		struct fixture f;
		unsigned long wait = 0;

		fixture_init(&f, c.bps, c.iops, c.rw);
		const unsigned int passed = burst(&f, c.rw, c.size, START, &wait);
		KTEST_CASE_EQ(t, c.name, passed, c.passed);
		KTEST_CASE_EQ(t, c.name, wait, c.wait);
		/* The slice stretches to cover the wait, so the budget is there when it ends. */
		if (f.tg.slice_end[c.rw] < START + wait)
			ktest_fail(t, __FILE__, __LINE__, "%s: the slice ends before the wait", c.name);
	}
}

void throttle_unlimited_and_other_direction(struct ktest *t)
{
	struct fixture f;
	unsigned long wait = 7;
	struct bio bio;

	fixture_init(&f, NO_BPS, NO_IOPS, READ);
	bio_of(&bio, READ, 1 << 20);
	KTEST_EXPECT(t, tg_may_dispatch_at(&f.tg, &bio, &wait, START));
	KTEST_EXPECT_EQ(t, wait, 0UL);
	/* A read limit leaves writes alone. */
	fixture_init(&f, 4096, 1, READ);
	for (int i = 0; i < 100; i++) {
		bio_of(&bio, WRITE, 1 << 20);
		KTEST_EXPECT(t, tg_may_dispatch_at(&f.tg, &bio, &wait, START));
		throtl_charge_bio_at(&f.tg, &bio, START);
	}
	KTEST_EXPECT(t, bio_flagged(&bio, BIO_THROTTLED));
}

struct drain_case {
	const char *name;
	u64 bps;
	unsigned int iops;
	unsigned int size, count;
	unsigned long lo, hi;	/* ticks until the last one passed */
};

/*
 * A stream drains at the limit: the first slice's budget goes at once and
 * the rest follows at the rate, whatever the trimming does in between.
 */
constexpr drain_case DRAINS[] = {
	/* 1 MiB at 1 MiB/s: a second, less the first slice given at once. */
	{ "1 MiB at 1 MiB/s", 1048576, NO_IOPS, 4096, 256, 200, 260 },
	{ "4 MiB at 1 MiB/s", 1048576, NO_IOPS, 65536, 64, 940, 1010 },
	/* One per slice after the first: 49 slices. */
	{ "50 I/Os at 10 per second", NO_BPS, 10, 4096, 50, 1180, 1260 },
	{ "2 MiB at 8 MiB/s", 8 * 1048576ULL, NO_IOPS, 4096, 512, 30, 70 },
};

void throttle_drain_rate(struct ktest *t)
{
	for (const drain_case &c : DRAINS) {
		struct fixture f;

		fixture_init(&f, c.bps, c.iops, READ);
		const unsigned long ticks = drain_ticks(&f, READ, c.size, c.count);
		if (ticks < c.lo || ticks > c.hi)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lu ticks, want %lu..%lu", c.name, ticks, c.lo, c.hi);
	}
}

/*
 * Whole elapsed slices are forgiven after each dispatch, never below zero,
 * and the slice start moves on by those slices.
 */
void throttle_trim(struct ktest *t)
{
	struct fixture f;
	struct bio bio;
	unsigned long wait;

	fixture_init(&f, 1048576, NO_IOPS, READ);
	KTEST_EXPECT_EQ(t, burst(&f, READ, 4096, START, &wait), 25U);
	KTEST_EXPECT_EQ(t, wait, 26UL);
	bio_of(&bio, READ, 4096);
	KTEST_EXPECT(t, tg_may_dispatch_at(&f.tg, &bio, &wait, START + 26));
	throtl_charge_bio_at(&f.tg, &bio, START + 26);
	/* 26 x 4096 bytes less one slice's 104857. */
	KTEST_EXPECT_EQ(t, f.tg.bytes_disp[READ], 26ULL * 4096 - 104857);
	KTEST_EXPECT_EQ(t, f.tg.slice_start[READ], START + 25);
	KTEST_EXPECT_EQ(t, f.tg.slice_end[READ], START + 75);
	throtl_trim_slice_at(&f.tg, READ, START + 74);
	KTEST_EXPECT_EQ(t, f.tg.bytes_disp[READ], 0ULL);
	KTEST_EXPECT_EQ(t, f.tg.slice_start[READ], START + 50);
	/* Outside the slice nothing is trimmed. */
	f.tg.bytes_disp[READ] = 5000;
	throtl_trim_slice_at(&f.tg, READ, START + 500);
	KTEST_EXPECT_EQ(t, f.tg.bytes_disp[READ], 5000ULL);
}

struct huge_case {
	const char *name;
	u64 bps;
	unsigned int iops;
	unsigned long ticks;	/* until a 4 KiB read passes */
};

/*
 * Byte rates so large that rate x ticks passes 64 bits limit nothing a bio
 * could reach: 0.7 EB/s times the first slice, 67 PB/s times a slice the
 * I/O limit stretched to 275 ticks, and the largest limit there is. A
 * product wrapped to a few bytes would hold the read back instead.
 */
constexpr huge_case HUGE_RATES[] = {
	{ "0.7 EB/s in the first slice", 737869762948382065ULL, NO_IOPS, 0 },
	{ "67 PB/s after the I/O limit's wait", 67079069358943825ULL, 1, 251 },
	{ "the largest limit", NO_BPS - 1, NO_IOPS, 0 },
};

void throttle_huge_rates(struct ktest *t)
{
	for (const huge_case &c : HUGE_RATES) {
		struct fixture f;
		struct bio bio;
		unsigned long now = START, wait;
		int tries = 0;

		fixture_init(&f, c.bps, c.iops, READ);
		bio_of(&bio, READ, 4096);
		while (!tg_may_dispatch_at(&f.tg, &bio, &wait, now) && ++tries < 10)
			now += wait;
		KTEST_CASE_EQ(t, c.name, now - START, c.ticks);
		throtl_charge_bio_at(&f.tg, &bio, now);
		/* A slice later the rate forgives far more than was charged. */
		f.tg.bytes_disp[READ] = 1ULL << 40;
		throtl_trim_slice_at(&f.tg, READ, f.tg.slice_start[READ] + THROTL_SLICE);
		KTEST_CASE_EQ(t, c.name, f.tg.bytes_disp[READ], 0ULL);
	}
}

/* A bio-based device of 4 KiB commands: each bio is cut to that and ended. */
struct split_sink {
	unsigned int pieces, bytes;
	bool ended;
} split_seen;

blk_qc_t split_make_request(struct request_queue *q, struct bio *bio)
{
	blk_queue_split(q, &bio, q->bio_split);
	split_seen.pieces++;
	split_seen.bytes += bio->bi_iter.bi_size;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * A whole disk of q with its block device, for bios to name: the inode's
 * size of 0 lets any bio past the end-of-device check.
 */
void whole_disk_on(struct gendisk *disk, struct block_device *bdev, struct request_queue *q, struct inode *inode)
{
	disk->queue = q;
	bdev->bd_disk = disk;
	bdev->bd_contains = bdev;
	bdev->bd_part = &disk->part0;
	bdev->bd_queue = q;
	bdev->bd_inode = inode;
}

void split_end(struct bio *bio) { split_seen.ended = true; }

/*
 * A 16 KiB read within its group's budget is charged whole on its way in;
 * the device then cuts it into four, and the three rests it submits again
 * come back through throttling. Charged again, they would count 40 KiB and
 * four I/Os against the group, so cut bios would run far below the limit.
 */
void throttle_split_bio_charged_once(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct inode *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	struct page *pages[4] = {};
	struct bio *bio = bio_alloc(GFP_KERNEL, 4);
	struct gendisk disk = {};
	struct block_device bdev = {};
	bool ready = inode && bio;

	blk_queue_make_request(q, split_make_request);
	blk_queue_max_hw_sectors(q, 8);
	whole_disk_on(&disk, &bdev, q, inode);
	for (struct page *&p : pages) {
		p = alloc_page(GFP_KERNEL);
		if (!p || (bio && bio_add_page(bio, p, PAGE_SIZE, 0) != (int)PAGE_SIZE))
			ready = false;
	}
	struct throtl_grp *tg = q->root_blkg ? blkg_to_tg(q->root_blkg) : nullptr;
	KTEST_EXPECT(t, ready && tg);
	if (ready && tg) {
		spin_lock_irq(q->queue_lock);
		tg->bps[READ] = 1048576;
		tg->has_rules[READ] = true;
		spin_unlock_irq(q->queue_lock);
		split_seen = {};
		bio->bi_bdev = &bdev;
		bio->bi_end_io = split_end;
		bio_set_op_attrs(bio, REQ_OP_READ, 0);
		generic_make_request(bio);
		KTEST_EXPECT(t, split_seen.ended);
		KTEST_EXPECT_EQ(t, split_seen.pieces, 4U);
		KTEST_EXPECT_EQ(t, split_seen.bytes, 16384U);
		spin_lock_irq(q->queue_lock);
		KTEST_EXPECT_EQ(t, tg->bytes_disp[READ], 16384ULL);
		KTEST_EXPECT_EQ(t, tg->io_disp[READ], 1U);
		tg->bps[READ] = NO_BPS;
		tg->has_rules[READ] = false;
		spin_unlock_irq(q->queue_lock);
	}
	if (bio)
		bio_put(bio);
	for (struct page *p : pages)
		if (p)
			__free_page(p);
	blk_cleanup_queue(q);
	kfree(inode);
}

/* A device that ends each bio, noting whether the throttle's top-level lists still held bios then. */
struct drain_sink {
	struct request_queue *q;
	unsigned int seen, ended, left_on_lists;
} drain_seen;

blk_qc_t drain_make_request(struct request_queue *q, struct bio *bio)
{
	struct throtl_data *td = q->td;

	drain_seen.seen++;
	/* Read with the queue lock free, as the drain's submission runs. */
	spin_lock_irq(q->queue_lock);
	if (!list_empty(&td->service_queue.queued[READ]) || !list_empty(&td->service_queue.queued[WRITE]))
		drain_seen.left_on_lists++;
	spin_unlock_irq(q->queue_lock);
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

void drain_end(struct bio *bio) { drain_seen.ended++; }

/*
 * Reads held by a limit of 4 KiB a second are all issued by a drain,
 * whatever the limit, each once, and nothing stays counted as held. The
 * drain issues them with the queue lock let go, while the dispatch work
 * and the pending timers take bios off and put bios on the same top-level
 * lists under that lock: it must have taken its bios off those lists
 * before letting go, or it would unlink list entries beside them.
 */
void throttle_drain_issues_held_bios(struct ktest *t)
{
	constexpr int N = 3;
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct inode *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bios[N] = {};
	struct gendisk disk = {};
	struct block_device bdev = {};
	bool ready = inode && page;

	blk_queue_make_request(q, drain_make_request);
	whole_disk_on(&disk, &bdev, q, inode);
	for (struct bio *&b : bios) {
		b = bio_alloc(GFP_KERNEL, 1);
		if (!b || !page || bio_add_page(b, page, PAGE_SIZE, 0) != (int)PAGE_SIZE)
			ready = false;
	}
	struct throtl_grp *tg = q->root_blkg ? blkg_to_tg(q->root_blkg) : nullptr;
	KTEST_EXPECT(t, ready && tg && q->td);
	if (ready && tg && q->td) {
		struct throtl_data *td = q->td;

		spin_lock_irq(q->queue_lock);
		tg->bps[READ] = 4096;
		tg->has_rules[READ] = true;
		spin_unlock_irq(q->queue_lock);
		drain_seen = { q, 0, 0, 0 };
		for (struct bio *b : bios) {
			b->bi_bdev = &bdev;
			b->bi_end_io = drain_end;
			bio_set_op_attrs(b, REQ_OP_READ, 0);
			generic_make_request(b);
		}
		/* 409 bytes a slice: not even the first passes. */
		KTEST_EXPECT_EQ(t, drain_seen.seen, 0U);
		spin_lock_irq(q->queue_lock);
		KTEST_EXPECT_EQ(t, td->nr_queued[READ], (unsigned int)N);
		KTEST_EXPECT_EQ(t, tg->service_queue.nr_queued[READ], (unsigned int)N);
		blk_throtl_drain(q);
		KTEST_EXPECT_EQ(t, td->nr_queued[READ], 0U);
		KTEST_EXPECT_EQ(t, tg->service_queue.nr_queued[READ], 0U);
		KTEST_EXPECT_EQ(t, td->service_queue.nr_pending, 0U);
		KTEST_EXPECT(t, list_empty(&td->service_queue.queued[READ]));
		tg->bps[READ] = NO_BPS;
		tg->has_rules[READ] = false;
		spin_unlock_irq(q->queue_lock);
		KTEST_EXPECT_EQ(t, drain_seen.seen, (unsigned int)N);
		KTEST_EXPECT_EQ(t, drain_seen.ended, (unsigned int)N);
		KTEST_EXPECT_EQ(t, drain_seen.left_on_lists, 0U);
	}
	for (struct bio *b : bios)
		if (b)
			bio_put(b);
	if (page)
		__free_page(page);
	blk_cleanup_queue(q);
	kfree(inode);
}

/* A thread that makes a throttling step write its trace note under the queue lock. */
struct note_writer {
	struct request_queue *q;
	struct throtl_grp *tg;
	bool done;
};

int write_note_under_queue_lock(void *data)
{
	auto *w = static_cast<struct note_writer *>(data);
	struct bio bio;
	unsigned long wait;

	bio_of(&bio, READ, 4096);
	spin_lock_irq(w->q->queue_lock);
	/* A fresh slice: the "new slice" note, naming the group's control group. */
	tg_may_dispatch_at(w->tg, &bio, &wait, jiffies);
	spin_unlock_irq(w->q->queue_lock);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Trace notes are written with the queue lock held, in the pending timers
 * as in the bio path, while a control group's removal holds the cgroup
 * mutex and waits for that same lock (it only tries it, over and over): a
 * note that took the cgroup mutex for its group's path would never end.
 * Here the test holds the mutex and a thread writes a note; the trace
 * records nothing (neither running nor read by the "blk" tracer), so only
 * the note's making is exercised.
 */
void throttle_trace_note_beside_cgroup_mutex(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct throtl_grp *tg = q->root_blkg ? blkg_to_tg(q->root_blkg) : nullptr;
	KTEST_EXPECT(t, tg && q->root_blkg->blkcg->css.cgroup);
	if (tg) {
		struct blk_trace bt = {};
		struct note_writer w = { q, tg, false };

		bt.act_mask = BLK_TC_NOTIFY;
		q->blk_trace = &bt;
		tg->bps[READ] = 1048576;
		mutex_lock(&cgroup_mutex);
		struct task_struct *thread = kthread_run(write_note_under_queue_lock, &w, "ktest-thrnote");
		bool in_time = false;
		if (!IS_ERR(thread))
			in_time = ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); },
							     1000000000ULL);
		mutex_unlock(&cgroup_mutex);
		KTEST_EXPECT(t, !IS_ERR(thread));
		if (!IS_ERR(thread)) {
			KTEST_EXPECT(t, in_time);
			ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); }, 30000000000ULL);
			kthread_stop(thread);
		}
		tg->bps[READ] = NO_BPS;
		q->blk_trace = nullptr;
	}
	blk_cleanup_queue(q);
}

} // namespace

KTEST_SUITE(blk_throttle, KTEST_CASE(throttle_bursts), KTEST_CASE(throttle_unlimited_and_other_direction),
	    KTEST_CASE(throttle_drain_rate), KTEST_CASE(throttle_trim), KTEST_CASE(throttle_trace_note_beside_cgroup_mutex),
	    KTEST_CASE(throttle_huge_rates), KTEST_CASE(throttle_split_bio_charged_once),
	    KTEST_CASE(throttle_drain_issues_held_bios));

namespace {

/* Throttling and cfq take both policy slots at start-up: a third policy finds none. */
void policy_slots(struct ktest *t)
{
	struct blkcg_policy extra = {};

	KTEST_EXPECT_EQ(t, blkcg_policy_register(&extra), -ENOSPC);
	KTEST_EXPECT(t, blkcg_policy_throtl.plid != blkcg_policy_cfq.plid);
	/* Both still answer for their queues' data: a queue made now has the throttle's. */
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT(t, blkcg_policy_enabled(q, &blkcg_policy_throtl));
	KTEST_EXPECT(t, !blkcg_policy_enabled(q, &blkcg_policy_cfq));
	KTEST_EXPECT(t, q->root_blkg && q->root_blkg->pd[blkcg_policy_throtl.plid]);
	/* The root group's congestion record on the device is its root writeback context's. */
	KTEST_EXPECT(t, q->root_blkg && q->root_blkg->wb_congested == q->backing_dev_info->wb.congested);
	blk_cleanup_queue(q);
}

/*
 * Every event counts twice, as read or write and as sync or async; reads
 * never go below 0; what a removed child hands over stays in the auxiliary
 * counts, apart from the plain reading.
 */
void rwstat_counters(struct ktest *t)
{
	struct blkg_rwstat a, b;

	KTEST_ASSERT(t, blkg_rwstat_init(&a, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, blkg_rwstat_init(&b, GFP_KERNEL) == 0);
	struct Event {
		unsigned int op;
		u64 val;
	} events[] = {
		{ REQ_OP_READ << REQ_OP_SHIFT, 4096 },
		{ (REQ_OP_READ << REQ_OP_SHIFT) | REQ_SYNC, 512 },
		{ REQ_OP_WRITE << REQ_OP_SHIFT, 8192 },
		{ (REQ_OP_WRITE << REQ_OP_SHIFT) | REQ_SYNC, 1024 },
		{ REQ_OP_DISCARD << REQ_OP_SHIFT, 65536 },	/* anything but a read is a write */
	};
	for (const Event &e : events)
		blkg_rwstat_add(&a, e.op, e.val);
	struct blkg_rwstat r = blkg_rwstat_read(&a);
	KTEST_EXPECT_EQ(t, atomic64_read(&r.aux_cnt[BLKG_RWSTAT_READ]), 4608);
	KTEST_EXPECT_EQ(t, atomic64_read(&r.aux_cnt[BLKG_RWSTAT_WRITE]), 74752);
	KTEST_EXPECT_EQ(t, atomic64_read(&r.aux_cnt[BLKG_RWSTAT_SYNC]), 1536);
	KTEST_EXPECT_EQ(t, atomic64_read(&r.aux_cnt[BLKG_RWSTAT_ASYNC]), 77824);
	KTEST_EXPECT_EQ(t, blkg_rwstat_total(&a), 4608 + 74752);
	/* A count taken down past zero reads as zero. */
	blkg_rwstat_add(&b, REQ_OP_READ << REQ_OP_SHIFT, (u64)-3LL);
	r = blkg_rwstat_read(&b);
	KTEST_EXPECT_EQ(t, atomic64_read(&r.aux_cnt[BLKG_RWSTAT_READ]), 0);
	/* Handing a's counts to b: b's own reading is unchanged, its auxiliary part has them. */
	blkg_rwstat_reset(&b);
	blkg_rwstat_add_aux(&b, &a);
	KTEST_EXPECT_EQ(t, blkg_rwstat_total(&b), 0);
	KTEST_EXPECT_EQ(t, atomic64_read(&b.aux_cnt[BLKG_RWSTAT_WRITE]), 74752);
	/* A second hand-over adds a's auxiliary part too. */
	blkg_rwstat_add_aux(&a, &b);
	KTEST_EXPECT_EQ(t, atomic64_read(&a.aux_cnt[BLKG_RWSTAT_WRITE]), 74752);
	blkg_rwstat_add_aux(&b, &a);
	KTEST_EXPECT_EQ(t, atomic64_read(&b.aux_cnt[BLKG_RWSTAT_WRITE]), 74752 + 74752 + 74752);
	blkg_rwstat_reset(&a);
	KTEST_EXPECT_EQ(t, blkg_rwstat_total(&a), 0);
	KTEST_EXPECT_EQ(t, atomic64_read(&a.aux_cnt[BLKG_RWSTAT_WRITE]), 0);
	blkg_rwstat_exit(&a);
	blkg_rwstat_exit(&b);
}

/* A control group of the test's own below parent: the controller's record, no reference counting. */
struct blkcg *child_blkcg(struct blkcg *parent)
{
	struct cgroup_subsys_state *css = io_cgrp_subsys.css_alloc(&parent->css);

	if (IS_ERR_OR_NULL(css))
		return nullptr;
	css->flags = CSS_NO_REF | CSS_ONLINE;
	css->parent = &parent->css;
	return css_to_blkcg(css);
}

struct cfq_group *blkg_cfqg(struct blkcg_gq *blkg)
{
	struct blkg_policy_data *pd = blkg_to_pd(blkg, &blkcg_policy_cfq);

	return pd ? container_of(pd, struct cfq_group, pd) : nullptr;
}

/*
 * Groups two levels below the root, made by one lookup before cfq is
 * enabled on their queue, and cfq enabled afterwards: the activation
 * reaches the child before its parent (newest first), yet each group's
 * cfq data knows its parent's, so a removed child's time is carried over
 * to its parent and the parent's to the root.
 */
void policy_activation_parents(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct blkcg *a = child_blkcg(&blkcg_root);
	struct blkcg *c = a ? child_blkcg(a) : nullptr;
	struct blkcg_gq *ca = nullptr, *cc = nullptr;

	if (c) {
		rcu_read_lock();
		spin_lock_irq(q->queue_lock);
		cc = blkg_lookup_create(c, q);
		ca = blkg_lookup_slowpath(a, q, false);
		spin_unlock_irq(q->queue_lock);
		rcu_read_unlock();
	}
	const bool made = !IS_ERR_OR_NULL(cc) && ca;
	KTEST_EXPECT(t, made);
	/* Made root side first, each linked to its parent's on the same queue. */
	KTEST_EXPECT(t, made && cc->parent == ca && ca->parent == q->root_blkg);
	if (made && blkcg_activate_policy(q, &blkcg_policy_cfq) == 0) {
		struct cfq_group *groot = blkg_cfqg(q->root_blkg), *ga = blkg_cfqg(ca), *gc = blkg_cfqg(cc);

		KTEST_EXPECT(t, groot && ga && gc);
		if (groot && ga && gc) {
			blkg_stat_add(&gc->stats.time, 1000);
			blkg_stat_add(&ga->stats.time, 20);
		}
		io_cgrp_subsys.css_offline(&c->css);
		if (ga)
			KTEST_EXPECT_EQ(t, (u64)atomic64_read(&ga->stats.time.aux_cnt), 1000ULL);
		io_cgrp_subsys.css_offline(&a->css);
		if (groot)
			KTEST_EXPECT_EQ(t, (u64)atomic64_read(&groot->stats.time.aux_cnt), 1020ULL);
		blkcg_deactivate_policy(q, &blkcg_policy_cfq);
	} else {
		KTEST_EXPECT(t, !made);
		if (c)
			io_cgrp_subsys.css_offline(&c->css);
		if (a)
			io_cgrp_subsys.css_offline(&a->css);
	}
	/* The destroyed groups' release looks at their control group. */
	rcu_barrier();
	if (c)
		io_cgrp_subsys.css_free(&c->css);
	if (a)
		io_cgrp_subsys.css_free(&a->css);
	blk_cleanup_queue(q);
}

/* blkcg's group on q, made if it is not there (nullptr if it cannot be); hold: with a reference of the caller's. */
struct blkcg_gq *group_on_queue(struct blkcg *blkcg, struct request_queue *q, bool hold)
{
	rcu_read_lock();
	spin_lock_irq(q->queue_lock);
	struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
	if (IS_ERR(blkg))
		blkg = nullptr;
	else if (hold)
		blkg_get(blkg);
	spin_unlock_irq(q->queue_lock);
	rcu_read_unlock();
	return blkg;
}

/*
 * A queue torn down while one of its groups has its pending timer armed
 * and its blkg still referenced (as a cfq group or a bio would hold it):
 * the group is released only after the throttling data went, so the
 * timer must have been stopped by then, or it would run on freed data.
 */
void teardown_stops_group_timers(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct blkcg *a = child_blkcg(&blkcg_root);
	struct blkcg_gq *blkg = a ? group_on_queue(a, q, true) : nullptr;

	struct throtl_grp *tg = blkg ? blkg_to_tg(blkg) : nullptr;
	KTEST_EXPECT(t, tg);
	struct timer_list *timer = tg ? &tg->service_queue.pending_timer : nullptr;

	if (timer)
		mod_timer(timer, jiffies + 60 * HZ);
	/* The last reference: the queue and its throttling data go here. */
	blk_cleanup_queue(q);
	if (timer) {
		KTEST_EXPECT(t, !timer_pending(timer));
		del_timer_sync(timer);
	}
	if (blkg)
		blkg_put(blkg);
	if (a) {
		io_cgrp_subsys.css_offline(&a->css);
		rcu_barrier();
		io_cgrp_subsys.css_free(&a->css);
	}
}

/*
 * A one-page read of q's whole disk, whose device counts and ends the bios
 * it is given (drain_seen); valid while q is.
 */
struct disk_read {
	struct inode *inode;
	struct page *page;
	struct bio *bio;
	struct gendisk disk;
	struct block_device bdev;
};

/* r starts zeroed; false when something could not be had. */
bool disk_read_init(struct disk_read *r, struct request_queue *q)
{
	r->inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	r->page = alloc_page(GFP_KERNEL);
	r->bio = bio_alloc(GFP_KERNEL, 1);
	blk_queue_make_request(q, drain_make_request);
	whole_disk_on(&r->disk, &r->bdev, q, r->inode);
	drain_seen = { q, 0, 0, 0 };
	if (!r->inode || !r->page || !r->bio || bio_add_page(r->bio, r->page, PAGE_SIZE, 0) != (int)PAGE_SIZE)
		return false;
	r->bio->bi_bdev = &r->bdev;
	r->bio->bi_end_io = drain_end;
	bio_set_op_attrs(r->bio, REQ_OP_READ, 0);
	return true;
}

void disk_read_fini(struct disk_read *r)
{
	if (r->bio)
		bio_put(r->bio);
	if (r->page)
		__free_page(r->page);
	kfree(r->inode);
}

/*
 * Nested groups as on the default hierarchy, a/c below the root, with a
 * read held in c by its limit; both control groups are removed before the
 * queue goes, the bio keeping their blkgs. No walk of the control groups
 * finds them now, and a, holding nothing of its own, waits in no tree:
 * only c sits in a's. The queue's tear-down still issues the read, and
 * stops a's pending timer, armed for c, before the throttling data goes.
 */
void teardown_drains_removed_groups(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct blkcg *a = child_blkcg(&blkcg_root);
	struct blkcg *c = a ? child_blkcg(a) : nullptr;
	struct disk_read r = {};
	const bool have_read = disk_read_init(&r, q);
	struct blkcg_gq *ca = nullptr, *cc = nullptr;

	if (c) {
		const int dfl = cgroup_subsys_on_dfl_key[io_cgrp_id];

		cgroup_subsys_on_dfl_key[io_cgrp_id] = 1;
		rcu_read_lock();
		spin_lock_irq(q->queue_lock);
		cc = blkg_lookup_create(c, q);
		if (IS_ERR(cc))
			cc = nullptr;
		ca = blkg_lookup_slowpath(a, q, false);
		spin_unlock_irq(q->queue_lock);
		rcu_read_unlock();
		cgroup_subsys_on_dfl_key[io_cgrp_id] = dfl;
	}
	struct throtl_grp *tgc = cc ? blkg_to_tg(cc) : nullptr, *tga = ca ? blkg_to_tg(ca) : nullptr;
	const bool ready = have_read && tgc && tga;
	KTEST_EXPECT(t, ready);
	KTEST_EXPECT(t, ready && tgc->service_queue.parent_sq == &tga->service_queue);
	if (ready) {
		spin_lock_irq(q->queue_lock);
		tgc->bps[READ] = 4096;
		tgc->has_rules[READ] = true;
		spin_unlock_irq(q->queue_lock);
		rcu_read_lock();
		const bool held = blk_throtl_bio(q, cc, r.bio);
		rcu_read_unlock();
		KTEST_EXPECT(t, held);
		KTEST_EXPECT_EQ(t, tga->service_queue.nr_pending, 1U);
		KTEST_EXPECT(t, !(tga->flags & THROTL_TG_PENDING));
	}
	if (c)
		io_cgrp_subsys.css_offline(&c->css);
	if (a)
		io_cgrp_subsys.css_offline(&a->css);
	blk_cleanup_queue(q);
	KTEST_EXPECT_EQ(t, drain_seen.seen, ready ? 1U : 0U);
	KTEST_EXPECT_EQ(t, drain_seen.ended, ready ? 1U : 0U);
	/* c's release puts a, whose release is queued from c's. */
	rcu_barrier();
	rcu_barrier();
	if (c)
		io_cgrp_subsys.css_free(&c->css);
	if (a)
		io_cgrp_subsys.css_free(&a->css);
	disk_read_fini(&r);
}

/*
 * A bio's group looked up without the queue lock, as every bio's issue
 * check does, and its control group removed before throttling takes that
 * lock: the removal destroyed the group and dropped its last reference.
 * Held there, the bio would take a reference on a record already queued
 * to be freed (a second release follows, and the record goes with the
 * bio in it); it goes as the root group's instead, which passes it.
 */
void throttle_group_removed_after_lookup(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct blkcg *a = child_blkcg(&blkcg_root);
	struct disk_read r = {};
	const bool have_read = disk_read_init(&r, q);
	struct blkcg_gq *blkg = a ? group_on_queue(a, q, false) : nullptr;

	struct throtl_grp *tg = blkg ? blkg_to_tg(blkg) : nullptr;
	const bool ready = have_read && tg;
	KTEST_EXPECT(t, ready);
	if (ready) {
		spin_lock_irq(q->queue_lock);
		tg->bps[READ] = 1;	/* the read would wait for over an hour */
		tg->has_rules[READ] = true;
		spin_unlock_irq(q->queue_lock);
		rcu_read_lock();
		struct blkcg_gq *found = blkg_lookup_slowpath(a, q, false);
		io_cgrp_subsys.css_offline(&a->css);
		const int refs = atomic_read(&blkg->refcnt);
		const bool held = found == blkg && blk_throtl_bio(q, found, r.bio);
		const int refs_after = atomic_read(&blkg->refcnt);
		const unsigned int queued = tg->service_queue.nr_queued[READ];	/* freed after the section */
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, found, blkg);
		KTEST_EXPECT_EQ(t, refs, 0);
		KTEST_EXPECT(t, !held);
		KTEST_EXPECT_EQ(t, refs_after, 0);
		KTEST_EXPECT_EQ(t, queued, 0U);
		KTEST_EXPECT_EQ(t, q->td->nr_queued[READ], 0U);
	} else if (a) {
		io_cgrp_subsys.css_offline(&a->css);
	}
	blk_cleanup_queue(q);
	rcu_barrier();
	if (a)
		io_cgrp_subsys.css_free(&a->css);
	disk_read_fini(&r);
}

/* cfq's group data, made scarce: never without blocking, and blocking only blocking_left more times. */
blkcg_pol_alloc_pd_fn *cfq_pd_alloc_fn;
int blocking_left;

struct blkg_policy_data *scarce_pd_alloc(gfp_t gfp, int node)
{
	if (!gfpflags_allow_blocking(gfp) || blocking_left <= 0)
		return nullptr;
	blocking_left--;
	return cfq_pd_alloc_fn(gfp, node);
}

/*
 * Enabling cfq on a queue with three groups (the root's and two below it)
 * while no group data can be had without blocking: each group takes the
 * one record allocated ahead with blocking, so three such allocations
 * enable it; when one of them fails, cfq stays off and none of the groups
 * keeps data of it.
 */
void activation_allocation_failures(struct ktest *t)
{
	const struct {
		const char *name;
		int blocking;
		int ret;
	} cases[] = {
		{ "one blocking allocation per group", 3, 0 },
		{ "the second blocking allocation fails", 1, -ENOMEM },
		{ "the first blocking allocation fails", 0, -ENOMEM },
	};
	struct blkcg *a = child_blkcg(&blkcg_root);
	struct blkcg *c = a ? child_blkcg(a) : nullptr;
	KTEST_ASSERT(t, c);
	const int plid = blkcg_policy_cfq.plid;

	for (const auto &k : cases) {
		struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
		KTEST_ASSERT(t, q);
		rcu_read_lock();
		spin_lock_irq(q->queue_lock);
		struct blkcg_gq *cc = blkg_lookup_create(c, q);
		spin_unlock_irq(q->queue_lock);
		rcu_read_unlock();
		KTEST_CASE_EQ(t, k.name, IS_ERR(cc), false);
		cfq_pd_alloc_fn = blkcg_policy_cfq.pd_alloc_fn;
		blocking_left = k.blocking;
		blkcg_policy_cfq.pd_alloc_fn = scarce_pd_alloc;
		const int ret = blkcg_activate_policy(q, &blkcg_policy_cfq);
		blkcg_policy_cfq.pd_alloc_fn = cfq_pd_alloc_fn;
		KTEST_CASE_EQ(t, k.name, ret, k.ret);
		KTEST_CASE_EQ(t, k.name, blkcg_policy_enabled(q, &blkcg_policy_cfq), k.ret == 0);
		int groups = 0, with_data = 0;
		spin_lock_irq(q->queue_lock);
		struct blkcg_gq *blkg;
		list_for_each_entry(blkg, &q->blkg_list, q_node) {
			groups++;
			with_data += blkg->pd[plid] != nullptr;
		}
		spin_unlock_irq(q->queue_lock);
		KTEST_CASE_EQ(t, k.name, groups, 3);
		KTEST_CASE_EQ(t, k.name, with_data, k.ret == 0 ? 3 : 0);
		blkcg_deactivate_policy(q, &blkcg_policy_cfq);
		blk_cleanup_queue(q);
	}
	io_cgrp_subsys.css_offline(&c->css);
	io_cgrp_subsys.css_offline(&a->css);
	rcu_barrier();
	io_cgrp_subsys.css_free(&c->css);
	io_cgrp_subsys.css_free(&a->css);
}

blk_qc_t conf_make_request(struct request_queue *q, struct bio *bio)
{
	bio_io_error(bio);
	return BLK_QC_T_NONE;
}

constinit const struct block_device_operations conf_fops = {};

/* A registered disk of one minor on a bio-based queue, for the per-device configuration lines. */
struct conf_disk {
	int major;
	struct request_queue *q;
	struct gendisk *disk;

	bool init()
	{
		major = register_blkdev(0, "ktconf");
		q = major > 0 ? blk_alloc_queue(GFP_KERNEL) : nullptr;
		disk = q ? alloc_disk(1) : nullptr;
		if (!disk) {
			if (q)
				blk_cleanup_queue(q);
			if (major > 0)
				unregister_blkdev((unsigned int)major, "ktconf");
			return false;
		}
		blk_queue_make_request(q, conf_make_request);
		disk->major = major;
		disk->first_minor = 0;
		disk->fops = &conf_fops;
		disk->queue = q;
		disk->flags |= GENHD_FL_NO_PART_SCAN;
		strscpy(disk->disk_name, "ktconf0", DISK_NAME_LEN);
		set_capacity(disk, 64);
		add_disk(disk);
		return true;
	}
	void exit()
	{
		del_gendisk(disk);
		put_disk(disk);
		blk_cleanup_queue(q);
		unregister_blkdev((unsigned int)major, "ktconf");
	}
};

/*
 * The device key of a configuration line: two numbers and a blank, the
 * body after the blanks; numbers past 32 bits name no device rather than
 * the one their low bits make; the disk's reference is back after every
 * line, taken or refused.
 */
void conf_key(struct ktest *t)
{
	struct conf_disk d;
	KTEST_ASSERT(t, d.init());
	const unsigned long long M = (unsigned long long)d.major;
	const struct {
		unsigned long long major, minor;
		const char *rest;
		int ret;
		const char *body;
	} cases[] = {
		{ M, 0, "   100", 0, "100" },
		{ M, 0, "\t7\n", 0, "7\n" },
		{ M, 0, "100", -EINVAL, nullptr },	/* no blank: the minor is 0100 */
		{ M, 0, "", -EINVAL, nullptr },
		{ M, 1, " 100", -ENODEV, nullptr },	/* the disk has one minor */
		{ M + (1ULL << 32), 0, " 100", -ENODEV, nullptr },
		{ M, 1ULL << 32, " 100", -ENODEV, nullptr },
	};
	const unsigned int refs = kref_read(&disk_to_dev(d.disk)->kobj.kref);

	for (const auto &k : cases) {
		char line[96], name[96];
		struct blkg_conf_ctx ctx = {};

		snprintf(line, sizeof(line), "%llu:%llu%s", k.major, k.minor, k.rest);
		snprintf(name, sizeof(name), "%llu:%llu", k.major, k.minor);
		const int ret = blkg_conf_prep(&blkcg_root, &blkcg_policy_throtl, line, &ctx);
		KTEST_CASE_EQ(t, name, ret, k.ret);
		if (ret == 0) {
			KTEST_CASE_EQ(t, name, ctx.disk == d.disk && ctx.blkg == d.q->root_blkg, true);
			KTEST_CASE_EQ(t, name, k.body && strcmp(ctx.body, k.body) == 0, true);
			blkg_conf_finish(&ctx);
		}
		KTEST_CASE_EQ(t, name, kref_read(&disk_to_dev(d.disk)->kobj.kref), refs);
	}
	/* 2^64 + the major, past 64 bits: wrapped around, it would be the major itself. */
	char line[32] = "18446744073709551616";
	unsigned long long carry = M;
	for (int i = (int)strlen(line) - 1; i >= 0 && carry; i--) {
		carry += (unsigned long long)(line[i] - '0');
		line[i] = (char)('0' + carry % 10);
		carry /= 10;
	}
	strcat(line, ":0 1");
	struct blkg_conf_ctx ctx = {};
	const int ret = blkg_conf_prep(&blkcg_root, &blkcg_policy_throtl, line, &ctx);
	KTEST_CASE_EQ(t, line, ret, -ENODEV);
	if (ret == 0)
		blkg_conf_finish(&ctx);
	d.exit();
}

/*
 * A configuration line that meets its queue between policy changes (in
 * bypass) starts its write over: the restart code goes out with the
 * pending flag set, so that the way back to the user restarts the call
 * instead of handing the code over as an error.
 */
void conf_busy_queue_restarts(struct ktest *t)
{
	struct conf_disk d;
	KTEST_ASSERT(t, d.init());
	char line[32];
	struct blkg_conf_ctx ctx = {};
	const unsigned int refs = kref_read(&disk_to_dev(d.disk)->kobj.kref);

	snprintf(line, sizeof(line), "%d:0 100", d.major);
	KTEST_EXPECT(t, !test_thread_flag(TIF_SIGPENDING));
	blk_queue_bypass_start(d.q);
	const int ret = blkg_conf_prep(&blkcg_root, &blkcg_policy_throtl, line, &ctx);
	const bool pending = test_thread_flag(TIF_SIGPENDING);
	recalc_sigpending();
	blk_queue_bypass_end(d.q);
	KTEST_EXPECT_EQ(t, ret, -ERESTARTNOINTR);
	KTEST_EXPECT(t, pending);
	KTEST_EXPECT_EQ(t, kref_read(&disk_to_dev(d.disk)->kobj.kref), refs);
	/* Out of bypass the same line is taken. */
	KTEST_EXPECT_EQ(t, blkg_conf_prep(&blkcg_root, &blkcg_policy_throtl, line, &ctx), 0);
	if (ctx.disk)
		blkg_conf_finish(&ctx);
	d.exit();
}

/* The throttling groups of a queue, as its tear-down finds them. */
int td_group_count(struct request_queue *q)
{
	int n = 0;
	struct list_head *pos;

	spin_lock_irq(q->queue_lock);
	list_for_each(pos, &q->td->groups)
		n++;
	spin_unlock_irq(q->queue_lock);
	return n;
}

/*
 * A group whose insertion into its control group's tree fails (the key is
 * taken, here by another queue's record): the lookup returns the error and
 * leaves nothing behind, neither on the lists nor in the hint; after a
 * grace period the parent's reference and the throttling data are back as
 * they were. With the key free again the same lookup makes the group.
 */
void create_insertion_failure(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	struct blkcg *a = child_blkcg(&blkcg_root);
	KTEST_ASSERT(t, a);
	static struct blkcg_gq other = {};	/* another queue's: its q is not this one */
	const int root_refs = atomic_read(&q->root_blkg->refcnt), groups = td_group_count(q);

	KTEST_ASSERT(t, radix_tree_insert(&a->blkg_tree, (unsigned long)q->id, &other) == 0);
	rcu_read_lock();
	spin_lock_irq(q->queue_lock);
	struct blkcg_gq *blkg = blkg_lookup_create(a, q);
	int on_queue = 0;
	struct blkcg_gq *pos;
	list_for_each_entry(pos, &q->blkg_list, q_node)
		on_queue++;
	spin_unlock_irq(q->queue_lock);
	rcu_read_unlock();
	KTEST_EXPECT(t, IS_ERR(blkg) && PTR_ERR(blkg) == -EEXIST);
	KTEST_EXPECT_EQ(t, on_queue, 1);
	KTEST_EXPECT(t, hlist_empty(&a->blkg_list));
	KTEST_EXPECT(t, rcu_access_pointer(a->blkg_hint) == nullptr);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&q->root_blkg->refcnt), root_refs);
	KTEST_EXPECT_EQ(t, td_group_count(q), groups);
	radix_tree_delete(&a->blkg_tree, (unsigned long)q->id);
	rcu_read_lock();
	spin_lock_irq(q->queue_lock);
	blkg = blkg_lookup_create(a, q);
	spin_unlock_irq(q->queue_lock);
	rcu_read_unlock();
	KTEST_EXPECT(t, !IS_ERR(blkg) && blkg->parent == q->root_blkg);
	KTEST_EXPECT_EQ(t, atomic_read(&q->root_blkg->refcnt), root_refs + 1);
	io_cgrp_subsys.css_offline(&a->css);
	rcu_barrier();
	io_cgrp_subsys.css_free(&a->css);
	blk_cleanup_queue(q);
}

} // namespace

KTEST_SUITE(blkcg, KTEST_CASE(policy_slots), KTEST_CASE(rwstat_counters), KTEST_CASE(policy_activation_parents),
	    KTEST_CASE(teardown_stops_group_timers),
	    KTEST_CASE(activation_allocation_failures), KTEST_CASE(conf_key), KTEST_CASE(conf_busy_queue_restarts),
	    KTEST_CASE(teardown_drains_removed_groups),
	    KTEST_CASE(create_insertion_failure), KTEST_CASE(throttle_group_removed_after_lookup));
