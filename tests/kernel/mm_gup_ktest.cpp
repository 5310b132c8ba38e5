/*
 * Reaching user pages from the kernel, in a real address space the suite's
 * thread borrows: get_user_pages faulting pages in and pinning them, forced
 * writes breaking copy-on-write, walks that may not wait keeping mmap_sem
 * as they found it, the lock-free walk of get_user_pages_fast
 * and its fall-back, the page-table walker, frame vectors, the userfault
 * fills and shared futex keys. Free-page and slab counts are compared
 * across each case so leaked pins and pages show.
 */
#include <varno/pagemap.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/gup.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/pagewalk.h>
#include <varno/rcupdate.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <uapi/varno/mman.h>
#include <varno/completion.h>
#include <varno/workqueue.h>
#include <varno/delay.h>
#include <varno/cpumask.h>
#include <varno/sched/affinity.h>
#include <varno/sched/task.h>
#include <varno/cred.h>
#include <varno/process_calls.h>
#include <asm/mpx.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "ktest_child.h"
#include "ktest_mm_leaks.h"
#include "ktest_mm_borrowed.h"
#include "ktest_user_page.h"
#include "../../kernel/futex/futex_internal.h"

namespace {

/* A page's references once the per-processor LRU batches (which hold one each) are drained. */
int settled_count(struct page *page)
{
	lru_add_drain_all();
	return page_count(page);
}

using ktest_mm::read_word;
using ktest_mm::write_word;

using ktest_mm::without_leaks;

using Space = ktest_mm::BorrowedSpace;

pte_t pte_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd)
		return __pte(0);
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t val = *pte;
	pte_unmap_unlock(pte, ptl);
	return val;
}

long gup(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
	 struct vm_area_struct **vmas = nullptr)
{
	down_read(&current->mm->mmap_sem);
	long n = get_user_pages(start, nr, flags, pages, vmas);
	up_read(&current->mm->mmap_sem);
	return n;
}

void put_pages(struct page **pages, long n)
{
	for (long i = 0; i < n; i++)
		put_page(pages[i]);
}

bool is_zero_page(struct page *page) { return page_to_pfn(page) == zero_pfn; }

/* Missing pages are faulted in, pinned pages carry one more reference, and the pins go again. */
void gup_faults_in_and_pins(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(4, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		struct page *pages[4];
		struct vm_area_struct *vmas[4];
		unsigned long faults = current->min_flt + current->maj_flt;

		KTEST_ASSERT(t, gup(a, 4, FOLL_WRITE, pages, vmas) == 4);
		KTEST_EXPECT_EQ(t, current->min_flt + current->maj_flt, faults + 4);
		KTEST_EXPECT_EQ(t, ktest_mm::rss_total(s.mm(), MM_ANONPAGES), 4);
		for (int i = 0; i < 4; i++) {
			KTEST_EXPECT_EQ(t, settled_count(pages[i]), 2);
			KTEST_EXPECT(t, vmas[i] == s.vma(a));
			KTEST_EXPECT_EQ(t, pte_pfn(pte_at(s.mm(), a + i * PAGE_SIZE)), page_to_pfn(pages[i]));
		}
		/* The pinned page is the one the process sees. */
		*(unsigned long *)page_address(pages[2]) = 0x1234;
		KTEST_EXPECT_EQ(t, read_word(a + 2 * PAGE_SIZE), 0x1234);
		put_pages(pages, 4);
		for (int i = 0; i < 4; i++)
			KTEST_EXPECT_EQ(t, settled_count(pages[i]), 1);

		/* Present pages take no second fault. */
		faults = current->min_flt + current->maj_flt;
		KTEST_ASSERT(t, gup(a, 4, FOLL_WRITE, pages) == 4);
		KTEST_EXPECT_EQ(t, current->min_flt + current->maj_flt, faults);
		put_pages(pages, 4);

		/* An untouched read gives the zero page; a core dump does not take it. */
		unsigned long b = s.map(1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, b);
		KTEST_EXPECT(t, get_dump_page(b) == nullptr);
		KTEST_ASSERT(t, gup(b, 1, 0, pages) == 1);
		KTEST_EXPECT(t, is_zero_page(pages[0]));
		put_page(pages[0]);
		KTEST_EXPECT(t, get_dump_page(b) == nullptr);
		KTEST_ASSERT(t, write_word(b, 7) == 0);
		struct page *dumped = get_dump_page(b);
		KTEST_ASSERT(t, dumped && !is_zero_page(dumped));
		KTEST_EXPECT_EQ(t, *(unsigned long *)page_address(dumped), 7UL);
		put_page(dumped);
	});
}

/* Populating faults pages in ahead: writable private memory for writing, the rest for reading. */
void populate_faults_in_ahead(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		auto anon = [&s] { return ktest_mm::rss_total(s.mm(), MM_ANONPAGES); };

		unsigned long p = s.map(4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, anon(), 4);
		for (int i = 0; i < 4; i++)
			KTEST_EXPECT(t, pte_write(pte_at(s.mm(), p + i * PAGE_SIZE)));

		/* Read-only memory gets the zero page: nothing is allocated. */
		unsigned long r = s.map(2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
		KTEST_ASSERT(t, r);
		KTEST_EXPECT(t, pte_present(pte_at(s.mm(), r)) && pte_pfn(pte_at(s.mm(), r + PAGE_SIZE)) == zero_pfn);
		KTEST_EXPECT_EQ(t, anon(), 4);

		/* Two areas with a hole between: both are populated, the hole is no error. */
		const unsigned long a = s.map_at(0x70000000UL, 2, PROT_READ | PROT_WRITE);
		const unsigned long b = s.map_at(0x70003000UL, 2, PROT_READ | PROT_WRITE | PROT_EXEC);
		KTEST_ASSERT(t, a && b);
		KTEST_EXPECT_EQ(t, __mm_populate(a, 5 * PAGE_SIZE, 0), 0);
		const unsigned long present[] = { a, a + PAGE_SIZE, b, b + PAGE_SIZE };
		for (unsigned long addr : present)
			KTEST_EXPECT(t, pte_present(pte_at(s.mm(), addr)));
		KTEST_EXPECT(t, pte_none(pte_at(s.mm(), a + 2 * PAGE_SIZE)));

		/* An inaccessible area cannot be populated; ignoring errors makes that no error. */
		const unsigned long n = s.map_at(0x70010000UL, 1, PROT_NONE);
		KTEST_ASSERT(t, n);
		KTEST_EXPECT_EQ(t, __mm_populate(n, PAGE_SIZE, 0), -EFAULT);
		KTEST_EXPECT_EQ(t, __mm_populate(n, PAGE_SIZE, 1), 0);
	});
}

