/*
 * Device objects: initialisation, registration and removal, their place
 * under /sys/devices (parents, class glue directories, "virtual"), renaming
 * and moving, shutdown, online/offline, the files every device directory
 * carries ("uevent", "online", "dev") and the uevent variables of devices.
 *
 * A registered device holds a reference on its parent and on its glue
 * directory; it is visible in sysfs and announced before it joins its
 * parent's child list and its class's device list.
 */
#include "base_bus.h"
#include <varno/device.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqdomain.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lock_guard.h>
#include <varno/module.h>
#include <varno/pm_runtime.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/user_namespace.h>
#include <varno/kallsyms.h>

extern "C" {
// Keeps device objects and their presence in sysfs in step. device_initialize prepares the
// kobject, device_add makes the device visible step by step and unwinds on failure, and device_del
// takes it down; the last put_device ends in device_release, which hands the memory to a release
// callback. get_device_parent picks the directory, and cleanup_glue_dir returns the reference this
// may have taken. devices_kset links the devices for device_shutdown, which reads it from the
// tail; devices_init has to create it before devices are initialised.
constinit struct kset *devices_kset;
// devices_init creates this directory with "block" and "char" below it; links named after device
// numbers go into those.
constinit struct kobject *dev_kobj;
constinit struct kobject *sysfs_dev_block_kobj;
constinit struct kobject *sysfs_dev_char_kobj;
// Optional hooks, called only when set: this one once the device has its directory, the other
// shortly before it loses it.
int (*platform_notify)(struct device *dev) = nullptr;
int (*platform_notify_remove)(struct device *dev) = nullptr;
}

namespace {

// Held while a write to "online" changes a device, and by callers of lock_device_hotplug across
// their own steps.
constinit DEFINE_MUTEX(device_hotplug_lock);
/* Serialises creation, lookup and dropping of class glue directories. */
constinit DEFINE_MUTEX(gdp_mutex);
// Guards virtual_dir, so that two first users do not both create the directory.
constinit DEFINE_MUTEX(virtual_dir_mutex);
constinit struct kobject *virtual_dir;

/* A directory named after a class between a parent device and its class devices. */
struct class_dir {
	struct kobject kobj;
	struct class_ *class_;
};

void class_dir_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct class_dir, kobj));
}

const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
	return container_of(kobj, struct class_dir, kobj)->class_->ns_type;
}

constinit const struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = class_dir_child_ns_type,
	.namespace_ = nullptr,
};

/* Partitions sit below their disk without a "device" link to it. */
bool device_is_partition(const struct device *dev)
{
	// Goes by the type's name alone; a device without a type, or with an unnamed one, is no
	// partition.
	return dev->type && dev->type->name && strcmp(dev->type->name, "partition") == 0;
}

// The list node sits in device_private, so the way to the device is the back pointer set in
// device_private_init. Null ends the walk.
struct device *next_child(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? container_of(n, struct device_private, knode_parent)->device : nullptr;
}

struct device *prev_child(struct klist_iter *i)
{
	struct klist_node *n = klist_prev(i);

	return n ? container_of(n, struct device_private, knode_parent)->device : nullptr;
}

// Runs when a child joins the list. klist_children_put follows once the last user of the node, an
// iterator included, lets go, so a child is not freed under a walk.
void klist_children_get(struct klist_node *n)
{
	get_device(container_of(n, struct device_private, knode_parent)->device);
}

void klist_children_put(struct klist_node *n)
{
	put_device(container_of(n, struct device_private, knode_parent)->device);
}

// Called by device_add, not by device_initialize: a device that was never added has a null p,
// which the child walks below test for.
int device_private_init(struct device *dev)
{
	dev->p = static_cast<struct device_private *>(kzalloc(sizeof(*dev->p), GFP_KERNEL));
	if (!dev->p)
		return -ENOMEM;
	dev->p->device = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe);
	return 0;
}

// The notifier chain lives in the bus's private part, hence the second test.
void bus_notify(struct device *dev, unsigned long event)
{
	if (dev->bus && dev->bus->p)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

/* ---- the device kobject type ---- */

void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	/* The release callback frees the device: keep the private part. */
	struct device_private *p = dev->p;

	// Managed resources go first, while the device still exists: after the callback below dev must
	// not be touched.
	devres_release_all(dev);

	// Only the first callback found runs, in the order device, type, class. With none, nothing
	// here frees the device, hence the warning.
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		     dev_name(dev));
	kfree(p);
}

