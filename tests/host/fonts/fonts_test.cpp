/*
 * Checks the two built-in console fonts, their lookup by name and the choice of a default font for
 * a screen. The bitmap tests read glyph rows straight from the descriptor's data through small
 * helpers, which assume one byte per row and 256 glyphs in code order. Some letters are compared
 * as drawn pictures, while blank and solid glyphs are checked by their bytes. The tests share only
 * constant tables, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kfont.h"

namespace {

const struct font_desc *const both[] = {&font_vga_8x8, &font_vga_8x16};

// A glyph takes height bytes, one per row, so 'A' (65) in the 8x16 font starts at byte 65 * 16 =
// 1040. The code must be 0..255, as nothing here checks it, and the layout holds only for fonts 8
// pixels wide.
const unsigned char *glyph(const struct font_desc *f, int c)
{
	return static_cast<const unsigned char *>(f->data) + c * f->height;
}

// Blank means that no row has a pixel set; the scan stops at the first row that does.
bool glyph_empty(const struct font_desc *f, int c)
{
	for (int r = 0; r < f->height; r++)
		if (glyph(f, c)[r])
			return false;
	return true;
}

/* A glyph as rows of '#' (pixel set) and '.', leftmost pixel first. */
std::vector<std::string> picture(const struct font_desc *f, int c)
{
	std::vector<std::string> rows;
	for (int r = 0; r < f->height; r++) {
		std::string row;
		// Bit 7 is the leftmost pixel, so counting down writes the row in reading order: 0x30
		// becomes "..##....".
		for (int bit = 7; bit >= 0; bit--)
			row += (glyph(f, c)[r] >> bit & 1) ? '#' : '.';
		rows.push_back(row);
	}
	return rows;
}

// The data sizes follow from 256 glyphs of one byte per row: 256 * 8 = 2048 and 256 * 16 = 4096.
// The data pointer is compared by address, so a descriptor must refer to its own table and not to
// a copy.
TEST(Fonts, Descriptors)
{
	const struct {
		const struct font_desc *f;
		int idx;
		const char *name;
		int width, height;
		const void *data;
	} cases[] = {
		{&font_vga_8x8, 0, "VGA8x8", 8, 8, font_vga_8x8_data},
		{&font_vga_8x16, 1, "VGA8x16", 8, 16, font_vga_8x16_data},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.f->idx, c.idx);
		EXPECT_STREQ(c.f->name, c.name);
		EXPECT_EQ(c.f->width, c.width);
		EXPECT_EQ(c.f->height, c.height);
		EXPECT_EQ(c.f->data, c.data);
		EXPECT_EQ(c.f->pref, 0);
	}
	EXPECT_EQ(sizeof(font_vga_8x8_data), 2048u);
	EXPECT_EQ(sizeof(font_vga_8x16_data), 4096u);
}

// The whole name must match, including case: a shorter prefix, an extra digit or a trailing space
// finds nothing, and the result is null.
TEST(Fonts, FindFontMatchesExactly)
{
	const struct {
		const char *name;
		const struct font_desc *want;
	} cases[] = {
		{"VGA8x8", &font_vga_8x8},
		{"VGA8x16", &font_vga_8x16},
		{"vga8x16", nullptr},
		{"VGA8X16", nullptr},
		{"VGA8x1", nullptr},
		{"VGA8x160", nullptr},
		{"VGA8x16 ", nullptr},
		{"VGA", nullptr},
		{"", nullptr},
		{"SUN8x16", nullptr},
	};
	for (const auto &c : cases)
		EXPECT_EQ(find_font(c.name), c.want) << '"' << c.name << '"';
}

