/*
 * ID allocators: lowest-free and cyclic allocation at the edges of the ID
 * space, lookups (hint and slow path), removal and shrinking, walks, memory
 * failures and preloading, the ida's chunks, and threaded stress tests.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/idr.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "trees_host.h"

namespace {

struct IdrEnv : ::testing::Environment {
	void SetUp() override { idr_init_cache(); }
};
// Registered during static initialisation, so that idr_init_cache() runs before the first test
// allocates a layer.
[[maybe_unused]] auto *env = ::testing::AddGlobalTestEnvironment(new IdrEnv);

// Never null for an ID of 0 or more, so a null from idr_find() can only mean an absent entry. The
// argument is long, so ptr(INT_MAX) does not overflow.
void *ptr(long n) { return (void *)((n + 1) * 8); }

// Gives each test an empty idr and checks afterwards that all of its layers were returned.
class Idr : public ::testing::Test {
protected:
	struct idr idr;
	long live_before = 0;
	void SetUp() override
	{
		// Layers are freed through RCU callbacks, so those left by an earlier test must finish
		// before the starting count is taken.
		rcu_barrier();
		live_before = slab_host_live_objects();
		idr_init(&idr);
	}
	void TearDown() override
	{
		idr_destroy(&idr);
		EXPECT_EQ(idr.layers, 0);
		// Without this wait, layers whose release is still pending would be counted as leaked.
		rcu_barrier();
		EXPECT_EQ(slab_host_live_objects(), live_before) << "layers leaked";
	}
	std::map<int, void *> contents()
	{
		std::map<int, void *> m;
		// The callback cannot capture, so the map is passed through the data pointer; returning 0
		// keeps the walk going.
		idr_for_each(&idr, [](int id, void *p, void *data) {
			(*(std::map<int, void *> *)data)[id] = p;
			return 0;
		}, &m);
		return m;
	}
};

TEST_F(Idr, LowestFreeAndGrowth)
{
	EXPECT_EQ(idr_alloc(&idr, ptr(0), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr.layers, 1);
	// One layer covers 256 IDs, 0 to 255, so the tree must not grow during this loop.
	for (int i = 1; i < 256; i++)
		ASSERT_EQ(idr_alloc(&idr, ptr(i), 0, 0, GFP_KERNEL), i);
	EXPECT_EQ(idr.layers, 1);
	EXPECT_EQ(idr_alloc(&idr, ptr(256), 0, 0, GFP_KERNEL), 256);
	EXPECT_EQ(idr.layers, 2) << "the 257th ID needs a second layer";
	// Leaves two holes. A start of 0 takes the lower one, 3; a start of 10 passes over it and
	// takes 17; with both filled, the next free ID is 257.
	idr_remove(&idr, 17);
	idr_remove(&idr, 3);
	EXPECT_EQ(idr_alloc(&idr, ptr(3), 0, 0, GFP_KERNEL), 3);
	EXPECT_EQ(idr_alloc(&idr, ptr(17), 10, 0, GFP_KERNEL), 17);
	EXPECT_EQ(idr_alloc(&idr, ptr(257), 10, 0, GFP_KERNEL), 257);
	for (int i = 0; i <= 257; i++)
		EXPECT_EQ(idr_find(&idr, i), ptr(i)) << i;
	EXPECT_EQ(idr_find(&idr, 258), nullptr);
}

TEST_F(Idr, RangesAndErrors)
{
	struct Case {
		const char *name;
		int start, end;
		int want;
	};
	// The cases run in order on one tree and build on each other: "single ID" takes 7, so the next
	// case finds it taken and the one after gets 8. The end is exclusive, so 7 to 8 offers only ID
	// 7.
	const Case cases[] = {
		{ "end equals start", 5, 5, -ENOSPC },
		{ "end below start", 5, 3, -ENOSPC },
		{ "negative start", -1, 10, -EINVAL },
		{ "single ID", 7, 8, 7 },
		{ "single ID taken", 7, 8, -ENOSPC },
		{ "range skips taken", 7, 9, 8 },
		{ "range full", 7, 9, -ENOSPC },
		{ "end 0 means no limit", 7, 0, 9 },
		{ "negative end means no limit", 7, -3, 10 },
		{ "top of the ID space", INT_MAX, 0, INT_MAX },
		{ "past the top", INT_MAX, 0, -ENOSPC },
		{ "high start", 1 << 24, 0, 1 << 24 },
	};
	int warnings = trees_warnings;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(idr_alloc(&idr, ptr(c.want), c.start, c.end, GFP_KERNEL), c.want);
	}
	// The warning is given once per process, not once per idr, so this count holds only if no
	// earlier test passes a negative start to idr_alloc().
	EXPECT_EQ(trees_warnings, warnings + 1) << "negative start warns once";
	EXPECT_EQ(idr_alloc(&idr, ptr(0), -5, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(trees_warnings, warnings + 1);
	// INT_MAX has 31 bits and each layer resolves 8 of them, so four layers are needed.
	EXPECT_EQ(idr.layers, 4);
	EXPECT_EQ(idr_find(&idr, INT_MAX), ptr(INT_MAX));
	EXPECT_EQ(idr_find(&idr, 1 << 24), ptr(1 << 24));
	EXPECT_EQ(idr_find(&idr, -1), nullptr);
	EXPECT_EQ(idr_find(&idr, INT_MAX - 1), nullptr);
	// Of the twelve cases six succeed: 7, 8, 9, 10, INT_MAX and 1 << 24.
	EXPECT_EQ(contents().size(), 6u);
}

TEST_F(Idr, CyclicAllocation)
{
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(idr_alloc_cyclic(&idr, ptr(i), 0, 0, GFP_KERNEL), i);
	for (int i = 0; i < 10; i++)
		idr_remove(&idr, i);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(10), 0, 0, GFP_KERNEL), 10) << "does not go back to freed IDs";

	/* A bounded range wraps to its start once the part above is used. */
	for (int i = 20; i < 25; i++)
		ASSERT_EQ(idr_alloc_cyclic(&idr, ptr(i), 20, 25, GFP_KERNEL), i);
	idr_remove(&idr, 21);
	// The search resumes at 25, the end of the range, finds nothing there and starts again from
	// 20, where 21 is the only hole.
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(21), 20, 25, GFP_KERNEL), 21);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(0), 20, 25, GFP_KERNEL), -ENOSPC);

	/* At the very top of the ID space the next search wraps to start. */
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), INT_MAX - 1, 0, GFP_KERNEL), INT_MAX - 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(2), INT_MAX - 1, 0, GFP_KERNEL), INT_MAX);
	// The previous call handed out INT_MAX, so there is no higher ID to resume from; the search
	// goes back to its start and finds both IDs taken.
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(3), INT_MAX - 1, 0, GFP_KERNEL), -ENOSPC);
	idr_remove(&idr, INT_MAX - 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(4), INT_MAX - 1, 0, GFP_KERNEL), INT_MAX - 1);
	// The last ID given was INT_MAX - 1, so the search first tries INT_MAX, which is still in use,
	// and only then goes back to 100.
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(5), 100, 0, GFP_KERNEL), 100) << "wrapped to start";
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(6), 100, 0, GFP_KERNEL), 101);
}

