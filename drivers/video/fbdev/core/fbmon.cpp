/*
 * Monitors: what a monitor's EDID block says (its modes and limits, with
 * the CEA-861 extension), repairs of known broken blocks, the generalised
 * timing formula (GTF) for modes named only by size and rate, and the check
 * of a screen record against a monitor's limits.
 *
 * Nothing here keeps state: every operation works on the caller's buffers,
 * and a broken EDID block is repaired in place.
 */
#include <varno/fb_modes.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/int_sqrt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Turns a 128-byte EDID block into a list of modes and a set of monitor limits, and works out full
// timings from a size and one given rate. A block passes through edid_valid, which may rewrite it
// in place, before it is decoded. fb_edid_to_monspecs then gathers the limits first, because the
// mode list it builds next drops standard timings above the clock limit. fb_edid_add_monspecs
// extends a record filled that way with the modes of an extension block. fb_get_mode serves
// outside callers and also the modes that EDID gives only by size and rate; it shares limits_of
// with fb_validate_mode.
constexpr int EDID_LENGTH = 128;
constexpr int DETAILED_TIMING_DESCRIPTIONS_START = 0x36;
constexpr int DETAILED_TIMING_DESCRIPTION_SIZE = 18;
constexpr int NO_DETAILED_TIMING_DESCRIPTIONS = 4;
constexpr int ID_MANUFACTURER_NAME = 0x08;
constexpr int ID_MODEL = 0x0A;
constexpr int ID_SERIAL = 0x0C;
constexpr int ID_WEEK = 0x10;
constexpr int ID_YEAR = 0x11;
constexpr int EDID_STRUCT_VERSION = 0x12;
constexpr int EDID_STRUCT_REVISION = 0x13;
constexpr int EDID_VIDEO_INPUT = 0x14;
constexpr int EDID_MAX_SIZE_X = 0x15;
constexpr int EDID_MAX_SIZE_Y = 0x16;
constexpr int EDID_GAMMA = 0x17;
constexpr int EDID_FEATURES = 0x18;
constexpr int EDID_CHROMA_LOW_1 = 0x19;
constexpr int EDID_CHROMA_LOW_2 = 0x1A;
constexpr int EDID_CHROMA_HIGH = 0x1B;
constexpr int ESTABLISHED_TIMING_1 = 0x23;
constexpr int ESTABLISHED_TIMING_2 = 0x24;
constexpr int MANUFACTURERS_TIMINGS = 0x25;
constexpr int STD_TIMING_DESCRIPTIONS_START = 0x26;
constexpr int STD_TIMING = 8;
constexpr int EDID_CHECKSUM = 0x7F;

// The worst case is 17 established timings, 8 standard ones and 4 * 6 from descriptors, 49 in all.
// No store checks this bound, so the number has to grow along with established_timings.
constexpr int DB_SLOTS = 50; /* fb_create_modedb's working array */
// Bounds the array of codes on the stack in fb_edid_add_monspecs; codes past the 64th are dropped.
constexpr int CEA_MAX_SVDS = 64;

/* Descriptor types (byte 3 of a descriptor that is not a detailed timing). */
constexpr u8 DESC_SERIAL = 0xFF;
constexpr u8 DESC_ASCII = 0xFE;
constexpr u8 DESC_RANGE_LIMITS = 0xFD;
constexpr u8 DESC_NAME = 0xFC;
constexpr u8 DESC_STD_TIMINGS = 0xFA;

constexpr unsigned char edid_v1_header[] = { 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00 };

// These are separate values for a switch, not bits to combine. None may be 0, since check_edid
// returns 0 for a block that needs no repair.
enum broken_fix : u32 {
	FBMON_FIX_HEADER = 1,
	FBMON_FIX_INPUT = 2,
	FBMON_FIX_TIMINGS = 3,
};

struct broken_edid {
	// Three letters and the NUL, compared as four bytes with what manufacturer_of writes.
	u8 manufacturer[4];
	u32 model;
	u32 fix;
};

constexpr struct broken_edid brokendb[] = {
	{ "DEC", 0x073a, FBMON_FIX_HEADER },
	{ "VSC", 0x5a44, FBMON_FIX_INPUT },
	{ "SHP", 0x138e, FBMON_FIX_TIMINGS },
};

/* The monitor limits written into a block that lacks them: 60 Hz, 30-75 kHz, 170 MHz. */
constexpr unsigned char default_limits[] = { DESC_RANGE_LIMITS, 0x00, 0x3c, 0x3c,
					     0x1e, 0x4b, 0x11, 0x00 };

// With i from 0 to 3 the descriptors start at 0x36, 0x48, 0x5A and 0x6C. The last one ends at
// 0x7D, short of the checksum.
unsigned char *descriptor(unsigned char *edid, int i)
{
	return edid + DETAILED_TIMING_DESCRIPTIONS_START + i * DETAILED_TIMING_DESCRIPTION_SIZE;
}

/* A display descriptor (not a detailed timing) of the given type. */
bool is_descriptor(const unsigned char *block, u8 type)
{
	return !block[0] && !block[1] && !block[2] && block[3] == type && !block[4];
}

// The first two bytes hold the pixel clock, so a detailed timing has at least one of them set and
// a display descriptor has neither.
bool is_detailed_timing(const unsigned char *block)
{
	return block[0] || block[1];
}

// Three letters of five bits each are packed high bit first, with 1 standing for A. Bytes 0x10
// 0xA3 give 4, 5 and 3, which is "DEC".
void manufacturer_of(const unsigned char *edid, u8 out[4])
{
	u8 b0 = edid[ID_MANUFACTURER_NAME], b1 = edid[ID_MANUFACTURER_NAME + 1];
	out[0] = ((b0 >> 2) & 0x1f) + '@';
	out[1] = (((b0 & 3) << 3) | (b1 >> 5)) + '@';
	out[2] = (b1 & 0x1f) + '@';
	out[3] = 0;
}

