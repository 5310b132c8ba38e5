/*
 * The frame-buffer core on made-up frame buffers in system memory: the
 * slot table and its limit, firmware frame buffers replaced by a driver
 * for their memory, mode setting, panning and blanking with the events
 * they announce, a vetoed unbind, and colour maps.
 */
#include <varno/ktest.h>
#include <varno/fb.h>
#include <varno/console.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>

namespace {

/* What the made-up driver was asked. */
struct FakeState {
	int check_calls;
	int set_par_calls;
	int set_par_result;
	int blank_level;
	int blank_result;
	int pan_calls;
	int destroyed;
	unsigned int setcolreg_limit; /* indexes at or above are refused */
	u16 red[256];
};

constinit FakeState fake;

int fake_check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
	fake.check_calls++;
	/* Rounds the width up to a multiple of 8. */
	var->xres = (var->xres + 7) & ~7U;
	if (var->xres_virtual < var->xres)
		var->xres_virtual = var->xres;
	if (var->yres_virtual < var->yres)
		var->yres_virtual = var->yres;
	return var->xres > 4096 ? -EINVAL : 0;
}

int fake_set_par(struct fb_info *info)
{
	fake.set_par_calls++;
	return fake.set_par_result;
}

int fake_blank(int blank, struct fb_info *info)
{
	fake.blank_level = blank;
	return fake.blank_result;
}

int fake_pan(struct fb_var_screeninfo *var, struct fb_info *info)
{
	fake.pan_calls++;
	return 0;
}

int fake_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
		   struct fb_info *info)
{
	if (regno >= fake.setcolreg_limit)
		return 1;
	fake.red[regno] = (u16)red;
	return 0;
}

void fake_destroy(struct fb_info *info)
{
	fake.destroyed++;
	fb_dealloc_cmap(&info->cmap);
	kfree(info->screen_buffer);
	framebuffer_release(info);
}

constinit const struct fb_ops fake_ops = {
	.owner = nullptr,
	.fb_check_var = fake_check_var,
	.fb_set_par = fake_set_par,
	.fb_setcolreg = fake_setcolreg,
	.fb_blank = fake_blank,
	.fb_pan_display = fake_pan,
	.fb_fillrect = sys_fillrect,
	.fb_copyarea = sys_copyarea,
	.fb_imageblit = sys_imageblit,
	.fb_destroy = fake_destroy,
};

constexpr u32 W = 64, H = 32;

struct fb_info *fake_alloc(const char *id, bool firmware, u64 aper_base, u64 aper_size)
{
	struct fb_info *info = framebuffer_alloc(0, nullptr);
	if (!info)
		return nullptr;
	info->screen_buffer = static_cast<char *>(kzalloc(W * H * 4, GFP_KERNEL));
	info->apertures = alloc_apertures(1);
	if (!info->screen_buffer || !info->apertures) {
		kfree(info->screen_buffer);
		framebuffer_release(info);
		return nullptr;
	}
	info->apertures->ranges[0].base = aper_base;
	info->apertures->ranges[0].size = aper_size;
	info->fbops = &fake_ops;
	info->flags = FB_INFO_VIRTUAL | (firmware ? FB_INFO_FIRMWARE : 0);
	strscpy(info->fix.id, id, sizeof(info->fix.id));
	info->fix.type = FB_TYPE_PACKED_PIXELS;
	info->fix.visual = FB_VISUAL_PSEUDOCOLOR;
	info->fix.line_length = W * 4;
	info->fix.smem_len = W * H * 4;
	info->fix.ypanstep = 1;
	info->var.xres = info->var.xres_virtual = W;
	info->var.yres = H / 2;
	info->var.yres_virtual = H;
	info->var.bits_per_pixel = 32;
	info->var.pixclock = 40000;
	if (fb_alloc_cmap(&info->cmap, 16, 0)) {
		kfree(info->screen_buffer);
		framebuffer_release(info);
		return nullptr;
	}
	return info;
}

bool is_registered(struct fb_info *info)
{
	for (int i = 0; i < FB_MAX; i++)
		if (registered_fb[i] == info)
			return true;
	return false;
}

/* A listener that records events and can veto unbinding. */
struct Listener {
	struct notifier_block nb;
	int counts[18];
	int last_blank;
	int unbind_answer;
	int early_blank_answer;
};

constinit Listener listener;

