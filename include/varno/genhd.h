/*
 * Disks, their partitions and the block devices opened on them; only the
 * members the code built so far uses, in their final order.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>

struct inode;
struct super_block;
struct request_queue;
struct block_device_operations;
struct timer_rand_state;

typedef u64 sector_t;

#define DISK_NAME_LEN		32
/* Names built from a disk and a partition number fit this many bytes. */
#define BDEVNAME_SIZE		32

/* One partition; the whole disk is partition 0 (gendisk.part0). */
struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	sector_t alignment_offset;
	unsigned int discard_alignment;
	int policy;		/* non-zero: read-only */
	int partno;		/* 0 for the whole disk */
};

struct gendisk {
	int major;
	int first_minor;
	int minors;		/* 1: the disk cannot be partitioned */
	char disk_name[DISK_NAME_LEN];
	struct hd_struct part0;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	int flags;
	struct timer_rand_state *random;	/* completion timing for the entropy pool */
};

struct block_device {
	dev_t bd_dev;
	int bd_openers;
	struct inode *bd_inode;
	struct super_block *bd_super;
	struct block_device *bd_contains;	/* the whole disk; itself for one */
	unsigned int bd_block_size;
	struct hd_struct *bd_part;
	unsigned int bd_part_count;
	int bd_invalidated;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	void *bd_private;
};

#ifdef __cplusplus
extern "C" {
#endif
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buf);
const char *__bdevname(dev_t dev, char *buf);
#ifdef __cplusplus
}
#endif
