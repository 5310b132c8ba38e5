/*
 * The graphics translation table (GTT) of Intel integrated graphics,
 * generations 1 to 5: the chipset translates the graphics aperture
 * through an array of 32-bit entries that the processor writes through a
 * window of the graphics device. This file finds such a chipset, maps its
 * registers and its table, sizes the table and the pre-allocated
 * ("stolen") video memory, keeps a scratch page for empty entries, enables
 * the table and writes entries in each generation's format. One state
 * serves the whole system, shared by reference between the Intel AGP
 * bridge driver and graphics drivers.
 *
 * The first generation (i810, i815) has no AGP port; for it the AGP layer
 * gets an integrated-graphics bridge, intel_fake_agp_driver, whose
 * operations map the layer's requests onto the table.
 */
#include "intel-agp.h"
#include <varno/intel-gtt.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/intel-iommu.h>
#include <varno/ioport.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pci_x86.h>
#include <asm/set_memory.h>
#include <asm/e820.h>

namespace {

/* Graphics register window */
constexpr unsigned int I810_PGETBL_CTL = 0x2020;
constexpr u32 I810_PGETBL_ENABLED = 0x1;
// Bits 1-3, a size code that i965_gtt_total_entries() shifts down by one before decoding it.
constexpr u32 I965_PGETBL_SIZE_MASK = 0xe;
constexpr unsigned int I965_PGETBL_CTL2 = 0x20c4;
constexpr unsigned int I915_GFX_FLSH_CNTL = 0x2170;
constexpr unsigned int I830_HIC = 0x70;
constexpr unsigned int I810_DRAM_CTL = 0x3000;
constexpr unsigned int I830_RDRAM_CHANNEL_TYPE = 0x3010;

/* Host-bridge configuration */
constexpr int I810_SMRAM_MISCC = 0x70;
constexpr u32 I810_GFX_MEM_WIN_32M = 1u << 16;
constexpr int I830_GMCH_CTRL = 0x52;
constexpr u16 I830_GMCH_MEM_64M = 0x1;
constexpr u16 I830_GMCH_ENABLED = 0x4;
constexpr int I915_IFPADDR = 0x60;
constexpr int I965_IFPADDR = 0x70;

// 16 pages are 64 KiB, or 16384 entries of 4 bytes. That maps 64 MiB, the larger of the two
// apertures intel_gtt_mappable_entries() reports for generation 1.
constexpr unsigned int I810_GTT_ORDER = 4; /* the generation-1 table: 16 pages */
constexpr unsigned long KB = 1024, MB = 1024 * 1024;

// What differs between chipset families. setup must leave registers mapped and gtt_phys_addr set,
// and cleanup runs while the registers are still mapped. write_entry issues no barrier of its own,
// so callers end a batch with one. chipset_flush may be null, and callers test for that.
struct intel_gtt_driver {
	u8 gen;
	u8 is_g33 : 1;
	u8 is_pineview : 1;
	u8 is_ironlake : 1;
	// Whether bit 0 of the page-table control is used to enable the table; when it is clear,
	// intel_enable_gtt() neither sets nor checks that bit.
	u8 has_pgtbl_enable : 1;
	u8 dma_mask_size;
	int (*setup)(void);
	void (*cleanup)(void);
	void (*write_entry)(dma_addr_t addr, unsigned int entry, unsigned int flags);
	bool (*check_flags)(unsigned int flags);
	void (*chipset_flush)(void);
};

// The single record behind all users of the table. refcount decides its life: the first
// intel_gmch_probe() that counts fills it in, and the last intel_gmch_remove() releases it. While
// the count is above zero, driver and pcidev are not replaced.
struct intel_private_state {
	const struct intel_gtt_driver *driver;
	struct pci_dev *pcidev;
	struct pci_dev *bridge_dev;
	u8 *registers;
	phys_addr_t gtt_phys_addr;
	// The page-table control value as found at set-up, with the enable bit adjusted for the
	// chipset; intel_enable_gtt() writes it back on each enable.
	u32 PGETBL_save;
	u32 *gtt;
	// Armed by the first configuration of the integrated bridge and consumed by the next
	// insertion, which clears the entries once.
	bool clear_fake_agp;
	int num_dcache_entries;
	void *i9xx_flush_page;
	char *i81x_gtt_table;
	struct resource ifp_resource;
	// Set only when ifp_resource was claimed by this code and therefore has to be released by it.
	int resource_valid;
	struct page *scratch_page;
	phys_addr_t scratch_page_dma;
	int refcount;
	// Whether the scratch page is mapped through the DMA API; set-up and tear-down must see the
	// same value, or the mapping would leak or be undone without having been made.
	unsigned int needs_dmar : 1;
	phys_addr_t gma_bus_addr;
	resource_size_t stolen_size;
	unsigned int gtt_total_entries;
	unsigned int gtt_mappable_entries;
};
intel_private_state intel_private;
const char *intel_gtt_chipset_name; /* the row the variant came from */

/* Entries written through a write-combined window reach the chipset before what follows. */
inline void gtt_write_barrier(void) { asm volatile("sfence" ::: "memory"); }

// Usable only between the driver's setup and unmap_registers(); the pointer is not checked.
u32 reg_read(unsigned int reg) { return readl(intel_private.registers + reg); }
void reg_write(unsigned int reg, u32 v) { writel(v, intel_private.registers + reg); }

bool i830_check_flags(unsigned int flags)
{
	switch (flags) {
	case 0:
	case INTEL_AGP_CACHED_MEMORY_LLC:
	case AGP_USER_TYPES:
	case INTEL_AGP_CACHED_MEMORY:
		return true;
	}
	return false;
}

// Address and flags share one 32-bit entry, the flags taking the low bits that a page-aligned
// address leaves zero. A page at 0x12345000 with INTEL_AGP_CACHED_MEMORY becomes 0x12345007; as
// AGP_DCACHE_MEMORY it would become 0x12345003.
void i810_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
	u32 pte_flags = 0x1;
	if (flags == AGP_DCACHE_MEMORY)
		pte_flags |= 0x2;
	else if (flags == INTEL_AGP_CACHED_MEMORY)
		pte_flags |= 0x6;
	writel(static_cast<u32>(addr) | pte_flags, intel_private.gtt + entry);
}

