/*
 * fallocate mode bits as user programs pass them.
 */
#pragma once

#define FALLOC_FL_KEEP_SIZE  0x01 /* allocate without changing the file size */
#define FALLOC_FL_PUNCH_HOLE 0x02 /* free the range (with KEEP_SIZE) */
#define FALLOC_FL_NO_HIDE_STALE 0x04 /* reserved: refused */
#define FALLOC_FL_COLLAPSE_RANGE 0x08 /* remove the range, closing the gap */
#define FALLOC_FL_ZERO_RANGE 0x10 /* zero the range */
#define FALLOC_FL_INSERT_RANGE 0x20 /* open a gap of the range's size */
#define FALLOC_FL_UNSHARE_RANGE 0x40 /* unshare shared blocks in the range */

/* Every mode bit fallocate knows. */
#define FALLOC_FL_SUPPORTED 0x7B
