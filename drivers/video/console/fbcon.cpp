/*
 * The frame-buffer console: the display driver that draws the virtual
 * consoles on graphical frame buffers. This file holds the shared state, the
 * console operations other than scrolling and fonts, the blinking cursor,
 * the map of consoles to frame buffers with the reactions to frame-buffer
 * events, the boot option "fbcon=", the "fbcon" class device with its files,
 * and the bookkeeping of the boot logo area.
 *
 * Every console operation, notifier callback and sysfs handler runs under
 * the console lock; the blink timer only queues work, and that work takes
 * the console lock without waiting.
 */
#include "fbcon.h"

#include <varno/console.h>
#include <varno/consolemap.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/font.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_buffer.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>
#include <uapi/varno/kd.h>

extern "C" {
// State of each console, indexed by vc_num like the two maps below: its mode, glyphs, rotation and
// scroll position. It is kept apart from fbcon_ops, which belongs to a frame buffer and goes with
// it, so a console can be shown again after a switch with its own settings.
struct display fb_display[FBCON_MAX_CONSOLES];
// The map in force: the frame-buffer index of each console, or -1 for none. con2fb_map_boot is the
// wanted map, written by the boot option, a primary device or a successful set_con2fb_map, and
// read when a frame buffer registers.
signed char con2fb_map[FBCON_MAX_CONSOLES];
signed char con2fb_map_boot[FBCON_MAX_CONSOLES];
// The frame buffer that a takeover uses. With -1 none is chosen yet: fbcon_startup then only
// returns its description and fbcon_init does nothing.
int info_idx = -1;
int primary_device = -1;
int map_override;
int fbcon_has_exited;
int fbcon_has_console_bind;
int fbcon_cursor_noblink;
int initial_rotation;
char fontname[40];
int first_fb_vc;
int last_fb_vc = FBCON_MAX_CONSOLES - 1;
int fbcon_is_default = 1;
int fbcon_softback_size = 32768;
// Holds either one of the FBCON_LOGO_ states or, from 0 up, the number of the console whose top
// rows show the logo. fbcon_switch stores the number when it draws the logo and clears it at the
// next switch.
int logo_shown = FBCON_LOGO_CANSHOW;
int logo_lines;
}

namespace {

u16 palette_red[16];
u16 palette_green[16];
u16 palette_blue[16];
struct fb_cmap palette_cmap = {0, 16, palette_red, palette_green, palette_blue, nullptr};

struct device *fbcon_device;

// Turns a map entry into a frame buffer. An entry of -1 and other values outside the table give
// null, so callers may pass entries of con2fb_map unchecked.
struct fb_info *info_of_idx(int idx)
{
	if (idx < 0 || idx >= FB_MAX)
		return nullptr;
	return registered_fb[idx];
}

struct fbcon_ops *ops_of(struct fb_info *info)
{
	return info ? static_cast<struct fbcon_ops *>(info->fbcon_par) : nullptr;
}

bool text_mode(const struct vc_data *vc)
{
	return vc->vc_mode == KD_TEXT;
}

// During an oops, lets output through on a console that is otherwise inactive, if the frame buffer
// had FB_INFO_CAN_FORCE_OUTPUT when fbcon_init ran. A negative panic_timeout turns this off.
bool force_oops_output(const struct vc_data *vc)
{
	return oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0;
}

/* Columns and rows of the frame buffer's mode for the console's font. */
void fb_text_size(struct fb_info *info, const struct fbcon_ops *ops, const struct vc_data *vc,
		  int *cols, int *rows)
{
	// Rotations 1 and 3 are quarter turns, so width and height change places. A mode of 1024 x 768
	// with an 8 x 16 font gives 128 columns and 48 rows, or 96 columns and 64 rows when turned. A
	// partial cell at the edge is dropped.
	u32 xres = info->var.xres, yres = info->var.yres;
	if (ops && (ops->rotate == 1 || ops->rotate == 3)) {
		u32 t = xres;
		xres = yres;
		yres = t;
	}
	u32 fw = vc->vc_font.width ? vc->vc_font.width : 8;
	u32 fh = vc->vc_font.height ? vc->vc_font.height : 16;
	*cols = static_cast<int>(xres / fw);
	*rows = static_cast<int>(yres / fh);
}

/* Some console in the range maps to frame buffer idx. */
bool search_fb_in_map(int idx)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (con2fb_map[i] == idx)
			return true;
	return false;
}

bool search_for_mapped_con(void)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (con2fb_map[i] != -1)
			return true;
	return false;
}

// Derives the layout of a cell from the colour depth and the font. A loaded font with a glyph
// count other than 256 uses bit 8 for the glyph number, which moves the colour bits up by one, so
// the complement mask 0x7700 becomes 0xee00.
void set_font_bits(struct vc_data *vc, struct fb_info *info, const struct display *p)
{
	int depth = fb_get_color_depth(&info->var, &info->fix);
	vc->vc_can_do_color = depth != 1;
	vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
	if (p->userfont && p->fontdata && fbcon_glyph_count(p) != 256) {
		vc->vc_hi_font_mask = 0x100;
		if (vc->vc_can_do_color)
			vc->vc_complement_mask <<= 1;
	} else {
		vc->vc_hi_font_mask = 0;
	}
}

/* Gives the console a built-in font when neither it nor its display has glyphs. */
void choose_builtin_font(struct vc_data *vc, struct display *p, struct fb_info *info)
{
	const struct font_desc *font = nullptr;
	if (fontname[0])
		font = find_font(fontname);
	if (!font)
		font = get_default_font(static_cast<int>(info->var.xres),
					static_cast<int>(info->var.yres), info->pixmap.blit_x,
					info->pixmap.blit_y);
	vc->vc_font.width = static_cast<unsigned int>(font->width);
	vc->vc_font.height = static_cast<unsigned int>(font->height);
	vc->vc_font.data = static_cast<unsigned char *>(const_cast<void *>(font->data));
	vc->vc_font.charcount = 256;
	p->fontdata = static_cast<const u8 *>(font->data);
	p->userfont = 0;
}

/* Shares the font of console src with vc; a loaded font gains a reference. */
void share_font(struct vc_data *vc, struct display *p, struct vc_data *src,
		const struct display *sp)
{
	p->fontdata = sp->fontdata;
	p->userfont = sp->userfont;
	vc->vc_font.data = const_cast<unsigned char *>(sp->fontdata);
	vc->vc_font.width = src->vc_font.width;
	vc->vc_font.height = src->vc_font.height;
	vc->vc_font.charcount = src->vc_font.charcount ? src->vc_font.charcount : 256;
	// Each console that uses a loaded font holds one reference, which fbcon_free_font gives back
	// in fbcon_deinit. The counter is touched only for loaded fonts, hence the test.
	if (p->userfont)
		FNTREFCOUNT(p->fontdata)++;
}

void copy_unimaps(struct vc_data *vc)
{
	struct vc_data *fg = *vc->vc_display_fg;
	if (fg && !*fg->vc_uni_pagedir_loc)
		con_set_default_unimap(fg);
	if (fg && fg != vc && !*vc->vc_uni_pagedir_loc)
		con_copy_unimap(vc, fg);
}

void fb_flashcursor(struct work_struct *work);

void cursor_timer_handler(struct timer_list *t)
{
	struct fbcon_ops *ops = from_timer(ops, t, cursor_timer);
	queue_work(system_power_efficient_wq, &ops->info->queue);
	mod_timer(&ops->cursor_timer, jiffies + static_cast<unsigned long>(ops->cur_blink_jiffies));
}

// The result belongs to info->fbcon_par until free_ops. currcon -1 means that no console has been
// shown on this frame buffer, which fbcon_switch and the event handlers test. The timer is only
// prepared here; fbcon_add_cursor_timer arms it.
struct fbcon_ops *alloc_ops(struct fb_info *info)
{
	auto *ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL));
	if (!ops)
		return nullptr;
	ops->info = info;
	ops->cur_blink_jiffies = 50;
	ops->currcon = -1;
	ops->cur_rotate = -1;
	timer_setup(&ops->cursor_timer, cursor_timer_handler, 0);
	info->fbcon_par = ops;
	return ops;
}

void free_ops(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops)
		return;
	// The timer handler reads ops, so the timer has to stop before ops is freed. The call also
	// waits for a handler that is running.
	fbcon_del_cursor_timer(info);
	kfree(const_cast<char *>(ops->cursor_state.mask));
	kfree(ops->cursor_data);
	kfree(ops->cursor_src);
	kfree(ops->fontbuffer);
	kfree(ops);
	info->fbcon_par = nullptr;
}

int blink_jiffies(const struct vc_data *vc)
{
	unsigned int ms = vc->vc_cur_blink_ms ? vc->vc_cur_blink_ms : 200;
	return static_cast<int>(msecs_to_jiffies(ms));
}

} // namespace

