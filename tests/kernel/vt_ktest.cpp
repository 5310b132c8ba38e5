/*
 * Virtual consoles: the display-driver registry and binding, allocation and
 * resizing, the screen-image operations, the kernel-message console and the
 * consoles' tty driver ("vt"); switching and blanking with a recording
 * display driver on the foreground console ("vt_switch", which takes over
 * every console and so runs only when named), and the move to the sleep
 * console around suspend and resume.
 *
 * The recording driver "rec_con" draws nothing: it notes each call, so the
 * cases can check what the console layer asked of its display.
 */
#include <varno/ktest.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/vt_kern.h>
#include <varno/vt_buffer.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_port.h>
#include <varno/cdev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/file.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/device.h>
#include <varno/pm.h>
#include <varno/suspend.h>
#include <varno/workqueue.h>
#include <uapi/varno/kd.h>
#include <uapi/varno/termbits.h>
#include <uapi/varno/vt.h>
#include <uapi/varno/tiocl.h>
#include <varno/selection.h>
#include "../../drivers/tty/vt/vt_internal.h"
#include "ktest_user_page.h"

using ktest_user::KernelAccess;

extern struct console vt_console_driver;

namespace {

/* ---- the recording display driver ---- */

enum RecOp : int {
	REC_INIT, REC_DEINIT, REC_PUTC, REC_PUTCS, REC_CURSOR, REC_SCROLL, REC_SWITCH, REC_BLANK,
	REC_RESIZE, REC_PALETTE, REC_SAVE, REC_SCROLLDELTA,
};

struct RecCall {
	int op;
	int vt;
	int a, b;
};

constexpr int REC_MAX = 512;
constinit RecCall rec_calls[REC_MAX];
constinit int rec_n = 0;
constinit int rec_resize_result = 0;
constinit unsigned int rec_cols = 80, rec_rows = 25;

void rec(int op, const struct vc_data *vc, int a = 0, int b = 0)
{
	if (rec_n < REC_MAX)
		rec_calls[rec_n++] = { op, vc->vc_num, a, b };
}

void rec_clear()
{
	rec_n = 0;
}

/* Index of the first call of op on console vt at or after from, or -1. */
int rec_find(int op, int vt, int from = 0)
{
	for (int i = from; i < rec_n; i++)
		if (rec_calls[i].op == op && rec_calls[i].vt == vt)
			return i;
	return -1;
}

int rec_count(int op)
{
	int n = 0;

	for (int i = 0; i < rec_n; i++)
		n += rec_calls[i].op == op;
	return n;
}

const char *rec_startup()
{
	return "ktest recorder";
}

void rec_init(struct vc_data *vc, int init)
{
	rec(REC_INIT, vc, init);
	vc->vc_can_do_color = 1;
	if (init) {
		vc->vc_cols = rec_cols;
		vc->vc_rows = rec_rows;
	}
	vc->vc_scan_lines = vc->vc_rows * 16;
}

void rec_deinit(struct vc_data *vc) { rec(REC_DEINIT, vc); }
void rec_clear_area(struct vc_data *, int, int, int, int) {}
void rec_putc(struct vc_data *vc, int c, int y, int x) { rec(REC_PUTC, vc, c, y * 1000 + x); }
void rec_putcs(struct vc_data *vc, const unsigned short *s, int count, int y, int x)
{
	rec(REC_PUTCS, vc, count, y * 1000 + x);
}
void rec_cursor(struct vc_data *vc, int mode) { rec(REC_CURSOR, vc, mode); }
int rec_scroll(struct vc_data *vc, int t, int b, int dir, int lines)
{
	rec(REC_SCROLL, vc, dir, lines);
	return 0;
}
int rec_switch(struct vc_data *vc)
{
	rec(REC_SWITCH, vc);
	return 1;
}
int rec_blank(struct vc_data *vc, int blank, int mode_switch)
{
	rec(REC_BLANK, vc, blank, mode_switch);
	return blank == 0;
}
int rec_resize(struct vc_data *vc, unsigned int w, unsigned int h, unsigned int user)
{
	rec(REC_RESIZE, vc, static_cast<int>(w), static_cast<int>(h));
	return rec_resize_result;
}
int rec_set_palette(struct vc_data *vc, const unsigned char *) { rec(REC_PALETTE, vc); return 0; }
void rec_save_screen(struct vc_data *vc) { rec(REC_SAVE, vc); }
int rec_scrolldelta(struct vc_data *vc, int lines) { rec(REC_SCROLLDELTA, vc, lines); return 0; }

constinit const struct consw rec_con = {
	.owner = nullptr,
	.con_startup = rec_startup,
	.con_init = rec_init,
	.con_deinit = rec_deinit,
	.con_clear = rec_clear_area,
	.con_putc = rec_putc,
	.con_putcs = rec_putcs,
	.con_cursor = rec_cursor,
	.con_scroll = rec_scroll,
	.con_switch = rec_switch,
	.con_blank = rec_blank,
	.con_font_set = nullptr,
	.con_font_get = nullptr,
	.con_font_default = nullptr,
	.con_font_copy = nullptr,
	.con_resize = rec_resize,
	.con_set_palette = rec_set_palette,
	.con_scrolldelta = rec_scrolldelta,
	.con_set_origin = nullptr,
	.con_save_screen = rec_save_screen,
	.con_build_attr = nullptr,
	.con_invert_region = nullptr,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
	.con_debug_enter = nullptr,
	.con_debug_leave = nullptr,
};

/* The console the image cases use: the last one, bound to the recorder and never visible. */
constexpr int TEST_VT = MAX_NR_CONSOLES - 1;

/* Binds TEST_VT to the recorder and allocates it (console lock held). */
struct vc_data *test_vt_get(struct ktest *t)
{
	rec_cols = 80;
	rec_rows = 25;
	rec_resize_result = 0;
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, TEST_VT, TEST_VT, 0), 0);
	if (vc_allocate(TEST_VT))
		return nullptr;
	return vc_cons[TEST_VT].d;
}

/* Frees TEST_VT and gives the recorder up (console lock held). */
void test_vt_put(struct ktest *t)
{
	struct vc_data *vc = vc_deallocate(TEST_VT);

	if (vc)
		tty_port_put(&vc->port);
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, TEST_VT, TEST_VT, 0), 0);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
}

