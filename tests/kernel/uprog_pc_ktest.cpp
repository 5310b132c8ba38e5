/*
 * Page-cache stress from user programs (tests/user/pc_stress.c): writers,
 * readers, truncaters and mappers on the same files of the root file
 * system, every word read back checked for where it belongs, then an exact
 * read-back with nothing else running. Once the program has removed its
 * files, the page-cache and shmem page counts are back where they started,
 * and, judged on one processor, so are the free pages.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/sprintf.h>
#include <varno/vmstat.h>
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

const char *const stress_lines[] = {
	"pc_stress: writes ", "pc_stress: reads ", "pc_stress: truncations ", "pc_stress: mapped passes ",
	"pc_stress: final pass read back exactly", "pc_stress: passed", nullptr,
};

/* Exact node counts, per-processor deltas included. */
long node_pages_now(enum node_stat_item item)
{
	long n = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		n += (long)node_page_state_snapshot(pgdat, item);
	return n;
}

struct CacheCounts {
	long file, shmem;
	bool operator==(const CacheCounts &) const = default;
};

CacheCounts cache_counts(void)
{
	ktest_vfs::settle();
	lru_add_drain_all();
	return { node_pages_now(NR_FILE_PAGES), node_pages_now(NR_SHMEM) };
}

/* Runs the program, then waits (generously) for the page-cache counts to come back to where they were. */
void run_and_count(struct ktest *t, const char *const *args)
{
	const CacheCounts before = cache_counts();
	ktest_uprog::check_run(t, { "pc_stress", args, stress_lines });
	CacheCounts after = cache_counts();
	for (int i = 0; i < 500 && !(after == before); i++) {
		msleep(20);
		after = cache_counts();
	}
	KTEST_EXPECT_EQ(t, after.file, before.file);
	KTEST_EXPECT_EQ(t, after.shmem, before.shmem);
}

void stress(struct ktest *t)
{
	const char *const args[] = { "3", nullptr };
	run_and_count(t, args);
}

/* Short runs between settled free-page counts: no page lost in every window. */
void stress_no_page_leaks(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "free pages are judged on one processor");
	const char *const args[] = { "1", nullptr };
	ktest_mm::without_leaks(t, [&] { ktest_uprog::check_run(t, { "pc_stress", args, stress_lines }); });
}

void stress_soak(struct ktest *t)
{
	if (!ktest_named("uprog_pc_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	char seconds[16];
	snprintf(seconds, sizeof(seconds), "%u", ktest_uprog::soak_seconds());
	const char *const args[] = { seconds, nullptr };
	run_and_count(t, args);
}

} // namespace

KTEST_SUITE(uprog_pc, KTEST_CASE(stress), KTEST_CASE(stress_no_page_leaks));
KTEST_SUITE(uprog_pc_soak, KTEST_CASE(stress_soak));
