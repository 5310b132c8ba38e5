/*
 * Virtual terminals: up to 63 text consoles sharing one display and one
 * keyboard. Each console is a vc_data with its own screen image; the one in
 * the foreground is also drawn by the display driver bound to it.
 *
 * This file holds the console table and its allocation and resizing, the
 * consoles' tty driver and /dev/tty0, the operations on a console's screen
 * image (scrolling, erasing, attributes, cursor, repaint), switching and
 * blanking, the kernel-message console "tty", the registry of display
 * drivers with their binding and the "vtconsole" class.
 *
 * The console lock guards every console, the registry, the driver map and
 * all drawing. Requests from contexts that cannot take it (interrupts, the
 * blank timer, kernel messages) only record what they want and queue the
 * console work.
 */
#define pr_fmt(fmt) fmt
// Prefix of the names made by the module_param lines below, as in vt.default_utf8 or vt.color. The
// core_param line goes without it, so the blanking interval is plain consoleblank.
#define MODULE_PARAM_PREFIX "vt."

#include "vt_internal.h"

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cdev.h>
#include <varno/console.h>
#include <varno/consolemap.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kbd_kern.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/pid.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/vt_buffer.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <uapi/varno/kd.h>
#include <uapi/varno/termbits.h>

/* ---------------------------------------------------------------------------
 * State
 * ------------------------------------------------------------------------- */

/* One slot of the display-driver registry. */
struct con_driver {
	// Null marks a free slot, except while flag still holds CON_DRIVER_FLAG_ZOMBIE: then the
	// former driver's device is waiting for removal and the slot must not be reused.
	const struct consw *con;
	const char *desc;
	// Stays null until the "vtconsole" class exists, and also when creating the device failed;
	// neither keeps the driver from being bound.
	struct device *dev;
	// Index of this slot in the registry, used both as the minor and as the number in the "vtcon"
	// device name.
	int node;
	// First and last console index the driver may serve, counted from 0 and both inclusive. Bind
	// and unbind requests are cut down to this range.
	int first;
	int last;
	// CON_DRIVER_FLAG_MODULE marks a driver registered at run time, INIT one whose con_startup has
	// run, ATTR one with a sysfs device, ZOMBIE a slot whose driver has been unregistered.
	int flag;
};

extern "C" {

// Indexed from 0, while the names seen by users count from 1: vc_cons[0] is tty1. A null d means
// that the console is not allocated.
constinit struct vc vc_cons[MAX_NR_CONSOLES];
// The default driver: visual_init falls back to it where con_driver_map has no entry. When it is
// null at boot, con_init leaves the system without a virtual console.
constinit const struct consw *conswitchp = nullptr;
// The driver a console gets when visual_init next runs for it. An allocated console draws through
// its own vc_sw, which do_bind_con_driver brings into line with this map.
constinit const struct consw *con_driver_map[MAX_NR_CONSOLES];
constinit int fg_console = 0;
constinit int last_console = 0;
// Console asked for by set_console and not yet switched to, or -1 for none. A second request
// before console_callback runs replaces the first.
constinit int want_console = -1;
// 0 while the screen is lit, otherwise fg_console + 1, so that blanking console 0 still gives a
// nonzero value.
constinit int console_blanked = 0;
// The console now on the shared display. visual_init points vc_display_fg of each console here, so
// redraw_screen changes it through that pointer.
constinit struct vc_data *master_display_fg = nullptr;
constinit struct tty_driver *console_driver = nullptr;
// Set at the end of con_init; until then vt_console_print drops its text, because there is no
// console image to write to.
constinit int printable = 0;

// The cell hidden under the software cursor, or -1 when none is drawn. Since there is one such
// variable for all consoles, a cursor has to be taken off before another is drawn.
constinit int softcursor_original = -1;
// In seconds, 0 turning the timer off: it is multiplied by HZ wherever the timer is set.
constinit int blankinterval = 10 * 60;
constinit int vesa_blank_mode = 0;
// Added to jiffies as it stands, so this one counts in jiffies and not in seconds. 0 skips the
// second blanking stage.
constinit int vesa_off_interval = 0;
// While nonzero, poke_blanked_console stops the timer but neither unblanks nor starts the timer
// again. do_unblank_screen resets it.
constinit int ignore_poke = 0;
constinit int do_poke_blanked_console = 0;
// Called with 1 after the screen was blanked and with 0 after it was lit again. A nonzero answer
// to the first call ends the blanking there, without a second stage or a blank event.
int (*console_blank_hook)(int) = nullptr;

constinit int default_utf8 = 1;
// -1 means undecided: a display driver or the parameter may choose, and vc_allocate turns a value
// still at -1 into 1.
constinit int global_cursor_default = -1;
constinit int cur_default = CUR_DEFAULT;
constinit int default_color = 7;
constinit int default_italic_color = 2;
constinit int default_underline_color = 3;

// Red parts of the 16 default colours. Entry j of this table and of the two below make one colour,
// which load_default_palette copies to bytes 3j, 3j + 1 and 3j + 2 of a console's palette.
constinit unsigned char default_red[16] = {
	0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
	0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff,
};
constinit unsigned char default_grn[16] = {
	0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
	0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff,
};
constinit unsigned char default_blu[16] = {
	0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
	0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff,
};

} /* extern "C" */

module_param(default_utf8, int, 0644);
module_param(global_cursor_default, int, 0644);
module_param(cur_default, int, 0644);
module_param_named(color, default_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
module_param_named(underline, default_underline_color, int, 0644);
module_param_array(default_red, byte, nullptr, 0644);
module_param_array(default_grn, byte, nullptr, 0644);
module_param_array(default_blu, byte, nullptr, 0644);
// Mode 0444 makes the interval readable but not writable through sysfs, since a plain store there
// would not set the running timer again.
core_param(consoleblank, blankinterval, int, 0444);

namespace {

constinit struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
constinit struct device *tty0dev = nullptr;
// Null until vtconsole_class_init has run; do_register_con_driver tests it to decide whether it
// can create the device itself.
constinit struct class_ *vtconsole_class = nullptr;
constinit struct cdev vc0_cdev;

// An atomic chain, since vt_console_print sends events too: listeners are called in contexts where
// they must not sleep.
ATOMIC_NOTIFIER_HEAD(vt_notifier_list);

/* Blank states. */
enum : int {
	BLANK_OFF = 0,
	BLANK_NORMAL_WAIT = 1,
	BLANK_VESA_WAIT = 2,
};

// Tells what the next expiry of console_timer is for: BLANK_NORMAL_WAIT for blanking the screen,
// BLANK_VESA_WAIT for the deeper power-saving stage, BLANK_OFF for nothing.
constinit int blank_state = BLANK_OFF;
// Set by the timer and consumed by console_callback. Clearing it cancels a blanking that is queued
// but not yet done.
constinit int blank_timer_expired = 0;
/* Scroll-back requested and not yet done, in lines (negative: back). */
constinit int scrollback_delta = 0;

void blank_screen_t(struct timer_list *unused);
DEFINE_TIMER(console_timer, blank_screen_t);
DECLARE_WORK(console_work, console_callback);
void con_driver_unregister_callback(struct work_struct *ignored);
DECLARE_WORK(con_driver_unregister_work, con_driver_unregister_callback);

constexpr unsigned short DEFAULT_CURSOR_BLINK_MS = 200;

/* Complains once when the console lock is not held (and no oops is in progress). */
inline void warn_console_unlocked()
{
	WARN_ONCE(!is_console_locked() && !oops_in_progress, "console lock not held\n");
}

bool vc_in_graphics(const struct vc_data *vc)
{
	return vc->vc_mode == KD_GRAPHICS;
}

/* During an oops a console in graphics mode may still be drawn when its driver allows it. */
bool vt_force_oops_output(const struct vc_data *vc)
{
	return oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0;
}

bool con_is_fg(const struct vc_data *vc)
{
	return vc->vc_num == static_cast<unsigned>(fg_console);
}

u16 *cell(unsigned long address)
{
	return reinterpret_cast<u16 *>(address);
}

} /* namespace */

/* ---------------------------------------------------------------------------
 * Notifier events
 * ------------------------------------------------------------------------- */

extern "C" int register_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&vt_notifier_list, nb);
}

extern "C" int unregister_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}

