#include <gtest/gtest.h>
#include <cstring>
#include <list>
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

struct Timing {
	unsigned xres, yres, refresh, pixclock, left, right, upper, lower, hsync, vsync, sync, vmode;
};

Timing timing(const fb_videomode &m)
{
	return { m.xres, m.yres, m.refresh, m.pixclock, m.left_margin, m.right_margin,
		 m.upper_margin, m.lower_margin, m.hsync_len, m.vsync_len, m.sync, m.vmode };
}

bool operator==(const Timing &a, const Timing &b)
{
	return !memcmp(&a, &b, sizeof(a));
}

std::ostream &operator<<(std::ostream &os, const Timing &t)
{
	return os << t.xres << "x" << t.yres << "@" << t.refresh << " pix " << t.pixclock << " "
		  << t.left << "," << t.right << "," << t.upper << "," << t.lower << "," << t.hsync
		  << "," << t.vsync << " sync " << t.sync << " vmode " << t.vmode;
}

/* htotal x vtotal x refresh against the pixel clock: timings that belong together. */
void expect_consistent(const fb_videomode &m)
{
	double htotal = m.xres + m.left_margin + m.right_margin + m.hsync_len;
	double vtotal = m.yres + m.upper_margin + m.lower_margin + m.vsync_len;
	if (m.vmode & FB_VMODE_INTERLACED)
		vtotal /= 2;
	if (m.vmode & FB_VMODE_DOUBLE)
		vtotal *= 2;
	double rate = 1e12 / m.pixclock / htotal / vtotal;
	EXPECT_NEAR(rate, m.refresh, m.refresh * 0.06) << timing(m);
}

TEST(ModeTables, DefaultDatabaseRowsAndPolarities)
{
	const struct {
		int index;
		Timing t;
	} rows[] = {
		{ 0, { 640, 400, 70, 39721, 40, 24, 39, 9, 96, 2, 0, 0 } },
		{ 1, { 640, 480, 60, 39721, 40, 24, 32, 11, 96, 2, 0, 0 } },
		{ 3, { 1024, 768, 87, 22271, 56, 24, 33, 8, 160, 8, 0, 1 } },
		{ 43, { 320, 200, 70, 79440, 16, 16, 20, 4, 48, 1, 0, 2 } },
		{ 55, { 1366, 768, 60, 13806, 120, 10, 14, 3, 32, 5, 0, 0 } },
		{ 57, { 720, 576, 50, 74074, 64, 16, 39, 5, 64, 5, 0, 1 } },
		{ 59, { 864, 480, 60, 27777, 1, 1, 1, 1, 0, 0, 0, 0 } },
	};
	for (const auto &r : rows)
		EXPECT_EQ(timing(modedb[r.index]), r.t) << "index " << r.index;

	const int both_high[] = { 7, 10, 22, 23, 27, 34, 35, 36, 37, 39, 40, 53, 54 };
	for (int i = 0; i < MODEDB_ENTRIES; i++) {
		u32 want = std::find(std::begin(both_high), std::end(both_high), i) != std::end(both_high)
				   ? 3
			   : i == 4 ? 2
				    : 0;
		EXPECT_EQ(modedb[i].sync, want) << "index " << i;
		EXPECT_EQ(modedb[i].name, nullptr);
		if (i != 59)
			expect_consistent(modedb[i]);
	}
	EXPECT_EQ(modedb[9].vmode, (u32)FB_VMODE_INTERLACED);
	EXPECT_EQ(modedb[16].vmode, (u32)FB_VMODE_INTERLACED);
	EXPECT_EQ(modedb[58].vmode, (u32)FB_VMODE_INTERLACED);
	for (int i = 44; i <= 52; i++)
		EXPECT_EQ(modedb[i].vmode, (u32)FB_VMODE_DOUBLE) << i;
}

