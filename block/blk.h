/* The block layer's own services between its files. */
#pragma once
#include <varno/blkdev.h>
#include <varno/device.h>

/* The class device of a disk or partition: its driver_data is the hd_struct. */
static inline struct hd_struct *dev_to_part(struct device *dev) { return (struct hd_struct *)dev->driver_data; }

extern "C" {
extern struct class_ block_class;
extern struct mutex block_class_lock;	/* guards the disk list and partition tables */
extern struct list_head all_disks;
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf);
void register_disk_partitions(struct gendisk *disk);
}
