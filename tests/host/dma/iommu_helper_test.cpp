/* Boundary-respecting runs of bits: fixed edges and random sequences against a model. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/bitmap.h>
#include <varno/iommu-helper.h>
#include "host_unprefix.h"

namespace {

// Checks the bitmap area allocator and its boundary test, first with fixed edge cases and then
// with random traffic. The random test sends each request to both the allocator and a plain
// linear-search model, and compares the returned index and the whole bitmap after each allocation.
// Both sides keep state between steps, so a release must clear the same run in each.
TEST(IommuSpanBoundary, Table)
{
	struct Case {
		unsigned int index, nr;
		unsigned long shift, boundary;
		int spans;
	} const cases[] = {
		{ 0, 8, 0, 8, 0 },  { 1, 8, 0, 8, 1 },   { 5, 3, 0, 8, 0 }, { 6, 3, 0, 8, 1 },
		{ 0, 3, 6, 8, 1 },  { 2, 3, 6, 8, 0 },   /* the table's base shifts the segments */
		{ 127, 2, 0, 128, 1 }, { 126, 2, 0, 128, 0 }, { 3, 1, 0, 1, 0 },
	};
	for (const Case &c : cases)
		EXPECT_EQ(iommu_is_span_boundary(c.index, c.nr, c.shift, c.boundary), c.spans)
			<< c.index << "+" << c.nr << " shift " << c.shift << " boundary " << c.boundary;
}

TEST(IommuSpanBoundaryDeathTest, BoundaryMustBeAPowerOfTwo)
{
	// The empty pattern accepts whatever the dying child prints; only the death itself is checked.
	EXPECT_DEATH(iommu_is_span_boundary(0, 1, 0, 12), "");
	EXPECT_DEATH(iommu_is_span_boundary(0, 1, 0, 0), "");
}

TEST(IommuAreaAlloc, LastBitIsNeverHandedOut)
{
	unsigned long map[1] = { 0 };
	std::vector<unsigned long> got;
	unsigned long i;
	// Each success marks its bit, so the next call from 0 moves on until ~0UL ends the loop.
	while ((i = iommu_area_alloc(map, 8, 0, 1, 0, 8, 0)) != ~0UL)
		got.push_back(i);
	EXPECT_EQ(got, (std::vector<unsigned long>{ 0, 1, 2, 3, 4, 5, 6 }));
	EXPECT_FALSE(test_bit(7, map));
}

TEST(IommuAreaAlloc, RunLongerThanBoundaryFails)
{
	unsigned long map[2] = { 0, 0 };
	// Nine bits cannot fit in an 8-bit segment at any offset, so even an empty map fails and stays
	// untouched.
	EXPECT_EQ(iommu_area_alloc(map, 128, 0, 9, 0, 8, 0), ~0UL);
	EXPECT_EQ(map[0], 0UL);
}

/* The smallest aligned free run at or after start that fits below size - 1 and spans no boundary. */
unsigned long model_alloc(std::vector<bool> &bits, unsigned long start, unsigned int nr,
			  unsigned long shift, unsigned long boundary, unsigned long align_mask)
{
	const unsigned long limit = bits.size() - 1;
	for (unsigned long i = start; i + nr <= limit; i++) {
		if (i & align_mask)
			continue;
		// The offset within the segment plus the length must not pass its end: shift 6, i 0, nr 3
		// and boundary 8 give 6 + 3 = 9, so i is skipped.
		if (((shift + i) & (boundary - 1)) + nr > boundary)
			continue;
		bool free = true;
		for (unsigned long k = 0; k < nr && free; k++)
			free = !bits[i + k];
		if (!free)
			continue;
		for (unsigned long k = 0; k < nr; k++)
			bits[i + k] = true;
		return i;
	}
	return ~0UL;
}

TEST(IommuAreaAlloc, RandomSequencesMatchTheModel)
{
	constexpr unsigned long SIZE = 256;
	// The fixed seed makes a failing round and step repeatable.
	std::mt19937 rng(58);
	for (int round = 0; round < 50; round++) {
		unsigned long map[SIZE / 64] = {};
		std::vector<bool> model(SIZE, false);
		std::vector<std::pair<unsigned long, unsigned int>> live;
		// Gives 4 to 64, so runs of up to nine bits sometimes cannot fit and the failure path is
		// exercised too.
		const unsigned long boundary = 1UL << (2 + rng() % 5);
		const unsigned long shift = rng() % 16;
		for (int step = 0; step < 400; step++) {
			if (!live.empty() && rng() % 3 == 0) {
				const size_t k = rng() % live.size();
				bitmap_clear(map, live[k].first, live[k].second);
				for (unsigned int b = 0; b < live[k].second; b++)
					model[live[k].first + b] = false;
				live.erase(live.begin() + k);
				continue;
			}
			const unsigned int nr = 1 + rng() % 9;
			const unsigned long start = rng() % SIZE;
			// Masks of 0, 1 or 3 ask for starts at multiples of 1, 2 or 4.
			const unsigned long align = (1UL << (rng() % 3)) - 1;
			const unsigned long want = model_alloc(model, start, nr, shift, boundary, align);
			const unsigned long got = iommu_area_alloc(map, SIZE, start, nr, shift, boundary, align);
			ASSERT_EQ(got, want) << "round " << round << " step " << step << " nr " << nr
					     << " start " << start << " boundary " << boundary;
			if (got != ~0UL)
				live.emplace_back(got, nr);
			// Comparing every bit also catches marks outside the returned run, which the index
			// alone would not show.
			for (unsigned long b = 0; b < SIZE; b++)
				ASSERT_EQ(test_bit(b, map) != 0, (bool)model[b]) << "bit " << b;
		}
	}
}

} // namespace
