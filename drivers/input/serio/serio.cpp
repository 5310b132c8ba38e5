/*
 * The serio bus: ports, drivers, the byte path and the management events.
 *
 * Management requests (register a port, attach a driver, rescan, reconnect)
 * are queued and carried out one at a time by serio_event_work under
 * serio_mutex, which also serialises every unregistration and drvctl write,
 * so every change of the port tree and of bindings happens under it.
 */
#include <varno/serio.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/workqueue.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/atomic.h>
#include <varno/kobject.h>
#include <varno/lock_guard.h>
#include <varno/lockdep.h>

// Carries one management request from the caller that queues it to the worker that performs it.
// Callers, interrupt handlers among them, append through serio_queue_event; serio_handle_event
// takes requests off in order, adds, reconnects or rebinds ports and then drops repeats. The
// object is a plain pointer to a port or a driver, chosen by type, with no reference held on it,
// so whoever destroys the object must first remove its events. The owner module is held from
// queueing until serio_free_event.
struct serio_event {
	enum serio_event_type type;
	void *object;
	struct module *owner;
	struct list_head node;
};

// Outermost lock: a port's drv_mutex is taken inside it when drivers are bound or unbound.
static DEFINE_MUTEX(serio_mutex);
static LIST_HEAD(serio_list);
// Guards serio_event_list alone. serio_interrupt reaches it while holding a port's lock, so code
// that holds it must not take a port's lock or sleep.
static DEFINE_SPINLOCK(serio_event_lock);
static LIST_HEAD(serio_event_list);

static void serio_handle_event(struct work_struct *work);
static DECLARE_WORK(serio_event_work, serio_handle_event);

/* The first port is serio0. */
static constinit int serio_no = -1;

/* ---------------------------------------------------------------- drivers */

static int serio_connect_driver(struct serio *serio, struct serio_driver *drv)
{
	// drv_mutex keeps connect, reconnect, disconnect and cleanup of one port from overlapping.
	MutexGuard g{serio->drv_mutex};
	return drv->connect(serio, drv);
}

static int serio_reconnect_driver(struct serio *serio)
{
	MutexGuard g{serio->drv_mutex};
	if (serio->drv && serio->drv->reconnect)
		return serio->drv->reconnect(serio);
	// No driver, or one without a reconnect callback, counts as a failed reconnect; callers then
	// disconnect the port and look for a driver afresh.
	return -1;
}

static void serio_disconnect_driver(struct serio *serio)
{
	MutexGuard g{serio->drv_mutex};
	if (serio->drv)
		serio->drv->disconnect(serio);
}