/*
 * A forced write into a private read-only area breaks copy-on-write and
 * returns the private copy though its pte stays read-only; a shared
 * read-only area refuses it.
 */
void forced_write_breaks_cow(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(1, PROT_READ);
		KTEST_ASSERT(t, a);
		struct page *page;

		KTEST_EXPECT_EQ(t, read_word(a), 0);
		KTEST_EXPECT_EQ(t, gup(a, 1, FOLL_WRITE, &page), -EFAULT);
		KTEST_ASSERT(t, gup(a, 1, FOLL_WRITE | FOLL_FORCE, &page) == 1);
		KTEST_EXPECT(t, !is_zero_page(page));
		pte_t pte = pte_at(s.mm(), a);
		KTEST_EXPECT(t, pte_present(pte) && !pte_write(pte) && pte_dirty(pte));
		KTEST_EXPECT_EQ(t, pte_pfn(pte), page_to_pfn(page));
		*(unsigned long *)page_address(page) = 0x5a;
		KTEST_EXPECT_EQ(t, read_word(a), 0x5a);
		put_page(page);
		/* Without the forced write's own copy-on-write step, a read-only pte is no write target. */
		struct vm_area_struct *vma = s.vma(a);
		down_read(&s.mm()->mmap_sem);
		KTEST_EXPECT(t, follow_page(vma, a, FOLL_WRITE) == nullptr);
		up_read(&s.mm()->mmap_sem);
		/* A second forced write finds the copy at once and copies nothing more. */
		KTEST_ASSERT(t, gup(a, 1, FOLL_WRITE | FOLL_FORCE, &page) == 1);
		KTEST_EXPECT_EQ(t, page_to_pfn(page), pte_pfn(pte));
		put_page(page);

		unsigned long sh = s.map(1, PROT_READ, MAP_SHARED | MAP_ANONYMOUS);
		KTEST_ASSERT(t, sh);
		KTEST_EXPECT_EQ(t, gup(sh, 1, FOLL_WRITE | FOLL_FORCE, &page), -EFAULT);
	});
}

/* The results at the edges: nothing asked, holes, I/O areas, inaccessible areas. */
void range_edges(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		/* [a, a+P) mapped, a hole, [a+2P, a+3P) mapped, then an I/O area and a PROT_NONE one. */
		unsigned long a = s.map(5, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		KTEST_ASSERT(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE) == 0);
		KTEST_ASSERT(t, vm_munmap(a + 3 * PAGE_SIZE, 2 * PAGE_SIZE) == 0);
		/* Read-only, so that it does not merge with its neighbour before it is marked. */
		KTEST_ASSERT(t, s.map(1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, a + 3 * PAGE_SIZE));
		s.set_flags(a + 3 * PAGE_SIZE, VM_IO);
		KTEST_ASSERT(t, s.map(1, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, a + 4 * PAGE_SIZE));

		const struct {
			const char *what;
			unsigned long start;
			unsigned long nr;
			unsigned int flags;
			long want;
		} cases[] = {
			{ "nothing asked", a + PAGE_SIZE, 0, 0, 0 },
			{ "starts in a hole", a + PAGE_SIZE, 1, 0, -EFAULT },
			{ "runs into a hole", a, 3, 0, 1 },
			{ "starts in an I/O area", a + 3 * PAGE_SIZE, 1, 0, -EFAULT },
			{ "runs into an I/O area", a + 2 * PAGE_SIZE, 2, 0, 1 },
			{ "PROT_NONE read", a + 4 * PAGE_SIZE, 1, 0, -EFAULT },
			{ "PROT_NONE forced read", a + 4 * PAGE_SIZE, 1, FOLL_FORCE, 1 },
			{ "beyond the user range", TASK_SIZE_MAX, 1, 0, -EFAULT },
		};
		for (const auto &c : cases) {
			struct page *pages[3] = {};
			long n = gup(c.start, c.nr, c.flags, pages);
			if (n != c.want)
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", c.what, n, c.want);
			put_pages(pages, n > 0 ? n : 0);
		}
	});
}

/* A page still being read in: a fault that may not wait gives up and keeps mmap_sem; any other fails. */
int busy_page_fault(struct vm_area_struct *, struct vm_fault *vmf)
{
	return (vmf->flags & FAULT_FLAG_RETRY_NOWAIT) ? VM_FAULT_RETRY : VM_FAULT_SIGBUS;
}

constinit const struct vm_operations_struct busy_page_ops = { .fault = busy_page_fault };

/*
 * A walk that may not wait (FOLL_NOWAIT) meets a page it cannot have at
 * once: the fault gave up with mmap_sem still held, so the locked walks
 * neither take it a second time nor tell their caller it was dropped; the
 * fault path's answer for an address space the OOM reaper emptied keeps
 * it the same way.
 */
