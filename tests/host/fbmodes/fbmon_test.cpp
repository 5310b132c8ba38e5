#include <gtest/gtest.h>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/printk_host.h"
#include "common/slab_host.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/fb_modes.h>
#include <varno/slab.h>
#include "host_unprefix.h"

namespace {

/* An EDID 1.x base block built field by field; data() seals the checksum. */
class Edid {
public:
	explicit Edid(int version = 1, int revision = 3)
	{
		const unsigned char header[] = { 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0 };
		memcpy(b.data(), header, 8);
		manufacturer("ABC", 0x1234);
		b[0x0c] = 0x78;
		b[0x0d] = 0x56;
		b[0x0e] = 0x34;
		b[0x0f] = 0x12;
		b[0x10] = 12;
		b[0x11] = 30;
		b[0x12] = version;
		b[0x13] = revision;
		b[0x14] = 0x80; /* digital */
		b[0x18] = 0x0a; /* RGB colour, first detailed timing preferred */
		for (int i = 0; i < 8; i++)
			std_timing(i, 1, 1); /* unused */
		for (int i = 0; i < 4; i++)
			text(i, 0x10, ""); /* dummy descriptors */
	}
	void manufacturer(const char *m, u32 model)
	{
		u32 w = (m[0] - '@') << 10 | (m[1] - '@') << 5 | (m[2] - '@');
		b[8] = w >> 8;
		b[9] = w & 0xff;
		b[10] = model & 0xff;
		b[11] = model >> 8;
	}
	unsigned char *desc(int slot) { return &b[0x36 + 18 * slot]; }
	/* A detailed timing: clock in 10 kHz, sizes in pixels and lines. */
	void detailed(int slot, u32 clock, u32 hact, u32 hblank, u32 vact, u32 vblank, u32 hso,
		      u32 hsw, u32 vso, u32 vsw, u8 flags = 0x1e)
	{
		unsigned char *d = desc(slot);
		memset(d, 0, 18);
		d[0] = clock & 0xff;
		d[1] = clock >> 8;
		d[2] = hact & 0xff;
		d[3] = hblank & 0xff;
		d[4] = (hact >> 8) << 4 | (hblank >> 8);
		d[5] = vact & 0xff;
		d[6] = vblank & 0xff;
		d[7] = (vact >> 8) << 4 | (vblank >> 8);
		d[8] = hso & 0xff;
		d[9] = hsw & 0xff;
		d[10] = (vso & 0xf) << 4 | (vsw & 0xf);
		d[11] = (hso >> 8) << 6 | (hsw >> 8) << 4 | (vso >> 4) << 2 | (vsw >> 4);
		d[17] = flags;
	}
	void text(int slot, u8 type, const char *s)
	{
		unsigned char *d = desc(slot);
		memset(d, 0, 18);
		d[3] = type;
		size_t n = strlen(s);
		memcpy(d + 5, s, n);
		if (n < 13) {
			d[5 + n] = 0x0a;
			memset(d + 6 + n, ' ', 13 - n - 1);
		}
	}
	void limits(int slot, u8 vmin, u8 vmax, u8 hmin_khz, u8 hmax_khz, u8 clock_10mhz, u8 gtf = 0)
	{
		text(slot, 0xfd, "");
		unsigned char *d = desc(slot);
		memset(d + 5, 0, 13);
		d[5] = vmin;
		d[6] = vmax;
		d[7] = hmin_khz;
		d[8] = hmax_khz;
		d[9] = clock_10mhz;
		d[10] = gtf;
	}
	void std_timing(int i, u8 s0, u8 s1)
	{
		b[0x26 + 2 * i] = s0;
		b[0x27 + 2 * i] = s1;
	}
	void seal()
	{
		u8 sum = 0;
		for (int i = 0; i < 127; i++)
			sum += b[i];
		b[127] = -sum;
	}
	unsigned char *data()
	{
		seal();
		return b.data();
	}
	std::array<unsigned char, 128> b{};
};

/* A CEA-861 extension block: data blocks from byte 4, detailed timings from d. */
class CeaExtension {
public:
	CeaExtension()
	{
		b.assign(128, 0);
		b[0] = 2;
		b[1] = 3;
		pos = 4;
	}
	void block(u8 tag, std::vector<u8> payload)
	{
		b[pos++] = tag << 5 | payload.size();
		for (u8 v : payload)
			b[pos++] = v;
	}
	unsigned char *data(std::vector<std::array<u8, 18>> timings = {})
	{
		b[2] = pos;
		size_t at = pos;
		for (const auto &t : timings) {
			memcpy(&b[at], t.data(), 18);
			at += 18;
		}
		u8 sum = 0;
		for (int i = 0; i < 127; i++)
			sum += b[i];
		b[127] = -sum;
		return b.data();
	}
	std::vector<unsigned char> b; /* exactly 128 bytes: reads past it are caught */
	size_t pos;
};

std::vector<std::string> log_texts()
{
	return host_log_texts();
}

bool logged(const std::string &line)
{
	auto l = log_texts();
	return std::find(l.begin(), l.end(), line) != l.end();
}

/* A 1920x1080 60 Hz timing: 148.5 MHz, 2200 x 1125, sync high. */
void full_hd(Edid &e, int slot)
{
	e.detailed(slot, 14850, 1920, 280, 1080, 45, 88, 44, 4, 5);
}

class EdidTest : public ::testing::Test {
protected:
	void SetUp() override { host_log_reset(); }
	void TearDown() override { EXPECT_EQ(slab_host_live_objects(), live); }
	long live = slab_host_live_objects();
};

TEST_F(EdidTest, InvalidBlocksAreRefusedAndLeaveTheDescriptionAlone)
{
	Edid good;
	full_hd(good, 0);
	std::vector<std::pair<std::string, std::array<unsigned char, 128>>> bad;
	bad.push_back({ "all zero", {} });
	auto sum = good;
	sum.seal();
	sum.b[20] ^= 1;
	bad.push_back({ "checksum", sum.b });
	auto header = good;
	header.b[1] = 0xfe;
	header.seal();
	bad.push_back({ "header", header.b });

	for (auto &[what, block] : bad) {
		fb_monspecs specs;
		memset(&specs, 0x5a, sizeof(specs));
		fb_monspecs before = specs;
		fb_edid_to_monspecs(block.data(), &specs);
		EXPECT_EQ(memcmp(&specs, &before, sizeof(specs)), 0) << what;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_parse_edid(block.data(), &var), 1) << what;
		int n = 7;
		EXPECT_EQ(fb_create_modedb(block.data(), &n, nullptr), nullptr) << what;
		EXPECT_EQ(n, 0);
	}
	fb_var_screeninfo var = {};
	EXPECT_EQ(fb_parse_edid(nullptr, &var), 1);
	EXPECT_EQ(fb_parse_edid(good.data(), nullptr), 1);
	fb_monspecs specs = {};
	fb_edid_to_monspecs(nullptr, &specs);
	int n;
	EXPECT_EQ(fb_create_modedb(nullptr, &n, nullptr), nullptr);
}

