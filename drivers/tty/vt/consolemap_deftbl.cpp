/*
 * The Unicode map of the built-in VGA font: glyph i shows its code page 437
 * character and, for some glyphs, look-alikes (accented capitals drawn
 * without their accent, the micro sign as mu, ...). Built at compile time
 * from the code page and the list of look-alikes.
 */
#include <varno/consolemap.h>
#include "consolemap_cp437.h"

namespace {

struct alias {
	unsigned char glyph;
	unsigned short ucs;
};

/* The look-alikes, in glyph order. */
constexpr alias ALIASES[] = {
	{0x04, 0x25C6}, {0x0F, 0x00A4}, {0x10, 0x25BA}, {0x11, 0x25C4}, {0x22, 0x00A8},
	{0x27, 0x00B4}, {0x2C, 0x00B8}, {0x2D, 0x00AD},
	{0x41, 0x00C0}, {0x41, 0x00C1}, {0x41, 0x00C2}, {0x41, 0x00C3},
	{0x43, 0x00A9}, {0x44, 0x00D0},
	{0x45, 0x00C8}, {0x45, 0x00CA}, {0x45, 0x00CB},
	{0x49, 0x00CC}, {0x49, 0x00CD}, {0x49, 0x00CE}, {0x49, 0x00CF},
	{0x4B, 0x212A},
	{0x4F, 0x00D2}, {0x4F, 0x00D3}, {0x4F, 0x00D4}, {0x4F, 0x00D5},
	{0x52, 0x00AE},
	{0x55, 0x00D9}, {0x55, 0x00DA}, {0x55, 0x00DB},
	{0x59, 0x00DD}, {0x5F, 0x23BD}, {0x5F, 0xF804}, {0x61, 0x00E3}, {0x6F, 0x00F5},
	{0x78, 0x00D7}, {0x79, 0x00FD}, {0x7C, 0x00A6}, {0x8F, 0x212B}, {0xE1, 0x03B2},
	{0xE6, 0x03BC}, {0xE8, 0x00D8}, {0xEA, 0x2126}, {0xEB, 0x00F0}, {0xED, 0x00F8},
	{0xEE, 0x2208}, {0xFE, 0xFFFD},
};

constexpr int NR_ALIASES = sizeof(ALIASES) / sizeof(ALIASES[0]);
static_assert(256 + NR_ALIASES == 303);

struct default_map {
	unsigned char count[256];
	unsigned short table[303];
	bool in_order;
};

consteval default_map build()
{
	default_map m{};
	int n = 0;
	int a = 0;
	for (int g = 0; g < 256; g++) {
		m.table[n++] = CP437_TO_UNI[g];
		m.count[g] = 1;
		while (a < NR_ALIASES && ALIASES[a].glyph == g) {
			m.table[n++] = ALIASES[a++].ucs;
			m.count[g]++;
		}
	}
	m.in_order = n == 303 && a == NR_ALIASES;
	return m;
}

constexpr default_map MAP = build();
static_assert(MAP.in_order, "the look-alikes must be in glyph order");

} // namespace

constinit const unsigned char dfont_unicount[256] = {
#define C(i) MAP.count[i]
#define C8(i) C(i), C(i + 1), C(i + 2), C(i + 3), C(i + 4), C(i + 5), C(i + 6), C(i + 7)
#define C64(i) C8(i), C8(i + 8), C8(i + 16), C8(i + 24), C8(i + 32), C8(i + 40), C8(i + 48), C8(i + 56)
	C64(0), C64(64), C64(128), C64(192)
#undef C64
#undef C8
#undef C
};

constinit const unsigned short dfont_unitable[303] = {
#define T(i) MAP.table[i]
#define T8(i) T(i), T(i + 1), T(i + 2), T(i + 3), T(i + 4), T(i + 5), T(i + 6), T(i + 7)
#define T64(i) T8(i), T8(i + 8), T8(i + 16), T8(i + 24), T8(i + 32), T8(i + 40), T8(i + 48), T8(i + 56)
	T64(0), T64(64), T64(128), T64(192), T8(256), T8(264), T8(272), T8(280), T8(288),
	T(296), T(297), T(298), T(299), T(300), T(301), T(302)
#undef T64
#undef T8
#undef T
};
