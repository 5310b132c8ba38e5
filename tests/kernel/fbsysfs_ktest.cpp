/*
 * The attribute files of a frame buffer's class device, read and written
 * through sysfs as user space would, on a made-up frame buffer in system
 * memory: reads, mode and virtual-size changes with the event they
 * announce, the mode list, panning, blanking, suspend and the backlight
 * curve.
 */
#include <varno/ktest.h>
#include <varno/fb.h>
#include <varno/console.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/errno.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "ktest_sysfs_files.h"

namespace {

struct Driver {
	int blank_level;
	int blank_result;
	int pan_calls;
	int mode_changes; /* user-requested mode changes announced */
	bool refuse_wide; /* check_var refuses xres above 256 */
};

constinit Driver drv;

int md_check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
	if ((drv.refuse_wide && var->xres > 256) || var->bits_per_pixel == 7)
		return -EINVAL;
	if (var->xres_virtual < var->xres)
		var->xres_virtual = var->xres;
	if (var->yres_virtual < var->yres)
		var->yres_virtual = var->yres;
	return 0;
}

int md_set_par(struct fb_info *info)
{
	return 0;
}

int md_blank(int blank, struct fb_info *info)
{
	drv.blank_level = blank;
	return drv.blank_result;
}

int md_pan(struct fb_var_screeninfo *var, struct fb_info *info)
{
	drv.pan_calls++;
	return 0;
}

void md_destroy(struct fb_info *info)
{
	kfree(info->screen_buffer);
	framebuffer_release(info);
}

constinit const struct fb_ops md_ops = {
	.owner = nullptr,
	.fb_check_var = md_check_var,
	.fb_set_par = md_set_par,
	.fb_blank = md_blank,
	.fb_pan_display = md_pan,
	.fb_fillrect = sys_fillrect,
	.fb_copyarea = sys_copyarea,
	.fb_imageblit = sys_imageblit,
	.fb_destroy = md_destroy,
};

int count_events(struct notifier_block *nb, unsigned long event, void *data)
{
	if (event == FB_NOTIFY_MODE_CHANGE)
		drv.mode_changes++;
	return 0;
}

constinit struct notifier_block listener = { .notifier_call = count_events };

/* A registered 64x32 frame buffer (visible 64x16) of 32-bit pixels, or NULL. */
struct fb_info *md_register(void)
{
	memset(&drv, 0, sizeof(drv));
	struct fb_info *info = framebuffer_alloc(0, nullptr);
	if (!info)
		return nullptr;
	info->screen_buffer = static_cast<char *>(kzalloc(64 * 32 * 4, GFP_KERNEL));
	if (!info->screen_buffer) {
		framebuffer_release(info);
		return nullptr;
	}
	info->fbops = &md_ops;
	info->flags = FB_INFO_VIRTUAL;
	strscpy(info->fix.id, "mdfake", sizeof(info->fix.id));
	info->fix.type = FB_TYPE_PACKED_PIXELS;
	info->fix.visual = FB_VISUAL_TRUECOLOR;
	info->fix.line_length = 64 * 4;
	info->fix.smem_len = 64 * 32 * 4;
	info->fix.ypanstep = 1;
	info->var.xres = info->var.xres_virtual = 64;
	info->var.yres = 16;
	info->var.yres_virtual = 32;
	info->var.bits_per_pixel = 32;
	info->var.pixclock = 40000;
	info->var.left_margin = 8;
	info->var.hsync_len = 8;
	info->var.upper_margin = 2;
	info->var.vsync_len = 2;
	if (register_framebuffer(info)) {
		md_destroy(info);
		return nullptr;
	}
	fb_register_client(&listener);
	return info;
}

void md_unregister(struct fb_info *info)
{
	fb_unregister_client(&listener);
	info->bl_dev = nullptr;
	unregister_framebuffer(info);
}

/* An attribute of the frame buffer's class device. */
struct Attr {
	struct fb_info *info;
	char buf[PAGE_SIZE];

