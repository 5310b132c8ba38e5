/*
 * Reaching past the guest's own pseudo-physical memory: another domain's
 * frames mapped into a user address space (the entries hold the foreign
 * machine frames, the owner named in the hypercall), machine-contiguous
 * regions traded with the hypervisor for device DMA and given back, and one
 * entry written on another domain's behalf.
 */
#include "multicalls.h"
#include "mmu.h"

#include <varno/xen/xen-ops.h>
#include <varno/xen/page.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/xen.h>
#include <asm/pgtable.h>
#include <asm/paravirt.h>
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/trace_events_xen.h>

/* update_va_mapping flags for the last entry of a remap: one page, or everything, on every vCPU. */
constexpr unsigned long UVMF_INVLPG_ALL = 6;
constexpr unsigned long UVMF_TLB_FLUSH_ALL = 5;

/* A contiguous region is at most 2 MiB: the exchange list below holds its frames. */
constexpr unsigned int MAX_CONTIG_ORDER = 9;
static unsigned long discontig_frames[1UL << MAX_CONTIG_ORDER];
/* One exchange at a time: it owns discontig_frames from the zap to the remap. */
static DEFINE_SPINLOCK(xen_reservation_lock);

/*
 * Take a range's pages out of the direct map and the physical-to-machine
 * map, noting each page's machine frame (in_frames) or its own frame
 * (out_frames) for the exchange.
 */
static void xen_zap_pfn_range(unsigned long vaddr, unsigned int order, unsigned long *in_frames,
			      unsigned long *out_frames)
{
	xen_mc_batch();
	for (unsigned long i = 0; i < (1UL << order); i++, vaddr += PAGE_SIZE) {
		struct multicall_space mcs = __xen_mc_entry(0);
		if (in_frames)
			in_frames[i] = virt_to_mfn((void *)vaddr);
		mcs.mc->op = __HYPERVISOR_update_va_mapping;
		mcs.mc->args[0] = vaddr;
		mcs.mc->args[1] = 0;
		mcs.mc->args[2] = 0;
		trace_xen_mc_entry(mcs.mc, 3);
		__set_phys_to_machine(virt_to_pfn((void *)vaddr), INVALID_P2M_ENTRY);
		if (out_frames)
			out_frames[i] = virt_to_pfn((void *)vaddr);
	}
	xen_mc_issue(0);
}

/*
 * Map a range again after an exchange: from a list of frames, or from one
 * first frame onwards; the last entry flushes what the new frames replace.
 */
static void xen_remap_exchanged_ptes(unsigned long vaddr, unsigned int order, const unsigned long *mfns,
				     unsigned long first_mfn)
{
	const unsigned long limit = 1UL << order;

	xen_mc_batch();
	for (unsigned long i = 0; i < limit; i++, vaddr += PAGE_SIZE) {
		struct multicall_space mcs = __xen_mc_entry(0);
		const unsigned long mfn = mfns ? mfns[i] : first_mfn + i;
		unsigned long flags = 0;
		if (i == limit - 1)
			flags = order == 0 ? UVMF_INVLPG_ALL : UVMF_TLB_FLUSH_ALL;
		mcs.mc->op = __HYPERVISOR_update_va_mapping;
		mcs.mc->args[0] = vaddr;
		mcs.mc->args[1] = (mfn << PAGE_SHIFT) | (__PAGE_KERNEL & __supported_pte_mask);
		mcs.mc->args[2] = flags;
		trace_xen_mc_entry(mcs.mc, 3);
		set_phys_to_machine(virt_to_pfn((void *)vaddr), mfn);
	}
	xen_mc_issue(0);
}

/*
 * Trade extents with the hypervisor. Both sides cover the same pages; the
 * call either exchanges every input extent or none, anything between is a
 * hypervisor fault.
 */
