/*
 * The input core: the life of input devices, the matching of handlers
 * against devices, handles, and the event path.
 *
 * An event is filtered by the device's capabilities and state (a key
 * already down is not pressed again, an unchanged LED is not re-sent, an
 * absolute axis is smoothed by its fuzz), appended to the device's batch,
 * and the batch goes to the open handles when the driver ends the packet.
 * Filter handles sit at the head of the device's handle list, so they see
 * every event first and may swallow it.
 */
#define pr_fmt(fmt) "input: " fmt

#include "input_internal.h"
#include <varno/input/mt.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/atomic.h>

extern "C" {
constinit LIST_HEAD(input_dev_list);
constinit LIST_HEAD(input_handler_list);
/* Guards both lists, handler attach and detach, and minor allocation. */
DEFINE_MUTEX(input_mutex);
}

namespace {

DEFINE_IDA(input_ida);

/* Devices are named input0, input1, ... in allocation order, registered or not. */
constinit atomic_long_t input_no = ATOMIC_INIT(0);

/* Event dispositions. */
constexpr unsigned int INPUT_IGNORE_EVENT = 0;
constexpr unsigned int INPUT_PASS_TO_HANDLERS = 1;
constexpr unsigned int INPUT_PASS_TO_DEVICE = 2;
constexpr unsigned int INPUT_SLOT = 4;
constexpr unsigned int INPUT_FLUSH = 8;
constexpr unsigned int INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE;

/* Software autorepeat defaults, milliseconds. */
constexpr int REPEAT_DELAY_DEFAULT = 250;
constexpr int REPEAT_PERIOD_DEFAULT = 33;

/* Minors of handlers beyond their legacy ranges. */
constexpr unsigned int INPUT_FIRST_DYNAMIC_DEV = 256;
constexpr unsigned int INPUT_MAX_CHAR_DEVICES = 1024;

int input_defuzz_abs_event(int value, int old_val, int fuzz)
{
	if (fuzz) {
		if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2)
			return old_val;
		if (value > old_val - fuzz && value < old_val + fuzz)
			return (old_val * 3 + value) / 4;
		if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2)
			return (old_val + value) / 2;
	}
	return value;
}

void input_start_autorepeat_locked(struct input_dev *dev, unsigned int code)
{
	lockdep_assert_held(&dev->event_lock);
	if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] &&
	    dev->timer.data) {
		dev->repeat_key = code;
		mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_DELAY]));
	}
}

void input_stop_autorepeat(struct input_dev *dev)
{
	del_timer(&dev->timer);
}

/* Runs one handler over the batch; returns how many values are left for the next. */
unsigned int input_to_handler(struct input_handle *handle, struct input_value *vals,
			      unsigned int count)
{
	struct input_handler *handler = handle->handler;

	if (handler->filter) {
		unsigned int kept = 0;
		for (unsigned int i = 0; i < count; i++) {
			struct input_value *v = &vals[i];
			if (handler->filter(handle, v->type, v->code, v->value))
				continue;
			if (kept != i)
				vals[kept] = *v;
			kept++;
		}
		count = kept;
	}

	if (!count)
		return 0;

	if (handler->events) {
		handler->events(handle, vals, count);
	} else if (handler->event) {
		for (unsigned int i = 0; i < count; i++)
			handler->event(handle, vals[i].type, vals[i].code, vals[i].value);
	}
	return count;
}

unsigned int input_handle_abs_event(struct input_dev *dev, unsigned int code, int *pval)
{
	struct input_mt *mt = dev->mt;

	if (code == ABS_MT_SLOT) {
		/* The selector reaches handlers only through the slot flag. */
		if (mt && *pval >= 0 && *pval < mt->num_slots)
			mt->slot = *pval;
		return INPUT_IGNORE_EVENT;
	}

	bool is_mt_event = input_is_mt_value((int)code);
	int *pold;

	if (!is_mt_event) {
		if (!dev->absinfo)
			return INPUT_PASS_TO_HANDLERS;
		pold = &dev->absinfo[code].value;
	} else if (mt) {
		if (!dev->absinfo)
			return INPUT_PASS_TO_HANDLERS;
		pold = &mt->slots[mt->slot].abs[code - ABS_MT_FIRST];
	} else {
		return INPUT_PASS_TO_HANDLERS;
	}

	*pval = input_defuzz_abs_event(*pval, *pold, dev->absinfo[code].fuzz);
	if (*pold == *pval)
		return INPUT_IGNORE_EVENT;
	*pold = *pval;

	if (is_mt_event) {
		int cur = dev->absinfo ? dev->absinfo[ABS_MT_SLOT].value : 0;
		if (mt->slot != cur) {
			input_alloc_absinfo(dev);
			if (dev->absinfo)
				dev->absinfo[ABS_MT_SLOT].value = mt->slot;
			return INPUT_PASS_TO_HANDLERS | INPUT_SLOT;
		}
	}
	return INPUT_PASS_TO_HANDLERS;
}

