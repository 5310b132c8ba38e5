/*
 * Partition requests on a whole-disk device node (the BLKPG ioctl): add,
 * delete or resize one partition, its extent given in bytes.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

#define BLKPG_ADD_PARTITION	1
#define BLKPG_DEL_PARTITION	2
#define BLKPG_RESIZE_PARTITION	3

#define BLKPG_DEVNAMELTH	64
#define BLKPG_VOLNAMELTH	64

struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void __user *data;
};

struct blkpg_partition {
	long long start;	/* byte offset */
	long long length;	/* byte count */
	int pno;
	char devname[BLKPG_DEVNAMELTH];	/* ignored */
	char volname[BLKPG_VOLNAMELTH];	/* ignored */
};
static_assert(sizeof(struct blkpg_partition) == 152);

struct block_device;
#ifdef __cplusplus
extern "C" {
#endif
int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg __user *arg);
#ifdef __cplusplus
}
#endif