extern "C" void notify_write(struct vc_data *vc, unsigned int unicode)
{
	struct vt_notifier_param param = { vc, unicode };

	atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

extern "C" void notify_update(struct vc_data *vc)
{
	struct vt_notifier_param param = { vc, 0 };

	atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

// True when a listener ended the chain with NOTIFIER_RESULT_STOP; the other answers count as
// false.
extern "C" int notify_prewrite(struct vc_data *vc, unsigned int c)
{
	struct vt_notifier_param param = { vc, c };

	return atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) ==
	       NOTIFIER_RESULT_STOP;
}

/* ---------------------------------------------------------------------------
 * The screen image
 * ------------------------------------------------------------------------- */

extern "C" bool con_should_update(const struct vc_data *vc)
{
	// The functions below change the image first and ask this afterwards, so a hidden or blanked
	// console keeps a correct image that a later redraw_screen can show.
	return con_is_visible(vc) && !console_blanked;
}

/* Address of the cell at a byte offset of the image; viewed: as shown (scroll-back). */
static u16 *screenpos(const struct vc_data *vc, int offset, bool viewed)
{
	// vc_origin is where new output goes. The viewed image can begin elsewhere when the user has
	// scrolled back, and a driver with its own scroll-back memory finds the cell through
	// con_screen_pos.
	if (!viewed)
		return cell(vc->vc_origin + offset);
	if (vc->vc_sw->con_screen_pos)
		return vc->vc_sw->con_screen_pos(const_cast<struct vc_data *>(vc), offset);
	return cell(vc->vc_visible_origin + offset);
}

extern "C" unsigned short *screen_pos(const struct vc_data *vc, int w_offset, bool viewed)
{
	// Callers count cells, screenpos counts bytes: cell 81, the second one of row 1 on an
	// 80-column console, is byte offset 162.
	return screenpos(vc, 2 * w_offset, viewed);
}

extern "C" u16 screen_glyph(const struct vc_data *vc, int offset)
{
	u16 w = scr_readw(screenpos(vc, offset, true));
	u16 c = w & 0xff;

	// With 512-glyph fonts the ninth glyph bit sits in the attribute byte. With mask 0x100 the
	// cell 0x0f41 gives glyph 0x141; with mask 0 it gives 0x41.
	if (w & vc->vc_hi_font_mask)
		c |= 0x100;
	return c;
}

extern "C" void getconsxy(const struct vc_data *vc, unsigned char xy[2])
{
	// The cast keeps the low byte, so a cursor in column 300 reads as 44.
	xy[0] = static_cast<unsigned char>(vc->vc_x);
	xy[1] = static_cast<unsigned char>(vc->vc_y);
}

extern "C" void putconsxy(struct vc_data *vc, const unsigned char *xy)
{
	// The cursor has to go before the move: hide_softcursor writes the saved cell back at vc_pos,
	// and after gotoxy that would be the wrong cell.
	hide_cursor(vc);
	gotoxy(vc, xy[0], xy[1]);
	set_cursor(vc);
}

extern "C" void set_origin(struct vc_data *vc)
{
	warn_console_unlocked();

	// A visible console may live in the driver's own memory: con_set_origin then sets vc_origin
	// and returns nonzero. Otherwise the image is the console's private vc_screenbuf.
	if (!con_is_visible(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
		vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
	vc->vc_visible_origin = vc->vc_origin;
	vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
	// The other addresses follow from the origin, so they are computed again after each move of
	// it. On 80 columns, row 2 and column 5 give origin + 2 * 160 + 10 = origin + 330.
	vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

extern "C" void save_screen(struct vc_data *vc)
{
	warn_console_unlocked();

	if (vc->vc_sw->con_save_screen)
		vc->vc_sw->con_save_screen(vc);
}

extern "C" void scrup(struct vc_data *vc, unsigned int t, unsigned int b, unsigned int nr)
{
	u16 *d, *s;

	// At least one row of the region must remain to be moved: t = 0, b = 25 and nr = 30 become nr
	// = 24. When t is not below b the subtraction wraps, but the next test then returns.
	if (t + nr >= b)
		nr = b - t - 1;
	if (b > vc->vc_rows || t >= b || nr < 1 || nr >= b)
		return;
	// A visible console lets its driver scroll first; true means that image and display are both
	// done. On false the image is moved here.
	if (con_is_visible(vc) && vc->vc_sw->con_scroll(vc, t, b, SM_UP, nr))
		return;
	// With t = 5, b = 25 and nr = 3, the 17 rows 8 to 24 move up to row 5, then rows 22 to 24 are
	// filled with the erase character. Rows outside t to b - 1 keep their contents.
	d = cell(vc->vc_origin + vc->vc_size_row * t);
	s = cell(vc->vc_origin + vc->vc_size_row * (t + nr));
	scr_memmovew(d, s, (b - t - nr) * vc->vc_size_row);
	scr_memsetw(cell(vc->vc_origin + vc->vc_size_row * (b - nr)), vc->vc_video_erase_char,
		    vc->vc_size_row * nr);
}

extern "C" void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, unsigned int nr)
{
	u16 *s;

	if (t + nr >= b)
		nr = b - t - 1;
	if (b > vc->vc_rows || t >= b || nr < 1 || nr >= b)
		return;
	if (con_is_visible(vc) && vc->vc_sw->con_scroll(vc, t, b, SM_DOWN, nr))
		return;
	s = cell(vc->vc_origin + vc->vc_size_row * t);
	// The areas overlap, hence a move and not a copy. With t = 5, b = 25 and nr = 3, rows 5 to 21
	// go to 8 to 24 and rows 5 to 7 are erased afterwards.
	scr_memmovew(s + nr * vc->vc_cols, s, (b - t - nr) * vc->vc_size_row);
	scr_memsetw(s, vc->vc_video_erase_char, vc->vc_size_row * nr);
}

extern "C" void do_update_region(struct vc_data *vc, unsigned long start, int count)
{
	u16 *p = cell(start);
	unsigned int xx, yy;

	// Without con_getxy the image is one linear block and the position follows from the address. A
	// driver with another layout gives column and row itself and returns the address where the
	// following row begins.
	if (!vc->vc_sw->con_getxy) {
		unsigned long offset = (start - vc->vc_origin) / 2;

		xx = offset % vc->vc_cols;
		yy = offset / vc->vc_cols;
	} else {
		int nxx, nyy;

		start = vc->vc_sw->con_getxy(vc, start, &nxx, &nyy);
		xx = nxx;
		yy = nyy;
	}
	for (;;) {
		u16 attrib = scr_readw(p) & 0xff00;
		unsigned int startx = xx;
		u16 *q = p;

		// Collects neighbouring cells with equal attribute bytes into one con_putcs call.
		// Attributes 07 07 17 17 17 in one row become a call for two cells and a call for three; a
		// run also ends with its row.
		while (xx < vc->vc_cols && count) {
			if (attrib != (scr_readw(p) & 0xff00)) {
				if (p > q)
					vc->vc_sw->con_putcs(vc, q, static_cast<int>(p - q), yy, startx);
				startx = xx;
				q = p;
				attrib = scr_readw(p) & 0xff00;
			}
			p++;
			xx++;
			count--;
		}
		if (p > q)
			vc->vc_sw->con_putcs(vc, q, static_cast<int>(p - q), yy, startx);
		if (count <= 0)
			break;
		xx = 0;
		yy++;
		// In a linear image p already stands on the next row. Otherwise it jumps to the address
		// fetched before, and the address of the row after that is asked for.
		if (vc->vc_sw->con_getxy) {
			p = cell(start);
			start = vc->vc_sw->con_getxy(vc, start, nullptr, nullptr);
		}
	}
}

extern "C" void update_region(struct vc_data *vc, unsigned long start, int count)
{
	warn_console_unlocked();

	if (con_should_update(vc)) {
		// The software cursor is part of the image, so it is taken out before the cells are drawn
		// and put back on top of whatever they hold now.
		hide_cursor(vc);
		do_update_region(vc, start, count);
		set_cursor(vc);
	}
}

extern "C" void insert_char(struct vc_data *vc, unsigned int nr)
{
	u16 *p = cell(vc->vc_pos);
	unsigned int room = vc->vc_cols - vc->vc_x;

	/* Never move cells past the end of the row. */
	if (nr > room)
		nr = room;
	// With 80 columns, the cursor in column 78 and nr = 5, room and nr are both 2: nothing is
	// moved and two cells are erased. The move has to come first, because the erase overwrites its
	// source.
	scr_memmovew(p + nr, p, (room - nr) * 2);
	// vc_need_wrap is dropped afterwards, since the cursor cell now holds a blank and the next
	// character belongs there, not on the next row.
	scr_memsetw(p, vc->vc_video_erase_char, nr * 2);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, vc->vc_pos, room);
}

extern "C" void delete_char(struct vc_data *vc, unsigned int nr)
{
	u16 *p = cell(vc->vc_pos);
	unsigned int room = vc->vc_cols - vc->vc_x;

	if (nr > room)
		nr = room;
	// Copies upwards in the image, the source above the target. The nr cells this frees at the end
	// of the row are erased next; the redraw covers the row from the cursor on, as the whole tail
	// has shifted.
	scr_memcpyw(p, p + nr, (room - nr) * 2);
	scr_memsetw(p + room - nr, vc->vc_video_erase_char, nr * 2);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, vc->vc_pos, room);
}

extern "C" void csi_J(struct vc_data *vc, int vpar)
{
	unsigned int count;
	unsigned long start;

	switch (vpar) {
	case 0: /* cursor to end of screen */
		// Byte distances are halved into cells. vc_scr_end lies one past the last cell, so the
		// last one is included.
		count = (vc->vc_scr_end - vc->vc_pos) >> 1;
		start = vc->vc_pos;
		break;
	case 1: /* start of screen to cursor */
		// The + 1 takes in the cell under the cursor: at the start of the screen it erases one
		// cell, not none.
		count = ((vc->vc_pos - vc->vc_origin) >> 1) + 1;
		start = vc->vc_origin;
		break;
	case 3: /* the whole buffer, then the screen */
		scr_memsetw(vc->vc_screenbuf, vc->vc_video_erase_char, vc->vc_screenbuf_size);
		// After the whole buffer is cleared the origin is set anew and the screen repainted, which
		// also leaves a scrolled-back view. The case then goes on to erase the screen at the
		// possibly changed origin.
		set_origin(vc);
		if (con_is_visible(vc))
			redraw_screen(vc, 0);
		[[fallthrough]];
	case 2: /* the whole screen */
		count = vc->vc_cols * vc->vc_rows;
		start = vc->vc_origin;
		break;
	default:
		return;
	}
	scr_memsetw(cell(start), vc->vc_video_erase_char, 2 * count);
	if (con_should_update(vc))
		do_update_region(vc, start, count);
	vc->vc_need_wrap = 0;
}

extern "C" void csi_K(struct vc_data *vc, int vpar)
{
	unsigned int count;
	unsigned long start;

	switch (vpar) {
	case 0: /* cursor to end of line */
		count = vc->vc_cols - vc->vc_x;
		start = vc->vc_pos;
		break;
	case 1: /* start of line to cursor */
		// vc_pos less two bytes for each column is the start of the cursor's row, so the erase
		// stays within that row.
		start = vc->vc_pos - 2 * vc->vc_x;
		count = vc->vc_x + 1;
		break;
	case 2: /* the whole line */
		start = vc->vc_pos - 2 * vc->vc_x;
		count = vc->vc_cols;
		break;
	default:
		return;
	}
	scr_memsetw(cell(start), vc->vc_video_erase_char, 2 * count);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, start, count);
}

/* ---------------------------------------------------------------------------
 * Attributes
 * ------------------------------------------------------------------------- */