unsigned int input_get_disposition(struct input_dev *dev, unsigned int type, unsigned int code,
				   int *pval)
{
	int value = *pval;
	unsigned int disposition = INPUT_IGNORE_EVENT;

	switch (type) {
	case EV_SYN:
		switch (code) {
		case SYN_CONFIG:
			disposition = INPUT_PASS_TO_ALL;
			break;
		case SYN_REPORT:
			disposition = INPUT_PASS_TO_HANDLERS | INPUT_FLUSH;
			break;
		case SYN_MT_REPORT:
			disposition = INPUT_PASS_TO_HANDLERS;
			break;
		}
		break;

	case EV_KEY:
		if (input_is_event_supported(code, dev->keybit, KEY_MAX)) {
			/* Repeats pass but never change the key state. */
			if (value == 2) {
				disposition = INPUT_PASS_TO_HANDLERS;
			} else if (test_bit(code, dev->key) != (value != 0)) {
				change_bit(code, dev->key);
				disposition = INPUT_PASS_TO_HANDLERS;
			}
		}
		break;

	case EV_SW:
		if (input_is_event_supported(code, dev->swbit, SW_MAX) &&
		    test_bit(code, dev->sw) != (value != 0)) {
			change_bit(code, dev->sw);
			disposition = INPUT_PASS_TO_HANDLERS;
		}
		break;

	case EV_ABS:
		if (input_is_event_supported(code, dev->absbit, ABS_MAX))
			disposition = input_handle_abs_event(dev, code, pval);
		break;

	case EV_REL:
		if (input_is_event_supported(code, dev->relbit, REL_MAX) && value)
			disposition = INPUT_PASS_TO_HANDLERS;
		break;

	case EV_MSC:
		if (input_is_event_supported(code, dev->mscbit, MSC_MAX))
			disposition = INPUT_PASS_TO_ALL;
		break;

	case EV_LED:
		if (input_is_event_supported(code, dev->ledbit, LED_MAX) &&
		    test_bit(code, dev->led) != (value != 0)) {
			change_bit(code, dev->led);
			disposition = INPUT_PASS_TO_ALL;
		}
		break;

	case EV_SND:
		if (input_is_event_supported(code, dev->sndbit, SND_MAX)) {
			if (test_bit(code, dev->snd) != (value != 0))
				change_bit(code, dev->snd);
			disposition = INPUT_PASS_TO_ALL;
		}
		break;

	case EV_REP:
		if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
			dev->rep[code] = value;
			disposition = INPUT_PASS_TO_ALL;
		}
		break;

	case EV_FF:
		if (value >= 0)
			disposition = INPUT_PASS_TO_ALL;
		break;

	case EV_PWR:
		disposition = INPUT_PASS_TO_ALL;
		break;
	}

	return disposition;
}

void input_handle_event_locked(struct input_dev *dev, unsigned int type, unsigned int code,
			       int value)
{
	lockdep_assert_held(&dev->event_lock);
	unsigned int disposition = input_get_disposition(dev, type, code, &value);

	if (disposition != INPUT_IGNORE_EVENT && type != EV_SYN)
		add_input_randomness(type, code, (unsigned int)value);

	if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event)
		dev->event(dev, type, code, value);

	if (!dev->vals)
		return;

	if (disposition & INPUT_PASS_TO_HANDLERS) {
		if (disposition & INPUT_SLOT)
			dev->vals[dev->num_vals++] = { EV_ABS, ABS_MT_SLOT, dev->mt->slot };
		dev->vals[dev->num_vals++] = { (u16)type, (u16)code, value };
	}

	if (disposition & INPUT_FLUSH) {
		/* A lone end-of-packet carries nothing. */
		if (dev->num_vals >= 2)
			input_pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
	} else if (dev->num_vals >= dev->max_vals - 2) {
		/* A full batch is cut; the packet goes on in the next one. */
		dev->vals[dev->num_vals++] = { EV_SYN, SYN_REPORT, 1 };
		input_pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
	}
}

