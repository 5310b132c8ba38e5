/*
 * The fault path, copy-on-write, the reverse map and page insertion, driven
 * through a real address space: the suite's thread borrows a new mm, maps
 * areas with vm_mmap and touches them with get_user/put_user, so every
 * fault goes through the page-fault handler, find_vma and handle_mm_fault.
 * Fork cases run a child process that gets a copy of the borrowed space.
 * Free-page and slab counts are compared across each case so leaks show.
 */
#include <varno/err.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/kthread.h>
#include <varno/mm_calls.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/file.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/pagemap.h>
#include <varno/rcupdate.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/mm.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/io.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <uapi/varno/mman.h>
#include "ktest_child.h"
#include "ktest_log.h"
#include "ktest_user_page.h"
#include "ktest_mm_leaks.h"
#include "ktest_plain_mount.h"
#include "ktest_mm_borrowed.h"
#include "ktest_threads.h"
#include "ktest_swapdev.h"
#include "ktest_user_fault.h"

namespace {

using ktest_mm::read_word;
using ktest_mm::write_word;
using ktest_mm::fault_from_user;

using ktest_mm::without_leaks;


using Space = ktest_mm::BorrowedSpace;

/* Runs the scope in another space (a forked child's), then back in the borrowed one. */
class [[nodiscard]] InSpace {
public:
	InSpace(struct mm_struct *from, struct mm_struct *to) : from_(from), to_(to)
	{
		unuse_mm(from_);
		use_mm(to_);
	}
	~InSpace()
	{
		unuse_mm(to_);
		use_mm(from_);
	}
	InSpace(const InSpace &) = delete;
	InSpace &operator=(const InSpace &) = delete;

private:
	struct mm_struct *from_, *to_;
};

/* The pte mapping addr in mm (0 when no table holds one). */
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

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t pte = pte_at(mm, addr);
	return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

long rss(struct mm_struct *mm, int member)
{
	return ktest_mm::rss_total(mm, member);
}

/* Demand-zero memory: reads map the one zero page, the first write a private page. */
void anonymous_faults(struct ktest *t)
{
	without_leaks(t, [t]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(4, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);

		KTEST_EXPECT_EQ(t, read_word(a), 0);
		KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 8), 0);
		pte_t p0 = pte_at(s.mm(), a), p1 = pte_at(s.mm(), a + PAGE_SIZE);
		/* Both reads share the zero page, read-only and never a normal page. */
		KTEST_EXPECT(t, pte_present(p0) && pte_pfn(p0) == zero_pfn && pte_special(p0) && !pte_write(p0));
		KTEST_EXPECT(t, pte_present(p1) && pte_pfn(p1) == zero_pfn);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 0);

		/* A write over the zero page gets a private zeroed page; the zero page stays zero. */
		KTEST_EXPECT_EQ(t, write_word(a + 16, 0x1234), 0);
		p0 = pte_at(s.mm(), a);
		KTEST_EXPECT(t, pte_pfn(p0) != zero_pfn && pte_write(p0) && pte_dirty(p0));
		KTEST_EXPECT_EQ(t, read_word(a + 16), 0x1234);
		KTEST_EXPECT_EQ(t, read_word(a), 0);
		KTEST_EXPECT(t, !memchr_inv(empty_zero_page, 0, PAGE_SIZE));
		KTEST_EXPECT_EQ(t, pte_pfn(pte_at(s.mm(), a + PAGE_SIZE)), zero_pfn);

		/* A first write allocates directly. */
		KTEST_EXPECT_EQ(t, write_word(a + 2 * PAGE_SIZE, 7), 0);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 2);

		/* The new pages are anonymous pages of the area, mapped once, at their offset. */
		struct page *pg = page_at(s.mm(), a + 2 * PAGE_SIZE);
		struct vm_area_struct *vma = find_vma(s.mm(), a);
		KTEST_ASSERT(t, pg && vma);
		KTEST_EXPECT(t, PageAnon(pg) && page_anon_vma_of(pg) == vma->anon_vma && vma->anon_vma);
		KTEST_EXPECT_EQ(t, page_mapcount(pg), 1);
		KTEST_EXPECT_EQ(t, pg->index, vma->vm_pgoff + 2);
		KTEST_EXPECT_EQ(t, page_address_in_vma(pg, vma), a + 2 * PAGE_SIZE);

		/* Nothing mapped past the area: the fix-up answers. */
		KTEST_EXPECT_EQ(t, read_word(a + 4 * PAGE_SIZE + 64 * PAGE_SIZE), -EFAULT);
		KTEST_EXPECT_EQ(t, vm_munmap(a, 4 * PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, read_word(a), -EFAULT);
	});
}

/* A NUMA-hinting entry (present bit clear, PROTNONE set) comes back with its frame and write bit. */
void numa_hinting_fault(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, write_word(a, 0x4e4e), 0);
	struct page *page = page_at(s.mm(), a);
	KTEST_ASSERT(t, page);

	static unsigned long events_before[NR_VM_EVENT_ITEMS], events_after[NR_VM_EVENT_ITEMS];
	struct vm_area_struct *vma = find_vma(s.mm(), a);
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(s.mm(), mm_find_pmd(s.mm(), a), a, &ptl);
	set_pte_at(s.mm(), a, pte, pte_set_flags(pte_clear_flags(*pte, _PAGE_PRESENT), _PAGE_PROTNONE));
	pte_unmap_unlock(pte, ptl);
	flush_tlb_page(vma, a);
	KTEST_EXPECT(t, pte_protnone(pte_at(s.mm(), a)));

	all_vm_events(events_before);
	KTEST_EXPECT_EQ(t, read_word(a), 0x4e4e);
	all_vm_events(events_after);
	pte_t now = pte_at(s.mm(), a);
	KTEST_EXPECT(t, (pte_flags(now) & _PAGE_PRESENT) && !pte_protnone(now));
	KTEST_EXPECT(t, pte_write(now) && page_at(s.mm(), a) == page);
	KTEST_EXPECT_EQ(t, events_after[NUMA_HINT_FAULTS] - events_before[NUMA_HINT_FAULTS], 1);
	KTEST_EXPECT_EQ(t, events_after[NUMA_HINT_FAULTS_LOCAL] - events_before[NUMA_HINT_FAULTS_LOCAL], 1);
}

/* What a read-only or inaccessible area, and an area without pages, answer to the kernel. */
void access_errors(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	unsigned long ro = s.map(1, PROT_READ);
	unsigned long none = s.map(1, PROT_NONE);
	KTEST_ASSERT(t, ro && none);

	KTEST_EXPECT_EQ(t, read_word(ro), 0);
	KTEST_EXPECT_EQ(t, write_word(ro, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, read_word(none), -EFAULT);
	KTEST_EXPECT_EQ(t, write_word(none, 1), -EFAULT);
	/* Nothing was allocated for the refused accesses. */
	KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 0);
	KTEST_EXPECT(t, pte_none(pte_at(s.mm(), none)));
}

/* ---- user-mode faults: the signal and its code ---- */

/* A fixture backing whose fault answers SIGBUS. */
int sigbus_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	return VM_FAULT_SIGBUS;
}
const struct vm_operations_struct sigbus_ops = { .fault = sigbus_fault };

/* A backing that always gives mmap_sem up and asks for the fault to be retried. */
int retry_calls;
int retry_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	retry_calls++;
	up_read(&vma->vm_mm->mmap_sem);
	return VM_FAULT_RETRY;
}
const struct vm_operations_struct retry_ops = { .fault = retry_fault };

/* A fault is retried once: then user mode gets back to its code, the kernel its fix-up. */
void fault_retried_once(struct ktest *t)
{
	int failed = ktest_child::run_in_child([]() -> int {
		int bad = 0;
		Space s;
		if (!s.ok())
			return 0x80;
		unsigned long a = s.map(1, PROT_READ);
		if (!a)
			return 0x40;
		down_write(&s.mm()->mmap_sem);
		find_vma(s.mm(), a)->vm_ops = &retry_ops;
		up_write(&s.mm()->mmap_sem);

		retry_calls = 0;
		struct siginfo info = fault_from_user(a, PF_USER, 0x1000, a, SIGSEGV);
		if (info.si_signo || retry_calls != 2)
			bad |= 1;
		retry_calls = 0;
		if (read_word(a) != -EFAULT || retry_calls != 2)
			bad |= 2;
		/* mmap_sem was given back every time. */
		if (!down_write_trylock(&s.mm()->mmap_sem))
			return bad | 4;
		up_write(&s.mm()->mmap_sem);
		return bad;
	});
	KTEST_EXPECT_EQ(t, failed, 0);
}

