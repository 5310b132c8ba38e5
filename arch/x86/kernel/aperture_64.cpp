/*
 * The GART aperture: its boot settings, the check of the aperture the
 * firmware (or an AGP bridge) set up in the northbridges, and, when there
 * is none worth using, an aperture taken from memory and programmed into
 * every northbridge with translation still off.
 */
#define pr_fmt(fmt) "AGP: " fmt

#include <varno/types.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/suspend.h>
#include <asm/amd_nb.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

extern "C" {

int fix_aperture = 1;
int fallback_aper_order = 1;
int fallback_aper_force;
int gart_iommu_aperture_allowed;
int gart_iommu_aperture_disabled;
int gart_iommu_aperture;
/* Reserve a firmware aperture that the memory map calls RAM. */
bool gart_fix_e820 = true;

/* Where the early code finds the northbridges: bus, first slot, slot limit. */
const struct bus_dev_range amd_nb_bus_dev_ranges[] = {
	{ 0x00, 0x18, 0x20 },
	{ 0xff, 0x00, 0x20 },
	{ 0xfe, 0x00, 0x20 },
	{ 0, 0, 0 },
};

}

namespace {

constexpr u32 APERTURE_ORDER_LIMIT = 5; /* 1 GiB */
constexpr u64 FOUR_GB = 1ULL << 32;
constexpr unsigned long MAX_DMA32_PFN = 1UL << (32 - PAGE_SHIFT);

bool family_has_gart()
{
	const struct cpuinfo_x86 &c = boot_cpu_data;
	return c.x86 == 0xf || c.x86 == 0x10 || (c.x86 == 0x15 && c.x86_model < 0x10);
}

u32 allocate_aperture()
{
	/* Past 1 GiB an aperture takes too much memory. */
	/* A number too large for the int "memaper=" stores lands negative: as large. */
	if (static_cast<unsigned int>(fallback_aper_order) > APERTURE_ORDER_LIMIT)
		fallback_aper_order = APERTURE_ORDER_LIMIT;
	const u32 aper_size = (32u * 1024 * 1024) << fallback_aper_order;

	pr_info("Your BIOS doesn't leave an aperture memory hole\n");
	pr_info("Please enable the IOMMU option in the BIOS setup\n");
	pr_info("This costs you %dMB of RAM\n", 32 << fallback_aper_order);

	/* Naturally aligned, above 512 MiB (the kernel and its early data) and below 4 GiB. */
	const phys_addr_t addr = memblock_find_in_range(512ULL << 20, FOUR_GB, aper_size, aper_size);
	if (!addr) {
		pr_err("Cannot allocate aperture memory hole [mem %#010lx-%#010lx] (%uKB)\n", 0UL,
		       static_cast<unsigned long>(aper_size - 1), aper_size >> 10);
		panic("Not enough memory for aperture");
		return 0;
	}
	memblock_reserve(addr, aper_size);
	pr_info("Mapping aperture over RAM [mem %#010lx-%#010lx] (%uKB)\n", static_cast<unsigned long>(addr),
		static_cast<unsigned long>(addr + aper_size - 1), aper_size >> 10);
	register_nosave_region(addr >> PAGE_SHIFT, (addr + aper_size) >> PAGE_SHIFT);
	return static_cast<u32>(addr);
}

/* The aperture an AGP bridge's capability announces; 0 when it is not usable. */
u32 read_agp(int bus, int slot, int func, int cap, u32 *order)
{
	const u32 old_order = *order;
	const u16 apsize = read_pci_config_16(bus, slot, func, cap + 0x14);
	u32 sizebits = apsize & 0xfff;
	if (apsize & 0xff)
		sizebits |= 0xf00;
	int nbits = 7 - __builtin_popcount(sizebits);
	if (nbits < 0)
		nbits = 0;
	*order = static_cast<u32>(nbits);

	const u32 aper_low = read_pci_config(bus, slot, func, 0x10);
	const u32 aper_hi = read_pci_config(bus, slot, func, 0x14);
	u64 aper = (aper_low & ~((1u << 22) - 1)) | (static_cast<u64>(aper_hi) << 32);

	pr_info("pci 0000:%02x:%02x.%d: AGP aperture [bus addr %#010Lx-%#010Lx] (old size %uMB)\n", bus, slot, func,
		static_cast<unsigned long long>(aper), static_cast<unsigned long long>(aper + (32ULL << (old_order + 20)) - 1),
		32u << old_order);
	if (aper + (32ULL << (*order + 20)) > FOUR_GB) {
		pr_info("pci 0000:%02x:%02x.%d: AGP aperture size %uMB (APSIZE %#x) is not right, using settings from NB\n",
			bus, slot, func, 32u << *order, apsize);
		*order = old_order;
	}
	pr_info("pci 0000:%02x:%02x.%d: AGP aperture [bus addr %#010Lx-%#010Lx] (%uMB, APSIZE %#x)\n", bus, slot, func,
		static_cast<unsigned long long>(aper), static_cast<unsigned long long>(aper + (32ULL << (*order + 20)) - 1),
		32u << *order, apsize);

	if (!aperture_valid(aper, (32u * 1024 * 1024) << *order, 32u << 20))
		return 0;
	return static_cast<u32>(aper);
}

/* The offset of the AGP capability, or 0. */
int find_cap(int bus, int slot, int func, int cap)
{
	if (!(read_pci_config_16(bus, slot, func, 0x06) & (1u << 4)))
		return 0;
	u8 pos = read_pci_config_byte(bus, slot, func, 0x34);
	for (int bytes = 0; bytes < 48 && pos >= 0x40; bytes++) {
		pos &= ~3;
		const u8 id = read_pci_config_byte(bus, slot, func, pos);
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos = read_pci_config_byte(bus, slot, func, pos + 1);
	}
	return 0;
}

} // namespace

