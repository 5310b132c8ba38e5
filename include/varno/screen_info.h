/*
 * What the boot code found out about the display: the text mode or linear
 * frame buffer it left (screen_info), the monitor's EDID block and the video
 * mode the loader asked for. Start-up copies them out of the boot parameter
 * block before that page is reused.
 */
#pragma once

#include <asm/bootparam.h>

/* Adapter kinds in screen_info.orig_video_isVGA and the text console's vga_video_type. */
#define VIDEO_TYPE_MDA	0x10	/* monochrome text display */
#define VIDEO_TYPE_CGA	0x11	/* CGA display */
#define VIDEO_TYPE_EGAM	0x20	/* EGA/VGA in monochrome mode */
#define VIDEO_TYPE_EGAC	0x21	/* EGA in colour mode */
/* VIDEO_TYPE_VGAC 0x22, VIDEO_TYPE_VLFB 0x23 and VIDEO_TYPE_EFI 0x70: <asm/bootparam.h> */

/* screen_info.flags */
#define VIDEO_FLAGS_NOCURSOR	(1 << 0)	/* the console shows no cursor */

/* screen_info.capabilities */
#define VIDEO_CAPABILITY_SKIP_QUIRKS	(1 << 0)
#define VIDEO_CAPABILITY_64BIT_BASE	(1 << 1)	/* ext_lfb_base holds the high half */

#ifdef __cplusplus
extern "C" {
#endif

extern struct screen_info screen_info;
extern struct edid_info edid_info;
/* The loader's vid_mode as the boot code left it (0xffff: normal text mode). */
extern unsigned long saved_video_mode;

#ifdef __cplusplus
}
#endif
