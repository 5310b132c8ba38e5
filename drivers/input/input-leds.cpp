/*
 * The LED bridge: every LED an input device declares (Num Lock, Caps Lock,
 * ...) becomes an LED class device "<input name>::<led>", so the light can
 * be read and set through the LED class and driven by triggers; the
 * keyboard LEDs default to the virtual terminals' lock-state triggers.
 */
#include <varno/input.h>
#include <varno/leds.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/string_helpers.h>

namespace {

// Creates one LED class device for each named LED of an input device and links the two through a
// single input handle. The core calls connect for a device with EV_LED; connect sizes one
// allocation by the LED count, opens the handle and registers the LEDs. Setting a light then goes
// from the class device through that handle into the input core, while reading looks at the input
// device's LED bits. Disconnect takes the same steps back in reverse and frees the allocation
// last.
struct input_led_info {
	const char *name;
	const char *trigger;
};

// Codes without an entry have a null name, and both the count and the registration loop skip them.
// A null trigger leaves the LED without a default one.
constexpr struct input_led_info input_led_info[LED_CNT] = {
	[LED_NUML] = { "numlock", "kbd-numlock" },
	[LED_CAPSL] = { "capslock", "kbd-capslock" },
	[LED_SCROLLL] = { "scrolllock", "kbd-scrolllock" },
	[LED_COMPOSE] = { "compose", nullptr },
	[LED_KANA] = { "kana", "kbd-kanalock" },
	[LED_SLEEP] = { "sleep", nullptr },
	[LED_SUSPEND] = { "suspend", nullptr },
	[LED_MUTE] = { "mute", nullptr },
	[LED_MISC] = { "misc", nullptr },
	[LED_MAIL] = { "mail", nullptr },
	[LED_CHARGING] = { "charging", nullptr },
};

// The class callbacks receive just cdev and use container_of to get back to this structure, so
// cdev must stay embedded. handle points at the one shared by the device's LEDs.
struct input_led {
	struct led_classdev cdev;
	struct input_handle *handle;
	unsigned int code;
};

// Allocated as a single block with num_leds entries at its end; handle.private_ points back to it
// for disconnect.
struct input_leds {
	struct input_handle handle;
	unsigned int num_leds;
	struct input_led leds[];
};

int input_leds_brightness_get(struct led_classdev *cdev)
{
	struct input_led *led = container_of(cdev, struct input_led, cdev);
	struct input_dev *input = led->handle->dev;

	// Reads the state kept by the input core, so a change made by another handler shows up here
	// too.
	return test_bit(led->code, input->led) ? (int)cdev->max_brightness : 0;
}

void input_leds_brightness_set(struct led_classdev *cdev, enum led_brightness brightness)
{
	struct input_led *led = container_of(cdev, struct input_led, cdev);

	/* Through the core, which records the state and tells the driver. */
	input_inject_event(led->handle, EV_LED, led->code, !!brightness);
}

void input_leds_event(struct input_handle *handle, unsigned int type, unsigned int code,
		      int value)
{
	/* The handle exists only to send events. */
}

// Must apply the same name test as the loop in input_leds_connect, because the result sizes the
// array that loop fills.
unsigned int input_leds_get_count(struct input_dev *dev)
{
	unsigned int count = 0;
	unsigned int led_code;
	for_each_set_bit(led_code, dev->ledbit, LED_CNT)
		if (input_led_info[led_code].name)
			count++;
	return count;
}

int input_leds_connect(struct input_handler *handler, struct input_dev *dev,
		       const struct input_device_id *id)
{
	unsigned int num_leds = input_leds_get_count(dev);
	// A device may have EV_LED set and still offer no LED named in the table; it is refused before
	// memory is allocated.
	if (!num_leds)
		return -ENXIO;

	auto *leds = static_cast<struct input_leds *>(
		kzalloc(sizeof(struct input_leds) + num_leds * sizeof(struct input_led), GFP_KERNEL));
	if (!leds)
		return -ENOMEM;

	leds->num_leds = num_leds;
	leds->handle.dev = dev;
	leds->handle.handler = handler;
	leds->handle.name = "leds";
	leds->handle.private_ = leds;

	int error = input_register_handle(&leds->handle);
	if (error)
		goto err_free_mem;

	error = input_open_device(&leds->handle);
	if (error)
		goto err_unregister_handle;

	{
		struct input_led *led = leds->leds;
		unsigned int led_code;
		for_each_set_bit(led_code, dev->ledbit, LED_CNT) {
			if (!input_led_info[led_code].name)
				continue;

			led->handle = &leds->handle;
			led->code = led_code;

			led->cdev.name = kasprintf(GFP_KERNEL, "%s::%s", dev_name(&dev->dev),
						   input_led_info[led_code].name);
			if (!led->cdev.name) {
				error = -ENOMEM;
				goto err_unregister_leds;
			}

			// The light is on or off, so 1 is the maximum, and brightness_set reduces a nonzero
			// value to 1 in the same way.
			led->cdev.max_brightness = (enum led_brightness)1;
			led->cdev.brightness_get = input_leds_brightness_get;
			led->cdev.brightness_set = input_leds_brightness_set;
			led->cdev.default_trigger = input_led_info[led_code].trigger;

			error = led_classdev_register(&dev->dev, &led->cdev);
			if (error) {
				dev_err(&dev->dev, "failed to register LED %s: %d\n", led->cdev.name,
					error);
				// This entry was not registered, and the unwinding below starts at the one before
				// it, so its name is freed here.
				kfree(led->cdev.name);
				goto err_unregister_leds;
			}
			// Advances only past a registered LED. On an error led therefore points at the
			// unfinished entry, and skipped codes leave no hole in the array.
			led++;
		}

		return 0;

	err_unregister_leds:
		// Steps back from the failed entry to the first. If the first LED failed, the loop body
		// does not run.
		while (--led >= leds->leds) {
			led_classdev_unregister(&led->cdev);
			kfree(led->cdev.name);
		}
	}

	input_close_device(&leds->handle);
err_unregister_handle:
	input_unregister_handle(&leds->handle);
err_free_mem:
	kfree(leds);
	return error;
}

void input_leds_disconnect(struct input_handle *handle)
{
	auto *leds = static_cast<struct input_leds *>(handle->private_);

	// The LEDs go first, since their set callback sends events through the handle that is closed
	// next. Names came from kasprintf and are freed once their LED is unregistered.
	for (unsigned int i = 0; i < leds->num_leds; i++) {
		struct input_led *led = &leds->leds[i];
		led_classdev_unregister(&led->cdev);
		kfree(led->cdev.name);
	}

	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(leds);
}

// Matches on the EV_LED bit alone; whether there is a named LED is left to input_leds_connect.
constexpr struct input_device_id input_leds_id()
{
	struct input_device_id id{};
	id.flags = INPUT_DEVICE_ID_MATCH_EVBIT;
	input_id_set_bit(id.evbit, EV_LED);
	return id;
}

constinit const struct input_device_id input_leds_ids[] = {
	input_leds_id(),
	{},
};

constinit struct input_handler input_leds_handler = {
	.event = input_leds_event,
	.connect = input_leds_connect,
	.disconnect = input_leds_disconnect,
	.name = "leds",
	.id_table = input_leds_ids,
};

int __init input_leds_init(void)
{
	return input_register_handler(&input_leds_handler);
}

} // namespace

device_initcall(input_leds_init);
