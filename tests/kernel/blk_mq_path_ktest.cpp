/*
 * The multi-queue request path against what a driver sees: a request
 * whose tag was used before starts clean; starting a request counts the
 * segment a drain buffer takes and reports its whole length as residual,
 * and undoing the start takes the segment back; the flush request of each
 * hardware context is set up and torn down by the driver like every other
 * request and goes with its queue; a tag set short of memory for its
 * requests settles on a smaller depth, and freeing a set gives back the
 * requests of every index it built; a queue whose hardware context cannot
 * be set up fails with the driver's set-up undone; a unique tag names the
 * hardware queue of its request; a context runs on its own
 * processors only and not at all while it has none; a change of the
 * number of hardware queues keeps the queue's depth and limits; every
 * request a plug hands over is traced as inserted, and so is every
 * request that reaches a request-function queue's scheduler, and only a
 * single-queue submission plugs the queue; a request is traced as issued
 * when a request function first peeks at it; a prepared
 * request always has a sense buffer for the driver, waits for a slow
 * device without looking hung, and on a queue going away ends with its
 * bios; a cleaned-up queue forgets the lock its driver lent it; what a
 * driver prepared for a request is released when the request ends, and
 * the ends feed the entropy pool; a queue's clean-up waits for the
 * verification of its reads.
 */
#include <varno/ktest.h>
#include <varno/blkdev.h>
#include <varno/blk-mq.h>
#include <varno/bio.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/vmstat.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/cpu.h>
#include <varno/topology.h>
#include <varno/genhd.h>
#include <varno/kernfs.h>
#include <varno/cpu.h>
#include <varno/scatterlist.h>
#include <varno/workqueue.h>
#include <varno/migrate_disable.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/sched/migrate_pin.h>
#include <varno/lock_guard.h>
#include <varno/rcupdate.h>
#include <varno/trace_events_block.h>
#include <varno/trace_events_kmem.h>
#include <varno/kallsyms.h>
#include <varno/sched/sysctl.h>
#include <varno/jiffies.h>
#include <varno/random.h>
#include <varno/blk-integrity.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include "ktest_threads.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"
#include "../../block/blk.h"

namespace {

/* A queue of a tag set on a disk that was never added: enough for bios to carry. */
struct mq_fixture {
	struct blk_mq_tag_set set;
	struct request_queue *q;
	struct gendisk disk;
	struct block_device bdev;

	int init(const struct blk_mq_ops *ops, unsigned int depth, unsigned int hw_queues = 1,
		 unsigned int cmd_size = 0, void *driver_data = nullptr, unsigned int flags = BLK_MQ_F_SHOULD_MERGE)
	{
		memset(this, 0, sizeof(*this));
		set.ops = ops;
		set.nr_hw_queues = hw_queues;
		set.queue_depth = depth;
		set.cmd_size = cmd_size;
		set.numa_node = -1;
		set.flags = flags;
		set.driver_data = driver_data ? driver_data : this;
		if (int ret = blk_mq_alloc_tag_set(&set))
			return ret;
		q = blk_mq_init_queue(&set);
		if (IS_ERR(q)) {
			blk_mq_free_tag_set(&set);
			return (int)PTR_ERR(q);
		}
		disk.queue = q;
		bdev.bd_disk = &disk;
		bdev.bd_contains = &bdev;
		bdev.bd_part = &disk.part0;
		bdev.bd_queue = q;
		return 0;
	}
	void exit()
	{
		blk_cleanup_queue(q);
		blk_mq_free_tag_set(&set);
	}
};

int bios_ended;

void count_end(struct bio *bio)
{
	__atomic_add_fetch(&bios_ended, 1, __ATOMIC_RELEASE);
}

struct bio *write_bio(struct mq_fixture *f, struct page *page, sector_t sector, unsigned int flags)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	if (!bio)
		return nullptr;
	bio->bi_bdev = &f->bdev;
	bio->bi_iter.bi_sector = sector;
	bio->bi_end_io = count_end;
	bio_set_op_attrs(bio, REQ_OP_WRITE, flags);
	bio_add_page(bio, page, PAGE_SIZE, 0);
	return bio;
}

bool wait_ended(int n)
{
	return ktest_threads::yield_until([n] { return __atomic_load_n(&bios_ended, __ATOMIC_ACQUIRE) >= n; });
}

void done_complete(struct request *rq)
{
	blk_mq_end_request(rq, rq->errors);
}

/* What the driver saw of each request handed to it. */
struct seen {
	unsigned short segs;		/* after starting it */
	unsigned int resid;
	unsigned int extra_before;	/* before mapping it */
	int mapped;			/* scatter-gather entries of the mapping; -1 when refused */
};

struct {
	int calls;
	bool busy_next;
	struct seen s[4];
} drec;

int drain_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	const int i = drec.calls++;
	struct seen *s = i < 4 ? &drec.s[i] : nullptr;

	blk_mq_start_request(rq);
	if (s) {
		s->segs = rq->nr_phys_segments;
		s->resid = rq->resid_len;
		s->extra_before = rq->extra_len;
		s->mapped = -1;
	}
	if (drec.busy_next) {
		drec.busy_next = false;
		return BLK_MQ_RQ_QUEUE_BUSY;
	}
	struct scatterlist sg[4];
	sg_init_table(sg, 4);
	const int n = blk_rq_map_sg(rq->q, rq, sg);
	if (s)
		s->mapped = n;
	blk_mq_complete_request(rq, 0);
	return BLK_MQ_RQ_QUEUE_OK;
}

constinit const struct blk_mq_ops drain_ops = {
	.queue_rq = drain_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
};

bool always_drain(struct request *rq)
{
	return true;
}

/*
 * A queue with a drain buffer: the driver sizes its scatter-gather table
 * by the segment count, so the start must count the drain's segment, a
 * refused request must give it back before it is started again, and the
 * drain's length added by mapping must not follow the tag to its next
 * request. The residual of a started request is its whole length.
 */
void drain_and_residual(struct ktest *t)
{
	struct mq_fixture f;
	struct page *page = alloc_page(GFP_KERNEL);
	void *drain = kzalloc(512, GFP_KERNEL);

	KTEST_ASSERT(t, page && drain);
	KTEST_ASSERT(t, f.init(&drain_ops, 1) == 0);
	KTEST_ASSERT(t, blk_queue_dma_drain(f.q, always_drain, drain, 512) == 0);
	memset(&drec, 0, sizeof(drec));
	bios_ended = 0;

	/* Refused once at the direct issue, then dispatched from the software queue. */
	drec.busy_next = true;
	struct bio *a = write_bio(&f, page, 0, REQ_SYNC);
	KTEST_ASSERT(t, a);
	blk_mq_make_request(f.q, a);
	KTEST_ASSERT(t, wait_ended(1));
	/* The next request gets the same (only) tag. */
	struct bio *b = write_bio(&f, page, 64, REQ_SYNC);
	KTEST_ASSERT(t, b);
	blk_mq_make_request(f.q, b);
	KTEST_ASSERT(t, wait_ended(2));
	KTEST_ASSERT(t, drec.calls == 3);

	static const struct {
		const char *what;
		struct seen want;
	} cases[] = {
		{"refused at the direct issue", {2, PAGE_SIZE, 0, -1}},
		{"started again after the refusal", {2, PAGE_SIZE, 0, 2}},
		{"the tag's next request", {2, PAGE_SIZE, 0, 2}},
	};
	for (int i = 0; i < 3; i++) {
		const auto &c = cases[i];
		const struct seen &s = drec.s[i];

		KTEST_CASE_EQ(t, c.what, s.segs, c.want.segs);
		KTEST_CASE_EQ(t, c.what, s.resid, c.want.resid);
		KTEST_CASE_EQ(t, c.what, s.extra_before, c.want.extra_before);
		KTEST_CASE_EQ(t, c.what, s.mapped, c.want.mapped);
	}
	bio_put(a);
	bio_put(b);
	f.exit();
	kfree(drain);
	__free_page(page);
}

/* A pass-through user leaves pointers and lengths in its request; the tag's next user must not inherit them. */
void reused_request_starts_clean(struct ktest *t)
{
	struct mq_fixture f;
	unsigned char other_cmd[16];
	unsigned char sense[96];

	KTEST_ASSERT(t, f.init(&drain_ops, 1) == 0);
	struct request *rq = blk_mq_alloc_request(f.q, REQ_OP_WRITE, 0);
	KTEST_ASSERT(t, !IS_ERR(rq));
	rq->cmd = other_cmd;
	rq->sense = sense;
	rq->sense_len = 18;
	rq->extra_len = 512;
	rq->resid_len = 100;
	rq->special = sense;
	rq->nr_integrity_segments = 3;
	blk_mq_free_request(rq);

	struct request *again = blk_mq_alloc_request(f.q, REQ_OP_WRITE, 0);
	KTEST_ASSERT(t, !IS_ERR(again));
	KTEST_EXPECT(t, again == rq);
	KTEST_EXPECT(t, again->cmd == again->__cmd);
	KTEST_EXPECT(t, again->sense == nullptr);
	KTEST_EXPECT_EQ(t, again->sense_len, 0u);
	KTEST_EXPECT_EQ(t, again->extra_len, 0u);
	KTEST_EXPECT_EQ(t, again->resid_len, 0u);
	KTEST_EXPECT(t, again->special == nullptr);
	KTEST_EXPECT_EQ(t, again->nr_integrity_segments, 0);
	blk_mq_free_request(again);
	f.exit();
}

