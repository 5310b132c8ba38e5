/*
 * Per-CPU areas: every possible processor gets a copy of the per-CPU
 * template, and its GS base points at the copy's offset.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

#define IRQ_STACK_SIZE (16 * 1024)

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU_FIRST(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(char *, irq_stack_ptr);
unsigned int nr_cpu_ids = 1;
int nr_node_ids = 1;
}

/* Load this processor's own GDT copy and point GS at its per-CPU area. */
static void __init switch_to_new_gdt(int cpu)
{
	struct desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, (unsigned long)&per_cpu(gdt_page, cpu) };
	asm volatile("lgdt %0" : : "m"(gdt_descr));
	wrmsrl(MSR_GS_BASE, per_cpu_offset(cpu));
}

/*
 * STAND-IN for the per-CPU allocator's first chunk: one boot-memory block per
 * possible processor, above the DMA limit when there is room. The per-CPU
 * allocator replaces the allocation; the offsets and the copy stay.
 */
extern "C" void __init setup_per_cpu_areas(void)
{
	pr_info("setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%d\n",
		NR_CPUS, NR_CPUS, nr_cpu_ids, nr_node_ids);

	size_t size = ALIGN((size_t)(__per_cpu_end - __per_cpu_start) + 8192 + 0x7000, PAGE_SIZE);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		char *area = (char *)memblock_virt_alloc_try_nid_nopanic(size, PAGE_SIZE, 16UL << 20,
									 MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		if (!area)
			panic("cannot initialize percpu area (err=%d)", -ENOMEM);
		pr_debug("setup_percpu: per cpu data for cpu%u %lu bytes at %016lx\n", cpu,
			 (unsigned long)size, (unsigned long)__pa(area));
		memcpy(area, __per_cpu_load, __per_cpu_end - __per_cpu_start);
		__per_cpu_offset[cpu] = (unsigned long)(area - __per_cpu_start);
		per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
		per_cpu(cpu_number, cpu) = (int)cpu;
		char *irq_stack = (char *)memblock_virt_alloc_try_nid_nopanic(IRQ_STACK_SIZE, IRQ_STACK_SIZE,
									      0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		if (irq_stack)
			per_cpu(irq_stack_ptr, cpu) = irq_stack + IRQ_STACK_SIZE - 64;
		if (cpu == 0)
			switch_to_new_gdt((int)cpu);
	}
	/* FIXME: early per-CPU maps (APIC ids, nodes), setup_node_to_cpumask_map(),
	 * setup_cpu_local_masks() -- SMP bring-up and NUMA. */
}

/* STAND-IN until SMP bring-up: only the boot processor is possible. */
extern "C" void __init setup_nr_cpu_ids(void)
{
	nr_cpu_ids = 1;
}
