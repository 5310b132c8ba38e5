/*
 * Mapping physical ranges as memory: memremap reuses the direct map for RAM
 * that has page descriptors and maps anything else cacheable,
 * write-through or write-combining; devm_memremap_pages gives a device's
 * range page descriptors of its own (ZONE_DEVICE) through memory hotplug,
 * each pointing back at the device's page map, for the lifetime of the
 * device.
 */
#include <varno/memremap.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/percpu-refcount.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/sparse.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/io.h>
#include <asm/pat.h>
#include <asm/pgtable.h>

namespace {

// Chooses a mapping for a physical range from what the range holds, and builds page descriptors
// for device ranges. memremap returns a plain address; its devm variant stores that address in a
// devres node so that memunmap runs when the device's resources are released. devm_memremap_pages
// widens its range to whole sections, enters one page_map in pgmap_radix for each section,
// hot-adds the memory and points the pages at the dev_pagemap. Lookups go from a physical address
// through that index to the same record. Release undoes these steps in reverse, so the index
// entries outlast the memory they describe.
constexpr unsigned long PA_SECTION_SHIFT = SECTION_SIZE_BITS;
constexpr resource_size_t PA_SECTION_SIZE = 1ULL << PA_SECTION_SHIFT;
/* The direct-map protection of the device range's memory type. */
constexpr pgprotval_t PAGE_KERNEL_DATA = 0x8000000000000163ULL;

/* The device-managed record of a page mapping. */
struct page_map {
	// A copy, so pgmap.res does not depend on the caller's resource staying around.
	struct resource res;
	struct percpu_ref *ref;
	struct dev_pagemap pgmap;
	// Filled only when the caller passes an altmap; pgmap.altmap then points here and shares the
	// record's lifetime.
	struct vmem_altmap altmap;
};

// Keyed by section number, the physical address shifted right by PA_SECTION_SHIFT. Changes are
// made under pgmap_lock; find_dev_pagemap reads without it.
RADIX_TREE(pgmap_radix, GFP_KERNEL);
DEFINE_MUTEX(pgmap_lock);

bool range_has_memmap(resource_size_t offset)
{
	return pfn_valid(offset >> PAGE_SHIFT);
}

// The result is three-way, and callers must tell REGION_MIXED (partly RAM) from REGION_INTERSECTS
// (RAM throughout).
int ram_test(resource_size_t start, size_t size)
{
	return region_intersects(start, size, IORES_F_SYSRAM | IORESOURCE_MEM, IORES_DESC_NONE);
}

/* Drops the index entries of the sections of res's aligned range that point at page_map. */
void pgmap_radix_release(struct resource *res, struct page_map *page_map)
{
	const resource_size_t align_start = res->start & ~(PA_SECTION_SIZE - 1);
	const resource_size_t align_end = ALIGN(res->end + 1, PA_SECTION_SIZE) - 1;

	MutexGuard guard(pgmap_lock);
	for (resource_size_t key = align_start; key <= align_end; key += PA_SECTION_SIZE) {
		const unsigned long index = (unsigned long)(key >> PA_SECTION_SHIFT);

		/* A colliding range's entries are not ours to drop. */
		if (radix_tree_lookup(&pgmap_radix, index) == page_map)
			radix_tree_delete(&pgmap_radix, index);
	}
}

// The first frame whose descriptor gets a back pointer. Frames set aside by the altmap are
// skipped: a range starting at frame 0x10000 with reserve 2 and free 0x100 begins at 0x10102.
unsigned long pfn_first(struct page_map *page_map)
{
	struct dev_pagemap *pgmap = &page_map->pgmap;
	const struct resource *res = &page_map->res;
	struct vmem_altmap *altmap = pgmap->altmap;

	return (unsigned long)(res->start >> PAGE_SHIFT) + (altmap ? vmem_altmap_offset(altmap) : 0);
}

// Exclusive end, taken from the requested range and not from the section-aligned one.
unsigned long pfn_end(struct page_map *page_map)
{
	return (unsigned long)((page_map->res.start + resource_size(&page_map->res)) >> PAGE_SHIFT);
}

void devm_memremap_release(struct device *dev, void *res)
{
	memunmap(*static_cast<void **>(res));
}

// The node holds one pointer, so a match compares the stored address with the one being unmapped.
int devm_memremap_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void devm_memremap_pages_release(struct device *dev, void *data)
{
	auto *page_map = static_cast<struct page_map *>(data);
	struct resource *res = &page_map->res;
	struct dev_pagemap *pgmap = &page_map->pgmap;

	// The reference must have been killed before the device's resources are released. A successful
	// tryget means it was not, and it also took a reference, which has to be put back.
	if (percpu_ref_tryget_live(pgmap->ref)) {
		dev_WARN(dev, "%s: page mapping is still live!\n", "devm_memremap_pages_release");
		percpu_ref_put(pgmap->ref);
	}

	/* The same section-aligned range that was added. */
	const resource_size_t align_start = res->start & ~(PA_SECTION_SIZE - 1);
	const resource_size_t align_size = ALIGN(res->start + resource_size(res), PA_SECTION_SIZE) -
					   align_start;

	// The device hotplug lock is the outer one, here and in devm_memremap_pages; keep the order
	// the same in both.
	lock_device_hotplug();
	mem_hotplug_begin();
	arch_remove_memory(align_start, align_size);
	mem_hotplug_done();
	unlock_device_hotplug();

	untrack_pfn(nullptr, (unsigned long)(align_start >> PAGE_SHIFT), align_size);
	// Dropped after arch_remove_memory, so to_vmem_altmap can still find the altmap while the
	// memory is being removed.
	pgmap_radix_release(res, page_map);
	// vmem_altmap_free counts alloc down; anything left means altmap pages were handed out and not
	// returned.
	dev_WARN_ONCE(dev, pgmap->altmap && pgmap->altmap->alloc,
		      "%s: failed to free all reserved pages\n", "devm_memremap_pages_release");
}

} // namespace