/* The driver's view of its requests' set-up and tear-down. */
struct init_rec {
	struct blk_mq_tag_set *set;
	unsigned int fail_from;		/* init_request fails from this request index on */
	int inits, exits;
	int flush_inits, flush_exits;
	bool flush_pdu_ok;
	int flushes;
	unsigned int flush_node;
};

constexpr u32 PDU_MAGIC = 0x5eed0000;

int rec_init_request(void *data, struct request *rq, unsigned int hctx_idx, unsigned int idx, unsigned int node)
{
	auto *r = static_cast<struct init_rec *>(data);

	if (idx >= r->fail_from)
		return -ENOMEM;
	r->inits++;
	if (r->set && idx == r->set->queue_depth + hctx_idx) {
		r->flush_inits++;
		r->flush_node = node;
	}
	*static_cast<u32 *>(blk_mq_rq_to_pdu(rq)) = PDU_MAGIC | idx;
	return 0;
}

void rec_exit_request(void *data, struct request *rq, unsigned int hctx_idx, unsigned int idx)
{
	auto *r = static_cast<struct init_rec *>(data);

	r->exits++;
	if (r->set && idx == r->set->queue_depth + hctx_idx)
		r->flush_exits++;
}

struct init_rec *irec;

int rec_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;

	blk_mq_start_request(rq);
	if (req_op(rq) == REQ_OP_FLUSH) {
		irec->flushes++;
		irec->flush_pdu_ok = *static_cast<u32 *>(blk_mq_rq_to_pdu(rq)) ==
				     (PDU_MAGIC | (irec->set->queue_depth + hctx->queue_num));
	}
	blk_mq_complete_request(rq, 0);
	return BLK_MQ_RQ_QUEUE_OK;
}

constinit const struct blk_mq_ops rec_ops = {
	.queue_rq = rec_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
	.init_hctx = nullptr,
	.exit_hctx = nullptr,
	.init_request = rec_init_request,
	.exit_request = rec_exit_request,
};

/*
 * Each hardware context's flush request carries driver data like the
 * set's requests: the driver sets it up when the context is made (request
 * index queue depth + context index) on the node of the context's
 * processors, finds it set up when a flush reaches it, and tears it down
 * with the queue. The flush queue goes with the queue too: making and
 * dropping queues with large driver data leaves the free memory where it
 * was.
 */
void flush_request_of_the_driver(struct ktest *t)
{
	struct init_rec rec = {};
	struct mq_fixture f;

	irec = &rec;
	rec.fail_from = ~0U;
	rec.set = &f.set;
	KTEST_ASSERT(t, f.init(&rec_ops, 4, 1, sizeof(u32), &rec) == 0);
	KTEST_EXPECT_EQ(t, rec.inits, 5);
	KTEST_EXPECT_EQ(t, rec.flush_inits, 1);
	/* A set without a node preference: the context lives on its processors' node, and says so. */
	struct blk_mq_hw_ctx *hctx = f.q->queue_hw_ctx[0];
	const unsigned int node = (unsigned int)cpu_to_node((int)cpumask_first(&hctx->cpumask));
	KTEST_EXPECT_EQ(t, hctx->numa_node, node);
	KTEST_EXPECT_EQ(t, rec.flush_node, node);

	blk_queue_write_cache(f.q, true, false);
	bios_ended = 0;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = &f.bdev;
	bio->bi_end_io = count_end;
	bio_set_op_attrs(bio, REQ_OP_WRITE, REQ_SYNC | REQ_PREFLUSH);
	blk_mq_make_request(f.q, bio);
	KTEST_ASSERT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, rec.flushes, 1);
	KTEST_EXPECT(t, rec.flush_pdu_ok);
	bio_put(bio);

	blk_cleanup_queue(f.q);
	KTEST_EXPECT_EQ(t, rec.flush_exits, 1);
	blk_mq_free_tag_set(&f.set);
	KTEST_EXPECT_EQ(t, rec.exits, rec.inits);

	/* Large driver data: a flush queue left behind per queue would show in the free pages. */
	constexpr unsigned int big = 64 * 1024;
	struct blk_mq_tag_set set = {};
	set.ops = &drain_ops;
	set.nr_hw_queues = 1;
	set.queue_depth = 1;
	set.cmd_size = big;
	set.numa_node = -1;
	KTEST_ASSERT(t, blk_mq_alloc_tag_set(&set) == 0);
	unsigned long before = 0;
	for (int i = 0; i <= 32; i++) {
		if (i == 1)
			before = global_page_state(NR_FREE_PAGES);
		struct request_queue *q = blk_mq_init_queue(&set);
		KTEST_ASSERT(t, !IS_ERR(q));
		blk_cleanup_queue(q);
	}
	const unsigned long after = global_page_state(NR_FREE_PAGES);
	/* 32 lost flush requests would be 2 MiB. */
	if (after + 128 < before)
		ktest_fail(t, __FILE__, __LINE__, "free pages %lu -> %lu over 32 queues", before, after);
	blk_mq_free_tag_set(&set);
}

/*
 * A driver that cannot set up more than some number of requests per
 * context: the set halves its depth until its requests fit, or fails when
 * no normal tag is left beside the reserved ones; every request the driver
 * set up is torn down again, also those of a depth that was given up. A
 * depth past the most a set may have is capped, and one that leaves no
 * normal tag, before or after the cap, is refused.
 */
void tag_set_depth_halving(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int depth, reserved, fail_from, hw_queues;
		int ret;
		unsigned int got;
	} cases[] = {
		{"everything fits", 256, 0, ~0U, 1, 0, 256},
		{"64 of 256 fit", 256, 0, 64, 1, 0, 64},
		{"100 halved to 25", 100, 0, 30, 2, 0, 25},
		{"reserved tags stay covered", 64, 4, 10, 1, 0, 8},
		{"nothing fits beside the reserved tags", 8, 2, 2, 1, -ENOMEM, 0},
		{"no request at all", 16, 0, 0, 1, -ENOMEM, 0},
		{"no depth", 0, 0, ~0U, 1, -EINVAL, 0},
		{"every tag reserved", 8, 8, ~0U, 1, -EINVAL, 0},
		{"a reserved count of all ones", 8, ~0U, ~0U, 1, -EINVAL, 0},
		{"the depth capped", 20000, 0, ~0U, 1, 0, 10240},
		{"reserved tags past the capped depth", 20000, 15000, ~0U, 1, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		struct init_rec rec = {};
		struct blk_mq_tag_set set = {};

		rec.fail_from = c.fail_from;
		set.ops = &rec_ops;
		set.nr_hw_queues = min(c.hw_queues, nr_cpu_ids);
		set.queue_depth = c.depth;
		set.reserved_tags = c.reserved;
		set.numa_node = -1;
		set.driver_data = &rec;
		const int ret = blk_mq_alloc_tag_set(&set);
		KTEST_CASE_EQ(t, c.what, ret, c.ret);
		if (ret) {
			KTEST_CASE_EQ(t, c.what, rec.exits, rec.inits);
			continue;
		}
		KTEST_CASE_EQ(t, c.what, set.queue_depth, c.got);
		KTEST_CASE_EQ(t, c.what, rec.inits - rec.exits, (int)(c.got * set.nr_hw_queues));
		KTEST_CASE_EQ(t, c.what, set.tags[0]->nr_tags, c.got);
		blk_mq_free_tag_set(&set);
		KTEST_CASE_EQ(t, c.what, rec.exits, rec.inits);
	}
}

/* A set of two hardware queues of depth 8 without a queue, whose driver counts its requests in rec. */
int alloc_two_queue_set(struct blk_mq_tag_set *set, struct init_rec *rec)
{
	rec->fail_from = ~0U;
	set->ops = &rec_ops;
	set->nr_hw_queues = 2;
	set->queue_depth = 8;
	set->numa_node = -1;
	set->driver_data = rec;
	return blk_mq_alloc_tag_set(set);
}

/*
 * Freeing a set frees the request map of every index it ever built: a set
 * whose count was lowered before it had a queue still holds the maps of
 * the indexes it gave up, and their requests go back to the driver too.
 */
void tag_set_free_every_map(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	struct init_rec rec = {};
	struct blk_mq_tag_set set = {};

	KTEST_ASSERT(t, alloc_two_queue_set(&set, &rec) == 0);
	KTEST_EXPECT_EQ(t, rec.inits, 16);
	blk_mq_update_nr_hw_queues(&set, 1);
	KTEST_EXPECT_EQ(t, set.nr_hw_queues, 1u);
	blk_mq_free_tag_set(&set);
	KTEST_EXPECT_EQ(t, rec.exits, rec.inits);
	KTEST_EXPECT(t, !set.tags && !set.mq_map);
}

/*
 * A count below 1 changes nothing, a negative one too: read as unsigned it
 * passed the clamp as more than the processors and became one queue per
 * processor id. The set keeps its one queue and its one request map.
 */
void tag_set_count_below_one_ignored(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	struct init_rec rec = {};
	struct blk_mq_tag_set set = {};

	KTEST_ASSERT(t, alloc_two_queue_set(&set, &rec) == 0);
	blk_mq_update_nr_hw_queues(&set, 1);
	KTEST_ASSERT(t, set.nr_hw_queues == 1u);
	static constexpr int counts[] = {0, -1, -22};
	for (const int count : counts) {
		blk_mq_update_nr_hw_queues(&set, count);
		KTEST_EXPECT_EQ(t, set.nr_hw_queues, 1u);
		for (unsigned int i = 1; i < nr_cpu_ids; i++)
			KTEST_EXPECT(t, !set.tags[i]);
	}
	blk_mq_free_tag_set(&set);
	KTEST_EXPECT_EQ(t, rec.exits, rec.inits);
}

