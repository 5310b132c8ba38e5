/*
 * The console keyboard and the system-request filter against a made-up
 * input device registered with the input core: the bell and the repeat
 * rate reach the device, the keyboard LED triggers light a bound LED, and
 * the filter takes Alt+SysRq+key away from the other handlers (and gives
 * a lone Alt+SysRq back to them). A recording handler of the suite sees
 * what gets past the filter.
 */
#include <varno/ktest.h>
#include <varno/kbd_kern.h>
#include <varno/console_struct.h>
#include <varno/sysrq.h>
#include <varno/input.h>
#include <varno/leds.h>
#include <varno/workqueue.h>
#include <varno/delay.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/moduleparam.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/err.h>
#include <asm/reboot.h>
#include <uapi/varno/kd.h>
#include "../../drivers/tty/vt/keyboard_internal.h"

namespace {

constexpr const char *DEV_NAME = "ktest keyboard";
constexpr int MAX_SEEN = 32;

struct Seen {
	u16 type, code;
	s32 value;
};

/* Events that reached the device (injected) and the recording handler. */
struct Record {
	Seen ev[MAX_SEEN];
	int n;
};

Record to_device;
Record to_handler;

void record(Record *r, unsigned int type, unsigned int code, int value)
{
	if (r->n < MAX_SEEN)
		r->ev[r->n++] = { static_cast<u16>(type), static_cast<u16>(code), value };
}

int dev_event(struct input_dev *, unsigned int type, unsigned int code, int value)
{
	record(&to_device, type, code, value);
	return 0;
}

void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
	if (type == EV_KEY)
		record(&to_handler, type, code, value);
}

int rec_connect(struct input_handler *handler, struct input_dev *dev,
		const struct input_device_id *)
{
	if (strcmp(dev->name, DEV_NAME) != 0)
		return -ENODEV;
	struct input_handle *h = static_cast<struct input_handle *>(kzalloc(sizeof(*h), GFP_KERNEL));
	if (!h)
		return -ENOMEM;
	h->dev = dev;
	h->handler = handler;
	h->name = "ktest-rec";
	int err = input_register_handle(h);
	if (!err) {
		err = input_open_device(h);
		if (err)
			input_unregister_handle(h);
	}
	if (err)
		kfree(h);
	return err;
}

void rec_disconnect(struct input_handle *h)
{
	input_close_device(h);
	input_unregister_handle(h);
	kfree(h);
}

const struct input_device_id rec_ids[] = {
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { 1ul << EV_KEY } },
	{},
};

struct input_handler rec_handler = {
	.event = rec_event,
	.connect = rec_connect,
	.disconnect = rec_disconnect,
	.name = "ktest-rec",
	.id_table = rec_ids,
};

/* A keyboard with a bell, autorepeat and LEDs; nullptr when it cannot be registered. */
struct input_dev *make_keyboard(unsigned int snd)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = DEV_NAME;
	dev->event = dev_event;
	static const unsigned int KEYS[] = { KEY_A, KEY_H, KEY_X, KEY_LEFTALT, KEY_RIGHTALT, KEY_SYSRQ };
	for (unsigned int k : KEYS)
		input_set_capability(dev, EV_KEY, k);
	input_set_capability(dev, EV_SND, snd);
	input_set_capability(dev, EV_LED, LED_CAPSL);
	__set_bit(EV_REP, dev->evbit);
	dev->rep[REP_DELAY] = 250;
	dev->rep[REP_PERIOD] = 33;
	if (input_register_device(dev)) {
		input_free_device(dev);
		return nullptr;
	}
	return dev;
}

void press(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_KEY, code, value);
	input_sync(dev);
}

bool seen(const Record *r, unsigned int type, unsigned int code, int value)
{
	for (int i = 0; i < r->n; i++)
		if (r->ev[i].type == type && r->ev[i].code == code && r->ev[i].value == value)
			return true;
	return false;
}

