/*
 * Mapped huge pages found and unmapped through the reverse map: a poisoned
 * huge page is replaced by poison entries in every mapping (its process is
 * signalled, and touching it again is a machine-check bus error for the
 * whole huge page), and a soft-offlined one migrates with migration entries
 * standing in meanwhile, keeping its data; a plain unmap keeps a recently
 * used mapping and reports it. Private (anonymous huge pages) and shared
 * (huge pages of a file) mappings both. An error in a huge page whose head
 * another report poisoned counts the page once. Boots with "hugepages=8"; each
 * poisoned or soft-offlined page stays out of the pool.
 */
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/hugetlb.h>
#include <varno/hwpoison.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/migrate.h>
#include <varno/mmu_context.h>
#include <varno/mm.h>
#include <varno/mm_calls.h>
#include <varno/mman.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <uapi/varno/mman.h>
#include "ktest_child.h"
#include "ktest_threads.h"
#include "ktest_mm_borrowed.h"
#include "ktest_mm_space.h"
#include "ktest_user_fault.h"

namespace {

using ktest_mm::read_word;
using ktest_mm::write_word;

constexpr unsigned long BOOT_PAGES = 8;
constexpr unsigned long HPS = 2UL << 20;
constexpr unsigned long HPS_SHIFT = 21;

/* The 2 MiB pool, when it holds its boot pages and no reservation. */
struct hstate *pool(void)
{
	struct hstate *h = hugetlb_max_hstate ? size_to_hstate(HPS) : nullptr;
	return h && h->nr_huge_pages == BOOT_PAGES && h->free_huge_pages >= 2 && !h->resv_huge_pages ? h : nullptr;
}

#define NEED_POOL(t, h)                                                                  \
	struct hstate *h = pool();                                                       \
	if (!h)                                                                          \
		KTEST_SKIP(t, "needs hugepages=8 on the default 2 MiB pool, two pages free");

/* The pool after a case: its pages all there, free_after of them free, nothing reserved. */
#define EXPECT_POOL_AFTER(t, h, free_after)                              \
	do {                                                             \
		KTEST_EXPECT_EQ(t, (h)->nr_huge_pages, BOOT_PAGES);      \
		KTEST_EXPECT_EQ(t, (h)->free_huge_pages, free_after);    \
		KTEST_EXPECT_EQ(t, (h)->resv_huge_pages, 0);             \
	} while (0)

struct Kind {
	const char *name;
	unsigned long flags;
	/* What memory_failure reports once the mappings are gone. */
	int poison_rc;
};

const Kind kinds[] = {
	{ "private", MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, 0 },
	/* The file's cache still holds the page, a user the handler leaves: reported busy. */
	{ "shared", MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB, -EBUSY },
};

/* The huge page mapped at addr, or NULL. */
struct page *huge_page_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t *ptep = huge_pte_offset(mm, addr);
	if (!ptep)
		return nullptr;
	pte_t pte = huge_ptep_get(ptep);
	return pte_present(pte) ? pte_page(pte) : nullptr;
}

pte_t huge_entry_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t *ptep = huge_pte_offset(mm, addr);
	return ptep ? huge_ptep_get(ptep) : __pte(0);
}

/* A node counter with every processor's differential, unclamped: a count driven below 0 shows. */
long node_stat_raw(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	int cpu;

	for_each_online_cpu(cpu)
		x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
	return x;
}

unsigned long pattern(unsigned long off) { return off * 2654435761UL + 17; }

/*
 * A mapped huge page of the given kind written with the pattern every 64
 * KiB; its address or 0. It is the second huge page of its object, in an
 * area that starts there, so that its offset in the object (counted in huge
 * pages) and the area's (counted in base pages) differ.
 */