u16 *row_cell(struct vc_data *vc, unsigned int row, unsigned int col)
{
	return reinterpret_cast<u16 *>(vc->vc_origin) + row * vc->vc_cols + col;
}

/* Every row holds its own number as the glyph of each of its cells. */
void fill_rows(struct vc_data *vc)
{
	for (unsigned int r = 0; r < vc->vc_rows; r++)
		for (unsigned int c = 0; c < vc->vc_cols; c++)
			scr_writew(static_cast<u16>(0x0700 | (r & 0xff)), row_cell(vc, r, c));
}

unsigned int row_glyph(struct vc_data *vc, unsigned int row, unsigned int col = 0)
{
	return scr_readw(row_cell(vc, row, col)) & 0xff;
}

bool row_erased(struct vc_data *vc, unsigned int row)
{
	for (unsigned int c = 0; c < vc->vc_cols; c++)
		if (scr_readw(row_cell(vc, row, c)) != vc->vc_video_erase_char)
			return false;
	return true;
}

void place_cursor(struct vc_data *vc, unsigned int x, unsigned int y)
{
	vc->vc_x = x;
	vc->vc_y = y;
	vc->vc_pos = vc->vc_origin + y * vc->vc_size_row + 2 * x;
	vc->vc_need_wrap = 0;
}

/* ---- registry and binding ---- */

void registry_binding(struct ktest *t)
{
	const struct consw *boot = conswitchp;

	KTEST_ASSERT(t, boot != nullptr);
	console_lock();

	/* A range that ends before it starts registers the driver and binds nothing. */
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 10, 5, 0), 0);
	KTEST_EXPECT_EQ(t, con_is_bound(&rec_con), 0);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), -ENODEV);

	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 40, 44, 0), 0);
	KTEST_EXPECT_EQ(t, con_is_bound(&rec_con), 1);
	for (int i = 39; i <= 45; i++)
		KTEST_EXPECT_EQ(t, con_driver_map[i] == &rec_con, i >= 40 && i <= 44);
	/* Registered already: bound again, no error. */
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 40, 44, 0), 0);

	/* A bound driver stays; the boot driver cannot be unbound. */
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), -EBUSY);
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(boot, 0, MAX_NR_CONSOLES - 1, 0), -ENODEV);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(boot), -EBUSY);

	/* Unbinding part of the range gives those consoles back to the boot driver. */
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 40, 41, 0), 0);
	KTEST_EXPECT(t, con_driver_map[40] == boot && con_driver_map[41] == boot);
	KTEST_EXPECT(t, con_driver_map[42] == &rec_con);
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 0, MAX_NR_CONSOLES - 1, 0), 0);
	KTEST_EXPECT_EQ(t, con_is_bound(&rec_con), 0);
	/* Bound nowhere: unbinding again does nothing and succeeds. */
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 40, 44, 0), 0);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 40, 44, 0), -ENODEV);

	console_unlock();
	/* The slot is free again once its device is gone. */
	flush_workqueue(system_wq);
	KTEST_EXPECT(t, conswitchp == boot);
}

/* ---- allocation and resizing ---- */

void allocation_and_resize(struct ktest *t)
{
	console_lock();
	KTEST_EXPECT_EQ(t, vc_allocate(MAX_NR_CONSOLES), -ENXIO);
	KTEST_EXPECT_EQ(t, vc_cons_allocated(MAX_NR_CONSOLES), 0);

	struct vc_data *vc = test_vt_get(t);
	if (!vc) {
		console_unlock();
		KTEST_ASSERT(t, vc != nullptr);
	}
	KTEST_EXPECT(t, vc->vc_sw == &rec_con);
	KTEST_EXPECT_EQ(t, vc->vc_cols, 80);
	KTEST_EXPECT_EQ(t, vc->vc_rows, 25);
	KTEST_EXPECT_EQ(t, vc->vc_screenbuf_size, 80 * 25 * 2);
	KTEST_EXPECT_EQ(t, vc->vc_complement_mask, 0x7700);
	KTEST_EXPECT_EQ(t, vc_allocate(TEST_VT), 0);

	/* The same size: nothing is reallocated. */
	unsigned short *buf = vc->vc_screenbuf;
	KTEST_EXPECT_EQ(t, vc_resize(vc, 80, 25), 0);
	KTEST_EXPECT(t, vc->vc_screenbuf == buf);

	/* 0 keeps a dimension; limits of cells and bytes. */
	KTEST_EXPECT_EQ(t, vc_resize(vc, 0, 30), 0);
	KTEST_EXPECT_EQ(t, vc->vc_cols, 80);
	KTEST_EXPECT_EQ(t, vc->vc_rows, 30);
	KTEST_EXPECT_EQ(t, vc_resize(vc, 32768, 25), -EINVAL);
	KTEST_EXPECT_EQ(t, vc_resize(vc, 1024, 2049), -EINVAL);

	/* The driver's veto leaves everything as it was. */
	rec_resize_result = -EBUSY;
	buf = vc->vc_screenbuf;
	KTEST_EXPECT_EQ(t, vc_resize(vc, 100, 40), -EBUSY);
	KTEST_EXPECT(t, vc->vc_screenbuf == buf && vc->vc_cols == 80 && vc->vc_rows == 30);
	rec_resize_result = 0;

	/* Which rows survive a shrink depends on where the cursor is. */
	static const struct {
		unsigned int from_rows, cursor_row, to_rows, first_kept;
	} shrinks[] = {
		{ 50, 40, 25, 25 },	/* cursor near the bottom: the last rows */
		{ 100, 30, 25, 18 },	/* elsewhere: half a screen around the cursor */
		{ 40, 10, 25, 0 },	/* cursor inside the new screen: the top rows */
	};
	for (const auto &s : shrinks) {
		KTEST_EXPECT_EQ(t, vc_resize(vc, 80, s.from_rows), 0);
		fill_rows(vc);
		place_cursor(vc, 0, s.cursor_row);
		KTEST_EXPECT_EQ(t, vc_resize(vc, 80, s.to_rows), 0);
		KTEST_EXPECT_EQ(t, vc->vc_rows, s.to_rows);
		KTEST_EXPECT_EQ(t, row_glyph(vc, 0), s.first_kept);
		KTEST_EXPECT_EQ(t, row_glyph(vc, s.to_rows - 1, 79), s.first_kept + s.to_rows - 1);
		KTEST_EXPECT(t, vc->vc_y < vc->vc_rows);
		KTEST_EXPECT_EQ(t, vc->vc_bottom, s.to_rows);
	}

	/* Growing: old cells are kept, the new columns and rows are erased. */
	KTEST_EXPECT_EQ(t, vc_resize(vc, 80, 25), 0);
	fill_rows(vc);
	KTEST_EXPECT_EQ(t, vc_resize(vc, 100, 30), 0);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 3, 79), 3);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 3, 80)), vc->vc_video_erase_char);
	KTEST_EXPECT(t, row_erased(vc, 29));
	KTEST_EXPECT_EQ(t, vc->vc_screenbuf_size, 100 * 30 * 2);
	KTEST_EXPECT(t, rec_find(REC_RESIZE, TEST_VT) >= 0);

	test_vt_put(t);
	KTEST_EXPECT_EQ(t, vc_cons_allocated(TEST_VT), 0);
	console_unlock();
	flush_workqueue(system_wq);
}

