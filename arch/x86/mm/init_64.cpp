/*
 * x86-64 kernel page tables: filling the direct map level by level, keeping
 * the kernel half of every process table in step, single kernel pages at
 * fixed addresses, extra 2 MiB mappings, and trimming the image mapping.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/spinlock.h>
#include <varno/mm_space.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/pgalloc.h>
#include <asm/setup.h>
#include "mm_internal.h"
#include <asm/kaiser.h>

extern "C" {
LIST_HEAD(pgd_list);
pgd_t trampoline_pgd_entry;
}


/* ---- keeping process tables in step ---- */

extern "C" void sync_global_pgds(unsigned long start, unsigned long end, int removed)
{
	for (unsigned long addr = start; addr <= end; addr = ALIGN(addr + 1, PGDIR_SIZE)) {
		const pgd_t *pgd_ref = pgd_offset_k(addr);

		if (pgd_none(*pgd_ref) && !removed)
			continue;

		spin_lock(&pgd_lock);
		struct page *page;
		list_for_each_entry(page, &pgd_list, lru) {
			pgd_t *pgd = (pgd_t *)page_address(page) + pgd_index(addr);
			/* The owner's lock: its upper-level entries change under it. */
			spinlock_t *pgt_lock = &pgd_page_get_mm(page)->page_table_lock;
			SpinLock guard(*pgt_lock);
			if (!pgd_none(*pgd_ref) && !pgd_none(*pgd))
				BUG_ON(pgd_page_vaddr(*pgd) != pgd_page_vaddr(*pgd_ref));
			if (removed) {
				if (pgd_none(*pgd_ref) && !pgd_none(*pgd))
					pgd_clear(pgd);
			} else if (pgd_none(*pgd)) {
				set_pgd(pgd, *pgd_ref);
			}
		}
		spin_unlock(&pgd_lock);
		/* The last 512 GiB slot: the next boundary would wrap to 0. */
		if (addr >= (PGDIR_MASK & ~0UL))
			break;
	}
}

/* ---- single pages at fixed addresses ---- */

static void *spp_getpage(void)
{
	void *ptr;

	if (after_bootmem)
		ptr = (void *)__get_free_pages(GFP_ATOMIC | __GFP_NOTRACK | __GFP_ZERO, 0);
	else
		ptr = memblock_virt_alloc(PAGE_SIZE, PAGE_SIZE);

	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n", after_bootmem ? "after bootmem" : "");
	/* A new table must start empty whatever the allocator returned. */
	memset(ptr, 0, PAGE_SIZE);
	pr_debug("spp_getpage %p\n", ptr);
	return ptr;
}

static pud_t *fill_pud(pgd_t *pgd, unsigned long vaddr)
{
	if (pgd_none(*pgd)) {
		pud_t *pud = (pud_t *)spp_getpage();
		pgd_populate(nullptr, pgd, pud);
		if (pud != pud_offset(pgd, 0))
			printk(KERN_ERR "PAGETABLE BUG #00! %p <-> %p\n", pud, pud_offset(pgd, 0));
	}
	return pud_offset(pgd, vaddr);
}

/* Untraced: the code patcher runs it while breakpoints sit on the traced sites it changes. */
static notrace pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (pud_none(*pud)) {
		pmd_t *pmd = (pmd_t *)spp_getpage();
		pud_populate(nullptr, pud, pmd);
		if (pmd != pmd_offset(pud, 0))
			printk(KERN_ERR "PAGETABLE BUG #01! %p <-> %p\n", pmd, pmd_offset(pud, 0));
	}
	return pmd_offset(pud, vaddr);
}

static notrace pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (pmd_none(*pmd)) {
		pte_t *pte = (pte_t *)spp_getpage();
		pmd_populate_kernel(&init_mm, pmd, pte);
		if (pte != pte_offset_kernel(pmd, 0))
			printk(KERN_ERR "PAGETABLE BUG #02!\n");
	}
	return pte_offset_kernel(pmd, vaddr);
}

