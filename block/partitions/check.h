/* The partition-table scan's state and the services its readers share. */
#pragma once
#include <varno/blkdev.h>
#include <varno/pagemap.h>

/* Handle on the page behind a sector's data; give it to put_dev_sector once the data pointer is no
   longer used. */
typedef struct {
	struct page *v;
} Sector;

/* One scan's working state, passed to each reader in turn. It is returned to the caller when a
   reader succeeds, and free_partitions then releases it. */
struct parsed_partitions {
	struct block_device *bdev;
	char name[BDEVNAME_SIZE];
	/* Indexed by partition number, with limit entries. */
	struct {
		sector_t from;
		sector_t size;
		int flags;
		bool has_info;
		struct partition_meta_info info;
	} *parts;
	int next;
	int limit;
	/* Set by a read past the end of the device and not cleared between readers. */
	bool access_beyond_eod;
	/* One page of log text that lives only during the scan: null in a returned state. */
	char *pp_buf;
};

/* Flags of a recorded partition: a RAID member, the whole disk. */
#define ADDPART_FLAG_RAID	1
#define ADDPART_FLAG_WHOLEDISK	2

/* Fields of on-disk labels, which need not be aligned. */
static inline u16 le16_at(const unsigned char *p) { return (u16)(p[0] | p[1] << 8); }
/* The casts precede the shifts because p[3] << 24 as an int would overflow for bytes from 0x80 up. */
static inline u32 le32_at(const unsigned char *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
static inline u16 be16_at(const unsigned char *p) { return (u16)(p[0] << 8 | p[1]); }
static inline u32 be32_at(const unsigned char *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}

extern "C" {
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p);
void put_dev_sector(Sector p);
unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p);
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
void pp_append(struct parsed_partitions *state, const char *fmt, ...) __printf(2, 3);
struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev);
void free_partitions(struct parsed_partitions *state);
/* For the scan, a positive result means recognised, 0 means not this format, and a negative one is
   an error. */
int adfspart_check_ICS(struct parsed_partitions *state);
int msdos_partition(struct parsed_partitions *state);
int efi_partition(struct parsed_partitions *state);
int ldm_partition(struct parsed_partitions *state);
int sgi_partition(struct parsed_partitions *state);
int osf_partition(struct parsed_partitions *state);
int sun_partition(struct parsed_partitions *state);
int amiga_partition(struct parsed_partitions *state);
int atari_partition(struct parsed_partitions *state);
int mac_partition(struct parsed_partitions *state);
int ultrix_partition(struct parsed_partitions *state);
int karma_partition(struct parsed_partitions *state);
extern int warn_no_part;
}
