/*
 * Request-function queues and their I/O schedulers from the inside: the
 * "scheduler" file and switching (also while a writer runs: every block
 * reads back, every bio ends once), a scheduler whose set-up fails, the
 * dispatch-list sweep, the back-merge hash, merges in the disk statistics,
 * deadline's batches and expiry, requeue and timeouts, the flush/FUA step
 * sequences, and I/O priorities (permissions, a group's answer).
 */
#include <varno/ktest.h>
#include <varno/init.h>
#include <varno/kernfs.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/pm_runtime.h>
#include <varno/device.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/bio.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/trace_events_block.h>
#include "ktest_threads.h"
#include <varno/sched.h>
#include <varno/lock_guard.h>
#include <varno/spinlock.h>
#include <varno/vmalloc.h>
#include <varno/kstrtox.h>
#include <varno/workqueue.h>
#include <varno/completion.h>
#include <varno/iocontext.h>
#include <varno/sched/task.h>
#include <varno/sched/policy.h>
#include <varno/ioprio.h>
#include <varno/process_calls.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/writeback.h>
#include <varno/backing-dev.h>
#include <varno/timer.h>
#include "../../block/cfq.h"
#include "../../block/blk.h"
#include <varno/blk-cgroup.h>
#include <varno/cgroup.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>

namespace {

constexpr int MAX_SEEN = 1024;
constexpr sector_t DISK_SECTORS = 4096;	/* 2 MiB */

/* What the driver saw, in order: op letter and start sector. */
struct seen_log {
	int n;
	char ops[MAX_SEEN + 1];
	sector_t starts[MAX_SEEN];
	unsigned int sectors[MAX_SEEN];
	unsigned short prios[MAX_SEEN];
};

/*
 * A request-function disk in memory. The driver serves every request at
 * once, unless held (requests stay queued until pulled), requeue_first is
 * set (each request goes back once before it is served), drop_next is set
 * (that many requests are started and forgotten: only a timeout ends them),
 * or async is set (completion through the block softirq from a work item).
 */
struct sq_disk {
	struct request_queue *q;
	struct gendisk disk;
	struct block_device bdev;
	struct inode *inode;	/* the device's size, for the end-of-device check */
	char *data;
	sector_t sectors;
	struct seen_log *log;
	bool hold;
	bool requeue_first;
	bool async;
	int drop_next;
	struct request *dropped;	/* the last request dropped */
	int fail_flush;
	int timeouts;
	struct list_head pending;	/* async: started, to be completed */
	spinlock_t pending_lock;
	struct work_struct complete_work;
	bool slow;			/* async, one request a jiffy */
	struct delayed_work slow_work;
	int runs;			/* calls of the request function */
	struct task_struct *runner;	/* the task of the last call */
};

void log_request(struct sq_disk *d, struct request *rq)
{
	if (d->log->n >= MAX_SEEN)
		return;
	char c = req_op(rq) == REQ_OP_FLUSH ? 'F' : req_op(rq) == REQ_OP_READ ? 'R' : (rq->cmd_flags & REQ_FUA) ? 'U' : 'W';

	/* The driver builds its command in the request's own block: '?' for a request that has none. */
	if (rq->cmd == rq->__cmd && rq->cmd_len == BLK_MAX_CDB)
		rq->cmd[0] = (unsigned char)c;
	else
		c = '?';
	d->log->ops[d->log->n] = c;
	d->log->starts[d->log->n] = blk_rq_pos(rq);
	d->log->sectors[d->log->n] = blk_rq_sectors(rq);
	d->log->prios[d->log->n] = rq->ioprio;
	d->log->n++;
	d->log->ops[d->log->n] = 0;
}

int transfer(struct sq_disk *d, struct request *rq)
{
	struct req_iterator iter;
	struct bio_vec bv;
	sector_t sector = blk_rq_pos(rq);

	if (req_op(rq) == REQ_OP_FLUSH)
		return d->fail_flush ? -EIO : 0;
	if (sector + blk_rq_sectors(rq) > d->sectors)
		return -EIO;
	rq_for_each_segment(bv, rq, iter) {
		char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;

		if (rq_data_dir(rq))
			memcpy(d->data + (sector << 9), buf, bv.bv_len);
		else
			memcpy(buf, d->data + (sector << 9), bv.bv_len);
		sector += bv.bv_len >> 9;
	}
	return 0;
}

void sq_complete_work(struct work_struct *work)
{
	struct sq_disk *d = container_of(work, struct sq_disk, complete_work);

	for (;;) {
		struct request *rq;
		{
			SpinLockIrq guard(d->pending_lock);
			rq = list_first_entry_or_null(&d->pending, struct request, queuelist);
			if (!rq)
				return;
			list_del_init(&rq->queuelist);
		}
		rq->errors = transfer(d, rq);
		blk_complete_request(rq);
	}
}

/* A slow disk: one request ends per jiffy, so its users wait on it and not on a processor. */
void sq_slow_work(struct work_struct *work)
{
	struct sq_disk *d = container_of(to_delayed_work(work), struct sq_disk, slow_work);
	struct request *rq;
	bool more;
	{
		SpinLockIrq guard(d->pending_lock);
		rq = list_first_entry_or_null(&d->pending, struct request, queuelist);
		if (!rq)
			return;
		list_del_init(&rq->queuelist);
		more = !list_empty(&d->pending);
	}
	rq->errors = transfer(d, rq);
	blk_complete_request(rq);
	if (more)
		queue_delayed_work(system_unbound_wq, &d->slow_work, 1);
}

void sq_softirq_done(struct request *rq)
{
	blk_end_request_all(rq, rq->errors);
}

/* Serves what the queue offers; queue lock held. */
void serve(struct sq_disk *d)
{
	struct request *rq;

	while ((rq = blk_peek_request(d->q))) {
		blk_start_request(rq);
		log_request(d, rq);
		if (d->requeue_first && !(rq->cmd_flags & REQ_DONTPREP)) {
			rq->cmd_flags |= REQ_DONTPREP;	/* marks "seen once" */
			blk_requeue_request(d->q, rq);
			blk_delay_queue(d->q, 1);
			return;
		}
		if (d->drop_next > 0) {
			d->drop_next--;
			d->dropped = rq;
			continue;
		}
		if (d->async) {
			SpinLockIrq guard(d->pending_lock);
			list_add_tail(&rq->queuelist, &d->pending);
			if (d->slow)
				queue_delayed_work(system_unbound_wq, &d->slow_work, 1);
			else
				queue_work(system_unbound_wq, &d->complete_work);
			continue;
		}
		__blk_end_request_all(rq, transfer(d, rq));
	}
}

void sq_request_fn(struct request_queue *q)
{
	auto *d = static_cast<struct sq_disk *>(q->queuedata);

	d->runs++;
	d->runner = current;
	if (!d->hold)
		serve(d);
}

enum blk_eh_timer_return sq_timed_out(struct request *rq)
{
	auto *d = static_cast<struct sq_disk *>(rq->q->queuedata);

	d->timeouts++;
	rq->errors = -ETIMEDOUT;
	return BLK_EH_HANDLED;
}

bool sq_init(struct sq_disk *d, const char *sched, sector_t sectors = DISK_SECTORS)
{
	memset(d, 0, sizeof(*d));
	d->sectors = sectors;
	INIT_LIST_HEAD(&d->pending);
	spin_lock_init(&d->pending_lock);
	INIT_WORK(&d->complete_work, sq_complete_work);
	INIT_DELAYED_WORK(&d->slow_work, sq_slow_work);
	d->data = (char *)vzalloc(sectors << 9);
	d->log = (struct seen_log *)kzalloc(sizeof(*d->log), GFP_KERNEL);
	d->inode = (struct inode *)kzalloc(sizeof(*d->inode), GFP_KERNEL);
	if (!d->data || !d->log || !d->inode) {
		vfree(d->data);
		kfree(d->log);
		kfree(d->inode);
		return false;
	}
	d->inode->i_size = (loff_t)(sectors << 9);
	d->q = blk_init_queue(sq_request_fn, nullptr);
	if (!d->q) {
		vfree(d->data);
		kfree(d->log);
		kfree(d->inode);
		return false;
	}
	d->q->queuedata = d;
	d->q->softirq_done_fn = sq_softirq_done;
	blk_queue_max_hw_sectors(d->q, 1024);
	d->disk.queue = d->q;
	strscpy(d->disk.disk_name, "sqtest", sizeof(d->disk.disk_name));
	d->bdev.bd_disk = &d->disk;
	d->bdev.bd_contains = &d->bdev;
	d->bdev.bd_part = &d->disk.part0;
	d->bdev.bd_queue = d->q;
	d->bdev.bd_inode = d->inode;
	return !sched || elevator_change(d->q, sched) == 0;
}

void sq_exit(struct sq_disk *d)
{
	d->hold = false;
	blk_cleanup_queue(d->q);
	flush_work(&d->complete_work);
	cancel_delayed_work_sync(&d->slow_work);
	vfree(d->data);
	kfree(d->log);
	kfree(d->inode);
}

/* Pulls everything queued, as a driver would, and serves it. */
void pull_all(struct sq_disk *d)
{
	SpinLockIrq guard(*d->q->queue_lock);
	serve(d);
}

int ended;
int last_error;

void count_end(struct bio *bio)
{
	__atomic_add_fetch(&ended, 1, __ATOMIC_RELAXED);
	if (bio->bi_error)
		last_error = bio->bi_error;
	bio_put(bio);
}

/* A bio of sectors sectors at sector over page, operation op with flags. */
struct bio *make_bio(struct sq_disk *d, struct page *page, unsigned int op, unsigned int flags, sector_t sector,
		     unsigned int sectors)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	if (!bio)
		return nullptr;
	bio->bi_bdev = &d->bdev;
	bio->bi_iter.bi_sector = sector;
	bio->bi_end_io = count_end;
	bio_set_op_attrs(bio, op, flags);
	if (sectors)
		bio_add_page(bio, page, sectors << 9, 0);
	return bio;
}

void submit(struct sq_disk *d, struct page *page, unsigned int op, unsigned int flags, sector_t sector,
	    unsigned int sectors)
{
	struct bio *bio = make_bio(d, page, op, flags, sector, sectors);

	if (bio)
		generic_make_request(bio);
}

/* Waits (bounded) until want bios have ended. */
bool wait_ended(int want)
{
	for (int i = 0; i < 500 && __atomic_load_n(&ended, __ATOMIC_RELAXED) < want; i++)
		msleep(10);
	return __atomic_load_n(&ended, __ATOMIC_RELAXED) >= want;
}

/*
 * A task's plug holds its requests for a request-function queue: a bio
 * that continues a plugged request joins it, nothing reaches the driver
 * until the plug ends, and then the requests go in sector order. A plug
 * holding BLK_MAX_REQUEST_COUNT requests hands them over on the next.
 */
void plugged_requests(struct ktest *t)
{
	constexpr int N = BLK_MAX_REQUEST_COUNT + 1;
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bios[N];
	struct blk_plug plug;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	/* Made first, so that nothing sleeps (and unplugs) while the plug fills. */
	const sector_t order[4] = {300, 100, 200, 108};
	for (int i = 0; i < 4; i++) {
		bios[i] = make_bio(&d, page, REQ_OP_WRITE, 0, order[i], 8);
		KTEST_ASSERT(t, bios[i]);
	}
	ended = 0;
	blk_start_plug(&plug);
	for (int i = 0; i < 4; i++)
		generic_make_request(bios[i]);
	KTEST_EXPECT_EQ(t, d.log->n, 0);
	blk_finish_plug(&plug);
	KTEST_EXPECT(t, wait_ended(4));
	KTEST_EXPECT_EQ(t, d.log->n, 3);
	KTEST_EXPECT_EQ(t, d.log->starts[0], 100ull);
	KTEST_EXPECT_EQ(t, d.log->sectors[0], 16u);
	KTEST_EXPECT_EQ(t, d.log->starts[1], 200ull);
	KTEST_EXPECT_EQ(t, d.log->starts[2], 300ull);

	/* Apart from each other, so none merges. */
	d.log->n = 0;
	for (int i = 0; i < N; i++) {
		bios[i] = make_bio(&d, page, REQ_OP_WRITE, 0, (sector_t)(N - i) * 32, 8);
		KTEST_ASSERT(t, bios[i]);
	}
	ended = 0;
	blk_start_plug(&plug);
	for (int i = 0; i < N - 1; i++)
		generic_make_request(bios[i]);
	KTEST_EXPECT_EQ(t, d.log->n, 0);
	generic_make_request(bios[N - 1]);
	KTEST_EXPECT_EQ(t, d.log->n, N - 1);
	KTEST_EXPECT_EQ(t, d.log->starts[0], 64ull);
	blk_finish_plug(&plug);
	KTEST_EXPECT(t, wait_ended(N));
	KTEST_EXPECT_EQ(t, d.log->n, N);
	KTEST_EXPECT_EQ(t, d.log->starts[N - 1], 32ull);
	sq_exit(&d);
	__free_page(page);
}

/*
 * Bios that continue each other join one plugged request; with merges off
 * on the queue none joins another, and the plug still counts what it holds
 * for the queue: the one past the limit hands the others over first.
 */
void plugged_requests_without_merges(struct ktest *t)
{
	constexpr int N = BLK_MAX_REQUEST_COUNT + 1;
	static const struct {
		const char *what;
		bool nomerges;
		int before_last;	/* requests the driver saw before the last bio */
		int requests;	/* after the plug ended */
	} cases[] = {
		{"merges on", false, 0, 1},
		{"merges off", true, BLK_MAX_REQUEST_COUNT, N},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct sq_disk d;
		struct bio *bios[N];
		struct blk_plug plug;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		if (c.nomerges)
			d.q->queue_flags |= 1UL << QUEUE_FLAG_NOMERGES;
		/* Made first, so that nothing sleeps (and unplugs) while the plug fills. */
		for (int i = 0; i < N; i++) {
			bios[i] = make_bio(&d, page, REQ_OP_WRITE, 0, 100 + 8 * (sector_t)i, 8);
			KTEST_ASSERT(t, bios[i]);
		}
		__atomic_store_n(&ended, 0, __ATOMIC_RELAXED);
		blk_start_plug(&plug);
		for (int i = 0; i < N - 1; i++)
			generic_make_request(bios[i]);
		KTEST_CASE_EQ(t, c.what, d.log->n, 0);
		generic_make_request(bios[N - 1]);
		KTEST_CASE_EQ(t, c.what, d.log->n, c.before_last);
		blk_finish_plug(&plug);
		KTEST_CASE_EQ(t, c.what, wait_ended(N), true);
		KTEST_CASE_EQ(t, c.what, d.log->n, c.requests);
		KTEST_CASE_EQ(t, c.what, d.log->starts[0], 100ull);
		KTEST_CASE_EQ(t, c.what, d.log->sectors[0], c.nomerges ? 8u : 8u * N);
		sq_exit(&d);
	}
	__free_page(page);
}

/*
 * A plug holding requests of two queues, interleaved: the flush hands each
 * queue its own in sector order and runs each queue once. A queue that
 * started dying meanwhile gets none (its run finds nothing): its bios end
 * with -ENODEV, and the
 * requests are given back to its lists and out of the disk's in-flight
 * count as if served.
 */
void plugged_requests_of_two_queues(struct ktest *t)
{
	static const struct {
		const char *what;
		bool dying;	/* the second queue, before the plug ends */
	} cases[] = {
		{"both alive", false},
		{"the second dying", true},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	auto *d = static_cast<struct sq_disk *>(kzalloc(2 * sizeof(struct sq_disk), GFP_KERNEL));

	KTEST_ASSERT(t, page && d);
	for (const auto &c : cases) {
		KTEST_ASSERT(t, sq_init(&d[0], "noop") && sq_init(&d[1], "noop"));
		static const struct {
			int disk;
			sector_t sector;
		} order[] = {{0, 300}, {1, 200}, {0, 100}, {1, 100}, {0, 200}, {1, 300}};
		constexpr int N = sizeof(order) / sizeof(order[0]);
		struct bio *bios[N];
		/* Made first, so that nothing sleeps (and unplugs) while the plug fills; apart, so none merges. */
		for (int i = 0; i < N; i++) {
			bios[i] = make_bio(&d[order[i].disk], page, REQ_OP_WRITE, 0, order[i].sector, 8);
			KTEST_ASSERT(t, bios[i]);
		}
		__atomic_store_n(&ended, 0, __ATOMIC_RELAXED);
		last_error = 0;
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (int i = 0; i < N; i++)
			generic_make_request(bios[i]);
		KTEST_CASE_EQ(t, c.what, d[0].runs + d[1].runs, 0);
		KTEST_CASE_EQ(t, c.what, d[1].disk.part0.in_flight[1], 3);
		if (c.dying)
			blk_set_queue_dying(d[1].q);
		blk_finish_plug(&plug);
		KTEST_CASE_EQ(t, c.what, wait_ended(N), true);
		KTEST_CASE_EQ(t, c.what, last_error, c.dying ? -ENODEV : 0);
		KTEST_CASE_EQ(t, c.what, d[0].runs, 1);
		KTEST_CASE_EQ(t, c.what, d[1].runs, 1);
		KTEST_CASE_EQ(t, c.what, d[1].log->n, c.dying ? 0 : 3);
		for (int k = 0; k < 2; k++) {
			if (c.dying && k == 1)
				continue;
			KTEST_CASE_EQ(t, c.what, d[k].log->n, 3);
			for (int i = 0; i < 3 && i < d[k].log->n; i++)
				KTEST_CASE_EQ(t, c.what, d[k].log->starts[i], (sector_t)(100 * (i + 1)));
		}
		for (int k = 0; k < 2; k++) {
			KTEST_CASE_EQ(t, c.what, d[k].disk.part0.in_flight[1], 0);
			KTEST_CASE_EQ(t, c.what, d[k].q->nr_rqs[0] + d[k].q->nr_rqs[1], 0u);
		}
		sq_exit(&d[0]);
		sq_exit(&d[1]);
	}
	kfree(d);
	__free_page(page);
}

/* A task that plugs bios of a request-function disk and then sleeps, plug still held. */
struct plugged_sleeper {
	struct sq_disk *d;
	struct bio *bios[3];
	int ended_asleep;	/* bios ended before the task ended its plug */
	bool finished;		/* the plug ended */
};

int plugged_sleeper_fn(void *arg)
{
	auto *s = static_cast<struct plugged_sleeper *>(arg);
	struct blk_plug plug;

	blk_start_plug(&plug);
	for (struct bio *bio : s->bios)
		generic_make_request(bio);
	for (int i = 0; i < 50 && __atomic_load_n(&ended, __ATOMIC_RELAXED) < 3; i++)
		msleep(10);
	s->ended_asleep = __atomic_load_n(&ended, __ATOMIC_RELAXED);
	blk_finish_plug(&plug);
	WRITE_ONCE(s->finished, true);
	return ktest_threads::park_until_stopped();
}

/*
 * A task that sleeps holding plugged requests hands them over as it goes
 * to sleep: they reach the driver in sector order while it still sleeps,
 * from kblockd's run of the queue and not from the sleeping task.
 */
void plugged_requests_go_when_the_task_sleeps(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);
	struct plugged_sleeper s = {.d = &d};

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	const sector_t at[3] = {200, 300, 100};
	for (int i = 0; i < 3; i++) {
		s.bios[i] = make_bio(&d, page, REQ_OP_WRITE, 0, at[i], 8);
		KTEST_ASSERT(t, s.bios[i]);
	}
	__atomic_store_n(&ended, 0, __ATOMIC_RELAXED);
	struct task_struct *task = kthread_run(plugged_sleeper_fn, &s, "ktest-plugsleep");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(s.finished); }));
	/* All three ended within the task's sleep, before it let its plug go. */
	KTEST_EXPECT_EQ(t, s.ended_asleep, 3);
	KTEST_EXPECT_EQ(t, d.log->n, 3);
	KTEST_EXPECT_EQ(t, d.runs, 1);
	KTEST_EXPECT(t, d.runner != task);
	KTEST_EXPECT(t, d.runner && (d.runner->flags & PF_WQ_WORKER));
	kthread_stop(task);
	for (int i = 0; i < 3 && i < d.log->n; i++)
		KTEST_EXPECT_EQ(t, d.log->starts[i], (sector_t)(100 * (i + 1)));
	sq_exit(&d);
	__free_page(page);
}

void scheduler_file(struct ktest *t)
{
	struct sq_disk d;
	char page[128];

	KTEST_ASSERT(t, sq_init(&d, nullptr));
	struct Case {
		const char *write;
		ssize_t ret;		/* 0: the full count */
		const char *active;	/* bracketed afterwards */
	} cases[] = {
		{"cfq", 0, "[cfq]"},		/* the default: nothing changes */
		{"deadline", 0, "[deadline]"},
		{"noop\n", 0, "[noop]"},	/* as echo writes it */
		{"  deadline  ", 0, "[deadline]"},
		{"deadline", 0, "[deadline]"},	/* the active one: nothing changes */
		{"bogus", -EINVAL, "[deadline]"},
		{"", -EINVAL, "[deadline]"},
		{"noop", 0, "[noop]"},
	};
	for (auto &c : cases) {
		struct elevator_queue *before = d.q->elevator;
		ssize_t ret;
		{
			MutexGuard guard(d.q->sysfs_lock);
			ret = elv_iosched_store(d.q, c.write, strlen(c.write));
		}
		KTEST_CASE_EQ(t, c.write, ret, c.ret ? c.ret : (ssize_t)strlen(c.write));
		ssize_t len = elv_iosched_show(d.q, page);
		KTEST_CASE_EQ(t, c.write, page[len - 1], '\n');
		KTEST_EXPECT(t, strstr(page, c.active) != nullptr);
		KTEST_EXPECT(t, strstr(page, "noop") && strstr(page, "deadline") && strstr(page, "cfq"));
		if (c.ret)
			KTEST_CASE_EQ(t, c.write, d.q->elevator == before, 1);
	}
	/* One registered name, one type. */
	struct elevator_type dup = {};
	strscpy(dup.elevator_name, "noop", sizeof(dup.elevator_name));
	KTEST_EXPECT_EQ(t, elv_register(&dup), -EBUSY);
	sq_exit(&d);
}

/*
 * A tunable reached through the "iosched" directory's operations after its
 * instance was torn down (a reader that waited for the instance's lock
 * while a switch ended it, or one that comes before the directory goes) is
 * refused with -ENOENT and never reaches the freed scheduler data.
 */
void tunables_after_exit(struct ktest *t)
{
	struct sq_disk d;
	char page[64];

	KTEST_ASSERT(t, sq_init(&d, "deadline"));
	struct elevator_queue *old = d.q->elevator;
	struct elv_fs_entry *read_expire = nullptr;

	for (struct elv_fs_entry *a = old->type->elevator_attrs; a && a->attr.name; a++)
		if (!strcmp(a->attr.name, "read_expire"))
			read_expire = a;
	KTEST_ASSERT(t, read_expire);
	const struct sysfs_ops *ops = old->kobj.ktype->sysfs_ops;
	KTEST_EXPECT_EQ(t, ops->show(&old->kobj, &read_expire->attr, page), (ssize_t)strlen("500\n"));
	/* The directory's hold on the instance: it outlives the switch. */
	kobject_get(&old->kobj);
	KTEST_EXPECT_EQ(t, elevator_change(d.q, "noop"), 0);
	KTEST_EXPECT(t, d.q->elevator != old);
	const ssize_t shown = ops->show(&old->kobj, &read_expire->attr, page);
	KTEST_EXPECT_EQ(t, shown, (ssize_t)-ENOENT);
	/* A write would land in the freed data: tried only once the read was refused. */
	if (shown == -ENOENT)
		KTEST_EXPECT_EQ(t, ops->store(&old->kobj, &read_expire->attr, "20", 2), (ssize_t)-ENOENT);
	kobject_put(&old->kobj);
	sq_exit(&d);
}