TEST(ModeTables, VesaDmtAndCea)
{
	for (const auto &m : vesa_modes) {
		EXPECT_EQ(m.flag, FB_MODE_VESA);
		/* The interlaced row states its frame rate, the other tables the field rate. */
		fb_videomode field = m;
		if (m.vmode & FB_VMODE_INTERLACED)
			field.refresh *= 2;
		expect_consistent(field);
	}
	EXPECT_EQ(timing(vesa_modes[12]),
		  (Timing{ 1024, 768, 43, 22271, 56, 8, 41, 0, 176, 8, 3, 1 }));
	EXPECT_EQ(timing(vesa_modes[42]),
		  (Timing{ 2560, 1600, 120, 1809, 80, 48, 85, 3, 32, 6, 1, 0 }));

	/* DMT identifiers in order; the rows with a VESA mode point at the right one. */
	const struct {
		u32 first_id, last_id;
		int first_vesa;
	} ranges[] = { { 0x01, 0x0C, 0 },  { 0x0F, 0x0F, 12 }, { 0x10, 0x13, 13 }, { 0x15, 0x15, 17 },
		       { 0x20, 0x21, 18 }, { 0x23, 0x25, 20 }, { 0x33, 0x37, 23 }, { 0x3E, 0x3F, 28 },
		       { 0x41, 0x42, 30 }, { 0x44, 0x47, 34 }, { 0x49, 0x4A, 32 }, { 0x4C, 0x50, 38 } };
	int with_mode = 0;
	for (int i = 0; i < DMT_SIZE; i++) {
		EXPECT_EQ(dmt_modes[i].dmt_id, (u32)i + 1);
		const fb_videomode *want = nullptr;
		for (const auto &r : ranges)
			if (dmt_modes[i].dmt_id >= r.first_id && dmt_modes[i].dmt_id <= r.last_id)
				want = &vesa_modes[r.first_vesa + dmt_modes[i].dmt_id - r.first_id];
		EXPECT_EQ(dmt_modes[i].mode, want) << "DMT " << i + 1;
		with_mode += want != nullptr;
	}
	EXPECT_EQ(with_mode, 43);

	/* Two-byte codes: (xres / 8 - 31), aspect, rate - 60. */
	EXPECT_EQ(dmt_modes[0x00].std_2byte_code, 0u);      /* 640x350@85 has none */
	EXPECT_EQ(dmt_modes[0x03].std_2byte_code, 0x3140u); /* 640x480@60, 4:3 */
	EXPECT_EQ(dmt_modes[0x0F].std_2byte_code, 0x6140u); /* 1024x768@60 */
	EXPECT_EQ(dmt_modes[0x22].std_2byte_code, 0x8180u); /* 1280x1024@60, 5:4 */
	EXPECT_EQ(dmt_modes[0x43].std_2byte_code, 0u);      /* 1920x1200@60 reduced blanking */
	EXPECT_EQ(dmt_modes[0x44].std_2byte_code, 0xD100u); /* 1920x1200@60, 16:10 */
	/* Three-byte codes: 1280x768@60 (15:9) and its reduced-blanking twin. */
	EXPECT_EQ(dmt_modes[0x16].cvt_3byte_code, 0x7F1C28u);
	EXPECT_EQ(dmt_modes[0x15].cvt_3byte_code, 0x7F1C21u);

	int filled = 0;
	for (int vic = 0; vic < CEA_MODEDB_SIZE; vic++)
		filled += cea_modes[vic].xres != 0;
	EXPECT_EQ(filled, 10);
	EXPECT_EQ(timing(cea_modes[5]), (Timing{ 1920, 1080, 60, 13763, 148, 88, 15, 2, 44, 5, 3, 1 }));
	EXPECT_EQ(cea_modes[2].xres, 0u);
}

fb_var_screeninfo var_of(const fb_videomode &m)
{
	fb_var_screeninfo var = {};
	fb_videomode_to_var(&var, &m);
	return var;
}

