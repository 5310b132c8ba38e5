/*
 * IBM Calgary and CalIOC2 host bridges translate each bus's DMA through a
 * table of 64-bit translation control entries, one per 4 KiB bus page,
 * stored big-endian. A bitmap over the table hands out runs of entries,
 * next-fit from a hint; when the table is full its bridge's TCE cache is
 * flushed and the search starts over from the beginning.
 */
#define pr_fmt(fmt) "Calgary: " fmt

#include <varno/types.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/dma-mapping.h>
#include <varno/iommu-helper.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/bootmem.h>
#include <varno/jiffies.h>
#include <varno/kexec.h>
#include <varno/timer.h>
#include <asm/bios_ebda.h>
#include <asm/calgary.h>
#include <asm/e820.h>
#include <asm/x86_init.h>
#include <asm/io.h>
#include <asm/iommu.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <asm/set_memory.h>

namespace {

constexpr unsigned long CAL_PAGE_SHIFT = 12, CAL_PAGE_SIZE = 1UL << CAL_PAGE_SHIFT;

/* The bridge reads entries from memory, not from the processor's cache. */
void write_tce(u64 *tp, u64 value)
{
	*tp = __builtin_bswap64(value);
	// The flush must follow the store: it pushes the new entry out to memory, and done earlier it
	// would leave the bridge reading the old entry.
	clflush_cache_range(tp, sizeof(*tp));
}

} // namespace

extern "C" {

// Fills npages consecutive entries from index, one for each page starting at uaddr. The caller
// must already own the run through iommu_range_alloc: no lock is taken here and the run is not
// checked against it_size. uaddr must lie in the kernel's direct mapping, because __pa() turns it
// into a physical address.
void tce_build(struct iommu_table *tbl, unsigned long index, unsigned int npages, unsigned long uaddr, int direction)
{
	// The right to read memory is granted for every direction. The right to write is added for
	// anything but DMA_TO_DEVICE, so a buffer mapped for sending cannot be overwritten by the
	// device.
	u64 rpn_and_rights = 1ULL << TCE_READ_SHIFT;
	if (direction != DMA_TO_DEVICE)
		rpn_and_rights |= 1ULL << TCE_WRITE_SHIFT;

	u64 *tp = tbl->it_base + index;
	while (npages--) {
		// Dropping the low 12 bits gives the page number, so physical 0x12345000 becomes 0x12345
		// before it is moved into its field. The mask keeps it from spilling into the entry's
		// other bits.
		const u64 rpn = (static_cast<u64>(__pa(uaddr)) >> CAL_PAGE_SHIFT) << TCE_RPN_SHIFT;
		write_tce(tp, rpn_and_rights | (rpn & TCE_RPN_MASK));
		uaddr += CAL_PAGE_SIZE;
		tp++;
	}
}

// Zeroing an entry takes away both rights, but only in memory. A copy in the bridge's cache can
// outlive this call until a tce_cache_blast.
void tce_free(struct iommu_table *tbl, long index, unsigned int npages)
{
	u64 *tp = tbl->it_base + index;
	while (npages--)
		write_tce(tp++, 0);
}

// Returns the index of the first of npages free entries, now marked as used, or 0 when the table
// is full. 0 can stand for failure because calgary_reserve_regions() takes the lowest entries out
// of the bitmap before the bus is put to use. it_lock covers the bitmap, the hint and the cache
// flush, with interrupts off.
unsigned long iommu_range_alloc(struct device *dev, struct iommu_table *tbl, unsigned int npages)
{
	BUG_ON(npages == 0);

	/*
	 * (mask + 1) rounded up to a page, in pages, said as mask / page + 1 so
	 * that a mask of all ones (no boundary) cannot wrap to 0 pages.
	 */
	const unsigned long boundary_size = (dma_get_seg_boundary(dev) >> CAL_PAGE_SHIFT) + 1;

	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	// Searches from the hint to the end of the table without wrapping. boundary_size keeps a run
	// from crossing the device's segment boundary: a mask of 0xffff gives 15 + 1 = 16 pages, a
	// mask of 0xffffffff gives 0x100000.
	unsigned long offset = iommu_area_alloc(tbl->it_map, tbl->it_size, tbl->it_hint, npages, 0, boundary_size, 0);
	if (offset == ~0UL) {
		/* Entries freed since the last pass may still sit in the bridge's cache. */
		tbl->chip_ops->tce_cache_blast(tbl);
		// The second search starts at 0 to reach what lies below the hint. With 8192 entries and
		// the hint at 8190, a request for 4 fails the first search even if entries 300 to 303 are
		// free; this one can find them.
		offset = iommu_area_alloc(tbl->it_map, tbl->it_size, 0, npages, 0, boundary_size, 0);
		if (offset == ~0UL) {
			pr_warn("IOMMU full\n");
			spin_unlock_irqrestore(&tbl->it_lock, flags);
			if (panic_on_overflow)
				panic("Calgary: fix the allocator.\n");
			return 0;
		}
	}
	// The hint equals it_size when the run ends at the last entry. That is legal, hence the strict
	// comparison below: the next first search finds nothing and falls through to the one from 0.
	tbl->it_hint = offset + npages;
	BUG_ON(tbl->it_hint > tbl->it_size);
	spin_unlock_irqrestore(&tbl->it_lock, flags);
	return offset;
}

// Maps a kernel buffer and returns its bus address, or 0 on failure. The run is claimed under the
// lock but its entries are filled after the lock is dropped, which works because nobody else is
// given the run until it is freed.
u64 iommu_alloc(struct device *dev, struct iommu_table *tbl, void *vaddr, unsigned int npages, int direction)
{
	const unsigned long entry = iommu_range_alloc(dev, tbl, npages);
	if (!entry) {
		pr_warn("failed to allocate %u pages in iommu %p\n", npages, tbl);
		return 0;
	}
	const unsigned long addr = reinterpret_cast<unsigned long>(vaddr);
	tce_build(tbl, entry, npages, addr & ~(CAL_PAGE_SIZE - 1), direction);
	// The offset within the page is carried over unchanged: entry 0x123 and a buffer whose address
	// ends in 0x456 give bus address 0x123456.
	return (static_cast<u64>(entry) << CAL_PAGE_SHIFT) | (addr & (CAL_PAGE_SIZE - 1));
}

// Undoes iommu_alloc(). npages must be the count used for mapping, as the table keeps no record of
// run lengths; the low 12 bits of dma_addr play no part.
void iommu_free(struct iommu_table *tbl, u64 dma_addr, unsigned int npages)
{
	/* The lowest entries are never handed out: an address there is a driver's bug. */
	if (WARN(dma_addr < CALGARY_BAD_DMA_LIMIT, "Calgary: driver tried unmapping bad DMA address 0x%Lx\n",
		 static_cast<unsigned long long>(dma_addr)))
		return;

	const unsigned long entry = dma_addr >> CAL_PAGE_SHIFT;
	BUG_ON(entry + npages > tbl->it_size);
	// The entries are cleared while their bits are still set. With the bitmap cleared first,
	// another processor could claim the run and have its fresh entries wiped by this call.
	tce_free(tbl, static_cast<long>(entry), npages);

	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	bitmap_clear(tbl->it_map, static_cast<unsigned int>(entry), static_cast<int>(npages));
	spin_unlock_irqrestore(&tbl->it_lock, flags);
}

// Marks a range of bus pages as used without writing any entries, so the allocator passes over
// them. Setting a bit twice changes nothing, so callers may reserve overlapping ranges.
void iommu_range_reserve(struct iommu_table *tbl, unsigned long start_addr, unsigned int npages)
{
	const unsigned long index = start_addr >> CAL_PAGE_SHIFT;
	/* Beyond the table: the bridge never translates there. */
	if (index >= tbl->it_size)
		return;
	// bitmap_set() does no bounds check, so the end is cut to the table. In a table of 8192
	// entries, index 8000 with 4096 pages would end at 12096; it is cut to 8192 and 192 bits are
	// set.
	unsigned long end = index + npages;
	if (end > tbl->it_size)
		end = tbl->it_size;

	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	bitmap_set(tbl->it_map, static_cast<unsigned int>(index), static_cast<int>(end - index));
	spin_unlock_irqrestore(&tbl->it_lock, flags);
}

} // extern "C"

