/*
 * STAND-IN work queues (see include/varno/workqueue.h): one list of pending
 * items, run at the boot processor's quiescent points and on flush.
 */
#include <varno/workqueue.h>
#include <varno/kernel.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/sched/clock.h>

struct workqueue_struct {
	const char *name;
};

static constinit struct workqueue_struct standin_queues[] = {
	{ "events" }, { "events_highpri" }, { "events_long" }, { "events_unbound" },
	{ "events_freezable" }, { "events_power_efficient" },
};

extern "C" {
struct workqueue_struct *system_wq = &standin_queues[0];
struct workqueue_struct *system_highpri_wq = &standin_queues[1];
struct workqueue_struct *system_long_wq = &standin_queues[2];
struct workqueue_struct *system_unbound_wq = &standin_queues[3];
struct workqueue_struct *system_freezable_wq = &standin_queues[4];
struct workqueue_struct *system_power_efficient_wq = &standin_queues[5];
}

static constinit raw_spinlock_t wq_lock = __RAW_SPIN_LOCK_UNLOCKED(wq_lock);
static constinit struct list_head wq_pending = { &wq_pending, &wq_pending };

/*
 * data: the queue's address, bit 0 set while the item is pending, bit 1 set
 * when the item is the work of a delayed_work queued with a delay.
 */
#define WORK_PENDING 1L
#define WORK_DELAYED 2L

static struct workqueue_struct *work_queue_of(struct work_struct *w)
{
	return (struct workqueue_struct *)(atomic64_read(&w->data) & ~3L);
}

static bool is_delayed_item(struct work_struct *w)
{
	return atomic64_read(&w->data) & WORK_DELAYED;
}

static bool queue_locked(struct workqueue_struct *wq, struct work_struct *work, bool delayed = false)
{
	if (atomic64_read(&work->data) & WORK_PENDING)
		return false;
	atomic64_set(&work->data, (long)wq | WORK_PENDING | (delayed ? WORK_DELAYED : 0));
	list_add_tail(&work->entry, &wq_pending);
	return true;
}

extern "C" bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	RawSpinLockIrqSave guard(wq_lock);
	return queue_locked(wq, work);
}

extern "C" bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work(wq, work);
}

/* Ticks of 4 ms: the earliest moment, in local_clock() time, the item may run. */
static unsigned long due_time(unsigned long delay)
{
	return (unsigned long)local_clock() + delay * 4000000UL;
}

extern "C" bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				   unsigned long delay)
{
	RawSpinLockIrqSave guard(wq_lock);
	if (atomic64_read(&dwork->work.data) & WORK_PENDING)
		return false;
	dwork->delay = delay ? due_time(delay) : 0;
	return queue_locked(wq, &dwork->work, delay != 0);
}

static bool unqueue_locked(struct work_struct *work)
{
	if (!(atomic64_read(&work->data) & WORK_PENDING))
		return false;
	list_del_init(&work->entry);
	atomic64_set(&work->data, (long)work_queue_of(work));
	return true;
}

extern "C" bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	RawSpinLockIrqSave guard(wq_lock);
	bool was = unqueue_locked(&dwork->work);
	dwork->delay = delay ? due_time(delay) : 0;
	queue_locked(wq, &dwork->work, delay != 0);
	return was;
}

extern "C" bool cancel_work_sync(struct work_struct *work)
{
	RawSpinLockIrqSave guard(wq_lock);
	return unqueue_locked(work);
}

extern "C" bool cancel_delayed_work(struct delayed_work *dwork) { return cancel_work_sync(&dwork->work); }
extern "C" bool cancel_delayed_work_sync(struct delayed_work *dwork) { return cancel_work_sync(&dwork->work); }

static bool run_now(struct work_struct *pos, struct workqueue_struct *only,
		    struct work_struct *one, bool all)
{
	if (only && work_queue_of(pos) != only)
		return false;
	if (one && pos != one)
		return false;
	return all || !is_delayed_item(pos) ||
	       (unsigned long)local_clock() >= to_delayed_work(pos)->delay;
}

/*
 * Runs the items that are due; with "all", delayed ones too (a flush). A
 * flush runs only as many items as were waiting when it began: an item
 * that queues itself again (a periodic statistics update) waits for the
 * next quiescent point instead of keeping the flush going for ever.
 */
static void run_pending(struct workqueue_struct *only, struct work_struct *one, bool all)
{
	unsigned long budget = ~0UL;

	if (all) {
		RawSpinLockIrqSave guard(wq_lock);
		struct work_struct *pos;
		budget = 0;
		list_for_each_entry(pos, &wq_pending, entry)
			budget += run_now(pos, only, one, all);
	}
	for (; budget; budget--) {
		struct work_struct *w = nullptr;
		{
			RawSpinLockIrqSave guard(wq_lock);
			struct work_struct *pos;
			list_for_each_entry(pos, &wq_pending, entry) {
				if (run_now(pos, only, one, all)) {
					w = pos;
					break;
				}
			}
			if (w)
				unqueue_locked(w);
		}
		if (!w)
			return;
		w->func(w);
		rcu_standin_quiescent();
	}
}

extern "C" bool flush_work(struct work_struct *work)
{
	bool pending = atomic64_read(&work->data) & WORK_PENDING;
	run_pending(nullptr, work, true);
	return pending;
}

extern "C" bool flush_delayed_work(struct delayed_work *dwork) { return flush_work(&dwork->work); }
extern "C" void flush_workqueue(struct workqueue_struct *wq) { run_pending(wq, nullptr, true); }
extern "C" void workqueue_standin_run(void) { run_pending(nullptr, nullptr, false); }
