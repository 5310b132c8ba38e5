/*
 * The backlight class with a made-up driver: its files read and written
 * through sysfs, the uevent each brightness request sends, the registration
 * chain, following the blanking of two frame buffers, suspend and resume,
 * and a device whose driver has gone.
 */
#include <varno/ktest.h>
#include <varno/backlight.h>
#include <varno/console.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/kobject.h>
#include <varno/pm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "ktest_sysfs_files.h"

// Runs the backlight class against a fake driver whose callbacks record what reaches them in one
// global, `fake`. Each test registers a device through make(), which clears that record first, and
// then acts on it through sysfs files, class functions, or the class's own attribute and power
// methods called directly. Results are judged by the change in the update counter, the last state
// or power seen by the driver, and the properties kept in the device. Since `fake` is shared, a
// test must set its overrides after make() and use one device at a time.
extern "C" struct class_ *backlight_class;

namespace {

struct FakeDriver {
	int updates;
	int actual;          /* what the hardware reports */
	unsigned int last_state;
	int last_power;
	bool only_first_fb;  /* check_fb accepts only the frame buffer below */
	struct fb_info *first_fb;
};

constinit FakeDriver fake;

int fake_update(struct backlight_device *bd)
{
	fake.updates++;
	fake.last_state = bd->props.state;
	fake.last_power = bd->props.power;
	return 0;
}

int fake_get(struct backlight_device *bd)
{
	return fake.actual;
}

// Returns nonzero for a frame buffer the backlight should follow. With the filter off, as make()
// leaves it, that is any frame buffer.
int fake_check_fb(struct backlight_device *bd, struct fb_info *info)
{
	return !fake.only_first_fb || info == fake.first_fb;
}

constinit const struct backlight_ops fake_ops = {
	.options = BL_CORE_SUSPENDRESUME,
	.update_status = fake_update,
	.get_brightness = fake_get,
	.check_fb = fake_check_fb,
};

// The counterpart of fake_ops: no suspend/resume option and no way to read the level back, but the
// same counting update callback, so an unwanted driver call would still show.
constinit const struct backlight_ops plain_ops = {
	.options = 0,
	.update_status = fake_update,
	.get_brightness = nullptr,
	.check_fb = nullptr,
};

struct backlight_device *make(const char *name, const struct backlight_ops *ops,
			      enum backlight_type type = BACKLIGHT_PLATFORM)
{
	// Wipes the counters, the reported level and the frame buffer filter. A value such as
	// fake.actual = 7 set before this call would be lost.
	memset(&fake, 0, sizeof(fake));
	struct backlight_properties props = {};
	props.brightness = 5;
	props.max_brightness = 100;
	props.type = type;
	struct backlight_device *bd = backlight_device_register(name, nullptr, &fake, ops, &props);
	// Turns an error pointer into null, so callers can use a plain pointer check.
	return IS_ERR(bd) ? nullptr : bd;
}

/* The text of a file of the named backlight, or "" on an error. */
const char *read_file(const char *dev, const char *attr, char *buf, size_t len)
{
	char rel[96];
	snprintf(rel, sizeof(rel), "class/backlight/%s/%s", dev, attr);
	if (ktest_sysfs::read_at(rel, buf, len) < 0)
		buf[0] = '\0';
	// Handing back the caller's buffer lets the call sit inside a comparison; the next call with
	// the same buffer overwrites the text.
	return buf;
}

ssize_t write_file(const char *dev, const char *attr, const char *text)
{
	char rel[96];
	snprintf(rel, sizeof(rel), "class/backlight/%s/%s", dev, attr);
	// The length leaves out the terminating NUL, so a full write of "0x4" returns 3.
	return ktest_sysfs::write_at(rel, text, strlen(text));
}

struct Events {
	struct notifier_block nb;
	int registered, unregistered;
	struct backlight_device *last;
};

constinit Events events;

// Counts into the global `events`, not through nb. Both kinds of event overwrite `last`, so it has
// to be checked before the device is unregistered.
int count_registrations(struct notifier_block *nb, unsigned long event, void *data)
{
	if (event == BACKLIGHT_REGISTERED)
		events.registered++;
	else if (event == BACKLIGHT_UNREGISTERED)
		events.unregistered++;
	events.last = static_cast<struct backlight_device *>(data);
	return 0;
}

/* The files, what writes do to the driver, and the uevent every brightness request sends. */
void files_and_writes(struct ktest *t)
{
	if (!ktest_sysfs::mounted())
		KTEST_SKIP(t, "no sysfs");
	char buf[64];

	// This also clears the notifier block with its chain link, so it must happen while the block
	// is on no chain.
	memset(&events, 0, sizeof(events));
	events.nb.notifier_call = count_registrations;
	KTEST_ASSERT(t, backlight_register_notifier(&events.nb) == 0);

	struct backlight_device *bd = make("ktbl0", &fake_ops);
	KTEST_ASSERT(t, bd);
	KTEST_EXPECT_EQ(t, events.registered, 1);
	KTEST_EXPECT(t, events.last == bd);
	KTEST_EXPECT(t, bl_get_data(bd) == &fake);
	fake.actual = 7;

	KTEST_EXPECT_STREQ(t, read_file("ktbl0", "brightness", buf, sizeof(buf)), "5\n");
	KTEST_EXPECT_STREQ(t, read_file("ktbl0", "actual_brightness", buf, sizeof(buf)), "7\n");
	KTEST_EXPECT_STREQ(t, read_file("ktbl0", "max_brightness", buf, sizeof(buf)), "100\n");
	KTEST_EXPECT_STREQ(t, read_file("ktbl0", "type", buf, sizeof(buf)), "platform\n");
	KTEST_EXPECT_STREQ(t, read_file("ktbl0", "bl_power", buf, sizeof(buf)), "0\n");
	KTEST_EXPECT(t, backlight_device_get_by_type(BACKLIGHT_PLATFORM) == bd);

	// Rows build on each other: brightness is the level after the write, so the refused rows
	// repeat the 100 set by the row before them. The updates column is the change made by that row
	// alone.
	struct Case {
		const char *text;
		ssize_t result; /* 0: the byte count */
		int brightness;
		int updates;
	} const cases[] = {
		{ "0x10", 0, 16, 1 },
		{ "100\n", 0, 100, 1 },
		{ "101", -EINVAL, 100, 0 }, /* one above the maximum */
		{ "-1", -EINVAL, 100, 0 },
		{ "ten", -EINVAL, 100, 0 },
		{ "010", 0, 8, 1 }, /* octal */
	};
	for (const auto &c : cases) {
		int updates = fake.updates;
		u64 seq = uevent_seqnum;
		ssize_t r = write_file("ktbl0", "brightness", c.text);
		// A zero result stands for the whole text being consumed: "100\n" must return 4.
		ssize_t want = c.result ? c.result : (ssize_t)strlen(c.text);
		if (r != want)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": write gave %zd, want %zd", c.text,
				   r, want);
		if (bd->props.brightness != c.brightness || fake.updates - updates != c.updates)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": brightness %d, %d updates", c.text,
				   bd->props.brightness, fake.updates - updates);
		/* A parsed request is announced whether or not it was taken. */
		bool parsed = strcmp(c.text, "ten") && strcmp(c.text, "-1");
		// "101" parses but is above the maximum, so it must return -EINVAL and still move the
		// sequence number. Rows that do not parse are not checked for silence, as the number is
		// shared by all kernel objects.
		if (parsed && uevent_seqnum == seq)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": no uevent", c.text);
	}

	/* bl_power: a new value reaches the driver, the same one again does not. */
	int updates = fake.updates;
	KTEST_EXPECT_EQ(t, write_file("ktbl0", "bl_power", "4"), 1);
	KTEST_EXPECT_EQ(t, fake.updates, updates + 1);
	KTEST_EXPECT_EQ(t, fake.last_power, 4);
	// The same value spelled differently: all 3 bytes are accepted, yet the counter stays put, so
	// the comparison is of parsed values and not of text.
	KTEST_EXPECT_EQ(t, write_file("ktbl0", "bl_power", "0x4"), 3);
	KTEST_EXPECT_EQ(t, fake.updates, updates + 1);
	KTEST_EXPECT_STREQ(t, read_file("ktbl0", "bl_power", buf, sizeof(buf)), "4\n");

	/* A hot key changed the level behind our back. */
	fake.actual = 42;
	u64 seq = uevent_seqnum;
	backlight_force_update(bd, BACKLIGHT_UPDATE_HOTKEY);
	// The last accepted write left 8 here, so 42 must have come from fake_get().
	KTEST_EXPECT_EQ(t, bd->props.brightness, 42);
	KTEST_EXPECT(t, uevent_seqnum > seq);

	backlight_device_unregister(bd);
	KTEST_EXPECT_EQ(t, events.unregistered, 1);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/backlight/ktbl0"));
	// The pointer is compared but not followed, as the device may be freed by now. Another
	// platform backlight may be returned, hence no test for null.
	KTEST_EXPECT(t, backlight_device_get_by_type(BACKLIGHT_PLATFORM) != bd);
	backlight_unregister_notifier(&events.nb);
	backlight_device_unregister(nullptr);
}

