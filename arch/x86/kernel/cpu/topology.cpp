/*
 * Threads, cores and packages from CPUID leaf 0xB (extended topology): each
 * level reports how many APIC-id bits lie below the next level.
 */
#include <varno/printk.h>
#include <asm/apic.h>
#include "cpu.h"

#define LEAFB_SUBTYPE(ecx)        (((ecx) >> 8) & 0xff)
#define BITS_SHIFT_NEXT_LEVEL(eax) ((eax) & 0x1f)
#define LEVEL_MAX_SIBLINGS(ebx)   ((ebx) & 0xffff)
#define SMT_TYPE  1
#define CORE_TYPE 2
/* The level number a sub-leaf reports (ECX bits 7-0) is one byte: no more levels exist. */
#define LEAFB_MAX_SUBLEAVES 256

extern "C" void detect_extended_topology(struct cpuinfo_x86 *c)
{
	static bool printed;

	if (c->cpuid_level < 0xb)
		return;
	cpuid_regs r = cpu_cpuid(0xb, 0);
	/* Leaf 0xB must exist and start with the thread level. */
	if (r.ebx == 0 || LEAFB_SUBTYPE(r.ecx) != SMT_TYPE)
		return;

	set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
	c->initial_apicid = (u16)r.edx;

	smp_num_siblings = (int)LEVEL_MAX_SIBLINGS(r.ebx);
	unsigned int core_level_siblings = LEVEL_MAX_SIBLINGS(r.ebx);
	unsigned int ht_mask_width = BITS_SHIFT_NEXT_LEVEL(r.eax);
	unsigned int core_plus_mask_width = ht_mask_width;

	/* Bounded: a processor that never reports the invalid level must not hang the walk. */
	for (u32 sub_index = 1; sub_index < LEAFB_MAX_SUBLEAVES; sub_index++) {
		r = cpu_cpuid(0xb, sub_index);
		u32 type = LEAFB_SUBTYPE(r.ecx);
		if (type == CORE_TYPE) {
			core_level_siblings = LEVEL_MAX_SIBLINGS(r.ebx);
			core_plus_mask_width = BITS_SHIFT_NEXT_LEVEL(r.eax);
			break;
		}
		if (type == 0)
			break;
	}

	unsigned int core_select_mask = (~(~0U << core_plus_mask_width)) >> ht_mask_width;

	c->cpu_core_id = (u16)(apic->phys_pkg_id(c->initial_apicid, (int)ht_mask_width) & core_select_mask);
	c->phys_proc_id = (u16)apic->phys_pkg_id(c->initial_apicid, (int)core_plus_mask_width);
	c->apicid = (u16)apic->phys_pkg_id(c->initial_apicid, 0);
	/* A thread level that reports no threads would divide by zero: count one. */
	if (smp_num_siblings == 0)
		smp_num_siblings = 1;
	c->x86_max_cores = (u16)(core_level_siblings / (unsigned int)smp_num_siblings);

	if (!printed) {
		printed = true;
		pr_info("CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		if (c->x86_max_cores > 1)
			pr_info("CPU: Processor Core ID: %d\n", c->cpu_core_id);
	}
}
