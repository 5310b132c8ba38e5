/*
 * Scrolling of the frame-buffer console: the choice of scroll method, the
 * copy, pan, wrap and redraw methods, hardware scroll-back through the
 * virtual screen, the soft-back buffer of old rows, and the positions of
 * cells in a scrolled-back view.
 */
#include "fbcon_render.h"

#include <varno/console.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_buffer.h>
#include <varno/vt_kern.h>
#include <uapi/varno/kd.h>

using namespace fbcon_render;

extern "C" {
// Rows by which the soft-back view lies above the live screen; 0 means the live screen is shown.
int softback_lines;
// Rows that can currently be reached by panning back, kept between 0 and scrollback_phys_max.
int scrollback_max;
int scrollback_current;
// The most rows the virtual screen can hold for panning back, set by updatescrollmode; 0 turns
// that path off.
int scrollback_phys_max;
unsigned long softback_buf;
}

namespace {

// One past the ring's last row. Wrapping is detected by equality, so the distance from
// softback_buf has to be a whole number of rows; fbcon_update_softback sees to that.
unsigned long softback_end;
unsigned long softback_top;	/* 0: the scroll-back buffer is off */
// Where the next saved row goes. Equal to softback_top when the ring is empty.
unsigned long softback_in;
// First row of the view; equal to softback_in while the live screen is shown.
unsigned long softback_curr;

bool is_fg(const struct vc_data *vc)
{
	return vc->vc_num == fg_console;
}

struct display *disp_of(const struct vc_data *vc)
{
	return &fb_display[vc->vc_num];
}

/* Renderer copy of cells with rows already translated. */
void renderer_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
		    int height, int width)
{
	struct fbcon_ops *ops = ops_of(info);
	if (ops && ops->bmove)
		ops->bmove(vc, info, sy, sx, dy, dx, height, width);
}

// Splits first where the source crosses y_break and then where the destination does, until each
// piece is contiguous on both sides and real_y can translate its first row alone.
void bmove_rec(struct vc_data *vc, struct display *p, int sy, int sx, int dy, int dx, int height,
	       int width, int y_break)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (sy < y_break && sy + height > y_break) {
		// With y_break 30, a copy of 5 rows from row 28 becomes pieces of 2 and 3. Moving up, the
		// upper piece goes first; moving down, the lower one does, so overlapping source rows are
		// read before they are overwritten.
		int b = y_break - sy;
		if (dy < sy) {
			bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
			bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
		} else {
			bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
			bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
		}
		return;
	}
	if (dy < y_break && dy + height > y_break) {
		int b = y_break - dy;
		if (dy < sy) {
			bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
			bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
		} else {
			bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
			bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
		}
		return;
	}
	renderer_bmove(vc, info, real_y(p, sy), sx, real_y(p, dy), dx, height, width);
}

/* Copies cells, splitting the copy so that no piece spans the wrap row. */
void fbcon_bmove(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	if (!info || fbcon_is_inactive(vc, info) || !height || !width)
		return;
	// The logical row at which the virtual screen wraps: with 50 virtual rows and yscroll 20 it is
	// row 30.
	bmove_rec(vc, p, sy, sx, dy, dx, height, width, p->vrows - p->yscroll);
}

void clear_rows(struct vc_data *vc, int row, int count)
{
	fbcon_clear(vc, row, 0, count, static_cast<int>(vc->vc_cols));
}

// Blanks rows in the text buffer, whereas clear_rows blanks them on the display. Scroll paths that
// store the moved text themselves need both.
void fill_rows(struct vc_data *vc, int row, int count)
{
	scr_memsetw(reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * static_cast<u32>(row)),
		    vc->vc_video_erase_char, vc->vc_size_row * static_cast<u32>(count));
}

/*
 * How a row is drawn: its cells that differ from the ones at d, which take
 * them (after a scroll); the same without storing (the scroll-back view);
 * or all of it (a move).
 */
enum class row_redraw { store_changed, show_changed, show_all };

/*
 * One row of cols cells from s drawn at screen row line, in runs of one
 * attribute; for store_changed and show_all the task may be rescheduled
 * after each cell.
 */
template <row_redraw Mode> void redraw_row(struct vc_data *vc, u16 *s, u16 *d, int cols, int line)
{
	// Cells from start up to s are a pending run not yet drawn, and x is the column of start. The
	// loop tests at its end, so cols must be at least 1.
	u16 *start = s;
	u16 *le = s + cols;
	int x = 0;
	// No masked attribute can equal 1, as its low byte is zero, so the first cell always sets
	// attr.
	u16 attr = 1;

	do {
		u16 c = scr_readw(s);
		if (attr != (c & 0xff00)) {
			attr = c & 0xff00;
			if (s > start) {
				fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
				x += static_cast<int>(s - start);
				start = s;
			}
		}
		if constexpr (Mode != row_redraw::show_all) {
			// An unchanged cell ends the run and is skipped. If columns 0 to 2 differ and column 3
			// does not, three cells are drawn at 0 and the next run starts at column 4.
			if (c == scr_readw(d)) {
				if (s > start) {
					fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
					x += static_cast<int>(s - start) + 1;
					start = s + 1;
				} else {
					x++;
					start++;
				}
			}
		}
		// Stored after the comparison above, which needs the old cell.
		if constexpr (Mode == row_redraw::store_changed)
			scr_writew(c, d);
		if constexpr (Mode != row_redraw::show_changed)
			console_conditional_schedule();
		s++;
		if constexpr (Mode != row_redraw::show_all)
			d++;
	} while (s < le);
	// The last run ends with the row, not with a change of attribute, so it is still pending here.
	if (s > start)
		fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
}