void bell_and_tone(struct ktest *t)
{
	struct input_dev *bell = make_keyboard(SND_BELL);
	KTEST_ASSERT(t, bell != nullptr);
	to_device.n = 0;
	kd_mksound(440, 0);
	KTEST_EXPECT(t, seen(&to_device, EV_SND, SND_BELL, 1));
	to_device.n = 0;
	kd_mksound(0, 0);
	KTEST_EXPECT(t, seen(&to_device, EV_SND, SND_BELL, 0));
	/* A tone with a length ends by itself. */
	to_device.n = 0;
	kd_mksound(440, 2);
	msleep(100);
	KTEST_EXPECT(t, seen(&to_device, EV_SND, SND_BELL, 1));
	KTEST_EXPECT(t, seen(&to_device, EV_SND, SND_BELL, 0));
	input_unregister_device(bell);

	struct input_dev *tone = make_keyboard(SND_TONE);
	KTEST_ASSERT(t, tone != nullptr);
	to_device.n = 0;
	kd_mksound(880, 0);
	KTEST_EXPECT(t, seen(&to_device, EV_SND, SND_TONE, 880));
	kd_mksound(0, 0);
	KTEST_EXPECT(t, seen(&to_device, EV_SND, SND_TONE, 0));
	input_unregister_device(tone);
}

void repeat_rate(struct ktest *t)
{
	struct input_dev *dev = make_keyboard(SND_BELL);
	KTEST_ASSERT(t, dev != nullptr);

	/* Zeroes change nothing and report the settings. */
	struct kbd_repeat r = { 0, 0 };
	KTEST_EXPECT_EQ(t, kbd_rate(&r), 0);
	KTEST_EXPECT(t, r.delay > 0 && r.period > 0);
	int delay = r.delay;

	r = { 500, 0 };
	KTEST_EXPECT_EQ(t, kbd_rate(&r), 0);
	KTEST_EXPECT_EQ(t, dev->rep[REP_DELAY], 500);
	KTEST_EXPECT_EQ(t, r.delay, 500);
	r = { delay, 0 };
	kbd_rate(&r);
	input_unregister_device(dev);
}

int led_value = -1;

void led_set(struct led_classdev *, enum led_brightness b)
{
	led_value = b;
}

/* An LED bound to "kbd-capslock" follows the foreground console's Caps Lock flag. */
void led_trigger_follows_caps_lock(struct ktest *t)
{
	struct led_classdev *cdev = static_cast<struct led_classdev *>(kzalloc(sizeof(*cdev), GFP_KERNEL));
	KTEST_ASSERT(t, cdev != nullptr);
	cdev->name = "ktest::capslock";
	cdev->max_brightness = LED_FULL;
	cdev->brightness_set = led_set;
	cdev->default_trigger = "kbd-capslock";
	int err = led_classdev_register(nullptr, cdev);
	if (err) {
		kfree(cdev);
		KTEST_SKIP(t, "no LED class device");
	}

	unsigned char saved = kbd_table[fg_console].ledflagstate;
	static const unsigned char FLAGS[] = { 1 << VC_CAPSLOCK, 0 };
	for (unsigned char flags : FLAGS) {
		kbd_table[fg_console].ledflagstate = flags;
		kbd_internal::kbd_bh(0);
		KTEST_EXPECT_EQ(t, led_value, flags ? LED_FULL : LED_OFF);
	}
	kbd_table[fg_console].ledflagstate = saved;
	kbd_internal::kbd_bh(0);
	led_classdev_unregister(cdev);
	kfree(cdev);
}

int sysrq_calls;
void sysrq_count(int) { sysrq_calls++; }
const struct sysrq_key_op count_op = { sysrq_count, "ktest(x)", "Ktest action", 0 };

/* Waits (up to two seconds) until the recording handler has seen n key events. */
void wait_seen(int n)
{
	for (int i = 0; i < 200 && READ_ONCE(to_handler.n) < n; i++)
		msleep(10);
}

