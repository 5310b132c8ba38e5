/*
 * Resolving a page fault in one area: the walk to the pte, the dispatch on
 * its state, demand-zero anonymous memory (the shared zero page for reads),
 * and file faults through the area's fault operation, with fault-around
 * for reads and private copies for writes.
 *
 * Every update follows the same pattern: read the pte without a lock, do
 * what may sleep (allocate, call the area's operations), take the pte
 * table's lock and back out with 0 when the pte changed meanwhile: the
 * processor then simply faults again.
 */
#include <varno/dax.h>
#include <varno/memcontrol.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/pagemap.h>
#include <varno/writeback.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/userfaultfd_k.h>
#include <varno/spinlock_rt_inline.h>
#include <asm/paravirt.h>
#include <asm/pkeys.h>
#include <asm/cpufeature.h>
#include "memory_internal.h"
#include "rmap_internal.h"
#include "memcontrol_internal.h"
#include "lru_add_inline.h"

/* Threads without an area's address-space counters: "PF_KTHREAD". */
#define FAULT_PF_KTHREAD 0x00200000

/* Error, no page, or retry; error or no page. */
#define FAULT_DONE_MASK  (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)
#define FAULT_NOPAGE_MASK (VM_FAULT_ERROR | VM_FAULT_NOPAGE)

unsigned long fault_around_bytes = 65536;

namespace {

constexpr unsigned long PTRS_PER_PTE_TABLE = 512;

bool pmd_empty(pmd_t pmd)
{
	return !(pmd_val(pmd) & ~(pmdval_t)(_PAGE_ACCESSED | _PAGE_DIRTY));
}

/*
 * pte_offset_map_lock() and pte_unmap_unlock() with the lock's uncontended
 * turns inline: the anonymous fault takes the pte lock once per page.
 */
__always_inline pte_t *anon_pte_map_lock(struct fault_env *fe)
{
	/* The middle-level entry read once, for the table's lock and its pte. */
	const pmd_t pmd = *fe->pmd;

	fe->ptl = ptlock_ptr(pmd_page(pmd));
	pte_t *pte = (pte_t *)pmd_page_vaddr(pmd) + pte_index(fe->address);
	rt_spin_lock_inline(fe->ptl);
	return pte;
}

__always_inline void anon_pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
	rt_spin_unlock_inline(ptl);
	pte_unmap(pte);
}

gfp_t fault_gfp_mask(struct vm_area_struct *vma)
{
	/* A fault may always start I/O and enter the file system, whatever the mapping's own mask. */
	if (vma->vm_file)
		return mapping_gfp_mask(vma->vm_file->f_mapping) | __GFP_FS | __GFP_IO;
	return GFP_KERNEL;
}