void nowait_keeps_the_lock(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long a = s.map(1, PROT_READ);
		KTEST_ASSERT(t, a);
		struct rw_semaphore *sem = &s.mm()->mmap_sem;
		down_write(sem);
		find_vma(s.mm(), a)->vm_ops = &busy_page_ops;
		up_write(sem);
		/* Whether mmap_sem is free; read holds left behind are given back, so that the case can end. */
		auto released = [sem] {
			bool free = !rwsem_is_locked(sem);
			while (rwsem_is_locked(sem))
				up_read(sem);
			return free;
		};
		struct page *page = nullptr;

		KTEST_EXPECT_EQ(t, get_user_pages_unlocked(a, 1, &page, FOLL_NOWAIT), 0L);
		KTEST_EXPECT(t, released());

		int locked = 1;
		down_read(sem);
		KTEST_EXPECT_EQ(t, get_user_pages_locked(a, 1, FOLL_NOWAIT, &page, &locked), 0L);
		KTEST_EXPECT_EQ(t, locked, 1);
		if (locked)
			up_read(sem);
		KTEST_EXPECT(t, released());

		/* This suite runs in a kernel thread: the reaped space's fault is a bus error. */
		set_bit(MMF_UNSTABLE, &s.mm()->flags);
		down_read(sem);
		const int ret = handle_mm_fault(find_vma(s.mm(), a), a, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT);
		up_read(sem);
		clear_bit(MMF_UNSTABLE, &s.mm()->flags);
		KTEST_EXPECT_EQ(t, ret, VM_FAULT_SIGBUS);
		KTEST_EXPECT(t, released());

		down_write(sem);
		find_vma(s.mm(), a)->vm_ops = nullptr;
		up_write(sem);
	});
}

/* The fast walk takes present pages without mmap_sem and stops where one is missing. */
void fast_gup_and_fallback(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(4, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		const int touched[] = { 0, 1, 3 };
		for (int i : touched)
			KTEST_ASSERT(t, write_word(a + i * PAGE_SIZE, 0x100 + i) == 0);
		struct page *pages[4];

		/* mmap_sem held for writing: a walk that took it would never return. */
		down_write(&s.mm()->mmap_sem);
		int n = __get_user_pages_fast(a, 4, 1, pages);
		up_write(&s.mm()->mmap_sem);
		KTEST_ASSERT(t, n == 2);
		KTEST_EXPECT_EQ(t, *(unsigned long *)page_address(pages[1]), 0x101UL);
		KTEST_EXPECT_EQ(t, settled_count(pages[0]), 2);
		put_pages(pages, n);

		/* The fall-back faults the missing page in; the result counts both parts. */
		n = get_user_pages_fast(a, 4, 1, pages);
		KTEST_ASSERT(t, n == 4);
		KTEST_EXPECT_EQ(t, *(unsigned long *)page_address(pages[3]), 0x103UL);
		KTEST_EXPECT(t, !is_zero_page(pages[2]));
		for (int i = 0; i < 4; i++)
			KTEST_EXPECT_EQ(t, settled_count(pages[i]), 2);
		put_pages(pages, n);

		/* Three pages taken fast, then a hole the slow path cannot fill: 3. */
		KTEST_ASSERT(t, vm_munmap(a + 3 * PAGE_SIZE, PAGE_SIZE) == 0);
		KTEST_ASSERT(t, write_word(a + 2 * PAGE_SIZE, 1) == 0);
		n = get_user_pages_fast(a, 4, 1, pages);
		KTEST_EXPECT_EQ(t, n, 3);
		put_pages(pages, n > 0 ? n : 0);

		/* A write to a read-only page: the fast walk stops, the slow path refuses. */
		unsigned long ro = s.map(1, PROT_READ);
		KTEST_ASSERT(t, ro && read_word(ro) == 0);
		KTEST_EXPECT_EQ(t, get_user_pages_fast(ro, 1, 1, pages), -EFAULT);
		KTEST_ASSERT(t, get_user_pages_fast(ro, 1, 0, pages) == 1);
		KTEST_EXPECT(t, is_zero_page(pages[0]));
		put_page(pages[0]);

		/* Ranges that wrap or leave the user half go to the slow path, which refuses them. */
		KTEST_EXPECT_EQ(t, get_user_pages_fast(~0UL & PAGE_MASK, 2, 0, pages), -EFAULT);
		KTEST_EXPECT_EQ(t, get_user_pages_fast((1UL << 47) - PAGE_SIZE, 2, 0, pages), -EFAULT);
		KTEST_EXPECT_EQ(t, __get_user_pages_fast(~0UL & PAGE_MASK, 2, 0, pages), 0);
	});
	/* A kernel thread has nothing to pin. */
	struct page *page;
	KTEST_EXPECT_EQ(t, get_user_pages_fast(0x400000, 1, 0, &page), -EFAULT);
}

/*
 * The lock-free walk alone (__get_user_pages_fast) over ranges of each
 * shape: inside one page table, across a 2 MiB boundary into the next
 * table, and into a table never populated; the pages it pins are those
 * of the range in order, up to the first it cannot take.
 */
void fast_walk_shapes(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned long start;	/* offset from the area's base (2 MiB aligned) */
		int pages;
		int pinned;
	} cases[] = {
		{"inside one table", 0x1000, 3, 3},
		{"across a table boundary", 0x200000 - 2 * PAGE_SIZE, 4, 4},
		{"from a table into an unpopulated one", 0x400000 - PAGE_SIZE, 3, 1},
		{"inside an unpopulated table", 0x400000, 2, 0},
	};
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long base = 0x60000000UL;
		KTEST_ASSERT(t, s.map(0x600000 / PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
				      base));
		/* Every page below base + 4 MiB is touched: each one's table is populated, the third's is not. */
		for (unsigned long off = 0; off < 0x400000; off += PAGE_SIZE)
			KTEST_ASSERT(t, write_word(base + off, off) == 0);
		for (const auto &c : cases) {
			struct page *pages[4];
			const int n = __get_user_pages_fast(base + c.start, c.pages, 1, pages);
			KTEST_CASE_EQ(t, c.what, n, c.pinned);
			for (int i = 0; i < n; i++)
				KTEST_CASE_EQ(t, c.what, *(unsigned long *)page_address(pages[i]), c.start + i * PAGE_SIZE);
			put_pages(pages, n > 0 ? n : 0);
		}
	});
}

