/*
 * Calgary's DMA operations for a device two buses below a translated one,
 * whose table lives in host RAM; the "calgary=" option; and the chip
 * routines and table set-up over a 1 MiB register region in memory, whose
 * registers the test reads and writes big-endian as the bridge keeps them.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/bitmap.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <asm/calgary.h>
#include <asm/pci_x86.h>
#include "host_unprefix.h"

#include "common/physmem_host.h"
#include "common/printk_host.h"

/* Early configuration space: bus << 8 | slot → the word at offset 0 of function 0 (shared with the detection tests). */
std::map<int, u32> slot_words;

extern "C" {
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 off)
{
	auto it = slot_words.find(bus << 8 | slot);
	return func == 0 && off == 0 && it != slot_words.end() ? it->second : 0xffffffffu;
}
struct scatterlist *sg_next(struct scatterlist *sg) { return sg_is_last(sg) ? nullptr : sg + 1; }
}

namespace {

constexpr unsigned long REGION = 1UL << 20;

/* Offsets of one PHB's registers, as the bridge documents them. */
unsigned long phb(int p, unsigned long off) { return 0x8000 + 0x1000 * p + off; }

class CalgaryBus : public ::testing::Test {
protected:
	std::vector<u64> region = std::vector<u64>(REGION / 8);
	struct pci_sysdata root_sd = {}, mid_sd = {};
	struct pci_bus root = {}, mid = {}, leaf = {};
	struct pci_dev bridge = {}, dev = {};
	struct iommu_table *tbl = nullptr;
	void *tce_space = nullptr;
	unsigned int space_order = 0;

	void *bbar() { return region.data(); }
	u32 get32(unsigned long off) { return __builtin_bswap32(*reinterpret_cast<u32 *>(reinterpret_cast<char *>(bbar()) + off)); }
	void set32(unsigned long off, u32 v) { *reinterpret_cast<u32 *>(reinterpret_cast<char *>(bbar()) + off) = __builtin_bswap32(v); }
	u64 get64(unsigned long off) { return __builtin_bswap64(*reinterpret_cast<u64 *>(reinterpret_cast<char *>(bbar()) + off)); }
	void set64(unsigned long off, u64 v) { *reinterpret_cast<u64 *>(reinterpret_cast<char *>(bbar()) + off) = __builtin_bswap64(v); }

	/* A translated bus 2 on PHB 1 of the chip; the device sits on a bus below it. */
	void SetUp() override
	{
		host_log_reset();
		specified_table_size = 0; /* 8192 entries */
		root.number = 2;
		root.sysdata = &root_sd;
		mid.number = 3;
		mid.parent = &root;
		mid.sysdata = &mid_sd;
		leaf.number = 4;
		leaf.parent = &mid;
		bridge.bus = &root;
		bridge.vendor = 0x1014;
		dev.bus = &leaf;
		bus_info[2] = {};
		bus_info[2].phbid = 1;
		space_order = 4; /* 64 KiB of entries */
		tce_space = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, space_order));
		memset(tce_space, 0x5a, 65536);
		bus_info[2].tce_space = tce_space;
	}
	void TearDown() override
	{
		if (root_sd.iommu) {
			tbl = static_cast<struct iommu_table *>(root_sd.iommu);
			free_pages(reinterpret_cast<unsigned long>(tbl->it_map), 0);
			kfree(tbl);
			root_sd.iommu = nullptr;
		}
		free_pages(reinterpret_cast<unsigned long>(tce_space), space_order);
		bus_info[2] = {};
		specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
	}
	void build(unsigned short device)
	{
		bridge.device = device;
		ASSERT_EQ(build_tce_table(&bridge, bbar()), 0);
		tbl = static_cast<struct iommu_table *>(root_sd.iommu);
		ASSERT_EQ(calgary_setup_tar(&bridge, bbar()), 0);
	}
	u64 entry(unsigned long i) { return __builtin_bswap64(tbl->it_base[i]); }
	struct page *page_at(unsigned long pfn) { return physmem_host_map() + pfn; }
};

