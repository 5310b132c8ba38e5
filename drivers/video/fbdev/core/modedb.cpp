/*
 * Video modes: the built-in mode tables, conversion between a mode and a
 * screen record, the per-frame-buffer mode lists, and the choice of a mode
 * from a user's mode string ("1024x768-16@75", "1280x1024MR@60", or a
 * database mode's name).
 */
#include <varno/fb_modes.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr u32 HS = FB_SYNC_HOR_HIGH_ACT;
constexpr u32 VS = FB_SYNC_VERT_HIGH_ACT;
constexpr u32 IL = FB_VMODE_INTERLACED;
constexpr u32 DS = FB_VMODE_DOUBLE;

/* An unnamed mode with its timings; sync and vmode default to 0. */
constexpr struct fb_videomode mode(u32 refresh, u32 xres, u32 yres, u32 pixclock, u32 left,
				   u32 right, u32 upper, u32 lower, u32 hsync, u32 vsync,
				   u32 sync = 0, u32 vmode = 0, u32 flag = 0)
{
	return { nullptr, refresh, xres, yres, pixclock, left, right, upper, lower, hsync, vsync,
		 sync, vmode, flag };
}

constexpr struct fb_videomode vesa(u32 xres, u32 yres, u32 refresh, u32 pixclock, u32 left,
				   u32 right, u32 upper, u32 lower, u32 hsync, u32 vsync,
				   u32 sync, u32 vmode)
{
	return mode(refresh, xres, yres, pixclock, left, right, upper, lower, hsync, vsync, sync,
		    vmode, FB_MODE_VESA);
}

} // namespace

/*
 * The default database. Where a VESA timing of the same size and rate exists
 * it is used; the other rows carry timings from the generalised timing
 * formula (or coordinated video timings for the wide panels).
 */
constinit const struct fb_videomode modedb[MODEDB_ENTRIES] = {
	mode(70, 640, 400, 39721, 40, 24, 39, 9, 96, 2),
	mode(60, 640, 480, 39721, 40, 24, 32, 11, 96, 2),
	mode(56, 800, 600, 27777, 128, 24, 22, 1, 72, 2),
	mode(87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, IL),
	mode(85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, VS),
	mode(72, 640, 480, 31746, 128, 24, 29, 9, 40, 2),
	mode(75, 640, 480, 31746, 120, 16, 16, 1, 64, 3),
	mode(60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, HS | VS),
	mode(85, 640, 480, 27777, 80, 56, 25, 1, 56, 3),
	mode(89, 1152, 864, 16584, 168, 49, 38, 2, 119, 6, 0, IL),
	mode(72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, HS | VS),
	mode(60, 1024, 768, 15384, 160, 24, 29, 3, 136, 6),
	mode(100, 640, 480, 23306, 102, 34, 25, 1, 67, 3),
	mode(60, 1152, 864, 12225, 186, 65, 27, 1, 121, 3),
	mode(85, 800, 600, 17761, 152, 32, 27, 1, 64, 3),
	mode(70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6),
	mode(87, 1280, 1024, 12734, 198, 63, 46, 2, 134, 6, 0, IL),
	mode(100, 800, 600, 14695, 135, 50, 32, 1, 85, 3),
	mode(76, 1024, 768, 11999, 171, 62, 31, 1, 109, 3),
	mode(70, 1152, 864, 10306, 194, 71, 32, 1, 123, 3),
	mode(61, 1280, 1024, 9008, 218, 80, 33, 1, 137, 3),
	mode(60, 1400, 1050, 8174, 238, 88, 33, 1, 150, 3),
	mode(75, 1400, 1050, 6396, 250, 98, 42, 1, 152, 3, HS | VS),
	mode(60, 1400, 1050, 8213, 232, 88, 32, 3, 144, 4, HS | VS),
	mode(85, 1024, 768, 10582, 208, 48, 36, 1, 96, 3),
	mode(78, 1152, 864, 9145, 200, 75, 36, 1, 124, 3),
	mode(70, 1280, 1024, 7746, 225, 86, 38, 1, 138, 3),
	mode(60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, HS | VS),
	mode(84, 1152, 864, 8418, 203, 79, 39, 1, 124, 3),
	mode(74, 1280, 1024, 7291, 227, 89, 41, 1, 138, 3),
	mode(100, 1024, 768, 8847, 183, 71, 42, 1, 111, 3),
	mode(76, 1280, 1024, 7079, 229, 90, 42, 1, 138, 3),
	mode(70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3),
	mode(100, 1152, 864, 6949, 210, 85, 47, 1, 125, 3),
	mode(85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, HS | VS),
	mode(75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, HS | VS),
	mode(60, 1680, 1050, 6837, 280, 104, 30, 3, 176, 6, HS | VS),
	mode(85, 1600, 1200, 4357, 304, 64, 46, 1, 192, 3, HS | VS),
	mode(100, 1280, 1024, 5241, 240, 99, 57, 1, 140, 3),
	mode(64, 1800, 1440, 4247, 331, 134, 50, 1, 196, 3, HS | VS),
	mode(70, 1800, 1440, 3857, 335, 138, 55, 1, 197, 3, HS | VS),
	mode(78, 512, 384, 49563, 66, 14, 14, 1, 51, 3),
	mode(85, 512, 384, 44804, 69, 17, 16, 1, 52, 3),
	mode(70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, DS),
	mode(60, 320, 240, 83984, 40, 8, 7, 0, 31, 1, 0, DS),
	mode(72, 320, 240, 67944, 44, 12, 9, 0, 32, 1, 0, DS),
	mode(56, 400, 300, 56679, 54, 14, 9, 0, 40, 1, 0, DS),
	mode(60, 400, 300, 52377, 56, 16, 10, 0, 40, 1, 0, DS),
	mode(72, 400, 300, 42582, 61, 19, 12, 0, 41, 1, 0, DS),
	mode(56, 480, 300, 47200, 65, 17, 9, 0, 48, 1, 0, DS),
	mode(60, 480, 300, 43605, 68, 18, 10, 0, 49, 1, 0, DS),
	mode(63, 480, 300, 41242, 69, 20, 10, 0, 49, 1, 0, DS),
	mode(72, 480, 300, 35440, 73, 23, 12, 0, 50, 1, 0, DS),
	mode(60, 1920, 1200, 5174, 336, 136, 36, 3, 200, 6, HS | VS),
	mode(60, 1152, 768, 13879, 179, 59, 23, 1, 120, 3, HS | VS),
	mode(60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5),
	mode(60, 1280, 800, 11955, 202, 67, 24, 1, 134, 3),
	mode(50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, IL),
	mode(50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0, IL),
	mode(60, 864, 480, 27777, 1, 1, 1, 1, 0, 0),
};
EXPORT_SYMBOL(modedb);

