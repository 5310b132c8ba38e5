/*
 * What root mounting needs of the block layer and the device model: disk
 * and partition look-ups, the partition list, device probing and devtmpfs.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/device/bus.h> /* wait_for_device_probe, driver_probe_done */

#ifdef __cplusplus
extern "C" {
#endif

/* From the block layer (block/genhd.cpp) and the device model. */
/* The device of partition partno of the disk called name (0 for the whole disk); 0 when unknown. */
dev_t blk_lookup_devt(const char *name, int partno);
/*
 * The device of the first partition whose UUID begins with uuid[0..len)
 * (ignoring case), moved by offset partitions on the same disk; 0 when none.
 */
dev_t root_find_partuuid(const char *uuid, int len, int offset);
void printk_all_partitions(void);
int devtmpfs_mount(const char *mntdir);

/* "rootdelay=": its seconds, and the pieces its wait is slept in. */
int root_delay_from_option(const char *str);
unsigned int root_delay_piece_ms(unsigned int *secs);

#ifdef __cplusplus
}
#endif
