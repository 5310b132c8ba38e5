/*
 * "deadline": requests are served in sector order in batches, reads before
 * writes, and every request gets a start deadline (reads 500 ms, writes 5 s
 * by default). A batch ends after fifo_batch requests or when its direction
 * has no successor left; after writes_starved read batches that passed
 * waiting writes, a write batch is forced.
 */
#include <varno/elevator.h>
#include <varno/blkdev.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <varno/lock_guard.h>
#include <varno/bug.h>

namespace {

// Keeps each queued request in two structures at once, a tree sorted by start sector and a list in
// arrival order, with one pair for reads and one for writes. The elevator core adds requests and
// reports merges through the hooks in iosched_deadline, and each dispatch call moves one request
// to the queue's dispatch list. The sector tree supplies the next request of a running batch,
// while the arrival list decides where a new batch starts once its head has expired. Tree, list
// and next_rq must change together, so removals go through deadline_remove_request. The sysfs
// tunables write straight into the same per-queue record that dispatch reads.
constexpr int READ_DIR = 0;
constexpr int WRITE_DIR = 1;

// One record per queue; the arrays are indexed by READ_DIR and WRITE_DIR. A request sits in
// sort_list and fifo_list of the same direction, so both are empty or both are filled.
struct deadline_data {
	struct rb_root sort_list[2];
	struct list_head fifo_list[2];
	// Where the sector sweep would go on. After a dispatch at most one of the two is set, the one
	// for the direction just served.
	struct request *next_rq[2];
	unsigned int batching;
	// Read batches chosen while writes were waiting, since the last write batch.
	unsigned int starved;
	// Held in jiffies; the sysfs files convert from and to milliseconds.
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

struct deadline_data *dd_of(struct request_queue *q) { return (struct deadline_data *)q->elevator->elevator_data; }

// Anything that is not a plain read, a discard for example, is queued as a write.
int rq_dir(const struct request *rq) { return req_op(rq) == REQ_OP_READ ? READ_DIR : WRITE_DIR; }

struct rb_root *deadline_rb_root(struct deadline_data *dd, struct request *rq) { return &dd->sort_list[rq_dir(rq)]; }

struct request *deadline_latter_request(struct request *rq)
{
	struct rb_node *node = rb_next(&rq->rb_node);

	return node ? rb_entry_rq(node) : nullptr;
}

void deadline_del_rq_rb(struct deadline_data *dd, struct request *rq)
{
	const int dir = rq_dir(rq);

	// The successor has to be looked up while rq is still linked in the tree; otherwise next_rq
	// would point at a request that has left the scheduler.
	if (dd->next_rq[dir] == rq)
		dd->next_rq[dir] = deadline_latter_request(rq);
	elv_rb_del(deadline_rb_root(dd, rq), rq);
}

void deadline_remove_request(struct request_queue *q, struct request *rq)
{
	struct deadline_data *dd = dd_of(q);

	rq_fifo_clear(rq);
	deadline_del_rq_rb(dd, rq);
}

// The deadline is fixed on arrival, so a later change of the tunable affects new requests only.
// next_rq is not touched: a request landing between the last dispatched sector and next_rq is
// passed over by the current sweep.
void deadline_add_request(struct request_queue *q, struct request *rq)
{
	struct deadline_data *dd = dd_of(q);
	const int dir = rq_dir(rq);

	elv_rb_add(deadline_rb_root(dd, rq), rq);
	rq->fifo_time = jiffies + (unsigned long)dd->fifo_expire[dir];
	list_add_tail(&rq->queuelist, &dd->fifo_list[dir]);
}

int deadline_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct deadline_data *dd = dd_of(q);

	if (!dd->front_merges)
		return ELEVATOR_NO_MERGE;
	// A front merge needs a request starting where the bio ends: a bio at sector 100 with 8
	// sectors looks for a request at 108. Back merges were already tried by elv_merge through its
	// hash.
	sector_t sector = bio_end_sector(bio);
	int dir = bio_op(bio) == REQ_OP_READ ? READ_DIR : WRITE_DIR;
	struct request *__rq = elv_rb_find(&dd->sort_list[dir], sector);

	if (__rq) {
		BUG_ON(sector != blk_rq_pos(__rq));
		if (elv_bio_merge_ok(__rq, bio)) {
			*req = __rq;
			return ELEVATOR_FRONT_MERGE;
		}
	}
	return ELEVATOR_NO_MERGE;
}

void deadline_merged_request(struct request_queue *q, struct request *req, int type)
{
	struct deadline_data *dd = dd_of(q);

	/* A front merge moved the start: the request's place in the tree changes. */
	if (type == ELEVATOR_FRONT_MERGE) {
		elv_rb_del(deadline_rb_root(dd, req), req);
		elv_rb_add(deadline_rb_root(dd, req), req);
	}
}

void deadline_merged_requests(struct request_queue *q, struct request *req, struct request *next)
{
	/* next goes away: req inherits its place in the FIFO when that is earlier. */
	if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
		if (time_before(next->fifo_time, req->fifo_time)) {
			// Puts req directly behind next, so that once next is removed below, req stands in its
			// place. With deadlines of 1200 for req and 1000 for next, req moves up and takes
			// 1000.
			list_move(&req->queuelist, &next->queuelist);
			req->fifo_time = next->fifo_time;
		}
	}
	deadline_remove_request(q, next);
}