// The class supplies the tag; a null result leaves the device untagged.
const void *device_namespace(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);

	if (dev->class_ && dev->class_->ns_type)
		return dev->class_->namespace_(dev);
	return nullptr;
}

ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);

	if (!dev_attr->show)
		return -EIO;
	ssize_t ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
	// A count this large does not fit the page with its final zero: with 4096-byte pages, 4095 is
	// the largest that passes silently. The callback is named in the log and its count returned
	// unchanged.
	if (ret >= (ssize_t)PAGE_SIZE) {
		char sym[KSYM_SYMBOL_LEN];

		sprint_symbol(sym, (unsigned long)dev_attr->show);
		printk("dev_attr_show: %s returned bad count\n", sym);
	}
	return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);

	if (!dev_attr->store)
		return -EIO;
	return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

constinit const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

/* ---- uevent operations of the device set ---- */

int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
	// The set may be asked about a kobject that is no device; kobj_to_dev would then yield a
	// meaningless pointer.
	if (kobj->ktype != &device_ktype)
		return 0;
	struct device *dev = kobj_to_dev(kobj);
	// Without a bus or class dev_uevent_name has no subsystem name to give, so no event is sent.
	return dev->bus || dev->class_;
}

const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);

	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	int retval = 0;

	// Major 0 stands for "no device number", so there is no node to describe.
	if (MAJOR(dev->devt)) {
		const char *tmp;
		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;

		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		// name is what to use, tmp what to free: tmp stays null when the name is the device's own.
		const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			// Sent only where they differ from the defaults: mode 0 and root as owner add no
			// variables.
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (!uid_eq(uid, GLOBAL_ROOT_UID))
				add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
			if (!gid_eq(gid, GLOBAL_ROOT_GID))
				add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
			kfree(tmp);
		}
	}

	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);

	// Bus, class and type add their variables in turn. A failure is logged and does not keep the
	// next one from running.
	if (dev->bus && dev->bus->uevent) {
		retval = dev->bus->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->class_ && dev->class_->dev_uevent) {
		retval = dev->class_->dev_uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->type && dev->type->uevent) {
		retval = dev->type->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	return retval;
}

constinit const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

/* ---- the files the core creates ---- */

ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top = &dev->kobj;

	// Climbs to the nearest kobject that is in a set; that set's operations produce the variables
	// shown.
	while (!top->kset && top->parent)
		top = top->parent;
	if (!top->kset)
		return 0;

	struct kset *kset = top->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
		return 0;

	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	size_t count = 0;
	if (!kset->uevent_ops->uevent(kset, &dev->kobj, env)) {
		// scnprintf returns what it really stored, so count stays below PAGE_SIZE and the size
		// left does not wrap around; longer output is cut.
		for (int i = 0; i < env->envp_idx; i++)
			count += scnprintf(buf + count, PAGE_SIZE - count, "%s\n", env->envp[i]);
	}
	kfree(env);
	return (ssize_t)count;
}

ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	enum kobject_action action;

	// An unknown action is only logged: the write still counts as consumed.
	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(&dev->kobj, action);
	else
		dev_err(dev, "uevent: unknown action-string\n");
	return (ssize_t)count;
}

constinit struct device_attribute dev_attr_uevent = __ATTR(uevent, 0644, uevent_show, uevent_store);

ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Waits for a device_online or device_offline in progress, which change the flag under this
	// lock.
	device_lock(dev);
	const bool val = !dev->offline;
	device_unlock(dev);
	return sprintf(buf, "%u\n", val);
}

ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);

	if (ret < 0)
		return ret;
	// Taken before the device lock, which device_online and device_offline acquire inside it.
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	// Both calls return 1 when the device already was in the wanted state, which counts as success
	// for the writer.
	return ret < 0 ? ret : (ssize_t)count;
}

constinit struct device_attribute dev_attr_online = __ATTR(online, 0644, online_show, online_store);

ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

constinit struct device_attribute dev_attr_dev = __ATTR(dev, 0444, dev_show, nullptr);

// Adds files from the general to the particular: class, type, the device's own, then "online". On
// failure the labels fall through and remove the earlier groups in reverse.
int device_add_attrs(struct device *dev)
{
	struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error;

	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_class;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_type;
	if (device_supports_offline(dev) && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_groups;
	}
	return 0;

err_groups:
	device_remove_groups(dev, dev->groups);
err_type:
	if (type)
		device_remove_groups(dev, type->groups);
err_class:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

void device_remove_attrs(struct device *dev)
{
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->class_)
		device_remove_groups(dev, dev->class_->dev_groups);
}

/* ---- placement under /sys/devices ---- */

struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj)
{
	auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
	if (!dir)
		return nullptr;
	dir->class_ = cls;
	// From here the kobject owns the memory: a failure below is undone with kobject_put, which
	// leads to class_dir_release, not with kfree.
	kobject_init(&dir->kobj, &class_dir_ktype);
	// Has to be set before kobject_add, which enters the directory in this set; get_device_parent
	// searches it and cleanup_glue_dir recognises glue directories by it.
	dir->kobj.kset = &cls->p->glue_dirs;
	if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name)) {
		kobject_put(&dir->kobj);
		return nullptr;
	}
	return &dir->kobj;
}

