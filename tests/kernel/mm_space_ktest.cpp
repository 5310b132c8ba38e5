/*
 * Address-space lifetime, page-table copy and teardown, and the user TLB
 * flush, on the running machine.
 *
 * mm_space: the two reference counts and the top-level table of a new
 * address space, borrowing one (use_mm) in a kernel thread whose lazy
 * reference goes at its last switch, the fork copy of an area's tables,
 * a teardown long enough to force intermediate flushes, and one of pages
 * still queued for the LRU.
 * mm_space_fork: fork of a process with an anonymous area, through the
 * real fault path: the child reads the parent's data, writes stay private.
 * mm_bad_pte: the report of a bad entry names the area's fault, its file's
 * mmap and its mapping's readpage, and counts a huge-page area's index in
 * huge pages.
 * mm_space_smp: a page switched under readers on every other CPU is never
 * read through a stale translation once flush_tlb_mm_range returns; a CPU
 * that keeps the space lazily leaves it instead.
 */
#include <varno/pagemap.h>
#include <varno/ktest.h>
#include <varno/workqueue.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include "ktest_debugfs.h"
#include "ktest_log.h"
#include <varno/shmem_fs.h>
#include <varno/hugetlb.h>
#include <varno/fs.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/migrate_disable.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <asm/hardirq.h>
#include <asm/kaiser.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/special_insns.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/sched.h>
#include "ktest_child.h"
#include "ktest_threads.h"
#include <varno/futex.h>
#include <varno/mm_calls.h>
#include <uapi/varno/futex.h>

extern "C" void drain_all_pages(struct zone *zone);

namespace {

int adopt_kernel_space(void *arg)
{
	use_mm(&init_mm);
	unuse_mm(&init_mm);
	complete(static_cast<struct completion *>(arg));
	return ktest_threads::park_until_stopped();
}

/*
 * A CPU keeps the last address space it ran lazily, with a reference, for
 * as long as only kernel threads run there. Puts every CPU back on the
 * kernel's, so that such references go.
 */
void settle_lazy_spaces(void)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct completion done;
		init_completion(&done);
		struct task_struct *k = kthread_create(adopt_kernel_space, &done, "ktest-settle/%u", cpu);
		if (IS_ERR(k))
			continue;
		kthread_bind(k, cpu);
		wake_up_process(k);
		wait_for_completion(&done);
		kthread_stop(k);
	}
}

/*
 * Free pages plus slab pages, once every deferred release has run; with the
 * isolation shadow tables, which grow (for new thread stacks) and are never
 * given back.
 */
long pages_out(void)
{
	settle_lazy_spaces();
	/* Frees deferred to RCU callbacks and to the system work queue (stacks, files, mounts). */
	for (int i = 0; i < 2; i++) {
		rcu_barrier();
		flush_scheduled_work();
	}
	lru_add_drain_all();
	drain_all_pages(nullptr);
	return (long)global_page_state(NR_FREE_PAGES) + (long)global_page_state(NR_SLAB_RECLAIMABLE) +
	       (long)global_page_state(NR_SLAB_UNRECLAIMABLE) + (long)global_page_state(NR_KAISERTABLE);
}

/* How often pgd is on pgd_list. */
int pgd_listed(pgd_t *pgd)
{
	int n = 0;
	struct page *page;

	spin_lock(&pgd_lock);
	list_for_each_entry(page, &pgd_list, lru)
		n += page_address(page) == (void *)pgd;
	spin_unlock(&pgd_lock);
	return n;
}

/* The pte slot of addr in mm, or NULL when a level is missing. */
pte_t *pte_slot(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

pte_t pte_of(struct mm_struct *mm, unsigned long addr)
{
	pte_t *ptep = pte_slot(mm, addr);
	return ptep ? *ptep : __pte(0);
}

/* Builds the tables down to addr's pte slot; NULL when out of memory. */
pte_t *make_slot(struct mm_struct *mm, unsigned long addr)
{
	pud_t *pud = pud_alloc(mm, pgd_offset(mm, addr), addr);
	if (!pud)
		return nullptr;
	pmd_t *pmd = pmd_alloc(mm, pud, addr);
	if (!pmd)
		return nullptr;
	return pte_alloc_map(mm, pmd, addr);
}

/* Frees the tables covering [start, end), as the last teardown of an address space does. */
void free_tables(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_gather tlb;

	tlb_gather_mmu(&tlb, mm, 0, ~0UL);
	free_pgd_range(&tlb, start, end, 0, 0);
	tlb_finish_mmu(&tlb, 0, ~0UL);
}

/*
 * What the kernel holds for address spaces: free and slab pages, top-level
 * tables on pgd_list, pte tables. A leak shows as more tables in use; the
 * free count also moves with thread stacks, which exited threads give back
 * a little later and which a per-CPU cache may keep (two stacks' worth).
 */
struct usage {
	long pages;
	long pgds;
	long pte_tables;
	int threads;
};

long pgds_listed(void)
{
	long n = 0;
	struct page *page;

	spin_lock(&pgd_lock);
	list_for_each_entry(page, &pgd_list, lru)
		n++;
	spin_unlock(&pgd_lock);
	return n;
}

struct usage measure(void)
{
	long pages = pages_out();
	return { pages, pgds_listed(), (long)global_page_state(NR_PAGETABLE), READ_ONCE(nr_threads) };
}

/*
 * Measured after a few rounds of the settling threads: a stack freed on one
 * CPU goes to that CPU's cache, so caches fill over the first rounds.
 */
struct usage baseline(void)
{
	for (int i = 0; i < 3; i++)
		(void)measure();
	return measure();
}

constexpr long STACK_PAGES = THREAD_SIZE / PAGE_SIZE;

/*
 * Nothing leaked since before; reports what was. With threads on every
 * CPU, under page-table isolation, free pages drift by a few thread stacks
 * (their shadow mappings and caches): such a case checks the tables only.
 * So does a run in which the system started threads of its own meanwhile
 * (a loaded work queue adds workers, which keep their stacks), and one
 * on several processors that runs every suite.
 */
bool no_leak_since(const struct usage &before, bool tables_only = false)
{
	struct usage now = {};
	/*
	 * In the all-suites boot on several processors, what the other suites
	 * left running moves the free pages for good: the tables are judged there.
	 */
	if (num_online_cpus() > 1 && !ktest_named("mm_space"))
		tables_only = true;
	/* Ten seconds: in the all-suites boots an earlier suite's processes may still be exiting. */
	if (ktest_threads::yield_until([&] {
		    now = measure();
		    if (now.threads > before.threads && !tables_only) {
			    pr_info("ktest: %d more threads than before: tables checked only\n",
				    now.threads - before.threads);
			    tables_only = true;
		    }
		    /* Suites before this one may still be releasing theirs: fewer is no leak. */
		    return now.pgds <= before.pgds && now.pte_tables <= before.pte_tables &&
			   (tables_only || now.pages >= before.pages - 2 * STACK_PAGES);
	    }, 10 * ktest_threads::DEFAULT_WAIT_NS / 2))
		return true;
	pr_info("ktest: lost %ld pages, %ld top-level tables, %ld pte tables\n", before.pages - now.pages,
		before.pgds - now.pgds, before.pte_tables - now.pte_tables);
	return false;
}

const pgprot_t USER_RW = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY);

