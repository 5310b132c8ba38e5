/*
 * Reservation maps of huge pages: what a two-step add counts and commits,
 * how deleting cuts and splits regions, and that running out of memory in
 * the middle of an operation leaves the map as it was.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <utility>

#include "host_prefix.h"
#include <varno/hugetlb.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

namespace {

using Ranges = std::vector<std::pair<long, long>>;

Ranges ranges(struct resv_map *resv)
{
	Ranges out;
	struct list_head *pos;

	for (pos = resv->regions.next; pos != &resv->regions; pos = pos->next) {
		auto *rg = list_entry(pos, struct file_region, link);
		if (rg->from != rg->to) /* placeholders hold nothing */
			out.emplace_back(rg->from, rg->to);
	}
	return out;
}

bool sorted_disjoint(struct resv_map *resv)
{
	long last = -1;
	struct list_head *pos;

	for (pos = resv->regions.next; pos != &resv->regions; pos = pos->next) {
		auto *rg = list_entry(pos, struct file_region, link);
		if (rg->from > rg->to || rg->from < last)
			return false;
		last = rg->to;
	}
	return true;
}

class Region : public ::testing::Test {
protected:
	void SetUp() override
	{
		live_before = slab_host_live_objects();
		resv = resv_map_alloc();
		ASSERT_NE(resv, nullptr);
	}
	void TearDown() override
	{
		if (resv)
			kref_put(&resv->refs, resv_map_release);
		EXPECT_EQ(slab_host_live_objects(), live_before) << "entries leaked";
	}
	/* The two steps of a reservation, as mmap and fallocate run them. */
	long reserve(long f, long t)
	{
		long chg = region_chg(resv, f, t);
		if (chg < 0)
			return chg;
		long add = region_add(resv, f, t);
		EXPECT_EQ(add, chg) << "[" << f << ", " << t << ")";
		return add;
	}
	struct resv_map *resv = nullptr;
	long live_before = 0;
};

TEST_F(Region, ReserveCountsOnlyWhatIsNew)
{
	struct Step {
		long f, t, added;
		Ranges after;
	};
	const Step steps[] = {
		{ 0, 10, 10, { { 0, 10 } } },
		{ 5, 15, 5, { { 0, 15 } } },
		{ 20, 25, 5, { { 0, 15 }, { 20, 25 } } },
		{ 17, 18, 1, { { 0, 15 }, { 17, 18 }, { 20, 25 } } },
		/* Bridging three regions adds only the gaps. */
		{ 10, 22, 4, { { 0, 25 } } },
		{ 3, 4, 0, { { 0, 25 } } },
		/* Touching the end extends. */
		{ 25, 26, 1, { { 0, 26 } } },
	};
	for (const auto &s : steps) {
		EXPECT_EQ(reserve(s.f, s.t), s.added) << "[" << s.f << ", " << s.t << ")";
		EXPECT_EQ(ranges(resv), s.after);
		EXPECT_TRUE(sorted_disjoint(resv));
		EXPECT_EQ(resv->adds_in_progress, 0);
	}
	EXPECT_EQ(region_count(resv, 0, 100), 26);
	EXPECT_EQ(region_count(resv, 24, 30), 2);
}

TEST_F(Region, CountOverlaps)
{
	reserve(2, 4);
	reserve(6, 9);
	const struct {
		long f, t, n;
	} cases[] = { { 0, 2, 0 }, { 0, 3, 1 }, { 3, 7, 2 }, { 4, 6, 0 }, { 0, 100, 5 }, { 8, 9, 1 } };
	for (const auto &c : cases)
		EXPECT_EQ(region_count(resv, c.f, c.t), c.n) << "[" << c.f << ", " << c.t << ")";
}

