/*
 * The time-stamp counter: measured once at boot (from CPUID, from the
 * model's registers, or against the PIT with the HPET or the PM timer as a
 * reference), refined a second later, registered as the "tsc" clocksource
 * and used for the scheduler clock through per-CPU scaling records.
 *
 * The scaling records may be changed for a CPU while it reads them: each CPU
 * has two entries; readers use `head`, a writer fills the other one and then
 * publishes it, and waits before reusing an entry until the last reader of
 * it has left (`tail`).
 */
#define pr_fmt(fmt) "tsc: " fmt

#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/jiffies.h>
#include <varno/delay.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/jump_label.h>
#include <varno/workqueue.h>
#include <varno/clocksource.h>
#include <varno/sched/clock.h>
#include <varno/acpi_pmtmr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/io.h>
#include <asm/delay.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/x86_init.h>
#include <asm/paravirt.h>
#include <asm/tsc.h>
#include "tsc_calc.h"
#include <varno/atomic.h>

using namespace tsc_calc;

extern "C" {
constinit unsigned int cpu_khz;
constinit unsigned int tsc_khz;
constinit int tsc_clocksource_reliable;
constinit u32 art_to_tsc_numerator;
constinit u32 art_to_tsc_denominator;
constinit u64 art_to_tsc_offset;
constinit struct clocksource *art_related_clocksource;
}
EXPORT_SYMBOL(cpu_khz);
EXPORT_SYMBOL(tsc_khz);

/* -1 not yet decided, 0 in use, 1 disabled by "notsc". */
static constinit int tsc_disabled = -1;
static constinit int tsc_unstable;
/* The scheduler clock may read the TSC. */
static constinit DEFINE_STATIC_KEY_FALSE(__use_tsc);
static constinit u64 cyc2ns_suspend;

DEFINE_PER_CPU(struct cyc2ns, cyc2ns);

namespace {

/* The real devices behind the calibration templates. */
struct KernelHw {
	bool use_hpet;
	u8 inb(u16 port) { return ::inb(port); }
	void outb(u8 v, u16 port) { ::outb(v, port); }
	u64 rdtsc() { return ::rdtsc(); }
	bool hpet() { return use_hpet; }
	u32 hpet_counter() { return hpet_readl(HPET_COUNTER); }
	u32 hpet_period() { return hpet_readl(HPET_PERIOD); }
	u32 pm_timer() { return acpi_pm_read_early(); }
	unsigned long irq_save()
	{
		unsigned long flags;
		local_irq_save(flags);
		return flags;
	}
	void irq_restore(unsigned long flags) { local_irq_restore(flags); }
};

/*
 * The counter with its two halves joined in the register the scaling's
 * multiply takes it from.
 */
__always_inline u64 rdtsc_joined(void)
{
	u64 tsc;

	asm volatile("rdtsc\n\tshl $32, %%rdx\n\tor %%rdx, %%rax" : "=a"(tsc) : : "rdx");
	return tsc;
}

/* This CPU's nanoseconds for tsc; callers keep preemption off. */
__always_inline u64 cycles_2_ns(u64 tsc)
{
	return cyc2ns_read(this_cpu_ptr(&cyc2ns), tsc);
}

void set_cyc2ns_scale(unsigned long khz, int cpu)
{
	unsigned long flags;

	local_irq_save(flags);
	/* The scheduler clock's filter must not see the step while the scale changes. */
	sched_clock_idle_sleep_event();
	if (khz) {
		struct cyc2ns *c = per_cpu_ptr(&cyc2ns, cpu);
		struct cyc2ns_data *data = cyc2ns_write_begin(c);
		u64 tsc_now = ::rdtsc();
		u64 ns_now = cycles_2_ns(tsc_now);
		u32 mul, shift;

		clocks_calc_mult_shift(&mul, &shift, (u32)khz, 1000000, 0);
		cyc2ns_fill(data, mul, shift, tsc_now, ns_now);
		cyc2ns_write_end(c, data);
	}
	sched_clock_idle_wakeup_event(0);
	local_irq_restore(flags);
}

} // namespace

