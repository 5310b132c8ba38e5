/* Attribute changes over fake kernel page tables: keep or split large pages, counts, errors. */
#include <gtest/gtest.h>

#include <cstring>
#include <sanitizer/asan_interface.h>

#include "cpa_env.h"
#include "fake_cpu.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/mm.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"

extern "C" void pat_host_reset(void);

namespace {

constexpr unsigned long P = 4096, M2 = 2UL << 20, G1 = 1UL << 30;

/* Frees every table page under a foreign top-level table, and the table. */
void free_foreign_tables(pgd_t *pgd)
{
	for (int g = 0; g < PTRS_PER_PGD; g++) {
		if (pgd_none(pgd[g]))
			continue;
		pud_t *pud = (pud_t *)pgd_page_vaddr(pgd[g]);
		for (int u = 0; u < PTRS_PER_PUD; u++) {
			if (pud_none(pud[u]) || pud_large(pud[u]))
				continue;
			pmd_t *pmd = (pmd_t *)pud_page_vaddr(pud[u]);
			for (int m = 0; m < PTRS_PER_PMD; m++)
				if (!pmd_none(pmd[m]) && !pmd_large(pmd[m]))
					free_page(pmd_page_vaddr(pmd[m]));
			free_page((unsigned long)pmd);
		}
		free_page((unsigned long)pud);
	}
	free_page((unsigned long)pgd);
}

struct Entry {
	unsigned int level;
	pteval_t val;
};

Entry entry(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	return { level, pte ? pte_val(*pte) : 0 };
}

class Cpa : public ::testing::Test {
protected:
	void SetUp() override
	{
		pat_host_reset();
		fake_pat_cpu = FakePatCpu{};
		pat_init();	/* the normal PAT value: WT is 0x98 */
		base = cpa_env_setup();
		pages_before = pages_host_live_pages();
		pat_log.clear();
		pat_warnings = 0;
	}
	void TearDown() override { cpa_env_teardown(); }
	long split_pages() const { return pages_host_live_pages() - pages_before; }