void i830_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
	u32 pte_flags = 0x1;
	if (flags == INTEL_AGP_CACHED_MEMORY)
		pte_flags |= 0x6;
	writel(static_cast<u32>(addr) | pte_flags, intel_private.gtt + entry);
}

// For a page at 0x345678000, the shift by 28 gives 0x34 and the mask leaves 0x30. Joined to the
// low word 0x45678000 and the flag 0x1, the entry is 0x45678031.
void i965_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
	u32 pte_flags = 0x1;
	if (flags == INTEL_AGP_CACHED_MEMORY)
		pte_flags |= 0x6;
	/* Address bits 32-35 go to entry bits 4-7. */
	u32 pte = static_cast<u32>(addr) | static_cast<u32>((static_cast<u64>(addr) >> 28) & 0xf0);
	writel(pte | pte_flags, intel_private.gtt + entry);
}

// Writes back the processors' caches first, then sets bit 31 and polls until the chipset clears
// it. The wait is bounded to one second, after which the function returns without reporting
// anything.
void i830_chipset_flush(void)
{
	unsigned long timeout = jiffies + msecs_to_jiffies(1000);
	wbinvd_on_all_cpus();
	reg_write(I830_HIC, reg_read(I830_HIC) | (1u << 31));
	while (reg_read(I830_HIC) & (1u << 31)) {
		if (time_after(jiffies, timeout))
			break;
		udelay(50);
	}
}

// The barrier comes first so that entries still in write-combining buffers are out before the
// flush page is written. Without a flush page the barrier is all that happens.
void i9xx_chipset_flush(void)
{
	gtt_write_barrier();
	if (intel_private.i9xx_flush_page)
		writel(1, intel_private.i9xx_flush_page);
}

int i810_setup(void)
{
	// The page-table control takes a 32-bit address, hence GFP_DMA32.
	auto *table = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | GFP_DMA32, I810_GTT_ORDER));
	if (!table)
		return -ENOMEM;
	intel_private.i81x_gtt_table = table;
	phys_addr_t reg_addr = pci_resource_start(intel_private.pcidev, 1);
	intel_private.registers = static_cast<u8 *>(ioremap(reg_addr, 64 * KB));
	if (!intel_private.registers) {
		free_pages(reinterpret_cast<unsigned long>(table), I810_GTT_ORDER);
		intel_private.i81x_gtt_table = nullptr;
		return -ENOMEM;
	}
	reg_write(I810_PGETBL_CTL, static_cast<u32>(__pa(table)) | I810_PGETBL_ENABLED);
	// Entries are written through a window that starts 64 KiB into the BAR, right behind the
	// registers mapped above, and not through the kernel's own address of the table.
	intel_private.gtt_phys_addr = reg_addr + 0x10000;
	/* Decided afresh on each set-up: an earlier board's memory is not this one's. */
	intel_private.num_dcache_entries = 0;
	if (reg_read(I810_DRAM_CTL) & 0x1) {
		dev_info(&intel_private.pcidev->dev, "detected 4MB dedicated video ram\n");
		// 1024 entries of 4 KiB each cover the 4 MiB.
		intel_private.num_dcache_entries = 1024;
	}
	return 0;
}

void i810_cleanup(void)
{
	// The chipset must stop using the table before its pages go back to the allocator, and the
	// write needs the registers still mapped.
	reg_write(I810_PGETBL_CTL, 0);
	free_pages(reinterpret_cast<unsigned long>(intel_private.i81x_gtt_table), I810_GTT_ORDER);
	intel_private.i81x_gtt_table = nullptr;
}

// Unlike generation 1 no table is allocated and the control register is left as found;
// intel_gtt_init() later reads its value into PGETBL_save.
int i830_setup(void)
{
	phys_addr_t reg_addr = pci_resource_start(intel_private.pcidev, 1);
	intel_private.registers = static_cast<u8 *>(ioremap(reg_addr, 64 * KB));
	if (!intel_private.registers)
		return -ENOMEM;
	intel_private.gtt_phys_addr = reg_addr + 0x10000;
	return 0;
}

void i830_cleanup(void) {}

// These chipsets keep the flush page address in two registers, the low half at I965_IFPADDR and
// the high half 4 bytes above; the others have a single 32-bit register.
bool wide_flush_address(void)
{
	return intel_private.driver->is_g33 || intel_private.driver->gen >= 4;
}

resource_size_t ifp_align(void *data, const struct resource *res, resource_size_t size, resource_size_t align)
{
	return pcibios_align_resource(data, res, size, align);
}

} // namespace

extern "C" int intel_alloc_chipset_flush_resource(void)
{
	intel_private.ifp_resource.name = "Intel Flush Page";
	intel_private.ifp_resource.flags = IORESOURCE_MEM;
	return pci_bus_alloc_resource(intel_private.bridge_dev->bus, &intel_private.ifp_resource, PAGE_SIZE, PAGE_SIZE,
				      pci_mem_start, 0, ifp_align, intel_private.bridge_dev);
}