/* VESA modes, in the order the EDID parser indexes them. */
constinit const struct fb_videomode vesa_modes[VESA_MODEDB_SIZE] = {
	vesa(640, 350, 85, 31746, 96, 32, 60, 32, 64, 3, HS, 0),
	vesa(640, 400, 85, 31746, 96, 32, 41, 1, 64, 3, VS, 0),
	vesa(721, 400, 85, 28169, 108, 36, 42, 1, 72, 3, VS, 0),
	vesa(640, 480, 60, 39682, 48, 16, 33, 10, 96, 2, 0, 0),
	vesa(640, 480, 72, 31746, 128, 24, 29, 9, 40, 2, 0, 0),
	vesa(640, 480, 75, 31746, 120, 16, 16, 1, 64, 3, 0, 0),
	vesa(640, 480, 85, 27777, 80, 56, 25, 1, 56, 3, 0, 0),
	vesa(800, 600, 56, 27777, 128, 24, 22, 1, 72, 2, HS | VS, 0),
	vesa(800, 600, 60, 25000, 88, 40, 23, 1, 128, 4, HS | VS, 0),
	vesa(800, 600, 72, 20000, 64, 56, 23, 37, 120, 6, HS | VS, 0),
	vesa(800, 600, 75, 20202, 160, 16, 21, 1, 80, 3, HS | VS, 0),
	vesa(800, 600, 85, 17761, 152, 32, 27, 1, 64, 3, HS | VS, 0),
	vesa(1024, 768, 43, 22271, 56, 8, 41, 0, 176, 8, HS | VS, IL),
	vesa(1024, 768, 60, 15384, 160, 24, 29, 3, 136, 6, 0, 0),
	vesa(1024, 768, 70, 13333, 144, 24, 29, 3, 136, 6, 0, 0),
	vesa(1024, 768, 75, 12690, 176, 16, 28, 1, 96, 3, HS | VS, 0),
	vesa(1024, 768, 85, 10582, 208, 48, 36, 1, 96, 3, HS | VS, 0),
	vesa(1152, 864, 75, 9259, 256, 64, 32, 1, 128, 3, HS | VS, 0),
	vesa(1280, 960, 60, 9259, 312, 96, 36, 1, 112, 3, HS | VS, 0),
	vesa(1280, 960, 85, 6734, 224, 64, 47, 1, 160, 3, HS | VS, 0),
	vesa(1280, 1024, 60, 9259, 248, 48, 38, 1, 112, 3, HS | VS, 0),
	vesa(1280, 1024, 75, 7407, 248, 16, 38, 1, 144, 3, HS | VS, 0),
	vesa(1280, 1024, 85, 6349, 224, 64, 44, 1, 160, 3, HS | VS, 0),
	vesa(1600, 1200, 60, 6172, 304, 64, 46, 1, 192, 3, HS | VS, 0),
	vesa(1600, 1200, 65, 5698, 304, 64, 46, 1, 192, 3, HS | VS, 0),
	vesa(1600, 1200, 70, 5291, 304, 64, 46, 1, 192, 3, HS | VS, 0),
	vesa(1600, 1200, 75, 4938, 304, 64, 46, 1, 192, 3, HS | VS, 0),
	vesa(1600, 1200, 85, 4357, 304, 64, 46, 1, 192, 3, HS | VS, 0),
	vesa(1792, 1344, 60, 4882, 328, 128, 46, 1, 200, 3, VS, 0),
	vesa(1792, 1344, 75, 3831, 352, 96, 69, 1, 216, 3, VS, 0),
	vesa(1856, 1392, 60, 4580, 352, 96, 43, 1, 224, 3, VS, 0),
	vesa(1856, 1392, 75, 3472, 352, 128, 104, 1, 224, 3, VS, 0),
	vesa(1920, 1440, 60, 4273, 344, 128, 56, 1, 200, 3, VS, 0),
	vesa(1920, 1440, 75, 3367, 352, 144, 56, 1, 224, 3, VS, 0),
	vesa(1920, 1200, 60, 6493, 80, 48, 26, 3, 32, 6, VS, 0),
	vesa(1920, 1200, 60, 5174, 336, 136, 36, 3, 200, 6, VS, 0),
	vesa(1920, 1200, 75, 4077, 344, 136, 46, 3, 208, 6, VS, 0),
	vesa(1920, 1200, 85, 3555, 352, 144, 53, 3, 208, 6, VS, 0),
	vesa(2560, 1600, 60, 3724, 80, 48, 37, 3, 32, 6, HS, 0),
	vesa(2560, 1600, 60, 2869, 472, 192, 49, 3, 280, 6, VS, 0),
	vesa(2560, 1600, 75, 2256, 488, 208, 63, 3, 280, 6, VS, 0),
	vesa(2560, 1600, 85, 1979, 488, 208, 73, 3, 280, 6, VS, 0),
	vesa(2560, 1600, 120, 1809, 80, 48, 85, 3, 32, 6, HS, 0),
};
EXPORT_SYMBOL(vesa_modes);