TEST_F(EdidTest, KnownBrokenBlocksAreRepaired)
{
	/* VSC 0x5A44 says digital input and GTF at once: it is analogue. */
	Edid vsc;
	vsc.manufacturer("VSC", 0x5a44);
	vsc.b[0x18] |= 0x01;
	full_hd(vsc, 0);
	vsc.seal();
	fb_monspecs specs = {};
	fb_edid_to_monspecs(vsc.b.data(), &specs);
	EXPECT_EQ(vsc.b[0x14] & 0x80, 0);
	EXPECT_EQ(specs.input & FB_DISP_DDI, 0);
	EXPECT_EQ(std::string((char *)specs.manufacturer), "VSC");
	EXPECT_TRUE(logged("fbmon: The EDID Block of Manufacturer: VSC Model: 0x5a44 is known to be broken,"));
	EXPECT_TRUE(logged("fbmon: trying to fix input type"));
	u8 s = 0;
	for (u8 v : vsc.b)
		s += v;
	EXPECT_EQ(s, 0); /* still sums to zero */
	fb_destroy_modedb(specs.modedb);

	/* DEC 0x073A: a damaged header is rebuilt. */
	host_log_reset();
	Edid dec;
	dec.manufacturer("DEC", 0x073a);
	full_hd(dec, 0);
	dec.seal();
	dec.b[0] = 0x12; /* the checksum still counts the true header */
	dec.b[7] = 0xee;
	fb_var_screeninfo var = {};
	EXPECT_EQ(fb_parse_edid(dec.b.data(), &var), 0);
	EXPECT_EQ(var.xres, 1920u);
	EXPECT_TRUE(logged("fbmon: trying a header reconstruct"));

	/* SHP 0x138E lacks limits: they are supplied in the first free descriptor. */
	host_log_reset();
	Edid shp;
	shp.manufacturer("SHP", 0x138e);
	full_hd(shp, 0);
	shp.text(1, 0xfc, "PANEL");
	shp.seal();
	memset(&specs, 0, sizeof(specs));
	fb_edid_to_monspecs(shp.b.data(), &specs);
	EXPECT_TRUE(logged("fbmon: trying to fix monitor timings"));
	EXPECT_EQ(shp.desc(2)[3], 0xfd);
	EXPECT_EQ(specs.vfmin, 60);
	EXPECT_EQ(specs.vfmax, 60);
	EXPECT_EQ(specs.hfmin, 30000u);
	EXPECT_EQ(specs.hfmax, 75000u);
	EXPECT_EQ(specs.dclkmax, 170000000u);
	EXPECT_EQ(std::string((char *)specs.monitor), "PANEL");
	fb_destroy_modedb(specs.modedb);

	/* The same maker and model with nothing wrong: no message, no change. */
	host_log_reset();
	Edid ok;
	ok.manufacturer("VSC", 0x5a44);
	full_hd(ok, 0);
	ok.seal();
	auto copy = ok.b;
	fb_parse_edid(ok.b.data(), &var);
	EXPECT_EQ(ok.b, copy);
	EXPECT_TRUE(log_texts().empty());
}