unsigned long map_written(const Kind &k)
{
	long a = sys_mmap_pgoff(0, 2 * HPS, PROT_READ | PROT_WRITE, k.flags, (unsigned long)-1, 0);
	if (a <= 0 || vm_munmap(a, HPS))
		return 0;
	a += HPS;
	for (unsigned long off = 0; off < HPS; off += 64 * 1024)
		if (write_word(a + off, pattern(off)))
			return 0;
	return (unsigned long)a;
}

bool pattern_intact(unsigned long a)
{
	for (unsigned long off = 0; off < HPS; off += 64 * 1024)
		if (read_word(a + off) != (long)pattern(off))
			return false;
	return true;
}

/*
 * Plain unmapping of a shared huge page, neither poisoned nor migrating: a
 * recently used mapping is kept and the page reported still mapped; the
 * next try removes the mapping (and its huge-page usage), and the file
 * still holds the page with its data for the next fault.
 */
void unmap_shared_page(struct ktest *t)
{
	NEED_POOL(t, h);
	const unsigned long free_before = h->free_huge_pages;
	{
		ktest_mm::Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = map_written(kinds[1]);
		KTEST_ASSERT(t, a);
		struct page *page = huge_page_at(s.mm(), a);
		KTEST_ASSERT(t, page);
		const long usage = atomic_long_read(&s.mm()->hugetlb_usage);

		lock_page(page);
		KTEST_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), SWAP_FAIL);
		/* Mapped as a whole: each of its pages is mapped, the tail ones too. */
		KTEST_EXPECT(t, page_mapped(page) && page_mapped(page + 1) && page_mapped(page + HPS / PAGE_SIZE - 1));
		KTEST_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), SWAP_SUCCESS);
		unlock_page(page);
		KTEST_EXPECT(t, !page_mapped(page) && !page_mapped(page + 1));
		KTEST_EXPECT(t, huge_pte_none(huge_entry_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, atomic_long_read(&s.mm()->hugetlb_usage), usage - (long)(HPS / PAGE_SIZE));

		KTEST_EXPECT(t, pattern_intact(a));
		KTEST_EXPECT(t, huge_page_at(s.mm(), a) == page);
		KTEST_EXPECT_EQ(t, vm_munmap(a, HPS), 0);
		flush_delayed_fput();
	}
	EXPECT_POOL_AFTER(t, h, free_before);
}

/*
 * Cleaning a shared huge page for writeback write-protects and cleans every
 * mapping of it (here the space's and a forked copy's), and says how many;
 * a later write faults the entry writable again, on the same page.
 */
void mkclean_shared_page(struct ktest *t)
{
	NEED_POOL(t, h);
	const unsigned long free_before = h->free_huge_pages;
	{
		ktest_mm::Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = map_written(kinds[1]);
		KTEST_ASSERT(t, a);
		struct page *page = huge_page_at(s.mm(), a);
		KTEST_ASSERT(t, page);
		struct mm_struct *child = dup_mm(current);
		KTEST_ASSERT(t, child);
		KTEST_EXPECT(t, huge_page_at(child, a) == page);
		KTEST_EXPECT(t, pte_write(huge_entry_at(s.mm(), a)) && pte_write(huge_entry_at(child, a)));

		lock_page(page);
		KTEST_EXPECT_EQ(t, page_mkclean(page), 2);
		unlock_page(page);
		struct mm_struct *both[] = { s.mm(), child };
		for (struct mm_struct *mm : both) {
			pte_t e = huge_entry_at(mm, a);
			KTEST_EXPECT(t, pte_present(e) && !pte_write(e) && !pte_dirty(e));
		}
		lock_page(page);
		KTEST_EXPECT_EQ(t, page_mkclean(page), 0);
		unlock_page(page);

		KTEST_EXPECT_EQ(t, write_word(a + 64 * 1024, pattern(64 * 1024)), 0);
		KTEST_EXPECT(t, huge_page_at(s.mm(), a) == page);
		KTEST_EXPECT(t, pte_write(huge_entry_at(s.mm(), a)) && pte_dirty(huge_entry_at(s.mm(), a)));
		KTEST_EXPECT(t, !pte_write(huge_entry_at(child, a)));
		KTEST_EXPECT(t, pattern_intact(a));
		mmput(child);
		KTEST_EXPECT_EQ(t, vm_munmap(a, HPS), 0);
		flush_delayed_fput();
	}
	EXPECT_POOL_AFTER(t, h, free_before);
}