/* The directory a device of this parent goes into (a reference on a glue directory). */
struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->class_) {
		struct kobject *parent_kobj;

		// A class device goes straight into a parent that is itself a class device, unless its
		// class has namespaces. Otherwise a glue directory named after the class comes between:
		// device x of class "net" becomes d/net/x under parent d, and virtual/net/x without a
		// parent.
		if (!parent)
			parent_kobj = virtual_device_parent(dev);
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		if (!parent_kobj || !dev->class_->p)
			return nullptr;

		// Covers both lookup and creation, so two devices cannot create the same directory. It
		// also keeps cleanup_glue_dir from dropping the last reference while the search finds the
		// directory.
		MutexGuard guard(gdp_mutex);
		struct kset *glue = &dev->class_->p->glue_dirs;
		struct kobject *k, *found = nullptr;
		spin_lock(&glue->list_lock);
		list_for_each_entry(k, &glue->list, entry) {
			if (k->parent == parent_kobj) {
				// The caller owns this reference, as it owns the first one of a new directory, and
				// gives it back through cleanup_glue_dir.
				found = kobject_get(k);
				break;
			}
		}
		spin_unlock(&glue->list_lock);
		if (found)
			return found;
		return class_dir_create_and_add(dev->class_, parent_kobj);
	}

	// Without a class there is no glue directory and no reference is taken: the result is the
	// bus's root device, the parent, or null.
	if (!parent && dev->bus && dev->bus->dev_root)
		return &dev->bus->dev_root->kobj;
	return parent ? &parent->kobj : nullptr;
}

void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	// The set tells a glue directory from a plain parent. For a parent no reference was taken in
	// get_device_parent, so none may be dropped here.
	if (!glue_dir || !dev->class_ || !dev->class_->p || glue_dir->kset != &dev->class_->p->glue_dirs)
		return;
	MutexGuard guard(gdp_mutex);
	kobject_put(glue_dir);
}

int device_add_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return 0;
	struct kobject *class_kobj = &dev->class_->p->subsys.kobj;
	int error = sysfs_create_link(&dev->kobj, class_kobj, "subsystem");
	if (error)
		return error;
	if (dev->parent && !device_is_partition(dev)) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	// The link from the class directory back to the device carries the device's name, so
	// device_rename has to rename it as well.
	error = sysfs_create_link(class_kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	return 0;

out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return error;
}

void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	// Unlike sysfs_remove_link, this call is given the target, from which it learns the namespace
	// of the link.
	sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

/* The /sys/dev directory of the device's number: none for a class without one. */
struct kobject *device_to_dev_kobj(struct device *dev)
{
	return dev->class_ ? dev->class_->dev_kobj : sysfs_dev_char_kobj;
}

// The link is named after the number, such as "8:1". Removal builds the name again from devt, so
// devt must not change while the device is registered.
int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[16];

	if (!kobj)
		return 0;
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[16];

	if (!kobj)
		return;
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(kobj, devt_str);
}

/* ---- list order of devices_kset ---- */

void devices_kset_move_before(struct device *deva, struct device *devb)
{
	if (!devices_kset)
		return;
	pr_debug("devices_kset: Moving %s before %s\n", dev_name(deva), dev_name(devb));
	SpinLock guard(devices_kset->list_lock);
	// Adding at the tail of a list whose head is devb means right before devb. device_shutdown
	// reads backwards, so devb is shut down first.
	list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
}

void devices_kset_move_after(struct device *deva, struct device *devb)
{
	if (!devices_kset)
		return;
	pr_debug("devices_kset: Moving %s after %s\n", dev_name(deva), dev_name(devb));
	SpinLock guard(devices_kset->list_lock);
	// Right behind devb, so that deva is shut down before it.
	list_move(&deva->kobj.entry, &devb->kobj.entry);
}

