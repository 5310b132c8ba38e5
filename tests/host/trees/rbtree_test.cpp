/*
 * Red-black trees, interval trees and timer queues: every change is checked
 * against the red-black invariants and against a host container that holds
 * the same keys.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <cstring>
#include <vector>

#include "host_prefix.h"
#include <varno/rbtree_augmented.h>
#include <varno/interval_tree.h>
#include <varno/timerqueue.h>
#include "host_unprefix.h"
#include "trees_host.h"

namespace {

struct Item {
	struct rb_node rb;
	long key;
};

// Steps back from the embedded rb to its Item; the node must be part of one.
Item *item_of(struct rb_node *n) { return rb_entry(n, Item, rb); }

/* Equal keys go right, as the users in the kernel do. */
void insert(struct rb_root *root, Item *it)
{
	// link is the address of the child pointer to fill, so an empty tree and a missing child are
	// handled alike.
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	// Linking attaches the node as a red leaf without balancing. The colour step after it restores
	// the rules and may move the root, hence the root argument.
	rb_link_node(&it->rb, parent, link);
	rb_insert_color(&it->rb, root);
}

/* Black height of the subtree, or -1 with a gtest failure when a rule is broken. */
int check_subtree(struct rb_node *n, struct rb_node *parent, int *count)
{
	if (!n)
		return 1;
	EXPECT_EQ(rb_parent(n), parent) << "parent word of key " << item_of(n)->key;
	// The word holds the parent pointer plus the colour in bit 0. Nodes are aligned to a long, so
	// bit 1 has to stay clear.
	EXPECT_EQ(n->__rb_parent_color & 2, 0UL);
	if (rb_is_red(n)) {
		EXPECT_FALSE(n->rb_left && rb_is_red(n->rb_left)) << "red-red at " << item_of(n)->key;
		EXPECT_FALSE(n->rb_right && rb_is_red(n->rb_right)) << "red-red at " << item_of(n)->key;
	}
	(*count)++;
	int l = check_subtree(n->rb_left, n, count);
	int r = check_subtree(n->rb_right, n, count);
	EXPECT_EQ(l, r) << "black height differs below " << item_of(n)->key;
	return l + (rb_is_black(n) ? 1 : 0);
}

/* Full check: invariants, and in-order keys equal to the model. */
void check_tree(struct rb_root *root, const std::multiset<long> &model)
{
	if (root->rb_node)
		EXPECT_TRUE(rb_is_black(root->rb_node)) << "red root";
	int count = 0;
	check_subtree(root->rb_node, nullptr, &count);
	EXPECT_EQ((size_t)count, model.size());
	std::vector<long> fwd, back;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		fwd.push_back(item_of(n)->key);
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		back.push_back(item_of(n)->key);
	std::vector<long> want(model.begin(), model.end());
	EXPECT_EQ(fwd, want);
	// The backward walk gives descending keys, so it is turned round before being compared.
	std::reverse(back.begin(), back.end());
	EXPECT_EQ(back, want);
}

// erase_order must name each position in keys exactly once, or the tree is not empty at the end of
// the case.
struct KeyOrder {
	const char *name;
	std::vector<long> keys;
	std::vector<size_t> erase_order; /* indices into keys */
};

// A negative step counts down: (200, -1, 1000) runs from 1000 to 801.
std::vector<long> iota_keys(long n, long step, long first)
{
	std::vector<long> v;
	for (long i = 0; i < n; i++)
		v.push_back(first + i * step);
	return v;
}

// Seed 0 keeps the order 0 to n - 1. When reverse is set the seed is ignored.
std::vector<size_t> permutation(size_t n, unsigned seed, bool reverse = false)
{
	std::vector<size_t> p(n);
	for (size_t i = 0; i < n; i++)
		p[i] = i;
	if (reverse)
		std::reverse(p.begin(), p.end());
	else if (seed)
		std::shuffle(p.begin(), p.end(), std::mt19937(seed));
	return p;
}

// A small range forces duplicates: 300 keys below 8 must repeat heavily.
std::vector<long> random_keys(size_t n, unsigned seed, long range)
{
	std::mt19937 rng(seed);
	std::vector<long> v;
	for (size_t i = 0; i < n; i++)
		v.push_back((long)(rng() % range));
	return v;
}

