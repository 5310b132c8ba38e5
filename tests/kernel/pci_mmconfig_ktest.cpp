/*
 * Configuration windows: the chipset registers that describe them (over a
 * made-up chipset and MMIO configuration MSR), the AMD family 10h window
 * choice and per-processor programming, which MCFG windows above 4 GiB
 * are kept, and windows added and removed at run time beside the
 * machine's own.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <asm/mmconfig.h>
#include <asm/msr-index.h>
#include <asm/pci_x86.h>
#include <asm/e820.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/string.h>

namespace {

/* A few functions of bus numbers 0-255, slot 0 or 0x18, with a handful of registers each. */
struct FakeChip {
	// Each entry is a whole 32-bit register starting at reg, whatever its alignment: the E7520
	// case puts one at 0xce.
	struct Reg {
		unsigned int bus, devfn;
		int reg;
		u32 val;
	} regs[16];
	// Starts at zero only because the tests create the chip with "= {}". set() appends without
	// looking at the array size, so a test may add 16 registers at most.
	int nregs;
	// False makes chip_msr fail with -EIO, as it does in chipset_end_buses_repaired, which never
	// sets this.
	bool msr_ok;
	u64 msr;
	void set(unsigned int bus, unsigned int devfn, int reg, u32 val) { regs[nregs++] = {bus, devfn, reg, val}; }
};

// The chip that the callbacks below answer from, since they have no argument to carry it. It
// points at a local of the running test, so it is set before a probe and cleared before that local
// goes away.
FakeChip *chip;

// Answers from the first register that covers the offset. Anything else reads as all ones with a
// return of 0, which is how an absent PCI function looks, so bridges a case did not set up do not
// match.
int chip_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	for (int i = 0; i < chip->nregs; i++) {
		const FakeChip::Reg &r = chip->regs[i];
		if (r.bus == bus && r.devfn == devfn && reg >= r.reg && reg < r.reg + 4) {
			// Byte offsets inside the register shift it down: the E7520's ID dword 0x35908086 read
			// at offset 2 with length 2 gives 0x3590. A length of 4 skips the mask, because
			// shifting a 32-bit value by 32 is undefined.
			u32 v = r.val >> (8 * (reg - r.reg));
			*val = len == 4 ? v : (v & ((1U << (8 * len)) - 1));
			return 0;
		}
	}
	*val = len == 4 ? ~0U : (1U << (8 * len)) - 1;
	return 0;
}

// Writes succeed but are dropped, so a probe cannot alter the made-up registers.
int chip_write(unsigned int, unsigned int, unsigned int, int, int, u32) { return 0; }

const struct pci_raw_ops chip_ops = {.read = chip_read, .write = chip_write};

int chip_msr(u32 msr, u64 *v)
{
	// Any other MSR fails too, so a probe that reads the wrong one finds no window.
	if (msr != MSR_FAM10H_MMIO_CONF_BASE || !chip->msr_ok)
		return -EIO;
	*v = chip->msr;
	return 0;
}

// An expected window. Both bus numbers are inclusive, and address is where bus 0 would lie, even
// if start is higher.
struct Window {
	u16 seg;
	u8 start, end;
	u64 address;
};

