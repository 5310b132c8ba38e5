/*
 * STAND-IN for hibernation until its snapshot image and image writer exist:
 * "disk" is not offered in /sys/power/state and a request for it, from
 * there or the reboot call, fails with ENOSYS.
 */
#include <varno/suspend.h>
#include <varno/errno.h>

extern "C" int hibernate(void)
{
	return -ENOSYS;
}

extern "C" bool hibernation_available(void)
{
	return false;
}
