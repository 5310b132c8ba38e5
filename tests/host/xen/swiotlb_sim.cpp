/*
 * The software IO TLB's globals the Xen DMA operations read, built with the
 * kernel's flags (the tracepoint's definition needs them); the slot
 * allocator itself is the DMA test's.
 */
#include <varno/swiotlb.h>
#include <varno/trace_events_swiotlb.h>

extern "C" {
enum swiotlb_force swiotlb_force;
}
DEFINE_TRACE(swiotlb_bounced);
