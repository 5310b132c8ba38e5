/*
 * Frame buffers inside the kernel: the frame-buffer record and its driver
 * operations, colour maps, video modes and mode lists, the monitor
 * description read from EDID, deferred I/O, and the services of the core
 * (drivers/video/fbdev/core/) that drivers and the console call.
 *
 * A driver allocates an fb_info with framebuffer_alloc(), fills var, fix,
 * fbops and screen_base, and calls register_framebuffer(); the core gives
 * it a slot in registered_fb, the node /dev/fbN and the class device fbN
 * in "graphics", and announces every change on the frame-buffer notifier.
 *
 * Lock order: registration_lock, then the console lock, then info->lock;
 * mm_lock is taken alone.
 */
#pragma once

#include <varno/types.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>
#include <varno/notifier.h>
#include <uapi/varno/fb.h>

struct class_;
struct device;
struct file;
struct inode;
struct module;
struct vm_area_struct;
struct backlight_device;
struct fb_info;
struct fb_tile_ops;
struct screen_info;

/* fb_info.flags */
#define FB_INFO_VIRTUAL			0x0004	/* ordinary memory, not device memory */
#define FB_INFO_USEREVENT		0x10000	/* the change comes from user space */
#define FB_INFO_TILEBLITTING		0x20000	/* the driver draws text through tileops */
#define FB_INFO_FIRMWARE		0x80000	/* set up by the firmware: a real driver replaces it */
#define FB_INFO_FOREIGN_ENDIAN		0x100000

/* fb_info.class_flag */
#define FB_ATTRS_CREATED		0x1

/* fb_info.state */
#define FB_STATE_RUNNING		0
#define FB_STATE_SUSPENDED		1

/* fb_pixmap.flags */
#define FB_PIXMAP_DEFAULT_BUF		0x1	/* allocated and freed by the core */
#define FB_PIXMAP_SYSTEM		0x2
#define FB_PIXMAP_IO_BUF		0x4	/* the buffer is I/O memory */
#define FB_PIXMAP_SYNC_BUF		0x100	/* fb_sync before reuse */

#define FB_PIXMAP_SIZE			8192	/* bytes the core allocates */

/* Events of the frame-buffer notifier; the data is a struct fb_event. */
#define FB_NOTIFY_MODE_CHANGE		1	/* data: the new fb_videomode */
#define FB_NOTIFY_SUSPEND		2
#define FB_NOTIFY_RESUME		3
#define FB_NOTIFY_MODE_DELETE		4	/* data: the mode; non-zero vetoes */
#define FB_NOTIFY_REGISTERED		5
#define FB_NOTIFY_UNREGISTERED		6
#define FB_NOTIFY_GET_CONSOLE_MAP	7	/* data: fb_con2fbmap to fill in */
#define FB_NOTIFY_SET_CONSOLE_MAP	8	/* data: fb_con2fbmap */
#define FB_NOTIFY_BLANK			9	/* data: int blank level */
#define FB_NOTIFY_NEW_MODELIST		10
#define FB_NOTIFY_MODE_CHANGE_ALL	11	/* data: the new fb_videomode */
#define FB_NOTIFY_CONBLANK		12
#define FB_NOTIFY_GET_REQ		13	/* data: fb_blit_caps to fill in */
#define FB_NOTIFY_UNBIND		14	/* non-zero vetoes */
#define FB_NOTIFY_REMAP_ALL_CONSOLE	15
#define FB_NOTIFY_EARLY_BLANK		16	/* data: int blank level */
#define FB_NOTIFY_REVERT_EARLY_BLANK	17	/* data: int blank level */

/* fb_videomode.flag */
#define FB_MODE_DETAILED		0x1
#define FB_MODE_STANDARD		0x2
#define FB_MODE_VESA			0x4
#define FB_MODE_CALCULATED		0x8
#define FB_MODE_FIRST			0x10	/* the monitor's preferred mode */
#define FB_MODE_FROM_VAR		0x20