/* Once unregistered, a device still referenced answers -ENXIO and reads its cached level. */
void after_unregistration(struct ktest *t)
{
	struct backlight_device *bd = make("ktbl1", &fake_ops);
	KTEST_ASSERT(t, bd);
	// This reference keeps bd valid after unregistration for the checks below; the put_device() at
	// the end gives it back.
	get_device(&bd->dev);
	backlight_device_unregister(bd);

	KTEST_EXPECT_EQ(t, backlight_device_set_brightness(bd, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, bd->props.brightness, 5);

	/* The attribute methods of the class, as an open file would still call them. */
	const struct attribute_group *grp = backlight_class->dev_groups[0];
	int updates = fake.updates;
	for (struct attribute **a = grp->attrs; *a; a++) {
		// The group lists bare attributes, each embedded in a device_attribute that holds the show
		// and store methods.
		auto *da = container_of(*a, struct device_attribute, attr);
		// Show methods are written for a buffer of one page, as sysfs gives them.
		char buf[PAGE_SIZE];
		if (!strcmp((*a)->name, "bl_power"))
			KTEST_EXPECT_EQ(t, da->store(&bd->dev, da, "3", 1), -ENXIO);
		if (!strcmp((*a)->name, "brightness"))
			KTEST_EXPECT_EQ(t, da->store(&bd->dev, da, "3", 1), -ENXIO);
		if (!strcmp((*a)->name, "actual_brightness")) {
			// Different from the cached 5, so reading "5\n" proves that the driver was not asked.
			fake.actual = 99;
			KTEST_EXPECT(t, da->show(&bd->dev, da, buf) > 0);
			KTEST_EXPECT_STREQ(t, buf, "5\n");
		}
	}
	KTEST_EXPECT_EQ(t, fake.updates, updates);
	put_device(&bd->dev);
}

/* Frame buffers driving a backlight: it is on while any of them is unblanked. */
struct TestFb {
	struct fb_info *info;
};

int tfb_blank(int blank, struct fb_info *info)
{
	return 0;
}

int tfb_check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
	return 0;
}

