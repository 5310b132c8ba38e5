#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <chrono>

#include "host_prefix.h"
#include <asm/tsc.h>
#include "tsc_calc.h"
#include "host_unprefix.h"

using namespace tsc_calc;

namespace {

/* ns = cycles × mult >> shift for 2.5 GHz (0.4 ns per cycle) and 1 GHz. */
constexpr u32 MUL_25GHZ = 858993459, SHIFT_25GHZ = 31;
constexpr u32 MUL_1GHZ = 1U << 31, SHIFT_1GHZ = 31;

TEST(Cyc2ns, FillKeepsTheClockContinuous)
{
	struct Case {
		u32 mul, shift;
		u64 tsc_now, ns_now;
	} cases[] = {
		{ MUL_25GHZ, SHIFT_25GHZ, 0, 0 },
		{ MUL_25GHZ, SHIFT_25GHZ, 123456789012ULL, 0 },
		{ MUL_1GHZ, SHIFT_1GHZ, 1ULL << 50, 5000000000ULL },
		{ MUL_25GHZ, SHIFT_25GHZ, ~0ULL >> 8, 42 },
	};
	for (const Case &c : cases) {
		struct cyc2ns_data d {};
		cyc2ns_fill(&d, c.mul, c.shift, c.tsc_now, c.ns_now);
		EXPECT_EQ(cyc2ns_convert(&d, c.tsc_now), c.ns_now);
		/* One second later by the counter is one second later by the clock (within rounding). */
		u64 one_sec = (u64)(((unsigned __int128)1000000000ULL << c.shift) / c.mul);
		u64 later = cyc2ns_convert(&d, c.tsc_now + one_sec);
		EXPECT_NEAR((double)(later - c.ns_now), 1e9, 2.0);
	}
}

TEST(Cyc2ns, ShiftOf32IsPublishedAs31)
{
	struct cyc2ns_data d {};
	cyc2ns_fill(&d, 0x80000000U, 32, 1000, 0);
	EXPECT_EQ(d.cyc2ns_shift, 31U);
	EXPECT_EQ(d.cyc2ns_mul, 0x40000000U);
	/* The same rate: 0.5 ns per cycle. */
	EXPECT_EQ(cyc2ns_convert(&d, 1000 + 2000000), 1000000U);
}

TEST(Cyc2ns, ProductNeedsMoreThan64Bits)
{
	struct cyc2ns_data d {};
	cyc2ns_fill(&d, MUL_25GHZ, SHIFT_25GHZ, 0, 0);
	/* A month of cycles at 2.5 GHz: tsc × mult alone would overflow 64 bits. */
	u64 tsc = 2500000000ULL * 86400 * 30;
	EXPECT_NEAR((double)cyc2ns_convert(&d, tsc), 86400.0 * 30 * 1e9, 86400.0 * 30 * 1e9 * 1e-9);
}

TEST(Cyc2nsRing, WriterAlternatesEntriesAndReadersReleaseThem)
{
	struct cyc2ns c;
	cyc2ns_reset(&c);
	EXPECT_EQ(c.head, &c.data[0]);
	EXPECT_EQ(c.tail, &c.data[0]);

	struct cyc2ns_data *w = cyc2ns_write_begin(&c);
	EXPECT_EQ(w, &c.data[1]);
	cyc2ns_fill(w, MUL_1GHZ, SHIFT_1GHZ, 100, 0);
	cyc2ns_write_end(&c, w);
	EXPECT_EQ(c.head, &c.data[1]);
	EXPECT_EQ(c.tail, &c.data[0]); /* nobody has read the new entry yet */

	EXPECT_EQ(cyc2ns_read(&c, 300), 200U);
	EXPECT_EQ(c.tail, &c.data[1]); /* the old entry is free again */
	EXPECT_EQ(c.data[1].__count, 0U);

	w = cyc2ns_write_begin(&c);
	EXPECT_EQ(w, &c.data[0]);
}

TEST(Cyc2nsRing, BeginEndHalvesReleaseLikeAWholeRead)
{
	struct cyc2ns c;
	cyc2ns_reset(&c);
	struct cyc2ns_data *w = cyc2ns_write_begin(&c);
	cyc2ns_fill(w, MUL_1GHZ, SHIFT_1GHZ, 0, 0);
	cyc2ns_write_end(&c, w);

	struct cyc2ns_data *r = cyc2ns_reader_begin(&c);
	EXPECT_EQ(r, &c.data[1]);
	EXPECT_EQ(r->__count, 1U);
	struct cyc2ns_data *r2 = cyc2ns_reader_begin(&c); /* nested, as from an NMI */
	cyc2ns_reader_end(&c, r2);
	EXPECT_EQ(c.tail, &c.data[0]); /* the outer reader is still inside */
	cyc2ns_reader_end(&c, r);
	EXPECT_EQ(c.tail, &c.data[1]);
}

TEST(Cyc2nsRing, WriterWaitsForTheLastReaderOfTheEntry)
{
	struct cyc2ns c;
	cyc2ns_reset(&c);
	struct cyc2ns_data *w = cyc2ns_write_begin(&c);
	cyc2ns_fill(w, MUL_1GHZ, SHIFT_1GHZ, 0, 0);
	cyc2ns_write_end(&c, w);
	/* A reader (say, an interrupted one) is inside the new entry... */
	struct cyc2ns_data *r = cyc2ns_reader_begin(&c);
	EXPECT_EQ(r, &c.data[1]);

	/*
	 * ...and no reader has yet left it, so the old entry may still be in
	 * use by a reader that started before the switch: the next writer,
	 * which wants that entry back, waits.
	 */
	std::atomic<bool> done{ false };
	std::thread writer([&] {
		struct cyc2ns_data *w2 = cyc2ns_write_begin(&c);
		EXPECT_EQ(w2, &c.data[0]);
		done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(done.load());
	cyc2ns_reader_end(&c, r);
	writer.join();
	EXPECT_TRUE(done.load());
}

TEST(Cyc2nsRing, ConcurrentScaleChangesNeverTearAReading)
{
	/*
	 * One thread keeps rewriting the scale with the same rate (one
	 * nanosecond per cycle) in different forms -- multiplier and shift
	 * scaled by 2^k, and the offset recomputed each time; another converts
	 * all along. A reader that saw an entry while it was being rewritten
	 * would mix one form's multiplier with another's shift.
	 */
	struct cyc2ns c;
	cyc2ns_reset(&c);
	std::atomic<bool> stop{ false };
	std::atomic<long> reads{ 0 };
	{
		struct cyc2ns_data *w = cyc2ns_write_begin(&c);
		cyc2ns_fill(w, 1U << 31, 31, 0, 0);
		cyc2ns_write_end(&c, w);
	}
	std::thread reader([&] {
		for (u64 t = 1; !stop.load(); t += 12345) {
			u64 ns = cyc2ns_read(&c, t);
			ASSERT_EQ(ns, t);
			reads++;
		}
	});
	for (int i = 0; i < 20000; i++) {
		struct cyc2ns_data *w = cyc2ns_write_begin(&c);
		u32 shift = 20 + (u32)(i % 12);
		cyc2ns_fill(w, 1U << shift, shift, 1000 + (u64)i, 1000 + (u64)i);
		cyc2ns_write_end(&c, w);
	}
	stop = true;
	reader.join();
	EXPECT_GT(reads.load(), 0);
}

} // namespace
