/* Least common multiple. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wraps modulo 2^64; 0 when either argument is 0. */
unsigned long lcm(unsigned long a, unsigned long b);
/* As lcm, but falls back to the non-zero argument rather than returning 0. */
unsigned long lcm_not_zero(unsigned long a, unsigned long b);

#ifdef __cplusplus
}
#endif