/* A backing whose first attempt gives mmap_sem up (after a read when major is set); the retry finds the page. */
struct RetryThenPage {
	struct page *page;
	int major;
	int calls;
};
RetryThenPage retry_then;
int retry_then_page_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	retry_then.calls++;
	if (!(vmf->flags & FAULT_FLAG_TRIED)) {
		up_read(&vma->vm_mm->mmap_sem);
		return VM_FAULT_RETRY | retry_then.major;
	}
	get_page(retry_then.page);
	vmf->page = retry_then.page;
	return 0;
}
const struct vm_operations_struct retry_then_page_ops = { .fault = retry_then_page_fault };

/* A fault resolved on its retry is one fault for the task: major when its first attempt was. */
void retried_fault_counted_once(struct ktest *t)
{
	retry_then.page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, retry_then.page);
	memset(page_address(retry_then.page), 0x3c, PAGE_SIZE);
	static const int majors[] = { 0, VM_FAULT_MAJOR };
	for (int major : majors) {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(1, PROT_READ);
		KTEST_ASSERT(t, a);
		down_write(&s.mm()->mmap_sem);
		find_vma(s.mm(), a)->vm_ops = &retry_then_page_ops;
		up_write(&s.mm()->mmap_sem);

		retry_then.major = major;
		retry_then.calls = 0;
		unsigned long min_flt = current->min_flt, maj_flt = current->maj_flt;
		KTEST_EXPECT_EQ(t, read_word(a + 8), 0x3c3c3c3c3c3c3c3cL);
		KTEST_EXPECT_EQ(t, retry_then.calls, 2);
		KTEST_EXPECT_EQ(t, current->maj_flt - maj_flt, major ? 1UL : 0UL);
		KTEST_EXPECT_EQ(t, current->min_flt - min_flt, major ? 0UL : 1UL);
		KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
	}
	KTEST_EXPECT_EQ(t, page_count(retry_then.page), 1);
	__free_page(retry_then.page);
}

void user_fault_signals(struct ktest *t)
{
	int failed = ktest_child::run_in_child([]() -> int {
		int bad = 0;
		Space s;
		if (!s.ok())
			return 0x80;
		/* Caught, so that the signals queue with their information. */
		const int caught[] = { SIGSEGV, SIGBUS };
		for (int sig : caught) {
			struct k_sigaction act = {};
			act.sa.sa_handler = (__sighandler_t)0x1000;
			do_sigaction(sig, &act, nullptr);
		}
		unsigned long ro = s.map(1, PROT_READ);
		unsigned long bus = s.map(1, PROT_READ);
		unsigned long stack = s.map(4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN);
		if (!ro || !bus || !stack)
			return 0x40;
		down_write(&s.mm()->mmap_sem);
		find_vma(s.mm(), bus)->vm_ops = &sigbus_ops;
		up_write(&s.mm()->mmap_sem);

		const unsigned long ip = 0x1000, hole = stack - 64 * PAGE_SIZE;
		struct {
			unsigned long address, error;
			int sig, code;
		} cases[] = {
			{ hole + 8, PF_USER, SIGSEGV, SEGV_MAPERR },                      /* nothing mapped */
			{ ro + 8, PF_USER | PF_WRITE | PF_PROT, SIGSEGV, SEGV_ACCERR },   /* read-only area */
			{ ro + 8, PF_USER | PF_WRITE, SIGSEGV, SEGV_ACCERR },             /* not yet present */
			{ bus + 8, PF_USER, SIGBUS, BUS_ADRERR },                         /* the backing refused */
			{ 0xffff880000001000UL, PF_USER, SIGSEGV, SEGV_MAPERR },          /* the kernel's half */
		};
		for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
			struct siginfo info = fault_from_user(cases[i].address, cases[i].error, ip, stack, cases[i].sig);
			if (info.si_signo != cases[i].sig || info.si_code != cases[i].code ||
			    info.si_addr != (void __user *)cases[i].address) {
				printk("mm_fault: case %u: signal %d code %x addr %p\n", i, info.si_signo, info.si_code,
				       info.si_addr);
				bad |= 1;
			}
		}
		/* User space sees a protection fault on kernel addresses (the last case). */
		if (!(current->thread.error_code & PF_PROT))
			bad |= 2;

		/* Within the cushion below the stack pointer the stack grows. */
		unsigned long sp = stack + 8;
		struct siginfo info = fault_from_user(stack - 64, PF_USER | PF_WRITE, ip, sp, SIGSEGV);
		struct vm_area_struct *vma = find_vma(s.mm(), stack - 64);
		if (info.si_signo || !vma || vma->vm_start > stack - 64)
			bad |= 4;
		/* Far below it, it does not. */
		unsigned long far = vma->vm_start - 0x20000;
		info = fault_from_user(far, PF_USER | PF_WRITE, ip, sp - 64, SIGSEGV);
		vma = find_vma(s.mm(), far);
		if (info.si_code != SEGV_MAPERR || (vma && vma->vm_start <= far))
			bad |= 8;
		/* A prefetch of an unmapped address is restarted past, not signalled. */
		unsigned long text = s.map(1, PROT_READ | PROT_WRITE | PROT_EXEC);
		const u8 prefetch[] = { 0x2e, 0x0f, 0x18, 0x00 }; /* cs: prefetchnta (%rax) */
		if (!text || copy_to_user((void __user *)text, prefetch, sizeof(prefetch)))
			return 0x20;
		info = fault_from_user(hole, PF_USER, text, sp, SIGSEGV);
		if (info.si_signo)
			bad |= 32;
		/* A resolved user fault counts as minor. */
		unsigned long min_flt = current->min_flt;
		unsigned long rw = s.map(1, PROT_READ | PROT_WRITE);
		info = fault_from_user(rw, PF_USER | PF_WRITE, ip, sp, SIGSEGV);
		if (info.si_signo || current->min_flt != min_flt + 1 || !pte_write(pte_at(s.mm(), rw)))
			bad |= 16;
		return bad;
	});
	KTEST_EXPECT_EQ(t, failed, 0);
}

/* ---- copy-on-write after fork, and the reverse map across it ---- */

void cow_after_fork(struct ktest *t)
{
	without_leaks(t, [t]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(2, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		KTEST_EXPECT_EQ(t, write_word(a, 0xaaaa), 0);
		struct page *page = page_at(s.mm(), a);
		KTEST_ASSERT(t, page);
		struct mm_struct *child = s.fork();
		KTEST_ASSERT(t, child);

		/* The child sees the parent's data, in the same page, mapped twice, write-protected in both. */
		KTEST_EXPECT(t, page_at(child, a) == page);
		KTEST_EXPECT_EQ(t, page_mapcount(page), 2);
		KTEST_EXPECT(t, !pte_write(pte_at(child, a)) && !pte_write(pte_at(s.mm(), a)));
		{
			InSpace in(s.mm(), child);
			KTEST_EXPECT_EQ(t, read_word(a), 0xaaaa);

			/* The walk finds both mappings; the first walk clears their accessed bits. */
			unsigned long vm_flags;
			int refs = page_referenced(page, 0, nullptr, &vm_flags);
			KTEST_EXPECT(t, refs >= 1 && refs <= 2);
			KTEST_EXPECT(t, vm_flags & VM_WRITE);
			KTEST_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &vm_flags), 0);

			/* The child's write copies: its own page; the parent's keeps one mapping. */
			KTEST_EXPECT_EQ(t, write_word(a, 0xbbbb), 0);
			KTEST_EXPECT_EQ(t, read_word(a), 0xbbbb);
			struct page *mine = page_at(child, a);
			KTEST_EXPECT(t, mine && mine != page);
			KTEST_EXPECT_EQ(t, page_mapcount(page), 1);
			KTEST_EXPECT_EQ(t, rss(child, MM_ANONPAGES), 1);
		}

		/* The parent's value stayed; its write reuses the page it had, without a copy. */
		KTEST_EXPECT_EQ(t, read_word(a), 0xaaaa);
		KTEST_EXPECT(t, !pte_write(pte_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, write_word(a, 0xcccc), 0);
		KTEST_EXPECT(t, page_at(s.mm(), a) == page);
		KTEST_EXPECT(t, pte_write(pte_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, read_word(a), 0xcccc);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 1);
		/* The child's exit drops its page; the parent's stays mapped once. */
		mmput(child);
		KTEST_EXPECT_EQ(t, page_mapcount(page), 1);
	});
}

