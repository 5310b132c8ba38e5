/*
 * The initial domain's console: Xen booted from the firmware and says what
 * mode it left the display in; the boot block gets it where a natively
 * booted kernel would find it.
 */
#include "xen-ops.h"

#include <varno/xen/interface_x86.h>
#include <varno/init.h>
#include <asm/bootparam.h>

// Fills the boot block's screen_info in two steps: first the defaults of an 80 by 25 text console,
// then whatever Xen's description supplies for its video type. The size argument decides how much
// of that description may be read, and a size of zero returns before info is touched. An unknown
// type, or a description too short for its type, leaves the defaults standing.
extern "C" void __init xen_init_vga(const struct dom0_vga_console_info *info, size_t size)
{
	struct screen_info *screen_info = &boot_params.screen_info;

	/* A VGA text console unless Xen says otherwise. */
	screen_info->orig_video_mode = 3;
	screen_info->orig_video_isVGA = 1;
	screen_info->orig_video_lines = 25;
	screen_info->orig_video_cols = 80;
	screen_info->orig_video_ega_bx = 3;
	screen_info->orig_video_points = 16;
	// The cursor starts on the last row, 25 - 1 = 24, until a text mode description gives its real
	// position.
	screen_info->orig_y = screen_info->orig_video_lines - 1;

	/* Fields past the end of what Xen described are not there. */
	if (size < 1)
		return;
	switch (info->video_type) {
	case XEN_VGATYPE_TEXT_MODE_3:
		// The description must reach the end of columns before any text field is taken, so the
		// defaults are replaced together or not at all.
		if (size < __builtin_offsetof(struct dom0_vga_console_info, u.text_mode_3.columns) +
				   sizeof(info->u.text_mode_3.columns))
			break;
		screen_info->orig_video_lines = (u8)info->u.text_mode_3.rows;
		screen_info->orig_video_cols = (u8)info->u.text_mode_3.columns;
		screen_info->orig_x = (u8)info->u.text_mode_3.cursor_x;
		screen_info->orig_y = (u8)info->u.text_mode_3.cursor_y;
		screen_info->orig_video_points = info->u.text_mode_3.font_height;
		break;

	// Both framebuffer types use the vesa_lfb layout and differ only in the type recorded and in
	// the VESA fields at the end.
	case XEN_VGATYPE_EFI_LFB:
	case XEN_VGATYPE_VESA_LFB:
		// Only the fields before gbl_caps are required here; the later ones have their own size
		// tests.
		if (size < __builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.gbl_caps))
			break;
		screen_info->orig_video_isVGA = XEN_VGATYPE_VESA_LFB;
		screen_info->lfb_width = info->u.vesa_lfb.width;
		screen_info->lfb_height = info->u.vesa_lfb.height;
		screen_info->lfb_depth = info->u.vesa_lfb.bits_per_pixel;
		screen_info->lfb_base = info->u.vesa_lfb.lfb_base;
		screen_info->lfb_size = info->u.vesa_lfb.lfb_size;
		screen_info->lfb_linelength = info->u.vesa_lfb.bytes_per_line;
		screen_info->red_size = info->u.vesa_lfb.red_size;
		screen_info->red_pos = info->u.vesa_lfb.red_pos;
		screen_info->green_size = info->u.vesa_lfb.green_size;
		screen_info->green_pos = info->u.vesa_lfb.green_pos;
		screen_info->blue_size = info->u.vesa_lfb.blue_size;
		screen_info->blue_pos = info->u.vesa_lfb.blue_pos;
		screen_info->rsvd_size = info->u.vesa_lfb.rsvd_size;
		screen_info->rsvd_pos = info->u.vesa_lfb.rsvd_pos;

		// EFI replaces the type set above and leaves before the VESA fields, so capabilities and
		// vesa_attributes keep what the boot block held.
		if (info->video_type == XEN_VGATYPE_EFI_LFB) {
			screen_info->orig_video_isVGA = XEN_VGATYPE_EFI_LFB;
			break;
		}
		// Each trailing field is tested by its own end: a description that stops right after
		// gbl_caps sets capabilities but not vesa_attributes.
		if (size >= __builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.gbl_caps) +
				    sizeof(info->u.vesa_lfb.gbl_caps))
			screen_info->capabilities = info->u.vesa_lfb.gbl_caps;
		if (size >= __builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.mode_attrs) +
				    sizeof(info->u.vesa_lfb.mode_attrs))
			screen_info->vesa_attributes = info->u.vesa_lfb.mode_attrs;
		break;
	}
}
