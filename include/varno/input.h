/*
 * The input core: input devices (drivers that produce events), input
 * handlers (consumers: the keyboard of the virtual terminals, the mouse
 * device, the LED bridge) and the handles that link a device to each
 * handler that wants it.
 *
 * A driver allocates an input_dev, sets its capability bits, registers it
 * and reports events with input_event(); the core filters them by the
 * device's capabilities and state, collects one packet in the device's
 * batch and hands the batch to every open handle at the end of the packet
 * (EV_SYN/SYN_REPORT). Lock order: input_mutex -> dev->mutex ->
 * dev->event_lock. Handler callbacks (event, events, filter) and the
 * driver's event callback run with event_lock held and must not report
 * events to the same device.
 */
#pragma once
#include <varno/types.h>
#include <varno/bitops.h>
#include <varno/bitmap.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/device.h>
#include <uapi/varno/input.h>

struct file;
struct input_mt;
struct ff_device;
struct input_handle;

/* One event of a batch. */
struct input_value {
	u16 type;
	u16 code;
	s32 value;
};

struct input_dev {
	const char *name;
	const char *phys;
	const char *uniq;
	struct input_id id;

	unsigned long propbit[BITS_TO_LONGS(INPUT_PROP_CNT)];

	unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
	unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
	unsigned long relbit[BITS_TO_LONGS(REL_CNT)];
	unsigned long absbit[BITS_TO_LONGS(ABS_CNT)];
	unsigned long mscbit[BITS_TO_LONGS(MSC_CNT)];
	unsigned long ledbit[BITS_TO_LONGS(LED_CNT)];
	unsigned long sndbit[BITS_TO_LONGS(SND_CNT)];
	unsigned long ffbit[BITS_TO_LONGS(FF_CNT)];
	unsigned long swbit[BITS_TO_LONGS(SW_CNT)];

	unsigned int hint_events_per_packet;

	unsigned int keycodemax;
	unsigned int keycodesize;
	void *keycode;

	int (*setkeycode)(struct input_dev *dev, const struct input_keymap_entry *ke,
			  unsigned int *old_keycode);
	int (*getkeycode)(struct input_dev *dev, struct input_keymap_entry *ke);

	struct ff_device *ff;

	unsigned int repeat_key;
	struct timer_list timer;

	int rep[REP_CNT];

	struct input_mt *mt;

	struct input_absinfo *absinfo;

	unsigned long key[BITS_TO_LONGS(KEY_CNT)];
	unsigned long led[BITS_TO_LONGS(LED_CNT)];
	unsigned long snd[BITS_TO_LONGS(SND_CNT)];
	unsigned long sw[BITS_TO_LONGS(SW_CNT)];

	int (*open)(struct input_dev *dev);
	void (*close)(struct input_dev *dev);
	int (*flush)(struct input_dev *dev, struct file *file);
	int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);

	struct input_handle *grab; /* RCU */

	spinlock_t event_lock;
	struct mutex mutex;

	unsigned int users;
	bool going_away;

	struct device dev;

	struct list_head h_list; /* RCU readers; changed under mutex */
	struct list_head node;

	unsigned int num_vals;
	unsigned int max_vals;
	struct input_value *vals;

	bool devres_managed;
};

#define to_input_dev(d) container_of(d, struct input_dev, dev)

/* Flags of input_device_id. */
#define INPUT_DEVICE_ID_MATCH_BUS	0x0001
#define INPUT_DEVICE_ID_MATCH_VENDOR	0x0002
#define INPUT_DEVICE_ID_MATCH_PRODUCT	0x0004
#define INPUT_DEVICE_ID_MATCH_VERSION	0x0008
/* Informational only: the core always compares every bit set. */
#define INPUT_DEVICE_ID_MATCH_EVBIT	0x0010
#define INPUT_DEVICE_ID_MATCH_KEYBIT	0x0020
#define INPUT_DEVICE_ID_MATCH_RELBIT	0x0040
#define INPUT_DEVICE_ID_MATCH_ABSBIT	0x0080
#define INPUT_DEVICE_ID_MATCH_MSCIT	0x0100
#define INPUT_DEVICE_ID_MATCH_LEDBIT	0x0200
#define INPUT_DEVICE_ID_MATCH_SNDBIT	0x0400
#define INPUT_DEVICE_ID_MATCH_FFBIT	0x0800
#define INPUT_DEVICE_ID_MATCH_SWBIT	0x1000

/*
 * One entry of a handler's identifier table. A table ends with an entry
 * whose flags and driver_info are both 0.
 */
struct input_device_id {
	unsigned long flags;
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
	unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
	unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
	unsigned long relbit[BITS_TO_LONGS(REL_CNT)];
	unsigned long absbit[BITS_TO_LONGS(ABS_CNT)];
	unsigned long mscbit[BITS_TO_LONGS(MSC_CNT)];
	unsigned long ledbit[BITS_TO_LONGS(LED_CNT)];
	unsigned long sndbit[BITS_TO_LONGS(SND_CNT)];
	unsigned long ffbit[BITS_TO_LONGS(FF_CNT)];
	unsigned long swbit[BITS_TO_LONGS(SW_CNT)];
	unsigned long driver_info;
};

/* `private` is spelt private_ (a C++ keyword). */
struct input_handler {
	void *private_;