constinit const struct fb_ops tfb_ops = {
	.owner = nullptr,
	.fb_check_var = tfb_check_var,
	.fb_blank = tfb_blank,
	.fb_fillrect = sys_fillrect,
	.fb_copyarea = sys_copyarea,
	.fb_imageblit = sys_imageblit,
};

struct fb_info *tfb_register(void)
{
	struct fb_info *info = framebuffer_alloc(0, nullptr);
	if (!info)
		return nullptr;
	info->screen_buffer = static_cast<char *>(kzalloc(16 * 16 * 4, GFP_KERNEL));
	info->fbops = &tfb_ops;
	info->flags = FB_INFO_VIRTUAL;
	strscpy(info->fix.id, "blfake", sizeof(info->fix.id));
	info->fix.type = FB_TYPE_PACKED_PIXELS;
	info->fix.visual = FB_VISUAL_TRUECOLOR;
	info->fix.line_length = 16 * 4;
	info->fix.smem_len = 16 * 16 * 4;
	info->var.xres = info->var.xres_virtual = 16;
	info->var.yres = info->var.yres_virtual = 16;
	info->var.bits_per_pixel = 32;
	// A failed allocation skips registration and shares its cleanup; kfree() accepts null.
	if (!info->screen_buffer || register_framebuffer(info)) {
		kfree(info->screen_buffer);
		framebuffer_release(info);
		return nullptr;
	}
	return info;
}

void tfb_unregister(struct fb_info *info)
{
	// Taken first, so that info is not read after it has been unregistered. The pixels are freed
	// last, when the frame buffer is no longer registered.
	char *mem = info->screen_buffer;
	unregister_framebuffer(info);
	kfree(mem);
}

// fb_blank() is to be called with the console lock held.
int blank(struct fb_info *info, int level)
{
	console_lock();
	int r = fb_blank(info, level);
	console_unlock();
	return r;
}

