/*
 * Associative array: lookups, iteration and counts against a std::map model
 * with a structural check of every tree the tests build (back pointers,
 * slots, counts, shortcut keys); the shapes splits, shortcuts and collapses
 * produce; replacement, cancellation and allocation failures; garbage
 * collection; and lockless readers racing a writer on real threads.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/assoc_array_priv.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/rcupdate.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

namespace {

using Key = std::pair<unsigned long, unsigned long>; /* chunk 0, chunk 1 */

/* Reference counted like the array's real users: free_object drops one reference. */
struct Obj {
	unsigned long key[2];
	int id;
	// Starts at the creator's reference, which passes to the array when an insert is applied.
	std::atomic<int> refs{ 1 };
};

std::atomic<long> freed_objects;     /* references dropped through free_object */
std::atomic<long> destroyed_objects; /* objects whose last reference went */

// Levels count key bits, so levels 0 to 63 read word 0 and 64 to 127 read word 1. Beyond the
// 128-bit key the chunk is 0, which keeps the index inside the array.
unsigned long key_chunk(const void *k, int level)
{
	return level / 64 < 2 ? ((const unsigned long *)k)[level / 64] : 0;
}
// Shares key_chunk so that an object and a search key holding the same words give the same chunk
// at every level.
unsigned long obj_chunk(const void *o, int level) { return key_chunk(((const Obj *)o)->key, level); }
bool compare_obj(const void *o, const void *k)
{
	const unsigned long *a = ((const Obj *)o)->key, *b = (const unsigned long *)k;
	return a[0] == b[0] && a[1] == b[1];
}
// Returns the lowest bit at which the keys part, or -1 if they are equal. Keys that first differ
// in bit 2 of the second word give 64 + 2 = 66. The inequality test keeps zero away from
// __builtin_ctzl, whose result is undefined for it.
int diff_obj(const void *o, const void *k)
{
	const unsigned long *a = ((const Obj *)o)->key, *b = (const unsigned long *)k;
	for (int c = 0; c < 2; c++)
		if (a[c] != b[c])
			return c * 64 + __builtin_ctzl(a[c] ^ b[c]);
	return -1;
}
// Counts every dropped reference but deletes the object just with the last one. The two counters
// can differ after a garbage collection, where kept objects hold an extra reference for the new
// tree.
void free_obj(void *o)
{
	freed_objects++;
	if (--((Obj *)o)->refs == 0) {
		destroyed_objects++;
		delete (Obj *)o;
	}
}

const assoc_array_ops ops = { key_chunk, obj_chunk, compare_obj, diff_obj, free_obj };

Obj *make(Key k, int id) { return new Obj{ { k.first, k.second }, id }; }

// Picks the four key bits that select one of a node's 16 slots: level 40 gives bits 40 to 43,
// level 64 the lowest four bits of word 1. The level must stay below 128.
unsigned long key_slot(const unsigned long *k, int level) { return (k[level / 64] >> (level % 64)) & 15; }

/* Walks the whole tree checking every structural rule; returns the leaves seen. */
struct Checker {
	const assoc_array *array;
	// Filled in walk order, so everything appended after a remembered size belongs to the subtree
	// visited since then.
	std::vector<const Obj *> leaves;

	/*
	 * Besides links and counts: leaves under a shortcut match its key over
	 * the bits it stands for, and leaves under a node's slot have that slot
	 * at the node's level.
	 */
	unsigned long check(assoc_array_ptr *p, assoc_array_ptr *back, int slot, int level)
	{
		if (assoc_array_ptr_is_shortcut(p)) {
			auto *sc = assoc_array_ptr_to_shortcut(p);
			EXPECT_EQ(sc->back_pointer, back);
			EXPECT_EQ(sc->parent_slot, slot);
			// A shortcut has to skip at least one step, and it must end on a four-bit boundary,
			// where a node can begin.
			EXPECT_GT(sc->skip_to_level, level);
			EXPECT_EQ(sc->skip_to_level % 4, 0);
			size_t mark = leaves.size();
			// A shortcut has a single child, whose parent slot is recorded as 0. The walk resumes
			// at the level where the skipped bits end.
			unsigned long n = check(sc->next_node, p, 0, sc->skip_to_level);
			for (size_t i = mark; i < leaves.size(); i++)
				for (int b = level; b < sc->skip_to_level; b++)
					EXPECT_EQ((leaves[i]->key[b / 64] >> (b % 64)) & 1,
						  (sc->index_key[b / 64] >> (b % 64)) & 1)
						<< "leaf " << leaves[i]->id << " bit " << b;
			// Bits of the last key word above the skipped range must be zero. With skip_to_level
			// 40, word 0 shifted right by 40 must be 0. A multiple of 64 uses its last word fully,
			// so there is nothing to test.
			int partial = sc->skip_to_level % 64;
			if (partial)
				EXPECT_EQ(sc->index_key[(sc->skip_to_level - 1) / 64] >> partial, 0UL);
			return n;
		}
		EXPECT_TRUE(assoc_array_ptr_is_node(p));
		auto *node = assoc_array_ptr_to_node(p);
		EXPECT_EQ(node->back_pointer, back);
		EXPECT_EQ(node->parent_slot, slot);
		unsigned long n = 0;
		for (int i = 0; i < 16; i++) {
			assoc_array_ptr *q = node->slots[i];
			if (!q)
				continue;
			if (assoc_array_ptr_is_leaf(q)) {
				auto *o = (const Obj *)assoc_array_ptr_to_leaf(q);
				// A leaf may sit in any slot of its node, not just the one its key selects. But if
				// the selected slot holds a node or shortcut, a lookup descends there and would
				// miss the leaf, so that combination is an error.
				unsigned long s = key_slot(o->key, level);
				EXPECT_FALSE(node->slots[s] && assoc_array_ptr_is_meta(node->slots[s]))
					<< "leaf " << o->id << " hidden behind metadata";
				leaves.push_back(o);
				n++;
				continue;
			}
			size_t mark = leaves.size();
			// Sixteen slots consume four key bits, hence level + 4. The leaves' counts are summed
			// on the way up, so each node's count covers its whole branch.
			n += check(q, p, i, level + 4);
			for (size_t j = mark; j < leaves.size(); j++)
				EXPECT_EQ(key_slot(leaves[j]->key, level), (unsigned long)i);
		}
		EXPECT_EQ(node->nr_leaves_on_branch, n);
		return n;
	}