// The low byte comes first: 0x3a 0x07 is model 0x073a.
u32 model_of(const unsigned char *edid)
{
	return edid[ID_MODEL] | edid[ID_MODEL + 1] << 8;
}

/* The fix a known broken block needs, or 0. */
u32 check_edid(unsigned char *edid)
{
	u8 manufacturer[4];
	manufacturer_of(edid, manufacturer);
	u32 model = model_of(edid);

	const struct broken_edid *row = nullptr;
	for (const auto &b : brokendb) {
		if (!memcmp(manufacturer, b.manufacturer, 4) && model == b.model) {
			row = &b;
			break;
		}
	}
	if (!row)
		return 0;

	// A model match is not enough, the symptom must be there as well. edid_valid runs the repair
	// twice, and the test keeps the second pass from changing a block that the first one mended;
	// for the input fix a second pass would otherwise shift the checksum again.
	bool needed = false;
	switch (row->fix) {
	case FBMON_FIX_HEADER:
		needed = memcmp(edid, edid_v1_header, sizeof(edid_v1_header)) != 0;
		break;
	case FBMON_FIX_INPUT:
		// The symptom is a block that claims GTF support and a digital input at once.
		needed = (edid[EDID_FEATURES] & 1) && (edid[EDID_VIDEO_INPUT] & 0x80);
		break;
	case FBMON_FIX_TIMINGS:
		needed = true;
		for (int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++)
			if (is_descriptor(descriptor(edid, i), DESC_RANGE_LIMITS))
				needed = false;
		break;
	}
	if (!needed)
		return 0;

	printk("fbmon: The EDID Block of Manufacturer: %s Model: 0x%x is known to be broken,\n",
	       manufacturer, model);
	return row->fix;
}

void fix_edid(unsigned char *edid, u32 fix)
{
	switch (fix) {
	case FBMON_FIX_HEADER:
		printk("fbmon: trying a header reconstruct\n");
		// The checksum byte stays as it was, so the block passes edid_checksum only if that byte
		// agrees with the restored header.
		memcpy(edid, edid_v1_header, sizeof(edid_v1_header));
		break;
	case FBMON_FIX_INPUT:
		printk("fbmon: trying to fix input type\n");
		edid[EDID_VIDEO_INPUT] &= ~0x80;
		// Clearing bit 7 took 0x80 off the byte sum, and adding 0x80 here brings it back modulo
		// 256. This holds because check_edid asks for the fix only while the bit is set.
		edid[EDID_CHECKSUM] += 0x80;
		break;
	case FBMON_FIX_TIMINGS: {
		printk("fbmon: trying to fix monitor timings\n");
		for (int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
			unsigned char *b = descriptor(edid, i);
			// Detailed timings and text descriptors carry data worth keeping. The first descriptor
			// that is neither gets overwritten, and if there is none the block stays unchanged.
			if (b[0] || b[1] || b[2] || b[4] || b[3] == DESC_SERIAL ||
			    b[3] == DESC_ASCII || b[3] == DESC_NAME)
				continue;
			// Bytes 3 to 10 are replaced: the type, a zero, then the limits at the offsets
			// fb_get_monitor_limits reads. The type and the zero also make is_descriptor accept
			// the result, so check_edid finds nothing to fix next time.
			memcpy(b + 3, default_limits, sizeof(default_limits));
			/* The block changed: its checksum follows. */
			u8 sum = 0;
			for (int j = 0; j < EDID_CHECKSUM; j++)
				sum += edid[j];
			// All 128 bytes must add up to 0 modulo 256: if the first 127 sum to 0x34, the
			// checksum becomes 0xCC.
			edid[EDID_CHECKSUM] = -sum;
			break;
		}
		break;
	}
	}
}

void repair_edid(unsigned char *edid)
{
	u32 fix = check_edid(edid);
	if (fix)
		fix_edid(edid, fix);
}

bool edid_checksum(unsigned char *edid)
{
	// The repair has to come before the sum, since it may change both the data and the checksum
	// byte.
	repair_edid(edid);
	u8 sum = 0;
	// A block of zeros also sums to 0 and would otherwise count as valid.
	bool all_zero = true;
	for (int i = 0; i < EDID_LENGTH; i++) {
		sum += edid[i];
		all_zero = all_zero && !edid[i];
	}
	return !sum && !all_zero;
}

bool edid_check_header(unsigned char *edid)
{
	repair_edid(edid);
	return !memcmp(edid, edid_v1_header, sizeof(edid_v1_header));
}

// Accepts a null pointer and answers false. The block must be writable, because both checks may
// repair it.
bool edid_valid(unsigned char *edid)
{
	return edid && edid_checksum(edid) && edid_check_header(edid);
}

/* Text of a descriptor: up to 13 bytes, up to a line feed, without trailing blanks. */
void copy_string(const unsigned char *c, u8 *s)
{
	// The text starts at byte 5 of the descriptor. The destination needs 14 bytes: 13 of text
	// without a line feed, and the NUL. Text made up only of blanks ends as an empty string.
	int i = 0;
	c += 5;
	for (; i < 13 && c[i] != 0x0a; i++)
		s[i] = c[i];
	s[i] = 0;
	while (i-- > 0 && s[i] == ' ')
		s[i] = 0;
}

/* The working values of one detailed timing descriptor. */
struct detailed_timing {
	u32 clock; /* Hz */
	u32 hactive, hblank, vactive, vblank;
	u32 hso, hsw, vso, vsw; /* sync offsets and widths */
	bool hsync_high, vsync_high, interlaced;
};

