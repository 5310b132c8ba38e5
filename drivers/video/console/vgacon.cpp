/*
 * The text console of PC display adapters (MDA, CGA, EGA, VGA).
 *
 * The foreground console's image lives in the adapter's text window: the
 * virtual-terminal layer writes cells straight into video memory, so the
 * drawing operations have nothing to do. What this driver does is move the
 * display start (hardware scrolling and scroll-back over what the window
 * still holds), shape and place the cursor, load fonts into plane 2, set the
 * 16-colour palette, blank the screen three ways and reprogram the CRT
 * controller for other text sizes.
 *
 * Every index/data register sequence runs under vga_lock with interrupts
 * off: the cursor and the display start may be moved from any context.
 */
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/screen_info.h>
#include <varno/spinlock.h>
#include <varno/vt_buffer.h>
#include <varno/vt_kern.h>
#include <uapi/varno/kd.h>
#include <asm/io.h>
#include <asm/page.h>

#include "vgacon_internal.h"

namespace {

/* Adapter registers. */
constexpr u16 VGA_ATT_W = 0x3C0;	/* attribute controller index and data */
constexpr u16 VGA_MIS_W = 0x3C2;	/* miscellaneous output, write */
constexpr u16 VGA_SEQ_I = 0x3C4;	/* sequencer index; data is the next port */
constexpr u16 VGA_SEQ_D = 0x3C5;
constexpr u16 VGA_PEL_MSK = 0x3C6;	/* DAC mask */
constexpr u16 VGA_PEL_IW = 0x3C8;	/* DAC write index */
constexpr u16 VGA_PEL_D = 0x3C9;	/* DAC data */
constexpr u16 VGA_MIS_R = 0x3CC;	/* miscellaneous output, read */
constexpr u16 VGA_GFX_I = 0x3CE;	/* graphics controller index */
constexpr u16 VGA_IS1_RC = 0x3DA;	/* input status 1, colour */

constexpr u8 VGA_CRTC_H_TOTAL = 0x00;
constexpr u8 VGA_CRTC_H_DISP = 0x01;
constexpr u8 VGA_CRTC_H_SYNC_START = 0x04;
constexpr u8 VGA_CRTC_H_SYNC_END = 0x05;
constexpr u8 VGA_CRTC_OVERFLOW = 0x07;
constexpr u8 VGA_CRTC_MAX_SCAN = 0x09;
constexpr u8 VGA_CRTC_CURSOR_START = 0x0A;
constexpr u8 VGA_CRTC_CURSOR_END = 0x0B;
constexpr u8 VGA_CRTC_START_HI = 0x0C;
constexpr u8 VGA_CRTC_CURSOR_HI = 0x0E;
constexpr u8 VGA_CRTC_V_SYNC_START = 0x10;
constexpr u8 VGA_CRTC_V_SYNC_END = 0x11;
constexpr u8 VGA_CRTC_V_DISP_END = 0x12;
constexpr u8 VGA_CRTC_OFFSET = 0x13;
constexpr u8 VGA_CRTC_MODE = 0x17;
constexpr u8 VGA_SEQ_CLOCK_MODE = 0x01;
constexpr u8 VGA_ATC_PLANE_ENABLE = 0x12;
constexpr u8 VGA_AR_ENABLE_DISPLAY = 0x20;

constexpr unsigned int VGA_FONTWIDTH = 8;
constexpr unsigned long VGA_FONT_WINDOW = 0xA0000;
constexpr unsigned int FONT_BYTES_256 = 0x2000;	/* 256 glyphs, 32 bytes apart */
// A space with attribute 0, black on black.
constexpr u16 BLANK = 0x0020;

// Bit flags. vgacon_blank passes blank - 1, so levels 2, 3 and 4 suspend vertical sync, horizontal
// sync and both.
constexpr int VESA_VSYNC_SUSPEND = 1;
constexpr int VESA_HSYNC_SUSPEND = 2;

/* Fonts loaded with this flag keep the text size. */
constexpr unsigned int FONT_FLAG_DONT_RECALC = 1;

DEFINE_RAW_SPINLOCK(vga_lock);

// Last cursor shape sent to the adapter, so that vgacon_set_cursor_size can skip the slow port
// accesses. vgacon_adjust_height zeroes both to force a rewrite.
int cursor_size_lastfrom;
int cursor_size_lastto;
// Pixel size last programmed. vgacon_switch compares the incoming console with it to decide
// whether the CRT controller needs a new setup.
unsigned int vgacon_xres;
unsigned int vgacon_yres;
int vga_can_do_color;
int vgacon_text_mode_force;
// The shared Unicode map and the number of consoles that point at it: vgacon_init counts up,
// vgacon_deinit counts down and frees the map at zero.
struct uni_pagedir *vgacon_uni_pagedir;
int vgacon_refcount;

/* Registers saved for power-saving blanking, restored on unblank. */
struct {
	u8 SeqCtrlIndex;
	u8 CrtCtrlIndex;
	u8 CrtMiscIO;
	u8 HorizontalTotal;
	u8 HorizDisplayEnd;
	u8 StartHorizRetrace;
	u8 EndHorizRetrace;
	u8 Overflow;
	u8 StartVertRetrace;
	u8 EndVertRetrace;
	u8 ModeControl;
	u8 ClockingMode;
} vga_state;

/* One register of an index/data pair, as a single 16-bit write to the index port. */
inline void vga_wreg(u16 port, u8 reg, u8 val)
{
	// The low byte goes to the index port and the high byte to the data port after it: register
	// 0x02 with value 0x04 is written as 0x0402.
	outw(static_cast<u16>(val << 8 | reg), port);
}

inline u8 vga_rcrtc(u8 reg)
{
	outb(reg, vga_video_port_reg);
	return inb(vga_video_port_val);
}

inline void vga_wcrtc(u8 reg, u8 val)
{
	outb(reg, vga_video_port_reg);
	outb(val, vga_video_port_val);
}

/* A 16-bit CRT controller value (display start, cursor) in the register pair reg, reg + 1. */
void write_vga(u8 reg, unsigned int val)
{
	RawSpinLockIrqSave guard(vga_lock);
	vga_wreg(vga_video_port_reg, reg, static_cast<u8>(val >> 8));
	vga_wreg(vga_video_port_reg, static_cast<u8>(reg + 1), static_cast<u8>(val));
}

void vga_set_mem_top(struct vc_data *c)
{
	// The controller counts character cells, not bytes, hence the division by 2: one 80-column row
	// down is 160 bytes but a start address of 80.
	write_vga(VGA_CRTC_START_HI, static_cast<unsigned int>((c->vc_visible_origin - vga_vram_base) / 2));
}

u16 *vram(unsigned long addr)
{
	return reinterpret_cast<u16 *>(addr);
}

/*
 * Scroll-back: the view moves over what the window still holds above the
 * origin, circularly once the window has wrapped.
 */
int vgacon_scrolldelta(struct vc_data *c, int lines)
{
	// Zero lines ends scroll-back: the view returns to the live screen.
	if (!lines) {
		c->vc_visible_origin = c->vc_origin;
		vga_set_mem_top(c);
		return 0;
	}
	long margin = c->vc_size_row * 4;
	long ul, we;
	// After a wrap, older text lies between the end of the live screen and the old origin. That
	// region is used as a ring: ul is its oldest byte and we its length. Without enough old text
	// beyond the screen, the view runs from the start of the window only.
	if (vga_rolled_over > (c->vc_scr_end - vga_vram_base) + margin) {
		ul = static_cast<long>(c->vc_scr_end - vga_vram_base);
		we = vga_rolled_over + c->vc_size_row;
	} else {
		ul = 0;
		we = vga_vram_size;
	}
	// p is the view and st the live screen, both as distances from the oldest text. Just after a
	// wrap at 28640 with 80x25 cells, ul is 4000, we is 28800 and st is 24800, which is 155 rows
	// of history. Adding we before the modulo keeps the operand from going negative.
	long p = (static_cast<long>(c->vc_visible_origin - vga_vram_base) - ul + we) % we +
		 static_cast<long>(lines) * c->vc_size_row;
	long st = (static_cast<long>(c->vc_origin - vga_vram_base) - ul + we) % we;
	// The margin of four rows snaps the view to either end when it comes close. With under eight
	// rows of history the two snap zones would meet, so the margin is dropped.
	if (st < 2 * margin)
		margin = 0;
	if (p < margin)
		p = 0;
	// In the example, -3 lines gives p = 24320, above 24800 - 640, so the view snaps back to the
	// live screen; -10 lines gives 23200 and stays.
	if (p > st - margin)
		p = st;
	// Turns the ring distance back into an address: 23200 + 4000 is byte 27200 of the window.
	c->vc_visible_origin = vga_vram_base + (p + ul) % we;
	vga_set_mem_top(c);
	return 0;
}

void vgacon_restore_screen(struct vc_data *c)
{
	// The test avoids port accesses when the view is already on the live screen, which matters
	// since each cursor update and hardware scroll comes through here.
	if (c->vc_origin != c->vc_visible_origin)
		vgacon_scrolldelta(c, 0);
}

const char *vgacon_startup(void)
{
	struct vgacon_adapter a;
	// On failure the adapter description is not used; control goes to the dummy console, which
	// then also supplies the returned description.
	if (vgacon_classify(&screen_info, &a))
		goto no_vga;

	vga_video_num_lines = screen_info.orig_video_lines;
	vga_video_num_columns = screen_info.orig_video_cols;
	vga_video_type = a.type;
	vga_vram_size = a.size;
	vga_video_port_reg = a.port_reg;
	vga_video_port_val = static_cast<u16>(a.port_reg + 1);
	vga_can_do_color = a.type == VIDEO_TYPE_CGA || a.type >= VIDEO_TYPE_EGAC;

	/* The port regions are bookkeeping; another owner does not stop us. */
	switch (a.type) {
	case VIDEO_TYPE_EGAM:
		__request_region(&ioport_resource, 0x3B0, 16, "ega", 0);
		break;
	case VIDEO_TYPE_MDA:
		__request_region(&ioport_resource, 0x3B0, 12, "mda", 0);
		__request_region(&ioport_resource, 0x3BF, 1, "mda", 0);
		break;
	case VIDEO_TYPE_EGAC:
		__request_region(&ioport_resource, 0x3C0, 32, "ega", 0);
		break;
	case VIDEO_TYPE_VGAC:
		__request_region(&ioport_resource, 0x3C0, 32, "vga+", 0);
		/* Palette register i selects DAC entry i; then the DAC gets the console colours. */
		for (int i = 0; i < 16; i++) {
			// Reading the status port resets the attribute controller's flip-flop, so that the
			// next two writes to its single port are taken as index and then data.
			inb_p(VGA_IS1_RC);
			outb_p(static_cast<u8>(i), VGA_ATT_W);
			outb_p(static_cast<u8>(i), VGA_ATT_W);
		}
		// The indices written above had bit 5 clear, which cuts the palette off from the display;
		// this turns the picture back on.
		outb_p(VGA_AR_ENABLE_DISPLAY, VGA_ATT_W);
		for (int i = 0; i < 16; i++) {
			outb_p(color_table[i], VGA_PEL_IW);
			outb_p(default_red[i], VGA_PEL_D);
			outb_p(default_grn[i], VGA_PEL_D);
			outb_p(default_blu[i], VGA_PEL_D);
		}
		break;
	default: /* CGA */
		__request_region(&ioport_resource, 0x3D4, 2, "cga", 0);
		break;
	}

	vga_vram_base = reinterpret_cast<unsigned long>(__va(a.phys));
	vga_vram_end = vga_vram_base + vga_vram_size;

	{
		/* Is there memory behind the window at all? */
		u16 *p = vram(vga_vram_base);
		// The two cells are saved because the window may hold the firmware's text, and are put
		// back before the result is judged.
		u16 saved1 = scr_readw(p), saved2 = scr_readw(p + 1);
		bool ok = true;
		scr_writew(0xAA55, p);
		scr_writew(0x55AA, p + 1);
		if (scr_readw(p) != 0xAA55 || scr_readw(p + 1) != 0x55AA)
			ok = false;
		// The second pass swaps the patterns, so each bit of both cells is tested as 0 and as 1;
		// one pass could match by chance on a floating bus.
		scr_writew(0x55AA, p);
		scr_writew(0xAA55, p + 1);
		if (scr_readw(p) != 0x55AA || scr_readw(p + 1) != 0xAA55)
			ok = false;
		scr_writew(saved1, p);
		scr_writew(saved2, p + 1);
		if (!ok)
			goto no_vga;
	}

	// From EGA on the font height comes from the firmware. Older adapters have fixed character
	// heights from vgacon_classify, no hardware scrolling and no scan line count.
	if (vga_video_type >= VIDEO_TYPE_EGAM) {
		vga_hardscroll_enabled = vga_hardscroll_user_enable;
		vga_default_font_height = screen_info.orig_video_points;
		vga_video_font_height = screen_info.orig_video_points;
		vga_scan_lines = vga_video_font_height * vga_video_num_lines;
	} else {
		vga_hardscroll_enabled = 0;
		vga_default_font_height = a.font_height;
		vga_video_font_height = a.font_height;
		vga_scan_lines = 0;
	}
	vgacon_xres = screen_info.orig_video_cols * VGA_FONTWIDTH;
	vgacon_yres = vga_scan_lines;
	vga_init_done = 1;
	return a.desc;

no_vga:
	conswitchp = &dummy_con;
	return conswitchp->con_startup();
}

void vgacon_init(struct vc_data *c, int init)
{
	c->vc_can_do_color = vga_can_do_color;
	// During initialisation the size is set directly; a console that already exists has to go
	// through vc_resize so that its buffer follows.
	if (init) {
		c->vc_cols = vga_video_num_columns;
		c->vc_rows = vga_video_num_lines;
	} else {
		vc_resize(c, vga_video_num_columns, vga_video_num_lines);
	}
	c->vc_scan_lines = vga_scan_lines;
	c->vc_font.height = vga_video_font_height;
	c->vc_complement_mask = 0x7700;
	if (vga_512_chars)
		c->vc_hi_font_mask = 0x0800;

	/* All consoles on this driver share one Unicode map. */
	struct uni_pagedir *p = *c->vc_uni_pagedir_loc;
	// Counted once per console: a second init finds the pointer already on the shared map and
	// leaves the reference count alone.
	if (c->vc_uni_pagedir_loc != &vgacon_uni_pagedir) {
		con_free_unimap(c);
		c->vc_uni_pagedir_loc = &vgacon_uni_pagedir;
		vgacon_refcount++;
	}
	// p tells whether this console had a map before the switch; only then does an empty shared map
	// get the default one.
	if (!vgacon_uni_pagedir && p)
		con_set_default_unimap(c);

	// -1 means that nobody has chosen yet, so the firmware's flag decides.
	if (global_cursor_default == -1)
		global_cursor_default = !(screen_info.flags & VIDEO_FLAGS_NOCURSOR);
}

void vgacon_deinit(struct vc_data *c)
{
	// The next driver should find the display start at the beginning of the window, not where
	// hardware scrolling left it.
	if (con_is_visible(c)) {
		c->vc_visible_origin = vga_vram_base;
		vga_set_mem_top(c);
	}
	if (!--vgacon_refcount)
		con_free_unimap(c);
	// The console goes back to a map pointer of its own only after its reference to the shared map
	// has been dropped.
	c->vc_uni_pagedir_loc = &c->vc_uni_pagedir;
	con_set_default_unimap(c);
}

/* The cells are already in video memory. */
void vgacon_clear(struct vc_data *, int, int, int, int) {}
void vgacon_putc(struct vc_data *, int, int, int) {}
void vgacon_putcs(struct vc_data *, const unsigned short *, int, int, int) {}

void vgacon_set_cursor_size(int from, int to)
{
	if (from == cursor_size_lastfrom && to == cursor_size_lastto)
		return;
	cursor_size_lastfrom = from;
	cursor_size_lastto = to;

	RawSpinLockIrqSave guard(vga_lock);
	u8 curs = 0, cure = 0;
	// Only VGA reads these registers back. There the bits outside the scan line fields are kept;
	// on older adapters they are written as 0.
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		curs = vga_rcrtc(VGA_CRTC_CURSOR_START);
		cure = vga_rcrtc(VGA_CRTC_CURSOR_END);
	}
	curs = static_cast<u8>((curs & 0xc0) | from);
	cure = static_cast<u8>((cure & 0xe0) | to);
	vga_wcrtc(VGA_CRTC_CURSOR_START, curs);
	vga_wcrtc(VGA_CRTC_CURSOR_END, cure);
}