extern "C" {

struct cyc2ns_data *cyc2ns_read_begin(void)
{
	preempt_disable_notrace();
	return cyc2ns_reader_begin(this_cpu_ptr(&cyc2ns));
}

void cyc2ns_read_end(struct cyc2ns_data *data)
{
	cyc2ns_reader_end(this_cpu_ptr(&cyc2ns), data);
	preempt_enable_no_resched_notrace();
}

u64 native_sched_clock(void)
{
	if (static_branch_likely(&__use_tsc)) {
		preempt_disable_notrace();
		u64 ns = cycles_2_ns(rdtsc_joined());
		preempt_enable_no_resched_notrace();
		return ns;
	}
	/* Jiffies resolution until the TSC is known (or when it is not used). */
	return (get_jiffies_64() - (u64)INITIAL_JIFFIES) * (1000000000ULL / HZ);
}

u64 native_sched_clock_from_tsc(u64 tsc)
{
	preempt_disable_notrace();
	u64 ns = cycles_2_ns(tsc);
	preempt_enable_no_resched_notrace();
	return ns;
}

/* The paravirtual time operation's clock: native_sched_clock unless a hypervisor's replaces it. */
u64 sched_clock(void)
{
	return paravirt_sched_clock();
}
EXPORT_SYMBOL(sched_clock);

int check_tsc_unstable(void)
{
	return READ_ONCE(tsc_unstable);
}
EXPORT_SYMBOL_GPL(check_tsc_unstable);

int recalibrate_cpu_khz(void)
{
	return -ENODEV;
}
EXPORT_SYMBOL(recalibrate_cpu_khz);

} // extern "C"

/* ---- Frequency measurement ---- */

extern "C" unsigned long native_calibrate_tsc(void)
{
	u32 eax_denominator, ebx_numerator, ecx_hz, edx;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return 0;
	if (boot_cpu_data.cpuid_level < 0x15)
		return 0;
	cpuid(0x15, &eax_denominator, &ebx_numerator, &ecx_hz, &edx);
	return khz_from_cpuid15(eax_denominator, ebx_numerator, ecx_hz, boot_cpu_data.x86_model);
}

extern "C" unsigned long native_calibrate_cpu(void)
{
	KernelHw hw{ is_hpet_enabled() != 0 };
	unsigned long flags, fast;

	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.cpuid_level >= 0x16) {
		u32 eax_base_mhz, ebx, ecx, edx;
		cpuid(0x16, &eax_base_mhz, &ebx, &ecx, &edx);
		if (eax_base_mhz)
			return (unsigned long)eax_base_mhz * 1000;
	}

	fast = cpu_khz_from_msr();
	if (fast)
		return fast;

	local_irq_save(flags);
	quick_pit_result q = quick_pit_calibrate(hw);
	local_irq_restore(flags);
	if (q.outcome == quick_pit::ok) {
		pr_info("Fast TSC calibration using PIT\n");
		return q.khz;
	}
	if (q.outcome == quick_pit::failed)
		pr_info("Fast TSC calibration failed\n");

	slow_cal_result r = slow_calibrate(hw);
	const char *ref = r.hpet ? "HPET" : "PMTIMER";
	switch (r.outcome) {
	case slow_cal::matches:
		pr_info("PIT calibration matches %s. %d loops\n", ref, r.rounds);
		break;
	case slow_cal::no_reference:
		pr_warn("Unable to calibrate against PIT\n");
		pr_notice("No reference (HPET/PMTIMER) available\n");
		break;
	case slow_cal::ref_failed:
		pr_warn("Unable to calibrate against PIT\n");
		pr_warn("HPET/PMTIMER calibration failed\n");
		break;
	case slow_cal::ref_only:
		pr_warn("Unable to calibrate against PIT\n");
		pr_info("using %s reference calibration\n", ref);
		break;
	case slow_cal::pit_only:
		pr_info("Using PIT calibration value\n");
		break;
	case slow_cal::pit_ref_failed:
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		break;
	case slow_cal::pit_deviates:
		pr_warn("PIT calibration deviates from %s: %lu %lu\n", ref, r.pit_min, r.ref_min);
		pr_info("Using PIT calibration value\n");
		break;
	}
	return r.khz;
}

/* ---- Stability ---- */

extern "C" void mark_tsc_unstable(const char *reason)
{
	/* Timer, work-queue and bring-up paths may race to report: only the first one acts. */
	if (AtomicRef(tsc_unstable).exchange(1, MemoryOrder::SeqCst))
		return;
	clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	if (clocksource_tsc.mult) {
		clocksource_mark_unstable(&clocksource_tsc);
	} else {
		/* Not registered yet: registration will see it. */
		clocksource_tsc.flags |= CS_FLAG_UNSTABLE;
		clocksource_tsc.rating = 0;
	}
}
EXPORT_SYMBOL_GPL(mark_tsc_unstable);

