/* Entry formats: bits, masks, protection sets, cache-mode tables and the swap layout. */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include "host_unprefix.h"

namespace {

TEST(EntryHelpers, ProtectionSetValues)
{
	struct {
		const char *name;
		pgprotval_t got, want;
	} cases[] = {
		{ "PAGE_KERNEL", pgprot_val(PAGE_KERNEL), 0x8000000000000163UL },
		{ "PAGE_KERNEL_RO", pgprot_val(PAGE_KERNEL_RO), 0x8000000000000161UL },
		{ "PAGE_KERNEL_LARGE", pgprot_val(PAGE_KERNEL_LARGE), 0x80000000000001e3UL },
		{ "PAGE_KERNEL_EXEC", pgprot_val(PAGE_KERNEL_EXEC), 0x163UL },
		{ "_KERNPG_TABLE", _KERNPG_TABLE, 0x63UL },
		{ "_PAGE_TABLE", _PAGE_TABLE, 0x67UL },
		{ "_PAGE_CACHE_MASK", _PAGE_CACHE_MASK, 0x98UL },
		{ "_PAGE_CHG_MASK", _PAGE_CHG_MASK, 0x3ffffffffa78UL },
		{ "PTE_PFN_MASK", PTE_PFN_MASK, 0x3ffffffff000UL },
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EntryHelpers, EmptyPresentAndProtNone)
{
	struct {
		pteval_t v;
		bool none, present, protnone;
	} cases[] = {
		{ 0x0, true, false, false },
		{ 0x60, true, false, false },  /* accessed and dirty alone: empty */
		{ 0x20, true, false, false },
		{ 0x1, false, true, false },
		{ 0x120, false, true, true },  /* PROTNONE without present */
		{ 0x101, false, true, false }, /* present and global */
		{ (5UL << 14) | (2UL << 9), false, false, false }, /* a swap entry */
	};
	for (auto &c : cases) {
		pte_t pte = __pte(c.v);
		EXPECT_EQ(pte_none(pte), c.none) << std::hex << c.v;
		EXPECT_EQ(pte_present(pte), c.present) << std::hex << c.v;
		EXPECT_EQ(pte_protnone(pte), c.protnone) << std::hex << c.v;
	}
	EXPECT_TRUE(pmd_none(__pmd(0x60)));
	EXPECT_TRUE(pud_none(__pud(0x40)));
	EXPECT_TRUE(pgd_none(__pgd(0x20)));
	EXPECT_FALSE(pgd_none(__pgd(0x1000 | _PAGE_TABLE)));
}

TEST(EntryHelpers, LargeEntriesAndTheirFrames)
{
	/* A 2 MiB entry with PAT in bit 12: bit 12 is no part of the frame. */
	pmd_t big = __pmd(0x40000000UL | _PAGE_PAT_LARGE | 0x1e3);
	EXPECT_TRUE(pmd_large(big));
	EXPECT_TRUE(pmd_present(big));
	EXPECT_EQ(pmd_pfn(big), 0x40000UL);
	EXPECT_EQ(pmd_flags(big), _PAGE_PAT_LARGE | 0x1e3);

	pmd_t table = __pmd(0x1234000UL | _PAGE_TABLE);
	EXPECT_FALSE(pmd_large(table));
	EXPECT_EQ(pmd_pfn(table), 0x1234UL);
	EXPECT_FALSE(pmd_bad(table));
	EXPECT_TRUE(pmd_bad(__pmd(0x1234000UL | 0x1)));

	/* A large PUD needs present as well as PSE. */
	EXPECT_TRUE(pud_large(__pud(0xc0000000UL | 0x1e3)));
	EXPECT_FALSE(pud_large(__pud(0xc0000000UL | 0x80)));
	EXPECT_EQ(pud_pfn(__pud(0xc0000000UL | _PAGE_PAT_LARGE | 0x1e3)), 0xc0000UL);
}

TEST(EntryHelpers, PfnPteLimitsOnlyPresentProtections)
{
	pteval_t saved = __supported_pte_mask;
	__supported_pte_mask = ~(_PAGE_NX | _PAGE_GLOBAL);

	EXPECT_EQ(pte_val(pfn_pte(5, PAGE_KERNEL)), 0x5063UL);
	/* PROTNONE shares bit 8 with global: a non-present protection is kept as it is. */
	EXPECT_EQ(pte_val(pfn_pte(5, PAGE_NONE)), 0x5000UL | 0x120);
	EXPECT_EQ(pte_pfn(pfn_pte(0x3ffffffffUL, PAGE_KERNEL)), 0x3ffffffffUL);

	__supported_pte_mask = ~0UL;
	EXPECT_EQ(pte_val(pfn_pte(5, PAGE_KERNEL)), 0x8000000000005163UL);
	__supported_pte_mask = saved;
}

TEST(EntryHelpers, ModifyKeepsFrameCacheAndSoftwareBits)
{
	pteval_t old = 0x1234000UL | _PAGE_PRESENT | _PAGE_RW | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL |
		       _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SOFT_DIRTY | _PAGE_GLOBAL;
	pte_t now = pte_modify(__pte(old), PAGE_KERNEL_RO);
	EXPECT_EQ(pte_pfn(now), 0x1234UL);
	EXPECT_FALSE(pte_write(now));
	EXPECT_FALSE(pte_exec(now));
	EXPECT_EQ(pte_val(now) & (_PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_SOFT_DIRTY),
		  _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_SOFT_DIRTY);

	pte_t p = __pte(0x1000 | 0x1);
	EXPECT_TRUE(pte_write(pte_mkwrite(p)));
	EXPECT_TRUE(pte_dirty(pte_mkdirty(p)));
	EXPECT_TRUE(pte_soft_dirty(pte_mkdirty(p)));
	EXPECT_FALSE(pte_young(pte_mkold(pte_mkyoung(p))));
	EXPECT_TRUE(pte_exec(pte_mkexec(__pte(0x1000 | _PAGE_NX | 1))));
}

TEST(EntryHelpers, SwapEntryLayout)
{
	struct {
		unsigned long type, offset;
	} cases[] = { { 0, 0 }, { 3, 0x12345 }, { 31, 1UL << 40 }, { 1, (1UL << 50) - 1 } };
	for (auto &c : cases) {
		swp_entry_t e = __swp_entry(c.type, c.offset);
		EXPECT_EQ(e.val, (c.offset << 14) | (c.type << 9));
		EXPECT_EQ(__swp_type(e), c.type);
		EXPECT_EQ(__swp_offset(e), c.offset);
		pte_t pte = __swp_entry_to_pte(e);
		if (c.offset || c.type) {
			EXPECT_FALSE(pte_present(pte));
			EXPECT_FALSE(pte_none(pte));
		}
		/* Soft-dirty of a swapped-out page rides in bit 7, outside type and offset. */
		pte_t sd = pte_swp_mksoft_dirty(pte);
		EXPECT_TRUE(pte_swp_soft_dirty(sd));
		EXPECT_EQ(__swp_type(__pte_to_swp_entry(sd)), c.type);
		EXPECT_EQ(__swp_offset(__pte_to_swp_entry(sd)), c.offset);
		EXPECT_EQ(pte_val(pte_swp_clear_soft_dirty(sd)), pte_val(pte));
	}
}

TEST(EntryHelpers, CacheModeTablesBeforePatSetUp)
{
	const uint16_t c2p[] = { 0, 0x10, 0x10, 0x18, 0x10, 0x10, 0, 0 };
	const uint8_t p2c[] = { _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS,
				_PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS,
				_PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC };
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(__cachemode2pte_tbl[i], c2p[i]) << i;
		EXPECT_EQ(__pte2cachemode_tbl[i], p2c[i]) << i;
	}
	/* Every mode but WB and UC degrades to UC_MINUS. */
	EXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WB), 0UL);
	EXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WC), _PAGE_PCD);
	EXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_UC), _PAGE_PCD | _PAGE_PWT);

	struct {
		pgprotval_t bits;
		page_cache_mode mode;
	} back[] = {
		{ 0x163, _PAGE_CACHE_MODE_WB },   /* no cache bits */
		{ _PAGE_PWT, _PAGE_CACHE_MODE_UC_MINUS },
		{ _PAGE_PCD | _PAGE_PWT, _PAGE_CACHE_MODE_UC },
		{ _PAGE_PAT, _PAGE_CACHE_MODE_WB }, /* index 4 */
		{ _PAGE_PAT | _PAGE_PCD | _PAGE_PWT, _PAGE_CACHE_MODE_UC },
	};
	for (auto &b : back)
		EXPECT_EQ(pgprot2cachemode(__pgprot(b.bits)), b.mode) << std::hex << b.bits;

	EXPECT_EQ(pat_index_to_protval(7), _PAGE_PWT | _PAGE_PCD | _PAGE_PAT);
	EXPECT_EQ(pat_index_to_protval(4), _PAGE_PAT);
}