/*
 * Reusing a page on a write fault resets its last-user record, which lives
 * in the page's flags word, while other processors may change flags of the
 * same page (its LRU bit when their add batch is drained, among others). A
 * thread on another processor flips one flag of the page and checks it
 * after every flip while this one makes the page read-only and writes it
 * again, thousands of times: no flip may be lost.
 */
struct flag_flipper {
	struct page *page;
	unsigned long flips, lost;
	bool stop;

	static int run(void *data)
	{
		struct flag_flipper *f = static_cast<struct flag_flipper *>(data);
		while (!READ_ONCE(f->stop)) {
			SetPageOwnerPriv1(f->page);
			if (!PageOwnerPriv1(f->page))
				f->lost++;
			ClearPageOwnerPriv1(f->page);
			if (PageOwnerPriv1(f->page))
				f->lost++;
			f->flips++;
		}
		return 0;
	}
};

void reuse_keeps_other_flags(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	without_leaks(t, [t]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		KTEST_EXPECT_EQ(t, write_word(a, 1), 0);
		struct page *page = page_at(s.mm(), a);
		KTEST_ASSERT(t, page);

		static struct flag_flipper f;
		f = { page, 0, 0, false };
		/* This thread on one processor, the flipper on another. */
		static struct cpumask allowed;
		cpumask_copy(&allowed, &current->cpus_allowed);
		const unsigned int here = raw_smp_processor_id();
		KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(here)) == 0);
		struct task_struct *p = kthread_create(flag_flipper::run, &f, "flag-flipper");
		KTEST_ASSERT(t, !IS_ERR(p));
		kthread_bind(p, cpumask_any_but(cpu_online_mask, here));
		wake_up_process(p);
		/* The flips must overlap the reuses: a loaded host may start the flipper late. */
		KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(f.flips) > 0; }));

		int reused = 0;
		for (int i = 0; i < 4000; i++) {
			if (sys_mprotect(a, PAGE_SIZE, PROT_READ) || sys_mprotect(a, PAGE_SIZE, PROT_READ | PROT_WRITE) ||
			    write_word(a, i) || page_at(s.mm(), a) != page)
				break;
			reused++;
		}
		WRITE_ONCE(f.stop, true);
		kthread_stop(p);
		set_cpus_allowed_ptr(current, &allowed);
		KTEST_EXPECT_EQ(t, reused, 4000);
		KTEST_EXPECT(t, f.flips > 0);
		KTEST_EXPECT_EQ(t, f.lost, 0);
	});
}

/*
 * Unmapping through the reverse map: every pte of a page shared by a parent
 * and its child becomes a swap entry; each space faults it back.
 */
void unmap_and_swap_in(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	without_leaks(t, [t]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		KTEST_EXPECT_EQ(t, write_word(a, 0x5151), 0);
		struct page *page = page_at(s.mm(), a);
		KTEST_ASSERT(t, page);

		/* Without a swap slot an anonymous page cannot be unmapped. */
		lock_page(page);
		KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)), SWAP_FAIL);
		KTEST_EXPECT_EQ(t, page_mapcount(page), 1);
		KTEST_EXPECT(t, pte_present(pte_at(s.mm(), a)));
		unlock_page(page);

		struct mm_struct *child = s.fork();
		KTEST_ASSERT(t, child);
		get_page(page);
		lock_page(page);
		KTEST_EXPECT_EQ(t, add_to_swap(page), 1);
		/* A recently used mapping is kept unless told otherwise. */
		KTEST_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), SWAP_FAIL);
		KTEST_EXPECT(t, page_mapped(page));
		KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)), SWAP_SUCCESS);
		unlock_page(page);

		/* Both ptes hold the page's swap entry now. */
		KTEST_EXPECT(t, !page_mapped(page));
		struct mm_struct *both[] = { s.mm(), child };
		for (struct mm_struct *mm : both) {
			pte_t pte = pte_at(mm, a);
			KTEST_EXPECT(t, !pte_present(pte) && !pte_none(pte));
			KTEST_EXPECT_EQ(t, pte_to_swp_entry(pte).val, page_private(page));
			KTEST_EXPECT_EQ(t, rss(mm, MM_SWAPENTS), 1);
			KTEST_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 0);
		}
		{
			/* The child faults the page back from the swap cache: the same page, the same data. */
			InSpace in(s.mm(), child);
			KTEST_EXPECT_EQ(t, read_word(a), 0x5151);
			KTEST_EXPECT(t, page_at(child, a) == page);
			KTEST_EXPECT_EQ(t, rss(child, MM_SWAPENTS), 0);
			KTEST_EXPECT(t, PageSwapCache(page));
		}
		mmput(child);
		put_page(page);

		/* The parent's write maps it back writable at once: it is the only user left. */
		KTEST_EXPECT(t, !pte_present(pte_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, write_word(a, 0x6262), 0);
		KTEST_EXPECT(t, page_at(s.mm(), a) == page);
		KTEST_EXPECT(t, pte_write(pte_at(s.mm(), a)));
		KTEST_EXPECT(t, !PageSwapCache(page));
		KTEST_EXPECT_EQ(t, read_word(a), 0x6262);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_SWAPENTS), 0);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 1);
	});
}

/* ---- file faults through an area's own operations ---- */

/* A fixture file of sixteen pages, each filled with its index; its areas map the first eight. */
struct FixtureFile {
	struct page *pages[16];
	int faults;
	int mapped_around;
};
FixtureFile fixture;

int fixture_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	if (vmf->pgoff >= ARRAY_SIZE(fixture.pages))
		return VM_FAULT_SIGBUS;
	fixture.faults++;
	vmf->page = fixture.pages[vmf->pgoff];
	get_page(vmf->page);
	return 0;
}

void fixture_map_pages(struct fault_env *fe, pgoff_t start_pgoff, pgoff_t end_pgoff)
{
	unsigned long address = fe->address;

	for (pgoff_t pgoff = start_pgoff; pgoff <= end_pgoff && pgoff < ARRAY_SIZE(fixture.pages); pgoff++) {
		struct page *page = fixture.pages[pgoff];
		if (fe->pte)
			fe->pte += (address - fe->address) >> PAGE_SHIFT;
		fe->address = address;
		get_page(page);
		if (alloc_set_pte(fe, nullptr, page))
			put_page(page);
		else
			fixture.mapped_around++;
		address += PAGE_SIZE;
	}
	fe->address = address - PAGE_SIZE;
}

const struct vm_operations_struct fixture_ops = { .fault = fixture_fault };
const struct vm_operations_struct fixture_around_ops = { .fault = fixture_fault, .map_pages = fixture_map_pages };

/* Maps the fixture file privately over a new anonymous area (the fixture is its backing). */
unsigned long map_fixture(Space &s, const struct vm_operations_struct *ops, unsigned long prot)
{
	unsigned long a = s.map(8, prot);
	if (!a)
		return 0;
	down_write(&s.mm()->mmap_sem);
	struct vm_area_struct *vma = find_vma(s.mm(), a);
	vma->vm_ops = ops;
	vma->vm_pgoff = 0;
	up_write(&s.mm()->mmap_sem);
	return a;
}