/* Writes ever larger numbers to one word of a space until told to stop, or until a write fails. */
struct Writer {
	struct mm_struct *mm;
	unsigned long addr;
	unsigned long written;
	bool stop;
};

int writer_thread(void *arg)
{
	Writer *w = (Writer *)arg;

	use_mm(w->mm);
	mm_segment_t old_fs = get_fs();
	set_fs(USER_DS);
	for (unsigned long n = 1; !READ_ONCE(w->stop); n++) {
		if (write_word(w->addr, n))
			break;
		WRITE_ONCE(w->written, n);
	}
	set_fs(old_fs);
	unuse_mm(w->mm);
	return ktest_threads::park_until_stopped();
}

/*
 * Two spaces share the table of a shared huge area (a whole aligned 1 GiB):
 * unmapping its page for migration through one space's area replaces the
 * one entry both use, and must also flush the processors of the other
 * space. A thread of the other space writing the page on another processor
 * stops at the migration entry instead of writing on through a stale TLB
 * entry into the page being moved.
 */
void unmap_shared_table_entry(struct ktest *t)
{
	NEED_POOL(t, h);
	const int other = ktest_threads::other_online_cpu();
	if (other < 0)
		KTEST_SKIP(t, "needs two processors");
	const unsigned long free_before = h->free_huge_pages;
	struct cpumask saved;
	cpumask_copy(&saved, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	{
		ktest_mm::Space s;
		KTEST_ASSERT(t, s.ok());
		long m = sys_mmap_pgoff(0, 2 * PUD_SIZE, PROT_READ | PROT_WRITE,
					MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB | MAP_NORESERVE, (unsigned long)-1, 0);
		KTEST_ASSERT(t, m > 0);
		const unsigned long a = ALIGN((unsigned long)m, PUD_SIZE);
		if (a > (unsigned long)m)
			KTEST_EXPECT_EQ(t, vm_munmap(m, a - m), 0);
		KTEST_EXPECT_EQ(t, vm_munmap(a + PUD_SIZE, m + 2 * PUD_SIZE - (a + PUD_SIZE)), 0);
		KTEST_ASSERT(t, write_word(a, 0) == 0);
		struct page *page = huge_page_at(s.mm(), a);
		KTEST_ASSERT(t, page);
		struct mm_struct *child = dup_mm(current);
		KTEST_ASSERT(t, child);
		KTEST_EXPECT(t, huge_pte_offset(child, a) == huge_pte_offset(s.mm(), a));

		Writer w = { child, a, 0, false };
		struct task_struct *thread = kthread_create(writer_thread, &w, "kt_hwriter");
		KTEST_ASSERT(t, !IS_ERR(thread));
		kthread_bind(thread, other);
		wake_up_process(thread);
		KTEST_EXPECT(t, ktest_threads::yield_until([&w]() { return READ_ONCE(w.written) > 1000; }));

		lock_page(page);
		KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK |
								   TTU_IGNORE_ACCESS)),
				SWAP_SUCCESS);
		KTEST_EXPECT(t, is_hugetlb_entry_migration(huge_entry_at(child, a)));
		/* Give the writer time to write once more, if it still can. */
		const unsigned long seen = READ_ONCE(*(volatile unsigned long *)page_address(page));
		msleep(50);
		KTEST_EXPECT_EQ(t, READ_ONCE(*(volatile unsigned long *)page_address(page)), seen);
		remove_migration_ptes(page, page, false);
		unlock_page(page);

		WRITE_ONCE(w.stop, true);
		kthread_stop(thread);
		KTEST_EXPECT(t, huge_page_at(child, a) == page && huge_page_at(s.mm(), a) == page);
		mmput(child);
		KTEST_EXPECT_EQ(t, vm_munmap(a, PUD_SIZE), 0);
		flush_delayed_fput();
	}
	set_cpus_allowed_ptr(current, &saved);
	EXPECT_POOL_AFTER(t, h, free_before);
}

