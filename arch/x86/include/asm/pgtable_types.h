/*
 * x86-64 page-table entries: the entry types, their bits and masks, the kernel
 * protection sets and the cache-mode translation between the kernel's modes
 * and the PWT/PCD/PAT bits of an entry.
 */
#pragma once
#include <asm/page.h>

#define _PAGE_BIT_PRESENT   0
#define _PAGE_BIT_RW        1
#define _PAGE_BIT_USER      2
#define _PAGE_BIT_PWT       3
#define _PAGE_BIT_PCD       4
#define _PAGE_BIT_ACCESSED  5
#define _PAGE_BIT_DIRTY     6
#define _PAGE_BIT_PSE       7
#define _PAGE_BIT_PAT       7
#define _PAGE_BIT_GLOBAL    8
#define _PAGE_BIT_PROTNONE  8
#define _PAGE_BIT_SPECIAL   9
#define _PAGE_BIT_SOFT_DIRTY 11
#define _PAGE_BIT_PAT_LARGE 12
#define _PAGE_BIT_DEVMAP    58
#define _PAGE_BIT_PKEY_BIT0 59
#define _PAGE_BIT_NX        63

#define _PAGE_PRESENT    (_AC(1, UL) << _PAGE_BIT_PRESENT)
#define _PAGE_RW         (_AC(1, UL) << _PAGE_BIT_RW)
#define _PAGE_USER       (_AC(1, UL) << _PAGE_BIT_USER)
#define _PAGE_PWT        (_AC(1, UL) << _PAGE_BIT_PWT)
#define _PAGE_PCD        (_AC(1, UL) << _PAGE_BIT_PCD)
#define _PAGE_ACCESSED   (_AC(1, UL) << _PAGE_BIT_ACCESSED)
#define _PAGE_DIRTY      (_AC(1, UL) << _PAGE_BIT_DIRTY)
#define _PAGE_PSE        (_AC(1, UL) << _PAGE_BIT_PSE)
#define _PAGE_PAT        (_AC(1, UL) << _PAGE_BIT_PAT)
#define _PAGE_GLOBAL     (_AC(1, UL) << _PAGE_BIT_GLOBAL)
#define _PAGE_PROTNONE   (_AC(1, UL) << _PAGE_BIT_PROTNONE)
#define _PAGE_SPECIAL    (_AC(1, UL) << _PAGE_BIT_SPECIAL)
#define _PAGE_SOFT_DIRTY (_AC(1, UL) << _PAGE_BIT_SOFT_DIRTY)
#define _PAGE_PAT_LARGE  (_AC(1, UL) << _PAGE_BIT_PAT_LARGE)
#define _PAGE_DEVMAP     (_AC(1, UL) << _PAGE_BIT_DEVMAP)
#define _PAGE_PKEY_MASK  (_AC(0xf, UL) << _PAGE_BIT_PKEY_BIT0)
#define _PAGE_NX         (_AC(1, UL) << _PAGE_BIT_NX)

/* A swapped-out page that was soft-dirty keeps the mark in bit 7. */
#define _PAGE_SWP_SOFT_DIRTY _PAGE_PSE

#define PTE_PFN_MASK     _AC(0x3ffffffff000, UL)
#define PTE_FLAGS_MASK   (~PTE_PFN_MASK)
#define PMD_PAGE_MASK_PFN _AC(0x3fffffe00000, UL)
#define PUD_PAGE_MASK_PFN _AC(0x3fffc0000000, UL)

#define _PAGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT)
#define _PAGE_CHG_MASK   (PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | \
			  _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SOFT_DIRTY)
#define _HPAGE_CHG_MASK  (_PAGE_CHG_MASK | _PAGE_PSE)
/* Accessed and dirty alone do not make an entry in use. */
#define _PAGE_KNL_ERRATUM_MASK (_PAGE_DIRTY | _PAGE_ACCESSED)

#define _PAGE_TABLE   (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)

