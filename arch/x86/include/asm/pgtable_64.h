/*
 * x86-64 four-level paging: the kernel's static tables, the virtual layout,
 * entry stores and the swap-entry layout. Included by asm/pgtable.h.
 */
#pragma once
#include <asm/pgtable_types.h>

#define PTRS_PER_P4D 1

/* Kernel virtual layout; the three bases move at boot with memory randomisation. */
#define VMALLOC_SIZE_TB  _AC(32, UL)
#define VMALLOC_START    vmalloc_base
#define VMALLOC_END      (VMALLOC_START + (VMALLOC_SIZE_TB << 40) - 1)
#define VMEMMAP_BASE_DEFAULT _AC(0xffffea0000000000, UL)
#define VMALLOC_BASE_DEFAULT _AC(0xffffc90000000000, UL)
#define MODULES_VADDR    _AC(0xffffffffc0000000, UL)
#define MODULES_END      _AC(0xffffffffff000000, UL)
#define MODULES_LEN      (MODULES_END - MODULES_VADDR)
#define MAXMEM           (_AC(1, UL) << 46)

#ifndef __ASSEMBLER__
#include <varno/compiler.h>

extern "C" {
/* The kernel's top-level table and the image's static lower tables (head_64.S). */
extern pgd_t init_level4_pgt[PTRS_PER_PGD];
extern pud_t level3_kernel_pgt[PTRS_PER_PUD];
extern pud_t level3_ident_pgt[PTRS_PER_PUD];
extern pmd_t level2_kernel_pgt[PTRS_PER_PMD];
extern pmd_t level2_fixmap_pgt[PTRS_PER_PMD];
extern pmd_t level2_ident_pgt[PTRS_PER_PMD];
extern pte_t level1_fixmap_pgt[PTRS_PER_PTE];
}
#define swapper_pg_dir init_level4_pgt

/* Kernel entries are written with single 64-bit stores. */
static inline void native_set_pte(pte_t *ptep, pte_t pte) { WRITE_ONCE(ptep->pte, pte.pte); }
static inline void native_pte_clear(pte_t *ptep) { native_set_pte(ptep, __pte(0)); }
static inline void native_set_pmd(pmd_t *pmdp, pmd_t pmd) { WRITE_ONCE(pmdp->pmd, pmd.pmd); }
static inline void native_pmd_clear(pmd_t *pmdp) { native_set_pmd(pmdp, __pmd(0)); }
static inline void native_set_pud(pud_t *pudp, pud_t pud) { WRITE_ONCE(pudp->pud, pud.pud); }
static inline void native_pud_clear(pud_t *pudp) { native_set_pud(pudp, __pud(0)); }
#ifndef __VARNO_HOST_TEST
/* Every pgd store goes through page-table isolation, which mirrors user entries. */
extern "C" pgd_t kaiser_set_shadow_pgd(pgd_t *pgdp, pgd_t pgd);
static inline void native_set_pgd(pgd_t *pgdp, pgd_t pgd)
{
	WRITE_ONCE(pgdp->pgd, kaiser_set_shadow_pgd(pgdp, pgd).pgd);
}
#else
static inline void native_set_pgd(pgd_t *pgdp, pgd_t pgd) { WRITE_ONCE(pgdp->pgd, pgd.pgd); }
#endif
static inline void native_pgd_clear(pgd_t *pgdp) { native_set_pgd(pgdp, __pgd(0)); }

/* The processor may set accessed/dirty at any time: take the old entry atomically. */
static inline pte_t native_ptep_get_and_clear(pte_t *ptep)
{
	return __pte(__atomic_exchange_n(&ptep->pte, (pteval_t)0, __ATOMIC_SEQ_CST));
}
static inline pmd_t native_pmdp_get_and_clear(pmd_t *pmdp)
{
	return __pmd(__atomic_exchange_n(&pmdp->pmd, (pmdval_t)0, __ATOMIC_SEQ_CST));
}

#define set_pte(ptep, pte)   native_set_pte(ptep, pte)
#define set_pmd(pmdp, pmd)   native_set_pmd(pmdp, pmd)
#define set_pud(pudp, pud)   native_set_pud(pudp, pud)
#define set_pgd(pgdp, pgd)   native_set_pgd(pgdp, pgd)
#define pmd_clear(pmdp)      native_pmd_clear(pmdp)
#define pud_clear(pudp)      native_pud_clear(pudp)
#define pgd_clear(pgdp)      native_pgd_clear(pgdp)

/*
 * Swap entries: a non-empty 4 KiB entry with neither present nor PROTNONE.
 * Type in bits 9..13, offset from bit 14 up, soft-dirty in bit 7.
 */
#define SWP_TYPE_FIRST_BIT  9
#define SWP_TYPE_BITS       5
#define SWP_OFFSET_FIRST_BIT (SWP_TYPE_FIRST_BIT + SWP_TYPE_BITS)
#define MAX_SWAPFILES_CHECK() static_assert(MAX_SWAPFILES_SHIFT <= SWP_TYPE_BITS, "swap type field")

typedef struct { unsigned long val; } swp_entry_t;

static constexpr inline unsigned long __swp_type(swp_entry_t x)
{
	return (x.val >> SWP_TYPE_FIRST_BIT) & ((1UL << SWP_TYPE_BITS) - 1);
}
static constexpr inline unsigned long __swp_offset(swp_entry_t x) { return x.val >> SWP_OFFSET_FIRST_BIT; }
static constexpr inline swp_entry_t __swp_entry(unsigned long type, unsigned long offset)
{
	return swp_entry_t{(type << SWP_TYPE_FIRST_BIT) | (offset << SWP_OFFSET_FIRST_BIT)};
}
static constexpr inline swp_entry_t __pte_to_swp_entry(pte_t pte) { return swp_entry_t{pte_val(pte)}; }
static constexpr inline pte_t __swp_entry_to_pte(swp_entry_t x) { return __pte(x.val); }

#endif /* !__ASSEMBLER__ */
