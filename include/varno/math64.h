/* 64-bit division helpers. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Quotient by repeated subtraction: cheaper than a division only when the
 * quotient is known to be small (a few seconds' worth of nanoseconds, say).
 */
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

/*
 * a * b / c on the full 128-bit product (c not 0), a quotient past 64 bits
 * being the largest value: for settings and times whose products leave 64
 * bits.
 */
static inline u64 mul_u64_u64_div_u64_sat(u64 a, u64 b, u64 c)
{
	u64 lo, hi, q, r;

	asm("mulq %3" : "=a"(lo), "=d"(hi) : "a"(a), "rm"(b) : "cc");
	if (hi >= c)
		return ~0ULL;
	asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(c) : "cc");
	return q;
}

#ifdef __cplusplus
}
#endif