namespace {

/*
 * The EDID codes of a display-monitor timing, from its size and rate. A
 * standard timing is two bytes: xres / 8 - 31, then the aspect ratio in
 * bits 7-6 (16:10, 4:3, 5:4, 16:9) and the rate minus 60. A coordinated
 * timing is three bytes: the lines / 2 - 1 in twelve bits, the aspect
 * ratio (4:3, 16:9, 16:10, 15:9), then the preferred rate in bits 6-5
 * (50, 60, 75, 85) and the one supported rate in bits 4-0 (50, 60, 75, 85,
 * 60 with reduced blanking).
 */
constexpr u32 std_code(u32 xres, u32 yres, u32 refresh)
{
	u32 aspect = xres * 10 == yres * 16 ? 0
		     : xres * 3 == yres * 4 ? 1
		     : xres * 4 == yres * 5 ? 2
					    : 3;
	return (xres / 8 - 31) << 8 | aspect << 6 | (refresh - 60);
}

constexpr u32 cvt_code(u32 xres, u32 yres, u32 refresh, bool rb)
{
	u32 lines = yres / 2 - 1;
	u32 aspect = xres * 3 == yres * 4 ? 0 : xres * 9 == yres * 16 ? 1 : xres * 10 == yres * 16 ? 2 : 3;
	u32 pref = refresh == 50 ? 0 : refresh == 60 ? 1 : refresh == 75 ? 2 : 3;
	u32 rate = rb ? 0x01 : refresh == 50 ? 0x10 : refresh == 60 ? 0x08 : refresh == 75 ? 0x04 : 0x02;
	return (lines & 0xFF) << 16 | (lines >> 8) << 12 | aspect << 10 | pref << 5 | rate;
}

enum : unsigned { NONE = 0, STD = 1, CVT = 2, CVT_RB = 4 };

constexpr struct dmt_videomode dmt(u32 id, u32 xres, u32 yres, u32 refresh, unsigned codes,
				   int vesa_index = -1)
{
	return { id, codes & STD ? std_code(xres, yres, refresh) : 0,
		 codes & (CVT | CVT_RB) ? cvt_code(xres, yres, refresh, codes & CVT_RB) : 0,
		 vesa_index < 0 ? nullptr : &vesa_modes[vesa_index] };
}

} // namespace

