/*
 * Tick broadcast: one always-running clock event device keeps time for the
 * CPUs whose own timers stop in deep idle. Periodically it ticks for every
 * CPU in tick_broadcast_mask; in one-shot mode it is armed for the earliest
 * event among the CPUs sleeping deeply (tick_broadcast_oneshot_mask) and,
 * when it fires, wakes the CPUs whose events are due through the broadcast
 * operation of their own devices.
 *
 * Every mask and the broadcast device are guarded by tick_broadcast_lock,
 * which nests inside clockevents_lock. No CPU's own tick handler is ever
 * called with the lock held: that handler may switch its CPU to one-shot
 * mode, which takes the lock again.
 */
#include "tick-internal.h"
#include "tick-sched.h"

#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/seqlock.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/tick.h>
#include <varno/timekeeping.h>

extern "C" {

struct tick_device tick_broadcast_device;
struct cpumask tick_broadcast_mask;
struct cpumask tick_broadcast_on;
struct cpumask tick_broadcast_oneshot_mask;
struct cpumask tick_broadcast_pending_mask;
struct cpumask tick_broadcast_force_mask;
int tick_broadcast_forced;
raw_spinlock_t tick_broadcast_lock = __RAW_SPIN_LOCK_UNLOCKED(tick_broadcast_lock);

void tick_handle_oneshot_broadcast(struct clock_event_device *dev);

} // extern "C"

namespace {

/* Scratch, only under tick_broadcast_lock. */
constinit struct cpumask tmpmask;

inline struct clock_event_device *cpu_tick_dev(int cpu)
{
	return tick_get_device(cpu)->evtdev;
}

inline bool is_hrtimer_bc(const struct clock_event_device *bc)
{
	return bc->features & CLOCK_EVT_FEAT_HRTIMER;
}

bool tick_check_broadcast_device(struct clock_event_device *curdev,
				 struct clock_event_device *newdev)
{
	if (newdev->features & (CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_C3STOP))
		return false;
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT &&
	    !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

void err_broadcast(const struct cpumask *mask)
{
	static bool printed;

	if (!printed) {
		printed = true;
		pr_crit("Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
	}
}

void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
	static bool warned;

	if (dev->broadcast)
		return;
	if (!warned) {
		warned = true;
		pr_warn("%s depends on broadcast, but no broadcast function available\n", dev->name);
	}
	dev->broadcast = err_broadcast;
}

void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

/* Delivers to the CPUs in mask; true when the executing CPU must run its own handler. */
bool tick_do_broadcast(struct cpumask *mask)
{
	int cpu = smp_processor_id();
	bool local = false;

	if (cpumask_test_cpu(cpu, mask)) {
		struct clock_event_device *bc = tick_broadcast_device.evtdev;

		cpumask_clear_cpu(cpu, mask);
		/*
		 * An hrtimer-emulated broadcast device runs inside this CPU's
		 * timer interrupt, which serves the CPU already; calling its
		 * handler again would recurse.
		 */
		local = !is_hrtimer_bc(bc);
	}
	if (!cpumask_empty(mask)) {
		struct clock_event_device *first = cpu_tick_dev((int)cpumask_first(mask));
		first->broadcast(mask);
	}
	return local;
}

void tick_broadcast_set_affinity(struct clock_event_device *bc, const struct cpumask *cpumask)
{
	if (!(bc->features & CLOCK_EVT_FEAT_DYNIRQ))
		return;
	if (cpumask_equal(bc->cpumask, cpumask))
		return;
	bc->cpumask = cpumask;
	__irq_set_affinity((unsigned int)bc->irq, bc->cpumask, false);
}

void tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(bc, expires, true);
	tick_broadcast_set_affinity(bc, cpumask_of((unsigned int)cpu));
}

void tick_broadcast_init_next_event(const struct cpumask *mask, ktime_t expires)
{
	int cpu;

	for_each_cpu(cpu, mask) {
		struct clock_event_device *dev = cpu_tick_dev(cpu);
		if (dev)
			dev->next_event = expires;
	}
}

void tick_broadcast_clear_oneshot(int cpu)
{
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
}

/* Under the lock. */
void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
	int cpu = smp_processor_id();

	lockdep_assert_held(&tick_broadcast_lock);
	if (!bc)
		return;

	if (bc->event_handler != tick_handle_oneshot_broadcast) {
		bool was_periodic = clockevent_state_periodic(bc);

		bc->event_handler = tick_handle_oneshot_broadcast;

		/* CPUs still waiting for a periodic broadcast now wait for a one-shot event. */
		cpumask_copy(&tmpmask, &tick_broadcast_mask);
		cpumask_clear_cpu(cpu, &tmpmask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);

		if (was_periodic && !cpumask_empty(&tmpmask)) {
			ktime_t next;
			unsigned int seq;

			do {
				seq = read_seqcount_begin(&jiffies_seq);
				next = tick_next_period;
			} while (read_seqcount_retry(&jiffies_seq, seq));

			clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
			tick_broadcast_init_next_event(&tmpmask, next);
			tick_broadcast_set_event(bc, cpu, next);
		} else {
			bc->next_event = KTIME_MAX;
		}
	} else {
		/*
		 * The first CPU to switch put every broadcast CPU into the
		 * one-shot mask, this one included; left there, its first ENTER
		 * would find its bit set and never arm the device for it.
		 */
		tick_broadcast_clear_oneshot(cpu);
	}
}