TEST(EntryHelpers, PatBitMovesBetweenSmallAndLargeForm)
{
	EXPECT_EQ(protval_4k_2_large(_PAGE_PAT | _PAGE_PCD), _PAGE_PAT_LARGE | _PAGE_PCD);
	EXPECT_EQ(protval_large_2_4k(_PAGE_PAT_LARGE | _PAGE_PWT), _PAGE_PAT | _PAGE_PWT);
	EXPECT_EQ(protval_4k_2_large(0x163), 0x163UL);
}

TEST(EntryHelpers, IndicesAndRangeEnds)
{
	const unsigned long a = 0xffff880000000000UL + (3UL << 30) + (5UL << 21) + (7UL << 12);
	EXPECT_EQ(pgd_index(a), 272UL);
	EXPECT_EQ(pud_index(a), 3UL);
	EXPECT_EQ(pmd_index(a), 5UL);
	EXPECT_EQ(pte_index(a), 7UL);
	EXPECT_EQ(pgd_index(0xffffffff80000000UL), 511UL);
	EXPECT_EQ(pud_index(0xffffffff80000000UL), 510UL);

	EXPECT_EQ(pmd_addr_end(0x1000, 0x400000), 0x200000UL);
	EXPECT_EQ(pmd_addr_end(0x1000, 0x3000), 0x3000UL);
	/* The last range of the address space ends at 0, which wraps. */
	EXPECT_EQ(pgd_addr_end(0xffffff8000001000UL, 0), 0UL);
	EXPECT_EQ(pud_addr_end(0xffffffffc0000000UL, 0), 0UL);

	EXPECT_TRUE(__is_canonical_address(0xffff800000000000UL));
	EXPECT_TRUE(__is_canonical_address(0x00007fffffffffffUL));
	EXPECT_FALSE(__is_canonical_address(0x0000800000000000UL));
	EXPECT_FALSE(__is_canonical_address(0xfff0000000000000UL));
}

TEST(EntryHelpers, FixmapAddresses)
{
	EXPECT_EQ(fix_to_virt(0), 0xffffffffff7ff000UL);
	EXPECT_EQ(fix_to_virt(VSYSCALL_PAGE), 0xffffffffff600000UL);
	EXPECT_EQ(fix_to_virt(FIX_BTMAP_BEGIN), 0xffffffffff200000UL);
	EXPECT_EQ(fix_to_virt(FIX_BTMAP_END), 0xffffffffff3ff000UL);
	EXPECT_EQ(virt_to_fix(0xffffffffff3ff123UL), (unsigned long)FIX_BTMAP_END);
	/* The boot window is one 2 MiB region: one page table covers it. */
	EXPECT_EQ(pmd_index(fix_to_virt(FIX_BTMAP_BEGIN)), pmd_index(fix_to_virt(FIX_BTMAP_END)));
}

} // namespace