void sysrq_filter_takes_keys(struct ktest *t)
{
	KTEST_ASSERT(t, input_register_handler(&rec_handler) == 0);
	struct input_dev *dev = make_keyboard(SND_BELL);
	if (!dev) {
		input_unregister_handler(&rec_handler);
		KTEST_SKIP(t, "no device");
	}
	int saved = sysrq_enabled;
	sysrq_toggle_support(1);
	KTEST_ASSERT(t, register_sysrq_key('x', &count_op) == 0);
	/* The console keyboard sees the keys too: keep them off the console. */
	unsigned char saved_mode = kbd_table[fg_console].kbdmode;
	kbd_table[fg_console].kbdmode = VC_OFF;

	/* Alt+SysRq+x: the action runs, the others see only what came before and after. */
	to_handler.n = 0;
	sysrq_calls = 0;
	press(dev, KEY_H, 1);		/* held from before */
	press(dev, KEY_LEFTALT, 1);
	press(dev, KEY_SYSRQ, 1);
	press(dev, KEY_X, 1);
	press(dev, KEY_X, 0);
	press(dev, KEY_H, 0);		/* its release is passed on */
	press(dev, KEY_SYSRQ, 0);
	press(dev, KEY_LEFTALT, 0);
	msleep(50);
	KTEST_EXPECT_EQ(t, sysrq_calls, 1);
	static const Seen want1[] = {
		{ EV_KEY, KEY_H, 1 }, { EV_KEY, KEY_LEFTALT, 1 }, { EV_KEY, KEY_H, 0 },
		{ EV_KEY, KEY_LEFTALT, 0 },
	};
	KTEST_EXPECT_EQ(t, to_handler.n, 4);
	for (int i = 0; i < 4 && i < to_handler.n; i++) {
		KTEST_EXPECT_EQ(t, to_handler.ev[i].code, want1[i].code);
		KTEST_EXPECT_EQ(t, to_handler.ev[i].value, want1[i].value);
	}

	/* A lone Alt+SysRq: swallowed, then handed back as a whole combination. */
	to_handler.n = 0;
	press(dev, KEY_LEFTALT, 1);
	press(dev, KEY_SYSRQ, 1);
	press(dev, KEY_SYSRQ, 0);
	press(dev, KEY_LEFTALT, 0);
	wait_seen(6);
	static const Seen want2[] = {
		{ EV_KEY, KEY_LEFTALT, 1 }, { EV_KEY, KEY_LEFTALT, 0 },		/* before and after */
		{ EV_KEY, KEY_LEFTALT, 1 }, { EV_KEY, KEY_SYSRQ, 1 },		/* given back */
		{ EV_KEY, KEY_SYSRQ, 0 }, { EV_KEY, KEY_LEFTALT, 0 },
	};
	KTEST_EXPECT_EQ(t, to_handler.n, 6);
	for (int i = 0; i < 6 && i < to_handler.n; i++) {
		KTEST_EXPECT_EQ(t, to_handler.ev[i].code, want2[i].code);
		KTEST_EXPECT_EQ(t, to_handler.ev[i].value, want2[i].value);
	}
	KTEST_EXPECT_EQ(t, sysrq_calls, 1);

	kbd_table[fg_console].kbdmode = saved_mode;
	KTEST_EXPECT_EQ(t, unregister_sysrq_key('x', &count_op), 0);
	sysrq_toggle_support(saved);
	input_unregister_device(dev);
	input_unregister_handler(&rec_handler);
}

const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (strcmp(kp->name, name) == 0)
			return kp;
	return nullptr;
}

int set_param(const struct kernel_param *kp, const char *val)
{
	char buf[32];	/* the array parser cuts its text */
	strscpy(buf, val, sizeof(buf));
	return kp->ops->set(buf, kp);
}

/*
 * The reset key sequence (A, X here) with a hold time: released early, or
 * joined by another key, it must not restart the machine; a restart would
 * end the boot in the middle of the suite.
 */
void sysrq_reset_sequence_cancelled(struct ktest *t)
{
	const struct kernel_param *seq = find_param("sysrq.reset_seq");
	const struct kernel_param *down = find_param("sysrq.sysrq_downtime_ms");
	KTEST_ASSERT(t, seq && down);
	KTEST_EXPECT_EQ(t, set_param(seq, "768"), -EINVAL);	/* above the last key code */

	struct input_dev *dev = make_keyboard(SND_BELL);
	KTEST_ASSERT(t, dev != nullptr);
	unsigned char saved_mode = kbd_table[fg_console].kbdmode;
	kbd_table[fg_console].kbdmode = VC_OFF;
	KTEST_ASSERT(t, set_param(down, "300") == 0);
	KTEST_ASSERT(t, set_param(seq, "30,45") == 0);

	/* Released before the hold time. */
	press(dev, KEY_A, 1);
	press(dev, KEY_X, 1);
	msleep(50);
	press(dev, KEY_X, 0);
	press(dev, KEY_A, 0);
	msleep(500);

	/* Another key while the sequence is held cancels it. */
	press(dev, KEY_A, 1);
	press(dev, KEY_X, 1);
	press(dev, KEY_H, 1);
	msleep(500);
	press(dev, KEY_H, 0);
	press(dev, KEY_X, 0);
	press(dev, KEY_A, 0);

	KTEST_EXPECT_EQ(t, set_param(seq, "0"), 0);
	KTEST_EXPECT_EQ(t, set_param(down, "0"), 0);
	kbd_table[fg_console].kbdmode = saved_mode;
	input_unregister_device(dev);
}

