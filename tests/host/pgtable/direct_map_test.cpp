/*
 * The direct-map builder over host tables: splitting requests into pieces,
 * filling the levels, the brk buffer and its fallback, remapping, the record
 * of mapped frames, single fixed pages and extra 2 MiB mappings.
 */
#include <gtest/gtest.h>

#include "pgtable_env.h"
#include "host_prefix.h"
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include "../../../arch/x86/mm/mm_internal.h"
#include "host_unprefix.h"

namespace {

constexpr unsigned long M = 1UL << 20, G = 1UL << 30;
constexpr unsigned int P2M = 1 << PG_LEVEL_2M, P1G = 1 << PG_LEVEL_1G;

class DirectMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		pgt_env::reset();
		pfn_mapped_reset_for_test();
		page_size_mask = P2M | P1G;
		__supported_pte_mask = ~0UL;
		/* The brk buffer: 12 pages at the start of the host window. */
		pgt_buf_start = pgt_buf_end = pgt_env::RAM_WINDOW >> PAGE_SHIFT;
		pgt_buf_top = pgt_buf_start + 12;
		can_use_brk_pgt = true;
		min_pfn_mapped = max_pfn_mapped = max_low_pfn_mapped = 0;
	}

	/* The entry mapping the direct-map address of phys, with its level. */
	static pte_t *lookup(unsigned long phys, unsigned int *level)
	{
		unsigned long va = (unsigned long)__va(phys);
		pgd_t *pgd = pgd_offset_k(va);
		*level = PG_LEVEL_NONE;
		if (pgd_none(*pgd))
			return nullptr;
		pud_t *pud = pud_offset(pgd, va);
		if (pud_none(*pud))
			return nullptr;
		if (pud_large(*pud)) {
			*level = PG_LEVEL_1G;
			return (pte_t *)pud;
		}
		pmd_t *pmd = pmd_offset(pud, va);
		if (pmd_none(*pmd))
			return nullptr;
		if (pmd_large(*pmd)) {
			*level = PG_LEVEL_2M;
			return (pte_t *)pmd;
		}
		*level = PG_LEVEL_4K;
		return pte_offset_kernel(pmd, va);
	}

	/* The physical address phys's direct-map alias translates to, or ~0. */
	static unsigned long translate(unsigned long phys, unsigned int *level)
	{
		pte_t *pte = lookup(phys, level);
		if (!pte || pte_none(*pte))
			return ~0UL;
		unsigned long size = *level == PG_LEVEL_1G ? G : *level == PG_LEVEL_2M ? 2 * M : PAGE_SIZE;
		return (pte_val(*pte) & PTE_PFN_MASK & ~(size - 1)) | (phys & (size - 1));
	}
};

struct Piece {
	unsigned long start, end;
	unsigned int mask;
	bool operator==(const Piece &o) const { return start == o.start && end == o.end && mask == o.mask; }
};
std::ostream &operator<<(std::ostream &os, const Piece &p)
{
	return os << std::hex << "[" << p.start << "," << p.end << ") mask " << p.mask;
}

TEST_F(DirectMap, SplitsRequestsIntoPieces)
{
	struct {
		const char *name;
		unsigned long start, end;
		unsigned int cpu_mask;
		bool widen; /* before the page allocator: pieces may grow over whole RAM pages */
		std::vector<Piece> want;
	} cases[] = {
		{ "first MiB", 0, M, P2M | P1G, false, { { 0, M, 0 } } },
		{ "inside one 2M", 0x1000, 0x3000, P2M | P1G, false, { { 0x1000, 0x3000, 0 } } },
		{ "one aligned 2M", 2 * M, 4 * M, P2M | P1G, false, { { 2 * M, 4 * M, P2M } } },
		{ "first GiB", 0, G, P2M | P1G, false, { { 0, G, P2M | P1G } } },
		{ "five pieces", M, 4 * G + 3 * M, P2M | P1G, false,
		  { { M, 2 * M, 0 },
		    { 2 * M, G, P2M },
		    { G, 4 * G, P2M | P1G },
		    { 4 * G, 4 * G + 2 * M, P2M },
		    { 4 * G + 2 * M, 4 * G + 3 * M, 0 } } },
		{ "no GB pages: equal masks merge", M, 4 * G + 3 * M, P2M, false,
		  { { M, 2 * M, 0 }, { 2 * M, 4 * G + 2 * M, P2M }, { 4 * G + 2 * M, 4 * G + 3 * M, 0 } } },
		{ "all RAM: widened and merged", M, 4 * G + 3 * M, P2M | P1G, true,
		  { { M, 4 * G + 3 * M, P2M | P1G } } },
		{ "no large pages at all", M, 8 * M + 0x1000, 0, true, { { M, 8 * M + 0x1000, 0 } } },
	};
	for (auto &c : cases) {
		pgt_env::set_memblock_ram({ { 0, 8 * G } });
		after_bootmem = c.widen ? 0 : 1;
		page_size_mask = c.cpu_mask;
		struct map_range mr[NR_RANGE_MR] = {};
		int n = split_mem_range(mr, 0, c.start, c.end);
		std::vector<Piece> got;
		for (int i = 0; i < n; i++)
			got.push_back({ mr[i].start, mr[i].end, mr[i].page_size_mask });
		EXPECT_EQ(got, c.want) << c.name;
	}
	after_bootmem = 0;
}

