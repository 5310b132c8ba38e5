/*
 * Checks the bit-search, bitmap, single-bit, bit-count, processor-mask and node-mask routines on
 * the host, mostly with tables of small maps whose expected answers are written out by hand. Where
 * a table would be too thin, random maps from a fixed seed are compared with a plain bit-by-bit
 * model, so a failing run repeats exactly. Maps have words of 64 bits, and much of the data sits
 * at word edges or in the tail, the bits of the last word at or above the map's size. The
 * processor tests work on masks and counts that outlive a single test, so their fixture sets these
 * before each test and puts them back afterwards.
 */
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "bitmap/fakes.h"

namespace {

// Serves both as a full map and as the starting value of output buffers, where a word or tail bit
// that the routine fails to write stays visibly set.
constexpr unsigned long ALL = ~0UL;

// The model the routines are compared with: plain shifts, using none of the bitmap helpers under
// test. It does not check n, so the caller must make sure that word n / 64 exists.
bool ref_bit(const unsigned long *m, unsigned int n) { return (m[n / 64] >> (n % 64)) & 1; }

TEST(FindBit, NextAndFirst)
{
	// A search that finds nothing returns size, whatever the offset: offset 200 in a map of 128
	// gives 128, not 200.
	struct Case {
		unsigned long w0, w1;
		unsigned long size, offset;
		unsigned long next, next_zero;
	} cases[] = {
		{ 0, 0, 0, 0, 0, 0 },                      /* empty map */
		{ 1, 0, 128, 128, 128, 128 },              /* offset == size */
		{ 1, 0, 128, 200, 128, 128 },              /* offset > size */
		{ 0x10, 0, 128, 0, 4, 0 },
		{ 0x10, 0, 128, 5, 128, 5 },
		{ 0, 1UL << 3, 128, 1, 67, 1 },            /* skips a zero word */
		{ ALL, ALL, 128, 3, 3, 128 },              /* full: no zero */
		{ ALL, 0x7, 128, 10, 10, 67 },
		{ 0, 1UL << 40, 100, 0, 100, 0 },          /* bit 104 is a tail bit */
		{ ALL, 0xf, 68, 0, 0, 68 },                /* zeros only above size */
		{ 1UL << 63, 0, 64, 63, 63, 64 },
	};
	for (const Case &c : cases) {
		unsigned long m[2] = { c.w0, c.w1 };
		SCOPED_TRACE(testing::Message() << "w " << c.w0 << "," << c.w1 << " size " << c.size << " off " << c.offset);
		EXPECT_EQ(c.next, find_next_bit(m, c.size, c.offset)) ;
		EXPECT_EQ(c.next_zero, find_next_zero_bit(m, c.size, c.offset));
		// The find-first forms take no offset, so the rows that start at 0 can hold them to the
		// same answers.
		if (c.offset == 0) {
			EXPECT_EQ(c.next, find_first_bit(m, c.size));
			EXPECT_EQ(c.next_zero, find_first_zero_bit(m, c.size));
		}
	}
}

TEST(FindBit, Last)
{
	// An empty map answers with its size. In { 1, 1UL << 40, 100, 0 } the upper bit is number 104,
	// past the size of 100, so the last bit that counts is bit 0.
	struct Case {
		unsigned long w0, w1, size, last;
	} cases[] = {
		{ 0, 0, 100, 100 }, { 0, 0, 0, 0 }, { 1, 0, 1, 0 }, { 1, 1UL << 40, 100, 0 },
		{ 1, 1UL << 35, 100, 99 }, { 1UL << 63, 0, 128, 63 }, { 0, ALL, 128, 127 },
	};
	for (const Case &c : cases) {
		unsigned long m[2] = { c.w0, c.w1 };
		EXPECT_EQ(c.last, find_last_bit(m, c.size)) << c.w0 << "," << c.w1 << " size " << c.size;
	}
}

/* Every search agrees with a bit-by-bit scan on random sparse and dense maps. */
TEST(FindBit, AgreesWithScan)
{
	std::mt19937_64 rng(7);
	for (int round = 0; round < 200; round++) {
		unsigned long m[4];
		for (auto &w : m) {
			w = rng();
			// ANDing four random words leaves about one bit in sixteen set, and ORing three leaves
			// about seven in eight. The remaining third of the rounds keeps an even mix.
			if (round % 3 == 0)
				w &= rng() & rng() & rng();
			if (round % 3 == 1)
				w |= rng() | rng();
		}
		// The size runs from 0 to 256, the full four words, and the offset up to 259. When the
		// offset is not below the size, the scans below do not run and the expected answer stays
		// at size.
		unsigned long size = rng() % 257;
		unsigned long off = rng() % 260;
		unsigned long exp_set = size, exp_zero = size, exp_last = size;
		for (unsigned long i = off; i < size; i++)
			if (ref_bit(m, (unsigned)i)) { exp_set = i; break; }
		for (unsigned long i = off; i < size; i++)
			if (!ref_bit(m, (unsigned)i)) { exp_zero = i; break; }
		// The decrement is part of the test, so the unsigned index visits 0 and then stops without
		// wrapping, and a size of 0 skips the body.
		for (unsigned long i = size; i-- > 0;)
			if (ref_bit(m, (unsigned)i)) { exp_last = i; break; }
		ASSERT_EQ(exp_set, find_next_bit(m, size, off));
		ASSERT_EQ(exp_zero, find_next_zero_bit(m, size, off));
		ASSERT_EQ(exp_last, find_last_bit(m, size));
	}
}

/* Results that are reported ignore the tail bits; AND and AND-NOT clear them. */
TEST(BitmapOps, TailBitsIgnored)
{
	// The expected values count only bits below bits. With 68 bits just the low four bits of word
	// 1 matter, so a1 = 0xf0 adds nothing, and weight_a for a0 = 5 is 2. The two _any fields are
	// the return values of the AND and AND-NOT calls: whether a bit is left in the result.
	struct Case {
		unsigned long a0, a1, b0, b1;
		unsigned int bits;
		int equal, intersects, subset, weight_a, and_any, andnot_any;
	} cases[] = {
		{ 5, 0xf0, 5, 0x0f, 68, 0, 1, 1, 2, 1, 0 },     /* a's word-1 bits are all tail bits */
		{ 5, 0xf0, 5, 0x00, 68, 1, 1, 1, 2, 1, 0 },             /* differ only above 68 */
		{ 0, 0xf0, 0, 0xf0, 68, 1, 0, 1, 0, 0, 0 },             /* tail-only bits count for nothing */
		{ 1, 0, 2, 0, 64, 0, 0, 0, 1, 0, 1 },
		{ ALL, ALL, ALL, 0, 128, 0, 1, 0, 128, 1, 1 },
		{ 3, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "bits " << c.bits << " a " << c.a0 << "," << c.a1);
		unsigned long a[2] = { c.a0, c.a1 }, b[2] = { c.b0, c.b1 }, d[2] = { ALL, ALL };
		EXPECT_EQ(c.equal, __bitmap_equal(a, b, c.bits));
		EXPECT_EQ(c.intersects, __bitmap_intersects(a, b, c.bits));
		EXPECT_EQ(c.subset, __bitmap_subset(a, b, c.bits));
		EXPECT_EQ(c.weight_a, __bitmap_weight(a, c.bits));
		// The result starts as all ones, so the check after the call shows that the tail was
		// really written as zero: for 68 bits, everything in word 1 outside the mask 0xf.
		EXPECT_EQ(c.and_any, __bitmap_and(d, a, b, c.bits));
		if (c.bits % 64)
			EXPECT_EQ(0UL, d[(c.bits - 1) / 64] & ~BITMAP_LAST_WORD_MASK(c.bits));
		EXPECT_EQ(c.andnot_any, __bitmap_andnot(d, a, b, c.bits));
		if (c.bits % 64)
			EXPECT_EQ(0UL, d[(c.bits - 1) / 64] & ~BITMAP_LAST_WORD_MASK(c.bits));
		// For OR, XOR and complement only the bits below the size are compared; nothing is asked
		// of their tail.
		__bitmap_or(d, a, b, c.bits);
		for (unsigned i = 0; i < c.bits; i++)
			EXPECT_EQ(ref_bit(a, i) || ref_bit(b, i), ref_bit(d, i));
		__bitmap_xor(d, a, b, c.bits);
		for (unsigned i = 0; i < c.bits; i++)
			EXPECT_EQ(ref_bit(a, i) != ref_bit(b, i), ref_bit(d, i));
		__bitmap_complement(d, a, c.bits);
		for (unsigned i = 0; i < c.bits; i++)
			EXPECT_NE(ref_bit(a, i), ref_bit(d, i));
	}
}

TEST(BitmapOps, SetAndClearRanges)
{
	// The ranges cover a part of one word, a crossing (60..67), whole words, an end exactly on a
	// boundary (10 + 118 = 128), and 1..190, which has a partial word at both ends and a whole one
	// between. Zero lengths must leave the map alone, even when the start is on a word boundary.
	struct Case {
		unsigned int start;
		int len;
	} cases[] = { { 0, 0 }, { 0, 1 }, { 3, 5 }, { 60, 8 }, { 0, 64 }, { 64, 64 }, { 1, 190 }, { 63, 1 }, { 64, 0 }, { 10, 118 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "start " << c.start << " len " << c.len);
		unsigned long m[3] = {};
		bitmap_set(m, c.start, c.len);
		for (unsigned i = 0; i < 192; i++)
			ASSERT_EQ(i >= c.start && i < c.start + (unsigned)c.len, ref_bit(m, i)) << i;
		// Clearing the same range in a full map must give the exact inverse.
		unsigned long f[3] = { ALL, ALL, ALL };
		bitmap_clear(f, c.start, c.len);
		for (unsigned i = 0; i < 192; i++)
			ASSERT_EQ(!(i >= c.start && i < c.start + (unsigned)c.len), ref_bit(f, i)) << i;
	}
}

/* Shifts against a bit model, out of place and in place, including shifts past the map. */
TEST(BitmapOps, Shifts)
{
	std::mt19937_64 rng(11);
	const unsigned int nbits_list[] = { 1, 63, 64, 65, 100, 128, 190, 192 };
	// Shifts of 64 and 128 move whole words with no bit shift, and their neighbours mix both
	// kinds. 300 exceeds every map size here, so the result must be all zero.
	const unsigned int shifts[] = { 0, 1, 31, 63, 64, 65, 100, 127, 128, 191, 192, 300 };
	for (unsigned int nbits : nbits_list) {
		for (unsigned int shift : shifts) {
			SCOPED_TRACE(testing::Message() << "nbits " << nbits << " shift " << shift);
			const unsigned int lim = BITS_TO_LONGS(nbits);
			std::vector<unsigned long> src(lim), dst(lim, ALL), inplace;
			// The source is random in its tail too, so garbage above nbits is there to be dragged
			// in by a right shift.
			for (auto &w : src)
				w = rng();
			inplace = src;
			__bitmap_shift_right(dst.data(), src.data(), shift, nbits);
			// With source and destination the same, a word must be read before it is overwritten,
			// which makes the order in which the words are walked matter.
			__bitmap_shift_right(inplace.data(), inplace.data(), shift, nbits);
			for (unsigned i = 0; i < nbits; i++) {
				// A bit from at or above nbits counts as zero. With nbits 65 and shift 1, result
				// bit 64 would come from bit 65 and must be clear, even if that bit is set in the
				// source.
				bool e = i + shift < nbits && ref_bit(src.data(), i + shift);
				ASSERT_EQ(e, ref_bit(dst.data(), i)) << "right bit " << i;
				ASSERT_EQ(e, ref_bit(inplace.data(), i)) << "right in place bit " << i;
			}
			inplace = src;
			// Filled with ones again, as the right shift left its own result here.
			std::fill(dst.begin(), dst.end(), ALL);
			__bitmap_shift_left(dst.data(), src.data(), shift, nbits);
			__bitmap_shift_left(inplace.data(), inplace.data(), shift, nbits);
			for (unsigned i = 0; i < nbits; i++) {
				// Testing i >= shift first keeps the unsigned i - shift from wrapping.
				bool e = i >= shift && ref_bit(src.data(), i - shift);
				ASSERT_EQ(e, ref_bit(dst.data(), i)) << "left bit " << i;
				ASSERT_EQ(e, ref_bit(inplace.data(), i)) << "left in place bit " << i;
			}
		}
	}
}

TEST(BitmapRegions, FindAllocateRelease)
{
	/* 10 bits, order 2: only positions 0 and 4 fit (8 + 4 > 10). */
	unsigned long m[1] = {};
	// A successful search also claims the region. That is why the same call moves on from 0 to 4
	// and then fails, leaving 0xff in the map.
	EXPECT_EQ(0, bitmap_find_free_region(m, 10, 2));
	EXPECT_EQ(4, bitmap_find_free_region(m, 10, 2));
	EXPECT_EQ(-ENOMEM, bitmap_find_free_region(m, 10, 2));
	EXPECT_EQ(0xffUL, m[0]);
	bitmap_release_region(m, 0, 2);
	EXPECT_EQ(0xf0UL, m[0]);
	// A refused claim must not change the map, so it is still 0xf0 on the next line.
	EXPECT_EQ(-EBUSY, bitmap_allocate_region(m, 4, 2));
	EXPECT_EQ(0xf0UL, m[0]);
	// Order 1 is two bits: 0xf0 with bits 0 and 1 added gives 0xf3.
	EXPECT_EQ(0, bitmap_allocate_region(m, 0, 1));
	EXPECT_EQ(0xf3UL, m[0]);

	/* Blocks of one and two whole words. */
	unsigned long w[4] = { 0, 1UL << 5, 0, 0 };
	EXPECT_EQ(0, bitmap_find_free_region(w, 256, 6));
	// Word 0 was taken by the line above and bit 69 blocks word 1, so the first 128 free bits
	// start at 128 and fill words 2 and 3.
	EXPECT_EQ(128, bitmap_find_free_region(w, 256, 7)); /* word 1 is partly used */
	EXPECT_EQ(ALL, w[0]);
	EXPECT_EQ(ALL, w[2]);
	EXPECT_EQ(ALL, w[3]);
	EXPECT_EQ(-EBUSY, bitmap_allocate_region(w, 64, 6));
	bitmap_release_region(w, 128, 7);
	EXPECT_EQ(0UL, w[2] | w[3]);
	EXPECT_EQ(1UL << 5, w[1]);
}

TEST(BitmapRegions, NextZeroArea)
{
	// align_mask is a power of two less one, and a start is accepted when (start + align_offset) &
	// align_mask is zero. With mask 3 and offset 1, start 3 fits because 3 + 1 = 4.
	struct Case {
		unsigned long map;
		unsigned long size, start;
		unsigned int nr;
		unsigned long align_mask, align_offset;
		unsigned long expect; /* > size: none */
	} cases[] = {
		{ 0, 64, 0, 4, 0, 0, 0 },
		{ 0x0f, 64, 0, 4, 0, 0, 4 },
		{ 0x05, 64, 0, 2, 0, 0, 3 },            /* gap of one at bit 1 is too small */
		{ 0x01, 64, 0, 4, 3, 0, 4 },            /* aligned to 4 */
		{ 0x01, 64, 0, 4, 3, 1, 3 },            /* index + 1 aligned to 4 */
		{ 0xfffffffffffffff0UL, 64, 0, 4, 0, 0, 0 },
		{ 0xfffffffffffffff0UL, 64, 0, 5, 0, 0, 65 },  /* not enough room */
		{ 0x0fffffffffffffffUL, 64, 0, 5, 0, 0, 65 },  /* nr beyond the free tail */
		{ 0, 16, 14, 4, 0, 0, 18 },
	};
	for (const Case &c : cases) {
		unsigned long m[1] = { c.map };
		unsigned long r = bitmap_find_next_zero_area_off(m, c.size, c.start, c.nr, c.align_mask, c.align_offset);
		// Failure is reported as a value above size, and just that is checked. The 65 and 18 in
		// the table do not ask for an exact result.
		if (c.expect > c.size)
			EXPECT_GT(r, c.size) << "map " << c.map << " nr " << c.nr;
		else
			EXPECT_EQ(c.expect, r) << "map " << c.map << " nr " << c.nr;
	}
}

/*
 * A free area that ends exactly at the map's size fits; one bit more does
 * not. Sizes on and off a word boundary, areas inside the last word and
 * across the word boundary, with and without alignment.
 */
TEST(BitmapRegions, ZeroAreaEndingAtTheMapsEnd)
{
	constexpr unsigned long NONE = ~0UL;
	// The aligned rows test both ends at once. In the row with size 70 and nr 6, the free area
	// begins at 62, mask 3 moves the start to 64, and 64 + 6 ends exactly at 70. In the maps of
	// size 100, bits 96..99 are clear and those from 100 upwards are set, so reading past the size
	// would turn a fit into a failure.
	struct Case {
		unsigned long w0, w1;
		unsigned long size, start;
		unsigned int nr;
		unsigned long align_mask, align_offset;
		unsigned long expect; /* NONE: no area */
	} cases[] = {
		{ ALL, ALL >> 4, 128, 0, 4, 0, 0, 124 },          /* 124..127 free */
		{ ALL, ALL >> 4, 128, 0, 5, 0, 0, NONE },
		{ ALL, ALL >> 4, 128, 0, 4, 3, 0, 124 },          /* aligned, ends at size */
		{ ALL, ALL >> 4, 128, 0, 4, 7, 4, 124 },          /* 124 + 4 is 8-aligned */
		{ ALL, ALL >> 4, 128, 126, 2, 0, 0, 126 },        /* start inside the area */
		{ ALL, ALL >> 4, 128, 127, 2, 0, 0, NONE },
		{ ALL, ALL >> 1, 128, 0, 1, 0, 0, 127 },          /* the last bit alone */
		{ ALL & ~(0x7UL << 10), ALL >> 4, 128, 0, 4, 0, 0, 124 }, /* an earlier gap too small */
		{ 0, 0, 128, 0, 128, 0, 0, 0 },                   /* the whole map */
		{ 0, 0, 128, 1, 127, 0, 0, 1 },
		{ 0, 0, 70, 0, 70, 0, 0, 0 },
		{ 0, 0, 70, 0, 71, 0, 0, NONE },
		{ ALL >> 2, 0, 70, 0, 8, 0, 0, 62 },              /* 62..69, across words */
		{ ALL >> 2, 0, 70, 0, 9, 0, 0, NONE },
		{ ALL >> 2, 0, 70, 0, 6, 3, 0, 64 },              /* aligned start inside it */
		{ ALL, 0xfffffff0ffffffffUL, 100, 0, 4, 0, 0, 96 }, /* set bits above size */
		{ ALL, 0xfffffff0ffffffffUL, 100, 0, 5, 0, 0, NONE },
		{ ALL, 0xfffffff0ffffffffUL, 100, 0, 2, 1, 0, 96 },
		{ ALL, 0, 64, 0, 1, 0, 0, NONE },                 /* free bits only above size */
	};
	for (const Case &c : cases) {
		unsigned long m[2] = { c.w0, c.w1 };
		unsigned long r = bitmap_find_next_zero_area_off(m, c.size, c.start, c.nr, c.align_mask, c.align_offset);
		SCOPED_TRACE(testing::Message() << std::hex << "map " << c.w0 << " " << c.w1 << std::dec
						<< " size " << c.size << " start " << c.start << " nr " << c.nr
						<< " mask " << c.align_mask << " offset " << c.align_offset);
		if (c.expect == NONE) {
			EXPECT_GT(r, c.size);
		} else {
			EXPECT_EQ(c.expect, r);
			// The form without an offset must agree whenever no alignment is asked for, since the
			// offset then has no effect.
			if (c.align_mask == 0)
				EXPECT_EQ(c.expect, bitmap_find_next_zero_area(m, c.size, c.start, c.nr, 0));
		}
	}

	/* Power-of-two regions: the last one that fits below the size is found and claimed. */
	struct RCase {
		// The order gives both length and alignment: order 3 is 8 bits at a multiple of 8. With 99
		// bits, order 2 fails because 96 + 4 = 100 passes the end, while with 100 bits it fits.
		unsigned long w0, w1;
		unsigned int bits;
		int order;
		int expect;
	} rcases[] = {
		{ ALL, ALL >> 4, 128, 2, 124 },
		{ ALL, ALL >> 8, 128, 3, 120 },
		{ ALL, 0xfffffff0ffffffffUL, 100, 2, 96 },
		{ ALL, 0xfffffff0ffffffffUL, 99, 2, -ENOMEM },    /* 96..99 passes the size */
		{ ALL, ALL >> 1, 128, 0, 127 },
		{ ALL, 0, 128, 6, 64 },                           /* a whole last word */
		{ ALL, 1UL << 63, 128, 6, -ENOMEM },
	};
	for (const RCase &c : rcases) {
		unsigned long m[2] = { c.w0, c.w1 };
		SCOPED_TRACE(testing::Message() << "bits " << c.bits << " order " << c.order);
		ASSERT_EQ(c.expect, bitmap_find_free_region(m, c.bits, c.order));
		if (c.expect >= 0) {
			// The find must also have set each bit of the region, 1 << order of them from the
			// returned position.
			for (int b = c.expect; b < c.expect + (1 << c.order); b++)
				EXPECT_TRUE(ref_bit(m, (unsigned int)b)) << b;
			// Word 0 is full in every row, and claiming a region in word 1 must leave it so.
			EXPECT_EQ(ALL, m[0]);
		}
	}
}

TEST(BitmapRemap, OrdinalsAndPositions)
{
	unsigned long m[2] = { 0x8000000000000012UL, 0x4 }; /* bits 1, 4, 63, 66 */
	// The ordinal of a set bit is the number of set bits below it, so 63 has ordinal 2. A clear
	// bit, or a position at or past nbits such as 130, gives -1.
	struct Case { unsigned int pos; int ord; } pos_cases[] = { { 1, 0 }, { 4, 1 }, { 63, 2 }, { 66, 3 }, { 0, -1 }, { 5, -1 }, { 66 + 64, -1 } };
	for (const auto &c : pos_cases)
		EXPECT_EQ(c.ord, bitmap_pos_to_ord(m, c.pos, 128)) << c.pos;
	EXPECT_EQ(-1, bitmap_pos_to_ord(m, 66, 66)); /* pos not below nbits */
	struct OCase { unsigned int ord, pos; } ord_cases[] = { { 0, 1 }, { 1, 4 }, { 2, 63 }, { 3, 66 } };
	for (const auto &c : ord_cases)
		EXPECT_EQ(c.pos, bitmap_ord_to_pos(m, c.ord, 128)) << c.ord;
	// The map has four set bits, so ordinal 4 does not exist, and the answer is only required to
	// be at or past nbits. Cutting the map to 66 bits drops bit 66, and ordinal 3 goes the same
	// way.
	EXPECT_GE(bitmap_ord_to_pos(m, 4, 128), 128u);
	EXPECT_GE(bitmap_ord_to_pos(m, 3, 66), 66u);
}

TEST(BitmapRemap, RemapBitremapOntoFold)
{
	const unsigned long old_map[1] = { 0x0f0 };  /* 4..7 */
	const unsigned long new_map[1] = { 0x300 };  /* 8, 9 */
	const unsigned long empty[1] = { 0 };
	unsigned long src[1] = { 0x1011 };           /* 0, 4, 12 */
	unsigned long dst[1] = { ALL };

	/* 4 (ordinal 0 of old) -> 8; bits outside old stay. */
	bitmap_remap(dst, src, old_map, new_map, 64);
	EXPECT_EQ(0x1101UL, dst[0]);
	/* An empty new map copies src. */
	bitmap_remap(dst, src, old_map, empty, 64);
	EXPECT_EQ(src[0], dst[0]);
	/* dst == src: nothing happens. */
	bitmap_remap(src, src, old_map, new_map, 64);
	EXPECT_EQ(0x1011UL, src[0]);

	// When the new map has fewer bits than the old, ordinals wrap round. Bit 6 is ordinal 2 of the
	// old map, 2 mod 2 = 0, and so it lands on 8. Bits 3 and 20 are not in the old map and stay
	// where they are.
	struct BCase { int oldbit, newbit; } bcases[] = { { 4, 8 }, { 5, 9 }, { 6, 8 }, { 7, 9 }, { 3, 3 }, { 20, 20 } };
	for (const auto &c : bcases)
		EXPECT_EQ(c.newbit, bitmap_bitremap(c.oldbit, old_map, new_map, 64)) << c.oldbit;
	// An empty new map offers nowhere to go, so the bit maps to itself.
	EXPECT_EQ(5, bitmap_bitremap(5, old_map, empty, 64));

	/* onto: bit m of orig selects the m-th set bit of relmap. */
	const unsigned long relmap[1] = { 0x0a0a };   /* 1, 3, 9, 11 */
	const unsigned long orig[1] = { 0x5 };        /* ordinals 0 and 2 */
	// Ordinals 0 and 2 of relmap are bits 1 and 9, which gives 0x0202.
	bitmap_onto(dst, orig, relmap, 64);
	EXPECT_EQ(0x0202UL, dst[0]);

	// Folding to 8 takes each position mod 8: 9 becomes 1, while 2 and 18 both become 2 and merge
	// into one bit.
	const unsigned long f[1] = { (1UL << 9) | (1UL << 2) | (1UL << 18) };
	bitmap_fold(dst, f, 8, 64);
	EXPECT_EQ((1UL << 1) | (1UL << 2), dst[0]);
}

TEST(BitmapConvert, U32Arrays)
{
	const u32 buf[3] = { 0x11111111, 0x22222222, 0x33333333 };
	// The first array entry is the low half of word 0. The return value is the smaller of nbits
	// and 32 * nwords, the bits really copied. Bits below nbits with no entry behind them are
	// cleared, while bits at or above nbits keep their ones: with 40 bits, only the low byte 0x22
	// of the second entry is taken, giving 0xffffff2211111111.
	struct Case {
		unsigned int nbits, nwords;
		unsigned long w0, w1; /* expected, starting from all ones */
		unsigned int ret;
	} cases[] = {
		{ 128, 3, 0x2222222211111111UL, 0x33333333UL, 96 },
		{ 96, 3, 0x2222222211111111UL, 0xffffffff33333333UL, 96 }, /* bits above 96 keep their value */
		{ 40, 3, 0xffffff2211111111UL, ALL, 40 },
		{ 128, 1, 0x11111111UL, 0, 32 },
		{ 64, 0, 0, ALL, 0 },
	};
	for (const Case &c : cases) {
		unsigned long m[2] = { ALL, ALL };
		EXPECT_EQ(c.ret, bitmap_from_u32array(m, c.nbits, buf, c.nwords)) << c.nbits;
		EXPECT_EQ(c.w0, m[0]) << c.nbits << "/" << c.nwords;
		EXPECT_EQ(c.w1, m[1]) << c.nbits << "/" << c.nwords;
	}

	const unsigned long map[2] = { 0x2222222211111111UL, ALL };
	// Entries wholly past nbits are zeroed, and a part-filled one is masked: of 72 bits, the third
	// entry holds 8, hence 0xff. 0xdead marks entries beyond nwords, which must not be written.
	struct TCase {
		unsigned int nwords, nbits;
		u32 out[5];
		unsigned int ret;
	} tcases[] = {
		{ 5, 72, { 0x11111111, 0x22222222, 0xff, 0, 0 }, 72 },
		{ 3, 128, { 0x11111111, 0x22222222, 0xffffffff, 0xdead, 0xdead }, 96 },
		{ 1, 64, { 0x11111111, 0xdead, 0xdead, 0xdead, 0xdead }, 32 },
	};
	for (const TCase &c : tcases) {
		u32 out[5] = { 0xdead, 0xdead, 0xdead, 0xdead, 0xdead };
		EXPECT_EQ(c.ret, bitmap_to_u32array(out, c.nwords, map, c.nbits));
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(c.out[i], out[i]) << "nwords " << c.nwords << " entry " << i;
	}
}

/*
 * Each single-bit operation touches bit n % 64 of word n / 64 and nothing
 * else, and the test-and forms answer the old bit: bit numbers at either end
 * of a word, just past a word and far into the map, from a number known only
 * at run time and from one the compiler folds.
 */
TEST(BitOps, SingleBitAnywhereInTheMap)
{
	constexpr unsigned int WORDS = 210;
	struct Op {
		const char *name;
		int (*apply)(long nr, unsigned long *m); /* the old bit, or -1 */
		int result; /* the bit afterwards: 0, 1, or 2 for its inverse */
	};
	static const Op ops[] = {
		{ "set_bit", [](long nr, unsigned long *m) { set_bit(nr, m); return -1; }, 1 },
		{ "clear_bit", [](long nr, unsigned long *m) { clear_bit(nr, m); return -1; }, 0 },
		{ "change_bit", [](long nr, unsigned long *m) { change_bit(nr, m); return -1; }, 2 },
		{ "test_and_set_bit", [](long nr, unsigned long *m) { return (int)test_and_set_bit(nr, m); }, 1 },
		{ "test_and_clear_bit", [](long nr, unsigned long *m) { return (int)test_and_clear_bit(nr, m); }, 0 },
		{ "test_and_set_bit_lock", [](long nr, unsigned long *m) { return (int)test_and_set_bit_lock(nr, m); }, 1 },
		{ "clear_bit_unlock", [](long nr, unsigned long *m) { clear_bit_unlock(nr, m); return -1; }, 0 },
		{ "__set_bit", [](long nr, unsigned long *m) { __set_bit(nr, m); return -1; }, 1 },
		{ "__clear_bit", [](long nr, unsigned long *m) { __clear_bit(nr, m); return -1; }, 0 },
		{ "__test_and_set_bit", [](long nr, unsigned long *m) { return (int)__test_and_set_bit(nr, m); }, 1 },
		{ "__test_and_clear_bit", [](long nr, unsigned long *m) { return (int)__test_and_clear_bit(nr, m); }, 0 },
	};
	// The last number is the top bit of the last word, 64 * 209 + 63, so the map has no spare room
	// behind it.
	const long bits[] = { 0, 1, 63, 64, 65, 127, 128, 1000, 4095, 4096, 64L * 128 + 31, 64L * (WORDS - 1) + 63 };
	/* Backgrounds: all clear, all set, and a pattern whose bits differ between neighbours. */
	const unsigned long fills[] = { 0, ALL, 0xa5a55a5a0ff0f00fUL };
	for (const Op &op : ops) {
		for (unsigned long fill : fills) {
			for (long n : bits) {
				std::vector<unsigned long> m(WORDS, fill), want(WORDS, fill);
				// Reading the number through a volatile keeps the compiler from treating it as a
				// constant.
				volatile long run_time_nr = n;
				const bool old = ref_bit(m.data(), (unsigned int)n);
				const bool now = op.result == 2 ? !old : op.result == 1;
				// The expected map is built with plain shifts from the old bit, read before the
				// operation runs. Comparing the whole map afterwards also catches a write to a
				// wrong word.
				want[n / 64] = (want[n / 64] & ~(1UL << (n % 64))) | ((unsigned long)now << (n % 64));
				const int ret = op.apply(run_time_nr, m.data());
				if (ret >= 0)
					EXPECT_EQ((int)old, ret) << op.name << " bit " << n << " fill " << fill;
				EXPECT_EQ(want, m) << op.name << " bit " << n << " fill " << fill;
				EXPECT_EQ(now, test_bit(run_time_nr, m.data())) << op.name << " bit " << n;
			}
		}
	}

	/* Bit numbers the compiler knows: the word still comes from n / 64. */
	std::vector<unsigned long> m(WORDS, 0);
	// Bit 6407 is bit 7 of word 100. The first call finds it clear and sets it; the second must
	// see it set.
	EXPECT_FALSE(test_and_set_bit(64L * 100 + 7, m.data()));
	EXPECT_TRUE(test_and_set_bit(64L * 100 + 7, m.data()));
	set_bit(4096 + 63, m.data());
	change_bit(65, m.data());
	EXPECT_EQ(1UL << 7, m[100]);
	EXPECT_EQ(1UL << 63, m[64]);
	EXPECT_EQ(2UL, m[1]);
	EXPECT_EQ(0UL, m[0]);
	EXPECT_TRUE(test_and_clear_bit(65, m.data()));
	EXPECT_FALSE(test_and_clear_bit(65, m.data()));
	clear_bit(64L * 100 + 7, m.data());
	__clear_bit(4096 + 63, m.data());
	EXPECT_EQ(std::vector<unsigned long>(WORDS, 0), m);
}

TEST(Counts, WeightsAndZeroCounts)
{
	const u64 words[] = { 0, 1, 0x80, 0xff, 0x5555, 0xffff, 0x12345678, 0xffffffff, 0x8000000000000001ULL, ~0ULL, 0xdeadbeefcafef00dULL };
	for (u64 w : words) {
		// The narrow counters are handed the value with its upper bits still present and must
		// ignore them: for 0x12345678, the 8-bit form counts only 0x78, which is 4.
		EXPECT_EQ((unsigned)__builtin_popcount((unsigned)(w & 0xff)), __sw_hweight8((unsigned)w)) << w;
		EXPECT_EQ((unsigned)__builtin_popcount((unsigned)(w & 0xffff)), __sw_hweight16((unsigned)w)) << w;
		EXPECT_EQ((unsigned)__builtin_popcount((unsigned)w), __sw_hweight32((unsigned)w)) << w;
		EXPECT_EQ((unsigned long)__builtin_popcountll(w), __sw_hweight64(w)) << w;
	}
	// Zero is a defined input here and gives the full width, 32 or 64. For 0x100 the top bit is
	// number 8, so the counts are 31 - 8 = 23 and 63 - 8 = 55.
	struct Z { long v; int clzsi, clzdi; } z[] = { { 1, 31, 63 }, { 0, 32, 64 }, { 0x80000000L, 0, 32 }, { -1, 0, 0 }, { 0x100, 23, 55 } };
	for (const auto &c : z) {
		EXPECT_EQ(c.clzsi, __clzsi2((int)c.v)) << c.v;
		EXPECT_EQ(c.clzdi, __clzdi2(c.v)) << c.v;
	}
	// A ctzsi of -1 means skip the 32-bit check: 1L << 40 becomes 0 when cut to an int.
	struct T { long v; int ctzsi, ctzdi; } t[] = { { 1, 0, 0 }, { 0x100, 8, 8 }, { 1L << 40, -1, 40 }, { -8, 3, 3 } };
	for (const auto &c : t) {
		if (c.ctzsi >= 0)
			EXPECT_EQ(c.ctzsi, __ctzsi2((int)c.v)) << c.v;
		EXPECT_EQ(c.ctzdi, __ctzdi2(c.v)) << c.v;
	}
}

/* The instruction path and the software path give the same weights. */
TEST(Counts, InstructionAndSoftwareAgree)
{
	unsigned int eax = 1, ebx, ecx = 0, edx;
	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	// Bit 23 of ecx from cpuid leaf 1 reports the POPCNT instruction. Without it the second pass
	// is skipped, as the processor would reject the instruction.
	const bool have = ecx & (1U << 23);
	const u64 words[] = { 0, 1, 0x8000000000000000ULL, 0xf0f0f0f0f0f0f0f0ULL, ~0ULL, 0x123456789abcdef0ULL };
	for (bool use : { false, true }) {
		if (use && !have)
			continue;
		hweight_use_popcnt = use;
		for (u64 w : words) {
			EXPECT_EQ((unsigned long)__builtin_popcountll(w), hweight64(w)) << use << " " << w;
			EXPECT_EQ((unsigned)__builtin_popcount((unsigned)w), hweight32((unsigned)w)) << use << " " << w;
		}
		unsigned long m[2] = { words[3], words[5] };
		// 76 bits are the whole of word 0 and the low 12 of word 1, hence the mask 0xfff.
		EXPECT_EQ(__builtin_popcountll(words[3]) + __builtin_popcountll(words[5] & 0xfff), __bitmap_weight(m, 76));
	}
	// The switch is a global, so it goes back to the software path for the tests that follow. The
	// checks above are EXPECTs, which carry on after a failure, so this line is still reached.
	hweight_use_popcnt = false;
}

TEST(Counts, MemweightAnyAlignment)
{
	// With the buffer aligned to 8, starts 0 to 8 give each possible misalignment within a word
	// and then the next boundary. The lengths run from nothing to several words with odd bytes at
	// either end.
	alignas(8) unsigned char buf[64];
	for (int i = 0; i < 64; i++)
		buf[i] = (unsigned char)(i * 37 + 11);
	for (size_t start = 0; start < 9; start++) {
		for (size_t len : { 0, 1, 7, 8, 9, 17, 40, 55 }) {
			if (start + len > sizeof(buf))
				continue;
			size_t expect = 0;
			for (size_t i = start; i < start + len; i++)
				expect += (size_t)__builtin_popcount(buf[i]);
			EXPECT_EQ(expect, memweight(buf + start, len)) << start << "+" << len;
		}
	}
}

class CpuSets : public testing::Test {
protected:
	void SetUp() override { host_cpus_reset(8); }
	void TearDown() override { host_cpus_reset(HOST_NR_CPUS); }
	// Sets the bits directly, without regard to how many processors the test has set up, so a mask
	// can hold one that is out of range, such as 9.
	static struct cpumask mask(std::initializer_list<int> cpus)
	{
		struct cpumask m = {};
		for (int c : cpus)
			m.bits[c / 64] |= 1UL << (c % 64);
		return m;
	}
};

TEST_F(CpuSets, NextAndAnyBut)
{
	struct cpumask a = mask({ 1, 3, 5, 7 }), b = mask({ 3, 4, 7 });
	// The two masks share 3 and 7. The search starts after n, so -1 begins at processor 0, and
	// after 7 any value at or above nr_cpu_ids means the end.
	struct Case { int n, expect; } cases[] = { { -1, 3 }, { 3, 7 }, { 7, 8 } };
	for (const auto &c : cases) {
		int r = cpumask_next_and(c.n, &a, &b);
		if (c.expect >= (int)nr_cpu_ids)
			EXPECT_GE(r, (int)nr_cpu_ids);
		else
			EXPECT_EQ(c.expect, r) << c.n;
	}
	struct cpumask one = mask({ 2 }), empty = mask({});
	EXPECT_EQ(3, cpumask_any_but(&a, 1));
	EXPECT_EQ(1, cpumask_any_but(&a, 3));
	EXPECT_GE(cpumask_any_but(&one, 2), (int)nr_cpu_ids);
	EXPECT_GE(cpumask_any_but(&empty, 0), (int)nr_cpu_ids);
	/* Bits at or above nr_cpu_ids are not processors. */
	struct cpumask high = mask({ 9 });
	EXPECT_GE(cpumask_any_but(&high, 0), (int)nr_cpu_ids);
}

TEST_F(CpuSets, WrapVisitsEachOnce)
{
	// The walk starts at start itself when that is in the mask, and wraps once. From 4 over { 1,
	// 3, 5, 7 } it gives 5, 7, 1, 3 and then ends with NR_CPUS rather than returning to 5.
	// Processor 500 is visited though only 8 are set up, so the limit is the mask's size.
	struct Case {
		std::vector<int> cpus;
		int start;
		std::vector<int> order;
	} cases[] = {
		{ { 1, 3, 5, 7 }, 4, { 5, 7, 1, 3 } },
		{ { 1, 3, 5, 7 }, 3, { 3, 5, 7, 1 } },
		{ { 0, 500 }, 0, { 0, 500 } },
		{ { 6 }, 2, { 6 } },
		{ {}, 2, {} },
	};
	for (const auto &c : cases) {
		struct cpumask m = {};
		for (int cpu : c.cpus)
			m.bits[cpu / 64] |= 1UL << (cpu % 64);
		std::vector<int> seen;
		// The first call passes start - 1 and false, as the walk has not wrapped yet; the later
		// ones pass the processor just seen and true.
		int cpu = cpumask_next_wrap(c.start - 1, &m, c.start, false);
		// The cap of 10 turns a walk that fails to end into a wrong order instead of a hang.
		while (cpu < (int)NR_CPUS && seen.size() < 10) {
			seen.push_back(cpu);
			cpu = cpumask_next_wrap(cpu, &m, c.start, true);
		}
		EXPECT_EQ(c.order, seen) << "start " << c.start;
		EXPECT_EQ((int)NR_CPUS, cpu);
	}
}

TEST_F(CpuSets, LocalSpread)
{
	host_cpus_reset(4);
	EXPECT_EQ(1u, cpumask_local_spread(5, -1)); /* 5 mod 4 = 1: the second online */

	/* 6 online processors 0..5; node 1 holds 2 and 4. */
	host_cpus_reset(6);
	node_to_cpumask_map[1]->bits[0] = (1UL << 2) | (1UL << 4);
	// The node's own processors come first in ascending order, then the others: 2, 4, 0, 1, 3, 5.
	// The index is taken modulo the number online, so 8 becomes 2 and gives processor 0.
	struct Case { unsigned int i; unsigned int expect; } cases[] = {
		{ 0, 2 }, { 1, 4 }, { 2, 0 }, { 3, 1 }, { 4, 3 }, { 5, 5 }, { 8, 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expect, cpumask_local_spread(c.i, 1)) << c.i;

	/* An offline processor of the node is passed over. */
	cpumask_clear_cpu(2, &__cpu_online_mask);
	EXPECT_EQ(4u, cpumask_local_spread(0, 1));
	EXPECT_EQ(0u, cpumask_local_spread(1, 1));
}

TEST(NodeSets, NextInAndRandom)
{
	nodemask_t s = { { (1UL << 3) | (1UL << 10) | (1UL << 63) } };
	nodemask_t empty = { { 0 } };
	// The search starts after the given node and goes round: after 63, the highest in the set,
	// comes 3 again.
	struct Case { int node, expect; } cases[] = { { -1, 3 }, { 3, 10 }, { 10, 63 }, { 63, 3 }, { 62, 63 } };
	for (const auto &c : cases)
		EXPECT_EQ(c.expect, __next_node_in(c.node, &s)) << c.node;
	EXPECT_EQ(MAX_NUMNODES, __next_node_in(0, &empty));

	EXPECT_EQ(-1, node_random(&empty));
	// The random value modulo the three nodes picks the ordinal: 0xffffffff divides evenly by 3,
	// so it selects ordinal 0, node 3.
	struct RCase { unsigned int r; int node; } rcases[] = { { 0, 3 }, { 1, 10 }, { 2, 63 }, { 3, 3 }, { 0xffffffff, 3 } };
	for (const auto &c : rcases) {
		fake_random_value = c.r;
		EXPECT_EQ(c.node, node_random(&s)) << c.r;
	}
}

} // namespace