bool input_match_device_id(const struct input_dev *dev, const struct input_device_id *id)
{
	if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
		return false;
	if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
		return false;
	if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
		return false;
	if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
		return false;

	/* The highest code of each set is not compared. */
	return bitmap_subset(id->evbit, dev->evbit, EV_MAX) &&
	       bitmap_subset(id->keybit, dev->keybit, KEY_MAX) &&
	       bitmap_subset(id->relbit, dev->relbit, REL_MAX) &&
	       bitmap_subset(id->absbit, dev->absbit, ABS_MAX) &&
	       bitmap_subset(id->mscbit, dev->mscbit, MSC_MAX) &&
	       bitmap_subset(id->ledbit, dev->ledbit, LED_MAX) &&
	       bitmap_subset(id->sndbit, dev->sndbit, SND_MAX) &&
	       bitmap_subset(id->ffbit, dev->ffbit, FF_MAX) &&
	       bitmap_subset(id->swbit, dev->swbit, SW_MAX);
}

const struct input_device_id *input_match_device(struct input_handler *handler,
						 struct input_dev *dev)
{
	for (const struct input_device_id *id = handler->id_table; id->flags || id->driver_info;
	     id++) {
		if (input_match_device_id(dev, id) && (!handler->match || handler->match(handler, dev)))
			return id;
	}
	return nullptr;
}

int input_attach_handler_locked(struct input_dev *dev, struct input_handler *handler)
{
	lockdep_assert_held(&input_mutex);
	const struct input_device_id *id = input_match_device(handler, dev);
	if (!id)
		return -ENODEV;

	int error = handler->connect(handler, dev, id);
	if (error && error != -ENODEV)
		pr_err("failed to attach handler %s to device %s, error: %d\n", handler->name,
		       dev_name(&dev->dev), error);
	return error;
}

void input_disconnect_device(struct input_dev *dev)
{
	/* Later opens fail; an open in progress has finished. */
	mutex_lock(&dev->mutex);
	dev->going_away = true;
	mutex_unlock(&dev->mutex);

	{
		SpinLockIrq guard(dev->event_lock);
		input_dev_release_keys(dev);
		/* No event reaches a handler from here on. */
		struct input_handle *handle;
		list_for_each_entry(handle, &dev->h_list, d_node)
			handle->open = 0;
	}
}

void __input_unregister_device(struct input_dev *dev)
{
	input_disconnect_device(dev);

	{
		MutexGuard guard(input_mutex);
		struct input_handle *handle, *next;
		list_for_each_entry_safe(handle, next, &dev->h_list, d_node)
			handle->handler->disconnect(handle);
		WARN_ON(!list_empty(&dev->h_list));

		del_timer_sync(&dev->timer);
		list_del_init(&dev->node);
		input_wakeup_procfs_readers();
	}

	device_del(&dev->dev);
}

/* Managed devices: the allocation record drops the reference when the parent unbinds. */
struct input_devres {
	struct input_dev *input;
};

int devm_input_device_match(struct device *dev, void *res, void *data)
{
	return static_cast<struct input_devres *>(res)->input == data;
}

void devm_input_device_release(struct device *dev, void *res)
{
	input_put_device(static_cast<struct input_devres *>(res)->input);
}

void devm_input_device_unregister(struct device *dev, void *res)
{
	struct input_dev *input = static_cast<struct input_devres *>(res)->input;
	dev_dbg(dev, "%s: unregistering device %s\n", __func__, dev_name(&input->dev));
	__input_unregister_device(input);
}