extern "C" notrace void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	pud_t *pud = pud_page + pud_index(vaddr);
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);

	set_pte(pte, new_pte);
	/* Only this processor: fixmap users run before others start or on their own slots. */
	__flush_tlb_one(vaddr);
}

extern "C" notrace void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, pte_val(pteval));

	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd)) {
		printk(KERN_ERR "PGD FIXMAP MISSING, it should be setup in head!\n");
		return;
	}
	set_pte_vaddr_pud((pud_t *)pgd_page_vaddr(*pgd), vaddr, pteval);
}

extern "C" pmd_t *__init populate_extra_pmd(unsigned long vaddr)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	pud_t *pud = fill_pud(pgd, vaddr);
	return fill_pmd(pud, vaddr);
}

extern "C" pte_t *__init populate_extra_pte(unsigned long vaddr)
{
	pmd_t *pmd = populate_extra_pmd(vaddr);
	return fill_pte(pmd, vaddr);
}

/* ---- extra 2 MiB mappings ---- */

static void __init __init_extra_mapping(unsigned long phys, unsigned long size, enum page_cache_mode cache)
{
	/* Masked: an NX bit the processor does not accept would make the entry fault. */
	pgprotval_t prot = (pgprot_val(PAGE_KERNEL_LARGE) | protval_4k_2_large(cachemode2protval(cache))) &
			   __supported_pte_mask;

	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = (unsigned long)__va(phys);
		pgd_t *pgd = pgd_offset_k(vaddr);
		if (pgd_none(*pgd)) {
			pud_t *pud = (pud_t *)spp_getpage();
			set_pgd(pgd, __pgd(__pa(pud) | _PAGE_TABLE));
		}
		pud_t *pud = pud_offset(pgd, vaddr);
		if (pud_none(*pud)) {
			pmd_t *pmd = (pmd_t *)spp_getpage();
			set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE));
		}
		pmd_t *pmd = pmd_offset(pud, vaddr);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, __pmd(phys | prot));
	}
}

extern "C" void __init init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_WB);
}

extern "C" void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_UC);
}

/* ---- the kernel image mapping ---- */

/*
 * The boot code maps a whole 1 GiB of 2 MiB pages for the image; keep only
 * the slots from _text to the end of brk, so nothing else aliases RAM there.
 */
extern "C" void __init cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long vaddr_end = __START_KERNEL_map + KERNEL_IMAGE_SIZE;
	unsigned long end = ALIGN(_brk_end, PMD_SIZE) - 1;
	pmd_t *pmd = level2_kernel_pgt;

	if (max_pfn_mapped)
		vaddr_end = __START_KERNEL_map + (max_pfn_mapped << PAGE_SHIFT);

	for (; vaddr + PMD_SIZE - 1 < vaddr_end; pmd++, vaddr += PMD_SIZE) {
		if (pmd_none(*pmd))
			continue;
		if (vaddr < (unsigned long)_text || vaddr > end)
			set_pmd(pmd, __pmd(0));
		else if (kaiser_enabled)
			set_pmd(pmd, __pmd(pmd_val(*pmd) & ~_PAGE_GLOBAL));
	}
}

/* ---- filling the direct map ---- */


/* Slots past the end are cleared at boot unless firmware says RAM or kernel data is there. */
static bool slot_may_be_cleared(unsigned long start, unsigned long end)
{
	return !after_bootmem && !e820_any_mapped(start, end, E820_RAM) &&
	       !e820_any_mapped(start, end, E820_RESERVED_KERN);
}

