/*
 * Clock event devices: the list of registered timers, the conversion of
 * nanoseconds to device ticks, the device states and the programming of the
 * next event with its self-tuning minimum delta.
 *
 * Every new or released device is offered to the tick layer, which decides
 * whether a CPU (or the broadcast role) uses it. Devices are never freed
 * here: their drivers own the memory.
 */
#include <varno/clockchips.h>
#include <varno/tick.h>
#include <varno/clocksource.h>
#include <varno/timekeeping.h>
#include <varno/jiffies.h>
#include <varno/time64.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/irqflags.h>

#include "tick-internal.h"

/* Registered devices that no tick device gave up; newest first. */
static LIST_HEAD(clockevent_devices);
/* Devices the tick layer released, waiting to be offered again; newest first. */
static LIST_HEAD(clockevents_released);
/* Guards both lists and every tick-device assignment made from here. */
static DEFINE_RAW_SPINLOCK(clockevents_lock);
/* Serialises unbind requests. */
static DEFINE_MUTEX(clockevents_mutex);

static auto devices()
{
	return ListView<struct clock_event_device, &clock_event_device::list>(clockevent_devices);
}

struct ce_unbind {
	struct clock_event_device *ce;
	int res;
};

/* Programming falls back to ever larger minimum deltas, but never beyond one tick. */
static constexpr u64 MIN_DELTA_LIMIT = NSEC_PER_SEC / HZ;
static constexpr u64 MIN_DELTA_FLOOR = 5000;
static constexpr int MIN_DELTA_ATTEMPTS = 3;

u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;

	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 rnd = (u64)evt->mult - 1;

	/* The shift dropped bits: the latch is out of range anyway. */
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;

	/*
	 * Round up, so that converting back to ticks never gives fewer ticks
	 * than the hardware needs. For the maximum of a device whose mult
	 * exceeds 1 << shift that would overshoot the hardware limit instead.
	 */
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;

	clc /= evt->mult;

	/* Deltas below a microsecond are not worth an interrupt. */
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}
EXPORT_SYMBOL_GPL(clockevent_delta2ns);

/* The state-change operation of the device; non-zero leaves the recorded state alone. */
static int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;

	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;

	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;

	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;

	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n",
			      clockevent_get_state(dev)))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;

	clockevent_set_state(dev, state);

	/* A one-shot device with mult 0 would divide by zero in the conversions. */
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
	return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

void clockevents_handle_noop(struct clock_event_device *dev)
{
}

/*
 * After three refusals at the current minimum, raise it by half (at least
 * to 5 us) up to one tick period; a device that refuses even that is broken.
 */
static int clockevents_increase_min_delta(struct clock_event_device *dev)
{
	if (dev->min_delta_ns >= MIN_DELTA_LIMIT) {
		printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
		dev->next_event = KTIME_MAX;
		return -ETIME;
	}

	if (dev->min_delta_ns < MIN_DELTA_FLOOR)
		dev->min_delta_ns = MIN_DELTA_FLOOR;
	else {
		dev->min_delta_ns += dev->min_delta_ns >> 1;
		if (dev->min_delta_ns > MIN_DELTA_LIMIT)
			dev->min_delta_ns = MIN_DELTA_LIMIT;
	}

	printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n",
			dev->name ? dev->name : "?", (unsigned long long)dev->min_delta_ns);
	return 0;
}