void vgacon_cursor(struct vc_data *c, int mode)
{
	if (c->vc_mode != KD_TEXT)
		return;
	// A view left in scroll-back would not show the cursor, so cursor updates first return to the
	// live screen.
	vgacon_restore_screen(c);

	/* On VGA a start after the end hides the cursor; older adapters need 31/31. */
	const int off_end = vga_video_type >= VIDEO_TYPE_VGAC ? 30 : 31;
	const int h = static_cast<int>(c->vc_font.height);
	const int e = h < 10 ? h - 1 : h - 2;
	switch (mode) {
	case CM_ERASE:
		write_vga(VGA_CRTC_CURSOR_HI, static_cast<unsigned int>((c->vc_pos - vga_vram_base) / 2));
		vgacon_set_cursor_size(31, off_end);
		break;
	case CM_MOVE:
	case CM_DRAW:
		write_vga(VGA_CRTC_CURSOR_HI, static_cast<unsigned int>((c->vc_pos - vga_vram_base) / 2));
		switch (c->vc_cursor_type & CUR_HWMASK) {
		case CUR_UNDERLINE:
			vgacon_set_cursor_size(h - (h < 10 ? 2 : 3), e);
			break;
		case CUR_TWO_THIRDS:
			vgacon_set_cursor_size(h / 3, e);
			break;
		case CUR_LOWER_THIRD:
			vgacon_set_cursor_size(2 * h / 3, e);
			break;
		case CUR_LOWER_HALF:
			vgacon_set_cursor_size(h / 2, e);
			break;
		case CUR_NONE:
			vgacon_set_cursor_size(31, off_end);
			break;
		default:
			vgacon_set_cursor_size(1, h);
			break;
		}
		break;
	}
}

