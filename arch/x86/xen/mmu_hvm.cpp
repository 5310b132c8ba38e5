/*
 * The MMU hooks of an HVM guest: Xen is told when an address space's page
 * tables die (so that it may stop shadowing them), and a crash kernel asks
 * Xen which frames of the old kernel were RAM.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/crash_dump.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/mm_space.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include "xen-ops.h"

#undef pr_fmt
#define pr_fmt(fmt) "xen: " fmt

/* 1 when the frame was RAM, 0 for device memory Xen emulates, -ENXIO when Xen cannot say. */
extern "C" int xen_oldmem_pfn_is_ram(unsigned long pfn)
{
	struct xen_hvm_get_mem_type a = {};
	a.domid = DOMID_SELF;
	a.pfn = pfn;
	if (HYPERVISOR_hvm_op(HVMOP_get_mem_type, &a))
		return -ENXIO;
	return a.mem_type == HVMMEM_mmio_dm ? 0 : 1;
}

extern "C" void xen_hvm_exit_mmap(struct mm_struct *mm)
{
	struct xen_hvm_pagetable_dying a = {};
	a.domid = DOMID_SELF;
	a.gpa = __pa(mm->pgd);
	const long rc = HYPERVISOR_hvm_op(HVMOP_pagetable_dying, &a);
	WARN_ON_ONCE(rc < 0);
}

static bool __init is_pagetable_dying_supported(void)
{
	struct xen_hvm_pagetable_dying a = {};
	a.domid = DOMID_SELF;
	a.gpa = 0x00;
	if (HYPERVISOR_hvm_op(HVMOP_pagetable_dying, &a) < 0) {
		pr_debug("HVMOP_pagetable_dying not supported\n");
		return false;
	}
	return true;
}

extern "C" void __init xen_hvm_init_mmu_ops(void)
{
	if (is_pagetable_dying_supported())
		pv_mmu_ops.exit_mmap = xen_hvm_exit_mmap;
	(void)register_oldmem_pfn_is_ram(&xen_oldmem_pfn_is_ram);
}
