/*
 * ID allocators. An idr hands out small non-negative integer IDs and maps
 * each to a pointer; an ida hands out IDs alone, 960 to a 128-byte chunk.
 *
 * Both sit on 256-way layers indexed by 8-bit digits of the ID, each with a
 * bitmap of full slots so that finding the lowest free ID skips full
 * subtrees. Lookups may run under RCU; changes are serialised by the user.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/locallock.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>

#define IDR_BITS      8
#define IDR_SIZE      (1 << IDR_BITS)
#define IDR_MASK      ((1 << IDR_BITS) - 1)
#define MAX_IDR_SHIFT ((int)(sizeof(int) * 8 - 1))
#define MAX_IDR_BIT   (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
#define MAX_IDR_FREE  (MAX_IDR_LEVEL * 2)

struct idr_layer {
	int prefix; /* the ID bits above this layer's digit */
	int layer;  /* distance from the leaves */
	struct idr_layer __rcu *ary[IDR_SIZE];
	int count;
	union {
		unsigned long bitmap[IDR_SIZE / (8 * sizeof(long))];
		struct callback_head rcu_head;
	};
};

struct idr {
	struct idr_layer __rcu *hint;
	struct idr_layer __rcu *top;
	int layers;
	int cur;
	spinlock_t lock;
	int id_free_cnt;
	struct idr_layer *id_free;
};

#define IDR_INIT(name) { nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock), 0, nullptr }
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

#define IDA_CHUNK_SIZE    128
#define IDA_BITMAP_LONGS  (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS   (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
	long nr_busy;
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE);

struct ida {
	struct idr idr;
	struct ida_bitmap *free_bitmap;
};

#define IDA_INIT(name) { IDR_INIT((name).idr), nullptr }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(struct idr_layer *, idr_preload_head);
DECLARE_PER_CPU(int, idr_preload_cnt);
DECLARE_LOCAL_IRQ_LOCK(idr_lock);

void idr_init(struct idr *idp);
void idr_preload(gfp_t gfp_mask);
void idr_preload_end(void);
int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void *idr_find_slowpath(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextid);
bool idr_is_empty(struct idr *idp);
void idr_destroy(struct idr *idp);
void idr_init_cache(void);

void ida_init(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
#ifdef __cplusplus
}
#endif

/*
 * Lookup: IDs in the leaf of the last allocation are answered from the hint
 * in one step; anything else walks down from the top.
 */
static inline void *idr_find(struct idr *idr, int id)
{
	struct idr_layer *hint = rcu_dereference(idr->hint);

	if (hint && (id & ~IDR_MASK) == hint->prefix)
		return rcu_dereference(hint->ary[id & IDR_MASK]);
	return idr_find_slowpath(idr, id);
}

static inline int ida_get_new(struct ida *ida, int *p_id)
{
	return ida_get_new_above(ida, 0, p_id);
}

#define idr_for_each_entry(idp, entry, id) \
	for (id = 0; ((entry) = (__typeof__(entry))idr_get_next(idp, &(id))) != nullptr; ++id)
