/*
 * Console output: every byte written to a virtual console's tty passes
 * through do_con_write, which decodes UTF-8 (or translates 8-bit codes),
 * stores glyphs into the console's screen image in runs that are drawn with
 * one driver call each, and hands everything else to do_con_trol, the
 * escape-sequence interpreter of a VT102-like terminal with colour and
 * private extensions. Answers to queries go back as input on the console's
 * tty port.
 *
 * The parser state lives in the vc_data and persists between writes, so a
 * sequence may be split over several writes. Malformed input never fails:
 * unexpected finals return to the normal state, and every numeric parameter
 * is clamped where it is used.
 */
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/vt_kern.h>
#include <varno/vt_buffer.h>
#include <varno/kbd_kern.h>
#include <varno/selection.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/ctype.h>
#include <varno/hexdump.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <uapi/varno/kd.h>

#include "vt_internal.h"

/* ANSI colour numbers to the adapter's order. */
constinit unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

namespace {

// ESsquare lasts for the single code after the introducer, where do_con_trol zeroes the
// parameters; ESgetpars then takes digits and semicolons until a final arrives. ESfunckey has no
// case of its own, so the default branch swallows one code and returns to ESnormal.
enum : unsigned int {
	ESnormal, ESesc, ESsquare, ESgetpars, ESfunckey, EShash, ESsetG0, ESsetG1,
	ESpercent, ESignore, ESnonstd, ESpalette, ESosc,
};

// vc_npar is the index of the last parameter, not a count, so it stays within 0..15 and loops over
// the parameters run to it inclusively.
constexpr unsigned NPAR = 16;

/* C0 codes acted on (the rest are drawn as glyphs when display-control mode allows). */
constexpr u32 CTRL_ACTION = 0x0d00ff81;
/* C0 codes acted on even in display-control mode. */
constexpr u32 CTRL_ALWAYS = 0x0800f501;

constexpr unsigned DEFAULT_BELL_PITCH = 750;
// In jiffies: an eighth of a second.
constexpr unsigned DEFAULT_BELL_DURATION = HZ / 8;
constexpr unsigned short DEFAULT_CURSOR_BLINK_MS = 200;

/* Largest code point for 0..5 continuation bytes: anything not above the previous one is overlong. */
constexpr u32 UTF8_LENGTH_CHANGES[] = {0x0000007f, 0x000007ff, 0x0000ffff,
				       0x001fffff, 0x03ffffff, 0x7fffffff};

// Both ends are inclusive.
struct interval {
	u32 first, last;
};

// Must stay sorted and free of overlaps: is_double_width searches it by halves and takes the first
// and last entries as the outer bounds.
constexpr interval DOUBLE_WIDTH[] = {
	{0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x303E}, {0x3040, 0xA4CF},
	{0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
	{0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool is_double_width(u32 ucs)
{
	constexpr int N = sizeof(DOUBLE_WIDTH) / sizeof(DOUBLE_WIDTH[0]);
	// Turns away ASCII and other low code points with one comparison, before any search.
	if (ucs < DOUBLE_WIDTH[0].first || ucs > DOUBLE_WIDTH[N - 1].last)
		return false;
	int min = 0, max = N - 1;
	while (max >= min) {
		int mid = (min + max) / 2;
		if (ucs > DOUBLE_WIDTH[mid].last)
			min = mid + 1;
		else if (ucs < DOUBLE_WIDTH[mid].first)
			max = mid - 1;
		else
			return true;
	}
	return false;
}

/* Parameters are unbounded 32-bit numbers; arithmetic on positions saturates to int. */
int sat(long long v)
{
	// Without this, a parameter of 4294967295 less one would be cast to -2 and put the cursor in
	// the first column; saturated to INT_MAX, it is clamped by gotoxy to the last.
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return static_cast<int>(v);
}

bool is_fg(const struct vc_data *vc)
{
	return vc->vc_num == fg_console;
}

/* Cursor positioning relative to the scrolling region's top in origin mode. */
void gotoxay(struct vc_data *vc, int new_x, int new_y)
{
	// With the region's top at row 4, new_y 2 becomes row 6. gotoxy then keeps the row inside the
	// region, because it tests vc_decom as well.
	gotoxy(vc, new_x, vc->vc_decom ? sat(static_cast<long long>(vc->vc_top) + new_y) : new_y);
}

// Moves up one row. Scrolling happens only at the region's first row; elsewhere the cursor climbs
// and stops at row 0.
void ri(struct vc_data *vc)
{
	if (vc->vc_y == vc->vc_top) {
		scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
	} else if (vc->vc_y > 0) {
		vc->vc_y--;
		vc->vc_pos -= vc->vc_size_row;
	}
	vc->vc_need_wrap = 0;
}

void ht(struct vc_data *vc)
{
	// Takes the row's start address first, then adds the new column back. A cell is two bytes,
	// hence the shift. From column 5 with the default stops the loop ends at 8; from 72 on an
	// 80-column screen it finds no stop and ends at 79.
	vc->vc_pos -= vc->vc_x << 1;
	while (vc->vc_x < vc->vc_cols - 1) {
		vc->vc_x++;
		/* Columns beyond the bitmap have no tab stops. */
		if (vc->vc_x < 256 && (vc->vc_tab_stop[vc->vc_x >> 5] & (1u << (vc->vc_x & 31))))
			break;
	}
	vc->vc_pos += vc->vc_x << 1;
	notify_write(vc, '\t');
}

// Intensity is 0 for half-bright, 1 for normal and 2 for bold. Only the separate fields change
// here, so each caller runs update_attr afterwards to bring vc_attr in line.
void default_attr(struct vc_data *vc)
{
	vc->vc_intensity = 1;
	vc->vc_italic = 0;
	vc->vc_underline = 0;
	vc->vc_reverse = 0;
	vc->vc_blink = 0;
	vc->vc_color = vc->vc_def_color;
}

void restore_cur(struct vc_data *vc)
{
	// gotoxy clamps the saved position again, since the limits may differ by now: origin mode is
	// not part of the saved state, so the current mode and region apply.
	gotoxy(vc, sat(vc->vc_saved_x), sat(vc->vc_saved_y));
	vc->vc_intensity = vc->vc_s_intensity;
	vc->vc_italic = vc->vc_s_italic;
	vc->vc_underline = vc->vc_s_underline;
	vc->vc_blink = vc->vc_s_blink;
	vc->vc_reverse = vc->vc_s_reverse;
	vc->vc_charset = vc->vc_s_charset;
	vc->vc_color = vc->vc_s_color;
	vc->vc_G0_charset = vc->vc_saved_G0;
	vc->vc_G1_charset = vc->vc_saved_G1;
	// The table pointer is not saved. It is derived again from the restored charset selector and
	// the two restored sets, so it must come after them.
	vc->vc_translate = set_translate(vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset, vc);
	update_attr(vc);
	vc->vc_need_wrap = 0;
}

void respond_string(const char *p, struct tty_port *port)
{
	// Queues the whole reply before the single push, so the reader is handed it in one go.
	while (*p)
		tty_insert_flip_char(port, static_cast<unsigned char>(*p++), TTY_NORMAL);
	tty_flip_buffer_push(port);
}

void cursor_report(struct vc_data *vc, struct tty_struct *tty)
{
	char buf[40];
	// Reported positions start at 1, and in origin mode rows count from the region's top: with top
	// 4 and vc_y 6 the report says row 3. Two ten-digit numbers and the punctuation need 25 bytes,
	// so buf is large enough.
	unsigned row = vc->vc_y - (vc->vc_decom ? vc->vc_top : 0) + 1;
	snprintf(buf, sizeof(buf), "\033[%u;%uR", row, vc->vc_x + 1);
	respond_string(buf, tty->port);
}

void status_report(struct tty_struct *tty)
{
	respond_string("\033[0n", tty->port);
}

void respond_ID(struct tty_struct *tty)
{
	respond_string("\033[?6c", tty->port);
}

/* Erase n characters from the cursor, without moving it. */
void csi_X(struct vc_data *vc, unsigned int vpar)
{
	if (!vpar)
		vpar++;
	// Stops at the end of the row: at column 70 of 80, a request for 20 erases 10.
	unsigned count = vpar > vc->vc_cols - vc->vc_x ? vc->vc_cols - vc->vc_x : vpar;
	scr_memsetw(reinterpret_cast<u16 *>(vc->vc_pos), vc->vc_video_erase_char, 2 * count);
	// The screen image is changed in every case; the driver is called only when the console should
	// be updated on display.
	if (con_should_update(vc))
		vc->vc_sw->con_clear(vc, static_cast<int>(vc->vc_y), static_cast<int>(vc->vc_x), 1,
				     static_cast<int>(count));
	vc->vc_need_wrap = 0;
}

// Opens blank lines at the cursor by scrolling the rows from the cursor to the region's bottom
// down. Rows above the cursor are untouched, and 0 counts as 1.
void csi_L(struct vc_data *vc, unsigned int nr)
{
	if (nr > vc->vc_rows - vc->vc_y)
		nr = vc->vc_rows - vc->vc_y;
	else if (!nr)
		nr = 1;
	scrdown(vc, vc->vc_y, vc->vc_bottom, nr);
	vc->vc_need_wrap = 0;
}

// The reverse of csi_L: the rows below the cursor move up over the deleted ones, and blanks enter
// at the region's bottom.
void csi_M(struct vc_data *vc, unsigned int nr)
{
	if (nr > vc->vc_rows - vc->vc_y)
		nr = vc->vc_rows - vc->vc_y;
	else if (!nr)
		nr = 1;
	scrup(vc, vc->vc_y, vc->vc_bottom, nr);
	vc->vc_need_wrap = 0;
}

void csi_P(struct vc_data *vc, unsigned int nr)
{
	// Limits the count to the cells from the cursor to the end of the row, so delete_char stays
	// within that row.
	if (nr > vc->vc_cols - vc->vc_x)
		nr = vc->vc_cols - vc->vc_x;
	else if (!nr)
		nr = 1;
	delete_char(vc, nr);
}

void csi_at(struct vc_data *vc, unsigned int nr)
{
	if (nr > vc->vc_cols - vc->vc_x)
		nr = vc->vc_cols - vc->vc_x;
	else if (!nr)
		nr = 1;
	insert_char(vc, nr);
}

struct rgb {
	u8 r, g, b;
};

// Indexes 0-7 are the normal colours, 8-15 the bright ones, 16-231 a 6x6x6 cube and the rest a
// grey ramp. In the first two groups bit 0 is red, bit 1 green and bit 2 blue.
void rgb_from_256(unsigned int i, struct rgb *c)
{
	if (i < 8) {
		c->r = i & 1 ? 0xaa : 0x00;
		c->g = i & 2 ? 0xaa : 0x00;
		c->b = i & 4 ? 0xaa : 0x00;
	} else if (i < 16) {
		c->r = i & 1 ? 0xff : 0x55;
		c->g = i & 2 ? 0xff : 0x55;
		c->b = i & 4 ? 0xff : 0x55;
	} else if (i < 232) {
		// Cube levels step by 42.5, rounded down: 0, 42, 85, 127, 170, 212. Index 208 leaves 192,
		// whose digits in base 6 are 5, 2, 0, giving (212, 85, 0).
		c->r = static_cast<u8>((i - 16) / 36 * 85 / 2);
		c->g = static_cast<u8>((i - 16) / 6 % 6 * 85 / 2);
		c->b = static_cast<u8>((i - 16) % 6 * 85 / 2);
	} else {
		// Runs from 8 at index 232 to 238 at index 255.
		c->r = c->g = c->b = static_cast<u8>(i * 10 - 2312);
	}
}

// Reduces a colour to three hue bits plus intensity. A channel counts when it exceeds half of the
// strongest one: (212, 85, 0) has its threshold at 106, so only red is set, and 212 is above 0xaa,
// so it becomes bold red. Any earlier intensity setting is overwritten.
void rgb_foreground(struct vc_data *vc, const struct rgb *c)
{
	u8 max = c->r > c->g ? c->r : c->g;
	if (c->b > max)
		max = c->b;
	u8 hue = static_cast<u8>((c->r > max / 2 ? 4 : 0) | (c->g > max / 2 ? 2 : 0) |
				 (c->b > max / 2 ? 1 : 0));
	// A dark grey has all three channels above half the maximum and would come out as white; it is
	// shown as bold black instead.
	if (hue == 7 && max <= 0x55) {
		hue = 0;
		vc->vc_intensity = 2;
	} else if (max > 0xaa) {
		vc->vc_intensity = 2;
	} else {
		vc->vc_intensity = 1;
	}
	vc->vc_color = static_cast<unsigned char>((vc->vc_color & 0xf0) | hue);
}

// Keeps only the top bit of each channel and places it in the background bits, red at 0x40, green
// at 0x20, blue at 0x10. Unlike the foreground, it leaves intensity alone: (212, 85, 0) becomes
// plain red.
void rgb_background(struct vc_data *vc, const struct rgb *c)
{
	vc->vc_color = static_cast<unsigned char>((c->r & 0x80) >> 1 | (c->g & 0x80) >> 2 |
						  (c->b & 0x80) >> 3 | (vc->vc_color & 0x0f));
}

/*
 * An extended colour at parameter i (38 or 48): "5;index" or "2;r;g;b".
 * Returns the index of the last parameter it used; an incomplete or unknown
 * form uses only the one after i.
 */
unsigned vc_t416_color(struct vc_data *vc, unsigned i, void (*set_color)(struct vc_data *, const struct rgb *))
{
	struct rgb c;

	i++;
	if (i > vc->vc_npar)
		return i;
	// For "38;5;208;1" called with i at 0, this returns 2, so the loop in csi_m goes on with the 1
	// and sets bold. The bounds keep a truncated form from picking up parameters that were not
	// sent.
	if (vc->vc_par[i] == 5 && i + 1 <= vc->vc_npar) {
		i++;
		rgb_from_256(vc->vc_par[i], &c);
	} else if (vc->vc_par[i] == 2 && i + 3 <= vc->vc_npar) {
		c.r = static_cast<u8>(vc->vc_par[i + 1]);
		c.g = static_cast<u8>(vc->vc_par[i + 2]);
		c.b = static_cast<u8>(vc->vc_par[i + 3]);
		i += 3;
	} else {
		return i;
	}
	set_color(vc, &c);
	return i;
}

void csi_m(struct vc_data *vc)
{
	// A sequence without parameters still has par[0] equal to 0, so a bare "ESC [ m" resets the
	// attributes. The colour cases move i past the parameters they consume.
	for (unsigned i = 0; i <= vc->vc_npar; i++) {
		unsigned p = vc->vc_par[i];
		switch (p) {
		case 0:
			default_attr(vc);
			break;
		case 1:
			vc->vc_intensity = 2;
			break;
		case 2:
			vc->vc_intensity = 0;
			break;
		case 3:
			vc->vc_italic = 1;
			break;
		case 23:
			vc->vc_italic = 0;
			break;
		case 4:
			vc->vc_underline = 1;
			break;
		case 24:
			vc->vc_underline = 0;
			break;
		case 5:
			vc->vc_blink = 1;
			break;
		case 25:
			vc->vc_blink = 0;
			break;
		case 7:
			vc->vc_reverse = 1;
			break;
		case 27:
			vc->vc_reverse = 0;
			break;
		case 10:
			// Undoes 11 and 12 by going back to whichever of G0 and G1 is selected.
			vc->vc_translate = set_translate(vc->vc_charset == 0 ? vc->vc_G0_charset : vc->vc_G1_charset, vc);
			vc->vc_disp_ctrl = 0;
			vc->vc_toggle_meta = 0;
			break;
		case 11:
			vc->vc_translate = set_translate(IBMPC_MAP, vc);
			vc->vc_disp_ctrl = 1;
			vc->vc_toggle_meta = 0;
			break;
		case 12:
			vc->vc_translate = set_translate(IBMPC_MAP, vc);
			vc->vc_disp_ctrl = 1;
			vc->vc_toggle_meta = 1;
			break;
		case 21:
		case 22:
			vc->vc_intensity = 1;
			break;
		case 38:
			i = vc_t416_color(vc, i, rgb_foreground);
			break;
		case 48:
			i = vc_t416_color(vc, i, rgb_background);
			break;
		case 39:
			// The low four bits of vc_color are the foreground and the high four the background,
			// so each is replaced without touching the other.
			vc->vc_color = static_cast<unsigned char>((vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0));
			break;
		case 49:
			vc->vc_color = static_cast<unsigned char>((vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f));
			break;
		default:
			// Maps the bright ranges onto the normal ones: 91 becomes 31 with bold on, and
			// color_table[1] gives 4. 100-107 become 40-47 with no change of intensity.
			if (p >= 90 && p <= 97) {
				vc->vc_intensity = 2;
				p -= 60;
			} else if (p >= 100 && p <= 107) {
				p -= 60;
			}
			if (p >= 30 && p <= 37)
				vc->vc_color = static_cast<unsigned char>(color_table[p - 30] | (vc->vc_color & 0xf0));
			else if (p >= 40 && p <= 47)
				vc->vc_color = static_cast<unsigned char>((color_table[p - 40] << 4) | (vc->vc_color & 0x0f));
			break;
		}
	}
	// One rebuild after the loop covers all the parameters.
	update_attr(vc);
}

void set_mode(struct vc_data *vc, int on_off)
{
	for (unsigned i = 0; i <= vc->vc_npar; i++) {
		if (vc->vc_ques) {
			switch (vc->vc_par[i]) {
			case 1:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, VC_CKMODE);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, VC_CKMODE);
				break;
			case 5:
				// Inversion works on the existing cells, so it must run only on a real change;
				// setting the mode twice would otherwise flip the screen back.
				if (vc->vc_decscnm != static_cast<unsigned>(on_off)) {
					vc->vc_decscnm = on_off;
					invert_screen(vc, 0, static_cast<int>(vc->vc_screenbuf_size), false);
					update_attr(vc);
				}
				break;
			case 6:
				vc->vc_decom = on_off;
				// A change of origin mode homes the cursor, to the region's top when the mode is
				// on and to row 0 when it is off. vc_decom has to be set first because gotoxay
				// reads it.
				gotoxay(vc, 0, 0);
				break;
			case 7:
				vc->vc_decawm = on_off;
				break;
			case 8:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, VC_REPEAT);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, VC_REPEAT);
				break;
			case 9:
				// Shares its field with mode 1000, so the last one set wins and clearing either
				// turns reporting off.
				vc->vc_report_mouse = on_off ? 1 : 0;
				break;
			case 25:
				vc->vc_deccm = on_off;
				break;
			case 1000:
				vc->vc_report_mouse = on_off ? 2 : 0;
				break;
			}
		} else {
			switch (vc->vc_par[i]) {
			case 3:
				vc->vc_disp_ctrl = on_off;
				break;
			case 4:
				vc->vc_decim = on_off;
				break;
			case 20:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, VC_CRLF);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, VC_CRLF);
				break;
			}
		}
	}
}

