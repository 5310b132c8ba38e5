/*
 * Device classes: /sys/class/<name>, the member list and its iterators,
 * class interfaces, the link-only compatibility directories, and the
 * top-level /sys/class, /sys/firmware and /sys/hypervisor directories.
 */
#include <varno/export.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

constinit struct kset *class_kset;
constinit struct kobject *firmware_kobj;
constinit struct kobject *hypervisor_kobj;

namespace {

struct class_attribute *to_class_attr(struct attribute *a)
{
	return container_of(a, struct class_attribute, attr);
}

ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	if (!class_attr->show)
		return -EIO;
	return class_attr->show(cp->class_, class_attr, buf);
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	if (!class_attr->store)
		return -EIO;
	return class_attr->store(cp->class_, class_attr, buf, count);
}

void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	struct class_ *cls = cp->class_;

	pr_debug("class '%s': release.\n", cls->name);
	if (cls->class_release)
		cls->class_release(cls);
	else
		pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
	kfree(cp);
}

const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
	return to_subsys_private(kobj)->class_->ns_type;
}

constinit const struct sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

constinit const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = class_child_ns_type,
	.namespace_ = nullptr,
};

void klist_class_dev_get(struct klist_node *n)
{
	get_device(container_of(n, struct device, knode_class));
}

void klist_class_dev_put(struct klist_node *n)
{
	put_device(container_of(n, struct device, knode_class));
}

struct class_ *class_get(struct class_ *cls)
{
	if (cls)
		kset_get(&cls->p->subsys);
	return cls;
}

void class_put(struct class_ *cls)
{
	if (cls)
		kset_put(&cls->p->subsys);
}

int add_class_attrs(struct class_ *cls)
{
	int error = 0;
	if (!cls->class_attrs)
		return 0;
	for (int i = 0; cls->class_attrs[i].attr.name; i++) {
		error = class_create_file(cls, &cls->class_attrs[i]);
		if (error) {
			while (--i >= 0)
				class_remove_file(cls, &cls->class_attrs[i]);
			break;
		}
	}
	return error;
}

void remove_class_attrs(struct class_ *cls)
{
	if (!cls->class_attrs)
		return;
	for (int i = 0; cls->class_attrs[i].attr.name; i++)
		class_remove_file(cls, &cls->class_attrs[i]);
}

void class_create_release(struct class_ *cls)
{
	pr_debug("%s called for %s\n", __func__, cls->name);
	kfree(cls);
}

} // namespace

int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (!cls)
		return -EINVAL;
	return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (cls)
		sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

int __class_register(struct class_ *cls, struct lock_class_key *)
{
	pr_debug("device class '%s': registering\n", cls->name);

	auto *cp = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_init(&cp->glue_dirs);
	mutex_init(&cp->mutex);
	int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}

	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;

	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;
	cls->p = cp;

	error = kset_register(&cp->subsys);
	if (error) {
		kfree(cp->subsys.kobj.name);
		kfree(cp);
		cls->p = nullptr;
		return error;
	}
	class_get(cls);
	error = add_class_attrs(cls);
	class_put(cls);
	return error;
}

void class_unregister(struct class_ *cls)
{
	pr_debug("device class '%s': unregistering\n", cls->name);
	remove_class_attrs(cls);
	kset_unregister(&cls->p->subsys);
}

struct class_ *__class_create(struct module *owner, const char *name, struct lock_class_key *key)
{
	auto *cls = static_cast<struct class_ *>(kzalloc(sizeof(struct class_), GFP_KERNEL));
	if (!cls)
		return static_cast<struct class_ *>(ERR_PTR(-ENOMEM));

	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;

	int retval = __class_register(cls, key);
	if (retval) {
		kfree(cls);
		return static_cast<struct class_ *>(ERR_PTR(retval));
	}
	return cls;
}

void class_destroy(struct class_ *cls)
{
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}

void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
			 const struct device_type *type)
{
	klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
	iter->type = type;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	for (;;) {
		struct klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		struct device *dev = container_of(knode, struct device, knode_class);
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
	klist_iter_exit(&iter->ki);
}

int class_for_each_device(struct class_ *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return -EINVAL;
	}

	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;

	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	return error;
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	if (!cls)
		return nullptr;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return nullptr;
	}

	struct class_dev_iter iter;
	struct device *dev;

	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return dev;
}

/* Calls fn on every device of the class. */
template <typename Fn>
static void for_each_class_dev(struct class_ *cls, Fn fn)
{
	struct class_dev_iter iter;
	struct device *dev;

	class_dev_iter_init(&iter, cls, nullptr, nullptr);
	while ((dev = class_dev_iter_next(&iter)))
		fn(dev);
	class_dev_iter_exit(&iter);
}

int class_interface_register(struct class_interface *class_intf)
{
	if (!class_intf || !class_intf->class_)
		return -ENODEV;
	struct class_ *parent = class_get(class_intf->class_);
	if (!parent)
		return -EINVAL;

	MutexGuard guard(parent->p->mutex);
	list_add_tail(&class_intf->node, &parent->p->interfaces);
	if (class_intf->add_dev)
		for_each_class_dev(parent, [class_intf](struct device *dev) { class_intf->add_dev(dev, class_intf); });
	return 0;
}

void class_interface_unregister(struct class_interface *class_intf)
{
	struct class_ *parent = class_intf->class_;
	if (!parent)
		return;

	{
		MutexGuard guard(parent->p->mutex);
		list_del_init(&class_intf->node);
		if (class_intf->remove_dev)
			for_each_class_dev(parent,
					   [class_intf](struct device *dev) { class_intf->remove_dev(dev, class_intf); });
	}
	class_put(parent);
}

ssize_t show_class_attr_string(struct class_ *, struct class_attribute *attr, char *buf)
{
	auto *cs = container_of(attr, struct class_attribute_string, attr);
	return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

struct class_compat *class_compat_register(const char *name)
{
	auto *cls = static_cast<struct class_compat *>(kmalloc(sizeof(struct class_compat), GFP_KERNEL));
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;

	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}

int __init firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	return firmware_kobj ? 0 : -ENOMEM;
}

int __init hypervisor_init(void)
{
	hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
	return hypervisor_kobj ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(__class_create);
EXPORT_SYMBOL(class_destroy);