// Only unpacks bits and checks nothing, so a caller must test the clock before dividing by it.
// Sizes and blanks are 12 bits wide, with the upper four in a shared byte: b[2] = 0x80 with 7 in
// the high nibble of b[4] gives 0x780, or 1920 pixels.
struct detailed_timing decode_detailed(const unsigned char *b)
{
	struct detailed_timing t;
	t.clock = (b[0] | b[1] << 8) * 10000u;
	t.hactive = b[2] | (b[4] >> 4) << 8;
	t.hblank = b[3] | (b[4] & 0x0f) << 8;
	t.vactive = b[5] | (b[7] >> 4) << 8;
	t.vblank = b[6] | (b[7] & 0x0f) << 8;
	// b[11] holds the top two bits of all four sync values, from bit 7 down: horizontal offset,
	// horizontal width, vertical offset, vertical width. The horizontal values thus have 10 bits
	// and the vertical ones 6.
	t.hso = b[8] | (b[11] >> 6) << 8;
	t.hsw = b[9] | ((b[11] >> 4) & 3) << 8;
	t.vso = (b[10] >> 4) | ((b[11] >> 2) & 3) << 4;
	t.vsw = (b[10] & 0x0f) | (b[11] & 3) << 4;
	t.hsync_high = b[17] & 0x02;
	t.vsync_high = b[17] & 0x04;
	t.interlaced = b[17] & 0x80;
	return t;
}

/*
 * A detailed timing as a mode; false (mode untouched) for a descriptor
 * without a clock or without a total size, which has no rate.
 */
bool get_detailed_timing(const unsigned char *block, struct fb_videomode *mode)
{
	struct detailed_timing t = decode_detailed(block);
	u32 htotal = t.hactive + t.hblank, vtotal = t.vactive + t.vblank;
	if (!t.clock || !htotal || !vtotal)
		return false;

	*mode = {};
	mode->xres = t.hactive;
	mode->yres = t.vactive;
	// The period is in picoseconds: 148500000 Hz gives 1000000000 / 148500 = 6734. A clock that is
	// not 0 is at least 10000 Hz, so the inner division cannot yield 0.
	mode->pixclock = 1000000000 / (t.clock / 1000);
	mode->right_margin = t.hso;
	// Blanking is made up of right margin, sync and left margin, so the left margin is what
	// remains once the other two are taken off.
	mode->left_margin = t.hblank - t.hso - t.hsw;
	mode->lower_margin = t.vso;
	mode->upper_margin = t.vblank - t.vso - t.vsw;
	mode->hsync_len = t.hsw;
	mode->vsync_len = t.vsw;
	if (t.hsync_high)
		mode->sync |= FB_SYNC_HOR_HIGH_ACT;
	if (t.vsync_high)
		mode->sync |= FB_SYNC_VERT_HIGH_ACT;
	// Taken before the doubling below, so for an interlaced mode this is the field rate. With
	// totals of 2200 and 1125, 148500000 Hz gives 60.
	mode->refresh = t.clock / (htotal * vtotal);
	// The descriptor counts the lines of one field, while a mode counts those of the whole frame:
	// 540 active lines become 1080.
	if (t.interlaced) {
		mode->yres *= 2;
		mode->upper_margin *= 2;
		mode->lower_margin *= 2;
		mode->vsync_len *= 2;
		mode->vmode |= FB_VMODE_INTERLACED;
	}
	// This assignment replaces the whole flag, so callers add FB_MODE_FIRST only after the call.
	mode->flag = FB_MODE_DETAILED;
	return true;
}

/* GTF timings for a size and rate, as a mode; false (mode untouched) without memory. */
bool calc_mode_timings(u32 xres, u32 yres, u32 refresh, struct fb_videomode *mode)
{
	// The zeroed record has no vmode bits, so fb_get_mode computes a progressive mode.
	auto *var = static_cast<struct fb_var_screeninfo *>(kzalloc(sizeof(struct fb_var_screeninfo), GFP_KERNEL));
	if (!var)
		return false;
	var->xres = xres;
	var->yres = yres;
	// The monitor check is switched off because the limits may still be unknown: this also runs
	// while fb_get_monitor_limits is deriving them. A failure here leaves the mode untouched too.
	int err = fb_get_mode(FB_TIMINGS_VSYNC | FB_TIMINGS_IGNORE_MONITOR, refresh, var, nullptr);
	if (!err) {
		mode->xres = xres;
		mode->yres = yres;
		mode->refresh = refresh;
		mode->pixclock = var->pixclock;
		mode->left_margin = var->left_margin;
		mode->right_margin = var->right_margin;
		mode->upper_margin = var->upper_margin;
		mode->lower_margin = var->lower_margin;
		mode->hsync_len = var->hsync_len;
		mode->vsync_len = var->vsync_len;
		mode->sync = 0;
		mode->vmode = 0;
	}
	kfree(var);
	return !err;
}

/* Established timings, in the order of their bits. */
struct established {
	int byte;
	u8 bit;
	u32 xres, yres, refresh;
	int vesa; /* row of vesa_modes, or -1: computed */
};

constexpr struct established established_timings[] = {
	{ ESTABLISHED_TIMING_1, 0x80, 720, 400, 70, -1 },
	{ ESTABLISHED_TIMING_1, 0x40, 720, 400, 88, -1 },
	{ ESTABLISHED_TIMING_1, 0x20, 640, 480, 60, 3 },
	{ ESTABLISHED_TIMING_1, 0x10, 640, 480, 67, -1 },
	{ ESTABLISHED_TIMING_1, 0x08, 640, 480, 72, 4 },
	{ ESTABLISHED_TIMING_1, 0x04, 640, 480, 75, 5 },
	{ ESTABLISHED_TIMING_1, 0x02, 800, 600, 56, 7 },
	{ ESTABLISHED_TIMING_1, 0x01, 800, 600, 60, 8 },
	{ ESTABLISHED_TIMING_2, 0x80, 800, 600, 72, 9 },
	{ ESTABLISHED_TIMING_2, 0x40, 800, 600, 75, 10 },
	{ ESTABLISHED_TIMING_2, 0x20, 832, 624, 75, -1 },
	{ ESTABLISHED_TIMING_2, 0x10, 1024, 768, 43, 12 }, /* interlaced */
	{ ESTABLISHED_TIMING_2, 0x08, 1024, 768, 60, 13 },
	{ ESTABLISHED_TIMING_2, 0x04, 1024, 768, 70, 14 },
	{ ESTABLISHED_TIMING_2, 0x02, 1024, 768, 75, 15 },
	{ ESTABLISHED_TIMING_2, 0x01, 1280, 1024, 75, 21 },
	{ MANUFACTURERS_TIMINGS, 0x80, 1152, 864, 75, 17 },
};

