/*
 * mprotect and the protection-key calls: the protection of a range changes
 * area by area (split or merged so that the range has areas of its own), a
 * private area writable for the first time is charged to the commit count,
 * and the page-table entries of the range are rewritten in place.
 */
#include <varno/perf_event.h>
#include <varno/security.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/sched.h>
#include <varno/personality.h>
#include <varno/syscalls.h>
#include <varno/rwsem.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/hugetlb.h>
#include <varno/mmu_notifier.h>
#include <varno/rmap.h>
#include <varno/swap.h>
#include <varno/pkeys.h>
#include <varno/mm_calls.h>
#include <asm/tlbflush.h>
#include <asm/fpu/xstate.h>

namespace {

/* A same-page-merged page: both low bits of its mapping word set. */
bool page_is_ksm(const struct page *page)
{
	// Compares both bits instead of testing for either, because a mapping word with just one of
	// them set is not a merged page.
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM;
}

// Rewrites the entries of one page table and returns how many it changed, migration entries
// included. change_protection flushes the TLB only if the sum of these counts is not zero.
unsigned long change_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
			       unsigned long end, pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte;
	unsigned long pages = 0;

	if (prot_numa) {
		/* Only mmap_sem for reading: the table may go while we look. */
		spinlock_t *pmdl = pmd_lock(mm, pmd);
		// Looked at again under the pmd lock, as the caller's check was made without it. The pte
		// lock is taken before the pmd lock is dropped, so the table cannot vanish in between.
		if (pmd_none(*pmd)) {
			spin_unlock(pmdl);
			return 0;
		}
		pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
		spin_unlock(pmdl);
	} else {
		pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	}

	// Reclaim may have cleared entries here and still owe their TLB flush. Such entries are empty
	// and add nothing to the count, so the flush at the end could be skipped for them.
	flush_tlb_batched_pending(mm);
	arch_enter_lazy_mmu_mode();
	do {
		pte_t oldpte = *pte;

		if (!pte_present(oldpte)) {
			if (!pte_none(oldpte) && swp_type(pte_to_swp_entry(oldpte)) == SWP_MIGRATION_WRITE) {
				/* The page must come back from migration under the new protection: read-only. */
				set_pte_at(mm, addr, pte, migration_pte_make_read(oldpte));
				pages++;
			}
			// In a do-while, continue still evaluates the condition, which is where pte and addr
			// advance.
			continue;
		}
		bool was_writable = false;
		// A NUMA hinting pass leaves alone entries without an ordinary page, merged pages, and
		// entries it has already marked.
		if (prot_numa) {
			struct page *page = vm_normal_page(vma, addr, oldpte);
			if (!page || page_is_ksm(page))
				continue;
			if (pte_protnone(oldpte))
				continue;
			// Remembered because newprot may lack the write bit; it is put back after pte_modify
			// so that hinting does not cost the page its write permission.
			was_writable = pte_write(oldpte);
		}
		// From here to the commit the entry is held out of use, so accessed and dirty bits set by
		// the hardware are not lost between read and write.
		pte_t ptent = ptep_modify_prot_start(mm, addr, pte);
		ptent = pte_modify(ptent, newprot);
		if (prot_numa && was_writable)
			ptent = pte_mkwrite(ptent);
		/* A page known dirty need not fault again to be written. */
		if (dirty_accountable && pte_dirty(ptent) &&
		    (pte_soft_dirty(ptent) || !(vma->vm_flags & VM_SOFTDIRTY)))
			ptent = pte_mkwrite(ptent);
		ptep_modify_prot_commit(mm, addr, pte, ptent);
		pages++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	arch_leave_lazy_mmu_mode();
	// The loop has already stepped past the last entry, perhaps into the next page, so pte - 1 is
	// what still lies in the mapped table.
	pte_unmap_unlock(pte - 1, ptl);
	return pages;
}

unsigned long change_pmd_range(struct vm_area_struct *vma, pud_t *pud, unsigned long addr,
			       unsigned long end, pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long pages = 0;
	unsigned long next;
	/* Announced lazily: an upper-level range without tables changes nothing. */
	bool announced = false;
	// Kept so that the end call names the same range as the start call. With 2 MB per pmd entry, a
	// range of 0 to 6 MB whose first entry is empty is announced as 2 to 6 MB in both.
	unsigned long announced_start = 0;

	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(pmd))
			continue;
		if (!announced) {
			announced = true;
			announced_start = addr;
			mmu_notifier_invalidate_range_start(mm, announced_start, end);
		}
		pages += change_pte_range(vma, pmd, addr, next, newprot, dirty_accountable, prot_numa);
	} while (pmd++, addr = next, addr != end);
	if (announced)
		mmu_notifier_invalidate_range_end(mm, announced_start, end);
	return pages;
}