static bool xen_exchange_memory(unsigned long extents_in, unsigned int order_in, unsigned long *pfns_in,
				unsigned long extents_out, unsigned int order_out, unsigned long *mfns_out,
				unsigned int address_bits)
{
	BUG_ON((extents_in << order_in) != (extents_out << order_out));

	struct xen_memory_exchange exchange = {
		.in = { .extent_start = pfns_in, .nr_extents = extents_in, .extent_order = order_in,
			.address_bits = 0, .domid = DOMID_SELF },
		.out = { .extent_start = mfns_out, .nr_extents = extents_out, .extent_order = order_out,
			 .address_bits = address_bits, .domid = DOMID_SELF },
		.nr_exchanged = 0,
	};
	const long rc = HYPERVISOR_memory_op(XENMEM_exchange, &exchange);
	const bool success = exchange.nr_exchanged == extents_in;

	BUG_ON(!success && (exchange.nr_exchanged != 0 || rc == 0));
	BUG_ON(success && rc != 0);
	return success;
}

extern "C" int xen_create_contiguous_region(phys_addr_t pstart, unsigned int order, unsigned int address_bits,
					    dma_addr_t *dma_handle)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;
	if (unlikely(order > MAX_CONTIG_ORDER))
		return -ENOMEM;

	const unsigned long vstart = (unsigned long)__va(pstart);
	memset((void *)vstart, 0, PAGE_SIZE << order);

	bool success;
	{
		SpinLockIrqSave g(xen_reservation_lock);
		xen_zap_pfn_range(vstart, order, discontig_frames, nullptr);
		/* The one output extent starts out as the region's first frame. */
		unsigned long out_frame = virt_to_pfn((void *)vstart);
		success = xen_exchange_memory(1UL << order, 0, discontig_frames, 1, order, &out_frame,
					      address_bits);
		if (success)
			xen_remap_exchanged_ptes(vstart, order, nullptr, out_frame);
		else
			xen_remap_exchanged_ptes(vstart, order, discontig_frames, 0);
	}

	*dma_handle = arbitrary_virt_to_machine((void *)vstart);
	return success ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(xen_create_contiguous_region);

extern "C" void xen_destroy_contiguous_region(phys_addr_t pstart, unsigned int order)
{
	if (xen_feature(XENFEAT_auto_translated_physmap) || unlikely(order > MAX_CONTIG_ORDER))
		return;

	const unsigned long vstart = (unsigned long)__va(pstart);
	memset((void *)vstart, 0, PAGE_SIZE << order);

	SpinLockIrqSave g(xen_reservation_lock);
	unsigned long in_frame = virt_to_mfn((void *)vstart);
	xen_zap_pfn_range(vstart, order, nullptr, discontig_frames);
	const bool success = xen_exchange_memory(1, order, &in_frame, 1UL << order, 0, discontig_frames, 0);
	if (success)
		xen_remap_exchanged_ptes(vstart, order, discontig_frames, 0);
	else
		xen_remap_exchanged_ptes(vstart, order, nullptr, in_frame);
}
EXPORT_SYMBOL_GPL(xen_destroy_contiguous_region);

extern "C" void xen_set_domain_pte(pte_t *ptep, pte_t pteval, unsigned int domid)
{
	trace_xen_mmu_set_domain_pte(ptep, pteval, domid);

	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmu_update));
	auto *u = static_cast<struct mmu_update *>(mcs.args);
	/* The value is already in machine form. */
	u->ptr = arbitrary_virt_to_machine(ptep);
	u->val = pteval.pte;
	MULTI_mmu_update(mcs.mc, u, 1, nullptr, (domid_t)domid);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}
EXPORT_SYMBOL_GPL(xen_set_domain_pte);

/* ---- another domain's frames in a user address space ---- */

/* Records written per pass of a foreign mapping. */
constexpr unsigned int REMAP_BATCH_SIZE = 16;

struct remap_data {
	xen_pfn_t *mfn;			/* the next foreign frame, or the list's next entry */
	bool contiguous;		/* one start frame counted up instead of a list */
	pgprot_t prot;
	struct mmu_update *mmu_update;	/* the next free record of the pass */
};

