/*
 * x86 huge entries: a 2 MiB page is a PMD entry, a 1 GiB page a PUD entry,
 * both with _PAGE_PSE. The huge-page code passes either around as a pte_t
 * pointer: the three entry types share one 64-bit layout.
 */
#pragma once
#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;

/* Supported sizes: 2 MiB always, 1 GiB with the processor's 1 GiB pages. */
#define HPAGE_SHIFT PMD_SHIFT
#define HPAGE_SIZE  (_AC(1, UL) << HPAGE_SHIFT)
#define HPAGE_MASK  (~(HPAGE_SIZE - 1))
#define HUGETLB_PAGE_ORDER (HPAGE_SHIFT - PAGE_SHIFT)

/* Swap types of the non-present entries a huge mapping can hold. */
#define HUGETLB_SWP_HWPOISON        29
#define HUGETLB_SWP_MIGRATION_READ  30
#define HUGETLB_SWP_MIGRATION_WRITE 31

static inline bool huge_pte_none(pte_t pte) { return pte_none(pte); }
static inline bool huge_pte_write(pte_t pte) { return pte_write(pte); }
static inline bool huge_pte_dirty(pte_t pte) { return pte_dirty(pte); }
static inline pte_t huge_pte_mkwrite(pte_t pte) { return pte_mkwrite(pte); }
static inline pte_t huge_pte_mkdirty(pte_t pte) { return pte_mkdirty(pte); }
static inline pte_t huge_pte_wrprotect(pte_t pte) { return pte_wrprotect(pte); }
static inline pte_t huge_pte_modify(pte_t pte, pgprot_t newprot)
{
	pteval_t val = pte_val(pte) & _PAGE_CHG_MASK;

	val |= massage_pgprot(newprot) & ~_PAGE_CHG_MASK;
	return __pte(val | _PAGE_PSE);
}
static inline pte_t huge_ptep_get(pte_t *ptep) { return __pte(__atomic_load_n(&ptep->pte, __ATOMIC_RELAXED)); }
static inline void set_huge_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	native_set_pte(ptep, pte);
}
static inline void huge_pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	native_pte_clear(ptep);
}
static inline pte_t huge_ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	return native_ptep_get_and_clear(ptep);
}
/* Clears _PAGE_RW atomically, so a hardware dirty-bit update is not lost. */
static inline void huge_ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	__atomic_fetch_and(&ptep->pte, ~(pteval_t)_PAGE_RW, __ATOMIC_SEQ_CST);
}

/* A non-empty, non-present huge entry: its swap type (after dropping _PAGE_PSE). */
static inline unsigned long huge_pte_swp_type(pte_t pte)
{
	return ((pte_val(pte) & ~(pteval_t)_PAGE_PSE) >> SWP_TYPE_FIRST_BIT) & ((1UL << SWP_TYPE_BITS) - 1);
}
static inline bool is_hugetlb_entry_migration(pte_t pte)
{
	if (huge_pte_none(pte) || pte_present(pte))
		return false;
	unsigned long type = huge_pte_swp_type(pte);
	return type == HUGETLB_SWP_MIGRATION_READ || type == HUGETLB_SWP_MIGRATION_WRITE;
}
static inline bool is_hugetlb_entry_hwpoisoned(pte_t pte)
{
	if (huge_pte_none(pte) || pte_present(pte))
		return false;
	return huge_pte_swp_type(pte) == HUGETLB_SWP_HWPOISON;
}
static inline bool is_write_hugetlb_migration_entry(pte_t pte)
{
	return is_hugetlb_entry_migration(pte) && huge_pte_swp_type(pte) == HUGETLB_SWP_MIGRATION_WRITE;
}
/* The read form of a write-migration entry: same offset, type 30. */
static inline pte_t make_hugetlb_migration_entry_read(pte_t pte)
{
	pteval_t type_mask = ((1UL << SWP_TYPE_BITS) - 1) << SWP_TYPE_FIRST_BIT;

	return __pte((pte_val(pte) & ~type_mask) |
		     ((pteval_t)HUGETLB_SWP_MIGRATION_READ << SWP_TYPE_FIRST_BIT));
}