	void run()
	{
		if (array->root) {
			// The root has no parent: a null back pointer, slot 0 and level 0.
			EXPECT_EQ(check(array->root, nullptr, 0, 0), array->nr_leaves_on_tree);
		} else {
			EXPECT_EQ(array->nr_leaves_on_tree, 0UL);
		}
	}
};

/* A picture of the tree down to every pointer, to prove a failed edit changed nothing. */
void snapshot(assoc_array_ptr *p, std::vector<unsigned long> &out)
{
	// The pointer is recorded before the null test, so an empty slot takes up an entry too and a
	// leaf moved between slots changes the picture.
	out.push_back((unsigned long)p);
	if (!p || assoc_array_ptr_is_leaf(p))
		return;
	if (assoc_array_ptr_is_shortcut(p)) {
		auto *sc = assoc_array_ptr_to_shortcut(p);
		out.insert(out.end(), { (unsigned long)sc->back_pointer, (unsigned long)sc->parent_slot,
					(unsigned long)sc->skip_to_level });
		snapshot(sc->next_node, out);
		return;
	}
	auto *node = assoc_array_ptr_to_node(p);
	out.insert(out.end(), { (unsigned long)node->back_pointer, (unsigned long)node->parent_slot,
				node->nr_leaves_on_branch });
	for (assoc_array_ptr *q : node->slots)
		snapshot(q, out);
}

// Tallies by object id, so a leaf visited twice shows up as 2. Returning 0 lets the iteration go
// on.
int count_iter(const void *o, void *data)
{
	(*(std::map<int, int> *)data)[((const Obj *)o)->id]++;
	return 0;
}

class AssocArray : public ::testing::Test {
protected:
	assoc_array array = ASSOC_ARRAY_INIT;
	// What the array should hold. The pointers carry no reference of their own: once an object
	// leaves the array, its entry here must go or be overwritten.
	std::map<Key, Obj *> model;
	long live_base = 0;
	int next_id = 0;

	void SetUp() override
	{
		// Waits for callbacks still pending from earlier work. Memory they free later would
		// otherwise be counted in the baseline and upset the leak check.
		rcu_barrier();
		live_base = slab_host_live_objects();
		freed_objects = 0;
		destroyed_objects = 0;
	}
	void TearDown() override
	{
		// Destroying the array drops the references of the leaves still in it. The barrier then
		// lets deferred frees finish before live objects are compared with the baseline.
		assoc_array_destroy(&array, &ops);
		EXPECT_EQ(array.root, nullptr);
		rcu_barrier();
		EXPECT_EQ(slab_host_live_objects(), live_base) << "nodes, shortcuts or edits leaked";
	}

	// An insert comes in two steps: the edit is prepared, which may fail, and then applied.
	// Inserting a key already present replaces its object, and the model entry is overwritten to
	// match.
	void ins(Key k)
	{
		Obj *o = make(k, next_id++);
		assoc_array_edit *e = assoc_array_insert(&array, &ops, o->key, o);
		ASSERT_FALSE(IS_ERR(e)) << PTR_ERR(e);
		assoc_array_apply_edit(e);
		model[k] = o;
	}
	// Null would mean that the key is absent, so callers must pass a key the model holds. The
	// array releases the object itself, and just the model entry is removed here.
	void del(Key k)
	{
		unsigned long key[2] = { k.first, k.second };
		assoc_array_edit *e = assoc_array_delete(&array, &ops, key);
		ASSERT_NE(e, nullptr);
		ASSERT_FALSE(IS_ERR(e));
		assoc_array_apply_edit(e);
		model.erase(k);
	}
	// Compares the array with the model in three ways: the structural walk, a lookup of every key
	// and a full iteration. Needs an array with no concurrent writer.
	void check()
	{
		Checker c{ &array, {} };
		c.run();
		EXPECT_EQ(c.leaves.size(), model.size());
		EXPECT_EQ(array.nr_leaves_on_tree, model.size());
		std::map<int, int> seen;
		rcu_read_lock();
		for (auto &kv : model) {
			unsigned long key[2] = { kv.first.first, kv.first.second };
			EXPECT_EQ(assoc_array_find(&array, &ops, key), kv.second) << std::hex << kv.first.first;
		}
		EXPECT_EQ(assoc_array_iterate(&array, count_iter, &seen), 0);
		rcu_read_unlock();
		// Equal sizes together with a count of 1 for each model object rule out missing, repeated
		// and foreign leaves.
		EXPECT_EQ(seen.size(), model.size());
		for (auto &kv : model)
			EXPECT_EQ(seen[kv.second->id], 1) << "object " << kv.second->id;
	}
	std::vector<unsigned long> shape()
	{
		std::vector<unsigned long> v{ array.nr_leaves_on_tree };
		snapshot(array.root, v);
		return v;
	}
	// Valid just while the root is a node, so tests check the pointer's type first.
	assoc_array_node *root_node() { return assoc_array_ptr_to_node(array.root); }
};

