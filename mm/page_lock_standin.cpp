/*
 * STAND-IN until the page cache exists: the page lock and LRU placement
 * the fault and unmapping code calls on single pages. The lock is the real
 * one (PG_locked, sleeping on the bit's wait queue); no LRU lists exist
 * yet, so placement only marks the new pages of locked areas mlocked.
 */
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/pagemap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/wait_bit.h>
#include <varno/vmstat.h>

extern "C" {

void lock_page(struct page *page)
{
	page = compound_head(page);
	wait_on_bit_lock(&page->flags, PG_locked, TASK_UNINTERRUPTIBLE);
}

bool trylock_page(struct page *page)
{
	page = compound_head(page);
	return !test_and_set_bit_lock(PG_locked, &page->flags);
}

void unlock_page(struct page *page)
{
	page = compound_head(page);
	clear_bit_unlock(PG_locked, &page->flags);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&page->flags, PG_locked);
}

int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	if (trylock_page(page))
		return 1;
	if (flags & FAULT_FLAG_ALLOW_RETRY) {
		/* Wait without mmap_sem, then let the fault be retried. */
		if (flags & FAULT_FLAG_RETRY_NOWAIT)
			return 0;
		up_read(&mm->mmap_sem);
		wait_on_bit(&compound_head(page)->flags, PG_locked, TASK_UNINTERRUPTIBLE);
		return 0;
	}
	lock_page(page);
	return 1;
}

/* A new page of a locked area is mlocked at once (there is no unevictable list to put it on). */
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED)
		return;
	if (!TestSetPageMlocked(page)) {
		mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
	}
}

void activate_page(struct page *page) {}

} // extern "C"