/* Redraws count rows from row line with the cells offset cells further on, storing them. */
void fbcon_redraw(struct vc_data *vc, int line, int count, int offset)
{
	u16 *d = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * static_cast<u32>(line));
	// offset counts cells, not bytes: two rows of 80 columns are 160, and a negative value takes
	// the text from above.
	u16 *s = d + offset;
	int cols = static_cast<int>(vc->vc_cols);
	while (count--) {
		redraw_row<row_redraw::store_changed>(vc, s, d, cols, line);
		console_conditional_schedule();
		// Rows are walked away from the source's far end: downward when text moves up, upward when
		// it moves down. The other order would overwrite source rows before they were read.
		if (offset > 0) {
			line++;
			s += cols;
			d += cols;
		} else {
			line--;
			s -= cols;
			d -= cols;
		}
	}
}

/* As fbcon_redraw, but changed runs are copied from the source row on the screen. */
void fbcon_redraw_blit(struct vc_data *vc, struct fb_info *info, int line, int count,
		       int ycount)
{
	int cols = static_cast<int>(vc->vc_cols);
	u16 *d = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * static_cast<u32>(line));
	u16 *s = d + ycount * cols;
	struct display *p = disp_of(vc);
	while (count--) {
		u16 *start = s;
		u16 *le = s + cols;
		int x = 0;
		do {
			u16 c = scr_readw(s);
			if (c == scr_readw(d)) {
				if (s > start) {
					// The pixels are copied from the same column of the source row, so a run need
					// not be split where the attribute changes.
					renderer_bmove(vc, info, real_y(p, line + ycount), x,
						       real_y(p, line), x, 1, static_cast<int>(s - start));
					x += static_cast<int>(s - start) + 1;
					start = s + 1;
				} else {
					x++;
					start++;
				}
			}
			scr_writew(c, d);
			console_conditional_schedule();
			s++;
			d++;
		} while (s < le);
		if (s > start)
			renderer_bmove(vc, info, real_y(p, line + ycount), x, real_y(p, line), x, 1,
				       static_cast<int>(s - start));
		console_conditional_schedule();
		if (ycount > 0) {
			line++;
		} else {
			// The inner loop has already advanced both pointers by one row, so reaching the row
			// above takes two rows back.
			line--;
			s -= 2 * cols;
			d -= 2 * cols;
		}
	}
}

/* Draws count rows of the screen buffer from row line onto screen rows dy..; nothing stored. */
void fbcon_redraw_move(struct vc_data *vc, int line, int count, int dy)
{
	int cols = static_cast<int>(vc->vc_cols);
	u16 *s = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * static_cast<u32>(line));
	while (count--) {
		// This mode never reads or writes d, which is why a null pointer will do.
		redraw_row<row_redraw::show_all>(vc, s, nullptr, cols, dy);
		console_conditional_schedule();
		s += cols;
		dy++;
	}
}

// New output raises the number of rows available and puts the view back at the live position.
void scrollback_grow(int count)
{
	scrollback_max += count;
	if (scrollback_max > scrollback_phys_max)
		scrollback_max = scrollback_phys_max;
	scrollback_current = 0;
}

// Scrolling down takes back rows that had been gained, so fewer remain to pan back to.
void scrollback_shrink(int count)
{
	scrollback_max -= count;
	if (scrollback_max < 0)
		scrollback_max = 0;
	scrollback_current = 0;
}

// Turns yscroll from rows into a pixel offset for the renderer's update_start. yscroll must
// already lie within its range, since nothing is checked here.
void set_start(struct vc_data *vc, struct fb_info *info, bool wrap)
{
	struct fbcon_ops *ops = ops_of(info);
	struct display *p = disp_of(vc);
	ops->var.xoffset = 0;
	ops->var.yoffset = static_cast<u32>(p->yscroll) * vc->vc_font.height;
	if (wrap)
		ops->var.vmode |= FB_VMODE_YWRAP_FLAG;
	else
		ops->var.vmode &= ~static_cast<u32>(FB_VMODE_YWRAP_FLAG);
	if (ops->update_start)
		ops->update_start(info);
}