TEST_F(DirectMap, WideningStopsAtTheEdgeOfRam)
{
	/* RAM ends 1 MiB into a 2 MiB page: that page must stay in 4 KiB pieces. */
	pgt_env::set_memblock_ram({ { M, 64 * M + M } });
	struct map_range mr[NR_RANGE_MR] = {};
	int n = split_mem_range(mr, 0, M, 64 * M + M);
	ASSERT_EQ(n, 3);
	EXPECT_EQ(mr[0].page_size_mask, 0u); /* [1M, 2M): [0, 2M) is not all RAM */
	EXPECT_EQ(mr[2].start, 64 * M);
	EXPECT_EQ(mr[2].page_size_mask, 0u);
}

TEST_F(DirectMap, FirstMebibyteIn4KPages)
{
	pgt_env::set_memblock_ram({ { 0x1000, 0x9f000 }, { M, 256 * M } });
	pgt_env::set_e820_ram({ { 0, 0x9fc00 }, { M, 256 * M } });

	EXPECT_EQ(init_memory_mapping(0, M), 256UL);
	for (unsigned long pa : { 0x0UL, 0x1000UL, 0xf0000UL, 0xff000UL }) {
		unsigned int level;
		EXPECT_EQ(translate(pa, &level), pa);
		EXPECT_EQ(level, (unsigned)PG_LEVEL_4K);
		pte_t *pte = lookup(pa, &level);
		EXPECT_EQ(pte_flags(*pte), pgprot_val(PAGE_KERNEL));
	}
	unsigned int level;
	EXPECT_EQ(translate(M, &level), ~0UL);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], 256UL);
	EXPECT_EQ(max_pfn_mapped, 256UL);
	EXPECT_EQ(max_low_pfn_mapped, 256UL);
	EXPECT_TRUE(pfn_range_is_mapped(0, 256));
	EXPECT_FALSE(pfn_range_is_mapped(0, 257));
	/* PUD, PMD and PTE pages came from brk, each logged. */
	EXPECT_EQ(pgt_buf_end - pgt_buf_start, 3UL);
	EXPECT_TRUE(pgt_env::logged("BRK [0x07000000, 0x07000fff] PGTABLE"));
}

/*
 * A 4 KiB table filled past the end of the request: slots past it are
 * cleared, except where the firmware map has RAM (a stale entry there is
 * kept). Each row: the RAM from 1 MiB on, the request inside the table of
 * [254 MiB, 256 MiB), and the slots expected mapped, kept and cleared.
 */
