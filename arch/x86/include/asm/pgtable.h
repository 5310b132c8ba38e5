/*
 * x86-64 page-table entry helpers: tests, constructors and modifiers of the
 * four entry types, the per-level index and offset walkers, and the kernel
 * page-table interfaces of the architecture code.
 */
#pragma once
#include <asm/pgtable_types.h>
#include <asm/pgtable_64.h>

#ifndef __ASSEMBLER__
#include <varno/spinlock.h>

struct mm_struct;
struct vm_area_struct;
struct seq_file;

/* ---- 4 KiB entries ---- */

/* Accessed and dirty alone do not make an entry in use. */
static constexpr inline bool pte_none(pte_t pte) { return !(pte_val(pte) & ~_PAGE_KNL_ERRATUM_MASK); }
static constexpr inline bool pte_present(pte_t pte) { return pte_flags(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE); }
static constexpr inline bool pte_protnone(pte_t pte)
{
	return (pte_flags(pte) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE;
}
static constexpr inline bool pte_same(pte_t a, pte_t b) { return pte_val(a) == pte_val(b); }
static constexpr inline bool pte_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_DIRTY; }
static constexpr inline bool pte_young(pte_t pte) { return pte_flags(pte) & _PAGE_ACCESSED; }
static constexpr inline bool pte_write(pte_t pte) { return pte_flags(pte) & _PAGE_RW; }
static constexpr inline bool pte_user(pte_t pte) { return pte_flags(pte) & _PAGE_USER; }
static constexpr inline bool pte_huge(pte_t pte) { return pte_flags(pte) & _PAGE_PSE; }
static constexpr inline bool pte_global(pte_t pte) { return pte_flags(pte) & _PAGE_GLOBAL; }
static constexpr inline bool pte_exec(pte_t pte) { return !(pte_flags(pte) & _PAGE_NX); }
static constexpr inline bool pte_special(pte_t pte) { return pte_flags(pte) & _PAGE_SPECIAL; }
static constexpr inline bool pte_soft_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_SOFT_DIRTY; }
static constexpr inline bool pte_devmap(pte_t pte) { return pte_flags(pte) & _PAGE_DEVMAP; }
static constexpr inline unsigned long pte_pfn(pte_t pte) { return (pte_val(pte) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static constexpr inline pgprot_t pte_pgprot(pte_t pte) { return __pgprot(pte_flags(pte)); }

static constexpr inline pte_t pte_set_flags(pte_t pte, pteval_t set) { return __pte(pte_val(pte) | set); }
static constexpr inline pte_t pte_clear_flags(pte_t pte, pteval_t clear) { return __pte(pte_val(pte) & ~clear); }
static constexpr inline pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY); }
static constexpr inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static constexpr inline pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }
static constexpr inline pte_t pte_mkexec(pte_t pte) { return pte_clear_flags(pte, _PAGE_NX); }
static constexpr inline pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY | _PAGE_SOFT_DIRTY); }
static constexpr inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static constexpr inline pte_t pte_mkwrite(pte_t pte) { return pte_set_flags(pte, _PAGE_RW); }
static constexpr inline pte_t pte_mkhuge(pte_t pte) { return pte_set_flags(pte, _PAGE_PSE); }
static constexpr inline pte_t pte_clrhuge(pte_t pte) { return pte_clear_flags(pte, _PAGE_PSE); }
static constexpr inline pte_t pte_mkglobal(pte_t pte) { return pte_set_flags(pte, _PAGE_GLOBAL); }
static constexpr inline pte_t pte_clrglobal(pte_t pte) { return pte_clear_flags(pte, _PAGE_GLOBAL); }
static constexpr inline pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }
static constexpr inline pte_t pte_mkdevmap(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL | _PAGE_DEVMAP); }
static constexpr inline pte_t pte_mksoft_dirty(pte_t pte) { return pte_set_flags(pte, _PAGE_SOFT_DIRTY); }
static constexpr inline pte_t pte_clear_soft_dirty(pte_t pte) { return pte_clear_flags(pte, _PAGE_SOFT_DIRTY); }