TEST(ModeConversion, VarToModeAndBack)
{
	fb_videomode m = modedb[11]; /* 1024x768@60 */
	m.vmode |= FB_VMODE_YWRAP_FLAG;
	fb_var_screeninfo var = {};
	var.bits_per_pixel = 32;
	var.xoffset = 5;
	var.rotate = 1;
	fb_videomode_to_var(&var, &m);
	EXPECT_EQ(var.xres_virtual, 1024u);
	EXPECT_EQ(var.yres_virtual, 768u);
	EXPECT_EQ(var.xoffset, 0u);
	EXPECT_EQ(var.vmode, 0u); /* only the low byte */
	EXPECT_EQ(var.bits_per_pixel, 32u); /* untouched */
	EXPECT_EQ(var.rotate, 1u);

	fb_videomode back;
	memset(&back, 0x5a, sizeof(back));
	var.vmode = FB_VMODE_YWRAP_FLAG;
	fb_var_to_videomode(&back, &var);
	EXPECT_EQ(back.name, nullptr);
	EXPECT_EQ(back.flag, FB_MODE_FROM_VAR);
	EXPECT_EQ(back.vmode, 0u);
	/* 10^9 / 15384 = 65002, x 1000, / 1344 / 806 = 60 */
	EXPECT_EQ(back.refresh, 60u);
	EXPECT_TRUE(fb_mode_is_equal(&back, &modedb[11]));

	/* Interlaced: half the lines per field, twice the rate. */
	fb_var_screeninfo il = var_of(modedb[3]);
	il.vmode = FB_VMODE_INTERLACED;
	fb_var_to_videomode(&back, &il);
	EXPECT_EQ(back.refresh, 87u);

	var.pixclock = 0;
	fb_var_to_videomode(&back, &var);
	EXPECT_EQ(back.refresh, 0u);

	/* No size at all: no rate, and no division by zero. */
	fb_var_screeninfo empty = {};
	empty.pixclock = 10000;
	fb_var_to_videomode(&back, &empty);
	EXPECT_EQ(back.refresh, 0u);
}

TEST(ModeConversion, EqualityIgnoresNameRefreshAndFlag)
{
	fb_videomode a = modedb[1], b = modedb[1];
	b.name = "x";
	b.refresh = 99;
	b.flag = FB_MODE_VESA;
	EXPECT_TRUE(fb_mode_is_equal(&a, &b));
	u32 fb_videomode::*fields[] = { &fb_videomode::xres,         &fb_videomode::yres,
					&fb_videomode::pixclock,     &fb_videomode::left_margin,
					&fb_videomode::right_margin, &fb_videomode::upper_margin,
					&fb_videomode::lower_margin, &fb_videomode::hsync_len,
					&fb_videomode::vsync_len,    &fb_videomode::sync,
					&fb_videomode::vmode };
	for (auto f : fields) {
		fb_videomode c = a;
		c.*f += 1;
		EXPECT_FALSE(fb_mode_is_equal(&a, &c));
	}
}

/* A mode list owned by the test. */
class ModeList : public ::testing::Test {
protected:
	void SetUp() override { INIT_LIST_HEAD(&head); }
	void TearDown() override
	{
		fb_destroy_modelist(&head);
		EXPECT_TRUE(list_empty(&head));
		EXPECT_EQ(slab_host_live_objects(), live_before);
	}
	std::vector<Timing> contents()
	{
		std::vector<Timing> v;
		for (list_head *p = head.next; p != &head; p = p->next)
			v.push_back(timing(container_of(p, fb_modelist, list)->mode));
		return v;
	}
	const fb_videomode *add(u32 xres, u32 yres, u32 refresh, u32 flag = 0)
	{
		fb_videomode m = {};
		m.xres = xres;
		m.yres = yres;
		m.refresh = refresh;
		m.pixclock = 10000 + refresh; /* distinct timings for distinct rates */
		m.flag = flag;
		EXPECT_EQ(fb_add_videomode(&m, &head), 0);
		return &container_of(head.next, fb_modelist, list)->mode;
	}
	list_head head;
	long live_before = slab_host_live_objects();
};

