/*
 * Tick devices and the periodic tick.
 *
 * Every CPU has a tick device: the clock event device that interrupts it
 * HZ times a second, or, once the CPU runs high-resolution timers or
 * tickless idle, exactly when its next timer is due. One CPU at a time
 * holds the do-timer duty and advances jiffies and the wall time.
 */
#include <varno/tick.h>
#include <varno/clockchips.h>
#include <varno/init.h>
#include <varno/timekeeping.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/hrtimer.h>
#include <varno/interrupt.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/seqlock.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/irqflags.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>

#include "tick-internal.h"
#include <varno/trace_events_power.h>

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

ktime_t tick_next_period;
ktime_t tick_period;

/*
 * Who advances jiffies: a CPU number, TICK_DO_TIMER_NONE while a tickless
 * CPU has given the duty up, TICK_DO_TIMER_BOOT until the first tick
 * device is set up. Read and written without a lock: a CPU that finds the
 * duty free simply takes it.
 */
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

struct tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = this_cpu_read(tick_cpu_device.evtdev);

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return 0;
	if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 1;
	/* It stops in deep idle: the broadcast device must then stand in, in one-shot mode too. */
	return tick_broadcast_oneshot_available();
}

void tick_periodic(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		{
			RawSpinLock guard(jiffies_lock);
			write_seqcount_begin(&jiffies_seq);

			/*
			 * Tickless processors leaving idle count the ticks since
			 * last_jiffies_update: it follows this count, or they
			 * would count these ticks again. A tick they counted
			 * already is not counted twice; the count goes on from
			 * theirs. tick_next_period is also tracked for emulated
			 * periodic mode on one-shot devices.
			 */
			ktime_t instant = tick_next_period;

			if (last_jiffies_update && instant <= last_jiffies_update) {
				tick_next_period = last_jiffies_update + tick_period;
			} else {
				tick_next_period = instant + tick_period;
				last_jiffies_update = instant;
				do_timer(1);
			}
			write_seqcount_end(&jiffies_seq);
		}
		update_wall_time();
	}

	struct pt_regs *regs = get_irq_regs();
	update_process_times(regs && user_mode(regs));
	profile_tick(CPU_PROFILING);
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	ktime_t next = dev->next_event;

	/*
	 * A one-shot device converts its moment with a calibrated rate that
	 * may be a little fast: an event before its moment is not yet a tick
	 * (counted, it would run jiffies ahead of the clock and end sleeps
	 * early). Wait for the rest. Only a real clock source can tell.
	 */
	if (clockevent_state_oneshot(dev) && next != KTIME_MAX && !timekeeping_suspended &&
	    timekeeping_valid_for_hres() &&
	    ktime_get() < next && !clockevents_program_event(dev, next, false))
		return;

	tick_periodic(cpu);

	/* The tick switched this CPU to high-resolution or tickless mode. */
	if (dev->event_handler != tick_handle_periodic)
		return;
	/* A real periodic device rearms itself. */
	if (!clockevent_state_oneshot(dev))
		return;
	/*
	 * A stray event of a device with no moment programmed (the interrupt
	 * of a processor going off line, moved here): there is no period to
	 * continue, and adding one to "never" would overflow and loop for good.
	 */
	if (next == KTIME_MAX)
		return;

	for (;;) {
		next = next + tick_period;
		if (!clockevents_program_event(dev, next, false))
			return;
		/*
		 * The moment has passed: account the missed tick, but only when
		 * time comes from real hardware. With the jiffies clock source,
		 * ticking here would advance the very clock we compare against
		 * and never catch up.
		 */
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);

	if (!tick_device_is_functional(dev))
		return;

	if ((dev->features & CLOCK_EVT_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}

	/* Emulate periodic ticks with one-shot events at the period boundaries. */
	ktime_t next;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		next = tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));

	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next = next + tick_period;
	}
}

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
			      const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		/* The first tick device of the system: its CPU takes the do-timer duty. */
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			tick_do_timer_cpu = cpu;
			tick_next_period = ktime_get();
			tick_period = NSEC_PER_SEC / HZ;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		/* A replacement continues exactly where the old device stopped. */
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}

	td->evtdev = newdev;

	if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
		__irq_set_affinity((unsigned int)newdev->irq, cpumask, false);

	/* The broadcast device delivers this CPU's periodic tick. */
	if (tick_device_uses_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

/* Can @newdev serve @cpu at all, given what it already has? */
static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev,
			      int cpu)
{
	if (!cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (cpumask_equal(newdev->cpumask, cpumask_of((unsigned int)cpu)))
		return true;
	/* A shared device must be steerable to this CPU. */
	if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
		return false;
	/* A shared device never displaces one that belongs to this CPU alone. */
	if (curdev && cpumask_equal(curdev->cpumask, cpumask_of((unsigned int)cpu)))
		return false;
	return true;
}

/* Is @newdev better than @curdev? */
static bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	/* Never trade a one-shot capable device for one that is not. */
	if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}

	/* A CPU-local device replaces a shared one even with a lower rating. */
	return !curdev || newdev->rating > curdev->rating ||
	       !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, (int)smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	int cpu = (int)smp_processor_id();
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *curdev = td->evtdev;

	if (!tick_check_percpu(curdev, newdev, cpu) || !tick_check_preferred(curdev, newdev)) {
		/* Not for this CPU: perhaps as the broadcast device. */
		tick_install_broadcast_device(newdev);
		return;
	}

	if (!try_module_get(newdev->owner))
		return;

	/* The broadcast device is never released to the spare list. */
	if (curdev && tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		curdev = nullptr;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of((unsigned int)cpu));
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	int cpu = (int)smp_processor_id();
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);

	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of((unsigned int)cpu));
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct clock_event_device *dev = this_cpu_read(tick_cpu_device.evtdev);

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 0;
	return __tick_broadcast_oneshot_control(state);
}
EXPORT_SYMBOL_GPL(tick_broadcast_oneshot_control);

