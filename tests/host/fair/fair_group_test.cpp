/*
 * A task group on the fake run queue: the weight its entity gets from the
 * group's shares and the load of its queues, the minimum, the hierarchical
 * load a task sees through its group, and the leaf-list order.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "fair_env.h"
#include "fair_rq_env.h"

#include "host_prefix.h"
#include "task_group.h"
#include "host_unprefix.h"

namespace {

using namespace fair_rq_env;

struct FairGroupFixture : ::testing::Test {
	struct task_group g;
	struct cfs_rq gq;
	struct sched_entity gse;
	struct cfs_rq *gqs[1];
	struct sched_entity *gses[1];
	struct task_struct *idle_prev = nullptr;

	void SetUp() override
	{
		fair_env::reset_tunables();
		reset();
		idle_prev = new_task(0);
		idle_prev->sched_class = &idle_sched_class;
		set_current(idle_prev);

		std::memset((void *)&g, 0, sizeof(g));
		std::memset((void *)&gq, 0, sizeof(gq));
		std::memset((void *)&gse, 0, sizeof(gse));
		init_cfs_rq(&gq);
		INIT_LIST_HEAD(&g.children);
		g.cfs_rq = gqs;
		g.se = gses;
		g.parent = &root_task_group;
		g.shares = NICE_0_LOAD;
		gqs[0] = &gq;
		gses[0] = &gse;
		gq.tg = &g;
		gq.rq = the_rq();
		INIT_LIST_HEAD(&gq.throttled_list);
		gse.cfs_rq = &the_rq()->cfs;
		gse.my_q = &gq;
		update_load_set(&gse.load, NICE_0_LOAD);
		init_entity_runnable_average(&gse);
	}
	void TearDown() override
	{
		free_tasks();
		fair_env::reset_tunables();
	}

	struct task_struct *grouped_task(int nice)
	{
		struct task_struct *p = new_task(nice);
		p->sched_task_group = &g;
		p->se.cfs_rq = &gq;
		p->se.parent = &gse;
		p->se.depth = 1;
		return p;
	}

	void start(struct task_struct *p)
	{
		post_init_entity_util_avg(&p->se);
		enqueue_task_fair(the_rq(), p, 0);
		p->on_rq = TASK_ON_RQ_QUEUED;
	}
};

TEST_F(FairGroupFixture, EnqueueQueuesTheGroupEntityOnTheRootQueue)
{
	struct task_struct *p = grouped_task(0);
	start(p);

	EXPECT_EQ(gq.nr_running, 1u);
	EXPECT_EQ(gq.h_nr_running, 1u);
	EXPECT_EQ(the_rq()->cfs.nr_running, 1u);
	EXPECT_EQ(the_rq()->cfs.h_nr_running, 1u);
	EXPECT_EQ(the_rq()->nr_running, 1u);
	EXPECT_EQ(gse.on_rq, 1u);
	/* The only load of the group is here: the entity gets all of the shares. */
	EXPECT_EQ(gse.load.weight, g.shares);

	struct task_struct *picked = pick_next_task_fair(the_rq(), idle_prev, nullptr);
	EXPECT_EQ(picked, p);
	EXPECT_EQ(the_rq()->cfs.curr, &gse);
	EXPECT_EQ(gq.curr, &p->se);

	/* Children before parents on the leaf list. */
	ASSERT_TRUE(gq.on_list);
	ASSERT_TRUE(the_rq()->cfs.on_list);
	EXPECT_EQ(the_rq()->leaf_cfs_rq_list.next, &gq.leaf_cfs_rq_list);
}

TEST_F(FairGroupFixture, SharesFollowTheLoadOfTheOtherProcessors)
{
	struct {
		const char *name;
		unsigned long shares;    /* scaled */
		long other_load;         /* the group's load elsewhere */
		unsigned long want;      /* scaled weight of the entity here */
	} cases[] = {
		{ "alone", NICE_0_LOAD, 0, NICE_0_LOAD },
		{ "as much elsewhere", NICE_0_LOAD, 1024, NICE_0_LOAD / 2 },
		{ "three times elsewhere", NICE_0_LOAD, 3 * 1024, NICE_0_LOAD / 4 },
		{ "half the shares, alone", NICE_0_LOAD / 2, 0, NICE_0_LOAD / 2 },
		/* The floor is the plain 2, not the scaled one. */
		{ "minimum", scale_load(2UL), 1 << 20, MIN_SHARES },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		g.shares = c.shares;
		atomic_long_set(&g.load_avg, c.other_load);
		/* What this queue published: none of the shared sum is its own. */
		gq.tg_load_avg_contrib = 0;
		start(grouped_task(0));
		update_cfs_shares(&gq);
		EXPECT_EQ(gse.load.weight, c.want);
		/* The root queue carries the entity's weight, not the task's. */
		EXPECT_EQ(the_rq()->cfs.load.weight, c.want);
		free_tasks();
	}
}

TEST_F(FairGroupFixture, AnEmptyQueueGetsTheMinimum)
{
	atomic_long_set(&g.load_avg, 0);
	update_cfs_shares(&gq);
	EXPECT_EQ(gse.load.weight, MIN_SHARES);
}

TEST_F(FairGroupFixture, AGroupedTaskSeesItsShareOfTheHierarchicalLoad)
{
	struct task_struct *p = grouped_task(0);
	start(p);
	/* Fake averages: the group entity is half of the root queue's load. */
	the_rq()->cfs.avg.load_avg = 2000;
	gse.avg.load_avg = 1000;
	gq.avg.load_avg = 1000;
	p->se.avg.load_avg = 500;
	gq.last_h_load_update = 0;
	the_rq()->cfs.last_h_load_update = 0;

	unsigned long h = task_h_load(p);
	/* root 2000 -> group 2000 * 1000 / 2001 = 999 -> task 999 * 500 / 1001 = 499 */
	EXPECT_EQ(gq.h_load, 999UL);
	EXPECT_EQ(h, 499UL);
}

} // namespace