void chipset_windows(struct ktest *t)
{
	// The family 10h northbridge function; the cases place it on bus 0, or use slot 0 of bus 0xff
	// instead.
	constexpr unsigned int NB = PCI_DEVFN(0x18, 0);
	struct Case {
		const char *name;
		u16 vendor, device;
		unsigned int id_bus, id_devfn;
		// Register that describes the window, or -1 when the description comes from the MSR.
		int reg;
		u32 val;
		unsigned int probe_flags;
		bool acpi_off;
		u64 msr;
		int nwant;
		Window want[2];
	};
	// The E7520 value is the base shifted right by 16: 0x1000 gives 0x10000000. In the family 10h
	// MSR, bit 0 enables the window and the field from bit 2 holds the number of bus bits. Nine
	// bits mean 512 buses, more than a segment's 256, so a second segment follows 256 MiB higher,
	// at 0xe010000000.
	static const Case cases[] = {
		{"E7520 window at 256 MiB", 0x8086, 0x3590, 0, 0, 0xce, 0x1000, 0, false, 0, 1, {{0, 0, 255, 0x10000000}}},
		{"E7520 window off", 0x8086, 0x3590, 0, 0, 0xce, 0xf000, 0, false, 0, 0, {}},
		{"945 256 MiB", 0x8086, 0x2770, 0, 0, 0x48, 0xe0000001, 0, false, 0, 1, {{0, 0, 255, 0xe0000000}}},
		{"945 64 MiB", 0x8086, 0x2770, 0, 0, 0x48, 0xe0000005, 0, false, 0, 1, {{0, 0, 63, 0xe0000000}}},
		{"945 128 MiB base not 256 MiB aligned", 0x8086, 0x2770, 0, 0, 0x48, 0x0c000003, 0, false, 0, 0, {}},
		{"945 base at the top", 0x8086, 0x2770, 0, 0, 0x48, 0xf0000001, 0, false, 0, 0, {}},
		{"945 reserved size", 0x8086, 0x2770, 0, 0, 0x48, 0xe0000007, 0, false, 0, 0, {}},
		{"945 disabled", 0x8086, 0x2770, 0, 0, 0x48, 0xe0000000, 0, false, 0, 0, {}},
		{"family 10h, 9 bus bits: two segments", 0x1022, 0x1200, 0, NB, -1, 0, PCI_CHECK_ENABLE_AMD_MMCONF, false,
		 0xe000000000ULL | (9 << 2) | 1, 2, {{0, 0, 255, 0xe000000000ULL}, {1, 0, 255, 0xe010000000ULL}}},
		{"family 10h, 6 bus bits", 0x1022, 0x1200, 0xff, 0, -1, 0, PCI_CHECK_ENABLE_AMD_MMCONF, false,
		 0xe000000000ULL | (6 << 2) | 1, 1, {{0, 0, 63, 0xe000000000ULL}}},
		{"family 10h checking off", 0x1022, 0x1200, 0, NB, -1, 0, 0, false, 0xe000000000ULL | (8 << 2) | 1, 0, {}},
		{"family 10h MSR disabled", 0x1022, 0x1200, 0, NB, -1, 0, PCI_CHECK_ENABLE_AMD_MMCONF, false,
		 0xe000000000ULL | (8 << 2), 0, {}},
		{"family 10h no bus bits", 0x1022, 0x1200, 0, NB, -1, 0, PCI_CHECK_ENABLE_AMD_MMCONF, false,
		 0xe000000000ULL | 1, 0, {}},
		/* Base index 1: bits 14-2 of the register, start bus 0x40, 128 buses. */
		{"MCP55 without ACPI", 0x10de, 0x0369, 0, 0, 0x90, 0x80000000U | (1U << 28) | (0x40 << 16) | 0x0800, 0,
		 true, 0, 1, {{0, 0x40, 0xbf, 0x0800ULL << 25}}},
		{"MCP55 with ACPI", 0x10de, 0x0369, 0, 0, 0x90, 0x80000000U | 0x0800, 0, false, 0, 0, {}},
		{"MCP55 window off", 0x10de, 0x0369, 0, 0, 0x90, 0x0800, 0, true, 0, 0, {}},
	};
	for (const Case &c : cases) {
		FakeChip fake = {};
		// Configuration offset 0 holds the vendor in the low half and the device in the high half.
		fake.set(c.id_bus, c.id_devfn, 0, c.vendor | static_cast<u32>(c.device) << 16);
		if (c.reg >= 0)
			fake.set(c.id_bus, c.id_devfn, c.reg, c.val);
		fake.msr_ok = true;
		fake.msr = c.msr;
		chip = &fake;
		LIST_HEAD(windows);
		// List and environment are new for each case, because the environment keeps state between
		// probes (mcp55_checked).
		struct pci_mmcfg_probe_env env = {&chip_ops, chip_msr, &windows, c.probe_flags, c.acpi_off, false};
		int found = pci_mmcfg_probe_hostbridges(&env);
		// The result counts bridges, not windows: the 9-bit family 10h case finds one bridge and
		// two windows. A bridge whose window is off or invalid counts as zero.
		KTEST_CASE_EQ(t, c.name, found, c.nwant ? 1 : 0);
		int n = 0;
		struct pci_mmcfg_region *cfg;
		list_for_each_entry(cfg, &windows, list) {
			// Surplus windows are not compared, which would read past want, but they still raise n
			// and fail the count below.
			if (n < c.nwant) {
				const Window &w = c.want[n];
				KTEST_CASE_EQ(t, c.name, cfg->segment, w.seg);
				KTEST_CASE_EQ(t, c.name, cfg->start_bus, w.start);
				KTEST_CASE_EQ(t, c.name, cfg->end_bus, w.end);
				KTEST_CASE_EQ(t, c.name, cfg->address, w.address);
				// Each bus takes 1 MiB, and the resource covers only the buses decoded. For the
				// MCP55 case, base 0x1000000000 with buses 0x40-0xbf gives 0x1004000000 to
				// 0x100bffffff.
				KTEST_CASE_EQ(t, c.name, cfg->res.start, w.address + (static_cast<u64>(w.start) << 20));
				KTEST_CASE_EQ(t, c.name, cfg->res.end, w.address + (static_cast<u64>(w.end + 1) << 20) - 1);
			}
			n++;
		}
		KTEST_CASE_EQ(t, c.name, n, c.nwant);
		pci_mmcfg_free_list(&windows);
		chip = nullptr;
	}
}

