/*
 * Same-page merging in borrowed address spaces. The suite drives the
 * scanner itself (full scans under the scanner's mutex, ksmd left stopped)
 * so that each step is known: identical pages merge on the second scan,
 * a write takes one page out again, unmerging gives every address a
 * private page, fork leaves the merged page reachable through the child,
 * and memory going offline takes the stable nodes in its range away. The
 * unstable trees stay sound when an unmerge is cut short and when the
 * trees per node are switched to one tree and back in mid-scan.
 */
#include <varno/errno.h>
#include <varno/hwpoison.h>
#include <varno/ksm.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/migrate.h>
#include <varno/mm_calls.h>
#include <varno/mm_inline.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/delay.h>
#include <varno/mutex.h>
#include <varno/page_ext.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/swap.h>
#include <varno/mempolicy.h>
#include <varno/topology.h>
#include <varno/uaccess.h>
#include <varno/uprobes.h>
#include <varno/shmem_fs.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/file.h>
#include <varno/jiffies.h>
#include <uapi/varno/mman.h>
#include "../../mm/ksm_internal.h"
#include "ktest_mm_borrowed.h"
#include "ktest_mm_leaks.h"
#include "ktest_swapdev.h"
#include "ktest_sysfs_files.h"

namespace {

using ktest_mm::read_word;
using ktest_mm::without_leaks;
using ktest_mm::write_word;
using Space = ktest_mm::BorrowedSpace;

/* Runs n full scans, or fewer if nothing is registered (a scan then never completes). */
void full_scans(int n)
{
	mutex_lock(&ksm_thread_mutex);
	for (int i = 0; i < n && !list_empty(&ksm_mm_head.mm_list); i++) {
		unsigned long target = ksm_scan.seqnr + 1;
		for (int batch = 0; batch < 10000 && ksm_scan.seqnr < target; batch++)
			ksm::ksm_do_scan(1000);
	}
	mutex_unlock(&ksm_thread_mutex);
}

struct Counters {
	long shared, sharing, unshared, items;
	static Counters now()
	{
		return {(long)ksm_pages_shared, (long)ksm_pages_sharing, (long)ksm_pages_unshared,
			(long)ksm_rmap_items};
	}
};

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd)
		return nullptr;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	struct page *page = pte_present(*pte) ? pfn_to_page(pte_pfn(*pte)) : nullptr;
	pte_unmap_unlock(pte, ptl);
	return page;
}

bool pte_writable_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd)
		return false;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	bool w = pte_present(*pte) && pte_write(*pte);
	pte_unmap_unlock(pte, ptl);
	return w;
}

/* Fills a page of the borrowed space with a word pattern. */
void fill(unsigned long addr, unsigned long pattern)
{
	for (unsigned long off = 0; off < PAGE_SIZE; off += sizeof(long))
		write_word(addr + off, pattern + off % 64);
}

/* The page at addr holds the pattern fill wrote. */
bool holds(unsigned long addr, unsigned long pattern)
{
	for (unsigned long off = 0; off < PAGE_SIZE; off += sizeof(long))
		if (read_word(addr + off) != (long)(pattern + off % 64))
			return false;
	return true;
}

constexpr unsigned long PAT_A = 0x5a5a0000, PAT_B = 0x1234000;

/* Pages 0 to same-1 get pattern A, the rest B, and the area is made mergeable. */
unsigned long map_filled(struct ktest *t, Space &s, unsigned long pages, unsigned long same)
{
	unsigned long a = s.map(pages, PROT_READ | PROT_WRITE);
	KTEST_EXPECT(t, a);
	if (!a)
		return 0;
	for (unsigned long i = 0; i < pages; i++)
		fill(a + i * PAGE_SIZE, i < same ? PAT_A : PAT_B + i * 0x100);
	KTEST_EXPECT_EQ(t, sys_madvise(a, pages * PAGE_SIZE, MADV_MERGEABLE), 0);
	return a;
}

