/*
 * The page-attribute table on the real processor: the register holds what
 * the set-up chose and the two translation tables agree with it.
 */
#include <varno/ktest.h>
#include <asm/pat.h>
#include <asm/special_insns.h>

static void register_matches_tables(struct ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT not enabled");
	const u64 pat = native_read_msr(MSR_IA32_CR_PAT);

	for (unsigned int i = 0; i < 8; i++) {
		static const u8 mode_of_type[8] = {
			_PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_WB,
			_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WT, _PAGE_CACHE_MODE_WP,
			_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS,
		};
		KTEST_EXPECT_EQ(t, __pte2cachemode_tbl[i], mode_of_type[(pat >> (8 * i)) & 7]);
	}
	/* Index 0 (no cache bits) must be write-back or every ordinary mapping breaks. */
	KTEST_EXPECT_EQ(t, pat & 7, (u64)PAT_WB);
}

static void modes_round_trip(struct ktest *t)
{
	static const enum page_cache_mode modes[] = {
		_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS,
		_PAGE_CACHE_MODE_UC,
	};

	if (!pat_enabled())
		KTEST_SKIP(t, "PAT not enabled");
	for (enum page_cache_mode m : modes)
		KTEST_EXPECT_EQ(t, pgprot2cachemode(cachemode2pgprot(m)), m);
	/* Write-combining has bits of its own, distinct from uncached. */
	KTEST_EXPECT(t, cachemode2protval(_PAGE_CACHE_MODE_WC) !=
			cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
}

KTEST_SUITE(mm_pat, KTEST_CASE(register_matches_tables), KTEST_CASE(modes_round_trip));