/*
 * A set without a queue changes its count as one with queues does: its
 * processor map names only the contexts it has, each with its request
 * map, so a queue made on it afterwards maps every processor to a context
 * that can hand out requests.
 */
void tag_set_count_change_without_a_queue(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	struct init_rec rec = {};
	struct blk_mq_tag_set set = {};

	KTEST_ASSERT(t, alloc_two_queue_set(&set, &rec) == 0);
	static constexpr unsigned int counts[] = {1, 2};
	for (const unsigned int count : counts) {
		blk_mq_update_nr_hw_queues(&set, (int)count);
		KTEST_EXPECT_EQ(t, set.nr_hw_queues, count);
		for (unsigned int i = 0; i < nr_cpu_ids; i++)
			KTEST_EXPECT_EQ(t, set.tags[i] != nullptr, i < count);
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			KTEST_EXPECT(t, set.mq_map[cpu] < count);
		struct request_queue *q = blk_mq_init_queue(&set);
		KTEST_ASSERT(t, !IS_ERR(q));
		KTEST_EXPECT_EQ(t, q->nr_hw_queues, count);
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			if (!blk_mq_hw_queue_mapped(q->queue_hw_ctx[i]))
				continue;
			struct request *rq = blk_mq_alloc_request_hctx(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, i);
			KTEST_EXPECT(t, !IS_ERR(rq));
			if (!IS_ERR(rq))
				blk_mq_free_request(rq);
		}
		blk_cleanup_queue(q);
	}
	blk_mq_free_tag_set(&set);
	KTEST_EXPECT_EQ(t, rec.exits, rec.inits);
}

/* A driver whose context set-up fails at a chosen index: every step it took is counted. */
struct hctx_rec {
	struct blk_mq_tag_set *set;
	unsigned int fail_hctx;		/* init_hctx fails for this index */
	unsigned int fail_flush;	/* the flush request's set-up fails for this index */
	struct request_queue *fail_queue;	/* init_hctx fails only on this queue (any when empty) */
	int hctx_inits, hctx_exits;
	int flush_inits, flush_exits;
};

int hrec_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int idx)
{
	auto *r = static_cast<struct hctx_rec *>(data);

	if (idx == r->fail_hctx && (!r->fail_queue || r->fail_queue == hctx->queue))
		return -ENOMEM;
	r->hctx_inits++;
	return 0;
}

void hrec_exit_hctx(struct blk_mq_hw_ctx *hctx, unsigned int idx)
{
	static_cast<struct hctx_rec *>(hctx->queue->tag_set->driver_data)->hctx_exits++;
}

int hrec_init_request(void *data, struct request *rq, unsigned int hctx_idx, unsigned int idx, unsigned int node)
{
	auto *r = static_cast<struct hctx_rec *>(data);

	if (idx < r->set->queue_depth)
		return 0;
	if (hctx_idx == r->fail_flush)
		return -ENOMEM;
	r->flush_inits++;
	return 0;
}

void hrec_exit_request(void *data, struct request *rq, unsigned int hctx_idx, unsigned int idx)
{
	auto *r = static_cast<struct hctx_rec *>(data);

	if (idx >= r->set->queue_depth)
		r->flush_exits++;
}

constinit const struct blk_mq_ops hrec_ops = {
	.queue_rq = rec_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
	.init_hctx = hrec_init_hctx,
	.exit_hctx = hrec_exit_hctx,
	.init_request = hrec_init_request,
	.exit_request = hrec_exit_request,
};

/*
 * A hardware context that cannot be set up fails the queue: what the
 * driver set up for the contexts made before it, and for the failing one
 * up to the failing step, is torn down once each, and the set stays good
 * for the next queue.
 */
void hctx_setup_failure_undone(struct ktest *t)
{
	static constexpr unsigned int NONE = ~0U;
	static const struct {
		const char *what;
		unsigned int fail_hctx, fail_flush;
	} cases[] = {
		{"the first context", 0, NONE},
		{"the second context", 1, NONE},
		{"the first flush request", NONE, 0},
		{"the second flush request", NONE, 1},
	};
	for (const auto &c : cases) {
		if (max(c.fail_hctx + 1, c.fail_flush + 1) > nr_cpu_ids)
			continue;
		struct hctx_rec rec = {};
		struct blk_mq_tag_set set = {};

		rec.set = &set;
		rec.fail_hctx = c.fail_hctx;
		rec.fail_flush = c.fail_flush;
		set.ops = &hrec_ops;
		set.nr_hw_queues = min(2U, nr_cpu_ids);
		set.queue_depth = 4;
		set.numa_node = -1;
		set.driver_data = &rec;
		KTEST_ASSERT(t, blk_mq_alloc_tag_set(&set) == 0);
		struct request_queue *q = blk_mq_init_queue(&set);
		KTEST_CASE_EQ(t, c.what, PTR_ERR(q), (long)-ENOMEM);
		KTEST_CASE_EQ(t, c.what, rec.hctx_exits, rec.hctx_inits);
		KTEST_CASE_EQ(t, c.what, rec.flush_exits, rec.flush_inits);
		KTEST_CASE_EQ(t, c.what, list_empty(&set.tag_list), true);

		rec.fail_hctx = rec.fail_flush = NONE;
		q = blk_mq_init_queue(&set);
		KTEST_ASSERT(t, !IS_ERR(q));
		KTEST_CASE_EQ(t, c.what, q->nr_hw_queues, set.nr_hw_queues);
		KTEST_CASE_EQ(t, c.what, !!(q->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_SHARED), false);
		struct request *rq = blk_mq_alloc_request(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		KTEST_CASE_EQ(t, c.what, IS_ERR(rq), false);
		if (!IS_ERR(rq))
			blk_mq_free_request(rq);
		blk_cleanup_queue(q);
		KTEST_CASE_EQ(t, c.what, rec.hctx_exits, rec.hctx_inits);
		KTEST_CASE_EQ(t, c.what, rec.flush_exits, rec.flush_inits);
		blk_mq_free_tag_set(&set);
	}
}

/*
 * A context that cannot be made while the number of hardware queues grows
 * ends the count there for every queue of the set: a queue that did get the
 * new context gives it up, the request map made for that index goes, and
 * each step the driver took is undone once. The queues serve I/O after.
 */
void hw_queue_count_growth_failure_undone(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	static const struct {
		const char *what;
		bool second_queue;
	} cases[] = {
		{"one queue", false},
		{"the second queue of a shared set", true},
	};
	for (const auto &c : cases) {
		struct hctx_rec rec = {};
		struct blk_mq_tag_set set = {};

		rec.set = &set;
		rec.fail_hctx = rec.fail_flush = ~0U;
		set.ops = &hrec_ops;
		set.nr_hw_queues = 1;
		set.queue_depth = 4;
		set.numa_node = -1;
		set.driver_data = &rec;
		KTEST_ASSERT(t, blk_mq_alloc_tag_set(&set) == 0);
		struct request_queue *qs[2] = {blk_mq_init_queue(&set), nullptr};
		KTEST_ASSERT(t, !IS_ERR(qs[0]));
		if (c.second_queue) {
			qs[1] = blk_mq_init_queue(&set);
			KTEST_ASSERT(t, !IS_ERR(qs[1]));
		}
		rec.fail_hctx = 1;
		rec.fail_queue = c.second_queue ? qs[1] : nullptr;
		blk_mq_update_nr_hw_queues(&set, 2);
		KTEST_CASE_EQ(t, c.what, set.nr_hw_queues, 1u);
		KTEST_CASE_EQ(t, c.what, set.tags[1] == nullptr, true);
		KTEST_CASE_EQ(t, c.what, rec.hctx_exits, rec.hctx_inits - (c.second_queue ? 2 : 1));
		KTEST_CASE_EQ(t, c.what, rec.flush_exits, rec.flush_inits - (c.second_queue ? 2 : 1));
		for (auto *q : qs) {
			if (!q)
				continue;
			KTEST_CASE_EQ(t, c.what, q->nr_hw_queues, 1u);
			KTEST_CASE_EQ(t, c.what, q->queue_hw_ctx[1] == nullptr, true);
			struct request *rq = blk_mq_alloc_request(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
			KTEST_CASE_EQ(t, c.what, IS_ERR(rq), false);
			if (!IS_ERR(rq))
				blk_mq_free_request(rq);
		}
		for (auto *q : qs)
			if (q)
				blk_cleanup_queue(q);
		KTEST_CASE_EQ(t, c.what, rec.hctx_exits, rec.hctx_inits);
		KTEST_CASE_EQ(t, c.what, rec.flush_exits, rec.flush_inits);
		blk_mq_free_tag_set(&set);
	}
}

struct {
	int calls;
	int cpu;
} runrec;

int cpu_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;

	blk_mq_start_request(rq);
	__atomic_store_n(&runrec.cpu, (int)raw_smp_processor_id(), __ATOMIC_RELAXED);
	__atomic_add_fetch(&runrec.calls, 1, __ATOMIC_RELEASE);
	blk_mq_complete_request(rq, 0);
	return BLK_MQ_RQ_QUEUE_OK;
}

int map_all_to_first(struct blk_mq_tag_set *set)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		set->mq_map[cpu] = 0;
	return 0;
}

