/*
 * Backing of dynamic per-CPU chunks: each chunk is a set of congruent
 * vmalloc areas (one per group of units), and its pages are allocated and
 * mapped in all units at once when a run of them is populated.
 */
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/topology.h>
#include <varno/vmalloc.h>
#include <asm/tlbflush.h>

#include "percpu-internal.h"

/* One array for every (unit, page) pair; only used under pcpu_alloc_mutex. */
static struct page **pcpu_get_pages(void)
{
	lockdep_assert_held(&pcpu_alloc_mutex);
	static struct page **pages;
	size_t pages_size = (size_t)pcpu_nr_units * (size_t)pcpu_unit_pages * sizeof(pages[0]);

	if (!pages)
		pages = (struct page **)pcpu_mem_zalloc(pages_size);
	return pages;
}

static void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = pages[pcpu_page_idx(cpu, i)];
			if (page)
				__free_pages(page, 0);
		}
	}
}

static int pcpu_alloc_pages(struct page **pages, int page_start, int page_end, gfp_t gfp)
{
	unsigned int cpu, tcpu;
	int i;

	gfp |= __GFP_HIGHMEM;
	for_each_possible_cpu(cpu) {
		for (i = page_start; i < page_end; i++) {
			struct page **pagep = &pages[pcpu_page_idx(cpu, i)];
			*pagep = alloc_pages_node(cpu_to_node((int)cpu), gfp, 0);
			if (!*pagep)
				goto err;
		}
	}
	return 0;

err:
	while (--i >= page_start)
		__free_pages(pages[pcpu_page_idx(cpu, i)], 0);
	for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		for (i = page_start; i < page_end; i++)
			__free_pages(pages[pcpu_page_idx(tcpu, i)], 0);
	}
	return -ENOMEM;
}

int __pcpu_map_pages(unsigned long addr, struct page **pages, int nr_pages)
{
	return map_kernel_range_noflush(addr, (unsigned long)nr_pages << PAGE_SHIFT, PAGE_KERNEL, pages);
}

static void __pcpu_unmap_pages(unsigned long addr, int nr_pages)
{
	unmap_kernel_range_noflush(addr, (unsigned long)nr_pages << PAGE_SHIFT);
}

static void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
			       pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

/*
 * A failed mapping of @cpu's run leaves the entries it wrote before the
 * failure: clears those that map the run's own pages, which are about to
 * be freed. An entry that was there before (the cause of the failure) is
 * not ours and stays.
 */
static void pcpu_unmap_partial(struct pcpu_chunk *chunk, struct page **pages, unsigned int cpu,
			       int page_start, int page_end)
{
	for (int i = page_start; i < page_end; i++) {
		unsigned long addr = pcpu_chunk_addr(chunk, cpu, i);
		if (vmalloc_to_page((void *)addr) == pages[pcpu_page_idx(cpu, i)])
			__pcpu_unmap_pages(addr, 1);
	}
}

static int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
	unsigned int cpu, tcpu;

	for_each_possible_cpu(cpu) {
		int err = __pcpu_map_pages(pcpu_chunk_addr(chunk, cpu, page_start),
					   &pages[pcpu_page_idx(cpu, page_start)], page_end - page_start);
		if (err < 0) {
			for_each_possible_cpu(tcpu) {
				if (tcpu == cpu)
					break;
				__pcpu_unmap_pages(pcpu_chunk_addr(chunk, tcpu, page_start),
						   page_end - page_start);
			}
			pcpu_unmap_partial(chunk, pages, cpu, page_start, page_end);
			pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
			return err;
		}
		/* free_percpu() finds the chunk of a dynamic address through its page. */
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)]->index = (unsigned long)chunk;
	}
	return 0;
}

int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	if (!pages)
		return -ENOMEM;

	if (pcpu_alloc_pages(pages, page_start, page_end, GFP_KERNEL))
		return -ENOMEM;

	if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
		pcpu_free_pages(pages, page_start, page_end);
		return -ENOMEM;
	}
	return 0;
}

void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	unsigned int cpu;

	WARN_ON(chunk->immutable);
	/* Allocated by the populate that came first. */
	struct page **pages = pcpu_get_pages();
	BUG_ON(!pages);

	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = vmalloc_to_page((void *)pcpu_chunk_addr(chunk, cpu, i));
			WARN_ON(!page);
			pages[pcpu_page_idx(cpu, i)] = page;
		}
		__pcpu_unmap_pages(pcpu_chunk_addr(chunk, cpu, page_start), page_end - page_start);
	}
	/* No flush: the range is flushed when its vmalloc area is released lazily. */
	pcpu_free_pages(pages, page_start, page_end);
}

struct pcpu_chunk *pcpu_create_chunk(void)
{
	struct pcpu_chunk *chunk = pcpu_alloc_chunk();
	if (!chunk)
		return nullptr;

	struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
						   (size_t)pcpu_atom_size);
	if (!vms) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	chunk->data = vms;
	chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (chunk && chunk->data)
		pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

struct page *pcpu_addr_to_page(void *addr)
{
	return vmalloc_to_page(addr);
}
