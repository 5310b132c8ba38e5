/*
 * The virtual-runtime timeline of one queue: ordering (with wrap-around and
 * equal keys), the cached leftmost node, the min_vruntime floor, the
 * wake-up preemption measure and the choice of the next entity with its
 * next/last/skip buddies.
 */
#include <gtest/gtest.h>
#include <vector>

#include "fair_env.h"

using fair_env::nice_weight;

namespace {

struct TimelineFixture : ::testing::Test {
	struct cfs_rq q = {};
	struct sched_entity se[8] = {};

	void SetUp() override
	{
		fair_env::reset_tunables();
		init_cfs_rq(&q);
		for (auto &e : se)
			e.load = { NICE_0_LOAD, 0 };
	}

	void add(int i, uint64_t vruntime)
	{
		se[i].vruntime = vruntime;
		se[i].on_rq = 1;
		__enqueue_entity(&q, &se[i]);
		q.nr_running++;
	}

	void remove(int i)
	{
		__dequeue_entity(&q, &se[i]);
		q.nr_running--;
	}

	/* Indices of the queued entities in timeline order. */
	std::vector<int> order()
	{
		std::vector<int> out;
		for (struct sched_entity *e = __pick_first_entity(&q); e; e = __pick_next_entity(e))
			out.push_back((int)(e - se));
		return out;
	}
};

TEST_F(TimelineFixture, OrdersByKeyWithEqualKeysInInsertionOrder)
{
	add(0, 50);
	add(1, 10);
	add(2, 30);
	add(3, 10);
	add(4, 40);
	EXPECT_EQ(order(), (std::vector<int>{ 1, 3, 2, 4, 0 }));
	EXPECT_EQ(__pick_first_entity(&q), &se[1]);
	EXPECT_EQ(__pick_last_entity(&q), &se[0]);
}

TEST_F(TimelineFixture, KeysCompareAcrossWrapAround)
{
	const uint64_t near_top = ~0ULL - 99;
	add(0, 20);
	add(1, near_top + 50);
	add(2, near_top);
	EXPECT_EQ(order(), (std::vector<int>{ 2, 1, 0 }));
}

TEST_F(TimelineFixture, LeftmostFollowsRemovals)
{
	add(0, 300);
	add(1, 100);
	add(2, 200);
	remove(1);
	EXPECT_EQ(__pick_first_entity(&q), &se[2]);
	remove(0); /* not the leftmost: the cache stays */
	EXPECT_EQ(__pick_first_entity(&q), &se[2]);
	remove(2);
	EXPECT_EQ(__pick_first_entity(&q), nullptr);
	EXPECT_EQ(__pick_last_entity(&q), nullptr);
	add(3, 5);
	EXPECT_EQ(__pick_first_entity(&q), &se[3]);
}

TEST_F(TimelineFixture, FloorOnlyMovesForward)
{
	struct {
		uint64_t floor;
		bool have_curr, curr_on_rq;
		uint64_t curr_v;
		bool have_left;
		uint64_t left_v;
		uint64_t want;
	} const cases[] = {
		{ 0, true, true, 100, true, 50, 50 },       /* the smaller of curr and leftmost */
		{ 0, true, true, 40, true, 50, 40 },
		{ 0, true, false, 10, true, 70, 70 },       /* a dequeued curr does not count */
		{ 0, true, true, 80, false, 0, 80 },
		{ 0, false, false, 0, true, 60, 60 },
		{ 200, true, true, 100, true, 150, 200 },   /* never backwards */
		{ 200, false, false, 0, false, 0, 200 },
		{ ~0ULL - 10, false, false, 0, true, 5, 5 }, /* forward across wrap-around */
	};
	for (const auto &c : cases) {
		SetUp();
		q.min_vruntime = c.floor;
		if (c.have_curr) {
			se[0].vruntime = c.curr_v;
			se[0].on_rq = c.curr_on_rq;
			q.curr = &se[0];
		}
		if (c.have_left)
			add(1, c.left_v);
		update_min_vruntime(&q);
		EXPECT_EQ(q.min_vruntime, c.want) << c.floor << " " << c.curr_v << " " << c.left_v;
	}
}

TEST_F(TimelineFixture, WakeupPreemptNeedsMoreThanTheGranularity)
{
	/* Wake-up granularity 1 ms in the wakee's virtual time. */
	struct {
		int wakee_nice;
		int64_t lead;
		int want;
	} const cases[] = {
		{ 0, 0, -1 },        { 0, -5, -1 },       { 0, 1000000, 0 },
		{ 0, 1000001, 1 },   { -3, 600000, 1 },   /* 1991 weighs more: 514 us suffice */
		{ -3, 514000, 0 },   { 5, 2000000, 0 },   /* 335 weighs less: ~3 ms needed */
		{ 5, 3100000, 1 },
	};
	for (const auto &c : cases) {
		struct sched_entity curr = {}, wakee = {};
		curr.load = { NICE_0_LOAD, 0 };
		wakee.load = { nice_weight(c.wakee_nice), 0 };
		curr.vruntime = 10000000;
		wakee.vruntime = curr.vruntime - (uint64_t)c.lead;
		EXPECT_EQ(wakeup_preempt_entity(&curr, &wakee), c.want) << c.wakee_nice << " " << c.lead;
	}
}

enum Who { NONE = -1, A = 0, B = 1, C = 2, D = 3, CURR = 4 };

TEST_F(TimelineFixture, PickPrefersBuddiesWithinTheGranularity)
{
	/* A leftmost; B and D within 1 ms of it; C 2 ms behind. CURR off the tree. */
	struct {
		const char *what;
		Who next, last, skip;
		bool with_curr;
		uint64_t curr_v;
		Who want;
	} const cases[] = {
		{ "leftmost", NONE, NONE, NONE, false, 0, A },
		{ "last close", NONE, B, NONE, false, 0, B },
		{ "last too far", NONE, C, NONE, false, 0, A },
		{ "next close", B, NONE, NONE, false, 0, B },
		{ "next too far", C, NONE, NONE, false, 0, A },
		{ "next over last", D, B, NONE, false, 0, D },
		{ "skip leftmost", NONE, NONE, A, false, 0, B },
		{ "curr before leftmost", NONE, NONE, NONE, true, 500, CURR },
		{ "curr after leftmost", NONE, NONE, NONE, true, 1500, A },
		{ "skip curr", NONE, NONE, CURR, true, 500, A },
		{ "skip leftmost, curr second", NONE, NONE, A, true, 1100, CURR },
	};
	for (const auto &c : cases) {
		SetUp();
		add(A, 1000);
		add(B, 1000 + 400000);
		add(C, 1000 + 2000000);
		add(D, 1000 + 700000);
		struct sched_entity *curr = nullptr;
		if (c.with_curr) {
			curr = &se[CURR];
			curr->vruntime = c.curr_v;
			curr->on_rq = 1;
			q.curr = curr;
		}
		auto ent = [&](Who w) { return w == NONE ? nullptr : &se[w]; };
		q.next = ent(c.next);
		q.last = ent(c.last);
		q.skip = ent(c.skip);

		struct sched_entity *got = pick_next_entity(&q, curr);
		EXPECT_EQ(got, ent(c.want)) << c.what;
		/* The chosen entity is no longer anybody's buddy. */
		EXPECT_NE(q.next, got) << c.what;
		EXPECT_NE(q.last, got) << c.what;
		EXPECT_NE(q.skip, got) << c.what;
	}
}

TEST_F(TimelineFixture, SkippedLeftmostKeepsTheCpuWhenTheRestIsTooFar)
{
	add(A, 1000);
	add(C, 1000 + 2000000);
	q.skip = &se[A];
	EXPECT_EQ(pick_next_entity(&q, nullptr), &se[A]);
	EXPECT_EQ(q.skip, nullptr);
}

TEST_F(TimelineFixture, ClearBuddiesWalksUpOnlyWhileTheyNameTheEntity)
{
	/* A group entity G owning queue gq, itself on q; task T on gq. */
	struct cfs_rq gq = {};
	init_cfs_rq(&gq);
	struct sched_entity &g = se[5], &t = se[6];
	g.my_q = &gq;
	g.cfs_rq = &q;
	t.parent = &g;
	t.cfs_rq = &gq;
	t.depth = 1;

	gq.next = &t;
	q.next = &g;
	gq.last = &t;
	q.last = &se[0]; /* another entity's last buddy at the top: kept */
	clear_buddies(&gq, &t);
	EXPECT_EQ(gq.next, nullptr);
	EXPECT_EQ(q.next, nullptr);
	EXPECT_EQ(gq.last, nullptr);
	EXPECT_EQ(q.last, &se[0]);
}

TEST_F(TimelineFixture, SliceOfANestedEntityMultipliesTheShares)
{
	/* q holds G (nice-0 weight) and X (nice 0); G's queue holds T1 and T2 (nice 0). */
	struct cfs_rq gq = {};
	init_cfs_rq(&gq);
	struct sched_entity &g = se[5], &t1 = se[6], &t2 = se[7], &x = se[0];
	g.my_q = &gq;
	g.cfs_rq = &q;
	g.on_rq = x.on_rq = t1.on_rq = t2.on_rq = 1;
	update_load_add(&q.load, g.load.weight);
	update_load_add(&q.load, x.load.weight);
	q.nr_running = 2;
	t1.parent = t2.parent = &g;
	t1.cfs_rq = t2.cfs_rq = &gq;
	update_load_add(&gq.load, t1.load.weight);
	update_load_add(&gq.load, t2.load.weight);
	gq.nr_running = 2;

	/* Half of the group's half of 6 ms. */
	EXPECT_NEAR((double)sched_slice(&gq, &t1), 1500000.0, 1500000 * 1e-4);
	EXPECT_NEAR((double)sched_slice(&q, &x), 3000000.0, 3000000 * 1e-4);
}

} // namespace
