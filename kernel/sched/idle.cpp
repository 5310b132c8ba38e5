/*
 * The idle loop: every processor ends its start-up here as its idle task,
 * halting (or polling) whenever nothing is runnable and calling the
 * scheduler as soon as something is.
 *
 * The idle task's polling flag says whether it watches its need-resched
 * flags: while it is set a waker needs no interrupt. It is cleared before
 * every halt, and the flags are tested after clearing it, so a wake-up is
 * never lost between the test and the halt.
 */
#include "sched.h"
#include <varno/sched/idle.h>
#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/cpumask.h>
#include <varno/vmstat.h>
#include <varno/tick.h>
#include <varno/cpu.h>
#include <varno/cpuidle.h>
#include <varno/errno.h>
#include <varno/suspend.h>
#include <varno/trace_events_power.h>
#include <asm/switch_to.h>
#include <asm/special_insns.h>
#include <asm/stackprotector.h>

extern "C" {
int cpu_idle_force_poll;
}

extern "C" void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

/*
 * Polling is forced while requests stand: the count is above 0. A stray
 * disable takes it below 0 (and warns); that is no request to poll.
 */
static inline bool idle_poll_forced(void)
{
	return READ_ONCE(cpu_idle_force_poll) > 0;
}

extern "C" void sched_idle_set_state(struct cpuidle_state *idle_state)
{
	this_rq()->idle_state = idle_state;
}

extern "C" bool cpu_in_idle(unsigned long pc)
{
	return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}

static inline void __current_set_polling(void)
{
	set_thread_flag(TIF_POLLING_NRFLAG);
}

static inline void __current_clr_polling(void)
{
	clear_thread_flag(TIF_POLLING_NRFLAG);
}

/* Clears the polling flag, then looks at the need-resched flags it no longer advertises. */
static inline bool current_clr_polling_and_test(void)
{
	__current_clr_polling();
	smp_mb();
	return need_resched();
}

static __cpuidle int cpu_idle_poll(void)
{
	rcu_idle_enter();
	trace_cpu_idle_rcuidle(0, smp_processor_id());
	local_irq_enable();
	while (!need_resched() && (idle_poll_forced() || tick_check_broadcast_expired()))
		cpu_relax();
	trace_cpu_idle_rcuidle((unsigned int)-1, smp_processor_id());
	rcu_idle_exit();
	return 1;
}

extern "C" __cpuidle void default_idle_call(void)
{
	if (current_clr_polling_and_test())
		local_irq_enable();
	else
		arch_cpu_idle();
}

/*
 * Enters @index unless something became runnable since the polling flag
 * was dropped; returns the state entered, -EBUSY when none was.
 */
static int call_cpuidle(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index)
{
	if (current_clr_polling_and_test()) {
		dev->last_residency = 0;
		local_irq_enable();
		return -EBUSY;
	}
	return cpuidle_enter(drv, dev, index);
}

/*
 * Entered with interrupts disabled: the governor's state through the idle
 * framework, the deepest freeze-capable one during suspend-to-idle, or the
 * architecture's default routine when the framework is not in use here.
 */
static void cpuidle_idle_call(void)
{
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (need_resched()) {
		local_irq_enable();
		return;
	}

	rcu_idle_enter();
	if (cpuidle_not_available(drv, dev)) {
		default_idle_call();
	} else if (idle_should_freeze()) {
		if (cpuidle_enter_freeze(drv, dev) > 0)
			local_irq_enable();
		else
			call_cpuidle(drv, dev, cpuidle_find_deepest_state(drv, dev));
	} else {
		const int next_state = cpuidle_select(drv, dev);
		const int entered_state = call_cpuidle(drv, dev, next_state);

		cpuidle_reflect(dev, entered_state);
	}

	__current_set_polling();
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
	rcu_idle_exit();
}

/* One pass of the idle loop: idle until something is runnable, then schedule. */
static void do_idle(void)
{
	__current_set_polling();
	quiet_vmstat();
	tick_nohz_idle_enter();

	while (!need_resched()) {
		smp_rmb();
		if (!cpu_online(smp_processor_id())) {
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}

		local_irq_disable();
		arch_cpu_idle_enter();

		/* Waiting for work is no latency: the latency tracers' open section ends here. */
		stop_critical_timings();
		if (idle_poll_forced() || tick_check_broadcast_expired())
			cpu_idle_poll();
		else
			cpuidle_idle_call();
		start_critical_timings();

		arch_cpu_idle_exit();
	}

	/*
	 * A polling wake-up sent no interrupt, so nothing folded the request
	 * into the preempt count yet.
	 */
	set_preempt_need_resched();
	tick_nohz_idle_exit();
	__current_clr_polling();
	smp_mb();

	sched_ttwu_pending();
	schedule_preempt_disabled();
}

extern "C" void cpu_startup_entry(int state)
{
	boot_init_stack_canary();
	arch_cpu_idle_prepare();
	cpuhp_online_idle(static_cast<enum cpuhp_state>(state));
	for (;;)
		do_idle();
}
