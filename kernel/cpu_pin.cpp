/*
 * Processor take-down against migrate-disabled sections.
 *
 * A task inside a migrate-disabled section holds a pin on its processor and
 * must finish there. Taking a processor down therefore first lets the pins
 * drain while pushing new pinners elsewhere (first gate), then closes the
 * processor to new pins, which sleep on the per-CPU lock until the take-down
 * ends (second gate), waits for the pins taken in between, and only then
 * stops the machine. The waiting is done by a per-operation thread
 * "sync_unplug/%d" bound to the victim, since the pin counts may only be read
 * on their own processor.
 */
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/rtmutex.h>
#include <varno/preempt.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/bug.h>
#include <varno/sched/migrate_pin.h>
#include <varno/err.h>

#include "cpu_internal.h"

namespace {

struct hotplug_pcp {
	struct task_struct *sync_tsk; /* this operation's "sync_unplug" thread */
	int grab_lock;                /* second gate closed: pinners wait on lock */
	struct completion synced;
	struct completion unplug_wait;
	/*
	 * The sleeping, priority-inheriting lock pinners queue on while the
	 * gate is closed. Taken without pinning, which would recurse.
	 */
	struct rt_mutex lock;
	int mutex_init;
};

DEFINE_PER_CPU(struct hotplug_pcp, hotplug_pcp);

/* With preemption disabled, on the pins' own processor. */
void wait_for_pinned_cpus(struct cpu_pin *pin)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	while (pin->refcount) {
		schedule_preempt_disabled();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
}

/*
 * The first gate opens when the controlling processor completes
 * unplug_wait; a take-down that ends before that stops the thread instead.
 */
bool sync_unplug_released(struct hotplug_pcp *hp)
{
	return completion_done(&hp->unplug_wait) || kthread_should_stop();
}

int sync_unplug_thread(void *data)
{
	auto *hp = static_cast<struct hotplug_pcp *>(data);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (sync_unplug_released(hp))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	if (kthread_should_stop())
		goto leave;

	/* First drain: new pinners are pushed to other processors meanwhile. */
	preempt_disable();
	this_cpu_ptr(&cpu_pin)->unplug = current;
	wait_for_pinned_cpus(this_cpu_ptr(&cpu_pin));
	set_current_state(TASK_UNINTERRUPTIBLE);
	preempt_enable();
	complete(&hp->synced);

	while (!hp->grab_lock) {
		if (kthread_should_stop())
			break;
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);

	/* Pairs with the controlling processor's store of grab_lock before its wake-up. */
	smp_mb();
	if (!kthread_should_stop()) {
		/* Second drain: the pins taken before the gate closed. */
		preempt_disable();
		wait_for_pinned_cpus(this_cpu_ptr(&cpu_pin));
		preempt_enable();
		complete(&hp->synced);
	}

	set_current_state(TASK_UNINTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
leave:
	/* Leave the dying processor so that the exit does not run on it. */
	current->flags &= ~PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, cpu_present_mask);
	migrate_me();
	return 0;
}

} // namespace

DEFINE_PER_CPU(struct cpu_pin, cpu_pin);

/*
 * A pin granted at once: no take-down drains this processor, or the drain
 * waits for this pin anyway (pins already held, an atomic caller, the
 * draining task itself).
 */
static inline bool pin_granted_now(const struct cpu_pin *pin)
{
	return !pin->unplug || pin->refcount || preempt_count() > 1 || pin->unplug == current;
}

extern "C" void pin_current_cpu(void)
{
	struct hotplug_pcp *hp;
	struct cpu_pin *pin;
	bool force = false;

retry:
	hp = this_cpu_ptr(&hotplug_pcp);
	pin = this_cpu_ptr(&cpu_pin);

	if (force || pin_granted_now(pin)) {
		pin->refcount++;
		return;
	}
	if (hp->grab_lock) {
		/* The gate is closed: sleep until the take-down is over. */
		preempt_enable();
		rt_mutex_lock(&hp->lock);
		rt_mutex_unlock(&hp->lock);
	} else {
		preempt_enable();
		/* Try to leave the processor that is being drained. */
		if (!migrate_me()) {
			preempt_disable();
			hp = this_cpu_ptr(&hotplug_pcp);
			if (!hp->grab_lock) {
				/* Could not move: the first drain waits for this pin too. */
				force = true;
				goto retry;
			}
			preempt_enable();
		}
	}
	preempt_disable();
	goto retry;
}

