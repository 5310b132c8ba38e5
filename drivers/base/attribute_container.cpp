/*
 * Attribute containers: for every device a registered container's match
 * routine accepts, a class device in the container's class, named after
 * the device and carrying the container's attributes.
 */
#include <varno/attribute_container.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/sysfs.h>

/* One class device of one container for one device. */
struct internal_container {
	struct klist_node node;
	struct attribute_container *cont;
	struct device classdev;
};

namespace {

constinit LIST_HEAD(attribute_container_list);
constinit DEFINE_MUTEX(attribute_container_mutex);

void internal_container_klist_get(struct klist_node *n)
{
	get_device(&container_of(n, struct internal_container, node)->classdev);
}

void internal_container_klist_put(struct klist_node *n)
{
	put_device(&container_of(n, struct internal_container, node)->classdev);
}

void attribute_container_release(struct device *classdev)
{
	auto *ic = container_of(classdev, struct internal_container, classdev);
	struct device *dev = classdev->parent;

	kfree(ic);
	put_device(dev);
}

/* Calls fn with every class device of cont whose parent is dev (a reference held meanwhile). */
template <typename Fn> void for_each_classdev(struct attribute_container *cont, struct device *dev,
					      Fn fn)
{
	struct klist_iter iter;
	struct klist_node *n;

	klist_iter_init(&cont->containers, &iter);
	while ((n = klist_next(&iter))) {
		auto *ic = container_of(n, struct internal_container, node);

		if (dev == ic->classdev.parent)
			fn(ic);
	}
	klist_iter_exit(&iter);
}

} // namespace

extern "C" {

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	return container_of(classdev, struct internal_container, classdev)->cont;
}
EXPORT_SYMBOL_GPL(attribute_container_classdev_to_container);

int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	MutexGuard guard(attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_register);

int attribute_container_unregister(struct attribute_container *cont)
{
	MutexGuard guard(attribute_container_mutex);
	int busy;

	spin_lock(&cont->containers.k_lock);
	busy = !list_empty(&cont->containers.k_list);
	spin_unlock(&cont->containers.k_lock);
	if (busy)
		return -EBUSY;
	list_del(&cont->node);
	return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_unregister);

void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *,
					      struct device *))
{
	struct attribute_container *cont;

	MutexGuard guard(attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		struct internal_container *ic;

		if (attribute_container_no_classdevs(cont))
			continue;
		if (!cont->match(cont, dev))
			continue;
		ic = static_cast<struct internal_container *>(kzalloc(sizeof(*ic), GFP_KERNEL));
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.class_ = cont->class_;
		cont->class_->dev_release = attribute_container_release;
		dev_set_name(&ic->classdev, "%s", dev_name(dev));
		if (fn)
			fn(cont, dev, &ic->classdev);
		else
			attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
}

void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *,
						  struct device *))
{
	struct attribute_container *cont;

	MutexGuard guard(attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont))
			continue;
		if (!cont->match(cont, dev))
			continue;
		for_each_classdev(cont, dev, [&](struct internal_container *ic) {
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else if (device_is_registered(&ic->classdev)) {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			} else {
				/* Its add failed: only the initial reference is left to drop. */
				put_device(&ic->classdev);
			}
		});
	}
}

void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *,
						  struct device *))
{
	struct attribute_container *cont;

	MutexGuard guard(attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			fn(cont, dev, nullptr);
			continue;
		}
		for_each_classdev(cont, dev,
				  [&](struct internal_container *ic) { fn(cont, dev, &ic->classdev); });
	}
}

void attribute_container_trigger(struct device *dev,
				 int (*fn)(struct attribute_container *, struct device *))
{
	struct attribute_container *cont;

	MutexGuard guard(attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node)
		if (cont->match(cont, dev))
			fn(cont, dev);
}

int attribute_container_add_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;
	int error;

	if (!cont->grp && !attrs)
		return 0;
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; attrs[i]; i++) {
		error = device_create_file(classdev, attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
	int error = device_add(classdev);

	if (error)
		return error;
	return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *, struct device *,
						 struct device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;

	if (!attrs && !cont->grp)
		return;
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (int i = 0; attrs[i]; i++)
		device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont,
						     struct device *dev)
{
	struct device *cdev = nullptr;
	struct klist_iter iter;
	struct klist_node *n;

	klist_iter_init(&cont->containers, &iter);
	while ((n = klist_next(&iter))) {
		auto *ic = container_of(n, struct internal_container, node);

		if (ic->classdev.parent == dev) {
			cdev = &ic->classdev;
			break;
		}
	}
	klist_iter_exit(&iter);
	return cdev;
}
EXPORT_SYMBOL_GPL(attribute_container_find_class_device);

} // extern "C"
