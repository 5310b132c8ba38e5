/*
 * The AMD GART IOMMU: the upper part of the northbridges' aperture serves
 * as an IOMMU for devices that cannot reach all of memory. Its 4 KiB bus
 * pages are handed out next-fit from a bitmap; the GART's translation
 * cache is flushed only when the allocator wraps or fails, or after every
 * allocation with "fullflush". Also its settings and the "iommu=" keywords
 * that choose them, the aperture settings kept for resume, and the
 * switch-off of translation in every northbridge at shutdown.
 */
#define pr_fmt(fmt) "PCI-DMA: " fmt

#include <varno/types.h>
#include <varno/agp_backend.h>
#include <varno/bitmap.h>
#include <varno/ctype.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/iommu-helper.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/amd_nb.h>
#include <asm/delay.h>
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

extern "C" {

/* A flush after every allocation is the safe default; "nofullflush" trades it for speed. */
int iommu_fullflush = 1;
unsigned long iommu_size;
int no_agp;

dma_addr_t bad_dma_addr;
unsigned long iommu_bus_base;
unsigned long iommu_pages;
u32 *iommu_gatt_base;
u32 gart_unmapped_entry;
unsigned long *iommu_gart_bitmap; /* one bit per IOMMU page, 1 = in use */

}

namespace {

/* An aperture the kernel allocated itself: the northbridges lose it over suspend. */
constinit bool fix_up_north_bridges;
constinit u32 aperture_order;
constinit u32 aperture_alloc;

constexpr unsigned long GART_PAGE_SIZE = 4096, GART_PAGE_SHIFT = 12;
/* The first pages of the IOMMU part are never handed out: bad_dma_addr points there. */
constexpr unsigned long EMERGENCY_PAGES = 32;
constexpr unsigned long EMERGENCY_BYTES = EMERGENCY_PAGES * GART_PAGE_SIZE;
constexpr u64 GART_MAX_PHYS = 1ULL << 40;
constexpr unsigned long MAX_DMA32_PFN = 1UL << (32 - PAGE_SHIFT);
constexpr u32 GPTE_VALID = 1, GPTE_COHERENT = 2;

DEFINE_SPINLOCK(iommu_bitmap_lock);
constinit unsigned long next_bit;
constinit bool need_flush;

unsigned long pages_spanned(phys_addr_t phys, size_t size)
{
	return (((phys & (GART_PAGE_SIZE - 1)) + size) + GART_PAGE_SIZE - 1) >> GART_PAGE_SHIFT;
}

unsigned int order_of(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

/* Bits 12-31 of the address in place, bits 32-39 in entry bits 4-11. */
u32 gpte_encode(u64 phys)
{
	return static_cast<u32>(phys & 0xfffff000u) | (static_cast<u32>((phys >> 32) & 0xff) << 4) | GPTE_VALID |
	       GPTE_COHERENT;
}

/* Whether the device must go through the GART to reach [addr, addr + size). */
bool need_iommu(struct device *dev, u64 addr, size_t size)
{
	if (force_iommu)
		return true;
	return !dev->dma_mask || addr + size - 1 > *dev->dma_mask;
}

bool nonforced_iommu(struct device *dev, u64 addr, size_t size)
{
	return !dev->dma_mask || addr + size - 1 > *dev->dma_mask;
}

unsigned long alloc_iommu(struct device *dev, unsigned long pages, unsigned long align_mask)
{
	const unsigned long mask = dma_get_seg_boundary(dev);
	const unsigned long base_index = ALIGN(iommu_bus_base & mask, GART_PAGE_SIZE) >> GART_PAGE_SHIFT;
	/*
	 * (mask + 1) rounded up to a page, in pages, said as mask / page + 1 so
	 * that a mask of all ones (no boundary) cannot wrap to 0 pages.
	 */
	const unsigned long boundary_size = (mask >> GART_PAGE_SHIFT) + 1;

	unsigned long flags;
	spin_lock_irqsave(&iommu_bitmap_lock, flags);
	unsigned long offset = iommu_area_alloc(iommu_gart_bitmap, iommu_pages, next_bit, static_cast<unsigned int>(pages),
						base_index, boundary_size, align_mask);
	if (offset == ~0UL) {
		need_flush = true;
		offset = iommu_area_alloc(iommu_gart_bitmap, iommu_pages, 0, static_cast<unsigned int>(pages), base_index,
					  boundary_size, align_mask);
	}
	if (offset != ~0UL) {
		next_bit = offset + pages;
		if (next_bit >= iommu_pages) {
			next_bit = 0;
			need_flush = true;
		}
	}
	if (iommu_fullflush)
		need_flush = true;
	spin_unlock_irqrestore(&iommu_bitmap_lock, flags);
	return offset;
}

void free_iommu(unsigned long offset, unsigned long pages)
{
	unsigned long flags;
	spin_lock_irqsave(&iommu_bitmap_lock, flags);
	if (offset >= next_bit)
		next_bit = offset + pages;
	bitmap_clear(iommu_gart_bitmap, static_cast<unsigned int>(offset), static_cast<int>(pages));
	spin_unlock_irqrestore(&iommu_bitmap_lock, flags);
}

void iommu_full(struct device *dev, size_t size, int dir)
{
	/* Out of space: the emergency pages catch a short DMA, nothing catches a long one. */
	dev_err(dev, "PCI-DMA: Out of IOMMU space for %lu bytes\n", static_cast<unsigned long>(size));
	if (size > EMERGENCY_BYTES) {
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			panic("PCI-DMA: Memory would be corrupted\n");
		if (dir == DMA_TO_DEVICE)
			panic(KERN_ERR "PCI-DMA: Random memory would be DMAed\n");
	}
}

} // namespace

extern "C" {

void flush_gart(void)
{
	unsigned long flags;
	spin_lock_irqsave(&iommu_bitmap_lock, flags);
	if (need_flush) {
		amd_flush_garts();
		need_flush = false;
	}
	spin_unlock_irqrestore(&iommu_bitmap_lock, flags);
}

dma_addr_t dma_map_area(struct device *dev, dma_addr_t phys_mem, size_t size, int dir, unsigned long align_mask)
{
	const unsigned long npages = pages_spanned(phys_mem, size);

	if (phys_mem + size > GART_MAX_PHYS)
		return bad_dma_addr;

	const unsigned long iommu_page = alloc_iommu(dev, npages, align_mask);
	if (iommu_page == ~0UL) {
		/* The device reaches the memory itself: hand out the address unmapped. */
		if (!nonforced_iommu(dev, phys_mem, size))
			return phys_mem;
		if (panic_on_overflow)
			panic("dma_map_area overflow %lu bytes\n", static_cast<unsigned long>(size));
		iommu_full(dev, size, dir);
		return bad_dma_addr;
	}

	u64 page = phys_mem & ~static_cast<u64>(GART_PAGE_SIZE - 1);
	for (unsigned long i = 0; i < npages; i++, page += GART_PAGE_SIZE)
		iommu_gatt_base[iommu_page + i] = gpte_encode(page);
	return iommu_bus_base + iommu_page * GART_PAGE_SIZE + (phys_mem & (GART_PAGE_SIZE - 1));
}

dma_addr_t gart_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			 enum dma_data_direction dir, unsigned long attrs)
{
	if (!dev)
		dev = &x86_dma_fallback_dev;
	const phys_addr_t paddr = page_to_phys(page) + offset;
	if (!need_iommu(dev, paddr, size))
		return paddr;

	const dma_addr_t bus = dma_map_area(dev, paddr, size, dir, 0);
	flush_gart();
	return bus;
}

void gart_unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction dir,
		     unsigned long attrs)
{
	/* Direct addresses, the emergency pages and bad_dma_addr were never allocated. */
	if (dma_addr < iommu_bus_base + EMERGENCY_BYTES || dma_addr >= iommu_bus_base + iommu_size)
		return;

	const unsigned long iommu_page = (dma_addr - iommu_bus_base) >> GART_PAGE_SHIFT;
	const unsigned long npages = pages_spanned(dma_addr, size);
	for (unsigned long i = 0; i < npages; i++)
		iommu_gatt_base[iommu_page + i] = gart_unmapped_entry;
	free_iommu(iommu_page, npages);
}

