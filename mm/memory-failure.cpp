/*
 * Hardware memory errors. memory_failure marks a corrupted frame poisoned,
 * works out from the page's state what it is used for, takes it out of every
 * use it can recover from (page cache, swap cache, LRU, process mappings),
 * signals or kills the processes that mapped it and reports the outcome.
 * Errors reported where sleeping is not allowed go through a small ring per
 * processor and are handled by a work item on that processor.
 */
#include <varno/hwpoison.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/ksm.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/shrinker.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/sysctl.h>
#include <varno/vmscan.h>
#include <varno/workqueue.h>
#include <varno/trace_events_ras.h>
#include "rmap_internal.h"

// memory_failure works in fixed stages: set the poison bit, pin the page, lock its head, recheck
// what could have changed before the lock, unmap the page, then run the action of the first row in
// error_states that matches its flags. The unmapping stage lists the affected tasks while the
// mappings still exist and signals them once the outcome is known. The poison bit decides which
// report owns the page; num_poisoned_pages goes up right after it is set and down again on some
// early exits. memory_failure_queue only stores a request, and the work item later runs the same
// stages where sleeping is allowed.
int sysctl_memory_failure_early_kill;
/* Pages taken out of use for memory errors (hard or soft); /proc/meminfo shows it. */
atomic_long_t num_poisoned_pages;
// With 0, memory_failure panics before it looks at the page.
int sysctl_memory_failure_recovery = 1;

u32 hwpoison_filter_enable;
// ~0U leaves that half of the device number uncompared. With both at ~0U the device test is off,
// and pages without a file pass it too.
u32 hwpoison_filter_dev_major = ~0U;
u32 hwpoison_filter_dev_minor = ~0U;
// Zero turns the flags test off. Otherwise a bit set in the value but not in the mask can never
// match, so such a pair rejects every page.
u64 hwpoison_filter_flags_mask;
u64 hwpoison_filter_flags_value;
u64 hwpoison_filter_memcg;
EXPORT_SYMBOL_GPL(hwpoison_filter_enable);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_major);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_minor);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_mask);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_value);
EXPORT_SYMBOL_GPL(hwpoison_filter_memcg);

#define MF_PREFIX "Memory failure: "

// This table and the next are indexed by enum value. A new result or page type needs its string
// here, or action_result would print from an empty slot or past the end.
static const char *const action_name[] = {
	[MF_IGNORED] = "Ignored",
	[MF_FAILED] = "Failed",
	[MF_DELAYED] = "Delayed",
	[MF_RECOVERED] = "Recovered",
};

static const char *const action_page_types[] = {
	[MF_MSG_KERNEL] = "reserved kernel page",
	[MF_MSG_KERNEL_HIGH_ORDER] = "high-order kernel page",
	[MF_MSG_SLAB] = "kernel slab page",
	[MF_MSG_DIFFERENT_COMPOUND] = "different compound page after locking",
	[MF_MSG_POISONED_HUGE] = "huge page already hardware poisoned",
	[MF_MSG_HUGE] = "huge page",
	[MF_MSG_FREE_HUGE] = "free huge page",
	[MF_MSG_UNMAP_FAILED] = "unmapping failed page",
	[MF_MSG_DIRTY_SWAPCACHE] = "dirty swapcache page",
	[MF_MSG_CLEAN_SWAPCACHE] = "clean swapcache page",
	[MF_MSG_DIRTY_MLOCKED_LRU] = "dirty mlocked LRU page",
	[MF_MSG_CLEAN_MLOCKED_LRU] = "clean mlocked LRU page",
	[MF_MSG_DIRTY_UNEVICTABLE_LRU] = "dirty unevictable LRU page",
	[MF_MSG_CLEAN_UNEVICTABLE_LRU] = "clean unevictable LRU page",
	[MF_MSG_DIRTY_LRU] = "dirty LRU page",
	[MF_MSG_CLEAN_LRU] = "clean LRU page",
	[MF_MSG_TRUNCATED_LRU] = "already truncated LRU page",
	[MF_MSG_BUDDY] = "free buddy page",
	[MF_MSG_BUDDY_2ND] = "free buddy page (2nd try)",
	[MF_MSG_UNKNOWN] = "unknown page",
};

DEFINE_TRACE(memory_failure_event);

// This only reports; callers choose their own return code. MF_IGNORED, for example, goes with 0
// for an already poisoned huge page and with -EBUSY for a failed unmap.
static void action_result(unsigned long pfn, enum mf_action_page_type type, enum mf_result result)
{
	trace_memory_failure_event(pfn, type, result);
	pr_err(MF_PREFIX "%#lx: recovery action for %s: %s\n", pfn, action_page_types[type],
	       action_name[result]);
}

/*
 * The injection filter.
 */

