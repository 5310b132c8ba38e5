/*
 * Page-cache services the address-space code uses on single pages: the
 * page lock (PG_locked, sleeping), dirtying, and placement on the LRU.
 */
#pragma once
#include <varno/types.h>

struct page;
struct mm_struct;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif
void lock_page(struct page *page);
void unlock_page(struct page *page);
/* True when the lock was free and is now held. */
bool trylock_page(struct page *page);
/*
 * Locks the page for a fault. 1 when locked; 0 when the fault may not wait
 * here (FAULT_FLAG_ALLOW_RETRY): mmap_sem has then been released unless
 * FAULT_FLAG_RETRY_NOWAIT was given.
 */
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
/* Marks the page dirty; 1 when it was clean. */
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
/* A newly mapped page joins the active (or the unevictable) LRU list. */
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma);
void activate_page(struct page *page);
#ifdef __cplusplus
}
#endif
