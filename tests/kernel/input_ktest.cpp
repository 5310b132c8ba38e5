/*
 * The input core on made-up devices: registration, what the event filter
 * passes and drops, batches and their end, filters and grabs, the software
 * autorepeat, keymaps, key release and output state over a suspend, the
 * handlers' minors, the module alias, multi-touch slots, the
 * force-feedback store and the mouse-button emulation's switch.
 *
 * The devices of this suite carry a vendor no other device has, and the
 * recording handler matches only that vendor. Keys are buttons above 0x100
 * and LEDs have codes without a name, so neither the virtual terminals'
 * keyboard nor the mouse device nor the LED bridge takes them.
 */
#include <varno/ktest.h>
#include <varno/input.h>
#include <varno/input/mt.h>
#include <varno/input/touchscreen.h>
#include <varno/device.h>
#include <varno/property.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/pm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>
#include "ktest_user_page.h"
#include "ktest_threads.h"
#include "../../drivers/input/input_internal.h"
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/signal.h>
#include <varno/rtmutex.h>
#include <varno/mount.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include "ktest_vfs.h"

namespace {

constexpr u16 TEST_VENDOR = 0x7e57;
/* LED codes without a name: the LED bridge makes no class device for them. */
constexpr unsigned int LED_A = 0x0b;
constexpr unsigned int LED_B = 0x0c;

/* ------------------------------------------------------------ recording */

constexpr unsigned int MAX_VALS = 128;
constexpr unsigned int MAX_BATCHES = 64;

struct recorder {
	struct input_value vals[MAX_VALS];
	unsigned int nvals;
	unsigned int batch_end[MAX_BATCHES]; /* index past each batch's last value */
	unsigned int nbatches;
	unsigned int starts;
};

constinit struct recorder rec;     /* the recording handler */
constinit struct recorder filtrec; /* what the filter saw */
constinit struct recorder devrec;  /* events sent to the device */

void rec_reset(void)
{
	memset(&rec, 0, sizeof(rec));
	memset(&filtrec, 0, sizeof(filtrec));
	memset(&devrec, 0, sizeof(devrec));
}

void rec_add(struct recorder *r, unsigned int type, unsigned int code, int value)
{
	if (r->nvals < MAX_VALS)
		r->vals[r->nvals++] = { (u16)type, (u16)code, value };
}

void rec_end_batch(struct recorder *r)
{
	if (r->nbatches < MAX_BATCHES)
		r->batch_end[r->nbatches++] = r->nvals;
}

bool val_is(const struct input_value &v, unsigned int type, unsigned int code, int value)
{
	return v.type == type && v.code == code && v.value == value;
}

/* ------------------------------------------------------------ handlers */

constinit struct input_handle rec_handle;
constinit struct input_handle filter_handle;
/* The key the filter swallows: one no case presses unless it means to. */
constinit unsigned int filter_swallows = BTN_9;

void rec_events(struct input_handle *handle, const struct input_value *vals, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++)
		rec_add(&rec, vals[i].type, vals[i].code, vals[i].value);
	rec_end_batch(&rec);
}

void rec_start(struct input_handle *handle)
{
	rec.starts++;
}

int rec_connect(struct input_handler *handler, struct input_dev *dev,
		const struct input_device_id *id)
{
	/* One test device at a time. */
	if (rec_handle.dev)
		return -EBUSY;
	rec_handle = {};
	rec_handle.dev = dev;
	rec_handle.handler = handler;
	rec_handle.name = "ktest-rec";
	int error = input_register_handle(&rec_handle);
	if (error)
		return error;
	error = input_open_device(&rec_handle);
	if (error) {
		input_unregister_handle(&rec_handle);
		rec_handle.dev = nullptr;
	}
	return error;
}

void rec_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	handle->dev = nullptr;
}

constexpr struct input_device_id test_vendor_id()
{
	struct input_device_id id{};
	id.flags = INPUT_DEVICE_ID_MATCH_VENDOR;
	id.vendor = TEST_VENDOR;
	return id;
}

constinit const struct input_device_id test_ids[] = { test_vendor_id(), {} };

constinit struct input_handler rec_handler = {
	.events = rec_events,
	.connect = rec_connect,
	.disconnect = rec_disconnect,
	.start = rec_start,
	.name = "ktest-rec",
	.id_table = test_ids,
};

bool filter_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	/* The filter must see the event before the recorder. */
	rec_add(&filtrec, type, code, (int)rec.nvals);
	return type == EV_KEY && code == filter_swallows;
}

void filter_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
}

int filter_connect(struct input_handler *handler, struct input_dev *dev,
		   const struct input_device_id *id)
{
	if (filter_handle.dev)
		return -EBUSY;
	filter_handle = {};
	filter_handle.dev = dev;
	filter_handle.handler = handler;
	filter_handle.name = "ktest-filter";
	int error = input_register_handle(&filter_handle);
	if (error)
		return error;
	error = input_open_device(&filter_handle);
	if (error) {
		input_unregister_handle(&filter_handle);
		filter_handle.dev = nullptr;
	}
	return error;
}

constinit struct input_handler filter_handler = {
	.event = filter_event,
	.filter = filter_filter,
	.connect = filter_connect,
	.disconnect = rec_disconnect,
	.name = "ktest-filter",
	.id_table = test_ids,
};

/* ------------------------------------------------------------ the device */

int test_dev_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	rec_add(&devrec, type, code, value);
	return 0;
}

struct input_dev *new_test_dev(void)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = "ktest input device";
	dev->id.bustype = BUS_VIRTUAL;
	dev->id.vendor = TEST_VENDOR;
	dev->event = test_dev_event;
	return dev;
}

int register_handlers(void)
{
	rec_reset();
	int error = input_register_handler(&rec_handler);
	if (error)
		return error;
	error = input_register_handler(&filter_handler);
	if (error)
		input_unregister_handler(&rec_handler);
	return error;
}

void unregister_handlers(void)
{
	input_unregister_handler(&filter_handler);
	input_unregister_handler(&rec_handler);
}

/* ------------------------------------------------------------ cases */

bool sscanf_input_no(const char *name, unsigned long *nr)
{
	return !strncmp(name, "input", 5) && kstrtoul(name + 5, 10, nr) == 0;
}