/* What a walk reported, in order: every address of the range exactly once. */
struct WalkLog {
	unsigned long cursor;
	unsigned long holes, ptes, present, pmds;
	bool gap; /* a report that did not start where the previous one ended */
};

WalkLog *log_of(struct mm_walk *w) { return static_cast<WalkLog *>(w->private_); }

void advance(WalkLog *l, unsigned long addr, unsigned long next)
{
	if (addr != l->cursor)
		l->gap = true;
	l->cursor = next;
}

int log_hole(unsigned long addr, unsigned long next, struct mm_walk *w)
{
	advance(log_of(w), addr, next);
	log_of(w)->holes++;
	return 0;
}

int log_pte(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *w)
{
	advance(log_of(w), addr, next);
	log_of(w)->ptes++;
	if (pte_present(*pte))
		log_of(w)->present++;
	return 0;
}

int log_pmd(pmd_t *, unsigned long, unsigned long, struct mm_walk *w)
{
	log_of(w)->pmds++;
	return 0;
}

/* The walker covers a range across areas, holes and a pmd boundary, in address order. */
void walker_visits_every_level(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long base = 0x40000000UL;
		/* Three pages at base, two more straddling the 2 MiB boundary at base + 6 MiB. */
		KTEST_ASSERT(t, s.map(3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, base));
		const unsigned long b = base + 0x600000UL - PAGE_SIZE;
		KTEST_ASSERT(t, s.map(2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, b));
		const unsigned long touched[] = { base, base + 2 * PAGE_SIZE, b, b + PAGE_SIZE };
		for (unsigned long addr : touched)
			KTEST_ASSERT(t, write_word(addr, 1) == 0);

		const unsigned long start = base - 0x100000UL, end = base + 0x800000UL;
		WalkLog log = {};
		struct mm_walk walk = {};
		walk.pte_hole = log_hole;
		walk.pte_entry = log_pte;
		walk.pmd_entry = log_pmd;
		walk.mm = s.mm();
		walk.private_ = &log;

		down_read(&s.mm()->mmap_sem);
		log.cursor = start;
		KTEST_EXPECT_EQ(t, walk_page_range(start, end, &walk), 0);
		KTEST_EXPECT(t, !log.gap);
		KTEST_EXPECT_EQ(t, log.cursor, end);
		/* Every page of both areas is a pte call; four of them are present. */
		KTEST_EXPECT_EQ(t, log.ptes, 5UL);
		KTEST_EXPECT_EQ(t, log.present, 4UL);
		/* One pmd for the first area, one on each side of the boundary for the second. */
		KTEST_EXPECT_EQ(t, log.pmds, 3UL);

		/* Holes only: nothing below a present top-level entry is reported... */
		log = {};
		log.cursor = start;
		walk.pte_entry = nullptr;
		walk.pmd_entry = nullptr;
		KTEST_EXPECT_EQ(t, walk_page_range(start, end, &walk), 0);
		KTEST_EXPECT_EQ(t, log.holes + log.ptes, 0UL);
		/* ...and a range under an empty top-level entry is one hole. */
		const unsigned long far = 0x8000000000UL;
		log.cursor = far;
		KTEST_EXPECT_EQ(t, walk_page_range(far, far + 0x400000UL, &walk), 0);
		KTEST_EXPECT_EQ(t, log.holes, 1UL);
		KTEST_EXPECT_EQ(t, log.cursor, far + 0x400000UL);

		/* The per-area test: positive skips silently, negative aborts the walk with it. */
		walk.pte_entry = log_pte;
		walk.test_walk = [](unsigned long, unsigned long, struct mm_walk *w) {
			return w->vma->vm_start == 0x40000000UL ? 1 : -EINTR;
		};
		log = {};
		log.cursor = start;
		KTEST_EXPECT_EQ(t, walk_page_range(start, end, &walk), -EINTR);
		KTEST_EXPECT_EQ(t, log.ptes, 0UL);
		walk.test_walk = nullptr;

		KTEST_EXPECT_EQ(t, walk_page_range(base, base, &walk), -EINVAL);
		walk.mm = nullptr;
		KTEST_EXPECT_EQ(t, walk_page_range(base, end, &walk), -EINVAL);
		walk.mm = s.mm();
		up_read(&s.mm()->mmap_sem);

		/* A PFN-map area is one hole, never descended into (the flag goes before the unmap). */
		s.set_flags(base, VM_PFNMAP);
		down_read(&s.mm()->mmap_sem);
		log = {};
		log.cursor = base;
		KTEST_EXPECT_EQ(t, walk_page_range(base, base + 3 * PAGE_SIZE, &walk), 0);
		KTEST_EXPECT_EQ(t, log.holes, 1UL);
		KTEST_EXPECT_EQ(t, log.ptes, 0UL);
		up_read(&s.mm()->mmap_sem);
		s.set_flags(base, VM_PFNMAP, false);
	});
}


