/* List operations, the typed view, and what the checked link changes catch. */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/list.h>
#include "host_unprefix.h"

extern "C" {
// The capture code appends each message to this buffer and counts it separately, so two reports in
// one test read as one joined string. The size must match the definition, which is built from
// other headers where the compiler cannot compare the two.
extern char list_test_warnings[8192];
extern int list_test_warning_count;
}

namespace {

// The value comes before the links so that the address of node differs from that of its item.
// Mixing up the two pointers then gives a wrong value instead of passing by luck.
struct item {
	int v;
	list_head node;
};

using items_view = ListView<item, &item::node>;

class ListTest : public ::testing::Test {
public:
	// InlineOperations also calls this between its table cases, so it must undo all that a case
	// leaves in the head and the warning capture. The nodes in items keep their old links, and a
	// case has to add an entry before relying on them.
	void SetUp() override
	{
		list_test_warnings[0] = '\0';
		list_test_warning_count = 0;
		INIT_LIST_HEAD(&head);
		for (int i = 0; i < 5; i++)
			items[i].v = i;
	}

	// A null h selects the fixture's own head. The walk ends only when it comes back to the head,
	// so tests that break a next link compare single links instead of calling this.
	std::vector<int> values(list_head *h = nullptr)
	{
		std::vector<int> out;
		for (item &it : items_view(h ? *h : head))
			out.push_back(it.v);
		return out;
	}

	/* Walking backwards must give the same order reversed: the prev links are right too. */
	std::vector<int> values_reverse(list_head *h = nullptr)
	{
		std::vector<int> out;
		item *pos;
		// Inserting each value at the front turns the backward walk into forward order: visiting
		// 2, 1, 0 yields {0, 1, 2}, directly comparable with values().
		list_for_each_entry_reverse(pos, h ? h : &head, node)
			out.insert(out.begin(), pos->v);
		return out;
	}

	std::string warnings() const { return list_test_warnings; }
	std::string hex(const void *p) const
	{
		char buf[32];
		/* The kernel's %p: 16 hex digits, no 0x. */
		snprintf(buf, sizeof(buf), "%016lx", (unsigned long)p);
		return buf;
	}

