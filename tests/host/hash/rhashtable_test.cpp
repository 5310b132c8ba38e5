/* Hash table set-up, hashes, the fast and slow paths, list tables and walks. */
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "hash_fakes.h"

namespace {

// Ignores the key, its length and the seed, so all entries land in one bucket's chain and even a
// rehash with a new seed cannot spread them.
u32 constant_hash(const void *, u32, u32) { return 0; }
// The cast binds to the key before the multiplication, so the product wraps as unsigned 32-bit
// arithmetic instead of overflowing an int; the seed is mixed in last. With seed 0, key 1 gives
// 2654435761 and key 2 wraps to 1013904226.
u32 obj_hash(const void *obj, u32, u32 seed) { return (u32)((const Obj *)obj)->key * 2654435761u ^ seed; }
// Returns 0 for a match and 1 for a difference, the sense of memcmp and not of a predicate. The
// key in arg must point to an int.
int obj_cmp(rhashtable_compare_arg *arg, const void *obj)
{
	return *(const int *)arg->key != ((const Obj *)obj)->key;
}

TEST(RhashtableInit, ValidatesAndNormalisesParameters)
{
	struct Case {
		const char *name;
		rhashtable_params p;
		int rc;
		// Rows that expect -EINVAL leave these fields zero, and they are not read. A hint is
		// scaled by 4/3 and rounded up to a power of two, then raised to the minimum size: hint 2
		// gives 2, then 16 with min_size 16. Without a hint the minimum does not raise the first
		// table, so a min_size of 2^31 still starts with 64 buckets.
		unsigned int size, min_size, max_size, max_entries, elasticity, locks_mul;
	} cases[] = {
		{ "no key and no object hash", { .key_len = 0 }, -EINVAL },
		{ "object hash without compare", { .key_len = 4, .obj_hashfn = obj_hash }, -EINVAL },
		{ "nulls base inside the reserved range", { .key_len = 4, .nulls_base = 5 }, -EINVAL },
		{ "nulls base just below 2^27", { .key_len = 4, .nulls_base = (1u << 27) - 1 }, -EINVAL },
		{ "nulls base 2^27", { .key_len = 4, .nulls_base = 1u << 27 }, 0, 64, 4, 0, 0, 16, 32 },
		{ "defaults", { .key_len = 4 }, 0, 64, 4, 0, 0, 16, 32 },
		{ "hint 100 -> 133 -> 256", { .nelem_hint = 100, .key_len = 4 }, 0, 256, 4, 0, 0, 16, 32 },
		{ "hint below min size", { .nelem_hint = 2, .key_len = 4, .min_size = 16 }, 0, 16, 16, 0, 0, 16, 32 },
		{ "min size 3 -> 4", { .key_len = 4, .min_size = 3 }, 0, 64, 4, 0, 0, 16, 32 },
		{ "max size 100 -> 64, entries 2 x", { .key_len = 4, .max_size = 100 }, 0, 64, 4, 64, 128, 16, 32 },
		{ "entries rounded down", { .key_len = 4, .insecure_max_entries = 100 }, 0, 64, 4, 0, 64, 16, 32 },
		{ "insecure elasticity", { .key_len = 4, .insecure_elasticity = true }, 0, 64, 4, 0, 0, 0, 32 },
		{ "locks_mul 3 -> 4", { .key_len = 4, .locks_mul = 3 }, 0, 64, 4, 0, 0, 16, 4 },
		/* Past the largest power of two of 32 bits: that power, no endless rounding. */
		{ "min size past 2^31", { .key_len = 4, .min_size = (1u << 31) + 1 }, 0, 64, 1u << 31, 0, 0, 16, 32 },
		{ "locks_mul past 2^31", { .key_len = 4, .locks_mul = ~0u }, 0, 64, 4, 0, 0, 16, 1u << 31 },
		{ "object hash with compare", { .obj_hashfn = obj_hash, .obj_cmpfn = obj_cmp }, 0, 64, 4, 0, 0, 16, 32 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		rhashtable ht;
		ASSERT_EQ(rhashtable_init(&ht, &c.p), c.rc);
		// A refused init leaves no table behind, so such a row must skip both the reads through
		// ht.tbl and the destroy.
		if (c.rc)
			continue;
		EXPECT_EQ(ht.tbl->size, c.size);
		EXPECT_EQ(ht.p.min_size, c.min_size);
		EXPECT_EQ(ht.p.max_size, c.max_size);
		EXPECT_EQ(ht.p.insecure_max_entries, c.max_entries);
		EXPECT_EQ(ht.elasticity, c.elasticity);
		EXPECT_EQ(ht.p.locks_mul, c.locks_mul);
		// An empty bucket holds a marker built from its own index and the nulls base, not a null
		// pointer, so each bucket has its own expected value.
		for (unsigned int i = 0; i < ht.tbl->size; i++)
			ASSERT_EQ(ht.tbl->buckets[i], rht_nulls_marker(&ht, i));
		rhashtable_destroy(&ht);
	}
}

/* The depth of bottom-half sections seen by the compare callback, which runs under the bucket lock. */
int bh_depth_in_cmp = -1;
int bh_depth_cmp(rhashtable_compare_arg *arg, const void *obj)
{
	// Keeps the depth of the latest call, read on the thread that runs the compare. The starting
	// value of -1 makes a callback that never ran fail the check, just as a depth of 0 does.
	bh_depth_in_cmp = hash_bh_depth;
	return *(const int *)arg->key != ((const Obj *)obj)->key;
}

/* Writers hold a bucket lock with bottom halves disabled, and leave them enabled again. */
TEST(RhashtableLocks, BucketLocksDisableBottomHalves)
{
	// The fast functions take the parameters as an argument, so this changed copy has to go to
	// init and to every later call; passing OBJ_PARAMS there would hash and compare differently
	// from the table.
	rhashtable_params p = OBJ_PARAMS;
	p.hashfn = constant_hash; /* one chain: the second insertion compares with the first */
	p.obj_cmpfn = bh_depth_cmp;
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Obj a{ 1, {}, 0 }, b{ 2, {}, 0 };
	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &a.node, p), 0);
	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &b.node, p), 0);
	EXPECT_EQ(bh_depth_in_cmp, 1);
	EXPECT_EQ(hash_bh_depth, 0);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &a.node, p), 0);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &b.node, p), 0);
	EXPECT_EQ(hash_bh_depth, 0);
	rhashtable_destroy(&ht);
}

