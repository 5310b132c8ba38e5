/*
 * Keys and mouse movements made by QEMU's monitor ("sendkey", "mouse_move",
 * "mouse_button") reach an input handler through the i8042, the serio bus
 * and the AT keyboard and PS/2 mouse drivers. The suite announces when it
 * listens ("i8042_monitor: keyboard ready", "i8042_monitor: mouse ready")
 * and tests/qemu/i8042_monitor.py answers on the monitor; it runs only when
 * named, since no one else types.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/input.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/delay.h>

static constinit struct {
	const char *phys; /* the device listened to */
	struct input_handle *handle;
	unsigned int keys[16];
	int key_values[16];
	unsigned int nkeys;
	int rel_x, rel_y;
} mon;

static void mon_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
	if (type == EV_KEY && mon.nkeys < ARRAY_SIZE(mon.keys)) {
		mon.keys[mon.nkeys] = code;
		mon.key_values[mon.nkeys++] = value;
	} else if (type == EV_REL && code == REL_X) {
		mon.rel_x += value;
	} else if (type == EV_REL && code == REL_Y) {
		mon.rel_y += value;
	}
}

static int mon_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	if (!dev->phys || strcmp(dev->phys, mon.phys) || mon.handle)
		return -ENODEV;
	auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL));
	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = "i8042_monitor";
	int err = input_register_handle(handle);
	if (!err) {
		err = input_open_device(handle);
		if (err)
			input_unregister_handle(handle);
	}
	if (err) {
		kfree(handle);
		return err;
	}
	mon.handle = handle;
	return 0;
}

static void mon_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
	mon.handle = nullptr;
}

static const struct input_device_id mon_ids[] = {
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { BIT_MASK(EV_KEY) } },
	{},
};

static constinit struct input_handler mon_handler = {
	.event = mon_event,
	.connect = mon_connect,
	.disconnect = mon_disconnect,
	.name = "i8042_monitor",
	.id_table = mon_ids,
};

/* Listens to one device until the key is released (or 30 s pass). */
static bool mon_listen(const char *phys, const char *ready, unsigned int until_released)
{
	memset(&mon, 0, sizeof(mon));
	mon.phys = phys;
	/* The serio bus binds the drivers in its worker: wait for the device. */
	for (int tries = 0;; tries++) {
		if (input_register_handler(&mon_handler))
			return false;
		if (mon.handle)
			break;
		input_unregister_handler(&mon_handler);
		if (tries == 50)
			return false;
		msleep(100);
	}
	printk(KERN_INFO "i8042_monitor: %s ready\n", ready);
	for (int i = 0; i < 3000; i++) {
		bool released = false;
		for (unsigned int k = 0; k < mon.nkeys; k++)
			if (mon.keys[k] == until_released && mon.key_values[k] == 0)
				released = true;
		if (released)
			break;
		msleep(10);
	}
	input_unregister_handler(&mon_handler);
	return true;
}

static void keyboard_from_monitor(struct ktest *t)
{
	if (!ktest_named("i8042_monitor"))
		KTEST_SKIP(t, "needs QEMU's monitor to type");
	KTEST_ASSERT(t, mon_listen("isa0060/serio0/input0", "keyboard", KEY_A));
	/* "sendkey a": the make and break codes of A, translated by the controller. */
	KTEST_EXPECT_EQ(t, mon.nkeys, 2u);
	KTEST_EXPECT_EQ(t, mon.keys[0], (unsigned int)KEY_A);
	KTEST_EXPECT_EQ(t, mon.key_values[0], 1);
	KTEST_EXPECT_EQ(t, mon.keys[1], (unsigned int)KEY_A);
	KTEST_EXPECT_EQ(t, mon.key_values[1], 0);
}

static void mouse_from_monitor(struct ktest *t)
{
	if (!ktest_named("i8042_monitor"))
		KTEST_SKIP(t, "needs QEMU's monitor to move the mouse");
	KTEST_ASSERT(t, mon_listen("isa0060/serio1/input0", "mouse", BTN_LEFT));
	/* "mouse_move 10 20", "mouse_button 1", "mouse_button 0": right and down, left button clicked. */
	KTEST_EXPECT_EQ(t, mon.rel_x, 10);
	KTEST_EXPECT_EQ(t, mon.rel_y, 20);
	KTEST_EXPECT_EQ(t, mon.nkeys, 2u);
	KTEST_EXPECT_EQ(t, mon.keys[0], (unsigned int)BTN_LEFT);
	KTEST_EXPECT_EQ(t, mon.key_values[0], 1);
	KTEST_EXPECT_EQ(t, mon.key_values[1], 0);
}

KTEST_SUITE(i8042_monitor, KTEST_CASE(keyboard_from_monitor), KTEST_CASE(mouse_from_monitor));