/* The main road: merge on the second scan, COW on write, unmerge, counters back where they were. */
void merge_write_unmerge(struct ktest *t)
{
	without_leaks(t, [t]() {
		Counters before = Counters::now();
		{
			Space s;
			KTEST_ASSERT(t, s.ok());
			unsigned long a = map_filled(t, s, 4, 3);
			KTEST_ASSERT(t, a);
			struct mm_struct *mm = s.mm();

			/* The first visit only records checksums. */
			full_scans(1);
			KTEST_EXPECT_EQ(t, Counters::now().sharing, before.sharing);
			KTEST_EXPECT(t, !PageKsm(page_at(mm, a)));

			full_scans(1);
			Counters merged = Counters::now();
			KTEST_EXPECT_EQ(t, merged.shared - before.shared, 1);
			KTEST_EXPECT_EQ(t, merged.sharing - before.sharing, 2);
			struct page *kpage = page_at(mm, a);
			KTEST_ASSERT(t, kpage);
			KTEST_EXPECT(t, PageKsm(kpage) && page_stable_node(kpage));
			KTEST_EXPECT(t, page_at(mm, a + PAGE_SIZE) == kpage && page_at(mm, a + 2 * PAGE_SIZE) == kpage);
			KTEST_EXPECT_EQ(t, page_mapcount(kpage), 3);
			KTEST_EXPECT(t, !pte_writable_at(mm, a) && !pte_writable_at(mm, a + PAGE_SIZE));
			KTEST_EXPECT(t, !PageKsm(page_at(mm, a + 3 * PAGE_SIZE)));
			KTEST_EXPECT(t, holds(a, PAT_A) && holds(a + PAGE_SIZE, PAT_A) && holds(a + 3 * PAGE_SIZE, PAT_B + 0x300));

			/* A write gives that address alone a private copy. */
			KTEST_EXPECT_EQ(t, write_word(a + PAGE_SIZE + 8, 0x77), 0);
			struct page *mine = page_at(mm, a + PAGE_SIZE);
			KTEST_EXPECT(t, mine && mine != kpage && !PageKsm(mine));
			KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 8), 0x77);
			KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 16), (long)(PAT_A + 16));
			KTEST_EXPECT(t, page_at(mm, a) == kpage && page_at(mm, a + 2 * PAGE_SIZE) == kpage);
			KTEST_EXPECT(t, holds(a, PAT_A) && holds(a + 2 * PAGE_SIZE, PAT_A));
			/* Its item leaves the node at the next visit. */
			full_scans(1);
			KTEST_EXPECT_EQ(t, Counters::now().sharing - before.sharing, 1);
			KTEST_EXPECT_EQ(t, Counters::now().shared - before.shared, 1);

			/* Unmerging gives every address its own page with the same data. */
			KTEST_EXPECT_EQ(t, sys_madvise(a, 4 * PAGE_SIZE, MADV_UNMERGEABLE), 0);
			struct page *p0 = page_at(mm, a), *p2 = page_at(mm, a + 2 * PAGE_SIZE);
			KTEST_EXPECT(t, p0 && p2 && p0 != p2 && !PageKsm(p0) && !PageKsm(p2));
			KTEST_EXPECT(t, holds(a, PAT_A) && holds(a + 2 * PAGE_SIZE, PAT_A));
			KTEST_EXPECT(t, !(s.vma(a)->vm_flags & VM_MERGEABLE));
			/* Nothing mergeable is left: the scanner drops the items and lets the space go. */
			full_scans(1);
			Counters after = Counters::now();
			KTEST_EXPECT_EQ(t, after.shared, before.shared);
			KTEST_EXPECT_EQ(t, after.sharing, before.sharing);
			KTEST_EXPECT_EQ(t, after.items, before.items);
			KTEST_EXPECT(t, !test_bit(MMF_VM_MERGEABLE, &mm->flags));
		}
	});
}

/* An address space that exits with merged pages: the scanner frees its items and slot. */
void exit_with_merged_pages(struct ktest *t)
{
	without_leaks(t, [t]() {
		Counters before = Counters::now();
		{
			Space s;
			KTEST_ASSERT(t, s.ok());
			KTEST_ASSERT(t, map_filled(t, s, 3, 3));
			full_scans(2);
			KTEST_EXPECT_EQ(t, Counters::now().sharing - before.sharing, 2);
		}
		full_scans(1);
		Counters after = Counters::now();
		KTEST_EXPECT_EQ(t, after.items, before.items);
		KTEST_EXPECT_EQ(t, after.shared, before.shared);
		KTEST_EXPECT_EQ(t, after.sharing, before.sharing);
	});
}

