/* The partition-table scan's state and the services its readers share. */
#pragma once
#include <varno/blkdev.h>
#include <varno/pagemap.h>

typedef struct {
	struct page *v;
} Sector;

struct parsed_partitions {
	struct block_device *bdev;
	char name[BDEVNAME_SIZE];
	struct {
		sector_t from;
		sector_t size;
		int flags;
		bool has_info;
		struct partition_meta_info info;
	} *parts;
	int next;
	int limit;
	bool access_beyond_eod;
	char *pp_buf;
};

extern "C" {
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p);
void put_dev_sector(Sector p);
unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p);
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
void pp_append(struct parsed_partitions *state, const char *fmt, ...) __printf(2, 3);
struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev);
void free_partitions(struct parsed_partitions *state);
int msdos_partition(struct parsed_partitions *state);
int efi_partition(struct parsed_partitions *state);
int ldm_partition(struct parsed_partitions *state);
extern int warn_no_part;
}
