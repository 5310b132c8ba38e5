/*
 * Continued-fraction convergents: each is the best approximation with a
 * denominator no larger than its own, so the last one inside the bounds is
 * returned. Semi-convergents are not tried.
 */
#include <varno/rational.h>

extern "C" void rational_best_approximation(unsigned long given_numerator,
					    unsigned long given_denominator,
					    unsigned long max_numerator,
					    unsigned long max_denominator,
					    unsigned long *best_numerator,
					    unsigned long *best_denominator)
{
	unsigned long x = given_numerator, y = given_denominator;
	unsigned long h0 = 0, h1 = 1, k0 = 1, k1 = 0;

	for (;;) {
		if (h1 > max_numerator || k1 > max_denominator) {
			h1 = h0;
			k1 = k0;
			break;
		}
		if (!y)
			break;
		unsigned long q = x / y;
		unsigned long t = x % y;
		x = y;
		y = t;

		t = h0 + q * h1;
		h0 = h1;
		h1 = t;
		t = k0 + q * k1;
		k0 = k1;
		k1 = t;
	}
	*best_numerator = h1;
	*best_denominator = k1;
}
