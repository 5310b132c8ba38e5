/* The HPET driver against a modelled register block. */
#include <gtest/gtest.h>

#include "x86time_env.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/clockchips.h>
#include <varno/errno.h>
#include <varno/mc146818rtc.h>
#include <varno/bitops.h>
#include <varno/slab.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/processor.h>
#include <asm/time.h>
#include "host_unprefix.h"
#include <cstdio>
#include <vector>

namespace {

bool logged(const std::string &text)
{
	for (const auto &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

constexpr uint32_t LEGACY = HPET_ID_LEGSUP;

// The driver keeps its state in globals that outlive a test, so SetUp clears both the driver and
// the model. Tests with a table call it again for each case.
class Hpet : public ::testing::Test {
protected:
	void SetUp() override
	{
		hpet_model_run(false);
		// hpet_disable writes the saved configuration back to the registers, so it runs before the
		// model is replaced; afterwards it would put the old values into the new block.
		hpet_disable(); /* forget a previous test's block */
		x86time_env_reset();
		hpet_model() = HpetModel();
		boot_hpet_disable = false;
		hpet_legacy_int_enabled = false;
		hpet_verbose = false;
		// A refused block leaves this at 0, so every setup must give the address again.
		hpet_address = 0xfed00000;
		global_clock_event = nullptr;
		/* QEMU's block: 3 channels, legacy routing, 10 ns period. */
		hpet_model().reg(HPET_ID) = 0x8086a001 | (2 << HPET_ID_NUMBER_SHIFT) | LEGACY;
		// The period is in femtoseconds: 10,000,000 is 10 ns, or 100 MHz.
		hpet_model().reg(HPET_PERIOD) = 10000000;
		for (int n = 0; n < 3; n++)
			hpet_model().reg(HPET_Tn_CFG(n)) = HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP;
	}
	void TearDown() override { hpet_model_run(false); }

	/*
	 * hpet_enable with the counter moving. The driver watches it for 200,000
	 * TSC cycles; a loaded host may not run the counting thread in that
	 * window, so such a try starts again from the same register state.
	 */
	int enable_counting()
	{
		// hpet_enable changes the registers, so a retry needs this copy, including any firmware
		// bits a test has put in.
		HpetModel saved = hpet_model();
		for (int attempt = 0;; attempt++) {
			hpet_model_run(true);
			// volatile makes the loop below read the register afresh each time; the driver is
			// entered only once the counter is seen to move.
			volatile uint32_t *counter = &hpet_model().reg(HPET_COUNTER);
			uint32_t start = *counter;
			while (*counter == start)
				;
			int r = hpet_enable();
			hpet_model_run(false);
			// Only the stuck-counter message leads to another try; any other outcome is returned
			// at once. After 51 tries the failure itself is returned.
			if (attempt == 50 || !logged("HPET counter not counting. HPET disabled"))
				return r;
			// The failed try also zeroed hpet_address and left its log line, and that line would
			// make the next try look stuck too, so both are reset with the registers.
			hpet_model() = saved;
			hpet_address = 0xfed00000;
			host_log_reset();
			x86time_env().clocksources.clear();
		}
	}
};

TEST_F(Hpet, LegacyBlockBecomesClockSourceAndGlobalDevice)
{
	hpet_model().reg(HPET_CFG) = 0;
	ASSERT_EQ(enable_counting(), 1);
	// 10^15 fs per second / 10^7 fs per count = 10^8 counts per second.
	EXPECT_EQ(hpet_freq, 100000000ul);
	ASSERT_EQ(x86time_env().clocksources.size(), 1u);
	EXPECT_EQ(x86time_env().clocksources[0].name, "hpet");
	EXPECT_EQ(x86time_env().clocksources[0].freq, 100000000u);
	EXPECT_EQ(x86time_env().clocksources[0].rating, 250);
	ASSERT_EQ(x86time_env().clockevents.size(), 1u);
	EXPECT_EQ(x86time_env().clockevents[0].name, "hpet");
	EXPECT_EQ(x86time_env().ce_min_delta, 192u);
	EXPECT_EQ(x86time_env().ce_max_delta, 0x7fffffffu);
	EXPECT_EQ(global_clock_event, &hpet_clockevent);
	EXPECT_TRUE(is_hpet_enabled());
	EXPECT_EQ(hpet_model().reg(HPET_CFG), (uint32_t)(HPET_CFG_ENABLE | HPET_CFG_LEGACY));
	EXPECT_TRUE(logged("hpet clockevent registered"));
}

TEST_F(Hpet, BlocksThatCannotServeAreRefused)
{
	struct Case {
		const char *what;
		uint32_t period;
		uint32_t last;
		bool cfg_all_ones, counting;
		int result;
		bool clocksource;
		const char *message;
	};
	// Both period limits are inclusive: 100,000 fs is 0.1 ns and 100,000,000 fs is 100 ns. last is
	// the number of the last channel, so 0 describes a block with one channel, too few for use.
	const Case cases[] = {
		{ "shortest period", 100000, 2, false, true, 1, true, nullptr },
		{ "longest period", 100000000, 2, false, true, 1, true, nullptr },
		{ "period too short", 99999, 2, false, true, 0, false, nullptr },
		{ "period too long", 100000001, 2, false, true, 0, false, nullptr },
		{ "one channel", 10000000, 0, false, true, 0, false, nullptr },
		{ "config all ones", 10000000, 2, true, true, 0, false,
		  "HPET config register value = 0xFFFFFFFF. Disabling HPET" },
		{ "stuck counter", 10000000, 2, false, false, 0, false,
		  "HPET counter not counting. HPET disabled" },
	};
	for (const auto &c : cases) {
		SetUp();
		SCOPED_TRACE(c.what);
		hpet_model().reg(HPET_PERIOD) = c.period;
		hpet_model().reg(HPET_ID) = (c.last << HPET_ID_NUMBER_SHIFT) | LEGACY;
		if (c.cfg_all_ones)
			hpet_model().reg(HPET_CFG) = 0xFFFFFFFF;
		int r = c.counting ? enable_counting() : hpet_enable();
		EXPECT_EQ(r, c.result);
		EXPECT_EQ(!x86time_env().clocksources.empty(), c.clocksource);
		if (c.message)
			EXPECT_TRUE(logged(c.message));
		else if (!c.result)
			EXPECT_TRUE(host_log_texts().empty());
		if (!c.result) {
			EXPECT_EQ(hpet_address, 0ul);
			EXPECT_FALSE(hpet_model().mapped);
			EXPECT_EQ(global_clock_event, nullptr);
		}
	}
}

TEST_F(Hpet, WithoutLegacyRoutingOnlyTheClockSource)
{
	hpet_model().reg(HPET_ID) = 2 << HPET_ID_NUMBER_SHIFT;
	// The result 0 says that no legacy event device was set up, not that the block was refused:
	// the clock source is registered all the same.
	EXPECT_EQ(enable_counting(), 0);
	EXPECT_EQ(x86time_env().clocksources.size(), 1u);
	EXPECT_TRUE(x86time_env().clockevents.empty());
	EXPECT_FALSE(is_hpet_enabled());
}

TEST_F(Hpet, DisabledByOptionDoesNothing)
{
	boot_hpet_disable = true;
	EXPECT_EQ(enable_counting(), 0);
	EXPECT_FALSE(hpet_model().mapped);
	EXPECT_TRUE(x86time_env().clocksources.empty());
}

TEST_F(Hpet, FirmwareStateIsReportedAndRestored)
{
	hpet_model().reg(HPET_CFG) = HPET_CFG_ENABLE | 0x4;
	hpet_model().reg(HPET_Tn_CFG(1)) = HPET_TN_ENABLE | HPET_TN_LEVEL | 0x40 | HPET_TN_PERIODIC_CAP;
	ASSERT_EQ(enable_counting(), 1);
	EXPECT_TRUE(logged("HPET: Unrecognized bits 0x4 set in global cfg"));
	EXPECT_TRUE(logged("HPET: Unrecognized bits 0x40 set in cfg#1"));
	/* Interrupt enable and level trigger were cleared on the way in. */
	EXPECT_EQ(hpet_model().reg(HPET_Tn_CFG(1)) & (HPET_TN_ENABLE | HPET_TN_LEVEL), 0u);

	// Disabling puts back the values found at the start, even the enable and level bits that
	// hpet_enable had cleared on channel 1.
	hpet_disable();
	EXPECT_EQ(hpet_model().reg(HPET_Tn_CFG(1)), (uint32_t)(HPET_TN_ENABLE | HPET_TN_LEVEL | 0x40 |
							      HPET_TN_PERIODIC_CAP));
	EXPECT_EQ(hpet_model().reg(HPET_CFG), (uint32_t)(HPET_CFG_ENABLE | 0x4));
}

TEST_F(Hpet, EventsTooCloseAreReportedMissed)
{
	ASSERT_EQ(enable_counting(), 1);
	hpet_model().reg(HPET_COUNTER) = 0xfffffff0; /* the comparator wraps with the counter */
	const std::pair<unsigned long, int> cases[] = {
		{ 100, -ETIME }, { 127, -ETIME }, { 128, 0 }, { 200, 0 },
	};
	// The counter stands still, so the distance left is delta itself, and 128 is the first
	// accepted. The comparator is written even when -ETIME is returned: 0xfffffff0 + 100 wraps to
	// 0x54.
	for (const auto &[delta, result] : cases) {
		EXPECT_EQ(hpet_clockevent.set_next_event(delta, &hpet_clockevent), result) << delta;
		EXPECT_EQ(hpet_model().reg(HPET_T0_CMP), (uint32_t)(0xfffffff0u + delta));
	}
}

TEST_F(Hpet, PeriodicModeProgramsOneTick)
{
	ASSERT_EQ(enable_counting(), 1);
	// A counter other than 0 shows that the comparator register ends up with the period alone,
	// about 400,000, and not with counter plus period.
	hpet_model().reg(HPET_COUNTER) = 1000;
	EXPECT_EQ(hpet_clockevent.set_state_periodic(&hpet_clockevent), 0);
	uint32_t cfg = hpet_model().reg(HPET_T0_CFG);
	EXPECT_TRUE(cfg & HPET_TN_ENABLE);
	EXPECT_TRUE(cfg & HPET_TN_PERIODIC);
	EXPECT_TRUE(cfg & HPET_TN_32BIT);
	/* 4 ms at 100 MHz, rounded down by the conversion. */
	EXPECT_NEAR((double)hpet_model().reg(HPET_T0_CMP), 400000.0, 2.0);
	EXPECT_TRUE(hpet_model().reg(HPET_CFG) & HPET_CFG_ENABLE);

	EXPECT_EQ(hpet_clockevent.set_state_oneshot(&hpet_clockevent), 0);
	cfg = hpet_model().reg(HPET_T0_CFG);
	EXPECT_FALSE(cfg & HPET_TN_PERIODIC);
	EXPECT_TRUE(cfg & HPET_TN_ENABLE);
	EXPECT_EQ(hpet_clockevent.set_state_shutdown(&hpet_clockevent), 0);
	EXPECT_FALSE(hpet_model().reg(HPET_T0_CFG) & HPET_TN_ENABLE);
}

/* ---- the CMOS clock's interrupts on channel 1 ---- */

std::vector<int> rtc_reports;
void record_rtc(int flags, void *cookie)
{
	rtc_reports.push_back(flags);
}

class HpetRtc : public Hpet {
protected:
	void SetUp() override
	{
		Hpet::SetUp();
		ASSERT_EQ(enable_counting(), 1);
		// A second registration is refused with -EBUSY, so any handler left from before is dropped
		// first.
		hpet_unregister_irq_handler(nullptr);
		rtc_reports.clear();
		// From a counter of 0 the first comparator value equals the delta, which the tests below
		// use as the interval.
		hpet_model().reg(HPET_COUNTER) = 0;
		ASSERT_EQ(hpet_register_irq_handler(record_rtc), 0);
		host_log_reset();
	}
	void TearDown() override
	{
		hpet_mask_rtc_irq_bit(RTC_PIE | RTC_AIE | RTC_UIE);
		hpet_unregister_irq_handler(record_rtc);
		Hpet::TearDown();
	}
	/* One interrupt, with the counter just past the comparator. */
	void tick()
	{
		hpet_model().reg(HPET_COUNTER) = hpet_model().reg(HPET_T1_CMP) + 1;
		hpet_rtc_interrupt(8, nullptr);
	}
};

TEST_F(HpetRtc, OnlyOneHandler)
{
	EXPECT_EQ(hpet_register_irq_handler(record_rtc), -EBUSY);
}

TEST_F(HpetRtc, SlowPeriodicRatesCountAt64Hz)
{
	ASSERT_EQ(hpet_set_periodic_freq(2), 1);
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_PIE), 1);
	EXPECT_TRUE(hpet_model().reg(HPET_T1_CFG) & HPET_TN_ENABLE);
	uint32_t first = hpet_model().reg(HPET_T1_CMP);
	/* 1/64 s of counts. */
	EXPECT_NEAR((double)first, 100000000.0 / 64, 2.0);
	// 64 interrupts at 64 Hz are one second, and a 2 Hz rate reports on every 32nd, hence two
	// reports.
	for (int i = 0; i < 64; i++)
		tick();
	EXPECT_EQ(rtc_reports, (std::vector<int>{ 0x1c0, 0x1c0 }));
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(HpetRtc, FastPeriodicRatesProgramTheirOwnDelta)
{
	ASSERT_EQ(hpet_set_periodic_freq(1024), 1);
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_PIE), 1);
	uint32_t before = hpet_model().reg(HPET_T1_CMP);
	EXPECT_NEAR((double)before, 100000000.0 / 1024, 2.0);
	tick();
	EXPECT_NEAR((double)(hpet_model().reg(HPET_T1_CMP) - before), 100000000.0 / 1024, 2.0);
	EXPECT_EQ(rtc_reports, (std::vector<int>{ 0x1c0 }));
}