void ywrap_up(struct vc_data *vc, int count)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	// The start row wraps around the virtual screen: with 50 virtual rows, 48 + 3 = 51 becomes 1.
	// One subtraction is enough while count does not exceed vrows.
	p->yscroll = static_cast<s16>(p->yscroll + count);
	if (p->yscroll >= p->vrows)
		p->yscroll = static_cast<s16>(p->yscroll - p->vrows);
	set_start(vc, info, true);
	scrollback_grow(count);
}

void ywrap_down(struct vc_data *vc, int count)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	p->yscroll = static_cast<s16>(p->yscroll - count);
	if (p->yscroll < 0)
		p->yscroll = static_cast<s16>(p->yscroll + p->vrows);
	set_start(vc, info, true);
	scrollback_shrink(count);
}

void ypan_up(struct vc_data *vc, int count)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	int rows = static_cast<int>(vc->vc_rows);
	p->yscroll = static_cast<s16>(p->yscroll + count);
	// At the end of the virtual screen the last screenful is copied to its start and panning
	// resumes there. With 75 virtual and 25 visible rows, yscroll 49 + 3 = 52 exceeds 50, so rows
	// 50 to 74 go to 0 to 24 and yscroll becomes 2.
	if (p->yscroll > p->vrows - rows) {
		renderer_bmove(vc, info, p->vrows - rows, 0, 0, 0, rows,
			       static_cast<int>(vc->vc_cols));
		p->yscroll = static_cast<s16>(p->yscroll - (p->vrows - rows));
	}
	set_start(vc, info, false);
	fbcon_clear_margins(vc, 1);
	scrollback_grow(count);
}

void ypan_down(struct vc_data *vc, int count)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	int rows = static_cast<int>(vc->vc_rows);
	p->yscroll = static_cast<s16>(p->yscroll - count);
	// The mirror case: with the same sizes, 1 - 3 = -2 copies rows 0 to 24 to 50 to 74 and
	// continues at yscroll 48.
	if (p->yscroll < 0) {
		renderer_bmove(vc, info, 0, 0, p->vrows - rows, 0, rows,
			       static_cast<int>(vc->vc_cols));
		p->yscroll = static_cast<s16>(p->yscroll + (p->vrows - rows));
	}
	set_start(vc, info, false);
	fbcon_clear_margins(vc, 1);
	scrollback_shrink(count);
}

void ypan_up_redraw(struct vc_data *vc, int t, int count)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	int rows = static_cast<int>(vc->vc_rows);
	p->yscroll = static_cast<s16>(p->yscroll + count);
	// Unlike ypan_up, the jump back to the start redraws the region from the text buffer instead
	// of copying pixels. yscroll is changed before the redraw, and set_start shows the new window
	// after it.
	if (p->yscroll > p->vrows - rows) {
		p->yscroll = static_cast<s16>(p->yscroll - (p->vrows - rows));
		fbcon_redraw_move(vc, t + count, rows - count, t);
	}
	set_start(vc, info, false);
	fbcon_clear_margins(vc, 1);
	scrollback_grow(count);
}

void ypan_down_redraw(struct vc_data *vc, int t, int count)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	int rows = static_cast<int>(vc->vc_rows);
	p->yscroll = static_cast<s16>(p->yscroll - count);
	// The text buffer has not been scrolled yet, so its row t is drawn count rows lower, where it
	// will belong.
	if (p->yscroll < 0) {
		p->yscroll = static_cast<s16>(p->yscroll + (p->vrows - rows));
		fbcon_redraw_move(vc, t, rows - count, t + count);
	}
	set_start(vc, info, false);
	fbcon_clear_margins(vc, 1);
	scrollback_shrink(count);
}

/* Saves count rows from row t into the soft-back buffer. */
void fbcon_softback_note(struct vc_data *vc, int t, int count)
{
	// The ring holds rows of the foreground console alone; other consoles' output is not kept.
	if (!is_fg(vc) || !softback_top)
		return;
	u16 *p = reinterpret_cast<u16 *>(vc->vc_origin + static_cast<u32>(t) * vc->vc_size_row);
	while (count--) {
		scr_memcpyw(reinterpret_cast<u16 *>(softback_in), p, vc->vc_size_row);
		p += vc->vc_cols;
		softback_in += vc->vc_size_row;
		if (softback_in == softback_end)
			softback_in = softback_buf;
		// A full ring drops its oldest row. Since equal pointers mean empty, it holds at most one
		// row fewer than its size.
		if (softback_in == softback_top) {
			softback_top += vc->vc_size_row;
			if (softback_top == softback_end)
				softback_top = softback_buf;
		}
	}
	// New output ends any position the view had in the ring.
	softback_curr = softback_in;
}

