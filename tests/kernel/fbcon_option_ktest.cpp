/*
 * The frame-buffer console's boot option parsed piece by piece, and the
 * cursor shapes' heights. The option's globals are saved and restored
 * around every case.
 */
#include <varno/ktest.h>
#include <varno/string.h>
#include "../../drivers/video/console/fbcon.h"

namespace {

// Runs option strings through fb_console_setup and compares the globals it leaves with expected
// values, then checks fbcon_cursor_height against a table. Both option cases take a Saved snapshot
// on their stack, parse, and write the snapshot back as their last step. A global that a new case
// changes must therefore be added here, in save and in restore.
struct Saved {
	int first, last, deflt, softback, rotation, override_;
	char font[40];
	signed char boot[FBCON_MAX_CONSOLES];
};

void save(Saved *s)
{
	s->first = first_fb_vc;
	s->last = last_fb_vc;
	s->deflt = fbcon_is_default;
	s->softback = fbcon_softback_size;
	s->rotation = initial_rotation;
	s->override_ = map_override;
	// The size comes from the global, so font must stay at least as large as fontname.
	memcpy(s->font, fontname, sizeof(fontname));
	memcpy(s->boot, con2fb_map_boot, sizeof(con2fb_map_boot));
}

void restore(const Saved *s)
{
	first_fb_vc = s->first;
	last_fb_vc = s->last;
	fbcon_is_default = s->deflt;
	fbcon_softback_size = s->softback;
	initial_rotation = s->rotation;
	map_override = s->override_;
	memcpy(fontname, s->font, sizeof(fontname));
	memcpy(con2fb_map_boot, s->boot, sizeof(con2fb_map_boot));
}

// Hands the parser a writable copy; text beyond 63 characters would be cut off.
void parse(const char *text)
{
	char buf[64];
	strscpy(buf, text, sizeof(buf));
	fb_console_setup(buf);
}

void option_pieces(struct ktest *t)
{
	// Console numbers are one-based in the option and zero-based here: "vc:2-4" gives 1 to 3, 70
	// is capped at 62, and the reversed "5-2" collapses to 4.
	static const struct {
		const char *opt;
		int first, last, deflt, softback, rotation;
	} cases[] = {
		{"vc:2-4", 1, 3, 0, 32768, 0},
		{"vc:0", 0, 62, 0, 32768, 0},
		{"vc:70-90", 62, 62, 0, 32768, 0},
		{"vc:5-2", 4, 4, 0, 32768, 0},
		{"scrollback:64k", 0, 62, 1, 65536, 0},
		{"scrollback:0", 0, 62, 1, 0, 0},
		{"scrollback:0x100", 0, 62, 1, 256, 0},
		{"rotate:7", 0, 62, 1, 32768, 0},
		{"rotate:2", 0, 62, 1, 32768, 2},
		{"rotate:", 0, 62, 1, 32768, 0},
		{"bogus,rotate:3,scrollback:1K", 0, 62, 1, 1024, 3},
	};
	Saved s;
	save(&s);
	for (const auto &c : cases) {
		// Restart from the values the table expects for untouched settings, so no row inherits the
		// previous one's result.
		first_fb_vc = 0;
		last_fb_vc = 62;
		fbcon_is_default = 1;
		fbcon_softback_size = 32768;
		initial_rotation = 0;
		parse(c.opt);
		KTEST_EXPECT_EQ(t, first_fb_vc, c.first);
		KTEST_EXPECT_EQ(t, last_fb_vc, c.last);
		KTEST_EXPECT_EQ(t, fbcon_is_default, c.deflt);
		KTEST_EXPECT_EQ(t, fbcon_softback_size, c.softback);
		KTEST_EXPECT_EQ(t, initial_rotation, c.rotation);
	}
	restore(&s);
}

void option_map_and_font(struct ktest *t)
{
	Saved s;
	save(&s);
	map_override = 0;
	parse("map:01,font:VGA8x8");
	KTEST_EXPECT_EQ(t, map_override, 1);
	// The two digits repeat over all consoles: 0, 1, 0, 1.
	for (int i = 0; i < FBCON_MAX_CONSOLES; i++)
		KTEST_EXPECT_EQ(t, con2fb_map_boot[i], i % 2);
	KTEST_EXPECT_EQ(t, strcmp(fontname, "VGA8x8"), 0);
	/* A prefix without a value changes nothing. */
	map_override = 0;
	parse("map:");
	KTEST_EXPECT_EQ(t, map_override, 0);
	restore(&s);
}

void cursor_heights(struct ktest *t)
{
	// Type 0x12 must give the same two rows as type 2.
	static const struct {
		int type, fh, rows;
	} cases[] = {
		{1, 16, 0}, {2, 16, 2}, {2, 8, 1}, {3, 16, 5}, {4, 16, 8},
		{5, 16, 10}, {0, 16, 16}, {6, 16, 16}, {15, 8, 8}, {0x12, 16, 2},
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, fbcon_cursor_height(c.type, c.fh), c.rows);
}

} // namespace

KTEST_SUITE(fbcon_option, KTEST_CASE(option_pieces), KTEST_CASE(option_map_and_font),
	    KTEST_CASE(cursor_heights));
