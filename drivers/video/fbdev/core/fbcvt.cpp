/*
 * VESA Coordinated Video Timings: the timings of a mode computed from its
 * size, refresh rate and interlace, with optional margins and reduced
 * blanking. Used for mode strings with the M flag ("1280x1024MR@60").
 * Lengths are in pixels and lines, periods in nanoseconds, clocks in kHz
 * until the end.
 */
#include <varno/fb_modes.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

namespace {

constexpr u32 CELL_GRAN = 8;           /* character cell width */
constexpr u32 MARGIN_PERMILLE = 18;    /* 1.8 % margins */
constexpr u32 MIN_VSYNC_BP = 550000;   /* ns of vertical sync and back porch */
constexpr u32 RB_MIN_VBLANK = 460000;  /* ns of vertical blanking with reduced blanking */
constexpr u32 MIN_V_PORCH = 3;         /* lines */
constexpr u32 MIN_V_BPORCH = 6;        /* lines */
constexpr u32 RB_V_FPORCH = 3;         /* lines */
constexpr u32 RB_HBLANK = 160;
constexpr u32 RB_HSYNC = 32;
constexpr u32 HSYNC_PERCENT = 8;
constexpr u32 MIN_DUTY = 20000;        /* 20 %, in thousandths of a percent */
constexpr u32 CLOCK_STEP = 250;        /* kHz */

enum cvt_status : u32 {
	FB_CVT_FLAG_REDUCED_BLANK = 0x1,
	FB_CVT_FLAG_MARGINS = 0x2,
	FB_CVT_FLAG_INTERLACED = 0x4,
};

enum cvt_aspect : u32 { FB_CVT_4_3, FB_CVT_16_9, FB_CVT_16_10, FB_CVT_5_4, FB_CVT_15_9, FB_CVT_NONE };

/* The working record of one computation. */
struct fb_cvt_data {
	u32 xres;
	u32 yres;
	u32 refresh;
	u32 f_refresh; /* field rate */
	u32 pixclock;  /* kHz */
	u32 hperiod;   /* ns */
	u32 hblank;
	u32 hfreq;
	u32 htotal;
	u32 vtotal;
	u32 vsync;
	u32 hsync;
	u32 h_front_porch;
	u32 h_back_porch;
	u32 v_front_porch;
	u32 v_back_porch;
	u32 h_margin;
	u32 v_margin;
	u32 interlace;
	u32 aspect_ratio;
	u32 active_pixels;
	u32 flags;
	u32 status; /* non-zero: not a CVT standard mode */
};

void cvt_aspect_ratio(struct fb_cvt_data *cvt)
{
	u32 x = cvt->xres, y = cvt->yres;
	if (x * 3 == y * 4) {
		cvt->vsync = 4;
		cvt->aspect_ratio = FB_CVT_4_3;
	} else if (x * 9 == y * 16) {
		cvt->vsync = 5;
		cvt->aspect_ratio = FB_CVT_16_9;
	} else if (x * 10 == y * 16) {
		cvt->vsync = 6;
		cvt->aspect_ratio = FB_CVT_16_10;
	} else if (x * 4 == y * 5) {
		cvt->vsync = 7;
		cvt->aspect_ratio = FB_CVT_5_4;
	} else if (x * 9 == y * 15) {
		cvt->vsync = 7;
		cvt->aspect_ratio = FB_CVT_15_9;
	} else {
		pr_info("fbcvt: Aspect ratio not CVT standard\n");
		cvt->vsync = 10;
		cvt->aspect_ratio = FB_CVT_NONE;
		cvt->status = 1;
	}
}

/* 0, or false when the input leaves no line time (the period would be 0). */
bool cvt_hperiod(struct fb_cvt_data *cvt)
{
	u32 lines = cvt->yres / cvt->interlace + 2 * cvt->v_margin;
	u32 frame = 1000000000 / cvt->f_refresh;
	u32 num, den;

	if (cvt->flags & FB_CVT_FLAG_REDUCED_BLANK) {
		num = frame - RB_MIN_VBLANK;
		den = 2 * lines;
	} else {
		num = frame - MIN_VSYNC_BP;
		den = 2 * (lines + MIN_V_PORCH + cvt->interlace / 2);
	}
	if (!den)
		return false;
	cvt->hperiod = 2 * (num / den);
	return cvt->hperiod != 0;
}

u32 cvt_vbi_lines(const struct fb_cvt_data *cvt)
{
	u32 vbi;
	if (cvt->flags & FB_CVT_FLAG_REDUCED_BLANK)
		vbi = RB_MIN_VBLANK / cvt->hperiod + 1;
	else
		vbi = MIN_VSYNC_BP / cvt->hperiod + MIN_V_PORCH + 1;
	if (vbi < cvt->vsync + MIN_V_PORCH + MIN_V_BPORCH)
		vbi = cvt->vsync + MIN_V_PORCH + MIN_V_BPORCH;
	return vbi;
}

void cvt_hblank(struct fb_cvt_data *cvt)
{
	if (cvt->flags & FB_CVT_FLAG_REDUCED_BLANK) {
		cvt->hblank = RB_HBLANK;
		return;
	}
	/* Ideal duty cycle C' - M' x period with C' = 30 % and M' = 300 %/us. */
	u64 m = u64(76800) * cvt->hperiod / 1000;
	u32 duty = m < 7680000 ? static_cast<u32>(7680000 - m) / 256 : 0;
	u32 active = cvt->active_pixels;
	if (duty < MIN_DUTY)
		cvt->hblank = active * MIN_DUTY / (100000 - MIN_DUTY);
	else
		cvt->hblank = active * duty / (100000 - duty);
	cvt->hblank &= ~15u;
}

void cvt_print_name(const struct fb_cvt_data *cvt)
{
	constexpr size_t LEN = 256;
	char *buf = static_cast<char *>(kzalloc(LEN, GFP_KERNEL));
	if (!buf)
		return;

	u32 pixels = cvt->xres * (cvt->yres / cvt->interlace);
	u32 mega = pixels / 1000000;
	u32 kilo = (pixels / 1000) % 1000;
	int n = scnprintf(buf, LEN, "fbcvt: %dx%d@%d: CVT Name - ", cvt->xres, cvt->yres,
			  cvt->refresh);

	if (cvt->status) {
		scnprintf(buf + n, LEN - n, "Not a CVT standard - %d.%03d Mega Pixel Image", mega,
			  kilo);
	} else {
		if (mega)
			n += scnprintf(buf + n, LEN - n, "%d", mega);
		n += scnprintf(buf + n, LEN - n, ".%03dM", kilo);
		static constexpr char aspect[] = { '3', '9', 'A', '4', '9' };
		n += scnprintf(buf + n, LEN - n, "%c", aspect[cvt->aspect_ratio]);
		if (cvt->flags & FB_CVT_FLAG_REDUCED_BLANK)
			scnprintf(buf + n, LEN - n, "-R");
	}
	pr_info("%s\n", buf);
	kfree(buf);
}

} // namespace