int listen(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *ev = static_cast<struct fb_event *>(data);
	if (event < 18)
		listener.counts[event]++;
	if (event == FB_NOTIFY_BLANK || event == FB_NOTIFY_EARLY_BLANK || event == FB_NOTIFY_REVERT_EARLY_BLANK)
		listener.last_blank = *static_cast<int *>(ev->data);
	if (event == FB_NOTIFY_UNBIND)
		return listener.unbind_answer;
	if (event == FB_NOTIFY_EARLY_BLANK)
		return listener.early_blank_answer;
	return 0;
}

void listener_start(void)
{
	memset(&listener, 0, sizeof(listener));
	listener.nb.notifier_call = listen;
	fb_register_client(&listener.nb);
}

void listener_stop(void)
{
	fb_unregister_client(&listener.nb);
}

/* Slots run out at 32: the next registration fails and changes nothing. */
void slot_limit(struct ktest *t)
{
	struct fb_info *mine[FB_MAX] = {};
	int n = 0, err = 0;
	memset(&fake, 0, sizeof(fake));
	while (n < FB_MAX) {
		struct fb_info *info = fake_alloc("fake", false, 0, 0);
		KTEST_ASSERT(t, info);
		err = register_framebuffer(info);
		if (err) {
			fake_destroy(info);
			break;
		}
		KTEST_EXPECT(t, registered_fb[info->node] == info);
		mine[n++] = info;
	}
	KTEST_EXPECT_EQ(t, num_registered_fb, FB_MAX);
	struct fb_info *extra = fake_alloc("extra", false, 0, 0);
	KTEST_ASSERT(t, extra);
	KTEST_EXPECT_EQ(t, register_framebuffer(extra), -ENXIO);
	KTEST_EXPECT_EQ(t, num_registered_fb, FB_MAX);
	KTEST_EXPECT(t, !is_registered(extra));
	fake_destroy(extra);
	fake.destroyed = 0;
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, unregister_framebuffer(mine[i]), 0);
	/* The registration's reference was the last: every one is freed. */
	KTEST_EXPECT_EQ(t, fake.destroyed, n);
}

/* A driver for the memory of a firmware frame buffer replaces it. */
void conflicts(struct ktest *t)
{
	constexpr u64 BASE = 0xe0000000, SIZE = 0x1000000;
	struct Case {
		u64 fw_base;
		bool firmware;
		bool primary;
		bool removed;
	} cases[] = {
		{ BASE, true, false, true },		/* same base */
		{ BASE + 0x1000, true, false, true },	/* inside the new range */
		{ BASE + SIZE, true, false, false },	/* just past it */
		{ BASE - 0x1000, true, false, false },	/* starts below it */
		{ BASE, false, false, false },		/* not a firmware frame buffer */
		{ 0xA0000, true, true, true },		/* the VGA window, for the primary display */
		{ 0xA0000, true, false, false },
	};
	struct apertures_struct *hw = alloc_apertures(1);
	KTEST_ASSERT(t, hw);
	hw->ranges[0].base = BASE;
	hw->ranges[0].size = SIZE;
	for (const Case &c : cases) {
		memset(&fake, 0, sizeof(fake));
		struct fb_info *fw = fake_alloc("firmware", c.firmware, c.fw_base, 0x10000);
		KTEST_ASSERT(t, fw);
		KTEST_ASSERT(t, register_framebuffer(fw) == 0);
		KTEST_EXPECT_EQ(t, remove_conflicting_framebuffers(hw, "real", c.primary), 0);
		KTEST_EXPECT_EQ(t, is_registered(fw), !c.removed);
		KTEST_EXPECT_EQ(t, fake.destroyed, c.removed ? 1 : 0);
		if (!c.removed)
			unregister_framebuffer(fw);
	}
	kfree(hw);
}

