/*
 * Pseudo-physical to machine frames and back. A paravirtual guest's page
 * tables hold machine frames; everything else in the kernel counts in
 * pseudo-physical ones. Auto-translated guests (the hypervisor translates)
 * see the identity.
 */
#pragma once

#include <varno/types.h>
#include <varno/xen/xen.h>

constexpr unsigned long INVALID_P2M_ENTRY = ~0UL;
/* A frame of another domain, mapped here through a grant. */
constexpr unsigned long FOREIGN_FRAME_BIT = 1UL << 63;
/* Not RAM: machine equals pseudo-physical (device memory, firmware). */
constexpr unsigned long IDENTITY_FRAME_BIT = 1UL << 62;
constexpr unsigned long P2M_PER_PAGE = 4096 / sizeof(unsigned long);

static constexpr unsigned long IDENTITY_FRAME(unsigned long pfn) { return pfn | IDENTITY_FRAME_BIT; }
static constexpr unsigned long FOREIGN_FRAME(unsigned long mfn) { return mfn | FOREIGN_FRAME_BIT; }

struct gnttab_map_grant_ref;
struct gnttab_unmap_grant_ref;
struct page;

/* A range of frames above the populated memory, kept for ballooning. */
struct xen_memory_region {
	unsigned long start_pfn;
	unsigned long n_pfns;
};
constexpr unsigned int XEN_EXTRA_MEM_MAX_REGIONS = 128;

extern "C" {

extern unsigned long *xen_p2m_addr;
extern unsigned long xen_p2m_size;
extern unsigned long xen_max_p2m_pfn;
extern unsigned long *machine_to_phys_mapping;
extern unsigned long machine_to_phys_nr;
extern struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
extern unsigned long xen_released_pages;

unsigned long get_phys_to_machine(unsigned long pfn);
bool __set_phys_to_machine(unsigned long pfn, unsigned long mfn);
bool set_phys_to_machine(unsigned long pfn, unsigned long mfn);
int xen_alloc_p2m_entry(unsigned long pfn);
unsigned long set_phys_range_identity(unsigned long pfn_s, unsigned long pfn_e);
int set_foreign_p2m_mapping(struct gnttab_map_grant_ref *map_ops,
			    struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
			    unsigned int count);
int clear_foreign_p2m_mapping(struct gnttab_unmap_grant_ref *unmap_ops,
			      struct gnttab_unmap_grant_ref *kunmap_ops, struct page **pages,
			      unsigned int count);
void xen_build_dynamic_phys_to_machine(void);
/* The map in its virtual area, once the page allocator works; the frame list for the tools, and where it is published. */
void xen_vmalloc_p2m_tree(void);
void xen_build_mfn_list_list(void);
void xen_setup_mfn_list_list(void);
/* Highest frame ever given a p2m page. */
extern unsigned long xen_p2m_last_pfn;
unsigned long mfn_to_pfn(unsigned long mfn);

/* All ones inside an extra-memory region, the identity value elsewhere. */
unsigned long xen_chk_extra_mem(unsigned long pfn);
/* Extra-memory regions: added (and reserved) by the memory set-up, removed once they have memory. */
void xen_add_extra_mem(unsigned long start_pfn, unsigned long n_pfns);
void xen_del_extra_mem(unsigned long start_pfn, unsigned long n_pfns);
/* Sets every extra frame missing in the p2m. */
void xen_inv_extra_mem(void);
void xen_setup_machphys_mapping(void);

} // extern "C"

static inline unsigned long __pfn_to_mfn(unsigned long pfn)
{
	unsigned long mfn;

	if (pfn < xen_p2m_size)
		mfn = xen_p2m_addr[pfn];
	else if (pfn < xen_max_p2m_pfn)
		return get_phys_to_machine(pfn);
	else
		return IDENTITY_FRAME(pfn);
	if (mfn == INVALID_P2M_ENTRY)
		return get_phys_to_machine(pfn);
	return mfn;
}

static inline unsigned long pfn_to_mfn(unsigned long pfn)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return pfn;
	unsigned long mfn = __pfn_to_mfn(pfn);
	if (mfn != INVALID_P2M_ENTRY)
		mfn &= ~(FOREIGN_FRAME_BIT | IDENTITY_FRAME_BIT);
	return mfn;
}

/* The machine frame behind a direct-map address (virt_to_pfn: <varno/mm.h>). */
#define virt_to_mfn(v) pfn_to_mfn(virt_to_pfn(v))
#define virt_to_gfn(v) pfn_to_gfn(virt_to_pfn(v))

/* The frame the hypervisor and other domains know a guest frame by. */
static inline unsigned long pfn_to_gfn(unsigned long pfn)
{
	return pfn_to_mfn(pfn);
}
static inline unsigned long gfn_to_pfn(unsigned long gfn)
{
	return mfn_to_pfn(gfn);
}