extern "C" u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline,
			 u8 reverse, u8 italic)
{
	// A driver with its own attribute format decides alone; the rules below are for drivers
	// without this operation.
	if (vc->vc_sw->con_build_attr)
		return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse,
						 italic);

	if (!vc->vc_can_do_color)
		return static_cast<u8>(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) |
				       (reverse ? 8 : 0) | (blink ? 0x80 : 0));

	// Italic wins over underline and underline over half intensity, because each replaces the
	// foreground. Reverse swaps the colours after that, so 0x07 becomes 0x70; blink and high
	// intensity then flip one bit each.
	u8 a = color;
	if (italic)
		a = static_cast<u8>((a & 0xf0) | vc->vc_itcolor);
	else if (underline)
		a = static_cast<u8>((a & 0xf0) | vc->vc_ulcolor);
	else if (intensity == 0)
		a = static_cast<u8>((a & 0xf0) | vc->vc_halfcolor);
	if (reverse)
		a = static_cast<u8>((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	// Bit 0 of the attribute is the ninth glyph bit of the cell with such fonts, so the colours
	// move up by one: 0x07 becomes 0x0e.
	if (vc->vc_hi_font_mask == 0x100)
		a = static_cast<u8>(a << 1);
	return a;
}

extern "C" void update_attr(struct vc_data *vc)
{
	// Reversed text on a reversed screen cancels out, hence the exclusive or.
	vc->vc_attr = build_attr(vc, vc->vc_color, vc->vc_intensity, vc->vc_blink, vc->vc_underline,
				 vc->vc_reverse ^ vc->vc_decscnm, vc->vc_italic);
	// Erased cells take the colours and the screen-wide reversal, but not the underline, italic,
	// intensity or reversal of the text. With plain colour 0x07 and no driver hook the result is
	// 0x0720, a blank.
	vc->vc_video_erase_char = static_cast<u16>(
		(build_attr(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm, 0) << 8) | ' ');
}

extern "C" void clear_buffer_attributes(struct vc_data *vc)
{
	u16 *p = cell(vc->vc_origin);
	// Keeps the glyph, with its ninth bit if the font uses one, and takes the remaining bits from
	// the erase character. With mask 0 and erase character 0x0720, cell 0x1741 becomes 0x0741.
	u16 keep = static_cast<u16>(0xff | vc->vc_hi_font_mask);

	for (unsigned int count = vc->vc_screenbuf_size / 2; count; count--, p++)
		scr_writew(static_cast<u16>((scr_readw(p) & keep) | (vc->vc_video_erase_char & ~keep)), p);
}

extern "C" void invert_screen(struct vc_data *vc, int offset, int count, bool viewed)
{
	u16 *p;

	warn_console_unlocked();

	// The offset and count arrive in bytes, the loop and the driver work in cells: a count of 160
	// is one row of 80.
	count /= 2;
	p = screenpos(vc, offset, viewed);
	if (vc->vc_sw->con_invert_region) {
		vc->vc_sw->con_invert_region(vc, p, count);
	} else {
		u16 *q = p;

		for (int cnt = count; cnt > 0; cnt--, q++) {
			u16 a = scr_readw(q);

			// Without colour one attribute bit is flipped. With colour the foreground and
			// background fields change places: 0x0741 becomes 0x7041, or with 512 glyphs 0x0e41
			// becomes 0xe041. Doing it twice restores the cell in each form.
			if (!vc->vc_can_do_color)
				a ^= 0x0800;
			else if (vc->vc_hi_font_mask == 0x100)
				a = static_cast<u16>((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
			else
				a = static_cast<u16>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
			scr_writew(a, q);
		}
	}
	if (con_should_update(vc))
		do_update_region(vc, reinterpret_cast<unsigned long>(p), count);
	notify_update(vc);
}

/* The mouse pointer mark: one cell XORed with the console's complement mask. */
namespace {
// Byte offset of the marked cell in the viewed image, -1 for none. pointer_saved holds its
// unmarked value, and the position is kept for drawing it again.
constinit int pointer_offset = -1;
constinit u16 pointer_saved = 0;
constinit int pointer_x = 0, pointer_y = 0;
}

extern "C" void complement_pos(struct vc_data *vc, int offset)
{
	warn_console_unlocked();

	// Takes the old mark away before setting the new one. The bound matters because the console
	// may have shrunk since the mark was made. Passing -1 as the new offset removes the mark only.
	if (pointer_offset >= 0 && static_cast<unsigned>(pointer_offset) < vc->vc_screenbuf_size) {
		scr_writew(pointer_saved, screenpos(vc, pointer_offset, true));
		if (con_should_update(vc))
			vc->vc_sw->con_putc(vc, pointer_saved, pointer_y, pointer_x);
		notify_update(vc);
	}
	pointer_offset = offset;
	if (offset >= 0 && static_cast<unsigned>(offset) < vc->vc_screenbuf_size) {
		u16 *p = screenpos(vc, offset, true);
		u16 marked;

		pointer_saved = scr_readw(p);
		marked = pointer_saved ^ vc->vc_complement_mask;
		scr_writew(marked, p);
		// On 80 columns, offset 162 is cell 81, which is column 1 of row 1.
		pointer_x = (offset >> 1) % vc->vc_cols;
		pointer_y = (offset >> 1) / vc->vc_cols;
		if (con_should_update(vc))
			vc->vc_sw->con_putc(vc, marked, pointer_y, pointer_x);
		notify_update(vc);
	}
}

/* ---------------------------------------------------------------------------
 * Cursor
 * ------------------------------------------------------------------------- */

static void add_softcursor(struct vc_data *vc)
{
	int i = scr_readw(cell(vc->vc_pos));
	u32 type = vc->vc_cursor_type;

	if (!(type & CUR_SW))
		return;
	// Drawing over a cursor already present would save the altered cell as the original and lose
	// the real one.
	if (softcursor_original != -1)
		return;
	softcursor_original = i;
	// Bits 16 to 23 of the type are set in the attribute and bits 8 to 15 are then flipped. A type
	// with 0x70 in the second field turns cell 0x0720 into 0x7720; the two tests after it step in
	// when the cursor would be hard to see.
	i |= (type >> 8) & 0xff00;
	i ^= type & 0xff00;
	if ((type & CUR_ALWAYS_BG) && (softcursor_original & CUR_BG) == (i & CUR_BG))
		i ^= CUR_BG;
	if ((type & CUR_INVERT_FG_BG) && (i & CUR_FG) == ((i & CUR_BG) >> 4))
		i ^= CUR_FG;
	scr_writew(static_cast<u16>(i), cell(vc->vc_pos));
	if (con_should_update(vc))
		vc->vc_sw->con_putc(vc, i, vc->vc_y, vc->vc_x);
}

static void hide_softcursor(struct vc_data *vc)
{
	// Relies on vc_pos being the cell where the cursor was drawn, so callers must hide the cursor
	// before they move it.
	if (softcursor_original != -1) {
		scr_writew(static_cast<u16>(softcursor_original), cell(vc->vc_pos));
		if (con_should_update(vc))
			vc->vc_sw->con_putc(vc, softcursor_original, vc->vc_y, vc->vc_x);
		softcursor_original = -1;
	}
}

extern "C" void hide_cursor(struct vc_data *vc)
{
	// A selection is marked in the image by changing cells; it is removed before output alters
	// them under it.
	if (vc_is_sel(vc))
		clear_selection();
	vc->vc_sw->con_cursor(vc, CM_ERASE);
	hide_softcursor(vc);
}

extern "C" void set_cursor(struct vc_data *vc)
{
	// Does nothing for background, blanked or graphics consoles, so callers need not check first.
	// redraw_screen draws the cursor when such a console is shown again.
	if (!con_is_fg(vc) || console_blanked || vc_in_graphics(vc))
		return;
	if (vc->vc_deccm) {
		if (vc_is_sel(vc))
			clear_selection();
		add_softcursor(vc);
		if ((vc->vc_cursor_type & CUR_HWMASK) != CUR_NONE)
			vc->vc_sw->con_cursor(vc, CM_DRAW);
	} else {
		hide_cursor(vc);
	}
}

/* ---------------------------------------------------------------------------
 * Screen-memory device helpers
 * ------------------------------------------------------------------------- */

extern "C" u16 vcs_scr_readw(const struct vc_data *vc, const u16 *org)
{
	// Readers of the screen memory get the character below the cursor, not the altered attribute
	// that shows the cursor.
	if (reinterpret_cast<unsigned long>(org) == vc->vc_pos && softcursor_original != -1)
		return static_cast<u16>(softcursor_original);
	return scr_readw(org);
}

extern "C" void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org)
{
	scr_writew(val, org);
	// The store has overwritten the cursor's cell. Forgetting the saved value and adding the
	// cursor again makes the new value the one restored later; otherwise hide_softcursor would
	// bring the old character back.
	if (reinterpret_cast<unsigned long>(org) == vc->vc_pos) {
		softcursor_original = -1;
		add_softcursor(vc);
	}
}

extern "C" void vcs_scr_updated(struct vc_data *vc)
{
	notify_update(vc);
}

/* ---------------------------------------------------------------------------
 * Palettes
 * ------------------------------------------------------------------------- */

extern "C" void set_palette(struct vc_data *vc)
{
	warn_console_unlocked();

	// A program in graphics mode has its own colours. The console keeps its palette in vc_palette,
	// and do_unblank_screen and redraw_screen load it again.
	if (!vc_in_graphics(vc) && vc->vc_sw->con_set_palette)
		vc->vc_sw->con_set_palette(vc, color_table);
}

static void load_default_palette(struct vc_data *vc)
{
	for (int j = 0, k = 0; j < 16; j++) {
		vc->vc_palette[k++] = default_red[j];
		vc->vc_palette[k++] = default_grn[j];
		vc->vc_palette[k++] = default_blu[j];
	}
}

extern "C" void reset_palette(struct vc_data *vc)
{
	load_default_palette(vc);
	set_palette(vc);
}

extern "C" int con_set_cmap(unsigned char __user *arg)
{
	unsigned char colormap[3 * 16];

	// Copied before the lock is taken, since a user page may have to be faulted in. A failed copy
	// therefore changes no palette.
	if (copy_from_user(colormap, arg, sizeof(colormap)))
		return -EFAULT;

	console_lock();
	for (int i = 0, k = 0; i < 16; i++) {
		default_red[i] = colormap[k++];
		default_grn[i] = colormap[k++];
		default_blu[i] = colormap[k++];
	}
	// The new defaults also reach the consoles that exist already and overwrite palettes they had
	// set for themselves.
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		struct vc_data *vc = vc_cons[i].d;

		if (!vc)
			continue;
		load_default_palette(vc);
		set_palette(vc);
	}
	console_unlock();
	return 0;
}

extern "C" int con_get_cmap(unsigned char __user *arg)
{
	unsigned char colormap[3 * 16];

	// The three tables are gathered under the lock, so the caller sees no half-changed map; the
	// copy to user memory waits until it is released.
	console_lock();
	for (int i = 0, k = 0; i < 16; i++) {
		colormap[k++] = default_red[i];
		colormap[k++] = default_grn[i];
		colormap[k++] = default_blu[i];
	}
	console_unlock();

	if (copy_to_user(arg, colormap, sizeof(colormap)))
		return -EFAULT;
	return 0;
}

/* ---------------------------------------------------------------------------
 * Repaint and switching
 * ------------------------------------------------------------------------- */

extern "C" void redraw_screen(struct vc_data *vc, int is_switch)
{
	bool redraw = false;

	warn_console_unlocked();

	if (!vc)
		return;

	if (is_switch) {
		struct vc_data *old_vc = vc_cons[fg_console].d;

		if (old_vc == vc)
			return;
		// Must be asked before the display pointer changes: a console already shown on its display
		// needs no repaint.
		if (!con_is_visible(vc))
			redraw = true;
		*vc->vc_display_fg = vc;
		fg_console = vc->vc_num;
		if (old_vc) {
			hide_cursor(old_vc);
			// The old console has lost the display. Its picture is first saved from the driver's
			// memory, then set_origin points it to its private buffer, where it can be written in
			// the background.
			if (!con_is_visible(old_vc)) {
				save_screen(old_vc);
				set_origin(old_vc);
			}
		}
		if (tty0dev)
			sysfs_notify(&tty0dev->kobj, nullptr, "active");
	} else {
		// A plain repaint hides the cursor beforehand; set_cursor below puts it back on the
		// restored image.
		hide_cursor(vc);
		redraw = true;
	}

	if (redraw) {
		unsigned int old_was_color = vc->vc_can_do_color;
		int update;

		// The origin comes first, as con_switch works with it. A nonzero answer from con_switch
		// means that the driver has not put the text on the display itself, so it is drawn below.
		set_origin(vc);
		update = vc->vc_sw->con_switch(vc);
		set_palette(vc);
		/* A driver may change its colour capability while the console is away. */
		if (old_was_color != vc->vc_can_do_color) {
			update_attr(vc);
			clear_buffer_attributes(vc);
		}
		if (update && (!vc_in_graphics(vc) || vt_force_oops_output(vc)))
			do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
	}
	set_cursor(vc);
	if (is_switch) {
		// Lights and modifier state belong to the console that has the keyboard, so they follow
		// the switch.
		set_leds();
		compute_shiftstate();
		notify_update(vc);
	}
}

extern "C" void schedule_console_callback(void)
{
	schedule_work(&console_work);
}

extern "C" int set_console(int nr)
{
	struct vc_data *vc = vc_cons[fg_console].d;

	// Refuses while switching is disabled, and also while the foreground is in graphics mode with
	// automatic switching, since no program would then be asked to release the display.
	if (nr < 0 || nr >= MAX_NR_CONSOLES || !vc_cons_allocated(nr) || vt_dont_switch ||
	    (vc && vc->vt_mode.mode == VT_AUTO && vc_in_graphics(vc)))
		return -EINVAL;

	// Nothing is switched here, which is why interrupts can call this. A return of 0 means that
	// the request was recorded.
	want_console = nr;
	schedule_console_callback();
	return 0;
}

/*
 * Adds to the pending scroll. The count comes from user space and several
 * requests may add up before the callback runs: the sum stops at the ends of
 * int instead of wrapping into a scroll the other way.
 */
static void add_scrollback_delta(int lines)
{
	if (__builtin_add_overflow(scrollback_delta, lines, &scrollback_delta))
		scrollback_delta = lines < 0 ? INT_MIN : INT_MAX;
}

extern "C" void scrollback(struct vc_data *vc)
{
	// Half a screen back: 25 rows add -12 to the pending amount.
	add_scrollback_delta(-static_cast<int>(vc->vc_rows / 2));
	schedule_console_callback();
}

extern "C" void scrollfront(struct vc_data *vc, int lines)
{
	// 0 stands for half a screen forward.
	if (!lines)
		lines = static_cast<int>(vc->vc_rows / 2);
	add_scrollback_delta(lines);
	schedule_console_callback();
}

extern "C" void console_callback(struct work_struct *ignored)
{
	console_lock();

	if (want_console >= 0) {
		// The console may have been deallocated since set_console checked it, so it is looked up
		// again; such a request is dropped.
		if (want_console != fg_console && vc_cons_allocated(want_console)) {
			if (vc_cons[fg_console].d)
				hide_cursor(vc_cons[fg_console].d);
			change_console(vc_cons[want_console].d);
		}
		want_console = -1;
	}
	// Runs before the expiry test below. Poking clears blank_timer_expired, so a key pressed just
	// as the timer ran out keeps the screen lit.
	if (do_poke_blanked_console) {
		do_poke_blanked_console = 0;
		poke_blanked_console();
	}
	if (scrollback_delta) {
		struct vc_data *vc = vc_cons[fg_console].d;

		// The selection's marks sit at places in the viewed image, which is about to shift.
		clear_selection();
		if (vc && !vc_in_graphics(vc) && vc->vc_sw->con_scrolldelta)
			vc->vc_sw->con_scrolldelta(vc, scrollback_delta);
		// Cleared even when the console could not scroll, or the request would act later on some
		// other console.
		scrollback_delta = 0;
	}
	if (blank_timer_expired) {
		do_blank_screen(0);
		blank_timer_expired = 0;
	}
	if (vc_cons[fg_console].d)
		notify_update(vc_cons[fg_console].d);

	console_unlock();
}

/* ---------------------------------------------------------------------------
 * Blanking
 * ------------------------------------------------------------------------- */

namespace {

void blank_screen_t(struct timer_list *unused)
{
	// Early in boot there is no worker to run console_work, so the timer tries again after another
	// interval.
	if (!keventd_up()) {
		mod_timer(&console_timer, jiffies + blankinterval * HZ);
		return;
	}
	// A timer function must not sleep and so cannot take the console lock; it leaves the blanking
	// to console_callback.
	blank_timer_expired = 1;
	schedule_work(&console_work);
}

} /* namespace */

extern "C" void do_blank_screen(int entering_gfx)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	int i;

	warn_console_unlocked();

	/* No display: nothing to blank. */
	if (!vc)
		return;

	if (console_blanked) {
		// The second expiry of the timer, on a screen already dark: the driver is now given the
		// configured mode, vesa_blank_mode + 1.
		if (blank_state == BLANK_VESA_WAIT) {
			blank_state = BLANK_OFF;
			vc->vc_sw->con_blank(vc, vesa_blank_mode + 1, 0);
		}
		return;
	}

	/* Entering graphics mode? */
	if (entering_gfx) {
		// Switching to graphics hands over the display: the text is saved first, con_blank gets -1
		// with the mode-switch mark, and set_origin then settles where the image lives.
		hide_cursor(vc);
		save_screen(vc);
		vc->vc_sw->con_blank(vc, -1, 1);
		console_blanked = fg_console + 1;
		blank_state = BLANK_OFF;
		set_origin(vc);
		return;
	}

	// Without the timer being set for ordinary blanking there is nothing to do; a leftover expiry
	// ends here.
	if (blank_state != BLANK_NORMAL_WAIT)
		return;
	blank_state = BLANK_OFF;

	/* A program owns the display: only remember that the screen is blanked. */
	if (vc_in_graphics(vc)) {
		console_blanked = fg_console + 1;
		return;
	}

	hide_cursor(vc);
	// The deletion also waits for a running timer function. That function may set the flag while
	// it finishes, so the flag is cleared after this and not before.
	del_timer_sync(&console_timer);
	blank_timer_expired = 0;

	save_screen(vc);
	/* In case we need to reset the origin, blanking hook returns 1. */
	i = vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : (vesa_blank_mode + 1), 0);
	console_blanked = fg_console + 1;
	if (i)
		set_origin(vc);

	// A hook that took over the blanking leaves no use for the second stage.
	if (console_blank_hook && console_blank_hook(1))
		return;

	// With both values set the first stage used level 1, and the timer now brings on the stronger
	// one. With no off interval that stronger level was used at once.
	if (vesa_off_interval && vesa_blank_mode) {
		blank_state = BLANK_VESA_WAIT;
		mod_timer(&console_timer, jiffies + vesa_off_interval);
	}
	vt_event_post(VT_EVENT_BLANK, vc->vc_num, vc->vc_num);
}

