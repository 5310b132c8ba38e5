/*
 * The simple-work thread "kswork". Its queue lock is raw and its wake-up a
 * simple-wait wake-up, so events can be queued from hard-interrupt context
 * and under raw locks; the events themselves run in the thread, in process
 * context, with nothing held, and may sleep.
 */
#include <varno/swork.h>
#include <varno/swait.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/bitops.h>
#include <varno/numa.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>

namespace {

struct sworker {
	struct list_head events;
	struct swait_queue_head wq;
	raw_spinlock_t lock;
	struct task_struct *task;
	s32 refs;
};

constinit struct sworker *glob_worker;
DEFINE_MUTEX(worker_mutex);

bool swork_readable(struct sworker *worker)
{
	if (kthread_should_stop())
		return true;
	RawSpinLockIrqSave guard(worker->lock);
	return !list_empty(&worker->events);
}

int swork_kthread(void *arg)
{
	auto *worker = static_cast<struct sworker *>(arg);

	for (;;) {
		/* A pending signal ends the sleep too; the loop just looks again. */
		(void)swait_event_interruptible(worker->wq, swork_readable(worker));
		if (kthread_should_stop())
			break;

		raw_spin_lock_irq(&worker->lock);
		while (!list_empty(&worker->events)) {
			struct swork_event *sev =
				list_first_entry(&worker->events, struct swork_event, item);
			list_del(&sev->item);
			raw_spin_unlock_irq(&worker->lock);

			/* Cleared first: the function may queue its own event again. */
			WARN_ON_ONCE(!test_and_clear_bit(SWORK_EVENT_PENDING, &sev->flags));
			sev->func(sev);
			raw_spin_lock_irq(&worker->lock);
		}
		raw_spin_unlock_irq(&worker->lock);
	}
	return 0;
}

struct sworker *swork_create(void)
{
	auto *worker = static_cast<struct sworker *>(kzalloc(sizeof(struct sworker), GFP_KERNEL));
	if (!worker)
		return nullptr;
	INIT_LIST_HEAD(&worker->events);
	raw_spin_lock_init(&worker->lock);
	init_swait_queue_head(&worker->wq);

	struct task_struct *task = kthread_create_on_node(swork_kthread, worker, NUMA_NO_NODE, "kswork");
	if (IS_ERR(task)) {
		kfree(worker);
		return nullptr;
	}
	worker->task = task;
	wake_up_process(task);
	return worker;
}

void swork_destroy(struct sworker *worker)
{
	kthread_stop(worker->task);
	WARN(!list_empty(&worker->events), "swork: events still queued at the last put\n");
	kfree(worker);
}

} // namespace

extern "C" {

int swork_get(void)
{
	MutexGuard guard{ worker_mutex };
	if (!glob_worker) {
		struct sworker *worker = swork_create();
		if (!worker)
			return -ENOMEM;
		glob_worker = worker;
	}
	glob_worker->refs++;
	return 0;
}

void swork_put(void)
{
	MutexGuard guard{ worker_mutex };
	if (WARN_ON_ONCE(!glob_worker))
		return;
	glob_worker->refs--;
	if (glob_worker->refs > 0)
		return;
	swork_destroy(glob_worker);
	glob_worker = nullptr;
}

bool swork_queue(struct swork_event *sev)
{
	if (test_and_set_bit(SWORK_EVENT_PENDING, &sev->flags))
		return false;

	struct sworker *worker = glob_worker;
	{
		RawSpinLockIrqSave guard(worker->lock);
		list_add_tail(&sev->item, &worker->events);
	}
	swake_up(&worker->wq);
	return true;
}

} // extern "C"
