/*
 * Runs scheduling attributes through the kernel's check and period/runtime pairs through to_ratio,
 * comparing each result with a table of expected values. The attribute tests build an Attr with
 * attr_of, and check unpacks it into plain arguments for sched_rt_host_attr_check, so no kernel
 * record is needed here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "sched_rt_env.h"

namespace {

struct Attr {
	int policy;
	uint32_t prio;
	uint64_t flags, runtime, deadline, period;
};

Attr attr_of(int policy, uint32_t prio, uint64_t flags = 0, uint64_t runtime = 0,
	     uint64_t deadline = 0, uint64_t period = 0)
{
	// Filled by position, so this order must match the fields of Attr.
	return { policy, prio, flags, runtime, deadline, period };
}

// The policy argument is separate from a.policy because the record may hold -1; this argument then
// selects the rules to apply.
int check(const Attr &a, int policy)
{
	return sched_rt_host_attr_check(a.policy, a.prio, a.flags, a.runtime, a.deadline, a.period,
					policy);
}

constexpr uint64_t MS = 1000000;

TEST(SchedAttrCheck, Table)
{
	// Accepted deadline rows keep runtime <= deadline <= period, in nanoseconds, with period 0
	// taken as the deadline: 10/30/100 ms passes, 40/30/100 and 10/30/20 fail.
	struct {
		const char *what;
		Attr attr;
		int expect;
	} cases[] = {
		{ "normal", attr_of(POLICY_NORMAL, 0), 0 },
		{ "batch", attr_of(POLICY_BATCH, 0), 0 },
		{ "idle", attr_of(POLICY_IDLE, 0), 0 },
		{ "fifo 1", attr_of(POLICY_FIFO, 1), 0 },
		{ "rr 99", attr_of(POLICY_RR, 99), 0 },
		{ "reset on fork accepted", attr_of(POLICY_FIFO, 10, FLAG_RESET_ON_FORK), 0 },
		{ "fifo 0", attr_of(POLICY_FIFO, 0), -EINVAL },
		{ "rr 100", attr_of(POLICY_RR, 100), -EINVAL },
		{ "normal with priority 5", attr_of(POLICY_NORMAL, 5), -EINVAL },
		{ "idle with priority 1", attr_of(POLICY_IDLE, 1), -EINVAL },
		{ "policy 4 does not exist", attr_of(4, 0), -EINVAL },
		{ "policy 7", attr_of(7, 0), -EINVAL },
		{ "unknown flag", attr_of(POLICY_NORMAL, 0, 2), -EINVAL },
		{ "deadline", attr_of(POLICY_DEADLINE, 0, 0, 10 * MS, 30 * MS, 100 * MS), 0 },
		{ "deadline, period 0 = deadline", attr_of(POLICY_DEADLINE, 0, 0, 10 * MS, 30 * MS, 0), 0 },
		{ "deadline, runtime = deadline = period", attr_of(POLICY_DEADLINE, 0, 0, 5 * MS, 5 * MS, 5 * MS), 0 },
		{ "deadline, smallest runtime", attr_of(POLICY_DEADLINE, 0, 0, 1024, 2048, 0), 0 },
		{ "deadline, runtime below 1024 ns", attr_of(POLICY_DEADLINE, 0, 0, 1023, 30 * MS, 0), -EINVAL },
		{ "deadline 0", attr_of(POLICY_DEADLINE, 0, 0, 10 * MS, 0, 100 * MS), -EINVAL },
		{ "period below deadline", attr_of(POLICY_DEADLINE, 0, 0, 10 * MS, 30 * MS, 20 * MS), -EINVAL },
		{ "runtime above deadline", attr_of(POLICY_DEADLINE, 0, 0, 40 * MS, 30 * MS, 100 * MS), -EINVAL },
		{ "deadline with top bit", attr_of(POLICY_DEADLINE, 0, 0, 10 * MS, 1ULL << 63, 0), -EINVAL },
		{ "period with top bit", attr_of(POLICY_DEADLINE, 0, 0, 10 * MS, 30 * MS, 1ULL << 63), -EINVAL },
		{ "deadline with a priority", attr_of(POLICY_DEADLINE, 5, 0, 10 * MS, 30 * MS, 0), -EINVAL },
	};
	for (auto &c : cases)
		EXPECT_EQ(check(c.attr, c.attr.policy), c.expect) << c.what;
}

TEST(SchedAttrCheck, KeptPolicyIsCheckedAgainstTheGivenOne)
{
	/* sched_setparam passes -1 and the task's own policy is checked. */
	Attr a = attr_of(-1, 10);
	EXPECT_EQ(check(a, POLICY_FIFO), 0);
	EXPECT_EQ(check(a, POLICY_NORMAL), -EINVAL);
}

TEST(ToRatio, ScalesRuntimeOverPeriod)
{
	// The expected value is runtime * 2^20 / period, rounded down: 50 over 100 gives 524288, 1
	// over 3 gives 349525. Period 0 yields 0 instead of a division, and an all-ones runtime yields
	// the full 1 << 20 although the period is only 100.
	struct {
		uint64_t period, runtime, expect;
	} cases[] = {
		{ 100, 50, 1 << 19 },
		{ 100 * MS, 100 * MS, 1 << 20 },
		{ 3, 1, (1 << 20) / 3 },
		{ 0, 10, 0 },
		{ 100, ~0ULL, 1 << 20 },
		/* Runtimes whose top bits a 20-bit shift would lose. */
		{ 1ULL << 46, 1ULL << 44, 1 << 18 },
		{ (1ULL << 63) - 1, (1ULL << 63) - 1, 1 << 20 },
		{ 3ULL << 60, 1ULL << 60, (1 << 20) / 3 },
	};
	for (auto &c : cases)
		EXPECT_EQ(to_ratio(c.period, c.runtime), c.expect) << c.period << "/" << c.runtime;
}

} // namespace
