/*
 * STAND-IN: the block layer and devtmpfs. No disk is registered, so no
 * device name resolves, the partition list is empty and there is no
 * devtmpfs to mount. The block-layer and device-model issues replace this
 * file with the real services.
 */
#include <varno/errno.h>
#include "do_mounts.h"

extern "C" dev_t blk_lookup_devt(const char *name, int partno)
{
	return 0;
}

extern "C" dev_t root_find_partuuid(const char *uuid, int len, int offset)
{
	return 0;
}

extern "C" void printk_all_partitions(void)
{
}

extern "C" int devtmpfs_mount(const char *mntdir)
{
	return -ENODEV;
}