/* Frames of ordinary memory are pinned pages; frames of a PFN mapping are bare numbers. */
void frame_vectors(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long a = s.map_at(0x50000000UL, 4, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		for (int i = 0; i < 4; i++)
			KTEST_ASSERT(t, write_word(a + i * PAGE_SIZE, i) == 0);
		struct frame_vector *vec = frame_vector_create(4);
		KTEST_ASSERT(t, vec);

		KTEST_ASSERT(t, get_vaddr_frames(a, 4, FOLL_WRITE, vec) == 4);
		KTEST_EXPECT(t, vec->got_ref && !vec->is_pfns && frame_vector_count(vec) == 4);
		struct page **pages = frame_vector_pages(vec);
		for (int i = 0; i < 4; i++) {
			KTEST_EXPECT_EQ(t, settled_count(pages[i]), 2);
			KTEST_EXPECT_EQ(t, page_to_pfn(pages[i]), pte_pfn(pte_at(s.mm(), a + i * PAGE_SIZE)));
		}
		struct page *kept[4];
		memcpy(kept, pages, sizeof(kept));
		frame_vector_to_pfns(vec);
		unsigned long *pfns = frame_vector_pfns(vec);
		KTEST_ASSERT(t, pfns);
		for (int i = 0; i < 4; i++)
			KTEST_EXPECT_EQ(t, pfns[i], page_to_pfn(kept[i]));
		/* Putting converts back and drops exactly the references taken. */
		put_vaddr_frames(vec);
		KTEST_EXPECT_EQ(t, frame_vector_count(vec), 0U);
		for (int i = 0; i < 4; i++)
			KTEST_EXPECT_EQ(t, settled_count(kept[i]), 1);
		KTEST_EXPECT_EQ(t, get_vaddr_frames(a + 4 * PAGE_SIZE, 1, 0, vec), -EFAULT);

		/* Three frames of a PFN mapping, then an ordinary area: 3, with no reference taken. */
		struct page *block = alloc_pages(GFP_KERNEL, 2);
		KTEST_ASSERT(t, block);
		const unsigned long p = s.map_at(0x50100000UL, 3, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, p);
		down_write(&s.mm()->mmap_sem);
		struct vm_area_struct *pv = find_vma(s.mm(), p);
		int err = remap_pfn_range(pv, p, page_to_pfn(block), 3 * PAGE_SIZE, pv->vm_page_prot);
		up_write(&s.mm()->mmap_sem);
		KTEST_ASSERT(t, err == 0);
		KTEST_ASSERT(t, s.map(1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, p + 3 * PAGE_SIZE));
		KTEST_ASSERT(t, write_word(p + 3 * PAGE_SIZE, 1) == 0);
		int refs = page_count(block);
		KTEST_EXPECT_EQ(t, get_vaddr_frames(p, 4, 0, vec), 3);
		KTEST_EXPECT(t, vec->is_pfns && !vec->got_ref);
		pfns = frame_vector_pfns(vec);
		for (int i = 0; pfns && i < 3; i++)
			KTEST_EXPECT_EQ(t, pfns[i], page_to_pfn(block) + i);
		KTEST_EXPECT_EQ(t, settled_count(block), refs);
		put_vaddr_frames(vec);
		KTEST_EXPECT_EQ(t, frame_vector_count(vec), 0U);
		KTEST_EXPECT_EQ(t, settled_count(block), refs);
		frame_vector_destroy(vec);
		KTEST_ASSERT(t, vm_munmap(p, 3 * PAGE_SIZE) == 0);
		__free_pages(block, 2);
	});
}

/* Any non-null context marks an area registered; the fills never look inside it. */
int uffd_token;

void set_uffd(Space &s, unsigned long addr, bool on)
{
	down_write(&s.mm()->mmap_sem);
	find_vma(s.mm(), addr)->vm_userfaultfd_ctx.ctx = on ? (struct userfaultfd_ctx *)&uffd_token : nullptr;
	up_write(&s.mm()->mmap_sem);
}

