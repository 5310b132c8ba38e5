/* IOVA ranges: the specified edges, and random allocate/free sequences against a frame model. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/iova.h>
#include "host_unprefix.h"

namespace {

class Iova : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(iova_cache_get(), 0);
		init_iova_domain(&d, 4096, 1, 0xfffff);
	}
	void TearDown() override
	{
		put_iova_domain(&d);
		iova_cache_put();
	}
	std::vector<std::pair<unsigned long, unsigned long>> ranges()
	{
		std::vector<std::pair<unsigned long, unsigned long>> v;
		for (struct rb_node *n = rb_first(&d.rbroot); n; n = rb_next(n)) {
			const struct iova *i = rb_entry(n, struct iova, node);
			v.emplace_back(i->pfn_lo, i->pfn_hi);
		}
		return v;
	}
	struct iova_domain d;
};

using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;

TEST_F(Iova, TopDownBelowTheLimit)
{
	struct iova *a = alloc_iova(&d, 1, 100, false);
	struct iova *b = alloc_iova(&d, 1, 100, false);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->pfn_lo, 100UL);
	EXPECT_EQ(b->pfn_lo, 99UL);
	struct iova *c = alloc_iova(&d, 3, 100, true); /* below 99, aligned to 4 */
	ASSERT_TRUE(c);
	EXPECT_EQ(c->pfn_lo % 4, 0UL);
	EXPECT_LE(c->pfn_hi, 98UL);
	EXPECT_EQ(find_iova(&d, c->pfn_lo + 2), c);
	EXPECT_EQ(find_iova(&d, 50), nullptr);
}

TEST_F(Iova, SizeAlignedRequestIsPadded)
{
	struct iova *c = alloc_iova(&d, 3, 100, true);
	ASSERT_TRUE(c);
	EXPECT_EQ(c->pfn_lo, 96UL);
	EXPECT_EQ(c->pfn_hi, 98UL);
}

TEST_F(Iova, StartPfnIsNeverHandedOut)
{
	struct iova *a = alloc_iova(&d, 99, 100, false);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->pfn_lo, 2UL);
	__free_iova(&d, a);
	EXPECT_EQ(alloc_iova(&d, 100, 100, false), nullptr);
	EXPECT_TRUE(ranges().empty());
}

TEST_F(Iova, ThirtyTwoBitRequestsResumeBelowTheLast)
{
	struct iova *a = alloc_iova(&d, 4, 0xfffff, false);
	struct iova *b = alloc_iova(&d, 4, 0xfffff, false);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(b->pfn_hi + 1, a->pfn_lo);
	EXPECT_EQ(d.cached32_node, &b->node);
	const unsigned long lo = b->pfn_lo;
	free_iova(&d, lo);
	struct iova *c = alloc_iova(&d, 4, 0xfffff, false);
	ASSERT_TRUE(c);
	EXPECT_EQ(c->pfn_lo, lo);
}

TEST_F(Iova, ReserveExtendsAndFills)
{
	ASSERT_TRUE(reserve_iova(&d, 15, 30));
	struct iova *r = reserve_iova(&d, 10, 20);
	ASSERT_TRUE(r);
	EXPECT_EQ(ranges(), (Ranges{ { 10, 30 } }));
	put_iova_domain(&d);

	ASSERT_TRUE(reserve_iova(&d, 15, 20));
	ASSERT_TRUE(reserve_iova(&d, 25, 30));
	r = reserve_iova(&d, 10, 40);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->pfn_lo, 31UL);
	EXPECT_EQ(ranges(), (Ranges{ { 10, 20 }, { 21, 30 }, { 31, 40 } }));

	struct iova_domain to;
	init_iova_domain(&to, 4096, 1, 0xfffff);
	copy_reserved_iova(&d, &to);
	struct iova *hole = alloc_iova(&to, 5, 40, false);
	ASSERT_TRUE(hole);
	EXPECT_EQ(hole->pfn_hi, 9UL);
	put_iova_domain(&to);
}

TEST_F(Iova, SplitLeavesBothRemainders)
{
	struct iova *r = reserve_iova(&d, 10, 39);
	ASSERT_TRUE(r);
	struct iova *mid = split_and_remove_iova(&d, r, 20, 29);
	ASSERT_EQ(mid, r);
	EXPECT_EQ(mid->pfn_lo, 20UL);
	EXPECT_EQ(mid->pfn_hi, 29UL);
	EXPECT_EQ(ranges(), (Ranges{ { 10, 19 }, { 30, 39 } }));
	free_iova_mem(mid);
}

TEST_F(Iova, GranuleMustBeAPowerOfTwoUpToAPage)
{
	struct iova_domain bad;
	EXPECT_DEATH(init_iova_domain(&bad, 3000, 1, 100), "");
	EXPECT_DEATH(init_iova_domain(&bad, 8192, 1, 100), "");
}

/*
 * The model: a frame map. Every range is inside the limit and above
 * start_pfn, aligned when asked, never overlaps another, and no free gap
 * above it (below the limit) was large enough for an unaligned request.
 */
TEST_F(Iova, RandomSequencesAgainstTheModel)
{
	constexpr unsigned long LIMIT = 300;
	std::mt19937 rng(122);
	std::vector<bool> used(LIMIT + 1, false);
	std::vector<struct iova *> live;
	for (int step = 0; step < 3000; step++) {
		if (!live.empty() && rng() % 3 == 0) {
			const size_t k = rng() % live.size();
			for (unsigned long f = live[k]->pfn_lo; f <= live[k]->pfn_hi; f++)
				used[f] = false;
			__free_iova(&d, live[k]);
			live.erase(live.begin() + k);
			continue;
		}
		const unsigned long size = 1 + rng() % 12;
		const unsigned long limit = 50 + rng() % (LIMIT - 50);
		const bool aligned = rng() % 2;
		struct iova *got = alloc_iova(&d, size, limit, aligned);
		if (!got)
			continue;
		ASSERT_EQ(got->pfn_hi - got->pfn_lo + 1, size);
		ASSERT_LE(got->pfn_hi, limit);
		ASSERT_GT(got->pfn_lo, d.start_pfn);
		if (aligned) {
			unsigned int p = 1;
			while (p < size)
				p <<= 1;
			ASSERT_EQ(got->pfn_lo % p, 0UL) << "size " << size;
		}
		for (unsigned long f = got->pfn_lo; f <= got->pfn_hi; f++) {
			ASSERT_FALSE(used[f]) << "frame " << f << " handed out twice";
			used[f] = true;
		}
		/* Nothing free above the range, up to the limit, that could have held it. */
		unsigned long run = 0;
		for (unsigned long f = limit; f > got->pfn_hi; f--) {
			run = used[f] ? 0 : run + 1;
			if (!aligned)
				ASSERT_LT(run, size) << "a higher gap at " << f << " was skipped";
		}
		live.push_back(got);
	}
}

} // namespace