/*
 * The bridges' registers, all big-endian, in each chip's 1 MiB region:
 * one block per PHB, with its debug block, split queue and translation
 * address register (TAR) elsewhere in the region.
 */
namespace {

constexpr unsigned long PHB_BLOCK = 0x8000, PHB_DEBUG = 0x4000, PHB_SPLIT_QUEUE = 0x4870, PHB_STRIDE = 0x1000;
constexpr unsigned long TAR_BASE = 0x580;
constexpr unsigned long PHB_CSR = 0x110, PHB_PLSSR = 0x120, PHB_CONFIG = 0x160, PHB_MEM1_LOW = 0x190,
			PHB_MEM1_HIGH = 0x1a0, PHB_MEM1_LIMIT = 0x1c0, PHB_ARB = 0x200, PHB_CSMR = 0x290,
			PHB_MEM2_LOW = 0x2b0, PHB_MEM2_HIGH = 0x2c0, PHB_MEM2_SIZE_HIGH = 0x2d0, PHB_MEM2_SIZE_LOW = 0x2e0,
			PHB_MCK = 0x800, PHB_ERR_FIRST = 0x810, PHB_RC_STATUS = 0xcb0, PHB_PM_DEBUG = 0xda0,
			PHB_PM_CTRL = 0xda8, PHB_IOC2_TUNE = 0xdb0;
constexpr unsigned long CHIP_SPLIT_TIMEOUT = 0x108;
// Bits 16 to 20 are left out, so the watchdog does not treat them as errors.
constexpr u32 CSR_ERROR_MASK = 0xffe0ffff;
constexpr u32 CONFIG_TCE_ENABLE = 1u << 29, CONFIG_DAC_DISABLE = 1u << 24, CONFIG_MCSR_ENABLE = 1u << 20,
	      CONFIG_MEM2_ENABLE = 1u << 14;
constexpr u32 PM_SOFT_STOP = 1u << 31, PM_SOFT_STOP_FAULT = 1u << 30, IOC2_TUNE_BIT = 1u << 23;
// The part of a TAR that set-up owns: bits 0 to 3 for the table size code and bits 15 to 47 for
// the table's physical address. The other bits are kept as read from the bridge.
constexpr u64 TAR_SW_BITS = 0x0000ffffffff800fULL;
constexpr unsigned int QUIESCE_READS = 100, SOFT_STOP_ROUNDS = 100;
constexpr unsigned long CALGARY_RESERVED_START = 0xa0000, IOC2_RESERVED_START = 0, RESERVED_END = 0x100000;

volatile void *reg(void *bbar, unsigned long offset)
{
	return static_cast<char *>(bbar) + offset;
}

// Offset of a register within a PHB's own block: PHB_CSR of PHB 2 is at 0x8000 + 0x2000 + 0x110 =
// 0xa110. The debug block, split queue and TAR are not reached this way; their users add the base
// and stride themselves.
unsigned long phb_reg(unsigned char phb, unsigned long offset)
{
	return PHB_BLOCK + PHB_STRIDE * phb + offset;
}

// readl() and writel() are little-endian, so each value is swapped on the way through. Callers
// therefore work in processor order, and the bit masks above apply directly.
u32 read_be32(void *bbar, unsigned long offset) { return __builtin_bswap32(readl(reg(bbar, offset))); }
void write_be32(void *bbar, unsigned long offset, u32 v) { writel(__builtin_bswap32(v), reg(bbar, offset)); }
u64 read_be64(void *bbar, unsigned long offset) { return __builtin_bswap64(readq(reg(bbar, offset))); }
void write_be64(void *bbar, unsigned long offset, u64 v) { writeq(__builtin_bswap64(v), reg(bbar, offset)); }

// The PHB's number within its chip, which is not the bus number. It comes from bus_info, so
// calgary_locate_bbars() must have run first.
unsigned char phb_of(const struct iommu_table *tbl)
{
	return static_cast<unsigned char>(bus_info[tbl->it_busno].phbid);
}

// Counts the pages a buffer touches, not just size divided by 4096. Offset 0xff0 with size 0x20
// crosses a page end: (0xff0 + 0x20 + 0xfff) >> 12 = 2. A size of 0 at a page start gives 0, which
// iommu_range_alloc() refuses with BUG_ON.
unsigned int npages_of(unsigned long addr, size_t size)
{
	return static_cast<unsigned int>(((addr & (CAL_PAGE_SIZE - 1)) + size + CAL_PAGE_SIZE - 1) >> CAL_PAGE_SHIFT);
}

/* The nearest bus at or above the device's whose table is its own. */
struct iommu_table *find_iommu_table(struct device *dev)
{
	struct pci_bus *pbus = to_pci_dev(dev)->bus;

	while (pbus) {
		struct pci_sysdata *sd = static_cast<struct pci_sysdata *>(pbus->sysdata);
		struct iommu_table *tbl = sd ? static_cast<struct iommu_table *>(sd->iommu) : nullptr;

		// A child bus can share its parent's sysdata and so show a table that belongs higher up.
		// Comparing the bus numbers makes the walk go on to the bus that the table was built for.
		if (tbl && tbl->it_busno == pbus->number)
			return tbl;
		pbus = pbus->parent;
	}
	return nullptr;
}

/* Waits for the bus's split queue to drain; false when it did not within the budget. */
bool quiesce(void *bbar, unsigned char phb, unsigned int *budget)
{
	// The budget belongs to the caller, so several calls can share one limit. Once it is used up,
	// a further call returns false without reading the register.
	while (*budget) {
		(*budget)--;
		if ((read_be32(bbar, PHB_SPLIT_QUEUE + PHB_STRIDE * phb) & 0xff) == 0xff)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

struct calgary_bus_info bus_info[256];
int specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
int translate_empty_slots;

dma_addr_t calgary_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			    enum dma_data_direction dir, unsigned long attrs)
{
	void *vaddr = static_cast<char *>(page_address(page)) + offset;
	const unsigned int npages = npages_of(reinterpret_cast<unsigned long>(vaddr), size);

	return iommu_alloc(dev, find_iommu_table(dev), vaddr, npages, dir);
}

// The page count is worked out again from dma_addr, which is possible because iommu_alloc() kept
// the offset within the page. size must match the one given when mapping, or the wrong number of
// entries is freed.
void calgary_unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction dir,
			unsigned long attrs)
{
	iommu_free(find_iommu_table(dev), dma_addr, npages_of(dma_addr, size));
}

void calgary_unmap_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction dir,
		      unsigned long attrs)
{
	struct iommu_table *tbl = find_iommu_table(dev);
	struct scatterlist *s;
	int i;

	if (!tbl)
		return;
	for_each_sg(sglist, s, nelems, i) {
		// A zero dma_length ends the mapped part of the list. calgary_map_sg() relies on this to
		// undo a list it mapped only in part.
		if (s->dma_length == 0)
			break;
		iommu_free(tbl, s->dma_address, npages_of(s->dma_address, s->dma_length));
	}
}