constinit const struct blk_mq_ops cpu_ops = {
	.queue_rq = cpu_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
};

constinit const struct blk_mq_ops cpu_ops_one_map = {
	.queue_rq = cpu_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
	.init_hctx = nullptr,
	.exit_hctx = nullptr,
	.init_request = nullptr,
	.exit_request = nullptr,
	.reinit_request = nullptr,
	.map_queues = map_all_to_first,
};

/*
 * A synchronous run asked for on a processor the context does not serve
 * goes to kblockd on one that it serves; a context without processors is
 * not run at all.
 */
void run_where_mapped(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");

	/* Every processor on context 0: context 1 has none. */
	struct mq_fixture f;
	KTEST_ASSERT(t, f.init(&cpu_ops_one_map, 4, 2) == 0);
	KTEST_ASSERT(t, f.q->nr_hw_queues == 2);
	struct blk_mq_hw_ctx *idle = f.q->queue_hw_ctx[1];
	KTEST_ASSERT(t, !blk_mq_hw_queue_mapped(idle));
	blk_mq_run_hw_queue(idle, false);
	blk_mq_run_hw_queue(idle, true);
	flush_work(&idle->run_work);
	KTEST_EXPECT_EQ(t, idle->run, 0ul);
	f.exit();

	/* The default map with two contexts on two or more processors: each context has its own. */
	KTEST_ASSERT(t, f.init(&cpu_ops, 4, 2) == 0);
	KTEST_ASSERT(t, f.q->nr_hw_queues == 2);
	memset(&runrec, 0, sizeof(runrec));
	bool placed = false;
	bool in_mask = false;
	{
		MigrateDisableGuard pin;
		const unsigned int here = raw_smp_processor_id();
		struct blk_mq_hw_ctx *other = nullptr;

		for (unsigned int i = 0; i < 2; i++)
			if (blk_mq_hw_queue_mapped(f.q->queue_hw_ctx[i]) &&
			    !cpumask_test_cpu((int)here, &f.q->queue_hw_ctx[i]->cpumask))
				other = f.q->queue_hw_ctx[i];
		if (other) {
			struct request *rq = blk_mq_alloc_request_hctx(f.q, REQ_OP_WRITE, BLK_MQ_REQ_NOWAIT, other->queue_num);

			if (!IS_ERR(rq)) {
				placed = true;
				blk_mq_insert_request(rq, false, true, false);
			}
		}
		if (placed && ktest_threads::yield_until([] { return __atomic_load_n(&runrec.calls, __ATOMIC_ACQUIRE) > 0; }))
			in_mask = cpumask_test_cpu(runrec.cpu, &other->cpumask);
	}
	KTEST_EXPECT(t, placed);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&runrec.calls, __ATOMIC_ACQUIRE), 1);
	KTEST_EXPECT(t, in_mask);
	f.exit();
}

/*
 * A processor goes offline with a request waiting on its software queue:
 * the request goes to its context's dispatch list and reaches the driver,
 * with one context for every processor and with one for them all. The
 * processor comes back with its software queue mapped again.
 */
void dead_cpu_requests_dispatched(struct ktest *t)
{
	const int victim = ktest_threads::other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs two processors");
	const unsigned int counts[] = {1, nr_cpu_ids};
	for (const unsigned int count : counts) {
		struct mq_fixture f;

		KTEST_ASSERT(t, f.init(&cpu_ops, 4, count) == 0);
		memset(&runrec, 0, sizeof(runrec));
		const unsigned int idx = f.q->mq_map[victim];
		struct blk_mq_ctx *ctx = &f.q->queue_ctx[victim];
		struct request *rq = blk_mq_alloc_request_hctx(f.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, idx);
		KTEST_ASSERT(t, !IS_ERR(rq));
		/* Waiting on the victim's software queue, its context not run. */
		rq->mq_ctx = ctx;
		blk_mq_insert_request(rq, false, false, false);
		KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
		KTEST_EXPECT(t, ktest_threads::yield_until(
					[] { return __atomic_load_n(&runrec.calls, __ATOMIC_ACQUIRE) > 0; }, 10 * NSEC_PER_SEC));
		KTEST_EXPECT_EQ(t, __atomic_load_n(&runrec.calls, __ATOMIC_ACQUIRE), 1);
		{
			SpinLock guard(ctx->lock);
			KTEST_EXPECT(t, list_empty(&ctx->rq_list));
		}
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
		flush_scheduled_work();
		struct blk_mq_hw_ctx *hctx = f.q->queue_hw_ctx[idx];
		KTEST_EXPECT(t, cpumask_test_cpu(victim, &hctx->cpumask));
		KTEST_EXPECT(t, ctx->index_hw < hctx->nr_ctx && hctx->ctxs[ctx->index_hw] == ctx);
		f.exit();
	}
}

int offline_victim = -1;
bool offline_done;

/* Takes the victim processor down while the first context is made: its dead step walks the queue's software queues. */
int offline_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int idx)
{
	if (!offline_done && offline_victim >= 0) {
		offline_done = true;
		return cpu_down((unsigned int)offline_victim);
	}
	return 0;
}

constinit const struct blk_mq_ops offline_ops = {
	.queue_rq = cpu_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
	.init_hctx = offline_init_hctx,
	.exit_hctx = nullptr,
	.init_request = nullptr,
	.exit_request = nullptr,
	.reinit_request = nullptr,
	.map_queues = nullptr,
};

/*
 * A processor that dies while a queue is being made, after its first
 * context joined the processor-dead step: the step finds the software
 * queues set up (and empty), and the queue serves I/O once made.
 */
void cpu_dead_while_queue_made(struct ktest *t)
{
	offline_victim = ktest_threads::other_online_cpu();
	offline_done = false;
	if (offline_victim < 0)
		KTEST_SKIP(t, "needs two processors");
	struct mq_fixture f;

	KTEST_ASSERT(t, f.init(&offline_ops, 4) == 0);
	KTEST_EXPECT(t, offline_done);
	KTEST_EXPECT(t, !cpu_online(offline_victim));
	memset(&runrec, 0, sizeof(runrec));
	struct request *rq = blk_mq_alloc_request(f.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_mq_insert_request(rq, false, true, true);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&runrec.calls, __ATOMIC_ACQUIRE) > 0; }));
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)offline_victim), 0);
	flush_scheduled_work();
	f.exit();
	offline_victim = -1;
}

/*
 * A unique tag names the hardware queue a request was allocated on in its
 * upper half and the tag in the lower, whatever processor asks: a request
 * of each context, all allocated here.
 */
void unique_tag_names_the_queue(struct ktest *t)
{
	if (nr_cpu_ids < 4)
		KTEST_SKIP(t, "needs four processor ids");
	struct mq_fixture f;
	struct request *rqs[4] = {};

	KTEST_ASSERT(t, f.init(&cpu_ops, 8, 4) == 0);
	KTEST_ASSERT(t, f.q->nr_hw_queues == 4);
	for (unsigned int i = 0; i < 4; i++) {
		if (!blk_mq_hw_queue_mapped(f.q->queue_hw_ctx[i]))
			continue;
		rqs[i] = blk_mq_alloc_request_hctx(f.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, i);
		KTEST_ASSERT(t, !IS_ERR(rqs[i]));
		const u32 unique = blk_mq_unique_tag(rqs[i]);
		KTEST_EXPECT_EQ(t, unique, (i << 16) | (u32)rqs[i]->tag);
		KTEST_EXPECT_EQ(t, blk_mq_unique_tag_to_hwq(unique), i);
		KTEST_EXPECT_EQ(t, blk_mq_unique_tag_to_tag(unique), (unsigned int)rqs[i]->tag);
	}
	for (auto *rq : rqs)
		if (!IS_ERR_OR_NULL(rq))
			blk_mq_free_request(rq);
	f.exit();
}

/*
 * Changing the number of hardware queues of a live set switches the
 * submission function and nothing else: the depth and the transfer limit
 * the driver gave the queue stay.
 */
void hw_queue_count_keeps_limits(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	struct mq_fixture f;

	KTEST_ASSERT(t, f.init(&cpu_ops, 16) == 0);
	blk_queue_max_hw_sectors(f.q, 64);
	static const struct {
		unsigned int queues;
		make_request_fn_t *fn;
	} steps[] = {{2, blk_mq_make_request}, {1, blk_sq_make_request}};
	for (const auto &s : steps) {
		blk_mq_update_nr_hw_queues(&f.set, (int)s.queues);
		KTEST_EXPECT_EQ(t, f.q->nr_hw_queues, s.queues);
		KTEST_EXPECT(t, f.q->make_request_fn == s.fn);
		KTEST_EXPECT_EQ(t, f.q->nr_requests, 16ul);
		KTEST_EXPECT_EQ(t, queue_max_hw_sectors(f.q), 64u);
	}
	f.exit();
}

/*
 * A depth written to nr_requests holds for the contexts a change of the
 * number of hardware queues adds, as for the ones it keeps: growing, and
 * growing again after a shrink, never hands a context the set's full depth.
 */