/* 0, or -EBUSY when the hrtimer emulating the broadcast device runs on cpu. */
int broadcast_needs_cpu(struct clock_event_device *bc, int cpu)
{
	if (!is_hrtimer_bc(bc))
		return 0;
	if (bc->next_event == KTIME_MAX)
		return 0;
	return bc->bound_on == cpu ? -EBUSY : 0;
}

void broadcast_shutdown_local(struct clock_event_device *bc, struct clock_event_device *dev)
{
	/*
	 * With an hrtimer-emulated broadcast device, the CPU that hosts its
	 * timer, or whose own event comes first, keeps its device running.
	 */
	if (is_hrtimer_bc(bc)) {
		if (broadcast_needs_cpu(bc, smp_processor_id()))
			return;
		if (dev->next_event < bc->next_event)
			return;
	}
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
}

} // namespace

extern "C" {

void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on);
	cpumask_clear(&tmpmask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

struct tick_device *tick_get_broadcast_device(void)
{
	return &tick_broadcast_device;
}

struct cpumask *tick_get_broadcast_mask(void)
{
	return &tick_broadcast_mask;
}

struct cpumask *tick_get_broadcast_oneshot_mask(void)
{
	return &tick_broadcast_oneshot_mask;
}

int tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && tick_broadcast_device.evtdev == dev;
}

void tick_install_broadcast_device(struct clock_event_device *dev)
{
	struct clock_event_device *cur = tick_broadcast_device.evtdev;

	if (!tick_check_broadcast_device(cur, dev))
		return;
	if (!try_module_get(dev->owner))
		return;

	clockevents_exchange_device(cur, dev);
	if (cur)
		cur->event_handler = clockevents_handle_noop;
	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	/*
	 * CPUs whose own devices stop in deep idle could not go one-shot
	 * before a one-shot broadcast device existed: let them look again.
	 */
	if (dev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_clock_notify();
}

int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	int ret = 0;

	RawSpinLockIrqSave guard(tick_broadcast_lock);

	if (!tick_device_is_functional(dev)) {
		/* A placeholder for a CPU without a usable timer: broadcast ticks for it. */
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu(cpu, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot(bc);
		ret = 1;
	} else {
		if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
			cpumask_clear_cpu(cpu, &tick_broadcast_mask);
		else
			tick_device_setup_broadcast_func(dev);

		if (!cpumask_test_cpu(cpu, &tick_broadcast_on))
			cpumask_clear_cpu(cpu, &tick_broadcast_mask);

		if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT) {
			/* The CPU is running: no one-shot broadcast is owed to it. */
			tick_broadcast_clear_oneshot(cpu);
			ret = 0;
		} else {
			if (cpumask_empty(&tick_broadcast_mask) && bc)
				clockevents_shutdown(bc);
			if (bc && !is_hrtimer_bc(bc))
				ret = cpumask_test_cpu(cpu, &tick_broadcast_mask);
		}
	}

	return ret;
}

int tick_receive_broadcast(void)
{
	struct clock_event_device *evt = cpu_tick_dev(smp_processor_id());

	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	bool bc_local;

	RawSpinLock guard(tick_broadcast_lock);

	/* A stray interrupt of a device that was shut down meanwhile. */
	if (clockevent_state_shutdown(tick_broadcast_device.evtdev))
		return;

	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	bc_local = tick_do_broadcast(&tmpmask);

	/* Periodic ticks emulated in one-shot mode: arm the next one. */
	if (clockevent_state_oneshot(dev))
		clockevents_program_event(dev, dev->next_event + tick_period, true);

	guard.unlock();

	if (bc_local) {
		struct clock_event_device *own = cpu_tick_dev(smp_processor_id());
		own->event_handler(own);
	}
}

void tick_broadcast_control(enum tick_broadcast_mode mode)
{
	int cpu = smp_processor_id();
	struct clock_event_device *dev = cpu_tick_dev(cpu);

	/* Only a real device that stops in deep idle needs broadcast. */
	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return;
	if (!tick_device_is_functional(dev))
		return;

	RawSpinLockIrqSave guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	bool bc_stopped = cpumask_empty(&tick_broadcast_mask);

	switch (mode) {
	case TICK_BROADCAST_FORCE:
		tick_broadcast_forced = 1;
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu(cpu, &tick_broadcast_on);
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask)) {
			/*
			 * The periodic broadcast takes over; an hrtimer-based one
			 * could not, it needs this CPU's own timer to run.
			 */
			if (bc && !is_hrtimer_bc(bc) &&
			    tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				clockevents_shutdown(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		if (tick_broadcast_forced)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on);
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(dev, 0);
		}
		break;
	}

	if (bc) {
		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!bc_stopped)
				clockevents_shutdown(bc);
		} else if (bc_stopped) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc);
		}
	}
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