/* fb_get_mode() flags */
#define FB_TIMINGS_MAX			0
#define FB_TIMINGS_VSYNC		1
#define FB_TIMINGS_HSYNC		2
#define FB_TIMINGS_DCLK			3
#define FB_TIMINGS_IGNORE_MONITOR	0x100

/* fb_monspecs.input */
#define FB_DISP_DDI			0x1
#define FB_DISP_ANA_700_300		0x2
#define FB_DISP_ANA_714_286		0x4
#define FB_DISP_ANA_1000_400		0x8
#define FB_DISP_ANA_700_000		0x10
#define FB_DISP_MONO			0x20
#define FB_DISP_RGB			0x40
#define FB_DISP_MULTI			0x80
#define FB_DISP_UNKNOWN			0x100

/* fb_monspecs.signal */
#define FB_SIGNAL_NONE			0
#define FB_SIGNAL_BLANK_BLANK		0x1
#define FB_SIGNAL_SEPARATE		0x2
#define FB_SIGNAL_COMPOSITE		0x4
#define FB_SIGNAL_SYNC_ON_GREEN		0x8
#define FB_SIGNAL_SERRATION_ON		0x10

/* fb_monspecs.dpms */
#define FB_DPMS_ACTIVE_OFF		0x1
#define FB_DPMS_SUSPEND			0x2
#define FB_DPMS_STANDBY			0x4

/* fb_monspecs.misc */
#define FB_MISC_PRIM_COLOR		0x1
#define FB_MISC_1ST_DETAIL		0x2	/* the first detailed timing is preferred */
#define FB_MISC_HDMI			0x4

/* The kernel's colour map has the user layout (struct fb_cmap); this is the
 * same record with user pointers, as the colour-map ioctls pass it. */
struct fb_cmap_user {
	u32 start;
	u32 len;
	u16 __user *red;
	u16 __user *green;
	u16 __user *blue;
	u16 __user *transp;
};

/* 32-bit callers' layouts. */
struct fb_fix_screeninfo32 {
	char id[16];
	u32 smem_start;
	u32 smem_len;
	u32 type;
	u32 type_aux;
	u32 visual;
	u16 xpanstep;
	u16 ypanstep;
	u16 ywrapstep;
	u32 line_length;
	u32 mmio_start;
	u32 mmio_len;
	u32 accel;
	u16 reserved[3];
};

struct fb_cmap32 {
	u32 start;
	u32 len;
	u32 red;	/* 32-bit user pointers */
	u32 green;
	u32 blue;
	u32 transp;
};

/* A video mode: timings without depth or colour layout. */
struct fb_videomode {
	const char *name;	/* may be null */
	u32 refresh;		/* Hz */
	u32 xres;
	u32 yres;
	u32 pixclock;		/* ps */
	u32 left_margin;
	u32 right_margin;
	u32 upper_margin;
	u32 lower_margin;
	u32 hsync_len;
	u32 vsync_len;
	u32 sync;
	u32 vmode;
	u32 flag;		/* FB_MODE_* */
};

/* One node of a frame buffer's mode list. */
struct fb_modelist {
	struct list_head list;
	struct fb_videomode mode;
};

struct fb_chroma {
	u32 redx;	/* CIE coordinates in thousandths */
	u32 greenx;
	u32 bluex;
	u32 whitex;
	u32 redy;
	u32 greeny;
	u32 bluey;
	u32 whitey;
};

/* What EDID says about the monitor. */
struct fb_monspecs {
	struct fb_chroma chroma;
	struct fb_videomode *modedb;	/* freed with fb_destroy_modedb */
	u8 manufacturer[4];
	u8 monitor[14];
	u8 serial_no[14];
	u8 ascii[14];
	u32 modedb_len;
	u32 model;
	u32 serial;
	u32 year;
	u32 week;
	u32 hfmin;		/* Hz */
	u32 hfmax;
	u32 dclkmin;		/* Hz */
	u32 dclkmax;
	u16 input;		/* FB_DISP_* */
	u16 dpms;		/* FB_DPMS_* */
	u16 signal;		/* FB_SIGNAL_* */
	u16 vfmin;		/* Hz */
	u16 vfmax;
	u16 gamma;		/* gamma x 100 */
	u16 gtf : 1;		/* accepts GTF timings */
	u16 misc;		/* FB_MISC_* */
	u8 version;
	u8 revision;
	u8 max_x;		/* cm */
	u8 max_y;
};

