/*
 * Bringing up the device model, once, before the initcalls run. Each step
 * creates what the next ones hang their directories on.
 */
#include <varno/cpu_device.h>
#include <varno/device.h>
#include <varno/devtmpfs.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/platform_device.h>

void __init driver_init(void)
{
	devtmpfs_init();
	devices_init();
	buses_init();
	classes_init();
	firmware_init();
	hypervisor_init();
	platform_bus_init();
	cpu_dev_init();
	memory_dev_init();
	container_dev_init();
}
