/* The priority list: order, representatives, requeue and misuse reports. */
#include <gtest/gtest.h>
#include <random>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/plist.h>
#include "host_unprefix.h"
#include "report_capture.h"

namespace {

// Each node is named by its index in nodes, so the tests compare plain index lists. The array
// holds sixteen nodes, and every index passed to add() must stay below that.
struct PlistTest : ::testing::Test {
	plist_head head;
	plist_node nodes[16];

	void SetUp() override
	{
		// The reports sit in a function-local static that outlives each test, so leftovers from an
		// earlier test would break the checks for none.
		captured_reports().clear();
		plist_head_init(&head);
	}
	/* Node indices in full-list order. */
	std::vector<int> order()
	{
		std::vector<int> out;
		plist_node *pos;
		plist_for_each(pos, &head)
			out.push_back((int)(pos - nodes));
		return out;
	}
	/* Node indices on prio_list, starting from the first node. */
	std::vector<int> representatives()
	{
		std::vector<int> out;
		// An empty head has no first node to start from, so the walk below must not run.
		if (plist_head_empty(&head))
			return out;
		plist_node *first = plist_first(&head);
		plist_node *p = first;
		// The ring of prio_list links has no head entry in it, so the walk ends on coming back to
		// the first node.
		do {
			out.push_back((int)(p - nodes));
			p = list_entry(p->prio_list.next, plist_node, prio_list);
		} while (p != first);
		return out;
	}
	void add(int i, int prio)
	{
		// Resets the node's links, so call this only for a node that is on no list.
		plist_node_init(&nodes[i], prio);
		plist_add(&nodes[i], &head);
	}
};

TEST_F(PlistTest, EqualPrioritiesKeepInsertionOrderBehindOneRepresentative)
{
	add(0, 5);
	add(1, 3);
	add(2, 5);
	add(3, 1);
	EXPECT_EQ(order(), (std::vector<int>{ 3, 1, 0, 2 }));
	EXPECT_EQ(representatives(), (std::vector<int>{ 3, 1, 0 }));

	// Node 0 stood for priority 5; its peer, node 2, has to take over its place on prio_list.
	plist_del(&nodes[0], &head);
	EXPECT_EQ(order(), (std::vector<int>{ 3, 1, 2 }));
	EXPECT_EQ(representatives(), (std::vector<int>{ 3, 1, 2 }));
	EXPECT_TRUE(list_empty(&nodes[0].node_list));
	EXPECT_TRUE(list_empty(&nodes[0].prio_list));
	EXPECT_TRUE(captured_reports().empty());
}

TEST_F(PlistTest, DeletingANonRepresentativeLeavesPrioListAlone)
{
	add(0, 2);
	add(1, 2);
	add(2, 4);
	plist_del(&nodes[1], &head);
	EXPECT_EQ(order(), (std::vector<int>{ 0, 2 }));
	EXPECT_EQ(representatives(), (std::vector<int>{ 0, 2 }));
}

TEST_F(PlistTest, RequeueMovesBehindItsPeersOnly)
{
	struct Case {
		const char *name;
		std::vector<int> prios;
		int requeue;
		std::vector<int> want;
	} cases[] = {
		{ "only node of its priority", { 1, 2, 3 }, 1, { 0, 1, 2 } },
		{ "last node", { 1, 1 }, 1, { 0, 1 } },
		{ "to the end of its peers", { 1, 2, 2, 2, 3 }, 1, { 0, 2, 3, 1, 4 } },
		{ "to the tail", { 2, 2, 2 }, 0, { 1, 2, 0 } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Drops the previous case's nodes without deleting them; add() then resets the links of
		// each node it reuses.
		plist_head_init(&head);
		for (size_t i = 0; i < c.prios.size(); i++)
			add((int)i, c.prios[i]);
		plist_requeue(&nodes[c.requeue], &head);
		EXPECT_EQ(order(), c.want);
		/* The first of each priority is its representative again. */
		std::vector<int> reps;
		// No case uses priority -1, so the first node always counts as a new priority.
		int last = -1;
		for (int i : c.want)
			if (nodes[i].prio != last) {
				reps.push_back(i);
				last = nodes[i].prio;
			}
		EXPECT_EQ(representatives(), reps);
	}
}

TEST_F(PlistTest, RandomOperationsMatchAStableModel)
{
	std::mt19937 rng(3);
	std::vector<std::pair<int, int>> model; /* (prio, node) in list order */
	bool on[16] = {};
	for (int step = 0; step < 3000; step++) {
		int i = (int)(rng() % 16);
		if (on[i]) {
			plist_del(&nodes[i], &head);
			for (auto it = model.begin(); it != model.end(); ++it)
				if (it->second == i) {
					model.erase(it);
					break;
				}
		} else {
			// Five priorities, -2 to 2, shared by sixteen nodes make ties frequent and cover
			// negative values.
			int prio = (int)(rng() % 5) - 2;
			add(i, prio);
			auto it = model.begin();
			// Passing equal priorities puts the new node behind its peers: adding 3 to 1, 3, 5
			// inserts before the 5.
			while (it != model.end() && it->first <= prio)
				++it;
			model.insert(it, { prio, i });
		}
		on[i] = !on[i];
		std::vector<int> want;
		for (auto &m : model)
			want.push_back(m.second);
		ASSERT_EQ(order(), want) << "step " << step;
	}
	EXPECT_TRUE(captured_reports().empty());
}

TEST_F(PlistTest, AddingALinkedNodeIsReportedFromItsLine)
{
	/* node_list still on some other list; prio_list clean. */
	plist_head other;
	plist_head_init(&other);
	plist_node_init(&nodes[0], 1);
	list_add(&nodes[0].node_list, &other.node_list);
	plist_add(&nodes[0], &head);
	ASSERT_EQ(captured_reports().size(), 1u);
	EXPECT_NE(captured_reports()[0].file.find("plist"), std::string::npos);
	// The expected line is a position in the plist source, so moving the check there means
	// updating this number and the one below.
	EXPECT_EQ(captured_reports()[0].line, 80);

	/* prio_list still linked: the second report. */
	captured_reports().clear();
	plist_head_init(&head);
	plist_node spare;
	plist_node_init(&spare, 0);
	plist_node_init(&nodes[1], 1);
	// Only prio_list is linked here, so the node_list check stays quiet and exactly one report is
	// expected.
	list_add(&nodes[1].prio_list, &spare.prio_list);
	plist_add(&nodes[1], &head);
	ASSERT_EQ(captured_reports().size(), 1u);
	EXPECT_EQ(captured_reports()[0].line, 81);
}

} // namespace