void registration_cleans_up_and_sets_defaults(struct ktest *t)
{
	struct input_dev *a = input_allocate_device();
	struct input_dev *b = input_allocate_device();
	KTEST_ASSERT(t, a && b);

	/* input0, input1, ...: consecutive in allocation order, registered or not. */
	unsigned long na = 0, nb = 0;
	KTEST_EXPECT(t, sscanf_input_no(dev_name(&a->dev), &na) && sscanf_input_no(dev_name(&b->dev), &nb));
	KTEST_EXPECT_EQ(t, nb, na + 1);
	input_free_device(a);

	b->id.vendor = TEST_VENDOR;
	__set_bit(EV_KEY, b->evbit);
	__set_bit(KEY_RESERVED, b->keybit);
	__set_bit(BTN_0, b->keybit);
	__set_bit(REL_X, b->relbit); /* no EV_REL: cleared */
	__set_bit(LED_A, b->ledbit); /* no EV_LED: cleared */
	KTEST_ASSERT(t, input_register_device(b) == 0);

	KTEST_EXPECT(t, test_bit(EV_SYN, b->evbit));
	KTEST_EXPECT(t, !test_bit(KEY_RESERVED, b->keybit));
	KTEST_EXPECT(t, test_bit(BTN_0, b->keybit));
	KTEST_EXPECT(t, !test_bit(REL_X, b->relbit));
	KTEST_EXPECT(t, !test_bit(LED_A, b->ledbit));
	/* Software repeat at 250 ms, every 33 ms. */
	KTEST_EXPECT_EQ(t, b->rep[REP_DELAY], 250);
	KTEST_EXPECT_EQ(t, b->rep[REP_PERIOD], 33);
	KTEST_EXPECT(t, b->timer.function == input_repeat_key);
	KTEST_EXPECT(t, b->getkeycode == input_default_getkeycode);
	/* No axes: 1 + 7 events a packet, plus 2. */
	KTEST_EXPECT_EQ(t, b->hint_events_per_packet, 8u);
	KTEST_EXPECT_EQ(t, b->max_vals, 10u);
	input_unregister_device(b);

	/* A driver that sets a repeat value repeats by itself. */
	struct input_dev *c = new_test_dev();
	KTEST_ASSERT(t, c);
	__set_bit(EV_KEY, c->evbit);
	__set_bit(BTN_0, c->keybit);
	c->rep[REP_DELAY] = 500;
	KTEST_ASSERT(t, input_register_device(c) == 0);
	KTEST_EXPECT_EQ(t, c->rep[REP_DELAY], 500);
	KTEST_EXPECT_EQ(t, c->rep[REP_PERIOD], 0);
	KTEST_EXPECT_EQ(t, c->timer.data, 0ul);
	input_unregister_device(c);
}

/* The rows run in order on one device: each event is followed by an end of packet. */
struct disposition_row {
	unsigned int type, code;
	int value;
	bool to_handlers;
	int passed_value; /* as the handlers see it */
	bool to_device;
};

void event_filter_passes_changes_only(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	input_set_capability(dev, EV_KEY, BTN_0);
	input_set_capability(dev, EV_REL, REL_Z);
	input_set_abs_params(dev, ABS_Z, 0, 1000, 8, 0);
	input_set_capability(dev, EV_MSC, MSC_SCAN);
	input_set_capability(dev, EV_SW, SW_LID);
	input_set_capability(dev, EV_LED, LED_A);
	input_set_capability(dev, EV_SND, SND_BELL);
	__set_bit(EV_REP, dev->evbit);
	dev->rep[REP_DELAY] = 250;
	dev->rep[REP_PERIOD] = 33;
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	static const struct disposition_row rows[] = {
		{ EV_KEY, BTN_0, 1, true, 1, false },
		{ EV_KEY, BTN_0, 1, false, 0, false }, /* already down */
		{ EV_KEY, BTN_0, 2, true, 2, false },  /* a repeat always passes */
		{ EV_KEY, BTN_0, 0, true, 0, false },
		{ EV_KEY, BTN_0, 0, false, 0, false },
		{ EV_KEY, BTN_5, 1, false, 0, false }, /* not a capability */
		{ EV_REL, REL_Z, 0, false, 0, false }, /* no motion */
		{ EV_REL, REL_Z, -3, true, -3, false },
		{ EV_ABS, ABS_Z, 3, false, 0, false }, /* within half the fuzz of 0 */
		{ EV_ABS, ABS_Z, 6, true, 1, false },  /* within the fuzz: (3*0 + 6)/4 */
		{ EV_ABS, ABS_Z, 13, true, 7, false }, /* within twice the fuzz: (1 + 13)/2 */
		{ EV_ABS, ABS_Z, 100, true, 100, false },
		{ EV_MSC, MSC_SCAN, 7, true, 7, true },
		{ EV_SW, SW_LID, 1, true, 1, false },
		{ EV_SW, SW_LID, 1, false, 0, false },
		{ EV_LED, LED_A, 1, true, 1, true },
		{ EV_LED, LED_A, 5, false, 0, false }, /* still on */
		{ EV_SND, SND_BELL, 1, true, 1, true },
		{ EV_SND, SND_BELL, 1, true, 1, true }, /* sounds pass unchanged too */
		{ EV_REP, REP_DELAY, 400, true, 400, true },
		{ EV_REP, REP_DELAY, 400, false, 0, false },
		{ EV_REP, REP_PERIOD, -1, false, 0, false },
		{ EV_FF, 0, 1, false, 0, false }, /* not a type of the device */
	};

	unsigned int i = 0;
	for (const auto &r : rows) {
		unsigned int batches = rec.nbatches, dev_events = devrec.nvals;
		input_event(dev, r.type, r.code, r.value);
		input_sync(dev);

		if (r.to_handlers) {
			KTEST_EXPECT_EQ(t, rec.nbatches, batches + 1);
			unsigned int end = rec.batch_end[rec.nbatches - 1];
			KTEST_EXPECT_EQ(t, end - (batches ? rec.batch_end[batches - 1] : 0), 2u);
			KTEST_EXPECT(t, val_is(rec.vals[end - 2], r.type, r.code, r.passed_value));
			KTEST_EXPECT(t, val_is(rec.vals[end - 1], EV_SYN, SYN_REPORT, 0));
		} else {
			/* A lone end of packet reaches nobody. */
			KTEST_EXPECT_EQ(t, rec.nbatches, batches);
		}
		KTEST_EXPECT_EQ(t, devrec.nvals, dev_events + (r.to_device ? 1 : 0));
		if (t->failures) {
			ktest_fail(t, __FILE__, __LINE__, "row %u", i);
			break;
		}
		i++;
	}

	KTEST_EXPECT_EQ(t, dev->rep[REP_DELAY], 400);
	KTEST_EXPECT(t, test_bit(LED_A, dev->led));
	KTEST_EXPECT(t, !test_bit(BTN_0, dev->key));

	input_unregister_device(dev);
	unregister_handlers();
}