static int remap_area_mfn_pte_fn(pte_t *ptep, pgtable_t token, unsigned long addr, void *data)
{
	auto *rmd = static_cast<struct remap_data *>(data);
	/* A machine entry: the foreign frame, the protection and the special-mapping bit. */
	const u64 val = ((u64)*rmd->mfn << PAGE_SHIFT) | pgprot_val(rmd->prot) | _PAGE_SPECIAL;

	if (rmd->contiguous)
		(*rmd->mfn)++;
	else
		rmd->mfn++;

	rmd->mmu_update->ptr = arbitrary_virt_to_machine(ptep) | MMU_NORMAL_PT_UPDATE;
	rmd->mmu_update->val = val;
	rmd->mmu_update++;
	return 0;
}

static int do_remap_gfn(struct vm_area_struct *vma, unsigned long addr, xen_pfn_t *gfn, int nr,
			int *err_ptr, pgprot_t prot, unsigned int domid, struct page **pages)
{
	BUG_ON(!((vma->vm_flags & (VM_PFNMAP | VM_IO)) == (VM_PFNMAP | VM_IO)));

	if (xen_feature(XENFEAT_auto_translated_physmap))
		return xen_xlate_remap_gfn_array(vma, addr, gfn, nr, err_ptr, prot, domid, pages);

	struct mmu_update mmu_update[REMAP_BATCH_SIZE];
	struct remap_data rmd = { .mfn = gfn, .contiguous = !err_ptr, .prot = prot, .mmu_update = nullptr };
	int err = 0, mapped = 0;

	while (nr) {
		const int batch = min_t(int, REMAP_BATCH_SIZE, nr);
		const unsigned long range = (unsigned long)batch << PAGE_SHIFT;

		rmd.mmu_update = mmu_update;
		err = apply_to_page_range(vma->vm_mm, addr, range, remap_area_mfn_pte_fn, &rmd);
		if (err)
			goto out;

		/*
		 * With an error array, a refused record gets its error and the
		 * rest of the pass is issued again; the list may be the error
		 * array itself, which is only written once the pass was read.
		 */
		int left = batch, index = 0;
		do {
			unsigned int done = 0;
			err = (int)HYPERVISOR_mmu_update(&mmu_update[index], left, &done, (domid_t)domid);
			if (err_ptr) {
				for (unsigned int i = 0; i < done; i++)
					err_ptr[i] = 0;
				if (err < 0) {
					err_ptr[done] = err;
					done++;	/* skip the failed record */
				} else {
					mapped += (int)done;
				}
				err_ptr += done;
				left -= (int)done;
				index += (int)done;
			} else {
				if (err < 0)
					goto out;
				mapped += batch;
				left = 0;
			}
		} while (left);

		nr -= batch;
		addr += range;
	}
	/* A refusal in the very last call is the caller's answer, even with an error array. */
out:
	xen_flush_tlb_all();
	return err < 0 ? err : mapped;
}

extern "C" int xen_remap_domain_gfn_range(struct vm_area_struct *vma, unsigned long addr, xen_pfn_t gfn, int nr,
					  pgprot_t prot, unsigned int domid, struct page **pages)
{
	/*
	 * A translated guest places frames one by one from a list, each with
	 * its error slot: a single start frame with no slots would be read as
	 * a list running past it and every frame's error stored through null.
	 */
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return -EOPNOTSUPP;
	return do_remap_gfn(vma, addr, &gfn, nr, nullptr, prot, domid, pages);
}
EXPORT_SYMBOL_GPL(xen_remap_domain_gfn_range);

extern "C" int xen_remap_domain_gfn_array(struct vm_area_struct *vma, unsigned long addr, xen_pfn_t *gfn, int nr,
					  int *err_ptr, pgprot_t prot, unsigned int domid, struct page **pages)
{
	/* Without the array a refused frame could not be told apart from the rest. */
	BUG_ON(err_ptr == nullptr);
	return do_remap_gfn(vma, addr, gfn, nr, err_ptr, prot, domid, pages);
}
EXPORT_SYMBOL_GPL(xen_remap_domain_gfn_array);

extern "C" int xen_unmap_domain_gfn_range(struct vm_area_struct *vma, int numpgs, struct page **pages)
{
	if (!pages || !xen_feature(XENFEAT_auto_translated_physmap))
		return 0;
	return xen_xlate_unmap_gfn_range(vma, numpgs, pages);
}
EXPORT_SYMBOL_GPL(xen_unmap_domain_gfn_range);