TEST_F(ModeList, AddMergesEqualModesAndInsertsAtFront)
{
	EXPECT_EQ(fb_add_videomode(&modedb[1], &head), 0);
	fb_videomode other_rate = modedb[1];
	other_rate.refresh = 75;
	EXPECT_EQ(fb_add_videomode(&other_rate, &head), 0);
	EXPECT_EQ(contents().size(), 1u);
	EXPECT_EQ(fb_add_videomode(&modedb[0], &head), 0);
	ASSERT_EQ(contents().size(), 2u);
	EXPECT_EQ(contents()[0], timing(modedb[0]));

	SlabHostFailAfter fail(0);
	EXPECT_EQ(fb_add_videomode(&modedb[2], &head), -ENOMEM);
	EXPECT_EQ(contents().size(), 2u);
}

TEST_F(ModeList, ArrayBecomesReversedListAndDeleteRemovesEveryCopy)
{
	const fb_videomode db[] = { modedb[0], modedb[1], modedb[0], modedb[2] };
	fb_videomode_to_modelist(db, 4, &head);
	EXPECT_EQ(contents(), (std::vector<Timing>{ timing(modedb[2]), timing(modedb[1]),
						   timing(modedb[0]) }));
	fb_delete_videomode(&modedb[1], &head);
	EXPECT_EQ(contents(), (std::vector<Timing>{ timing(modedb[2]), timing(modedb[0]) }));

	fb_var_screeninfo var = var_of(modedb[0]);
	const fb_videomode *m = fb_match_mode(&var, &head);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(timing(*m), timing(modedb[0]));
	var.pixclock++;
	EXPECT_EQ(fb_match_mode(&var, &head), nullptr);

	/* A failed allocation stops the copy where it is. */
	fb_destroy_modelist(&head);
	SlabHostFailAfter fail(1);
	fb_videomode_to_modelist(db, 4, &head);
	EXPECT_EQ(contents().size(), 1u);
}

TEST_F(ModeList, BestModeNearestModeAndBestDisplay)
{
	const fb_videomode *m800_60 = add(800, 600, 60);
	const fb_videomode *m1024_60 = add(1024, 768, 60);
	const fb_videomode *m1024_75 = add(1024, 768, 75);
	const fb_videomode *m1024_70 = add(1024, 768, 70);
	const fb_videomode *m1280 = add(1280, 1024, 60);

	fb_var_screeninfo var = {};
	var.xres = 900;
	var.yres = 700;
	EXPECT_EQ(fb_find_best_mode(&var, &head), m1024_75); /* highest rate among equals */
	var.xres = 800;
	var.yres = 600;
	EXPECT_EQ(fb_find_best_mode(&var, &head), m800_60);
	var.xres = 2000;
	EXPECT_EQ(fb_find_best_mode(&var, &head), nullptr);

	fb_videomode want = {};
	want.xres = 1000;
	want.yres = 760;
	want.refresh = 72;
	EXPECT_EQ(fb_find_nearest_mode(&want, &head), m1024_70); /* |72-70| < |72-75| */
	want.refresh = 65;
	/* 60 and 70 equally near: the earlier one in list order (70 was added last, so it is first). */
	EXPECT_EQ(fb_find_nearest_mode(&want, &head), m1024_70);
	(void)m1024_60;

	fb_monspecs specs = {};
	/* No preferred mode, no size: the list's first mode. */
	EXPECT_EQ(fb_find_best_display(&specs, &head), m1280);
	/* 36 x 27 cm at 72 dpi is 1020 x 765. */
	specs.max_x = 36;
	specs.max_y = 27;
	EXPECT_EQ(fb_find_best_display(&specs, &head), m1024_75);
	const fb_videomode *pref = add(640, 480, 60, FB_MODE_FIRST);
	specs.misc = FB_MISC_1ST_DETAIL;
	EXPECT_EQ(fb_find_best_display(&specs, &head), pref);
	specs.misc = 0;
	specs.max_x = 100; /* larger than every mode */
	EXPECT_EQ(fb_find_best_display(&specs, &head), pref);

	list_head uninit = { nullptr, nullptr };
	EXPECT_EQ(fb_find_best_display(&specs, &uninit), nullptr);
	list_head empty;
	INIT_LIST_HEAD(&empty);
	EXPECT_EQ(fb_find_best_display(&specs, &empty), nullptr);
}