/* Two MCP55 bridges: windows that overlap and one whose end wrapped past bus 255 are repaired. */
void chipset_end_buses_repaired(struct ktest *t)
{
	// Both bridges ask for 256 buses. The first window, 0x00-0xff, runs into the second and must
	// end at 0xbf. The second starts at 0xc0, so its end 0x1bf wraps to 0xbf in eight bits, below
	// its start, and must become 0xff.
	FakeChip fake = {};
	fake.set(0, 0, 0, 0x036910de);
	fake.set(0, 0, 0x90, 0x80000000U | (0x00 << 16) | 0x0800);
	fake.set(0x80, 0, 0, 0x036910de);
	fake.set(0x80, 0, 0x90, 0x80000000U | (0xc0 << 16) | 0x1000);
	chip = &fake;
	LIST_HEAD(windows);
	// ACPI is given as off, since the MCP55 registers are ignored otherwise (see "MCP55 with ACPI"
	// above).
	struct pci_mmcfg_probe_env env = {&chip_ops, chip_msr, &windows, 0, true, false};
	// One for both bridges together, although two windows are added.
	KTEST_EXPECT_EQ(t, pci_mmcfg_probe_hostbridges(&env), 1);
	KTEST_EXPECT(t, env.mcp55_checked);
	static const Window want[] = {{0, 0x00, 0xbf, 0x0800ULL << 25}, {0, 0xc0, 0xff, 0x1000ULL << 25}};
	int n = 0;
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &windows, list) {
		if (n < 2) {
			KTEST_EXPECT_EQ(t, cfg->start_bus, want[n].start);
			KTEST_EXPECT_EQ(t, cfg->end_bus, want[n].end);
			// The resource end has to follow the repaired bus number, not just end_bus.
			KTEST_EXPECT_EQ(t, cfg->res.end, want[n].address + (static_cast<u64>(want[n].end + 1) << 20) - 1);
		}
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 2);
	/* The scan runs once: a second pass finds nothing. */
	KTEST_EXPECT_EQ(t, pci_mmcfg_probe_hostbridges(&env), 0);
	pci_mmcfg_free_list(&windows);
	chip = nullptr;
}

void fam10h_window_choice(struct ktest *t)
{
	// As tom2, this means no memory above 4 GiB.
	constexpr u64 G4 = 1ULL << 32;
	struct Case {
		const char *name;
		u64 tom2;
		int n;
		struct fam10h_mmio_range r[3];
		u64 want;
	};
	// The window is 256 MiB, so just below a range at 0xfc00000000 is 0xfbf0000000, usable only if
	// memory ends lower. In the gap case, below the lowest range would be 0xeff0000000, where
	// memory already ends, so the choice is 0xfc10000000, right after that range. A result of 0
	// means no place was found.
	static const Case cases[] = {
		{"no high range: the default", G4, 0, {}, 0xfc00000000ULL},
		{"memory up to the default: just above it", 0xfc00000000ULL, 0, {}, 0xfc00100000ULL},
		{"a range below the base", G4, 1, {{0x100000000ULL, 0x1ffffffffULL}}, 0xfc00000000ULL},
		{"a range above the window", G4, 1, {{0xfd00000000ULL, 0xfdffffffffULL}}, 0xfc00000000ULL},
		{"a range over the default: just below it", G4, 1, {{0xfc00000000ULL, 0xfcffffffffULL}}, 0xfbf0000000ULL},
		{"below is not above memory, above is not valid", 0xfbf0000000ULL, 1,
		 {{0xfc00000000ULL, 0xfcffffffffULL}}, 0},
		{"a gap between two ranges (given out of order)", 0xeff0000000ULL, 2,
		 {{0xfe00000000ULL, 0xfeffffffffULL}, {0xf000000000ULL, 0xfc0fffffffULL}}, 0xfc10000000ULL},
		{"above the last range", 0xfbf0000000ULL, 1, {{0xfbf0000000ULL, 0xfc0fffffffULL}}, 0xfc10000000ULL},
	};
	for (const Case &c : cases) {
		// A writable copy, as the table is const and the ranges may arrive unsorted. Entries from
		// n on stay uninitialized, so only the first n may be read.
		struct fam10h_mmio_range r[3];
		for (int i = 0; i < c.n; i++)
			r[i] = c.r[i];
		KTEST_CASE_EQ(t, c.name, fam10h_mmconf_pick_base(c.tom2, r, c.n), c.want);
	}
}

