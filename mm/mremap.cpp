/*
 * mremap: shrink a mapping, grow it in place, or move it. A move makes the
 * new area (or merges it into a neighbour), carries the page-table entries
 * over without copying a page, and unmaps the old range.
 */
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/mm.h>
#include <varno/bug.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/capability.h>
#include <varno/syscalls.h>
#include <varno/rwsem.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/mmu_notifier.h>
#include <varno/file.h>
#include <varno/rmap.h>
#include <varno/mm_calls.h>
#include <uapi/varno/resource.h>
#include <asm/tlbflush.h>
#include <asm/pgalloc.h>
#include <asm/uaccess.h>

namespace {

/* Entries move in steps of at most this many bytes between lock releases. */
constexpr unsigned long latency_limit = 64 * PAGE_SIZE;

unsigned long user_task_size(struct mm_struct *mm)
{
	return mm->task_size ? mm->task_size : TASK_SIZE_MAX;
}

pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none_or_clear_bad(pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none_or_clear_bad(pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	return pmd;
}

pmd_t *alloc_new_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	pud_t *pud = pud_alloc(mm, pgd, addr);
	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, addr);
}

void take_rmap_locks(struct vm_area_struct *vma)
{
	if (vma->vm_file && vma->vm_file->f_mapping)
		down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
	if (vma->anon_vma)
		anon_vma_lock_write(vma->anon_vma);
}

void drop_rmap_locks(struct vm_area_struct *vma)
{
	if (vma->anon_vma)
		anon_vma_unlock_write(vma->anon_vma);
	if (vma->vm_file && vma->vm_file->f_mapping)
		up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
}

/* Moved entries are marked soft-dirty so that user space sees the pages changed place. */
pte_t move_soft_dirty_pte(pte_t pte)
{
	if (pte_present(pte))
		return pte_mksoft_dirty(pte);
	return pte_swp_mksoft_dirty(pte);
}

void move_ptes(struct vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr,
	       unsigned long old_end, struct vm_area_struct *new_vma, pmd_t *new_pmd,
	       unsigned long new_addr, bool need_rmap_locks, bool *need_flush)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *old_ptl, *new_ptl;
	bool force_flush = false;
	const unsigned long len = old_end - old_addr;

	if (need_rmap_locks)
		take_rmap_locks(vma);

	pte_t *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
	pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
	new_ptl = pte_lockptr(mm, new_pmd);
	if (new_ptl != old_ptl)
		spin_lock_nested(new_ptl, 1);
	flush_tlb_batched_pending(mm);
	arch_enter_lazy_mmu_mode();

	for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
		if (pte_none(*old_pte))
			continue;
		pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
		/*
		 * Once the locks go, truncation or reclaim can find the page at its
		 * new address, unmap it there and free it, flushing only the new
		 * address: an entry for the old address left in some processor's
		 * TLB would then read (or, if dirty, write) a page in other use.
		 * Any moved present entry leaves the TLB before the locks do.
		 */
		if (pte_present(pte))
			force_flush = true;
		pte = move_soft_dirty_pte(pte);
		set_pte_at(mm, new_addr, new_pte, pte);
	}

	arch_leave_lazy_mmu_mode();
	if (force_flush)
		flush_tlb_mm_range(mm, old_end - len, old_end, vma->vm_flags);
	else
		*need_flush = true;
	if (new_ptl != old_ptl)
		spin_unlock(new_ptl);
	pte_unmap(new_pte - 1);
	pte_unmap_unlock(old_pte - 1, old_ptl);
	if (need_rmap_locks)
		drop_rmap_locks(vma);
}

} // namespace

