/*
 * STAND-IN for device properties until they are built: no device carries
 * built-in properties yet, so there is nothing to drop when one goes.
 */
#include <varno/device.h>

extern "C" void device_remove_properties(struct device *)
{
}
