/*
 * mlock, munlock and mlockall: locked areas (VM_LOCKED, with
 * VM_LOCKONFAULT as their pages are first touched) keep their pages
 * resident. The areas' flags and their count in locked_vm live here, as do
 * the page-level transitions: a page faulted into a locked area is marked
 * PG_mlocked, counted in its zone's NR_MLOCK and moved to the unevictable
 * list, out of reclaim's reach; unlocking clears the mark and returns the
 * page to the list its state now selects (another locked area may still
 * hold it there).
 */
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/capability.h>
#include <varno/spinlock.h>
#include <varno/syscalls.h>
#include <varno/rwsem.h>
#include <varno/vmstat.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/mm_inline.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/gup.h>
#include <varno/rmap.h>
#include <varno/swap.h>
#include <varno/vmscan.h>
#include <varno/rcutree.h>
#include <varno/mm_calls.h>
#include <uapi/varno/resource.h>
#include <asm/uaccess.h>

namespace {

/*
 * Under the node's lru_lock: takes a listed page off its list. With
 * getpage the isolation takes a reference of its own; without, the
 * caller's reference becomes the isolation's.
 */
bool munlock_isolate_lru_page(struct page *page, bool getpage)
{
	if (!PageLRU(page))
		return false;
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, page_pgdat(page));
	if (getpage)
		get_page(page);
	ClearPageLRU(page);
	del_page_from_lru_list(page, lruvec, page_lru(page));
	return true;
}

/* A page that lost its mark while off every list (reclaim or migration holds it). */
void munlock_isolation_failed(struct page *page)
{
	if (PageUnevictable(page))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
	else
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
}

/*
 * An isolated page whose mark is gone (page locked): a page mapped more
 * than once may still be held by another locked area, which the reverse
 * map finds and marks again. Either way the page goes back on the list its
 * state now selects, and the isolation reference with it.
 */
void munlock_isolated_page(struct page *page)
{
	int ret = SWAP_AGAIN;

	if (page_mapcount(page) > 1)
		ret = try_to_munlock(page);
	if (ret != SWAP_MLOCK)
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
	putback_lru_page(page);
}

} // namespace

extern "C" {

bool can_do_mlock(void)
{
	if (task_rlimit_cur(current, RLIMIT_MEMLOCK) != 0)
		return true;
	return capable(CAP_IPC_LOCK);
}

/*
 * The last mapping of a page went: no area locks it any more. It goes back
 * to an evictable list unless reclaim holds it (and puts it back itself).
 */
void clear_page_mlock(struct page *page)
{
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1L);
	count_vm_event(UNEVICTABLE_PGCLEARED);
	if (!isolate_lru_page(page))
		putback_lru_page(page);
	else if (PageUnevictable(page))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
}

/*
 * A page faulted into a locked area (page locked): marked, counted, and
 * moved to the unevictable list. A page on no list is left: whoever holds
 * it puts it back, and the list is chosen from the mark then.
 */
void mlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (TestSetPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, 1L);
	count_vm_event(UNEVICTABLE_PGMLOCKED);
	if (!isolate_lru_page(page))
		putback_lru_page(page);
}

/* The page leaves a locked area (page locked): the mark goes, and the page leaves the unevictable list. */
unsigned int munlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	struct pglist_data *pgdat = page_pgdat(page);
	bool isolated;
	{
		SpinLockIrqSave guard(pgdat->lru_lock);
		if (!TestClearPageMlocked(page))
			return 0;
		mod_zone_page_state(page_zone(page), NR_MLOCK, -1L);
		isolated = munlock_isolate_lru_page(page, true);
		if (!isolated)
			munlock_isolation_failed(page);
	}
	if (isolated)
		munlock_isolated_page(page);
	return 0;
}

} // extern "C"

namespace {

/*
 * After the first page at addr: the following present normal pages of the
 * same page table (not past end) in zone, each with a reference, added to
 * pvec until an entry does not qualify or the batch is full. Returns the
 * address after the last page taken.
 */
unsigned long munlock_pagevec_fill(struct pagevec *pvec, struct vm_area_struct *vma, struct zone *zone,
				   unsigned long addr, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long table_end = pmd_addr_end(addr, end);
	unsigned long next = addr + PAGE_SIZE;

	if (next >= table_end)
		return next;
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return next;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud) || pud_bad(*pud))
		return next;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd) || pmd_bad(*pmd))
		return next;

	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	for (pte_t *p = pte + 1; next < table_end; next += PAGE_SIZE, p++) {
		const pte_t entry = *p;
		if (!pte_present(entry))
			break;
		struct page *page = vm_normal_page(vma, next, entry);
		if (!page || page_zone(page) != zone)
			break;
		get_page(page);
		if (!pagevec_add(pvec, page)) {
			next += PAGE_SIZE;
			break;
		}
	}
	pte_unmap_unlock(pte, ptl);
	return next;
}