// Needs room for one mode per table row from mode onwards. A timing that cannot be computed takes
// no slot, so the result has no gaps.
int get_est_timing(const unsigned char *edid, struct fb_videomode *mode)
{
	int num = 0;
	for (const auto &e : established_timings) {
		if (!(edid[e.byte] & e.bit))
			continue;
		if (e.vesa >= 0) {
			mode[num++] = vesa_modes[e.vesa];
		} else if (calc_mode_timings(e.xres, e.yres, e.refresh, &mode[num])) {
			mode[num].flag = FB_MODE_CALCULATED;
			num++;
		}
	}
	return num;
}

/* A standard timing (two bytes) as a mode; 1 when one was stored. */
int get_std_timing(const unsigned char *block, struct fb_videomode *mode, int ver, int rev,
		   const struct fb_monspecs *specs)
{
	// The first byte is the high one here, unlike in the model number.
	u32 code = block[0] << 8 | block[1];
	const struct dmt_videomode *dmt = nullptr;
	for (const auto &d : dmt_modes) {
		if (d.std_2byte_code == code) {
			dmt = &d;
			break;
		}
	}

	*mode = {};
	// A table row may lack a mode; such a code is then computed from its bytes like an unlisted
	// one.
	if (dmt && dmt->mode) {
		*mode = *dmt->mode;
		mode->flag |= FB_MODE_STANDARD;
	} else {
		// Byte 0x81 is 129, and (129 + 31) * 8 = 1280. The filler byte 0x01 gives 256, which the
		// next test rejects as an unused entry.
		u32 xres = (block[0] + 31) * 8;
		if (xres <= 256)
			return 0;
		u32 yres;
		switch (block[1] >> 6) {
		case 0:
			// The meaning of ratio 0 depends on the EDID version: square before 1.3, 16:10 from
			// then on, so 1280 goes with 1280 or with 800 lines.
			yres = ver < 1 || (ver == 1 && rev < 3) ? xres : xres * 10 / 16;
			break;
		case 1:
			yres = xres * 3 / 4;
			break;
		case 2:
			yres = xres * 4 / 5;
			break;
		default:
			yres = xres * 9 / 16;
			break;
		}
		// Six bits above a base of 60 cover 60 to 123 Hz.
		u32 refresh = (block[1] & 0x3f) + 60;
		if (!calc_mode_timings(xres, yres, refresh, mode))
			return 0;
	}

	// Without specs or a known clock limit nothing is filtered. By now the slot has been written
	// even when the answer is 0; the caller does not advance, and the next mode overwrites it.
	if (specs && specs->dclkmax) {
		if (!mode->pixclock || (1000000000 / mode->pixclock) * 1000 > specs->dclkmax)
			return 0;
	}
	return 1;
}

// The six two-byte codes lie in bytes 5 to 16 of the descriptor.
int get_dst_timing(const unsigned char *block, struct fb_videomode *mode, int ver, int rev,
		   const struct fb_monspecs *specs)
{
	int num = 0;
	for (int j = 0; j < 6; j++)
		num += get_std_timing(block + 5 + 2 * j, &mode[num], ver, rev, specs);
	return num;
}

void get_chroma(const unsigned char *edid, struct fb_monspecs *specs)
{
	// The order must match the order of the high bytes in the block, since one index picks both.
	u32 *coords[] = { &specs->chroma.redx,   &specs->chroma.redy,   &specs->chroma.greenx,
			  &specs->chroma.greeny, &specs->chroma.bluex,  &specs->chroma.bluey,
			  &specs->chroma.whitex, &specs->chroma.whitey };
	for (int i = 0; i < 8; i++) {
		u8 low = edid[i < 4 ? EDID_CHROMA_LOW_1 : EDID_CHROMA_LOW_2];
		// Ten bits are joined from a high byte and two bits of a shared low byte, then scaled to
		// rounded thousandths. High byte 0xA3 with low bits 3 is 655, and (655000 + 512) / 1024 =
		// 640, or 0.640.
		u32 v = edid[EDID_CHROMA_HIGH + i] << 2 | ((low >> (6 - 2 * (i % 4))) & 3);
		*coords[i] = (v * 1000 + 512) / 1024;
	}
}