/*
 * Poisoned while mapped: the process (which asked to hear early) gets the
 * advisory signal for the huge page, the entry becomes a poison entry, the
 * huge-page usage goes, and a later user access is a bus error with the
 * machine-check code for the whole huge page; a kernel access just fails.
 */
void poison_mapped_page(struct ktest *t)
{
	NEED_POOL(t, h);
	for (const Kind &k : kinds) {
		const unsigned long free_before = h->free_huge_pages;
		int bad = ktest_child::run_in_child([&k]() -> int {
			ktest_mm::Space s;
			if (!s.ok())
				return 0x80;
			/* Caught, so that the signal queues with its information. */
			struct k_sigaction act = {};
			act.sa.sa_handler = (__sighandler_t)0x1000;
			do_sigaction(SIGBUS, &act, nullptr);
			current->flags |= PF_MCE_PROCESS | PF_MCE_EARLY;

			unsigned long a = map_written(k);
			struct page *head = a ? huge_page_at(s.mm(), a) : nullptr;
			if (!head)
				return 0x40;
			const long usage = atomic_long_read(&s.mm()->hugetlb_usage);
			int bad = 0;
			/* The error is in a subpage: the whole huge page is lost. */
			if (memory_failure(page_to_pfn(head) + 3, 18, 0) != k.poison_rc)
				bad |= 1;
			if (!is_hugetlb_entry_hwpoisoned(huge_entry_at(s.mm(), a)) || page_mapped(head) ||
			    !PageHWPoison(head))
				bad |= 2;
			if (atomic_long_read(&s.mm()->hugetlb_usage) != usage - (long)(HPS / PAGE_SIZE))
				bad |= 4;
			struct siginfo info = ktest_mm::take_signal(SIGBUS);
			if (info.si_code != BUS_MCEERR_AO || info.si_addr != (void __user *)a ||
			    info.si_addr_lsb != HPS_SHIFT)
				bad |= 8;
			info = ktest_mm::fault_from_user(a + HPS - 64, PF_USER, 0x1000, a, SIGBUS);
			if (info.si_code != BUS_MCEERR_AR || info.si_addr != (void __user *)(a + HPS - 64) ||
			    info.si_addr_lsb != HPS_SHIFT)
				bad |= 16;
			if (read_word(a + 64 * 1024) != -EFAULT)
				bad |= 32;
			if (vm_munmap(a, HPS))
				bad |= 64;
			return bad;
		});
		/* A kernel thread's last fput is deferred to the work item: run it now. */
		flush_delayed_fput();
		/* The bits of the checks that failed. */
		KTEST_CASE_EQ(t, k.name, bad, 0);
		/* The poisoned page stays out of use; nothing else is lost. */
		EXPECT_POOL_AFTER(t, h, free_before - 1);
	}
}

/*
 * Soft offline of a mapped huge page: it migrates (migration entries while
 * it moves), the mapping then points at a new huge page with the same data
 * and stays writable, and the old frame is retired. Unmapping a private
 * huge page leaves the transparent-huge-page count alone.
 */