static bool serio_match_port(const struct serio_device_id *ids, const struct serio *serio)
{
	// The table ends at the first entry whose type and proto are both zero, whatever its other
	// fields hold. In the entries before it, each field must equal the port's or be SERIO_ANY.
	for (; ids->type || ids->proto; ids++) {
		if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
		    (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
		    (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
		    (ids->id == SERIO_ANY || ids->id == serio->id.id))
			return true;
	}
	return false;
}

static void serio_find_driver(struct serio *serio)
{
	int error = device_attach(&serio->dev);
	// Finding no driver gives 0, which is not an error: the port stays unbound until a driver is
	// registered or a rescan is requested. A deferred probe is not reported either.
	if (error < 0 && error != -EPROBE_DEFER)
		pr_warn("device_attach() failed for %s (%s), error: %d\n", serio->phys, serio->name, error);
}

static void serio_release_driver(struct serio *serio)
{
	device_release_driver(&serio->dev);
}

/* ----------------------------------------------------------------- events */

static void serio_free_event(struct serio_event *event)
{
	module_put(event->owner);
	kfree(event);
}

static int serio_queue_event(void *object, struct module *owner, enum serio_event_type type)
{
	SpinLockIrqSave g{serio_event_lock};

	struct serio_event *event;
	// Searches from the newest event and lets the object's latest request decide. With rescan then
	// reconnect queued for a port, another rescan is added, since it must run after the reconnect;
	// a second reconnect would be dropped.
	list_for_each_entry_reverse(event, &serio_event_list, node) {
		if (event->object == object) {
			if (event->type == type)
				return 0; /* already pending */
			break;
		}
	}

	// Must not sleep, because a spinlock is held and the caller may be an interrupt handler.
	event = static_cast<struct serio_event *>(kmalloc(sizeof(*event), GFP_ATOMIC));
	if (!event) {
		pr_err("serio: Not enough memory to queue event %d\n", type);
		return -ENOMEM;
	}
	// Keeps the owner's code loaded until the event has been handled or dropped. A null owner
	// needs no reference and passes.
	if (!try_module_get(owner)) {
		pr_warn("serio: Can't get module reference, dropping event %d\n", type);
		kfree(event);
		return -EINVAL;
	}
	event->type = type;
	event->object = object;
	event->owner = owner;
	list_add_tail(&event->node, &serio_event_list);
	// Work that is already running can be queued again, so an event added just as the worker finds
	// the list empty still gets a run.
	queue_work(system_long_wq, &serio_event_work);
	return 0;
}

static struct serio_event *serio_get_event(void)
{
	SpinLockIrqSave g{serio_event_lock};
	if (list_empty(&serio_event_list))
		return nullptr;
	struct serio_event *event = list_first_entry(&serio_event_list, struct serio_event, node);
	list_del_init(&event->node);
	return event;
}

/*
 * Requests of the same kind for the same object that were queued behind the
 * one just handled are satisfied by it; stop at the first request of that
 * object of another kind, which must run after it.
 */
static void serio_remove_duplicate_events(void *object, enum serio_event_type type)
{
	// The event being handled is already off the list, so serio_queue_event could not see it and
	// may have accepted the same request again in the meantime.
	SpinLockIrqSave g{serio_event_lock};
	struct serio_event *e, *next;
	list_for_each_entry_safe(e, next, &serio_event_list, node) {
		if (e->object != object)
			continue;
		if (e->type != type)
			break;
		list_del_init(&e->node);
		serio_free_event(e);
	}
}

/* Drops every queued event of the object. */
static void serio_remove_pending_events(void *object)
{
	SpinLockIrqSave g{serio_event_lock};
	struct serio_event *e, *next;
	list_for_each_entry_safe(e, next, &serio_event_list, node) {
		if (e->object == object) {
			list_del_init(&e->node);
			serio_free_event(e);
		}
	}
}

/* Drops queued events of one object and type (drvctl's rescans). */
static void serio_remove_events_of_type(void *object, enum serio_event_type type)
{
	SpinLockIrqSave g{serio_event_lock};
	struct serio_event *e, *next;
	list_for_each_entry_safe(e, next, &serio_event_list, node) {
		if (e->object == object && e->type == type) {
			list_del_init(&e->node);
			serio_free_event(e);
		}
	}
}

/* A child of the port whose registration is still queued, or null. */
static struct serio *serio_get_pending_child(struct serio *parent)
{
	// The returned port stays valid after the lock is dropped because the caller holds
	// serio_mutex, without which the worker cannot take the event and another thread cannot
	// unregister the port.
	SpinLockIrqSave g{serio_event_lock};
	struct serio_event *e;
	list_for_each_entry(e, &serio_event_list, node) {
		if (e->type == SERIO_REGISTER_PORT) {
			auto *serio = static_cast<struct serio *>(e->object);
			if (serio->parent == parent)
				return serio;
		}
	}
	return nullptr;
}

/* ------------------------------------------------------------------ ports */

static void serio_add_port(struct serio *serio)
{
	lockdep_assert_held(&serio_mutex);
	struct serio *parent = serio->parent;

	if (parent) {
		// The children list changes under the parent's lock, so code running under that lock, such
		// as its driver's interrupt callback, sees a whole list.
		SpinLockIrq g{parent->lock};
		list_add_tail(&serio->child_node, &parent->children);
	}
	list_add_tail(&serio->node, &serio_list);
	// Runs before device_add, which may bind a driver and open the port straight away.
	if (serio->start)
		serio->start(serio);
	// A failure is only logged. The port stays in the tree and the list, and serio_destroy_port
	// checks whether the device was registered before deleting it.
	int error = device_add(&serio->dev);
	if (error)
		pr_err("device_add() failed for %s (%s), error: %d\n", serio->phys, serio->name, error);
}

static void serio_destroy_port(struct serio *serio)
{
	lockdep_assert_held(&serio_mutex);

	/* Children not added yet go without ever being started. */
	struct serio *child;
	// A queued child points to this port as its parent, so it must go before the port can be
	// freed. Dropping its event keeps the worker from adding it later, and put_device gives up the
	// reference its registration created.
	while ((child = serio_get_pending_child(serio)) != nullptr) {
		serio_remove_pending_events(child);
		put_device(&child->dev);
	}

	if (serio->stop)
		serio->stop(serio);

	if (serio->parent) {
		SpinLockIrq g{serio->parent->lock};
		list_del_init(&serio->child_node);
		g.unlock();
		serio->parent = nullptr;
	}

	if (device_is_registered(&serio->dev))
		device_del(&serio->dev);

	list_del_init(&serio->node);
	// Events hold bare pointers to the port, so they have to be gone before the last reference is.
	serio_remove_pending_events(serio);
	// Drops the reference taken by device_initialize; when it is the last one, serio_release_port
	// frees the memory.
	put_device(&serio->dev);
}

/* Depth first: children go (unbound and destroyed) before the port loses its driver. */
static void serio_disconnect_port(struct serio *serio)
{
	lockdep_assert_held(&serio_mutex);
	while (!list_empty(&serio->children)) {
		struct serio *s = serio;
		// Walks down to a leaf, which is never the starting port since that one has children here.
		// Each round starts again from the top, because unbinding and destroying a leaf changes
		// the lists.
		while (!list_empty(&s->children))
			s = list_first_entry(&s->children, struct serio, child_node);
		serio_release_driver(s);
		serio_destroy_port(s);
	}
	// Reaches the driver's disconnect callback through the bus: device_release_driver calls
	// serio_driver_remove, which calls serio_disconnect_driver.
	serio_release_driver(serio);
}

static void serio_reconnect_port(struct serio *serio)
{
	if (serio_reconnect_driver(serio)) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
	}
}