int do_anonymous_page(struct fault_env *fe)
{
	struct vm_area_struct *vma = fe->vma;
	pte_t entry;

	/* A shared area without operations has lost its backing. */
	if (vma->vm_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (pmd_empty(*fe->pmd) && __pte_alloc(vma->vm_mm, fe->pmd, fe->address))
		return VM_FAULT_OOM;

	/* A read maps the shared zero page until the first write. */
	if (!(fe->flags & FAULT_FLAG_WRITE)) {
		entry = pte_mkspecial(pfn_pte(my_zero_pfn(fe->address), vma->vm_page_prot));
		fe->pte = anon_pte_map_lock(fe);
		if (!pte_none(*fe->pte))
			goto unlock;
		if (userfaultfd_missing(vma)) {
			anon_pte_unmap_unlock(fe->pte, fe->ptl);
			return handle_userfault(fe, VM_UFFD_MISSING);
		}
		goto setpte;
	}

	{
		if (unlikely(anon_vma_prepare(vma)))
			return VM_FAULT_OOM;
		struct page *page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, 0, vma, fe->address,
						    numa_node_id(), false);
		if (!page)
			return VM_FAULT_OOM;
		struct mem_cgroup *memcg;

		if (memcg::try_charge_small_page(page, vma->vm_mm, GFP_KERNEL, &memcg)) {
			put_page(page);
			return VM_FAULT_OOM;
		}
		__SetPageUptodate(page);

		entry = mk_pte(page, vma->vm_page_prot);
		if (vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(pte_mkdirty(entry));

		fe->pte = anon_pte_map_lock(fe);
		if (!pte_none(*fe->pte)) {
			anon_pte_unmap_unlock(fe->pte, fe->ptl);
			mem_cgroup_cancel_charge(page, memcg, false);
			put_page(page);
			return 0;
		}
		if (userfaultfd_missing(vma)) {
			anon_pte_unmap_unlock(fe->pte, fe->ptl);
			mem_cgroup_cancel_charge(page, memcg, false);
			put_page(page);
			return handle_userfault(fe, VM_UFFD_MISSING);
		}
		inc_mm_counter_fast(vma->vm_mm, MM_ANONPAGES);
		page_add_new_anon_rmap_small(page, vma, fe->address);
		memcg::commit_new_page(page, memcg);
		lru_cache_add_active_or_unevictable_inline(page, vma);
	}
setpte:
	set_pte_at(vma->vm_mm, fe->address, fe->pte, entry);
unlock:
	anon_pte_unmap_unlock(fe->pte, fe->ptl);
	return 0;
}

int __do_fault(struct fault_env *fe, pgoff_t pgoff, struct page *cow_page, struct page **page, void **entry)
{
	struct vm_area_struct *vma = fe->vma;
	struct vm_fault vmf = {};

	vmf.virtual_address = (void *)(fe->address & PAGE_MASK);
	vmf.pgoff = pgoff;
	vmf.flags = fe->flags;
	vmf.page = nullptr;
	vmf.gfp_mask = fault_gfp_mask(vma);
	vmf.cow_page = cow_page;

	int ret = vma->vm_ops->fault(vma, &vmf);
	if (unlikely(ret & FAULT_DONE_MASK))
		return ret;
	if (ret & VM_FAULT_DAX_LOCKED) {
		*entry = vmf.entry;
		return ret;
	}
	if (unlikely(PageHWPoison(vmf.page))) {
		if (ret & VM_FAULT_LOCKED)
			unlock_page(vmf.page);
		put_page(vmf.page);
		return VM_FAULT_HWPOISON;
	}
	if (unlikely(!(ret & VM_FAULT_LOCKED)))
		lock_page(vmf.page);
	*page = vmf.page;
	return ret;
}

/*
 * Maps the cached pages around a read fault in one pass. The window is
 * aligned to its size, clipped to the area and to the pte table holding
 * the faulting entry.
 */
int do_fault_around(struct fault_env *fe, pgoff_t start_pgoff)
{
	unsigned long address = fe->address;
	unsigned long nr_pages = fault_around_bytes >> PAGE_SHIFT;
	unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
	int ret = 0;

	fe->address = max(address & mask, fe->vma->vm_start);
	unsigned long off = ((address - fe->address) >> PAGE_SHIFT) & (PTRS_PER_PTE_TABLE - 1);
	start_pgoff -= off;

	/* Up to the end of the pte table, of the area, and of the window. */
	pgoff_t end_pgoff = start_pgoff - ((fe->address >> PAGE_SHIFT) & (PTRS_PER_PTE_TABLE - 1)) +
			    PTRS_PER_PTE_TABLE - 1;
	end_pgoff = min(end_pgoff, vma_pages_of(fe->vma) + fe->vma->vm_pgoff - 1);
	end_pgoff = min(end_pgoff, start_pgoff + nr_pages - 1);

	if (pmd_empty(*fe->pmd)) {
		fe->prealloc_pte = pte_alloc_one(fe->vma->vm_mm, fe->address);
		if (!fe->prealloc_pte)
			goto out;
	}

	fe->vma->vm_ops->map_pages(fe, start_pgoff, end_pgoff);

	/* A preallocated table that map_pages did not need. */
	if (fe->prealloc_pte) {
		pgtable_page_dtor(fe->prealloc_pte);
		__free_page(fe->prealloc_pte);
		fe->prealloc_pte = nullptr;
	}

	if (fe->pte) {
		/* Is the faulting entry among those mapped? */
		fe->pte -= (fe->address >> PAGE_SHIFT) - (address >> PAGE_SHIFT);
		if (!pte_none(*fe->pte))
			ret = VM_FAULT_NOPAGE;
		pte_unmap_unlock(fe->pte, fe->ptl);
	}
out:
	fe->address = address;
	fe->pte = nullptr;
	return ret;
}

int do_read_fault(struct fault_env *fe, pgoff_t pgoff)
{
	struct vm_area_struct *vma = fe->vma;
	struct page *fault_page = nullptr;
	int ret = 0;

	if (vma->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
		ret = do_fault_around(fe, pgoff);
		if (ret)
			return ret;
	}

	ret = __do_fault(fe, pgoff, nullptr, &fault_page, nullptr);
	if (unlikely(ret & FAULT_DONE_MASK))
		return ret;

	ret |= alloc_set_pte(fe, nullptr, fault_page);
	if (fe->pte)
		pte_unmap_unlock(fe->pte, fe->ptl);
	unlock_page(fault_page);
	if (unlikely(ret & FAULT_DONE_MASK))
		put_page(fault_page);
	return ret;
}

int do_cow_fault(struct fault_env *fe, pgoff_t pgoff)
{
	struct vm_area_struct *vma = fe->vma;
	struct page *fault_page = nullptr, *new_page;
	void *fault_entry = nullptr;
	int ret;

	if (unlikely(anon_vma_prepare(vma)))
		return VM_FAULT_OOM;
	new_page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, vma, fe->address, numa_node_id(), false);
	if (!new_page)
		return VM_FAULT_OOM;
	struct mem_cgroup *memcg;

	if (mem_cgroup_try_charge(new_page, vma->vm_mm, GFP_KERNEL, &memcg, false)) {
		put_page(new_page);
		return VM_FAULT_OOM;
	}

	ret = __do_fault(fe, pgoff, new_page, &fault_page, &fault_entry);
	if (unlikely(ret & FAULT_DONE_MASK))
		goto uncharge_out;

	if (!(ret & VM_FAULT_DAX_LOCKED))
		copy_page(page_address(new_page), page_address(fault_page));
	__SetPageUptodate(new_page);

	ret |= alloc_set_pte(fe, memcg, new_page);
	if (fe->pte)
		pte_unmap_unlock(fe->pte, fe->ptl);
	if (!(ret & VM_FAULT_DAX_LOCKED)) {
		unlock_page(fault_page);
		put_page(fault_page);
	} else {
		/* The copy is made: the direct-access entry the fault handed back locked is free again. */
		dax_unlock_mapping_entry(vma->vm_file->f_mapping, pgoff);
	}
	/* Direct-access entries come with direct access to storage. */
	if (unlikely(ret & FAULT_DONE_MASK))
		goto uncharge_out;
	return ret;
uncharge_out:
	mem_cgroup_cancel_charge(new_page, memcg, false);
	put_page(new_page);
	return ret;
}

