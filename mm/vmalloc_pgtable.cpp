/*
 * Kernel page-table ranges behind vmalloc areas: writing and clearing the
 * entries of a range, and finding the page mapped at a vmalloc address.
 * Nothing here flushes the TLB; the callers batch that.
 */
#include <varno/vmalloc.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/pgtable.h>

/* The kernel's tables: upper levels are filled under init_mm's page_table_lock. */
static struct mm_struct *const kernel_mm = &init_mm;

static __always_inline int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot,
					  struct page **pages, int *nr)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;
	do {
		struct page *page = pages[*nr];
		if (WARN(!pte_none(*pte), "vmap: entry at %lx already in use\n", addr))
			return -ENOMEM;
		if (WARN(!page, "vmap: no page for %lx\n", addr))
			return -ENOMEM;
		set_pte_at(kernel_mm, addr, pte, mk_pte(page, prot));
		(*nr)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	return 0;
}

static int vmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, pgprot_t prot,
			  struct page **pages, int *nr)
{
	pmd_t *pmd = pmd_alloc(kernel_mm, pud, addr);
	if (!pmd)
		return -ENOMEM;
	do {
		unsigned long next = pmd_addr_end(addr, end);
		if (vmap_pte_range(pmd, addr, next, prot, pages, nr))
			return -ENOMEM;
		addr = next;
	} while (pmd++, addr != end);
	return 0;
}

static int vmap_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, pgprot_t prot,
			  struct page **pages, int *nr)
{
	pud_t *pud = pud_alloc(kernel_mm, pgd, addr);
	if (!pud)
		return -ENOMEM;
	do {
		unsigned long next = pud_addr_end(addr, end);
		if (vmap_pmd_range(pud, addr, next, prot, pages, nr))
			return -ENOMEM;
		addr = next;
	} while (pud++, addr != end);
	return 0;
}

/* Whether [addr, end) lies under one PMD entry, as nearly every vmalloc area does. */
static bool within_one_pmd(unsigned long addr, unsigned long end)
{
	return ((addr ^ (end - 1)) & PMD_MASK) == 0;
}

extern "C" int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot,
				       struct page **pages)
{
	unsigned long addr = start;
	int nr = 0;

	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	/* Under one existing PMD entry: the walk below, without its loops over the upper levels. */
	if (within_one_pmd(addr, end) && !pgd_none(*pgd)) {
		pud_t *pud = pud_offset(pgd, addr);
		if (!pud_none(*pud)) {
			int err = vmap_pte_range(pmd_offset(pud, addr), addr, end, prot, pages, &nr);
			return err ? err : nr;
		}
	}
	do {
		unsigned long next = pgd_addr_end(addr, end);
		int err = vmap_pud_range(pgd, addr, next, prot, pages, &nr);
		if (err)
			return err;
		addr = next;
	} while (pgd++, addr != end);
	return nr;
}

static __always_inline void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	do {
		pte_t ptent = ptep_get_and_clear(kernel_mm, addr, pte);
		WARN(!pte_none(ptent) && !pte_present(ptent), "vunmap: bad entry %lx at %lx\n",
		     (unsigned long)pte_val(ptent), addr);
	} while (pte++, addr += PAGE_SIZE, addr != end);
}

/*
 * Whether an upper entry has nothing below it to clear: it is empty, or it
 * was a huge mapping (removed whole here) or a bad entry (reported and
 * cleared). The common table entry skips the call that removes a huge one.
 */
static __always_inline bool pmd_left_empty(pmd_t *pmd)
{
	return (pmd_large(*pmd) && pmd_clear_huge(pmd)) || pmd_none_or_clear_bad(pmd);
}

static __always_inline bool pud_left_empty(pud_t *pud)
{
	return (pud_large(*pud) && pud_clear_huge(pud)) || pud_none_or_clear_bad(pud);
}

static void vunmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	do {
		unsigned long next = pmd_addr_end(addr, end);
		if (!pmd_left_empty(pmd))
			vunmap_pte_range(pmd, addr, next);
		addr = next;
	} while (pmd++, addr != end);
}

static void vunmap_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end)
{
	pud_t *pud = pud_offset(pgd, addr);
	do {
		unsigned long next = pud_addr_end(addr, end);
		if (!pud_left_empty(pud))
			vunmap_pmd_range(pud, addr, next);
		addr = next;
	} while (pud++, addr != end);
}

extern "C" void vunmap_page_range(unsigned long addr, unsigned long end)
{
	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	/* Under one PMD entry: the walk below, without its loops over the upper levels. */
	if (within_one_pmd(addr, end)) {
		if (pgd_none_or_clear_bad(pgd))
			return;
		pud_t *pud = pud_offset(pgd, addr);
		if (pud_left_empty(pud))
			return;
		pmd_t *pmd = pmd_offset(pud, addr);
		if (!pmd_left_empty(pmd))
			vunmap_pte_range(pmd, addr, end);
		return;
	}
	do {
		unsigned long next = pgd_addr_end(addr, end);
		if (!pgd_none_or_clear_bad(pgd))
			vunmap_pud_range(pgd, addr, next);
		addr = next;
	} while (pgd++, addr != end);
}

/* Huge mappings give NULL: vmalloc areas are always mapped with 4 KiB entries. */
extern "C" struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;

	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	WARN_ON_ONCE(pud_bad(*pud));
	if (pud_none(*pud) || pud_bad(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	WARN_ON_ONCE(pmd_bad(*pmd));
	if (pmd_none(*pmd) || pmd_bad(*pmd))
		return nullptr;

	pte_t *ptep = pte_offset_map(pmd, addr);
	pte_t pte = *ptep;
	struct page *page = pte_present(pte) ? pte_page(pte) : nullptr;
	pte_unmap(ptep);
	return page;
}
EXPORT_SYMBOL(vmalloc_to_page);

extern "C" unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}
EXPORT_SYMBOL(vmalloc_to_pfn);