void file_faults(struct ktest *t)
{
	for (unsigned long i = 0; i < ARRAY_SIZE(fixture.pages); i++) {
		fixture.pages[i] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, fixture.pages[i]);
		memset(page_address(fixture.pages[i]), (int)i, PAGE_SIZE);
	}
	without_leaks(t, [t]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = map_fixture(s, &fixture_ops, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		fixture.faults = 0;

		/* A read maps the file's own page. */
		KTEST_EXPECT_EQ(t, read_word(a + 3 * PAGE_SIZE) & 0xff, 3);
		KTEST_EXPECT(t, page_at(s.mm(), a + 3 * PAGE_SIZE) == fixture.pages[3]);
		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[3]), 1);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 1);
		/* A private write copies: the file page is untouched, the counters move. */
		KTEST_EXPECT_EQ(t, write_word(a + 3 * PAGE_SIZE, 0x77), 0);
		KTEST_EXPECT(t, page_at(s.mm(), a + 3 * PAGE_SIZE) != fixture.pages[3]);
		KTEST_EXPECT_EQ(t, *(unsigned long *)page_address(fixture.pages[3]), 0x0303030303030303UL);
		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[3]), 0);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 0);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 1);
		/* A first write copies directly. */
		KTEST_EXPECT_EQ(t, write_word(a + 5 * PAGE_SIZE + 8, 0x99), 0);
		KTEST_EXPECT_EQ(t, read_word(a + 5 * PAGE_SIZE) & 0xff, 5);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 2);
		KTEST_EXPECT_EQ(t, fixture.faults, 2);

		/*
		 * Fault-around maps the window's other pages in one pass, never
		 * past the area's end (the file goes on) nor its pte table's.
		 */
		unsigned long b = map_fixture(s, &fixture_around_ops, PROT_READ);
		KTEST_ASSERT(t, b);
		fixture.faults = fixture.mapped_around = 0;
		unsigned long in_table = 512 - ((b >> PAGE_SHIFT) & 511);
		KTEST_EXPECT_EQ(t, read_word(b) & 0xff, 0);
		KTEST_EXPECT_EQ(t, fixture.mapped_around, in_table < 8 ? in_table : 8);
		KTEST_EXPECT_EQ(t, read_word(b + 7 * PAGE_SIZE) & 0xff, 7);
		KTEST_EXPECT_EQ(t, fixture.mapped_around, 8);
		KTEST_EXPECT_EQ(t, fixture.faults, 0);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 8);
		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[8]), 0);

		/* With a one-page window nothing is mapped around. */
		unsigned long saved = fault_around_bytes;
		fault_around_bytes = PAGE_SIZE;
		unsigned long c = map_fixture(s, &fixture_around_ops, PROT_READ);
		KTEST_ASSERT(t, c);
		fixture.faults = fixture.mapped_around = 0;
		KTEST_EXPECT_EQ(t, read_word(c + 3 * PAGE_SIZE) & 0xff, 3);
		fault_around_bytes = saved;
		KTEST_EXPECT_EQ(t, fixture.mapped_around, 0);
		KTEST_EXPECT_EQ(t, fixture.faults, 1);

		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[7]), 1);
		/* Page 3 is in the second area and the third. */
		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[3]), 2);
	});
	for (unsigned long i = 0; i < ARRAY_SIZE(fixture.pages); i++) {
		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[i]), 0);
		KTEST_EXPECT_EQ(t, page_count(fixture.pages[i]), 1);
		__free_page(fixture.pages[i]);
	}
}

/*
 * A shared file of one page with its own mapping: write notice through
 * page_mkwrite, write-protection for writeback through the reverse map of
 * the file, and unmapping of a file page.
 */
struct SharedFile {
	struct address_space mapping = {};
	struct file_operations fops = {};
	struct file file = {};
	struct vm_operations_struct ops = {};
	struct page *page = nullptr;
	int mkwrites = 0;
	/* What the write notice answers, and whether it finds the page truncated first. */
	int mkwrite_ret = 0;
	bool mkwrite_truncates = false;

	static SharedFile *of(struct vm_area_struct *vma) { return static_cast<SharedFile *>(vma->vm_file->private_data); }
	static int do_mmap_op(struct file *f, struct vm_area_struct *vma)
	{
		vma->vm_ops = &static_cast<SharedFile *>(f->private_data)->ops;
		return 0;
	}
	static int fault(struct vm_area_struct *vma, struct vm_fault *vmf)
	{
		if (vmf->pgoff)
			return VM_FAULT_SIGBUS;
		get_page(of(vma)->page);
		vmf->page = of(vma)->page;
		return 0;
	}
	static int page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
	{
		of(vma)->mkwrites++;
		if (of(vma)->mkwrite_truncates)
			vmf->page->mapping = nullptr;
		return of(vma)->mkwrite_ret;
	}

	SharedFile()
	{
		/* Its page is in no page tree: dirtying it only sets the flag. */
		static constexpr struct address_space_operations aops = {
			.set_page_dirty = __set_page_dirty_no_writeback,
		};
		init_rwsem(&mapping.i_mmap_rwsem);
		mapping.a_ops = &aops;
		fops.mmap = do_mmap_op;
		ops.fault = fault;
		ops.page_mkwrite = page_mkwrite;
		file.f_op = &fops;
		file.f_path.mnt = ktest_mm::plain_mount();
		file.f_mode = FMODE_READ | FMODE_WRITE;
		file.f_mapping = &mapping;
		file.private_data = this;
		atomic_long_set(&file.f_count, 1);
		page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (page) {
			/* Page 0 of the file. */
			page->mapping = &mapping;
			page->index = 0;
		}
	}
	~SharedFile()
	{
		if (page) {
			page->mapping = nullptr;
			put_page(page);
		}
	}
};

void shared_file_faults(struct ktest *t)
{
	SharedFile f;
	KTEST_ASSERT(t, f.page);
	without_leaks(t, [t, &f]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = vm_mmap(&f.file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		unsigned long b = vm_mmap(&f.file, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
		KTEST_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(b));
		f.mkwrites = 0;
		ClearPageDirty(f.page);
		memset(page_address(f.page), 0, PAGE_SIZE);

		/* A read maps the file's page without write permission: the file wants notice of writes. */
		KTEST_EXPECT_EQ(t, read_word(a), 0);
		KTEST_EXPECT(t, page_at(s.mm(), a) == f.page && !pte_write(pte_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 1);
		/* The write tells the file, then writes in place: no copy, the page dirty. */
		KTEST_EXPECT_EQ(t, write_word(a, 0x5eed), 0);
		KTEST_EXPECT_EQ(t, f.mkwrites, 1);
		KTEST_EXPECT(t, page_at(s.mm(), a) == f.page && pte_write(pte_at(s.mm(), a)));
		KTEST_EXPECT(t, PageDirty(f.page));
		KTEST_EXPECT_EQ(t, read_word(b), 0x5eed);
		KTEST_EXPECT_EQ(t, page_mapcount(f.page), 2);

		/* Both mappings are found through the file; writeback's clean write-protects the writable one. */
		unsigned long vm_flags;
		KTEST_EXPECT(t, page_referenced(f.page, 0, nullptr, &vm_flags) >= 1);
		KTEST_EXPECT(t, vm_flags & VM_SHARED);
		lock_page(f.page);
		KTEST_EXPECT_EQ(t, page_mkclean(f.page), 1);
		unlock_page(f.page);
		pte_t pte = pte_at(s.mm(), a);
		KTEST_EXPECT(t, pte_present(pte) && !pte_write(pte) && !pte_dirty(pte));
		/* The next write gives notice again. */
		KTEST_EXPECT_EQ(t, write_word(a + 8, 1), 0);
		KTEST_EXPECT_EQ(t, f.mkwrites, 2);

		/* Unmapping a file page leaves nothing in its place; the next access faults it in again. */
		lock_page(f.page);
		KTEST_EXPECT_EQ(t, try_to_unmap(f.page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)), SWAP_SUCCESS);
		unlock_page(f.page);
		KTEST_EXPECT(t, pte_none(pte_at(s.mm(), a)) && pte_none(pte_at(s.mm(), b)));
		KTEST_EXPECT_EQ(t, page_mapcount(f.page), 0);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 0);
		KTEST_EXPECT_EQ(t, read_word(b), 0x5eed);
		KTEST_EXPECT_EQ(t, page_mapcount(f.page), 1);
		KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, vm_munmap(b, PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, page_mapcount(f.page), 0);
	});
	KTEST_EXPECT_EQ(t, page_count(f.page), 1);
}

/*
 * A shared write fault whose write notice fails, or finds the page
 * truncated (saying so, or leaving the fault to see it), maps nothing and
 * gives the page back unlocked with the fault's reference dropped.
 */
