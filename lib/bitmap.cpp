/*
 * Word-wise set operations, regions, remapping and conversions on bitmaps.
 */
#include <varno/bitmap.h>
#include <varno/errno.h>

namespace {

// Selects the valid bits of the last word: 70 bits give 0x3f, and a multiple of the word size
// gives all ones.
constexpr unsigned long last_mask(unsigned int nbits) { return BITMAP_LAST_WORD_MASK(nbits); }

} // namespace

extern "C" {

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	// The loop leaves k at the partial word, if there is one. Bits beyond `bits` are masked off
	// there because they may hold anything.
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (a[k] != b[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if ((a[k] ^ b[k]) & last_mask(bits))
			return 0;
	return 1;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
	// Works on whole words, so bits of the last word beyond `bits` are inverted too; code that
	// reads the result has to mask them.
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); ++k)
		dst[k] = ~src[k];
}

int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	// Gathers all result words, so the return value tells whether the intersection is non-empty.
	// The last partial word is stored with its excess bits cleared.
	unsigned long result = 0;

	for (k = 0; k < lim; ++k)
		result |= (dst[k] = a[k] & b[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = a[k] & b[k] & last_mask(bits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); ++k)
		dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); ++k)
		dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; ++k)
		result |= (dst[k] = a[k] & ~b[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = a[k] & ~b[k] & last_mask(bits));
	return result != 0;
}

int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (a[k] & b[k])
			return 1;
	if (bits % BITS_PER_LONG)
		if (a[k] & b[k] & last_mask(bits))
			return 1;
	return 0;
}