/* Fast put-back: a page mapped only by the area being unlocked, now evictable, needs no reverse-map walk. */
bool munlock_putback_fast_prepare(struct page *page, struct pagevec *pvec, int *pgrescued)
{
	if (page_mapcount(page) > 1 || !page_evictable(page))
		return false;
	pagevec_add(pvec, page);
	if (PageUnevictable(page)) {
		ClearPageUnevictable(page);
		(*pgrescued)++;
	}
	unlock_page(page);
	return true;
}

/*
 * Unlocks a batch of pages of one zone, each with a lookup reference: the
 * marks are cleared and the listed pages isolated under one lru_lock, then
 * each page goes back to the list its state selects, the simple ones in
 * one batch.
 */
void munlock_pagevec(struct pagevec *pvec, struct zone *zone)
{
	const unsigned int nr = pagevec_count(pvec);
	long delta_munlocked = -(long)nr;
	struct pagevec putback;
	int pgrescued = 0;

	pagevec_init(&putback, 0);
	{
		SpinLockIrq guard(zone->zone_pgdat->lru_lock);
		for (unsigned int i = 0; i < nr; i++) {
			struct page *page = pvec->pages[i];

			if (TestClearPageMlocked(page)) {
				/* The lookup reference becomes the isolation's. */
				if (munlock_isolate_lru_page(page, false))
					continue;
				munlock_isolation_failed(page);
			} else {
				delta_munlocked++;
			}
			pagevec_add(&putback, page);
			pvec->pages[i] = nullptr;
		}
		mod_zone_page_state(zone, NR_MLOCK, delta_munlocked);
	}
	/* Pages left where they were: only their lookup references go. */
	pagevec_release(&putback);

	for (unsigned int i = 0; i < nr; i++) {
		struct page *page = pvec->pages[i];
		if (!page)
			continue;
		lock_page(page);
		if (!munlock_putback_fast_prepare(page, &putback, &pgrescued)) {
			get_page(page); /* for putback_lru_page */
			munlock_isolated_page(page);
			unlock_page(page);
			put_page(page); /* the lookup reference */
		}
	}

	if (pagevec_count(&putback)) {
		count_vm_events(UNEVICTABLE_PGMUNLOCKED, pagevec_count(&putback));
		__pagevec_lru_add(&putback);
		count_vm_events(UNEVICTABLE_PGRESCUED, (unsigned long)pgrescued);
	}
}

} // namespace

extern "C" void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
	while (start < end) {
		unsigned int page_mask;
		/* No zero page: it is never marked. */
		struct page *page = follow_page_mask(vma, start, FOLL_GET | FOLL_DUMP, &page_mask);
		if (IS_ERR_OR_NULL(page)) {
			start += PAGE_SIZE;
			continue;
		}
		struct pagevec pvec;
		pagevec_init(&pvec, 0);
		pagevec_add(&pvec, page);
		struct zone *zone = page_zone(page);
		start = munlock_pagevec_fill(&pvec, vma, zone, start, end);
		munlock_pagevec(&pvec, zone);
	}
}

extern "C" int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			   unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long old_flags = vma->vm_flags;
	int ret = 0;

	/*
	 * Special and huge-page areas are never marked locked, never counted. (The
	 * vsyscall gate area is not on the mm's list, so no walk here meets it.)
	 */
	if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL) || (vma->vm_flags & VM_HUGETLB)) {
		*prev = vma;
		return 0;
	}

	const pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff,
			  vma->vm_policy, vma->vm_userfaultfd_ctx);
	if (*prev) {
		vma = *prev;
	} else {
		*prev = vma;
		if (start != vma->vm_start) {
			ret = split_vma(mm, vma, start, 1);
			if (ret)
				return ret;
		}
		if (end != vma->vm_end) {
			ret = split_vma(mm, vma, end, 0);
			if (ret)
				return ret;
		}
	}

	const unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
	if (newflags & VM_LOCKED) {
		/* The range's own old flags: a merge may have given it a neighbour already locked. */
		if (!(old_flags & VM_LOCKED))
			mm->locked_vm += nr_pages;
		/* mmap_sem is held for writing: the flags change in place. */
		vma->vm_flags = newflags;
	} else {
		mm->locked_vm -= nr_pages;
		munlock_vma_pages_range(vma, start, end);
	}
	return 0;
}

namespace {

int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;

	const unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;

	prev = vma->vm_prev;
	if (start > vma->vm_start)
		prev = vma;

	for (unsigned long nstart = start;;) {
		const unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | flags;
		unsigned long tmp = min(vma->vm_end, end);
		int error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			return error;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			return 0;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart)
			return -ENOMEM;
	}
}

/*
 * The whole pages covering [*start, *start + *len): start rounded down, the
 * length rounded up. False when the rounded length does not fit in a size:
 * such a range cannot exist, and the wrapped sum would name a small range or
 * none at all.
 */
bool page_range(unsigned long *start, size_t *len)
{
	size_t rounded;

	if (__builtin_add_overflow(*len, offset_in_page(*start) + PAGE_SIZE - 1, &rounded))
		return false;
	*len = rounded & PAGE_MASK;
	*start &= PAGE_MASK;
	return true;
}