// Gives each element its own run of entries and never merges neighbours, so success returns nelems
// itself. Failure returns 0 with every dma_address and dma_length in the list zeroed.
int calgary_map_sg(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir,
		   unsigned long attrs)
{
	struct iommu_table *tbl = find_iommu_table(dev);
	struct scatterlist *s;
	int i;

	for_each_sg(sg, s, nelems, i) {
		BUG_ON(!sg_page(s));
		const unsigned long vaddr = reinterpret_cast<unsigned long>(sg_virt(s));
		const unsigned int npages = npages_of(vaddr, s->length);
		const unsigned long entry = iommu_range_alloc(dev, tbl, npages);

		if (!entry) {
			/* Nothing half-mapped is left behind. */
			s->dma_length = 0;
			// If the fourth element fails, its length has just been set to 0, so this frees the
			// first three and stops there. Without that zero the walk could go on into stale
			// lengths and free entries this list does not own.
			calgary_unmap_sg(dev, sg, nelems, dir, 0);
			struct scatterlist *t;
			int j;
			for_each_sg(sg, t, nelems, j) {
				t->dma_address = 0;
				t->dma_length = 0;
			}
			return 0;
		}
		s->dma_address = (entry << CAL_PAGE_SHIFT) | s->offset;
		tce_build(tbl, entry, npages, vaddr & ~(CAL_PAGE_SIZE - 1), dir);
		s->dma_length = s->length;
	}
	return nelems;
}

// Allocates zeroed pages and maps them for both directions. Returns the kernel address and stores
// the bus address in *dma_handle, which is left untouched on failure.
void *calgary_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag,
			     unsigned long attrs)
{
	size = PAGE_ALIGN(size);
	const unsigned int npages = static_cast<unsigned int>(size >> PAGE_SHIFT);
	unsigned int order = 0;
	// Finds the smallest power-of-two block that holds the buffer. Five pages need order 3, which
	// is eight pages, but only the five that were asked for get entries.
	while ((PAGE_SIZE << order) < size)
		order++;

	// The DMA zone flags are dropped because translation lets the device reach memory wherever it
	// lies. __GFP_HIGHMEM is dropped because __get_free_pages() has to return a directly mapped
	// address.
	flag &= ~(GFP_DMA | __GFP_HIGHMEM | GFP_DMA32);
	void *ret = reinterpret_cast<void *>(__get_free_pages(flag, order));
	if (!ret)
		return nullptr;
	memset(ret, 0, size);

	const u64 mapping = iommu_alloc(dev, find_iommu_table(dev), ret, npages, DMA_BIDIRECTIONAL);
	if (!mapping) {
		free_pages(reinterpret_cast<unsigned long>(ret), order);
		return nullptr;
	}
	*dma_handle = mapping;
	return ret;
}

void calgary_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
			   unsigned long attrs)
{
	size = PAGE_ALIGN(size);
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	// The mapping goes before the memory. With the pages freed first, the device could still write
	// to them after the page allocator had given them to someone else. The order is rebuilt from
	// size, so it must equal the size at allocation.
	iommu_free(find_iommu_table(dev), dma_handle, static_cast<unsigned int>(size >> PAGE_SHIFT));
	free_pages(reinterpret_cast<unsigned long>(vaddr), order);
}

const struct dma_map_ops calgary_dma_ops = {
	.alloc = calgary_alloc_coherent,
	.free = calgary_free_coherent,
	.map_page = calgary_map_page,
	.unmap_page = calgary_unmap_page,
	.map_sg = calgary_map_sg,
	.unmap_sg = calgary_unmap_sg,
};

/* A bus is worth translating when something sits on it; CalIOC2 buses always are. */
int calgary_bus_has_devices(int bus, unsigned short pci_dev)
{
	if (pci_dev == PCI_DEVICE_ID_IBM_CALIOC2)
		return 1;
	// Slot 0 is skipped because the bridge itself answers there. A configuration read of all ones
	// means that no device responds.
	for (u8 slot = 1; slot < 8; slot++)
		if (read_pci_config(static_cast<u8>(bus), slot, 0, 0) != 0xffffffffu)
			return 1;
	return 0;
}

/* Calgary on bus 1: a longer split-completion timeout. */
void calgary_handle_quirks(struct iommu_table *tbl, struct device *dev)
{
	// Lowest bit of each PHB's 4-bit timeout field. The spacing is uneven, since PHB 3 sits at 28
	// rather than 32, so a table is used instead of a formula.
	static const unsigned int shift[4] = { 44, 40, 36, 28 };

	if (to_pci_dev(dev)->bus->number != 1)
		return;
	const unsigned char phb = phb_of(tbl);
	u64 v = read_be64(tbl->bbar, CHIP_SPLIT_TIMEOUT);
	// Only this PHB's field is replaced, as the register is shared by the whole chip. For PHB 1,
	// bits 40 to 43 become 0xe and the other PHBs keep theirs.
	v = (v & ~(0xfULL << shift[phb])) | (0xeULL << shift[phb]);
	write_be64(tbl->bbar, CHIP_SPLIT_TIMEOUT, v);
	(void)read_be64(tbl->bbar, CHIP_SPLIT_TIMEOUT);
}

void calioc2_handle_quirks(struct iommu_table *tbl, struct device *dev)
{
	const unsigned long off = phb_reg(phb_of(tbl), PHB_IOC2_TUNE);

	write_be32(tbl->bbar, off, read_be32(tbl->bbar, off) | IOC2_TUNE_BIT);
}

/* Rewriting the TAR drops the bridge's cached entries; the bus must be idle for it. */
void calgary_tce_cache_blast(struct iommu_table *tbl)
{
	void *bbar = tbl->bbar;
	const unsigned char phb = phb_of(tbl);
	const unsigned long arb = phb_reg(phb, PHB_ARB);
	// The arbiter setting is saved so that it can be put back exactly once the flush is done.
	const u32 saved = read_be32(bbar, arb);
	unsigned int budget = QUIESCE_READS;

	// Arbitration stops before the polling starts; otherwise new requests could keep refilling the
	// queue that quiesce() waits on.
	write_be32(bbar, arb, 0);
	if (!quiesce(bbar, phb, &budget))
		pr_warn("PCI bus not quiesced, continuing anyway\n");
	// tar_val is already in the bridge's byte order, so it goes out with a plain writeq() and not
	// write_be64(). The read after it forces the posted write to reach the bridge before
	// arbitration resumes.
	writeq(tbl->tar_val, reg(bbar, TAR_BASE + 8 * phb));
	(void)readq(reg(bbar, TAR_BASE + 8 * phb));
	write_be32(bbar, arb, saved);
}

