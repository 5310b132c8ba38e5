/*
 * The hard-lockup detector: a performance counter of processor cycles
 * overflows every watchdog_thresh seconds and raises an NMI, whose handler
 * checks that the soft-lockup detector's hrtimer has fired since the
 * previous overflow. If it has not, the CPU's interrupts have stopped.
 *
 * Without a hardware PMU (QEMU's emulation has none) no counter can be
 * created: enabling finds "hardware events not enabled", switches the hard
 * detector off on every CPU with one set of messages, and the soft detector
 * keeps working.
 */
#define pr_fmt(fmt) "NMI watchdog: " fmt

#include "watchdog.h"
#include <varno/nmi.h>
#include <varno/perf_event.h>
#include <varno/err.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <asm/kdebug.h>

extern "C" void print_modules(void);

extern "C" {
DECLARE_PER_CPU(bool, watchdog_nmi_touch);
DEFINE_PER_CPU(bool, hard_watchdog_warn);
DEFINE_PER_CPU(unsigned long, hrtimer_interrupts_saved);
}

namespace {

/* Bit 0: the all-CPU back trace of a hard lockup was taken (only once). */
constinit unsigned long hardlockup_allcpu_dumped;
constinit raw_spinlock_t watchdog_output_lock = __RAW_SPIN_LOCK_UNLOCKED(watchdog_output_lock);
/* The event-creation error of CPU 0: later CPUs failing the same way stay quiet. */
constinit long cpu0_err;

DEFINE_PER_CPU(struct perf_event *, watchdog_ev);

void watchdog_overflow_callback(struct perf_event *event, struct perf_sample_data *, struct pt_regs *regs)
{
	/* The detector is never throttled: its samples are rare by design. */
	event->hw.interrupts = 0;
	watchdog_hardlockup_check(regs);
}

/* A pinned cycles counter of the processor that overflows every watchdog_thresh seconds. */
long watchdog_create_event(unsigned int cpu)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_HARDWARE;
	attr.config = PERF_COUNT_HW_CPU_CYCLES;
	attr.size = sizeof(attr);
	attr.pinned = 1;
	attr.disabled = 1;
	attr.sample_period = hw_nmi_get_sample_period(watchdog_thresh);
	struct perf_event *event =
		perf_event_create_kernel_counter(&attr, (int)cpu, nullptr, watchdog_overflow_callback, nullptr);
	if (IS_ERR(event))
		return PTR_ERR(event);
	per_cpu(watchdog_ev, cpu) = event;
	perf_event_enable(event);
	return 0;
}

/* The timer has not fired since the previous check: the CPU takes no interrupts. */
bool is_hardlockup(void)
{
	unsigned long hrint = __this_cpu_read(hrtimer_interrupts);

	if (__this_cpu_read(hrtimer_interrupts_saved) == hrint)
		return true;
	__this_cpu_write(hrtimer_interrupts_saved, hrint);
	return false;
}

} // namespace

void watchdog_hardlockup_check(struct pt_regs *regs)
{
	if (atomic_read(&watchdog_park_in_progress) != 0)
		return;
	if (__this_cpu_read(watchdog_nmi_touch)) {
		__this_cpu_write(watchdog_nmi_touch, false);
		return;
	}
	if (!is_hardlockup()) {
		__this_cpu_write(hard_watchdog_warn, false);
		return;
	}
	if (__this_cpu_read(hard_watchdog_warn))
		return;

	/* The early console's lock may be held by this very CPU. */
	printk_kill();
	raw_spin_lock(&watchdog_output_lock);
	pr_emerg("Watchdog detected hard LOCKUP on cpu %d", smp_processor_id());
	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	if (sysctl_hardlockup_all_cpu_backtrace && !test_and_set_bit(0, &hardlockup_allcpu_dumped))
		trigger_allbutself_cpu_backtrace();
	raw_spin_unlock(&watchdog_output_lock);

	if (hardlockup_panic)
		nmi_panic(regs, "Hard LOCKUP");
	__this_cpu_write(hard_watchdog_warn, true);
}

extern "C" {

int watchdog_nmi_enable(unsigned int cpu)
{
	if (!(READ_ONCE(watchdog_enabled) & NMI_WATCHDOG_ENABLED))
		return 0;

	long err = watchdog_create_event(cpu);
	if (cpu == 0)
		cpu0_err = err;
	if (!err) {
		if (cpu == 0 || cpu0_err)
			pr_info("enabled on all CPUs, permanently consumes one hw-PMU counter.\n");
		return 0;
	}

	/* One CPU without a counter switches the hard detector off everywhere. */
	AtomicRef(watchdog_enabled).fetch_and(~NMI_WATCHDOG_ENABLED, MemoryOrder::SeqCst);
	if (cpu > 0 && err == cpu0_err)
		return (int)err;

	if (err == -EOPNOTSUPP)
		pr_info("disabled (cpu%i): not supported (no LAPIC?)\n", cpu);
	else if (err == -ENOENT)
		pr_warn("disabled (cpu%i): hardware events not enabled\n", cpu);
	else
		pr_err("disabled (cpu%i): unable to create perf event: %ld\n", cpu, err);
	pr_info("Shutting down hard lockup detector on all cpus\n");
	return (int)err;
}

void watchdog_nmi_disable(unsigned int cpu)
{
	struct perf_event *event = per_cpu(watchdog_ev, cpu);
	if (event) {
		perf_event_disable(event);
		per_cpu(watchdog_ev, cpu) = nullptr;
		perf_event_release_kernel_counter(event);
	}
	if (cpu == 0)
		cpu0_err = 0;
}

} // extern "C"
