/*
 * Device counters to nanoseconds: accumulation across counter wraps with the
 * sub-nanosecond fraction kept, and timestamps before and after the last read.
 */
#include <gtest/gtest.h>
#include "host_prefix.h"
#include <varno/timecounter.h>
#include "host_prefix_undef.h"

namespace {

u64 counter;
cycle_t read_counter(const struct cyclecounter *) { return counter; }

/* 16 bits wide, 2.5 ns per cycle: mult 5, shift 1. */
const struct cyclecounter cc16 = { read_counter, 0xffff, 5, 1 };

TEST(Timecounter, AccumulatesAcrossWrapsKeepingTheFraction)
{
	counter = 0xfff0;
	struct timecounter tc;
	timecounter_init(&tc, &cc16, 1000000);
	EXPECT_EQ(tc.cycle_last, 0xfff0u);
	EXPECT_EQ(tc.mask, 1u);

	struct Step {
		u64 counter;
		u64 nsec;
	};
	const Step steps[] = {
		{ 0x0010, 1000080 },  /* 32 cycles over the wrap */
		{ 0x0011, 1000082 },  /* 2.5 ns: 2 now, half a ns kept */
		{ 0x0012, 1000085 },  /* and made whole with the next one */
		{ 0x0012, 1000085 },  /* no time passed */
		{ 0x8012, 1082005 },  /* half the range */
		{ 0x0011, 1163922 },  /* 0x7fff cycles, across the wrap again */
	};
	for (const Step &s : steps) {
		counter = s.counter;
		EXPECT_EQ(timecounter_read(&tc), s.nsec) << std::hex << s.counter;
	}
}

TEST(Timecounter, Cyc2timeBeforeAndAfterTheLastRead)
{
	counter = 100;
	struct timecounter tc;
	timecounter_init(&tc, &cc16, 1000000);
	counter = 101; /* 2.5 ns: 2 whole, half a nanosecond kept in frac */
	ASSERT_EQ(timecounter_read(&tc), 1000002u);
	ASSERT_EQ(tc.frac, 1u);

	struct Case {
		cycle_t tstamp;
		u64 nsec;
	};
	const Case cases[] = {
		{ 101, 1000002 },
		{ 102, 1000005 },  /* 1000002.5 + 2.5 */
		{ 111, 1000027 },  /* 1000002.5 + 25, rounded down */
		{ 100, 1000000 },  /* 1000002.5 - 2.5 */
		{ 99, 999998 },    /* 1000002.5 - 5, the fraction counted against it */
		{ 91, 999978 },    /* 1000002.5 - 25 */
		/* 0x8000 ahead is more than half the range: a timestamp from before. */
		{ (101 + 0x8000) & 0xffff, 1000002 - 81919 },
		{ (101 + 0x7fff) & 0xffff, 1000002 + 81918 },
	};
	for (const Case &c : cases)
		EXPECT_EQ(timecounter_cyc2time(&tc, c.tstamp), c.nsec) << c.tstamp;
	/* Looking a time up changes nothing. */
	EXPECT_EQ(tc.nsec, 1000002u);
	EXPECT_EQ(tc.frac, 1u);
	EXPECT_EQ(tc.cycle_last, 101u);
}

} // namespace
