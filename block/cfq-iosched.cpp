/*
 * "cfq", completely fair queuing: each I/O context gets a queue of its own
 * for synchronous requests, and each group, class and level shares one for
 * asynchronous ones. Queues are served one at a time in time slices whose
 * length follows their I/O priority; waiting queues sit in service trees
 * keyed by virtual start times, grouped by class and workload type inside a
 * group, and groups are ordered by a weighted virtual disk time.
 *
 * All times are nanoseconds of the monotonic clock.
 *
 * Groups are the policy data of block control groups: one per control
 * group and device, nested as the control groups are, weighted by the
 * group's weight against its siblings and by its leaf weight against its
 * own children.
 */
#include <varno/elevator.h>
#include <varno/blkdev.h>
#include <varno/iocontext.h>
#include <varno/ioprio.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/hrtimer.h>
#include <varno/timekeeping.h>
#include <varno/jiffies.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <varno/lock_guard.h>
#include <varno/blktrace_api.h>
#include <varno/cgroup.h>
#include <varno/seq_file.h>
#include <varno/kernfs.h>
#include <varno/kstrtox.h>
#include <varno/math64.h>
#include "cfq.h"

namespace {

// Every decision starts from the per-device cfq_data, whose trees, counters and active queue
// change under the queue lock. cfq_set_request binds a new request to a cfq_queue, and
// cfq_insert_request sorts it in, refreshes the queue's statistics and may preempt the active
// queue. cfq_dispatch_requests asks cfq_select_queue for a queue, picking group, then class and
// type, then the queue with the lowest key, and hands one request to the driver.
// cfq_completed_request starts, extends or ends the slice and may arm the idle timer. Each slice
// ends in __cfq_slice_expired, which charges the group before the queue is sorted again. The rest
// is set-up, control-group files and tunables.
constexpr u64 NSEC_PER_MSEC_ = 1000000ULL;
constexpr u64 CFQ_TICK = 4 * NSEC_PER_MSEC_;	/* one tick at 250 per second */
// Spacing of keys: an idle-class queue is keyed this far behind the last one in its tree, and a
// group that becomes busy this far behind the last waiting group.
constexpr u64 CFQ_IDLE_DELAY = 200 * NSEC_PER_MSEC_;
// A workload slice is never shorter than four of these, that is 8 ms.
constexpr u64 CFQ_MIN_TT = 2 * NSEC_PER_MSEC_;
// One priority level changes a slice by a fifth of the base slice; see cfq_prio_slice.
constexpr u64 CFQ_SLICE_SCALE = 5;
constexpr unsigned int CFQ_HW_QUEUE_MIN = 5;
constexpr int CFQ_HW_SAMPLES = 50;	/* decisions start at the next sample */
// In sectors of 512 bytes: a jump of more than 800 sectors (400 KiB) from the end of the previous
// request counts as a seek.
constexpr sector_t CFQQ_SEEK_THR = 8 * 100;
// Two positions at most 8192 sectors (4 MiB) apart are close enough to share a queue or to preempt
// an idling one.
constexpr sector_t CFQQ_CLOSE_THR = 8 * 1024;
// On non-rotational devices distance does not matter, so a small request, under 64 sectors (32
// KiB), is what marks a queue as seeky.
constexpr sector_t CFQQ_SECT_THR_NONROT = 8 * 8;
constexpr int CFQQ_SEEKY_BITS = 4;	/* seeky above this many of 32 */
constexpr int CFQ_WEIGHT_DEFAULT = 500;
// Group shares are fixed-point numbers with 12 fraction bits: 4096 stands for the whole device and
// 2048 for half of it.
constexpr unsigned long CFQ_SERVICE_SHIFT = 12;
// Takes the place of CFQ_IDLE_DELAY in IOPS mode, where groups are charged in requests and not in
// nanoseconds, so the gap has to be a small number too.
constexpr u64 CFQ_IOPS_DELAY = 50;

// The slab cache of cfq_queue objects, shared by all devices. cfq_init creates it before the
// scheduler is registered, as cfq_get_queue allocates from it.
struct kmem_cache *cfq_pool;

/* ---------------------------------------------------------------- basics */

u64 now_ns() { return ktime_get_ns(); }

struct cfq_data *cfqd_of(struct request_queue *q) { return (struct cfq_data *)q->elevator->elevator_data; }

// The null test matters: container_of on a null pointer would give a non-null address if the
// member were not at offset zero, and callers test the result.
struct cfq_io_cq *icq_to_cic(struct io_cq *icq) { return icq ? container_of(icq, struct cfq_io_cq, icq) : nullptr; }

struct cfq_io_cq *RQ_CIC(struct request *rq) { return icq_to_cic(rq->elv.icq); }
// cfq_set_request fills both private slots and cfq_put_request clears them; in between, the
// request holds a reference on the queue and on the group.
struct cfq_queue *RQ_CFQQ(struct request *rq) { return (struct cfq_queue *)rq->elv.priv[0]; }
struct cfq_group *RQ_CFQG(struct request *rq) { return (struct cfq_group *)rq->elv.priv[1]; }

bool cfqq_flag(const struct cfq_queue *cfqq, int bit) { return cfqq->flags & (1U << bit); }
void cfqq_set(struct cfq_queue *cfqq, int bit) { cfqq->flags |= 1U << bit; }
void cfqq_clear(struct cfq_queue *cfqq, int bit) { cfqq->flags &= ~(1U << bit); }

bool cfq_cfqq_on_rr(const struct cfq_queue *q) { return cfqq_flag(q, CFQ_CFQQ_FLAG_on_rr); }
bool cfq_cfqq_sync(const struct cfq_queue *q) { return cfqq_flag(q, CFQ_CFQQ_FLAG_sync); }
bool cfq_cfqq_idle_window(const struct cfq_queue *q) { return cfqq_flag(q, CFQ_CFQQ_FLAG_idle_window); }
bool cfq_cfqq_slice_new(const struct cfq_queue *q) { return cfqq_flag(q, CFQ_CFQQ_FLAG_slice_new); }
bool cfq_cfqq_wait_request(const struct cfq_queue *q) { return cfqq_flag(q, CFQ_CFQQ_FLAG_wait_request); }
bool cfq_cfqq_must_dispatch(const struct cfq_queue *q) { return cfqq_flag(q, CFQ_CFQQ_FLAG_must_dispatch); }

bool rq_sync(const struct request *rq) { return rq_is_sync(rq); }
bool rq_prio(const struct request *rq) { return rq->cmd_flags & (1U << __REQ_PRIO); }
bool rq_noidle(const struct request *rq) { return rq->cmd_flags & REQ_NOIDLE; }

bool blk_queue_nonrot_(const struct request_queue *q) { return q->queue_flags & (1UL << QUEUE_FLAG_NONROT); }

bool cfq_class_idle(const struct cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_IDLE; }
bool cfq_class_rt(const struct cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_RT; }

// Anything that is neither idle nor real-time counts as best effort, and so does a queue whose
// class has not been set yet, such as the zeroed oom_cfqq.
enum wl_class_t cfqq_class(const struct cfq_queue *cfqq)
{
	if (cfq_class_idle(cfqq))
		return IDLE_WORKLOAD;
	if (cfq_class_rt(cfqq))
		return RT_WORKLOAD;
	return BE_WORKLOAD;
}

// The type follows the flags of the moment. A sync queue that loses its idle window moves from
// SYNC_WORKLOAD to SYNC_NOIDLE_WORKLOAD, but it changes trees only when cfq_service_tree_add next
// runs, so the tree it sits in can differ from the type computed here.
enum wl_type_t cfqq_type(const struct cfq_queue *cfqq)
{
	if (!cfq_cfqq_sync(cfqq))
		return ASYNC_WORKLOAD;
	if (!cfq_cfqq_idle_window(cfqq))
		return SYNC_NOIDLE_WORKLOAD;
	return SYNC_WORKLOAD;
}

// Idle-class queues share one tree whatever their type, so the type is ignored for them. A null
// group gives a null tree, which cfq_get_next_queue relies on when no group has been chosen yet.
struct cfq_rb_root *st_for(struct cfq_group *cfqg, enum wl_class_t klass, enum wl_type_t type)
{
	if (!cfqg)
		return nullptr;
	if (klass == IDLE_WORKLOAD)
		return &cfqg->service_tree_idle;
	return &cfqg->service_trees[klass][type];
}

unsigned int cfq_group_busy_queues_wl(enum wl_class_t wl_class, struct cfq_group *cfqg)
{
	if (wl_class == IDLE_WORKLOAD)
		return cfqg->service_tree_idle.count;
	return cfqg->service_trees[wl_class][ASYNC_WORKLOAD].count +
	       cfqg->service_trees[wl_class][SYNC_NOIDLE_WORKLOAD].count +
	       cfqg->service_trees[wl_class][SYNC_WORKLOAD].count;
}

// Async queues of the idle class are left out, as they sit in service_tree_idle; cfq_group_served
// subtracts that tree separately.
unsigned int cfqg_busy_async_queues(struct cfq_group *cfqg)
{
	return cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
	       cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count;
}

// With idling off and a device that takes several commands at once, time slices say little about
// use, so groups are charged per request. The initial hw_tag of -1 (not yet known) counts as true
// here.
bool cfq_iops_mode(const struct cfq_data *cfqd) { return !cfqd->cfq_slice_idle && cfqd->hw_tag; }

// seek_history holds one bit for each of the last 32 requests. With five or more bits set the
// queue is seeky.
bool cfqq_seeky(const struct cfq_queue *cfqq) { return __builtin_popcount(cfqq->seek_history) > CFQQ_SEEKY_BITS; }

// A new slice has no end yet (slice_end is 0 until the first completion), so without the first
// test it would look expired at once.
bool cfq_slice_used(const struct cfq_queue *cfqq)
{
	if (cfq_cfqq_slice_new(cfqq))
		return false;
	return now_ns() >= cfqq->slice_end;
}

// The sample count decays towards 256 and grows 0, 32, 60, 84, so a think time is trusted from the
// third sample on.
bool sample_valid(int samples) { return samples > 80; }

/* Queues and requests keep their group's blkg, and so the group, alive. */
void cfqg_get(struct cfq_group *cfqg)
{
	// A group with a blkg is counted through it; the group's own counter serves only a group
	// without one.
	if (cfqg->pd.blkg) {
		blkg_get(cfqg->pd.blkg);
		return;
	}
	WARN_ON_ONCE(atomic_read(&cfqg->ref) <= 0);
	atomic_inc(&cfqg->ref);
}

void cfqg_put(struct cfq_group *cfqg)
{
	if (cfqg->pd.blkg)
		blkg_put(cfqg->pd.blkg);
	else
		atomic_dec(&cfqg->ref);
}

void cfqg_stats_update(struct blkg_rwstat &stat, unsigned int op_flags, u64 val)
{
	blkg_rwstat_add(&stat, op_flags, val);
}

// Adds minus one in unsigned arithmetic, which wraps and so takes one off. The flags must select
// the same counter as the matching cfqg_stats_update, or the queued statistics drift.
void cfqg_stats_sub(struct blkg_rwstat &stat, unsigned int op_flags)
{
	blkg_rwstat_add(&stat, op_flags, (u64)-1LL);
}

struct cfq_group *pd_to_cfqg(struct blkg_policy_data *pd)
{
	return pd ? container_of(pd, struct cfq_group, pd) : nullptr;
}

struct cfq_group *blkg_to_cfqg(struct blkcg_gq *blkg) { return pd_to_cfqg(blkg_to_pd(blkg, &blkcg_policy_cfq)); }

/*
 * The group that contains cfqg, none for the root: the data of the parent
 * blkg on the same queue. It is looked up each time, as enabling cfq on a
 * queue gives a child its data before its parent has any.
 */
struct cfq_group *cfqg_parent(struct cfq_group *cfqg)
{
	const struct blkcg_gq *blkg = cfqg->pd.blkg;

