/*
 * The PV start-up's move from the page tables Xen built for the start of
 * day onto the kernel's own static tables. It runs on the kernel image's
 * own tables and through their kernel-image addresses, so only a real
 * hypervisor runs it; the host tests stand in for it.
 */
#include "multicalls.h"
#include "mmu.h"
#include "xen-ops.h"

#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/pgtable_64.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

/* update_va_mapping flag: drop the stale TLB entry of the remapped page. */
constexpr unsigned long UVMF_INVLPG = 2;

/* The kernel-image address of the page a stored entry names by machine frame. */
template <typename T> static T *m2v(u64 entry)
{
	const unsigned long mfn = (entry & PTE_PFN_MASK) >> PAGE_SHIFT;
	return reinterpret_cast<T *>(__START_KERNEL_map + (mfn_to_pfn(mfn) << PAGE_SHIFT));
}

/* One of Xen's pages at an end of its page-table area: writable, cleared, and out of the area. */
static void __init check_pt_base(unsigned long *pt_base, unsigned long *pt_end, void *addr)
{
	const unsigned long pfn = __pa(addr) >> PAGE_SHIFT;
	if (*pt_base == pfn) {
		set_page_prot_flags(addr, PAGE_KERNEL, UVMF_INVLPG);
		memset(addr, 0, PAGE_SIZE);
		(*pt_base)++;
	}
	/* The area's end is exclusive: its last frame is one below. */
	if (*pt_end > *pt_base && *pt_end - 1 == pfn) {
		set_page_prot_flags(addr, PAGE_KERNEL, UVMF_INVLPG);
		memset(addr, 0, PAGE_SIZE);
		(*pt_end)--;
	}
}

/*
 * From Xen's start-of-day tables onto the kernel's own: the static tables
 * made machine, read-only and pinned, loaded, Xen's top page unpinned; of
 * Xen's area what is still used stays reserved. Only a real hypervisor runs
 * this (the tables are the kernel image's own).
 */
extern "C" void __init xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long max_pfn)
{
	if (xen_start_info->mfn_list < __START_KERNEL_map)
		max_pfn_mapped = xen_start_info->first_p2m_pfn;
	else
		max_pfn_mapped = __pa(xen_start_info->mfn_list) >> PAGE_SHIFT;

	unsigned long pt_base = __pa(xen_start_info->pt_base) >> PAGE_SHIFT;
	unsigned long pt_end = pt_base + xen_start_info->nr_pt_frames;

	/* No identity mapping of low addresses. */
	init_level4_pgt[0] = pgd_t{ 0 };
	if (!xen_feature(XENFEAT_auto_translated_physmap)) {
		convert_pfn_mfn(init_level4_pgt);
		convert_pfn_mfn(level3_ident_pgt);
		convert_pfn_mfn(level3_kernel_pgt);
		convert_pfn_mfn(level2_fixmap_pgt);
	}

	/* Xen's middle page for the kernel image, reachable through both copies. */
	pud_t *l3 = m2v<pud_t>(pgd[pgd_index(__START_KERNEL_map)].pgd);
	pmd_t *l2 = m2v<pmd_t>(l3[pud_index(__START_KERNEL_map)].pud);
	memcpy(level2_ident_pgt, l2, PAGE_SIZE);
	memcpy(level2_kernel_pgt, l2, PAGE_SIZE);

	/* The start-of-day map stays where Xen mapped it, at its own top-level entry. */
	const unsigned long i = pgd_index(xen_start_info->mfn_list);
	if (i && i < pgd_index(__START_KERNEL_map))
		init_level4_pgt[i] = pgd[i];

	if (!xen_feature(XENFEAT_auto_translated_physmap)) {
		set_page_prot(init_level4_pgt, PAGE_KERNEL_RO);
		set_page_prot(level3_ident_pgt, PAGE_KERNEL_RO);
		set_page_prot(level3_kernel_pgt, PAGE_KERNEL_RO);
		set_page_prot(level3_user_vsyscall, PAGE_KERNEL_RO);
		set_page_prot(level2_ident_pgt, PAGE_KERNEL_RO);
		set_page_prot(level2_kernel_pgt, PAGE_KERNEL_RO);
		set_page_prot(level2_fixmap_pgt, PAGE_KERNEL_RO);
		set_page_prot(level1_fixmap_pgt, PAGE_KERNEL_RO);

		pin_pagetable_pfn(MMUEXT_PIN_L4_TABLE, __pa(init_level4_pgt) >> PAGE_SHIFT);
		pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, __pa(pgd) >> PAGE_SHIFT);
		xen_write_cr3_init(__pa(init_level4_pgt));
	} else {
		native_write_cr3(__pa(init_level4_pgt));
	}

	/* Xen's top, upper and middle pages are no longer used. */
	check_pt_base(&pt_base, &pt_end, pgd);
	check_pt_base(&pt_base, &pt_end, l3);
	check_pt_base(&pt_base, &pt_end, l2);

	xen_pt_base = (phys_addr_t)pt_base << PAGE_SHIFT;
	xen_pt_size = (pt_end - pt_base) * PAGE_SIZE;
	memblock_reserve(xen_pt_base, xen_pt_size);

	/* The start-of-day record through the direct map from now on. */
	xen_start_info = static_cast<struct start_info *>(__va(__pa(xen_start_info)));
}