namespace {

/* The page whose write drains the chipset's write buffers: the firmware's, or one placed here. */
void intel_setup_chipset_flush(void)
{
	// A page that is already placed is kept; i9xx_cleanup() zeroes the start so that the next
	// set-up looks again.
	if (intel_private.ifp_resource.start)
		return;
	intel_private.ifp_resource.name = "Intel Flush Page";
	intel_private.ifp_resource.flags = IORESOURCE_MEM;
	struct pci_dev *bridge = intel_private.bridge_dev;
	bool wide = wide_flush_address();
	u32 low = 0, high = 0;
	int low_reg = wide ? I965_IFPADDR : I915_IFPADDR;
	if (wide)
		pci_read_config_dword(bridge, I965_IFPADDR + 4, &high);
	pci_read_config_dword(bridge, low_reg, &low);
	// Bit 0 marks an address already programmed. When it is clear a page is allocated and its
	// address written with bit 0 set; the high half goes first, so that bit 0 appears only on a
	// complete address.
	if (!(low & 0x1)) {
		if (intel_alloc_chipset_flush_resource() == 0) {
			intel_private.resource_valid = 1;
			u64 start = intel_private.ifp_resource.start;
			if (wide)
				pci_write_config_dword(bridge, I965_IFPADDR + 4, static_cast<u32>(start >> 32));
			pci_write_config_dword(bridge, low_reg, static_cast<u32>(start) | 0x1);
		} else {
			// A zero start tells the mapping step below that there is no page.
			intel_private.ifp_resource.start = 0;
			intel_private.ifp_resource.end = 0;
		}
	} else {
		// Joins both halves and drops the marker bit: high 0x1 and low 0xfed1c001 give
		// 0x1fed1c000.
		u64 addr = (static_cast<u64>(high) << 32) | (low & ~0x1u);
		intel_private.resource_valid = 1;
		intel_private.ifp_resource.start = addr;
		intel_private.ifp_resource.end = addr + PAGE_SIZE - 1;
		/* The firmware may have reserved it already: then it is not ours to release. */
		if (request_resource(&iomem_resource, &intel_private.ifp_resource))
			intel_private.resource_valid = 0;
	}
	// Failing to get a page is not an error for the caller: set-up continues, and
	// i9xx_chipset_flush() then does its barrier alone.
	if (intel_private.ifp_resource.start)
		intel_private.i9xx_flush_page = ioremap(intel_private.ifp_resource.start, PAGE_SIZE);
	if (!intel_private.i9xx_flush_page)
		dev_err(&intel_private.pcidev->dev, "can't ioremap flush page - no chipset flushing\n");
}

int i9xx_setup(void)
{
	phys_addr_t reg_addr = pci_resource_start(intel_private.pcidev, 0);
	intel_private.registers = static_cast<u8 *>(ioremap(reg_addr, 512 * KB));
	if (!intel_private.registers)
		return -ENOMEM;
	// Generation 3 has the table in a BAR of its own, BAR 3. Later ones keep it in the register
	// BAR: 2 MiB in for generation 5, otherwise directly behind the 512 KiB of registers.
	switch (intel_private.driver->gen) {
	case 3:
		intel_private.gtt_phys_addr = pci_resource_start(intel_private.pcidev, 3);
		break;
	case 5:
		intel_private.gtt_phys_addr = reg_addr + 2 * MB;
		break;
	default:
		intel_private.gtt_phys_addr = reg_addr + 512 * KB;
		break;
	}
	intel_setup_chipset_flush();
	return 0;
}

// The mapping goes before the address range under it is released. A range the firmware had
// reserved has resource_valid at 0 and is left in place.
void i9xx_cleanup(void)
{
	if (intel_private.i9xx_flush_page)
		iounmap(intel_private.i9xx_flush_page);
	intel_private.i9xx_flush_page = nullptr;
	if (intel_private.resource_valid)
		release_resource(&intel_private.ifp_resource);
	intel_private.ifp_resource.start = 0;
	intel_private.resource_valid = 0;
}

#define GTT_DRIVER(g, g33, pv, ilk, pgtbl, bits, set, clean, write, flush)                                   \
	{                                                                                                     \
		.gen = (g), .is_g33 = (g33), .is_pineview = (pv), .is_ironlake = (ilk), .has_pgtbl_enable = (pgtbl), \
		.dma_mask_size = (bits), .setup = (set), .cleanup = (clean), .write_entry = (write),                \
		.check_flags = i830_check_flags, .chipset_flush = (flush),                                          \
	}

constinit const struct intel_gtt_driver i81x_gtt_driver =
	GTT_DRIVER(1, 0, 0, 0, 1, 32, i810_setup, i810_cleanup, i810_write_entry, nullptr);
constinit const struct intel_gtt_driver i8xx_gtt_driver =
	GTT_DRIVER(2, 0, 0, 0, 1, 32, i830_setup, i830_cleanup, i830_write_entry, i830_chipset_flush);
constinit const struct intel_gtt_driver i915_gtt_driver =
	GTT_DRIVER(3, 0, 0, 0, 1, 32, i9xx_setup, i9xx_cleanup, i830_write_entry, i9xx_chipset_flush);
// Generation 3 by number, but with 36-bit addresses and the generation 4 entry format. That is why
// code deciding by generation also tests is_g33 when it sizes the table or finds the flush page.
constinit const struct intel_gtt_driver g33_gtt_driver =
	GTT_DRIVER(3, 1, 0, 0, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver pineview_gtt_driver =
	GTT_DRIVER(3, 1, 1, 0, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver i965_gtt_driver =
	GTT_DRIVER(4, 0, 0, 0, 1, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver g4x_gtt_driver =
	GTT_DRIVER(5, 0, 0, 0, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
// Differs from the G4x variant only in is_ironlake.
constinit const struct intel_gtt_driver ironlake_gtt_driver =
	GTT_DRIVER(5, 0, 0, 1, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);

struct intel_gtt_driver_description {
	unsigned int gmch_chip_id;
	const char *name;
	const struct intel_gtt_driver *gtt_driver;
};

// The IDs are those of the graphics device, not of the host bridge. When no device is given,
// intel_gmch_probe() searches the system for each ID in this order and the first one present wins.
constexpr struct intel_gtt_driver_description intel_gtt_chipsets[] = {
	{0x7121, "i810", &i81x_gtt_driver},
	{0x7123, "i810", &i81x_gtt_driver},
	{0x7125, "i810", &i81x_gtt_driver},
	{0x1132, "i815", &i81x_gtt_driver},
	{0x3577, "830M", &i8xx_gtt_driver},
	{0x2562, "845G", &i8xx_gtt_driver},
	{0x358e, "854", &i8xx_gtt_driver},
	{0x3582, "855GM", &i8xx_gtt_driver},
	{0x2572, "865", &i8xx_gtt_driver},
	{0x258a, "E7221 (i915)", &i915_gtt_driver},
	{0x2582, "915G", &i915_gtt_driver},
	{0x2592, "915GM", &i915_gtt_driver},
	{0x2772, "945G", &i915_gtt_driver},
	{0x27a2, "945GM", &i915_gtt_driver},
	{0x27ae, "945GME", &i915_gtt_driver},
	{0x2972, "946GZ", &i965_gtt_driver},
	{0x2982, "G35", &i965_gtt_driver},
	{0x2992, "965Q", &i965_gtt_driver},
	{0x29a2, "965G", &i965_gtt_driver},
	{0x2a02, "965GM", &i965_gtt_driver},
	{0x2a12, "965GME/GLE", &i965_gtt_driver},
	{0x29c2, "G33", &g33_gtt_driver},
	{0x29b2, "Q35", &g33_gtt_driver},
	{0x29d2, "Q33", &g33_gtt_driver},
	{0xa011, "GMA3150", &pineview_gtt_driver},
	{0xa001, "GMA3150", &pineview_gtt_driver},
	{0x2a42, "GM45", &g4x_gtt_driver},
	{0x2e02, "Eaglelake", &g4x_gtt_driver},
	{0x2e12, "Q45/Q43", &g4x_gtt_driver},
	{0x2e22, "G45/G43", &g4x_gtt_driver},
	{0x2e42, "B43", &g4x_gtt_driver},
	{0x2e92, "B43", &g4x_gtt_driver},
	{0x2e32, "G41", &g4x_gtt_driver},
	{0x0042, "HD Graphics", &ironlake_gtt_driver},
	{0x0046, "HD Graphics", &ironlake_gtt_driver},
};

// Does nothing when there is no page, so intel_gtt_cleanup() and intel_gmch_remove() can both call
// it. The page returns to write-back caching before it is freed, since the allocator's next user
// expects normal memory.
void intel_gtt_teardown_scratch_page(void)
{
	struct page *page = intel_private.scratch_page;
	if (!page)
		return;
	set_pages_wb(page, 1);
	if (intel_private.needs_dmar)
		dma_unmap_page(&intel_private.pcidev->dev, intel_private.scratch_page_dma, PAGE_SIZE,
			       DMA_BIDIRECTIONAL);
	__free_page(page);
	intel_private.scratch_page = nullptr;
	intel_private.scratch_page_dma = 0;
}

// The page is zeroed, so a cleared entry reads as zeros, and it lies below 4 GiB, so its physical
// address fits each entry format. The state is filled in only after all steps succeed; a failure
// leaves nothing for the tear-down to find.
int intel_gtt_setup_scratch_page(void)
{
	struct page *page = alloc_page(GFP_KERNEL | GFP_DMA32 | __GFP_ZERO);
	if (!page)
		return -ENOMEM;
	set_pages_uc(page, 1);
	phys_addr_t addr = page_to_phys(page);
	if (intel_private.needs_dmar) {
		dma_addr_t dma = dma_map_page(&intel_private.pcidev->dev, page, 0, PAGE_SIZE, DMA_BIDIRECTIONAL);
		if (dma_mapping_error(&intel_private.pcidev->dev, dma)) {
			set_pages_wb(page, 1);
			__free_page(page);
			return -EINVAL;
		}
		addr = dma;
	}
	intel_private.scratch_page = page;
	intel_private.scratch_page_dma = addr;
	return 0;
}

/* Pre-allocated video memory, from the graphics control word. */
void intel_gtt_stolen_size(void)
{
	resource_size_t stolen = 0;
	bool local = false;
	if (intel_private.driver->gen == 1) {
		intel_private.stolen_size = 0;
		return;
	}
	u16 gmch_ctrl;
	pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch_ctrl);
	u16 host = intel_private.bridge_dev->device;
	// These two host bridges encode the size in bits 4-6 in their own way, and one code stands for
	// local memory described by a graphics register. The registers must therefore be mapped before
	// this runs.
	if (host == 0x3575 || host == 0x2560) {
		switch (gmch_ctrl & 0x70) {
		case 0x10: {
			u8 rdct = readb(intel_private.registers + I830_RDRAM_CHANNEL_TYPE);
			static constexpr unsigned int ddt[4] = {0, 16, 32, 64};
			// Bit 5 doubles the amount and bits 3-4 pick the base size. For rdct 0x30 that is 2
			// times ddt[2], or 64 MiB.
			stolen = (((rdct >> 5) & 1u) + 1) * ddt[(rdct >> 3) & 3] * MB;
			local = true;
			break;
		}
		case 0x20: stolen = 512 * KB; break;
		case 0x30: stolen = 1 * MB; break;
		case 0x40: stolen = 8 * MB; break;
		default: break;
		}
	} else {
		// Indexed by bits 4-7 of the control word and not in rising order: 0x0050 selects entry 5,
		// 32 MiB, while index 10 is 96 MiB, less than index 9. The last two codes count as none.
		static constexpr unsigned int mib[16] = {0, 1, 4, 8, 16, 32, 48, 64, 128, 256, 96, 160, 224, 352, 0, 0};
		stolen = static_cast<resource_size_t>(mib[(gmch_ctrl >> 4) & 0xf]) * MB;
	}
	if (stolen > 0)
		dev_info(&intel_private.bridge_dev->dev, "detected %dK %s memory\n", static_cast<int>(stolen / KB),
			 local ? "local" : "stolen");
	else
		dev_info(&intel_private.bridge_dev->dev, "no pre-allocated video memory detected\n");
	intel_private.stolen_size = stolen;
}

/* Generation 5 sizes its table from the graphics control word: the page-table control is told so first. */
void i965_adjust_pgetbl_size(unsigned int size_flag)
{
	reg_write(I965_PGETBL_CTL2, reg_read(I965_PGETBL_CTL2) & ~0x1u);
	// Replaces only the size field, so the table's address and the enable bit stay as they were.
	reg_write(I810_PGETBL_CTL, (reg_read(I810_PGETBL_CTL) & ~I965_PGETBL_SIZE_MASK) | size_flag);
}

unsigned int i965_gtt_total_entries(void)
{
	if (intel_private.driver->gen == 5) {
		u16 gmch_ctl;
		pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch_ctl);
		// Translates the control word's code into the size code decoded below. Code 0x9 stores 3,
		// which reads back as 1 MiB, or 262144 entries. An unlisted code leaves the size already
		// in the register.
		switch ((gmch_ctl >> 8) & 0xf) {
		case 0x1:
		case 0x9: i965_adjust_pgetbl_size(3u << 1); break;
		case 0xa: i965_adjust_pgetbl_size(5u << 1); break;
		case 0x3:
		case 0xb: i965_adjust_pgetbl_size(4u << 1); break;
		default: break;
		}
	}
	unsigned long bytes;
	// The codes are not in order of size: 3 is 1 MiB, 4 is 2 MiB and 5 is 1.5 MiB.
	switch ((reg_read(I810_PGETBL_CTL) & I965_PGETBL_SIZE_MASK) >> 1) {
	case 0: bytes = 512 * KB; break;
	case 1: bytes = 256 * KB; break;
	case 2: bytes = 128 * KB; break;
	case 3: bytes = 1 * MB; break;
	case 4: bytes = 2 * MB; break;
	case 5: bytes = 1 * MB + 512 * KB; break;
	default:
		dev_info(&intel_private.pcidev->dev, "unknown page table size, assuming 512KB\n");
		bytes = 512 * KB;
		break;
	}
	return static_cast<unsigned int>(bytes / 4);
}

// The entries that the processor can reach through the aperture, one per 4 KiB page. Generation 1
// has 32 or 64 MiB and generation 2 has 64 or 128 MiB, chosen by one configuration bit. Later
// chipsets give it by the length of BAR 2: 256 MiB is 65536 entries.
unsigned int intel_gtt_mappable_entries(void)
{
	const struct intel_gtt_driver *drv = intel_private.driver;
	if (drv->gen == 1) {
		u32 smram_miscc;
		pci_read_config_dword(intel_private.bridge_dev, I810_SMRAM_MISCC, &smram_miscc);
		return (smram_miscc & I810_GFX_MEM_WIN_32M) ? 8192 : 16384;
	}
	if (drv->gen == 2) {
		u16 gmch_ctrl;
		pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch_ctrl);
		return (gmch_ctrl & I830_GMCH_MEM_64M) ? 16384 : 32768;
	}
	return static_cast<unsigned int>(pci_resource_len(intel_private.pcidev, 2) >> PAGE_SHIFT);
}

// Clearing the pointer makes a second call harmless.
void unmap_registers(void)
{
	if (intel_private.registers)
		iounmap(intel_private.registers);
	intel_private.registers = nullptr;
}

// Expects driver, pcidev and bridge_dev to be set. A failure releases what was mapped or allocated
// so far but leaves the reference count to intel_gmch_probe().
int intel_gtt_init(void)
{
	const struct intel_gtt_driver *drv = intel_private.driver;
	int ret = drv->setup();
	if (ret != 0)
		return ret;
	intel_private.gtt_mappable_entries = intel_gtt_mappable_entries();
	// On these chipsets the table has its own size and may hold more entries than the aperture
	// exposes; on the older ones both numbers are the same.
	if (drv->is_g33 || drv->gen >= 4)
		intel_private.gtt_total_entries = i965_gtt_total_entries();
	else
		intel_private.gtt_total_entries = intel_private.gtt_mappable_entries;

	// Taken after the sizing above, which on generation 5 may have changed the size field that is
	// to be restored.
	intel_private.PGETBL_save = reg_read(I810_PGETBL_CTL) & ~I810_PGETBL_ENABLED;
	if (drv->has_pgtbl_enable)
		intel_private.PGETBL_save |= I810_PGETBL_ENABLED;

	dev_info(&intel_private.bridge_dev->dev, "detected gtt size: %dK total, %dK mappable\n",
		 static_cast<int>(intel_private.gtt_total_entries * 4),
		 static_cast<int>(intel_private.gtt_mappable_entries * 4));

	unsigned long gtt_bytes = static_cast<unsigned long>(intel_private.gtt_total_entries) * 4;
	intel_private.gtt = nullptr;
	u16 gfx = intel_private.pcidev->device;
	bool ironlake_remapped = (gfx == 0x0042 || gfx == 0x0046) && intel_iommu_gfx_mapped;
	// Write combining is used from generation 3 on, except for the two Ironlake devices when the
	// IOMMU maps graphics. The plain mapping below serves those, the older chipsets and a failed
	// write-combined attempt.
	if (drv->gen >= 3 && !ironlake_remapped)
		intel_private.gtt = static_cast<u32 *>(ioremap_wc(intel_private.gtt_phys_addr, gtt_bytes));
	if (!intel_private.gtt)
		intel_private.gtt = static_cast<u32 *>(ioremap(intel_private.gtt_phys_addr, gtt_bytes));
	if (!intel_private.gtt) {
		// The variant's cleanup comes before the unmapping because generation 1 still writes a
		// register in it.
		drv->cleanup();
		unmap_registers();
		return -ENOMEM;
	}

	global_cache_flush();
	intel_gtt_stolen_size();
	// Must precede the scratch page set-up, which reads it to decide on DMA mapping.
	intel_private.needs_dmar = drv->gen >= 3;

	ret = intel_gtt_setup_scratch_page();
	if (ret != 0) {
		intel_gtt_cleanup();
		return ret;
	}
	// Generations 1 and 2 have the aperture in BAR 0, later ones in BAR 2.
	intel_private.gma_bus_addr = pci_resource_start(intel_private.pcidev, drv->gen <= 2 ? 0 : 2);
	return 0;
}

/* Keeps one graphics device referenced: a new find replaces an unused record, never one in use. */
void record_pcidev(struct pci_dev *found)
{
	// Takes over the caller's reference in either case: it is dropped here when the present device
	// is in use, and otherwise stored while the old one is released.
	if (intel_private.refcount > 0 && intel_private.pcidev) {
		pci_dev_put(found);
		return;
	}
	pci_dev_put(intel_private.pcidev);
	intel_private.pcidev = found;
}

bool find_gmch(unsigned int device)
{
	struct pci_dev *gmch = pci_get_device(0x8086, device, nullptr);
	// Only function 0 counts as the graphics device. The second search continues behind the first
	// hit and drops its reference, so nothing has to be put here.
	if (gmch && PCI_FUNC(gmch->devfn) != 0)
		gmch = pci_get_device(0x8086, device, gmch);
	if (!gmch)
		return false;
	record_pcidev(gmch);
	return true;
}

} // namespace

extern "C" {

// Returns 1 when the caller now holds a reference and 0 when it holds none. With gpu_pdev that
// device alone is matched; without it the system is searched. With a bridge the call succeeds only
// for generation 1, and the bridge is filled in for the AGP layer.
int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu_pdev, struct agp_bridge_data *bridge)
{
	const struct intel_gtt_driver_description *row = nullptr;
	for (const auto &d : intel_gtt_chipsets) {
		if (gpu_pdev) {
			if (gpu_pdev->device == d.gmch_chip_id) {
				record_pcidev(pci_dev_get(gpu_pdev));
				row = &d;
				break;
			}
		} else if (find_gmch(d.gmch_chip_id)) {
			row = &d;
			break;
		}
	}
	// A table in use keeps its variant: a second user joins the running state rather than
	// replacing it.
	if (row && !(intel_private.refcount > 0 && intel_private.driver)) {
		intel_private.driver = row->gtt_driver;
		intel_gtt_chipset_name = row->name;
	}
	if (!intel_private.driver)
		return 0;

	if (bridge) {
		// Newer chipsets are left to the caller's own AGP variants. The return comes before the
		// count is raised, so the caller has nothing to give back.
		if (intel_private.driver->gen > 1)
			return 0;
		bridge->driver = &intel_fake_agp_driver;
		bridge->dev_private_data = &intel_private;
		bridge->dev = bridge_pdev;
	}

	// The count is tested before it rises: the first user goes on to set up the hardware, while
	// later ones share the result.
	if (intel_private.refcount++)
		return 1;

	intel_private.bridge_dev = pci_dev_get(bridge_pdev);
	dev_info(&bridge_pdev->dev, "Intel %s Chipset\n", intel_gtt_chipset_name);

	int bits = intel_private.driver->dma_mask_size;
	// 36 bits give 0xfffffffff. A width of 64 is handled apart because shifting a 64-bit value by
	// 64 is undefined.
	u64 mask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
	if (dma_set_mask(&intel_private.pcidev->dev, mask))
		dev_err(&intel_private.pcidev->dev, "set gfx device dma mask %d-bit failed!\n", bits);
	else
		dma_set_coherent_mask(&intel_private.pcidev->dev, mask);

	if (intel_gtt_init() != 0) {
		// Gives back the reference just counted, which also puts both devices and forgets the
		// driver, so a later probe starts afresh.
		intel_gmch_remove();
		return 0;
	}
	return 1;
}

void intel_gtt_cleanup(void)
{
	/*
	 * The integrated bridge's tear-down runs while its own reference is
	 * still held: a graphics driver holding another keeps using the
	 * table, which the last intel_gmch_remove() releases instead.
	 */
	if (intel_private.refcount > 1)
		return;
	// Cleanup needs the registers and therefore precedes their unmapping. The scratch page goes
	// last, once the table whose empty entries point at it is gone.
	intel_private.driver->cleanup();
	if (intel_private.gtt)
		iounmap(intel_private.gtt);
	intel_private.gtt = nullptr;
	unmap_registers();
	intel_gtt_teardown_scratch_page();
}

void intel_gmch_remove(void)
{
	// A call without a reference ends at the first test, so the count cannot go below zero.
	// Otherwise only the call that brings it to zero goes on.
	if (intel_private.refcount <= 0 || --intel_private.refcount)
		return;
	/* The last user: whatever the bridge tear-down has not released goes now. */
	if (intel_private.gtt)
		intel_gtt_cleanup();
	intel_gtt_teardown_scratch_page();
	pci_dev_put(intel_private.pcidev);
	pci_dev_put(intel_private.bridge_dev);
	intel_private.pcidev = nullptr;
	intel_private.bridge_dev = nullptr;
	intel_private.driver = nullptr;
}

// Programs the hardware from saved state only, so it can be repeated on resume without a new
// set-up.
bool intel_enable_gtt(void)
{
	const struct intel_gtt_driver *drv = intel_private.driver;
	if (drv->gen == 2) {
		u16 gmch_ctrl;
		pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch_ctrl);
		gmch_ctrl |= I830_GMCH_ENABLED;
		pci_write_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, gmch_ctrl);
		// The bit is read back because the chipset may refuse it; the write alone proves nothing.
		pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch_ctrl);
		if (!(gmch_ctrl & I830_GMCH_ENABLED)) {
			dev_err(&intel_private.pcidev->dev, "failed to enable the GTT: GMCH_CTRL=%x\n", gmch_ctrl);
			return false;
		}
	}
	if (drv->gen >= 3)
		reg_write(I915_GFX_FLSH_CNTL, 0);
	reg_write(I810_PGETBL_CTL, intel_private.PGETBL_save);
	// Chipsets without the enable bit had it removed from PGETBL_save, so there is nothing to
	// verify on them.
	if (drv->has_pgtbl_enable) {
		u32 reg = reg_read(I810_PGETBL_CTL);
		if (!(reg & I810_PGETBL_ENABLED)) {
			dev_err(&intel_private.pcidev->dev, "failed to enable the GTT: PGETBL=%x [expected %x]\n", reg,
				intel_private.PGETBL_save);
			return false;
		}
	}
	if (drv->gen >= 3)
		reg_write(I915_GFX_FLSH_CNTL, 0);
	return true;
}

