/*
 * Attribute containers: a subsystem attaches to every device it recognises
 * a companion class device with attributes of its own, without the
 * device's driver knowing. drivers/base/attribute_container.cpp.
 */
#pragma once
#include <varno/klist.h>
#include <varno/list.h>

/* Declares the containers that a subsystem registers and the calls that walk them for a device. A
   container brings its match callback, its class and its attributes; the add, remove and trigger
   calls take a device and a function to run on container and device. The two inline helpers read
   and set one bit in the container's flags. */
struct device;
struct device_attribute;
struct attribute_group;
struct class_;

#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

struct attribute_container {
	struct list_head node;
	struct klist containers;
	struct class_ *class_;
	const struct attribute_group *grp;
	struct device_attribute **attrs;
	/* Gets the container too, so one function can serve several containers. */
	int (*match)(struct attribute_container *, struct device *);
	unsigned long flags;
};

static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
	/* Yields the masked bit, so test the result for nonzero. */
	return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
	/* Or-ing keeps the other flags, and a repeated call changes nothing. */
	atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

extern "C" {
int attribute_container_register(struct attribute_container *cont);
int attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *,
					      struct device *));
void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *,
						  struct device *));
void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *,
						  struct device *));
/* The callback here gets no class device, unlike the one of attribute_container_device_trigger. */
void attribute_container_trigger(struct device *dev,
				 int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont,
						 struct device *dev, struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct attribute_container *attribute_container_classdev_to_container(struct device *);
struct device *attribute_container_find_class_device(struct attribute_container *,
						     struct device *);
}
