/*
 * Transport classes: a class with setup, configure and remove hooks for the
 * devices of a transport, over attribute containers; anonymous ones have no
 * class devices and only get the hook calls. drivers/base/transport_class.cpp.
 */
#pragma once
#include <varno/attribute_container.h>
#include <varno/device.h>

struct transport_container;

struct transport_class {
	struct class_ class_;
	int (*setup)(struct transport_container *, struct device *, struct device *);
	int (*configure)(struct transport_container *, struct device *, struct device *);
	int (*remove)(struct transport_container *, struct device *, struct device *);
};

struct transport_container {
	struct attribute_container ac;
	const struct attribute_group *statistics;
};

struct anon_transport_class {
	struct transport_class tclass;
	struct attribute_container container;
};

#define attribute_container_to_transport_container(x) \
	container_of(x, struct transport_container, ac)

extern "C" {
int transport_class_register(struct transport_class *);
void transport_class_unregister(struct transport_class *);
int anon_transport_class_register(struct anon_transport_class *);
void anon_transport_class_unregister(struct anon_transport_class *);

void transport_setup_device(struct device *);
void transport_add_device(struct device *);
void transport_configure_device(struct device *);
void transport_remove_device(struct device *);
void transport_destroy_device(struct device *);
}

static inline int transport_container_register(struct transport_container *tc)
{
	return attribute_container_register(&tc->ac);
}

static inline void transport_container_unregister(struct transport_container *tc)
{
	if (attribute_container_unregister(&tc->ac))
		BUG();
}

static inline int transport_register_device(struct device *dev)
{
	transport_setup_device(dev);
	transport_add_device(dev);
	return 0;
}

static inline void transport_unregister_device(struct device *dev)
{
	transport_remove_device(dev);
	transport_destroy_device(dev);
}