// Flushes the CalIOC2 cache in stages: soft stop, drain, check for a stop fault, hard stop, TAR
// rewrite, restart. It runs from iommu_range_alloc() with it_lock held and interrupts off, so each
// wait in it has to be bounded.
void calioc2_tce_cache_blast(struct iommu_table *tbl)
{
	void *bbar = tbl->bbar;
	const unsigned char phb = phb_of(tbl);
	const unsigned long ctrl = phb_reg(phb, PHB_PM_CTRL), dbg = phb_reg(phb, PHB_PM_DEBUG);
	volatile void *ctrl_p = reg(bbar, ctrl), *dbg_p = reg(bbar, dbg);
	// Declared outside the loop on purpose: the 100 reads are shared by all rounds, so repeated
	// stop faults cannot multiply the polling time.
	unsigned int budget = QUIESCE_READS;
	u32 val;

	for (unsigned int count = 1;; count++) {
		pr_debug("CalIOC2 bus 0x%x entering tce cache blast sequence - count %d\n", tbl->it_busno, count);
		val = read_be32(bbar, ctrl);
		pr_debug("1a. read 0x%x [LE] from %p\n", val, ctrl_p);
		val |= PM_SOFT_STOP;
		pr_debug("1b. writing 0x%x [LE] to %p\n", val, ctrl_p);
		write_be32(bbar, ctrl, val);

		pr_debug("2a. starting to poll split queues\n");
		if (!quiesce(bbar, phb, &budget))
			pr_warn("CalIOC2: PCI bus not quiesced, continuing anyway\n");

		val = read_be32(bbar, dbg);
		pr_debug("3. read 0x%x [LE] from %p\n", val, dbg_p);
		// A stop fault sends the sequence back to request the soft stop again. The TAR is touched
		// only after a round without a fault.
		if (!(val & PM_SOFT_STOP_FAULT))
			break;
		if (count >= SOFT_STOP_ROUNDS) {
			pr_warn("CalIOC2: too many SoftStopFaults, aborting TCE cache flush sequence!\n");
			return;
		}
	}

	pr_debug("5a. slamming into HardStop by reading %p\n", ctrl_p);
	// The read itself moves the bridge into the hard stop, so it must stay even though its value
	// is only logged.
	val = read_be32(bbar, ctrl);
	pr_debug("5b. read 0x%x [LE] from %p\n", val, ctrl_p);
	val = read_be32(bbar, dbg);
	pr_debug("5c. read 0x%x [LE] from %p (debug)\n", val, dbg_p);

	pr_debug("6. invalidating TCE cache\n");
	writeq(tbl->tar_val, reg(bbar, TAR_BASE + 8 * phb));
	(void)readq(reg(bbar, TAR_BASE + 8 * phb));

	pr_debug("7a. Re-reading PMCR\n");
	val = read_be32(bbar, ctrl);
	pr_debug("7b. read 0x%x [LE] from %p\n", val, ctrl_p);

	pr_debug("8a. removing HardStop from PMCR\n");
	// Writing 0 clears the whole control register, the soft stop bit included, which lets the bus
	// run again. The read that follows forces the write out.
	val = 0;
	pr_debug("8b. writing 0x%x [LE] to %p\n", val, ctrl_p);
	write_be32(bbar, ctrl, val);
	val = read_be32(bbar, ctrl);
	pr_debug("8c. read 0x%x [LE] from %p\n", val, ctrl_p);
}

void calgary_dump_error_regs(struct iommu_table *tbl)
{
	const unsigned char phb = phb_of(tbl);

	pr_emerg("DMA error on Calgary PHB 0x%x, 0x%08x@CSR 0x%08x@PLSSR\n", tbl->it_busno,
		 read_be32(tbl->bbar, phb_reg(phb, PHB_CSR)), read_be32(tbl->bbar, phb_reg(phb, PHB_PLSSR)));
}

void calioc2_dump_error_regs(struct iommu_table *tbl)
{
	void *bbar = tbl->bbar;
	const unsigned char phb = phb_of(tbl);

	pr_emerg("DMA error on CalIOC2 PHB 0x%x\n", tbl->it_busno);
	pr_emerg("0x%08x@CSR 0x%08x@PLSSR 0x%08x@CSMR 0x%08x@MCK\n", read_be32(bbar, phb_reg(phb, PHB_CSR)),
		 read_be32(bbar, phb_reg(phb, PHB_PLSSR)), read_be32(bbar, phb_reg(phb, PHB_CSMR)),
		 read_be32(bbar, phb_reg(phb, PHB_MCK)));
	/* One line: the seven error registers, each with its offset. */
	char line[7 * 24 + 1];
	int len = 0;
	// Offsets run from 0x810 to 0x870 in steps of 0x10. Each item is 17 characters long, so seven
	// take 119 of the buffer's 169 bytes and nothing is cut.
	for (unsigned long i = 0; i < 7; i++) {
		const unsigned long off = PHB_ERR_FIRST + 0x10 * i;
		len += snprintf(line + len, sizeof(line) - len, "0x%08x@0x%lx ", read_be32(bbar, phb_reg(phb, off)), off);
	}
	pr_emerg("%s\n", line);
	pr_emerg("0x%08x@0x%x\n", read_be32(bbar, phb_reg(phb, PHB_RC_STATUS)), static_cast<unsigned int>(PHB_RC_STATUS));
}

// calgary_setup_tar() picks one of these two tables for each bus by its bridge's device id. Shared
// code then calls through chip_ops and does not test for the chip again.
const struct cal_chipset_ops calgary_chip_ops = {
	.handle_quirks = calgary_handle_quirks,
	.tce_cache_blast = calgary_tce_cache_blast,
	.dump_error_regs = calgary_dump_error_regs,
};

const struct cal_chipset_ops calioc2_chip_ops = {
	.handle_quirks = calioc2_handle_quirks,
	.tce_cache_blast = calioc2_tce_cache_blast,
	.dump_error_regs = calioc2_dump_error_regs,
};

