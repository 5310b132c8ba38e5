/* The watchdog framework's two halves: registration and the device side. */
#pragma once
#include <varno/watchdog.h>

extern "C" {
int watchdog_dev_register(struct watchdog_device *wdd);
void watchdog_dev_unregister(struct watchdog_device *wdd);
int watchdog_dev_init(void);
void watchdog_dev_exit(void);
}
