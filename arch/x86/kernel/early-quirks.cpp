/*
 * Chipset fixes that cannot wait for the PCI subsystem: timer overrides to
 * ignore, a GART that must stay off, broken interrupt remapping, a missed
 * HyperTransport setting, graphics memory the firmware took from RAM
 * without reserving it, an HPET not to trust and a wireless card the
 * firmware left running. setup_arch walks the buses once through the early
 * configuration accessors and runs every matching row of early_qrk.
 */
#include <varno/types.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/acpi.h>
#include <varno/early_ioremap.h>
#include <varno/pci.h>
#include <asm/acpi.h>
#include <asm/e820.h>
#include <asm/early-quirks.h>
#include <asm/gart.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/pci-direct.h>
#include <asm/setup.h>

namespace {

constexpr u64 KB(u64 n) { return n << 10; }
constexpr u64 MB(u64 n) { return n << 20; }

/* Early configuration cycles, addressed the way the quirks are given them. */
const struct early_quirk_ops &ops() { return *early_quirk_ops; }
u32 cfg_read32(int bus, int slot, int func, int off)
{
	return ops().read32(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(func), static_cast<u8>(off));
}
u16 cfg_read16(int bus, int slot, int func, int off)
{
	return ops().read16(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(func), static_cast<u8>(off));
}
u8 cfg_read8(int bus, int slot, int func, int off)
{
	return ops().read8(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(func), static_cast<u8>(off));
}
void cfg_write32(int bus, int slot, int func, int off, u32 val)
{
	ops().write32(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(func), static_cast<u8>(off), val);
}
void cfg_write16(int bus, int slot, int func, int off, u16 val)
{
	ops().write16(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(func), static_cast<u8>(off), val);
}
void cfg_write8(int bus, int slot, int func, int off, u8 val)
{
	ops().write8(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(func), static_cast<u8>(off), val);
}

void print_timer_override_skipped()
{
	pr_info("Ignoring ACPI timer override.\n");
	pr_info("If you got timer trouble try acpi_use_timer_override\n");
}

int __init nvidia_hpet_check(struct acpi_table_header *)
{
	return 0;
}

/* The hardware behind the accessors. */

u8 hw_pm_index_read(u8 index)
{
	outb(index, 0xcd6);
	return inb(0xcd7);
}

bool __init hw_hpet_table_present()
{
	return acpi_table_parse("HPET", nvidia_hpet_check) == 0;
}

void *__init hw_iomap(u64 phys, unsigned long size)
{
	return early_ioremap(phys, size);
}

void __init hw_iounmap(void *addr, unsigned long size)
{
	early_iounmap(addr, size);
}

u32 hw_mmio_read32(const void *addr)
{
	return readl(addr);
}

void hw_mmio_write32(u32 val, void *addr)
{
	writel(val, addr);
}

} // namespace

extern "C" {

constinit const struct early_quirk_ops early_quirk_hw_ops = {
	.read32 = read_pci_config,
	.read16 = read_pci_config_16,
	.read8 = read_pci_config_byte,
	.write32 = write_pci_config,
	.write16 = write_pci_config_16,
	.write8 = write_pci_config_byte,
	.pm_index_read = hw_pm_index_read,
	.hpet_table_present = hw_hpet_table_present,
	.iomap = hw_iomap,
	.iounmap = hw_iounmap,
	.mmio_read32 = hw_mmio_read32,
	.mmio_write32 = hw_mmio_write32,
};

constinit const struct early_quirk_ops *early_quirk_ops = &early_quirk_hw_ops;

} // extern "C"