extern "C" {

/* ---- Shared helpers ---------------------------------------------------- */

struct fb_info *fbcon_info_of(const struct vc_data *vc)
{
	if (vc->vc_num >= FBCON_MAX_CONSOLES)
		return nullptr;
	return info_of_idx(con2fb_map[vc->vc_num]);
}

// Copies all fields first and reports at the end whether the mode list has a matching mode. On
// -EINVAL the display has already been changed and its mode is null; fbcon_init and fbcon_set_disp
// stop at that point.
int var_to_display(struct display *disp, const struct fb_var_screeninfo *var,
		   struct fb_info *info)
{
	disp->xres_virtual = var->xres_virtual;
	disp->yres_virtual = var->yres_virtual;
	disp->bits_per_pixel = var->bits_per_pixel;
	disp->grayscale = var->grayscale;
	disp->nonstd = var->nonstd;
	disp->accel_flags = var->accel_flags;
	disp->height = var->height;
	disp->width = var->width;
	disp->red = var->red;
	disp->green = var->green;
	disp->blue = var->blue;
	disp->transp = var->transp;
	disp->rotate = var->rotate;
	disp->mode = fb_match_mode(var, &info->modelist);
	return disp->mode ? 0 : -EINVAL;
}

void display_to_var(struct fb_var_screeninfo *var, const struct display *disp)
{
	// The mode goes in first because fb_videomode_to_var also writes fields, such as the virtual
	// size, that the stored values have to replace. With a null mode, var keeps the timings that
	// the caller put there.
	if (disp->mode)
		fb_videomode_to_var(var, disp->mode);
	var->xres_virtual = disp->xres_virtual;
	var->yres_virtual = disp->yres_virtual;
	var->bits_per_pixel = disp->bits_per_pixel;
	var->grayscale = disp->grayscale;
	var->nonstd = disp->nonstd;
	var->accel_flags = disp->accel_flags;
	var->height = disp->height;
	var->width = disp->width;
	var->red = disp->red;
	var->green = disp->green;
	var->blue = disp->blue;
	var->transp = disp->transp;
	var->rotate = disp->rotate;
}

// Chooses the drawing operations for a console and points ops->p at its display, so it has to run
// again after a change of con_rotate or of the console shown. A rotation outside 0 to 3 counts as
// 0.
void set_blitting_type(struct vc_data *vc, struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	struct display *p = &fb_display[vc->vc_num];
	ops->p = p;
	if (info->flags & FB_INFO_TILEBLITTING) {
		/* The driver draws the text; the rotation stays as it was. */
		fbcon_set_tileops(vc, info);
		return;
	}
	ops->rotate = (p->con_rotate >= 0 && p->con_rotate <= 3) ? p->con_rotate : 0;
	fbcon_set_bitops(ops);
}

// Answers whether drawing must be held back: there is no fbcon state, the frame buffer is not
// running, the console is not in text mode, or ops->graphics is set. An oops may override all of
// these but the first.
int fbcon_is_inactive(struct vc_data *vc, struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops)
		return 1;
	return (info->state != FB_STATE_RUNNING || !text_mode(vc) || ops->graphics) &&
	       !force_oops_output(vc);
}

int get_color(struct vc_data *vc, struct fb_info *info, u16 c, int is_fg)
{
	int depth = fb_get_color_depth(&info->var, &info->fix);
	int color = 0;
	if (console_blanked) {
		// The mask leaves only the glyph bits of the erase character. The colour bits are then 0,
		// so on a colour device foreground and background come out the same and text cannot be
		// seen.
		unsigned short charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
		c = static_cast<u16>(vc->vc_video_erase_char & charmask);
	}
	if (depth == 1) {
		u32 len = info->var.green.length;
		if (info->var.red.length > len)
			len = info->var.red.length;
		if (info->var.blue.length > len)
			len = info->var.blue.length;
		// On a one-bit device the longest colour channel gives the value of a set pixel: 1 bit
		// gives 1 and 8 bits give 255. FB_VISUAL_MONO01 swaps the two colours.
		int col = static_cast<int>(((1u << len) - 1) & 0xff);
		int fg = col, bg = 0;
		if (info->fix.visual == FB_VISUAL_MONO01) {
			fg = 0;
			bg = col;
		}
		if (console_blanked)
			fg = bg;
		return is_fg ? fg : bg;
	}
	// In a 256-glyph font the cell 0x1741 has foreground 7 from bits 8 to 11 and background 1 from
	// bits 12 to 15. With a larger font both fields start one bit higher.
	int shift = is_fg ? (vc->vc_hi_font_mask ? 9 : 8) : (vc->vc_hi_font_mask ? 13 : 12);
	color = is_fg ? (c >> shift) & 0xf : (c >> shift);
	color &= 0xf;
	if (depth == 2) {
		if (color >= 1 && color <= 6)
			color = 2;
		else if (color == 7 || color == 8)
			color = 1;
		else if (color > 8)
			color = 3;
	} else if (depth == 3) {
		color %= 8;
	}
	return color;
}

// Turns a text row into a row of the frame buffer, whose vrows rows are used as a ring. With vrows
// 100 and yscroll 90, row 5 lies at 95 and row 20 at 110 - 100 = 10. One subtraction is enough as
// long as the sum stays below twice vrows.
int real_y(const struct display *p, int ypos)
{
	int rows = p->vrows;
	ypos += p->yscroll;
	return (rows && ypos >= rows) ? ypos - rows : ypos;
}

// Gives the height of the cursor in pixel rows, which bit_cursor measures from the bottom of the
// cell. The low four bits select the shape: with a 16-row font, types 2 to 5 give 2, 5, 8 and 10
// rows, and values not listed fill the cell.
int fbcon_cursor_height(int cursor_type, int fh)
{
	switch (cursor_type & 0x0f) {
	case 1:
		return 0;
	case 2:
		return fh < 10 ? 1 : 2;
	case 3:
		return fh / 3;
	case 4:
		return fh / 2;
	case 5:
		return 2 * fh / 3;
	default:
		return fh;
	}
}

/* ---- Blink timer -------------------------------------------------------- */

void fbcon_add_cursor_timer(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || fbcon_cursor_noblink || (ops->flags & FBCON_CURSOR_TIMER_ON))
		return;
	// The work item belongs to the frame buffer, and other code may have set it up for itself;
	// fbcon then does not blink there. A null func means that it is unused, and fbcon claims it.
	if (info->queue.func && info->queue.func != fb_flashcursor)
		return;
	if (!info->queue.func)
		INIT_WORK(&info->queue, fb_flashcursor);
	mod_timer(&ops->cursor_timer, jiffies + static_cast<unsigned long>(ops->cur_blink_jiffies));
	ops->flags |= FBCON_CURSOR_TIMER_ON;
}

void fbcon_del_cursor_timer(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || info->queue.func != fb_flashcursor || !(ops->flags & FBCON_CURSOR_TIMER_ON))
		return;
	del_timer_sync(&ops->cursor_timer);
	ops->flags &= ~FBCON_CURSOR_TIMER_ON;
}

} // extern "C"

namespace {

void fb_flashcursor(struct work_struct *work)
{
	struct fb_info *info = container_of(work, struct fb_info, queue);
	// Waiting for the lock here could deadlock, because fbcon_exit and fbcon_fb_unregistered call
	// cancel_work_sync while they hold it. A turn that is skipped only delays the blink, as the
	// timer arms itself again.
	if (!console_trylock())
		return;
	struct fbcon_ops *ops = ops_of(info);
	struct vc_data *vc = nullptr;
	if (ops && ops->currcon >= 0 && ops->currcon < FBCON_MAX_CONSOLES)
		vc = vc_cons[ops->currcon].d;
	// Between the timer and this work the console may have been switched, hidden or mapped
	// elsewhere, or its cursor turned off, so all of that is tested again.
	if (!vc || !con_is_visible(vc) || info_of_idx(con2fb_map[vc->vc_num]) != info ||
	    !vc->vc_deccm) {
		console_unlock();
		return;
	}
	u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
	// enable tells what the last draw left on the screen, so drawing and erasing alternate from
	// one run to the next. With cursor_flash 0 the cursor stays erased.
	int mode = (!ops->cursor_flash || ops->cursor_state.enable) ? CM_ERASE : CM_DRAW;
	if (ops->cursor)
		ops->cursor(vc, info, mode, softback_lines, get_color(vc, info, c, 1),
			    get_color(vc, info, c, 0));
	console_unlock();
}

} // namespace

extern "C" {

/* ---- Console operations ------------------------------------------------- */

void fbcon_cursor(struct vc_data *vc, int mode)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!ops)
		return;
	u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
	ops->cur_blink_jiffies = blink_jiffies(vc);
	if (fbcon_is_inactive(vc, info) || !vc->vc_deccm)
		return;
	if (vc->vc_cursor_type & 0x10)
		fbcon_del_cursor_timer(info);
	else
		fbcon_add_cursor_timer(info);
	ops->cursor_flash = (mode == CM_ERASE) ? 0 : 1;
	int y = 0;
	// With the flag the cursor belongs to the scrolled-back view and is drawn softback_lines
	// lower. Without it, a cursor call made while the view is scrolled back first returns to the
	// live text.
	if (mode & FBCON_CURSOR_SOFTBACK) {
		mode &= ~FBCON_CURSOR_SOFTBACK;
		y = softback_lines;
	} else if (softback_lines) {
		fbcon_softback_reset_view(vc);
	}
	if (ops->cursor)
		ops->cursor(vc, info, mode, y, get_color(vc, info, c, 1), get_color(vc, info, c, 0));
}