void hw_queue_count_keeps_nr_requests(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	struct mq_fixture f;

	KTEST_ASSERT(t, f.init(&cpu_ops, 16) == 0);
	{
		MutexGuard guard(f.q->sysfs_lock);
		KTEST_ASSERT(t, blk_mq_update_nr_requests(f.q, 8) == 0);
	}
	static constexpr unsigned int counts[] = {2, 1, 2};
	for (const unsigned int count : counts) {
		blk_mq_update_nr_hw_queues(&f.set, (int)count);
		KTEST_ASSERT(t, f.q->nr_hw_queues == count);
		KTEST_EXPECT_EQ(t, f.q->nr_requests, 8ul);
		for (unsigned int i = 0; i < count; i++) {
			struct blk_mq_tags *tags = f.q->queue_hw_ctx[i]->tags;

			KTEST_ASSERT(t, tags);
			KTEST_EXPECT_EQ(t, tags->bitmap_tags.sb.depth, 8u);
		}
	}
	f.exit();
}

/* The allocations one task makes while a queue is frozen: where they were made and with what. */
struct {
	struct task_struct *task;
	struct request_queue *q;
	unsigned long sites[256];
	gfp_t gfps[256];
	unsigned int n;
} frozen_allocs;

void note_frozen_alloc(unsigned long call_site, gfp_t gfp)
{
	if (current != READ_ONCE(frozen_allocs.task) || !READ_ONCE(frozen_allocs.q->mq_freeze_depth))
		return;
	const unsigned int i = frozen_allocs.n++;
	if (i < 256) {
		frozen_allocs.sites[i] = call_site;
		frozen_allocs.gfps[i] = gfp;
	}
}

void note_kmalloc(void *, unsigned long site, const void *, size_t, size_t, gfp_t gfp) { note_frozen_alloc(site, gfp); }
void note_kmalloc_node(void *, unsigned long site, const void *, size_t, size_t, gfp_t gfp, int)
{
	note_frozen_alloc(site, gfp);
}

/*
 * A change of the number of hardware queues makes contexts, their flush
 * queues and request maps while the set's queues are frozen: none of those
 * allocations may start I/O, or reclaim writing to a frozen queue (a swap
 * device on it) would wait for the change that waits for the allocation.
 */
void hw_queue_count_change_allocs_no_io(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	struct mq_fixture f;

	KTEST_ASSERT(t, f.init(&cpu_ops, 16) == 0);
	struct request_queue *q2 = blk_mq_init_queue(&f.set);
	KTEST_ASSERT(t, !IS_ERR(q2));
	memset(&frozen_allocs, 0, sizeof(frozen_allocs));
	frozen_allocs.q = f.q;
	KTEST_ASSERT(t, register_trace_kmalloc(note_kmalloc, nullptr) == 0);
	KTEST_ASSERT(t, register_trace_kmalloc_node(note_kmalloc_node, nullptr) == 0);
	KTEST_ASSERT(t, register_trace_kmem_cache_alloc(note_kmalloc, nullptr) == 0);
	KTEST_ASSERT(t, register_trace_kmem_cache_alloc_node(note_kmalloc_node, nullptr) == 0);
	WRITE_ONCE(frozen_allocs.task, current);
	static constexpr unsigned int counts[] = {2, 1, 2};
	for (const unsigned int count : counts) {
		blk_mq_update_nr_hw_queues(&f.set, (int)count);
		KTEST_EXPECT_EQ(t, f.q->nr_hw_queues, count);
		KTEST_EXPECT_EQ(t, q2->nr_hw_queues, count);
	}
	WRITE_ONCE(frozen_allocs.task, nullptr);
	unregister_trace_kmem_cache_alloc_node(note_kmalloc_node, nullptr);
	unregister_trace_kmem_cache_alloc(note_kmalloc, nullptr);
	unregister_trace_kmalloc_node(note_kmalloc_node, nullptr);
	unregister_trace_kmalloc(note_kmalloc, nullptr);
	synchronize_sched();
	/* The sysfs directories' names and nodes are the driver core's: only the block layer's own count here. */
	KTEST_EXPECT(t, frozen_allocs.n <= 256);
	unsigned int own = 0;
	for (unsigned int i = 0; i < min(frozen_allocs.n, 256U); i++) {
		char name[KSYM_SYMBOL_LEN];

		sprint_symbol_no_offset(name, frozen_allocs.sites[i]);
		if (!strstr(name, "blk_") && !strstr(name, "sbitmap") && !strstr(name, "flush_queue"))
			continue;
		own++;
		KTEST_CASE_EQ(t, name, (unsigned int)(frozen_allocs.gfps[i] & __GFP_IO), 0u);
	}
	/* Two new contexts per growth, each with its flush queue and request map: all were seen. */
	KTEST_EXPECT(t, own >= 8);
	blk_cleanup_queue(q2);
	f.exit();
}

/*
 * A writer of the queue's nr_requests (which holds the queue's sysfs_lock,
 * as the attribute's store does) started while a change of the number of
 * hardware queues tears a context down: the driver's exit_hctx lets it go.
 */
struct count_race {
	struct request_queue *q;
	struct completion go, done;
	bool armed;
	bool written;
	bool written_during_teardown;
	int ret;
};

struct count_race *crace;

int count_race_writer_fn(void *arg)
{
	auto *r = static_cast<struct count_race *>(arg);

	wait_for_completion(&r->go);
	{
		MutexGuard guard(r->q->sysfs_lock);
		r->ret = blk_mq_update_nr_requests(r->q, 8);
	}
	WRITE_ONCE(r->written, true);
	complete(&r->done);
	return 0;
}

void count_race_exit_hctx(struct blk_mq_hw_ctx *hctx, unsigned int idx)
{
	struct count_race *r = crace;

	if (!r || !r->armed)
		return;
	r->armed = false;
	complete(&r->go);
	r->written_during_teardown = ktest_threads::yield_until([&] { return READ_ONCE(r->written); },
								200 * NSEC_PER_MSEC);
}

constinit const struct blk_mq_ops count_race_ops = {
	.queue_rq = cpu_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
	.init_hctx = nullptr,
	.exit_hctx = count_race_exit_hctx,
	.init_request = nullptr,
	.exit_request = nullptr,
};

/*
 * A count change frees contexts and request maps that a writer of
 * nr_requests walks: the writer waits until the queue's contexts are whole
 * again, and then resizes the tags of the ones that are left.
 */
void hw_queue_count_change_excludes_nr_requests(struct ktest *t)
{
	if (nr_cpu_ids < 2)
		KTEST_SKIP(t, "needs two processor ids");
	struct mq_fixture f;
	struct count_race r = {};

	KTEST_ASSERT(t, f.init(&count_race_ops, 16, 2) == 0);
	r.q = f.q;
	init_completion(&r.go);
	init_completion(&r.done);
	crace = &r;
	struct task_struct *writer = kthread_run(count_race_writer_fn, &r, "ktest-nrreq");
	KTEST_ASSERT(t, !IS_ERR(writer));
	r.armed = true;
	blk_mq_update_nr_hw_queues(&f.set, 1);
	if (r.armed)
		complete(&r.go);	/* no context went: the writer still runs */
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 60 * HZ));
	crace = nullptr;
	KTEST_EXPECT_EQ(t, f.q->nr_hw_queues, 1u);
	KTEST_EXPECT(t, !r.written_during_teardown);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, f.q->nr_requests, 8ul);
	KTEST_EXPECT_EQ(t, f.q->queue_hw_ctx[0]->tags->bitmap_tags.sb.depth, 8u);
	f.exit();
}

/*
 * Merged scatter lists are the driver's choice: without them each vector
 * of a bio counts as a segment of its own; with them physically adjacent
 * pages form one.
 */
void sg_merge_by_set_flag(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int flags;
		unsigned int segments;
	} cases[] = {
		{"segments not merged", BLK_MQ_F_SHOULD_MERGE, 2},
		{"segments merged", BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_SG_MERGE, 1},
	};
	struct page *pages = alloc_pages(GFP_KERNEL, 1);

	KTEST_ASSERT(t, pages);
	for (const auto &c : cases) {
		struct mq_fixture f;

		KTEST_ASSERT(t, f.init(&cpu_ops, 8, 1, 0, nullptr, c.flags) == 0);
		struct bio *bio = bio_alloc(GFP_KERNEL, 2);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &f.bdev;
		bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
		bio_add_page(bio, pages, PAGE_SIZE, 0);
		bio_add_page(bio, pages + 1, PAGE_SIZE, 0);
		KTEST_CASE_EQ(t, c.what, bio->bi_vcnt, 2);
		blk_recount_segments(f.q, bio);
		KTEST_CASE_EQ(t, c.what, bio->bi_phys_segments, c.segments);
		bio_put(bio);
		f.exit();
	}
	__free_pages(pages, 1);
}

int count_lines(const char *buf, const char *event)
{
	int n = 0;

	for (const char *p = buf; (p = strstr(p, event)); p++)
		n++;
	return n;
}
int count_inserts(const char *buf) { return count_lines(buf, "block_rq_insert:"); }