TEST(RbTree, InsertEraseKeepsInvariants)
{
	const KeyOrder cases[] = {
		{ "ascending, erase ascending", iota_keys(200, 1, 0), permutation(200, 0) },
		{ "ascending, erase descending", iota_keys(200, 1, 0), permutation(200, 0, true) },
		{ "descending, erase random", iota_keys(200, -1, 1000), permutation(200, 7) },
		{ "random, erase random", random_keys(500, 1, 1000000), permutation(500, 2) },
		{ "many duplicates", random_keys(300, 3, 8), permutation(300, 4) },
		{ "negative keys", iota_keys(100, 3, -150), permutation(100, 5) },
		{ "single node", { 42 }, { 0 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Sized once, before any node is linked, because the tree points into the vector and a
		// reallocation would leave those pointers dangling.
		std::vector<Item> items(c.keys.size());
		struct rb_root root = RB_ROOT;
		std::multiset<long> model;
		for (size_t i = 0; i < c.keys.size(); i++) {
			items[i].key = c.keys[i];
			insert(&root, &items[i]);
			model.insert(c.keys[i]);
			check_tree(&root, model);
			// Checked after each change, so the first broken step ends the test before later ones
			// work on a damaged tree.
			if (HasFailure())
				return;
		}
		for (size_t idx : c.erase_order) {
			rb_erase(&items[idx].rb, &root);
			// Erasing through find removes one copy; erasing by key would drop the duplicates that
			// are still in the tree.
			model.erase(model.find(items[idx].key));
			check_tree(&root, model);
			if (HasFailure())
				return;
		}
		EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	}
}

// Covers the null results: an empty tree, stepping past either end, and a node that is in no tree.
TEST(RbTree, EmptyTreeAndEnds)
{
	struct rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

	Item a{ {}, 1 }, b{ {}, 2 };
	insert(&root, &a);
	EXPECT_EQ(a.rb.__rb_parent_color, 1UL) << "a lone root is black with no parent";
	insert(&root, &b);
	EXPECT_EQ(rb_next(&b.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);
	EXPECT_EQ(rb_next(&a.rb), &b.rb);

	Item loose{ {}, 3 };
	// A cleared node is its own parent. rb_next and rb_prev test for that first and return null
	// without following it.
	RB_CLEAR_NODE(&loose.rb);
	EXPECT_TRUE(RB_EMPTY_NODE(&loose.rb));
	EXPECT_EQ(rb_next(&loose.rb), nullptr);
	EXPECT_EQ(rb_prev(&loose.rb), nullptr);

	/* rb_erase leaves the node's own words to the caller. */
	rb_erase(&b.rb, &root);
	EXPECT_EQ(rb_parent(&b.rb), &a.rb);
}

TEST(RbTree, PostorderVisitsChildrenFirstAndAllowsFreeing)
{
	// Sizes 1 to 3 give the smallest shapes; 257 gives a deep tree. The size also serves as the
	// seed.
	for (size_t n : { 1, 2, 3, 10, 257 }) {
		SCOPED_TRACE(n);
		struct rb_root root = RB_ROOT;
		for (long k : random_keys(n, (unsigned)n, 1000)) {
			Item *it = new Item{ {}, k };
			insert(&root, it);
		}
		// First pass: when a node is handed out, its children must already be in the set. This is
		// what allows the second pass to free nodes on the way.
		std::set<struct rb_node *> seen;
		struct rb_node *node = rb_first_postorder(&root);
		while (node) {
			EXPECT_TRUE(!node->rb_left || seen.count(node->rb_left));
			EXPECT_TRUE(!node->rb_right || seen.count(node->rb_right));
			EXPECT_TRUE(seen.insert(node).second) << "visited twice";
			node = rb_next_postorder(node);
		}
		EXPECT_EQ(seen.size(), n);
		/* The walk must not read a node after handing it out: free as we go. */
		node = rb_first_postorder(&root);
		while (node) {
			// The successor has to be found before the delete, since it is reached through this
			// node's parent word.
			struct rb_node *next = rb_next_postorder(node);
			delete item_of(node);
			node = next;
		}
	}
}

// A replacement must copy the old node's links, and its neighbours must point to it. The key is
// the same, so the tree still has to match the unchanged model after the swap.
TEST(RbTree, ReplaceNodeTakesPlaceAndColour)
{
	for (bool rcu : { false, true }) {
		std::vector<Item> items(31);
		struct rb_root root = RB_ROOT;
		std::multiset<long> model;
		for (size_t i = 0; i < items.size(); i++) {
			items[i].key = (long)i * 10;
			insert(&root, &items[i]);
			model.insert(items[i].key);
		}
		// With keys in steps of 10 these are the lowest, middle and highest nodes: 0, 150 and 300.
		for (size_t victim : { 0, 15, 30 }) {
			Item *repl = new Item{ {}, items[victim].key };
			// Parent and colour share this word, so a single comparison covers both. It is saved
			// before the swap along with whether the victim was the root.
			unsigned long word = items[victim].rb.__rb_parent_color;
			bool was_root = root.rb_node == &items[victim].rb;
			if (rcu)
				rb_replace_node_rcu(&items[victim].rb, &repl->rb, &root);
			else
				rb_replace_node(&items[victim].rb, &repl->rb, &root);
			EXPECT_EQ(repl->rb.__rb_parent_color, word);
			EXPECT_EQ(root.rb_node == &repl->rb, was_root);
			check_tree(&root, model);
			/* Put the original back so the vector owns every linked node again. */
			rb_replace_node(&repl->rb, &items[victim].rb, &root);
			// The replacement is out of the tree again and no reader walks it, so the RCU variant
			// needs no grace period here either.
			delete repl;
		}
		check_tree(&root, model);
	}
}

/* ---- augmented: count rotations to see when rebalancing ran ---- */

int rotations;
// Rebalancing calls this once per rotation to let the user repair its data; here the call is
// simply counted.
void count_rotate(struct rb_node *, struct rb_node *) { rotations++; }
void no_propagate(struct rb_node *, struct rb_node *) {}
void no_copy(struct rb_node *, struct rb_node *) {}
// These items carry no summary, so the propagate and copy callbacks have nothing to do.
const struct rb_augment_callbacks counting = { no_propagate, no_copy, count_rotate };

// The limits come from the red-black algorithm: fixing an insert ends after at most two rotations
// and fixing an erase after at most three, whatever the tree's size. Recolouring may climb further
// but isn't counted.
TEST(RbTree, AugmentedInsertRotatesAtMostTwiceEraseThrice)
{
	std::vector<Item> items(1000);
	struct rb_root root = RB_ROOT;
	std::multiset<long> model;
	std::mt19937 rng(11);
	for (auto &it : items) {
		it.key = (long)(rng() % 100000);
		// Repeats the descent of insert() because the last step has to be the augmented call with
		// the counting callbacks.
		struct rb_node **link = &root.rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			link = it.key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
		}
		rb_link_node(&it.rb, parent, link);
		rotations = 0;
		rb_insert_augmented(&it.rb, &root, &counting);
		EXPECT_LE(rotations, 2);
		model.insert(it.key);
	}
	check_tree(&root, model);
	for (size_t i : permutation(items.size(), 12)) {
		rotations = 0;
		rb_erase_augmented(&items[i].rb, &root, &counting);
		EXPECT_LE(rotations, 3);
		model.erase(model.find(items[i].key));
	}
	check_tree(&root, model);
}

// Removing a red leaf leaves the black heights as they were. Erasing 6 lets the red 7 take over
// its place and black colour, so again nothing is lost. Erasing 1 removes a black node with no
// child to make up for it, which leaves that path one short.
TEST(RbTree, EraseRebalancesOnlyForBlackLeaf)
{
	/* Keys 1..7 inserted in order give root 2, a red 4 with black 3 and 5
	 * below it, and a red leaf 7 under 6. */
	struct Case {
		const char *name;
		long erase;
		bool black_leaf;
	};
	const Case cases[] = {
		{ "red leaf", 7, false },
		{ "one child", 6, false },
		{ "black leaf", 1, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Item> items(7);
		struct rb_root root = RB_ROOT;
		for (long k = 1; k <= 7; k++) {
			items[k - 1].key = k;
			insert(&root, &items[k - 1]);
		}
		Item &victim = items[c.erase - 1];
		bool leaf = !victim.rb.rb_left && !victim.rb.rb_right;
		// Confirms that the tree really has the shape the case relies on before the erase is
		// judged.
		EXPECT_EQ(leaf && rb_is_black(&victim.rb), c.black_leaf);
		// This step only unlinks the node. It returns the parent below which a black node is
		// missing, or null, and the caller must then run the colour fix itself.
		struct rb_node *rebalance = __rb_erase_augmented(&victim.rb, &root, &counting);
		EXPECT_EQ(rebalance != nullptr, c.black_leaf);
		if (rebalance)
			__rb_erase_color(rebalance, &root, count_rotate);
		std::multiset<long> model{ 1, 2, 3, 4, 5, 6, 7 };
		model.erase(c.erase);
		check_tree(&root, model);
	}
}

/* ---- interval tree ---- */

struct Range {
	unsigned long start, last;
};

// Recomputes each maximum from the last values alone, bottom up, and compares it with the stored
// one. A missing child counts as 0, which can't raise an unsigned maximum. Lookups skip subtrees
// by this summary, so a value that is too low would hide matches.
unsigned long check_subtree_last(struct rb_node *rb)
{
	if (!rb)
		return 0;
	auto *n = rb_entry(rb, struct interval_tree_node, rb);
	unsigned long m = n->last;
	m = std::max(m, check_subtree_last(rb->rb_left));
	m = std::max(m, check_subtree_last(rb->rb_right));
	EXPECT_EQ(n->__subtree_last, m) << "stale summary at [" << n->start << ", " << n->last << "]";
	return m;
}

// The next step needs the same bounds as the first, since it resumes the same search from node n.
std::vector<struct interval_tree_node *> query(struct rb_root *root, unsigned long s, unsigned long l)
{
	std::vector<struct interval_tree_node *> out;
	for (auto *n = interval_tree_iter_first(root, s, l); n; n = interval_tree_iter_next(n, s, l))
		out.push_back(n);
	return out;
}

TEST(IntervalTree, OverlapIsClosedAtBothEnds)
{
	struct interval_tree_node n{};
	n.start = 5;
	n.last = 10;
	struct rb_root root = RB_ROOT;
	interval_tree_insert(&n, &root);
	// Ranges overlap when each starts no later than the other ends. For 5 to 10, the query 10..20
	// shares the 10 and hits, while 11..20 and 0..4 miss by one.
	const struct {
		unsigned long s, l;
		bool hit;
	} cases[] = {
		{ 10, 20, true }, { 0, 5, true }, { 11, 20, false }, { 0, 4, false },
		{ 6, 7, true },   { 0, ~0UL, true }, { 5, 5, true }, { 10, 10, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.s) + ".." + std::to_string(c.l));
		EXPECT_EQ(interval_tree_iter_first(&root, c.s, c.l) == &n, c.hit);
	}
	interval_tree_remove(&n, &root);
	// Even the widest possible query must find nothing after the removal.
	EXPECT_EQ(interval_tree_iter_first(&root, 0, ~0UL), nullptr);
}

TEST(IntervalTree, EqualStartsKeepInsertionOrder)
{
	std::vector<struct interval_tree_node> nodes(20);
	struct rb_root root = RB_ROOT;
	for (size_t i = 0; i < nodes.size(); i++) {
		nodes[i].start = 7;
		// The ends run from 7 to 26. Nodes 13 to 19 end at 20 or later, which gives the seven hits
		// of the last query.
		nodes[i].last = 7 + i;
		interval_tree_insert(&nodes[i], &root);
	}
	auto hits = query(&root, 0, 100);
	ASSERT_EQ(hits.size(), nodes.size());
	for (size_t i = 0; i < nodes.size(); i++)
		EXPECT_EQ(hits[i], &nodes[i]);
	/* Only the later, longer ones reach 20. */
	EXPECT_EQ(query(&root, 20, 30).size(), 7u);
}

// Compares tree queries with a plain scan over the nodes, first with the full set and then after
// removing two thirds of it.
TEST(IntervalTree, RandomQueriesMatchBruteForce)
{
	std::mt19937 rng(99);
	const size_t n = 600;
	std::vector<struct interval_tree_node> nodes(n);
	struct rb_root root = RB_ROOT;
	std::vector<bool> present(n, false);
	for (size_t i = 0; i < n; i++) {
		nodes[i].start = rng() % 10000;
		// Every tenth interval may be up to 2999 long, the rest at most 49. The long ones begin
		// far before many of the queries they overlap, so finding them depends on the subtree
		// maximum.
		nodes[i].last = nodes[i].start + rng() % (i % 10 ? 50 : 3000);
		interval_tree_insert(&nodes[i], &root);
		present[i] = true;
	}
	/* The top of the index space as well: no overflow in the comparisons. */
	struct interval_tree_node top{};
	top.start = ~0UL - 5;
	top.last = ~0UL;
	interval_tree_insert(&top, &root);

	// The summaries are verified first, so a stale maximum is reported at its own node and not
	// only as a wrong query result.
	auto check_queries = [&](int rounds) {
		check_subtree_last(root.rb_node);
		for (int q = 0; q < rounds; q++) {
			unsigned long s = rng() % 11000, l = s + rng() % 400;
			// The first query of each round is aimed at the top interval, which the random ones,
			// below 11400, can't reach.
			if (q == 0) {
				s = ~0UL - 1;
				l = ~0UL;
			}
			// Multisets, because two nodes may hold the same range and both must be returned.
			std::multiset<std::pair<unsigned long, unsigned long>> want, got;
			for (size_t i = 0; i < n; i++)
				if (present[i] && nodes[i].start <= l && s <= nodes[i].last)
					want.insert({ nodes[i].start, nodes[i].last });
			if (top.start <= l && s <= top.last)
				want.insert({ top.start, top.last });
			unsigned long prev_start = 0;
			for (auto *h : query(&root, s, l)) {
				EXPECT_GE(h->start, prev_start) << "not in start order";
				prev_start = h->start;
				got.insert({ h->start, h->last });
			}
			EXPECT_EQ(got, want) << "query " << s << ".." << l;
		}
	};
	check_queries(300);
	for (size_t i : permutation(n, 5)) {
		// Every third node stays, so 200 of the 600 remain, and the summaries must shrink
		// correctly as long intervals leave.
		if (i % 3 == 0)
			continue;
		interval_tree_remove(&nodes[i], &root);
		present[i] = false;
	}
	check_queries(300);
}

/* ---- timer queue ---- */

struct Timer {
	struct timerqueue_node tq;
};

class TimerQueue : public ::testing::Test {
protected:
	struct timerqueue_head head;
	void SetUp() override { timerqueue_init_head(&head); }
	// Lists expiry times from the cached earliest node onward, so a wrong cached pointer shows up
	// as missing entries.
	static std::vector<ktime_t> order(struct timerqueue_head *h)
	{
		std::vector<ktime_t> v;
		for (auto *n = timerqueue_getnext(h); n; n = timerqueue_iterate_next(n))
			v.push_back(n->expires);
		return v;
	}
};

TEST_F(TimerQueue, NextTracksEarliest)
{
	struct Step {
		ktime_t expires;
		bool became_first;
	};
	// The flag is what timerqueue_add must return: true when the new timer is now the earliest. 49
	// comes after -5 and is not first, although it beats the 50 that led before. The negative time
	// shows that the comparison is signed.
	const Step steps[] = {
		{ 100, true }, { 200, false }, { 100, false } /* equal: queues behind */,
		{ 50, true },  { -5, true },   { 49, false },
	};
	Timer t[6];
	for (size_t i = 0; i < 6; i++) {
		// Marks the node as not queued, which timerqueue_add checks for.
		timerqueue_init(&t[i].tq);
		t[i].tq.expires = steps[i].expires;
		EXPECT_EQ(timerqueue_add(&head, &t[i].tq), steps[i].became_first) << i;
	}
	EXPECT_EQ(order(&head), (std::vector<ktime_t>{ -5, 49, 50, 100, 100, 200 }));
	/* The two equal expiry times fire in the order they were added. */
	EXPECT_EQ(timerqueue_iterate_next(&t[0].tq), &t[2].tq);
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

	// The return value tells whether timers remain. Removing the earliest also has to advance the
	// cached next, here from -5 to 49.
	EXPECT_TRUE(timerqueue_del(&head, &t[4].tq));
	EXPECT_EQ(timerqueue_getnext(&head), &t[5].tq);
	// The removed node is marked empty again, so it could be added once more without a warning.
	EXPECT_TRUE(RB_EMPTY_NODE(&t[4].tq.node));
	EXPECT_TRUE(timerqueue_del(&head, &t[1].tq)); /* not the first: next unchanged */
	EXPECT_EQ(timerqueue_getnext(&head), &t[5].tq);
	// Timer 2 is left for last, so these three removals still report a non-empty queue.
	for (size_t i : { 5, 3, 0 })
		EXPECT_TRUE(timerqueue_del(&head, &t[i].tq));
	EXPECT_FALSE(timerqueue_del(&head, &t[2].tq)) << "last node removed";
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
	EXPECT_TRUE(RB_EMPTY_ROOT(&head.head));
}

TEST_F(TimerQueue, RandomAgainstMultiset)
{
	std::mt19937 rng(3);
	std::vector<Timer> t(400);
	std::multiset<ktime_t> model;
	for (auto &x : t) {
		timerqueue_init(&x.tq);
		// 400 timers share the values -500 to 499, so ties are likely and the strict comparison
		// below is put to the test.
		x.tq.expires = (ktime_t)(rng() % 1000) - 500;
		/* Earliest only when strictly before every queued time, deep in the tree too. */
		bool first = model.empty() || x.tq.expires < *model.begin();
		EXPECT_EQ(timerqueue_add(&head, &x.tq), first) << x.tq.expires;
		model.insert(x.tq.expires);
		ASSERT_EQ(timerqueue_getnext(&head)->expires, *model.begin());
	}
	for (size_t i : permutation(t.size(), 4)) {
		ASSERT_EQ(timerqueue_getnext(&head)->expires, *model.begin());
		// The model gives up one copy first, so whether it is empty afterwards is the result
		// timerqueue_del must return.
		model.erase(model.find(t[i].tq.expires));
		EXPECT_EQ(timerqueue_del(&head, &t[i].tq), !model.empty());
		// Timers with equal times can't be told apart here; NextTracksEarliest covers their order.
		if (!model.empty())
			EXPECT_EQ(order(&head), std::vector<ktime_t>(model.begin(), model.end()));
	}
}

TEST_F(TimerQueue, MisuseWarnsOnceAndGoesOn)
{
	/* Never initialised: not marked empty, so adding it is reported (once)
	 * but the node is still queued. */
	Timer a{}, b{};
	a.tq.expires = 1;
	b.tq.expires = 2;
	// Warnings are compared with this starting count because the counter is shared with the other
	// tests.
	int before = trees_warnings;
	EXPECT_TRUE(timerqueue_add(&head, &a.tq));
	EXPECT_EQ(trees_warnings, before + 1);
	EXPECT_STREQ(trees_last_warn_file, "lib/timerqueue.cpp");
	// Tied to the position of the check in the timer queue source, so this number has to follow
	// when that code moves.
	EXPECT_EQ(trees_last_warn_line, 46);
	EXPECT_FALSE(timerqueue_add(&head, &b.tq));
	EXPECT_EQ(trees_warnings, before + 1) << "only the first misuse is reported";
	EXPECT_EQ(order(&head), (std::vector<ktime_t>{ 1, 2 }));

	EXPECT_TRUE(timerqueue_del(&head, &a.tq));
	EXPECT_EQ(trees_warnings, before + 1);
	/* Deleting a node that is in no queue is reported once and leaves the
	 * queue alone, whatever the node's child words hold. */
	Timer c;
	// The fill must come before timerqueue_init, which would otherwise lose its empty mark. The
	// delete has to go by that mark before it follows a child pointer, as those still hold the
	// pattern.
	memset(&c, 0x5a, sizeof(c));
	timerqueue_init(&c.tq);
	c.tq.expires = 3;
	// True because b is still queued: the result reports on the queue, not on whether c was
	// removed.
	EXPECT_TRUE(timerqueue_del(&head, &c.tq));
	// The delete check has its own one-time report, separate from the one the add has already used
	// up.
	EXPECT_EQ(trees_warnings, before + 2);
	EXPECT_EQ(trees_last_warn_line, 77);
	EXPECT_EQ(order(&head), (std::vector<ktime_t>{ 2 }));
}

} // namespace
