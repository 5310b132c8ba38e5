/*
 * The processor's random-number instructions. RDRAND may fail transiently,
 * so callers that want a value retry it; RDSEED is tried once.
 */
#pragma once
#include <varno/types.h>
#include <asm/cpufeature.h>

#define RDRAND_RETRY_LOOPS 10

static inline bool rdrand_long_once(unsigned long *v)
{
	bool ok;
	asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

static inline bool rdrand_int_once(unsigned int *v)
{
	bool ok;
	asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

static inline bool rdseed_long_once(unsigned long *v)
{
	bool ok;
	asm volatile("rdseed %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

/* RDRAND with up to RDRAND_RETRY_LOOPS attempts; false without the instruction. */
static inline bool arch_get_random_long(unsigned long *v)
{
	if (!boot_cpu_has(X86_FEATURE_RDRAND))
		return false;
	for (int i = 0; i < RDRAND_RETRY_LOOPS; i++)
		if (rdrand_long_once(v))
			return true;
	return false;
}

static inline bool arch_get_random_int(unsigned int *v)
{
	if (!boot_cpu_has(X86_FEATURE_RDRAND))
		return false;
	for (int i = 0; i < RDRAND_RETRY_LOOPS; i++)
		if (rdrand_int_once(v))
			return true;
	return false;
}

/* One RDSEED attempt. */
static inline bool arch_get_random_seed_long(unsigned long *v)
{
	return boot_cpu_has(X86_FEATURE_RDSEED) && rdseed_long_once(v);
}

static inline bool arch_has_random(void) { return boot_cpu_has(X86_FEATURE_RDRAND); }
static inline bool arch_has_random_seed(void) { return boot_cpu_has(X86_FEATURE_RDSEED); }