void set_var(struct ktest *t)
{
	memset(&fake, 0, sizeof(fake));
	fake.setcolreg_limit = 256;
	struct fb_info *info = fake_alloc("fake", false, 0, 0);
	KTEST_ASSERT(t, info);
	KTEST_ASSERT(t, register_framebuffer(info) == 0);
	listener_start();
	console_lock();
	lock_fb_info(info);

	/* The current mode again, not forced: nothing is asked. */
	struct fb_var_screeninfo var = info->var;
	KTEST_EXPECT_EQ(t, fb_set_var(info, &var), 0);
	KTEST_EXPECT_EQ(t, fake.check_calls, 0);

	/* A test only checks, and hands back the adjusted request. */
	var.xres = 41;
	var.activate = FB_ACT_TEST;
	KTEST_EXPECT_EQ(t, fb_set_var(info, &var), 0);
	KTEST_EXPECT_EQ(t, fake.check_calls, 1);
	KTEST_EXPECT_EQ(t, fake.set_par_calls, 0);
	KTEST_EXPECT_EQ(t, var.xres, 48);
	KTEST_EXPECT_EQ(t, info->var.xres, W);

	/* The driver refuses the mode: the old one stays. */
	var.activate = FB_ACT_NOW;
	fake.set_par_result = -EIO;
	KTEST_EXPECT_EQ(t, fb_set_var(info, &var), -EIO);
	KTEST_EXPECT_EQ(t, info->var.xres, W);

	/* Applied for a user: the change is announced with the new mode. */
	fake.set_par_result = 0;
	info->flags |= FB_INFO_USEREVENT;
	KTEST_EXPECT_EQ(t, fb_set_var(info, &var), 0);
	KTEST_EXPECT_EQ(t, info->var.xres, 48);
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_MODE_CHANGE], 1);
	KTEST_EXPECT(t, !(info->flags & FB_INFO_USEREVENT));

	/* The current mode is never deleted. */
	var = info->var;
	var.activate = FB_ACT_INV_MODE;
	KTEST_EXPECT_EQ(t, fb_set_var(info, &var), -EINVAL);

	/* Validation errors come back; a driver without fb_check_var keeps its mode. */
	var = info->var;
	var.xres = 5000;
	var.activate = FB_ACT_NOW;
	KTEST_EXPECT_EQ(t, fb_set_var(info, &var), -EINVAL);

	unlock_fb_info(info);
	console_unlock();
	listener_stop();
	unregister_framebuffer(info);
}

void pan(struct ktest *t)
{
	memset(&fake, 0, sizeof(fake));
	struct fb_info *info = fake_alloc("fake", false, 0, 0);
	KTEST_ASSERT(t, info);
	KTEST_ASSERT(t, register_framebuffer(info) == 0);
	struct Case {
		u32 xoffset, yoffset, vmode;
		u16 ypanstep, ywrapstep;
		int result;
	} cases[] = {
		{ 0, H / 2, 0, 1, 0, 0 },			/* to the bottom */
		{ 0, H / 2 + 1, 0, 1, 0, -EINVAL },		/* past it */
		{ 0, 3, 0, 2, 0, -EINVAL },			/* not a multiple of the step */
		{ 0, 4, 0, 2, 0, 0 },
		{ 0, 3, 0, 0, 0, -EINVAL },			/* no vertical panning */
		{ 1, 0, 0, 1, 0, -EINVAL },			/* no horizontal panning */
		{ 0, H - 1, FB_VMODE_YWRAP_FLAG, 1, 1, 0 },	/* wrapping reaches the end */
		{ 0, 1, FB_VMODE_YWRAP_FLAG, 1, 0, -EINVAL },	/* no wrapping */
	};
	console_lock();
	lock_fb_info(info);
	for (const Case &c : cases) {
		info->fix.ypanstep = c.ypanstep;
		info->fix.ywrapstep = c.ywrapstep;
		struct fb_var_screeninfo var = info->var;
		var.xoffset = c.xoffset;
		var.yoffset = c.yoffset;
		var.vmode = c.vmode;
		int calls = fake.pan_calls;
		KTEST_EXPECT_EQ(t, fb_pan_display(info, &var), c.result);
		KTEST_EXPECT_EQ(t, fake.pan_calls, calls + (c.result ? 0 : 1));
		if (!c.result) {
			KTEST_EXPECT_EQ(t, info->var.yoffset, c.yoffset);
			KTEST_EXPECT_EQ(t, !!(info->var.vmode & FB_VMODE_YWRAP_FLAG), !!c.vmode);
		}
	}
	unlock_fb_info(info);
	console_unlock();
	unregister_framebuffer(info);
}

void blank(struct ktest *t)
{
	memset(&fake, 0, sizeof(fake));
	struct fb_info *info = fake_alloc("fake", false, 0, 0);
	KTEST_ASSERT(t, info);
	KTEST_ASSERT(t, register_framebuffer(info) == 0);
	listener_start();
	console_lock();
	lock_fb_info(info);

	/* Levels above power-down are power-down. */
	KTEST_EXPECT_EQ(t, fb_blank(info, 7), 0);
	KTEST_EXPECT_EQ(t, fake.blank_level, FB_BLANK_POWERDOWN);
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_EARLY_BLANK], 1);
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_BLANK], 1);
	KTEST_EXPECT_EQ(t, listener.last_blank, FB_BLANK_POWERDOWN);

	/* A failing driver: the early event is taken back, unless it was refused. */
	fake.blank_result = -EIO;
	KTEST_EXPECT_EQ(t, fb_blank(info, FB_BLANK_NORMAL), -EIO);
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_REVERT_EARLY_BLANK], 1);
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_BLANK], 1);
	listener.early_blank_answer = 1;
	KTEST_EXPECT_EQ(t, fb_blank(info, FB_BLANK_NORMAL), -EIO);
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_REVERT_EARLY_BLANK], 1);

	unlock_fb_info(info);
	console_unlock();
	listener_stop();
	unregister_framebuffer(info);
}