extern "C" void do_unblank_screen(int leaving_gfx)
{
	struct vc_data *vc;

	warn_console_unlocked();

	ignore_poke = 0;
	if (!console_blanked)
		return;
	if (!vc_cons_allocated(fg_console)) {
		pr_warn("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	vc = vc_cons[fg_console].d;
	if (vc_in_graphics(vc) && !vt_force_oops_output(vc))
		return; /* but leave console_blanked set */

	// The timer starts anew from this moment, so a full interval passes before the next blanking.
	if (blankinterval) {
		mod_timer(&console_timer, jiffies + blankinterval * HZ);
		blank_state = BLANK_NORMAL_WAIT;
	}

	// Cleared before the redraw, as con_should_update and set_cursor do nothing while it is set.
	console_blanked = 0;
	if (vc->vc_sw->con_blank(vc, 0, leaving_gfx) || vt_force_oops_output(vc))
		redraw_screen(vc, 0);
	if (console_blank_hook)
		console_blank_hook(0);
	set_palette(vc);
	set_cursor(vc);
	vt_event_post(VT_EVENT_UNBLANK, vc->vc_num, vc->vc_num);
}

extern "C" void unblank_screen(void)
{
	do_unblank_screen(0);
}

extern "C" void poke_blanked_console(void)
{
	struct vc_data *vc = vc_cons[fg_console].d;

	warn_console_unlocked();

	// Stopped on each poke, also when the function returns early: a graphics console or
	// ignore_poke leaves it stopped.
	del_timer(&console_timer);
	blank_timer_expired = 0;

	if (ignore_poke || !vc || vc_in_graphics(vc))
		return;
	if (console_blanked) {
		unblank_screen();
	} else if (blankinterval) {
		mod_timer(&console_timer, jiffies + blankinterval * HZ);
		blank_state = BLANK_NORMAL_WAIT;
	}
}

/* ---------------------------------------------------------------------------
 * Allocation, initialisation and resizing of consoles
 * ------------------------------------------------------------------------- */

extern "C" int vc_cons_allocated(unsigned int i)
{
	// The unsigned parameter lets one comparison reject both large and negative numbers: -1
	// becomes a huge index. Callers pass kmsg_console - 1 unchecked for this reason.
	return i < MAX_NR_CONSOLES && vc_cons[i].d;
}

/* Binds the console to its display driver and lets the driver set its size. */
static void visual_init(struct vc_data *vc, int num, int init)
{
	// Gives back the reference to the previous driver when a console is bound again. A new console
	// has no vc_sw yet.
	if (vc->vc_sw)
		module_put(vc->vc_sw->owner);
	vc->vc_sw = con_driver_map[num] ? con_driver_map[num] : conswitchp;
	/* Built-in drivers have no module: the reference cannot fail. */
	(void)try_module_get(vc->vc_sw->owner);
	vc->vc_num = static_cast<unsigned short>(num);
	vc->vc_display_fg = &master_display_fg;
	if (vc->vc_uni_pagedir_loc)
		con_free_unimap(vc);
	vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
	vc->vc_uni_pagedir = nullptr;
	// What the last driver reported is wiped, since con_init fills in just what applies to it. A
	// mask left at 0 gets the default for colour or mono afterwards.
	vc->vc_hi_font_mask = 0;
	vc->vc_complement_mask = 0;
	vc->vc_can_do_color = 0;
	vc->vc_panic_force_write = false;
	vc->vc_cur_blink_ms = DEFAULT_CURSOR_BLINK_MS;
	vc->vc_sw->con_init(vc, init);
	if (!vc->vc_complement_mask)
		vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
	vc->vc_s_complement_mask = vc->vc_complement_mask;
	// Computed after con_init, where the driver may have set rows and columns: 80 by 25 gives 160
	// bytes a row and 4000 in all.
	vc->vc_size_row = vc->vc_cols << 1;
	vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

static void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear)
{
	// Size and origin come first because reset_vc and reset_terminal work on the screen through
	// them. With do_clear 0 the image already there is kept.
	vc->vc_cols = cols;
	vc->vc_rows = rows;
	vc->vc_size_row = cols << 1;
	vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;

	set_origin(vc);
	vc->vc_pos = vc->vc_origin;
	reset_vc(vc);
	load_default_palette(vc);
	vc->vc_def_color = static_cast<unsigned char>(default_color);
	vc->vc_ulcolor = static_cast<unsigned char>(default_underline_color);
	vc->vc_itcolor = static_cast<unsigned char>(default_italic_color);
	vc->vc_halfcolor = 0x08; /* grey */
	init_waitqueue_head(&vc->paste_wait);
	reset_terminal(vc, do_clear);
}

/* Undoes visual_init: the driver lets go of the console and its module reference. */
static void visual_deinit(struct vc_data *vc)
{
	vc->vc_sw->con_deinit(vc);
	module_put(vc->vc_sw->owner);
}

extern "C" int vc_allocate(unsigned int currcons)
{
	struct vt_notifier_param param;
	struct vc_data *vc;

	warn_console_unlocked();

	if (currcons >= MAX_NR_CONSOLES)
		return -ENXIO;
	// An existing console counts as success, so con_install may call this on each first open.
	if (vc_cons[currcons].d)
		return 0;

	vc = static_cast<struct vc_data *>(kzalloc(sizeof(*vc), GFP_KERNEL));
	if (!vc)
		return -ENOMEM;

	// Entered in the table before it is complete. The console lock keeps others away meanwhile,
	// and the failure path takes it out again.
	vc_cons[currcons].d = vc;
	tty_port_init(&vc->port);
	INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK);

	visual_init(vc, currcons, 1);

	if (!*vc->vc_uni_pagedir_loc)
		con_set_default_unimap(vc);

	vc->vc_screenbuf = static_cast<unsigned short *>(kzalloc(vc->vc_screenbuf_size, GFP_KERNEL));
	if (!vc->vc_screenbuf)
		goto err_free;

	/* No display driver decided it: a cursor is shown. */
	if (global_cursor_default == -1)
		global_cursor_default = 1;

	vc_init(vc, vc->vc_rows, vc->vc_cols, 1);
	vcs_make_sysfs(currcons);

	param.vc = vc;
	param.c = 0;
	// Listeners are told last, when screen and sysfs nodes exist. vc_deallocate runs the other way
	// round and tells them before anything is torn down.
	atomic_notifier_call_chain(&vt_notifier_list, VT_ALLOCATE, &param);
	return 0;

err_free:
	visual_deinit(vc);
	con_free_unimap(vc);
	tty_port_destroy(&vc->port);
	kfree(vc);
	vc_cons[currcons].d = nullptr;
	return -ENOMEM;
}

extern "C" struct vc_data *vc_deallocate(unsigned int currcons)
{
	struct vc_data *vc = nullptr;

	warn_console_unlocked();

	if (vc_cons_allocated(currcons)) {
		struct vt_notifier_param param;

		param.vc = vc = vc_cons[currcons].d;
		param.c = 0;
		atomic_notifier_call_chain(&vt_notifier_list, VT_DEALLOCATE, &param);
		vcs_remove_sysfs(currcons);
		visual_deinit(vc);
		/* The console's Unicode map reference goes with it. */
		con_free_unimap(vc);
		put_pid(vc->vt_pid);
		vc->vt_pid = nullptr;
		kfree(vc->vc_screenbuf);
		vc->vc_screenbuf = nullptr;
		vc_cons[currcons].d = nullptr;
	}
	// The structure itself is not freed, just taken out of the table and stripped of its screen.
	// The caller gets the pointer, or null if there was no console; a tty may still hold the
	// structure through its port.
	return vc;
}

/* The driver's veto on a new size; a console in graphics mode is left to its program. */
static int resize_screen(struct vc_data *vc, unsigned int width, unsigned int height,
			 unsigned int user)
{
	if (!vc_in_graphics(vc) && vc->vc_sw->con_resize)
		return vc->vc_sw->con_resize(vc, width, height, user);
	return 0;
}

extern "C" int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols,
			    unsigned int lines)
{
	unsigned long old_origin, new_origin, new_scr_end, end;
	unsigned int old_rows, old_row_size, first_copied_row;
	unsigned int new_cols, new_rows, new_row_size, new_screen_size;
	unsigned int user, rlth, rrem;
	unsigned short *newscreen;
	int err;

	warn_console_unlocked();

	if (!vc)
		return -ENXIO;

	// Read and cleared at once, so the mark applies to this one request even if it fails below.
	user = vc->vc_resize_user;
	vc->vc_resize_user = 0;

	// Each dimension is limited before they are multiplied; the product is checked against its own
	// limit afterwards.
	if (cols > VC_MAXCOL || lines > VC_MAXROW)
		return -EINVAL;

	// 0 keeps the present value, so one dimension can be changed alone.
	new_cols = cols ? cols : vc->vc_cols;
	new_rows = lines ? lines : vc->vc_rows;
	new_row_size = new_cols << 1;
	new_screen_size = new_row_size * new_rows;

	if (new_cols == vc->vc_cols && new_rows == vc->vc_rows)
		return 0;

	if (new_screen_size > VC_RESIZE_MAXBYTES)
		return -EINVAL;
	// The new buffer is obtained before the driver is asked, so running out of memory cannot leave
	// a changed display with an old image.
	newscreen = static_cast<unsigned short *>(kzalloc(new_screen_size, GFP_USER));
	if (!newscreen)
		return -ENOMEM;

	if (vc_is_sel(vc))
		clear_selection();

	old_rows = vc->vc_rows;
	old_row_size = vc->vc_size_row;

	// Until the driver agrees the console is untouched, and a refusal costs just the new buffer.
	err = resize_screen(vc, new_cols, new_rows, user);
	if (err) {
		kfree(newscreen);
		return err;
	}

	vc->vc_rows = new_rows;
	vc->vc_cols = new_cols;
	vc->vc_size_row = new_row_size;
	vc->vc_screenbuf_size = new_screen_size;

	// Bytes a row has in common, and the rest to be blanked. From 80 to 100 columns each row
	// copies 160 bytes and blanks 40; when shrinking, rrem is 0 and the right edge is cut off.
	rlth = old_row_size < new_row_size ? old_row_size : new_row_size;
	rrem = new_row_size - rlth;
	old_origin = vc->vc_origin;
	new_origin = reinterpret_cast<unsigned long>(newscreen);
	new_scr_end = new_origin + new_screen_size;

	// From 50 to 25 rows with the cursor in row 45, rows 25 to 49 are kept. From 50 to 10 rows
	// with the cursor in row 30, copying starts at row 30 - 5 = 25. Otherwise the top of the
	// screen stays.
	if (vc->vc_y > new_rows) {
		if (old_rows - vc->vc_y < new_rows) {
			/* Cursor near the bottom: keep the bottom of the screen. */
			first_copied_row = old_rows - new_rows;
		} else {
			/* Keep half a screen above and below the cursor row. */
			first_copied_row = vc->vc_y - new_rows / 2;
		}
		old_origin += first_copied_row * old_row_size;
	} else {
		first_copied_row = 0;
	}
	// Stops at the end of the old image or when the new one is full, whichever comes first.
	end = old_origin + old_row_size * (old_rows - first_copied_row < new_rows ?
					   old_rows - first_copied_row : new_rows);

	update_attr(vc);

	while (old_origin < end) {
		scr_memcpyw(cell(new_origin), cell(old_origin), rlth);
		if (rrem)
			scr_memsetw(cell(new_origin + rlth), vc->vc_video_erase_char, rrem);
		old_origin += old_row_size;
		new_origin += new_row_size;
	}
	// A taller screen has rows that got nothing from the old one; they are erased in the current
	// colours.
	if (new_scr_end > new_origin)
		scr_memsetw(cell(new_origin), vc->vc_video_erase_char,
			    static_cast<unsigned int>(new_scr_end - new_origin));
	// The old buffer may be released because the rows are copied, and set_origin replaces the
	// addresses derived from it before they are used again.
	kfree(vc->vc_screenbuf);
	vc->vc_screenbuf = newscreen;
	vc->vc_screenbuf_size = new_screen_size;
	set_origin(vc);

	/* The scrolling region becomes the whole screen; the cursor stays inside. */
	vc->vc_top = 0;
	vc->vc_bottom = vc->vc_rows;
	gotoxy(vc, vc->vc_x, vc->vc_y);
	save_cur(vc);

	// Tells the programs on the terminal about the new size. A console without an open tty has
	// nobody to tell.
	if (tty) {
		struct winsize ws = {};

		ws.ws_row = static_cast<unsigned short>(vc->vc_rows);
		ws.ws_col = static_cast<unsigned short>(vc->vc_cols);
		ws.ws_ypixel = static_cast<unsigned short>(vc->vc_scan_lines);
		tty_do_resize(tty, &ws);
	}

	if (con_is_visible(vc))
		redraw_screen(vc, 0);
	vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num);
	return 0;
}