	if (!blkg)
		return cfqg->parent;
	return blkg->parent ? blkg_to_cfqg(blkg->parent) : nullptr;
}

struct cfq_group_data *cpd_to_cfqgd(struct blkcg_policy_data *cpd)
{
	return cpd ? container_of(cpd, struct cfq_group_data, cpd) : nullptr;
}

struct cfq_group_data *blkcg_to_cfqgd(struct blkcg *blkcg)
{
	return cpd_to_cfqgd(blkcg_to_cpd(blkcg, &blkcg_policy_cfq));
}


/* ---------------------------------------------------------- trace notes */

constexpr size_t CFQG_PATH_MAX = 128;

/*
 * The control-group path of a group's notes (written under the queue lock
 * and from the idle timer), "/" for the root and for a group without one.
 */
const char *cfqg_path(const struct cfq_group *cfqg, char *buf)
{
	if (blkg_path(cfqg ? cfqg->pd.blkg : nullptr, buf, CFQG_PATH_MAX) < 0)
		strscpy(buf, "/", CFQG_PATH_MAX);
	return buf;
}

// Per-queue and per-group notes need a trace that asked for notify events. The test comes first so
// that the group path is not built when nobody reads it.
bool cfq_notes_on(const struct blk_trace *bt) { return unlikely(bt) && (bt->act_mask & BLK_TC_NOTIFY); }

/* The notes read the queue's trace inside a read section (blk_trace_note). */
#define cfq_log_cfqq(cfqd, cfqq, fmt, ...)                                                            \
	blk_trace_note((cfqd)->queue, [&](struct blk_trace *bt__) {                                   \
		if (cfq_notes_on(bt__)) {                                                             \
			char path__[CFQG_PATH_MAX];                                                   \
			__trace_note_message(bt__, "cfq%d%c%c %s " fmt, (cfqq)->pid,                  \
					     cfq_cfqq_sync(cfqq) ? 'S' : 'A',                         \
					     cfqq_type(cfqq) == SYNC_NOIDLE_WORKLOAD ? 'N' : ' ',     \
					     cfqg_path((cfqq)->cfqg, path__), ##__VA_ARGS__);         \
		}                                                                                     \
	})

#define cfq_log_cfqg(cfqd, cfqg, fmt, ...)                                                            \
	blk_trace_note((cfqd)->queue, [&](struct blk_trace *bt__) {                                   \
		if (cfq_notes_on(bt__)) {                                                             \
			char path__[CFQG_PATH_MAX];                                                   \
			__trace_note_message(bt__, "%s " fmt, cfqg_path(cfqg, path__), ##__VA_ARGS__); \
		}                                                                                     \
	})

#define cfq_log(cfqd, fmt, ...)                                                                       \
	blk_trace_note((cfqd)->queue,                                                                 \
		       [&](struct blk_trace *bt__) { __trace_note_message(bt__, "cfq " fmt, ##__VA_ARGS__); })

/* ------------------------------------------------------- slice arithmetic */

void cfq_schedule_dispatch(struct cfq_data *cfqd)
{
	// Dispatch is handed to the kblockd worker, which runs the queue from cfq_kick_queue. Callers
	// can therefore hold the queue lock or run in the idle timer. With no busy queue there is
	// nothing to start.
	if (cfqd->busy_queues) {
		cfq_log(cfqd, "schedule dispatch");
		kblockd_schedule_work(&cfqd->unplug_work);
	}
}

// Keeps a decaying average, in units of 256 per sample, of the time between the last completion
// and the next request. Each update keeps 7/8 of the old total, so a steady 4 ms gap gives a mean
// of about 4 ms whatever the number of samples.
void __cfq_update_io_thinktime(struct cfq_ttime *ttime, u64 slice_idle)
{
	u64 elapsed = now_ns() - ttime->last_end_request;

	// Capped at twice the idle time (16 ms when that is 8 ms), so one long pause cannot keep the
	// mean high for many requests afterwards.
	elapsed = elapsed < 2 * slice_idle ? elapsed : 2 * slice_idle;
	ttime->ttime_samples = (7 * ttime->ttime_samples + 256) / 8;
	ttime->ttime_total = (7 * ttime->ttime_total + 256 * elapsed) / 8;
	ttime->ttime_mean = (ttime->ttime_total + 128) / ttime->ttime_samples;
}

// Tells whether waiting for the next request would outlast the idle period. Too few samples count
// as not big, so a newcomer gets the benefit of the doubt.
bool cfq_io_thinktime_big(struct cfq_data *cfqd, struct cfq_ttime *ttime, bool group_idle)
{
	if (!sample_valid(ttime->ttime_samples))
		return false;
	const u64 slice = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
	return ttime->ttime_mean > slice;
}

/* ---------------------------------------------------------- service trees */

struct cfq_queue *cfq_rb_first(struct cfq_rb_root *root)
{
	if (!root->count)
		return nullptr;
	// The leftmost node is cached. An erase of that node drops the cache, and the next lookup
	// fills it again from the tree.
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left ? rb_entry(root->left, struct cfq_queue, rb_node) : nullptr;
}

struct cfq_group *cfq_rb_first_group(struct cfq_rb_root *root)
{
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left ? rb_entry(root->left, struct cfq_group, rb_node) : nullptr;
}

// Erases a node from a queue or group tree. The node is cleared afterwards because RB_EMPTY_NODE
// is how the rest of the code tells whether a queue or group is on a tree.
void cfq_rb_erase(struct rb_node *n, struct cfq_rb_root *root)
{
	if (root->left == n)
		root->left = nullptr;
	rb_erase(n, &root->rb);
	RB_CLEAR_NODE(n);
	--root->count;
}

// Keys are compared as signed distances from min_vdisktime, so the order survives a wrap of the
// 64-bit virtual time as long as groups lie within half the range of each other.
s64 cfqg_key(struct cfq_rb_root *st, struct cfq_group *cfqg) { return (s64)(cfqg->vdisktime - st->min_vdisktime); }

void __cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	struct rb_node **node = &st->rb.rb_node;
	struct rb_node *parent = nullptr;
	const s64 key = cfqg_key(st, cfqg);
	bool left = true;

	while (*node) {
		parent = *node;
		struct cfq_group *__cfqg = rb_entry(parent, struct cfq_group, rb_node);
		// Equal keys go to the right, so groups with the same virtual time are served in the order
		// they were added.
		if (key < cfqg_key(st, __cfqg)) {
			node = &parent->rb_left;
		} else {
			node = &parent->rb_right;
			left = false;
		}
	}
	if (left)
		st->left = &cfqg->rb_node;
	rb_link_node(&cfqg->rb_node, parent, node);
	rb_insert_color(&cfqg->rb_node, &st->rb);
	/* Counted as the erase uncounts it. */
	st->count++;
}

// Applies a weight written through the control files, zero meaning none is pending. It must run
// only before the weight is added to the parent's children_weight, since the same value is
// subtracted when the group goes inactive.
void cfq_update_group_weight(struct cfq_group *cfqg)
{
	if (cfqg->new_weight) {
		cfqg->weight = cfqg->new_weight;
		cfqg->new_weight = 0;
	}
}

void cfq_update_group_leaf_weight(struct cfq_group *cfqg)
{
	// On the tree, leaf_weight is already part of children_weight; changing it there would make
	// the later subtraction leave a remainder.
	BUG_ON(!RB_EMPTY_NODE(&cfqg->rb_node));
	if (cfqg->new_leaf_weight) {
		cfqg->leaf_weight = cfqg->new_leaf_weight;
		cfqg->new_leaf_weight = 0;
	}
}

} // namespace

extern "C" {

// Puts a group on the device tree and computes its share by walking to the root, multiplying by
// weight over the siblings' sum at each level. Example: a group with no active children and weight
// 500, next to one active sibling of weight 500 and an inactive parent leaf, gets 4096 * 500 / 500
// = 4096, then 4096 * 500 / 1000 = 2048, half the device.
void cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	unsigned int vfr = 1 << CFQ_SERVICE_SHIFT;
	struct cfq_group *pos = cfqg;
	struct cfq_group *parent;
	bool propagate;

	cfq_update_group_leaf_weight(cfqg);
	__cfq_group_service_tree_add(st, cfqg);

	// nr_active counts the group itself plus its active children. Only the step from zero to one
	// makes the group new to its parent, so only then does its weight go into the parent's sum.
	propagate = !pos->nr_active++;
	pos->children_weight += pos->leaf_weight;
	vfr = vfr * pos->leaf_weight / pos->children_weight;

	while ((parent = cfqg_parent(pos))) {
		// Once an ancestor was already active, the levels above it have its weight already; the
		// walk continues only to compute the fraction.
		if (propagate) {
			cfq_update_group_weight(pos);
			propagate = !parent->nr_active++;
			parent->children_weight += pos->weight;
		}
		vfr = vfr * pos->weight / parent->children_weight;
		pos = parent;
	}
	// A tiny share must not round to zero, as cfq_charge_vdisktime divides by it.
	cfqg->vfraction = vfr > 1 ? vfr : 1;
}

// Mirrors the add: takes the leaf weight off the group's own sum, then each level's weight off its
// parent for as long as a level becomes inactive. The walk stops at the first ancestor that still
// has something active.
void cfq_group_service_tree_del(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	struct cfq_group *pos = cfqg;
	bool propagate;

	propagate = !--pos->nr_active;
	pos->children_weight -= pos->leaf_weight;
	while (propagate) {
		struct cfq_group *parent = cfqg_parent(pos);

		// With nothing active below, all the weights added must have been taken off again; a
		// remainder means that a weight changed while it was counted.
		WARN_ON_ONCE(pos->children_weight);
		pos->vfraction = 0;
		if (!parent)
			break;
		propagate = !--parent->nr_active;
		parent->children_weight -= pos->weight;
		pos = parent;
	}
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		cfq_rb_erase(&cfqg->rb_node, st);
}

} // extern "C"

namespace {

// Counts one more busy queue in the group. The group goes on the device tree only with its first
// queue, so it is there exactly once however many queues it has.
void cfq_group_notify_queue_add(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;

	cfqg->nr_cfqq++;
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		return;
	/* Behind every group already waiting, so a newcomer never jumps the line. */
	struct rb_node *n = rb_last(&st->rb);
	if (n) {
		struct cfq_group *__cfqg = rb_entry(n, struct cfq_group, rb_node);
		cfqg->vdisktime = __cfqg->vdisktime + (cfq_iops_mode(cfqd) ? CFQ_IOPS_DELAY : CFQ_IDLE_DELAY);
	} else {
		// On an empty tree the group starts at the tree's minimum, so credit or debt from an
		// earlier busy period does not carry over.
		cfqg->vdisktime = st->min_vdisktime;
	}
	cfq_group_service_tree_add(st, cfqg);
}

// The counterpart for a queue that leaves. When the last one goes, the group leaves the tree and
// forgets its saved workload slice, so it chooses a workload afresh when it returns.
void cfq_group_notify_queue_del(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;

	BUG_ON(cfqg->nr_cfqq < 1);
	cfqg->nr_cfqq--;
	if (cfqg->nr_cfqq)
		return;
	cfq_log_cfqg(cfqd, cfqg, "del_from_rr group");
	cfq_group_service_tree_del(st, cfqg);
	cfqg->saved_wl_slice = 0;
}

/*
 * The virtual time a charge costs a group of share vfr: charge << 24 / vfr.
 * A charge from 2^38 ns on (a queue held some five minutes, before its first
 * completion or by slice tunables of that size) takes the full product, as
 * shifted it leaves 64 bits (2^40 ns charged nothing); and one charge is at
 * most 2^62, half the largest signed difference, as group keys are signed
 * differences from the tree's least and a larger one would rank it first.
 */
constexpr unsigned int CFQ_CHARGE_SHIFT = 24;
constexpr u64 CFQ_CHARGE_MAX = 1ULL << 62;

// Example: 100 ms used by a group that has the whole device (vfr 4096) costs 100,000,000 * 4096 =
// 409,600,000,000; at half the device (vfr 2048) it costs twice that, so the group is served half
// as often.
u64 cfq_charge_vdisktime(u64 charge, unsigned int vfr)
{
	// Below 2^38 the shifted charge stays under 2^62, and the plain 64-bit division is exact.
	if (likely(charge < (1ULL << (62 - CFQ_CHARGE_SHIFT))))
		return (charge << CFQ_CHARGE_SHIFT) / vfr;
	const u64 d = mul_u64_u64_div_u64_sat(charge, 1ULL << CFQ_CHARGE_SHIFT, vfr);
	return d < CFQ_CHARGE_MAX ? d : CFQ_CHARGE_MAX;
}

// Returns the time to charge for the slice that is ending and sets the part beyond the allocated
// slice apart. A queue is not charged for an overrun, which may come from the driver still working
// on its requests.
u64 cfq_cfqq_slice_usage(struct cfq_queue *cfqq, u64 *unaccounted_time)
{
	u64 slice_used;
	const u64 now = now_ns();

	// No request has completed since activation, so the slice never started. The time since
	// activation is charged instead, at least one tick, so that seeky queues that dispatch and
	// leave are not free.
	if (!cfqq->slice_start || cfqq->slice_start == now) {
		slice_used = now - cfqq->dispatch_start;
		if (slice_used < CFQ_TICK)
			slice_used = CFQ_TICK;
		*unaccounted_time = 0;
	} else {
		slice_used = now - cfqq->slice_start;
		if (slice_used > cfqq->allocated_slice) {
			*unaccounted_time = slice_used - cfqq->allocated_slice;
			slice_used = cfqq->allocated_slice;
		} else {
			*unaccounted_time = 0;
		}
	}
	return slice_used;
}

} // namespace

// Charges the group for the slice cfqq just had and sorts it in again. It has to run while the
// group is still on the tree, which is why __cfq_slice_expired calls it before it removes an empty
// queue.
extern "C" void cfq_group_served(struct cfq_data *cfqd, struct cfq_group *cfqg, struct cfq_queue *cfqq)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;
	u64 used_sl, charge, unaccounted_sl = 0;
	// Busy queues minus the async ones and those of the idle class leaves the sync queues of the
	// group.
	const int nr_sync = (int)cfqg->nr_cfqq - (int)cfqg_busy_async_queues(cfqg) - (int)cfqg->service_tree_idle.count;
	const u64 now = now_ns();

	BUG_ON(nr_sync < 0);
	used_sl = charge = cfq_cfqq_slice_usage(cfqq, &unaccounted_sl);
	// IOPS mode charges the number of requests dispatched. A group with nothing but async work
	// pays for its whole allocated slice.
	if (cfq_iops_mode(cfqd))
		charge = cfqq->slice_dispatch;
	else if (!cfq_cfqq_sync(cfqq) && !nr_sync)
		charge = cfqq->allocated_slice;

	// Read before the removal, which sets vfraction to zero when the group has no active children.
	const unsigned int vfr = cfqg->vfraction;
	cfq_group_service_tree_del(st, cfqg);
	cfqg->vdisktime += cfq_charge_vdisktime(charge, vfr ? vfr : 1);
	// The second add also recomputes the share and picks up weights written in the meantime.
	cfq_group_service_tree_add(st, cfqg);

	// What is left of the workload slice is stored, so cfq_choose_cfqg can resume the same class
	// and type when the group's turn comes again.
	if (cfqd->workload_expires > now) {
		cfqg->saved_wl_slice = cfqd->workload_expires - now;
		cfqg->saved_wl_type = cfqd->serving_wl_type;
		cfqg->saved_wl_class = cfqd->serving_wl_class;
	} else {
		cfqg->saved_wl_slice = 0;
	}
	cfq_log_cfqg(cfqd, cfqg, "served: vt=%llu min_vt=%llu", (unsigned long long)cfqg->vdisktime,
		     (unsigned long long)st->min_vdisktime);
	cfq_log_cfqq(cfqq->cfqd, cfqq, "sl_used=%llu disp=%llu charge=%llu iops=%u sect=%lu",
		     (unsigned long long)used_sl, (unsigned long long)cfqq->slice_dispatch,
		     (unsigned long long)charge, cfq_iops_mode(cfqd), (unsigned long)cfqq->nr_sectors);
	blkg_stat_add(&cfqg->stats.time, used_sl);
}

namespace {

// Returns the group with the least virtual time without taking it off the tree.
struct cfq_group *cfq_get_next_cfqg(struct cfq_data *cfqd)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;

	if (RB_EMPTY_ROOT(&st->rb))
		return nullptr;
	struct cfq_group *cfqg = cfq_rb_first_group(st);
	// min_vdisktime only moves forward. It is the reference for the signed keys and the starting
	// point of a group that finds the tree empty.
	if (cfqg && (s64)(cfqg->vdisktime - st->min_vdisktime) > 0)
		st->min_vdisktime = cfqg->vdisktime;
	return cfqg;
}

} // namespace

// Gives the queue a key and puts it in the tree of its current class and type, moving it if it is
// there already. Lower keys are served first.
extern "C" void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front)
{
	struct rb_node **p, *parent;
	struct cfq_queue *__cfqq;
	u64 rb_key;
	struct cfq_rb_root *st;
	bool leftmost = true;
	// Read before the erase below clears the node. Only a queue that was on no tree is counted in
	// its group; a move must not count it twice.
	const bool new_cfqq = RB_EMPTY_NODE(&cfqq->rb_node);
	const u64 now = now_ns();

	st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
	// Idle-class queues line up one behind the other. If the queue is alone or already last, it is
	// keyed from the present time instead of from itself.
	if (cfq_class_idle(cfqq)) {
		rb_key = CFQ_IDLE_DELAY;
		parent = rb_last(&st->rb);
		if (parent && parent != &cfqq->rb_node) {
			__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
			rb_key += __cfqq->rb_key;
		} else {
			rb_key += now;
		}
	} else if (!add_front) {
		/* Higher priorities get a head start proportional to how much longer their slice is. */
		rb_key = now + (u64)((s64)(cfqq->cfqg->nr_cfqq - 1) *
				     (s64)(cfq_prio_slice(cfqd, true, 0) - cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio)));
		// A queue cut off early has time left (positive) and moves forward; one that overran
		// (negative) moves back. For the head start, with five busy queues and slices of 180 ms at
		// level 0 and 100 ms at level 4, a level 4 queue is keyed 4 * 80 = 320 ms later than a
		// level 0 one.
		rb_key -= (u64)cfqq->slice_resid;
		cfqq->slice_resid = 0;
	} else {
		// One second before the current first queue, which puts a preempting queue at the head of
		// the tree.
		rb_key = (u64)-(s64)(1000 * NSEC_PER_MSEC_);
		__cfqq = cfq_rb_first(st);
		rb_key += __cfqq ? __cfqq->rb_key : now;
	}

	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
			return;
		// Erased from the tree it was in, which is not st when the class or type has changed
		// since.
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}

	parent = nullptr;
	cfqq->service_tree = st;
	p = &st->rb.rb_node;
	while (*p) {
		parent = *p;
		__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
		if (rb_key < __cfqq->rb_key) {
			p = &parent->rb_left;
		} else {
			p = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		st->left = &cfqq->rb_node;
	cfqq->rb_key = rb_key;
	rb_link_node(&cfqq->rb_node, parent, p);
	rb_insert_color(&cfqq->rb_node, &st->rb);
	st->count++;
	// A preempting queue is already in the round robin (cfq_preempt_queue checks it), so its group
	// has counted it.
	if (add_front || !new_cfqq)
		return;
	cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

namespace {

// Looks in the position tree for the queue whose next request starts at the given sector. Without
// an exact match it returns null, with ret_parent at the last node visited, a neighbour of the
// sector, and rb_link at the place to insert. On an empty tree ret_parent is null.
struct cfq_queue *cfq_prio_tree_lookup(struct rb_root *root, sector_t sector, struct rb_node **ret_parent,
				       struct rb_node ***rb_link)
{
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	struct cfq_queue *cfqq = nullptr;

	while (*p) {
		parent = *p;
		cfqq = rb_entry(parent, struct cfq_queue, p_node);
		if (sector > blk_rq_pos(cfqq->next_rq))
			p = &(*p)->rb_right;
		else if (sector < blk_rq_pos(cfqq->next_rq))
			p = &(*p)->rb_left;
		else
			break;
		cfqq = nullptr;
	}
	*ret_parent = parent;
	if (rb_link)
		*rb_link = p;
	return cfqq;
}

} // namespace

// Keeps the queue in the tree ordered by the start of its next request, where cfqq_close searches.
// It must run again whenever next_rq or its start changes, as the key is read through next_rq and
// not stored.
extern "C" void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct rb_node **p, *parent;

	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	if (cfq_class_idle(cfqq) || !cfqq->next_rq)
		return;
	// Indexed by the original priority, so a temporary boost in cfq_may_queue does not move the
	// queue to another tree.
	cfqq->p_root = &cfqd->prio_trees[cfqq->org_ioprio];
	if (!cfq_prio_tree_lookup(cfqq->p_root, blk_rq_pos(cfqq->next_rq), &parent, &p)) {
		rb_link_node(&cfqq->p_node, parent, p);
		rb_insert_color(&cfqq->p_node, cfqq->p_root);
	} else {
		// Another queue already has this sector and only one can stand for it; a null p_root
		// records that this queue is on no tree.
		cfqq->p_root = nullptr;
	}
}

namespace {

void cfq_resort_rr_list(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (cfq_cfqq_on_rr(cfqq)) {
		cfq_service_tree_add(cfqd, cfqq, false);
		cfq_prio_tree_add(cfqd, cfqq);
	}
}

// Makes a queue busy when its first request arrives. The flag is set before the resort, which
// ignores queues that are not in the round robin.
void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "add_to_rr");
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	cfqq_set(cfqq, CFQ_CFQQ_FLAG_on_rr);
	cfqd->busy_queues++;
	if (cfq_cfqq_sync(cfqq))
		cfqd->busy_sync_queues++;
	cfq_resort_rr_list(cfqd, cfqq);
}

// Takes an empty queue out of both trees and the counters. The group is told last, and leaves the
// device tree if this was its last busy queue.
void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "del_from_rr");
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfqq_clear(cfqq, CFQ_CFQQ_FLAG_on_rr);
	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}
	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
	BUG_ON(!cfqd->busy_queues);
	cfqd->busy_queues--;
	if (cfq_cfqq_sync(cfqq))
		cfqd->busy_sync_queues--;
}