/* ---- scrolling and erasing ---- */

void scroll_and_erase(struct ktest *t)
{
	console_lock();
	struct vc_data *vc = test_vt_get(t);
	if (!vc) {
		console_unlock();
		KTEST_ASSERT(t, vc != nullptr);
	}

	/* A region of one row does not scroll. */
	fill_rows(vc);
	scrup(vc, 5, 6, 1);
	scrdown(vc, 5, 6, 1);
	for (unsigned int r = 0; r < 25; r++)
		KTEST_EXPECT_EQ(t, row_glyph(vc, r), r);

	/* By as many rows as the region holds, or more: by one fewer. */
	scrup(vc, 0, 5, 9);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 0), 4);
	for (unsigned int r = 1; r < 5; r++)
		KTEST_EXPECT(t, row_erased(vc, r));
	KTEST_EXPECT_EQ(t, row_glyph(vc, 5), 5);

	fill_rows(vc);
	scrdown(vc, 10, 15, 5);
	for (unsigned int r = 10; r < 14; r++)
		KTEST_EXPECT(t, row_erased(vc, r));
	KTEST_EXPECT_EQ(t, row_glyph(vc, 14), 10);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 15), 15);

	/* An ordinary scroll of the whole screen. */
	fill_rows(vc);
	scrup(vc, 0, 25, 2);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 0), 2);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 22), 24);
	KTEST_EXPECT(t, row_erased(vc, 23) && row_erased(vc, 24));
	/* A region reaching below the screen is refused. */
	fill_rows(vc);
	scrup(vc, 0, 26, 1);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 0), 0);

	/* Erase in display: an unknown mode does nothing, 3 clears everything. */
	fill_rows(vc);
	place_cursor(vc, 10, 12);
	csi_J(vc, 4);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 12, 10), 12);
	csi_J(vc, 0);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 12, 9), 12);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 12, 10)), vc->vc_video_erase_char);
	KTEST_EXPECT(t, row_erased(vc, 24));
	fill_rows(vc);
	csi_J(vc, 1);
	KTEST_EXPECT(t, row_erased(vc, 0));
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 12, 10)), vc->vc_video_erase_char);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 12, 11), 12);
	fill_rows(vc);
	csi_J(vc, 3);
	for (unsigned int r = 0; r < 25; r++)
		KTEST_EXPECT(t, row_erased(vc, r));

	/* Erase in line. */
	static const struct {
		int mode;
		unsigned int first, last; /* erased columns */
	} lines[] = { { 0, 10, 79 }, { 1, 0, 10 }, { 2, 0, 79 } };
	for (const auto &l : lines) {
		fill_rows(vc);
		place_cursor(vc, 10, 12);
		csi_K(vc, l.mode);
		for (unsigned int c = 0; c < 80; c++) {
			bool erased = scr_readw(row_cell(vc, 12, c)) == vc->vc_video_erase_char;
			if (erased != (c >= l.first && c <= l.last))
				ktest_fail(t, __FILE__, __LINE__, "mode %d column %u", l.mode, c);
		}
		KTEST_EXPECT_EQ(t, row_glyph(vc, 11, 79), 11);
		KTEST_EXPECT_EQ(t, row_glyph(vc, 13, 0), 13);
	}

	/* Insert and delete near the line end never reach the next row. */
	fill_rows(vc);
	scr_writew(0x0741, row_cell(vc, 3, 77));
	place_cursor(vc, 76, 3);
	insert_char(vc, 1);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 3, 76)), vc->vc_video_erase_char);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 3, 78)), 0x0741);
	insert_char(vc, 200);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 4, 0), 4);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 3, 79)), vc->vc_video_erase_char);
	fill_rows(vc);
	scr_writew(0x0741, row_cell(vc, 3, 78));
	place_cursor(vc, 76, 3);
	delete_char(vc, 2);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 3, 76)), 0x0741);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 3, 79)), vc->vc_video_erase_char);
	delete_char(vc, 200);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 3, 76)), vc->vc_video_erase_char);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 4, 0), 4);

	test_vt_put(t);
	console_unlock();
	flush_workqueue(system_wq);
}

/* ---- attributes and inversion ---- */