extern "C" unsigned long phys_pte_init(pte_t *pte_page, unsigned long paddr, unsigned long paddr_end,
				       pgprot_t prot)
{
	unsigned long paddr_last = paddr_end;
	long pages = 0;

	/* Whether every slot past the end may be cleared, found out once for the rest of the table. */
	int all_past_end_clear = -1;

	for (unsigned long i = pte_index((unsigned long)__va(paddr)); i < PTRS_PER_PTE; i++) {
		pte_t *pte = pte_page + i;
		unsigned long paddr_next = (paddr & PAGE_MASK) + PAGE_SIZE;

		if (paddr >= paddr_end) {
			if (all_past_end_clear < 0)
				all_past_end_clear = slot_may_be_cleared(
					paddr & PAGE_MASK, (paddr & PAGE_MASK) + (PTRS_PER_PTE - i) * PAGE_SIZE);
			if (all_past_end_clear || slot_may_be_cleared(paddr & PAGE_MASK, paddr_next))
				set_pte(pte, __pte(0));
		} else if (!pte_none(*pte)) {
			/* Existing 4 KiB entries are never rewritten. */
			if (!after_bootmem)
				pages++;
		} else {
			set_pte(pte, pfn_pte(paddr >> PAGE_SHIFT, prot));
			paddr_last = paddr_next;
			pages++;
		}
		paddr = paddr_next;
	}
	update_page_count(PG_LEVEL_4K, pages);
	return paddr_last;
}

/*
 * Free a table of 2 MiB slots built for a split that could not be finished,
 * never linked, with the 4 KiB tables under it; the pages its entries were
 * counted as are taken off again.
 */
static void free_unlinked_pmd_table(pmd_t *pmd_page)
{
	long large = 0, small = 0;

	for (unsigned long i = 0; i < PTRS_PER_PMD; i++) {
		pmd_t *pmd = pmd_page + i;

		if (pmd_none(*pmd))
			continue;
		if (pmd_large(*pmd)) {
			large++;
			continue;
		}
		pte_t *pte = (pte_t *)pmd_page_vaddr(*pmd);

		for (unsigned long j = 0; j < PTRS_PER_PTE; j++)
			small += !pte_none(pte[j]);
		free_pages((unsigned long)pte, 0);
	}
	update_page_count(PG_LEVEL_2M, -large);
	update_page_count(PG_LEVEL_4K, -small);
	free_pages((unsigned long)pmd_page, 0);
}

/*
 * The builders below return the end of what they mapped, or 0 when a page
 * for a table could not be had (only after boot: before it, running out
 * panics). What was built up to then stays linked and valid.
 */