void fbcon_clear_margins(struct vc_data *vc, int bottom_only)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (ops && !fbcon_is_inactive(vc, info) && ops->clear_margins)
		ops->clear_margins(vc, info, bottom_only);
}

int fbcon_set_palette(struct vc_data *vc, const unsigned char *table)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || fbcon_is_inactive(vc, info) || !con_is_visible(vc))
		return 0;
	int depth = fb_get_color_depth(&info->var, &info->fix);
	// Colour maps hold 16-bit values, and multiplying by 257 spreads 8 bits over the full range:
	// 255 gives 65535 and 0x80 gives 0x8080. table names the slot of the colour map that each
	// console colour goes to.
	if (depth > 3) {
		for (int i = 0, j = 0; i < 16; i++) {
			int k = table[i];
			palette_red[k] = static_cast<u16>(vc->vc_palette[j++] * 257);
			palette_green[k] = static_cast<u16>(vc->vc_palette[j++] * 257);
			palette_blue[k] = static_cast<u16>(vc->vc_palette[j++] * 257);
		}
		palette_cmap.start = 0;
		palette_cmap.len = 16;
	} else {
		palette_cmap.len = 1u << depth;
		fb_copy_cmap(fb_default_cmap(1 << depth), &palette_cmap);
	}
	return fb_set_cmap(&palette_cmap, info);
}

} // extern "C"

namespace {

// Opens frame buffer info_idx and sizes the foreground console for it. Null reports that it cannot
// be used, while a missing frame buffer still gives the description. On success a module reference
// and an open are held, which fbcon_exit gives back.
const char *fbcon_startup(void)
{
	const char *display_desc = "frame buffer device";
	if (!num_registered_fb || info_idx == -1)
		return display_desc;
	struct fb_info *info = registered_fb[info_idx];
	if (!info)
		return nullptr;
	if (!try_module_get(info->fbops->owner))
		return nullptr;
	if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
		module_put(info->fbops->owner);
		return nullptr;
	}
	struct fbcon_ops *ops = alloc_ops(info);
	if (!ops) {
		module_put(info->fbops->owner);
		return nullptr;
	}
	// Makes fbcon_is_inactive answer 1, so that the resize below and other calls draw nothing
	// until fbcon_init sets graphics to 0.
	ops->graphics = 1;

	struct vc_data *vc = vc_cons[fg_console].d;
	struct display *p = &fb_display[fg_console];
	p->con_rotate = initial_rotation;
	set_blitting_type(vc, info);

	if (info->fix.type != FB_TYPE_TEXT) {
		if (fbcon_softback_size)
			fbcon_softback_setup();
		else
			fbcon_softback_free();
	}

	if (!p->fontdata && !vc->vc_font.data)
		choose_builtin_font(vc, p, info);
	else
		p->fontdata = vc->vc_font.data;

	int cols, rows;
	fb_text_size(info, ops, vc, &cols, &rows);
	vc_resize(vc, static_cast<unsigned int>(cols), static_cast<unsigned int>(rows));
	fbcon_add_cursor_timer(info);
	fbcon_has_exited = 0;
	return display_desc;
}

// Sets up one console on the frame buffer it is mapped to. The order matters: the font has to be
// known before the text size is computed, and set_blitting_type has to run before fb_text_size,
// which reads the rotation from ops.
void fbcon_init(struct vc_data *vc, int init)
{
	if (info_idx == -1 || vc->vc_num >= FBCON_MAX_CONSOLES)
		return;
	struct fb_info *info = fbcon_info_of(vc);
	if (!info)
		return;
	struct display *p = &fb_display[vc->vc_num];
	struct vc_data *svc = *vc->vc_display_fg;
	bool logo = con_is_visible(vc) && logo_shown != FBCON_LOGO_DONTSHOW &&
		    info->fix.type != FB_TYPE_TEXT;

	if (var_to_display(p, &info->var, info))
		return;
	if (!ops_of(info) && !alloc_ops(info))
		return;
	struct fbcon_ops *ops = ops_of(info);

	if (!p->fontdata) {
		struct display *fgp = svc ? &fb_display[svc->vc_num] : nullptr;
		if (fgp && fgp != p && fgp->fontdata)
			share_font(vc, p, svc, fgp);
		else
			choose_builtin_font(vc, p, info);
	}
	vc->vc_panic_force_write = !!(info->flags & FB_INFO_CAN_FORCE_OUTPUT);
	set_font_bits(vc, info, p);
	copy_unimaps(vc);

	// The old size is saved before the resize, because fbcon_prepare_logo needs it to find the
	// rows of the buffer that hold text.
	int cols = static_cast<int>(vc->vc_cols), rows = static_cast<int>(vc->vc_rows);
	ops->cur_blink_jiffies = blink_jiffies(vc);
	p->con_rotate = initial_rotation;
	set_blitting_type(vc, info);
	int new_cols, new_rows;
	fb_text_size(info, ops, vc, &new_cols, &new_rows);

	if (con_is_visible(vc) && text_mode(vc)) {
		// FBCON_INIT_DONE keeps the hardware from being programmed again for each console that
		// shares the frame buffer. An error is only logged, and the setup goes on.
		if (info->fbops->fb_set_par && !(ops->flags & FBCON_INIT_DONE)) {
			int ret = info->fbops->fb_set_par(info);
			if (ret)
				pr_err("fbcon_init: detected unhandled fb_set_par error, error code %d\n",
				       ret);
		}
		ops->flags |= FBCON_INIT_DONE;
	}
	ops->graphics = 0;
	if ((info->flags & FB_INFO_HWACCEL_COPYAREA) && !(info->flags & FB_INFO_HWACCEL_DISABLED))
		p->scrollmode = SCROLL_MODE_MOVE;
	else
		p->scrollmode = SCROLL_MODE_REDRAW;

	// In the initial call the console's text buffer does not exist yet, so storing the size is
	// enough. Later the buffer has to change with it, which vc_resize does.
	if (!init) {
		vc_resize(vc, static_cast<unsigned int>(new_cols), static_cast<unsigned int>(new_rows));
	} else {
		vc->vc_cols = static_cast<unsigned int>(new_cols);
		vc->vc_rows = static_cast<unsigned int>(new_rows);
	}
	if (logo)
		fbcon_prepare_logo(vc, info, cols, rows, new_cols, new_rows);
	if (vc == svc && softback_buf)
		fbcon_update_softback(vc);
	if (ops->rotate_font && ops->rotate_font(info, vc)) {
		ops->rotate = 0;
		set_blitting_type(vc, info);
	}
	ops->p = &fb_display[fg_console];
}

// Gives back the open, the module reference and the ops of each frame buffer that a console in the
// range maps to. A second call does nothing until fbcon_startup has run again.
void fbcon_exit(void)
{
	if (fbcon_has_exited)
		return;
	fbcon_softback_free();
	for (int i = 0; i < FB_MAX; i++) {
		struct fb_info *info = registered_fb[i];
		if (!info)
			continue;
		if (info->queue.func)
			cancel_work_sync(&info->queue);
		bool mapped = search_fb_in_map(i);
		if (mapped && ops_of(info)) {
			if (info->fbops->fb_release)
				info->fbops->fb_release(info, 0);
			module_put(info->fbops->owner);
			free_ops(info);
			if (info->queue.func == fb_flashcursor)
				info->queue.func = nullptr;
		}
	}
	fbcon_has_exited = 1;
}

void fbcon_deinit(struct vc_data *vc)
{
	struct display *p = &fb_display[vc->vc_num];
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (ops) {
		if (con_is_visible(vc))
			fbcon_del_cursor_timer(info);
		ops->flags &= ~FBCON_INIT_DONE;
	}
	if (info && (info->flags & FB_INFO_FIRMWARE)) {
		p->fontdata = nullptr;
		p->userfont = 0;
	} else {
		/* The console's reference goes with it: a loaded font is freed with its last console. */
		fbcon_free_font(p, true);
		vc->vc_font.data = nullptr;
	}
	if (vc->vc_hi_font_mask) {
		vc->vc_hi_font_mask = 0;
		vc->vc_font.charcount = 256;
	}
	if (!con_is_bound(&fb_con))
		fbcon_exit();
}

} // namespace