/* ---- lifetime ---- */

void new_space_has_kernel_half_and_own_user_half(struct ktest *t)
{
	const struct usage before = baseline();
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);

	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_users), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), 1);
	KTEST_EXPECT(t, mm->pgd != init_mm.pgd);
	KTEST_EXPECT_EQ(t, mm->user_ns, current_user_ns());
	const unsigned long first = pgd_index(PAGE_OFFSET);
	unsigned int user_used = 0, kernel_diff = 0, shadow_diff = 0;
	for (unsigned long i = 0; i < PTRS_PER_PGD; i++) {
		if (i < first)
			user_used += !pgd_none(mm->pgd[i]);
		else
			kernel_diff += pgd_val(mm->pgd[i]) != pgd_val(init_mm.pgd[i]);
		if (kaiser_enabled && i >= first)
			shadow_diff += pgd_val(kaiser_shadow_pgd(mm->pgd)[i]) !=
				       pgd_val(kaiser_shadow_pgd(init_mm.pgd)[i]);
	}
	KTEST_EXPECT_EQ(t, user_used, 0);
	KTEST_EXPECT_EQ(t, kernel_diff, 0);
	KTEST_EXPECT_EQ(t, shadow_diff, 0);
	/* Kernel mappings added later must reach it: it is on the list, owned by mm. */
	KTEST_EXPECT_EQ(t, pgd_listed(mm->pgd), 1);
	KTEST_EXPECT(t, pgd_page_get_mm(virt_to_page(mm->pgd)) == mm);

	/* The last user goes; a structure reference keeps the table. */
	pgd_t *pgd = mm->pgd;
	mmgrab(mm);
	mmput(mm);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_users), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), 1);
	KTEST_EXPECT_EQ(t, pgd_listed(pgd), 1);
	mmdrop(mm);
	KTEST_EXPECT_EQ(t, pgd_listed(pgd), 0);
	KTEST_EXPECT(t, no_leak_since(before));
}

/* A kernel thread borrowing an address space, pinned to one CPU. */
struct borrow {
	struct mm_struct *mm;
	struct completion done;
	int count0;
	bool mm_set, active_set, cr3_loaded, in_mask;
	int first_ref, second_ref;
	struct mm_struct *task_mm;
	struct mm_struct *mm_after, *active_after;
	bool lazy_after;
	unsigned long value_read;
	int read_err;
};

int borrower(void *arg)
{
	auto *b = static_cast<struct borrow *>(arg);
	struct mm_struct *mm = b->mm;

	b->count0 = atomic_read(&mm->mm_count);
	use_mm(mm);
	b->mm_set = current->mm == mm;
	b->active_set = current->active_mm == mm;
	b->cr3_loaded = (read_cr3() & PTE_PFN_MASK) == __pa(mm->pgd);
	b->in_mask = cpumask_test_cpu((int)smp_processor_id(), mm_cpumask(mm));
	b->first_ref = atomic_read(&mm->mm_count) - b->count0;
	/* A kernel thread's borrowed space is not for others to take. */
	b->task_mm = get_task_mm(current);
	b->read_err = get_user(b->value_read, (unsigned long __user *)0x400000UL);
	unuse_mm(mm);
	b->mm_after = current->mm;
	b->active_after = current->active_mm;
	b->lazy_after = this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY;
	/* Again, with the space still kept lazily: no second reference. */
	use_mm(mm);
	b->second_ref = atomic_read(&mm->mm_count) - b->count0;
	unuse_mm(mm);
	complete(&b->done);
	return ktest_threads::park_until_stopped();
}

void borrowed_space_is_used_then_released_at_the_last_switch(struct ktest *t)
{
	const struct usage before = baseline();
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	/* One mapped word, to show the accesses go through mm's tables. */
	pte_t *slot = make_slot(mm, 0x400000UL);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!slot || !page) {
		ktest_fail(t, __FILE__, __LINE__, "out of memory");
		return;
	}
	*(unsigned long *)page_address(page) = 0x5eed;
	set_pte(slot, mk_pte(page, USER_RW));

	struct borrow b = {};
	b.mm = mm;
	init_completion(&b.done);
	struct task_struct *k = kthread_create(borrower, &b, "ktest-borrow");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, num_online_cpus() > 1 ? 1U : 0U);
	wake_up_process(k);
	wait_for_completion(&b.done);

	KTEST_EXPECT(t, b.mm_set);
	KTEST_EXPECT(t, b.active_set);
	KTEST_EXPECT(t, b.cr3_loaded);
	KTEST_EXPECT(t, b.in_mask);
	KTEST_EXPECT_EQ(t, b.first_ref, 1);
	KTEST_EXPECT(t, b.task_mm == nullptr);
	KTEST_EXPECT_EQ(t, b.read_err, 0);
	KTEST_EXPECT_EQ(t, b.value_read, 0x5eed);
	KTEST_EXPECT(t, b.mm_after == nullptr);
	KTEST_EXPECT(t, b.active_after == mm);
	KTEST_EXPECT(t, b.lazy_after);
	KTEST_EXPECT_EQ(t, b.second_ref, 1);

	kthread_stop(k);
	/* The CPU keeps the space lazily until it runs another; then the reference goes, after a grace period. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
		settle_lazy_spaces();
		rcu_barrier();
		return atomic_read(&mm->mm_count) == 1;
	}));

	native_pte_clear(slot);
	__free_pages(page, 0);
	free_tables(mm, 0x400000UL, 0x401000UL);
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->nr_ptes), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->nr_pmds), 0);
	mmput(mm);
	KTEST_EXPECT(t, no_leak_since(before));
}

/* ---- the fork copy ---- */

