/*
 * The console output path on a console of its own: console 51 (index 50)
 * bound to a recording display driver, written through do_con_write from a
 * hand-built tty whose discipline collects the replies. Results are read
 * from the console's screen image.
 *
 * Suites: vt_parser (the escape-sequence table, UTF-8, character sets,
 * replies, drawing runs and a short fuzz), consolemap (translation tables,
 * Unicode maps and their sharing, the font operation), vt_parser_soak (the
 * fuzz for a minute; by name only).
 */
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/vt_kern.h>
#include <varno/vt_buffer.h>
#include <varno/kbd_kern.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/delay.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/notifier.h>
#include <varno/sched.h>
#include <varno/splice.h>
#include <varno/mount.h>
#include <varno/rw.h>
#include <varno/ktest.h>
#include <varno/prandom.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/kd.h>

#include "tty_fake.h"
#include "ktest_user_page.h"
#include "../../drivers/tty/vt/vt_internal.h"

namespace {

constexpr unsigned TEST_VT = 50;

/* What the recording driver saw. */
struct recorder {
	unsigned cols, rows;
	bool hi_font;			/* report a 512-glyph font */
	int putcs_calls, putcs_cells, last_x, last_y;
	u16 last_cells[256];
	int clears;
	int palette_loads;
	unsigned font_w, font_h, font_n;
	unsigned char font[MAX_FONT_SIZE];
	int copied_from;
	void (*on_putcs)(void);		/* called once, from the next drawing run */
};

constinit recorder rec;

const char *rec_startup(void) { return "recorder"; }

void rec_init(struct vc_data *vc, int init)
{
	vc->vc_can_do_color = 1;
	if (init) {
		vc->vc_cols = rec.cols;
		vc->vc_rows = rec.rows;
	}
	vc->vc_scan_lines = vc->vc_rows * 16;
	vc->vc_hi_font_mask = rec.hi_font ? 0x100 : 0;
	vc->vc_font.width = 8;
	vc->vc_font.height = 16;
	vc->vc_font.charcount = rec.hi_font ? 512 : 256;
}

void rec_deinit(struct vc_data *) {}
void rec_clear(struct vc_data *, int, int, int, int) { rec.clears++; }
void rec_putc(struct vc_data *, int, int, int) {}

void rec_putcs(struct vc_data *, const unsigned short *cells, int count, int y, int x)
{
	if (void (*hook)(void) = rec.on_putcs) {
		rec.on_putcs = nullptr;
		hook();
	}
	rec.putcs_calls++;
	rec.putcs_cells += count;
	rec.last_x = x;
	rec.last_y = y;
	for (int i = 0; i < count && i < 256; i++)
		rec.last_cells[i] = scr_readw(cells + i);
}

void rec_cursor(struct vc_data *, int) {}
int rec_scroll(struct vc_data *, int, int, int, int) { return 0; }
int rec_switch(struct vc_data *) { return 1; }
int rec_blank(struct vc_data *, int, int) { return 0; }

int rec_font_set(struct vc_data *, struct console_font *font, unsigned int)
{
	unsigned size = (font->width + 7) / 8 * 32 * font->charcount;
	rec.font_w = font->width;
	rec.font_h = font->height;
	rec.font_n = font->charcount;
	memcpy(rec.font, font->data, size);
	return 0;
}

int rec_font_get(struct vc_data *, struct console_font *font)
{
	font->width = rec.font_w;
	font->height = rec.font_h;
	font->charcount = rec.font_n;
	if (font->data)
		memcpy(font->data, rec.font, (rec.font_w + 7) / 8 * 32 * rec.font_n);
	return 0;
}

int rec_font_default(struct vc_data *, struct console_font *font, char *)
{
	font->width = 8;
	font->height = 16;
	return 0;
}

int rec_font_copy(struct vc_data *, int con)
{
	rec.copied_from = con;
	return 0;
}

int rec_resize(struct vc_data *, unsigned int, unsigned int, unsigned int) { return 0; }

int rec_set_palette(struct vc_data *, const unsigned char *)
{
	rec.palette_loads++;
	return 0;
}

constinit const struct consw rec_con = {
	.owner = nullptr,
	.con_startup = rec_startup,
	.con_init = rec_init,
	.con_deinit = rec_deinit,
	.con_clear = rec_clear,
	.con_putc = rec_putc,
	.con_putcs = rec_putcs,
	.con_cursor = rec_cursor,
	.con_scroll = rec_scroll,
	.con_switch = rec_switch,
	.con_blank = rec_blank,
	.con_font_set = rec_font_set,
	.con_font_get = rec_font_get,
	.con_font_default = rec_font_default,
	.con_font_copy = rec_font_copy,
	.con_resize = rec_resize,
	.con_set_palette = rec_set_palette,
	.con_scrolldelta = nullptr,
	.con_set_origin = nullptr,
	.con_save_screen = nullptr,
	.con_build_attr = nullptr,
	.con_invert_region = nullptr,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
	.con_debug_enter = nullptr,
	.con_debug_leave = nullptr,
};

/* The console under test with the tty that writes to it. */
struct term {
	tty_fake::line line;
	struct vc_data *vc;
	struct vc_data *own_fg;		/* the display cell when drawing is wanted */
};

/* A console of cols x rows on the recorder; visible: draws reach the recorder. */
bool term_open(struct ktest *t, term *tm, unsigned cols = 80, unsigned rows = 25, bool visible = false,
	       bool hi_font = false)
{
	memset(&rec, 0, sizeof(rec));
	rec.hi_font = hi_font;
	rec.cols = cols;
	rec.rows = rows;
	rec.copied_from = -1;

	console_lock();
	if (vc_cons_allocated(TEST_VT)) {
		console_unlock();
		ktest_fail(t, __FILE__, __LINE__, "console %u is in use", TEST_VT + 1);
		return false;
	}
	const struct consw *old = con_driver_map[TEST_VT];
	con_driver_map[TEST_VT] = &rec_con;
	int err = vc_allocate(TEST_VT);
	con_driver_map[TEST_VT] = old;
	tm->vc = err ? nullptr : vc_cons[TEST_VT].d;
	if (tm->vc && visible) {
		/* A display cell of its own: the console is "visible" without touching the real one. */
		tm->own_fg = tm->vc;
		tm->vc->vc_display_fg = &tm->own_fg;
	}
	console_unlock();
	if (!tm->vc) {
		ktest_fail(t, __FILE__, __LINE__, "vc_allocate: %d", err);
		return false;
	}

	tty_fake::discs_register();
	tty_fake::line_init(&tm->line);
	tm->line.tty.driver_data = tm->vc;
	tm->line.tty.port = &tm->vc->port;
	tm->vc->port.itty = &tm->line.tty;
	if (tty_fake::attach(&tm->line, tty_fake::DISC_A)) {
		ktest_fail(t, __FILE__, __LINE__, "attach");
		return false;
	}
	rec.putcs_calls = rec.putcs_cells = rec.clears = 0;
	return true;
}

void term_close(term *tm)
{
	struct vc_data *vc = tm->vc;
	tty_buffer_flush_work(&vc->port);
	vc->port.itty = nullptr;
	tty_buffer_cancel_work(&vc->port);
	tm->line.tty.port = &tm->line.port;
	tty_fake::line_done(&tm->line);
	tty_fake::discs_unregister();

	console_lock();
	vc->vc_display_fg = &master_display_fg;
	struct vc_data *gone = vc_deallocate(TEST_VT);
	console_unlock();
	if (gone) {
		tty_port_destroy(&gone->port);
		kfree(gone);
	}
}

int put_n(term *tm, const char *s, int n)
{
	return do_con_write(&tm->line.tty, reinterpret_cast<const unsigned char *>(s), n);
}

int put(term *tm, const char *s)
{
	return put_n(tm, s, static_cast<int>(strlen(s)));
}

u16 cell_at(const term *tm, unsigned x, unsigned y)
{
	const u16 *img = reinterpret_cast<const u16 *>(tm->vc->vc_origin);
	return scr_readw(img + y * tm->vc->vc_cols + x);
}

/* The glyph bytes of row y without trailing spaces. */
const char *row_text(const term *tm, unsigned y)
{
	static char buf[512];
	unsigned n = 0;
	for (unsigned x = 0; x < tm->vc->vc_cols && x < sizeof(buf) - 1; x++)
		buf[n++] = static_cast<char>(cell_at(tm, x, y) & 0xff);
	while (n && buf[n - 1] == ' ')
		n--;
	buf[n] = 0;
	return buf;
}

/* The replies queued since the last call. */
const char *replies(term *tm)
{
	static char buf[128];
	tty_buffer_flush_work(&tm->vc->port);
	struct tty_fake::disc_state *s = &tty_fake::disc_states[0];
	int n = s->n < static_cast<int>(sizeof(buf)) - 1 ? s->n : static_cast<int>(sizeof(buf)) - 1;
	memcpy(buf, s->got, static_cast<size_t>(n));
	buf[n] = 0;
	s->n = 0;
	return buf;
}

/* ---- vt_parser ---- */

struct cursor_case {
	const char *in;
	unsigned x, y;
};

/* Every case starts from a reset terminal at (0, 0). */
constexpr cursor_case CURSOR_CASES[] = {
	{"\033[5;10H", 9, 4},
	{"\033[5;10H\033[H", 0, 0},
	{"\033[5;10f", 9, 4},
	{"\033[99;999H", 79, 24},
	{"\033[4294967295;4294967295H", 79, 24},	/* huge parameters clamp */
	{"\033[10;10H\033[3A", 9, 6},
	{"\033[10;10H\033[A", 9, 8},
	{"\033[10;10H\033[0A", 9, 8},			/* a count of 0 is 1 */
	{"\033[10;10H\033[99A", 9, 0},
	{"\033[10;10H\033[5B", 9, 14},
	{"\033[10;10H\033[2e", 9, 11},
	{"\033[10;10H\033[5C", 14, 9},
	{"\033[10;10H\033[2a", 11, 9},
	{"\033[10;10H\033[99D", 0, 9},
	{"\033[10;10H\033[4294967295C", 79, 9},
	{"\033[10;10H\033[2E", 0, 11},
	{"\033[10;10H\033[2F", 0, 7},
	{"\033[10;10H\033[20G", 19, 9},
	{"\033[10;10H\033[20`", 19, 9},
	{"\033[10;10H\033[0G", 0, 9},
	{"\033[10;10H\033[5d", 9, 4},
	{"abc\b", 2, 0},
	{"\b", 0, 0},
	{"\tX", 9, 0},
	{"\t\t", 16, 0},
	{"\033[3g\t", 79, 0},				/* no tab stops left */
	{"\033[1;5H\033H\033[1;1H\t", 4, 0},		/* ESC H sets one */
	{"\033[1;9H\033[g\033[1;1H\t", 16, 0},		/* CSI g clears the one at the cursor */
	{"ab\r", 0, 0},
	{"ab\n", 2, 1},
	{"ab\v\f", 2, 2},
	{"\033[20h" "ab\n", 0, 1},			/* newline mode: LF also returns */
	{"ab\033E", 0, 1},
	{"ab\033D", 2, 1},
	{"\033[3;1H\033M", 0, 1},
	{"\033[4;20r", 0, 0},				/* a region homes the cursor */
	{"\033[?6h\033[4;20r", 0, 3},			/* origin mode: to the region's top */
	{"\033[4;20r\033[?6h\033[99;1H", 0, 19},	/* and it cannot leave the region */
	{"\033[4;20r\033[?6h\033[2d", 0, 4},
	{"\033[5;3r\033[10;10H", 9, 9},			/* top below bottom: ignored */
	{"\033[4;20r\033[10;10H\033[r", 0, 0},		/* CSI r: the whole screen again */
	{"\033[10;10H\0337\033[H\0338", 9, 9},
	{"\033[10;10H\033[s\033[H\033[u", 9, 9},
	/* Sequences split over bytes that are not digits: the parameters still count. */
	{"\033[;5H", 4, 0},
	/* 15 separators: 16 zero parameters, then the final. */
	{"\033[10;10H\033[;;;;;;;;;;;;;;;H", 0, 0},
	/* A 16th separator ends the sequence: "5H" is then text. */
	{"\033[10;10H\033[;;;;;;;;;;;;;;;;5H", 11, 9},
	{"\033[10;10H\033[?5;6X", 9, 9},		/* an unknown final with '?' does nothing */
	{"\033[10;10H\033[[A", 9, 9},			/* function-key echo swallowed */
	{"\033[10;10H\033[5;5\030H", 10, 9},		/* CAN aborts; 'H' is text */
};

void reset(term *tm)
{
	put(tm, "\033c");
}

void cursor_table(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm))
		return;
	for (const cursor_case &c : CURSOR_CASES) {
		reset(&tm);
		put(&tm, c.in);
		if (tm.vc->vc_x != c.x || tm.vc->vc_y != c.y)
			ktest_fail(t, __FILE__, __LINE__, "case %u: cursor (%u,%u), expected (%u,%u)",
				   static_cast<unsigned>(&c - CURSOR_CASES), tm.vc->vc_x, tm.vc->vc_y, c.x, c.y);
		/* The cursor cell and the address agree. */
		KTEST_EXPECT_EQ(t, tm.vc->vc_pos, tm.vc->vc_origin + tm.vc->vc_y * tm.vc->vc_size_row + 2 * tm.vc->vc_x);
	}
	term_close(&tm);
}

