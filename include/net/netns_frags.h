/* The per-namespace budget and settings of one family's fragment reassembly. */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct netns_frags {
	/* Bytes charged: each queue record and the true size of every held fragment. */
	atomic_t mem;
	int timeout;	 /* jiffies */
	int high_thresh; /* no new queue above this */
	int low_thresh;	 /* the eviction worker frees down to this */
	int max_dist;	 /* IPv4: how far other fragments of a source may run ahead */
};