/* A driver that accepts what its predicate says, counting the test flag it sees. */
struct FakeDriver {
	static bool (*accept)(const fb_var_screeninfo *);
	static int calls_with_test;
	static int check_var(fb_var_screeninfo *var, fb_info *)
	{
		if (var->activate & FB_ACT_TEST)
			calls_with_test++;
		return accept(var) ? 0 : -EINVAL;
	}
};
bool (*FakeDriver::accept)(const fb_var_screeninfo *);
int FakeDriver::calls_with_test;

class FindMode : public ::testing::Test {
protected:
	void SetUp() override
	{
		ops.fb_check_var = FakeDriver::check_var;
		info.fbops = &ops;
		FakeDriver::accept = [](const fb_var_screeninfo *) { return true; };
		FakeDriver::calls_with_test = 0;
		fb_mode_option = nullptr;
		host_log_reset();
	}
	int find(const char *opt, const fb_videomode *db = nullptr, unsigned dbsize = 0,
		 const fb_videomode *def = nullptr, unsigned bpp = 0)
	{
		var = {};
		return fb_find_mode(&var, &info, opt, db, dbsize, def, bpp);
	}
	bool var_is(const fb_videomode &m)
	{
		fb_videomode got;
		fb_var_to_videomode(&got, &var);
		return fb_mode_is_equal(&got, &m) && var.xres_virtual == m.xres &&
		       var.yres_virtual == m.yres && var.vmode == m.vmode;
	}
	fb_ops ops = {};
	fb_info info = {};
	fb_var_screeninfo var = {};
};

TEST_F(FindMode, ResultsOfTheDefaultDatabase)
{
	EXPECT_EQ(find("1024x768@60"), 1);
	EXPECT_TRUE(var_is(modedb[11]));
	EXPECT_EQ(var.bits_per_pixel, 8u);
	EXPECT_EQ(var.activate & FB_ACT_TEST, 0u);
	EXPECT_GT(FakeDriver::calls_with_test, 0);

	/* 60 and 70 are equally near 65: the earlier entry. */
	EXPECT_EQ(find("1024x768@65"), 2);
	EXPECT_TRUE(var_is(modedb[11]));

	/* No rate: the one nearest 60. */
	EXPECT_EQ(find("1280x1024-16"), 1);
	EXPECT_TRUE(var_is(modedb[20])); /* 61 Hz */
	EXPECT_EQ(var.bits_per_pixel, 16u);

	/* Interlaced and double-scanned modes keep their vmode. */
	EXPECT_EQ(find("320x200"), 1);
	EXPECT_EQ(var.vmode, (u32)FB_VMODE_DOUBLE);

	/* No string and no global one: the default mode at the default depth. */
	EXPECT_EQ(find(nullptr, nullptr, 0, nullptr, 24), 3);
	EXPECT_TRUE(var_is(modedb[0]));
	EXPECT_EQ(var.bits_per_pixel, 24u);

	/* The global mode string stands in for a missing one. */
	fb_mode_option = "800x600@72";
	EXPECT_EQ(find(nullptr), 1);
	EXPECT_TRUE(var_is(modedb[10]));
}

TEST_F(FindMode, NearestLargerWhenTheSizeIsRefused)
{
	FakeDriver::accept = [](const fb_var_screeninfo *v) { return v->xres != 800; };
	EXPECT_EQ(find("800x600-16"), 5);
	/* Distance 224 + 168: 1024x768 beats 1152x864 and every smaller mode. */
	EXPECT_EQ(var.xres, 1024u);
	EXPECT_EQ(var.yres, 768u);
	EXPECT_EQ(var.bits_per_pixel, 16u);

	/* Nothing within twice the size: the default. */
	EXPECT_EQ(find("100x50"), 3);
}