struct text_case {
	const char *in;
	unsigned row;
	const char *text;	/* glyph bytes of the row, trailing spaces cut */
};

constexpr text_case TEXT_CASES[] = {
	{"hello", 0, "hello"},
	{"\033[3;5Hxy", 2, "    xy"},
	{"abcdef\033[1;3H\033[2P", 0, "abef"},
	{"abcdef\033[1;3H\033[P", 0, "abdef"},
	{"abcdef\033[1;3H\033[2@", 0, "ab  cdef"},
	{"abcdef\033[1;3H\033[2X", 0, "ab  ef"},
	{"abcdef\033[1;3H\033[K", 0, "ab"},
	{"abcdef\033[1;3H\033[0K", 0, "ab"},
	{"abcdef\033[1;3H\033[1K", 0, "   def"},
	{"abcdef\033[1;3H\033[2K", 0, ""},
	{"abcdef\033[1;3H\033[4hXY", 0, "abXYcdef"},
	{"abcdef\033[1;3H\033[4h\033[4lXY", 0, "abXYef"},
	{"abc\033[2J", 0, ""},
	{"abc\r\ndef\033[2;2H\033[1J", 0, ""},
	{"abc\r\ndef\033[2;2H\033[1J", 1, "  f"},
	{"abc\r\ndef\033[1;2H\033[J", 1, ""},
	{"abc\r\ndef\033[1;2H\033[J", 0, "a"},
	{"abc\033[4J", 0, "abc"},			/* unknown erase mode */
	/* Character sets: DEC graphics through G0, G1 (the default G1) and back. */
	{"\033(0q", 0, "q"},				/* UTF-8 mode ignores the designations */
	{"\033%@\033(0q\033(Bq", 0, "\xc4q"},
	{"\016qx\017q", 0, "\xc4\xb3q"},
	{"\033)0\033)B\016q\017", 0, "q"},
	{"\033(Uq", 0, "q"},
	{"\033[11m\x01\x07\033[10m", 0, "\x01\x07"},	/* the PC table shows C0 codes */
	{"\033[3h\033(U\x02\033[3l", 0, "\x02"},	/* display control with the PC table */
	/* UTF-8 (the default) and its malformed forms; U+FFFD is glyph 0xFE. */
	{"\xc3\xa9", 0, "\x82"},
	{"\xe2\x94\x80", 0, "\xc4"},
	{"\xc0\x80", 0, "\xfe"},			/* overlong */
	{"\xe2\x82" "A", 0, "\xfe" "A"},		/* cut short */
	{"\xed\xa0\x80", 0, "\xfe"},			/* surrogate */
	{"\x80", 0, "\xfe"},				/* stray continuation */
	{"\xfe\xff", 0, "\xfe\xfe"},
	{"\xef\xbf\xbe", 0, "\xfe"},			/* U+FFFE */
	{"\xf0\x9f\x98\x80", 0, "\xfe"},		/* beyond 16 bits */
	{"\xe2\x80\x8b" "a", 0, "a"},			/* zero width: nothing drawn */
	{"\xe4\xb8\x80" "a", 0, "\xfe a"},		/* double width takes two columns */
	{"\033%@\xe9", 0, "\x82"},			/* 8-bit: Latin-1 */
	{"\033%@\033%G\xc3\xa9", 0, "\x82"},
	/* Strings that are swallowed. */
	{"\033]0;title\007x", 0, "x"},
	{"\033]2;a\nb\030x", 0, "x"},
	{"\033]Pzx", 0, "x"},				/* a bad palette digit ends it */
	{"\033Rx", 0, "x"},
	/* Autowrap on and off. */
	{"0123456789012345678901234567890123456789012345678901234567890123456789012345678" "9A", 1, "A"},
	{"\033[?7l0123456789012345678901234567890123456789012345678901234567890123456789012345678" "9A", 0,
	 "0123456789012345678901234567890123456789012345678901234567890123456789012345678A"},
};