extern "C" {

void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
	int is_ram = ram_test(offset, size);
	void *addr = nullptr;

	// At least one mapping type must be requested. With several, write-back is tried first, then
	// write-through, then write-combining, each only if no address was obtained before.
	if (!flags)
		return nullptr;
	if (is_ram == REGION_MIXED) {
		WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset,
			  (unsigned long)size);
		return nullptr;
	}

	/* Write-back RAM with descriptors: the direct map already maps it. */
	if (flags & MEMREMAP_WB) {
		if (is_ram == REGION_INTERSECTS && range_has_memmap(offset))
			addr = __va(offset);
		else
			addr = ioremap_cache(offset, size);
	}

	/* Other types must not alias RAM. */
	if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
		// Reached for RAM when write-back was not requested, or when it failed and other types
		// were allowed too. A failed request for write-back alone passes by quietly and returns
		// null.
		WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
		return nullptr;
	}
	if (!addr && (flags & MEMREMAP_WT))
		addr = ioremap_wt(offset, size);
	if (!addr && (flags & MEMREMAP_WC))
		addr = ioremap_wc(offset, size);
	return addr;
}
EXPORT_SYMBOL(memremap);

// Takes either kind of address memremap returns. Nothing records which path was used, so the
// address itself decides: only one inside the vmalloc window is unmapped.
void memunmap(void *addr)
{
	const unsigned long a = (unsigned long)addr;

	/* A direct-map address needs nothing. */
	if (a >= VMALLOC_START && a < VMALLOC_START + (32UL << 40))
		iounmap(addr);
}
EXPORT_SYMBOL(memunmap);

void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags)
{
	// The node is allocated before the mapping, so a failed allocation leaves nothing to unmap.
	auto **ptr = static_cast<void **>(
		devres_alloc_node(devm_memremap_release, sizeof(void *), GFP_KERNEL, dev_to_node(dev)));

	if (!ptr)
		return ERR_PTR(-ENOMEM);
	void *addr = memremap(offset, size, flags);

	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
		// Failure is an error pointer here, while memremap returns null; callers must test with
		// IS_ERR.
		return ERR_PTR(-ENXIO);
	}
	return addr;
}
EXPORT_SYMBOL(devm_memremap);

