/*
 * Time in a Xen guest. There is no usable hardware timer: Xen publishes per
 * vCPU a time record (read with the paravirtual-clock arithmetic) and a wall
 * clock in the shared page, and offers one-shot timers that raise the
 * vCPU's VIRQ_TIMER. On these rest the "xen" clocksource, the per-CPU "xen"
 * clock-event devices (through vcpu_op timers where Xen lets the periodic
 * tick be stopped, through set_timer_op otherwise), the wall clock, the
 * scheduler and steal clocks from the run-state area Xen keeps per vCPU,
 * and, in the initial domain, the push of the kernel's time back to Xen.
 */
#include "xen-ops.h"

#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/compiler.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/jump_label.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/time64.h>
#include <varno/timekeeper_internal.h>
#include <varno/timekeeping.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/pvclock.h>
#include <asm/x86_init.h>

/* Xen's records have the paravirtual clock's layout. */
static_assert(sizeof(struct vcpu_time_info) == sizeof(struct pvclock_vcpu_time_info));
static_assert(__builtin_offsetof(struct shared_info, wc_nsec) -
		      __builtin_offsetof(struct shared_info, wc_version) ==
	      __builtin_offsetof(struct pvclock_wall_clock, nsec));

/* Allowed between two pushes of the time to Xen unless the clock was set. */
constexpr time64_t XEN_WALLCLOCK_SYNC_SECS = 11 * 60;

/* Per-CPU timer binding: the interrupt is one-shot, per CPU and must never be threaded or balanced. */
constexpr unsigned long XEN_TIMER_IRQ_FLAGS = IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD |
					      IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCING |
					      IRQ_REQ_FORCE_RESUME | IRQ_REQ_EARLY_RESUME;
static_assert(XEN_TIMER_IRQ_FLAGS == 0x3ce00);

static inline struct pvclock_vcpu_time_info *pvti_of(struct vcpu_info *vcpu)
{
	return reinterpret_cast<struct pvclock_vcpu_time_info *>(&vcpu->time);
}

extern "C" notrace u64 xen_clocksource_read(void)
{
	preempt_disable_notrace();
	u64 ret = pvclock_clocksource_read(pvti_of(this_cpu_read(xen_vcpu)));
	preempt_enable_notrace();
	return ret;
}

extern "C" u64 xen_clocksource_get_cycles(struct clocksource *cs)
{
	return xen_clocksource_read();
}

static constinit struct clocksource xen_clocksource = {
	.read = xen_clocksource_get_cycles,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "xen",
	.rating = 400,
	.flags = CS_FLAG_CONTINUOUS,
};

extern "C" unsigned long xen_tsc_khz(void)
{
	return pvclock_tsc_khz(pvti_of(&HYPERVISOR_shared_info->vcpu_info[0]));
}

extern "C" void xen_read_wallclock(struct timespec64 *ts)
{
	struct pvclock_wall_clock *wall =
		reinterpret_cast<struct pvclock_wall_clock *>(&HYPERVISOR_shared_info->wc_version);

	preempt_disable();
	pvclock_read_wallclock(wall, pvti_of(this_cpu_read(xen_vcpu)), ts);
	preempt_enable();
}

extern "C" void xen_get_wallclock(struct timespec64 *now)
{
	xen_read_wallclock(now);
}

/* Only the initial domain may set Xen's clock, and it does so by the notifier below. */
extern "C" int xen_set_wallclock(const struct timespec64 *now)
{
	return -1;
}

/* Initial domain: when Xen's wall clock may next be updated, and which form it takes. */
static constinit struct timespec64 next_sync;
static constinit bool settime64_supported = true;

extern "C" int xen_pvclock_gtod_notify(struct notifier_block *nb, unsigned long was_set, void *priv)
{
	struct timekeeper *tk = static_cast<struct timekeeper *>(priv);
	struct timespec64 now;
	now.tv_sec = (time64_t)tk->xtime_sec;
	now.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);

	if (!was_set && (now.tv_sec < next_sync.tv_sec ||
			 (now.tv_sec == next_sync.tv_sec && now.tv_nsec < next_sync.tv_nsec)))
		return NOTIFIER_RESULT_OK;

	struct xen_platform_op op;
	long ret;
	for (;;) {
		memset(&op, 0, sizeof(op));
		if (settime64_supported) {
			op.cmd = XENPF_settime64;
			op.u.settime64.mbz = 0;
			op.u.settime64.secs = (u64)now.tv_sec;
			op.u.settime64.nsecs = (u32)now.tv_nsec;
			op.u.settime64.system_time = xen_clocksource_read();
		} else {
			op.cmd = XENPF_settime32;
			op.u.settime32.secs = (u32)now.tv_sec;
			op.u.settime32.nsecs = (u32)now.tv_nsec;
			op.u.settime32.system_time = xen_clocksource_read();
		}
		op.interface_version = XENPF_INTERFACE_VERSION;
		ret = HYPERVISOR_platform_op(&op);
		if (ret == -ENOSYS && settime64_supported) {
			/* An older Xen: only the 32-bit form. */
			settime64_supported = false;
			continue;
		}
		break;
	}
	if (ret < 0)
		return NOTIFIER_RESULT_BAD;	/* tried again at the next update */

	next_sync = now;
	next_sync.tv_sec += XEN_WALLCLOCK_SYNC_SECS;
	return NOTIFIER_RESULT_OK;
}