// signal and dpms only gain bits here, so the caller must have cleared the record. The input type
// is assigned first and the display type is then added to the same field.
void get_monspecs(const unsigned char *edid, struct fb_monspecs *specs)
{
	u8 input = edid[EDID_VIDEO_INPUT];
	if (input & 0x80) {
		specs->input = FB_DISP_DDI;
	} else {
		static constexpr u16 levels[] = { FB_DISP_ANA_700_300, FB_DISP_ANA_714_286,
						  FB_DISP_ANA_1000_400, FB_DISP_ANA_700_000 };
		specs->input = levels[(input >> 5) & 3];
	}
	if (input & 0x08)
		specs->signal |= FB_SIGNAL_SEPARATE;
	if (input & 0x04)
		specs->signal |= FB_SIGNAL_COMPOSITE;
	if (input & 0x02)
		specs->signal |= FB_SIGNAL_SYNC_ON_GREEN;
	if (input & 0x01)
		specs->signal |= FB_SIGNAL_SERRATION_ON;

	specs->max_x = edid[EDID_MAX_SIZE_X];
	specs->max_y = edid[EDID_MAX_SIZE_Y];
	// The result is in hundredths: a byte of 120 gives 220, a gamma of 2.20.
	specs->gamma = edid[EDID_GAMMA] + 100;

	u8 features = edid[EDID_FEATURES];
	if (features & 0x20)
		specs->dpms |= FB_DPMS_ACTIVE_OFF;
	if (features & 0x40)
		specs->dpms |= FB_DPMS_SUSPEND;
	if (features & 0x80)
		specs->dpms |= FB_DPMS_STANDBY;
	static constexpr u16 types[] = { FB_DISP_MONO, FB_DISP_RGB, FB_DISP_MULTI, FB_DISP_UNKNOWN };
	specs->input |= types[(features >> 3) & 3];

	get_chroma(edid, specs);

	specs->misc = 0;
	if (features & 0x04)
		specs->misc |= FB_MISC_PRIM_COLOR;
	if (features & 0x02)
		specs->misc |= FB_MISC_1ST_DETAIL;
	if (features & 0x01) {
		printk("      Display is GTF capable\n");
		// Only ever set here, never cleared, so a 1 taken from the range descriptor survives.
		specs->gtf = 1;
	}
}

// A field of 0 means that no value has been seen yet, so the first value is taken whatever it is.
void update_min(u32 *field, u32 v)
{
	if (!*field || v < *field)
		*field = v;
}

void update_max(u32 *field, u32 v)
{
	if (v > *field)
		*field = v;
}

/* The limits from the range descriptor, or else the extremes of the listed modes. */
void fb_get_monitor_limits(unsigned char *edid, struct fb_monspecs *specs)
{
	for (int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const unsigned char *b = descriptor(edid, i);
		if (is_descriptor(b, DESC_RANGE_LIMITS)) {
			specs->vfmin = b[5];
			specs->vfmax = b[6];
			// Line rates are stored in kHz and the clock in units of 10 MHz, so 0x11 becomes
			// 170000000 Hz. Even 255 gives 2550000000, which still fits in 32 bits.
			specs->hfmin = b[7] * 1000;
			specs->hfmax = b[8] * 1000;
			specs->dclkmax = b[9] * 10000000u;
			specs->gtf = b[10] ? 1 : 0;
			return;
		}
	}

	int num = 0;
	// No specs are passed, so the modes are not filtered by the very limits they are about to
	// define. The list is temporary and is freed below.
	struct fb_videomode *modes = fb_create_modedb(edid, &num, nullptr);
	if (!modes)
		return;
	u32 vfmin = 0, vfmax = 0;
	for (int i = 0; i < num; i++) {
		const struct fb_videomode &m = modes[i];
		u32 htotal = m.xres + m.right_margin + m.hsync_len + m.left_margin;
		u32 vtotal = m.yres + m.lower_margin + m.vsync_len + m.upper_margin;
		if (m.vmode & FB_VMODE_INTERLACED)
			vtotal /= 2;
		if (m.vmode & FB_VMODE_DOUBLE)
			vtotal *= 2;
		/* A mode without a clock or a size says nothing about rates. */
		if (!m.pixclock || !htotal || !vtotal)
			continue;
		u32 clock = (1000000000 / m.pixclock) * 1000;
		// Rounds the line rate to a whole kHz. A clock of 148500000 over 2200 gives 67500, which
		// becomes 68000, and with 1125 lines a vertical rate of 60.
		u32 hfreq = ((clock + htotal / 2) / htotal + 500) / 1000 * 1000;
		u32 vfreq = (hfreq + vtotal / 2) / vtotal;
		update_min(&specs->dclkmin, clock);
		update_max(&specs->dclkmax, clock);
		update_min(&specs->hfmin, hfreq);
		update_max(&specs->hfmax, hfreq);
		update_min(&vfmin, vfreq);
		update_max(&vfmax, vfreq);
	}
	specs->vfmin = vfmin;
	specs->vfmax = vfmax;
	fb_destroy_modedb(modes);
}

/* The default limits that a frame buffer without usable monitor limits gets. */
struct limits {
	u32 hfmin, hfmax, vfmin, vfmax, dclkmin, dclkmax;
};

// The monitor's limits count only as a full set: all three maxima known and no range reversed.
// Otherwise, and without info, the narrow defaults apply as a whole, never mixed with single
// monitor values.
struct limits limits_of(const struct fb_info *info)
{
	if (info) {
		const struct fb_monspecs &s = info->monspecs;
		if (s.hfmax && s.vfmax && s.dclkmax && s.hfmax >= s.hfmin && s.vfmax >= s.vfmin &&
		    s.dclkmax >= s.dclkmin)
			return { s.hfmin, s.hfmax, s.vfmin, s.vfmax, s.dclkmin, s.dclkmax };
	}
	return { 29000, 30000, 60, 60, 0, 25000000 };
}

/*
 * The three completions of a timing record. Each returns false when the
 * given quantity leaves a division by zero (a rate or clock of 0, or one so
 * far out of range that a blanking formula degenerates).
 */
u32 fb_get_vblank(u32 hfreq)
{
	// Vertical sync and back porch last 550 microseconds, rounded to whole lines, and one line of
	// front porch is added. At 60000 Hz that is 33 + 1 = 34. The result is at least 1, so a vtotal
	// built from it is not 0 for any sensible height.
	return ((hfreq * 550) / 1000 + 500) / 1000 + 1;
}

bool fb_get_hblank_by_hfreq(u32 hfreq, u32 xres, u32 *hblank)
{
	if (!hfreq)
		return false;
	// The blanking share of a line in thousandths of a percent, which shrinks as lines get longer.
	// At 60000 Hz it is 30000 - 5000 = 25000, so 1024 pixels get 1024 * 25000 / 75000 = 341 of
	// blanking.
	u32 duty = 30000 - 300000000 / hfreq;
	if (duty == 100000)
		return false;
	*hblank = xres * duty / (100000 - duty);
	return true;
}