TEST_F(FindMode, DefaultThenFirstUsableThenNothing)
{
	FakeDriver::accept = [](const fb_var_screeninfo *v) { return v->xres != 640; };
	EXPECT_EQ(find("bogus"), 4); /* default 640x400 refused, first usable row is 800x600@56 */
	EXPECT_TRUE(var_is(modedb[2]));

	FakeDriver::accept = [](const fb_var_screeninfo *) { return false; };
	EXPECT_EQ(find("1024x768"), 0);

	/* A driver without a check accepts anything. */
	ops.fb_check_var = nullptr;
	EXPECT_EQ(find("1024x768@70"), 1);
	EXPECT_TRUE(var_is(modedb[15]));
}

TEST_F(FindMode, OwnDatabaseNamesAndMonitorLimits)
{
	fb_videomode db[3] = { modedb[1], modedb[11], modedb[24] };
	db[0].name = "vga";
	db[1].name = "xga";
	db[2].name = "xga";
	EXPECT_EQ(find("xga", db, 3), 1);
	EXPECT_TRUE(var_is(db[1])); /* 60 Hz, nearest the default target */
	EXPECT_EQ(find("xg", db, 3), 3); /* a name must match in full */

	/* Known monitor limits with the driver's own database: the fastest rate. */
	info.monspecs.vfmin = 50;
	info.monspecs.vfmax = 90;
	info.monspecs.hfmin = 30000;
	info.monspecs.hfmax = 70000;
	info.monspecs.dclkmax = 100000000;
	EXPECT_EQ(find("xga", db, 3), 1);
	EXPECT_TRUE(var_is(db[2])); /* 85 Hz */
	/* ... but not with the default database. */
	EXPECT_EQ(find("1024x768"), 1);
	EXPECT_TRUE(var_is(modedb[11]));
}

TEST_F(FindMode, StringGrammar)
{
	const struct {
		const char *opt;
		int want;
		unsigned xres, yres, bpp;
	} cases[] = {
		{ "1024x768-16@75", 2, 1024, 768, 16 },  /* no 75 Hz row: nearest rate */
		{ "640x480-32@60", 1, 640, 480, 32 },
		{ "640x480@60-32", 3, 640, 400, 8 },     /* depth after rate: the scan stops */
		{ "640x480x3", 3, 640, 400, 8 },         /* second x */
		{ "640y480", 3, 640, 400, 8 },
		{ "x480", 5, 640, 480, 8 },              /* xres 0: the nearest larger */
		{ "1024x768M@60", 1, 1024, 768, 8 },     /* coordinated timings */
		{ "800x600MR", 1, 800, 600, 8 },
		{ "1024x768R@60", 1, 1024, 768, 8 },     /* R without M: the database row */
	};
	for (const auto &c : cases) {
		EXPECT_EQ(find(c.opt), c.want) << c.opt;
		EXPECT_EQ(var.xres, c.xres) << c.opt;
		EXPECT_EQ(var.yres, c.yres) << c.opt;
		EXPECT_EQ(var.bits_per_pixel, c.bpp) << c.opt;
	}

	/* M computes timings that no database row has; without M the row is taken. */
	EXPECT_EQ(find("1024x768M@60"), 1);
	EXPECT_FALSE(var_is(modedb[11]));
	EXPECT_EQ(var.sync, (u32)FB_SYNC_VERT_HIGH_ACT);
	EXPECT_EQ(find("1024x768MR@60"), 1);
	EXPECT_EQ(var.sync, (u32)FB_SYNC_HOR_HIGH_ACT);
	EXPECT_EQ(find("1920x1080M@60i"), 1);
	EXPECT_EQ(var.vmode, (u32)FB_VMODE_INTERLACED);
	/* A coordinated mode the driver refuses falls back to the database. */
	FakeDriver::accept = [](const fb_var_screeninfo *v) { return v->sync == 0; };
	EXPECT_EQ(find("1024x768M@60"), 1);
	EXPECT_TRUE(var_is(modedb[11]));
}