/* Draws the scroll-back view moved by delta rows. */
void fbcon_redraw_softback(struct vc_data *vc, struct display *, long delta)
{
	int count = static_cast<int>(vc->vc_rows);
	long size_row = vc->vc_size_row;
	long buflen = static_cast<long>(softback_end - softback_buf);
	// d follows the rows now on the screen and s below the rows wanted, so that just the differing
	// cells are drawn. At the live position the shown rows are those at vc_origin.
	unsigned long d = softback_curr == softback_in ? vc->vc_origin : softback_curr;
	long n = static_cast<long>(softback_curr) + delta * size_row;
	/*
	 * In a long: delta may be anything an int holds (INT_MIN from the
	 * user); the clamps below bring the count back to the buffer's rows.
	 */
	long lines = softback_lines - delta;
	if (delta < 0) {
		// The view lies in the wrapped part, below softback_top in memory, so a step past the
		// buffer's start continues from its end before it is limited to the oldest row.
		if (softback_curr < softback_top && n < static_cast<long>(softback_buf)) {
			n += buflen;
			if (n < static_cast<long>(softback_top)) {
				lines -= (static_cast<long>(softback_top) - n) / size_row;
				n = static_cast<long>(softback_top);
			}
		} else if (softback_curr >= softback_top && n < static_cast<long>(softback_top)) {
			// Takes the rows that do not exist off the count: going back 10 from the live screen
			// with 6 saved gives 10 - 4 = 6.
			lines -= (static_cast<long>(softback_top) - n) / size_row;
			n = static_cast<long>(softback_top);
		}
	} else {
		// Going forward, passing the newest saved row means the live screen is reached, and the
		// count drops to 0.
		if (softback_curr > softback_in && n >= static_cast<long>(softback_end)) {
			n -= buflen;
			if (n > static_cast<long>(softback_in)) {
				n = static_cast<long>(softback_in);
				lines = 0;
			}
		} else if (softback_curr <= softback_in && n > static_cast<long>(softback_in)) {
			n = static_cast<long>(softback_in);
			lines = 0;
		}
	}
	softback_lines = static_cast<int>(lines < 0 ? 0 : lines > INT_MAX ? INT_MAX : lines);
	if (n == static_cast<long>(softback_curr))
		return;
	softback_curr = static_cast<unsigned long>(n);
	unsigned long s = static_cast<unsigned long>(n);
	// After the newest saved row the view continues with the live text, so one screen can show
	// rows from both.
	if (s == softback_in)
		s = vc->vc_origin;
	int line = 0;
	while (count--) {
		u16 *row = reinterpret_cast<u16 *>(s);

		redraw_row<row_redraw::show_changed>(vc, row, reinterpret_cast<u16 *>(d), static_cast<int>(vc->vc_cols),
						     line);
		line++;
		s = reinterpret_cast<unsigned long>(row + vc->vc_cols);
		d += size_row;
		// The end is tested before softback_in: if softback_in stands at the buffer's start, the
		// wrapped pointer must still be recognised as the step to the live screen.
		if (s == softback_end)
			s = softback_buf;
		if (s == softback_in)
			s = vc->vc_origin;
		if (d == softback_end)
			d = softback_buf;
		if (d == softback_in)
			d = vc->vc_origin;
	}
}

/* The pan condition: the region may be scrolled by panning. */
bool pan_ok(struct fb_info *info, struct vc_data *vc, int t, int b, int count)
{
	// With partial panning allowed, more than three quarters of the screen has to move: for 25
	// rows, 75 >> 2 = 18, so at least 19. Otherwise the region must be the whole screen.
	if (info->flags & FB_INFO_PARTIAL_PAN_OK)
		return static_cast<unsigned>(b - t - count) > 3 * vc->vc_rows >> 2;
	return b - t == static_cast<int>(vc->vc_rows);
}

void redraw_up(struct vc_data *vc, int t, int b, int count)
{
	// Runs before the blanking, because the rows about to be blanked are still a source for the
	// rows above them.
	fbcon_redraw(vc, t, b - t - count, count * static_cast<int>(vc->vc_cols));
	clear_rows(vc, b - count, count);
	fill_rows(vc, b - count, count);
}

void redraw_down(struct vc_data *vc, int t, int b, int count)
{
	fbcon_redraw(vc, b - 1, b - t - count, -count * static_cast<int>(vc->vc_cols));
	clear_rows(vc, t, count);
	fill_rows(vc, t, count);
}

} // namespace