bool fb_get_hblank_by_dclk(u32 dclk, u32 xres, u32 *hblank)
{
	u32 k = dclk / 1000;
	if (!k)
		return false;
	// The line period depends on the blanking and the blanking on the period, so the period comes
	// from solving a quadratic. For 65000000 Hz and 1024 pixels the steps give 1890, then a root
	// of 8240, then 1240 and 2066, which is 20.66 microseconds. The duty is 23802 and the blanking
	// 319, rounded to 320, a multiple of 16.
	u32 h_period = 5 * k;
	h_period = xres * 600000 / h_period;
	h_period = (h_period + 4900) * 10000;
	// 7000 is the root of 4900 * 10000, so a term of 0 comes out as a period of 0.
	h_period = int_sqrt(h_period) - 7000;
	h_period = h_period * 1000 / 600;
	u32 duty = 30000 - h_period * 300 / 100;
	if (duty == 100000)
		return false;
	*hblank = (xres * duty / (100000 - duty) + 8) & ~15u;
	return true;
}

bool fb_timings_vfreq(struct __fb_timings *t)
{
	// The frame time less the fixed 550 microseconds, scaled. For 60 Hz it is 967, and 768 lines
	// then need 769 * 60 * 1000 / 967 = 47714 Hz. At 1818 Hz nothing is left and the call fails.
	u32 den = (1000000 - t->vfreq * 550) / 1000;
	if (!den)
		return false;
	t->hfreq = ((t->vactive + 1) * t->vfreq * 1000) / den;
	t->vblank = fb_get_vblank(t->hfreq);
	t->vtotal = t->vactive + t->vblank;
	if (!fb_get_hblank_by_hfreq(t->hfreq, t->hactive, &t->hblank))
		return false;
	t->htotal = t->hactive + t->hblank;
	t->dclk = t->htotal * t->hfreq;
	return true;
}

bool fb_timings_hfreq(struct __fb_timings *t)
{
	t->vblank = fb_get_vblank(t->hfreq);
	t->vtotal = t->vactive + t->vblank;
	t->vfreq = t->hfreq / t->vtotal;
	if (!fb_get_hblank_by_hfreq(t->hfreq, t->hactive, &t->hblank))
		return false;
	t->htotal = t->hactive + t->hblank;
	t->dclk = t->htotal * t->hfreq;
	return true;
}

bool fb_timings_dclk(struct __fb_timings *t)
{
	// Blanking comes first, because without htotal the line rate cannot be derived from the clock.
	if (!fb_get_hblank_by_dclk(t->dclk, t->hactive, &t->hblank))
		return false;
	t->htotal = t->hactive + t->hblank;
	if (!t->htotal)
		return false;
	t->hfreq = t->dclk / t->htotal;
	t->vblank = fb_get_vblank(t->hfreq);
	t->vtotal = t->vactive + t->vblank;
	t->vfreq = t->hfreq / t->vtotal;
	return true;
}

bool within(u32 v, u32 lo, u32 hi)
{
	return v >= lo && v <= hi;
}

} // namespace

// The caller owns the returned array and frees it with fb_destroy_modedb. On failure the result is
// null and dbsize is 0. Modes are stored as detailed, established, standard, then standard ones
// from descriptors.
struct fb_videomode *fb_create_modedb(unsigned char *edid, int *dbsize, const struct fb_monspecs *specs)
{
	*dbsize = 0;
	auto *mode = static_cast<struct fb_videomode *>(
		kcalloc(DB_SLOTS, sizeof(struct fb_videomode), GFP_KERNEL));
	if (!mode)
		return nullptr;
	if (!edid_valid(edid)) {
		kfree(mode);
		return nullptr;
	}

	int ver = edid[EDID_STRUCT_VERSION], rev = edid[EDID_STRUCT_REVISION];
	int num = 0;
	bool first = true;

	for (int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const unsigned char *b = descriptor(edid, i);
		// When the conversion fails, num stays put and the slot goes to the next mode.
		// FB_MODE_FIRST therefore marks the first timing that was really stored.
		if (!is_detailed_timing(b) || !get_detailed_timing(b, &mode[num]))
			continue;
		if (first) {
			mode[num].flag |= FB_MODE_FIRST;
			first = false;
		}
		num++;
	}

	num += get_est_timing(edid, &mode[num]);

	for (int i = 0; i < STD_TIMING; i++)
		num += get_std_timing(edid + STD_TIMING_DESCRIPTIONS_START + 2 * i, &mode[num], ver,
				      rev, specs);

	/* A descriptor is either a detailed timing or six standard ones: at most 49 modes. */
	for (int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const unsigned char *b = descriptor(edid, i);
		if (!b[0] && !b[1] && b[3] == DESC_STD_TIMINGS)
			num += get_dst_timing(b, &mode[num], ver, rev, specs);
	}

	if (!num) {
		kfree(mode);
		return nullptr;
	}

	*dbsize = num;
	auto *m = static_cast<struct fb_videomode *>(
		kmalloc_array(num, sizeof(struct fb_videomode), GFP_KERNEL));
	// Without memory for the trimmed copy, the larger working array is handed out instead; its
	// first num entries are the same and it is freed the same way.
	if (!m)
		return mode;
	memcpy(m, mode, num * sizeof(struct fb_videomode));
	kfree(mode);
	return m;
}
EXPORT_SYMBOL(fb_create_modedb);

void fb_destroy_modedb(struct fb_videomode *modedb)
{
	kfree(modedb);
}
EXPORT_SYMBOL(fb_destroy_modedb);

