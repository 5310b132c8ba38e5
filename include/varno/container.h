/*
 * Devices of the "container" subsystem (/sys/devices/system/container):
 * the firmware's containers of processors and memory. Taking one offline
 * calls its `offline` callback. drivers/base/container.cpp.
 */
#pragma once
#include <varno/device.h>

struct container_dev {
	struct device dev;
	int (*offline)(struct container_dev *cdev);
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
	return container_of(dev, struct container_dev, dev);
}