/* The userfault fills install only into empty ptes of registered private anonymous areas. */
void userfault_fills(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		/* The source's second page is not present: its copy needs the unlocked retry. */
		const unsigned long src = s.map_at(0x60000000UL, 2, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, src && write_word(src, 0x11) == 0);
		const unsigned long dst = s.map_at(0x60100000UL, 4, PROT_READ | PROT_WRITE);
		const unsigned long z = s.map_at(0x60200000UL, 1, PROT_READ | PROT_WRITE);
		const unsigned long u = s.map_at(0x60300000UL, 1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, dst && z && u);
		set_uffd(s, dst, true);
		set_uffd(s, z, true);
		long anon = ktest_mm::rss_total(s.mm(), MM_ANONPAGES);

		KTEST_EXPECT_EQ(t, mcopy_atomic(s.mm(), dst, src, 2 * PAGE_SIZE), (ssize_t)(2 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, read_word(dst), 0x11);
		KTEST_EXPECT_EQ(t, read_word(dst + PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, ktest_mm::rss_total(s.mm(), MM_ANONPAGES), anon + 2);
		pte_t pte = pte_at(s.mm(), dst);
		KTEST_EXPECT(t, pte_write(pte) && pte_dirty(pte));
		/* Its own page, not the source's. */
		KTEST_EXPECT(t, pte_pfn(pte) != pte_pfn(pte_at(s.mm(), src)));

		KTEST_EXPECT_EQ(t, mcopy_atomic(s.mm(), dst, src, PAGE_SIZE), -EEXIST);
		/* A populated page after one that was filled: the count of the filled one. */
		KTEST_ASSERT(t, write_word(dst + 3 * PAGE_SIZE, 9) == 0);
		KTEST_EXPECT_EQ(t, mcopy_atomic(s.mm(), dst + 2 * PAGE_SIZE, src, 2 * PAGE_SIZE), (ssize_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, read_word(dst + 2 * PAGE_SIZE), 0x11);
		KTEST_EXPECT_EQ(t, read_word(dst + 3 * PAGE_SIZE), 9);

		/* Refused before anything is installed: past the area's end, not registered. */
		KTEST_EXPECT_EQ(t, mcopy_atomic(s.mm(), dst + 3 * PAGE_SIZE, src, 2 * PAGE_SIZE), -EINVAL);
		KTEST_EXPECT_EQ(t, mcopy_atomic(s.mm(), u, src, PAGE_SIZE), -EINVAL);
		KTEST_EXPECT_EQ(t, read_word(u), 0);

		/* The zero page goes in without a reference; a later write copies it. */
		KTEST_EXPECT_EQ(t, mfill_zeropage(s.mm(), z, PAGE_SIZE), (ssize_t)PAGE_SIZE);
		pte = pte_at(s.mm(), z);
		KTEST_EXPECT(t, pte_present(pte) && pte_pfn(pte) == zero_pfn);
		KTEST_EXPECT_EQ(t, mfill_zeropage(s.mm(), z, PAGE_SIZE), -EEXIST);
		KTEST_EXPECT_EQ(t, read_word(z), 0);
		KTEST_ASSERT(t, write_word(z, 5) == 0);
		KTEST_EXPECT_EQ(t, read_word(z), 5);
		KTEST_EXPECT(t, pte_pfn(pte_at(s.mm(), z)) != zero_pfn);

		set_uffd(s, dst, false);
		set_uffd(s, z, false);
	});
}

/*
 * Shared futex keys: an anonymous page is keyed on its address space (with
 * a reference); the zero page has no key. (File pages: pc.truncate.)
 */
void futex_shared_keys(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a && write_word(a, 0) == 0);
		union futex_key k1 = FUTEX_KEY_INIT;
		int count = atomic_read(&s.mm()->mm_count);

		KTEST_ASSERT(t, get_futex_key((u32 __user *)(a + 8), true, &k1, VERIFY_WRITE) == 0);
		KTEST_EXPECT_EQ(t, k1.both.offset, 8 | FUT_OFF_MMSHARED);
		KTEST_EXPECT(t, k1.private_.mm == s.mm() && k1.private_.address == a);
		KTEST_EXPECT_EQ(t, atomic_read(&s.mm()->mm_count), count + 1);
		/* The pin taken to look at the page is gone. */
		KTEST_EXPECT_EQ(t, settled_count(pfn_to_page(pte_pfn(pte_at(s.mm(), a)))), 1);
		drop_futex_key_refs(&k1);
		KTEST_EXPECT_EQ(t, atomic_read(&s.mm()->mm_count), count);

		/* The zero page has no owner to key on. */
		unsigned long ro = s.map(1, PROT_READ);
		KTEST_ASSERT(t, ro && read_word(ro) == 0);
		KTEST_EXPECT_EQ(t, get_futex_key((u32 __user *)ro, true, &k1, VERIFY_READ), -EFAULT);
	});
}

/* A task with an address space of its own that the suite reads and writes from outside. */
struct Target {
	struct completion ready;
	struct completion done;
	unsigned long area; /* 20 pages, a hole after */
	int failed;
};