// A key length divisible by four selects the word hash, and ht.key_len then counts 32-bit words:
// 12 bytes become 3. Other lengths stay in bytes, so 6 remains 6.
TEST(RhashtableInit, KeyLengthChoosesTheHash)
{
	struct Case {
		unsigned int key_len;
		bool word_hash;
		unsigned int hashed_len;
	} cases[] = { { 4, true, 1 }, { 8, true, 2 }, { 12, true, 3 }, { 6, false, 6 }, { 1, false, 1 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.key_len);
		rhashtable_params p = { .key_len = c.key_len };
		rhashtable ht;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(ht.key_len, c.hashed_len);
		EXPECT_EQ(ht.p.hashfn == rhashtable_jhash2, c.word_hash);
		/* Either way the table hashes a key as jhash over its bytes would. */
		unsigned char key[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
		// The two lengths differ on purpose: the table's hash takes its own unit, words or bytes,
		// while jhash takes bytes.
		EXPECT_EQ(ht.p.hashfn(key, ht.key_len, 77), jhash(key, c.key_len, 77));
		rhashtable_destroy(&ht);
	}
}

TEST(RhashtableInit, BucketLocksAreStripedAndBounded)
{
	/* Eight host processors x 32 = 256 locks, but never above half the buckets. */
	struct Case {
		rhashtable_params p;
		// A hint of 10000 scales to 13333 and so to 16384 buckets; half of that is far above 256,
		// so the processor count decides. Hint 1 with min_size 4 gives 4 buckets and therefore 2
		// locks.
		unsigned int locks;
	} cases[] = {
		{ { .key_len = 4 }, 32 },
		{ { .nelem_hint = 10000, .key_len = 4 }, 256 },
		{ { .nelem_hint = 10000, .key_len = 4, .locks_mul = 1 }, 8 },
		{ { .nelem_hint = 1, .key_len = 4, .min_size = 4 }, 2 },
		/* Eight x 2^29 is 2^32: still bounded by half the buckets, not wrapped to one lock. */
		{ { .key_len = 4, .locks_mul = 1u << 29 }, 32 },
		{ { .key_len = 4, .locks_mul = ~0u }, 32 },
	};
	for (const Case &c : cases) {
		rhashtable ht;
		ASSERT_EQ(rhashtable_init(&ht, &c.p), 0);
		// The mask is the lock count minus one, which works as a mask because the count is a power
		// of two.
		EXPECT_EQ(ht.tbl->locks_mask + 1, c.locks);
		rhashtable_destroy(&ht);
	}
}

TEST(RhashtableInit, NoMemoryForTheFirstTable)
{
	rhashtable_params p = { .key_len = 4 };
	rhashtable ht;
	long live = slab_host_live_objects();
	for (long n : { 0L, 1L }) { /* the table, then its locks */
		// With 0 the first allocation fails; with 1 the table is allocated and its lock array
		// fails, so init has to give the table back. The live object count below checks that.
		SlabHostFailAfter fail(n);
		EXPECT_EQ(rhashtable_init(&ht, &p), -ENOMEM);
	}
	EXPECT_EQ(slab_host_live_objects(), live);
}

// The same base of 2^27 is accepted for a plain table, so the refusal here comes from the list
// form alone.
TEST(RhashtableInit, ListTableRefusesANullsBase)
{
	rhltable hlt;
	rhashtable_params p = { .key_len = 4, .nulls_base = 1u << 27 };
	EXPECT_EQ(rhltable_init(&hlt, &p), -EINVAL);
	p.nulls_base = 0;
	ASSERT_EQ(rhltable_init(&hlt, &p), 0);
	EXPECT_TRUE(hlt.ht.rhlist);
	rhltable_destroy(&hlt);
}

TEST(Jhash, KnownValuesAndWordFormAgrees)
{
	const char *s = "Four score and seven years ago";
	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
	// Thirty bytes pass through two full 12-byte rounds and leave a tail of 6, so both the loop
	// and the partial tail are covered.
	EXPECT_EQ(jhash(s, 30, 0), 0x17770551u);
	EXPECT_EQ(jhash(s, 30, 1), 0xcd628161u);

	u32 words[7] = { 0x01234567, 0x89abcdef, 7, 0, 0xffffffff, 42, 9 };
	// The lengths run from no words, through exactly one block of three, to two blocks and one
	// word over.
	for (u32 n = 0; n <= 7; n++)
		EXPECT_EQ(jhash2(words, n, 5), jhash(words, 4 * n, 5)) << n;
}

/* The one-word form hashes as the word forms do, for keys and seeds at the edges. */
TEST(Jhash, OneWordAgrees)
{
	const u32 values[] = { 0, 1, 0x0a000001, 0x80000000, 0xdeadbeef, 0xffffffff };
	for (u32 v : values)
		for (u32 seed : values) {
			EXPECT_EQ(jhash_1word(v, seed), jhash2(&v, 1, seed)) << v << " " << seed;
			EXPECT_EQ(jhash_1word(v, seed), jhash(&v, 4, seed)) << v << " " << seed;
		}
}

/* A table of Obj with its entries; destroyed at the end of the test. */
struct ObjTable : ::testing::Test {
	rhashtable ht;
	// The table links the nodes by address, so each Obj has its own allocation and stays put when
	// the vector grows. The objects also outlive the table, since members are destroyed after
	// TearDown.
	std::vector<std::unique_ptr<Obj>> objs;

	void SetUp() override
	{
		// The counter is global to the program; without the reset a warning from an earlier test
		// would fail this one.
		hash_warnings = 0;
		ASSERT_EQ(rhashtable_init(&ht, &OBJ_PARAMS), 0);
	}
	void TearDown() override
	{
		// Destroyed before the count is checked, so that warnings raised by the tear-down itself
		// are caught. The entries are not freed here; objs owns them.
		rhashtable_destroy(&ht);
		EXPECT_EQ(hash_warnings, 0);
	}
	// Only creates the object; the caller links it. Equal keys are allowed, which the tests of
	// duplicates rely on.
	Obj *make(int key, int value = 0)
	{
		objs.push_back(std::make_unique<Obj>(Obj{ key, {}, value }));
		return objs.back().get();
	}
	Obj *find(int key) { return (Obj *)rhashtable_lookup_fast(&ht, &key, OBJ_PARAMS); }
	// Looks up by key but removes by node address, so what is removed is the entry the lookup
	// found.
	int remove_key(int key)
	{
		Obj *o = find(key);
		return o ? rhashtable_remove_fast(&ht, &o->node, OBJ_PARAMS) : -ENOENT;
	}
};

TEST_F(ObjTable, InsertLookupRemove)
{
	// Forty entries stay below the 49 at which a table of 64 buckets grows, so these insertions
	// start no growth.
	for (int k = 0; k < 40; k++)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(k, k * 10)->node, OBJ_PARAMS), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), 40);
	for (int k = 0; k < 40; k++) {
		Obj *o = find(k);
		ASSERT_NE(o, nullptr) << k;
		EXPECT_EQ(o->value, k * 10);
	}
	EXPECT_EQ(find(40), nullptr);
	EXPECT_EQ(find(-1), nullptr);

	/* Equal key: refused, the first stays. */
	Obj *again = make(7, 999);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &again->node, OBJ_PARAMS), -EEXIST);
	EXPECT_EQ(find(7)->value, 70);
	EXPECT_EQ(atomic_read(&ht.nelems), 40);

	for (int k = 0; k < 40; k += 2)
		ASSERT_EQ(remove_key(k), 0);
	// Key 7 is still in the table, but this node was refused and never linked. Removal matches the
	// node, not the key, so it finds nothing.
	EXPECT_EQ(rhashtable_remove_fast(&ht, &again->node, OBJ_PARAMS), -ENOENT);
	for (int k = 0; k < 40; k++)
		EXPECT_EQ(find(k) != nullptr, k % 2 == 1) << k;
	EXPECT_EQ(atomic_read(&ht.nelems), 20);
	EXPECT_EQ(chain_entries(&ht, ht.tbl), 20u);
}

