/*
 * Sleepable RCU.
 *
 * A grace period of a domain: wait until the counters of the index readers
 * are not using sum to zero over all CPUs, flip the index, wait until the
 * other index drains too. A callback therefore waits out readers of both
 * indexes, which covers every reader that began before it was queued.
 *
 * Callbacks travel batch_queue -> batch_check0 -> (flip) batch_check1 ->
 * batch_done -> invoked. Whoever holds "running" owns every batch but
 * batch_queue: the domain's work item, or a synchronous caller that found
 * the machine idle and runs one grace period inline (the common case of a
 * synchronize_srcu() with no callbacks around, which then never sleeps when
 * no reader is inside).
 */
#include <varno/srcu.h>
#include <varno/lockdep.h>
#include <varno/rcupdate_wait.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

namespace {

constexpr unsigned int SRCU_RETRY_CHECK_DELAY = 5; /* microseconds between checks */
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;
constexpr int SRCU_CALLBACK_BATCH = 10;
constexpr unsigned long SRCU_INTERVAL = 1; /* jiffies between work passes */

void rcu_batch_init(struct rcu_batch *b)
{
	b->head = nullptr;
	b->tail = &b->head;
}

bool rcu_batch_empty(const struct rcu_batch *b)
{
	return b->tail == &b->head;
}

void rcu_batch_queue(struct rcu_batch *b, struct callback_head *head)
{
	*b->tail = head;
	b->tail = &head->next;
}

struct callback_head *rcu_batch_dequeue(struct rcu_batch *b)
{
	if (rcu_batch_empty(b))
		return nullptr;
	struct callback_head *head = b->head;
	b->head = head->next;
	if (b->tail == &head->next)
		rcu_batch_init(b);
	return head;
}

/* Append all of "from" to "to", leaving "from" empty. */
void rcu_batch_move(struct rcu_batch *to, struct rcu_batch *from)
{
	if (rcu_batch_empty(from))
		return;
	*to->tail = from->head;
	to->tail = from->tail;
	rcu_batch_init(from);
}

bool srcu_all_batches_empty(struct srcu_struct *sp)
{
	return rcu_batch_empty(&sp->batch_queue) && rcu_batch_empty(&sp->batch_check0) &&
	       rcu_batch_empty(&sp->batch_check1) && rcu_batch_empty(&sp->batch_done);
}

/*
 * A domain defined at build time starts with a zeroed work item: attach
 * process_srcu before its first queueing. Called under queue_lock; the
 * function is set once and never cleared, and a zeroed item is never pending.
 */
void srcu_prepare_work_locked(struct srcu_struct *sp)
{
	lockdep_assert_held(&sp->queue_lock);
	if (!sp->work.work.func)
		INIT_DELAYED_WORK(&sp->work, process_srcu);
}

void srcu_queue_work(struct srcu_struct *sp, unsigned long delay)
{
	queue_delayed_work(system_power_efficient_wq, &sp->work, delay);
}

unsigned long srcu_readers_seq_idx(struct srcu_struct *sp, int idx)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]);
	return sum;
}

unsigned long srcu_readers_active_idx(struct srcu_struct *sp, int idx)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]);
	return sum;
}

/*
 * A zero "c" sum alone proves nothing: a reader may have been counted on a
 * CPU already summed and left on one not yet summed. Every entry also bumps
 * "seq" after its "c" increment, so an unchanged "seq" sum across the "c"
 * sum shows no reader entered meanwhile and the zero is real.
 */
bool srcu_readers_active_idx_check(struct srcu_struct *sp, int idx)
{
	unsigned long seq = srcu_readers_seq_idx(sp, idx);

	smp_mb();
	if (srcu_readers_active_idx(sp, idx) != 0)
		return false;
	smp_mb();
	return srcu_readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(struct srcu_struct *sp, int idx, int trycount)
{
	for (;;) {
		if (srcu_readers_active_idx_check(sp, idx))
			return true;
		if (--trycount <= 0)
			return false;
		udelay(SRCU_RETRY_CHECK_DELAY);
	}
}

bool srcu_readers_active(struct srcu_struct *sp)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[0]);
		sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[1]);
	}
	return sum != 0;
}

void srcu_flip(struct srcu_struct *sp)
{
	WRITE_ONCE(sp->completed, sp->completed + 1);
}

/* Caller owns the machine ("running"). */
void srcu_advance_batches(struct srcu_struct *sp, int trycount)
{
	int idx = 1 - (int)(READ_ONCE(sp->completed) & 0x1);

	if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1))
		return;
	if (!try_check_zero(sp, idx, trycount))
		return; /* the work item tries again later */

	/* batch_check1 waited out the other index before the last flip: both are done. */
	rcu_batch_move(&sp->batch_done, &sp->batch_check1);

	if (rcu_batch_empty(&sp->batch_check0))
		return;
	srcu_flip(sp);
	rcu_batch_move(&sp->batch_check1, &sp->batch_check0);

	/* Readers that entered before the flip use idx ^ 1: usually few and short. */
	if (trycount < SYNCHRONIZE_SRCU_TRYCOUNT)
		trycount = SYNCHRONIZE_SRCU_TRYCOUNT;
	if (!try_check_zero(sp, idx ^ 1, trycount))
		return;
	rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(struct srcu_struct *sp)
{
	for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
		struct callback_head *head = rcu_batch_dequeue(&sp->batch_done);

		if (!head)
			break;
		BhDisableGuard bh;
		head->func(head);
	}
}

