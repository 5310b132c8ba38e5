/*
 * A user address space for in-kernel suites of the fault and pinning
 * paths: a fresh mm borrowed by the running kernel thread for the scope of
 * the object, with areas made through vm_mmap.
 */
#pragma once
#include <varno/err.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/mmu_context.h>
#include <varno/mman.h>
#include <varno/mm_fault.h>
#include <varno/uaccess.h>

namespace ktest_mm {

/* A new address space borrowed by the current (kernel) thread for the scope of the object. */
class BorrowedSpace {
public:
	BorrowedSpace() : mm_(current->mm ? nullptr : mm_alloc())
	{
		if (mm_) {
			use_mm(mm_);
			/* What exec would choose for a new program. */
			arch_pick_mmap_layout(mm_);
		}
	}
	~BorrowedSpace()
	{
		if (mm_) {
			unuse_mm(mm_);
			mmput(mm_);
		}
	}
	BorrowedSpace(const BorrowedSpace &) = delete;
	BorrowedSpace &operator=(const BorrowedSpace &) = delete;

	bool ok() const { return mm_ != nullptr; }
	struct mm_struct *mm() const { return mm_; }
	/* Fork's copy of the space (copy-on-write), or NULL. */
	struct mm_struct *fork() const { return dup_mm(current); }
	/* A new area (at addr with MAP_FIXED in flags); 0 on failure. */
	unsigned long map(unsigned long pages, unsigned long prot, unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS,
			  unsigned long addr = 0)
	{
		unsigned long a = vm_mmap(nullptr, addr, pages * PAGE_SIZE, prot, flags, 0);
		return IS_ERR_VALUE(a) ? 0 : a;
	}
	/* A new area at a chosen address, away from the others so that no two merge; 0 on failure. */
	unsigned long map_at(unsigned long addr, unsigned long pages, unsigned long prot)
	{
		return map(pages, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, addr) == addr ? addr : 0;
	}
	struct vm_area_struct *vma(unsigned long addr)
	{
		down_read(&mm_->mmap_sem);
		struct vm_area_struct *v = find_vma(mm_, addr);
		up_read(&mm_->mmap_sem);
		return v;
	}
	/* Sets or clears flags of the area at addr (a fixture for kinds of area nothing else makes yet). */
	void set_flags(unsigned long addr, unsigned long flags, bool on = true)
	{
		down_write(&mm_->mmap_sem);
		struct vm_area_struct *v = find_vma(mm_, addr);
		if (on)
			v->vm_flags |= flags;
		else
			v->vm_flags &= ~flags;
		up_write(&mm_->mmap_sem);
	}

private:
	struct mm_struct *mm_;
};

/*
 * A resident-set counter of mm with the running task's cached deltas folded
 * in first (they reach the address space only at such a fold).
 */
inline long rss_total(struct mm_struct *mm, int member)
{
	if (current->mm == mm)
		sync_mm_rss(mm);
	return atomic_long_read(&mm->rss_stat.count[member]);
}

/* A word of the borrowed space through the user-access path; -EFAULT when that faults. */
inline long read_word(unsigned long addr)
{
	unsigned long v = 0xdeadUL;

	if (get_user(v, (unsigned long __user *)addr))
		return -EFAULT;
	return (long)v;
}

inline int write_word(unsigned long addr, unsigned long v)
{
	return put_user(v, (unsigned long __user *)addr);
}

} // namespace ktest_mm
