/* The ACPI PM timer's checks and registration, and the PIT's port programming. */
#include <gtest/gtest.h>

#include "x86time_env.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/acpi_pmtmr.h>
#include <varno/clockchips.h>
#include <varno/errno.h>
#include <varno/i8253.h>
#include <varno/pci.h>
#include "host_unprefix.h"

namespace {

using Outs = std::vector<std::pair<uint16_t, uint8_t>>;

// The whole captured line must match, not a part of it, so changing one character of a driver
// message fails the tests that name it.
bool logged(const std::string &text)
{
	for (const auto &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

// The tests script the port through pm_values, the readings it hands out in order, and count the
// accesses in pm_reads. Each test starts with a timer present and the acpi_pm_good option off.
class PmTimer : public ::testing::Test {
protected:
	void SetUp() override
	{
		x86time_env_reset();
		pmtmr_ioport = x86time_env().pm_port;
		acpi_pm_good = 0;
	}

	/* Ten checks that each see the counter move forward. */
	static void good_checks(std::deque<uint32_t> &v, size_t from)
	{
		// Every pair steps forward by 7: i = 2 gives 0x200, then 0x207. A test that writes its own
		// first pair passes 1 as from and gets the other nine pairs, 18 readings.
		for (uint32_t i = (uint32_t)from; i < 10; i++) {
			v.push_back(0x100 * i);
			v.push_back(0x100 * i + 7);
		}
	}
};

TEST_F(PmTimer, VerifiedReadRetriesUntilThreeReadsAgree)
{
	/* 10, 5, 20: the first lies between the others out of order. */
	x86time_env().pm_values = { 10, 5, 20, 100, 101, 102 };
	// The second triple is in order, so its middle reading, 101, is the result. Two rounds of
	// three make the six port reads.
	EXPECT_EQ(acpi_pm_read_verified(), 101u);
	EXPECT_EQ(x86time_env().pm_reads, 6);
}

TEST_F(PmTimer, CalibrationReadIsTheVerifiedOne)
{
	/* A timer that does not latch: the first reading is torn, the calibrations must not take it. */
	x86time_env().pm_values = { 10, 5, 20, 100, 101, 102 };
	EXPECT_EQ(acpi_pm_read_early(), 101u);
	EXPECT_EQ(x86time_env().pm_reads, 6);
}

TEST_F(PmTimer, ReadsOnlyTheLow24Bits)
{
	// The single queued value answers all the reads here, so the three readings of the early read
	// are equal and count as agreeing.
	x86time_env().pm_values = { 0x123456 };
	EXPECT_EQ(acpi_pm_read(nullptr), 0x123456u);
	EXPECT_EQ(acpi_pm_read_early(), 0x123456u);
	pmtmr_ioport = 0;
	EXPECT_EQ(acpi_pm_read_early(), 0u);
}

TEST_F(PmTimer, NoPortNoClockSource)
{
	pmtmr_ioport = 0;
	EXPECT_EQ(init_acpi_pm_clocksource(), -ENODEV);
	EXPECT_TRUE(x86time_env().clocksources.empty());
}

TEST_F(PmTimer, AWrapCountsAsMovingForward)
{
	auto &v = x86time_env().pm_values;
	// The second reading is smaller, but across the 24-bit wrap it is 5 counts ahead. The refused
	// pair 0x2000, 0x1000 in the next test shows that not just any smaller reading passes as a
	// wrap.
	v = { 0xfffffe, 0x000003 };
	good_checks(v, 1);

	EXPECT_EQ(init_acpi_pm_clocksource(), 0);
	ASSERT_EQ(x86time_env().clocksources.size(), 1u);
	EXPECT_EQ(x86time_env().clocksources[0].name, "acpi_pm");
	EXPECT_EQ(x86time_env().clocksources[0].freq, 3579545u);
	EXPECT_EQ(pmtmr_ioport, x86time_env().pm_port);
}

TEST_F(PmTimer, BadTimersAreDisabled)
{
	struct Case {
		std::deque<uint32_t> values;
		int result;
		const char *message;
	};
	const Case cases[] = {
		{ { 0x002000, 0x001000 }, -EINVAL,
		  "PM-Timer had inconsistent results: 0x2000, 0x1000 - aborting." },
		{ { 0x000123 }, -ENODEV, "PM-Timer failed consistency check  (0x123) - aborting." },
	};
	for (const auto &c : cases) {
		// The fixture runs SetUp once per test, not per case. The first case leaves pmtmr_ioport
		// at 0, which would make the second return -ENODEV without its reading being checked.
		SetUp();
		// A lone value repeats for each read, so the second case models a counter that never
		// moves.
		x86time_env().pm_values = c.values;
		EXPECT_EQ(init_acpi_pm_clocksource(), c.result);
		EXPECT_TRUE(logged(c.message)) << c.message;
		EXPECT_EQ(pmtmr_ioport, 0u);
		EXPECT_TRUE(x86time_env().clocksources.empty());
	}
}

/*
 * The chipsets whose timer may not latch, as their early PCI fix-ups name
 * them. The workaround sticks once applied, so the cases run from
 * untouched to touched.
 */
TEST_F(PmTimer, ChipsetQuirksSlowTheClockSourceDown)
{
	enum Source { NONE, BLACKLIST, GRAYLIST };
	struct Case {
		int good;
		Source source;
		int revision;
		int rating;
		uint32_t reads_per_read;
	};
	const Case cases[] = {
		{ 0, NONE, 0, 200, 1 },
		{ 0, BLACKLIST, 3, 200, 1 },      /* fixed revision (QEMU's PIIX4) */
		{ 1, BLACKLIST, 2, 200, 1 },      /* "acpi_pm_good" */
		{ 1, GRAYLIST, 0, 200, 1 },
		{ 0, BLACKLIST, 2, 120, 3 },      /* known defect */
		{ 0, GRAYLIST, 0, 120, 3 },       /* suspected defect */
	};
	for (const auto &c : cases) {
		SetUp();
		acpi_pm_good = c.good;
		struct pci_dev dev = {};
		dev.revision = (u8)c.revision;
		if (c.source == BLACKLIST)
			acpi_pm_check_blacklist(&dev);
		else if (c.source == GRAYLIST)
			acpi_pm_check_graylist(&dev);
		/* A counter that moves on every read. */
		for (uint32_t i = 1; i <= 100; i++)
			x86time_env().pm_values.push_back(i);
		// Taking the count here limits the comparison to the reads made by registration: 20
		// unverified or 60 verified, both within the 100 queued values.
		long before = x86time_env().pm_reads;

		SCOPED_TRACE(testing::Message() << c.source << " rev " << c.revision);
		ASSERT_EQ(init_acpi_pm_clocksource(), 0);
		ASSERT_EQ(x86time_env().clocksources.size(), 1u);
		EXPECT_EQ(x86time_env().clocksources[0].rating, c.rating);
		/* 10 checks of two reads each, three port reads per read when verified. */
		EXPECT_EQ(x86time_env().pm_reads - before, (long)(20 * c.reads_per_read));
		bool gray = c.source == GRAYLIST;
		if (c.rating == 120 && gray)
			EXPECT_TRUE(logged("* this bug, please use \"acpi_pm_good\" to disable the workaround"));
		if (c.rating == 120 && !gray)
			EXPECT_TRUE(logged("* this clock source is slow. Consider trying other clock sources"));
		if (c.rating == 200)
			EXPECT_TRUE(host_log_texts().empty());
	}
}

TEST(Pit, RegistersAtItsRateWithOneShotWhenAsked)
{
	x86time_env_reset();
	clockevent_i8253_init(true);
	ASSERT_EQ(x86time_env().clockevents.size(), 1u);
	EXPECT_EQ(x86time_env().clockevents[0].name, "pit");
	EXPECT_EQ(x86time_env().clockevents[0].freq, 1193182u);
	EXPECT_EQ(x86time_env().ce_min_delta, 0xFu);
	EXPECT_EQ(x86time_env().ce_max_delta, 0x7FFFu);
	EXPECT_EQ(i8253_clockevent.features, (unsigned)(CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT));
	EXPECT_NE(i8253_clockevent.set_state_oneshot, nullptr);
	EXPECT_TRUE(x86time_env().outs.empty());
}

TEST(Pit, PortWritesOfEachOperation)
{
	struct clock_event_device &pit = i8253_clockevent;
	// One-shot is asked for so that set_state_oneshot is filled in before the table below copies
	// the callbacks.
	clockevent_i8253_init(true);

	struct Case {
		const char *what;
		enum clock_event_state state;
		int (*op)(struct clock_event_device *);
		Outs outs;
	};
	// Port 0x43 takes the mode and port 0x40 the count, low byte first. 1193182 / 250 is 4772.7,
	// rounded to 4773. One-shot sets the mode alone, as its count comes later from set_next_event.
	const Case cases[] = {
		/* Latch 4773 = 0x12a5: one tick at 250 Hz. */
		{ "periodic", CLOCK_EVT_STATE_SHUTDOWN, pit.set_state_periodic,
		  { { 0x43, 0x34 }, { 0x40, 0xa5 }, { 0x40, 0x12 } } },
		{ "one-shot", CLOCK_EVT_STATE_SHUTDOWN, pit.set_state_oneshot, { { 0x43, 0x38 } } },
		{ "shutdown periodic", CLOCK_EVT_STATE_PERIODIC, pit.set_state_shutdown,
		  { { 0x43, 0x30 }, { 0x40, 0 }, { 0x40, 0 } } },
		{ "shutdown one-shot", CLOCK_EVT_STATE_ONESHOT, pit.set_state_shutdown,
		  { { 0x43, 0x30 }, { 0x40, 0 }, { 0x40, 0 } } },
		/* Never started: nothing to stop. */
		{ "shutdown detached", CLOCK_EVT_STATE_DETACHED, pit.set_state_shutdown, {} },
		{ "shutdown shut down", CLOCK_EVT_STATE_SHUTDOWN, pit.set_state_shutdown, {} },
	};
	for (const auto &c : cases) {
		x86time_env_reset();
		// The shutdown callback depends on the state the device is in, so that has to be set
		// before the call; of the shutdown cases only periodic and one-shot lead to port writes.
		clockevent_set_state(&pit, c.state);
		EXPECT_EQ(c.op(&pit), 0) << c.what;
		EXPECT_EQ(x86time_env().outs, c.outs) << c.what;
	}

	x86time_env_reset();
	// No mode byte goes out here: the count relies on one-shot mode having been set earlier.
	EXPECT_EQ(pit.set_next_event(0x1234, &pit), 0);
	EXPECT_EQ(x86time_env().outs, (Outs{ { 0x40, 0x34 }, { 0x40, 0x12 } }));
}

} // namespace