void gart_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		   unsigned long attrs)
{
	struct scatterlist *s;
	int i;

	for_each_sg(sg, s, nents, i) {
		if (!s->dma_length || !s->length)
			break;
		gart_unmap_page(dev, s->dma_address, s->dma_length, dir, 0);
	}
}

} // extern "C"

namespace {

/* Maps entry by entry: the fallback when a merged run found no room. */
int dma_map_sg_nonforce(struct device *dev, struct scatterlist *sg, int nents, int dir)
{
	struct scatterlist *s;
	int i;

	for_each_sg(sg, s, nents, i) {
		const phys_addr_t addr = sg_phys(s);

		if (nonforced_iommu(dev, addr, s->length)) {
			const dma_addr_t bus = dma_map_area(dev, addr, s->length, dir, 0);
			if (bus == bad_dma_addr) {
				if (i > 0)
					gart_unmap_sg(dev, sg, i, static_cast<enum dma_data_direction>(dir), 0);
				sg[0].dma_length = 0;
				return 0;
			}
			s->dma_address = bus;
		} else {
			s->dma_address = addr;
		}
		s->dma_length = s->length;
	}
	flush_gart();
	return nents;
}

} // namespace

extern "C" {

/* Maps the run of nelems entries from start into one contiguous range of the aperture. */
int __dma_map_cont(struct device *dev, struct scatterlist *start, int nelems, struct scatterlist *sout,
		   unsigned long pages)
{
	const unsigned long iommu_start = alloc_iommu(dev, pages, 0);
	if (iommu_start == ~0UL)
		return -ENOMEM;

	unsigned long iommu_page = iommu_start;
	struct scatterlist *s;
	int i;

	for_each_sg(start, s, nelems, i) {
		const phys_addr_t addr = sg_phys(s);
		if (s == start) {
			sout->dma_address = iommu_bus_base + iommu_page * GART_PAGE_SIZE + s->offset;
			sout->dma_length = s->length;
		} else {
			sout->dma_length += s->length;
		}
		u64 page = addr & ~static_cast<u64>(GART_PAGE_SIZE - 1);
		for (unsigned long n = pages_spanned(addr, s->length); n; n--, page += GART_PAGE_SIZE)
			iommu_gatt_base[iommu_page++] = gpte_encode(page);
	}
	BUG_ON(iommu_page - iommu_start != pages);
	return 0;
}

} // extern "C"

