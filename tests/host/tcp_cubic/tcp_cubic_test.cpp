/* CUBIC's cube root by table and one Newton-Raphson step, against the exact integer root. */
#include <gtest/gtest.h>
#include <cstdint>
#include <random>

#include "host_prefix.h"
#include <varno/cubic_root.h>
#include "host_unprefix.h"

namespace {

/* The largest r with r^3 <= a. */
uint64_t exact_root(uint64_t a)
{
	uint64_t lo = 0, hi = 1ULL << 22;

	while (lo + 1 < hi) {
		const uint64_t mid = (lo + hi) / 2;

		if ((unsigned __int128)mid * mid * mid <= a)
			lo = mid;
		else
			hi = mid;
	}
	return lo;
}

/* Within one unit, or 0.4 % of the root where that is more: the table's error after one step. */
void expect_close(uint64_t a)
{
	const uint64_t want = exact_root(a);
	const uint64_t got = cubic_root(a);
	const uint64_t slack = want * 4 / 1000 > 1 ? want * 4 / 1000 : 1;

	EXPECT_TRUE(got + slack >= want && got <= want + 1 + slack) << a << ": " << got << " for " << want;
}

TEST(CubicRoot, GivenValues)
{
	EXPECT_EQ(cubic_root(0), 0u);
	EXPECT_EQ(cubic_root(1), 1u);
	EXPECT_EQ(cubic_root(27), 3u);
	const uint32_t r = cubic_root(1000000);

	EXPECT_TRUE(r >= 99 && r <= 101) << r;
}

/* Every value below 2^20, and each side of every power of two up to the top of the range. */
TEST(CubicRoot, SmallValuesAndBitBoundaries)
{
	for (uint64_t a = 0; a < (1u << 20); a++)
		expect_close(a);
	for (int k = 1; k < 64; k++)
		for (int64_t d = -2; d <= 2; d++)
			expect_close((1ULL << k) + (uint64_t)d);
	expect_close(UINT64_MAX);
	expect_close(UINT64_MAX - 1);
}

/* Spread over every width of argument. */
TEST(CubicRoot, AcrossTheRange)
{
	std::mt19937_64 gen(20240103);

	for (int i = 0; i < 400000; i++) {
		const int bits = 1 + (int)(gen() % 64);
		const uint64_t a = bits == 64 ? gen() : gen() & ((1ULL << bits) - 1);

		expect_close(a);
	}
}

/*
 * The argument CUBIC gives it: 2^40 / 410 (its scaled constant) times the
 * window lost, up to the full 32-bit difference, without overflowing 64
 * bits; the root is the time back to the old maximum in 1/1024 s,
 * 1024 × cbrt(lost / 0.4).
 */
TEST(CubicRoot, TimeBackToTheMaximum)
{
	const uint64_t cube_factor = (1ULL << 40) / 410;
	const struct {
		uint32_t lost;
		uint32_t want_K;
	} cases[] = {
		{ 1, 1389 }, { 30, 4317 }, { 100, 6449 }, { 1000, 13893 }, { 1000000, 138933 }, { UINT32_MAX, 2258354 },
	};
	ASSERT_EQ(cube_factor, 2681735677ULL);
	for (const auto &c : cases) {
		ASSERT_LE((unsigned __int128)cube_factor * c.lost, (unsigned __int128)UINT64_MAX) << c.lost;
		const uint32_t K = cubic_root(cube_factor * c.lost);
		const uint32_t slack = c.want_K / 250 + 1;

		EXPECT_TRUE(K + slack >= c.want_K && K <= c.want_K + slack) << c.lost << ": " << K;
	}
}

} // namespace
