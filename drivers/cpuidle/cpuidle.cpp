/*
 * The CPU idle core: the idle loop's entry points, device registration and
 * the switch that takes the framework out of use.
 *
 * The idle path takes no lock. Anything that would change what an idle
 * processor is using first uninstalls the handler (clears `initialized`,
 * kicks idle processors, waits for a grace period) and installs it again
 * afterwards; `enabled` and `initialized` are set after write barriers.
 */
/* The boot option that takes the framework out of use reads "cpuidle.off". */
#define MODULE_PARAM_PREFIX "cpuidle."
#include "cpuidle.h"
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/pm_qos.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/idle.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <varno/trace_events_power.h>

// Runs the idle path without locks, while registration changes what that path uses under
// cpuidle_lock. A device is published for its processor, enabled against the current driver and
// governor, and only then is the handler flag raised. On the idle side cpuidle_not_available is
// the gate, cpuidle_select asks the governor for an index, cpuidle_enter sleeps and does the
// accounting, and cpuidle_reflect reports back. Removal takes the handler down first and then
// undoes the registration steps in reverse.
DEFINE_TRACE(cpu_idle);
EXPORT_SYMBOL_GPL(__tracepoint_cpu_idle);

DEFINE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
DEFINE_PER_CPU(struct cpuidle_device, cpuidle_dev);

DEFINE_MUTEX(cpuidle_lock);
LIST_HEAD(cpuidle_detected_devices);

namespace {

// Changed by cpuidle_enable_device and cpuidle_disable_device, which take no lock themselves; the
// callers here hold cpuidle_lock. While it is zero the handler is not installed.
constinit int enabled_devices;
constinit int initialized;
constinit int off;

/*
 * The deepest usable state within @latency_req microseconds of exit
 * latency, avoiding @forbidden_flags, with an enter_freeze operation when
 * @freeze says so; 0 (polling) when none qualifies.
 */
int find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, unsigned int latency_req,
		       unsigned int forbidden_flags, bool freeze)
{
	unsigned int latency_best = 0;
	int ret = 0;

	for (int i = 1; i < drv->state_count; i++) {
		const struct cpuidle_state *s = &drv->states[i];

		// Latencies are compared rather than assumed to rise with the index, and a tie keeps the
		// earlier state. With latencies 2, 10, 10 and 50 for states 1 to 4 and a limit of 20, the
		// result is 2. A state with zero exit latency is never picked, as the best starts at 0.
		if (s->disabled || dev->states_usage[i].disable || s->exit_latency <= latency_best ||
		    s->exit_latency > latency_req || (s->flags & forbidden_flags) || (freeze && !s->enter_freeze))
			continue;
		latency_best = s->exit_latency;
		ret = i;
	}
	return ret;
}

/* A new latency target: every idle processor chooses its state again. */
int cpuidle_latency_notify(struct notifier_block *b, unsigned long l, void *v)
{
	(void)b;
	(void)l;
	(void)v;
	wake_up_all_idle_cpus();
	return NOTIFIER_RESULT_OK;
}

constinit struct notifier_block cpuidle_latency_notifier = {
	.notifier_call = cpuidle_latency_notify,
};

} // namespace

extern "C" void disable_cpuidle(void)
{
	off = 1;
}

extern "C" int cpuidle_disabled(void)
{
	return off;
}

extern "C" bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	// The pointers are tested before dev->enabled is read. READ_ONCE is needed because another
	// processor may change the flag while this one looks, with no lock between them.
	return off || !READ_ONCE(initialized) || !drv || !dev || !dev->enabled;
}

extern "C" int cpuidle_play_dead(void)
{
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	// A processor without a device gets a null driver here, so the one test below covers both
	// cases.
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (!drv)
		return -ENODEV;
	// Deepest state first. If its enter_dead does return, that result goes to the caller and
	// shallower states are not tried.
	for (int i = drv->state_count - 1; i >= 0; i--)
		if (drv->states[i].enter_dead)
			return drv->states[i].enter_dead(dev, i);
	return -ENODEV;
}

extern "C" int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	return find_deepest_state(drv, dev, UINT_MAX, 0, false);
}

extern "C" int cpuidle_enter_freeze(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	// Only states with an enter_freeze operation count. On 0 nothing has been entered, and the
	// caller still has to idle some other way.
	const int index = find_deepest_state(drv, dev, UINT_MAX, 0, true);

	if (index > 0) {
		/* The tick code takes locks and looks at RCU-protected state. */
		RCU_NONIDLE(tick_freeze());
		drv->states[index].enter_freeze(dev, drv, index);
		// The tick is still frozen at this point, so enter_freeze must come back with interrupts
		// disabled.
		WARN_ON(!irqs_disabled());
		RCU_NONIDLE(tick_unfreeze());
	}
	return index;
}

