/*
 * Transport classes over attribute containers: setup, add, configure,
 * remove and destroy walk every container that applies to a device.
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/sysfs.h>
#include <varno/transport_class.h>

namespace {

int anon_transport_dummy_function(struct transport_container *, struct device *, struct device *)
{
	return 0;
}

struct transport_class *class_to_tclass(struct class_ *cls)
{
	return container_of(cls, struct transport_class, class_);
}

int transport_setup_classdev(struct attribute_container *cont, struct device *dev,
			     struct device *classdev)
{
	struct transport_class *tclass = class_to_tclass(cont->class_);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);

	if (tclass->setup)
		tclass->setup(tcont, dev, classdev);
	return 0;
}

int transport_add_class_device(struct attribute_container *cont, struct device *,
			       struct device *classdev)
{
	int error = attribute_container_add_class_device(classdev);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);

	if (!error && tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

int transport_configure(struct attribute_container *cont, struct device *dev,
			struct device *cdev)
{
	struct transport_class *tclass = class_to_tclass(cont->class_);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);

	if (tclass->configure)
		tclass->configure(tcont, dev, cdev);
	return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev,
			      struct device *classdev)
{
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	struct transport_class *tclass = class_to_tclass(cont->class_);

	if (tclass->remove)
		tclass->remove(tcont, dev, classdev);
	/*
	 * A class device whose add failed (the walk does not stop for it) or
	 * that was never added has nothing in the driver core to delete.
	 */
	if (tclass->remove != anon_transport_dummy_function && device_is_registered(classdev)) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

void transport_destroy_classdev(struct attribute_container *cont, struct device *,
				struct device *classdev)
{
	struct transport_class *tclass = class_to_tclass(cont->class_);

	if (tclass->remove != anon_transport_dummy_function)
		put_device(classdev);
}

} // namespace

extern "C" {

int transport_class_register(struct transport_class *tclass)
{
	return class_register(&tclass->class_);
}
EXPORT_SYMBOL_GPL(transport_class_register);

void transport_class_unregister(struct transport_class *tclass)
{
	class_unregister(&tclass->class_);
}
EXPORT_SYMBOL_GPL(transport_class_unregister);

int anon_transport_class_register(struct anon_transport_class *atc)
{
	int error;

	atc->container.class_ = &atc->tclass.class_;
	attribute_container_set_no_classdevs(&atc->container);
	error = attribute_container_register(&atc->container);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}
EXPORT_SYMBOL_GPL(anon_transport_class_register);

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	if (unlikely(attribute_container_unregister(&atc->container)))
		BUG();
}
EXPORT_SYMBOL_GPL(anon_transport_class_unregister);

void transport_setup_device(struct device *dev)
{
	attribute_container_add_device(dev, transport_setup_classdev);
}
EXPORT_SYMBOL_GPL(transport_setup_device);

void transport_add_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_add_class_device);
}
EXPORT_SYMBOL_GPL(transport_add_device);

void transport_configure_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_configure);
}
EXPORT_SYMBOL_GPL(transport_configure_device);

void transport_remove_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_remove_classdev);
}
EXPORT_SYMBOL_GPL(transport_remove_device);

void transport_destroy_device(struct device *dev)
{
	attribute_container_remove_device(dev, transport_destroy_classdev);
}
EXPORT_SYMBOL_GPL(transport_destroy_device);

} // extern "C"