void full_batch_is_cut_with_an_end_of_packet(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	input_set_capability(dev, EV_REL, REL_Z);
	KTEST_ASSERT(t, input_register_device(dev) == 0);
	/* One relative axis: 1 + 1 + 7 events, room for 11. */
	KTEST_ASSERT(t, dev->max_vals == 11);

	for (int i = 1; i <= 20; i++)
		input_event(dev, EV_REL, REL_Z, i);
	input_sync(dev);

	/* Nine values and a synthetic end, twice; the rest ends with the driver's own. */
	KTEST_EXPECT_EQ(t, rec.nbatches, 3u);
	KTEST_EXPECT_EQ(t, rec.batch_end[0], 10u);
	KTEST_EXPECT(t, val_is(rec.vals[8], EV_REL, REL_Z, 9));
	KTEST_EXPECT(t, val_is(rec.vals[9], EV_SYN, SYN_REPORT, 1));
	KTEST_EXPECT_EQ(t, rec.batch_end[1], 20u);
	KTEST_EXPECT_EQ(t, rec.batch_end[2], 23u);
	KTEST_EXPECT(t, val_is(rec.vals[20], EV_REL, REL_Z, 19));
	KTEST_EXPECT(t, val_is(rec.vals[22], EV_SYN, SYN_REPORT, 0));

	input_unregister_device(dev);
	unregister_handlers();
}

void filter_sees_first_and_swallows(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	input_set_capability(dev, EV_KEY, BTN_0);
	input_set_capability(dev, EV_KEY, BTN_1);
	KTEST_ASSERT(t, input_register_device(dev) == 0);
	/* The filter's handler registered after the recorder, yet its handle leads. */
	KTEST_ASSERT(t, filter_handle.dev == dev && rec_handle.dev == dev);

	filter_swallows = BTN_1;
	input_event(dev, EV_KEY, BTN_0, 1);
	input_event(dev, EV_KEY, BTN_1, 1);
	input_sync(dev);

	/* The filter saw all three values before the recorder saw any. */
	KTEST_EXPECT_EQ(t, filtrec.nvals, 3u);
	for (unsigned int i = 0; i < filtrec.nvals; i++)
		KTEST_EXPECT_EQ(t, filtrec.vals[i].value, 0);
	/* BTN_1 was swallowed. */
	KTEST_EXPECT_EQ(t, rec.nvals, 2u);
	KTEST_EXPECT(t, val_is(rec.vals[0], EV_KEY, BTN_0, 1));
	KTEST_EXPECT(t, val_is(rec.vals[1], EV_SYN, SYN_REPORT, 0));

	/* What the filter leaves of a batch goes on: here the end of packet alone. */
	unsigned int batches = rec.nbatches;
	filter_swallows = BTN_0;
	input_event(dev, EV_KEY, BTN_0, 0);
	input_sync(dev);
	KTEST_EXPECT_EQ(t, rec.nbatches, batches + 1);
	KTEST_EXPECT(t, val_is(rec.vals[rec.nvals - 1], EV_SYN, SYN_REPORT, 0));
	KTEST_EXPECT_EQ(t, rec.nvals, 3u);
	filter_swallows = BTN_9;

	input_unregister_device(dev);
	unregister_handlers();
}

void grab_sends_to_the_grabber_only(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	input_set_capability(dev, EV_KEY, BTN_0);
	input_set_capability(dev, EV_LED, LED_A);
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	KTEST_ASSERT(t, input_grab_device(&filter_handle) == 0);
	KTEST_EXPECT_EQ(t, input_grab_device(&rec_handle), -EBUSY);

	input_event(dev, EV_KEY, BTN_0, 1);
	input_sync(dev);
	KTEST_EXPECT_EQ(t, rec.nvals, 0u);
	KTEST_EXPECT_EQ(t, filtrec.nvals, 2u);

	/* The other handle's own events to the device are dropped meanwhile. */
	input_inject_event(&rec_handle, EV_LED, LED_A, 1);
	KTEST_EXPECT(t, !test_bit(LED_A, dev->led));
	input_inject_event(&filter_handle, EV_LED, LED_A, 1);
	input_inject_event(&filter_handle, EV_SYN, SYN_REPORT, 0);
	KTEST_EXPECT(t, test_bit(LED_A, dev->led));
	KTEST_EXPECT_EQ(t, rec.nvals, 0u);

	unsigned int starts = rec.starts;
	input_release_device(&filter_handle);
	/* The end of the grab restarts the open handles. */
	KTEST_EXPECT_EQ(t, rec.starts, starts + 1);
	input_event(dev, EV_KEY, BTN_0, 0);
	input_sync(dev);
	KTEST_EXPECT_EQ(t, rec.nvals, 2u);

	/* Closing a grabbing handle ends its grab. */
	KTEST_ASSERT(t, input_grab_device(&rec_handle) == 0);
	input_close_device(&rec_handle);
	KTEST_EXPECT(t, dev->grab == nullptr);
	KTEST_ASSERT(t, input_open_device(&rec_handle) == 0);

	input_unregister_device(dev);
	unregister_handlers();
}

