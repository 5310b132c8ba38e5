/*
 * Random sources for the UUID tests: the strong source fills with 0xff and
 * the pseudo-random one with 0x00, so a test sees which one a UUID came
 * from and exactly which bits the generator changed.
 */
#include <cstring>
#include "ktext.h"

int strong_random_calls, pseudo_random_calls;

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	strong_random_calls++;
	memset(buf, 0xff, (size_t)nbytes);
}

extern "C" void prandom_bytes(void *buf, size_t bytes)
{
	pseudo_random_calls++;
	memset(buf, 0x00, bytes);
}