unsigned long change_pud_range(struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr,
			       unsigned long end, pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long pages = 0;
	unsigned long next;

	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud))
			continue;
		pages += change_pmd_range(vma, pud, addr, next, newprot, dirty_accountable, prot_numa);
	} while (pud++, addr = next, addr != end);
	return pages;
}

/* vm_flags of a request's protection bits and key. */
unsigned long prot_vm_bits(unsigned long prot, int pkey)
{
	unsigned long bits = 0;

	if (prot & PROT_READ)
		bits |= VM_READ;
	if (prot & PROT_WRITE)
		bits |= VM_WRITE;
	if (prot & PROT_EXEC)
		bits |= VM_EXEC;
	// Key 0 and a negative key add no bits, which leaves the area with key 0.
	if (pkey > 0)
		bits |= ((unsigned long)pkey << VM_PKEY_SHIFT) & ARCH_VM_PKEY_FLAGS;
	return bits;
}

} // namespace

extern "C" {

// Walks the tables from the top level down and returns the number of entries changed. The range
// must lie inside vma, whose flags also go to the TLB flush.
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0;

	/* Huge-page areas have their own entry format and are changed by the huge-page code. */
	if (is_vm_hugetlb_page(vma))
		return hugetlb_change_protection(vma, start, end, newprot);
	// The walk tests for its end only after the first step, so an empty range would run past it.
	BUG_ON(start >= end);

	// Tells other CPUs that entries may be newer than their TLBs. The barrier makes the flag
	// visible before the first entry changes; the one after the flush keeps it from being cleared
	// early.
	atomic_set(&mm->tlb_flush_pending, 1);
	smp_mb();
	pgd_t *pgd = pgd_offset(mm, start);
	unsigned long addr = start;
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		pages += change_pud_range(vma, pgd, addr, next, newprot, dirty_accountable, prot_numa);
	} while (pgd++, addr = next, addr != end);

	if (pages)
		flush_tlb_mm_range(mm, start, end, vma->vm_flags);
	smp_mb();
	atomic_set(&mm->tlb_flush_pending, 0);
	return pages;
}

// Changes one area, or the part of it between start and end. On entry *pprev is the area before
// start; on success it is the area that now covers the range, from which the caller goes on.
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long oldflags = vma->vm_flags;
	const long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	int error;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}

	if (newflags & VM_WRITE) {
		// Refuses only if the new flags break a limit that the old ones kept, so a process already
		// over its limit can still change protection.
		if (!may_expand_vm(mm, newflags, (unsigned long)nrpages) &&
		    may_expand_vm(mm, oldflags, (unsigned long)nrpages))
			return -ENOMEM;
		/* A private area writable for the first time needs its pages committed. */
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			charged = (unsigned long)nrpages;
			if (security_vm_enough_memory_mm(mm, (long)charged))
				return -ENOMEM;
			// Set before the merge attempt so that the flags compared with the neighbours are the
			// final ones, and so that unmapping gives the charge back.
			newflags |= VM_ACCOUNT;
		}
	}

	// File offset of start in pages: an area at 0x1000 with vm_pgoff 5 and start 0x3000 gives 5 +
	// 2 = 7.
	const pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff,
			   vma->vm_policy, vma->vm_userfaultfd_ctx);
	if (*pprev) {
		// The old vma may have been absorbed and freed by the merge, so only the returned area is
		// used from here on.
		vma = *pprev;
	} else {
		*pprev = vma;
		// The last argument of split_vma decides which side becomes the new area: 1 the lower, 0
		// the upper. Either way vma remains the piece inside the range. If the second split fails,
		// the first one stays, with flags unchanged on both pieces.
		if (start != vma->vm_start) {
			error = split_vma(mm, vma, start, 1);
			if (error)
				goto fail;
		}
		if (end != vma->vm_end) {
			error = split_vma(mm, vma, end, 0);
			if (error)
				goto fail;
		}
	}

	{
		const pgprot_t old_page_prot = vma->vm_page_prot;
		// The order matters: the write-notify check needs the new flags together with the old page
		// protection, which vma_set_page_prot then replaces.
		vma->vm_flags = newflags;
		const int dirty_accountable = vma_wants_writenotify(vma, old_page_prot);
		vma_set_page_prot(vma);
		change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
	}

	/* A locked private area: break its copy-on-write sharing now rather than in later faults. */
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		populate_vma_page_range(vma, start, end, nullptr);

	// Moves the pages from the counters of the old flags to those of the new; the total does not
	// change.
	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	perf_event_mmap(vma);
	return 0;