/* ------------------------------------------------------ requests of a queue */

} // namespace

// Picks the better of two requests for a head at sector last: sync before async, then priority
// requests, then the shorter distance. Example with penalty 2 and the head at 1000: a request at
// 1100 is 100 away, one at 960 is 40 behind and counts as 80, so the one behind wins.
extern "C" struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1, struct request *rq2, sector_t last)
{
	sector_t s1, s2, d1 = 0, d2 = 0;
	sector_t back_max;
	enum { R1_WRAP = 1, R2_WRAP = 2 };
	unsigned int wrap = 0;

	if (rq1 == nullptr || rq1 == rq2)
		return rq2;
	if (rq2 == nullptr)
		return rq1;
	if (rq_sync(rq1) != rq_sync(rq2))
		return rq_sync(rq1) ? rq1 : rq2;
	if (rq_prio(rq1) != rq_prio(rq2))
		return rq_prio(rq1) ? rq1 : rq2;

	s1 = blk_rq_pos(rq1);
	s2 = blk_rq_pos(rq2);
	/* Up to back_max behind the head counts, at a penalty; a product past 64 bits is the farthest. */
	back_max = (sector_t)cfqd->cfq_back_max * 2;
	auto distance = [&](sector_t s, sector_t *d, unsigned int wrap_bit) {
		if (s >= last)
			*d = s - last;
		else if (last - s > back_max)
			wrap |= wrap_bit;
		else if (__builtin_mul_overflow(last - s, (sector_t)cfqd->cfq_back_penalty, d))
			*d = U64_MAX;
	};
	distance(s1, &d1, R1_WRAP);
	distance(s2, &d2, R2_WRAP);

	switch (wrap) {
	case 0:
		if (d1 < d2)
			return rq1;
		if (d2 < d1)
			return rq2;
		// At equal distance the higher sector wins, so the head keeps moving forward.
		return s1 >= s2 ? rq1 : rq2;
	case R2_WRAP:
		return rq1;
	case R1_WRAP:
		return rq2;
	default:
		// Both lie too far behind. The head has to travel back anyway, so it starts at the lowest
		// sector and sweeps up from there.
		return s1 <= s2 ? rq1 : rq2;
	}
}

namespace {

// Finds the request to serve after last, which must still be in the sort list because its tree
// neighbours are the candidates. After the highest sector the search wraps to the lowest. When
// last is the only request both candidates are null, and so is the result.
struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *last)
{
	struct rb_node *rbnext = rb_next(&last->rb_node);
	struct rb_node *rbprev = rb_prev(&last->rb_node);
	struct request *next = nullptr, *prev = nullptr;

	BUG_ON(RB_EMPTY_NODE(&last->rb_node));
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext) {
		next = rb_entry_rq(rbnext);
	} else {
		rbnext = rb_first(&cfqq->sort_list);
		if (rbnext && rbnext != &last->rb_node)
			next = rb_entry_rq(rbnext);
	}
	return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

// Adds the request to the queue's sort list, makes the queue busy if it was not, and lets the
// request compete for next_rq.
void cfq_add_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	struct request *prev;

	cfqq->queued[rq_sync(rq)]++;
	elv_rb_add(&cfqq->sort_list, rq);
	if (!cfq_cfqq_on_rr(cfqq))
		cfq_add_cfqq_rr(cfqd, cfqq);
	prev = cfqq->next_rq;
	cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
	// The position tree is touched only when the leader changed, since its key is the leader's
	// start.
	if (prev != cfqq->next_rq)
		cfq_prio_tree_add(cfqd, cfqq);
	BUG_ON(!cfqq->next_rq);
}

void cfq_del_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	BUG_ON(!cfqq->queued[rq_sync(rq)]);
	cfqq->queued[rq_sync(rq)]--;
	elv_rb_del(&cfqq->sort_list, rq);
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list)) {
		/* The queue stays busy until its slice ends, but no longer leads a close-request search. */
		if (cfqq->p_root) {
			rb_erase(&cfqq->p_node, cfqq->p_root);
			cfqq->p_root = nullptr;
		}
	}
}

// Takes a request out of the queue's lists and counters, for dispatch or after a merge. next_rq is
// replaced first, while the request still has neighbours in the tree.
void cfq_remove_request(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	if (cfqq->next_rq == rq)
		cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
	list_del_init(&rq->queuelist);
	cfq_del_rq_rb(rq);
	cfqq->cfqd->rq_queued--;
	cfqg_stats_sub(RQ_CFQG(rq)->stats.queued, rq->cmd_flags);
	if (rq_prio(rq)) {
		WARN_ON(!cfqq->prio_pending);
		cfqq->prio_pending--;
	}
}

/* ----------------------------------------------------- active queue and slices */

void __cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (cfqq) {
		cfq_log_cfqq(cfqd, cfqq, "set_active wl_class:%d wl_type:%d", cfqd->serving_wl_class,
			     cfqd->serving_wl_type);
		cfqq->slice_start = 0;
		cfqq->dispatch_start = now_ns();
		cfqq->allocated_slice = 0;
		cfqq->slice_end = 0;
		cfqq->slice_dispatch = 0;
		cfqq->nr_sectors = 0;
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_request);
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_must_dispatch);
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_must_alloc_slice);
		// Lets cfq_check_fifo look at the deadlines once in this turn.
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_fifo_expire);
		cfqq_set(cfqq, CFQ_CFQQ_FLAG_slice_new);
		hrtimer_try_to_cancel(&cfqd->idle_slice_timer);
	}
	cfqd->active_queue = cfqq;
}

// Ends a queue's turn. With timed_out set, the unused or overdrawn part of the slice is kept in
// slice_resid and shifts the queue's next key.
void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out)
{
	cfq_log_cfqq(cfqd, cfqq, "slice expired t=%d", timed_out);
	if (cfq_cfqq_wait_request(cfqq))
		hrtimer_try_to_cancel(&cfqd->idle_slice_timer);
	cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_request);
	cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_busy);
	/* A shared queue that turned seeky is split again at its next allocation. */
	if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_coop) && cfqq_seeky(cfqq))
		cfqq_set(cfqq, CFQ_CFQQ_FLAG_split_coop);
	if (timed_out) {
		// The slice never started, so the queue is owed all of it.
		if (cfq_cfqq_slice_new(cfqq))
			cfqq->slice_resid = (s64)cfq_scaled_slice(cfqd, cfqq);
		else
			cfqq->slice_resid = (s64)(cfqq->slice_end - now_ns());
		cfq_log_cfqq(cfqd, cfqq, "resid=%lld", (long long)cfqq->slice_resid);
	}
	// The group is charged before the queue can leave the round robin. Were the last queue removed
	// first, the group would already be off the tree that cfq_group_served takes it from.
	cfq_group_served(cfqd, cfqq->cfqg, cfqq);
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
		cfq_del_cfqq_rr(cfqd, cfqq);
	// Still busy, the queue goes back with a new key that uses up slice_resid; a queue just
	// removed is skipped.
	cfq_resort_rr_list(cfqd, cfqq);
	if (cfqq == cfqd->active_queue)
		cfqd->active_queue = nullptr;
	if (cfqd->active_cic) {
		// Drops the reference that cfq_dispatch_request took on the I/O context of the queue being
		// served.
		put_io_context(cfqd->active_cic->icq.ioc);
		cfqd->active_cic = nullptr;
	}
}

void cfq_slice_expired(struct cfq_data *cfqd, bool timed_out)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (cfqq)
		__cfq_slice_expired(cfqd, cfqq, timed_out);
}

} // namespace

// The slice for a queue: its priority slice, shortened in low-latency mode when the group has too
// many busy queues. Example: sync slice 100 ms, average 6 queues, group slice 300 ms. One round
// would take 600 ms, so a 100 ms slice becomes 100 * 300 / 600 = 50 ms.
extern "C" u64 cfq_scaled_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	u64 slice = cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);

	if (cfqd->cfq_latency) {
		/* Keep every busy queue's wait within the target latency: shorter slices when many share it. */
		const unsigned int iq = cfq_class_rt(cfqq) ? 1 : 0;
		const unsigned int busy = cfq_group_busy_queues_wl((enum wl_class_t)iq, cfqq->cfqg);
		unsigned int &avg = cfqq->cfqg->busy_queues_avg[iq];
		const unsigned int mx = avg > busy ? avg : busy, mn = avg < busy ? avg : busy;

		// The average rises quickly and falls slowly because the larger value weighs three times.
		// From 1 with 4 queues busy it becomes (12 + 1 + 2) / 4 = 3.
		avg = (mx * 3 + mn + 2) / 4;
		const u64 sync_slice = cfqd->cfq_slice[1];
		const u64 expect_latency = sync_slice * avg;
		const u64 group_slice = cfq_group_slice(cfqd, cfqq->cfqg);

		if (expect_latency > group_slice) {
			// The floor is twice the idle time, scaled by priority and never above the unscaled
			// slice. With 8 ms idling, a 100 ms slice does not go below 16 ms.
			const u64 base_low_slice = 2 * cfqd->cfq_slice_idle;
			u64 low_slice = mul_u64_u64_div_u64_sat(base_low_slice, slice, sync_slice);

			low_slice = low_slice < slice ? low_slice : slice;
			const u64 scaled = mul_u64_u64_div_u64_sat(slice, group_slice, expect_latency);
			slice = scaled > low_slice ? scaled : low_slice;
		}
	}
	return slice;
}

namespace {

// Called at the first completion of a turn, when the slice really begins.
void cfq_set_prio_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	const u64 slice = cfq_scaled_slice(cfqd, cfqq);
	const u64 now = now_ns();

	cfqq->slice_start = now;
	cfqq->slice_end = now + slice;
	cfqq->allocated_slice = slice;
	cfq_log_cfqq(cfqd, cfqq, "set_slice=%llu", (unsigned long long)(cfqq->slice_end - now));
}

/* ------------------------------------------------------------------- idling */

bool cfq_should_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct cfq_rb_root *st = cfqq->service_tree;

	BUG_ON(!st);
	BUG_ON(!st->count);
	if (!cfqd->cfq_slice_idle)
		return false;
	if (cfq_class_idle(cfqq))
		return false;
	// An idle window is honoured unless the device is non-rotational and queues commands, where
	// waiting only wastes throughput.
	if (cfq_cfqq_idle_window(cfqq) && !(blk_queue_nonrot_(cfqd->queue) && cfqd->hw_tag))
		return true;
	// Seeky queues have no window of their own. Waiting happens only for the last one in their
	// tree, so that the tree as a whole keeps its share against other workloads.
	if (st->count == 1 && cfq_cfqq_sync(cfqq) && !cfq_io_thinktime_big(cfqd, &st->ttime, false))
		return true;
	cfq_log_cfqq(cfqd, cfqq, "Not idling. st->count:%d", st->count);
	return false;
}

// After the active sync queue has run empty, starts the timer that holds the device for its next
// request. The flag wait_request marks the wait, and cfq_rq_enqueued or the timer ends it. When
// the queue itself is not worth a wait, the group may still be, with group_idle as the length.
void cfq_arm_slice_timer(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;
	struct cfq_rb_root *st = cfqq->service_tree;
	struct cfq_io_cq *cic;
	u64 sl, group_idle = 0;
	const u64 now = now_ns();

	if (blk_queue_nonrot_(cfqd->queue) && cfqd->hw_tag)
		return;
	WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
	WARN_ON(cfq_cfqq_slice_new(cfqq));
	if (!cfq_should_idle(cfqd, cfqq)) {
		if (cfqd->cfq_group_idle)
			group_idle = cfqd->cfq_group_idle;
		else
			return;
	}
	// Requests are still out; their completion comes back here, so the wait starts after the last
	// one.
	if (cfqq->dispatched)
		return;
	cic = cfqd->active_cic;
	// No active task uses the context any more, so no further request is expected from it.
	if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
		return;
	// The task usually thinks longer than the slice has left, so the wait would only burn the rest
	// of the slice.
	if (sample_valid(cic->ttime.ttime_samples) && cfqq->slice_end - now < cic->ttime.ttime_mean) {
		cfq_log_cfqq(cfqd, cfqq, "Not idling. think_time:%llu", (unsigned long long)cic->ttime.ttime_mean);
		return;
	}
	// Waiting for the sake of the group makes sense only if this is its one busy queue; otherwise
	// another queue keeps the group going.
	if (group_idle && (cfqq->cfqg->nr_cfqq > 1 || cfq_io_thinktime_big(cfqd, &st->ttime, true)))
		return;
	cfqq_set(cfqq, CFQ_CFQQ_FLAG_wait_request);
	sl = group_idle ? group_idle : cfqd->cfq_slice_idle;
	hrtimer_start(&cfqd->idle_slice_timer, ns_to_ktime(sl), HRTIMER_MODE_REL);
	cfq_log_cfqq(cfqd, cfqq, "arm_idle: %llu group_idle: %d", (unsigned long long)sl, group_idle ? 1 : 0);
}

/* --------------------------------------------------------------- dispatch */

void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	cfq_log_cfqq(cfqd, cfqq, "dispatch_insert");
	// Worked out while rq is still in the sort list. A request taken for its deadline need not be
	// next_rq, and this makes the queue go on from that request and not from the old leader.
	cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
	cfq_remove_request(rq);
	cfqq->dispatched++;
	cfqq->cfqg->dispatched++;
	elv_dispatch_sort(q, rq);
	cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]++;
	cfqq->nr_sectors += blk_rq_sectors(rq);
}

// Returns the oldest request if its deadline has passed, at most once per turn. A queue with many
// late requests thus serves one of them and returns to sector order, which avoids seeking for
// each.
struct request *cfq_check_fifo(struct cfq_queue *cfqq)
{
	struct request *rq = nullptr;

	if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_fifo_expire))
		return nullptr;
	cfqq_set(cfqq, CFQ_CFQQ_FLAG_fifo_expire);
	if (list_empty(&cfqq->fifo))
		return nullptr;
	rq = rq_entry_fifo(cfqq->fifo.next);
	if (now_ns() < (u64)rq->fifo_time)
		rq = nullptr;
	return rq;
}

// Finds a queue whose next request lies near the end of the last activated one. The lookup ends
// next to the sector, so checking that node and its neighbour on the other side is enough to meet
// the closest one.
struct cfq_queue *cfqq_close(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
	struct rb_root *root = &cfqd->prio_trees[cur_cfqq->org_ioprio];
	struct rb_node *parent, *node;
	struct cfq_queue *__cfqq;
	const sector_t sector = cfqd->last_position;

	if (RB_EMPTY_ROOT(root))
		return nullptr;
	__cfqq = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
	if (__cfqq)
		return __cfqq;
	// The tree is not empty, so the lookup has left a valid parent.
	__cfqq = rb_entry(parent, struct cfq_queue, p_node);
	auto close = [&](struct request *rq) {
		const sector_t pos = blk_rq_pos(rq);
		const sector_t d = pos >= sector ? pos - sector : sector - pos;
		return d <= CFQQ_CLOSE_THR;
	};
	if (close(__cfqq->next_rq))
		return __cfqq;
	if (blk_rq_pos(__cfqq->next_rq) < sector)
		node = rb_next(&__cfqq->p_node);
	else
		node = rb_prev(&__cfqq->p_node);
	if (!node)
		return nullptr;
	__cfqq = rb_entry(node, struct cfq_queue, p_node);
	if (close(__cfqq->next_rq))
		return __cfqq;
	return nullptr;
}

// Finds another queue that works on the same area of the disk, so that both can be served as one.
// It has to be sync, not seeky, and in the same group and real-time or not as the current one;
// otherwise a merge would carry I/O across priorities or groups.
struct cfq_queue *cfq_close_cooperator(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
	struct cfq_queue *cfqq;

	if (cfq_class_idle(cur_cfqq) || !cfq_cfqq_sync(cur_cfqq) || cfqq_seeky(cur_cfqq))
		return nullptr;
	if (cur_cfqq->cfqg->nr_cfqq == 1)
		return nullptr;
	cfqq = cfqq_close(cfqd, cur_cfqq);
	if (!cfqq)
		return nullptr;
	if (cur_cfqq->cfqg != cfqq->cfqg)
		return nullptr;
	if (!cfq_cfqq_sync(cfqq) || cfqq_seeky(cfqq))
		return nullptr;
	if (cfq_class_rt(cfqq) != cfq_class_rt(cur_cfqq))
		return nullptr;
	return cfqq;
}

// Every allocated request holds one reference. What remains are the contexts that use the queue
// and other holders such as an async slot.
int cfqq_process_refs(struct cfq_queue *cfqq)
{
	const int io_refs = cfqq->allocated[0] + cfqq->allocated[1];
	const int process_refs = cfqq->ref - io_refs;

	BUG_ON(process_refs < 0);
	return process_refs;
}