namespace {

/*
 * NVIDIA chipsets wire the timer straight to pin 0 although their firmware
 * says otherwise; boards with an HPET table have that fixed. Only the root
 * bridges count, not the bridges of NVIDIA graphics cards further down.
 */
void __init nvidia_bugs(int bus, int, int)
{
	if (bus)
		return;
	if (acpi_use_timer_override)
		return;
	if (!ops().hpet_table_present()) {
		acpi_skip_timer_override = 1;
		pr_info("Nvidia board detected. Ignoring ACPI timer override.\n");
		pr_info("If you got timer trouble try acpi_use_timer_override\n");
	}
}

/* VIA bridges corrupt GART transfers: keep the aperture off when it would matter. */
void __init via_bugs(int, int, int)
{
	constexpr unsigned long MAX_DMA32_PFN = 1UL << (32 - PAGE_SHIFT);

	if ((max_pfn > MAX_DMA32_PFN || force_iommu) && !gart_iommu_aperture_allowed) {
		pr_info("Looks like a VIA chipset. Disabling IOMMU. Override with iommu=allowed\n");
		gart_iommu_aperture_disabled = 1;
	}
}

/* Extended APIC ids on HyperTransport need the matching broadcast, which firmware may forget. */
void __init fix_hypertransport_config(int bus, int slot, int func)
{
	constexpr u32 HT_EXT_APIC_ID = 1u << 18;
	constexpr u32 HT_EXT_APIC_BROADCAST = 1u << 17;

	u32 htcfg = cfg_read32(bus, slot, func, 0x68);
	if (!(htcfg & HT_EXT_APIC_ID))
		return;
	pr_info("Detected use of extended apic ids on hypertransport bus\n");
	if (htcfg & HT_EXT_APIC_BROADCAST)
		return;
	pr_info("Enabling hypertransport extended apic interrupt broadcast\n");
	pr_info("Note this is a bios bug, please contact your hw vendor\n");
	cfg_write32(bus, slot, func, 0x68, htcfg | HT_EXT_APIC_BROADCAST);
}

/* SB4x0: make the revision readable, then read it. */
u32 __init ati_ixp4x0_rev(int bus, int slot, int func)
{
	u8 b = cfg_read8(bus, slot, func, 0xac);
	cfg_write8(bus, slot, func, 0xac, static_cast<u8>(b & ~(1u << 5)));
	u32 d = cfg_read32(bus, slot, func, 0x70);
	cfg_write32(bus, slot, func, 0x70, d | 1u << 8);
	return cfg_read32(bus, slot, func, PCI_REVISION_ID) & 0xff;
}

void __init ati_bugs(int bus, int slot, int func)
{
	if (acpi_use_timer_override)
		return;

	u32 rev = ati_ixp4x0_rev(bus, slot, func);
	bool skip = false;
	if (rev < 0x82)
		skip = true;
	else if (!(ops().pm_index_read(0x72) & 0x2))
		skip = true; /* IRQ0 is not swapped to pin 2 */
	if (!skip)
		return;
	acpi_skip_timer_override = 1;
	pr_info("SB4X0 revision 0x%x\n", rev);
	print_timer_override_skipped();
}

/* SB600, SB700, SB800. */
void __init ati_bugs_contd(int bus, int slot, int func)
{
	u32 rev = cfg_read32(bus, slot, func, PCI_REVISION_ID) & 0xff;
	if (rev >= 0x40) {
		acpi_fix_pin2_polarity = 1;
		return;
	}
	if (rev >= 0x39)
		return;
	if (acpi_use_timer_override)
		return;
	if (cfg_read32(bus, slot, func, 0x64) & (1u << 14))
		return;
	acpi_skip_timer_override = 1;
	pr_info("SB600 revision 0x%x\n", rev);
	print_timer_override_skipped();
}

/* Early steppings of these Intel chipsets remap interrupts wrongly. */
void __init intel_remapping_check(int bus, int slot, int func)
{
	u16 device = cfg_read16(bus, slot, func, PCI_DEVICE_ID);
	u8 revision = cfg_read8(bus, slot, func, PCI_REVISION_ID);

	if (revision <= 0x13 || (device == 0x3405 && revision == 0x22))
		set_irq_remapping_broken();
}

void __init force_disable_hpet(int, int, int)
{
	boot_hpet_disable = true;
	pr_info("x86/hpet: Will disable the HPET for this platform because it's not reliable\n");
}

/* Stolen memory: the host bridge's registers, or the graphics device's own. */

constexpr int I830_GMCH_CTRL = 0x52;
constexpr int I830_DRB3 = 0x63;
constexpr int I830_ESMRAMC = 0x91;
constexpr int I845_ESMRAMC = 0x9e;
constexpr int I85X_DRB3 = 0x43;
constexpr int I85X_ESMRAMC = 0x61;
constexpr int I865_TOUD = 0xc4;
constexpr int SNB_GMCH_CTRL = 0x50;
constexpr int INTEL_BSM = 0x5c;
constexpr u8 TSEG_ENABLE = 1u << 0;

u64 __init i830_tseg_size()
{
	u8 esmramc = cfg_read8(0, 0, 0, I830_ESMRAMC);
	if (!(esmramc & TSEG_ENABLE))
		return 0;
	return (esmramc & (1u << 1)) ? MB(1) : KB(512);
}

u64 __init i845_tseg_size()
{
	u8 esmramc = cfg_read8(0, 0, 0, I845_ESMRAMC);
	if (!(esmramc & TSEG_ENABLE))
		return 0;
	switch ((esmramc >> 1) & 3) {
	case 2:
		return KB(512);
	case 3:
		return MB(1);
	}
	pr_warn("Unknown ESMRAMC value: %x!\n", esmramc);
	return 0;
}

u64 __init i85x_tseg_size()
{
	return (cfg_read8(0, 0, 0, I85X_ESMRAMC) & TSEG_ENABLE) ? MB(1) : 0;
}

u64 __init i830_mem_size()
{
	return static_cast<u64>(cfg_read8(0, 0, 0, I830_DRB3)) * MB(32);
}

u64 __init i85x_mem_size()
{
	return static_cast<u64>(cfg_read8(0, 0, 1, I85X_DRB3)) * MB(32);
}

u64 __init i830_stolen_base(int, int, int, u64 size)
{
	return i830_mem_size() - i830_tseg_size() - size;
}

u64 __init i845_stolen_base(int, int, int, u64 size)
{
	return i830_mem_size() - i845_tseg_size() - size;
}

u64 __init i85x_stolen_base(int, int, int, u64 size)
{
	return i85x_mem_size() - i85x_tseg_size() - size;
}

u64 __init i865_stolen_base(int, int, int, u64)
{
	return (static_cast<u64>(cfg_read16(0, 0, 0, I865_TOUD)) << 16) + i845_tseg_size();
}

u64 __init gen3_stolen_base(int bus, int slot, int func, u64)
{
	return cfg_read32(bus, slot, func, INTEL_BSM) & 0xfff00000u;
}

u64 __init i830_stolen_size(int, int, int)
{
	u16 gmch_ctrl = cfg_read16(0, 0, 0, I830_GMCH_CTRL);
	switch (gmch_ctrl & 0x70) {
	case 0x10:
		return 0; /* the device has local memory */
	case 0x20:
		return KB(512);
	case 0x30:
		return MB(1);
	case 0x40:
		return MB(8);
	}
	pr_warn("Unknown GMCH_CTRL value: %x!\n", gmch_ctrl);
	return 0;
}

u64 __init gen3_stolen_size(int, int, int)
{
	u16 gmch_ctrl = cfg_read16(0, 0, 0, I830_GMCH_CTRL);
	switch (gmch_ctrl & 0xf0) {
	case 0x10:
		return MB(1);
	case 0x20:
		return MB(4);
	case 0x30:
		return MB(8);
	case 0x40:
		return MB(16);
	case 0x50:
		return MB(32);
	case 0x60:
		return MB(48);
	case 0x70:
		return MB(64);
	case 0x80:
		return MB(128);
	case 0x90:
		return MB(256);
	case 0xa0:
		return MB(96);
	case 0xb0:
		return MB(160);
	case 0xc0:
		return MB(224);
	case 0xd0:
		return MB(352);
	}
	pr_warn("Unknown GMCH_CTRL value: %x!\n", gmch_ctrl);
	return 0;
}

u64 __init gen6_stolen_size(int bus, int slot, int func)
{
	u16 gmch_ctrl = cfg_read16(bus, slot, func, SNB_GMCH_CTRL);
	return ((gmch_ctrl >> 3) & 0x1f) * MB(32);
}

u64 __init gen8_stolen_size(int bus, int slot, int func)
{
	u16 gmch_ctrl = cfg_read16(bus, slot, func, SNB_GMCH_CTRL);
	return ((gmch_ctrl >> 8) & 0xff) * MB(32);
}

u64 __init chv_stolen_size(int bus, int slot, int func)
{
	u16 gmch_ctrl = cfg_read16(bus, slot, func, SNB_GMCH_CTRL);
	u64 gms = (gmch_ctrl >> 3) & 0x1f;
	if (gms <= 0x10)
		return gms * MB(32);
	if (gms <= 0x16)
		return (gms - 0x0f) * MB(4);
	return (gms - 0x0e) * MB(4);
}

u64 __init gen9_stolen_size(int bus, int slot, int func)
{
	u16 gmch_ctrl = cfg_read16(bus, slot, func, SNB_GMCH_CTRL);
	u64 gms = (gmch_ctrl >> 8) & 0xff;
	if (gms < 0xf0)
		return gms * MB(32);
	return (gms - 0xef) * MB(4);
}

constexpr struct intel_early_ops i830_early_ops = { i830_stolen_size, i830_stolen_base };
constexpr struct intel_early_ops i845_early_ops = { i830_stolen_size, i845_stolen_base };
constexpr struct intel_early_ops i85x_early_ops = { gen3_stolen_size, i85x_stolen_base };
constexpr struct intel_early_ops i865_early_ops = { gen3_stolen_size, i865_stolen_base };
constexpr struct intel_early_ops gen3_early_ops = { gen3_stolen_size, gen3_stolen_base };
constexpr struct intel_early_ops gen6_early_ops = { gen6_stolen_size, gen3_stolen_base };
constexpr struct intel_early_ops gen8_early_ops = { gen8_stolen_size, gen3_stolen_base };
constexpr struct intel_early_ops chv_early_ops = { chv_stolen_size, gen3_stolen_base };
constexpr struct intel_early_ops gen9_early_ops = { gen9_stolen_size, gen3_stolen_base };

/* An Intel display function (any 0x03 class) and how to find its stolen memory. */
struct intel_early_id {
	u32 vendor, device, class_, class_mask;
	const struct intel_early_ops *ops;
};

#define INTEL_VGA(id, o) { 0x8086, (id), 0x030000, 0xff0000, &(o) }
/* Sandybridge-style families: the same fifteen ids under each prefix. */
#define INTEL_GEN6_FAMILY(p)                                                                    \
	INTEL_VGA((p) << 8 | 0x02, gen6_early_ops), INTEL_VGA((p) << 8 | 0x06, gen6_early_ops),     \
		INTEL_VGA((p) << 8 | 0x0a, gen6_early_ops), INTEL_VGA((p) << 8 | 0x0b, gen6_early_ops), \
		INTEL_VGA((p) << 8 | 0x0e, gen6_early_ops), INTEL_VGA((p) << 8 | 0x12, gen6_early_ops), \
		INTEL_VGA((p) << 8 | 0x16, gen6_early_ops), INTEL_VGA((p) << 8 | 0x1a, gen6_early_ops), \
		INTEL_VGA((p) << 8 | 0x1b, gen6_early_ops), INTEL_VGA((p) << 8 | 0x1e, gen6_early_ops), \
		INTEL_VGA((p) << 8 | 0x22, gen6_early_ops), INTEL_VGA((p) << 8 | 0x26, gen6_early_ops), \
		INTEL_VGA((p) << 8 | 0x2a, gen6_early_ops), INTEL_VGA((p) << 8 | 0x2b, gen6_early_ops), \
		INTEL_VGA((p) << 8 | 0x2e, gen6_early_ops)
#define INTEL_GEN8_FAMILY(base)                                                                   \
	INTEL_VGA((base) + 0x2, gen8_early_ops), INTEL_VGA((base) + 0x6, gen8_early_ops),             \
		INTEL_VGA((base) + 0xa, gen8_early_ops), INTEL_VGA((base) + 0xb, gen8_early_ops),     \
		INTEL_VGA((base) + 0xd, gen8_early_ops), INTEL_VGA((base) + 0xe, gen8_early_ops)

constexpr struct intel_early_id intel_early_ids[] = {
	INTEL_VGA(0x3577, i830_early_ops),
	INTEL_VGA(0x2562, i845_early_ops),
	INTEL_VGA(0x3582, i85x_early_ops),
	INTEL_VGA(0x358e, i85x_early_ops),
	INTEL_VGA(0x2572, i865_early_ops),
	/* gen3 and gen4 */
	INTEL_VGA(0x2582, gen3_early_ops),
	INTEL_VGA(0x258a, gen3_early_ops),
	INTEL_VGA(0x2592, gen3_early_ops),
	INTEL_VGA(0x2772, gen3_early_ops),
	INTEL_VGA(0x27a2, gen3_early_ops),
	INTEL_VGA(0x27ae, gen3_early_ops),
	INTEL_VGA(0xa001, gen3_early_ops),
	INTEL_VGA(0xa011, gen3_early_ops),
	INTEL_VGA(0x2972, gen3_early_ops),
	INTEL_VGA(0x2982, gen3_early_ops),
	INTEL_VGA(0x2992, gen3_early_ops),
	INTEL_VGA(0x29a2, gen3_early_ops),
	INTEL_VGA(0x29b2, gen3_early_ops),
	INTEL_VGA(0x29c2, gen3_early_ops),
	INTEL_VGA(0x29d2, gen3_early_ops),
	INTEL_VGA(0x2a02, gen3_early_ops),
	INTEL_VGA(0x2a12, gen3_early_ops),
	INTEL_VGA(0x2a42, gen3_early_ops),
	INTEL_VGA(0x2e02, gen3_early_ops),
	INTEL_VGA(0x2e12, gen3_early_ops),
	INTEL_VGA(0x2e22, gen3_early_ops),
	INTEL_VGA(0x2e32, gen3_early_ops),
	INTEL_VGA(0x2e42, gen3_early_ops),
	INTEL_VGA(0x2e92, gen3_early_ops),
	INTEL_VGA(0x0042, gen3_early_ops),
	INTEL_VGA(0x0046, gen3_early_ops),
	/* gen6 and gen7 */
	INTEL_VGA(0x0f30, gen6_early_ops),
	INTEL_VGA(0x0f31, gen6_early_ops),
	INTEL_VGA(0x0f32, gen6_early_ops),
	INTEL_VGA(0x0f33, gen6_early_ops),
	INTEL_VGA(0x0102, gen6_early_ops),
	INTEL_VGA(0x0106, gen6_early_ops),
	INTEL_VGA(0x010a, gen6_early_ops),
	INTEL_VGA(0x0112, gen6_early_ops),
	INTEL_VGA(0x0116, gen6_early_ops),
	INTEL_VGA(0x0122, gen6_early_ops),
	INTEL_VGA(0x0126, gen6_early_ops),
	INTEL_VGA(0x0152, gen6_early_ops),
	INTEL_VGA(0x0155, gen6_early_ops),
	INTEL_VGA(0x0156, gen6_early_ops),
	INTEL_VGA(0x0157, gen6_early_ops),
	INTEL_VGA(0x015a, gen6_early_ops),
	INTEL_VGA(0x0162, gen6_early_ops),
	INTEL_VGA(0x0166, gen6_early_ops),
	INTEL_VGA(0x016a, gen6_early_ops),
	INTEL_GEN6_FAMILY(0x04),
	INTEL_GEN6_FAMILY(0x0a),
	INTEL_GEN6_FAMILY(0x0c),
	INTEL_GEN6_FAMILY(0x0d),
	/* gen8 */
	INTEL_GEN8_FAMILY(0x1600),
	INTEL_GEN8_FAMILY(0x1610),
	INTEL_GEN8_FAMILY(0x1620),
	INTEL_GEN8_FAMILY(0x1630),
	/* Cherryview */
	INTEL_VGA(0x22b0, chv_early_ops),
	INTEL_VGA(0x22b1, chv_early_ops),
	INTEL_VGA(0x22b2, chv_early_ops),
	INTEL_VGA(0x22b3, chv_early_ops),
	/* gen9 */
	INTEL_VGA(0x1902, gen9_early_ops),
	INTEL_VGA(0x1906, gen9_early_ops),
	INTEL_VGA(0x190a, gen9_early_ops),
	INTEL_VGA(0x190b, gen9_early_ops),
	INTEL_VGA(0x190e, gen9_early_ops),
	INTEL_VGA(0x1912, gen9_early_ops),
	INTEL_VGA(0x1916, gen9_early_ops),
	INTEL_VGA(0x191a, gen9_early_ops),
	INTEL_VGA(0x191b, gen9_early_ops),
	INTEL_VGA(0x191d, gen9_early_ops),
	INTEL_VGA(0x191e, gen9_early_ops),
	INTEL_VGA(0x1921, gen9_early_ops),
	INTEL_VGA(0x1923, gen9_early_ops),
	INTEL_VGA(0x1926, gen9_early_ops),
	INTEL_VGA(0x1927, gen9_early_ops),
	INTEL_VGA(0x192a, gen9_early_ops),
	INTEL_VGA(0x192b, gen9_early_ops),
	INTEL_VGA(0x1932, gen9_early_ops),
	INTEL_VGA(0x193a, gen9_early_ops),
	INTEL_VGA(0x193b, gen9_early_ops),
	INTEL_VGA(0x193d, gen9_early_ops),
	INTEL_VGA(0x0a84, gen9_early_ops),
	INTEL_VGA(0x1a84, gen9_early_ops),
	INTEL_VGA(0x1a85, gen9_early_ops),
	INTEL_VGA(0x5a84, gen9_early_ops),
	INTEL_VGA(0x5a85, gen9_early_ops),
	INTEL_VGA(0x5902, gen9_early_ops),
	INTEL_VGA(0x5906, gen9_early_ops),
	INTEL_VGA(0x5908, gen9_early_ops),
	INTEL_VGA(0x590a, gen9_early_ops),
	INTEL_VGA(0x590b, gen9_early_ops),
	INTEL_VGA(0x590e, gen9_early_ops),
	INTEL_VGA(0x5912, gen9_early_ops),
	INTEL_VGA(0x5913, gen9_early_ops),
	INTEL_VGA(0x5915, gen9_early_ops),
	INTEL_VGA(0x5916, gen9_early_ops),
	INTEL_VGA(0x5917, gen9_early_ops),
	INTEL_VGA(0x591a, gen9_early_ops),
	INTEL_VGA(0x591b, gen9_early_ops),
	INTEL_VGA(0x591d, gen9_early_ops),
	INTEL_VGA(0x591e, gen9_early_ops),
	INTEL_VGA(0x5921, gen9_early_ops),
	INTEL_VGA(0x5923, gen9_early_ops),
	INTEL_VGA(0x5926, gen9_early_ops),
	INTEL_VGA(0x5927, gen9_early_ops),
	INTEL_VGA(0x593b, gen9_early_ops),
};
static_assert(ARRAY_SIZE(intel_early_ids) == 184);

void __init intel_graphics_stolen(int bus, int slot, int func, const struct intel_early_ops *early_ops)
{
	u64 size = early_ops->stolen_size(bus, slot, func);
	u64 base = early_ops->stolen_base(bus, slot, func, size);
	if (!size || !base)
		return;

	u64 end = base + size - 1;
	pr_info("Reserving Intel graphics memory at %pa-%pa\n", &base, &end);
	e820_add_region(base, size, E820_RESERVED);
	sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map);
}

