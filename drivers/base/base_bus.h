/*
 * What bus.cpp, driver.cpp, dd.cpp and class.cpp share inside the driver
 * core and nobody else calls.
 */
#pragma once
#include <varno/async.h>
#include <varno/types.h>

struct device;
struct device_driver;

extern "C" {
/* The bus's match, or a match when it has none: >0 matches, 0 no, <0 error. */
int driver_match_device(struct device_driver *drv, struct device *dev);
/* Runs driver_attach off the registering thread. */
void driver_attach_async(void *data, async_cookie_t cookie);
/* Moves the device to the end of the global device list (device core). */
void devices_kset_move_last(struct device *dev);
}