unsigned min_par(unsigned v, unsigned limit)
{
	return v < limit ? v : limit;
}

/* CSI p0 ; p1 ] : the console's private settings. */
void setterm_command(struct vc_data *vc)
{
	switch (vc->vc_par[0]) {
	case 1:
		// The bound keeps the index inside the 16 entries of color_table.
		if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
			vc->vc_ulcolor = color_table[vc->vc_par[1]];
			if (vc->vc_underline)
				update_attr(vc);
		}
		break;
	case 2:
		if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
			vc->vc_halfcolor = color_table[vc->vc_par[1]];
			if (vc->vc_intensity == 0)
				update_attr(vc);
		}
		break;
	case 8:
		// Makes the current attribute the default. With a 512-glyph font, bit 0x100 of a cell
		// belongs to the glyph number and the colour bits sit one place higher, so they are
		// shifted back down.
		vc->vc_def_color = vc->vc_attr;
		if (vc->vc_hi_font_mask == 0x100)
			vc->vc_def_color >>= 1;
		default_attr(vc);
		update_attr(vc);
		break;
	case 9:
		// Minutes to seconds, at most an hour. vesa_off_interval below takes the same range but is
		// kept in jiffies.
		blankinterval = static_cast<int>(min_par(vc->vc_par[1], 60) * 60);
		poke_blanked_console();
		break;
	case 10:
		// vc_npar tells an omitted value, which restores the default, from an explicit 0.
		if (vc->vc_npar >= 1)
			vc->vc_bell_pitch = vc->vc_par[1];
		else
			vc->vc_bell_pitch = DEFAULT_BELL_PITCH;
		break;
	case 11:
		// Durations of 2000 ms or more are stored as 0, which do_control_char treats as a silent
		// bell.
		if (vc->vc_npar >= 1)
			vc->vc_bell_duration = vc->vc_par[1] < 2000 ? msecs_to_jiffies(vc->vc_par[1]) : 0;
		else
			vc->vc_bell_duration = DEFAULT_BELL_DURATION;
		break;
	case 12:
		// Consoles are numbered from 1 here. Zero is ruled out first because the unsigned
		// subtraction would wrap.
		if (vc->vc_par[1] >= 1 && vc_cons_allocated(vc->vc_par[1] - 1))
			set_console(static_cast<int>(vc->vc_par[1] - 1));
		break;
	case 13:
		poke_blanked_console();
		break;
	case 14:
		vesa_off_interval = static_cast<int>(min_par(vc->vc_par[1], 60) * 60 * HZ);
		break;
	case 15:
		set_console(last_console);
		break;
	case 16:
		if (vc->vc_npar >= 1 && vc->vc_par[1] >= 50 && vc->vc_par[1] <= 65535)
			vc->vc_cur_blink_ms = static_cast<unsigned short>(vc->vc_par[1]);
		else
			vc->vc_cur_blink_ms = DEFAULT_CURSOR_BLINK_MS;
		break;
	}
}