namespace {

int dma_map_cont(struct device *dev, struct scatterlist *start, int nelems, struct scatterlist *sout,
		 unsigned long pages, bool need)
{
	if (!need) {
		BUG_ON(nelems != 1);
		sout->dma_address = start->dma_address;
		sout->dma_length = start->length;
		return 0;
	}
	return __dma_map_cont(dev, start, nelems, sout, pages);
}

} // namespace

extern "C" {

int gart_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		unsigned long attrs)
{
	if (nents == 0)
		return 0;
	if (!dev)
		dev = &x86_dma_fallback_dev;

	unsigned int max_seg_size = 65536;
	if (dev->dma_parms && dev->dma_parms->max_segment_size)
		max_seg_size = dev->dma_parms->max_segment_size;

	struct scatterlist *s, *ps = nullptr, *start_sg = sg, *sgmap = sg;
	unsigned long pages = 0;
	unsigned int seg_size = 0;
	int start = 0, out = 0;
	bool need = false, nextneed;
	int i;

	for_each_sg(sg, s, nents, i) {
		const phys_addr_t addr = sg_phys(s);

		s->dma_address = addr;
		BUG_ON(s->length == 0);
		nextneed = need_iommu(dev, addr, s->length);

		/* A run continues only where the entries join seamlessly in the aperture. */
		if (i > start) {
			if (!iommu_merge || !nextneed || !need || s->offset || seg_size + s->length > max_seg_size ||
			    (ps->offset + ps->length) % GART_PAGE_SIZE) {
				if (dma_map_cont(dev, start_sg, i - start, sgmap, pages, need) < 0)
					goto error;
				out++;
				seg_size = 0;
				sgmap = sg_next(sgmap);
				pages = 0;
				start = i;
				start_sg = s;
			}
		}
		seg_size += s->length;
		need = nextneed;
		pages += pages_spanned(s->offset, s->length);
		ps = s;
	}
	if (dma_map_cont(dev, start_sg, i - start, sgmap, pages, need) < 0)
		goto error;
	out++;
	flush_gart();
	if (out < nents) {
		sgmap = sg_next(sgmap);
		sgmap->dma_length = 0;
	}
	return out;

error:
	flush_gart();
	gart_unmap_sg(dev, sg, out, dir, 0);

	/* Without merging there is still a chance entry by entry. */
	if (force_iommu || iommu_merge) {
		out = dma_map_sg_nonforce(dev, sg, nents, dir);
		if (out > 0)
			return out;
	}
	if (panic_on_overflow)
		panic("dma_map_sg: overflow on %lu pages\n", pages);

	iommu_full(dev, pages << GART_PAGE_SHIFT, dir);
	for_each_sg(sg, s, nents, i)
		s->dma_address = bad_dma_addr;
	return 0;
}