TEST_F(CalgaryBus, SetUpClearsReservesAndPointsTheTar)
{
	struct Case {
		unsigned short device;
		const struct cal_chipset_ops *ops;
		unsigned long low_reserved_from; /* the chip's own low range, up to 1 MiB */
	} const cases[] = {
		{ PCI_DEVICE_ID_IBM_CALGARY, &calgary_chip_ops, 0xa0000 },
		{ PCI_DEVICE_ID_IBM_CALIOC2, &calioc2_chip_ops, 0 },
	};
	for (const Case &c : cases) {
		TearDown();
		SetUp();
		std::fill(region.begin(), region.end(), 0);
		/* The first window [16 MiB, 17 MiB); the second, enabled, at 30 MiB up to 31 MiB. */
		set32(phb(1, 0x190), 0x01000000);
		set32(phb(1, 0x1c0), 0x01000000);
		set32(phb(1, 0x160), 1u << 14);
		set32(phb(1, 0x2b0), 0x01e00000);
		set32(phb(1, 0x2e0), 0x01e00000);
		set64(0x580 + 8, 0xabcd000000000000ULL | 0x7ff0); /* foreign bits kept, software bits replaced */
		build(c.device);
		EXPECT_EQ(tbl->it_size, 8192u);
		EXPECT_EQ(tbl->it_busno, 2);
		EXPECT_EQ(tbl->chip_ops, c.ops);
		EXPECT_EQ(tbl->it_base, tce_space);
		for (unsigned long i = 0; i < 8192; i++)
			ASSERT_EQ(tbl->it_base[i], 0u) << i;
		const unsigned long p16 = 0x1000000 >> 12, p30 = 0x1e00000 >> 12;
		for (unsigned long i = 0; i < 8192; i++) {
			const bool want = i < 32 || (i >= c.low_reserved_from >> 12 && i < 256) ||
					  (i >= p16 && i < p16 + 256) || (i >= p30 && i < p30 + 256);
			ASSERT_EQ(test_bit(i, tbl->it_map), want) << std::hex << c.device << " entry " << i;
		}
		const u64 tar = get64(0x580 + 8);
		EXPECT_EQ(tar, 0xabcd000000007ff0ULL | static_cast<u64>(__pa(tce_space)));
		EXPECT_EQ(__builtin_bswap64(tbl->tar_val), tar);
	}
	/* A bus that already has a table is a bug. */
	EXPECT_DEATH(build_tce_table(&bridge, bbar()), "kernel BUG");
}

/*
 * A second window whose limit lies far beyond the table is reserved from its
 * start to the table's end: a limit of all ones must not wrap its end to 0,
 * and one more than 2^32 pages away must not be cut short to a few pages.
 */
TEST_F(CalgaryBus, WindowsReachingPastTheTableReserveToItsEnd)
{
	const u64 start = 0x1e00000;
	const u64 limits[] = { ~0ULL, start + (1ULL << 44) + 0xfffff };
	for (const u64 limit : limits) {
		TearDown();
		SetUp();
		std::fill(region.begin(), region.end(), 0);
		set32(phb(1, 0x160), 1u << 14);
		set32(phb(1, 0x2b0), static_cast<u32>(start));
		set32(phb(1, 0x2e0), static_cast<u32>(limit));
		set32(phb(1, 0x2d0), static_cast<u32>(limit >> 32));
		build(PCI_DEVICE_ID_IBM_CALGARY);
		for (unsigned long i = start >> 12; i < 8192; i++)
			ASSERT_TRUE(test_bit(i, tbl->it_map)) << std::hex << limit << " entry " << i;
	}
}

TEST_F(CalgaryBus, PagesAndListsMapThroughTheNearestTable)
{
	build(PCI_DEVICE_ID_IBM_CALGARY);
	struct Case {
		unsigned long offset;
		size_t size;
		unsigned int pages;
	} const cases[] = { { 4095, 1, 1 }, { 4095, 2, 2 }, { 0, 4096, 1 }, { 0x10, 3 * 4096, 4 } };
	for (const Case &c : cases) {
		const dma_addr_t bus_addr = calgary_map_page(&dev.dev, page_at(0x1200), c.offset, c.size, DMA_FROM_DEVICE, 0);
		ASSERT_NE(bus_addr, 0u);
		EXPECT_EQ(bus_addr & 0xfff, c.offset);
		const unsigned long first = bus_addr >> 12;
		for (unsigned int i = 0; i < c.pages; i++)
			EXPECT_EQ(entry(first + i), (((0x1200UL + i) << 12)) | 3) << c.offset << "+" << c.size;
		EXPECT_EQ(tbl->it_base[first + c.pages], 0u);
		calgary_unmap_page(&dev.dev, bus_addr, c.size, DMA_FROM_DEVICE, 0);
		for (unsigned int i = 0; i < c.pages; i++)
			EXPECT_FALSE(test_bit(first + i, tbl->it_map));
	}

	/* A list: one range per entry, no merging. */
	struct scatterlist sg[3] = {};
	for (int i = 0; i < 3; i++) {
		sg[i].page_link = reinterpret_cast<unsigned long>(page_at(0x1300 + i));
		sg[i].offset = 0x100 * i;
		sg[i].length = 0x800;
	}
	sg_mark_end(&sg[2]);
	ASSERT_EQ(calgary_map_sg(&dev.dev, sg, 3, DMA_TO_DEVICE, 0), 3);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(sg[i].dma_length, 0x800u);
		EXPECT_EQ(sg[i].dma_address & 0xfff, 0x100u * i);
		EXPECT_EQ(entry(sg[i].dma_address >> 12), ((0x1300UL + i) << 12) | 1);
	}
	const int weight = bitmap_weight(tbl->it_map, 8192);
	calgary_unmap_sg(&dev.dev, sg, 3, DMA_TO_DEVICE, 0);
	EXPECT_EQ(bitmap_weight(tbl->it_map, 8192), weight - 3);

	/* Coherent blocks: zeroed, mapped both ways, all pages given back. */
	const long live = pages_host_live_pages();
	dma_addr_t handle = 0;
	void *cpu = calgary_alloc_coherent(&dev.dev, 5000, &handle, GFP_KERNEL | GFP_DMA32, 0);
	ASSERT_NE(cpu, nullptr);
	EXPECT_EQ(entry(handle >> 12), __pa(cpu) | 3);
	EXPECT_EQ(entry((handle >> 12) + 1), (__pa(cpu) + 4096) | 3);
	for (int i = 0; i < 8192; i++)
		ASSERT_EQ(static_cast<unsigned char *>(cpu)[i], 0) << i;
	calgary_free_coherent(&dev.dev, 5000, cpu, handle, 0);
	EXPECT_EQ(tbl->it_base[handle >> 12], 0u);
	EXPECT_EQ(pages_host_live_pages(), live);
}

