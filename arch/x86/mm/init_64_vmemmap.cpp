/*
 * x86-64 backing of the virtual memory map: 2 MiB pages where the
 * processor has them, 4 KiB pages otherwise.
 */
#include <varno/vmemmap.h>
#include <varno/mminit.h>
#include <varno/mm.h>
#include <varno/memremap.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <asm/special_insns.h>
#include "mm_internal.h"

/* The current run of physically contiguous 2 MiB blocks, for the debug log. */
static long addr_start, addr_end;
static void *p_start, *p_end;
static int node_start;

static int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
				      struct vmem_altmap *altmap)
{
	static bool fallback_warned;
	unsigned long addr, next;

	for (addr = start; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);

		pud_t *pud = vmemmap_upper_populate(addr, node);

		if (!pud)
			return -ENOMEM;
		pmd_t *pmd = pmd_offset(pud, addr);

		if (pmd_none(*pmd)) {
			void *p = __vmemmap_alloc_block_buf(PMD_SIZE, node, altmap);

			if (p) {
				set_pmd(pmd, pfn_pmd(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL_LARGE));
				/* A new physical run: report the previous one. */
				if (p_end != p || node_start != node) {
					if (p_start)
						pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n",
							 (unsigned long)addr_start,
							 (unsigned long)addr_end - 1, p_start,
							 (char *)p_end - 1, node_start);
					addr_start = (long)addr;
					node_start = node;
					p_start = p;
				}
				addr_end = (long)(addr + PMD_SIZE);
				p_end = (char *)p + PMD_SIZE;
				continue;
			}
			if (altmap)
				return -ENOMEM;
		} else if (pmd_large(*pmd)) {
			vmemmap_verify(pmd, node, addr, next);
			continue;
		}
		if (!fallback_warned) {
			fallback_warned = true;
			pr_warn("vmemmap: falling back to regular page backing\n");
		}
		if (vmemmap_populate_basepages(addr, next, node))
			return -ENOMEM;
	}
	return 0;
}

int vmemmap_populate(unsigned long start, unsigned long end, int node)
{
	struct vmem_altmap *altmap = to_vmem_altmap(start);
	int err;

	if (cpu_has_pse())
		err = vmemmap_populate_hugepages(start, end, node, altmap);
	else if (altmap) {
		pr_err("%s: no cpu support for altmap allocations\n", "vmemmap_populate");
		err = -ENOMEM;
	} else
		err = vmemmap_populate_basepages(start, end, node);
	if (!err)
		sync_global_pgds(start, end - 1, 0);
	return err;
}

void vmemmap_populate_print_last(void)
{
	if (p_start) {
		pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n", (unsigned long)addr_start,
			 (unsigned long)addr_end - 1, p_start, (char *)p_end - 1, node_start);
		p_start = nullptr;
		p_end = nullptr;
		node_start = 0;
	}
}