TEST_F(DirectMap, SlotsPastTheEndClearedOnlyOutsideRam)
{
	constexpr unsigned long base = 254 * M, K = 1UL << 10;
	struct Case {
		std::vector<std::pair<uint64_t, uint64_t>> ram; /* from 1 MiB */
		unsigned long end;                              /* of the request, from base */
		int mapped, kept;                               /* slots, from the first */
	} const cases[] = {
		/* RAM ends with the request: the whole rest is cleared. */
		{ { { M, base + 64 * K } }, 64 * K, 16, 0 },
		/* RAM beyond the request for 64 KiB: kept there, cleared after. */
		{ { { M, base + 128 * K } }, 64 * K, 16, 16 },
		/* A hole right after the request, RAM again later: only the hole is cleared. */
		{ { { M, base + 64 * K }, { base + 128 * K, base + 2 * M } }, 64 * K, 16, -1 },
	};
	for (const Case &c : cases) {
		std::vector<std::pair<uint64_t, uint64_t>> e820 = { { 0, 0x9fc00 } };
		e820.insert(e820.end(), c.ram.begin(), c.ram.end());
		pgt_env::set_e820_ram(e820);
		static pte_t table[PTRS_PER_PTE] __attribute__((aligned(4096)));
		const pte_t stale = __pte(0x5000 | _PAGE_PRESENT);
		for (pte_t &p : table)
			p = stale;
		for (int i = 0; i < c.mapped; i++)
			table[i] = __pte(0);
		phys_pte_init(table, base, base + c.end, PAGE_KERNEL);
		for (int i = 0; i < (int)PTRS_PER_PTE; i++) {
			const unsigned long pa = base + (unsigned long)i * PAGE_SIZE;
			if (i < c.mapped) {
				EXPECT_EQ(pte_val(table[i]) & PTE_PFN_MASK, pa) << "slot " << i;
				continue;
			}
			bool ram = false;
			for (const auto &r : c.ram)
				ram |= pa >= r.first && pa < r.second;
			EXPECT_EQ(pte_val(table[i]), ram ? pte_val(stale) : 0UL) << "slot " << i;
		}
		if (c.kept >= 0) {
			int kept = 0;
			for (int i = c.mapped; i < (int)PTRS_PER_PTE; i++)
				kept += pte_val(table[i]) != 0;
			EXPECT_EQ(kept, c.kept);
		}
	}
}

TEST_F(DirectMap, LargePiecesUseLargeEntries)
{
	pgt_env::set_memblock_ram({ { 0, 8 * G } });
	pgt_env::set_e820_ram({ { 0, 8 * G } });
	after_bootmem = 1; /* no widening: the pieces are exactly the five above */

	init_memory_mapping(M, 4 * G + 3 * M);
	struct {
		unsigned long pa;
		unsigned int level;
	} cases[] = {
		{ M, PG_LEVEL_4K }, { 2 * M - 0x1000, PG_LEVEL_4K }, { 2 * M, PG_LEVEL_2M },
		{ G - 1, PG_LEVEL_2M }, { G, PG_LEVEL_1G }, { 3 * G + 5, PG_LEVEL_1G },
		{ 4 * G, PG_LEVEL_2M }, { 4 * G + 2 * M, PG_LEVEL_4K }, { 4 * G + 3 * M - 1, PG_LEVEL_4K },
	};
	for (auto &c : cases) {
		unsigned int level;
		EXPECT_EQ(translate(c.pa, &level), c.pa) << std::hex << c.pa;
		EXPECT_EQ(level, c.level) << std::hex << c.pa;
	}
	unsigned int level;
	EXPECT_EQ(translate(4 * G + 3 * M, &level), ~0UL);
	pte_t *big = lookup(G, &level);
	EXPECT_EQ(pte_flags(*big), pgprot_val(PAGE_KERNEL_LARGE));
	EXPECT_EQ(direct_pages_count[PG_LEVEL_1G], 3UL);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_2M], 511UL + 1UL);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], 256UL + 256UL);
	after_bootmem = 0;
}

TEST_F(DirectMap, RemapKeepsEntriesOrSplitsLargeOnes)
{
	pgt_env::set_memblock_ram({ { 0, 4 * G } });
	pgt_env::set_e820_ram({ { 0, 4 * G } });

	init_memory_mapping(0, 2 * G);
	unsigned int level;
	ASSERT_EQ(translate(G + 0x5000, &level), G + 0x5000);
	ASSERT_EQ(level, (unsigned)PG_LEVEL_1G);
	pte_t *big = lookup(G, &level);
	/* Mark the 1 GiB entry, to see its flags carried into the split. */
	set_pte(big, __pte(pte_val(*big) | _PAGE_PCD));
	unsigned long ones_before = direct_pages_count[PG_LEVEL_1G];

	/* The same range again without 1 GiB pages: the 1 GiB entry is split into 2 MiB entries. */
	page_size_mask = P2M;
	init_memory_mapping(G, 2 * G);
	for (unsigned long pa : { G, G + 0x5000, 2 * G - 1 }) {
		EXPECT_EQ(translate(pa, &level), pa) << std::hex << pa;
		EXPECT_EQ(level, (unsigned)PG_LEVEL_2M) << std::hex << pa;
		EXPECT_TRUE(pte_val(*lookup(pa, &level)) & _PAGE_PCD) << "flags kept";
	}
	EXPECT_EQ(direct_pages_count[PG_LEVEL_1G], ones_before);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_2M], 512UL);
}

