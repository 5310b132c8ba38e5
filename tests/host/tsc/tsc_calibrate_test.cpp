#include <gtest/gtest.h>
#include <cmath>

#include "host_prefix.h"
#include <asm/processor.h>
#include <asm/tsc.h>
#include "tsc_calc.h"
#include "host_unprefix.h"
#include "pit_model.h"

using namespace tsc_calc;

/* What tsc_msr.cpp reads and writes besides the registers. */
struct cpuinfo_x86 boot_cpu_data;
unsigned int lapic_timer_frequency;

namespace {

double rel_err(double got, double want) { return std::fabs(got - want) / want; }

TEST(TscKhz, ReconcileTable)
{
	struct Case {
		const char *what;
		unsigned int cpu, tsc, want_cpu, want_tsc;
	} cases[] = {
		{ "20 % apart: the TSC figure wins", 2400000, 2000000, 2000000, 2000000 },
		{ "5 % apart: both kept", 2100000, 2000000, 2100000, 2000000 },
		{ "exactly 10 %: both kept", 2200000, 2000000, 2200000, 2000000 },
		{ "cpu below tsc by more than 10 %", 1000000, 2000000, 2000000, 2000000 },
		{ "no TSC figure: the processor's", 2400000, 0, 2400000, 2400000 },
		{ "neither known", 0, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		unsigned int cpu = c.cpu, tsc = c.tsc;
		reconcile_khz(&cpu, &tsc);
		EXPECT_EQ(cpu, c.want_cpu) << c.what;
		EXPECT_EQ(tsc, c.want_tsc) << c.what;
	}
}

TEST(TscKhz, Cpuid15Table)
{
	struct Case {
		const char *what;
		u32 den, num, hz;
		u8 model;
		unsigned long want;
	} cases[] = {
		{ "crystal given", 2, 176, 24000000, 0x55, 2112000 },
		{ "no crystal: Skylake client 24 MHz", 2, 200, 0, 0x5e, 2400000 },
		{ "no crystal: Kaby Lake 24 MHz", 2, 184, 0, 0x9e, 2208000 },
		{ "no crystal: Denverton 25 MHz", 1, 88, 0, 0x5f, 2200000 },
		{ "no crystal: Goldmont 19.2 MHz", 1, 62, 0, 0x5c, 1190400 },
		{ "no crystal, unknown model", 2, 200, 0, 0x3c, 0 },
		{ "zero denominator", 0, 200, 24000000, 0x5e, 0 },
		{ "zero numerator", 2, 0, 24000000, 0x5e, 0 },
	};
	for (const Case &c : cases)
		EXPECT_EQ(khz_from_cpuid15(c.den, c.num, c.hz, c.model), c.want) << c.what;
}

TEST(TscKhz, MsrTable)
{
	struct Case {
		const char *what;
		u8 model;
		msr_freq_regs regs;
		unsigned long want_khz;
		u32 want_bus;
	} cases[] = {
		{ "Penwell: ratio from performance status, bus ID 5", 0x27,
		  { 0, (u64)20 << 40, 5 }, 1996800, 99840 },
		{ "Penwell: only bits 40..44 are the ratio", 0x27,
		  { 0xff00, ((u64)0xe0 | 20) << 40, 0xfd }, 1996800, 99840 },
		{ "Merrifield: ratio from platform info", 0x4a, { (u64)16 << 8, 0, 1 }, 1600000, 100000 },
		{ "Airmont: bus ID 7", 0x4c, { (u64)24 << 8, 0, 7 }, 2133600, 88900 },
		{ "Silvermont: bus ID 0 is 83.3 MHz", 0x37, { (u64)22 << 8, 0, 0 }, 1832600, 83300 },
	};
	for (const Case &c : cases) {
		const freq_desc *d = find_freq_desc(6, c.model);
		ASSERT_NE(d, nullptr) << c.what;
		EXPECT_EQ((unsigned long)bus_khz_from_msrs(*d, c.regs) * ratio_from_msrs(*d, c.regs), c.want_khz)
			<< c.what;
		EXPECT_EQ(bus_khz_from_msrs(*d, c.regs), c.want_bus) << c.what;
	}
	EXPECT_EQ(find_freq_desc(6, 0x3c), nullptr);
	EXPECT_EQ(find_freq_desc(15, 0x27), nullptr);
}

TEST(TscKhz, MsrMethodOnlyForKnownIntelModels)
{
	/* Neither case may touch a register: the host would fault on one. */
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	boot_cpu_data.x86 = 6;
	boot_cpu_data.x86_model = 0x27;
	EXPECT_EQ(cpu_khz_from_msr(), 0UL);
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	boot_cpu_data.x86_model = 0x3c;
	EXPECT_EQ(cpu_khz_from_msr(), 0UL);
}

TEST(TscArt, ConversionDoesNotOverflow)
{
	struct Case {
		u64 art;
		u32 num, den;
		u64 offset;
	} cases[] = {
		{ 1000, 176, 2, 0 },
		{ 1ULL << 60, 200, 2, 0 },
		{ (1ULL << 62) + 12345, 183, 7, 99 },
		{ 7, 3, 7, 5 },
	};
	for (const Case &c : cases) {
		unsigned __int128 exact = (unsigned __int128)c.art * c.num / c.den + c.offset;
		EXPECT_EQ(art_to_tsc(c.art, c.num, c.den, c.offset), (u64)exact) << c.art;
	}
}

TEST(TscReference, HpetAndPmTimerTable)
{
	/* 2.5 GHz over 10 ms: 25,000,000 TSC cycles. */
	const u64 dtsc = 25000000ULL * 1000000ULL;
	struct Case {
		const char *what;
		bool hpet;
		u64 r1, r2;
		unsigned long want; /* kHz, FAILED for a failure */
	} cases[] = {
		/* 143,182 HPET ticks of 69,841,279 fs = 9,999,... ns */
		{ "HPET", true, 1000, 1000 + 143182, 2500000 },
		{ "HPET wrapped", true, 0xffffff00ULL, (0xffffff00ULL + 143182) & 0xffffffffULL, 2500000 },
		{ "PM timer", false, 100, 100 + 35795, 2500000 },
		{ "PM timer wrapped", false, 0xfffff0, (0xfffff0 + 35795) & 0xffffff, 2500000 },
		{ "PM timer absent", false, 0, 0, FAILED },
		{ "HPET that did not move far enough for a nanosecond", true, 5, 5, FAILED },
	};
	for (const Case &c : cases) {
		unsigned long got = c.hpet ? calc_hpet_ref(dtsc, c.r1, c.r2, 69841279) : calc_pmtimer_ref(dtsc, c.r1, c.r2);
		if (c.want == FAILED)
			EXPECT_EQ(got, FAILED) << c.what;
		else
			EXPECT_LT(rel_err((double)got, (double)c.want), 1e-4) << c.what << ": " << got;
	}
}

TEST(TscQuickPit, MeasuresTheModelledCounter)
{
	struct Case {
		double tsc_hz;
		u64 port_cost_ns;
	} cases[] = { { 2.5e9, 1000 }, { 3.0e9, 500 }, { 1.0e9, 1500 } };
	for (const Case &c : cases) {
		PitModel m;
		m.tsc_hz = c.tsc_hz;
		m.port_cost_ns = c.port_cost_ns;
		quick_pit_result r = quick_pit_calibrate(m);
		ASSERT_EQ(r.outcome, quick_pit::ok) << c.tsc_hz;
		/* Done within 500 ppm, as soon as the uncertainty allows. */
		EXPECT_LT(rel_err((double)r.khz, c.tsc_hz / 1000), 5e-4) << c.tsc_hz << " -> " << r.khz;
		EXPECT_GE(r.steps, 1);
		EXPECT_LE(r.steps, QUICK_PIT_ITERATIONS);
		ASSERT_EQ(m.latches.size(), 1u);
		EXPECT_EQ(m.latches[0], 0xffffu);
	}
}

TEST(TscQuickPit, SlowPortsFail)
{
	/* 40 µs per read pair: too few reads of each high byte to find its edge. */
	PitModel m;
	m.port_cost_ns = 20000;
	EXPECT_EQ(quick_pit_calibrate(m).outcome, quick_pit::failed);
}

TEST(TscSlowPit, PitLoopTable)
{
	struct Case {
		const char *what;
		u64 port_cost_ns;
		u32 latch;
		unsigned long ms;
		int loopmin;
		bool ok;
	} cases[] = {
		{ "10 ms window", 1000, CAL_LATCH, 10, 1000, true },
		{ "50 ms window", 1000, CAL2_LATCH, 50, 5000, true },
		{ "too few reads in 10 ms", 20000, CAL_LATCH, 10, 1000, false },
	};
	for (const Case &c : cases) {
		PitModel m;
		m.port_cost_ns = c.port_cost_ns;
		unsigned long khz = pit_calibrate_tsc(m, c.latch, c.ms, c.loopmin);
		if (!c.ok) {
			EXPECT_EQ(khz, FAILED) << c.what;
			continue;
		}
		EXPECT_LT(rel_err((double)khz, 2500000.0), 2e-3) << c.what << ": " << khz;
	}
}

/*
 * A host stall at an edge of the PIT window (right after the count is
 * loaded, or in the port read under way when the output rises) takes the
 * stalled time out of the measured window without lengthening any interval
 * between two reads inside the loop. Such a round has to fail, not report
 * a fraction of the frequency.
 */
TEST(TscSlowPit, StallAtAWindowEdgeFailsTheRound)
{
	struct Case {
		const char *what;
		uint64_t after_load_ns, across_rise_ns;
		u32 latch;
		unsigned long ms;
		int loopmin;
	} cases[] = {
		{ "stopped 9 ms right after the count was loaded", 9000000, 0, CAL_LATCH, 10, 1000 },
		{ "stopped 9 ms in the read across the output's rise", 0, 9000000, CAL_LATCH, 10, 1000 },
		{ "stopped 45 ms after the load, 50 ms window", 45000000, 0, CAL2_LATCH, 50, 5000 },
		{ "stopped 45 ms across the rise, 50 ms window", 0, 45000000, CAL2_LATCH, 50, 5000 },
		{ "stopped 20 us across the rise", 0, 20000, CAL_LATCH, 10, 1000 },
	};
	for (const Case &c : cases) {
		PitModel m;
		m.port_cost_ns = 500;
		m.stall_after_load_ns = c.after_load_ns;
		m.stall_across_rise_ns = c.across_rise_ns;
		EXPECT_EQ(pit_calibrate_tsc(m, c.latch, c.ms, c.loopmin), FAILED) << c.what;
	}
}

/*
 * The boot seen under a loaded host: a first round stalled at its window's
 * edge must not leave its too-low figure as the PIT minimum, which then
 * deviated from the HPET in every later round and was used anyway.
 */
TEST(TscSlowPit, StalledFirstRoundDoesNotOutvoteTheHpet)
{
	struct Case {
		const char *what;
		uint64_t after_load_ns, across_rise_ns;
	} cases[] = {
		{ "after the load", 9400000, 0 },
		{ "across the rise", 0, 9400000 },
	};
	for (const Case &c : cases) {
		PitModel m;
		m.have_hpet = true;
		m.port_cost_ns = 300;
		m.stall_after_load_ns = c.after_load_ns;
		m.stall_across_rise_ns = c.across_rise_ns;
		slow_cal_result r = slow_calibrate(m);
		EXPECT_EQ(r.outcome, slow_cal::matches) << c.what << ": PIT " << r.pit_min << " HPET " << r.ref_min;
		EXPECT_EQ(r.rounds, 2) << c.what;
		EXPECT_LT(rel_err((double)r.khz, 2500000.0), 1e-3) << c.what << ": " << r.khz;
	}
}

TEST(TscSlowPit, OutcomeTable)
{
	struct Case {
		const char *what;
		bool hpet, pm;
		u64 port_cost_ns, ref_cost_ns;
		slow_cal outcome;
		int rounds;
		bool want_zero;
	} cases[] = {
		{ "PIT and PM timer agree on the first round", false, true, 1000, 1000, slow_cal::matches, 1, false },
		{ "PIT and HPET agree", true, false, 1000, 1000, slow_cal::matches, 1, false },
		{ "no reference: PIT value", false, false, 1000, 1000, slow_cal::pit_only, 3, false },
		{ "every reference read disturbed", false, true, 1000, 100000, slow_cal::pit_ref_failed, 3, false },
		{ "PIT too slow, reference used", false, true, 20000, 1000, slow_cal::ref_only, 3, false },
		{ "PIT too slow, no reference", false, false, 20000, 1000, slow_cal::no_reference, 3, true },
		{ "PIT too slow, reference disturbed", false, true, 20000, 100000, slow_cal::ref_failed, 3, true },
	};
	for (const Case &c : cases) {
		PitModel m;
		m.have_hpet = c.hpet;
		m.have_pm = c.pm;
		m.port_cost_ns = c.port_cost_ns;
		m.ref_read_cost_ns = c.ref_cost_ns;
		slow_cal_result r = slow_calibrate(m);
		EXPECT_EQ(r.outcome, c.outcome) << c.what;
		EXPECT_EQ(r.rounds, c.rounds) << c.what;
		if (c.want_zero)
			EXPECT_EQ(r.khz, 0UL) << c.what;
		else
			EXPECT_LT(rel_err((double)r.khz, 2500000.0), 1e-2) << c.what << ": " << r.khz;
	}
}

TEST(TscSlowPit, FailingPitGetsTheLongerWindowForTheLastRound)
{
	PitModel m;
	m.port_cost_ns = 20000;
	slow_calibrate(m);
	ASSERT_EQ(m.latches.size(), 3u);
	EXPECT_EQ(m.latches[0], CAL_LATCH);
	EXPECT_EQ(m.latches[1], CAL_LATCH);
	EXPECT_EQ(m.latches[2], CAL2_LATCH);
	EXPECT_EQ(CAL_LATCH, 11931u);
	EXPECT_EQ(CAL2_LATCH, 59659u);
}

TEST(TscSlowPit, DeviatingPitIsStillUsed)
{
	/* A reference running 20 % fast makes the two disagree. */
	struct FastPm : PitModel {
		uint32_t pm_timer()
		{
			now_ns += ref_read_cost_ns;
			return (uint32_t)((uint64_t)((double)now_ns * 3579545.0 * 1.2 / 1e9) & 0xffffff);
		}
	} f;
	slow_cal_result r = slow_calibrate(f);
	EXPECT_EQ(r.outcome, slow_cal::pit_deviates);
	EXPECT_LT(rel_err((double)r.khz, 2500000.0), 2e-3);
	EXPECT_LT(rel_err((double)r.ref_min, 2500000.0 / 1.2), 1e-2);
}

TEST(TscReference, DisturbedReadsGiveUpAfterFiveTries)
{
	PitModel m;
	m.ref_read_cost_ns = 100000; /* 250,000 cycles at 2.5 GHz: more than an SMI's allowance */
	u64 ref;
	u64 before = m.now_ns;
	EXPECT_EQ(tsc_read_refs(m, &ref, false), ~0ULL);
	EXPECT_EQ((m.now_ns - before) / 100000, (u64)REF_READ_RETRIES);
	m.ref_read_cost_ns = 1000;
	EXPECT_NE(tsc_read_refs(m, &ref, false), ~0ULL);
}

} // namespace
