/*
 * GART aperture detection over simulated early configuration space: the
 * northbridges' aperture registers checked and, when they disagree or point
 * at RAM, an aperture taken from memory and programmed into every one of
 * them with translation off; shutdown switches translation off again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/pci.h>
#include <asm/amd_nb.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include "host_unprefix.h"

#include "common/printk_host.h"

namespace {

using Fn = std::tuple<int, int, int>; /* bus, slot, function */
std::map<Fn, std::map<int, u32>> space;
bool ram_overlaps;
unsigned long long found_hole = 0x40000000ULL;
std::vector<std::pair<unsigned long long, unsigned long long>> reserved;
/* Regions added to the memory map (start, size, type), and how often it was sanitised since. */
std::vector<std::tuple<unsigned long long, unsigned long long, int>> e820_added;
int e820_sanitised;
struct e820map e820_table;

u32 get(int bus, int slot, int func, int off)
{
	auto it = space.find({ bus, slot, func });
	if (it == space.end())
		return 0xffffffff;
	const int base = off & ~3;
	auto r = it->second.find(base);
	const u32 v = r == it->second.end() ? 0 : r->second;
	return v >> (8 * (off & 3));
}

/* A northbridge's function 3 on bus 0 with its aperture registers. */
void add_nb(int slot, u32 ctl, u32 base)
{
	auto &f = space[{ 0, slot, 3 }];
	f[0x00] = 0x11031022;
	f[AMD64_GARTAPERTURECTL] = ctl;
	f[AMD64_GARTAPERTUREBASE] = base;
}

u32 ctl_of(int slot) { return space[{ 0, slot, 3 }][AMD64_GARTAPERTURECTL]; }
u32 base_of(int slot) { return space[{ 0, slot, 3 }][AMD64_GARTAPERTUREBASE]; }

} // namespace

extern "C" {
extern struct cpuinfo_x86 boot_cpu_data;
int iommu_detected, no_iommu, force_iommu;
unsigned long max_pfn;

bool early_pci_allowed(void) { return true; }
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 off) { return get(bus, slot, func, off); }
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 off) { return static_cast<u16>(get(bus, slot, func, off)); }
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 off) { return static_cast<u8>(get(bus, slot, func, off)); }
void write_pci_config(u8 bus, u8 slot, u8 func, u8 off, u32 val) { space[{ bus, slot, func }][off] = val; }
int e820_any_mapped(u64, u64, unsigned) { return ram_overlaps; }
phys_addr_t memblock_find_in_range(phys_addr_t, phys_addr_t, phys_addr_t, phys_addr_t) { return found_hole; }
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	reserved.emplace_back(base, size);
	return 0;
}
void __register_nosave_region(unsigned long, unsigned long, int) {}
int pci_swiotlb_detect_4gb(void) { return 0; }
struct e820map *e820 = &e820_table;
void e820_add_region(u64 start, u64 size, int type) { e820_added.emplace_back(start, size, type); }
int sanitize_e820_map(struct e820entry *, int, u32 *)
{
	e820_sanitised++;
	return 0;
}
}