void text_table(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm))
		return;
	for (const text_case &c : TEXT_CASES) {
		reset(&tm);
		put(&tm, c.in);
		const char *got = row_text(&tm, c.row);
		if (strcmp(got, c.text))
			ktest_fail(t, __FILE__, __LINE__, "case %u: row %u is \"%s\", expected \"%s\"",
				   static_cast<unsigned>(&c - TEXT_CASES), c.row, got, c.text);
	}
	term_close(&tm);
}

struct sgr_case {
	const char *in;
	unsigned char color;
	unsigned intensity, italic, underline, blink, reverse;
};

constexpr sgr_case SGR_CASES[] = {
	{"", 0x07, 1, 0, 0, 0, 0},
	{"\033[1m", 0x07, 2, 0, 0, 0, 0},
	{"\033[2m", 0x07, 0, 0, 0, 0, 0},
	{"\033[1;22m", 0x07, 1, 0, 0, 0, 0},
	{"\033[3;4;5;7m", 0x07, 1, 1, 1, 1, 1},
	{"\033[3;4;5;7;23;24;25;27m", 0x07, 1, 0, 0, 0, 0},
	{"\033[1;3;31;44m\033[0m", 0x07, 1, 0, 0, 0, 0},
	{"\033[31m", 0x04, 1, 0, 0, 0, 0},
	{"\033[32;43m", 0x62, 1, 0, 0, 0, 0},
	{"\033[31;44m\033[39m", 0x17, 1, 0, 0, 0, 0},
	{"\033[31;44m\033[49m", 0x04, 1, 0, 0, 0, 0},
	{"\033[91m", 0x04, 2, 0, 0, 0, 0},
	{"\033[104m", 0x17, 1, 0, 0, 0, 0},
	{"\033[38;5;196m", 0x04, 2, 0, 0, 0, 0},	/* 256 colours: red, bright */
	{"\033[38;2;0;0;40m", 0x01, 1, 0, 0, 0, 0},	/* true colour: dim blue */
	{"\033[38;5;1m", 0x04, 1, 0, 0, 0, 0},
	{"\033[38;5;9m", 0x04, 2, 0, 0, 0, 0},
	{"\033[38;5;16m", 0x00, 1, 0, 0, 0, 0},
	{"\033[38;5;232m", 0x00, 2, 0, 0, 0, 0},	/* dark grey: bold black */
	{"\033[38;5;250m", 0x07, 2, 0, 0, 0, 0},	/* grey ramp */
	{"\033[38;5m", 0x07, 1, 0, 0, 0, 0},		/* index missing: nothing */
	{"\033[38;7;1m", 0x07, 2, 0, 0, 0, 0},		/* unknown form: the list goes on */
	{"\033[38;2;1;2m", 0x07, 0, 0, 0, 0, 0},	/* too short: 1 and 2 read as plain */
	{"\033[48;2;255;0;128m", 0x57, 1, 0, 0, 0, 0},
	{"\033[48;5;4m", 0x17, 1, 0, 0, 0, 0},
	{"\033[200;31m", 0x04, 1, 0, 0, 0, 0},		/* unknown values are skipped */
};

