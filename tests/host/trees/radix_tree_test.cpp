/*
 * Radix tree: shape changes (growing, shrinking, the retry marker), tags and
 * their summaries, iteration and gang lookups against a std::map model,
 * allocation failures and the preload pool, and a threaded stress test with
 * lockless readers.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/radix-tree.h>
#include <varno/errno.h>
#include <varno/cpu.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "trees_host.h"

namespace {

// Shifting by 2 leaves the two low bits clear, so an item can't be taken for a node pointer, which
// carries 01 there. The + 1 keeps item(0) non-null: item(0) is 4 and item(64) is 260. The sum
// wraps for ~0UL and the shift drops high bits, so tests with huge indices mask them first.
void *item(unsigned long n) { return (void *)((n + 1) << 2); }

// gtest runs this once before the first test, so the fixtures find the tree's global setup already
// done.
struct RadixEnv : ::testing::Environment {
	void SetUp() override { radix_tree_init(); }
};
// Registration happens during static initialisation, ahead of the test run. gtest takes ownership
// of the object; the variable exists for that side effect alone.
[[maybe_unused]] auto *env = ::testing::AddGlobalTestEnvironment(new RadixEnv);

// Gives the root's node, or null when the tree is empty or holds a lone item directly in the root.
struct radix_tree_node *top(struct radix_tree_root *root)
{
	// Low bits 01 mark a node pointer; the mark has to be masked off before the pointer can be
	// followed.
	unsigned long v = (unsigned long)root->rnode;
	return (v & 3) == 1 ? (struct radix_tree_node *)(v & ~1UL) : nullptr;
}

// Keeps a tree and a std::map in step: tests change both through ins and del, then compare them
// with check_all. Items put in by a direct insert call are unknown to the model, so such a test
// must remove them itself or TearDown finds a non-empty root.
class RadixTree : public ::testing::Test {
protected:
	struct radix_tree_root root;
	std::map<unsigned long, void *> model;
	void SetUp() override { INIT_RADIX_TREE(&root, GFP_KERNEL); }
	// Walks a copy of the model because del erases from the original, which would invalidate the
	// loop's iterator. The barrier then waits for node frees still queued behind RCU, so they
	// don't run on into the next test.
	void TearDown() override
	{
		for (auto &kv : std::map<unsigned long, void *>(model))
			del(kv.first);
		EXPECT_EQ(root.rnode, nullptr);
		rcu_barrier();
	}
	// A failed ASSERT leaves this helper but not the calling test; the model then stays without
	// the index.
	void ins(unsigned long index, void *v)
	{
		ASSERT_EQ(radix_tree_insert(&root, index, v), 0) << index;
		model[index] = v;
	}
	// For an absent index, model[index] creates a null entry, which matches the null a delete of
	// an empty slot returns; the erase takes that entry out again.
	void del(unsigned long index)
	{
		EXPECT_EQ(radix_tree_delete(&root, index), model[index]) << index;
		model.erase(index);
	}
	// The lookups prove that the model's items are reachable. The full walk also catches what
	// lookups can't: extra items, duplicates and wrong order. The map sorts by unsigned index, so
	// both sequences must match exactly.
	void check_all()
	{
		for (auto &kv : model)
			EXPECT_EQ(radix_tree_lookup(&root, kv.first), kv.second) << kv.first;
		std::vector<std::pair<unsigned long, void *>> seen;
		struct radix_tree_iter iter;
		void **slot;
		radix_tree_for_each_slot(slot, &root, &iter, 0)
			seen.push_back({ iter.index, *slot });
		std::vector<std::pair<unsigned long, void *>> want(model.begin(), model.end());
		EXPECT_EQ(seen, want);
	}
};

TEST_F(RadixTree, ShapeGrowsAndShrinks)
{
	ins(0, item(0));
	EXPECT_EQ(root.rnode, item(0)) << "a lone item at 0 lives in the root";
	ins(1, item(1));
	ASSERT_NE(top(&root), nullptr);
	EXPECT_EQ(top(&root)->shift, 0);
	EXPECT_EQ(top(&root)->count, 2u);
	// Remembered so that growing can be shown to hang this same node under the new top, and
	// shrinking to bring it back.
	struct radix_tree_node *leaf = top(&root);
	// A node of shift 0 covers indices 0 to 63, so 64 needs a level above it.
	ins(64, item(64));
	ASSERT_NE(top(&root), nullptr);
	EXPECT_EQ(top(&root)->shift, 6);
	EXPECT_EQ((unsigned long)top(&root)->slots[0], (unsigned long)leaf | 1) << "old top in slot 0";
	EXPECT_EQ(leaf->parent, top(&root));
	ins(~0UL, item(99));
	// A level resolves 6 index bits, so a 64-bit index needs shifts 0, 6 and so on up to 60.
	EXPECT_EQ(top(&root)->shift, 60);
	check_all();

	// Index 64 is taken and 65 is empty. None of these calls may change the tree; the del(64)
	// further down still expects the first item there.
	EXPECT_EQ(radix_tree_insert(&root, 64, item(5)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&root, 65), nullptr);
	EXPECT_EQ(radix_tree_lookup_slot(&root, 65), nullptr);
	EXPECT_EQ(radix_tree_delete(&root, 65), nullptr);
	EXPECT_EQ(radix_tree_delete_item(&root, 64, item(5)), nullptr) << "not the item asked for";

	del(~0UL);
	EXPECT_EQ(top(&root)->shift, 6) << "shrinks back while slot 0 holds the rest";
	del(64);
	EXPECT_EQ(top(&root), leaf);

	/* A reader holding the old top's slot 0 must see the retry marker. */
	void **slot = radix_tree_lookup_slot(&root, 0);
	// The read lock keeps the old leaf's memory from being freed while slot still points into it.
	// It must be held before the delete that retires the leaf.
	rcu_read_lock();
	del(1);
	// With 0 as the one index left, the item moves up into the root and the leaf is dropped.
	EXPECT_EQ(root.rnode, item(0));
	EXPECT_EQ(*slot, RADIX_TREE_RETRY);
	EXPECT_TRUE(radix_tree_deref_retry(radix_tree_deref_slot(slot)));
	rcu_read_unlock();
	EXPECT_EQ(radix_tree_lookup(&root, 0), item(0));
	check_all();
}

