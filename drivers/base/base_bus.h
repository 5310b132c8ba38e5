/*
 * What bus.cpp, driver.cpp, dd.cpp, class.cpp, core.cpp and cpu.cpp share
 * inside the driver core and nobody else calls.
 */
#pragma once
#include <stdarg.h>
#include <varno/async.h>
#include <varno/kdev_t.h>
#include <varno/types.h>

struct attribute_group;
struct class_;
struct device;
struct device_driver;

extern "C" {
/* device_create's work without its class check: cpu_device_create makes devices of no class. */
struct device *device_create_groups_vargs_unchecked(struct class_ *cls, struct device *parent,
						   dev_t devt, void *drvdata,
						   const struct attribute_group **groups,
						   const char *fmt, va_list args);
/* The bus's match, or a match when it has none: >0 matches, 0 no, <0 error. */
int driver_match_device(struct device_driver *drv, struct device *dev);
/* Runs driver_attach off the registering thread. */
void driver_attach_async(void *data, async_cookie_t cookie);
/*
 * Before unbinding a device from an asynchronous driver, with no device
 * lock held (the pending calls take them): waits until every asynchronous
 * probe and attach has finished, so none binds the device behind the unbind.
 */
void wait_for_async_attach(struct device_driver *drv);
/* device_release_driver after the caller's wait_for_async_attach. */
void device_release_driver_nowait(struct device *dev);
/* Unbinds the device when it is bound to drv (parent locked by the caller); true when it was. */
bool device_release_driver_of(struct device *dev, struct device_driver *drv);
/* Moves the device to the end of the global device list (device core). */
void devices_kset_move_last(struct device *dev);
}