void attributes(struct ktest *t)
{
	console_lock();
	struct vc_data *vc = test_vt_get(t);
	if (!vc) {
		console_unlock();
		KTEST_ASSERT(t, vc != nullptr);
	}

	/* Colour: white on blue, then each rendition. */
	static const struct {
		u8 intensity, blink, underline, reverse, italic, attr;
	} colour[] = {
		{ 1, 0, 0, 0, 0, 0x17 },
		{ 2, 0, 0, 0, 0, 0x1f },	/* bold sets the bright bit */
		{ 1, 1, 0, 0, 0, 0x97 },	/* blink */
		{ 1, 0, 0, 1, 0, 0x71 },	/* reverse swaps the colour fields */
		{ 1, 0, 1, 0, 0, 0x13 },	/* underline shows as its colour */
		{ 1, 0, 0, 0, 1, 0x12 },	/* italic shows as its colour */
		{ 0, 0, 0, 0, 0, 0x18 },	/* half brightness */
	};
	for (const auto &c : colour)
		KTEST_EXPECT_EQ(t, build_attr(vc, 0x17, c.intensity, c.blink, c.underline, c.reverse,
					      c.italic), c.attr);
	/* 512 glyphs: the byte moves up by one bit. */
	vc->vc_hi_font_mask = 0x100;
	KTEST_EXPECT_EQ(t, build_attr(vc, 0x17, 1, 0, 0, 0, 0), 0x2e);
	vc->vc_hi_font_mask = 0;
	/* Mono: a bit vector. */
	vc->vc_can_do_color = 0;
	KTEST_EXPECT_EQ(t, build_attr(vc, 0x17, 1, 1, 1, 1, 1), 0x80 | 8 | 4 | 2 | 1);
	vc->vc_can_do_color = 1;

	/* Inversion swaps the colour fields and keeps glyph, blink and bright bits. */
	fill_rows(vc);
	scr_writew(0x9f41, row_cell(vc, 2, 3));
	invert_screen(vc, (2 * 80 + 3) * 2, 4, false);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 2, 3)), 0xf941);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 2, 4)), 0x7002);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 2, 5)), 0x0702);
	vc->vc_hi_font_mask = 0x100;
	scr_writew(0x3f41, row_cell(vc, 2, 3));
	invert_screen(vc, (2 * 80 + 3) * 2, 2, false);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 2, 3)), 0xf341);
	vc->vc_hi_font_mask = 0;

	/* The pointer mark XORs one cell and is taken off again. */
	fill_rows(vc);
	complement_pos(vc, (1 * 80 + 1) * 2);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 1, 1)), 0x0701 ^ 0x7700);
	complement_pos(vc, -1);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 1, 1)), 0x0701);
	KTEST_EXPECT_EQ(t, screen_glyph(vc, (1 * 80 + 1) * 2), 1);

	test_vt_put(t);
	console_unlock();
	flush_workqueue(system_wq);
}

/* ---- the kernel-message console ---- */

void kmsg_console(struct ktest *t)
{
	static const char line80[] =
		"0123456789012345678901234567890123456789"
		"0123456789012345678901234567890123456789";

	KTEST_ASSERT(t, printable);
	console_lock();
	struct vc_data *vc = test_vt_get(t);
	console_unlock();
	KTEST_ASSERT(t, vc != nullptr);

	/* A full line leaves the cursor in the last column with the wrap pending. */
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(TEST_VT + 1), 0);
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(-1), TEST_VT + 1);
	console_lock();
	place_cursor(vc, 0, 3);
	vt_console_driver.write(&vt_console_driver, line80, 80);
	KTEST_EXPECT_EQ(t, vc->vc_x, 79);
	KTEST_EXPECT_EQ(t, vc->vc_y, 3);
	KTEST_EXPECT_EQ(t, vc->vc_need_wrap, 1);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 3, 79), '9');
	/* The next message starts on the next line; escapes are stored as they are. */
	vt_console_driver.write(&vt_console_driver, "X\x1b[", 3);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 4, 0), 'X');
	KTEST_EXPECT_EQ(t, row_glyph(vc, 4, 1), 0x1b);
	KTEST_EXPECT_EQ(t, vc->vc_x, 3);
	/* CR returns, LF goes down and back, BS steps left; none is stored. */
	vt_console_driver.write(&vt_console_driver, "ab\bc\rd\nz", 8);
	KTEST_EXPECT_EQ(t, row_glyph(vc, 4, 0), 'd');
	KTEST_EXPECT_EQ(t, row_glyph(vc, 4, 3), 'a');
	KTEST_EXPECT_EQ(t, row_glyph(vc, 4, 4), 'c');
	KTEST_EXPECT_EQ(t, row_glyph(vc, 5, 0), 'z');
	KTEST_EXPECT_EQ(t, vc->vc_y, 5);
	console_unlock();

	/* A target that is not allocated: the foreground console gets the text instead. */
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(TEST_VT), TEST_VT + 1);
	console_lock();
	u16 before = scr_readw(row_cell(vc, 5, 1));
	vt_console_driver.write(&vt_console_driver, "vt ktest\n", 9);
	KTEST_EXPECT_EQ(t, scr_readw(row_cell(vc, 5, 1)), before);
	console_unlock();
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(0), TEST_VT);

	/* The console's device: its own index, or the foreground console for index 0. */
	struct console c = vt_console_driver;
	int index = -5;
	c.index = 3;
	KTEST_EXPECT(t, c.device(&c, &index) == console_driver);
	KTEST_EXPECT_EQ(t, index, 2);
	c.index = 0;
	c.device(&c, &index);
	KTEST_EXPECT_EQ(t, index, fg_console);

	console_lock();
	test_vt_put(t);
	console_unlock();
	flush_workqueue(system_wq);
}

/* ---- the tty driver and its nodes ---- */