constinit const struct dmt_videomode dmt_modes[DMT_SIZE] = {
	dmt(0x01, 640, 350, 85, NONE, 0),
	dmt(0x02, 640, 400, 85, STD, 1),
	dmt(0x03, 720, 400, 85, NONE, 2),
	dmt(0x04, 640, 480, 60, STD, 3),
	dmt(0x05, 640, 480, 72, STD, 4),
	dmt(0x06, 640, 480, 75, STD, 5),
	dmt(0x07, 640, 480, 85, STD, 6),
	dmt(0x08, 800, 600, 56, NONE, 7),
	dmt(0x09, 800, 600, 60, STD, 8),
	dmt(0x0A, 800, 600, 72, STD, 9),
	dmt(0x0B, 800, 600, 75, STD, 10),
	dmt(0x0C, 800, 600, 85, STD, 11),
	dmt(0x0D, 800, 600, 120, NONE),
	dmt(0x0E, 848, 480, 60, NONE),
	dmt(0x0F, 1024, 768, 43, NONE, 12),
	dmt(0x10, 1024, 768, 60, STD, 13),
	dmt(0x11, 1024, 768, 70, STD, 14),
	dmt(0x12, 1024, 768, 75, STD, 15),
	dmt(0x13, 1024, 768, 85, STD, 16),
	dmt(0x14, 1024, 768, 120, NONE),
	dmt(0x15, 1152, 864, 75, STD, 17),
	dmt(0x16, 1280, 768, 60, CVT_RB),
	dmt(0x17, 1280, 768, 60, CVT),
	dmt(0x18, 1280, 768, 75, CVT),
	dmt(0x19, 1280, 768, 85, CVT),
	dmt(0x1A, 1280, 768, 120, NONE),
	dmt(0x1B, 1280, 800, 60, CVT_RB),
	dmt(0x1C, 1280, 800, 60, STD | CVT),
	dmt(0x1D, 1280, 800, 75, STD | CVT),
	dmt(0x1E, 1280, 800, 85, STD | CVT),
	dmt(0x1F, 1280, 800, 120, NONE),
	dmt(0x20, 1280, 960, 60, STD, 18),
	dmt(0x21, 1280, 960, 85, STD, 19),
	dmt(0x22, 1280, 960, 120, NONE),
	dmt(0x23, 1280, 1024, 60, STD, 20),
	dmt(0x24, 1280, 1024, 75, STD, 21),
	dmt(0x25, 1280, 1024, 85, STD, 22),
	dmt(0x26, 1280, 1024, 120, NONE),
	dmt(0x27, 1360, 768, 60, NONE),
	dmt(0x28, 1360, 768, 120, NONE),
	dmt(0x29, 1400, 1050, 60, CVT_RB),
	dmt(0x2A, 1400, 1050, 60, STD | CVT),
	dmt(0x2B, 1400, 1050, 75, STD | CVT),
	dmt(0x2C, 1400, 1050, 85, STD | CVT),
	dmt(0x2D, 1400, 1050, 120, NONE),
	dmt(0x2E, 1440, 900, 60, CVT_RB),
	dmt(0x2F, 1440, 900, 60, STD | CVT),
	dmt(0x30, 1440, 900, 75, STD | CVT),
	dmt(0x31, 1440, 900, 85, STD | CVT),
	dmt(0x32, 1440, 900, 120, NONE),
	dmt(0x33, 1600, 1200, 60, STD, 23),
	dmt(0x34, 1600, 1200, 65, STD, 24),
	dmt(0x35, 1600, 1200, 70, STD, 25),
	dmt(0x36, 1600, 1200, 75, STD, 26),
	dmt(0x37, 1600, 1200, 85, STD, 27),
	dmt(0x38, 1600, 1200, 120, NONE),
	dmt(0x39, 1680, 1050, 60, CVT_RB),
	dmt(0x3A, 1680, 1050, 60, STD | CVT),
	dmt(0x3B, 1680, 1050, 75, STD | CVT),
	dmt(0x3C, 1680, 1050, 85, STD | CVT),
	dmt(0x3D, 1680, 1050, 120, NONE),
	dmt(0x3E, 1792, 1344, 60, STD, 28),
	dmt(0x3F, 1792, 1344, 75, STD, 29),
	dmt(0x40, 1792, 1344, 120, NONE),
	dmt(0x41, 1856, 1392, 60, STD, 30),
	dmt(0x42, 1856, 1392, 75, STD, 31),
	dmt(0x43, 1856, 1392, 120, NONE),
	dmt(0x44, 1920, 1200, 60, CVT_RB, 34),
	dmt(0x45, 1920, 1200, 60, STD | CVT, 35),
	dmt(0x46, 1920, 1200, 75, STD | CVT, 36),
	dmt(0x47, 1920, 1200, 85, STD | CVT, 37),
	dmt(0x48, 1920, 1200, 120, NONE),
	dmt(0x49, 1920, 1440, 60, STD, 32),
	dmt(0x4A, 1920, 1440, 75, STD, 33),
	dmt(0x4B, 1920, 1440, 120, NONE),
	dmt(0x4C, 2560, 1600, 60, CVT_RB, 38),
	dmt(0x4D, 2560, 1600, 60, CVT, 39),
	dmt(0x4E, 2560, 1600, 75, CVT, 40),
	dmt(0x4F, 2560, 1600, 85, CVT, 41),
	dmt(0x50, 2560, 1600, 120, NONE, 42),
};
EXPORT_SYMBOL(dmt_modes);