void shared_write_notice_refused(struct ktest *t)
{
	SharedFile f;
	KTEST_ASSERT(t, f.page);
	static const struct {
		int mkwrite_ret;
		bool truncates;
		int want;
	} cases[] = {
		{ VM_FAULT_SIGBUS, false, VM_FAULT_SIGBUS },
		{ VM_FAULT_OOM, false, VM_FAULT_OOM },
		{ VM_FAULT_NOPAGE, true, VM_FAULT_NOPAGE },
		{ 0, true, 0 },
	};
	without_leaks(t, [t, &f]() {
		for (const auto &c : cases) {
			Space s;
			KTEST_ASSERT(t, s.ok());
			unsigned long a = vm_mmap(&f.file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
			KTEST_ASSERT(t, !IS_ERR_VALUE(a));
			f.mkwrite_ret = c.mkwrite_ret;
			f.mkwrite_truncates = c.truncates;
			f.mkwrites = 0;

			struct vm_area_struct *vma = s.vma(a);
			down_read(&s.mm()->mmap_sem);
			int ret = handle_mm_fault(vma, a, FAULT_FLAG_WRITE);
			up_read(&s.mm()->mmap_sem);
			f.page->mapping = &f.mapping;
			f.mkwrite_ret = 0;
			f.mkwrite_truncates = false;

			KTEST_EXPECT_EQ(t, ret, c.want);
			KTEST_EXPECT_EQ(t, f.mkwrites, 1);
			KTEST_EXPECT(t, pte_none(pte_at(s.mm(), a)));
			KTEST_EXPECT(t, !PageLocked(f.page));
			KTEST_EXPECT_EQ(t, page_mapcount(f.page), 0);
			KTEST_EXPECT_EQ(t, page_count(f.page), 1);
			KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 0);
			KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
		}
	});
}

/* "fault_around_bytes": one page at least, one pte table of pages at most, powers of two. */
void fault_around_setting(struct ktest *t)
{
	const struct {
		u64 val;
		int ret;
		unsigned long stored;
	} cases[] = {
		{ 5000, 0, 4096 }, { 0, 0, 4096 }, { 3000000, -EINVAL, 4096 },
		{ 3 * 8192, 0, 16384 }, { 2097152, 0, 2097152 }, { 2101248, -EINVAL, 2097152 },
	};
	unsigned long saved = fault_around_bytes;
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, fault_around_bytes_store(c.val), c.ret);
		KTEST_EXPECT_EQ(t, fault_around_bytes, c.stored);
	}
	fault_around_bytes = saved;
}

/* ---- the pte tables a fault links, told to the paravirtual layer ---- */

struct TableNotes {
	atomic_t calls;
	unsigned long pfns[64];
};
TableNotes table_notes;

void recording_alloc_pte(struct mm_struct *mm, unsigned long pfn)
{
	int i = atomic_inc_return(&table_notes.calls) - 1;
	if (i < (int)ARRAY_SIZE(table_notes.pfns))
		WRITE_ONCE(table_notes.pfns[i], pfn);
}

bool table_announced(unsigned long pfn)
{
	int n = min(atomic_read(&table_notes.calls), (int)ARRAY_SIZE(table_notes.pfns));
	for (int i = 0; i < n; i++) {
		if (READ_ONCE(table_notes.pfns[i]) == pfn)
			return true;
	}
	return false;
}

/*
 * Every pte table a fault links under an empty middle-level entry is
 * announced first (a hypervisor must know it before it holds entries),
 * whichever path allocated it: the anonymous fault, a file fault, or the
 * table fault-around allocates ahead.
 */
void new_pte_tables_announced(struct ktest *t)
{
	for (unsigned long i = 0; i < ARRAY_SIZE(fixture.pages); i++) {
		fixture.pages[i] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, fixture.pages[i]);
		memset(page_address(fixture.pages[i]), (int)i, PAGE_SIZE);
	}
	without_leaks(t, [t]() {
		static const struct {
			const struct vm_operations_struct *ops;
			bool write;
		} cases[] = {
			{ nullptr, false },
			{ nullptr, true },
			{ &fixture_ops, false },
			{ &fixture_ops, true },
			{ &fixture_around_ops, false },
		};
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long base = 0x60000000UL;
		for (const auto &c : cases) {
			/* An area of its own pte table: the middle-level entry above it is empty. */
			unsigned long a = s.map_at(base, 8, PROT_READ | PROT_WRITE);
			base += PMD_SIZE;
			KTEST_ASSERT(t, a);
			down_write(&s.mm()->mmap_sem);
			struct vm_area_struct *vma = find_vma(s.mm(), a);
			vma->vm_ops = c.ops;
			vma->vm_pgoff = 0;
			up_write(&s.mm()->mmap_sem);
			KTEST_EXPECT(t, !mm_find_pmd(s.mm(), a));

			auto saved = pv_mmu_ops.alloc_pte;
			atomic_set(&table_notes.calls, 0);
			pv_mmu_ops.alloc_pte = recording_alloc_pte;
			long got = c.write ? write_word(a + 2 * PAGE_SIZE, 5) : read_word(a + 2 * PAGE_SIZE);
			pv_mmu_ops.alloc_pte = saved;

			KTEST_EXPECT_EQ(t, got, c.write || !c.ops ? 0 : 0x0202020202020202L);
			pmd_t *pmd = mm_find_pmd(s.mm(), a);
			KTEST_ASSERT(t, pmd);
			KTEST_EXPECT(t, table_announced(pmd_pfn(*pmd)));
		}
	});
	for (unsigned long i = 0; i < ARRAY_SIZE(fixture.pages); i++) {
		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[i]), 0);
		KTEST_EXPECT_EQ(t, page_count(fixture.pages[i]), 1);
		__free_page(fixture.pages[i]);
	}
}

/*
 * Two threads of one space fault at the same moment on two pages under the
 * same empty middle-level entry: one pte table is linked (the other
 * thread's is freed), and each page is mapped once.
 */
struct TableRace {
	struct mm_struct *mm;
	unsigned long base;
	unsigned long page;
	bool write;
	atomic_t *arrived;
	long bad;
	struct completion done;
};
constexpr int kTableRaceRounds = 48;

int table_race_thread(void *arg)
{
	auto *r = static_cast<TableRace *>(arg);

	use_mm(r->mm);
	for (int i = 0; i < kTableRaceRounds; i++) {
		/* Both threads at the start line, then the faults. */
		atomic_inc(&r->arrived[i]);
		ktest_threads::yield_until([&] { return atomic_read(&r->arrived[i]) == 2; }, 30000000000ULL);
		unsigned long a = r->base + i * PMD_SIZE + r->page * PAGE_SIZE;
		if (r->write)
			r->bad += write_word(a, r->page) != 0;
		else
			r->bad += (read_word(a) & 0xff) != (long)r->page;
	}
	unuse_mm(r->mm);
	complete(&r->done);
	return 0;
}

