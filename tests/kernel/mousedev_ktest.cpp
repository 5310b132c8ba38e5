/*
 * The mouse device on made-up mice: a relative mouse's node and the mixer
 * read as PS/2 streams (large motion split, buttons, the wheel protocols a
 * reader switches on by writing sample-rate sequences, command replies),
 * a reader's queue limit, a touchpad tap, axis ranges and motion at the
 * int limits, and a node whose mouse was unplugged. The nodes are opened through device nodes made for the test.
 */
#include <varno/ktest.h>
#include <varno/input.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/poll.h>
#include <varno/string.h>
#include "ktest_user_page.h"

namespace {

using ktest_user::KernelAccess;

constexpr int MIXER_MINOR = 63;

u32 user_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}

struct node {
	const char *path;
	struct file *file;
};

int open_node(struct node *n, dev_t devt)
{
	KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, n->path);
	long err = do_mknodat(AT_FDCWD, n->path, S_IFCHR | 0600, user_dev(devt));
	if (err)
		return (int)err;
	n->file = filp_open(n->path, O_RDWR | O_NONBLOCK, 0);
	if (IS_ERR(n->file)) {
		int e = (int)PTR_ERR(n->file);
		n->file = nullptr;
		return e;
	}
	return 0;
}

void close_node(struct node *n)
{
	if (n->file)
		filp_close(n->file, nullptr);
	n->file = nullptr;
	flush_delayed_fput();
	KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, n->path);
}

ssize_t node_read(struct node *n, u8 *buf, size_t count)
{
	KernelAccess ka;
	loff_t pos = 0;
	return n->file->f_op->read(n->file, reinterpret_cast<char *>(buf), count, &pos);
}

ssize_t node_write(struct node *n, const u8 *buf, size_t count)
{
	KernelAccess ka;
	loff_t pos = 0;
	return n->file->f_op->write(n->file, reinterpret_cast<const char *>(buf), count, &pos);
}

/* The next PS/2 packet, or the error. */
int read_packet(struct node *n, u8 *pkt, size_t len)
{
	memset(pkt, 0, len);
	return (int)node_read(n, pkt, len);
}

int match_mouse_of(struct device *dev, const void *data)
{
	return dev->parent == data && !strncmp(dev_name(dev), "mouse", 5);
}

/* The device number of the node the mouse device made for input. */
dev_t mouse_devt(struct input_dev *input)
{
	struct device *d = class_find_device(&input_class, nullptr, &input->dev, match_mouse_of);
	if (!d)
		return 0;
	dev_t devt = d->devt;
	put_device(d);
	return devt;
}

struct input_dev *new_mouse(void)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = "ktest mouse";
	dev->id.bustype = BUS_VIRTUAL;
	dev->id.vendor = 0x7e58;
	input_set_capability(dev, EV_KEY, BTN_LEFT);
	input_set_capability(dev, EV_KEY, BTN_RIGHT);
	input_set_capability(dev, EV_KEY, BTN_MIDDLE);
	input_set_capability(dev, EV_KEY, BTN_SIDE);
	input_set_capability(dev, EV_KEY, BTN_EXTRA);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_REL, REL_Y);
	input_set_capability(dev, EV_REL, REL_WHEEL);
	if (input_register_device(dev)) {
		input_free_device(dev);
		return nullptr;
	}
	return dev;
}

struct fixture {
	struct input_dev *mouse;
	struct node own = { "/ktest_mouse", nullptr };
	struct node mix = { "/ktest_mice", nullptr };

	int setup()
	{
		mouse = new_mouse();
		if (!mouse)
			return -ENOMEM;
		dev_t devt = mouse_devt(mouse);
		if (!devt)
			return -ENODEV;
		int err = open_node(&own, devt);
		return err ? err : open_node(&mix, MKDEV(INPUT_MAJOR, MIXER_MINOR));
	}

	~fixture()
	{
		close_node(&own);
		close_node(&mix);
		if (mouse)
			input_unregister_device(mouse);
	}
};

