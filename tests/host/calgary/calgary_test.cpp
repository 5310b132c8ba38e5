/*
 * The Calgary TCE allocator over a table of 1,024 entries in memory: the
 * first 32 entries reserved as the table's set-up leaves them, entries
 * checked in the bridge's big-endian format, and a chip whose cache flush
 * is counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "host_prefix.h"
#include <varno/bitmap.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <asm/calgary.h>
#include <asm/page.h>
#include "host_unprefix.h"

#include "common/printk_host.h"

namespace {

std::vector<const void *> flushed;
int blasts;

void count_blast(struct iommu_table *) { blasts++; }
const struct cal_chipset_ops counting_ops = { nullptr, count_blast, nullptr };

} // namespace

extern "C" {
int panic_on_overflow;
void clflush_cache_range(void *vaddr, unsigned int) { flushed.push_back(vaddr); }
}

namespace {

constexpr unsigned int ENTRIES = 1024;

class Calgary : public ::testing::Test {
protected:
	std::vector<u64> tces = std::vector<u64>(ENTRIES);
	std::vector<unsigned long> map = std::vector<unsigned long>(BITS_TO_LONGS(ENTRIES));
	struct iommu_table tbl = {};
	std::unique_ptr<struct device> dev = std::make_unique<struct device>();

	void SetUp() override
	{
		flushed.clear();
		blasts = 0;
		host_log_reset();
		tbl.chip_ops = &counting_ops;
		tbl.it_base = tces.data();
		tbl.it_map = map.data();
		tbl.it_size = ENTRIES;
		spin_lock_init(&tbl.it_lock);
		/* As the table's set-up does: the low 128 KiB are never handed out. */
		iommu_range_reserve(&tbl, 0, CALGARY_BAD_DMA_LIMIT >> 12);
	}
	u64 entry(unsigned long i) const { return __builtin_bswap64(tces[i]); }
	bool used(unsigned long i) const { return test_bit(i, map.data()); }
};

TEST_F(Calgary, EntriesCarryThePageAndTheRights)
{
	alignas(4096) static char buf[3 * 4096];
	struct Case {
		int dir;
		u64 rights;
	} const cases[] = {
		{ DMA_TO_DEVICE, 1 }, { DMA_FROM_DEVICE, 3 }, { DMA_BIDIRECTIONAL, 3 },
	};
	for (const Case &c : cases) {
		const u64 bus = iommu_alloc(dev.get(), &tbl, buf + 0x123, 3, c.dir);
		ASSERT_NE(bus, 0u);
		EXPECT_EQ(bus & 0xfff, 0x123u);
		const unsigned long first = bus >> 12;
		EXPECT_GE(first, 32u);
		for (unsigned long i = 0; i < 3; i++) {
			const u64 want = ((static_cast<u64>(__pa(buf)) + i * 4096) & TCE_RPN_MASK) | c.rights;
			EXPECT_EQ(entry(first + i), want) << c.dir << " page " << i;
			EXPECT_EQ(flushed[flushed.size() - 3 + i], &tces[first + i]);
		}
		iommu_free(&tbl, bus, 3);
		for (unsigned long i = 0; i < 3; i++) {
			EXPECT_EQ(tces[first + i], 0u);
			EXPECT_FALSE(used(first + i));
		}
	}
}

/* Next fit from the hint; the table full, one cache flush and a second pass from the start. */
TEST_F(Calgary, NextFitThenFlushAndWrap)
{
	const unsigned long a = iommu_range_alloc(dev.get(), &tbl, 100);
	const unsigned long b = iommu_range_alloc(dev.get(), &tbl, 100);
	EXPECT_EQ(a, 32u);
	EXPECT_EQ(b, 132u);
	EXPECT_EQ(tbl.it_hint, 232u);
	/* Freed behind the hint: not reused until a wrap. */
	iommu_free(&tbl, a << 12, 100);
	const unsigned long c = iommu_range_alloc(dev.get(), &tbl, 700);
	EXPECT_EQ(c, 232u);
	EXPECT_EQ(blasts, 0);
	/* 92 entries left at the end, too few: the flush and the pass from 0 find a's old place. */
	const unsigned long d = iommu_range_alloc(dev.get(), &tbl, 100);
	EXPECT_EQ(blasts, 1);
	EXPECT_EQ(d, 32u);
	EXPECT_EQ(tbl.it_hint, 132u);
}

