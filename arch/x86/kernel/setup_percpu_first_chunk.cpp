/*
 * Per-CPU areas from the per-CPU allocator's first chunk: the embedded
 * layout (one boot-memory block per group of CPUs, in the direct mapping)
 * unless "percpu_alloc=page" asked for the page layout, which is also the
 * fallback. Each CPU's offset then follows from the chunk's base and its
 * unit's offset.
 */
#include <varno/bootmem.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/percpu.h>
#include <varno/pgtable.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/numa.h>
#include <asm/apic.h>
#include <asm/processor.h>

#include "setup_percpu.h"

#define MAX_DMA_PHYS (16UL << 20)
#define REMOTE_DISTANCE 20

static int __init pcpu_cpu_distance(unsigned int from, unsigned int to)
{
	return cpu_to_node((int)from) == cpu_to_node((int)to) ? LOCAL_DISTANCE : REMOTE_DISTANCE;
}

static void *__init pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	int node = cpu_to_node((int)cpu);
	void *ptr;

	if (node == NUMA_NO_NODE) {
		pr_info("setup_percpu: cpu %d has no node %d or node-local memory\n", cpu, node);
		ptr = memblock_virt_alloc_try_nid_nopanic(size, align, MAX_DMA_PHYS, BOOTMEM_ALLOC_ACCESSIBLE,
							  NUMA_NO_NODE);
		if (ptr)
			pr_debug("setup_percpu: per cpu data for cpu%d %lu bytes at %016lx\n", cpu,
				 (unsigned long)size, (unsigned long)__pa(ptr));
	} else {
		ptr = memblock_virt_alloc_try_nid_nopanic(size, align, MAX_DMA_PHYS, BOOTMEM_ALLOC_ACCESSIBLE,
							  node);
		if (ptr)
			pr_debug("setup_percpu: per cpu data for cpu%d %lu bytes on node%d at %016lx\n", cpu,
				 (unsigned long)size, node, (unsigned long)__pa(ptr));
	}
	return ptr;
}

static void __init pcpu_fc_free(void *ptr, size_t size)
{
	memblock_free_early(__pa(ptr), size);
}

static void __init pcpup_populate_pte(unsigned long addr)
{
	populate_extra_pte(addr);
}

extern "C" void __init setup_per_cpu_areas(void)
{
	unsigned int cpu;
	int rc = -EINVAL;

	pr_info("setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%d\n", NR_CPUS,
		NR_CPUS, nr_cpu_ids, nr_node_ids);

	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PMD_SIZE,
					    pcpu_cpu_distance, pcpu_fc_alloc, pcpu_fc_free);
		if (rc < 0)
			pr_warn("setup_percpu: %s allocator failed (%d), falling back to page size\n",
				pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_fc_alloc, pcpu_fc_free,
					   pcpup_populate_pte);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	for_each_possible_cpu(cpu) {
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
		setup_percpu_cpu_state(cpu);
		/* The node of each processor moves from the early table to its per-CPU copy. */
		const int node = early_cpu_to_node((int)cpu);
		per_cpu(x86_cpu_to_node_map, cpu) = node;
		if (node != NUMA_NO_NODE)
			per_cpu(numa_node, cpu) = node;
		per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_ptr[cpu];
		per_cpu(x86_bios_cpu_apicid, cpu) = x86_bios_cpu_apicid_early_ptr[cpu];
	}
	setup_cpu_local_masks();
	x86_cpu_to_node_map_early_ptr = nullptr;
	x86_cpu_to_apicid_early_ptr = nullptr;
	x86_bios_cpu_apicid_early_ptr = nullptr;
	setup_node_to_cpumask_map();
}