	list_head head;
	item items[5];
};

TEST_F(ListTest, InlineOperations)
{
	struct Case {
		const char *name;
		// A lambda without captures converts to this plain function pointer. It gets the fixture
		// as an argument and reaches its members from outside, which works only while they are
		// public.
		void (*op)(ListTest &t);
		std::vector<int> want;
	};
	const Case cases[] = {
		{"add_tail_is_queue_order",
		 [](ListTest &t) { for (int i = 0; i < 3; i++) list_add_tail(&t.items[i].node, &t.head); },
		 {0, 1, 2}},
		{"add_is_stack_order",
		 [](ListTest &t) { for (int i = 0; i < 3; i++) list_add(&t.items[i].node, &t.head); },
		 {2, 1, 0}},
		{"del_middle",
		 [](ListTest &t) {
			 for (int i = 0; i < 3; i++) list_add_tail(&t.items[i].node, &t.head);
			 list_del(&t.items[1].node);
		 },
		 {0, 2}},
		{"del_init_inline_middle",
		 [](ListTest &t) {
			 for (int i = 0; i < 3; i++) list_add_tail(&t.items[i].node, &t.head);
			 // If the entry were not left empty, the add below would be skipped and the walk would
			 // give 0, 2 instead of 1, 0, 2.
			 list_del_init_inline(&t.items[1].node);
			 /* The entry is left empty, ready to be added again. */
			 if (list_empty(&t.items[1].node))
				 list_add(&t.items[1].node, &t.head);
		 },
		 {1, 0, 2}},
		{"move_to_front",
		 [](ListTest &t) {
			 for (int i = 0; i < 3; i++) list_add_tail(&t.items[i].node, &t.head);
			 list_move(&t.items[2].node, &t.head);
		 },
		 {2, 0, 1}},
		{"move_tail",
		 [](ListTest &t) {
			 for (int i = 0; i < 3; i++) list_add_tail(&t.items[i].node, &t.head);
			 list_move_tail(&t.items[0].node, &t.head);
		 },
		 {1, 2, 0}},
		{"rotate_left",
		 [](ListTest &t) {
			 for (int i = 0; i < 3; i++) list_add_tail(&t.items[i].node, &t.head);
			 // The first entry goes to the tail, so 0, 1, 2 becomes 1, 2, 0, the same result as
			 // moving item 0 to the tail.
			 list_rotate_left(&t.head);
		 },
		 {1, 2, 0}},
		{"replace",
		 [](ListTest &t) {
			 for (int i = 0; i < 3; i++) list_add_tail(&t.items[i].node, &t.head);
			 // Item 4 was never on a list; it takes both links from item 1 and stands in its
			 // position.
			 list_replace_init(&t.items[1].node, &t.items[4].node);
		 },
		 {0, 4, 2}},
	};
	for (const Case &c : cases) {
		SetUp();
		c.op(*this);
		EXPECT_EQ(values(), c.want) << c.name;
		EXPECT_EQ(values_reverse(), c.want) << c.name;
		// Valid operations must not trip the corruption checks, so a single report here is a
		// failure even when the order is right.
		EXPECT_EQ(list_test_warning_count, 0) << c.name;
	}
}

TEST_F(ListTest, SpliceAndCut)
{
	list_head other;
	INIT_LIST_HEAD(&other);
	list_add_tail(&items[0].node, &head);
	list_add_tail(&items[1].node, &head);
	list_add_tail(&items[2].node, &other);
	list_add_tail(&items[3].node, &other);

	// The init form empties the source head, which lets other serve as the destination of the cut
	// below.
	list_splice_tail_init(&other, &head);
	EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_TRUE(list_empty(&other));

	/* Cut up to and including item 1. */
	list_cut_position(&other, &head, &items[1].node);
	// Both lists are walked in both directions because a cut rewrites the links at the ends of
	// each.
	EXPECT_EQ(values(&other), (std::vector<int>{0, 1}));
	EXPECT_EQ(values_reverse(&other), (std::vector<int>{0, 1}));
	EXPECT_EQ(values(), (std::vector<int>{2, 3}));
	EXPECT_EQ(values_reverse(), (std::vector<int>{2, 3}));

	// This splice inserts at the front, so 0, 1 lands before 2, 3 and the original order returns.
	list_splice_init(&other, &head);
	EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3}));

	/* Cutting at the head itself moves nothing. */
	list_cut_position(&other, &head, &head);
	EXPECT_TRUE(list_empty(&other));
	EXPECT_EQ(values().size(), 4u);
}

TEST_F(ListTest, EmptyAndSingular)
{
	EXPECT_TRUE(list_empty(&head));
	EXPECT_TRUE(list_empty_careful(&head));
	EXPECT_FALSE(list_is_singular(&head));
	// On an empty list head.next is the head itself, which is not inside any item, so the macro
	// has to yield null here.
	EXPECT_EQ(list_first_entry_or_null(&head, item, node), nullptr);
	list_add(&items[3].node, &head);
	EXPECT_TRUE(list_is_singular(&head));
	EXPECT_EQ(list_first_entry_or_null(&head, item, node), &items[3]);
	EXPECT_TRUE(list_is_first(&items[3].node, &head));
	EXPECT_TRUE(list_is_last(&items[3].node, &head));
	// The removed entry ends up linked to itself, which is why list_empty can be asked about it;
	// list_del would leave poison there.
	list_del_init(&items[3].node);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_TRUE(list_empty(&items[3].node));
}

