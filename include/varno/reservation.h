/*
 * Reservation objects: the fences that guard a shared buffer, at most one
 * exclusive fence (a writer) and shared ones (readers), one per context.
 * Writers hold the object's wound/wait mutex; readers take a consistent
 * snapshot without a lock, under RCU and the sequence count.
 */
#pragma once
#include <varno/fence.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <varno/slab.h>

#ifdef __cplusplus
extern "C" {
#endif
extern struct ww_class reservation_ww_class;
/* The class and name of every reservation object's sequence count. */
extern struct lock_class_key reservation_seqcount_class;
extern const char reservation_seqcount_string[];
#ifdef __cplusplus
}
#endif

struct reservation_object_list {
	struct rcu_head rcu;
	u32 shared_count, shared_max;
	struct fence __rcu *shared[];
};

struct reservation_object {
	struct ww_mutex lock;
	seqcount_t seq; /* odd while a writer publishes */
	struct fence __rcu *fence_excl;
	struct reservation_object_list __rcu *fence;
	struct reservation_object_list *staged; /* room made by reserve, not yet in force */
};

static inline void reservation_object_init(struct reservation_object *obj)
{
	ww_mutex_init(&obj->lock);
	seqcount_init(&obj->seq);
	RCU_INIT_POINTER(obj->fence, nullptr);
	RCU_INIT_POINTER(obj->fence_excl, nullptr);
	obj->staged = nullptr;
}

static inline void reservation_object_fini(struct reservation_object *obj)
{
	fence_put(rcu_dereference_protected(obj->fence_excl, 1));
	struct reservation_object_list *list = rcu_dereference_protected(obj->fence, 1);
	if (list) {
		for (u32 i = 0; i < list->shared_count; ++i)
			fence_put(rcu_dereference_protected(list->shared[i], 1));
		kfree(list);
	}
	kfree(obj->staged);
}

/* The writer's views; the lock is held. */
static inline struct reservation_object_list *reservation_object_get_list(struct reservation_object *obj)
{
	return rcu_dereference_protected(obj->fence, 1);
}

static inline struct fence *reservation_object_get_excl(struct reservation_object *obj)
{
	return rcu_dereference_protected(obj->fence_excl, 1);
}

#ifdef __cplusplus
extern "C" {
#endif
int reservation_object_reserve_shared(struct reservation_object *obj);
void reservation_object_add_shared_fence(struct reservation_object *obj, struct fence *fence);
void reservation_object_add_excl_fence(struct reservation_object *obj, struct fence *fence);
int reservation_object_get_fences_rcu(struct reservation_object *obj, struct fence **pfence_excl,
				      unsigned int *pshared_count, struct fence ***pshared);
bool reservation_object_test_signaled_rcu(struct reservation_object *obj, bool test_all);
long reservation_object_wait_timeout_rcu(struct reservation_object *obj, bool wait_all, bool intr,
					 unsigned long timeout);
#ifdef __cplusplus
}
#endif