/* A scheduler type owned by a module of the test's own, whose set-up fails as asked. */
struct module *failing_owner;
enum { FAIL_EARLY, FAIL_AFTER_ALLOC, SUCCEED } failing_mode;

int failing_init_queue(struct request_queue *q, struct elevator_type *e)
{
	if (failing_mode == FAIL_EARLY)
		return -ENOMEM;
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	if (failing_mode == FAIL_AFTER_ALLOC) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	SpinLockIrq guard(*q->queue_lock);
	q->elevator = eq;
	return 0;
}

int failing_dispatch(struct request_queue *, int) { return 0; }
void failing_add_request(struct request_queue *, struct request *) {}

/*
 * A scheduler whose set-up fails leaves its module's reference count as it
 * was, whether it failed before or after allocating its instance, on a
 * switch and on a queue's first set-up; the queue keeps what it had. A
 * working instance holds one reference until it is switched away.
 */
void scheduler_init_failure(struct ktest *t)
{
	struct sq_disk d;
	struct elevator_type failing = {};

	failing_owner = (struct module *)kzalloc(sizeof(*failing_owner), GFP_KERNEL);
	KTEST_ASSERT(t, failing_owner);
	failing_owner->state = MODULE_STATE_LIVE;
	atomic_set(&failing_owner->refcnt, 1);
	strscpy(failing_owner->name, "failing-iosched", sizeof(failing_owner->name));
	failing.ops.elevator_init_fn = failing_init_queue;
	failing.ops.elevator_dispatch_fn = failing_dispatch;
	failing.ops.elevator_add_req_fn = failing_add_request;
	failing.elevator_owner = failing_owner;
	strscpy(failing.elevator_name, "failing", sizeof(failing.elevator_name));
	KTEST_ASSERT(t, elv_register(&failing) == 0);
	if (!sq_init(&d, "deadline")) {
		elv_unregister(&failing);
		kfree(failing_owner);
		KTEST_ASSERT(t, false);
	}
	struct Case {
		const char *name;
		decltype(failing_mode) mode;
		bool first_setup;	/* through elevator_init on a queue without scheduler */
	} cases[] = {
		{"switch, fails before allocating", FAIL_EARLY, false},
		{"switch, fails after allocating", FAIL_AFTER_ALLOC, false},
		{"set-up, fails before allocating", FAIL_EARLY, true},
		{"set-up, fails after allocating", FAIL_AFTER_ALLOC, true},
	};
	for (auto &c : cases) {
		struct elevator_queue *before = d.q->elevator;
		int err;

		failing_mode = c.mode;
		atomic_set(&failing_owner->refcnt, 1);	/* each case starts unpinned */
		if (c.first_setup) {
			MutexGuard guard(d.q->sysfs_lock);
			{
				SpinLockIrq lock(*d.q->queue_lock);
				d.q->elevator = nullptr;
			}
			err = elevator_init(d.q, "failing");
			KTEST_CASE_EQ(t, c.name, d.q->elevator == nullptr, 1);
			SpinLockIrq lock(*d.q->queue_lock);
			d.q->elevator = before;
		} else {
			err = elevator_change(d.q, "failing");
		}
		KTEST_CASE_EQ(t, c.name, err, -ENOMEM);
		KTEST_CASE_EQ(t, c.name, module_refcount(failing_owner), 0);
		KTEST_CASE_EQ(t, c.name, d.q->elevator == before, 1);
		KTEST_CASE_EQ(t, c.name, strcmp(d.q->elevator->type->elevator_name, "deadline"), 0);
	}
	failing_mode = SUCCEED;
	atomic_set(&failing_owner->refcnt, 1);
	KTEST_EXPECT_EQ(t, elevator_change(d.q, "failing"), 0);
	KTEST_EXPECT_EQ(t, module_refcount(failing_owner), 1);
	KTEST_EXPECT_EQ(t, elevator_change(d.q, "deadline"), 0);
	KTEST_EXPECT_EQ(t, module_refcount(failing_owner), 0);
	sq_exit(&d);
	elv_unregister(&failing);
	kfree(failing_owner);
}

/*
 * A name registered once stays with its first type: a second type of that
 * name, or the registered type offered again, is refused and the first
 * keeps the cache its contexts' records come from.
 */
void duplicate_registration_keeps_the_first(struct ktest *t)
{
	struct elevator_type first = {}, other = {};
	struct elevator_type *both[] = {&first, &other};

	for (auto *e : both) {
		e->ops.elevator_init_fn = failing_init_queue;
		e->ops.elevator_dispatch_fn = failing_dispatch;
		e->ops.elevator_add_req_fn = failing_add_request;
		e->icq_size = sizeof(struct io_cq);
		e->icq_align = __alignof__(struct io_cq);
		strscpy(e->elevator_name, "icqtwice", sizeof(e->elevator_name));
	}
	KTEST_ASSERT(t, elv_register(&first) == 0);
	struct kmem_cache *cache = first.icq_cache;
	KTEST_EXPECT(t, cache != nullptr);
	struct Case {
		const char *name;
		struct elevator_type *e;
	} cases[] = {
		{"another type of the name", &other},
		{"the registered type again", &first},
	};
	for (auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, elv_register(c.e), -EBUSY);
		KTEST_CASE_EQ(t, c.name, first.icq_cache == cache, true);
		KTEST_CASE_EQ(t, c.name, other.icq_cache == nullptr, true);
	}
	elv_unregister(&first);
	KTEST_EXPECT(t, first.icq_cache == nullptr);
}

/* cfq's group records, refused to the task that sets this. */
struct task_struct *cfq_pd_refused_to;
blkcg_pol_alloc_pd_fn *cfq_pd_alloc_saved;

struct blkg_policy_data *cfq_pd_alloc_refusing(gfp_t gfp, int node)
{
	if (current == READ_ONCE(cfq_pd_refused_to))
		return nullptr;
	return cfq_pd_alloc_saved(gfp, node);
}

/*
 * cfq's set-up installs its instance before it gives the device's groups
 * their records; when that fails, the queue has the scheduler it had, not
 * none: a request arriving meanwhile finds a scheduler to ask.
 */
void cfq_setup_failure_keeps_the_scheduler(struct ktest *t)
{
	struct sq_disk d;

	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	struct elevator_type *cfq = d.q->elevator->type;
	KTEST_ASSERT(t, elevator_change(d.q, "deadline") == 0);
	struct elevator_queue *before = d.q->elevator;

	cfq_pd_alloc_saved = blkcg_policy_cfq.pd_alloc_fn;
	WRITE_ONCE(cfq_pd_refused_to, current);
	blkcg_policy_cfq.pd_alloc_fn = cfq_pd_alloc_refusing;
	/* As a switch calls it: the queue bypassed, its sysfs lock held. */
	blk_queue_bypass_start(d.q);
	int err;
	{
		MutexGuard guard(d.q->sysfs_lock);
		err = cfq->ops.elevator_init_fn(d.q, cfq);
	}
	struct elevator_queue *after_setup = d.q->elevator;
	if (after_setup != before) {
		/* Left without one: the switch below would find no scheduler to replace. */
		SpinLockIrq guard(*d.q->queue_lock);
		d.q->elevator = before;
	}
	blk_queue_bypass_end(d.q);
	int switch_err = elevator_change(d.q, "cfq");
	struct elevator_queue *after_switch = d.q->elevator;
	blkcg_policy_cfq.pd_alloc_fn = cfq_pd_alloc_saved;
	WRITE_ONCE(cfq_pd_refused_to, nullptr);

	KTEST_EXPECT_EQ(t, err, -ENOMEM);
	KTEST_EXPECT(t, after_setup == before);
	KTEST_EXPECT_EQ(t, switch_err, -ENOMEM);
	KTEST_EXPECT(t, after_switch == before);
	KTEST_EXPECT_EQ(t, strcmp(d.q->elevator->type->elevator_name, "deadline"), 0);
	/* Nothing of the failed attempts is left over: cfq comes in cleanly afterwards. */
	KTEST_EXPECT_EQ(t, elevator_change(d.q, "cfq"), 0);
	sq_exit(&d);
}

/*
 * A scheduler whose instance cannot have its directory: its set-up puts
 * something of the same name in the queue's directory first, and its
 * tear-down takes it away again and notes whether the queue still had it.
 */
struct kobject *iosched_squatter;
bool squatted_exit_saw_itself;

int squatted_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);

	if (!eq)
		return -ENOMEM;
	eq->elevator_data = q;
	iosched_squatter = kobject_create_and_add("iosched", &q->kobj);
	SpinLockIrq guard(*q->queue_lock);
	q->elevator = eq;
	return 0;
}

void squatted_exit_queue(struct elevator_queue *e)
{
	auto *q = static_cast<struct request_queue *>(e->elevator_data);

	squatted_exit_saw_itself = READ_ONCE(q->elevator) == e;
	if (iosched_squatter) {
		kobject_del(iosched_squatter);
		kobject_put(iosched_squatter);
		iosched_squatter = nullptr;
	}
}

/*
 * A switch on a queue in sysfs whose new instance cannot be registered:
 * the queue has its old instance back before the new one is torn down, the
 * old one is in sysfs again, and the module's references balance.
 */
void switch_failure_restores_the_old_instance(struct ktest *t)
{
	if (!ktest_named("elevator_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	struct sq_disk d;
	struct elevator_type squatted = {};
	struct module *owner = (struct module *)kzalloc(sizeof(*owner), GFP_KERNEL);

	KTEST_ASSERT(t, owner);
	owner->state = MODULE_STATE_LIVE;
	atomic_set(&owner->refcnt, 1);
	strscpy(owner->name, "squatted-iosched", sizeof(owner->name));
	squatted.ops.elevator_init_fn = squatted_init_queue;
	squatted.ops.elevator_exit_fn = squatted_exit_queue;
	squatted.ops.elevator_dispatch_fn = failing_dispatch;
	squatted.ops.elevator_add_req_fn = failing_add_request;
	squatted.elevator_owner = owner;
	strscpy(squatted.elevator_name, "squatted", sizeof(squatted.elevator_name));
	KTEST_ASSERT(t, elv_register(&squatted) == 0);
	KTEST_ASSERT(t, sq_init(&d, "deadline"));
	KTEST_ASSERT(t, kobject_add(&d.q->kobj, nullptr, "%s", "ktest-elvq") == 0);
	{
		MutexGuard guard(d.q->sysfs_lock);
		KTEST_EXPECT_EQ(t, elv_register_queue(d.q), 0);
	}
	struct elevator_queue *before = d.q->elevator;

	squatted_exit_saw_itself = true;
	KTEST_EXPECT_EQ(t, elevator_change(d.q, "squatted"), -EEXIST);
	KTEST_EXPECT(t, !squatted_exit_saw_itself);
	KTEST_EXPECT(t, d.q->elevator == before);
	KTEST_EXPECT_EQ(t, (unsigned int)before->registered, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)before->kobj.state_in_sysfs, 1u);
	KTEST_EXPECT_EQ(t, module_refcount(owner), 0);
	/* The old instance's directory is the queue's "iosched" again: the next switch takes it down and up. */
	KTEST_EXPECT_EQ(t, elevator_change(d.q, "noop"), 0);
	KTEST_EXPECT_EQ(t, (unsigned int)d.q->elevator->registered, 1u);
	{
		MutexGuard guard(d.q->sysfs_lock);
		elv_unregister_queue(d.q);
	}
	kobject_del(&d.q->kobj);
	sq_exit(&d);
	elv_unregister(&squatted);
	kfree(owner);
}

/* Requests placed by the sweep from the boundary; the list is built from the table. */
void dispatch_sweep(struct ktest *t)
{
	struct sq_disk d;

	KTEST_ASSERT(t, sq_init(&d, "noop"));
	struct Case {
		const char *name;
		sector_t boundary;
		int n;
		sector_t starts[6];
		unsigned int ops[6];	/* REQ_OP_* */
		unsigned int flags[6];	/* preset on the request */
		int order[6];		/* indexes in dispatch-list order */
	} cases[] = {
		{"above then wrapped", 100, 5, {150, 50, 120, 200, 80}, {}, {}, {2, 0, 3, 1, 4}},
		{"equal starts keep arrival", 0, 3, {40, 40, 40}, {}, {}, {0, 1, 2}},
		{"never before a barrier", 0, 3, {300, 100, 50}, {}, {REQ_SOFTBARRIER}, {0, 2, 1}},
		{"never before a started one", 0, 2, {300, 100}, {}, {REQ_STARTED}, {0, 1}},
		{"a write stops at a read", 0, 2, {500, 100}, {REQ_OP_READ, REQ_OP_WRITE}, {}, {0, 1}},
	};
	for (auto &c : cases) {
		struct request rqs[6];
		SpinLockIrq guard(*d.q->queue_lock);

		for (int i = 0; i < c.n; i++) {
			blk_rq_init(d.q, &rqs[i]);
			rqs[i].cmd_type = REQ_TYPE_FS;
			rqs[i].cmd_flags = (c.ops[i] << REQ_OP_SHIFT) | c.flags[i];
			rqs[i].__sector = c.starts[i];
			rqs[i].__data_len = 4096;
		}
		d.q->end_sector = c.boundary;
		d.q->nr_sorted += (unsigned int)c.n;
		for (int i = 0; i < c.n; i++)
			elv_dispatch_sort(d.q, &rqs[i]);
		int i = 0;
		struct request *rq, *tmp;
		list_for_each_entry_safe(rq, tmp, &d.q->queue_head, queuelist) {
			if (i < c.n)
				KTEST_CASE_EQ(t, c.name, rq - rqs, c.order[i]);
			i++;
			list_del_init(&rq->queuelist);
		}
		KTEST_CASE_EQ(t, c.name, i, c.n);
	}
	sq_exit(&d);
}

/*
 * A queue that follows its device's runtime power state: a suspend is
 * refused while a request is pending, nothing is dispatched to a suspended
 * device, and a resume lets the waiting request through; a failed suspend
 * or resume falls back to active or suspended.
 */
void runtime_pm_gate(struct ktest *t)
{
	struct sq_disk d;
	struct device dev = {};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	device_initialize(&dev);
	dev.init_name = "ktestpm";
	blk_pm_runtime_init(d.q, &dev);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_ACTIVE);
	d.hold = true;

	/* A failed suspend comes back active. */
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), 0);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_SUSPENDING);
	blk_post_runtime_suspend(d.q, -EIO);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_ACTIVE);
	/* A good one suspends. */
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), 0);
	blk_post_runtime_suspend(d.q, 0);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_SUSPENDED);

	ended = 0;
	submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 8, 8);
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 1u);
	pull_all(&d);
	KTEST_EXPECT_EQ(t, d.log->n, 0);	/* nothing reaches a suspended device */
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), -EBUSY);

	/* A failed resume stays suspended; a good one lets the request through. */
	blk_pre_runtime_resume(d.q);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_RESUMING);
	pull_all(&d);
	KTEST_EXPECT_EQ(t, d.log->n, 0);	/* nor to one still resuming */
	blk_post_runtime_resume(d.q, -EIO);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_SUSPENDED);
	blk_pre_runtime_resume(d.q);
	blk_post_runtime_resume(d.q, 0);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_ACTIVE);
	pull_all(&d);
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, d.log->n, 1);
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 0u);
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), 0);
	blk_set_runtime_active(d.q);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_ACTIVE);

	/* A request the driver gives back stays one pending request: done, the device may suspend. */
	d.hold = false;
	d.requeue_first = true;
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 16, 8);
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, d.log->n, 3);
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 0u);
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), 0);
	blk_set_runtime_active(d.q);

	d.q->dev = nullptr;
	sq_exit(&d);
	__free_page(page);
}

/*
 * Only a request that was queued counts as pending: one taken and given
 * back unused, or ended on a dying queue before it went in, leaves the
 * count of the request still waiting alone, so the device stays awake.
 */
void runtime_pm_counts_queued_requests(struct ktest *t)
{
	struct sq_disk d;
	struct device dev = {};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	device_initialize(&dev);
	dev.init_name = "ktestpm2";
	blk_pm_runtime_init(d.q, &dev);
	d.hold = true;
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 8, 8);
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 1u);

	/* Taken and given back without being queued. */
	struct request *rq = blk_get_request(d.q, REQ_OP_READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_put_request(rq);
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 1u);
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), -EBUSY);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_ACTIVE);

	/* The waiting request done, nothing is pending and the device may suspend. */
	d.hold = false;
	pull_all(&d);
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 0u);
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), 0);
	blk_set_runtime_active(d.q);

	d.q->dev = nullptr;
	sq_exit(&d);
	__free_page(page);
}

/*
 * A request that comes while the device is suspending waits; when the
 * suspend then fails, the device is active again and the request goes to
 * the driver without waiting for some other request to run the queue.
 */
void runtime_pm_failed_suspend_runs_waiting_requests(struct ktest *t)
{
	struct sq_disk d;
	struct device dev = {};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	device_initialize(&dev);
	dev.init_name = "ktestpm3";
	blk_pm_runtime_init(d.q, &dev);
	KTEST_EXPECT_EQ(t, blk_pre_runtime_suspend(d.q), 0);
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 8, 8);
	KTEST_EXPECT_EQ(t, d.log->n, 0);	/* nothing reaches a device on its way down */
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 1u);
	blk_post_runtime_suspend(d.q, -EBUSY);
	KTEST_EXPECT_EQ(t, d.q->rpm_status, (int)RPM_ACTIVE);
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, d.log->n, 1);
	KTEST_EXPECT_EQ(t, d.q->nr_pending, 0u);

	d.q->dev = nullptr;
	sq_exit(&d);
	__free_page(page);
}

int drain_prep_calls;

/* Defers a request's first preparation, then takes it. */
int defer_once_prep(struct request_queue *q, struct request *rq)
{
	return drain_prep_calls++ ? BLKPREP_OK : BLKPREP_DEFER;
}

bool drain_always(struct request *rq) { return true; }

/*
 * A queue with a drain buffer counts the drain's segment on a request it
 * hands out, once: a deferred preparation takes it back, so the request
 * that comes out on the next look has one segment more, not two.
 */
void drain_segment_on_defer(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	static char drain[512];

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	KTEST_ASSERT(t, blk_queue_dma_drain(d.q, drain_always, drain, sizeof(drain)) == 0);
	blk_queue_prep_rq(d.q, defer_once_prep);
	drain_prep_calls = 0;
	d.hold = true;
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 8, 8);
	{
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT(t, blk_peek_request(d.q) == nullptr);
		struct request *first = list_first_entry_or_null(&d.q->queue_head, struct request, queuelist);
		KTEST_ASSERT(t, first);
		KTEST_EXPECT(t, first->cmd_flags & REQ_STARTED);	/* stays first: nothing overtakes it */
		KTEST_EXPECT_EQ(t, (unsigned int)first->nr_phys_segments, 1u);
		struct request *rq = blk_peek_request(d.q);
		KTEST_EXPECT(t, rq == first);
		if (rq) {
			KTEST_EXPECT_EQ(t, (unsigned int)rq->nr_phys_segments, 2u);
			blk_start_request(rq);
			__blk_end_request_all(rq, 0);
		}
	}
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, drain_prep_calls, 2);
	sq_exit(&d);
	__free_page(page);
}

/*
 * While a flush runs, a device that cannot queue flushes beside other
 * commands gets nothing more (the flush's end runs the queue again); one
 * that can goes on taking requests.
 */
void flush_holds_dispatch(struct ktest *t)
{
	static const struct {
		const char *what;
		bool queueable;
		bool held;
	} cases[] = {
		{"flushes not queueable", false, true},
		{"flushes queueable", true, false},
	};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		blk_queue_flush_queueable(d.q, c.queueable);
		d.hold = true;
		ended = 0;
		submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 8, 8);
		{
			SpinLockIrq guard(*d.q->queue_lock);
			struct blk_flush_queue *fq = d.q->fq;
			KTEST_ASSERT(t, fq);
			/* A flush is running: the pending and running sequences differ. */
			fq->flush_pending_idx ^= 1;
			struct request *rq = blk_peek_request(d.q);
			KTEST_CASE_EQ(t, c.what, rq == nullptr, c.held);
			KTEST_CASE_EQ(t, c.what, (bool)fq->flush_queue_delayed, c.held);
			fq->flush_pending_idx ^= 1;
			fq->flush_queue_delayed = 0;
			if (!rq)
				rq = blk_peek_request(d.q);
			KTEST_CASE_EQ(t, c.what, rq != nullptr, true);
			if (rq) {
				blk_start_request(rq);
				__blk_end_request_all(rq, 0);
			}
		}
		KTEST_EXPECT(t, wait_ended(1));
		sq_exit(&d);
	}
	__free_page(page);
}

int done_cpu;

void note_done_cpu(struct request *rq)
{
	WRITE_ONCE(done_cpu, (int)raw_smp_processor_id());
	blk_end_request_all(rq, rq->errors);
}

struct request *remote_rq;

void complete_remote(struct work_struct *)
{
	blk_complete_request(remote_rq);
}

/*
 * "rq_affinity": a request notes the processor that queued it when the
 * queue asks for completions there (1 or 2), and none otherwise (0); with
 * 2 a completion signalled on another processor runs on that very one.
 */
void completion_affinity(struct ktest *t)
{
	static const struct {
		unsigned long flags;
		bool noted;
	} cases[] = {
		{0, false},
		{1UL << QUEUE_FLAG_SAME_COMP, true},
		{(1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_SAME_FORCE), true},
	};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct work_struct work;

	KTEST_ASSERT(t, page);
	INIT_WORK(&work, complete_remote);
	for (const auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		d.q->softirq_done_fn = note_done_cpu;
		d.q->queue_flags &= ~((1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_SAME_FORCE));
		d.q->queue_flags |= c.flags;
		d.hold = true;
		ended = 0;
		submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 8, 8);
		struct request *rq;
		{
			SpinLockIrq guard(*d.q->queue_lock);
			rq = blk_fetch_request(d.q);
		}
		KTEST_ASSERT(t, rq);
		KTEST_EXPECT_EQ(t, rq->cpu != -1, c.noted);
		KTEST_EXPECT(t, rq->cpu < (int)nr_cpu_ids);
		/* Signalled on another processor, when there is one. */
		int other = -1;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_online(cpu) && (int)cpu != rq->cpu)
				other = (int)cpu;
		const int home = rq->cpu;
		WRITE_ONCE(done_cpu, -1);
		remote_rq = rq;
		if (other >= 0) {
			queue_work_on(other, system_wq, &work);
			flush_work(&work);
		} else {
			blk_complete_request(rq);
		}
		KTEST_EXPECT(t, wait_ended(1));
		if (other >= 0 && (c.flags & (1UL << QUEUE_FLAG_SAME_FORCE)))
			KTEST_EXPECT_EQ(t, READ_ONCE(done_cpu), home);
		sq_exit(&d);
	}
	__free_page(page);
}

int sleeps_traced;

void count_sleeprq(void *, struct request_queue *, struct bio *, int) { __atomic_add_fetch(&sleeps_traced, 1, __ATOMIC_RELAXED); }

struct getrq_sleeper {
	struct sq_disk *d;
	struct page *page;
	bool submitted;
};

int submit_one_more(void *data)
{
	auto *s = static_cast<struct getrq_sleeper *>(data);

	submit(s->d, s->page, REQ_OP_WRITE, REQ_SYNC, 800, 8);
	WRITE_ONCE(s->submitted, true);
	return ktest_threads::park_until_stopped();
}

/*
 * A task asleep for a free request wakes when the queue starts dying, and
 * its bio fails with -ENODEV; it does not wait for a request to be freed.
 */
