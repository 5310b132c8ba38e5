/*
 * Per-CPU TLB state. STAND-IN: only the CR4 shadow exists until the kernel
 * page-table and TLB code lands; it keeps the specified names.
 */
#pragma once
#include <varno/percpu.h>
#include <asm/special_insns.h>

struct tlb_state {
	unsigned long cr4;
};
extern "C" {
DECLARE_PER_CPU(struct tlb_state, cpu_tlbstate);
}

static inline void cr4_init_shadow(void) { this_cpu_write(cpu_tlbstate.cr4, __read_cr4()); }
static inline unsigned long cr4_read_shadow(void) { return this_cpu_read(cpu_tlbstate.cr4); }
static inline void __flush_tlb_all(void)
{
	unsigned long cr4 = __read_cr4();
	if (cr4 & 0x80) { /* PGE: toggling it flushes global entries too */
		__write_cr4(cr4 & ~0x80UL);
		__write_cr4(cr4);
	} else {
		write_cr3(read_cr3());
	}
}
