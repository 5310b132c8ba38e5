/*
 * A WARN_ON taken for real: the trap reports the warning from its bug
 * record, taints the kernel and execution continues after the site. Runs only
 * in the qemu.warn_trap boot (marker "ktest_warn_trap"), since the report is
 * a "WARNING:" that every other boot treats as a failure.
 */
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/string.h>

static void warn_on_reports_and_continues(struct ktest *t)
{
	if (!strstr(saved_command_line, " ktest_warn_trap"))
		KTEST_SKIP(t, "boot without ktest_warn_trap");
	volatile int condition = 1;
	bool fired = WARN_ON(condition);
	KTEST_EXPECT(t, fired);
	KTEST_EXPECT(t, test_taint(TAINT_WARN));
}

KTEST_SUITE(warn_trap, KTEST_CASE(warn_on_reports_and_continues));