TEST_F(ListTest, TypedViewMayDeleteTheCurrentEntry)
{
	items_view v(head);
	for (int i = 0; i < 5; i++)
		v.push_back(items[i]);
	// Items 1 and 3 are erased while they are the current entry, so the iterator must have fetched
	// the following one before the body runs.
	for (item &it : v)
		if (it.v % 2)
			items_view::erase(it);
	EXPECT_EQ(values(), (std::vector<int>{0, 2, 4}));
	EXPECT_EQ(v.first(), &items[0]);
	EXPECT_EQ(v.last(), &items[4]);
	EXPECT_EQ(v.next(items[2]), &items[4]);
	// After the last entry comes the head, which is no item, so the view reports null.
	EXPECT_EQ(v.next(items[4]), nullptr);

	item *pos, *n;
	// n already holds the following entry when the body runs; the plain loop would read the
	// poisoned next link of pos.
	list_for_each_entry_safe(pos, n, &head, node)
		list_del(&pos->node);
	EXPECT_TRUE(v.empty());
	EXPECT_EQ(v.first(), nullptr);
}

TEST_F(ListTest, DeletedEntryIsPoisoned)
{
	list_add(&items[0].node, &head);
	list_del(&items[0].node);
	EXPECT_EQ(items[0].node.next, LIST_POISON1);
	EXPECT_EQ(items[0].node.prev, LIST_POISON2);
	// The double delete test formats LIST_POISON1 itself and would pass with any value, so the
	// numbers are pinned here.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(LIST_POISON1), 0xdead000000000100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(LIST_POISON2), 0xdead000000000200u);
}

TEST_F(ListTest, DoubleDeleteWarnsOnceAndKeepsList)
{
	list_add_tail(&items[0].node, &head);
	list_add_tail(&items[1].node, &head);
	list_del(&items[0].node);
	// The first delete left poison in both links. The check must stop this one before it writes
	// through them, and item 1 stays linked.
	list_del(&items[0].node);
	EXPECT_EQ(list_test_warning_count, 1);
	EXPECT_EQ(warnings(), "list_del corruption, " + hex(&items[0].node) +
				      "->next is LIST_POISON1 (" + hex(LIST_POISON1) + ")\n");
	EXPECT_EQ(values(), (std::vector<int>{1}));
	EXPECT_EQ(values_reverse(), (std::vector<int>{1}));
}

TEST_F(ListTest, DeleteWithOverwrittenNeighbourIsRefused)
{
	// Only the address of bogus is used. It is never initialised, so nothing may follow a link to
	// it.
	list_head bogus;
	for (int i = 0; i < 3; i++)
		list_add_tail(&items[i].node, &head);
	items[0].node.next = &bogus; /* the neighbour's view of items[1] is wrong now */

	// This form neither poisons nor resets the entry, unlike list_del and list_del_init, so its
	// links can be compared afterwards.
	__list_del_entry(&items[1].node);
	EXPECT_EQ(warnings(), "list_del corruption. prev->next should be " + hex(&items[1].node) +
				      ", but was " + hex(&bogus) + "\n");
	/* Nothing was written: items[1] still links to both neighbours. */
	EXPECT_EQ(items[1].node.prev, &items[0].node);
	EXPECT_EQ(items[1].node.next, &items[2].node);
	EXPECT_EQ(items[2].node.prev, &items[1].node);
	EXPECT_EQ(items[0].node.next, &bogus);
}

TEST_F(ListTest, InlineDeleteInitRefusesACorruptEntry)
{
	list_head bogus;
	for (int i = 0; i < 3; i++)
		list_add_tail(&items[i].node, &head);
	items[0].node.next = &bogus;

	list_del_init_inline(&items[1].node);
	EXPECT_EQ(list_test_warning_count, 1);
	EXPECT_EQ(warnings(), "list_del corruption. prev->next should be " + hex(&items[1].node) +
				      ", but was " + hex(&bogus) + "\n");
	/* The neighbours are left as they were; the entry itself is reset, as list_del_init leaves it. */
	EXPECT_EQ(items[0].node.next, &bogus);
	EXPECT_EQ(items[2].node.prev, &items[1].node);
	EXPECT_TRUE(list_empty(&items[1].node));
}