TEST(Fonts, DefaultFontByScreenAndMasks)
{
	constexpr u32 ALL = ~0u;
	// Bit n - 1 of a mask stands for a size of n pixels, so width 8 is bit 7 and height 16 is bit
	// 15.
	constexpr u32 W8 = 1u << 7, H8 = 1u << 7, H16 = 1u << 15;
	// Heights below 400 suit the 8x8 font and the rest suit 8x16; the comparison is signed, so -1
	// counts as low. On a 320x200 screen with only H16 drawable, 8x8 is suited but not drawable
	// and 8x16 the reverse, so they tie and 8x8, being first, is chosen.
	const struct {
		int xres, yres;
		u32 font_w, font_h;
		const struct font_desc *want;
	} cases[] = {
		/* Everything drawable: the screen height decides. */
		{640, 480, ALL, ALL, &font_vga_8x16},
		{320, 200, ALL, ALL, &font_vga_8x8},
		{640, 399, ALL, ALL, &font_vga_8x8},
		{640, 400, ALL, ALL, &font_vga_8x16},
		{1920, 1080, W8, H8 | H16, &font_vga_8x16},
		{0, -1, ALL, ALL, &font_vga_8x8},
		/* The width is not looked at. */
		{0, 480, ALL, ALL, &font_vga_8x16},
		{100000, 200, ALL, ALL, &font_vga_8x8},
		/* Only one size drawable on a screen that suits the other: a tie, the first wins. */
		{640, 480, W8, H8, &font_vga_8x8},
		{320, 200, W8, H16, &font_vga_8x8},
		/* Drawable and suited outweighs suited alone. */
		{640, 480, ALL, H16, &font_vga_8x16},
		{320, 200, ALL, ALL & ~H16, &font_vga_8x8},
		/* Nothing drawable (no width 8, or no height at all): by screen height. */
		{640, 480, ALL & ~W8, ALL, &font_vga_8x16},
		{320, 200, ALL & ~W8, ALL, &font_vga_8x8},
		{640, 480, 0, 0, &font_vga_8x16},
		{320, 200, ALL, 0, &font_vga_8x8},
	};
	for (const auto &c : cases)
		EXPECT_EQ(get_default_font(c.xres, c.yres, c.font_w, c.font_h), c.want)
			<< c.xres << "x" << c.yres << " w=" << std::hex << c.font_w << " h=" << c.font_h;
}

TEST(Fonts, LetterAndDigitShapes)
{
	const struct {
		const char *font;
		char c;
		std::vector<std::string> rows;
	} cases[] = {
		{"VGA8x8", 'A',
		 {"..##....", ".####...", "##..##..", "##..##..", "######..", "##..##..", "##..##..",
		  "........"}},
		{"VGA8x8", '0',
		 {".#####..", "##...##.", "##..###.", "##.####.", "####.##.", "###..##.", ".#####..",
		  "........"}},
		{"VGA8x16", 'A',
		 {"........", "........", "...#....", "..###...", ".##.##..", "##...##.", "##...##.",
		  "#######.", "##...##.", "##...##.", "##...##.", "##...##.", "........", "........",
		  "........", "........"}},
		{"VGA8x16", '0',
		 {"........", "........", "..####..", ".##..##.", "##....##", "##....##", "##.##.##",
		  "##.##.##", "##....##", "##....##", ".##..##.", "..####..", "........", "........",
		  "........", "........"}},
	};
	for (const auto &c : cases) {
		const struct font_desc *f = find_font(c.font);
		// Must stop the test here, because picture reads through the descriptor.
		ASSERT_NE(f, nullptr);
		// The cast keeps codes above 127 from becoming negative indexes where char is signed.
		// Comparing the whole vectors also checks the number of rows.
		EXPECT_EQ(picture(f, (unsigned char)c.c), c.rows) << c.font << " '" << c.c << "'";
	}
}

TEST(Fonts, EmptyAndFullGlyphs)
{
	for (const struct font_desc *f : both) {
		SCOPED_TRACE(f->name);
		EXPECT_TRUE(glyph_empty(f, 0x00));
		EXPECT_TRUE(glyph_empty(f, ' '));
		// 0xdb is the solid block, so every row must have all eight pixels set.
		for (int r = 0; r < f->height; r++)
			EXPECT_EQ(glyph(f, 0xdb)[r], 0xff) << "row " << r;
		/* The last drawn glyph (the small square at 0xfe) proves the table is filled to its end. */
		EXPECT_FALSE(glyph_empty(f, 0xfe));
	}
}

TEST(Fonts, BothFontsBlankTheSameGlyphs)
{
	int empty = 0;
	for (int c = 0; c < 256; c++) {
		EXPECT_EQ(glyph_empty(&font_vga_8x8, c), glyph_empty(&font_vga_8x16, c))
			<< "glyph " << c;
		// Adds 1 for a blank glyph and 0 otherwise. Counting one font is enough, since the check
		// above requires the other to agree on each glyph.
		empty += glyph_empty(&font_vga_8x8, c);
	}
	/* NUL, space and the non-breaking space at 0xff. */
	EXPECT_EQ(empty, 3);
}

} // namespace
