/*
 * Cache descriptions from CPUID (arch/x86/kernel/cpu/intel_cacheinfo.cpp and
 * amd_cacheinfo.cpp): the cache size shown to users, the last-level-cache
 * identifier, and the number of cache leaves every processor reports.
 */
#pragma once
#include <varno/types.h>

struct cpuinfo_x86;

#ifdef __cplusplus
extern "C" {
#endif
/* Number of cache leaves, the same on every processor; determined once. */
extern u16 num_cache_leaves;

/* Sets c's cache size and last-level-cache id; returns the L2 size in KB (0: unknown). */
unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c);
/* Sets num_cache_leaves for an AMD processor. */
void init_amd_cacheinfo(struct cpuinfo_x86 *c);
#ifdef __cplusplus
}
#endif