TEST_F(HpetRtc, LostInterruptsAreCountedAndReported)
{
	ASSERT_EQ(hpet_set_periodic_freq(1024), 1);
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_PIE), 1);
	uint32_t cmp = hpet_model().reg(HPET_T1_CMP);
	uint32_t delta = cmp;
	// The handler moves the comparator on by delta until it is ahead of the counter. cmp + delta,
	// + 2 delta and + 3 delta have passed, so it stops at cmp + 4 delta and counts three as lost.
	hpet_model().reg(HPET_COUNTER) = cmp + 3 * delta + 1;
	hpet_rtc_interrupt(8, nullptr);
	EXPECT_TRUE(logged("hpet1: lost 3 rtc interrupts"));
	EXPECT_EQ(hpet_model().reg(HPET_T1_CMP), cmp + 4 * delta);
}

TEST_F(HpetRtc, UpdateAndAlarm)
{
	auto &cmos = x86time_env().cmos;
	// The bytes are BCD, so this is 12:30:05, while hpet_set_alarm_time below takes plain binary
	// numbers.
	cmos[RTC_SECONDS] = 0x05;
	cmos[RTC_MINUTES] = 0x30;
	cmos[RTC_HOURS] = 0x12;
	cmos[RTC_DAY_OF_MONTH] = 1;
	cmos[RTC_MONTH] = 1;
	cmos[RTC_YEAR] = 0x24;

	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_UIE), 1);
	tick(); /* the first update only records the second */
	EXPECT_TRUE(rtc_reports.empty());
	tick(); /* same second */
	EXPECT_TRUE(rtc_reports.empty());
	cmos[RTC_SECONDS] = 0x06;
	tick();
	EXPECT_EQ(rtc_reports, (std::vector<int>{ 0x190 }));

	rtc_reports.clear();
	// Update reports are turned off so that the next change of second can only report the alarm.
	// The reports differ in one bit: 0x10 for an update, 0x20 for the alarm, 0x40 for the periodic
	// interrupt.
	ASSERT_EQ(hpet_mask_rtc_irq_bit(RTC_UIE), 1);
	ASSERT_EQ(hpet_set_alarm_time(12, 30, 7), 1);
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_AIE), 1);
	tick();
	EXPECT_TRUE(rtc_reports.empty());
	cmos[RTC_SECONDS] = 0x07;
	tick();
	EXPECT_EQ(rtc_reports, (std::vector<int>{ 0x1a0 }));

	/* No bit left: channel 1 stops. */
	ASSERT_EQ(hpet_mask_rtc_irq_bit(RTC_AIE), 1);
	EXPECT_FALSE(hpet_model().reg(HPET_T1_CFG) & HPET_TN_ENABLE);
}