extern "C" {

void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || fbcon_is_inactive(vc, info) || !height || !width)
		return;
	struct display *p = &fb_display[vc->vc_num];
	// When the scroll region starts right below the logo, clearing above it means that the logo
	// goes. The region is opened up to the first row again and the margins are repainted.
	if (sy < static_cast<int>(vc->vc_top) && static_cast<int>(vc->vc_top) == logo_lines) {
		vc->vc_top = 0;
		fbcon_clear_margins(vc, 0);
	}
	if (!ops->clear)
		return;
	// The area may cross the end of the ring. With vrows 60, yscroll 50, sy 8 and height 5,
	// y_break is 10 and b is 2: rows 58 and 59 are cleared first, then 3 rows from row 0.
	int y_break = p->vrows - p->yscroll;
	if (p->vrows && sy < y_break && sy + height - 1 >= y_break) {
		int b = y_break - sy;
		ops->clear(vc, info, real_y(p, sy), sx, b, width);
		ops->clear(vc, info, real_y(p, sy + b), sx, height - b, width);
	} else {
		ops->clear(vc, info, real_y(p, sy), sx, height, width);
	}
}

void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || fbcon_is_inactive(vc, info) || !ops->putcs || count <= 0)
		return;
	struct display *p = &fb_display[vc->vc_num];
	// The first cell gives the colours for all count cells, so the caller has to pass a run with
	// equal attributes.
	u16 c = scr_readw(s);
	ops->putcs(vc, info, s, count, real_y(p, ypos), xpos, get_color(vc, info, c, 1),
		   get_color(vc, info, c, 0));
}

} // extern "C"

namespace {

void fbcon_putc(struct vc_data *vc, int c, int ypos, int xpos)
{
	unsigned short chr = static_cast<unsigned short>(c);
	// fbcon_putcs reads its cells with scr_readw, so the character is stored with scr_writew to
	// come back unchanged where screen memory uses another byte order.
	scr_writew(chr, &chr);
	fbcon_putcs(vc, &chr, 1, ypos, xpos);
}

// Makes vc the console shown on its frame buffer: the stored mode, the blink timers, the drawing
// operations, the scroll position and the palette are put in place in that order. The answer 1
// asks the caller to redraw the screen; 0 is returned only after a new logo, when the text needed
// has been drawn here.
int fbcon_switch(struct vc_data *vc)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!ops)
		return 1;
	struct display *p = &fb_display[vc->vc_num];

	if (softback_buf) {
		if (softback_lines)
			fbcon_softback_reset_view(vc);
		fbcon_update_softback(vc);
	}
	if (logo_shown >= 0 && logo_shown < FBCON_MAX_CONSOLES) {
		struct vc_data *conp2 = vc_cons[logo_shown].d;
		if (conp2 && static_cast<int>(conp2->vc_top) == logo_lines &&
		    conp2->vc_bottom == conp2->vc_rows)
			conp2->vc_top = 0;
		logo_shown = FBCON_LOGO_CANSHOW;
	}

	struct fb_info *prev = nullptr;
	// Read before the loop below, which writes the new console number into the ops of every frame
	// buffer.
	if (ops->currcon != -1)
		prev = info_of_idx(con2fb_map[ops->currcon]);
	for (int i = 0; i < FB_MAX; i++) {
		struct fbcon_ops *o = ops_of(registered_fb[i]);
		if (o)
			o->currcon = vc->vc_num;
	}

	struct fb_var_screeninfo var = {};
	display_to_var(&var, p);
	var.activate = FB_ACT_NOW;
	var.vmode |= info->var.vmode & ~static_cast<u32>(FB_VMODE_MASK);
	info->var.activate = FB_ACT_NOW;
	fb_set_var(info, &var);
	ops->var = info->var;

	// fb_set_var may find nothing to change, so fb_set_par is called directly when the console
	// moves to another frame buffer, or at each later switch when FB_INFO_ALWAYS_SETPAR asks for
	// it.
	if (prev && (prev != info || (info->flags & FB_INFO_ALWAYS_SETPAR))) {
		if (info->fbops->fb_set_par) {
			int ret = info->fbops->fb_set_par(info);
			if (ret)
				pr_err("fbcon_switch: detected unhandled fb_set_par error, error code %d\n",
				       ret);
		}
		if (prev != info)
			fbcon_del_cursor_timer(prev);
	}
	if (fbcon_is_inactive(vc, info) || ops->blank_state != FB_BLANK_UNBLANK)
		fbcon_del_cursor_timer(info);
	else
		fbcon_add_cursor_timer(info);

	set_blitting_type(vc, info);
	// The remembered cursor state describes the console shown before, so the next draw has to send
	// image, colours, position, size and shape again.
	ops->cursor_reset = 1;
	if (ops->rotate_font && ops->rotate_font(info, vc)) {
		ops->rotate = 0;
		set_blitting_type(vc, info);
	}
	vc->vc_can_do_color = fb_get_color_depth(&info->var, &info->fix) != 1;
	vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
	if (p->userfont && p->fontdata && fbcon_glyph_count(p) > 256)
		vc->vc_complement_mask <<= 1;

	updatescrollmode(p, info, vc);
	scrollback_max = 0;
	scrollback_current = 0;
	if (!fbcon_is_inactive(vc, info)) {
		// The new console starts unscrolled. The pan offsets and yscroll have to return to 0
		// together, or real_y would name other rows than the ones on the screen.
		ops->var.xoffset = ops->var.yoffset = 0;
		p->yscroll = 0;
		if (ops->update_start)
			ops->update_start(info);
	}
	fbcon_set_palette(vc, color_table);
	fbcon_clear_margins(vc, 0);

	// The logo is drawn only now that the palette is loaded and the margins are clear. A cell
	// takes two bytes, so rows of 160 bytes with 43 rows below the logo make 160 * 43 / 2 = 3440
	// cells to draw.
	if (logo_shown == FBCON_LOGO_DRAW) {
		logo_shown = vc->vc_num;
		fb_show_logo(info, ops->rotate);
		update_region(vc, vc->vc_origin + vc->vc_size_row * vc->vc_top,
			      static_cast<int>(vc->vc_size_row * (vc->vc_bottom - vc->vc_top) / 2));
		return 0;
	}
	return 1;
}

int fbcon_blank(struct vc_data *vc, int blank, int mode_switch)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!ops)
		return 0;
	// On the way to graphics, with blank nonzero, graphics stays 1 and stops all normal drawing.
	// On the way back the mode is forced, as a graphics program may have changed the hardware, and
	// only then may drawing resume.
	if (mode_switch) {
		struct fb_var_screeninfo var = info->var;
		ops->graphics = 1;
		if (!blank) {
			var.activate = FB_ACT_NOW | FB_ACT_FORCE;
			fb_set_var(info, &var);
			ops->graphics = 0;
			ops->var = info->var;
		}
	}
	if (!fbcon_is_inactive(vc, info)) {
		if (ops->blank_state != blank) {
			ops->blank_state = blank;
			fbcon_cursor(vc, blank ? CM_ERASE : CM_DRAW);
			ops->cursor_flash = !blank;
			// When fb_blank reports an error, the screen is cleared in software, with an erase
			// character that has lost its colours for the moment. FB_NOTIFY_CONBLANK then tells
			// listeners such as the backlight class to follow. With FB_INFO_USEREVENT set, none of
			// this is done.
			if (!(info->flags & FB_INFO_USEREVENT) && fb_blank(info, blank)) {
				if (blank) {
					unsigned short charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
					unsigned short oldc = vc->vc_video_erase_char;
					vc->vc_video_erase_char &= charmask;
					fbcon_clear(vc, 0, 0, static_cast<int>(vc->vc_rows),
						    static_cast<int>(vc->vc_cols));
					vc->vc_video_erase_char = oldc;
				}
				if (!lock_fb_info(info)) {
					/* lock_fb_info answers 0 when the frame buffer is going away */
				} else {
					struct fb_event event = {info, &blank};
					fb_notifier_call_chain(FB_NOTIFY_CONBLANK, &event);
					unlock_fb_info(info);
				}
			}
		}
		if (!blank)
			redraw_screen(vc, 0);
	}
	if (mode_switch || fbcon_is_inactive(vc, info) || ops->blank_state != FB_BLANK_UNBLANK)
		fbcon_del_cursor_timer(info);
	else
		fbcon_add_cursor_timer(info);
	return 0;
}

int fbcon_debug_enter(struct vc_data *vc)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!ops)
		return 0;
	// The debugger has to be able to write on a console in graphics mode, so the flag is put aside
	// here and restored by fbcon_debug_leave. There is room for one saved value, so the two calls
	// must not be nested.
	ops->save_graphics = ops->graphics;
	ops->graphics = 0;
	if (info->fbops->fb_debug_enter)
		info->fbops->fb_debug_enter(info);
	fbcon_set_palette(vc, color_table);
	return 0;
}

int fbcon_debug_leave(struct vc_data *vc)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!ops)
		return 0;
	ops->graphics = ops->save_graphics;
	if (info->fbops->fb_debug_leave)
		info->fbops->fb_debug_leave(info);
	return 0;
}

