/*
 * Resizing: when the worker grows the table, what lookups, insertions,
 * removals and walks see while a next table is attached, and the limits.
 *
 * Holding the table's mutex keeps the worker from moving anything, so a
 * test can build a chain of attached tables and look at it as it stands.
 */
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "hash_fakes.h"

namespace {

struct Resize : ::testing::Test {
	rhashtable ht;
	std::vector<std::unique_ptr<Obj>> objs;
	bool live = false;

	void init(rhashtable_params p = OBJ_PARAMS)
	{
		hash_warnings = 0;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		live = true;
	}
	void TearDown() override
	{
		if (live)
			rhashtable_destroy(&ht);
		EXPECT_EQ(hash_warnings, 0);
	}
	int insert(int key)
	{
		objs.push_back(std::make_unique<Obj>(Obj{ key, {}, key }));
		return rhashtable_lookup_insert_fast(&ht, &objs.back()->node, OBJ_PARAMS);
	}
	Obj *find(int key) { return (Obj *)rhashtable_lookup_fast(&ht, &key, OBJ_PARAMS); }
	int remove_key(int key)
	{
		Obj *o = find(key);
		return o ? rhashtable_remove_fast(&ht, &o->node, OBJ_PARAMS) : -ENOENT;
	}
	void expect_all_found(int n)
	{
		for (int k = 0; k < n; k++)
			ASSERT_NE(find(k), nullptr) << "key " << k;
	}
	std::vector<unsigned int> chain_sizes()
	{
		std::vector<unsigned int> sizes;
		rcu_read_lock();
		for (bucket_table *t = ht.tbl; t; t = t->future_tbl)
			sizes.push_back(t->size);
		rcu_read_unlock();
		return sizes;
	}
};

TEST_F(Resize, TheFortyNinthEntryGrowsTheTable)
{
	init();
	for (int k = 0; k < 48; k++)
		ASSERT_EQ(insert(k), 0);
	flush_workqueue(system_wq);
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 64 });

	ASSERT_EQ(insert(48), 0);
	flush_workqueue(system_wq);
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 128 });
	EXPECT_EQ(chain_entries(&ht, ht.tbl), 49u);
	expect_all_found(49);
}

TEST_F(Resize, ShrinksWhenMostlyEmpty)
{
	init();
	for (int k = 0; k < 400; k++)
		ASSERT_EQ(insert(k), 0);
	flush_workqueue(system_wq);
	EXPECT_EQ(ht.tbl->size, 1024u);
	/* The worker sees 10 entries at once: 10 x 3 / 2 = 15 -> 16 buckets. */
	mutex_lock(&ht.mutex);
	for (int k = 10; k < 400; k++)
		ASSERT_EQ(remove_key(k), 0);
	mutex_unlock(&ht.mutex);
	flush_workqueue(system_wq);
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 16 });
	expect_all_found(10);

	/* Never below the minimum size. */
	for (int k = 0; k < 10; k++)
		ASSERT_EQ(remove_key(k), 0);
	flush_workqueue(system_wq);
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 4 });
}

TEST_F(Resize, InsertionsAndLookupsGoOnAcrossAChainOfTables)
{
	init();
	mutex_lock(&ht.mutex); /* the worker waits */
	/* Over full: the slow path attaches 128, then over full again: 256. */
	for (int k = 0; k < 200; k++)
		ASSERT_EQ(insert(k), 0) << k;
	EXPECT_EQ(chain_sizes(), (std::vector<unsigned int>{ 64, 128, 256 }));
	EXPECT_EQ(ht.tbl->rehash, 0u);
	/* Nothing has moved; the old entries are still in the first table. */
	EXPECT_EQ(chain_entries(&ht, ht.tbl), 65u);
	expect_all_found(200);
	EXPECT_EQ(find(200), nullptr);

	/* An equal key is found in whichever table holds it. */
	for (int k : { 0, 64, 150, 199 })
		EXPECT_EQ(insert(k), -EEXIST) << k;

	/* Removal finds entries in every table of the chain. */
	for (int k : { 1, 100, 190 })
		ASSERT_EQ(remove_key(k), 0);
	for (int k : { 1, 100, 190 })
		EXPECT_EQ(find(k), nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 197);

	mutex_unlock(&ht.mutex);
	flush_workqueue(system_wq);
	/* All moved into 256 buckets, where 197 entries are above 75 %: 512. */
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 512 });
	EXPECT_EQ(chain_entries(&ht, ht.tbl), 197u);
	for (int k = 0; k < 200; k++)
		EXPECT_EQ(find(k) != nullptr, k != 1 && k != 100 && k != 190) << k;
}