/* 17 keys that agree in their low `bits` bits and part just above them. */
std::vector<Key> sharing(int bits, int n = 17)
{
	std::vector<Key> keys;
	for (int i = 0; i < n; i++) {
		unsigned long lo = 0x5a5a5a5a5a5a5a5aUL, hi = 0x0123456789abcdefUL;
		// Split by word, because shifting a 64-bit value by 64 or more is undefined. For 40 bits,
		// key 3 becomes 0x5a5a5a5a5a with 3 placed at bit 40. Key 16 sets bit 44 instead, so it
		// shares slot 0 with key 0 at level 40.
		if (bits < 64) {
			lo = (lo & ((1UL << bits) - 1)) | ((unsigned long)i << bits);
		} else {
			hi = (hi & ((1UL << (bits - 64)) - 1)) | ((unsigned long)i << (bits - 64));
		}
		keys.push_back({ lo, hi });
	}
	return keys;
}

TEST_F(AssocArray, FirstInsertCreatesRootNodeWithLeafInSlotZero)
{
	ins({ 0x1234, 7 });
	ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
	// Leaves are stored without tag bits, so the slot compares equal to the plain object pointer.
	EXPECT_EQ(root_node()->slots[0], (assoc_array_ptr *)model.begin()->second);
	EXPECT_EQ(root_node()->nr_leaves_on_branch, 1UL);
	check();
}

TEST_F(AssocArray, SeventeenthLeafSplitsTheNode)
{
	// Keys 0 to 15 each have their own slot at level 0 and fill the root exactly.
	for (unsigned long i = 0; i < 16; i++)
		ins({ i, 0 });
	ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
	auto *before = root_node();
	for (assoc_array_ptr *p : before->slots)
		EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));
	ins({ 0x10, 0 }); /* slot 0 at level 0, like key 0 */
	ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
	// The full node is replaced, not rearranged in place. The new root holds 15 leaves directly
	// and keys 0 and 0x10 in a side node, which makes 17.
	EXPECT_NE(root_node(), before);
	assoc_array_ptr *side = root_node()->slots[0];
	ASSERT_TRUE(side && assoc_array_ptr_is_node(side));
	EXPECT_EQ(assoc_array_ptr_to_node(side)->nr_leaves_on_branch, 2UL);
	EXPECT_EQ(root_node()->nr_leaves_on_branch, 17UL);
	check();
}

struct ShortcutCase {
	int shared_bits;
	// The shared run is rounded down to a four-bit step: 42 shared bits give a shortcut to level
	// 40, and the remaining two are handled by the node there.
	int skip_to_level;
};

class Shortcut : public AssocArray, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(Shortcut, SharedRunOfBitsBecomesShortcutThenTwoNodes)
{
	const ShortcutCase &c = GetParam();
	for (const Key &k : sharing(c.shared_bits))
		ins(k);
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	auto *sc = assoc_array_ptr_to_shortcut(array.root);
	EXPECT_EQ(sc->skip_to_level, c.skip_to_level);
	ASSERT_TRUE(assoc_array_ptr_is_node(sc->next_node));
	auto *n0 = assoc_array_ptr_to_node(sc->next_node);
	EXPECT_EQ(n0->parent_slot, 0);
	EXPECT_EQ(n0->nr_leaves_on_branch, 17UL);
	int side_nodes = 0;
	for (assoc_array_ptr *p : n0->slots)
		if (p && assoc_array_ptr_is_node(p))
			side_nodes++;
	// Just one crowded slot is moved out, which makes room for the rest. With 40 shared bits, keys
	// 0 and 16 go to the side node and the other 15 stay as leaves.
	EXPECT_EQ(side_nodes, 1);
	check();
	/* Removing leaves collapses the branch back into a single node. */
	del(sharing(c.shared_bits)[16]);
	check();
	del(sharing(c.shared_bits)[3]);
	check();
}

// The runs of 64 and 100 bits cover a shortcut that uses all of the first key word and one that
// continues into the second.
INSTANTIATE_TEST_SUITE_P(Levels, Shortcut,
			 ::testing::Values(ShortcutCase{ 40, 40 }, ShortcutCase{ 42, 40 },
					   ShortcutCase{ 64, 64 }, ShortcutCase{ 100, 100 },
					   ShortcutCase{ 8, 8 }));