TEST_F(EdidTest, DetailedTimingsBecomeModes)
{
	Edid e;
	full_hd(e, 0);
	/* 1920x1080 interlaced: 540 lines per field, 74.25 MHz, 2200 x 562. */
	e.detailed(1, 7425, 1920, 280, 540, 22, 88, 44, 2, 5, 0x9e);
	int n = 0;
	fb_videomode *db = fb_create_modedb(e.data(), &n, nullptr);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(n, 2);
	EXPECT_EQ(db[0].xres, 1920u);
	EXPECT_EQ(db[0].yres, 1080u);
	EXPECT_EQ(db[0].pixclock, 1000000000u / 148500);
	EXPECT_EQ(db[0].right_margin, 88u);
	EXPECT_EQ(db[0].left_margin, 280u - 88 - 44);
	EXPECT_EQ(db[0].lower_margin, 4u);
	EXPECT_EQ(db[0].upper_margin, 45u - 4 - 5);
	EXPECT_EQ(db[0].refresh, 60u);
	EXPECT_EQ(db[0].sync, (u32)(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT));
	EXPECT_EQ(db[0].flag, FB_MODE_DETAILED | FB_MODE_FIRST);
	EXPECT_EQ(db[0].name, nullptr);

	EXPECT_EQ(db[1].yres, 1080u); /* doubled for the frame */
	EXPECT_EQ(db[1].vmode, (u32)FB_VMODE_INTERLACED);
	EXPECT_EQ(db[1].upper_margin, 2u * (22 - 2 - 5));
	EXPECT_EQ(db[1].lower_margin, 4u);
	EXPECT_EQ(db[1].vsync_len, 10u);
	EXPECT_EQ(db[1].refresh, 60u); /* from the field, before doubling */
	EXPECT_EQ(db[1].flag, FB_MODE_DETAILED);
	fb_destroy_modedb(db);

	/* The screen record takes the first timing as it stands. */
	Edid il;
	il.detailed(0, 7425, 1920, 280, 540, 22, 88, 44, 2, 5, 0x9e);
	fb_var_screeninfo var = {};
	var.sync = FB_SYNC_EXT;
	var.vmode = 7;
	var.width = 500;
	EXPECT_EQ(fb_parse_edid(il.data(), &var), 0);
	EXPECT_EQ(var.yres, 540u);
	EXPECT_EQ(var.yres_virtual, 540u);
	EXPECT_EQ(var.xres_virtual, 1920u);
	EXPECT_EQ(var.width, 0u);
	EXPECT_EQ(var.vmode, 7u);
	EXPECT_EQ(var.sync, (u32)(FB_SYNC_EXT | FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT));
	EXPECT_EQ(var.pixclock, 1000000000u / 74250);

	/* Timings without a total size or clock are refused, not divided by. */
	Edid zero;
	zero.detailed(0, 100, 0, 0, 0, 0, 0, 0, 0, 0);
	EXPECT_EQ(fb_create_modedb(zero.data(), &n, nullptr), nullptr);
	Edid stray;
	stray.desc(0)[2] = 1; /* a display descriptor with a stray byte */
	EXPECT_EQ(fb_parse_edid(stray.data(), &var), 1);
}