/* CEA-861 modes by video identification code; the unfilled slots are zero. */
constinit const struct fb_videomode cea_modes[CEA_MODEDB_SIZE] = {
	/*  0 */ {},
	/*  1 */ mode(60, 640, 480, 39722, 48, 16, 33, 10, 96, 2),
	/*  2 */ {},
	/*  3 */ mode(60, 720, 480, 37037, 60, 16, 30, 9, 62, 6),
	/*  4 */ {},
	/*  5 */ mode(60, 1920, 1080, 13763, 148, 88, 15, 2, 44, 5, HS | VS, IL),
	/*  6 */ {},
	/*  7 */ mode(60, 1440, 480, 18554, 114, 38, 15, 4, 124, 3, 0, IL),
	/*  8 */ {},
	/*  9 */ mode(60, 1440, 240, 18554, 114, 38, 16, 4, 124, 3),
	/* 10 */ {},
	/* 11 */ {},
	/* 12 */ {},
	/* 13 */ {},
	/* 14 */ {},
	/* 15 */ {},
	/* 16 */ {},
	/* 17 */ {},
	/* 18 */ mode(50, 720, 576, 37037, 68, 12, 39, 5, 64, 5),
	/* 19 */ mode(50, 1280, 720, 13468, 220, 440, 20, 5, 40, 5, HS | VS),
	/* 20 */ mode(50, 1920, 1080, 13480, 148, 528, 15, 5, 44, 5, HS | VS, IL),
	/* 21 */ {},
	/* 22 */ {},
	/* 23 */ {},
	/* 24 */ {},
	/* 25 */ {},
	/* 26 */ {},
	/* 27 */ {},
	/* 28 */ {},
	/* 29 */ {},
	/* 30 */ {},
	/* 31 */ {},
	/* 32 */ mode(24, 1920, 1080, 13468, 148, 638, 36, 4, 44, 5, HS | VS),
	/* 33 */ {},
	/* 34 */ {},
	/* 35 */ mode(60, 2880, 480, 9250, 240, 64, 30, 9, 248, 6),
	/* 36 */ {},
	/* 37 */ {},
	/* 38 */ {},
	/* 39 */ {},
	/* 40 */ {},
	/* 41 */ {},
	/* 42 */ {},
	/* 43 */ {},
	/* 44 */ {},
	/* 45 */ {},
	/* 46 */ {},
	/* 47 */ {},
	/* 48 */ {},
	/* 49 */ {},
	/* 50 */ {},
	/* 51 */ {},
	/* 52 */ {},
	/* 53 */ {},
	/* 54 */ {},
	/* 55 */ {},
	/* 56 */ {},
	/* 57 */ {},
	/* 58 */ {},
	/* 59 */ {},
	/* 60 */ {},
	/* 61 */ {},
	/* 62 */ {},
	/* 63 */ {},
	/* 64 */ {},
};
EXPORT_SYMBOL(cea_modes);

/* Conversions */