int do_shared_fault(struct fault_env *fe, pgoff_t pgoff)
{
	struct vm_area_struct *vma = fe->vma;
	struct page *fault_page = nullptr;
	int ret, tmp;

	ret = __do_fault(fe, pgoff, nullptr, &fault_page, nullptr);
	if (unlikely(ret & FAULT_DONE_MASK))
		return ret;

	/* Tell the file its page is about to become writable. */
	if (vma->vm_ops->page_mkwrite) {
		unlock_page(fault_page);
		tmp = do_page_mkwrite(vma, fault_page, fe->address);
		if (unlikely(!tmp || (tmp & FAULT_NOPAGE_MASK))) {
			put_page(fault_page);
			return tmp;
		}
	}

	ret |= alloc_set_pte(fe, nullptr, fault_page);
	if (fe->pte)
		pte_unmap_unlock(fe->pte, fe->ptl);
	if (unlikely(ret & FAULT_DONE_MASK)) {
		unlock_page(fault_page);
		put_page(fault_page);
		return ret;
	}

	fault_dirty_shared_page(vma, fault_page);
	return ret;
}

int do_fault(struct fault_env *fe)
{
	struct vm_area_struct *vma = fe->vma;
	pgoff_t pgoff = linear_page_index(vma, fe->address);

	if (!vma->vm_ops->fault)
		return VM_FAULT_SIGBUS;
	if (!(fe->flags & FAULT_FLAG_WRITE))
		return do_read_fault(fe, pgoff);
	if (!(vma->vm_flags & VM_SHARED))
		return do_cow_fault(fe, pgoff);
	return do_shared_fault(fe, pgoff);
}

