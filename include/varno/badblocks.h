/*
 * Bad-block lists: the sector ranges of a device known to be unreadable,
 * one page of sorted, merged 64-bit entries, each acknowledged (recorded in
 * the device's own metadata) or not.
 */
#pragma once
#include <varno/types.h>
#include <varno/seqlock.h>

struct device;
typedef u64 sector_t;

/* Entry encoding: bits 9-62 the start, bits 0-8 the length minus one, bit 63 acknowledged. */
#define BB_LEN_MASK	(0x00000000000001FFULL)
#define BB_OFFSET_MASK	(0x7FFFFFFFFFFFFE00ULL)
#define BB_ACK_MASK	(0x8000000000000000ULL)
#define BB_MAX_LEN	512
#define BB_OFFSET(x)	(((x) & BB_OFFSET_MASK) >> 9)
#define BB_LEN(x)	(((x) & BB_LEN_MASK) + 1)
#define BB_ACK(x)	(!!((x) & BB_ACK_MASK))
#define BB_MAKE(a, l, ack) (((u64)(a) << 9) | ((u64)(l) - 1) | ((u64)(!!(ack)) << 63))

/* Entries in the list's page. */
#define MAX_BADBLOCKS	(4096 / 8)

struct badblocks {
	struct device *dev;	/* holds the page as managed memory, or none */
	int count;		/* entries in use */
	int unacked_exist;	/* some entry may be unacknowledged */
	int shift;		/* blocks of 2^shift sectors; -1: disabled */
	u64 *page;
	int changed;		/* set by every change; the owner clears it */
	seqlock_t lock;
	sector_t sector;
	sector_t size;		/* for the owner's use */
};

#ifdef __cplusplus
extern "C" {
#endif
int badblocks_check(struct badblocks *bb, sector_t s, int sectors, sector_t *first_bad, int *bad_sectors);
int badblocks_set(struct badblocks *bb, sector_t s, int sectors, int acknowledged);
int badblocks_clear(struct badblocks *bb, sector_t s, int sectors);
void ack_all_badblocks(struct badblocks *bb);
ssize_t badblocks_show(struct badblocks *bb, char *page, int unack);
ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack);
int badblocks_init(struct badblocks *bb, int enable);
void badblocks_exit(struct badblocks *bb);
int devm_init_badblocks(struct device *dev, struct badblocks *bb);
#ifdef __cplusplus
}
#endif
