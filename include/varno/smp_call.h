/*
 * Cross-processor function calls: the request record. Owners embed one in
 * their own objects and hand it to the target processor's queue.
 */
#pragma once
#include <varno/types.h>
#include <varno/llist.h>
#include <varno/smp.h>

struct call_single_data {
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};
/* In use (queued or running): may not be reused until it clears. */
#define CSD_FLAG_LOCK        0x01
/* The sender waits: the target clears the lock only after the function has returned. */
#define CSD_FLAG_SYNCHRONOUS 0x02