void sgr_table(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm))
		return;
	for (const sgr_case &c : SGR_CASES) {
		reset(&tm);
		put(&tm, c.in);
		struct vc_data *vc = tm.vc;
		if (vc->vc_color != c.color || vc->vc_intensity != c.intensity || vc->vc_italic != c.italic ||
		    vc->vc_underline != c.underline || vc->vc_blink != c.blink || vc->vc_reverse != c.reverse)
			ktest_fail(t, __FILE__, __LINE__,
				   "case %u: colour %#x intensity %u italic %u underline %u blink %u reverse %u",
				   static_cast<unsigned>(&c - SGR_CASES), vc->vc_color, vc->vc_intensity,
				   vc->vc_italic, vc->vc_underline, vc->vc_blink, vc->vc_reverse);
	}
	term_close(&tm);
}

/* The attribute byte reaches the cells, and reverse and the erase cell follow the rendition. */
void attributes_in_cells(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm))
		return;
	put(&tm, "\033[31;44mA\033[7mB\033[0mC");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 0, 0), 0x1400 | 'A');
	KTEST_EXPECT_EQ(t, cell_at(&tm, 1, 0), 0x4100 | 'B');
	KTEST_EXPECT_EQ(t, cell_at(&tm, 2, 0), 0x0700 | 'C');
	put(&tm, "\033[44m\033[K");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 5, 0), 0x1700 | ' ');
	/* Reverse screen inverts what is there and what comes. */
	put(&tm, "\033[0m\033[2J\033[Hx\033[?5h");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 0, 0), 0x7000 | 'x');
	put(&tm, "y");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 1, 0), 0x7000 | 'y');
	put(&tm, "\033[?5l");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 0, 0), 0x0700 | 'x');
	/* Screen alignment fills the screen with 'E'. */
	put(&tm, "\033#8");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 0, 0), 0x0700 | 'E');
	KTEST_EXPECT_EQ(t, cell_at(&tm, 79, 24), 0x0700 | 'E');
	put(&tm, "\033[K");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 79, 0), 0x0700 | ' ');
	/* Without a glyph for the character nor for U+FFFD: an inverted '?'. */
	KTEST_ASSERT(t, con_clear_unimap(tm.vc) == 0);
	put(&tm, "\033[H\xc3\xa9");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 0, 0), 0x7000 | '?');
	console_lock();
	con_set_default_unimap(tm.vc);
	console_unlock();
	put(&tm, "\033[H\xc3\xa9");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 0, 0), 0x0700 | 0x82);
	term_close(&tm);
}