int fbcon_resize(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct fbcon_ops *ops = ops_of(info);
	if (!info)
		return 0;
	struct display *p = &fb_display[vc->vc_num];
	struct fb_var_screeninfo var = info->var;
	int fw = static_cast<int>(vc->vc_font.width), fh = static_cast<int>(vc->vc_font.height);
	int w = static_cast<int>(width), h = static_cast<int>(height);
	bool turned = ops && (ops->rotate == 1 || ops->rotate == 3);
	if (turned) {
		int t = w; w = h; h = t;
		t = fw; fw = fh; fh = t;
	}
	int virt_w = w * fw, virt_h = h * fh;
	int x_diff = static_cast<int>(info->var.xres) - virt_w;
	int y_diff = static_cast<int>(info->var.yres) - virt_h;
	// Up to one spare cell in each direction is accepted without a change of mode. With xres 1024
	// and 8-pixel columns, 128 and 127 columns keep the mode; 126 columns leave 16 pixels over and
	// start a search for another one.
	if (x_diff < 0 || x_diff > fw || y_diff < 0 || y_diff > fh) {
		var.xres = static_cast<u32>(virt_w);
		var.yres = static_cast<u32>(virt_h);
		const struct fb_videomode *mode = fb_find_best_mode(&var, &info->modelist);
		if (!mode)
			return -EINVAL;
		// Depth and colours come from the stored display, the timings from the mode found. That
		// mode is the best match and not always an exact one, so the fit is checked again in whole
		// cells.
		display_to_var(&var, p);
		fb_videomode_to_var(&var, mode);
		if (virt_w > static_cast<int>(var.xres) / fw * fw ||
		    virt_h > static_cast<int>(var.yres) / fh * fh)
			return -EINVAL;
		if (con_is_visible(vc)) {
			var.activate = FB_ACT_NOW | FB_ACT_FORCE;
			fb_set_var(info, &var);
		}
		var_to_display(p, &info->var, info);
		if (ops)
			ops->var = info->var;
	}
	updatescrollmode(p, info, vc);
	return 0;
}

} // namespace

extern "C" constinit const struct consw fb_con = {
	.owner = nullptr,
	.con_startup = fbcon_startup,
	.con_init = fbcon_init,
	.con_deinit = fbcon_deinit,
	.con_clear = fbcon_clear,
	.con_putc = fbcon_putc,
	.con_putcs = fbcon_putcs,
	.con_cursor = fbcon_cursor,
	.con_scroll = fbcon_scroll,
	.con_switch = fbcon_switch,
	.con_blank = fbcon_blank,
	.con_font_set = fbcon_set_font,
	.con_font_get = fbcon_get_font,
	.con_font_default = fbcon_set_def_font,
	.con_font_copy = fbcon_copy_font,
	.con_resize = fbcon_resize,
	.con_set_palette = fbcon_set_palette,
	.con_scrolldelta = fbcon_scrolldelta,
	.con_set_origin = fbcon_set_origin,
	.con_save_screen = nullptr,
	.con_build_attr = nullptr,
	.con_invert_region = fbcon_invert_region,
	.con_screen_pos = fbcon_screen_pos,
	.con_getxy = fbcon_getxy,
	.con_debug_enter = fbcon_debug_enter,
	.con_debug_leave = fbcon_debug_leave,
};

/* ---- Console-to-frame-buffer map ---------------------------------------- */

extern "C" int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx)
{
	// Each step needs the one before it: module reference, open, ops. After the first failure the
	// others are skipped, and the map entry, which set_con2fb_map has already changed, goes back
	// to oldidx.
	int err = 0;
	/* A driver module on its way out gave no reference: none is dropped then. */
	bool got = try_module_get(info->fbops->owner);
	if (!got)
		err = -ENODEV;
	if (!err && info->fbops->fb_open && info->fbops->fb_open(info, 0))
		err = -ENODEV;
	if (!err && !alloc_ops(info))
		err = -ENOMEM;
	if (!err && vc)
		set_blitting_type(vc, info);
	if (err) {
		con2fb_map[unit] = static_cast<signed char>(oldidx);
		if (got)
			module_put(info->fbops->owner);
	}
	return err;
}

namespace {

int con2fb_release_oldinfo(struct vc_data *vc, struct fb_info *oldinfo, struct fb_info *newinfo,
			   int unit, int oldidx, int found)
{
	(void)vc;
	// The release comes first because it can fail. The map entry then returns to the old frame
	// buffer, whose ops have not been freed at that point.
	if (oldinfo->fbops->fb_release && oldinfo->fbops->fb_release(oldinfo, 0)) {
		con2fb_map[unit] = static_cast<signed char>(oldidx);
		if (!found && newinfo) {
			if (newinfo->fbops->fb_release)
				newinfo->fbops->fb_release(newinfo, 0);
			module_put(newinfo->fbops->owner);
		}
		return -ENODEV;
	}
	free_ops(oldinfo);
	module_put(oldinfo->fbops->owner);
	if (newinfo && newinfo->fbops->fb_set_par) {
		int ret = newinfo->fbops->fb_set_par(newinfo);
		if (ret)
			pr_err("con2fb_release_oldinfo: detected unhandled fb_set_par error, error code %d\n",
			       ret);
	}
	return 0;
}

void con2fb_init_display(struct vc_data *vc, struct fb_info *info, int unit, int show_logo)
{
	struct fbcon_ops *ops = ops_of(info);
	ops->currcon = fg_console;
	if (info->fbops->fb_set_par && !(ops->flags & FBCON_INIT_DONE)) {
		int ret = info->fbops->fb_set_par(info);
		if (ret)
			pr_err("con2fb_init_display: detected unhandled fb_set_par error, error code %d\n",
			       ret);
	}
	ops->flags |= FBCON_INIT_DONE;
	ops->graphics = 0;
	fbcon_set_disp(info, &info->var, unit);
	struct vc_data *fg_vc = vc_cons[fg_console].d;
	if (show_logo && fg_vc)
		fbcon_prepare_logo(fg_vc, info, static_cast<int>(fg_vc->vc_cols),
				   static_cast<int>(fg_vc->vc_rows), static_cast<int>(fg_vc->vc_cols),
				   static_cast<int>(fg_vc->vc_rows));
	if (fg_vc)
		redraw_screen(fg_vc, 0);
	(void)vc;
}

/* The lowest occupied slot of the frame-buffer table, or -1. */
int lowest_registered(void)
{
	for (int i = 0; i < FB_MAX; i++)
		if (registered_fb[i])
			return i;
	return -1;
}

bool mapped_text_console(int i, int idx)
{
	struct vc_data *vc = vc_cons[i].d;
	return vc && text_mode(vc) && con2fb_map[i] == idx;
}

} // namespace

extern "C" {

// Takes over the console range for info_idx, which the caller has to set first. The map is filled
// before the takeover because fbcon_init looks up its frame buffer there. If the takeover fails,
// the map and info_idx return to -1, so a later registration can try again.
int do_fbcon_takeover(int show_logo)
{
	if (!num_registered_fb)
		return -ENODEV;
	if (!show_logo)
		logo_shown = FBCON_LOGO_DONTSHOW;
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		con2fb_map[i] = static_cast<signed char>(info_idx);
	int err = do_take_over_console(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
	if (err) {
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			con2fb_map[i] = -1;
		info_idx = -1;
		return err;
	}
	fbcon_has_console_bind = 1;
	return 0;
}

// Moves console unit to frame buffer newidx. When fbcon drives no console yet, the whole range is
// taken over instead. The new frame buffer is acquired only if no console used it before, and the
// old one is released only when its last console has left. An unchanged mapping returns 0 at once.
int set_con2fb_map(int unit, int newidx, int user)
{
	if (unit < 0 || unit >= FBCON_MAX_CONSOLES || newidx < 0 || newidx >= FB_MAX)
		return -EINVAL;
	struct vc_data *vc = vc_cons[unit].d;
	int oldidx = con2fb_map[unit];
	if (oldidx == newidx)
		return 0;
	struct fb_info *info = registered_fb[newidx];
	if (!info)
		return -EINVAL;
	if (!search_for_mapped_con() || !con_is_bound(&fb_con)) {
		info_idx = newidx;
		return do_fbcon_takeover(0);
	}
	struct fb_info *oldinfo = oldidx >= 0 ? registered_fb[oldidx] : nullptr;
	// This has to be asked before the map is written, or the entry of unit itself would be found.
	// The search for oldidx further down has to come after the write for the same reason.
	int found = search_fb_in_map(newidx);
	int err = 0;
	con2fb_map[unit] = static_cast<signed char>(newidx);
	if (!found)
		err = con2fb_acquire_newinfo(vc, info, unit, oldidx);
	if (!err && oldinfo && !search_fb_in_map(oldidx))
		err = con2fb_release_oldinfo(vc, oldinfo, info, unit, oldidx, found);
	if (!err) {
		int show_logo = fg_console == 0 && !user && logo_shown != FBCON_LOGO_DONTSHOW;
		if (!found)
			fbcon_add_cursor_timer(info);
		con2fb_map_boot[unit] = static_cast<signed char>(newidx);
		con2fb_init_display(vc, info, unit, show_logo);
	}
	if (!search_fb_in_map(info_idx))
		info_idx = newidx;
	return err;
}

void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit)
{
	struct display *p = &fb_display[unit];
	struct vc_data *vc = vc_cons[unit].d;
	if (var_to_display(p, var, info) || !vc)
		return;
	struct vc_data *svc = *vc->vc_display_fg;
	if (!vc->vc_font.data && svc && svc != vc)
		share_font(vc, p, svc, &fb_display[svc->vc_num]);
	var->activate = FB_ACT_NOW;
	var->xoffset = info->var.xoffset;
	var->yoffset = info->var.yoffset;
	info->var.activate = FB_ACT_NOW;
	// var may point to info->var itself, as it does when con2fb_init_display calls, so fb_set_var
	// gets a separate copy to work on.
	struct fb_var_screeninfo v = *var;
	fb_set_var(info, &v);
	struct fbcon_ops *ops = ops_of(info);
	if (ops)
		ops->var = info->var;
	set_font_bits(vc, info, p);
	copy_unimaps(vc);
	int cols, rows;
	fb_text_size(info, ops, vc, &cols, &rows);
	vc_resize(vc, static_cast<unsigned int>(cols), static_cast<unsigned int>(rows));
	if (con_is_visible(vc)) {
		redraw_screen(vc, 0);
		if (softback_buf)
			fbcon_update_softback(vc);
	}
}

// Refits the console shown on this frame buffer after its mode or rotation has changed, from the
// drawing operations over the text size and scroll position to the palette and a full redraw. A
// console that is not visible only gets its drawing operations.
void fbcon_modechanged(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || ops->currcon < 0 || ops->currcon >= FBCON_MAX_CONSOLES)
		return;
	struct vc_data *vc = vc_cons[ops->currcon].d;
	// An entry of -1 would index in front of the table, so slot 0 is read in its place, and the
	// last test then turns the console away.
	if (!vc || !text_mode(vc) || registered_fb[con2fb_map[ops->currcon] < 0 ? 0 : con2fb_map[ops->currcon]] != info ||
	    con2fb_map[ops->currcon] < 0)
		return;
	struct display *p = &fb_display[vc->vc_num];
	set_blitting_type(vc, info);
	if (!con_is_visible(vc))
		return;
	var_to_display(p, &info->var, info);
	int cols, rows;
	fb_text_size(info, ops, vc, &cols, &rows);
	vc_resize(vc, static_cast<unsigned int>(cols), static_cast<unsigned int>(rows));
	updatescrollmode(p, info, vc);
	scrollback_max = 0;
	scrollback_current = 0;
	if (!fbcon_is_inactive(vc, info)) {
		ops->var.xoffset = ops->var.yoffset = 0;
		p->yscroll = 0;
		if (ops->update_start)
			ops->update_start(info);
	}
	fbcon_set_palette(vc, color_table);
	redraw_screen(vc, 0);
	if (softback_buf)
		fbcon_update_softback(vc);
}