// Entry counts become bytes of address space at 4 KiB per entry: 65536 entries are reported as 256
// MiB. The casts to 64 bits come before the shift so that a large table cannot overflow.
void intel_gtt_get(u64 *gtt_total, size_t *stolen_size, phys_addr_t *mappable_base, u64 *mappable_end)
{
	*gtt_total = static_cast<u64>(intel_private.gtt_total_entries) << PAGE_SHIFT;
	*stolen_size = static_cast<size_t>(intel_private.stolen_size);
	*mappable_base = intel_private.gma_bus_addr;
	*mappable_end = static_cast<u64>(intel_private.gtt_mappable_entries) << PAGE_SHIFT;
}

// Flushes the chipset for the one entry, which makes it costly in a loop;
// intel_gtt_insert_sg_entries() writes many entries with one barrier at the end.
void intel_gtt_insert_page(dma_addr_t addr, unsigned int pg, unsigned int flags)
{
	intel_private.driver->write_entry(addr, pg, flags);
	if (intel_private.driver->chipset_flush)
		intel_private.driver->chipset_flush();
}

// Fills consecutive entries from pg_start, splitting each DMA segment into pages: a segment of 12
// KiB takes three entries. The range is not compared with the table's size, so the caller must
// keep it inside. The chipset flush is left to intel_gtt_chipset_flush().
void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags)
{
	unsigned int j = pg_start;
	struct scatterlist *sg;
	unsigned int i;
	for_each_sg(st->sgl, sg, st->nents, i) {
		unsigned int len = sg->dma_length >> PAGE_SHIFT;
		for (unsigned int m = 0; m < len; m++) {
			dma_addr_t addr = sg->dma_address + (static_cast<dma_addr_t>(m) << PAGE_SHIFT);
			intel_private.driver->write_entry(addr, j, flags);
			j++;
		}
	}
	gtt_write_barrier();
}

