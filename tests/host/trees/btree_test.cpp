/*
 * B+ trees: splitting and bound lowering on insertion, merging on removal,
 * the previous-key walk, visitors and tree merges, against a std::map model
 * for one- and two-long keys, with allocation failures and leak checks.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/btree.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

namespace {

struct BtreeEnv : ::testing::Environment {
	void SetUp() override { btree_module_init(); }
};
// The variable exists only to register the environment during static initialisation, before any
// test runs; gtest owns and deletes the object.
[[maybe_unused]] auto *env = ::testing::AddGlobalTestEnvironment(new BtreeEnv);

// The + 1 keeps val(0) at 16 instead of null, because a null result from the tree means that the
// key is absent.
void *val(unsigned long n) { return (void *)((n + 1) * 16); }

using Key = std::vector<unsigned long>; /* first long most significant */

// Pairs a tree with a std::map that holds what the tree should contain. Changes made through
// insert() and remove() reach both; a test that calls the btree functions directly must update the
// model itself before check().
struct Fixture {
	struct btree_head head;
	struct btree_geo *geo;
	std::map<Key, void *> model;
	long live_before;
	bool check_leaks;

	explicit Fixture(struct btree_geo *g, bool leaks = true) : geo(g), check_leaks(leaks)
	{
		live_before = slab_host_live_objects();
		EXPECT_EQ(btree_init(&head), 0);
	}
	// The order matters: the grim visitor hands back the nodes, btree_destroy then releases what
	// btree_init set up, and only after both can the object count match the starting one.
	~Fixture()
	{
		btree_grim_visitor(&head, geo, 0, nullptr, nullptr);
		btree_destroy(&head);
		if (check_leaks)
			EXPECT_EQ(slab_host_live_objects(), live_before) << "nodes leaked";
	}
	int insert(Key k, void *v, gfp_t gfp = GFP_KERNEL)
	{
		// The model changes only on success, so check() after a refused insertion proves that the
		// tree kept its old content.
		int err = btree_insert(&head, geo, k.data(), v, gfp);
		if (!err)
			model[k] = v;
		return err;
	}
	void *remove(Key k)
	{
		// The model forgets the entry first, so a caller that wants to compare the returned value
		// must read it from the model beforehand.
		model.erase(k);
		return btree_remove(&head, geo, k.data());
	}
	/* Every entry, in the visitor's (descending) order. */
	std::vector<std::pair<Key, void *>> visit()
	{
		struct Ctx {
			int keylen;
			std::vector<std::pair<Key, void *>> out;
		} ctx{ geo->keylen, {} };
		// The callback has no captures so that it can be a plain function pointer, and its state
		// travels through the opaque word. It ignores the last argument, so the 1 passed there is
		// never dereferenced.
		size_t n = btree_visitor(&head, geo, (unsigned long)&ctx,
			[](void *elem, unsigned long opaque, unsigned long *key, size_t index, void *) {
				auto *c = (Ctx *)opaque;
				EXPECT_EQ(index, c->out.size());
				c->out.push_back({ Key(key, key + c->keylen), elem });
			}, (void *)1);
		EXPECT_EQ(n, ctx.out.size());
		return ctx.out;
	}
	void check()
	{
		// Reversing the map gives the visitor's descending order. Vectors compare element by
		// element, which matches keys whose first long is the most significant.
		std::vector<std::pair<Key, void *>> want(model.rbegin(), model.rend());
		EXPECT_EQ(visit(), want);
		for (auto &kv : model) {
			Key k = kv.first;
			EXPECT_EQ(btree_lookup(&head, geo, k.data()), kv.second);
		}
	}
};

// A node stores its key longs first and its pointers after them: with eight one-long keys, pointer
// 0 is at index 8. The result is a leaf only while the tree has height 2.
unsigned long *leaf_of_root(struct btree_head *h, struct btree_geo *g, int i)
{
	return (unsigned long *)h->node[g->no_longs + i];
}

// Counts the pointers up to the first null one, relying on the used entries being packed at the
// front.
int fill(unsigned long *node, struct btree_geo *g)
{
	int i = 0;
	while (i < g->no_pairs && node[g->no_longs + i])
		i++;
	return i;
}

TEST(Btree, NinthKeySplitsRootLeaf)
{
	Fixture f(&btree_geo64);
	for (unsigned long k = 1; k <= 8; k++)
		ASSERT_EQ(f.insert({ k * 10 }, val(k)), 0);
	EXPECT_EQ(f.head.height, 1);
	// Entries run from large to small, so child 0 gets 90 down to 50 and child 1 gets 40 down to
	// 10. The root keeps the smallest key of each child as its bound, hence node[1] is 10.
	ASSERT_EQ(f.insert({ 90 }, val(9)), 0);
	EXPECT_EQ(f.head.height, 2);
	EXPECT_EQ(fill(f.head.node, f.geo), 2);
	EXPECT_EQ(fill(leaf_of_root(&f.head, f.geo, 0), f.geo), 5) << "the larger keys, with the new one";
	EXPECT_EQ(fill(leaf_of_root(&f.head, f.geo, 1), f.geo), 4);
	f.check();

	/* A key below everything lowers the last bound on its path. */
	EXPECT_EQ(f.head.node[1], 10UL);
	ASSERT_EQ(f.insert({ 3 }, val(0)), 0);
	EXPECT_EQ(f.head.node[1], 3UL);
	f.check();
}

