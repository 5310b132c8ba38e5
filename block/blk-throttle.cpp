/*
 * Block throttling: per control group and device, caps on bytes and I/Os
 * per second of reads and of writes. A bio within budget passes at once;
 * one over budget waits in its group's service queue, and timers move
 * waiting bios up group by group (each hop charged to the group it
 * leaves) until the top level, where "kthrotld" issues them again.
 *
 * Budgets are counted in slices of 25 ticks; a long-running slice is
 * trimmed after each dispatch so that whole elapsed slices are forgiven.
 */
#include <varno/blkdev.h>
#include <varno/blktrace_api.h>
#include <varno/cgroup.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/hrtimer.h>
#include <varno/lockdep.h>
#include <varno/slab.h>
#include <varno/seq_file.h>
#include <varno/kernfs.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/lock_guard.h>
#include <varno/uio.h>
#include <varno/rculist.h>
#include "blk-throttle.h"

namespace {

constexpr u64 U64_MAX_ = ~0ULL;
constexpr unsigned int UINT_MAX_ = ~0U;

struct workqueue_struct *kthrotld_workqueue;

/*
 * Guards each queue's list of its groups. A group is freed a grace period
 * after its last reference, under no queue lock and perhaps after its
 * queue's throttling data went; the queue lock ranks above this one.
 */
DEFINE_SPINLOCK(throtl_groups_lock);

struct blkcg_gq *tg_to_blkg(struct throtl_grp *tg) { return pd_to_blkg(&tg->pd); }

/* The group owning sq, none for the top level. */
struct throtl_grp *sq_to_tg(struct throtl_service_queue *sq)
{
	if (sq && sq->parent_sq)
		return container_of(sq, struct throtl_grp, service_queue);
	return nullptr;
}

struct throtl_data *sq_to_td(struct throtl_service_queue *sq)
{
	struct throtl_grp *tg = sq_to_tg(sq);

	return tg ? tg->td : container_of(sq, struct throtl_data, service_queue);
}

int bio_rw(const struct bio *bio) { return bio_op(bio) == REQ_OP_READ ? READ : WRITE; }

char rw_char(bool rw) { return rw == READ ? 'R' : 'W'; }

/* ----------------------------------------------------------- trace notes */

__printf(3, 4) void throtl_log(struct throtl_service_queue *sq, bool with_path, const char *fmt, ...)
{
	struct throtl_data *td = sq_to_td(sq);
	va_list args;

	if (!td || !td->queue || likely(!rcu_access_pointer(td->queue->blk_trace)))
		return;
	va_start(args, fmt);
	/* The trace is read inside a read section (blk_trace_note); nothing below sleeps. */
	blk_trace_note(td->queue, [&](struct blk_trace *bt) {
		char msg[192];
		char path[128];

		if (!(bt->act_mask & BLK_TC_NOTIFY))
			return;
		vsnprintf(msg, sizeof(msg), fmt, args);
		struct throtl_grp *tg = sq_to_tg(sq);
		if (tg && with_path) {
			struct blkcg_gq *blkg = tg_to_blkg(tg);

			/* Notes are written under the queue lock and from the pending timers. */
			blkg_path(blkg, path, sizeof(path));
			__trace_note_message(bt, "throtl %s %s", path, msg);
		} else {
			__trace_note_message(bt, "throtl %s", msg);
		}
	});
	va_end(args);
}

#define throtl_log_tg(tg, fmt, ...) throtl_log(&(tg)->service_queue, true, fmt, ##__VA_ARGS__)

/* --------------------------------------------------------- queued lists */

void throtl_qnode_init(struct throtl_qnode *qn, struct throtl_grp *tg)
{
	INIT_LIST_HEAD(&qn->node);
	bio_list_init(&qn->bios);
	qn->tg = tg;
}

void throtl_qnode_add_bio(struct bio *bio, struct throtl_qnode *qn, struct list_head *queued)
{
	bio_list_add(&qn->bios, bio);
	if (list_empty(&qn->node)) {
		list_add_tail(&qn->node, queued);
		blkg_get(tg_to_blkg(qn->tg));
	}
}

struct bio *throtl_peek_queued(struct list_head *queued)
{
	if (list_empty(queued))
		return nullptr;
	struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
	struct bio *bio = qn->bios.head;

	WARN_ON_ONCE(!bio);
	return bio;
}

/* One bio from the first source group; groups take turns, one bio each. */
struct bio *throtl_pop_queued(struct list_head *queued, struct throtl_grp **tg_to_put)
{
	if (list_empty(queued))
		return nullptr;
	struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
	struct bio *bio = bio_list_pop(&qn->bios);