/*
 * A full node of leaves that sits below a shortcut and must split behind a
 * shortcut of its own: the walk, edits, iteration and gc then meet one
 * shortcut leading straight to another.
 */
class ShortcutChain : public AssocArray {
protected:
	static constexpr unsigned long base = 0x5a5a5a5a5aUL; /* 40 shared bits */

	void SetUp() override
	{
		// The base setup comes first, since it takes the memory baseline and clears the counters
		// before anything is inserted.
		AssocArray::SetUp();
		for (unsigned long i = 0; i < 16; i++)
			ins({ base | i << 44, 0 });
		// This key has slot 1 at level 40 while the other 16 have slot 0. The seventeenth leaf
		// thus forces a shortcut to level 40 with a node behind it.
		ins({ base | 1UL << 40, 0 });
		del({ base | 1UL << 40, 0 }); /* collapses to 16 leaves sharing bits 40..43 */
		// Sets bit 48, so at level 44 the key has slot 0, like the first one. The node behind the
		// shortcut is full and all 17 keys agree in bits 40 to 43, so the split needs a second
		// shortcut, from 40 to 44.
		ins({ base | 16UL << 44, 0 });
		check();
		ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
		auto *outer = assoc_array_ptr_to_shortcut(array.root);
		ASSERT_TRUE(assoc_array_ptr_is_shortcut(outer->next_node));
		EXPECT_EQ(assoc_array_ptr_to_shortcut(outer->next_node)->skip_to_level, 44);
	}
};

TEST_F(ShortcutChain, EditsThroughBothShortcuts)
{
	ins({ base | 3UL << 40, 0 }); /* leaves the inner shortcut at its first step */
	check();
	ins({ base ^ 1UL << 37, 0 }); /* leaves the outer one just before the inner */
	check();
	// Shifts bind tighter than the exclusive or, so this flips bits 37 and 2. The key therefore
	// parts from the others at level 0.
	ins({ base ^ 1UL << 37 ^ 1UL << 2, 0 });
	check();
	for (Key k : { Key{ base | 3UL << 40, 0 }, Key{ base ^ 1UL << 37, 0 }, Key{ base | 5UL << 44, 0 } }) {
		del(k);
		check();
	}
}

TEST_F(ShortcutChain, GcMergesShortcutLeadingToShortcut)
{
	// The callback keeps every object and takes a reference for the new tree, because the old
	// tree's reference is dropped once the collection succeeds.
	ASSERT_EQ(assoc_array_gc(&array, &ops, [](void *o, void *) { ((Obj *)o)->refs++; return true; },
				 nullptr), 0);
	rcu_barrier();
	check();
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	auto *sc = assoc_array_ptr_to_shortcut(array.root);
	// One shortcut now covers bits 0 to 43, where two had covered 0 to 39 and 40 to 43.
	EXPECT_EQ(sc->skip_to_level, 44);
	EXPECT_TRUE(assoc_array_ptr_is_node(sc->next_node));
}

struct MidShortcutCase {
	const char *name;
	int flip_bit; /* a key that leaves the 40-bit shortcut at this bit */
	bool leading;
	bool trailing;
};

class MidShortcut : public AssocArray, public ::testing::WithParamInterface<MidShortcutCase> {};

TEST_P(MidShortcut, NewNodeGoesWhereTheKeyLeavesTheShortcut)
{
	const MidShortcutCase &c = GetParam();
	auto keys = sharing(40);
	for (const Key &k : keys)
		ins(k);
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	// Remembered to show that the branch below the shortcut is linked in again as it is, not
	// copied.
	auto *old_target = assoc_array_ptr_to_shortcut(array.root)->next_node;
	Key odd = { keys[0].first ^ (1UL << c.flip_bit), keys[0].second };
	ins(odd);
	check();

	// Rounds the bit down to the level of the node that tests it: bit 17 gives 16 and bit 37 gives
	// 36. A shortcut remains in front unless this is 0, and one remains behind unless the next
	// level is already 40, as it is for 36.
	int diff_level = c.flip_bit & ~3;
	assoc_array_node *n0;
	if (c.leading) {
		ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
		auto *lead = assoc_array_ptr_to_shortcut(array.root);
		EXPECT_EQ(lead->skip_to_level, diff_level);
		n0 = assoc_array_ptr_to_node(lead->next_node);
	} else {
		ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
		n0 = root_node();
	}
	EXPECT_EQ(n0->nr_leaves_on_branch, 18UL);
	// The old keys agree in their low 40 bits, so any of them names the slot through which the old
	// branch continues.
	unsigned long kslot = key_slot(model[keys[0]]->key, diff_level);
	assoc_array_ptr *down = n0->slots[kslot];
	if (c.trailing) {
		ASSERT_TRUE(assoc_array_ptr_is_shortcut(down));
		EXPECT_EQ(assoc_array_ptr_to_shortcut(down)->skip_to_level, 40);
		EXPECT_EQ(assoc_array_ptr_to_shortcut(down)->next_node, old_target);
	} else {
		EXPECT_EQ(down, old_target);
	}
	// The new leaf takes the first slot the old branch does not use, whatever slot its own key
	// selects.
	assoc_array_ptr *leaf = n0->slots[kslot == 0 ? 1 : 0];
	EXPECT_EQ(leaf, (assoc_array_ptr *)model[odd]);

	del(odd);
	check();
	del(keys[5]);
	check();
}