void large_motion_is_split_and_mixed(struct ktest *t)
{
	fixture f;
	KTEST_ASSERT(t, f.setup() == 0);
	/* "mouseN" with N from 0 to 30 on minors 32 to 62. */
	dev_t devt = mouse_devt(f.mouse);
	KTEST_EXPECT(t, MINOR(devt) >= 32 && MINOR(devt) <= 62);

	input_report_rel(f.mouse, REL_X, 300);
	input_sync(f.mouse);

	static const u8 expect[3][3] = { { 0x08, 127, 0 }, { 0x08, 127, 0 }, { 0x08, 46, 0 } };
	struct node *const nodes[] = { &f.own, &f.mix };
	for (struct node *n : nodes) {
		for (const auto &e : expect) {
			u8 pkt[8];
			KTEST_EXPECT_EQ(t, read_packet(n, pkt, sizeof(pkt)), 3);
			KTEST_EXPECT(t, !memcmp(pkt, e, 3));
		}
		u8 pkt[8];
		KTEST_EXPECT_EQ(t, read_packet(n, pkt, sizeof(pkt)), -EAGAIN);
	}

	/* A button with upward motion: the sign bit of Y, and the Y byte negated. */
	input_report_key(f.mouse, BTN_LEFT, 1);
	input_report_rel(f.mouse, REL_Y, 5);
	input_sync(f.mouse);
	u8 pkt[8];
	KTEST_EXPECT_EQ(t, read_packet(&f.own, pkt, sizeof(pkt)), 3);
	KTEST_EXPECT_EQ(t, pkt[0], 0x08 | 0x20 | 0x01);
	KTEST_EXPECT_EQ(t, pkt[1], 0);
	KTEST_EXPECT_EQ(t, pkt[2], 0xfb);

	/* A read may take part of a packet; the rest comes next. */
	input_report_key(f.mouse, BTN_LEFT, 0);
	input_report_rel(f.mouse, REL_X, -2);
	input_sync(f.mouse);
	KTEST_EXPECT_EQ(t, read_packet(&f.own, pkt, 1), 1);
	KTEST_EXPECT_EQ(t, pkt[0], 0x08 | 0x10);
	KTEST_EXPECT_EQ(t, read_packet(&f.own, pkt, sizeof(pkt)), 2);
	KTEST_EXPECT_EQ(t, pkt[0], 0xfe);
}

struct command_row {
	u8 write[8];
	unsigned int wlen;
	u8 reply[6];
	unsigned int rlen;
};