#define __PAGE_KERNEL_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL      (__PAGE_KERNEL_EXEC | _PAGE_NX)
#define __PAGE_KERNEL_RO   (__PAGE_KERNEL & ~_PAGE_RW)
#define __PAGE_KERNEL_RX   (__PAGE_KERNEL_EXEC & ~_PAGE_RW)
#define __PAGE_KERNEL_LARGE      (__PAGE_KERNEL | _PAGE_PSE)
#define __PAGE_KERNEL_LARGE_EXEC (__PAGE_KERNEL_EXEC | _PAGE_PSE)

#define __PAGE_NONE     (_PAGE_PROTNONE | _PAGE_ACCESSED)
#define __PAGE_SHARED   (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define __PAGE_COPY     (_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define __PAGE_READONLY __PAGE_COPY

#ifndef __ASSEMBLER__
#include <varno/types.h>

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pudval_t;
typedef u64 pgdval_t;
typedef u64 pgprotval_t;

typedef struct { pteval_t pte; } pte_t;
typedef struct { pmdval_t pmd; } pmd_t;
typedef struct { pudval_t pud; } pud_t;
typedef struct { pgdval_t pgd; } pgd_t;
typedef struct { pgprotval_t pgprot; } pgprot_t;

static constexpr inline pte_t __pte(pteval_t v) { return pte_t{v}; }
static constexpr inline pmd_t __pmd(pmdval_t v) { return pmd_t{v}; }
static constexpr inline pud_t __pud(pudval_t v) { return pud_t{v}; }
static constexpr inline pgd_t __pgd(pgdval_t v) { return pgd_t{v}; }
static constexpr inline pgprot_t __pgprot(pgprotval_t v) { return pgprot_t{v}; }
static constexpr inline pteval_t pte_val(pte_t p) { return p.pte; }
static constexpr inline pmdval_t pmd_val(pmd_t p) { return p.pmd; }
static constexpr inline pudval_t pud_val(pud_t p) { return p.pud; }
static constexpr inline pgdval_t pgd_val(pgd_t p) { return p.pgd; }
static constexpr inline pgprotval_t pgprot_val(pgprot_t p) { return p.pgprot; }
#define native_pte_val pte_val
#define native_pmd_val pmd_val
#define native_pud_val pud_val
#define native_pgd_val pgd_val
#define native_make_pte __pte
#define native_make_pmd __pmd
#define native_make_pud __pud
#define native_make_pgd __pgd

/* The frame field of an entry depends on whether it maps a large page. */
static constexpr inline pudval_t pud_pfn_mask(pud_t pud)
{
	return (pud_val(pud) & _PAGE_PSE) ? PUD_PAGE_MASK_PFN : PTE_PFN_MASK;
}
static constexpr inline pmdval_t pmd_pfn_mask(pmd_t pmd)
{
	return (pmd_val(pmd) & _PAGE_PSE) ? PMD_PAGE_MASK_PFN : PTE_PFN_MASK;
}
static constexpr inline pudval_t pud_flags_mask(pud_t pud) { return ~pud_pfn_mask(pud); }
static constexpr inline pmdval_t pmd_flags_mask(pmd_t pmd) { return ~pmd_pfn_mask(pmd); }
static constexpr inline pteval_t pte_flags(pte_t pte) { return pte_val(pte) & PTE_FLAGS_MASK; }
static constexpr inline pmdval_t pmd_flags(pmd_t pmd) { return pmd_val(pmd) & pmd_flags_mask(pmd); }
static constexpr inline pudval_t pud_flags(pud_t pud) { return pud_val(pud) & pud_flags_mask(pud); }
static constexpr inline pgdval_t pgd_flags(pgd_t pgd) { return pgd_val(pgd) & PTE_FLAGS_MASK; }