TEST_F(ListTest, NextPrevMismatchOnDelete)
{
	list_head bogus;
	for (int i = 0; i < 3; i++)
		list_add_tail(&items[i].node, &head);
	// Item 0 still points to item 1, so the prev->next comparison holds and only the other
	// direction is reported.
	items[2].node.prev = &bogus;
	__list_del_entry(&items[1].node);
	EXPECT_EQ(warnings(), "list_del corruption. next->prev should be " + hex(&items[1].node) +
				      ", but was " + hex(&bogus) + "\n");
	EXPECT_EQ(items[0].node.next, &items[1].node);
}

TEST_F(ListTest, DoubleAddWarnsAndIsRefused)
{
	list_add(&items[0].node, &head);
	// The neighbours agree with each other, so only the comparison with the new entry catches
	// this. Linking it would make item 0 its own next, and a forward walk would never reach the
	// head again.
	list_add(&items[0].node, &head); /* new == next */
	EXPECT_EQ(warnings(), "list_add double add: new=" + hex(&items[0].node) + ", prev=" +
				      hex(&head) + ", next=" + hex(&items[0].node) + ".\n");
	EXPECT_EQ(values(), (std::vector<int>{0}));
	EXPECT_EQ(values_reverse(), (std::vector<int>{0}));
}

TEST_F(ListTest, AddCorruptionReportsEveryFailedCheck)
{
	list_head a, b, c;
	/* a and b are not neighbours in either direction. */
	a.next = &c;
	b.prev = &c;
	__list_add(&items[0].node, &a, &b);
	// Both comparisons run even though the first has failed, so two messages are joined,
	// next->prev first.
	EXPECT_EQ(list_test_warning_count, 2);
	EXPECT_EQ(warnings(), "list_add corruption. next->prev should be prev (" + hex(&a) +
				      "), but was " + hex(&c) + ". (next=" + hex(&b) + ").\n" +
				      "list_add corruption. prev->next should be next (" + hex(&b) +
				      "), but was " + hex(&c) + ". (prev=" + hex(&a) + ").\n");
	/* Refused: nothing was linked through the bad neighbours. */
	EXPECT_EQ(a.next, &c);
	EXPECT_EQ(b.prev, &c);
}

TEST_F(ListTest, RcuAdd)
{
	// On an empty list head.next is the head, so it is both neighbours and all four links join
	// just two nodes.
	__list_add_rcu(&items[0].node, &head, head.next);
	EXPECT_EQ(head.next, &items[0].node);
	EXPECT_EQ(head.prev, &items[0].node);
	EXPECT_EQ(items[0].node.next, &head);
	EXPECT_EQ(items[0].node.prev, &head);

	list_head bogus;
	items[0].node.prev = &bogus;
	__list_add_rcu(&items[1].node, &head, &items[0].node);
	EXPECT_EQ(warnings(), "list_add_rcu corruption. next->prev should be prev (" + hex(&head) +
				      "), but was " + hex(&bogus) + ". (next=" +
				      hex(&items[0].node) + ").\n");
	EXPECT_EQ(head.next, &items[0].node);
}

TEST_F(ListTest, HashList)
{
	struct hitem {
		int v;
		hlist_node hn;
	} h[3] = {{0, {}}, {1, {}}, {2, {}}};
	HLIST_HEAD(bucket);
	for (auto &e : h) {
		INIT_HLIST_NODE(&e.hn);
		// Each node goes in front of the previous one, so adding 0, 1, 2 is walked as 2, 1, 0.
		hlist_add_head(&e.hn, &bucket);
	}
	std::vector<int> got;
	hitem *pos;
	hlist_for_each_entry(pos, &bucket, hn)
		got.push_back(pos->v);
	EXPECT_EQ(got, (std::vector<int>{2, 1, 0}));

	hlist_del_init(&h[1].hn);
	hlist_del_init(&h[1].hn); /* unhashed: nothing happens */
	hlist_node *n;
	got.clear();
	// The body poisons the current node, so the following one has to be saved in n first.
	hlist_for_each_entry_safe(pos, n, &bucket, hn) {
		got.push_back(pos->v);
		hlist_del(&pos->hn);
	}
	EXPECT_EQ(got, (std::vector<int>{2, 0}));
	EXPECT_TRUE(hlist_empty(&bucket));
}

} // namespace