unsigned int input_estimate_events_per_packet(struct input_dev *dev)
{
	unsigned int mt_slots;

	if (dev->mt) {
		mt_slots = (unsigned int)dev->mt->num_slots;
	} else if (test_bit(ABS_MT_TRACKING_ID, dev->absbit) && dev->absinfo) {
		int n = dev->absinfo[ABS_MT_TRACKING_ID].maximum -
			dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
		mt_slots = (unsigned int)clamp(n, 2, 32);
	} else if (test_bit(ABS_MT_POSITION_X, dev->absbit)) {
		mt_slots = 2;
	} else {
		mt_slots = 0;
	}

	unsigned int events = mt_slots + 1; /* the slot selector of each contact */

	if (test_bit(EV_ABS, dev->evbit))
		for (unsigned int i = 0; i < ABS_CNT; i++)
			if (test_bit(i, dev->absbit))
				events += input_is_mt_value((int)i) || i == ABS_MT_SLOT ? mt_slots : 1;

	if (test_bit(EV_REL, dev->evbit))
		events += (unsigned int)bitmap_weight(dev->relbit, REL_CNT);

	/* Room for key and miscellaneous events. */
	return events + 7;
}

void input_cleanse_bitmasks(struct input_dev *dev)
{
	struct {
		unsigned int type;
		unsigned long *bits;
		unsigned int count;
	} const sets[] = {
		{ EV_KEY, dev->keybit, KEY_CNT }, { EV_REL, dev->relbit, REL_CNT },
		{ EV_ABS, dev->absbit, ABS_CNT }, { EV_MSC, dev->mscbit, MSC_CNT },
		{ EV_LED, dev->ledbit, LED_CNT }, { EV_SND, dev->sndbit, SND_CNT },
		{ EV_FF, dev->ffbit, FF_CNT },	  { EV_SW, dev->swbit, SW_CNT },
	};
	for (const auto &s : sets)
		if (!test_bit(s.type, dev->evbit))
			bitmap_zero(s.bits, s.count);
}

} // namespace

extern "C" {

void input_pass_values(struct input_dev *dev, struct input_value *vals, unsigned int count)
{
	lockdep_assert_held(&dev->event_lock);
	if (!count)
		return;

	/*
	 * The autorepeat follows the batch as the driver reported it, before
	 * any filter took values out: the last key value that is not a repeat
	 * decides (a press starts the repeat of its key, any release stops it).
	 */
	const struct input_value *last_key = nullptr;
	if (test_bit(EV_REP, dev->evbit) && test_bit(EV_KEY, dev->evbit))
		for (unsigned int i = 0; i < count; i++)
			if (vals[i].type == EV_KEY && vals[i].value != 2)
				last_key = &vals[i];
	struct input_value repeat_decision = last_key ? *last_key : input_value{};

	rcu_read_lock();
	struct input_handle *handle = rcu_dereference(dev->grab);
	if (handle) {
		input_to_handler(handle, vals, count);
	} else {
		unsigned int left = count;
		list_for_each_entry_rcu(handle, &dev->h_list, d_node) {
			if (!handle->open)
				continue;
			left = input_to_handler(handle, vals, left);
			if (!left)
				break;
		}
	}
	rcu_read_unlock();

	if (last_key) {
		if (repeat_decision.value)
			input_start_autorepeat_locked(dev, repeat_decision.code);
		else
			input_stop_autorepeat(dev);
	}
}

void input_repeat_key(unsigned long data)
{
	auto *dev = reinterpret_cast<struct input_dev *>(data);

	SpinLockIrqSave guard(dev->event_lock);
	if (test_bit(dev->repeat_key, dev->key) &&
	    input_is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
		struct input_value vals[] = {
			{ EV_KEY, (u16)dev->repeat_key, 2 },
			{ EV_SYN, SYN_REPORT, 1 },
		};
		input_pass_values(dev, vals, 2);
		if (dev->rep[REP_PERIOD])
			mod_timer(&dev->timer,
				  jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_PERIOD]));
	}
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	if (type > EV_MAX || !test_bit(type, dev->evbit))
		return;
	SpinLockIrqSave guard(dev->event_lock);
	input_handle_event_locked(dev, type, code, value);
}
EXPORT_SYMBOL(input_event);

void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code,
			int value)
{
	struct input_dev *dev = handle->dev;

	if (type > EV_MAX || !test_bit(type, dev->evbit))
		return;

	SpinLockIrqSave guard(dev->event_lock);
	rcu_read_lock();
	struct input_handle *grab = rcu_dereference(dev->grab);
	if (!grab || grab == handle)
		input_handle_event_locked(dev, type, code, value);
	rcu_read_unlock();
}
EXPORT_SYMBOL(input_inject_event);