TEST_F(Idr, ReplaceRemoveAndShrink)
{
	ASSERT_EQ(idr_alloc(&idr, ptr(5), 5, 0, GFP_KERNEL), 5);
	// Success returns the old pointer, while failure returns an encoded error, which is why the
	// lines below read it with PTR_ERR.
	EXPECT_EQ(idr_replace(&idr, ptr(50), 5), ptr(5));
	EXPECT_EQ(idr_find(&idr, 5), ptr(50));
	EXPECT_EQ(PTR_ERR(idr_replace(&idr, ptr(1), -1)), -EINVAL);
	EXPECT_EQ(PTR_ERR(idr_replace(&idr, ptr(1), 6)), -ENOENT);
	// This ID lies beyond what the single layer can address, unlike 6, which has an empty slot in
	// it.
	EXPECT_EQ(PTR_ERR(idr_replace(&idr, ptr(1), 1 << 20)), -ENOENT);

	idr_remove(&idr, 5);
	EXPECT_EQ(idr.layers, 0) << "removing the only ID empties the tree";
	EXPECT_EQ(idr.top, nullptr);
	EXPECT_EQ(idr_find(&idr, 5), nullptr);
	EXPECT_EQ(PTR_ERR(idr_replace(&idr, ptr(1), 5)), -ENOENT);

	// ID 5 appears twice to show that this warning, unlike the one for a negative start, is
	// repeated on each call.
	for (int id : { 5, 5, 1 << 20, 300 }) {
		SCOPED_TRACE(id);
		int before = trees_warnings;
		idr_remove(&idr, id);
		EXPECT_EQ(trees_warnings, before + 1) << "every bad removal warns";
		EXPECT_EQ(std::string(trees_last_warning),
			  "idr_remove called for id=" + std::to_string(id) + " which is not allocated.\n");
		// The source line of the warning is compared as well, so this number must follow when the
		// warning moves in the code under test.
		EXPECT_EQ(trees_last_warn_line, 536);
	}
	int before = trees_warnings;
	idr_remove(&idr, -3);
	EXPECT_EQ(trees_warnings, before) << "negative IDs are ignored";

	/* A far ID makes three layers; removing it drops back to one. */
	ASSERT_EQ(idr_alloc(&idr, ptr(1), 1, 0, GFP_KERNEL), 1);
	// Two layers reach 256 * 256 - 1 = 65535, so 70000 needs a third.
	ASSERT_EQ(idr_alloc(&idr, ptr(70000), 70000, 0, GFP_KERNEL), 70000);
	EXPECT_EQ(idr.layers, 3);
	idr_remove(&idr, 70000);
	EXPECT_LT(idr.layers, 3);
	EXPECT_EQ(idr_find(&idr, 1), ptr(1));
	EXPECT_EQ(idr_find(&idr, 70000), nullptr);
	idr_remove(&idr, 1);
	EXPECT_TRUE(idr_is_empty(&idr));
}