extern "C" int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows)
{
	return vc_do_resize(vc->port.tty, vc, cols, rows);
}

extern "C" int vt_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	int ret;

	console_lock();
	/* A console deallocated under its tty has no screen left to resize. */
	ret = vc_do_resize(tty, vc_is_current(vc) ? vc : nullptr, ws->ws_col, ws->ws_row);
	console_unlock();
	return ret;
}

/* ---------------------------------------------------------------------------
 * The consoles' tty driver
 * ------------------------------------------------------------------------- */

namespace {

int con_install(struct tty_driver *driver, struct tty_struct *tty)
{
	unsigned int currcons = tty->index;
	struct vc_data *vc;
	int ret;

	console_lock();
	ret = vc_allocate(currcons);
	if (ret)
		goto unlock;

	vc = vc_cons[currcons].d;

	/* The tty of an earlier open is still being freed: try again. */
	if (vc->port.tty) {
		// vc_allocate succeeded and the console stays. port.tty is cleared by con_shutdown, after
		// which a repeated open gets through.
		ret = -ERESTARTSYS;
		goto unlock;
	}

	ret = tty_port_install(&vc->port, driver, tty);
	if (ret)
		goto unlock;

	tty->driver_data = vc;
	vc->port.tty = tty;
	/*
	 * The tty holds the console's memory until it is freed: until its open
	 * count rises the console is not busy and may be deallocated, and the
	 * tty core and this driver still reach it through driver_data.
	 */
	tty_port_get(&vc->port);

	// A size set earlier on the terminal is kept; only a wholly unset one takes the console's.
	if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
		tty->winsize.ws_row = static_cast<unsigned short>(vc->vc_rows);
		tty->winsize.ws_col = static_cast<unsigned short>(vc->vc_cols);
	}
	if (vc->vc_utf)
		tty->termios.c_iflag |= IUTF8;
	else
		tty->termios.c_iflag &= ~IUTF8;
unlock:
	console_unlock();
	return ret;
}

