/*
 * The runner's per-case watchdog, booted with a limit of one second
 * ("ktest_watchdog=1"): a case that outlives the limit is reported once,
 * one that ends in time is not, and the report of one case does not
 * carry over to the next. The boot test checks the report's lines.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/sched/clock.h>
#include <asm/processor.h>

namespace {

constexpr u64 NS_PER_MS = 1000000;

/* Only the boot that sets the one-second limit: elsewhere (the all-suites boots) the limit is a minute. */
bool limit_is_set(void)
{
	return strstr(saved_command_line, "ktest_watchdog=1") != nullptr;
}

/* The case runs on: asleep, then spinning, each past the limit. */
void long_case_is_reported_once(struct ktest *t)
{
	if (!limit_is_set())
		KTEST_SKIP(t, "needs ktest_watchdog=1");
	const unsigned int before = ktest_watchdog_reports();
	msleep(2500);
	KTEST_EXPECT_EQ(t, ktest_watchdog_reports(), before + 1);
	/* Later in the same case: still one report. */
	for (u64 end = local_clock() + 500 * NS_PER_MS; local_clock() < end;)
		cpu_relax();
	KTEST_EXPECT_EQ(t, ktest_watchdog_reports(), before + 1);
}

void short_case_is_not_reported(struct ktest *t)
{
	if (!limit_is_set())
		KTEST_SKIP(t, "needs ktest_watchdog=1");
	const unsigned int before = ktest_watchdog_reports();
	msleep(300);
	KTEST_EXPECT_EQ(t, ktest_watchdog_reports(), before);
}

} // namespace

KTEST_SUITE(ktest_watchdog,
	    KTEST_CASE(long_case_is_reported_once),
	    KTEST_CASE(short_case_is_not_reported));