void deadline_move_request(struct deadline_data *dd, struct request *rq)
{
	struct request_queue *q = rq->q;
	const int dir = rq_dir(rq);

	dd->next_rq[READ_DIR] = nullptr;
	dd->next_rq[WRITE_DIR] = nullptr;
	// Must precede the removal, which unlinks rq and with it the way to its successor. Clearing
	// both entries first makes a change of direction forget the other sweep's position.
	dd->next_rq[dir] = deadline_latter_request(rq);
	deadline_remove_request(q, rq);
	elv_dispatch_add_tail(q, rq);
}

// The list must not be empty, as its head is read unchecked; dispatch asks only for a direction it
// found waiting. Testing the head is enough to notice the longest waiting request.
bool deadline_check_fifo(struct deadline_data *dd, int dir)
{
	struct request *rq = rq_entry_fifo(dd->fifo_list[dir].next);

	return time_after_eq(jiffies, rq->fifo_time);
}

// Moves one request and returns 1, or returns 0 when both lists are empty, which ends the loop in
// elv_drain_elevator. Nothing is held back, so force makes no difference.
int deadline_dispatch_requests(struct request_queue *q, int force)
{
	struct deadline_data *dd = dd_of(q);
	const bool reads = !list_empty(&dd->fifo_list[READ_DIR]);
	const bool writes = !list_empty(&dd->fifo_list[WRITE_DIR]);
	struct request *rq = dd->next_rq[WRITE_DIR];
	int data_dir;

	if (!rq)
		rq = dd->next_rq[READ_DIR];
	if (rq && dd->batching < (unsigned int)dd->fifo_batch)
		goto dispatch_request;

	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ_DIR]));
		// With writes_starved at 2, two read batches raise starved from 0 to 2 and the third
		// choice goes to writes. Without waiting writes the count stays put, because the increment
		// is not evaluated.
		if (writes && (dd->starved++ >= (unsigned int)dd->writes_starved))
			goto dispatch_writes;
		data_dir = READ_DIR;
		goto dispatch_find_request;
	}
	if (writes) {
dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE_DIR]));
		dd->starved = 0;
		data_dir = WRITE_DIR;
		goto dispatch_find_request;
	}
	return 0;

dispatch_find_request:
	// An expired head restarts the sweep at its own sector; otherwise the new batch carries on
	// from next_rq. After a change of direction next_rq is null, so the head is taken too.
	if (deadline_check_fifo(dd, data_dir) || !dd->next_rq[data_dir])
		rq = rq_entry_fifo(dd->fifo_list[data_dir].next);
	else
		rq = dd->next_rq[data_dir];
	dd->batching = 0;

dispatch_request:
	// The first request of a batch counts as well, so a fifo_batch of 0 acts like 1.
	dd->batching++;
	deadline_move_request(dd, rq);
	return 1;
}

void deadline_exit_queue(struct elevator_queue *e)
{
	struct deadline_data *dd = (struct deadline_data *)e->elevator_data;

	BUG_ON(!list_empty(&dd->fifo_list[READ_DIR]));
	BUG_ON(!list_empty(&dd->fifo_list[WRITE_DIR]));
	kfree(dd);
}

int deadline_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);

	if (!eq)
		return -ENOMEM;
	struct deadline_data *dd = (struct deadline_data *)kzalloc_node(sizeof(*dd), GFP_KERNEL, q->node);
	if (!dd) {
		// Dropping the only reference runs elevator_release, which frees eq and returns its module
		// pin.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = dd;
	for (int dir = 0; dir < 2; dir++) {
		INIT_LIST_HEAD(&dd->fifo_list[dir]);
		dd->sort_list[dir] = RB_ROOT;
	}
	dd->fifo_expire[READ_DIR] = (int)msecs_to_jiffies(500);
	dd->fifo_expire[WRITE_DIR] = (int)msecs_to_jiffies(5000);
	dd->writes_starved = 2;
	dd->front_merges = 1;
	dd->fifo_batch = 16;
	// The instance becomes visible to the queue only now, fully set up and under the queue lock.
	SpinLockIrq guard(*q->queue_lock);
	q->elevator = eq;
	return 0;
}

