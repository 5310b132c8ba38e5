/* Klists: order, walkers across deletions, removal waiting for walkers. */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/klist.h>
#include <varno/sched.h>
#include "host_unprefix.h"

// The warning doubles append under the lock. The tests read and clear the vector without it, which
// holds only while no other thread is running.
extern std::mutex klist_warn_lock;
extern std::vector<std::string> klist_warnings;
#include "common/sleeper_host.h"

namespace {

struct Item {
	int id;
	klist_node node;
};

// The ids in the order the callbacks ran: got when a node joins the list, put when its last
// reference goes. SetUp clears both, as they outlive each test.
std::vector<int> got, put;

void get_cb(klist_node *n) { got.push_back(container_of(n, Item, node)->id); }
void put_cb(klist_node *n) { put.push_back(container_of(n, Item, node)->id); }

struct KlistTest : ::testing::Test {
	klist k;
	Item items[6];

	void SetUp() override
	{
		klist_init(&k, get_cb, put_cb);
		got.clear();
		put.clear();
		klist_warnings.clear();
		for (int i = 0; i < 6; i++)
			items[i].id = i;
	}
	// A fresh iterator starts at the head for klist_next and at the tail for klist_prev. The exit
	// gives up any reference the iterator still holds.
	std::vector<int> walk(bool backwards = false)
	{
		std::vector<int> out;
		klist_iter it;
		klist_iter_init(&k, &it);
		while (klist_node *n = backwards ? klist_prev(&it) : klist_next(&it))
			out.push_back(container_of(n, Item, node)->id);
		klist_iter_exit(&it);
		return out;
	}
	// One reference belongs to the list and one to each iterator standing on the node, so an idle
	// linked node reads 1.
	int refs(int i) { return atomic_read(&items[i].node.n_ref.refcount); }
};

TEST_F(KlistTest, AddPositionsAndCallbacks)
{
	klist_add_tail(&items[1].node, &k);
	klist_add_head(&items[0].node, &k);
	klist_add_tail(&items[3].node, &k);
	klist_add_behind(&items[2].node, &items[1].node);
	klist_add_before(&items[4].node, &items[0].node); /* before the first: new first */
	klist_add_behind(&items[5].node, &items[3].node); /* behind the last: new last */
	EXPECT_EQ(walk(), (std::vector<int>{ 4, 0, 1, 2, 3, 5 }));
	EXPECT_EQ(walk(true), (std::vector<int>{ 5, 3, 2, 1, 0, 4 }));
	// The order of the add calls, not of the list: the get callback runs once per add, and walking
	// does not call it.
	EXPECT_EQ(got, (std::vector<int>{ 1, 0, 3, 2, 4, 5 }));
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(klist_node_attached(&items[i].node), 1);
		EXPECT_EQ(refs(i), 1); /* walks leave no reference behind */
	}

	// Nobody stands on the node, so the list's reference is the last one, and the unlinking and
	// the put callback happen inside this call.
	klist_del(&items[2].node);
	EXPECT_EQ(klist_node_attached(&items[2].node), 0);
	EXPECT_EQ(put, std::vector<int>{ 2 });
	EXPECT_EQ(walk(), (std::vector<int>{ 4, 0, 1, 3, 5 }));
	EXPECT_TRUE(klist_warnings.empty());
}