TEST_F(DirectMap, Remap4KEntriesAreLeftAsTheyAre)
{
	pgt_env::set_memblock_ram({ { 0x1000, 0x9f000 }, { M, 64 * M } });
	pgt_env::set_e820_ram({ { 0, 0x9fc00 }, { M, 64 * M } });
	init_memory_mapping(0, M);
	unsigned int level;
	pte_t *pte = lookup(0x5000, &level);
	ASSERT_EQ(level, (unsigned)PG_LEVEL_4K);
	set_pte(pte, pte_wrprotect(*pte));
	pteval_t before = pte_val(*pte);

	init_memory_mapping(0, M);
	EXPECT_EQ(pte_val(*lookup(0x5000, &level)), before);
	/* Before the page allocator runs, entries found are counted again. */
	EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], 512UL);
}

TEST_F(DirectMap, PfnRangesMergeOnlyWhenTouching)
{
	pgt_env::set_memblock_ram({ { 0, 8 * G } });
	pgt_env::set_e820_ram({ { 0, 8 * G } });
	after_bootmem = 1;
	init_memory_mapping(0, 4 * M);
	init_memory_mapping(8 * M, 12 * M);
	EXPECT_TRUE(pfn_range_is_mapped(0, 1024));
	EXPECT_TRUE(pfn_range_is_mapped(2048, 3072));
	EXPECT_FALSE(pfn_range_is_mapped(1000, 2100)) << "spans two separate ranges";
	init_memory_mapping(4 * M, 8 * M);
	EXPECT_TRUE(pfn_range_is_mapped(0, 3072)) << "filled gap joins both";
	after_bootmem = 0;
}

TEST_F(DirectMap, TablesFallBackToMappedMemoryWhenBrkMayNotServe)
{
	pgt_env::set_memblock_ram({ { 0, 256 * M } });
	pgt_env::set_e820_ram({ { 0, 256 * M } });
	init_memory_mapping(0, M);
	/* Tables for the next range may come from what is mapped now: [min, max). */
	init_memory_mapping(pgt_env::RAM_WINDOW, pgt_env::RAM_WINDOW + 4 * M);
	min_pfn_mapped = pgt_env::RAM_WINDOW >> PAGE_SHIFT;
	can_use_brk_pgt = false;
	unsigned long brk_before = pgt_buf_end;
	void *page = alloc_low_pages(1);
	EXPECT_EQ(pgt_buf_end, brk_before);
	unsigned long pa = __pa(page);
	EXPECT_GE(pa, pgt_env::RAM_WINDOW);
	EXPECT_LT(pa, pgt_env::RAM_WINDOW + 4 * M);
	bool reserved = false;
	for (auto &r : pgt_env::reserved())
		reserved |= r.first == pa && r.second == pa + PAGE_SIZE;
	EXPECT_TRUE(reserved);
}

/*
 * After boot a table page may not be had: the map is built up to there and
 * stays valid, the range is not recorded as mapped and 0 says it failed.
 * [1 GiB, 1 GiB + 8 MiB) in 4 KiB pages needs a PUD, a PMD and four PTE
 * tables; the row is how many of them are had.
 */
