/*
 * The text console's view of the adapter, shared with its in-kernel tests:
 * what the boot description says the adapter is, and the state the driver
 * keeps about it.
 */
#pragma once
#include <varno/types.h>

struct screen_info;

/* What a boot description says about the text display. */
struct vgacon_adapter {
	u8 type;			/* VIDEO_TYPE_MDA .. VIDEO_TYPE_VGAC */
	unsigned long phys;		/* text window */
	unsigned int size;		/* bytes of the window */
	u16 port_reg;			/* CRT controller index port; data is the next one */
	const char *desc;		/* "VGA+", "EGA", "EGA+", "*MDA", "*CGA" */
	unsigned int font_height;	/* fixed height of MDA and CGA; 0: orig_video_points */
};

extern "C" {

/* 0 with *out filled for a text mode; -ENODEV when the description shows no text display. */
int vgacon_classify(const struct screen_info *si, struct vgacon_adapter *out);

extern u8 vga_video_type;
extern unsigned long vga_vram_base, vga_vram_end;
extern unsigned int vga_vram_size;
extern u16 vga_video_port_reg, vga_video_port_val;
extern unsigned int vga_video_num_columns, vga_video_num_lines;
extern unsigned int vga_default_font_height, vga_video_font_height, vga_scan_lines;
extern u8 vga_hardscroll_enabled, vga_hardscroll_user_enable;
extern int vga_is_gfx, vga_palette_blanked, vga_vesa_blanked, vga_512_chars;
extern unsigned int vga_rolled_over;
extern int vga_init_done;

}