TEST_F(EdidTest, EstablishedAndStandardTimings)
{
	Edid e;
	e.b[0x23] = 0xa1; /* 720x400@70 (computed), 640x480@60, 800x600@60 */
	e.b[0x24] = 0x10; /* 1024x768 interlaced */
	e.b[0x25] = 0x80; /* 1152x864@75 */
	e.std_timing(0, 0x61, 0x40); /* 1024x768@60: the DMT row */
	e.std_timing(1, 0x00, 0x00); /* 640x350@85 */
	e.std_timing(2, 0x81, 0x05); /* 1280x800@65, 16:10: computed */
	e.std_timing(3, 0x01, 0x01); /* unused */
	int n = 0;
	fb_videomode *db = fb_create_modedb(e.data(), &n, nullptr);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(n, 8);
	EXPECT_EQ(db[0].xres, 720u);
	EXPECT_EQ(db[0].refresh, 70u);
	EXPECT_EQ(db[0].flag, FB_MODE_CALCULATED);
	EXPECT_NE(db[0].pixclock, 0u);
	EXPECT_TRUE(fb_mode_is_equal(&db[1], &vesa_modes[3]));
	EXPECT_TRUE(fb_mode_is_equal(&db[2], &vesa_modes[8]));
	EXPECT_TRUE(fb_mode_is_equal(&db[3], &vesa_modes[12]));
	EXPECT_TRUE(fb_mode_is_equal(&db[4], &vesa_modes[17]));
	EXPECT_EQ(db[4].flag, FB_MODE_VESA);
	EXPECT_TRUE(fb_mode_is_equal(&db[5], &vesa_modes[13]));
	EXPECT_EQ(db[5].flag, FB_MODE_VESA | FB_MODE_STANDARD);
	EXPECT_TRUE(fb_mode_is_equal(&db[6], &vesa_modes[0]));
	EXPECT_EQ(db[7].xres, 1280u);
	EXPECT_EQ(db[7].yres, 800u);
	EXPECT_EQ(db[7].refresh, 65u);
	EXPECT_EQ(db[7].flag, 0u);
	fb_destroy_modedb(db);

	/* Aspect bits 0: square before EDID 1.3, 16:10 from it on. */
	for (int rev : { 2, 3 }) {
		Edid a(1, rev);
		a.std_timing(0, 0x71, 0x05); /* 1152 wide at 65 Hz */
		db = fb_create_modedb(a.data(), &n, nullptr);
		ASSERT_EQ(n, 1);
		EXPECT_EQ(db[0].yres, rev == 2 ? 1152u : 720u);
		fb_destroy_modedb(db);
	}

	/* Descriptors of six more standard timings. */
	Edid six;
	six.text(3, 0xfa, "");
	memset(six.desc(3) + 5, 0x01, 12);
	six.desc(3)[5] = 0x61;
	six.desc(3)[6] = 0x40;
	six.desc(3)[15] = 0xd1;
	six.desc(3)[16] = 0x00;
	db = fb_create_modedb(six.data(), &n, nullptr);
	ASSERT_EQ(n, 2);
	EXPECT_TRUE(fb_mode_is_equal(&db[0], &vesa_modes[13]));
	EXPECT_TRUE(fb_mode_is_equal(&db[1], &vesa_modes[35]));
	fb_destroy_modedb(db);

	/* Nothing listed: null. */
	Edid empty;
	EXPECT_EQ(fb_create_modedb(empty.data(), &n, nullptr), nullptr);
	EXPECT_EQ(n, 0);
}

