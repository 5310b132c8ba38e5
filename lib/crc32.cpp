/*
 * CRC-32 and CRC-32C, eight bytes per step ("slicing by 8").
 *
 * The tables are computed by the compiler, so the image carries them as
 * read-only data and nothing has to run before the first CRC.
 */
#include <varno/crc32.h>

namespace {

constexpr u32 bswap32(u32 x) { return __builtin_bswap32(x); }

constexpr crc32_table make_reflected(u32 poly)
{
	crc32_table tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c >> 1) ^ ((c & 1) ? poly : 0);
		tab.t[0][i] = c;
	}
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			tab.t[k][i] = (tab.t[k - 1][i] >> 8) ^ tab.t[0][tab.t[k - 1][i] & 0xff];
	return tab;
}

/*
 * The non-reflected order, with every entry byte-swapped: a byte-swapped
 * running CRC then walks through memory exactly like a reflected one, so
 * one loop serves all three tables.
 */
constexpr crc32_table make_normal_swapped(u32 poly)
{
	crc32_table tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 c = i << 24;
		for (int bit = 0; bit < 8; bit++)
			c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
		tab.t[0][i] = c;
	}
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			tab.t[k][i] = (tab.t[k - 1][i] << 8) ^ tab.t[0][tab.t[k - 1][i] >> 24];
	for (int k = 0; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			tab.t[k][i] = bswap32(tab.t[k][i]);
	return tab;
}

inline u32 load_le32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v; /* x86 is little-endian */
}

inline u32 crc_body(u32 crc, const u8 *p, size_t len, const u32 (*tab)[256])
{
	while (len && ((unsigned long)p & 3)) {
		crc = (crc >> 8) ^ tab[0][(crc ^ *p++) & 0xff];
		len--;
	}
	for (size_t n = len >> 3; n; n--, p += 8) {
		/* The second word does not depend on crc: look it up first. */
		u32 q2 = load_le32(p + 4);
		u32 hi = tab[3][q2 & 0xff] ^ tab[2][(q2 >> 8) & 0xff] ^
			 tab[1][(q2 >> 16) & 0xff] ^ tab[0][q2 >> 24];
		u32 q = crc ^ load_le32(p);
		crc = tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^
		      tab[5][(q >> 16) & 0xff] ^ tab[4][q >> 24] ^ hi;
	}
	for (len &= 7; len; len--)
		crc = (crc >> 8) ^ tab[0][(crc ^ *p++) & 0xff];
	return crc;
}

/* x * y modulo the polynomial, both in reflected representation. */
u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
	u32 product = (x & 1) ? y : 0;
	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? modulus : 0);
		x >>= 1;
		if (x & 1)
			product ^= y;
	}
	return product;
}

} // namespace

extern "C" {

constinit const struct crc32_table crc32table_le = make_reflected(CRC32_POLY_LE);
constinit const struct crc32_table crc32ctable_le = make_reflected(CRC32C_POLY_LE);
constinit const struct crc32_table crc32table_be = make_normal_swapped(CRC32_POLY_BE);

u32 crc32_le(u32 crc, const void *p, size_t len)
{
	return crc_body(crc, static_cast<const u8 *>(p), len, crc32table_le.t);
}

u32 __crc32c_le(u32 crc, const void *p, size_t len)
{
	return crc_body(crc, static_cast<const u8 *>(p), len, crc32ctable_le.t);
}

u32 crc32_be(u32 crc, const void *p, size_t len)
{
	return bswap32(crc_body(bswap32(crc), static_cast<const u8 *>(p), len, crc32table_be.t));
}

/*
 * Multiplying by x^(8 * len) is what appending len zero bytes does; square
 * and multiply keeps it logarithmic in len, so CRCs of concatenated pieces
 * can be combined without touching the data again.
 */
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
	for (size_t i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
	len >>= 2;
	if (!len)
		return crc;
	u32 power = polynomial; /* x^32 */
	for (;;) {
		if (len & 1)
			crc = gf2_multiply(crc, power, polynomial);
		len >>= 1;
		if (!len)
			break;
		power = gf2_multiply(power, power, polynomial);
	}
	return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

} // extern "C"
