/*
 * A bare device for the managed-resource suites: initialised, never added;
 * whatever the case leaves on its list is released when it goes.
 */
#pragma once
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/slab.h>

struct TestDevice {
	struct device *dev;

	TestDevice() : dev(static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL)))
	{
		if (dev) {
			dev->init_name = "devres-test";
			device_initialize(dev);
		}
	}
	~TestDevice()
	{
		if (dev) {
			devres_release_all(dev);
			kfree(dev);
		}
	}
	TestDevice(const TestDevice &) = delete;
	TestDevice &operator=(const TestDevice &) = delete;
};