int handle_pte_fault(struct fault_env *fe)
{
	pte_t entry;

	if (unlikely(pmd_empty(*fe->pmd))) {
		fe->pte = nullptr;
	} else {
		fe->pte = pte_offset_map(fe->pmd, fe->address);
		entry = __pte(READ_ONCE(*(pteval_t *)fe->pte));
		if (pte_none(entry)) {
			pte_unmap(fe->pte);
			fe->pte = nullptr;
		}
	}

	if (!fe->pte) {
		if (!fe->vma->vm_ops)
			return do_anonymous_page(fe);
		return do_fault(fe);
	}

	if (!pte_present(entry))
		return do_swap_page(fe, entry);

	if (pte_protnone(entry) && (fe->vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
		return do_numa_page(fe, entry);

	fe->ptl = pte_lockptr(fe->vma->vm_mm, fe->pmd);
	spin_lock(fe->ptl);
	if (unlikely(!pte_same(*fe->pte, entry)))
		goto unlock;
	if (fe->flags & FAULT_FLAG_WRITE) {
		if (!pte_write(entry))
			return do_wp_page(fe, entry);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	/* Nothing changed: no flush. */
	ptep_set_access_flags(fe->vma, fe->address, fe->pte, entry, fe->flags & FAULT_FLAG_WRITE);
unlock:
	pte_unmap_unlock(fe->pte, fe->ptl);
	return 0;
}

int __handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	struct fault_env fe = {};
	struct mm_struct *mm = vma->vm_mm;

	fe.vma = vma;
	fe.address = address;
	fe.flags = flags;

	pgd_t *pgd = pgd_offset(mm, address);
	pud_t *pud = pud_alloc(mm, pgd, address);
	if (!pud)
		return VM_FAULT_OOM;
	fe.pmd = pmd_alloc(mm, pud, address);
	if (!fe.pmd)
		return VM_FAULT_OOM;
	return handle_pte_fault(&fe);
}

/* Protection keys of the task's own areas (instruction fetches are not checked). */
bool fault_pkey_denied(struct vm_area_struct *vma, unsigned int flags)
{
	return !arch_vma_access_permitted(vma, flags & FAULT_FLAG_WRITE, flags & FAULT_FLAG_INSTRUCTION,
					  flags & FAULT_FLAG_REMOTE);
}

} // namespace

extern "C" {

int alloc_set_pte(struct fault_env *fe, struct mem_cgroup *memcg, struct page *page)
{
	struct vm_area_struct *vma = fe->vma;
	bool write = fe->flags & FAULT_FLAG_WRITE;
	pte_t entry;

	if (!fe->pte) {
		if (pmd_empty(*fe->pmd) && fe->prealloc_pte) {
			spinlock_t *ptl = pmd_lockptr(vma->vm_mm, fe->pmd);

			SpinLock guard(*ptl);
			if (pmd_empty(*fe->pmd)) {
				atomic_long_add(1, &vma->vm_mm->nr_ptes);
				/* Announced like every table __pte_alloc links: a hypervisor must know it first. */
				pv_mmu_ops.alloc_pte(vma->vm_mm, page_to_pfn(fe->prealloc_pte));
				pmd_populate(vma->vm_mm, fe->pmd, fe->prealloc_pte);
				fe->prealloc_pte = nullptr;
			}
		} else if (pmd_empty(*fe->pmd) && __pte_alloc(vma->vm_mm, fe->pmd, fe->address)) {
			return VM_FAULT_OOM;
		}
		fe->pte = pte_offset_map_lock(vma->vm_mm, fe->pmd, fe->address, &fe->ptl);
	}

	/* Another fault mapped it meanwhile. */
	if (unlikely(!pte_none(*fe->pte)))
		return VM_FAULT_NOPAGE;

	entry = mk_pte(page, vma->vm_page_prot);
	if (write) {
		entry = pte_mkdirty(entry);
		if (vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(entry);
	}
	if (write && !(vma->vm_flags & VM_SHARED)) {
		inc_mm_counter_fast(vma->vm_mm, MM_ANONPAGES);
		page_add_new_anon_rmap(page, vma, fe->address, false);
		mem_cgroup_commit_charge(page, memcg, false, false);
		lru_cache_add_active_or_unevictable(page, vma);
	} else {
		inc_mm_counter_fast(vma->vm_mm, mm_counter_of_file(page));
		page_add_file_rmap(page, false);
	}
	set_pte_at(vma->vm_mm, fe->address, fe->pte, entry);
	return 0;
}

void fault_dirty_shared_page(struct vm_area_struct *vma, struct page *page)
{
	bool page_mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
	struct address_space *mapping = page->mapping;
	bool dirtied = set_page_dirty(page);

	unlock_page(page);
	/* A page the write notice dirtied was already counted there; throttle for it all the same. */
	if ((dirtied || page_mkwrite) && mapping)
		balance_dirty_pages_ratelimited(mapping);
	/* Without a write notice the file's times are updated here. */
	if (!page_mkwrite)
		file_update_time(vma->vm_file);
}

int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address)
{
	struct vm_fault vmf = {};

	vmf.virtual_address = (void *)(address & PAGE_MASK);
	vmf.pgoff = page->index;
	vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
	vmf.gfp_mask = fault_gfp_mask(vma);
	vmf.page = page;
	vmf.cow_page = nullptr;

	int ret = vma->vm_ops->page_mkwrite(vma, &vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))
		return ret;
	if (unlikely(!(ret & VM_FAULT_LOCKED))) {
		lock_page(page);
		/* Truncated meanwhile: let the fault be retried. */
		if (!page->mapping) {
			unlock_page(page);
			return 0;
		}
		ret |= VM_FAULT_LOCKED;
	}
	return ret;
}

void sync_mm_rss(struct mm_struct *mm)
{
	struct task_struct *task = current;

	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		if (task->rss_stat.count[i]) {
			add_mm_counter(mm, i, task->rss_stat.count[i]);
			task->rss_stat.count[i] = 0;
		}
	}
	task->rss_stat.events = 0;
}

