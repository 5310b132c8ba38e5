/* The lock-less list: single-threaded behaviour and a many-producer stress. */
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/llist.h>
#include "host_unprefix.h"

namespace {

// The node is not the first member, so llist_entry has to subtract a real offset to get back to
// the item.
struct item {
	int id;
	llist_node node;
};

// Walks the links without removing anything; a null start gives an empty vector.
std::vector<int> ids(llist_node *first)
{
	std::vector<int> out;
	for (llist_node *p = first; p; p = p->next)
		out.push_back(llist_entry(p, item, node)->id);
	return out;
}

TEST(Llist, AddReportsEmptinessAndKeepsNewestFirst)
{
	item it[4] = { { 0, {} }, { 1, {} }, { 2, {} }, { 3, {} } };
	LLIST_HEAD(head);

	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(llist_del_first(&head), nullptr);
	// True means the list was empty before the push, which lets a caller raise an interrupt only
	// for the first entry.
	EXPECT_TRUE(llist_add(&it[0].node, &head));
	EXPECT_FALSE(llist_add(&it[1].node, &head));

	/* A pre-linked batch 2 -> 3 lands in front as a whole. */
	it[2].node.next = &it[3].node;
	EXPECT_FALSE(llist_add_batch(&it[2].node, &it[3].node, &head));
	EXPECT_EQ(ids(head.first), (std::vector<int>{ 2, 3, 1, 0 }));

	EXPECT_EQ(llist_del_first(&head), &it[2].node);
	EXPECT_EQ(ids(head.first), (std::vector<int>{ 3, 1, 0 }));

	llist_node *all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	// The detached chain is 3, 1, 0, newest first; reversing it restores the order of adding.
	EXPECT_EQ(ids(llist_reverse_order(all)), (std::vector<int>{ 0, 1, 3 }));
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, BatchIntoEmptyListReturnsTrue)
{
	item a{ 1, {} }, b{ 2, {} };
	LLIST_HEAD(head);
	a.node.next = &b.node;
	EXPECT_TRUE(llist_add_batch(&a.node, &b.node, &head));
	EXPECT_EQ(ids(head.first), (std::vector<int>{ 1, 2 }));
}

/*
 * Producers push concurrently while one consumer pops one at a time and
 * sometimes takes everything: each node must come out exactly once.
 */
TEST(Llist, ConcurrentProducersLoseAndDuplicateNothing)
{
	constexpr int producers = 6, per_producer = 20000;
	// Sized once and never grown, so the node addresses held by the list stay valid.
	std::vector<item> items(producers * per_producer);
	std::vector<int> seen(items.size(), 0);
	LLIST_HEAD(head);
	std::atomic<int> done{ 0 };

	for (size_t i = 0; i < items.size(); i++)
		items[i].id = (int)i;

	std::vector<std::thread> threads;
	for (int p = 0; p < producers; p++)
		threads.emplace_back([&, p] {
			for (int i = 0; i < per_producer; i++)
				llist_add(&items[p * per_producer + i].node, &head);
			// Counted after the producer's last push, so a full count means no more nodes are
			// coming.
			done++;
		});

	size_t taken = 0;
	unsigned round = 0;
	auto take = [&](llist_node *n) {
		for (; n; n = n->next) {
			seen[llist_entry(n, item, node)->id]++;
			taken++;
		}
	};
	// Both tests are needed: an empty list may only mean slow producers, and finished producers
	// may have left nodes behind.
	while (done.load() < producers || !llist_empty(&head)) {
		if (++round % 64 == 0) {
			take(llist_del_all(&head));
		} else if (llist_node *n = llist_del_first(&head)) {
			// The popped node still links to the rest of the list; without the cut, take would
			// count nodes that are still queued.
			n->next = nullptr;
			take(n);
		}
	}
	for (auto &t : threads)
		t.join();
	take(llist_del_all(&head));

	EXPECT_EQ(taken, items.size());
	for (size_t i = 0; i < seen.size(); i++)
		ASSERT_EQ(seen[i], 1) << "node " << i;
}

} // namespace