/* A present protection is limited to what the processor accepts. */
static inline pgprotval_t massage_pgprot(pgprot_t pgprot)
{
	pgprotval_t protval = pgprot_val(pgprot);
	if (protval & _PAGE_PRESENT)
		protval &= __supported_pte_mask;
	return protval;
}
static inline pte_t pfn_pte(unsigned long page_nr, pgprot_t pgprot)
{
	return __pte(((phys_addr_t)page_nr << PAGE_SHIFT) | massage_pgprot(pgprot));
}
static inline pmd_t pfn_pmd(unsigned long page_nr, pgprot_t pgprot)
{
	return __pmd(((phys_addr_t)page_nr << PAGE_SHIFT) | massage_pgprot(pgprot));
}
static inline pud_t pfn_pud(unsigned long page_nr, pgprot_t pgprot)
{
	return __pud(((phys_addr_t)page_nr << PAGE_SHIFT) | massage_pgprot(pgprot));
}
/* Keep frame, cache and software state; take the rest from the new protection. */
static inline pte_t pte_modify(pte_t pte, pgprot_t newprot)
{
	pteval_t val = pte_val(pte) & _PAGE_CHG_MASK;
	val |= massage_pgprot(newprot) & ~_PAGE_CHG_MASK;
	return __pte(val);
}
static inline pgprot_t pgprot_modify(pgprot_t oldprot, pgprot_t newprot)
{
	pgprotval_t preservebits = pgprot_val(oldprot) & _PAGE_CHG_MASK;
	pgprotval_t addbits = pgprot_val(newprot);
	return __pgprot(preservebits | addbits);
}
#define mk_pte(page, pgprot) pfn_pte(page_to_pfn(page), (pgprot))
#define pte_page(pte) pfn_to_page(pte_pfn(pte))

/* Swap entries carry soft-dirty in bit 7. */
static constexpr inline bool pte_swp_soft_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_SWP_SOFT_DIRTY; }
static constexpr inline pte_t pte_swp_mksoft_dirty(pte_t pte) { return pte_set_flags(pte, _PAGE_SWP_SOFT_DIRTY); }
static constexpr inline pte_t pte_swp_clear_soft_dirty(pte_t pte) { return pte_clear_flags(pte, _PAGE_SWP_SOFT_DIRTY); }

/* ---- 2 MiB level ---- */

static constexpr inline bool pmd_none(pmd_t pmd) { return !(pmd_val(pmd) & ~_PAGE_KNL_ERRATUM_MASK); }
static constexpr inline bool pmd_present(pmd_t pmd)
{
	return pmd_flags(pmd) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE);
}
static constexpr inline bool pmd_large(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_PSE; }
static constexpr inline bool pmd_bad(pmd_t pmd) { return (pmd_flags(pmd) & ~_PAGE_USER) != _KERNPG_TABLE; }
static constexpr inline bool pmd_write(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_RW; }
static constexpr inline bool pmd_dirty(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_DIRTY; }
static constexpr inline bool pmd_young(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_ACCESSED; }
static constexpr inline unsigned long pmd_pfn(pmd_t pmd) { return (pmd_val(pmd) & pmd_pfn_mask(pmd)) >> PAGE_SHIFT; }
static constexpr inline pmd_t pmd_set_flags(pmd_t pmd, pmdval_t set) { return __pmd(pmd_val(pmd) | set); }
static constexpr inline pmd_t pmd_clear_flags(pmd_t pmd, pmdval_t clear) { return __pmd(pmd_val(pmd) & ~clear); }
static constexpr inline pmd_t pmd_mkhuge(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_PSE); }
static constexpr inline pmd_t pmd_wrprotect(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_RW); }
static constexpr inline pmd_t pmd_mkwrite(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_RW); }
static constexpr inline pgprot_t pmd_pgprot(pmd_t pmd) { return __pgprot(pmd_flags(pmd)); }
static constexpr inline bool pmd_same(pmd_t a, pmd_t b) { return pmd_val(a) == pmd_val(b); }
static inline unsigned long pmd_page_vaddr(pmd_t pmd)
{
	return (unsigned long)__va(pmd_val(pmd) & pmd_pfn_mask(pmd));
}
#define pmd_page(pmd) pfn_to_page(pmd_pfn(pmd))