// Plans a merge by linking one queue to the other; each context changes over later, in
// cfq_merge_cfqqs at its next request. The target gets a reference for each user of the other
// queue now, so a context that switches takes no reference itself.
void cfq_setup_merge(struct cfq_queue *cfqq, struct cfq_queue *new_cfqq)
{
	int process_refs, new_process_refs;
	struct cfq_queue *__cfqq;

	if (!cfqq_process_refs(new_cfqq))
		return;
	// Follows merges already planned to the end of the chain, and gives up if the chain leads back
	// to cfqq, as that would form a loop.
	while ((__cfqq = new_cfqq->new_cfqq)) {
		if (__cfqq == cfqq)
			return;
		new_cfqq = __cfqq;
	}
	process_refs = cfqq_process_refs(cfqq);
	new_process_refs = cfqq_process_refs(new_cfqq);
	if (process_refs == 0 || new_process_refs == 0)
		return;
	/* The queue with more users absorbs the other. */
	if (new_process_refs >= process_refs) {
		cfqq->new_cfqq = new_cfqq;
		new_cfqq->ref += process_refs;
	} else {
		new_cfqq->new_cfqq = cfqq;
		cfqq->ref += new_process_refs;
	}
}

// Picks the type whose first queue has the lowest key, that is the one waiting longest. With all
// three trees empty it answers SYNC_NOIDLE_WORKLOAD.
enum wl_type_t cfq_choose_wl_type(struct cfq_data *cfqd, struct cfq_group *cfqg, enum wl_class_t wl_class)
{
	struct cfq_queue *queue;
	int i;
	bool key_valid = false;
	u64 lowest_key = 0;
	enum wl_type_t cur_best = SYNC_NOIDLE_WORKLOAD;

	for (i = 0; i <= SYNC_WORKLOAD; ++i) {
		queue = cfq_rb_first(st_for(cfqg, wl_class, (enum wl_type_t)i));
		if (queue && (!key_valid || queue->rb_key < lowest_key)) {
			lowest_key = queue->rb_key;
			cur_best = (enum wl_type_t)i;
			key_valid = true;
		}
	}
	return cur_best;
}

} // namespace

// Decides which service tree the group uses and until when. Real-time goes before best effort and
// idle work runs only when both are empty, one tick at a time. The present choice stays until its
// time is up, its tree runs empty or the class changes.
extern "C" void choose_wl_class_and_type(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	u64 slice;
	unsigned int count;
	struct cfq_rb_root *st;
	u64 group_slice;
	const enum wl_class_t original_class = cfqd->serving_wl_class;
	const u64 now = now_ns();

	if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqg))
		cfqd->serving_wl_class = RT_WORKLOAD;
	else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqg))
		cfqd->serving_wl_class = BE_WORKLOAD;
	else {
		cfqd->serving_wl_class = IDLE_WORKLOAD;
		cfqd->workload_expires = now + CFQ_TICK;
		return;
	}
	if (original_class != cfqd->serving_wl_class)
		goto new_workload;
	st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
	count = st->count;
	if (count && !(now > cfqd->workload_expires))
		return;

new_workload:
	cfqd->serving_wl_type = cfq_choose_wl_type(cfqd, cfqg, cfqd->serving_wl_class);
	st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
	count = st->count;

	group_slice = cfq_group_slice(cfqd, cfqg);
	{
		const unsigned int avg = cfqg->busy_queues_avg[cfqd->serving_wl_class];
		const unsigned int busy = cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqg);
		const unsigned int div = avg > busy ? avg : busy;

		// The type gets a part of the group slice in proportion to its queues: with 300 ms, 2
		// queues here and 6 in the class, 300 * 2 / 6 = 100 ms.
		slice = div ? group_slice * count / div : group_slice;
	}
	// Async work is limited to its share among all busy queues and then scaled by the async to
	// sync slice ratio. With a 300 ms target, one async queue among four busy gives 75 ms, and 40
	// / 100 of that leaves 30 ms.
	if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
		u64 tmp = cfqd->cfq_target_latency * cfqg_busy_async_queues(cfqg);

		tmp = cfqd->busy_queues ? tmp / cfqd->busy_queues : tmp;
		slice = slice < tmp ? slice : tmp;
		slice = mul_u64_u64_div_u64_sat(slice, cfqd->cfq_slice[0], cfqd->cfq_slice[1]);
	} else {
		// A sync workload must be long enough to idle at least once and still do some work.
		if (slice < 2 * cfqd->cfq_slice_idle)
			slice = 2 * cfqd->cfq_slice_idle;
	}
	if (slice < CFQ_MIN_TT * 4)
		slice = CFQ_MIN_TT * 4;
	cfq_log(cfqd, "workload slice:%llu", (unsigned long long)slice);
	cfqd->workload_expires = now + slice;
}

namespace {

// Takes the group with the least virtual time and resumes the workload it was serving, or has a
// new one chosen. With no group waiting, the serving group stays as it is.
void cfq_choose_cfqg(struct cfq_data *cfqd)
{
	struct cfq_group *cfqg = cfq_get_next_cfqg(cfqd);
	const u64 now = now_ns();

	if (!cfqg)
		return;
	cfqd->serving_group = cfqg;
	if (cfqg->saved_wl_slice) {
		cfqd->workload_expires = now + cfqg->saved_wl_slice;
		cfqd->serving_wl_type = cfqg->saved_wl_type;
		cfqd->serving_wl_class = cfqg->saved_wl_class;
	} else {
		// A moment already past, which makes choose_wl_class_and_type pick a type again even if
		// the class stays the same.
		cfqd->workload_expires = now - 1;
	}
	choose_wl_class_and_type(cfqd, cfqg);
}

struct cfq_queue *cfq_get_next_queue(struct cfq_data *cfqd)
{
	struct cfq_rb_root *st = st_for(cfqd->serving_group, cfqd->serving_wl_class, cfqd->serving_wl_type);

	if (!cfqd->rq_queued || !st)
		return nullptr;
	if (RB_EMPTY_ROOT(&st->rb))
		return nullptr;
	return cfq_rb_first(st);
}

// Makes the given queue active, or the first of the serving tree if there is none. The result can
// be null, and then no queue is active.
struct cfq_queue *cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (!cfqq)
		cfqq = cfq_get_next_queue(cfqd);
	__cfq_set_active_queue(cfqd, cfqq);
	return cfqq;
}

// Returns the queue to dispatch from, or null to leave the device idle for now. The active queue
// is kept while it has requests and time. An empty one is replaced by a close cooperator, waited
// for, or expired, and after that the next group, workload and queue are chosen.
struct cfq_queue *cfq_select_queue(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq, *new_cfqq = nullptr;
	const u64 now = now_ns();

	cfqq = cfqd->active_queue;
	if (!cfqq)
		goto new_queue;
	// Nothing is queued anywhere. The active queue is left in place, since it may be idling for
	// its next request.
	if (!cfqd->rq_queued)
		return nullptr;
	// The wait was there to keep the group busy until a request came. Now that the queue holds
	// one, its slice can end without the group leaving the tree and returning at the back.
	if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_wait_busy) && !RB_EMPTY_ROOT(&cfqq->sort_list))
		goto expire;
	if (cfq_slice_used(cfqq) && !cfq_cfqq_must_dispatch(cfqq)) {
		/* The queue's last request may still be on its way: let it be the group's only one. */
		if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->dispatched &&
		    cfq_should_idle(cfqd, cfqq)) {
			cfqq = nullptr;
			goto keep_queue;
		}
		goto check_group_idle;
	}
	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		goto keep_queue;

	new_cfqq = cfq_close_cooperator(cfqd, cfqq);
	if (new_cfqq) {
		if (!cfqq->new_cfqq)
			cfq_setup_merge(cfqq, new_cfqq);
		// The cooperator takes over at once, outside the order of the service tree, while the head
		// is near its requests.
		cfq_slice_expired(cfqd, false);
		cfqq = cfq_set_active_queue(cfqd, new_cfqq);
		goto keep_queue;
	}
	// The queue is being waited for, so no other queue may dispatch in the meantime.
	if (hrtimer_active(&cfqd->idle_slice_timer)) {
		cfqq = nullptr;
		goto keep_queue;
	}
	// A seeky queue that ran empty with more than half of its slice left will not use the rest. It
	// loses its idle window and is from now on treated as a no-idle queue.
	if (cfq_cfqq_idle_window(cfqq) && cfqq_seeky(cfqq) &&
	    (cfq_cfqq_slice_new(cfqq) || (cfqq->slice_end - now > now - cfqq->slice_start))) {
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_deep);
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_idle_window);
	}
	if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
		cfqq = nullptr;
		goto keep_queue;
	}

check_group_idle:
	// The group's only queue still has requests out and the group tends to come back quickly.
	// Switching now would cost it its place on the device tree.
	if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
	    !cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true)) {
		cfqq = nullptr;
		goto keep_queue;
	}

expire:
	cfq_slice_expired(cfqd, false);
new_queue:
	if (!new_cfqq)
		cfq_choose_cfqg(cfqd);
	cfqq = cfq_set_active_queue(cfqd, new_cfqq);
keep_queue:
	return cfqq;
}

// Empties one queue without regard to depth or slices. cfq_dispatch_insert advances next_rq, which
// becomes null after the last request and ends the loop.
int __cfq_forced_dispatch_cfqq(struct cfq_queue *cfqq)
{
	int dispatched = 0;

	while (cfqq->next_rq) {
		cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
		dispatched++;
	}
	BUG_ON(!list_empty(&cfqq->fifo));
	// Expiring the emptied queue also takes it out of the round robin, which is what lets
	// cfq_forced_dispatch make progress.
	__cfq_slice_expired(cfqq->cfqd, cfqq, false);
	return dispatched;
}

struct cfq_queue *cfq_get_next_queue_forced(struct cfq_data *cfqd)
{
	struct cfq_group *cfqg;
	struct cfq_queue *cfqq;

	if (!cfqd->rq_queued)
		return nullptr;
	cfqg = cfq_get_next_cfqg(cfqd);
	if (!cfqg)
		return nullptr;
	for (int i = 0; i < 2; ++i)
		for (int j = 0; j < 3; ++j) {
			cfqq = cfq_rb_first(&cfqg->service_trees[i][j]);
			if (cfqq)
				return cfqq;
		}
	return cfq_rb_first(&cfqg->service_tree_idle);
}

// Drains the whole scheduler when the block layer demands it. Each pass empties one queue, so
// afterwards no queue may be left busy.
int cfq_forced_dispatch(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq;
	int dispatched = 0;

	cfq_slice_expired(cfqd, false);
	while ((cfqq = cfq_get_next_queue_forced(cfqd)) != nullptr) {
		__cfq_set_active_queue(cfqd, cfqq);
		dispatched += __cfq_forced_dispatch_cfqq(cfqq);
	}
	BUG_ON(cfqd->busy_queues);
	cfq_log(cfqd, "forced_dispatch=%d", dispatched);
	return dispatched;
}

// Guesses whether the requests already out will use up the slice, at one idle period each: with 8
// ms and 3 out, the slice counts as used if it ends within 24 ms.
bool cfq_slice_used_soon(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (cfq_cfqq_slice_new(cfqq))
		return true;
	return now_ns() + cfqd->cfq_slice_idle * cfqq->dispatched > cfqq->slice_end;
}

// Limits how many requests of one queue may be at the driver. The start is half the quantum; a
// queue beyond that goes up to the full quantum if its slice has time left, and without limit if
// it is the only busy queue or the only busy sync one.
bool cfq_may_dispatch(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	unsigned int max_dispatch;

	/*
	 * An idle-class queue has one request at the driver, an expired one
	 * too: made active again while its last is still out (it gives up
	 * its slice after each request), it would add one at every turn.
	 */
	if (cfq_class_idle(cfqq) && cfqq->dispatched)
		return false;
	// Set for a request past its deadline or one that idling was kept up for; it skips the depth
	// limits below.
	if (cfq_cfqq_must_dispatch(cfqq))
		return true;
	/* Async work drains before sync work starts, and waits while sync work is out. */
	if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[0])
		return false;
	if (cfqd->rq_in_flight[1] && !cfq_cfqq_sync(cfqq))
		return false;
	max_dispatch = cfqd->cfq_quantum / 2 > 1 ? cfqd->cfq_quantum / 2 : 1;
	if (cfq_class_idle(cfqq))
		max_dispatch = 1;
	if ((unsigned int)cfqq->dispatched >= max_dispatch) {
		bool promote_sync = false;

		if (cfq_class_idle(cfqq))
			return false;
		if (cfq_cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1)
			promote_sync = true;
		if (cfqd->busy_queues > 1 && cfq_slice_used_soon(cfqd, cfqq) && !promote_sync)
			return false;
		if (cfqd->busy_queues == 1 || promote_sync)
			max_dispatch = ~0U;
		else
			max_dispatch = cfqd->cfq_quantum;
	}
	// In low-latency mode the async depth grows by one for each sync slice since a sync request
	// was last late. With 100 ms slices, 250 ms after the event two async requests may be out.
	if (!cfq_cfqq_sync(cfqq) && cfqd->cfq_latency) {
		const u64 last_sync = now_ns() - cfqd->last_delayed_sync;
		unsigned int depth = (unsigned int)(last_sync / cfqd->cfq_slice[1]);

		// Right after a late sync request async work may still trickle, one request at a time, so
		// it does not starve.
		if (!depth && !cfqq->dispatched)
			depth = 1;
		if (depth < max_dispatch)
			max_dispatch = depth;
	}
	return (unsigned int)cfqq->dispatched < max_dispatch;
}

// Sends one request of the queue if its depth allows it: the late one from the fifo first,
// otherwise next_rq.
bool cfq_dispatch_request(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct request *rq;

	BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
	rq = cfq_check_fifo(cfqq);
	if (rq)
		cfqq_set(cfqq, CFQ_CFQQ_FLAG_must_dispatch);
	if (!cfq_may_dispatch(cfqd, cfqq))
		return false;
	if (!rq)
		rq = cfqq->next_rq;
	else
		cfq_log_cfqq(cfqq->cfqd, cfqq, "fifo=%p", (void *)rq);
	cfq_dispatch_insert(cfqd->queue, rq);
	// Remembers whose context is being served, for the think-time tests of the idling code. The
	// reference is kept until the slice expires.
	if (!cfqd->active_cic) {
		struct cfq_io_cq *cic = RQ_CIC(rq);

		if (cic) {
			get_io_context(cic->icq.ioc);
			cfqd->active_cic = cic;
		}
	}
	return true;
}

// The elevator's dispatch hook; returns how many requests were moved. Normally that is at most one
// per call, so the choice of queue is made anew for each request.
int cfq_dispatch_requests(struct request_queue *q, int force)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct cfq_queue *cfqq;

	if (!cfqd->busy_queues)
		return 0;
	if (unlikely(force))
		return cfq_forced_dispatch(cfqd);
	cfqq = cfq_select_queue(cfqd);
	if (!cfqq)
		return 0;
	if (!cfq_dispatch_request(cfqd, cfqq))
		return 0;
	cfqq->slice_dispatch++;
	cfqq_clear(cfqq, CFQ_CFQQ_FLAG_must_dispatch);
	// With other queues waiting, an idle-class queue gives up its turn after every request, and an
	// async queue once it has sent its quota from cfq_prio_to_maxrq.
	if (cfqd->busy_queues > 1 &&
	    ((!cfq_cfqq_sync(cfqq) && cfqq->slice_dispatch >= cfq_prio_to_maxrq(cfqd, cfqq)) ||
	     cfq_class_idle(cfqq))) {
		cfqq->slice_end = now_ns() + 1;
		cfq_slice_expired(cfqd, false);
	}
	// The expiry above may have taken the queue out of the round robin, but the dispatched request
	// still holds a reference, so it can be named here.
	cfq_log_cfqq(cfqd, cfqq, "dispatched a request");
	return 1;
}

/* ------------------------------------------------------ queues and contexts */

void cfq_put_queue(struct cfq_queue *cfqq);

// Releases the references that cfq_setup_merge took for a context which leaves before it has
// switched over, one on each queue of the chain.
void cfq_put_cooperator(struct cfq_queue *cfqq)
{
	struct cfq_queue *__cfqq, *next;

	__cfqq = cfqq->new_cfqq;
	while (__cfqq) {
		if (__cfqq == cfqq) {
			WARN(1, "cfqq->new_cfqq loop detected\n");
			break;
		}
		next = __cfqq->new_cfqq;
		cfq_put_queue(__cfqq);
		__cfqq = next;
	}
}