// Selecting G1 also turns on display-control mode, which in do_con_write suspends UTF-8 decoding
// and draws more of the C0 codes as glyphs. Going back to G0 ends both.
void select_charset(struct vc_data *vc, int g1)
{
	vc->vc_charset = g1;
	vc->vc_translate = set_translate(g1 ? vc->vc_G1_charset : vc->vc_G0_charset, vc);
	vc->vc_disp_ctrl = g1;
}

/* The final character of a CSI sequence. */
void csi_final(struct tty_struct *tty, struct vc_data *vc, int c)
{
	unsigned *par = vc->vc_par;
	int x = static_cast<int>(vc->vc_x), y = static_cast<int>(vc->vc_y);

	// The first switch holds the finals that have a "?" form or need to tell the two apart. A "?"
	// sequence that gets past it is dropped, so the second switch sees only plain sequences.
	switch (c) {
	case 'h':
		set_mode(vc, 1);
		return;
	case 'l':
		set_mode(vc, 0);
		return;
	case 'c':
		if (vc->vc_ques) {
			// Packs three parameters into one word, one byte apart; a first parameter of 0 selects
			// the default cursor.
			if (par[0])
				vc->vc_cursor_type = par[0] | (par[1] << 8) | (par[2] << 16);
			else
				vc->vc_cursor_type = static_cast<unsigned>(cur_default);
			return;
		}
		break;
	case 'm':
		if (vc->vc_ques) {
			clear_selection();
			if (par[0])
				vc->vc_complement_mask = static_cast<unsigned short>(par[0] << 8 | par[1]);
			else
				vc->vc_complement_mask = vc->vc_s_complement_mask;
			return;
		}
		break;
	case 'n':
		if (!vc->vc_ques) {
			if (par[0] == 5)
				status_report(tty);
			else if (par[0] == 6)
				cursor_report(vc, tty);
		}
		return;
	}
	if (vc->vc_ques) {
		vc->vc_ques = 0;
		return;
	}

	/* Counts where 0 means 1. */
	long long n = par[0] ? par[0] : 1;
	switch (c) {
	case 'G':
	case '`':
		gotoxy(vc, sat(par[0] ? par[0] - 1ll : 0), y);
		return;
	case 'A':
		gotoxy(vc, x, sat(y - n));
		return;
	case 'B':
	case 'e':
		gotoxy(vc, x, sat(y + n));
		return;
	case 'C':
	case 'a':
		gotoxy(vc, sat(x + n), y);
		return;
	case 'D':
		gotoxy(vc, sat(x - n), y);
		return;
	case 'E':
		gotoxy(vc, 0, sat(y + n));
		return;
	case 'F':
		gotoxy(vc, 0, sat(y - n));
		return;
	case 'd':
		// Absolute rows go through gotoxay and count from the region's top in origin mode. The
		// relative moves above start from vc_y, already a screen row, and so use gotoxy.
		gotoxay(vc, x, sat(par[0] ? par[0] - 1ll : 0));
		return;
	case 'H':
	case 'f':
		gotoxay(vc, sat(par[1] ? par[1] - 1ll : 0), sat(par[0] ? par[0] - 1ll : 0));
		return;
	case 'J':
		csi_J(vc, sat(par[0]));
		return;
	case 'K':
		csi_K(vc, sat(par[0]));
		return;
	case 'L':
		csi_L(vc, par[0]);
		return;
	case 'M':
		csi_M(vc, par[0]);
		return;
	case 'P':
		csi_P(vc, par[0]);
		return;
	case 'c':
		if (!par[0])
			respond_ID(tty);
		return;
	case 'g':
		if (!par[0]) {
			if (vc->vc_x < 256)
				vc->vc_tab_stop[vc->vc_x >> 5] &= ~(1u << (vc->vc_x & 31));
		} else if (par[0] == 3) {
			memset(vc->vc_tab_stop, 0, sizeof(vc->vc_tab_stop));
		}
		return;
	case 'm':
		csi_m(vc);
		return;
	case 'q':
		/* Keyboard lights: 0-2 show that value, 3 the Caps Lock light (4). */
		if (par[0] < 4)
			vt_set_led_state(vc->vc_num, par[0] < 3 ? static_cast<int>(par[0]) : 4);
		return;
	case 'r':
		// Missing bounds mean the whole screen. "5;20" stores top 4 and bottom 20: rows count from
		// 0 and the bottom is exclusive. A region of fewer than two rows, or one past the screen,
		// is ignored and the cursor stays put.
		if (!par[0])
			par[0]++;
		if (!par[1])
			par[1] = vc->vc_rows;
		if (par[0] < par[1] && par[1] <= vc->vc_rows) {
			vc->vc_top = par[0] - 1;
			vc->vc_bottom = par[1];
			gotoxay(vc, 0, 0);
		}
		return;
	case 's':
		save_cur(vc);
		return;
	case 'u':
		restore_cur(vc);
		return;
	case 'X':
		csi_X(vc, par[0]);
		return;
	case '@':
		csi_at(vc, par[0]);
		return;
	case ']':
		setterm_command(vc);
		return;
	}
}

} // namespace