void fbcon_set_all_vcs(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || ops->currcon < 0)
		return;
	int fg = -1;
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		struct vc_data *vc = vc_cons[i].d;
		if (!vc || !text_mode(vc) || info_of_idx(con2fb_map[i]) != info)
			continue;
		if (con_is_visible(vc)) {
			fg = i;
			continue;
		}
		struct display *p = &fb_display[vc->vc_num];
		set_blitting_type(vc, info);
		var_to_display(p, &info->var, info);
		int cols, rows;
		fb_text_size(info, ops, vc, &cols, &rows);
		vc_resize(vc, static_cast<unsigned int>(cols), static_cast<unsigned int>(rows));
	}
	if (fg != -1)
		fbcon_modechanged(info);
}

} // extern "C"

namespace {

void fbcon_new_modelist(struct fb_info *info)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		if (info_of_idx(con2fb_map[i]) != info || !fb_display[i].mode || !vc_cons[i].d)
			continue;
		struct fb_var_screeninfo var = {};
		display_to_var(&var, &fb_display[i]);
		const struct fb_videomode *mode = fb_find_nearest_mode(fb_display[i].mode,
								       &info->modelist);
		if (!mode)
			continue;
		fb_videomode_to_var(&var, mode);
		fbcon_set_disp(info, &var, i);
	}
}

void fbcon_get_requirement(struct fb_info *info, struct fb_blit_caps *caps)
{
	if (caps->flags) {
		for (int i = first_fb_vc; i <= last_fb_vc; i++) {
			struct vc_data *vc = vc_cons[i].d;
			if (!vc || !text_mode(vc) || info_of_idx(con2fb_map[i]) != info)
				continue;
			// Bit n - 1 stands for a size of n pixels, so an 8 x 16 font sets 0x80 in x and 0x8000
			// in y. With flags set, the sizes of all text consoles on this frame buffer are
			// combined and len is the largest glyph count; without flags only the foreground
			// console is asked.
			caps->x |= 1u << (vc->vc_font.width - 1);
			caps->y |= 1u << (vc->vc_font.height - 1);
			u32 len = static_cast<u32>(fbcon_glyph_count(&fb_display[i]));
			if (caps->len < len)
				caps->len = len;
		}
	} else {
		struct vc_data *vc = vc_cons[fg_console].d;
		if (vc && text_mode(vc) && info_of_idx(con2fb_map[fg_console]) == info) {
			caps->x = 1u << (vc->vc_font.width - 1);
			caps->y = 1u << (vc->vc_font.height - 1);
			caps->len = static_cast<u32>(fbcon_glyph_count(&fb_display[fg_console]));
		}
	}
}

// A primary device claims the wanted map of all consoles in the range, unless the user gave a map
// at boot. If no default frame buffer exists, a device named in the wanted map then starts the
// takeover; otherwise only the consoles that want this device move to it.
int fbcon_fb_registered(struct fb_info *info)
{
	int idx = info->node;
	int ret = 0;
	if (!map_override && primary_device == -1 && fb_is_primary_device(info)) {
		pr_info("fbcon: %s (fb%i) is primary device\n", info->fix.id, idx);
		primary_device = idx;
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			con2fb_map_boot[i] = static_cast<signed char>(idx);
		if (con_is_bound(&fb_con)) {
			pr_info("fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx,
				first_fb_vc + 1, last_fb_vc + 1);
			info_idx = primary_device;
		}
	}
	if (info_idx == -1) {
		for (int i = first_fb_vc; i <= last_fb_vc; i++) {
			if (con2fb_map_boot[i] == idx) {
				info_idx = idx;
				break;
			}
		}
		if (info_idx != -1)
			ret = do_fbcon_takeover(1);
	} else {
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			if (con2fb_map_boot[i] == idx)
				set_con2fb_map(i, idx, 0);
	}
	return ret;
}

void fbcon_fb_unregistered(struct fb_info *info)
{
	int idx = info->node;
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (con2fb_map[i] == idx)
			con2fb_map[i] = -1;
	/*
	 * The unbind normally stopped the console's use of the frame buffer,
	 * but a console-map request may have taken it up again between the
	 * unbind and now (the console lock is dropped in between), and a move
	 * at the unbind may have failed. Its memory goes after this event:
	 * stop the blink timer and its work and give back the driver.
	 */
	if (ops_of(info)) {
		if (info->fbops->fb_release)
			info->fbops->fb_release(info, 0);
		free_ops(info);
		module_put(info->fbops->owner);
	}
	// The work is cancelled after free_ops has stopped the timer, which could otherwise queue it
	// again. The work does not wait for the console lock, so waiting for it here cannot deadlock.
	if (info->queue.func == fb_flashcursor) {
		cancel_work_sync(&info->queue);
		info->queue.func = nullptr;
	}
	if (idx == info_idx) {
		info_idx = -1;
		for (int i = 0; i < FB_MAX; i++) {
			// The departing frame buffer may still be in the table during this event, so it is
			// left out explicitly, both here and in the check for others below.
			if (registered_fb[i] && registered_fb[i] != info) {
				info_idx = i;
				break;
			}
		}
	}
	if (info_idx != -1)
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			if (con2fb_map[i] == -1)
				con2fb_map[i] = static_cast<signed char>(info_idx);
	if (primary_device == idx)
		primary_device = -1;
	bool any = false;
	for (int i = 0; i < FB_MAX; i++)
		if (registered_fb[i] && registered_fb[i] != info)
			any = true;
	if (!any)
		do_unregister_con_driver(&fb_con);
}

// Takes the consoles off frame buffer idx. If some console maps to another one, they all move
// there. Otherwise idx is released and the range is unbound from fbcon; when the release fails,
// the map entry is put back and its error returned.
int fbcon_fb_unbind(int idx)
{
	if (!fbcon_has_console_bind)
		return 0;
	int new_idx = -1;
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		if (con2fb_map[i] != idx && con2fb_map[i] != -1) {
			new_idx = con2fb_map[i];
			break;
		}
	}
	if (new_idx != -1) {
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			if (con2fb_map[i] == idx)
				set_con2fb_map(i, new_idx, 0);
		return 0;
	}
	struct fb_info *info = registered_fb[idx];
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		if (con2fb_map[i] != idx)
			continue;
		// Cleared before the search, so that the release happens once, at the last console that
		// used idx.
		con2fb_map[i] = -1;
		if (info && !search_fb_in_map(idx)) {
			int ret = con2fb_release_oldinfo(vc_cons[i].d, info, nullptr, i, idx, 0);
			if (ret) {
				con2fb_map[i] = static_cast<signed char>(idx);
				return ret;
			}
		}
	}
	int ret = do_unbind_con_driver(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
	if (!ret)
		fbcon_has_console_bind = 0;
	return ret;
}

