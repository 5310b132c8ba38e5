/*
 * The paravirtual MMU table of a PV guest. The value conversions are
 * called from inline code everywhere, so their members are wrappers that
 * keep every register but rax: call sites need not spill anything.
 */
#include "multicalls.h"
#include "mmu.h"

#include <varno/xen/xen.h>
#include <varno/init.h>
#include <varno/string.h>
#include <asm/paravirt.h>
#include <asm/x86_init.h>


asm(".pushsection .text,\"ax\"\n"
    PV_CALLEE_SAVE_THUNK_TEXT(xen_pte_val)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_pgd_val)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_pmd_val)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_pud_val)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_make_pte)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_make_pte_init)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_make_pgd)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_make_pmd)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_make_pud)
    ".popsection\n");

extern "C" {
void __raw_callee_save_xen_pte_val(void);
void __raw_callee_save_xen_pgd_val(void);
void __raw_callee_save_xen_pmd_val(void);
void __raw_callee_save_xen_pud_val(void);
void __raw_callee_save_xen_make_pte(void);
void __raw_callee_save_xen_make_pte_init(void);
void __raw_callee_save_xen_make_pgd(void);
void __raw_callee_save_xen_make_pmd(void);
void __raw_callee_save_xen_make_pud(void);
}

#define CALLEE_SAVE(fn) { (void *)__raw_callee_save_##fn }

extern "C" void __init xen_init_mmu_ops(void)
{
	x86_init.paging.pagetable_init = xen_pagetable_init;
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return;

	pv_mmu_ops.read_cr2 = xen_read_cr2;
	pv_mmu_ops.write_cr2 = xen_write_cr2;
	pv_mmu_ops.read_cr3 = xen_read_cr3;
	pv_mmu_ops.write_cr3 = xen_write_cr3_init;
	pv_mmu_ops.flush_tlb_user = xen_flush_tlb;
	pv_mmu_ops.flush_tlb_kernel = xen_flush_tlb;
	pv_mmu_ops.flush_tlb_single = xen_flush_tlb_single;
	pv_mmu_ops.flush_tlb_others = xen_flush_tlb_others;
	pv_mmu_ops.activate_mm = xen_activate_mm;
	pv_mmu_ops.dup_mmap = xen_dup_mmap;
	pv_mmu_ops.exit_mmap = xen_exit_mmap;
	pv_mmu_ops.set_fixmap = xen_set_fixmap;
	pv_mmu_ops.pgd_alloc = xen_pgd_alloc;
	pv_mmu_ops.pgd_free = xen_pgd_free;
	pv_mmu_ops.alloc_pte = xen_alloc_pte_init;
	pv_mmu_ops.alloc_pmd = xen_alloc_pmd_init;
	pv_mmu_ops.alloc_pud = xen_alloc_pmd_init;
	pv_mmu_ops.release_pte = xen_release_pte_init;
	pv_mmu_ops.release_pmd = xen_release_pmd_init;
	pv_mmu_ops.release_pud = xen_release_pmd_init;
	pv_mmu_ops.set_pte = xen_set_pte_init;
	pv_mmu_ops.set_pte_at = xen_set_pte_at;
	pv_mmu_ops.set_pmd = xen_set_pmd_hyper;
	/* No transparent huge pages. */
	pv_mmu_ops.set_pmd_at = nullptr;
	pv_mmu_ops.pte_update = reinterpret_cast<void (*)(struct mm_struct *, unsigned long, pte_t *)>(
		(void *)_paravirt_nop);
	pv_mmu_ops.ptep_modify_prot_start = __ptep_modify_prot_start;
	pv_mmu_ops.ptep_modify_prot_commit = __ptep_modify_prot_commit;
	pv_mmu_ops.pte_val = CALLEE_SAVE(xen_pte_val);
	pv_mmu_ops.pgd_val = CALLEE_SAVE(xen_pgd_val);
	pv_mmu_ops.pmd_val = CALLEE_SAVE(xen_pmd_val);
	pv_mmu_ops.pud_val = CALLEE_SAVE(xen_pud_val);
	pv_mmu_ops.make_pte = CALLEE_SAVE(xen_make_pte_init);
	pv_mmu_ops.make_pgd = CALLEE_SAVE(xen_make_pgd);
	pv_mmu_ops.make_pmd = CALLEE_SAVE(xen_make_pmd);
	pv_mmu_ops.make_pud = CALLEE_SAVE(xen_make_pud);
	pv_mmu_ops.set_pud = xen_set_pud_hyper;
	pv_mmu_ops.set_pgd = xen_set_pgd_hyper;
	pv_mmu_ops.lazy_mode.enter = paravirt_enter_lazy_mmu;
	pv_mmu_ops.lazy_mode.leave = xen_leave_lazy_mmu;
	pv_mmu_ops.lazy_mode.flush = paravirt_flush_lazy_mmu;
	memset(dummy_mapping, 0xff, PAGE_SIZE);
}

/*
 * The run-time members, once every page table of the kernel carries its
 * pinned mark (the start-up page-table set-up calls it).
 */
extern "C" void __init xen_post_allocator_init(void)
{
	pv_mmu_ops.set_pte = xen_set_pte;
	pv_mmu_ops.set_pmd = xen_set_pmd;
	pv_mmu_ops.set_pud = xen_set_pud;
	pv_mmu_ops.set_pgd = xen_set_pgd;
	pv_mmu_ops.alloc_pte = xen_alloc_pte;
	pv_mmu_ops.alloc_pmd = xen_alloc_pmd;
	pv_mmu_ops.alloc_pud = xen_alloc_pud;
	pv_mmu_ops.release_pte = xen_release_pte;
	pv_mmu_ops.release_pmd = xen_release_pmd;
	pv_mmu_ops.release_pud = xen_release_pud;
	pv_mmu_ops.make_pte = CALLEE_SAVE(xen_make_pte);
	pv_mmu_ops.write_cr3 = xen_write_cr3;
	xen_mark_init_mm_pinned();
}
