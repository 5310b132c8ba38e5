/*
 * Bringing up the device model, once, before the initcalls run. Each step
 * creates what the next ones hang their directories on.
 */
#include <varno/device.h>
#include <varno/init.h>

void __init driver_init(void)
{
	devices_init();
	buses_init();
	classes_init();
	firmware_init();
	hypervisor_init();
	container_dev_init();
}