TEST_F(ObjTable, SlowPathReturnsTheExistingObject)
{
	Obj *first = make(5, 1), *second = make(5, 2);
	// The slow path returns null on success, the existing object when the key is already there,
	// and an error pointer on failure.
	ASSERT_EQ(rhashtable_insert_slow(&ht, &first->key, &first->node), nullptr);
	EXPECT_EQ(rhashtable_insert_slow(&ht, &second->key, &second->node), first);
	EXPECT_EQ(atomic_read(&ht.nelems), 1);
	EXPECT_EQ(chain_entries(&ht, ht.tbl), 1u);
	/* Without a key nothing is compared: both are linked. */
	EXPECT_EQ(rhashtable_insert_slow(&ht, nullptr, &second->node), nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 2);
}

TEST_F(ObjTable, EntriesMoveToTheRightChainEnds)
{
	// This insertion does not look for an equal key, so the distinct keys are what keep the
	// entries unique.
	for (int k = 0; k < 30; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->node, OBJ_PARAMS), 0);
	/* Every chain ends in its own bucket's marker. */
	for (unsigned int i = 0; i < ht.tbl->size; i++) {
		rhash_head *p = ht.tbl->buckets[i];
		while (!rht_is_a_nulls(p))
			p = p->next;
		// The marker tells a lookup which chain it finished in; one that was carried into another
		// chain by a moving entry can notice this and search again.
		EXPECT_EQ(p, rht_nulls_marker(&ht, i));
	}
}

