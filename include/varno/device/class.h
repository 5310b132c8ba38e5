/*
 * Device classes: devices grouped by what they do for user space
 * (/sys/class/<name>), class interfaces told about every member, the
 * link-only compatibility class directories, and the small top-level
 * directories /sys/class, /sys/firmware, /sys/hypervisor and the
 * "container" subsystem. drivers/base/class.cpp, drivers/base/container.cpp
 * (container devices: <varno/container.h>).
 *
 * Included by <varno/device.h>, which holds struct device.
 */
#pragma once
#include <varno/types.h>
#include <varno/kobject.h>
#include <varno/klist.h>
#include <varno/list.h>
#include <varno/device/bus.h>

/* Declares the records and calls by which a subsystem publishes a class in sysfs, adds attribute
   files to it and walks its member devices. A class is described by a class_ table of callbacks
   and handed to __class_register, or made from just a name by __class_create; each way has its own
   teardown call, class_unregister or class_destroy. Code that wants to follow a class's members
   registers a class_interface instead of polling the list. The macros and inline helpers near the
   end only fill in a null lock key or namespace tag. */
struct device;
struct device_type;
struct attribute_group;
struct dev_pm_ops;
struct module;
struct lock_class_key;
struct kobj_uevent_env;
struct kobj_ns_type_operations;

struct class_attribute;

/* The trailing underscore in class_ and namespace_ is needed because both words are C++ keywords.
   The table is used through its pointer for as long as the class is registered, so it must outlive
   the registration. */
struct class_ {
	const char *name;
	struct module *owner;
	struct class_attribute *class_attrs;	/* ended by an entry with no name */
	const struct attribute_group **dev_groups;
	struct kobject *dev_kobj;		/* /sys/dev/char when not given */

	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, umode_t *mode);
	void (*class_release)(struct class_ *cls);
	void (*dev_release)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	int (*shutdown)(struct device *dev);

	/* These two work as a pair: ns_type describes the kind of namespace and namespace_ gives the
	   tag of one device, which decides where that device's entry is visible. */
	const struct kobj_ns_type_operations *ns_type;
	const void *(*namespace_)(struct device *dev);

	const struct dev_pm_ops *pm;
	struct subsys_private *p;
};

struct class_attribute {
	struct attribute attr;
	/* As with other sysfs files, buf is one page and the result is the number of bytes produced,
	   or a negative error. */
	ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
	ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf,
			 size_t count);
};

/* CLASS_ATTR(version, 0444, fn, nullptr) defines class_attr_version, whose file name is "version",
   made by stringizing the argument. */
#define CLASS_ATTR(_name, _mode, _show, _store) \
	struct class_attribute class_attr_##_name = { { #_name, _mode }, _show, _store }

struct class_attribute_string {
	struct class_attribute attr;
	char *str;
};

/* The braces nest three deep because the name and mode sit in attribute, inside class_attribute,
   inside the string record. The store hook is null, so the text is read-only through sysfs. Only
   the pointer is kept, so the string must live as long as the attribute. */
#define CLASS_ATTR_STRING(_name, _mode, _str) \
	struct class_attribute_string class_attr_##_name = \
		{ { { #_name, _mode }, show_class_attr_string, nullptr }, _str }

/* Set class_ and the callbacks before registering; node is for the list the interface is linked
   on. */
struct class_interface {
	struct list_head node;
	struct class_ *class_;
	int (*add_dev)(struct device *dev, struct class_interface *intf);
	void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

/* Used in the order init, next until null, exit. A klist iterator holds a reference on its current
   node, so a loop left early must still call class_dev_iter_exit. */
struct class_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
};

/* A bare directory under /sys/class that holds links only. */
struct class_compat {
	struct kobject *kobj;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct kset *class_kset;		/* /sys/class */
extern struct kobject *firmware_kobj;	/* /sys/firmware */
extern struct kobject *hypervisor_kobj;	/* /sys/hypervisor */
extern struct bus_type container_subsys;

int __class_register(struct class_ *cls, struct lock_class_key *key);
void class_unregister(struct class_ *cls);
struct class_ *__class_create(struct module *owner, const char *name, struct lock_class_key *key);
void class_destroy(struct class_ *cls);
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
			 const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
int class_for_each_device(struct class_ *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data));
int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev,
			     struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev,
			      struct device *device_link);
ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);

int classes_init(void);
int firmware_init(void);
int hypervisor_init(void);
void container_dev_init(void);
#ifdef __cplusplus
}
#endif

#define class_register(cls) __class_register(cls, nullptr)
#define class_create(owner, name) __class_create(owner, name, nullptr)

/* A null tag means the file belongs to no particular namespace. Creation and removal must use the
   same tag, so pair this with class_remove_file. */
static inline int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
	return class_create_file_ns(cls, attr, nullptr);
}

static inline void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
	class_remove_file_ns(cls, attr, nullptr);
}
