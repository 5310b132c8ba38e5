/*
 * Reports of corrupt upper-level entries: the entry is logged and cleared,
 * so the walk that found it carries on as if it were empty.
 */
#include <varno/printk.h>
#include <asm/pgtable.h>

#define pgd_ERROR(e) pr_err("%s:%d: bad pgd %p(%016lx)\n", __FILE__, __LINE__, &(e), pgd_val(e))
#define pud_ERROR(e) pr_err("%s:%d: bad pud %p(%016lx)\n", __FILE__, __LINE__, &(e), pud_val(e))
#define pmd_ERROR(e) pr_err("%s:%d: bad pmd %p(%016lx)\n", __FILE__, __LINE__, &(e), pmd_val(e))

extern "C" void pgd_clear_bad(pgd_t *pgd)
{
	pgd_ERROR(*pgd);
	pgd_clear(pgd);
}

extern "C" void pud_clear_bad(pud_t *pud)
{
	pud_ERROR(*pud);
	pud_clear(pud);
}

extern "C" void pmd_clear_bad(pmd_t *pmd)
{
	pmd_ERROR(*pmd);
	pmd_clear(pmd);
}