void tty_driver_and_nodes(struct ktest *t)
{
	KTEST_ASSERT(t, console_driver != nullptr);
	KTEST_EXPECT_STREQ(t, console_driver->name, "tty");
	KTEST_EXPECT_EQ(t, console_driver->major, TTY_MAJOR);
	KTEST_EXPECT_EQ(t, console_driver->minor_start, 1);
	KTEST_EXPECT_EQ(t, console_driver->num, MAX_NR_CONSOLES);
	KTEST_EXPECT_EQ(t, console_driver->name_base, 1);
	KTEST_EXPECT_EQ(t, console_driver->type, TTY_DRIVER_TYPE_CONSOLE);
	KTEST_EXPECT_EQ(t, console_driver->flags & 6, 6);
	KTEST_EXPECT_EQ(t, !!(console_driver->init_termios.c_iflag & IUTF8), !!default_utf8);

	/* A stopped console takes nothing. */
	static struct tty_struct fake;
	fake.stopped = 1;
	KTEST_EXPECT_EQ(t, console_driver->ops->write_room(&fake), 0);
	fake.stopped = 0;
	KTEST_EXPECT_EQ(t, console_driver->ops->write_room(&fake), 32768);

	KernelAccess ka;
	(void)do_mkdirat(AT_FDCWD, "/ktest_vt_dev", 0755);
	bool dev = sys_mount((char *)"devtmpfs", (char *)"/ktest_vt_dev", (char *)"devtmpfs", 0,
			     nullptr) == 0;
	KTEST_ASSERT(t, dev);

	/* Opening the node of the last console allocates it. */
	constexpr int VT = MAX_NR_CONSOLES - 2;
	KTEST_EXPECT_EQ(t, vc_cons_allocated(VT), 0);
	struct file *f = filp_open("/ktest_vt_dev/tty62", O_RDWR | O_NOCTTY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		struct tty_struct *tty = file_tty(f);

		KTEST_EXPECT_EQ(t, vc_cons_allocated(VT), 1);
		KTEST_EXPECT_EQ(t, tty->index, VT);
		KTEST_EXPECT(t, tty->driver_data == vc_cons[VT].d);
		KTEST_EXPECT_EQ(t, tty->winsize.ws_row, vc_cons[VT].d->vc_rows);
		KTEST_EXPECT_EQ(t, tty->winsize.ws_col, vc_cons[VT].d->vc_cols);
		filp_close(f, nullptr);
	}

	/* /dev/tty0 is the foreground console. */
	f = filp_open("/ktest_vt_dev/tty0", O_RDWR | O_NOCTTY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		struct tty_struct *tty = file_tty(f);

		KTEST_EXPECT(t, tty->driver == console_driver);
		KTEST_EXPECT_EQ(t, tty->index, fg_console);
		filp_close(f, nullptr);
	}
	(void)sys_umount((char *)"/ktest_vt_dev", 0);

	/* The release runs in the background: wait for it, then give the console up. */
	flush_workqueue(system_wq);
	console_lock();
	if (vc_cons[VT].d && !vc_cons[VT].d->port.tty) {
		struct vc_data *vc = vc_deallocate(VT);

		tty_port_put(&vc->port);
	}
	console_unlock();
}

/* The console's memory is freed in the background: this notes when. */
constinit int held_vc_freed = 0;

void held_vc_destruct(struct tty_port *port)
{
	held_vc_freed++;
	kfree(container_of(port, struct vc_data, port));
}

constinit const struct tty_port_operations held_vc_port_ops = {
	.destruct = held_vc_destruct,
};

/*
 * A tty that is not open (its count is still or again 0: the console is not
 * busy) but not yet freed keeps the console it was installed on: a
 * deallocation meanwhile takes the console out of the table, and the memory
 * goes only with the tty. Writes through that tty reach no console, not even
 * one allocated anew under the same number.
 */
void tty_holds_console(struct ktest *t)
{
	KernelAccess ka;
	(void)do_mkdirat(AT_FDCWD, "/ktest_vt_hold", 0755);
	long mounted = sys_mount((char *)"devtmpfs", (char *)"/ktest_vt_hold", (char *)"devtmpfs", 0,
				 nullptr);
	KTEST_EXPECT_EQ(t, mounted, 0);
	KTEST_ASSERT(t, mounted == 0);

	constexpr int VT = MAX_NR_CONSOLES - 3;
	KTEST_EXPECT_EQ(t, vc_cons_allocated(VT), 0);
	struct file *f = filp_open("/ktest_vt_hold/tty61", O_RDWR | O_NOCTTY, 0);
	if (IS_ERR(f))
		(void)sys_umount((char *)"/ktest_vt_hold", 0);
	KTEST_ASSERT(t, !IS_ERR(f));

	struct tty_struct *tty = tty_kref_get(file_tty(f));
	struct vc_data *old_vc = vc_cons[VT].d;
	KTEST_EXPECT(t, tty->driver_data == old_vc);
	filp_close(f, nullptr);
	/* The last close runs in the background. */
	flush_delayed_fput();
	(void)sys_umount((char *)"/ktest_vt_hold", 0);

	held_vc_freed = 0;
	console_lock();
	KTEST_EXPECT(t, old_vc->port.tty == nullptr);
	old_vc->port.ops = &held_vc_port_ops;
	struct vc_data *vc = vc_deallocate(VT);
	KTEST_EXPECT(t, vc == old_vc);
	console_unlock();
	tty_port_put(&vc->port);
	KTEST_EXPECT_EQ(t, held_vc_freed, 0);

	/* The number is allocated again: the old tty's writes do not land on it. */
	console_lock();
	KTEST_EXPECT_EQ(t, vc_allocate(VT), 0);
	struct vc_data *new_vc = vc_cons[VT].d;
	unsigned short before = scr_readw(reinterpret_cast<u16 *>(new_vc->vc_origin));
	console_unlock();
	if (held_vc_freed == 0) {
		static const unsigned char text[] = "xyz";
		KTEST_EXPECT_EQ(t, console_driver->ops->write(tty, text, 3), 0);
		struct winsize ws = {};
		ws.ws_row = 30;
		ws.ws_col = 90;
		KTEST_EXPECT_EQ(t, console_driver->ops->resize(tty, &ws), -ENXIO);
		KTEST_EXPECT_EQ(t, console_driver->ops->ioctl(tty, KDGETMODE, 0), -ENOIOCTLCMD);
	}
	console_lock();
	KTEST_EXPECT_EQ(t, scr_readw(reinterpret_cast<u16 *>(new_vc->vc_origin)), before);
	console_unlock();

	/* The tty's release lets the old console go. */
	tty_kref_put(tty);
	flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, held_vc_freed, 1);

	console_lock();
	vc = vc_deallocate(VT);
	console_unlock();
	if (vc)
		tty_port_put(&vc->port);
}

/*
 * VT_DISALLOCATE on single consoles: one that was never allocated is not
 * busy (no tty, not in front, no selection) and answers 0 as an unused one
 * does; the foreground console is busy; numbers past the last are refused.
 */
