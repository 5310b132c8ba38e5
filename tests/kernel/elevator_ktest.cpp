/*
 * Request-function queues and their I/O schedulers from the inside: the
 * "scheduler" file and switching (also while a writer runs: every block
 * reads back, every bio ends once), the dispatch-list sweep, the back-merge
 * hash, merges in the disk statistics, deadline's batches and expiry,
 * requeue and timeouts, and the flush/FUA step sequences.
 */
#include <varno/ktest.h>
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
#include <varno/sched.h>
#include <varno/lock_guard.h>
#include <varno/spinlock.h>
#include <varno/vmalloc.h>
#include <varno/kstrtox.h>
#include <varno/workqueue.h>

namespace {

constexpr int MAX_SEEN = 1024;
constexpr sector_t DISK_SECTORS = 4096;	/* 2 MiB */

/* What the driver saw, in order: op letter and start sector. */
struct seen_log {
	int n;
	char ops[MAX_SEEN + 1];
	sector_t starts[MAX_SEEN];
	unsigned int sectors[MAX_SEEN];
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
	struct seen_log *log;
	bool hold;
	bool requeue_first;
	bool async;
	int drop_next;
	int fail_flush;
	int timeouts;
	struct list_head pending;	/* async: started, to be completed */
	spinlock_t pending_lock;
	struct work_struct complete_work;
};

void log_request(struct sq_disk *d, struct request *rq)
{
	if (d->log->n >= MAX_SEEN)
		return;
	char c = req_op(rq) == REQ_OP_FLUSH ? 'F' : req_op(rq) == REQ_OP_READ ? 'R' : (rq->cmd_flags & REQ_FUA) ? 'U' : 'W';
	d->log->ops[d->log->n] = c;
	d->log->starts[d->log->n] = blk_rq_pos(rq);
	d->log->sectors[d->log->n] = blk_rq_sectors(rq);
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
	if (sector + blk_rq_sectors(rq) > DISK_SECTORS)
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
			continue;
		}
		if (d->async) {
			SpinLockIrq guard(d->pending_lock);
			list_add_tail(&rq->queuelist, &d->pending);
			queue_work(system_unbound_wq, &d->complete_work);
			continue;
		}
		__blk_end_request_all(rq, transfer(d, rq));
	}
}

void sq_request_fn(struct request_queue *q)
{
	auto *d = static_cast<struct sq_disk *>(q->queuedata);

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

bool sq_init(struct sq_disk *d, const char *sched)
{
	memset(d, 0, sizeof(*d));
	INIT_LIST_HEAD(&d->pending);
	spin_lock_init(&d->pending_lock);
	INIT_WORK(&d->complete_work, sq_complete_work);
	d->data = (char *)vzalloc(DISK_SECTORS << 9);
	d->log = (struct seen_log *)kzalloc(sizeof(*d->log), GFP_KERNEL);
	d->inode = (struct inode *)kzalloc(sizeof(*d->inode), GFP_KERNEL);
	if (!d->data || !d->log || !d->inode) {
		vfree(d->data);
		kfree(d->log);
		kfree(d->inode);
		return false;
	}
	d->inode->i_size = (loff_t)(DISK_SECTORS << 9);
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
		KTEST_EXPECT(t, strstr(page, "noop") && strstr(page, "deadline"));
		if (c.ret)
			KTEST_CASE_EQ(t, c.write, d.q->elevator == before, 1);
	}
	/* One registered name, one type. */
	struct elevator_type dup = {};
	strscpy(dup.elevator_name, "noop", sizeof(dup.elevator_name));
	KTEST_EXPECT_EQ(t, elv_register(&dup), -EBUSY);
	sq_exit(&d);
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
	const char *names[] = {"noop", "deadline"};

	while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
		if (elevator_change(s->d->q, names[s->switches & 1]))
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

} // namespace

KTEST_SUITE(elevator, KTEST_CASE(scheduler_file), KTEST_CASE(dispatch_sweep), KTEST_CASE(merge_hash),
	    KTEST_CASE(merges_counted), KTEST_CASE(deadline_batches), KTEST_CASE(deadline_expiry),
	    KTEST_CASE(requeue_and_timeout), KTEST_CASE(flush_sequences), KTEST_CASE(switch_under_io));