std::vector<std::string> info_lines()
{
	std::vector<std::string> v;
	for (const auto &l : host_log().lines())
		v.push_back(l.text);
	return v;
}

TEST(CoordinatedTimings, StandardModes)
{
	const struct {
		u32 xres, yres, refresh;
		bool rb, interlace;
		u32 vsync;
		const char *name;
	} cases[] = {
		{ 1024, 768, 60, false, false, 4, "fbcvt: 1024x768@60: CVT Name - .786M3" },
		{ 1280, 1024, 60, true, false, 7, "fbcvt: 1280x1024@60: CVT Name - 1.310M4-R" },
		{ 1920, 1080, 60, false, false, 5, "fbcvt: 1920x1080@60: CVT Name - 2.073M9" },
		{ 1680, 1050, 60, true, false, 6, "fbcvt: 1680x1050@60: CVT Name - 1.764MA-R" },
		{ 1280, 768, 60, false, false, 7, "fbcvt: 1280x768@60: CVT Name - .983M9" },
		{ 1920, 1080, 50, false, true, 5, "fbcvt: 1920x1080@50: CVT Name - 1.036M9" },
	};
	for (const auto &c : cases) {
		host_log_reset();
		fb_videomode m = {};
		m.xres = c.xres;
		m.yres = c.yres;
		m.refresh = c.refresh;
		m.vmode = c.interlace ? FB_VMODE_INTERLACED : 0;
		m.sync = FB_SYNC_EXT;
		ASSERT_EQ(fb_find_mode_cvt(&m, 0, c.rb), 0) << c.name;
		EXPECT_EQ(info_lines(), std::vector<std::string>{ c.name });
		EXPECT_EQ(m.vsync_len, c.vsync) << c.name;
		EXPECT_EQ(m.refresh, c.interlace ? 2 * c.refresh : c.refresh);
		u32 hblank = m.left_margin + m.right_margin + m.hsync_len;
		EXPECT_EQ(hblank % 16, 0u) << c.name;
		EXPECT_EQ(m.hsync_len % 8, 0u) << c.name;
		EXPECT_EQ(m.sync, FB_SYNC_EXT | (c.rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT));
		if (c.rb) {
			EXPECT_EQ(hblank, 160u);
			EXPECT_EQ(m.hsync_len, 32u);
		}
		fb_videomode check = m;
		check.refresh = c.refresh;
		check.vmode = 0; /* the frame rate from the field's lines */
		if (!c.interlace)
			expect_consistent(check);
	}

	/* The published figures of 1024x768@60: 63.5 MHz, 1328 x 798, porches 48/104/152 and 3/4/23. */
	fb_videomode m = {};
	m.xres = 1024;
	m.yres = 768;
	m.refresh = 60;
	ASSERT_EQ(fb_find_mode_cvt(&m, 0, 0), 0);
	EXPECT_EQ(timing(m), (Timing{ 1024, 768, 60, 1000000000u / 63500, 152, 48, 23, 3, 104, 4, 2, 0 }));
}