void racing_faults_link_one_table(struct ktest *t)
{
	for (unsigned long i = 0; i < ARRAY_SIZE(fixture.pages); i++) {
		fixture.pages[i] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, fixture.pages[i]);
		memset(page_address(fixture.pages[i]), (int)i, PAGE_SIZE);
	}
	static const struct {
		const struct vm_operations_struct *ops;
		bool write;
	} cases[] = {
		{ nullptr, true },               /* anonymous: __pte_alloc */
		{ &fixture_around_ops, false },  /* fault-around's table allocated ahead */
	};
	for (const auto &c : cases) {
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long base = 0x80000000UL;
		for (int i = 0; i < kTableRaceRounds; i++) {
			unsigned long a = s.map_at(base + i * PMD_SIZE, 8, PROT_READ | PROT_WRITE);
			KTEST_ASSERT(t, a);
			down_write(&s.mm()->mmap_sem);
			struct vm_area_struct *vma = find_vma(s.mm(), a);
			vma->vm_ops = c.ops;
			vma->vm_pgoff = 0;
			up_write(&s.mm()->mmap_sem);
		}
		long tables = atomic_long_read(&s.mm()->nr_ptes);

		static atomic_t arrived[kTableRaceRounds];
		for (auto &v : arrived)
			atomic_set(&v, 0);
		TableRace r[2] = { { s.mm(), base, 1, c.write, arrived, 0, {} },
				   { s.mm(), base, 6, c.write, arrived, 0, {} } };
		int cpu = ktest_threads::other_online_cpu();
		for (auto &one : r) {
			init_completion(&one.done);
			struct task_struct *k = kthread_create(table_race_thread, &one, "mm_table_race");
			KTEST_ASSERT(t, !IS_ERR(k));
			if (cpu >= 0 && &one == &r[1])
				kthread_bind(k, cpu);
			wake_up_process(k);
		}
		for (auto &one : r) {
			wait_for_completion(&one.done);
			KTEST_EXPECT_EQ(t, one.bad, 0);
		}

		KTEST_EXPECT_EQ(t, atomic_long_read(&s.mm()->nr_ptes) - tables, (long)kTableRaceRounds);
		if (c.write) {
			KTEST_EXPECT_EQ(t, rss(s.mm(), MM_ANONPAGES), 2L * kTableRaceRounds);
		} else {
			/* The whole area is mapped around, once per round. */
			KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 8L * kTableRaceRounds);
			for (unsigned long i = 0; i < 8; i++)
				KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[i]), kTableRaceRounds);
		}
	}
	for (unsigned long i = 0; i < ARRAY_SIZE(fixture.pages); i++) {
		KTEST_EXPECT_EQ(t, page_mapcount(fixture.pages[i]), 0);
		KTEST_EXPECT_EQ(t, page_count(fixture.pages[i]), 1);
		__free_page(fixture.pages[i]);
	}
}

/* ---- inserting pages and frames, and remote access ---- */

void insert_and_remote(struct ktest *t)
{
	struct page *kpage = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, kpage);
	memset(page_address(kpage), 0x5a, PAGE_SIZE);
	without_leaks(t, [t, kpage]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(2, PROT_READ, MAP_SHARED | MAP_ANONYMOUS);
		KTEST_ASSERT(t, a);
		down_write(&s.mm()->mmap_sem);
		struct vm_area_struct *vma = find_vma(s.mm(), a);
		KTEST_EXPECT_EQ(t, vm_insert_page(vma, a, kpage), 0);
		KTEST_EXPECT_EQ(t, vm_insert_page(vma, a, kpage), -EBUSY);
		KTEST_EXPECT_EQ(t, vm_insert_page(vma, a + 2 * PAGE_SIZE, kpage), -EFAULT);
		KTEST_EXPECT(t, vma->vm_flags & VM_MIXEDMAP);
		up_write(&s.mm()->mmap_sem);
		KTEST_EXPECT_EQ(t, read_word(a), 0x5a5a5a5a5a5a5a5aL);
		KTEST_EXPECT_EQ(t, page_mapcount(kpage), 1);
		KTEST_EXPECT_EQ(t, rss(s.mm(), MM_FILEPAGES), 1);

		/* A private writable area is remapped only whole; then vm_pgoff names the frame. */
		unsigned long p = s.map(2, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, p);
		down_write(&s.mm()->mmap_sem);
		vma = find_vma(s.mm(), p);
		KTEST_EXPECT_EQ(t, remap_pfn_range(vma, p, page_to_pfn(kpage), PAGE_SIZE, vma->vm_page_prot), -EINVAL);
		KTEST_EXPECT(t, !(vma->vm_flags & VM_PFNMAP));
		KTEST_EXPECT_EQ(t, remap_pfn_range(vma, p, page_to_pfn(kpage) - 1, 2 * PAGE_SIZE, vma->vm_page_prot), 0);
		KTEST_EXPECT_EQ(t, vma->vm_pgoff, page_to_pfn(kpage) - 1);
		unsigned long pfn = 0;
		KTEST_EXPECT_EQ(t, follow_pfn(vma, p + PAGE_SIZE, &pfn), 0);
		KTEST_EXPECT_EQ(t, pfn, page_to_pfn(kpage));
		up_write(&s.mm()->mmap_sem);
		KTEST_EXPECT(t, pte_special(pte_at(s.mm(), p + PAGE_SIZE)));
		KTEST_EXPECT_EQ(t, read_word(p + PAGE_SIZE + 8), 0x5a5a5a5a5a5a5a5aL);
		/* Special entries are not counted and not in the reverse map. */
		KTEST_EXPECT_EQ(t, page_mapcount(kpage), 1);

		/* A driver's fault handler inserts single frames into its pfn-mapped area. */
		unsigned long q = s.map(2, PROT_READ, MAP_SHARED | MAP_ANONYMOUS);
		KTEST_ASSERT(t, q);
		down_write(&s.mm()->mmap_sem);
		vma = find_vma(s.mm(), q);
		vma->vm_flags |= VM_PFNMAP | VM_IO;
		KTEST_EXPECT_EQ(t, vm_insert_pfn(vma, q + PAGE_SIZE, page_to_pfn(kpage)), 0);
		KTEST_EXPECT_EQ(t, vm_insert_pfn(vma, q + PAGE_SIZE, page_to_pfn(kpage)), -EBUSY);
		KTEST_EXPECT_EQ(t, vm_insert_pfn(vma, q + 2 * PAGE_SIZE, page_to_pfn(kpage)), -EFAULT);
		up_write(&s.mm()->mmap_sem);
		KTEST_EXPECT(t, pte_special(pte_at(s.mm(), q + PAGE_SIZE)));
		KTEST_EXPECT_EQ(t, read_word(q + PAGE_SIZE), 0x5a5a5a5a5a5a5a5aL);

		/* A callback over every pte of a range, tables made on the way; its first error ends the walk. */
		struct walk {
			int seen, fail_at;
			static int fn(pte_t *pte, pgtable_t token, unsigned long addr, void *data)
			{
				struct walk *w = static_cast<struct walk *>(data);
				return ++w->seen == w->fail_at ? -EIO : 0;
			}
		} w = { 0, 0 };
		unsigned long z = s.map(3, PROT_READ);
		KTEST_ASSERT(t, z);
		KTEST_EXPECT(t, !mm_find_pmd(s.mm(), z) || pte_none(pte_at(s.mm(), z)));
		KTEST_EXPECT_EQ(t, apply_to_page_range(s.mm(), z, 3 * PAGE_SIZE, walk::fn, &w), 0);
		KTEST_EXPECT_EQ(t, w.seen, 3);
		KTEST_EXPECT(t, mm_find_pmd(s.mm(), z));
		w = { 0, 2 };
		KTEST_EXPECT_EQ(t, apply_to_page_range(s.mm(), z, 3 * PAGE_SIZE, walk::fn, &w), -EIO);
		KTEST_EXPECT_EQ(t, w.seen, 2);

		/* Remote access stops where the mapping does: the bytes of the first page only. */
		unsigned long r = s.map(2, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, r);
		KTEST_EXPECT_EQ(t, write_word(r + PAGE_SIZE - 8, 0x1122334455667788UL), 0);
		KTEST_EXPECT_EQ(t, vm_munmap(r + PAGE_SIZE, PAGE_SIZE), 0);
		static u8 buf[2 * 4096];
		KTEST_EXPECT_EQ(t, access_remote_vm(s.mm(), r + PAGE_SIZE - 16, buf, 64, 0), 16);
		KTEST_EXPECT_EQ(t, *(unsigned long *)(buf + 8), 0x1122334455667788UL);
		unsigned long word = 0x99;
		KTEST_EXPECT_EQ(t, access_remote_vm(s.mm(), r + 8, &word, 8, 0x01 /* write */), 8);
		KTEST_EXPECT_EQ(t, read_word(r + 8), 0x99);
	});
	KTEST_EXPECT_EQ(t, page_mapcount(kpage), 0);
	KTEST_EXPECT_EQ(t, page_count(kpage), 1);
	__free_page(kpage);
}

const struct vm_operations_struct io_access_ops = { .access = generic_access_phys };

/* Eight bytes of a frame that is not RAM, at off (zeros when it cannot be mapped). */
void read_frame(unsigned long pfn, unsigned long off, u8 *out)
{
	u8 *m = static_cast<u8 *>(ioremap(pfn << PAGE_SHIFT, PAGE_SIZE));
	for (int i = 0; i < 8; i++)
		out[i] = m ? readb(m + off + i) : 0;
	if (m)
		iounmap(m);
}