TEST_F(DirectMap, FailedTablePageAfterBootStopsTheMap)
{
	for (long had = 0; had <= 6; had++) {
		pgt_env::reset();
		pfn_mapped_reset_for_test();
		pgt_env::set_memblock_ram({ { 0, 8 * G } });
		pgt_env::set_e820_ram({ { 0, 8 * G } });
		after_bootmem = 1;
		page_size_mask = 0;
		pgt_env::free_pages_left = had;
		const unsigned long end_pfn = init_memory_mapping(G, G + 8 * M);
		const unsigned long whole = had < 2 ? 0 : (unsigned long)(had - 2) * 2 * M;
		EXPECT_EQ(end_pfn, had == 6 ? (G + 8 * M) >> PAGE_SHIFT : 0UL) << had;
		EXPECT_EQ(pfn_range_is_mapped(G >> PAGE_SHIFT, (G + 8 * M) >> PAGE_SHIFT), had == 6) << had;
		for (unsigned long off = 0; off < 8 * M; off += M) {
			unsigned int level;
			EXPECT_EQ(translate(G + off, &level), off < whole ? G + off : ~0UL) << had << " +" << off;
		}
		EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], whole / PAGE_SIZE) << had;
	}
	after_bootmem = 0;
}

/*
 * A 1 GiB entry split after boot that runs out of table pages is kept as it
 * was: the part-built table under it is freed, its pages uncounted.
 */
TEST_F(DirectMap, FailedSplitAfterBootKeepsTheLargeEntry)
{
	for (long had : { 1L, 2L }) {
		pgt_env::reset();
		pfn_mapped_reset_for_test();
		pgt_env::set_memblock_ram({ { 0, 8 * G } });
		pgt_env::set_e820_ram({ { 0, 8 * G } });
		after_bootmem = 1;
		page_size_mask = P2M | P1G;
		init_memory_mapping(G, 2 * G);
		unsigned int level;
		ASSERT_EQ(translate(G + 5 * M, &level), G + 5 * M);
		ASSERT_EQ(level, (unsigned)PG_LEVEL_1G);
		const unsigned long small_before = direct_pages_count[PG_LEVEL_4K];

		page_size_mask = 0;
		pgt_env::free_pages_left = had;
		EXPECT_EQ(init_memory_mapping(G, G + 4 * M), 0UL) << had;
		for (unsigned long pa : { G, G + 3 * M, G + 5 * M, 2 * G - 1 }) {
			EXPECT_EQ(translate(pa, &level), pa) << had << std::hex << " " << pa;
			EXPECT_EQ(level, (unsigned)PG_LEVEL_1G) << had;
		}
		EXPECT_EQ(pgt_env::pages_freed, (int)had);
		EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], small_before) << had;
	}
	after_bootmem = 0;
}

TEST_F(DirectMap, AllocLowPagesPanicsWithNothingMapped)
{
	can_use_brk_pgt = false;
	min_pfn_mapped = max_pfn_mapped = 0;
	EXPECT_DEATH(alloc_low_pages(1), "alloc_low_pages: ran out of memory");
}

TEST_F(DirectMap, SetPteVaddrBuildsMissingTables)
{
	pgt_env::set_memblock_ram({ { 0, 256 * M } });
	const unsigned long va = fix_to_virt(FIX_TEXT_POKE0);

	/* Without the top-level entry the head code should have made: reported, nothing written. */
	set_pte_vaddr(va, pfn_pte(0x1234, PAGE_KERNEL));
	EXPECT_TRUE(pgt_env::logged("PGD FIXMAP MISSING, it should be setup in head!"));

	pud_t *pud = (pud_t *)alloc_low_page();
	pgd_populate(nullptr, pgd_offset_k(va), pud);
	unsigned long singles = host_tlb_flush_single_count;
	int before = fixmaps_set;
	__set_fixmap(FIX_TEXT_POKE0, 0x1234000, PAGE_KERNEL_RO);
	EXPECT_EQ(fixmaps_set, before + 1);
	EXPECT_EQ(host_tlb_flush_single_count, singles + 1);
	EXPECT_EQ(host_tlb_last_single, va);

	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(va), va), va);
	ASSERT_FALSE(pmd_none(*pmd));
	EXPECT_EQ(pmd_flags(*pmd), _PAGE_TABLE);
	pte_t *pte = pte_offset_kernel(pmd, va);
	EXPECT_EQ(pte_val(*pte), 0x1234000UL | pgprot_val(PAGE_KERNEL_RO));
	clear_fixmap(FIX_TEXT_POKE0);
	EXPECT_TRUE(pte_none(*pte));
	EXPECT_DEATH(__set_fixmap((enum fixed_addresses)__end_of_fixed_addresses, 0, PAGE_KERNEL), "");
}

