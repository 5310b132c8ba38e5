/*
 * Identity-style mappings in 2 MiB pages into a separate table tree, for
 * code that must run with physical memory at a chosen offset (kexec and
 * hibernation resume).
 */
#include <varno/errno.h>
#include <varno/kernel.h>
#include <asm/init.h>
#include <asm/pgtable.h>

static void ident_pmd_init(struct x86_mapping_info *info, pmd_t *pmd_page, unsigned long addr,
			   unsigned long end)
{
	for (addr &= PMD_MASK; addr < end; addr += PMD_SIZE) {
		pmd_t *pmd = pmd_page + pmd_index(addr);
		/* Whatever is there already, a table or a page, stays. */
		if (pmd_present(*pmd))
			continue;
		set_pmd(pmd, __pmd((addr - info->offset) | info->pmd_flag));
	}
}

static int ident_pud_init(struct x86_mapping_info *info, pud_t *pud_page, unsigned long addr,
			  unsigned long end)
{
	for (unsigned long next; addr < end; addr = next) {
		pud_t *pud = pud_page + pud_index(addr);
		next = (addr & PUD_MASK) + PUD_SIZE;
		if (next > end || next < addr)
			next = end;

		if (pud_present(*pud)) {
			ident_pmd_init(info, pmd_offset(pud, 0), addr, next);
			continue;
		}
		pmd_t *pmd = (pmd_t *)info->alloc_pgt_page(info->context);
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info, pmd, addr, next);
		set_pud(pud, __pud(__pa(pmd) | _KERNPG_TABLE));
	}
	return 0;
}

extern "C" int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long pstart,
					 unsigned long pend)
{
	unsigned long addr = pstart + info->offset;
	unsigned long end = pend + info->offset;

	for (unsigned long next; addr < end; addr = next) {
		pgd_t *pgd = pgd_page + pgd_index(addr);
		next = (addr & PGDIR_MASK) + PGDIR_SIZE;
		if (next > end || next < addr)
			next = end;

		if (pgd_present(*pgd)) {
			int result = ident_pud_init(info, pud_offset(pgd, 0), addr, next);
			if (result)
				return result;
			continue;
		}
		pud_t *pud = (pud_t *)info->alloc_pgt_page(info->context);
		if (!pud)
			return -ENOMEM;
		int result = ident_pud_init(info, pud, addr, next);
		if (result)
			return result;
		set_pgd(pgd, __pgd(__pa(pud) | _KERNPG_TABLE));
	}
	return 0;
}
