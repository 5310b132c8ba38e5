/* Greatest common divisor. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned long gcd(unsigned long a, unsigned long b);

#ifdef __cplusplus
}
#endif