TEST(CoordinatedTimings, NonStandardAndInvalid)
{
	host_log_reset();
	fb_videomode m = {};
	m.xres = 1366;
	m.yres = 768;
	m.refresh = 75;
	ASSERT_EQ(fb_find_mode_cvt(&m, 1, 1), 0);
	EXPECT_EQ(info_lines(), (std::vector<std::string>{
					"fbcvt: Refresh rate not CVT standard",
					"fbcvt: 60Hz refresh rate advised for reduced blanking",
					"fbcvt: Aspect ratio not CVT standard",
					"fbcvt: 1360x768@75: CVT Name - Not a CVT standard - 1.044 Mega Pixel Image",
				}));
	EXPECT_EQ(m.vsync_len, 10u);
	EXPECT_EQ(m.xres, 1366u); /* the caller's size stays */
	/* Margins of 1.8 %: 24 pixels (a multiple of 8) and 13 lines on each side. */
	EXPECT_EQ(m.lower_margin, 3u + 13);

	const struct {
		u32 xres, yres, refresh;
	} bad[] = { { 0, 768, 60 }, { 1024, 0, 60 }, { 1024, 768, 0 },
		    { 1024, 100000000, 60 } /* no time left per line */,
		    { 8, 8, 1 } /* no whole kHz of clock */ };
	for (const auto &b : bad) {
		host_log_reset();
		fb_videomode z = {};
		z.xres = b.xres;
		z.yres = b.yres;
		z.refresh = b.refresh;
		fb_videomode before = z;
		EXPECT_EQ(fb_find_mode_cvt(&z, 0, 0), 1) << b.xres << "x" << b.yres << "@" << b.refresh;
		EXPECT_EQ(timing(z), timing(before));
		auto lines = info_lines();
		EXPECT_NE(std::find(lines.begin(), lines.end(), "fbcvt: Invalid input parameters"),
			  lines.end());
	}

	/* Wide modes keep an exact clock: 4096 x 2160 needs more than 32 bits on the way. */
	fb_videomode wide = {};
	wide.xres = 4096;
	wide.yres = 2160;
	wide.refresh = 60;
	ASSERT_EQ(fb_find_mode_cvt(&wide, 0, 0), 0);
	fb_videomode check = wide;
	expect_consistent(check);
}

class VideoOption : public ::testing::Test {
protected:
	void SetUp() override { reset(); }
	void TearDown() override { reset(); }
	static void reset()
	{
		for (auto &slot : video_options)
			slot = nullptr;
		fb_mode_option = nullptr;
		ofonly = 0;
	}
	/* Values as they stay on the command line. */
	char *value(const char *s)
	{
		store.emplace_back(s);
		return store.back().data();
	}
	std::string opts(const char *name, int *ret = nullptr)
	{
		char *o = reinterpret_cast<char *>(1);
		int r = fb_get_options(name, &o);
		if (ret)
			*ret = r;
		if (!o)
			return "(null)";
		std::string s = o;
		if (fb_mode_option && o != fb_mode_option && !strcmp(o, fb_mode_option))
			kfree(o); /* a copy */
		return s;
	}
	std::list<std::string> store;
};

TEST_F(VideoOption, DriverEntriesAndTheGlobalMode)
{
	EXPECT_EQ(video_setup(value("vesafb:ypan")), 1);
	EXPECT_EQ(video_setup(value("vesafb:redraw")), 1);
	EXPECT_EQ(video_setup(value("efifb:off")), 1);
	EXPECT_EQ(video_setup(value("")), 1);
	int ret;
	EXPECT_EQ(opts("vesafb", &ret), "redraw");
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(opts("efifb", &ret), "off");
	EXPECT_EQ(ret, 1);
	EXPECT_EQ(opts("vesa", &ret), "(null)"); /* a prefix of a name is not the name */
	EXPECT_EQ(opts("uvesafb"), "(null)");

	EXPECT_EQ(video_setup(value("1024x768")), 1);
	EXPECT_EQ(opts("uvesafb", &ret), "1024x768");
	EXPECT_EQ(ret, 0);
	/* Without a place to put it, nothing is copied. */
	EXPECT_EQ(fb_get_options("uvesafb", nullptr), 0);
	EXPECT_EQ(fb_get_options("efifb", nullptr), 1);
}

TEST_F(VideoOption, OfonlyAndFullSlots)
{
	video_setup(value("offb:x"));
	video_setup(value("vesafb:y"));
	video_setup(value("ofonly"));
	int ret;
	EXPECT_EQ(opts("vesafb", &ret), "(null)");
	EXPECT_EQ(ret, 1);
	EXPECT_EQ(opts("offb", &ret), "x");
	EXPECT_EQ(ret, 0);

	reset();
	for (int i = 0; i < FB_MAX_CMDLINE_OPTIONS; i++)
		video_setup(value(("d" + std::to_string(i) + ":v").c_str()));
	video_setup(value("late:v"));
	EXPECT_EQ(opts("d31"), "v");
	EXPECT_EQ(opts("late"), "(null)");
}

} // namespace