int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	// Looks for a bit set in a but not in b; an empty a is therefore a subset of anything.
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (a[k] & ~b[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if (a[k] & ~b[k] & last_mask(bits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long *map, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	int w = 0;

	for (k = 0; k < lim; ++k)
		w += (int)hweight_long(map[k]);
	if (bits % BITS_PER_LONG)
		w += (int)hweight_long(map[k] & last_mask(bits));
	return w;
}

void bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	// Room left in the first word. For start 60 and len 10, the first pass sets bits 60 to 63, and
	// the remaining 6 bits are set below with mask 0x3f.
	int bits_to_set = BITS_PER_LONG - (int)(start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_set >= 0) {
		*p++ |= mask;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask = ~0UL;
	}
	if (len > 0) {
		// Also covers a range inside one word, where both ends are cut: start 4 and len 3 give the
		// mask 0x70.
		mask &= last_mask(size);
		*p |= mask;
	}
}

void bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_clear = BITS_PER_LONG - (int)(start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	// The same walk as in bitmap_set, with the masked bits cleared.
	while (len - bits_to_clear >= 0) {
		*p++ &= ~mask;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask = ~0UL;
	}
	if (len > 0) {
		mask &= last_mask(size);
		*p &= ~mask;
	}
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = last_mask(nbits);

	// Each word is built from src words at or above it, so going upward lets dst be src. A shift
	// by 68 makes dst[0] from src[1] >> 4 and src[2] << 60.
	for (k = 0; off + k < lim; ++k) {
		unsigned long upper, lower;

		/* Only the valid bits of the last word may move down. */
		if (!rem || off + k + 1 >= lim) {
			// With rem 0 the other branch would shift by a full word, which is undefined.
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	/* A shift of the whole map or more clears it: never zero past its end. */
	if (off > lim)
		off = lim;
	if (off)
		memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	int k;
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	// Whole words move, so bits beyond nbits may end up set in the last word. If off reaches lim,
	// the loop does not run and the memset clears the map.
	for (k = (int)lim - (int)off - 1; k >= 0; --k) {
		unsigned long upper, lower;

		/* Walk downward so that dst may be src. */
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (off > lim)
		off = lim;
	if (off)
		memset(dst, 0, off * sizeof(unsigned long));
}

} // extern "C"

namespace {

enum class RegionOp { IsFree, Claim, Release };

/* One walk serves all three region operations. */
int region_op(unsigned long *map, unsigned int pos, int order, RegionOp op)
{
	// A region is 2^order bits, and pos must be a multiple of that. The same mask serves each
	// word, so an unaligned region would touch the wrong bits.
	const unsigned int nbits_reg = 1U << order;
	const unsigned int index = pos / BITS_PER_LONG;
	const unsigned int offset = pos - index * BITS_PER_LONG;
	const unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	const unsigned int nbitsinlong = nbits_reg < BITS_PER_LONG ? nbits_reg : BITS_PER_LONG;
	/* Avoid the undefined full-width shift when the block is a whole word. */
	unsigned long mask = (1UL << (nbitsinlong - 1));
	// Turns the top bit into a full run: order 2 at pos 8 gives 8, then 15, then 0xf00.
	mask += mask - 1;
	mask <<= offset;

	switch (op) {
	case RegionOp::IsFree:
		for (unsigned int i = 0; i < nlongs_reg; ++i)
			if (map[index + i] & mask)
				return 0;
		return 1;
	case RegionOp::Claim:
		for (unsigned int i = 0; i < nlongs_reg; ++i)
			map[index + i] |= mask;
		return 0;
	case RegionOp::Release:
		for (unsigned int i = 0; i < nlongs_reg; ++i)
			map[index + i] &= ~mask;
		return 0;
	}
	return 0;
}

} // namespace

extern "C" {

int bitmap_find_free_region(unsigned long *map, unsigned int bits, int order)
{
	// Only aligned positions are tried, as region_op needs. Test and claim are separate plain
	// accesses, so callers must serialize changes to the map.
	for (unsigned long pos = 0; pos + (1UL << order) <= bits; pos += (1UL << order)) {
		if (!region_op(map, (unsigned int)pos, order, RegionOp::IsFree))
			continue;
		region_op(map, (unsigned int)pos, order, RegionOp::Claim);
		return (int)pos;
	}
	return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order)
{
	// A busy region is left untouched; on success the claim returns 0.
	if (!region_op(map, pos, order, RegionOp::IsFree))
		return -EBUSY;
	return region_op(map, pos, order, RegionOp::Claim);
}

void bitmap_release_region(unsigned long *map, unsigned int pos, int order)
{
	region_op(map, pos, order, RegionOp::Release);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);

		// align_mask is a power of two minus one. Index 5 with mask 7 and offset 0 moves up to 8.
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		// Failure is reported as a value above size, so callers must compare the result with size.
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i < end) {
			// A set bit spoils the candidate, so the search resumes just behind it.
			start = i + 1;
			continue;
		}
		return index;
	}
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	// The ordinal is the number of set bits below pos: in {1, 4, 6}, position 4 has ordinal 1.
	return __bitmap_weight(buf, pos);
}

unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
	unsigned long pos = find_first_bit(buf, nbits);

	// The reverse of bitmap_pos_to_ord: in {1, 4, 6}, ordinal 2 gives 6. An ordinal that is too
	// large gives nbits.
	while (pos < nbits && ord-- > 0)
		pos = find_next_bit(buf, nbits, pos + 1);
	return (unsigned int)pos;
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_map, unsigned int nbits)
{
	unsigned long oldbit;

	// In-place use is refused without any change, since zeroing dst would wipe the source.
	if (dst == src)
		return;
	bitmap_zero(dst, nbits);

	const int w = __bitmap_weight(new_map, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		// With old {4, 5, 6, 7} and new {12, 13}, bit 6 has ordinal 2, and 2 % 2 = 0 leads to 12.
		// Bits outside old, or all bits when new is empty, stay where they are.
		int n = bitmap_pos_to_ord(old, (unsigned int)oldbit, nbits);

		if (n < 0 || w == 0)
			set_bit((long)oldbit, dst);
		else
			set_bit(bitmap_ord_to_pos(new_map, (unsigned int)(n % w), nbits), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits)
{
	const int w = __bitmap_weight(new_map, (unsigned int)bits);
	const int n = bitmap_pos_to_ord(old, (unsigned int)oldbit, (unsigned int)bits);

	if (n < 0 || w == 0)
		return oldbit;
	return (int)bitmap_ord_to_pos(new_map, (unsigned int)(n % w), (unsigned int)bits);
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, unsigned int bits)
{
	unsigned long n;
	unsigned int m = 0;

	if (dst == orig)
		return;
	bitmap_zero(dst, bits);

	// m is the ordinal of n within relmap. Relmap {10, 20, 30} and orig {0, 2} give {10, 30}; orig
	// bits without a matching ordinal are dropped.
	for_each_set_bit(n, relmap, bits) {
		if (test_bit(m, orig))
			set_bit((long)n, dst);
		++m;
	}
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
	unsigned long oldbit;

	if (dst == orig)
		return;
	bitmap_zero(dst, nbits);

	// With sz 8, bit 13 lands on 5. sz must not be 0.
	for_each_set_bit(oldbit, orig, nbits)
		set_bit((long)(oldbit % sz), dst);
}

unsigned int bitmap_from_u32array(unsigned long *map, unsigned int nbits, const u32 *buf, unsigned int nwords)
{
	const unsigned int result = nbits < 32 * nwords ? nbits : 32 * nwords;
	const unsigned int nlongs = BITS_TO_LONGS(nbits);

	// Two u32 values fill one word, the lower half first. Map bits not covered by buf become 0,
	// while the return value counts only the bits copied.
	for (unsigned int k = 0; k < nlongs; ++k) {
		unsigned long part = 0;

		if (2 * k < nwords)
			part = buf[2 * k];
		if (2 * k + 1 < nwords)
			part |= (unsigned long)buf[2 * k + 1] << 32;

		if ((k + 1) * BITS_PER_LONG <= nbits) {
			map[k] = part;
		} else {
			/* The bits of the last word beyond nbits are the caller's. */
			const unsigned long mask = last_mask(nbits);
			map[k] = (map[k] & ~mask) | (part & mask);
		}
	}
	return result;
}

unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const unsigned long *map, unsigned int nbits)
{
	const unsigned int result = nbits < 32 * nwords ? nbits : 32 * nwords;
	const unsigned int nlongs = BITS_TO_LONGS(nbits);

	// Runs over buf, not the map, so array words beyond the map are written as 0. With an odd
	// nwords the last upper half is not stored.
	for (unsigned int k = 0; 2 * k < nwords; ++k) {
		unsigned long part = 0;

		if (k < nlongs) {
			part = map[k];
			if (k == nlongs - 1)
				part &= last_mask(nbits);
		}
		buf[2 * k] = (u32)part;
		if (2 * k + 1 < nwords)
			buf[2 * k + 1] = (u32)(part >> 32);
	}
	return result;
}

} // extern "C"