TEST_F(DirectMap, ExtraMappingsUse2MEntriesWithTheCacheMode)
{
	pgt_env::set_memblock_ram({ { 0, 256 * M } });
	init_extra_mapping_uc(0x80000000UL, 4 * M);
	for (unsigned long pa : { 0x80000000UL, 0x80200000UL }) {
		unsigned int level;
		pte_t *e = lookup(pa, &level);
		ASSERT_TRUE(e);
		EXPECT_EQ(level, (unsigned)PG_LEVEL_2M);
		EXPECT_EQ(pte_val(*e), pa | pgprot_val(PAGE_KERNEL_LARGE) | _PAGE_PCD | _PAGE_PWT);
	}
	EXPECT_DEATH(init_extra_mapping_wb(0x80000000UL, 2 * M), "") << "entry already in use";
	EXPECT_DEATH(init_extra_mapping_wb(0x80001000UL, 2 * M), "") << "not 2 MiB aligned";
}

TEST_F(DirectMap, HugeEntriesRefusedAcrossMixedMtrrRanges)
{
	pmd_t pmd = __pmd(0);
	struct {
		uint8_t type, uniform;
		int want;
	} cases[] = {
		{ 0xff, 1, 1 }, /* MTRRs off */
		{ 6, 0, 1 },    /* write-back throughout */
		{ 0, 1, 1 },    /* one uncached type over the whole range */
		{ 0, 0, 0 },    /* mixed: refused */
	};
	for (auto &c : cases) {
		pgt_env::mtrr_type = c.type;
		pgt_env::mtrr_uniform = c.uniform;
		pmd = __pmd(0);
		EXPECT_EQ(pmd_set_huge(&pmd, 0x40000000UL, __pgprot(pgprot_val(PAGE_KERNEL) | _PAGE_PAT)), c.want);
		if (c.want)
			EXPECT_EQ(pmd_val(pmd), 0x40000000UL | pgprot_val(PAGE_KERNEL) | _PAGE_PSE | _PAGE_PAT_LARGE);
		else
			EXPECT_TRUE(pmd_none(pmd));
	}
	/* The refusal is reported once. */
	pmd_set_huge(&pmd, 0x40000000UL, PAGE_KERNEL);
	int reports = 0;
	for (auto &l : pgt_env::log())
		reports += l.find("pmd_set_huge: Cannot satisfy [mem 0x40000000-0x40200000]") != std::string::npos;
	EXPECT_EQ(reports, 1);
	pgt_env::mtrr_type = 0xff;
	pgt_env::mtrr_uniform = 1;

	EXPECT_EQ(pmd_clear_huge(&pmd), 0);
	pmd = __pmd(0x40000000UL | 0x1e3);
	EXPECT_EQ(pmd_clear_huge(&pmd), 1);
	EXPECT_TRUE(pmd_none(pmd));
}

TEST_F(DirectMap, KernelRangeFlushSwitchesToFullFlushAbove33Pages)
{
	struct {
		unsigned long pages, singles, globals;
	} cases[] = { { 1, 1, 0 }, { 33, 33, 0 }, { 34, 0, 1 } };
	for (auto &c : cases) {
		unsigned long s = host_tlb_flush_single_count, g = host_tlb_flush_global_count;
		flush_tlb_kernel_range(0xffffc90000000000UL, 0xffffc90000000000UL + c.pages * PAGE_SIZE);
		EXPECT_EQ(host_tlb_flush_single_count - s, c.singles) << c.pages;
		EXPECT_EQ(host_tlb_flush_global_count - g, c.globals) << c.pages;
	}
	unsigned long g = host_tlb_flush_global_count;
	flush_tlb_kernel_range(0, TLB_FLUSH_ALL);
	flush_tlb_all();
	EXPECT_EQ(host_tlb_flush_global_count - g, 2UL);
}

TEST_F(DirectMap, CorruptUpperEntriesAreReportedAndCleared)
{
	pgd_t pgd = __pgd(0x1234000UL | 0x1);
	pmd_t pmd = __pmd(0x5678000UL | 0x3);
	EXPECT_TRUE(pgd_none_or_clear_bad(&pgd));
	EXPECT_TRUE(pgd_none(pgd));
	EXPECT_TRUE(pmd_none_or_clear_bad(&pmd));
	EXPECT_TRUE(pgt_env::logged("bad pgd"));
	EXPECT_TRUE(pgt_env::logged("(0000000005678003)"));
	pud_t good = __pud(0x1000 | _PAGE_TABLE);
	EXPECT_FALSE(pud_none_or_clear_bad(&good));
	EXPECT_EQ(pud_val(good), 0x1000UL | _PAGE_TABLE);
}