TEST_F(Idr, WalksInIdOrder)
{
	// The IDs sit on both sides of a layer border (255 and 256) and at the first ID that needs a
	// third and a fourth layer (65536 and 1 << 24).
	const int ids[] = { 0, 1, 255, 256, 4000, 65536, 1 << 24, INT_MAX };
	for (int id : ids)
		ASSERT_EQ(idr_alloc(&idr, ptr(id), id, 0, GFP_KERNEL), id);
	EXPECT_FALSE(idr_is_empty(&idr));

	std::vector<int> seen;
	void *entry;
	int id;
	idr_for_each_entry(&idr, entry, id) {
		EXPECT_EQ(entry, ptr(id));
		seen.push_back(id);
		if (id == INT_MAX)
			break; /* ++id would pass the top of int */
	}
	EXPECT_EQ(seen, std::vector<int>(std::begin(ids), std::end(ids)));

	// The search position is also the output: starting from the unused 257, it is moved to the ID
	// that was found.
	int next = 257;
	EXPECT_EQ(idr_get_next(&idr, &next), ptr(4000));
	EXPECT_EQ(next, 4000);
	next = -1;
	EXPECT_EQ(idr_get_next(&idr, &next), nullptr);

	/* A non-zero callback result stops the walk and is passed back. */
	int count = 0;
	EXPECT_EQ(idr_for_each(&idr, [](int id, void *, void *data) {
			  ++*(int *)data;
			  return id == 256 ? -7 : 0;
		  }, &count), -7);
	// The callback ran for 0, 1, 255 and 256, and the walk stopped on the last of them.
	EXPECT_EQ(count, 4);

	for (int i : ids)
		idr_remove(&idr, i);
	EXPECT_TRUE(idr_is_empty(&idr));
}

