/*
 * Intel AGP host bridges ("agpgart-intel"). A host bridge of integrated
 * graphics is first offered to the graphics translation table code, which
 * turns the oldest such chipsets into an integrated-graphics bridge; every
 * other bridge with an AGP port is driven here with the generic GATT and
 * one of nine chipset variants that differ only in how the aperture size,
 * the GATT base and the enables are programmed.
 */
#include "intel-agp.h"
#include <varno/intel-gtt.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/printk.h>

namespace {

constexpr int INTEL_APBASE = 0x10; /* BAR 0: the aperture */
constexpr int INTEL_APSIZE = 0xb4;
constexpr int INTEL_ATTBASE = 0xb8;
constexpr int INTEL_AGPCTRL = 0xb0;
constexpr int INTEL_NBXCFG = 0x50;
constexpr int INTEL_ERRSTS = 0x92;
constexpr int INTEL_I8XX_ERRSTS = 0xc8;
// Configuration space is little-endian, so this byte is the upper half of the word at INTEL_NBXCFG
// (0x50). Bit 1 here and bit 9 of that word are the same bit, which byte51_update() and
// word50_update() reach by different widths.
constexpr int INTEL_I820_RDCR = 0x51;

const struct gatt_mask intel_generic_masks[] = {{0x00000017, 0}};

// A row holds the size in MiB, the number of GATT entries, the page order of the table and the
// register value. With 4 KiB pages and 4-byte entries, 256 MiB needs 65536 entries, or 256 KiB,
// which is 64 pages and so order 6. The register value is 64 minus the size in 4 MiB units: 64 MiB
// gives 64 - 16 = 48.
const struct aper_size_info_16 intel_generic_sizes[] = {
	{256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
	{16, 4096, 2, 60},  {8, 2048, 1, 62},    {4, 1024, 0, 63},
};

// The same values as the generic table in the 8-bit row type, because these variants read and
// write INTEL_APSIZE as a byte. The row type must agree with the fetch, configure and cleanup
// functions that cast current_size and previous_size back to it.
const struct aper_size_info_8 intel_8xx_sizes[] = {
	{256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
	{16, 4096, 2, 60},  {8, 2048, 1, 62},    {4, 1024, 0, 63},
};

// Sizes below 32 MiB are absent, so a register value such as 60, which the 8xx table takes as 16
// MiB, finds no row here and the fetch returns 0.
const struct aper_size_info_8 intel_830mp_sizes[] = {
	{256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
};

// The register values are bit 3 alone, 0 or 8, and so match only after intel_815_fetch_size() has
// masked the other bits away.
const struct aper_size_info_8 intel_815_sizes[] = {
	{64, 16384, 4, 0}, {32, 8192, 3, 8},
};

/* The first row of the default bridge's table whose register value is `value`; its size, or 0. */
template <typename Row> int take_size_row(unsigned int value)
{
	auto *rows = static_cast<const Row *>(agp_bridge->driver->aperture_sizes);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
		// The comparison is exact: a stray bit in the value read makes every row miss.
		if (rows[i].size_value == value) {
			// Both pointers start at the size found in the register. The configure functions write
			// current_size, and the cleanup functions write previous_size back. The cast is needed
			// because the bridge's pointers are not const; the rows themselves are only read here.
			agp_bridge->previous_size = agp_bridge->current_size = const_cast<Row *>(rows + i);
			agp_bridge->aperture_size_idx = i;
			return rows[i].size;
		}
	}
	// On a miss the bridge's size pointers and index keep whatever they held before, so they must
	// not be used after a result of 0.
	return 0;
}

int intel_fetch_size(void)
{
	u16 temp;
	pci_read_config_word(agp_bridge->dev, INTEL_APSIZE, &temp);
	return take_size_row<aper_size_info_16>(temp);
}

int intel_8xx_fetch_size(void)
{
	u8 temp;
	pci_read_config_byte(agp_bridge->dev, INTEL_APSIZE, &temp);
	return take_size_row<aper_size_info_8>(temp);
}

int intel_815_fetch_size(void)
{
	/* Only bit 3 sizes the 815's aperture. */
	u8 temp;
	pci_read_config_byte(agp_bridge->dev, INTEL_APSIZE, &temp);
	return take_size_row<aper_size_info_8>(temp & (1u << 3));
}

// Works only for variants with an 8-bit size table, and only once a fetch has set current_size:
// the pointer carries no type of its own.
u8 current_value_8(void) { return static_cast<const struct aper_size_info_8 *>(agp_bridge->current_size)->size_value; }
u8 previous_value_8(void)
{
	return static_cast<const struct aper_size_info_8 *>(agp_bridge->previous_size)->size_value;
}

// The base comes from the PCI core's resource 0 and not from the register, so it also covers an
// aperture that the probe has just had placed.
void set_aperture(void)
{
	agp_bridge->gart_bus_addr = static_cast<unsigned long>(pci_resource_start(agp_bridge->dev, 0));
}

// The register takes 32 bits of the address, so this relies on a GATT below 4 GiB.
void set_gatt(void)
{
	pci_write_config_dword(agp_bridge->dev, INTEL_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr));
}

// Bits are cleared before others are set, so a bit named in both arguments ends up set, and bits
// named in neither keep their value. With 0x0400 in the register, clearing bit 10 and setting bit
// 9 leaves 0x0200.
void word50_update(u16 clear, u16 set)
{
	u16 temp;
	pci_read_config_word(agp_bridge->dev, INTEL_NBXCFG, &temp);
	pci_write_config_word(agp_bridge->dev, INTEL_NBXCFG, static_cast<u16>((temp & ~clear) | set));
}

void byte51_update(u8 clear, u8 set)
{
	u8 temp;
	pci_read_config_byte(agp_bridge->dev, INTEL_I820_RDCR, &temp);
	pci_write_config_byte(agp_bridge->dev, INTEL_I820_RDCR, static_cast<u8>((temp & ~clear) | set));
}

// Needs current_size from an earlier fetch. The size and the GATT address are programmed before
// word 0x50 is touched, so that bit 9, the bit intel_cleanup() clears first, is raised only when
// the table address is in place.
int intel_configure(void)
{
	auto *current_size = static_cast<const struct aper_size_info_16 *>(agp_bridge->current_size);
	pci_write_config_word(agp_bridge->dev, INTEL_APSIZE, current_size->size_value);
	set_aperture();
	set_gatt();
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x00002280);
	word50_update(1u << 10, 1u << 9);
	pci_write_config_byte(agp_bridge->dev, INTEL_ERRSTS, 7);
	return 0;
}

int intel_815_configure(void)
{
	/* The 815 keeps the GATT's address in bits 12-28: the table must sit below 512 MiB. */
	if (agp_bridge->gatt_bus_addr & ~0x1ffffffful) {
		pr_emerg("agpgart: gatt bus addr too high");
		return -EINVAL;
	}
	pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, current_value_8());
	set_aperture();
	u32 addr;
	pci_read_config_dword(agp_bridge->dev, INTEL_ATTBASE, &addr);
	// Bits 29-31 of the register survive and the old address is wiped; the check above guarantees
	// that the new address has no bits up there. For example, 0xe0001000 in the register and a
	// GATT at 0x01f40000 give 0xe1f40000.
	addr &= 0xe0000000u;
	addr |= static_cast<u32>(agp_bridge->gatt_bus_addr);
	pci_write_config_dword(agp_bridge->dev, INTEL_ATTBASE, addr);
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0);
	// Sets the same bit as bit 9 of word 0x50, which is why this variant can share
	// intel_8xx_cleanup().
	byte51_update(0, 1u << 1);
	return 0;
}