	WARN_ON_ONCE(!bio);
	if (bio_list_empty(&qn->bios)) {
		list_del_init(&qn->node);
		if (tg_to_put)
			*tg_to_put = qn->tg;
		else
			blkg_put(tg_to_blkg(qn->tg));
	} else {
		list_move_tail(&qn->node, queued);
	}
	return bio;
}

void throtl_service_queue_init(struct throtl_service_queue *sq);

/* ---------------------------------------------------------- pending tree */

struct throtl_grp *throtl_rb_first(struct throtl_service_queue *parent_sq)
{
	if (!parent_sq->nr_pending)
		return nullptr;
	if (!parent_sq->first_pending)
		parent_sq->first_pending = rb_first(&parent_sq->pending_tree);
	return parent_sq->first_pending ? rb_entry(parent_sq->first_pending, struct throtl_grp, rb_node) : nullptr;
}

void throtl_rb_erase(struct rb_node *n, struct throtl_service_queue *parent_sq)
{
	if (parent_sq->first_pending == n)
		parent_sq->first_pending = nullptr;
	rb_erase(n, &parent_sq->pending_tree);
	RB_CLEAR_NODE(n);
	--parent_sq->nr_pending;
}

void tg_service_queue_add(struct throtl_grp *tg)
{
	struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;
	struct rb_node **node = &parent_sq->pending_tree.rb_node;
	struct rb_node *parent = nullptr;
	bool left = true;

	while (*node) {
		parent = *node;
		struct throtl_grp *__tg = rb_entry(parent, struct throtl_grp, rb_node);

		if (time_before(tg->disptime, __tg->disptime)) {
			node = &parent->rb_left;
		} else {
			node = &parent->rb_right;
			left = false;
		}
	}
	if (left)
		parent_sq->first_pending = &tg->rb_node;
	rb_link_node(&tg->rb_node, parent, node);
	rb_insert_color(&tg->rb_node, &parent_sq->pending_tree);
}

void __throtl_enqueue_tg(struct throtl_grp *tg)
{
	tg_service_queue_add(tg);
	tg->flags |= THROTL_TG_PENDING;
	tg->service_queue.parent_sq->nr_pending++;
}

void throtl_enqueue_tg(struct throtl_grp *tg)
{
	if (!(tg->flags & THROTL_TG_PENDING))
		__throtl_enqueue_tg(tg);
}

void __throtl_dequeue_tg(struct throtl_grp *tg)
{
	throtl_rb_erase(&tg->rb_node, tg->service_queue.parent_sq);
	tg->flags &= ~THROTL_TG_PENDING;
}

void throtl_dequeue_tg(struct throtl_grp *tg)
{
	if (tg->flags & THROTL_TG_PENDING)
		__throtl_dequeue_tg(tg);
}

/* ---------------------------------------------------------------- slices */

unsigned long roundup_slice(unsigned long t) { return (t + THROTL_SLICE - 1) / THROTL_SLICE * THROTL_SLICE; }

void throtl_start_new_slice_at(struct throtl_grp *tg, bool rw, unsigned long now)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	tg->slice_start[rw] = now;
	tg->slice_end[rw] = now + THROTL_SLICE;
	throtl_log_tg(tg, "[%c] new slice start=%lu end=%lu jiffies=%lu", rw_char(rw), tg->slice_start[rw],
		      tg->slice_end[rw], now);
}

void throtl_start_new_slice(struct throtl_grp *tg, bool rw) { throtl_start_new_slice_at(tg, rw, jiffies); }

void throtl_start_new_slice_with_credit(struct throtl_grp *tg, bool rw, unsigned long start)
{
	const unsigned long now = jiffies;

	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	/* A parent that starts late keeps the child's earlier start, and so its credit. */
	if (time_after_eq(start, tg->slice_start[rw]))
		tg->slice_start[rw] = start;
	tg->slice_end[rw] = now + THROTL_SLICE;
	throtl_log_tg(tg, "[%c] new slice with credit start=%lu end=%lu jiffies=%lu", rw_char(rw),
		      tg->slice_start[rw], tg->slice_end[rw], now);
}

void throtl_set_slice_end(struct throtl_grp *tg, bool rw, unsigned long jiffy_end)
{
	tg->slice_end[rw] = roundup_slice(jiffy_end);
}

void throtl_extend_slice(struct throtl_grp *tg, bool rw, unsigned long jiffy_end, unsigned long now)
{
	tg->slice_end[rw] = roundup_slice(jiffy_end);
	throtl_log_tg(tg, "[%c] extend slice start=%lu end=%lu jiffies=%lu", rw_char(rw), tg->slice_start[rw],
		      tg->slice_end[rw], now);
}

bool throtl_slice_used_at(struct throtl_grp *tg, bool rw, unsigned long now)
{
	return !time_in_range(now, tg->slice_start[rw], tg->slice_end[rw]);
}

/*
 * A rate per second times ticks, in units: rate x ticks / THROTL_HZ,
 * formed so that no product overflows. A result past 64 bits is taken
 * as the most there is, which no budget exceeds.
 */
u64 throtl_scale(u64 rate, unsigned long ticks)
{
	u64 whole, part, sum;

	if (__builtin_mul_overflow(rate / THROTL_HZ, (u64)ticks, &whole) ||
	    __builtin_mul_overflow(rate % THROTL_HZ, (u64)ticks, &part) ||
	    __builtin_add_overflow(whole, part / THROTL_HZ, &sum))
		return U64_MAX_;
	return sum;
}

} // namespace