/*
 * copy_page_range on one page of an area of each kind, by hand-made tables:
 * what the child gets, what the parent keeps.
 */
void fork_copy_of_one_area(struct ktest *t)
{
	constexpr unsigned long ADDR = 0x7f0000001000UL;
	static const struct {
		const char *what;
		unsigned long vm_flags;
		bool has_anon;             /* the area has anonymous memory */
		bool copied;               /* the child gets an entry */
		bool parent_writable, child_writable, child_dirty;
	} cases[] = {
		{ "private writable", VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, true, true, false, false, true },
		{ "shared writable", VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE, true, true,
		  true, true, false },
		{ "private read-only, cannot become writable", VM_READ | VM_MAYREAD, true, true, true, true, true },
		{ "no anonymous memory: faults refill it", VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, false, false,
		  true, false, false },
	};

	for (const auto &c : cases) {
		const struct usage before = baseline();
		struct mm_struct *src = mm_alloc();
		struct mm_struct *dst = mm_alloc();
		struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		pte_t *slot = src ? make_slot(src, ADDR) : nullptr;
		if (!src || !dst || !page || !slot) {
			ktest_fail(t, __FILE__, __LINE__, "%s: out of memory", c.what);
			return;
		}
		/* Mapped once, writable and dirty in the parent (the stored entry decides, not the flags). */
		atomic_set(&page->_mapcount, 0);
		set_pte(slot, mk_pte(page, USER_RW));
		struct vm_area_struct vma = {};
		vma.vm_start = ADDR;
		vma.vm_end = ADDR + PAGE_SIZE;
		vma.vm_mm = src;
		vma.vm_flags = c.vm_flags;
		/* Only tested for being set. */
		vma.anon_vma = c.has_anon ? (struct anon_vma *)&vma : nullptr;
		const int refs = page_ref_count(page);

		KTEST_CASE_EQ(t, c.what, copy_page_range(dst, src, &vma), 0);
		pte_t parent = pte_of(src, ADDR), child = pte_of(dst, ADDR);
		KTEST_CASE_EQ(t, c.what, pte_present(child), c.copied);
		KTEST_CASE_EQ(t, c.what, pte_write(parent), c.parent_writable);
		if (c.copied) {
			KTEST_CASE_EQ(t, c.what, pte_pfn(child), page_to_pfn(page));
			KTEST_CASE_EQ(t, c.what, pte_write(child), c.child_writable);
			KTEST_CASE_EQ(t, c.what, pte_dirty(child), c.child_dirty);
			KTEST_CASE_EQ(t, c.what, pte_young(child), false);
			KTEST_CASE_EQ(t, c.what, page_mapcount(page), 2);
			KTEST_CASE_EQ(t, c.what, page_ref_count(page), refs + 1);
			KTEST_CASE_EQ(t, c.what, atomic_long_read(&dst->rss_stat.count[MM_FILEPAGES]), 1);
			KTEST_CASE_EQ(t, c.what, atomic_long_read(&dst->nr_ptes), 1);
			native_pte_clear(pte_slot(dst, ADDR));
			atomic_long_set(&dst->rss_stat.count[MM_FILEPAGES], 0);
			put_page(page);
		} else {
			KTEST_CASE_EQ(t, c.what, page_mapcount(page), 1);
			KTEST_CASE_EQ(t, c.what, atomic_long_read(&dst->nr_ptes), 0);
		}
		native_pte_clear(slot);
		atomic_set(&page->_mapcount, -1);
		__free_pages(page, 0);
		free_tables(dst, ADDR, ADDR + PAGE_SIZE);
		free_tables(src, ADDR, ADDR + PAGE_SIZE);
		mmput(dst);
		mmput(src);
		if (!no_leak_since(before))
			ktest_fail(t, __FILE__, __LINE__, "%s: pages leaked", c.what);
	}
}

/* ---- teardown ---- */

/*
 * More pages than a gather holds (8 + 19 x 510): the teardown flushes and
 * frees in between, and every page is freed exactly once.
 */
void long_teardown_frees_every_page_once(struct ktest *t)
{
	constexpr unsigned long PAGES = 10240;
	constexpr unsigned long BASE = 0x10000000000UL;
	const struct usage before = baseline();
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);

	unsigned long mapped = 0;
	for (; mapped < PAGES; mapped++) {
		const unsigned long addr = BASE + mapped * PAGE_SIZE;
		pte_t *slot = make_slot(mm, addr);
		struct page *page = alloc_page(GFP_KERNEL);
		if (!slot || !page) {
			if (page)
				__free_pages(page, 0);
			break;
		}
		/* Mapped once, as a file page would be; clean and old, so nothing dirties or ages it. */
		atomic_set(&page->_mapcount, 0);
		inc_node_page_state(page, NR_FILE_MAPPED);
		set_pte(slot, mk_pte(page, __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER)));
	}
	KTEST_EXPECT_EQ(t, mapped, PAGES);
	add_mm_counter(mm, MM_FILEPAGES, (long)mapped);

	struct vm_area_struct vma = {};
	vma.vm_start = BASE;
	vma.vm_end = BASE + PAGES * PAGE_SIZE;
	vma.vm_mm = mm;
	vma.vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, vma.vm_start, vma.vm_end);
	unmap_vmas(&tlb, &vma, vma.vm_start, vma.vm_end);
	free_pgd_range(&tlb, vma.vm_start, vma.vm_end, 0, 0);
	tlb_finish_mmu(&tlb, vma.vm_start, vma.vm_end);

	unsigned long left = 0;
	for (unsigned long i = 0; i < PAGES; i++)
		left += pte_slot(mm, BASE + i * PAGE_SIZE) != nullptr;
	KTEST_EXPECT_EQ(t, left, 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->rss_stat.count[MM_FILEPAGES]), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->nr_ptes), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->nr_pmds), 0);
	mmput(mm);
	KTEST_EXPECT(t, no_leak_since(before));
}