/*
 * The device's segment boundary mask bounds every run: a run never crosses
 * a multiple of (mask + 1), and a mask of all ones means no boundary at all.
 */
TEST_F(Calgary, RunsKeepToTheSegmentBoundary)
{
	struct Case {
		unsigned long mask;
		unsigned int pages;
		unsigned long first; /* where the run lands after the 32 reserved entries */
	} const cases[] = {
		{ 0xffffffffUL, 200, 32 },
		{ ~0UL, 200, 32 },
		{ 0x7ffffUL, 100, 128 }, /* 128-entry segments: 32..131 would cross one */
		{ 0x7ffffUL, 129, ~0UL }, /* longer than a segment */
	};
	struct device_dma_parameters parms = {};
	dev->dma_parms = &parms;
	for (const Case &c : cases) {
		std::fill(map.begin(), map.end(), 0);
		tbl.it_hint = 0;
		iommu_range_reserve(&tbl, 0, CALGARY_BAD_DMA_LIMIT >> 12);
		parms.segment_boundary_mask = c.mask;
		const unsigned long got = iommu_range_alloc(dev.get(), &tbl, c.pages);
		if (c.first == ~0UL) {
			EXPECT_EQ(got, 0u) << std::hex << c.mask;
			continue;
		}
		EXPECT_EQ(got, c.first) << std::hex << c.mask;
	}
	dev->dma_parms = nullptr;
}

TEST_F(Calgary, FullTableFailsWithAWarning)
{
	/* The range helper never hands out the table's last entry. */
	ASSERT_EQ(iommu_range_alloc(dev.get(), &tbl, ENTRIES - 33), 32u);
	host_log_reset();
	EXPECT_EQ(iommu_range_alloc(dev.get(), &tbl, 1), 0u);
	EXPECT_EQ(blasts, 1);
	alignas(4096) static char page[4096];
	EXPECT_EQ(iommu_alloc(dev.get(), &tbl, page, 1, DMA_BIDIRECTIONAL), 0u);
	const auto texts = host_log_texts();
	ASSERT_GE(texts.size(), 3u);
	EXPECT_EQ(texts[0], "Calgary: IOMMU full");
	EXPECT_EQ(texts.back().rfind("Calgary: failed to allocate 1 pages in iommu ", 0), 0u);
}

/* Unmapping inside the reserved low range is a driver's bug: warned about and ignored. */
TEST_F(Calgary, BadAddressIsRefused)
{
	const u64 bus = iommu_range_alloc(dev.get(), &tbl, 1) << 12;
	for (u64 bad : { 0ULL, 0x1000ULL, 0x1ffffULL }) {
		host_log_reset();
		iommu_free(&tbl, bad, 1);
		EXPECT_EQ(host_warnings().size(), 1u) << bad;
		EXPECT_TRUE(used(bad >> 12));
	}
	EXPECT_TRUE(used(bus >> 12));
}

TEST_F(Calgary, ReserveStaysInsideTheTable)
{
	iommu_range_reserve(&tbl, static_cast<unsigned long>(ENTRIES) << 12, 4);
	iommu_range_reserve(&tbl, static_cast<unsigned long>(ENTRIES - 2) << 12, 8);
	EXPECT_TRUE(used(ENTRIES - 2));
	EXPECT_TRUE(used(ENTRIES - 1));
	EXPECT_FALSE(used(ENTRIES - 3));
	/* A reserved range is skipped by the allocator. */
	iommu_range_reserve(&tbl, 32ul << 12, 10);
	EXPECT_EQ(iommu_range_alloc(dev.get(), &tbl, 1), 42u);
}

} // namespace