void disallocate_requests(struct ktest *t)
{
	constexpr unsigned int NEVER = MAX_NR_CONSOLES - 4;	/* 0-based */
	constexpr unsigned int UNUSED = MAX_NR_CONSOLES - 5;
	console_lock();
	bool ready = !vc_cons_allocated(NEVER) && vc_allocate(UNUSED) == 0;
	int fg = fg_console;
	struct vc_data *front = vc_cons[fg].d;
	console_unlock();
	KTEST_ASSERT(t, ready);

	static struct tty_struct tty;	/* the request's own console: the one in front */
	tty.driver_data = front;
	struct Case {
		unsigned long arg;
		int result;
	};
	const Case cases[] = {
		{ NEVER + 1, 0 },
		{ UNUSED + 1, 0 },
		{ static_cast<unsigned long>(fg) + 1, -EBUSY },
		{ MAX_NR_CONSOLES + 1, -ENXIO },
	};
	for (const Case &c : cases)
		if (vt_ioctl(&tty, VT_DISALLOCATE, c.arg) != c.result)
			ktest_fail(t, __FILE__, __LINE__, "VT_DISALLOCATE %lu: want %d", c.arg, c.result);
	KTEST_EXPECT_EQ(t, vc_cons_allocated(NEVER), 0);
	KTEST_EXPECT_EQ(t, vc_cons_allocated(UNUSED), 0);
	KTEST_EXPECT_EQ(t, vc_cons_allocated(fg), 1);
}

KTEST_SUITE(vt,
	KTEST_CASE(registry_binding),
	KTEST_CASE(allocation_and_resize),
	KTEST_CASE(scroll_and_erase),
	KTEST_CASE(attributes),
	KTEST_CASE(kmsg_console),
	KTEST_CASE(tty_driver_and_nodes),
	KTEST_CASE(tty_holds_console),
	KTEST_CASE(disallocate_requests));

/* ---- switching and blanking on the foreground console ---- */

void switch_and_repaint(struct ktest *t)
{
	if (!ktest_named("vt_switch"))
		KTEST_SKIP(t, "takes over every console: run with ktest=vt_switch");

	const struct consw *boot = conswitchp;
	console_lock();
	int first_fg = fg_console;
	rec_clear();
	/* Taking over every console as the default rebinds and repaints the visible one. */
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KTEST_EXPECT(t, conswitchp == &rec_con);
	struct vc_data *a = vc_cons[first_fg].d;
	KTEST_EXPECT(t, a->vc_sw == &rec_con);
	KTEST_EXPECT(t, rec_find(REC_INIT, first_fg) >= 0 && rec_calls[rec_find(REC_INIT, first_fg)].a == 0);
	KTEST_EXPECT(t, rec_find(REC_SWITCH, first_fg) > rec_find(REC_INIT, first_fg));

	int other = first_fg == 1 ? 2 : 1;
	KTEST_EXPECT_EQ(t, vc_allocate(other), 0);
	struct vc_data *b = vc_cons[other].d;

	/* Switch from a to b: the order of the driver calls. */
	rec_clear();
	redraw_screen(b, 1);
	KTEST_EXPECT_EQ(t, fg_console, other);
	KTEST_EXPECT(t, con_is_visible(b) && !con_is_visible(a));
	int erase = rec_find(REC_CURSOR, first_fg);
	int save = rec_find(REC_SAVE, first_fg);
	int sw = rec_find(REC_SWITCH, other);
	int pal = rec_find(REC_PALETTE, other);
	int puts = rec_find(REC_PUTCS, other);
	int draw = rec_find(REC_CURSOR, other);
	KTEST_EXPECT(t, erase >= 0 && rec_calls[erase].a == CM_ERASE);
	KTEST_EXPECT(t, erase < save && save < sw && sw < pal && pal < puts && puts < draw);
	KTEST_EXPECT(t, draw >= 0 && rec_calls[draw].a == CM_DRAW);
	/* The whole screen is drawn: its rows, one putcs per run of one attribute. */
	KTEST_EXPECT(t, rec_count(REC_PUTCS) >= static_cast<int>(b->vc_rows));

	/* A switch to the foreground console does nothing. */
	rec_clear();
	redraw_screen(b, 1);
	KTEST_EXPECT_EQ(t, rec_n, 0);

	/* A switch request for a console that does not exist is refused and not queued. */
	KTEST_EXPECT_EQ(t, set_console(30), -EINVAL);
	KTEST_EXPECT_EQ(t, set_console(MAX_NR_CONSOLES), -EINVAL);
	KTEST_EXPECT_EQ(t, want_console, -1);

	/* Back to a: a's screen is repainted from its buffer. */
	rec_clear();
	redraw_screen(a, 1);
	KTEST_EXPECT_EQ(t, fg_console, first_fg);
	KTEST_EXPECT(t, rec_find(REC_SWITCH, first_fg) >= 0);

	struct vc_data *gone = vc_deallocate(other);
	if (gone)
		tty_port_put(&gone->port);

	/* Giving the consoles back makes the boot driver the default again. */
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 0, MAX_NR_CONSOLES - 1, 0), 0);
	KTEST_EXPECT(t, a->vc_sw == boot);
	KTEST_EXPECT(t, conswitchp == &rec_con);
	/* The default driver cannot be unregistered even when it draws nothing. */
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), -EINVAL);
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KTEST_EXPECT(t, conswitchp == boot);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
	console_unlock();
	flush_workqueue(system_wq);
}

