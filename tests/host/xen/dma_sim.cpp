/*
 * What the Xen DMA and foreign-mapping paths reach in the rest of the
 * kernel, reduced to what they use: a user mapping's entries as one guest
 * page, the software IO TLB's slot allocator handing out slots in order up
 * to a limit, and boot memory as consecutive guest pages.
 */
#include "xen_sim.h"

#include "host_prefix.h"
#include <varno/swiotlb.h>
#include <varno/xen/swiotlb-xen.h>
#include <varno/bootmem.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/scatterlist.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include "host_unprefix.h"

namespace xensim {
DmaSim dma;
}
using namespace xensim;

extern "C" {

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	for (unsigned long a = addr; a < addr + size; a += PAGE_SIZE) {
		const int rc = fn(reinterpret_cast<pte_t *>(&dma.user_ptes[(a - dma.user_base) >> PAGE_SHIFT]), nullptr, a, data);
		if (rc)
			return rc;
	}
	return 0;
}

unsigned long swiotlb_nr_tbl(void) { return dma.tbl_nslabs_asked; }
int swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose)
{
	dma.tbl_given = { tlb, nslabs };
	return 0;
}
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs)
{
	dma.tbl_given = { tlb, nslabs };
	return 0;
}
phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr, phys_addr_t orig_addr,
				   size_t size, enum dma_data_direction dir)
{
	if (!dma.slots_left)
		return SWIOTLB_MAP_ERROR;
	dma.slots_left--;
	const phys_addr_t slot = __pa(xen_io_tlb_start) + dma.next_slot;
	dma.next_slot += (size + 2047) & ~2047UL;
	return slot;
}
void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			      enum dma_data_direction dir)
{
	dma.slot_unmaps.emplace_back(tlb_addr, size);
}
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			     enum dma_data_direction dir, enum dma_sync_target target)
{
	dma.slot_syncs.push_back(target);
}
int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
		    size_t size)
{
	return -ENXIO;
}
/* Boot memory: consecutive guest pages. */
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid)
{
	unsigned long pfn, first = 0;
	for (phys_addr_t done = 0; done < size; done += PAGE_SIZE) {
		guest_page(&pfn);
		if (done == 0)
			first = pfn;
	}
	dma.boot_allocs.emplace_back(first << PAGE_SHIFT, size);
	return __va(first << PAGE_SHIFT);
}
void __memblock_free_late(phys_addr_t base, phys_addr_t size) { dma.late_frees.emplace_back(base, size); }
/* Lists here are flat arrays ending at SG_END. */
struct scatterlist *sg_next(struct scatterlist *sg)
{
	return sg_is_last(sg) ? nullptr : sg + 1;
}
}


/* ---- memory hot-plug and the sysctl table, for the balloon ---- */

#include "host_prefix.h"
#include <varno/ioport.h>
#include <varno/memory_hotplug.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/sysctl.h>
#include "host_unprefix.h"

namespace xensim {
HotplugSim hotplug;
}
/* Plain storage, not destroyed at exit. */
struct resource *hotplug_kept[256];
unsigned int hotplug_kept_nr;

extern "C" {
struct resource iomem_resource = { .start = 0, .end = ~0ULL, .name = "PCI mem", .flags = IORESOURCE_MEM };
bool memhp_auto_online = true;
static struct pglist_data sim_node;
struct pglist_data *node_data[MAX_NUMNODES] = { &sim_node };
nodemask_t node_states[NR_NODE_STATES];

int set_online_page_callback(online_page_callback_t callback)
{
	hotplug.online_page = callback;
	return 0;
}
void __online_page_set_limits(struct page *page) {}
int register_memory_notifier(struct notifier_block *nb)
{
	hotplug.memory_nb = nb;
	return 0;
}
struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	hotplug.sysctl = table;
	return nullptr;
}
int proc_dointvec_minmax(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return 0;
}
int memory_add_physaddr_to_nid(u64 start) { return 0; }

/* New memory goes at 4 GiB upwards, one range after another. */
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data)
{
	if (hotplug.resource_fails)
		return -EBUSY;
	static resource_size_t next = 1ULL << 32;
	next = (next + align - 1) & ~(align - 1);
	new_res->start = next;
	new_res->end = next + size - 1;
	next += size;
	hotplug.resources.emplace_back(new_res->start, size);
	return 0;
}
int release_resource(struct resource *old)
{
	hotplug.released_resources++;
	return 0;
}
int add_memory_resource(int nid, struct resource *res, bool online)
{
	hotplug.added.emplace_back(res->start, online);
	/* Added memory keeps its resource for good, as in the kernel's tree (past the exit checks too). */
	if (!hotplug.add_result && hotplug_kept_nr < 256)
		hotplug_kept[hotplug_kept_nr++] = res;
	return hotplug.add_result;
}
}