int con_open(struct tty_struct *tty, struct file *filp)
{
	return 0;
}

void con_close(struct tty_struct *tty, struct file *filp)
{
}

void con_shutdown(struct tty_struct *tty)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);

	BUG_ON(vc == nullptr);
	console_lock();
	// Lets the next open install a new tty. The console's memory remains held until con_cleanup
	// drops the port reference, as driver_data is still in use until then.
	vc->port.tty = nullptr;
	console_unlock();
}

/* The tty is being freed: its hold on the console goes. */
void con_cleanup(struct tty_struct *tty)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);

	tty_port_put(&vc->port);
}

void con_flush_chars(struct tty_struct *tty)
{
	struct vc_data *vc;

	// The console lock may sleep, so from an interrupt the cursor is left as it is.
	if (in_interrupt())
		return;

	console_lock();
	vc = static_cast<struct vc_data *>(tty->driver_data);
	// The console may have been deallocated while its tty lived on; then there is no screen to put
	// a cursor on.
	if (vc_is_current(vc))
		set_cursor(vc);
	console_unlock();
}

int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	int retval;

	// From an interrupt the text is dropped but reported as written, so the caller does not repeat
	// it. con_put_char reports 0 instead.
	if (in_interrupt())
		return count;
	retval = do_con_write(tty, buf, count);
	con_flush_chars(tty);
	return retval;
}

int con_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (in_interrupt())
		return 0;
	return do_con_write(tty, &ch, 1);
}

int con_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	// Output goes straight to the screen without a queue, so a fixed amount of room is offered; a
	// stopped terminal offers none.
	return 32768;
}

int con_chars_in_buffer(struct tty_struct *tty)
{
	return 0;
}

void con_throttle(struct tty_struct *tty)
{
}

void con_unthrottle(struct tty_struct *tty)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);

	// A paste waiting because the reader was full can continue.
	wake_up_interruptible(&vc->paste_wait);
}

/* Output stopped and restarted: the Scroll Lock light follows. */
void con_stop(struct tty_struct *tty)
{
	if (vc_cons_allocated(tty->index))
		vt_kbd_con_stop(tty->index);
}

void con_start(struct tty_struct *tty)
{
	if (vc_cons_allocated(tty->index))
		vt_kbd_con_start(tty->index);
}

// The open and close operations are empty because the real work is tied to the tty's life: install
// links it with the console, shutdown unlinks it and cleanup drops the memory.
constinit const struct tty_operations con_ops = {
	.install = con_install,
	.open = con_open,
	.close = con_close,
	.shutdown = con_shutdown,
	.cleanup = con_cleanup,
	.write = con_write,
	.put_char = con_put_char,
	.flush_chars = con_flush_chars,
	.write_room = con_write_room,
	.chars_in_buffer = con_chars_in_buffer,
	.ioctl = vt_ioctl,
	.compat_ioctl = vt_compat_ioctl,
	.throttle = con_throttle,
	.unthrottle = con_unthrottle,
	.stop = con_stop,
	.start = con_start,
	.resize = vt_resize,
};

ssize_t show_tty_active(struct device *dev, struct device_attribute *attr, char *buf)
{
	// Counts from 1: fg_console 0 prints "tty1". redraw_screen signals a change of this attribute,
	// so a program can wait for switches.
	return sprintf(buf, "tty%d\n", fg_console + 1);
}
DEVICE_ATTR_RO_NAMED(dev_attr_tty0_active, "active", show_tty_active);

constinit struct attribute *vt_dev_attrs[] = {
	&dev_attr_tty0_active.attr,
	nullptr,
};
constinit const struct attribute_group vt_dev_group = {
	.attrs = vt_dev_attrs,
};
constinit const struct attribute_group *vt_dev_groups[] = {
	&vt_dev_group,
	nullptr,
};

} /* namespace */

extern "C" int __init vty_init(const struct file_operations *console_fops)
{
	cdev_init(&vc0_cdev, console_fops);
	if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
	tty0dev = device_create_with_groups(tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr,
					    vt_dev_groups, "tty0");
	// Without the device, redraw_screen just skips its signal; the node's driver itself is
	// registered already.
	if (IS_ERR(tty0dev))
		tty0dev = nullptr;

	vcs_init();

	console_driver = tty_alloc_driver(MAX_NR_CONSOLES,
					  TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
	if (IS_ERR_OR_NULL(console_driver))
		panic("Couldn't allocate console driver\n");

	console_driver->name = "tty";
	// Together with minor_start this makes index 0 the device tty1 with minor 1; minor 0 was taken
	// above by tty0.
	console_driver->name_base = 1;
	console_driver->major = TTY_MAJOR;
	console_driver->minor_start = 1;
	console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
	console_driver->init_termios = tty_std_termios;
	if (default_utf8)
		console_driver->init_termios.c_iflag |= IUTF8;
	tty_set_operations(console_driver, &con_ops);
	if (tty_register_driver(console_driver))
		panic("Couldn't register console driver\n");
	kbd_init();
	console_map_init();
	return 0;
}

/* ---------------------------------------------------------------------------
 * Boot: the first console
 * ------------------------------------------------------------------------- */

extern struct console vt_console_driver;

static int __init con_init(void)
{
	const char *display_desc = nullptr;
	struct vc_data *vc;
	unsigned int currcons = 0;

	console_lock();

	// con_startup looks for the hardware and names it, or returns null. Without a display the boot
	// goes on with no virtual console and printable stays 0.
	if (conswitchp)
		display_desc = conswitchp->con_startup();
	if (!display_desc) {
		fg_console = 0;
		console_unlock();
		return 0;
	}

	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con_driver = &registered_con_driver[i];

		if (con_driver->con == nullptr) {
			con_driver->con = conswitchp;
			con_driver->desc = display_desc;
			// Without CON_DRIVER_FLAG_MODULE: do_unbind_con_driver refuses to unbind this driver,
			// and vt_bind takes it as the one whose consoles a new driver receives.
			con_driver->flag = CON_DRIVER_FLAG_INIT;
			con_driver->first = 0;
			con_driver->last = MAX_NR_CONSOLES - 1;
			con_driver->node = i;
			break;
		}
	}

	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		con_driver_map[i] = conswitchp;

	if (blankinterval) {
		blank_state = BLANK_NORMAL_WAIT;
		mod_timer(&console_timer, jiffies + blankinterval * HZ);
	}

	// Memory is requested without sleeping, because this runs very early in boot.
	vc = static_cast<struct vc_data *>(kzalloc(sizeof(struct vc_data), GFP_NOWAIT));
	if (!vc)
		goto nomem;
	vc_cons[currcons].d = vc;
	INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK);
	tty_port_init(&vc->port);
	visual_init(vc, currcons, 1);
	vc->vc_screenbuf = static_cast<unsigned short *>(kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT));
	if (!vc->vc_screenbuf) {
		visual_deinit(vc);
		tty_port_destroy(&vc->port);
		kfree(vc);
		vc_cons[currcons].d = nullptr;
		goto nomem;
	}
	/* A driver that keeps the boot screen shows it unchanged. */
	vc_init(vc, vc->vc_rows, vc->vc_cols, !vc->vc_sw->con_save_screen);

	fg_console = currcons;
	// vc_init already set an origin, but before this console was the displayed one. It is set
	// again now so that the driver can offer its own memory, whose boot text save_screen then
	// keeps.
	master_display_fg = vc;
	set_origin(vc);
	save_screen(vc);
	gotoxy(vc, vc->vc_x, vc->vc_y);
	// Erases from the cursor on, so boot text above it survives.
	csi_J(vc, 0);
	redraw_screen(vc, 0);
	pr_info("Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", display_desc,
		vc->vc_cols, vc->vc_rows);
	printable = 1;

	console_unlock();

	// Called with the console lock released, since registering a console takes that lock itself.
	register_console(&vt_console_driver);
	return 0;