/* ---- 1 GiB level ---- */

static constexpr inline bool pud_none(pud_t pud) { return !(pud_val(pud) & ~_PAGE_KNL_ERRATUM_MASK); }
static constexpr inline bool pud_present(pud_t pud) { return pud_flags(pud) & _PAGE_PRESENT; }
static constexpr inline bool pud_large(pud_t pud)
{
	return (pud_val(pud) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT);
}
static constexpr inline bool pud_bad(pud_t pud) { return (pud_flags(pud) & ~(_KERNPG_TABLE | _PAGE_USER)) != 0; }
static constexpr inline unsigned long pud_pfn(pud_t pud) { return (pud_val(pud) & pud_pfn_mask(pud)) >> PAGE_SHIFT; }
static constexpr inline bool pud_same(pud_t a, pud_t b) { return pud_val(a) == pud_val(b); }
static constexpr inline pgprot_t pud_pgprot(pud_t pud) { return __pgprot(pud_flags(pud)); }
static inline unsigned long pud_page_vaddr(pud_t pud)
{
	return (unsigned long)__va(pud_val(pud) & pud_pfn_mask(pud));
}
#define pud_page(pud) pfn_to_page(pud_pfn(pud))

/* ---- top level ---- */

static constexpr inline bool pgd_none(pgd_t pgd) { return !(pgd_val(pgd) & ~_PAGE_KNL_ERRATUM_MASK); }
static constexpr inline bool pgd_present(pgd_t pgd) { return pgd_flags(pgd) & _PAGE_PRESENT; }
#ifndef __VARNO_HOST_TEST
extern "C" int kaiser_enabled;
/* With page-table isolation, user entries of a kernel pgd carry NX: still a table. */
static inline bool pgd_bad(pgd_t pgd)
{
	pgdval_t ignore = _PAGE_USER | (kaiser_enabled ? _PAGE_NX : 0);
	return (pgd_flags(pgd) & ~ignore) != _KERNPG_TABLE;
}
#else
static constexpr inline bool pgd_bad(pgd_t pgd) { return (pgd_flags(pgd) & ~_PAGE_USER) != _KERNPG_TABLE; }
#endif
static constexpr inline unsigned long pgd_pfn(pgd_t pgd) { return (pgd_val(pgd) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline unsigned long pgd_page_vaddr(pgd_t pgd) { return (unsigned long)__va(pgd_val(pgd) & PTE_PFN_MASK); }
#define pgd_page(pgd) pfn_to_page(pgd_pfn(pgd))

/* ---- walking ---- */

static constexpr inline unsigned long pgd_index(unsigned long address) { return (address >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static constexpr inline unsigned long pud_index(unsigned long address) { return (address >> PUD_SHIFT) & (PTRS_PER_PUD - 1); }
static constexpr inline unsigned long pmd_index(unsigned long address) { return (address >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static constexpr inline unsigned long pte_index(unsigned long address) { return (address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

#define pgd_offset(mm, address) ((mm)->pgd + pgd_index(address))
#define pgd_offset_k(address) (init_level4_pgt + pgd_index(address))
static inline pud_t *pud_offset(pgd_t *pgd, unsigned long address)
{
	return (pud_t *)pgd_page_vaddr(*pgd) + pud_index(address);
}
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long address)
{
	return (pmd_t *)pud_page_vaddr(*pud) + pmd_index(address);
}
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long address)
{
	return (pte_t *)pmd_page_vaddr(*pmd) + pte_index(address);
}
#define pte_offset_map(pmd, address) pte_offset_kernel((pmd), (address))
#define pte_unmap(pte) ((void)(pte))

/* Where the next table (or the next range of this level) begins, clamped to end. */
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
	return (boundary - 1 < end - 1) ? boundary : end;
}
static inline unsigned long pud_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PUD_SIZE) & PUD_MASK;
	return (boundary - 1 < end - 1) ? boundary : end;
}
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
	return (boundary - 1 < end - 1) ? boundary : end;
}

/* ---- stores ---- */

#define set_pte_at(mm, addr, ptep, pte) native_set_pte((ptep), (pte))
#define set_pmd_at(mm, addr, pmdp, pmd) native_set_pmd((pmdp), (pmd))
#define pte_clear(mm, addr, ptep) native_pte_clear(ptep)
#define ptep_get_and_clear(mm, addr, ptep) native_ptep_get_and_clear(ptep)
/* Link a lower table into an entry. */
static inline void pmd_populate_kernel(struct mm_struct *, pmd_t *pmd, pte_t *pte)
{
	set_pmd(pmd, __pmd(__pa(pte) | _PAGE_TABLE));
}
static inline void pud_populate(struct mm_struct *, pud_t *pud, pmd_t *pmd)
{
	set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE));
}
static inline void pgd_populate(struct mm_struct *, pgd_t *pgd, pud_t *pud)
{
	set_pgd(pgd, __pgd(__pa(pud) | _PAGE_TABLE));
}

