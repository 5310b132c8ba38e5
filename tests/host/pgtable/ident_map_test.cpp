/* Identity-style mappings into a separate tree, from a caller's page source. */
#include <gtest/gtest.h>

#include <vector>

#include "pgtable_env.h"
#include "host_prefix.h"
#include <asm/init.h>
#include <asm/pgtable.h>
#include "../../../arch/x86/mm/mm_internal.h"
#include "host_unprefix.h"

namespace {

constexpr unsigned long M = 1UL << 20, G = 1UL << 30;

struct PageSource {
	int left;
	int used = 0;
};

void *take_page(void *context)
{
	auto *src = static_cast<PageSource *>(context);
	if (src->left == 0)
		return nullptr;
	src->left--;
	src->used++;
	return alloc_low_pages(1);
}

class IdentMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		pgt_env::reset();
		pgt_buf_start = pgt_buf_end = pgt_env::RAM_WINDOW >> PAGE_SHIFT;
		pgt_buf_top = pgt_buf_start + 64;
		can_use_brk_pgt = true;
		pgd = (pgd_t *)alloc_low_pages(1);
	}
	pgd_t *pgd;

	pmd_t *pmd_for(unsigned long va)
	{
		pgd_t *g = pgd + pgd_index(va);
		if (!pgd_present(*g))
			return nullptr;
		pud_t *u = pud_offset(g, va);
		if (!pud_present(*u))
			return nullptr;
		return pmd_offset(u, va);
	}
};

TEST_F(IdentMap, MapsAtTheOffsetIn2MEntries)
{
	struct {
		unsigned long offset, start, end;
		int tables; /* PUD and PMD pages needed */
	} cases[] = {
		{ 0, 0, 4 * M, 2 },
		{ 0xffff880000000000UL, 0x1000, 2 * M + 1, 2 }, /* rounded out to whole 2 MiB */
		{ 0, G - 2 * M, G + 2 * M, 3 },                   /* crosses into a second PMD page */
	};
	for (auto &c : cases) {
		SetUp();
		PageSource src{ 16 };
		x86_mapping_info info = { take_page, &src, __PAGE_KERNEL_LARGE_EXEC, c.offset };
		ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, c.start, c.end), 0);
		EXPECT_EQ(src.used, c.tables);
		for (unsigned long pa = c.start & PMD_MASK; pa < c.end; pa += 2 * M) {
			pmd_t *pmd = pmd_for(pa + c.offset);
			ASSERT_TRUE(pmd) << std::hex << pa;
			EXPECT_EQ(pmd_val(*pmd), pa | __PAGE_KERNEL_LARGE_EXEC) << std::hex << pa;
		}
		EXPECT_EQ(pgd_flags(pgd[pgd_index(c.start + c.offset)]), _KERNPG_TABLE);
	}
}

TEST_F(IdentMap, PresentEntriesStayAndRunningOutGivesENOMEM)
{
	PageSource src{ 16 };
	x86_mapping_info info = { take_page, &src, __PAGE_KERNEL_LARGE_EXEC, 0 };
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 0, 2 * M), 0);
	pmd_t *pmd = pmd_for(0);
	set_pmd(pmd, __pmd(0x40000000UL | __PAGE_KERNEL_LARGE));
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 0, 4 * M), 0);
	EXPECT_EQ(pmd_val(*pmd), 0x40000000UL | __PAGE_KERNEL_LARGE) << "present entry left alone";
	EXPECT_EQ(pmd_val(pmd[1]), 2 * M | __PAGE_KERNEL_LARGE_EXEC);

	PageSource empty{ 1 };
	x86_mapping_info short_info = { take_page, &empty, __PAGE_KERNEL_LARGE_EXEC, 0 };
	EXPECT_EQ(kernel_ident_mapping_init(&short_info, pgd, 512 * G, 512 * G + 2 * M), -12);
	EXPECT_TRUE(pgd_none(pgd[1])) << "the PUD page was filled but not yet linked";
}

} // namespace