extern "C" void throtl_trim_slice_at(struct throtl_grp *tg, bool rw, unsigned long now)
{
	unsigned long nr_slices, time_elapsed;
	u64 bytes_trim, io_trim;

	BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
	if (throtl_slice_used_at(tg, rw, now))
		return;
	throtl_set_slice_end(tg, rw, now + THROTL_SLICE);
	time_elapsed = now - tg->slice_start[rw];
	nr_slices = time_elapsed / THROTL_SLICE;
	if (!nr_slices)
		return;
	bytes_trim = throtl_scale(tg->bps[rw], THROTL_SLICE * nr_slices);
	io_trim = throtl_scale(tg->iops[rw], THROTL_SLICE * nr_slices);
	if (!bytes_trim && !io_trim)
		return;
	tg->bytes_disp[rw] = tg->bytes_disp[rw] >= bytes_trim ? tg->bytes_disp[rw] - bytes_trim : 0;
	tg->io_disp[rw] = tg->io_disp[rw] >= io_trim ? tg->io_disp[rw] - (unsigned int)io_trim : 0;
	tg->slice_start[rw] += nr_slices * THROTL_SLICE;
	throtl_log_tg(tg, "[%c] trim slice nr=%lu bytes=%llu io=%lu start=%lu end=%lu jiffies=%lu", rw_char(rw),
		      nr_slices, (unsigned long long)bytes_trim, (unsigned long)io_trim, tg->slice_start[rw],
		      tg->slice_end[rw], now);
}

namespace {

void throtl_trim_slice(struct throtl_grp *tg, bool rw) { throtl_trim_slice_at(tg, rw, jiffies); }

bool tg_with_in_iops_limit(struct throtl_grp *tg, struct bio *bio, unsigned long *wait, unsigned long now)
{
	const bool rw = bio_rw(bio);
	unsigned long jiffy_elapsed, jiffy_wait, jiffy_elapsed_rnd;
	u64 tmp;

	jiffy_elapsed = jiffy_elapsed_rnd = now - tg->slice_start[rw];
	if (!jiffy_elapsed)
		jiffy_elapsed_rnd = THROTL_SLICE;
	jiffy_elapsed_rnd = roundup_slice(jiffy_elapsed_rnd);
	/* I/Os allowed so far: iops per second scaled to the whole slices begun. */
	tmp = throtl_scale(tg->iops[rw], jiffy_elapsed_rnd);
	if (tmp > UINT_MAX_ || tg->io_disp[rw] + 1 <= tmp) {
		if (wait)
			*wait = 0;
		return true;
	}
	jiffy_wait = (unsigned long)(((u64)tg->io_disp[rw] + 1) * THROTL_HZ / tg->iops[rw] + 1);
	jiffy_wait = jiffy_wait > jiffy_elapsed ? jiffy_wait - jiffy_elapsed : 1;
	if (wait)
		*wait = jiffy_wait;
	return false;
}

bool tg_with_in_bps_limit(struct throtl_grp *tg, struct bio *bio, unsigned long *wait, unsigned long now)
{
	const bool rw = bio_rw(bio);
	u64 bytes_allowed, extra_bytes;
	unsigned long jiffy_elapsed, jiffy_wait, jiffy_elapsed_rnd;

	jiffy_elapsed = jiffy_elapsed_rnd = now - tg->slice_start[rw];
	if (!jiffy_elapsed)
		jiffy_elapsed_rnd = THROTL_SLICE;
	jiffy_elapsed_rnd = roundup_slice(jiffy_elapsed_rnd);
	bytes_allowed = throtl_scale(tg->bps[rw], jiffy_elapsed_rnd);
	if (tg->bytes_disp[rw] + bio->bi_iter.bi_size <= bytes_allowed) {
		if (wait)
			*wait = 0;
		return true;
	}
	extra_bytes = tg->bytes_disp[rw] + bio->bi_iter.bi_size - bytes_allowed;
	jiffy_wait = (unsigned long)(extra_bytes * THROTL_HZ / tg->bps[rw]);
	if (!jiffy_wait)
		jiffy_wait = 1;
	/* The rest of the rounded-up slice is time the budget already counted. */
	jiffy_wait += jiffy_elapsed_rnd - jiffy_elapsed;
	if (wait)
		*wait = jiffy_wait;
	return false;
}

} // namespace

extern "C" bool tg_may_dispatch_at(struct throtl_grp *tg, struct bio *bio, unsigned long *wait, unsigned long now)
{
	const bool rw = bio_rw(bio);
	unsigned long bps_wait = 0, iops_wait = 0, max_wait;

	BUG_ON(tg->service_queue.nr_queued[rw] && bio != throtl_peek_queued(&tg->service_queue.queued[rw]));
	if (tg->bps[rw] == U64_MAX_ && tg->iops[rw] == UINT_MAX_) {
		if (wait)
			*wait = 0;
		return true;
	}
	if (throtl_slice_used_at(tg, rw, now) && !tg->service_queue.nr_queued[rw])
		throtl_start_new_slice_at(tg, rw, now);
	else if (time_before(tg->slice_end[rw], now + THROTL_SLICE))
		throtl_extend_slice(tg, rw, now + THROTL_SLICE, now);
	if (tg_with_in_bps_limit(tg, bio, &bps_wait, now) && tg_with_in_iops_limit(tg, bio, &iops_wait, now)) {
		if (wait)
			*wait = 0;
		return true;
	}
	max_wait = bps_wait > iops_wait ? bps_wait : iops_wait;
	if (wait)
		*wait = max_wait;
	if (time_before(tg->slice_end[rw], now + max_wait))
		throtl_extend_slice(tg, rw, now + max_wait, now);
	return false;
}

namespace {

bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
	return tg_may_dispatch_at(tg, bio, wait, jiffies);
}

void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio)
{
	const bool rw = bio_rw(bio);

	tg->bytes_disp[rw] += bio->bi_iter.bi_size;
	tg->io_disp[rw]++;
	bio_set_flag(bio, BIO_THROTTLED);
}