// Clamps the column to the screen and the row to the screen or, in origin mode, to the scrolling
// region. Callers may therefore pass any int, including negative or saturated values.
extern "C" void gotoxy(struct vc_data *vc, int new_x, int new_y)
{
	int min_y, max_y;

	if (new_x < 0)
		vc->vc_x = 0;
	else if (new_x >= static_cast<int>(vc->vc_cols))
		vc->vc_x = vc->vc_cols - 1;
	else
		vc->vc_x = static_cast<unsigned>(new_x);

	if (vc->vc_decom) {
		min_y = static_cast<int>(vc->vc_top);
		max_y = static_cast<int>(vc->vc_bottom);
	} else {
		min_y = 0;
		max_y = static_cast<int>(vc->vc_rows);
	}
	if (new_y < min_y)
		vc->vc_y = static_cast<unsigned>(min_y);
	else if (new_y >= max_y)
		vc->vc_y = static_cast<unsigned>(max_y - 1);
	else
		vc->vc_y = static_cast<unsigned>(new_y);
	// vc_pos must match vc_x and vc_y at all times; the other movement functions adjust it step by
	// step. With 160-byte rows, column 10 of row 2 is at origin + 340.
	vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
	vc->vc_need_wrap = 0;
}

extern "C" void lf(struct vc_data *vc)
{
	// Scrolls only from the region's last row. A cursor below the region moves down and stops at
	// the last screen row without scrolling.
	if (vc->vc_y + 1 == vc->vc_bottom) {
		scrup(vc, vc->vc_top, vc->vc_bottom, 1);
	} else if (vc->vc_y < vc->vc_rows - 1) {
		vc->vc_y++;
		vc->vc_pos += vc->vc_size_row;
	}
	vc->vc_need_wrap = 0;
	notify_write(vc, '\n');
}