TEST_F(Idr, AllocationFailures)
{
	ASSERT_EQ(idr_alloc(&idr, ptr(1), 1, 0, GFP_KERNEL), 1);
	/* Growing to four layers needs three new tops: fail each in turn. */
	for (long budget = 0; budget < 3; budget++) {
		SCOPED_TRACE(budget);
		{
			SlabHostFailAfter fail(budget);
			// The failing call must leave the height and the existing entry as they were,
			// whichever of the allocations is refused.
			EXPECT_EQ(idr_alloc(&idr, ptr(2), 1 << 25, 0, GFP_KERNEL), -ENOMEM);
		}
		EXPECT_EQ(idr.layers, 1);
		EXPECT_EQ(idr.id_free_cnt, (int)budget) << "layers built before the failure are parked";
		EXPECT_EQ(idr_find(&idr, 1), ptr(1));
		// Destroying the idr also drops the parked layers; otherwise the next round would start
		// with spares and get further than its budget allows.
		idr_destroy(&idr);
		idr_init(&idr);
		ASSERT_EQ(idr_alloc(&idr, ptr(1), 1, 0, GFP_KERNEL), 1);
	}

	/* Preloaded layers carry an atomic allocation through a failing cache. */
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(idr_preload_cnt, MAX_IDR_FREE);
	{
		SlabHostFailAfter fail(0);
		// No layer can come from the cache here, so success proves that the preloaded list was
		// used.
		EXPECT_EQ(idr_alloc(&idr, ptr(3), 1 << 25, 0, GFP_NOWAIT), 1 << 25);
	}
	idr_preload_end();
	EXPECT_EQ(idr_preload_cnt, MAX_IDR_FREE - 6) << "three new tops and three layers down";
	EXPECT_EQ(idr_find(&idr, 1 << 25), ptr(3));

	/* A failing preload stops quietly, still returning with the lock. */
	{
		SlabHostFailAfter fail(0);
		idr_preload(GFP_KERNEL);
	}
	// idr_preload() returns with the lock held even when it could not fill the list, so each call
	// must be paired with idr_preload_end().
	EXPECT_EQ(idr_lock.nestcnt, 1);
	idr_preload_end();
	EXPECT_EQ(idr_lock.nestcnt, 0);
	/* Drain this "processor's" list so the leak check balances. */
	while (idr_preload_head) {
		// The spare layers are chained through ary[0], so the link must be read before the layer
		// is freed.
		struct idr_layer *p = idr_preload_head;
		idr_preload_head = p->ary[0];
		idr_preload_cnt--;
		p->ary[0] = nullptr;
		kfree(p);
	}
}

TEST_F(Idr, RandomAgainstMap)
{
	std::mt19937 rng(8);
	std::map<int, void *> model;
	for (int op = 0; op < 4000; op++) {
		// One start in three is spread over 100000 IDs and the rest fall below 600, which mixes a
		// crowded area with sparse, deeper parts of the tree.
		int start = (int)(rng() % 3 == 0 ? rng() % 100000 : rng() % 600);
		if (rng() % 3 == 0 && !model.empty()) {
			// Removes the first ID at or above the random start, going round to the lowest one if
			// there is none.
			auto it = model.lower_bound(start);
			if (it == model.end())
				it = model.begin();
			idr_remove(&idr, it->first);
			model.erase(it);
			continue;
		}
		// The first gap at or above start is the ID that the allocator has to return.
		int want = start;
		while (model.count(want))
			want++;
		ASSERT_EQ(idr_alloc(&idr, ptr(op), start, 0, GFP_KERNEL), want);
		model[want] = ptr(op);
	}
	EXPECT_EQ(contents(), model);
	for (auto &kv : model)
		EXPECT_EQ(idr_find(&idr, kv.first), kv.second);
}

/* ---- ida ---- */