// Cleared entries point at the scratch page instead of being zeroed, so a stray access lands in
// harmless memory. A count of zero writes nothing but still issues the barrier.
void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries)
{
	for (unsigned int i = first_entry; i < first_entry + num_entries; i++)
		intel_private.driver->write_entry(intel_private.scratch_page_dma, i, 0);
	gtt_write_barrier();
}

void intel_gtt_chipset_flush(void)
{
	if (intel_private.driver->chipset_flush)
		intel_private.driver->chipset_flush();
}

EXPORT_SYMBOL(intel_gmch_probe);
EXPORT_SYMBOL(intel_gmch_remove);
EXPORT_SYMBOL(intel_enable_gtt);
EXPORT_SYMBOL(intel_gtt_get);
EXPORT_SYMBOL(intel_gtt_insert_page);
EXPORT_SYMBOL(intel_gtt_insert_sg_entries);
EXPORT_SYMBOL(intel_gtt_clear_range);
EXPORT_SYMBOL(intel_gtt_chipset_flush);

} // extern "C"

/* The integrated-graphics AGP bridge of the first generation: AGP requests mapped onto the table. */
namespace {

const struct aper_size_info_fixed intel_fake_agp_sizes[] = {
	{32, 8192, 3}, {64, 16384, 4}, {128, 32768, 5}, {256, 65536, 6}, {512, 131072, 7},
};

// The aperture follows from the entry count: 8192 entries of 4 KiB are 32 MiB, the first row. No
// matching row gives 0 and leaves current_size unset by this call.
int intel_fake_agp_fetch_size(void)
{
	int aper_size = static_cast<int>(static_cast<u64>(intel_private.gtt_mappable_entries) * PAGE_SIZE / MB);
	for (const auto &row : intel_fake_agp_sizes) {
		if (row.size == aper_size) {
			agp_bridge->current_size = const_cast<struct aper_size_info_fixed *>(&row);
			agp_bridge->aperture_size_idx = static_cast<int>(&row - intel_fake_agp_sizes);
			return aper_size;
		}
	}
	return 0;
}

int intel_fake_agp_configure(void)
{
	if (!intel_enable_gtt())
		return -EIO;
	/*
	 * The bridge's first configuration (its aperture not yet placed)
	 * arms the one-time clearing; a resume configures it again with
	 * blocks still bound, whose entries the clearing would wipe.
	 */
	if (!agp_bridge->gart_bus_addr)
		intel_private.clear_fake_agp = true;
	agp_bridge->gart_bus_addr = static_cast<unsigned long>(intel_private.gma_bus_addr);
	return 0;
}

void intel_fake_agp_enable(struct agp_bridge_data *, u32) {}

// The chipset's own table, mapped by intel_gtt_init(), takes the place of a GATT in memory, so the
// fields are emptied and there is nothing to free later.
int intel_fake_agp_create_gatt_table(struct agp_bridge_data *)
{
	agp_bridge->gatt_table_real = nullptr;
	agp_bridge->gatt_table = nullptr;
	agp_bridge->gatt_bus_addr = 0;
	return 0;
}

int intel_fake_agp_free_gatt_table(struct agp_bridge_data *) { return 0; }

/* Whether entries pg_start .. pg_start + count - 1 fit below limit. */
bool range_fits(off_t pg_start, size_t count, unsigned long limit)
{
	// Subtracts instead of adding, so a huge count cannot wrap around; the middle test keeps the
	// subtraction from going below zero. With limit 1024, start 1000 and count 30, 30 exceeds 24
	// and the range is refused.
	return pg_start >= 0 && static_cast<u64>(pg_start) <= limit && count <= limit - static_cast<u64>(pg_start);
}

int intel_fake_agp_insert_entries(struct agp_memory *mem, off_t pg_start, int type)
{
	if (intel_private.clear_fake_agp) {
		// Entries covering the pre-allocated video memory are skipped; they map memory already in
		// use. Generation 1 reports none, so clearing starts at entry 0.
		unsigned int start = static_cast<unsigned int>(intel_private.stolen_size / PAGE_SIZE);
		unsigned int end = intel_private.gtt_mappable_entries;
		if (start < end)
			intel_gtt_clear_range(start, end - start);
		intel_private.clear_fake_agp = false;
	}

	if (intel_private.driver->gen == 1 && type == AGP_DCACHE_MEMORY) {
		if (!range_fits(pg_start, mem->page_count, static_cast<unsigned long>(intel_private.num_dcache_entries)))
			return -EINVAL;
		if (!mem->is_flushed)
			global_cache_flush();
		// The address is an offset into the dedicated video memory and equals the entry's own
		// position: entry 3 gets 0x3000. mem->pages is not touched, as such a block has no page
		// array.
		for (size_t i = static_cast<size_t>(pg_start); i < static_cast<size_t>(pg_start) + mem->page_count; i++)
			intel_private.driver->write_entry(static_cast<dma_addr_t>(i) * PAGE_SIZE, static_cast<unsigned>(i),
							  AGP_DCACHE_MEMORY);
		gtt_write_barrier();
		return 0;
	}

	if (mem->page_count == 0) {
		mem->is_flushed = true;
		return 0;
	}
	// Refuses a range outside the table, a type other than the block's own, and a type the
	// chipset's check_flags rejects. All of this happens before the first entry is written.
	if (!range_fits(pg_start, mem->page_count, intel_private.gtt_total_entries) ||
	    type != static_cast<int>(mem->type) || !intel_private.driver->check_flags(static_cast<unsigned>(type)))
		return -EINVAL;
	// Cached data must reach memory before the chipset reads the pages. The flag spares later
	// insertions of the same block this system-wide flush.
	if (!mem->is_flushed)
		global_cache_flush();
	for (size_t i = 0; i < mem->page_count; i++) {
		unsigned int entry = static_cast<unsigned int>(pg_start) + static_cast<unsigned int>(i);
		intel_private.driver->write_entry(page_to_phys(mem->pages[i]), entry, static_cast<unsigned>(type));
	}
	gtt_write_barrier();
	mem->is_flushed = true;
	return 0;
}

int intel_fake_agp_remove_entries(struct agp_memory *mem, off_t pg_start, int)
{
	if (mem->page_count == 0)
		return 0;
	intel_gtt_clear_range(static_cast<unsigned int>(pg_start), static_cast<unsigned int>(mem->page_count));
	return 0;
}

void free_page_array(struct agp_memory *mem)
{
	kvfree(mem->pages);
	mem->pages = nullptr;
}

/* Four contiguous uncached pages below 4 GiB, counted once. */
struct page *alloc_four_pages(void)
{
	struct page *page = alloc_pages(GFP_KERNEL | GFP_DMA32, 2);
	if (!page)
		return nullptr;
	// The change may have reached some of the pages before failing, so all four are set back to
	// write-back before they are freed.
	if (set_pages_uc(page, 4) < 0) {
		set_pages_wb(page, 4);
		__free_pages(page, 2);
		return nullptr;
	}
	atomic_inc(&agp_bridge->current_memory_agp);
	return page;
}

void free_four_pages(struct page *page)
{
	set_pages_wb(page, 4);
	__free_pages(page, 2);
	atomic_dec(&agp_bridge->current_memory_agp);
}

// Builds a block that is contiguous in physical memory, which only one page or four can be. The
// caller gets null for other counts and for each failed step, with the pages already given back.
struct agp_memory *alloc_addr_block(size_t pg_count)
{
	struct page *page;
	if (pg_count == 1)
		page = agp_bridge->driver->agp_alloc_page(agp_bridge);
	else if (pg_count == 4)
		page = alloc_four_pages();
	else
		return nullptr;
	if (!page)
		return nullptr;
	struct agp_memory *mem = agp_create_memory(static_cast<int>(pg_count));
	if (!mem) {
		if (pg_count == 4) {
			free_four_pages(page);
		} else {
			// A single page is returned in two calls, first undoing its mapping and then freeing
			// it; intel_i810_free_by_type() uses the same order.
			agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_UNMAP);
			agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_FREE);
		}
		return nullptr;
	}
	// The pages are contiguous, so the following page structures are reached by adding to the
	// first, and physical needs to hold the first address only.
	for (size_t i = 0; i < pg_count; i++)
		mem->pages[i] = page + i;
	mem->page_count = pg_count;
	mem->num_scratch_pages = static_cast<int>(pg_count);
	mem->type = AGP_PHYS_MEMORY;
	mem->physical = static_cast<u32>(page_to_phys(page));
	return mem;
}