extern "C" {

void fbcon_softback_setup(void)
{
	if (fbcon_softback_size) {
		if (!softback_buf) {
			void *buf = kmalloc(static_cast<size_t>(fbcon_softback_size), GFP_KERNEL);
			// Without memory the feature is switched off by zeroing its size, and the console
			// works on without saved rows.
			if (!buf) {
				fbcon_softback_size = 0;
				softback_top = 0;
				return;
			}
			softback_buf = reinterpret_cast<unsigned long>(buf);
		}
		softback_end = softback_buf + static_cast<unsigned long>(fbcon_softback_size);
		// Leaves the ring empty with the view at the live position; an existing buffer is reused.
		softback_in = softback_top = softback_curr = softback_buf;
		softback_lines = 0;
	} else {
		fbcon_softback_free();
	}
}

// Zeroed pointers mark soft-back as off for the tests elsewhere; kfree accepts the null of a
// buffer never allocated.
void fbcon_softback_free(void)
{
	kfree(reinterpret_cast<void *>(softback_buf));
	softback_buf = softback_end = softback_top = softback_in = softback_curr = 0;
	softback_lines = 0;
}

// Discards the saved rows and fits the ring to the row size of vc, which is needed when that size
// changes, as old rows would no longer line up.
void fbcon_update_softback(struct vc_data *vc)
{
	if (!softback_buf || !vc->vc_size_row)
		return;
	softback_in = softback_top = softback_curr = softback_buf;
	softback_lines = 0;
	int l = fbcon_softback_size / static_cast<int>(vc->vc_size_row);
	// 32768 bytes with rows of 160 give 204 rows, so the ring ends at 32640. With 5 rows or fewer
	// soft-back is turned off, but the buffer is kept.
	if (l > 5)
		softback_end = softback_buf + static_cast<unsigned long>(l) * vc->vc_size_row;
	else
		softback_top = 0;
}

void fbcon_softback_reset_view(struct vc_data *vc)
{
	if (softback_lines)
		fbcon_scrolldelta(vc, softback_lines);
}

void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc)
{
	struct fbcon_ops *ops = ops_of(info);
	int fh = static_cast<int>(vc->vc_font.height);
	// After a quarter turn text rows advance along the panel's x axis, so the x resolutions and
	// pan step count and wrapping is ruled out.
	bool turned = ops && (ops->rotate == 1 || ops->rotate == 3);
	int cap = info->flags;
	u32 ypan = turned ? info->fix.xpanstep : info->fix.ypanstep;
	u32 ywrap = turned ? 0 : info->fix.ywrapstep;
	int yres = static_cast<int>(turned ? info->var.xres : info->var.yres);
	int vyres = static_cast<int>(turned ? info->var.xres_virtual : info->var.yres_virtual);
	if (!fh)
		return;
	// The pan step must divide the font height, or a whole text row could not be panned exactly.
	bool good_pan = (cap & FB_INFO_HWACCEL_YPAN) && ypan && !(fh % static_cast<int>(ypan)) &&
			vyres > yres;
	bool good_wrap = (cap & FB_INFO_HWACCEL_YWRAP) && ywrap && !(fh % static_cast<int>(ywrap)) &&
			 !(vyres % fh) && !(yres % fh);
	bool reading_fast = cap & FB_INFO_READS_FAST;
	bool fast_copyarea = (cap & FB_INFO_HWACCEL_COPYAREA) && !(cap & FB_INFO_HWACCEL_DISABLED);
	bool fast_imageblit = (cap & FB_INFO_HWACCEL_IMAGEBLIT) && !(cap & FB_INFO_HWACCEL_DISABLED);

	p->vrows = vyres / fh;
	// Leaves out rows for a display area much taller than the text. With yres 800, vyres 1200,
	// font height 16 and 25 rows, 75 drops by (800 - 400) / 16 = 25 to 50.
	if (yres > fh * static_cast<int>(vc->vc_rows + 1))
		p->vrows -= (yres - (fh * static_cast<int>(vc->vc_rows))) / fh;
	// Keeps the last pan position inside the virtual screen. With yres 600, vyres 1200 and height
	// 16, 75 rows would allow offset 38 * 16 = 608, ending at 1208; with 74 it ends at 592 + 600 =
	// 1192.
	if ((yres % fh) && (vyres % fh < yres % fh))
		p->vrows--;

	// Moving pixels is chosen when reading the frame buffer or copying areas is fast; otherwise
	// text is redrawn, still with panning if that is what the hardware offers.
	if (good_wrap || good_pan) {
		if (reading_fast || fast_copyarea)
			p->scrollmode = good_wrap ? SCROLL_MODE_WRAP_MOVE : SCROLL_MODE_PAN_MOVE;
		else
			p->scrollmode = good_wrap ? SCROLL_MODE_REDRAW : SCROLL_MODE_PAN_REDRAW;
	} else {
		if (reading_fast || (fast_copyarea && !fast_imageblit))
			p->scrollmode = SCROLL_MODE_MOVE;
		else
			p->scrollmode = SCROLL_MODE_REDRAW;
	}

	int rows = static_cast<int>(vc->vc_rows);
	switch (p->scrollmode) {
	case SCROLL_MODE_WRAP_MOVE:
		scrollback_phys_max = p->vrows - rows;
		break;
	case SCROLL_MODE_PAN_MOVE:
	case SCROLL_MODE_PAN_REDRAW:
		// Panning keeps two screenfuls out of the count: 75 virtual rows with 25 visible leave 25
		// to scroll back.
		scrollback_phys_max = p->vrows - 2 * rows;
		if (scrollback_phys_max < 0)
			scrollback_phys_max = 0;
		break;
	default:
		scrollback_phys_max = 0;
		break;
	}
}