void __init intel_graphics_quirks(int bus, int slot, int func)
{
	u16 device = cfg_read16(bus, slot, func, PCI_DEVICE_ID);
	for (const struct intel_early_id &id : intel_early_ids) {
		if (id.device != device)
			continue;
		intel_graphics_stolen(bus, slot, func, id.ops);
		return;
	}
}

/* The BCM4331's power-management control and its core's reset registers. */
constexpr int BCM4331_PM_CTRL = 0x40 + 0x04;
constexpr unsigned long BCM4331_MMIO_SIZE = 16384;
constexpr unsigned long BCMA_RESET_CTL = 0x1800;
constexpr unsigned long BCMA_RESET_ST = 0x1804;

const struct dmi_system_id apple_vendor[] = {
	{ .callback = nullptr,
	  .ident = "Apple",
	  .matches = { { .slot = DMI_SYS_VENDOR, .exact_match = 1, .substr = "Apple Inc." } },
	  .driver_data = nullptr },
	{},
};

/*
 * Apple's firmware leaves the BCM4331 running, and it writes received
 * frames into memory whatever the kernel does there: reset its core.
 */
void __init apple_airport_reset(int bus, int slot, int func)
{
	if (!dmi_check_system(apple_vendor))
		return;

	u16 pmcsr = cfg_read16(bus, slot, func, BCM4331_PM_CTRL);
	if (pmcsr & PCI_PM_CTRL_STATE_MASK) {
		cfg_write16(bus, slot, func, BCM4331_PM_CTRL, static_cast<u16>(pmcsr & ~PCI_PM_CTRL_STATE_MASK));
		mdelay(10);
		pmcsr = cfg_read16(bus, slot, func, BCM4331_PM_CTRL);
		if (pmcsr & PCI_PM_CTRL_STATE_MASK) {
			pr_err("pci 0000:%02x:%02x.%d: %s\n", bus, slot, func, "Cannot power up Apple AirPort card");
			return;
		}
	}

	u64 addr = cfg_read32(bus, slot, func, PCI_BASE_ADDRESS_0);
	addr |= static_cast<u64>(cfg_read32(bus, slot, func, PCI_BASE_ADDRESS_1)) << 32;
	addr &= ~0xfULL;

	u8 *mmio = static_cast<u8 *>(ops().iomap(addr, BCM4331_MMIO_SIZE));
	if (!mmio) {
		pr_err("pci 0000:%02x:%02x.%d: %s\n", bus, slot, func, "Cannot iomap Apple AirPort card");
		return;
	}

	pr_info("Resetting Apple AirPort card (left enabled by EFI)\n");
	for (int i = 0; i < 30 && ops().mmio_read32(mmio + BCMA_RESET_ST); i++)
		udelay(10);

	ops().mmio_write32(1, mmio + BCMA_RESET_CTL);
	ops().mmio_read32(mmio + BCMA_RESET_CTL);
	udelay(1);
	ops().mmio_write32(0, mmio + BCMA_RESET_CTL);
	ops().mmio_read32(mmio + BCMA_RESET_CTL);
	udelay(10);

	ops().iounmap(mmio, BCM4331_MMIO_SIZE);
}

