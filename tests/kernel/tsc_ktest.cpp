/*
 * The time-stamp counter in the running kernel: its measured frequency
 * against the ACPI PM timer, the scheduler clock built on it, the per-CPU
 * scaling record, the "tsc" clocksource, and the "tsc=" / "notsc" options
 * (each case checks what the boot's own command line asked for).
 */
#include <varno/ktest.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/clocksource.h>
#include <varno/acpi_pmtmr.h>
#include <varno/sched/clock.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/tsc.h>

extern "C" struct clocksource clocksource_tsc;

namespace {

bool notsc(void)
{
	return cmdline_find_option_bool(boot_command_line, "notsc") > 0;
}

/* No frequency found: the TSC is unstable and the scheduler clock counts jiffies. */
bool fallback(void)
{
	return notsc() || !tsc_khz;
}

bool tsc_reliable_option(void)
{
	return strstr(boot_command_line, "tsc=reliable") != nullptr;
}

void frequency_was_measured(struct ktest *t)
{
	KTEST_ASSERT(t, boot_cpu_has(X86_FEATURE_TSC));
	if (!tsc_khz) {
		/* Every calibration failed: the TSC must be out of use. */
		KTEST_EXPECT(t, check_tsc_unstable());
		KTEST_EXPECT(t, !sched_clock_stable());
		return;
	}
	KTEST_EXPECT(t, tsc_khz > 100000);   /* above 100 MHz */
	KTEST_EXPECT(t, tsc_khz < 20000000); /* below 20 GHz */
	KTEST_EXPECT(t, cpu_khz != 0);
	if (notsc())
		return;
	/*
	 * The delay calibration adopted the boot figure; the refinement a
	 * second later may have moved tsc_khz by up to 1 %.
	 */
	u64 want = (u64)tsc_khz * 1000 / HZ;
	u64 diff = lpj_fine > want ? lpj_fine - want : want - lpj_fine;
	KTEST_EXPECT(t, diff * 100 <= want);
	/* The boot processor's figure; the others calibrate (or adopt a sibling's) on start-up. */
	KTEST_EXPECT(t, per_cpu(cpu_loops_per_jiffy, 0) == lpj_fine || preset_lpj);
}

/*
 * Count TSC cycles across about 100 ms of the PM timer (3,579,545 Hz): the
 * rate must agree with tsc_khz. Both follow real time under emulation, so a
 * descheduled virtual CPU stretches both windows alike, except when the
 * host stops it between reading one counter and the other: such a
 * measurement is taken again, up to three times (a wrong calibration is
 * wrong in every one).
 */
void frequency_matches_the_pm_timer(struct ktest *t)
{
	if (!pmtmr_ioport)
		KTEST_SKIP(t, "no PM timer");
	if (!tsc_khz)
		KTEST_SKIP(t, "no TSC frequency");
	constexpr u32 TICKS = 357954; /* 100 ms */
	u64 khz = 0, diff = 0;
	for (int attempt = 0; attempt < 3; attempt++) {
		u32 p0 = acpi_pm_read_early();
		u64 t0 = rdtsc_ordered();
		u32 p1;
		do {
			p1 = acpi_pm_read_early();
		} while (((p1 - p0) & ACPI_PM_MASK) < TICKS);
		u64 t1 = rdtsc_ordered();
		u64 pm_ns = (u64)((p1 - p0) & ACPI_PM_MASK) * 1000000000ULL / PMTMR_TICKS_PER_SEC;
		khz = (t1 - t0) * 1000000ULL / pm_ns;
		diff = khz > tsc_khz ? khz - tsc_khz : tsc_khz - khz;
		if (diff * 20 <= tsc_khz)
			break;
	}
	if (diff * 20 > tsc_khz)
		ktest_fail(t, __FILE__, __LINE__, "PM timer says %llu kHz, tsc_khz %u", (unsigned long long)khz,
			   tsc_khz);
}

void sched_clock_follows_the_tsc(struct ktest *t)
{
	if (fallback()) {
		/* Jiffies resolution: whole ticks since boot. */
		KTEST_EXPECT(t, native_sched_clock() % (1000000000ULL / HZ) == 0);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	u64 c0 = rdtsc_ordered();
	u64 s0 = native_sched_clock();
	u64 c1 = c0;
	while (c1 - c0 < (u64)tsc_khz * 20) /* 20 ms of cycles */
		c1 = rdtsc_ordered();
	u64 s1 = native_sched_clock();
	local_irq_restore(flags);

	/* Conversions of the two counter values: 20 ms by tsc_khz, to 0.1 %. */
	u64 a = native_sched_clock_from_tsc(c0), b = native_sched_clock_from_tsc(c1);
	u64 want = (c1 - c0) * 1000000ULL / tsc_khz;
	u64 got = b - a;
	u64 diff = got > want ? got - want : want - got;
	if (diff > want / 1000 + 1000)
		ktest_fail(t, __FILE__, __LINE__, "%llu cycles gave %llu ns, want %llu", (unsigned long long)(c1 - c0),
			   (unsigned long long)got, (unsigned long long)want);
	/* The clock read between the counter reads lies between their conversions. */
	KTEST_EXPECT(t, a <= s0 && s0 <= b);
	KTEST_EXPECT(t, b <= s1);
}

void scaling_record_halves_match_the_clock(struct ktest *t)
{
	if (fallback())
		KTEST_SKIP(t, "TSC not used for the scheduler clock");
	unsigned long flags;
	local_irq_save(flags);
	u64 tsc = rdtsc();
	struct cyc2ns_data *d = cyc2ns_read_begin();
	u64 ns = d->cyc2ns_offset + (u64)(((unsigned __int128)tsc * d->cyc2ns_mul) >> d->cyc2ns_shift);
	u32 shift = d->cyc2ns_shift, count = d->__count;
	cyc2ns_read_end(d);
	local_irq_restore(flags);
	KTEST_EXPECT(t, ns == native_sched_clock_from_tsc(tsc));
	KTEST_EXPECT(t, shift <= 31);
	KTEST_EXPECT(t, count >= 1);
	KTEST_EXPECT(t, d->__count == count - 1);
}

void options_act(struct ktest *t)
{
	KTEST_EXPECT(t, !!tsc_clocksource_reliable == (tsc_reliable_option() ||
						       boot_cpu_has(X86_FEATURE_TSC_RELIABLE)));
	KTEST_EXPECT(t, recalibrate_cpu_khz() == -19);
}

/* Registered by the device initcall or by the refinement a second later. */
void clocksource_registered(struct ktest *t)
{
	if (fallback()) {
		KTEST_EXPECT(t, clocksource_tsc.mult == 0);
		return;
	}
	for (int i = 0; i < 300 && !READ_ONCE(clocksource_tsc.mult); i++)
		msleep(10);
	KTEST_ASSERT(t, clocksource_tsc.mult != 0);
	bool must_verify = clocksource_tsc.flags & CS_FLAG_MUST_VERIFY;
	KTEST_EXPECT(t, must_verify == !tsc_clocksource_reliable);
	if (check_tsc_unstable()) {
		KTEST_EXPECT(t, clocksource_tsc.rating == 0);
		return;
	}
	KTEST_EXPECT(t, clocksource_tsc.rating == 300);
	/*
	 * A TSC that must be verified becomes eligible once the watchdog has
	 * compared it (every half second); it is chosen then, and the boot test
	 * looks for the switch in the log.
	 */
	constexpr unsigned long SETTLED = CS_FLAG_VALID_FOR_HRES | CS_FLAG_UNSTABLE;
	for (int i = 0; i < 300 && !(READ_ONCE(clocksource_tsc.flags) & SETTLED); i++)
		msleep(10);
	/* Either verified, or demoted by the watchdog (whose judgement this suite does not test). */
	KTEST_EXPECT(t, clocksource_tsc.flags & SETTLED);
	msleep(100);
}

} // namespace

KTEST_SUITE(tsc,
	    KTEST_CASE(frequency_was_measured),
	    KTEST_CASE(frequency_matches_the_pm_timer),
	    KTEST_CASE(sched_clock_follows_the_tsc),
	    KTEST_CASE(scaling_record_halves_match_the_clock),
	    KTEST_CASE(options_act),
	    KTEST_CASE(clocksource_registered));
