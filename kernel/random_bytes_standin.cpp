/*
 * STAND-IN for get_random_bytes() until the entropy pool lands: filled from
 * the get_random_int() stand-in, so it is as weak as that one (seeded from
 * the time-stamp counter). Good enough to seed hash tables against casual
 * collisions; not fit for secrets.
 */
#include <varno/random.h>
#include <varno/export.h>

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	u8 *p = (u8 *)buf;

	while (nbytes > 0) {
		unsigned int v = get_random_int();
		for (int i = 0; i < 4 && nbytes > 0; i++, nbytes--) {
			*p++ = (u8)v;
			v >>= 8;
		}
	}
}
EXPORT_SYMBOL(get_random_bytes);