// Lookups anywhere in the range must resolve to the same slot: 100 >> 6 and 127 >> 6 are both 1,
// while 63 gives slot 0 and 128 gives slot 2.
TEST_F(RadixTree, MultiOrderItemCoversItsRange)
{
	/* One item for 64..127, stored in a slot of a node of shift 6. */
	ASSERT_EQ(__radix_tree_insert(&root, 64, 6, item(64)), 0);
	ASSERT_NE(top(&root), nullptr);
	EXPECT_EQ(top(&root)->shift, 6);
	for (unsigned long i : { 64UL, 100UL, 127UL })
		EXPECT_EQ(radix_tree_lookup(&root, i), item(64)) << i;
	for (unsigned long i : { 0UL, 63UL, 128UL })
		EXPECT_EQ(radix_tree_lookup(&root, i), nullptr) << i;
	// Index 70 falls in slot 1 as well, so the range counts as occupied.
	EXPECT_EQ(radix_tree_insert(&root, 70, item(70)), -EEXIST);
	// The item bypassed ins and the model, so it is deleted directly.
	EXPECT_EQ(radix_tree_delete(&root, 64), item(64));
	EXPECT_EQ(root.rnode, nullptr);
}

/*
 * Iterating over items of order 6 (one slot of a node of shift 6 each):
 * every item is met once, at the first index of its range, and the walk
 * never steps past the node's 64 slots, from any start inside or before
 * a range, tagged or not.
 */