extern "C" unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
					  struct vm_area_struct *new_vma, unsigned long new_addr,
					  unsigned long len, bool need_rmap_locks)
{
	const unsigned long old_end = old_addr + len;
	const unsigned long mmun_start = old_addr;
	bool need_flush = false;

	mmu_notifier_invalidate_range_start(vma->vm_mm, mmun_start, old_end);
	while (old_addr < old_end) {
		unsigned long next = (old_addr + PMD_SIZE) & PMD_MASK;
		/* Even if next overflowed, extent below stays within the range. */
		unsigned long extent = next - old_addr;
		if (extent > old_end - old_addr)
			extent = old_end - old_addr;

		pmd_t *old_pmd = get_old_pmd(vma->vm_mm, old_addr);
		if (!old_pmd) {
			old_addr += extent;
			new_addr += extent;
			continue;
		}
		pmd_t *new_pmd = alloc_new_pmd(vma->vm_mm, new_addr);
		if (!new_pmd)
			break;
		if (pte_alloc(new_vma->vm_mm, new_pmd, new_addr))
			break;

		next = (new_addr + PMD_SIZE) & PMD_MASK;
		if (extent > next - new_addr)
			extent = next - new_addr;
		if (extent > latency_limit)
			extent = latency_limit;
		move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr,
			  need_rmap_locks, &need_flush);
		old_addr += extent;
		new_addr += extent;
	}
	if (need_flush)
		flush_tlb_mm_range(vma->vm_mm, old_end - len, old_addr, vma->vm_flags);
	mmu_notifier_invalidate_range_end(vma->vm_mm, mmun_start, old_end);
	return len + old_addr - old_end;
}

namespace {

unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
		       unsigned long new_len, unsigned long new_addr, bool *locked)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long vm_flags = vma->vm_flags;
	unsigned long excess = 0;
	unsigned long hiwater_vm;
	bool split = false;
	bool need_rmap_locks;
	int err;

	/* The unmap below may split the old area in two. */
	if (mm->map_count >= sysctl_max_map_count - 3)
		return (unsigned long)-ENOMEM;

	/* The moved pages must not stay merged with other areas' pages. */
	unsigned long ksm_flags = vma->vm_flags;
	err = ksm_madvise(vma, old_addr, old_addr + old_len, MADV_UNMERGEABLE, &ksm_flags);
	if (err)
		return (unsigned long)(long)err;

	const pgoff_t new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma)
		return (unsigned long)-ENOMEM;

	const unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len,
							 need_rmap_locks);
	if (moved_len < old_len)
		err = -ENOMEM;
	else if (vma->vm_ops && vma->vm_ops->mremap)
		err = vma->vm_ops->mremap(new_vma);

	if (unlikely(err)) {
		/* Put the entries back where they were and unmap the new range instead. */
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = (unsigned long)(long)err;
	}

	/*
	 * Old length 0 (a second mapping of the area's pages) moves nothing:
	 * the old area keeps its range and its charge, and the caller charged
	 * the new one for all its pages. Otherwise the old charge now backs
	 * the new area: the unmap must not give it back.
	 */
	const bool duplicate = !old_len;
	if ((vm_flags & VM_ACCOUNT) && !duplicate) {
		vma->vm_flags &= ~VM_ACCOUNT;
		excess = vma->vm_end - vma->vm_start - old_len;
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = true;
	}

	hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));

	/* The pfns moved: the memory-type reservation goes with the new area. */
	if (unlikely(vma->vm_flags & VM_PFNMAP))
		vma->vm_flags &= ~VM_PAT;

	if (!duplicate && do_munmap(mm, old_addr, old_len) < 0) {
		vm_unacct_memory((long)(excess >> PAGE_SHIFT));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;

	if (excess) {
		vma->vm_flags |= VM_ACCOUNT;
		if (split)
			vma->vm_next->vm_flags |= VM_ACCOUNT;
	}

	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	return new_addr;
}

/*
 * Unmaps the tail [addr + new_len, addr + old_len) a shrink gives up. addr
 * is the caller's and unchecked: a tail start that wraps past the top names
 * no part of this range, and must not unmap whatever lies at the bottom.
 */
int unmap_shrunk_tail(struct mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_len)
{
	if (addr + new_len < addr)
		return -EINVAL;
	return do_munmap(mm, addr + new_len, old_len - new_len);
}

struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
				     unsigned long *charged)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);

	if (!vma || vma->vm_start > addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (vma->vm_flags & VM_HUGETLB)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	/* The range must lie within one area. */
	if (old_len > vma->vm_end - addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (new_len == old_len)
		return vma;

	const pgoff_t pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);

	if (vma->vm_flags & VM_LOCKED) {
		const unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
		if (locked > task_rlimit_cur(current, RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
	}

	if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);

	if (vma->vm_flags & VM_ACCOUNT) {
		const unsigned long extra = (new_len - old_len) >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)extra))
			return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
		*charged = extra;
	}
	return vma;
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			unsigned long new_len, bool *locked)
{
	struct mm_struct *mm = current->mm;
	unsigned long charged = 0;
	unsigned long ret;

	if (offset_in_page(new_addr))
		return (unsigned long)-EINVAL;
	if (new_len > user_task_size(mm) || new_addr > user_task_size(mm) - new_len)
		return (unsigned long)-EINVAL;
	/*
	 * The two ranges must not overlap. old_len is unchecked so far and
	 * addr + old_len may wrap: compare distances from the lower start.
	 */
	if (new_addr >= addr ? new_addr - addr < old_len : addr - new_addr < new_len)
		return (unsigned long)-EINVAL;

	ret = (unsigned long)(long)do_munmap(mm, new_addr, new_len);
	if (ret)
		return ret;

	if (old_len >= new_len) {
		ret = (unsigned long)(long)unmap_shrunk_tail(mm, addr, old_len, new_len);
		if (ret && old_len != new_len)
			return ret;
		old_len = new_len;
	}

	struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma))
		return (unsigned long)PTR_ERR(vma);

	unsigned long map_flags = MAP_FIXED;
	if (vma->vm_flags & VM_MAYSHARE)
		map_flags |= MAP_SHARED;
	ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
				vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
	if (offset_in_page(ret))
		goto out_unacct;

	ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
	if (!offset_in_page(ret))
		return ret;
out_unacct:
	vm_unacct_memory((long)charged);
	return ret;
}

/* Whether vma can grow by delta bytes at its end. */
bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	const unsigned long end = vma->vm_end + delta;

	if (end < vma->vm_end)
		return false;
	if (vma->vm_next && vma->vm_next->vm_start < end)
		return false;
	if (get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED) & ~PAGE_MASK)
		return false;
	return true;
}

} // namespace

SYSCALL_DEFINE5(mremap, unsigned long, addr, unsigned long, old_len, unsigned long, new_len,
		unsigned long, flags, unsigned long, new_addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret = (unsigned long)-EINVAL;
	unsigned long charged = 0;
	bool locked = false;

	if (flags & ~(unsigned long)(MREMAP_FIXED | MREMAP_MAYMOVE))
		return (long)ret;
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return (long)ret;
	if (offset_in_page(addr))
		return (long)ret;

	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	/* A length that rounds to zero (including one that wrapped) maps nothing. */
	if (!new_len)
		return (long)ret;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	if (flags & MREMAP_FIXED) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
		goto out;
	}

	/* Shrinking or the same size: unmap the tail. */
	if (old_len >= new_len) {
		ret = (unsigned long)(long)unmap_shrunk_tail(mm, addr, old_len, new_len);
		if (ret && old_len != new_len)
			goto out;
		ret = addr;
		goto out;
	}

	{
		struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
		if (IS_ERR(vma)) {
			ret = (unsigned long)PTR_ERR(vma);
			goto out;
		}

		/* The range ends at the area's end: try to grow the area in place. */
		if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
			const long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
			if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
				ret = (unsigned long)-ENOMEM;
				goto out;
			}
			vm_stat_account(mm, vma->vm_flags, pages);
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_vm += (unsigned long)pages;
				locked = true;
				new_addr = addr;
			}
			ret = addr;
			goto out;
		}

		ret = (unsigned long)-ENOMEM;
		if (flags & MREMAP_MAYMOVE) {
			unsigned long map_flags = 0;
			if (vma->vm_flags & VM_MAYSHARE)
				map_flags |= MAP_SHARED;
			new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
						     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
						     map_flags);
			if (offset_in_page(new_addr)) {
				ret = new_addr;
				goto out;
			}
			ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
		}
	}
out:
	if (offset_in_page(ret)) {
		vm_unacct_memory((long)charged);
		locked = false;
	}
	up_write(&mm->mmap_sem);
	if (locked && new_len > old_len)
		__mm_populate(new_addr + old_len, new_len - old_len, 1);
	return (long)ret;
}