class Ida : public ::testing::Test {
protected:
	struct ida ida;
	long live_before = 0;
	void SetUp() override
	{
		// As in the idr fixture, pending RCU frees must not be part of the starting count.
		rcu_barrier();
		live_before = slab_host_live_objects();
		ida_init(&ida);
	}
	void TearDown() override
	{
		ida_destroy(&ida);
		rcu_barrier();
		EXPECT_EQ(slab_host_live_objects(), live_before) << "chunks or layers leaked";
	}
};

TEST_F(Ida, SimpleGetRanges)
{
	struct Case {
		unsigned start, end;
		int want;
	};
	// The order matters here too, since each case sees the IDs taken before it. An end of 0 means
	// no limit, and any other end is exclusive.
	const Case cases[] = {
		{ 5, 6, 5 },   { 5, 6, -ENOSPC }, { 0, 3, 0 },   { 0, 3, 1 },
		{ 0, 3, 2 },   { 0, 3, -ENOSPC }, { 959, 0, 959 }, { 959, 0, 960 },
		{ 0x7fffffff, 0, 0x7fffffff }, { 0x7fffffff, 0, -ENOSPC },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
		EXPECT_EQ(ida_simple_get(&ida, c.start, c.end, GFP_KERNEL), c.want);
	}
	/* 959 and 960 live in different chunks: chunk 0 and chunk 1. */
	EXPECT_NE(idr_find(&ida.idr, 0), idr_find(&ida.idr, 1));
	EXPECT_NE(idr_find(&ida.idr, 0), nullptr);
	EXPECT_NE(idr_find(&ida.idr, 1), nullptr);
	ida_simple_remove(&ida, 960);
	EXPECT_EQ(idr_find(&ida.idr, 1), nullptr) << "the chunk's last ID released it";
	EXPECT_EQ(ida_simple_get(&ida, 900, 0, GFP_KERNEL), 900);
}

TEST_F(Ida, FillsChunksInOrderAndReleasesThem)
{
	// IDs 0 to 2999 fill chunks 0 to 2 and part of chunk 3.
	for (int i = 0; i < 3000; i++)
		ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
	for (int i = 0; i < 960; i++)
		ida_simple_remove(&ida, i);
	EXPECT_EQ(idr_find(&ida.idr, 0), nullptr);
	// Chunk 0 was released with its last ID, so this has to create it again.
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
	ida_simple_remove(&ida, 1500);
	EXPECT_EQ(ida_simple_get(&ida, 1, 0, GFP_KERNEL), 1);
	// Chunk 1 has one hole, 1500. Once it is filled, chunks 1 to 3 have nothing free below 3000.
	EXPECT_EQ(ida_simple_get(&ida, 961, 0, GFP_KERNEL), 1500);
	EXPECT_EQ(ida_simple_get(&ida, 961, 0, GFP_KERNEL), 3000);
}

TEST_F(Ida, BadRemovalsWarn)
{
	ASSERT_EQ(ida_simple_get(&ida, 10, 0, GFP_KERNEL), 10);
	// Four ways to miss: a clear bit in an existing chunk, a chunk that was never made, an ID
	// beyond the tree, and a negative ID, which idr_remove() would ignore without a warning.
	for (int id : { 11, 10 * 960, 1 << 30, -4 }) {
		SCOPED_TRACE(id);
		int before = trees_warnings;
		ida_remove(&ida, id);
		EXPECT_EQ(trees_warnings, before + 1);
		EXPECT_EQ(std::string(trees_last_warning),
			  "ida_remove called for id=" + std::to_string(id) + " which is not allocated.\n");
	}
	ida_simple_remove(&ida, 10);
	int before = trees_warnings;
	ida_remove(&ida, 10);
	EXPECT_EQ(trees_warnings, before + 1) << "second removal of one ID";
}

