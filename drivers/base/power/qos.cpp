/*
 * Device PM quality of service: per-device resume-latency limits, latency
 * tolerance and flags. A device's record is created on first need; once
 * its constraints are destroyed (device deletion) the qos pointer holds
 * -ENODEV and nothing more is added.
 */
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/device.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include "power.h"
#include <varno/trace_events_power.h>

// Turns requests on a device into effective values kept in its record and passes changes on. Add,
// update and remove calls go through double-underscore helpers that check the request and then
// meet in apply_constraint, which changes the matching set and reports a new latency value to the
// global notifiers or the device's tolerance callback. User requests are allocated here, linked
// from the record and paired with sysfs files; other requests stay in their callers' storage.
// dev_pm_qos_mtx serializes changes, power.lock covers the record pointer for readers, and
// dev_pm_qos_sysfs_mtx covers the files.
DEFINE_TRACE(dev_pm_qos_add_request);
DEFINE_TRACE(dev_pm_qos_update_request);
DEFINE_TRACE(dev_pm_qos_remove_request);

static DEFINE_MUTEX(dev_pm_qos_mtx);
// The outer of the two mutexes: where both are held, this one is taken first. Taking them the
// other way round could deadlock against the expose, hide and destroy paths.
static DEFINE_MUTEX(dev_pm_qos_sysfs_mtx);
// Shared by all devices and told of resume-latency changes; the chain for a single device hangs
// off its own record.
static BLOCKING_NOTIFIER_HEAD(dev_pm_notifiers);

/* A record to use, or null (none yet, or destroyed). */
static struct dev_pm_qos *qos_record(struct device *dev)
{
	// Takes no lock itself, so the caller must hold power.lock or dev_pm_qos_mtx for as long as it
	// uses the result; destruction frees the record after holding both.
	struct dev_pm_qos *qos = dev->power.qos;

	return IS_ERR_OR_NULL(qos) ? nullptr : qos;
}

// Call with power.lock held, as dev_pm_qos_flags does. With mask 0x3, effective flags 0x1 give
// SOME, 0x3 or 0x7 give ALL, and 0x4 gives NONE; a zero mask also gives NONE. UNDEFINED means that
// there is no record or that no flags request is in it.
extern "C" enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask)
{
	struct dev_pm_qos *qos = qos_record(dev);
	s32 val;

	if (!qos || list_empty(&qos->flags.list))
		return PM_QOS_FLAGS_UNDEFINED;
	val = READ_ONCE(qos->flags.effective_flags) & mask;
	if (!val)
		return PM_QOS_FLAGS_NONE;
	return val == mask ? PM_QOS_FLAGS_ALL : PM_QOS_FLAGS_SOME;
}

extern "C" enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask)
{
	enum pm_qos_flags_status ret;

	SpinLockIrq guard(dev->power.lock);
	ret = __dev_pm_qos_flags(dev, mask);
	return ret;
}

// Needs power.lock held, which rpm_check_suspend_allowed already has when it calls this; there a
// negative result forbids runtime suspend. A device without a record reads as 0.
extern "C" s32 __dev_pm_qos_read_value(struct device *dev)
{
	struct dev_pm_qos *qos = qos_record(dev);

	return qos ? pm_qos_read_value(&qos->resume_latency) : 0;
}

extern "C" s32 dev_pm_qos_read_value(struct device *dev)
{
	s32 ret;

	SpinLockIrq guard(dev->power.lock);
	ret = __dev_pm_qos_read_value(dev);
	return ret;
}

/* Applies an action to the request's set; 1 when the effective value changed. */
static int apply_constraint(struct dev_pm_qos_request *req, enum pm_qos_req_action action,
			    s32 value)
{
	struct dev_pm_qos *qos = req->dev->power.qos;
	int ret;

	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		// The set is a minimum: with a lone request of 100, adding 50 makes 50 effective and
		// notifies, while adding 200 after that changes nothing and notifies nobody. The value is
		// read back because listeners need the effective one, which may belong to another request.
		ret = pm_qos_update_target(&qos->resume_latency, &req->data.pnode, action, value);
		if (ret) {
			value = pm_qos_read_value(&qos->resume_latency);
			blocking_notifier_call_chain(&dev_pm_notifiers, (unsigned long)value, req);
		}
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		ret = pm_qos_update_target(&qos->latency_tolerance, &req->data.pnode, action, value);
		if (ret) {
			value = pm_qos_read_value(&qos->latency_tolerance);
			// May be called without a null check, since a tolerance request is refused at add time
			// on a device that lacks this callback.
			req->dev->power.set_latency_tolerance(req->dev, value);
		}
		break;
	case DEV_PM_QOS_FLAGS:
		// Flags have no listeners to tell: a change shows up when someone next reads the effective
		// flags.
		ret = pm_qos_update_flags(&qos->flags, &req->data.flr, action, value);
		break;
	default:
		ret = -EINVAL;
	}
	return ret;
}