// Covers the whole subtree, deepest devices first, and stops at the first one that supports going
// offline but is still online. Devices without that support do not stand in the way.
int device_check_offline(struct device *dev, void *data)
{
	int ret = device_for_each_child(dev, data, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

void device_create_release(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	kfree(dev);
}

void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

int match_devt(struct device *dev, const void *data)
{
	return dev->devt == *static_cast<const dev_t *>(data);
}

// set_secondary_fwnode marks a secondary handle with an error pointer in its own secondary field.
// A null there still means primary, just with nothing behind it.
bool fwnode_is_primary(struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode->secondary);
}

/*
 * The number at the start of buf as the generic stores read it: an optional
 * '-' (when negative is given), then digits in the base their prefix
 * names. False when there is no digit or the value does not fit 64 bits,
 * so that a long input cannot wrap around to a small value.
 */
bool parse_attr_number(const char *buf, bool *negative, unsigned long long *value)
{
	const char *s = buf;

	// Without negative a '-' is not skipped and, being no digit, makes the parse fail:
	// device_store_ulong refuses "-1".
	if (negative) {
		*negative = *s == '-';
		if (*negative)
			s++;
	}
	// Base 0 asks for detection from the prefix: "0x1f" gives 31, "017" gives 15 and "17" gives
	// 17.
	unsigned int base = 0;
	s = _parse_integer_fixup_radix(s, &base);
	const unsigned int rv = _parse_integer(s, base, value);
	// The result combines the digit count with an overflow flag; without the flag, 0 means that no
	// digit was found. What follows the digits is not looked at, so "12" with a newline and
	// "12abc" both give 12.
	return (rv & ~PARSE_OVERFLOW_BIT) != 0 && !(rv & PARSE_OVERFLOW_BIT);
}

} // namespace

extern "C" {

constinit const struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = device_namespace,
};

/* ---- attribute files ---- */

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	// A null device counts as nothing to do here, whereas device_create_bin_file answers it with
	// -EINVAL.
	if (!dev)
		return 0;
	// Warns about a mode that promises an access with no callback behind it, which dev_attr_show
	// or dev_attr_store would answer with -EIO. The file is still created.
	WARN(((attr->attr.mode & 0222) && !attr->store),
	     "Attribute %s: write permission without 'store'\n", attr->attr.name);
	WARN(((attr->attr.mode & 0444) && !attr->show),
	     "Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}
EXPORT_SYMBOL_GPL(device_create_file);

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}
EXPORT_SYMBOL_GPL(device_remove_file);

// For an attribute whose own callback removes it, where device_remove_file would wait for that
// callback to end. The result tells whether this call did the removal.
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return false;
	return sysfs_remove_file_self(&dev->kobj, &attr->attr);
}
EXPORT_SYMBOL_GPL(device_remove_file_self);

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (!dev)
		return -EINVAL;
	return sysfs_create_bin_file(&dev->kobj, attr);
}
EXPORT_SYMBOL_GPL(device_create_bin_file);

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}
EXPORT_SYMBOL_GPL(device_remove_bin_file);

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	// var must point to an unsigned long: the cast below checks nothing. The int and bool versions
	// have the same rule for their types.
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);

	return snprintf(buf, PAGE_SIZE, "%lx\n", *static_cast<unsigned long *>(ea->var));
}
EXPORT_SYMBOL_GPL(device_show_ulong);

ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf,
			   size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	unsigned long long new_val;

	// Compared before the cast: where unsigned long has 32 bits, 4294967296 is refused instead of
	// being stored as 0.
	if (!parse_attr_number(buf, nullptr, &new_val) || new_val > ULONG_MAX)
		return -EINVAL;
	*static_cast<unsigned long *>(ea->var) = (unsigned long)new_val;
	return (ssize_t)size;
}
EXPORT_SYMBOL_GPL(device_store_ulong);

ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);

	return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<int *>(ea->var));
}
EXPORT_SYMBOL_GPL(device_show_int);

ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf,
			 size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	bool negative;
	unsigned long long magnitude;

	// The negative side reaches one further: 2147483648 is refused, -2147483648 is accepted. The
	// negation is done on the unsigned 64-bit value, so it cannot overflow as negating an int
	// could.
	if (!parse_attr_number(buf, &negative, &magnitude) ||
	    magnitude > (negative ? (unsigned long long)INT_MAX + 1 : (unsigned long long)INT_MAX))
		return -EINVAL;
	*static_cast<int *>(ea->var) = negative ? (int)(0 - magnitude) : (int)magnitude;
	return (ssize_t)size;
}
EXPORT_SYMBOL_GPL(device_store_int);

ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);

	return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<bool *>(ea->var));
}
EXPORT_SYMBOL_GPL(device_show_bool);

ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf,
			  size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);

	// kstrtobool writes the variable itself, so there is nothing left to store on success.
	if (kstrtobool(buf, static_cast<bool *>(ea->var)) < 0)
		return -EINVAL;
	return (ssize_t)size;
}
EXPORT_SYMBOL_GPL(device_store_bool);