/* The bookkeeping of one translated bus, hung off the bus. */
int build_tce_table(struct pci_dev *dev, void *bbar)
{
	struct pci_sysdata *sd = static_cast<struct pci_sysdata *>(dev->bus->sysdata);

	if (sd->iommu) {
		pr_err("dev %p has sysdata->iommu %p\n", dev, sd->iommu);
		BUG();
	}
	struct iommu_table *tbl = static_cast<struct iommu_table *>(kzalloc(sizeof(*tbl), GFP_KERNEL));
	if (!tbl) {
		pr_err("error allocating iommu_table\n");
		return -ENOMEM;
	}
	const int code = specified_table_size == TCE_TABLE_SIZE_UNSPECIFIED ? TCE_TABLE_SIZE_8M : specified_table_size;
	// Code 0 gives 8192 entries and each step doubles that. Code 7 gives 1048576 entries, which is
	// 8 MiB of table and 4 GiB of bus space.
	tbl->it_size = 8192u << code;
	tbl->it_busno = dev->bus->number;
	unsigned int order = 0;
	// One bit per entry, rounded up to whole longs: 1048576 entries need 131072 bytes, which is
	// order 5 with 4 KiB pages.
	const size_t map_bytes = BITS_TO_LONGS(tbl->it_size) * sizeof(long);
	while ((PAGE_SIZE << order) < map_bytes)
		order++;
	tbl->it_map = reinterpret_cast<unsigned long *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order));
	if (!tbl->it_map) {
		pr_err("cannot allocate bitmap\n");
		kfree(tbl);
		return -ENOMEM;
	}
	tbl->it_hint = 0;
	spin_lock_init(&tbl->it_lock);
	tbl->bbar = bbar;
	// The table is hung on the bus last, so the error returns above leave sd->iommu null and have
	// nothing to take back.
	sd->iommu = tbl;
	return 0;
}

/* Entries the bridge must never translate to: the low bus space and its memory windows. */
void calgary_reserve_regions(struct pci_dev *dev)
{
	struct iommu_table *tbl = static_cast<struct iommu_table *>(
		static_cast<struct pci_sysdata *>(dev->bus->sysdata)->iommu);
	void *bbar = tbl->bbar;
	const unsigned char phb = phb_of(tbl);

	iommu_range_reserve(tbl, 0, CALGARY_BAD_DMA_LIMIT >> CAL_PAGE_SHIFT);
	// Calgary loses 0xa0000 to 0xfffff, which is 96 pages at entries 160 to 255. CalIOC2 loses
	// everything below 1 MiB, which is 256 pages.
	const unsigned long start = dev->device == PCI_DEVICE_ID_IBM_CALIOC2 ? IOC2_RESERVED_START : CALGARY_RESERVED_START;
	iommu_range_reserve(tbl, start, static_cast<unsigned int>((RESERVED_END - start) >> CAL_PAGE_SHIFT));

	/*
	 * A limit at the top of the address space must not wrap the end to 0,
	 * and a count of pages past 32 bits is cut rather than truncated: the
	 * table's end cuts the range anyway.
	 */
	auto window = [&](u64 low_high_start, u64 limit) {
		// The limit names the last megabyte of the window, so its low 20 bits count as ones. A
		// start of 0xc0000000 with limit 0xcff00000 ends at 0xd0000000 and reserves 0x10000 pages.
		const u64 last = limit | 0xfffff;
		const u64 end = last == ~0ULL ? last : last + 1;
		if (end <= low_high_start)
			return;
		const u64 pages = (end - low_high_start) >> CAL_PAGE_SHIFT;
		iommu_range_reserve(tbl, low_high_start, pages > ~0u ? ~0u : static_cast<unsigned int>(pages));
	};
	const u64 low1 = read_be32(bbar, phb_reg(phb, PHB_MEM1_LOW));
	const u64 high1 = read_be32(bbar, phb_reg(phb, PHB_MEM1_HIGH));
	window((high1 << 32) | low1, read_be32(bbar, phb_reg(phb, PHB_MEM1_LIMIT)));
	// The second window's registers count only when the bridge has that window switched on.
	if (read_be32(bbar, phb_reg(phb, PHB_CONFIG)) & CONFIG_MEM2_ENABLE) {
		const u64 low2 = read_be32(bbar, phb_reg(phb, PHB_MEM2_LOW));
		const u64 high2 = read_be32(bbar, phb_reg(phb, PHB_MEM2_HIGH));
		const u64 size2 = (static_cast<u64>(read_be32(bbar, phb_reg(phb, PHB_MEM2_SIZE_HIGH))) << 32) |
				  read_be32(bbar, phb_reg(phb, PHB_MEM2_SIZE_LOW));
		window((high2 << 32) | low2, size2);
	}
}

/* Points the bridge at the bus's table: entries cleared, chip routines chosen, TAR written. */
int calgary_setup_tar(struct pci_dev *dev, void *bbar)
{
	struct iommu_table *tbl = static_cast<struct iommu_table *>(
		static_cast<struct pci_sysdata *>(dev->bus->sysdata)->iommu);
	const unsigned char phb = phb_of(tbl);

	// The table memory comes from detect_calgary(), or in a crash-dump kernel from the address
	// that calgary_iommu_init() read out of the old TAR.
	tbl->it_base = static_cast<u64 *>(bus_info[dev->bus->number].tce_space);
	if (is_kdump_kernel()) {
		/* The crashed kernel's mappings may still carry DMA in flight: keep them and never hand them out. */
		for (unsigned int i = 0; i < tbl->it_size; i++)
			if (tbl->it_base[i])
				set_bit(i, tbl->it_map);
	} else {
		for (unsigned int i = 0; i < tbl->it_size; i++)
			tbl->it_base[i] = 0;
	}
	// Must be set before the first mapping, because iommu_range_alloc() calls tce_cache_blast
	// through it when the table is full.
	tbl->chip_ops = dev->device == PCI_DEVICE_ID_IBM_CALIOC2 ? &calioc2_chip_ops : &calgary_chip_ops;
	calgary_reserve_regions(dev);

	const int code = specified_table_size == TCE_TABLE_SIZE_UNSPECIFIED ? TCE_TABLE_SIZE_8M : specified_table_size;
	// A larger code would run past the size field and change other TAR bits.
	BUG_ON(code > TCE_TABLE_SIZE_8M);
	u64 tar = read_be64(bbar, TAR_BASE + 8 * phb);
	tar &= ~TAR_SW_BITS;
	// The table is aligned to its own size, at least 64 KiB, so its low address bits are zero and
	// leave room for the code. A base of 0x12800000 with code 7 gives 0x12800007.
	tar |= static_cast<u64>(__pa(tbl->it_base)) | static_cast<u64>(code);
	// Kept in the bridge's byte order, so the flush routines can write it back as it is.
	tbl->tar_val = __builtin_bswap64(tar);
	writeq(tbl->tar_val, reg(bbar, TAR_BASE + 8 * phb));
	(void)readq(reg(bbar, TAR_BASE + 8 * phb));
	return 0;
}