/* Programs a text size of width x height cells into the CRT controller. */
void vgacon_doresize(struct vc_data *c, unsigned int width, unsigned int height)
{
	unsigned int scanlines = height * c->vc_font.height;
	u8 scanlines_lo = 0, r7 = 0, vsync_end = 0;

	RawSpinLockIrqSave guard(vga_lock);
	vgacon_xres = width * VGA_FONTWIDTH;
	vgacon_yres = height * c->vc_font.height;
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		// The vertical registers count scan lines of the monitor, not of the font, so double
		// scanning doubles the number; the mode bit tested next makes the counter step every
		// second line and halves it.
		if (vga_rcrtc(VGA_CRTC_MAX_SCAN) & 0x80)
			scanlines <<= 1;	/* double scan */
		if (vga_rcrtc(VGA_CRTC_MODE) & 0x04)
			scanlines >>= 1;
		// The register holds the last displayed line. 25 rows of 16 lines give 399, or 0x18f: 0x8f
		// goes into the low register and bit 8 into bit 1 of the overflow register. Bit 9 has its
		// place in bit 6, so ~0x42 clears both first.
		scanlines -= 1;
		scanlines_lo = static_cast<u8>(scanlines);
		r7 = vga_rcrtc(VGA_CRTC_OVERFLOW) & ~0x42;
		if (scanlines & 0x100)
			r7 |= 0x02;
		if (scanlines & 0x200)
			r7 |= 0x40;
		/* Registers 0-7 are write-protected while bit 7 of the vertical sync end is set. */
		vsync_end = vga_rcrtc(VGA_CRTC_V_SYNC_END);
		vga_wcrtc(VGA_CRTC_V_SYNC_END, vsync_end & ~0x80);
	}
	// Horizontal display end is register 1 and so needs the protection lifted above, as does the
	// overflow register below.
	vga_wcrtc(VGA_CRTC_H_DISP, static_cast<u8>(width - 1));
	// The row offset counts units of two cells, which is why the callers accept even widths only.
	vga_wcrtc(VGA_CRTC_OFFSET, static_cast<u8>(width >> 1));
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		vga_wcrtc(VGA_CRTC_V_DISP_END, scanlines_lo);
		vga_wcrtc(VGA_CRTC_OVERFLOW, r7);
		// Written last, since it puts the write protection back as it was.
		vga_wcrtc(VGA_CRTC_V_SYNC_END, vsync_end);
	}
}

