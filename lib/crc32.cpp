/*
 * CRC-32 and CRC-32C, eight bytes per step ("slicing by 8").
 *
 * The tables are computed by the compiler, so the image carries them as
 * read-only data and nothing has to run before the first CRC.
 */
#include <varno/export.h>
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

inline u64 load_le64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v; /* x86 is little-endian */
}

inline u32 crc_byte(u32 crc, u8 byte, const u32 (*tab)[256])
{
	return (crc >> 8) ^ tab[0][(crc ^ byte) & 0xff];
}

/* One 8-byte group: the low word meets crc, the high word does not. */
constexpr u32 crc_group(u32 crc, u64 w, const u32 (*tab)[256])
{
	u32 q = crc ^ (u32)w, h = (u32)(w >> 32);

	return tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^ tab[5][(q >> 16) & 0xff] ^
	       tab[4][q >> 24] ^ tab[3][h & 0xff] ^ tab[2][(h >> 8) & 0xff] ^
	       tab[1][(h >> 16) & 0xff] ^ tab[0][h >> 24];
}

/*
 * Each group's lookups wait for the previous group's result, so one running
 * CRC keeps the processor waiting on load latency. Splitting a block into
 * four equal parts and running their CRCs side by side keeps four groups in
 * flight. Because the CRC is linear, the CRC of a part followed by another
 * is the first one's CRC carried over the second one's length of zero
 * bytes, XORed with the second one's CRC from zero. Carrying over a fixed
 * length is a fixed linear map of the 32 bits, which the compiler works out
 * from the table itself: column i is what the map makes of bit i.
 */
struct zero_run {
	u32 col[32];
};

constexpr u32 apply(const zero_run &m, u32 v)
{
	u32 r = 0;
#pragma GCC unroll 32
	for (int i = 0; i < 32; i++)
		r ^= m.col[i] & (0u - ((v >> i) & 1));
	return r;
}

/*
 * Out of line: inlined into the block loop, the 32 columns would be hoisted
 * into registers and crowd out the four running CRCs.
 */
noinline u32 carry(const zero_run &m, u32 v)
{
	return apply(m, v);
}

/* The map for `len` zero bytes (a power of two, at least 8). */
constexpr zero_run make_zero_run(const crc32_table &tab, size_t len)
{
	zero_run m{};
	for (int i = 0; i < 32; i++)
		m.col[i] = crc_group(1u << i, 0, tab.t);
	for (size_t n = 8; n < len; n *= 2) {
		zero_run sq{};
		for (int i = 0; i < 32; i++)
			sq.col[i] = apply(m, m.col[i]);
		m = sq;
	}
	return m;
}

/* Part lengths: large buffers use the long one, what is left the short one. */
constexpr size_t long_part = 1024, short_part = 128;

template <size_t part>
__always_inline u32 crc_blocks(u32 crc, const u8 *&p, size_t &len, const u32 (*tab)[256],
			       const zero_run &run)
{
	for (; len >= 4 * part; len -= 4 * part, p += 4 * part) {
		u32 a = crc, b = 0, c = 0, d = 0;
		for (size_t i = 0; i < part; i += 8) {
			a = crc_group(a, load_le64(p + i), tab);
			b = crc_group(b, load_le64(p + part + i), tab);
			c = crc_group(c, load_le64(p + 2 * part + i), tab);
			d = crc_group(d, load_le64(p + 3 * part + i), tab);
		}
		crc = carry(run, carry(run, carry(run, a) ^ b) ^ c) ^ d;
	}
	return crc;
}

/*
 * One instance per table: the table's address is then a constant in the
 * instructions instead of occupying a register the loops need.
 */
template <const crc32_table &table, const zero_run &long_run, const zero_run &short_run>
u32 crc_body(u32 crc, const u8 *p, size_t len)
{
	const u32 (*tab)[256] = table.t;

	while (len && ((unsigned long)p & 3)) {
		crc = crc_byte(crc, *p++, tab);
		len--;
	}
	crc = crc_blocks<long_part>(crc, p, len, tab, long_run);
	crc = crc_blocks<short_part>(crc, p, len, tab, short_run);
	for (; len >= 8; len -= 8, p += 8)
		crc = crc_group(crc, load_le64(p), tab);
	for (; len; len--)
		crc = crc_byte(crc, *p++, tab);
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

constexpr crc32_table le_table = make_reflected(CRC32_POLY_LE);
constexpr crc32_table c_table = make_reflected(CRC32C_POLY_LE);
constexpr crc32_table be_table = make_normal_swapped(CRC32_POLY_BE);

} // namespace

extern "C" {

constinit const struct crc32_table crc32table_le = le_table;
constinit const struct crc32_table crc32ctable_le = c_table;
constinit const struct crc32_table crc32table_be = be_table;

} // extern "C"

namespace {

constexpr zero_run le_long = make_zero_run(le_table, long_part);
constexpr zero_run le_short = make_zero_run(le_table, short_part);
constexpr zero_run c_long = make_zero_run(c_table, long_part);
constexpr zero_run c_short = make_zero_run(c_table, short_part);
constexpr zero_run be_long = make_zero_run(be_table, long_part);
constexpr zero_run be_short = make_zero_run(be_table, short_part);


} // namespace

extern "C" {

u32 crc32_le(u32 crc, const void *p, size_t len)
{
	return crc_body<crc32table_le, le_long, le_short>(crc, static_cast<const u8 *>(p), len);
}

u32 __crc32c_le(u32 crc, const void *p, size_t len)
{
	return crc_body<crc32ctable_le, c_long, c_short>(crc, static_cast<const u8 *>(p), len);
}

u32 crc32_be(u32 crc, const void *p, size_t len)
{
	return bswap32(crc_body<crc32table_be, be_long, be_short>(bswap32(crc), static_cast<const u8 *>(p), len));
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
EXPORT_SYMBOL(crc32_le);