void *gart_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag, unsigned long attrs)
{
	if (!force_iommu || (flag & GFP_DMA))
		return dma_generic_alloc_coherent(dev, size, dma_addr, flag, attrs);

	flag &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
	flag |= __GFP_ZERO;
	const unsigned int order = order_of(size);
	struct page *page = alloc_pages(flag, order);
	if (!page)
		return nullptr;

	*dma_addr = dma_map_area(dev, page_to_phys(page), size, DMA_BIDIRECTIONAL, (1UL << order) - 1);
	flush_gart();
	if (*dma_addr == bad_dma_addr) {
		__free_pages(page, order);
		return nullptr;
	}
	return page_address(page);
}

void gart_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_addr, unsigned long attrs)
{
	gart_unmap_page(dev, dma_addr, size, DMA_BIDIRECTIONAL, 0);
	dma_generic_free_coherent(dev, size, vaddr, dma_addr, attrs);
}

int gart_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
	return dma_addr == bad_dma_addr;
}

const struct dma_map_ops gart_dma_ops = {
	.alloc = gart_alloc_coherent,
	.free = gart_free_coherent,
	.map_page = gart_map_page,
	.unmap_page = gart_unmap_page,
	.map_sg = gart_map_sg,
	.unmap_sg = gart_unmap_sg,
	.mapping_error = gart_mapping_error,
};

void set_up_gart_resume(u32 aper_order, u32 aper_alloc)
{
	fix_up_north_bridges = true;
	aperture_order = aper_order;
	aperture_alloc = aper_alloc;
}

/* Translation on in every northbridge, through the table the AGP layer shares. */
void enable_gart_translations(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return;
	for (int i = 0; i < amd_nb_num(); i++) {
		struct pci_dev *dev = node_to_amd_nb(i)->misc;
		const u32 gatt_reg = static_cast<u32>((__pa(agp_gatt_table) >> 12) << 4);
		u32 ctl;

		pci_write_config_dword(dev, AMD64_GARTTABLEBASE, gatt_reg);
		pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
		ctl |= GARTEN | DISTLBWALKPRB;
		ctl &= ~(DISGARTCPU | DISGARTIO);
		pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, ctl);
	}
	amd_flush_garts();
}