extern "C" {

int aperture_valid(u64 aper_base, u32 aper_size, u32 min_size)
{
	if (!aper_base)
		return 0;
	/* Said without base + size, which a base near 2^64 from a bridge's registers wraps. */
	if (aper_base >= FOUR_GB || aper_size > FOUR_GB - aper_base) {
		pr_info("Aperture beyond 4GB. Ignoring.\n");
		return 0;
	}
	if (e820_any_mapped(aper_base, aper_base + aper_size, E820_RAM)) {
		pr_info("Aperture pointing to e820 RAM. Ignoring.\n");
		return 0;
	}
	if (aper_size < min_size) {
		pr_info("Aperture too small (%d MB) than (%d MB)\n", aper_size >> 20, min_size >> 20);
		return 0;
	}
	return 1;
}

u32 search_agp_bridge(u32 *order, int *valid_agp)
{
	for (int bus = 0; bus < 256; bus++) {
		for (int slot = 0; slot < 32; slot++) {
			for (int func = 0; func < 8; func++) {
				const u32 class_rev = read_pci_config(bus, slot, func, 0x08);
				if (class_rev == 0xffffffff)
					break;
				const u32 klass = class_rev >> 16;
				if (klass == 0x0600 || klass == 0x0680) {
					const int cap = find_cap(bus, slot, func, 2);
					if (cap) {
						*valid_agp = 1;
						pr_info("pci 0000:%02x:%02x:%02x: AGP bridge\n", bus, slot, func);
						return read_agp(bus, slot, func, cap, order);
					}
				}
				/* A single-function device ends its slot. */
				if (!(read_pci_config_byte(bus, slot, func, 0x0e) & 0x80))
					break;
			}
		}
	}
	pr_info("No AGP bridge found\n");
	return 0;
}

int __init parse_gart_mem(char *p)
{
	return kstrtobool(p, &gart_fix_e820);
}
early_param("gart_fix_e820", parse_gart_mem);

/*
 * Before the memory map is final: an enabled aperture the firmware left over
 * RAM is reserved, so nothing is allocated where the northbridges remap
 * accesses; without an AGP bridge that owns it, translation goes off until
 * the IOMMU is set up.
 */
void __init early_gart_iommu_check(void)
{
	if (!family_has_gart() || !early_pci_allowed())
		return;

	u32 agp_aper_order = 0;
	int valid_agp = 0;
	search_agp_bridge(&agp_aper_order, &valid_agp);

	bool fix = false, enabled = false;
	u32 aper_size = 0, aper_order = 0, last_aper_order = 0;
	u64 aper_base = 0, last_aper_base = 0;
	bool last_enabled = false, seen = false;
	for (int i = 0; amd_nb_bus_dev_ranges[i].dev_limit; i++) {
		const int bus = amd_nb_bus_dev_ranges[i].bus;
		const int dev_base = amd_nb_bus_dev_ranges[i].dev_base;
		const int dev_limit = amd_nb_bus_dev_ranges[i].dev_limit;
		for (int slot = dev_base; slot < dev_limit; slot++) {
			if (!early_is_amd_nb(read_pci_config(bus, slot, 3, 0x00)))
				continue;
			const u32 ctl = read_pci_config(bus, slot, 3, AMD64_GARTAPERTURECTL);
			enabled = ctl & GARTEN;
			aper_order = (ctl >> 1) & 7;
			aper_size = (32u * 1024 * 1024) << aper_order;
			aper_base = static_cast<u64>(read_pci_config(bus, slot, 3, AMD64_GARTAPERTUREBASE) & 0x7fff) << 25;

			/* Every northbridge must agree with the one before, a first one without a base too. */
			if (seen && (last_aper_order != aper_order || last_aper_base != aper_base ||
				     last_enabled != enabled)) {
				fix = true;
				break;
			}
			last_aper_order = aper_order;
			last_aper_base = aper_base;
			last_enabled = enabled;
			seen = true;
		}
	}

	if (!fix && !enabled)
		return;
	if (!aper_base || !aper_size || aper_base + aper_size > FOUR_GB)
		fix = true;

	if (gart_fix_e820 && !fix && enabled && e820_any_mapped(aper_base, aper_base + aper_size, E820_RAM)) {
		pr_info("e820: reserve [mem %#010Lx-%#010Lx] for GART\n", static_cast<unsigned long long>(aper_base),
			static_cast<unsigned long long>(aper_base + aper_size - 1));
		e820_add_region(aper_base, aper_size, E820_RESERVED);
		sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map);
	}

	if (valid_agp)
		return;

	/* Nobody owns the aperture yet: no translation until the IOMMU sets it up. */
	for (int i = 0; amd_nb_bus_dev_ranges[i].dev_limit; i++) {
		const int bus = amd_nb_bus_dev_ranges[i].bus;
		for (int slot = amd_nb_bus_dev_ranges[i].dev_base; slot < amd_nb_bus_dev_ranges[i].dev_limit; slot++) {
			if (!early_is_amd_nb(read_pci_config(bus, slot, 3, 0x00)))
				continue;
			u32 ctl = read_pci_config(bus, slot, 3, AMD64_GARTAPERTURECTL);
			ctl &= ~GARTEN;
			write_pci_config(bus, slot, 3, AMD64_GARTAPERTURECTL, ctl);
		}
	}
}