struct agp_memory *intel_fake_agp_alloc_by_type(size_t pg_count, int type)
{
	if (type == AGP_DCACHE_MEMORY && intel_private.driver->gen == 1) {
		// The dedicated memory is handed out whole or not at all: with 1024 entries only a request
		// for exactly 1024 pages succeeds.
		if (pg_count != static_cast<size_t>(intel_private.num_dcache_entries))
			return nullptr;
		// The block is created for one page merely to get the record. Its page array is dropped
		// again because no system pages stand behind it, while page_count keeps the full size for
		// the insertion.
		struct agp_memory *mem = agp_create_memory(1);
		if (!mem)
			return nullptr;
		mem->type = AGP_DCACHE_MEMORY;
		mem->page_count = pg_count;
		mem->num_scratch_pages = 0;
		free_page_array(mem);
		return mem;
	}
	if (type == AGP_PHYS_MEMORY)
		return alloc_addr_block(pg_count);
	return nullptr;
}

// Mirrors both allocation paths. page_count tells a four-page block from a single page, so it must
// not change during the block's life. For dedicated video memory the array is already null, and
// only the key and the record are released.
void intel_i810_free_by_type(struct agp_memory *curr)
{
	agp_free_key(curr->key);
	if (curr->type == AGP_PHYS_MEMORY) {
		if (curr->page_count == 4) {
			free_four_pages(curr->pages[0]);
		} else {
			agp_bridge->driver->agp_destroy_page(curr->pages[0], AGP_PAGE_DESTROY_UNMAP);
			agp_bridge->driver->agp_destroy_page(curr->pages[0], AGP_PAGE_DESTROY_FREE);
		}
	}
	free_page_array(curr);
	kfree(curr);
}

} // namespace