static void serio_reconnect_subtree(struct serio *root)
{
	lockdep_assert_held(&serio_mutex);
	struct serio *s = root;

	// Visits a parent before its children. For a root A with children B and C, where B has a child
	// D, the order is A, B, D, C. If B fails to reconnect, its disconnect destroys D, B is matched
	// to a driver again, and the walk goes on to C. Ports that a newly bound driver registers are
	// merely queued, so this walk does not meet them.
	for (;;) {
		if (serio_reconnect_driver(s) == 0) {
			if (!list_empty(&s->children)) {
				s = list_first_entry(&s->children, struct serio, child_node);
				continue;
			}
		} else {
			serio_disconnect_port(s);
			serio_find_driver(s);
		}

		/* Next sibling at the first level up that has one. */
		for (;;) {
			// Tested before the parent is used, so the walk stays inside the subtree and never
			// moves to the root's own siblings.
			if (s == root)
				return;
			struct serio *parent = s->parent;
			if (!list_is_last(&s->child_node, &parent->children)) {
				s = list_next_entry(s, child_node);
				break;
			}
			s = parent;
		}
	}
}

static void serio_attach_driver(struct serio_driver *drv)
{
	int error = driver_attach(&drv->driver);
	if (error)
		pr_warn("serio: driver_attach() failed for %s with error %d\n", drv->driver.name, error);
}

static void serio_handle_event(struct work_struct *)
{
	// Taken before the first event is fetched. An unregistration therefore sees a request either
	// still queued, where it can remove it, or completely handled.
	MutexGuard g{serio_mutex};
	struct serio_event *event;

	while ((event = serio_get_event()) != nullptr) {
		switch (event->type) {
		case SERIO_REGISTER_PORT:
			serio_add_port(static_cast<struct serio *>(event->object));
			break;
		case SERIO_RECONNECT_PORT:
			serio_reconnect_port(static_cast<struct serio *>(event->object));
			break;
		case SERIO_RECONNECT_SUBTREE:
			serio_reconnect_subtree(static_cast<struct serio *>(event->object));
			break;
		case SERIO_RESCAN_PORT:
			serio_disconnect_port(static_cast<struct serio *>(event->object));
			serio_find_driver(static_cast<struct serio *>(event->object));
			break;
		case SERIO_ATTACH_DRIVER:
			serio_attach_driver(static_cast<struct serio_driver *>(event->object));
			break;
		}
		// The object pointer is just compared here, not followed.
		serio_remove_duplicate_events(event->object, event->type);
		serio_free_event(event);
	}
}