void dying_wakes_request_sleepers(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, 4), 0);
	d.hold = true;
	ended = 0;
	last_error = 0;
	/* Four requests, none mergeable with another: the list is full. */
	for (int i = 0; i < 4; i++)
		submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 100 * (sector_t)i, 8);
	KTEST_EXPECT_EQ(t, d.q->root_rl.count[1], 4);
	struct getrq_sleeper s = {&d, page, false};
	WRITE_ONCE(sleeps_traced, 0);
	KTEST_ASSERT(t, register_trace_block_sleeprq(count_sleeprq, nullptr) == 0);
	struct task_struct *task = kthread_run(submit_one_more, &s, "ktest-getrq");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(task); }));
	KTEST_EXPECT(t, !READ_ONCE(s.submitted));
	unregister_trace_block_sleeprq(count_sleeprq, nullptr);
	KTEST_EXPECT_EQ(t, READ_ONCE(sleeps_traced), 1);	/* the sleep is traced */
	blk_set_queue_dying(d.q);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(s.submitted); }));
	KTEST_EXPECT_EQ(t, READ_ONCE(ended), 1);
	KTEST_EXPECT_EQ(t, last_error, -ENODEV);
	/* The held requests go; a sleeper still there gets a request back and leaves. */
	d.hold = false;
	blk_run_queue(d.q);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(s.submitted); }));
	kthread_stop(task);
	sq_exit(&d);
	__free_page(page);
}

struct dir_sleeper {
	struct sq_disk *d;
	struct page *page;
	unsigned int flags;
	bool submitted;
};

int submit_one_more_of(void *data)
{
	auto *s = static_cast<struct dir_sleeper *>(data);

	submit(s->d, s->page, REQ_OP_WRITE, s->flags, 800, 8);
	WRITE_ONCE(s->submitted, true);
	return ktest_threads::park_until_stopped();
}

/*
 * A task asleep for a request of a full list goes on when the limit is
 * raised past the list's count, in either direction, while every request
 * is still held by the driver: nothing freed has to wake it.
 */
void raised_limit_wakes_request_sleepers(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int flags;
		int dir;
	} cases[] = {{"sync writes", REQ_SYNC, 1}, {"async writes", 0, 0}};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, 4), 0);
		d.hold = true;
		__atomic_store_n(&ended, 0, __ATOMIC_RELAXED);
		last_error = 0;
		/* Four requests, none mergeable with another: the list's side is full. */
		for (int i = 0; i < 4; i++)
			submit(&d, page, REQ_OP_WRITE, c.flags, 100 * (sector_t)i, 8);
		KTEST_CASE_EQ(t, c.what, d.q->root_rl.count[c.dir], 4);
		struct dir_sleeper s = {&d, page, c.flags, false};
		struct task_struct *task = kthread_run(submit_one_more_of, &s, "ktest-getrq");
		KTEST_ASSERT(t, !IS_ERR(task));
		KTEST_CASE_EQ(t, c.what, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(task); }), true);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(s.submitted), false);
		KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, 8), 0);
		KTEST_CASE_EQ(t, c.what, ktest_threads::yield_until([&] { return READ_ONCE(s.submitted); }), true);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(d.q->root_rl.count[c.dir]), 5);
		KTEST_CASE_EQ(t, c.what, __atomic_load_n(&ended, __ATOMIC_RELAXED), 0);
		d.hold = false;
		pull_all(&d);
		KTEST_CASE_EQ(t, c.what, wait_ended(5), true);
		KTEST_CASE_EQ(t, c.what, last_error, 0);
		kthread_stop(task);
		sq_exit(&d);
	}
	__free_page(page);
}

/*
 * A limit past 2^31 (the nr_requests file takes up to 2^32 - 1) is a large
 * limit, never a negative one: its marks are its own, a few requests leave
 * the list neither full nor congested, and another task's request does not
 * wait for a free one.
 */
void request_limit_past_int_max(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int nr;
	} cases[] = {{"2^31 + 4", 0x80000004U}, {"3e9", 3000000000U}, {"2^32 - 1", 0xffffffffU}};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct sq_disk d;
		const unsigned long n = c.nr;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, c.nr), 0);
		KTEST_CASE_EQ(t, c.what, d.q->nr_congestion_on, (unsigned int)(n - n / 8 + 1));
		KTEST_CASE_EQ(t, c.what, d.q->nr_congestion_off, (unsigned int)(n - n / 8 - n / 16 - 1));
		d.hold = true;
		__atomic_store_n(&ended, 0, __ATOMIC_RELAXED);
		last_error = 0;
		for (int i = 0; i < 4; i++)
			submit(&d, page, REQ_OP_WRITE, REQ_SYNC, 100 * (sector_t)i, 8);
		KTEST_CASE_EQ(t, c.what, d.q->root_rl.count[1], 4);
		KTEST_CASE_EQ(t, c.what, d.q->root_rl.flags, 0u);
		KTEST_CASE_EQ(t, c.what, bdi_congested(d.q->backing_dev_info, 1 << WB_sync_congested), 0);
		struct dir_sleeper s = {&d, page, REQ_SYNC, false};
		struct task_struct *task = kthread_run(submit_one_more_of, &s, "ktest-getrq");
		KTEST_ASSERT(t, !IS_ERR(task));
		KTEST_CASE_EQ(t, c.what, ktest_threads::yield_until([&] { return READ_ONCE(s.submitted); }), true);
		/* A task left asleep goes on under the usual limit, for the clean-up. */
		KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, BLKDEV_MAX_RQ), 0);
		KTEST_CASE_EQ(t, c.what, ktest_threads::yield_until([&] { return READ_ONCE(s.submitted); }), true);
		d.hold = false;
		pull_all(&d);
		KTEST_CASE_EQ(t, c.what, wait_ended(5), true);
		KTEST_CASE_EQ(t, c.what, last_error, 0);
		kthread_stop(task);
		sq_exit(&d);
	}
	__free_page(page);
}

/*
 * A request the flush machinery sequences (a cache flush before its data, or
 * a forced-unit-access write) passes no scheduler and takes no scheduler
 * data; any other does, and gives it back when freed.
 */
void scheduler_data_outside_flushes(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int flags;
		unsigned int elvpriv;	/* requests with scheduler data while the request is held */
	} cases[] = {
		{"a plain write", 0, 1},
		{"a forced-unit-access write", REQ_FUA, 0},
		{"a write after a cache flush", REQ_PREFLUSH, 0},
	};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		/* A cache and forced-unit-access support: the submission keeps both flags. */
		blk_queue_write_cache(d.q, true, true);
		d.hold = true;
		__atomic_store_n(&ended, 0, __ATOMIC_RELAXED);
		last_error = 0;
		submit(&d, page, REQ_OP_WRITE, c.flags, 40, 8);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(d.q->root_rl.count[0]), 1);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(d.q->nr_rqs_elvpriv), c.elvpriv);
		d.hold = false;
		pull_all(&d);
		KTEST_CASE_EQ(t, c.what, wait_ended(1), true);
		KTEST_CASE_EQ(t, c.what, last_error, 0);
		KTEST_CASE_EQ(t, c.what, ktest_threads::yield_until([&] { return READ_ONCE(d.q->root_rl.count[0]) == 0; }), true);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(d.q->nr_rqs_elvpriv), 0u);
		sq_exit(&d);
	}
	__free_page(page);
}

/* The congestion marks follow nr_requests: on a little below full, off some way further down. */
void congestion_thresholds(struct ktest *t)
{
	struct sq_disk d;

	KTEST_ASSERT(t, sq_init(&d, "noop"));
	KTEST_EXPECT_EQ(t, d.q->nr_batching, (unsigned int)BLK_BATCH_REQ);
	static const struct {
		unsigned int nr, on, off;
	} cases[] = {{128, 113, 103}, {64, 57, 51}, {16, 15, 12}, {4, 4, 3}, {2, 2, 1}, {1, 1, 1}};
	for (auto &c : cases) {
		KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, c.nr), 0);
		KTEST_EXPECT_EQ(t, d.q->nr_congestion_on, c.on);
		KTEST_EXPECT_EQ(t, d.q->nr_congestion_off, c.off);
	}
	KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, BLKDEV_MAX_RQ), 0);
	sq_exit(&d);
}

/* The hash finds by exact end sector and drops entries that became unmergeable. */
void merge_hash(struct ktest *t)
{
	struct sq_disk d;

	KTEST_ASSERT(t, sq_init(&d, "noop"));
	struct request a, b;
	struct request *both[] = {&a, &b};
	SpinLockIrq guard(*d.q->queue_lock);
	for (auto *rq : both) {
		blk_rq_init(d.q, rq);
		rq->cmd_type = REQ_TYPE_FS;
		rq->cmd_flags = REQ_OP_WRITE << REQ_OP_SHIFT;
		rq->__data_len = 8 << 9;
	}
	a.__sector = 0;		/* ends at 8 */
	b.__sector = 64;	/* ends at 72 */
	elv_rqhash_add(d.q, &a);
	elv_rqhash_add(d.q, &b);
	struct Case {
		u64 probe;
		struct request *want;
	} cases[] = {{8, &a}, {72, &b}, {7, nullptr}, {9, nullptr}, {64, nullptr}};
	for (auto &c : cases)
		KTEST_EXPECT(t, elv_rqhash_find(d.q, c.probe) == c.want);
	a.cmd_flags |= REQ_STARTED;
	KTEST_EXPECT(t, elv_rqhash_find(d.q, 8) == nullptr);
	KTEST_EXPECT(t, !(a.cmd_flags & REQ_HASHED));
	elv_rqhash_del(d.q, &b);
	KTEST_EXPECT(t, elv_rqhash_find(d.q, 72) == nullptr);
	guard.unlock();
	sq_exit(&d);
}

/* Adjacent bios become one request under both schedulers, counted as merges. */
void merges_counted(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	struct Case {
		const char *sched;
		sector_t starts[4];	/* 8 sectors each, in submission order */
		int requests;		/* reaching the driver */
		int merges;		/* bios merged into a request */
	} cases[] = {
		{"noop", {0, 8, 16, 24}, 1, 3},		/* back merges through the one-hit cache and hash */
		{"deadline", {0, 8, 16, 24}, 1, 3},
		{"deadline", {24, 16, 8, 0}, 1, 3},	/* front merges */
		{"noop", {100, 0, 200, 300}, 4, 0},
		{"deadline", {0, 16, 8, 100}, 2, 1},	/* 8 joins 0, then the request at 16 joins them */
		{"noop", {0, 16, 8, 100}, 2, 1},
		{"cfq", {0, 8, 16, 24}, 1, 3},		/* one task: its queue takes them all */
		{"cfq", {24, 16, 8, 0}, 1, 3},		/* front merges found in the queue's sorted list */
		{"cfq", {100, 0, 200, 300}, 4, 0},
	};
	for (auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, c.sched));
		d.hold = true;
		ended = 0;
		for (sector_t s : c.starts)
			submit(&d, page, REQ_OP_WRITE, 0, s, 8);
		pull_all(&d);
		KTEST_CASE_EQ(t, c.sched, d.log->n, c.requests);
		KTEST_CASE_EQ(t, c.sched, ended, 4);
		KTEST_CASE_EQ(t, c.sched, d.disk.part0.dkstats.merges[1], c.merges);
		KTEST_CASE_EQ(t, c.sched, d.disk.part0.dkstats.ios[1], c.requests);
		KTEST_CASE_EQ(t, c.sched, d.disk.part0.in_flight[1], 0);
		sq_exit(&d);
	}
	__free_page(page);
}

/*
 * A front merge into a queue's only request moves its start but leaves the
 * queue busy with that request, so the queue still leads a close-request
 * search (its priority tree entry) from the merged request.
 */
void cfq_front_merge_keeps_close_search(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	d.hold = true;
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, 0, 24, 8);
	submit(&d, page, REQ_OP_WRITE, 0, 16, 8);	/* ends where the first starts */
	{
		SpinLockIrq guard(*d.q->queue_lock);
		auto *cfqd = (struct cfq_data *)d.q->elevator->elevator_data;
		int leaders = 0;
		sector_t at = 0;

		for (auto &root : cfqd->prio_trees)
			for (struct rb_node *n = rb_first(&root); n; n = rb_next(n)) {
				leaders++;
				at = blk_rq_pos(rb_entry(n, struct cfq_queue, p_node)->next_rq);
			}
		KTEST_EXPECT_EQ(t, cfqd->rq_queued, 1);
		KTEST_EXPECT_EQ(t, leaders, 1);
		KTEST_EXPECT_EQ(t, at, (sector_t)16);
	}
	pull_all(&d);
	KTEST_EXPECT_EQ(t, d.log->n, 1);
	KTEST_EXPECT_EQ(t, ended, 2);
	sq_exit(&d);
	__free_page(page);
}

/*
 * A merge that moves the start of the request a queue serves next moves the
 * queue in the close-request search with it. A best-effort async queue's
 * requests are merged beside a real-time async queue's request of the same
 * level, which the moved start passes: the search tree of level 4 must read
 * the starts in order (it kept the queue at its old place, out of order):
 * - a bio at 96 joins the leading request at 100 from the front;
 * - a bio fills the gap between the requests at 0 and 16, the one at 16
 *   leading as a priority request; the one at 0 takes it in and leads.
 */
void cfq_merges_move_close_search(struct ktest *t)
{
	constexpr int RT4 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 4), BE4 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
	struct Bio {
		sector_t start;
		unsigned int sectors, flags;
	};
	const struct {
		const char *name;
		Bio rt;			/* short of the others: nothing joins it */
		Bio be[3];
		int nr_be;
		sector_t order[2];
	} cases[] = {
		{"a front merge", {97, 1, 0}, {{100, 8, 0}, {96, 4, 0}}, 2, {96, 97}},
		{"a request taking in the leading one", {10, 1, 0}, {{0, 8, 0}, {16, 8, REQ_PRIO}, {8, 8, 0}}, 3, {0, 10}},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	const long ioprio0 = sys_ioprio_get(IOPRIO_WHO_PROCESS, 0);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "cfq"));
		d.hold = true;
		ended = 0;
		KTEST_CASE_EQ(t, c.name, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, RT4), 0);
		submit(&d, page, REQ_OP_WRITE, c.rt.flags, c.rt.start, c.rt.sectors);
		KTEST_CASE_EQ(t, c.name, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, BE4), 0);
		for (int i = 0; i < c.nr_be; i++)
			submit(&d, page, REQ_OP_WRITE, c.be[i].flags, c.be[i].start, c.be[i].sectors);
		{
			SpinLockIrq guard(*d.q->queue_lock);
			auto *cfqd = (struct cfq_data *)d.q->elevator->elevator_data;
			sector_t at[3] = {};
			int n = 0;

			for (struct rb_node *p = rb_first(&cfqd->prio_trees[4]); p && n < 3; p = rb_next(p))
				at[n++] = blk_rq_pos(rb_entry(p, struct cfq_queue, p_node)->next_rq);
			KTEST_CASE_EQ(t, c.name, cfqd->rq_queued, 2);
			KTEST_CASE_EQ(t, c.name, n, 2);
			KTEST_CASE_EQ(t, c.name, at[0], c.order[0]);
			KTEST_CASE_EQ(t, c.name, at[1], c.order[1]);
		}
		pull_all(&d);
		KTEST_CASE_EQ(t, c.name, d.log->n, 2);
		KTEST_CASE_EQ(t, c.name, ended, 1 + c.nr_be);
		sq_exit(&d);
	}
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, (int)ioprio0), 0);
	__free_page(page);
}

/*
 * Requests that merge keep the better I/O priority: a bio merged into a
 * request, and a request merged into the one before it (the bio at 8 joins
 * the request at 0, which then takes in the request at 16). The driver sees
 * each request's priority.
 */
void merged_requests_keep_the_better_priority(struct ktest *t)
{
	constexpr unsigned short BE = IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT, RT = IOPRIO_CLASS_RT << IOPRIO_CLASS_SHIFT,
				 IDLE = IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT;
	const struct {
		sector_t start;
		unsigned short prio;
	} bios[] = {{0, BE | 6}, {16, RT | 1}, {8, BE | 3}, {100, IDLE}};
	struct page *page = alloc_page(GFP_KERNEL);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "deadline"));
	d.hold = true;
	ended = 0;
	for (const auto &b : bios) {
		struct bio *bio = make_bio(&d, page, REQ_OP_WRITE, 0, b.start, 8);

		KTEST_ASSERT(t, bio);
		bio->bi_ioprio = b.prio;
		generic_make_request(bio);
	}
	pull_all(&d);
	KTEST_ASSERT(t, d.log->n == 2);
	KTEST_EXPECT_EQ(t, d.log->starts[0], (sector_t)0);
	KTEST_EXPECT_EQ(t, d.log->sectors[0], 24u);
	KTEST_EXPECT_EQ(t, d.log->prios[0], RT | 1);
	KTEST_EXPECT_EQ(t, d.log->starts[1], (sector_t)100);
	KTEST_EXPECT_EQ(t, d.log->prios[1], IDLE);
	KTEST_EXPECT_EQ(t, ended, 4);
	sq_exit(&d);
	__free_page(page);
}

/* Writes a tunable of the active scheduler by name. */
ssize_t set_tunable(struct sq_disk *d, const char *name, const char *val)
{
	struct elevator_queue *e = d->q->elevator;

	for (struct elv_fs_entry *a = e->type->elevator_attrs; a && a->attr.name; a++)
		if (!strcmp(a->attr.name, name))
			return a->store(e, val, strlen(val));
	return -ENOENT;
}

int get_tunable(struct sq_disk *d, const char *name)
{
	struct elevator_queue *e = d->q->elevator;
	char buf[32];

	for (struct elv_fs_entry *a = e->type->elevator_attrs; a && a->attr.name; a++)
		if (!strcmp(a->attr.name, name)) {
			a->show(e, buf);
			int v = 0;
			kstrtoint(strim(buf), 10, &v);
			return v;
		}
	return -1;
}

/* Runs of the same op letter in the driver's log, e.g. R16 R16 W16 ... */
int runs(const struct seen_log &log, char *ops, int *lens, int max)
{
	int n = 0;

	for (int i = 0; i < log.n; i++) {
		if (n && ops[n - 1] == log.ops[i]) {
			lens[n - 1]++;
		} else if (n < max) {
			ops[n] = log.ops[i];
			lens[n++] = 1;
		}
	}
	return n;
}

void deadline_batches(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	struct Case {
		const char *fifo_batch;
		const char *writes_starved;
		int reads, writes;
		const char *ops;	/* expected runs */
		int lens[8];
	} cases[] = {
		/* Two read batches, one write batch; a batch ends with its successors. */
		{"16", "2", 40, 40, "RWRW", {32, 16, 8, 24}},
		{"4", "1", 8, 8, "RWRW", {4, 4, 4, 4}},
		/* A negative count compares as huge: writes wait for all reads. */
		{"16", "-1", 20, 20, "RW", {20, 20}},
		/* No batch at all: each dispatch chooses anew, two reads to a write. */
		{"0", "2", 6, 3, "RWRWRW", {2, 1, 2, 1, 2, 1}},
		/* A batch past 32 bits wraps to 1215752191: it ends with its successors. */
		{"99999999999", "2", 20, 20, "RW", {20, 20}},
	};
	for (auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "deadline"));
		set_tunable(&d, "fifo_batch", c.fifo_batch);
		set_tunable(&d, "writes_starved", c.writes_starved);
		d.hold = true;
		ended = 0;
		/* Sectors far apart: nothing merges. */
		for (int i = 0; i < c.reads; i++)
			submit(&d, page, REQ_OP_READ, 0, (sector_t)(i * 16), 8);
		for (int i = 0; i < c.writes; i++)
			submit(&d, page, REQ_OP_WRITE, 0, (sector_t)(2048 + i * 16), 8);
		pull_all(&d);
		char ops[9] = {};
		int lens[8] = {};
		int n = runs(*d.log, ops, lens, 8);
		KTEST_CASE_EQ(t, c.fifo_batch, n, (int)strlen(c.ops));
		KTEST_EXPECT_STREQ(t, ops, c.ops);
		for (int i = 0; i < n && i < 8; i++)
			KTEST_CASE_EQ(t, c.fifo_batch, lens[i], c.lens[i]);
		/* Within each direction the sweep ascends by sector. */
		for (int i = 1; i < d.log->n; i++)
			if (d.log->ops[i] == d.log->ops[i - 1] && c.fifo_batch[0] != '0')
				KTEST_EXPECT(t, d.log->starts[i] > d.log->starts[i - 1]);
		KTEST_CASE_EQ(t, c.fifo_batch, ended, c.reads + c.writes);
		sq_exit(&d);
	}
	__free_page(page);
}

/* An expired read is served first at the next batch start, ahead of the sweep. */
void deadline_expiry(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	struct Case {
		const char *name;
		const char *read_expire;	/* ms, as written */
		int sleep_ms;			/* between the old and the new reads */
		int stored_ms;			/* read back */
		sector_t first;			/* served first */
	} cases[] = {
		{"not expired: sector order", "5000", 0, 5000, 100},
		{"expired: the oldest first", "20", 60, 20, 900},
		{"negative is 0: always expired", "-5", 0, 0, 900},
		{"the largest reads back as written", "2147483647", 0, 2147483647, 100},
	};
	for (auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "deadline"));
		KTEST_CASE_EQ(t, c.name, set_tunable(&d, "read_expire", c.read_expire), (ssize_t)strlen(c.read_expire));
		KTEST_CASE_EQ(t, c.name, get_tunable(&d, "read_expire"), c.stored_ms);
		set_tunable(&d, "fifo_batch", "1");
		d.hold = true;
		ended = 0;
		/* 50 is served first and leaves the sweep at 100; 900 is the oldest waiting. */
		submit(&d, page, REQ_OP_READ, 0, 50, 8);
		submit(&d, page, REQ_OP_READ, 0, 900, 8);
		if (c.sleep_ms)
			msleep((unsigned int)c.sleep_ms);
		submit(&d, page, REQ_OP_READ, 0, 100, 8);
		submit(&d, page, REQ_OP_READ, 0, 200, 8);
		pull_all(&d);
		KTEST_CASE_EQ(t, c.name, d.log->n, 4);
		KTEST_CASE_EQ(t, c.name, d.log->starts[0], 50);
		KTEST_CASE_EQ(t, c.name, d.log->starts[1], c.first);
		KTEST_CASE_EQ(t, c.name, ended, 4);
		sq_exit(&d);
	}
	__free_page(page);
}

/* A request the driver gives back is served again first; a forgotten one times out. */
void requeue_and_timeout(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "deadline"));
	d.requeue_first = true;
	ended = 0;
	last_error = 0;
	submit(&d, page, REQ_OP_WRITE, 0, 0, 8);
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, d.log->n, 2);
	KTEST_EXPECT_EQ(t, d.log->starts[0], d.log->starts[1]);
	KTEST_EXPECT_EQ(t, last_error, 0);
	KTEST_EXPECT_EQ(t, d.q->in_flight[0] + d.q->in_flight[1], 0u);

	d.requeue_first = false;
	d.q->rq_timed_out_fn = sq_timed_out;
	d.q->rq_timeout = HZ / 10;
	d.drop_next = 1;
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, 0, 64, 8);
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, d.timeouts, 1);
	KTEST_EXPECT_EQ(t, last_error, -ETIMEDOUT);
	/* A request served in time never reaches the handler. */
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, 0, 128, 8);
	KTEST_EXPECT(t, wait_ended(1));
	msleep(300);
	KTEST_EXPECT_EQ(t, d.timeouts, 1);
	sq_exit(&d);
	__free_page(page);
}