void fbcon_remap_all(int idx)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		set_con2fb_map(i, idx, 0);
	if (con_is_bound(&fb_con)) {
		pr_info("fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx, first_fb_vc + 1,
			last_fb_vc + 1);
		info_idx = idx;
	}
}

struct notifier_block fbcon_event_notifier = {};

} // namespace

extern "C" int fbcon_event_notify(struct notifier_block *, unsigned long action, void *data)
{
	auto *event = static_cast<struct fb_event *>(data);
	struct fb_info *info = event->info;
	// After fbcon_exit the other events have no console state to act on. Registration still has to
	// come through, since it can start fbcon again, and so does unregistration, which keeps the
	// map right.
	if (fbcon_has_exited && action != FB_NOTIFY_REGISTERED && action != FB_NOTIFY_UNREGISTERED)
		return 0;
	struct fbcon_ops *ops = ops_of(info);
	switch (action) {
	case FB_NOTIFY_MODE_CHANGE:
		fbcon_modechanged(info);
		return 0;
	case FB_NOTIFY_SUSPEND:
		if (ops && ops->currcon >= 0 && ops->currcon < FBCON_MAX_CONSOLES &&
		    vc_cons[ops->currcon].d)
			fbcon_cursor(vc_cons[ops->currcon].d, CM_ERASE);
		return 0;
	case FB_NOTIFY_RESUME:
		if (ops && ops->currcon >= 0 && ops->currcon < FBCON_MAX_CONSOLES &&
		    vc_cons[ops->currcon].d)
			redraw_screen(vc_cons[ops->currcon].d, 0);
		return 0;
	case FB_NOTIFY_MODE_DELETE: {
		auto *mode = static_cast<const struct fb_videomode *>(event->data);
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			if (info_of_idx(con2fb_map[i]) == info && fb_display[i].mode &&
			    fb_mode_is_equal(fb_display[i].mode, mode))
				return 1;
		return 0;
	}
	case FB_NOTIFY_REGISTERED:
		return fbcon_fb_registered(info);
	case FB_NOTIFY_UNREGISTERED:
		fbcon_fb_unregistered(info);
		return 0;
	case FB_NOTIFY_GET_CONSOLE_MAP: {
		auto *m = static_cast<struct fb_con2fbmap *>(event->data);
		// The request counts consoles from 1, so console 1 is entry 0. An unmapped console is
		// answered with -1 converted to unsigned.
		if (m->console >= 1 && m->console <= FBCON_MAX_CONSOLES)
			m->framebuffer = static_cast<unsigned int>(con2fb_map[m->console - 1]);
		return 0;
	}
	case FB_NOTIFY_SET_CONSOLE_MAP: {
		auto *m = static_cast<struct fb_con2fbmap *>(event->data);
		if (m->console < 1 || m->console > FBCON_MAX_CONSOLES || m->framebuffer >= FB_MAX)
			return -EINVAL;
		return set_con2fb_map(static_cast<int>(m->console) - 1,
				      static_cast<int>(m->framebuffer), 1);
	}
	case FB_NOTIFY_BLANK: {
		int level = *static_cast<int *>(event->data);
		if (ops && ops->currcon >= 0 && ops->currcon < FBCON_MAX_CONSOLES) {
			struct vc_data *vc = vc_cons[ops->currcon].d;
			if (vc && text_mode(vc) && info_of_idx(con2fb_map[ops->currcon]) == info) {
				if (con_is_visible(vc)) {
					if (level)
						do_blank_screen(0);
					else
						do_unblank_screen(0);
				}
				// Stored after the calls into the console layer, because these can end in
				// fbcon_blank, which compares blank_state with the request and writes it as well.
				ops->blank_state = level;
			}
		}
		return 0;
	}
	case FB_NOTIFY_NEW_MODELIST:
		fbcon_new_modelist(info);
		return 0;
	case FB_NOTIFY_MODE_CHANGE_ALL:
		fbcon_set_all_vcs(info);
		return 0;
	case FB_NOTIFY_GET_REQ:
		fbcon_get_requirement(info, static_cast<struct fb_blit_caps *>(event->data));
		return 0;
	case FB_NOTIFY_UNBIND:
		return fbcon_fb_unbind(info->node);
	case FB_NOTIFY_REMAP_ALL_CONSOLE:
		fbcon_remap_all(info->node);
		return 0;
	default:
		return 0;
	}
}

/* ---- Boot logo ----------------------------------------------------------- */

extern "C" void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows,
				   int new_cols, int new_rows)
{
	if (info->flags & FB_INFO_NO_LOGO) {
		logo_shown = FBCON_LOGO_DONTSHOW;
		return;
	}
	struct fbcon_ops *ops = ops_of(info);
	unsigned short erase = vc->vc_video_erase_char;
	if (fb_get_color_depth(&info->var, &info->fix) == 1)
		erase &= static_cast<unsigned short>(~0x400);
	int fh = vc->vc_font.height ? static_cast<int>(vc->vc_font.height) : 16;
	int logo_height = fb_prepare_logo(info, ops ? ops->rotate : 0);
	// Rounded up to whole rows: with a 16-pixel font, a logo of 80 pixels takes 5 rows and one of
	// 81 takes 6.
	logo_lines = (logo_height + fh - 1) / fh;
	if (rows > static_cast<int>(vc->vc_rows))
		rows = static_cast<int>(vc->vc_rows);
	if (cols > static_cast<int>(vc->vc_cols))
		cols = static_cast<int>(vc->vc_cols);

	u16 *save = nullptr;
	unsigned short *r, *q = reinterpret_cast<unsigned short *>(vc->vc_origin +
								      vc->vc_size_row * static_cast<unsigned long>(rows));
	int step = logo_lines * cols;
	if (logo_lines > 0 && logo_lines <= rows) {
		for (r = q - step; r < q; r++)
			if (scr_readw(r) != vc->vc_video_erase_char)
				break;
		if (r == q) {
			/* The rows above q are blank: the text moves down. */
			int move_rows = rows - logo_lines;
			u16 *base = reinterpret_cast<u16 *>(vc->vc_origin);
			// Copied from the bottom row up; going down would overwrite rows that have not been
			// moved yet.
			for (int row = move_rows - 1; row >= 0; row--)
				scr_memcpyw(base + (row + logo_lines) * cols, base + row * cols,
					    static_cast<unsigned int>(cols * 2));
			int y = static_cast<int>(vc->vc_y) + logo_lines;
			if (y >= static_cast<int>(vc->vc_rows))
				y = static_cast<int>(vc->vc_rows) - 1;
			vc->vc_pos += static_cast<unsigned long>((y - static_cast<int>(vc->vc_y)) *
								  static_cast<int>(vc->vc_size_row));
			vc->vc_y = static_cast<unsigned int>(y);
		} else if (new_rows >= rows + logo_lines) {
			// The bottom rows hold text, but the new screen has room below them. With 25 old rows,
			// a logo of 5 and 48 new rows, rows 20 to 24 are saved, rows 0 to 19 move to 5 to 24,
			// and the saved ones are written to 25 to 29 at the end.
			save = static_cast<u16 *>(
				kmalloc_array(static_cast<size_t>(logo_lines) * static_cast<size_t>(new_cols),
					      2, GFP_KERNEL));
			if (save) {
				int i = cols < new_cols ? cols : new_cols;
				scr_memsetw(save, erase,
					    static_cast<unsigned int>(logo_lines * new_cols * 2));
				r = q - step;
				for (int cnt = 0; cnt < logo_lines; cnt++, r += i)
					scr_memcpyw(save + cnt * new_cols, r, static_cast<unsigned int>(2 * i));
				u16 *base = reinterpret_cast<u16 *>(vc->vc_origin);
				for (int row = rows - logo_lines - 1; row >= 0; row--)
					scr_memcpyw(base + (row + logo_lines) * cols, base + row * cols,
						    static_cast<unsigned int>(cols * 2));
			}
		}
	}
	if (logo_lines > 0) {
		scr_memsetw(reinterpret_cast<u16 *>(vc->vc_origin), erase,
			    static_cast<unsigned int>(vc->vc_size_row * static_cast<unsigned int>(logo_lines)));
		if (con_is_visible(vc) && text_mode(vc)) {
			fbcon_clear_margins(vc, 0);
			redraw_screen(vc, 0);
		}
	}
	if (save) {
		q = reinterpret_cast<unsigned short *>(vc->vc_origin +
						       vc->vc_size_row * static_cast<unsigned long>(rows));
		scr_memcpyw(q, save, static_cast<unsigned int>(logo_lines * new_cols * 2));
		vc->vc_y += static_cast<unsigned int>(logo_lines);
		vc->vc_pos += static_cast<unsigned long>(logo_lines) * vc->vc_size_row;
		kfree(save);
	}
	// The logo has to fit above the end of the scroll region. If it does, vc_top moves below it so
	// that scrolling leaves it in place, and FBCON_LOGO_DRAW makes fbcon_switch paint it.
	if (logo_lines > static_cast<int>(vc->vc_bottom)) {
		logo_shown = FBCON_LOGO_CANSHOW;
		pr_info("fbcon_init: disable boot-logo (boot-logo bigger than screen).\n");
	} else if (logo_shown != FBCON_LOGO_DONTSHOW) {
		logo_shown = FBCON_LOGO_DRAW;
		vc->vc_top = static_cast<unsigned int>(logo_lines);
	}
}

