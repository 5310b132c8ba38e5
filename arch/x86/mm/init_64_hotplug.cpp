/*
 * The x86-64 half of memory hot-add and hot-remove: mapping added memory in
 * the direct map and adding its pages, removing the pages and tearing the
 * mappings down again, freeing the page tables (and, for the memory map,
 * the backing pages) that mapped them; and tagging the pages that hold the
 * boot-time memory map so that removing its memory frees them.
 */
#include <varno/memory_hotplug.h>
#include <varno/memremap.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/sparse.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include "mm_internal.h"

extern "C" {

/* Written over removed memory-map bytes; a backing page all of this is unused. */
static constexpr u8 PAGE_INUSE = 0xFD;

static constexpr int PMD_ORDER = 9;  /* a 2 MiB page */
static constexpr int PUD_ORDER = 18; /* a 1 GiB page */

/* Boot-time memory-map tags (get_page_bootmem). */
static constexpr unsigned long MEMMAP_PAGE_TYPE = SECTION_INFO;
static constexpr unsigned long MEMMAP_TABLE_TYPE = MIX_SECTION_INFO;

void free_pagetable(struct page *page, int order)
{
	const unsigned long nr_pages = 1UL << order;
	struct vmem_altmap *altmap = to_vmem_altmap((unsigned long)page);

	/* A device's memory map held in its own frames: they go back to its reserve, not to the allocator. */
	if (altmap) {
		vmem_altmap_free(altmap, nr_pages);
		return;
	}
	/* Boot-time pages are reserved: hand them over one by one. */
	if (PageReserved(page)) {
		__ClearPageReserved(page);
		const unsigned long magic = (unsigned long)page->freelist;

		if (magic == SECTION_INFO || magic == MIX_SECTION_INFO) {
			for (unsigned long i = 0; i < nr_pages; i++, page++)
				put_page_bootmem(page);
		} else {
			for (unsigned long i = 0; i < nr_pages; i++, page++) {
				ClearPageReserved(page);
				init_page_count(page);
				__free_pages(page, 0);
				adjust_managed_page_count(page, 1);
			}
		}
	} else {
		__free_pages(page, (unsigned int)order);
	}
}

static bool entries_empty(const unsigned long *table)
{
	for (int i = 0; i < 512; i++)
		if (table[i] & ~(_PAGE_ACCESSED | _PAGE_DIRTY))
			return false;
	return true;
}

static void free_pte_table(pte_t *pte_start, pmd_t *pmd)
{
	if (!entries_empty(reinterpret_cast<unsigned long *>(pte_start)))
		return;
	free_pagetable(pmd_page(*pmd), 0);
	SpinLock guard(init_mm.page_table_lock);
	pmd_clear(pmd);
}

static void free_pmd_table(pmd_t *pmd_start, pud_t *pud)
{
	if (!entries_empty(reinterpret_cast<unsigned long *>(pmd_start)))
		return;
	free_pagetable(pud_page(*pud), 0);
	SpinLock guard(init_mm.page_table_lock);
	pud_clear(pud);
}

static bool memchr_all(const void *p, u8 c, size_t n)
{
	const u8 *b = static_cast<const u8 *>(p);

	for (size_t i = 0; i < n; i++)
		if (b[i] != c)
			return false;
	return true;
}

static void remove_pte_table(pte_t *pte_start, unsigned long addr, unsigned long end, bool direct)
{
	unsigned long next, pages = 0;
	pte_t *pte = pte_start + pte_index(addr);

	for (; addr < end; addr = next, pte++) {
		next = (addr + PAGE_SIZE) & PAGE_MASK;
		if (next > end)
			next = end;
		if (!pte_present(*pte))
			continue;
		if (IS_ALIGNED(addr, PAGE_SIZE) && IS_ALIGNED(next, PAGE_SIZE)) {
			/* A whole page: the direct map's frames belong to the memory going away. */
			if (!direct)
				free_pagetable(pte_page(*pte), 0);
			SpinLock guard(init_mm.page_table_lock);
			pte_clear(&init_mm, addr, pte);
			pages++;
		} else {
			/* Part of a memory-map page: poison it and free the page once all of it is. */
			void *page_addr = __va(pte_pfn(*pte) << PAGE_SHIFT);

			memset(reinterpret_cast<void *>(addr), PAGE_INUSE, next - addr);
			if (memchr_all(page_addr, PAGE_INUSE, PAGE_SIZE)) {
				free_pagetable(pte_page(*pte), 0);
				SpinLock guard(init_mm.page_table_lock);
				pte_clear(&init_mm, addr, pte);
			}
		}
	}
	flush_tlb_all();
	if (direct)
		update_page_count(PG_LEVEL_4K, -(long)pages);
}

static void remove_pmd_table(pmd_t *pmd_start, unsigned long addr, unsigned long end, bool direct)
{
	unsigned long next, pages = 0;
	pmd_t *pmd = pmd_start + pmd_index(addr);

	for (; addr < end; addr = next, pmd++) {
		next = pmd_addr_end(addr, end);
		if (!pmd_present(*pmd))
			continue;
		if (pmd_large(*pmd)) {
			if (IS_ALIGNED(addr, PMD_SIZE) && IS_ALIGNED(next, PMD_SIZE)) {
				if (!direct)
					free_pagetable(pmd_page(*pmd), PMD_ORDER);
				SpinLock guard(init_mm.page_table_lock);
				pmd_clear(pmd);
				pages++;
			} else if (!direct) {
				void *page_addr = page_address(pmd_page(*pmd));

				memset(reinterpret_cast<void *>(addr), PAGE_INUSE, next - addr);
				if (memchr_all(page_addr, PAGE_INUSE, PMD_SIZE)) {
					free_pagetable(pmd_page(*pmd), PMD_ORDER);
					SpinLock guard(init_mm.page_table_lock);
					pmd_clear(pmd);
				}
			}
			continue;
		}
		pte_t *pte_base = reinterpret_cast<pte_t *>(pmd_page_vaddr(*pmd));

		remove_pte_table(pte_base, addr, next, direct);
		free_pte_table(pte_base, pmd);
	}
	if (direct)
		update_page_count(PG_LEVEL_2M, -(long)pages);
}

static void remove_pud_table(pud_t *pud_start, unsigned long addr, unsigned long end, bool direct)
{
	unsigned long next, pages = 0;
	pud_t *pud = pud_start + pud_index(addr);

	for (; addr < end; addr = next, pud++) {
		next = pud_addr_end(addr, end);
		if (!pud_present(*pud))
			continue;
		if (pud_large(*pud)) {
			if (IS_ALIGNED(addr, PUD_SIZE) && IS_ALIGNED(next, PUD_SIZE)) {
				if (!direct)
					free_pagetable(pud_page(*pud), PUD_ORDER);
				SpinLock guard(init_mm.page_table_lock);
				pud_clear(pud);
				pages++;
			} else if (!direct) {
				void *page_addr = page_address(pud_page(*pud));

				memset(reinterpret_cast<void *>(addr), PAGE_INUSE, next - addr);
				if (memchr_all(page_addr, PAGE_INUSE, PUD_SIZE)) {
					free_pagetable(pud_page(*pud), PUD_ORDER);
					SpinLock guard(init_mm.page_table_lock);
					pud_clear(pud);
				}
			}
			continue;
		}
		pmd_t *pmd_base = reinterpret_cast<pmd_t *>(pud_page_vaddr(*pud));

		remove_pmd_table(pmd_base, addr, next, direct);
		free_pmd_table(pmd_base, pud);
	}
	if (direct)
		update_page_count(PG_LEVEL_1G, -(long)pages);
}

void remove_pagetable(unsigned long start, unsigned long end, bool direct)
{
	unsigned long next;

	for (unsigned long addr = start; addr < end; addr = next) {
		next = pgd_addr_end(addr, end);
		pgd_t *pgd = pgd_offset_k(addr);

		if (!pgd_present(*pgd))
			continue;
		remove_pud_table(reinterpret_cast<pud_t *>(pgd_page_vaddr(*pgd)), addr, next, direct);
	}
	flush_tlb_all();
}

void vmemmap_free(unsigned long start, unsigned long end)
{
	remove_pagetable(start, end, false);
}

void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page,
				  unsigned long size)
{
	unsigned long addr = (unsigned long)start_page;
	const unsigned long end = (unsigned long)(start_page + size);

	for (unsigned long next; addr < end; addr = next) {
		pgd_t *pgd = pgd_offset_k(addr);

		if (pgd_none(*pgd)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			continue;
		}
		get_page_bootmem(section_nr, pgd_page(*pgd), MEMMAP_TABLE_TYPE);

		pud_t *pud = pud_offset(pgd, addr);

		if (pud_none(*pud)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			continue;
		}
		get_page_bootmem(section_nr, pud_page(*pud), MEMMAP_TABLE_TYPE);

		pmd_t *pmd = pmd_offset(pud, addr);

		/*
		 * 4 KiB pages: without 2 MiB pages at all, or where populating
		 * fell back to them. The entry then names a table, not 512 pages
		 * of the memory map.
		 */
		if (!cpu_has_pse() || (!pmd_none(*pmd) && !pmd_large(*pmd))) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			if (pmd_none(*pmd))
				continue;
			get_page_bootmem(section_nr, pmd_page(*pmd), MEMMAP_TABLE_TYPE);
			pte_t *pte = pte_offset_kernel(pmd, addr);

			if (pte_none(*pte))
				continue;
			get_page_bootmem(section_nr, pte_page(*pte), MEMMAP_PAGE_TYPE);
		} else {
			next = pmd_addr_end(addr, end);
			if (pmd_none(*pmd))
				continue;
			struct page *page = pmd_page(*pmd);

			for (unsigned long i = 0; i < PTRS_PER_PMD; i++, page++)
				get_page_bootmem(section_nr, page, MEMMAP_PAGE_TYPE);
		}
	}
}