void blanking(struct ktest *t)
{
	if (!ktest_named("vt_switch"))
		KTEST_SKIP(t, "takes over every console: run with ktest=vt_switch");

	const int saved_interval = blankinterval;
	console_lock();
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	struct vc_data *vc = vc_cons[fg_console].d;

	/* A poke with an interval arms the normal blank: level vesa_blank_mode + 1. */
	blankinterval = 3600;
	vesa_off_interval = 0;
	vesa_blank_mode = 0;
	poke_blanked_console();
	rec_clear();
	do_blank_screen(0);
	KTEST_EXPECT_EQ(t, console_blanked, fg_console + 1);
	KTEST_EXPECT(t, rec_find(REC_BLANK, fg_console) >= 0 &&
			rec_calls[rec_find(REC_BLANK, fg_console)].a == 1);
	/* Unblanked without an interval, nothing waits to blank: a blank request does nothing. */
	blankinterval = 0;
	do_unblank_screen(0);
	KTEST_EXPECT_EQ(t, console_blanked, 0);
	rec_clear();
	do_blank_screen(0);
	KTEST_EXPECT_EQ(t, rec_count(REC_BLANK), 0);
	KTEST_EXPECT_EQ(t, console_blanked, 0);

	/* With VESA powerdown: first level 1, then the powerdown level. */
	blankinterval = 3600;
	vesa_off_interval = 100 * HZ;
	vesa_blank_mode = 2;
	poke_blanked_console();
	rec_clear();
	do_blank_screen(0);
	KTEST_EXPECT_EQ(t, console_blanked, fg_console + 1);
	do_blank_screen(0);
	int first = rec_find(REC_BLANK, fg_console);
	int second = first >= 0 ? rec_find(REC_BLANK, fg_console, first + 1) : -1;
	KTEST_ASSERT(t, first >= 0 && second > first);
	KTEST_EXPECT_EQ(t, rec_calls[first].a, 1);
	KTEST_EXPECT_EQ(t, rec_calls[second].a, 3);
	KTEST_EXPECT(t, rec_find(REC_SAVE, fg_console) < first);

	/* Unblanking: level 0, the repaint it asks for, the palette, the cursor. */
	rec_clear();
	do_unblank_screen(0);
	KTEST_EXPECT_EQ(t, console_blanked, 0);
	int unblank = rec_find(REC_BLANK, fg_console);
	KTEST_ASSERT(t, unblank >= 0);
	KTEST_EXPECT_EQ(t, rec_calls[unblank].a, 0);
	KTEST_EXPECT(t, rec_find(REC_SWITCH, fg_console) > unblank);
	KTEST_EXPECT(t, rec_find(REC_PALETTE, fg_console) > unblank);

	/* Entering and leaving graphics mode. */
	vesa_off_interval = 0;
	vesa_blank_mode = 0;
	rec_clear();
	do_blank_screen(1);
	KTEST_EXPECT_EQ(t, console_blanked, fg_console + 1);
	KTEST_EXPECT(t, rec_n > 0 && rec_calls[rec_find(REC_BLANK, fg_console)].a == -1);
	vc->vc_mode = KD_GRAPHICS;
	rec_clear();
	do_unblank_screen(1);
	/* A console in graphics mode stays blanked. */
	KTEST_EXPECT_EQ(t, console_blanked, fg_console + 1);
	KTEST_EXPECT_EQ(t, rec_count(REC_BLANK), 0);
	vc->vc_mode = KD_TEXT;
	do_unblank_screen(1);
	KTEST_EXPECT_EQ(t, console_blanked, 0);
	KTEST_EXPECT(t, rec_find(REC_BLANK, fg_console) >= 0 &&
			rec_calls[rec_find(REC_BLANK, fg_console)].b == 1);

	blankinterval = 0;
	poke_blanked_console();
	blankinterval = saved_interval;
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
	console_unlock();
	flush_workqueue(system_wq);
}

/*
 * Scroll requests made before the console callback runs add up into one
 * scroll of the view; counts from user space near the ends of int stop there
 * rather than wrapping into a scroll the other way.
 */
void scroll_requests_add_up(struct ktest *t)
{
	if (!ktest_named("vt_switch"))
		KTEST_SKIP(t, "takes over every console: run with ktest=vt_switch");

	console_lock();
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	struct vc_data *vc = vc_cons[fg_console].d;
	const int half = static_cast<int>(vc->vc_rows / 2);
	console_unlock();
	flush_workqueue(system_wq);

	/* Each row: counts for scrollfront (BACK: one scrollback()); the one scroll expected, want + halves * half. */
	constexpr int BACK = 0x7fff0000;
	static const struct {
		int lines[3];
		int n;
		int want, halves;
	} rows[] = {
		{ { 0 }, 1, 0, 1 },
		{ { 5, -2 }, 2, 3, 0 },
		{ { 5, BACK }, 2, 5, -1 },
		{ { INT_MAX, INT_MAX }, 2, INT_MAX, 0 },
		{ { INT_MAX, 1, -1 }, 3, INT_MAX - 1, 0 },
		{ { INT_MIN, INT_MIN }, 2, INT_MIN, 0 },
		{ { INT_MIN, BACK }, 2, INT_MIN, 0 },
	};
	for (const auto &r : rows) {
		console_lock();
		rec_clear();
		for (int i = 0; i < r.n; i++) {
			if (r.lines[i] == BACK)
				scrollback(vc);
			else
				scrollfront(vc, r.lines[i]);
		}
		console_unlock();
		flush_workqueue(system_wq);
		const int want = r.want + r.halves * half;
		KTEST_EXPECT_EQ(t, rec_count(REC_SCROLLDELTA), 1);
		int at = rec_find(REC_SCROLLDELTA, fg_console);
		KTEST_EXPECT(t, at >= 0 && rec_calls[at].a == want);
	}

	console_lock();
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
	console_unlock();
	flush_workqueue(system_wq);
}

/*
 * Selections from a mouse program's record: coordinates beyond the screen are
 * limited to the last column and row, a start after the end is swapped, an
 * unknown mode and a record outside user memory are refused, and a clear
 * inverts the cells back. The marked cells are read off the screen image.
 */