#define PAGE_NONE         __pgprot(__PAGE_NONE)
#define PAGE_SHARED       __pgprot(__PAGE_SHARED)
#define PAGE_COPY         __pgprot(__PAGE_COPY)
#define PAGE_READONLY     __pgprot(__PAGE_READONLY)
#define PAGE_KERNEL       __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_RO    __pgprot(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_RX    __pgprot(__PAGE_KERNEL_RX)
#define PAGE_KERNEL_EXEC  __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_LARGE_EXEC __pgprot(__PAGE_KERNEL_LARGE_EXEC)

enum page_cache_mode {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8
};

/* Mapping sizes, as lookup_address reports them. */
enum pg_level {
	PG_LEVEL_NONE = 0,
	PG_LEVEL_4K = 1,
	PG_LEVEL_2M = 2,
	PG_LEVEL_1G = 3,
	PG_LEVEL_NUM = 4
};

extern "C" {
/* Bits the processor accepts in an entry (NX and G depend on the CPU and options). */
extern pteval_t __supported_pte_mask;
extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];

/* PAT index entry now selects mode cache; index 0 must stay write-back. */
void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache);

/* Frame ranges of the direct map and its per-size entry counts. */
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
/* The i-th range of the direct map (frames, end exclusive); false past the last. */
bool pfn_mapped_range(int i, unsigned long *start_pfn, unsigned long *end_pfn);
void update_page_count(int level, long pages);

/* The entry mapping address in the kernel's tables, with the size it maps. */
pte_t *lookup_address(unsigned long address, unsigned int *level);
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
phys_addr_t slow_virt_to_phys(void *address);
}

/* PAT index bits of a 4 KiB entry: PWT is index bit 0, PCD bit 1, PAT bit 2. */
static inline unsigned long cachemode2protval(enum page_cache_mode pcm)
{
	if (pcm == _PAGE_CACHE_MODE_WB)
		return 0;
	return __cachemode2pte_tbl[pcm];
}
static inline pgprot_t cachemode2pgprot(enum page_cache_mode pcm)
{
	return __pgprot(cachemode2protval(pcm));
}
static inline enum page_cache_mode pgprot2cachemode(pgprot_t pgprot)
{
	unsigned long masked = pgprot_val(pgprot) & _PAGE_CACHE_MASK;
	if (!masked)
		return _PAGE_CACHE_MODE_WB;
	unsigned int idx = ((masked & _PAGE_PWT) ? 1 : 0) | ((masked & _PAGE_PCD) ? 2 : 0) |
			   ((masked & _PAGE_PAT) ? 4 : 0);
	return (enum page_cache_mode)__pte2cachemode_tbl[idx];
}
static constexpr inline unsigned long pat_index_to_protval(unsigned int idx)
{
	return ((idx & 1) ? _PAGE_PWT : 0) | ((idx & 2) ? _PAGE_PCD : 0) | ((idx & 4) ? _PAGE_PAT : 0);
}

/* In a large entry bit 7 is the page-size bit, so PAT index bit 2 moves to bit 12. */
static constexpr inline pgprotval_t protval_4k_2_large(pgprotval_t val)
{
	return (val & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((val & _PAGE_PAT) << (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}
static constexpr inline pgprotval_t protval_large_2_4k(pgprotval_t val)
{
	return (val & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((val & _PAGE_PAT_LARGE) >> (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}
static constexpr inline pgprot_t pgprot_4k_2_large(pgprot_t p) { return __pgprot(protval_4k_2_large(pgprot_val(p))); }
static constexpr inline pgprot_t pgprot_large_2_4k(pgprot_t p) { return __pgprot(protval_large_2_4k(pgprot_val(p))); }

#define __pgprot_mask(x) __pgprot((x) & __supported_pte_mask)
#define pgprot_nx(prot) __pgprot(pgprot_val(prot) | _PAGE_NX)
#define pgprot_noncached(prot) __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS))
#define PAGE_KERNEL_NOCACHE __pgprot(__PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC))
#define PAGE_KERNEL_IO      __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_IO_NOCACHE PAGE_KERNEL_NOCACHE

#endif /* !__ASSEMBLER__ */
