#include "sums_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>


namespace {

constexpr unsigned long MAX = ~0UL;

TEST(Gcd, Table)
{
	struct {
		unsigned long a, b, want;
	} cases[] = {
		{ 0, 0, 0 },   { 0, 7, 7 },   { 7, 0, 7 },     { 12, 18, 6 },  { 18, 12, 6 },
		{ 1UL << 63, 1UL << 62, 1UL << 62 }, { 1, MAX, 1 }, { MAX, MAX, MAX },
		{ 48, 48, 48 }, { 17, 5, 1 },  { 1024, 96, 32 }, { 96, 1024, 32 },
		{ 3UL << 40, 9UL << 20, 3UL << 20 }, { 2, 1, 1 }, { 6, 4, 2 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(gcd(c.a, c.b), c.want) << c.a << ", " << c.b;
}

TEST(Gcd, MatchesEuclidOnRandomPairs)
{
	std::mt19937_64 gen(7);
	for (int i = 0; i < 20000; i++) {
		/* Shared factors of two and of small odd numbers, so the result is rarely 1. */
		unsigned long common = (gen() % 1000 + 1) << (gen() % 20);
		unsigned long a = (gen() >> (gen() % 50)) * common, b = (gen() >> (gen() % 50)) * common;
		ASSERT_EQ(gcd(a, b), std::gcd(a, b)) << a << ", " << b;
	}
}

TEST(Lcm, Table)
{
	struct {
		unsigned long a, b, lcm, not_zero;
	} cases[] = {
		{ 4, 6, 12, 12 },  { 0, 5, 0, 5 },  { 3, 0, 0, 3 },  { 0, 0, 0, 0 },
		{ 7, 7, 7, 7 },    { 1, MAX, MAX, MAX },
		/* Wraps modulo 2^64: 2^63 and 3 have lcm 3 * 2^63 = 2^63 (mod 2^64). */
		{ 1UL << 63, 3, 1UL << 63, 1UL << 63 },
		/* (2^32 + 1)(2^33 + 1) = 2^65 + 2^33 + 2^32 + 1, coprime: wraps. */
		{ (1UL << 32) + 1, (1UL << 33) + 1, 0x300000001UL, 0x300000001UL },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(lcm(c.a, c.b), c.lcm) << c.a << ", " << c.b;
		EXPECT_EQ(lcm_not_zero(c.a, c.b), c.not_zero) << c.a << ", " << c.b;
	}
}

TEST(IntSqrt, Table)
{
	struct {
		unsigned long x, want;
	} cases[] = {
		{ 0, 0 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 2 }, { 15, 3 }, { 16, 4 }, { 17, 4 },
		{ 99, 9 }, { 100, 10 }, { (1UL << 32) - 1, 65535 }, { 1UL << 32, 65536 },
		{ 4294967295UL * 4294967295UL, 4294967295UL },
		{ 4294967295UL * 4294967295UL - 1, 4294967294UL },
		{ MAX, (1UL << 32) - 1 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(int_sqrt(c.x), c.want) << c.x;
}

TEST(IntSqrt, FloorPropertyOnRandomValues)
{
	std::mt19937_64 gen(8);
	for (int i = 0; i < 20000; i++) {
		unsigned long x = gen() >> (gen() % 64);
		unsigned __int128 r = int_sqrt(x);
		ASSERT_LE(r * r, x) << x;
		ASSERT_GT((r + 1) * (r + 1), x) << x;
	}
}

TEST(Rational, Table)
{
	struct {
		unsigned long gn, gd, mn, md, wn, wd;
	} cases[] = {
		{ 3141592, 1000000, 1000, 1000, 355, 113 },
		{ 3141592, 1000000, 10, 10, 3, 1 },   /* 22/7 breaks the numerator bound */
		{ 3141592, 1000000, 1000, 10, 22, 7 },
		{ 1, 3, 100, 100, 1, 3 },             /* exact when it fits */
		{ 6, 4, 100, 100, 3, 2 },             /* reduced */
		{ 5, 7, 0, 100, 0, 1 },               /* max_numerator 0 */
		{ 5, 0, 100, 100, 1, 0 },             /* given denominator 0 */
		{ 0, 5, 100, 100, 0, 1 },
		{ 1000, 1, 10, 10, 1, 0 },            /* the only convergent in bounds is 1/0 */
	};
	for (const auto &c : cases) {
		unsigned long n = 12345, d = 12345;
		rational_best_approximation(c.gn, c.gd, c.mn, c.md, &n, &d);
		EXPECT_EQ(n, c.wn) << c.gn << "/" << c.gd << " bounds " << c.mn << "," << c.md;
		EXPECT_EQ(d, c.wd) << c.gn << "/" << c.gd << " bounds " << c.mn << "," << c.md;
	}
}

TEST(Reciprocal, ValueOfOne)
{
	struct reciprocal_value r = reciprocal_value(1);
	EXPECT_EQ(r.m, 1u);
	EXPECT_EQ(r.sh1, 0);
	EXPECT_EQ(r.sh2, 0);
}

TEST(Reciprocal, DivisionIsExact)
{
	const uint32_t divisors[] = { 1, 2, 3, 5, 7, 10, 60, 641, 1000, 65535, 65536, 65537,
				      1000000007, 0x7fffffff, 0x80000000, 0x80000001,
				      0xfffffffe, 0xffffffff };
	const uint32_t edges[] = { 0, 1, 2, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff };
	std::mt19937 gen(9);
	for (uint32_t d : divisors) {
		struct reciprocal_value r = reciprocal_value(d);
		for (uint32_t a : edges)
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
		for (uint32_t k : { 1u, 2u, 3u, 1000u }) { /* around multiples of d */
			uint64_t m = uint64_t(d) * k;
			for (uint64_t a : { m - 1, m, m + 1 })
				if (a <= 0xffffffffu)
					ASSERT_EQ(reciprocal_divide(uint32_t(a), r), uint32_t(a) / d)
						<< a << " / " << d;
		}
		for (int i = 0; i < 2000; i++) {
			uint32_t a = gen();
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
		}
	}
	for (int i = 0; i < 2000; i++) {
		uint32_t d = (gen() >> (gen() % 32)) | 1, a = gen();
		ASSERT_EQ(reciprocal_divide(a, reciprocal_value(d)), a / d) << a << " / " << d;
	}
}

TEST(IterDiv, Table)
{
	struct {
		uint64_t dividend;
		uint32_t divisor;
		uint32_t q;
		uint64_t rem;
	} cases[] = {
		{ 2500000000ULL, 1000000000, 2, 500000000 },
		{ 0, 7, 0, 0 },
		{ 6, 7, 0, 6 },
		{ 7, 7, 1, 0 },
		{ 999999999, 1000000000, 0, 999999999 },
		{ 5000000000ULL + 3, 1000000000, 5, 3 },
		{ 100000, 1, 100000, 0 },
	};
	for (const auto &c : cases) {
		uint64_t rem = 12345;
		EXPECT_EQ(iter_div_u64_rem(c.dividend, c.divisor, &rem), c.q) << c.dividend;
		EXPECT_EQ(rem, c.rem) << c.dividend;
	}
}

} // namespace