// Installs a new record without looking for an old one, so callers here first check, under
// dev_pm_qos_mtx, that the pointer is null. A second call would lose the first record.
extern "C" int dev_pm_qos_constraints_allocate(struct device *dev)
{
	struct dev_pm_qos *qos;
	struct pm_qos_constraints *c;
	struct blocking_notifier_head *n;

	qos = (struct dev_pm_qos *)kzalloc(sizeof(*qos), GFP_KERNEL);
	if (!qos)
		return -ENOMEM;
	n = (struct blocking_notifier_head *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n) {
		kfree(qos);
		return -ENOMEM;
	}
	BLOCKING_INIT_NOTIFIER_HEAD(n);

	c = &qos->resume_latency;
	plist_head_init(&c->list);
	c->target_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->default_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->no_constraint_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->type = PM_QOS_MIN;
	c->notifiers = n;

	// This set gets no notifier chain; its pointer stays null from kzalloc, and changes reach the
	// device through set_latency_tolerance instead.
	c = &qos->latency_tolerance;
	plist_head_init(&c->list);
	c->target_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->default_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->no_constraint_value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	c->type = PM_QOS_MIN;

	INIT_LIST_HEAD(&qos->flags.list);

	// Published last, so a reader under power.lock finds either no record or a fully initialised
	// one. The allocations come earlier because GFP_KERNEL may sleep, which is not allowed under a
	// spinlock.
	SpinLockIrq guard(dev->power.lock);
	dev->power.qos = qos;
	return 0;
}

static int __dev_pm_qos_remove_request(struct dev_pm_qos_request *req);
static void __dev_pm_qos_hide_latency_limit(struct device *dev);
static void __dev_pm_qos_hide_flags(struct device *dev);

// Takes both mutexes for the whole teardown, so no expose, hide or update can run halfway through
// it.
extern "C" void dev_pm_qos_constraints_destroy(struct device *dev)
{
	struct dev_pm_qos *qos;
	struct dev_pm_qos_request *req, *tmp;
	struct plist_node *node, *ntmp;
	struct pm_qos_constraints *sets[2];

	MutexGuard sysfs_guard(dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_resume_latency(dev);
	pm_qos_sysfs_remove_flags(dev);

	MutexGuard guard(dev_pm_qos_mtx);
	// The user's latency and flags requests go first, by the path that also frees them. The flush
	// below merely unlinks and clears requests, so their memory would leak if they were left to
	// it.
	__dev_pm_qos_hide_latency_limit(dev);
	__dev_pm_qos_hide_flags(dev);

	qos = qos_record(dev);
	if (!qos)
		return;

	/* Flush what is left, so the effective values and notifiers follow. */
	sets[0] = &qos->resume_latency;
	sets[1] = &qos->latency_tolerance;
	for (struct pm_qos_constraints *c : sets) {
		// The safe iterator is needed because removing the request unlinks the node being visited.
		list_for_each_entry_safe(node, ntmp, &c->list.node_list, node_list) {
			req = container_of(node, struct dev_pm_qos_request, data.pnode);
			apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
			// Clearing the request resets its dev pointer, which marks it as unused. Its storage
			// may belong to a driver, so it is not freed here.
			memset(req, 0, sizeof(*req));
		}
	}
	list_for_each_entry_safe(req, tmp, &qos->flags.list, data.flr.node) {
		apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
		memset(req, 0, sizeof(*req));
	}
	/* The user latency-tolerance request was flushed above; its storage is ours. */
	kfree(qos->latency_tolerance_req);

	// Must follow the flush, since apply_constraint reaches the sets through this pointer, and
	// must precede the kfree calls, so that a reader under power.lock cannot pick up freed memory.
	spin_lock_irq(&dev->power.lock);
	dev->power.qos = (struct dev_pm_qos *)ERR_PTR(-ENODEV);
	spin_unlock_irq(&dev->power.lock);

	kfree(qos->resume_latency.notifiers);
	kfree(qos);
}

/* The __dev_pm_qos_* helpers run with dev_pm_qos_mtx held. */
static int __dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
				    enum dev_pm_qos_req_type type, s32 value)
{
	int ret = 0;

