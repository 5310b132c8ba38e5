/*
 * STAND-IN work queues (see include/varno/workqueue.h): one list of pending
 * items, run by one worker thread ("kworker/0:0") once kernel threads can
 * be made, before that at the boot processor's quiescent points, and by a
 * flush in the flushing task.
 */
#include <varno/workqueue.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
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

/* The worker, and the item it is running (under wq_lock); cancel and flush wait for it. */
static struct task_struct *worker;
static struct work_struct *worker_current;
static constinit DECLARE_WAIT_QUEUE_HEAD(worker_done);

static void wake_worker(void)
{
	struct task_struct *w = READ_ONCE(worker);

	if (w)
		wake_up_process(w);
}

static bool worker_runs(struct work_struct *work)
{
	RawSpinLockIrqSave guard(wq_lock);
	return worker_current == work;
}

/* Waits until the worker is done with work, unless this is the worker itself. */
static void wait_for_worker(struct work_struct *work)
{
	if (current == READ_ONCE(worker))
		return;
	wait_event(worker_done, !worker_runs(work));
}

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
	bool queued;
	{
		RawSpinLockIrqSave guard(wq_lock);
		queued = queue_locked(wq, work);
	}
	if (queued)
		wake_worker();
	return queued;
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
	{
		RawSpinLockIrqSave guard(wq_lock);
		if (atomic64_read(&dwork->work.data) & WORK_PENDING)
			return false;
		dwork->delay = delay ? due_time(delay) : 0;
		queue_locked(wq, &dwork->work, delay != 0);
	}
	wake_worker();
	return true;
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
	bool was;
	{
		RawSpinLockIrqSave guard(wq_lock);
		was = unqueue_locked(&dwork->work);
		dwork->delay = delay ? due_time(delay) : 0;
		queue_locked(wq, &dwork->work, delay != 0);
	}
	wake_worker();
	return was;
}

static bool cancel_queued(struct work_struct *work)
{
	RawSpinLockIrqSave guard(wq_lock);
	return unqueue_locked(work);
}

extern "C" bool cancel_work_sync(struct work_struct *work)
{
	bool was = cancel_queued(work);
	wait_for_worker(work);
	return was;
}

extern "C" bool cancel_delayed_work(struct delayed_work *dwork) { return cancel_queued(&dwork->work); }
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
	bool busy = (atomic64_read(&work->data) & WORK_PENDING) || worker_runs(work);

	wait_for_worker(work);
	run_pending(nullptr, work, true);
	return busy;
}

extern "C" bool flush_delayed_work(struct delayed_work *dwork) { return flush_work(&dwork->work); }
extern "C" void flush_workqueue(struct workqueue_struct *wq) { run_pending(wq, nullptr, true); }
extern "C" void workqueue_standin_run(void) { run_pending(nullptr, nullptr, false); }

/* The earliest moment (local_clock ns) a queued delayed item is due, or 0 for none. */
static u64 next_delayed_due(void)
{
	RawSpinLockIrqSave guard(wq_lock);
	struct work_struct *pos;
	u64 next = 0;

	list_for_each_entry(pos, &wq_pending, entry) {
		if (!is_delayed_item(pos))
			continue;
		u64 due = to_delayed_work(pos)->delay;
		if (!next || due < next)
			next = due;
	}
	return next;
}

/* Takes the first item that is due, marking it as the worker's, or null. */
static struct work_struct *take_due_item(void)
{
	RawSpinLockIrqSave guard(wq_lock);
	struct work_struct *pos;

	list_for_each_entry(pos, &wq_pending, entry) {
		if (run_now(pos, nullptr, nullptr, false)) {
			unqueue_locked(pos);
			worker_current = pos;
			return pos;
		}
	}
	return nullptr;
}

static int worker_thread(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		struct work_struct *w = take_due_item();
		if (!w) {
			u64 due = next_delayed_due();
			if (!due) {
				schedule();
				continue;
			}
			u64 now = local_clock();
			long ticks = due > now ? (long)((due - now) / (1000000000ULL / HZ)) + 1 : 1;
			schedule_timeout(ticks);
			continue;
		}
		__set_current_state(TASK_RUNNING);
		w->func(w);
		{
			RawSpinLockIrqSave guard(wq_lock);
			worker_current = nullptr;
		}
		wake_up_all(&worker_done);
		rcu_standin_quiescent();
	}
	return 0;
}

static int __init workqueue_standin_worker_init(void)
{
	struct task_struct *w = kthread_create(worker_thread, nullptr, "kworker/0:0");

	if (IS_ERR(w))
		return (int)PTR_ERR(w);
	kthread_bind(w, 0);
	WRITE_ONCE(worker, w);
	wake_up_process(w);
	return 0;
}
early_initcall(workqueue_standin_worker_init);