static int hwpoison_filter_dev(struct page *p)
{
	struct address_space *mapping;
	dev_t dev;

	if (hwpoison_filter_dev_major == ~0U && hwpoison_filter_dev_minor == ~0U)
		return 0;
	if (PageSlab(p))
		return -EINVAL;
	mapping = page_mapping(p);
	if (!mapping || !mapping->host)
		return -EINVAL;
	dev = mapping->host->i_sb->s_dev;
	// The major number sits above the low 20 bits: a dev of 0x800001 gives major 8 and minor 1.
	if (hwpoison_filter_dev_major != ~0U && hwpoison_filter_dev_major != (u32)(dev >> 20))
		return -EINVAL;
	if (hwpoison_filter_dev_minor != ~0U && hwpoison_filter_dev_minor != (u32)(dev & ((1U << 20) - 1)))
		return -EINVAL;
	return 0;
}

static int hwpoison_filter_flags(struct page *p)
{
	if (!hwpoison_filter_flags_mask)
		return 0;
	// Only the bits in the mask count. With mask 0x6 and value 0x2, flags 0xa pass (0xa & 0x6 is
	// 0x2) and flags 0x6 do not.
	if ((stable_page_flags(p) & hwpoison_filter_flags_mask) == hwpoison_filter_flags_value)
		return 0;
	return -EINVAL;
}

static int hwpoison_filter_task(struct page *p)
{
	if (!hwpoison_filter_memcg)
		return 0;
	if (page_cgroup_ino(p) != hwpoison_filter_memcg)
		return -EINVAL;
	return 0;
}