TEST_F(RadixTree, IterationOverMultiOrderItems)
{
	// Indices 0, 64 and 4032 take slots 0, 1 and 63 of the top node; 63 is the last one, where a
	// walk could run off the end.
	ASSERT_EQ(__radix_tree_insert(&root, 0, 6, item(0)), 0);
	ASSERT_EQ(__radix_tree_insert(&root, 64, 6, item(64)), 0);
	ASSERT_EQ(__radix_tree_insert(&root, 4032, 6, item(4032)), 0);
	ASSERT_EQ(top(&root)->shift, 6);
	radix_tree_tag_set(&root, 64, 0);
	radix_tree_tag_set(&root, 4032, 0);

	// A start inside a range still reports that range's first index: 100 >> 6 is slot 1, so the
	// walk begins with 64. 4095 lands in slot 63 and yields 4032, while 4096 lies beyond the node
	// and yields nothing.
	struct Case {
		unsigned long start;
		bool tagged;
		std::vector<unsigned long> want;
	} cases[] = {
		{ 0, false, { 0, 64, 4032 } },
		{ 1, false, { 0, 64, 4032 } },
		{ 63, false, { 0, 64, 4032 } },
		{ 100, false, { 64, 4032 } },
		{ 128, false, { 4032 } },
		{ 4095, false, { 4032 } },
		{ 4096, false, {} },
		{ 0, true, { 64, 4032 } },
		{ 65, true, { 64, 4032 } },
		{ 200, true, { 4032 } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "start " << c.start << (c.tagged ? " tagged" : ""));
		std::vector<unsigned long> seen;
		struct radix_tree_iter iter;
		void **slot;
		if (c.tagged) {
			radix_tree_for_each_tagged(slot, &root, &iter, c.start, 0) {
				// Checks that the slot and the reported index belong together, since iter.index
				// has to be the start of the range and not the start of the walk.
				EXPECT_EQ(*slot, item(iter.index));
				seen.push_back(iter.index);
				// Three items exist, so more than eight hits means the walk is looping; the break
				// turns a hang into a failure.
				if (seen.size() > 8)
					break;
			}
		} else {
			radix_tree_for_each_slot(slot, &root, &iter, c.start) {
				EXPECT_EQ(*slot, item(iter.index));
				seen.push_back(iter.index);
				if (seen.size() > 8)
					break;
			}
		}
		EXPECT_EQ(seen, c.want);
	}

	void *results[8];
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 8), 3u);
	EXPECT_EQ(results[0], item(0));
	EXPECT_EQ(results[1], item(64));
	EXPECT_EQ(results[2], item(4032));

	// These items aren't in the model, so TearDown would not remove them.
	for (unsigned long i : { 0UL, 64UL, 4032UL })
		EXPECT_EQ(radix_tree_delete(&root, i), item(i));
	EXPECT_EQ(root.rnode, nullptr);
}

// Toggles random indices, deleting those present and inserting the rest. Items stay in the tree
// from one range to the next, so later rounds work on a tree with both dense and sparse parts. The
// fixed seed makes a failure repeatable.
TEST_F(RadixTree, RandomAgainstMap)
{
	std::mt19937_64 rng(17);
	// 400 steps over 100 indices mix many deletes with inserts; the wide ranges mostly insert and
	// build tall, thin trees.
	const unsigned long ranges[] = { 100, 5000, 1UL << 20, ~0UL };
	unsigned long n = 0;
	for (unsigned long range : ranges) {
		SCOPED_TRACE(range);
		for (int i = 0; i < 400; i++) {
			// The full range uses the raw value, because a remainder by ~0UL could not produce
			// ~0UL itself.
			unsigned long idx = range == ~0UL ? rng() : rng() % range;
			if (model.count(idx)) {
				del(idx);
			} else {
				ins(idx, item(n++));
			}
		}
		check_all();
		// Stops here because a tree that already differs from the model would fail again in the
		// later ranges.
		if (HasFailure())
			return;
	}
}