/* Which areas MADV_MERGEABLE leaves alone, and what registration does. */
void madvise_refusals(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	unsigned long shared = s.map(1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	KTEST_ASSERT(t, shared);
	KTEST_EXPECT_EQ(t, sys_madvise(shared, PAGE_SIZE, MADV_MERGEABLE), 0);
	KTEST_EXPECT(t, !(s.vma(shared)->vm_flags & VM_MERGEABLE));
	KTEST_EXPECT(t, !test_bit(MMF_VM_MERGEABLE, &mm->flags));

	static const struct {
		unsigned long flag;
		const char *name;
	} special[] = {
		{VM_PFNMAP, "pfnmap"}, {VM_IO, "io"}, {VM_DONTEXPAND, "dontexpand"},
		{VM_HUGETLB, "hugetlb"}, {VM_MIXEDMAP, "mixedmap"}, {VM_MAYSHARE, "mayshare"},
	};
	unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, a);
	for (const auto &c : special) {
		unsigned long flags = s.vma(a)->vm_flags | c.flag;
		KTEST_EXPECT_EQ(t, ksm_madvise(s.vma(a), a, a + PAGE_SIZE, MADV_MERGEABLE, &flags), 0);
		if (flags & VM_MERGEABLE)
			ktest_fail(t, __FILE__, __LINE__, "%s area made mergeable", c.name);
	}
	KTEST_EXPECT(t, !test_bit(MMF_VM_MERGEABLE, &mm->flags));

	/* A private area registers the space, which the registration keeps from being freed. */
	int count = atomic_read(&mm->mm_count);
	KTEST_EXPECT_EQ(t, sys_madvise(a, PAGE_SIZE, MADV_MERGEABLE), 0);
	KTEST_EXPECT(t, s.vma(a)->vm_flags & VM_MERGEABLE);
	KTEST_EXPECT(t, test_bit(MMF_VM_MERGEABLE, &mm->flags));
	spin_lock(&ksm_mmlist_lock);
	struct mm_slot *slot = ksm::get_mm_slot(mm);
	spin_unlock(&ksm_mmlist_lock);
	KTEST_EXPECT(t, slot && slot->mm == mm);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), count + 1);

	/* An unmerge interrupted by a signal says so and leaves the area mergeable. */
	KTEST_EXPECT_EQ(t, write_word(a, 1), 0);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, a);
	unsigned long flags = vma->vm_flags;
	int err = ksm_madvise(vma, a, a + PAGE_SIZE, MADV_UNMERGEABLE, &flags);
	up_write(&mm->mmap_sem);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, err, -ERESTARTSYS);
	KTEST_EXPECT(t, flags & VM_MERGEABLE);
}

/* Counts the mappings a reverse-map walk visits, per address space. */
struct WalkCount {
	struct mm_struct *mm;
	int own, others;
};

int count_one(struct page *, struct vm_area_struct *vma, unsigned long, void *arg)
{
	auto *c = (WalkCount *)arg;
	if (vma->vm_mm == c->mm)
		c->own++;
	else
		c->others++;
	return SWAP_AGAIN;
}

/* Fork of a space with merged pages: the child is registered and the walk finds its mappings. */
void fork_shares_merged_page(struct ktest *t)
{
	without_leaks(t, [t]() {
		Counters before = Counters::now();
		{
			Space s;
			KTEST_ASSERT(t, s.ok());
			unsigned long a = map_filled(t, s, 2, 2);
			KTEST_ASSERT(t, a);
			full_scans(2);
			struct page *kpage = page_at(s.mm(), a);
			KTEST_ASSERT(t, kpage && PageKsm(kpage));

			struct mm_struct *child = s.fork();
			KTEST_ASSERT(t, child);
			KTEST_EXPECT(t, test_bit(MMF_VM_MERGEABLE, &child->flags));
			KTEST_EXPECT(t, page_at(child, a) == kpage && page_at(child, a + PAGE_SIZE) == kpage);
			KTEST_EXPECT_EQ(t, page_mapcount(kpage), 4);

			WalkCount c = {s.mm(), 0, 0};
			struct rmap_walk_control rwc = {};
			rwc.arg = &c;
			rwc.rmap_one = count_one;
			lock_page(kpage);
			rmap_walk(kpage, &rwc);
			unlock_page(kpage);
			KTEST_EXPECT_EQ(t, c.own, 2);
			KTEST_EXPECT_EQ(t, c.others, 2);

			/* The child's addresses join the merged page's node at its first scan, without a copy. */
			full_scans(1);
			KTEST_EXPECT_EQ(t, Counters::now().sharing - before.sharing, 3);
			KTEST_EXPECT_EQ(t, Counters::now().shared - before.shared, 1);
			KTEST_EXPECT(t, page_at(child, a) == kpage);
			mmput(child);
		}
		full_scans(1);
		KTEST_EXPECT_EQ(t, Counters::now().items, before.items);
		KTEST_EXPECT_EQ(t, Counters::now().shared, before.shared);
	});
}

