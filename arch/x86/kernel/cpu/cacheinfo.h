/*
 * Shared by intel_cacheinfo.cpp and amd_cacheinfo.cpp: one cache leaf in
 * the register layout of CPUID leaf 4 (deterministic cache parameters),
 * which AMD's extended leaves are translated into.
 */
#pragma once
#include <varno/types.h>

struct cpuinfo_x86;

/* Leaf-4 cache types. */
enum cache_leaf_type : u32 {
	CTYPE_NULL = 0,
	CTYPE_DATA = 1,
	CTYPE_INST = 2,
	CTYPE_UNIFIED = 3,
};

/* Field accessors of the three leaf-4 registers. */
struct cpuid4_regs {
	u32 eax, ebx, ecx;

	constexpr u32 type() const { return eax & 0x1f; }
	constexpr u32 level() const { return (eax >> 5) & 0x7; }
	constexpr bool self_init() const { return (eax >> 8) & 1; }
	constexpr bool fully_assoc() const { return (eax >> 9) & 1; }
	/* Threads sharing the cache, minus 1. */
	constexpr u32 threads_sharing() const { return (eax >> 14) & 0xfff; }
	/* Cores on the die, minus 1. */
	constexpr u32 cores_on_die() const { return (eax >> 26) & 0x3f; }
	/* Each minus 1, as the processor reports them. */
	constexpr u32 line_size() const { return ebx & 0xfff; }
	constexpr u32 partitions() const { return (ebx >> 12) & 0x3ff; }
	constexpr u32 ways() const { return (ebx >> 22) & 0x3ff; }
	constexpr u32 sets() const { return ecx; }

	constexpr unsigned long size() const
	{
		return ((unsigned long)sets() + 1) * (line_size() + 1) * (partitions() + 1) *
		       (ways() + 1);
	}
};

/* One leaf read for a processor: its registers, its size in bytes, its northbridge. */
struct cpuid4_info_regs {
	cpuid4_regs regs;
	unsigned long size;
	void *nb; /* AMD northbridge of the node for L3 leaves; none elsewhere */
};

/* Leaf-4 registers of AMD cache leaf index 0-3 synthesised from 0x80000005/6. */
cpuid4_regs amd_cpuid4(int index);
/* Reads leaf index of the running processor; -EIO for a leaf of type 0. */
int cpuid4_cache_lookup_regs(int index, struct cpuid4_info_regs *leaf);
/* Most cache leaves counted, whatever the processor reports past them. */
constexpr int MAX_CACHE_LEAVES = 32;
/* Counts the leaves before the first of type 0 (leaf 4, or 0x8000001d on AMD), at most MAX_CACHE_LEAVES. */
int find_num_cache_leaves(struct cpuinfo_x86 *c);