/* "calgary=": table size, empty slots, buses left untranslated. */
int __init calgary_parse_options(char *p)
{
	// The index is the size code, and each name stands for 64 KiB shifted left by it: "1M" is
	// index 4. With "calgary=2M,disable=0x1f" the code becomes 5 and bus 31 is left untranslated.
	static const char *const sizes[] = { "64k", "128k", "256k", "512k", "1M", "2M", "4M", "8M" };

	while (*p) {
		for (int i = 0; i < 8; i++)
			if (!strncmp(p, sizes[i], strlen(sizes[i]))) {
				specified_table_size = i;
				break;
			}
		if (!strncmp(p, "translate_empty_slots", strlen("translate_empty_slots")))
			translate_empty_slots = 1;
		if (!strncmp(p, "disable", strlen("disable"))) {
			p += strlen("disable");
			if (*p == '=')
				++p;
			if (*p == '+')
				++p;
			char *end;
			// Base 0 accepts decimal, octal and 0x forms. When no number follows "disable",
			// parsing of the whole option ends here; a number of 256 or more is passed over.
			const unsigned long bridge = simple_strtoul(p, &end, 0);
			if (end == p)
				break;
			if (bridge < 256) {
				pr_info("disabling translation for PHB %#x\n", static_cast<unsigned int>(bridge));
				bus_info[bridge].translation_disabled = 1;
			}
			p = end;
		}
		// Words that match nothing are skipped up to the next comma, without a message.
		p = strpbrk(p, ",");
		if (!p)
			break;
		p++;
	}
	return 1;
}
__setup("calgary=", calgary_parse_options);

} // extern "C"

/*
 * Detection through the firmware's "Rio Grande" table in the extended BIOS
 * data area, and the set-up of every translated bridge.
 */
namespace {

constexpr u16 RIO_TABLE_ID = 0x4752;
constexpr unsigned int RIO_MAX_NODES = 64;
constexpr unsigned int ALT_CALGARY = 5, CALGARY_TYPE = 4;
constexpr unsigned long WATCHDOG_PERIOD = 500; /* ticks: 2 s at 250 Hz */
constexpr u32 CONFIG_SLOTS_DISABLE = 7u << 26;

/* The table's header and its two kinds of record, as the firmware lays them out. */
struct [[gnu::packed]] rio_table_hdr {
	u8 version; /* 2 or 3 */
	u8 num_scal_dev;
	u8 num_rio_dev;
};

struct [[gnu::packed]] scal_detail {
	u8 node_id;
	u32 CBAR;
	u8 port0node, port0port, port1node, port1port, port2node, port2port;
	u8 chassis_num; /* version 3 only */
};

struct [[gnu::packed]] rio_detail {
	u8 node_id;
	u32 BBAR; /* physical address of the chip's register region */
	u8 type;
	u8 owner_id;
	u8 port0node, port0port, port1node, port1port;
	u8 first_slot;
	u8 status;
	u8 WP_index;	/* version 3 only */
	u8 chassis_num; /* version 3 only */
};
static_assert(sizeof(struct scal_detail) == 12 && sizeof(struct rio_detail) == 15);

/* Copies of the records (a version-2 record lacks the last fields, which stay 0). */
constinit struct rio_table_hdr rio_hdr;
constinit struct scal_detail scal_devs[RIO_MAX_NODES];
constinit struct rio_detail rio_devs[RIO_MAX_NODES];
constinit const u8 *rio_table;

u16 get16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

bool is_cal_pci_dev(unsigned short device)
{
	return device == PCI_DEVICE_ID_IBM_CALGARY || device == PCI_DEVICE_ID_IBM_CALIOC2;
}

/* Copies what the set-up needs out of the table: each chip record's region and type. */
int build_detail_arrays(const u8 *hdr)
{
	// The counts are checked against the 64-element arrays before any record is copied. The record
	// lengths follow from the version, since firmware of version 2 writes shorter records.
	memcpy(&rio_hdr, hdr, sizeof(rio_hdr));
	if (rio_hdr.num_scal_dev > RIO_MAX_NODES) {
		pr_warn("MAX_NUMNODES too low! Defined as %d, but system has %d nodes.\n", RIO_MAX_NODES,
			rio_hdr.num_scal_dev);
		return -ENODEV;
	}
	unsigned int scal_len, rio_len;
	switch (rio_hdr.version) {
	case 2:
		scal_len = 11;
		rio_len = 13;
		break;
	case 3:
		scal_len = 12;
		rio_len = 15;
		break;
	default:
		pr_warn("Invalid Rio Grande Table Version: %d\n", rio_hdr.version);
		return -EPROTO;
	}
	if (rio_hdr.num_rio_dev > RIO_MAX_NODES) {
		pr_warn("MAX_NUMNODES too low! Defined as %d, but system has %d nodes.\n", RIO_MAX_NODES,
			rio_hdr.num_rio_dev);
		return -ENODEV;
	}
	const u8 *rec = hdr + sizeof(rio_hdr);
	for (unsigned int i = 0; i < rio_hdr.num_scal_dev; i++, rec += scal_len) {
		// Cleared first because a version 2 record fills only part of the structure: 11 of 12
		// bytes here, 13 of 15 below.
		memset(&scal_devs[i], 0, sizeof(scal_devs[i]));
		memcpy(&scal_devs[i], rec, scal_len);
	}
	// rec carries on from the loop above, as the chip records follow straight after the first
	// kind.
	for (unsigned int i = 0; i < rio_hdr.num_rio_dev; i++, rec += rio_len) {
		memset(&rio_devs[i], 0, sizeof(rio_devs[i]));
		memcpy(&rio_devs[i], rec, rio_len);
	}
	return 0;
}

int table_size_code(void)
{
	if (specified_table_size != TCE_TABLE_SIZE_UNSPECIFIED)
		return specified_table_size;
	/* A crash-dump kernel sizes the tables by the memory it was told about. */
	if (is_kdump_kernel() && saved_max_pfn) {
		// Picks the smallest table that spans the old kernel's memory. For 1 GiB this is 131072
		// bytes, reached at order 5; code 5 means 262144 entries, and at 4 KiB each they span
		// exactly 1 GiB. The result never exceeds the largest code.
		const unsigned long bytes = (saved_max_pfn << PAGE_SHIFT) / 8192;
		int order = 0;
		while ((PAGE_SIZE << order) < bytes && order < TCE_TABLE_SIZE_8M)
			order++;
		return order;
	}
	return TCE_TABLE_SIZE_8M;
}

/* A Calgary chip heads the bus, its translation is wanted and there is something on the bus to translate. */
bool calgary_translates_bus(int bus)
{
	// The first configuration register holds the vendor in its low half and the device id in its
	// high half.
	const unsigned short device = static_cast<unsigned short>(read_pci_config(static_cast<u8>(bus), 0, 0, 0) >> 16);

	if (!is_cal_pci_dev(device) || bus_info[bus].translation_disabled)
		return false;
	return calgary_bus_has_devices(bus, device) || translate_empty_slots;
}

struct iommu_table *pci_iommu(struct pci_bus *bus)
{
	struct pci_sysdata *sd = static_cast<struct pci_sysdata *>(bus->sysdata);
	return sd ? static_cast<struct iommu_table *>(sd->iommu) : nullptr;
}

void set_pci_iommu(struct pci_bus *bus, struct iommu_table *tbl)
{
	struct pci_sysdata *sd = static_cast<struct pci_sysdata *>(bus->sysdata);
	if (sd)
		sd->iommu = tbl;
}

/* The bridge becomes the "self" of its bus, or of the parent bus when there is one. */
void adopt_bridge(struct pci_dev *dev)
{
	if (dev->bus->parent) {
		if (dev->bus->parent->self)
			pr_warn("IEEEE, dev %p has bus->parent->self!\n", dev);
		dev->bus->parent->self = dev;
	} else {
		dev->bus->self = dev;
	}
}

// Polls the bus's status register for errors from a timer. On an error it logs the registers,
// clears the status and returns without arming the timer again, so a failed bus is reported once.
void calgary_watchdog(unsigned long data)
{
	struct pci_dev *dev = reinterpret_cast<struct pci_dev *>(data);
	struct iommu_table *tbl = pci_iommu(dev->bus);
	const unsigned char phb = phb_of(tbl);
	const u32 csr = read_be32(tbl->bbar, phb_reg(phb, PHB_CSR));

	if (csr & CSR_ERROR_MASK) {
		tbl->chip_ops->dump_error_regs(tbl);
		write_be32(tbl->bbar, phb_reg(phb, PHB_CSR), 0);
		/* The bus stays stopped: its slots are switched off for good. */
		const unsigned long cfg = phb_reg(phb, PHB_CONFIG);
		write_be32(tbl->bbar, cfg, read_be32(tbl->bbar, cfg) | CONFIG_SLOTS_DISABLE);
		return;
	}
	// The timer fires once per arming, so each clean pass has to set the next one.
	mod_timer(&tbl->watchdog_timer, jiffies + WATCHDOG_PERIOD);
}

void calgary_enable_translation(struct pci_dev *dev)
{
	struct iommu_table *tbl = pci_iommu(dev->bus);
	const unsigned long cfg = phb_reg(phb_of(tbl), PHB_CONFIG);

	write_be32(tbl->bbar, cfg, read_be32(tbl->bbar, cfg) | CONFIG_TCE_ENABLE | CONFIG_DAC_DISABLE | CONFIG_MCSR_ENABLE);
	pr_info("enabling translation on %s PHB %#x\n", dev->device == PCI_DEVICE_ID_IBM_CALIOC2 ? "CalIOC2" : "Calgary",
		tbl->it_busno);
	pr_info("errant DMAs will now be prevented on this bus.\n");

	setup_timer(&tbl->watchdog_timer, calgary_watchdog, reinterpret_cast<unsigned long>(dev));
	// Expiry is set to now, so the first check comes at the next timer tick and not after a full
	// period.
	mod_timer(&tbl->watchdog_timer, jiffies);
}

void calgary_disable_translation(struct pci_dev *dev)
{
	struct iommu_table *tbl = pci_iommu(dev->bus);
	const unsigned long cfg = phb_reg(phb_of(tbl), PHB_CONFIG);

	pr_info("disabling translation on PHB %#x!\n", tbl->it_busno);
	write_be32(tbl->bbar, cfg, read_be32(tbl->bbar, cfg) & ~(CONFIG_TCE_ENABLE | CONFIG_DAC_DISABLE | CONFIG_MCSR_ENABLE));
	// Waits for a running watchdog to finish and removes the timer even though the handler arms
	// itself again. The undo path frees the table right after this and depends on it.
	del_timer_sync(&tbl->watchdog_timer);
}

int calgary_init_one(struct pci_dev *dev)
{
	void *bbar = bus_info[dev->bus->number].bbar;
	int ret = build_tce_table(dev, bbar);
	if (ret)
		return ret;
	// The order here matters: the table must exist before the TAR points at it, and the TAR must
	// be written before translation is switched on.
	calgary_setup_tar(dev, bbar);
	// This reference lasts as long as the bus is set up; the undo path in calgary_iommu_init()
	// drops it.
	pci_dev_get(dev);
	adopt_bridge(dev);

	struct iommu_table *tbl = pci_iommu(dev->bus);
	tbl->chip_ops->handle_quirks(tbl, &dev->dev);
	calgary_enable_translation(dev);
	return 0;
}

void calgary_init_one_nontraslated(struct pci_dev *dev)
{
	pci_dev_get(dev);
	set_pci_iommu(dev->bus, nullptr);
	adopt_bridge(dev);
}

/* Maps each chip's register region and notes, per bus, the region and PHB behind it. */
int calgary_locate_bbars(void)
{
	for (unsigned int i = 0; i < rio_hdr.num_rio_dev; i++) {
		if (rio_devs[i].type != CALGARY_TYPE && rio_devs[i].type != ALT_CALGARY)
			continue;
		void *bbar = ioremap_nocache(rio_devs[i].BBAR, 1UL << 20);
		if (!bbar) {
			// Undoes the chips mapped so far. Several buses share one region, so after unmapping
			// it each bus that points to it is cleared, and no region is unmapped twice.
			for (int b = 0; b < 256; b++)
				if (bus_info[b].bbar) {
					void *gone = bus_info[b].bbar;
					iounmap(gone);
					for (int c = b; c < 256; c++)
						if (bus_info[c].bbar == gone)
							bus_info[c].bbar = nullptr;
				}
			return -ENODATA;
		}
		for (unsigned char phb = 0; phb < 4; phb++) {
			// The register gives the range of buses behind the PHB: 0x00020500 means buses 2 to 5.
			// An end of 0 means that the start bus is the only one.
			const u32 val = read_be32(bbar, PHB_DEBUG + PHB_STRIDE * phb + 0x20);
			const unsigned int start = (val >> 16) & 0xff;
			unsigned int end = (val >> 8) & 0xff;
			if (!end)
				end = start;
			for (unsigned int bus = start; bus <= end; bus++) {
				bus_info[bus].bbar = bbar;
				bus_info[bus].phbid = static_cast<signed char>(phb);
			}
		}
	}
	return 0;
}

} // namespace