int target_body(void *arg)
{
	Target *tg = static_cast<Target *>(arg);
	struct mm_struct *mm = mm_alloc();

	if (!mm) {
		tg->failed = 1;
		complete(&tg->ready);
		do_exit(0);
	}
	use_mm(mm);
	arch_pick_mmap_layout(mm);
	tg->area = vm_mmap(nullptr, 0, 21 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	if (IS_ERR_VALUE(tg->area) || vm_munmap(tg->area + 20 * PAGE_SIZE, PAGE_SIZE)) {
		tg->failed = 1;
	} else {
		for (unsigned long i = 0; i < 20 * PAGE_SIZE; i += sizeof(unsigned long))
			if (put_user(i, (unsigned long __user *)(tg->area + i)))
				tg->failed = 1;
	}
	/* Two words below 4 GiB for the 32-bit vectors. */
	if (vm_mmap(nullptr, 0x20000000UL, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) !=
		    0x20000000UL ||
	    put_user(0x5150UL, (unsigned long __user *)0x20000000UL) ||
	    put_user(0x5151UL, (unsigned long __user *)0x20000008UL))
		tg->failed = 1;
	/* Its mm counts as its own (not borrowed) while the suite works on it. */
	current->flags &= ~PF_KTHREAD;
	complete(&tg->ready);
	wait_for_completion(&tg->done);
	current->flags |= PF_KTHREAD;
	unuse_mm(mm);
	mmput(mm);
	/* A kernel thread may not return: it would return to a user mode it never had. */
	do_exit(0);
}

/* The vectors go to user memory at vecs (local first, remote at +2048): the calls read them from there. */
long pvm(bool write, pid_t pid, const struct iovec *lv, unsigned long ln, const struct iovec *rv, unsigned long rn,
	 unsigned long flags, unsigned long vecs)
{
	if (copy_to_user((void __user *)vecs, lv, ln * sizeof(*lv)) ||
	    copy_to_user((void __user *)(vecs + 2048), rv, rn * sizeof(*rv)))
		return -ENOSPC;
	const struct iovec __user *ulv = (const struct iovec __user *)vecs;
	const struct iovec __user *urv = (const struct iovec __user *)(vecs + 2048);
	return write ? sys_process_vm_writev(pid, ulv, ln, urv, rn, flags)
		     : sys_process_vm_readv(pid, ulv, ln, urv, rn, flags);
}

/* Copies between the suite's address space and another task's, whole, partial and refused. */
void process_vm_copies(struct ktest *t)
{
	Target tg = {};
	init_completion(&tg.ready);
	init_completion(&tg.done);
	pid_t pid = kernel_thread(target_body, &tg, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	wait_for_completion(&tg.ready);
	mm_segment_t old_fs = get_fs();
	set_fs(USER_DS);
	/* Counted while the target lives: its own teardown is the task code's. */
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok() && !tg.failed);
		const unsigned long l = s.map(24, PROT_READ | PROT_WRITE);
		const unsigned long vecs = s.map(1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, l && vecs);
		const unsigned long r = tg.area;

		/* Two remote segments, one crossing a page boundary, into one local segment. */
		struct iovec lv[1], rv[12];
		lv[0] = { (void *)l, 64 };
		rv[0] = { (void *)(r + PAGE_SIZE - 16), 32 };
		rv[1] = { (void *)(r + 5 * PAGE_SIZE), 32 };
		KTEST_EXPECT_EQ(t, pvm(false, pid, lv, 1, rv, 2, 0, vecs), 64);
		KTEST_EXPECT_EQ(t, read_word(l), (long)(PAGE_SIZE - 16));
		KTEST_EXPECT_EQ(t, read_word(l + 24), (long)(PAGE_SIZE + 8));
		KTEST_EXPECT_EQ(t, read_word(l + 32), (long)(5 * PAGE_SIZE));

		/* A write lands in the remote pages, a read brings it back. */
		KTEST_ASSERT(t, write_word(l + PAGE_SIZE, 0xabcdef) == 0);
		lv[0] = { (void *)(l + PAGE_SIZE), 8 };
		rv[0] = { (void *)(r + 7 * PAGE_SIZE + 8), 8 };
		KTEST_EXPECT_EQ(t, pvm(true, pid, lv, 1, rv, 1, 0, vecs), 8);
		lv[0] = { (void *)l, 8 };
		KTEST_EXPECT_EQ(t, pvm(false, pid, lv, 1, rv, 1, 0, vecs), 8);
		KTEST_EXPECT_EQ(t, read_word(l), 0xabcdef);

		/* A segment of more than 16 pages (an allocated batch) that runs into the hole: partial. */
		lv[0] = { (void *)l, 24 * PAGE_SIZE };
		rv[0] = { (void *)r, 22 * PAGE_SIZE };
		KTEST_EXPECT_EQ(t, pvm(false, pid, lv, 1, rv, 1, 0, vecs), (long)(20 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, read_word(l + 19 * PAGE_SIZE), (long)(19 * PAGE_SIZE));
		/* Starting in the hole: nothing moved. */
		rv[0] = { (void *)(r + 20 * PAGE_SIZE), 8 };
		KTEST_EXPECT_EQ(t, pvm(false, pid, lv, 1, rv, 1, 0, vecs), -EFAULT);

		/* More than 8 remote segments are copied into allocated storage. */
		for (int i = 0; i < 12; i++)
			rv[i] = { (void *)(r + i * 16 * sizeof(unsigned long)), 8 };
		lv[0] = { (void *)l, 12 * 8 };
		KTEST_EXPECT_EQ(t, pvm(false, pid, lv, 1, rv, 12, 0, vecs), 96);
		KTEST_EXPECT_EQ(t, read_word(l + 11 * 8), (long)(11 * 16 * sizeof(unsigned long)));

		/* The 32-bit vectors, on areas below 4 GiB on both sides. */
		const unsigned long low = s.map_at(0x30000000UL, 1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, low);
		const struct compat_iovec cv[2] = { { 0x30000000U + 8, 16 }, { 0x20000000U, 16 } };
		KTEST_ASSERT(t, copy_to_user((void __user *)vecs, cv, sizeof(cv)) == 0);
		const struct compat_iovec __user *ucv = (const struct compat_iovec __user *)vecs;
		KTEST_EXPECT_EQ(t, compat_sys_process_vm_readv(pid, ucv, 1, ucv + 1, 1, 0), 16);
		KTEST_EXPECT_EQ(t, read_word(0x30000000UL + 16), 0x5151);
		KTEST_EXPECT_EQ(t, compat_sys_process_vm_readv(pid, ucv, 1, ucv + 1, 1, 2), -EINVAL);

		/* Refusals and empty requests. */
		lv[0] = { (void *)l, 8 };
		rv[0] = { (void *)r, 8 };
		KTEST_EXPECT_EQ(t, pvm(false, pid, lv, 1, rv, 1, 1, vecs), -EINVAL);
		KTEST_EXPECT_EQ(t, pvm(false, 0x7ffffff0, lv, 1, rv, 1, 0, vecs), -ESRCH);
		lv[0] = { (void *)l, 0 };
		KTEST_EXPECT_EQ(t, pvm(false, 0x7ffffff0, lv, 1, rv, 1, 0, vecs), 0);
		lv[0] = { (void *)l, 8 };
		rv[0] = { (void *)r, 0 };
		KTEST_EXPECT_EQ(t, pvm(false, pid, lv, 1, rv, 1, 0, vecs), 0);
		/* A count beyond 32 bits is not read as its low half (here: 1). */
		KTEST_EXPECT_EQ(t, sys_process_vm_readv(pid, (const struct iovec __user *)vecs, (1UL << 32) + 1,
						    (const struct iovec __user *)(vecs + 2048), 1, 0), -EINVAL);
		/* A local vector that is not user memory at all. */
		KTEST_EXPECT_EQ(t, sys_process_vm_readv(pid, (const struct iovec __user *)8, 1,
						    (const struct iovec __user *)(vecs + 2048), 1, 0), -EFAULT);

	});
	{
		/* A caller that may not trace the target: -EPERM, nothing copied. */
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long l = s.map(1, PROT_READ | PROT_WRITE);
		const unsigned long vecs = s.map(1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, l && vecs && write_word(l, 0x77) == 0);
		const struct iovec lv[1] = { { (void *)l, 8 } }, rv[1] = { { (void *)tg.area, 8 } };
		int code = ktest_child::run_in_child([&]() -> int {
			const ktest_child::Ids u = { 2000, 2000, 2000, 2000 };
			if (ktest_child::become(u, u, false))
				return 1;
			set_fs(USER_DS);
			return pvm(false, pid, lv, 1, rv, 1, 0, vecs) == -EPERM ? 0 : 2;
		});
		KTEST_EXPECT_EQ(t, code, 0);
		KTEST_EXPECT_EQ(t, read_word(l), 0x77);
	}
	set_fs(old_fs);
	complete(&tg.done);
	int status;
	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
	set_fs(old_fs);
}