void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
	if (!edid_valid(edid))
		return;

	// Clears any earlier modedb pointer without freeing it, so a caller reusing a record has to
	// release that list first. An invalid block leaves the record as it was.
	memset(specs, 0, sizeof(*specs));
	specs->version = edid[EDID_STRUCT_VERSION];
	specs->revision = edid[EDID_STRUCT_REVISION];
	manufacturer_of(edid, specs->manufacturer);
	specs->model = model_of(edid);
	// The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
	specs->serial = edid[ID_SERIAL] | edid[ID_SERIAL + 1] << 8 | edid[ID_SERIAL + 2] << 16 |
			static_cast<u32>(edid[ID_SERIAL + 3]) << 24;
	specs->year = edid[ID_YEAR] + 1990;
	specs->week = edid[ID_WEEK];

	for (int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const unsigned char *b = descriptor(edid, i);
		if (is_descriptor(b, DESC_SERIAL))
			copy_string(b, specs->serial_no);
		else if (is_descriptor(b, DESC_ASCII))
			copy_string(b, specs->ascii);
		else if (is_descriptor(b, DESC_NAME))
			copy_string(b, specs->monitor);
	}

	// Must precede both calls that follow. The range descriptor assigns gtf outright and would
	// undo a 1 set by get_monspecs, and fb_create_modedb filters by the dclkmax found here.
	fb_get_monitor_limits(edid, specs);
	get_monspecs(edid, specs);

	int num = 0;
	specs->modedb = fb_create_modedb(edid, &num, specs);
	specs->modedb_len = num;

	bool detailed = false;
	for (int i = 0; i < num; i++)
		detailed = detailed || (specs->modedb[i].flag & FB_MODE_DETAILED);
	// The feature bit points at the first detailed timing, so it is withdrawn when the list has
	// none.
	if (!detailed)
		specs->misc &= ~FB_MISC_1ST_DETAIL;
}
EXPORT_SYMBOL(fb_edid_to_monspecs);