TEST_F(CalgaryBus, FailedListLeavesNothingMapped)
{
	build(PCI_DEVICE_ID_IBM_CALGARY);
	/* Quiesced bus: the flush before the second pass finds it idle. */
	set32(0x4870 + 0x1000, 0xff);
	const unsigned long free_entries = 8192 - bitmap_weight(tbl->it_map, 8192);
	/* Leave room for the first entry only (the last entry is the allocator's guard). */
	const unsigned long hog = iommu_range_alloc(&dev.dev, tbl, static_cast<unsigned int>(free_entries - 2));
	ASSERT_NE(hog, 0u);
	struct scatterlist sg[2] = {};
	for (int i = 0; i < 2; i++) {
		sg[i].page_link = reinterpret_cast<unsigned long>(page_at(0x1400 + i));
		sg[i].length = 4096;
	}
	sg_mark_end(&sg[1]);
	const int before = bitmap_weight(tbl->it_map, 8192);
	EXPECT_EQ(calgary_map_sg(&dev.dev, sg, 2, DMA_BIDIRECTIONAL, 0), 0);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(sg[i].dma_address, 0u) << i;
		EXPECT_EQ(sg[i].dma_length, 0u) << i;
	}
	EXPECT_EQ(bitmap_weight(tbl->it_map, 8192), before);
}