/* A writer of the semaphore every address-space copy holds for reading: a probe on a file nobody maps. */
struct ProbeWriter {
	struct inode *inode;
	struct completion done;
	int ret;
};

int probe_handler(struct uprobe_consumer *, struct pt_regs *) { return 0; }

int register_and_remove_probe(void *arg)
{
	auto *w = static_cast<ProbeWriter *>(arg);
	static struct uprobe_consumer consumer = { probe_handler, nullptr, nullptr, nullptr };

	w->ret = uprobe_register(w->inode, 0, &consumer);
	if (w->ret == 0)
		uprobe_unregister(w->inode, 0, &consumer);
	complete(&w->done);
	return 0;
}

/*
 * A fork whose child cannot be registered for merging makes no copy and
 * holds nothing afterwards: a probe registration, which waits for every
 * copy in progress, goes through at once.
 */
void fork_refused_by_registration_holds_nothing(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, map_filled(t, s, 1, 1));
	KTEST_ASSERT(t, test_bit(MMF_VM_MERGEABLE, &s.mm()->flags));

	/* No slot can be made for the child: its registration fails with -ENOMEM. */
	struct kmem_cache *const slots = mm_slot_cache;
	mm_slot_cache = nullptr;
	struct mm_struct *child = s.fork();
	mm_slot_cache = slots;
	KTEST_EXPECT(t, child == nullptr);
	if (child)
		mmput(child);

	struct file *f = shmem_file_setup("ktest-ksm-probe", PAGE_SIZE, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	ProbeWriter w = { file_inode(f), {}, -1 };
	init_completion(&w.done);
	struct task_struct *k = kthread_run(register_and_remove_probe, &w, "ktest_probe_writer");
	KTEST_ASSERT(t, !IS_ERR(k));
	const bool at_once = wait_for_completion_timeout(&w.done, msecs_to_jiffies(5000)) != 0;
	KTEST_EXPECT(t, at_once);
	if (!at_once) {
		/* A hold the failed fork kept is this thread's: given back, so that the boot goes on. */
		uprobe_end_dup_mmap();
		wait_for_completion(&w.done);
	}
	KTEST_EXPECT_EQ(t, w.ret, 0);
	fput(f);
}

/*
 * A memory error in a merged page is refused: its users keep their mappings
 * (nothing was unmapped or signalled) and the frame stays marked.
 */
void memory_failure_of_merged_page(struct ktest *t)
{
	without_leaks(t, [t]() {
		{
			Space s;
			KTEST_ASSERT(t, s.ok());
			unsigned long a = map_filled(t, s, 2, 2);
			KTEST_ASSERT(t, a);
			full_scans(2);
			struct page *kpage = page_at(s.mm(), a);
			KTEST_ASSERT(t, kpage && PageKsm(kpage));

			const long poisoned = atomic_long_read(&num_poisoned_pages);
			const int count = page_count(kpage);
			KTEST_EXPECT_EQ(t, memory_failure(page_to_pfn(kpage), 18, 0), -EBUSY);
			/* The handler keeps the reference it took on a page it could not take out of use. */
			KTEST_EXPECT_EQ(t, page_count(kpage), count + 1);
			KTEST_EXPECT(t, PageHWPoison(kpage));
			KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
			KTEST_EXPECT(t, page_at(s.mm(), a) == kpage && page_at(s.mm(), a + PAGE_SIZE) == kpage);
			KTEST_EXPECT(t, PageKsm(kpage));
			KTEST_EXPECT_EQ(t, page_mapcount(kpage), 2);
			KTEST_EXPECT(t, holds(a, PAT_A) && holds(a + PAGE_SIZE, PAT_A));

			/* The error was injected: give the page back for reuse once its users are gone. */
			if (TestClearPageHWPoison(kpage))
				atomic_long_add(-1, &num_poisoned_pages);
			put_page(kpage);
		}
		full_scans(1);
	});
}

struct page *new_target(struct page *, unsigned long, int **) { return alloc_page(GFP_HIGHUSER_MOVABLE); }

void give_back(struct page *page, unsigned long) { put_page(page); }