// What choose() hands back. It is file-wide because the callback takes no argument; 0 stands for
// no window available.
u64 chosen_base;
u64 choose() { return chosen_base; }

void fam10h_msr_programming(struct ktest *t)
{
	constexpr u64 B = 0xfc00000000ULL, OTHER = 0xe000000000ULL;
	// Bits outside the base, bus-count and enable fields, which reprogramming must carry over.
	constexpr u64 KEEP_BITS = 0xabcd000000000000ULL | (3ULL << 6);
	struct Case {
		const char *name;
		u64 msr;
		bool acpi_pci;
		// recorded is the base shared by all processors, 0 until the first one sets it; chosen is
		// used only when a new base is needed.
		u64 recorded, chosen;
		u64 want_msr, want_recorded;
	};
	// Eight bus bits give 256 buses, so B | (8 << 2) | 1 is 0xfc00000021. The case with another
	// base has chosen at 0, which shows that the recorded base wins without a new choice. With no
	// window anywhere the result is plain 0, and even the kept bits are not returned.
	static const Case cases[] = {
		{"enabled, 256 buses, the recorded base: kept", B | (8 << 2) | 1, false, B, 0, B | (8 << 2) | 1, B},
		{"the first processor records its base", B | (8 << 2) | 1, false, 0, 0, B | (8 << 2) | 1, B},
		{"with ACPI, fewer buses are accepted", B | (4 << 2) | 1, true, 0, 0, B | (4 << 2) | 1, B},
		{"without ACPI, fewer buses are replaced", OTHER | (4 << 2) | 1, false, 0, B, B | (8 << 2) | 1, B},
		{"off, no window anywhere", KEEP_BITS, false, 0, 0, 0, 0},
		{"another base than the first processor's: reprogrammed", KEEP_BITS | OTHER | (8 << 2) | 1, false, B, 0,
		 KEEP_BITS | B | (8 << 2) | 1, B},
		{"off: the chosen base, other bits kept", KEEP_BITS | (2 << 2), false, 0, B, KEEP_BITS | B | (8 << 2) | 1, B},
	};
	for (const Case &c : cases) {
		// A copy, because the call writes the base back through the pointer.
		u64 recorded = c.recorded;
		chosen_base = c.chosen;
		KTEST_CASE_EQ(t, c.name, fam10h_mmcfg_msr_value(c.msr, c.acpi_pci, &recorded, choose), c.want_msr);
		KTEST_CASE_EQ(t, c.name, recorded, c.want_recorded);
	}
}

// data is three u64: the start and size to look for, then a counter. Returning 0 lets the walk go
// on, so duplicates would be counted.
int count_region(u64 start, u64 size, void *data)
{
	auto *want = static_cast<u64 *>(data);
	if (start == want[0] && size == want[1])
		want[2]++;
	return 0;
}

// A nonzero return must end the walk and come back unchanged to its caller; 7 is merely easy to
// recognize.
int stop_at_first(u64, u64, void *data)
{
	++*static_cast<int *>(data);
	return 7;
}

/* How much of a window the memory map reserves, from the window's first byte. */
u64 reserved_from, reserved_len;

// end is exclusive. A span that sticks out of the reserved part by one byte is refused, which
// drives the shrinking.
bool fake_reserved(u64 start, u64 end, unsigned int type)
{
	return type == E820_RESERVED && start >= reserved_from && end <= reserved_from + reserved_len;
}