void input_alloc_absinfo(struct input_dev *dev)
{
	if (dev->absinfo)
		return;
	/* Also reached under event_lock (a slot update), so no sleeping allocation. */
	dev->absinfo = static_cast<struct input_absinfo *>(
		kcalloc(ABS_CNT, sizeof(*dev->absinfo), GFP_ATOMIC));
	if (!dev->absinfo) {
		dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev, "%s(): kcalloc() failed?\n",
			__func__);
		WARN(1, "input: absinfo allocation failed\n");
	}
}
EXPORT_SYMBOL(input_alloc_absinfo);

void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz,
			  int flat)
{
	input_alloc_absinfo(dev);
	if (!dev->absinfo)
		return;

	struct input_absinfo *absinfo = &dev->absinfo[axis];
	absinfo->minimum = min;
	absinfo->maximum = max;
	absinfo->fuzz = fuzz;
	absinfo->flat = flat;

	__set_bit(EV_ABS, dev->evbit);
	__set_bit(axis, dev->absbit);
}
EXPORT_SYMBOL(input_set_abs_params);

void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code)
{
	switch (type) {
	case EV_KEY:
		__set_bit(code, dev->keybit);
		break;
	case EV_REL:
		__set_bit(code, dev->relbit);
		break;
	case EV_ABS:
		input_alloc_absinfo(dev);
		if (!dev->absinfo)
			return;
		__set_bit(code, dev->absbit);
		break;
	case EV_MSC:
		__set_bit(code, dev->mscbit);
		break;
	case EV_SW:
		__set_bit(code, dev->swbit);
		break;
	case EV_LED:
		__set_bit(code, dev->ledbit);
		break;
	case EV_SND:
		__set_bit(code, dev->sndbit);
		break;
	case EV_FF:
		__set_bit(code, dev->ffbit);
		break;
	case EV_PWR:
		/* The type alone. */
		break;
	default:
		pr_err("input_set_capability: unknown type %u (code %u)\n", type, code);
		dump_stack();
		return;
	}

	__set_bit(type, dev->evbit);
}
EXPORT_SYMBOL(input_set_capability);

void input_enable_softrepeat(struct input_dev *dev, int delay, int period)
{
	dev->timer.data = reinterpret_cast<unsigned long>(dev);
	dev->timer.function = input_repeat_key;
	dev->rep[REP_DELAY] = delay;
	dev->rep[REP_PERIOD] = period;
}
EXPORT_SYMBOL(input_enable_softrepeat);

struct input_dev *input_allocate_device(void)
{
	auto *dev = static_cast<struct input_dev *>(kzalloc(sizeof(struct input_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;

	dev->dev.type = &input_dev_type;
	dev->dev.class_ = &input_class;
	device_initialize(&dev->dev);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->event_lock);
	setup_timer(&dev->timer, nullptr, 0);
	INIT_LIST_HEAD(&dev->h_list);
	INIT_LIST_HEAD(&dev->node);

	long nr = atomic_long_inc_return(&input_no) - 1;
	dev_set_name(&dev->dev, "input%lu", (unsigned long)nr);
	return dev;
}
EXPORT_SYMBOL(input_allocate_device);

struct input_dev *devm_input_allocate_device(struct device *parent)
{
	auto *devres = static_cast<struct input_devres *>(
		devres_alloc(devm_input_device_release, sizeof(struct input_devres), GFP_KERNEL));
	if (!devres)
		return nullptr;

	struct input_dev *input = input_allocate_device();
	if (!input) {
		devres_free(devres);
		return nullptr;
	}

	input->dev.parent = parent;
	input->devres_managed = true;

	devres->input = input;
	devres_add(parent, devres);
	return input;
}
EXPORT_SYMBOL(devm_input_allocate_device);

void input_free_device(struct input_dev *dev)
{
	if (!dev)
		return;
	if (dev->devres_managed)
		WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release,
				       devm_input_device_match, dev));
	input_put_device(dev);
}
EXPORT_SYMBOL(input_free_device);