/*
 * The reset sequence held (no hold time): the file systems are synced, and
 * waited for, before the machine restarts. A file system of the case's own
 * counts its waiting syncs; the restart is a stand-in that notes how many
 * had been done when it was called.
 */
namespace reset {

atomic_t waited_syncs;
atomic_t restarts;
int syncs_at_restart = -1;

int rs_sync_fs(struct super_block *, int wait)
{
	if (wait)
		atomic_inc(&waited_syncs);
	return 0;
}

constinit const struct super_operations rs_sops = {
	.drop_inode = generic_delete_inode,
	.sync_fs = rs_sync_fs,
	.statfs = simple_statfs,
};

int rs_fill_super(struct super_block *sb, void *, int)
{
	static const struct tree_descr no_files[] = { { "" } };
	int err = simple_fill_super(sb, 0x73727374, no_files);
	if (!err)
		sb->s_op = &rs_sops;
	return err;
}

struct dentry *rs_mount(struct file_system_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, rs_fill_super);
}

struct file_system_type rs_type = {
	.name = "ktestsysrqreset",
	.mount = rs_mount,
	.kill_sb = kill_litter_super,
};

void fake_restart()
{
	if (atomic_inc_return(&restarts) == 1)
		syncs_at_restart = atomic_read(&waited_syncs);
}

} // namespace reset

void sysrq_reset_sequence_syncs_first(struct ktest *t)
{
	using namespace reset;
	const struct kernel_param *seq = find_param("sysrq.reset_seq");
	const struct kernel_param *down = find_param("sysrq.sysrq_downtime_ms");
	KTEST_ASSERT(t, seq && down);
	struct vfsmount *mnt = kern_mount(&rs_type);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct input_dev *dev = make_keyboard(SND_BELL);
	if (!dev) {
		kern_unmount(mnt);
		KTEST_SKIP(t, "no device");
	}
	unsigned char saved_mode = kbd_table[fg_console].kbdmode;
	kbd_table[fg_console].kbdmode = VC_OFF;
	void (*saved_restart)(void) = machine_ops.emergency_restart;
	atomic_set(&waited_syncs, 0);
	atomic_set(&restarts, 0);
	syncs_at_restart = -1;
	machine_ops.emergency_restart = fake_restart;

	KTEST_EXPECT_EQ(t, set_param(down, "0"), 0);
	KTEST_EXPECT_EQ(t, set_param(seq, "30,45"), 0);
	press(dev, KEY_A, 1);
	press(dev, KEY_X, 1);
	for (int i = 0; i < 500 && atomic_read(&restarts) == 0; i++)
		msleep(10);
	press(dev, KEY_X, 0);
	press(dev, KEY_A, 0);
	KTEST_EXPECT_EQ(t, set_param(seq, "0"), 0);
	/* Any sync work still queued is over before the file system goes. */
	flush_workqueue(system_wq);

	KTEST_EXPECT_EQ(t, atomic_read(&restarts), 1);
	KTEST_EXPECT(t, syncs_at_restart >= 1);
	machine_ops.emergency_restart = saved_restart;
	kbd_table[fg_console].kbdmode = saved_mode;
	input_unregister_device(dev);
	kern_unmount(mnt);
}

KTEST_SUITE(keyboard_input, KTEST_CASE(bell_and_tone), KTEST_CASE(repeat_rate),
	    KTEST_CASE(led_trigger_follows_caps_lock), KTEST_CASE(sysrq_filter_takes_keys),
	    KTEST_CASE(sysrq_reset_sequence_cancelled), KTEST_CASE(sysrq_reset_sequence_syncs_first));

} // namespace
