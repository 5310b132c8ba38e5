/*
 * Disks, their partitions and the block devices opened on them.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/kobject.h>
#include <varno/atomic.h>
#include <varno/seqlock.h>

struct badblocks;
struct inode;
struct super_block;
struct request_queue;
struct block_device_operations;
struct timer_rand_state;
struct device;
struct kobject;

typedef u64 sector_t;

#define DISK_NAME_LEN		32
/* Names built from a disk and a partition number fit this many bytes. */
#define BDEVNAME_SIZE		32
#define DISK_MAX_PARTS		256
#define PARTITION_META_INFO_VOLNAMELTH	64
#define PARTITION_META_INFO_UUIDLTH	37

/* gendisk.flags */
#define GENHD_FL_REMOVABLE			1
#define GENHD_FL_UP				16
#define GENHD_FL_SUPPRESS_PARTITION_INFO	32
#define GENHD_FL_EXT_DEVT			64

/* Partitions past a disk's own minors take numbers under this major. */
#define BLOCK_EXT_MAJOR		259
#define NR_EXT_DEVT		(1 << 20)
#define GENHD_FL_NATIVE_CAPACITY		128
/* An exclusive writer stops the polling for media events while it holds the disk. */
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE	256
#define GENHD_FL_NO_PART_SCAN			512

/* Events a removable-media driver reports (gendisk.events). */
#define DISK_EVENT_MEDIA_CHANGE			1
#define DISK_EVENT_EJECT_REQUEST		2

struct disk_events;

/* I/O counters of a disk or partition, indexed by direction (0 read, 1 write). */
struct disk_stats {
	unsigned long sectors[2];
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];	/* milliseconds */
	unsigned long io_ticks;
	unsigned long time_in_queue;
};

struct partition_meta_info {
	char uuid[PARTITION_META_INFO_UUIDLTH];
	u8 volname[PARTITION_META_INFO_VOLNAMELTH];
};

/* One partition; the whole disk is partition 0 (gendisk.part0). */
struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	seqcount_t nr_sects_seq;	/* bumped around every change of nr_sects (part_nr_sects_write) */
	sector_t alignment_offset;
	unsigned int discard_alignment;
	struct device *__dev;		/* the class device ("disk" or "partition") */
	struct kobject *holder_dir;
	int policy;		/* non-zero: read-only */
	int partno;		/* 0 for the whole disk */
	struct partition_meta_info *info;
	unsigned long stamp;	/* jiffies of the last in-flight change */
	int in_flight[2];
	struct disk_stats dkstats;
	atomic_t ref;		/* a partition's: I/O accounted to it, plus one while in the table */
	struct callback_head callback_head;	/* the release, one grace period after the last reference */
	struct gendisk *disk;
};

struct disk_part_tbl {
	struct callback_head callback_head;	/* a replaced table goes after a grace period */
	int len;
	struct hd_struct *last_lookup;	/* the partition the last sector lookup found */
	struct hd_struct *part[];
};

struct gendisk {
	int major;
	int first_minor;
	int minors;		/* 1: the disk cannot be partitioned */
	char disk_name[DISK_NAME_LEN];
	char *(*devnode)(struct gendisk *gd, umode_t *mode);	/* the device node's name and mode, or none */
	struct disk_part_tbl *part_tbl;
	struct hd_struct part0;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	int flags;
	struct kobject *slave_dir;
	struct timer_rand_state *random;	/* completion timing for the entropy pool */
	atomic_t sync_io;		/* sectors of synchronous I/O a stacking driver issued to it */
	int node_id;
	struct list_head list;		/* all disks added */
	unsigned int events;		/* DISK_EVENT_* the driver can report */
	unsigned int async_events;	/* of those, the ones it reports without polling */
	struct disk_events *ev;		/* polling state, with a check_events operation */
	struct badblocks *bb;		/* the driver's bad-block list, or none */
	struct kobject integrity_kobj;	/* "integrity" under the disk */
	struct request_queue *held_queue;	/* the queue reference taken by add_disk, dropped at release */
	/*
	 * The disk's own hold on its memory and table, plus one per partition
	 * put in the table whose deferred release has not run: that release
	 * looks at the table, often after the disk's last reference is gone.
	 */
	atomic_t mem_ref;
};