/* ------------------------------------------------------------- attributes */

/*
 * Keywords compare over the length of the write with the keyword's ending
 * zero included: a prefix selects the keyword, a trailing newline selects none.
 */
static bool serio_keyword(const char *buf, size_t count, const char *word)
{
	// With "re" and a count of 2, both "reconnect" and "rescan" would match, so the order in which
	// callers try the words decides; "res" selects "rescan" alone.
	return strncmp(buf, word, count) == 0;
}

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct serio *serio = to_serio_port(dev);
	// Type 6, proto 1 and zeros elsewhere give "serio:ty06pr01id00ex00". serio_uevent builds the
	// same string, and the two must stay alike for module lookup to work.
	return sprintf(buf, "serio:ty%02Xpr%02Xid%02Xex%02X\n", serio->id.type, serio->id.proto, serio->id.id,
		       serio->id.extra);
}

static ssize_t description_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->name);
}

static ssize_t firmware_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->firmware_id);
}

static ssize_t bind_mode_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->manual_bind ? "manual" : "auto");
}

static ssize_t bind_mode_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	// Affects later matching only; a driver already bound stays bound.
	struct serio *serio = to_serio_port(dev);
	if (serio_keyword(buf, count, "manual"))
		serio->manual_bind = true;
	else if (serio_keyword(buf, count, "auto"))
		serio->manual_bind = false;
	else
		return -EINVAL;
	return count;
}

/* Binds the named driver to the port by hand; the port is already disconnected. */
static int serio_bind_by_name(struct serio *serio, struct serio_driver *drv)
{
	if (!serio_match_port(drv->id_table, serio))
		return 0;
	// This path bypasses probe, so the driver pointer is set by hand: device_bind_driver binds
	// whatever driver the device names. Each failure below clears it again, leaving the port
	// unbound.
	serio->dev.driver = &drv->driver;
	if (serio_connect_driver(serio, drv)) {
		serio->dev.driver = nullptr;
		return -ENODEV;
	}
	int error = device_bind_driver(&serio->dev);
	if (error) {
		dev_warn(&serio->dev, "device_bind_driver() failed for %s (%s) and %s, error: %d\n", serio->phys,
			 serio->name, drv->description, error);
		// connect has already succeeded at this point, so it has to be undone before the driver
		// pointer is cleared.
		serio_disconnect_driver(serio);
		serio->dev.driver = nullptr;
		return error;
	}
	return 0;
}

static ssize_t drvctl_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct serio *serio = to_serio_port(dev);
	// A signal during the wait returns the error before the port is touched.
	int error = mutex_lock_interruptible(&serio_mutex);
	if (error)
		return error;

	if (serio_keyword(buf, count, "none")) {
		// Leaves the port without a driver, but a byte arriving later queues a rescan, which may
		// bind one again unless the port's bind_mode is manual.
		serio_disconnect_port(serio);
	} else if (serio_keyword(buf, count, "reconnect")) {
		serio_reconnect_subtree(serio);
	} else if (serio_keyword(buf, count, "rescan")) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
		serio_remove_events_of_type(serio, SERIO_RESCAN_PORT);
	} else {
		// Text that matches no keyword is looked up as a driver name exactly as written, so a
		// trailing newline would be part of the name.
		struct device_driver *drv = driver_find(buf, &serio_bus);
		if (drv) {
			serio_disconnect_port(serio);
			error = serio_bind_by_name(serio, to_serio_driver(drv));
			// Bytes that arrive while the port has no driver queue rescans. One left pending would
			// disconnect the driver just bound by hand and run automatic matching instead. Other
			// kinds of request stay queued.
			serio_remove_events_of_type(serio, SERIO_RESCAN_PORT);
		} else {
			error = -EINVAL;
		}
	}

	mutex_unlock(&serio_mutex);
	return error ? error : (ssize_t)count;
}

static DEVICE_ATTR_RO(modalias);
static DEVICE_ATTR_RO(description);
static DEVICE_ATTR_WO(drvctl);
static DEVICE_ATTR_RW(bind_mode);
static DEVICE_ATTR_RO(firmware_id);

