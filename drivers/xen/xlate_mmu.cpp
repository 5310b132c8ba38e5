/*
 * Foreign frames for a guest whose physical addresses the hypervisor
 * translates: each foreign frame is first placed into the guest's own
 * physical address space, over a local page, and the user mapping then
 * points at that page. Also ballooned pages lent to the grant table.
 */
#include <varno/xen/xen-ops.h>
#include <varno/xen/balloon.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <asm/pgtable.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>

struct remap_data {
	xen_pfn_t *fgfn;		/* the next foreign frame */
	int nr_fgfn;			/* frames left */
	pgprot_t prot;
	domid_t domid;
	struct vm_area_struct *vma;
	int index;			/* the next local page */
	struct page **pages;
	int *err_ptr;			/* the next frame's error slot */
	int mapped;
	/* The hypercall's arguments for one frame. */
	int h_errs[1];
	xen_ulong_t h_idxs[1];
	xen_pfn_t h_gpfns[1];
	int h_iter;
};

static int remap_pte_fn(pte_t *ptep, pgtable_t token, unsigned long addr, void *data)
{
	auto *info = static_cast<struct remap_data *>(data);
	struct page *page = info->pages[info->index++];
	const unsigned long pfn = page_to_pfn(page);

	info->h_idxs[0] = *info->fgfn++;
	info->h_gpfns[0] = pfn_to_gfn(pfn);
	info->h_errs[0] = 0;
	info->nr_fgfn--;

	struct xen_add_to_physmap_range xatp = {
		.domid = DOMID_SELF,
		.space = XENMAPSPACE_gmfn_foreign,
		.size = 1,
		.foreign_domid = info->domid,
		.idxs = info->h_idxs,
		.gpfns = info->h_gpfns,
		.errs = info->h_errs,
	};
	const int rc = (int)HYPERVISOR_memory_op(XENMEM_add_to_physmap_range, &xatp);
	const int err = rc < 0 ? rc : info->h_errs[0];
	*info->err_ptr++ = err;
	if (err == 0)
		info->mapped++;

	/* Only a call that went through leaves a frame to point at. */
	if (rc == 0)
		set_pte_at(info->vma->vm_mm, addr, ptep, pte_mkspecial(pfn_pte(pfn, info->prot)));
	return 0;
}

extern "C" int xen_xlate_remap_gfn_array(struct vm_area_struct *vma, unsigned long addr, xen_pfn_t *gfn, int nr,
					 int *err_ptr, pgprot_t prot, unsigned int domid, struct page **pages)
{
	BUG_ON(!((vma->vm_flags & (VM_PFNMAP | VM_IO)) == (VM_PFNMAP | VM_IO)));

	struct remap_data data = {};
	data.fgfn = gfn;
	data.nr_fgfn = nr;
	data.prot = prot;
	data.domid = (domid_t)domid;
	data.vma = vma;
	data.pages = pages;
	data.err_ptr = err_ptr;

	const int err = apply_to_page_range(vma->vm_mm, addr, (unsigned long)nr << PAGE_SHIFT, remap_pte_fn, &data);
	return err < 0 ? err : data.mapped;
}
EXPORT_SYMBOL_GPL(xen_xlate_remap_gfn_array);

extern "C" int xen_xlate_unmap_gfn_range(struct vm_area_struct *vma, int nr, struct page **pages)
{
	for (int i = 0; i < nr; i++) {
		struct xen_remove_from_physmap xrp = { .domid = DOMID_SELF,
						       .gpfn = page_to_pfn(pages[i]) };
		/* A frame the hypervisor no longer holds there is already gone. */
		(void)HYPERVISOR_memory_op(XENMEM_remove_from_physmap, &xrp);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xen_xlate_unmap_gfn_range);

struct map_balloon_pages {
	xen_pfn_t *pfns;
	unsigned int idx;
};

static void setup_balloon_gfn(unsigned long gfn, unsigned int offset, unsigned int len, void *data)
{
	auto *info = static_cast<struct map_balloon_pages *>(data);
	info->pfns[info->idx++] = gfn;
}

extern "C" int xen_xlate_map_ballooned_pages(xen_pfn_t **gfns, void **virt, unsigned long nr_grant_frames)
{
	BUG_ON(nr_grant_frames == 0);

	auto **pages = static_cast<struct page **>(kcalloc(nr_grant_frames, sizeof(struct page *), GFP_KERNEL));
	if (!pages)
		return -ENOMEM;
	auto *pfns = static_cast<xen_pfn_t *>(kcalloc(nr_grant_frames, sizeof(xen_pfn_t), GFP_KERNEL));
	if (!pfns) {
		kfree(pages);
		return -ENOMEM;
	}

	const int rc = alloc_xenballooned_pages((int)nr_grant_frames, pages);
	if (rc) {
		pr_warn("%s Couldn't balloon alloc %ld pages rc:%d\n", __func__, (long)nr_grant_frames, rc);
		kfree(pages);
		kfree(pfns);
		return rc;
	}

	struct map_balloon_pages data = { .pfns = pfns, .idx = 0 };
	gnttab_foreach_grant(pages, (unsigned int)nr_grant_frames, setup_balloon_gfn, &data);

	void *vaddr = vmap(pages, (unsigned int)nr_grant_frames, 0, PAGE_KERNEL);
	if (!vaddr) {
		pr_warn("%s Couldn't map %ld pages rc:%d\n", __func__, (long)nr_grant_frames, rc);
		free_xenballooned_pages((int)nr_grant_frames, pages);
		kfree(pages);
		kfree(pfns);
		return -ENOMEM;
	}
	kfree(pages);

	*gfns = pfns;
	*virt = vaddr;
	return 0;
}
EXPORT_SYMBOL_GPL(xen_xlate_map_ballooned_pages);