/* The steps the 8xx variants share: size, aperture, GATT, control register cleared. */
void i8xx_common(void)
{
	pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, current_value_8());
	set_aperture();
	set_gatt();
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0);
}

// Raises the enable through byte 0x51, and intel_820_cleanup() drops it the same way.
int intel_820_configure(void)
{
	i8xx_common();
	byte51_update(0, 1u << 1);
	pci_write_config_word(agp_bridge->dev, INTEL_I8XX_ERRSTS, 0x001c);
	return 0;
}

int intel_830mp_configure(void)
{
	i8xx_common();
	word50_update(0, 1u << 9);
	pci_write_config_word(agp_bridge->dev, INTEL_ERRSTS, 0x001c);
	return 0;
}

/* 840, 850 and 860: the GART enable in word 0x50, then the error-status value of the chipset. */
int i8xx_word50_configure(u16 errsts)
{
	i8xx_common();
	word50_update(0, 1u << 9);
	pci_write_config_word(agp_bridge->dev, INTEL_I8XX_ERRSTS, errsts);
	return 0;
}

int intel_840_configure(void) { return i8xx_word50_configure(0xc000); }
int intel_850_configure(void) { return i8xx_word50_configure(0x001c); }
int intel_860_configure(void) { return i8xx_word50_configure(0xf700); }

