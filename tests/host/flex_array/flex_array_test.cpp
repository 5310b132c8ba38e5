/* Flexible arrays: forms, limits, parts on demand, poison and shrinking. */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "host_prefix.h"
#include <varno/flex_array.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

namespace {

// Returns at the first byte that differs. An n of 0 gives true without touching p, but with a
// larger n p must not be null, so a missing part crashes here instead of failing an expectation.
bool poisoned(const void *p, size_t n)
{
	const unsigned char *b = (const unsigned char *)p;
	for (size_t i = 0; i < n; i++)
		if (b[i] != FLEX_ARRAY_FREE)
			return false;
	return true;
}

// An element does not straddle two parts, so the per-part count is 4096 / size rounded down:
// 3-byte elements give 1365 with one byte left over. At most 509 parts fit, which is 509 * 512 =
// 260608 elements of 8 bytes.
TEST(FlexArray, AllocLimitsAndForms)
{
	struct Case {
		int size;
		unsigned int total;
		bool ok;
		// Compared only when size and total are both nonzero, so its value in the { 4097, 0 } and
		// { 0, 0 } rows has no effect.
		bool small;
		int per_part;
	} cases[] = {
		{ 4, 1018, true, true, 1024 },    /* 4072 bytes: base page */
		{ 4, 1019, true, false, 1024 },
		{ 8, 509 * 512, true, false, 512 },
		{ 8, 509 * 512 + 1, false, false, 0 },
		{ 4096, 509, true, false, 1 },
		{ 4097, 1, false, false, 0 },
		{ 4097, 0, true, true, 0 },
		{ 0, 1, false, false, 0 },
		{ 0, 0, true, true, 0 },
		{ 3, 1357, true, true, 1365 },    /* 4071 bytes */
		{ 3, 1358, true, false, 1365 },   /* 4074 bytes */
		{ -1, 1, false, false, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << " x " << c.total);
		flex_array *fa = flex_array_alloc(c.size, c.total, GFP_KERNEL);
		ASSERT_EQ(fa != nullptr, c.ok);
		if (!fa)
			continue;
		EXPECT_EQ(fa->elems_per_part, c.per_part);
		// With a zero size or total there is no element 0 to store, so only the allocation and the
		// per-part count are checked.
		if (c.size && c.total) {
			/* The small form keeps element 0 in the base page itself. */
			std::vector<char> src((size_t)c.size, 'x');
			// Storing first makes the large form allocate its part, so the get below returns a
			// real address to compare instead of null.
			ASSERT_EQ(flex_array_put(fa, 0, src.data(), GFP_KERNEL), 0);
			char *e = (char *)flex_array_get(fa, 0);
			bool in_base = e > (char *)fa && e < (char *)fa + 4096;
			EXPECT_EQ(in_base, c.small);
		}
		flex_array_free(fa);
	}
}

// At 1024 elements per part, 3000 elements need three parts: 0..1023, 1024..2047 and 2048..2999.
TEST(FlexArray, PutGetClearAcrossParts)
{
	const unsigned int n = 3000;
	flex_array *fa = flex_array_alloc(sizeof(u32), n, GFP_KERNEL);
	ASSERT_NE(fa, nullptr);
	// Taken after the base page is allocated, so the count already includes it. That is why the
	// final free ends at live - 1.
	long live = slab_host_live_objects();

	/* Nothing stored: every part missing. */
	EXPECT_EQ(flex_array_get(fa, 0), nullptr);
	EXPECT_EQ(flex_array_get(fa, 2999), nullptr);
	// An index in range whose part is missing gives -EINVAL; an index past the end gives -ENOSPC,
	// as checked further down.
	EXPECT_EQ(flex_array_clear(fa, 5), -EINVAL);

	u32 v = 0xabcd1234;
	// 1500 / 1024 is 1, so this store allocates part 1 alone and the live count grows by one.
	ASSERT_EQ(flex_array_put(fa, 1500, &v, GFP_KERNEL), 0);
	EXPECT_EQ(slab_host_live_objects(), live + 1);
	EXPECT_EQ(*(u32 *)flex_array_get(fa, 1500), v);
	/* The rest of that part (1024..2047) reads as poison; other parts stay missing. */
	EXPECT_TRUE(poisoned(flex_array_get(fa, 1024), 4));
	EXPECT_TRUE(poisoned(flex_array_get(fa, 2047), 4));
	EXPECT_EQ(flex_array_get(fa, 1023), nullptr);
	EXPECT_EQ(flex_array_get(fa, 2048), nullptr);

	for (unsigned int i = 0; i < n; i++) {
		u32 x = i * 7;
		ASSERT_EQ(flex_array_put(fa, i, &x, GFP_KERNEL), 0);
	}
	// Reading back in a second loop also catches a later put that lands on an earlier element.
	for (unsigned int i = 0; i < n; i++)
		ASSERT_EQ(*(u32 *)flex_array_get(fa, i), i * 7) << i;

	/* Range errors. */
	EXPECT_EQ(flex_array_put(fa, n, &v, GFP_KERNEL), -ENOSPC);
	// Index 3000 would still fit in the last part, which has room up to 3071, so the limit is the
	// element total and not the room in the parts.
	EXPECT_EQ(flex_array_clear(fa, n), -ENOSPC);
	EXPECT_EQ(flex_array_get(fa, n), nullptr);
	EXPECT_EQ(flex_array_get(fa, ~0u), nullptr);

	EXPECT_EQ(flex_array_clear(fa, 7), 0);
	// Clearing writes poison over the element but keeps its part, so get still returns an address.
	EXPECT_TRUE(poisoned(flex_array_get(fa, 7), 4));
	flex_array_free(fa);
	EXPECT_EQ(slab_host_live_objects(), live - 1);
}

// 2000 elements of 8 bytes, 512 to a part, make four parts; element 600 lies in part 1.
TEST(FlexArray, NoMemoryForAPartChangesNothing)
{
	flex_array *fa = flex_array_alloc(8, 2000, GFP_KERNEL);
	ASSERT_NE(fa, nullptr);
	u64 v = 1;
	{
		// With 0 the very first allocation fails, so neither call gets a part.
		SlabHostFailAfter fail(0);
		EXPECT_EQ(flex_array_put(fa, 600, &v, GFP_KERNEL), -ENOMEM);
		EXPECT_EQ(flex_array_prealloc(fa, 0, 2000, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(flex_array_get(fa, 600), nullptr);
	{
		/* Two of the four parts, then a failure: the two stay. */
		SlabHostFailAfter fail(2);
		EXPECT_EQ(flex_array_prealloc(fa, 0, 2000, GFP_KERNEL), -ENOMEM);
	}
	// Indexes 0 and 1023 are the first element of part 0 and the last of part 1; 1024 opens part
	// 2, whose allocation failed.
	EXPECT_NE(flex_array_get(fa, 0), nullptr);
	EXPECT_NE(flex_array_get(fa, 1023), nullptr);
	EXPECT_EQ(flex_array_get(fa, 1024), nullptr);
	flex_array_free(fa);
}

// A range allocates each part it touches: 500 + 600 covers elements 500..1099, so parts 0 to 2. A
// start equal to the total is refused even with a count of 0, and a refused range allocates
// nothing.
TEST(FlexArray, PreallocRanges)
{
	struct Case {
		unsigned int start, count;
		int rc;
		std::vector<unsigned int> parts; /* allocated afterwards, of parts 0..3 */
	} cases[] = {
		{ 0, 0, 0, {} },
		{ 5, 0, 0, {} },
		{ 2000, 0, -ENOSPC, {} },
		{ 1999, 1, 0, { 3 } },
		{ 1999, 2, -ENOSPC, {} },
		{ 500, 600, 0, { 0, 1, 2 } },
		{ 1, ~0u, -ENOSPC, {} }, /* start + count wraps */
		{ 0, 2000, 0, { 0, 1, 2, 3 } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
		// Parts stay allocated until shrink or free, so each case needs a fresh array.
		flex_array *fa = flex_array_alloc(8, 2000, GFP_KERNEL);
		ASSERT_NE(fa, nullptr);
		EXPECT_EQ(flex_array_prealloc(fa, c.start, c.count, GFP_KERNEL), c.rc);
		std::vector<unsigned int> parts;
		// The highest index probed is 3 * 512 = 1536, below 2000, so null can only mean a missing
		// part.
		for (unsigned int p = 0; p < 4; p++)
			if (flex_array_get(fa, p * 512))
				parts.push_back(p);
		EXPECT_EQ(parts, c.parts);
		flex_array_free(fa);
	}
	/* Small form: nothing to allocate. */
	flex_array *fa = flex_array_alloc(8, 100, GFP_KERNEL);
	long live = slab_host_live_objects();
	EXPECT_EQ(flex_array_prealloc(fa, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(slab_host_live_objects(), live);
	flex_array_free(fa);
}

// Elements 0 and 1 share part 0, 600 is in part 1 and 1200 in part 2. Shrink judges by the bytes
// in a part and returns how many parts it freed.
TEST(FlexArray, ShrinkFreesOnlyWhollyClearedParts)
{
	flex_array *fa = flex_array_alloc(8, 1500, GFP_KERNEL);
	ASSERT_NE(fa, nullptr);
	// The bytes of a 64-bit 42 are not all alike, so the stored value cannot pass for poison.
	u64 v = 42;
	for (unsigned int i : { 0u, 1u, 600u, 1200u })
		ASSERT_EQ(flex_array_put(fa, i, &v, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_shrink(fa), 0);

	EXPECT_EQ(flex_array_clear(fa, 0), 0);
	EXPECT_EQ(flex_array_shrink(fa), 0); /* element 1 still there */
	EXPECT_EQ(flex_array_clear(fa, 1), 0);
	EXPECT_EQ(flex_array_clear(fa, 600), 0);
	EXPECT_EQ(flex_array_shrink(fa), 2);
	EXPECT_EQ(flex_array_get(fa, 0), nullptr);
	EXPECT_EQ(flex_array_get(fa, 600), nullptr);
	EXPECT_EQ(*(u64 *)flex_array_get(fa, 1200), 42u);
	flex_array_free(fa);

	/* Zeroed parts hold no poison, so they are never given back. */
	fa = flex_array_alloc(8, 1500, GFP_KERNEL);
	ASSERT_EQ(flex_array_prealloc(fa, 0, 1500, GFP_KERNEL | __GFP_ZERO), 0);
	EXPECT_EQ(flex_array_shrink(fa), 0);
	flex_array_free(fa);

	/* Small form: nothing to shrink. */
	fa = flex_array_alloc(8, 10, GFP_KERNEL);
	EXPECT_EQ(flex_array_shrink(fa), 0);
	flex_array_free(fa);
}

// 160 bytes fit in the base page, so get finds the last element without any put before it.
TEST(FlexArray, SmallFormPoisonUnlessZeroed)
{
	flex_array *fa = flex_array_alloc(16, 10, GFP_KERNEL);
	EXPECT_TRUE(poisoned(flex_array_get(fa, 9), 16));
	flex_array_free(fa);
	fa = flex_array_alloc(16, 10, GFP_KERNEL | __GFP_ZERO);
	const char zero[16] = {};
	EXPECT_EQ(std::memcmp(flex_array_get(fa, 9), zero, 16), 0);
	flex_array_free(fa);
}

// The element is the pointer itself, so put is given the address of p, and get_ptr returns the
// stored pointer where get would return the address of its slot.
TEST(FlexArray, PointerElements)
{
	flex_array *fa = flex_array_alloc(sizeof(void *), 2000, GFP_KERNEL);
	int target;
	void *p = &target;
	EXPECT_EQ(flex_array_get_ptr(fa, 700), nullptr); /* part missing */
	ASSERT_EQ(flex_array_put(fa, 700, &p, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_get_ptr(fa, 700), &target);
	EXPECT_EQ(flex_array_get_ptr(fa, 701), nullptr); /* never stored: poison, not a pointer */
	EXPECT_EQ(flex_array_get_ptr(fa, 2000), nullptr);
	flex_array_free(fa);
}

// Index 3 lies past a total of 0, yet the calls return 0 and not -ENOSPC: a zero element size is
// settled before the range check. Nothing is copied, so put accepts a null source.
TEST(FlexArray, ZeroElementSizeSucceedsWithoutEffect)
{
	flex_array *fa = flex_array_alloc(0, 0, GFP_KERNEL);
	ASSERT_NE(fa, nullptr);
	EXPECT_EQ(flex_array_put(fa, 3, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_clear(fa, 3), 0);
	EXPECT_EQ(flex_array_prealloc(fa, 3, 4, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_get(fa, 0), nullptr);
	EXPECT_EQ(flex_array_shrink(fa), 0);
	flex_array_free(fa);
}

} // namespace