int vgacon_switch(struct vc_data *c)
{
	unsigned int x = c->vc_cols * VGA_FONTWIDTH;
	unsigned int y = c->vc_rows * c->vc_font.height;
	// Rows that fit the boot mode's scan lines with this font: 25 rows of 16 lines hold 50 rows of
	// an 8-line font.
	unsigned int rows = screen_info.orig_video_lines * vga_default_font_height / c->vc_font.height;

	vga_video_num_columns = c->vc_cols;
	vga_video_num_lines = c->vc_rows;
	if (!vga_is_gfx) {
		// While a program owns the screen in graphics mode, video memory is not touched. The copy
		// is capped at the window size because a console may be larger than the window.
		scr_memcpyw(vram(c->vc_origin), c->vc_screenbuf, min(c->vc_screenbuf_size, vga_vram_size));
		if ((vgacon_xres != x || vgacon_yres != y) && !(vga_video_num_columns % 2) &&
		    vga_video_num_columns <= screen_info.orig_video_cols && vga_video_num_lines <= rows)
			vgacon_doresize(c, c->vc_cols, c->vc_rows);
	}
	return 0;
}

void vga_set_palette(struct vc_data *vc, const unsigned char *table)
{
	// Opens the DAC mask so that all colour index bits take part in the lookup.
	outb(0xff, VGA_PEL_MSK);
	for (int i = 0, j = 0; i < 16; i++) {
		outb(table[i], VGA_PEL_IW);
		// The console palette has 8 bits a component and the DAC takes 6, so 0xaa goes out as
		// 0x2a. After the index is set, the DAC expects red, green and blue in that order.
		outb(static_cast<u8>(vc->vc_palette[j++] >> 2), VGA_PEL_D);
		outb(static_cast<u8>(vc->vc_palette[j++] >> 2), VGA_PEL_D);
		outb(static_cast<u8>(vc->vc_palette[j++] >> 2), VGA_PEL_D);
	}
}

int vgacon_set_palette(struct vc_data *vc, const unsigned char *table)
{
	// While the palette is blanked the new colours stay in vc_palette; the unblank path in
	// vgacon_blank loads them.
	if (vga_video_type != VIDEO_TYPE_VGAC || vga_palette_blanked || !con_is_visible(vc))
		return 0;
	vga_set_palette(vc, table);
	return 0;
}