extern "C" unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long paddr, unsigned long paddr_end,
				       unsigned long page_size_mask, pgprot_t prot)
{
	unsigned long paddr_last = paddr_end;
	long pages = 0;

	for (unsigned long i = pmd_index((unsigned long)__va(paddr)); i < PTRS_PER_PMD; i++, paddr = (paddr & PMD_MASK) + PMD_SIZE) {
		pmd_t *pmd = pmd_page + i;
		unsigned long paddr_next = (paddr & PMD_MASK) + PMD_SIZE;
		pgprot_t new_prot = prot;

		if (paddr >= paddr_end) {
			if (slot_may_be_cleared(paddr & PMD_MASK, paddr_next))
				set_pmd(pmd, __pmd(0));
			continue;
		}

		if (!pmd_none(*pmd)) {
			if (!pmd_large(*pmd)) {
				spin_lock(&init_mm.page_table_lock);
				paddr_last = phys_pte_init((pte_t *)pmd_page_vaddr(*pmd), paddr, paddr_end, prot);
				spin_unlock(&init_mm.page_table_lock);
				continue;
			}
			if (page_size_mask & (1 << PG_LEVEL_2M)) {
				if (!after_bootmem)
					pages++;
				paddr_last = paddr_next;
				continue;
			}
			/* Split: the 4 KiB entries inherit the large entry's flags. */
			new_prot = __pgprot(pmd_val(*pmd) & PTE_FLAGS_MASK & ~_PAGE_PSE);
		}

		if (page_size_mask & (1 << PG_LEVEL_2M)) {
			pages++;
			spin_lock(&init_mm.page_table_lock);
			set_pte((pte_t *)pmd, pfn_pte((paddr & PMD_MASK) >> PAGE_SHIFT,
						      __pgprot(pgprot_val(prot) | _PAGE_PSE)));
			spin_unlock(&init_mm.page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pte_t *pte = (pte_t *)alloc_low_page();
		if (!pte) {
			/* A large entry being split is left as it was. */
			paddr_last = 0;
			break;
		}
		paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot);
		SpinLock guard(init_mm.page_table_lock);
		pmd_populate_kernel(&init_mm, pmd, pte);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return paddr_last;
}

extern "C" unsigned long phys_pud_init(pud_t *pud_page, unsigned long paddr, unsigned long paddr_end,
				       unsigned long page_size_mask)
{
	unsigned long paddr_last = paddr_end;
	long pages = 0;

	for (unsigned long i = pud_index((unsigned long)__va(paddr)); i < PTRS_PER_PUD; i++, paddr = (paddr & PUD_MASK) + PUD_SIZE) {
		pud_t *pud = pud_page + i;
		unsigned long paddr_next = (paddr & PUD_MASK) + PUD_SIZE;
		pgprot_t prot = PAGE_KERNEL;

		if (paddr >= paddr_end) {
			if (slot_may_be_cleared(paddr & PUD_MASK, paddr_next))
				set_pud(pud, __pud(0));
			continue;
		}

		if (!pud_none(*pud)) {
			if (!pud_large(*pud)) {
				paddr_last = phys_pmd_init((pmd_t *)pud_page_vaddr(*pud), paddr, paddr_end,
							   page_size_mask, prot);
				__flush_tlb_all();
				if (!paddr_last)
					break;
				continue;
			}
			if (page_size_mask & (1 << PG_LEVEL_1G)) {
				if (!after_bootmem)
					pages++;
				paddr_last = paddr_next;
				continue;
			}
			/* Split: the 2 MiB entries inherit the 1 GiB entry's flags. */
			prot = __pgprot(pud_val(*pud) & PTE_FLAGS_MASK & ~_PAGE_PSE);
		}

		if (page_size_mask & (1 << PG_LEVEL_1G)) {
			pages++;
			spin_lock(&init_mm.page_table_lock);
			set_pte((pte_t *)pud, pfn_pte((paddr & PUD_MASK) >> PAGE_SHIFT, PAGE_KERNEL_LARGE));
			spin_unlock(&init_mm.page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pmd_t *pmd = (pmd_t *)alloc_low_page();
		if (!pmd) {
			paddr_last = 0;
			break;
		}
		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, page_size_mask, prot);
		if (!paddr_last && !pud_none(*pud)) {
			/* A part-built split would unmap the rest of the 1 GiB entry: keep the entry. */
			free_unlinked_pmd_table(pmd);
			break;
		}
		{
			SpinLock guard(init_mm.page_table_lock);
			pud_populate(nullptr, pud, pmd);
		}
		if (!paddr_last)
			break;
	}
	__flush_tlb_all();
	update_page_count(PG_LEVEL_1G, pages);
	return paddr_last;
}

extern "C" unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
						      unsigned long page_size_mask)
{
	unsigned long paddr_last = paddr_end;
	bool pgd_changed = false;

	for (unsigned long paddr = paddr_start, next; paddr < paddr_end; paddr = next) {
		unsigned long vaddr = (unsigned long)__va(paddr);
		pgd_t *pgd = pgd_offset_k(vaddr);
		/* Where this 512 GiB slot of the direct map ends, in physical terms. */
		next = (vaddr & PGDIR_MASK) + PGDIR_SIZE - page_offset_base;
		if (next > paddr_end || next <= paddr)
			next = paddr_end;

		if (!pgd_none(*pgd)) {
			paddr_last = phys_pud_init((pud_t *)pgd_page_vaddr(*pgd), paddr, next, page_size_mask);
			if (!paddr_last)
				break;
			continue;
		}
		pud_t *pud = (pud_t *)alloc_low_page();
		if (!pud) {
			paddr_last = 0;
			break;
		}
		paddr_last = phys_pud_init(pud, paddr, next, page_size_mask);
		spin_lock(&init_mm.page_table_lock);
		pgd_populate(nullptr, pgd, pud);
		spin_unlock(&init_mm.page_table_lock);
		pgd_changed = true;
		if (!paddr_last)
			break;
	}

	if (pgd_changed)
		sync_global_pgds((unsigned long)__va(paddr_start), (unsigned long)__va(paddr_end) - 1, 0);
	__flush_tlb_all();
	return paddr_last;
}
