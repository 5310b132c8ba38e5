/* Rate limiting, lock-debugging switch-off and stack dump identification lines. */
#include "printk_host.h"

namespace {

// Checks the log's limiters against the fake tick in jiffies, which the tests set by hand, so no
// real time passes. Bursts replays a table row's calls on one limiter, whose window and counts
// carry over from call to call, and then reads the reports back from the ring. The other tests
// drive the time-stamp limiter, the lock-debugging switch and the stack dump directly. They count
// on the fixture's reset for an empty ring and known global state.
ratelimit_state make_state(int interval, int burst, unsigned long flags = 0)
{
	ratelimit_state rs{};
	rs.interval = interval;
	rs.burst = burst;
	rs.flags = flags;
	return rs;
}

/* Calls at given times and what each must return. */
struct Call {
	unsigned long at;
	int times;
	int want; /* result of each of these calls */
};

struct LimitCase {
	const char *name;
	int interval;
	int burst;
	unsigned long flags;
	std::vector<Call> calls;
	int want_missed;
	std::vector<std::string> want_reports;
};

class RatelimitTest : public LogTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RatelimitTest, Bursts)
{
	const LimitCase &c = GetParam();
	ratelimit_state rs = make_state(c.interval, c.burst, c.flags);

	for (const Call &call : c.calls) {
		jiffies = call.at;
		for (int i = 0; i < call.times; i++)
			EXPECT_EQ(___ratelimit(&rs, "tester"), call.want) << "at " << call.at << " #" << i;
	}
	// A report clears the count, so what is left here are refusals not yet reported.
	EXPECT_EQ(rs.missed, c.want_missed);

	std::vector<std::string> reports;
	for (const Record &r : records()) {
		reports.push_back(r.text);
		EXPECT_EQ(r.hdr.level, 4);
	}
	// Comparing the whole list also catches a report that should not have been made.
	EXPECT_EQ(reports, c.want_reports);
}

// With interval 1250 a window opened at tick 100 lasts through 1350, and 1351 opens the next one.
// In the wrap row it opens 11 ticks before the counter returns to 0 and ends at 1239, so 1300 is
// outside. With flag 1 no report is made and the count is kept: 3 + 2 = 5.
const LimitCase limit_cases[] = {
	{"burst_then_refuse_then_report", 1250, 10, 0,
	 {{100, 10, 1}, {100, 1, 0}, {1351, 1, 1}},
	 0, {"tester: 1 callbacks suppressed"}},
	{"interval_end_still_inside", 1250, 1, 0,
	 {{100, 1, 1}, {1350, 1, 0}, {1351, 1, 1}},
	 0, {"tester: 1 callbacks suppressed"}},
	{"many_suppressed_counted", 1250, 2, 0,
	 {{100, 2, 1}, {500, 7, 0}, {5000, 1, 1}},
	 0, {"tester: 7 callbacks suppressed"}},
	{"report_left_to_owner", 1250, 1, 1,
	 {{100, 1, 1}, {100, 3, 0}, {2000, 1, 1}, {2000, 2, 0}},
	 5, {}},
	{"no_interval_no_limit", 0, 1, 0, {{100, 50, 1}}, 0, {}},
	{"zero_burst_refuses_all", 1250, 0, 0, {{100, 3, 0}}, 3, {}},
	{"tick_wrap", 1250, 1, 0,
	 {{~0UL - 10, 1, 1}, {~0UL, 1, 0}, {1300, 1, 1}},
	 0, {"tester: 1 callbacks suppressed"}},
};

// The row name becomes the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Limits, RatelimitTest, ::testing::ValuesIn(limit_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, BusyLimiterRefusesWithoutCounting)
{
	ratelimit_state rs = make_state(1250, 10);
	jiffies = 100;
	// The limiter must give up on a busy lock instead of waiting, or this single thread would hang
	// here.
	rs.lock.raw_lock.val = 1; /* held by someone else */
	EXPECT_EQ(___ratelimit(&rs, "tester"), 0);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 0);
	rs.lock.raw_lock.val = 0;
	EXPECT_EQ(___ratelimit(&rs, "tester"), 1);
}

TEST_F(LogTest, TimedRatelimit)
{
	struct {
		unsigned long stored;
		unsigned long now;
		unsigned int msecs;
		bool want;
		unsigned long want_stored;
	} cases[] = {
		{0, 500, 1000, true, 500},      /* never fired */
		{500, 700, 1000, false, 500},   /* 200 ticks < 250 */
		{500, 750, 1000, false, 500},   /* exactly the interval: not more */
		{500, 751, 1000, true, 751},
		{~0UL - 5, 100, 1000, false, ~0UL - 5}, /* across the tick wrap */
	};
	for (auto &c : cases) {
		// The call writes through the pointer, so it gets a copy; the stamp moves only when the
		// answer is true.
		unsigned long stored = c.stored;
		jiffies = c.now;
		EXPECT_EQ(printk_timed_ratelimit(&stored, c.msecs), c.want) << c.now;
		EXPECT_EQ(stored, c.want_stored) << c.now;
	}
}

TEST_F(LogTest, DebugLocksOffOnlyOnce)
{
	struct {
		int console_level;
		int want_level;
	} cases[] = {{7, 15}, {0, 0}};
	for (auto &c : cases) {
		// The first row leaves lock debugging off, and the switch reports 1 only when it was still
		// on.
		printk_test_reset();
		console_printk[0] = c.console_level;
		EXPECT_EQ(debug_locks_off(), 1);
		EXPECT_EQ(debug_locks, 0);
		EXPECT_EQ(console_printk[0], c.want_level);
		EXPECT_EQ(debug_locks_off(), 0);
	}
}

TEST_F(LogTest, DumpStackIdentificationLines)
{
	// printk_test_reset() does not clear this description.
	dump_stack_set_arch_desc("%s %s", "QEMU", "Standard PC");
	dump_stack();
	std::vector<Record> got = records();
	ASSERT_EQ(got.size(), 2u);
	// Searching backwards from position 0 can match only at the start, so this is a prefix test;
	// the rest of the line is left open.
	EXPECT_EQ(got[0].text.rfind("CPU: 0 PID: 0 Comm: swapper Not tainted ", 0), 0u) << got[0].text;
	EXPECT_EQ(got[1].text, "Hardware name: QEMU Standard PC");
	EXPECT_EQ(got[1].hdr.flags & LOG_PREFIX, LOG_PREFIX);
	/* Interrupts are back on and the dump lock is free for the next dump. */
	dump_stack();
	EXPECT_EQ(records().size(), 4u);
}

} // namespace
