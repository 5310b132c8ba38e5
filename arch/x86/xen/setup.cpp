/*
 * The guest memory map of a PV guest: the extra-memory regions above the
 * populated frames, which have no memory yet and are kept for ballooning.
 * FIXME: the memory map from Xen (xen_memory_setup), releasing and
 * remapping non-RAM frames, and the architecture set-up hook.
 */
#include <varno/xen/page.h>
#include <varno/export.h>

extern "C" {

struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
/* Frames given back to Xen while the memory map was set up. */
unsigned long xen_released_pages;

} // extern "C"

EXPORT_SYMBOL_GPL(xen_extra_mem);
EXPORT_SYMBOL_GPL(xen_released_pages);

extern "C" unsigned long xen_chk_extra_mem(unsigned long pfn)
{
	for (const struct xen_memory_region &r : xen_extra_mem)
		if (pfn >= r.start_pfn && pfn < r.start_pfn + r.n_pfns)
			return INVALID_P2M_ENTRY;
	return IDENTITY_FRAME(pfn);
}
