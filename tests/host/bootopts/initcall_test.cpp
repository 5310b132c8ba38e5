/*
 * Running one initcall: blacklisted functions are skipped, broken
 * invariants are repaired and reported once, and the debug trace reports
 * the time spent.
 */
#include <gtest/gtest.h>

#include <string>

#include "../params/fake_api.h"
#include "initcall_fakes.h"

#include "host_prefix.h"
#include <varno/init.h>
#include "host_unprefix.h"

namespace {

int runs;
int well_behaved(void) { runs++; return 0; }
int failing(void) { runs++; return -5; }
int leaves_irqs_off(void) { runs++; fake_set_irqs(0); return 3; }
int leaves_everything_broken(void) { runs++; fake_preempt_add(2); fake_set_irqs(0); return 0; }

class InitcallTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_reset();
		fake_initcall_reset();
		fake_set_irqs(1);
		initcall_debug = false;
		runs = 0;
	}
	void TearDown() override { initcall_debug = false; }
	static std::string log() { return fake_log(); }
};

TEST_F(InitcallTest, WellBehavedInitcallsRunQuietlyAndReturnTheirResult)
{
	EXPECT_EQ(do_one_initcall(well_behaved), 0);
	EXPECT_EQ(do_one_initcall(failing), -5);
	EXPECT_EQ(runs, 2);
	EXPECT_EQ(log(), "");
}

TEST_F(InitcallTest, BrokenStateIsRepairedAndReportedOnce)
{
	struct Case {
		initcall_t fn;
		int ret;
		const char *what;
	} cases[] = {
		{ leaves_irqs_off, 3, "disabled interrupts " },
		{ leaves_everything_broken, 0, "preemption imbalance disabled interrupts " },
	};
	for (const Case &c : cases) {
		fake_reset();
		fake_add_symbol((void *)c.fn, "culprit");

		EXPECT_EQ(do_one_initcall(c.fn), c.ret);

		std::string text = log();
		EXPECT_EQ(text.find("<WARNING>"), 0u) << text;
		EXPECT_NE(text.find(std::string(" returned with ") + c.what + "\n"), std::string::npos) << text;
		EXPECT_EQ(text.find("<WARNING>", 1), std::string::npos) << text;
		EXPECT_EQ(fake_preempt_count(), 0);
	}
	/* Interrupts are back on for the next initcall. */
	EXPECT_EQ(do_one_initcall(well_behaved), 0);
	EXPECT_EQ(log().find("<WARNING>", 1), std::string::npos);
}

TEST_F(InitcallTest, BlacklistedInitcallsAreSkipped)
{
	static char foo[] = "foo_init", bar[] = "bar_init", other[] = "no_such_init";
	fake_add_symbol((void *)well_behaved, "foo_init");
	/* The symbol of a module function carries its module's name. */
	fake_add_symbol((void *)failing, "bar_init [mymod]");
	fake_blacklist_add(foo);
	fake_blacklist_add(bar);
	fake_blacklist_add(other);

	EXPECT_EQ(do_one_initcall(well_behaved), -1);
	EXPECT_EQ(do_one_initcall(failing), -1);
	EXPECT_EQ(runs, 0);

	fake_add_symbol((void *)leaves_irqs_off, "foo_init_late");
	EXPECT_EQ(do_one_initcall(leaves_irqs_off), 3);
	EXPECT_EQ(runs, 1);
}

TEST_F(InitcallTest, DebugTraceReportsTimeInUnitsOf1024Nanoseconds)
{
	initcall_debug = true;
	fake_clock_step(1000000);

	EXPECT_EQ(do_one_initcall(failing), -5);

	EXPECT_EQ(runs, 1);
	std::string trace = fake_debug_log();
	EXPECT_EQ(trace.find("calling  "), 0u) << trace;
	EXPECT_NE(trace.find(" @ 1\ninitcall "), std::string::npos) << trace;
	/* 1,000,000 ns shifted right by 10. */
	EXPECT_NE(trace.find(" returned -5 after 976 usecs\n"), std::string::npos) << trace;
	EXPECT_EQ(log(), "");
}

/* The trace names the process that runs the initcall, whichever it is. */
TEST_F(InitcallTest, DebugTraceShowsTheCallersProcessId)
{
	initcall_debug = true;
	fake_set_current_pid(42);

	EXPECT_EQ(do_one_initcall(well_behaved), 0);

	std::string trace = fake_debug_log();
	EXPECT_NE(trace.find(" @ 42\ninitcall "), std::string::npos) << trace;
}
} // namespace