void autorepeat_follows_the_last_key(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	input_set_capability(dev, EV_KEY, BTN_0);
	input_set_capability(dev, EV_KEY, BTN_1);
	input_set_capability(dev, EV_KEY, BTN_2);
	__set_bit(EV_REP, dev->evbit);
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	unsigned long j0 = jiffies;
	input_report_key(dev, BTN_0, 1);
	input_sync(dev);
	unsigned long j1 = jiffies;
	KTEST_EXPECT(t, timer_pending(&dev->timer));
	KTEST_EXPECT_EQ(t, dev->repeat_key, (unsigned int)BTN_0);
	/* 250 ms in 4 ms ticks, taken up: 63. */
	KTEST_EXPECT(t, (long)(dev->timer.expires - (j0 + 63)) >= 0);
	KTEST_EXPECT(t, (long)(dev->timer.expires - (j1 + 63)) <= 0);

	input_report_key(dev, BTN_1, 1);
	input_sync(dev);
	KTEST_EXPECT_EQ(t, dev->repeat_key, (unsigned int)BTN_1);

	/* Releasing the other key stops the repeat too. */
	input_report_key(dev, BTN_0, 0);
	input_sync(dev);
	KTEST_EXPECT(t, !timer_pending(&dev->timer));

	input_report_key(dev, BTN_2, 1);
	input_sync(dev);
	KTEST_EXPECT(t, timer_pending(&dev->timer));
	del_timer_sync(&dev->timer);

	unsigned int from = rec.nvals;
	j0 = jiffies;
	input_repeat_key(reinterpret_cast<unsigned long>(dev));
	j1 = jiffies;
	KTEST_EXPECT_EQ(t, rec.nvals, from + 2);
	KTEST_EXPECT(t, val_is(rec.vals[from], EV_KEY, BTN_2, 2));
	KTEST_EXPECT(t, val_is(rec.vals[from + 1], EV_SYN, SYN_REPORT, 1));
	/* Re-armed for the period: 33 ms is 9 ticks. */
	KTEST_EXPECT(t, timer_pending(&dev->timer));
	KTEST_EXPECT(t, (long)(dev->timer.expires - (j0 + 9)) >= 0);
	KTEST_EXPECT(t, (long)(dev->timer.expires - (j1 + 9)) <= 0);
	/* A repeat does not change the key state. */
	KTEST_EXPECT(t, test_bit(BTN_2, dev->key));

	/* Unregistering releases the held keys and stops the timer. */
	from = rec.nvals;
	input_unregister_device(dev);
	KTEST_EXPECT_EQ(t, rec.nvals, from + 3);
	KTEST_EXPECT(t, val_is(rec.vals[from], EV_KEY, BTN_1, 0));
	KTEST_EXPECT(t, val_is(rec.vals[from + 1], EV_KEY, BTN_2, 0));
	KTEST_EXPECT(t, val_is(rec.vals[from + 2], EV_SYN, SYN_REPORT, 1));
	unregister_handlers();
}

void keymap_lookup_and_remap(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	static u16 codes[4];
	static u8 small_codes[2] = { 1, 2 };
	const u16 initial[4] = { BTN_0, BTN_1, BTN_2, BTN_1 };
	memcpy(codes, initial, sizeof(codes));

	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	__set_bit(EV_KEY, dev->evbit);
	for (u16 c : codes)
		__set_bit(c, dev->keybit);
	dev->keycode = codes;
	dev->keycodesize = sizeof(codes[0]);
	dev->keycodemax = 4;
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	struct input_keymap_entry ke = {};
	struct {
		u8 flags, len;
		u16 index;
		u32 scancode;
		int result;
		unsigned int keycode;
	} const lookups[] = {
		{ INPUT_KEYMAP_BY_INDEX, 0, 2, 0, 0, BTN_2 },
		{ INPUT_KEYMAP_BY_INDEX, 0, 4, 0, -EINVAL, 0 }, /* index = keycodemax */
		{ 0, 4, 0, 3, 0, BTN_1 },
		{ 0, 1, 0, 1, 0, BTN_1 },
		{ 0, 3, 0, 1, -EINVAL, 0 }, /* 3-byte scancode */
		{ 0, 4, 0, 4, -EINVAL, 0 },
	};
	for (const auto &l : lookups) {
		ke = {};
		ke.flags = l.flags;
		ke.len = l.len;
		ke.index = l.index;
		memcpy(ke.scancode, &l.scancode, sizeof(l.scancode));
		KTEST_EXPECT_EQ(t, input_get_keycode(dev, &ke), l.result);
		if (!l.result) {
			KTEST_EXPECT_EQ(t, ke.keycode, l.keycode);
			KTEST_EXPECT_EQ(t, ke.len, 4);
		}
	}

	/* A code beyond the last key is refused. */
	ke = {};
	ke.flags = INPUT_KEYMAP_BY_INDEX;
	ke.keycode = KEY_MAX + 1;
	KTEST_EXPECT_EQ(t, input_set_keycode(dev, &ke), -EINVAL);

	/* Remapping a held key releases its old code. */
	input_report_key(dev, BTN_2, 1);
	input_sync(dev);
	unsigned int from = rec.nvals;
	ke = {};
	ke.flags = INPUT_KEYMAP_BY_INDEX;
	ke.index = 2;
	ke.keycode = BTN_3;
	KTEST_EXPECT_EQ(t, input_set_keycode(dev, &ke), 0);
	KTEST_EXPECT_EQ(t, rec.nvals, from + 2);
	KTEST_EXPECT(t, val_is(rec.vals[from], EV_KEY, BTN_2, 0));
	KTEST_EXPECT(t, val_is(rec.vals[from + 1], EV_SYN, SYN_REPORT, 1));
	KTEST_EXPECT(t, !test_bit(BTN_2, dev->keybit) && test_bit(BTN_3, dev->keybit));
	KTEST_EXPECT(t, !test_bit(BTN_2, dev->key));

	/* ... but not while another scancode still gives the old code. */
	input_report_key(dev, BTN_1, 1);
	input_sync(dev);
	from = rec.nvals;
	ke.index = 1;
	ke.keycode = BTN_4;
	KTEST_EXPECT_EQ(t, input_set_keycode(dev, &ke), 0);
	KTEST_EXPECT_EQ(t, rec.nvals, from);
	KTEST_EXPECT(t, test_bit(BTN_1, dev->keybit) && test_bit(BTN_1, dev->key));
	input_unregister_device(dev);

	/* One-byte entries cannot hold code 0x100. */
	struct input_dev *small = new_test_dev();
	KTEST_ASSERT(t, small);
	__set_bit(EV_KEY, small->evbit);
	small->keycode = small_codes;
	small->keycodesize = 1;
	small->keycodemax = 2;
	KTEST_ASSERT(t, input_register_device(small) == 0);
	ke = {};
	ke.flags = INPUT_KEYMAP_BY_INDEX;
	ke.keycode = 0x100;
	KTEST_EXPECT_EQ(t, input_set_keycode(small, &ke), -EINVAL);
	KTEST_EXPECT_EQ(t, small_codes[0], 1);
	input_unregister_device(small);
	unregister_handlers();
}

