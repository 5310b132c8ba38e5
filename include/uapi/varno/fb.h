/*
 * Frame buffers as user programs see them through /dev/fbN: the variable
 * and fixed screen descriptions, the colour-map record, the console map,
 * the drawing requests, and the ioctl commands (0x46xx).
 */
#ifndef _UAPI_VARNO_FB_H
#define _UAPI_VARNO_FB_H

#define FB_MAX			32	/* frame buffers: /dev/fb0 to /dev/fb31 */
#define FB_MAJOR		29

/* ioctl commands */
#define FB_IOC_GET_VAR		0x4600	/* struct fb_var_screeninfo (out) */
#define FB_IOC_PUT_VAR		0x4601	/* struct fb_var_screeninfo (in/out) */
#define FB_IOC_GET_FIX		0x4602	/* struct fb_fix_screeninfo (out) */
#define FB_IOC_GET_CMAP		0x4604	/* struct fb_cmap: user arrays are filled */
#define FB_IOC_PUT_CMAP		0x4605	/* struct fb_cmap */
#define FB_IOC_PAN_DISPLAY	0x4606	/* struct fb_var_screeninfo (in/out) */
#define FB_IOC_CURSOR		0xC0684608	/* struct fb_cursor: refused */
#define FB_IOC_GET_CON2FB	0x460F	/* struct fb_con2fbmap (in/out) */
#define FB_IOC_PUT_CON2FB	0x4610	/* struct fb_con2fbmap (in) */
#define FB_IOC_BLANK		0x4611	/* the blank level is the argument */

/* fb_fix_screeninfo.type */
#define FB_TYPE_PACKED_PIXELS		0
#define FB_TYPE_PLANES			1
#define FB_TYPE_INTERLEAVED_PLANES	2
#define FB_TYPE_TEXT			3
#define FB_TYPE_VGA_PLANES		4
#define FB_TYPE_FOURCC			5

/* fb_fix_screeninfo.visual */
#define FB_VISUAL_MONO01		0	/* monochrome, 0 = white */
#define FB_VISUAL_MONO10		1	/* monochrome, 0 = black */
#define FB_VISUAL_TRUECOLOR		2
#define FB_VISUAL_PSEUDOCOLOR		3
#define FB_VISUAL_DIRECTCOLOR		4
#define FB_VISUAL_STATIC_PSEUDOCOLOR	5
#define FB_VISUAL_FOURCC		6

#define FB_ACCEL_NONE			0

/* fb_fix_screeninfo.capabilities */
#define FB_CAPS_FOURCC			1

/* fb_var_screeninfo.activate */
#define FB_ACT_NOW			0
#define FB_ACT_NXTOPEN			1
#define FB_ACT_TEST			2
#define FB_ACT_MASK			0x0F
#define FB_ACT_VBL			0x10
#define FB_ACT_CHANGE_CMAP_VBL		0x20
#define FB_ACT_ALL			0x40
#define FB_ACT_FORCE			0x80
#define FB_ACT_INV_MODE			0x100

/* fb_var_screeninfo.sync */
#define FB_SYNC_HOR_HIGH_ACT		1
#define FB_SYNC_VERT_HIGH_ACT		2
#define FB_SYNC_EXT			4
#define FB_SYNC_COMP_HIGH_ACT		8
#define FB_SYNC_BROADCAST		16
#define FB_SYNC_ON_GREEN		32

/* fb_var_screeninfo.vmode */
#define FB_VMODE_NONINTERLACED		0
#define FB_VMODE_INTERLACED		1
#define FB_VMODE_DOUBLE			2
#define FB_VMODE_ODD_FLD_FIRST		4
#define FB_VMODE_MASK			255
#define FB_VMODE_YWRAP_FLAG		0x100	/* vertical panning wraps */
#define FB_VMODE_SMOOTH_XPAN		512
#define FB_VMODE_CONUPDATE		512

/* fb_var_screeninfo.rotate */
#define FB_ROTATE_UR			0
#define FB_ROTATE_CW			1
#define FB_ROTATE_UD			2
#define FB_ROTATE_CCW			3

/* Blank levels of FB_IOC_BLANK */
#define FB_BLANK_UNBLANK		0
#define FB_BLANK_NORMAL			1
#define FB_BLANK_VSYNC_SUSPEND		2
#define FB_BLANK_HSYNC_SUSPEND		3
#define FB_BLANK_POWERDOWN		4