/*
 * Remote access to an I/O mapping goes through the area's access operation
 * page by page: a transfer across a page boundary reads the frame the next
 * page maps, never the frame physically after the first one.
 */
void remote_access_of_io_mapping_follows_each_page(struct ktest *t)
{
	/* Frames of the BIOS area (reserved, never RAM): the first, and one not after it with other bytes. */
	const unsigned long first = 0xf1;
	u8 want[16], after[8];
	read_frame(first, PAGE_SIZE - 8, want);
	read_frame(first + 1, 0, after);
	unsigned long second = 0;
	for (unsigned long pfn = first + 3; pfn < 0x100 && !second; pfn++) {
		read_frame(pfn, 0, want + 8);
		if (memcmp(want + 8, after, 8))
			second = pfn;
	}
	KTEST_ASSERT(t, second);

	Space s;
	KTEST_ASSERT(t, s.ok());
	unsigned long q = s.map(3, PROT_READ, MAP_SHARED | MAP_ANONYMOUS);
	KTEST_ASSERT(t, q);
	down_write(&s.mm()->mmap_sem);
	struct vm_area_struct *vma = find_vma(s.mm(), q);
	vma->vm_flags |= VM_PFNMAP | VM_IO;
	vma->vm_ops = &io_access_ops;
	KTEST_EXPECT_EQ(t, vm_insert_pfn(vma, q, first), 0);
	KTEST_EXPECT_EQ(t, vm_insert_pfn(vma, q + PAGE_SIZE, second), 0);
	up_write(&s.mm()->mmap_sem);

	u8 got[16];
	memset(got, 0, sizeof(got));
	KTEST_EXPECT_EQ(t, access_remote_vm(s.mm(), q + PAGE_SIZE - 8, got, 16, 0), 16);
	KTEST_EXPECT(t, !memcmp(got, want, 16));
	/* The third page maps nothing: the bytes of the second only. */
	u8 tail[8];
	read_frame(second, PAGE_SIZE - 8, tail);
	KTEST_EXPECT_EQ(t, access_remote_vm(s.mm(), q + 2 * PAGE_SIZE - 8, got, 16, 0), 8);
	KTEST_EXPECT(t, !memcmp(got, tail, 8));
}

/*
 * The fault report's "in <file>[start+length]": the last component of the
 * mapped file's path; nothing for an anonymous area or an address in no area.
 */
void fault_report_names_the_file(struct ktest *t)
{
	static const char path[] = "/ktest_vma_name";
	struct file *f = filp_open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
		unsigned long anon = s.map(1, PROT_READ);
		KTEST_ASSERT(t, !IS_ERR_VALUE(a) && anon);
		char want[64];
		snprintf(want, sizeof(want), "vma-report:ktest_vma_name[%lx+%lx]", a, 2 * PAGE_SIZE);
		static const struct {
			const char *name;
			long offset; /* from a; LONG_MIN: inside the anonymous area */
			bool named;
		} cases[] = {
			{ "inside the file's area", 0x123, true },
			{ "its last byte", (long)(2 * PAGE_SIZE - 1), true },
			{ "an anonymous area", LONG_MIN, false },
		};
		for (const auto &c : cases) {
			static char text[2048], dict[64];
			u64 seq = ktest_log::seq_now();
			print_vma_addr("vma-report:", c.offset == LONG_MIN ? anon + 8 : a + (unsigned long)c.offset);
			printk(KERN_CONT "\n");
			ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
			KTEST_CASE_EQ(t, c.name, strstr(text, want) != nullptr, c.named);
			KTEST_CASE_EQ(t, c.name, strstr(text, "vma-report:?") != nullptr, false);
		}
		/* An address below the file's area but in no area is not reported as the file's. */
		KTEST_EXPECT_EQ(t, vm_munmap(anon, PAGE_SIZE), 0);
		if (anon < a) {
			static char text[2048], dict[64];
			u64 seq = ktest_log::seq_now();
			print_vma_addr("vma-report:", anon + 8);
			printk(KERN_CONT "\n");
			ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
			KTEST_EXPECT(t, !strstr(text, "ktest_vma_name"));
		}
	}
	filp_close(f, nullptr);
	ktest_user::KernelAccess ka;
	KTEST_EXPECT_EQ(t, do_unlinkat(AT_FDCWD, path), 0);
}

/* The running task's cached delta of one counter, and the address space's own total without a fold. */
int cached(int member)
{
	return current->rss_stat.count[member];
}

long raw_rss(struct mm_struct *mm, int member)
{
	return atomic_long_read(&mm->rss_stat.count[member]);
}

struct rss_thread {
	unsigned long addr;
	unsigned long pages;
	int err;
	int cached_at_start;
	int cached_before_exit;
};

/* A thread of the borrowed space: writes its pages, then exits. */
int rss_thread_fn(void *arg)
{
	auto *c = static_cast<struct rss_thread *>(arg);

	c->cached_at_start = cached(MM_ANONPAGES);
	for (unsigned long i = 0; i < c->pages; i++)
		c->err |= write_word(c->addr + i * PAGE_SIZE, i + 1);
	c->cached_before_exit = cached(MM_ANONPAGES);
	do_exit(0);
}

/*
 * The task's own faults count in its cache, folded into the address space
 * at the 66th fault since the last fold, at unmapping and at exit; faults
 * in another address space go straight to its counters.
 */
void rss_cache(struct ktest *t)
{
	without_leaks(t, [t]() {
		Space s;
		KTEST_ASSERT(t, s.ok());
		struct mm_struct *mm = s.mm();
		const unsigned long a = s.map(80, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		/* Start from an empty cache and no faults since a fold. */
		sync_mm_rss(mm);
		KTEST_EXPECT_EQ(t, current->rss_stat.events, 0);

		int err = 0;
		for (unsigned long i = 0; i < 65; i++)
			err |= write_word(a + i * PAGE_SIZE, i);
		KTEST_EXPECT_EQ(t, err, 0);
		KTEST_EXPECT_EQ(t, raw_rss(mm, MM_ANONPAGES), 0);
		KTEST_EXPECT_EQ(t, cached(MM_ANONPAGES), 65);
		KTEST_EXPECT_EQ(t, current->rss_stat.events, 65);

		/* The 66th fault folds what came before it; its own page stays cached. */
		KTEST_EXPECT_EQ(t, write_word(a + 65 * PAGE_SIZE, 65), 0);
		KTEST_EXPECT_EQ(t, raw_rss(mm, MM_ANONPAGES), 65);
		KTEST_EXPECT_EQ(t, cached(MM_ANONPAGES), 1);
		KTEST_EXPECT_EQ(t, current->rss_stat.events, 0);

		/* Unmapping folds the cache before it takes its pages off. */
		KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, cached(MM_ANONPAGES), 0);
		KTEST_EXPECT_EQ(t, raw_rss(mm, MM_ANONPAGES), 65);

		/* A fault on behalf of another address space counts there at once, not in this task's cache. */
		struct mm_struct *other = s.fork();
		KTEST_ASSERT(t, other);
		KTEST_EXPECT_EQ(t, raw_rss(other, MM_ANONPAGES), 65);
		unsigned long word = 0x77;
		KTEST_EXPECT_EQ(t, access_remote_vm(other, a + 70 * PAGE_SIZE, &word, 8, 0x01 /* write */), 8);
		KTEST_EXPECT_EQ(t, raw_rss(other, MM_ANONPAGES), 66);
		KTEST_EXPECT_EQ(t, cached(MM_ANONPAGES), 0);
		KTEST_EXPECT_EQ(t, raw_rss(mm, MM_ANONPAGES), 65);
		mmput(other);

		/* A thread of the space starts with an empty cache of its own and folds it at its exit. */
		KTEST_EXPECT_EQ(t, write_word(a + 66 * PAGE_SIZE, 66), 0);
		KTEST_EXPECT_EQ(t, cached(MM_ANONPAGES), 1);
		struct rss_thread c = {};
		c.addr = a + 72 * PAGE_SIZE;
		c.pages = 5;
		pid_t tid = kernel_thread(rss_thread_fn, &c, CLONE_VM | SIGCHLD);
		KTEST_ASSERT(t, tid > 0);
		int status = -1;
		{
			ktest_child::KernelAccess ka;
			KTEST_EXPECT_EQ(t, kernel_wait4(tid, &status, 0, nullptr), tid);
		}
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT_EQ(t, c.err, 0);
		KTEST_EXPECT_EQ(t, c.cached_at_start, 0);
		KTEST_EXPECT_EQ(t, c.cached_before_exit, 5);
		KTEST_EXPECT_EQ(t, raw_rss(mm, MM_ANONPAGES), 70);
		/* This task's own delta is still its own until it folds. */
		KTEST_EXPECT_EQ(t, cached(MM_ANONPAGES), 1);
		sync_mm_rss(mm);
		KTEST_EXPECT_EQ(t, raw_rss(mm, MM_ANONPAGES), 71);
		KTEST_EXPECT_EQ(t, cached(MM_ANONPAGES), 0);
	});
}