/* ---- Boot option "fbcon=" ------------------------------------------------ */

extern "C" int fb_console_setup(char *this_opt)
{
	if (!this_opt || !*this_opt)
		return 1;
	// The pieces are cut out by writing a null over each comma, so the option string itself is
	// changed. A piece that matches none of the names is skipped.
	char *options = this_opt;
	while (options && *options) {
		char *piece = options;
		char *comma = strchr(options, ',');
		if (comma) {
			*comma = '\0';
			options = comma + 1;
		} else {
			options = nullptr;
		}
		if (!strncmp(piece, "font:", 5)) {
			strscpy(fontname, piece + 5, sizeof(fontname));
			continue;
		}
		if (!strncmp(piece, "scrollback:", 11)) {
			char *s = piece + 11;
			if (*s) {
				fbcon_softback_size = static_cast<int>(simple_strtoul(s, &s, 0));
				if (*s == 'k' || *s == 'K')
					fbcon_softback_size *= 1024;
			}
			continue;
		}
		if (!strncmp(piece, "map:", 4)) {
			char *s = piece + 4;
			if (*s) {
				int j = 0;
				// The digits repeat until each console has one: map:01 gives 0, 1, 0, 1 and so on.
				// map_override then keeps a primary device from replacing the map.
				for (int i = 0; i < FBCON_MAX_CONSOLES; i++) {
					if (!s[j])
						j = 0;
					con2fb_map_boot[i] = static_cast<signed char>((s[j++] - '0') % FB_MAX);
				}
				map_override = 1;
			}
			continue;
		}
		if (!strncmp(piece, "vc:", 3)) {
			// The option counts consoles from 1, so vc:2-4 sets first_fb_vc to 1 and last_fb_vc to
			// 3. Without a dash the end of the range stays as it was.
			char *s = piece + 3;
			if (*s)
				first_fb_vc = static_cast<int>(simple_strtoul(s, &s, 10)) - 1;
			if (first_fb_vc < 0)
				first_fb_vc = 0;
			if (*s == '-')
				last_fb_vc = static_cast<int>(simple_strtoul(s + 1, &s, 10)) - 1;
			/* Keep every loop over the range inside the console table. */
			if (first_fb_vc > FBCON_MAX_CONSOLES - 1)
				first_fb_vc = FBCON_MAX_CONSOLES - 1;
			if (last_fb_vc > FBCON_MAX_CONSOLES - 1 || last_fb_vc < 0)
				last_fb_vc = FBCON_MAX_CONSOLES - 1;
			if (last_fb_vc < first_fb_vc)
				last_fb_vc = first_fb_vc;
			fbcon_is_default = 0;
			continue;
		}
		if (!strncmp(piece, "rotate:", 7)) {
			char *s = piece + 7;
			if (*s) {
				initial_rotation = static_cast<int>(simple_strtoul(s, &s, 0));
				if (static_cast<unsigned int>(initial_rotation) > 3)
					initial_rotation = 0;
			}
			continue;
		}
	}
	return 1;
}

namespace {

int fbcon_setup_option(char *str)
{
	return fb_console_setup(str);
}
__setup("fbcon=", fbcon_setup_option);

/* ---- The "fbcon" class device -------------------------------------------- */

/* The frame buffer of the foreground console, or NULL. */
struct fb_info *fg_info(void)
{
	if (fbcon_has_exited || fg_console < 0 || fg_console >= FBCON_MAX_CONSOLES)
		return nullptr;
	return info_of_idx(con2fb_map[fg_console]);
}

// Only the display record is changed here; fbcon_modechanged takes the rotation over through
// set_blitting_type and works out the turned text size. A value above 3 means upright here, while
// fbcon_rotate_all ignores it.
void fbcon_rotate(struct fb_info *info, u32 rotate)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || ops->currcon < 0 || ops->currcon >= FBCON_MAX_CONSOLES)
		return;
	struct vc_data *vc = vc_cons[ops->currcon].d;
	if (!vc || info_of_idx(con2fb_map[ops->currcon]) != info)
		return;
	fb_display[ops->currcon].con_rotate = rotate > 3 ? 0 : static_cast<int>(rotate);
	fbcon_modechanged(info);
}

void fbcon_rotate_all(struct fb_info *info, u32 rotate)
{
	struct fbcon_ops *ops = ops_of(info);
	if (!ops || ops->currcon < 0 || rotate > 3)
		return;
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (mapped_text_console(i, info->node))
			fb_display[i].con_rotate = static_cast<int>(rotate);
	fbcon_set_all_vcs(info);
}

ssize_t store_rotate(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	console_lock();
	struct fb_info *info = fg_info();
	if (info) {
		u32 rotate = static_cast<u32>(simple_strtoul(buf, nullptr, 0));
		fbcon_rotate(info, rotate);
	}
	console_unlock();
	return static_cast<ssize_t>(count);
}

ssize_t store_rotate_all(struct device *, struct device_attribute *, const char *buf,
			 size_t count)
{
	console_lock();
	struct fb_info *info = fg_info();
	if (info) {
		u32 rotate = static_cast<u32>(simple_strtoul(buf, nullptr, 0));
		fbcon_rotate_all(info, rotate);
	}
	console_unlock();
	return static_cast<ssize_t>(count);
}

ssize_t show_rotate(struct device *, struct device_attribute *, char *buf)
{
	int rotate = 0;
	console_lock();
	struct fb_info *info = fg_info();
	struct fbcon_ops *ops = ops_of(info);
	if (ops)
		rotate = ops->rotate;
	console_unlock();
	return snprintf(buf, PAGE_SIZE, "%d\n", rotate);
}

ssize_t show_cursor_blink(struct device *, struct device_attribute *, char *buf)
{
	int blink = -1;
	console_lock();
	struct fb_info *info = fg_info();
	struct fbcon_ops *ops = ops_of(info);
	if (ops)
		blink = (ops->flags & FBCON_CURSOR_TIMER_ON) ? 1 : 0;
	console_unlock();
	return snprintf(buf, PAGE_SIZE, "%d\n", blink);
}

ssize_t store_cursor_blink(struct device *, struct device_attribute *, const char *buf,
			   size_t count)
{
	console_lock();
	struct fb_info *info = fg_info();
	if (ops_of(info)) {
		if (simple_strtoul(buf, nullptr, 0)) {
			fbcon_cursor_noblink = 0;
			fbcon_add_cursor_timer(info);
		} else {
			fbcon_cursor_noblink = 1;
			fbcon_del_cursor_timer(info);
		}
	}
	console_unlock();
	return static_cast<ssize_t>(count);
}

struct device_attribute device_attrs[] = {
	__ATTR(rotate, 0644, show_rotate, store_rotate),
	__ATTR(rotate_all, 0200, nullptr, store_rotate_all),
	__ATTR(cursor_blink, 0644, show_cursor_blink, store_cursor_blink),
};

void fbcon_init_device(void)
{
	size_t i;
	int error = 0;
	for (i = 0; i < sizeof(device_attrs) / sizeof(device_attrs[0]); i++) {
		error = device_create_file(fbcon_device, &device_attrs[i]);
		if (error)
			break;
	}
	if (error) {
		// i is the index that failed, so only files that were created are removed: a failure at 2
		// removes 1 and then 0.
		while (i--)
			device_remove_file(fbcon_device, &device_attrs[i]);
	}
}

int fb_console_init(void)
{
	console_lock();
	fbcon_event_notifier.notifier_call = fbcon_event_notify;
	fb_register_client(&fbcon_event_notifier);
	fbcon_device = device_create(fb_class, nullptr, MKDEV(0, 0), nullptr, "fbcon");
	if (IS_ERR(fbcon_device)) {
		pr_warn("Unable to create device for fbcon; errno = %ld\n", PTR_ERR(fbcon_device));
		fbcon_device = nullptr;
	} else {
		fbcon_init_device();
	}
	// A zero entry would mean frame buffer 0, so the whole map is set to -1 before the console
	// lock is released and a takeover can begin.
	for (int i = 0; i < FBCON_MAX_CONSOLES; i++)
		con2fb_map[i] = -1;
	console_unlock();

	// Frame buffers that registered before this point sent their event before the notifier was in
	// place, so the lowest one is taken over here. Later ones arrive through fbcon_fb_registered.
	if (num_registered_fb) {
		console_lock();
		info_idx = lowest_registered();
		if (info_idx != -1)
			do_fbcon_takeover(0);
		console_unlock();
	}
	return 0;
}
fs_initcall(fb_console_init);

} // namespace