extern "C" {

int calgary_detected;

/* Boot memory for one bus's table, aligned to its size. */
void *__init alloc_tce_table(void)
{
	// Aligning to the full size keeps the table's low address bits clear, which
	// calgary_setup_tar() needs when it combines the address with the size code.
	const size_t size = 65536UL << table_size_code();
	return memblock_virt_alloc_low_nopanic(size, size);
}

void __init free_tce_table(void *tbl)
{
	if (!tbl)
		return;
	// The size is worked out again, so the size code must not have changed since the allocation.
	// detect_calgary() fixes it before the first table is allocated.
	memblock_free(__pa(tbl), 65536UL << table_size_code());
}

int __init calgary_iommu_init(void)
{
	printk(KERN_INFO "PCI-DMA: Using Calgary IOMMU\n");

	struct pci_dev *failed = nullptr;
	int ret = calgary_locate_bbars();
	if (ret)
		goto fail;

	if (is_kdump_kernel()) {
		/* The previous kernel's tables stay where its bridges point; only buses detection chose have one. */
		for (int bus = 0; bus < 256; bus++) {
			if (!bus_info[bus].bbar || !calgary_translates_bus(bus))
				continue;
			// Takes the old table's address out of the TAR and strips the size code from its low
			// four bits.
			const u64 tar = read_be64(bus_info[bus].bbar, TAR_BASE + 8 * bus_info[bus].phbid);
			bus_info[bus].tce_space = __va(tar & TAR_SW_BITS & ~0xfULL);
		}
	}

	{
		struct pci_dev *dev = nullptr;
		// pci_get_device() drops the reference on the device passed in and takes one on the device
		// it returns, so a loop that runs to the end leaves none behind.
		while ((dev = pci_get_device(0x1014, PCI_ANY_ID, dev))) {
			if (!is_cal_pci_dev(static_cast<unsigned short>(dev->device)))
				continue;
			struct calgary_bus_info *info = &bus_info[dev->bus->number];
			if (info->translation_disabled) {
				calgary_init_one_nontraslated(dev);
				continue;
			}
			if (!info->tce_space && !translate_empty_slots)
				continue;
			ret = calgary_init_one(dev);
			if (ret) {
				// The loop is left early, so the search's reference on this device is still held.
				// The undo path drops it at its end.
				failed = dev;
				goto undo;
			}
		}
	}

	{
		struct pci_dev *dev = nullptr;
		// Runs after all bridges are set up, so a device gets these operations if any bus above it
		// ended up with a table of its own.
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
			if (find_iommu_table(&dev->dev))
				dev->dev.archdata.dma_ops = &calgary_dma_ops;
	}
	return 0;

undo: {
	/* The bridges before the failed one, in the same order. */
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(0x1014, PCI_ANY_ID, dev)) && dev != failed) {
		if (!is_cal_pci_dev(static_cast<unsigned short>(dev->device)))
			continue;
		struct calgary_bus_info *info = &bus_info[dev->bus->number];
		if (info->translation_disabled) {
			// Drops the reference taken by calgary_init_one_nontraslated(); such a bridge has no
			// table to take apart.
			pci_dev_put(dev);
			continue;
		}
		struct iommu_table *tbl = pci_iommu(dev->bus);
		if (!tbl)
			continue;
		// Translation and the watchdog stop before anything is freed, as both still use the table.
		calgary_disable_translation(dev);
		u64 tar = read_be64(tbl->bbar, TAR_BASE + 8 * phb_of(tbl));
		// Clears the table address and size code from the TAR but keeps the bridge's other bits.
		write_be64(tbl->bbar, TAR_BASE + 8 * phb_of(tbl), tar & ~TAR_SW_BITS);
		unsigned int order = 0;
		while ((PAGE_SIZE << order) < BITS_TO_LONGS(tbl->it_size) * sizeof(long))
			order++;
		free_pages(reinterpret_cast<unsigned long>(tbl->it_map), order);
		kfree(tbl);
		set_pci_iommu(dev->bus, nullptr);
		info->tce_space = nullptr;
		// Drops the reference from calgary_init_one(). The search still holds its own, so dev can
		// be used on the next line.
		pci_dev_put(dev);
		dev->dev.archdata.dma_ops = nullptr;
	}
	if (dev)
		pci_dev_put(dev);
	pci_dev_put(failed);
}
fail:
	printk(KERN_ERR "PCI-DMA: Calgary init failed %d, falling back to no_iommu\n", ret);
	return ret;
}

