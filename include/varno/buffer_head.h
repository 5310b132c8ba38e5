/*
 * STAND-IN until the block layer exists: of a buffer head only what a
 * file system's block-mapping callback fills in for the generic extent
 * walker (the mapped bit, the first block and the run's length).
 */
#pragma once
#include <varno/types.h>

/* b_state bits */
#define BH_Mapped 5 /* b_blocknr names a block on the device */

struct buffer_head {
	unsigned long b_state;
	u64 b_blocknr;	/* first device block of the run */
	size_t b_size;	/* in: the most wanted; out: bytes of the run */
};

static inline bool buffer_mapped(const struct buffer_head *bh) { return bh->b_state & (1UL << BH_Mapped); }
static inline void set_buffer_mapped(struct buffer_head *bh) { bh->b_state |= 1UL << BH_Mapped; }
