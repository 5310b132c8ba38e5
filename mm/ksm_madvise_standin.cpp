/*
 * STAND-IN for same-page merging's madvise side (its own branch): marking
 * an area mergeable only sets the flag, as no scanner exists to merge its
 * pages, and unmerging has no merged pages to break. The refusals are the
 * real ones.
 */
#include <varno/compiler.h>
#include <varno/mm_space.h>
#include <varno/mm_calls.h>

extern "C" __weak int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				  int advice, unsigned long *vm_flags)
{
	switch (advice) {
	case MADV_MERGEABLE:
		if (*vm_flags & (VM_MERGEABLE | VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO | VM_DONTEXPAND |
				 VM_HUGETLB | VM_MIXEDMAP))
			return 0;
		*vm_flags |= VM_MERGEABLE;
		break;
	case MADV_UNMERGEABLE:
		*vm_flags &= ~VM_MERGEABLE;
		break;
	}
	return 0;
}
