/*
 * fallocate mode bits as user programs pass them.
 */
#pragma once

#define FALLOC_FL_KEEP_SIZE  0x01 /* allocate without changing the file size */
#define FALLOC_FL_PUNCH_HOLE 0x02 /* free the range (with KEEP_SIZE) */
