/*
 * The local APIC timer: each CPU's count-down timer as its tick and
 * high-resolution timer device "lapic", or a TSC-deadline device where the
 * CPU has one. Its input clock is measured at boot against the global tick
 * and cross-checked with the ACPI PM timer (or with jiffies); a timer that
 * fails is registered as a dummy so that the broadcast device stands in.
 */
#include <varno/types.h>
#include <varno/acpi_pmtmr.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/idle.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/time.h>
#include <asm/tsc.h>

#include "apic_timer_calc.h"
#include <asm/msr-index.h>
#include <varno/trace_events_irq_vectors.h>

namespace {

constexpr u32 LVT_TIMER_PERIODIC = 0x20000;
constexpr u32 LVT_TIMER_TSC_DEADLINE = 0x40000;

int lapic_next_event(unsigned long delta, struct clock_event_device *evt);
int lapic_timer_set_periodic(struct clock_event_device *evt);
int lapic_timer_set_oneshot(struct clock_event_device *evt);
int lapic_timer_shutdown(struct clock_event_device *evt);
void lapic_timer_broadcast(const struct cpumask *mask);

/* The template each CPU copies; calibration fills in the conversion. */
constinit struct clock_event_device lapic_clockevent = {
	.set_next_event = lapic_next_event,
	.shift = 32,
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP |
		    CLOCK_EVT_FEAT_DUMMY,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};

DEFINE_PER_CPU(struct clock_event_device, lapic_events);

/* Calibration samples, taken in the global tick's interrupt. */
int lapic_cal_loops;
long lapic_cal_t1, lapic_cal_t2;
unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
unsigned long lapic_cal_pm1, lapic_cal_pm2;
unsigned long lapic_cal_j1, lapic_cal_j2;

bool tsc_deadline_announced;

bool cpu_has_tsc_deadline(void)
{
	return boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER);
}

void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	u32 lvtt_value = LOCAL_TIMER_VECTOR;

	if (!oneshot)
		lvtt_value |= LVT_TIMER_PERIODIC;
	else if (cpu_has_tsc_deadline())
		lvtt_value |= LVT_TIMER_TSC_DEADLINE;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;

	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & LVT_TIMER_TSC_DEADLINE) {
		/* The LVTT write must reach the APIC before any deadline MSR write. */
		asm volatile("mfence" : : : "memory");
		if (!tsc_deadline_announced) {
			tsc_deadline_announced = true;
			printk(KERN_DEBUG "TSC deadline timer enabled\n");
		}
		return;
	}

	/* Divide by 16. */
	u32 tdcr = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tdcr & ~0xfu) | 0x3u);

	if (!oneshot)
		apic_write(APIC_TMICT, clocks / lapic_timer::APIC_DIVISOR);
}

int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt)
{
	u64 tsc = rdtsc() + (u64)delta * lapic_timer::TSC_DIVISOR;

	wrmsr(MSR_IA32_TSC_DEADLINE, (u32)tsc, (u32)(tsc >> 32));
	return 0;
}

int lapic_timer_shutdown(struct clock_event_device *evt)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;

	u32 v = apic_read(APIC_LVTT);
	v |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
	apic_write(APIC_LVTT, v);
	apic_write(APIC_TMICT, 0);
	return 0;
}

int lapic_timer_set_periodic_oneshot(struct clock_event_device *evt, bool oneshot)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	__setup_APIC_LVTT(lapic_timer_frequency, oneshot, 1);
	return 0;
}

int lapic_timer_set_periodic(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, false);
}

int lapic_timer_set_oneshot(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, true);
}

void lapic_timer_broadcast(const struct cpumask *mask)
{
	apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

/* Runs on every global tick during calibration, then on every APIC tick during verification. */
void __init lapic_cal_handler(struct clock_event_device *dev)
{
	unsigned long long tsc = 0;
	long tapic = (long)apic_read(APIC_TMCCT);
	unsigned long pm = acpi_pm_read_early();

	if (boot_cpu_has(X86_FEATURE_TSC))
		tsc = rdtsc();

	int loop = READ_ONCE(lapic_cal_loops);

	WRITE_ONCE(lapic_cal_loops, loop + 1);
	switch (loop) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
		break;
	case lapic_timer::CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < lapic_cal_pm1)
			pm += lapic_timer::PM_OVERRUN;
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = jiffies;
		break;
	}
}

/*
 * Every count is a timer interrupt, so the processor halts between them
 * instead of spinning: the wait is a tenth of a second, and an emulated
 * machine, a virtual machine's host or a counted-instruction clock pays for
 * every pass of a spinning loop. The check and the halt run with interrupts
 * off ("sti; hlt" opens them only at the halt), so no tick is slept through.
 */
void wait_cal_loops(void)
{
	local_irq_disable();
	while (READ_ONCE(lapic_cal_loops) <= lapic_timer::CAL_LOOPS) {
		safe_halt();
		local_irq_disable();
	}
	local_irq_enable();
}

void lapic_set_limits(struct clock_event_device *evt, unsigned long max_counts)
{
	evt->max_delta_ns = clockevent_delta2ns(max_counts, evt);
	evt->max_delta_ticks = max_counts;
	evt->min_delta_ns = clockevent_delta2ns(0xF, evt);
	evt->min_delta_ticks = 0xF;
}