/* A plug's requests reach their software queue traced one by one as inserted. */
void plugged_requests_traced(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	constexpr size_t SIZE = 65536;
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	struct page *page = alloc_page(GFP_KERNEL);
	struct mq_fixture f;

	KTEST_ASSERT(t, buf && page);
	KTEST_ASSERT(t, f.init(&cpu_ops, 8) == 0);
	memset(&runrec, 0, sizeof(runrec));
	bios_ended = 0;
	struct bio *bios[3];
	for (int i = 0; i < 3; i++) {
		bios[i] = write_bio(&f, page, (sector_t)i * 100, 0);
		KTEST_ASSERT(t, bios[i]);
	}
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/block/block_rq_insert/enable", "1") == 1);
	KTEST_ASSERT(t, ktest_tracefs::write("events/block/block_plug/enable", "1") == 1);
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (auto *b : bios)
		blk_sq_make_request(f.q, b);
	blk_finish_plug(&plug);
	KTEST_EXPECT(t, wait_ended(3));
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, count_inserts(buf), 3);
	/* The single-queue submission plugs the queue once, for its first request. */
	KTEST_EXPECT_EQ(t, count_lines(buf, "block_plug:"), 1);
	for (auto *b : bios)
		bio_put(b);

	/* The multi-queue submission keeps a plugged request without plugging the queue. */
	bios_ended = 0;
	for (int i = 0; i < 3; i++) {
		bios[i] = write_bio(&f, page, (sector_t)i * 100, 0);
		KTEST_ASSERT(t, bios[i]);
	}
	blk_start_plug(&plug);
	for (auto *b : bios)
		blk_mq_make_request(f.q, b);
	blk_finish_plug(&plug);
	KTEST_EXPECT(t, wait_ended(3));
	ktest_tracefs::write("events/block/block_plug/enable", "0");
	ktest_tracefs::write("events/block/block_rq_insert/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, count_lines(buf, "block_plug:"), 0);
	for (auto *b : bios)
		bio_put(b);
	f.exit();
	__free_page(page);
	kfree(buf);
}

/* A request-function queue on a disk of its own that serves everything at once. */
void rf_request_fn(struct request_queue *q)
{
	while (struct request *rq = blk_fetch_request(q))
		__blk_end_request_all(rq, 0);
}

/* A request-function queue on a disk of its own, and a fixture whose bios address it. */
struct rf_fixture {
	struct request_queue *q;
	struct inode *inode;
	struct gendisk disk;
	struct mq_fixture f;	/* only for its block device in the bios */

	int init(request_fn_proc *fn)
	{
		memset(this, 0, sizeof(*this));
		inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
		q = inode ? blk_init_queue(fn, nullptr) : nullptr;
		if (!q) {
			kfree(inode);
			return -ENOMEM;
		}
		inode->i_size = 1 << 20;
		disk.queue = q;
		f.bdev.bd_disk = &disk;
		f.bdev.bd_contains = &f.bdev;
		f.bdev.bd_part = &disk.part0;
		f.bdev.bd_queue = q;
		f.bdev.bd_inode = inode;
		return 0;
	}
	void exit()
	{
		blk_cleanup_queue(q);
		kfree(inode);
	}
};

/*
 * A request-function queue traces a request as inserted on every way to
 * its scheduler: a plug's requests when the plug is flushed, a prepared
 * request, a bio that is not plugged, each once.
 */
void scheduler_inserts_traced(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	constexpr size_t SIZE = 65536;
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	struct page *page = alloc_page(GFP_KERNEL);
	struct rf_fixture rf;

	KTEST_ASSERT(t, buf && page);
	KTEST_ASSERT(t, rf.init(rf_request_fn) == 0);
	struct request_queue *q = rf.q;
	struct mq_fixture &f = rf.f;

	static const struct {
		const char *what;
		int bios;
		bool plugged;
		bool prepared;
	} cases[] = {
		{"three plugged bios", 3, true, false},
		{"one bio without a plug", 1, false, false},
		{"a prepared request", 0, false, true},
	};
	for (const auto &c : cases) {
		bios_ended = 0;
		ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
		KTEST_ASSERT(t, ktest_tracefs::write("events/block/block_rq_insert/enable", "1") == 1);
		struct blk_plug plug;
		if (c.plugged)
			blk_start_plug(&plug);
		for (int i = 0; i < c.bios; i++) {
			struct bio *bio = write_bio(&f, page, (sector_t)i * 100, 0);
			KTEST_ASSERT(t, bio);
			generic_make_request(bio);
		}
		if (c.plugged)
			blk_finish_plug(&plug);
		if (c.prepared) {
			struct request *rq = blk_get_request(q, 0, GFP_KERNEL);
			KTEST_ASSERT(t, !IS_ERR(rq));
			blk_rq_set_block_pc(rq);
			KTEST_CASE_EQ(t, c.what, blk_execute_rq(q, &rf.disk, rq, 0), 0);
			blk_put_request(rq);
		}
		KTEST_CASE_EQ(t, c.what, wait_ended(c.bios), true);
		ktest_tracefs::write("events/block/block_rq_insert/enable", "0");
		ktest_tracefs::read("trace", buf, SIZE);
		KTEST_CASE_EQ(t, c.what, count_inserts(buf), c.bios ? c.bios : 1);
	}
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	rf.exit();
	__free_page(page);
	kfree(buf);
}

/* The flags of the last file-system request the driver fetched. */
unsigned int rf_seen_flags;

void rf_note_flags(struct request_queue *q)
{
	while (struct request *rq = blk_fetch_request(q)) {
		if (rq->cmd_type == REQ_TYPE_FS)
			WRITE_ONCE(rf_seen_flags, rq->cmd_flags);
		__blk_end_request_all(rq, 0);
	}
}

/*
 * A request made from a bio on a request-function queue carries the bio's
 * sync, priority-class and fail-fast flags and its refusal of merges, a
 * read-ahead's fail-fast bits instead of its own flag, and no sync flag for
 * a read that had none.
 */
void request_flags_from_bio(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int op, flags;
		unsigned int set, clear;
	} cases[] = {
		{"a read", REQ_OP_READ, 0, 0, REQ_SYNC},
		{"a sync read", REQ_OP_READ, REQ_SYNC, REQ_SYNC, 0},
		{"a sync metadata write", REQ_OP_WRITE, REQ_SYNC | REQ_META, REQ_SYNC | REQ_META, 0},
		{"a read-ahead", REQ_OP_READ, REQ_RAHEAD, REQ_FAILFAST_MASK, REQ_RAHEAD | REQ_SYNC},
		{"a bio that refuses merges", REQ_OP_WRITE, REQ_NOMERGE, REQ_NOMERGE, REQ_SYNC},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	struct rf_fixture rf;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, rf.init(rf_note_flags) == 0);
	for (const auto &c : cases) {
		bios_ended = 0;
		WRITE_ONCE(rf_seen_flags, 0);
		struct bio *bio = write_bio(&rf.f, page, 8, 0);
		KTEST_ASSERT(t, bio);
		bio_set_op_attrs(bio, c.op, c.flags);
		generic_make_request(bio);
		KTEST_CASE_EQ(t, c.what, wait_ended(1), true);
		const unsigned int seen = READ_ONCE(rf_seen_flags);
		KTEST_CASE_EQ(t, c.what, seen & c.set, c.set);
		KTEST_CASE_EQ(t, c.what, seen & c.clear, 0u);
		bio_put(bio);
	}
	rf.exit();

	/* The multi-queue fill takes the same flags: a plugged request of a bio that refuses merges refuses them too. */
	struct mq_fixture f;
	KTEST_ASSERT(t, f.init(&cpu_ops, 8) == 0);
	bios_ended = 0;
	struct bio *bio = write_bio(&f, page, 8, REQ_NOMERGE | REQ_RAHEAD);
	KTEST_ASSERT(t, bio);
	struct blk_plug plug;
	blk_start_plug(&plug);
	blk_mq_make_request(f.q, bio);
	KTEST_EXPECT(t, list_is_singular(&plug.mq_list));
	if (list_is_singular(&plug.mq_list)) {
		const unsigned int flags = list_first_entry(&plug.mq_list, struct request, queuelist)->cmd_flags;

		KTEST_EXPECT_EQ(t, flags & (REQ_NOMERGE | REQ_RAHEAD | REQ_FAILFAST_MASK), REQ_NOMERGE | REQ_FAILFAST_MASK);
	}
	blk_finish_plug(&plug);
	KTEST_EXPECT(t, wait_ended(1));
	bio_put(bio);
	f.exit();
	__free_page(page);
}

/* Issues traced so far, and how many a preparation found already traced. */
int issues_traced, issues_at_prep;

void count_issue(void *, struct request_queue *, struct request *) { __atomic_add_fetch(&issues_traced, 1, __ATOMIC_RELAXED); }
int refuse_prep(struct request_queue *, struct request *)
{
	issues_at_prep = __atomic_load_n(&issues_traced, __ATOMIC_RELAXED);
	return BLKPREP_KILL;
}

/*
 * A request is traced as issued when the driver first sees it, before its
 * preparation; one the driver refuses there is not traced again when it
 * is ended.
 */
void peeked_request_traced_as_issued(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct rf_fixture rf;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, rf.init(rf_request_fn) == 0);
	blk_queue_prep_rq(rf.q, refuse_prep);
	bios_ended = 0;
	issues_traced = 0;
	issues_at_prep = -1;
	KTEST_ASSERT(t, register_trace_block_rq_issue(count_issue, nullptr) == 0);
	struct bio *bio = write_bio(&rf.f, page, 0, 0);
	KTEST_ASSERT(t, bio);
	generic_make_request(bio);
	KTEST_EXPECT(t, wait_ended(1));
	unregister_trace_block_rq_issue(count_issue, nullptr);
	synchronize_sched();
	KTEST_EXPECT_EQ(t, issues_at_prep, 1);
	KTEST_EXPECT_EQ(t, issues_traced, 1);
	rf.exit();
	__free_page(page);
}