// Defines the show function and the attribute for one field of the port's id. The argument serves
// as both the structure member and the sysfs file name, so it must be a real member name.
#define SERIO_ID_ATTR(field)                                                                     \
	static ssize_t field##_show(struct device *dev, struct device_attribute *, char *buf)    \
	{                                                                                        \
		return sprintf(buf, "%02x\n", to_serio_port(dev)->id.field);                     \
	}                                                                                        \
	static DEVICE_ATTR_RO(field)

SERIO_ID_ATTR(type);
SERIO_ID_ATTR(proto);
SERIO_ID_ATTR(id);
SERIO_ID_ATTR(extra);

static struct attribute *serio_device_id_attrs[] = {
	&dev_attr_type.attr, &dev_attr_proto.attr, &dev_attr_id.attr, &dev_attr_extra.attr, nullptr,
};

// The group's name makes its attributes appear in a subdirectory of the port called "id".
static const struct attribute_group serio_id_attr_group = {
	.name = "id",
	.attrs = serio_device_id_attrs,
};

static struct attribute *serio_device_attrs[] = {
	&dev_attr_modalias.attr, &dev_attr_description.attr, &dev_attr_drvctl.attr,
	&dev_attr_bind_mode.attr, &dev_attr_firmware_id.attr, nullptr,
};

static const struct attribute_group serio_device_attr_group = {
	.attrs = serio_device_attrs,
};

static const struct attribute_group *serio_device_attr_groups[] = {
	&serio_id_attr_group,
	&serio_device_attr_group,
	nullptr,
};

static ssize_t drv_description_show(struct device_driver *drv, char *buf)
{
	// A driver may leave its description null.
	const char *d = to_serio_driver(drv)->description;
	return sprintf(buf, "%s\n", d ? d : "(none)");
}

static ssize_t drv_bind_mode_show(struct device_driver *drv, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_driver(drv)->manual_bind ? "manual" : "auto");
}

static ssize_t drv_bind_mode_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct serio_driver *serio_drv = to_serio_driver(drv);
	if (serio_keyword(buf, count, "manual"))
		serio_drv->manual_bind = true;
	else if (serio_keyword(buf, count, "auto"))
		serio_drv->manual_bind = false;
	else
		return -EINVAL;
	return count;
}

// A null store function goes with the read-only mode 0444; bind_mode has both functions and is
// writable by its owner.
static struct driver_attribute driver_attr_description = { { "description", 0444 }, drv_description_show,
							   nullptr };
static struct driver_attribute driver_attr_bind_mode = { { "bind_mode", 0644 }, drv_bind_mode_show,
							 drv_bind_mode_store };

static struct attribute *serio_driver_attrs[] = {
	&driver_attr_description.attr,
	&driver_attr_bind_mode.attr,
	nullptr,
};

static const struct attribute_group serio_driver_group = {
	.attrs = serio_driver_attrs,
};

static const struct attribute_group *serio_driver_groups[] = {
	&serio_driver_group,
	nullptr,
};

/* ------------------------------------------------------- the exported API */

static void serio_release_port(struct device *dev)
{
	// Runs when the last reference is dropped, so a port must be allocated separately with kmalloc
	// or a relative of it, and must not be freed by hand once registered.
	kfree(to_serio_port(dev));
}

extern "C" void __serio_register_port(struct serio *serio, struct module *owner)
{
	// Empty list heads allow serio_destroy_port to unlink a port that was never added to any list.
	INIT_LIST_HEAD(&serio->node);
	INIT_LIST_HEAD(&serio->child_node);
	INIT_LIST_HEAD(&serio->children);
	spin_lock_init(&serio->lock);
	mutex_init(&serio->drv_mutex);
	device_initialize(&serio->dev);
	// Registration does not take serio_mutex, so the number is drawn atomically. Numbers are not
	// given back when ports go away.
	int no = AtomicRef(serio_no).add_fetch(1, MemoryOrder::SeqCst);
	dev_set_name(&serio->dev, "serio%lu", (unsigned long)no);
	serio->dev.bus = &serio_bus;
	serio->dev.release = serio_release_port;
	serio->dev.groups = serio_device_attr_groups;
	// The caller sets parent before registering; it fixes both the device hierarchy and the depth,
	// which is 0 for a root port and 1 for its children.
	if (serio->parent) {
		serio->dev.parent = &serio->parent->dev;
		serio->depth = serio->parent->depth + 1;
	} else {
		serio->depth = 0;
	}
	// The worker adds the port later. A driver's connect callback, which can run with serio_mutex
	// held, may therefore register child ports without deadlocking on that mutex.
	serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}