static constinit struct notifier_block xen_pvclock_gtod_notifier = {
	.notifier_call = xen_pvclock_gtod_notify,
};

/* Clock events. Deltas are nanoseconds; Xen wants absolute system time. */
static u64 get_abs_timeout(unsigned long delta)
{
	return xen_clocksource_read() + delta;
}

extern "C" int xen_timerop_shutdown(struct clock_event_device *evt)
{
	/* A zero timeout cancels the timer. */
	HYPERVISOR_set_timer_op(0);
	return 0;
}

extern "C" int xen_timerop_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	WARN_ON(!clockevent_state_oneshot(evt));
	/* An expiry already past raises the interrupt at once. */
	if (HYPERVISOR_set_timer_op(get_abs_timeout(delta)) < 0)
		BUG();
	return 0;
}

extern "C" int xen_vcpuop_shutdown(struct clock_event_device *evt)
{
	int cpu = smp_processor_id();
	if (HYPERVISOR_vcpu_op(VCPUOP_stop_singleshot_timer, (int)xen_vcpu_nr(cpu), nullptr) ||
	    HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, (int)xen_vcpu_nr(cpu), nullptr))
		BUG();
	return 0;
}

extern "C" int xen_vcpuop_set_oneshot(struct clock_event_device *evt)
{
	int cpu = smp_processor_id();
	if (HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, (int)xen_vcpu_nr(cpu), nullptr))
		BUG();
	return 0;
}

extern "C" int xen_vcpuop_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	int cpu = smp_processor_id();
	struct vcpu_set_singleshot_timer single = {};

	WARN_ON(!clockevent_state_oneshot(evt));
	single.timeout_abs_ns = get_abs_timeout(delta);
	/* No "future only" flag: an expired timeout must still raise the event. */
	single.flags = 0;
	if (HYPERVISOR_vcpu_op(VCPUOP_set_singleshot_timer, (int)xen_vcpu_nr(cpu), &single))
		BUG();
	return 0;
}

static constinit struct clock_event_device xen_timerop_clockevent = {
	.set_next_event = xen_timerop_set_next_event,
	.max_delta_ns = 0xffffffff,
	.min_delta_ns = 100000,	/* 100 us */
	.mult = 1,
	.shift = 0,
	.features = CLOCK_EVT_FEAT_ONESHOT,
	.set_state_shutdown = xen_timerop_shutdown,
	.min_delta_ticks = 100000,
	.max_delta_ticks = 0xffffffff,
	.name = "xen",
	.rating = 500,
	.irq = -1,
};

static constinit struct clock_event_device xen_vcpuop_clockevent = {
	.set_next_event = xen_vcpuop_set_next_event,
	.max_delta_ns = 0xffffffff,
	.min_delta_ns = 100000,
	.mult = 1,
	.shift = 0,
	.features = CLOCK_EVT_FEAT_ONESHOT,
	.set_state_oneshot = xen_vcpuop_set_oneshot,
	.set_state_shutdown = xen_vcpuop_shutdown,
	.min_delta_ticks = 100000,
	.max_delta_ticks = 0xffffffff,
	.name = "xen",
	.rating = 500,
	.irq = -1,
};

/* The template every CPU's device is copied from: chosen once, at xen_time_init. */
static constinit const struct clock_event_device *xen_clockevent = &xen_timerop_clockevent;

struct xen_clock_event_device {
	struct clock_event_device evt;
	char name[16];
};
namespace {
DEFINE_PER_CPU(struct xen_clock_event_device, xen_clock_events) = { .evt = { .irq = -1 } };
}