TEST(Btree, EmptyAndAbsentKeys)
{
	Fixture f(&btree_geo64);
	unsigned long k[1] = { 0 };
	EXPECT_EQ(btree_visitor(&f.head, f.geo, 0, [](void *, unsigned long, unsigned long *, size_t, void *) {
			  ADD_FAILURE() << "adapter called on an empty tree";
		  }, (void *)1), 0u);
	EXPECT_EQ(btree_last(&f.head, f.geo, k), nullptr);
	EXPECT_EQ(btree_remove(&f.head, f.geo, k), nullptr);
	EXPECT_EQ(btree_update(&f.head, f.geo, k, val(1)), -ENOENT);

	for (unsigned long i = 1; i <= 5; i++)
		ASSERT_EQ(f.insert({ i }, val(i)), 0);
	for (unsigned long i = 1; i <= 5; i++)
		EXPECT_EQ(f.remove({ i }), val(i));
	EXPECT_EQ(f.head.height, 1) << "an empty root leaf stays";
	EXPECT_EQ(btree_last(&f.head, f.geo, k), nullptr);
	k[0] = 3;
	EXPECT_EQ(btree_lookup(&f.head, f.geo, k), nullptr);
	/* Key zero must not match the empty entries' zero keys. */
	k[0] = 0;
	EXPECT_EQ(btree_remove(&f.head, f.geo, k), nullptr);
	EXPECT_EQ(btree_lookup(&f.head, f.geo, k), nullptr);
	// With one real entry the other slots of the leaf are still zero, so key 0 must be told apart
	// from an unused slot; key 8 then tries the side above the only entry.
	ASSERT_EQ(f.insert({ 7 }, val(7)), 0);
	EXPECT_EQ(btree_remove(&f.head, f.geo, k), nullptr);
	k[0] = 8;
	EXPECT_EQ(btree_remove(&f.head, f.geo, k), nullptr);
	f.check();
	k[0] = 7;
	EXPECT_EQ(btree_update(&f.head, f.geo, k, val(70)), 0);
	// btree_update was called past the fixture, so the model is changed by hand.
	f.model[{ 7 }] = val(70);
	f.check();
}