void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var)
{
	mode->name = nullptr;
	mode->xres = var->xres;
	mode->yres = var->yres;
	mode->pixclock = var->pixclock;
	mode->hsync_len = var->hsync_len;
	mode->vsync_len = var->vsync_len;
	mode->left_margin = var->left_margin;
	mode->right_margin = var->right_margin;
	mode->upper_margin = var->upper_margin;
	mode->lower_margin = var->lower_margin;
	mode->sync = var->sync;
	mode->vmode = var->vmode & FB_VMODE_MASK;
	mode->flag = FB_MODE_FROM_VAR;
	mode->refresh = 0;

	if (!var->pixclock)
		return;

	u32 pixclock = (1000000000 / var->pixclock) * 1000;
	u32 htotal = var->xres + var->right_margin + var->hsync_len + var->left_margin;
	u32 vtotal = var->yres + var->lower_margin + var->vsync_len + var->upper_margin;
	if (var->vmode & FB_VMODE_INTERLACED)
		vtotal /= 2;
	if (var->vmode & FB_VMODE_DOUBLE)
		vtotal *= 2;
	/* A record with no size at all has no rate either. */
	if (!htotal || !vtotal)
		return;
	mode->refresh = pixclock / htotal / vtotal;
}
EXPORT_SYMBOL(fb_var_to_videomode);

void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode)
{
	var->xres = mode->xres;
	var->yres = mode->yres;
	var->xres_virtual = mode->xres;
	var->yres_virtual = mode->yres;
	var->xoffset = 0;
	var->yoffset = 0;
	var->pixclock = mode->pixclock;
	var->left_margin = mode->left_margin;
	var->right_margin = mode->right_margin;
	var->upper_margin = mode->upper_margin;
	var->lower_margin = mode->lower_margin;
	var->hsync_len = mode->hsync_len;
	var->vsync_len = mode->vsync_len;
	var->sync = mode->sync;
	var->vmode = mode->vmode & FB_VMODE_MASK;
}
EXPORT_SYMBOL(fb_videomode_to_var);

int fb_mode_is_equal(const struct fb_videomode *mode1, const struct fb_videomode *mode2)
{
	return mode1->xres == mode2->xres && mode1->yres == mode2->yres &&
	       mode1->pixclock == mode2->pixclock && mode1->hsync_len == mode2->hsync_len &&
	       mode1->vsync_len == mode2->vsync_len && mode1->left_margin == mode2->left_margin &&
	       mode1->right_margin == mode2->right_margin &&
	       mode1->upper_margin == mode2->upper_margin &&
	       mode1->lower_margin == mode2->lower_margin && mode1->sync == mode2->sync &&
	       mode1->vmode == mode2->vmode;
}
EXPORT_SYMBOL(fb_mode_is_equal);

/* Mode lists */

namespace {

ListView<struct fb_modelist, &fb_modelist::list> modes_of(struct list_head *head)
{
	return ListView<struct fb_modelist, &fb_modelist::list>(*head);
}

u32 distance(u32 a, u32 b)
{
	return a > b ? a - b : b - a;
}

} // namespace

int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head)
{
	for (struct fb_modelist &m : modes_of(head))
		if (fb_mode_is_equal(&m.mode, mode))
			return 0;

	auto *node = static_cast<struct fb_modelist *>(kmalloc(sizeof(struct fb_modelist), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	node->mode = *mode;
	list_add(&node->list, head);
	return 0;
}
EXPORT_SYMBOL(fb_add_videomode);

void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head)
{
	for (struct fb_modelist &m : modes_of(head)) {
		if (fb_mode_is_equal(&m.mode, mode)) {
			list_del(&m.list);
			kfree(&m);
		}
	}
}
EXPORT_SYMBOL(fb_delete_videomode);

void fb_destroy_modelist(struct list_head *head)
{
	for (struct fb_modelist &m : modes_of(head)) {
		list_del(&m.list);
		kfree(&m);
	}
}
EXPORT_SYMBOL(fb_destroy_modelist);

void fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head)
{
	INIT_LIST_HEAD(head);
	for (int i = 0; i < num; i++)
		if (fb_add_videomode(&modedb[i], head))
			return;
}
EXPORT_SYMBOL(fb_videomode_to_modelist);

const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head)
{
	struct fb_videomode mode;
	fb_var_to_videomode(&mode, var);
	for (struct fb_modelist &m : modes_of(head))
		if (fb_mode_is_equal(&m.mode, &mode))
			return &m.mode;
	return nullptr;
}
EXPORT_SYMBOL(fb_match_mode);