// Asks the type, then the class, then falls back to the device name. A non-null *tmp is a string
// the caller must kfree; a null one means that the name belongs to the device. The result is null
// only when memory runs out. The function itself sets no mode, uid or gid, so the caller has to
// preset them for the callbacks to change.
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
			       const char **tmp)
{
	char *s;

	*tmp = nullptr;

	if (dev->type && dev->type->devnode)
		*tmp = dev->type->devnode(dev, mode, uid, gid);
	if (*tmp)
		return *tmp;

	if (dev->class_ && dev->class_->devnode)
		*tmp = dev->class_->devnode(dev, mode);
	if (*tmp)
		return *tmp;

	if (!strchr(dev_name(dev), '!'))
		return dev_name(dev);

	// The name is in use by the device and must not be edited in place. In the copy '!' becomes
	// '/', so "a!b" yields "a/b", a node in a subdirectory.
	s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *c = s; *c; c++)
		if (*c == '!')
			*c = '/';
	*tmp = s;
	return s;
}

/* ---- lifecycle ---- */

void devices_kset_move_last(struct device *dev)
{
	if (!devices_kset)
		return;
	pr_debug("devices_kset: Moving %s to end of list\n", dev_name(dev));
	SpinLock guard(devices_kset->list_lock);
	// The tail is where device_shutdown starts, so this device is now the first to go.
	list_move_tail(&dev->kobj.entry, &devices_kset->list);
}


// Prepares the object without making it visible. From here on it is reference counted: it has to
// be given up with put_device, not freed directly.
void device_initialize(struct device *dev)
{
	// kobject_add later enters the device at the tail of this set, so the list follows the order
	// of registration.
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	device_pm_init(dev);
	// -1 means "no node yet" and lets device_add take over the parent's.
	set_dev_node(dev, -1);
	INIT_LIST_HEAD(&dev->msi_list);
}
EXPORT_SYMBOL_GPL(device_initialize);

struct kobject *virtual_device_parent(struct device *)
{
	MutexGuard guard(virtual_dir_mutex);

	// Created on first use. A failure leaves the pointer null, so the next caller tries again.
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;

	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}
EXPORT_SYMBOL_GPL(dev_set_name);

// Returns its argument, so the reference can be taken within an assignment; null passes through.
struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}
EXPORT_SYMBOL_GPL(get_device);

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}
EXPORT_SYMBOL_GPL(put_device);

// Makes an initialised device visible. On failure the steps done are undone, but the caller's own
// reference remains and has to be dropped with put_device.
int device_add(struct device *dev)
{
	struct device *parent = nullptr;
	struct kobject *kobj;
	struct kobject *glue_dir = nullptr;
	int error = -EINVAL;

	// Held for the length of the call and dropped at done, on success as well as on failure.
	dev = get_device(dev);
	if (!dev)
		goto done;

	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}
	/* Added again after a deletion: drivers may bind to it again. */
	WRITE_ONCE(dev->p->dead, false);

	if (dev->init_name) {
		dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	// The bus supplies a name only if there is none yet: dev_name "cpu" and id 3 give "cpu3".
	if (!dev_name(dev) && dev->bus && dev->bus->dev_name)
		dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	if (!dev_name(dev)) {
		error = -EINVAL;
		goto name_error;
	}

	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

	// Kept for as long as the device is registered; device_del drops it.
	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (kobj)
		dev->kobj.parent = kobj;
	if (parent && dev_to_node(dev) == -1)
		set_dev_node(dev, dev_to_node(parent));

	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		// kobj still holds the directory from get_device_parent, whose reference has to be
		// returned although the device never got into it.
		glue_dir = kobj;
		goto Error;
	}

	if (platform_notify)
		platform_notify(dev);

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;
	error = dpm_sysfs_add(dev);
	if (error)
		goto DPMError;
	device_pm_add(dev);

	// Only a device with a number gets the "dev" file, the link under /sys/dev and a devtmpfs
	// node.
	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
		devtmpfs_create_node(dev);
	}

	// The order counts: bus listeners hear first, then user space, then drivers are tried. At
	// KOBJ_ADD the files made above exist, so a program that reacts to the event can read them.
	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_probe_device(dev);
	// The parent must have been added before, since its p holds the list of children.
	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

	if (dev->class_) {
		struct class_interface *intf;

		// Keeps the device list and the interface list steady while the device joins and the
		// interfaces are told; device_del takes the same mutex for the way out.
		MutexGuard guard(dev->class_->p->mutex);
		klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
		list_for_each_entry(intf, &dev->class_->p->interfaces, node)
			if (intf->add_dev)
				intf->add_dev(dev, intf);
	}
done:
	put_device(dev);
	return error;

// The labels undo the steps in reverse order: each jump enters at the undo of the last step that
// succeeded and falls through the rest.
SysEntryError:
	device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	device_pm_remove(dev);
	dpm_sysfs_remove(dev);