/*
 * The disk answers while the timeout handler runs, and the handler then
 * only resets the timer: the answer is carried out when the handler gives
 * the request back, not dropped (a later timeout would fail the request
 * with -ETIMEDOUT).
 */
enum blk_eh_timer_return sq_answered_in_handler(struct request *rq)
{
	auto *d = static_cast<struct sq_disk *>(rq->q->queuedata);

	if (d->timeouts++) {
		rq->errors = -ETIMEDOUT;
		return BLK_EH_HANDLED;
	}
	rq->errors = 0;
	blk_complete_request(rq);
	return BLK_EH_RESET_TIMER;
}

void completion_during_timeout(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	d.q->rq_timed_out_fn = sq_answered_in_handler;
	d.q->rq_timeout = HZ / 10;
	d.drop_next = 1;
	ended = 0;
	last_error = 0;	/* only errors are recorded */
	submit(&d, page, REQ_OP_WRITE, 0, 64, 8);
	KTEST_ASSERT(t, READ_ONCE(d.dropped));
	{
		SpinLockIrq guard(*d.q->queue_lock);
		blk_abort_request(d.dropped);
	}
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, d.timeouts, 1);
	KTEST_EXPECT_EQ(t, last_error, 0);
	sq_exit(&d);
	__free_page(page);
}

/*
 * The timeout scan gives a request another timeout while a later-expiring
 * request stays on the list behind it: the queue's timer must still fire
 * for the re-armed one's deadline, not only for the later one's.
 */
struct request *rearm_rq;
bool rearmed;

enum blk_eh_timer_return sq_reset_once(struct request *rq)
{
	auto *d = static_cast<struct sq_disk *>(rq->q->queuedata);

	__atomic_add_fetch(&d->timeouts, 1, __ATOMIC_RELAXED);
	if (rq == rearm_rq && !rearmed) {
		rearmed = true;
		return BLK_EH_RESET_TIMER;
	}
	rq->errors = -ETIMEDOUT;
	return BLK_EH_HANDLED;
}

void timer_follows_reset_request(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	d.q->rq_timed_out_fn = sq_reset_once;
	rearmed = false;
	ended = 0;
	last_error = 0;
	/* A: half a minute; B, behind it on the timeout list: a tenth of a second. */
	d.q->rq_timeout = 30 * HZ;
	d.drop_next = 1;
	submit(&d, page, REQ_OP_WRITE, 0, 0, 8);
	struct request *a = READ_ONCE(d.dropped);
	KTEST_ASSERT(t, a);
	d.q->rq_timeout = HZ / 10;
	d.drop_next = 1;
	submit(&d, page, REQ_OP_WRITE, 0, 64, 8);
	rearm_rq = READ_ONCE(d.dropped);
	KTEST_ASSERT(t, rearm_rq && rearm_rq != a);
	for (int i = 0; i < 500 && !__atomic_load_n(&d.timeouts, __ATOMIC_RELAXED); i++)
		msleep(10);
	KTEST_ASSERT(t, __atomic_load_n(&d.timeouts, __ATOMIC_RELAXED) >= 1);
	{
		/* The scan holds the lock until it has re-armed the timer. */
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT(t, timer_pending(&d.q->timeout));
		if (__atomic_load_n(&d.timeouts, __ATOMIC_RELAXED) == 1) {
			KTEST_EXPECT(t, time_before_eq(d.q->timeout.expires, round_jiffies_up(rearm_rq->deadline)));
			KTEST_EXPECT(t, time_before(d.q->timeout.expires, a->deadline));
		}
	}
	/* B's second timeout is handled, long before A's deadline. */
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&d.timeouts, __ATOMIC_RELAXED), 2);
	KTEST_EXPECT_EQ(t, last_error, -ETIMEDOUT);
	{
		SpinLockIrq guard(*d.q->queue_lock);
		blk_abort_request(a);
	}
	KTEST_EXPECT(t, wait_ended(2));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&d.timeouts, __ATOMIC_RELAXED), 3);
	sq_exit(&d);
	__free_page(page);
}

/*
 * A stacking driver's clone takes the operation and the sync flag of its
 * source: freeing it gives the request back to the direction it was
 * counted in at allocation, not to the one its flags name now.
 */
void clone_freed_to_its_direction(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	static const struct {
		const char *name;
		int alloc_op;		/* what blk_get_request is asked for */
		unsigned int src_op, src_flags;
		int dir;		/* request list direction it is counted in */
	} cases[] = {
		{"async write cloned from a sync write", REQ_OP_WRITE, REQ_OP_WRITE, REQ_SYNC, 0},
		{"read cloned from an async write", REQ_OP_READ, REQ_OP_WRITE, 0, 1},
		{"async write cloned from a read", REQ_OP_WRITE, REQ_OP_READ, 0, 0},
	};
	for (const auto &c : cases) {
		struct bio *bio = make_bio(&d, page, c.src_op, c.src_flags, 0, 8);
		KTEST_ASSERT(t, bio);
		struct request src;
		memset(&src, 0, sizeof(src));
		src.q = d.q;
		src.cpu = -1;
		src.cmd_type = REQ_TYPE_FS;
		src.cmd_flags = (c.src_op << REQ_OP_SHIFT) | c.src_flags;
		src.__sector = 0;
		src.__data_len = 4096;
		src.bio = src.biotail = bio;

		struct request *rq = blk_get_request(d.q, c.alloc_op, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(rq));
		KTEST_CASE_EQ(t, c.name, d.q->root_rl.count[c.dir], 1);
		KTEST_CASE_EQ(t, c.name, d.q->root_rl.count[c.dir ^ 1], 0);
		KTEST_CASE_EQ(t, c.name, blk_rq_prep_clone(rq, &src, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
		blk_rq_unprep_clone(rq);
		blk_put_request(rq);
		KTEST_CASE_EQ(t, c.name, d.q->root_rl.count[0], 0);
		KTEST_CASE_EQ(t, c.name, d.q->root_rl.count[1], 0);
		KTEST_CASE_EQ(t, c.name, d.q->nr_rqs[0], 0u);
		KTEST_CASE_EQ(t, c.name, d.q->nr_rqs[1], 0u);
		bio_put(bio);
	}
	sq_exit(&d);
	__free_page(page);
}

/*
 * Laptop mode: a finished file-system request arms the disk's idle timer
 * laptop_mode ticks ahead, with the queue as its data; without laptop mode
 * the timer stays idle.
 */
void laptop_idle_timer(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	struct timer_list *timer = &d.q->backing_dev_info->laptop_mode_wb_timer;
	int saved = laptop_mode;
	static const struct {
		const char *name;
		int ticks;
		bool armed;
	} cases[] = { { "laptop mode off", 0, false }, { "laptop mode on", 5 * HZ, true } };
	for (const auto &c : cases) {
		laptop_mode = c.ticks;
		ended = 0;
		unsigned long before = jiffies;
		submit(&d, page, REQ_OP_WRITE, 0, 0, 8);
		KTEST_EXPECT(t, wait_ended(1));
		KTEST_CASE_EQ(t, c.name, timer_pending(timer), c.armed);
		if (c.armed) {
			KTEST_EXPECT(t, time_after_eq(timer->expires, before + (unsigned long)c.ticks));
			KTEST_EXPECT(t, time_before_eq(timer->expires, jiffies + (unsigned long)c.ticks));
			KTEST_EXPECT(t, timer->data == (unsigned long)d.q);
		}
	}
	laptop_mode = saved;
	sq_exit(&d);
	__free_page(page);
}

/* The steps a PREFLUSH/FUA write becomes, by the device's cache. */
void flush_sequences(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	struct Case {
		const char *name;
		bool wc, fua;		/* the device's write cache and FUA support */
		unsigned int flags;	/* of the bio */
		unsigned int sectors;
		bool fail_flush;
		const char *steps;	/* what reaches the driver */
		int error;
	} cases[] = {
		{"no cache: empty flush", false, false, REQ_PREFLUSH, 0, false, "", 0},
		{"no cache: fua write", false, false, REQ_FUA, 8, false, "W", 0},
		{"no cache: flush+fua write", false, false, REQ_PREFLUSH | REQ_FUA, 8, false, "W", 0},
		{"cache: empty flush", true, false, REQ_PREFLUSH, 0, false, "F", 0},
		{"cache: flush write", true, false, REQ_PREFLUSH, 8, false, "FW", 0},
		{"cache: fua write", true, false, REQ_FUA, 8, false, "WF", 0},
		{"cache: flush+fua write", true, false, REQ_PREFLUSH | REQ_FUA, 8, false, "FWF", 0},
		{"cache: plain write", true, false, 0, 8, false, "W", 0},
		{"cache+fua: fua write", true, true, REQ_FUA, 8, false, "U", 0},
		{"cache+fua: flush+fua write", true, true, REQ_PREFLUSH | REQ_FUA, 8, false, "FU", 0},
		{"cache: failed flush skips the data", true, false, REQ_PREFLUSH, 8, true, "F", -EIO},
	};
	for (auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		blk_queue_write_cache(d.q, c.wc, c.fua);
		d.fail_flush = c.fail_flush;
		ended = 0;
		last_error = 0;
		memset(page_address(page), 0x5a, PAGE_SIZE);
		submit(&d, page, REQ_OP_WRITE, c.flags, 40, c.sectors);
		KTEST_CASE_EQ(t, c.name, wait_ended(1), 1);
		msleep(20);
		KTEST_EXPECT_STREQ(t, d.log->ops, c.steps);
		KTEST_CASE_EQ(t, c.name, ended, 1);
		KTEST_CASE_EQ(t, c.name, last_error, c.error);
		if (c.sectors && !c.error)
			KTEST_CASE_EQ(t, c.name, (unsigned char)d.data[40 << 9], 0x5a);
		sq_exit(&d);
	}
	__free_page(page);
}

/*
 * A shared flush waits while a data step is at the device, so that the
 * data's own post-flush can share it, but not for ever: once the pending
 * list has waited 1250 ticks (5 s) the next step issues it anyway.
 */
void flush_waits_for_data_in_flight(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	blk_queue_write_cache(d.q, true, false);
	blk_queue_flush_queueable(d.q, true);
	d.hold = true;
	ended = 0;
	last_error = 0;
	/* A forced write: its data step goes to the device and stays there. */
	submit(&d, page, REQ_OP_WRITE, REQ_FUA, 40, 8);
	struct request *data = nullptr;
	{
		SpinLockIrq guard(*d.q->queue_lock);
		data = blk_peek_request(d.q);
		KTEST_ASSERT(t, data);
		blk_start_request(data);
		log_request(&d, data);
	}
	struct blk_flush_queue *fq = d.q->fq;
	/* An empty flush now waits: a data step is in flight and it has not waited long. */
	submit(&d, page, REQ_OP_WRITE, REQ_PREFLUSH, 0, 0);
	{
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT_EQ(t, fq->flush_pending_idx, fq->flush_running_idx);
		KTEST_EXPECT(t, blk_peek_request(d.q) == nullptr);
		/* As if it had waited the whole time-out. */
		fq->flush_pending_since = jiffies - 1250;
	}
	/* The next one to arrive finds the list waited long enough: the flush goes out. */
	submit(&d, page, REQ_OP_WRITE, REQ_PREFLUSH, 0, 0);
	struct request *flush = nullptr;
	{
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT(t, fq->flush_pending_idx != fq->flush_running_idx);
		flush = blk_peek_request(d.q);
		KTEST_ASSERT(t, flush);
		KTEST_EXPECT_EQ(t, req_op(flush), (unsigned int)REQ_OP_FLUSH);
		blk_start_request(flush);
		log_request(&d, flush);
		__blk_end_request_all(flush, 0);
	}
	/* Both empty flushes ended with it; the forced write still waits for its data. */
	KTEST_EXPECT(t, wait_ended(2));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&ended, __ATOMIC_RELAXED), 2);
	d.hold = false;
	{
		SpinLockIrq guard(*d.q->queue_lock);
		__blk_end_request_all(data, transfer(&d, data));
	}
	/* Its post-flush needs no wait: no data step is left in flight. */
	KTEST_EXPECT(t, wait_ended(3));
	KTEST_EXPECT_STREQ(t, d.log->ops, "WFF");
	KTEST_EXPECT_EQ(t, last_error, 0);
	sq_exit(&d);
	__free_page(page);
}

int flush_failed;

void count_failed_end(struct bio *bio)
{
	if (bio->bi_error == -EIO)
		__atomic_add_fetch(&flush_failed, 1, __ATOMIC_RELAXED);
	count_end(bio);
}

/*
 * Failing flushes on a request-function queue: the waiter of the flush at
 * the device fails with it; the requests that came meanwhile - empty
 * flushes, a pre-flushed write, a pre-flushed forced write - wait on the
 * other list for the next flush, issued once the first ends, and fail with
 * that one each, without their data ever reaching the device.
 */
void failed_flush_fails_every_waiter(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct sq_disk d;

	KTEST_ASSERT(t, page);
	memset(page_address(page), 0x5a, PAGE_SIZE);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	blk_queue_write_cache(d.q, true, false);
	blk_queue_flush_queueable(d.q, true);
	d.hold = true;
	d.fail_flush = 1;
	ended = 0;
	last_error = 0;
	flush_failed = 0;
	static const struct {
		unsigned int flags;
		sector_t sector;
		unsigned int sectors;
	} bios[] = {
		{REQ_PREFLUSH, 0, 0}, {REQ_PREFLUSH, 0, 0}, {REQ_PREFLUSH, 40, 8}, {REQ_PREFLUSH | REQ_FUA, 48, 8}, {REQ_PREFLUSH, 0, 0},
	};
	struct blk_flush_queue *fq = d.q->fq;
	struct request *flush = nullptr;
	for (unsigned int i = 0; i < ARRAY_SIZE(bios); i++) {
		struct bio *bio = make_bio(&d, page, REQ_OP_WRITE, bios[i].flags, bios[i].sector, bios[i].sectors);
		KTEST_ASSERT(t, bio);
		bio->bi_end_io = count_failed_end;
		generic_make_request(bio);
		if (i)
			continue;
		/* The first one's flush goes to the device and stays there. */
		SpinLockIrq guard(*d.q->queue_lock);
		flush = blk_peek_request(d.q);
		KTEST_ASSERT(t, flush && req_op(flush) == REQ_OP_FLUSH);
		blk_start_request(flush);
		log_request(&d, flush);
	}
	struct request *second = nullptr;
	{
		SpinLockIrq guard(*d.q->queue_lock);
		/* The others wait for the next flush; none can go while this one runs. */
		KTEST_EXPECT(t, fq->flush_pending_idx != fq->flush_running_idx);
		KTEST_EXPECT(t, blk_peek_request(d.q) == nullptr);
		__blk_end_request_all(flush, -EIO);
		second = blk_peek_request(d.q);
		KTEST_EXPECT(t, second && req_op(second) == REQ_OP_FLUSH);
		if (second) {
			blk_start_request(second);
			log_request(&d, second);
		}
	}
	KTEST_EXPECT(t, wait_ended(1));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&flush_failed, __ATOMIC_RELAXED), 1);
	if (second) {
		SpinLockIrq guard(*d.q->queue_lock);
		__blk_end_request_all(second, -EIO);
	}
	KTEST_EXPECT(t, wait_ended((int)ARRAY_SIZE(bios)));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&ended, __ATOMIC_RELAXED), (int)ARRAY_SIZE(bios));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&flush_failed, __ATOMIC_RELAXED), (int)ARRAY_SIZE(bios));
	{
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT(t, blk_peek_request(d.q) == nullptr);
		KTEST_EXPECT_EQ(t, fq->flush_pending_idx, fq->flush_running_idx);
		KTEST_EXPECT(t, list_empty(&fq->flush_queue[0]) && list_empty(&fq->flush_queue[1]));
	}
	KTEST_EXPECT_STREQ(t, d.log->ops, "FF");
	KTEST_EXPECT_EQ(t, (unsigned char)d.data[40 << 9], 0);
	KTEST_EXPECT_EQ(t, (unsigned char)d.data[48 << 9], 0);
	sq_exit(&d);
	__free_page(page);
}

/* Reads a tunable's text as the file shows it. */
bool show_tunable(struct sq_disk *d, const char *name, char *buf)
{
	struct elevator_queue *e = d->q->elevator;

	for (struct elv_fs_entry *a = e->type->elevator_attrs; a && a->attr.name; a++)
		if (!strcmp(a->attr.name, name)) {
			a->show(e, buf);
			return true;
		}
	return false;
}

/*
 * cfq's files: the defaults, the two views (ms and us) of one field, and
 * malformed or out-of-range text, which is never refused: it is read as far
 * as it is a number and raised to the file's minimum.
 */
void cfq_tunables(struct ktest *t)
{
	struct sq_disk d;
	char buf[32];

	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	struct Default {
		const char *name;
		const char *text;
	} defaults[] = {
		{"quantum", "8\n"}, {"fifo_expire_sync", "125\n"}, {"fifo_expire_async", "250\n"},
		{"back_seek_max", "16384\n"}, {"back_seek_penalty", "2\n"}, {"slice_sync", "100\n"},
		{"slice_sync_us", "100000\n"}, {"slice_async", "40\n"}, {"slice_async_us", "40000\n"},
		{"slice_async_rq", "2\n"}, {"slice_idle", "8\n"}, {"slice_idle_us", "8000\n"},
		{"group_idle", "8\n"}, {"group_idle_us", "8000\n"}, {"low_latency", "1\n"},
		{"target_latency", "300\n"}, {"target_latency_us", "300000\n"},
	};
	for (auto &c : defaults) {
		KTEST_CASE_EQ(t, c.name, show_tunable(&d, c.name, buf), true);
		KTEST_EXPECT_STREQ(t, buf, c.text);
	}
	struct Write {
		const char *name;
		const char *text;
		const char *read_name;	/* read back through this file */
		const char *want;
	} writes[] = {
		{"quantum", "0", "quantum", "1\n"},			/* raised to the minimum */
		{"quantum", "16\n", "quantum", "16\n"},
		{"quantum", "abc", "quantum", "1\n"},			/* no digits: 0, then the minimum */
		{"quantum", "12abc", "quantum", "12\n"},		/* as far as it is a number */
		{"quantum", "-5", "quantum", "1\n"},
		{"slice_idle", "0", "slice_idle", "0\n"},		/* idling off is allowed */
		{"slice_idle", "0", "slice_idle_us", "0\n"},
		{"slice_sync", "7", "slice_sync_us", "7000\n"},		/* one field, two views */
		{"slice_sync_us", "2500", "slice_sync", "2\n"},	/* rounds down */
		{"slice_sync_us", "0", "slice_sync_us", "1\n"},
		{"low_latency", "12345", "low_latency", "1\n"},
		{"low_latency", "0", "low_latency", "0\n"},
		{"back_seek_max", "xyz", "back_seek_max", "0\n"},	/* minimum 0 */
		{"back_seek_penalty", "0", "back_seek_penalty", "1\n"},
		{"target_latency", "4294967296", "target_latency", "1\n"},	/* truncated to 32 bits: 0 */
		{"fifo_expire_async", "", "fifo_expire_async", "1\n"},
		{"group_idle_us", "1500", "group_idle", "1\n"},
	};
	for (auto &c : writes) {
		KTEST_CASE_EQ(t, c.text, set_tunable(&d, c.name, c.text), (ssize_t)strlen(c.text));
		KTEST_CASE_EQ(t, c.text, show_tunable(&d, c.read_name, buf), true);
		if (strcmp(buf, c.want))
			ktest_fail(t, __FILE__, __LINE__, "%s <- \"%s\": %s reads \"%s\", not \"%s\"", c.name, c.text,
				   c.read_name, buf, c.want);
	}
	sq_exit(&d);
}

/*
 * cfq idles only on rotational disks: once the queue's scheduler directory
 * is in sysfs, with a file per tunable, a solid-state device's queue reads
 * "0\n" from "slice_idle" and another keeps the default.
 */
void cfq_idles_only_on_rotational_disks(struct ktest *t)
{
	static const struct {
		const char *name;
		bool nonrot;
		const char *slice_idle;
	} cases[] = {
		{"rotational", false, "8\n"},
		{"solid-state", true, "0\n"},
	};
	for (const auto &c : cases) {
		struct sq_disk d;
		char buf[32];

		KTEST_ASSERT(t, sq_init(&d, "cfq"));
		if (c.nonrot)
			blk_queue_flag_set(QUEUE_FLAG_NONROT, d.q);
		KTEST_ASSERT(t, kobject_add(&d.q->kobj, nullptr, "%s", "ktest-elvq") == 0);
		{
			MutexGuard guard(d.q->sysfs_lock);
			KTEST_CASE_EQ(t, c.name, elv_register_queue(d.q), 0);
		}
		int files = 0;
		for (struct elv_fs_entry *a = d.q->elevator->type->elevator_attrs; a->attr.name; a++) {
			struct kernfs_node *kn = kernfs_find_and_get(d.q->elevator->kobj.sd, a->attr.name);

			files += kn != nullptr;
			kernfs_put(kn);
		}
		KTEST_CASE_EQ(t, c.name, files, 17);
		KTEST_CASE_EQ(t, c.name, show_tunable(&d, "slice_idle", buf), true);
		KTEST_CASE_EQ(t, c.name, strcmp(buf, c.slice_idle), 0);
		{
			MutexGuard guard(d.q->sysfs_lock);
			elv_unregister_queue(d.q);
		}
		kobject_del(&d.q->kobj);
		sq_exit(&d);
	}
}

/*
 * "elevator=NAME" at boot: a queue set up afterwards starts with that
 * scheduler, or with cfq when none has the name. The boot says which to
 * expect with "ktest_elevator_want=NAME".
 */
void boot_option_names_the_default(struct ktest *t)
{
	constexpr char marker[] = " ktest_elevator_want=";
	const char *want = strstr(saved_command_line, marker);

	if (!want)
		KTEST_SKIP(t, "boot without ktest_elevator_want=");
	want += sizeof(marker) - 1;
	size_t len = strcspn(want, " ");
	struct sq_disk d;

	KTEST_ASSERT(t, sq_init(&d, nullptr));
	const char *name = d.q->elevator->type->elevator_name;
	if (strlen(name) != len || strncmp(name, want, len))
		ktest_fail(t, __FILE__, __LINE__, "a new queue has \"%s\", not \"%.*s\"", name, (int)len, want);
	sq_exit(&d);
}

struct reader_args {
	struct sq_disk *d;
	struct page *page;
	sector_t base;
	int reads;
	bool finished;
	int ended;
	struct completion *go;	/* both start together */
	struct cgroup_subsys_state *css;	/* the io control group of its bios, if any */
};

void reader_end(struct bio *bio)
{
	complete(static_cast<struct completion *>(bio->bi_private));
	bio_put(bio);
}

/* A sequential reader with one request in flight at a time, as a program reading a file. */
int reader_fn(void *data)
{
	auto *r = static_cast<struct reader_args *>(data);

	wait_for_completion(r->go);
	for (int i = 0; i < r->reads; i++) {
		DECLARE_COMPLETION_ONSTACK(done);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);

		if (!bio)
			break;
		bio->bi_bdev = &r->d->bdev;
		bio->bi_iter.bi_sector = r->base + (sector_t)i * 8;
		bio->bi_end_io = reader_end;
		bio->bi_private = &done;
		bio->bi_css = r->css;
		bio_set_op_attrs(bio, REQ_OP_READ, 0);
		bio_add_page(bio, r->page, 4096, 0);
		generic_make_request(bio);
		wait_for_completion(&done);
		r->ended++;
	}
	__atomic_store_n(&r->finished, true, __ATOMIC_RELEASE);
	return 0;
}

