/*
 * Same-page merging from a user program (tests/user/ksm_merge.c): ksmd
 * merges its equal pages, a write and the unmerge paths give pages back,
 * and, judged on one processor, repeated runs lose no page. Afterwards the
 * merging counters are back at zero.
 */
#include <varno/cpumask.h>
#include <varno/ksm.h>
#include <varno/ktest.h>
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;

const char *const ksm_lines[] = {
	"ksm_merge: knobs",
	"ksm_merge: equal pages merged",
	"ksm_merge: a write breaks one page out",
	"ksm_merge: run 2 unmerged everything",
	"ksm_merge: trees per node",
	"ksm_merge: unmergeable pages are private",
	"ksm_merge: fork and exit",
	"ksm_merge: passed",
	nullptr,
};

void ksm_merge(struct ktest *t)
{
	check_run(t, { "ksm_merge", nullptr, ksm_lines });
	KTEST_EXPECT_EQ(t, ksm_pages_shared, 0);
	KTEST_EXPECT_EQ(t, ksm_pages_sharing, 0);
	KTEST_EXPECT_EQ(t, ksm_pages_unshared, 0);
	KTEST_EXPECT_EQ(t, ksm_rmap_items, 0);
	KTEST_EXPECT_EQ(t, ksm_run, KSM_RUN_STOP);
}

void ksm_merge_no_page_leaks(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "free pages are judged on one processor");
	ktest_mm::without_leaks(t, [&] { check_run(t, { "ksm_merge", nullptr, ksm_lines }); });
}

} // namespace

KTEST_SUITE(uprog_ksm, KTEST_CASE(ksm_merge), KTEST_CASE(ksm_merge_no_page_leaks));