	void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	void (*events)(struct input_handle *handle, const struct input_value *vals,
		       unsigned int count);
	bool (*filter)(struct input_handle *handle, unsigned int type, unsigned int code,
		       int value);
	bool (*match)(struct input_handler *handler, struct input_dev *dev);
	int (*connect)(struct input_handler *handler, struct input_dev *dev,
		       const struct input_device_id *id);
	void (*disconnect)(struct input_handle *handle);
	void (*start)(struct input_handle *handle);

	bool legacy_minors;
	int minor;
	const char *name;

	const struct input_device_id *id_table;

	struct list_head h_list; /* RCU readers */
	struct list_head node;
};

struct input_handle {
	void *private_;
	int open;
	const char *name;

	struct input_dev *dev;
	struct input_handler *handler;

	struct list_head d_node;
	struct list_head h_node;
};

extern "C" {

/* Device life. */
struct input_dev *input_allocate_device(void);
struct input_dev *devm_input_allocate_device(struct device *parent);
void input_free_device(struct input_dev *dev);
int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);

void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code);
void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz,
			  int flat);
void input_alloc_absinfo(struct input_dev *dev);
void input_enable_softrepeat(struct input_dev *dev, int delay, int period);

/* Events. */
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code,
			int value);

/* Handlers and handles. */
int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_flush_device(struct input_handle *handle, struct file *file);
int input_grab_device(struct input_handle *handle);
void input_release_device(struct input_handle *handle);
int input_handler_for_each_handle(struct input_handler *handler, void *data,
				  int (*fn)(struct input_handle *, void *));

/* Character-device minors of major INPUT_MAJOR for handlers. */
int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_free_minor(unsigned int minor);

/* Keymaps, key release, output state. */
int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode);
int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke);
int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke);
int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *ke);
int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *ke,
			     unsigned int *old_keycode);
void input_reset_device(struct input_dev *dev);

/* The timer function of the software autorepeat (timer data: the device). */
void input_repeat_key(unsigned long data);

/* Presentation (class "input", /proc/bus/input). */
extern struct class_ input_class;
extern const struct device_type input_dev_type;
int input_print_modalias(char *buf, int size, const struct input_dev *dev, int add_cr);

} /* extern "C" */

#define INPUT_MAJOR 13

/* Drivers' conveniences. */
static inline void input_report_key(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_KEY, code, !!value);
}

static inline void input_report_rel(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_REL, code, value);
}

static inline void input_report_abs(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_ABS, code, value);
}

static inline void input_report_switch(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_SW, code, !!value);
}

static inline void input_sync(struct input_dev *dev)
{
	input_event(dev, EV_SYN, SYN_REPORT, 0);
}

static inline void input_mt_sync(struct input_dev *dev)
{
	input_event(dev, EV_SYN, SYN_MT_REPORT, 0);
}

static inline void *input_get_drvdata(struct input_dev *dev)
{
	return dev_get_drvdata(&dev->dev);
}

static inline void input_set_drvdata(struct input_dev *dev, void *data)
{
	dev_set_drvdata(&dev->dev, data);
}

static inline struct input_dev *input_get_device(struct input_dev *dev)
{
	return dev ? to_input_dev(get_device(&dev->dev)) : nullptr;
}

static inline void input_put_device(struct input_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

/*
 * Force feedback: the effects user programs upload to a device, who owns
 * each, and the driver's operations that play them. Slots change only
 * with both ff->mutex and the device's event_lock held.
 */
struct ff_device {
	int (*upload)(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *old);
	int (*erase)(struct input_dev *dev, int effect_id);
	int (*playback)(struct input_dev *dev, int effect_id, int value);
	void (*set_gain)(struct input_dev *dev, u16 gain);
	void (*set_autocenter)(struct input_dev *dev, u16 magnitude);
	void (*destroy)(struct ff_device *ff);

	void *private_;

	unsigned long ffbit[BITS_TO_LONGS(FF_CNT)]; /* what the hardware really does */

	struct mutex mutex;

	int max_effects;
	struct ff_effect *effects;
	struct file *effect_owners[];
};

extern "C" {
int input_ff_create(struct input_dev *dev, unsigned int max_effects);
void input_ff_destroy(struct input_dev *dev);
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file);
int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file);
}

/*
 * Event and effect records from and to user memory, in the layout of the
 * calling program (16-byte events for 32-bit programs, 44-byte effects for
 * 32-bit and x32 programs).
 */
struct input_event_compat {
	s32 tv_sec;
	s32 tv_usec;
	u16 type;
	u16 code;
	s32 value;
};

extern "C" {
size_t input_event_size(void);
int input_event_from_user(const char __user *buffer, struct input_event *event);
int input_event_to_user(char __user *buffer, const struct input_event *event);
int input_ff_effect_from_user(const char __user *buffer, size_t size, struct ff_effect *effect);
}

/*
 * Identifier tables are built at compile time:
 *	constexpr struct input_device_id kbd_id() {
 *		struct input_device_id id{};
 *		id.flags = INPUT_DEVICE_ID_MATCH_EVBIT;
 *		input_id_set_bit(id.evbit, EV_KEY);
 *		return id;
 *	}
 *	constinit const struct input_device_id kbd_ids[] = { kbd_id(), {} };
 */
template <size_t N>
constexpr void input_id_set_bit(unsigned long (&bits)[N], unsigned int code)
{
	bits[code / BITS_PER_LONG] |= 1UL << (code % BITS_PER_LONG);
}