DPMError:
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	// Read before kobject_del, which clears the parent pointer; device_del does the same.
	glue_dir = dev->kobj.parent;
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
name_error:
	kfree(dev->p);
	dev->p = nullptr;
	goto done;
}
EXPORT_SYMBOL_GPL(device_add);

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}
EXPORT_SYMBOL_GPL(device_register);

// Undoes device_add but leaves the caller's reference, so the device object survives and can be
// added again. The parent is read at the start and its reference dropped at the very end.
void device_del(struct device *dev)
{
	struct device *parent = dev->parent;

	/*
	 * A binder that found the device before it left the bus lists ("bind",
	 * a driver's attach, the deferred retry pass) must not bind it once
	 * its driver has been released below: probing and deferral check this
	 * under the device lock and the deferred-list mutex, which the release
	 * and the deferred-list removal take after it is set.
	 */
	WRITE_ONCE(dev->p->dead, true);
	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	dpm_sysfs_remove(dev);
	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->class_) {
		struct class_interface *intf;

		device_remove_class_symlinks(dev);
		MutexGuard guard(dev->class_->p->mutex);
		list_for_each_entry(intf, &dev->class_->p->interfaces, node)
			if (intf->remove_dev)
				intf->remove_dev(dev, intf);
		klist_del(&dev->knode_class);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	device_pm_remove(dev);
	driver_deferred_probe_del(dev);
	device_remove_properties(dev);

	if (platform_notify_remove)
		platform_notify_remove(dev);
	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	// Sent before kobject_del, because the path in the event comes from the device's place in the
	// tree.
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);

	struct kobject *glue_dir = dev->kobj.parent;
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
}
EXPORT_SYMBOL_GPL(device_del);

// Also drops the reference from device_initialize. This may free the device, so it must not be
// used afterwards without another reference.
void device_unregister(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	device_del(dev);
	put_device(dev);
}
EXPORT_SYMBOL_GPL(device_unregister);