	void path(char *rel, size_t len, const char *name)
	{
		snprintf(rel, len, "class/graphics/fb%d/%s", info->node, name);
	}
	/* The text read, or "" on an error (kept in err). */
	const char *read(const char *name, ssize_t *err = nullptr)
	{
		char rel[96];
		path(rel, sizeof(rel), name);
		ssize_t n = ktest_sysfs::read_at(rel, buf, sizeof(buf));
		if (err)
			*err = n;
		return n < 0 ? "" : buf;
	}
	ssize_t write(const char *name, const char *text, size_t len)
	{
		char rel[96];
		path(rel, sizeof(rel), name);
		return ktest_sysfs::write_at(rel, text, len);
	}
	ssize_t write(const char *name, const char *text) { return write(name, text, strlen(text)); }
	bool exists(const char *name)
	{
		char rel[96];
		path(rel, sizeof(rel), name);
		return ktest_sysfs::exists(rel);
	}
};

/* The "modes" line of a mode, as the files print it. */
void line_of(const struct fb_videomode *m, char *out, size_t len)
{
	char origin = m->flag & FB_MODE_STANDARD ? 'S' : m->flag & FB_MODE_VESA ? 'V'
							: m->flag & FB_MODE_DETAILED ? 'D' : 'U';
	char scan = m->vmode & FB_VMODE_DOUBLE ? 'd' : m->vmode & FB_VMODE_INTERLACED ? 'i' : 'p';
	snprintf(out, len, "%c:%ux%u%c-%u\n", origin, m->xres, m->yres, scan, m->refresh);
}

void files_and_reads(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct fb_info *info = md_register();
	KTEST_ASSERT(t, info);
	auto *a = static_cast<Attr *>(kzalloc(sizeof(Attr), GFP_KERNEL));
	KTEST_ASSERT(t, a);
	a->info = info;
	KTEST_EXPECT(t, info->class_flag & FB_ATTRS_CREATED);

	static const char *const names[] = { "bits_per_pixel", "blank", "console", "cursor", "mode",
					     "modes", "pan", "virtual_size", "name", "stride",
					     "rotate", "state", "bl_curve" };
	for (const char *n : names)
		KTEST_EXPECT(t, a->exists(n));

	static const struct {
		const char *name;
		const char *text;
	} reads[] = {
		{ "name", "mdfake\n" },   { "stride", "256\n" },       { "bits_per_pixel", "32\n" },
		{ "virtual_size", "64,32\n" }, { "pan", "0,0\n" },   { "rotate", "0\n" },
		{ "state", "0\n" },        { "blank", "" },            { "console", "" },
		{ "cursor", "" },          { "mode", "" }, /* no mode chosen yet */
	};
	for (const auto &r : reads)
		KTEST_EXPECT_STREQ(t, a->read(r.name), r.text);
	KTEST_EXPECT_EQ(t, a->write("console", "1"), 0);
	KTEST_EXPECT_EQ(t, a->write("cursor", "1"), 0);

	kfree(a);
	md_unregister(info);
}