	lockdep_assert_held(&dev_pm_qos_mtx);
	// A tolerance limit is useless without a callback to carry it out, so it is refused before a
	// record is created.
	if (!dev || !req || (type == DEV_PM_QOS_LATENCY_TOLERANCE && !dev->power.set_latency_tolerance))
		return -EINVAL;
	if (WARN(dev_pm_qos_request_active(req), "%s() called for already added request\n", __func__))
		return -EINVAL;
	trace_dev_pm_qos_add_request(dev_name(dev), type, value);

	// The error pointer is tested before null, so a destroyed record is reported and not replaced
	// by a new one.
	if (IS_ERR(dev->power.qos))
		ret = -ENODEV;
	else if (!dev->power.qos)
		ret = dev_pm_qos_constraints_allocate(dev);
	if (!ret) {
		// Both fields are set before the call because apply_constraint finds the device and the
		// set through them.
		req->dev = dev;
		req->type = type;
		ret = apply_constraint(req, PM_QOS_ADD_REQ, value);
		/* An unknown kind was added to no set: the request stays unused. */
		if (ret < 0)
			req->dev = nullptr;
	}
	return ret;
}

// Returns 1 when the effective value changed, 0 when it did not and a negative error on failure,
// so callers must test for ret < 0 rather than for nonzero. The request must stay allocated until
// it is removed, because the set links to it.
extern "C" int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
				      enum dev_pm_qos_req_type type, s32 value)
{
	int ret;

	MutexGuard guard(dev_pm_qos_mtx);
	ret = __dev_pm_qos_add_request(dev, req, type, value);
	return ret;
}

static int __dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	s32 curr_value;

	lockdep_assert_held(&dev_pm_qos_mtx);
	if (!req)
		return -EINVAL;
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", __func__))
		return -EINVAL;
	// The device may be gone from the QoS side while the caller still holds its request;
	// apply_constraint would then follow a bad pointer.
	if (!qos_record(req->dev))
		return -ENODEV;
	trace_dev_pm_qos_update_request(dev_name(req->dev), req->type, new_value);

	// Picks up the request's own value, not the effective one, from the member that its kind uses.
	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY:
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		curr_value = req->data.pnode.prio;
		break;
	case DEV_PM_QOS_FLAGS:
		curr_value = req->data.flr.flags;
		break;
	default:
		return -EINVAL;
	}
	// Writing the same value again costs no set update and cannot trigger a notification.
	if (curr_value == new_value)
		return 0;
	return apply_constraint(req, PM_QOS_UPDATE_REQ, new_value);
}

extern "C" int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	int ret;

	MutexGuard guard(dev_pm_qos_mtx);
	ret = __dev_pm_qos_update_request(req, new_value);
	return ret;
}

static int __dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	int ret;

	lockdep_assert_held(&dev_pm_qos_mtx);
	if (!req)
		return -EINVAL;
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", __func__))
		return -EINVAL;
	if (!qos_record(req->dev))
		return -ENODEV;
	trace_dev_pm_qos_remove_request(dev_name(req->dev), req->type, PM_QOS_DEFAULT_VALUE);
	ret = apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
	// Makes the request inactive, so the same storage can be added again; a second removal is
	// caught by the active check above.
	memset(req, 0, sizeof(*req));
	return ret;
}

extern "C" int dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	int ret;

	MutexGuard guard(dev_pm_qos_mtx);
	ret = __dev_pm_qos_remove_request(req);
	return ret;
}

// Listens to this device's resume latency alone. It creates the record if needed, so a notifier
// can be registered before any request exists.
extern "C" int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier)
{
	int ret = 0;

	MutexGuard guard(dev_pm_qos_mtx);
	if (IS_ERR(dev->power.qos))
		ret = -ENODEV;
	else if (!dev->power.qos)
		ret = dev_pm_qos_constraints_allocate(dev);
	if (!ret)
		ret = blocking_notifier_chain_register(dev->power.qos->resume_latency.notifiers,
						       notifier);
	return ret;
}

// With no record there is no chain to leave, and the result is 0.
extern "C" int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier)
{
	int retval = 0;

	MutexGuard guard(dev_pm_qos_mtx);
	if (qos_record(dev))
		retval = blocking_notifier_chain_unregister(dev->power.qos->resume_latency.notifiers,
							    notifier);
	return retval;
}

extern "C" int dev_pm_qos_add_global_notifier(struct notifier_block *notifier)
{
	return blocking_notifier_chain_register(&dev_pm_notifiers, notifier);
}

extern "C" int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier)
{
	return blocking_notifier_chain_unregister(&dev_pm_notifiers, notifier);
}

