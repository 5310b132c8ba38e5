/*
 * Fences: one-shot completion events a producer (a DMA engine, a GPU)
 * creates for a piece of work, that others wait on, attach callbacks to or
 * poll. A fence lives on a timeline (its context) where sequence numbers
 * order it. The producer supplies the lock its fences share.
 */
#pragma once
#include <varno/types.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/bitops.h>
#include <varno/ktime.h>

struct fence;
struct fence_cb;

typedef void (*fence_func_t)(struct fence *fence, struct fence_cb *cb);

struct fence_ops {
	const char *(*get_driver_name)(struct fence *fence);
	const char *(*get_timeline_name)(struct fence *fence);
	bool (*enable_signaling)(struct fence *fence); /* false: signalled already; fence lock held */
	bool (*signaled)(struct fence *fence);         /* optional: asks the hardware */
	signed long (*wait)(struct fence *fence, bool intr, signed long timeout);
	void (*release)(struct fence *fence);          /* optional: fence_free by default */
	int (*fill_driver_data)(struct fence *fence, void *data, int size);
	void (*fence_value_str)(struct fence *fence, char *str, int size);
	void (*timeline_value_str)(struct fence *fence, char *str, int size);
};

struct fence {
	struct kref refcount;
	const struct fence_ops *ops;
	struct rcu_head rcu;
	struct list_head cb_list;
	spinlock_t *lock;
	u64 context;
	unsigned int seqno;
	unsigned long flags;
	ktime_t timestamp;
	int error;
};

enum fence_flag_bits {
	FENCE_FLAG_SIGNALED_BIT,
	FENCE_FLAG_ENABLE_SIGNAL_BIT,
	FENCE_FLAG_USER_BITS, /* the producer's from here on */
};

/* A callback is pending while its node is on the fence's list. */
struct fence_cb {
	struct list_head node;
	fence_func_t func;
};

#ifdef __cplusplus
extern "C" {
#endif

u64 fence_context_alloc(unsigned int num);
void fence_init(struct fence *fence, const struct fence_ops *ops, spinlock_t *lock, u64 context,
		unsigned int seqno);
void fence_release(struct kref *kref);
void fence_free(struct fence *fence);
int fence_signal(struct fence *fence);
int fence_signal_locked(struct fence *fence);
void fence_enable_sw_signaling(struct fence *fence);
int fence_add_callback(struct fence *fence, struct fence_cb *cb, fence_func_t func);
bool fence_remove_callback(struct fence *fence, struct fence_cb *cb);
int fence_get_status(struct fence *fence);
signed long fence_default_wait(struct fence *fence, bool intr, signed long timeout);
signed long fence_wait_timeout(struct fence *fence, bool intr, signed long timeout);
signed long fence_wait_any_timeout(struct fence **fences, unsigned int count, bool intr, signed long timeout);

#ifdef __cplusplus
}
#endif

static inline struct fence *fence_get(struct fence *fence)
{
	if (fence)
		kref_get(&fence->refcount);
	return fence;
}

/* A reference unless the fence is already being released (lookups under RCU). */
static inline bool fence_get_unless_zero(struct fence *fence)
{
	return atomic_inc_not_zero(&fence->refcount.refcount);
}

static inline void fence_put(struct fence *fence)
{
	if (fence)
		kref_put(&fence->refcount, fence_release);
}

/* Signalled, or found so by the producer's poll (and then signalled here). */
static inline bool fence_is_signaled(struct fence *fence)
{
	if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
		return true;
	if (fence->ops->signaled && fence->ops->signaled(fence)) {
		fence_signal(fence);
		return true;
	}
	return false;
}

static inline signed long fence_wait(struct fence *fence, bool intr)
{
	signed long ret = fence_wait_timeout(fence, intr, MAX_SCHEDULE_TIMEOUT);
	return ret < 0 ? ret : 0;
}