extern "C" int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || check_tsc_unstable())
		return 1;
	/*
	 * FIXME: a clustered-APIC box (apic_is_clustered_box) has
	 * unsynchronised TSCs -- that detection matches the machine by DMI,
	 * which is not built; no box is taken as clustered.
	 */
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (tsc_clocksource_reliable)
		return 0;
	/* Intel processors keep their TSCs in step; others may not, across packages. */
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && num_possible_cpus() > 1)
		return 1;
	return 0;
}

/* The TSC value at an always-running-timer value, for device time stamps taken by the ART. */
extern "C" struct system_counterval_t convert_art_to_tsc(u64 art)
{
	return { art_to_tsc(art, art_to_tsc_numerator, art_to_tsc_denominator, art_to_tsc_offset),
		 art_related_clocksource };
}
EXPORT_SYMBOL(convert_art_to_tsc);

/* ---- The clocksource ---- */

/* The monotonic clock's inline reading (kernel/time/timekeeping_read.h) does the same without the call. */
static u64 read_tsc(struct clocksource *cs)
{
	return rdtsc_ordered();
}

extern "C" {
constinit struct clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = { .vclock_mode = VCLOCK_TSC },
	.name = "tsc",
	.rating = 300,
	.flags = CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY,
};
}

static void tsc_refine_calibration_work(struct work_struct *work);
static constinit DECLARE_DELAYED_WORK(tsc_irqwork, tsc_refine_calibration_work);

static void tsc_register(void)
{
	if (boot_cpu_has(X86_FEATURE_ART))
		art_related_clocksource = &clocksource_tsc;
	clocksource_register_khz(&clocksource_tsc, tsc_khz);
}

/*
 * A second after boot, measure the TSC again against the reference over the
 * whole second: far more precise than the 10 ms windows of the boot
 * calibration. Then register the clocksource, refined or not.
 */
static void tsc_refine_calibration_work(struct work_struct *work)
{
	static bool started;
	static u64 tsc_start, ref_start;
	static bool hpet;
	KernelHw hw{ hpet };
	u64 tsc_stop, ref_stop;
	unsigned long freq;

	if (check_tsc_unstable())
		goto out;

	/*
	 * The work may have run late the first time (it is queued early in
	 * boot), so the second reading is taken a full second after the first.
	 * A separate flag marks the first run: a failed first reading (all
	 * ones) must not restart the measurement for ever.
	 */
	if (!started) {
		started = true;
		hpet = is_hpet_enabled() != 0;
		hw.use_hpet = hpet;
		queue_delayed_work(system_wq, &tsc_irqwork, HZ);
		tsc_start = tsc_read_refs(hw, &ref_start, hpet);
		return;
	}

	tsc_stop = tsc_read_refs(hw, &ref_stop, hpet);
	if (ref_start == ref_stop)
		goto out;
	if (tsc_start == ~0ULL || tsc_stop == ~0ULL)
		goto out;

	freq = calc_ref_khz(hw, hpet, tsc_start, tsc_stop, ref_start, ref_stop);
	if (freq == FAILED)
		goto out;
	/* More than 1 % off: keep what boot measured. */
	if ((freq > tsc_khz ? freq - tsc_khz : tsc_khz - freq) > tsc_khz / 100)
		goto out;

	tsc_khz = (unsigned int)freq;
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", (unsigned long)tsc_khz / 1000,
		(unsigned long)tsc_khz % 1000);
	lapic_update_tsc_freq();
out:
	tsc_register();
}

static int __init init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_disabled > 0 || !tsc_khz)
		return 0;

	if (tsc_clocksource_reliable)
		clocksource_tsc.flags &= ~CS_FLAG_MUST_VERIFY;
	if (check_tsc_unstable()) {
		clocksource_tsc.rating = 0;
		clocksource_tsc.flags &= ~CS_FLAG_CONTINUOUS;
	}
	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CS_FLAG_SUSPEND_NONSTOP;

	/* A TSC the processor vouches for needs no second measurement. */
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE)) {
		tsc_register();
		return 0;
	}
	queue_delayed_work(system_wq, &tsc_irqwork, 0);
	return 0;
}
device_initcall(init_tsc_clocksource);

/*
 * FIXME: cpufreq_register_tsc_scaling and its frequency-transition notifier
 * -- not built: a TSC whose rate follows the CPU frequency is left as
 * measured at boot. The emulated processor's TSC is not constant-rate and
 * never follows the test drivers' simulated changes, so the notifier would
 * rescale the clock of every boot that runs them.
 */