int __init gart_iommu_hole_init(void)
{
	if (!family_has_gart() || gart_iommu_aperture_disabled || !fix_aperture || !early_pci_allowed())
		return -ENODEV;

	pr_info("Checking aperture...\n");

	u32 agp_aper_order = 0, agp_aper_base = 0;
	int valid_agp = 0;
	if (!fallback_aper_force)
		agp_aper_base = search_agp_bridge(&agp_aper_order, &valid_agp);

	bool fix = false;
	u64 last_aper_base = 0;
	u32 last_aper_order = 0;
	int node = 0;
	for (int i = 0; amd_nb_bus_dev_ranges[i].dev_limit; i++) {
		const int bus = amd_nb_bus_dev_ranges[i].bus;
		const int dev_base = amd_nb_bus_dev_ranges[i].dev_base;
		const int dev_limit = amd_nb_bus_dev_ranges[i].dev_limit;
		for (int slot = dev_base; slot < dev_limit; slot++) {
			if (!early_is_amd_nb(read_pci_config(bus, slot, 3, 0x00)))
				continue;

			iommu_detected = 1;
			gart_iommu_aperture = 1;
			x86_init.iommu.iommu_init = gart_iommu_init;

			/* Translation goes off before anything is checked or changed. */
			u32 ctl = read_pci_config(bus, slot, 3, AMD64_GARTAPERTURECTL);
			ctl &= ~GARTEN;
			write_pci_config(bus, slot, 3, AMD64_GARTAPERTURECTL, ctl);

			const u32 aper_order = (ctl >> 1) & 7;
			const u32 aper_size = (32u * 1024 * 1024) << aper_order;
			const u64 aper_base = static_cast<u64>(read_pci_config(bus, slot, 3, AMD64_GARTAPERTUREBASE) & 0x7fff) << 25;

			pr_info("Node %d: aperture [bus addr %#010Lx-%#010Lx] (%uMB)\n", node,
				static_cast<unsigned long long>(aper_base),
				static_cast<unsigned long long>(aper_base + aper_size - 1), aper_size >> 20);
			node++;

			if (!aperture_valid(aper_base, aper_size, 64u << 20)) {
				if (valid_agp && agp_aper_base && agp_aper_base == aper_base && agp_aper_order == aper_order) {
					/* The AGP bridge's own aperture: small, but it is the one there is. */
					static bool told;
					if (!no_iommu && max_pfn > MAX_DMA32_PFN && !told) {
						pr_err("you are using iommu with agp, but GART size is less than 64MB\n");
						pr_err("please increase GART size in your BIOS setup\n");
						pr_err("if BIOS doesn't have that option, contact your HW vendor!\n");
						told = true;
					}
				} else {
					fix = true;
					goto out;
				}
			}

			if ((last_aper_order && aper_order != last_aper_order) ||
			    (last_aper_base && aper_base != last_aper_base)) {
				fix = true;
				goto out;
			}
			last_aper_order = aper_order;
			last_aper_base = aper_base;
		}
	}

out:
	if (!fix && !fallback_aper_force)
		return last_aper_base ? 1 : 0;

	u32 aper_alloc = 0, aper_order = 0;
	if (!fallback_aper_force) {
		aper_alloc = agp_aper_base;
		aper_order = agp_aper_order;
	}
	if (!aper_alloc) {
		if (!((!no_iommu && max_pfn > MAX_DMA32_PFN) || force_iommu || valid_agp || fallback_aper_force))
			return 0;
		aper_alloc = allocate_aperture();
		if (!aper_alloc)
			return -ENOMEM;
		aper_order = static_cast<u32>(fallback_aper_order);
	}
	/* Every northbridge gets the same aperture, translation still off. */
	for (int i = 0; amd_nb_bus_dev_ranges[i].dev_limit; i++) {
		const int bus = amd_nb_bus_dev_ranges[i].bus;
		for (int slot = amd_nb_bus_dev_ranges[i].dev_base; slot < amd_nb_bus_dev_ranges[i].dev_limit; slot++) {
			if (!early_is_amd_nb(read_pci_config(bus, slot, 3, 0x00)))
				continue;
			write_pci_config(bus, slot, 3, AMD64_GARTAPERTURECTL, aper_order << 1);
			write_pci_config(bus, slot, 3, AMD64_GARTAPERTUREBASE, aper_alloc >> 25);
		}
	}
	set_up_gart_resume(aper_order, aper_alloc);
	return 1;
}

} // extern "C"

#include <asm/iommu_table.h>
extern "C" int pci_swiotlb_detect_4gb(void);
IOMMU_INIT(gart_iommu_hole_init, pci_swiotlb_detect_4gb, nullptr, nullptr);
