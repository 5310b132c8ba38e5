/* The paravirtual MMU operations of a PV guest, shared by its start-up and table code. */
#pragma once

#include <varno/types.h>
#include <asm/pgtable_types.h>

struct mm_struct;
struct page;

/* Levels of page-table pages, as the allocation hooks and the table walk name them. */
enum pt_level : unsigned int { PT_PGD = 0, PT_PUD = 1, PT_PMD = 2, PT_PTE = 3 };

extern "C" {

extern pud_t level3_user_vsyscall[512];

pteval_t xen_pte_val(pte_t pte);
pmdval_t xen_pmd_val(pmd_t pmd);
pudval_t xen_pud_val(pud_t pud);
pgdval_t xen_pgd_val(pgd_t pgd);
pte_t xen_make_pte(pteval_t val);
/* A fixmap slot, mapped as Xen needs it; the page of all ones behind the APIC slots. */
void xen_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t prot);
extern char dummy_mapping[];
pte_t xen_make_pte_init(pteval_t val);
pmd_t xen_make_pmd(pmdval_t val);
pud_t xen_make_pud(pudval_t val);
pgd_t xen_make_pgd(pgdval_t val);

u64 arbitrary_virt_to_machine(void *vaddr);
unsigned long arbitrary_virt_to_mfn(void *vaddr);
void make_lowmem_page_readonly(void *vaddr);
void make_lowmem_page_readwrite(void *vaddr);

void xen_set_pte(pte_t *ptep, pte_t pteval);
void xen_set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval);
void xen_set_pte_init(pte_t *ptep, pte_t pte);
void xen_set_pmd(pmd_t *ptr, pmd_t val);
void xen_set_pmd_hyper(pmd_t *ptr, pmd_t val);
void xen_set_pud(pud_t *ptr, pud_t val);
void xen_set_pud_hyper(pud_t *ptr, pud_t val);
void xen_set_pgd(pgd_t *ptr, pgd_t val);
void xen_set_pgd_hyper(pgd_t *ptr, pgd_t val);
pgd_t *xen_get_user_pgd(pgd_t *pgd);
pte_t xen_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
void xen_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);

void xen_alloc_pte(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pmd(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pud(struct mm_struct *mm, unsigned long pfn);
void xen_release_pte(unsigned long pfn);
void xen_release_pmd(unsigned long pfn);
void xen_release_pud(unsigned long pfn);
void xen_alloc_pte_init(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pmd_init(struct mm_struct *mm, unsigned long pfn);
void xen_release_pte_init(unsigned long pfn);
void xen_release_pmd_init(unsigned long pfn);
void pin_pagetable_pfn(unsigned int cmd, unsigned long pfn);

int xen_pgd_alloc(struct mm_struct *mm);
void xen_pgd_free(struct mm_struct *mm, pgd_t *pgd);

/* CR2, CR3 and the TLB: the guest's view of what it asked Xen to load, and flushes as batched commands. */
unsigned long xen_read_cr2(void);
unsigned long xen_read_cr2_direct(void);
void xen_write_cr2(unsigned long cr2);
unsigned long xen_read_cr3(void);
void xen_write_cr3(unsigned long cr3);
void xen_write_cr3_init(unsigned long cr3);
void xen_flush_tlb(void);
void xen_flush_tlb_single(unsigned long addr);
void xen_flush_tlb_all(void);
void xen_flush_tlb_others(const struct cpumask *cpus, struct mm_struct *mm, unsigned long start,
			  unsigned long end);
DECLARE_PER_CPU(unsigned long, xen_cr3);
DECLARE_PER_CPU(unsigned long, xen_current_cr3);

/* Pinning whole tables with Xen, and the address-space hooks that do it. */
int __xen_pgd_walk(struct mm_struct *mm, pgd_t *pgd,
		   int (*func)(struct mm_struct *mm, struct page *page, enum pt_level level),
		   unsigned long limit);
int xen_pin_page(struct mm_struct *mm, struct page *page, enum pt_level level);
int xen_unpin_page(struct mm_struct *mm, struct page *page, enum pt_level level);
int xen_mark_pinned(struct mm_struct *mm, struct page *page, enum pt_level level);
void xen_do_pin(unsigned int level, unsigned long pfn);
void __xen_pgd_pin(struct mm_struct *mm, pgd_t *pgd);
void __xen_pgd_unpin(struct mm_struct *mm, pgd_t *pgd);
void xen_activate_mm(struct mm_struct *prev, struct mm_struct *next);
void xen_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm);
void xen_exit_mmap(struct mm_struct *mm);
void xen_mm_pin_all(void);
void xen_mm_unpin_all(void);
void xen_mark_init_mm_pinned(void);

void xen_init_mmu_ops(void);
void xen_post_allocator_init(void);

/* The start-up page tables and what becomes of them once the page allocator runs. */
extern phys_addr_t xen_pt_base, xen_pt_size;
void set_page_prot_flags(void *addr, pgprot_t prot, unsigned long flags);
void set_page_prot(void *addr, pgprot_t prot);
void convert_pfn_mfn(void *v);
unsigned long xen_read_phys_ulong(phys_addr_t addr);
void xen_free_ro_pages(unsigned long paddr, unsigned long size);
void xen_cleanmfnmap_free_pgtbl(void *pgtbl, bool unpin);
void xen_cleanhighmap(unsigned long vaddr, unsigned long vaddr_end);
void xen_cleanmfnmap(unsigned long vaddr);
void xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long max_pfn);
void xen_reserve_special_pages(void);
void xen_reserve_top(void);
void xen_pt_check_e820(void);
void xen_relocate_p2m(void);
void xen_pagetable_p2m_setup(void);
void xen_pagetable_init(void);

} // extern "C"