/* An unbind a listener refuses leaves the frame buffer registered and working. */
void unbind_veto(struct ktest *t)
{
	memset(&fake, 0, sizeof(fake));
	struct fb_info *info = fake_alloc("fake", false, 0, 0);
	KTEST_ASSERT(t, info);
	KTEST_ASSERT(t, register_framebuffer(info) == 0);
	listener_start();
	listener.unbind_answer = 1;
	KTEST_EXPECT_EQ(t, unregister_framebuffer(info), -EINVAL);
	KTEST_EXPECT(t, is_registered(info));
	KTEST_EXPECT_EQ(t, fake.destroyed, 0);
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_UNREGISTERED], 0);

	/* A reference held elsewhere (an open file) keeps it alive past unregistration. */
	struct fb_info *ref = get_fb_info(info->node);
	KTEST_EXPECT(t, ref == info);
	listener.unbind_answer = 0;
	KTEST_EXPECT_EQ(t, unregister_framebuffer(info), 0);
	KTEST_EXPECT(t, !is_registered(info));
	KTEST_EXPECT_EQ(t, listener.counts[FB_NOTIFY_UNREGISTERED], 1);
	KTEST_EXPECT_EQ(t, fake.destroyed, 0);
	/* A second unregistration is refused. */
	KTEST_EXPECT_EQ(t, unregister_framebuffer(info), -EINVAL);
	put_fb_info(ref);
	KTEST_EXPECT_EQ(t, fake.destroyed, 1);
	listener_stop();
}

void cmaps(struct ktest *t)
{
	/* Overlap copies between index ranges. */
	struct Case {
		u32 from_start, from_len, to_start, to_len;
		int result;
		u32 to_first, count; /* destination entries written, from the source's first overlap */
	} cases[] = {
		{ 0, 16, 8, 16, 0, 0, 8 },	/* source 8..15 into destination 0..7 */
		{ 8, 16, 0, 16, 0, 8, 8 },	/* source 8..15 into destination 8..15 */
		{ 0, 4, 4, 4, -EINVAL, 0, 0 },	/* no overlap */
		{ 4, 4, 0, 4, -EINVAL, 0, 0 },
		{ 2, 4, 0, 16, 0, 2, 4 },
	};
	for (const Case &c : cases) {
		struct fb_cmap from = {}, to = {};
		KTEST_ASSERT(t, fb_alloc_cmap(&from, (int)c.from_len, 1) == 0);
		KTEST_ASSERT(t, fb_alloc_cmap(&to, (int)c.to_len, 1) == 0);
		from.start = c.from_start;
		to.start = c.to_start;
		for (u32 i = 0; i < c.from_len; i++)
			from.red[i] = from.green[i] = from.blue[i] = from.transp[i] = (u16)(0x1000 + from.start + i);
		for (u32 i = 0; i < c.to_len; i++)
			to.red[i] = 0;
		KTEST_EXPECT_EQ(t, fb_copy_cmap(&from, &to), c.result);
		for (u32 i = 0; i < c.to_len; i++) {
			bool written = !c.result && i >= c.to_first && i < c.to_first + c.count;
			KTEST_EXPECT_EQ(t, to.red[i], written ? 0x1000 + to.start + i : 0);
			if (written)
				KTEST_EXPECT_EQ(t, to.transp[i], 0x1000 + to.start + i);
		}
		fb_dealloc_cmap(&from);
		fb_dealloc_cmap(&to);
	}

	/* A 256-entry map starts with the 16 console colours, the rest as allocated. */
	struct fb_cmap big = {};
	KTEST_ASSERT(t, fb_alloc_cmap(&big, 256, 0) == 0);
	KTEST_EXPECT(t, big.transp == nullptr);
	const struct fb_cmap *def = fb_default_cmap(16);
	KTEST_EXPECT(t, !memcmp(big.red, def->red, 16 * sizeof(u16)));
	KTEST_EXPECT_EQ(t, big.blue[9], 0xffff);
	KTEST_EXPECT_EQ(t, big.green[6], 0x5555);
	KTEST_EXPECT_EQ(t, big.red[200], 0);
	KTEST_EXPECT(t, fb_default_cmap(2)->len == 2 && fb_default_cmap(3)->len == 4 &&
			fb_default_cmap(8)->len == 8 && fb_default_cmap(100)->len == 16);

	/* A driver refusing index 16 and up: entries 0 to 15 are set and the load succeeds. */
	memset(&fake, 0, sizeof(fake));
	fake.setcolreg_limit = 16;
	struct fb_info *info = fake_alloc("fake", false, 0, 0);
	KTEST_ASSERT(t, info);
	for (u32 i = 0; i < 256; i++)
		big.red[i] = (u16)(0x100 + i);
	KTEST_EXPECT_EQ(t, fb_set_cmap(&big, info), 0);
	KTEST_EXPECT_EQ(t, fake.red[15], 0x10f);
	KTEST_EXPECT_EQ(t, fake.red[16], 0);
	/* What was loaded is recorded in the frame buffer's own (16-entry) map. */
	KTEST_EXPECT_EQ(t, info->cmap.red[15], 0x10f);

	/* A user map too large for its byte size to fit is refused before anything is read. */
	struct fb_cmap_user huge = { 0, 0x80000000U, nullptr, nullptr, nullptr, nullptr };
	KTEST_EXPECT_EQ(t, fb_set_user_cmap(&huge, info), -E2BIG);
	fb_dealloc_cmap(&big);
	fake_destroy(info);
}

