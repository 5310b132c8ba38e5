/*
 * STAND-IN for the firmware-map entries until the platform firmware interfaces exist (the
 * /sys/firmware/memmap records): nothing is recorded, and the caller is told so.
 */
#include <varno/errno.h>
#include <varno/firmware-map.h>

extern "C" int firmware_map_add_early(u64 start, u64 end, const char *type)
{
	return -ENOSYS;
}