/* Reclaim's and migration's reverse-map walks reach every mapping of a merged page. */
void reclaim_and_migration_walks(struct ktest *t)
{
	without_leaks(t, [t]() {
		Counters before = Counters::now();
		{
			Space s;
			KTEST_ASSERT(t, s.ok());
			unsigned long a = map_filled(t, s, 3, 3);
			KTEST_ASSERT(t, a);
			full_scans(2);
			struct page *kpage = page_at(s.mm(), a);
			KTEST_ASSERT(t, kpage && PageKsm(kpage));

			/* Each mapping's accessed bit counts once, and the walk clears it. */
			for (int i = 0; i < 3; i++)
				read_word(a + i * PAGE_SIZE);
			unsigned long vm_flags;
			KTEST_EXPECT_EQ(t, page_referenced(kpage, 0, nullptr, &vm_flags), 3);
			KTEST_EXPECT_EQ(t, page_referenced(kpage, 0, nullptr, &vm_flags), 0);

			/* Migration moves the data, every mapping and the stable node to the new page. */
			lru_add_drain_all();
			LIST_HEAD(list);
			get_page(kpage);
			bool isolated = isolate_lru_page(kpage) == 0;
			put_page(kpage);
			KTEST_ASSERT(t, isolated);
			list_add_tail(&kpage->lru, &list);
			mod_node_page_state(page_pgdat(kpage), NR_ISOLATED_ANON, 1);
			struct stable_node *node = page_stable_node(kpage);
			int rc = migrate_pages(&list, new_target, give_back, 0, MIGRATE_SYNC, MR_SYSCALL);
			KTEST_EXPECT_EQ(t, rc, 0);
			if (rc)
				putback_movable_pages(&list);
			struct page *moved = page_at(s.mm(), a);
			KTEST_ASSERT(t, moved && moved != kpage);
			KTEST_EXPECT(t, PageKsm(moved) && page_stable_node(moved) == node);
			KTEST_EXPECT_EQ(t, node->kpfn, page_to_pfn(moved));
			KTEST_EXPECT(t, page_at(s.mm(), a + PAGE_SIZE) == moved && page_at(s.mm(), a + 2 * PAGE_SIZE) == moved);
			KTEST_EXPECT_EQ(t, page_mapcount(moved), 3);
			KTEST_EXPECT(t, !pte_writable_at(s.mm(), a));
			KTEST_EXPECT(t, holds(a, PAT_A) && holds(a + 2 * PAGE_SIZE, PAT_A));

			/* The node still works: a scan finds every item on it, a write still copies. */
			full_scans(1);
			KTEST_EXPECT_EQ(t, Counters::now().shared - before.shared, 1);
			KTEST_EXPECT_EQ(t, Counters::now().sharing - before.sharing, 2);
			KTEST_EXPECT_EQ(t, write_word(a, 5), 0);
			KTEST_EXPECT(t, page_at(s.mm(), a) != moved && holds(a + PAGE_SIZE, PAT_A));
		}
		full_scans(1);
		KTEST_EXPECT_EQ(t, Counters::now().items, before.items);
		KTEST_EXPECT_EQ(t, Counters::now().shared, before.shared);
	});
}

/* Puts every mapping of the locked page in the swap cache's place: the ptes become swap entries. */
bool swap_out(struct page *page)
{
	if (!PageSwapCache(page) && !add_to_swap(page))
		return false;
	return try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)) == SWAP_SUCCESS;
}

/*
 * Swap-in of a merged page maps the merged page itself, read-only even for
 * a write by its last user; while everything is being unmerged it maps a
 * private copy instead.
 */