TEST_F(DirectMap, DevmemPolicy)
{
	pgt_env::set_e820_ram({ { 0, 0x9f000 }, { M, 64 * M } });
	pgt_env::exclusive_io = { { 0xc0000, 0xc8000 }, { 0xfe000000UL, 0xfe100000UL }, { 2 * M, 3 * M } };
	struct {
		unsigned long pfn;
		int want;
	} cases[] = {
		{ 0xff - 0x80, 2 }, /* RAM below 1 MiB: reads see zeros */
		{ 0x100, 0 },       /* RAM */
		{ 0x200, 0 },       /* RAM, even where an exclusive claim overlaps */
		{ 0xc0, 1 },        /* exclusive I/O below 1 MiB */
		{ 0xfe000, 0 },     /* exclusive I/O above */
		{ 0xfee00, 1 },     /* plain I/O */
		{ 0xff, 1 },
	};
	for (auto &c : cases)
		EXPECT_EQ(devmem_is_allowed(c.pfn), c.want) << std::hex << c.pfn;
	pgt_env::exclusive_io.clear();
}

/*
 * Two process top-level tables on pgd_list. Their page descriptors sit in a
 * local array that stands for the memory map over the two table pages.
 */
TEST_F(DirectMap, SyncGlobalPgdsCopiesAndClearsKernelEntries)
{
	alignas(4096) static pgd_t tables[2][PTRS_PER_PGD];
	static struct page pages[2];
	struct page *saved_vmemmap = host_vmemmap;
	unsigned long saved_direct = host_direct_map;
	host_vmemmap = pages;
	host_direct_map = (unsigned long)tables;
	memset(tables, 0, sizeof(tables));
	/* Each table's owner: its upper entries change under the owner's page_table_lock. */
	static struct mm_struct owners[2];
	for (int i = 0; i < 2; i++) {
		spin_lock_init(&owners[i].page_table_lock);
		pages[i].index = (pgoff_t)&owners[i];
		list_add_tail(&pages[i].lru, &pgd_list);
	}

	const unsigned long va = 0xffffc90000000000UL; /* slot 402 */
	const unsigned long va2 = va + (1UL << 39);    /* slot 403 */
	init_level4_pgt[pgd_index(va)] = __pgd(0x1000 | _PAGE_TABLE);
	init_level4_pgt[pgd_index(va2)] = __pgd(0x2000 | _PAGE_TABLE);
	tables[1][pgd_index(va)] = __pgd(0x1000 | _PAGE_TABLE); /* already in step */

	sync_global_pgds(va, va2 + 0x1000, 0);
	for (auto &t : tables) {
		EXPECT_EQ(pgd_val(t[pgd_index(va)]), 0x1000UL | _PAGE_TABLE);
		EXPECT_EQ(pgd_val(t[pgd_index(va2)]), 0x2000UL | _PAGE_TABLE);
		EXPECT_TRUE(pgd_none(t[pgd_index(va2) + 1])) << "past the end";
	}

	/* Removed: entries whose kernel reference is gone are cleared, the others stay. */
	init_level4_pgt[pgd_index(va2)] = __pgd(0);
	sync_global_pgds(va, va2, 1);
	for (auto &t : tables) {
		EXPECT_EQ(pgd_val(t[pgd_index(va)]), 0x1000UL | _PAGE_TABLE);
		EXPECT_TRUE(pgd_none(t[pgd_index(va2)]));
	}

	/* A process entry pointing elsewhere than the kernel's is a fatal inconsistency. */
	tables[0][pgd_index(va)] = __pgd(0x3000 | _PAGE_TABLE);
	EXPECT_DEATH(sync_global_pgds(va, va, 0), "kernel BUG");

	for (auto &p : pages)
		list_del(&p.lru);
	host_vmemmap = saved_vmemmap;
	host_direct_map = saved_direct;
}

} // namespace