extern "C" irqreturn_t xen_timer_interrupt(int irq, void *dev_id)
{
	struct clock_event_device *evt = &this_cpu_ptr(&xen_clock_events)->evt;

	if (evt->event_handler) {
		evt->event_handler(evt);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

extern "C" void xen_teardown_timer(int cpu)
{
	BUG_ON(cpu == 0);
	struct clock_event_device *evt = &per_cpu(xen_clock_events, cpu).evt;
	if (evt->irq >= 0) {
		unbind_from_irqhandler((unsigned int)evt->irq, nullptr);
		evt->irq = -1;
	}
}

extern "C" void xen_setup_timer(int cpu)
{
	struct xen_clock_event_device *xevt = &per_cpu(xen_clock_events, cpu);
	struct clock_event_device *evt = &xevt->evt;

	if (evt->irq >= 0) {
		WARN(1, "IRQ%d for CPU%d is already allocated\n", evt->irq, cpu);
		xen_teardown_timer(cpu);
	}

	pr_info("installing Xen timer for CPU %d\n", cpu);
	snprintf(xevt->name, sizeof(xevt->name), "timer%d", cpu);

	int irq = bind_virq_to_irqhandler(VIRQ_TIMER, (unsigned int)cpu, xen_timer_interrupt,
					  XEN_TIMER_IRQ_FLAGS, xevt->name, nullptr);
	(void)xen_set_irq_priority((unsigned int)irq, 0);	/* the highest */

	memcpy(evt, xen_clockevent, sizeof(*evt));
	evt->cpumask = cpumask_of((unsigned int)cpu);
	evt->irq = irq;
}

extern "C" void xen_setup_cpu_clockevents(void)
{
	clockevents_register_device(&this_cpu_ptr(&xen_clock_events)->evt);
}

/* Run state: what Xen says each vCPU spent its time on. */
namespace {
DEFINE_PER_CPU(struct vcpu_runstate_info, xen_runstate);
/* Run-state time of earlier domains (before a suspend or migration). */
DEFINE_PER_CPU(u64[4], old_runstate_time);
}
/* Saved over a suspend: one time vector per possible CPU number. */
static constinit u64 (*runstate_delta)[4];

static void xen_get_runstate_snapshot_cpu_delta(struct vcpu_runstate_info *res, unsigned int cpu)
{
	BUG_ON(preemptible());
	struct vcpu_runstate_info *state = &per_cpu(xen_runstate, cpu);
	u64 state_time;

	do {
		state_time = READ_ONCE(state->state_entry_time);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		memcpy(res, state, sizeof(*res));
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (READ_ONCE(state->state_entry_time) != state_time || (state_time & XEN_RUNSTATE_UPDATE));
}

extern "C" void xen_get_runstate_snapshot_cpu(struct vcpu_runstate_info *res, unsigned int cpu)
{
	xen_get_runstate_snapshot_cpu_delta(res, cpu);
	for (int i = RUNSTATE_running; i <= RUNSTATE_offline; i++)
		res->time[i] += per_cpu(old_runstate_time, cpu)[i];
}

extern "C" void xen_get_runstate_snapshot(struct vcpu_runstate_info *res)
{
	xen_get_runstate_snapshot_cpu(res, (unsigned int)smp_processor_id());
}

extern "C" void xen_manage_runstate_time(int action)
{
	static constinit bool warned_leak;
	struct vcpu_runstate_info state;

	if (action == -1) {
		/* Before a suspend: keep what each CPU has accumulated. */
		if (runstate_delta) {
			/* Two suspends without a resume: the older array is not kept. */
			if (!warned_leak) {
				warned_leak = true;
				pr_warn("%s: memory leak as runstate_delta is not NULL\n", __func__);
			}
			kfree(runstate_delta);
			runstate_delta = nullptr;
		}
		runstate_delta = static_cast<u64 (*)[4]>(kcalloc(nr_cpu_ids, sizeof(*runstate_delta), GFP_ATOMIC));
		if (!runstate_delta) {
			pr_warn("%s: failed to allocate runstate_delta\n", __func__);
			return;
		}
		int cpu;
		for_each_possible_cpu(cpu) {
			xen_get_runstate_snapshot_cpu_delta(&state, (unsigned int)cpu);
			memcpy(runstate_delta[cpu], state.time, sizeof(runstate_delta[cpu]));
		}
		return;
	}

	if (action == 0) {
		/* Resumed in a new domain, whose records start again from zero. */
		if (!runstate_delta) {
			pr_warn("%s: cannot accumulate runstate time as runstate_delta is NULL\n", __func__);
			return;
		}
		int cpu;
		for_each_possible_cpu(cpu) {
			for (int i = 0; i < 4; i++)
				per_cpu(old_runstate_time, cpu)[i] += runstate_delta[cpu][i];
		}
	}

	/* Resumed, or the suspend was cancelled or only a checkpoint. */
	kfree(runstate_delta);
	runstate_delta = nullptr;
}

/* Time the vCPU wanted to run and Xen ran something else, or had it offline. */
extern "C" u64 xen_steal_clock(int cpu)
{
	struct vcpu_runstate_info state;
	xen_get_runstate_snapshot_cpu(&state, (unsigned int)cpu);
	return state.time[RUNSTATE_runnable] + state.time[RUNSTATE_offline];
}

extern "C" bool xen_vcpu_stolen(int vcpu)
{
	return READ_ONCE(per_cpu(xen_runstate, vcpu).state) == RUNSTATE_runnable;
}

extern "C" void xen_setup_runstate_info(int cpu)
{
	struct vcpu_register_runstate_memory_area area;
	area.addr.v = &per_cpu(xen_runstate, cpu);
	if (HYPERVISOR_vcpu_op(VCPUOP_register_runstate_memory_area, (int)xen_vcpu_nr(cpu), &area))
		BUG();
}

extern "C" void __init xen_time_setup_guest(void)
{
	/* Xen then marks its rewrites of the record, and other CPUs' records can be read safely. */
	bool xen_runstate_remote = !HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_runstate_update_flag);

	pv_time_ops.steal_clock = xen_steal_clock;
	static_branch_inc(&paravirt_steal_enabled);
	if (xen_runstate_remote)
		static_branch_inc(&paravirt_steal_rq_enabled);
}

extern "C" void xen_timer_resume(void)
{
	pvclock_resume();
	if (xen_clockevent != &xen_vcpuop_clockevent)
		return;
	int cpu;
	for_each_online_cpu(cpu) {
		if (HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, (int)xen_vcpu_nr(cpu), nullptr))
			BUG();
	}
}

extern "C" void __init xen_time_init(void)
{
	int cpu = smp_processor_id();
	struct timespec64 tp;

	/* The initial domain keeps the TSC when it is good: Xen's clock ranks below it there. */
	if (xen_initial_domain())
		xen_clocksource.rating = 275;
	clocksource_register_hz(&xen_clocksource, NSEC_PER_SEC);

	if (HYPERVISOR_vcpu_op(VCPUOP_stop_periodic_timer, (int)xen_vcpu_nr(cpu), nullptr) == 0) {
		/* Xen's periodic tick is off: one-shot vcpu_op timers. */
		pr_debug("Xen: using vcpuop timer interface\n");
		xen_clockevent = &xen_vcpuop_clockevent;
	} else {
		xen_clockevent = &xen_timerop_clockevent;
	}

	xen_read_wallclock(&tp);
	do_settimeofday64(&tp);

	setup_force_cpu_cap(X86_FEATURE_TSC);

	xen_setup_runstate_info(cpu);
	xen_setup_timer(cpu);
	xen_setup_cpu_clockevents();

	xen_time_setup_guest();

	if (xen_initial_domain())
		pvclock_gtod_register_notifier(&xen_pvclock_gtod_notifier);
}

extern "C" void __init xen_init_time_ops(void)
{
	pv_time_ops.sched_clock = xen_clocksource_read;
	pv_time_ops.steal_clock = xen_steal_clock;
	x86_init.timers.timer_init = xen_time_init;
	x86_init.timers.setup_percpu_clockev = x86_init_noop;
	/* Secondary CPUs register their devices as they come up. */
	x86_cpuinit.setup_percpu_clockev = x86_init_noop;

	x86_platform.calibrate_tsc = xen_tsc_khz;
	x86_platform.get_wallclock = xen_get_wallclock;
	/* The initial domain sets the hardware clock the native way. */
	if (!xen_initial_domain())
		x86_platform.set_wallclock = xen_set_wallclock;
}

extern "C" void xen_hvm_setup_cpu_clockevents(void)
{
	int cpu = smp_processor_id();
	xen_setup_runstate_info(cpu);
	/* The timer interrupt itself was bound when the CPU was prepared. */
	xen_setup_cpu_clockevents();
}

extern "C" void __init xen_hvm_init_time_ops(void)
{
	if (!xen_have_vector_callback)
		return;
	if (!xen_feature(XENFEAT_hvm_safe_pvclock)) {
		pr_info("Xen doesn't support pvclock on HVM,disable pv timer\n");
		return;
	}

	pv_time_ops.sched_clock = xen_clocksource_read;
	pv_time_ops.steal_clock = xen_steal_clock;
	x86_init.timers.setup_percpu_clockev = xen_time_init;
	x86_cpuinit.setup_percpu_clockev = xen_hvm_setup_cpu_clockevents;

	x86_platform.calibrate_tsc = xen_tsc_khz;
	x86_platform.get_wallclock = xen_get_wallclock;
	x86_platform.set_wallclock = xen_set_wallclock;
}