void throtl_add_bio_tg(struct bio *bio, struct throtl_qnode *qn, struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	const bool rw = bio_rw(bio);

	if (!qn)
		qn = &tg->qnode_on_self[rw];
	if (!sq->nr_queued[rw])
		tg->flags |= THROTL_TG_WAS_EMPTY;
	throtl_qnode_add_bio(bio, qn, &sq->queued[rw]);
	sq->nr_queued[rw]++;
	throtl_enqueue_tg(tg);
}

void tg_update_disptime(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned long read_wait = ~0UL, write_wait = ~0UL, min_wait, disptime;
	struct bio *bio;

	bio = throtl_peek_queued(&sq->queued[READ]);
	if (bio)
		tg_may_dispatch(tg, bio, &read_wait);
	bio = throtl_peek_queued(&sq->queued[WRITE]);
	if (bio)
		tg_may_dispatch(tg, bio, &write_wait);
	min_wait = read_wait < write_wait ? read_wait : write_wait;
	disptime = jiffies + min_wait;
	throtl_dequeue_tg(tg);
	tg->disptime = disptime;
	throtl_enqueue_tg(tg);
	tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

void start_parent_slice_with_credit(struct throtl_grp *child_tg, struct throtl_grp *parent_tg, bool rw)
{
	if (throtl_slice_used_at(parent_tg, rw, jiffies))
		throtl_start_new_slice_with_credit(parent_tg, rw, child_tg->slice_start[rw]);
}

void tg_dispatch_one_bio(struct throtl_grp *tg, bool rw)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	struct throtl_service_queue *parent_sq = sq->parent_sq;
	struct throtl_grp *parent_tg = sq_to_tg(parent_sq);
	struct throtl_grp *tg_to_put = nullptr;
	struct bio *bio;

	bio = throtl_pop_queued(&sq->queued[rw], &tg_to_put);
	sq->nr_queued[rw]--;
	throtl_charge_bio(tg, bio);
	if (parent_tg) {
		throtl_add_bio_tg(bio, &tg->qnode_on_parent[rw], parent_tg);
		start_parent_slice_with_credit(tg, parent_tg, rw);
	} else {
		throtl_qnode_add_bio(bio, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
		BUG_ON(tg->td->nr_queued[rw] <= 0);
		tg->td->nr_queued[rw]--;
	}
	throtl_trim_slice(tg, rw);
	if (tg_to_put)
		blkg_put(tg_to_blkg(tg_to_put));
}

int throtl_dispatch_tg(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned int nr_reads = 0, nr_writes = 0;
	const unsigned int max_nr_reads = THROTL_GRP_QUANTUM * 3 / 4;
	const unsigned int max_nr_writes = THROTL_GRP_QUANTUM - max_nr_reads;
	struct bio *bio;

	while ((bio = throtl_peek_queued(&sq->queued[READ])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, bio_rw(bio));
		if (++nr_reads >= max_nr_reads)
			break;
	}
	while ((bio = throtl_peek_queued(&sq->queued[WRITE])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, bio_rw(bio));
		if (++nr_writes >= max_nr_writes)
			break;
	}
	return (int)(nr_reads + nr_writes);
}

int throtl_select_dispatch(struct throtl_service_queue *parent_sq)
{
	unsigned int nr_disp = 0;

	while (true) {
		struct throtl_grp *tg = throtl_rb_first(parent_sq);

		if (!tg || time_before(jiffies, tg->disptime))
			break;
		struct throtl_service_queue *sq = &tg->service_queue;

		throtl_dequeue_tg(tg);
		nr_disp += (unsigned int)throtl_dispatch_tg(tg);
		if (sq->nr_queued[0] || sq->nr_queued[1])
			tg_update_disptime(tg);
		if (nr_disp >= THROTL_QUANTUM)
			break;
	}
	return (int)nr_disp;
}

void throtl_schedule_pending_timer(struct throtl_service_queue *sq, unsigned long expires)
{
	mod_timer(&sq->pending_timer, expires);
	throtl_log(sq, true, "schedule timer. delay=%lu jiffies=%lu", expires - jiffies, jiffies);
}

bool throtl_schedule_next_dispatch(struct throtl_service_queue *sq, bool force)
{
	if (!sq->nr_pending)
		return true;
	struct throtl_grp *first = throtl_rb_first(sq);

	sq->first_pending_disptime = first->disptime;
	if (force || time_after(sq->first_pending_disptime, jiffies)) {
		throtl_schedule_pending_timer(sq, sq->first_pending_disptime);
		return true;
	}
	return false;
}

void throtl_pending_timer_fn(unsigned long arg)
{
	auto *sq = (struct throtl_service_queue *)arg;
	struct throtl_grp *tg = sq_to_tg(sq);
	struct throtl_data *td = sq_to_td(sq);
	struct request_queue *q = td->queue;
	struct throtl_service_queue *parent_sq;
	unsigned long flags;
	bool dispatched;
	int ret;

	spin_lock_irqsave(q->queue_lock, flags);
again:
	parent_sq = sq->parent_sq;
	dispatched = false;
	while (true) {
		throtl_log(sq, true, "dispatch nr_queued=%u read=%u write=%u",
			   sq->nr_queued[READ] + sq->nr_queued[WRITE], sq->nr_queued[READ], sq->nr_queued[WRITE]);
		ret = throtl_select_dispatch(sq);
		if (ret) {
			throtl_log(sq, true, "bios disp=%u", ret);
			dispatched = true;
		}
		if (throtl_schedule_next_dispatch(sq, false))
			break;
		spin_unlock_irqrestore(q->queue_lock, flags);
		cpu_relax();
		spin_lock_irqsave(q->queue_lock, flags);
	}
	if (!dispatched)
		goto out_unlock;
	if (parent_sq) {
		if (tg->flags & THROTL_TG_WAS_EMPTY) {
			tg_update_disptime(tg);
			if (!throtl_schedule_next_dispatch(parent_sq, false)) {
				sq = parent_sq;
				tg = sq_to_tg(sq);
				goto again;
			}
		}
	} else {
		queue_work(kthrotld_workqueue, &td->dispatch_work);
	}
out_unlock:
	spin_unlock_irqrestore(q->queue_lock, flags);
}

/*
 * The bios the top level let through, reads first, taken off its shared
 * lists onto bios under the queue lock, to be issued once it is let go.
 */
void throtl_take_dispatched(struct throtl_service_queue *td_sq, struct bio_list *bios)
{
	struct bio *bio;

	bio_list_init(bios);
	for (int rw = READ; rw <= WRITE; rw++)
		while ((bio = throtl_pop_queued(&td_sq->queued[rw], nullptr)))
			bio_list_add(bios, bio);
}

void blk_throtl_dispatch_work_fn(struct work_struct *work)
{
	struct throtl_data *td = container_of(work, struct throtl_data, dispatch_work);
	struct throtl_service_queue *td_sq = &td->service_queue;
	struct request_queue *q = td->queue;
	struct bio_list bio_list_on_stack;
	struct bio *bio;
	struct blk_plug plug;

	spin_lock_irq(q->queue_lock);
	throtl_take_dispatched(td_sq, &bio_list_on_stack);
	spin_unlock_irq(q->queue_lock);
	if (!bio_list_empty(&bio_list_on_stack)) {
		blk_start_plug(&plug);
		while ((bio = bio_list_pop(&bio_list_on_stack)))
			generic_make_request(bio);
		blk_finish_plug(&plug);
	}
}

void throtl_service_queue_init(struct throtl_service_queue *sq)
{
	INIT_LIST_HEAD(&sq->queued[0]);
	INIT_LIST_HEAD(&sq->queued[1]);
	sq->pending_tree = RB_ROOT;
	sq->first_pending = nullptr;
	sq->nr_pending = 0;
	setup_timer(&sq->pending_timer, throtl_pending_timer_fn, (unsigned long)sq);
}

/* ------------------------------------------------------ policy operations */

struct blkg_policy_data *throtl_pd_alloc(gfp_t gfp, int node)
{
	auto *tg = (struct throtl_grp *)kzalloc_node(sizeof(struct throtl_grp), gfp, node);

	if (!tg)
		return nullptr;
	throtl_service_queue_init(&tg->service_queue);
	for (int rw = READ; rw <= WRITE; rw++) {
		throtl_qnode_init(&tg->qnode_on_self[rw], tg);
		throtl_qnode_init(&tg->qnode_on_parent[rw], tg);
	}
	RB_CLEAR_NODE(&tg->rb_node);
	INIT_LIST_HEAD(&tg->td_node);
	tg->bps[READ] = tg->bps[WRITE] = U64_MAX_;
	tg->iops[READ] = tg->iops[WRITE] = UINT_MAX_;
	return &tg->pd;
}

void throtl_pd_init(struct blkg_policy_data *pd)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	struct blkcg_gq *blkg = tg_to_blkg(tg);
	struct throtl_data *td = blkg->q->td;
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned long flags;

	/* Only the default hierarchy nests limits; legacy groups stand alone under the top. */
	sq->parent_sq = &td->service_queue;
	if (cgroup_subsys_on_dfl_key[io_cgrp_id] && blkg->parent)
		sq->parent_sq = &blkg_to_tg(blkg->parent)->service_queue;
	tg->td = td;
	spin_lock_irqsave(&throtl_groups_lock, flags);
	list_add_tail(&tg->td_node, &td->groups);
	spin_unlock_irqrestore(&throtl_groups_lock, flags);
}