void vga_vesa_blank(int mode)
{
	// Saved only on the way from unblanked to blanked. Moving on to a deeper level must not
	// overwrite the saved state with the already suspended values.
	if (!vga_vesa_blanked) {
		{
			RawSpinLockIrq guard(vga_lock);
			vga_state.SeqCtrlIndex = inb_p(VGA_SEQ_I);
			vga_state.CrtCtrlIndex = inb_p(vga_video_port_reg);
			vga_state.CrtMiscIO = inb_p(VGA_MIS_R);
		}
		vga_state.HorizontalTotal = vga_rcrtc(VGA_CRTC_H_TOTAL);
		vga_state.HorizDisplayEnd = vga_rcrtc(VGA_CRTC_H_DISP);
		vga_state.StartHorizRetrace = vga_rcrtc(VGA_CRTC_H_SYNC_START);
		vga_state.EndHorizRetrace = vga_rcrtc(VGA_CRTC_H_SYNC_END);
		vga_state.Overflow = vga_rcrtc(VGA_CRTC_OVERFLOW);
		vga_state.StartVertRetrace = vga_rcrtc(VGA_CRTC_V_SYNC_START);
		vga_state.EndVertRetrace = vga_rcrtc(VGA_CRTC_V_SYNC_END);
		vga_state.ModeControl = vga_rcrtc(VGA_CRTC_MODE);
		outb_p(VGA_SEQ_CLOCK_MODE, VGA_SEQ_I);
		vga_state.ClockingMode = inb_p(VGA_SEQ_D);
	}

	RawSpinLockIrq guard(vga_lock);
	vga_wreg(VGA_SEQ_I, VGA_SEQ_CLOCK_MODE, vga_state.ClockingMode | 0x20);	/* screen off */
	if (vga_state.CrtMiscIO & 0x80)
		outb_p(vga_state.CrtMiscIO & 0xef, VGA_MIS_W);
	// The sync pulse is stopped by moving its start to the largest value, out of reach of the
	// counter. The value for the sync end register also has bit 7 clear, which lets the overflow
	// register be written next; 0x84 sets the high bits of the start there.
	if (mode & VESA_VSYNC_SUSPEND) {
		vga_wcrtc(VGA_CRTC_V_SYNC_START, 0xff);
		vga_wcrtc(VGA_CRTC_V_SYNC_END, 0x40);
		vga_wcrtc(VGA_CRTC_OVERFLOW, vga_state.Overflow | 0x84);
	}
	if (mode & VESA_HSYNC_SUSPEND) {
		vga_wcrtc(VGA_CRTC_H_SYNC_START, 0xff);
		vga_wcrtc(VGA_CRTC_H_SYNC_END, 0x00);
	}
	// The index registers are put back as found, in case other code was between selecting a
	// register and using it.
	outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
	outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
}

void vga_vesa_unblank(void)
{
	RawSpinLockIrq guard(vga_lock);
	outb_p(vga_state.CrtMiscIO, VGA_MIS_W);
	// Registers 0 to 7 come before the vertical sync end, whose saved value may turn their write
	// protection on again.
	vga_wcrtc(VGA_CRTC_H_TOTAL, vga_state.HorizontalTotal);
	vga_wcrtc(VGA_CRTC_H_DISP, vga_state.HorizDisplayEnd);
	vga_wcrtc(VGA_CRTC_H_SYNC_START, vga_state.StartHorizRetrace);
	vga_wcrtc(VGA_CRTC_H_SYNC_END, vga_state.EndHorizRetrace);
	vga_wcrtc(VGA_CRTC_OVERFLOW, vga_state.Overflow);
	vga_wcrtc(VGA_CRTC_V_SYNC_START, vga_state.StartVertRetrace);
	vga_wcrtc(VGA_CRTC_V_SYNC_END, vga_state.EndVertRetrace);
	vga_wcrtc(VGA_CRTC_MODE, vga_state.ModeControl);
	vga_wreg(VGA_SEQ_I, VGA_SEQ_CLOCK_MODE, vga_state.ClockingMode);
	outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
	outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
}

void vga_pal_blank(void)
{
	// Only the DAC entries are set to black. The cells in video memory are untouched, so
	// unblanking needs just a new palette and no redraw.
	outb_p(0xff, VGA_PEL_MSK);
	for (int i = 0; i < 16; i++) {
		outb_p(static_cast<u8>(i), VGA_PEL_IW);
		outb_p(0, VGA_PEL_D);
		outb_p(0, VGA_PEL_D);
		outb_p(0, VGA_PEL_D);
	}
}

int vgacon_set_origin(struct vc_data *c);

int vgacon_blank(struct vc_data *c, int blank, int mode_switch)
{
	switch (blank) {
	case 0:
		// Both kinds of blanking can be active at once, so the sync signals are restored before
		// the palette is looked at.
		if (vga_vesa_blanked) {
			vga_vesa_unblank();
			vga_vesa_blanked = 0;
		}
		if (vga_palette_blanked) {
			vga_set_palette(c, color_table);
			vga_palette_blanked = 0;
			// The text was never erased, so the layer need not redraw.
			return 0;
		}
		vga_is_gfx = 0;
		return 1;	/* the layer redraws the screen */
	case 1:
	case -1:
		// A plain blank on VGA blacks out the palette. A switch to graphics, or an adapter that is
		// not VGA, has the cells erased instead.
		if (!mode_switch && vga_video_type == VIDEO_TYPE_VGAC) {
			vga_pal_blank();
			vga_palette_blanked = 1;
			return 0;
		}
		// Moves the display to the start of the window first, so that the cells cleared next are
		// the ones shown.
		vgacon_set_origin(c);
		scr_memsetw(vram(vga_vram_base), BLANK, c->vc_screenbuf_size);
		// Set after the window has been cleared. From here on switching, scrolling and saving
		// leave video memory to the graphics program until blank level 0.
		if (mode_switch)
			vga_is_gfx = 1;
		return 1;
	default:
		if (vga_video_type == VIDEO_TYPE_VGAC) {
			// The level is kept in vga_vesa_blanked, where a non-zero value also tells
			// vga_vesa_blank that the registers have been saved.
			vga_vesa_blank(blank - 1);
			vga_vesa_blanked = blank;
		}
		return 0;
	}
}