/* Tunables. Text without digits reads as 0; values are clamped, never refused. */
int deadline_var_store(const char *page)
{
	unsigned long long v = 0;
	bool neg = false;
	const char *p = page;

	while (*p == ' ' || *p == '\t')
		p++;
	if (*p == '-' || *p == '+')
		neg = *p++ == '-';
	// Stops at the first other character, so "12abc" gives 12. "4294967295" becomes -1 after the
	// cast, which the expiry files then clamp to 0.
	for (; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (unsigned long long)(*p - '0');
	/* Taken as a 32-bit signed value. */
	return (int)(unsigned int)(neg ? 0 - v : v);
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

/*
 * An expiry in ticks shown in ms. The largest values written round up to a
 * tick count whose ms no longer fit: those read back as the largest that
 * can be written, not as a negative number.
 */
int expire_msecs(int ticks)
{
	const unsigned int ms = jiffies_to_msecs((unsigned long)ticks);

	return ms > 0x7fffffffU ? 0x7fffffff : (int)ms;
}

#define DD_SHOW(name, field, conv)                                                   \
	ssize_t deadline_##name##_show(struct elevator_queue *e, char *page)         \
	{                                                                            \
		struct deadline_data *dd = (struct deadline_data *)e->elevator_data; \
		int v = field;                                                       \
		if (conv)                                                            \
			v = expire_msecs(v);                                         \
		return sprintf(page, "%d\n", v);                                     \
	}
// The range is applied before the conversion, in the unit the user writes. An expiry of 0 is
// legal: such requests count as expired at once, so new batches start at the list head.
#define DD_STORE(name, field, lo, hi, conv)                                          \
	ssize_t deadline_##name##_store(struct elevator_queue *e, const char *page, size_t count) \
	{                                                                            \
		struct deadline_data *dd = (struct deadline_data *)e->elevator_data; \
		int v = clamp_int(deadline_var_store(page), lo, hi);                 \
		if (conv)                                                            \
			field = (int)msecs_to_jiffies((unsigned int)v);              \
		else                                                                 \
			field = v;                                                   \
		return (ssize_t)count;                                               \
	}

DD_SHOW(read_expire, dd->fifo_expire[READ_DIR], true)
DD_SHOW(write_expire, dd->fifo_expire[WRITE_DIR], true)
DD_SHOW(writes_starved, dd->writes_starved, false)
DD_SHOW(front_merges, dd->front_merges, false)
DD_SHOW(fifo_batch, dd->fifo_batch, false)
DD_STORE(read_expire, dd->fifo_expire[READ_DIR], 0, 0x7fffffff, true)
DD_STORE(write_expire, dd->fifo_expire[WRITE_DIR], 0, 0x7fffffff, true)
DD_STORE(writes_starved, dd->writes_starved, (int)0x80000000, 0x7fffffff, false)
DD_STORE(front_merges, dd->front_merges, 0, 1, false)
DD_STORE(fifo_batch, dd->fifo_batch, 0, 0x7fffffff, false)

#define DD_ATTR(n) {.attr = {.name = #n, .mode = 0644}, .show = deadline_##n##_show, .store = deadline_##n##_store}

constinit struct elv_fs_entry deadline_attrs[] = {
	DD_ATTR(read_expire), DD_ATTR(write_expire), DD_ATTR(writes_starved),
	DD_ATTR(front_merges), DD_ATTR(fifo_batch),
	{.attr = {.name = nullptr, .mode = 0}, .show = nullptr, .store = nullptr},
};

constinit struct elevator_type iosched_deadline = {
	.icq_cache = nullptr,
	.ops = {
		.elevator_merge_fn = deadline_merge,
		.elevator_merged_fn = deadline_merged_request,
		.elevator_merge_req_fn = deadline_merged_requests,
		.elevator_allow_bio_merge_fn = nullptr,
		.elevator_allow_rq_merge_fn = nullptr,
		.elevator_bio_merged_fn = nullptr,
		.elevator_dispatch_fn = deadline_dispatch_requests,
		.elevator_add_req_fn = deadline_add_request,
		.elevator_activate_req_fn = nullptr,
		.elevator_deactivate_req_fn = nullptr,
		.elevator_completed_req_fn = nullptr,
		.elevator_former_req_fn = elv_rb_former_request,
		.elevator_latter_req_fn = elv_rb_latter_request,
		.elevator_init_icq_fn = nullptr,
		.elevator_exit_icq_fn = nullptr,
		.elevator_set_req_fn = nullptr,
		.elevator_put_req_fn = nullptr,
		.elevator_may_queue_fn = nullptr,
		.elevator_init_fn = deadline_init_queue,
		.elevator_exit_fn = deadline_exit_queue,
		.elevator_registered_fn = nullptr,
	},
	.icq_size = 0,
	.icq_align = 0,
	.elevator_attrs = deadline_attrs,
	.elevator_name = "deadline",
	.elevator_owner = THIS_MODULE,
	.icq_cache_name = {},
	.list = {},
};

/* Registered after "noop" (the sync step of the same level). */
int __init deadline_init(void)
{
	return elv_register(&iosched_deadline);
}

/* Built in, so never called: the counterpart of deadline_init. */
[[maybe_unused]] void __exit deadline_exit(void) { elv_unregister(&iosched_deadline); }

} // namespace

device_initcall_sync(deadline_init);