void tg_update_has_rules(struct throtl_grp *tg)
{
	struct throtl_grp *parent_tg = sq_to_tg(tg->service_queue.parent_sq);

	for (int rw = READ; rw <= WRITE; rw++)
		tg->has_rules[rw] = (parent_tg && parent_tg->has_rules[rw]) ||
				    (tg->bps[rw] != U64_MAX_ || tg->iops[rw] != UINT_MAX_);
}

void throtl_pd_online(struct blkg_policy_data *pd) { tg_update_has_rules(pd_to_tg(pd)); }

void throtl_pd_free(struct blkg_policy_data *pd)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	unsigned long flags;

	/* Nothing arms the timer of a group no one refers to; still listed, tear-down may stop it too. */
	del_timer_sync(&tg->service_queue.pending_timer);
	spin_lock_irqsave(&throtl_groups_lock, flags);
	list_del_init(&tg->td_node);
	spin_unlock_irqrestore(&throtl_groups_lock, flags);
	kfree(tg);
}

/* --------------------------------------------------------- control files */

u64 tg_prfill_conf_u64(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	u64 v = *(u64 *)((char *)tg + off);

	if (v == U64_MAX_)
		return 0;
	return __blkg_prfill_u64(sf, pd, v);
}

u64 tg_prfill_conf_uint(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	unsigned int v = *(unsigned int *)((char *)tg + off);

	if (v == UINT_MAX_)
		return 0;
	return __blkg_prfill_u64(sf, pd, v);
}

