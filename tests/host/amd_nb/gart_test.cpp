/*
 * The GART IOMMU over two simulated northbridges that agree on a 64 MiB
 * aperture at 2 GiB, with the entry table, bitmap and scratch page in host
 * RAM: set-up and its refusals, the entries written for pages and scatter
 * lists (merged where the entries join), the emergency pages and the error
 * address, next-fit allocation with its flush policy, coherent blocks, and
 * resume.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/agp_backend.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/pm.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <asm/amd_nb.h>
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"

#include "common/physmem_host.h"
#include "common/printk_host.h"
#include "nb_sim.h"

using namespace nbsim;

namespace {

int uc_calls, np_calls, wbinvd_calls, generic_allocs, generic_frees;
struct syscore_ops *registered;
unsigned long mapped_start, mapped_end;

} // namespace

extern "C" {
extern struct cpuinfo_x86 boot_cpu_data;
extern int iommu_detected, no_iommu, force_iommu;
int iommu_merge, panic_on_overflow, swiotlb;
const struct dma_map_ops *dma_ops;
struct device x86_dma_fallback_dev;
struct x86_init_ops x86_init;
struct x86_platform_ops x86_platform;
struct agp_bridge_data *agp_bridge;
int agp_memory_reserved;
u32 *agp_gatt_table;

/* No AMD64 AGP bridge in these machines unless a case registers one. */
int agp_amd64_init(void) { return agp_bridge ? 0 : -ENODEV; }
int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info) { return bridge ? 0 : -EIO; }
int set_memory_uc(unsigned long, int) { return uc_calls++, 0; }
int set_memory_np(unsigned long, int) { return np_calls++, 0; }
int wbinvd_on_all_cpus(void) { return wbinvd_calls++, 0; }
void register_syscore_ops(struct syscore_ops *ops) { registered = ops; }
unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
	mapped_start = start;
	mapped_end = end;
	return end;
}
void *dma_generic_alloc_coherent(struct device *, size_t, dma_addr_t *dma_addr, gfp_t, unsigned long)
{
	generic_allocs++;
	*dma_addr = 0x1000;
	return nullptr;
}
void dma_generic_free_coherent(struct device *, size_t, void *, dma_addr_t, unsigned long) { generic_frees++; }
void dev_err(const struct device *, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	varno_printk("\0013%s", buf);
}
struct scatterlist *sg_next(struct scatterlist *sg) { return sg_is_last(sg) ? nullptr : sg + 1; }
}

namespace {

constexpr unsigned long APER_BASE = 0x80000000UL, APER_SIZE = 64UL << 20;
constexpr unsigned long PAGES = APER_SIZE >> 12;

/* The physical page an entry points at, or ~0 for an invalid one. */
u64 decode(u32 e)
{
	if (!(e & 1))
		return ~0ULL;
	return (e & 0xfffff000u) | (static_cast<u64>((e >> 4) & 0xff) << 32);
}

class Gart : public ::testing::Test {
protected:
	FakeDev *nb[2] = {};
	struct device dev = {};
	u64 mask = 0xffffffffULL;
	struct device_dma_parameters parms = {};