/* Working record of the GTF computations. */
struct __fb_timings {
	u32 dclk;
	u32 hfreq;
	u32 vfreq;
	u32 hactive;
	u32 vactive;
	u32 hblank;
	u32 vblank;
	u32 htotal;
	u32 vtotal;
};

/* Staging buffer for glyphs, images and cursor shapes. */
struct fb_pixmap {
	u8 *addr;
	u32 size;
	u32 offset;		/* next free byte */
	u32 buf_align;
	u32 scan_align;
	u32 access_align;
	u32 flags;		/* FB_PIXMAP_* */
	u32 blit_x;		/* bit n-1: glyph width n supported */
	u32 blit_y;
	void (*writeio)(struct fb_info *info, void *dst, void *src, unsigned int size);
	void (*readio)(struct fb_info *info, void *dst, void *src, unsigned int size);
};

struct fb_blit_caps {
	u32 x;		/* glyph widths (bit n-1: width n) */
	u32 y;
	u32 len;	/* pixmap bytes needed */
	u32 flags;
};

/*
 * Tile drawing: a driver that draws text itself is handed the font once
 * (fb_settile) and then gets cell coordinates and glyph indices.
 */
struct fb_tilemap {
	u32 width;		/* glyph size in pixels */
	u32 height;
	u32 depth;		/* bits per glyph pixel */
	u32 length;		/* glyph count */
	const u8 *data;		/* glyphs, rows padded to whole bytes */
};

struct fb_tilearea {
	u32 sx;
	u32 sy;
	u32 dx;
	u32 dy;
	u32 width;
	u32 height;
};

struct fb_tilerect {
	u32 sx;
	u32 sy;
	u32 width;
	u32 height;
	u32 index;		/* glyph to fill with */
	u32 fg;
	u32 bg;
	u32 rop;
};

struct fb_tileblit {
	u32 sx;
	u32 sy;
	u32 width;
	u32 height;
	u32 fg;
	u32 bg;
	u32 length;		/* entries in indices */
	u32 *indices;
};

/* fb_tilecursor.shape */
#define TILE_CUR_NONE		0
#define TILE_CUR_UNDERLINE	1
#define TILE_CUR_THIRD		2
#define TILE_CUR_HALF		3
#define TILE_CUR_TWO_THIRDS	4
#define TILE_CUR_BLOCK		5

struct fb_tilecursor {
	u32 sx;
	u32 sy;
	u32 mode;		/* 1 shown, 0 hidden */
	u32 shape;		/* TILE_CUR_* */
	u32 fg;
	u32 bg;
};

struct fb_tile_ops {
	void (*fb_settile)(struct fb_info *info, struct fb_tilemap *map);
	void (*fb_tilecopy)(struct fb_info *info, struct fb_tilearea *area);
	void (*fb_tilefill)(struct fb_info *info, struct fb_tilerect *rect);
	void (*fb_tileblit)(struct fb_info *info, struct fb_tileblit *blit);
	void (*fb_tilecursor)(struct fb_info *info, struct fb_tilecursor *cursor);
	int (*fb_get_tilemax)(struct fb_info *info);	/* largest glyph count */
};

/* The payload of every notifier call. */
struct fb_event {
	struct fb_info *info;
	void *data;
};

struct page;

/* Deferred I/O: writes through a mapping are collected and pushed later. */
struct fb_deferred_io {
	unsigned long delay;	/* ticks; 0 becomes one second */
	struct mutex lock;	/* guards pagelist */
	struct list_head pagelist;
	void (*first_io)(struct fb_info *info);
	void (*deferred_io)(struct fb_info *info, struct list_head *pagelist);
};

