/*
 * STAND-IN for devtmpfs until it is built: devices with a number get no
 * node under /dev yet; adding and removing them goes on as if they had.
 */
#include <varno/device.h>

extern "C" int devtmpfs_create_node(struct device *)
{
	return 0;
}

extern "C" int devtmpfs_delete_node(struct device *)
{
	return 0;
}