int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	/* The task, read once: each read of current is a per-CPU load the compiler must repeat. */
	struct task_struct *const tsk = current;
	int ret;

	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);
	memcg::count_vm_event_of(vma->vm_mm, PGFAULT);

	/* The task's cached counters are folded into its own mm every so many faults. */
	if (unlikely(tsk->rss_stat.events++ > TASK_RSS_EVENTS_THRESH))
		sync_mm_rss(tsk->mm);

	if (fault_pkey_denied(vma, flags))
		return VM_FAULT_SIGSEGV;

	/* Only a fault from user mode may end in a group OOM: the kernel's own faults just fail. */
	if (flags & FAULT_FLAG_USER)
		tsk->memcg_may_oom = 1;
	if (unlikely(vma->vm_flags & VM_HUGETLB))
		ret = hugetlb_fault(vma->vm_mm, vma, address, flags);
	else
		ret = __handle_mm_fault(vma, address, flags);
	if (flags & FAULT_FLAG_USER) {
		tsk->memcg_may_oom = 0;
		/* The fault got its memory after all: a group OOM armed on the way is dropped. */
		if (tsk->memcg_in_oom && !(ret & VM_FAULT_OOM))
			mem_cgroup_oom_synchronize(false);
	}

	/* A kernel thread must not see an address space the OOM reaper has emptied. */
	if (unlikely((tsk->flags & FAULT_PF_KTHREAD) && !(ret & VM_FAULT_ERROR) &&
		     test_bit(MMF_UNSTABLE, &vma->vm_mm->flags))) {
		/* A retry that might not wait kept mmap_sem: only a dropped one is taken again. */
		if ((ret & VM_FAULT_RETRY) && !(flags & FAULT_FLAG_RETRY_NOWAIT))
			down_read(&vma->vm_mm->mmap_sem);
		ret = VM_FAULT_SIGBUS;
	}
	return ret;
}

} // extern "C"

namespace {

/* At most one pte table; at least one page; a power of two of pages. */
int fault_around_bytes_set(void *data, u64 val)
{
	if (val / PAGE_SIZE > PTRS_PER_PTE_TABLE)
		return -EINVAL;
	if (val > PAGE_SIZE)
		fault_around_bytes = 1UL << (63 - __builtin_clzll(val));
	else
		fault_around_bytes = PAGE_SIZE;
	return 0;
}

ssize_t fault_around_bytes_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	char buf[24];
	int len = snprintf(buf, sizeof(buf), "%llu\n", (unsigned long long)fault_around_bytes);

	if (*ppos >= len)
		return 0;
	size_t n = min((size_t)(len - *ppos), count);
	if (copy_to_user(ubuf, buf + *ppos, n))
		return -EFAULT;
	*ppos += n;
	return (ssize_t)n;
}

ssize_t fault_around_bytes_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	unsigned long long val;
	int ret = kstrtoull_from_user(ubuf, count, 0, &val);

	if (ret)
		return ret;
	ret = fault_around_bytes_set(nullptr, val);
	return ret ? ret : (ssize_t)count;
}

const struct file_operations fault_around_bytes_fops = {
	.read = fault_around_bytes_read,
	.write = fault_around_bytes_write,
};

int __init fault_around_debugfs(void)
{
	if (!debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops))
		pr_warn("Failed to create fault_around_bytes in debugfs");
	return 0;
}
late_initcall(fault_around_debugfs);

} // namespace

extern "C" int fault_around_bytes_store(u64 val)
{
	return fault_around_bytes_set(nullptr, val);
}