extern "C" void cr(struct vc_data *vc)
{
	// Needs the old vc_x, so it comes before the column is cleared.
	vc->vc_pos -= vc->vc_x << 1;
	vc->vc_need_wrap = 0;
	vc->vc_x = 0;
	notify_write(vc, '\r');
}

extern "C" void bs(struct vc_data *vc)
{
	// At column 0 nothing happens: the cursor does not go back to the previous row and listeners
	// are not told.
	if (vc->vc_x) {
		vc->vc_pos -= 2;
		vc->vc_x--;
		vc->vc_need_wrap = 0;
		notify_write(vc, '\b');
	}
}

extern "C" void save_cur(struct vc_data *vc)
{
	vc->vc_saved_x = vc->vc_x;
	vc->vc_saved_y = vc->vc_y;
	vc->vc_s_intensity = vc->vc_intensity;
	vc->vc_s_italic = vc->vc_italic;
	vc->vc_s_underline = vc->vc_underline;
	vc->vc_s_blink = vc->vc_blink;
	vc->vc_s_reverse = vc->vc_reverse;
	vc->vc_s_charset = vc->vc_charset;
	vc->vc_s_color = vc->vc_color;
	vc->vc_saved_G0 = vc->vc_G0_charset;
	vc->vc_saved_G1 = vc->vc_G1_charset;
}