/*
 * Pages queued on this processor for the LRU and unmapped before the queue
 * was drained: the teardown drains it first, so its references go with the
 * pages' own and the pages end on their list, held by the test alone.
 */
void teardown_takes_pages_still_queued_for_the_lru(struct ktest *t)
{
	constexpr unsigned long PAGES = 4; /* fewer than the queue holds */
	constexpr unsigned long BASE = 0x20000000000UL;
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	struct page *pages[PAGES] = {};
	MigrateDisableGuard pinned; /* the queue is this processor's */

	lru_add_drain();
	for (unsigned long i = 0; i < PAGES; i++) {
		pte_t *slot = make_slot(mm, BASE + i * PAGE_SIZE);
		pages[i] = alloc_page(GFP_KERNEL);
		if (!slot || !pages[i])
			break;
		get_page(pages[i]); /* the test's own */
		atomic_set(&pages[i]->_mapcount, 0);
		inc_node_page_state(pages[i], NR_FILE_MAPPED);
		set_pte(slot, mk_pte(pages[i], __pgprot(_PAGE_PRESENT | _PAGE_USER)));
		add_mm_counter(mm, MM_FILEPAGES, 1);
		lru_cache_add(pages[i]);
	}

	struct vm_area_struct vma = {};
	vma.vm_start = BASE;
	vma.vm_end = BASE + PAGES * PAGE_SIZE;
	vma.vm_mm = mm;
	vma.vm_flags = VM_READ | VM_MAYREAD;
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, vma.vm_start, vma.vm_end);
	unmap_vmas(&tlb, &vma, vma.vm_start, vma.vm_end);
	free_pgd_range(&tlb, vma.vm_start, vma.vm_end, 0, 0);
	tlb_finish_mmu(&tlb, vma.vm_start, vma.vm_end);

	for (struct page *page : pages) {
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, page_ref_count(page), 1);
		KTEST_EXPECT(t, PageLRU(page));
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->rss_stat.count[MM_FILEPAGES]), 0);
	mmput(mm);
}

/* free_pgd_range keeps a table that still covers addresses outside the range. */
void table_freeing_respects_floor_and_ceiling(struct ktest *t)
{
	constexpr unsigned long A = 0x40000000UL;            /* 1 GiB: a pmd table's first pte table */
	constexpr unsigned long B = A + 2 * PMD_SIZE;         /* another pte table of the same pmd table */
	static const struct {
		const char *what;
		unsigned long start, end, floor, ceiling;
		bool a_table_stays, pmd_table_stays;
	} cases[] = {
		{ "A alone, B's area above", A, A + PAGE_SIZE, 0, B, false, true },
		{ "A alone, the ceiling inside A's table", A, A + PAGE_SIZE, 0, A + PAGE_SIZE + PAGE_SIZE, true, true },
		{ "A alone, an area below it inside A's table", A + 2 * PAGE_SIZE, A + 3 * PAGE_SIZE, A + PAGE_SIZE, B,
		  true, true },
		{ "A alone, the area below it ending at A's table", A + 2 * PAGE_SIZE, A + 3 * PAGE_SIZE, A, B, false,
		  true },
		{ "both, nothing else", A, B + PAGE_SIZE, 0, 0, false, false },
	};

	for (const auto &c : cases) {
		const struct usage before = baseline();
		struct mm_struct *mm = mm_alloc();
		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, make_slot(mm, A) && make_slot(mm, B));
		pmd_t *pmd_a = pmd_offset(pud_offset(pgd_offset(mm, A), A), A);

		struct mmu_gather tlb;
		tlb_gather_mmu(&tlb, mm, c.start, c.end);
		free_pgd_range(&tlb, c.start, c.end, c.floor, c.ceiling);
		tlb_finish_mmu(&tlb, c.start, c.end);

		const bool pmd_table = pgd_present(*pgd_offset(mm, A)) && pud_present(*pud_offset(pgd_offset(mm, A), A));
		KTEST_CASE_EQ(t, c.what, pmd_table, c.pmd_table_stays);
		if (pmd_table)
			KTEST_CASE_EQ(t, c.what, !pmd_none(*pmd_a), c.a_table_stays);
		KTEST_CASE_EQ(t, c.what, atomic_long_read(&mm->nr_pmds), c.pmd_table_stays ? 1 : 0);
		free_tables(mm, 0, TASK_SIZE_MAX);
		mmput(mm);
		if (!no_leak_since(before))
			ktest_fail(t, __FILE__, __LINE__, "%s: pages leaked", c.what);
	}
}

/*
 * zap_vma_ptes clears a pfn map's entries only for a range inside the area:
 * one that starts or ends outside it, or whose size wraps past the top of
 * the address space, answers -1 and leaves the entries in place.
 */
void zap_vma_ptes_stays_inside_the_area(struct ktest *t)
{
	constexpr unsigned long A = 0x40000000UL;
	static const struct {
		const char *what;
		unsigned long flags, address, size;
		int ret;
	} cases[] = {
		{ "the whole area", VM_PFNMAP, A, 4 * PAGE_SIZE, 0 },
		{ "starting below it", VM_PFNMAP, A - PAGE_SIZE, 2 * PAGE_SIZE, -1 },
		{ "ending past it", VM_PFNMAP, A + PAGE_SIZE, 4 * PAGE_SIZE, -1 },
		{ "a size that wraps", VM_PFNMAP, A + PAGE_SIZE, -PAGE_SIZE, -1 },
		{ "not a pfn map", VM_MIXEDMAP, A, PAGE_SIZE, -1 },
	};

	for (const auto &c : cases) {
		struct mm_struct *mm = mm_alloc();
		KTEST_ASSERT(t, mm);
		pte_t *slot = make_slot(mm, A + PAGE_SIZE);
		KTEST_ASSERT(t, slot);
		/* A frame of no page, as a driver's pfn map holds (never freed by the teardown). */
		const pte_t entry = pte_mkspecial(pfn_pte(highest_memmap_pfn + 16, USER_RW));
		set_pte_at(mm, A + PAGE_SIZE, slot, entry);
		struct vm_area_struct vma = {};
		vma.vm_mm = mm;
		vma.vm_start = A;
		vma.vm_end = A + 4 * PAGE_SIZE;
		vma.vm_flags = c.flags | VM_IO | VM_DONTEXPAND | VM_DONTDUMP | VM_READ | VM_WRITE | VM_SHARED;
		INIT_LIST_HEAD(&vma.anon_vma_chain);

		KTEST_CASE_EQ(t, c.what, zap_vma_ptes(&vma, c.address, c.size), c.ret);
		KTEST_CASE_EQ(t, c.what, pte_val(pte_of(mm, A + PAGE_SIZE)), c.ret ? pte_val(entry) : 0);
		pte_clear(mm, A + PAGE_SIZE, slot);
		free_tables(mm, 0, TASK_SIZE_MAX);
		mmput(mm);
	}
}

