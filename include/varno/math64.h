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

#ifdef __cplusplus
}
#endif