nomem:
	fg_console = 0;
	console_unlock();
	pr_err("Console: no memory for the first virtual console\n");
	return -ENOMEM;
}
console_initcall(con_init);

/* ---------------------------------------------------------------------------
 * The kernel-message console "tty"
 * ------------------------------------------------------------------------- */

namespace {

/* 0: messages go to the foreground console; n: to console n (1-based). */
constinit int kmsg_con = 0;
DEFINE_SPINLOCK(printing_lock);

void vt_console_print(struct console *co, const char *b, unsigned int count)
{
	// By default the foreground console gets the text; a valid redirection replaces it below, and
	// one to an unallocated console is ignored.
	struct vc_data *vc = vc_cons[fg_console].d;
	const u16 *start;
	unsigned int start_x, cnt;
	int kmsg_console;

	if (!printable)
		return;
	/* A message arriving while another is drawn is dropped, not waited for. */
	if (!spin_trylock(&printing_lock))
		return;

	kmsg_console = vt_kmsg_redirect(-1);
	if (kmsg_console && vc_cons_allocated(kmsg_console - 1))
		vc = vc_cons[kmsg_console - 1].d;

	// Checked even when the text goes elsewhere: set_cursor and the drawing state assume a
	// foreground console.
	if (!vc_cons_allocated(fg_console))
		goto quit;
	if (vc_in_graphics(vc) && !vt_force_oops_output(vc))
		goto quit;

	if (con_is_fg(vc))
		hide_cursor(vc);

	// start, start_x and cnt describe the characters already in the image but not yet drawn, so
	// that a row is drawn in one call.
	start = cell(vc->vc_pos);
	start_x = vc->vc_x;
	cnt = 0;
	while (count--) {
		unsigned char c = static_cast<unsigned char>(*b++);

		// On 80 columns "abc" from column 78 puts a and b in columns 78 and 79, which sets
		// vc_need_wrap. At c the two are drawn, lf and cr move to the next row, and c lands in
		// column 0.
		if (c == '\n' || c == '\r' || c == '\b' || vc->vc_need_wrap) {
			// Must happen before the cursor moves or the screen scrolls: vc_y and start still
			// belong to the undrawn run here.
			if (cnt && con_is_visible(vc))
				vc->vc_sw->con_putcs(vc, start, static_cast<int>(cnt), vc->vc_y, start_x);
			cnt = 0;
			if (c == '\b') {
				bs(vc);
				start = cell(vc->vc_pos);
				start_x = vc->vc_x;
				continue;
			}
			if (c != '\r')
				lf(vc);
			cr(vc);
			start = cell(vc->vc_pos);
			start_x = vc->vc_x;
			// A control character is finished at this point. A character that merely caused the
			// wrap still has to be written.
			if (c == '\n' || c == '\r')
				continue;
		}
		scr_writew(static_cast<u16>((vc->vc_attr << 8) + c), cell(vc->vc_pos));
		notify_write(vc, c);
		cnt++;
		// In the last column the cursor stays put and the wrap is postponed, so a full row does
		// not scroll the screen until something follows it.
		if (vc->vc_x == vc->vc_cols - 1) {
			vc->vc_need_wrap = 1;
		} else {
			vc->vc_pos += 2;
			vc->vc_x++;
		}
	}
	if (cnt && con_is_visible(vc))
		vc->vc_sw->con_putcs(vc, start, static_cast<int>(cnt), vc->vc_y, start_x);
	set_cursor(vc);
	notify_update(vc);

quit:
	spin_unlock(&printing_lock);
}

// An index of 0 means whichever console is in the foreground; otherwise it counts from 1, so 3
// gives tty index 2.
struct tty_driver *vt_console_device(struct console *c, int *index)
{
	*index = c->index ? c->index - 1 : fg_console;
	return console_driver;
}

} /* namespace */

constinit struct console vt_console_driver = {
	.name = "tty",
	.write = vt_console_print,
	.read = nullptr,
	.device = vt_console_device,
	.unblank = unblank_screen,
	.setup = nullptr,
	.match = nullptr,
	.flags = CONSOLE_REPLAY,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

extern "C" int vt_kmsg_redirect(int new_target)
{
	// -1 just asks. Any other value is stored and the previous one returned in a single atomic
	// step, as vt_console_print reads it without a lock of its own against writers.
	if (new_target != -1)
		return AtomicRef(kmsg_con).exchange(new_target);
	return AtomicRef(kmsg_con).load();
}

/* ---------------------------------------------------------------------------
 * Debugger entry and exit
 * ------------------------------------------------------------------------- */

namespace {
// One set of saved values, so entries cannot be nested: a second con_debug_enter would overwrite
// the first.
constinit int saved_fg_console;
constinit int saved_last_console;
constinit int saved_want_console;
constinit int saved_vc_mode;
constinit int saved_console_blanked;
}

extern "C" int con_debug_enter(struct vc_data *vc)
{
	int ret = 0;

	saved_fg_console = fg_console;
	saved_last_console = last_console;
	saved_want_console = want_console;
	// The mode saved here is written back to the console in saved_fg_console, so vc has to be the
	// foreground console.
	saved_vc_mode = vc->vc_mode;
	saved_console_blanked = console_blanked;
	// Text mode and a cleared blanking mark let the ordinary drawing code work for the debugger,
	// whatever the console was doing.
	vc->vc_mode = KD_TEXT;
	console_blanked = 0;
	if (vc->vc_sw->con_debug_enter)
		ret = vc->vc_sw->con_debug_enter(vc);
	return ret;
}

extern "C" int con_debug_leave(void)
{
	struct vc_data *vc;
	int ret = 0;

	// Switches made in the debugger are undone in the variables alone; repainting is left to the
	// driver's con_debug_leave.
	fg_console = saved_fg_console;
	last_console = saved_last_console;
	want_console = saved_want_console;
	console_blanked = saved_console_blanked;
	vc = vc_cons[fg_console].d;
	if (!vc)
		return 0;
	vc->vc_mode = static_cast<unsigned char>(saved_vc_mode);
	if (vc->vc_sw->con_debug_leave)
		ret = vc->vc_sw->con_debug_leave(vc);
	return ret;
}

/* ---------------------------------------------------------------------------
 * The display-driver registry and binding
 * ------------------------------------------------------------------------- */

extern "C" int con_is_bound(const struct consw *csw)
{
	warn_console_unlocked();

	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (con_driver_map[i] == csw)
			return 1;
	return 0;
}

namespace {

extern const struct attribute_group *con_dev_groups[];

void vtconsole_init_device(struct con_driver *con)
{
	con->flag |= CON_DRIVER_FLAG_ATTR;
}

void vtconsole_deinit_device(struct con_driver *con)
{
	con->flag &= ~CON_DRIVER_FLAG_ATTR;
}

/* Creates the slot's "vtcon" device; a failure only costs the device. */
void vtconsole_create_device(struct con_driver *con_driver)
{
	con_driver->dev = device_create_with_groups(vtconsole_class, nullptr,
						    MKDEV(0, con_driver->node), con_driver,
						    con_dev_groups, "vtcon%i", con_driver->node);
	if (IS_ERR(con_driver->dev)) {
		pr_warn("Unable to create device for %s; errno = %ld\n", con_driver->desc,
			PTR_ERR(con_driver->dev));
		con_driver->dev = nullptr;
	} else {
		vtconsole_init_device(con_driver);
	}
}

int do_register_con_driver(const struct consw *csw, int first, int last)
{
	struct module *owner = csw->owner;
	struct con_driver *con_driver = nullptr;
	const char *desc;
	int i, retval;

	warn_console_unlocked();

	// Keeps the module loaded while its functions are called. It is given back at err on success
	// too, since lasting references are taken when consoles are bound.
	if (!try_module_get(owner))
		return -ENODEV;

	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		/* Registered already: it is bound again by the caller. */
		if (registered_con_driver[i].con == csw) {
			retval = 0;
			goto err;
		}
	}

	desc = csw->con_startup();
	if (!desc) {
		retval = -ENODEV;
		goto err;
	}

	// Remains the result when there is no free slot. A slot in the zombie state is passed over, as
	// its old device still bears the slot's number.
	retval = -EINVAL;
	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		con_driver = &registered_con_driver[i];
		if (con_driver->con == nullptr && !(con_driver->flag & CON_DRIVER_FLAG_ZOMBIE)) {
			con_driver->con = csw;
			con_driver->desc = desc;
			con_driver->node = i;
			con_driver->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
			con_driver->first = first;
			con_driver->last = last;
			retval = 0;
			break;
		}
	}
	if (retval)
		goto err;

	/* Before the class exists the class start-up creates the device. */
	if (vtconsole_class)
		vtconsole_create_device(con_driver);
err:
	module_put(owner);
	return retval;
}

int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	struct module *owner = csw->owner;
	const char *desc = nullptr;
	struct con_driver *con_driver = nullptr;
	// j is the last existing console that was bound again, used for the log line; k is the one on
	// display, repainted once at the end.
	int i, j = -1, k = -1, retval = -ENODEV;

	if (!try_module_get(owner))
		return -ENODEV;

	warn_console_unlocked();

	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		con_driver = &registered_con_driver[i];
		if (con_driver->con == csw) {
			desc = con_driver->desc;
			retval = 0;
			break;
		}
	}
	if (retval)
		goto err;

	// do_unbind_con_driver clears this flag when a driver loses its last console, so the hardware
	// is started again on the next bind.
	if (!(con_driver->flag & CON_DRIVER_FLAG_INIT)) {
		csw->con_startup();
		con_driver->flag |= CON_DRIVER_FLAG_INIT;
	}

	if (deflt) {
		if (conswitchp)
			module_put(conswitchp->owner);
		(void)try_module_get(owner);
		conswitchp = csw;
	}

	// The range asked for is cut to the registered one. If nothing remains the loop does not run,
	// and the result is still 0.
	if (first < con_driver->first)
		first = con_driver->first;
	if (last > con_driver->last)
		last = con_driver->last;

	for (i = first; i <= last; i++) {
		struct vc_data *vc = vc_cons[i].d;
		unsigned int old_was_color;

		// If the driver is already in this entry its reference is dropped before it is taken
		// again; the one taken at the top keeps the count above zero meanwhile.
		if (con_driver_map[i])
			module_put(con_driver_map[i]->owner);
		(void)try_module_get(owner);
		con_driver_map[i] = csw;

		// An unallocated console needs only the map entry: visual_init will use it when the
		// console is created.
		if (!vc || !vc->vc_sw)
			continue;

		j = i;
		if (con_is_visible(vc)) {
			k = i;
			// Has to precede con_deinit, which may take away the memory the picture is in. The
			// origin then points to the private buffer, so the saved text passes to the new
			// driver.
			save_screen(vc);
		}
		old_was_color = vc->vc_can_do_color;
		// con_deinit alone and not visual_deinit: visual_init drops the old driver's module
		// reference itself, and it would otherwise be dropped twice.
		vc->vc_sw->con_deinit(vc);
		vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
		visual_init(vc, i, 0);
		set_origin(vc);
		update_attr(vc);
		/* Colour and mono attribute bytes mean different things: start them afresh. */
		if (old_was_color != vc->vc_can_do_color)
			clear_buffer_attributes(vc);
	}

	pr_info("Console: switching ");
	if (!deflt)
		pr_cont("consoles %d-%d ", first + 1, last + 1);
	if (j >= 0) {
		struct vc_data *vc = vc_cons[j].d;

		pr_cont("to %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", desc,
			vc->vc_cols, vc->vc_rows);
		if (k >= 0)
			redraw_screen(vc_cons[k].d, 0);
	} else {
		pr_cont("to %s\n", desc);
	}
	retval = 0;
