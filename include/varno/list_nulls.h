/*
 * Lists whose end is a "nulls" marker (an odd value naming the list) instead
 * of null, so a lock-free reader that followed a moved entry can tell it
 * ended on another list.
 */
#pragma once

struct hlist_nulls_node {
	struct hlist_nulls_node *next, **pprev;
};