int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb)
{
	struct fb_cvt_data cvt = {};

	if (margins)
		cvt.flags |= FB_CVT_FLAG_MARGINS;
	if (rb)
		cvt.flags |= FB_CVT_FLAG_REDUCED_BLANK;
	if (mode->vmode & FB_VMODE_INTERLACED)
		cvt.flags |= FB_CVT_FLAG_INTERLACED;

	cvt.xres = mode->xres;
	cvt.yres = mode->yres;
	cvt.refresh = mode->refresh;
	cvt.f_refresh = cvt.refresh;
	cvt.interlace = 1;

	if (!cvt.xres || !cvt.yres || !cvt.refresh) {
		pr_info("fbcvt: Invalid input parameters\n");
		return 1;
	}

	if (!(cvt.refresh == 50 || cvt.refresh == 60 || cvt.refresh == 70 || cvt.refresh == 85)) {
		pr_info("fbcvt: Refresh rate not CVT standard\n");
		cvt.status = 1;
	}

	cvt.xres &= ~(CELL_GRAN - 1);

	if (cvt.flags & FB_CVT_FLAG_INTERLACED) {
		cvt.interlace = 2;
		cvt.f_refresh = 2 * cvt.refresh;
	}

	if ((cvt.flags & FB_CVT_FLAG_REDUCED_BLANK) && cvt.refresh != 60) {
		pr_info("fbcvt: 60Hz refresh rate advised for reduced blanking\n");
		cvt.status = 1;
	}

	if (cvt.flags & FB_CVT_FLAG_MARGINS) {
		cvt.h_margin = (cvt.xres * MARGIN_PERMILLE / 1000) & ~(CELL_GRAN - 1);
		cvt.v_margin = (cvt.yres / cvt.interlace) * MARGIN_PERMILLE / 1000;
	}

	cvt_aspect_ratio(&cvt);
	cvt.active_pixels = cvt.xres + 2 * cvt.h_margin;

	/*
	 * A size or rate so large that no whole nanosecond is left per line
	 * (or the field rate wrapped to 0) has no timings: refuse it rather
	 * than divide by zero below.
	 */
	if (!cvt.f_refresh || !cvt_hperiod(&cvt)) {
		pr_info("fbcvt: Invalid input parameters\n");
		return 1;
	}

	u32 vbi = cvt_vbi_lines(&cvt);
	cvt.vtotal = (cvt.yres / cvt.interlace + 2 * cvt.v_margin + cvt.interlace / 2 + vbi) |
		     (cvt.interlace / 2);

	cvt_hblank(&cvt);
	cvt.htotal = cvt.active_pixels + cvt.hblank;
	u32 bp_base;
	if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK) {
		cvt.hsync = RB_HSYNC;
		bp_base = RB_HBLANK / 2;
	} else {
		cvt.hsync = (HSYNC_PERCENT * cvt.htotal / 100) & ~(CELL_GRAN - 1);
		bp_base = cvt.hblank / 2;
	}
	cvt.h_back_porch = bp_base + cvt.h_margin;
	cvt.h_front_porch = cvt.hblank - cvt.hsync - bp_base + cvt.h_margin;
	cvt.v_front_porch = RB_V_FPORCH + cvt.v_margin;
	cvt.v_back_porch = cvt.vtotal - cvt.yres / cvt.interlace - cvt.v_front_porch - cvt.vsync;

	/* In 64 bits: wide modes pass 2^32 in htotal x 10^6. */
	u64 clock;
	if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK)
		clock = u64(cvt.f_refresh) * cvt.vtotal * cvt.htotal / 1000;
	else
		clock = u64(cvt.htotal) * 1000000 / cvt.hperiod;
	clock -= clock % CLOCK_STEP;
	if (!clock || clock > 0xFFFFFFFFu) {
		pr_info("fbcvt: Invalid input parameters\n");
		return 1;
	}
	cvt.pixclock = static_cast<u32>(clock);

	cvt_print_name(&cvt);

	mode->refresh = cvt.f_refresh;
	mode->pixclock = 1000000000 / cvt.pixclock;
	mode->left_margin = cvt.h_back_porch;
	mode->right_margin = cvt.h_front_porch;
	mode->hsync_len = cvt.hsync;
	mode->upper_margin = cvt.v_back_porch;
	mode->lower_margin = cvt.v_front_porch;
	mode->vsync_len = cvt.vsync;
	mode->sync &= ~(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
	mode->sync |= rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT;
	return 0;
}
