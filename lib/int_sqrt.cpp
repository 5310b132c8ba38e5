/* Digit-by-digit square root, two bits of x per step. */
#include <varno/int_sqrt.h>

extern "C" unsigned long int_sqrt(unsigned long x)
{
	if (x <= 1)
		return x;

	unsigned long y = 0;
	for (unsigned long m = 1UL << 62; m; m >>= 2) {
		unsigned long b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
	}
	return y;
}