void follows_frame_buffers(struct ktest *t)
{
	struct fb_info *a = tfb_register();
	struct fb_info *b = tfb_register();
	struct backlight_device *bd = make("ktbl2", &fake_ops);
	if (!a || !b || !bd) {
		ktest_fail(t, __FILE__, __LINE__, "set-up failed");
		goto out;
	}

	struct Step {
		struct fb_info *fb;
		int level;
		int use_count;
		bool fbblank;
		int fb_blank;
		int updates; /* driver calls this step makes */
	};
	{
		// The braces around this part end the scope of its initialised locals before `out`; C++
		// does not let the goto above jump past them. The use count is the number of unblanked
		// frame buffers, and the driver is called when it leaves or reaches zero: 0 to 1 updates,
		// 1 to 2 does not. Powering down `a` again at zero leaves fb_blank at the level that
		// turned the light off.
		const Step steps[] = {
			{ a, FB_BLANK_UNBLANK, 1, false, FB_BLANK_UNBLANK, 1 },
			{ b, FB_BLANK_UNBLANK, 2, false, FB_BLANK_UNBLANK, 0 },
			{ b, FB_BLANK_UNBLANK, 2, false, FB_BLANK_UNBLANK, 0 }, /* already on */
			{ a, FB_BLANK_POWERDOWN, 1, false, FB_BLANK_UNBLANK, 0 },
			{ b, FB_BLANK_NORMAL, 0, true, FB_BLANK_NORMAL, 1 },
			{ a, FB_BLANK_POWERDOWN, 0, true, FB_BLANK_NORMAL, 0 }, /* already off */
			{ b, FB_BLANK_UNBLANK, 1, false, FB_BLANK_UNBLANK, 1 },
		};
		int i = 0;
		for (const auto &s : steps) {
			int updates = fake.updates;
			KTEST_EXPECT_EQ(t, blank(s.fb, s.level), 0);
			bool fbblank = bd->props.state & BL_CORE_FBBLANK;
			if (bd->use_count != s.use_count || fbblank != s.fbblank ||
			    bd->props.fb_blank != s.fb_blank || fake.updates - updates != s.updates)
				ktest_fail(t, __FILE__, __LINE__,
					   "step %d: use %d, blanked %d, fb_blank %d, %d updates", i,
					   bd->use_count, fbblank, bd->props.fb_blank,
					   fake.updates - updates);
			i++;
		}
		KTEST_EXPECT(t, !(fake.last_state & BL_CORE_FBBLANK));

		/* A frame buffer the driver does not claim changes nothing. */
		fake.only_first_fb = true;
		// At this point b is the one unblanked frame buffer. Were its blanking counted, the use
		// count would drop from 1 to 0 with a driver call.
		fake.first_fb = a;
		int updates = fake.updates;
		KTEST_EXPECT_EQ(t, blank(b, FB_BLANK_POWERDOWN), 0);
		KTEST_EXPECT_EQ(t, bd->use_count, 1);
		KTEST_EXPECT_EQ(t, fake.updates, updates);
	}
out:
	// Any of the three may be null after a failed set-up; files_and_writes checks that
	// unregistering a null backlight is accepted.
	backlight_device_unregister(bd);
	if (b)
		tfb_unregister(b);
	if (a)
		tfb_unregister(a);
}

/* Suspend and resume reach the driver only when it asks for them. */
void suspend_resume(struct ktest *t)
{
	const struct dev_pm_ops *pm = backlight_class->pm;
	KTEST_ASSERT(t, pm && pm->suspend && pm->resume && pm->freeze && pm->restore);

	struct backlight_device *bd = make("ktbl3", &fake_ops);
	KTEST_ASSERT(t, bd);
	KTEST_EXPECT_EQ(t, pm->suspend(&bd->dev), 0);
	// Exactly one also shows that registration itself made no driver call.
	KTEST_EXPECT_EQ(t, fake.updates, 1);
	KTEST_EXPECT(t, fake.last_state & BL_CORE_SUSPENDED);
	KTEST_EXPECT_EQ(t, pm->resume(&bd->dev), 0);
	KTEST_EXPECT_EQ(t, fake.updates, 2);
	KTEST_EXPECT(t, !(fake.last_state & BL_CORE_SUSPENDED));
	backlight_device_unregister(bd);

	// make() clears the counter again, so the zero expected below is for this device alone.
	bd = make("ktbl4", &plain_ops, BACKLIGHT_FIRMWARE);
	KTEST_ASSERT(t, bd);
	KTEST_EXPECT_EQ(t, pm->freeze(&bd->dev), 0);
	KTEST_EXPECT_EQ(t, fake.updates, 0);
	KTEST_EXPECT_EQ(t, bd->props.state, 0);
	backlight_device_unregister(bd);
}

/* A type outside raw..firmware warns and registers a raw device (named runs only: it warns). */
void invalid_type_is_raw(struct ktest *t)
{
	if (!ktest_named("backlight_warn"))
		KTEST_SKIP(t, "warns by design; run with ktest=backlight_warn");
	char buf[32];
	// Zero lies below the first valid type, and the cast gets it past the compiler.
	struct backlight_device *bd = make("ktbl5", &plain_ops, (enum backlight_type)0);
	KTEST_ASSERT(t, bd);
	KTEST_EXPECT_EQ(t, bd->props.type, BACKLIGHT_RAW);
	if (ktest_sysfs::mounted())
		KTEST_EXPECT_STREQ(t, read_file("ktbl5", "type", buf, sizeof(buf)), "raw\n");
	backlight_device_unregister(bd);
}

} // namespace

KTEST_SUITE(backlight, KTEST_CASE(files_and_writes), KTEST_CASE(after_unregistration),
	    KTEST_CASE(follows_frame_buffers), KTEST_CASE(suspend_resume));
// A suite of its own, so the warning case can be asked for by name; in other runs it skips itself.
KTEST_SUITE(backlight_warn, KTEST_CASE(invalid_type_is_raw));