/* Scrolling regions, line insertion and deletion. */
void regions(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm, 80, 6))
		return;
	put(&tm, "r0\r\nr1\r\nr2\r\nr3\r\nr4\r\nr5");
	put(&tm, "\033[2;4r\033[4;1H\n");		/* LF on the region's last row */
	KTEST_EXPECT_STREQ(t, row_text(&tm, 0), "r0");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 1), "r2");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 2), "r3");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 3), "");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 4), "r4");
	put(&tm, "\033[2;1H\033M");			/* reverse index on the region's top */
	KTEST_EXPECT_STREQ(t, row_text(&tm, 1), "");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 2), "r2");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 3), "r3");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 4), "r4");

	reset(&tm);
	put(&tm, "r0\r\nr1\r\nr2\r\nr3\r\nr4\r\nr5\033[2;1H\033[2L");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 1), "");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 2), "");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 3), "r1");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 5), "r3");
	put(&tm, "\033[2;1H\033[3M");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 1), "r2");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 2), "r3");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 3), "");
	/* A huge count is cut to the rows below the cursor. */
	put(&tm, "\033[1;1H\033[4294967295M");
	for (unsigned y = 0; y < 6; y++)
		KTEST_EXPECT_STREQ(t, row_text(&tm, y), "");
	/* Text on the last row scrolls the whole screen. */
	reset(&tm);
	put(&tm, "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 0), "b");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 5), "g");
	term_close(&tm);
}

/* Writing in the last column leaves a wrap pending, which BS and cursor moves cancel. */
void pending_wrap(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm, 10, 4))
		return;
	put(&tm, "0123456789");
	KTEST_EXPECT_EQ(t, tm.vc->vc_x, 9);
	KTEST_EXPECT_EQ(t, tm.vc->vc_need_wrap, 1);
	put(&tm, "A");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 1), "A");
	reset(&tm);
	put(&tm, "0123456789\bB");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 0), "01234567B9");
	KTEST_EXPECT_EQ(t, tm.vc->vc_y, 0);
	reset(&tm);
	put(&tm, "0123456789\033[1GC");
	KTEST_EXPECT_STREQ(t, row_text(&tm, 0), "C123456789");
	/* A wide glyph starting in the last column is split over the two lines. */
	reset(&tm);
	put(&tm, "012345678\xe4\xb8\x80");
	KTEST_EXPECT_EQ(t, tm.vc->vc_y, 1);
	KTEST_EXPECT_EQ(t, tm.vc->vc_x, 1);
	term_close(&tm);
}

struct reply_case {
	const char *in;
	const char *reply;
};

constexpr reply_case REPLY_CASES[] = {
	{"\033[5;10H\033[6n", "\033[5;10R"},
	{"\033[5n", "\033[0n"},
	{"\033[c", "\033[?6c"},
	{"\033[0c", "\033[?6c"},
	{"\033[1c", ""},
	{"\033Z", "\033[?6c"},
	{"\033[?6n", ""},
	{"\033[7n", ""},
	/* Origin mode: the row counts from the region's top. */
	{"\033[4;20r\033[?6h\033[3;11H\033[6n", "\033[3;11R"},
	{"\033[4;20r\033[6;11H\033[6n", "\033[6;11R"},
	/* A request split over two writes is still one request. */
	{"\033[6", ""},
};

void reply_table(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm))
		return;
	for (const reply_case &c : REPLY_CASES) {
		reset(&tm);
		replies(&tm);
		put(&tm, c.in);
		const char *got = replies(&tm);
		if (strcmp(got, c.reply))
			ktest_fail(t, __FILE__, __LINE__, "case %u: reply of %u bytes, expected %u",
				   static_cast<unsigned>(&c - REPLY_CASES), static_cast<unsigned>(strlen(got)),
				   static_cast<unsigned>(strlen(c.reply)));
	}
	put(&tm, "n");		/* completes the split request above */
	KTEST_EXPECT_STREQ(t, replies(&tm), "\033[1;1R");
	term_close(&tm);
}