// Returns 0 when var was filled and 1 otherwise. Only the first descriptor that looks like a
// timing is used, and the sync bits are added to those var already has.
int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var)
{
	if (!edid || !var)
		return 1;
	if (!edid_valid(edid))
		return 1;

	for (int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const unsigned char *b = descriptor(edid, i);
		if (!(b[0] || b[1] || b[2] || b[4]))
			continue;
		struct detailed_timing t = decode_detailed(b);
		/* A display descriptor with a stray byte has no clock to take a period from. */
		if (!t.clock)
			return 1;
		var->xres = var->xres_virtual = t.hactive;
		var->yres = var->yres_virtual = t.vactive;
		var->height = var->width = 0;
		var->right_margin = t.hso;
		var->left_margin = t.hblank - t.hso - t.hsw;
		var->upper_margin = t.vblank - t.vso - t.vsw;
		var->lower_margin = t.vso;
		var->hsync_len = t.hsw;
		var->vsync_len = t.vsw;
		var->pixclock = 1000000000 / (t.clock / 1000);
		if (t.hsync_high)
			var->sync |= FB_SYNC_HOR_HIGH_ACT;
		if (t.vsync_high)
			var->sync |= FB_SYNC_VERT_HIGH_ACT;
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(fb_parse_edid);

// Expects a record already filled by fb_edid_to_monspecs, whose clearing would wipe what is added
// here.
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
	if (!edid || !specs || !edid_checksum(edid))
		return;

	u32 d = edid[2];
	// Byte 2 gives the offset where the detailed timings begin, which is also where the data
	// blocks end. From 4 to 110 it leaves room for the header and for at least one 18-byte timing.
	if (edid[0] != 0x2 || d < 4 || d > EDID_LENGTH - DETAILED_TIMING_DESCRIPTION_SIZE)
		return;

	u8 svd[CEA_MAX_SVDS];
	int svd_n = 0;
	for (u32 pos = 4; pos < d;) {
		// One byte holds both: 0x47 is type 2 with 7 bytes of data.
		u32 len = edid[pos] & 0x1f, type = edid[pos] >> 5;
		pr_debug("Data block %u of %u bytes\n", type, len);
		/* A block may claim more bytes than the extension has: read none past its end. */
		u32 end = pos + 1 + len < EDID_LENGTH ? pos + 1 + len : EDID_LENGTH;
		if (type == 2) {
			for (u32 i = pos + 1; i < end; i++) {
				// Bit 7 marks a native mode and is stripped from the code.
				u8 code = edid[i] & 0x7f;
				pr_debug("N%sative mode #%d\n", edid[i] & 0x80 ? "" : "on-n", code);
				if (svd_n < CEA_MAX_SVDS)
					svd[svd_n++] = code;
			}
		} else if (type == 3 && len >= 3 && end - pos - 1 >= 3) {
			// These three bytes are the HDMI identifier 0x000C03, low byte first. The bit is set
			// at once, so it remains even if no mode is added afterwards.
			if (edid[pos + 1] == 0x03 && edid[pos + 2] == 0x0c && edid[pos + 3] == 0x00)
				specs->misc |= FB_MISC_HDMI;
		}
		pos += len + 1;
	}

	// Six entries, exactly as many as the loop below can find when d is 4.
	u32 edt[(EDID_LENGTH - 4) / DETAILED_TIMING_DESCRIPTION_SIZE];
	int edt_n = 0;
	for (u32 i = 0; i < (EDID_LENGTH - d) / DETAILED_TIMING_DESCRIPTION_SIZE; i++) {
		u32 off = d + i * DETAILED_TIMING_DESCRIPTION_SIZE;
		if (is_detailed_timing(edid + off))
			edt[edt_n++] = off;
	}

	if (!edt_n && !svd_n)
		return;

	u32 old = specs->modedb ? specs->modedb_len : 0;
	auto *m = static_cast<struct fb_videomode *>(
		kcalloc(old + edt_n + svd_n, sizeof(struct fb_videomode), GFP_KERNEL));
	// The old list is still in place here, so running out of memory loses no modes.
	if (!m)
		return;
	if (old)
		memcpy(m, specs->modedb, old * sizeof(struct fb_videomode));

	u32 n = old;
	bool first = true;
	for (int i = 0; i < edt_n; i++) {
		if (!get_detailed_timing(edid + edt[i], &m[n]))
			continue;
		if (first) {
			m[n].flag |= FB_MODE_FIRST;
			first = false;
		}
		pr_debug("Adding %ux%u@%u\n", m[n].xres, m[n].yres, m[n].refresh);
		n++;
	}
	for (int i = 0; i < svd_n; i++) {
		u8 code = svd[i];
		if (code == 0 || code >= CEA_MODEDB_SIZE) {
			pr_warn("Reserved SVD code %d\n", code);
		} else if (!cea_modes[code].xres) {
			pr_warn("Unimplemented SVD code %d\n", code);
		} else {
			m[n] = cea_modes[code];
			pr_debug("Adding SVD #%d: %ux%u@%u\n", code, m[n].xres, m[n].yres,
				 m[n].refresh);
		}
		// Every code takes a slot. One without a usable table entry leaves it zeroed, so readers
		// of the list can meet a mode of size 0.
		n++;
	}

	// The old list goes only now that its modes have been copied into the new one.
	kfree(specs->modedb);
	specs->modedb = m;
	specs->modedb_len = n;
}
EXPORT_SYMBOL(fb_edid_add_monspecs);

// The flags choose which quantity is given and val supplies it; FB_TIMINGS_MAX ignores val. On any
// error var is left unchanged.
int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info)
{
	auto *t = static_cast<struct __fb_timings *>(kzalloc(sizeof(struct __fb_timings), GFP_KERNEL));
	if (!t)
		return -ENOMEM;

	struct limits lim = limits_of(info);
	int err = 0;
	u32 interlace = 1, dscan = 1;

	t->hactive = var->xres;
	t->vactive = var->yres;
	if (var->vmode & FB_VMODE_INTERLACED) {
		t->vactive /= 2;
		interlace = 2;
	}
	if (var->vmode & FB_VMODE_DOUBLE) {
		t->vactive *= 2;
		dscan = 2;
	}

	bool ok = false;
	switch (flags & ~FB_TIMINGS_IGNORE_MONITOR) {
	case FB_TIMINGS_MAX:
		// Starts from the highest line rate and backs off to the vertical and then the clock
		// limit. Each step recomputes the remaining values from the lowered one.
		t->hfreq = lim.hfmax;
		ok = fb_timings_hfreq(t);
		if (ok && t->vfreq > lim.vfmax) {
			t->vfreq = lim.vfmax;
			ok = fb_timings_vfreq(t);
		}
		if (ok && t->dclk > lim.dclkmax) {
			t->dclk = lim.dclkmax;
			ok = fb_timings_dclk(t);
		}
		break;
	case FB_TIMINGS_VSYNC:
		t->vfreq = val;
		ok = fb_timings_vfreq(t);
		break;
	case FB_TIMINGS_HSYNC:
		t->hfreq = val;
		ok = fb_timings_hfreq(t);
		break;
	case FB_TIMINGS_DCLK:
		if (val) {
			// Here val is a pixel period in picoseconds: 15384 gives 65002000 Hz. A period of 0
			// leaves ok false and ends in -EINVAL.
			t->dclk = (1000000000 / val) * 1000;
			ok = fb_timings_dclk(t);
		}
		break;
	default:
		break;
	}

	// A clock under 1000 Hz would make the divisor of the pixclock formula 0.
	if (!ok || t->dclk < 1000)
		err = -EINVAL;
	else if (!(flags & FB_TIMINGS_IGNORE_MONITOR) &&
		 (!within(t->vfreq, lim.vfmin, lim.vfmax) || !within(t->hfreq, lim.hfmin, lim.hfmax) ||
		  !within(t->dclk, lim.dclkmin, lim.dclkmax)))
		err = -EINVAL;

	if (!err) {
		var->pixclock = 1000000000 / (t->dclk / 1000);
		// Sync takes 8 percent of the line and is placed so that the left margin equals half the
		// blanking. With htotal 1342 and hblank 318, sync is 107, the right margin 52 and the left
		// margin 159.
		var->hsync_len = (t->htotal * 8) / 100;
		var->right_margin = (t->hblank / 2) - var->hsync_len;
		var->left_margin = t->hblank - var->right_margin - var->hsync_len;
		// Three sync lines and one line of front porch, doubled for interlaced modes and halved
		// for double scan, because var counts the lines of the frame.
		var->vsync_len = (3 * interlace) / dscan;
		var->lower_margin = (1 * interlace) / dscan;
		var->upper_margin = (t->vblank * interlace) / dscan - (var->vsync_len + var->lower_margin);
	}
	kfree(t);
	return err;
}
EXPORT_SYMBOL(fb_get_mode);

int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info)
{
	struct limits lim = limits_of(info);

	if (!var->pixclock)
		return -EINVAL;
	u32 pixclock = (1000000000 / var->pixclock) * 1000;
	u32 htotal = var->xres + var->right_margin + var->hsync_len + var->left_margin;
	u32 vtotal = var->yres + var->lower_margin + var->vsync_len + var->upper_margin;
	if (var->vmode & FB_VMODE_INTERLACED)
		vtotal /= 2;
	if (var->vmode & FB_VMODE_DOUBLE)
		vtotal *= 2;
	if (!htotal || !vtotal)
		return -EINVAL;

	// The line rate is rounded to a whole kHz before the vertical rate is taken from it, so 48364
	// counts as 48000, and with 806 lines the vertical rate is 59.
	u32 hfreq = (pixclock / htotal + 500) / 1000 * 1000;
	u32 vfreq = hfreq / vtotal;
	return within(vfreq, lim.vfmin, lim.vfmax) && within(hfreq, lim.hfmin, lim.hfmax) &&
			       within(pixclock, lim.dclkmin, lim.dclkmax)
		       ? 0
		       : -EINVAL;
}
EXPORT_SYMBOL(fb_validate_mode);