EXPORT_SYMBOL(__serio_register_port);

extern "C" void serio_unregister_port(struct serio *serio)
{
	MutexGuard g{serio_mutex};
	// The disconnect destroys the descendants and unbinds the port, which serio_destroy_port
	// relies on.
	serio_disconnect_port(serio);
	serio_destroy_port(serio);
}
EXPORT_SYMBOL(serio_unregister_port);

extern "C" void serio_unregister_child_port(struct serio *serio)
{
	MutexGuard g{serio_mutex};
	struct serio *s, *next;
	// Disconnecting a child destroys its own descendants but no sibling, so the saved next entry
	// stays valid. The port itself keeps its driver.
	list_for_each_entry_safe(s, next, &serio->children, child_node) {
		serio_disconnect_port(s);
		serio_destroy_port(s);
	}
}
EXPORT_SYMBOL(serio_unregister_child_port);

extern "C" int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
	// Remembers the driver's own setting, since the field is overwritten during registration.
	bool manual_bind = drv->manual_bind;

	drv->driver.bus = &serio_bus;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;

	/* Nothing binds while the driver registers: the worker attaches it. */
	drv->manual_bind = true;
	int error = driver_register(&drv->driver);
	if (error) {
		pr_err("serio: driver_register() failed for %s, error: %d\n", drv->driver.name, error);
		return error;
	}

	if (!manual_bind) {
		drv->manual_bind = false;
		// Without this event an automatic driver would not be matched to ports that already exist,
		// so a failure to queue it undoes the registration.
		error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER);
		if (error) {
			driver_unregister(&drv->driver);
			return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL(__serio_register_driver);

extern "C" void serio_unregister_driver(struct serio_driver *drv)
{
	MutexGuard g{serio_mutex};

	// serio_bus_match now refuses this driver, so the serio_find_driver call below cannot choose
	// it again.
	drv->manual_bind = true; /* no new bindings */
	// A pending attach request holds a bare pointer to the driver and must not outlive it.
	serio_remove_pending_events(drv);

start_over:
	struct serio *serio;
	list_for_each_entry(serio, &serio_list, node) {
		if (serio->drv == drv) {
			// Also destroys the port's children, which may be entries further along the list being
			// walked. The port is then offered to the remaining drivers.
			serio_disconnect_port(serio);
			serio_find_driver(serio);
			/* The list may have changed. */
			goto start_over;
		}
	}
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(serio_unregister_driver);

static void serio_set_drv(struct serio *serio, struct serio_driver *drv)
{
	// serio_interrupt calls the driver under this same lock, so once the pointer has been cleared
	// no interrupt callback is running or can start.
	SpinLockIrq g{serio->lock};
	serio->drv = drv;
}

extern "C" int serio_open(struct serio *serio, struct serio_driver *drv)
{
	// Set before the port opens, because bytes may arrive during open and must reach the driver. A
	// failed open clears it again.
	serio_set_drv(serio, drv);
	if (serio->open && serio->open(serio)) {
		serio_set_drv(serio, nullptr);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(serio_open);

extern "C" void serio_close(struct serio *serio)
{
	// The port is closed while the driver is still set, so bytes arriving during the close go to
	// the driver and do not trigger a rescan.
	if (serio->close)
		serio->close(serio);
	serio_set_drv(serio, nullptr);
}
EXPORT_SYMBOL(serio_close);

extern "C" void serio_rescan(struct serio *serio)
{
	serio_queue_event(serio, nullptr, SERIO_RESCAN_PORT);
}
EXPORT_SYMBOL(serio_rescan);

extern "C" void serio_reconnect(struct serio *serio)
{
	serio_queue_event(serio, nullptr, SERIO_RECONNECT_SUBTREE);
}
EXPORT_SYMBOL(serio_reconnect);

extern "C" irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int dfl)
{
	irqreturn_t ret = IRQ_NONE;
	SpinLockIrqSave g{serio->lock};

	// The driver's callback runs under the port's lock, so it must not sleep.
	if (serio->drv) {
		ret = serio->drv->interrupt(serio, data, dfl);
	} else if (!dfl && device_is_registered(&serio->dev)) {
		/* A byte from a device nobody drives: look for a driver again. */
		serio_rescan(serio);
		ret = IRQ_HANDLED;
	}
	return ret;
}
EXPORT_SYMBOL(serio_interrupt);

/* -------------------------------------------------------------------- bus */

static int serio_bus_match(struct device *dev, struct device_driver *drv)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *serio_drv = to_serio_driver(drv);
	// Manual mode on either side stops automatic matching; binding by name through drvctl does not
	// pass through here.
	if (serio->manual_bind || serio_drv->manual_bind)
		return 0;
	return serio_match_port(serio_drv->id_table, serio);
}

static int serio_driver_probe(struct device *dev)
{
	struct serio *serio = to_serio_port(dev);
	// The driver core sets dev->driver before it calls probe.
	struct serio_driver *drv = to_serio_driver(dev->driver);
	return serio_connect_driver(serio, drv);
}

static int serio_driver_remove(struct device *dev)
{
	serio_disconnect_driver(to_serio_port(dev));
	return 0;
}

static void serio_cleanup(struct serio *serio)
{
	MutexGuard g{serio->drv_mutex};
	// Unlike a disconnect, this leaves the driver bound, so it can be reconnected after a suspend.
	if (serio->drv && serio->drv->cleanup)
		serio->drv->cleanup(serio);
}

static void serio_shutdown(struct device *dev)
{
	serio_cleanup(to_serio_port(dev));
}

static int serio_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	struct serio *serio = to_serio_port(dev);
	int error;
#define SERIO_ADD_UEVENT_VAR(fmt, ...)                                   \
	do {                                                             \
		error = add_uevent_var(env, fmt, ##__VA_ARGS__);         \
		if (error)                                               \
			return error;                                    \
	} while (0)
	SERIO_ADD_UEVENT_VAR("SERIO_TYPE=%02x", serio->id.type);
	SERIO_ADD_UEVENT_VAR("SERIO_PROTO=%02x", serio->id.proto);
	SERIO_ADD_UEVENT_VAR("SERIO_ID=%02x", serio->id.id);
	SERIO_ADD_UEVENT_VAR("SERIO_EXTRA=%02x", serio->id.extra);
	SERIO_ADD_UEVENT_VAR("MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", serio->id.type, serio->id.proto,
			     serio->id.id, serio->id.extra);
	// The variable is left out when the port has no firmware id.
	if (serio->firmware_id[0])
		SERIO_ADD_UEVENT_VAR("SERIO_FIRMWARE_ID=%s", serio->firmware_id);
#undef SERIO_ADD_UEVENT_VAR
	return 0;
}

static int serio_suspend(struct device *dev)
{
	serio_cleanup(to_serio_port(dev));
	return 0;
}

/* The reconnect runs in the worker. */
static int serio_resume(struct device *dev)
{
	// Asks for this port alone, not its subtree, since child ports are devices on the same bus and
	// get their own resume call. If the reconnect fails, the disconnect destroys the children
	// along with their queued events.
	serio_queue_event(to_serio_port(dev), nullptr, SERIO_RECONNECT_PORT);
	return 0;
}

// Hibernation's poweroff and restore steps act like suspend and resume.
static const struct dev_pm_ops serio_pm_ops = {
	.suspend = serio_suspend,
	.resume = serio_resume,
	.poweroff = serio_suspend,
	.restore = serio_resume,
};

// Ties the driver core to this file: match picks a driver, probe and remove connect and disconnect
// it, and drv_groups gives each driver its description and bind_mode attributes.
constinit struct bus_type serio_bus = {
	.name = "serio",
	.drv_groups = serio_driver_groups,
	.match = serio_bus_match,
	.uevent = serio_uevent,
	.probe = serio_driver_probe,
	.remove = serio_driver_remove,
	.shutdown = serio_shutdown,
	.pm = &serio_pm_ops,
};
EXPORT_SYMBOL(serio_bus);

static int __init serio_init(void)
{
	int error = bus_register(&serio_bus);
	if (error)
		pr_err("serio: Failed to register serio bus, error: %d\n", error);
	return error;
}
// Runs ahead of ordinary device initcalls, so the bus exists before built-in drivers at that level
// register on it.
subsys_initcall(serio_init);
