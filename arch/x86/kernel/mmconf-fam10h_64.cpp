/*
 * The configuration window of AMD family 10h processors: firmware that
 * leaves it off (or programs the processors differently) gets a free
 * 256 MiB window above the top of memory, outside the northbridge's high
 * MMIO ranges, the same on every processor.
 */
#include <asm/mmconfig.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sort.h>

namespace {

// Gives the processors one shared 256 MiB PCI configuration window. A DMI match sets a flag in
// pci_probe, and fam10h_check_enable_mmcfg then reads the running processor's MSR and writes it
// only if the value must change. The first usable base, taken from firmware or picked from free
// address space, is kept in fam10h_pci_mmconf_base so that later processors get the same one.
constexpr u64 MMCONF_SIZE = 1ULL << 28;  /* 256 MiB */
constexpr u64 MMCONF_UNIT = 1ULL << 20;  /* 1 MiB granularity */
constexpr u64 MMCONF_MASK = ~(MMCONF_UNIT - 1);
constexpr u64 DEFAULT_BASE = 0xfc00000000ULL;
constexpr u64 FOUR_GB = 1ULL << 32;

/* The window must end at or below the HyperTransport reserved area, or start at 1 TiB. */
bool base_valid(u64 base)
{
	// With the default base, 0xfc00000000 + 0x10000000 = 0xfc10000000, which passes. The highest
	// base accepted below the reserved area is 0xfcf0000000.
	return base + MMCONF_SIZE <= 0xfd00000000ULL || base >= 0x10000000000ULL;
}

int cmp_range(const void *x1, const void *x2)
{
	const auto *r1 = static_cast<const struct fam10h_mmio_range *>(x1);
	const auto *r2 = static_cast<const struct fam10h_mmio_range *>(x2);
	int start1 = static_cast<int>(r1->start >> 32);
	int start2 = static_cast<int>(r2->start >> 32);
	return start1 - start2;
}

constexpr unsigned int SYSCFG_TOM2_EN = 1U << 21;

struct pci_hostbridge_probe {
	u32 bus, slot, vendor, device;
};

const pci_hostbridge_probe pci_probes[] = {
	{0, 0x18, 0x1022, 0x1200},
	{0xff, 0, 0x1022, 0x1200},
};

// Returns 0 when no base can be offered: early PCI access is off, no listed bridge answers, or the
// ranges leave no room.
u64 get_fam10h_pci_mmconf_base(void)
{
	if (!early_pci_allowed())
		return 0;
	const pci_hostbridge_probe *nb = nullptr;
	for (const pci_hostbridge_probe &p : pci_probes) {
		u32 id = read_pci_config(static_cast<u8>(p.bus), static_cast<u8>(p.slot), 0, 0);
		// The first dword holds the vendor in its low half and the device in its high half, so a
		// match reads 0x12001022.
		if ((id & 0xffff) == p.vendor && (id >> 16) == p.device) {
			nb = &p;
			break;
		}
	}
	if (!nb)
		return 0;
	// Starting from 4 GiB keeps the window above the 32-bit space even when TOM2 is disabled,
	// unreadable or lower.
	u64 tom2 = FOUR_GB, val;
	if (!rdmsrl_safe(MSR_K8_SYSCFG, &val) && (val & SYSCFG_TOM2_EN) && !rdmsrl_safe(MSR_K8_TOP_MEM2, &val)) {
		val &= 0xffffff800000ULL;
		if (val > tom2)
			tom2 = val;
	}
	struct fam10h_mmio_range ranges[8];
	int n = 0;
	for (int i = 0; i < 8; i++) {
		u32 reg = read_pci_config(static_cast<u8>(nb->bus), static_cast<u8>(nb->slot), 1,
					  static_cast<u8>(0x80 + (i << 3)));
		if (!(reg & 3))
			continue;
		// Register bits 8-31 become address bits 16-39: 0xfc000003 gives 0xfc00000000. The limit
		// is inclusive, hence the 0xffff filled in below.
		u64 start = static_cast<u64>(reg & 0xffffff00) << 8;
		reg = read_pci_config(static_cast<u8>(nb->bus), static_cast<u8>(nb->slot), 1,
				      static_cast<u8>(0x84 + (i << 3)));
		u64 end = (static_cast<u64>(reg & 0xffffff00) << 8) | 0xffff;
		// A range wholly below the top of memory cannot collide with a window placed above it.
		if (end < tom2)
			continue;
		ranges[n++] = {start, end};
	}
	return fam10h_mmconf_pick_base(tom2, ranges, n);
}

int set_check_enable_amd_mmconf(const struct dmi_system_id *)
{
	pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
	return 0;
}

const struct dmi_system_id mmconf_dmi_table[] = {
	{.callback = set_check_enable_amd_mmconf,
	 .ident = "Sun Microsystems Machine",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Sun Microsystems")}},
	{},
};

} // namespace

extern "C" {

// Zero means that no base has been settled yet.
constinit u64 fam10h_pci_mmconf_base;

// Sorts the caller's array in place, then tries the default base, below, above and between the
// ranges; 0 means nothing fits.
u64 fam10h_mmconf_pick_base(u64 tom2, struct fam10h_mmio_range *ranges, int n)
{
	u64 base = DEFAULT_BASE;
	if (tom2 >= base)
		base = tom2 + MMCONF_UNIT;
	if (!n)
		return base;
	sort(ranges, static_cast<size_t>(n), sizeof(ranges[0]), cmp_range, nullptr);
	if (ranges[n - 1].end < base || ranges[0].start > base + MMCONF_SIZE)
		return base;
	/* Below the first range. */
	u64 start = (ranges[0].start & MMCONF_MASK) - MMCONF_SIZE;
	// The size test guards the unsigned subtraction above: a wrapped start would be huge and pass
	// both other tests.
	if ((ranges[0].start & MMCONF_MASK) >= MMCONF_SIZE && start > tom2 && base_valid(start))
		return start;
	/* Above the last. */
	start = (ranges[n - 1].end + MMCONF_UNIT) & MMCONF_MASK;
	// A last range ending at 0xfcffffffff rounds up to 0xfd00000000, which base_valid refuses, so
	// the gaps are tried next.
	if (base_valid(start))
		return start;
	/* In a gap between two. */
	for (int i = 1; i < n; i++) {
		start = (ranges[i - 1].end + MMCONF_UNIT) & MMCONF_MASK;
		u64 next = ranges[i].start & MMCONF_MASK;
		if (next >= start + MMCONF_SIZE && base_valid(start))
			return start;
	}
	return 0;
}

// Returns msr unchanged when it is already right, 0 when no base exists, and otherwise the value
// to write.
u64 fam10h_mmcfg_msr_value(u64 msr, bool acpi_pci, u64 *base, u64 (*choose)(void))
{
	u64 busrange = (msr >> FAM10H_MMIO_CONF_BUSRANGE_SHIFT) & FAM10H_MMIO_CONF_BUSRANGE_MASK;
	// The bus range is a power of two: 8 means 256 buses, 1 MiB each, filling the window. With
	// ACPI in use a smaller range is accepted too.
	if ((msr & FAM10H_MMIO_CONF_ENABLE) && (acpi_pci || busrange >= 8)) {
		u64 have = msr & (FAM10H_MMIO_CONF_BASE_MASK << FAM10H_MMIO_CONF_BASE_SHIFT);
		if (!*base) {
			*base = have;
			return msr;
		}
		if (*base == have)
			return msr;
	}
	if (!*base)
		*base = choose();
	if (!*base)
		return 0;
	// Only the base and bus range are cleared, so the register's other bits survive.
	msr &= ~((FAM10H_MMIO_CONF_BASE_MASK << FAM10H_MMIO_CONF_BASE_SHIFT) |
		 (FAM10H_MMIO_CONF_BUSRANGE_MASK << FAM10H_MMIO_CONF_BUSRANGE_SHIFT));
	return msr | *base | (8ULL << FAM10H_MMIO_CONF_BUSRANGE_SHIFT) | FAM10H_MMIO_CONF_ENABLE;
}

void fam10h_check_enable_mmcfg(void)
{
	if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
		return;
	u64 msr;
	if (rdmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, &msr))
		return;
	u64 val = fam10h_mmcfg_msr_value(msr, !acpi_pci_disabled, &fam10h_pci_mmconf_base,
					 get_fam10h_pci_mmconf_base);
	if (!val) {
		// Clearing the flag makes later calls return at once instead of repeating the failed
		// search.
		pci_probe &= ~PCI_CHECK_ENABLE_AMD_MMCONF;
		return;
	}
	if (val == msr)
		return;
	pr_info("Enable MMCONFIG on AMD Family 10h\n");
	wrmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, val);
}

void check_enable_amd_mmconf_dmi(void)
{
	dmi_check_system(mmconf_dmi_table);
}

} // extern "C"
