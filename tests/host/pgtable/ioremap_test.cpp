/* Mapping I/O ranges into the kernel tables with 1 GiB, 2 MiB or 4 KiB entries. */
#include <gtest/gtest.h>

#include "pgtable_env.h"
#include "host_prefix.h"
#include <varno/io.h>
#include <asm/pgtable.h>
#include "host_unprefix.h"

namespace {

constexpr unsigned long M = 1UL << 20, G = 1UL << 30;
/* A free kernel range to map into. */
constexpr unsigned long VA = 0xffffc90000000000UL;

struct Counts {
	int pud_huge = 0, pmd_huge = 0, ptes = 0;
};

/* What the tables hold for [va, va + size): entries by size, each checked against phys. */
Counts walk(unsigned long va, unsigned long size, unsigned long phys)
{
	Counts c;
	for (unsigned long off = 0; off < size;) {
		pgd_t *pgd = pgd_offset_k(va + off);
		EXPECT_FALSE(pgd_none(*pgd));
		pud_t *pud = pud_offset(pgd, va + off);
		if (pud_large(*pud)) {
			EXPECT_EQ(pud_pfn(*pud) << PAGE_SHIFT, phys + off);
			c.pud_huge++;
			off += G;
			continue;
		}
		pmd_t *pmd = pmd_offset(pud, va + off);
		if (pmd_large(*pmd)) {
			EXPECT_EQ(pmd_pfn(*pmd) << PAGE_SHIFT, phys + off);
			c.pmd_huge++;
			off += 2 * M;
			continue;
		}
		pte_t *pte = pte_offset_kernel(pmd, va + off);
		EXPECT_EQ(pte_pfn(*pte) << PAGE_SHIFT, phys + off);
		c.ptes++;
		off += PAGE_SIZE;
	}
	return c;
}

class IoremapPageRange : public ::testing::Test {
protected:
	void SetUp() override
	{
		pgt_env::reset();
		pgt_env::set_memblock_ram({ { 0, 256 * M } });
		after_bootmem = 1;
		ioremap_huge_disabled = 0;
		ioremap_pud_capable = ioremap_pmd_capable = 0;
	}
	void TearDown() override { after_bootmem = 0; }
};

TEST_F(IoremapPageRange, EntrySizesFollowAlignmentAndCapability)
{
	struct {
		const char *name;
		bool nohuge;
		unsigned long va, size, phys;
		int pud_huge, pmd_huge, ptes;
	} cases[] = {
		{ "2M aligned", false, VA, 2 * M, 0xfe000000UL, 0, 1, 0 },
		{ "2M with nohugeiomap", true, VA, 2 * M, 0xfe000000UL, 0, 0, 512 },
		{ "phys only 4K aligned", false, VA, 2 * M, 0xfe001000UL, 0, 0, 512 },
		{ "one page", false, VA, PAGE_SIZE, 0xfed00000UL, 0, 0, 1 },
		{ "1G aligned", false, VA, G, 0x80000000UL, 1, 0, 0 },
		{ "2M + 4K", false, VA, 2 * M + PAGE_SIZE, 0xfe000000UL, 0, 1, 1 },
	};
	for (auto &c : cases) {
		pgt_env::reset();
		pgt_env::set_memblock_ram({ { 0, 256 * M } });
		ioremap_huge_disabled = c.nohuge;
		ioremap_pud_capable = ioremap_pmd_capable = 0;
		ioremap_huge_init();
		pgprot_t prot = __pgprot(pgprot_val(PAGE_KERNEL) | _PAGE_PCD);
		ASSERT_EQ(ioremap_page_range(c.va, c.va + c.size, c.phys, prot), 0) << c.name;
		Counts got = walk(c.va, c.size, c.phys);
		EXPECT_EQ(got.pud_huge, c.pud_huge) << c.name;
		EXPECT_EQ(got.pmd_huge, c.pmd_huge) << c.name;
		EXPECT_EQ(got.ptes, c.ptes) << c.name;
	}
}

TEST_F(IoremapPageRange, RefusedHugeEntryFallsBackToPages)
{
	ioremap_huge_init();
	pgt_env::mtrr_type = 0;
	pgt_env::mtrr_uniform = 0;
	ASSERT_EQ(ioremap_page_range(VA, VA + 2 * M, 0xfe000000UL, PAGE_KERNEL), 0);
	EXPECT_EQ(walk(VA, 2 * M, 0xfe000000UL).ptes, 512);
	pgt_env::mtrr_type = 0xff;
	pgt_env::mtrr_uniform = 1;
}

TEST_F(IoremapPageRange, EntriesCarryTheProtection)
{
	__supported_pte_mask = ~_PAGE_NX;
	ASSERT_EQ(ioremap_page_range(VA, VA + PAGE_SIZE, 0xfed00000UL, PAGE_KERNEL), 0);
	pte_t *pte = pte_offset_kernel(pmd_offset(pud_offset(pgd_offset_k(VA), VA), VA), VA);
	EXPECT_EQ(pte_val(*pte), 0xfed00000UL | 0x163);
	__supported_pte_mask = ~0UL;
}

/*
 * Unmapping clears entries and keeps the tables below them: a later huge
 * mapping of the same addresses frees the empty table it replaces.
 */
TEST_F(IoremapPageRange, HugeEntryFreesTheEmptyTableItReplaces)
{
	ioremap_huge_init();
	ioremap_pud_capable = ioremap_pmd_capable = 1;

	/* A page mapped and unmapped leaves an empty pte table under the 2 MiB entry. */
	ASSERT_EQ(ioremap_page_range(VA, VA + PAGE_SIZE, 0xfed00000UL, PAGE_KERNEL), 0);
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(VA), VA), VA);
	set_pte(pte_offset_kernel(pmd, VA), __pte(0));
	int freed = pgt_env::pages_freed;
	ASSERT_EQ(ioremap_page_range(VA, VA + 2 * M, 0xfe000000UL, PAGE_KERNEL), 0);
	EXPECT_EQ(walk(VA, 2 * M, 0xfe000000UL).pmd_huge, 1);
	EXPECT_EQ(pgt_env::pages_freed, freed + 1) << "the pte table is given back";

	/* The 2 MiB entry unmapped leaves an empty middle table under the 1 GiB entry. */
	pmd_clear(pmd);
	freed = pgt_env::pages_freed;
	ASSERT_EQ(ioremap_page_range(VA, VA + G, 0x80000000UL, PAGE_KERNEL), 0);
	EXPECT_EQ(walk(VA, G, 0x80000000UL).pud_huge, 1);
	EXPECT_EQ(pgt_env::pages_freed, freed + 1) << "the middle table is given back";
}

/* A table that still maps a page keeps the range on pages: the overlap is caught. */
TEST_F(IoremapPageRange, HugeEntryOverALiveTableIsMappingTwice)
{
	ioremap_huge_init();
	ioremap_pmd_capable = 1;
	ASSERT_EQ(ioremap_page_range(VA + PAGE_SIZE, VA + 2 * PAGE_SIZE, 0xfed00000UL, PAGE_KERNEL), 0);
	EXPECT_DEATH(ioremap_page_range(VA, VA + 2 * M, 0xfe000000UL, PAGE_KERNEL), "kernel BUG");
}

TEST_F(IoremapPageRange, MappingTwiceIsFatal)
{
	ASSERT_EQ(ioremap_page_range(VA, VA + PAGE_SIZE, 0xfed00000UL, PAGE_KERNEL), 0);
	EXPECT_DEATH(ioremap_page_range(VA, VA + PAGE_SIZE, 0xfed00000UL, PAGE_KERNEL), "kernel BUG");
	EXPECT_DEATH(ioremap_page_range(VA, VA, 0, PAGE_KERNEL), "kernel BUG") << "empty range";
}

} // namespace