// The shared i8xx_common() is not used because the aperture base needs its own handling between
// the size and the GATT. On the first run apbase_config is 0 and the base is taken from the PCI
// resource and remembered; on later runs the remembered base is written to BAR 0, and
// gart_bus_addr stays as the first run set it.
int intel_845_configure(void)
{
	pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, current_value_8());
	/* The aperture base found first is put back on later configurations (resume). */
	if (agp_bridge->apbase_config != 0) {
		pci_write_config_dword(agp_bridge->dev, INTEL_APBASE, agp_bridge->apbase_config);
	} else {
		set_aperture();
		agp_bridge->apbase_config = static_cast<u32>(agp_bridge->gart_bus_addr);
	}
	set_gatt();
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0);
	byte51_update(0, 1u << 1);
	pci_write_config_word(agp_bridge->dev, INTEL_I8XX_ERRSTS, 0x001c);
	return 0;
}

// The shared steps and the enable only; this variant writes no error-status register.
int intel_7505_configure(void)
{
	i8xx_common();
	word50_update(0, 1u << 9);
	return 0;
}

// Undoes intel_configure() in reverse: translation goes off first, and only then is the aperture
// returned to the size found by the fetch. The cast to the 16-bit row ties this function to
// intel_generic_sizes.
void intel_cleanup(void)
{
	auto *previous_size = static_cast<const struct aper_size_info_16 *>(agp_bridge->previous_size);
	word50_update(1u << 9, 0);
	pci_write_config_word(agp_bridge->dev, INTEL_APSIZE, previous_size->size_value);
}

// Also serves the 815 and 845 variants. They set their enable through byte 0x51, but that is the
// bit cleared here as bit 9 of the word.
void intel_8xx_cleanup(void)
{
	word50_update(1u << 9, 0);
	pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, previous_value_8());
}

void intel_820_cleanup(void)
{
	byte51_update(1u << 1, 0);
	pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, previous_value_8());
}

// The two values differ in bit 7 alone, which is dropped and raised again. The last write leaves
// 0x2280, the value intel_configure() programmed. The memory block is ignored, so the pulse is the
// same for each request.
void intel_tlbflush(struct agp_memory *)
{
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x2200);
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x2280);
}

// Pulses bit 7 as the generic variant does, but by read-modify-write, so the other control bits
// are kept rather than replaced by a constant.
void intel_8xx_tlbflush(struct agp_memory *)
{
	u32 temp;
	pci_read_config_dword(agp_bridge->dev, INTEL_AGPCTRL, &temp);
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, temp & ~(1u << 7));
	pci_read_config_dword(agp_bridge->dev, INTEL_AGPCTRL, &temp);
	pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, temp | (1u << 7));
}

// No register is touched for the 820; the empty function fills the slot in its operation table.
void intel_820_tlbflush(struct agp_memory *) {}

// The sizes argument must be the array itself: the row count comes from sizeof, which on a pointer
// would give a wrong number. For intel_815_sizes it yields 2. The kind must name the row type of
// that array, since the functions passed beside it cast to that type without a check.
#define INTEL_TABLE(sizes, kind, fetch, conf, clean, tlb)                                                   \
	{                                                                                                    \
		.owner = nullptr, .aperture_sizes = (sizes),                                                  \
		.num_aperture_sizes = static_cast<int>(sizeof(sizes) / sizeof((sizes)[0])), .size_type = (kind), \
		.cant_use_aperture = false, .needs_scratch_page = true, .masks = intel_generic_masks,        \
		.fetch_size = (fetch), .configure = (conf), .agp_enable = agp_generic_enable,                \
		.cleanup = (clean), .tlb_flush = (tlb), .mask_memory = agp_generic_mask_memory,               \
		.cache_flush = global_cache_flush, .create_gatt_table = agp_generic_create_gatt_table,        \
		.free_gatt_table = agp_generic_free_gatt_table, .insert_memory = agp_generic_insert_memory,   \
		.remove_memory = agp_generic_remove_memory, .alloc_by_type = agp_generic_alloc_by_type,       \
		.free_by_type = agp_generic_free_by_type, .agp_alloc_page = agp_generic_alloc_page,           \
		.agp_alloc_pages = agp_generic_alloc_pages, .agp_destroy_page = agp_generic_destroy_page,     \
		.agp_destroy_pages = agp_generic_destroy_pages,                                               \
		.agp_type_to_mask_type = agp_generic_type_to_mask_type,                                       \
	}

