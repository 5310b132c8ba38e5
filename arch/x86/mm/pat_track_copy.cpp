/*
 * The memory type of a VM_PAT area when fork copies it or the area goes: the
 * range is found again through the frame its first page maps.
 */
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/mm_space.h>
#include <varno/mm_fault.h>
#include <asm/pat.h>

extern "C" int track_pfn_copy(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_PAT))
		return 0;

	/* The child's copy of the area needs its own reservation, of exactly the parent's type. */
	unsigned long prot;
	resource_size_t paddr;
	if (follow_phys(vma, vma->vm_start, 0, &prot, &paddr)) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	pgprot_t pgprot = __pgprot(prot);
	return reserve_pfn_range(paddr, vma->vm_end - vma->vm_start, &pgprot, 1);
}

extern "C" void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size)
{
	/* Without an area the caller reserved the range itself (track_pfn_remap with no area). */
	if (vma && !(vma->vm_flags & VM_PAT))
		return;

	resource_size_t paddr = (resource_size_t)pfn << PAGE_SHIFT;
	if (!paddr && !size) {
		if (!vma)
			return;
		unsigned long prot;
		if (follow_phys(vma, vma->vm_start, 0, &prot, &paddr)) {
			WARN_ON_ONCE(1);
			return;
		}
		size = vma->vm_end - vma->vm_start;
	}
	free_pfn_range(paddr, size);
	if (vma)
		vma->vm_flags &= ~VM_PAT;
}