// Places the request on the nearest suitable ancestor, not on the device itself. For resume
// latency that is the first with ignore_children set: if the parent lacks the flag and the
// grandparent has it, the grandparent gets the request. For tolerance it is the first with a
// callback. Other kinds, or a walk that passes the root, give -ENODEV.
extern "C" int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
					       enum dev_pm_qos_req_type type, s32 value)
{
	struct device *ancestor = dev->parent;
	/* A request already in use is refused below and must stay as it is. */
	const bool was_active = dev_pm_qos_request_active(req);
	int ret = -ENODEV;

	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		while (ancestor && !ancestor->power.ignore_children)
			ancestor = ancestor->parent;
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		while (ancestor && !ancestor->power.set_latency_tolerance)
			ancestor = ancestor->parent;
		break;
	default:
		ancestor = nullptr;
	}
	if (ancestor)
		ret = dev_pm_qos_add_request(ancestor, req, type, value);
	// Leaves a failed request marked unused, so a caller can tell that there is nothing to remove.
	if (ret < 0 && !was_active)
		req->dev = nullptr;
	return ret;
}

/* Drops a user request (dev_pm_qos_mtx held). */
static void __dev_pm_qos_drop_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
	struct dev_pm_qos_request *req = nullptr;

	lockdep_assert_held(&dev_pm_qos_mtx);
	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		// The slot is emptied before the request is freed, so the record does not keep a dangling
		// pointer. The caller must have checked that the record and the request exist.
		req = dev->power.qos->resume_latency_req;
		dev->power.qos->resume_latency_req = nullptr;
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		req = dev->power.qos->latency_tolerance_req;
		dev->power.qos->latency_tolerance_req = nullptr;
		break;
	case DEV_PM_QOS_FLAGS:
		req = dev->power.qos->flags_req;
		dev->power.qos->flags_req = nullptr;
		break;
	}
	__dev_pm_qos_remove_request(req);
	kfree(req);
}

static void dev_pm_qos_drop_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
	MutexGuard guard(dev_pm_qos_mtx);
	__dev_pm_qos_drop_user_request(dev, type);
}

/*
 * Exposing a user request: allocate and add it, then (under both locks)
 * publish it and merge its files. Shared by the latency limit and flags.
 */
static int dev_pm_qos_expose(struct device *dev, s32 value, enum dev_pm_qos_req_type type,
			     struct dev_pm_qos_request *dev_pm_qos::*slot, int (*add_files)(struct device *))
{
	struct dev_pm_qos_request *req;
	int ret;

	if (!device_is_registered(dev))
		return -EINVAL;
	req = (struct dev_pm_qos_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	// Done before the locks below are taken, because this call takes dev_pm_qos_mtx itself and
	// would deadlock under it.
	ret = dev_pm_qos_add_request(dev, req, type, value);
	if (ret < 0) {
		kfree(req);
		return ret;
	}

	MutexGuard sysfs_guard(dev_pm_qos_sysfs_mtx);
	MutexGuard guard(dev_pm_qos_mtx);
	// The state is checked again because no lock was held after the add: the record may have been
	// destroyed, or another caller may have filled the slot, and then the new request is
	// withdrawn.
	if (!qos_record(dev))
		ret = -ENODEV;
	else if (dev->power.qos->*slot)
		ret = -EEXIST;
	if (ret < 0) {
		__dev_pm_qos_remove_request(req);
		kfree(req);
		return ret;
	}
	dev->power.qos->*slot = req;
	/* Dropping the request again on failure takes it anew. */
	guard.unlock();

	// dev_pm_qos_sysfs_mtx is still held here, which keeps hide and destroy out until the files
	// are added or the request has been dropped.
	ret = add_files(dev);
	if (ret)
		dev_pm_qos_drop_user_request(dev, type);
	return ret;
}

extern "C" int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value)
{
	if (value < 0)
		return -EINVAL;
	return dev_pm_qos_expose(dev, value, DEV_PM_QOS_RESUME_LATENCY,
				 &dev_pm_qos::resume_latency_req, pm_qos_sysfs_add_resume_latency);
}

static void __dev_pm_qos_hide_latency_limit(struct device *dev)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	if (qos_record(dev) && dev->power.qos->resume_latency_req)
		__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_RESUME_LATENCY);
}

extern "C" void dev_pm_qos_hide_latency_limit(struct device *dev)
{
	MutexGuard guard(dev_pm_qos_sysfs_mtx);
	// The files go before the request they present is freed.
	pm_qos_sysfs_remove_resume_latency(dev);
	MutexGuard dev_pm_qos_mtx_guard(dev_pm_qos_mtx);
	__dev_pm_qos_hide_latency_limit(dev);
}