const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var, struct list_head *head)
{
	const struct fb_videomode *best = nullptr;
	u32 best_diff = 0;

	for (struct fb_modelist &m : modes_of(head)) {
		const struct fb_videomode *mode = &m.mode;
		if (mode->xres < var->xres || mode->yres < var->yres)
			continue;
		u32 d = (mode->xres - var->xres) + (mode->yres - var->yres);
		if (!best || d < best_diff || (d == best_diff && mode->refresh > best->refresh)) {
			best = mode;
			best_diff = d;
		}
	}
	return best;
}
EXPORT_SYMBOL(fb_find_best_mode);

const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode, struct list_head *head)
{
	const struct fb_videomode *best = nullptr;
	u32 best_diff = 0, best_rate = 0;

	for (struct fb_modelist &m : modes_of(head)) {
		const struct fb_videomode *cur = &m.mode;
		u32 d = distance(cur->xres, mode->xres) + distance(cur->yres, mode->yres);
		u32 r = distance(cur->refresh, mode->refresh);
		if (!best || d < best_diff || (d == best_diff && r < best_rate)) {
			best = cur;
			best_diff = d;
			best_rate = r;
		}
	}
	return best;
}
EXPORT_SYMBOL(fb_find_nearest_mode);

const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs, struct list_head *head)
{
	if (!head->prev || !head->next || list_empty(head))
		return nullptr;

	const struct fb_videomode *first = nullptr;
	for (struct fb_modelist &m : modes_of(head)) {
		if (m.mode.flag & FB_MODE_FIRST) {
			first = &m.mode;
			break;
		}
	}

	if (specs->misc & FB_MISC_1ST_DETAIL)
		return first;

	if (specs->max_x && specs->max_y) {
		/* The picture size in cm at 72 pixels per inch. */
		struct fb_var_screeninfo var = {};
		var.xres = specs->max_x * 7200 / 254;
		var.yres = specs->max_y * 7200 / 254;
		const struct fb_videomode *m = fb_find_best_mode(&var, head);
		if (m)
			return m;
	}

	if (first)
		return first;
	return &list_first_entry(head, struct fb_modelist, list)->mode;
}
EXPORT_SYMBOL(fb_find_best_display);

/* Mode selection */