int input_register_device(struct input_dev *dev)
{
	struct input_devres *devres = nullptr;
	int error;

	if (dev->devres_managed) {
		devres = static_cast<struct input_devres *>(devres_alloc(
			devm_input_device_unregister, sizeof(struct input_devres), GFP_KERNEL));
		if (!devres)
			return -ENOMEM;
		devres->input = dev;
	}

	/* Every device reports end-of-packet; key code 0 is never a key. */
	__set_bit(EV_SYN, dev->evbit);
	__clear_bit(KEY_RESERVED, dev->keybit);

	input_cleanse_bitmasks(dev);

	unsigned int packet_size = input_estimate_events_per_packet(dev);
	if (dev->hint_events_per_packet < packet_size)
		dev->hint_events_per_packet = packet_size;

	dev->max_vals = dev->hint_events_per_packet + 2;
	dev->vals = static_cast<struct input_value *>(
		kcalloc(dev->max_vals, sizeof(*dev->vals), GFP_KERNEL));
	if (!dev->vals) {
		error = -ENOMEM;
		goto err_devres_free;
	}

	/* A driver that sets either value repeats by itself. */
	if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD])
		input_enable_softrepeat(dev, REPEAT_DELAY_DEFAULT, REPEAT_PERIOD_DEFAULT);

	if (!dev->getkeycode)
		dev->getkeycode = input_default_getkeycode;
	if (!dev->setkeycode)
		dev->setkeycode = input_default_setkeycode;

	error = device_add(&dev->dev);
	if (error)
		goto err_free_vals;

	{
		char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
		pr_info("%s as %s\n", dev->name ? dev->name : "Unspecified device",
			path ? path : "N/A");
		kfree(path);
	}

	error = mutex_lock_interruptible(&input_mutex);
	if (error)
		goto err_device_del;

	list_add_tail(&dev->node, &input_dev_list);
	{
		struct input_handler *handler;
		list_for_each_entry(handler, &input_handler_list, node)
			input_attach_handler_locked(dev, handler);
	}
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);

	if (dev->devres_managed) {
		dev_dbg(dev->dev.parent, "%s: registering %s with devres.\n", __func__,
			dev_name(&dev->dev));
		devres_add(dev->dev.parent, devres);
	}
	return 0;

err_device_del:
	device_del(&dev->dev);
err_free_vals:
	kfree(dev->vals);
	dev->vals = nullptr;
err_devres_free:
	devres_free(devres);
	return error;
}
EXPORT_SYMBOL(input_register_device);

void input_unregister_device(struct input_dev *dev)
{
	if (dev->devres_managed) {
		WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_unregister,
				       devm_input_device_match, dev));
		__input_unregister_device(dev);
		/* The allocation record drops the reference when the parent unbinds. */
	} else {
		__input_unregister_device(dev);
		input_put_device(dev);
	}
}
EXPORT_SYMBOL(input_unregister_device);

void input_dev_release(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);

	input_ff_destroy(dev);
	input_mt_destroy_slots(dev);
	kfree(dev->absinfo);
	kfree(dev->vals);
	kfree(dev);
}

int input_register_handler(struct input_handler *handler)
{
	int error = mutex_lock_interruptible(&input_mutex);
	if (error)
		return error;

	INIT_LIST_HEAD(&handler->h_list);
	list_add_tail(&handler->node, &input_handler_list);

	struct input_dev *dev;
	list_for_each_entry(dev, &input_dev_list, node)
		input_attach_handler_locked(dev, handler);

	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	return 0;
}
EXPORT_SYMBOL(input_register_handler);

void input_unregister_handler(struct input_handler *handler)
{
	MutexGuard guard(input_mutex);

	struct input_handle *handle, *next;
	list_for_each_entry_safe(handle, next, &handler->h_list, h_node)
		handler->disconnect(handle);
	WARN_ON(!list_empty(&handler->h_list));

	list_del_init(&handler->node);
	input_wakeup_procfs_readers();
}
EXPORT_SYMBOL(input_unregister_handler);

int input_handler_for_each_handle(struct input_handler *handler, void *data,
				  int (*fn)(struct input_handle *, void *))
{
	int retval = 0;

	rcu_read_lock();
	struct input_handle *handle;
	list_for_each_entry_rcu(handle, &handler->h_list, h_node) {
		retval = fn(handle, data);
		if (retval)
			break;
	}
	rcu_read_unlock();
	return retval;
}
EXPORT_SYMBOL(input_handler_for_each_handle);