TEST(Btree, GetPrev)
{
	Fixture f(&btree_geo64);
	std::vector<unsigned long> keys;
	for (unsigned long k = 0; k < 200; k++)
		keys.push_back(k * 7 + 5);
	for (unsigned long k : keys)
		ASSERT_EQ(f.insert({ k }, val(k)), 0);
	// Below three levels the search for a previous key would have fewer subtree borders to cross,
	// and the cases would prove less.
	ASSERT_GE(f.head.height, 3);
	struct Case {
		unsigned long key;
		bool found;
		unsigned long want;
	};
	// The stored keys are 5, 12, 19 and so on up to 1398. The match is strictly smaller: 12 yields
	// 5, and 5 yields nothing.
	const Case cases[] = {
		{ 0, false, 0 },  { 5, false, 0 }, { 6, true, 5 }, { 12, true, 5 },
		{ 13, true, 12 }, { ~0UL, true, 199 * 7 + 5 }, { 3, false, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		// The key is both input and output: on success it is overwritten with the key found, which
		// lets the walk below feed it straight back in.
		unsigned long k[1] = { c.key };
		void *v = btree_get_prev(&f.head, f.geo, k);
		EXPECT_EQ(v != nullptr, c.found);
		if (c.found) {
			EXPECT_EQ(k[0], c.want);
			EXPECT_EQ(v, val(c.want));
		}
	}
	/* Walking down from the top visits every key once. */
	unsigned long k[1];
	void *v = btree_last(&f.head, f.geo, k);
	std::vector<unsigned long> walked;
	while (v) {
		walked.push_back(k[0]);
		v = btree_get_prev(&f.head, f.geo, k);
	}
	EXPECT_EQ(walked, std::vector<unsigned long>(keys.rbegin(), keys.rend()));
}

TEST(Btree, RandomAgainstMapBothGeometries)
{
	for (struct btree_geo *geo : { &btree_geo64, &btree_geo128 }) {
		SCOPED_TRACE(geo->keylen);
		Fixture f(geo);
		// A fixed seed for each geometry makes a failing run repeatable.
		std::mt19937_64 rng(geo->keylen);
		for (int op = 0; op < 3000; op++) {
			Key k(geo->keylen);
			for (auto &x : k)
				x = rng() % 40;
			if (f.model.count(k)) {
				// Read before f.remove(), which erases the model's entry.
				void *want = f.model[k];
				EXPECT_EQ(f.remove(k), want);
			} else {
				ASSERT_EQ(f.insert(k, val(op)), 0);
			}
			if (op % 100 == 0)
				f.check();
			// EXPECT failures do not stop a test, so this ends the run at the first mismatch
			// instead of repeating it thousands of times.
			if (HasFailure())
				return;
		}
		f.check();
		// Loops over a copy, since f.remove() erases from the model and would invalidate the
		// iterator in use.
		for (auto kv : std::map<Key, void *>(f.model))
			EXPECT_EQ(f.remove(kv.first), kv.second);
		EXPECT_LE(f.head.height, 1);
	}
}

TEST(Btree, InsertFailureLeavesContent)
{
	Fixture f(&btree_geo64);
	for (unsigned long k = 0; k < 64; k++)
		ASSERT_EQ(f.insert({ k * 2 }, val(k)), 0);
	for (long budget = 0; budget < 4; budget++) {
		SCOPED_TRACE(budget);
		int err;
		{
			SlabHostFailAfter fail(budget);
			/* A sleeping insert would wait in the node pool for memory to come back. */
			err = f.insert({ 1000 + (unsigned long)budget }, val(1), GFP_NOWAIT);
		}
		// Both results are right: an insertion into a leaf with room may need no new node, and a
		// large enough budget covers a split. The check after it runs with allocation working
		// again.
		EXPECT_TRUE(err == 0 || err == -ENOMEM);
		f.check();
	}
}

TEST(Btree, MergeAndGrimVisitor)
{
	/* Nodes move between the trees: count leaks over all three together. */
	long live_before = slab_host_live_objects();
	{
	// The inner block ends before the final count, so all three trees are destroyed by then.
	Fixture a(&btree_geo64, false), b(&btree_geo64, false), empty(&btree_geo64, false);
	// Even keys go to a and odd ones to b, so the merge has to interleave them and meets no
	// duplicate.
	for (unsigned long k = 0; k < 50; k++) {
		ASSERT_EQ(a.insert({ k * 2 }, val(k)), 0);
		ASSERT_EQ(b.insert({ k * 2 + 1 }, val(k + 100)), 0);
	}
	ASSERT_EQ(btree_merge(&a.head, &b.head, a.geo, GFP_KERNEL), 0);
	a.model.insert(b.model.begin(), b.model.end());
	b.model.clear();
	a.check();
	b.check();
	EXPECT_EQ(btree_visitor(&b.head, b.geo, 0, nullptr, nullptr), 0u);

	/* An empty target takes the victim's nodes as they are. */
	ASSERT_EQ(btree_merge(&empty.head, &a.head, a.geo, GFP_KERNEL), 0);
	// The victim must let go of the nodes, or its destructor would hand them back a second time.
	EXPECT_EQ(a.head.node, nullptr);
	EXPECT_EQ(a.head.height, 0);
	empty.model = a.model;
	a.model.clear();
	empty.check();

	/* The grim visitor sees every entry and hands back every node. */
	size_t n = btree_grim_visitor(&empty.head, empty.geo, 0, nullptr, nullptr);
	EXPECT_EQ(n, 100u);
	EXPECT_EQ(empty.head.node, nullptr);
	empty.model.clear();
	}
	EXPECT_EQ(slab_host_live_objects(), live_before) << "nodes leaked";
}

TEST(Btree, Adapters)
{
	Fixture f(&btree_geo128);
	ASSERT_EQ(f.insert({ 1, 2 }, val(1)), 0);
	ASSERT_EQ(f.insert({ 3, 4 }, val(2)), 0);
	// Static because the callback cannot capture, and cleared so that a repeated run starts empty.
	static std::vector<std::pair<unsigned long, unsigned long>> seen;
	seen.clear();
	// The callback itself goes in as the last argument, and visitor128 turns the raw key into two
	// u64 values before calling it.
	visitor128_t cb = [](void *, unsigned long, u64 k1, u64 k2, size_t) { seen.push_back({ k1, k2 }); };
	EXPECT_EQ(btree_visitor(&f.head, f.geo, 0, visitor128, (void *)cb), 2u);
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{ { 3, 4 }, { 1, 2 } }));

	Fixture g(&btree_geo32);
	ASSERT_EQ(g.insert({ 0x1234567890UL }, val(1)), 0);
	static u32 seen32;
	visitor32_t cb32 = [](void *, unsigned long, u32 k, size_t) { seen32 = k; };
	EXPECT_EQ(btree_visitor(&g.head, g.geo, 0, visitor32, (void *)cb32), 1u);
	// The 32-bit adapter passes on only the low half of the stored long: 0x1234567890 arrives as
	// 0x34567890.
	EXPECT_EQ(seen32, 0x34567890u);
}

} // namespace