// Drops a reference and frees the queue with the last one. By then it must hold no requests. The
// group is saved in a local first, because its reference is dropped after the queue is freed.
void cfq_put_queue(struct cfq_queue *cfqq)
{
	struct cfq_data *cfqd = cfqq->cfqd;
	struct cfq_group *cfqg;

	BUG_ON(cfqq->ref <= 0);
	cfqq->ref--;
	if (cfqq->ref)
		return;
	cfq_log_cfqq(cfqd, cfqq, "put_queue");
	BUG_ON(rb_first(&cfqq->sort_list));
	BUG_ON(cfqq->allocated[0] + cfqq->allocated[1]);
	cfqg = cfqq->cfqg;
	// The queue may be active and idling with nobody left to send requests. It is expired first,
	// or active_queue would point to freed memory, and another queue is started.
	if (unlikely(cfqd->active_queue == cfqq)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	kmem_cache_free(cfq_pool, cfqq);
	cfqg_put(cfqg);
}

void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (unlikely(cfqq == cfqd->active_queue)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
}

void cfq_init_icq(struct io_cq *icq)
{
	struct cfq_io_cq *cic = icq_to_cic(icq);

	// Starting from zero would make the first think time the whole time since boot.
	cic->ttime.last_end_request = now_ns();
}

// Runs when a context goes away or leaves the device, and gives up both of its queues, async at
// index 0 and sync at index 1.
void cfq_exit_icq(struct io_cq *icq)
{
	struct cfq_io_cq *cic = icq_to_cic(icq);
	struct cfq_data *cfqd = cfqd_of(icq->q);

	for (int i = 0; i < 2; i++) {
		if (cic->cfqq[i]) {
			cfq_exit_cfqq(cfqd, cic->cfqq[i]);
			cic->cfqq[i] = nullptr;
		}
	}
}

// Expects zeroed memory, as flags are only added. The count starts at 0, and the caller takes the
// first reference.
void cfq_init_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq, pid_t pid, bool is_sync)
{
	RB_CLEAR_NODE(&cfqq->rb_node);
	RB_CLEAR_NODE(&cfqq->p_node);
	INIT_LIST_HEAD(&cfqq->fifo);
	cfqq->ref = 0;
	cfqq->cfqd = cfqd;
	cfqq_set(cfqq, CFQ_CFQQ_FLAG_prio_changed);
	if (is_sync) {
		if (!cfq_class_idle(cfqq))
			cfqq_set(cfqq, CFQ_CFQQ_FLAG_idle_window);
		cfqq_set(cfqq, CFQ_CFQQ_FLAG_sync);
	}
	cfqq->pid = pid;
}

void cfq_link_cfqq_cfqg(struct cfq_queue *cfqq, struct cfq_group *cfqg)
{
	cfqq->cfqg = cfqg;
	cfqg_get(cfqg);
}

// Copies the context's priority into the queue if it was marked as changed. With no class set,
// level and class come from the nice value of the current task, so this has to run in the context
// of the task that does the I/O.
void cfq_init_prio_data(struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
	struct task_struct *tsk = current;
	int ioprio_class;

	if (!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_prio_changed))
		return;
	ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
	switch (ioprio_class) {
	default:
		printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
		[[fallthrough]];
	case IOPRIO_CLASS_NONE:
		cfqq->ioprio = (unsigned short)task_nice_ioprio(tsk);
		cfqq->ioprio_class = (unsigned short)task_nice_ioclass(tsk);
		break;
	case IOPRIO_CLASS_RT:
		cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA(cic->ioprio);
		cfqq->ioprio_class = IOPRIO_CLASS_RT;
		break;
	case IOPRIO_CLASS_BE:
		cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA(cic->ioprio);
		cfqq->ioprio_class = IOPRIO_CLASS_BE;
		break;
	case IOPRIO_CLASS_IDLE:
		cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
		cfqq->ioprio = 7;
		// Idle-class queues are never waited for, whatever cfq_init_cfqq set before the class was
		// known.
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_idle_window);
		break;
	}
	// Kept so that cfq_may_queue can undo a boost.
	cfqq->org_ioprio = cfqq->ioprio;
	cfqq->org_ioprio_class = cfqq->ioprio_class;
	cfqq_clear(cfqq, CFQ_CFQQ_FLAG_prio_changed);
}

// Returns the slot of the async queue that all tasks of the group with this class and level share.
// A context without a class uses the normal best-effort level.
struct cfq_queue **cfq_async_queue_prio(struct cfq_group *cfqg, int ioprio_class, int ioprio)
{
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
		return &cfqg->async_cfqq[0][ioprio];
	case IOPRIO_CLASS_NONE:
		ioprio = IOPRIO_NORM;
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		return &cfqg->async_cfqq[1][ioprio];
	case IOPRIO_CLASS_IDLE:
		return &cfqg->async_idle_cfqq;
	default:
		BUG();
	}
}

/* The group of a control group on this device; none while the queue bypasses or before its first bio. */
struct cfq_group *cfq_lookup_cfqg(struct cfq_data *cfqd, struct blkcg *blkcg)
{
	struct request_queue *q = cfqd->queue;

	if (blk_queue_bypass(q))
		return nullptr;
	if (blkcg == &blkcg_root)
		return blkg_to_cfqg(q->root_blkg);
	struct blkcg_gq *blkg = blkg_lookup_slowpath(blkcg, q, false);
	return blkg ? blkg_to_cfqg(blkg) : nullptr;
}

// Returns a queue for the context with a reference for the caller. Async queues are looked up in
// the group's slots and created once; a sync queue is made new on each call. Without a group or
// memory the answer is oom_cfqq, which always exists.
struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic, struct bio *bio)
{
	int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
	int ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
	struct cfq_queue **async_cfqq = nullptr;
	struct cfq_queue *cfqq;
	struct cfq_group *cfqg;

	// Protects the control group of the bio and the group found through it until the new queue
	// holds its own reference.
	rcu_read_lock();
	cfqg = cfq_lookup_cfqg(cfqd, bio_blkcg(bio));
	if (!cfqg) {
		cfqq = &cfqd->oom_cfqq;
		goto out;
	}
	if (!is_sync) {
		if (!ioprio_valid_class(ioprio_class)) {
			struct task_struct *tsk = current;
			ioprio = task_nice_ioprio(tsk);
			ioprio_class = task_nice_ioclass(tsk);
		}
		async_cfqq = cfq_async_queue_prio(cfqg, ioprio_class, ioprio);
		cfqq = *async_cfqq;
		if (cfqq)
			goto out;
	}
	// The caller holds the queue lock, so the allocation must not sleep. Failure is expected and
	// handled, hence no warning.
	cfqq = (struct cfq_queue *)kmem_cache_alloc_node(cfq_pool, GFP_NOWAIT | __GFP_ZERO | __GFP_NOWARN,
							 cfqd->queue->node);
	if (!cfqq) {
		cfqq = &cfqd->oom_cfqq;
		goto out;
	}
	cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
	cfq_init_prio_data(cfqq, cic);
	cfq_link_cfqq_cfqg(cfqq, cfqg);
	cfq_log_cfqq(cfqd, cfqq, "alloced");
	if (async_cfqq) {
		/* The group's slot holds a reference of its own. */
		cfqq->ref++;
		*async_cfqq = cfqq;
	}
out:
	cfqq->ref++;
	rcu_read_unlock();
	return cfqq;
}

// Adapts the context's queues when its I/O priority has changed since the last request.
void check_ioprio_changed(struct cfq_io_cq *cic, struct bio *bio)
{
	const int ioprio = cic->icq.ioc->ioprio;
	struct cfq_data *cfqd = cfqd_of(cic->icq.q);
	struct cfq_queue *cfqq;

	if (unlikely(!cfqd) || likely(cic->ioprio == ioprio))
		return;
	cfqq = cic->cfqq[0];
	if (cfqq) {
		cfq_put_queue(cfqq);
		cic->cfqq[0] = nullptr;
		// Set before the lookup, since cfq_get_queue chooses the async slot by cic->ioprio. An
		// async queue is shared by priority, so the context changes queues and leaves the old one
		// as it is.
		cic->ioprio = ioprio;
		cic->cfqq[0] = cfq_get_queue(cfqd, false, cic, bio);
	}
	cfqq = cic->cfqq[1];
	// The sync queue is kept and only marked; cfq_init_prio_data reads the new priority before the
	// next request goes in.
	if (cfqq)
		cfqq_set(cfqq, CFQ_CFQQ_FLAG_prio_changed);
	cic->ioprio = ioprio;
}

/* A context that moved to another control group drops its queues: new ones come in the new group. */
void check_blkcg_changed(struct cfq_io_cq *cic, struct bio *bio)
{
	struct cfq_data *cfqd = cfqd_of(cic->icq.q);
	u64 serial_nr;

	rcu_read_lock();
	serial_nr = bio_blkcg(bio)->css.serial_nr;
	rcu_read_unlock();
	// Serial numbers are compared instead of pointers, so a new control group at the address of an
	// old one is still noticed.
	if (unlikely(!cfqd) || likely(cic->blkcg_serial_nr == serial_nr))
		return;
	for (int sync = 0; sync < 2; sync++) {
		struct cfq_queue *cfqq = cic->cfqq[sync];

		if (cfqq) {
			cfq_log_cfqq(cfqd, cfqq, "changed cgroup");
			cic->cfqq[sync] = nullptr;
			/* A merge still pending holds a reference for this context on each queue it leads to. */
			cfq_put_cooperator(cfqq);
			cfq_put_queue(cfqq);
		}
	}
	cic->blkcg_serial_nr = serial_nr;
}

// Carries out a planned merge for one context. No reference is taken on the new queue, as
// cfq_setup_merge already counted this user.
struct cfq_queue *cfq_merge_cfqqs(struct cfq_data *cfqd, struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "merging with queue %p", (void *)cfqq->new_cfqq);
	cic->cfqq[1] = cfqq->new_cfqq;
	cfqq_set(cfqq->new_cfqq, CFQ_CFQQ_FLAG_coop);
	cfq_put_queue(cfqq);
	return cic->cfqq[1];
}

// Undoes sharing for a queue that turned seeky. The last user keeps the queue and just clears the
// flags. Any other user lets go of it and gets null, upon which cfq_set_request makes a queue of
// its own.
struct cfq_queue *split_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
	if (cfqq_process_refs(cfqq) == 1) {
		cfqq->pid = current->pid;
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_coop);
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_split_coop);
		return cfqq;
	}
	cic->cfqq[1] = nullptr;
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
	return nullptr;
}

// Binds a new request to a queue before it is inserted. Changes of priority and control group are
// dealt with first, then the context's queue is created, split or merged as needed. From here
// until cfq_put_request the request pins both queue and group.
int cfq_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct cfq_io_cq *cic = icq_to_cic(rq->elv.icq);
	const int rw = rq_data_dir(rq);
	const bool is_sync = rq_is_sync(rq);
	struct cfq_queue *cfqq;

	spin_lock_irq(q->queue_lock);
	check_ioprio_changed(cic, bio);
	check_blkcg_changed(cic, bio);
new_queue:
	cfqq = cic->cfqq[is_sync];
	// The fallback queue is not kept: each new request tries again to get a proper one.
	if (!cfqq || cfqq == &cfqd->oom_cfqq) {
		if (cfqq)
			cfq_put_queue(cfqq);
		cfqq = cfq_get_queue(cfqd, is_sync, cic, bio);
		cic->cfqq[is_sync] = cfqq;
	} else {
		if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_coop) && cfqq_flag(cfqq, CFQ_CFQQ_FLAG_split_coop)) {
			cfq_log_cfqq(cfqd, cfqq, "breaking apart cfqq");
			cfqq = split_cfqq(cic, cfqq);
			if (!cfqq)
				goto new_queue;
		}
		if (cfqq->new_cfqq)
			cfqq = cfq_merge_cfqqs(cfqd, cic, cfqq);
	}
	cfqq->allocated[rw]++;
	cfqq->ref++;
	cfqg_get(cfqq->cfqg);
	rq->elv.priv[0] = cfqq;
	rq->elv.priv[1] = cfqq->cfqg;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

// Undoes cfq_set_request. The queue's reference is dropped last, as that can free the queue.
void cfq_put_request(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	if (!cfqq)
		return;
	const int rw = rq_data_dir(rq);

	BUG_ON(!cfqq->allocated[rw]);
	cfqq->allocated[rw]--;
	cfqg_put(RQ_CFQG(rq));
	rq->elv.priv[0] = nullptr;
	rq->elv.priv[1] = nullptr;
	cfq_put_queue(cfqq);
}

struct cfq_io_cq *cfq_cic_lookup(struct cfq_data *cfqd, struct io_context *ioc)
{
	if (ioc)
		return icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
	return nullptr;
}

// A queue the scheduler is idling for must get its request even if the request pool is short, or
// the wait is wasted. The flag limits this to once per turn; __cfq_set_active_queue clears it.
int __cfq_may_queue(struct cfq_queue *cfqq)
{
	if (cfq_cfqq_wait_request(cfqq) && !cfqq_flag(cfqq, CFQ_CFQQ_FLAG_must_alloc_slice)) {
		cfqq_set(cfqq, CFQ_CFQQ_FLAG_must_alloc_slice);
		return ELV_MQUEUE_MUST;
	}
	return ELV_MQUEUE_MAY;
}

// Asked before a request is allocated, and it also adjusts the queue's priority to that request.
int cfq_may_queue(struct request_queue *q, unsigned int op, unsigned int op_flags)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct task_struct *tsk = current;
	struct cfq_io_cq *cic;
	struct cfq_queue *cfqq;

	cic = cfq_cic_lookup(cfqd, tsk->io_context);
	if (!cic)
		return ELV_MQUEUE_MAY;
	// Reads count as sync without the flag, the same choice of index as for a request.
	cfqq = cic->cfqq[op == REQ_OP_READ || (op_flags & REQ_SYNC)];
	if (!cfqq)
		return ELV_MQUEUE_MAY;
	cfq_init_prio_data(cfqq, cic);
	if (op_flags & (1U << __REQ_PRIO)) {
		/* A priority request is served at least at best-effort level 4. */
		if (cfq_class_idle(cfqq))
			cfqq->ioprio_class = IOPRIO_CLASS_BE;
		if (cfqq->ioprio > IOPRIO_NORM)
			cfqq->ioprio = IOPRIO_NORM;
	} else {
		// An ordinary request ends a boost left by an earlier priority request.
		cfqq->ioprio_class = cfqq->org_ioprio_class;
		cfqq->ioprio = cfqq->org_ioprio;
	}
	return __cfq_may_queue(cfqq);
}

/* ------------------------------------------------------------ request flow */

void cfq_update_io_seektime(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
	sector_t sdist = 0;
	const sector_t n_sec = blk_rq_sectors(rq);

	if (cfqq->last_request_pos) {
		if (cfqq->last_request_pos < blk_rq_pos(rq))
			sdist = blk_rq_pos(rq) - cfqq->last_request_pos;
		else
			sdist = cfqq->last_request_pos - blk_rq_pos(rq);
	}
	cfqq->seek_history <<= 1;
	if (blk_queue_nonrot_(cfqd->queue))
		cfqq->seek_history |= (n_sec < CFQQ_SECT_THR_NONROT);
	else
		cfqq->seek_history |= (sdist > CFQQ_SEEK_THR);
}

// Updates the averages of the context, the service tree and the group. The tree is read through
// cfqq->service_tree, so the queue has to be in the round robin by now.
void cfq_update_io_thinktime(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
	if (cfq_cfqq_sync(cfqq)) {
		if (cic)
			__cfq_update_io_thinktime(&cic->ttime, cfqd->cfq_slice_idle);
		__cfq_update_io_thinktime(&cfqq->service_tree->ttime, cfqd->cfq_slice_idle);
	}
	__cfq_update_io_thinktime(&cfqq->cfqg->ttime, cfqd->cfq_group_idle);
}

// Decides anew with every request whether the queue deserves idling. It does not if its next
// request asks for no idling, if no task is active, if it is seeky and was never deep, or if its
// think time exceeds the idle period.
void cfq_update_idle_window(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
	int old_idle, enable_idle;

	if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
		return;
	enable_idle = old_idle = cfq_cfqq_idle_window(cfqq);
	// Four requests waiting at once make up for seekiness, as the device then has a choice of
	// order.
	if (cfqq->queued[0] + cfqq->queued[1] >= 4)
		cfqq_set(cfqq, CFQ_CFQQ_FLAG_deep);
	if (cfqq->next_rq && rq_noidle(cfqq->next_rq))
		enable_idle = 0;
	else if (!cic || !atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
		 (!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_deep) && cfqq_seeky(cfqq)))
		enable_idle = 0;
	else if (sample_valid(cic->ttime.ttime_samples))
		enable_idle = cic->ttime.ttime_mean > cfqd->cfq_slice_idle ? 0 : 1;
	if (old_idle != enable_idle) {
		cfq_log_cfqq(cfqd, cfqq, "idle=%d", enable_idle);
		if (enable_idle)
			cfqq_set(cfqq, CFQ_CFQQ_FLAG_idle_window);
		else
			cfqq_clear(cfqq, CFQ_CFQQ_FLAG_idle_window);
	}
}

/* Whether the cgroup of cfqg is the one of ancestor or below it. */
bool cfqg_is_descendant(struct cfq_group *cfqg, struct cfq_group *ancestor)
{
	for (; cfqg; cfqg = cfqg_parent(cfqg))
		if (cfqg == ancestor)
			return true;
	return false;
}

} // namespace

