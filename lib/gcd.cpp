/* Binary GCD: shifts and subtractions only, no division. */
#include <varno/gcd.h>

extern "C" unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;

	/* Common powers of two are recovered from r at the end. */
	b >>= __builtin_ctzl(b);
	if (b == 1)
		return r & -r;

	for (;;) {
		a >>= __builtin_ctzl(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __builtin_ctzl(r);
		if (a < b) {
			unsigned long t = a;
			a = b;
			b = t;
		}
		a -= b;
	}
}