/* Pages of [start, start + len) that lie in areas already locked (and so already in locked_vm). */
unsigned long count_mm_mlocked_page_nr(struct mm_struct *mm, unsigned long start, size_t len)
{
	const unsigned long end = start + len;
	unsigned long count = 0;

	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end;
	     vma = vma->vm_next) {
		if (!(vma->vm_flags & VM_LOCKED))
			continue;
		const unsigned long s = max(vma->vm_start, start);
		const unsigned long e = min(vma->vm_end, end);
		count += (e - s) >> PAGE_SHIFT;
	}
	return count;
}

long do_mlock(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	int error;

	if (!can_do_mlock())
		return -EPERM;
	/* Pages still in the per-CPU batches are on no list yet, and could not be moved. */
	lru_add_drain_all();

	if (!page_range(&start, &len))
		return -EINVAL;

	const unsigned long lock_limit = task_rlimit_cur(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	unsigned long locked = len >> PAGE_SHIFT;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	locked += mm->locked_vm;
	/* Pages already locked count once: only the new ones must fit the limit. */
	if (locked > lock_limit && !capable(CAP_IPC_LOCK))
		locked -= count_mm_mlocked_page_nr(mm, start, len);

	if (locked <= lock_limit || capable(CAP_IPC_LOCK))
		error = apply_vma_lock_flags(start, len, flags);
	else
		error = -ENOMEM;

	up_write(&mm->mmap_sem);
	if (error)
		return error;

	error = __mm_populate(start, len, 0);
	if (error == -EFAULT)
		return -ENOMEM;
	if (error == -ENOMEM)
		return -EAGAIN;
	return error;
}

int apply_mlockall_flags(int flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long to_add = 0;

	mm->def_flags &= VM_LOCKED_CLEAR_MASK;
	if (flags & MCL_FUTURE) {
		mm->def_flags |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			mm->def_flags |= VM_LOCKONFAULT;
		if (!(flags & MCL_CURRENT))
			return 0;
	}

	if (flags & MCL_CURRENT) {
		to_add |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			to_add |= VM_LOCKONFAULT;
	}

	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
		const unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
		/* Errors are ignored: every area gets its chance. */
		mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
		/* A long walk under mmap_sem must not hold up grace periods. */
		rcu_all_qs();
	}
	return 0;
}

} // namespace

SYSCALL_DEFINE2(mlock, unsigned long, start, size_t, len)
{
	return do_mlock(start, len, VM_LOCKED);
}

SYSCALL_DEFINE3(mlock2, unsigned long, start, size_t, len, int, flags)
{
	unsigned long vm_flags = VM_LOCKED;

	if (flags & ~MLOCK_ONFAULT)
		return -EINVAL;
	if (flags & MLOCK_ONFAULT)
		vm_flags |= VM_LOCKONFAULT;
	return do_mlock(start, len, vm_flags);
}

SYSCALL_DEFINE2(munlock, unsigned long, start, size_t, len)
{
	struct mm_struct *mm = current->mm;

	if (!page_range(&start, &len))
		return -EINVAL;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	const int ret = apply_vma_lock_flags(start, len, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

SYSCALL_DEFINE1(mlockall, int, flags)
{
	struct mm_struct *mm = current->mm;
	long ret = -EINVAL;

	/* On-fault locking qualifies the others; alone it would unlock every area. */
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
		return ret;
	if (!can_do_mlock())
		return -EPERM;

	const unsigned long lock_limit = task_rlimit_cur(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (flags & MCL_CURRENT)
		lru_add_drain_all();

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	ret = -ENOMEM;
	if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
		ret = apply_mlockall_flags(flags);
	up_write(&mm->mmap_sem);
	if (!ret && (flags & MCL_CURRENT))
		__mm_populate(0, mm->task_size ? mm->task_size : TASK_SIZE_MAX, 1);
	return ret;
}

SYSCALL_DEFINE0(munlockall)
{
	struct mm_struct *mm = current->mm;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	const int ret = apply_mlockall_flags(0);
	up_write(&mm->mmap_sem);
	return ret;
}

/*
 * Shared-memory segments locked by a user are charged to the user's
 * RLIMIT_MEMLOCK across all its processes.
 */
static DEFINE_SPINLOCK(shmlock_user_lock);

extern "C" int user_shm_lock(size_t size, struct user_struct *user)
{
	const unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	const unsigned long lock_limit = task_rlimit_cur(current, RLIMIT_MEMLOCK);
	int allowed = 0;

	SpinLock guard(shmlock_user_lock);
	if (lock_limit == RLIM_INFINITY || locked + user->locked_shm <= (lock_limit >> PAGE_SHIFT) ||
	    capable(CAP_IPC_LOCK)) {
		get_uid(user);
		user->locked_shm += locked;
		allowed = 1;
	}
	return allowed;
}

extern "C" void user_shm_unlock(size_t size, struct user_struct *user)
{
	spin_lock(&shmlock_user_lock);
	user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	spin_unlock(&shmlock_user_lock);
	free_uid(user);
}