/*
 * Two sequential readers of their own halves of the disk. cfq gives each
 * its own queue and serves them in slices, idling for the next request of
 * the one in service: the driver sees long runs of one reader, and while
 * both read neither is starved. noop takes them as they come (short runs).
 * The disk ends a request per jiffy, so the readers wait on the disk, not on
 * the processor. Verdicts count requests in the driver's log.
 */
void cfq_two_readers(struct ktest *t)
{
	constexpr int READS = 100;
	/* The halves lie farther apart than cfq's "close" distance (8192 sectors), which would let one preempt the other. */
	constexpr sector_t READER_DISK = 32768;

	struct Case {
		const char *sched;
		int min_avg_run;	/* requests per run of one reader, on average */
		int max_avg_run;
	} cases[] = {
		{"cfq", 4, 1000},	/* a 100 ms slice holds about 25 requests of 4 ms */
		{"noop", 1, 2},		/* one each, in turn */
	};
	for (auto &c : cases) {
		struct sq_disk d;
		struct reader_args r[2] = {};
		struct completion go;

		init_completion(&go);

		KTEST_ASSERT(t, sq_init(&d, c.sched, READER_DISK));
		d.async = true;
		d.slow = true;
		for (int i = 0; i < 2; i++) {
			r[i].d = &d;
			r[i].page = alloc_page(GFP_KERNEL);
			r[i].base = (sector_t)i * (READER_DISK / 2);
			r[i].reads = READS;
			r[i].go = &go;
			KTEST_ASSERT(t, r[i].page);
		}
		struct task_struct *tsk[2];
		for (int i = 0; i < 2; i++) {
			tsk[i] = kthread_run(reader_fn, &r[i], "cfqreader%d", i);
			KTEST_ASSERT(t, !IS_ERR(tsk[i]));
		}
		complete_all(&go);
		for (int k = 0; k < 6000 && !(__atomic_load_n(&r[0].finished, __ATOMIC_ACQUIRE) &&
					      __atomic_load_n(&r[1].finished, __ATOMIC_ACQUIRE)); k++)
			msleep(5);
		KTEST_ASSERT(t, r[0].finished && r[1].finished);
		KTEST_CASE_EQ(t, c.sched, r[0].ended + r[1].ended, 2 * READS);
		/* Runs and shares while both were reading: up to the first time one reader had all it asked. */
		int served[2] = {0, 0}, runs = 0, prev = -1, both = 0;
		for (int i = 0; i < d.log->n; i++) {
			const int who = d.log->starts[i] >= READER_DISK / 2;
			served[who]++;
			if (who != prev)
				runs++;
			prev = who;
			both = i + 1;
			if (served[0] == READS || served[1] == READS)
				break;
		}
		const int avg = runs ? both / runs : 0;
		if (avg < c.min_avg_run || avg > c.max_avg_run)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d requests in %d runs while both read", c.sched, both,
				   runs);
		const int fewer = served[0] < served[1] ? served[0] : served[1];
		if (fewer * 4 < both)
			ktest_fail(t, __FILE__, __LINE__, "%s: one reader got %d of %d requests", c.sched, fewer, both);
		sq_exit(&d);
		for (auto &x : r)
			__free_page(x.page);
	}
}

/*
 * An io control group of the test's own: the controller's record with the
 * policies' data, a parent, and no reference counting (nothing of the
 * cgroup file system behind it).
 */
struct blkcg *test_blkcg(u64 serial_nr, unsigned int weight)
{
	struct cgroup_subsys_state *css = io_cgrp_subsys.css_alloc(&blkcg_root.css);

	if (IS_ERR_OR_NULL(css))
		return nullptr;
	css->flags = CSS_NO_REF | CSS_ONLINE;
	css->parent = &blkcg_root.css;
	css->serial_nr = serial_nr;
	struct blkcg *blkcg = css_to_blkcg(css);
	auto *cgd = container_of(blkcg_to_cpd(blkcg, &blkcg_policy_cfq), struct cfq_group_data, cpd);
	cgd->weight = cgd->leaf_weight = weight;
	return blkcg;
}

void test_blkcg_free(struct blkcg *blkcg)
{
	io_cgrp_subsys.css_offline(&blkcg->css);
	io_cgrp_subsys.css_free(&blkcg->css);
}

/*
 * Two sequential readers, each in a control group of its own, on cfq: while
 * both read, the driver serves each group's requests in proportion to its
 * weight (time slices of a disk that ends one request per tick, so time is
 * requests). Verdicts count requests in the driver's log up to the moment
 * the first reader has all it asked; the shares are judged where the suite
 * runs by name (its boot keeps guest time deterministic).
 */
void cfq_group_weights(struct ktest *t)
{
	constexpr int READS = 150;
	constexpr sector_t READER_DISK = 32768;
	struct Case {
		unsigned int weight[2];
		int min_ratio_x10, max_ratio_x10;	/* served[0] / served[1], tenfold */
	} cases[] = {
		{{400, 100}, 25, 60},
		{{100, 100}, 6, 16},
		{{100, 300}, 2, 6},
	};
	for (auto &c : cases) {
		struct sq_disk d;
		struct reader_args r[2] = {};
		struct blkcg *groups[2];
		struct completion go;
		char name[32];

		snprintf(name, sizeof(name), "%u:%u", c.weight[0], c.weight[1]);
		init_completion(&go);
		KTEST_ASSERT(t, sq_init(&d, "cfq", READER_DISK));
		d.async = true;
		d.slow = true;
		for (int i = 0; i < 2; i++) {
			groups[i] = test_blkcg(1000000 + 2 * (u64)(&c - cases) + (u64)i, c.weight[i]);
			KTEST_ASSERT(t, groups[i]);
			r[i].d = &d;
			r[i].page = alloc_page(GFP_KERNEL);
			r[i].base = (sector_t)i * (READER_DISK / 2);
			r[i].reads = READS;
			r[i].go = &go;
			r[i].css = &groups[i]->css;
			KTEST_ASSERT(t, r[i].page);
		}
		struct task_struct *tsk[2];
		for (int i = 0; i < 2; i++) {
			tsk[i] = kthread_run(reader_fn, &r[i], "cfqgroup%d", i);
			KTEST_ASSERT(t, !IS_ERR(tsk[i]));
		}
		complete_all(&go);
		for (int k = 0; k < 12000 && !(__atomic_load_n(&r[0].finished, __ATOMIC_ACQUIRE) &&
					       __atomic_load_n(&r[1].finished, __ATOMIC_ACQUIRE)); k++)
			msleep(5);
		KTEST_ASSERT(t, r[0].finished && r[1].finished);
		KTEST_CASE_EQ(t, name, r[0].ended + r[1].ended, 2 * READS);
		int served[2] = {0, 0};
		for (int i = 0; i < d.log->n; i++) {
			served[d.log->starts[i] >= READER_DISK / 2]++;
			if (served[0] == READS || served[1] == READS)
				break;
		}
		const int ratio_x10 = served[1] ? served[0] * 10 / served[1] : 1000;
		/* Shares are time shares: judged only in the suite's own boot, on guest time. */
		if (ktest_named("elevator") && (ratio_x10 < c.min_ratio_x10 || ratio_x10 > c.max_ratio_x10))
			ktest_fail(t, __FILE__, __LINE__, "weights %s: served %d and %d while both read", name,
				   served[0], served[1]);
		/* Each group's own statistics saw its reader's requests. */
		for (int i = 0; i < 2; i++) {
			SpinLockIrq guard(*d.q->queue_lock);
			struct blkcg_gq *blkg = blkg_lookup_slowpath(groups[i], d.q, false);
			KTEST_ASSERT(t, blkg);
			struct blkg_rwstat ios = blkg_rwstat_read(&blkg->stat_ios);
			KTEST_CASE_EQ(t, name, atomic64_read(&ios.aux_cnt[BLKG_RWSTAT_READ]), READS);
		}
		sq_exit(&d);
		for (int i = 0; i < 2; i++) {
			__free_page(r[i].page);
			test_blkcg_free(groups[i]);
		}
	}
}

struct submitter_args {
	struct sq_disk *d;
	struct page *page;
	struct cgroup_subsys_state *css;
	sector_t base;
	int bios;
	int submitted;
};

/* Writes far enough apart not to merge, each a request of its own. */
int submitter_fn(void *data)
{
	auto *s = static_cast<struct submitter_args *>(data);

	for (int i = 0; i < s->bios; i++) {
		struct bio *bio = make_bio(s->d, s->page, REQ_OP_WRITE, 0, s->base + (sector_t)i * 64, 8);

		if (!bio)
			break;
		bio->bi_css = s->css;
		generic_make_request(bio);
		__atomic_add_fetch(&s->submitted, 1, __ATOMIC_RELEASE);
	}
	return 0;
}

bool wait_submitted(struct submitter_args *s, int want)
{
	for (int i = 0; i < 500 && __atomic_load_n(&s->submitted, __ATOMIC_ACQUIRE) < want; i++)
		msleep(20);
	return __atomic_load_n(&s->submitted, __ATOMIC_ACQUIRE) >= want;
}

/*
 * Each control group allocates requests from its own list: a group that
 * used up its requests (its writer sleeps for one) does not hold up a
 * writer of another group, and the sleeper goes on once requests are freed.
 */
void request_lists_per_group(struct ktest *t)
{
	constexpr int LIMIT = 4;
	struct sq_disk d;
	struct submitter_args a = {}, b = {};
	struct blkcg *ga = test_blkcg(2000001, 100), *gb = test_blkcg(2000002, 100);

	KTEST_ASSERT(t, ga && gb);
	/* The writer that fills its list may go on as a batcher for a while, to half again the limit at most. */
	constexpr int CAP = LIMIT * 3 / 2;
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	KTEST_EXPECT_EQ(t, blk_update_nr_requests(d.q, LIMIT), 0);
	d.hold = true;
	__atomic_store_n(&ended, 0, __ATOMIC_RELAXED);
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	a = {&d, page, &ga->css, 0, CAP + 3, 0};
	b = {&d, page, &gb->css, 2048, 1, 0};
	struct task_struct *ta = kthread_run(submitter_fn, &a, "rlgroupa");
	KTEST_ASSERT(t, !IS_ERR(ta));
	KTEST_EXPECT(t, wait_submitted(&a, LIMIT));
	struct task_struct *tb = kthread_run(submitter_fn, &b, "rlgroupb");
	KTEST_ASSERT(t, !IS_ERR(tb));
	KTEST_EXPECT(t, wait_submitted(&b, 1));
	/* a's writer is still waiting for a request of its own group (how far its batch went depends on time). */
	const int a_now = __atomic_load_n(&a.submitted, __ATOMIC_ACQUIRE);
	KTEST_EXPECT(t, a_now >= LIMIT && a_now <= CAP);
	d.hold = false;
	pull_all(&d);
	KTEST_EXPECT(t, wait_submitted(&a, CAP + 3));
	KTEST_EXPECT(t, wait_ended(CAP + 3 + 1));
	sq_exit(&d);
	__free_page(page);
	test_blkcg_free(ga);
	test_blkcg_free(gb);
}

/* Entries on a queue's list of I/O-context records. */
int icq_count(struct request_queue *q)
{
	int n = 0;
	struct io_cq *icq;

	SpinLockIrq guard(*q->queue_lock);
	list_for_each_entry(icq, &q->icq_list, q_node)
		n++;
	return n;
}

/*
 * Giving another task an I/O context: none for a task on its way out, one
 * for a live task; a second creation keeps the context already installed,
 * and getting it takes a reference on that very one.
 */
void task_io_context_creation(struct ktest *t)
{
	static struct completion go;
	init_completion(&go);
	struct task_struct *task = kthread_run(
		[](void *) -> int {
			wait_for_completion(&go);
			while (!kthread_should_stop())
				msleep(1);
			return 0;
		},
		nullptr, "ioc-create");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT(t, task->io_context == nullptr);
	static const struct {
		const char *what;
		bool exiting;
		int ret;
		bool installed;
	} cases[] = {
		{"exiting task", true, -EBUSY, false},
		{"live task", false, 0, true},
		{"task that has one", false, 0, true},
	};
	struct io_context *first = nullptr;
	for (const auto &c : cases) {
		/* The task sleeps in its wait: nothing else touches its flags meanwhile. */
		if (c.exiting)
			task->flags |= PF_EXITING;
		KTEST_CASE_EQ(t, c.what, create_task_io_context(task, GFP_KERNEL, NUMA_NO_NODE), c.ret);
		if (c.exiting)
			task->flags &= ~PF_EXITING;
		KTEST_CASE_EQ(t, c.what, task->io_context != nullptr, c.installed);
		if (!first)
			first = task->io_context;
		KTEST_CASE_EQ(t, c.what, task->io_context == first, true);
	}
	if (first) {
		KTEST_EXPECT_EQ(t, atomic_long_read(&first->refcount), 1);
		struct io_context *ioc = get_task_io_context(task, GFP_KERNEL, NUMA_NO_NODE);
		KTEST_EXPECT(t, ioc == first);
		KTEST_EXPECT_EQ(t, atomic_long_read(&first->refcount), 2);
		put_io_context(ioc);
	}
	complete(&go);
	kthread_stop(task);
}

/*
 * The counts of a context balance over process creation: a child sharing
 * the context (CLONE_IO) adds a task, an active user and a reference, all
 * gone with it; a child of its own leaves the parent's counts alone. The
 * last reference dropped with the queue's lock held leaves the exited
 * record to the release work, which removes it once the lock is free.
 */
void io_context_counts_and_release(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	ended = 0;
	submit(&d, page, REQ_OP_READ, 0, 0, 8);
	KTEST_ASSERT(t, wait_ended(1));
	struct io_context *mine = current->io_context;
	KTEST_ASSERT(t, mine);
	const int active = atomic_read(&mine->active_ref), tasks = atomic_read(&mine->nr_tasks);
	struct Count {
		int active, tasks;
	};
	struct Run {
		struct sq_disk *d;
		struct page *page;
		struct io_context *parent;
		Count parent_seen, own_seen;
		struct io_context *kept;	/* the child's own context, with a reference */
	};
	static const struct {
		const char *name;
		unsigned long flags;
		int dactive, dtasks;
	} children[] = {
		{"sharing the context", CLONE_IO, 1, 1},
		{"a context of its own", 0, 0, 0},
	};
	for (const auto &c : children) {
		Run run = {&d, page, mine, {}, {}, nullptr};
		auto fn = [](void *arg) -> int {
			auto *r = static_cast<Run *>(arg);
			struct io_context *p = r->parent;
			r->parent_seen = {atomic_read(&p->active_ref), atomic_read(&p->nr_tasks)};
			const int before = ended;
			submit(r->d, r->page, REQ_OP_READ, 0, 64, 8);
			wait_ended(before + 1);
			struct io_context *own = current->io_context;
			if (own && own != p) {
				r->own_seen = {atomic_read(&own->active_ref), atomic_read(&own->nr_tasks)};
				get_io_context(own);
				r->kept = own;
			}
			do_exit(0);
		};
		pid_t pid = kernel_thread(fn, &run, c.flags | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		int status = 0;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		kernel_wait4(pid, &status, 0, nullptr);
		set_fs(old);
		KTEST_CASE_EQ(t, c.name, run.parent_seen.active, active + c.dactive);
		KTEST_CASE_EQ(t, c.name, run.parent_seen.tasks, tasks + c.dtasks);
		/* The reaped child may still be on its way out: its context goes last. */
		for (int i = 0; i < 100 && atomic_read(&mine->nr_tasks) != tasks; i++)
			msleep(10);
		KTEST_CASE_EQ(t, c.name, atomic_read(&mine->active_ref), active);
		KTEST_CASE_EQ(t, c.name, atomic_read(&mine->nr_tasks), tasks);
		KTEST_CASE_EQ(t, c.name, run.kept != nullptr, c.flags != CLONE_IO);
		if (!run.kept)
			continue;
		struct io_context *ioc = run.kept;
		KTEST_CASE_EQ(t, c.name, run.own_seen.active, 1);
		KTEST_CASE_EQ(t, c.name, run.own_seen.tasks, 1);
		/* Gone with its task (and cfq's hold of it with the slice): our reference, a linked exited record. */
		for (int i = 0; i < 100 && (atomic_read(&ioc->nr_tasks) || atomic_long_read(&ioc->refcount) != 1); i++)
			msleep(10);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&ioc->refcount), 1L);
		KTEST_CASE_EQ(t, c.name, atomic_read(&ioc->active_ref), 0);
		KTEST_CASE_EQ(t, c.name, atomic_read(&ioc->nr_tasks), 0);
		KTEST_CASE_EQ(t, c.name, icq_count(d.q), 2);
		int linked = 0;
		unsigned int flags = 0;
		spin_lock_irq(d.q->queue_lock);
		struct io_cq *icq;
		list_for_each_entry(icq, &d.q->icq_list, q_node) {
			if (icq->ioc == ioc)
				flags = icq->flags;
		}
		put_io_context(ioc);
		list_for_each_entry(icq, &d.q->icq_list, q_node)
			linked++;
		spin_unlock_irq(d.q->queue_lock);
		KTEST_CASE_EQ(t, c.name, flags & ICQ_EXITED, (unsigned int)ICQ_EXITED);
		KTEST_CASE_EQ(t, c.name, linked, 2);
		for (int i = 0; i < 100 && icq_count(d.q) != 1; i++)
			msleep(10);
		KTEST_CASE_EQ(t, c.name, icq_count(d.q), 1);
		spin_lock_irq(d.q->queue_lock);
		const bool still_mine = ioc_lookup_icq(mine, d.q) != nullptr;
		spin_unlock_irq(d.q->queue_lock);
		KTEST_CASE_EQ(t, c.name, still_mine, true);
	}
	sq_exit(&d);
	__free_page(page);
}

/*
 * A caller that may not sleep gets its request on a cfq queue with the
 * scheduler's record made for it, and making the record warns of nothing.
 */
void atomic_request_makes_its_record(struct ktest *t)
{
	struct sq_disk d;

	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	const bool clean = !test_taint(TAINT_WARN);
	KTEST_EXPECT_EQ(t, icq_count(d.q), 0);
	struct request *rq = blk_get_request(d.q, REQ_OP_READ, GFP_NOWAIT);
	KTEST_ASSERT(t, !IS_ERR(rq));
	KTEST_EXPECT(t, rq->elv.icq != nullptr);
	KTEST_EXPECT_EQ(t, icq_count(d.q), 1);
	blk_put_request(rq);
	/* Only meaningful on a boot that had not warned already. */
	if (clean)
		KTEST_EXPECT(t, !test_taint(TAINT_WARN));
	sq_exit(&d);
}

/*
 * I/O contexts and priorities: a child sharing the suite's context
 * (CLONE_IO) adds no record on a cfq queue it reads from, one with its own
 * context adds one, and a set priority is inherited; a switch away from cfq
 * drops every record; ioprio_set refuses what is out of range and
 * ioprio_best ranks values, class none counting as best-effort 4.
 */
void io_contexts_and_priorities(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	ended = 0;
	submit(&d, page, REQ_OP_READ, 0, 0, 8);
	KTEST_ASSERT(t, wait_ended(1));
	KTEST_ASSERT(t, current->io_context);
	KTEST_EXPECT_EQ(t, icq_count(d.q), 1);
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3)), 0);
	KTEST_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
	struct Child {
		const char *name;
		unsigned long flags;
		int records;	/* on the queue after the child's read */
	} children[] = {
		{"sharing the context", CLONE_IO, 1},
		{"a context of its own", 0, 2},
	};
	for (auto &c : children) {
		struct Run {
			struct sq_disk *d;
			struct page *page;
			int prio;
			bool shared;
			int records;
			struct io_context *parent;
		} run = {&d, page, -1, false, -1, current->io_context};
		auto fn = [](void *arg) -> int {
			auto *r = static_cast<Run *>(arg);
			r->prio = sys_ioprio_get(IOPRIO_WHO_PROCESS, 0);
			const int before = ended;
			submit(r->d, r->page, REQ_OP_READ, 0, 64, 8);
			if (wait_ended(before + 1))
				r->records = icq_count(r->d->q);
			r->shared = current->io_context == r->parent;
			do_exit(0);
		};
		pid_t pid = kernel_thread(fn, &run, c.flags | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		int status = 0;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		kernel_wait4(pid, &status, 0, nullptr);
		set_fs(old);
		KTEST_CASE_EQ(t, c.name, run.prio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
		KTEST_CASE_EQ(t, c.name, run.shared, c.flags == CLONE_IO);
		KTEST_CASE_EQ(t, c.name, run.records, c.records);
		/* The child's own context went with its last reference, and its record with it. */
		for (int i = 0; i < 100 && icq_count(d.q) != 1; i++)
			msleep(10);
		KTEST_CASE_EQ(t, c.name, icq_count(d.q), 1);
	}
	KTEST_EXPECT_EQ(t, elevator_change(d.q, "deadline"), 0);
	KTEST_EXPECT_EQ(t, icq_count(d.q), 0);
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, 0), 0);
	sq_exit(&d);
	__free_page(page);

	struct Set {
		const char *name;
		int which, who, ioprio;
		long ret;
	} sets[] = {
		{"best-effort 8", IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 8), -EINVAL},
		{"none with a level", IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 1), -EINVAL},
		{"class 5", IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(5, 0), -EINVAL},
		{"which 4", 4, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0), -EINVAL},
		{"no such process", IOPRIO_WHO_PROCESS, 0x7ffffff0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0), -ESRCH},
		{"idle takes any level", IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 100), 0},
		{"back to none", IOPRIO_WHO_PROCESS, 0, 0, 0},
	};
	for (auto &c : sets)
		KTEST_CASE_EQ(t, c.name, sys_ioprio_set(c.which, c.who, c.ioprio), c.ret);
	KTEST_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_USER, 54321), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_ioprio_get(7, 0), -EINVAL);

	struct Best {
		int a, b, want;
	} best[] = {
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3)},
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4)},
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7)},
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7)},
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2)},
	};
	for (auto &c : best) {
		KTEST_CASE_EQ(t, "a, b", ioprio_best((unsigned short)c.a, (unsigned short)c.b), c.want);
		KTEST_CASE_EQ(t, "b, a", ioprio_best((unsigned short)c.b, (unsigned short)c.a), c.want);
	}
}

/*
 * The queues of one task's context on cfq, request by request: a bio of
 * another control group empties both slots and the next requests get queues
 * of that group; a new I/O priority (or, with class none, the task's nice
 * value) moves the async slot to the group's shared queue of that class and
 * level at the next request, and reaches the sync queue at its next request.
 * Once the requests are freed, a sync queue is held by its slot alone and a
 * shared async queue by its slot and its group.
 */