// Returns 1 when the text buffer has been scrolled here along with the display, and 0 when just
// the display was changed or nothing was done. The caller depends on this to know whether the text
// still has to be moved.
int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = disp_of(vc);
	if (!info || fbcon_is_inactive(vc, info))
		return -EINVAL;
	// The cursor has to go first, or the pixel copies below would carry its image along.
	fbcon_cursor(vc, CM_ERASE);
	int rows = static_cast<int>(vc->vc_rows);
	if (count > rows)
		count = rows;
	if (count <= 0 || b <= t)
		return 0;
	unsigned int big = 3 * vc->vc_rows >> 2;
	unsigned int span = static_cast<unsigned int>(b - t - count);
	unsigned int room = static_cast<unsigned int>(p->vrows - rows);

	switch (dir) {
	case SM_UP:
		// The rows leaving at the top are saved before any path overwrites them.
		if (softback_top)
			fbcon_softback_note(vc, t, count);
		// While a logo is shown, every mode is bypassed in favour of redrawing the region.
		if (logo_shown >= 0)
			goto redraw_up;
		switch (p->scrollmode) {
		case SCROLL_MODE_MOVE:
			fbcon_redraw_blit(vc, info, t, b - t - count, count);
			clear_rows(vc, b - count, count);
			fill_rows(vc, b - count, count);
			return 1;
		case SCROLL_MODE_WRAP_MOVE:
			// Wrapping moves the whole screen, so it pays when most rows move, but rows outside
			// the region must be put back. With t 2 and count 1, rows 0 and 1 are first copied to
			// 1 and 2, and the wrap returns them to 0 and 1.
			if (span > big) {
				if (t > 0)
					fbcon_bmove(vc, 0, 0, count, 0, t, static_cast<int>(vc->vc_cols));
				ywrap_up(vc, count);
				// Rows below the region have moved up with the wrap and are copied down again
				// afterwards.
				if (b < rows)
					fbcon_bmove(vc, b - count, 0, b, 0, rows - b,
						    static_cast<int>(vc->vc_cols));
			} else if (info->flags & FB_INFO_READS_FAST) {
				fbcon_bmove(vc, t + count, 0, t, 0, b - t - count,
					    static_cast<int>(vc->vc_cols));
			} else {
				goto redraw_up;
			}
			clear_rows(vc, b - count, count);
			return 0;
		case SCROLL_MODE_PAN_REDRAW:
			// The limit ensures that one jump back by room, as made in ypan_up_redraw, leaves
			// yscroll within its range.
			if (static_cast<unsigned int>(p->yscroll + count) <= 2 * room &&
			    pan_ok(info, vc, t, b, count)) {
				if (t > 0)
					fbcon_redraw_move(vc, 0, t, count);
				ypan_up_redraw(vc, t, count);
				if (b < rows)
					fbcon_redraw_move(vc, b, rows - b, b);
			} else {
				// Without panning, just the region is redrawn at its new place and yscroll stays
				// as it was.
				fbcon_redraw_move(vc, t + count, b - t - count, t);
			}
			clear_rows(vc, b - count, count);
			return 0;
		case SCROLL_MODE_PAN_MOVE:
			if (static_cast<unsigned int>(p->yscroll + count) <= 2 * room &&
			    pan_ok(info, vc, t, b, count)) {
				if (t > 0)
					fbcon_bmove(vc, 0, 0, count, 0, t, static_cast<int>(vc->vc_cols));
				ypan_up(vc, count);
				if (b < rows)
					fbcon_bmove(vc, b - count, 0, b, 0, rows - b,
						    static_cast<int>(vc->vc_cols));
			} else if (info->flags & FB_INFO_READS_FAST) {
				fbcon_bmove(vc, t + count, 0, t, 0, b - t - count,
					    static_cast<int>(vc->vc_cols));
			} else {
				goto redraw_up;
			}
			clear_rows(vc, b - count, count);
			return 0;
		case SCROLL_MODE_REDRAW:
		redraw_up:
			redraw_up(vc, t, b, count);
			return 1;
		}
		break;

	case SM_DOWN:
		if (logo_shown >= 0)
			goto redraw_down;
		switch (p->scrollmode) {
		case SCROLL_MODE_MOVE:
			// Starts at the bottom row and works upward, so no source row is overwritten before
			// its turn.
			fbcon_redraw_blit(vc, info, b - 1, b - t - count, -count);
			clear_rows(vc, t, count);
			fill_rows(vc, t, count);
			return 1;
		case SCROLL_MODE_WRAP_MOVE:
			if (span > big) {
				// The mirror of scrolling up: rows below the region are raised by count before the
				// wrap, which brings them back down, and rows above it are restored afterwards.
				if (b < rows)
					fbcon_bmove(vc, b, 0, b - count, 0, rows - b,
						    static_cast<int>(vc->vc_cols));
				ywrap_down(vc, count);
				if (t > 0)
					fbcon_bmove(vc, count, 0, 0, 0, t, static_cast<int>(vc->vc_cols));
			} else if (info->flags & FB_INFO_READS_FAST) {
				fbcon_bmove(vc, t, 0, t + count, 0, b - t - count,
					    static_cast<int>(vc->vc_cols));
			} else {
				goto redraw_down;
			}
			clear_rows(vc, t, count);
			return 0;
		case SCROLL_MODE_PAN_MOVE:
			if (static_cast<unsigned int>(count - p->yscroll) <= room &&
			    pan_ok(info, vc, t, b, count)) {
				if (b < rows)
					fbcon_bmove(vc, b, 0, b - count, 0, rows - b,
						    static_cast<int>(vc->vc_cols));
				ypan_down(vc, count);
				if (t > 0)
					fbcon_bmove(vc, count, 0, 0, 0, t, static_cast<int>(vc->vc_cols));
			} else if (info->flags & FB_INFO_READS_FAST) {
				fbcon_bmove(vc, t, 0, t + count, 0, b - t - count,
					    static_cast<int>(vc->vc_cols));
			} else {
				goto redraw_down;
			}
			clear_rows(vc, t, count);
			return 0;
		case SCROLL_MODE_PAN_REDRAW:
			if (static_cast<unsigned int>(count - p->yscroll) <= room &&
			    pan_ok(info, vc, t, b, count)) {
				if (b < rows)
					fbcon_redraw_move(vc, b, rows - b, b - count);
				// The text buffer is still unscrolled here, so rows outside the region can be
				// drawn from it both before and after the pan.
				ypan_down_redraw(vc, t, count);
				if (t > 0)
					fbcon_redraw_move(vc, count, t, 0);
			} else {
				fbcon_redraw_move(vc, t, b - t - count, t + count);
			}
			clear_rows(vc, t, count);
			return 0;
		case SCROLL_MODE_REDRAW:
		redraw_down:
			redraw_down(vc, t, b, count);
			return 1;
		}
		break;
	}
	return 0;
}