/* Copies a font to (set) or from plane 2 through the window at 0xA0000. */
int vgacon_do_font_op(unsigned char *arg, bool set, bool ch512)
{
	// Checked before any register is changed, so a missing buffer leaves the adapter in text mode.
	if (!arg)
		return -EINVAL;	/* no built-in font to go back to */
	unsigned char *charmap = static_cast<unsigned char *>(__va(VGA_FONT_WINDOW));
	// Graphics register 6 also selects the address of the text window: 0x0a puts it at 0xB0000 for
	// a monochrome adapter, 0x0e at 0xB8000.
	const u8 beg = vga_video_type == VIDEO_TYPE_EGAM ? 0x0a : 0x0e;

	{
		RawSpinLockIrq guard(vga_lock);
		vga_wreg(VGA_SEQ_I, 0x00, 0x01);	/* synchronous reset */
		vga_wreg(VGA_SEQ_I, 0x02, 0x04);	/* write plane 2 */
		vga_wreg(VGA_SEQ_I, 0x04, 0x07);	/* sequential addressing */
		vga_wreg(VGA_SEQ_I, 0x00, 0x03);
		vga_wreg(VGA_GFX_I, 0x04, 0x02);	/* read plane 2 */
		vga_wreg(VGA_GFX_I, 0x05, 0x00);
		vga_wreg(VGA_GFX_I, 0x06, 0x00);	/* window at 0xA0000 */
	}

	// volatile makes each byte a separate access in program order, as device memory needs.
	volatile unsigned char *win = charmap;
	for (unsigned int i = 0; i < FONT_BYTES_256; i++) {
		if (set)
			win[i] = arg[i];
		else
			arg[i] = win[i];
	}
	if (ch512) {
		// The second 256 glyphs go 0x4000 into the plane, because EGA-compatible character maps
		// are 16K apart. In arg the halves are adjacent, so the buffer needs 0x4000 bytes for 512
		// glyphs.
		win += 2 * FONT_BYTES_256;
		arg += FONT_BYTES_256;
		for (unsigned int i = 0; i < FONT_BYTES_256; i++) {
			if (set)
				win[i] = arg[i];
			else
				arg[i] = win[i];
		}
	}

	{
		RawSpinLockIrq guard(vga_lock);
		// The same steps in reverse: text output depends on planes 0 and 1, odd/even addressing
		// and the text window all being back.
		vga_wreg(VGA_SEQ_I, 0x00, 0x01);
		vga_wreg(VGA_SEQ_I, 0x02, 0x03);	/* planes 0 and 1 again */
		vga_wreg(VGA_SEQ_I, 0x04, 0x03);	/* odd/even addressing */
		if (set)
			vga_wreg(VGA_SEQ_I, 0x03, ch512 ? 0x04 : 0x00);	/* character map select */
		vga_wreg(VGA_SEQ_I, 0x00, 0x03);
		vga_wreg(VGA_GFX_I, 0x04, 0x00);
		vga_wreg(VGA_GFX_I, 0x05, 0x10);
		vga_wreg(VGA_GFX_I, 0x06, beg);		/* text window back */
	}

	// Reading a font, or loading one with the same glyph count, leaves the meaning of attribute
	// bit 3 alone.
	if (set && static_cast<int>(ch512) != vga_512_chars) {
		vga_512_chars = ch512;
		/* In 512-glyph mode attribute bit 3 picks the glyph half instead of brightness. */
		{
			RawSpinLockIrq guard(vga_lock);
			// The status port is 6 above the index port, 0x3BA or 0x3DA, and resets the attribute
			// flip-flop as in vgacon_startup.
			inb_p(static_cast<u16>(vga_video_port_reg + 6));
			outb_p(VGA_ATC_PLANE_ENABLE, VGA_ATT_W);
			// Leaves plane 3 out of the colour when that attribute bit picks the glyph half;
			// otherwise such text would also look bright.
			outb_p(ch512 ? 0x07 : 0x0f, VGA_ATT_W);
			inb_p(static_cast<u16>(vga_video_port_reg + 6));
			outb_p(VGA_AR_ENABLE_DISPLAY, VGA_ATT_W);
			outb_p(0, VGA_ATT_W);
		}
		// The bit changes meaning for all consoles on this driver, so it is cleared in their cells
		// in both directions; an old brightness bit would otherwise pick a glyph from the upper
		// half.
		for (auto &cons : vc_cons) {
			struct vc_data *c = cons.d;
			if (!c || c->vc_sw != &vga_con)
				continue;
			u16 *p = vram(c->vc_origin);
			for (unsigned int n = c->vc_screenbuf_size / 2; n; n--, p++)
				scr_writew(scr_readw(p) & ~0x0800, p);
			c->vc_hi_font_mask = ch512 ? 0x0800 : 0;
		}
	}
	return 0;
}

/* Makes the character cells fontheight scan lines tall. */
int vgacon_adjust_height(struct vc_data *vc, unsigned int fontheight)
{
	if (fontheight == vc->vc_font.height)
		return 0;
	vga_video_font_height = fontheight;
	unsigned int rows = vc->vc_scan_lines / fontheight;
	// Last scan line used by whole rows. With 400 scan lines and a height of 14 there are 28 rows
	// and maxscan is 391; the 8 lines left over are not displayed.
	unsigned int maxscan = rows * fontheight - 1;
	{
		RawSpinLockIrq guard(vga_lock);
		u8 ovr = vga_rcrtc(VGA_CRTC_OVERFLOW);
		u8 fsr = vga_rcrtc(VGA_CRTC_MAX_SCAN);
		u8 vde = static_cast<u8>(maxscan & 0xff);
		// Bits 8 and 9 of maxscan move to bits 1 and 6, which 0xbd has cleared. For 391 (0x187)
		// that adds 0x02, and vde gets 0x87.
		ovr = static_cast<u8>((ovr & 0xbd) + ((maxscan & 0x100) >> 7) + ((maxscan & 0x200) >> 3));
		// The low five bits hold the height minus one; the upper three have other uses and are
		// kept.
		fsr = static_cast<u8>((fsr & 0xe0) + (fontheight - 1));
		vga_wcrtc(VGA_CRTC_OVERFLOW, ovr);
		vga_wcrtc(VGA_CRTC_MAX_SCAN, fsr);
		vga_wcrtc(VGA_CRTC_V_DISP_END, vde);
	}
	// There is one character generator for the adapter, so the new height applies to all consoles
	// of this driver.
	for (auto &cons : vc_cons) {
		struct vc_data *c = cons.d;
		if (!c || c->vc_sw != &vga_con)
			continue;
		if (con_is_visible(c)) {
			// Voids the cached shape, so that the cursor registers are written again.
			cursor_size_lastfrom = 0;
			cursor_size_lastto = 0;
			c->vc_sw->con_cursor(c, CM_DRAW);
		}
		c->vc_font.height = fontheight;
		vc_resize(c, 0, rows);
	}
	return 0;
}