/*
 * A pin that never sleeps, for a task already blocked on a sleeping lock:
 * granted wherever pin_current_cpu() would grant it, and during the first
 * drain (which then waits for it) instead of moving the task; refused
 * (false, nothing taken) where the gate is closed.
 */
extern "C" bool pin_current_cpu_nowait(void)
{
	struct cpu_pin *pin = this_cpu_ptr(&cpu_pin);

	if (!pin_granted_now(pin) && this_cpu_ptr(&hotplug_pcp)->grab_lock)
		return false;
	pin->refcount++;
	return true;
}

extern "C" void unpin_current_cpu(void)
{
	struct cpu_pin *pin = this_cpu_ptr(&cpu_pin);

	WARN_ON(pin->refcount <= 0);
	pin->refcount--;
	if (!pin->refcount && pin->unplug && pin->unplug != current)
		wake_up_process(pin->unplug);
}

int cpu_unplug_begin(unsigned int cpu)
{
	struct hotplug_pcp *hp = per_cpu_ptr(&hotplug_pcp, cpu);
	int err;

	/* Under the hotplug writer lock: only one take-down initialises it. */
	if (!hp->mutex_init) {
		rt_mutex_init(&hp->lock);
		hp->mutex_init = 1;
	}

	tell_sched_cpu_down_begin((int)cpu);
	init_completion(&hp->synced);
	init_completion(&hp->unplug_wait);

	hp->sync_tsk = kthread_create(sync_unplug_thread, hp, "sync_unplug/%d", (int)cpu);
	if (IS_ERR(hp->sync_tsk)) {
		err = (int)PTR_ERR(hp->sync_tsk);
		hp->sync_tsk = nullptr;
		tell_sched_cpu_down_done((int)cpu);
		return err;
	}
	kthread_bind(hp->sync_tsk, cpu);
	wake_up_process(hp->sync_tsk);
	return 0;
}

void __cpu_unplug_wait(unsigned int cpu)
{
	struct hotplug_pcp *hp = per_cpu_ptr(&hotplug_pcp, cpu);

	/* A failed bring-up that could not start the thread rolls back without the drain. */
	if (WARN_ON_ONCE(!hp->sync_tsk))
		return;
	complete(&hp->unplug_wait);
	wake_up_process(hp->sync_tsk);
	wait_for_completion(&hp->synced);
}

void cpu_unplug_sync(unsigned int cpu)
{
	struct hotplug_pcp *hp = per_cpu_ptr(&hotplug_pcp, cpu);

	reinit_completion(&hp->synced);
	rt_mutex_lock(&hp->lock);
	hp->grab_lock = 1;
	if (hp->sync_tsk) {
		wake_up_process(hp->sync_tsk);
		wait_for_completion(&hp->synced);
		kthread_stop(hp->sync_tsk);
		hp->sync_tsk = nullptr;
	}
}

void cpu_unplug_done(unsigned int cpu)
{
	struct hotplug_pcp *hp = per_cpu_ptr(&hotplug_pcp, cpu);

	per_cpu_ptr(&cpu_pin, cpu)->unplug = nullptr;
	/* Pinners see the end of the take-down before the clean-up. */
	smp_wmb();

	if (hp->sync_tsk) {
		kthread_stop(hp->sync_tsk);
		hp->sync_tsk = nullptr;
	}
	if (hp->grab_lock) {
		rt_mutex_unlock(&hp->lock);
		hp->grab_lock = 0;
	}
	tell_sched_cpu_down_done((int)cpu);
}