// Moves the view back for negative lines and forward for positive ones. Soft-back takes precedence
// when it is on; otherwise the display start is panned through rows left in the virtual screen.
int fbcon_scrolldelta(struct vc_data *vc, int lines)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info)
		return 0;
	struct fbcon_ops *ops = ops_of(info);
	struct display *p = disp_of(vc);

	if (softback_top) {
		if (!is_fg(vc) || vc->vc_mode != KD_TEXT || !lines)
			return 0;
		if (logo_shown >= 0 && logo_shown < FBCON_MAX_CONSOLES) {
			struct vc_data *conp2 = vc_cons[logo_shown].d;
			// Gives the rows reserved for the logo back to the scrolling region, provided the
			// region still has the shape that reserved them.
			if (conp2 && static_cast<int>(conp2->vc_top) == logo_lines &&
			    conp2->vc_bottom == conp2->vc_rows)
				conp2->vc_top = 0;
			if (logo_shown == vc->vc_num) {
				unsigned long q = vc->vc_origin +
						  vc->vc_size_row * static_cast<u32>(logo_lines);
				int i;
				// Refills the logo's rows from the newest saved row upward and removes them from
				// the ring, so they do not appear twice. If the ring runs out, the remaining top
				// rows keep their text.
				for (i = 0; i < logo_lines; i++) {
					if (softback_in == softback_top)
						break;
					if (softback_in == softback_buf)
						softback_in = softback_end;
					softback_in -= vc->vc_size_row;
					q -= vc->vc_size_row;
					scr_memcpyw(reinterpret_cast<u16 *>(q),
						    reinterpret_cast<u16 *>(softback_in), vc->vc_size_row);
				}
				softback_curr = softback_in;
				update_region(vc, vc->vc_origin,
					      static_cast<int>(logo_lines * vc->vc_cols));
			}
			// Marks the logo as gone, so this replacement is not repeated on the next scroll.
			logo_shown = FBCON_LOGO_CANSHOW;
		}
		fbcon_cursor(vc, CM_ERASE | FBCON_CURSOR_SOFTBACK);
		fbcon_redraw_softback(vc, p, lines);
		fbcon_cursor(vc, CM_DRAW | FBCON_CURSOR_SOFTBACK);
		return 0;
	}

	if (!scrollback_phys_max)
		return 0;
	int old = scrollback_current;
	/* In a long: lines may be INT_MIN. */
	const long want = static_cast<long>(scrollback_current) - lines;
	// At position 3, lines of -5 gives 8, which is then held between 0 and scrollback_max.
	scrollback_current = want < 0 ? 0 : want > scrollback_max ? scrollback_max : static_cast<int>(want);
	if (scrollback_current == old || fbcon_is_inactive(vc, info))
		return 0;
	fbcon_cursor(vc, CM_ERASE);
	int offset = p->yscroll - scrollback_current;
	int limit = p->vrows;
	switch (p->scrollmode) {
	case SCROLL_MODE_WRAP_MOVE:
		info->var.vmode |= FB_VMODE_YWRAP_FLAG;
		break;
	case SCROLL_MODE_PAN_MOVE:
	case SCROLL_MODE_PAN_REDRAW:
		limit -= static_cast<int>(vc->vc_rows);
		info->var.vmode &= ~static_cast<u32>(FB_VMODE_YWRAP_FLAG);
		break;
	}
	// Brings the start row back into range. In a pan mode with 75 virtual and 25 visible rows the
	// limit is 50, so yscroll 5 viewed 10 rows back gives -5 and then 45.
	if (offset < 0)
		offset += limit;
	else if (offset >= limit)
		offset -= limit;
	ops->var.xoffset = 0;
	ops->var.yoffset = static_cast<u32>(offset) * vc->vc_font.height;
	if (ops->update_start)
		ops->update_start(info);
	// The cursor belongs to the live screen, so it stays erased while older rows are shown.
	if (!scrollback_current)
		fbcon_cursor(vc, CM_DRAW);
	return 0;
}