/* Hand the machine back: stop when nothing is left, else come back in a jiffy. */
void srcu_reschedule(struct srcu_struct *sp)
{
	bool pending = true;

	if (srcu_all_batches_empty(sp)) {
		spin_lock_irq(&sp->queue_lock);
		if (srcu_all_batches_empty(sp)) {
			sp->running = false;
			pending = false;
		}
		spin_unlock_irq(&sp->queue_lock);
	}
	if (pending) {
		spin_lock_irq(&sp->queue_lock);
		srcu_prepare_work_locked(sp);
		spin_unlock_irq(&sp->queue_lock);
		srcu_queue_work(sp, SRCU_INTERVAL);
	}
}

void __synchronize_srcu(struct srcu_struct *sp, int trycount)
{
	struct rcu_synchronize rcu;
	struct callback_head *head = &rcu.head;
	bool done = false;

	init_completion(&rcu.completion);
	head->next = nullptr;
	head->func = wakeme_after_rcu;

	spin_lock_irq(&sp->queue_lock);
	if (!sp->running) {
		/* Idle machine: take it over and try to finish without sleeping. */
		sp->running = true;
		rcu_batch_queue(&sp->batch_check0, head);
		spin_unlock_irq(&sp->queue_lock);

		srcu_advance_batches(sp, trycount);
		if (!rcu_batch_empty(&sp->batch_done)) {
			BUG_ON(sp->batch_done.head != head);
			rcu_batch_dequeue(&sp->batch_done);
			done = true;
		}
		srcu_reschedule(sp);
	} else {
		rcu_batch_queue(&sp->batch_queue, head);
		spin_unlock_irq(&sp->queue_lock);
	}

	if (!done)
		wait_for_completion(&rcu.completion);
}

} // namespace

extern "C" {

int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	spin_lock_init(&sp->queue_lock);
	sp->running = false;
	rcu_batch_init(&sp->batch_queue);
	rcu_batch_init(&sp->batch_check0);
	rcu_batch_init(&sp->batch_check1);
	rcu_batch_init(&sp->batch_done);
	INIT_DELAYED_WORK(&sp->work, process_srcu);
	sp->per_cpu_ref = alloc_percpu(struct srcu_struct_array);
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(init_srcu_struct);

void cleanup_srcu_struct(struct srcu_struct *sp)
{
	if (WARN_ON(srcu_readers_active(sp)))
		return; /* leak the counters rather than free memory readers still use */

	/*
	 * The work item may still hold the machine (it re-queues itself until
	 * it finds every batch empty): let it finish before its counters go.
	 */
	while (READ_ONCE(sp->running)) {
		flush_delayed_work(&sp->work);
		if (READ_ONCE(sp->running))
			schedule_timeout_uninterruptible(1);
	}
	/*
	 * The pass that cleared "running" still drops queue_lock after it: let
	 * it return before the caller may free the domain.
	 */
	if (sp->work.work.func)
		flush_delayed_work(&sp->work);
	free_percpu(sp->per_cpu_ref);
	sp->per_cpu_ref = nullptr;
}
EXPORT_SYMBOL(cleanup_srcu_struct);

int __srcu_read_lock(struct srcu_struct *sp)
{
	int idx = (int)(READ_ONCE(sp->completed) & 0x1);

	__this_cpu_inc(sp->per_cpu_ref->c[idx]);
	smp_mb(); /* the count is visible before anything the section reads */
	__this_cpu_inc(sp->per_cpu_ref->seq[idx]);
	return idx;
}
EXPORT_SYMBOL(__srcu_read_lock);

void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	smp_mb(); /* the section's accesses complete before the count drops */
	this_cpu_dec(sp->per_cpu_ref->c[idx]);
}
EXPORT_SYMBOL(__srcu_read_unlock);

void call_srcu(struct srcu_struct *sp, struct callback_head *head,
	       void (*func)(struct callback_head *head))
{
	unsigned long flags;

	head->next = nullptr;
	head->func = func;
	spin_lock_irqsave(&sp->queue_lock, flags);
	srcu_prepare_work_locked(sp);
	rcu_batch_queue(&sp->batch_queue, head);
	if (!sp->running) {
		sp->running = true;
		srcu_queue_work(sp, 0);
	}
	spin_unlock_irqrestore(&sp->queue_lock, flags);
}
EXPORT_SYMBOL(call_srcu);

void synchronize_srcu(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, (rcu_gp_is_expedited() && !rcu_gp_is_normal())
				       ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
				       : SYNCHRONIZE_SRCU_TRYCOUNT);
}
EXPORT_SYMBOL(synchronize_srcu);

void synchronize_srcu_expedited(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT);
}
EXPORT_SYMBOL(synchronize_srcu_expedited);

/* Callbacks are invoked in queueing order, so a waiter queued now runs after all of them. */
void srcu_barrier(struct srcu_struct *sp)
{
	synchronize_srcu(sp);
}
EXPORT_SYMBOL(srcu_barrier);

unsigned long srcu_batches_completed(struct srcu_struct *sp)
{
	return READ_ONCE(sp->completed);
}
EXPORT_SYMBOL(srcu_batches_completed);

void process_srcu(struct work_struct *work)
{
	struct srcu_struct *sp = container_of(to_delayed_work(work), struct srcu_struct, work);

	if (!rcu_batch_empty(&sp->batch_queue)) {
		spin_lock_irq(&sp->queue_lock);
		rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
		spin_unlock_irq(&sp->queue_lock);
	}
	srcu_advance_batches(sp, 1);
	srcu_invoke_callbacks(sp);
	srcu_reschedule(sp);
}
EXPORT_SYMBOL(process_srcu);

} // extern "C"
