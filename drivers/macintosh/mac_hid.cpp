/*
 * Mouse-button emulation for one-button mice: switched on through the
 * sysctl dev.mac_hid.mouse_button_emulation, it turns two chosen keyboard
 * keys into the middle and right buttons of a virtual three-button mouse,
 * and hides those key events from every other handler (the keyboard too).
 */
#include <varno/input.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sysctl.h>

namespace {

constinit int mouse_emulate_buttons;
constinit int mouse_button2_keycode = KEY_RIGHTCTRL; /* becomes the middle button */
constinit int mouse_button3_keycode = KEY_RIGHTALT;  /* becomes the right button */

constinit struct input_dev *mac_hid_emumouse_dev;
DEFINE_MUTEX(mac_hid_emumouse_mutex);

int mac_hid_create_emumouse(void)
{
	mac_hid_emumouse_dev = input_allocate_device();
	if (!mac_hid_emumouse_dev)
		return -ENOMEM;

	struct input_dev *dev = mac_hid_emumouse_dev;
	dev->name = "Macintosh mouse button emulation";
	dev->id.bustype = BUS_ADB;
	dev->id.vendor = 0x0001;
	dev->id.product = 0x0001;
	dev->id.version = 0x0100;

	__set_bit(EV_KEY, dev->evbit);
	__set_bit(EV_REL, dev->evbit);
	__set_bit(BTN_LEFT, dev->keybit);
	__set_bit(BTN_MIDDLE, dev->keybit);
	__set_bit(BTN_RIGHT, dev->keybit);
	__set_bit(REL_X, dev->relbit);
	__set_bit(REL_Y, dev->relbit);

	int err = input_register_device(dev);
	if (err) {
		input_free_device(dev);
		mac_hid_emumouse_dev = nullptr;
	}
	return err;
}

bool mac_hid_emumouse_filter(struct input_handle *handle, unsigned int type, unsigned int code,
			     int value)
{
	if (type != EV_KEY)
		return false;

	unsigned int btn;
	if (code == (unsigned int)mouse_button2_keycode)
		btn = BTN_MIDDLE;
	else if (code == (unsigned int)mouse_button3_keycode)
		btn = BTN_RIGHT;
	else
		return false;

	/* A repeat counts as pressed. */
	input_report_key(mac_hid_emumouse_dev, btn, value);
	input_sync(mac_hid_emumouse_dev);
	return true;
}

int mac_hid_emumouse_connect(struct input_handler *handler, struct input_dev *dev,
			     const struct input_device_id *id)
{
	/* Never our own virtual mouse. */
	if (dev == mac_hid_emumouse_dev)
		return -ENODEV;

	auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL));
	if (!handle)
		return -ENOMEM;

	handle->dev = dev;
	handle->handler = handler;
	handle->name = "mac-button-emul";

	int error = input_register_handle(handle);
	if (error) {
		pr_err("mac_hid: Failed to register button emulation handle, error %d\n", error);
		goto err_free;
	}

	error = input_open_device(handle);
	if (error) {
		pr_err("mac_hid: Failed to open input device, error %d\n", error);
		goto err_unregister;
	}
	return 0;

err_unregister:
	input_unregister_handle(handle);
err_free:
	kfree(handle);
	return error;
}

void mac_hid_emumouse_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

constexpr struct input_device_id mac_hid_keyboard_id()
{
	struct input_device_id id{};
	id.flags = INPUT_DEVICE_ID_MATCH_EVBIT;
	input_id_set_bit(id.evbit, EV_KEY);
	return id;
}

constinit const struct input_device_id mac_hid_emumouse_ids[] = {
	mac_hid_keyboard_id(),
	{},
};

constinit struct input_handler mac_hid_emumouse_handler = {
	.filter = mac_hid_emumouse_filter,
	.connect = mac_hid_emumouse_connect,
	.disconnect = mac_hid_emumouse_disconnect,
	.name = "mac-button-emul",
	.id_table = mac_hid_emumouse_ids,
};

int mac_hid_start_emulation(void)
{
	int err = mac_hid_create_emumouse();
	if (err)
		return err;

	err = input_register_handler(&mac_hid_emumouse_handler);
	if (err) {
		input_unregister_device(mac_hid_emumouse_dev);
		mac_hid_emumouse_dev = nullptr;
	}
	return err;
}

void mac_hid_stop_emulation(void)
{
	input_unregister_handler(&mac_hid_emumouse_handler);
	input_unregister_device(mac_hid_emumouse_dev);
	mac_hid_emumouse_dev = nullptr;
}

int mac_hid_toggle_emumouse(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			    loff_t *ppos)
{
	int *valp = static_cast<int *>(table->data);

	int rc = mutex_lock_killable(&mac_hid_emumouse_mutex);
	if (rc)
		return rc;

	/*
	 * Read under the mutex: a value read before it may be another writer's
	 * that its switch then fails to carry out and puts back, and this write
	 * would compare against a state that never was.
	 */
	int old_val = *valp;
	rc = proc_dointvec(table, write, buffer, lenp, ppos);

	if (rc == 0 && write && *valp != old_val) {
		if (*valp == 1)
			rc = mac_hid_start_emulation();
		else if (*valp == 0)
			mac_hid_stop_emulation();
		else
			rc = -EINVAL;
	}

	/* A failed switch leaves the previous value. */
	if (rc)
		*valp = old_val;

	mutex_unlock(&mac_hid_emumouse_mutex);
	return rc;
}

constinit struct ctl_table mac_hid_files[] = {
	{
		.procname = "mouse_button_emulation",
		.data = &mouse_emulate_buttons,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = mac_hid_toggle_emumouse,
	},
	{
		.procname = "mouse_button2_keycode",
		.data = &mouse_button2_keycode,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "mouse_button3_keycode",
		.data = &mouse_button3_keycode,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

int __init mac_hid_init(void)
{
	if (!register_sysctl("dev/mac_hid", mac_hid_files))
		return -ENOMEM;
	return 0;
}

} // namespace

device_initcall(mac_hid_init);