void commands_and_wheel_protocols(struct ktest *t)
{
	fixture f;
	KTEST_ASSERT(t, f.setup() == 0);
	u8 pkt[8];

	/* Each byte's reply replaces the previous unread one. */
	static const struct command_row rows[] = {
		{ { 0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2 }, 7, { 0xfa, 0x03 }, 2 },
		{ { 0xe9 }, 1, { 0xfa, 0x60, 0x03, 0xc8 }, 4 },
		{ { 0xff }, 1, { 0xfa, 0xaa, 0x00 }, 3 },
		{ { 0xf2 }, 1, { 0xfa, 0x00 }, 2 }, /* the reset went back to plain PS/2 */
		{ { 0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2 }, 7, { 0xfa, 0x04 }, 2 },
		{ { 0xe6 }, 1, { 0xfa }, 1 },
	};
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, node_write(&f.own, r.write, r.wlen), (ssize_t)r.wlen);
		KTEST_EXPECT_EQ(t, read_packet(&f.own, pkt, sizeof(pkt)), (int)r.rlen);
		KTEST_EXPECT(t, !memcmp(pkt, r.reply, r.rlen));
	}

	/* Explorer protocol: the wheel in the low nibble, side and extra buttons above it. */
	input_report_key(f.mouse, BTN_SIDE, 1);
	input_report_rel(f.mouse, REL_WHEEL, -2);
	input_sync(f.mouse);
	KTEST_EXPECT_EQ(t, read_packet(&f.own, pkt, sizeof(pkt)), 4);
	KTEST_EXPECT_EQ(t, pkt[0], 0x08);
	KTEST_EXPECT_EQ(t, pkt[3], 0x12);

	/* The read-data command answers with a packet after the acknowledge. */
	input_report_key(f.mouse, BTN_SIDE, 0);
	input_report_rel(f.mouse, REL_WHEEL, 20); /* clamped to -7 per packet */
	input_sync(f.mouse);
	const u8 read_data = 0xeb;
	KTEST_EXPECT_EQ(t, node_write(&f.own, &read_data, 1), 1);
	KTEST_EXPECT_EQ(t, read_packet(&f.own, pkt, sizeof(pkt)), 5);
	KTEST_EXPECT_EQ(t, pkt[0], 0xfa);
	KTEST_EXPECT_EQ(t, pkt[4], (u8)(-7 & 0x0f));

	/* IntelliMouse (the mixer's own reader): the wheel as a whole byte. */
	static const u8 imps[] = { 0xf3, 200, 0xf3, 100, 0xf3, 80 };
	KTEST_EXPECT_EQ(t, node_write(&f.mix, imps, sizeof(imps)), (ssize_t)sizeof(imps));
	KTEST_EXPECT_EQ(t, read_packet(&f.mix, pkt, 1), 1); /* the last acknowledge */
	while (read_packet(&f.mix, pkt, sizeof(pkt)) > 0)
		;
	input_report_key(f.mouse, BTN_EXTRA, 1);
	input_report_rel(f.mouse, REL_WHEEL, 1);
	input_sync(f.mouse);
	KTEST_EXPECT_EQ(t, read_packet(&f.mix, pkt, sizeof(pkt)), 4);
	/* The extra button folds onto the right one. */
	KTEST_EXPECT_EQ(t, pkt[0], 0x08 | 0x02);
	KTEST_EXPECT_EQ(t, pkt[3], 0xff);
}

void unread_queue_keeps_sixteen_packets(struct ktest *t)
{
	fixture f;
	KTEST_ASSERT(t, f.setup() == 0);

	/* 20 button changes, each with one unit of motion. */
	for (int i = 0; i < 20; i++) {
		input_report_key(f.mouse, BTN_LEFT, i & 1 ? 0 : 1);
		input_report_rel(f.mouse, REL_X, 1);
		input_sync(f.mouse);
	}

	int packets = 0, motion = 0;
	u8 pkt[8];
	while (read_packet(&f.own, pkt, sizeof(pkt)) == 3 && packets < 40) {
		packets++;
		motion += (s8)pkt[1];
	}
	KTEST_EXPECT_EQ(t, packets, 16);
	/* Later changes were merged into the newest packet: no motion lost. */
	KTEST_EXPECT_EQ(t, motion, 20);
}

void unplugged_mouse_reads_no_device(struct ktest *t)
{
	fixture f;
	KTEST_ASSERT(t, f.setup() == 0);

	input_unregister_device(f.mouse);
	f.mouse = nullptr;

	u8 pkt[8];
	KTEST_EXPECT_EQ(t, read_packet(&f.own, pkt, sizeof(pkt)), -ENODEV);
	unsigned int mask = f.own.file->f_op->poll(f.own.file, nullptr);
	KTEST_EXPECT_EQ(t, mask & (POLLHUP | POLLERR), (unsigned int)(POLLHUP | POLLERR));
	KTEST_EXPECT_EQ(t, mask & POLLOUT, 0u);
	/* The mixer lives on. */
	mask = f.mix.file->f_op->poll(f.mix.file, nullptr);
	KTEST_EXPECT(t, mask & POLLOUT);
}