void suspend_releases_keys_and_resume_resends_leds(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	input_set_capability(dev, EV_KEY, BTN_0);
	input_set_capability(dev, EV_KEY, BTN_1);
	input_set_capability(dev, EV_LED, LED_A);
	input_set_capability(dev, EV_LED, LED_B);
	__set_bit(EV_REP, dev->evbit);
	KTEST_ASSERT(t, input_register_device(dev) == 0);
	const struct dev_pm_ops *pm = dev->dev.type->pm;
	KTEST_ASSERT(t, pm && pm->suspend && pm->resume);

	input_report_key(dev, BTN_0, 1);
	input_report_key(dev, BTN_1, 1);
	input_event(dev, EV_LED, LED_A, 1);
	input_sync(dev);

	unsigned int from = rec.nvals;
	devrec.nvals = 0;
	KTEST_EXPECT_EQ(t, pm->suspend(&dev->dev), 0);
	/* Two releases and one end of packet. */
	KTEST_EXPECT_EQ(t, rec.nvals, from + 3);
	KTEST_EXPECT(t, val_is(rec.vals[from], EV_KEY, BTN_0, 0));
	KTEST_EXPECT(t, val_is(rec.vals[from + 1], EV_KEY, BTN_1, 0));
	KTEST_EXPECT(t, val_is(rec.vals[from + 2], EV_SYN, SYN_REPORT, 1));
	/* Off only for the LED that is on; the recorded state stays. */
	KTEST_EXPECT_EQ(t, devrec.nvals, 1u);
	KTEST_EXPECT(t, val_is(devrec.vals[0], EV_LED, LED_A, 0));
	KTEST_EXPECT(t, test_bit(LED_A, dev->led));

	devrec.nvals = 0;
	KTEST_EXPECT_EQ(t, pm->resume(&dev->dev), 0);
	/* Every LED with its state, then the repeat period and delay. */
	KTEST_EXPECT_EQ(t, devrec.nvals, 4u);
	KTEST_EXPECT(t, val_is(devrec.vals[0], EV_LED, LED_A, 1));
	KTEST_EXPECT(t, val_is(devrec.vals[1], EV_LED, LED_B, 0));
	KTEST_EXPECT(t, val_is(devrec.vals[2], EV_REP, REP_PERIOD, 33));
	KTEST_EXPECT(t, val_is(devrec.vals[3], EV_REP, REP_DELAY, 250));

	input_unregister_device(dev);
	unregister_handlers();
}

void handler_minors(struct ktest *t)
{
	/* A legacy range no handler of the system uses. */
	int a = input_get_new_minor(200, 2, true);
	int b = input_get_new_minor(200, 2, true);
	int c = input_get_new_minor(200, 2, false);
	int d = input_get_new_minor(200, 2, true);
	KTEST_EXPECT_EQ(t, a, 200);
	KTEST_EXPECT_EQ(t, b, 201);
	KTEST_EXPECT_EQ(t, c, -ENOSPC);
	KTEST_EXPECT(t, d >= 256 && d < 1024);
	const int taken[] = { a, b, d };
	for (int m : taken)
		if (m >= 0)
			input_free_minor((unsigned int)m);
	KTEST_EXPECT_EQ(t, input_get_new_minor(200, 2, false), 200);
	input_free_minor(200);
}

void module_alias(struct ktest *t)
{
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	dev->id.product = 0x1;
	dev->id.version = 0xab;
	__set_bit(EV_KEY, dev->evbit);
	__set_bit(EV_SYN, dev->evbit);
	__set_bit(KEY_A, dev->keybit); /* below 0x71: never listed */
	__set_bit(KEY_MUTE, dev->keybit);
	__set_bit(BTN_0, dev->keybit);
	__set_bit(KEY_MAX, dev->keybit); /* the highest code is not listed */

	char buf[128];
	int len = input_print_modalias(buf, sizeof(buf), dev, 1);
	KTEST_EXPECT_STREQ(t, buf, "input:b0006v7E57p0001e00AB-e0,1,k71,100,ramlsfw\n");
	KTEST_EXPECT_EQ(t, len, (int)strlen(buf));

	/* A cut text still counts whole. */
	char small[10];
	KTEST_EXPECT_EQ(t, input_print_modalias(small, sizeof(small), dev, 1), len);
	KTEST_EXPECT_STREQ(t, small, "input:b00");
	input_free_device(dev);
}