TEST(RhashtableElasticity, LongChainsForceARehashAndInsertionsStillSucceed)
{
	/* Every key hashes alike: chains exceed the elasticity of 16. */
	for (bool insecure : { false, true }) {
		SCOPED_TRACE(insecure);
		rhashtable_params p = OBJ_PARAMS;
		p.hashfn = constant_hash;
		p.insecure_elasticity = insecure;
		p.automatic_shrinking = false;
		rhashtable ht;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		// Sized once and not grown afterwards, because the table keeps pointers into this array.
		std::vector<Obj> objs(40);
		int busy = 0;
		for (int k = 0; k < 40; k++) {
			objs[k].key = k;
			void *r = rhashtable_insert_slow(&ht, &objs[k].key, &objs[k].node);
			if (r == ERR_PTR(-EBUSY)) {
				/* The table that needs a new seed is still being filled. */
				busy++;
				// Waits for the worker to finish the rehash, after which the same node can be
				// offered again; the refused attempt did not link it.
				flush_workqueue(system_wq);
				r = rhashtable_insert_slow(&ht, &objs[k].key, &objs[k].node);
			}
			ASSERT_EQ(r, nullptr) << k;
		}
		// Without a chain limit no rehash is forced, so no insertion may be turned away, even with
		// all 40 entries in one chain.
		if (insecure)
			EXPECT_EQ(busy, 0);
		flush_workqueue(system_wq);
		for (int k = 0; k < 40; k++) {
			// Unlike rhashtable_lookup_fast, this lookup leaves the read-side section to its
			// caller. It must also get p, since OBJ_PARAMS would not use the constant hash.
			rcu_read_lock();
			EXPECT_EQ(rhashtable_lookup(&ht, &k, p), &objs[k]) << k;
			rcu_read_unlock();
		}
		EXPECT_EQ(atomic_read(&ht.nelems), 40);
		rhashtable_destroy(&ht);
	}
}