int bad_pte_file_mmap(struct file *, struct vm_area_struct *) { return 0; }
int bad_pte_file_readpage(struct file *, struct page *) { return 0; }

/*
 * A bad entry's report names who could have made it: the area's fault, the
 * file's mmap and its mapping's readpage.
 */
void bad_pte_report_names_the_file_operations(struct ktest *t)
{
	struct file *real = shmem_file_setup("bad-pte", PAGE_SIZE, 0);
	KTEST_ASSERT(t, !IS_ERR(real));
	/* A copy of a real file (for its name) whose operations are this case's. */
	static struct file_operations fops;
	static struct address_space_operations aops;
	static struct address_space mapping;
	fops.mmap = bad_pte_file_mmap;
	aops.readpage = bad_pte_file_readpage;
	mapping.a_ops = &aops;
	static struct file file;
	memcpy(&file, real, sizeof(file));
	file.f_op = &fops;
	file.f_mapping = &mapping;

	struct vm_area_struct vma = {};
	vma.vm_start = 0x40000000UL;
	vma.vm_end = vma.vm_start + PAGE_SIZE;
	vma.vm_flags = VM_READ | VM_SHARED;
	vma.vm_file = &file;
	vma.vm_mm = current->active_mm;

	const u64 seq = ktest_log::seq_now();
	print_bad_pte(&vma, vma.vm_start, __pte(0x12345067), nullptr);
	static char text[8192], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	static char want[256], null_form[256];
	snprintf(want, sizeof(want), "file:%pD fault:%pf mmap:%pf readpage:%pf\n", &file, nullptr,
		 (void *)bad_pte_file_mmap, (void *)bad_pte_file_readpage);
	snprintf(null_form, sizeof(null_form), "file:%pD fault:%pf mmap:%pf readpage:%pf\n", &file, nullptr,
		 nullptr, nullptr);
	KTEST_ASSERT(t, strcmp(want, null_form) != 0);
	KTEST_EXPECT(t, strstr(text, "BUG: Bad page map in process ") != nullptr);
	KTEST_EXPECT(t, strstr(text, want) != nullptr);
	fput(real);

	/* In a huge-page area the index counts huge pages: the second page of an area at the first. */
	struct user_struct *user = nullptr;
	struct file *huge = hugetlb_max_hstate ? hugetlb_file_setup("bad-pte-huge", 4 * HPAGE_SIZE, VM_NORESERVE,
								    &user, HUGETLB_ANONHUGE_INODE, 0)
					       : (struct file *)ERR_PTR(-ENOSYS);
	KTEST_ASSERT(t, !IS_ERR(huge));
	vma.vm_file = huge;
	vma.vm_flags = VM_READ | VM_SHARED | VM_HUGETLB;
	vma.vm_end = vma.vm_start + 2 * HPAGE_SIZE;
	vma.vm_pgoff = HPAGE_SIZE >> PAGE_SHIFT;
	const u64 seq2 = ktest_log::seq_now();
	print_bad_pte(&vma, vma.vm_start + HPAGE_SIZE, __pte(0x12345067), nullptr);
	ktest_log::since(seq2, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, " index:2\n") != nullptr);
	fput(huge);
}

/* ---- fork through the fault path ---- */

struct fork_child {
	unsigned long addr;
	struct completion go;
	unsigned long seen;     /* the word before the child writes */
	unsigned long after;    /* and after */
	int err;
	unsigned long dontcopy; /* an area the child must not have, or 0 */
	bool dontcopy_absent;
	unsigned long total_vm; /* the child's */
	int __user *tid_word;   /* the child-tid word to clear at exit, or NULL */
};

int fork_child_fn(void *arg)
{
	auto *c = static_cast<struct fork_child *>(arg);

	wait_for_completion(&c->go);
	if (c->dontcopy) {
		struct vm_area_struct *vma = find_vma(current->mm, c->dontcopy);
		c->dontcopy_absent = !vma || vma->vm_start > c->dontcopy;
		c->total_vm = current->mm->total_vm;
	}
	current->clear_child_tid = c->tid_word;
	c->err = get_user(c->seen, (unsigned long __user *)c->addr);
	c->err |= put_user(0xc41dUL, (unsigned long __user *)c->addr);
	c->err |= get_user(c->after, (unsigned long __user *)c->addr);
	do_exit(0);
}

/* A thread that leaves its child-tid word to a joiner once the joiner sleeps on it. */
struct tid_waker {
	int __user *tid_word;
	struct task_struct *joiner;
};

int exit_once_the_joiner_sleeps(void *arg)
{
	auto *w = static_cast<struct tid_waker *>(arg);

	current->clear_child_tid = w->tid_word;
	ktest_threads::yield_until([w] { return ktest_threads::is_asleep(w->joiner); });
	do_exit(0);
}