// Whether a request for new_cfqq should end the active queue's turn. The tests are ordered: class
// first, then sync against async, then the group, and only then the finer reasons within one
// group, such as an empty active queue or a request close to the head.
extern "C" bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq, struct request *rq)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (!cfqq)
		return false;
	if (cfq_class_idle(new_cfqq))
		return false;
	if (cfq_class_idle(cfqq))
		return true;
	if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
		return false;
	// A sync request need not wait behind async work unless that work has a request that must go
	// out.
	if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq) && !cfq_cfqq_must_dispatch(cfqq))
		return true;
	/*
	 * A request of the active queue's own group or of one of its ancestors
	 * is treated alike; any other group waits its turn, so groups stay fair.
	 */
	if (!cfqg_is_descendant(cfqq->cfqg, new_cfqq->cfqg))
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
		return true;
	WARN_ON_ONCE(new_cfqq->ioprio_class != cfqq->ioprio_class);
	// No-idle queues are served as one workload, so an empty one among them makes room at once.
	if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD &&
	    RB_EMPTY_ROOT(&cfqq->sort_list))
		return true;
	if (rq_prio(rq) && !cfqq->prio_pending)
		return true;
	if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
		return true;
	// From here on the active queue is idling for a request. One from elsewhere is let in only if
	// it lies close to the head, where serving it costs little.
	if (!cfqd->active_cic || !cfq_cfqq_wait_request(cfqq))
		return false;
	{
		const sector_t pos = blk_rq_pos(rq);
		const sector_t last = cfqd->last_position;
		const sector_t d = pos >= last ? pos - last : last - pos;
		return d <= CFQQ_CLOSE_THR;
	}
}

namespace {

void cfq_preempt_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	// Read now, because the expiry clears active_queue.
	const enum wl_type_t old_type = cfqq_type(cfqd->active_queue);

	cfq_log_cfqq(cfqd, cfqq, "preempt");
	// Expired as timed out, so the interrupted queue keeps the rest of its slice as credit.
	cfq_slice_expired(cfqd, true);
	// The remaining time belongs to the other workload type. Dropping it makes the next choice
	// start afresh, which lets the new queue's type be picked.
	if (old_type != cfqq_type(cfqq))
		cfqq->cfqg->saved_wl_slice = 0;
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_service_tree_add(cfqd, cfqq, true);
	cfqq->slice_end = 0;
	cfqq_set(cfqq, CFQ_CFQQ_FLAG_slice_new);
}

// Books a request that is already in the sort list and decides whether the device should react at
// once.
void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
	struct cfq_io_cq *cic = RQ_CIC(rq);

	cfqd->rq_queued++;
	if (rq_prio(rq))
		cfqq->prio_pending++;
	cfq_update_io_thinktime(cfqd, cfqq, cic);
	cfq_update_io_seektime(cfqd, cfqq, rq);
	cfq_update_idle_window(cfqd, cfqq, cic);
	cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);

	if (cfqq == cfqd->active_queue) {
		if (cfq_cfqq_wait_request(cfqq)) {
			// A request larger than a page, or other busy queues, ends the wait immediately. A
			// single small request may be followed by neighbours it can merge with, so it is only
			// marked and goes out when the idle timer or the next run of the queue finds it.
			if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
				hrtimer_try_to_cancel(&cfqd->idle_slice_timer);
				cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_request);
				__blk_run_queue(cfqd->queue);
			} else {
				cfqq_set(cfqq, CFQ_CFQQ_FLAG_must_dispatch);
			}
		}
	} else if (cfq_should_preempt(cfqd, cfqq, rq)) {
		cfq_preempt_queue(cfqd, cfqq);
		__blk_run_queue(cfqd->queue);
	}
}

// Insertion hook. The request goes into the fifo by deadline and into the sort list by sector; the
// order of the calls matters, since cfq_rq_enqueued needs the queue to be in a service tree.
void cfq_insert_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	cfq_log_cfqq(cfqd, cfqq, "insert_request");
	if (RQ_CIC(rq))
		cfq_init_prio_data(cfqq, RQ_CIC(rq));
	rq->fifo_time = (unsigned long)(now_ns() + cfqd->cfq_fifo_expire[rq_is_sync(rq)]);
	list_add_tail(&rq->queuelist, &cfqq->fifo);
	cfq_add_rq_rb(rq);
	cfqg_stats_update(RQ_CFQG(rq)->stats.queued, rq->cmd_flags, 1);
	cfq_rq_enqueued(cfqd, cfqq, rq);
}

struct cfq_queue *cic_to_cfqq(struct cfq_io_cq *cic, bool is_sync) { return cic->cfqq[is_sync]; }

// Looks for a queued request of the current task that starts where the bio ends, so only front
// merges are offered here.
int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct cfq_data *cfqd = cfqd_of(q);
	struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
	struct request *__rq;

	if (!cic)
		return ELEVATOR_NO_MERGE;
	struct cfq_queue *cfqq = cic_to_cfqq(cic, op_is_sync(bio->bi_opf));
	if (!cfqq)
		return ELEVATOR_NO_MERGE;
	__rq = elv_rb_find(&cfqq->sort_list, bio_end_sector(bio));
	if (__rq && elv_bio_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

void cfq_merged_request(struct request_queue *q, struct request *req, int type)
{
	if (type == ELEVATOR_FRONT_MERGE) {
		struct cfq_queue *cfqq = RQ_CFQQ(req);
		const bool leads = cfqq->next_rq == req;

		/*
		 * The start moved: sort it in again. The queue is not emptied, so
		 * it stays where a close-request search finds it; but when the
		 * request leads it, the queue's key in that search is the old
		 * start, and is moved (cfq_add_rq_rb re-keys only a new leader).
		 */
		elv_rb_del(&cfqq->sort_list, req);
		cfqq->queued[rq_sync(req)]--;
		cfqg_stats_sub(RQ_CFQG(req)->stats.queued, req->cmd_flags);
		cfq_add_rq_rb(req);
		if (leads)
			cfq_prio_tree_add(cfqq->cfqd, cfqq);
		cfqg_stats_update(RQ_CFQG(req)->stats.queued, req->cmd_flags, 1);
	}
}

// Two adjacent requests became one: next is removed and rq stays.
void cfq_merged_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = cfqd_of(q);

	/* The merged request keeps the earlier of the two deadlines and its place. */
	if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) && RQ_CFQQ(next) == cfqq &&
	    (u64)next->fifo_time < (u64)rq->fifo_time) {
		list_del_init(&rq->queuelist);
		list_add(&rq->queuelist, &next->queuelist);
		rq->fifo_time = next->fifo_time;
	}
	/* rq starts before next: the queue's key in the close-request search moves with it. */
	if (cfqq->next_rq == next) {
		cfqq->next_rq = rq;
		cfq_prio_tree_add(cfqd, cfqq);
	}
	cfq_remove_request(next);
	cfqg_stats_update(RQ_CFQG(rq)->stats.merged, next->cmd_flags, 1);
	cfqq = RQ_CFQQ(next);
	// A queue emptied by the merge leaves the round robin. The active queue stays, because its
	// removal belongs to the end of its slice.
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq != cfqd->active_queue)
		cfq_del_cfqq_rr(cfqd, cfqq);
}

// Allows a merge only within the task's own queue, so one task's I/O is not charged to another.
int cfq_allow_bio_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct cfq_data *cfqd = cfqd_of(q);
	const bool is_sync = op_is_sync(bio->bi_opf);

	// Inside an async request a sync bio would wait as long as the async data does.
	if (is_sync && !rq_is_sync(rq))
		return false;
	struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
	if (!cic)
		return false;
	return cic_to_cfqq(cic, is_sync) == RQ_CFQQ(rq);
}

int cfq_allow_rq_merge(struct request_queue *, struct request *rq, struct request *next)
{
	return RQ_CFQQ(rq) == RQ_CFQQ(next);
}

void cfq_bio_merged(struct request_queue *, struct request *rq, struct bio *bio)
{
	cfqg_stats_update(RQ_CFQG(rq)->stats.merged, bio->bi_opf, 1);
}

void cfq_activate_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = cfqd_of(q);

	cfqd->rq_in_driver++;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "activate rq, drv=%d", cfqd->rq_in_driver);
	// The end of the latest request given to the driver stands for the head position in
	// cfq_choose_req and in the closeness tests.
	cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

void cfq_deactivate_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = cfqd_of(q);

	WARN_ON(!cfqd->rq_in_driver);
	cfqd->rq_in_driver--;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "deactivate rq, drv=%d", cfqd->rq_in_driver);
}

// Finds out from the depths seen under load whether the device takes several commands at once.
// hw_tag starts at -1; a 1 is final, while a 0 can still become 1 if a greater depth shows up.
void cfq_update_hw_tag(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
		cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
	if (cfqd->hw_tag == 1)
		return;
	// With five or fewer requests both queued and at the driver there is too little load to learn
	// from.
	if (cfqd->rq_queued <= (int)CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver <= (int)CFQ_HW_QUEUE_MIN)
		return;
	/* An idling queue keeps the driver's queue shallow: no sample then. */
	if (cfqq && cfq_cfqq_idle_window(cfqq) &&
	    cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < (int)CFQ_HW_QUEUE_MIN &&
	    cfqd->rq_in_driver < (int)CFQ_HW_QUEUE_MIN)
		return;
	if (cfqd->hw_tag_samples++ < CFQ_HW_SAMPLES)
		return;
	cfqd->hw_tag = cfqd->hw_tag_est_depth >= (int)CFQ_HW_QUEUE_MIN ? 1 : 0;
}

// Whether to stretch the slice of a group's only queue, now empty, until its next request. Without
// this the group would drop off the device tree between two requests and re-enter behind all
// others.
bool cfq_should_wait_busy(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct cfq_io_cq *cic = cfqd->active_cic;
	const u64 now = now_ns();

	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		return false;
	if (cfqq->cfqg->nr_cfqq > 1)
		return false;
	if (cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true))
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	// The slice would end before the next request is likely to come.
	if (cic && sample_valid(cic->ttime.ttime_samples) && cfqq->slice_end - now < cic->ttime.ttime_mean)
		return true;
	if (cfqq->slice_end - now <= CFQ_TICK)
		return true;
	return false;
}

// Takes back the counts made at dispatch, records statistics and completion times, and then
// settles the active queue: its slice starts, gets extended, ends, or turns into idling.
void cfq_completed_request(struct request_queue *q, struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	if (!cfqq)
		return;
	struct cfq_data *cfqd = cfqq->cfqd;
	const bool sync = rq_is_sync(rq);
	const u64 now = now_ns();

	cfq_log_cfqq(cfqd, cfqq, "complete rqnoidle %d", rq_noidle(rq) ? 1 : 0);
	// Before the counters go down, so the request that just finished is still part of the measured
	// depth.
	cfq_update_hw_tag(cfqd);
	WARN_ON(!cfqd->rq_in_driver);
	WARN_ON(!cfqq->dispatched);
	cfqd->rq_in_driver--;
	cfqq->dispatched--;
	cfqq->cfqg->dispatched--;
	/* The request's stamps are of the scheduler clock, so its statistics read that clock too. */
	const u64 stat_now = sched_clock();
	if (stat_now > rq->io_start_time_ns)
		cfqg_stats_update(cfqq->cfqg->stats.service_time, rq->cmd_flags, stat_now - rq->io_start_time_ns);
	if (rq->io_start_time_ns > rq->start_time_ns)
		cfqg_stats_update(cfqq->cfqg->stats.wait_time, rq->cmd_flags,
				  rq->io_start_time_ns - rq->start_time_ns);
	cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]--;

	if (sync) {
		struct cfq_rb_root *st;

		if (RQ_CIC(rq))
			RQ_CIC(rq)->ttime.last_end_request = now;
		// The time is stored where the think time of the next request will be read: the tree the
		// queue is in, or the one it would join.
		if (cfq_cfqq_on_rr(cfqq))
			st = cfqq->service_tree;
		else
			st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
		st->ttime.last_end_request = now;
		/* A sync request that waited its whole deadline throttles async dispatch. */
		if (time_after_eq(jiffies, rq->start_time + nsecs_to_jiffies(cfqd->cfq_fifo_expire[1])))
			cfqd->last_delayed_sync = now;
	}
	cfqq->cfqg->ttime.last_end_request = now;

	if (cfqd->active_queue == cfqq) {
		const bool empty = RB_EMPTY_ROOT(&cfqq->sort_list);

		if (cfq_cfqq_slice_new(cfqq)) {
			cfq_set_prio_slice(cfqd, cfqq);
			cfqq_clear(cfqq, CFQ_CFQQ_FLAG_slice_new);
		}
		if (cfq_should_wait_busy(cfqd, cfqq)) {
			// Long enough for one idle period, so the request being waited for can still arrive
			// within the slice.
			const u64 extend_sl = cfqd->cfq_slice_idle ? cfqd->cfq_slice_idle : cfqd->cfq_group_idle;

			cfqq->slice_end = now + extend_sl;
			cfqq_set(cfqq, CFQ_CFQQ_FLAG_wait_busy);
			cfq_log_cfqq(cfqd, cfqq, "will busy wait");
		}
		// The order counts: a slice just extended is not used up, so the queue falls through to
		// the idle timer.
		if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
			cfq_slice_expired(cfqd, true);
		else if (sync && empty && !cfq_close_cooperator(cfqd, cfqq))
			cfq_arm_slice_timer(cfqd);
	}
	// The driver has run dry and no further completion will trigger a dispatch, so one is
	// scheduled.
	if (!cfqd->rq_in_driver)
		cfq_schedule_dispatch(cfqd);
}

/* --------------------------------------------------------------- timers */

enum hrtimer_restart cfq_idle_slice_timer(struct hrtimer *timer)
{
	struct cfq_data *cfqd = container_of(timer, struct cfq_data, idle_slice_timer);
	struct cfq_queue *cfqq;
	unsigned long flags;
	bool timed_out = false;

	cfq_log(cfqd, "idle timer fired");
	spin_lock_irqsave(cfqd->queue->queue_lock, flags);
	cfqq = cfqd->active_queue;
	if (cfqq) {
		if (cfq_cfqq_must_dispatch(cfqq))
			goto out_kick;
		if (cfq_slice_used(cfqq))
			goto expire;
		if (!cfqd->busy_queues)
			goto out_cont;
		if (!RB_EMPTY_ROOT(&cfqq->sort_list))
			goto out_kick;
		// The wait was in vain, so the queue loses the bonus for depth and must earn its idle
		// window again.
		cfqq_clear(cfqq, CFQ_CFQQ_FLAG_deep);
	}
expire:
	cfq_slice_expired(cfqd, timed_out);
out_kick:
	cfq_schedule_dispatch(cfqd);
out_cont:
	spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
	return HRTIMER_NORESTART;
}

// Worker side of cfq_schedule_dispatch: runs the device queue under its lock.
void cfq_kick_queue(struct work_struct *work)
{
	struct cfq_data *cfqd = container_of(work, struct cfq_data, unplug_work);
	struct request_queue *q = cfqd->queue;

	spin_lock_irq(q->queue_lock);
	__blk_run_queue(cfqd->queue);
	spin_unlock_irq(q->queue_lock);
}

/* ------------------------------------------------------- set-up and tear-down */

void cfq_init_cfqg_base(struct cfq_group *cfqg)
{
	struct cfq_rb_root *st;
	const u64 now = now_ns();
	int i, j;

	/* Think time counts from now: a first request does not look as if it had waited since boot. */
	for (i = 0; i < 2; i++)
		for (j = 0; j < 3; j++) {
			st = &cfqg->service_trees[i][j];
			*st = CFQ_RB_ROOT;
			st->ttime.last_end_request = now;
		}
	cfqg->service_tree_idle = CFQ_RB_ROOT;
	cfqg->service_tree_idle.ttime.last_end_request = now;
	RB_CLEAR_NODE(&cfqg->rb_node);
	cfqg->ttime.last_end_request = now;
}

// Drops the references that the group's slots hold. A queue still in use by requests or contexts
// lives on until they let go.
void cfq_put_async_queues(struct cfq_group *cfqg)
{
	for (int i = 0; i < IOPRIO_BE_NR; i++) {
		for (int c = 0; c < 2; c++) {
			if (cfqg->async_cfqq[c][i]) {
				cfq_put_queue(cfqg->async_cfqq[c][i]);
				cfqg->async_cfqq[c][i] = nullptr;
			}
		}
	}
	if (cfqg->async_idle_cfqq) {
		cfq_put_queue(cfqg->async_idle_cfqq);
		cfqg->async_idle_cfqq = nullptr;
	}
}

/* ------------------------------------------------------ control-group policy */

constexpr unsigned int CFQ_WEIGHT_LEGACY_MIN = 10;
constexpr unsigned int CFQ_WEIGHT_LEGACY_MAX = 1000;
constexpr unsigned int CFQ_WEIGHT_LEGACY_DFL = 500;
constexpr unsigned int CGROUP_WEIGHT_MIN = 1;
constexpr unsigned int CGROUP_WEIGHT_MAX = 10000;
constexpr unsigned int CGROUP_WEIGHT_DFL = 100;

bool io_on_dfl() { return cgroup_subsys_on_dfl_key[io_cgrp_id]; }

// The root gets twice the default of the hierarchy in use: 200 on the default one, 1000 on the
// legacy one.
unsigned int default_weight(struct blkcg *blkcg, bool on_dfl)
{
	const unsigned int weight = on_dfl ? CGROUP_WEIGHT_DFL : CFQ_WEIGHT_LEGACY_DFL;

	return blkcg == &blkcg_root ? 2 * weight : weight;
}

