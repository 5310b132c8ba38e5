/*
 * Descriptors from user programs: the open-files limit and duplication rules
 * (tests/user/fd_limits.c, also through the 32-bit entry), and random
 * descriptor calls from several threads (tests/user/fd_fuzz.c) after which
 * no open file is left behind and, judged on one processor, no page. The
 * soak runs the random calls for a minute on four processors (by name).
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/sprintf.h>
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

using ktest_uprog::check_run;

const char *const limits_lines[] = {
	"fd_limits: open-files limit", "fd_limits: duplication rules", "fd_limits: bad descriptors",
	"fd_limits: shared and copied tables", "fd_limits: close racing a blocked read", "fd_limits: 32-bit entry", "fd_limits: 32-bit split arguments",
	"fd_limits: passed", nullptr,
};
const char *const fuzz_lines[] = { "fd_fuzz: ", "fd_fuzz: passed", nullptr };

/* Open files once the deferred releases have run: waits (generously) for a count to settle back. */
long open_files(void)
{
	ktest_vfs::settle();
	return (long)get_nr_files_exact();
}

void expect_files_back(struct ktest *t, long before)
{
	long after = open_files();
	for (int i = 0; i < 250 && after != before; i++) {
		msleep(20);
		after = open_files();
	}
	KTEST_EXPECT_EQ(t, after, before);
}

void limits(struct ktest *t)
{
	const long before = open_files();
	check_run(t, { "fd_limits", nullptr, limits_lines });
	expect_files_back(t, before);
}

void run_fuzz(struct ktest *t, const char *seconds)
{
	const char *const args[] = { seconds, "4", nullptr };
	const long before = open_files();
	check_run(t, { "fd_fuzz", args, fuzz_lines });
	expect_files_back(t, before);
}

void fuzz(struct ktest *t) { run_fuzz(t, "3"); }

/* Short runs between settled free-page counts: no page lost in every window (judged on one processor). */
void fuzz_no_page_leaks(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "free pages are judged on one processor");
	const char *const args[] = { "1", "4", nullptr };
	ktest_mm::without_leaks(t, [&] { check_run(t, { "fd_fuzz", args, fuzz_lines }); });
}

void fuzz_soak(struct ktest *t)
{
	if (!ktest_named("uprog_fd_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	char seconds[16];
	snprintf(seconds, sizeof(seconds), "%u", ktest_uprog::soak_seconds());
	run_fuzz(t, seconds);
}

} // namespace

KTEST_SUITE(uprog_fd, KTEST_CASE(limits), KTEST_CASE(fuzz), KTEST_CASE(fuzz_no_page_leaks));
KTEST_SUITE(uprog_fd_soak, KTEST_CASE(fuzz_soak));
