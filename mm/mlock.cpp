/*
 * mlock, munlock and mlockall: locked areas (VM_LOCKED, with
 * VM_LOCKONFAULT as their pages are first touched) keep their pages
 * resident. The areas' flags and their count in locked_vm live here, as do
 * the page-level transitions: a page faulted into a locked area is marked
 * PG_mlocked and counted in its zone's NR_MLOCK; unlocking clears the mark.
 *
 * Not built yet: the page-level transitions do not move pages between LRU
 * lists: a newly marked page is not moved to the unevictable list
 * here (reclaim moves it there when it meets it: page_evictable() says no),
 * and an unmarked one is not put back on an evictable list here (munlock's
 * isolate-and-put-back phases). The marks, the zone counts and the events
 * are kept as specified.
 */
#include <varno/kernel.h>
#include <varno/errno.h>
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
#include <varno/pagemap.h>
#include <varno/mm_calls.h>
#include <uapi/varno/resource.h>
#include <asm/uaccess.h>

extern "C" {

bool can_do_mlock(void)
{
	if (task_rlimit_cur(current, RLIMIT_MEMLOCK) != 0)
		return true;
	return capable(CAP_IPC_LOCK);
}

/* A page the reverse map finds with no mapping left: it is no longer locked by anyone. */
void clear_page_mlock(struct page *page)
{
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1L);
	count_vm_event(UNEVICTABLE_PGCLEARED);
	if (PageUnevictable(page))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
}

/* A page faulted into a locked area (page locked). */
void mlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!TestSetPageMlocked(page)) {
		mod_zone_page_state(page_zone(page), NR_MLOCK, 1L);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
	}
}

/* The page leaves a locked area (page locked): the mark goes. */
unsigned int munlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!TestClearPageMlocked(page))
		return 0;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1L);
	/* Left on the list it is on (see the top of this file). */
	if (PageUnevictable(page))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
	else
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
	return 0;
}

} // extern "C"

namespace {

/* Batch of pages found under one page-table lock, unlocked after it is dropped. */
constexpr unsigned int munlock_batch = 14;

/*
 * Takes the present normal pages of one page table from start on (at most a
 * batch, not past end), each with a reference; the address after the last
 * entry looked at.
 */
unsigned long munlock_gather(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     struct page **pages, unsigned int *nr)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long table_end = pmd_addr_end(start, end);

	*nr = 0;
	pgd_t *pgd = pgd_offset(mm, start);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return table_end;
	pud_t *pud = pud_offset(pgd, start);
	if (pud_none(*pud) || pud_bad(*pud))
		return table_end;
	pmd_t *pmd = pmd_offset(pud, start);
	if (pmd_none(*pmd) || pmd_bad(*pmd))
		return table_end;

	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, start, &ptl);
	unsigned long addr = start;
	for (; addr < table_end && *nr < munlock_batch; addr += PAGE_SIZE, pte++) {
		const pte_t entry = *pte;
		if (!pte_present(entry))
			continue;
		struct page *page = vm_normal_page(vma, addr, entry);
		if (!page)
			continue;
		get_page(page);
		pages[(*nr)++] = page;
	}
	pte_unmap_unlock(pte - 1, ptl);
	return addr;
}

} // namespace

extern "C" void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct page *pages[munlock_batch];

	vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
	while (start < end) {
		unsigned int nr;
		start = munlock_gather(vma, start, end, pages, &nr);
		for (unsigned int i = 0; i < nr; i++) {
			lock_page(pages[i]);
			munlock_vma_page(pages[i]);
			unlock_page(pages[i]);
			put_page(pages[i]);
		}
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

	len = PAGE_ALIGN(len + (offset_in_page(start)));
	start &= PAGE_MASK;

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

	len = PAGE_ALIGN(len + (offset_in_page(start)));
	start &= PAGE_MASK;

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

	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)))
		return ret;
	if (!can_do_mlock())
		return -EPERM;

	const unsigned long lock_limit = task_rlimit_cur(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;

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