void fork_body(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	/* What exec would set up: where mappings go. */
	arch_pick_mmap_layout(mm);
	use_mm(mm);

	const unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT_EQ(t, put_user(0x9a7eUL, (unsigned long __user *)addr), 0);
	struct page *page = pte_present(pte_of(mm, addr)) ? pfn_to_page(pte_pfn(pte_of(mm, addr))) : nullptr;
	KTEST_ASSERT(t, page);

	/* An area marked do-not-copy: absent from the child, and not in its total. */
	const unsigned long other = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(other));
	down_write(&mm->mmap_sem);
	find_vma(mm, other)->vm_flags |= VM_DONTCOPY;
	up_write(&mm->mmap_sem);

	struct fork_child c = {};
	c.addr = addr;
	c.dontcopy = other;
	init_completion(&c.go);
	/* A fork without CLONE_VM (kernel_thread always shares): the child is a kernel thread with a copy. */
	pid_t pid = (pid_t)_do_fork(SIGCHLD, (unsigned long)fork_child_fn, (unsigned long)&c, nullptr, nullptr, 0);
	KTEST_ASSERT(t, pid > 0);

	/* Until the child writes, both map the page read-only. */
	KTEST_EXPECT(t, !pte_write(pte_of(mm, addr)));
	KTEST_EXPECT_EQ(t, page_mapcount(page), 2);
	complete(&c.go);
	int status = -1;
	{
		ktest_child::KernelAccess ka;
		KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
	}
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, c.err, 0);
	KTEST_EXPECT_EQ(t, c.seen, 0x9a7e);
	KTEST_EXPECT_EQ(t, c.after, 0xc41d);
	KTEST_EXPECT(t, c.dontcopy_absent);
	KTEST_EXPECT_EQ(t, c.total_vm, mm->total_vm - 2);

	/* The parent's word is its own; the child's copy went with the child. */
	unsigned long mine = 0;
	KTEST_EXPECT_EQ(t, get_user(mine, (unsigned long __user *)addr), 0);
	KTEST_EXPECT_EQ(t, mine, 0x9a7e);
	KTEST_EXPECT_EQ(t, page_mapcount(page), 1);

	/* A thread shares the parent's space: one more user, no copy. */
	const int users = atomic_read(&mm->mm_users);
	{
		/* It leaves a joiner its exit in the child-tid word: others still use the memory. */
		KTEST_EXPECT_EQ(t, put_user(0x1234, (int __user *)(addr + 64)), 0);
		struct fork_child c2 = {};
		c2.addr = addr;
		c2.tid_word = (int __user *)(addr + 64);
		init_completion(&c2.go);
		pid_t tid = kernel_thread(fork_child_fn, &c2, CLONE_VM | SIGCHLD);
		KTEST_ASSERT(t, tid > 0);
		KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_users), users + 1);
		complete(&c2.go);
		ktest_child::KernelAccess ka;
		KTEST_EXPECT_EQ(t, kernel_wait4(tid, &status, 0, nullptr), tid);
		/* Its write is the parent's. */
		KTEST_EXPECT_EQ(t, get_user(mine, (unsigned long __user *)addr), 0);
		KTEST_EXPECT_EQ(t, mine, 0xc41d);
		int word = -1;
		KTEST_EXPECT_EQ(t, get_user(word, (int __user *)(addr + 64)), 0);
		KTEST_EXPECT_EQ(t, word, 0);
	}

	/*
	 * A child-tid word in a shared file mapping made read-only meanwhile:
	 * the thread's store of 0 faults, but a joiner waiting on the word
	 * (waiting on a file page needs no write right) is woken all the same.
	 */
	{
		struct file *f = shmem_file_setup("ktest-tid-word", PAGE_SIZE, 0);
		KTEST_ASSERT(t, !IS_ERR(f));
		const unsigned long ro = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		fput(f);
		KTEST_ASSERT(t, !IS_ERR_VALUE(ro));
		KTEST_EXPECT_EQ(t, put_user(0x5678, (int __user *)ro), 0);
		KTEST_EXPECT_EQ(t, sys_mprotect(ro, PAGE_SIZE, PROT_READ), 0);
		struct tid_waker w = { (int __user *)ro, current };
		pid_t tid = kernel_thread(exit_once_the_joiner_sleeps, &w, CLONE_VM | SIGCHLD);
		KTEST_ASSERT(t, tid > 0);
		struct timespec limit = { 5, 0 };
		long woken;
		{
			ktest_child::KernelAccess ka;
			woken = sys_futex((u32 __user *)ro, FUTEX_CMD_WAIT, 0x5678, (struct timespec __user *)&limit,
					  nullptr, 0);
			KTEST_EXPECT_EQ(t, kernel_wait4(tid, &status, 0, nullptr), tid);
		}
		KTEST_EXPECT_EQ(t, woken, 0);
		int word = 0;
		KTEST_EXPECT_EQ(t, get_user(word, (int __user *)ro), 0);
		KTEST_EXPECT_EQ(t, word, 0x5678);
	}

	/* This process keeps the space lazily until its last switch. */
	unuse_mm(mm);
	mmput(mm);
}

void fork_child_sees_parent_data_and_writes_stay_private(struct ktest *t)
{
	const struct usage before = baseline();
	int status = ktest_child::in_child(t, fork_body);
	KTEST_EXPECT_EQ(t, status, 0);
	/* Every page of both spaces is back once the process's last switch has dropped its reference. */
	KTEST_EXPECT(t, no_leak_since(before));
}


/* ---- the user TLB flush on a multiprocessor ---- */

constexpr unsigned long SMP_VA = 0x500000UL;
constexpr unsigned long POISON = 0xdeadbeefdeadbeefUL;

/* Readers on every other CPU, each borrowing the space and reading SMP_VA until told to stop. */
struct smp_fixture {
	struct mm_struct *mm;
	pte_t *slot;
	struct page *pages[2];
	unsigned int readers;
	struct task_struct *threads[NR_CPUS];
	unsigned int cpu_of[NR_CPUS];
	volatile int ready;       /* the space is there: borrow it */
	volatile int started;
	volatile int stop;
	volatile int stopped;     /* readers that gave the space up */
	volatile int go_lazy;     /* reader 0 gives the space up (unuse_mm) and idles */
	volatile int lazy_done;
	volatile int come_back;   /* then borrows it again and reads once */
	unsigned long back_value;
	unsigned long poison_seen[NR_CPUS];   /* written by reader i only */
	unsigned long reads[NR_CPUS];
	int fault[NR_CPUS];
};

struct reader_arg {
	struct smp_fixture *f;
	unsigned int idx;
};
struct reader_arg reader_args[NR_CPUS];