/* One function: its quirks, the bus behind it; false when the slot has no more functions. */
bool __init check_dev_quirk(int bus, int slot, int func)
{
	u16 class_ = cfg_read16(bus, slot, func, PCI_CLASS_DEVICE);
	if (class_ == 0xffff)
		return false;

	u16 vendor = cfg_read16(bus, slot, func, PCI_VENDOR_ID);
	u16 device = cfg_read16(bus, slot, func, PCI_DEVICE_ID);
	for (struct chipset *q = early_qrk; q->f; q++) {
		if (q->vendor != PCI_ANY_ID && q->vendor != vendor)
			continue;
		if (q->device != PCI_ANY_ID && q->device != device)
			continue;
		if ((q->class_ ^ class_) & q->class_mask)
			continue;
		if ((q->flags & QFLAG_DONE) != QFLAG_DONE)
			q->f(bus, slot, func);
		q->flags |= QFLAG_APPLIED;
	}

	u8 type = cfg_read8(bus, slot, func, PCI_HEADER_TYPE);
	if ((type & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
		int sec = cfg_read8(bus, slot, func, PCI_SECONDARY_BUS);
		/* A bus numbered at or below this one was walked already, or is bogus. */
		if (sec > bus)
			early_pci_scan_bus(sec);
	}
	return (type & 0x80) != 0;
}

} // namespace