void multitouch_slots(struct ktest *t)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	input_set_abs_params(dev, ABS_X, 0, 1000, 0, 0);
	input_set_abs_params(dev, ABS_Y, 0, 1000, 0, 0);
	input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
	input_set_abs_params(dev, ABS_MT_POSITION_Y, 0, 1000, 0, 0);
	input_set_abs_params(dev, ABS_MT_TOOL_TYPE, 0, 2, 0, 0);
	KTEST_ASSERT(t, input_mt_init_slots(dev, 2, 0) == 0);
	struct input_mt *mt = dev->mt;
	KTEST_EXPECT_EQ(t, input_mt_init_slots(dev, 2, 0), 0);
	KTEST_EXPECT(t, dev->mt == mt);
	KTEST_EXPECT_EQ(t, input_mt_init_slots(dev, 3, 0), -EINVAL);
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	/* Identifiers wrap at 16 bits; the emulated pointer follows the oldest contact. */
	mt->trkid = 0xffff;
	input_mt_slot(dev, 0);
	input_mt_report_slot_state(dev, MT_TOOL_FINGER, true);
	input_report_abs(dev, ABS_MT_POSITION_X, 10);
	input_mt_slot(dev, 1);
	input_mt_report_slot_state(dev, MT_TOOL_FINGER, true);
	input_report_abs(dev, ABS_MT_POSITION_X, 20);
	input_mt_report_pointer_emulation(dev, false);
	input_sync(dev);

	KTEST_EXPECT_EQ(t, input_mt_get_value(&mt->slots[0], ABS_MT_TRACKING_ID), 0xffff);
	KTEST_EXPECT_EQ(t, input_mt_get_value(&mt->slots[1], ABS_MT_TRACKING_ID), 0);
	KTEST_EXPECT_EQ(t, dev->absinfo[ABS_X].value, 10);

	/* Reporting a live slot again keeps its identifier; another tool gets a new one. */
	input_mt_slot(dev, 0);
	input_mt_report_slot_state(dev, MT_TOOL_FINGER, true);
	KTEST_EXPECT_EQ(t, input_mt_get_value(&mt->slots[0], ABS_MT_TRACKING_ID), 0xffff);
	input_mt_report_slot_state(dev, MT_TOOL_PEN, true);
	KTEST_EXPECT_EQ(t, input_mt_get_value(&mt->slots[0], ABS_MT_TRACKING_ID), 1);
	input_sync(dev);

	/* The slot selector goes out once, before the first changed axis of a new slot. */
	rec_reset();
	input_mt_slot(dev, 1);
	input_report_abs(dev, ABS_MT_POSITION_X, 21);
	input_report_abs(dev, ABS_MT_POSITION_Y, 5);
	input_sync(dev);
	KTEST_EXPECT_EQ(t, rec.nvals, 4u);
	KTEST_EXPECT(t, val_is(rec.vals[0], EV_ABS, ABS_MT_SLOT, 1));
	KTEST_EXPECT(t, val_is(rec.vals[1], EV_ABS, ABS_MT_POSITION_X, 21));
	KTEST_EXPECT(t, val_is(rec.vals[2], EV_ABS, ABS_MT_POSITION_Y, 5));

	input_unregister_device(dev);
	unregister_handlers();
}

/* ------------------------------------------------------------ force feedback */

constinit unsigned int ff_uploads;
constinit int ff_last_playback_id = -1;
constinit int ff_last_playback_value = -1;

int ff_upload(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *old)
{
	ff_uploads++;
	return 0;
}

int ff_playback(struct input_dev *dev, int effect_id, int value)
{
	ff_last_playback_id = effect_id;
	ff_last_playback_value = value;
	return 0;
}

void ff_set_gain(struct input_dev *dev, u16 gain)
{
	ff_last_playback_value = gain;
}

void force_feedback_store(struct ktest *t)
{
	struct input_dev *dev = new_test_dev();
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, input_ff_create(dev, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, input_ff_create(dev, 97), -EINVAL);
	KTEST_ASSERT(t, input_ff_create(dev, 96) == 0);
	input_ff_destroy(dev);
	KTEST_EXPECT(t, !test_bit(EV_FF, dev->evbit));

	/* Hardware with periodic sine effects only: rumble is emulated. */
	input_set_capability(dev, EV_FF, FF_PERIODIC);
	input_set_capability(dev, EV_FF, FF_SINE);
	input_set_capability(dev, EV_FF, FF_GAIN);
	KTEST_ASSERT(t, input_ff_create(dev, 2) == 0);
	KTEST_EXPECT(t, test_bit(FF_RUMBLE, dev->ffbit));
	dev->ff->upload = ff_upload;
	dev->ff->playback = ff_playback;
	dev->ff->set_gain = ff_set_gain;
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	/* Two made-up open files; the store only compares them. */
	static char file_a, file_b;
	auto *fa = reinterpret_cast<struct file *>(&file_a);
	auto *fb = reinterpret_cast<struct file *>(&file_b);

	struct ff_effect e = {};
	e.type = FF_RUMBLE;
	e.id = -1;
	e.u.rumble.strong_magnitude = 0x1234;
	KTEST_EXPECT_EQ(t, input_ff_upload(dev, &e, fa), 0);
	KTEST_EXPECT_EQ(t, e.id, 0);
	const struct ff_effect &stored = dev->ff->effects[0];
	KTEST_EXPECT_EQ(t, stored.type, FF_PERIODIC);
	KTEST_EXPECT_EQ(t, stored.u.periodic.waveform, FF_SINE);
	KTEST_EXPECT_EQ(t, stored.u.periodic.period, 50);
	KTEST_EXPECT_EQ(t, stored.u.periodic.magnitude, 0x7fff);

	struct ff_effect p = {};
	p.type = FF_PERIODIC;
	p.id = -1;
	p.u.periodic.waveform = FF_SINE;
	KTEST_EXPECT_EQ(t, input_ff_upload(dev, &p, fb), 0);
	KTEST_EXPECT_EQ(t, p.id, 1);
	p.id = -1;
	KTEST_EXPECT_EQ(t, input_ff_upload(dev, &p, fb), -ENOSPC);

	/* Another file's effect, and a change of waveform, are refused. */
	p.id = 0;
	KTEST_EXPECT_EQ(t, input_ff_upload(dev, &p, fb), -EACCES);
	p.id = 1;
	p.u.periodic.waveform = FF_SQUARE;
	KTEST_EXPECT_EQ(t, input_ff_upload(dev, &p, fb), -EINVAL); /* not supported at all */
	KTEST_EXPECT_EQ(t, ff_uploads, 2u);

	/* Playing an owned effect, and a gain outside 16 bits. */
	input_event(dev, EV_FF, 1, 3);
	KTEST_EXPECT_EQ(t, ff_last_playback_id, 1);
	KTEST_EXPECT_EQ(t, ff_last_playback_value, 3);
	input_event(dev, EV_FF, FF_GAIN, 0x10000);
	KTEST_EXPECT_EQ(t, ff_last_playback_value, 3);
	input_event(dev, EV_FF, FF_GAIN, 0x8000);
	KTEST_EXPECT_EQ(t, ff_last_playback_value, 0x8000);

	/* Closing file b erases its effect only. */
	KTEST_EXPECT_EQ(t, dev->flush(dev, fb), 0);
	KTEST_EXPECT(t, dev->ff->effect_owners[0] == fa);
	KTEST_EXPECT(t, dev->ff->effect_owners[1] == nullptr);
	KTEST_EXPECT_EQ(t, input_ff_erase(dev, 0, fb), -EACCES);
	KTEST_EXPECT_EQ(t, input_ff_erase(dev, 0, fa), 0);
	KTEST_EXPECT_EQ(t, input_ff_erase(dev, 0, fa), -EINVAL);

	input_unregister_device(dev);
}


