/*
 * Per-CPU areas: every possible processor gets a copy of the per-CPU
 * template, and its GS base points at the copy's offset.
 */
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

#include "setup_percpu.h"

#define IRQ_STACK_SIZE (16 * 1024)

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU_FIRST(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);
EXPORT_SYMBOL(cpu_number);
DEFINE_PER_CPU(char *, irq_stack_ptr);
int nr_node_ids = 1;
}

/* Load this processor's own GDT copy and point GS at its per-CPU area. */
extern "C" void switch_to_new_gdt(int cpu)
{
	struct desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, (unsigned long)&per_cpu(gdt_page, cpu) };
	asm volatile("lgdt %0" : : "m"(gdt_descr));
	wrmsrl(MSR_GS_BASE, per_cpu_offset(cpu));
}

extern "C" void __init setup_percpu_cpu_state(unsigned int cpu)
{
	per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
	per_cpu(cpu_number, cpu) = (int)cpu;
	char *irq_stack = (char *)memblock_virt_alloc_try_nid_nopanic(IRQ_STACK_SIZE, IRQ_STACK_SIZE,
								      0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
	/* Interrupt entry switches to this stack unconditionally: a processor cannot run without. */
	if (!irq_stack)
		panic("cannot allocate the interrupt stack of cpu %u", cpu);
	per_cpu(irq_stack_ptr, cpu) = irq_stack + IRQ_STACK_SIZE - 64;
	if (cpu == 0)
		switch_to_new_gdt((int)cpu);
}
EXPORT_SYMBOL(__per_cpu_offset);
EXPORT_SYMBOL(this_cpu_off);
