/*
 * Features whose use needs a CPUID leaf the processor may not report: the
 * feature is dropped when the highest leaf is below the one it needs.
 */
#include <varno/printk.h>
#include "cpu.h"

namespace {
struct cpuid_dependent_feature {
	u32 feature;
	u32 level;
};

constexpr cpuid_dependent_feature cpuid_dependent_features[] = {
	{ X86_FEATURE_MWAIT, 0x00000005 },
	{ X86_FEATURE_DCA, 0x00000009 },
	{ X86_FEATURE_XSAVE, 0x0000000d },
	{ 0, 0 },
};
} // namespace

extern "C" void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
	for (const cpuid_dependent_feature *df = cpuid_dependent_features; df->feature; df++) {
		if (!cpu_has(c, df->feature))
			continue;
		/* Extended leaves (top bit set) compare with the extended level. */
		if (!((s32)df->level < 0 ? (u32)df->level > (u32)c->extended_cpuid_level
					 : (s32)df->level > c->cpuid_level))
			continue;

		clear_cpu_cap(c, df->feature);
		if (warn)
			pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n",
				x86_cap_flags[df->feature], df->level);
	}
}