void soft_offline_mapped_page(struct ktest *t)
{
	NEED_POOL(t, h);
	for (const Kind &k : kinds) {
		const unsigned long free_before = h->free_huge_pages;
		{
			ktest_mm::Space s;
			KTEST_ASSERT(t, s.ok());
			unsigned long a = map_written(k);
			KTEST_ASSERT(t, a);
			struct page *old = huge_page_at(s.mm(), a);
			KTEST_ASSERT(t, old);
			const long thps = node_stat_raw(page_pgdat(old), NR_ANON_THPS);
			const long usage = atomic_long_read(&s.mm()->hugetlb_usage);
			/* A huge page's one mapping counts for the head and for every subpage. */
			KTEST_CASE_EQ(t, k.name, __page_mapcount(old), 1);
			KTEST_CASE_EQ(t, k.name, __page_mapcount(old + 7), 1);

			KTEST_CASE_EQ(t, k.name, sys_madvise(a, HPS, MADV_SOFT_OFFLINE), 0);
			struct page *now = huge_page_at(s.mm(), a);
			KTEST_CASE_EQ(t, k.name, now && now != old, true);
			KTEST_CASE_EQ(t, k.name, PageHWPoison(old), true);
			KTEST_CASE_EQ(t, k.name, now && !PageHWPoison(now) && page_mapped(now), true);
			KTEST_CASE_EQ(t, k.name, pattern_intact(a), true);
			KTEST_CASE_EQ(t, k.name, atomic_long_read(&s.mm()->hugetlb_usage), usage);
			KTEST_CASE_EQ(t, k.name, write_word(a + 8, 0x77), 0);
			KTEST_CASE_EQ(t, k.name, read_word(a + 8), 0x77);
			KTEST_CASE_EQ(t, k.name, vm_munmap(a, HPS), 0);
			flush_delayed_fput();
			KTEST_CASE_EQ(t, k.name, node_stat_raw(page_pgdat(old), NR_ANON_THPS), thps);
		}
		/* The old frame is retired; nothing else is lost. */
		EXPECT_POOL_AFTER(t, h, free_before - 1);
	}
}

/*
 * Soft offline of a mapped surplus huge page (the pool was cut below its
 * use): the old page goes back to the page allocator once migrated, not to
 * the pool's free list, and is still retired whole: counted as poisoned,
 * and the pool's counters untouched by it.
 */
void soft_offline_surplus_page(struct ktest *t)
{
	NEED_POOL(t, h);
	const unsigned long free_before = h->free_huge_pages;
	const unsigned long overcommit = h->nr_overcommit_huge_pages;
	{
		ktest_mm::Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = map_written(kinds[0]);
		KTEST_ASSERT(t, a);
		struct page *old = huge_page_at(s.mm(), a);
		KTEST_ASSERT(t, old);

		/* Every free page leaves the pool; the ones in use stay as surplus, and the target is one more. */
		set_max_huge_pages(h, 0, &node_states[N_MEMORY]);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, 0);
		KTEST_EXPECT(t, h->surplus_huge_pages_node[page_to_nid(old)] > 0);
		const unsigned long nr_cut = h->nr_huge_pages;
		h->nr_overcommit_huge_pages = h->surplus_huge_pages + 1;

		const long poisoned = atomic_long_read(&num_poisoned_pages);
		KTEST_EXPECT_EQ(t, sys_madvise(a, HPS, MADV_SOFT_OFFLINE), 0);
		struct page *now = huge_page_at(s.mm(), a);
		KTEST_EXPECT(t, now && now != old && pattern_intact(a));
		KTEST_EXPECT(t, PageHWPoison(old));
		KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + (long)(HPS / PAGE_SIZE));
		/* The old page left the pool, the new one came in: nothing taken off a free list. */
		KTEST_EXPECT_EQ(t, h->nr_huge_pages, nr_cut);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, 0);
		KTEST_EXPECT_EQ(t, vm_munmap(a, HPS), 0);
		flush_delayed_fput();
	}
	h->nr_overcommit_huge_pages = overcommit;
	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, BOOT_PAGES, &node_states[N_MEMORY]), BOOT_PAGES);
	KTEST_EXPECT_EQ(t, h->surplus_huge_pages, 0);
	EXPECT_POOL_AFTER(t, h, free_before);
}

