/* Best rational approximation under bounds on numerator and denominator. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stores the last continued-fraction convergent of given_numerator /
 * given_denominator whose terms stay within the bounds.
 */
void rational_best_approximation(unsigned long given_numerator,
				 unsigned long given_denominator,
				 unsigned long max_numerator,
				 unsigned long max_denominator,
				 unsigned long *best_numerator,
				 unsigned long *best_denominator);

#ifdef __cplusplus
}
#endif