int arch_add_memory(int nid, u64 start, u64 size, bool for_device)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	struct zone *zone = pgdat->node_zones + zone_for_memory(nid, start, size, ZONE_NORMAL,
								 for_device);
	const unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	const unsigned long nr_pages = (unsigned long)(size >> PAGE_SHIFT);

	/* Out of pages for the tables: what was mapped stays, nothing else is done. */
	if (!init_memory_mapping((unsigned long)start, (unsigned long)(start + size)))
		return -ENOMEM;

	int ret = __add_pages(nid, zone, start_pfn, nr_pages);

	WARN_ONCE(ret, "%s: Problem encountered in __add_pages() ret=%d\n", "arch/x86/mm/init_64",
		  ret);

	/* The end of memory grows with it. */
	const unsigned long end_pfn = (unsigned long)(PAGE_ALIGN(start + size) >> PAGE_SHIFT);

	if (end_pfn > max_pfn) {
		max_pfn = end_pfn;
		max_low_pfn = end_pfn;
		high_memory = __va((u64)end_pfn << PAGE_SHIFT);
	}
	return ret;
}

int arch_remove_memory(u64 start, u64 size)
{
	const unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	const unsigned long nr_pages = (unsigned long)(size >> PAGE_SHIFT);
	struct page *page = pfn_to_page(start_pfn);
	struct vmem_altmap *altmap = to_vmem_altmap((unsigned long)page);

	/* The frames an altmap reserves at the start hold the memory map: their descriptors are never set up. */
	if (altmap)
		page += vmem_altmap_offset(altmap);
	struct zone *zone = page_zone(page);

	int ret = __remove_pages(zone, start_pfn, nr_pages);

	WARN_ONCE(ret, "%s: Problem encountered in __remove_pages() ret=%d\n",
		  "arch/x86/mm/init_64", ret);

	unsigned long vstart = (unsigned long)__va(start);

	remove_pagetable(vstart, vstart + (unsigned long)size, true);
	return ret;
}

} // extern "C"
