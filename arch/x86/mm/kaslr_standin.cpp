/*
 * STAND-IN for the start-up code's random seed for address-space
 * randomisation until the processor set-up provides it: the hardware random
 * number generator when present, mixed with the time-stamp counter.
 */
#include <varno/types.h>
#include <asm/special_insns.h>

extern "C" unsigned long kaslr_get_random_long(const char *purpose);

static bool rdrand_long(unsigned long *v)
{
	bool ok;
	for (int i = 0; i < 10; i++) {
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

extern "C" unsigned long kaslr_get_random_long(const char *purpose)
{
	unsigned long random = rdtsc();
	random ^= random << 32;
	unsigned long raw;
	if ((cpuid_ecx(1) & (1U << 30)) && rdrand_long(&raw))
		random ^= raw;
	/* Spread the low bits the counter varies in over the whole word. */
	random *= 0x9e3779b97f4a7c15UL;
	return random ^ (random >> 29);
}