void selection_record(struct ktest *t)
{
	if (!ktest_named("vt_switch"))
		KTEST_SKIP(t, "takes over every console: run with ktest=vt_switch");

	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	console_lock();
	KTEST_EXPECT_EQ(t, do_take_over_console(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	struct vc_data *vc = vc_cons[fg_console].d;
	auto *screen = reinterpret_cast<u16 *>(vc->vc_visible_origin);
	const int cells = static_cast<int>(vc->vc_rows * vc->vc_cols);
	for (int i = 0; i < cells; i++)
		screen[i] = static_cast<u16>(0x0700 | 'x');
	/* Cells marked now, as first..last (-1, -1 when none); false when they are not one run. */
	auto marked = [&](int &first, int &last) {
		first = last = -1;
		for (int i = 0; i < cells; i++) {
			if (screen[i] == (0x0700 | 'x'))
				continue;
			if (first < 0)
				first = i;
			else if (last != i - 1)
				return false;
			last = i;
		}
		return true;
	};
	auto *rec = reinterpret_cast<struct tiocl_selection *>(up.page());
	up.limit_after_guard();
	const int cols = static_cast<int>(vc->vc_cols), end = cells - 1;
	static const struct {
		u16 xs, ys, xe, ye, mode;
		int result;
		int first, last;	/* cells; -2: the last of the screen, -3 and -4: the first and last of row 2 */
	} rows[] = {
		{ 500, 600, 700, 800, TIOCL_SELCHAR, 0, -2, -2 },	/* beyond: the last cell */
		{ 10, 1, 1, 1, TIOCL_SELCHAR, 0, 0, 9 },		/* swapped */
		{ 3, 2, 1, 2, TIOCL_SELLINE, 0, -3, -4 },		/* the whole second row */
		{ 1, 1, 2, 1, 9, -EINVAL, -3, -4 },			/* unknown mode: left as it was */
		{ 1, 1, 1, 1, TIOCL_SELCLEAR, 0, -1, -1 },
	};
	for (const auto &r : rows) {
		*rec = { r.xs, r.ys, r.xe, r.ye, r.mode };
		KTEST_EXPECT_EQ(t, set_selection(rec, nullptr), r.result);
		int first, last;
		KTEST_EXPECT(t, marked(first, last));
		auto cell = [&](int want) { return want == -2 ? end : want == -3 ? cols : want == -4 ? 2 * cols - 1 : want; };
		KTEST_EXPECT_EQ(t, first, cell(r.first));
		KTEST_EXPECT_EQ(t, last, cell(r.last));
	}
	/* A record running into the unmapped page is refused and marks nothing. */
	auto *torn = reinterpret_cast<struct tiocl_selection *>(up.end() - 4);
	KTEST_EXPECT_EQ(t, set_selection(torn, nullptr), -EFAULT);
	int first, last;
	KTEST_EXPECT(t, marked(first, last) && first == -1);

	clear_selection();
	KTEST_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KTEST_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
	console_unlock();
	flush_workqueue(system_wq);
}

/* The foreground and the kernel-message console, and back to them when a case left them elsewhere. */
struct Consoles {
	int fg, kmsg;
};

Consoles consoles_now(void)
{
	return { fg_console, vt_kmsg_redirect(-1) };
}

void consoles_back(const Consoles &c)
{
	if (fg_console != c.fg)
		vt_move_to_console((unsigned int)c.fg, 0);
	vt_kmsg_redirect(c.kmsg);
}

/* The sleep console: suspend and resume move the display there and back. */
void sleep_console(struct ktest *t)
{
	if (!ktest_named("vt_switch"))
		KTEST_SKIP(t, "switches the foreground console: run with ktest=vt_switch");

	constexpr int sleep_vt = MAX_NR_CONSOLES - 1;
	const Consoles before = consoles_now();
	KTEST_ASSERT(t, before.fg != sleep_vt);

	/* An image restored inside a hibernation prepares again: the outer pair still brings the display back. */
	pm_prepare_console();
	KTEST_EXPECT_EQ(t, fg_console, sleep_vt);
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(-1), sleep_vt);
	pm_prepare_console();
	pm_restore_console();
	KTEST_EXPECT_EQ(t, fg_console, sleep_vt);
	pm_restore_console();
	KTEST_EXPECT_EQ(t, fg_console, before.fg);
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(-1), before.kmsg);
	consoles_back(before);

	/* A display that can restore itself registers while asleep: resume still moves back. */
	static struct device display;
	pm_prepare_console();
	KTEST_EXPECT_EQ(t, fg_console, sleep_vt);
	pm_vt_switch_required(&display, false);
	pm_restore_console();
	KTEST_EXPECT_EQ(t, fg_console, before.fg);
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(-1), before.kmsg);
	consoles_back(before);

	/* With only that display, and consoles suspended, nothing moves. */
	pm_prepare_console();
	KTEST_EXPECT_EQ(t, fg_console, before.fg);
	pm_restore_console();
	KTEST_EXPECT_EQ(t, fg_console, before.fg);
	/* Registered again, now as needing the switch: it switches. */
	pm_vt_switch_required(&display, true);
	pm_prepare_console();
	KTEST_EXPECT_EQ(t, fg_console, sleep_vt);
	pm_restore_console();
	KTEST_EXPECT_EQ(t, fg_console, before.fg);
	pm_vt_switch_unregister(&display);
	consoles_back(before);
}

KTEST_SUITE(vt_switch,
	KTEST_CASE(switch_and_repaint),
	KTEST_CASE(blanking),
	KTEST_CASE(scroll_requests_add_up),
	KTEST_CASE(selection_record),
	KTEST_CASE(sleep_console));

/* ---- kernel messages on the screen (a boot with "console=tty1") ---- */

/* Whether the text appears on some row of the console's screen. */
bool screen_has(struct vc_data *vc, const char *text)
{
	unsigned int len = strlen(text);

	for (unsigned int r = 0; r < vc->vc_rows; r++) {
		for (unsigned int c = 0; c + len <= vc->vc_cols; c++) {
			unsigned int i = 0;

			while (i < len && screen_glyph(vc, 2 * (r * vc->vc_cols + c + i)) ==
						  static_cast<unsigned char>(text[i]))
				i++;
			if (i == len)
				return true;
		}
	}
	return false;
}

void messages_reach_the_screen(struct ktest *t)
{
	if (!ktest_named("vt_kmsg"))
		KTEST_SKIP(t, "needs console=tty1: run with ktest=vt_kmsg");

	KTEST_EXPECT(t, vt_console_driver.flags & CONSOLE_ENABLED);
	KTEST_EXPECT_EQ(t, vt_console_driver.index, 1);
	pr_info("vt_kmsg marker 31337\n");
	/* Printing may have been left to the lock's holder: make sure it is done. */
	console_lock();
	console_unlock();
	console_lock();
	KTEST_EXPECT(t, screen_has(vc_cons[fg_console].d, "vt_kmsg marker 31337"));
	console_unlock();

	/* Redirected to console 3 (allocated for the purpose): the text lands there, not in front. */
	console_lock();
	KTEST_ASSERT(t, vc_allocate(2) == 0);
	console_unlock();
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(3), 0);
	pr_info("vt_kmsg redirected 4242\n");
	console_lock();
	console_unlock();
	KTEST_EXPECT_EQ(t, vt_kmsg_redirect(0), 3);
	console_lock();
	KTEST_EXPECT(t, screen_has(vc_cons[2].d, "vt_kmsg redirected 4242"));
	KTEST_EXPECT(t, !screen_has(vc_cons[fg_console].d, "vt_kmsg redirected 4242"));
	console_unlock();
}

KTEST_SUITE(vt_kmsg,
	KTEST_CASE(messages_reach_the_screen));

} /* namespace */
