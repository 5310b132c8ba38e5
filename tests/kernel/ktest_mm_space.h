/*
 * A user address space for in-kernel suites: a fresh mm borrowed by the
 * running kernel thread, with the user address limit, so that mappings made
 * through the system calls are touched with get_user/put_user and every
 * fault takes the real path. Areas are looked up under mmap_sem; pages and
 * slab are measured (after draining the per-CPU lists and RCU) so that
 * leaks show.
 */
#pragma once
#include <varno/pagemap.h>
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/mmu_context.h>
#include <varno/preempt.h>
#include <varno/sched/task.h>
#include <asm/mmu_context.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <varno/delay.h>
#include <varno/mmzone.h>
#include <varno/cpumask.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/gup.h>
#include <asm/pgtable.h>

namespace ktest_mm {

constexpr unsigned long P = PAGE_SIZE;
/* Fixed mappings go here: far from where the layout places mappings of its own choice. */
constexpr unsigned long BASE = 0x200000000UL;

/*
 * With more than one processor, another processor's kernel thread may keep
 * a finished space loaded lazily for an unbounded time (and with it the
 * structure and its top-level table): exact page counts hold on one only.
 */
inline bool usage_exact() { return num_online_cpus() == 1; }

struct Usage {
	unsigned long free_pages;
	unsigned long slab_pages;
	bool operator==(const Usage &o) const { return free_pages == o.free_pages && slab_pages == o.slab_pages; }
};

/* A zone counter over all zones, each processor's pending differential included. */
inline unsigned long zone_stat_sum(enum zone_stat_item item)
{
	unsigned long sum = 0;
	struct zone *zone;

	for_each_populated_zone(zone)
		sum += zone_page_state_snapshot(zone, item);
	return sum;
}

inline Usage measure_once()
{
	rcu_barrier();
	rcu_barrier();
	lru_add_drain_all();
	drain_all_pages(nullptr);
	return { zone_stat_sum(NR_FREE_PAGES), zone_stat_sum(NR_SLAB_UNRECLAIMABLE) };
}

/*
 * The counts once they hold still: pages a background thread or an earlier
 * case's deferred work holds for a moment (a worker's stack, a buffer freed
 * from a work item) are back by then.
 */
inline Usage measure()
{
	Usage prev = measure_once();
	for (int i = 0; i < 50; i++) {
		msleep(10);
		const Usage now = measure_once();
		if (now == prev)
			break;
		prev = now;
	}
	return prev;
}

/*
 * The page mapped at addr in mm, with a reference (the caller puts it), or
 * NULL where none is; its entry is left as it is (not made young).
 */
inline struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	struct page *page = nullptr;
	if (vma && vma->vm_start <= addr) {
		page = follow_page(vma, addr, FOLL_GET);
		if (IS_ERR(page))
			page = nullptr;
	}
	up_read(&mm->mmap_sem);
	return page;
}

/* One area as seen under mmap_sem. */
struct Area {
	bool found;
	unsigned long start, end, flags;
};

class [[nodiscard]] Space {
public:
	Space() : mm_(mm_alloc()), old_fs_(get_fs())
	{
		if (!mm_)
			return;
		mm_->task_size = TASK_SIZE_MAX;
		arch_pick_mmap_layout(mm_);
		use_mm(mm_);
		set_fs(USER_DS);
	}
	~Space()
	{
		if (!mm_)
			return;
		set_fs(old_fs_);
		unuse_mm(mm_);
		mmput(mm_);
		drop_lazy_mm();
	}
	Space(const Space &) = delete;
	Space &operator=(const Space &) = delete;

	bool ok() const { return mm_ != nullptr; }
	struct mm_struct *mm() const { return mm_; }

	/* A private anonymous mapping at addr exactly (addr 0: where the layout puts it). */
	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot,
			  unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS) const
	{
		return vm_mmap(nullptr, addr, len, prot, flags | (addr ? MAP_FIXED : 0), 0);
	}

	/* The area containing addr (found false when addr lies in no area). */
	Area area(unsigned long addr) const
	{
		down_read(&mm_->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm_, addr);
		Area a = { false, 0, 0, 0 };
		if (vma && vma->vm_start <= addr)
			a = { true, vma->vm_start, vma->vm_end, vma->vm_flags };
		up_read(&mm_->mmap_sem);
		return a;
	}

	/* Sets and clears flags of the area at addr: a fixture for areas the calls cannot make here. */
	void set_area_flags(unsigned long addr, unsigned long set, unsigned long clear) const
	{
		down_write(&mm_->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm_, addr);
		if (vma && vma->vm_start <= addr)
			vma->vm_flags = (vma->vm_flags & ~clear) | set;
		up_write(&mm_->mmap_sem);
	}

	int map_count() const { return mm_->map_count; }

	/* The page-table entry of addr (0 when there is none). */
	pteval_t pte_of(unsigned long addr) const
	{
		pgd_t *pgd = pgd_offset(mm_, addr);
		if (pgd_none(*pgd))
			return 0;
		pud_t *pud = pud_offset(pgd, addr);
		if (pud_none(*pud) || pud_large(*pud))
			return 0;
		pmd_t *pmd = pmd_offset(pud, addr);
		if (pmd_none(*pmd) || pmd_large(*pmd))
			return 0;
		return pte_val(*pte_offset_kernel(pmd, addr));
	}

	static int poke(unsigned long addr, u8 v) { return put_user(v, (u8 __user *)addr); }
	/* The byte at addr, or -1 when reading it faults. */
	static int peek(unsigned long addr)
	{
		u8 v;
		if (get_user(v, (const u8 __user *)addr))
			return -1;
		return v;
	}

private:
	/*
	 * unuse_mm leaves the space loaded lazily until the next switch: go to
	 * the kernel's own now, so that the structure and its top-level table
	 * are freed here and not whenever another task happens to run.
	 */
	static void drop_lazy_mm()
	{
		struct task_struct *tsk = current;

		task_lock(tsk);
		preempt_disable();
		struct mm_struct *lazy = tsk->active_mm;
		if (lazy != &init_mm) {
			mmgrab(&init_mm);
			tsk->active_mm = &init_mm;
			switch_mm(lazy, &init_mm, tsk);
		}
		preempt_enable();
		task_unlock(tsk);
		if (lazy != &init_mm)
			mmdrop(lazy);
	}

	struct mm_struct *mm_;
	mm_segment_t old_fs_;
};

} // namespace ktest_mm