// Returns a scrolled-back view to the live screen, so that later drawing and the rows shown agree.
int fbcon_set_origin(struct vc_data *vc)
{
	if (softback_lines)
		fbcon_scrolldelta(vc, softback_lines);
	return 0;
}

void fbcon_invert_region(struct vc_data *vc, u16 *p, int cnt)
{
	while (cnt--) {
		// Without colour, bit 0x0800 is toggled, the one get_attribute reads as reverse. With
		// colour, foreground and background trade places: 0x0741 becomes 0x7041. With a 512-glyph
		// font bit 0x0100 belongs to the character and stays, so the fields sit one bit higher.
		u16 a = scr_readw(p);
		if (!vc->vc_can_do_color)
			a ^= 0x0800;
		else if (vc->vc_hi_font_mask == 0x100)
			a = static_cast<u16>((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
		else
			a = static_cast<u16>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
		scr_writew(a, p++);
		// A region may start in the saved rows and run on into the live screen, so the pointer
		// follows the same two steps as the view.
		if (reinterpret_cast<unsigned long>(p) == softback_end && softback_end)
			p = reinterpret_cast<u16 *>(softback_buf);
		if (reinterpret_cast<unsigned long>(p) == softback_in && softback_in)
			p = reinterpret_cast<u16 *>(vc->vc_origin);
	}
}

// Finds the cell at a byte offset from the top of what is displayed, which may lie in the ring or
// in the live text.
u16 *fbcon_screen_pos(struct vc_data *vc, int offset)
{
	if (!is_fg(vc) || !softback_lines)
		return reinterpret_cast<u16 *>(vc->vc_origin + static_cast<unsigned long>(offset));
	int line = offset / static_cast<int>(vc->vc_size_row);
	// With 3 rows back and 160 bytes per row, offset 800 is row 5 of the view and so live row 2,
	// at 800 - 480 = 320.
	if (line >= softback_lines)
		return reinterpret_cast<u16 *>(vc->vc_origin + static_cast<unsigned long>(offset) -
					       static_cast<unsigned long>(softback_lines) *
						       vc->vc_size_row);
	unsigned long p = softback_curr + static_cast<unsigned long>(offset);
	// Unsigned arithmetic: adding start minus end takes one ring length off.
	if (p >= softback_end)
		p += softback_buf - softback_end;
	return reinterpret_cast<u16 *>(p);
}

// Turns a cell address into its column and row in the view and returns the address where the next
// row begins, which lets a caller walk across the ring's end into the live text.
unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py)
{
	unsigned long ret;
	int x, y;
	if (pos >= vc->vc_origin && pos < vc->vc_scr_end) {
		unsigned long offset = (pos - vc->vc_origin) / 2;
		x = static_cast<int>(offset % vc->vc_cols);
		y = static_cast<int>(offset / vc->vc_cols);
		// Live rows are displaced downward by the saved rows above them, so y can lie beyond the
		// last screen row.
		if (is_fg(vc))
			y += softback_lines;
		ret = pos + (vc->vc_cols - static_cast<unsigned long>(x)) * 2;
	} else if (is_fg(vc) && softback_lines && softback_buf && pos >= softback_buf &&
		   pos < softback_end) {
		unsigned long offset = pos - softback_curr;
		// For a cell before softback_curr the subtraction has wrapped around; adding the ring's
		// length gives the true distance across its end.
		if (pos < softback_curr)
			offset += softback_end - softback_buf;
		offset /= 2;
		x = static_cast<int>(offset % vc->vc_cols);
		y = static_cast<int>(offset / vc->vc_cols);
		ret = pos + (vc->vc_cols - static_cast<unsigned long>(x)) * 2;
		if (ret == softback_end)
			ret = softback_buf;
		if (ret == softback_in)
			ret = vc->vc_origin;
	} else {
		// An address in neither buffer yields position 0, 0 and the start of the live text.
		x = y = 0;
		ret = vc->vc_origin;
	}
	// Either result pointer may be null if the caller does not need it.
	if (px)
		*px = x;
	if (py)
		*py = y;
	return ret;
}

} // extern "C"
