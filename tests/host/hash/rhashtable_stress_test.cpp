/*
 * Real threads: readers look up a resident set of keys without pause while
 * writers insert and remove their own keys, driving the table through many
 * grow and shrink cycles in the worker. A resident key must never be
 * missed, and at the end every entry must be in the table exactly once.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "hash_fakes.h"

namespace {

TEST(RhashtableStress, ReadersNeverMissDuringResizesAndNothingIsLostOrDuplicated)
{
	constexpr int resident = 500, writers = 4, readers = 3, rounds = 6, per_round = 3000;
	rhashtable ht;
	hash_warnings = 0;
	ASSERT_EQ(rhashtable_init(&ht, &OBJ_PARAMS), 0);

	std::vector<Obj> res(resident);
	for (int k = 0; k < resident; k++) {
		res[k] = Obj{ k, {}, k };
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &res[k].node, OBJ_PARAMS), 0);
	}

	std::atomic<bool> stop{ false };
	std::atomic<long> misses{ 0 }, lookups{ 0 }, writer_errors{ 0 };
	std::atomic<unsigned int> max_size{ 0 }, min_size_seen{ ~0u };

	std::vector<std::thread> threads;
	for (int r = 0; r < readers; r++)
		threads.emplace_back([&, r] {
			unsigned int k = r;
			while (!stop.load(std::memory_order_relaxed)) {
				int key = (int)(k++ % resident);
				rcu_read_lock();
				Obj *o = (Obj *)rhashtable_lookup(&ht, &key, OBJ_PARAMS);
				if (!o || o->key != key)
					misses++;
				unsigned int size = rcu_dereference(ht.tbl)->size;
				rcu_read_unlock();
				lookups++;
				if (size > max_size)
					max_size = size;
				if (size < min_size_seen)
					min_size_seen = size;
			}
		});

	std::vector<std::vector<Obj>> own(writers, std::vector<Obj>(per_round));
	std::vector<std::thread> wthreads;
	for (int w = 0; w < writers; w++)
		wthreads.emplace_back([&, w] {
			std::vector<Obj> &mine = own[w];
			for (int round = 0; round < rounds; round++) {
				for (int i = 0; i < per_round; i++) {
					mine[i] = Obj{ resident + w * per_round + i, {}, round };
					int err;
					while ((err = rhashtable_lookup_insert_fast(&ht, &mine[i].node,
										    OBJ_PARAMS)) == -EBUSY)
						std::this_thread::yield();
					if (err)
						writer_errors++;
				}
				for (int i = 0; i < per_round; i++) {
					int key = mine[i].key;
					if (rhashtable_lookup_fast(&ht, &key, OBJ_PARAMS) != &mine[i])
						writer_errors++;
				}
				/* The last round leaves its entries in. */
				if (round == rounds - 1)
					break;
				for (int i = 0; i < per_round; i++)
					if (rhashtable_remove_fast(&ht, &mine[i].node, OBJ_PARAMS))
						writer_errors++;
				/* Removed entries are reused next round: wait out readers. */
				synchronize_rcu();
			}
		});
	for (auto &t : wthreads)
		t.join();
	stop = true;
	for (auto &t : threads)
		t.join();
	flush_workqueue(system_wq);

	EXPECT_EQ(misses.load(), 0) << "of " << lookups.load() << " lookups";
	EXPECT_EQ(writer_errors.load(), 0);
	EXPECT_GT(max_size.load(), 4096u) << "the table never grew";
	EXPECT_LT(min_size_seen.load(), 4096u);

	/* Every entry exactly once, in the table and in a walk. */
	const int total = resident + writers * per_round;
	EXPECT_EQ(atomic_read(&ht.nelems), total);
	EXPECT_EQ(chain_entries(&ht, ht.tbl), (unsigned int)total);
	std::map<int, int> seen;
	rhashtable_iter iter;
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start(&iter), 0);
	for (void *o; (o = rhashtable_walk_next(&iter));) {
		ASSERT_FALSE(IS_ERR(o));
		seen[((Obj *)o)->key]++;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen.size(), (size_t)total);
	for (auto &[k, n] : seen)
		ASSERT_EQ(n, 1) << k;

	rhashtable_destroy(&ht);
	EXPECT_EQ(hash_warnings, 0);
}

} // namespace