/* Windows the memory map reserves whole, in part (kept shrunk only from 16 MiB up) or too little. */
void reservation_shrinks_windows(struct ktest *t)
{
	constexpr u64 ADDR = 0xb0000000ULL;
	struct Case {
		const char *name;
		u8 start, end;
		u64 reserved;
		bool ok;
		u8 want_end;
	};
	// In the last case 240 MiB halves to 120, 60 and then 30, so the end bus is 0x10 + 30 - 1 =
	// 0x2d. A refused window must keep its original end.
	static const Case cases[] = {
		{"all 256 buses reserved", 0, 255, 256ULL << 20, true, 255},
		{"first 64 MiB reserved: buses 0-63", 0, 255, 64ULL << 20, true, 63},
		{"first 16 MiB reserved: buses 0-15", 0, 255, 16ULL << 20, true, 15},
		{"only 8 MiB of 256 reserved", 0, 255, 8ULL << 20, false, 255},
		{"8 MiB window reserved whole", 0, 7, 8ULL << 20, true, 7},
		{"8 MiB window half reserved", 0, 7, 4ULL << 20, false, 7},
		/* 240 MiB halves to 30 MiB, the first size that fits in the 32 reserved. */
		{"buses 0x10-0xff, 32 MiB reserved: halved to 30 buses", 0x10, 0xff, 32ULL << 20, true, 0x2d},
	};
	for (const Case &c : cases) {
		struct pci_mmcfg_region cfg = {};
		cfg.address = ADDR;
		cfg.start_bus = c.start;
		cfg.end_bus = c.end;
		cfg.res.start = ADDR + (static_cast<u64>(c.start) << 20);
		cfg.res.end = ADDR + (static_cast<u64>(c.end + 1) << 20) - 1;
		cfg.res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		// Points into cfg itself, so the structure must not be copied or moved while the resource
		// is in use.
		cfg.res.name = cfg.name;
		reserved_from = cfg.res.start;
		reserved_len = c.reserved;
		u64 old_end = cfg.res.end;
		KTEST_CASE_EQ(t, c.name, is_mmconf_reserved(fake_reserved, &cfg, nullptr, 1), c.ok);
		KTEST_CASE_EQ(t, c.name, cfg.end_bus, c.want_end);
		KTEST_CASE_EQ(t, c.name, cfg.res.end,
			      c.ok ? ADDR + (static_cast<u64>(c.want_end + 1) << 20) - 1 : old_end);
	}
}

/* MCFG windows above 4 GiB: kept from SGI tables and from revision-1 tables of firmware from 2010 on. */
void mcfg_entries_above_4g(struct ktest *t)
{
	struct Case {
		const char *name;
		u64 address;
		const char *oem_id;
		u8 revision;
		const char *bios_date;
		bool ok;
	};
	// The limit lies at 0xffffffff, which already counts as above: a BOCHS table of 2009 is
	// refused there, while 0xfffffffe passes without any firmware date. A two-digit year such as
	// 11 is read as 2011.
	static const Case cases[] = {
		{"below 4 GiB, any table", 0xfffffffeULL, "BOCHS ", 0, nullptr, true},
		{"at 4 GiB - 1 from an SGI table", 0xffffffffULL, "SGI2  ", 0, nullptr, true},
		{"revision 1, firmware of 2009", 0xffffffffULL, "BOCHS ", 1, "12/31/2009", false},
		{"revision 1, firmware of 2010", 0x3f00000000ULL, "BOCHS ", 1, "01/01/2010", true},
		{"revision 1, firmware of '11", 0x3f00000000ULL, "BOCHS ", 1, "06/01/11", true},
		{"revision 0, firmware of 2015", 0x3f00000000ULL, "BOCHS ", 0, "06/01/2015", false},
		{"revision 1, firmware date unknown", 0x3f00000000ULL, "BOCHS ", 1, nullptr, false},
	};
	for (const Case &c : cases) {
		struct acpi_table_header h = {};
		memcpy(h.signature, "MCFG", 4);
		// The MCFG header with its reserved bytes takes 44 bytes, and one allocation entry 16.
		h.length = 44 + 16;
		h.revision = c.revision;
		// An OEM ID is six bytes padded with blanks and has no terminator, hence memcpy.
		memcpy(h.oem_id, c.oem_id, 6);
		struct acpi_mcfg_allocation e = {c.address, 0, 0, 255, 0};
		const char *fields[DMI_STRING_MAX] = {};
		fields[DMI_BIOS_DATE] = c.bios_date;
		// Without a date no strings are passed at all, instead of an array of nulls.
		dmi_made_up_machine(c.bios_date ? fields : nullptr);
		KTEST_CASE_EQ(t, c.name, acpi_mcfg_check_entry(&h, &e), c.ok);
		// Undone in each round, before fields goes out of scope and so that later tests see the
		// machine's real DMI strings.
		dmi_made_up_restore();
	}
}