int __init detect_calgary(void)
{
	if (no_iommu || iommu_detected || !use_calgary || !early_pci_allowed())
		return -ENODEV;

	pr_debug("detecting Calgary via BIOS EBDA area\n");
	// The BIOS data area holds a real-mode segment, which is the address divided by 16: 0x9fc0
	// stands for 0x9fc00.
	const unsigned long ebda = static_cast<unsigned long>(*static_cast<const u16 *>(__va(BIOS_EBDA_SEGMENT))) << 4;
	const u8 *base = static_cast<const u8 *>(__va(ebda));
	rio_table = nullptr;
	/* Follow the chain of blocks while it moves forward. */
	for (u16 offset = 0x180;;) {
		// Each block starts with the 16-bit offset of the next one and a 16-bit id; its data
		// begins 4 bytes in.
		const u16 next = get16(base + offset);
		if (get16(base + offset + 2) == RIO_TABLE_ID) {
			rio_table = base + offset + 4;
			break;
		}
		// An offset that does not increase ends the chain, so a loop in the firmware's data cannot
		// hang the boot.
		if (next <= offset)
			break;
		offset = next;
	}
	if (!rio_table) {
		pr_debug("Unable to locate Rio Grande table in EBDA - bailing!\n");
		return -ENODEV;
	}
	int ret = build_detail_arrays(rio_table);
	if (ret) {
		pr_debug("build_detail_arrays ret %d\n", ret);
		return -ENOMEM;
	}

	const int code = table_size_code();
	// Stored so that later steps see the same size as the allocation below, whichever way it was
	// chosen.
	specified_table_size = code;
	bool found = false;
	for (int bus = 0; bus < 256; bus++) {
		if (!calgary_translates_bus(bus))
			continue;
		found = true;
		// A crash-dump kernel allocates no tables; calgary_iommu_init() picks up the old ones from
		// the bridges.
		if (is_kdump_kernel())
			continue;
		void *tbl = alloc_tce_table();
		if (!tbl) {
			// Gives back the tables of the lower buses. Those that never got one hold null, which
			// free_tce_table() ignores.
			for (int b = 0; b < bus; b++) {
				free_tce_table(bus_info[b].tce_space);
				bus_info[b].tce_space = nullptr;
			}
			return -ENOMEM;
		}
		bus_info[bus].tce_space = tbl;
	}

	pr_debug("finished detection, Calgary %s\n", found ? "found" : "not found");
	if (!found)
		return 0;
	iommu_detected = 1;
	calgary_detected = 1;
	printk(KERN_INFO "PCI-DMA: Calgary IOMMU detected.\n");
	printk(KERN_INFO "PCI-DMA: Calgary TCE table spec is %d\n", specified_table_size);
	// Detection runs while boot memory is still in use; the bridges themselves are set up later
	// through this hook.
	x86_init.iommu.iommu_init = calgary_iommu_init;
	return 1;
}

/* Bus addresses of the bridges' memory windows are never handed out. */
int __init calgary_fixup_tce_spaces(void)
{
	if (no_iommu || swiotlb || !calgary_detected)
		return -ENODEV;
	pr_debug("fixing up tce spaces\n");
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(0x1014, PCI_ANY_ID, dev))) {
		if (!is_cal_pci_dev(static_cast<unsigned short>(dev->device)))
			continue;
		struct iommu_table *tbl = pci_iommu(dev->bus);
		if (!tbl || bus_info[dev->bus->number].translation_disabled)
			continue;
		for (int i = 0; i < 4; i++) {
			const struct resource *r = &dev->resource[PCI_BRIDGE_RESOURCES + i];
			if (!(r->flags & IORESOURCE_MEM) || !r->start)
				continue;
			// A partial last page is rounded up to a whole one, so a window of 0x1800 bytes
			// reserves two entries. Parts beyond the table are cut off by iommu_range_reserve().
			iommu_range_reserve(tbl, r->start, static_cast<unsigned int>((resource_size(r) + CAL_PAGE_SIZE - 1) >> CAL_PAGE_SHIFT));
		}
	}
	return 0;
}
rootfs_initcall(calgary_fixup_tce_spaces);

} // extern "C"

#include <asm/iommu_table.h>
extern "C" int pci_swiotlb_detect_4gb(void);
// The second argument makes detection run after pci_swiotlb_detect_4gb(). The two null arguments
// mean that there are no early or late init hooks here.
IOMMU_INIT(detect_calgary, pci_swiotlb_detect_4gb, nullptr, nullptr);