int syncs;

int count_sync(struct fb_info *info)
{
	syncs++;
	return 0;
}

/* Staging-buffer space for the console renderers. */
void buffer_offset(struct ktest *t)
{
	static constinit struct fb_ops sync_ops = { .owner = nullptr, .fb_sync = count_sync };
	static u8 area[64];
	struct fb_info info = {};
	info.fbops = &sync_ops;
	struct fb_pixmap pm = {};
	pm.addr = area;
	pm.size = sizeof(area);
	pm.buf_align = 8;
	pm.flags = FB_PIXMAP_SYNC_BUF;
	syncs = 0;

	/* Handed out in order, each start rounded up to the alignment. */
	KTEST_EXPECT(t, fb_get_buffer_offset(&info, &pm, 5) == (char *)area);
	KTEST_EXPECT(t, fb_get_buffer_offset(&info, &pm, 20) == (char *)area + 8);
	KTEST_EXPECT_EQ(t, pm.offset, 28);
	KTEST_EXPECT(t, fb_get_buffer_offset(&info, &pm, 32) == (char *)area + 32);
	KTEST_EXPECT_EQ(t, syncs, 0);
	/* No room left: the accelerator is waited for and the buffer starts over. */
	KTEST_EXPECT(t, fb_get_buffer_offset(&info, &pm, 1) == (char *)area);
	KTEST_EXPECT_EQ(t, syncs, 1);
	KTEST_EXPECT_EQ(t, pm.offset, 1);
	/* An I/O buffer is never shared: always the whole of it. */
	pm.flags |= FB_PIXMAP_IO_BUF;
	KTEST_EXPECT(t, fb_get_buffer_offset(&info, &pm, 4) == (char *)area);
	KTEST_EXPECT(t, fb_get_buffer_offset(&info, &pm, 4) == (char *)area);
	KTEST_EXPECT_EQ(t, syncs, 3);

	/* Colour depth of a mode: monochrome, grey levels, and a colour layout. */
	struct fb_var_screeninfo var = {};
	struct fb_fix_screeninfo fix = {};
	fix.visual = FB_VISUAL_MONO10;
	KTEST_EXPECT_EQ(t, fb_get_color_depth(&var, &fix), 1);
	fix.visual = FB_VISUAL_TRUECOLOR;
	var.red = var.green = var.blue = { 0, 6, 0 };
	KTEST_EXPECT_EQ(t, fb_get_color_depth(&var, &fix), 6);
	var.red = { 11, 5, 0 };
	var.green = { 5, 6, 0 };
	var.blue = { 0, 5, 0 };
	KTEST_EXPECT_EQ(t, fb_get_color_depth(&var, &fix), 16);
}

} // namespace

KTEST_SUITE(fbmem, KTEST_CASE(slot_limit), KTEST_CASE(conflicts), KTEST_CASE(set_var), KTEST_CASE(pan),
	    KTEST_CASE(blank), KTEST_CASE(unbind_veto), KTEST_CASE(cmaps), KTEST_CASE(buffer_offset));
