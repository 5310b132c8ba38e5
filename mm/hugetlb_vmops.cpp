/*
 * The operations of every huge-page area. Faults never reach ->fault: the
 * generic fault handler sends huge-page areas to hugetlb_fault first.
 */
#include <varno/hugetlb.h>
#include <varno/bug.h>
#include <varno/errno.h>

/* A huge-page area splits only on a huge-page boundary. */
int hugetlb_vm_op_split(struct vm_area_struct *vma, unsigned long addr)
{
	if (addr & ~huge_page_mask(hstate_vma(vma)))
		return -EINVAL;
	return 0;
}

int hugetlb_vm_op_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	BUG();
	return 0;
}

constinit const struct vm_operations_struct hugetlb_vm_ops = {
	.open = hugetlb_vm_op_open,
	.close = hugetlb_vm_op_close,
	.split = hugetlb_vm_op_split,
	.mremap = nullptr,
	.fault = hugetlb_vm_op_fault,
};

unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
	if (!is_vm_hugetlb_page(vma))
		return PAGE_SIZE;
	return huge_page_size(hstate_vma(vma));
}

unsigned long vma_mmu_pagesize(struct vm_area_struct *vma)
{
	return vma_kernel_pagesize(vma);
}

pgoff_t linear_hugepage_index(struct vm_area_struct *vma, unsigned long address)
{
	struct hstate *h = hstate_vma(vma);

	return ((address - vma->vm_start) >> huge_page_shift(h)) + (vma->vm_pgoff >> huge_page_order(h));
}

pgoff_t __basepage_index(struct page *page)
{
	struct page *page_head = compound_head(page);

	if (!PageHuge(page_head))
		return page->index;
	unsigned long compound_idx;
	if (compound_order(page_head) >= MAX_ORDER)
		compound_idx = page_to_pfn(page) - page_to_pfn(page_head);
	else
		compound_idx = (unsigned long)(page - page_head);
	return (page_head->index << compound_order(page_head)) + compound_idx;
}