int input_register_handle(struct input_handle *handle)
{
	struct input_handler *handler = handle->handler;
	struct input_dev *dev = handle->dev;

	int error = mutex_lock_interruptible(&dev->mutex);
	if (error)
		return error;

	/* Filters go first, so they see every event before anyone else. */
	if (handler->filter)
		list_add_rcu(&handle->d_node, &dev->h_list);
	else
		list_add_tail_rcu(&handle->d_node, &dev->h_list);

	mutex_unlock(&dev->mutex);

	/* Callers hold input_mutex (they run from connect), which guards the handler's list. */
	list_add_tail_rcu(&handle->h_node, &handler->h_list);

	if (handler->start)
		handler->start(handle);
	return 0;
}
EXPORT_SYMBOL(input_register_handle);

void input_unregister_handle(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;

	list_del_rcu(&handle->h_node);

	mutex_lock(&dev->mutex);
	list_del_rcu(&handle->d_node);
	mutex_unlock(&dev->mutex);

	synchronize_rcu();
}
EXPORT_SYMBOL(input_unregister_handle);

int input_grab_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;

	int error = mutex_lock_interruptible(&dev->mutex);
	if (error)
		return error;

	if (dev->grab)
		error = -EBUSY;
	else
		rcu_assign_pointer(dev->grab, handle);

	mutex_unlock(&dev->mutex);
	return error;
}
EXPORT_SYMBOL(input_grab_device);

} // extern "C"

namespace {

void input_release_device_locked(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	lockdep_assert_held(&dev->mutex);

	if (dev->grab != handle)
		return;

	rcu_assign_pointer(dev->grab, nullptr);
	/* No dispatch still sends to the grabbing handle alone. */
	synchronize_rcu();

	struct input_handle *h;
	list_for_each_entry(h, &dev->h_list, d_node)
		if (h->open && h->handler->start)
			h->handler->start(h);
}

} // namespace

extern "C" {

void input_release_device(struct input_handle *handle)
{
	MutexGuard guard(handle->dev->mutex);
	input_release_device_locked(handle);
}
EXPORT_SYMBOL(input_release_device);

int input_open_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;

	int retval = mutex_lock_interruptible(&dev->mutex);
	if (retval)
		return retval;

	if (dev->going_away) {
		retval = -ENODEV;
		goto out;
	}

	handle->open++;

	if (!dev->users++ && dev->open)
		retval = dev->open(dev);

	if (retval) {
		dev->users--;
		if (!--handle->open) {
			/* No event is still on its way to this handle. */
			synchronize_rcu();
		}
	}

out:
	mutex_unlock(&dev->mutex);
	return retval;
}
EXPORT_SYMBOL(input_open_device);

int input_flush_device(struct input_handle *handle, struct file *file)
{
	struct input_dev *dev = handle->dev;

	int retval = mutex_lock_interruptible(&dev->mutex);
	if (retval)
		return retval;

	if (dev->flush)
		retval = dev->flush(dev, file);

	mutex_unlock(&dev->mutex);
	return retval;
}
EXPORT_SYMBOL(input_flush_device);

void input_close_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;

	MutexGuard guard(dev->mutex);

	input_release_device_locked(handle);

	if (!--dev->users && dev->close)
		dev->close(dev);

	if (!--handle->open) {
		/* No event is still on its way to this handle. */
		synchronize_rcu();
	}
}
EXPORT_SYMBOL(input_close_device);

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic)
{
	if (legacy_base >= 0) {
		int minor = ida_simple_get(&input_ida, (unsigned int)legacy_base,
					   (unsigned int)legacy_base + legacy_num, GFP_KERNEL);
		if (minor >= 0 || !allow_dynamic)
			return minor;
	}
	return ida_simple_get(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_MAX_CHAR_DEVICES,
			      GFP_KERNEL);
}
EXPORT_SYMBOL(input_get_new_minor);

void input_free_minor(unsigned int minor)
{
	ida_simple_remove(&input_ida, minor);
}
EXPORT_SYMBOL(input_free_minor);

} // extern "C"
