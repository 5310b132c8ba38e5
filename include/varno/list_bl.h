/*
 * Hash lists whose head doubles as a bit lock: bit 0 of the first pointer is
 * set while the bucket is locked. Only the link types live here so far.
 */
#pragma once
#include <varno/types.h>

struct hlist_bl_node {
	struct hlist_bl_node *next, **pprev;
};

struct hlist_bl_head {
	struct hlist_bl_node *first;
};