struct aperture {
	u64 base;
	u64 size;
};

struct apertures_struct {
	unsigned int count;
	struct aperture ranges[];
};

struct fb_ops {
	struct module *owner;
	int (*fb_open)(struct fb_info *info, int user);
	int (*fb_release)(struct fb_info *info, int user);
	ssize_t (*fb_read)(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos);
	ssize_t (*fb_write)(struct fb_info *info, const char __user *buf, size_t count,
			    loff_t *ppos);
	int (*fb_check_var)(struct fb_var_screeninfo *var, struct fb_info *info);
	int (*fb_set_par)(struct fb_info *info);
	int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue,
			    unsigned transp, struct fb_info *info);
	int (*fb_setcmap)(struct fb_cmap *cmap, struct fb_info *info);
	int (*fb_blank)(int blank, struct fb_info *info);
	int (*fb_pan_display)(struct fb_var_screeninfo *var, struct fb_info *info);
	void (*fb_fillrect)(struct fb_info *info, const struct fb_fillrect *rect);
	void (*fb_copyarea)(struct fb_info *info, const struct fb_copyarea *region);
	void (*fb_imageblit)(struct fb_info *info, const struct fb_image *image);
	int (*fb_cursor)(struct fb_info *info, struct fb_cursor *cursor);
	int (*fb_sync)(struct fb_info *info);
	int (*fb_ioctl)(struct fb_info *info, unsigned int cmd, unsigned long arg);
	int (*fb_compat_ioctl)(struct fb_info *info, unsigned cmd, unsigned long arg);
	int (*fb_mmap)(struct fb_info *info, struct vm_area_struct *vma);
	void (*fb_get_caps)(struct fb_info *info, struct fb_blit_caps *caps,
			    struct fb_var_screeninfo *var);
	void (*fb_destroy)(struct fb_info *info);
	int (*fb_debug_enter)(struct fb_info *info);
	int (*fb_debug_leave)(struct fb_info *info);
};

struct fb_info {
	atomic_t count;
	int node;
	int flags;		/* FB_INFO_* */
	struct mutex lock;	/* driver calls of open, release and ioctls */
	struct mutex mm_lock;	/* fix.smem_start/smem_len against mmap */
	struct fb_var_screeninfo var;
	struct fb_fix_screeninfo fix;
	struct fb_monspecs monspecs;
	struct work_struct queue;	/* the console layer's */
	struct fb_pixmap pixmap;
	struct fb_pixmap sprite;
	struct fb_cmap cmap;
	struct list_head modelist;
	struct fb_videomode *mode;
	struct backlight_device *bl_dev;
	struct mutex bl_curve_mutex;
	u8 bl_curve[128];
	struct delayed_work deferred_work;
	struct fb_deferred_io *fbdefio;
	const struct fb_ops *fbops;	/* null: going away */
	struct device *device;		/* parent */
	struct device *dev;		/* the class device fbN */
	int class_flag;			/* FB_ATTRS_CREATED */
	struct fb_tile_ops *tileops;
	union {
		char *screen_base;	/* I/O memory unless FB_INFO_VIRTUAL */
		char *screen_buffer;
	};
	unsigned long screen_size;	/* 0: fix.smem_len */
	void *pseudo_palette;
	u32 state;			/* FB_STATE_* */
	void *fbcon_par;
	void *par;
	struct apertures_struct *apertures;
	bool skip_vt_switch;
};

static_assert(sizeof(struct fb_var_screeninfo) == 160);
static_assert(sizeof(struct fb_fix_screeninfo) == 80);
static_assert(sizeof(struct fb_fix_screeninfo32) == 68);
static_assert(sizeof(struct fb_cmap) == 40);
static_assert(sizeof(struct fb_cmap_user) == 40);
static_assert(sizeof(struct fb_cmap32) == 24);
static_assert(sizeof(struct fb_con2fbmap) == 8);
static_assert(sizeof(struct fb_cursor) == 0x68);