TEST(RhashtableObjHash, ObjectHashAndCompareAreUsed)
{
	// No key length is given, which init accepts because both object callbacks are present.
	rhashtable_params p = { .head_offset = offsetof(Obj, node), .obj_hashfn = obj_hash,
				.obj_cmpfn = obj_cmp };
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Obj a{ 3, {}, 0 }, b{ 3, {}, 1 }, c{ 4, {}, 2 };
	EXPECT_EQ(rhashtable_insert_slow(&ht, &a.key, &a.node), nullptr);
	EXPECT_EQ(rhashtable_insert_slow(&ht, &b.key, &b.node), &a);
	EXPECT_EQ(rhashtable_insert_slow(&ht, &c.key, &c.node), nullptr);
	/* Lookups by key need a key hash that agrees with the object hash. */
	rhashtable_params lp = p;
	// A lookup has only the key and cannot call obj_hash, so this must repeat its formula exactly
	// or the search goes to the wrong bucket.
	lp.hashfn = [](const void *key, u32, u32 seed) { return (u32)*(const int *)key * 2654435761u ^ seed; };
	int k = 4;
	rcu_read_lock();
	EXPECT_EQ(rhashtable_lookup(&ht, &k, lp), &c);
	rcu_read_unlock();
	rhashtable_destroy(&ht);
}

/* List tables */

struct DupTable : ::testing::Test {
	rhltable hlt;
	Dup d[8];

	void SetUp() override
	{
		ASSERT_EQ(rhltable_init(&hlt, &DUP_PARAMS), 0);
		// Ids 0 to 4 share key 1 and ids 5 to 7 share key 2.
		for (int i = 0; i < 8; i++)
			d[i] = Dup{ i < 5 ? 1 : 2, {}, i };
	}
	void TearDown() override { rhltable_destroy(&hlt); }
	// The lookup returns the head of the list of equal keys, or null for an absent key, which
	// yields an empty vector. The read-side section covers the whole list walk, not just the
	// lookup.
	std::vector<int> ids(int key)
	{
		std::vector<int> out;
		rcu_read_lock();
		for (rhlist_head *l = rhltable_lookup(&hlt, &key, DUP_PARAMS); l; l = l->next)
			out.push_back(container_of(l, Dup, node)->id);
		rcu_read_unlock();
		return out;
	}
};

TEST_F(DupTable, DuplicatesStackNewestFirstAndLeaveInAnyOrder)
{
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(rhltable_insert(&hlt, &d[i].node, DUP_PARAMS), 0);
	EXPECT_EQ(ids(1), (std::vector<int>{ 4, 3, 2, 1, 0 }));
	EXPECT_EQ(ids(2), (std::vector<int>{ 7, 6, 5 }));
	EXPECT_EQ(ids(3), std::vector<int>{});
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2); /* keys, not entries */

	/* middle, first (the chain entry), last */
	EXPECT_EQ(rhltable_remove(&hlt, &d[2].node, DUP_PARAMS), 0);
	EXPECT_EQ(ids(1), (std::vector<int>{ 4, 3, 1, 0 }));
	// This entry is the one linked in the bucket chain, so its next duplicate has to take its
	// place there or the others would be lost.
	EXPECT_EQ(rhltable_remove(&hlt, &d[4].node, DUP_PARAMS), 0);
	EXPECT_EQ(ids(1), (std::vector<int>{ 3, 1, 0 }));
	EXPECT_EQ(rhltable_remove(&hlt, &d[0].node, DUP_PARAMS), 0);
	EXPECT_EQ(ids(1), (std::vector<int>{ 3, 1 }));
	EXPECT_EQ(rhltable_remove(&hlt, &d[0].node, DUP_PARAMS), -ENOENT);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);

	EXPECT_EQ(rhltable_remove(&hlt, &d[3].node, DUP_PARAMS), 0);
	// The last entry of key 1 goes, and only now does the element count drop.
	EXPECT_EQ(rhltable_remove(&hlt, &d[1].node, DUP_PARAMS), 0);
	EXPECT_EQ(ids(1), std::vector<int>{});
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
}