// All or nothing: on failure the counters already set up are released in reverse order, and the
// caller frees only the group itself.
int cfqg_stats_init(struct cfqg_stats *stats, gfp_t gfp)
{
	if (blkg_rwstat_init(&stats->merged, gfp))
		return -ENOMEM;
	if (blkg_rwstat_init(&stats->service_time, gfp))
		goto err_merged;
	if (blkg_rwstat_init(&stats->wait_time, gfp))
		goto err_service;
	if (blkg_rwstat_init(&stats->queued, gfp))
		goto err_wait;
	if (blkg_stat_init(&stats->time, gfp))
		goto err_queued;
	return 0;
err_queued:
	blkg_rwstat_exit(&stats->queued);
err_wait:
	blkg_rwstat_exit(&stats->wait_time);
err_service:
	blkg_rwstat_exit(&stats->service_time);
err_merged:
	blkg_rwstat_exit(&stats->merged);
	return -ENOMEM;
}

void cfqg_stats_exit(struct cfqg_stats *stats)
{
	blkg_rwstat_exit(&stats->merged);
	blkg_rwstat_exit(&stats->service_time);
	blkg_rwstat_exit(&stats->wait_time);
	blkg_rwstat_exit(&stats->queued);
	blkg_stat_exit(&stats->time);
}

/* Everything but what is queued now. */
void cfqg_stats_reset(struct cfqg_stats *stats)
{
	blkg_rwstat_reset(&stats->merged);
	blkg_rwstat_reset(&stats->service_time);
	blkg_rwstat_reset(&stats->wait_time);
	blkg_stat_reset(&stats->time);
}

// The embedded cpd is returned; cfq_cpd_free finds the whole record from it again.
struct blkcg_policy_data *cfq_cpd_alloc(gfp_t gfp)
{
	auto *cgd = (struct cfq_group_data *)kzalloc(sizeof(struct cfq_group_data), gfp);

	return cgd ? &cgd->cpd : nullptr;
}

void cfq_cpd_init(struct blkcg_policy_data *cpd)
{
	struct cfq_group_data *cgd = cpd_to_cfqgd(cpd);

	cgd->weight = cgd->leaf_weight = default_weight(cpd->blkcg, io_on_dfl());
}

void cfq_cpd_free(struct blkcg_policy_data *cpd) { kfree(cpd_to_cfqgd(cpd)); }

/* The control-group-wide weight: every device's group follows it unless it has its own. */
int __cfq_set_weight(struct cgroup_subsys_state *css, u64 val, bool on_dfl, bool reset_dev, bool is_leaf_weight)
{
	const unsigned int min = on_dfl ? CGROUP_WEIGHT_MIN : CFQ_WEIGHT_LEGACY_MIN;
	const unsigned int max = on_dfl ? CGROUP_WEIGHT_MAX : CFQ_WEIGHT_LEGACY_MAX;
	struct blkcg *blkcg = css_to_blkcg(css);
	struct cfq_group_data *cfqgd;
	struct blkcg_gq *blkg;

	// Legacy weights run from 10 to 1000, those of the default hierarchy from 1 to 10000.
	if (val < min || val > max)
		return -ERANGE;
	SpinLockIrq guard(blkcg->lock);
	cfqgd = blkcg_to_cfqgd(blkcg);
	if (!cfqgd)
		return -EINVAL;
	if (!is_leaf_weight)
		cfqgd->weight = (unsigned int)val;
	else
		cfqgd->leaf_weight = (unsigned int)val;
	// Groups get the value as a pending weight, not directly. It takes effect when the group is
	// next activated, as the present one is still part of its parent's sum.
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		struct cfq_group *cfqg = blkg_to_cfqg(blkg);

		if (!cfqg)
			continue;
		if (!is_leaf_weight) {
			if (reset_dev)
				cfqg->dev_weight = 0;
			if (!cfqg->dev_weight)
				cfqg->new_weight = cfqgd->weight;
		} else {
			if (reset_dev)
				cfqg->dev_leaf_weight = 0;
			if (!cfqg->dev_leaf_weight)
				cfqg->new_leaf_weight = cfqgd->leaf_weight;
		}
	}
	return 0;
}

// When the controller moves between hierarchies the two weight scales differ, so both weights go
// back to the new default and per-device settings are dropped.
void cfq_cpd_bind(struct blkcg_policy_data *cpd)
{
	const bool on_dfl = io_on_dfl();
	const unsigned int weight = default_weight(cpd->blkcg, on_dfl);

	WARN_ON_ONCE(__cfq_set_weight(&cpd->blkcg->css, weight, on_dfl, true, false));
	WARN_ON_ONCE(__cfq_set_weight(&cpd->blkcg->css, weight, on_dfl, true, true));
}

// Allocates a group with empty trees and its counters; weights follow in cfq_pd_init, once the
// group is tied to its blkg.
struct blkg_policy_data *cfq_pd_alloc(gfp_t gfp, int node)
{
	auto *cfqg = (struct cfq_group *)kzalloc_node(sizeof(struct cfq_group), gfp, node);

	if (!cfqg)
		return nullptr;
	cfq_init_cfqg_base(cfqg);
	if (cfqg_stats_init(&cfqg->stats, gfp)) {
		kfree(cfqg);
		return nullptr;
	}
	return &cfqg->pd;
}

void cfq_pd_init(struct blkg_policy_data *pd)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);
	struct blkcg_gq *blkg = pd_to_blkg(pd);
	struct cfq_group_data *cgd = blkcg_to_cfqgd(blkg->blkcg);

	// A new group is not on any tree, so the weights can be set directly.
	cfqg->weight = cgd ? cgd->weight : default_weight(blkg->blkcg, io_on_dfl());
	cfqg->leaf_weight = cgd ? cgd->leaf_weight : cfqg->weight;
}

/* What a removed group did stays in its parent's recursive statistics. */
void cfq_pd_offline(struct blkg_policy_data *pd)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);
	struct cfq_group *parent = cfqg_parent(cfqg);

	cfq_put_async_queues(cfqg);
	if (!parent)
		return;
	blkg_rwstat_add_aux(&parent->stats.merged, &cfqg->stats.merged);
	blkg_rwstat_add_aux(&parent->stats.service_time, &cfqg->stats.service_time);
	blkg_rwstat_add_aux(&parent->stats.wait_time, &cfqg->stats.wait_time);
	blkg_stat_add_aux(&parent->stats.time, &cfqg->stats.time);
	cfqg_stats_reset(&cfqg->stats);
}

void cfq_pd_free(struct blkg_policy_data *pd)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);

	cfqg_stats_exit(&cfqg->stats);
	kfree(cfqg);
}

void cfq_pd_reset_stats(struct blkg_policy_data *pd) { cfqg_stats_reset(&pd_to_cfqg(pd)->stats); }

/* ------------------------------------------------------- control files */

struct blkcg *sf_blkcg(struct seq_file *sf) { return css_to_blkcg(seq_css(sf)); }

// Prints a line only for devices with a weight of their own; returning 0 leaves the others out.
u64 cfqg_prfill_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);

	return cfqg->dev_weight ? __blkg_prfill_u64(sf, pd, cfqg->dev_weight) : 0;
}

u64 cfqg_prfill_leaf_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);

	return cfqg->dev_leaf_weight ? __blkg_prfill_u64(sf, pd, cfqg->dev_leaf_weight) : 0;
}

int cfqg_print_weight_device(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), cfqg_prfill_weight_device, &blkcg_policy_cfq, 0, false);
	return 0;
}

int cfqg_print_leaf_weight_device(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), cfqg_prfill_leaf_weight_device, &blkcg_policy_cfq, 0, false);
	return 0;
}

int cfq_print_weight(struct seq_file *sf, void *v)
{
	struct cfq_group_data *cgd = blkcg_to_cfqgd(sf_blkcg(sf));

	seq_printf(sf, "%u\n", cgd ? cgd->weight : 0);
	return 0;
}

int cfq_print_leaf_weight(struct seq_file *sf, void *v)
{
	struct cfq_group_data *cgd = blkcg_to_cfqgd(sf_blkcg(sf));

	seq_printf(sf, "%u\n", cgd ? cgd->leaf_weight : 0);
	return 0;
}

// Sets or clears the weight of one device. A value of 0 in dev_weight means that the device
// follows the control group again, which is how "default" is stored.
ssize_t __cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes, bool on_dfl,
				 bool is_leaf_weight)
{
	const unsigned int min = on_dfl ? CGROUP_WEIGHT_MIN : CFQ_WEIGHT_LEGACY_MIN;
	const unsigned int max = on_dfl ? CGROUP_WEIGHT_MAX : CFQ_WEIGHT_LEGACY_MAX;
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	unsigned long long v;
	int ret;

	ret = blkg_conf_prep(blkcg, &blkcg_policy_cfq, buf, &ctx);
	if (ret)
		return ret;
	if (blkg_conf_number(ctx.body, 10, &v)) {
		ret = -ERANGE;
		// On the default hierarchy 0 is out of range; on the legacy one it passes and removes the
		// device's own weight.
		if (!v && on_dfl)
			goto out_finish;
	} else if (!strcmp(strim(ctx.body), "default")) {
		v = 0;
	} else {
		ret = -EINVAL;
		goto out_finish;
	}
	{
		struct cfq_group *cfqg = blkg_to_cfqg(ctx.blkg);
		struct cfq_group_data *cfqgd = blkcg_to_cfqgd(blkcg);

		ret = -ERANGE;
		if (!v || (v >= min && v <= max)) {
			if (!is_leaf_weight) {
				cfqg->dev_weight = (unsigned int)v;
				cfqg->new_weight = v ? (unsigned int)v : cfqgd->weight;
			} else {
				cfqg->dev_leaf_weight = (unsigned int)v;
				cfqg->new_leaf_weight = v ? (unsigned int)v : cfqgd->leaf_weight;
			}
			ret = 0;
		}
	}
out_finish:
	// Has to follow every successful blkg_conf_prep, so the error paths come through here too.
	blkg_conf_finish(&ctx);
	return ret ? ret : (ssize_t)nbytes;
}

ssize_t cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cfqg_set_weight_device(of, buf, nbytes, false, false);
}

ssize_t cfqg_set_leaf_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cfqg_set_weight_device(of, buf, nbytes, false, true);
}

int cfq_set_weight(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	return __cfq_set_weight(css, val, false, false, false);
}

int cfq_set_leaf_weight(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	return __cfq_set_weight(css, val, false, false, true);
}

int cfq_print_weight_on_dfl(struct seq_file *sf, void *v)
{
	struct blkcg *blkcg = sf_blkcg(sf);
	struct cfq_group_data *cgd = blkcg_to_cfqgd(blkcg);

	// The general weight comes first, followed by one line for each device that has its own.
	seq_printf(sf, "default %u\n", cgd ? cgd->weight : 0);
	blkcg_print_blkgs(sf, blkcg, cfqg_prfill_weight_device, &blkcg_policy_cfq, 0, false);
	return 0;
}

ssize_t cfq_set_weight_on_dfl(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long long v = 0;
	int ret;

	buf = strim(buf);
	/* "WEIGHT" or "default WEIGHT": the group-wide weight (nothing at all: weight 0, refused). */
	const char *endp = blkg_conf_number(buf, 0, &v);
	if (!*buf || (endp && !*endp) || (!strncmp(buf, "default", 7) && blkg_conf_number(buf + 7, 10, &v))) {
		ret = __cfq_set_weight(of_css(of), v, true, false, false);
		return ret ? ret : (ssize_t)nbytes;
	}
	// Any other text is taken as a device with its weight.
	return __cfqg_set_weight_device(of, buf, nbytes, true, false);
}

int cfqg_print_stat(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), blkg_prfill_stat, &blkcg_policy_cfq, (int)seq_cft(sf)->private_, false);
	return 0;
}

int cfqg_print_rwstat(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), blkg_prfill_rwstat, &blkcg_policy_cfq, (int)seq_cft(sf)->private_, true);
	return 0;
}

// Adds up the counter at the given offset over this group and the groups below it.
u64 cfqg_prfill_stat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	return __blkg_prfill_u64(sf, pd, blkg_stat_recursive_sum(pd_to_blkg(pd), &blkcg_policy_cfq, off));
}

u64 cfqg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat sum = blkg_rwstat_recursive_sum(pd_to_blkg(pd), &blkcg_policy_cfq, off);

	return __blkg_prfill_rwstat(sf, pd, &sum);
}

int cfqg_print_stat_recursive(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), cfqg_prfill_stat_recursive, &blkcg_policy_cfq,
			  (int)seq_cft(sf)->private_, false);
	return 0;
}

int cfqg_print_rwstat_recursive(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), cfqg_prfill_rwstat_recursive, &blkcg_policy_cfq,
			  (int)seq_cft(sf)->private_, true);
	return 0;
}

u64 cfqg_prfill_sectors(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	// Bytes shifted by 9 give 512-byte sectors.
	return __blkg_prfill_u64(sf, pd, blkg_rwstat_total(&pd->blkg->stat_bytes) >> 9);
}

u64 cfqg_prfill_sectors_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat tmp = blkg_rwstat_recursive_sum(pd->blkg, nullptr, offsetof(struct blkcg_gq, stat_bytes));
	// Reads and writes together make up the total; the recursive sum keeps its result in the aux
	// counters.
	const u64 sum = (u64)atomic64_read(&tmp.aux_cnt[BLKG_RWSTAT_READ]) +
			(u64)atomic64_read(&tmp.aux_cnt[BLKG_RWSTAT_WRITE]);

	return __blkg_prfill_u64(sf, pd, sum >> 9);
}

int cfqg_print_stat_sectors(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), cfqg_prfill_sectors, &blkcg_policy_cfq, 0, false);
	return 0;
}

int cfqg_print_stat_sectors_recursive(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, sf_blkcg(sf), cfqg_prfill_sectors_recursive, &blkcg_policy_cfq, 0, false);
	return 0;
}

// The offset of a counter inside cfq_group. It travels through a file's private_ field to the
// print functions, so one function can serve several files.
#define CFQ_STAT_OFF(member) offsetof(struct cfq_group, stats.member)

// The names "weight" and "weight_device" appear twice with opposite flags, so a control group
// shows one of each. On the root they set the leaf weight, since the root has no siblings to be
// weighed against.
struct cftype cfq_blkcg_legacy_files[] = {
	{ .name = "weight_device", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = cfqg_print_leaf_weight_device,
	  .write = cfqg_set_leaf_weight_device },
	{ .name = "weight", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = cfq_print_leaf_weight,
	  .write_u64 = cfq_set_leaf_weight },
	{ .name = "weight_device", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cfqg_print_weight_device,
	  .write = cfqg_set_weight_device },
	{ .name = "weight", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cfq_print_weight, .write_u64 = cfq_set_weight },
	{ .name = "leaf_weight_device", .seq_show = cfqg_print_leaf_weight_device,
	  .write = cfqg_set_leaf_weight_device },
	{ .name = "leaf_weight", .seq_show = cfq_print_leaf_weight, .write_u64 = cfq_set_leaf_weight },
	{ .name = "time", .private_ = CFQ_STAT_OFF(time), .seq_show = cfqg_print_stat },
	{ .name = "sectors", .seq_show = cfqg_print_stat_sectors },
	{ .name = "io_service_bytes", .private_ = (unsigned long)&blkcg_policy_cfq, .seq_show = blkg_print_stat_bytes },
	{ .name = "io_serviced", .private_ = (unsigned long)&blkcg_policy_cfq, .seq_show = blkg_print_stat_ios },
	{ .name = "io_service_time", .private_ = CFQ_STAT_OFF(service_time), .seq_show = cfqg_print_rwstat },
	{ .name = "io_wait_time", .private_ = CFQ_STAT_OFF(wait_time), .seq_show = cfqg_print_rwstat },
	{ .name = "io_merged", .private_ = CFQ_STAT_OFF(merged), .seq_show = cfqg_print_rwstat },
	{ .name = "io_queued", .private_ = CFQ_STAT_OFF(queued), .seq_show = cfqg_print_rwstat },
	{ .name = "time_recursive", .private_ = CFQ_STAT_OFF(time), .seq_show = cfqg_print_stat_recursive },
	{ .name = "sectors_recursive", .seq_show = cfqg_print_stat_sectors_recursive },
	{ .name = "io_service_bytes_recursive", .private_ = (unsigned long)&blkcg_policy_cfq,
	  .seq_show = blkg_print_stat_bytes_recursive },
	{ .name = "io_serviced_recursive", .private_ = (unsigned long)&blkcg_policy_cfq,
	  .seq_show = blkg_print_stat_ios_recursive },
	{ .name = "io_service_time_recursive", .private_ = CFQ_STAT_OFF(service_time),
	  .seq_show = cfqg_print_rwstat_recursive },
	{ .name = "io_wait_time_recursive", .private_ = CFQ_STAT_OFF(wait_time),
	  .seq_show = cfqg_print_rwstat_recursive },
	{ .name = "io_merged_recursive", .private_ = CFQ_STAT_OFF(merged), .seq_show = cfqg_print_rwstat_recursive },
	{ .name = "io_queued_recursive", .private_ = CFQ_STAT_OFF(queued), .seq_show = cfqg_print_rwstat_recursive },
	{},
};