/* Modes and settings kept in the console. */
void modes_and_settings(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm))
		return;
	struct vc_data *vc = tm.vc;
	put(&tm, "\033[?25l");
	KTEST_EXPECT_EQ(t, vc->vc_deccm, 0);
	put(&tm, "\033[?25h");
	KTEST_EXPECT_EQ(t, vc->vc_deccm, 1);
	put(&tm, "\033[?9h");
	KTEST_EXPECT_EQ(t, vc->vc_report_mouse, 1);
	put(&tm, "\033[?1000h");
	KTEST_EXPECT_EQ(t, vc->vc_report_mouse, 2);
	put(&tm, "\033[?1000l");
	KTEST_EXPECT_EQ(t, vc->vc_report_mouse, 0);
	put(&tm, "\033[?1h");
	KTEST_EXPECT(t, vt_get_kbd_mode_bit(TEST_VT, VC_CKMODE));
	put(&tm, "\033[?1l\033=");
	KTEST_EXPECT(t, !vt_get_kbd_mode_bit(TEST_VT, VC_CKMODE));
	KTEST_EXPECT(t, vt_get_kbd_mode_bit(TEST_VT, VC_APPLIC));
	put(&tm, "\033>");
	KTEST_EXPECT(t, !vt_get_kbd_mode_bit(TEST_VT, VC_APPLIC));
	put(&tm, "\033[?8l");
	KTEST_EXPECT(t, !vt_get_kbd_mode_bit(TEST_VT, VC_REPEAT));
	put(&tm, "\033[?8h");
	KTEST_EXPECT(t, vt_get_kbd_mode_bit(TEST_VT, VC_REPEAT));
	put(&tm, "\033[?2;3;0c");
	KTEST_EXPECT_EQ(t, vc->vc_cursor_type, 2 | 3 << 8);
	put(&tm, "\033[?c");
	KTEST_EXPECT_EQ(t, vc->vc_cursor_type, static_cast<unsigned>(cur_default));
	put(&tm, "\033[?3;4m");
	KTEST_EXPECT_EQ(t, vc->vc_complement_mask, 0x0304);
	put(&tm, "\033[?m");
	KTEST_EXPECT_EQ(t, vc->vc_complement_mask, vc->vc_s_complement_mask);

	/* The console's private settings. */
	put(&tm, "\033[10;440]\033[11;500]");
	KTEST_EXPECT_EQ(t, vc->vc_bell_pitch, 440);
	KTEST_EXPECT_EQ(t, vc->vc_bell_duration, msecs_to_jiffies(500));
	put(&tm, "\033[10]\033[11]");
	KTEST_EXPECT_EQ(t, vc->vc_bell_pitch, 750);
	KTEST_EXPECT_EQ(t, vc->vc_bell_duration, HZ / 8);
	put(&tm, "\033[11;2000]");
	KTEST_EXPECT_EQ(t, vc->vc_bell_duration, 0);
	put(&tm, "\033[16;1000]");
	KTEST_EXPECT_EQ(t, vc->vc_cur_blink_ms, 1000);
	put(&tm, "\033[16;10]");
	KTEST_EXPECT_EQ(t, vc->vc_cur_blink_ms, 200);
	put(&tm, "\033[1;1]");
	KTEST_EXPECT_EQ(t, vc->vc_ulcolor, color_table[1]);
	put(&tm, "\033[2;16]");				/* out of range: unchanged */
	KTEST_EXPECT_EQ(t, vc->vc_halfcolor, 8);
	put(&tm, "\033[32;41m\033[8]");			/* the current colours become the default */
	KTEST_EXPECT_EQ(t, vc->vc_def_color, 0x42);
	put(&tm, "\033[0m");
	KTEST_EXPECT_EQ(t, vc->vc_color, 0x42);
	int saved_vesa = vesa_off_interval;
	put(&tm, "\033[14;99]");
	KTEST_EXPECT_EQ(t, vesa_off_interval, 60 * 60 * HZ);
	vesa_off_interval = saved_vesa;

	/* Palette: entry 1 pure red; ESC ] R restores the defaults. */
	put(&tm, "\033]P1ff0000");
	KTEST_EXPECT_EQ(t, vc->vc_palette[3], 0xff);
	KTEST_EXPECT_EQ(t, vc->vc_palette[4], 0);
	KTEST_EXPECT_EQ(t, vc->vc_palette[5], 0);
	put(&tm, "\033]R");
	KTEST_EXPECT_EQ(t, vc->vc_palette[3], default_red[1]);

	/* Save and restore carry the rendition and the character sets. */
	put(&tm, "\033c\033[1;31m\033)U\0337\033[0m\033)0\0338");
	KTEST_EXPECT_EQ(t, vc->vc_intensity, 2);
	KTEST_EXPECT_EQ(t, vc->vc_color & 0x0f, 4);
	KTEST_EXPECT_EQ(t, vc->vc_G1_charset, IBMPC_MAP);

	/* Reset: the power-on state. */
	put(&tm, "\033[4h\033[?7l\033%@\033[2;5r\033c");
	KTEST_EXPECT_EQ(t, vc->vc_decim, 0);
	KTEST_EXPECT_EQ(t, vc->vc_decawm, 1);
	KTEST_EXPECT_EQ(t, vc->vc_utf, default_utf8 ? 1 : 0);
	KTEST_EXPECT_EQ(t, vc->vc_top, 0);
	KTEST_EXPECT_EQ(t, vc->vc_bottom, vc->vc_rows);
	KTEST_EXPECT_EQ(t, vc->vc_tab_stop[0], 0x01010100);
	term_close(&tm);
}

/* Glyphs go to the driver in runs: one call per run, split by controls and wraps. */
void drawing_runs(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm, 80, 25, true))
		return;
	rec.putcs_calls = 0;
	put(&tm, "hello");
	KTEST_EXPECT_EQ(t, rec.putcs_calls, 1);
	KTEST_EXPECT_EQ(t, rec.putcs_cells, 5);
	KTEST_EXPECT_EQ(t, rec.last_x, 0);
	KTEST_EXPECT_EQ(t, rec.last_cells[4], 0x0700 | 'o');
	rec.putcs_calls = rec.putcs_cells = 0;
	put(&tm, " a\033[1mb");
	KTEST_EXPECT_EQ(t, rec.putcs_calls, 2);
	KTEST_EXPECT_EQ(t, rec.last_x, 7);
	KTEST_EXPECT_EQ(t, rec.last_cells[0], 0x0f00 | 'b');
	rec.clears = 0;
	put(&tm, "\033[H\033[3X");
	KTEST_EXPECT_EQ(t, rec.clears, 1);
	term_close(&tm);
}