TEST_F(DupTable, SlowPathLinksAnEqualKeyAsFirstDuplicate)
{
	ASSERT_EQ(rhltable_insert(&hlt, &d[0].node, DUP_PARAMS), 0);
	// The plain slow path takes the inner table and the rhash_head inside the list node. On a list
	// table an equal key is linked and null returned, where a plain table would return the
	// existing object.
	EXPECT_EQ(rhashtable_insert_slow(&hlt.ht, &d[1].key, &d[1].node.rhead), nullptr);
	EXPECT_EQ(ids(1), (std::vector<int>{ 1, 0 }));
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
}

TEST_F(DupTable, WalkAndTearDownVisitEveryDuplicate)
{
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(rhltable_insert(&hlt, &d[i].node, DUP_PARAMS), 0);

	rhashtable_iter iter;
	// A multiset, so that an entry visited twice shows up as a difference.
	std::multiset<int> seen;
	rhltable_walk_enter(&hlt, &iter);
	ASSERT_EQ(rhashtable_walk_start(&iter), 0);
	for (void *o; (o = rhashtable_walk_next(&iter));) {
		ASSERT_FALSE(IS_ERR(o));
		seen.insert(((Dup *)o)->id);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen, (std::multiset<int>{ 0, 1, 2, 3, 4, 5, 6, 7 }));

	/* Stop after each object: the walk resumes where it was. */
	seen.clear();
	rhltable_walk_enter(&hlt, &iter);
	for (;;) {
		ASSERT_EQ(rhashtable_walk_start(&iter), 0);
		void *o = rhashtable_walk_next(&iter);
		rhashtable_walk_stop(&iter);
		// Tested after the stop, so that the last, empty step also closes the section its start
		// opened.
		if (!o)
			break;
		seen.insert(((Dup *)o)->id);
	}
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen, (std::multiset<int>{ 0, 1, 2, 3, 4, 5, 6, 7 }));

	std::multiset<int> freed;
	// Called once for each duplicate, not once for each key. It frees nothing, as the entries
	// belong to the fixture.
	rhltable_free_and_destroy(&hlt, [](void *p, void *arg) {
		((std::multiset<int> *)arg)->insert(((Dup *)p)->id);
	}, &freed);
	EXPECT_EQ(freed, (std::multiset<int>{ 0, 1, 2, 3, 4, 5, 6, 7 }));
	ASSERT_EQ(rhltable_init(&hlt, &DUP_PARAMS), 0); /* for TearDown */
}

TEST_F(ObjTable, WalkWithStopsSeesEveryObjectOnce)
{
	for (int k = 0; k < 100; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->node, OBJ_PARAMS), 0);
	// Lets the growth finish first; a resize during the walk could return -EAGAIN and make entries
	// appear again.
	flush_workqueue(system_wq);

	rhashtable_iter iter;
	std::map<int, int> seen;
	rhashtable_walk_enter(&ht, &iter);
	for (int step = 0;; step++) {
		ASSERT_EQ(rhashtable_walk_start(&iter), 0);
		void *o = nullptr;
		// The count is tested before the next object is fetched, so none is taken and dropped at
		// the end of a batch. A full batch leaves o set and the walk goes on: 100 objects make 14
		// batches of 7, then 2 objects and the null that ends it.
		for (int i = 0; i < 7 && (o = rhashtable_walk_next(&iter)); i++) {
			ASSERT_FALSE(IS_ERR(o));
			seen[((Obj *)o)->key]++;
		}
		rhashtable_walk_stop(&iter);
		if (!o)
			break;
	}
	rhashtable_walk_exit(&iter);
	ASSERT_EQ(seen.size(), 100u);
	for (auto &[k, n] : seen)
		EXPECT_EQ(n, 1) << k;
}

TEST_F(ObjTable, FreeAndDestroyCallsBackForEveryEntry)
{
	// There is no flush after these insertions, so the worker may still be resizing when the
	// tear-down begins; each entry must reach the callback exactly once all the same.
	for (int k = 0; k < 300; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->node, OBJ_PARAMS), 0);
	std::map<int, int> freed;
	rhashtable_free_and_destroy(&ht, [](void *p, void *arg) {
		(*(std::map<int, int> *)arg)[((Obj *)p)->key]++;
	}, &freed);
	EXPECT_EQ(freed.size(), 300u);
	for (auto &[k, n] : freed)
		EXPECT_EQ(n, 1) << k;
	ASSERT_EQ(rhashtable_init(&ht, &OBJ_PARAMS), 0); /* for TearDown */
}

} // namespace