extern "C" {

/* The table of registered frame buffers (read by the console without
 * registration_lock). */
extern struct fb_info *registered_fb[FB_MAX];
extern int num_registered_fb;
extern struct class_ *fb_class;

/* Allocation */
struct fb_info *framebuffer_alloc(size_t size, struct device *dev);
void framebuffer_release(struct fb_info *info);
struct apertures_struct *alloc_apertures(unsigned int max_num);

/* Registration */
int register_framebuffer(struct fb_info *info);
int unregister_framebuffer(struct fb_info *info);
int unlink_framebuffer(struct fb_info *info);
int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary);
struct fb_info *get_fb_info(unsigned int idx);
void put_fb_info(struct fb_info *info);

/* Requests (callers hold the console lock and lock_fb_info) */
int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_blank(struct fb_info *info, int blank);
void fb_set_suspend(struct fb_info *info, int state);
int fb_new_modelist(struct fb_info *info);
int lock_fb_info(struct fb_info *info);
void unlock_fb_info(struct fb_info *info);

/* Helpers for the console renderers */
int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix);
void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height,
			     u32 shift_high, u32 shift_low, u32 mod);
char *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size);
int fb_prepare_logo(struct fb_info *info, int rotate);
int fb_show_logo(struct fb_info *info, int rotate);
int fb_is_primary_device(struct fb_info *info);
/* Known frame-buffer geometry of the EFI machine model named by opt. */
void efifb_setup_from_dmi(struct screen_info *si, const char *opt);

/* Notifier */
int fb_register_client(struct notifier_block *nb);
int fb_unregister_client(struct notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);

/* Colour maps */
int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp);
int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags);
void fb_dealloc_cmap(struct fb_cmap *cmap);
int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to);
int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to);
int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *info);
int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info);
const struct fb_cmap *fb_default_cmap(int len);
void fb_invert_cmaps(void);

/* Software drawing: I/O memory and system memory */
void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect);
void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area);
void cfb_imageblit(struct fb_info *info, const struct fb_image *image);
void sys_fillrect(struct fb_info *info, const struct fb_fillrect *rect);
void sys_copyarea(struct fb_info *info, const struct fb_copyarea *area);
void sys_imageblit(struct fb_info *info, const struct fb_image *image);

/* Video modes and mode lists (modedb) */
extern const struct fb_videomode vesa_modes[];
extern const struct fb_videomode cea_modes[];
int fb_get_options(const char *name, char **option);
int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
		 const struct fb_videomode *db, unsigned int dbsize,
		 const struct fb_videomode *default_mode, unsigned int default_bpp);
void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var);
void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode);
int fb_mode_is_equal(const struct fb_videomode *mode1, const struct fb_videomode *mode2);
int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_destroy_modelist(struct list_head *head);
void fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head);
const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var,
					 struct list_head *head);
const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var,
					     struct list_head *head);
const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode,
						struct list_head *head);
const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs,
						struct list_head *head);

/* EDID and monitor timings (fbmon) */
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs);
int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var);
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs);
struct fb_videomode *fb_create_modedb(unsigned char *edid, int *dbsize,
				      const struct fb_monspecs *specs);
void fb_destroy_modedb(struct fb_videomode *modedb);
int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info);
int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info);
const unsigned char *fb_firmware_edid(struct device *device);

/* sysfs attributes of the class device (fbsysfs) */
int fb_init_device(struct fb_info *fb_info);
void fb_cleanup_device(struct fb_info *head);
void fb_bl_default_curve(struct fb_info *fb_info, u8 off, u8 min, u8 max);

/* Deferred I/O and system-memory file operations */
void fb_deferred_io_init(struct fb_info *info);
void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file);
void fb_deferred_io_release(struct fb_info *info);
void fb_deferred_io_cleanup(struct fb_info *info);
int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma);
int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync);
ssize_t fb_sys_read(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos);
ssize_t fb_sys_write(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos);

} /* extern "C" */