void touchpad_tap_clicks(struct ktest *t)
{
	struct input_dev *pad = input_allocate_device();
	KTEST_ASSERT(t, pad);
	pad->name = "ktest touchpad";
	pad->id.vendor = 0x7e58;
	input_set_capability(pad, EV_KEY, BTN_TOUCH);
	input_set_capability(pad, EV_KEY, BTN_TOOL_FINGER);
	input_set_capability(pad, EV_KEY, BTN_LEFT);
	input_set_abs_params(pad, ABS_X, 0, 1000, 0, 0);
	input_set_abs_params(pad, ABS_Y, 0, 1000, 0, 0);
	input_set_abs_params(pad, ABS_PRESSURE, 0, 255, 0, 0);
	input_set_abs_params(pad, ABS_TOOL_WIDTH, 0, 15, 0, 0);
	KTEST_ASSERT(t, input_register_device(pad) == 0);

	struct node own = { "/ktest_pad", nullptr };
	struct node mix = { "/ktest_mice", nullptr };
	dev_t devt = mouse_devt(pad);
	KTEST_EXPECT(t, devt != 0);
	if (devt && open_node(&own, devt) == 0 && open_node(&mix, MKDEV(INPUT_MAJOR, MIXER_MINOR)) == 0) {
		/* A touch far shorter than the tap time. */
		input_report_key(pad, BTN_TOUCH, 1);
		input_report_abs(pad, ABS_X, 500);
		input_sync(pad);
		input_report_key(pad, BTN_TOUCH, 0);
		input_sync(pad);

		struct node *const nodes[] = { &own, &mix };
		for (struct node *n : nodes) {
			u8 pkt[8];
			bool clicked = false, released = false;
			while (read_packet(n, pkt, sizeof(pkt)) == 3) {
				if (pkt[0] & 0x01) {
					clicked = true;
					KTEST_EXPECT(t, pkt[1] == 0 && pkt[2] == 0);
				} else if (clicked) {
					released = true;
				}
			}
			KTEST_EXPECT(t, clicked);
			KTEST_EXPECT(t, released);
		}
	} else {
		ktest_fail(t, __FILE__, __LINE__, "the touchpad's node did not open");
	}
	close_node(&own);
	close_node(&mix);
	input_unregister_device(pad);
}

/* The motion a node's pending packets add up to; returns the packet count. */
int drain_motion(struct node *n, int *dx, int *dy)
{
	u8 pkt[8];
	int count = 0;
	*dx = *dy = 0;
	while (read_packet(n, pkt, sizeof(pkt)) == 3) {
		*dx += (s8)pkt[1];
		*dy += (s8)pkt[2];
		count++;
	}
	return count;
}

struct input_dev *new_abs_device(const char *name, bool touchpad, int min, int max)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = name;
	dev->id.vendor = 0x7e58;
	if (touchpad) {
		input_set_capability(dev, EV_KEY, BTN_TOUCH);
		input_set_capability(dev, EV_KEY, BTN_TOOL_FINGER);
		input_set_abs_params(dev, ABS_PRESSURE, 0, 255, 0, 0);
		input_set_abs_params(dev, ABS_TOOL_WIDTH, 0, 15, 0, 0);
	}
	input_set_capability(dev, EV_KEY, BTN_LEFT);
	input_set_abs_params(dev, ABS_X, min, max, 0, 0);
	input_set_abs_params(dev, ABS_Y, min, max, 0, 0);
	if (input_register_device(dev)) {
		input_free_device(dev);
		return nullptr;
	}
	return dev;
}

/*
 * Axes whose range or scaled values do not fit an int: an absolute pointer
 * spanning the whole int range, one of 2^30 units, and a touchpad a million
 * units wide moving 200000 units between packets. Each must move the
 * pointer by what the range says, not by an overflowed product.
 */