void cfq_context_queues(struct ktest *t)
{
	constexpr int BE = IOPRIO_CLASS_BE, RT = IOPRIO_CLASS_RT, IDLE = IOPRIO_CLASS_IDLE;
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);
	struct blkcg *ga = test_blkcg(3000001, 500), *gb = test_blkcg(3000002, 500);

	KTEST_ASSERT(t, page && ga && gb);
	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	struct Step {
		const char *name;
		struct blkcg *group;
		int ioprio;	/* set before the bio */
		long nice;
		bool sync;
		bool moved;	/* the other slot was emptied by the group change */
		int klass, level;	/* of the queue in the slot */
	} steps[] = {
		{"a read in a", ga, 0, 0, true, false, BE, 4},
		{"a write in a", ga, 0, 0, false, false, BE, 4},
		{"a read in b", gb, 0, 0, true, true, BE, 4},
		{"a write in b", gb, 0, 0, false, false, BE, 4},
		{"best-effort 2: a write", gb, IOPRIO_PRIO_VALUE(BE, 2), 0, false, false, BE, 2},
		{"best-effort 2: a read", gb, IOPRIO_PRIO_VALUE(BE, 2), 0, true, false, BE, 2},
		{"idle: a read", gb, IOPRIO_PRIO_VALUE(IDLE, 0), 0, true, false, IDLE, 7},
		{"idle: a write", gb, IOPRIO_PRIO_VALUE(IDLE, 0), 0, false, false, IDLE, 7},
		{"real-time 1 in a: a write", ga, IOPRIO_PRIO_VALUE(RT, 1), 0, false, true, RT, 1},
		{"none at nice 19: a read", ga, 0, 19, true, false, BE, 7},
		{"none at nice 19: a write", ga, 0, 19, false, false, BE, 7},
	};
	const long nice0 = task_nice(current);
	const long ioprio0 = sys_ioprio_get(IOPRIO_WHO_PROCESS, 0);
	ended = 0;
	int n = 0;
	for (auto &c : steps) {
		set_user_nice(current, c.nice);
		KTEST_CASE_EQ(t, c.name, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, c.ioprio), 0);
		struct bio *bio = make_bio(&d, page, c.sync ? REQ_OP_READ : REQ_OP_WRITE, 0, (sector_t)n * 64, 8);
		KTEST_ASSERT(t, bio);
		bio->bi_css = &c.group->css;
		generic_make_request(bio);
		KTEST_CASE_EQ(t, c.name, wait_ended(++n), true);
		for (int i = 0; i < 100 && READ_ONCE(d.q->nr_rqs_elvpriv); i++)
			msleep(10);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(d.q->nr_rqs_elvpriv), 0u);

		SpinLockIrq guard(*d.q->queue_lock);
		struct io_cq *icq = ioc_lookup_icq(current->io_context, d.q);
		KTEST_ASSERT(t, icq);
		auto *cic = container_of(icq, struct cfq_io_cq, icq);
		struct blkcg_gq *blkg = blkg_lookup_slowpath(c.group, d.q, false);
		KTEST_ASSERT(t, blkg);
		auto *cfqg = container_of(blkg_to_pd(blkg, &blkcg_policy_cfq), struct cfq_group, pd);
		struct cfq_queue *cfqq = cic->cfqq[c.sync];
		KTEST_ASSERT(t, cfqq);
		KTEST_CASE_EQ(t, c.name, cfqq->cfqg == cfqg, true);
		KTEST_CASE_EQ(t, c.name, cfqq->ioprio_class, c.klass);
		KTEST_CASE_EQ(t, c.name, cfqq->ioprio, c.level);
		KTEST_CASE_EQ(t, c.name, cfqq->ref, c.sync ? 1 : 2);
		if (c.sync)
			KTEST_CASE_EQ(t, c.name, (cfqq->flags >> CFQ_CFQQ_FLAG_idle_window) & 1, c.klass == IDLE ? 0u : 1u);
		else
			KTEST_CASE_EQ(t, c.name, cfqq == (c.klass == IDLE ? cfqg->async_idle_cfqq
						 : cfqg->async_cfqq[c.klass == RT ? 0 : 1][c.level]), true);
		if (c.moved)
			KTEST_CASE_EQ(t, c.name, cic->cfqq[!c.sync] == nullptr, true);
	}
	set_user_nice(current, nice0);
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, (int)ioprio0), 0);
	sq_exit(&d);
	__free_page(page);
	test_blkcg_free(ga);
	test_blkcg_free(gb);
}

struct class_submitter {
	struct sq_disk *d;
	struct page *page;
	struct cgroup_subsys_state *css;	/* none: the root group */
	int ioprio;
	sector_t sector;
	bool done;
};

/* One read and one write at a priority of its own, from a context of its own. */
int class_submitter_fn(void *data)
{
	auto *s = static_cast<struct class_submitter *>(data);

	if (!sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, s->ioprio)) {
		for (int write = 0; write < 2; write++) {
			struct bio *bio = make_bio(s->d, s->page, write ? REQ_OP_WRITE : REQ_OP_READ, 0,
						   s->sector + (sector_t)write * 512, 8);
			if (!bio)
				break;
			bio->bi_css = s->css;
			generic_make_request(bio);
		}
	}
	__atomic_store_n(&s->done, true, __ATOMIC_RELEASE);
	return 0;
}

/*
 * Draining cfq, as a scheduler switch does: with a sync and an async queue
 * of each class (real-time, best-effort, idle) in two groups waiting, one
 * forced dispatch hands every request to the driver's list and leaves no
 * queue busy and no group active; once the driver has served them, nothing
 * is counted at the driver or in flight.
 */
void cfq_forced_dispatch_drains(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);
	struct blkcg *ga = test_blkcg(3000101, 500);

	KTEST_ASSERT(t, page && ga);
	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	d.hold = true;
	const int prios[] = {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4),
			     IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)};
	constexpr int N = 2 * ARRAY_SIZE(prios);	/* submitters: each class in each group */
	struct class_submitter s[N] = {};
	ended = 0;
	for (int i = 0; i < N; i++) {
		s[i] = {&d, page, i & 1 ? &ga->css : nullptr, prios[i / 2], (sector_t)i * 64, false};
		KTEST_ASSERT(t, !IS_ERR(kthread_run(class_submitter_fn, &s[i], "cfqclass%d", i)));
	}
	for (int i = 0; i < N; i++)
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return __atomic_load_n(&s[i].done, __ATOMIC_ACQUIRE); }));
	auto *cfqd = (struct cfq_data *)d.q->elevator->elevator_data;
	{
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT_EQ(t, cfqd->busy_queues, (unsigned int)(2 * N));
		KTEST_EXPECT_EQ(t, cfqd->busy_sync_queues, (unsigned int)N);
		KTEST_EXPECT_EQ(t, cfqd->rq_queued, 2 * N);
		KTEST_EXPECT_EQ(t, cfqd->grp_service_tree.count, 2u);
		KTEST_EXPECT_EQ(t, d.q->elevator->type->ops.elevator_dispatch_fn(d.q, 1), 2 * N);
		KTEST_EXPECT_EQ(t, cfqd->busy_queues, 0u);
		KTEST_EXPECT_EQ(t, cfqd->busy_sync_queues, 0u);
		KTEST_EXPECT_EQ(t, cfqd->rq_queued, 0);
		KTEST_EXPECT_EQ(t, cfqd->grp_service_tree.count, 0u);
		KTEST_EXPECT(t, RB_EMPTY_ROOT(&cfqd->grp_service_tree.rb));
		KTEST_EXPECT(t, cfqd->active_queue == nullptr);
		KTEST_EXPECT_EQ(t, cfqd->root_group->nr_cfqq, 0);
		KTEST_EXPECT_EQ(t, cfqd->root_group->nr_active, 0);
		KTEST_EXPECT_EQ(t, cfqd->rq_in_flight[0], N);
		KTEST_EXPECT_EQ(t, cfqd->rq_in_flight[1], N);
		KTEST_EXPECT_EQ(t, d.q->elevator->type->ops.elevator_dispatch_fn(d.q, 1), 0);
	}
	d.hold = false;
	pull_all(&d);
	KTEST_EXPECT(t, wait_ended(2 * N));
	{
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT_EQ(t, cfqd->rq_in_driver, 0);
		KTEST_EXPECT_EQ(t, cfqd->rq_in_flight[0] + cfqd->rq_in_flight[1], 0);
		KTEST_EXPECT_EQ(t, cfqd->root_group->dispatched, 0);
	}
	KTEST_EXPECT_EQ(t, d.log->n, 2 * N);
	sq_exit(&d);
	__free_page(page);
	test_blkcg_free(ga);
}

/*
 * An idle-class task's reads and writes on cfq, the test acting as the
 * driver: each of its two queues has one request at the driver at most,
 * and an expired deadline does not take a second one there. The queue
 * gives up its slice after each request as the other one is busy, so
 * each is made active again while its first request is still out.
 */
void cfq_idle_class_one_request(struct ktest *t)
{
	constexpr int N = 4;
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	const long ioprio0 = sys_ioprio_get(IOPRIO_WHO_PROCESS, 0);
	struct Case {
		const char *name;
		const char *fifo_expire;	/* ms, both directions */
		int sleep_ms;			/* before the driver looks */
	} cases[] = {
		{"deadlines still ahead", "1000", 0},
		{"deadlines passed", "1", 20},
	};
	for (auto &c : cases) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "cfq"));
		d.hold = true;
		KTEST_CASE_EQ(t, c.name, set_tunable(&d, "fifo_expire_sync", c.fifo_expire), (ssize_t)strlen(c.fifo_expire));
		KTEST_CASE_EQ(t, c.name, set_tunable(&d, "fifo_expire_async", c.fifo_expire), (ssize_t)strlen(c.fifo_expire));
		KTEST_CASE_EQ(t, c.name, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)), 0);
		ended = 0;
		for (int i = 0; i < N; i++) {
			submit(&d, page, REQ_OP_READ, 0, (sector_t)i * 64, 8);
			submit(&d, page, REQ_OP_WRITE, 0, 1024 + (sector_t)i * 64, 8);
		}
		msleep(c.sleep_ms);
		struct request *out[2 * N];
		int n = 0, reads = 0, writes = 0;
		{
			SpinLockIrq guard(*d.q->queue_lock);
			struct request *rq;
			while (n < 2 * N && (rq = blk_peek_request(d.q))) {
				blk_start_request(rq);
				out[n++] = rq;
				if (rq_data_dir(rq))
					writes++;
				else
					reads++;
			}
		}
		KTEST_CASE_EQ(t, c.name, n >= 1, true);
		KTEST_CASE_EQ(t, c.name, reads <= 1, true);
		KTEST_CASE_EQ(t, c.name, writes <= 1, true);
		{
			SpinLockIrq guard(*d.q->queue_lock);
			for (int i = 0; i < n; i++)
				__blk_end_request_all(out[i], 0);
		}
		d.hold = false;
		pull_all(&d);
		KTEST_CASE_EQ(t, c.name, wait_ended(2 * N), true);
		KTEST_CASE_EQ(t, c.name, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, (int)ioprio0), 0);
		sq_exit(&d);
	}
	__free_page(page);
}

/*
 * Two tasks of their own I/O contexts reading interleaved blocks of one
 * area: cfq finds each the other's close cooperator and merges their sync
 * queues into one, shared and marked coop. When both then read far apart,
 * the shared queue turns seeky, is marked for splitting when its slice ends,
 * and is split at the next allocations: one task keeps it (and gives it its
 * pid), the other gets a queue of its own.
 */
struct coop_reader {
	struct sq_disk *d;
	struct page *page;
	int id;
	struct completion *go, *next;
	struct cfq_queue *slot[2];	/* the sync slot after each phase */
	pid_t slot_pid[2];
	bool coop[2];
	bool phase_done[2];
	int ended;
	pid_t pid;
};

constexpr int COOP_READS = 32;

int coop_reader_fn(void *data)
{
	auto *r = static_cast<struct coop_reader *>(data);

	r->pid = current->pid;
	wait_for_completion(r->go);
	for (int phase = 0; phase < 2; phase++) {
		for (int i = 0; i < COOP_READS; i++) {
			/* First neighbouring blocks in turn with the other task, then places 1 MiB apart. */
			const sector_t sector = phase == 0 ? (sector_t)(2 * i + r->id) * 8
							   : (sector_t)((i * 7 + r->id * 3) % 31) * 2048;
			DECLARE_COMPLETION_ONSTACK(done);
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);

			if (!bio)
				break;
			bio->bi_bdev = &r->d->bdev;
			bio->bi_iter.bi_sector = sector;
			bio->bi_end_io = reader_end;
			bio->bi_private = &done;
			bio_set_op_attrs(bio, REQ_OP_READ, 0);
			bio_add_page(bio, r->page, 4096, 0);
			generic_make_request(bio);
			wait_for_completion(&done);
			r->ended++;
		}
		{
			SpinLockIrq guard(*r->d->q->queue_lock);
			struct io_cq *icq = ioc_lookup_icq(current->io_context, r->d->q);
			struct cfq_queue *cfqq = icq ? container_of(icq, struct cfq_io_cq, icq)->cfqq[1] : nullptr;

			r->slot[phase] = cfqq;
			r->slot_pid[phase] = cfqq ? cfqq->pid : 0;
			r->coop[phase] = cfqq && (cfqq->flags & (1U << CFQ_CFQQ_FLAG_coop));
		}
		__atomic_store_n(&r->phase_done[phase], true, __ATOMIC_RELEASE);
		if (phase == 0)
			wait_for_completion(r->next);
	}
	return 0;
}

bool coop_phase_done(struct coop_reader *r, int phase)
{
	for (int k = 0; k < 2000; k++) {
		if (__atomic_load_n(&r[0].phase_done[phase], __ATOMIC_ACQUIRE) &&
		    __atomic_load_n(&r[1].phase_done[phase], __ATOMIC_ACQUIRE))
			return true;
		msleep(5);
	}
	return false;
}

void cfq_cooperating_queues(struct ktest *t)
{
	struct sq_disk d;
	struct coop_reader r[2] = {};
	struct completion go, next;

	init_completion(&go);
	init_completion(&next);
	KTEST_ASSERT(t, sq_init(&d, "cfq", 32 * 2048));
	d.async = true;
	d.slow = true;
	for (int i = 0; i < 2; i++) {
		r[i].d = &d;
		r[i].page = alloc_page(GFP_KERNEL);
		r[i].id = i;
		r[i].go = &go;
		r[i].next = &next;
		KTEST_ASSERT(t, r[i].page);
	}
	for (int i = 0; i < 2; i++)
		KTEST_ASSERT(t, !IS_ERR(kthread_run(coop_reader_fn, &r[i], "cfqcoop%d", i)));
	complete_all(&go);
	KTEST_ASSERT(t, coop_phase_done(r, 0));
	KTEST_EXPECT(t, r[0].slot[0] && r[0].slot[0] == r[1].slot[0]);
	KTEST_EXPECT(t, r[0].coop[0] && r[1].coop[0]);
	complete_all(&next);
	KTEST_ASSERT(t, coop_phase_done(r, 1));
	KTEST_EXPECT(t, r[0].slot[1] && r[1].slot[1] && r[0].slot[1] != r[1].slot[1]);
	/* One of them kept the shared queue. */
	KTEST_EXPECT(t, r[0].slot[1] == r[0].slot[0] || r[1].slot[1] == r[0].slot[0]);
	for (int i = 0; i < 2; i++) {
		KTEST_CASE_EQ(t, i ? "second" : "first", r[i].ended, 2 * COOP_READS);
		KTEST_CASE_EQ(t, i ? "second" : "first", r[i].coop[1], false);
		KTEST_CASE_EQ(t, i ? "second" : "first", r[i].slot_pid[1], r[i].pid);
	}
	sq_exit(&d);
	for (auto &x : r)
		__free_page(x.page);
}

/*
 * A context whose sync queue is to be merged into another context's (the
 * dispatcher found the two close and moved its reference over to the other
 * queue) moves to another control group before its next request: with its
 * queues it gives up the reference the pending merge took, so the other
 * queue is held by its own context alone again and goes when that one ends.
 */
struct merge_partner {
	struct sq_disk *d;
	struct page *page;
	struct cgroup_subsys_state *css;
	struct completion ready, release;
	struct cfq_queue *cfqq;	/* its sync queue */
	bool done;
};

int merge_partner_fn(void *data)
{
	auto *p = static_cast<struct merge_partner *>(data);
	DECLARE_COMPLETION_ONSTACK(read_done);
	struct bio *bio = make_bio(p->d, p->page, REQ_OP_READ, 0, 40000, 8);

	if (bio) {
		bio->bi_end_io = reader_end;
		bio->bi_private = &read_done;
		bio->bi_css = p->css;
		generic_make_request(bio);
		wait_for_completion(&read_done);
		SpinLockIrq guard(*p->d->q->queue_lock);
		struct io_cq *icq = ioc_lookup_icq(current->io_context, p->d->q);
		p->cfqq = icq ? container_of(icq, struct cfq_io_cq, icq)->cfqq[1] : nullptr;
	}
	complete(&p->ready);
	wait_for_completion(&p->release);
	__atomic_store_n(&p->done, true, __ATOMIC_RELEASE);
	return 0;
}

void cfq_group_change_ends_pending_merge(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);
	struct blkcg *ga = test_blkcg(3000021, 500), *gb = test_blkcg(3000022, 500);
	/* Off the stack: the partner may outlive a failed assertion. */
	auto *pp = (struct merge_partner *)kzalloc(sizeof(struct merge_partner), GFP_KERNEL);

	KTEST_ASSERT(t, page && ga && gb && pp);
	struct merge_partner &p = *pp;
	KTEST_ASSERT(t, sq_init(&d, "cfq", 32 * 2048));
	init_completion(&p.ready);
	init_completion(&p.release);
	p.d = &d;
	p.page = page;
	p.css = &ga->css;
	ended = 0;
	struct bio *bio = make_bio(&d, page, REQ_OP_READ, 0, 0, 8);
	KTEST_ASSERT(t, bio);
	bio->bi_css = &ga->css;
	generic_make_request(bio);
	KTEST_ASSERT(t, wait_ended(1));
	KTEST_ASSERT(t, !IS_ERR(kthread_run(merge_partner_fn, &p, "cfqpartner")));
	KTEST_ASSERT(t, wait_for_completion_timeout(&p.ready, 5 * HZ));
	for (int i = 0; i < 100 && READ_ONCE(d.q->nr_rqs_elvpriv); i++)
		msleep(10);
	struct cfq_io_cq *cic;
	{
		SpinLockIrq guard(*d.q->queue_lock);
		struct io_cq *icq = ioc_lookup_icq(current->io_context, d.q);
		KTEST_ASSERT(t, icq);
		cic = container_of(icq, struct cfq_io_cq, icq);
		struct cfq_queue *own = cic->cfqq[1];
		KTEST_ASSERT(t, own && p.cfqq && own != p.cfqq && !own->new_cfqq && !p.cfqq->new_cfqq);
		KTEST_EXPECT_EQ(t, p.cfqq->ref, 1);
		/* As the dispatcher sets a merge up: this context's reference goes along to the partner's queue. */
		own->new_cfqq = p.cfqq;
		p.cfqq->ref++;
	}
	bio = make_bio(&d, page, REQ_OP_READ, 0, 8, 8);
	KTEST_ASSERT(t, bio);
	bio->bi_css = &gb->css;
	generic_make_request(bio);
	KTEST_EXPECT(t, wait_ended(2));
	for (int i = 0; i < 100 && READ_ONCE(d.q->nr_rqs_elvpriv); i++)
		msleep(10);
	{
		SpinLockIrq guard(*d.q->queue_lock);
		KTEST_EXPECT(t, cic->cfqq[1] && cic->cfqq[1] != p.cfqq && !cic->cfqq[1]->new_cfqq);
		KTEST_EXPECT_EQ(t, p.cfqq->ref, 1);
	}
	complete(&p.release);
	for (int i = 0; i < 500 && !__atomic_load_n(&p.done, __ATOMIC_ACQUIRE); i++)
		msleep(10);
	KTEST_EXPECT(t, __atomic_load_n(&p.done, __ATOMIC_ACQUIRE));
	sq_exit(&d);
	__free_page(page);
	test_blkcg_free(ga);
	test_blkcg_free(gb);
	if (p.done)
		kfree(pp);
}

/*
 * ioprio_set's permission checks, from a task of user 1000 without
 * capabilities: the real-time class needs the administration capability;
 * a task of another user needs the nice capability, be it one of user 2000
 * that holds no more capabilities than the caller, or the suite's own (root)
 * task. The caller's own task and the classes that need nothing are set;
 * the other user's priority is left as it was.
 */
struct perm_run {
	pid_t root_task, other_user;
	struct completion target_ready, target_may_exit;
	long rets[8];
	bool ran;
};

/* Drops to uid with no capabilities. */
bool become_user(uid_t uid)
{
	struct cred *nc = prepare_creds();

	if (!nc)
		return false;
	nc->uid = nc->euid = nc->suid = nc->fsuid = KUIDT_INIT(uid);
	nc->cap_effective = CAP_EMPTY_SET;
	nc->cap_permitted = CAP_EMPTY_SET;
	commit_creds(nc);
	return true;
}

void ioprio_set_permissions(struct ktest *t)
{
	enum { SELF, ROOT_TASK, OTHER_USER };
	static const struct Case {
		const char *name;
		int target;
		int ioprio;
		long ret;
	} cases[] = {
		{"real-time for itself", SELF, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), -EPERM},
		{"best-effort for itself", SELF, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5), 0},
		{"idle for itself", SELF, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), 0},
		{"best-effort for another user", OTHER_USER, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1), -EPERM},
		{"idle for another user", OTHER_USER, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), -EPERM},
		{"best-effort for a root task", ROOT_TASK, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1), -EPERM},
	};
	static_assert(sizeof(cases) / sizeof(cases[0]) <= sizeof(perm_run::rets) / sizeof(long));
	struct perm_run run = {};

	run.root_task = task_pid_vnr(current);
	init_completion(&run.target_ready);
	init_completion(&run.target_may_exit);
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6)), 0);
	auto target_fn = [](void *arg) -> int {
		auto *r = static_cast<perm_run *>(arg);

		become_user(2000);
		complete(&r->target_ready);
		wait_for_completion(&r->target_may_exit);
		do_exit(0);
	};
	auto prober_fn = [](void *arg) -> int {
		auto *r = static_cast<perm_run *>(arg);
		const pid_t who[] = {0, r->root_task, r->other_user};

		if (!become_user(1000))
			do_exit(0);
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
			r->rets[i] = sys_ioprio_set(IOPRIO_WHO_PROCESS, who[cases[i].target], cases[i].ioprio);
		r->ran = true;
		do_exit(0);
	};
	pid_t target = kernel_thread(target_fn, &run, SIGCHLD);
	KTEST_ASSERT(t, target > 0);
	run.other_user = target;
	wait_for_completion(&run.target_ready);
	pid_t prober = kernel_thread(prober_fn, &run, SIGCHLD);
	int status = 0;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	if (prober > 0)
		kernel_wait4(prober, &status, 0, nullptr);
	/* Inherited from the suite's task, and not changed since. */
	const long target_prio = sys_ioprio_get(IOPRIO_WHO_PROCESS, target);
	complete(&run.target_may_exit);
	kernel_wait4(target, &status, 0, nullptr);
	set_fs(old);
	KTEST_ASSERT(t, prober > 0 && run.ran);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		KTEST_CASE_EQ(t, cases[i].name, run.rets[i], cases[i].ret);
	KTEST_EXPECT_EQ(t, target_prio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6));
	KTEST_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6));
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, 0), 0);
}

/*
 * ioprio_get for a process group answers the best of its members' values,
 * whichever member comes first: a leader of a new group and one member,
 * one best-effort level 2 and the other idle, in both arrangements. Both
 * run as a user of their own, and ioprio_set then reaches both through
 * the group and through the user, by id and as the caller's.
 */
constexpr uid_t GROUP_UID = 3000;

struct group_run {
	int leader_prio, member_prio;
	struct completion member_ready, member_may_exit;
	long group_self, group_by_id, member_seen;
	long set_group, member_after_group;
	long set_user, member_after_user, user_self, user_by_id, set_no_user;
	bool ran;
};

int group_member(void *arg)
{
	auto *r = static_cast<group_run *>(arg);

	sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, r->member_prio);
	complete(&r->member_ready);
	wait_for_completion(&r->member_may_exit);
	do_exit(0);
}