// Brings the parser, modes, character sets, tab stops and bell to their defaults. With do_clear at
// 0 the screen contents stay.
extern "C" void reset_terminal(struct vc_data *vc, int do_clear)
{
	vc->vc_top = 0;
	vc->vc_bottom = vc->vc_rows;
	vc->vc_state = ESnormal;
	vc->vc_ques = 0;
	vc->vc_translate = set_translate(LAT1_MAP, vc);
	vc->vc_G0_charset = LAT1_MAP;
	vc->vc_G1_charset = GRAF_MAP;
	vc->vc_charset = 0;
	vc->vc_need_wrap = 0;
	vc->vc_report_mouse = 0;
	vc->vc_utf = default_utf8 ? 1 : 0;
	vc->vc_utf_count = 0;

	vc->vc_disp_ctrl = 0;
	vc->vc_toggle_meta = 0;

	vc->vc_decscnm = 0;
	vc->vc_decom = 0;
	vc->vc_decawm = 1;
	vc->vc_deccm = global_cursor_default & 1;
	vc->vc_decim = 0;

	vt_reset_keyboard(vc->vc_num);

	vc->vc_cursor_type = static_cast<unsigned>(cur_default);
	vc->vc_complement_mask = vc->vc_s_complement_mask;

	default_attr(vc);
	update_attr(vc);

	// One bit per column, 32 to a word, with a stop every 8 columns. Column 0 has none, so the
	// first word differs; the eight words cover columns 0-255.
	vc->vc_tab_stop[0] = 0x01010100;
	for (int i = 1; i < 8; i++)
		vc->vc_tab_stop[i] = 0x01010101;

	vc->vc_bell_pitch = DEFAULT_BELL_PITCH;
	vc->vc_bell_duration = DEFAULT_BELL_DURATION;
	vc->vc_cur_blink_ms = DEFAULT_CURSOR_BLINK_MS;

	// Comes after origin mode and the region are reset, so it reaches the true corner. Saving
	// right away gives a later restore the home position and default attributes, even if nothing
	// was saved in between.
	gotoxy(vc, 0, 0);
	save_cur(vc);
	if (do_clear)
		csi_J(vc, 2);
}

/* The controls that act in every sequence state (CSI as one byte too); true when c was one. */
static bool do_control_char(struct vc_data *vc, int c)
{
	switch (c) {
	case 0:
		return true;
	case 7:
		// Here the bell code only terminates the command string and makes no sound.
		if (vc->vc_state == ESosc)
			vc->vc_state = ESnormal;
		else if (vc->vc_bell_duration)
			kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
		return true;
	case 8:
		bs(vc);
		return true;
	case 9:
		ht(vc);
		return true;
	case 10:
	case 11:
	case 12:
		lf(vc);
		if (vt_get_kbd_mode_bit(vc->vc_num, VC_CRLF))
			cr(vc);
		return true;
	case 13:
		cr(vc);
		return true;
	case 14:
		select_charset(vc, 1);
		return true;
	case 15:
		select_charset(vc, 0);
		return true;
	case 24:
	case 26:
		// Abandons a sequence in progress and draws nothing.
		vc->vc_state = ESnormal;
		return true;
	case 27:
		// Applies in any state, so a new escape cuts off an unfinished sequence.
		vc->vc_state = ESesc;
		return true;
	case 127:
		return true;
	case 128 + 27:
		vc->vc_state = ESsquare;
		return true;
	}

	return false;
}

/* The code after ESC. */
static void do_escape(struct tty_struct *tty, struct vc_data *vc, int c)
{
	// Set first, so an unknown code simply ends the sequence; only the codes that expect more
	// input choose another state.
	vc->vc_state = ESnormal;
	switch (c) {
	case '[':
		vc->vc_state = ESsquare;
		return;
	case ']':
		vc->vc_state = ESnonstd;
		return;
	case '%':
		vc->vc_state = ESpercent;
		return;
	case 'E':
		cr(vc);
		lf(vc);
		return;
	case 'M':
		ri(vc);
		return;
	case 'D':
		lf(vc);
		return;
	case 'H':
		if (vc->vc_x < 256)
			vc->vc_tab_stop[vc->vc_x >> 5] |= 1u << (vc->vc_x & 31);
		return;
	case 'Z':
		respond_ID(tty);
		return;
	case '7':
		save_cur(vc);
		return;
	case '8':
		restore_cur(vc);
		return;
	case '(':
		vc->vc_state = ESsetG0;
		return;
	case ')':
		vc->vc_state = ESsetG1;
		return;
	case '#':
		vc->vc_state = EShash;
		return;
	case 'c':
		reset_terminal(vc, 1);
		return;
	case '>':
		vt_clr_kbd_mode_bit(vc->vc_num, VC_APPLIC);
		return;
	case '=':
		vt_set_kbd_mode_bit(vc->vc_num, VC_APPLIC);
		return;
	}
}

/* A hex digit of "ESC ] P n rr gg bb": the seventh sets palette entry n. */
static void do_palette_digit(struct vc_data *vc, int c)
{
	if (isxdigit(c)) {
		// In this state vc_npar counts the digits stored so far.
		vc->vc_par[vc->vc_npar++] = static_cast<unsigned>(hex_to_bin(static_cast<char>(c)));
		if (vc->vc_npar == 7) {
			// i is the entry's first byte, since each entry holds red, green and blue; j walks the
			// digits in pairs. "1ff8000" writes 255, 128 and 0 at offsets 3, 4 and 5. The highest
			// entry, 15, ends at offset 47.
			unsigned i = vc->vc_par[0] * 3, j = 1;
			vc->vc_palette[i] = static_cast<unsigned char>(16 * vc->vc_par[j++]);
			vc->vc_palette[i++] += vc->vc_par[j++];
			vc->vc_palette[i] = static_cast<unsigned char>(16 * vc->vc_par[j++]);
			vc->vc_palette[i++] += vc->vc_par[j++];
			vc->vc_palette[i] = static_cast<unsigned char>(16 * vc->vc_par[j++]);
			vc->vc_palette[i] += vc->vc_par[j];
			set_palette(vc);
			vc->vc_state = ESnormal;
		}
	} else {
		vc->vc_state = ESnormal;
	}
}

/* The character set that "ESC ( x" or "ESC ) x" designates as G0 or G1. */
static void do_designate_charset(struct vc_data *vc, int c)
{
	// Read before vc_state is reset below, as the state is what tells G0 from G1. An unknown
	// letter leaves the set as it was.
	bool g1 = vc->vc_state == ESsetG1;
	unsigned char *set = g1 ? &vc->vc_G1_charset : &vc->vc_G0_charset;
	if (c == '0')
		*set = GRAF_MAP;
	else if (c == 'B')
		*set = LAT1_MAP;
	else if (c == 'U')
		*set = IBMPC_MAP;
	else if (c == 'K')
		*set = USER_MAP;
	// Designating the set that is not selected must not change the table in use.
	if (vc->vc_charset == static_cast<unsigned>(g1))
		vc->vc_translate = set_translate(*set, vc);
	vc->vc_state = ESnormal;
}

