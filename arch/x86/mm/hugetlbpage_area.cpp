/*
 * Where a hugetlbfs mapping goes: a start aligned to the file's huge-page
 * size, searched like any other mapping (bottom-up or top-down as the
 * address space is laid out), with a bottom-up retry above the unmapped
 * base when the top-down search below mmap_base fails.
 */
#include <varno/hugetlb.h>
#include <varno/mman.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <uapi/varno/mman.h>
#include <asm/current.h>

/* The bottom-up search of the address-space code: a space using it lays out bottom-up. */
extern "C" unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags);

namespace {

unsigned long hugetlb_get_unmapped_area_bottomup(struct file *file, unsigned long addr, unsigned long len,
						 unsigned long pgoff, unsigned long flags)
{
	struct hstate *h = hstate_file(file);
	struct vm_unmapped_area_info info = {};

	info.flags = 0;
	info.length = len;
	info.low_limit = current->mm->mmap_legacy_base;
	info.high_limit = current_task_size();
	info.align_mask = PAGE_MASK & ~huge_page_mask(h);
	info.align_offset = 0;
	return vm_unmapped_area(&info);
}

unsigned long hugetlb_get_unmapped_area_topdown(struct file *file, unsigned long addr0, unsigned long len,
						unsigned long pgoff, unsigned long flags)
{
	struct hstate *h = hstate_file(file);
	struct vm_unmapped_area_info info = {};

	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = current->mm->mmap_base;
	info.align_mask = PAGE_MASK & ~huge_page_mask(h);
	info.align_offset = 0;
	unsigned long addr = vm_unmapped_area(&info);

	/*
	 * Not page-aligned is an error: a large stack limit or large mappings
	 * below mmap_base can leave no room there, so try above the unmapped
	 * base instead.
	 */
	if (addr & ~PAGE_MASK) {
		info.flags = 0;
		info.low_limit = PAGE_ALIGN(current_task_size() / 3);
		info.high_limit = current_task_size();
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

} // namespace

unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags)
{
	struct hstate *h = hstate_file(file);
	struct mm_struct *mm = current->mm;
	unsigned long task_size = current_task_size();

	if (len & ~huge_page_mask(h))
		return (unsigned long)-EINVAL;
	if (len > task_size)
		return (unsigned long)-ENOMEM;

	if (flags & MAP_FIXED) {
		if (addr & ~huge_page_mask(h))
			return (unsigned long)-EINVAL;
		return addr;
	}

	/* A hint in the last huge page of the address range wraps to 0 when rounded up: no hint then. */
	unsigned long hint = (addr + huge_page_size(h) - 1) & huge_page_mask(h);
	if (addr && hint >= addr) {
		addr = hint;
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (task_size - len >= addr) {
			unsigned long vm_start = 0;
			if (vma) {
				vm_start = vma->vm_start;
				if (vma->vm_flags & VM_GROWSDOWN)
					vm_start = vm_start > stack_guard_gap ? vm_start - stack_guard_gap : 0;
			}
			if (!vma || addr + len <= vm_start)
				return addr;
		}
	}
	if (mm->get_unmapped_area == arch_get_unmapped_area)
		return hugetlb_get_unmapped_area_bottomup(file, addr, len, pgoff, flags);
	return hugetlb_get_unmapped_area_topdown(file, addr, len, pgoff, flags);
}