TEST_F(RadixTree, TagsSummariseAndDieWithTheItem)
{
	// 63 and 64 lie on either side of a leaf boundary, 4095 and 4096 on either side of a shift 6
	// node. 2^40 forces a tall tree, so tags have several levels to travel.
	const unsigned long idx[] = { 0, 3, 63, 64, 4095, 4096, 1UL << 40 };
	for (unsigned long i : idx)
		ins(i, item(i & 0xffff));
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		EXPECT_FALSE(radix_tree_tagged(&root, tag));

	// 4096 and 3 sit in different subtrees, so the root's summary of tag 1 depends on two
	// branches.
	EXPECT_EQ(radix_tree_tag_set(&root, 4096, 1), item(4096));
	EXPECT_EQ(radix_tree_tag_set(&root, 3, 1), item(3));
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_FALSE(radix_tree_tagged(&root, 0));
	for (unsigned long i : idx)
		EXPECT_EQ(radix_tree_tag_get(&root, i, 1), i == 4096 || i == 3) << i;
	EXPECT_EQ(radix_tree_tag_get(&root, 5, 1), 0) << "empty slot";
	EXPECT_EQ(radix_tree_tag_get(&root, 4096, 2), 0);

	/* Beyond the tree: nothing, and no crash. */
	EXPECT_EQ(radix_tree_tag_clear(&root, 1UL << 50, 1), nullptr);
	EXPECT_EQ(radix_tree_tag_get(&root, 1UL << 50, 1), 0);

	// Clearing one of two tagged items must leave the summary set, because the other branch still
	// has a tag.
	EXPECT_EQ(radix_tree_tag_clear(&root, 3, 1), item(3));
	EXPECT_TRUE(radix_tree_tagged(&root, 1)) << "4096 still carries it";
	EXPECT_EQ(radix_tree_tag_clear(&root, 3, 1), item(3)) << "clearing twice is harmless";

	/* Deleting a tagged item must take the tag with it, all the way up. */
	del(4096);
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	// A new item in the same slot would show a tag bit left behind by the delete.
	ins(4096, item(7));
	EXPECT_EQ(radix_tree_tag_get(&root, 4096, 1), 0) << "a tag survived the delete";
	void *found[8];
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, found, 0, 8, 1), 0u);

	/* The lone root item's tags live in the root. */
	for (unsigned long i : idx)
		if (i)
			del(i);
	// With the other indices gone the tree has shrunk to a lone item, so no node is left to hold a
	// tag.
	ASSERT_EQ(root.rnode, item(0));
	radix_tree_tag_set(&root, 0, 2);
	EXPECT_EQ(radix_tree_tag_get(&root, 0, 2), 1);
	del(0);
	EXPECT_FALSE(radix_tree_tagged(&root, 2));
}

TEST_F(RadixTree, IterationAndGangLookups)
{
	/* Runs of items with holes, across node boundaries and at the top end. */
	std::vector<unsigned long> idx;
	// 60 to 69 crosses the leaf boundary between 63 and 64.
	for (unsigned long i = 60; i < 70; i++)
		idx.push_back(i);
	for (unsigned long i : { 200UL, 4095UL, 4096UL, 1UL << 33, ~0UL - 1, ~0UL })
		idx.push_back(i);
	for (unsigned long i : idx) {
		// The mask keeps the item valid at the top end: item(~0UL) would wrap to null, whereas the
		// masked value gives item(0xfffff).
		ins(i, item(i & 0xfffff));
		// Tag 0 marks the even indices; the expected tagged results below use the same test.
		if (i % 2 == 0)
			radix_tree_tag_set(&root, i, 0);
	}
	check_all();

	struct Case {
		unsigned long first;
		unsigned int max;
	};
	// Covers a limit above and below the number of items, starts inside a run and in a hole, the
	// last index, and a limit of 0. Starting at 5000 with max 1 must skip ahead to 2^33.
	const Case cases[] = { { 0, 100 }, { 0, 3 }, { 65, 4 }, { 4096, 100 }, { ~0UL, 5 }, { 5000, 1 }, { 0, 0 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.first) + " max " + std::to_string(c.max));
		std::vector<void *> want, want_tag;
		std::vector<unsigned long> want_idx;
		// lower_bound mirrors the lookup's rule: begin at the first item whose index is not below
		// the start.
		for (auto it = model.lower_bound(c.first); it != model.end() && want.size() < c.max; ++it) {
			want.push_back(it->second);
			want_idx.push_back(it->first);
		}
		for (auto it = model.lower_bound(c.first); it != model.end() && want_tag.size() < c.max; ++it)
			if (it->first % 2 == 0)
				want_tag.push_back(it->second);

		// The spare element gives the call a real buffer even when max is 0. Resizing to the
		// returned count makes the comparison check the number of hits as well as their values.
		std::vector<void *> got(c.max + 1);
		got.resize(radix_tree_gang_lookup(&root, got.data(), c.first, c.max));
		EXPECT_EQ(got, want);

		std::vector<void **> slots(c.max + 1);
		std::vector<unsigned long> indices(c.max + 1);
		unsigned n = radix_tree_gang_lookup_slot(&root, slots.data(), indices.data(), c.first, c.max);
		// Must stop on a mismatch, since the loop indexes want and want_idx by n.
		ASSERT_EQ(n, want.size());
		for (unsigned i = 0; i < n; i++) {
			EXPECT_EQ(*slots[i], want[i]);
			EXPECT_EQ(indices[i], want_idx[i]);
		}

		// The earlier resize may have shortened the buffer, so it is brought back to full length
		// before being reused.
		got.assign(c.max + 1, nullptr);
		got.resize(radix_tree_gang_lookup_tag(&root, got.data(), c.first, c.max, 0));
		EXPECT_EQ(got, want_tag);
		n = radix_tree_gang_lookup_tag_slot(&root, slots.data(), c.first, c.max, 0);
		ASSERT_EQ(n, want_tag.size());
		for (unsigned i = 0; i < n; i++)
			EXPECT_EQ(*slots[i], want_tag[i]);
	}

	/* Contiguous iteration stops at the first hole. */
	std::vector<unsigned long> contig;
	struct radix_tree_iter iter;
	void **slot;
	// 62 to 69 are present and 70 is not, so the walk crosses a leaf boundary and ends after 69.
	radix_tree_for_each_contig(slot, &root, &iter, 62)
		contig.push_back(iter.index);
	EXPECT_EQ(contig, (std::vector<unsigned long>{ 62, 63, 64, 65, 66, 67, 68, 69 }));

	/* Iterating from the last index ends with next_index 0, then nothing. */
	std::vector<unsigned long> tail;
	radix_tree_for_each_slot(slot, &root, &iter, ~0UL - 1)
		tail.push_back(iter.index);
	EXPECT_EQ(tail, (std::vector<unsigned long>{ ~0UL - 1, ~0UL }));
	EXPECT_EQ(iter.next_index, 0UL);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);
}