/* Leads a new process group of itself and one member, and asks for the group's priority. */
int group_leader(void *arg)
{
	auto *r = static_cast<group_run *>(arg);
	mm_segment_t old = get_fs();
	int status = 0;

	/* A user of its own, through setresuid: the user's record exists for the lookup by id. */
	if (sys_setpgid(0, 0) || sys_setresuid(GROUP_UID, GROUP_UID, GROUP_UID) ||
	    sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, r->leader_prio))
		do_exit(0);
	pid_t member = kernel_thread(group_member, r, SIGCHLD);
	if (member <= 0)
		do_exit(0);
	wait_for_completion(&r->member_ready);
	r->member_seen = sys_ioprio_get(IOPRIO_WHO_PROCESS, member);
	r->group_self = sys_ioprio_get(IOPRIO_WHO_PGRP, 0);
	r->group_by_id = sys_ioprio_get(IOPRIO_WHO_PGRP, task_pid_vnr(current));
	r->set_group = sys_ioprio_set(IOPRIO_WHO_PGRP, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5));
	r->member_after_group = sys_ioprio_get(IOPRIO_WHO_PROCESS, member);
	r->set_user = sys_ioprio_set(IOPRIO_WHO_USER, GROUP_UID, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1));
	r->member_after_user = sys_ioprio_get(IOPRIO_WHO_PROCESS, member);
	r->user_self = sys_ioprio_get(IOPRIO_WHO_USER, 0);
	r->user_by_id = sys_ioprio_get(IOPRIO_WHO_USER, GROUP_UID);
	r->set_no_user = sys_ioprio_set(IOPRIO_WHO_USER, 54321, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1));
	complete(&r->member_may_exit);
	set_fs(KERNEL_DS);
	kernel_wait4(member, &status, 0, nullptr);
	set_fs(old);
	r->ran = true;
	do_exit(0);
}

void ioprio_get_group(struct ktest *t)
{
	constexpr int BE2 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2), IDLE = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0),
		      BE1 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1);
	const struct {
		const char *name;
		int leader, member;
	} cases[] = {
		{"leader best-effort 2, member idle", BE2, IDLE},
		{"leader idle, member best-effort 2", IDLE, BE2},
	};
	for (auto &c : cases) {
		struct group_run run = {};

		run.leader_prio = c.leader;
		run.member_prio = c.member;
		init_completion(&run.member_ready);
		init_completion(&run.member_may_exit);
		pid_t leader = kernel_thread(group_leader, &run, SIGCHLD);
		KTEST_ASSERT(t, leader > 0);
		int status = 0;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		kernel_wait4(leader, &status, 0, nullptr);
		set_fs(old);
		KTEST_ASSERT(t, run.ran);
		KTEST_CASE_EQ(t, c.name, run.member_seen, c.member);
		KTEST_CASE_EQ(t, c.name, run.group_self, BE2);
		KTEST_CASE_EQ(t, c.name, run.group_by_id, BE2);
		KTEST_CASE_EQ(t, c.name, run.set_group, 0);
		KTEST_CASE_EQ(t, c.name, run.member_after_group, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5));
		KTEST_CASE_EQ(t, c.name, run.set_user, 0);
		KTEST_CASE_EQ(t, c.name, run.member_after_user, BE1);
		KTEST_CASE_EQ(t, c.name, run.user_self, BE1);
		KTEST_CASE_EQ(t, c.name, run.user_by_id, BE1);
		KTEST_CASE_EQ(t, c.name, run.set_no_user, -ESRCH);
	}
}

/*
 * A new group's service trees count think time from their creation: the
 * first sync read of a fresh cfq disk records no more think time than has
 * passed since the disk was set up (not the capped wait since boot).
 */
void cfq_first_think_time(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	const u64 t0 = ktime_get_ns();
	KTEST_ASSERT(t, sq_init(&d, "cfq"));
	ended = 0;
	submit(&d, page, REQ_OP_READ, 0, 0, 8);
	KTEST_EXPECT(t, wait_ended(1));
	const u64 span = ktime_get_ns() - t0;
	{
		SpinLockIrq guard(*d.q->queue_lock);
		auto *cfqd = (struct cfq_data *)d.q->elevator->elevator_data;
		int sampled = 0;

		for (auto &st : cfqd->root_group->service_trees[BE_WORKLOAD]) {
			if (!st.ttime.ttime_samples)
				continue;
			sampled++;
			KTEST_EXPECT(t, st.ttime.ttime_mean <= span);
		}
		KTEST_EXPECT_EQ(t, sampled, 1);
	}
	sq_exit(&d);
	__free_page(page);
}

/*
 * cfq's arithmetic on records of its own: slices by priority, the choice
 * of the next request from the head position, and the share of the disk a
 * group gets among active siblings.
 */
void cfq_arithmetic(struct ktest *t)
{
	struct cfq_data cfqd = {};

	cfqd.cfq_slice[0] = 40 * 1000000ULL;
	cfqd.cfq_slice[1] = 100 * 1000000ULL;
	cfqd.cfq_back_max = 16 * 1024;
	cfqd.cfq_back_penalty = 2;
	struct Slice {
		bool sync;
		unsigned short level;
		u64 ms;
	} slices[] = {
		{true, 0, 180}, {true, 4, 100}, {true, 7, 40}, {false, 0, 72}, {false, 4, 40}, {false, 7, 16},
	};
	for (auto &c : slices)
		KTEST_CASE_EQ(t, c.sync ? "sync" : "async", cfq_prio_slice(&cfqd, c.sync, c.level), c.ms * 1000000ULL);

	/* Two requests seen from the head at sector 100000; back_max is 32768 sectors, penalty 2. */
	struct Choice {
		const char *name;
		sector_t s1;
		unsigned int f1;
		sector_t s2;
		unsigned int f2;
		int want;	/* 1 or 2 */
	} choices[] = {
		{"ahead, the nearer", 100100, 0, 100050, 0, 2},
		{"behind at double the distance is nearer", 99990, 0, 100030, 0, 1},
		{"behind at double the distance is farther", 99980, 0, 100030, 0, 2},
		{"equal distances: the larger start", 100020, 0, 99990, 0, 1},
		{"too far behind wraps", 60000, 0, 200000, 0, 2},
		{"both wrap: the smaller start", 50000, 0, 60000, 0, 1},
		{"sync beats async", 300000, REQ_SYNC, 100001, 0, 1},
		{"priority beats plain", 300000, 1U << __REQ_PRIO, 100001, 0, 1},
	};
	for (auto &c : choices) {
		struct request r1 = {}, r2 = {};
		r1.__sector = c.s1;
		r2.__sector = c.s2;
		r1.cmd_flags = (REQ_OP_WRITE << REQ_OP_SHIFT) | c.f1;
		r2.cmd_flags = (REQ_OP_WRITE << REQ_OP_SHIFT) | c.f2;
		struct request *got = cfq_choose_req(&cfqd, &r1, &r2, 100000);
		KTEST_CASE_EQ(t, c.name, got == &r1 ? 1 : 2, c.want);
	}
	struct request only = {};
	KTEST_EXPECT(t, cfq_choose_req(&cfqd, nullptr, &only, 0) == &only);
	KTEST_EXPECT(t, cfq_choose_req(&cfqd, &only, nullptr, 0) == &only);

	/* A parent of weight 1000 with two children of weights 500 and 250: shares in 1/4096. */
	struct cfq_rb_root st = CFQ_RB_ROOT;
	struct cfq_group parent = {}, a = {}, b = {};
	struct cfq_group *groups[] = {&parent, &a, &b};
	for (struct cfq_group *g : groups)
		RB_CLEAR_NODE(&g->rb_node);
	parent.weight = parent.leaf_weight = 1000;
	a.weight = a.leaf_weight = 500;
	b.weight = b.leaf_weight = 250;
	a.parent = b.parent = &parent;
	cfq_group_service_tree_add(&st, &a);
	KTEST_EXPECT_EQ(t, a.vfraction, 4096u);	/* alone under its parent */
	b.vdisktime = 1;
	cfq_group_service_tree_add(&st, &b);
	KTEST_EXPECT_EQ(t, parent.nr_active, 2);
	KTEST_EXPECT_EQ(t, parent.children_weight, 750u);
	KTEST_EXPECT_EQ(t, b.vfraction, 4096u * 250 / 750);
	KTEST_EXPECT_EQ(t, st.count, 2u);
	cfq_group_service_tree_del(&st, &a);
	cfq_group_service_tree_del(&st, &b);
	KTEST_EXPECT_EQ(t, parent.nr_active, 0);
	KTEST_EXPECT_EQ(t, parent.children_weight, 0u);
	KTEST_EXPECT_EQ(t, a.vfraction + b.vfraction, 0u);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&st.rb));
	KTEST_EXPECT_EQ(t, st.count, 0u);
}

/*
 * Tunables at the top of their range: a backward seek limit of 2 TiB or more
 * and a large penalty still rank a request behind the head by its penalised
 * distance (a limit past 2^31 KiB does not fold back to a small one, nor a
 * product past 64 bits to a small distance); the async request quota's
 * rows are in cfq_slice_scaling.
 */
void cfq_large_tunables(struct ktest *t)
{
	constexpr sector_t G = 1ULL << 32;
	struct Choice {
		const char *name;
		unsigned int back_max, penalty;	/* KiB, factor */
		sector_t last, s1, s2;
		int want;
	} choices[] = {
		{"2 TiB back, behind the nearer", 1U << 31, 1, G + 1000, 1000, G + 1000 + 2 * G, 1},
		{"2 TiB back, ahead the nearer", 1U << 31, 1, G + 1000, 1000, G + 1000 + G / 2, 2},
		{"just past the limit wraps", 1U << 31, 1, G + 1000, 999, G + 1000 + 4 * G, 2},
		{"penalised past 64 bits is farthest", ~0U, ~0U, 4 * G, 4 * G - (G + 2), 4 * G + 2 * G, 2},
		{"penalised within 64 bits", ~0U, 2, 4 * G, 4 * G - 1000, 4 * G + 3000, 1},
	};
	for (auto &c : choices) {
		struct cfq_data cfqd = {};
		struct request r1 = {}, r2 = {};

		cfqd.cfq_back_max = c.back_max;
		cfqd.cfq_back_penalty = c.penalty;
		r1.__sector = c.s1;
		r2.__sector = c.s2;
		r1.cmd_flags = r2.cmd_flags = REQ_OP_WRITE << REQ_OP_SHIFT;
		KTEST_CASE_EQ(t, c.name, cfq_choose_req(&cfqd, &r1, &r2, c.last) == &r1 ? 1 : 2, c.want);
	}
}

/*
 * Where cfq places queues and groups, on records of its own: a queue's key
 * in its service tree (offset by how much shorter its slice is than the best
 * one's, times the group's other busy queues, less the remainder of its last
 * slice; an idle-class queue 200 ms behind the last of its tree; a front
 * placement a second before the first), a newly active group behind the
 * last active one (200 ms of virtual time, 50 in iops mode), and one queue
 * per sector in a priority tree.
 */
void cfq_placement(struct ktest *t)
{
	constexpr u64 MS = 1000000ULL;
	struct cfq_data cfqd = {};
	struct cfq_group g[3] = {};

	cfqd.cfq_slice[0] = 40 * MS;
	cfqd.cfq_slice[1] = 100 * MS;
	cfqd.cfq_slice_idle = 8 * MS;
	cfqd.hw_tag = -1;
	cfqd.grp_service_tree = CFQ_RB_ROOT;
	for (auto &x : g) {
		RB_CLEAR_NODE(&x.rb_node);
		x.weight = x.leaf_weight = 500;
		for (auto &row : x.service_trees)
			for (auto &st : row)
				st = CFQ_RB_ROOT;
		x.service_tree_idle = CFQ_RB_ROOT;
	}
	auto init_queue = [](struct cfq_queue &q, struct cfq_group *grp, int klass, unsigned short level, bool sync) {
		RB_CLEAR_NODE(&q.rb_node);
		RB_CLEAR_NODE(&q.p_node);
		q.cfqg = grp;
		q.ioprio_class = q.org_ioprio_class = (unsigned short)klass;
		q.ioprio = q.org_ioprio = level;
		q.flags = sync ? (1U << CFQ_CFQQ_FLAG_sync) | (1U << CFQ_CFQQ_FLAG_idle_window) : 0;
	};
	/* Adds q and checks its key lies off ns after the clock read just before and just after. */
	auto add_at = [&](const char *name, struct cfq_queue &q, bool front, s64 off) {
		const u64 t0 = ktime_get_ns();
		cfq_service_tree_add(&cfqd, &q, front);
		const u64 t1 = ktime_get_ns();
		if ((s64)(q.rb_key - t0) < off || (s64)(q.rb_key - t1) > off)
			ktest_fail(t, __FILE__, __LINE__, "%s: key %lld ns after the clock, not %lld", name,
				   (long long)(q.rb_key - t0), (long long)off);
	};

	/* Queues of group 0, in this order: slices 180, 100 and 40 ms sync, 72 and 40 async by level. */
	struct Offset {
		const char *name;
		unsigned short level;
		bool sync;
		s64 resid_ms;	/* carried from its last slice */
		s64 off_ms;	/* (busy queues of the group before it - 1) x (180 - its slice) - resid */
	} offsets[] = {
		{"the group's first queue", 4, true, 0, -80},
		{"the best level", 0, true, 0, 0},
		{"sync level 7", 7, true, 0, 140},
		{"async level 0", 0, false, 0, 216},
		{"an overrun of 50 ms", 4, true, -50, 290},
		{"30 ms left of a slice", 0, true, 30, -30},
	};
	struct cfq_queue oq[ARRAY_SIZE(offsets)] = {};
	for (size_t i = 0; i < ARRAY_SIZE(offsets); i++) {
		auto &c = offsets[i];
		init_queue(oq[i], &g[0], IOPRIO_CLASS_BE, c.level, c.sync);
		oq[i].slice_resid = c.resid_ms * (s64)MS;
		add_at(c.name, oq[i], false, c.off_ms * (s64)MS);
		KTEST_CASE_EQ(t, c.name, oq[i].slice_resid, 0);
		KTEST_CASE_EQ(t, c.name, g[0].nr_cfqq, (int)i + 1);
		KTEST_CASE_EQ(t, c.name,
			      oq[i].service_tree == &g[0].service_trees[BE_WORKLOAD][c.sync ? SYNC_WORKLOAD : ASYNC_WORKLOAD],
			      true);
	}
	KTEST_EXPECT_EQ(t, g[0].service_trees[BE_WORKLOAD][SYNC_WORKLOAD].count, 5u);

	/* Groups: the first active one at the tree's minimum, each next one behind the last. */
	KTEST_EXPECT_EQ(t, g[0].vdisktime, 0ull);
	struct cfq_queue idle[2] = {};
	init_queue(idle[0], &g[1], IOPRIO_CLASS_IDLE, 7, true);
	init_queue(idle[1], &g[1], IOPRIO_CLASS_IDLE, 7, true);
	add_at("the first idle-class queue", idle[0], false, 200 * (s64)MS);
	KTEST_EXPECT_EQ(t, g[1].vdisktime, 200 * MS);
	cfq_service_tree_add(&cfqd, &idle[1], false);
	KTEST_EXPECT_EQ(t, idle[1].rb_key, idle[0].rb_key + 200 * MS);
	cfq_service_tree_add(&cfqd, &idle[0], false);	/* behind the other, now the last */
	KTEST_EXPECT_EQ(t, idle[0].rb_key, idle[1].rb_key + 200 * MS);
	add_at("the last idle-class queue again", idle[0], false, 200 * (s64)MS);
	KTEST_EXPECT_EQ(t, g[1].service_tree_idle.count, 2u);
	KTEST_EXPECT_EQ(t, g[1].nr_cfqq, 2);
	cfqd.cfq_slice_idle = 0;	/* iops mode */
	struct cfq_queue front[2] = {};
	init_queue(front[0], &g[2], IOPRIO_CLASS_BE, 4, true);
	init_queue(front[1], &g[2], IOPRIO_CLASS_BE, 4, true);
	cfq_service_tree_add(&cfqd, &front[0], false);
	KTEST_EXPECT_EQ(t, g[2].vdisktime, g[1].vdisktime + 50);
	KTEST_EXPECT_EQ(t, cfqd.grp_service_tree.count, 3u);
	KTEST_EXPECT(t, cfqd.grp_service_tree.left == &g[0].rb_node);
	cfq_service_tree_add(&cfqd, &front[1], true);
	KTEST_EXPECT_EQ(t, front[1].rb_key, front[0].rb_key - 1000 * MS);
	KTEST_EXPECT(t, g[2].service_trees[BE_WORKLOAD][SYNC_WORKLOAD].left == &front[1].rb_node);

	/* Priority trees: by level and by the sector of the next request, one queue a sector. */
	struct Prio {
		const char *name;
		int klass;
		sector_t sector;	/* of its next request; 0: none */
		bool linked;
	} prios[] = {
		{"the first at sector 1000", IOPRIO_CLASS_BE, 1000, true},
		{"a second at sector 1000", IOPRIO_CLASS_BE, 1000, false},
		{"one at sector 2000", IOPRIO_CLASS_BE, 2000, true},
		{"an idle-class queue", IOPRIO_CLASS_IDLE, 3000, false},
		{"one without a next request", IOPRIO_CLASS_BE, 0, false},
	};
	struct cfq_queue pq[ARRAY_SIZE(prios)] = {};
	struct request prq[ARRAY_SIZE(prios)] = {};
	for (size_t i = 0; i < ARRAY_SIZE(prios); i++) {
		auto &c = prios[i];
		init_queue(pq[i], &g[0], c.klass, c.klass == IOPRIO_CLASS_IDLE ? 7 : 3, true);
		prq[i].__sector = c.sector;
		pq[i].next_rq = c.sector ? &prq[i] : nullptr;
		cfq_prio_tree_add(&cfqd, &pq[i]);
		KTEST_CASE_EQ(t, c.name, pq[i].p_root == &cfqd.prio_trees[3], c.linked);
		KTEST_CASE_EQ(t, c.name, pq[i].p_root == nullptr, !c.linked);
	}
}

/*
 * What cfq charges a group when a queue's slice ends, on records of its
 * own: the requests dispatched in iops mode, the whole slice of an async
 * queue when the group has no sync queue busy, else the time used (a tick at
 * least, the slice at most), in virtual time divided by the group's share,
 * so that a group of twice the weight is charged half. The group keeps what
 * is left of the serving workload's slice and counts the time used.
 */
void cfq_group_charge(struct ktest *t)
{
	constexpr u64 MS = 1000000ULL;
	/* Only the queue's block trace is read, and there is none. */
	auto *rq_queue = (struct request_queue *)kzalloc(sizeof(struct request_queue), GFP_KERNEL);
	struct cfq_data cfqd = {};
	struct cfq_group parent = {}, g[2] = {};

	KTEST_ASSERT(t, rq_queue);
	cfqd.queue = rq_queue;
	cfqd.hw_tag = 1;
	cfqd.grp_service_tree = CFQ_RB_ROOT;
	parent.weight = parent.leaf_weight = 1000;
	g[0].weight = g[0].leaf_weight = 1000;
	g[1].weight = g[1].leaf_weight = 500;
	RB_CLEAR_NODE(&parent.rb_node);
	for (auto &x : g) {
		RB_CLEAR_NODE(&x.rb_node);
		x.parent = &parent;
		KTEST_ASSERT(t, !blkg_stat_init(&x.stats.time, GFP_KERNEL));
		cfq_group_service_tree_add(&cfqd.grp_service_tree, &x);
	}
	/* A share is computed at activation: the first group's is all of its parent's until it is again. */
	KTEST_EXPECT_EQ(t, g[0].vfraction, 4096u);
	cfq_group_service_tree_del(&cfqd.grp_service_tree, &g[0]);
	cfq_group_service_tree_add(&cfqd.grp_service_tree, &g[0]);
	KTEST_EXPECT_EQ(t, g[0].vfraction, 4096u * 1000 / 1500);
	KTEST_EXPECT_EQ(t, g[1].vfraction, 4096u * 500 / 1500);
	struct Case {
		const char *name;
		bool iops;
		bool sync;
		int nr_cfqq, busy_async;	/* the group's busy queues, of which async */
		u64 since_ms;			/* the slice started this long ago; 0: not yet */
		u64 allocated_ms;
		u64 dispatched;
		u64 used_ms;			/* counted in the group's time; later if the clock moved on */
		u64 charge;			/* ns, or requests in iops mode; 0: the time used */
	} cases[] = {
		{"iops mode: the requests dispatched", true, true, 1, 0, 500, 100, 7, 100, 7},
		{"a sync slice overrun: the slice", false, true, 1, 0, 500, 100, 7, 100, 100 * MS},
		{"a slice not started: a tick", false, true, 1, 0, 0, 100, 7, 4, 0},
		{"async alone: its whole slice", false, false, 1, 1, 0, 40, 7, 4, 40 * MS},
		{"async beside a sync queue: the time used", false, false, 2, 1, 0, 40, 7, 4, 0},
		/* Shifted by 24 these leave 64 bits: 2^41 ns charged nothing at all. */
		{"async alone, a slice of 2^41 ns", false, false, 1, 1, 0, (1ULL << 41) / MS + 1, 7, 4,
		 ((1ULL << 41) / MS + 1) * MS},
		{"async alone, a slice of years: at most 2^62", false, false, 1, 1, 0, 1ULL << 40, 7, 4,
		 (1ULL << 40) * MS},
	};
	for (auto &c : cases) {
		u64 delta[2];

		cfqd.cfq_slice_idle = c.iops ? 0 : 8 * MS;
		cfqd.serving_wl_class = RT_WORKLOAD;
		cfqd.serving_wl_type = SYNC_NOIDLE_WORKLOAD;
		for (int i = 0; i < 2; i++) {
			struct cfq_queue cfqq = {};
			cfqq.cfqd = &cfqd;
			cfqq.cfqg = &g[i];
			cfqq.flags = c.sync ? 1U << CFQ_CFQQ_FLAG_sync : 0;
			cfqq.allocated_slice = c.allocated_ms * MS;
			cfqq.slice_dispatch = c.dispatched;
			g[i].nr_cfqq = c.nr_cfqq;
			g[i].service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count = (unsigned int)c.busy_async;
			const u64 now = ktime_get_ns();
			cfqq.dispatch_start = now;
			cfqq.slice_start = c.since_ms ? now - c.since_ms * MS : 0;
			cfqd.workload_expires = now + 50 * MS;
			const u64 vt = g[i].vdisktime, used = blkg_stat_read(&g[i].stats.time);
			const unsigned int vfr = g[i].vfraction;
			cfq_group_served(&cfqd, &g[i], &cfqq);
			const u64 late = ktime_get_ns() - now;	/* how much later cfq may have read the clock */
			delta[i] = g[i].vdisktime - vt;
			const u64 used_ns = blkg_stat_read(&g[i].stats.time) - used;
			KTEST_CASE_EQ(t, c.name, used_ns >= c.used_ms * MS, true);
			KTEST_CASE_EQ(t, c.name, used_ns <= (c.since_ms ? c.used_ms * MS : max(c.used_ms * MS, late)), true);
			const unsigned __int128 want = ((unsigned __int128)(c.charge ? c.charge : used_ns) << 24) / vfr;
			KTEST_CASE_EQ(t, c.name, delta[i], want < (1ULL << 62) ? (u64)want : 1ULL << 62);
			KTEST_CASE_EQ(t, c.name, g[i].vfraction, vfr);
			KTEST_CASE_EQ(t, c.name, g[i].saved_wl_slice <= 50 * MS && g[i].saved_wl_slice + late >= 50 * MS, true);
			KTEST_CASE_EQ(t, c.name, g[i].saved_wl_class, RT_WORKLOAD);
			KTEST_CASE_EQ(t, c.name, g[i].saved_wl_type, SYNC_NOIDLE_WORKLOAD);
		}
		if (c.charge && delta[1] < 1ULL << 62)
			KTEST_CASE_EQ(t, c.name, delta[1] >= 2 * delta[0] && delta[1] - 2 * delta[0] <= 1, true);
	}
	/* A workload slice already over leaves nothing to keep. */
	struct cfq_queue cfqq = {};
	cfqq.cfqd = &cfqd;
	cfqq.cfqg = &g[0];
	cfqd.workload_expires = 0;
	cfq_group_served(&cfqd, &g[0], &cfqq);
	KTEST_EXPECT_EQ(t, g[0].saved_wl_slice, 0ull);
	KTEST_EXPECT_EQ(t, parent.nr_active, 2);
	for (auto &x : g) {
		cfq_group_service_tree_del(&cfqd.grp_service_tree, &x);
		blkg_stat_exit(&x.stats.time);
	}
	KTEST_EXPECT_EQ(t, parent.children_weight, 0u);
	kfree(rq_queue);
}