int vgacon_font_set(struct vc_data *c, struct console_font *font, unsigned int flags)
{
	unsigned int charcount = font->charcount;
	if (vga_video_type < VIDEO_TYPE_EGAM)
		return -EINVAL;
	if (font->width != VGA_FONTWIDTH || (charcount != 256 && charcount != 512))
		return -EINVAL;
	// The glyphs are loaded before the height changes; if loading fails, the text size stays as it
	// was.
	int rc = vgacon_do_font_op(font->data, true, charcount == 512);
	if (rc)
		return rc;
	if (!(flags & FONT_FLAG_DONT_RECALC))
		rc = vgacon_adjust_height(c, font->height);
	return rc;
}

int vgacon_font_get(struct vc_data *c, struct console_font *font)
{
	if (vga_video_type < VIDEO_TYPE_EGAM)
		return -EINVAL;
	font->width = VGA_FONTWIDTH;
	font->height = c->vc_font.height;
	font->charcount = vga_512_chars ? 512 : 256;
	// Without a buffer the caller gets just the dimensions and glyph count.
	if (!font->data)
		return 0;
	return vgacon_do_font_op(font->data, false, vga_512_chars);
}

int vgacon_resize(struct vc_data *c, unsigned int width, unsigned int height, unsigned int user)
{
	// The limit is the boot mode's scan lines divided by the current font height, as in
	// vgacon_switch; odd widths fail because of the row offset register.
	if ((width % 2) || width > screen_info.orig_video_cols ||
	    height > screen_info.orig_video_lines * vga_default_font_height / c->vc_font.height)
		/* A size from a program that this adapter cannot show is kept in memory only. */
		return user ? 0 : -EINVAL;
	// A console in the background needs no registers now: vgacon_switch programs its size when it
	// is shown.
	if (con_is_visible(c) && !vga_is_gfx)
		vgacon_doresize(c, width, height);
	return 0;
}

int vgacon_set_origin(struct vc_data *c)
{
	// Refused while graphics are active, or while the screen is blanked by other means than the
	// palette. Palette blanking leaves the text in video memory, so the origin may still move.
	if (vga_is_gfx || (console_blanked && !vga_palette_blanked))
		return 0;
	c->vc_origin = c->vc_visible_origin = vga_vram_base;
	vga_set_mem_top(c);
	// What lies beyond the screen no longer counts as scroll-back once the origin has been reset.
	vga_rolled_over = 0;
	return 1;
}

void vgacon_save_screen(struct vc_data *c)
{
	static int vga_bootup_console;
	if (!vga_bootup_console) {
		/* The boot console takes over where the firmware left the cursor. */
		vga_bootup_console = 1;
		c->vc_x = screen_info.orig_x;
		c->vc_y = screen_info.orig_y;
	}
	if (!vga_is_gfx)
		scr_memcpyw(c->vc_screenbuf, vram(c->vc_origin), min(c->vc_screenbuf_size, vga_vram_size));
}

int vgacon_scroll(struct vc_data *c, int t, int b, int dir, int lines)
{
	// The display start moves the whole screen, so partial scroll regions are left to the caller;
	// returning 0 reports that nothing was done.
	if (t || b != static_cast<int>(c->vc_rows) || vga_is_gfx || c->vc_mode != KD_TEXT)
		return 0;
	if (!vga_hardscroll_enabled || lines >= static_cast<int>(c->vc_rows / 2))
		return 0;

	// Has to come before the origin changes, since the view must not be in scroll-back when the
	// new origin replaces it.
	vgacon_restore_screen(c);
	unsigned long oldo = c->vc_origin;
	unsigned int delta = lines * c->vc_size_row;
	if (dir == SM_UP) {
		// With 80x25 cells a screen is 4000 bytes and the window 32768. Scrolling one line at a
		// time, the origin climbs to 28640; the next line would need 28640 + 4000 + 160 = 32800
		// bytes, so the screen is copied to the start.
		if (c->vc_scr_end + delta >= vga_vram_end) {
			/* Wrap: the screen moves to the start; what was above stays for scroll-back. */
			scr_memcpyw(vram(vga_vram_base), vram(oldo + delta), c->vc_screenbuf_size - delta);
			c->vc_origin = vga_vram_base;
			// Remembers how far the origin had come; vgacon_scrolldelta uses it as the length of
			// the ring.
			vga_rolled_over = static_cast<unsigned int>(oldo - vga_vram_base);
		} else {
			c->vc_origin += delta;
		}
		// Clears the rows that scrolled into view, which may still hold old text.
		scr_memsetw(vram(c->vc_origin + c->vc_screenbuf_size - delta), c->vc_video_erase_char, delta);
	} else {
		if (oldo - delta < vga_vram_base) {
			// Scrolling down past the start moves the screen to the end of the window. The two
			// ranges can overlap, hence the move and not a copy. The scroll-back ring is given up.
			scr_memmovew(vram(vga_vram_end - c->vc_screenbuf_size + delta), vram(oldo),
				     c->vc_screenbuf_size - delta);
			c->vc_origin = vga_vram_end - c->vc_screenbuf_size;
			vga_rolled_over = 0;
		} else {
			c->vc_origin -= delta;
		}
		scr_memsetw(vram(c->vc_origin), c->vc_video_erase_char, delta);
	}
	c->vc_scr_end = c->vc_origin + c->vc_screenbuf_size;
	c->vc_visible_origin = c->vc_origin;
	vga_set_mem_top(c);
	// The cursor keeps its offset within the screen; only the base changes.
	c->vc_pos = (c->vc_pos - oldo) + c->vc_origin;
	return 1;
}

