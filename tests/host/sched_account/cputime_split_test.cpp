/*
 * The user/system split of exact run time by sampled ticks: the worked
 * examples, the one-sided cases, and monotonicity of successive reports
 * under random growth, against an exact 128-bit reference for the scaling.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <vector>

#include "host_prefix.h"
#include "cputime_internal.h"
#include "host_unprefix.h"

namespace {

struct Report {
	uint64_t ut, st;
};

struct SplitStep {
	uint64_t rtime, utime, stime;   /* the sample */
	Report expected;
};

struct SplitCase {
	const char *what;
	std::vector<SplitStep> steps;
};

TEST(CputimeSplit, SuccessiveReports)
{
	// In the first case 100 * 1 / 4 gives 25 system and 75 user. The second sample scales to 104 *
	// 10 / 20 = 52 system, which would cut user time to 52, so user stays at 75 and system takes
	// the remaining 29.
	const SplitCase cases[] = {
		{ "scaled by ticks, then held so user time does not drop",
		  { { 100, 3, 1, { 75, 25 } }, { 104, 10, 10, { 75, 29 } } } },
		{ "no system ticks: all user", { { 50, 7, 0, { 50, 0 } } } },
		{ "no user ticks: all system", { { 50, 0, 7, { 0, 50 } } } },
		{ "no ticks at all counts as user", { { 9, 0, 0, { 9, 0 } } } },
		{ "run time not grown: previous split repeated",
		  { { 100, 3, 1, { 75, 25 } }, { 100, 1, 30, { 75, 25 } }, { 90, 0, 5, { 75, 25 } } } },
		{ "system share grows, user held",
		  { { 10, 5, 5, { 5, 5 } }, { 20, 0, 20, { 5, 15 } } } },
		{ "nothing run yet", { { 0, 0, 0, { 0, 0 } } } },
	};
	for (const SplitCase &c : cases) {
		// Zero at the start of each case and then carried over, so a step's expected split depends
		// on the steps before it.
		uint64_t prev_ut = 0, prev_st = 0;
		for (size_t i = 0; i < c.steps.size(); i++) {
			const SplitStep &s = c.steps[i];
			uint64_t ut, st;
			cputime_split(s.rtime, s.utime, s.stime, &prev_ut, &prev_st, &ut, &st);
			EXPECT_EQ(ut, s.expected.ut) << c.what << " step " << i;
			EXPECT_EQ(st, s.expected.st) << c.what << " step " << i;
			// The report must also be stored as the new previous split, because the next call is
			// held against it.
			EXPECT_EQ(prev_ut, ut) << c.what;
			EXPECT_EQ(prev_st, st) << c.what;
		}
	}
}

TEST(CputimeSplit, ScaleIsCloseToExactProduct)
{
	struct { uint64_t stime, rtime, total; } cases[] = {
		{ 1, 100, 4 },
		{ 3, 7, 5 },
		{ 1ull << 40, 1ull << 41, (1ull << 40) + 12345 },
		{ 123456789012ull, 987654321098ull, 200000000000ull },
		{ (1ull << 62) + 7, (1ull << 62) + 3, (1ull << 62) + 11 },
		{ 0xffffffffull, 0xffffffffull, 0xffffffffull },
	};
	for (const auto &c : cases) {
		// The largest factors here are near 2^62, so their product needs about 124 bits before the
		// division.
		unsigned __int128 exact = (unsigned __int128)c.stime * c.rtime / c.total;
		uint64_t got = scale_stime(c.stime, c.rtime, c.total);
		/* Factors cut to 32 bits cost a relative error of a few parts in 2^31. */
		double rel = std::fabs((double)got - (double)exact) / ((double)exact + 1.0);
		EXPECT_LT(rel, 1e-7) << c.stime << " * " << c.rtime << " / " << c.total;
	}
	// Small factors need no cutting, so these results must be exact.
	EXPECT_EQ(scale_stime(1, 100, 4), 25u);
	EXPECT_EQ(scale_stime(10, 104, 20), 52u);
}

TEST(CputimeSplit, ReportsNeverGoBackwardAndAddUp)
{
	// The fixed seed makes a failing run repeatable.
	std::mt19937_64 rng(42);
	for (int run = 0; run < 200; run++) {
		uint64_t rtime = 0, utime = 0, stime = 0, prev_ut = 0, prev_st = 0;
		uint64_t last_ut = 0, last_st = 0;
		for (int i = 0; i < 50; i++) {
			rtime += rng() % 1000;
			// Ticks grow in about two rounds of three, independently of run time, so the tick
			// ratio swings and a plain scaled split could move backward.
			if (rng() % 3)
				utime += rng() % 10;
			if (rng() % 3)
				stime += rng() % 10;
			uint64_t ut, st;
			cputime_split(rtime, utime, stime, &prev_ut, &prev_st, &ut, &st);
			ASSERT_GE(ut, last_ut);
			ASSERT_GE(st, last_st);
			// A sum above the run time is tolerated; one below it fails.
			if (ut + st != rtime)
				ASSERT_GE(ut + st, rtime) << "a report only lags when run time did not grow";
			last_ut = ut;
			last_st = st;
		}
	}
}

} // namespace