extern "C" {

constinit struct chipset early_qrk[] = {
	{ 0x10de, PCI_ANY_ID, 0x0604, PCI_ANY_ID, QFLAG_APPLY_ONCE, nvidia_bugs },
	{ 0x1106, PCI_ANY_ID, 0x0604, PCI_ANY_ID, QFLAG_APPLY_ONCE, via_bugs },
	{ 0x1022, 0x1100, 0x0600, PCI_ANY_ID, 0, fix_hypertransport_config },
	{ 0x1002, 0x4372, 0x0c05, PCI_ANY_ID, 0, ati_bugs },
	{ 0x1002, 0x4385, 0x0c05, PCI_ANY_ID, 0, ati_bugs_contd },
	{ 0x8086, 0x3403, 0x0600, 0x0006, 0, intel_remapping_check },
	{ 0x8086, 0x3405, 0x0600, 0x0006, 0, intel_remapping_check },
	{ 0x8086, 0x3406, 0x0600, 0x0006, 0, intel_remapping_check },
	{ 0x8086, PCI_ANY_ID, 0x0300, PCI_ANY_ID, QFLAG_APPLY_ONCE, intel_graphics_quirks },
	{ 0x8086, 0x0f00, 0x0600, PCI_ANY_ID, 0, force_disable_hpet },
	{ 0x14e4, 0x4331, 0x0280, PCI_ANY_ID, 0, apple_airport_reset },
	{},
};

void __init early_pci_scan_bus(int bus)
{
	for (int slot = 0; slot < 32; slot++)
		for (int func = 0; func < 8; func++)
			if (!check_dev_quirk(bus, slot, func))
				break;
}

void __init early_quirks(void)
{
	if (!early_pci_allowed())
		return;
	early_pci_scan_bus(0);
}

} // extern "C"