INSTANTIATE_TEST_SUITE_P(Cases, MidShortcut,
			 ::testing::Values(MidShortcutCase{ "AtRoot", 1, false, true },
					   MidShortcutCase{ "Middle", 17, true, true },
					   MidShortcutCase{ "LastStep", 37, true, false },
					   MidShortcutCase{ "SecondLevel", 5, true, true }),
			 [](const auto &info) { return std::string(info.param.name); });

struct KeySet {
	const char *name;
	// Receives the random generator and the running index, and may return a key it has returned
	// before. The test skips repeats.
	std::function<Key(std::mt19937_64 &, int)> gen;
};

class Model : public AssocArray, public ::testing::WithParamInterface<KeySet> {};

TEST_P(Model, InsertReplaceDeleteAgainstMap)
{
	// A fixed seed gives the same keys and the same shuffle on every run.
	std::mt19937_64 rng(42);
	std::vector<Key> keys;
	for (int i = 0; i < 600; i++) {
		Key k = GetParam().gen(rng, i);
		if (!model.count(k)) {
			ins(k);
			keys.push_back(k);
		}
		if (i % 50 == 0)
			check();
	}
	check();
	std::shuffle(keys.begin(), keys.end(), rng);
	// Deletes every other key of the shuffled order and later inserts the same ones again, so
	// nodes are refilled after collapsing. As i is even, the check runs after every 32nd deletion.
	for (size_t i = 0; i < keys.size(); i += 2) {
		del(keys[i]);
		if (i % 64 == 0)
			check();
	}
	check();
	for (size_t i = 0; i < keys.size(); i += 2)
		ins(keys[i]);
	check();
	for (const Key &k : keys) {
		del(k);
		if (model.size() % 37 == 0)
			check();
	}
	// Deleting the last leaf must leave no empty node behind.
	EXPECT_EQ(array.root, nullptr);
	check();
}

