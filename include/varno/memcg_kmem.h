/*
 * The switch the allocators read on every allocation before they call the
 * memory controller for kernel memory: on while some group accounts it.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/gfp.h>

struct page;

#ifdef __cplusplus
extern "C" {
#endif
extern int memcg_kmem_enabled_key;
static inline bool memcg_kmem_enabled(void) { return counter_above_zero(&memcg_kmem_enabled_key); }
/* A block of pages asked for with __GFP_ACCOUNT: charged to the task's group, 0 or -ENOMEM. */
int memcg_kmem_charge(struct page *page, gfp_t gfp, int order);
void memcg_kmem_uncharge(struct page *page, int order);
#ifdef __cplusplus
}
#endif