/*
 * The slices cfq gives, on records of its own, with tunables of seconds as
 * well as the defaults: a queue's slice scaled to its group's share of the
 * target latency among its busy queues, never below the low slice (twice
 * the idle time, in proportion); a workload's slice, an async one scaled by
 * the async to sync slice ratio; and how many requests an async queue may
 * dispatch in a slice. Seconds times seconds in nanoseconds pass 64 bits.
 */
void cfq_slice_scaling(struct ktest *t)
{
	constexpr u64 MS = 1000000ULL;
	/* Only the queue's block trace is read, and there is none. */
	auto *rq_queue = (struct request_queue *)kzalloc(sizeof(struct request_queue), GFP_KERNEL);
	struct cfq_data cfqd = {};
	struct cfq_group g = {};

	KTEST_ASSERT(t, rq_queue);
	cfqd.queue = rq_queue;
	cfqd.cfq_latency = 1;
	cfqd.cfq_slice[0] = 40 * MS;
	g.vfraction = 4096;	/* the whole device */
	struct Scaled {
		const char *name;
		u64 sync_ms, target_ms, idle_ms;
		unsigned short level;
		unsigned int busy;	/* the group's busy BE queues, also their average */
		u64 want_ns;
	} scaled[] = {
		{"alone: the whole slice", 100, 300, 8, 4, 1, 100 * MS},
		{"four share 300 ms", 100, 300, 8, 4, 4, 75 * MS},
		{"forty: the low slice", 100, 300, 8, 4, 40, 16 * MS},
		{"10 s slices in 3 s, level 0", 10000, 3000, 8, 0, 2, 2700 * MS},
		{"10 s slices in 3 s, level 4", 10000, 3000, 8, 4, 2, 1500 * MS},
		{"a low slice past the slice", 100, 300, 92236, 4, 4, 100 * MS},
	};
	for (auto &c : scaled) {
		struct cfq_queue q = {};
		q.cfqg = &g;
		q.flags = 1U << CFQ_CFQQ_FLAG_sync;
		q.ioprio_class = IOPRIO_CLASS_BE;
		q.ioprio = c.level;
		cfqd.cfq_slice[1] = c.sync_ms * MS;
		cfqd.cfq_target_latency = c.target_ms * MS;
		cfqd.cfq_slice_idle = c.idle_ms * MS;
		g.service_trees[BE_WORKLOAD][SYNC_WORKLOAD].count = c.busy;
		g.busy_queues_avg[BE_WORKLOAD] = c.busy;
		KTEST_CASE_EQ(t, c.name, cfq_scaled_slice(&cfqd, &q), c.want_ns);
		KTEST_CASE_EQ(t, c.name, g.busy_queues_avg[BE_WORKLOAD], c.busy);
	}
	g.service_trees[BE_WORKLOAD][SYNC_WORKLOAD].count = 0;

	/* A workload of one queue of the group, the only busy one. */
	struct Workload {
		const char *name;
		bool sync;
		u64 async_ms, target_ms;
		u64 want_ms;
	} workloads[] = {
		{"sync: the group's slice", true, 40, 300, 300},
		{"async: scaled by 40/100", false, 40, 300, 120},
		{"async of 10 s in 3 s", false, 10000, 3000, 300000},
	};
	cfqd.cfq_slice[1] = 100 * MS;
	cfqd.cfq_slice_idle = 8 * MS;
	cfqd.hw_tag = -1;
	cfqd.busy_queues = 1;
	for (auto &c : workloads) {
		cfqd.grp_service_tree = CFQ_RB_ROOT;
		struct cfq_group w = {};
		RB_CLEAR_NODE(&w.rb_node);
		w.weight = w.leaf_weight = 500;
		for (auto &row : w.service_trees)
			for (auto &st : row)
				st = CFQ_RB_ROOT;
		w.service_tree_idle = CFQ_RB_ROOT;
		w.busy_queues_avg[BE_WORKLOAD] = 1;
		struct cfq_queue q = {};
		RB_CLEAR_NODE(&q.rb_node);
		RB_CLEAR_NODE(&q.p_node);
		q.cfqg = &w;
		q.ioprio_class = IOPRIO_CLASS_BE;
		q.ioprio = 4;
		q.flags = c.sync ? (1U << CFQ_CFQQ_FLAG_sync) | (1U << CFQ_CFQQ_FLAG_idle_window) : 0;
		cfq_service_tree_add(&cfqd, &q, false);
		KTEST_CASE_EQ(t, c.name, w.vfraction, 4096u);
		cfqd.cfq_slice[0] = c.async_ms * MS;
		cfqd.cfq_target_latency = c.target_ms * MS;
		cfqd.serving_wl_class = RT_WORKLOAD;	/* another class: a new workload is chosen */
		const u64 t0 = ktime_get_ns();
		choose_wl_class_and_type(&cfqd, &w);
		const u64 t1 = ktime_get_ns();
		KTEST_CASE_EQ(t, c.name, cfqd.serving_wl_class, BE_WORKLOAD);
		KTEST_CASE_EQ(t, c.name, cfqd.serving_wl_type, c.sync ? SYNC_WORKLOAD : ASYNC_WORKLOAD);
		const u64 want = c.want_ms * MS;
		if (cfqd.workload_expires < t0 + want || cfqd.workload_expires > t1 + want)
			ktest_fail(t, __FILE__, __LINE__, "%s: workload slice %llu ns, not %llu", c.name,
				   (unsigned long long)(cfqd.workload_expires - t0), (unsigned long long)want);
		cfq_group_service_tree_del(&cfqd.grp_service_tree, &w);
	}

	struct MaxRq {
		unsigned int async_rq;
		unsigned short level;
		u64 want;
	} maxrqs[] = {
		{2, 0, 32}, {2, 7, 4}, {1U << 28, 0, 1ULL << 32}, {0xffffffffU, 4, 8ULL * 0xffffffffU},
		{(1U << 27) - 1, 0, (1ULL << 31) - 16}, {1U << 31, 7, 1ULL << 32},
	};
	for (auto &c : maxrqs) {
		struct cfq_queue q = {};
		q.ioprio = c.level;
		cfqd.cfq_slice_async_rq = c.async_rq;
		KTEST_CASE_EQ(t, "async depth", cfq_prio_to_maxrq(&cfqd, &q), c.want);
	}
	kfree(rq_queue);
}

/*
 * Whether a new request takes the device from the active queue, by the
 * groups of the two queues: the active queue's own group and its ancestors
 * may, any other group waits, unless a sync request meets an async queue.
 * The active queue's slice is used, so a request allowed past the group
 * test preempts.
 */
void cfq_preemption_by_group(struct ktest *t)
{
	struct cfq_group root = {}, child = {}, sibling = {};
	child.parent = sibling.parent = &root;
	struct Case {
		const char *name;
		struct cfq_group *active, *incoming;
		bool active_sync;
		bool want;
	} cases[] = {
		{"the same group", &child, &child, true, true},
		{"the active group's parent", &child, &root, true, true},
		{"a child of the active group", &root, &child, true, false},
		{"a sibling group", &child, &sibling, true, false},
		{"sync from a sibling against an async queue", &child, &sibling, false, true},
	};
	for (auto &c : cases) {
		struct cfq_data cfqd = {};
		struct cfq_queue active = {}, incoming = {};
		active.cfqg = c.active;
		incoming.cfqg = c.incoming;
		active.ioprio_class = incoming.ioprio_class = IOPRIO_CLASS_BE;
		active.ioprio = incoming.ioprio = 4;
		active.flags = c.active_sync ? 1U << CFQ_CFQQ_FLAG_sync : 0;
		incoming.flags = 1U << CFQ_CFQQ_FLAG_sync;
		active.slice_end = 0;	/* not slice-new: the slice is used */
		cfqd.active_queue = &active;
		struct request rq = {};
		rq.cmd_flags = REQ_OP_READ << REQ_OP_SHIFT;
		KTEST_CASE_EQ(t, c.name, cfq_should_preempt(&cfqd, &incoming, &rq), c.want);
	}
}

struct writer_args {
	struct sq_disk *d;
	struct page *pages[16];
	int blocks;
	bool done;
};

/*
 * Writes every 4 KiB block once, in a scattered order and in bursts of 16
 * bios in flight together, each block with its own pattern.
 */
int writer_fn(void *data)
{
	auto *w = static_cast<struct writer_args *>(data);

	for (int burst = 0; burst < w->blocks / 16; burst++) {
		for (int j = 0; j < 16; j++) {
			int blk = ((burst * 16 + j) * 37) % w->blocks;

			memset(page_address(w->pages[j]), blk + 1, PAGE_SIZE);
			submit(w->d, w->pages[j], REQ_OP_WRITE, 0, (sector_t)blk * 8, 8);
		}
		/* A pause between bursts lets the scheduler switch land among them. */
		msleep(1);
		for (int i = 0; i < 2000 && __atomic_load_n(&ended, __ATOMIC_RELAXED) < (burst + 1) * 16; i++)
			msleep(1);
	}
	__atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
	return 0;
}

struct switcher_args {
	struct sq_disk *d;
	int switches;
	int errors;
	bool stop;
	bool finished;
};

/* Switches the disk's scheduler back and forth until told to stop. */
int switcher_fn(void *data)
{
	auto *s = static_cast<struct switcher_args *>(data);
	/* cfq in between: it keeps per-task records that every switch must tear down. */
	const char *names[] = {"noop", "cfq", "deadline", "cfq"};

	while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
		if (elevator_change(s->d->q, names[s->switches & 3]))
			s->errors++;
		s->switches++;
		msleep(1);
	}
	__atomic_store_n(&s->finished, true, __ATOMIC_RELEASE);
	return 0;
}

void switch_under_io(struct ktest *t)
{
	struct sq_disk d;
	struct writer_args w = {};
	struct switcher_args s = {};

	KTEST_ASSERT(t, sq_init(&d, "deadline"));
	d.async = true;
	for (auto &p : w.pages) {
		p = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, p);
	}
	w.d = &d;
	w.blocks = (int)(DISK_SECTORS / 8);	/* 512; 37 is prime to it */
	s.d = &d;
	ended = 0;
	struct task_struct *tsk = kthread_run(switcher_fn, &s, "elvswitch");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	writer_fn(&w);
	int during = __atomic_load_n(&s.switches, __ATOMIC_RELAXED);
	__atomic_store_n(&s.stop, true, __ATOMIC_RELEASE);
	for (int i = 0; i < 1000 && !__atomic_load_n(&s.finished, __ATOMIC_ACQUIRE); i++)
		msleep(10);
	KTEST_ASSERT(t, __atomic_load_n(&s.finished, __ATOMIC_ACQUIRE));
	if (during <= 1)
		ktest_fail(t, __FILE__, __LINE__, "only %d switches during the writes", during);
	KTEST_EXPECT_EQ(t, s.errors, 0);
	KTEST_EXPECT_EQ(t, ended, w.blocks);
	/* Every block holds its own pattern: nothing lost, nothing written over another. */
	int bad = 0;
	for (int blk = 0; blk < w.blocks; blk++)
		for (int off = 0; off < 4096; off += 512)
			if ((unsigned char)d.data[blk * 4096 + off] != (unsigned char)(blk + 1))
				bad++;
	KTEST_EXPECT_EQ(t, bad, 0);
	/* Each block reached the driver once: the sectors it saw add up to the disk. */
	unsigned long long sectors = 0;
	for (int i = 0; i < d.log->n; i++)
		sectors += d.log->sectors[i];
	if (d.log->n < MAX_SEEN)
		KTEST_EXPECT_EQ(t, sectors, DISK_SECTORS);
	KTEST_EXPECT_EQ(t, d.q->nr_sorted, 0u);
	sq_exit(&d);
	for (auto p : w.pages)
		__free_page(p);
}

/* A reader in an RCU read section that tested the bypass flag before it was set. */
struct rcu_reader_args {
	struct request_queue *q;
	int entered;
	int saw_bypass;
	int left;
};

int rcu_reader_fn(void *arg)
{
	auto *r = static_cast<struct rcu_reader_args *>(arg);

	rcu_read_lock();
	WRITE_ONCE(r->saw_bypass, blk_queue_bypass(r->q) ? 1 : 0);
	__atomic_store_n(&r->entered, 1, __ATOMIC_RELEASE);
	mdelay(100);
	__atomic_store_n(&r->left, 1, __ATOMIC_RELEASE);
	rcu_read_unlock();
	return ktest_threads::park_until_stopped();
}

/*
 * Bypass nests: the flag stays until the last end. The outermost start
 * returns only after a reader that looked at the flag under the RCU read
 * lock before it was set has left its read section.
 */
void bypass_nesting(struct ktest *t)
{
	struct sq_disk d;

	KTEST_ASSERT(t, sq_init(&d, "noop"));
	struct rcu_reader_args r = {.q = d.q, .entered = 0, .saw_bypass = -1, .left = 0};
	struct task_struct *tsk = kthread_run(rcu_reader_fn, &r, "bypassrcu");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return __atomic_load_n(&r.entered, __ATOMIC_ACQUIRE); }));
	blk_queue_bypass_start(d.q);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&r.left, __ATOMIC_ACQUIRE), 1);
	KTEST_EXPECT_EQ(t, r.saw_bypass, 0);
	kthread_stop(tsk);

	struct {
		const char *what;
		int start;	/* 1: start, 0: end */
		bool bypass;	/* afterwards */
		int depth;
	} const steps[] = {
		{"nested start", 1, true, 2},
		{"inner end", 0, true, 1},
		{"outer end", 0, false, 0},
	};
	for (const auto &s : steps) {
		if (s.start)
			blk_queue_bypass_start(d.q);
		else
			blk_queue_bypass_end(d.q);
		KTEST_CASE_EQ(t, s.what, blk_queue_bypass(d.q), s.bypass);
		KTEST_CASE_EQ(t, s.what, d.q->bypass_depth, s.depth);
	}
	sq_exit(&d);
}

struct bypass_starter {
	struct request_queue *q;
	unsigned int elvpriv_after;	/* scheduler requests left when the start returned */
	bool done;
};

int bypass_starter_fn(void *arg)
{
	auto *b = static_cast<struct bypass_starter *>(arg);

	blk_queue_bypass_start(b->q);
	{
		SpinLockIrq guard(*b->q->queue_lock);
		b->elvpriv_after = b->q->nr_rqs_elvpriv;
	}
	ktest_threads::set_done(b->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A start nested in one still draining returns only once the scheduler's
 * requests are gone too: its caller changes what they use, as the outer
 * one's does.
 */
void bypass_nested_start_drains(struct ktest *t)
{
	struct sq_disk d;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, sq_init(&d, "noop"));
	d.hold = true;
	ended = 0;
	submit(&d, page, REQ_OP_WRITE, 0, 0, 8);
	KTEST_EXPECT_EQ(t, READ_ONCE(d.q->nr_rqs_elvpriv), 1U);

	struct bypass_starter outer = {d.q, ~0U, false}, inner = {d.q, ~0U, false};
	struct task_struct *a = kthread_run(bypass_starter_fn, &outer, "bypass-outer");
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[&] { return READ_ONCE(d.q->bypass_depth) == 1 && ktest_threads::is_asleep(a); }));
	struct task_struct *b = kthread_run(bypass_starter_fn, &inner, "bypass-inner");
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
		return ktest_threads::is_done(inner.done) ||
		       (READ_ONCE(d.q->bypass_depth) == 2 && ktest_threads::is_asleep(b));
	}));
	KTEST_EXPECT(t, !ktest_threads::is_done(outer.done));
	KTEST_EXPECT(t, !ktest_threads::is_done(inner.done));

	d.hold = false;
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[&] { return ktest_threads::is_done(outer.done) && ktest_threads::is_done(inner.done); }));
	KTEST_EXPECT_EQ(t, outer.elvpriv_after, 0U);
	KTEST_EXPECT_EQ(t, inner.elvpriv_after, 0U);
	KTEST_EXPECT(t, wait_ended(1));
	kthread_stop(a);
	kthread_stop(b);
	blk_queue_bypass_end(d.q);
	blk_queue_bypass_end(d.q);
	KTEST_EXPECT(t, !blk_queue_bypass(d.q));
	sq_exit(&d);
	__free_page(page);
}

/* Writes text to the queue attribute name as a user's write would reach it. */
ssize_t queue_attr_write(struct request_queue *q, const char *name, const char *text)
{
	const struct kobj_type *ktype = q->kobj.ktype;

	for (struct attribute **a = ktype->default_attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return ktype->sysfs_ops->store(&q->kobj, *a, text, strlen(text));
	return -ENOENT;
}

struct flag_toggler {
	struct request_queue *q;
	bool stop;
	bool done;
};

/*
 * Changes other flags of the queue while a user writes its switches: stops
 * and starts it with the queue lock held, as a driver does, and sets and
 * clears the secure-erase flag with the atomic setters, until told to stop.
 */
int flag_toggler_fn(void *arg)
{
	auto *f = static_cast<struct flag_toggler *>(arg);

	while (!READ_ONCE(f->stop)) {
		{
			SpinLockIrq guard(*f->q->queue_lock);
			blk_stop_queue(f->q);
		}
		blk_queue_flag_set(QUEUE_FLAG_SECERASE, f->q);
		{
			SpinLockIrq guard(*f->q->queue_lock);
			blk_start_queue(f->q);
		}
		blk_queue_flag_clear(QUEUE_FLAG_SECERASE, f->q);
	}
	ktest_threads::set_done(f->done);
	return ktest_threads::park_until_stopped();
}

/*
 * The switches a user writes change the queue's flags under the queue lock
 * and atomically: neither a driver's stop and start under the lock nor an
 * atomic setter elsewhere loses a user's change of the same word, nor the
 * other way round.
 */
void queue_switches_keep_other_flags(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	struct {
		const char *name;
		const char *on, *off;	/* texts written */
		unsigned int flag;	/* set by on */
	} const switches[] = {
		{"nomerges", "2", "0", QUEUE_FLAG_NOMERGES},
		{"rotational", "0", "1", QUEUE_FLAG_NONROT},
	};
	for (const auto &sw : switches) {
		struct sq_disk d;

		KTEST_ASSERT(t, sq_init(&d, "noop"));
		d.hold = true;
		struct flag_toggler f = {d.q, false, false};
		struct task_struct *tsk = kthread_run(flag_toggler_fn, &f, "flag-toggler");
		KTEST_ASSERT(t, !IS_ERR(tsk));
		int lost = 0;
		for (int i = 0; i < 20000; i++) {
			const bool on = i & 1;
			if (queue_attr_write(d.q, sw.name, on ? sw.on : sw.off) != 1) {
				lost = -1;
				break;
			}
			if (!!(READ_ONCE(d.q->queue_flags) & (1UL << sw.flag)) != on)
				lost++;
		}
		WRITE_ONCE(f.stop, true);
		KTEST_CASE_EQ(t, sw.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(f.done); }),
			      true);
		kthread_stop(tsk);
		KTEST_CASE_EQ(t, sw.name, lost, 0);
		/* The driver's last start and the setter's last clear were not lost either. */
		KTEST_CASE_EQ(t, sw.name, !!(d.q->queue_flags & (1UL << QUEUE_FLAG_STOPPED)), false);
		KTEST_CASE_EQ(t, sw.name, !!(d.q->queue_flags & (1UL << QUEUE_FLAG_SECERASE)), false);
		d.hold = false;
		sq_exit(&d);
	}
}

} // namespace

KTEST_SUITE(elevator, KTEST_CASE(scheduler_file), KTEST_CASE(tunables_after_exit), KTEST_CASE(scheduler_init_failure), KTEST_CASE(plugged_requests), KTEST_CASE(plugged_requests_without_merges), KTEST_CASE(dispatch_sweep), KTEST_CASE(runtime_pm_gate), KTEST_CASE(drain_segment_on_defer), KTEST_CASE(flush_holds_dispatch), KTEST_CASE(completion_affinity), KTEST_CASE(dying_wakes_request_sleepers), KTEST_CASE(raised_limit_wakes_request_sleepers), KTEST_CASE(scheduler_data_outside_flushes), KTEST_CASE(congestion_thresholds), KTEST_CASE(merge_hash),
	    KTEST_CASE(merges_counted), KTEST_CASE(merged_requests_keep_the_better_priority), KTEST_CASE(deadline_batches), KTEST_CASE(deadline_expiry),
	    KTEST_CASE(requeue_and_timeout), KTEST_CASE(laptop_idle_timer), KTEST_CASE(flush_sequences), KTEST_CASE(flush_waits_for_data_in_flight), KTEST_CASE(switch_under_io),
	    KTEST_CASE(cfq_tunables), KTEST_CASE(cfq_first_think_time), KTEST_CASE(cfq_two_readers), KTEST_CASE(cfq_group_weights),
	    KTEST_CASE(request_lists_per_group),
	    KTEST_CASE(task_io_context_creation), KTEST_CASE(io_contexts_and_priorities), KTEST_CASE(cfq_context_queues), KTEST_CASE(cfq_cooperating_queues), KTEST_CASE(ioprio_set_permissions), KTEST_CASE(ioprio_get_group), KTEST_CASE(cfq_arithmetic), KTEST_CASE(cfq_placement), KTEST_CASE(cfq_group_charge),
	    KTEST_CASE(cfq_preemption_by_group), KTEST_CASE(cfq_front_merge_keeps_close_search), KTEST_CASE(cfq_merges_move_close_search), KTEST_CASE(bypass_nesting),
	    KTEST_CASE(bypass_nested_start_drains), KTEST_CASE(queue_switches_keep_other_flags),
	    KTEST_CASE(completion_during_timeout),
	    KTEST_CASE(atomic_request_makes_its_record), KTEST_CASE(io_context_counts_and_release),
	    KTEST_CASE(runtime_pm_counts_queued_requests),
	    KTEST_CASE(duplicate_registration_keeps_the_first), KTEST_CASE(cfq_setup_failure_keeps_the_scheduler),
	    KTEST_CASE(cfq_idles_only_on_rotational_disks),
	    KTEST_CASE(cfq_idle_class_one_request), KTEST_CASE(cfq_forced_dispatch_drains),
	    KTEST_CASE(failed_flush_fails_every_waiter),
	    KTEST_CASE(timer_follows_reset_request), KTEST_CASE(clone_freed_to_its_direction),
	    KTEST_CASE(runtime_pm_failed_suspend_runs_waiting_requests),
	    KTEST_CASE(cfq_slice_scaling),
	    KTEST_CASE(cfq_group_change_ends_pending_merge), KTEST_CASE(cfq_large_tunables),
	    KTEST_CASE(plugged_requests_of_two_queues), KTEST_CASE(plugged_requests_go_when_the_task_sleeps),
	    KTEST_CASE(request_limit_past_int_max));
/* Boots with "elevator=" on their command line. */
KTEST_SUITE(elevator_option, KTEST_CASE(boot_option_names_the_default));
/* Cases whose checks include a warning the kernel prints by design. */
KTEST_SUITE(elevator_warn, KTEST_CASE(switch_failure_restores_the_old_instance));