constinit const struct agp_bridge_driver intel_generic_driver = INTEL_TABLE(
	intel_generic_sizes, U16_APER_SIZE, intel_fetch_size, intel_configure, intel_cleanup, intel_tlbflush);
constinit const struct agp_bridge_driver intel_815_driver = INTEL_TABLE(
	intel_815_sizes, U8_APER_SIZE, intel_815_fetch_size, intel_815_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_820_driver = INTEL_TABLE(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_820_configure, intel_820_cleanup, intel_820_tlbflush);
constinit const struct agp_bridge_driver intel_830mp_driver = INTEL_TABLE(
	intel_830mp_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_830mp_configure, intel_8xx_cleanup,
	intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_840_driver = INTEL_TABLE(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_840_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_845_driver = INTEL_TABLE(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_845_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_850_driver = INTEL_TABLE(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_850_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_860_driver = INTEL_TABLE(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_860_configure, intel_8xx_cleanup, intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_7505_driver = INTEL_TABLE(
	intel_8xx_sizes, U8_APER_SIZE, intel_8xx_fetch_size, intel_7505_configure, intel_8xx_cleanup, intel_8xx_tlbflush);

struct intel_agp_driver_description {
	unsigned int chip_id;
	const char *name;
	const struct agp_bridge_driver *driver;
};

// Searched by the host bridge's device ID. An ID that is in agp_intel_pci_table but not here, such
// as 0x1237 or 0x7120, is driven only if intel_gmch_probe() accepts it; otherwise the probe
// refuses it.
constexpr struct intel_agp_driver_description intel_agp_chipsets[] = {
	{0x7180, "440LX", &intel_generic_driver},
	{0x7190, "440BX", &intel_generic_driver},
	{0x71a0, "440GX", &intel_generic_driver},
	{0x1130, "i815", &intel_815_driver},
	{0x2500, "i820", &intel_820_driver},
	{0x2501, "i820", &intel_820_driver},
	{0x3575, "830M", &intel_830mp_driver},
	{0x1a21, "i840", &intel_840_driver},
	{0x1a30, "i845", &intel_845_driver},
	{0x2560, "845G", &intel_845_driver},
	{0x2530, "i850", &intel_850_driver},
	{0x358c, "854", &intel_845_driver},
	{0x3340, "855PM", &intel_845_driver},
	{0x3580, "855GM", &intel_845_driver},
	{0x2531, "i860", &intel_860_driver},
	{0x2570, "865", &intel_845_driver},
	{0x2578, "i875", &intel_845_driver},
	{0x2550, "E7505", &intel_7505_driver},
	{0x255d, "E7205", &intel_7505_driver},
};

// The bridge record allocated here has to be disposed of on each failing path: by agp_put_bridge()
// before registration is tried, and by the failed agp_add_bridge() itself afterwards.
int agp_intel_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	u8 cap_ptr = static_cast<u8>(pci_find_capability(pdev, PCI_CAP_ID_AGP));
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	bridge->capndx = cap_ptr;

	// A non-zero result means that the bridge's driver, device and private data are already filled
	// in and that a reference on the graphics table is held, which a failed registration has to
	// give back.
	if (intel_gmch_probe(pdev, nullptr, bridge)) {
		pci_set_drvdata(pdev, bridge);
		int err = agp_add_bridge(bridge);
		if (err) {
			/* The record is gone with the failed registration; so is this bridge's hold on the table. */
			pci_set_drvdata(pdev, nullptr);
			intel_gmch_remove();
		}
		return err;
	}

	const struct intel_agp_driver_description *row = nullptr;
	for (const auto &d : intel_agp_chipsets) {
		if (pdev->device == d.chip_id) {
			row = &d;
			break;
		}
	}
	if (!row) {
		// A host bridge without an AGP port is turned away silently; the warning is kept for one
		// that has a port but no row.
		if (cap_ptr)
			dev_warn(&pdev->dev, "unsupported Intel chipset [%04x/%04x]\n", pdev->vendor, pdev->device);
		agp_put_bridge(bridge);
		return -ENODEV;
	}

	bridge->driver = row->driver;
	bridge->dev = pdev;
	bridge->dev_private_data = nullptr;
	dev_info(&pdev->dev, "Intel %s Chipset\n", row->name);

	/* A firmware that left the aperture unplaced: place it before the function is enabled. */
	if (pci_resource_len(pdev, 0) && !pci_resource_start(pdev, 0)) {
		if (pci_assign_resource(pdev, 0)) {
			dev_err(&pdev->dev, "can't assign resource 0\n");
			agp_put_bridge(bridge);
			return -ENODEV;
		}
	}
	if (pci_enable_device(pdev)) {
		dev_err(&pdev->dev, "can't enable PCI device\n");
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	// Offset 4 of the AGP capability is its status register. Without a capability cap_ptr is 0 and
	// the read would hit an unrelated register, so mode is left alone.
	if (cap_ptr)
		pci_read_config_dword(pdev, bridge->capndx + 4, &bridge->mode);
	pci_set_drvdata(pdev, bridge);
	// As in the graphics branch, a failed registration has already disposed of the record. Only
	// the stored pointer is cleared; a further agp_put_bridge() would release it twice.
	int err = agp_add_bridge(bridge);
	if (err)
		pci_set_drvdata(pdev, nullptr);
	return err;
}

void agp_intel_remove(struct pci_dev *pdev)
{
	auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
	/* Only an integrated-graphics bridge holds a reference on the table; a graphics driver may hold others. */
	bool holds_gtt = bridge->driver == &intel_fake_agp_driver;
	// Removal comes before intel_gmch_remove(), because the integrated bridge's cleanup,
	// intel_gtt_cleanup(), expects this driver's reference to be still counted. The bridge record
	// is put last.
	agp_remove_bridge(bridge);
	if (holds_gtt)
		intel_gmch_remove();
	agp_put_bridge(bridge);
}

// Runs the variant's configure again with the size chosen at probe time; no fetch is repeated. For
// the 845 variant this is the run that puts the remembered aperture base back.
int agp_intel_resume(struct device *dev)
{
	auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(to_pci_dev(dev)));
	bridge->driver->configure();
	return 0;
}

// The full class mask demands class 0x060000 exactly, a PCI host bridge, so another function with
// the same device ID does not match.
#define ID(x) {.vendor = 0x8086, .device = (x), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
	       .class_ = 0x060000, .class_mask = ~0u, .driver_data = 0}

constinit const struct pci_device_id agp_intel_pci_table[] = {
	ID(0x1237), ID(0x7180), ID(0x7190), ID(0x71a0), ID(0x7120), ID(0x7122), ID(0x7124), ID(0x1130), ID(0x2500),
	ID(0x2501), ID(0x3575), ID(0x1a21), ID(0x1a30), ID(0x2560), ID(0x2530), ID(0x358c), ID(0x3340), ID(0x3580),
	ID(0x2531), ID(0x2570), ID(0x2578), ID(0x2550), ID(0x255d), ID(0x2588), ID(0x2580), ID(0x2590), ID(0x2770),
	ID(0x27a0), ID(0x27ac), ID(0xa010), ID(0xa000), ID(0x2970), ID(0x2980), ID(0x2990), ID(0x29a0), ID(0x2a00),
	ID(0x2a10), ID(0x29c0), ID(0x29b0), ID(0x29d0), ID(0x2a40), ID(0x2e00), ID(0x2e10), ID(0x2e20), ID(0x2e30),
	ID(0x2e40), ID(0x2e90), ID(0x0040), ID(0x0069), ID(0x0044), ID(0x0062), ID(0x006a),
	{},
};
// Counts the 52 IDs plus the empty terminator, so a change to the table must change this number
// too.
static_assert(sizeof(agp_intel_pci_table) / sizeof(agp_intel_pci_table[0]) == 52 + 1);

constinit const struct dev_pm_ops agp_intel_pm_ops = {
	.resume = agp_intel_resume,
};

} // namespace

struct pci_driver agp_intel_pci_driver = {
	.node = {},
	.name = "agpgart-intel",
	.id_table = agp_intel_pci_table,
	.probe = agp_intel_probe,
	.remove = agp_intel_remove,
	.driver = {.name = "agpgart-intel", .pm = &agp_intel_pm_ops},
};

namespace {

int __init agp_intel_init(void)
{
	return agp_register_bridge_driver(&agp_intel_pci_driver);
}
device_initcall(agp_intel_init);

} // namespace