struct cftype cfq_blkcg_files[] = {
	{ .name = "weight", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cfq_print_weight_on_dfl,
	  .write = cfq_set_weight_on_dfl },
	{},
};

// Sets up the scheduler for one device: the record is published, the control-group policy
// activated, then the fallback queue, timer, worker and tunables prepared.
int cfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct cfq_data *cfqd;
	struct elevator_queue *eq;

	eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	cfqd = (struct cfq_data *)kzalloc_node(sizeof(*cfqd), GFP_KERNEL, q->node);
	if (!cfqd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	// Stored before eq is published, because cfqd_of reads the record through the queue's
	// elevator.
	eq->elevator_data = cfqd;
	cfqd->queue = q;
	/* On a switch, the scheduler being replaced: the queue has it back if this set-up fails. */
	struct elevator_queue *prev = q->elevator;
	{
		SpinLockIrq guard(*q->queue_lock);
		q->elevator = eq;
	}
	cfqd->grp_service_tree = CFQ_RB_ROOT;
	cfqd->grp_service_tree.ttime.last_end_request = now_ns();

	/* Every group of the device gets its record here: the root's is the root group. */
	if (blkcg_activate_policy(q, &blkcg_policy_cfq) || !blkg_to_cfqg(q->root_blkg)) {
		{
			SpinLockIrq guard(*q->queue_lock);
			q->elevator = prev;
		}
		kfree(cfqd);
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	cfqd->root_group = blkg_to_cfqg(q->root_blkg);

	for (int i = 0; i < CFQ_PRIO_LISTS; i++)
		cfqd->prio_trees[i] = RB_ROOT;

	/* The queue of last resort: async, pid 1, root group, referenced for ever. */
	cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
	cfqd->oom_cfqq.ref++;
	{
		SpinLockIrq guard(*q->queue_lock);
		cfq_link_cfqq_cfqg(&cfqd->oom_cfqq, cfqd->root_group);
		// Linking took a reference on the root group. It is given back at once, or the fallback
		// queue, which is never freed, would keep the group alive for good.
		cfqg_put(cfqd->root_group);
	}

	hrtimer_init(&cfqd->idle_slice_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	cfqd->idle_slice_timer.function = cfq_idle_slice_timer;
	INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);

	// With a quantum of 8, a queue may have 4 requests at the driver at first and up to 8 while
	// its slice lasts; see cfq_may_dispatch.
	cfqd->cfq_quantum = 8;
	cfqd->cfq_fifo_expire[0] = 250 * NSEC_PER_MSEC_;
	cfqd->cfq_fifo_expire[1] = 125 * NSEC_PER_MSEC_;
	cfqd->cfq_back_max = 16 * 1024;
	cfqd->cfq_back_penalty = 2;
	cfqd->cfq_slice[0] = 40 * NSEC_PER_MSEC_;
	cfqd->cfq_slice[1] = 100 * NSEC_PER_MSEC_;
	cfqd->cfq_target_latency = 300 * NSEC_PER_MSEC_;
	cfqd->cfq_slice_async_rq = 2;
	cfqd->cfq_slice_idle = 8 * NSEC_PER_MSEC_;
	cfqd->cfq_group_idle = 8 * NSEC_PER_MSEC_;
	cfqd->cfq_latency = 1;
	// Not known yet. Tests for non-zero treat it as a queueing device until cfq_update_hw_tag has
	// enough samples.
	cfqd->hw_tag = -1;
	/* As if the last delayed sync completion were a second ago: async starts at full depth. */
	cfqd->last_delayed_sync = now_ns() - 1000 * NSEC_PER_MSEC_;
	return 0;
}

void cfq_registered_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;

	// Without a moving head, waiting for a queue's next request gains nothing. Group idling stays
	// on, as it serves fairness between groups.
	if (blk_queue_nonrot_(q))
		cfqd->cfq_slice_idle = 0;
}

// Tears down in an order that leaves nothing running on freed memory: timer and worker first, then
// the active queue, the policy with its groups, and the record last.
void cfq_exit_queue(struct elevator_queue *e)
{
	struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;
	struct request_queue *q = cfqd->queue;

	// Done without the queue lock: the call waits for a running handler, and the handler takes
	// that lock. The timer goes before the worker because its handler schedules the work.
	hrtimer_cancel(&cfqd->idle_slice_timer);
	cancel_work_sync(&cfqd->unplug_work);
	{
		SpinLockIrq guard(*q->queue_lock);
		if (cfqd->active_queue)
			__cfq_slice_expired(cfqd, cfqd->active_queue, false);
	}
	// Repeated for anything that was started again before the active queue was expired.
	hrtimer_cancel(&cfqd->idle_slice_timer);
	cancel_work_sync(&cfqd->unplug_work);
	/* Taking the groups offline puts their async queues. */
	blkcg_deactivate_policy(q, &blkcg_policy_cfq);
	kfree(cfqd);
}

/* ---------------------------------------------------------------- tunables */

ssize_t cfq_var_show(unsigned int var, char *page) { return sprintf(page, "%u\n", var); }

/* Text without digits reads as 0; the value is raised to the minimum, never refused. */
unsigned int cfq_var_store(const char *page)
{
	unsigned long long v = 0;
	const char *p = page;

	while (*p == ' ' || *p == '\t' || *p == '\n')
		p++;
	if (*p == '+')
		p++;
	for (; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (unsigned long long)(*p - '0');
	return (unsigned int)v;
}

// Returns 64 bits so that the scaling in CFQ_STORE does not overflow: 5,000,000 microseconds times
// 1000 is more than 32 bits hold.
u64 raise_to(unsigned int v, unsigned int min) { return v < min ? min : v; }

struct cfq_data *cfqd_of_eq(struct elevator_queue *e) { return (struct cfq_data *)e->elevator_data; }

// Generates the show function of a tunable. Times are kept in nanoseconds and divided for display,
// so a slice set as 1500 us reads as 1 in the millisecond file.
#define CFQ_SHOW(name, expr, div)                                                                    \
	ssize_t cfq_##name##_show(struct elevator_queue *e, char *page)                              \
	{                                                                                            \
		struct cfq_data *cfqd = cfqd_of_eq(e);                                               \
		return cfq_var_show((unsigned int)((u64)(expr) / (div)), page);                      \
	}
// Generates the store function: the number is raised to the minimum, multiplied to the internal
// unit and stored, and the whole input counts as consumed.
#define CFQ_STORE(name, expr, min, mult)                                                             \
	ssize_t cfq_##name##_store(struct elevator_queue *e, const char *page, size_t count)         \
	{                                                                                            \
		struct cfq_data *cfqd = cfqd_of_eq(e);                                               \
		const u64 v = raise_to(cfq_var_store(page), (min));                                  \
		expr = (__typeof__(expr))(v * (mult));                                               \
		return (ssize_t)count;                                                               \
	}

// Each time has two files, in milliseconds and in microseconds, for the same field, except for the
// fifo deadlines, which have only milliseconds. Idle times may be set to 0, which turns that
// idling off.
CFQ_SHOW(quantum, cfqd->cfq_quantum, 1)
CFQ_SHOW(fifo_expire_sync, cfqd->cfq_fifo_expire[1], NSEC_PER_MSEC_)
CFQ_SHOW(fifo_expire_async, cfqd->cfq_fifo_expire[0], NSEC_PER_MSEC_)
CFQ_SHOW(back_seek_max, cfqd->cfq_back_max, 1)
CFQ_SHOW(back_seek_penalty, cfqd->cfq_back_penalty, 1)
CFQ_SHOW(slice_sync, cfqd->cfq_slice[1], NSEC_PER_MSEC_)
CFQ_SHOW(slice_sync_us, cfqd->cfq_slice[1], 1000)
CFQ_SHOW(slice_async, cfqd->cfq_slice[0], NSEC_PER_MSEC_)
CFQ_SHOW(slice_async_us, cfqd->cfq_slice[0], 1000)
CFQ_SHOW(slice_async_rq, cfqd->cfq_slice_async_rq, 1)
CFQ_SHOW(slice_idle, cfqd->cfq_slice_idle, NSEC_PER_MSEC_)
CFQ_SHOW(slice_idle_us, cfqd->cfq_slice_idle, 1000)
CFQ_SHOW(group_idle, cfqd->cfq_group_idle, NSEC_PER_MSEC_)
CFQ_SHOW(group_idle_us, cfqd->cfq_group_idle, 1000)
CFQ_SHOW(low_latency, cfqd->cfq_latency, 1)
CFQ_SHOW(target_latency, cfqd->cfq_target_latency, NSEC_PER_MSEC_)
CFQ_SHOW(target_latency_us, cfqd->cfq_target_latency, 1000)

CFQ_STORE(quantum, cfqd->cfq_quantum, 1, 1)
CFQ_STORE(fifo_expire_sync, cfqd->cfq_fifo_expire[1], 1, NSEC_PER_MSEC_)
CFQ_STORE(fifo_expire_async, cfqd->cfq_fifo_expire[0], 1, NSEC_PER_MSEC_)
CFQ_STORE(back_seek_max, cfqd->cfq_back_max, 0, 1)
CFQ_STORE(back_seek_penalty, cfqd->cfq_back_penalty, 1, 1)
CFQ_STORE(slice_sync, cfqd->cfq_slice[1], 1, NSEC_PER_MSEC_)
CFQ_STORE(slice_sync_us, cfqd->cfq_slice[1], 1, 1000)
CFQ_STORE(slice_async, cfqd->cfq_slice[0], 1, NSEC_PER_MSEC_)
CFQ_STORE(slice_async_us, cfqd->cfq_slice[0], 1, 1000)
CFQ_STORE(slice_async_rq, cfqd->cfq_slice_async_rq, 1, 1)
CFQ_STORE(slice_idle, cfqd->cfq_slice_idle, 0, NSEC_PER_MSEC_)
CFQ_STORE(slice_idle_us, cfqd->cfq_slice_idle, 0, 1000)
CFQ_STORE(group_idle, cfqd->cfq_group_idle, 0, NSEC_PER_MSEC_)
CFQ_STORE(group_idle_us, cfqd->cfq_group_idle, 0, 1000)
CFQ_STORE(target_latency, cfqd->cfq_target_latency, 1, NSEC_PER_MSEC_)
CFQ_STORE(target_latency_us, cfqd->cfq_target_latency, 1, 1000)

ssize_t cfq_low_latency_store(struct elevator_queue *e, const char *page, size_t count)
{
	// Any non-zero number switches the low-latency mode on.
	cfqd_of_eq(e)->cfq_latency = cfq_var_store(page) ? 1 : 0;
	return (ssize_t)count;
}

#define CFQ_ATTR(n) {.attr = {.name = #n, .mode = 0644}, .show = cfq_##n##_show, .store = cfq_##n##_store}

// The entry with a null name ends the list.
constinit struct elv_fs_entry cfq_attrs[] = {
	CFQ_ATTR(quantum),
	CFQ_ATTR(fifo_expire_sync),
	CFQ_ATTR(fifo_expire_async),
	CFQ_ATTR(back_seek_max),
	CFQ_ATTR(back_seek_penalty),
	CFQ_ATTR(slice_sync),
	CFQ_ATTR(slice_sync_us),
	CFQ_ATTR(slice_async),
	CFQ_ATTR(slice_async_us),
	CFQ_ATTR(slice_async_rq),
	CFQ_ATTR(slice_idle),
	CFQ_ATTR(slice_idle_us),
	CFQ_ATTR(group_idle),
	CFQ_ATTR(group_idle_us),
	CFQ_ATTR(low_latency),
	CFQ_ATTR(target_latency),
	CFQ_ATTR(target_latency_us),
	{.attr = {.name = nullptr, .mode = 0}, .show = nullptr, .store = nullptr},
};

// The table through which the block layer reaches this scheduler. icq_size and icq_align let it
// allocate a whole cfq_io_cq wherever it needs an io_cq.
constinit struct elevator_type iosched_cfq = {
	.icq_cache = nullptr,
	.ops = {
		.elevator_merge_fn = cfq_merge,
		.elevator_merged_fn = cfq_merged_request,
		.elevator_merge_req_fn = cfq_merged_requests,
		.elevator_allow_bio_merge_fn = cfq_allow_bio_merge,
		.elevator_allow_rq_merge_fn = cfq_allow_rq_merge,
		.elevator_bio_merged_fn = cfq_bio_merged,
		.elevator_dispatch_fn = cfq_dispatch_requests,
		.elevator_add_req_fn = cfq_insert_request,
		.elevator_activate_req_fn = cfq_activate_request,
		.elevator_deactivate_req_fn = cfq_deactivate_request,
		.elevator_completed_req_fn = cfq_completed_request,
		.elevator_former_req_fn = elv_rb_former_request,
		.elevator_latter_req_fn = elv_rb_latter_request,
		.elevator_init_icq_fn = cfq_init_icq,
		.elevator_exit_icq_fn = cfq_exit_icq,
		.elevator_set_req_fn = cfq_set_request,
		.elevator_put_req_fn = cfq_put_request,
		.elevator_may_queue_fn = cfq_may_queue,
		.elevator_init_fn = cfq_init_queue,
		.elevator_exit_fn = cfq_exit_queue,
		.elevator_registered_fn = cfq_registered_queue,
	},
	.icq_size = sizeof(struct cfq_io_cq),
	.icq_align = __alignof__(struct cfq_io_cq),
	.elevator_attrs = cfq_attrs,
	.elevator_name = "cfq",
	.elevator_owner = nullptr,
	.icq_cache_name = {},
	.list = {},
};

/*
 * Registered after "noop" and "deadline", which take the two steps of the
 * device level: the scheduler file lists the types in registration order.
 */
int __init cfq_init(void)
{
	int ret;

	// The policy and the slab cache must exist before elv_register, as from then on a device can
	// choose this scheduler and create queues. A failure undoes the earlier steps in reverse.
	ret = blkcg_policy_register(&blkcg_policy_cfq);
	if (ret)
		return ret;
	cfq_pool = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue), 8, 0, nullptr);
	if (!cfq_pool) {
		blkcg_policy_unregister(&blkcg_policy_cfq);
		return -ENOMEM;
	}
	ret = elv_register(&iosched_cfq);
	if (ret) {
		kmem_cache_destroy(cfq_pool);
		cfq_pool = nullptr;
		blkcg_policy_unregister(&blkcg_policy_cfq);
	}
	return ret;
}

/* Built in, so never called: undoes all of cfq_init. */
[[maybe_unused]] void __exit cfq_exit(void)
{
	blkcg_policy_unregister(&blkcg_policy_cfq);
	elv_unregister(&iosched_cfq);
	kmem_cache_destroy(cfq_pool);
}

} // namespace

extern "C" {

// Hooks for the control-group core: cpd functions handle the record per control group, pd
// functions the group per control group and device.
struct blkcg_policy blkcg_policy_cfq = {
	.dfl_cftypes = cfq_blkcg_files,
	.legacy_cftypes = cfq_blkcg_legacy_files,
	.cpd_alloc_fn = cfq_cpd_alloc,
	.cpd_init_fn = cfq_cpd_init,
	.cpd_free_fn = cfq_cpd_free,
	.cpd_bind_fn = cfq_cpd_bind,
	.pd_alloc_fn = cfq_pd_alloc,
	.pd_init_fn = cfq_pd_init,
	.pd_offline_fn = cfq_pd_offline,
	.pd_free_fn = cfq_pd_free,
	.pd_reset_stats_fn = cfq_pd_reset_stats,
};

// The slice for a priority level: the base at level 4, a fifth more or less for each level. With a
// sync base of 100 ms, level 0 gets 180 ms and level 7 gets 40 ms. The signed factor is what lets
// levels above 4 shorten it.
u64 cfq_prio_slice(const struct cfq_data *cfqd, bool sync, unsigned short prio)
{
	const u64 base_slice = cfqd->cfq_slice[sync];
	const u64 slice = base_slice / CFQ_SLICE_SCALE;

	WARN_ON(prio >= IOPRIO_BE_NR);
	return base_slice + (u64)((s64)slice * (4 - (s64)prio));
}

// How many requests an async queue may send in one turn: with a base of 2, level 4 gets 2 * 2 * (8
// - 4) = 16 and level 0 gets 32, as there are eight levels.
u64 cfq_prio_to_maxrq(const struct cfq_data *cfqd, const struct cfq_queue *cfqq)
{
	const u64 base_rq = cfqd->cfq_slice_async_rq;

	WARN_ON(cfqq->ioprio >= IOPRIO_BE_NR);
	return 2 * base_rq * (u64)(IOPRIO_BE_NR - cfqq->ioprio);
}

// The group's part of the target latency by its share: 300 ms * 2048 / 4096 = 150 ms. A group off
// the tree with a share of 0 gets 0.
u64 cfq_group_slice(const struct cfq_data *cfqd, const struct cfq_group *cfqg)
{
	return cfqd->cfq_target_latency * cfqg->vfraction >> CFQ_SERVICE_SHIFT;
}

} // extern "C"

late_initcall(cfq_init);