// Ends at the first nonzero result of fn and returns it. A parent that was never added has no
// children and gives 0. The iterator pins the current child, so fn may remove it from the list.
int device_for_each_child(struct device *parent, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;

	if (!parent->p)
		return 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while (!error && (child = next_child(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}
EXPORT_SYMBOL_GPL(device_for_each_child);

// Children join at the tail, so this order visits the latest one first.
int device_for_each_child_reverse(struct device *parent, void *data,
				  int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;

	if (!parent->p)
		return 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while (!error && (child = prev_child(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}
EXPORT_SYMBOL_GPL(device_for_each_child_reverse);

struct device *device_find_child(struct device *parent, void *data,
				 int (*match)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;

	if (!parent || !parent->p)
		return nullptr;
	klist_iter_init(&parent->p->klist_children, &i);
	// The reference has to be taken before klist_iter_exit gives up the iterator's hold on the
	// child; the caller drops it with put_device. Without a match child ends as null.
	while ((child = next_child(&i)))
		if (match(child, data) && get_device(child))
			break;
	klist_iter_exit(&i);
	return child;
}
EXPORT_SYMBOL_GPL(device_find_child);

int device_rename(struct device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;

	struct kobject *kobj = &dev->kobj;
	int error;

	dev_dbg(dev, "renaming to %s\n", new_name);
	// Copied, because kobject_rename replaces the name while the old one may still be needed to
	// rename the link back.
	char *old_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->class_) {
		// The link goes first: if this fails, the device itself has not been touched.
		error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_name, new_name,
					     kobject_namespace(kobj));
		if (error)
			goto out;
	}
	error = kobject_rename(kobj, new_name);
	if (error && dev->class_)
		/* The device keeps its old name: so does its link in the class directory. */
		sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, new_name, old_name,
				     kobject_namespace(kobj));
out:
	put_device(dev);
	kfree(old_name);
	return error;
}
EXPORT_SYMBOL_GPL(device_rename);

int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	int error;
	struct device *old_parent;
	struct kobject *new_parent_kobj, *old_parent_kobj;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;

	device_pm_lock();
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	// Saved before kobject_move replaces it: the old directory is needed for the way back and for
	// the final cleanup.
	old_parent_kobj = dev->kobj.parent;

	pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
		 new_parent ? dev_name(new_parent) : "<NULL>");
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	// klist_remove, unlike klist_del, waits until no iterator uses the node; only then can the
	// node go into another list.
	if (old_parent)
		klist_remove(&dev->p->knode_parent);
	if (new_parent) {
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
		set_dev_node(dev, dev_to_node(new_parent));
	}

	if (dev->class_) {
		if (old_parent)
			sysfs_remove_link(&dev->kobj, "device");
		error = new_parent ? sysfs_create_link(&dev->kobj, &new_parent->kobj, "device") : 0;
		if (error) {
			/* Put everything back where it was. */
			sysfs_remove_link(&dev->kobj, "device");
			if (old_parent &&
			    sysfs_create_link(&dev->kobj, &old_parent->kobj, "device"))
				pr_err("device_move: could not restore the device link of %s\n",
				       dev_name(dev));
			/* Back into the directory it came from: a class device's is a glue directory. */
			if (!kobject_move(&dev->kobj, old_parent_kobj)) {
				if (new_parent)
					klist_remove(&dev->p->knode_parent);
				dev->parent = old_parent;
				if (old_parent) {
					klist_add_tail(&dev->p->knode_parent,
						       &old_parent->p->klist_children);
					set_dev_node(dev, dev_to_node(old_parent));
				}
			}
			// The device did not stay, so the new directory's reference and that of the new parent
			// are returned.
			cleanup_glue_dir(dev, new_parent_kobj);
			put_device(new_parent);
			goto out;
		}
	}

	// Changes the power management list and devices_kset alike, so that suspend and shutdown keep
	// the same order between the device and its parent.
	switch (dpm_order) {
	case DPM_ORDER_NONE:
		break;
	case DPM_ORDER_DEV_AFTER_PARENT:
		device_pm_move_after(dev, new_parent);
		devices_kset_move_after(dev, new_parent);
		break;
	case DPM_ORDER_PARENT_BEFORE_DEV:
		device_pm_move_before(new_parent, dev);
		devices_kset_move_before(new_parent, dev);
		break;
	case DPM_ORDER_DEV_LAST:
		device_pm_move_last(dev);
		devices_kset_move_last(dev);
		break;
	}
	/*
	 * The glue directory the device left holds its parent device: drop
	 * the device's share of it, or it (and the old parent) would never go.
	 */
	cleanup_glue_dir(dev, old_parent_kobj);
	put_device(old_parent);
out:
	device_pm_unlock();
	put_device(dev);
	return error;
}
EXPORT_SYMBOL_GPL(device_move);

void device_shutdown(void)
{
	if (!devices_kset)
		return;

	/* Explicit calls: dropped around each device's shutdown. */
	spin_lock(&devices_kset->list_lock);
	// Works from the tail, so that devices registered later, children among them, go before
	// earlier ones. The list is read afresh each round because it may change while the lock is
	// dropped.
	while (!list_empty(&devices_kset->list)) {
		struct device *dev =
			kobj_to_dev(list_last_entry(&devices_kset->list, struct kobject, entry));
		struct device *parent = get_device(dev->parent);

		// Taken, like the parent's reference, before the spinlock is dropped: the device is about
		// to leave the list and must outlive its callback.
		get_device(dev);
		// Unlinked before the callback runs, so the loop advances even if the callback does
		// nothing.
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);

		// Parent first, then device, and released the other way round. Both are mutexes and may
		// sleep, which is why the spinlock is dropped above.
		if (parent)
			device_lock(parent);
		device_lock(dev);

		/* No runtime suspend from here on: the reference is never dropped. */
		pm_runtime_get_noresume(dev);
		// Settles runtime power requests that are pending or running before the callback is
		// called.
		pm_runtime_barrier(dev);

		// At most one callback runs: the class's goes before the bus's, and that before the
		// driver's.
		if (dev->class_ && dev->class_->shutdown) {
			if (initcall_debug)
				_dev_info(dev, "shutdown\n");
			dev->class_->shutdown(dev);
		} else if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				_dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				_dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}

		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);
		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
}

// Returns 0 when the device went offline, 1 when it already was, or an error. A device without
// offline support also gives 0 and stays as it is.
int device_offline(struct device *dev)
{
	if (dev->offline_disabled)
		return -EPERM;

	// A single descendant still online refuses the whole request with -EBUSY, before the bus is
	// asked.
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			// The flag and the event follow only a successful callback, so a refusal by the bus
			// leaves the device online.
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

// Mirrors device_offline, but without a look at the children; 1 means that the device already was
// online.
int device_online(struct device *dev)
{
	int ret = 0;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

/* Explicit calls: the lock is held across the caller's hot-plug steps. */
void lock_device_hotplug(void)
{
	mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void)
{
	mutex_unlock(&device_hotplug_lock);
}

int lock_device_hotplug_sysfs(void)
{
	// Does not wait for the lock: its holder may be removing this very device, and the removal of
	// a sysfs file waits for writes in progress, so each would wait for the other.
	if (mutex_trylock(&device_hotplug_lock))
		return 0;

	/* Avoid busy looping (5 ms of sleep should do), then restart the write. */
	msleep(5);
	// Sends the task through signal handling on its way out, where -ERESTARTNOINTR makes the
	// system call start over without the program noticing.
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

/* ---- creating class devices ---- */

struct device *device_create_groups_vargs_unchecked(struct class_ *cls, struct device *parent,
						   dev_t devt, void *drvdata,
						   const struct attribute_group **groups,
						   const char *fmt, va_list args)
{
	struct device *dev;
	int retval;

	dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));

	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	// Set before the first step that can fail: on error put_device frees the device through this
	// callback.
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);

	retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (retval)
		goto error;
	retval = device_add(dev);
	if (retval)
		goto error;
	return dev;

error:
	put_device(dev);
	return static_cast<struct device *>(ERR_PTR(retval));
}