void swap_in_of_merged_page(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	without_leaks(t, [t]() {
		Counters before = Counters::now();
		{
			Space s;
			KTEST_ASSERT(t, s.ok());
			unsigned long a = map_filled(t, s, 3, 3);
			KTEST_ASSERT(t, a);
			full_scans(2);
			struct page *kpage = page_at(s.mm(), a);
			KTEST_ASSERT(t, kpage && PageKsm(kpage));

			lock_page(kpage);
			bool out = swap_out(kpage);
			unlock_page(kpage);
			KTEST_ASSERT(t, out);
			KTEST_EXPECT(t, !page_at(s.mm(), a) && !page_at(s.mm(), a + PAGE_SIZE));

			/* Outside an unmerge: the merged page comes back as it is. */
			KTEST_EXPECT(t, holds(a, PAT_A));
			KTEST_EXPECT(t, page_at(s.mm(), a) == kpage && !pte_writable_at(s.mm(), a));

			/* During an unmerge: a private copy. */
			mutex_lock(&ksm_thread_mutex);
			ksm_run = KSM_RUN_UNMERGE;
			mutex_unlock(&ksm_thread_mutex);
			KTEST_EXPECT(t, holds(a + PAGE_SIZE, PAT_A));
			struct page *copy = page_at(s.mm(), a + PAGE_SIZE);
			KTEST_EXPECT(t, copy && copy != kpage && !PageKsm(copy));
			/* A write fault through the swap entry, too. */
			KTEST_EXPECT_EQ(t, write_word(a + 2 * PAGE_SIZE, 9), 0);
			struct page *mine = page_at(s.mm(), a + 2 * PAGE_SIZE);
			KTEST_EXPECT(t, mine && mine != kpage && mine != copy && !PageKsm(mine));
			KTEST_EXPECT_EQ(t, read_word(a + 2 * PAGE_SIZE + 8), (long)(PAT_A + 8));
			mutex_lock(&ksm_thread_mutex);
			ksm_run = KSM_RUN_STOP;
			mutex_unlock(&ksm_thread_mutex);
			KTEST_EXPECT(t, holds(a, PAT_A) && page_at(s.mm(), a) == kpage);

			/* The last user's write through a swap entry still copies. */
			lock_page(kpage);
			out = swap_out(kpage);
			unlock_page(kpage);
			KTEST_ASSERT(t, out);
			KTEST_EXPECT_EQ(t, write_word(a, 3), 0);
			KTEST_EXPECT(t, page_at(s.mm(), a) != kpage);
		}
		full_scans(1);
		KTEST_EXPECT_EQ(t, Counters::now().items, before.items);
		KTEST_EXPECT_EQ(t, Counters::now().shared, before.shared);
	});
}

/* Sets ksm_run as the "run" file does for 0 and 1, and wakes ksmd. */
void set_run(unsigned long run)
{
	mutex_lock(&ksm_thread_mutex);
	ksm_run = (ksm_run & KSM_RUN_OFFLINE) | run;
	mutex_unlock(&ksm_thread_mutex);
	wake_up_interruptible(&ksm_thread_wait);
}

/* ksmd merges on its own while running, and waits while memory is going offline. */
void ksmd_waits_while_offlining(struct ktest *t)
{
	Counters before = Counters::now();
	Space s;
	KTEST_ASSERT(t, s.ok());
	unsigned long a = map_filled(t, s, 2, 2);
	KTEST_ASSERT(t, a);
	struct memory_notify elsewhere = {0, 0, -1, -1, -1};

	ksm::ksm_memory_callback(nullptr, MEM_GOING_OFFLINE, &elsewhere);
	unsigned long scans = ksm_scan.seqnr;
	set_run(KSM_RUN_MERGE);
	msleep(200);
	KTEST_EXPECT_EQ(t, ksm_scan.seqnr, scans);
	KTEST_EXPECT_EQ(t, Counters::now().sharing, before.sharing);

	ksm::ksm_memory_callback(nullptr, MEM_CANCEL_OFFLINE, &elsewhere);
	for (int i = 0; i < 400 && Counters::now().sharing == before.sharing; i++)
		msleep(10);
	set_run(KSM_RUN_STOP);
	KTEST_EXPECT_EQ(t, Counters::now().sharing - before.sharing, 1);
	KTEST_EXPECT(t, PageKsm(page_at(s.mm(), a)) && page_at(s.mm(), a + PAGE_SIZE) == page_at(s.mm(), a));
	KTEST_EXPECT(t, holds(a, PAT_A) && holds(a + PAGE_SIZE, PAT_A));
	KTEST_EXPECT_EQ(t, sys_madvise(a, 2 * PAGE_SIZE, MADV_UNMERGEABLE), 0);
	full_scans(1);
	KTEST_EXPECT_EQ(t, Counters::now().shared, before.shared);
}

