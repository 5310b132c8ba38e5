/*
 * Division by a run-time constant as a multiplication and two shifts: worth
 * it when one divisor serves many divisions.
 */
#pragma once
#include <varno/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

#ifdef __cplusplus
extern "C" {
#endif

/* d must not be 0. */
struct reciprocal_value reciprocal_value(u32 d);

#ifdef __cplusplus
}
#endif

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
