/*
 * What the block layer's segment code needs besides itself, for the tests
 * that count a bio's segments in a PV guest. None of it is reached by them.
 */
#include <cstdlib>

#include "host_prefix.h"
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/blk-integrity.h>
#include "host_unprefix.h"

int bio_phys_segments(struct request_queue *, struct bio *) { abort(); }
bool blk_integrity_merge_bio(struct request_queue *, struct request *, struct bio *) { abort(); }
unsigned int blk_max_size_offset(struct request_queue *, sector_t) { abort(); }