int __init calibrate_APIC_clock(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	void (*real_handler)(struct clock_event_device *dev);
	unsigned long deltaj;
	long delta, deltatsc;
	int pm_referenced = 0;

	/* The deadline timer counts TSC cycles: nothing to measure. */
	if (cpu_has_tsc_deadline())
		return 0;

	if (lapic_timer_frequency) {
		apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n", lapic_timer_frequency);
		lapic_clockevent.mult = lapic_timer::mult_for(lapic_timer_frequency / lapic_timer::APIC_DIVISOR,
							      lapic_timer::TICK_NS, lapic_clockevent.shift);
		lapic_set_limits(&lapic_clockevent, 0x7FFFFF);
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
		return 0;
	}

	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\n"
				  "calibrating APIC timer ...\n");

	local_irq_disable();

	/* Count global ticks with the APIC timer running free and masked. */
	real_handler = global_clock_event->event_handler;
	global_clock_event->event_handler = lapic_cal_handler;
	__setup_APIC_LVTT(0xffffffff, 0, 0);

	local_irq_enable();
	wait_cal_loops();
	local_irq_disable();

	global_clock_event->event_handler = real_handler;

	/* The APIC counter counts down. */
	delta = lapic_cal_t1 - lapic_cal_t2;
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);

	deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);

	struct lapic_timer::pm_check pm = lapic_timer::check_pm_timer(lapic_cal_pm1, lapic_cal_pm2,
								      delta, deltatsc);
	if (pm.pm_delta) {
		apic_printk(APIC_VERBOSE, "... PM-Timer delta = %ld\n", pm.pm_delta);
		if (pm.ok) {
			apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		} else {
			pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n",
				pm.pm_ms);
			pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)pm.delta,
				delta);
			if (boot_cpu_has(X86_FEATURE_TSC))
				apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n",
					    (unsigned long)pm.deltatsc, deltatsc);
		}
		delta = pm.delta;
		deltatsc = pm.deltatsc;
		pm_referenced = 1;
	}

	lapic_clockevent.mult = lapic_timer::mult_for((u64)delta, lapic_timer::CAL_NS,
						      lapic_clockevent.shift);
	lapic_set_limits(&lapic_clockevent, 0x7FFFFFFF);
	lapic_timer_frequency = lapic_timer::frequency_from_delta(delta);

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %u\n", lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", lapic_timer_frequency);

	if (boot_cpu_has(X86_FEATURE_TSC))
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n",
			    (deltatsc / lapic_timer::CAL_LOOPS) / (1000000 / HZ),
			    (deltatsc / lapic_timer::CAL_LOOPS) % (1000000 / HZ));

	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n",
		    lapic_timer_frequency / (1000000 / HZ), lapic_timer_frequency % (1000000 / HZ));

	/* Below 1 MHz input clock the timer is of no use. */
	if (lapic_timer_frequency < (1000000 / HZ)) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CLOCK_EVT_FEAT_DUMMY;

	/* Without a PM-timer reference, check the result against jiffies. */
	if (!pm_referenced) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");

		levt->event_handler = lapic_cal_handler;
		lapic_timer_set_periodic(levt);
		WRITE_ONCE(lapic_cal_loops, -1);

		local_irq_enable();
		wait_cal_loops();
		local_irq_disable();

		lapic_timer_shutdown(levt);
		levt->event_handler = nullptr;

		deltaj = lapic_cal_j2 - lapic_cal_j1;
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", deltaj);

		if (lapic_timer::jiffies_ok(deltaj))
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			levt->features |= CLOCK_EVT_FEAT_DUMMY;
	}
	local_irq_enable();

	if (levt->features & CLOCK_EVT_FEAT_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

void local_apic_timer_interrupt(void)
{
	int cpu = smp_processor_id();
	struct clock_event_device *evt = &per_cpu(lapic_events, cpu);

	/* An interrupt before the tick layer installed a handler: switch it off. */
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", cpu);
		lapic_timer_shutdown(evt);
		return;
	}

	inc_irq_stat(apic_timer_irqs);
	evt->event_handler(evt);
}

void __lapic_update_tsc_freq(void *info)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	clockevents_update_freq(levt, tsc_khz * (1000 / lapic_timer::TSC_DIVISOR));
}

int __init setup_disable_apic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 1;
}
__setup("noapictimer", setup_disable_apic_timer);

int __init setup_nolapic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 1;
}
__setup("nolapic_timer", setup_nolapic_timer);

int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

} // namespace

extern "C" {

constinit unsigned int lapic_timer_frequency;
constinit int disable_apic_timer;
constinit int local_apic_timer_c2_ok;

void setup_APIC_timer(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	/* An always-running timer keeps ticking in deep C-states. */
	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_C3STOP;
		lapic_clockevent.rating = 150;
	}

	memcpy(levt, &lapic_clockevent, sizeof(*levt));
	levt->cpumask = cpumask_of(smp_processor_id());

	if (cpu_has_tsc_deadline()) {
		levt->features &= ~(CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / lapic_timer::TSC_DIVISOR), 0xF,
						~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

void __init setup_boot_APIC_clock(void)
{
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		/* With more CPUs, the dummy device lets broadcast take over. */
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}

	if (calibrate_APIC_clock()) {
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}

	lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
	setup_APIC_timer();
}

void setup_secondary_APIC_clock(void)
{
	setup_APIC_timer();
}

__irq_entry void smp_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	exit_idle();
	/* Acknowledge first: the handler may program the next event. */
	ack_APIC_irq();
	local_apic_timer_interrupt();
	irq_exit();

	set_irq_regs(old_regs);
}

__irq_entry void smp_trace_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	exit_idle();
	ack_APIC_irq();
	trace_local_timer_entry(LOCAL_TIMER_VECTOR);
	local_apic_timer_interrupt();
	trace_local_timer_exit(LOCAL_TIMER_VECTOR);
	irq_exit();

	set_irq_regs(old_regs);
}

void lapic_update_tsc_freq(void)
{
	on_each_cpu(__lapic_update_tsc_freq, nullptr, 1);
}

int setup_profiling_timer(unsigned int multiplier)
{
	return -EINVAL;
}

} // extern "C"