TEST_F(Resize, WalkMovesOnToTheNextTableWithEagain)
{
	init();
	mutex_lock(&ht.mutex);
	for (int k = 0; k < 100; k++)
		ASSERT_EQ(insert(k), 0);
	ASSERT_EQ(chain_sizes().size(), 2u);

	rhashtable_iter iter;
	std::set<int> seen;
	int eagain = 0;
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start(&iter), 0);
	for (void *o; (o = rhashtable_walk_next(&iter));) {
		if (IS_ERR(o)) {
			EXPECT_EQ(PTR_ERR(o), -EAGAIN);
			eagain++;
			continue;
		}
		EXPECT_TRUE(seen.insert(((Obj *)o)->key).second);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	mutex_unlock(&ht.mutex);
	EXPECT_EQ(eagain, 1);
	EXPECT_EQ(seen.size(), 100u);
}

TEST_F(Resize, WalkRestartsWhenTheTableWasReplacedWhileStopped)
{
	init();
	for (int k = 0; k < 40; k++)
		ASSERT_EQ(insert(k), 0);
	rhashtable_iter iter;
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start(&iter), 0);
	for (int i = 0; i < 5; i++)
		ASSERT_NE(rhashtable_walk_next(&iter), nullptr);
	rhashtable_walk_stop(&iter);

	for (int k = 40; k < 100; k++)
		ASSERT_EQ(insert(k), 0);
	flush_workqueue(system_wq);
	ASSERT_EQ(chain_sizes(), std::vector<unsigned int>{ 256 });

	EXPECT_EQ(rhashtable_walk_start(&iter), -EAGAIN);
	std::set<int> seen;
	for (void *o; (o = rhashtable_walk_next(&iter));) {
		ASSERT_FALSE(IS_ERR(o));
		seen.insert(((Obj *)o)->key);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen.size(), 100u); /* the restart walks the whole new table */
}

TEST_F(Resize, MaxSizeStopsGrowthAndEntriesAreCapped)
{
	rhashtable_params p = OBJ_PARAMS;
	p.max_size = 64;
	init(p);
	int k = 0;
	for (; k < 128; k++)
		ASSERT_EQ(insert(k), 0) << k;
	for (int i = 0; i < 3; i++, k++)
		EXPECT_EQ(insert(k), -E2BIG);
	flush_workqueue(system_wq);
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 64 });
	EXPECT_EQ(atomic_read(&ht.nelems), 128);
	expect_all_found(128);
}

TEST_F(Resize, NoMemoryForAnOverFullTableThenTheWorkerGrowsIt)
{
	init();
	mutex_lock(&ht.mutex);
	for (int k = 0; k < 64; k++)
		ASSERT_EQ(insert(k), 0);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(insert(64), 0); /* 64 is not above 100 % */
		EXPECT_EQ(insert(65), -ENOMEM);
	}
	EXPECT_EQ(atomic_read(&ht.nelems), 65);
	EXPECT_EQ(find(65), nullptr);
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 64 });
	mutex_unlock(&ht.mutex);
	flush_workqueue(system_wq);
	EXPECT_EQ(chain_sizes(), std::vector<unsigned int>{ 128 });
	EXPECT_EQ(insert(66), 0);
	expect_all_found(65);
}

TEST_F(Resize, TearDownDuringAResizeFreesEveryEntryOnce)
{
	init();
	rcu_barrier(); /* earlier tests' retired tables */
	long before = slab_host_live_objects();
	mutex_lock(&ht.mutex);
	for (int k = 0; k < 200; k++)
		ASSERT_EQ(insert(k), 0);
	mutex_unlock(&ht.mutex);
	std::map<int, int> freed;
	rhashtable_free_and_destroy(&ht, [](void *p, void *arg) {
		(*(std::map<int, int> *)arg)[((Obj *)p)->key]++;
	}, &freed);
	live = false;
	EXPECT_EQ(freed.size(), 200u);
	for (auto &[k, n] : freed)
		ASSERT_EQ(n, 1) << k;
	rcu_barrier();
	/* The first table and every table of the resize are gone. */
	EXPECT_EQ(slab_host_live_objects(), before - 2);
}

} // namespace