struct page *huge_target(struct page *page, unsigned long, int **)
{
	return alloc_huge_page_node(page_hstate(compound_head(page)), page_to_nid(page));
}

/*
 * A huge page moved away for a memory error is retired before the move
 * frees it to the pool: from then until the soft offline takes it off the
 * free list, no allocation may hand it out again.
 */
void memory_error_move_retires_first(struct ktest *t)
{
	NEED_POOL(t, h);
	const unsigned long free_before = h->free_huge_pages;
	const long poisoned = atomic_long_read(&num_poisoned_pages);
	{
		ktest_mm::Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = map_written(kinds[0]);
		KTEST_ASSERT(t, a);
		struct page *old = huge_page_at(s.mm(), a);
		KTEST_ASSERT(t, old);
		LIST_HEAD(list);
		KTEST_ASSERT(t, isolate_huge_page(old, &list));
		KTEST_EXPECT_EQ(t, migrate_pages(&list, huge_target, nullptr, 0, MIGRATE_SYNC, MR_MEMORY_FAILURE), 0);
		KTEST_EXPECT(t, pattern_intact(a));
		KTEST_EXPECT(t, PageHWPoison(old) && PageHWPoison(old + 511));
		struct page *next = alloc_huge_page_node(h, page_to_nid(old));
		KTEST_EXPECT(t, next != old);
		if (next)
			put_page(next);

		/* What the soft offline does next, then undone. */
		KTEST_EXPECT_EQ(t, dequeue_hwpoisoned_huge_page(old), 0);
		if (PageHWPoison(old)) {
			atomic_long_add((long)(HPS / PAGE_SIZE), &num_poisoned_pages);
			KTEST_EXPECT_EQ(t, unpoison_memory(page_to_pfn(old)), 0);
		} else {
			put_page(old);
		}
		KTEST_EXPECT(t, !PageHWPoison(old));
		KTEST_EXPECT_EQ(t, vm_munmap(a, HPS), 0);
		flush_delayed_fput();
	}
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);
	EXPECT_POOL_AFTER(t, h, free_before);
}

/*
 * Two errors in different subpages of one huge page handled at once: the
 * handler that finds the head already poisoned by the other reports "huge
 * page already hardware poisoned" and leaves the count as the other made it,
 * the huge page counted once. The other handler's part (the head marked, the
 * whole page counted) is played here before the call.
 */
void second_error_in_poisoned_huge_page(struct ktest *t)
{
	NEED_POOL(t, h);
	const unsigned long free_before = h->free_huge_pages;
	const long poisoned = atomic_long_read(&num_poisoned_pages);
	const long nr = (long)(HPS / PAGE_SIZE);
	struct page *head = alloc_huge_page_node(h, numa_node_id());
	KTEST_ASSERT(t, head);

	SetPageHWPoison(head);
	atomic_long_add(nr, &num_poisoned_pages);
	KTEST_EXPECT_EQ(t, memory_failure(page_to_pfn(head) + 5, 18, 0), 0);
	KTEST_EXPECT(t, PageHWPoison(head + 5));
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + nr);
	KTEST_EXPECT_EQ(t, page_count(head), 1);

	/* Undone: the marks cleared, the count given back, the page to the pool. */
	ClearPageHWPoison(head);
	ClearPageHWPoison(head + 5);
	atomic_long_set(&num_poisoned_pages, poisoned);
	put_page(head);
	EXPECT_POOL_AFTER(t, h, free_before);
}

} // namespace

KTEST_SUITE(hugetlb_rmap, KTEST_CASE(unmap_shared_page), KTEST_CASE(soft_offline_mapped_page),
	    KTEST_CASE(soft_offline_surplus_page),
	    KTEST_CASE(poison_mapped_page),
	    KTEST_CASE(mkclean_shared_page), KTEST_CASE(unmap_shared_table_entry),
	    KTEST_CASE(memory_error_move_retires_first), KTEST_CASE(second_error_in_poisoned_huge_page));