/* What a pass-through driver saw of the sense buffer, and a request it holds back. */
struct {
	bool had_sense;
	unsigned int sense_len_seen;
	unsigned long hold_ms;		/* completes the request only after this long */
	struct request *held;
	struct delayed_work release;
} prec;

void pc_release(struct work_struct *work)
{
	blk_mq_complete_request(prec.held, 0);
}

int pc_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;

	blk_mq_start_request(rq);
	prec.had_sense = rq->sense != nullptr;
	prec.sense_len_seen = rq->sense_len;
	/* A check condition with fixed-format sense data, as a SCSI device answers. */
	if (rq->sense) {
		memset(rq->sense, 0, 18);
		static_cast<unsigned char *>(rq->sense)[0] = 0x70;
		rq->sense_len = 18;
	}
	if (prec.hold_ms) {
		prec.held = rq;
		schedule_delayed_work(&prec.release, msecs_to_jiffies((unsigned int)prec.hold_ms));
		return BLK_MQ_RQ_QUEUE_OK;
	}
	blk_mq_complete_request(rq, 0);
	return BLK_MQ_RQ_QUEUE_OK;
}

constinit const struct blk_mq_ops pc_ops = {
	.queue_rq = pc_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = done_complete,
};

/*
 * A prepared request run to its end: a driver always finds a sense buffer
 * to answer into, the caller's own or one lent for the wait, which is
 * taken away again before the request goes back.
 */
void execute_rq_sense(struct ktest *t)
{
	struct mq_fixture f;
	unsigned char own[96];

	KTEST_ASSERT(t, f.init(&pc_ops, 2) == 0);
	memset(&prec, 0, sizeof(prec));
	static const struct {
		const char *what;
		bool own;
	} cases[] = {{"without a buffer of the caller's", false}, {"with the caller's buffer", true}};
	for (const auto &c : cases) {
		struct request *rq = blk_get_request(f.q, 0, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		memset(own, 0, sizeof(own));
		if (c.own)
			rq->sense = own;
		KTEST_CASE_EQ(t, c.what, blk_execute_rq(f.q, &f.disk, rq, 0), 0);
		KTEST_CASE_EQ(t, c.what, prec.had_sense, true);
		KTEST_CASE_EQ(t, c.what, prec.sense_len_seen, 0u);
		KTEST_CASE_EQ(t, c.what, rq->sense == (c.own ? (void *)own : nullptr), true);
		KTEST_CASE_EQ(t, c.what, rq->sense_len, c.own ? 18u : 0u);
		KTEST_CASE_EQ(t, c.what, own[0], c.own ? 0x70 : 0);
		blk_put_request(rq);
	}
	f.exit();
}

/*
 * A command the device takes several hung-task periods over: its waiter
 * is no hung task (the boot would end with the detector's report).
 * Runs only when named, in a boot of its own: it shortens the detector's
 * period for seconds, which would report any other task asleep that long.
 */
void execute_rq_slow_command(struct ktest *t)
{
	if (!ktest_named("blk_exec_hung"))
		KTEST_SKIP(t, "runs only with ktest=blk_exec_hung");
	KTEST_ASSERT(t, watchdog_task != nullptr);
	struct mq_fixture f;

	KTEST_ASSERT(t, f.init(&pc_ops, 2) == 0);
	memset(&prec, 0, sizeof(prec));
	INIT_DELAYED_WORK(&prec.release, pc_release);
	prec.hold_ms = 4000;
	struct request *rq = blk_get_request(f.q, 0, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);

	const int warnings_before = READ_ONCE(sysctl_hung_task_warnings);
	const unsigned long timeout_before = READ_ONCE(sysctl_hung_task_timeout_secs);
	WRITE_ONCE(sysctl_hung_task_timeout_secs, 1);
	wake_up_process(watchdog_task);
	KTEST_EXPECT_EQ(t, blk_execute_rq(f.q, &f.disk, rq, 0), 0);
	WRITE_ONCE(sysctl_hung_task_timeout_secs, timeout_before);
	wake_up_process(watchdog_task);
	KTEST_EXPECT_EQ(t, READ_ONCE(sysctl_hung_task_warnings), warnings_before);
	blk_put_request(rq);
	f.exit();
}

/*
 * A prepared request for a request-function queue that is going away is
 * ended whole, its bios with it, and quietly.
 */
void execute_rq_dying_queue(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(rf_request_fn, nullptr);
	struct gendisk disk = {};
	void *buf = kzalloc(PAGE_SIZE, GFP_KERNEL);

	KTEST_ASSERT(t, q && buf);
	disk.queue = q;
	struct request *rq = blk_get_request(q, 0, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_ASSERT(t, blk_rq_map_kern(q, rq, buf, PAGE_SIZE, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, rq->bio != nullptr);
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	KTEST_EXPECT_EQ(t, blk_execute_rq(q, &disk, rq, 0), -EIO);
	KTEST_EXPECT_EQ(t, rq->errors, -ENXIO);
	KTEST_EXPECT(t, rq->cmd_flags & REQ_QUIET);
	KTEST_EXPECT(t, rq->bio == nullptr);
	blk_put_request(rq);
	blk_cleanup_queue(q);
	kfree(buf);
}

/* A queue that outlives its clean-up no longer points at the lock its driver supplied. */
void cleanup_returns_the_lock(struct ktest *t)
{
	spinlock_t driver_lock;

	spin_lock_init(&driver_lock);
	struct request_queue *q = blk_init_queue(rf_request_fn, &driver_lock);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT(t, q->queue_lock == &driver_lock);
	KTEST_ASSERT(t, blk_get_queue(q));
	blk_cleanup_queue(q);
	KTEST_EXPECT(t, q->queue_lock == &q->__queue_lock);
	blk_put_queue(q);
}

int preps, unpreps;

int counting_prep(struct request_queue *q, struct request *rq)
{
	preps++;
	rq->cmd_flags |= REQ_DONTPREP;
	return BLKPREP_OK;
}

void counting_unprep(struct request_queue *q, struct request *rq)
{
	unpreps++;
}

/* What a request-function driver prepared for a request is released when the request ends. */
void finished_request_unprepared(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(rf_request_fn, nullptr);
	struct gendisk disk = {};

	KTEST_ASSERT(t, q);
	disk.queue = q;
	blk_queue_prep_rq(q, counting_prep);
	blk_queue_unprep_rq(q, counting_unprep);
	preps = unpreps = 0;
	for (int i = 0; i < 3; i++) {
		struct request *rq = blk_get_request(q, 0, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		KTEST_EXPECT_EQ(t, blk_execute_rq(q, &disk, rq, 0), 0);
		KTEST_EXPECT(t, !(rq->cmd_flags & REQ_DONTPREP));
		blk_put_request(rq);
	}
	KTEST_EXPECT_EQ(t, preps, 3);
	KTEST_EXPECT_EQ(t, unpreps, 3);
	blk_cleanup_queue(q);
}

/* The completions of a request-function queue's disk add to the entropy pool. */
void completions_add_randomness(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	constexpr size_t SIZE = 65536;
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	struct request_queue *q = blk_init_queue(rf_request_fn, nullptr);
	struct gendisk disk = {};

	KTEST_ASSERT(t, buf && q);
	disk.queue = q;
	disk.major = 240;
	disk.first_minor = 16;
	rand_initialize_disk(&disk);
	KTEST_ASSERT(t, disk.random);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/random/add_disk_randomness/enable", "1") == 1);
	struct request *rq = blk_get_request(q, 0, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_EXPECT_EQ(t, blk_execute_rq(q, &disk, rq, 0), 0);
	blk_put_request(rq);
	ktest_tracefs::write("events/random/add_disk_randomness/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT(t, strstr(buf, "add_disk_randomness: dev 240,16") != nullptr);
	blk_cleanup_queue(q);
	kfree(disk.random);
	kfree(buf);
}

int nothing_to_generate(struct blk_integrity_iter *iter)
{
	return 0;
}

bool slow_verify_done;

/* A profile whose verification takes a while, as a large read's would. */
int slow_verify(struct blk_integrity_iter *iter)
{
	msleep(300);
	ktest_threads::set_done(slow_verify_done);
	return 0;
}

constinit const struct blk_integrity_profile slow_profile = {
	.generate_fn = nothing_to_generate,
	.verify_fn = slow_verify,
	.name = "slow-verify",
};

/*
 * A read that came back is verified from a work queue with its queue's
 * integrity profile: cleaning the queue up waits until that is done.
 */
void cleanup_waits_for_verification(struct ktest *t)
{
	struct mq_fixture f;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, f.init(&cpu_ops, 4) == 0);
	struct blk_integrity tmpl = {&slow_profile, 0, 8, 0, 0};
	blk_integrity_register(&f.disk, &tmpl);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = &f.bdev;
	bio->bi_end_io = count_end;
	bio_set_op_attrs(bio, REQ_OP_READ, 0);
	bio_add_page(bio, page, PAGE_SIZE, 0);
	KTEST_ASSERT(t, bio_integrity_enabled(bio));
	KTEST_ASSERT(t, bio_integrity_prep(bio) == 0);
	slow_verify_done = false;
	bios_ended = 0;
	bio_endio(bio);		/* as the driver's completion would: the verification is queued */
	KTEST_ASSERT(t, blk_get_queue(f.q));
	blk_cleanup_queue(f.q);
	KTEST_EXPECT(t, ktest_threads::is_done(slow_verify_done));
	KTEST_EXPECT(t, wait_ended(1));
	blk_put_queue(f.q);
	blk_mq_free_tag_set(&f.set);
	bio_put(bio);
	__free_page(page);
}

/*
 * The completion's lock and pin turns, taken by a task pinned already
 * (inside a queue run) and by one that is not: the lock is held between
 * the turns, the task is pinned throughout, and afterwards its pin depth
 * is what it was (a turn taken one way and released the other would leave
 * it one off).
 */
void completion_turns_keep_the_pin(struct ktest *t)
{
	static const struct {
		const char *what;
		bool pinned_before;
	} cases[] = {
		{"not pinned", false},
		{"pinned by the caller", true},
	};
	DEFINE_SPINLOCK(lock);

	for (const auto &c : cases) {
		if (c.pinned_before)
			migrate_disable();
		const int depth = READ_ONCE(current->migrate_disable);

		const bool pinned = rt_spin_lock_maybe_pinned_inline(&lock);
		KTEST_CASE_EQ(t, c.what, spin_is_locked(&lock), true);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(current->migrate_disable) > 0, true);
		rt_spin_unlock_maybe_pinned_inline(&lock, pinned);
		KTEST_CASE_EQ(t, c.what, spin_is_locked(&lock), false);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(current->migrate_disable), depth);

		const bool pinned_here = migrate_disable_unless_pinned();
		KTEST_CASE_EQ(t, c.what, pinned_here, !c.pinned_before);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(current->migrate_disable) > 0, true);
		migrate_enable_if_pinned_here(pinned_here);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(current->migrate_disable), depth);

		if (c.pinned_before)
			migrate_enable();
	}
}

/*
 * The listing of a queue's pending requests: every line that fits in the
 * page (less one byte) is shown, a list that fits whole has no marker, and
 * a cut list ends in "\t...\n", the last line giving way when not even the
 * marker fits after it. A line is "\t", 16 hex digits and "\n": 18 bytes.
 */
void pending_listing_fills_the_page(struct ktest *t)
{
	constexpr unsigned int NR = 300;
	struct request *rqs = (struct request *)kcalloc(NR, sizeof(*rqs), GFP_KERNEL);
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);

	KTEST_ASSERT(t, rqs && page);
	struct {
		const char *what;
		const char *label;
		unsigned int nr;
		unsigned int shown;	/* lines listed */
		bool cut;		/* ends in the marker */
	} const cases[] = {
		{"short list", "CTX pending", 3, 3, false},
		/* 13 + 226 * 18 = 4081: all fit, a 227th would not. */
		{"list that just fits", "CTX pending", 226, 226, false},
		{"list cut", "CTX pending", NR, 226, true},
		/* 5 + 227 * 18 = 4091: the marker needs 5 more, so the 227th line gives way. */
		{"marker displaces a line", "abc", NR, 226, true},
	};
	for (const auto &c : cases) {
		LIST_HEAD(list);
		for (unsigned int i = 0; i < c.nr; i++)
			list_add_tail(&rqs[i].queuelist, &list);
		memset(page, 0, PAGE_SIZE);
		const ssize_t len = sysfs_list_show(page, &list, c.label);
		KTEST_CASE_EQ(t, c.what, len, (ssize_t)strlen(page));
		KTEST_CASE_EQ(t, c.what, len <= (ssize_t)PAGE_SIZE - 1, true);

		char want[32];
		int pos = snprintf(want, sizeof(want), "%s:\n", c.label);
		KTEST_CASE_EQ(t, c.what, strncmp(page, want, (size_t)pos), 0);
		unsigned int lines = 0;
		while (lines < c.nr) {
			const int n = snprintf(want, sizeof(want), "\t%p\n", &rqs[lines]);
			if (pos + n > len || strncmp(page + pos, want, (size_t)n))
				break;
			pos += n;
			lines++;
		}
		KTEST_CASE_EQ(t, c.what, lines, c.shown);
		const char *rest = c.cut ? "\t...\n" : "";
		KTEST_CASE_EQ(t, c.what, strcmp(page + pos, rest), 0);
	}
	kfree(page);
	kfree(rqs);
}

