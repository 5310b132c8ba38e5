/*
 * What the allocator's fast paths (slub.cpp) and its debugging
 * (slub_debug.cpp) share: the object layout helpers, the slab bit lock, and
 * the entry points each file calls in the other.
 */
#pragma once
#include "slab.h"

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/preempt.h>
#include <varno/slub_def.h>

namespace slub {

constexpr int MAX_OBJS_PER_PAGE = 32767;
constexpr int DEBUG_DEFAULT_FLAGS = SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;

inline bool kmem_cache_debug(const struct kmem_cache *s) { return s->flags & SLAB_DEBUG_FLAGS; }

/* Whether a new slab's objects are marked for debugging (setup_object_debug). */
inline bool object_debug_setup(const struct kmem_cache *s)
{
	return s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_OBJECT_POISON);
}

inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node) { return s->node[node]; }

inline void *fixup_red_left(struct kmem_cache *s, void *p)
{
	if (kmem_cache_debug(s) && (s->flags & SLAB_RED_ZONE))
		p = (char *)p + s->red_left_pad;
	return p;
}

inline void *get_freepointer(struct kmem_cache *s, void *object)
{
	return *(void **)((char *)object + s->offset);
}

inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
	*(void **)((char *)object + s->offset) = fp;
}

inline int order_objects(int order, unsigned long size, int reserved)
{
	return (int)(((PAGE_SIZE << order) - reserved) / size);
}

inline int slab_page_order(struct page *page) { return compound_order(page); }

inline void slab_lock(struct page *page)
{
	preempt_disable();
	while (AtomicRef(page->flags).fetch_or(1UL << PG_locked, MemoryOrder::Acquire) & (1UL << PG_locked)) {
		preempt_enable();
		while (AtomicRef(page->flags).load(MemoryOrder::Relaxed) & (1UL << PG_locked))
			cpu_relax();
		preempt_disable();
	}
}

inline void slab_unlock(struct page *page)
{
	AtomicRef(page->flags).fetch_and(~(1UL << PG_locked), MemoryOrder::Release);
	preempt_enable();
}

/* slub.cpp */
void flush_all(struct kmem_cache *s);
/* The object layout for the cache's flags and sizes, at forced_order (or the best order when negative): 1, or 0 when no slab fits. */
int calculate_sizes(struct kmem_cache *s, int forced_order);
/* min_partial clamped to 5..10. */
void set_min_partial(struct kmem_cache *s, unsigned long min);

/* slub_debug.cpp */
void init_tracking(struct kmem_cache *s, void *object);
__printf(3, 4) void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...);
void init_object(struct kmem_cache *s, void *object, u8 val);
int slab_pad_check(struct kmem_cache *s, struct page *page);
int check_object(struct kmem_cache *s, struct page *page, void *object, u8 val);
void setup_object_debug(struct kmem_cache *s, struct page *page, void *object);
int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, unsigned long addr);
int free_debug_processing(struct kmem_cache *s, struct page *page, void *head, void *tail,
			  int bulk_cnt, unsigned long addr);

} // namespace slub
