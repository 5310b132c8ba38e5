/*
 * Bob Jenkins' lookup3 hash: jhash() over bytes, jhash2() over 32-bit
 * words. For a word-aligned key of n words, jhash2(k, n, s) equals
 * jhash(k, 4 * n, s) on this little-endian machine.
 */
#pragma once
#include <varno/types.h>

#define JHASH_INITVAL 0xdeadbeef

static __always_inline u32 __jhash_rol(u32 w, unsigned int s)
{
	return (w << s) | (w >> (32 - s));
}

#define __jhash_mix(a, b, c)                                                   \
	do {                                                                   \
		a -= c; a ^= __jhash_rol(c, 4);  c += b;                       \
		b -= a; b ^= __jhash_rol(a, 6);  a += c;                       \
		c -= b; c ^= __jhash_rol(b, 8);  b += a;                       \
		a -= c; a ^= __jhash_rol(c, 16); c += b;                       \
		b -= a; b ^= __jhash_rol(a, 19); a += c;                       \
		c -= b; c ^= __jhash_rol(b, 4);  b += a;                       \
	} while (0)

#define __jhash_final(a, b, c)                                                 \
	do {                                                                   \
		c ^= b; c -= __jhash_rol(b, 14);                               \
		a ^= c; a -= __jhash_rol(c, 11);                               \
		b ^= a; b -= __jhash_rol(a, 25);                               \
		c ^= b; c -= __jhash_rol(b, 16);                               \
		a ^= c; a -= __jhash_rol(c, 4);                                \
		b ^= a; b -= __jhash_rol(a, 14);                               \
		c ^= b; c -= __jhash_rol(b, 24);                               \
	} while (0)

static __always_inline u32 __jhash_word(const u8 *k)
{
	u32 v;
	__builtin_memcpy(&v, k, sizeof(v)); /* the key may be unaligned */
	return v;
}

static inline u32 jhash(const void *key, u32 length, u32 initval)
{
	const u8 *k = (const u8 *)key;
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + length + initval;
	while (length > 12) {
		a += __jhash_word(k);
		b += __jhash_word(k + 4);
		c += __jhash_word(k + 8);
		__jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}
	switch (length) {
	case 12: c += (u32)k[11] << 24; [[fallthrough]];
	case 11: c += (u32)k[10] << 16; [[fallthrough]];
	case 10: c += (u32)k[9] << 8; [[fallthrough]];
	case 9:  c += k[8]; [[fallthrough]];
	case 8:  b += (u32)k[7] << 24; [[fallthrough]];
	case 7:  b += (u32)k[6] << 16; [[fallthrough]];
	case 6:  b += (u32)k[5] << 8; [[fallthrough]];
	case 5:  b += k[4]; [[fallthrough]];
	case 4:  a += (u32)k[3] << 24; [[fallthrough]];
	case 3:  a += (u32)k[2] << 16; [[fallthrough]];
	case 2:  a += (u32)k[1] << 8; [[fallthrough]];
	case 1:  a += k[0];
		__jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

/*
 * length in 32-bit words. Words are stored as their little-endian bytes,
 * so this walks the same blocks of three as the byte form and gives the
 * same value; it loads whole words, and for a constant length (a hash
 * table's key) it compiles to the mixing alone.
 */
static __always_inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	const u8 *w = (const u8 *)k;
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + (length << 2) + initval;
	while (length > 3) {
		a += __jhash_word(w);
		b += __jhash_word(w + 4);
		c += __jhash_word(w + 8);
		__jhash_mix(a, b, c);
		length -= 3;
		w += 12;
	}
	switch (length) {
	case 3: c += __jhash_word(w + 8); [[fallthrough]];
	case 2: b += __jhash_word(w + 4); [[fallthrough]];
	case 1: a += __jhash_word(w);
		__jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

/* One word: the same value as jhash2() of that word. */
static __always_inline u32 jhash_1word(u32 a, u32 initval)
{
	u32 b, c;

	a += JHASH_INITVAL + 4 + initval;
	b = c = JHASH_INITVAL + 4 + initval;
	__jhash_final(a, b, c);
	return c;
}

/* Two words: the same value as jhash2() of the pair. */
static __always_inline u32 jhash_2words(u32 a, u32 b, u32 initval)
{
	u32 c;

	a += JHASH_INITVAL + 8 + initval;
	b += JHASH_INITVAL + 8 + initval;
	c = JHASH_INITVAL + 8 + initval;
	__jhash_final(a, b, c);
	return c;
}