/* ---- Start-up ---- */

static void __init detect_art(void)
{
	u32 unused[2];

	if (boot_cpu_data.cpuid_level < 0x15)
		return;
	cpuid(0x15, &art_to_tsc_denominator, &art_to_tsc_numerator, &unused[0], &unused[1]);

	/* A hypervisor's ART is not the host's; without non-stop TSC the ratio does not hold. */
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) || !boot_cpu_has(X86_FEATURE_NONSTOP_TSC) ||
	    art_to_tsc_denominator < 1)
		return;
	if (rdmsrl_safe(MSR_IA32_TSC_ADJUST, &art_to_tsc_offset))
		return;
	setup_force_cpu_cap(X86_FEATURE_ART);
}

extern "C" void __init tsc_init(void)
{
	int cpu;

	/*
	 * Empty scaling records first, also when the TSC then turns out to be
	 * unusable: a later conversion (native_sched_clock_from_tsc) must find
	 * a record, not a null head.
	 */
	for_each_possible_cpu(cpu)
		cyc2ns_reset(per_cpu_ptr(&cyc2ns, cpu));

	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	cpu_khz = (unsigned int)x86_platform.calibrate_cpu();
	tsc_khz = (unsigned int)x86_platform.calibrate_tsc();
	reconcile_khz(&cpu_khz, &tsc_khz);

	if (!tsc_khz) {
		mark_tsc_unstable("could not calculate TSC khz");
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	pr_info("Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000,
		(unsigned long)cpu_khz % 1000);

	for_each_possible_cpu(cpu)
		set_cyc2ns_scale(tsc_khz, cpu);

	if (tsc_disabled > 0)
		return;
	tsc_disabled = 0;
	static_branch_inc(&__use_tsc);

	lpj_fine = (unsigned long)((u64)tsc_khz * 1000 / HZ);
	use_tsc_delay();

	if (unsynchronized_tsc())
		mark_tsc_unstable("TSCs unsynchronized");
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;

	detect_art();
}

/*
 * A processor need not time its delay loop when the answer is known: a
 * sibling with the same constant-rate TSC measured it, or the delay loop
 * counts TSC cycles, whose rate per tick the boot calibration of the TSC
 * already gave (lpj_fine). Timing it again on each processor only costs a
 * few ticks each and, under an emulator, gives noise.
 */
extern "C" unsigned long calibrate_delay_is_known(void)
{
	int cpu = (int)smp_processor_id();
	const struct cpumask *mask = topology_core_cpumask((unsigned int)cpu);
	unsigned long counter;

	if (tsc_disabled)
		return 0;
	if (cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC) && mask) {
		unsigned int sibling = (unsigned int)cpumask_any_but(mask, (unsigned int)cpu);

		if (sibling < nr_cpu_ids && cpu_data(sibling).loops_per_jiffy)
			return cpu_data(sibling).loops_per_jiffy;
	}
	if (lpj_fine && read_current_timer(&counter) == 0)
		return lpj_fine;
	return 0;
}

/* ---- Suspend ---- */

extern "C" void tsc_save_sched_clock_state(void)
{
	if (!sched_clock_stable())
		return;
	cyc2ns_suspend = sched_clock();
}

/*
 * The TSC may have been reset across suspend: move every CPU's offset so the
 * scheduler clock continues from the value saved at suspend.
 */
extern "C" void tsc_restore_sched_clock_state(void)
{
	unsigned long flags;
	u64 offset;
	int cpu;

	if (!sched_clock_stable())
		return;

	local_irq_save(flags);
	this_cpu_ptr(&cyc2ns)->data[0].cyc2ns_offset = 0;
	this_cpu_ptr(&cyc2ns)->data[1].cyc2ns_offset = 0;
	offset = cyc2ns_suspend - sched_clock();
	for_each_possible_cpu(cpu) {
		per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = offset;
		per_cpu(cyc2ns, cpu).data[1].cyc2ns_offset = offset;
	}
	local_irq_restore(flags);
}

/* ---- Boot options ---- */

static int __init notsc_setup(char *str)
{
	pr_warn("Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely\n");
	tsc_disabled = 1;
	return 1;
}
__setup("notsc", notsc_setup);

static int __init tsc_setup(char *str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	/* Other values are accepted and change nothing. */
	return 1;
}
__setup("tsc=", tsc_setup);