extern "C" int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	struct cpuidle_state *target_state = &drv->states[index];
	const bool broadcast = target_state->flags & CPUIDLE_STATE_TIMER_STOPS;
	bool broadcast_on = false;

	/*
	 * The local timer stops in this state: another device has to wake the
	 * processor. If none can, a shallower state of no larger exit latency
	 * whose timer keeps running will do.
	 */
	if (broadcast) {
		if (tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER)) {
			// A nonzero result above means no other device can do the waking. If a state with
			// latency 100 was asked for and one with latency 40 keeps its timer, that one is used;
			// with no such state the index becomes 0. Index and target change together so that
			// tracing and entry agree, and broadcast_on stays false because there is nothing to
			// leave afterwards.
			index = find_deepest_state(drv, dev, target_state->exit_latency, CPUIDLE_STATE_TIMER_STOPS,
						   false);
			target_state = &drv->states[index];
		} else {
			broadcast_on = true;
		}
	}

	sched_idle_set_state(target_state);
	trace_cpu_idle_rcuidle((unsigned int)index, dev->cpu);
	// The clock is read right around enter, which keeps tracing and broadcast handling out of the
	// measured time.
	const u64 start = local_clock();
	// The operation may report a different state from the one requested, or a negative value for
	// failure; the accounting below follows what it reports.
	const int entered_state = target_state->enter(dev, drv, index);
	const u64 end = local_clock();
	// The all-ones state number marks the end of idling in the trace.
	trace_cpu_idle_rcuidle((unsigned int)-1, dev->cpu);
	sched_idle_set_state(nullptr);

	if (broadcast_on) {
		// Leaving broadcast mode needs interrupts off. Should the enter operation have turned them
		// on, this warns once and turns them off again before going on.
		if (WARN_ON_ONCE(!irqs_disabled()))
			local_irq_disable();
		tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
	}
	local_irq_enable();

	// Nanoseconds become whole microseconds, so 2500999 gives 2500. The cap at INT_MAX, about 35
	// minutes, keeps the cast to int from going negative, and the capped figure is also what
	// enters the state's total.
	u64 diff = (end - start) / 1000;
	if (diff > INT_MAX)
		diff = INT_MAX;
	dev->last_residency = (int)diff;
	if (entered_state >= 0) {
		dev->states_usage[entered_state].time += diff;
		dev->states_usage[entered_state].usage++;
	} else {
		// A failed entry counts for no state, and the governor must not take the elapsed time for
		// a real sleep.
		dev->last_residency = 0;
	}
	return entered_state;
}

extern "C" int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	// There is no null check here: call it only after cpuidle_not_available has returned false,
	// since a device cannot be enabled without a governor.
	return cpuidle_curr_governor->select(drv, dev);
}

extern "C" int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index)
{
	return cpuidle_enter_state(dev, drv, index);
}

extern "C" void cpuidle_reflect(struct cpuidle_device *dev, int index)
{
	// The reflect operation is optional, and the negative result of a failed entry is held back so
	// that governors can use the index directly.
	if (cpuidle_curr_governor->reflect && index >= 0)
		cpuidle_curr_governor->reflect(dev, index);
}

void cpuidle_install_idle_handler(void)
{
	if (enabled_devices) {
		// Devices and governor data must be visible before the flag, because the idle path reads
		// the flag without a lock.
		smp_wmb();
		WRITE_ONCE(initialized, 1);
	}
}

// The order matters: the cleared flag keeps processors from entering anew, the wake-up gets
// sleeping ones out, and the grace period outlasts those still inside. That wait happens even with
// no enabled device, and it sleeps, so this cannot be called from atomic context.
void cpuidle_uninstall_idle_handler(void)
{
	if (enabled_devices) {
		WRITE_ONCE(initialized, 0);
		wake_up_all_idle_cpus();
	}
	/* No processor may still be looking at the old states. */
	synchronize_rcu();
}

// Returns with cpuidle_lock held and the handler down. The same task must call
// cpuidle_resume_and_unlock, and must not call anything in between that takes the lock, such as
// cpuidle_register_device.
extern "C" void cpuidle_pause_and_lock(void)
{
	mutex_lock(&cpuidle_lock);
	cpuidle_uninstall_idle_handler();
}
EXPORT_SYMBOL_GPL(cpuidle_pause_and_lock);

extern "C" void cpuidle_resume_and_unlock(void)
{
	cpuidle_install_idle_handler();
	mutex_unlock(&cpuidle_lock);
}
EXPORT_SYMBOL_GPL(cpuidle_resume_and_unlock);

// Holds the lock just for the change, so unlike after cpuidle_pause_and_lock, other lock holders
// can run before cpuidle_resume.
extern "C" void cpuidle_pause(void)
{
	MutexGuard guard(cpuidle_lock);
	cpuidle_uninstall_idle_handler();
}

extern "C" void cpuidle_resume(void)
{
	MutexGuard guard(cpuidle_lock);
	cpuidle_install_idle_handler();
}