void gart_resume(void)
{
	pr_info("Resuming GART IOMMU\n");
	if (fix_up_north_bridges && amd_nb_has_feature(AMD_NB_GART)) {
		pr_info("Restoring GART aperture settings\n");
		for (int i = 0; i < amd_nb_num(); i++) {
			struct pci_dev *dev = node_to_amd_nb(i)->misc;

			/* Only an aperture the kernel took from RAM needs putting back. */
			pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, aperture_order << 1);
			pci_write_config_dword(dev, AMD64_GARTAPERTUREBASE, aperture_alloc >> 25);
		}
	}
	enable_gart_translations();
}

struct syscore_ops gart_syscore_ops = {
	.resume = gart_resume,
};

/* Translation off in every northbridge, unless the AGP driver owns the aperture. */
void gart_iommu_shutdown(void)
{
	if (!no_agp)
		return;
	if (!amd_nb_has_feature(AMD_NB_GART))
		return;
	for (int i = 0; i < amd_nb_num(); i++) {
		struct pci_dev *dev = node_to_amd_nb(i)->misc;
		u32 ctl;
		pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
		ctl &= ~GARTEN;
		pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, ctl);
	}
}

} // extern "C"

namespace {

/* One aperture agreed by every northbridge, or 0. */
u64 read_aperture(u32 *size)
{
	u64 aper_base = 0;
	u32 aper_size = 0;

	for (int i = 0; i < amd_nb_num(); i++) {
		struct pci_dev *dev = node_to_amd_nb(i)->misc;
		u32 ctl, base;

		pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
		pci_read_config_dword(dev, AMD64_GARTAPERTUREBASE, &base);
		const u32 order = (ctl >> 1) & 7;
		const u64 this_base = static_cast<u64>(base & 0x7fff) << 25;
		const u32 this_size = (32u * 1024 * 1024) << order;

		if (!this_base || (aper_base && (this_base != aper_base || this_size != aper_size)))
			return 0;
		aper_base = this_base;
		aper_size = this_size;
	}
	if (!aper_base || aper_base + aper_size > 0x100000000ULL)
		return 0;
	*size = aper_size;
	return aper_base;
}

/* The GART entry table when no AGP driver set one up. */
int init_amd_gatt(struct agp_kern_info *info)
{
	pr_info("Disabling AGP.\n");

	u32 aper_size = 0;
	const u64 aper_base = read_aperture(&aper_size);
	if (!aper_base) {
		pr_warn("More than 4GB of RAM and no IOMMU\nfalling back to iommu=soft.\n");
		return -1;
	}
	info->aper_base = aper_base;
	info->aper_size = aper_size >> 20;

	const size_t gatt_size = (aper_size >> GART_PAGE_SHIFT) * sizeof(u32);
	void *gatt = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order_of(gatt_size)));
	if (!gatt)
		panic("Cannot allocate GATT table");
	/* The northbridges read the table from memory, past every cache. */
	if (set_memory_uc(reinterpret_cast<unsigned long>(gatt), static_cast<int>(gatt_size >> PAGE_SHIFT)))
		panic("Could not set GART PTEs to uncacheable pages");
	agp_gatt_table = static_cast<u32 *>(gatt);

	register_syscore_ops(&gart_syscore_ops);
	flush_gart();
	pr_info("aperture base @ %x size %u KB\n", static_cast<unsigned int>(aper_base), aper_size >> 10);
	return 0;
}

} // namespace

