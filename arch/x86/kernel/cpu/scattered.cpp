/* Feature bits read from CPUID leaves that have no capability word of their own. */
#include "cpu.h"

namespace {
enum cpuid_reg : u8 { CPUID_EAX = 0, CPUID_ECX = 1, CPUID_EDX = 2, CPUID_EBX = 3 };

struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

constexpr cpuid_bit cpuid_bits[] = {
	{ X86_FEATURE_APERFMPERF, CPUID_ECX, 0, 0x00000006, 0 },
	{ X86_FEATURE_EPB, CPUID_ECX, 3, 0x00000006, 0 },
	{ X86_FEATURE_HW_PSTATE, CPUID_EDX, 7, 0x80000007, 0 },
	{ X86_FEATURE_CPB, CPUID_EDX, 9, 0x80000007, 0 },
	{ X86_FEATURE_PROC_FEEDBACK, CPUID_EDX, 11, 0x80000007, 0 },
	{ 0, 0, 0, 0, 0 },
};

u32 reg_of(const cpuid_regs &r, u8 reg)
{
	switch (reg) {
	case CPUID_EAX: return r.eax;
	case CPUID_ECX: return r.ecx;
	case CPUID_EDX: return r.edx;
	default: return r.ebx;
	}
}
} // namespace

extern "C" void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		/* The leaf must lie inside the range its range's maximum leaf reports. */
		u32 max_level = cpu_cpuid(cb->level & 0xffff0000).eax;
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;

		cpuid_regs r = cpu_cpuid(cb->level, cb->sub_leaf);
		if (reg_of(r, cb->reg) & (1U << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}