/* With a 512-glyph font the attribute moves up one bit and glyph bit 8 takes the mask bit. */
void high_font(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm, 80, 25, false, true))
		return;
	KTEST_EXPECT_EQ(t, tm.vc->vc_hi_font_mask, 0x100);
	/* Glyph 0x141 through the direct-to-font range. */
	put(&tm, "\xef\x85\x81");
	u16 c = cell_at(&tm, 0, 0);
	KTEST_EXPECT_EQ(t, c & 0x1ff, 0x141);
	KTEST_EXPECT_EQ(t, c & 0xfe00, 0x0e00);	/* colour 7 shifted left by one */
	/* A character without a glyph of its own shows U+FFFD's. */
	put(&tm, "\033[H\xe4\xb8\x80");
	KTEST_EXPECT_EQ(t, cell_at(&tm, 0, 0) & 0xff, 0xfe);
	term_close(&tm);
}

/*
 * Mounts devtmpfs on dir and opens the node path, waiting for it to appear
 * (the caller accepts kernel strings as user ones); an error pointer on
 * failure, with nothing left mounted.
 */
struct file *open_vcs_node(struct ktest *t, const char *dir, const char *path)
{
	(void)do_mkdirat(AT_FDCWD, dir, 0755);
	if (long err = sys_mount((char *)"devtmpfs", (char *)dir, (char *)"devtmpfs", 0, nullptr)) {
		ktest_fail(t, __FILE__, __LINE__, "devtmpfs mount: %ld", err);
		return static_cast<struct file *>(ERR_PTR(-ENODEV));
	}
	struct file *f = static_cast<struct file *>(ERR_PTR(-ENOENT));
	for (int i = 0; i < 100 && IS_ERR(f); i++) {
		f = filp_open(path, O_RDWR, 0);
		if (IS_ERR(f))
			msleep(10);
	}
	if (IS_ERR(f))
		(void)sys_umount((char *)dir, 0);
	return f;
}

/*
 * The attribute device of a console 300 columns wide, through a devtmpfs
 * mount: the header's column count is cut to 8 bits, cells are found across
 * row ends, and header writes move the cursor.
 */
void wide_screen_device(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm, 300, 30))
		return;
	ktest_user::KernelAccess ka;
	struct file *f = open_vcs_node(t, "/ktest_vcs_dev", "/ktest_vcs_dev/vcsa51");
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		unsigned char b[8];
		loff_t pos = 0;
		put(&tm, "\033[1;300HZ\033[2;1HY\033[3;7HAB");
		KTEST_EXPECT_EQ(t, __vfs_read(f, reinterpret_cast<char *>(b), 4, &pos), 4);
		KTEST_EXPECT_EQ(t, b[0], 30);
		KTEST_EXPECT_EQ(t, b[1], 300 & 0xff);
		KTEST_EXPECT_EQ(t, b[2], 8);
		KTEST_EXPECT_EQ(t, b[3], 2);
		/* The last cell of row 0 and the first of row 1 in one read. */
		pos = 4 + 2 * 299;
		KTEST_EXPECT_EQ(t, __vfs_read(f, reinterpret_cast<char *>(b), 4, &pos), 4);
		KTEST_EXPECT_EQ(t, b[0], 'Z');
		KTEST_EXPECT_EQ(t, b[2], 'Y');
		KTEST_EXPECT_EQ(t, b[3], 0x07);
		/* The cursor moves on a header write; the next text lands there. */
		pos = 2;
		KTEST_EXPECT_EQ(t, __vfs_write(f, "\x0a\x05", 2, &pos), 2);
		KTEST_EXPECT_EQ(t, tm.vc->vc_x, 10);
		KTEST_EXPECT_EQ(t, tm.vc->vc_y, 5);
		put(&tm, "Q");
		KTEST_EXPECT_EQ(t, cell_at(&tm, 10, 5), 0x0700 | 'Q');
		/* A cell written through the device. */
		pos = 4 + 2 * (5 * 300 + 11);
		KTEST_EXPECT_EQ(t, __vfs_write(f, "R\x1e", 2, &pos), 2);
		KTEST_EXPECT_EQ(t, cell_at(&tm, 11, 5), 0x1e00 | 'R');
		filp_close(f, nullptr);
	}
	if (!IS_ERR(f))
		(void)sys_umount((char *)"/ktest_vcs_dev", 0);
	term_close(&tm);
}

struct console_remover {
	struct task_struct *task;
	struct vc_data *gone;
	struct completion started;
	struct completion done;
};

constinit console_remover remover;

int console_remover_fn(void *)
{
	complete(&remover.started);
	console_lock();
	struct vc_data *vc = vc_cons[TEST_VT].d;
	if (vc)
		vc->vc_display_fg = &master_display_fg;
	remover.gone = vc_deallocate(TEST_VT);
	console_unlock();
	complete(&remover.done);
	return 0;
}

/*
 * Drawing hook: queues a thread that removes the test console on the console
 * lock its caller holds, and returns once the thread sleeps there. The lock
 * is handed to its first waiter, so the removal is the next thing done
 * under it.
 */
