/*
 * Cache descriptions of AMD processors without the topology extensions:
 * leaf-4-shaped records built from the L1 (0x80000005) and L2/L3
 * (0x80000006) extended leaves, so the rest of the cache code reads one
 * layout whatever the vendor.
 */
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "cacheinfo.h"
#include "cpu.h"

namespace {

/* Associativity code of the extended leaves to ways; 0xffff is fully associative. */
constexpr u16 FULLY_ASSOC = 0xffff;

constexpr u16 assoc_ways(u32 code)
{
	switch (code) {
	case 0x1:
		return 1;
	case 0x2:
		return 2;
	case 0x4:
		return 4;
	case 0x6:
		return 8;
	case 0x8:
		return 16;
	case 0xa:
		return 32;
	case 0xb:
		return 48;
	case 0xc:
		return 64;
	case 0xd:
		return 96;
	case 0xe:
		return 128;
	case 0xf:
		return FULLY_ASSOC;
	}
	return 0;
}

/* By leaf index: L1 data, L1 instruction, L2, L3. */
constexpr u32 types[] = { CTYPE_DATA, CTYPE_INST, CTYPE_UNIFIED, CTYPE_UNIFIED };
constexpr u32 levels[] = { 1, 1, 2, 3 };

} // namespace

cpuid4_regs amd_cpuid4(int index)
{
	cpuid4_regs out = { 0, 0, 0 };
	cpuid_regs l1 = cpu_cpuid(0x80000005);
	cpuid_regs l23 = cpu_cpuid(0x80000006);
	u32 reg, ways, line_size, lines_per_tag, size_kb;

	switch (index) {
	case 0:
	case 1:
		reg = index == 0 ? l1.ecx : l1.edx;
		if (!reg)
			return out;
		size_kb = reg >> 24;
		ways = assoc_ways((reg >> 16) & 0xff);
		lines_per_tag = (reg >> 8) & 0xff;
		line_size = reg & 0xff;
		break;
	case 2:
		reg = l23.ecx;
		if (!reg)
			return out;
		ways = assoc_ways((reg >> 12) & 0xf);
		lines_per_tag = (reg >> 8) & 0xf;
		line_size = reg & 0xff;
		/* The running processor's record carries the errata-corrected L2 size. */
		size_kb = (u32)this_cpu_read(cpu_info.x86_cache_size);
		break;
	case 3:
		reg = l23.edx;
		if (!reg)
			return out;
		ways = assoc_ways((reg >> 12) & 0xf);
		lines_per_tag = (reg >> 8) & 0xf;
		line_size = reg & 0xff;
		size_kb = (reg >> 18) * 512;
		/* Two dies in the package: each node sees half of the L3. */
		if (boot_cpu_has(X86_FEATURE_AMD_DCM)) {
			size_kb >>= 1;
			ways >>= 1;
		}
		break;
	default:
		return out;
	}

	/* A leaf without a line size has no geometry to report. */
	if (!line_size)
		return out;

	u32 cores = this_cpu_read(cpu_info.x86_max_cores);
	out.eax = types[index] | (levels[index] << 5) | (1U << 8) |
		  (((cores - 1) & 0x3f) << 26);
	if (ways == FULLY_ASSOC)
		out.eax |= 1U << 9;
	out.ebx = ((line_size - 1) & 0xfff) | (((lines_per_tag - 1) & 0x3ff) << 12) |
		  (((ways - 1) & 0x3ff) << 22);
	out.ecx = (u32)((unsigned long)size_kb * 1024 / line_size / (out.ways() + 1) - 1);
	return out;
}

extern "C" void init_amd_cacheinfo(struct cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		num_cache_leaves = (u16)find_num_cache_leaves(c);
	} else if (c->extended_cpuid_level >= 0x80000006) {
		/* An L3 associativity code means an L3 is there. */
		num_cache_leaves = (cpu_cpuid(0x80000006).edx & 0xf000) ? 4 : 3;
	}
}