void sizes_pan_blank_state(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct fb_info *info = md_register();
	KTEST_ASSERT(t, info);
	auto *a = static_cast<Attr *>(kzalloc(sizeof(Attr), GFP_KERNEL));
	KTEST_ASSERT(t, a);
	a->info = info;

	/* Mode changes go through the driver and are announced as a user's. */
	KTEST_EXPECT_EQ(t, a->write("virtual_size", "128,0x40"), 8);
	KTEST_EXPECT_EQ(t, info->var.xres_virtual, 128u);
	KTEST_EXPECT_EQ(t, info->var.yres_virtual, 64u);
	KTEST_EXPECT_EQ(t, drv.mode_changes, 1);
	KTEST_EXPECT_EQ(t, info->flags & FB_INFO_USEREVENT, 0);
	KTEST_EXPECT_EQ(t, a->write("virtual_size", "1024"), -EINVAL);
	KTEST_EXPECT_EQ(t, info->var.xres_virtual, 128u);
	KTEST_EXPECT_EQ(t, a->write("bits_per_pixel", "16"), 2);
	KTEST_EXPECT_EQ(t, info->var.bits_per_pixel, 16u);
	KTEST_EXPECT_EQ(t, a->write("rotate", "1"), 1);
	KTEST_EXPECT_STREQ(t, a->read("rotate"), "1\n");
	KTEST_EXPECT_EQ(t, drv.mode_changes, 3);
	/* The driver's refusal is the write's result, and nothing changes. */
	KTEST_EXPECT_EQ(t, a->write("bits_per_pixel", "7"), -EINVAL);
	KTEST_EXPECT_EQ(t, info->var.bits_per_pixel, 16u);
	KTEST_EXPECT_EQ(t, drv.mode_changes, 3);

	/* (every mode change pans to the current offsets too) */
	int pans = drv.pan_calls;
	KTEST_EXPECT_EQ(t, a->write("pan", "0,8"), 3);
	KTEST_EXPECT_EQ(t, drv.pan_calls, pans + 1);
	KTEST_EXPECT_STREQ(t, a->read("pan"), "0,8\n");
	KTEST_EXPECT_EQ(t, a->write("pan", "0"), -EINVAL);
	KTEST_EXPECT_EQ(t, drv.pan_calls, pans + 1);

	KTEST_EXPECT_EQ(t, a->write("blank", "1"), 1);
	KTEST_EXPECT_EQ(t, drv.blank_level, 1);
	drv.blank_result = -EIO;
	KTEST_EXPECT_EQ(t, a->write("blank", "0"), -EIO);

	KTEST_EXPECT_EQ(t, a->write("state", "1"), 1);
	KTEST_EXPECT_EQ(t, info->state, (u32)FB_STATE_SUSPENDED);
	KTEST_EXPECT_STREQ(t, a->read("state"), "1\n");
	KTEST_EXPECT_EQ(t, a->write("state", "0"), 1);
	KTEST_EXPECT_EQ(t, info->state, (u32)FB_STATE_RUNNING);

	kfree(a);
	md_unregister(info);
}

/* Records as "modes" takes them. */
struct Records {
	struct fb_videomode m[3];
};