TEST_F(Ida, PreparedResources)
{
	int id;
	// ida_get_new_above() does not allocate memory itself; it asks the caller to run ida_pre_get()
	// and try again.
	EXPECT_EQ(ida_get_new_above(&ida, 0, &id), -EAGAIN) << "nothing prepared yet";
	ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
	EXPECT_EQ(ida.idr.id_free_cnt, MAX_IDR_FREE);
	ASSERT_NE(ida.free_bitmap, nullptr);
	// 2000 / 960 is 2, so this needs a new chunk 2 and takes the prepared bitmap for it.
	EXPECT_EQ(ida_get_new_above(&ida, 2000, &id), 0);
	EXPECT_EQ(id, 2000);
	EXPECT_EQ(ida.free_bitmap, nullptr) << "the spare chunk went into the tree";
	EXPECT_EQ(ida.idr.id_free_cnt, MAX_IDR_FREE - 2) << "one leaf layer used, one spare given back";
	EXPECT_EQ(ida_get_new_above(&ida, 0, &id), -EAGAIN) << "chunk 0 needs a new chunk";
	// Chunk 2 already exists, so this succeeds without a spare bitmap, right after chunk 0 was
	// refused for lack of one.
	EXPECT_EQ(ida_get_new_above(&ida, 2001, &id), 0);
	EXPECT_EQ(id, 2001);
	EXPECT_EQ(ida.idr.id_free_cnt, MAX_IDR_FREE - 3) << "a spare layer is returned per allocation";
	{
		SlabHostFailAfter fail(0);
		// ida_pre_get() reports success as 1 and failure as 0, not as an error code.
		EXPECT_EQ(ida_pre_get(&ida, GFP_KERNEL), 0);
		EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
	// A negative start gives -ENOSPC here, where idr_alloc() gives -EINVAL.
	EXPECT_EQ(ida_get_new_above(&ida, -1, &id), -ENOSPC);
}

/* ---- concurrency ---- */

TEST(IdrStress, LocklessReadersSeeOnlyLiveEntries)
{
	struct idr idr;
	idr_init(&idr);
	// Serialises the writers only. The readers never take it and rely on RCU alone.
	std::mutex lock;
	std::atomic<bool> stop{ false };
	std::atomic<long> bad{ 0 };
	constexpr int WRITERS = 4;
	// Each writer touches only its own set, so the sets need no lock; the main thread reads them
	// after the joins.
	std::vector<std::set<int>> owned(WRITERS);
	/* The pointer stored for an ID encodes the ID. */
	auto enc = [](int id) { return (void *)(((unsigned long)id << 3) | 4); };

	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++) {
		readers.emplace_back([&, r] {
			std::mt19937 rng(r);
			while (!stop.load()) {
				int id = (int)(rng() % 5000);
				// Keeps a layer that a writer unlinks from being freed while the lookup is still
				// inside it.
				rcu_read_lock();
				void *p = idr_find(&idr, id);
				// Null is a valid answer, for an ID that is free or whose pointer is not stored
				// yet. Any other value must be the encoding of this very ID.
				if (p && p != enc(id))
					bad++;
				rcu_read_unlock();
			}
		});
	}
	std::vector<std::thread> writers;
	for (int w = 0; w < WRITERS; w++) {
		writers.emplace_back([&, w] {
			std::mt19937 rng(100 + w);
			for (int op = 0; op < 5000; op++) {
				if (!owned[w].empty() && rng() % 3 == 0) {
					int id = *owned[w].begin();
					std::lock_guard<std::mutex> g(lock);
					idr_remove(&idr, id);
					owned[w].erase(id);
					continue;
				}
				// Preloading may sleep, so it comes before the mutex; the allocation under the
				// mutex uses GFP_NOWAIT and can draw on the preloaded layers.
				idr_preload(GFP_KERNEL);
				std::lock_guard<std::mutex> g(lock);
				// The pointer encodes the ID, which is not known until the allocation returns.
				// Storing null first keeps readers from seeing a wrong value until idr_replace()
				// puts in the real one.
				int id = idr_alloc(&idr, nullptr, (int)(rng() % 4000), 0, GFP_NOWAIT);
				ASSERT_GE(id, 0);
				EXPECT_FALSE(IS_ERR(idr_replace(&idr, enc(id), id)));
				owned[w].insert(id);
				idr_preload_end();
			}
		});
	}
	for (auto &t : writers)
		t.join();
	// Set only after the writers are done, so that the readers overlap with all of the changes.
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);

	std::set<int> all;
	size_t total = 0;
	for (auto &s : owned) {
		all.insert(s.begin(), s.end());
		total += s.size();
	}
	// An ID held by two writers would appear once in the union but twice in the sum.
	EXPECT_EQ(all.size(), total) << "one ID handed to two writers";
	std::set<int> in_tree;
	idr_for_each(&idr, [](int id, void *, void *data) {
		((std::set<int> *)data)->insert(id);
		return 0;
	}, &in_tree);
	EXPECT_EQ(in_tree, all);
	idr_destroy(&idr);
	// Layers that were preloaded but not used stay on the shared list after idr_destroy() and are
	// freed here.
	while (idr_preload_head) {
		struct idr_layer *p = idr_preload_head;
		idr_preload_head = p->ary[0];
		idr_preload_cnt--;
		kfree(p);
	}
	// Waits for the deferred frees so that they do not run into a later test's object count.
	rcu_barrier();
}