TEST_F(EdidTest, MonitorDescription)
{
	Edid e;
	full_hd(e, 0);
	e.text(1, 0xfc, "Big Screen");
	e.text(2, 0xff, "SN12345678901");
	e.text(3, 0xfe, "hello  ");
	e.b[0x15] = 52;
	e.b[0x16] = 29;
	e.b[0x17] = 120;
	e.b[0x18] = 0xe7 | 0x08; /* every DPMS state, RGB, sRGB, preferred, GTF */
	/* red x = 0x280 (640/1024 -> 625), white y = 0x151 */
	e.b[0x19] = 0x00;
	e.b[0x1a] = 0x01;
	e.b[0x1b] = 0xa0;
	e.b[0x22] = 0x54;
	e.std_timing(0, 0xa9, 0x40); /* 1600x1200@60 */
	fb_monspecs specs;
	memset(&specs, 0x33, sizeof(specs));
	fb_edid_to_monspecs(e.data(), &specs);

	EXPECT_EQ(std::string((char *)specs.manufacturer), "ABC");
	EXPECT_EQ(specs.model, 0x1234u);
	EXPECT_EQ(specs.serial, 0x12345678u);
	EXPECT_EQ(specs.year, 2020u);
	EXPECT_EQ(specs.week, 12u);
	EXPECT_EQ(specs.version, 1);
	EXPECT_EQ(specs.revision, 3);
	EXPECT_EQ(std::string((char *)specs.monitor), "Big Screen");
	EXPECT_EQ(std::string((char *)specs.serial_no), "SN12345678901");
	EXPECT_EQ(std::string((char *)specs.ascii), "hello");
	EXPECT_EQ(specs.max_x, 52);
	EXPECT_EQ(specs.max_y, 29);
	EXPECT_EQ(specs.gamma, 220);
	EXPECT_EQ(specs.dpms, FB_DPMS_ACTIVE_OFF | FB_DPMS_SUSPEND | FB_DPMS_STANDBY);
	EXPECT_EQ(specs.input, FB_DISP_DDI | FB_DISP_RGB);
	EXPECT_EQ(specs.misc, FB_MISC_PRIM_COLOR | FB_MISC_1ST_DETAIL);
	EXPECT_EQ(specs.gtf, 1);
	EXPECT_TRUE(logged("      Display is GTF capable"));
	EXPECT_EQ(specs.chroma.redx, (0x280u * 1000 + 512) / 1024);
	EXPECT_EQ(specs.chroma.whitey, (0x151u * 1000 + 512) / 1024);
	EXPECT_EQ(specs.chroma.greenx, 0u);

	/* No limits descriptor: the extremes of the listed modes. */
	EXPECT_EQ(specs.dclkmin, (1000000000u / 6734) * 1000); /* 148.5 MHz */
	EXPECT_EQ(specs.dclkmax, (1000000000u / 6172) * 1000); /* 162 MHz */
	EXPECT_EQ(specs.hfmin, 68000u);
	EXPECT_EQ(specs.hfmax, 75000u);
	EXPECT_EQ(specs.vfmin, 60);
	EXPECT_EQ(specs.vfmax, 60);
	ASSERT_EQ(specs.modedb_len, 2u);
	EXPECT_EQ(specs.modedb[1].xres, 1600u);
	fb_destroy_modedb(specs.modedb);

	/* Analogue input, limits given: a standard timing beyond their clock is left out. */
	Edid a;
	a.b[0x14] = 0x2f; /* 0.714 V, every sync kind */
	a.b[0x18] = 0x02 | 0x18; /* first detailed preferred, unknown type */
	a.limits(0, 50, 75, 30, 80, 15, 1);
	a.std_timing(0, 0x61, 0x40); /* 1024x768@60: 65 MHz */
	a.std_timing(1, 0xa9, 0x40); /* 1600x1200@60: 162 MHz, too fast */
	a.std_timing(2, 0x81, 0x80); /* 1280x1024@60: 108 MHz */
	memset(&specs, 0, sizeof(specs));
	fb_edid_to_monspecs(a.data(), &specs);
	EXPECT_EQ(specs.input, FB_DISP_ANA_714_286 | FB_DISP_UNKNOWN);
	EXPECT_EQ(specs.signal, FB_SIGNAL_SEPARATE | FB_SIGNAL_COMPOSITE | FB_SIGNAL_SYNC_ON_GREEN |
					FB_SIGNAL_SERRATION_ON);
	EXPECT_EQ(specs.vfmin, 50);
	EXPECT_EQ(specs.vfmax, 75);
	EXPECT_EQ(specs.hfmax, 80000u);
	EXPECT_EQ(specs.dclkmax, 150000000u);
	EXPECT_EQ(specs.gtf, 1);
	ASSERT_EQ(specs.modedb_len, 2u);
	EXPECT_EQ(specs.modedb[0].xres, 1024u);
	EXPECT_EQ(specs.modedb[1].xres, 1280u);
	EXPECT_EQ(specs.misc, 0); /* no detailed timing: nothing preferred */
	fb_destroy_modedb(specs.modedb);
}

