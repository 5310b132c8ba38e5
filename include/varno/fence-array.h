/*
 * A fence over a set of fences: it signals when all of them have, or when
 * any one has.
 */
#pragma once
#include <varno/fence.h>
#include <varno/atomic.h>
#include <varno/workqueue.h>

struct fence_array;

struct fence_array_cb {
	struct fence_cb cb;
	struct fence_array *array;
};

struct fence_array {
	struct fence base;
	spinlock_t lock; /* the base fence's */
	unsigned int num_fences;
	atomic_t num_pending;
	struct fence **fences; /* owned by the array once created */
	struct work_struct signal_work; /* signals the array when its lock was busy */
	/* num_fences fence_array_cb records follow */
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct fence_ops fence_array_ops;
struct fence_array *fence_array_create(int num_fences, struct fence **fences, u64 context, unsigned int seqno,
				       bool signal_on_any);
#ifdef __cplusplus
}
#endif

static inline bool fence_is_array(const struct fence *fence)
{
	return fence->ops == &fence_array_ops;
}

static inline struct fence_array *to_fence_array(struct fence *fence)
{
	return fence_is_array(fence) ? container_of(fence, struct fence_array, base) : nullptr;
}