namespace {

/* Applies mode to var at depth bpp and asks the driver whether it can show it; 0 means usable. */
int fb_try_mode(struct fb_var_screeninfo *var, struct fb_info *info, const struct fb_videomode *mode,
		unsigned int bpp)
{
	int err = 0;

	var->xres = mode->xres;
	var->yres = mode->yres;
	var->xres_virtual = mode->xres;
	var->yres_virtual = mode->yres;
	var->xoffset = 0;
	var->yoffset = 0;
	var->bits_per_pixel = bpp;
	var->activate |= FB_ACT_TEST;
	var->pixclock = mode->pixclock;
	var->left_margin = mode->left_margin;
	var->right_margin = mode->right_margin;
	var->upper_margin = mode->upper_margin;
	var->lower_margin = mode->lower_margin;
	var->hsync_len = mode->hsync_len;
	var->vsync_len = mode->vsync_len;
	var->sync = mode->sync;
	var->vmode = mode->vmode;
	if (info && info->fbops && info->fbops->fb_check_var)
		err = info->fbops->fb_check_var(var, info);
	var->activate &= ~FB_ACT_TEST;
	return err;
}

/* What a mode string asks for. */
struct mode_request {
	const char *name;
	unsigned int namelen;
	unsigned int xres, yres, bpp, refresh;
	bool res_specified, refresh_specified, cvt, rb, margins, interlace;
};

/*
 * Reads the string from its end: "@rate", "-depth", "x" and yres, the
 * letters M (coordinated timings), R, m and i, and the leading xres. A
 * character out of place stops the scan and leaves the size unspecified.
 */
void parse_mode_option(const char *s, unsigned int default_bpp, struct mode_request *req)
{
	*req = {};
	req->name = s;
	req->namelen = strlen(s);
	req->bpp = default_bpp;

	bool bpp_specified = false, yres_specified = false;
	for (int i = static_cast<int>(req->namelen) - 1; i >= 0; i--) {
		switch (s[i]) {
		case '@':
			if (req->refresh_specified || bpp_specified || yres_specified)
				return;
			req->namelen = i;
			req->refresh = simple_strtoul(&s[i + 1], nullptr, 10);
			req->refresh_specified = true;
			req->cvt = false;
			break;
		case '-':
			if (bpp_specified || yres_specified)
				return;
			req->namelen = i;
			req->bpp = simple_strtoul(&s[i + 1], nullptr, 10);
			bpp_specified = true;
			req->cvt = false;
			break;
		case 'x':
			if (yres_specified)
				return;
			req->yres = simple_strtoul(&s[i + 1], nullptr, 10);
			yres_specified = true;
			break;
		case '0' ... '9':
			break;
		case 'M':
			if (!yres_specified)
				req->cvt = true;
			break;
		case 'R':
			if (!req->cvt)
				req->rb = true;
			break;
		case 'm':
			if (!req->cvt)
				req->margins = true;
			break;
		case 'i':
			if (!req->cvt)
				req->interlace = true;
			break;
		default:
			return;
		}
	}
	if (yres_specified) {
		req->xres = simple_strtoul(s, nullptr, 10);
		req->res_specified = true;
	}
}

bool name_matches(const struct fb_videomode *mode, const struct mode_request *req)
{
	return mode->name && strlen(mode->name) == req->namelen &&
	       !strncmp(mode->name, req->name, req->namelen);
}

/* The steps of fb_find_mode that a mode string drives; 0 when none of them found a mode. */
int find_requested_mode(struct fb_var_screeninfo *var, struct fb_info *info,
			const struct mode_request *req, const struct fb_videomode *db,
			unsigned int dbsize, bool own_db)
{
	if (req->cvt) {
		struct fb_videomode cvt_mode = {};
		cvt_mode.xres = req->xres;
		cvt_mode.yres = req->yres;
		cvt_mode.refresh = req->refresh_specified ? req->refresh : 60;
		cvt_mode.vmode = req->interlace ? FB_VMODE_INTERLACED : FB_VMODE_NONINTERLACED;
		if (!fb_find_mode_cvt(&cvt_mode, req->margins, req->rb) &&
		    !fb_try_mode(var, info, &cvt_mode, req->bpp))
			return 1;
	}

	u32 refresh = req->refresh;
	if (!req->refresh_specified) {
		const struct fb_monspecs *specs = info ? &info->monspecs : nullptr;
		/* A driver's own database with known monitor limits: the fastest rate wins. */
		if (own_db && specs && specs->vfmin && specs->vfmax && specs->hfmin && specs->hfmax &&
		    specs->dclkmax)
			refresh = 1000;
		else
			refresh = 60;
	}

	int best = -1;
	u32 best_diff = 0;
	for (unsigned int i = 0; i < dbsize; i++) {
		if (!name_matches(&db[i], req) &&
		    !(req->res_specified && db[i].xres == req->xres && db[i].yres == req->yres))
			continue;
		if (fb_try_mode(var, info, &db[i], req->bpp))
			continue;
		if (req->refresh_specified && db[i].refresh == refresh)
			return 1;
		u32 d = distance(db[i].refresh, refresh);
		if (best < 0 || d < best_diff) {
			best = i;
			best_diff = d;
		}
	}
	if (best >= 0) {
		fb_try_mode(var, info, &db[best], req->bpp);
		return req->refresh_specified ? 2 : 1;
	}

	/* The nearest size, a smaller one costing its shortfall twice. */
	best = -1;
	best_diff = 2 * (req->xres + req->yres);
	for (unsigned int i = 0; i < dbsize; i++) {
		if (fb_try_mode(var, info, &db[i], req->bpp))
			continue;
		u32 d = distance(db[i].xres, req->xres) + distance(db[i].yres, req->yres);
		if (db[i].xres < req->xres || db[i].yres < req->yres)
			d += req->xres + req->yres;
		if (d < best_diff) {
			best = i;
			best_diff = d;
		}
	}
	if (best >= 0) {
		fb_try_mode(var, info, &db[best], req->bpp);
		return 5;
	}
	return 0;
}

} // namespace

int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
		 const struct fb_videomode *db, unsigned int dbsize,
		 const struct fb_videomode *default_mode, unsigned int default_bpp)
{
	bool own_db = db != nullptr;
	if (!db) {
		db = modedb;
		dbsize = MODEDB_ENTRIES;
	}
	if (!default_mode)
		default_mode = &db[0];
	if (!default_bpp)
		default_bpp = 8;
	if (!mode_option)
		mode_option = fb_mode_option;

	if (mode_option) {
		struct mode_request req;
		parse_mode_option(mode_option, default_bpp, &req);
		int ret = find_requested_mode(var, info, &req, db, dbsize, own_db);
		if (ret)
			return ret;
	}

	if (!fb_try_mode(var, info, default_mode, default_bpp))
		return 3;
	for (unsigned int i = 0; i < dbsize; i++)
		if (!fb_try_mode(var, info, &db[i], default_bpp))
			return 4;
	return 0;
}
EXPORT_SYMBOL(fb_find_mode);