void tick_handover_do_timer(void)
{
	if (tick_do_timer_cpu != (int)smp_processor_id())
		return;

	/* The outgoing CPU is already out of the online mask. */
	unsigned int cpu = cpumask_first(cpu_online_mask);
	tick_do_timer_cpu = cpu < nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
}

void tick_shutdown(unsigned int cpu)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *dev = td->evtdev;

	td->mode = TICKDEV_MODE_PERIODIC;
	if (!dev)
		return;

	/* The CPU is gone: no state operation can run on its device any more. */
	clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
	clockevents_exchange_device(dev, nullptr);
	dev->event_handler = clockevents_handle_noop;
	td->evtdev = nullptr;
}

void tick_suspend_local(void)
{
	struct clock_event_device *dev = this_cpu_read(tick_cpu_device.evtdev);

	if (dev)
		clockevents_shutdown(dev);
}

void tick_resume_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	bool broadcast = tick_resume_check_broadcast();

	if (!td->evtdev)
		return;

	clockevents_tick_resume(td->evtdev);
	if (broadcast)
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(td->evtdev, 0);
	else
		tick_resume_oneshot();
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

/* How many processors are in suspend-to-idle; the last one in stops time-keeping. */
static constinit unsigned int tick_freeze_depth;
static DEFINE_RAW_SPINLOCK(tick_freeze_lock);

void tick_freeze(void)
{
	RawSpinLock guard(tick_freeze_lock);

	if (++tick_freeze_depth == num_online_cpus()) {
		trace_suspend_resume("timekeeping_freeze", (int)smp_processor_id(), true);
		timekeeping_suspend();
	} else
		tick_suspend_local();
}

void tick_unfreeze(void)
{
	RawSpinLock guard(tick_freeze_lock);

	if (tick_freeze_depth == num_online_cpus()) {
		timekeeping_resume();
		trace_suspend_resume("timekeeping_freeze", (int)smp_processor_id(), false);
	} else
		tick_resume_local();
	tick_freeze_depth--;
}

void tick_resume(void)
{
	tick_resume_broadcast();
	tick_resume_local();
}

/* One-shot mode. */

int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = this_cpu_read(tick_cpu_device.evtdev);

	if (expires == KTIME_MAX) {
		/* Nothing to wait for: no interrupt at all. */
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}

	if (clockevent_state_oneshot_stopped(dev))
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

	return clockevents_program_event(dev, expires, force != 0);
}

void tick_resume_oneshot(void)
{
	struct clock_event_device *dev = this_cpu_read(tick_cpu_device.evtdev);

	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	/* Now: the handler runs at once and finds out what is due. */
	clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || !tick_device_is_functional(dev)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			printk(" no tick device\n");
		else if (!tick_device_is_functional(dev))
			printk(" %s is not functional.\n", dev->name);
		else
			printk(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}

	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

int tick_oneshot_mode_active(void)
{
	IrqSaveGuard irqs_off;
	return this_cpu_read(tick_cpu_device.mode) == TICKDEV_MODE_ONESHOT;
}

int tick_init_highres(void)
{
	return tick_switch_to_oneshot(hrtimer_interrupt);
}

void __init tick_init(void)
{
	tick_broadcast_init();
}