/* The anon_vmas an area's pages may be found through (its chain's length). */
unsigned long chain_length(struct mm_struct *mm, unsigned long addr)
{
	unsigned long n = 0;
	struct anon_vma_chain *avc;

	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma)
		list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
			n++;
	up_read(&mm->mmap_sem);
	return n;
}

/*
 * A process that forks and exits, generation after generation (a daemon
 * that restarts itself), writing one page in each: the area's chain of
 * anon_vmas stays short, because a child adopts an ancestor's anon_vma that
 * no area and at most one child use any more, instead of adding one more
 * per generation. Pages written in the first and in an earlier generation
 * are still found through the reverse map in the last one, and nothing is
 * left behind when it goes.
 */
void fork_chain_stays_short(struct ktest *t)
{
	without_leaks(t, [t]() {
		constexpr int GENERATIONS = 12;
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(2, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, a);
		KTEST_EXPECT_EQ(t, write_word(a, 0x5a5a), 0);
		struct page *first = page_at(s.mm(), a);
		KTEST_ASSERT(t, first);
		struct mm_struct *cur = s.fork();
		KTEST_ASSERT(t, cur);
		/* The first generation is gone (its area is): only its children map the page. */
		KTEST_EXPECT_EQ(t, vm_munmap(a, 2 * PAGE_SIZE), 0);

		unsigned long longest = 0;
		for (int gen = 1; gen < GENERATIONS && cur; gen++) {
			struct mm_struct *next;
			{
				InSpace in(s.mm(), cur);
				KTEST_EXPECT_EQ(t, write_word(a + PAGE_SIZE, gen), 0);
				next = dup_mm(current);
			}
			KTEST_EXPECT(t, next);
			mmput(cur);
			cur = next;
			if (cur)
				longest = max(longest, chain_length(cur, a));
		}
		KTEST_ASSERT(t, cur);
		/* Without adoption the chain grows by one a generation. */
		KTEST_EXPECT(t, longest >= 2 && longest <= 3);

		struct page *last = page_at(cur, a + PAGE_SIZE);
		KTEST_EXPECT(t, page_at(cur, a) == first && last && last != first);
		KTEST_EXPECT_EQ(t, page_mapcount(first), 1);
		KTEST_EXPECT_EQ(t, page_mapcount(last), 1);
		{
			InSpace in(s.mm(), cur);
			KTEST_EXPECT_EQ(t, read_word(a), 0x5a5a);
			KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE), GENERATIONS - 1);
		}
		/* Both pages are found in the last generation's area (the reads left them young). */
		struct page *both[] = { first, last };
		for (struct page *page : both) {
			unsigned long vm_flags;
			KTEST_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &vm_flags), 1);
			KTEST_EXPECT(t, vm_flags & VM_WRITE);
		}
		mmput(cur);
	});
}

/* Writes ever larger numbers to one word of a space until told to stop. */
struct WordWriter {
	struct mm_struct *mm;
	unsigned long addr;
	unsigned long written;
	bool stop;
};

int word_writer(void *arg)
{
	WordWriter *w = (WordWriter *)arg;

	use_mm(w->mm);
	for (unsigned long n = 1; !READ_ONCE(w->stop); n++) {
		if (write_word(w->addr, n))
			break;
		WRITE_ONCE(w->written, n);
	}
	unuse_mm(w->mm);
	return ktest_threads::park_until_stopped();
}

/*
 * Reclaim's unmapping with a batched flush: in a space only this processor
 * runs, the entry is flushed at once and nothing is owed; with a thread of
 * the space writing on another processor, that processor is owed a flush
 * (a dirty entry among them), the space is marked, and the flush before
 * the page may be written stops the writer at its next write.
 */
void batched_unmap_flush(struct ktest *t)
{
	const int other = ktest_threads::other_online_cpu();
	struct cpumask saved;
	cpumask_copy(&saved, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		unsigned long a = s.map(1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
		KTEST_ASSERT(t, a);
		KTEST_ASSERT(t, write_word(a, 1) == 0);
		struct page *page = page_at(s.mm(), a);
		KTEST_ASSERT(t, page);
		const enum ttu_flags flags = (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS | TTU_BATCH_FLUSH);
		struct tlbflush_unmap_batch *ubc = &current->tlb_ubc;

		KTEST_EXPECT(t, cpumask_weight(mm_cpumask(s.mm())) == 1);
		lock_page(page);
		KTEST_EXPECT_EQ(t, try_to_unmap(page, flags), SWAP_SUCCESS);
		unlock_page(page);
		KTEST_EXPECT(t, !ubc->flush_required && !READ_ONCE(s.mm()->tlb_flush_batched));
		KTEST_EXPECT(t, pte_none(pte_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, read_word(a), 1);

		if (other >= 0) {
			WordWriter w = { s.mm(), a, 0, false };
			struct task_struct *thread = kthread_create(word_writer, &w, "kt_wwriter");
			KTEST_ASSERT(t, !IS_ERR(thread));
			kthread_bind(thread, other);
			wake_up_process(thread);
			KTEST_EXPECT(t, ktest_threads::yield_until([&w]() { return READ_ONCE(w.written) > 1000; }));

			lock_page(page);
			KTEST_EXPECT_EQ(t, try_to_unmap(page, flags), SWAP_SUCCESS);
			KTEST_EXPECT(t, ubc->flush_required && ubc->writable && cpumask_test_cpu(other, &ubc->cpumask));
			KTEST_EXPECT(t, READ_ONCE(s.mm()->tlb_flush_batched));
			try_to_unmap_flush_dirty();
			KTEST_EXPECT(t, !ubc->flush_required && !ubc->writable && cpumask_empty(&ubc->cpumask));
			/* Flushed: the writer's next write faults and waits for the page. */
			void *kaddr = page_address(page);
			const unsigned long seen = READ_ONCE(*(volatile unsigned long *)kaddr);
			msleep(50);
			KTEST_EXPECT_EQ(t, READ_ONCE(*(volatile unsigned long *)kaddr), seen);
			flush_tlb_batched_pending(s.mm());
			KTEST_EXPECT(t, !READ_ONCE(s.mm()->tlb_flush_batched));
			unlock_page(page);

			WRITE_ONCE(w.stop, true);
			kthread_stop(thread);
			KTEST_EXPECT(t, read_word(a) == (long)READ_ONCE(w.written));
		}
		KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
	}
	set_cpus_allowed_ptr(current, &saved);
}

} // namespace

KTEST_SUITE(mm_fault, KTEST_CASE(anonymous_faults), KTEST_CASE(numa_hinting_fault), KTEST_CASE(access_errors), KTEST_CASE(user_fault_signals), KTEST_CASE(fault_retried_once),
	    KTEST_CASE(cow_after_fork), KTEST_CASE(reuse_keeps_other_flags), KTEST_CASE(unmap_and_swap_in), KTEST_CASE(file_faults), KTEST_CASE(shared_file_faults),
	    KTEST_CASE(fault_around_setting), KTEST_CASE(insert_and_remote), KTEST_CASE(fault_report_names_the_file),
	    KTEST_CASE(remote_access_of_io_mapping_follows_each_page), KTEST_CASE(rss_cache),
	    KTEST_CASE(fork_chain_stays_short), KTEST_CASE(batched_unmap_flush),
	    KTEST_CASE(new_pte_tables_announced), KTEST_CASE(retried_fault_counted_once),
	    KTEST_CASE(shared_write_notice_refused), KTEST_CASE(racing_faults_link_one_table));