int smp_reader(void *arg)
{
	auto *r = static_cast<struct reader_arg *>(arg);
	struct smp_fixture *f = r->f;
	const unsigned int i = r->idx;

	while (!READ_ONCE(f->ready) && !READ_ONCE(f->stop))
		schedule();
	if (READ_ONCE(f->stop))
		return ktest_threads::park_until_stopped();
	use_mm(f->mm);
	__atomic_add_fetch(&f->started, 1, __ATOMIC_SEQ_CST);
	while (!READ_ONCE(f->stop)) {
		if (i == 0 && READ_ONCE(f->go_lazy) && !READ_ONCE(f->lazy_done)) {
			unuse_mm(f->mm);
			WRITE_ONCE(f->lazy_done, 1);
			while (!READ_ONCE(f->come_back))
				cpu_relax();
			use_mm(f->mm);
			unsigned long v = 0;
			if (get_user(v, (unsigned long __user *)SMP_VA))
				WRITE_ONCE(f->fault[i], 1);
			WRITE_ONCE(f->back_value, v);
			continue;
		}
		unsigned long v = 0;
		if (get_user(v, (unsigned long __user *)SMP_VA))
			WRITE_ONCE(f->fault[i], 1);
		if (v == POISON)
			WRITE_ONCE(f->poison_seen[i], f->poison_seen[i] + 1);
		WRITE_ONCE(f->reads[i], f->reads[i] + 1);
	}
	unuse_mm(f->mm);
	__atomic_add_fetch(&f->stopped, 1, __ATOMIC_SEQ_CST);
	return ktest_threads::park_until_stopped();
}

void fill(struct page *page, unsigned long v)
{
	unsigned long *w = (unsigned long *)page_address(page);
	for (unsigned long k = 0; k < PAGE_SIZE / sizeof(long); k++)
		WRITE_ONCE(w[k], v);
}

/* A reader thread on every other CPU, waiting for the space. */
bool smp_start_readers(struct ktest *t, struct smp_fixture *f)
{
	unsigned int cpu;
	const unsigned int self = smp_processor_id();
	for_each_online_cpu(cpu) {
		if (cpu == self)
			continue;
		reader_args[f->readers] = { f, f->readers };
		struct task_struct *k = kthread_create(smp_reader, &reader_args[f->readers], "ktest-tlbr/%u", cpu);
		if (IS_ERR(k)) {
			ktest_fail(t, __FILE__, __LINE__, "no reader thread");
			return false;
		}
		kthread_bind(k, cpu);
		f->cpu_of[f->readers] = cpu;
		f->threads[f->readers++] = k;
		wake_up_process(k);
	}
	return true;
}

/* The space with one page at SMP_VA, borrowed by every reader. */
bool smp_make_space(struct ktest *t, struct smp_fixture *f)
{
	f->mm = mm_alloc();
	f->pages[0] = alloc_page(GFP_KERNEL);
	f->pages[1] = alloc_page(GFP_KERNEL);
	f->slot = f->mm ? make_slot(f->mm, SMP_VA) : nullptr;
	if (!f->slot || !f->pages[0] || !f->pages[1]) {
		ktest_fail(t, __FILE__, __LINE__, "out of memory");
		return false;
	}
	fill(f->pages[0], 0);
	set_pte(f->slot, mk_pte(f->pages[0], USER_RW));
	WRITE_ONCE(f->ready, 1);
	if (!ktest_threads::yield_until([&] { return READ_ONCE(f->started) == (int)f->readers; })) {
		ktest_fail(t, __FILE__, __LINE__, "readers did not start");
		return false;
	}
	return true;
}

/* The readers give the space up (and stay); the space goes. */
void smp_drop_space(struct ktest *t, struct smp_fixture *f)
{
	WRITE_ONCE(f->come_back, 1);
	WRITE_ONCE(f->stop, 1);
	if (READ_ONCE(f->ready))
		ktest_threads::yield_until([&] { return READ_ONCE(f->stopped) == READ_ONCE(f->started); });
	if (f->slot)
		native_pte_clear(f->slot);
	for (struct page *p : f->pages)
		if (p)
			__free_pages(p, 0);
	if (f->mm) {
		free_tables(f->mm, SMP_VA, SMP_VA + PAGE_SIZE);
		KTEST_EXPECT_EQ(t, atomic_long_read(&f->mm->nr_pmds), 0);
		KTEST_EXPECT_EQ(t, atomic_long_read(&f->mm->nr_ptes), 0);
		mmput(f->mm);
	}
}

void smp_stop_readers(struct smp_fixture *f)
{
	WRITE_ONCE(f->stop, 1);
	for (unsigned int i = 0; i < f->readers; i++)
		kthread_stop(f->threads[i]);
}

/* Switches SMP_VA to the other page holding gen; the old one is poisoned once flush says so. */
void switch_page(struct smp_fixture *f, unsigned long gen, bool flush)
{
	struct page *next = f->pages[gen & 1], *old = f->pages[(gen - 1) & 1];

	fill(next, gen);
	set_pte(f->slot, mk_pte(next, USER_RW));
	if (flush)
		flush_tlb_mm_range(f->mm, SMP_VA, SMP_VA + PAGE_SIZE, 0);
	fill(old, POISON);
}

unsigned long total_poison(struct smp_fixture *f)
{
	unsigned long n = 0;
	for (unsigned int i = 0; i < f->readers; i++)
		n += READ_ONCE(f->poison_seen[i]);
	return n;
}

/* Lets every reader read a few more times. */
void let_readers_read(struct smp_fixture *f)
{
	unsigned long seen[NR_CPUS];
	for (unsigned int i = 0; i < f->readers; i++)
		seen[i] = READ_ONCE(f->reads[i]);
	for (unsigned int i = 0; i < f->readers; i++)
		ktest_threads::yield_until([&] { return READ_ONCE(f->reads[i]) > seen[i] + 50; });
}