/* A kernel address: bits 47..63 all equal. */
static constexpr inline bool __is_canonical_address(unsigned long addr)
{
	return (unsigned long)((long)(addr << (64 - (__VIRTUAL_MASK_SHIFT + 1))) >> (64 - (__VIRTUAL_MASK_SHIFT + 1))) == addr;
}

extern "C" {
/* Direct map (boot and hot-add). */
extern int direct_gbpages;
extern int after_bootmem;
extern unsigned long max_low_pfn_mapped;
extern unsigned long min_pfn_mapped;
extern unsigned long direct_pages_count[PG_LEVEL_NUM];
void early_alloc_pgt_buf(void);
void init_mem_mapping(void);
/* The end pfn mapped; 0 when, after boot, no page could be had for a table. */
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long page_size_mask);
void *alloc_low_pages(unsigned int num);
void arch_report_meminfo(struct seq_file *m);

/* Kernel table maintenance. */
extern struct list_head pgd_list;
extern spinlock_t pgd_lock;
void sync_global_pgds(unsigned long start, unsigned long end, int removed);
void set_pte_vaddr(unsigned long vaddr, pte_t pteval);
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte);
pmd_t *populate_extra_pmd(unsigned long vaddr);
pte_t *populate_extra_pte(unsigned long vaddr);
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
void cleanup_highmap(void);
void init_trampoline(void);
extern pgd_t trampoline_pgd_entry;
int kern_addr_valid(unsigned long addr);
void paging_init(void);
void mem_init(void);
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
void mark_rodata_ro(void);
extern int kernel_set_to_readonly;
void set_kernel_text_rw(void);
void set_kernel_text_ro(void);
int devmem_is_allowed(unsigned long pagenr);

/* NX and randomisation. */
void x86_configure_nx(void);
void x86_report_nx(void);
void kernel_randomize_memory(void);

/* Huge kernel entries and corrupt-entry reports. */
int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot);
int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot);
int pud_clear_huge(pud_t *pud);
int pmd_clear_huge(pmd_t *pmd);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
int arch_ioremap_pud_supported(void);
int arch_ioremap_pmd_supported(void);
}

/* An entry that is not a table pointer the kernel made is reported and cleared. */
static inline int pgd_none_or_clear_bad(pgd_t *pgd)
{
	if (pgd_none(*pgd))
		return 1;
	if (unlikely(pgd_bad(*pgd))) {
		pgd_clear_bad(pgd);
		return 1;
	}
	return 0;
}
static inline int pud_none_or_clear_bad(pud_t *pud)
{
	if (pud_none(*pud))
		return 1;
	if (unlikely(pud_bad(*pud))) {
		pud_clear_bad(pud);
		return 1;
	}
	return 0;
}
static inline int pmd_none_or_clear_bad(pmd_t *pmd)
{
	if (pmd_none(*pmd))
		return 1;
	if (unlikely(pmd_bad(*pmd))) {
		pmd_clear_bad(pmd);
		return 1;
	}
	return 0;
}

#endif /* !__ASSEMBLER__ */