/* Forced programming of a moment that could not be programmed: as soon as the device allows. */
static int clockevents_program_min_delta(struct clock_event_device *dev)
{
	for (;;) {
		for (int i = 0; i < MIN_DELTA_ATTEMPTS; i++) {
			u64 delta = dev->min_delta_ns;
			dev->next_event = ktime_get() + (ktime_t)delta;

			if (clockevent_state_shutdown(dev))
				return 0;

			dev->retries++;
			u64 clc = (delta * dev->mult) >> dev->shift;
			if (dev->set_next_event((unsigned long)clc, dev) == 0)
				return 0;
		}
		if (clockevents_increase_min_delta(dev))
			return -ETIME;
	}
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;

	dev->next_event = expires;

	if (clockevent_state_shutdown(dev))
		return 0;

	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));

	if (dev->features & CLOCK_EVT_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	u64 d = (u64)delta;
	if (d > dev->max_delta_ns)
		d = dev->max_delta_ns;
	if (d < dev->min_delta_ns)
		d = dev->min_delta_ns;

	u64 clc = (d * dev->mult) >> dev->shift;
	int rc = dev->set_next_event((unsigned long)clc, dev);

	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

/* Offer every device the tick layer gave up again: another arrival may have changed its place. */
static void clockevents_notify_released_locked(void)
{
	lockdep_assert_held(&clockevents_lock);
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev =
			list_first_entry(&clockevents_released, struct clock_event_device, list);
		list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

void clockevents_register_device(struct clock_event_device *dev)
{
	clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);

	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of(smp_processor_id());
	}

	RawSpinLockIrqSave guard(clockevents_lock);

	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released_locked();
}
EXPORT_SYMBOL_GPL(clockevents_register_device);

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;
	/* A driver that gives no frequency would make us divide by zero. */
	if (WARN_ON(!freq))
		return;

	/* Range of the conversion: the longest programmable delta, at most ten minutes for wide counters. */
	u64 sec = dev->max_delta_ticks / freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
		sec = 600;

	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}
EXPORT_SYMBOL_GPL(clockevents_config_and_register);

int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);

	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);

	if (clockevent_state_periodic(dev))
		return __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);

	return 0;
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = tick_broadcast_update_freq(dev, freq);
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	local_irq_restore(flags);
	return ret;
}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
{
	if (old) {
		module_put(old->owner);
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}

	if (new_dev) {
		BUG_ON(!clockevent_state_detached(new_dev));
		clockevents_shutdown(new_dev);
	}
}

void clockevents_suspend(void)
{
	struct clock_event_device *dev;

	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	for (struct clock_event_device &dev : devices())
		if (dev.resume && !clockevent_state_detached(&dev))
			dev.resume(&dev);
}

/*
 * A detached device just leaves the list; the device serving @cpu needs a
 * replacement (-EAGAIN); anything else is in use elsewhere.
 */
static int clockevents_try_unbind_locked(struct clock_event_device *ced, int cpu)
{
	lockdep_assert_held(&clockevents_lock);
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == per_cpu(tick_cpu_device, cpu).evtdev ? -EAGAIN : -EBUSY;
}

/* Best detached device that could take over this CPU's tick from @ced. */
static int clockevents_replace_locked(struct clock_event_device *ced)
{
	struct clock_event_device *dev, *newdev = nullptr;

	lockdep_assert_held(&clockevents_lock);
	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	if (!newdev)
		return -EBUSY;

	tick_install_replacement(newdev);
	list_del_init(&ced->list);
	return 0;
}

/* Runs on the CPU whose tick device is to be unbound. */
static void __clockevents_unbind(void *arg)
{
	struct ce_unbind *cu = static_cast<struct ce_unbind *>(arg);

	RawSpinLock guard(clockevents_lock);
	int res = clockevents_try_unbind_locked(cu->ce, smp_processor_id());
	if (res == -EAGAIN)
		res = clockevents_replace_locked(cu->ce);
	cu->res = res;
}

/* A CPU's tick device is only ever changed on that CPU. */
static int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
	struct ce_unbind cu = { ced, -ENODEV };

	smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
	return cu.res;
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	MutexGuard guard(clockevents_mutex);
	return clockevents_unbind(ced, cpu);
}
EXPORT_SYMBOL_GPL(clockevents_unbind_device);

void tick_cleanup_dead_cpu(int cpu)
{
	struct clock_event_device *dev, *tmp;
	RawSpinLockIrqSave guard(clockevents_lock);

	tick_shutdown_broadcast_oneshot((unsigned int)cpu);
	tick_shutdown_broadcast((unsigned int)cpu);
	tick_shutdown((unsigned int)cpu);

	/* Released devices are offered again only on registration; none is needed any more. */
	list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
		list_del_init(&dev->list);

	/* The dead CPU's own devices go; it registers them again when it returns. */
	list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
		if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
		    !tick_is_broadcast_device(dev)) {
			BUG_ON(!clockevent_state_detached(dev));
			list_del_init(&dev->list);
		}
	}
}
