/*
 * get_user_pages and friends: the page behind one user address
 * (follow_page_mask), and walks of a user range that fault missing pages
 * in through the ordinary fault path and optionally hand back referenced
 * pages.
 *
 * Callers hold the address space's mmap_sem for reading. Only the pte
 * level is locked (its split lock); the upper levels stay in place under
 * mmap_sem. A walk given a lock flag (nonblocking/locked) lets the fault
 * path drop mmap_sem: every area found before that is stale afterwards.
 */
#include <varno/gup.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <asm/pgtable.h>
#include <asm/vsyscall.h>
#include <asm/cpufeature.h>
#include <asm/pkeys.h>
#include <varno/pagemap.h>
#include <varno/swap.h>
#include <varno/lockdep.h>
#include "gup_services.h"
#include "memory_tables_internal.h"
#include "memory_internal.h"

/* A private area that may become writable: writes to it copy. */
static inline bool is_cow_mapping(unsigned long flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

static inline bool pmd_protnone_entry(pmd_t pmd)
{
	return (pmd_flags(pmd) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE;
}

static inline bool is_zero_frame(unsigned long pfn) { return pfn == zero_pfn; }


/* Nothing mapped at any level: a core dump does not fault untouched anonymous memory in. */
static struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
	if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
		return (struct page *)ERR_PTR(-EFAULT);
	return nullptr;
}

/* A raw frame without a descriptor: no reference can be taken; -EEXIST tells the walk to skip it. */
static int follow_pfn_pte(struct vm_area_struct *vma, unsigned long address, pte_t *pte, unsigned int flags)
{
	if (flags & FOLL_GET)
		return -EFAULT;
	if (flags & FOLL_TOUCH) {
		pte_t entry = *pte;

		if (flags & FOLL_WRITE)
			entry = pte_mkdirty(entry);
		entry = pte_mkyoung(entry);
		if (!pte_same(*pte, entry))
			set_pte_at(vma->vm_mm, address, pte, entry);
	}
	return -EEXIST;
}

/*
 * A write may go through a read-only pte only when a forced write has
 * already broken copy-on-write here (the pte is then our dirty private copy).
 */
static inline bool can_follow_write_pte(pte_t pte, unsigned int flags)
{
	return pte_write(pte) || ((flags & FOLL_FORCE) && (flags & FOLL_COW) && pte_dirty(pte));
}

static struct page *follow_page_pte(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
				    unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *page;
	spinlock_t *ptl;
	pte_t *ptep, pte;

retry:
	if (unlikely(pmd_bad(*pmd)))
		return no_page_table(vma, flags);

	ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	pte = *ptep;
	if (!pte_present(pte)) {
		if (!(flags & FOLL_MIGRATION) || pte_none(pte) || !is_migration_entry(pte_to_swp_entry(pte)))
			goto no_page;
		/* A page on its way elsewhere: wait, unlocked, for the entry to go and look again. */
		pte_unmap_unlock(ptep, ptl);
		migration_entry_wait(mm, pmd, address);
		goto retry;
	}
	if ((flags & FOLL_NUMA) && pte_protnone(pte))
		goto no_page;
	if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, flags)) {
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}

	page = vm_normal_page(vma, address, pte);
	if (!page) {
		/*
		 * A device-memory entry would be looked up in its device page
		 * map, whose reference the page's own would replace. No driver
		 * maps device pages into user space yet, so no such entry is
		 * ever met and that lookup is not built: no page.
		 */
		if (pte_devmap(pte) && (flags & FOLL_GET))
			goto no_page;
		if (flags & FOLL_DUMP) {
			page = (struct page *)ERR_PTR(-EFAULT);
			goto out;
		}
		if (is_zero_frame(pte_pfn(pte))) {
			page = pte_page(pte);
		} else {
			page = (struct page *)ERR_PTR(follow_pfn_pte(vma, address, ptep, flags));
			goto out;
		}
	}

	if (flags & FOLL_GET)
		get_page(compound_head(page));
	if (flags & FOLL_TOUCH) {
		if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page))
			set_page_dirty(page);
		mark_page_accessed(page);
	}
	if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED) && page->mapping) {
		/* Never wait for the page lock: a page locked elsewhere is left as it is. */
		if (trylock_page(page)) {
			lru_add_drain();
			mlock_vma_page(page);
			unlock_page(page);
		}
	}
out:
	pte_unmap_unlock(ptep, ptl);
	return page;
no_page:
	pte_unmap_unlock(ptep, ptl);
	if (!pte_none(pte))
		return nullptr;
	return no_page_table(vma, flags);
}

struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			      unsigned int *page_mask)
{
	struct mm_struct *mm = vma->vm_mm;
	pgd_t *pgd;
	pud_t *pud;
	pmd_t *pmd;

	*page_mask = 0;

	pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || unlikely(pgd_bad(*pgd)))
		return no_page_table(vma, flags);

	pud = pud_offset(pgd, address);
	if (pud_none(*pud))
		return no_page_table(vma, flags);
	if (pud_huge(*pud) && (vma->vm_flags & VM_HUGETLB)) {
		struct page *page = follow_huge_pud(mm, address, pud, (int)flags);
		return page ? page : no_page_table(vma, flags);
	}
	if (unlikely(pud_bad(*pud)))
		return no_page_table(vma, flags);

	pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return no_page_table(vma, flags);
	if (pmd_huge(*pmd) && (vma->vm_flags & VM_HUGETLB)) {
		struct page *page = follow_huge_pmd(mm, address, pmd, (int)flags);
		return page ? page : no_page_table(vma, flags);
	}
	if ((flags & FOLL_NUMA) && pmd_protnone_entry(*pmd))
		return no_page_table(vma, flags);
	return follow_page_pte(vma, address, pmd, flags);
}

/*
 * The vsyscall page is outside the area list: its page is looked up in the
 * kernel's tables (above the user range) or the process's, and its area is
 * the gate area.
 */
static int get_gate_page(struct mm_struct *mm, unsigned long address, unsigned int gup_flags,
			 struct vm_area_struct **vma, struct page **page)
{
	pgd_t *pgd;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;
	int ret = -EFAULT;

	if (gup_flags & FOLL_WRITE)
		return -EFAULT;
	if (address > TASK_SIZE_MAX)
		pgd = pgd_offset_k(address);
	else
		pgd = pgd_offset(mm, address);
	BUG_ON(pgd_none(*pgd));
	pud = pud_offset(pgd, address);
	BUG_ON(pud_none(*pud));
	pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return -EFAULT;
	pte = pte_offset_map(pmd, address);
	if (pte_none(*pte))
		goto unmap;
	if (page) {
		unsigned long pfn = pte_pfn(*pte);

		if (pte_special(*pte) || !pfn_valid(pfn)) {
			if ((gup_flags & FOLL_DUMP) || !is_zero_frame(pfn))
				goto unmap;
		}
		*page = pfn_to_page(pfn);
		get_page(*page);
	}
	if (vma)
		*vma = get_gate_vma(mm);
	ret = 0;
unmap:
	pte_unmap(pte);
	return ret;
}