void tick_shutdown_broadcast(unsigned int cpu)
{
	RawSpinLockIrqSave guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_on);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && bc &&
	    cpumask_empty(&tick_broadcast_mask))
		clockevents_shutdown(bc);
}

void tick_shutdown_broadcast_oneshot(unsigned int cpu)
{
	RawSpinLockIrqSave guard(tick_broadcast_lock);
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	RawSpinLockIrqSave guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	/* Re-arming from here moves the emulating hrtimer off the dead CPU. */
	if (bc && broadcast_needs_cpu(bc, deadcpu))
		clockevents_program_event(bc, bc->next_event, true);
}

void tick_suspend_broadcast(void)
{
	RawSpinLockIrqSave guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (bc)
		clockevents_shutdown(bc);
}

bool tick_resume_check_broadcast(void)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
	RawSpinLockIrqSave guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (bc) {
		clockevents_tick_resume(bc);
		if (!cpumask_empty(&tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
		}
	}
}

int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	int ret = -ENODEV;

	if (tick_is_broadcast_device(dev)) {
		RawSpinLock guard(tick_broadcast_lock);
		ret = __clockevents_update_freq(dev, freq);
	}
	return ret;
}

void tick_broadcast_switch_to_oneshot(void)
{
	RawSpinLockIrqSave guard(tick_broadcast_lock);
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	tick_broadcast_setup_oneshot(tick_broadcast_device.evtdev);
}

int tick_broadcast_oneshot_active(void)
{
	return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT;
}

bool tick_broadcast_oneshot_available(void)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;

	return bc ? (bc->features & CLOCK_EVT_FEAT_ONESHOT) : false;
}

int tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_force_mask);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
	int cpu = smp_processor_id();

	if (cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask)) {
		struct tick_device *td = tick_get_device(cpu);

		/* Its device may be shut down: timers armed in this interrupt must reach it. */
		if (td->mode == TICKDEV_MODE_ONESHOT)
			clockevents_switch_state(td->evtdev, CLOCK_EVT_STATE_ONESHOT);
	}
}

void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	ktime_t now, next_event = KTIME_MAX;
	int cpu, next_cpu = 0;
	bool bc_local;

	RawSpinLock guard(tick_broadcast_lock);
	dev->next_event = KTIME_MAX;
	cpumask_clear(&tmpmask);
	now = ktime_get();

	for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
		ktime_t ev = cpu_tick_dev(cpu)->next_event;

		if (ev <= now) {
			cpumask_set_cpu(cpu, &tmpmask);
			/* Woken here: its idle exit must not reprogram its own device. */
			cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
		} else if (ev < next_event) {
			next_event = ev;
			next_cpu = cpu;
		}
	}

	/* This CPU is served right here. */
	cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);

	/* CPUs that found their own event expired on idle exit. */
	cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);

	if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
		cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);

	bc_local = tick_do_broadcast(&tmpmask);

	/*
	 * Re-armed for the earliest remaining event also when nothing expired:
	 * a device with a short maximum delta fires before the event is due.
	 */
	if (next_event != KTIME_MAX)
		tick_broadcast_set_event(dev, next_cpu, next_event);

	guard.unlock();

	if (bc_local) {
		struct clock_event_device *own = cpu_tick_dev(smp_processor_id());
		own->event_handler(own);
	}
}

int __tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	int cpu = smp_processor_id();
	struct clock_event_device *dev = cpu_tick_dev(cpu);
	int ret = 0;

	if (!tick_broadcast_device.evtdev)
		return -EBUSY;

	RawSpinLockIrqSave guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;

	if (state == TICK_BROADCAST_ENTER) {
		ret = broadcast_needs_cpu(bc, cpu);
		if (ret)
			return ret;

		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
			/* An hrtimer-based device cannot tick for a CPU whose timer is off. */
			if (is_hrtimer_bc(bc))
				ret = -EBUSY;
			return ret;
		}

		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));
			broadcast_shutdown_local(bc, dev);

			if (cpumask_test_cpu(cpu, &tick_broadcast_force_mask)) {
				/* A broadcast interrupt is about to run this CPU's handler. */
				ret = -EBUSY;
			} else if (dev->next_event < bc->next_event) {
				tick_broadcast_set_event(bc, cpu, dev->next_event);
				ret = broadcast_needs_cpu(bc, cpu);
				if (ret)
					cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
			}
		}
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

			/* Already woken by the broadcast handler, which runs our handler. */
			if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
				return ret;
			if (dev->next_event == KTIME_MAX)
				return ret;
			/*
			 * Reprogramming an event that is already due would
			 * ping-pong wake-ups with the broadcast device; its next
			 * interrupt runs our handler instead.
			 */
			if (dev->next_event <= ktime_get()) {
				cpumask_set_cpu(cpu, &tick_broadcast_force_mask);
				return ret;
			}
			tick_program_event(dev->next_event, 1);
		}
	}
	return ret;
}

} // extern "C"