TEST(HpetRtcOff, RefusedWithoutLegacyRouting)
{
	// With this flag off each call refuses in its own way: registration with -ENODEV, the rest
	// with 0, where the setters in the tests above return 1.
	hpet_legacy_int_enabled = false;
	EXPECT_EQ(hpet_register_irq_handler(record_rtc), -ENODEV);
	EXPECT_EQ(hpet_set_rtc_irq_bit(RTC_PIE), 0);
	EXPECT_EQ(hpet_set_periodic_freq(64), 0);
	EXPECT_EQ(hpet_rtc_timer_init(), 0);
	EXPECT_EQ(hpet_rtc_dropped_irq(), 0);
}

} // namespace

/*
 * Which channels become per-CPU MSI clock event devices: those legacy
 * routing leaves free, FSB-capable, never the last one, at most one per
 * possible CPU; none when the local timers never stop or MSI is off.
 */
TEST_F(Hpet, LateInitOffersFreeFsbChannelsPerCpu)
{
	struct Case {
		const char *name;
		unsigned int channels;
		bool legacy;
		uint32_t fsb;	/* channels with FSB delivery */
		unsigned int cpus;
		bool arat, msi_disable;
		std::vector<unsigned int> want;
	};
	// Legacy routing takes channels 0 and 1, and the last is left out: of eight, 2 to 6 remain; of
	// three, none. Without legacy routing, four channels give 0 to 2. The mask 0x28 has bits 3 and
	// 5 set.
	const Case cases[] = {
		{ "8 channels with legacy", 8, true, 0xff, 64, false, false, { 2, 3, 4, 5, 6 } },
		{ "fewer CPUs than channels", 8, true, 0xff, 2, false, false, { 2, 3 } },
		{ "without legacy from channel 0", 4, false, 0xff, 64, false, false, { 0, 1, 2 } },
		{ "only FSB-capable channels", 8, true, 0x28, 64, false, false, { 3, 5 } },
		{ "QEMU's three channels", 3, true, 0x7, 64, false, false, {} },
		{ "local timers never stop", 8, true, 0xff, 64, true, false, {} },
		{ "MSI disabled by a quirk", 8, true, 0xff, 64, false, true, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		hpet_model().reg(HPET_ID) = 0x80862001 | ((c.channels - 1) << HPET_ID_NUMBER_SHIFT) | (c.legacy ? LEGACY : 0);
		for (unsigned int n = 0; n < c.channels; n++)
			hpet_model().reg(HPET_Tn_CFG(n)) = HPET_TN_PERIODIC_CAP | ((c.fsb >> n) & 1 ? HPET_TN_FSB_CAP : 0);
		ASSERT_EQ(enable_counting(), c.legacy ? 1 : 0);
		x86time_env().possible_cpus = c.cpus;
		if (c.arat)
			set_bit(X86_FEATURE_ARAT, (unsigned long *)boot_cpu_data.x86_capability);
		hpet_msi_disable = c.msi_disable;

		EXPECT_EQ(hpet_late_init(), 0);

		EXPECT_EQ(x86time_env().hpet_msi_channels, c.want);
		/* The device gets every channel but 0, 1 and the per-CPU ones, with their interrupts. */
		unsigned int reserved = 0x3;
		for (unsigned int ch : c.want)
			reserved |= 1u << ch;
		EXPECT_EQ(x86time_env().hpet_allocs, 1);
		EXPECT_EQ(x86time_env().hpet_alloc_state, reserved);
		ASSERT_EQ(x86time_env().hpet_alloc_irqs.size(), c.channels);
		std::vector<unsigned int> irqs(c.channels, 0);
		// Channels 0 and 1 have the legacy interrupts 2 and 8 unless they are offered per CPU; the
		// loop below then overwrites them with 24 and 25.
		irqs[0] = 2;
		irqs[1] = 8;
		for (unsigned int ch : c.want)
			irqs[ch] = 24 + ch;
		EXPECT_EQ(x86time_env().hpet_alloc_irqs, irqs);
		// This tells whether the driver looks for channels at all: with three channels it finds
		// none, yet the interrupt domain and the CPU states are still set up.
		const bool used = !c.arat && !c.msi_disable;
		EXPECT_EQ(x86time_env().hpet_domains_created, used ? 1 : 0);
		if (used) {
			unsigned int valid = 0;
			for (unsigned int i = 0; i < hpet_num_timers; i++) {
				// Unfilled entries are skipped, so valid is the index into the expected list, and
				// its final value shows that none is missing.
				if (!(hpet_devs[i].flags & HPET_DEV_VALID))
					continue;
				EXPECT_EQ(hpet_devs[i].num, c.want[valid]);
				EXPECT_EQ(hpet_devs[i].irq, 24 + c.want[valid]);
				EXPECT_EQ(hpet_devs[i].flags, (unsigned)(HPET_DEV_VALID | HPET_DEV_FSB_CAP | HPET_DEV_PERI_CAP));
				valid++;
			}
			EXPECT_EQ(valid, c.want.size());
			char line[96];
			snprintf(line, sizeof(line), "HPET: %u timers in total, %zu timers will be used for per-cpu timer",
				 c.channels, c.want.size());
			EXPECT_TRUE(logged(line));
			const std::vector<std::string> states = { "AP_X86_HPET_ONLINE", "X86_HPET_DEAD" };
			EXPECT_EQ(x86time_env().cpuhp_states, states);
		} else {
			EXPECT_TRUE(x86time_env().cpuhp_states.empty());
		}

		// The array and the flags outlive a case, so they are freed and cleared here. The pointer
		// and the count go together, since the count bounds the loop over the array.
		kfree(hpet_devs);
		hpet_devs = nullptr;
		hpet_num_timers = 0;
		hpet_domain = nullptr;
		hpet_msi_disable = false;
		clear_bit(X86_FEATURE_ARAT, (unsigned long *)boot_cpu_data.x86_capability);
	}
}