constinit const struct block_device_operations hotplug_fops = {};

/* Whether the mq directory of q shows hctx as "N" with the processor's "cpuN" in it. */
bool mq_dirs_show(struct request_queue *q, struct blk_mq_hw_ctx *hctx, unsigned int cpu)
{
	struct blk_mq_ctx *ctx = &q->queue_ctx[cpu];
	char name[16];

	snprintf(name, sizeof(name), "%u", hctx->queue_num);
	struct kernfs_node *hkn = kernfs_find_and_get(q->mq_kobj.sd, name);
	if (!hkn)
		return false;
	snprintf(name, sizeof(name), "cpu%u", cpu);
	struct kernfs_node *ckn = kernfs_find_and_get(hkn, name);
	const bool shown = ckn && hctx->kobj.state_in_sysfs && ctx->kobj.state_in_sysfs && ctx->kobj.parent == &hctx->kobj;
	kernfs_put(ckn);
	kernfs_put(hkn);
	return shown;
}

/*
 * A registered disk with one hardware queue per processor: the queue of a
 * processor that goes offline serves none and loses its directory; when
 * the processor comes back the rebuild gives the queue its directory again
 * with the processor's own in it.
 */
void mq_dirs_follow_hotplug(struct ktest *t)
{
	const unsigned int here = raw_smp_processor_id();
	int victim = -1;
	int cpu;

	for_each_online_cpu(cpu)
		if (cpu != (int)here)
			victim = cpu;
	if (victim < 0)
		KTEST_SKIP(t, "needs two processors");
	struct mq_fixture f;
	KTEST_ASSERT(t, f.init(&cpu_ops, 4, num_online_cpus()) == 0);
	int major = register_blkdev(0, "ktmqhp");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(1);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &hotplug_fops;
	disk->queue = f.q;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	strscpy(disk->disk_name, "ktmqhp0", DISK_NAME_LEN);
	set_capacity(disk, 1024);
	add_disk(disk);
	struct request_queue *q = f.q;
	struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[q->mq_map[victim]];
	KTEST_EXPECT(t, q->mq_sysfs_init_done);
	KTEST_EXPECT_EQ(t, hctx->nr_ctx, 1u);
	KTEST_EXPECT(t, mq_dirs_show(q, hctx, (unsigned int)victim));

	const bool down = cpu_down((unsigned int)victim) == 0;
	KTEST_EXPECT(t, down);
	/* The rebuild after a processor died runs from a work item. */
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, hctx->nr_ctx, 0u);
	KTEST_EXPECT(t, !hctx->kobj.state_in_sysfs && !q->queue_ctx[victim].kobj.state_in_sysfs);
	char name[16];
	snprintf(name, sizeof(name), "%u", hctx->queue_num);
	struct kernfs_node *gone = kernfs_find_and_get(q->mq_kobj.sd, name);
	KTEST_EXPECT(t, gone == nullptr);
	kernfs_put(gone);

	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, hctx->nr_ctx, 1u);
	KTEST_EXPECT(t, mq_dirs_show(q, hctx, (unsigned int)victim));
	del_gendisk(disk);
	KTEST_EXPECT(t, !q->mq_sysfs_init_done && !hctx->kobj.state_in_sysfs);
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktmqhp");
	f.exit();
}

} // namespace

KTEST_SUITE(blk_mq_path, KTEST_CASE(drain_and_residual), KTEST_CASE(reused_request_starts_clean),
	    KTEST_CASE(flush_request_of_the_driver), KTEST_CASE(tag_set_depth_halving), KTEST_CASE(tag_set_free_every_map), KTEST_CASE(tag_set_count_below_one_ignored), KTEST_CASE(tag_set_count_change_without_a_queue),
	    KTEST_CASE(hctx_setup_failure_undone), KTEST_CASE(run_where_mapped),
	    KTEST_CASE(unique_tag_names_the_queue),
	    KTEST_CASE(hw_queue_count_keeps_limits), KTEST_CASE(sg_merge_by_set_flag), KTEST_CASE(plugged_requests_traced),
	    KTEST_CASE(scheduler_inserts_traced), KTEST_CASE(request_flags_from_bio), KTEST_CASE(peeked_request_traced_as_issued),
	    KTEST_CASE(execute_rq_sense), KTEST_CASE(execute_rq_dying_queue),
	    KTEST_CASE(cleanup_returns_the_lock), KTEST_CASE(finished_request_unprepared),
	    KTEST_CASE(completions_add_randomness),
	    KTEST_CASE(cleanup_waits_for_verification), KTEST_CASE(completion_turns_keep_the_pin),
	    KTEST_CASE(pending_listing_fills_the_page),
	    KTEST_CASE(hw_queue_count_change_excludes_nr_requests),
	    KTEST_CASE(mq_dirs_follow_hotplug),
	    KTEST_CASE(dead_cpu_requests_dispatched), KTEST_CASE(hw_queue_count_keeps_nr_requests),
	    KTEST_CASE(hw_queue_count_growth_failure_undone), KTEST_CASE(cpu_dead_while_queue_made),
	    KTEST_CASE(hw_queue_count_change_allocs_no_io));

KTEST_SUITE(blk_exec_hung, KTEST_CASE(execute_rq_slow_command));