// Zero means go on; non-zero means the report is to be dropped, and memory_failure then takes the
// poison bit back. All enabled tests must pass.
int hwpoison_filter(struct page *p)
{
	if (!hwpoison_filter_enable)
		return 0;
	if (hwpoison_filter_dev(p))
		return -EINVAL;
	if (hwpoison_filter_flags(p))
		return -EINVAL;
	if (hwpoison_filter_task(p))
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(hwpoison_filter);

/*
 * Signalling the processes that map the page.
 */

struct to_kill {
	struct list_head nd;
	// Holds a task reference from add_to_kill until kill_procs drops it.
	struct task_struct *tsk;
	unsigned long addr;
	char addr_valid;
};

static int kill_proc(struct task_struct *t, unsigned long addr, unsigned long pfn, struct page *page,
		     int flags)
{
	struct siginfo si = {};
	int ret;

	pr_err(MF_PREFIX "%#lx: Killing %s:%d due to hardware memory corruption\n", pfn, t->comm, t->pid);
	si.si_signo = SIGBUS;
	si.si_errno = 0;
	si.si_addr = (void __user *)addr;
	// Tells the receiver how much memory is lost, as a power of two. With 4 KiB pages a single
	// page gives 0 + 12 = 12, and an order-9 huge page gives 9 + 12 = 21, or 2 MiB.
	si.si_addr_lsb = (short)(compound_order(compound_head(page)) + PAGE_SHIFT);

	// The current process was stopped by the bad access itself and cannot continue past it, so the
	// signal is forced on the running thread, whichever thread t is.
	if ((flags & MF_ACTION_REQUIRED) && t->mm == current->mm) {
		si.si_code = BUS_MCEERR_AR;
		ret = force_sig_info(SIGBUS, &si, current);
	} else {
		/* The signal is advisory: the task may have it blocked. */
		si.si_code = BUS_MCEERR_AO;
		ret = send_sig_info(SIGBUS, &si, t);
	}
	if (ret < 0)
		pr_info(MF_PREFIX "Error sending signal to %s:%d: %d\n", t->comm, t->pid, ret);
	return ret;
}

static void add_to_kill(struct task_struct *tsk, struct page *p, struct vm_area_struct *vma,
			struct list_head *to_kill, struct to_kill **tkc)
{
	struct to_kill *tk;

	// The first task found uses the entry collect_procs allocated before taking any lock. Later
	// ones allocate atomically, because tasklist_lock is held here; when that fails the task is
	// left off the list.
	if (*tkc) {
		tk = *tkc;
		*tkc = nullptr;
	} else {
		tk = static_cast<struct to_kill *>(kmalloc(sizeof(*tk), GFP_ATOMIC));
		if (!tk) {
			pr_err(MF_PREFIX "Out of memory while machine check handling\n");
			return;
		}
	}
	tk->addr = page_address_in_vma(p, vma);
	tk->addr_valid = 1;
	// A task without a usable address stays listed: kill_procs cannot tell it where the damage is
	// and uses SIGKILL instead.
	if (tk->addr == (unsigned long)-EFAULT) {
		pr_info(MF_PREFIX "Unable to find user space address %lx in %s\n", page_to_pfn(p), tsk->comm);
		tk->addr_valid = 0;
	}
	// The list outlives tasklist_lock, so the task must be pinned before that lock is dropped.
	get_task_struct(tsk);
	tk->tsk = tsk;
	list_add_tail(&tk->nd, to_kill);
}

// Empties the list in every case. Without forcekill nobody is signalled and the entries are just
// released; with it, a failed unmap or a missing address means SIGKILL, since the process could
// still reach the page or could not be told what it lost.
static void kill_procs(struct list_head *to_kill, bool forcekill, bool fail, struct page *page,
		       unsigned long pfn, int flags)
{
	struct to_kill *tk, *next;

	list_for_each_entry_safe(tk, next, to_kill, nd) {
		if (forcekill) {
			if (fail || tk->addr_valid == 0) {
				pr_err(MF_PREFIX "%#lx: forcibly killing %s:%d because of failure to unmap corrupted page\n",
				       pfn, tk->tsk->comm, tk->tsk->pid);
				force_sig(SIGKILL, tk->tsk);
			} else if (kill_proc(tk->tsk, tk->addr, pfn, page, flags) < 0) {
				pr_err(MF_PREFIX "%#lx: Cannot send advisory machine check signal to %s:%d\n", pfn,
				       tk->tsk->comm, tk->tsk->pid);
			}
		}
		put_task_struct(tk->tsk);
		kfree(tk);
	}
}

/* The thread to signal in process tsk, or null. */
static struct task_struct *find_early_kill_thread(struct task_struct *tsk)
{
	struct task_struct *t;

	for_each_thread(tsk, t) {
		if ((t->flags & PF_MCE_PROCESS) && (t->flags & PF_MCE_EARLY))
			return t;
	}
	return nullptr;
}

// Picks whom to signal, strongest reason first: an error that needs action now takes the process
// as it is, then a thread that asked for early signals, then the system-wide setting. Null leaves
// the process off the list.
static struct task_struct *task_early_kill(struct task_struct *tsk, bool force_early)
{
	struct task_struct *t;

	// Kernel threads and tasks that have given up their address space map nothing.
	if (!tsk->mm)
		return nullptr;
	if (force_early)
		return tsk;
	t = find_early_kill_thread(tsk);
	if (t)
		return t;
	if (sysctl_memory_failure_early_kill)
		return tsk;
	return nullptr;
}

static void collect_procs_anon(struct page *page, struct list_head *to_kill, struct to_kill **tkc,
			       bool force_early)
{
	struct task_struct *tsk;
	struct anon_vma *av;
	pgoff_t pgoff;

	// This lock comes before tasklist_lock, and the release below is in reverse order. Null means
	// the page has no anonymous mappings left to search.
	av = page_lock_anon_vma_read(page);
	if (!av)
		return;
	pgoff = page_pgoff_of(page);
	read_lock(&tasklist_lock);
	for_each_process(tsk) {
		struct anon_vma_chain *vmac;
		struct task_struct *t = task_early_kill(tsk, force_early);

		if (!t)
			continue;
		anon_vma_interval_tree_foreach(vmac, &av->rb_root, pgoff, pgoff) {
			struct vm_area_struct *vma = vmac->vma;

			// The tree also holds areas of forked processes that may have their own copy of this
			// page by now; those did not lose anything.
			if (!page_mapped_in_vma(page, vma))
				continue;
			if (vma->vm_mm == t->mm)
				add_to_kill(t, page, vma, to_kill, tkc);
		}
	}
	read_unlock(&tasklist_lock);
	page_unlock_anon_vma_read(av);
}

static void collect_procs_file(struct page *page, struct list_head *to_kill, struct to_kill **tkc,
			       bool force_early)
{
	struct address_space *mapping = page->mapping;
	struct task_struct *tsk;

	// The guard is released on return, after tasklist_lock, so the two locks nest properly.
	RwSemReadGuard guard(mapping->i_mmap_rwsem);
	read_lock(&tasklist_lock);
	for_each_process(tsk) {
		pgoff_t pgoff = page_pgoff_of(page);
		struct task_struct *t = task_early_kill(tsk, force_early);
		struct vm_area_struct *vma;

		if (!t)
			continue;
		for (vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
		     vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
			/* Every area of the file that covers the page, mapped there or not. */
			if (vma->vm_mm == t->mm)
				add_to_kill(t, page, vma, to_kill, tkc);
		}
	}
	read_unlock(&tasklist_lock);
}

static void collect_procs(struct page *page, struct list_head *tokill, int flags)
{
	struct to_kill *tk;

	if (!page->mapping)
		return;
	// Allocated while sleeping is still possible, so that at least one process can be recorded
	// even if the atomic allocations under the locks fail.
	tk = static_cast<struct to_kill *>(kmalloc(sizeof(*tk), GFP_NOIO));
	if (!tk)
		return;
	if (PageAnon(page))
		collect_procs_anon(page, tokill, &tk, flags & MF_ACTION_REQUIRED);
	else
		collect_procs_file(page, tokill, &tk, flags & MF_ACTION_REQUIRED);
	// Frees the spare entry if no task used it; otherwise tk is null by now and kfree does
	// nothing.
	kfree(tk);
}

/*
 * What to do with the page, by its state.
 */

static int delete_from_lru_cache(struct page *p)
{
	// Success is 0, and isolation takes a reference of its own, which the put_page below returns.
	if (!isolate_lru_page(p)) {
		ClearPageActive(p);
		ClearPageUnevictable(p);
		// memory_failure keeps its reference on the page, so the count does not fall to zero here
		// and the normal uncharge on freeing would not happen.
		mem_cgroup_uncharge(p);
		put_page(p);
		return 0;
	}
	return -EIO;
}

static int me_kernel(struct page *p, unsigned long pfn) { return MF_IGNORED; }

static int me_unknown(struct page *p, unsigned long pfn)
{
	pr_err(MF_PREFIX "%#lx: Unknown page state\n", pfn);
	return MF_FAILED;
}

static int me_pagecache_clean(struct page *p, unsigned long pfn)
{
	int err;
	int ret = MF_FAILED;
	struct address_space *mapping;

	// The result is ignored on purpose: a page that was not on the LRU can still be taken out of
	// the page cache below.
	delete_from_lru_cache(p);
	// An anonymous page has no file to be removed from; it was unmapped before this point.
	if (PageAnon(p))
		return MF_RECOVERED;

	mapping = page_mapping(p);
	if (!mapping)
		return MF_FAILED;

	if (mapping->a_ops->error_remove_page) {
		// Recovered needs both steps: the mapping drops the page, then any private buffers let go
		// of it. Buffers left behind would keep references that page_action counts.
		err = mapping->a_ops->error_remove_page(mapping, p);
		if (err != 0) {
			pr_info(MF_PREFIX "%#lx: Failed to punch page: %d\n", pfn, err);
		} else if (PagePrivate(p) && !try_to_release_page(p, GFP_NOIO)) {
			pr_info(MF_PREFIX "%#lx: failed to release buffers\n", pfn);
		} else {
			ret = MF_RECOVERED;
		}
	} else {
		if (invalidate_inode_page(p))
			ret = MF_RECOVERED;
		else
			pr_info(MF_PREFIX "%#lx: Failed to invalidate\n", pfn);
	}
	return ret;
}

static int me_pagecache_dirty(struct page *p, unsigned long pfn)
{
	struct address_space *mapping = page_mapping(p);

	SetPageError(p);
	/* The data is lost: the next fsync or write of the file reports it. */
	if (mapping)
		mapping_set_error(mapping, -EIO);
	return me_pagecache_clean(p, pfn);
}

// The page deliberately stays in the swap cache, hence MF_DELAYED: the swap slot holds no good
// copy, and the cached page is what stops a swap-in from reading stale data. page_action allows
// for the reference this leaves.
static int me_swapcache_dirty(struct page *p, unsigned long pfn)
{
	ClearPageDirty(p);
	/* A later swap-in must not use the lost data. */
	ClearPageUptodate(p);
	if (!delete_from_lru_cache(p))
		return MF_DELAYED;
	return MF_FAILED;
}

// Swap still holds a good copy, so the page can leave the swap cache and a later fault reads the
// data back into another frame.
static int me_swapcache_clean(struct page *p, unsigned long pfn)
{
	delete_from_swap_cache(p);
	if (!delete_from_lru_cache(p))
		return MF_RECOVERED;
	return MF_FAILED;
}

static int me_huge_page(struct page *p, unsigned long pfn)
{
	struct page *hpage = compound_head(p);
	int res = 0;

	if (!PageHuge(hpage))
		return MF_DELAYED;
	/* Free or reserved: take it off the free lists. */
	if (!(page_mapping(hpage) || PageAnon(hpage))) {
		res = dequeue_hwpoisoned_huge_page(hpage);
		if (!res)
			return MF_RECOVERED;
	}
	// A huge page still in use, or one that could not be dequeued, is left where it is.
	return MF_DELAYED;
}

#define dirty	(1UL << PG_dirty)
#define sc	(1UL << PG_swapcache)
#define unevict	(1UL << PG_unevictable)
#define mlock	(1UL << PG_mlocked)
#define lru	(1UL << PG_lru)
#define head	(1UL << PG_head)
#define slab	(1UL << PG_slab)
#define reserved (1UL << PG_reserved)

// Rows are tried in order and the first match wins, so special states stand before general ones. A
// clean mlocked page is also on the LRU: it fails the swapcache rows, then matches mask
// mlock|dirty with result mlock before the plain LRU rows are reached.
static const struct page_state {
	unsigned long mask;
	unsigned long res;
	enum mf_action_page_type type;
	// Called with the page locked and memory_failure's reference held; returns an mf_result.
	int (*action)(struct page *p, unsigned long pfn);
} error_states[] = {
	{ reserved, reserved, MF_MSG_KERNEL, me_kernel },
	{ slab, slab, MF_MSG_SLAB, me_kernel },
	{ head, head, MF_MSG_HUGE, me_huge_page },
	{ sc | dirty, sc | dirty, MF_MSG_DIRTY_SWAPCACHE, me_swapcache_dirty },
	{ sc | dirty, sc, MF_MSG_CLEAN_SWAPCACHE, me_swapcache_clean },
	{ mlock | dirty, mlock | dirty, MF_MSG_DIRTY_MLOCKED_LRU, me_pagecache_dirty },
	{ mlock | dirty, mlock, MF_MSG_CLEAN_MLOCKED_LRU, me_pagecache_clean },
	{ unevict | dirty, unevict | dirty, MF_MSG_DIRTY_UNEVICTABLE_LRU, me_pagecache_dirty },
	{ unevict | dirty, unevict, MF_MSG_CLEAN_UNEVICTABLE_LRU, me_pagecache_clean },
	{ lru | dirty, lru | dirty, MF_MSG_DIRTY_LRU, me_pagecache_dirty },
	{ lru | dirty, lru, MF_MSG_CLEAN_LRU, me_pagecache_clean },
	/* Catch-all: whatever is left. */
	{ 0, 0, MF_MSG_UNKNOWN, me_unknown },
};

#undef dirty
#undef sc
#undef unevict
#undef mlock
#undef lru
#undef head
#undef slab
#undef reserved

static int page_action(const struct page_state *ps, struct page *p, unsigned long pfn)
{
	int result;
	int count;

	result = ps->action(p, pfn);
	// One reference belongs to memory_failure, and any beyond it is a remaining user. A dirty
	// swapcache page legitimately has one more, from the swap cache: a count of 2 gives 2 - 1 = 1,
	// then 0 after the decrement below.
	count = page_count(p) - 1;
	if (ps->action == me_swapcache_dirty && result == MF_DELAYED)
		count--;
	// Someone can still reach the bad memory, so even an action that succeeded is reported as
	// failed.
	if (count != 0) {
		pr_err(MF_PREFIX "%#lx: %s still referenced by %d users\n", pfn, action_page_types[ps->type],
		       count);
		result = MF_FAILED;
	}
	action_result(pfn, ps->type, (enum mf_result)result);
	return (result == MF_RECOVERED || result == MF_DELAYED) ? 0 : -EBUSY;
}

/*
 * Unmapping a poisoned page from every process, and signalling them.
 */

static bool hwpoison_user_mappings(struct page *p, unsigned long pfn, int trapno, int flags,
				   struct page **hpagep)
{
	// Mlocked and recently used pages must go as well, so both normal reasons to spare a mapping
	// are switched off.
	enum ttu_flags ttu = (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
	struct address_space *mapping;
	LIST_HEAD(tokill);
	bool unmap_success;
	bool kill = true;
	bool forcekill;
	struct page *hpage = *hpagep;

	// True here and in the next two tests means there is nothing to unmap, not that something was
	// unmapped.
	if (PageReserved(p) || PageSlab(p))
		return true;
	if (!(PageLRU(hpage) || PageHuge(p)))
		return true;
	if (!page_mapped(hpage))
		return true;

	/* A merged page's users are found through its stable node, which this handler cannot walk. */
	if (PageKsm(p)) {
		pr_err(MF_PREFIX "%#lx: can't handle KSM pages.\n", pfn);
		return false;
	}

	if (PageSwapCache(p)) {
		pr_err(MF_PREFIX "%#lx: keeping poisoned page in swap cache\n", pfn);
		ttu = (enum ttu_flags)(ttu | TTU_IGNORE_HWPOISON);
	}

	/* A clean page with a backing store loses nothing: drop it without killing anyone. */
	mapping = page_mapping(hpage);
	if (!(flags & MF_MUST_KILL) && !PageDirty(hpage) && mapping && mapping_cap_writeback_dirty(mapping)) {
		// A process wrote through its mapping and the page flag did not show it yet. The file's
		// copy is then out of date, so the page counts as dirty and its users are signalled.
		if (page_mkclean(hpage)) {
			SetPageDirty(hpage);
		} else {
			kill = false;
			ttu = (enum ttu_flags)(ttu | TTU_IGNORE_HWPOISON);
			pr_info(MF_PREFIX "%#lx: corrupted page was clean: dropped without side effects\n", pfn);
		}
	}

	/* Collect first: once unmapped, nobody can be found any more. */
	if (kill)
		collect_procs(hpage, &tokill, flags);

	unmap_success = try_to_unmap(hpage, ttu) == SWAP_SUCCESS;
	if (!unmap_success)
		pr_err(MF_PREFIX "%#lx: failed to unmap page (mapcount=%d)\n", pfn, __page_mapcount(hpage));

	// Read after unmapping, which moves dirty bits from the page tables to the page. If the page
	// is still clean and MF_MUST_KILL is not set, the collected list is only freed.
	forcekill = PageDirty(hpage) || (flags & MF_MUST_KILL);
	kill_procs(&tokill, forcekill, !unmap_success, p, pfn, flags);
	return unmap_success;
}

/*
 * Settling a page's state and taking a reference on it.
 */

void shake_page(struct page *p, int access)
{
	if (!PageSlab(p)) {
		// A page on its way to the LRU may wait in a per-processor batch, and a freed one on a
		// per-processor free list. Draining both brings it to a state the caller can recognise.
		lru_add_drain_all();
		if (PageLRU(p))
			return;
		drain_all_pages(page_zone(p));
		if (PageLRU(p) || is_free_buddy_page(p))
			return;
	}
	/* A slab page's objects may be freed by the caches' shrinkers. */
	if (access)
		drop_slab_node(page_to_nid(p));
}
EXPORT_SYMBOL_GPL(shake_page);

int get_hwpoison_page(struct page *page)
{
	struct page *head = compound_head(page);

	// A count of zero means a free page, or one being freed, and must not be raised.
	if (!get_page_unless_zero(head))
		return 0;
	/* A split or a new compound page meanwhile: the reference is on the wrong page. */
	if (head == compound_head(page))
		return 1;
	pr_info(MF_PREFIX "%#lx cannot catch tail\n", page_to_pfn(page));
	put_page(head);
	return 0;
}
EXPORT_SYMBOL_GPL(get_hwpoison_page);

static void set_page_hwpoison_huge_page(struct page *hpage)
{
	// An order-9 huge page gets all 512 of its pages marked, so a check of any one of them finds
	// the poison.
	unsigned int nr = 1U << compound_order(hpage);

	for (unsigned int i = 0; i < nr; i++)
		SetPageHWPoison(hpage + i);
}

// May sleep, as it takes the page lock. MF_COUNT_INCREASED says the caller already holds a
// reference and hands it over. Returns 0 when the error is dealt with or the report is dropped,
// otherwise a negative error.
int memory_failure(unsigned long pfn, int trapno, int flags)
{
	const struct page_state *ps;
	struct page *p;
	struct page *hpage;
	struct page *orig_head;
	int res;
	unsigned long nr_pages;
	unsigned long page_flags;

	if (!sysctl_memory_failure_recovery)
		panic("Memory failure from trap %d on page %lx", trapno, pfn);

	if (!pfn_valid(pfn)) {
		pr_err(MF_PREFIX "%#lx: memory outside kernel control\n", pfn);
		return -ENXIO;
	}

	p = pfn_to_page(pfn);
	orig_head = hpage = compound_head(p);
	// Test and set in one step, so of two reports for the same page only one goes on.
	if (TestSetPageHWPoison(p)) {
		pr_err(MF_PREFIX "%#lx: already hardware poisoned\n", pfn);
		/* The first report keeps its own reference: the caller's would never go. */
		if (flags & MF_COUNT_INCREASED)
			put_page(p);
		return 0;
	}

	// A huge page is lost as a whole: order 9 adds 512, and each exit that takes the count back
	// must subtract the same number.
	nr_pages = PageHuge(p) ? 1UL << compound_order(hpage) : 1;
	atomic_long_add((long)nr_pages, &num_poisoned_pages);

	if (!(flags & MF_COUNT_INCREASED) && !get_hwpoison_page(p)) {
		if (is_free_buddy_page(p)) {
			// Nobody uses the page and the poison bit is already set, so nothing is left to do
			// now; it is dropped when the allocator comes to it.
			action_result(pfn, MF_MSG_BUDDY, MF_DELAYED);
			return 0;
		} else if (PageHuge(hpage)) {
			lock_page(hpage);
			if (PageHWPoison(hpage)) {
				// The report ends here if the filter rejects it, or if p is a tail whose head
				// another report has already poisoned and counted.
				if ((hwpoison_filter(p) && TestClearPageHWPoison(p)) ||
				    (p != hpage && TestSetPageHWPoison(hpage))) {
					atomic_long_add(-(long)nr_pages, &num_poisoned_pages);
					unlock_page(hpage);
					return 0;
				}
			}
			set_page_hwpoison_huge_page(hpage);
			res = dequeue_hwpoisoned_huge_page(hpage);
			action_result(pfn, MF_MSG_FREE_HUGE, res ? MF_IGNORED : MF_DELAYED);
			unlock_page(hpage);
			return res;
		} else {
			/*
			 * A frame just freed may sit on a processor's list of hot
			 * pages, which hands its pages out unchecked: drained, it
			 * goes to the buddy lists, whose take-off drops it.
			 */
			drain_all_pages(page_zone(p));
			if (is_free_buddy_page(p)) {
				action_result(pfn, MF_MSG_BUDDY_2ND, MF_DELAYED);
				return 0;
			}
			action_result(pfn, MF_MSG_KERNEL_HIGH_ORDER, MF_IGNORED);
			return -EBUSY;
		}
	}

	if (!PageHuge(p) && !PageLRU(p)) {
		shake_page(p, 0);
		if (!PageLRU(p) && is_free_buddy_page(p)) {
			// A caller with its own reference skipped the buddy check above, so this is the first
			// look; for others it is the second.
			if (flags & MF_COUNT_INCREASED)
				action_result(pfn, MF_MSG_BUDDY, MF_DELAYED);
			else
				action_result(pfn, MF_MSG_BUDDY_2ND, MF_DELAYED);
			return 0;
		}
	}

	lock_page(hpage);

	// The compound page was split or rebuilt before the lock was taken, so the lock held is on the
	// wrong head.
	if (PageCompound(p) && compound_head(p) != orig_head) {
		action_result(pfn, MF_MSG_DIFFERENT_COMPOUND, MF_IGNORED);
		res = -EBUSY;
		goto out;
	}

	// Saved before unmapping, which can clear flags such as mlocked that tell what the page was.
	page_flags = PageHuge(p) ? hpage->flags : p->flags;

	// The poison bit was cleared by someone else before the lock was taken, so the count and the
	// reference are given back.
	if (!PageHWPoison(p)) {
		pr_err(MF_PREFIX "%#lx: just unpoisoned\n", pfn);
		atomic_long_add(-(long)nr_pages, &num_poisoned_pages);
		unlock_page(hpage);
		put_page(hpage);
		return 0;
	}
	if (hwpoison_filter(p)) {
		if (TestClearPageHWPoison(p))
			atomic_long_add(-(long)nr_pages, &num_poisoned_pages);
		unlock_page(hpage);
		put_page(hpage);
		return 0;
	}

	// A page off the LRU takes no part in the writeback and unmapping steps.
	if (!PageHuge(p) && !PageLRU(p))
		goto identify_page_state;

	if (PageHuge(p) && PageTail(p) && TestSetPageHWPoison(hpage)) {
		action_result(pfn, MF_MSG_POISONED_HUGE, MF_IGNORED);
		/* Whoever poisoned the head counted the whole huge page already. */
		atomic_long_add(-(long)nr_pages, &num_poisoned_pages);
		unlock_page(hpage);
		put_page(hpage);
		return 0;
	}
	if (PageHuge(p))
		set_page_hwpoison_huge_page(hpage);

	// The page cannot be removed from its cache while it is being written out.
	wait_on_page_writeback(p);

	// The actions below remove the page from its cache and rely on no process still mapping it.
	if (!hwpoison_user_mappings(p, pfn, trapno, flags, &hpage)) {
		action_result(pfn, MF_MSG_UNMAP_FAILED, MF_IGNORED);
		res = -EBUSY;
		goto out;
	}

	// An anonymous page has a non-null mapping, so this is a file page that was truncated before
	// the lock; its file no longer owns it.
	if (PageLRU(p) && !PageSwapCache(p) && p->mapping == nullptr) {
		action_result(pfn, MF_MSG_TRUNCATED_LRU, MF_IGNORED);
		res = -EBUSY;
		goto out;
	}

identify_page_state:
	res = -EBUSY;
	// No bound is needed: the last row has mask 0 and result 0 and matches anything.
	for (ps = error_states;; ps++) {
		if ((p->flags & ps->mask) == ps->res)
			break;
	}
	// Unmapping may have just made the page dirty. A saved value with only lru set becomes
	// lru|dirty and selects the dirty row, so the loss is recorded on the file.
	page_flags |= (p->flags & (1UL << PG_dirty));
	/* The page changed on the way (unmapped, off the LRU): judge it by what it was. */
	if (!ps->mask) {
		// A huge page's tail also gets here: its own flags lack PG_head, while the saved ones came
		// from the head and match the huge page row.
		for (ps = error_states;; ps++) {
			if ((page_flags & ps->mask) == ps->res)
				break;
		}
	}
	res = page_action(ps, p, pfn);
// The reference is kept on purpose, so the bad frame is not handed out again.
out:
	unlock_page(hpage);
	return res;
}
EXPORT_SYMBOL_GPL(memory_failure);

/*
 * Deferred reports: a ring of requests per processor, drained by its work item.
 */

enum { MEMORY_FAILURE_FIFO_ORDER = 4, MEMORY_FAILURE_FIFO_SIZE = 1 << MEMORY_FAILURE_FIFO_ORDER };

struct memory_failure_entry {
	unsigned long pfn;
	int trapno;
	int flags;
};

struct memory_failure_cpu {
	struct memory_failure_entry fifo[MEMORY_FAILURE_FIFO_SIZE];
	unsigned int head;	/* next to take */
	unsigned int count;	/* entries waiting */
	// A raw lock, taken with interrupts off, because reports arrive where sleeping is not allowed.
	raw_spinlock_t lock;
	struct work_struct work;
};

DEFINE_PER_CPU(struct memory_failure_cpu, memory_failure_cpus);

void memory_failure_queue(unsigned long pfn, int trapno, int flags)
{
	struct memory_failure_cpu *mf_cpu;
	unsigned long proc_flags;
	int cpu;

	/*
	 * Interrupts off before the processor is chosen: a caller that can be
	 * preempted could otherwise move between choosing a processor's lock
	 * and using that processor's queue.
	 */
	local_irq_save(proc_flags);
	cpu = smp_processor_id();
	mf_cpu = &per_cpu(memory_failure_cpus, cpu);
	raw_spin_lock(&mf_cpu->lock);
	// The free slot is found from head and count: head 14 and count 3 give 17 % 16 = slot 1, after
	// entries in 14, 15 and 0. With 16 waiting, the new request is dropped and only the message
	// remains.
	if (mf_cpu->count < MEMORY_FAILURE_FIFO_SIZE) {
		struct memory_failure_entry *e =
			&mf_cpu->fifo[(mf_cpu->head + mf_cpu->count) % MEMORY_FAILURE_FIFO_SIZE];

		e->pfn = pfn;
		e->trapno = trapno;
		e->flags = flags;
		mf_cpu->count++;
		// Scheduling an item that is already pending changes nothing; one run drains all waiting
		// entries.
		schedule_work_on(cpu, &mf_cpu->work);
	} else {
		pr_err(MF_PREFIX "buffer overflow when queuing memory failure at %#lx\n", pfn);
	}
	raw_spin_unlock_irqrestore(&mf_cpu->lock, proc_flags);
}
EXPORT_SYMBOL_GPL(memory_failure_queue);

void memory_failure_work_func(struct work_struct *work)
{
	// The ring is found from the work item, not from the processor running it, so the right one is
	// drained wherever the item runs.
	struct memory_failure_cpu *mf_cpu = container_of(work, struct memory_failure_cpu, work);
	struct memory_failure_entry entry;
	unsigned long proc_flags;

	for (;;) {
		raw_spin_lock_irqsave(&mf_cpu->lock, proc_flags);
		if (!mf_cpu->count) {
			raw_spin_unlock_irqrestore(&mf_cpu->lock, proc_flags);
			break;
		}
		// Copied out under the lock, because the slot may be refilled once count drops. The lock
		// is released before the page is handled, as that can sleep.
		entry = mf_cpu->fifo[mf_cpu->head];
		mf_cpu->head = (mf_cpu->head + 1) % MEMORY_FAILURE_FIFO_SIZE;
		mf_cpu->count--;
		raw_spin_unlock_irqrestore(&mf_cpu->lock, proc_flags);
		if (entry.flags & MF_SOFT_OFFLINE)
			soft_offline_page(pfn_to_page(entry.pfn), entry.flags);
		else
			memory_failure(entry.pfn, entry.trapno, entry.flags);
	}
}

// Bounds for both settings: proc_dointvec_minmax refuses values other than 0 and 1.
static int mf_zero;
static int mf_one = 1;

static struct ctl_table memory_failure_vm_table[] = {
	{ .procname = "memory_failure_early_kill", .data = &sysctl_memory_failure_early_kill,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &mf_zero,
	  .extra2 = &mf_one },
	{ .procname = "memory_failure_recovery", .data = &sysctl_memory_failure_recovery,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &mf_zero,
	  .extra2 = &mf_one },
	{},
};

static int __init memory_failure_init(void)
{
	int cpu;

	// Every possible processor, not just those online, so one brought up later finds its ring
	// ready.
	for_each_possible_cpu(cpu) {
		struct memory_failure_cpu *mf_cpu = &per_cpu(memory_failure_cpus, cpu);

		raw_spin_lock_init(&mf_cpu->lock);
		mf_cpu->head = 0;
		mf_cpu->count = 0;
		INIT_WORK(&mf_cpu->work, memory_failure_work_func);
	}
	return 0;
}
core_initcall(memory_failure_init);

static int __init memory_failure_sysctl_init(void)
{
	register_sysctl("vm", memory_failure_vm_table);
	return 0;
}
subsys_initcall(memory_failure_sysctl_init);