void queue_console_remover(void)
{
	remover.task = kthread_run(console_remover_fn, nullptr, "vcs_remover");
	if (IS_ERR(remover.task) || !wait_for_completion_timeout(&remover.started, 5 * HZ))
		return;
	for (int i = 0; i < 500; i++) {
		if (__atomic_load_n(&remover.task->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE)
			return;
		msleep(10);
	}
}

constinit int update_without_console;

int update_watch(struct notifier_block *, unsigned long code, void *data)
{
	auto *param = static_cast<struct vt_notifier_param *>(data);
	if (code == VT_UPDATE && !param->vc)
		__atomic_add_fetch(&update_without_console, 1, __ATOMIC_RELAXED);
	return NOTIFIER_RESULT_OK;
}

/*
 * A write of more than one chunk to a console removed while the writer has
 * dropped the console lock between chunks: the first chunk's bytes are
 * counted, and no update event is posted for the console that is gone. The
 * removal is queued from the repaint of the first chunk.
 */
void device_console_gone_mid_write(struct ktest *t)
{
	term tm;
	if (!term_open(t, &tm, 100, 60, true))
		return;
	ktest_user::KernelAccess ka;
	struct file *f = open_vcs_node(t, "/ktest_vcs_gone", "/ktest_vcs_gone/vcs51");
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f)) {
		term_close(&tm);
		return;
	}
	static char text[100 * 60];
	memset(text, 'x', sizeof(text));
	static struct notifier_block watch = {};
	watch.notifier_call = update_watch;
	__atomic_store_n(&update_without_console, 0, __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, register_vt_notifier(&watch), 0);

	remover.task = nullptr;
	remover.gone = nullptr;
	init_completion(&remover.started);
	init_completion(&remover.done);
	rec.on_putcs = queue_console_remover;
	KTEST_EXPECT_EQ(t, kernel_write(f, text, sizeof(text), 0), (ssize_t)PAGE_SIZE);
	rec.on_putcs = nullptr;
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(remover.task));
	if (!IS_ERR_OR_NULL(remover.task))
		KTEST_EXPECT(t, wait_for_completion_timeout(&remover.done, 10 * HZ) > 0);
	KTEST_EXPECT(t, remover.gone == tm.vc);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&update_without_console, __ATOMIC_RELAXED), 0);
	unregister_vt_notifier(&watch);
	filp_close(f, nullptr);
	(void)sys_umount((char *)"/ktest_vcs_gone", 0);
	term_close(&tm);
	if (remover.gone) {
		tty_port_destroy(&remover.gone->port);
		kfree(remover.gone);
	}
}

/* Random bytes never move the cursor or the region outside the screen. */
void fuzz_rounds(struct ktest *t, unsigned long deadline, int rounds)
{
	term tm;
	if (!term_open(t, &tm, 100, 30))
		return;
	struct rnd_state rs = {0x2801, 0x2802, 0x2803, 0x2804};
	static char buf[512];
	unsigned long bytes = 0;
	for (int r = 0; deadline ? time_before(jiffies, deadline) : r < rounds; r++) {
		unsigned n = prandom_u32_state(&rs) % sizeof(buf) + 1;
		for (unsigned i = 0; i < n; i++) {
			u32 v = prandom_u32_state(&rs);
			/* Bias towards the bytes that drive the parser. */
			static const char hot[] = "\033[;?0123456789mHJKrABCDPLM@X%#()\x9b\x07\x08\x09\x0a\x0d\x0e\x0f";
			buf[i] = (v & 3) ? hot[(v >> 8) % (sizeof(hot) - 1)] : static_cast<char>(v >> 16);
			/*
			 * No ']': its settings switch, blank and unblank the machine's real
			 * display (tested on their own, not by chance).
			 */
			if (buf[i] == ']')
				buf[i] = 'm';
		}
		put_n(&tm, buf, static_cast<int>(n));
		bytes += n;
		struct vc_data *vc = tm.vc;
		if (vc->vc_x >= vc->vc_cols || vc->vc_y >= vc->vc_rows || vc->vc_top >= vc->vc_bottom ||
		    vc->vc_bottom > vc->vc_rows || vc->vc_pos < vc->vc_origin || vc->vc_pos >= vc->vc_scr_end ||
		    vc->vc_npar >= 16) {
			ktest_fail(t, __FILE__, __LINE__, "round %d: cursor (%u,%u) region %u-%u npar %u", r, vc->vc_x,
				   vc->vc_y, vc->vc_top, vc->vc_bottom, vc->vc_npar);
			break;
		}
		if (!(r % 64))
			replies(&tm);
	}
	pr_info("vt_parser: fuzz wrote %lu bytes\n", bytes);
	term_close(&tm);
}

void fuzz(struct ktest *t)
{
	fuzz_rounds(t, 0, 400);
}

void fuzz_soak(struct ktest *t)
{
	if (!ktest_named("vt_parser_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	fuzz_rounds(t, jiffies + 60 * HZ, 0);
}

} // namespace

KTEST_SUITE(vt_parser, KTEST_CASE(cursor_table), KTEST_CASE(text_table), KTEST_CASE(sgr_table),
	    KTEST_CASE(attributes_in_cells), KTEST_CASE(regions), KTEST_CASE(pending_wrap), KTEST_CASE(reply_table),
	    KTEST_CASE(modes_and_settings), KTEST_CASE(drawing_runs), KTEST_CASE(high_font), KTEST_CASE(wide_screen_device),
	    KTEST_CASE(device_console_gone_mid_write),
	    KTEST_CASE(fuzz));
KTEST_SUITE(vt_parser_soak, KTEST_CASE(fuzz_soak));
