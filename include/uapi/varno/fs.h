/*
 * File records and commands user programs share with the file calls: the
 * per-call flags of preadv2/pwritev2, the sync_file_range flags, the generic
 * file ioctl commands, the range clone and deduplication requests and the
 * space reservation record.
 */
#pragma once
#include <varno/types.h>

/* preadv2/pwritev2 per-call flags */
#define RWF_HIPRI	0x00000001 /* high priority request, poll if possible */
#define RWF_DSYNC	0x00000002 /* per-call O_DSYNC */
#define RWF_SYNC	0x00000004 /* per-call O_SYNC */
#define RWF_SUPPORTED	(RWF_HIPRI | RWF_DSYNC | RWF_SYNC)

/* sync_file_range flags */
#define SYNC_FILE_RANGE_WAIT_BEFORE	1 /* wait for write-back under way */
#define SYNC_FILE_RANGE_WRITE		2 /* start write-back of dirty pages */
#define SYNC_FILE_RANGE_WAIT_AFTER	4 /* wait for it to end */

/* Generic file ioctl commands */
#define FIBMAP		0x00000001u /* logical block to physical block */
#define FIGETBSZ	0x00000002u /* the file system's block size */
#define FIFREEZE	0xC0045877u /* freeze the file system */
#define FITHAW		0xC0045878u /* thaw it */
#define FICLONE		0x40049409u /* share a whole file's data */
#define FICLONERANGE	0x4020940Du /* share a range */
#define FIDEDUPERANGE	0xC0189436u /* share ranges found equal */
#define FS_IOC_RESVSP	0x40305828u /* reserve space (space_resv) */
#define FS_IOC_RESVSP64	0x4030582Au

/* FICLONERANGE */
struct file_clone_range {
	s64 src_fd;
	u64 src_offset;
	u64 src_length;
	u64 dest_offset;
};

/* FIDEDUPERANGE: one destination; status is 0 (same), 1 (differs) or a negative error. */
#define FILE_DEDUPE_RANGE_SAME		0
#define FILE_DEDUPE_RANGE_DIFFERS	1

struct file_dedupe_range_info {
	s64 dest_fd;
	u64 dest_offset;
	u64 bytes_deduped;	/* out */
	s32 status;		/* out */
	u32 reserved;		/* must be 0 */
};

struct file_dedupe_range {
	u64 src_offset;
	u64 src_length;
	u16 dest_count;
	u16 reserved1;		/* must be 0 */
	u32 reserved2;		/* must be 0 */
	struct file_dedupe_range_info info[];
};

/* FS_IOC_RESVSP: the range starts at l_start from l_whence (0 start, 1 position, 2 end). */
struct space_resv {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
};

#ifdef __cplusplus /* C++ checks the layout; C has no static_assert keyword before C23 */
static_assert(sizeof(struct file_clone_range) == 32, "user ABI layout");
static_assert(sizeof(struct file_dedupe_range_info) == 32, "user ABI layout");
static_assert(sizeof(struct file_dedupe_range) == 24, "user ABI layout");
static_assert(sizeof(struct space_resv) == 48, "user ABI layout");
#endif