u8 vgacon_build_attr(struct vc_data *c, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
		     u8 italic)
{
	// On colour adapters italic, underline and dim are shown by replacing the foreground colour,
	// in that order of priority. This is done before reverse, so a substituted colour is swapped
	// into the background with the rest.
	u8 attr = color;
	if (vga_can_do_color) {
		if (italic)
			attr = static_cast<u8>((attr & 0xf0) | c->vc_itcolor);
		else if (underline)
			attr = static_cast<u8>((attr & 0xf0) | c->vc_ulcolor);
		else if (intensity == 0)
			attr = static_cast<u8>((attr & 0xf0) | c->vc_halfcolor);
	}
	// Swaps the two 3-bit colours and leaves blink and brightness in place: 0x07 becomes 0x70, and
	// 0x1e becomes 0x69.
	if (reverse)
		attr = static_cast<u8>((attr & 0x88) | (((attr >> 4) | (attr << 4)) & 0x77));
	if (blink)
		attr ^= 0x80;
	if (intensity == 2)
		attr ^= 0x08;
	// Monochrome adapters pick the look by the low attribute bits, where 1 means underline. These
	// bits are set after reverse so that the swap cannot move them.
	if (!vga_can_do_color) {
		if (italic)
			attr = static_cast<u8>((attr & 0xf8) | 0x02);
		else if (underline)
			attr = static_cast<u8>((attr & 0xf8) | 0x01);
		else if (intensity == 0)
			attr = static_cast<u8>((attr & 0xf0) | 0x08);
	}
	return attr;
}

void vgacon_invert_region(struct vc_data *, u16 *p, int count)
{
	const bool col = vga_can_do_color;
	while (count-- > 0) {
		// The attribute is the high byte of the cell. Colour cells swap foreground and background,
		// so a second call restores them: 0x1741 becomes 0x7141 and then 0x1741 again.
		u16 a = scr_readw(p);
		if (col)
			a = static_cast<u16>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
		else
			a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
		scr_writew(a, p++);
	}
}

int vgacon_text_setup(char *)
{
	vgacon_text_mode_force = 1;
	return 1;
}

int no_scroll(char *)
{
	/* Off for good: a later bind of the driver keeps it off. */
	vga_hardscroll_enabled = 0;
	vga_hardscroll_user_enable = 0;
	return 1;
}

} // namespace

__setup("nomodeset", vgacon_text_setup);
__setup("no-scroll", no_scroll);

extern "C" {

u8 vga_video_type;
unsigned long vga_vram_base, vga_vram_end;
unsigned int vga_vram_size;
// Index port and the data port after it, 0x3B4 for monochrome or 0x3D4 for colour adapters. Valid
// once vgacon_startup has run.
u16 vga_video_port_reg, vga_video_port_val;
unsigned int vga_video_num_columns, vga_video_num_lines;
// The default height is the boot font's and stays fixed for the row limits; the video height
// follows the loaded font.
unsigned int vga_default_font_height, vga_video_font_height, vga_scan_lines;
u8 vga_hardscroll_enabled;
u8 vga_hardscroll_user_enable = 1;
// vga_is_gfx keeps this driver out of video memory, the two blanked flags tell vgacon_blank what
// to undo, and vga_512_chars mirrors the adapter's font mode.
int vga_is_gfx, vga_palette_blanked, vga_vesa_blanked, vga_512_chars;
unsigned int vga_rolled_over;
int vga_init_done;

// Works from the boot information alone, without touching the hardware. out is filled in only when
// 0 is returned.
int vgacon_classify(const struct screen_info *si, struct vgacon_adapter *out)
{
	switch (si->orig_video_isVGA) {
	case VIDEO_TYPE_VLFB:
	case VIDEO_TYPE_EFI:
		return -ENODEV;	/* a frame buffer, not a text mode */
	}
	// All three being zero means that the firmware reported no text mode at all.
	if (!si->orig_video_mode && !si->orig_video_lines && !si->orig_video_cols)
		return -ENODEV;
	switch (si->orig_video_mode) {
	case 0x0D: case 0x0E: case 0x10: case 0x12: case 0x6A:
		return -ENODEV;	/* planar graphics */
	}

	// 0x10 in the low byte is what the caller's value still holds when no EGA BIOS has answered
	// the query, so anything else means EGA or later.
	const bool ega = (si->orig_video_ega_bx & 0xff) != 0x10;
	out->font_height = 0;
	// Mode 7 is the monochrome text mode, with its window at 0xB0000; other text modes use the
	// colour window at 0xB8000.
	if (si->orig_video_mode == 7) {
		out->phys = 0xB0000;
		out->port_reg = 0x3B4;
		if (ega) {
			out->type = VIDEO_TYPE_EGAM;
			out->size = 0x8000;
			out->desc = "EGA+";
		} else {
			out->type = VIDEO_TYPE_MDA;
			out->size = 0x2000;
			out->desc = "*MDA";
			out->font_height = 14;
		}
	} else {
		out->phys = 0xB8000;
		out->port_reg = 0x3D4;
		if (ega) {
			out->size = 0x8000;
			if (!si->orig_video_isVGA) {
				out->type = VIDEO_TYPE_EGAC;
				out->desc = "EGA";
			} else {
				out->type = VIDEO_TYPE_VGAC;
				out->desc = "VGA+";
			}
		} else {
			out->type = VIDEO_TYPE_CGA;
			out->size = 0x2000;
			out->desc = "*CGA";
			out->font_height = 8;
		}
	}
	return 0;
}

bool vgacon_text_force(void)
{
	return vgacon_text_mode_force != 0;
}

constinit const struct consw vga_con = {
	.owner = nullptr,
	.con_startup = vgacon_startup,
	.con_init = vgacon_init,
	.con_deinit = vgacon_deinit,
	.con_clear = vgacon_clear,
	.con_putc = vgacon_putc,
	.con_putcs = vgacon_putcs,
	.con_cursor = vgacon_cursor,
	.con_scroll = vgacon_scroll,
	.con_switch = vgacon_switch,
	.con_blank = vgacon_blank,
	.con_font_set = vgacon_font_set,
	.con_font_get = vgacon_font_get,
	.con_font_default = nullptr,
	.con_font_copy = nullptr,
	.con_resize = vgacon_resize,
	.con_set_palette = vgacon_set_palette,
	.con_scrolldelta = vgacon_scrolldelta,
	.con_set_origin = vgacon_set_origin,
	.con_save_screen = vgacon_save_screen,
	.con_build_attr = vgacon_build_attr,
	.con_invert_region = vgacon_invert_region,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
	.con_debug_enter = nullptr,
	.con_debug_leave = nullptr,
};

}