TEST_F(Region, DeleteCutsAndSplits)
{
	struct Case {
		long f, t, removed;
		Ranges after;
	};
	const Case cases[] = {
		{ 0, 5, 5, { { 5, 10 }, { 20, 30 } } },           /* head of a region */
		{ 25, 40, 5, { { 0, 10 }, { 20, 25 } } },          /* tail */
		{ 3, 6, 3, { { 0, 3 }, { 6, 10 }, { 20, 30 } } },  /* hole: split */
		{ 5, 25, 10, { { 0, 5 }, { 25, 30 } } },           /* across two */
		{ 0, LONG_MAX, 20, {} },                           /* everything */
		{ 10, 20, 0, { { 0, 10 }, { 20, 30 } } },          /* the gap */
	};
	for (const auto &c : cases) {
		reserve(0, 10);
		reserve(20, 30);
		EXPECT_EQ(region_del(resv, c.f, c.t), c.removed) << "[" << c.f << ", " << c.t << ")";
		EXPECT_EQ(ranges(resv), c.after) << "[" << c.f << ", " << c.t << ")";
		EXPECT_TRUE(sorted_disjoint(resv));
		region_del(resv, 0, LONG_MAX);
	}
}

/* Each pending add keeps its entry in the cache: the commit step never allocates. */
TEST_F(Region, PendingAddsCommitWithoutMemory)
{
	reserve(0, 1);
	ASSERT_EQ(region_chg(resv, 10, 11), 1);
	ASSERT_EQ(region_chg(resv, 20, 21), 1);
	ASSERT_EQ(region_chg(resv, 30, 31), 1);
	EXPECT_EQ(resv->adds_in_progress, 3);
	EXPECT_GE(resv->region_cache_count, resv->adds_in_progress);
	{
		SlabHostFailAfter none(0);
		EXPECT_EQ(region_add(resv, 10, 11), 1);
		EXPECT_EQ(region_add(resv, 30, 31), 1);
	}
	/* An abandoned add leaves nothing but a harmless placeholder behind. */
	region_abort(resv, 20, 21);
	EXPECT_EQ(resv->adds_in_progress, 0);
	EXPECT_EQ(ranges(resv), (Ranges{ { 0, 1 }, { 10, 11 }, { 30, 31 } }));
	EXPECT_EQ(region_count(resv, 0, 100), 3);
	/* A later add over the placeholder's index counts it as new. */
	EXPECT_EQ(reserve(20, 22), 2);
}

/* An add that a racing add beat to the same index adds less than it counted. */
TEST_F(Region, RacingAddCommitsLess)
{
	ASSERT_EQ(region_chg(resv, 0, 4), 4);
	EXPECT_EQ(reserve(1, 2), 1);
	EXPECT_EQ(region_add(resv, 0, 4), 3);
	EXPECT_EQ(ranges(resv), (Ranges{ { 0, 4 } }));
}

TEST_F(Region, OutOfMemoryChangesNothing)
{
	reserve(0, 10);
	/* The first split takes the map's spare entry; the next must allocate. */
	ASSERT_EQ(resv->region_cache_count - resv->adds_in_progress, 1);
	EXPECT_EQ(region_del(resv, 2, 3), 1);
	ASSERT_EQ(resv->region_cache_count - resv->adds_in_progress, 0);
	{
		SlabHostFailAfter none(0);
		EXPECT_EQ(region_del(resv, 5, 6), -ENOMEM);
		EXPECT_EQ(region_chg(resv, 100, 101), -ENOMEM);
	}
	EXPECT_EQ(ranges(resv), (Ranges{ { 0, 2 }, { 3, 10 } }));
	EXPECT_EQ(resv->adds_in_progress, 0);
	/* With memory back the same punch works. */
	EXPECT_EQ(region_del(resv, 5, 6), 1);
	EXPECT_EQ(ranges(resv), (Ranges{ { 0, 2 }, { 3, 5 }, { 6, 10 } }));
}

TEST(RegionMap, AllocFailureFreesBoth)
{
	long before = slab_host_live_objects();
	for (long n = 0; n < 2; n++) {
		SlabHostFailAfter after(n);
		EXPECT_EQ(resv_map_alloc(), nullptr) << "failing after " << n;
	}
	EXPECT_EQ(slab_host_live_objects(), before);
}

} // namespace