/* Resolves one missing page through the fault path; 0 means look again. */
static int faultin_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address,
			unsigned int *flags, int *nonblocking)
{
	unsigned int fault_flags = 0;
	int ret;

	/* mlock only what is there: missing pages are not faulted in. */
	if ((*flags & FOLL_MLOCK) && !(*flags & FOLL_POPULATE))
		return -ENOENT;
	if (*flags & FOLL_WRITE)
		fault_flags |= FAULT_FLAG_WRITE;
	if (*flags & FOLL_REMOTE)
		fault_flags |= FAULT_FLAG_REMOTE;
	if (nonblocking)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY;
	if (*flags & FOLL_NOWAIT)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
	if (*flags & FOLL_TRIED)
		fault_flags |= FAULT_FLAG_TRIED;

	ret = handle_mm_fault(vma, address, fault_flags);
	if (ret & VM_FAULT_ERROR) {
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return (*flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
		if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
			return -EFAULT;
		BUG();
	}

	if (tsk) {
		if (ret & VM_FAULT_MAJOR)
			tsk->maj_flt++;
		else
			tsk->min_flt++;
	}

	if (ret & VM_FAULT_RETRY) {
		/*
		 * A fault that may not wait (FOLL_NOWAIT) gives up with mmap_sem
		 * still held: only a fault that dropped it clears the flag, else
		 * the locked walk would take the lock a second time and its
		 * caller never release it.
		 */
		if (nonblocking && !(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
			*nonblocking = 0;
		return -EBUSY;
	}

	/*
	 * A write fault broke copy-on-write in an area without VM_WRITE: the
	 * pte stays read-only, so the next lookup must accept our dirty copy.
	 */
	if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
		*flags |= FOLL_COW;
	return 0;
}

int gup_check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags)
{
	unsigned long vm_flags = vma->vm_flags;
	bool write = gup_flags & FOLL_WRITE;

	if (vm_flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if (write) {
		if (!(vm_flags & VM_WRITE)) {
			if (!(gup_flags & FOLL_FORCE))
				return -EFAULT;
			/* Forcing a write into a shared read-only mapping would reach its backing. */
			if (!is_cow_mapping(vm_flags))
				return -EFAULT;
		}
	} else if (!(vm_flags & VM_READ)) {
		if (!(gup_flags & FOLL_FORCE))
			return -EFAULT;
		if (!(vm_flags & VM_MAYREAD))
			return -EFAULT;
	}
	if (!arch_vma_access_permitted(vma, write, false, gup_flags & FOLL_REMOTE))
		return -EFAULT;
	return 0;
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking)
{
	struct vm_area_struct *vma = nullptr;
	unsigned int page_mask = 0;
	long i = 0;

	if (!nr_pages)
		return 0;
	if (!(gup_flags & FOLL_FORCE))
		gup_flags |= FOLL_NUMA;

	do {
		struct page *page;
		unsigned long page_increm;

		if (!vma || start >= vma->vm_end) {
			vma = find_extend_vma(mm, start);
			if (!vma && in_gate_area(mm, start)) {
				int ret = get_gate_page(mm, start & PAGE_MASK, gup_flags, &vma,
							pages ? &pages[i] : nullptr);
				if (ret)
					return i ? i : ret;
				page_mask = 0;
				goto next_page;
			}
			if (!vma || gup_check_vma_flags(vma, gup_flags))
				return i ? i : -EFAULT;
			if (vma->vm_flags & VM_HUGETLB) {
				unsigned long before = start;

				i = follow_hugetlb_page(mm, vma, pages, vmas, &start, &nr_pages, i, gup_flags);
				/* An error, or no progress (the huge page could not be faulted in): stop. */
				if (i < 0 || (start == before && nr_pages))
					return i;
				continue;
			}
		}
retry:
		if (unlikely(fatal_signal_pending(current)))
			return i ? i : -ERESTARTSYS;
		page = follow_page_mask(vma, start, gup_flags, &page_mask);
		if (!page) {
			int ret = faultin_page(tsk, vma, start, &gup_flags, nonblocking);

			switch (ret) {
			case 0:
				goto retry;
			case -EFAULT:
			case -ENOMEM:
			case -EHWPOISON:
				return i ? i : ret;
			case -EBUSY:
				return i;
			case -ENOENT:
				goto next_page;
			}
			BUG();
		} else if (PTR_ERR(page) == -EEXIST) {
			/* A raw frame: counted, nothing stored. */
			goto next_page;
		} else if (IS_ERR(page)) {
			return i ? i : PTR_ERR(page);
		}
		if (pages) {
			pages[i] = page;
			page_mask = 0;
		}
next_page:
		if (vmas) {
			vmas[i] = vma;
			page_mask = 0;
		}
		page_increm = 1 + (~(start >> PAGE_SHIFT) & page_mask);
		if (page_increm > nr_pages)
			page_increm = nr_pages;
		i += (long)page_increm;
		start += page_increm * PAGE_SIZE;
		nr_pages -= page_increm;
	} while (nr_pages);
	return i;
}

bool vma_permits_fault(struct vm_area_struct *vma, unsigned int fault_flags)
{
	bool write = fault_flags & FAULT_FLAG_WRITE;
	unsigned long vm_flags = write ? VM_WRITE : VM_READ;

	if (!(vm_flags & vma->vm_flags))
		return false;
	return arch_vma_access_permitted(vma, write, false, fault_flags & FAULT_FLAG_REMOTE);
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags, bool *unlocked)
{
	struct vm_area_struct *vma;
	int ret, major = 0;

	if (unlocked)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY;
retry:
	vma = find_extend_vma(mm, address);
	if (!vma || address < vma->vm_start)
		return -EFAULT;
	if (!vma_permits_fault(vma, fault_flags))
		return -EFAULT;

	ret = handle_mm_fault(vma, address, fault_flags);
	major |= ret & VM_FAULT_MAJOR;
	if (ret & VM_FAULT_ERROR) {
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return -EHWPOISON;
		if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
			return -EFAULT;
		BUG();
	}
	if (ret & VM_FAULT_RETRY) {
		down_read(&mm->mmap_sem);
		if (!(fault_flags & FAULT_FLAG_TRIED)) {
			*unlocked = true;
			fault_flags &= ~FAULT_FLAG_ALLOW_RETRY;
			fault_flags |= FAULT_FLAG_TRIED;
			goto retry;
		}
	}
	if (tsk) {
		if (major)
			tsk->maj_flt++;
		else
			tsk->min_flt++;
	}
	return 0;
}

/*
 * The walk with a lock flag: when a fault dropped mmap_sem, the lock is
 * taken again and the page that asked for the retry is faulted once more,
 * this time without the right to drop it.
 */
static __always_inline long __get_user_pages_locked(struct task_struct *tsk, struct mm_struct *mm,
						    unsigned long start, unsigned long nr_pages,
						    struct page **pages, struct vm_area_struct **vmas,
						    int *locked, bool notify_drop, unsigned int flags)
{
	lockdep_assert_held(&mm->mmap_sem);
	long ret, pages_done = 0;
	bool lock_dropped = false;

	if (locked) {
		/* Areas found before a dropped lock would be stale. */
		BUG_ON(vmas);
		BUG_ON(*locked != 1);
	}
	if (pages)
		flags |= FOLL_GET;

	for (;;) {
		ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
		if (!locked)
			return ret;
		/* A prefault: the fault path cannot report a retry as an error. */
		if (!pages)
			return ret;
		if (ret > 0) {
			nr_pages -= (unsigned long)ret;
			pages_done += ret;
			if (!nr_pages)
				break;
		}
		if (*locked) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		/* The lock was dropped at the page after the ones done. */
		BUG_ON(ret < 0);
		pages += ret;
		start += (unsigned long)ret << PAGE_SHIFT;

		*locked = 1;
		lock_dropped = true;
		down_read(&mm->mmap_sem);
		ret = __get_user_pages(tsk, mm, start, 1, flags | FOLL_TRIED, pages, nullptr, nullptr);
		if (ret != 1) {
			BUG_ON(ret > 1);
			if (!pages_done)
				pages_done = ret;
			break;
		}
		nr_pages--;
		pages_done++;
		if (!nr_pages)
			break;
		pages++;
		start += PAGE_SIZE;
	}
	if (notify_drop && lock_dropped && *locked) {
		/* The caller's critical section was broken: it must not assume the lock stayed. */
		up_read(&mm->mmap_sem);
		*locked = 0;
	}
	return pages_done;
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked)
{
	return __get_user_pages_locked(current, current->mm, start, nr_pages, pages, nullptr, locked, true,
				       gup_flags | FOLL_TOUCH);
}

long __get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			       unsigned long nr_pages, struct page **pages, unsigned int gup_flags)
{
	int locked = 1;
	long ret;

	/* Manual: the walk may drop the lock, and says so in locked. */
	down_read(&mm->mmap_sem);
	ret = __get_user_pages_locked(tsk, mm, start, nr_pages, pages, nullptr, &locked, false, gup_flags);
	if (locked)
		up_read(&mm->mmap_sem);
	return ret;
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	return __get_user_pages_unlocked(current, current->mm, start, nr_pages, pages, gup_flags | FOLL_TOUCH);
}

long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			   unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
			   struct vm_area_struct **vmas)
{
	return __get_user_pages_locked(tsk, mm, start, nr_pages, pages, vmas, nullptr, false,
				       gup_flags | FOLL_TOUCH | FOLL_REMOTE);
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		    struct vm_area_struct **vmas)
{
	return __get_user_pages_locked(current, current->mm, start, nr_pages, pages, vmas, nullptr, false,
				       gup_flags | FOLL_TOUCH);
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *nonblocking)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long nr_pages = (end - start) / PAGE_SIZE;
	unsigned int gup_flags;

	BUG_ON(start & ~PAGE_MASK);
	BUG_ON(end & ~PAGE_MASK);
	BUG_ON(start < vma->vm_start || end > vma->vm_end);

	gup_flags = FOLL_TOUCH | FOLL_MLOCK;
	if (!(vma->vm_flags & VM_LOCKONFAULT))
		gup_flags |= FOLL_POPULATE;
	/* Private writable memory is made writable now, so later writes take no COW fault. */
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		gup_flags |= FOLL_WRITE;
	/* Accessible areas are populated even where the permissions would refuse the access itself. */
	if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
		gup_flags |= FOLL_FORCE;
	return __get_user_pages(current, mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len, nstart, nend;
	struct vm_area_struct *vma = nullptr;
	int locked = 0;
	long ret = 0;

	for (nstart = start; nstart < end; nstart = nend) {
		/* After a dropped lock the areas are found again. */
		if (!locked) {
			locked = 1;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, nstart);
		} else if (nstart >= vma->vm_end) {
			vma = vma->vm_next;
		}
		if (!vma || vma->vm_start >= end)
			break;
		nend = end < vma->vm_end ? end : vma->vm_end;
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		ret = populate_vma_page_range(vma, nstart, nend, &locked);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		nend = nstart + (unsigned long)ret * PAGE_SIZE;
		ret = 0;
	}
	if (locked)
		up_read(&mm->mmap_sem);
	return (int)ret;
}

struct page *get_dump_page(unsigned long addr)
{
	struct vm_area_struct *vma;
	struct page *page;

	if (__get_user_pages(current, current->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &page, &vma,
			     nullptr) < 1)
		return nullptr;
	return page;
}