/* Memory going offline holds the scanner off; its removal takes the stable nodes in its range. */
void memory_offline(struct ktest *t)
{
	Counters before = Counters::now();
	Space s;
	KTEST_ASSERT(t, s.ok());
	unsigned long a = map_filled(t, s, 2, 2);
	KTEST_ASSERT(t, a);
	full_scans(2);
	struct page *kpage = page_at(s.mm(), a);
	KTEST_ASSERT(t, kpage && PageKsm(kpage));

	unsigned long kpfn = page_to_pfn(kpage);
	struct memory_notify elsewhere = {kpfn + 1, 1, -1, -1, -1};
	struct memory_notify here = {kpfn, 1, -1, -1, -1};

	/* A cancelled removal changes nothing. */
	ksm::ksm_memory_callback(nullptr, MEM_GOING_OFFLINE, &elsewhere);
	KTEST_EXPECT(t, ksm_run & KSM_RUN_OFFLINE);
	ksm::ksm_memory_callback(nullptr, MEM_CANCEL_OFFLINE, &elsewhere);
	KTEST_EXPECT(t, !(ksm_run & KSM_RUN_OFFLINE));
	KTEST_EXPECT(t, page_stable_node(kpage));

	/* A removal elsewhere leaves the node. */
	ksm::ksm_memory_callback(nullptr, MEM_GOING_OFFLINE, &elsewhere);
	ksm::ksm_memory_callback(nullptr, MEM_OFFLINE, &elsewhere);
	KTEST_EXPECT(t, !(ksm_run & KSM_RUN_OFFLINE));
	KTEST_EXPECT_EQ(t, Counters::now().shared - before.shared, 1);

	/*
	 * A removal over the page drops its node. A real removal has migrated
	 * the page away first; here the page is detached from the freed node
	 * by hand, under its lock, before anything can look at it.
	 */
	lock_page(kpage);
	ksm::ksm_memory_callback(nullptr, MEM_GOING_OFFLINE, &here);
	ksm::ksm_memory_callback(nullptr, MEM_OFFLINE, &here);
	set_page_stable_node(kpage, nullptr);
	unlock_page(kpage);
	Counters after = Counters::now();
	KTEST_EXPECT_EQ(t, after.shared, before.shared);
	KTEST_EXPECT_EQ(t, after.sharing, before.sharing);

	/* The page stays merged for its users until they unmerge it. */
	KTEST_EXPECT_EQ(t, sys_madvise(a, 2 * PAGE_SIZE, MADV_UNMERGEABLE), 0);
	struct page *p0 = page_at(s.mm(), a), *p1 = page_at(s.mm(), a + PAGE_SIZE);
	KTEST_EXPECT(t, p0 && p1 && p0 != p1 && !PageKsm(p0) && !PageKsm(p1));
	KTEST_EXPECT(t, holds(a, PAT_A) && holds(a + PAGE_SIZE, PAT_A));
	full_scans(1);
}

/* The candidates linked in one unstable tree; stops counting at 1000 (a broken tree may loop). */
struct TreeWalk {
	int nodes;
	bool theirs; /* every one is flagged as in this tree */
};

TreeWalk unstable_tree(int nid)
{
	TreeWalk w = {0, true};
	for (struct rb_node *n = rb_first(root_unstable_tree + nid); n && w.nodes < 1000; n = rb_next(n)) {
		auto *item = rb_entry(n, struct rmap_item, node);
		w.nodes++;
		if (!(item->address & UNSTABLE_FLAG) || item->nid != nid)
			w.theirs = false;
	}
	return w;
}

/* One batch of the scanner, as ksmd runs it. */
void scan_batch(unsigned int pages)
{
	mutex_lock(&ksm_thread_mutex);
	ksm::ksm_do_scan(pages);
	mutex_unlock(&ksm_thread_mutex);
}

bool only_space_registered(void)
{
	spin_lock(&ksm_mmlist_lock);
	bool alone = list_is_singular(&ksm_mm_head.mm_list);
	spin_unlock(&ksm_mmlist_lock);
	return alone;
}

ssize_t write_knob(const char *name, const char *text)
{
	char rel[64];
	snprintf(rel, sizeof(rel), "kernel/mm/ksm/%s", name);
	return ktest_sysfs::write_at(rel, text, strlen(text));
}

constexpr int CANDIDATES = 3;

/*
 * "run" = 2 cut short by a signal leaves the candidates of the scan in
 * progress in the unstable tree. The scanner must go on with that tree:
 * emptying it for a new scan while they still count as in it makes their
 * next removal unlink them from a tree they are no longer part of.
 */