extern "C" int dev_pm_qos_expose_flags(struct device *dev, s32 val)
{
	int ret;

	// The device is kept resumed while its flags change; the reference is dropped again whether or
	// not exposing succeeds.
	pm_runtime_get_sync(dev);
	ret = dev_pm_qos_expose(dev, val, DEV_PM_QOS_FLAGS, &dev_pm_qos::flags_req,
				pm_qos_sysfs_add_flags);
	pm_runtime_put(dev);
	return ret;
}

static void __dev_pm_qos_hide_flags(struct device *dev)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	if (qos_record(dev) && dev->power.qos->flags_req)
		__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_FLAGS);
}

extern "C" void dev_pm_qos_hide_flags(struct device *dev)
{
	pm_runtime_get_sync(dev);
	{
		// The inner block releases both mutexes before the runtime PM reference is put.
		MutexGuard sysfs_guard(dev_pm_qos_sysfs_mtx);
		pm_qos_sysfs_remove_flags(dev);
		MutexGuard guard(dev_pm_qos_mtx);
		__dev_pm_qos_hide_flags(dev);
	}
	pm_runtime_put(dev);
}

// Changes just the bits in mask: from flags 0x1, setting 0x2 gives 0x3, and clearing 0x1 then
// gives 0x2. Without an exposed flags request the result is -EINVAL.
extern "C" int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set)
{
	s32 value;
	int ret;

	pm_runtime_get_sync(dev);
	{
		MutexGuard guard(dev_pm_qos_mtx);
		if (!qos_record(dev) || !dev->power.qos->flags_req) {
			ret = -EINVAL;
		} else {
			value = dev->power.qos->flags_req->data.flr.flags;
			if (set)
				value |= mask;
			else
				value &= ~mask;
			ret = __dev_pm_qos_update_request(dev->power.qos->flags_req, value);
		}
	}
	pm_runtime_put(dev);
	return ret;
}

// Reports what the user asked for, which may differ from the effective tolerance if other requests
// are in the set.
extern "C" s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev)
{
	s32 ret;

	MutexGuard guard(dev_pm_qos_mtx);
	ret = qos_record(dev) && dev->power.qos->latency_tolerance_req ?
		      dev->power.qos->latency_tolerance_req->data.pnode.prio :
		      PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	return ret;
}

// Creates, changes or drops the user request according to val. Starting with none, 200 adds a
// request, 300 then updates it, a negative value removes and frees it, and a further negative
// value gives -EINVAL. A result of 1 means success with a changed effective value.
extern "C" int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val)
{
	int ret;

	MutexGuard guard(dev_pm_qos_mtx);
	if (!qos_record(dev) || !dev->power.qos->latency_tolerance_req) {
		struct dev_pm_qos_request *req;

		if (val < 0)
			return -EINVAL;
		req = (struct dev_pm_qos_request *)kzalloc(sizeof(*req), GFP_KERNEL);
		if (!req)
			return -ENOMEM;
		ret = __dev_pm_qos_add_request(dev, req, DEV_PM_QOS_LATENCY_TOLERANCE, val);
		if (ret < 0) {
			kfree(req);
			return ret;
		}
		// Linked after the add succeeded, so a failed request is freed without the record ever
		// pointing to it.
		dev->power.qos->latency_tolerance_req = req;
	} else if (val < 0) {
		__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);
		ret = 0;
	} else {
		ret = __dev_pm_qos_update_request(dev->power.qos->latency_tolerance_req, val);
	}
	return ret;
}

// Adds the files alone; the request itself is made when dev_pm_qos_update_user_latency_tolerance
// first gets a value of zero or more.
extern "C" int dev_pm_qos_expose_latency_tolerance(struct device *dev)
{
	int ret;

	if (!dev->power.set_latency_tolerance)
		return -EINVAL;
	MutexGuard guard(dev_pm_qos_sysfs_mtx);
	ret = pm_qos_sysfs_add_latency_tolerance(dev);
	return ret;
}

extern "C" void dev_pm_qos_hide_latency_tolerance(struct device *dev)
{
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_latency_tolerance(dev);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);

	/* Drop the user request, if any. */
	pm_runtime_get_sync(dev);
	// Takes dev_pm_qos_mtx itself. The result is ignored, as having no request to drop is fine
	// here.
	dev_pm_qos_update_user_latency_tolerance(dev, PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT);
	pm_runtime_put(dev);
}