/*
 * MPX table maintenance on unmap, with a directory and one table set up by
 * hand (no MPX hardware is needed for this side): unmapping one of two
 * mappings a table covers clears that mapping's entries and keeps the
 * table; unmapping the last frees the table and clears its directory
 * entry; unmapping a table itself does no maintenance. The hand-over by
 * prctl needs the hardware's configuration and is refused here.
 */
void mpx_tables_on_unmap(struct ktest *t)
{
	without_leaks(t, [&] {
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_EXPECT(t, s.mm()->bd_addr == MPX_INVALID_BOUNDS_DIR);
		if (!boot_cpu_has(X86_FEATURE_MPX)) {
			KTEST_EXPECT_EQ(t, sys_prctl(43, 0, 0, 0, 0), -ENXIO);
			KTEST_EXPECT_EQ(t, sys_prctl(44, 0, 0, 0, 0), -ENXIO);
			KTEST_EXPECT(t, s.mm()->bd_addr == MPX_INVALID_BOUNDS_DIR);
		}

		const unsigned int vbits = boot_cpu_data.x86_virt_bits;
		const unsigned long dir = s.map(mpx::bd_size_bytes(true) / PAGE_SIZE, PROT_READ | PROT_WRITE,
						MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
		const unsigned long table = s.map(mpx::bt_size_bytes(true) / PAGE_SIZE, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, dir && table);
		s.set_flags(table, VM_MPX);
		/* Two one-page mappings inside one covered region, far from everything else. */
		const unsigned long region = 0x500000000UL;
		const unsigned long m1 = region + 0x10000, m2 = region + 0x80000;
		KTEST_ASSERT(t, s.map(1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, m1) == m1);
		KTEST_ASSERT(t, s.map(1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, m2) == m2);

		const unsigned long bde = dir + mpx::bd_entry_offset(true, vbits, region);
		KTEST_ASSERT(t, write_word(bde, table | MPX_BD_ENTRY_VALID_FLAG) == 0);
		const mpx::bt_range r1 = mpx::bt_entries_of(true, table, m1, m1 + PAGE_SIZE);
		const mpx::bt_range r2 = mpx::bt_entries_of(true, table, m2, m2 + PAGE_SIZE);
		KTEST_ASSERT(t, write_word(r1.first, 0x1111) == 0 && write_word(r2.first, 0x2222) == 0);
		s.mm()->bd_addr = (void *)dir;

		/*
		 * munmap hands the table code the areas it detached; it does so
		 * only on a processor with MPX, so here the suite makes the call
		 * itself, with what munmap would hand over.
		 */
		auto unmap = [&](unsigned long start, unsigned long flags) {
			struct vm_area_struct gone = {};
			gone.vm_start = start;
			gone.vm_end = start + PAGE_SIZE;
			gone.vm_flags = flags;
			gone.vm_mm = s.mm();
			int err = vm_munmap(start, PAGE_SIZE);
			down_write(&s.mm()->mmap_sem);
			mpx_notify_unmap(s.mm(), &gone, start, start + PAGE_SIZE);
			up_write(&s.mm()->mmap_sem);
			return err;
		};

		/* One of the two mappings goes: its entries are discarded, the table stays. */
		KTEST_ASSERT(t, unmap(m1, 0) == 0);
		KTEST_EXPECT(t, !pte_present(pte_at(s.mm(), r1.first)));
		KTEST_EXPECT_EQ(t, read_word(r1.first), 0);
		KTEST_EXPECT_EQ(t, read_word(r2.first), 0x2222);
		KTEST_EXPECT_EQ(t, read_word(bde), (long)(table | MPX_BD_ENTRY_VALID_FLAG));

		/* Unmapping a piece of the table itself does no maintenance. */
		KTEST_ASSERT(t, unmap(table + 0x300000, VM_MPX) == 0);
		KTEST_EXPECT_EQ(t, read_word(r2.first), 0x2222);
		KTEST_EXPECT_EQ(t, read_word(bde), (long)(table | MPX_BD_ENTRY_VALID_FLAG));

		/* The last mapping the table covers: the table goes, in both its pieces, and its entry is cleared. */
		KTEST_ASSERT(t, unmap(m2, 0) == 0);
		struct vm_area_struct *left = s.vma(table);
		KTEST_EXPECT(t, !left || left->vm_start >= table + mpx::bt_size_bytes(true));
		KTEST_EXPECT_EQ(t, read_word(bde), 0);
		KTEST_EXPECT(t, !signal_pending(current));
		s.mm()->bd_addr = MPX_INVALID_BOUNDS_DIR;
	});
}

} // namespace

KTEST_SUITE(mm_gup, KTEST_CASE(gup_faults_in_and_pins), KTEST_CASE(populate_faults_in_ahead),
	    KTEST_CASE(forced_write_breaks_cow),
	    KTEST_CASE(range_edges), KTEST_CASE(nowait_keeps_the_lock), KTEST_CASE(fast_gup_and_fallback), KTEST_CASE(fast_walk_shapes), KTEST_CASE(walker_visits_every_level),
	    KTEST_CASE(frame_vectors), KTEST_CASE(userfault_fills), KTEST_CASE(futex_shared_keys),
	    KTEST_CASE(process_vm_copies), KTEST_CASE(mpx_tables_on_unmap));