int tg_print_conf_u64(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_u64, &blkcg_policy_throtl,
			  (int)seq_cft(sf)->private_, false);
	return 0;
}

int tg_print_conf_uint(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_uint, &blkcg_policy_throtl,
			  (int)seq_cft(sf)->private_, false);
	return 0;
}

void tg_conf_updated(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	struct cgroup_subsys_state *pos_css;
	struct blkcg_gq *blkg = tg_to_blkg(tg);

	throtl_log_tg(tg, "limit change rbps=%llu wbps=%llu riops=%u wiops=%u", (unsigned long long)tg->bps[READ],
		      (unsigned long long)tg->bps[WRITE], tg->iops[READ], tg->iops[WRITE]);
	/* Rules are inherited: every descendant's has_rules may change. */
	css_for_each_descendant_pre(pos_css, &blkg->blkcg->css) {
		struct blkcg_gq *pos_blkg = blkg_lookup_slowpath(css_to_blkcg(pos_css), blkg->q, false);

		if (css_to_blkcg(pos_css) == &blkcg_root)
			pos_blkg = blkg->q->root_blkg;
		if (pos_blkg && blkg_to_tg(pos_blkg))
			tg_update_has_rules(blkg_to_tg(pos_blkg));
	}
	throtl_start_new_slice(tg, READ);
	throtl_start_new_slice(tg, WRITE);
	if (tg->flags & THROTL_TG_PENDING) {
		tg_update_disptime(tg);
		throtl_schedule_next_dispatch(sq->parent_sq, true);
	}
}

ssize_t tg_set_conf(struct kernfs_open_file *of, char *buf, size_t nbytes, bool is_u64)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	unsigned long long v;
	int ret;

	ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, buf, &ctx);
	if (ret)
		return ret;
	struct throtl_grp *tg = blkg_to_tg(ctx.blkg);

	ret = -EINVAL;
	if (!blkg_conf_number(ctx.body, 10, &v))
		goto out_finish;
	if (!v)
		v = U64_MAX_;
	if (is_u64)
		*(u64 *)((char *)tg + of_cft(of)->private_) = v;
	else
		*(unsigned int *)((char *)tg + of_cft(of)->private_) = v > UINT_MAX_ ? UINT_MAX_ : (unsigned int)v;
	tg_conf_updated(tg);
	ret = 0;
out_finish:
	blkg_conf_finish(&ctx);
	return ret ? ret : (ssize_t)nbytes;
}

ssize_t tg_set_conf_u64(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return tg_set_conf(of, buf, nbytes, true);
}

ssize_t tg_set_conf_uint(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return tg_set_conf(of, buf, nbytes, false);
}

u64 tg_prfill_max(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	const char *dname = blkg_dev_name(pd->blkg);
	char bufs[4][21] = { "max", "max", "max", "max" };

	if (!dname)
		return 0;
	if (tg->bps[READ] == U64_MAX_ && tg->bps[WRITE] == U64_MAX_ && tg->iops[READ] == UINT_MAX_ &&
	    tg->iops[WRITE] == UINT_MAX_)
		return 0;
	if (tg->bps[READ] != U64_MAX_)
		snprintf(bufs[0], sizeof(bufs[0]), "%llu", (unsigned long long)tg->bps[READ]);
	if (tg->bps[WRITE] != U64_MAX_)
		snprintf(bufs[1], sizeof(bufs[1]), "%llu", (unsigned long long)tg->bps[WRITE]);
	if (tg->iops[READ] != UINT_MAX_)
		snprintf(bufs[2], sizeof(bufs[2]), "%u", tg->iops[READ]);
	if (tg->iops[WRITE] != UINT_MAX_)
		snprintf(bufs[3], sizeof(bufs[3]), "%u", tg->iops[WRITE]);
	seq_printf(sf, "%s rbps=%s wbps=%s riops=%s wiops=%s\n", dname, bufs[0], bufs[1], bufs[2], bufs[3]);
	return 0;
}

int tg_print_max(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_max, &blkcg_policy_throtl, 0, false);
	return 0;
}

ssize_t tg_set_max(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	u64 v[4];
	int ret;

	ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, buf, &ctx);
	if (ret)
		return ret;
	struct throtl_grp *tg = blkg_to_tg(ctx.blkg);

	v[0] = tg->bps[READ];
	v[1] = tg->bps[WRITE];
	v[2] = tg->iops[READ];
	v[3] = tg->iops[WRITE];
	while (true) {
		char tok[27];	/* "%26s" and its end */
		char *p;
		unsigned long long val = U64_MAX_;
		int len;

		if (sscanf(ctx.body, "%26s%n", tok, &len) != 1)
			break;
		if (tok[0] == '\0')
			break;
		ctx.body += len;
		ret = -EINVAL;
		p = tok;
		strsep(&p, "=");
		if (!p)
			goto out_finish;
		if (unsigned long long n; blkg_conf_number(p, 10, &n))
			val = n;
		else if (strcmp(p, "max"))
			goto out_finish;
		ret = -ERANGE;
		if (!val)
			goto out_finish;
		ret = -EINVAL;
		if (!strcmp(tok, "rbps"))
			v[0] = val;
		else if (!strcmp(tok, "wbps"))
			v[1] = val;
		else if (!strcmp(tok, "riops"))
			v[2] = val > UINT_MAX_ ? UINT_MAX_ : val;
		else if (!strcmp(tok, "wiops"))
			v[3] = val > UINT_MAX_ ? UINT_MAX_ : val;
		else
			goto out_finish;
	}
	tg->bps[READ] = v[0];
	tg->bps[WRITE] = v[1];
	tg->iops[READ] = (unsigned int)v[2];
	tg->iops[WRITE] = (unsigned int)v[3];
	tg_conf_updated(tg);
	ret = 0;
