/*
 * The grant table's frames in a PV guest's kernel: Xen hands out machine
 * frames, which are mapped into a kernel area set aside at start-up for as
 * many frames as the table may grow to. An auto-translated guest places
 * the frames in its own physical memory instead and needs none of this.
 */
#include <varno/xen/grant_table.h>
#include <varno/xen/xen.h>
#include <varno/xen/xen-ops.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/mm_space.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>

struct gnttab_vm_area {
	struct vm_struct *area;
	pte_t **ptes;
	unsigned long nr;	/* frames the area has room for */
};

static struct gnttab_vm_area gnttab_shared_vm_area;

extern "C" int arch_gnttab_init(unsigned long nr_shared)
{
	if (!xen_pv_domain() || gnttab_shared_vm_area.area)
		return 0;

	auto **ptes = static_cast<pte_t **>(kmalloc_array(nr_shared, sizeof(pte_t *), GFP_KERNEL));
	if (!ptes)
		return -ENOMEM;
	struct vm_struct *area = alloc_vm_area(PAGE_SIZE * nr_shared, ptes);
	if (!area) {
		kfree(ptes);
		return -ENOMEM;
	}
	gnttab_shared_vm_area = { area, ptes, nr_shared };
	return 0;
}

extern "C" int arch_gnttab_map_shared(unsigned long *frames, unsigned long nr_gframes,
				      unsigned long max_nr_gframes, void **shared)
{
	struct gnttab_vm_area *a = &gnttab_shared_vm_area;
	if (!a->area)
		return -ENOMEM;
	/* No more frames than the area was set aside for. */
	if (nr_gframes > a->nr)
		return -EINVAL;

	if (!*shared)
		*shared = a->area->addr;
	unsigned long addr = (unsigned long)*shared;
	for (unsigned long i = 0; i < nr_gframes; i++, addr += PAGE_SIZE) {
		pte_t pte = __pte((frames[i] << PAGE_SHIFT) | (__PAGE_KERNEL & __supported_pte_mask));
		(pv_mmu_ops.set_pte_at)(&init_mm, addr, a->ptes[i], pte);
	}
	return 0;
}

extern "C" void arch_gnttab_unmap(void *shared, unsigned long nr_gframes)
{
	struct gnttab_vm_area *a = &gnttab_shared_vm_area;
	if (!a->area)
		return;
	if (nr_gframes > a->nr)
		nr_gframes = a->nr;
	unsigned long addr = (unsigned long)shared;
	for (unsigned long i = 0; i < nr_gframes; i++, addr += PAGE_SIZE)
		(pv_mmu_ops.set_pte_at)(&init_mm, addr, a->ptes[i], __pte(0));
}

/*
 * A PVH guest is translated but has no platform PCI device to reserve the
 * table's frames: ballooned pages stand in for them.
 */
static int __init xen_pvh_gnttab_setup(void)
{
	if (!xen_pvh_domain())
		return -ENODEV;
	xen_auto_xlat_grant_frames.count = gnttab_max_grant_frames();
	return xen_xlate_map_ballooned_pages(&xen_auto_xlat_grant_frames.pfn, &xen_auto_xlat_grant_frames.vaddr,
					     xen_auto_xlat_grant_frames.count);
}
/* Before the grant table itself (core_initcall_sync). */
core_initcall(xen_pvh_gnttab_setup);