err:
	module_put(owner);
	return retval;
}

} /* namespace */

extern "C" int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	struct module *owner = csw->owner;
	const struct consw *defcsw = nullptr;
	struct con_driver *con_driver = nullptr, *con_back = nullptr;
	int i, retval = -ENODEV;

	if (!try_module_get(owner))
		return -ENODEV;

	warn_console_unlocked();

	/* Only a driver registered at run time can be unbound. */
	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		con_driver = &registered_con_driver[i];
		if (con_driver->con == csw && (con_driver->flag & CON_DRIVER_FLAG_MODULE)) {
			retval = 0;
			break;
		}
	}
	if (retval)
		goto err;

	/* The consoles fall back to the first other registered driver. */
	retval = -ENODEV;
	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		con_back = &registered_con_driver[i];
		if (con_back->con && con_back->con != csw) {
			defcsw = con_back->con;
			retval = 0;
			break;
		}
	}
	// The last driver cannot be unbound, since its consoles would have nowhere to go.
	if (retval)
		goto err;

	// Leaves with 0: a driver that serves no console is unbound already.
	if (!con_is_bound(csw))
		goto err;

	if (first < con_driver->first)
		first = con_driver->first;
	if (last > con_driver->last)
		last = con_driver->last;

	// The entries are emptied with their module references. The consoles themselves still use csw
	// until do_bind_con_driver moves them over at the end.
	for (i = first; i <= last; i++) {
		if (con_driver_map[i] == csw) {
			module_put(csw->owner);
			con_driver_map[i] = nullptr;
		}
	}

	// A fallback driver serving no console may have been shut down, so it is started before it
	// gets any.
	if (!con_is_bound(defcsw)) {
		const struct consw *defconsw = conswitchp;

		defcsw->con_startup();
		con_back->flag |= CON_DRIVER_FLAG_INIT;
		/* Starting a driver may make it the default: undo that. */
		conswitchp = defconsw;
	}

	// Computed from the emptied map: with no console left, csw needs con_startup before its next
	// use.
	if (!con_is_bound(csw))
		con_driver->flag &= ~CON_DRIVER_FLAG_INIT;

	do_bind_con_driver(defcsw, first, last, deflt);
err:
	module_put(owner);
	return retval;
}

extern "C" int do_take_over_console(const struct consw *csw, int first, int last, int deflt)
{
	int err = do_register_con_driver(csw, first, last);

	// An already registered driver also returns 0 and is simply bound again.
	if (!err)
		do_bind_con_driver(csw, first, last, deflt);
	return err;
}

extern "C" int do_unregister_con_driver(const struct consw *csw)
{
	warn_console_unlocked();

	// A driver must first lose its consoles, and then the default role, before its slot is given
	// up; both would leave pointers to it.
	if (con_is_bound(csw))
		return -EBUSY;
	if (csw == conswitchp)
		return -EINVAL;

	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con_driver = &registered_con_driver[i];

		if (con_driver->con == csw) {
			/* The device goes later, without the console lock (see below). */
			con_driver->con = nullptr;
			// Overwrites the other flags and blocks the slot for new drivers until the queued work
			// has removed the device.
			con_driver->flag = CON_DRIVER_FLAG_ZOMBIE;
			schedule_work(&con_driver_unregister_work);
			return 0;
		}
	}
	return -ENODEV;
}

extern "C" void give_up_console(const struct consw *csw)
{
	console_lock();
	do_unregister_con_driver(csw);
	console_unlock();
}

namespace {

/*
 * Removes the devices of unregistered drivers. Writing "bind" takes the
 * sysfs locks before the console lock, so the device is removed with the
 * console lock dropped.
 */
void con_driver_unregister_callback(struct work_struct *ignored)
{
	console_lock();
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con_driver = &registered_con_driver[i];
		struct device *dev;

		if (!(con_driver->flag & CON_DRIVER_FLAG_ZOMBIE))
			continue;

		dev = con_driver->dev;
		con_driver->dev = nullptr;
		// The slot cannot be taken while the lock is dropped, as its zombie flag is still set; it
		// is cleared below once the device is gone.
		console_unlock();

		vtconsole_deinit_device(con_driver);
		if (dev)
			device_unregister(dev);

		console_lock();
		// These two checks report a slot that was filled or altered during that gap, which the
		// flag is there to prevent.
		if (WARN_ON_ONCE(con_driver->con))
			con_driver->con = nullptr;
		con_driver->desc = nullptr;
		con_driver->node = 0;
		WARN_ON_ONCE(con_driver->flag != CON_DRIVER_FLAG_ZOMBIE);
		con_driver->flag = 0;
		con_driver->first = 0;
		con_driver->last = 0;
	}
	console_unlock();
}

/* Binds every run of consoles the built-in driver serves within the slot's range. */
void vt_bind(struct con_driver *con)
{
	const struct consw *defcsw = nullptr, *csw;
	int i, first, last;

	if (!con->con || !(con->flag & CON_DRIVER_FLAG_MODULE))
		return;
	csw = con->con;

	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con_driver = &registered_con_driver[i];

		if (con_driver->con && !(con_driver->flag & CON_DRIVER_FLAG_MODULE)) {
			defcsw = con_driver->con;
			break;
		}
	}
	if (!defcsw)
		return;

	// Each pass finds one unbroken run. If the built-in driver serves consoles 2 to 5 and 8 to 9,
	// the first pass binds 2 to 5; they no longer match, so the second finds 8 to 9 and the third
	// ends the loop.
	for (;;) {
		first = last = -1;
		for (i = con->first; i <= con->last; i++) {
			if (con_driver_map[i] == defcsw) {
				if (first == -1)
					first = i;
				last = i;
			} else if (first != -1) {
				break;
			}
		}
		if (first == -1)
			break;
		/* A failed bind leaves the run as it was: stop rather than try it forever. */
		if (do_bind_con_driver(csw, first, last,
				       first == 0 && last == MAX_NR_CONSOLES - 1))
			break;
	}
}

void vt_unbind(struct con_driver *con)
{
	const struct consw *csw;
	int i, first, last;

	if (!con->con || !(con->flag & CON_DRIVER_FLAG_MODULE))
		return;
	csw = con->con;

	// Works run by run as vt_bind does. Each successful call takes csw out of its entries, so the
	// search comes to an end. A run covering all consoles also gives the default role to the
	// fallback driver.
	for (;;) {
		first = last = -1;
		for (i = con->first; i <= con->last; i++) {
			if (con_driver_map[i] == csw) {
				if (first == -1)
					first = i;
				last = i;
			} else if (first != -1) {
				break;
			}
		}
		if (first == -1)
			break;
		if (do_unbind_con_driver(csw, first, last,
					 first == 0 && last == MAX_NR_CONSOLES - 1))
			break;
	}
}

ssize_t store_bind(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct con_driver *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
	// Base 0 accepts decimal, octal and hexadecimal; text that is not a number reads as 0 and
	// unbinds.
	unsigned long bind = simple_strtoul(buf, nullptr, 0);

	console_lock();
	if (bind)
		vt_bind(con);
	else
		vt_unbind(con);
	console_unlock();
	// The whole input counts as consumed whatever the binding did. Reading the attribute shows the
	// actual state.
	return static_cast<ssize_t>(count);
}

ssize_t show_bind(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct con_driver *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
	int bind;

	console_lock();
	bind = con_is_bound(con->con);
	console_unlock();
	return sprintf(buf, "%i\n", bind);
}

ssize_t show_name(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct con_driver *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));

	// "(M)" marks a driver registered at run time, "(S)" the one set up at boot by con_init, which
	// cannot be unbound.
	return sprintf(buf, "%s %s\n", (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)",
		       con->desc);
}

DEVICE_ATTR(bind, 0644, show_bind, store_bind);
DEVICE_ATTR(name, 0444, show_name, nullptr);

constinit struct attribute *con_dev_attrs[] = {
	&dev_attr_bind.attr,
	&dev_attr_name.attr,
	nullptr,
};
constinit const struct attribute_group con_dev_group = {
	.attrs = con_dev_attrs,
};
constinit const struct attribute_group *con_dev_groups[] = {
	&con_dev_group,
	nullptr,
};

int __init vtconsole_class_init(void)
{
	struct class_ *cls = class_create(THIS_MODULE, "vtconsole");

	if (IS_ERR(cls)) {
		pr_warn("Unable to create vt console class; errno = %ld\n", PTR_ERR(cls));
		// Without the class only the sysfs controls are lost, so the boot is not held up by an
		// error.
		return 0;
	}

	// The pointer is set and the waiting drivers are served under one hold of the lock. A driver
	// registering at the same time is thus either found by this loop or sees the class and creates
	// its own device.
	console_lock();
	vtconsole_class = cls;
	/* The boot driver registered before the class existed. */
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con = &registered_con_driver[i];

		if (con->con && !con->dev)
			vtconsole_create_device(con);
	}
	console_unlock();
	return 0;
}

} /* namespace */

postcore_initcall(vtconsole_class_init);