void page_switched_under_readers_is_never_read_stale(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	static struct smp_fixture f;
	memset((void *)&f, 0, sizeof(f));
	struct usage before = {};
	if (smp_start_readers(t, &f) && (before = baseline(), smp_make_space(t, &f))) {
		/* Without a flush the readers' TLBs keep the old page: the test can see a stale read. */
		unsigned long gen = 1;
		for (int tries = 0; tries < 16 && !total_poison(&f); tries++) {
			switch_page(&f, gen++, false);
			let_readers_read(&f);
			/* Back to a consistent state before the next try. */
			flush_tlb_mm_range(f.mm, SMP_VA, SMP_VA + PAGE_SIZE, 0);
		}
		if (!total_poison(&f))
			ktest_fail(t, __FILE__, __LINE__, "no stale read without a flush: the test shows nothing");
		/* A stale read counted just after the last control flush is not one of the next phase. */
		let_readers_read(&f);
		unsigned long stale_before[NR_CPUS];
		for (unsigned int i = 0; i < f.readers; i++)
			stale_before[i] = READ_ONCE(f.poison_seen[i]);

		/* With the flush, never; single-page, range and whole-space flushes alike. */
		for (int round = 0; round < 200; round++) {
			switch_page(&f, gen++, true);
			if (round % 20 == 0)
				let_readers_read(&f);
		}
		for (unsigned int i = 0; i < f.readers; i++) {
			const unsigned long stale = READ_ONCE(f.poison_seen[i]) - stale_before[i];
			if (stale)
				ktest_fail(t, __FILE__, __LINE__, "CPU %u read the freed page %lu times",
					   f.cpu_of[i], stale);
			KTEST_EXPECT_EQ(t, READ_ONCE(f.fault[i]), 0);
			KTEST_EXPECT(t, READ_ONCE(f.reads[i]) > 0);
			/*
			 * A reader's CPU is in the mask while the reader runs there; a kernel
			 * thread that ran in between may have taken it out at a flush (lazily).
			 */
			KTEST_EXPECT(t, ktest_threads::yield_until(
						[&] { return cpumask_test_cpu((int)f.cpu_of[i], mm_cpumask(f.mm)); }));
		}

		/* A CPU keeping the space lazily leaves it at the next flush instead of flushing. */
		WRITE_ONCE(f.go_lazy, 1);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(f.lazy_done) == 1; }));
		KTEST_EXPECT(t, cpumask_test_cpu((int)f.cpu_of[0], mm_cpumask(f.mm)));
		switch_page(&f, gen++, true);
		KTEST_EXPECT(t, !cpumask_test_cpu((int)f.cpu_of[0], mm_cpumask(f.mm)));
		/* Coming back reloads the tables: the current page, not the poisoned one. */
		switch_page(&f, gen++, true);
		WRITE_ONCE(f.come_back, 1);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(f.back_value) == gen - 1; }));
		KTEST_EXPECT(t, cpumask_test_cpu((int)f.cpu_of[0], mm_cpumask(f.mm)));
	}
	smp_drop_space(t, &f);
	if (before.pages)
		KTEST_EXPECT(t, no_leak_since(before, kaiser_enabled));
	smp_stop_readers(&f);
}

/* A flush for a space no other CPU holds sends no inter-processor call. */
void flush_of_unused_space_sends_nothing(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	unsigned int counts[NR_CPUS], cpu;
	preempt_disable();
	for_each_online_cpu(cpu)
		counts[cpu] = READ_ONCE(per_cpu(irq_stat, cpu).irq_tlb_count);
	flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 0);
	flush_tlb_mm_range(mm, SMP_VA, SMP_VA + PAGE_SIZE, 0);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, READ_ONCE(per_cpu(irq_stat, cpu).irq_tlb_count), counts[cpu]);
	preempt_enable();
	mmput(mm);
}

/* ---- the single-page ceiling in debugfs ---- */

void flush_ceiling_file(struct ktest *t)
{
	struct file *file = ktest_debugfs::open("x86/tlb_single_page_flush_ceiling", O_RDWR);
	if (IS_ERR(file)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot open the file: %ld", PTR_ERR(file));
		return;
	}
	const unsigned long saved = tlb_single_page_flush_ceiling;
	static const struct {
		const char *text;
		long ret;            /* 0: the whole write */
		unsigned long value; /* the ceiling afterwards */
		const char *reads;
	} cases[] = {
		{ "0x20", 0, 32, "32\n" },
		{ "-1", -EINVAL, 32, "32\n" },
		{ "12x", -EINVAL, 32, "32\n" },
		{ "0", 0, 0, "0\n" },
		{ "33\n", 0, 33, "33\n" },
	};
	ktest_user::KernelAccess ka;
	for (const auto &c : cases) {
		loff_t pos = 0;
		ssize_t got = file->f_op->write(file, c.text, strlen(c.text), &pos);
		KTEST_CASE_EQ(t, c.text, got, c.ret ? c.ret : (long)strlen(c.text));
		KTEST_CASE_EQ(t, c.text, tlb_single_page_flush_ceiling, c.value);
		char buf[16] = {};
		pos = 0;
		got = file->f_op->read(file, buf, sizeof(buf) - 1, &pos);
		KTEST_CASE_EQ(t, c.text, got, (long)strlen(c.reads));
		if (strcmp(buf, c.reads))
			ktest_fail(t, __FILE__, __LINE__, "%s: reads \"%s\"", c.text, buf);
	}
	tlb_single_page_flush_ceiling = saved;
	filp_close(file, nullptr);
}

} // namespace

KTEST_SUITE(mm_space, KTEST_CASE(new_space_has_kernel_half_and_own_user_half),
	    KTEST_CASE(borrowed_space_is_used_then_released_at_the_last_switch),
	    KTEST_CASE(fork_copy_of_one_area), KTEST_CASE(long_teardown_frees_every_page_once),
	    KTEST_CASE(teardown_takes_pages_still_queued_for_the_lru),
	    KTEST_CASE(table_freeing_respects_floor_and_ceiling), KTEST_CASE(flush_ceiling_file),
	    KTEST_CASE(zap_vma_ptes_stays_inside_the_area));
/* A bad-entry report taints the kernel and turns lock debugging off: a boot of its own. */
KTEST_SUITE(mm_bad_pte, KTEST_CASE(bad_pte_report_names_the_file_operations));
KTEST_SUITE(mm_space_fork, KTEST_CASE(fork_child_sees_parent_data_and_writes_stay_private));
KTEST_SUITE(mm_space_smp, KTEST_CASE(page_switched_under_readers_is_never_read_stale),
	    KTEST_CASE(flush_of_unused_space_sends_nothing));