out_finish:
	blkg_conf_finish(&ctx);
	return ret ? ret : (ssize_t)nbytes;
}

struct cftype throtl_legacy_files[] = {
	{ .name = "throttle.read_bps_device", .private_ = offsetof(struct throtl_grp, bps[READ]),
	  .seq_show = tg_print_conf_u64, .write = tg_set_conf_u64 },
	{ .name = "throttle.write_bps_device", .private_ = offsetof(struct throtl_grp, bps[WRITE]),
	  .seq_show = tg_print_conf_u64, .write = tg_set_conf_u64 },
	{ .name = "throttle.read_iops_device", .private_ = offsetof(struct throtl_grp, iops[READ]),
	  .seq_show = tg_print_conf_uint, .write = tg_set_conf_uint },
	{ .name = "throttle.write_iops_device", .private_ = offsetof(struct throtl_grp, iops[WRITE]),
	  .seq_show = tg_print_conf_uint, .write = tg_set_conf_uint },
	{ .name = "throttle.io_service_bytes", .private_ = (unsigned long)&blkcg_policy_throtl,
	  .seq_show = blkg_print_stat_bytes },
	{ .name = "throttle.io_serviced", .private_ = (unsigned long)&blkcg_policy_throtl,
	  .seq_show = blkg_print_stat_ios },
	{},
};

struct cftype throtl_files[] = {
	{ .name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = tg_print_max, .write = tg_set_max },
	{},
};

/* Every bio of the group's service queue, ignoring limits. */
void tg_drain_bios(struct throtl_service_queue *parent_sq)
{
	struct throtl_grp *tg;

	while ((tg = throtl_rb_first(parent_sq))) {
		struct throtl_service_queue *sq = &tg->service_queue;
		struct bio *bio;

		throtl_dequeue_tg(tg);
		while ((bio = throtl_peek_queued(&sq->queued[READ])))
			tg_dispatch_one_bio(tg, bio_rw(bio));
		while ((bio = throtl_peek_queued(&sq->queued[WRITE])))
			tg_dispatch_one_bio(tg, bio_rw(bio));
	}
}

} // namespace