void mode_and_modes(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	static_assert(sizeof(struct fb_videomode) == 64);
	struct fb_info *info = md_register();
	KTEST_ASSERT(t, info);
	auto *a = static_cast<Attr *>(kzalloc(sizeof(Attr), GFP_KERNEL));
	auto *rec = static_cast<Records *>(kzalloc(sizeof(Records), GFP_KERNEL));
	KTEST_ASSERT(t, a && rec);
	a->info = info;

	/* Registration listed the current mode. */
	struct fb_videomode cur;
	fb_var_to_videomode(&cur, &info->var);
	char line[64], line2[64];
	line_of(&cur, line, sizeof(line));
	KTEST_EXPECT_STREQ(t, a->read("modes"), line);

	/* A line must match exactly, newline included. */
	KTEST_EXPECT_EQ(t, a->write("mode", line, strlen(line) - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, a->write("mode", line), (ssize_t)strlen(line));
	KTEST_EXPECT_STREQ(t, a->read("mode"), line);

	/* A new list: whole records only; duplicates merged; names not taken from user space. */
	rec->m[0] = cur;
	rec->m[1] = cur;
	rec->m[1].xres = 128;
	rec->m[1].name = reinterpret_cast<const char *>(0xdead0000UL);
	rec->m[2] = rec->m[1];
	KTEST_EXPECT_EQ(t, a->write("modes", (const char *)rec, 100), -EINVAL);
	KTEST_EXPECT_EQ(t, a->write("modes", (const char *)rec, 3 * 64), 0);
	line_of(&rec->m[1], line2, sizeof(line2));
	char both[128];
	snprintf(both, sizeof(both), "%s%s", line2, line);
	KTEST_EXPECT_STREQ(t, a->read("modes"), both);
	struct fb_modelist *first = list_first_entry(&info->modelist, struct fb_modelist, list);
	KTEST_EXPECT(t, first->mode.name == nullptr);
	/* The chosen mode follows into the new list. */
	KTEST_EXPECT_STREQ(t, a->read("mode"), line);
	KTEST_EXPECT(t, info->mode && fb_mode_is_equal(info->mode, &cur));

	/* A list the driver refuses entirely leaves the old one. */
	drv.refuse_wide = true;
	rec->m[0].xres = 512;
	KTEST_EXPECT_EQ(t, a->write("modes", (const char *)rec, 64), 0);
	KTEST_EXPECT_STREQ(t, a->read("modes"), both);

	/* A list without the chosen mode forgets it. */
	KTEST_EXPECT_EQ(t, a->write("modes", (const char *)&rec->m[1], 64), 0);
	KTEST_EXPECT_STREQ(t, a->read("modes"), line2);
	KTEST_EXPECT_STREQ(t, a->read("mode"), "");
	KTEST_EXPECT(t, info->mode == nullptr);

	kfree(rec);
	kfree(a);
	md_unregister(info);
}

/* fb_set_var as the mode ioctl runs it. */
int set_var_locked(struct fb_info *info, struct fb_var_screeninfo *var)
{
	console_lock();
	if (!lock_fb_info(info)) {
		console_unlock();
		return -ENODEV;
	}
	int err = fb_set_var(info, var);
	unlock_fb_info(info);
	console_unlock();
	return err;
}

/*
 * The mode "mode" chose is deleted from the list (the mode ioctl with
 * FB_ACT_INV_MODE, while another mode is current): the file forgets it
 * instead of keeping a pointer to the freed list node.
 */
void deleted_mode_forgotten(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct fb_info *info = md_register();
	KTEST_ASSERT(t, info);
	auto *a = static_cast<Attr *>(kzalloc(sizeof(Attr), GFP_KERNEL));
	auto *rec = static_cast<Records *>(kzalloc(sizeof(Records), GFP_KERNEL));
	KTEST_ASSERT(t, a && rec);
	a->info = info;

	struct fb_videomode cur;
	fb_var_to_videomode(&cur, &info->var);
	rec->m[0] = cur;
	rec->m[1] = cur;
	rec->m[1].xres = 128;
	KTEST_EXPECT_EQ(t, a->write("modes", (const char *)rec, 2 * 64), 0);

	/* Choose the wide mode through the file, then go back to the first by the ioctl path. */
	char wide[64];
	line_of(&rec->m[1], wide, sizeof(wide));
	KTEST_EXPECT_EQ(t, a->write("mode", wide), (ssize_t)strlen(wide));
	KTEST_EXPECT(t, info->mode && info->mode->xres == 128);
	struct fb_var_screeninfo var = info->var;
	fb_videomode_to_var(&var, &cur);
	var.activate = FB_ACT_FORCE;
	KTEST_EXPECT_EQ(t, set_var_locked(info, &var), 0);
	KTEST_EXPECT_EQ(t, info->var.xres, 64u);

	/* Delete the wide mode: it is not current, so it goes, and "mode" lets go of it. */
	var = info->var;
	fb_videomode_to_var(&var, &rec->m[1]);
	var.activate = FB_ACT_INV_MODE;
	KTEST_EXPECT_EQ(t, set_var_locked(info, &var), 0);
	KTEST_EXPECT(t, info->mode == nullptr);
	KTEST_EXPECT_STREQ(t, a->read("mode"), "");
	char first[64];
	line_of(&cur, first, sizeof(first));
	KTEST_EXPECT_STREQ(t, a->read("modes"), first);

	kfree(rec);
	kfree(a);
	md_unregister(info);
}

/* Writes a line to "mode" from its own thread. */
struct ModeWriter {
	Attr *a;
	const char *line;
	ssize_t result;
	struct completion done;
};

int mode_writer(void *p)
{
	auto *w = static_cast<ModeWriter *>(p);
	w->result = w->a->write("mode", w->line);
	complete(&w->done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A "mode" write while the list is being replaced (a "modes" write holds
 * the console lock): the write looks in the list that is there once it has
 * the lock, so it neither applies nor keeps a mode of the freed list.
 */
void mode_write_races_new_list(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct fb_info *info = md_register();
	KTEST_ASSERT(t, info);
	auto *a = static_cast<Attr *>(kzalloc(sizeof(Attr), GFP_KERNEL));
	auto *rec = static_cast<Records *>(kzalloc(sizeof(Records), GFP_KERNEL));
	KTEST_ASSERT(t, a && rec);
	a->info = info;

	struct fb_videomode cur;
	fb_var_to_videomode(&cur, &info->var);
	rec->m[0] = cur;
	rec->m[1] = cur;
	rec->m[1].xres = 128;
	KTEST_EXPECT_EQ(t, a->write("modes", (const char *)rec, 2 * 64), 0);
	char wide[64];
	line_of(&rec->m[1], wide, sizeof(wide));

	ModeWriter w = { a, wide, 1, {} };
	init_completion(&w.done);
	console_lock();
	struct task_struct *tsk = kthread_run(mode_writer, &w, "fb_mode_writer");
	if (IS_ERR(tsk)) {
		console_unlock();
		KTEST_ASSERT(t, !IS_ERR(tsk));
	}
	msleep(200); /* the writer is at the lock */
	/* The list replaced as a "modes" write does it: the wide mode is freed. */
	bool locked = lock_fb_info(info);
	if (locked) {
		LIST_HEAD(old_list);
		list_splice_init(&info->modelist, &old_list);
		fb_add_videomode(&cur, &info->modelist);
		fb_destroy_modelist(&old_list);
		unlock_fb_info(info);
	}
	console_unlock();
	wait_for_completion(&w.done);
	kthread_stop(tsk);

	KTEST_EXPECT(t, locked);
	KTEST_EXPECT_EQ(t, w.result, (ssize_t)-EINVAL);
	KTEST_EXPECT(t, info->mode == nullptr);
	KTEST_EXPECT_EQ(t, info->var.xres, 64u);

	kfree(rec);
	kfree(a);
	md_unregister(info);
}

void backlight_curve(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct fb_info *info = md_register();
	KTEST_ASSERT(t, info);
	auto *a = static_cast<Attr *>(kzalloc(sizeof(Attr), GFP_KERNEL));
	KTEST_ASSERT(t, a);
	a->info = info;

	ssize_t err = 0;
	a->read("bl_curve", &err);
	KTEST_EXPECT_EQ(t, err, -ENODEV);
	KTEST_EXPECT_EQ(t, a->write("bl_curve", "00"), -ENODEV);

	/* Any backlight will do: the files only look at whether there is one. */
	static int some_backlight;
	info->bl_dev = reinterpret_cast<struct backlight_device *>(&some_backlight);

	fb_bl_default_curve(info, 0, 10, 250);
	KTEST_EXPECT_EQ(t, info->bl_curve[0], 0);
	KTEST_EXPECT_EQ(t, info->bl_curve[7], 10);
	KTEST_EXPECT_EQ(t, info->bl_curve[8], 12);
	KTEST_EXPECT_EQ(t, info->bl_curve[67], 130);
	KTEST_EXPECT_EQ(t, info->bl_curve[127], 250);

	const char *text = a->read("bl_curve", &err);
	KTEST_EXPECT_EQ(t, err, 384);
	KTEST_EXPECT(t, !strncmp(text, "00 0a 0a 0a 0a 0a 0a 0a\n0c 0e 10 12 14 16 18 1a\n", 48));

	/* Written back with one byte changed; then refused forms change nothing. */
	char *curve = static_cast<char *>(kmalloc(400, GFP_KERNEL));
	KTEST_ASSERT(t, curve);
	memcpy(curve, text, 384);
	curve[0] = 'f';
	KTEST_EXPECT_EQ(t, a->write("bl_curve", curve, 384), 384);
	KTEST_EXPECT_EQ(t, info->bl_curve[0], 0xf0);
	KTEST_EXPECT_EQ(t, a->write("bl_curve", curve, 383), -EINVAL);
	curve[30] = 'z';
	KTEST_EXPECT_EQ(t, a->write("bl_curve", curve, 384), -EINVAL);
	KTEST_EXPECT_EQ(t, info->bl_curve[0], 0xf0);
	KTEST_EXPECT_EQ(t, info->bl_curve[9], 0x0e);

	kfree(curve);
	kfree(a);
	md_unregister(info);
}

} // namespace

KTEST_SUITE(fbsysfs, KTEST_CASE(files_and_reads), KTEST_CASE(sizes_pan_blank_state),
	    KTEST_CASE(mode_and_modes), KTEST_CASE(deleted_mode_forgotten),
	    KTEST_CASE(mode_write_races_new_list), KTEST_CASE(backlight_curve));