void interrupted_unmerge_keeps_the_scan(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	Counters before = Counters::now();
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		/* Pages of different contents, in ascending order of contents. */
		unsigned long a = map_filled(t, s, CANDIDATES, 0);
		KTEST_ASSERT(t, a);
		KTEST_ASSERT(t, only_space_registered());
		full_scans(1);
		/* The whole space, but not the end of the scan: every page is a candidate of this scan. */
		scan_batch(CANDIDATES);
		KTEST_EXPECT_EQ(t, unstable_tree(0).nodes, CANDIDATES);
		KTEST_EXPECT_EQ(t, Counters::now().unshared - before.unshared, CANDIDATES);

		set_tsk_thread_flag(current, TIF_SIGPENDING);
		ssize_t n = write_knob("run", "2");
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		KTEST_EXPECT_EQ(t, n, -ERESTARTSYS);
		KTEST_EXPECT_EQ(t, ksm_run, KSM_RUN_STOP);

		/* Each page is visited again: its item leaves the tree and goes back in. */
		scan_batch(CANDIDATES);
		TreeWalk w = unstable_tree(0);
		KTEST_EXPECT_EQ(t, w.nodes, CANDIDATES);
		KTEST_EXPECT(t, w.theirs);
		KTEST_EXPECT_EQ(t, Counters::now().unshared - before.unshared, CANDIDATES);
		for (int i = 0; i < CANDIDATES; i++)
			KTEST_EXPECT(t, holds(a + i * PAGE_SIZE, PAT_B + i * 0x100));
	}
	full_scans(1);
	Counters after = Counters::now();
	KTEST_EXPECT_EQ(t, after.items, before.items);
	KTEST_EXPECT_EQ(t, after.unshared, before.unshared);
}

/*
 * Going over to one tree for all nodes in the middle of a scan leaves the
 * candidates of a node's tree where they are. A later scan must empty that
 * tree as well: else, once the trees are per node again, a page of that
 * node is compared with, and linked among, candidates long since gone or
 * moved to the shared tree.
 */
void node_trees_emptied_after_switching(struct ktest *t)
{
	if (nr_node_ids < 2 || !node_online(1))
		KTEST_SKIP(t, "needs two memory nodes");
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	KTEST_ASSERT(t, write_knob("merge_across_nodes", "0") == 1);
	Counters before = Counters::now();
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		/* Bound to node 1 before the pages are faulted in. */
		unsigned long a = s.map(CANDIDATES, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		long bound;
		{
			unsigned long node1[2] = {1UL << 1, 0};
			ktest_user::KernelAccess ka;
			bound = sys_mbind(a, CANDIDATES * PAGE_SIZE, MPOL_BIND, node1, 65, 0);
		}
		KTEST_ASSERT(t, bound == 0);
		for (int i = 0; i < CANDIDATES; i++)
			fill(a + i * PAGE_SIZE, PAT_B + i * 0x100);
		KTEST_ASSERT(t, sys_madvise(a, CANDIDATES * PAGE_SIZE, MADV_MERGEABLE) == 0);
		for (int i = 0; i < CANDIDATES; i++)
			KTEST_ASSERT(t, page_to_nid(page_at(s.mm(), a + i * PAGE_SIZE)) == 1);
		KTEST_ASSERT(t, only_space_registered());

		full_scans(1);
		scan_batch(CANDIDATES);
		KTEST_EXPECT_EQ(t, unstable_tree(1).nodes, CANDIDATES);
		KTEST_EXPECT_EQ(t, write_knob("merge_across_nodes", "1"), 1);

		/* The scan ends, one runs with the shared tree, and the next one starts. */
		full_scans(2);
		scan_batch(CANDIDATES);
		TreeWalk shared = unstable_tree(0);
		KTEST_EXPECT_EQ(t, shared.nodes, CANDIDATES);
		KTEST_EXPECT(t, shared.theirs);
		KTEST_EXPECT_EQ(t, unstable_tree(1).nodes, 0);

		/* Back to trees per node in the middle of this scan: node 1's tree holds nothing. */
		KTEST_EXPECT_EQ(t, write_knob("merge_across_nodes", "0"), 1);
		KTEST_EXPECT_EQ(t, unstable_tree(1).nodes, 0);
	}
	full_scans(1);
	KTEST_EXPECT_EQ(t, write_knob("merge_across_nodes", "1"), 1);
	Counters after = Counters::now();
	KTEST_EXPECT_EQ(t, after.items, before.items);
	KTEST_EXPECT_EQ(t, after.unshared, before.unshared);
}

} // namespace

KTEST_SUITE(mm_ksm, KTEST_CASE(merge_write_unmerge), KTEST_CASE(exit_with_merged_pages), KTEST_CASE(madvise_refusals),
	    KTEST_CASE(fork_shares_merged_page), KTEST_CASE(fork_refused_by_registration_holds_nothing),
	    KTEST_CASE(memory_failure_of_merged_page),
	    KTEST_CASE(reclaim_and_migration_walks),
	    KTEST_CASE(swap_in_of_merged_page), KTEST_CASE(ksmd_waits_while_offlining), KTEST_CASE(memory_offline),
	    KTEST_CASE(interrupted_unmerge_keeps_the_scan), KTEST_CASE(node_trees_emptied_after_switching));
