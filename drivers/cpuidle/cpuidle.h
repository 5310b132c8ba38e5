/* What the CPU idle core's files share among themselves. */
#pragma once
#include <varno/cpuidle.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>

/* Declares the state that the core, driver and governor code share. The device and governor lists
   and the governor choice change under cpuidle_lock; the driver pointer has its own spinlock. */
struct device;

extern struct mutex cpuidle_lock;
extern spinlock_t cpuidle_driver_lock;
extern struct list_head cpuidle_detected_devices;
extern struct list_head cpuidle_governors;
extern struct cpuidle_governor *cpuidle_curr_governor;
extern struct cpuidle_driver *cpuidle_curr_driver;

int cpuidle_switch_governor(struct cpuidle_governor *gov);
void cpuidle_install_idle_handler(void);
/* Waits for a grace period, so it must not be called with a spinlock held. */
void cpuidle_uninstall_idle_handler(void);

int cpuidle_add_interface(struct device *dev);
void cpuidle_remove_interface(struct device *dev);
int cpuidle_add_device_sysfs(struct cpuidle_device *device);
void cpuidle_remove_device_sysfs(struct cpuidle_device *device);
int cpuidle_add_sysfs(struct cpuidle_device *dev);
void cpuidle_remove_sysfs(struct cpuidle_device *dev);