void wide_axis_ranges_scale_without_overflow(struct ktest *t)
{
	static const struct {
		/* x at 3/4 of the range: 256 right of the centre; y at 1/4: 192 below it */
		int min, max, x, y;
	} pointers[] = {
		{ INT_MIN, INT_MAX, 1 << 30, -(1 << 30) },
		{ 0, 1 << 30, 3 << 28, 1 << 28 },
	};
	for (const auto &c : pointers) {
		struct input_dev *dev = new_abs_device("ktest wide pointer", false, c.min, c.max);
		KTEST_ASSERT(t, dev);
		struct node own = { "/ktest_wide", nullptr };
		dev_t devt = mouse_devt(dev);
		if (devt && open_node(&own, devt) == 0) {
			input_report_abs(dev, ABS_X, c.x);
			input_report_abs(dev, ABS_Y, c.y);
			input_sync(dev);
			int dx, dy;
			KTEST_EXPECT(t, drain_motion(&own, &dx, &dy) > 0);
			KTEST_EXPECT_EQ(t, dx, 256);
			KTEST_EXPECT_EQ(t, dy, 192);
		} else {
			ktest_fail(t, __FILE__, __LINE__, "the pointer's node did not open");
		}
		close_node(&own);
		input_unregister_device(dev);
	}

	struct input_dev *pad = new_abs_device("ktest wide touchpad", true, 0, 1000000);
	KTEST_ASSERT(t, pad);
	struct node own = { "/ktest_wide", nullptr };
	dev_t devt = mouse_devt(pad);
	if (devt && open_node(&own, devt) == 0) {
		/* Motion counts from the position two packets back. */
		input_report_key(pad, BTN_TOUCH, 1);
		input_report_abs(pad, ABS_X, 100000);
		input_sync(pad);
		input_report_abs(pad, ABS_X, 200000);
		input_sync(pad);
		input_report_abs(pad, ABS_X, 300000);
		input_sync(pad);
		int dx, dy;
		(void)drain_motion(&own, &dx, &dy);
		/* 200000 units of a 1000000-wide pad: 200000 * 256 / 1000000 = 51.2 */
		KTEST_EXPECT_EQ(t, dx, 51);
		KTEST_EXPECT_EQ(t, dy, 0);
		input_report_key(pad, BTN_TOUCH, 0);
		input_sync(pad);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "the touchpad's node did not open");
	}
	close_node(&own);
	input_unregister_device(pad);
}

/*
 * Relative values at the ends of the int range (a uinput device sends what
 * its user writes): the sums in the packet and in an unread reader's queue
 * saturate instead of wrapping, so the motion keeps its direction.
 */
void extreme_relative_motion_keeps_its_direction(struct ktest *t)
{
	fixture f;
	KTEST_ASSERT(t, f.setup() == 0);

	struct node *const nodes[] = { &f.own, &f.mix };
	auto expect_full_positive = [&](struct node *n) {
		u8 pkt[8];
		KTEST_EXPECT_EQ(t, read_packet(n, pkt, sizeof(pkt)), 3);
		/* No sign bit (the mixer's buttons may hold others' state). */
		KTEST_EXPECT_EQ(t, pkt[0] & 0x38, 0x08);
		KTEST_EXPECT_EQ(t, pkt[1], 127);
		KTEST_EXPECT_EQ(t, pkt[2], 127);
	};

	input_report_rel(f.mouse, REL_X, INT_MAX);
	input_report_rel(f.mouse, REL_X, INT_MAX);
	input_report_rel(f.mouse, REL_Y, INT_MIN);
	input_sync(f.mouse);
	for (struct node *n : nodes)
		expect_full_positive(n);

	/* More of the same onto what each reader has not read yet. */
	input_report_rel(f.mouse, REL_X, INT_MAX);
	input_report_rel(f.mouse, REL_Y, INT_MIN);
	input_sync(f.mouse);
	for (struct node *n : nodes)
		expect_full_positive(n);
}

} // namespace

KTEST_SUITE(mousedev, KTEST_CASE(large_motion_is_split_and_mixed),
	    KTEST_CASE(commands_and_wheel_protocols), KTEST_CASE(unread_queue_keeps_sixteen_packets),
	    KTEST_CASE(unplugged_mouse_reads_no_device), KTEST_CASE(touchpad_tap_clicks),
	    KTEST_CASE(wide_axis_ranges_scale_without_overflow),
	    KTEST_CASE(extreme_relative_motion_keeps_its_direction));