	unsigned long base = 0;
	long pages_before = 0;
};

struct SplitCase {
	const char *what;
	unsigned long offset;	/* from the start of the second 2 MiB page */
	int numpages;
	long splits;
	unsigned int level_at_start;
};

const SplitCase SPLITS[] = {
	{ "one page inside", 5 * P, 1, 1, PG_LEVEL_4K },
	{ "exactly one aligned 2 MiB page", 0, 512, 0, PG_LEVEL_2M },
	{ "two aligned 2 MiB pages", 0, 1024, 0, PG_LEVEL_2M },
	{ "2 MiB starting one page in", P, 512, 2, PG_LEVEL_4K },
	{ "all but the last page", 0, 511, 1, PG_LEVEL_4K },
};

TEST_F(Cpa, ReadOnlyKeepsOrSplitsLargePages)
{
	for (const auto &c : SPLITS) {
		SCOPED_TRACE(c.what);
		SetUp();
		const unsigned long addr = base + M2 + c.offset;
		const long count2m = (long)direct_pages_count[PG_LEVEL_2M];

		ASSERT_EQ(set_memory_ro(addr, c.numpages), 0);
		EXPECT_EQ(split_pages(), c.splits);
		EXPECT_EQ((long)direct_pages_count[PG_LEVEL_2M], count2m - c.splits);
		EXPECT_EQ((long)direct_pages_count[PG_LEVEL_4K], 512 * c.splits);

		const Entry e = entry(addr);
		EXPECT_EQ(e.level, c.level_at_start);
		/* Every changed page is read-only, its neighbours are not. */
		for (int i = 0; i < c.numpages; i += 97)
			EXPECT_EQ(entry(addr + (unsigned long)i * P).val & _PAGE_RW, 0u) << i;
		EXPECT_EQ(entry(addr + (unsigned long)(c.numpages - 1) * P).val & _PAGE_RW, 0u);
		EXPECT_EQ(entry(addr + (unsigned long)c.numpages * P).val & _PAGE_RW, (pteval_t)_PAGE_RW);
		EXPECT_EQ(entry(addr - P).val & _PAGE_RW, (pteval_t)_PAGE_RW);
		/* Frames did not move. */
		EXPECT_EQ(slow_virt_to_phys((void *)(addr + 123)), M2 + c.offset + 123);
		/* One range flush after the change; a split also flushed everything. */
		EXPECT_EQ(cpa_counters.flush_range, 1);
		EXPECT_EQ(cpa_counters.flush_all, c.splits);
		EXPECT_EQ(cpa_counters.clflush, 0);	/* not a cache-mode change */
		EXPECT_EQ(cpa_counters.unmap_aliases, 1);

		/* And back: the split stays, the bits return. */
		ASSERT_EQ(set_memory_rw(addr, c.numpages), 0);
		EXPECT_EQ(entry(addr).val & _PAGE_RW, (pteval_t)_PAGE_RW);
		TearDown();
	}
}

TEST_F(Cpa, NoChangeNoFlush)
{
	/* Already writable: neither the large page nor the TLB is touched. */
	ASSERT_EQ(set_memory_rw(base + M2 + 3 * P, 1), 0);
	EXPECT_EQ(split_pages(), 0);
	EXPECT_EQ(entry(base + M2).level, (unsigned)PG_LEVEL_2M);
	EXPECT_EQ(cpa_counters.flush_range + cpa_counters.flush_all, 0);
	/* Nothing asked at all: not even the aliases are dropped. */
	unsigned long a = base;
	EXPECT_EQ(change_page_attr_set_clr(&a, 1, __pgprot(0), __pgprot(0), 0, 0, nullptr), 0);
	EXPECT_EQ(cpa_counters.unmap_aliases, 1);
}

TEST_F(Cpa, ForcedSplitChangesNoBits)
{
	const Entry before = entry(base);
	ASSERT_EQ(set_memory_4k(base, 1), 0);
	EXPECT_EQ(split_pages(), 1);
	const Entry after = entry(base + 7 * P);
	EXPECT_EQ(after.level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(after.val & ~PTE_PFN_MASK, (before.val & ~PTE_PFN_MASK) & ~(pteval_t)_PAGE_PSE);
	EXPECT_EQ(after.val & PTE_PFN_MASK, 7 * P);
}

TEST_F(Cpa, CacheModeMovesThePatBitOnSplit)
{
	/* WT uses PAT index 7: PWT, PCD and the PAT bit, which lives in bit 12 of a large entry. */
	ASSERT_EQ(_set_memory_wt(base + M2, 512), 0);
	Entry e = entry(base + M2);
	ASSERT_EQ(e.level, (unsigned)PG_LEVEL_2M);
	EXPECT_EQ(e.val & (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT_LARGE),
		  (pteval_t)(_PAGE_PWT | _PAGE_PCD | _PAGE_PAT_LARGE));
	EXPECT_EQ(e.val & PMD_PAGE_MASK_PFN, M2);	/* bit 12 is not part of the frame */
	EXPECT_GT(cpa_counters.clflush, 0);	/* cache mode changed: lines written back */

	ASSERT_EQ(set_memory_ro(base + M2 + P, 1), 0);
	e = entry(base + M2 + 2 * P);
	EXPECT_EQ(e.level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(pgprot2cachemode(__pgprot(e.val)), _PAGE_CACHE_MODE_WT);
	EXPECT_EQ(e.val & PTE_PFN_MASK, M2 + 2 * P);

	/* Back to WB clears all cache bits. */
	ASSERT_EQ(_set_memory_wb(base + M2, 512), 0);
	EXPECT_EQ(entry(base + M2 + 2 * P).val & _PAGE_CACHE_MASK, 0u);
}

/*
 * Without CLFLUSH a change is flushed whole: every processor drops its TLB,
 * and writes back its caches when the cache mode changed.
 */
TEST_F(Cpa, FullFlushReachesEveryProcessor)
{
	struct {
		const char *what;
		int (*change)(unsigned long addr, int numpages);
		int wbinvd_each;
	} cases[] = {
		{ "cache mode", _set_memory_wt, 1 },
		{ "protection", set_memory_ro, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		cpa_counters.has_clflush = false;
		cpa_counters.cpus = CpaCounters::MAX_CPUS;

		ASSERT_EQ(c.change(base + M2, 512), 0);
		for (int cpu = 0; cpu < CpaCounters::MAX_CPUS; cpu++) {
			EXPECT_EQ(cpa_counters.flush_local_on[cpu], 1) << "CPU " << cpu;
			EXPECT_EQ(cpa_counters.wbinvd_on[cpu], c.wbinvd_each) << "CPU " << cpu;
		}
		EXPECT_EQ(cpa_counters.clflush, 0);
		TearDown();
	}
}

TEST_F(Cpa, NotPresentDropsGlobal)
{
	ASSERT_EQ(set_memory_np(base + 3 * P, 1), 0);
	const Entry e = entry(base + 3 * P);
	EXPECT_EQ(e.level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(e.val & (_PAGE_PRESENT | _PAGE_GLOBAL), 0u);
	EXPECT_EQ(e.val & PTE_PFN_MASK, 3 * P);
	EXPECT_EQ(entry(base + 4 * P).val & _PAGE_GLOBAL, (pteval_t)_PAGE_GLOBAL);
}

TEST_F(Cpa, SplitWithoutMemoryFailsAndKeepsTheLargePage)
{
	{
		PagesHostFailAfter fail(0);
		EXPECT_EQ(set_memory_ro(base + P, 1), -ENOMEM);
	}
	const Entry e = entry(base + P);
	EXPECT_EQ(e.level, (unsigned)PG_LEVEL_2M);
	EXPECT_EQ(e.val & _PAGE_RW, (pteval_t)_PAGE_RW);
	EXPECT_EQ(cpa_counters.flush_range + cpa_counters.flush_all, 0);	/* nothing changed */
}

TEST_F(Cpa, UnmappedAddresses)
{
	/* A hole in the direct map is skipped. */
	cpa_env_unmap_2m(base + 4 * M2);
	EXPECT_EQ(set_memory_ro(base + 4 * M2 - P, 3), 0);
	EXPECT_EQ(entry(base + 4 * M2 - P).val & _PAGE_RW, 0u);
	EXPECT_EQ(entry(base + 4 * M2 + P).val, 0u);	/* still a hole */
	EXPECT_EQ(pat_warnings, 0);

	/* Outside the direct map it is an error, with one warning. */
	EXPECT_EQ(set_memory_ro(0x500000000000UL, 1), -EFAULT);
	EXPECT_EQ(pat_warnings, 1);
	ASSERT_FALSE(pat_log.lines().empty());
	EXPECT_EQ(pat_log.lines().back().text,
		  "CPA: called for zero pte. vaddr = 500000000000 cpa->vaddr = 500000000000");
}

TEST_F(Cpa, GigabytePageSplitsTwiceAndTheDirectMapAliasFollows)
{
	const unsigned long va = 0x400000000000UL;
	cpa_env_map_1g(va, 0);
	direct_pages_count[PG_LEVEL_1G] = 0;	/* not part of the direct map */
	pages_before = pages_host_live_pages();

	ASSERT_EQ(set_memory_ro(va + M2 + P, 1), 0);
	/* 1 GiB -> 2 MiB pages -> 4 KiB pages. */
	EXPECT_EQ(split_pages(), 2 + 1);	/* two here, one in the direct map's alias */
	EXPECT_EQ(entry(va).level, (unsigned)PG_LEVEL_2M);
	EXPECT_EQ(entry(va).val & PMD_PAGE_MASK_PFN, 0u);
	EXPECT_EQ(entry(va + 5 * M2).val & PMD_PAGE_MASK_PFN, 5 * M2);
	EXPECT_EQ(entry(va + M2 + P).level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(entry(va + M2 + P).val & _PAGE_RW, 0u);
	/* The same frame in the direct map changed too. */
	EXPECT_EQ(entry(base + M2 + P).val & _PAGE_RW, 0u);
	EXPECT_EQ(entry(base + M2 + 2 * P).val & _PAGE_RW, (pteval_t)_PAGE_RW);
}

/* Whether the TLB flushes asked for since the last reset drop addr's translation. */
bool flushed(unsigned long addr)
{
	if (cpa_counters.flush_all)
		return true;
	for (const auto &r : cpa_counters.flushed_ranges)
		if (addr >= r.first && addr < r.second)
			return true;
	return false;
}

/*
 * A change through a mapping outside the direct map changes the direct
 * map's alias too, and the flush must drop the alias's translation as
 * well, also when the primary entry was already as asked.
 */
TEST_F(Cpa, ChangedAliasesAreFlushed)
{
	const unsigned long va = 0x400000000000UL;
	const unsigned long page = va + M2 + P, alias = base + M2 + P;
	struct {
		const char *what;
		bool alias_only;
	} cases[] = {
		{ "the page and its alias change", false },
		{ "only the alias changes", true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		cpa_env_map_1g(va, 0);
		direct_pages_count[PG_LEVEL_1G] = 0;
		/* Both mappings in 4 KiB pages first: no split (and its full flush) below. */
		ASSERT_EQ(set_memory_4k(page, 1), 0);
		ASSERT_EQ(entry(alias).level, (unsigned)PG_LEVEL_4K);
		if (c.alias_only) {
			ASSERT_EQ(set_memory_ro(page, 1), 0);
			ASSERT_EQ(set_memory_rw(alias, 1), 0);	/* the direct map alone */
			ASSERT_EQ(entry(page).val & _PAGE_RW, 0u);
		}
		cpa_counters.reset_calls();

		ASSERT_EQ(set_memory_ro(page, 1), 0);
		EXPECT_EQ(entry(alias).val & _PAGE_RW, 0u);
		EXPECT_TRUE(flushed(page));
		EXPECT_TRUE(flushed(alias));
		TearDown();
	}
}

TEST_F(Cpa, ForeignTableMapping)
{
	pgd_t *pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	/* One page before a 1 GiB boundary (within one top-level entry). */
	const unsigned long va = 0x600040000000UL - P;
	const unsigned numpages = 1 + 512 + 3;		/* then a 2 MiB page and 3 pages */
	const long pages0 = pages_host_live_pages();

	ASSERT_EQ(kernel_map_pages_in_pgd(pgd, 0x1ff, va, numpages, _PAGE_RW), 0);
	unsigned int level;
	pte_t *pte = lookup_address_in_pgd(pgd + pgd_index(va), va, &level);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(pte_val(*pte) & PTE_PFN_MASK, 0x1ff * P);
	EXPECT_EQ(pte_val(*pte) & (_PAGE_NX | _PAGE_RW | _PAGE_PRESENT), (pteval_t)(_PAGE_RW | _PAGE_PRESENT));
	pte = lookup_address_in_pgd(pgd + pgd_index(va + P), va + P, &level);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(level, (unsigned)PG_LEVEL_2M);
	EXPECT_EQ(pte_val(*pte) & PMD_PAGE_MASK_PFN, 0x200 * P);	/* 2 MiB aligned frame */
	pte = lookup_address_in_pgd(pgd + pgd_index(va + P + M2 + 2 * P), va + P + M2 + 2 * P, &level);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(pte_val(*pte) & PTE_PFN_MASK, (0x200 + 512 + 2) * P);

	/* Unmapping keeps the table pages (nofree); then free them by hand. */
	unmap_pud_range_nofree(pgd + pgd_index(va), va, va + numpages * P);
	EXPECT_EQ(lookup_address_in_pgd(pgd + pgd_index(va), va, &level)->pte, 0u);
	EXPECT_GT(pages_host_live_pages(), pages0);
	free_foreign_tables(pgd);
	EXPECT_EQ(pages_host_live_pages(), pages0 - 1);
}

/* Page 0 of the fake RAM (never handed out) and a data frame, filled with a pattern. */
class CpaUnmap : public Cpa {
protected:
	static constexpr unsigned long DATA_PFN = 0x3000;	/* 48 MiB: above what the tests allocate */
	static constexpr unsigned long G = 0x600000000000UL;	/* 1 GiB aligned, its own top-level slot */
	void SetUp() override
	{
		Cpa::SetUp();
		/* Free pages (and page 0, never handed out) are poisoned: open these two. */
		for (unsigned long pfn : { 0UL, DATA_PFN }) {
			ASAN_UNPOISON_MEMORY_REGION(__va(pfn * P), P);
			memset(__va(pfn * P), 0xa5, P);
		}
		release();
		pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	}
	void TearDown() override
	{
		release();
		for (unsigned long pfn : { 0UL, DATA_PFN }) {
			ASAN_UNPOISON_MEMORY_REGION(__va(pfn * P), P);	/* a case loop tears down twice */
			memset(__va(pfn * P), 0, P);
			ASAN_POISON_MEMORY_REGION(__va(pfn * P), P);
		}
		Cpa::TearDown();
	}
	static bool intact(unsigned long pfn)
	{
		const unsigned char *p = (const unsigned char *)__va(pfn * P);
		for (unsigned long i = 0; i < P; i++)
			if (p[i] != 0xa5)
				return false;
		return true;
	}
	void release()
	{
		if (pgd)
			free_foreign_tables(pgd);
		pgd = nullptr;
	}
	pgd_t *pgd = nullptr;
};

/*
 * Unmapping a range clears only what is there: an empty PMD entry has no
 * PTE page (its address would be physical page 0) and a 2 MiB page's frame
 * is data, neither may be written as a table.
 */
TEST_F(CpaUnmap, EmptyAndLargeEntriesAreNotTables)
{
	unsigned int level;

	/* One page in the third 2 MiB slot; the slots around it stay empty. */
	ASSERT_EQ(kernel_map_pages_in_pgd(pgd, DATA_PFN, G + 2 * M2 + 5 * P, 1, _PAGE_RW), 0);
	unmap_pud_range_nofree(pgd + pgd_index(G), G + P, G + 4 * M2 - P);
	EXPECT_TRUE(intact(0));
	EXPECT_EQ(lookup_address_in_pgd(pgd + pgd_index(G), G + 2 * M2 + 5 * P, &level)->pte, 0u);

	/* A whole 2 MiB page, then part of it unmapped: its memory is untouched. */
	ASSERT_EQ(kernel_map_pages_in_pgd(pgd, DATA_PFN, G + 8 * M2, 512, _PAGE_RW), 0);
	pte_t *pte = lookup_address_in_pgd(pgd + pgd_index(G), G + 8 * M2, &level);
	ASSERT_EQ(level, (unsigned)PG_LEVEL_2M);
	const pteval_t large = pte_val(*pte);
	unmap_pud_range_nofree(pgd + pgd_index(G), G + 8 * M2 + P, G + 8 * M2 + 3 * P);
	EXPECT_TRUE(intact(DATA_PFN));
	EXPECT_EQ(pte_val(*pte), large);
	EXPECT_TRUE(intact(0));
}

/*
 * A table page that cannot be had undoes the whole request, freeing the
 * table pages it emptied, without touching page 0 or a freed table.
 */
TEST_F(CpaUnmap, FailedForeignMappingIsUndone)
{
	struct {
		const char *what;
		unsigned numpages;	/* from one page before a 2 MiB boundary */
	} cases[] = {
		{ "head page, then a tail that finds no PTE page", 1 + 3 },
		{ "head page and a 2 MiB page, then the tail fails", 1 + 512 + 3 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		const long pages0 = pages_host_live_pages();
		{
			/* The PUD page, the PMD page and the head's PTE page; the tail's fails. */
			PagesHostFailAfter fail(3);
			/* From DATA_PFN - 1: the 2 MiB page gets an aligned frame. */
			EXPECT_EQ(kernel_map_pages_in_pgd(pgd, DATA_PFN - 1, G + M2 - P, c.numpages, _PAGE_RW), -1);
		}
		EXPECT_TRUE(intact(0));
		ASSERT_FALSE(pgd_none(pgd[pgd_index(G)]));
		EXPECT_TRUE(pud_none(*pud_offset(pgd + pgd_index(G), G)));
		EXPECT_EQ(pages_host_live_pages(), pages0 + 1);	/* only the PUD page stays */
		TearDown();
	}
}

} // namespace