fail:
	// Reached only from a failed split, before any flags changed; charged is 0 if nothing was
	// committed.
	vm_unacct_memory((long)charged);
	return error;
}

} // extern "C"

// Works through the range one area at a time with mmap_sem held for writing. An error part way
// leaves the areas already handled with their new protection. A pkey of -1 means that no key was
// requested.
static int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
{
	struct mm_struct *mm = current->mm;
	const bool rier = (current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	struct vm_area_struct *vma, *prev;
	int error;

	prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	// A length of 1 becomes one page. One close to the maximum wraps to 0, which the end <= start
	// test then turns into -ENOMEM.
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(unsigned long)(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;
	const unsigned long reqprot = prot;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	error = -EINVAL;
	// Tested under mmap_sem, which pkey_alloc and pkey_free also take for writing, so the key
	// cannot be freed before it is applied.
	if (pkey != -1 && (pkey <= 0 || !arch_pkeys_enabled() || !mm_pkey_is_allocated(mm, pkey)))
		goto out;

	vma = find_vma(mm, start);
	error = -ENOMEM;
	if (!vma)
		goto out;
	prev = vma->vm_prev;
	if (grows & PROT_GROWSDOWN) {
		if (vma->vm_start >= end)
			goto out;
		// The range now begins where the area does: for an area from 0x3000 to 0x9000, a start of
		// 0x5000 becomes 0x3000.
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		if (grows & PROT_GROWSUP) {
			error = -EINVAL;
			goto out;
		}
	}
	// With start inside the area, its own lower part will be what precedes the range.
	if (start > vma->vm_start)
		prev = vma;

	for (unsigned long nstart = start;;) {
		// Begun afresh from reqprot for each area, because the implied exec bit is added only
		// where the area may be executable.
		unsigned long vma_prot = reqprot;
		if (rier && (vma->vm_flags & VM_MAYEXEC))
			vma_prot |= PROT_EXEC;

		const int new_vma_pkey = arch_override_mprotect_pkey(vma, (int)vma_prot, pkey);
		const unsigned long newflags = prot_vm_bits(vma_prot, new_vma_pkey) |
					       (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC | ARCH_VM_PKEY_FLAGS));

		/* Each granted bit needs its may-bit, four places higher. */
		if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
			// For example, flags 0x13 (read, write, may-read) shifted give 0x1, which leaves
			// write, 0x2, without its may-bit.
			error = -EACCES;
			goto out;
		}

		error = security_file_mprotect(vma, reqprot, vma_prot);
		if (error)
			goto out;

		const unsigned long tmp = min(vma->vm_end, end);
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		// A merge can take in a following area that already had the new flags, so the walk resumes
		// after the merged area.
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			goto out;

		// Taken from prev because vma may be gone after a merge. A hole before end stops the walk
		// with -ENOMEM.
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_sem);
	return error;
}

SYSCALL_DEFINE3(mprotect, unsigned long, start, size_t, len, unsigned long, prot)
{
	return do_mprotect_pkey(start, len, prot, -1);
}

SYSCALL_DEFINE4(pkey_mprotect, unsigned long, start, size_t, len, unsigned long, prot, int, pkey)
{
	return do_mprotect_pkey(start, len, prot, pkey);
}

SYSCALL_DEFINE2(pkey_alloc, unsigned long, flags, unsigned long, init_val)
{
	struct mm_struct *mm = current->mm;

	if (flags)
		return -EINVAL;
	if (!arch_pkeys_supported_flags(init_val))
		return -EINVAL;

	RwSemWriteGuard guard(mm->mmap_sem);
	int pkey = mm_pkey_alloc(mm);
	long ret = -ENOSPC;
	if (pkey != -1) {
		// Sets the initial access rights for the calling thread; if that fails, the key just
		// allocated is released and the error returned.
		ret = arch_set_user_pkey_access(current, pkey, init_val);
		if (ret)
			mm_pkey_free(mm, pkey);
		else
			ret = pkey;
	}
	return ret;
}

SYSCALL_DEFINE1(pkey_free, int, pkey)
{
	struct mm_struct *mm = current->mm;

	RwSemWriteGuard guard(mm->mmap_sem);
	// Gives back the key number only; areas that still carry it are not looked up or changed here.
	const int ret = arch_pkeys_enabled() ? mm_pkey_free(mm, pkey) : -EINVAL;
	return ret;
}