TEST_F(KlistTest, DeletingTheNodeAWalkerStandsOn)
{
	for (int i = 0; i < 3; i++)
		klist_add_tail(&items[i].node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	ASSERT_EQ(klist_next(&it), &items[0].node);
	ASSERT_EQ(klist_next(&it), &items[1].node);
	// The step moved the iterator's reference from item 0 to item 1, on top of the list's own.
	EXPECT_EQ(refs(1), 2);

	klist_del(&items[1].node);
	/* Dead but still linked for the walker; other walks skip it. */
	EXPECT_EQ(klist_node_attached(&items[1].node), 1);
	EXPECT_TRUE(put.empty());
	EXPECT_EQ(walk(), (std::vector<int>{ 0, 2 }));

	/* Stepping off releases it. */
	EXPECT_EQ(klist_next(&it), &items[2].node);
	EXPECT_EQ(put, std::vector<int>{ 1 });
	EXPECT_EQ(klist_node_attached(&items[1].node), 0);
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
	EXPECT_TRUE(klist_warnings.empty());
}

TEST_F(KlistTest, AWalkOverDeadNodesFindsNothing)
{
	// Each holder stands on one node, so the deletions below only mark the nodes dead and all
	// three stay linked. A walk then has to skip every entry and stop at the list head.
	klist_iter holders[3];
	for (int i = 0; i < 3; i++) {
		klist_add_tail(&items[i].node, &k);
		klist_iter_init_node(&k, &holders[i], &items[i].node); /* keep each linked */
	}
	for (int i = 0; i < 3; i++)
		klist_del(&items[i].node);
	EXPECT_EQ(walk(), std::vector<int>{});
	EXPECT_EQ(walk(true), std::vector<int>{});
	for (auto &h : holders)
		klist_iter_exit(&h);
	// Put ran as the holders let go, in their order, not at the deletions.
	EXPECT_EQ(put, (std::vector<int>{ 0, 1, 2 }));
	EXPECT_TRUE(list_empty(&k.k_list));
}

TEST_F(KlistTest, WalkFromANode)
{
	for (int i = 0; i < 4; i++)
		klist_add_tail(&items[i].node, &k);
	klist_iter it;
	// The iterator already stands on item 1, so the first step gives its successor.
	klist_iter_init_node(&k, &it, &items[1].node);
	EXPECT_EQ(klist_next(&it), &items[2].node);
	klist_iter_exit(&it);

	/* A node whose count is zero is not stood on: the walk starts at the head. */
	Item gone{ 9, {} };
	// A count of zero means the node is already released. Raising it again would revive a dead
	// node, so the iterator stays without a position and the count stays 0.
	atomic_set(&gone.node.n_ref.refcount, 0);
	klist_iter_init_node(&k, &it, &gone.node);
	EXPECT_EQ(it.i_cur, nullptr);
	EXPECT_EQ(klist_next(&it), &items[0].node);
	klist_iter_exit(&it);
	EXPECT_EQ(atomic_read(&gone.node.n_ref.refcount), 0);

	// A null node acts like a plain init, so stepping back begins at the tail.
	klist_iter_init_node(&k, &it, nullptr);
	EXPECT_EQ(klist_prev(&it), &items[3].node);
	klist_iter_exit(&it);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(refs(i), 1);
}

TEST_F(KlistTest, DeletingTwiceWarnsAndStillDropsTheReference)
{
	klist_add_tail(&items[0].node, &k);
	klist_iter it;
	klist_iter_init_node(&k, &it, &items[0].node);
	// The count goes from 2 to 1 here, and the second deletion takes it to 0, which releases the
	// node under the iterator.
	klist_del(&items[0].node);
	EXPECT_TRUE(klist_warnings.empty());
	klist_del(&items[0].node); /* the walker's reference goes instead */
	ASSERT_EQ(klist_warnings.size(), 1u);
	EXPECT_NE(klist_warnings[0].find("deleted twice"), std::string::npos);
	// The iterator must not be exited after this, as the reference it would drop has been spent.
	EXPECT_EQ(klist_node_attached(&items[0].node), 0);
	EXPECT_EQ(put, std::vector<int>{ 0 });
}

TEST_F(KlistTest, RemoveWaitsForTheLastWalker)
{
	for (int i = 0; i < 3; i++)
		klist_add_tail(&items[i].node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	klist_next(&it);
	ASSERT_EQ(klist_next(&it), &items[1].node);

	host_sleeps = 0;
	host_wakeups = 0;
	std::atomic<bool> returned{ false };
	// klist_remove blocks until the node is released, and the iterator holding it belongs to this
	// thread, so the removal needs a thread of its own.
	std::thread remover([&] {
		klist_remove(&items[1].node);
		returned = true;
	});
	/* The remover has marked the node dead and now sleeps until we step off. */
	while (walk() != std::vector<int>{ 0, 2 } || host_sleeps == 0)
		std::this_thread::yield();
	// Gives a remover that wrongly returns early the time to show it.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(returned.load());
	EXPECT_EQ(klist_node_attached(&items[1].node), 1);
	EXPECT_EQ(host_sleep_state.load(), TASK_UNINTERRUPTIBLE);
	// The polling walks took and dropped references on the other nodes, and none of that may wake
	// the remover.
	EXPECT_EQ(host_wakeups.load(), 0);

	EXPECT_EQ(klist_next(&it), &items[2].node);
	remover.join();
	EXPECT_TRUE(returned.load());
	EXPECT_EQ(host_wakeups.load(), 1); /* the walker's step woke it */
	EXPECT_EQ(klist_node_attached(&items[1].node), 0);
	klist_iter_exit(&it);

	/* With no walker, removal returns at once, without sleeping. */
	const int sleeps = host_sleeps;
	klist_remove(&items[0].node);
	EXPECT_EQ(host_sleeps.load(), sleeps);
	EXPECT_EQ(klist_node_attached(&items[0].node), 0);
	EXPECT_EQ(put, (std::vector<int>{ 1, 0 }));
}

TEST(KlistStress, WalkersAndDeletersTogether)
{
	constexpr int n = 2000;
	klist k;
	klist_init(&k, nullptr, nullptr);
	// Sized once and never grown: the list links point into the vector, so its elements must not
	// move.
	std::vector<Item> items(n);
	for (int i = 0; i < n; i++) {
		items[i].id = i;
		klist_add_tail(&items[i].node, &k);
	}
	std::atomic<bool> stop{ false };
	std::atomic<long> bad{ 0 };
	std::vector<std::thread> walkers;
	for (int w = 0; w < 3; w++)
		walkers.emplace_back([&] {
			// Each pass is a full walk racing the removals. Nodes are only taken out, never added
			// or moved, so the ids must rise strictly whatever was deleted meanwhile; last starts
			// at -1 to admit id 0.
			while (!stop) {
				klist_iter it;
				klist_iter_init(&k, &it);
				int last = -1;
				while (klist_node *p = klist_next(&it)) {
					int id = container_of(p, Item, node)->id;
					if (id <= last)
						bad++; /* out of order or repeated */
					last = id;
				}
				klist_iter_exit(&it);
			}
		});
	// Every even item goes while the walkers run, and each call waits until no walker stands on
	// its node. The walkers are stopped only after the last removal.
	for (int i = 0; i < n; i += 2)
		klist_remove(&items[i].node);
	stop = true;
	for (auto &t : walkers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	int count = 0;
	klist_iter it;
	klist_iter_init(&k, &it);
	while (klist_node *p = klist_next(&it)) {
		EXPECT_EQ(container_of(p, Item, node)->id % 2, 1);
		count++;
	}
	klist_iter_exit(&it);
	EXPECT_EQ(count, n / 2);
	// i % 2 is the expected state itself: 1 for the odd items still linked, 0 for the even ones
	// removed.
	for (int i = 0; i < n; i++)
		ASSERT_EQ(klist_node_attached(&items[i].node), i % 2) << i;
}

} // namespace