TEST_F(CalgaryBus, ChipRoutines)
{
	/* Split-completion timeout: Calgary on bus 1 only, in its PHB's field. */
	build(PCI_DEVICE_ID_IBM_CALGARY);
	set64(0x108, 0x0000f00000000000ULL | 0xf);
	struct pci_bus bus1 = {};
	bus1.number = 1;
	struct pci_dev on_bus1 = {};
	on_bus1.bus = &bus1;
	calgary_handle_quirks(tbl, &dev.dev);
	EXPECT_EQ(get64(0x108), 0x0000f00000000000ULL | 0xf);
	calgary_handle_quirks(tbl, &on_bus1.dev);
	EXPECT_EQ(get64(0x108), 0x0000fe0000000000ULL | 0xf); /* PHB 1: bits 40-43 */

	set32(phb(1, 0xdb0), 0x1);
	calioc2_handle_quirks(tbl, &dev.dev);
	EXPECT_EQ(get32(phb(1, 0xdb0)), 0x1u | (1u << 23));

	/* The flush: arbitration off while the TAR is rewritten, then back. */
	set32(phb(1, 0x200), 0x1234);
	set64(0x580 + 8, 0);
	set32(0x4870 + 0x1000, 0xff);
	host_log_reset();
	calgary_tce_cache_blast(tbl);
	EXPECT_EQ(get32(phb(1, 0x200)), 0x1234u);
	EXPECT_EQ(*reinterpret_cast<u64 *>(reinterpret_cast<char *>(bbar()) + 0x580 + 8), tbl->tar_val);
	EXPECT_TRUE(host_log_texts().empty());
	set32(0x4870 + 0x1000, 0);
	calgary_tce_cache_blast(tbl);
	const std::vector<std::string> busy = { "Calgary: PCI bus not quiesced, continuing anyway" };
	EXPECT_EQ(host_log_texts(), busy);

	/* CalIOC2: a soft stop that keeps faulting is given up after 100 rounds, without touching the TAR. */
	set64(0x580 + 8, 0);
	set32(0x4870 + 0x1000, 0xff);
	set32(phb(1, 0xda0), 1u << 30);
	host_log_reset();
	calioc2_tce_cache_blast(tbl);
	EXPECT_EQ(get64(0x580 + 8), 0u);
	EXPECT_EQ(host_log_texts().back(), "Calgary: CalIOC2: too many SoftStopFaults, aborting TCE cache flush sequence!");
	/* Without a fault: the TAR rewritten and the stop removed. */
	set32(phb(1, 0xda0), 0);
	calioc2_tce_cache_blast(tbl);
	EXPECT_EQ(*reinterpret_cast<u64 *>(reinterpret_cast<char *>(bbar()) + 0x580 + 8), tbl->tar_val);
	EXPECT_EQ(get32(phb(1, 0xda8)), 0u);

	/* Error dumps. */
	set32(phb(1, 0x110), 0x80000001);
	set32(phb(1, 0x120), 0x22);
	for (int i = 0; i < 7; i++)
		set32(phb(1, 0x810 + 0x10 * i), 0x100 + i);
	set32(phb(1, 0xcb0), 0x77);
	host_log_reset();
	calgary_dump_error_regs(tbl);
	calioc2_dump_error_regs(tbl);
	const std::vector<std::string> dump = {
		"Calgary: DMA error on Calgary PHB 0x2, 0x80000001@CSR 0x00000022@PLSSR",
		"Calgary: DMA error on CalIOC2 PHB 0x2",
		"Calgary: 0x80000001@CSR 0x00000022@PLSSR 0x00000000@CSMR 0x00000000@MCK",
		"Calgary: 0x00000100@0x810 0x00000101@0x820 0x00000102@0x830 0x00000103@0x840 0x00000104@0x850 "
		"0x00000105@0x860 0x00000106@0x870 ",
		"Calgary: 0x00000077@0xcb0",
	};
	EXPECT_EQ(host_log_texts(), dump);
}

TEST(CalgaryBusDevices, EmptySlotsAndCalIOC2)
{
	slot_words.clear();
	EXPECT_EQ(calgary_bus_has_devices(5, PCI_DEVICE_ID_IBM_CALGARY), 0);
	EXPECT_EQ(calgary_bus_has_devices(5, PCI_DEVICE_ID_IBM_CALIOC2), 1);
	slot_words[5 << 8 | 0] = 0x02a11014; /* the bridge itself does not count */
	EXPECT_EQ(calgary_bus_has_devices(5, PCI_DEVICE_ID_IBM_CALGARY), 0);
	slot_words[5 << 8 | 7] = 0x10008086;
	EXPECT_EQ(calgary_bus_has_devices(5, PCI_DEVICE_ID_IBM_CALGARY), 1);
	EXPECT_EQ(calgary_bus_has_devices(6, PCI_DEVICE_ID_IBM_CALGARY), 0);
	slot_words.clear();
}

TEST(CalgaryOption, SizesEmptySlotsAndDisabledBuses)
{
	struct Case {
		const char *text;
		int size;
		int empty;
		std::vector<int> disabled;
	} const cases[] = {
		{ "64k", 0, 0, {} },
		{ "8M,translate_empty_slots", 7, 1, {} },
		{ "disable=5", -1, 0, { 5 } },
		{ "disable5,disable=0x10", -1, 0, { 5, 16 } },
		{ "disable=+7", -1, 0, { 7 } },
		{ "disable=300", -1, 0, {} },
		{ "disable=,1M", -1, 0, {} },
		{ "2M,disable=9,4M", 6, 0, { 9 } },
	};
	for (const Case &c : cases) {
		specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
		translate_empty_slots = 0;
		for (auto &b : bus_info)
			b.translation_disabled = 0;
		std::string text = c.text;
		EXPECT_EQ(calgary_parse_options(text.data()), 1) << c.text;
		EXPECT_EQ(specified_table_size, c.size) << c.text;
		EXPECT_EQ(translate_empty_slots, c.empty) << c.text;
		std::vector<int> got;
		for (int b = 0; b < 256; b++)
			if (bus_info[b].translation_disabled)
				got.push_back(b);
		EXPECT_EQ(got, c.disabled) << c.text;
	}
	specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
	translate_empty_slots = 0;
	for (auto &b : bus_info)
		b.translation_disabled = 0;
}

} // namespace