/* A host bridge's window in a segment of its own, added and taken away again. */
void runtime_windows(struct ktest *t)
{
	constexpr u16 SEG = 0x7e;
	constexpr u64 ADDR = 0x7e00000000ULL;
	// With the windows switched off, an insert must be refused before anything else can be tested.
	if (!(pci_probe & PCI_PROBE_MMCONF)) {
		KTEST_EXPECT_EQ(t, pci_mmconfig_insert(nullptr, SEG, 0, 1, ADDR), -ENODEV);
		KTEST_SKIP(t, "configuration windows are switched off on this machine");
	}
	/* q35 has a window of its own for segment 0; pc has none. */
	struct pci_mmcfg_region *own = pci_mmconfig_lookup(0, 0);
	// Refused input: a start bus above the end bus, then an address of zero.
	KTEST_EXPECT_EQ(t, pci_mmconfig_insert(nullptr, SEG, 2, 1, ADDR), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_mmconfig_insert(nullptr, SEG, 0, 1, 0), -EINVAL);
	KTEST_ASSERT(t, pci_mmconfig_insert(nullptr, SEG, 0, 1, ADDR) == 0);
	struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(SEG, 1);
	KTEST_ASSERT(t, cfg);
	// An inserted window is both mapped and claimed in the resource tree.
	KTEST_EXPECT(t, cfg->virt != nullptr);
	KTEST_EXPECT(t, cfg->res.parent != nullptr);
	// The end bus is inclusive, so bus 2 is the first one outside.
	KTEST_EXPECT(t, !pci_mmconfig_lookup(SEG, 2));
	/* A bridge whose buses start inside the window, wider or not. */
	KTEST_EXPECT_EQ(t, pci_mmconfig_insert(nullptr, SEG, 1, 3, ADDR), -EEXIST);
	KTEST_EXPECT_EQ(t, pci_mmconfig_insert(nullptr, SEG, 0, 1, ADDR), -EEXIST);
	// Start, size and counter for count_region: two buses make 2 MiB. A count of exactly one also
	// shows that the refused inserts left no duplicate.
	u64 want[3] = {ADDR, 2ULL << 20, 0};
	KTEST_EXPECT_EQ(t, pci_mmcfg_for_each_region(count_region, want), 0);
	KTEST_EXPECT_EQ(t, want[2], 1ULL);
	int calls = 0;
	KTEST_EXPECT_EQ(t, pci_mmcfg_for_each_region(stop_at_first, &calls), 7);
	KTEST_EXPECT_EQ(t, calls, 1);
	// A delete must name the exact bus range; 0-0 does not match the window 0-1 and leaves it in
	// place.
	KTEST_EXPECT_EQ(t, pci_mmconfig_delete(SEG, 0, 0), -ENOENT);
	KTEST_EXPECT_EQ(t, pci_mmconfig_delete(SEG, 0, 1), 0);
	KTEST_EXPECT(t, !pci_mmconfig_lookup(SEG, 0));
	// Zero beforehand, so the all ones checked below must have been written by the failing read.
	u32 v = 0;
	KTEST_EXPECT_EQ(t, pci_mmcfg_read(SEG, 0, 0, 0, 4, &v), -EINVAL);
	KTEST_EXPECT_EQ(t, v, ~0U);
	KTEST_EXPECT_EQ(t, pci_mmconfig_delete(SEG, 0, 1), -ENOENT);
	/* The machine's own window, if any, still answers. */
	KTEST_EXPECT(t, pci_mmconfig_lookup(0, 0) == own);
	if (own) {
		// Reads the vendor ID of the host bridge at 00:00.0, Intel on q35. v still holds all ones
		// here, so the comparison also shows that a two-byte read clears the upper half.
		KTEST_EXPECT_EQ(t, pci_mmcfg_read(0, 0, 0, 0, 2, &v), 0);
		KTEST_EXPECT_EQ(t, v, 0x8086U);
	}
}

} // namespace

// runtime_windows changes the machine's live windows, and mcfg_entries_above_4g replaces the DMI
// strings for a while; the other cases work on data of their own.
KTEST_SUITE(pci_mmconfig, KTEST_CASE(chipset_windows), KTEST_CASE(chipset_end_buses_repaired),
	    KTEST_CASE(fam10h_window_choice), KTEST_CASE(fam10h_msr_programming), KTEST_CASE(reservation_shrinks_windows),
	    KTEST_CASE(mcfg_entries_above_4g), KTEST_CASE(runtime_windows));