// Turns a null or failed class into -ENODEV, so the result of a class creation can be passed on
// unchecked.
static struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent,
						 dev_t devt, void *drvdata,
						 const struct attribute_group **groups,
						 const char *fmt, va_list args)
{
	if (!cls || IS_ERR(cls))
		return static_cast<struct device *>(ERR_PTR(-ENODEV));
	return device_create_groups_vargs_unchecked(cls, parent, devt, drvdata, groups, fmt, args);
}

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
				   void *drvdata, const char *fmt, va_list args)
{
	return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}
EXPORT_SYMBOL_GPL(device_create_vargs);

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list vargs;

	va_start(vargs, fmt);
	struct device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
	va_end(vargs);
	return dev;
}
EXPORT_SYMBOL_GPL(device_create);

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups,
					 const char *fmt, ...)
{
	va_list vargs;

	va_start(vargs, fmt);
	struct device *dev =
		device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}
EXPORT_SYMBOL_GPL(device_create_with_groups);

void device_destroy(struct class_ *cls, dev_t devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, match_devt);

	if (dev) {
		// Drops the reference from class_find_device. The registration still holds the device, and
		// device_unregister gives that up.
		put_device(dev);
		device_unregister(dev);
	}
}
EXPORT_SYMBOL_GPL(device_destroy);

/* ---- root devices ---- */

struct device *__root_device_register(const char *name, struct module *owner)
{
	int err;
	auto *root = static_cast<struct root_device *>(kzalloc(sizeof(struct root_device), GFP_KERNEL));

	if (!root)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));

	err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		// A plain kfree is right only here, before the device is initialised. After
		// device_register, even a failed one, put_device has to free it through
		// root_device_release.
		kfree(root);
		return static_cast<struct device *>(ERR_PTR(err));
	}
	root->dev.release = root_device_release;

	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return static_cast<struct device *>(ERR_PTR(err));
	}

	if (owner) {
		err = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
		if (err) {
			device_unregister(&root->dev);
			return static_cast<struct device *>(ERR_PTR(err));
		}
		// Set only once the link exists: root_device_unregister takes it as the sign that there is
		// one to remove.
		root->owner = owner;
	}
	return &root->dev;
}
EXPORT_SYMBOL_GPL(__root_device_register);

void root_device_unregister(struct device *dev)
{
	struct root_device *root = container_of(dev, struct root_device, dev);

	if (root->owner)
		sysfs_remove_link(&root->dev.kobj, "module");
	device_unregister(dev);
}
EXPORT_SYMBOL_GPL(root_device_unregister);

/* ---- firmware handles ---- */

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode) {
		struct fwnode_handle *fn = dev->fwnode;

		// Finds the secondary to carry over: the one behind the old primary, or the old handle
		// itself if it is a secondary. Replacing P1 with secondary S by P2 gives P2 with secondary
		// S.
		if (fwnode_is_primary(fn))
			fn = fn->secondary;
		if (fn) {
			WARN_ON(fwnode->secondary);
			fwnode->secondary = fn;
		}
		dev->fwnode = fwnode;
	} else {
		// Removing the primary moves its secondary, if there is one, up into its place.
		dev->fwnode = fwnode_is_primary(dev->fwnode) ? dev->fwnode->secondary : nullptr;
	}
}
EXPORT_SYMBOL_GPL(set_primary_fwnode);

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	// The mark by which fwnode_is_primary tells a secondary handle.
	if (fwnode)
		fwnode->secondary = static_cast<struct fwnode_handle *>(ERR_PTR(-ENODEV));

	// Goes behind an existing primary, or becomes the device's handle when there is none. A null
	// fwnode removes the secondary and keeps the primary.
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}
EXPORT_SYMBOL_GPL(set_secondary_fwnode);

/* ---- start-up ---- */

int __init devices_init(void)
{
	// Later steps depend on earlier ones, "block" and "char" on "dev", so a failure removes what
	// exists in reverse order and returns -ENOMEM.
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	// Without a parent the directory appears at the top of sysfs, as /sys/dev.
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	return 0;

char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}

} // extern "C"