/* Starts above a chunk's holes go on to later chunks; starts below a hole take it. */
TEST_F(Ida, StartAboveTheHolesOfAChunk)
{
	// Uses up 1 to 1999, which leaves chunk 0 with a hole at 0 that no start of 1 or more may
	// take.
	for (int i = 1; i < 2000; i++)
		ASSERT_EQ(ida_simple_get(&ida, 1, 0, GFP_KERNEL), i) << "ID 0 stays free below every start";
	ida_simple_remove(&ida, 3);
	ida_simple_remove(&ida, 5);
	struct Case {
		unsigned start;
		int want;
	};
	// After 5 is taken, chunk 0 still has holes at 0 and 3, but both lie below a start of 4, so
	// the search must move on to 2000 instead of giving up or returning 3.
	const Case cases[] = {
		{ 4, 5 }, { 4, 2000 }, { 1, 3 }, { 1, 2001 }, { 6, 2002 }, { 0, 0 }, { 0, 2003 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("start " + std::to_string(c.start));
		EXPECT_EQ(ida_simple_get(&ida, c.start, 0, GFP_KERNEL), c.want);
	}
	// By now every ID from 0 to 2003 is in use, so each removal is a valid one.
	for (int i = 0; i < 2004; i++)
		ida_simple_remove(&ida, (unsigned)i);
}

TEST(IdaStress, SimpleGetNeverHandsOutAnIdTwice)
{
	// The threads share this with no lock of their own, because ida_simple_get() and
	// ida_simple_remove() do their own locking.
	struct ida ida;
	ida_init(&ida);
	constexpr int THREADS = 4;
	std::vector<std::vector<int>> held(THREADS);
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&, t] {
			std::mt19937 rng(t);
			for (int op = 0; op < 3000; op++) {
				if (!held[t].empty() && rng() % 3 == 0) {
					size_t i = rng() % held[t].size();
					ida_simple_remove(&ida, (unsigned)held[t][i]);
					// The order of the held IDs does not matter, so the last one fills the gap and
					// nothing has to be shifted.
					held[t][i] = held[t].back();
					held[t].pop_back();
				} else {
					int id = ida_simple_get(&ida, (unsigned)(rng() % 3000), 0, GFP_KERNEL);
					ASSERT_GE(id, 0);
					held[t].push_back(id);
				}
			}
		});
	}
	for (auto &th : threads)
		th.join();
	std::set<int> all;
	size_t total = 0;
	for (auto &h : held) {
		all.insert(h.begin(), h.end());
		total += h.size();
	}
	// Every ID still held must be unique over all threads, so the merged set is as large as the
	// lists together.
	EXPECT_EQ(all.size(), total) << "an ID was handed out twice";
	for (int id : all)
		ida_simple_remove(&ida, (unsigned)id);
	// Removing the last ID releases the last chunk, which must shrink the inner tree to nothing
	// even before ida_destroy().
	EXPECT_EQ(ida.idr.layers, 0);
	ida_destroy(&ida);
	rcu_barrier();
}

} // namespace