/* One code as received (not translated): controls first, then the sequence state. */
static void do_con_trol(struct tty_struct *tty, struct vc_data *vc, int c)
{
	/* Inside an operating-system command string only a few codes act. */
	if (vc->vc_state == ESosc && c >= 8 && c <= 13)
		return;
	if (do_control_char(vc, c))
		return;

	switch (vc->vc_state) {
	case ESesc:
		do_escape(tty, vc, c);
		return;
	case ESnonstd:
		if (c == 'P') {
			memset(vc->vc_par, 0, sizeof(vc->vc_par));
			vc->vc_npar = 0;
			vc->vc_state = ESpalette;
		} else if (c == 'R') {
			reset_palette(vc);
			vc->vc_state = ESnormal;
		} else if (c >= '0' && c <= '9') {
			// The first digit opens a command string; its text is then discarded until BEL, CAN,
			// SUB or another escape ends it.
			vc->vc_state = ESosc;
		} else {
			vc->vc_state = ESnormal;
		}
		return;
	case ESpalette:
		do_palette_digit(vc, c);
		return;
	case ESsquare:
		memset(vc->vc_par, 0, sizeof(vc->vc_par));
		vc->vc_npar = 0;
		vc->vc_state = ESgetpars;
		if (c == '[') {
			/* Function key sequences ("ESC [ [ x") are swallowed. */
			vc->vc_state = ESfunckey;
			return;
		}
		// Unless it is "?", the first code is already a digit, separator or final, so it falls
		// through to be handled as one.
		vc->vc_ques = (c == '?');
		if (vc->vc_ques)
			return;
		[[fallthrough]];
	case ESgetpars:
		if (c == ';' && vc->vc_npar < NPAR - 1) {
			vc->vc_npar++;
			return;
		}
		if (c >= '0' && c <= '9') {
			// Builds the number digit by digit: "12" is 1, then 1 * 10 + 2. Very long numbers wrap
			// as unsigned.
			vc->vc_par[vc->vc_npar] *= 10;
			vc->vc_par[vc->vc_npar] += static_cast<unsigned>(c - '0');
			return;
		}
		vc->vc_state = ESnormal;
		csi_final(tty, vc, c);
		return;
	case ESpercent:
		vc->vc_state = ESnormal;
		if (c == '@')
			vc->vc_utf = 0;
		else if (c == 'G' || c == '8')
			vc->vc_utf = 1;
		return;
	case EShash:
		vc->vc_state = ESnormal;
		if (c == '8') {
			/* Screen alignment: fill with 'E'. */
			vc->vc_video_erase_char = static_cast<unsigned short>((vc->vc_video_erase_char & 0xff00) | 'E');
			// csi_J fills with the erase character, which is why it is switched to 'E' for the
			// call and put back to a space right after, keeping the attribute byte.
			csi_J(vc, 2);
			vc->vc_video_erase_char = static_cast<unsigned short>((vc->vc_video_erase_char & 0xff00) | ' ');
			do_update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_screenbuf_size / 2));
		}
		return;
	case ESsetG0:
	case ESsetG1:
		do_designate_charset(vc, c);
		return;
	case ESosc:
		/* The text of the string is swallowed. */
		return;
	default:
		vc->vc_state = ESnormal;
		return;
	}
}