namespace {

class Aperture : public ::testing::Test {
protected:
	void SetUp() override
	{
		space.clear();
		reserved.clear();
		e820_added.clear();
		e820_sanitised = 0;
		gart_fix_e820 = true;
		ram_overlaps = false;
		found_hole = 0x40000000ULL;
		host_log_reset();
		boot_cpu_data = {};
		boot_cpu_data.x86 = 0x0f;
		iommu_detected = no_iommu = force_iommu = 0;
		gart_iommu_aperture = 0;
		fallback_aper_force = 0;
		fallback_aper_order = 1;
		fix_aperture = 1;
		gart_iommu_aperture_disabled = 0;
		max_pfn = 0x180000; /* 6 GiB */
	}
	bool logged(const std::string &text)
	{
		for (const auto &l : host_log_texts())
			if (l == text)
				return true;
		return false;
	}
};

TEST_F(Aperture, NotApplicable)
{
	struct Case {
		const char *name;
		u8 family, model;
		int disabled, fix;
	} const cases[] = {
		{ "family 6", 0x06, 0, 0, 1 },
		{ "family 15h model 10h", 0x15, 0x10, 0, 1 },
		{ "disabled by a quirk", 0x10, 0, 1, 1 },
		{ "noaperture", 0x10, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		boot_cpu_data.x86 = c.family;
		boot_cpu_data.x86_model = c.model;
		gart_iommu_aperture_disabled = c.disabled;
		fix_aperture = c.fix;
		EXPECT_EQ(gart_iommu_hole_init(), -ENODEV) << c.name;
	}
}

TEST_F(Aperture, NoNorthbridgeNoAperture)
{
	EXPECT_EQ(gart_iommu_hole_init(), 0);
	const std::vector<std::string> want = { "AGP: Checking aperture...", "AGP: No AGP bridge found" };
	EXPECT_EQ(host_log_texts(), want);
	EXPECT_EQ(iommu_detected, 0);
}

/* Two nodes agreeing on a 64 MiB aperture at 2 GiB: kept, translation switched off in both. */
TEST_F(Aperture, AgreeingFirmwareApertureIsKept)
{
	add_nb(0x18, (1u << 1) | GARTEN, 0x80000000u >> 25);
	add_nb(0x19, (1u << 1) | GARTEN, 0x80000000u >> 25);
	EXPECT_EQ(gart_iommu_hole_init(), 1);
	EXPECT_EQ(iommu_detected, 1);
	EXPECT_EQ(gart_iommu_aperture, 1);
	EXPECT_EQ(ctl_of(0x18), 1u << 1);
	EXPECT_EQ(ctl_of(0x19), 1u << 1);
	EXPECT_EQ(base_of(0x18), 0x80000000u >> 25);
	EXPECT_TRUE(logged("AGP: Node 0: aperture [bus addr 0x80000000-0x83ffffff] (64MB)"));
	EXPECT_TRUE(logged("AGP: Node 1: aperture [bus addr 0x80000000-0x83ffffff] (64MB)"));
	EXPECT_TRUE(reserved.empty());
}

/*
 * What makes the firmware's aperture unusable, each leading to one taken
 * from memory (order 1, 64 MiB, at the hole found) and programmed into both
 * nodes with translation off.
 */
TEST_F(Aperture, UnusableApertureIsReplaced)
{
	struct Case {
		const char *name;
		u32 ctl0, base0, ctl1, base1;
		bool ram;
		const char *message;
	} const cases[] = {
		{ "different bases", 2 | GARTEN, 0x80000000u >> 25, 2 | GARTEN, 0xa0000000u >> 25, false, nullptr },
		{ "over RAM", 2 | GARTEN, 0x80000000u >> 25, 2 | GARTEN, 0x80000000u >> 25, true,
		  "AGP: Aperture pointing to e820 RAM. Ignoring." },
		{ "beyond 4 GiB", 2, 0xfe000000u >> 25, 2, 0xfe000000u >> 25, false, "AGP: Aperture beyond 4GB. Ignoring." },
		/* Order 7 overflows the 32-bit size to 0. */
		{ "order 7", 7 << 1, 0x80000000u >> 25, 7 << 1, 0x80000000u >> 25, false,
		  "AGP: Aperture too small (0 MB) than (64 MB)" },
		{ "32 MiB", 0, 0x80000000u >> 25, 0, 0x80000000u >> 25, false, "AGP: Aperture too small (32 MB) than (64 MB)" },
	};
	for (const Case &c : cases) {
		SetUp();
		add_nb(0x18, c.ctl0, c.base0);
		add_nb(0x19, c.ctl1, c.base1);
		ram_overlaps = c.ram;
		EXPECT_EQ(gart_iommu_hole_init(), 1) << c.name;
		for (int slot : { 0x18, 0x19 }) {
			EXPECT_EQ(ctl_of(slot), 1u << 1) << c.name;
			EXPECT_EQ(base_of(slot), 0x40000000u >> 25) << c.name;
		}
		ASSERT_EQ(reserved.size(), 1u) << c.name;
		EXPECT_EQ(reserved[0].first, 0x40000000ULL);
		EXPECT_EQ(reserved[0].second, 64ULL << 20);
		EXPECT_TRUE(logged("AGP: Mapping aperture over RAM [mem 0x40000000-0x43ffffff] (65536KB)")) << c.name;
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << c.name;
	}
}

/* "memaper=7": forced, and capped at order 5 (1 GiB). */
TEST_F(Aperture, ForcedFallbackIsCappedAt1GiB)
{
	/* 4294967295 is what "memaper=4294967295" leaves in the int order. */
	for (const int order : { 7, -1 }) {
		SetUp();
		add_nb(0x18, 2 | GARTEN, 0x80000000u >> 25);
		fallback_aper_force = 1;
		fallback_aper_order = order;
		EXPECT_EQ(gart_iommu_hole_init(), 1) << order;
		EXPECT_EQ(ctl_of(0x18), 5u << 1) << order;
		ASSERT_EQ(reserved.size(), 1u) << order;
		EXPECT_EQ(reserved[0].second, 1ULL << 30) << order;
		EXPECT_TRUE(logged("AGP: This costs you 1024MB of RAM")) << order;
	}
}

/* Memory within 4 GiB and nothing forcing an IOMMU: a bad aperture is just not used. */
TEST_F(Aperture, NoReplacementWithoutNeed)
{
	add_nb(0x18, 2 | GARTEN, 0x80000000u >> 25);
	add_nb(0x19, 2 | GARTEN, 0xa0000000u >> 25);
	max_pfn = 0x80000;
	EXPECT_EQ(gart_iommu_hole_init(), 0);
	EXPECT_TRUE(reserved.empty());
	EXPECT_EQ(ctl_of(0x18), 1u << 1);
}

} // namespace

namespace {

/*
 * The early check, before the memory map is final: an enabled aperture
 * that all northbridges agree on and that lies over RAM is reserved in the
 * map (unless "gart_fix_e820" says no); any aperture without an AGP bridge
 * has its translation switched off on every northbridge.
 */
TEST_F(Aperture, EarlyCheckReservesTheFirmwareApertureOverRam)
{
	constexpr u32 AT_2G = 0x80000000u >> 25;
	struct Case {
		const char *name;
		u32 ctl0, base0, ctl1, base1;
		bool ram, fix_e820;
		bool reserves;
		bool disables;
	};
	const Case cases[] = {
		{ "agreeing, over RAM", (1u << 1) | GARTEN, AT_2G, (1u << 1) | GARTEN, AT_2G, true, true, true, true },
		{ "agreeing, not over RAM", (1u << 1) | GARTEN, AT_2G, (1u << 1) | GARTEN, AT_2G, false, true, false, true },
		{ "\"gart_fix_e820\" off", (1u << 1) | GARTEN, AT_2G, (1u << 1) | GARTEN, AT_2G, true, false, false, true },
		{ "orders differ", (1u << 1) | GARTEN, AT_2G, (2u << 1) | GARTEN, AT_2G, true, true, false, true },
		{ "one node enabled", (1u << 1) | GARTEN, AT_2G, 1u << 1, AT_2G, true, true, false, true },
		{ "first node without a base", 1u << 1, 0, (1u << 1) | GARTEN, AT_2G, true, true, false, true },
		{ "beyond 4 GiB", (1u << 1) | GARTEN, 0x7f, (1u << 1) | GARTEN, 0x7f, true, true, false, true },
		{ "none enabled", 1u << 1, AT_2G, 1u << 1, AT_2G, true, true, false, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		space.clear();
		e820_added.clear();
		e820_sanitised = 0;
		host_log_reset();
		add_nb(0x18, c.ctl0, c.base0);
		add_nb(0x19, c.ctl1, c.base1);
		ram_overlaps = c.ram;
		gart_fix_e820 = c.fix_e820;

		early_gart_iommu_check();

		if (c.reserves) {
			ASSERT_EQ(e820_added.size(), 1u);
			EXPECT_EQ(e820_added[0], std::make_tuple(0x80000000ULL, 64ULL << 20, int(E820_RESERVED)));
			EXPECT_EQ(e820_sanitised, 1);
			EXPECT_TRUE(logged("AGP: e820: reserve [mem 0x80000000-0x83ffffff] for GART"));
		} else {
			EXPECT_TRUE(e820_added.empty());
			EXPECT_EQ(e820_sanitised, 0);
		}
		EXPECT_EQ((ctl_of(0x18) & GARTEN) == 0, c.disables || !(c.ctl0 & GARTEN));
		EXPECT_EQ((ctl_of(0x19) & GARTEN) == 0, c.disables || !(c.ctl1 & GARTEN));
		/* The order bits are left as they were. */
		EXPECT_EQ(ctl_of(0x18) & ~GARTEN, c.ctl0 & ~GARTEN);
	}
}

TEST_F(Aperture, EarlyCheckOnlyWhereThereIsAGart)
{
	boot_cpu_data.x86 = 0x17;
	add_nb(0x18, (1u << 1) | GARTEN, 0x80000000u >> 25);
	ram_overlaps = true;
	early_gart_iommu_check();
	EXPECT_TRUE(e820_added.empty());
	EXPECT_EQ(ctl_of(0x18), (1u << 1) | GARTEN);
}

/*
 * An AGP bridge's aperture as its capability and base registers give it:
 * kept when it lies below 4 GiB, refused when it reaches past 4 GiB, also
 * when a high base register makes base + size wrap past 2^64.
 */
TEST_F(Aperture, AgpBridgeApertureBelow4GiBOnly)
{
	struct Case {
		const char *name;
		u32 low, high;
		u32 want;
		const char *message;
	} const cases[] = {
		{ "below 4 GiB", 0xc0000000u, 0, 0xc0000000u, nullptr },
		{ "ends past 4 GiB", 0xfe000000u, 0, 0, "AGP: Aperture beyond 4GB. Ignoring." },
		{ "above 4 GiB", 0xc0000000u, 1, 0, "AGP: Aperture beyond 4GB. Ignoring." },
		{ "wraps past 2^64", 0xffc00000u, 0xffffffffu, 0, "AGP: Aperture beyond 4GB. Ignoring." },
	};
	for (const Case &c : cases) {
		SetUp();
		auto &f = space[{ 0, 1, 0 }];
		f[0x04] = 1u << 20;	  /* status: a capability list */
		f[0x08] = 0x06000000u;	  /* host bridge */
		f[0x34] = 0x40;
		f[0x40] = 0x02;		  /* AGP, the last capability */
		f[0x54] = 0x03;		  /* APSIZE: 64 MiB */
		f[0x10] = c.low;
		f[0x14] = c.high;
		u32 order = 1;
		int valid_agp = 0;
		EXPECT_EQ(search_agp_bridge(&order, &valid_agp), c.want) << c.name;
		EXPECT_EQ(valid_agp, 1) << c.name;
		EXPECT_EQ(order, 1u) << c.name;
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << c.name;
	}
}

TEST_F(Aperture, FixE820OptionTakesBooleanText)
{
	struct Case {
		const char *text;
		int ret;
		bool value;
	};
	const Case cases[] = { { "n", 0, false }, { "y", 0, true }, { "0", 0, false }, { "1", 0, true },
			       { "off", 0, false }, { "on", 0, true }, { "maybe", -EINVAL, true } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		gart_fix_e820 = true;
		char buf[16];
		snprintf(buf, sizeof(buf), "%s", c.text);
		EXPECT_EQ(parse_gart_mem(buf), c.ret);
		EXPECT_EQ(gart_fix_e820, c.value);
	}
}

} // namespace