/* Raster operations of a fill */
#define ROP_COPY			0
#define ROP_XOR				1

/* Where one colour component sits in a pixel. */
struct fb_bitfield {
	unsigned int offset;		/* lowest bit */
	unsigned int length;		/* bits */
	unsigned int msb_right;		/* non-zero: most significant bit on the right */
};

/* 160 bytes, the same for 32-bit callers. */
struct fb_var_screeninfo {
	unsigned int xres;		/* visible resolution */
	unsigned int yres;
	unsigned int xres_virtual;	/* virtual resolution */
	unsigned int yres_virtual;
	unsigned int xoffset;		/* visible window inside the virtual one */
	unsigned int yoffset;
	unsigned int bits_per_pixel;
	unsigned int grayscale;		/* grey levels, or a four-character pixel code */
	struct fb_bitfield red;
	struct fb_bitfield green;
	struct fb_bitfield blue;
	struct fb_bitfield transp;
	unsigned int nonstd;
	unsigned int activate;		/* FB_ACT_* */
	unsigned int height;		/* picture size in mm */
	unsigned int width;
	unsigned int accel_flags;
	unsigned int pixclock;		/* pixel period in ps */
	unsigned int left_margin;	/* pixels */
	unsigned int right_margin;
	unsigned int upper_margin;	/* lines */
	unsigned int lower_margin;
	unsigned int hsync_len;
	unsigned int vsync_len;
	unsigned int sync;		/* FB_SYNC_* */
	unsigned int vmode;		/* FB_VMODE_* */
	unsigned int rotate;
	unsigned int colorspace;
	unsigned int reserved[4];
};

/* 80 bytes. */
struct fb_fix_screeninfo {
	char id[16];			/* driver name, NUL-padded */
	unsigned long smem_start;	/* physical start of the frame-buffer memory */
	unsigned int smem_len;
	unsigned int type;		/* FB_TYPE_* */
	unsigned int type_aux;
	unsigned int visual;		/* FB_VISUAL_* */
	unsigned short xpanstep;	/* 0: no such panning */
	unsigned short ypanstep;
	unsigned short ywrapstep;
	unsigned int line_length;	/* bytes per line */
	unsigned long mmio_start;	/* physical start of the registers */
	unsigned int mmio_len;
	unsigned int accel;
	unsigned short capabilities;	/* FB_CAPS_* */
	unsigned short reserved[2];
};

/* A colour map: 40 bytes; each array holds len 16-bit intensities. */
struct fb_cmap {
	unsigned int start;		/* first palette index */
	unsigned int len;
	unsigned short *red;
	unsigned short *green;
	unsigned short *blue;
	unsigned short *transp;		/* may be null */
};

struct fb_con2fbmap {
	unsigned int console;		/* 1 to 63 */
	unsigned int framebuffer;	/* 0 to 31 */
};

struct fb_fillrect {
	unsigned int dx;
	unsigned int dy;
	unsigned int width;
	unsigned int height;
	unsigned int color;
	unsigned int rop;		/* ROP_COPY or ROP_XOR */
};

struct fb_copyarea {
	unsigned int dx;
	unsigned int dy;
	unsigned int width;
	unsigned int height;
	unsigned int sx;
	unsigned int sy;
};

struct fb_image {
	unsigned int dx;
	unsigned int dy;
	unsigned int width;
	unsigned int height;
	unsigned int fg_color;		/* depth 1 only */
	unsigned int bg_color;
	unsigned char depth;		/* 1: bitmap, above 1: one byte per pixel */
	const char *data;
	struct fb_cmap cmap;
};

#define FB_CUR_SETIMAGE		0x01
#define FB_CUR_SETPOS		0x02
#define FB_CUR_SETHOT		0x04
#define FB_CUR_SETCMAP		0x08
#define FB_CUR_SETSHAPE		0x10
#define FB_CUR_SETSIZE		0x20
#define FB_CUR_SETALL		0xFF

struct fbcurpos {
	unsigned short x;
	unsigned short y;
};

/* 104 bytes; carried by FB_IOC_CURSOR, which is refused. */
struct fb_cursor {
	unsigned short set;		/* FB_CUR_* */
	unsigned short enable;
	unsigned short rop;
	const char *mask;
	struct fbcurpos hot;
	struct fb_image image;
};

#endif /* _UAPI_VARNO_FB_H */