TEST_F(RadixTree, RangeTagIfTagged)
{
	// Items sit at 0, 3, up to 897. Every fifth one gets tag 0, which gives 60 tagged items, the
	// last at 885.
	for (unsigned long i = 0; i < 300; i++) {
		ins(i * 3, item(i));
		if (i % 5 == 0)
			radix_tree_tag_set(&root, i * 3, 0);
	}
	// nr caps how many items one call may tag. Between 10 and 40 the tagged items are 15 and 30,
	// hence 2; 16 to 29 has none.
	struct Case {
		unsigned long first, last, nr;
		unsigned long want_tagged;
	};
	/* Items tagged 0 sit at multiples of 15. */
	const Case cases[] = {
		{ 0, 899, 1000, 60 },  { 0, 899, 7, 7 },  { 10, 40, 1000, 2 },
		{ 16, 29, 1000, 0 },   { 900, 5000, 1000, 0 }, { 0, 899, 0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " nr " + std::to_string(c.nr));
		// Removes tag 1 left by the previous case, which would otherwise be counted again.
		for (unsigned long i = 0; i < 300; i++)
			radix_tree_tag_clear(&root, i * 3, 1);
		// The call moves this start forward, so it gets a copy and the checks below can still use
		// c.first.
		unsigned long first = c.first;
		EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, c.last, c.nr, 0, 1), c.want_tagged);
		std::set<unsigned long> tagged;
		for (unsigned long i = 0; i < 300; i++)
			if (radix_tree_tag_get(&root, i * 3, 1))
				tagged.insert(i * 3);
		EXPECT_EQ(tagged.size(), c.want_tagged);
		for (unsigned long t : tagged) {
			EXPECT_EQ(t % 15, 0u);
			EXPECT_GE(t, c.first);
			EXPECT_LE(t, c.last);
		}
		EXPECT_EQ(radix_tree_tagged(&root, 1) != 0, c.want_tagged != 0);
		// Testing nr for zero first matters: in the case with nr 0 the counts are equal too, but
		// tagged is empty and has no last element. That leaves the case capped at 7, whose range
		// spans the 60 tagged items, so the follow-up call must find 53.
		if (c.nr && c.want_tagged == c.nr) {
			/* Stopped early: the next call carries on from where it stopped. */
			EXPECT_GT(first, *tagged.rbegin());
			unsigned long more = radix_tree_range_tag_if_tagged(&root, &first, c.last, 1000, 0, 1);
			EXPECT_EQ(c.want_tagged + more, 60u);
		}
	}
}

// Searches by value instead of by index, with ~0UL meaning not found. It is tried on a tall tree,
// a single leaf, an empty tree and a lone item in the root.
TEST_F(RadixTree, LocateItem)
{
	for (unsigned long i : { 5UL, 70UL, 4100UL, 1UL << 30 })
		ins(i, item(i));
	for (auto &kv : model)
		EXPECT_EQ(radix_tree_locate_item(&root, kv.second), kv.first);
	EXPECT_EQ(radix_tree_locate_item(&root, item(6)), ~0UL);
	for (unsigned long i : { 70UL, 4100UL, 1UL << 30 })
		del(i);
	EXPECT_EQ(radix_tree_locate_item(&root, item(5)), 5UL);
	EXPECT_EQ(radix_tree_locate_item(&root, item(70)), ~0UL);
	del(5);
	EXPECT_EQ(radix_tree_locate_item(&root, item(5)), ~0UL);
	ins(0, item(0));
	EXPECT_EQ(radix_tree_locate_item(&root, item(0)), 0UL);
}