/* ------------------------------------------------------------ touchscreen */

void ts_parent_release(struct device *dev)
{
}

void touchscreen_firmware_properties(struct ktest *t)
{
	static struct device parent;
	static const struct property_entry props[] = {
		PROPERTY_ENTRY_U32("touchscreen-size-x", 800),
		PROPERTY_ENTRY_U32("touchscreen-fuzz-y", 4),
		PROPERTY_ENTRY_U32("touchscreen-max-pressure", 255), /* no such axis: warned, ignored */
		PROPERTY_ENTRY_BOOL("touchscreen-inverted-x"),
		PROPERTY_ENTRY_BOOL("touchscreen-swapped-x-y"),
		{},
	};
	memset(&parent, 0, sizeof(parent));
	device_initialize(&parent);
	parent.release = ts_parent_release;
	dev_set_name(&parent, "ktest-touchscreen");
	KTEST_ASSERT(t, device_add_properties(&parent, props) == 0);

	struct input_dev *input = input_allocate_device();
	KTEST_ASSERT(t, input);
	input->dev.parent = &parent;
	input_set_abs_params(input, ABS_X, 0, 1023, 2, 0);
	input_set_abs_params(input, ABS_Y, 0, 599, 0, 0);

	struct touchscreen_properties prop = {};
	touchscreen_parse_properties(input, false, &prop);
	/* Size 800 is a maximum of 799; Y keeps its range and gets the fuzz. */
	KTEST_EXPECT_EQ(t, prop.max_x, 799u);
	KTEST_EXPECT_EQ(t, prop.max_y, 599u);
	KTEST_EXPECT(t, prop.invert_x && !prop.invert_y && prop.swap_x_y);
	KTEST_EXPECT(t, !test_bit(ABS_PRESSURE, input->absbit));
	/* Swapped: the records of the two axes changed places. */
	KTEST_EXPECT_EQ(t, input->absinfo[ABS_X].maximum, 599);
	KTEST_EXPECT_EQ(t, input->absinfo[ABS_X].fuzz, 4);
	KTEST_EXPECT_EQ(t, input->absinfo[ABS_Y].maximum, 799);
	KTEST_EXPECT_EQ(t, input->absinfo[ABS_Y].fuzz, 2);

	/* A position: X inverted, then the axes swapped. */
	struct input_mt_pos pos;
	touchscreen_set_mt_pos(&pos, &prop, 100, 50);
	KTEST_EXPECT_EQ(t, pos.x, 50);
	KTEST_EXPECT_EQ(t, pos.y, 699);

	input_free_device(input);
	device_remove_properties(&parent);
	put_device(&parent);
}

/* A 64-bit caller: 24-byte events and 48-byte effects, both ways. */
void event_records_of_a_64_bit_caller(struct ktest *t)
{
	ktest_user::KernelAccess ka;
	struct input_event in = { 5, 6, EV_KEY, BTN_0, 1 }, out = {};
	char buf[sizeof(struct input_event) + 8] = {};

	KTEST_EXPECT_EQ(t, input_event_to_user(buf, &in), 0);
	KTEST_EXPECT(t, !memcmp(buf, &in, sizeof(in)));
	KTEST_EXPECT_EQ(t, input_event_from_user(buf, &out), 0);
	KTEST_EXPECT(t, !memcmp(&in, &out, sizeof(in)));

	struct ff_effect e = {}, got = {};
	e.type = FF_PERIODIC;
	e.id = -1;
	e.u.periodic.waveform = FF_CUSTOM;
	e.u.periodic.custom_data = reinterpret_cast<s16 *>(0x1234567890ul);
	KTEST_EXPECT_EQ(t, input_ff_effect_from_user(reinterpret_cast<const char *>(&e), sizeof(e), &got), 0);
	KTEST_EXPECT(t, got.u.periodic.custom_data == e.u.periodic.custom_data);
	/* The 32-bit record's size is wrong here. */
	KTEST_EXPECT_EQ(t, input_ff_effect_from_user(reinterpret_cast<const char *>(&e), 44, &got), -EINVAL);
}

/* ------------------------------------------------------------ mouse-button emulation */

constexpr const char *EMUL_PROC = "/ktest_input_proc";
constexpr const char *EMUL_SWITCH = "/ktest_input_proc/sys/dev/mac_hid/mouse_button_emulation";

/* /proc mounted for the test, and gone again at the end. */
struct proc_mount {
	bool mounted = false;

	int mount()
	{
		int err = ktest_vfs::make_dir(EMUL_PROC);
		if (err)
			return err;
		ktest_user::KernelAccess ka;
		err = (int)sys_mount((char *)"proc", (char *)EMUL_PROC, (char *)"proc", 0, nullptr);
		mounted = err == 0;
		return err;
	}

	~proc_mount()
	{
		task_work_run();
		flush_delayed_fput();
		ktest_user::KernelAccess ka;
		if (mounted)
			(void)sys_umount((char *)EMUL_PROC, 0);
		(void)do_rmdir(AT_FDCWD, EMUL_PROC);
	}
};

struct emul_writer {
	struct file *file;
	char value;
	ssize_t result;
	bool started;
	bool done;
};

ssize_t emul_write(struct file *file, char value)
{
	ktest_user::KernelAccess ka;
	loff_t pos = 0;
	return file->f_op->write(file, &value, 1, &pos);
}

