/*
 * Bitmaps: arrays of 64-bit words owned by the caller, who passes the length
 * in bits with every call. Bits of the last word at and above the length
 * ("tail bits") are outside the map: everything that reports a result
 * ignores them; complement, OR and XOR may leave any value there, AND and
 * AND-NOT clear them.
 *
 * Nothing here allocates, locks or sleeps; callers serialise access.
 */
#pragma once
#include <varno/types.h>
#include <varno/bitops.h>
#include <varno/string.h>


#define BITMAP_LAST_WORD_MASK(nbits)  (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define DECLARE_BITMAP(name, bits)    unsigned long name[BITS_TO_LONGS(bits)]

#ifdef __cplusplus
extern "C" {
#endif
int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int bits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits);
int __bitmap_weight(const unsigned long *map, unsigned int bits);
void bitmap_set(unsigned long *map, unsigned int start, int len);
void bitmap_clear(unsigned long *map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);

int bitmap_find_free_region(unsigned long *map, unsigned int bits, int order);
int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order);
void bitmap_release_region(unsigned long *map, unsigned int pos, int order);
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset);
int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits);
unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, unsigned int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits);
unsigned int bitmap_from_u32array(unsigned long *map, unsigned int nbits, const u32 *buf, unsigned int nwords);
unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const unsigned long *map, unsigned int nbits);

/* Text forms: hex words ("%*pb") and range lists ("%*pbl"). */
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits);
int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits);
int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits);
int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);
#ifdef __cplusplus
}
#endif

static inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
							unsigned long start, unsigned int nr,
							unsigned long align_mask)
{
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
	memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
	unsigned int n = BITS_TO_LONGS(nbits);
	if (n > 1)
		memset(dst, 0xff, (n - 1) * sizeof(unsigned long));
	if (n)
		dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int n)
{
	return __bitmap_and(dst, a, b, n);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int n)
{
	__bitmap_or(dst, a, b, n);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int n)
{
	__bitmap_xor(dst, a, b, n);
}
static inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int n)
{
	return __bitmap_andnot(dst, a, b, n);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int n)
{
	__bitmap_complement(dst, src, n);
}
static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int n)
{
	return __bitmap_equal(a, b, n);
}
static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int n)
{
	return __bitmap_intersects(a, b, n);
}
static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int n)
{
	return __bitmap_subset(a, b, n);
}
static inline int bitmap_weight(const unsigned long *src, unsigned int n) { return __bitmap_weight(src, n); }
static inline bool bitmap_empty(const unsigned long *src, unsigned int n) { return find_first_bit(src, n) == n; }
static inline bool bitmap_full(const unsigned long *src, unsigned int n) { return find_first_zero_bit(src, n) == n; }
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int s, unsigned int n)
{
	__bitmap_shift_right(dst, src, s, n);
}
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int s, unsigned int n)
{
	__bitmap_shift_left(dst, src, s, n);
}
static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