void devm_memunmap(struct device *dev, void *addr)
{
	// devres_release removes the matching node and runs devm_memremap_release on it, which does
	// the unmapping. The warning fires if the device has no node for addr.
	WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
EXPORT_SYMBOL(devm_memunmap);

// Works by section: an address outside the requested range but in one of its sections finds the
// record too. Takes no lock itself; to_vmem_altmap calls it inside an RCU read section.
struct dev_pagemap *find_dev_pagemap(resource_size_t phys)
{
	auto *page_map = static_cast<struct page_map *>(
		radix_tree_lookup(&pgmap_radix, (unsigned long)(phys >> PA_SECTION_SHIFT)));

	return page_map ? &page_map->pgmap : nullptr;
}

struct vmem_altmap *to_vmem_altmap(unsigned long memmap_start)
{
	/* The descriptor's frame: its offset in the memory map. */
	const unsigned long pfn = (memmap_start - (unsigned long)vmemmap) / sizeof(struct page);
	struct vmem_altmap *altmap = nullptr;

	rcu_read_lock();
	struct dev_pagemap *pgmap = find_dev_pagemap((resource_size_t)pfn << PAGE_SHIFT);

	if (pgmap)
		altmap = pgmap->altmap;
	rcu_read_unlock();
	return altmap;
}

unsigned long vmem_altmap_offset(struct vmem_altmap *altmap)
{
	return altmap->reserve + altmap->free;
}

void vmem_altmap_free(struct vmem_altmap *altmap, unsigned long nr_pfns)
{
	altmap->alloc -= nr_pfns;
}

void get_zone_device_page(struct page *page)
{
	percpu_ref_get(page->pgmap->ref);
}
EXPORT_SYMBOL(get_zone_device_page);

void put_zone_device_page(struct page *page)
{
	if (page->pgmap)
		percpu_ref_put(page->pgmap->ref);
}
EXPORT_SYMBOL(put_zone_device_page);

// Returns the direct-map address of res->start or an error pointer. The caller owns ref and must
// keep it valid until the device's resources are released.
void *devm_memremap_pages(struct device *dev, struct resource *res, struct percpu_ref *ref,
			  struct vmem_altmap *altmap)
{
	resource_size_t key, align_start, align_size, align_end;
	pgprot_t pgprot = __pgprot(PAGE_KERNEL_DATA);
	struct dev_pagemap *pgmap;
	struct page_map *page_map;
	int error, nid, is_ram;

	// Hotplug works on whole sections. With 128 MiB sections, start 0x10200000 and size 0x7000000
	// give align_start 0x10000000 and align_size 0x8000000.
	align_start = res->start & ~(PA_SECTION_SIZE - 1);
	align_size = ALIGN(res->start + resource_size(res), PA_SECTION_SIZE) - align_start;
	is_ram = region_intersects(align_start, align_size, IORES_F_SYSRAM | IORESOURCE_MEM,
				   IORES_DESC_NONE);
	// The widened range is tested, so RAM that merely shares an edge section is enough to refuse
	// the request.
	if (is_ram == REGION_MIXED) {
		WARN_ONCE(1, "%s attempted on mixed region %pr\n", "devm_memremap_pages", res);
		return ERR_PTR(-ENXIO);
	}
	// RAM throughout is already in the direct map: no record is made, ref is not used and there is
	// nothing to release.
	if (is_ram == REGION_INTERSECTS)
		return __va(res->start);
	if (!ref)
		return ERR_PTR(-EINVAL);
	/*
	 * Device memory gets sections and a direct mapping as hot-added RAM
	 * does, and must lie within their reach as well: above it the direct
	 * map's tables would be written past its end.
	 */
	if (check_hotplug_memory_addressable(align_start, align_size))
		return ERR_PTR(-EINVAL);

	page_map = static_cast<struct page_map *>(devres_alloc_node(
		devm_memremap_pages_release, sizeof(*page_map), GFP_KERNEL, dev_to_node(dev)));
	if (!page_map)
		return ERR_PTR(-ENOMEM);
	pgmap = &page_map->pgmap;

	memcpy(&page_map->res, res, sizeof(*res));
	pgmap->dev = dev;
	if (altmap) {
		memcpy(&page_map->altmap, altmap, sizeof(*altmap));
		pgmap->altmap = &page_map->altmap;
	}
	pgmap->ref = ref;
	pgmap->res = &page_map->res;

	{
		MutexGuard guard(pgmap_lock);

		error = 0;
		align_end = align_start + align_size - 1;
		for (key = align_start; key <= align_end; key += PA_SECTION_SIZE) {
			auto *dup = static_cast<struct page_map *>(radix_tree_lookup(
				&pgmap_radix, (unsigned long)(key >> PA_SECTION_SHIFT)));

			// Sections entered before the collision stay until err_radix. If sections 2 to 4 are
			// wanted and 4 is taken, 2 and 3 are inserted, then dropped by pgmap_radix_release,
			// which leaves 4 to its owner.
			if (dup) {
				dev_err(dev, "%s: %pr collides with mapping for %s\n", "devm_memremap_pages",
					res, dev_name(dup->pgmap.dev));
				error = -EBUSY;
				break;
			}
			error = radix_tree_insert(&pgmap_radix, (unsigned long)(key >> PA_SECTION_SHIFT),
						  page_map);
			if (error) {
				dev_err(dev, "%s: failed: %d\n", "devm_memremap_pages", error);
				break;
			}
		}
	}
	if (error)
		goto err_radix;

	// A device without a NUMA node gets the node nearest to the current processor that has memory.
	nid = dev_to_node(dev);
	if (nid < 0)
		nid = numa_mem_id();

	error = track_pfn_remap(nullptr, &pgprot, (unsigned long)(align_start >> PAGE_SHIFT), 0,
				align_size);
	if (error)
		goto err_pfn_remap;

	lock_device_hotplug();
	mem_hotplug_begin();
	error = arch_add_memory(nid, align_start, align_size, true);
	mem_hotplug_done();
	unlock_device_hotplug();
	if (error)
		goto err_add_memory;

	for (unsigned long pfn = pfn_first(page_map); pfn < pfn_end(page_map); pfn++) {
		struct page *page = pfn_to_page(pfn);

		/* The LRU link becomes the back pointer: poison it first. */
		list_del(&page->lru);
		page->pgmap = pgmap;
	}
	// Only a complete mapping is handed to devres. Until here the error path frees the node with
	// devres_free, which does not run the release function.
	devres_add(dev, page_map);
	return __va(res->start);

// Labels fall through in reverse order of setup. A failed track_pfn_remap leaves nothing to
// untrack, so it shares the index cleanup.
err_add_memory:
	untrack_pfn(nullptr, (unsigned long)(align_start >> PAGE_SHIFT), align_size);
err_pfn_remap:
err_radix:
	pgmap_radix_release(res, page_map);
	devres_free(page_map);
	return ERR_PTR(error);
}
EXPORT_SYMBOL(devm_memremap_pages);

} // extern "C"