TEST_F(EdidTest, CeaExtension)
{
	fb_monspecs specs = {};
	specs.modedb = (fb_videomode *)kcalloc(1, sizeof(fb_videomode), GFP_KERNEL);
	specs.modedb[0] = vesa_modes[3];
	specs.modedb_len = 1;

	CeaExtension x;
	x.block(2, { 0x80 | 16 /* native, not in the table */, 2, 5, 70 });
	x.block(3, { 0x03, 0x0c, 0x00, 0x10 });
	/* 1280x720@60, 74.25 MHz: 1650 x 750 */
	std::array<u8, 18> t{};
	Edid tmp;
	tmp.detailed(0, 7425, 1280, 370, 720, 30, 110, 40, 5, 5);
	memcpy(t.data(), tmp.desc(0), 18);
	fb_edid_add_monspecs(x.data({ t }), &specs);

	ASSERT_EQ(specs.modedb_len, 1u + 1 + 4);
	EXPECT_TRUE(fb_mode_is_equal(&specs.modedb[0], &vesa_modes[3]));
	EXPECT_EQ(specs.modedb[1].xres, 1280u);
	EXPECT_EQ(specs.modedb[1].flag, FB_MODE_DETAILED | FB_MODE_FIRST);
	EXPECT_EQ(specs.modedb[2].xres, 0u); /* VIC 16: unimplemented, kept as an empty slot */
	EXPECT_EQ(specs.modedb[3].xres, 0u); /* VIC 2 */
	EXPECT_TRUE(fb_mode_is_equal(&specs.modedb[4], &cea_modes[5]));
	EXPECT_EQ(specs.modedb[5].xres, 0u); /* 70: reserved */
	EXPECT_TRUE(specs.misc & FB_MISC_HDMI);
	EXPECT_TRUE(logged("Unimplemented SVD code 16"));
	EXPECT_TRUE(logged("Unimplemented SVD code 2"));
	EXPECT_TRUE(logged("Reserved SVD code 70"));

	/* Not a CEA block, a bad offset, or a bad checksum: nothing changes. */
	for (int what = 0; what < 3; what++) {
		CeaExtension y;
		y.block(2, { 1 });
		unsigned char *b = y.data();
		if (what == 0)
			b[0] = 3;
		else if (what == 1)
			b[2] = 111;
		if (what < 2) {
			u8 s = 0;
			for (int i = 0; i < 127; i++)
				s += b[i];
			b[127] = -s;
		} else {
			b[127] ^= 1;
		}
		fb_edid_add_monspecs(b, &specs);
		EXPECT_EQ(specs.modedb_len, 6u) << what;
	}

	/* A data block that claims bytes past the end of the extension is read only up to it. */
	CeaExtension z;
	z.block(2, { 1 });
	z.pos = 100;
	z.b[100] = 2 << 5 | 31; /* 31 codes from byte 101: 27 of them are in the block */
	for (int i = 101; i < 128; i++)
		z.b[i] = 1;
	z.pos = 101;
	fb_edid_add_monspecs(z.data(), &specs);
	/* the block's checksum byte (0x7F) is read as one more code, within the 128 bytes */
	EXPECT_GE(specs.modedb_len, 6u + 1 + 26);

	/* Without memory nothing changes. */
	CeaExtension w;
	w.block(2, { 1 });
	u32 len = specs.modedb_len;
	{
		SlabHostFailAfter fail(0);
		fb_edid_add_monspecs(w.data(), &specs);
	}
	EXPECT_EQ(specs.modedb_len, len);
	fb_destroy_modedb(specs.modedb);
}