// The row count is written by hand and must follow intel_fake_agp_sizes. mask_memory and tlb_flush
// are null: entries are formatted by the variant's write_entry instead. Cleanup points at the
// shared intel_gtt_cleanup(), which leaves the table alone while another user holds it.
extern "C" constinit const struct agp_bridge_driver intel_fake_agp_driver = {
	.owner = nullptr,
	.aperture_sizes = intel_fake_agp_sizes,
	.num_aperture_sizes = 5,
	.size_type = FIXED_APER_SIZE,
	.cant_use_aperture = false,
	.needs_scratch_page = false,
	.masks = nullptr,
	.fetch_size = intel_fake_agp_fetch_size,
	.configure = intel_fake_agp_configure,
	.agp_enable = intel_fake_agp_enable,
	.cleanup = intel_gtt_cleanup,
	.tlb_flush = nullptr,
	.mask_memory = nullptr,
	.cache_flush = global_cache_flush,
	.create_gatt_table = intel_fake_agp_create_gatt_table,
	.free_gatt_table = intel_fake_agp_free_gatt_table,
	.insert_memory = intel_fake_agp_insert_entries,
	.remove_memory = intel_fake_agp_remove_entries,
	.alloc_by_type = intel_fake_agp_alloc_by_type,
	.free_by_type = intel_i810_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_alloc_pages = agp_generic_alloc_pages,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_destroy_pages = agp_generic_destroy_pages,
	.agp_type_to_mask_type = nullptr,
};