	void SetUp() override
	{
		bus.clear();
		accesses.clear();
		host_log_reset();
		boot_cpu_data = {};
		boot_cpu_data.x86 = 0x0f;
		for (FakeDev *&n : nb) {
			n = &add(0x1103);
			n->config[AMD64_GARTAPERTURECTL] = 1u << 1; /* order 1: 64 MiB, translation off */
			n->config[AMD64_GARTAPERTUREBASE] = APER_BASE >> 25;
		}
		ASSERT_EQ(init_amd_nbs(), 0);
		no_iommu = 0;
		force_iommu = 1;
		iommu_merge = 1;
		panic_on_overflow = 0;
		iommu_fullflush = 1;
		iommu_size = 0;
		no_agp = 0;
		swiotlb = 1;
		gart_iommu_aperture = 1;
		max_pfn = 0x180000; /* 6 GiB */
		uc_calls = np_calls = wbinvd_calls = generic_allocs = generic_frees = 0;
		registered = nullptr;
		dma_ops = nullptr;
		x86_platform.iommu_shutdown = nullptr;
		mask = 0xffffffffULL;
		dev.dma_mask = &mask;
		dev.dma_parms = nullptr;
	}
	void TearDown() override
	{
		if (iommu_gart_bitmap) {
			free_pages(reinterpret_cast<unsigned long>(__va(decode(gart_unmapped_entry))), 0);
			kfree(iommu_gart_bitmap);
			iommu_gart_bitmap = nullptr;
		}
		if (agp_gatt_table) {
			free_pages(reinterpret_cast<unsigned long>(agp_gatt_table), 4);
			agp_gatt_table = nullptr;
		}
		kfree(amd_northbridges.nb);
		amd_northbridges = {};
		iommu_fullflush = 1;
		force_iommu = 0;
	}
	void init()
	{
		ASSERT_EQ(gart_iommu_init(), 0);
		ASSERT_EQ(dma_ops, &gart_dma_ops);
	}
	bool logged(const std::string &text)
	{
		for (const auto &l : host_log_texts())
			if (l == text)
				return true;
		return false;
	}
	int flushes()
	{
		int n = 0;
		for (const auto &a : accesses)
			n += a == "w9c:0";
		return n;
	}
	unsigned long index_of(dma_addr_t bus_addr) { return (bus_addr - iommu_bus_base) >> 12; }
	u32 entry_at(dma_addr_t bus_addr) { return iommu_gatt_base[index_of(bus_addr)]; }
	struct page *page_at(unsigned long pfn) { return physmem_host_map() + pfn; }
};

TEST_F(Gart, InitTakesTheApertureAndTurnsTranslationOn)
{
	init();
	EXPECT_EQ(iommu_size, APER_SIZE);
	EXPECT_EQ(iommu_pages, PAGES);
	EXPECT_EQ(iommu_bus_base, APER_BASE);
	EXPECT_EQ(bad_dma_addr, APER_BASE);
	EXPECT_EQ(iommu_gatt_base, agp_gatt_table);
	EXPECT_EQ(agp_memory_reserved, static_cast<int>(APER_SIZE));
	EXPECT_EQ(swiotlb, 0);
	EXPECT_EQ(registered, &gart_syscore_ops);
	EXPECT_EQ(x86_platform.iommu_shutdown, gart_iommu_shutdown);
	EXPECT_EQ(mapped_start, APER_BASE);
	EXPECT_EQ(mapped_end, APER_BASE + APER_SIZE);
	EXPECT_EQ(uc_calls, 1);
	EXPECT_EQ(np_calls, 1);
	EXPECT_EQ(wbinvd_calls, 1);
	for (FakeDev *n : nb) {
		EXPECT_EQ(n->config[AMD64_GARTTABLEBASE], static_cast<u32>((__pa(agp_gatt_table) >> 12) << 4));
		EXPECT_EQ(n->config[AMD64_GARTAPERTURECTL], (1u << 1) | GARTEN | DISTLBWALKPRB);
	}
	/* The emergency pages stay empty; every other page points at the zeroed scratch page. */
	EXPECT_EQ(gart_unmapped_entry & 3u, 3u);
	for (unsigned long i = 0; i < PAGES; i++)
		ASSERT_EQ(iommu_gatt_base[i], i < 32 ? 0u : gart_unmapped_entry) << i;
	const unsigned char *scratch = static_cast<const unsigned char *>(__va(decode(gart_unmapped_entry)));
	for (int i = 0; i < 4096; i++)
		ASSERT_EQ(scratch[i], 0) << i;
	EXPECT_TRUE(logged("PCI-DMA: Disabling AGP."));
	EXPECT_TRUE(logged("PCI-DMA: aperture base @ 80000000 size 65536 KB"));
	EXPECT_TRUE(logged("PCI-DMA: using GART IOMMU."));
	EXPECT_TRUE(logged("PCI-DMA: Reserving 64MB of IOMMU area in the AGP aperture"));
}

TEST_F(Gart, InitDeclines)
{
	struct Case {
		const char *name;
		int no_iommu, force;
		unsigned long max_pfn;
		int aperture;
		u32 second_base; /* the second northbridge's base register */
		bool warns;
	} const cases[] = {
		{ "iommu=off", 1, 1, 0x180000, 1, APER_BASE >> 25, true },
		{ "all memory below 4 GiB, not forced", 0, 0, 0x100000, 1, APER_BASE >> 25, false },
		{ "no aperture detected", 0, 1, 0x180000, 0, APER_BASE >> 25, true },
		{ "northbridges disagree", 0, 1, 0x180000, 1, 0x60, true },
		{ "aperture at 0", 0, 1, 0x180000, 1, 0, true },
	};
	for (const Case &c : cases) {
		host_log_reset();
		no_iommu = c.no_iommu;
		force_iommu = c.force;
		max_pfn = c.max_pfn;
		gart_iommu_aperture = c.aperture;
		nb[1]->config[AMD64_GARTAPERTUREBASE] = c.second_base;
		no_agp = 0;
		EXPECT_EQ(gart_iommu_init(), 0) << c.name;
		EXPECT_EQ(dma_ops, nullptr) << c.name;
		EXPECT_EQ(swiotlb, 1) << c.name;
		EXPECT_EQ(nb[0]->config[AMD64_GARTAPERTURECTL] & GARTEN, 0u) << c.name;
		EXPECT_EQ(logged("PCI-DMA: More than 4GB of memory but GART IOMMU not available."), c.warns) << c.name;
	}
}

TEST_F(Gart, IommuSizeEndsOnTwoMegabytes)
{
	struct Case {
		unsigned long preset, size;
		bool small;
	} const cases[] = {
		{ 0, APER_SIZE, false },
		{ 17UL << 20, 16UL << 20, true },     /* 1 MiB short of the next 2 MiB boundary */
		{ 48UL << 20, 48UL << 20, true },
		/* "iommu=" sizes the aperture cannot hold: all of it, or the smallest part. */
		{ 128UL << 20, APER_SIZE, false },
		{ 100, 2UL << 20, true },
		{ (1UL << 20) + 100, 2UL << 20, true },
	};
	for (const Case &c : cases) {
		TearDown();
		SetUp();
		iommu_size = c.preset;
		init();
		EXPECT_EQ(iommu_size, c.size) << c.preset;
		EXPECT_EQ(iommu_bus_base, APER_BASE + APER_SIZE - c.size) << c.preset;
		EXPECT_EQ(iommu_gatt_base, agp_gatt_table + ((APER_SIZE - c.size) >> 12)) << c.preset;
		const std::string warn = "PCI-DMA: Warning: Small IOMMU " + std::to_string(c.size >> 20) +
					 "MB. Consider increasing the AGP aperture in BIOS";
		EXPECT_EQ(logged(warn), c.small) << c.preset;
	}
}

TEST_F(Gart, MapPageWritesOneEntryPerPage)
{
	init();
	const unsigned long pfn = 0x2345;
	const dma_addr_t bus_addr = gart_map_page(&dev, page_at(pfn), 0x123, 0x2000, DMA_TO_DEVICE, 0);
	ASSERT_FALSE(gart_mapping_error(&dev, bus_addr));
	EXPECT_GE(index_of(bus_addr), 32u);
	EXPECT_EQ(bus_addr & 0xfff, 0x123u);
	for (unsigned long i = 0; i < 3; i++)
		EXPECT_EQ(decode(iommu_gatt_base[index_of(bus_addr) + i]), (pfn + i) << 12) << i;
	EXPECT_EQ(iommu_gatt_base[index_of(bus_addr) + 3], gart_unmapped_entry);

	gart_unmap_page(&dev, bus_addr, 0x2000, DMA_TO_DEVICE, 0);
	for (unsigned long i = 0; i < 3; i++)
		EXPECT_EQ(iommu_gatt_base[index_of(bus_addr) + i], gart_unmapped_entry) << i;
	EXPECT_FALSE(test_bit(index_of(bus_addr), iommu_gart_bitmap));

	/* Not forced, and the device reaches the page: its own address, nothing allocated. */
	force_iommu = 0;
	const dma_addr_t direct = gart_map_page(&dev, page_at(pfn), 0x10, 100, DMA_FROM_DEVICE, 0);
	EXPECT_EQ(direct, (pfn << 12) + 0x10);
	EXPECT_EQ(bitmap_weight(iommu_gart_bitmap, PAGES), 32);
	/* A device that cannot reach it goes through the aperture. */
	mask = 0xffffff;
	const dma_addr_t mapped = gart_map_page(&dev, page_at(pfn), 0, 100, DMA_FROM_DEVICE, 0);
	EXPECT_GE(mapped, iommu_bus_base + 32 * 4096);
	EXPECT_EQ(decode(entry_at(mapped)), pfn << 12);
}

/*
 * A mapping never crosses a multiple of the device's segment boundary
 * (mask + 1, counted in bus addresses); a mask of all ones is no boundary.
 */
TEST_F(Gart, MappingsKeepToTheSegmentBoundary)
{
	struct Case {
		unsigned long mask;
		size_t size;
	} const cases[] = {
		{ 0xffffffffUL, 200 * 4096 },
		{ ~0UL, 200 * 4096 },
		{ 0x7ffffUL, 100 * 4096 },
	};
	for (const Case &c : cases) {
		TearDown();
		SetUp();
		parms.segment_boundary_mask = c.mask;
		dev.dma_parms = &parms;
		init();
		for (int round = 0; round < 3; round++) {
			const dma_addr_t bus = dma_map_area(&dev, 0x100000, c.size, DMA_TO_DEVICE, 0);
			ASSERT_FALSE(gart_mapping_error(&dev, bus)) << std::hex << c.mask << " " << round;
			EXPECT_GE(bus, iommu_bus_base + 32 * 4096) << std::hex << c.mask;
			EXPECT_EQ(bus & ~static_cast<u64>(c.mask), (bus + c.size - 1) & ~static_cast<u64>(c.mask))
				<< std::hex << c.mask << " " << bus;
			EXPECT_EQ(decode(entry_at(bus)), 0x100000u) << std::hex << c.mask;
		}
	}
	dev.dma_parms = nullptr;
}

TEST_F(Gart, AddressesThatWereNeverAllocated)
{
	init();
	/* Past 2^40 the entry format cannot say the address: refused before anything is taken. */
	EXPECT_EQ(dma_map_area(&dev, (1ULL << 40) - 0x100, 0x200, DMA_TO_DEVICE, 0), bad_dma_addr);
	EXPECT_EQ(bitmap_weight(iommu_gart_bitmap, PAGES), 32);

	const dma_addr_t held = gart_map_page(&dev, page_at(0x100), 0, 4096, DMA_TO_DEVICE, 0);
	std::vector<u32> before(iommu_gatt_base, iommu_gatt_base + PAGES);
	const int weight = bitmap_weight(iommu_gart_bitmap, PAGES);
	const dma_addr_t never[] = { bad_dma_addr, iommu_bus_base + 31 * 4096, iommu_bus_base + iommu_size,
				     0x1000, iommu_bus_base - 4096 };
	for (dma_addr_t a : never) {
		gart_unmap_page(&dev, a, 8192, DMA_TO_DEVICE, 0);
		EXPECT_EQ(std::vector<u32>(iommu_gatt_base, iommu_gatt_base + PAGES), before) << std::hex << a;
		EXPECT_EQ(bitmap_weight(iommu_gart_bitmap, PAGES), weight) << std::hex << a;
	}
	gart_unmap_page(&dev, held, 4096, DMA_TO_DEVICE, 0);
}

TEST_F(Gart, FlushesOnlyWhenAskedOrWrapping)
{
	iommu_fullflush = 0;
	init();
	accesses.clear();
	const unsigned long room = PAGES - 32;
	/* Plenty of room: no flush. */
	const dma_addr_t a = dma_map_area(&dev, 0x100000, 4096, DMA_TO_DEVICE, 0);
	flush_gart();
	EXPECT_EQ(flushes(), 0);
	gart_unmap_page(&dev, a, 4096, DMA_TO_DEVICE, 0);

	/* The rest up to the end (the last page is the allocator's guard): still no flush. */
	const dma_addr_t b = dma_map_area(&dev, 0x200000, (room - 2) * 4096, DMA_TO_DEVICE, 0);
	ASSERT_GE(b, iommu_bus_base + 33 * 4096);
	flush_gart();
	EXPECT_EQ(flushes(), 0);
	/* The search starts over and finds the freed first page: the GART must forget its old entry. */
	const dma_addr_t c = dma_map_area(&dev, 0x300000, 4096, DMA_TO_DEVICE, 0);
	EXPECT_EQ(c, a);
	flush_gart();
	EXPECT_EQ(flushes(), 1);

	/* Full: a device that reaches the memory gets it directly; another gets the error address. */
	force_iommu = 0;
	EXPECT_EQ(dma_map_area(&dev, 0x400000, 4096, DMA_TO_DEVICE, 0), 0x400000u);
	mask = 0xfffff;
	host_log_reset();
	EXPECT_EQ(dma_map_area(&dev, 0x400000, 4096, DMA_TO_DEVICE, 0), bad_dma_addr);
	EXPECT_TRUE(logged("PCI-DMA: Out of IOMMU space for 4096 bytes"));
	EXPECT_TRUE(gart_mapping_error(&dev, bad_dma_addr));

	/* With "fullflush" every mapping flushes. */
	gart_unmap_page(&dev, c, 4096, DMA_TO_DEVICE, 0);
	iommu_fullflush = 1;
	accesses.clear();
	gart_map_page(&dev, page_at(0x500), 0, 4096, DMA_TO_DEVICE, 0);
	EXPECT_EQ(flushes(), 1);
}

/* Scatter lists: which neighbours share one range of the aperture. */
TEST_F(Gart, MapSgMergesOnlySeamlessRuns)
{
	struct Ent {
		unsigned long pfn;
		unsigned int offset, length;
	};
	struct Case {
		const char *name;
		int merge;
		unsigned int max_seg;
		std::vector<Ent> ents;
		std::vector<unsigned int> lengths; /* DMA lengths of the segments produced */
	} const cases[] = {
		{ "two whole pages", 1, 0, { { 0x1000, 0, 4096 }, { 0x1005, 0, 4096 } }, { 8192 } },
		{ "merging off", 0, 0, { { 0x1000, 0, 4096 }, { 0x1005, 0, 4096 } }, { 4096, 4096 } },
		{ "second starts inside its page", 1, 0, { { 0x1000, 0, 4096 }, { 0x1005, 0x100, 0x800 } }, { 4096, 0x800 } },
		{ "first ends inside its page", 1, 0, { { 0x1000, 0, 0x800 }, { 0x1005, 0, 4096 } }, { 0x800, 4096 } },
		{ "segment limit", 1, 4096, { { 0x1000, 0, 4096 }, { 0x1005, 0, 4096 } }, { 4096, 4096 } },
		{ "three, offset first", 1, 0, { { 0x1000, 0x200, 0xe00 }, { 0x1003, 0, 8192 }, { 0x1009, 0, 100 } }, { 0xe00 + 8192 + 100 } },
	};
	for (const Case &c : cases) {
		TearDown();
		SetUp();
		iommu_merge = c.merge;
		parms.max_segment_size = c.max_seg;
		parms.segment_boundary_mask = 0xffffffff;
		dev.dma_parms = &parms;
		init();
		const int n = static_cast<int>(c.ents.size());
		std::vector<struct scatterlist> sg(n);
		for (int i = 0; i < n; i++) {
			sg[i].page_link = reinterpret_cast<unsigned long>(page_at(c.ents[i].pfn));
			sg[i].offset = c.ents[i].offset;
			sg[i].length = c.ents[i].length;
		}
		sg_mark_end(&sg[n - 1]);
		const int out = gart_map_sg(&dev, sg.data(), n, DMA_BIDIRECTIONAL, 0);
		ASSERT_EQ(out, static_cast<int>(c.lengths.size())) << c.name;
		for (int i = 0; i < out; i++)
			EXPECT_EQ(sg[i].dma_length, c.lengths[i]) << c.name << " " << i;
		if (out < n)
			EXPECT_EQ(sg[out].dma_length, 0u) << c.name;
		/* Walk every input byte range through the entries of its segment. */
		int seg = 0;
		unsigned long into = 0;
		for (int i = 0; i < n; i++) {
			if (into == sg[seg].dma_length) {
				seg++;
				into = 0;
			}
			const dma_addr_t at = sg[seg].dma_address + into;
			EXPECT_EQ(at & 0xfff, c.ents[i].offset) << c.name << " " << i;
			EXPECT_EQ(decode(entry_at(at)), c.ents[i].pfn << 12) << c.name << " " << i;
			into += c.ents[i].length;
		}
		gart_unmap_sg(&dev, sg.data(), n, DMA_BIDIRECTIONAL, 0);
		EXPECT_EQ(bitmap_weight(iommu_gart_bitmap, PAGES), 32) << c.name;
	}
}

TEST_F(Gart, MapSgOverflowMarksEveryEntry)
{
	iommu_size = 2UL << 20; /* 512 pages, 32 of them emergency ones */
	init();
	/* All but one page (the last is the allocator's guard). */
	const dma_addr_t hog = dma_map_area(&dev, 0x100000, (iommu_pages - 34) * 4096, DMA_TO_DEVICE, 0);
	ASSERT_NE(hog, bad_dma_addr);
	/* One page left: a two-page run fails, and so does its entry-by-entry retry for a device that reaches neither page. */
	mask = 0xffffff;
	struct scatterlist sg[2] = {};
	for (int i = 0; i < 2; i++) {
		sg[i].page_link = reinterpret_cast<unsigned long>(page_at(0x2000 + 2 * i));
		sg[i].length = 4096;
	}
	sg_mark_end(&sg[1]);
	host_log_reset();
	EXPECT_EQ(gart_map_sg(&dev, sg, 2, DMA_FROM_DEVICE, 0), 0);
	EXPECT_EQ(sg[0].dma_address, bad_dma_addr);
	EXPECT_EQ(sg[1].dma_address, bad_dma_addr);
	EXPECT_TRUE(logged("PCI-DMA: Out of IOMMU space for 8192 bytes"));
	/* The page the retry took was given back. */
	EXPECT_EQ(bitmap_weight(iommu_gart_bitmap, iommu_pages), static_cast<int>(iommu_pages) - 2);

	/* Once the hog is gone the two pages share one range. */
	gart_unmap_page(&dev, hog, (iommu_pages - 34) * 4096, DMA_TO_DEVICE, 0);
	EXPECT_EQ(gart_map_sg(&dev, sg, 2, DMA_FROM_DEVICE, 0), 1);
	EXPECT_EQ(sg[0].dma_length, 8192u);
}

TEST_F(Gart, CoherentBlocks)
{
	init();
	dma_addr_t bus_addr = 0;
	void *cpu = gart_alloc_coherent(&dev, 3 * 4096, &bus_addr, GFP_KERNEL, 0);
	ASSERT_NE(cpu, nullptr);
	/* Four pages, aligned to four in the aperture, zeroed, each entry behind its page. */
	EXPECT_EQ(index_of(bus_addr) % 4, 0u);
	for (unsigned long i = 0; i < 3; i++)
		EXPECT_EQ(decode(iommu_gatt_base[index_of(bus_addr) + i]), __pa(cpu) + i * 4096) << i;
	for (int i = 0; i < 3 * 4096; i++)
		ASSERT_EQ(static_cast<unsigned char *>(cpu)[i], 0) << i;
	gart_free_coherent(&dev, 3 * 4096, cpu, bus_addr, 0);
	EXPECT_EQ(generic_frees, 1);
	EXPECT_EQ(entry_at(bus_addr), gart_unmapped_entry);
	EXPECT_EQ(bitmap_weight(iommu_gart_bitmap, PAGES), 32);
	free_pages(reinterpret_cast<unsigned long>(cpu), 2);

	/* Not forced, or from the DMA zone: the direct allocator. */
	force_iommu = 0;
	gart_alloc_coherent(&dev, 4096, &bus_addr, GFP_KERNEL, 0);
	force_iommu = 1;
	gart_alloc_coherent(&dev, 4096, &bus_addr, GFP_KERNEL | GFP_DMA, 0);
	EXPECT_EQ(generic_allocs, 2);
}

TEST_F(Gart, ResumeRestoresAnAllocatedAperture)
{
	init();
	for (FakeDev *n : nb) {
		n->config[AMD64_GARTAPERTURECTL] = 0;
		n->config[AMD64_GARTAPERTUREBASE] = 0;
		n->config[AMD64_GARTTABLEBASE] = 0;
	}
	set_up_gart_resume(2, 0xc0000000u);
	accesses.clear();
	host_log_reset();
	gart_resume();
	for (FakeDev *n : nb) {
		EXPECT_EQ(n->config[AMD64_GARTAPERTURECTL], (2u << 1) | GARTEN | DISTLBWALKPRB);
		EXPECT_EQ(n->config[AMD64_GARTAPERTUREBASE], 0xc0000000u >> 25);
		EXPECT_EQ(n->config[AMD64_GARTTABLEBASE], static_cast<u32>((__pa(agp_gatt_table) >> 12) << 4));
	}
	EXPECT_EQ(flushes(), 1);
	const std::vector<std::string> want = { "PCI-DMA: Resuming GART IOMMU", "PCI-DMA: Restoring GART aperture settings" };
	EXPECT_EQ(host_log_texts(), want);
}

} // namespace
