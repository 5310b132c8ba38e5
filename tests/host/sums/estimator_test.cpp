#include "sums_api.h"

#include <gtest/gtest.h>

#include <vector>


namespace {

struct MinmaxStep {
	uint32_t t, meas, want;
};

struct MinmaxCase {
	const char *name;
	bool max;
	uint32_t win;
	MinmaxStep reset;
	std::vector<MinmaxStep> steps;
};

TEST(Minmax, RunningFilterTable)
{
	const MinmaxCase cases[] = {
		{ "max: older choices take over as the best ages out", true, 100, { 0, 10, 10 },
		  { { 30, 8, 10 }, { 60, 6, 10 }, { 110, 5, 8 }, { 250, 3, 3 } } },
		{ "min: mirror image", false, 100, { 0, 10, 10 },
		  { { 30, 12, 10 }, { 60, 14, 10 }, { 110, 15, 12 }, { 250, 17, 17 } } },
		{ "max: a new best resets at once", true, 100, { 0, 10, 10 },
		  { { 10, 20, 20 }, { 20, 20, 20 }, { 130, 1, 1 } } },
		{ "max: two shifts when the second choice is stale too", true, 100, { 0, 50, 50 },
		  /* s[1] = s[2] = (30,40); at t 135 both (0,50) and (30,40) are out. */
		  { { 30, 40, 50 }, { 135, 5, 5 } } },
		{ "max: times wrap around 2^32", true, 100, { 0xffffffc0, 9, 9 },
		  { { 0xfffffff0, 7, 9 }, { 0x30, 6, 7 } } },
	};
	for (const auto &c : cases) {
		struct minmax m;
		EXPECT_EQ(minmax_reset(&m, c.reset.t, c.reset.meas), c.reset.want) << c.name;
		for (const auto &s : c.steps) {
			uint32_t got = c.max ? minmax_running_max(&m, c.win, s.t, s.meas)
					     : minmax_running_min(&m, c.win, s.t, s.meas);
			EXPECT_EQ(got, s.want) << c.name << " at t " << s.t;
			EXPECT_EQ(minmax_get(&m), s.want) << c.name << " at t " << s.t;
			EXPECT_LE(m.s[1].t - m.s[0].t, m.s[2].t - m.s[0].t) << c.name;
		}
	}
}

TEST(Minmax, SampleRolesAfterSecondAndThirdChoice)
{
	struct minmax m;
	minmax_reset(&m, 0, 10);
	minmax_running_max(&m, 100, 30, 8);
	EXPECT_EQ(m.s[1].t, 30u);
	EXPECT_EQ(m.s[1].v, 8u);
	minmax_running_max(&m, 100, 60, 6);
	EXPECT_EQ(m.s[1].v, 8u);
	EXPECT_EQ(m.s[2].t, 60u);
	EXPECT_EQ(m.s[2].v, 6u);
}

/* One step of a queue-limit scenario. */
struct DqlOp {
	enum Kind { QUEUE, COMPLETE, TICK } kind;
	unsigned int n;
};

struct DqlCase {
	const char *name;
	unsigned int min_limit, initial_limit;
	std::vector<DqlOp> ops;
	unsigned int limit, adj_limit, prev_ovlimit;
};

using Op = DqlOp;

TEST(Dql, CompletionTable)
{
	const DqlCase cases[] = {
		{ "starved from zero grows by what completed",
		  0, 0, { { Op::QUEUE, 100 }, { Op::COMPLETE, 100 } }, 100, 200, 0 },
		{ "starved after overshoot adds overshoot and bytes beyond the mark",
		  0, 0,
		  { { Op::QUEUE, 100 }, { Op::COMPLETE, 50 }, { Op::QUEUE, 30 }, { Op::COMPLETE, 80 } },
		  130, 260, 0 },
		{ "overshoot with work in flight is only remembered",
		  0, 0, { { Op::QUEUE, 100 }, { Op::COMPLETE, 50 } }, 0, 50, 100 },
		{ "busy throughout shrinks by the lowest slack after the hold time",
		  0, 1000,
		  { { Op::QUEUE, 600 }, { Op::COMPLETE, 100 }, { Op::QUEUE, 100 }, { Op::COMPLETE, 100 },
		    { Op::TICK, 11 }, { Op::QUEUE, 100 }, { Op::COMPLETE, 100 } },
		  200, 500, 0 },
		{ "busy within the hold time keeps the limit",
		  0, 1000,
		  { { Op::QUEUE, 600 }, { Op::COMPLETE, 100 }, { Op::QUEUE, 100 }, { Op::COMPLETE, 100 },
		    { Op::TICK, 10 }, { Op::QUEUE, 100 }, { Op::COMPLETE, 100 } },
		  1000, 1300, 0 },
		{ "the lower bound holds",
		  500, 0, { { Op::QUEUE, 100 }, { Op::COMPLETE, 100 } }, 500, 600, 0 },
	};
	for (const auto &c : cases) {
		struct dql d;
		jiffies = 1000;
		ASSERT_EQ(dql_init(&d, 10), 0);
		d.min_limit = c.min_limit;
		d.limit = c.initial_limit;
		for (const auto &op : c.ops) {
			switch (op.kind) {
			case Op::QUEUE:
				dql_queued(&d, op.n);
				break;
			case Op::COMPLETE:
				dql_completed(&d, op.n);
				break;
			case Op::TICK:
				jiffies += op.n;
				break;
			}
		}
		EXPECT_EQ(d.limit, c.limit) << c.name;
		EXPECT_EQ(d.adj_limit, c.adj_limit) << c.name;
		EXPECT_EQ(d.prev_ovlimit, c.prev_ovlimit) << c.name;
		EXPECT_EQ(dql_avail(&d), int(d.adj_limit - d.num_queued)) << c.name;
	}
}

TEST(Dql, UpperBoundHolds)
{
	struct dql d;
	dql_init(&d, 10);
	d.max_limit = 150;
	dql_queued(&d, 400);
	dql_completed(&d, 400);
	EXPECT_EQ(d.limit, 150u);
}

TEST(Dql, InitAndReset)
{
	struct dql d;
	jiffies = 77;
	ASSERT_EQ(dql_init(&d, 25), 0);
	EXPECT_EQ(d.max_limit, 0x70000000u);
	EXPECT_EQ(d.min_limit, 0u);
	EXPECT_EQ(d.slack_hold_time, 25u);
	EXPECT_EQ(d.lowest_slack, ~0u);
	EXPECT_EQ(d.slack_start_time, 77u);

	dql_queued(&d, 100);
	dql_completed(&d, 100);
	d.min_limit = 3;
	unsigned int adj = d.adj_limit;
	jiffies = 99;
	dql_reset(&d);
	EXPECT_EQ(d.limit, 0u);
	EXPECT_EQ(d.num_queued, 0u);
	EXPECT_EQ(d.num_completed, 0u);
	EXPECT_EQ(d.prev_num_queued, 0u);
	EXPECT_EQ(d.lowest_slack, ~0u);
	EXPECT_EQ(d.slack_start_time, 99u);
	EXPECT_EQ(d.adj_limit, adj);
	EXPECT_EQ(d.min_limit, 3u);
	EXPECT_EQ(d.max_limit, 0x70000000u);
}

TEST(Dql, CountersWrapAround)
{
	struct dql d;
	dql_init(&d, 10);
	d.num_queued = d.num_completed = d.prev_num_queued = 0xffffff00u;
	dql_queued(&d, 0x200);
	dql_completed(&d, 0x200);
	EXPECT_EQ(d.limit, 0x200u);
	EXPECT_EQ(d.num_completed, 0x100u);
}

TEST(DqlDeathTest, CompletingMoreThanOutstandingIsFatal)
{
	struct dql d;
	dql_init(&d, 10);
	dql_queued(&d, 10);
	EXPECT_DEATH(dql_completed(&d, 11), "");
}

static_assert(offsetof(struct dql, limit) % 64 == 0);

} // namespace
