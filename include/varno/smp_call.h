/*
 * Cross-processor function calls: the request record. Owners embed one in
 * their own objects and hand it to the target processor's queue.
 */
#pragma once
#include <varno/types.h>
#include <varno/llist.h>

typedef void (*smp_call_func_t)(void *info);

struct call_single_data {
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};
#define CSD_FLAG_LOCK        0x01
#define CSD_FLAG_SYNCHRONOUS 0x02
