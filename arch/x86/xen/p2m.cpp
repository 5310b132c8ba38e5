/*
 * The physical-to-machine map of a paravirtual guest: a linear array of
 * machine frames indexed by pseudo-physical frame, the reverse lookup
 * through the hypervisor's machine-to-physical table, and the grant
 * mappings recorded in it. Readers take no lock: an entry is one aligned
 * word. Entries are all ones (missing), the frame with bit 62 (identity:
 * not RAM), a machine frame with bit 63 (foreign: another domain's page)
 * or a plain machine frame.
 */
#include <varno/xen/page.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

extern "C" {

unsigned long *xen_p2m_addr;
unsigned long xen_p2m_size;
unsigned long xen_max_p2m_pfn;

} // extern "C"

EXPORT_SYMBOL_GPL(xen_p2m_addr);
EXPORT_SYMBOL_GPL(xen_p2m_size);
EXPORT_SYMBOL_GPL(xen_max_p2m_pfn);

/*
 * Adopts the array Xen built at start of day. Its tail up to a whole page
 * of entries reads as missing, so that the map's size is a whole number of
 * pages from the start.
 */
extern "C" void __init xen_build_dynamic_phys_to_machine(void)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return;

	xen_p2m_addr = reinterpret_cast<unsigned long *>(xen_start_info->mfn_list);
	xen_p2m_size = (xen_start_info->nr_pages + P2M_PER_PAGE - 1) & ~(P2M_PER_PAGE - 1);
	for (unsigned long pfn = xen_start_info->nr_pages; pfn < xen_p2m_size; pfn++)
		xen_p2m_addr[pfn] = INVALID_P2M_ENTRY;
	xen_max_p2m_pfn = xen_p2m_size;
}

extern "C" unsigned long get_phys_to_machine(unsigned long pfn)
{
	if (pfn >= xen_p2m_size) {
		if (pfn < xen_max_p2m_pfn)
			return xen_chk_extra_mem(pfn);
		return IDENTITY_FRAME(pfn);
	}
	/*
	 * FIXME: once the map lives in its virtual area (xen_vmalloc_p2m_tree),
	 * an entry whose page is the shared identity page reads as identity.
	 */
	return xen_p2m_addr[pfn];
}
EXPORT_SYMBOL_GPL(get_phys_to_machine);

extern "C" bool __set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return true;
	if (pfn >= xen_p2m_size) {
		/* Beyond the backed map only "missing" can be true. */
		BUG_ON(mfn != INVALID_P2M_ENTRY);
		return true;
	}
	/* FIXME: stores into the virtual area's shared read-only pages fault and are checked here. */
	xen_p2m_addr[pfn] = mfn;
	return true;
}

extern "C" int xen_alloc_p2m_entry(unsigned long pfn)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;
	/*
	 * Every entry of the start-of-day array is private and writable. FIXME:
	 * private pages of the virtual area (and the frame list for the tools)
	 * with xen_vmalloc_p2m_tree; until then nothing beyond the array can
	 * be given a page.
	 */
	return pfn < xen_p2m_size ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(xen_alloc_p2m_entry);

extern "C" bool set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
	if (__set_phys_to_machine(pfn, mfn))
		return true;
	if (xen_alloc_p2m_entry(pfn))
		return false;
	return __set_phys_to_machine(pfn, mfn);
}

extern "C" unsigned long __init set_phys_range_identity(unsigned long pfn_s, unsigned long pfn_e)
{
	if (pfn_s >= xen_p2m_size || pfn_s > pfn_e)
		return 0;
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return pfn_e - pfn_s;
	if (pfn_e > xen_p2m_size)
		pfn_e = xen_p2m_size;
	for (unsigned long pfn = pfn_s; pfn < pfn_e; pfn++)
		xen_p2m_addr[pfn] = IDENTITY_FRAME(pfn);
	return pfn_e - pfn_s;
}

extern "C" unsigned long mfn_to_pfn(unsigned long mfn)
{
	unsigned long pfn = INVALID_P2M_ENTRY;

	if (xen_feature(XENFEAT_auto_translated_physmap))
		return mfn;

	/*
	 * The table is the hypervisor's and may have holes: a frame it does not
	 * cover, a faulting read, or an answer whose forward lookup disagrees
	 * (another domain's frame, or a stale entry) is no answer.
	 */
	if (mfn < machine_to_phys_nr) {
		unsigned long v;
		if (__probe_kernel_read(&v, &machine_to_phys_mapping[mfn], sizeof(v)) == 0)
			pfn = v;
	}
	if (pfn != INVALID_P2M_ENTRY && __pfn_to_mfn(pfn) != mfn)
		pfn = INVALID_P2M_ENTRY;
	if (pfn == INVALID_P2M_ENTRY && __pfn_to_mfn(mfn) == IDENTITY_FRAME(mfn))
		pfn = mfn;
	return pfn;
}
EXPORT_SYMBOL_GPL(mfn_to_pfn);

extern "C" int set_foreign_p2m_mapping(struct gnttab_map_grant_ref *map_ops,
				       struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
				       unsigned int count)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;

	if (kmap_ops) {
		long ret = HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, kmap_ops, count);
		if (ret)
			return (int)ret;
	}

	for (unsigned int i = 0; i < count; i++) {
		unsigned long mfn;

		if (map_ops[i].status)
			continue;
		if (map_ops[i].flags & GNTMAP_contains_pte) {
			/* host_addr is the machine address of the entry Xen wrote. */
			unsigned long pte_pfn = mfn_to_pfn(map_ops[i].host_addr >> PAGE_SHIFT);
			if (pte_pfn == INVALID_P2M_ENTRY)
				return -EINVAL;
			auto *pte = reinterpret_cast<const u64 *>(
				static_cast<char *>(__va(pte_pfn << PAGE_SHIFT)) +
				(map_ops[i].host_addr & ~PAGE_MASK));
			mfn = (*pte & PTE_PFN_MASK) >> PAGE_SHIFT;
		} else {
			mfn = map_ops[i].dev_bus_addr >> PAGE_SHIFT;
		}
		unsigned long pfn = page_to_pfn(pages[i]);

		WARN(__pfn_to_mfn(pfn) != INVALID_P2M_ENTRY, "page must be ballooned");
		if (!set_phys_to_machine(pfn, FOREIGN_FRAME(mfn)))
			return -ENOMEM;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(set_foreign_p2m_mapping);

extern "C" int clear_foreign_p2m_mapping(struct gnttab_unmap_grant_ref *unmap_ops,
					 struct gnttab_unmap_grant_ref *kunmap_ops, struct page **pages,
					 unsigned int count)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;

	for (unsigned int i = 0; i < count; i++) {
		unsigned long pfn = page_to_pfn(pages[i]);
		unsigned long mfn = __pfn_to_mfn(pfn);

		/* Only what a grant mapping put there may be taken out. */
		if (mfn == INVALID_P2M_ENTRY || !(mfn & FOREIGN_FRAME_BIT))
			return -EINVAL;
		set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
	}
	if (kunmap_ops)
		return (int)HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, kunmap_ops, count);
	return 0;
}
EXPORT_SYMBOL_GPL(clear_foreign_p2m_mapping);