namespace {

/* The run of cells stored but not yet drawn. */
struct draw_run {
	// Addresses of the first cell and of the one past the last; x is the starting column, or -1
	// when the run is empty. The row is not recorded, because con_flush uses vc_y. The run must
	// therefore be flushed before the cursor changes rows.
	unsigned long from = 0, to = 0;
	int x = -1;
};

void con_flush(struct vc_data *vc, draw_run *d)
{
	if (d->x < 0)
		return;
	vc->vc_sw->con_putcs(vc, reinterpret_cast<u16 *>(d->from),
			     static_cast<int>(reinterpret_cast<u16 *>(d->to) - reinterpret_cast<u16 *>(d->from)),
			     static_cast<int>(vc->vc_y), d->x);
	d->x = -1;
}

unsigned char inverted_attr(const struct vc_data *vc)
{
	// Swaps foreground and background while leaving the intensity and blink bits in place: 0x07
	// becomes 0x70. The 512-glyph layout does the same one bit higher, and a display without
	// colour just toggles bit 0x08.
	unsigned a = vc->vc_attr;
	if (!vc->vc_can_do_color)
		return static_cast<unsigned char>(a ^ 0x08);
	if (vc->vc_hi_font_mask == 0x100)
		return static_cast<unsigned char>((a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4));
	return static_cast<unsigned char>((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
}

bool warned_not_allocated;

} // namespace

extern "C" int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	// Taking the console lock can sleep, which is not allowed in interrupt context. Returning
	// count reports the data as consumed, so the caller does not try it again.
	if (in_interrupt())
		return count;

	console_lock();
	auto *vc = static_cast<struct vc_data *>(tty->driver_data);
	if (!vc) {
		pr_err("vt: argh, driver_data is NULL !\n");
		console_unlock();
		return 0;
	}
	unsigned currcons = vc->vc_num;
	if (!vc_is_current(vc)) {
		if (!warned_not_allocated) {
			warned_not_allocated = true;
			pr_warn("con_write: tty %d not allocated\n", currcons + 1);
		}
		console_unlock();
		return 0;
	}

	const u16 himask = vc->vc_hi_font_mask;
	const int charmask = himask ? 0x1ff : 0xff;
	draw_run draw;
	int n = 0;

	if (is_fg(vc))
		hide_cursor(vc);

	// Output may be stopped midway; n then tells the caller how many bytes were taken.
	while (!tty->stopped && count) {
		int orig = *buf;
		int c = orig;
		int tc;
		bool rescan = false;
		buf++;
		n++;
		count--;

rescan_last_byte:
		bool inverse = false;
		int width = 1;
		// Worked out for each byte, because a sequence in the same buffer can switch UTF-8 or
		// display-control mode.
		const bool utf = vc->vc_utf && !vc->vc_disp_ctrl;

		/* The code to show: decoded UTF-8, or the byte through the 8-bit table. */
		if (vc->vc_state != ESnormal) {
			tc = c;
		} else if (utf) {
			if ((c & 0xc0) == 0x80) {
				if (!vc->vc_utf_count) {
					/* A continuation byte nobody asked for. */
					c = 0xfffd;
				} else {
					// Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82
					// and then 0x20ac.
					vc->vc_utf_char = (vc->vc_utf_char << 6) | (c & 0x3f);
					vc->vc_npar++;
					if (--vc->vc_utf_count)
						continue;
					c = vc->vc_utf_char;
					u32 uc = static_cast<u32>(c);
					// vc_npar holds the number of continuation bytes. 0x20ac with two lies above
					// 0x7ff and not above 0xffff, so it passes; C0 80 decodes to 0 with one, is
					// not above 0x7f and gets replaced.
					if (uc <= UTF8_LENGTH_CHANGES[vc->vc_npar - 1] ||
					    uc > UTF8_LENGTH_CHANGES[vc->vc_npar])
						c = 0xfffd;
				}
			} else {
				if (vc->vc_utf_count) {
					/* A sequence cut short: show the replacement, then this byte afresh. */
					vc->vc_utf_count = 0;
					c = 0xfffd;
					rescan = true;
				} else if (c > 0x7f) {
					// Borrowed as the continuation counter, which is possible because decoding
					// runs only in ESnormal and every CSI sequence clears it at its start.
					vc->vc_npar = 0;
					if ((c & 0xe0) == 0xc0) {
						vc->vc_utf_count = 1;
						vc->vc_utf_char = c & 0x1f;
					} else if ((c & 0xf0) == 0xe0) {
						vc->vc_utf_count = 2;
						vc->vc_utf_char = c & 0x0f;
					} else if ((c & 0xf8) == 0xf0) {
						vc->vc_utf_count = 3;
						vc->vc_utf_char = c & 0x07;
					} else if ((c & 0xfc) == 0xf8) {
						vc->vc_utf_count = 4;
						vc->vc_utf_char = c & 0x03;
					} else if ((c & 0xfe) == 0xfc) {
						vc->vc_utf_count = 5;
						vc->vc_utf_char = c & 0x01;
					} else {
						c = 0xfffd;
					}
					if (vc->vc_utf_count)
						continue;
				}
			}
			// Surrogates and these two noncharacters are shown as the replacement character.
			if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
				c = 0xfffd;
			tc = c;
		} else {
			tc = vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c];
		}

		/* A listener may drop it. */
		if (notify_prewrite(vc, static_cast<unsigned>(tc)))
			goto next_byte;

		{
			/* A glyph, or a control for the interpreter? */
			bool ok = tc && (c >= 32 || !(vc->vc_disp_ctrl ? (CTRL_ALWAYS >> c) & 1
								: utf || ((CTRL_ACTION >> c) & 1)));
			// DEL is a glyph only in display-control mode, and 0x9b is left to the interpreter as
			// a one-byte CSI.
			ok = ok && (c != 127 || vc->vc_disp_ctrl) && c != 128 + 27;

			if (vc->vc_state == ESnormal && ok) {
				/* The glyph. */
				if (utf && is_double_width(static_cast<u32>(c)))
					width = 2;
				tc = conv_uni_to_pc(vc, tc);
				// Catches both negative results and glyph numbers the font cannot hold.
				if (tc & ~charmask) {
					if (tc == -1 || tc == -2)
						goto next_byte;	/* nothing to draw */
					// An ASCII code, or any byte outside UTF-8 mode, falls back to the glyph with
					// its own number. Others try the replacement character and, failing that, an
					// inverted question mark.
					if ((!utf || c < 128) && !(c & ~charmask)) {
						tc = c;
					} else {
						tc = conv_uni_to_pc(vc, 0xfffd);
						if (tc < 0) {
							inverse = true;
							tc = conv_uni_to_pc(vc, '?');
							if (tc < 0)
								tc = '?';
						}
					}
				}

				unsigned char attr = inverse ? inverted_attr(vc) : vc->vc_attr;
				// Inverted cells are drawn as a run of their own, flushed before and after.
				if (inverse)
					con_flush(vc, &draw);

				/* Store it, column by column. */
				for (;;) {
					// Both the wrap and the insertion move the cursor or existing cells, so
					// pending cells must be drawn first at their old place.
					if (vc->vc_need_wrap || vc->vc_decim)
						con_flush(vc, &draw);
					// Wrapping is put off until the next glyph, so filling the last column does
					// not scroll the screen by itself.
					if (vc->vc_need_wrap) {
						cr(vc);
						lf(vc);
					}
					if (vc->vc_decim)
						insert_char(vc, 1);
					u16 cell;
					if (himask)
						cell = static_cast<u16>(((attr << 8) & ~himask) + ((tc & 0x100) ? himask : 0) +
									(tc & 0xff));
					else
						cell = static_cast<u16>((attr << 8) + tc);
					scr_writew(cell, reinterpret_cast<u16 *>(vc->vc_pos));
					if (con_should_update(vc) && draw.x < 0) {
						draw.x = static_cast<int>(vc->vc_x);
						draw.from = vc->vc_pos;
					}
					// At the last column the cursor stays put. With autowrap off, vc_need_wrap
					// stays 0 and later glyphs overwrite this cell.
					if (vc->vc_x == vc->vc_cols - 1) {
						vc->vc_need_wrap = vc->vc_decawm;
						draw.to = vc->vc_pos + 2;
					} else {
						vc->vc_x++;
						draw.to = (vc->vc_pos += 2);
					}
					if (!--width)
						break;
					/* The second column of a wide glyph. */
					tc = conv_uni_to_pc(vc, ' ');
					if (tc < 0)
						tc = ' ';
				}
				/* Listeners hear of the character. */
				notify_write(vc, static_cast<unsigned>(c));
				if (inverse)
					con_flush(vc, &draw);
			} else {
				/* A control or part of a sequence. */
				con_flush(vc, &draw);
				// The interpreter gets the raw byte, not the decoded or translated code. The flush
				// comes first because a control may move the cursor or change the screen.
				do_con_trol(tty, vc, orig);
			}
		}
next_byte:
		// The broken sequence has been shown as a replacement character; the byte that cut it
		// short is now processed on its own, without being counted again in n.
		if (rescan) {
			rescan = false;
			c = orig;
			goto rescan_last_byte;
		}
	}
	// The run lives on this stack frame, so it has to be drawn before returning, and while the
	// console lock is still held.
	con_flush(vc, &draw);
	console_unlock();
	notify_update(vc);
	return n;
}