extern "C" {

struct blkcg_policy blkcg_policy_throtl = {
	.dfl_cftypes = throtl_files,
	.legacy_cftypes = throtl_legacy_files,
	.pd_alloc_fn = throtl_pd_alloc,
	.pd_init_fn = throtl_pd_init,
	.pd_online_fn = throtl_pd_online,
	.pd_free_fn = throtl_pd_free,
};

void throtl_charge_bio_at(struct throtl_grp *tg, struct bio *bio, unsigned long now)
{
	throtl_charge_bio(tg, bio);
	throtl_trim_slice_at(tg, bio_rw(bio), now);
}

bool blk_throtl_bio(struct request_queue *q, struct blkcg_gq *blkg, struct bio *bio)
{
	return blk_throtl_bio_inline(q, blkg, bio);
}

/* A bio of a group with a rule for its direction: charged, or queued to wait for its budget. */
bool blk_throtl_bio_ruled(struct request_queue *q, struct throtl_grp *tg, struct bio *bio)
{
	struct throtl_qnode *qn = nullptr;
	struct throtl_service_queue *sq;
	const bool rw = bio_rw(bio);
	bool throttled = false;
	unsigned long flags;

	spin_lock_irqsave(q->queue_lock, flags);
	if (unlikely(blk_queue_bypass(q)))
		goto out_unlock;
	/*
	 * The group was looked up without this lock, and its control group's
	 * removal may have destroyed it since and dropped its last reference:
	 * a bio held there would take a reference on a record already queued
	 * to be freed. Such a bio goes as the root group's, as a lookup made
	 * now would have it; an online group's reference and its ancestors'
	 * stay while the lock is held.
	 */
	if (unlikely(!tg_to_blkg(tg)->online)) {
		tg = q->root_blkg ? blkg_to_tg(q->root_blkg) : nullptr;
		if (!tg || !tg->has_rules[rw])
			goto out_unlock;
	}
	sq = &tg->service_queue;
	while (true) {
		if (sq->nr_queued[rw])
			break;
		if (!tg_may_dispatch(tg, bio, nullptr))
			break;
		throtl_charge_bio(tg, bio);
		throtl_trim_slice(tg, rw);
		qn = &tg->qnode_on_parent[rw];
		sq = sq->parent_sq;
		tg = sq_to_tg(sq);
		if (!tg)
			goto out_unlock;
	}
	throtl_log_tg(tg, "[%c] bio. bdisp=%llu sz=%u bps=%llu iodisp=%u iops=%u queued=%d/%d", rw_char(rw),
		      (unsigned long long)tg->bytes_disp[rw], bio->bi_iter.bi_size, (unsigned long long)tg->bps[rw],
		      tg->io_disp[rw], tg->iops[rw], sq->nr_queued[READ], sq->nr_queued[WRITE]);
	/* Issued later from kthrotld: the bio must keep its submitter's group. */
	bio_associate_current(bio);
	tg->td->nr_queued[rw]++;
	throtl_add_bio_tg(bio, qn, tg);
	throttled = true;
	if (tg->flags & THROTL_TG_WAS_EMPTY) {
		tg_update_disptime(tg);
		throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
	}
out_unlock:
	spin_unlock_irqrestore(q->queue_lock, flags);
	/* Passing on: a stacked device below throttles it afresh. */
	if (!throttled)
		bio_clear_flag(bio, BIO_THROTTLED);
	return throttled;
}

void blk_throtl_drain(struct request_queue *q)
{
	struct throtl_data *td = q->td;
	struct cgroup_subsys_state *pos_css;
	struct throtl_grp *tg;
	struct bio_list bios;
	struct bio *bio;
	bool swept;

	lockdep_assert_held(q->queue_lock);
	if (!td || !q->root_blkg)
		return;
	rcu_read_lock();
	css_for_each_descendant_post(pos_css, &q->root_blkg->blkcg->css) {
		struct blkcg *pos = css_to_blkcg(pos_css);
		struct blkcg_gq *blkg = pos == &blkcg_root ? q->root_blkg : blkg_lookup_slowpath(pos, q, false);

		if (blkg && blkg_to_tg(blkg))
			tg_drain_bios(&blkg_to_tg(blkg)->service_queue);
	}
	/*
	 * A removed group no walk finds lives on while bios of its own or
	 * of a removed child hold it, and may itself wait in no tree: every
	 * group of the queue is swept until none has a child waiting.
	 */
	spin_lock(&throtl_groups_lock);
	do {
		swept = false;
		list_for_each_entry(tg, &td->groups, td_node) {
			if (tg->service_queue.nr_pending) {
				tg_drain_bios(&tg->service_queue);
				swept = true;
			}
		}
	} while (swept);
	spin_unlock(&throtl_groups_lock);
	tg_drain_bios(&td->service_queue);
	rcu_read_unlock();
	/*
	 * Off the shared lists before the lock goes: the dispatch work and
	 * the pending timers use them meanwhile, under the lock.
	 */
	throtl_take_dispatched(&td->service_queue, &bios);
	spin_unlock_irq(q->queue_lock);
	while ((bio = bio_list_pop(&bios)))
		generic_make_request(bio);
	spin_lock_irq(q->queue_lock);
}

int blk_throtl_init(struct request_queue *q)
{
	struct throtl_data *td;
	int ret;

	/* Queues made before start-up registered the policy go unthrottled. */
	if (!kthrotld_workqueue)
		return 0;
	td = (struct throtl_data *)kzalloc_node(sizeof(struct throtl_data), GFP_KERNEL, q->node);
	if (!td)
		return -ENOMEM;
	INIT_WORK(&td->dispatch_work, blk_throtl_dispatch_work_fn);
	INIT_LIST_HEAD(&td->groups);
	throtl_service_queue_init(&td->service_queue);
	q->td = td;
	td->queue = q;
	ret = blkcg_activate_policy(q, &blkcg_policy_throtl);
	if (ret) {
		q->td = nullptr;
		kfree(td);
	}
	return ret;
}

/*
 * Stops every group's pending timer while the groups still belong to the
 * queue: a group destroyed with the queue may be released only after its
 * throttling data went, and a timer of its left armed would then run on
 * freed data. Called on a drained, dying queue, where nothing arms a timer
 * again. A callback in progress (it takes the queue lock) is waited out
 * with the lock dropped; the list is walked afresh after every drop.
 */
void blk_throtl_stop_timers_locked(struct request_queue *q)
{
	struct throtl_grp *tg;

	lockdep_assert_held(q->queue_lock);
again:
	/* Removed groups too: one a reference keeps alive may have its timer armed. */
	spin_lock(&throtl_groups_lock);
	list_for_each_entry(tg, &q->td->groups, td_node) {
		if (try_to_del_timer_sync(&tg->service_queue.pending_timer) < 0) {
			spin_unlock(&throtl_groups_lock);
			spin_unlock_irq(q->queue_lock);
			cpu_chill();
			spin_lock_irq(q->queue_lock);
			goto again;
		}
	}
	spin_unlock(&throtl_groups_lock);
}

void blk_throtl_exit(struct request_queue *q)
{
	struct throtl_grp *tg, *n;

	BUG_ON(!q->td);
	cancel_work_sync(&q->td->dispatch_work);
	blkcg_deactivate_policy(q, &blkcg_policy_throtl);
	del_timer_sync(&q->td->service_queue.pending_timer);
	/* Groups that outlive the data (their timers stopped) no longer name it. */
	spin_lock_irq(&throtl_groups_lock);
	list_for_each_entry_safe(tg, n, &q->td->groups, td_node)
		list_del_init(&tg->td_node);
	spin_unlock_irq(&throtl_groups_lock);
	kfree(q->td);
	q->td = nullptr;
}

} // extern "C"

namespace {

int __init throtl_init(void)
{
	kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
	if (!kthrotld_workqueue)
		panic("Failed to create kthrotld\n");
	return blkcg_policy_register(&blkcg_policy_throtl);
}

} // namespace

device_initcall(throtl_init);