INSTANTIATE_TEST_SUITE_P(
	Keys, Model,
	::testing::Values(
		KeySet{ "Sequential", [](std::mt19937_64 &, int i) { return Key{ (unsigned long)i, 0 }; } },
		KeySet{ "Random", [](std::mt19937_64 &r, int) { return Key{ r(), r() }; } },
		KeySet{ "HighBitsOnly", [](std::mt19937_64 &r, int) { return Key{ r() << 52, 0 }; } },
		KeySet{ "SecondChunk", [](std::mt19937_64 &r, int) { return Key{ 77, r() & 0xfff0ff }; } },
		KeySet{ "Clustered",
			[](std::mt19937_64 &r, int) {
				/* few groups, each sharing long prefixes: shortcuts everywhere */
				unsigned long g = r() % 5;
				// Group g repeats its digit over bits 0 to 39 and gets six random bits at 20 + 8 *
				// g, so for group 2 these are bits 36 to 41. With three values for the second
				// word, a group has at most 192 keys.
				return Key{ g * 0x1111111111UL | ((r() & 0x3f) << (20 + 8 * g)), r() % 3 };
			} }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(AssocArray, SameKeyReplacesLeafAndFreesOldAfterGracePeriod)
{
	for (unsigned long i = 0; i < 20; i++)
		ins({ i * 3, 1 });
	const Key k{ 9, 1 };
	Obj *old = model[k];
	unsigned long count = array.nr_leaves_on_tree;
	ins(k);
	// The new object is allocated before the old one is released, so the two addresses cannot
	// coincide.
	EXPECT_NE(model[k], old);
	EXPECT_EQ(array.nr_leaves_on_tree, count);
	rcu_barrier();
	EXPECT_EQ(freed_objects.load(), 1);
	check();
}

TEST_F(AssocArray, DeleteOnlyLeafEmptiesTree)
{
	ins({ 5, 5 });
	del({ 5, 5 });
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.nr_leaves_on_tree, 0UL);
	rcu_barrier();
	EXPECT_EQ(freed_objects.load(), 1);
}

TEST_F(AssocArray, DeleteOrFindAbsentKeyReturnsNull)
{
	// The array is not emptied between rounds: the third adds its 17 keys to { 1, 0 } and ends
	// with 18.
	const std::vector<std::vector<Key>> trees = { {}, { { 1, 0 } }, sharing(40) };
	for (const auto &keys : trees) {
		for (const Key &k : keys)
			ins(k);
		/* absent keys: in the node, behind the shortcut, leaving the shortcut */
		for (Key absent : { Key{ 2, 0 }, Key{ sharing(40)[0].first, 9 }, Key{ 0xffff, 0 } }) {
			unsigned long key[2] = { absent.first, absent.second };
			// Frees still pending from the inserts must finish first, or they would change the
			// live count while it is being compared.
			rcu_barrier();
			long live = slab_host_live_objects();
			EXPECT_EQ(assoc_array_delete(&array, &ops, key), nullptr);
			EXPECT_EQ(slab_host_live_objects(), live);
			rcu_read_lock();
			EXPECT_EQ(assoc_array_find(&array, &ops, key), nullptr);
			rcu_read_unlock();
		}
		check();
	}
}

TEST_F(AssocArray, CancelledEditsChangeNothing)
{
	for (const Key &k : sharing(40))
		ins(k);
	rcu_barrier(); /* let earlier edits' clean-up finish before counting */
	auto before = shape();
	long live = slab_host_live_objects();
	// Lives on the stack, so the array must not release it. Cancelling leaves the offered object
	// with the caller, which the zero count of freed objects confirms below.
	Obj extra{ { 0x77, 0 }, 999 };
	const Key split_again = { sharing(40)[0].first | (0x10UL << 40), sharing(40)[0].second };
	for (Key k : { Key{ 0x77, 0 }, split_again, sharing(40)[4] }) {
		unsigned long key[2] = { k.first, k.second };
		assoc_array_edit *e = assoc_array_insert(&array, &ops, key, nullptr);
		ASSERT_FALSE(IS_ERR(e));
		assoc_array_insert_set_object(e, &extra);
		assoc_array_cancel_edit(e);
		EXPECT_EQ(shape(), before);
	}
	assoc_array_edit *e = assoc_array_delete(&array, &ops, model.begin()->second->key);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_cancel_edit(e);
	e = assoc_array_clear(&array, &ops);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_cancel_edit(e);
	EXPECT_EQ(shape(), before);
	EXPECT_EQ(slab_host_live_objects(), live);
	EXPECT_EQ(freed_objects.load(), 0);
	check();
}

TEST_F(AssocArray, InsertWithNullObjectThenSetObject)
{
	Obj *o = make({ 3, 3 }, 1);
	// The key is passed separately, so the edit can be prepared before there is an object. The
	// object has to be set before the edit is applied.
	assoc_array_edit *e = assoc_array_insert(&array, &ops, o->key, nullptr);
	ASSERT_FALSE(IS_ERR(e));
	assoc_array_insert_set_object(e, o);
	assoc_array_apply_edit(e);
	model[{ 3, 3 }] = o;
	check();
}

struct FailCase {
	const char *name;
	std::vector<Key> setup;
	/* The operation; returns the edit (or null) or an error pointer. */
	std::function<long(assoc_array *, Obj *)> op;
	bool installs = false; /* the operation puts the object into the array */
};

// Takes a reference just for objects it accepts. If the collection then fails, these references
// must be dropped again, which the failure test checks.
bool keep_odd(void *o, void *)
{
	if (!(((Obj *)o)->id & 1))
		return false;
	((Obj *)o)->refs++;
	return true;
}

class AllocFailure : public AssocArray, public ::testing::WithParamInterface<FailCase> {};

TEST_P(AllocFailure, LeavesArrayUnchanged)
{
	for (const Key &k : GetParam().setup)
		ins(k);
	rcu_barrier();
	auto before = shape();
	long live = slab_host_live_objects();
	int failures = 0;
	bool done = false;
	// Allows n allocations before one fails, starting with 0, so each allocation of the operation
	// fails in turn. The loop ends with the first attempt that gets all it needs.
	for (long n = 0; n < 20 && !done; n++) {
		Obj *o = make({ 0x5a5a5a5a5a5a5a5aUL ^ (1UL << 17), 0x0123456789abcdefUL }, 1000);
		long r;
		{
			// The inner block limits the injected failure to the operation itself. Creating the
			// object before it and the checks after it are not affected.
			SlabHostFailAfter fail(n);
			r = GetParam().op(&array, o);
		}
		if (r == -ENOMEM) {
			failures++;
			// A failed insert does not take over the object, so it still belongs to the test.
			delete o;
			rcu_barrier();
			EXPECT_EQ(shape(), before) << "after " << n << " allocations";
			EXPECT_EQ(slab_host_live_objects(), live);
			EXPECT_EQ(destroyed_objects.load(), 0);
			for (auto &kv : model)
				EXPECT_EQ(kv.second->refs.load(), 1) << "reference taken by the gc not dropped";
			continue;
		}
		ASSERT_GE(r, 0);
		// Zero means there is nothing to apply, as with the garbage collector, which has already
		// done its work when it returns.
		if (r > 0)
			assoc_array_apply_edit((assoc_array_edit *)r);
		if (!GetParam().installs)
			delete o;
		done = true;
	}
	EXPECT_TRUE(done);
	// Without a single failure the operation would not have allocated anything, and the case would
	// prove nothing.
	EXPECT_GT(failures, 0);
	rcu_barrier();
	// The walker is used alone, because the operation has changed the array and the model no
	// longer matches. Its pointers may refer to freed objects by now.
	Checker c{ &array, {} };
	c.run();
	model.clear(); /* destroy in TearDown releases what is left */
}

// Brings edits, null and error pointers into one number: positive for an edit, 0 for null and
// negative for an error.
long as_result(assoc_array_edit *e) { return IS_ERR(e) ? PTR_ERR(e) : (long)e; }

/* The insert cases hand their object to the array. */
long insert_op(assoc_array *a, Obj *o) { return as_result(assoc_array_insert(a, &ops, o->key, o)); }

INSTANTIATE_TEST_SUITE_P(
	Ops, AllocFailure,
	::testing::Values(
		FailCase{ "InsertEmpty", {}, insert_op, true },
		FailCase{ "InsertSplit",
			  [] { std::vector<Key> v; for (unsigned long i = 0; i < 16; i++) v.push_back({ i << 17 | 2, 0 }); return v; }(),
			  insert_op, true },
		FailCase{ "InsertShortcutSplit", sharing(17, 16), insert_op, true },
		FailCase{ "InsertMidShortcut", sharing(40), insert_op, true },
		FailCase{ "DeleteCollapse", sharing(40),
			  [](assoc_array *a, Obj *o) {
				  // Key 16 is the one that did not fit into a single node. Removing it leaves 16
				  // leaves, so the branch can collapse, and that needs a new node.
				  auto k = sharing(40)[16];
				  unsigned long key[2] = { k.first, k.second };
				  return as_result(assoc_array_delete(a, &ops, key));
			  } },
		FailCase{ "Clear", sharing(40),
			  [](assoc_array *a, Obj *o) {
				  return as_result(assoc_array_clear(a, &ops));
			  } },
		FailCase{ "Gc", sharing(40, 40),
			  [](assoc_array *a, Obj *o) {
				  // Returns a plain status rather than an edit, so success is 0 and nothing is
				  // applied afterwards.
				  return (long)assoc_array_gc(a, &ops, keep_odd, nullptr);
			  } }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(AssocArray, ClearFreesEveryLeafAfterGracePeriod)
{
	// Clearing an empty array gives null, neither an edit nor an error.
	EXPECT_EQ(assoc_array_clear(&array, &ops), nullptr);
	for (const Key &k : sharing(24, 60))
		ins(k);
	assoc_array_edit *e = assoc_array_clear(&array, &ops);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_apply_edit(e);
	// The tree is empty as soon as the edit is applied, but the 60 references are counted just
	// after the barrier.
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.nr_leaves_on_tree, 0UL);
	rcu_barrier();
	EXPECT_EQ(freed_objects.load(), 60);
	model.clear();
}

struct GcCase {
	const char *name;
	std::vector<Key> keys;
	int keep_mod; /* keep objects whose id % keep_mod == 0; 0 keeps nothing */
	bool shortcut_after;
};

struct GcData {
	int keep_mod;
	int calls;
};

bool gc_keep(void *o, void *d)
{
	auto *g = (GcData *)d;
	g->calls++;
	// keep_mod is tested first, as 0 would otherwise be used as a divisor.
	if (!g->keep_mod || ((Obj *)o)->id % g->keep_mod)
		return false;
	((Obj *)o)->refs++;
	return true;
}

class Gc : public AssocArray, public ::testing::WithParamInterface<GcCase> {};

TEST_P(Gc, KeepsAcceptedLeavesAndTightensTree)
{
	const GcCase &c = GetParam();
	for (const Key &k : c.keys)
		ins(k);
	size_t n = model.size();
	// Worked out before the collection, since rejected objects may be destroyed by it and their
	// ids could not be read afterwards.
	std::map<Key, Obj *> kept;
	for (auto &kv : model)
		if (c.keep_mod && kv.second->id % c.keep_mod == 0)
			kept.insert(kv);
	GcData d{ c.keep_mod, 0 };
	ASSERT_EQ(assoc_array_gc(&array, &ops, gc_keep, &d), 0);
	EXPECT_EQ((size_t)d.calls, n);
	rcu_barrier();
	// Kept objects are released too, because the old tree gives up its reference while the new one
	// holds its own. Keeping every second of 40 gives 40 releases and 20 destroyed objects.
	EXPECT_EQ((size_t)freed_objects.load(), n) << "every old leaf is released once";
	EXPECT_EQ((size_t)destroyed_objects.load(), n - kept.size());
	model = kept;
	check();
	// Unlike deleting the last leaf, a collection that rejects everything leaves an empty root
	// node.
	if (c.keep_mod == 0) {
		ASSERT_TRUE(array.root && assoc_array_ptr_is_node(array.root));
		for (assoc_array_ptr *p : root_node()->slots)
			EXPECT_EQ(p, nullptr);
	}
	// What decides is whether the survivors fit into one node: 20 of 40 exceed 16 slots and keep
	// the shortcut, while 8 of 40 fold into a single root node.
	if (c.shortcut_after)
		EXPECT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	else if (array.root)
		EXPECT_TRUE(assoc_array_ptr_is_node(array.root));
	/* the tightened tree still takes changes */
	ins({ 0x99, 0x99 });
	check();
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Gc,
	::testing::Values(GcCase{ "KeepNothing", sharing(40, 40), 0, false },
			  GcCase{ "KeepNothingFlat", sharing(4, 10), 0, false },
			  GcCase{ "KeepHalfStillShared", sharing(40, 40), 2, true },
			  GcCase{ "KeepFewFoldsIntoOneNode", sharing(40, 40), 5, false },
			  GcCase{ "KeepAll", sharing(40, 40), 1, true }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(AssocArray, IterateStopsAtFirstNonZeroResult)
{
	for (const Key &k : sharing(12, 50))
		ins(k);
	struct Stop {
		int calls;
		int stop_at;
	} s{ 0, 20 };
	rcu_read_lock();
	int r = assoc_array_iterate(
		&array,
		[](const void *, void *d) {
			auto *st = (Stop *)d;
			// The twentieth call returns -7, which must end the walk and be passed through,
			// although 50 leaves are present.
			return ++st->calls == st->stop_at ? -7 : 0;
		},
		&s);
	rcu_read_unlock();
	EXPECT_EQ(r, -7);
	EXPECT_EQ(s.calls, 20);
	assoc_array empty = ASSOC_ARRAY_INIT;
	// No leaf means no callback, so the null data pointer is not touched.
	EXPECT_EQ(assoc_array_iterate(&empty, count_iter, nullptr), 0);
}

} // namespace

namespace {

/*
 * Readers look up and iterate under RCU alone while one writer inserts,
 * deletes, replaces and garbage-collects around them: every stable object
 * must be found, and seen exactly once per iteration; nothing else may be
 * seen twice. Use after free of unlinked memory shows up under ASan.
 */
int stress_iter(const void *o, void *d)
{
	auto *seen = (std::vector<int> *)d;
	int id = ((const Obj *)o)->id;
	// Ids index the reader's own vector, so no locking is needed. An id outside it is ignored
	// rather than written.
	if (id >= 0 && (size_t)id < seen->size())
		(*seen)[id]++;
	return 0;
}

bool stress_keep_all(void *o, void *)
{
	((Obj *)o)->refs++;
	return true;
}

TEST_F(AssocArray, StressReadersAgainstWriter)
{
	std::mt19937_64 rng(7);
	auto gen = [&]() {
		unsigned long g = rng() % 4;
		return Key{ g * 0x1111111111UL | ((rng() & 0xff) << (16 + 8 * g)), rng() % 2 };
	};
	std::vector<Key> stable, vol;
	std::map<Key, int> ids;
	// The generator can yield 1280 distinct keys, so collecting 600 of them comes to an end.
	while (ids.size() < 600) {
		Key k = gen();
		if (ids.count(k))
			continue;
		// The right side is evaluated before the entry is created, so ids run from 0 to 599. Keys
		// go to the two lists in turn, 300 each.
		ids[k] = (int)ids.size();
		(ids.size() % 2 ? stable : vol).push_back(k);
	}
	// A replacement gets the same id as its predecessor, so readers can track a key by id across
	// replacements. The model is used by the writer alone, and ids is no longer changed once the
	// readers run.
	auto insert_id = [&](const Key &k) {
		Obj *o = make(k, ids[k]);
		assoc_array_edit *e = assoc_array_insert(&array, &ops, o->key, o);
		ASSERT_FALSE(IS_ERR(e));
		assoc_array_apply_edit(e);
		model[k] = o;
	};
	for (const Key &k : stable)
		insert_id(k);

	std::atomic<bool> stop{ false };
	std::atomic<long> lost{ 0 }, duplicated{ 0 }, wrong{ 0 }, passes{ 0 };
	auto reader = [&]() {
		std::vector<int> seen(ids.size());
		while (!stop.load()) {
			std::fill(seen.begin(), seen.end(), 0);
			// One read section covers the lookups and the walk. An object that the writer replaces
			// meanwhile stays readable until the section ends.
			rcu_read_lock();
			for (const Key &k : stable) {
				unsigned long key[2] = { k.first, k.second };
				auto *o = (const Obj *)assoc_array_find(&array, &ops, key);
				if (!o)
					lost++;
				else if (o->key[0] != k.first || o->key[1] != k.second)
					wrong++;
			}
			assoc_array_iterate(&array, stress_iter, &seen);
			rcu_read_unlock();
			/*
			 * A walk that spans edits may meet a leaf twice (it can be
			 * moved into a slot the walk has yet to reach); it must never
			 * miss one that stayed in the array.
			 */
			for (const Key &k : stable)
				if (!seen[ids[k]])
					lost++;
			passes++;
		}
	};
	std::vector<std::thread> readers;
	for (int i = 0; i < 3; i++)
		readers.emplace_back(reader);

	for (int op = 0; op < 30000; op++) {
		const Key &k = vol[rng() % vol.size()];
		// Gives 30 collections in 30000 operations. Stable keys are replaced but not deleted, so
		// readers may demand them at any moment, while the other keys are switched in and out.
		if (op % 1000 == 999) {
			ASSERT_EQ(assoc_array_gc(&array, &ops, stress_keep_all, nullptr), 0);
		} else if (op % 7 == 0) {
			insert_id(stable[rng() % stable.size()]); /* replacement */
		} else if (model.count(k)) {
			del(k);
		} else {
			insert_id(k);
		}
	}
	// The writer may finish early, so the test waits until the readers have completed ten passes
	// between them.
	while (passes.load() < 10)
		std::this_thread::yield();
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(lost.load(), 0);
	EXPECT_EQ(wrong.load(), 0);

	/* With no edit in flight, a walk meets every leaf exactly once. */
	std::vector<int> seen(ids.size());
	rcu_read_lock();
	assoc_array_iterate(&array, stress_iter, &seen);
	rcu_read_unlock();
	// Expects 1 for keys still in the model and 0 for deleted ones, so a leftover leaf is counted
	// here as well as a repeated one.
	for (const auto &[k, id] : ids)
		if (seen[id] != (model.count(k) ? 1 : 0))
			duplicated++;
	EXPECT_EQ(duplicated.load(), 0);
	check();
}

} // namespace