int emul_write_thread(void *arg)
{
	auto *w = static_cast<struct emul_writer *>(arg);
	allow_signal(SIGKILL);
	WRITE_ONCE(w->started, true);
	w->result = emul_write(w->file, w->value);
	flush_signals(current);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/* The switch's value as its file reads, or -1. */
int emul_value(struct file *file)
{
	ktest_user::KernelAccess ka;
	char buf[8] = {};
	loff_t pos = 0;
	if (file->f_op->read(file, buf, sizeof(buf) - 1, &pos) <= 0)
		return -1;
	return buf[0] - '0';
}

/* The virtual mouse while emulation is on, else null. */
struct input_dev *emul_mouse(void)
{
	MutexGuard guard(input_mutex);
	struct input_dev *dev;
	list_for_each_entry(dev, &input_dev_list, node)
		if (dev->name && !strcmp(dev->name, "Macintosh mouse button emulation"))
			return dev;
	return nullptr;
}

bool rec_saw_key(unsigned int code)
{
	for (unsigned int i = 0; i < rec.nvals; i++)
		if (rec.vals[i].type == EV_KEY && rec.vals[i].code == code)
			return true;
	return false;
}

/* The middle-button key presses the virtual mouse's middle button and reaches no other handler. */
void emul_key_becomes_middle_button(struct ktest *t, struct input_dev *mouse)
{
	KTEST_ASSERT(t, register_handlers() == 0);
	struct input_dev *kbd = new_test_dev();
	if (!kbd) {
		unregister_handlers();
		KTEST_ASSERT(t, false);
	}
	input_set_capability(kbd, EV_KEY, KEY_RIGHTCTRL); /* the default middle-button key */
	input_set_capability(kbd, EV_KEY, BTN_0);
	if (input_register_device(kbd)) {
		input_free_device(kbd);
		unregister_handlers();
		KTEST_ASSERT(t, false);
	}

	rec_reset();
	input_report_key(kbd, KEY_RIGHTCTRL, 1);
	input_report_key(kbd, BTN_0, 1);
	input_sync(kbd);
	KTEST_EXPECT(t, test_bit(BTN_MIDDLE, mouse->key));
	KTEST_EXPECT(t, !rec_saw_key(KEY_RIGHTCTRL));
	KTEST_EXPECT(t, rec_saw_key(BTN_0));
	input_report_key(kbd, KEY_RIGHTCTRL, 0);
	input_sync(kbd);
	KTEST_EXPECT(t, !test_bit(BTN_MIDDLE, mouse->key));

	input_unregister_device(kbd);
	unregister_handlers();
}

/*
 * A switch that fails puts the old value back; a second writer waiting for
 * the switch meanwhile must then compare against that value, not against
 * the one the failed writer had stored for a moment. Writer A switches on
 * and is killed while its virtual mouse waits for the input core's mutex
 * (held here); writer B, also switching on, waits for A. B must really
 * switch on.
 */
void emulation_switch_after_a_failed_one(struct ktest *t)
{
	proc_mount proc;
	KTEST_ASSERT(t, proc.mount() == 0);
	struct file *fa = filp_open(EMUL_SWITCH, O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(fa));
	struct file *fb = filp_open(EMUL_SWITCH, O_RDWR, 0);
	if (IS_ERR(fb)) {
		filp_close(fa, nullptr);
		KTEST_ASSERT(t, false);
	}
	KTEST_EXPECT_EQ(t, emul_value(fa), 0);

	static struct emul_writer wa, wb;
	wa = { fa, '1', 0, false, false };
	wb = { fb, '1', 0, false, false };

	mutex_lock(&input_mutex);
	struct task_struct *a = kthread_run(emul_write_thread, &wa, "ktest-emul-a");
	bool a_waits = !IS_ERR(a) && ktest_threads::yield_until([&] {
		return READ_ONCE(wa.started) && rt_mutex_has_waiters(&input_mutex.lock) &&
		       ktest_threads::is_asleep(a);
	});
	struct task_struct *b = a_waits ? kthread_run(emul_write_thread, &wb, "ktest-emul-b")
					: static_cast<struct task_struct *>(ERR_PTR(-EAGAIN));
	bool b_waits = !IS_ERR(b) && ktest_threads::yield_until([&] {
		return READ_ONCE(wb.started) && ktest_threads::is_asleep(b);
	});
	if (a_waits)
		send_sig(SIGKILL, a, 1);
	bool a_done = !IS_ERR(a) &&
		      ktest_threads::yield_until([&] { return ktest_threads::is_done(wa.done); });
	mutex_unlock(&input_mutex);
	bool b_done = !IS_ERR(b) &&
		      ktest_threads::yield_until([&] { return ktest_threads::is_done(wb.done); });

	KTEST_EXPECT(t, a_waits && b_waits && a_done && b_done);
	KTEST_EXPECT(t, wa.result < 0);
	KTEST_EXPECT_EQ(t, wb.result, (ssize_t)1);
	KTEST_EXPECT_EQ(t, emul_value(fa), 1);
	struct input_dev *mouse = emul_mouse();
	bool on = mouse != nullptr;
	KTEST_EXPECT(t, on);

	if (!IS_ERR(a))
		kthread_stop(a);
	if (!IS_ERR(b))
		kthread_stop(b);
	/* Switching off with no emulation running would unregister what never was. */
	if (on) {
		emul_key_becomes_middle_button(t, mouse);
		KTEST_EXPECT_EQ(t, emul_write(fa, '0'), (ssize_t)1);
		KTEST_EXPECT(t, !emul_mouse());
	}
	filp_close(fa, nullptr);
	filp_close(fb, nullptr);
}

} // namespace

KTEST_SUITE(input, KTEST_CASE(registration_cleans_up_and_sets_defaults),
	    KTEST_CASE(event_filter_passes_changes_only),
	    KTEST_CASE(full_batch_is_cut_with_an_end_of_packet),
	    KTEST_CASE(filter_sees_first_and_swallows), KTEST_CASE(grab_sends_to_the_grabber_only),
	    KTEST_CASE(autorepeat_follows_the_last_key), KTEST_CASE(keymap_lookup_and_remap),
	    KTEST_CASE(suspend_releases_keys_and_resume_resends_leds), KTEST_CASE(handler_minors),
	    KTEST_CASE(module_alias), KTEST_CASE(multitouch_slots), KTEST_CASE(force_feedback_store),
	    KTEST_CASE(touchscreen_firmware_properties),
	    KTEST_CASE(event_records_of_a_64_bit_caller),
	    KTEST_CASE(emulation_switch_after_a_failed_one));