TEST_F(RadixTree, AllocationFailureLeavesTreeConsistent)
{
	ins(1, item(1));
	// A larger budget lets the insert get further before an allocation fails, so the failure
	// strikes at different stages of growing the tree.
	for (long budget = 0; budget < 12; budget++) {
		SCOPED_TRACE(budget);
		int err;
		{
			// The limit lasts until the end of this block, so the checks that follow run with
			// normal allocation.
			SlabHostFailAfter fail(budget);
			// Each budget uses its own index, so one success can't make a later round fail with
			// -EEXIST. It calls the tree directly because ins insists on success.
			err = radix_tree_insert(&root, (1UL << 62) + budget, item(2));
		}
		if (err == 0)
			model[(1UL << 62) + budget] = item(2);
		else
			EXPECT_EQ(err, -ENOMEM);
		check_all();
	}
}

unsigned int pool_size() { return radix_tree_preloads.nr; }

TEST_F(RadixTree, PreloadPool)
{
	struct Case {
		int order;
		unsigned int want;
	};
	// Orders up to 6 expect 21: with 11 levels for a 64-bit index, 2 * 11 - 1. Larger orders add a
	// node for each further 64 indices: 2^9 is 8 times 64, so 21 + 7 is 28, and 2^12 gives 21 +
	// 63, or 84.
	const Case cases[] = { { 0, 21 }, { 6, 21 }, { 7, 22 }, { 9, 28 }, { 12, 84 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.order);
		ASSERT_EQ(radix_tree_maybe_preload_order(GFP_KERNEL, c.order), 0);
		EXPECT_EQ(pool_size(), c.want);
		radix_tree_preload_end();
		radix_tree_callback(nullptr, CPU_DEAD, (void *)0); /* processor 0 died: pool emptied */
		EXPECT_EQ(pool_size(), 0u);
	}

	/* A failing fill reports -12 and returns without the lock held. */
	{
		SlabHostFailAfter fail(3);
		EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(radix_tree_preloads_lock.nestcnt, 0);
	// The three nodes obtained before the failure stay in the pool, and the next preload tops them
	// up to 21.
	EXPECT_EQ(pool_size(), 3u);

	/* An atomic insert falls back on the pool when the cache fails. */
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(pool_size(), 21u);
	// The root is still empty at this point, so initialising it again with another mask loses
	// nothing.
	INIT_RADIX_TREE(&root, GFP_ATOMIC);
	{
		// With a budget of 0 the cache gives nothing, so the insert can succeed only by drawing on
		// the pool.
		SlabHostFailAfter fail(0);
		ins(1UL << 40, item(40));
	}
	radix_tree_preload_end();
	/* Index 2^40 needs seven levels (shifts 36 down to 0): seven pool nodes. */
	EXPECT_EQ(pool_size(), 21u - 7);
	check_all();
	// The callback must empty the pool for action 23 as it does for CPU_DEAD.
	radix_tree_callback(nullptr, 23, (void *)0);
	EXPECT_EQ(pool_size(), 0u);

	/* Non-sleeping masks: maybe_preload only takes the lock; preload warns once. */
	EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
	// The lock is held on return even though nothing was loaded, so preload_end is still needed.
	EXPECT_EQ(radix_tree_preloads_lock.nestcnt, 1);
	radix_tree_preload_end();
	EXPECT_EQ(pool_size(), 0u);
	int before = trees_warnings;
	ASSERT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
	radix_tree_preload_end();
	ASSERT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
	radix_tree_preload_end();
	EXPECT_EQ(trees_warnings, before + 1);
	// Pins the source line of the warning, so moving that code means changing this number.
	EXPECT_EQ(trees_last_warn_line, 396);
	// Drains the nodes the two preloads left behind, so the next test starts with an empty pool.
	radix_tree_callback(nullptr, CPU_DEAD, (void *)0);
}

/*
 * Writers insert and delete under one lock, readers look up without it.
 * Items encode their index, so a reader sees either nothing or the right
 * item; at the end the tree holds exactly what the writers' logs say.
 */
TEST(RadixTreeStress, ConcurrentReadersAndWriters)
{
	// A local root, as the fixture's map would need locking of its own.
	struct radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_ATOMIC);
	std::mutex lock;
	std::atomic<bool> stop{ false };
	std::atomic<long> bad_reads{ 0 }, reads{ 0 };
	constexpr int WRITERS = 4, READERS = 4;
	constexpr unsigned long SPAN = 1UL << 14;
	// One log per writer. A writer touches its own set alone, and the main thread reads them after
	// the joins.
	std::vector<std::set<unsigned long>> owned(WRITERS);
	// Low bits 10 differ from a node's 01 and keep enc(0) non-null at 2. Indices stay below 2^60,
	// so the shift loses no bits.
	auto enc = [](unsigned long idx) { return (void *)((idx << 2) | 2); /* bit 1: a user encoding */ };

	std::vector<std::thread> threads;
	for (int w = 0; w < WRITERS; w++) {
		threads.emplace_back([&, w] {
			std::mt19937_64 rng(w + 1);
			for (int op = 0; op < 20000; op++) {
				/* Each writer owns the indices congruent to w: no two touch one. */
				unsigned long idx = (rng() % SPAN) * WRITERS + w;
				// Setting a bit from 40 to 59 makes the tree grow and shrink under the readers.
				// These values are multiples of 4, so the index still belongs to writer w.
				if (op % 4 == 0)
					idx |= 1UL << (40 + rng() % 20);
				// Filling the pool may sleep, so it comes before the mutex is taken. The root's
				// mask is GFP_ATOMIC, and the pool stays reserved until preload_end.
				ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
				std::lock_guard<std::mutex> g(lock);
				if (owned[w].count(idx)) {
					ASSERT_EQ(radix_tree_delete(&root, idx), enc(idx));
					owned[w].erase(idx);
				} else {
					ASSERT_EQ(radix_tree_insert(&root, idx, enc(idx)), 0);
					owned[w].insert(idx);
				}
				radix_tree_preload_end();
			}
		});
	}
	for (int r = 0; r < READERS; r++) {
		threads.emplace_back([&, r] {
			std::mt19937_64 rng(100 + r);
			while (!stop.load()) {
				unsigned long idx = rng() % (SPAN * WRITERS);
				// One read section spans both lookups, so nodes met on the way can't be freed
				// before the results are checked.
				rcu_read_lock();
				void *v = radix_tree_lookup(&root, idx);
				// Null is acceptable because a writer may not have inserted the index yet, or may
				// have just deleted it.
				if (v && v != enc(idx))
					bad_reads++;
				void *batch[16];
				// No indices come back here, so the check is limited to the low bits: a node
				// pointer or a retry marker handed out as an item would not end in 10.
				unsigned n = radix_tree_gang_lookup(&root, batch, idx, 16);
				for (unsigned i = 0; i < n; i++)
					if (((unsigned long)batch[i] & 3) != 2)
						bad_reads++;
				rcu_read_unlock();
				reads++;
			}
		});
	}
	// Writers are joined before stop is set, so readers keep running for as long as the tree
	// changes.
	for (int w = 0; w < WRITERS; w++)
		threads[w].join();
	stop = true;
	for (size_t i = WRITERS; i < threads.size(); i++)
		threads[i].join();

	EXPECT_EQ(bad_reads.load(), 0);
	// Guards against a run that passes because no reader completed a round.
	EXPECT_GT(reads.load(), 0);
	std::set<unsigned long> want, got;
	for (auto &s : owned)
		want.insert(s.begin(), s.end());
	struct radix_tree_iter iter;
	void **slot;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		EXPECT_EQ(*slot, enc(iter.index));
		EXPECT_TRUE(got.insert(iter.index).second) << "index seen twice";
	}
	EXPECT_EQ(got, want);
	for (unsigned long idx : want)
		radix_tree_delete(&root, idx);
	EXPECT_EQ(root.rnode, nullptr);
	// Empties the preload pool and then waits for deferred node frees, leaving nothing over for
	// later tests.
	radix_tree_callback(nullptr, CPU_DEAD, (void *)0);
	rcu_barrier();
}

} // namespace