TEST_F(EdidTest, TimingFormula)
{
	fb_var_screeninfo var = {};
	var.xres = 640;
	var.yres = 480;
	/* No frame buffer: 60 Hz, 29-30 kHz, up to 25 MHz. */
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_VSYNC, 60, &var, nullptr), 0);
	u32 htotal = var.xres + var.left_margin + var.right_margin + var.hsync_len;
	u32 vtotal = var.yres + var.upper_margin + var.lower_margin + var.vsync_len;
	double rate = 1e12 / var.pixclock / htotal / vtotal;
	EXPECT_NEAR(rate, 60, 0.5);
	EXPECT_EQ(var.vsync_len, 3u);
	EXPECT_EQ(var.lower_margin, 1u);
	EXPECT_EQ(var.hsync_len, htotal * 8 / 100);

	EXPECT_EQ(fb_get_mode(FB_TIMINGS_VSYNC, 61, &var, nullptr), -EINVAL);
	var.xres = 800;
	var.yres = 600;
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_VSYNC, 60, &var, nullptr), -EINVAL); /* 37 kHz */
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_VSYNC | FB_TIMINGS_IGNORE_MONITOR, 60, &var, nullptr), 0);
	EXPECT_EQ(fb_get_mode(7, 60, &var, nullptr), -EINVAL);

	/* Double scan and interlace scale the vertical timings. */
	var.vmode = FB_VMODE_DOUBLE;
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_VSYNC | FB_TIMINGS_IGNORE_MONITOR, 60, &var, nullptr), 0);
	EXPECT_EQ(var.vsync_len, 1u);
	EXPECT_EQ(var.lower_margin, 0u);
	var.vmode = FB_VMODE_INTERLACED;
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_VSYNC | FB_TIMINGS_IGNORE_MONITOR, 60, &var, nullptr), 0);
	EXPECT_EQ(var.vsync_len, 6u);
	EXPECT_EQ(var.lower_margin, 2u);
	var.vmode = 0;

	/* A frame buffer's monitor limits: the fastest mode within them. */
	fb_info info = {};
	info.monspecs.hfmin = 30000;
	info.monspecs.hfmax = 70000;
	info.monspecs.vfmin = 50;
	info.monspecs.vfmax = 85;
	info.monspecs.dclkmax = 150000000;
	var.xres = 1024;
	var.yres = 768;
	ASSERT_EQ(fb_get_mode(FB_TIMINGS_MAX, 0, &var, &info), 0);
	htotal = var.xres + var.left_margin + var.right_margin + var.hsync_len;
	vtotal = var.yres + var.upper_margin + var.lower_margin + var.vsync_len;
	rate = 1e12 / var.pixclock / htotal / vtotal;
	EXPECT_NEAR(rate, 85, 2); /* 70 kHz would pass 85 Hz: the rate is capped */
	EXPECT_EQ(fb_validate_mode(&var, &info), 0);

	/* Horizontal rate and clock given. */
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_HSYNC, 48000, &var, &info), 0);
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_DCLK, 15384, &var, &info), 0);
	htotal = var.xres + var.left_margin + var.right_margin + var.hsync_len;
	EXPECT_EQ(htotal % 16, 0u);

	/* Limits that contradict themselves are not used. */
	info.monspecs.hfmin = 90000;
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_MAX, 0, &var, &info), -EINVAL);

	/* Degenerate requests are refused instead of dividing by zero. */
	const struct {
		int flags;
		u32 val;
	} degenerate[] = { { FB_TIMINGS_VSYNC | FB_TIMINGS_IGNORE_MONITOR, 0 },
			   { FB_TIMINGS_VSYNC | FB_TIMINGS_IGNORE_MONITOR, 1818 },
			   { FB_TIMINGS_HSYNC | FB_TIMINGS_IGNORE_MONITOR, 0 },
			   { FB_TIMINGS_DCLK | FB_TIMINGS_IGNORE_MONITOR, 0 },
			   { FB_TIMINGS_DCLK | FB_TIMINGS_IGNORE_MONITOR, 2000000000 } };
	for (const auto &d : degenerate)
		EXPECT_EQ(fb_get_mode(d.flags, d.val, &var, nullptr), -EINVAL) << d.flags << " " << d.val;

	SlabHostFailAfter fail(0);
	EXPECT_EQ(fb_get_mode(FB_TIMINGS_VSYNC, 60, &var, nullptr), -ENOMEM);
}

TEST_F(EdidTest, ModeCheckAgainstLimits)
{
	fb_info info = {};
	info.monspecs.hfmin = 30000;
	info.monspecs.hfmax = 70000;
	info.monspecs.vfmin = 50;
	info.monspecs.vfmax = 90;
	info.monspecs.dclkmax = 100000000;
	fb_var_screeninfo var = {};
	fb_videomode_to_var(&var, &vesa_modes[13]); /* 1024x768@60: 48 kHz, 65 MHz */
	EXPECT_EQ(fb_validate_mode(&var, &info), 0);
	/* The defaults (25 MHz at most) refuse it. */
	EXPECT_EQ(fb_validate_mode(&var, nullptr), -EINVAL);
	fb_videomode_to_var(&var, &vesa_modes[23]); /* 162 MHz */
	EXPECT_EQ(fb_validate_mode(&var, &info), -EINVAL);
	var.pixclock = 0;
	EXPECT_EQ(fb_validate_mode(&var, &info), -EINVAL);
	fb_var_screeninfo empty = {};
	empty.pixclock = 10000;
	EXPECT_EQ(fb_validate_mode(&empty, &info), -EINVAL);
}

} // namespace