extern "C" int __init gart_iommu_init(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return 0;

	struct agp_kern_info info = {};
	/* Without an AGP bridge sharing the aperture, all of it is the IOMMU's. */
	no_agp = no_agp || agp_amd64_init() < 0 || agp_copy_info(agp_bridge, &info) < 0;

	if (no_iommu || (!force_iommu && max_pfn <= MAX_DMA32_PFN) || !gart_iommu_aperture ||
	    (no_agp && init_amd_gatt(&info) < 0)) {
		if (max_pfn > MAX_DMA32_PFN) {
			pr_warn("More than 4GB of memory but GART IOMMU not available.\n");
			pr_warn("falling back to iommu=soft.\n");
		}
		return 0;
	}

	const unsigned long aper_base = info.aper_base;
	const unsigned long aper_size = info.aper_size * 1024 * 1024;
	init_memory_mapping(aper_base, aper_base + aper_size);

	pr_info("using GART IOMMU.\n");
	if (!iommu_size) {
		iommu_size = aper_size;
		if (!no_agp)
			iommu_size /= 2;
	}
	/* A size the "iommu=" option gave past the aperture would put the part below it. */
	if (iommu_size > aper_size)
		iommu_size = aper_size;
	/*
	 * The part must end on a 2 MiB boundary of the bus addresses; a size
	 * that giving up that distance would leave below 2 MiB (or wrap) takes
	 * 2 MiB, room for the emergency pages and more.
	 */
	const unsigned long end = aper_base + iommu_size;
	const unsigned long short_of = ALIGN(aper_base + iommu_size, 2UL << 20) - end;
	if (short_of < iommu_size && iommu_size - short_of >= (2UL << 20))
		iommu_size -= short_of;
	else
		iommu_size = 2UL << 20;
	if (iommu_size < (64UL << 20))
		pr_warn("Warning: Small IOMMU %luMB. Consider increasing the AGP aperture in BIOS\n", iommu_size >> 20);
	iommu_pages = iommu_size >> GART_PAGE_SHIFT;

	iommu_gart_bitmap = static_cast<unsigned long *>(kzalloc(BITS_TO_LONGS(iommu_pages) * sizeof(long), GFP_KERNEL));
	if (!iommu_gart_bitmap)
		panic("Cannot allocate iommu bitmap\n");
	bitmap_set(iommu_gart_bitmap, 0, EMERGENCY_PAGES);
	next_bit = 0;
	need_flush = false;
	pr_info("Reserving %luMB of IOMMU area in the AGP aperture\n", iommu_size >> 20);

	agp_memory_reserved = static_cast<int>(iommu_size);
	iommu_bus_base = aper_base + aper_size - iommu_size;
	bad_dma_addr = iommu_bus_base;
	iommu_gatt_base = agp_gatt_table + ((aper_size - iommu_size) >> GART_PAGE_SHIFT);

	/* The processor must not hold lines of memory the GART now redirects. */
	set_memory_np(reinterpret_cast<unsigned long>(__va(iommu_bus_base)), static_cast<int>(iommu_pages));
	wbinvd_on_all_cpus();
	enable_gart_translations();

	void *scratch = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0));
	if (!scratch)
		panic("Cannot allocate iommu scratch page");
	gart_unmapped_entry = gpte_encode(__pa(scratch));
	for (unsigned long i = EMERGENCY_PAGES; i < iommu_pages; i++)
		iommu_gatt_base[i] = gart_unmapped_entry;

	flush_gart();
	dma_ops = &gart_dma_ops;
	x86_platform.iommu_shutdown = gart_iommu_shutdown;
	swiotlb = 0;
	return 0;
}

namespace {

bool starts_with(const char *p, const char *word)
{
	return strncmp(p, word, strlen(word)) == 0;
}

} // namespace

/* One token of "iommu=", after the generic keywords; the token ends at a comma. */
extern "C" void __init gart_parse_options(char *p)
{
	if (isdigit(*p)) {
		char *end;
		iommu_size = simple_strtoul(p, &end, 0);
		p = end;
	}
	if (starts_with(p, "fullflush"))
		iommu_fullflush = 1;
	if (starts_with(p, "nofullflush"))
		iommu_fullflush = 0;
	if (starts_with(p, "noagp"))
		no_agp = 1;
	if (starts_with(p, "noaperture"))
		fix_aperture = 0;
	/* "force" also asks for the aperture where a chipset quirk would switch it off. */
	if (starts_with(p, "force") || starts_with(p, "allowed"))
		gart_iommu_aperture_allowed = 1;
	if (starts_with(p, "memaper")) {
		fallback_aper_force = 1;
		p += strlen("memaper");
		if (*p == '=' && isdigit(p[1]))
			fallback_aper_order = (int)simple_strtoul(p + 1, nullptr, 0);
	}
}