// Expects cpuidle_lock to be held and the device to be registered. Enabling twice is harmless and
// returns 0 without counting again. It leaves the handler flag alone; callers raise it once they
// have finished.
extern "C" int cpuidle_enable_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv;
	int ret;

	if (!dev)
		return -EINVAL;
	if (dev->enabled)
		return 0;
	drv = cpuidle_get_cpu_driver(dev);
	if (!drv || !cpuidle_curr_governor)
		return -EIO;
	if (!dev->registered)
		return -EINVAL;
	ret = cpuidle_add_device_sysfs(dev);
	if (ret)
		return ret;
	if (cpuidle_curr_governor->enable) {
		ret = cpuidle_curr_governor->enable(drv, dev);
		if (ret) {
			cpuidle_remove_device_sysfs(dev);
			return ret;
		}
	}
	// The governor's per-device setup has to be visible before `enabled`, which
	// cpuidle_not_available tests without a lock.
	smp_wmb();
	dev->enabled = 1;
	enabled_devices++;
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_enable_device);

// Callers take the handler down first, so that no idle processor is using the governor data
// released here. It does nothing once the driver is gone, so devices have to be disabled before
// their driver is unregistered.
extern "C" void cpuidle_disable_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (!dev || !dev->enabled || !drv || !cpuidle_curr_governor)
		return;
	dev->enabled = 0;
	if (cpuidle_curr_governor->disable)
		cpuidle_curr_governor->disable(drv, dev);
	cpuidle_remove_device_sysfs(dev);
	enabled_devices--;
}
EXPORT_SYMBOL_GPL(cpuidle_disable_device);

namespace {

void __cpuidle_unregister_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	list_del(&dev->device_list);
	per_cpu(cpuidle_devices, dev->cpu) = nullptr;
	module_put(drv ? drv->owner : nullptr);
	dev->registered = 0;
}

int __cpuidle_register_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	// The reference keeps the driver's module loaded while the device is registered;
	// __cpuidle_unregister_device drops it.
	if (!try_module_get(drv ? drv->owner : nullptr))
		return -EINVAL;
	per_cpu(cpuidle_devices, dev->cpu) = dev;
	list_add(&dev->device_list, &cpuidle_detected_devices);
	dev->registered = 1;
	return 0;
}

} // namespace

extern "C" int cpuidle_register_device(struct cpuidle_device *dev)
{
	int ret;

	if (!dev)
		return -EINVAL;
	MutexGuard guard(cpuidle_lock);
	if (dev->registered)
		return -EBUSY;
	memset(dev->states_usage, 0, sizeof(dev->states_usage));
	dev->last_residency = 0;
	ret = __cpuidle_register_device(dev);
	if (ret)
		return ret;
	ret = cpuidle_add_sysfs(dev);
	if (ret) {
		__cpuidle_unregister_device(dev);
		return ret;
	}
	// Comes after __cpuidle_register_device because enabling refuses a device not marked
	// registered. Without a governor it fails with -EIO, and the steps so far are undone in
	// reverse.
	ret = cpuidle_enable_device(dev);
	if (ret) {
		cpuidle_remove_sysfs(dev);
		__cpuidle_unregister_device(dev);
		return ret;
	}
	cpuidle_install_idle_handler();
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_device);

extern "C" void cpuidle_unregister_device(struct cpuidle_device *dev)
{
	if (!dev || !dev->registered)
		return;
	cpuidle_pause_and_lock();
	cpuidle_disable_device(dev);
	cpuidle_remove_sysfs(dev);
	__cpuidle_unregister_device(dev);
	cpuidle_resume_and_unlock();
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_device);

extern "C" void cpuidle_unregister(struct cpuidle_driver *drv)
{
	unsigned int cpu;

	for_each_cpu(cpu, drv->cpumask) {
		struct cpuidle_device *device = &per_cpu(cpuidle_dev, cpu);

		if (device->registered)
			cpuidle_unregister_device(device);
	}
	// Last, because unregistering a device looks up the current driver to find whose module
	// reference to drop.
	cpuidle_unregister_driver(drv);
}
EXPORT_SYMBOL_GPL(cpuidle_unregister);

extern "C" int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *coupled_cpus)
{
	unsigned int cpu;
	int ret;

	(void)coupled_cpus;
	ret = cpuidle_register_driver(drv);
	if (ret) {
		pr_err("failed to register cpuidle driver\n");
		return ret;
	}
	for_each_cpu(cpu, drv->cpumask) {
		struct cpuidle_device *device = &per_cpu(cpuidle_dev, cpu);

		// Has to be set first, as registration uses it to choose the per-processor slot.
		device->cpu = cpu;
		ret = cpuidle_register_device(device);
		if (!ret)
			continue;
		pr_err("Failed to register cpuidle device for cpu%d\n", cpu);
		// Also serves as rollback, since it skips unregistered devices: if CPU 2 fails after 0 and
		// 1, those two and the driver are removed, and the error from CPU 2 is returned.
		cpuidle_unregister(drv);
		break;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(cpuidle_register);

namespace {

int __init cpuidle_init(void)
{
	int ret;

	if (cpuidle_disabled())
		return -ENODEV;
	ret = cpuidle_add_interface(cpu_subsys.dev_root);
	if (ret)
		return ret;
	pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &cpuidle_latency_notifier);
	return 0;
}
core_initcall(cpuidle_init);

} // namespace

// Mode 0444 makes the parameter readable but not writable at run time.
module_param(off, int, 0444);