/* Partition iterator flags. */
#define DISK_PITER_REVERSE		(1 << 0)	/* from the last slot down */
#define DISK_PITER_INCL_EMPTY		(1 << 1)	/* partitions of size 0 too */
#define DISK_PITER_INCL_PART0		(1 << 2)	/* the whole disk too, unless empty */
#define DISK_PITER_INCL_EMPTY_PART0	(1 << 3)	/* the whole disk too, even empty */

/* A walk over a disk's partitions; the caller keeps the table stable (block_class_lock or bd_mutex). */
struct disk_part_iter {
	struct gendisk *disk;
	struct hd_struct *part;
	int idx;
	unsigned int flags;
};

struct block_device {
	dev_t bd_dev;
	int bd_openers;
	struct inode *bd_inode;
	struct super_block *bd_super;
	struct mutex bd_mutex;
	void *bd_claiming;		/* the holder whose claim is being set up */
	struct list_head bd_holder_disks;	/* disks stacked on this device (bd_holder_disk) */
	void *bd_holder;
	int bd_holders;
	bool bd_write_holder;
	struct block_device *bd_contains;	/* the whole disk; itself for one */
	unsigned int bd_block_size;
	struct hd_struct *bd_part;
	unsigned int bd_part_count;
	int bd_invalidated;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	struct list_head bd_list;
	void *bd_private;
	int bd_fsfreeze_count;		/* nested freezes of the file system on it */
	struct mutex bd_fsfreeze_mutex;	/* serialises freezing and thawing */
};

/*
 * Changes of a partition's length are counted so that a reader unable to
 * load 64 bits at once could retry a torn read; here one load reads it whole.
 */
static inline void part_nr_sects_write(struct hd_struct *part, sector_t size)
{
	write_seqcount_begin(&part->nr_sects_seq);
	WRITE_ONCE(part->nr_sects, size);
	write_seqcount_end(&part->nr_sects_seq);
}
static inline sector_t part_nr_sects_read(const struct hd_struct *part) { return READ_ONCE(part->nr_sects); }
static inline sector_t get_capacity(const struct gendisk *disk) { return part_nr_sects_read(&disk->part0); }
static inline void set_capacity(struct gendisk *disk, sector_t size) { part_nr_sects_write(&disk->part0, size); }
static inline int disk_max_parts(const struct gendisk *disk)
{
	return (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
static inline bool disk_part_scan_enabled(const struct gendisk *disk)
{
	return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}
static inline dev_t disk_devt(const struct gendisk *disk) { return MKDEV(disk->major, disk->first_minor); }

#ifdef __cplusplus
extern "C" {
#endif
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buf);
const char *__bdevname(dev_t dev, char *buf);

struct gendisk *alloc_disk_node(int minors, int node_id);
struct gendisk *alloc_disk(int minors);
void device_add_disk(struct device *parent, struct gendisk *disk);
static inline void add_disk(struct gendisk *disk) { device_add_disk(nullptr, disk); }
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask);
void del_gendisk(struct gendisk *disk);
struct kobject *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
struct module;
void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
struct gendisk *get_gendisk(dev_t dev, int *partno);
void set_disk_ro(struct gendisk *disk, int flag);
void set_device_ro(struct block_device *bdev, int flag);
int get_disk_ro(struct gendisk *disk);
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags);
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);
int invalidate_partition(struct gendisk *disk, int partno);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector);
void __delete_partition(struct hd_struct *part);
int disk_expand_part_tbl(struct gendisk *disk, int partno);
int blk_alloc_devt(struct hd_struct *part, dev_t *devt);
void blk_free_devt(dev_t devt);
void blk_invalidate_devt(dev_t devt);
void disk_put_memory(struct gendisk *disk);
/* A reference on a partition that may be going: fails once it has left its table. */
static inline bool hd_struct_try_get(struct hd_struct *part) { return atomic_inc_not_zero(&part->ref); }
static inline void hd_struct_get(struct hd_struct *part) { atomic_inc(&part->ref); }
static inline void hd_struct_put(struct hd_struct *part)
{
	if (atomic_dec_and_test(&part->ref))
		__delete_partition(part);
}
dev_t part_devt(struct hd_struct *part);
struct device *disk_to_dev(struct gendisk *disk);
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

struct seq_file;
void blkdev_show(struct seq_file *seqf, loff_t offset);
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
int invalidate_partitions(struct gendisk *disk, struct block_device *bdev);
void delete_partition(struct gendisk *disk, int partno);
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
				int flags, struct partition_meta_info *info);
#ifdef __cplusplus
}
#endif
