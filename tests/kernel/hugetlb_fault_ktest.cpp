/*
 * Huge-page faults through a real address space: the suite's thread borrows
 * a new mm, maps hugetlbfs files with vm_mmap and touches them with
 * get_user/put_user, so every fault goes through the page-fault handler,
 * handle_mm_fault and hugetlb_fault. Fork cases run a child that gets a
 * copy of the borrowed space. Each case checks that the pool (pages,
 * reservations, surplus) is back where it started. Boots with
 * "hugepages=8"; the policy suite on two nodes.
 */
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/hugetlb.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/uaccess.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/cpumask.h>
#include <varno/file.h>
#include <varno/mmu_notifier.h>
#include <asm/tlbflush.h>
#include <varno/swap.h>
#include <varno/pagemap.h>
#include <varno/delay.h>
#include <varno/mempolicy.h>
#include <varno/nodemask.h>
#include <varno/mm_calls.h>
#include <varno/string.h>
#include <uapi/varno/mman.h>
#include "ktest_child.h"
#include "ktest_mm_borrowed.h"
#include "ktest_user_page.h"
#include "../../mm/hugetlb_internal.h"

namespace {

using ktest_mm::read_word;
using ktest_mm::write_word;
using ktest_user::KernelAccess;

constexpr unsigned long BOOT_PAGES = 8;
constexpr unsigned long HPS = 2UL << 20;

struct hstate *pool(void)
{
	struct hstate *h = hugetlb_max_hstate ? size_to_hstate(HPS) : nullptr;
	return h && h->nr_huge_pages == BOOT_PAGES && h->free_huge_pages == BOOT_PAGES ? h : nullptr;
}

#define NEED_POOL(t, h)                                                           \
	struct hstate *h = pool();                                                \
	if (!h)                                                                   \
		KTEST_SKIP(t, "needs hugepages=8 on the default 2 MiB pool, all free");

#define EXPECT_POOL(t, h, n, f, r)                                      \
	do {                                                            \
		KTEST_EXPECT_EQ(t, (h)->nr_huge_pages, n);              \
		KTEST_EXPECT_EQ(t, (h)->free_huge_pages, f);            \
		KTEST_EXPECT_EQ(t, (h)->resv_huge_pages, r);            \
		KTEST_EXPECT_EQ(t, (h)->surplus_huge_pages, 0);         \
	} while (0)

/* A new address space borrowed by the current kernel thread, with a hugetlbfs file to map. */
class Space {
public:
	Space(unsigned long file_pages, unsigned long acct = 0)
		: mm_(current->mm ? nullptr : mm_alloc())
	{
		if (!mm_)
			return;
		/* What exec would set up: where mappings go, and how far the space reaches. */
		arch_pick_mmap_layout(mm_);
		mm_->task_size = TASK_SIZE_MAX_64;
		use_mm(mm_);
		if (!file_pages) {
			file_ = nullptr;
			anon_only_ = true;
			return;
		}
		struct user_struct *user;
		file_ = hugetlb_file_setup("ktest", file_pages * HPS, acct, &user, HUGETLB_ANONHUGE_INODE, 0);
		if (IS_ERR(file_))
			file_ = nullptr;
	}
	~Space()
	{
		if (!mm_)
			return;
		unuse_mm(mm_);
		mmput(mm_);
		if (file_)
			hugetlb_file_put(file_);
	}
	Space(const Space &) = delete;
	Space &operator=(const Space &) = delete;

	bool ok() const { return mm_ && (file_ || anon_only_); }
	struct mm_struct *mm() const { return mm_; }
	struct file *file() const { return file_; }
	/* Maps pages huge pages of the file from page offset; an address or a negative error. */
	long map(unsigned long pages, unsigned long prot, unsigned long flags, unsigned long offset = 0,
		 unsigned long addr = 0)
	{
		return (long)vm_mmap(file_, addr, pages * HPS, prot, flags, offset * HPS);
	}

private:
	struct mm_struct *mm_;
	struct file *file_ = nullptr;
	bool anon_only_ = false;
};

pte_t entry_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t *ptep = huge_pte_offset(mm, addr);
	return ptep ? huge_ptep_get(ptep) : __pte(0);
}

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t pte = entry_at(mm, addr);
	return pte_present(pte) ? pte_page(pte) : nullptr;
}

/* A private mapping: reserved at mmap, one page per first touch, written in place. */
void private_faults(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(4);
		KTEST_ASSERT(t, s.ok());
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 4);
		long a = s.map(4, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		KTEST_ASSERT(t, a > 0);
		KTEST_EXPECT_EQ(t, a & (HPS - 1), 0);
		/* The private mapping reserves its own four. */
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 8);

		/* A read maps a zeroed page of its own, read-only. */
		KTEST_EXPECT_EQ(t, read_word(a + 4096), 0);
		pte_t pte = entry_at(s.mm(), a);
		KTEST_EXPECT(t, pte_present(pte) && pte_huge(pte) && !pte_write(pte));
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 1, 7);
		struct page *page = page_at(s.mm(), a);
		KTEST_ASSERT(t, page);
		/* Mapped once and anonymous: the write makes it writable in place. */
		KTEST_EXPECT_EQ(t, write_word(a + HPS - 8, 0x1234), 0);
		KTEST_EXPECT(t, page_at(s.mm(), a) == page && pte_write(entry_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, read_word(a + HPS - 8), 0x1234);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES - 1);

		/* A first write faults and copies at once: still one page. */
		KTEST_EXPECT_EQ(t, write_word(a + 3 * HPS, 0x5678), 0);
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 2, 6);
		KTEST_EXPECT_EQ(t, atomic_long_read(&s.mm()->hugetlb_usage), 2 * 512);

		/* Unmapping gives back the pages and the two reservations never used. */
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 4 * HPS), 0);
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 4);
		KTEST_EXPECT_EQ(t, atomic_long_read(&s.mm()->hugetlb_usage), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* Two shared mappings of one file: one page per file page, writes seen through both. */
void shared_faults(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(2);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED);
		long b = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED);
		KTEST_ASSERT(t, a > 0 && b > 0 && a != b);
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 2);
		KTEST_EXPECT_EQ(t, write_word(a + HPS + 16, 0xfeed), 0);
		KTEST_EXPECT(t, pte_write(entry_at(s.mm(), a + HPS)));
		KTEST_EXPECT_EQ(t, read_word(b + HPS + 16), 0xfeed);
		KTEST_EXPECT(t, page_at(s.mm(), a + HPS) == page_at(s.mm(), b + HPS));
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 1, 1);

		/* A private mapping of the same file sees the data, and copies on its write. */
		long p = s.map(2, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		KTEST_ASSERT(t, p > 0);
		KTEST_EXPECT_EQ(t, read_word(p + HPS + 16), 0xfeed);
		KTEST_EXPECT(t, page_at(s.mm(), p + HPS) == page_at(s.mm(), a + HPS));
		KTEST_EXPECT_EQ(t, write_word(p + HPS + 16, 0xbeef), 0);
		KTEST_EXPECT(t, page_at(s.mm(), p + HPS) != page_at(s.mm(), a + HPS));
		KTEST_EXPECT_EQ(t, read_word(a + HPS + 16), 0xfeed);
		KTEST_EXPECT_EQ(t, read_word(p + HPS + 16), 0xbeef);

		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)p, 2 * HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)b, 2 * HPS), 0);
		/* The file keeps its page in its cache until it goes. */
		KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES - 1);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* What a forked child saw of its parent's private huge page. */
struct fork_child {
	unsigned long addr;
	struct page *parent_page;
	struct mm_struct *parent_mm;
	int bad;
};

int fork_child_fn(void *arg)
{
	auto *c = static_cast<struct fork_child *>(arg);
	struct mm_struct *mm = current->mm;

	if (!mm || mm == c->parent_mm) {
		c->bad = 0x80;
		do_exit(0);
	}
	/* The same page, read-only in both spaces. */
	if (read_word(c->addr) != 0xaaaa || page_at(mm, c->addr) != c->parent_page)
		c->bad |= 1;
	if (pte_write(entry_at(mm, c->addr)) || pte_write(entry_at(c->parent_mm, c->addr)))
		c->bad |= 2;
	/* The child's write copies into a page of its own (it holds no reservation). */
	if (write_word(c->addr, 0xbbbb) || read_word(c->addr) != 0xbbbb || page_at(mm, c->addr) == c->parent_page)
		c->bad |= 4;
	do_exit(0);
}

/* After fork both copies are read-only; the child's write copies, the parent's stays. */
void cow_after_fork(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(2);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(2, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		KTEST_ASSERT(t, a > 0);
		KTEST_EXPECT_EQ(t, write_word(a, 0xaaaa), 0);
		struct fork_child c = { (unsigned long)a, page_at(s.mm(), a), s.mm(), 0 };
		KTEST_ASSERT(t, c.parent_page);

		/* A fork without CLONE_VM: the child is a kernel thread with a copy of the space. */
		pid_t pid = (pid_t)_do_fork(SIGCHLD, (unsigned long)fork_child_fn, (unsigned long)&c, nullptr, nullptr, 0);
		KTEST_ASSERT(t, pid > 0);
		int status = -1;
		{
			ktest_child::KernelAccess ka;
			KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
		}
		KTEST_EXPECT_EQ(t, c.bad, 0);
		/* The child's copy went with it; the parent's page is mapped once again. */
		KTEST_EXPECT_EQ(t, read_word(a), 0xaaaa);
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 1, 3);
		KTEST_EXPECT_EQ(t, write_word(a, 0xcccc), 0);
		KTEST_EXPECT(t, page_at(s.mm(), a) == c.parent_page);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* A child waiting for the go before it touches the parent's page again. */
struct late_child {
	unsigned long addr;
	struct completion go;
	long seen;
};

int late_child_fn(void *arg)
{
	auto *c = static_cast<struct late_child *>(arg);

	wait_for_completion(&c->go);
	c->seen = read_word(c->addr);
	do_exit(0);
}

/*
 * The owner's copy-on-write with the pool empty: the page is taken from the
 * child instead of copied, and the child's next access there fails.
 */
void owner_cow_with_empty_pool(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(1, VM_NORESERVE);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(1, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		KTEST_ASSERT(t, a > 0);
		KTEST_EXPECT_EQ(t, write_word(a, 0x600d), 0);
		struct page *page = page_at(s.mm(), a);
		KTEST_ASSERT(t, page);

		struct page *held[BOOT_PAGES];
		unsigned int n = 0;
		while (n < BOOT_PAGES && (held[n] = alloc_huge_page_node(h, first_memory_node)))
			n++;
		KTEST_EXPECT_EQ(t, h->free_huge_pages, 0);

		struct late_child c = {};
		c.addr = (unsigned long)a;
		init_completion(&c.go);
		pid_t pid = (pid_t)_do_fork(SIGCHLD, (unsigned long)late_child_fn, (unsigned long)&c, nullptr, nullptr, 0);
		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT(t, !pte_write(entry_at(s.mm(), a)));

		/* No page to copy into: the parent keeps its page, written in place. */
		KTEST_EXPECT_EQ(t, write_word(a, 0x700d), 0);
		KTEST_EXPECT(t, page_at(s.mm(), a) == page && pte_write(entry_at(s.mm(), a)));
		complete(&c.go);
		int status = -1;
		{
			ktest_child::KernelAccess ka;
			KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
		}
		KTEST_EXPECT_EQ(t, c.seen, -EFAULT);
		KTEST_EXPECT_EQ(t, read_word(a), 0x700d);
		for (unsigned int i = 0; i < n; i++)
			put_page(held[i]);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* One of several threads of the space faulting the same shared pages at once. */
struct racer {
	unsigned long addr;
	unsigned long value;
	struct completion *go;
	int err;
};

int racer_fn(void *arg)
{
	auto *r = static_cast<struct racer *>(arg);

	wait_for_completion(r->go);
	for (unsigned long i = 0; i < 4; i++)
		r->err |= write_word(r->addr + i * HPS + r->value * sizeof(long), r->value);
	do_exit(0);
}

/* Threads faulting the same shared huge pages at once: one page per file page, nothing lost. */
void shared_fault_race(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(4);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(4, PROT_READ | PROT_WRITE, MAP_SHARED);
		KTEST_ASSERT(t, a > 0);
		struct completion go;
		init_completion(&go);
		struct racer racers[3];
		pid_t pids[3];
		for (unsigned long i = 0; i < 3; i++) {
			racers[i] = { (unsigned long)a, i + 1, &go, 0 };
			pids[i] = kernel_thread(racer_fn, &racers[i], CLONE_VM | SIGCHLD);
			KTEST_ASSERT(t, pids[i] > 0);
		}
		complete_all(&go);
		for (pid_t pid : pids) {
			int status = -1;
			ktest_child::KernelAccess ka;
			KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
		}
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 4, 0);
		for (unsigned long p = 0; p < 4; p++)
			for (unsigned long i = 0; i < 3; i++) {
				KTEST_EXPECT_EQ(t, racers[i].err, 0);
				KTEST_EXPECT_EQ(t, read_word(a + p * HPS + (i + 1) * sizeof(long)), i + 1);
			}
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 4 * HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

struct mig_reader {
	unsigned long addr;
	long value;
	struct task_struct *task;
	struct completion started;
};

int mig_reader_fn(void *arg)
{
	auto *r = static_cast<struct mig_reader *>(arg);

	r->task = current;
	complete(&r->started);
	r->value = read_word(r->addr);
	do_exit(0);
}

/*
 * A fault on a huge entry under migration sleeps until the page is
 * unlocked (the move is over) instead of retrying the fault in a loop,
 * then finds the entry put back and reads the data.
 */
void migration_entry_waits(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(1);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(1, PROT_READ | PROT_WRITE, MAP_SHARED);
		KTEST_ASSERT(t, a > 0);
		KTEST_ASSERT(t, write_word((unsigned long)a, 0x77) == 0);
		struct page *page = page_at(s.mm(), (unsigned long)a);
		pte_t *ptep = huge_pte_offset(s.mm(), (unsigned long)a);
		KTEST_ASSERT(t, page && ptep);

		lock_page(page);
		spinlock_t *ptl = huge_pte_lockptr(h, s.mm(), ptep);
		spin_lock(ptl);
		pte_t old = huge_ptep_get(ptep);
		set_huge_pte_at(s.mm(), (unsigned long)a, ptep, swp_entry_to_pte(make_migration_entry(page, true)));
		spin_unlock(ptl);
		flush_tlb_mm(s.mm());

		struct mig_reader r = { (unsigned long)a, -1, nullptr, {} };
		init_completion(&r.started);
		pid_t pid = kernel_thread(mig_reader_fn, &r, CLONE_VM | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		wait_for_completion(&r.started);
		msleep(50);
		KTEST_EXPECT(t, r.task->state != TASK_RUNNING);
		KTEST_EXPECT_EQ(t, r.value, -1);

		spin_lock(ptl);
		set_huge_pte_at(s.mm(), (unsigned long)a, ptep, old);
		spin_unlock(ptl);
		unlock_page(page);
		int status = -1;
		{
			ktest_child::KernelAccess ka;
			KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
		}
		KTEST_EXPECT_EQ(t, r.value, 0x77);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* What cannot be mapped or faulted: errors at mmap, a bus error at fault time. */
void fault_errors(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(1);
		KTEST_ASSERT(t, s.ok());
		/* Lengths and fixed addresses off the huge-page size. */
		KTEST_EXPECT_EQ(t, s.map(1, PROT_READ, MAP_SHARED, 0, 0) > 0, true);
		KTEST_EXPECT_EQ(t, (long)vm_mmap(s.file(), 0, HPS / 2, PROT_READ, MAP_SHARED, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, s.map(1, PROT_READ, MAP_SHARED | MAP_FIXED, 0, 0x40000000UL + 4096), -EINVAL);
		/* More than the pool can reserve. */
		KTEST_EXPECT_EQ(t, s.map(BOOT_PAGES + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE), -ENOMEM);
		EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 1);

		/* Read-only shared mapping past the end of a one-page file: the second page is a bus error. */
		long a = s.map(2, PROT_READ, MAP_SHARED);
		KTEST_ASSERT(t, a > 0);
		KTEST_EXPECT_EQ(t, read_word(a), 0);
		KTEST_EXPECT_EQ(t, read_word(a + HPS), -EFAULT);

		/* Without reservations faults take pages only while the pool has them. */
		long n = s.map(BOOT_PAGES + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE);
		KTEST_ASSERT(t, n > 0);
		unsigned long unreserved = h->free_huge_pages - h->resv_huge_pages, got = 0;
		for (unsigned long i = 0; i <= BOOT_PAGES; i++)
			got += write_word(n + i * HPS, i) == 0;
		KTEST_EXPECT_EQ(t, got, unreserved);
		KTEST_EXPECT(t, h->resv_huge_pages > 0 && h->free_huge_pages == h->resv_huge_pages);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)n, (BOOT_PAGES + 1) * HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* A protection change rewrites every present huge entry and counts base pages. */
void change_protection(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(2);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED);
		KTEST_ASSERT(t, a > 0);
		KTEST_EXPECT_EQ(t, write_word(a, 1), 0);
		KTEST_EXPECT_EQ(t, write_word(a + HPS, 2), 0);
		struct vm_area_struct *vma = find_vma(s.mm(), (unsigned long)a);
		KTEST_ASSERT(t, vma && is_vm_hugetlb_page(vma));
		KTEST_EXPECT_EQ(t, vma_kernel_pagesize(vma), HPS);
		KTEST_EXPECT_EQ(t, hugetlb_vm_op_split(vma, (unsigned long)a + 4096), -EINVAL);
		KTEST_EXPECT_EQ(t, hugetlb_change_protection(vma, (unsigned long)a, (unsigned long)a + 2 * HPS,
							     PAGE_READONLY), 2 * 512);
		KTEST_EXPECT(t, !pte_write(entry_at(s.mm(), a)) && pte_huge(entry_at(s.mm(), a)));
		KTEST_EXPECT(t, !pte_write(entry_at(s.mm(), a + HPS)));
		KTEST_EXPECT_EQ(t, read_word(a + HPS), 2);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* Anonymous huge mappings: an unnamed file of the internal mount, gone with the mapping. */
void anonymous_hugetlb(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(0);
		KTEST_ASSERT(t, s.ok());
		const struct {
			unsigned long flags;
			long err;
		} sizes[] = {
			{ MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (22UL << MAP_HUGE_SHIFT), -EINVAL },
			{ MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (21UL << MAP_HUGE_SHIFT), 0 },
			{ MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB, 0 },
		};
		for (const auto &c : sizes) {
			/* A length off the page size is rounded up to whole huge pages. */
			long a = sys_mmap_pgoff(0, 2 * HPS + 4096, PROT_READ | PROT_WRITE, c.flags, (unsigned long)-1, 0);
			if (c.err) {
				KTEST_EXPECT_EQ(t, a, c.err);
				continue;
			}
			KTEST_ASSERT(t, a > 0);
			KTEST_EXPECT_EQ(t, h->resv_huge_pages, 3);
			KTEST_EXPECT_EQ(t, write_word(a + 2 * HPS + 8, 7), 0);
			KTEST_EXPECT_EQ(t, read_word(a + 2 * HPS + 8), 7);
			EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 1, 2);
			KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 3 * HPS), 0);
			/* A kernel thread's last fput is deferred to the work item: run it now. */
			flush_delayed_fput();
			/* The file went with its last mapping, and with it any page it cached. */
			EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
		}
		/* More than the pool holds is refused at mmap. */
		KTEST_EXPECT_EQ(t, sys_mmap_pgoff(0, (BOOT_PAGES + 1) * HPS, PROT_READ,
						  MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, (unsigned long)-1, 0),
				-ENOMEM);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* The PUD entry of addr in mm (0 when the top level has none). */
pud_t pud_at(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	return pgd_present(*pgd) ? *pud_offset(pgd, addr) : __pud(0);
}

/*
 * A lock-free page walk as the fast pinning path makes one: interrupts off
 * on another processor while it reads a table; what the table's count is
 * when it ends.
 */
struct irqs_off_walk {
	struct page *table;
	atomic_t started;
	int count_at_end;
	struct completion done;
};

int irqs_off_walker(void *arg)
{
	auto *w = static_cast<struct irqs_off_walk *>(arg);

	local_irq_disable();
	atomic_set(&w->started, 1);
	mdelay(100);
	w->count_at_end = page_count(w->table);
	local_irq_enable();
	complete(&w->done);
	return 0;
}

/*
 * PMD sharing: two shared mappings of the same gigabyte of a file, each
 * covering a whole aligned gigabyte, use one PMD table; unmapping one
 * leaves the other's entries, and the table goes with its last user.
 * A mapping that lets go of the table waits first for lock-free walks
 * under way on other processors, which may still read it through the
 * entry just cleared (the other user may free it at once, flushing only
 * its own processors). Boots with "hugepages=512" on a machine with room
 * for them.
 */
void shared_pmd_table(struct ktest *t)
{
	struct hstate *h = hugetlb_max_hstate ? size_to_hstate(HPS) : nullptr;
	if (!h || h->free_huge_pages < 512 || h->resv_huge_pages)
		KTEST_SKIP(t, "needs 512 free pages in the 2 MiB pool (hugepages=512)");
	const unsigned long free_before = h->free_huge_pages;
	{
		Space s(512);
		KTEST_ASSERT(t, s.ok());
		const unsigned long GB = 1UL << 30;
		long a = s.map(512, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0, 1 * GB);
		long b = s.map(512, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0, 2 * GB);
		/* Not gigabyte-aligned: a table of its own. */
		long c = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0);
		KTEST_ASSERT(t, a == (long)GB && b == (long)(2 * GB) && c > 0);

		KTEST_EXPECT_EQ(t, write_word(a + 5 * HPS, 0x5ea5), 0);
		KTEST_EXPECT_EQ(t, read_word(b + 5 * HPS), 0x5ea5);
		pud_t pa = pud_at(s.mm(), a), pb = pud_at(s.mm(), b);
		KTEST_ASSERT(t, pud_present(pa) && pud_present(pb));
		struct page *table = pud_page(pa);
		KTEST_EXPECT(t, pud_page(pb) == table);
		KTEST_EXPECT_EQ(t, page_count(table), 2);
		/* One fault filled the entry both see. */
		KTEST_EXPECT(t, page_at(s.mm(), b + 5 * HPS) == page_at(s.mm(), a + 5 * HPS));
		KTEST_EXPECT_EQ(t, read_word(c + HPS), 0);
		KTEST_EXPECT(t, pud_page(pud_at(s.mm(), c)) != table);

		/*
		 * The first goes: the second keeps the table and its entries. With
		 * a walk under way on another processor, the unmap holds its
		 * reference until the walk has ended.
		 */
		struct irqs_off_walk walk = { table, ATOMIC_INIT(0), 0, {} };
		struct task_struct *walker = nullptr;

		init_completion(&walk.done);
		if (num_online_cpus() > 1) {
			walker = kthread_create(irqs_off_walker, &walk, "ktest_walk");
			KTEST_ASSERT(t, !IS_ERR(walker));
			kthread_bind(walker, cpumask_any_but(cpu_online_mask, raw_smp_processor_id()));
			wake_up_process(walker);
			while (!atomic_read(&walk.started))
				cpu_relax();
		}
		/* Through the shared table, into this processor's TLB. */
		KTEST_EXPECT_EQ(t, read_word(a + 5 * HPS), 0x5ea5);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 512 * HPS), 0);
		/*
		 * Letting go of the table unmapped every entry seen through it:
		 * the TLB must have lost them too, though nothing else was unmapped.
		 */
		KTEST_EXPECT_EQ(t, read_word(a + 5 * HPS), -EFAULT);
		if (walker) {
			wait_for_completion(&walk.done);
			KTEST_EXPECT_EQ(t, walk.count_at_end, 2);
		}
		KTEST_EXPECT(t, pud_none(pud_at(s.mm(), a)));
		KTEST_EXPECT_EQ(t, page_count(table), 1);
		KTEST_EXPECT_EQ(t, read_word(b + 5 * HPS), 0x5ea5);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)b, 512 * HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)c, 2 * HPS), 0);
	}
	KTEST_EXPECT_EQ(t, h->free_huge_pages, free_before);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0);
}

/* The hull of the ranges a mirror of the space was told to drop, at start and after the flush. */
struct span_recorder {
	struct mmu_notifier mn;
	unsigned long start_lo, start_hi, range_lo, range_hi;
};

void widen(unsigned long *lo, unsigned long *hi, unsigned long s, unsigned long e)
{
	*lo = min(*lo, s);
	*hi = max(*hi, e);
}

void on_span_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e)
{
	auto *r = container_of(mn, struct span_recorder, mn);
	widen(&r->start_lo, &r->start_hi, s, e);
}

void on_span_range(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e)
{
	auto *r = container_of(mn, struct span_recorder, mn);
	widen(&r->range_lo, &r->range_hi, s, e);
}

constinit const struct mmu_notifier_ops span_ops = {
	.release = nullptr,
	.clear_flush_young = nullptr,
	.clear_young = nullptr,
	.test_young = nullptr,
	.change_pte = nullptr,
	.invalidate_page = nullptr,
	.invalidate_range_start = on_span_start,
	.invalidate_range_end = nullptr,
	.invalidate_range = on_span_range,
};

/*
 * Letting go of a shared PMD table drops every entry of its gigabyte from
 * the space, those outside the range unmapped or re-protected too: the
 * space's mirrors (and its TLB) must be told of the whole gigabyte, or they
 * keep translations of pages the space no longer maps. A change of
 * protection over part of the gigabyte splits the area, which lets go of
 * the table; so does unmapping one of the two users.
 */
void unshare_tells_whole_table(struct ktest *t)
{
	struct hstate *h = hugetlb_max_hstate ? size_to_hstate(HPS) : nullptr;
	if (!h || h->free_huge_pages < 512 || h->resv_huge_pages)
		KTEST_SKIP(t, "needs 512 free pages in the 2 MiB pool (hugepages=512)");
	const unsigned long free_before = h->free_huge_pages;
	const unsigned long GB = 1UL << 30;
	const struct {
		const char *what;
		unsigned long off, len; /* within the first gigabyte, in huge pages */
		bool protect;
	} cases[] = {
		{ "mprotect of its first pages", 0, 2, true },
		{ "munmap of its last pages", 510, 2, false },
	};
	for (const auto &c : cases) {
		Space s(512);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(512, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0, 1 * GB);
		long b = s.map(512, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0, 2 * GB);
		KTEST_ASSERT(t, a == (long)GB && b == (long)(2 * GB));
		KTEST_EXPECT_EQ(t, write_word(b + 5 * HPS, 0x7ab1), 0);
		KTEST_EXPECT_EQ(t, read_word(a + 5 * HPS), 0x7ab1);
		KTEST_ASSERT(t, pud_page(pud_at(s.mm(), a)) == pud_page(pud_at(s.mm(), b)));

		struct span_recorder r = { {}, ~0UL, 0, ~0UL, 0 };
		r.mn.ops = &span_ops;
		KTEST_ASSERT(t, mmu_notifier_register(&r.mn, s.mm()) == 0);
		const unsigned long at = a + c.off * HPS;
		if (c.protect)
			KTEST_EXPECT_EQ(t, sys_mprotect(at, c.len * HPS, PROT_READ), 0);
		else
			KTEST_EXPECT_EQ(t, vm_munmap(at, c.len * HPS), 0);
		mmu_notifier_unregister(&r.mn, s.mm());

		KTEST_EXPECT(t, pud_none(pud_at(s.mm(), a)));
		if (r.start_lo != (unsigned long)a || r.start_hi != (unsigned long)a + GB ||
		    r.range_lo != (unsigned long)a || r.range_hi != (unsigned long)a + GB)
			ktest_fail(t, __FILE__, __LINE__, "%s: mirrors told %lx-%lx at start, %lx-%lx after the flush",
				   c.what, r.start_lo, r.start_hi, r.range_lo, r.range_hi);
		/* Faulted in again, through a table of the area's own. */
		KTEST_EXPECT_EQ(t, read_word(a + 5 * HPS), 0x7ab1);
		KTEST_EXPECT(t, page_at(s.mm(), a + 5 * HPS) == page_at(s.mm(), b + 5 * HPS));
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 512 * HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)b, 512 * HPS), 0);
	}
	KTEST_EXPECT_EQ(t, h->free_huge_pages, free_before);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0);
}

/*
 * On two nodes: a huge page taken at fault comes from the nodes of the
 * area's bound policy, and a pool grown through the policy-obeying control
 * grows only on the writer's policy nodes.
 */
void policy_places_pages(struct ktest *t)
{
	NEED_POOL(t, h);
	KTEST_ASSERT(t, nr_online_nodes >= 2);
	KTEST_ASSERT(t, h->free_huge_pages_node[0] >= 1 && h->free_huge_pages_node[1] >= 1);
	static const int order[] = { 1, 0 };
	{
		Space s(2);
		KTEST_ASSERT(t, s.ok());
		long a = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED);
		KTEST_ASSERT(t, a > 0);
		for (int i = 0; i < 2; i++) {
			unsigned long addr = (unsigned long)a + (unsigned long)i * HPS;
			unsigned long mask = 1UL << order[i];
			{
				KernelAccess kernel;
				KTEST_EXPECT_EQ(t, sys_mbind(addr, HPS, MPOL_BIND, &mask, 65, 0), 0);
			}
			KTEST_EXPECT_EQ(t, write_word(addr, 7), 0);
			struct page *page = page_at(s.mm(), addr);
			KTEST_ASSERT(t, page);
			KTEST_EXPECT_EQ(t, page_to_nid(page), order[i]);
		}
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);

	unsigned int before[2] = { h->nr_huge_pages_node[0], h->nr_huge_pages_node[1] };
	unsigned long mask = 1UL << 1;
	{
		KernelAccess kernel;
		KTEST_ASSERT(t, sys_set_mempolicy(MPOL_BIND, &mask, 65) == 0);
	}
	KTEST_EXPECT_EQ(t, nr_hugepages_store_common(true, h, NUMA_NO_NODE, "10", 2), 2);
	{
		KernelAccess kernel;
		KTEST_EXPECT_EQ(t, sys_set_mempolicy(MPOL_DEFAULT, nullptr, 0), 0);
	}
	KTEST_EXPECT_EQ(t, h->nr_huge_pages_node[0], before[0]);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages_node[1], before[1] + 2);
	/* Without a policy the same control uses every node with memory. */
	KTEST_EXPECT_EQ(t, nr_hugepages_store_common(true, h, NUMA_NO_NODE, "8", 1), 1);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, BOOT_PAGES);
}

/*
 * On two nodes: a node directory's count adds the other node's pages to the
 * target, and the largest count (which would wrap with them) grows the node
 * rather than emptying it. A pending signal stops the growth after one page.
 */
void node_control_counts(struct ktest *t)
{
	NEED_POOL(t, h);
	KTEST_ASSERT(t, nr_online_nodes >= 2);
	const unsigned long c0 = h->nr_huge_pages_node[0], c1 = h->nr_huge_pages_node[1];
	KTEST_ASSERT(t, c0 >= 1 && c1 >= 1);
	const char largest[] = "18446744073709551615\n";

	set_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, nr_hugepages_store(h, 1, largest, sizeof(largest) - 1), (long)sizeof(largest) - 1);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages_node[0], c0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages_node[1], c1 + 1);
	KTEST_EXPECT_EQ(t, h->max_huge_pages, BOOT_PAGES + 1);

	/* An ordinary count changes only that node, in both directions. */
	const unsigned long wants[] = { c1 - 1, c1 };
	for (unsigned long want : wants) {
		char buf[24];
		const int len = snprintf(buf, sizeof(buf), "%lu", want);
		KTEST_EXPECT_EQ(t, nr_hugepages_store(h, 1, buf, (size_t)len), len);
		KTEST_EXPECT_EQ(t, h->nr_huge_pages_node[0], c0);
		KTEST_EXPECT_EQ(t, h->nr_huge_pages_node[1], want);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
	KTEST_EXPECT_EQ(t, h->max_huge_pages, BOOT_PAGES);
}

long bind_range(unsigned long addr, unsigned long len, unsigned long mask, unsigned int flags = 0)
{
	KernelAccess kernel;
	return sys_mbind(addr, len, MPOL_BIND, &mask, 65, flags);
}

/* Words at the start, the middle and the end of the huge page at addr: written, then checked. */
constexpr unsigned long PATTERN_AT[] = { 0, HPS / 2 + 8, HPS - 8 };

bool write_pattern(unsigned long addr, long seed)
{
	for (unsigned long off : PATTERN_AT)
		if (write_word(addr + off, seed + (long)off))
			return false;
	return true;
}

bool pattern_kept(unsigned long addr, long seed)
{
	for (unsigned long off : PATTERN_AT)
		if (read_word(addr + off) != seed + (long)off)
			return false;
	return true;
}

/* The node of the huge page mapped at addr, -1 when none is. */
int node_at(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = page_at(mm, addr);
	return page ? page_to_nid(page) : -1;
}

/*
 * On two nodes: mapped huge pages move with the policy calls. mbind with
 * MPOL_MF_MOVE takes a huge page from node 0 to a new pool page on node 1
 * (the area's new policy), migrate_pages takes it back to node 0; the data
 * stays and the mapping stays writable. A page mapped twice moves only with
 * MPOL_MF_MOVE_ALL, and both mappings then see the new page. With no free
 * pool page on the target node the page stays where it is, and
 * MPOL_MF_STRICT says so. The pool is whole again at the end.
 */
void policy_moves_pages(struct ktest *t)
{
	NEED_POOL(t, h);
	KTEST_ASSERT(t, nr_online_nodes >= 2);
	static const struct {
		const char *name;
		unsigned long flags;
	} kinds[] = {
		{ "private", MAP_PRIVATE },
		{ "shared", MAP_SHARED },
	};
	const nodemask_t node0 = nodemask_of_node(0), node1 = nodemask_of_node(1);
	for (const auto &k : kinds) {
		Space s(1);
		KTEST_ASSERT(t, s.ok());
		const long a = s.map(1, PROT_READ | PROT_WRITE, k.flags);
		KTEST_ASSERT(t, a > 0);
		const unsigned long addr = (unsigned long)a;
		KTEST_CASE_EQ(t, k.name, bind_range(addr, HPS, 1UL << 0), 0);
		KTEST_ASSERT(t, write_pattern(addr, 0x1000));
		struct page *old = page_at(s.mm(), addr);
		KTEST_ASSERT(t, old && page_to_nid(old) == 0);

		/* Already on a node of the new policy: it stays. */
		KTEST_CASE_EQ(t, k.name, bind_range(addr, HPS, 3, MPOL_MF_MOVE | MPOL_MF_STRICT), 0);
		KTEST_CASE_EQ(t, k.name, page_at(s.mm(), addr) == old, true);

		KTEST_CASE_EQ(t, k.name, bind_range(addr, HPS, 1UL << 1, MPOL_MF_MOVE | MPOL_MF_STRICT), 0);
		struct page *moved = page_at(s.mm(), addr);
		KTEST_CASE_EQ(t, k.name, moved && moved != old, true);
		KTEST_CASE_EQ(t, k.name, node_at(s.mm(), addr), 1);
		KTEST_CASE_EQ(t, k.name, pattern_kept(addr, 0x1000), true);
		KTEST_CASE_EQ(t, k.name, pte_write(entry_at(s.mm(), addr)), true);

		KTEST_CASE_EQ(t, k.name, do_migrate_pages(s.mm(), &node1, &node0, MPOL_MF_MOVE), 0);
		KTEST_CASE_EQ(t, k.name, node_at(s.mm(), addr), 0);
		KTEST_CASE_EQ(t, k.name, pattern_kept(addr, 0x1000), true);
		KTEST_CASE_EQ(t, k.name, write_word(addr + 16, 0x77), 0);
		KTEST_CASE_EQ(t, k.name, read_word(addr + 16), 0x77);
		KTEST_CASE_EQ(t, k.name, atomic_long_read(&s.mm()->hugetlb_usage), 512);
		KTEST_CASE_EQ(t, k.name, vm_munmap(addr, HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);

	{
		/* One file page mapped twice: only the caller's own pages move without MPOL_MF_MOVE_ALL. */
		Space s(1);
		KTEST_ASSERT(t, s.ok());
		const long a = s.map(1, PROT_READ | PROT_WRITE, MAP_SHARED);
		const long b = s.map(1, PROT_READ | PROT_WRITE, MAP_SHARED);
		KTEST_ASSERT(t, a > 0 && b > 0);
		KTEST_EXPECT_EQ(t, bind_range((unsigned long)a, HPS, 1UL << 0), 0);
		KTEST_ASSERT(t, write_pattern((unsigned long)a, 0x2000));
		KTEST_ASSERT(t, read_word((unsigned long)b) == 0x2000);
		struct page *old = page_at(s.mm(), (unsigned long)a);
		KTEST_ASSERT(t, old && page_at(s.mm(), (unsigned long)b) == old && page_to_nid(old) == 0);

		KTEST_EXPECT_EQ(t, bind_range((unsigned long)a, HPS, 1UL << 1, MPOL_MF_MOVE), 0);
		KTEST_EXPECT(t, page_at(s.mm(), (unsigned long)a) == old);
		KTEST_EXPECT_EQ(t, do_migrate_pages(s.mm(), &node0, &node1, MPOL_MF_MOVE), 0);
		KTEST_EXPECT(t, page_at(s.mm(), (unsigned long)a) == old);

		KTEST_EXPECT_EQ(t, bind_range((unsigned long)a, HPS, 1UL << 1, MPOL_MF_MOVE_ALL), 0);
		struct page *moved = page_at(s.mm(), (unsigned long)a);
		KTEST_EXPECT(t, moved && moved != old && page_to_nid(moved) == 1);
		KTEST_EXPECT(t, page_at(s.mm(), (unsigned long)b) == moved);
		KTEST_EXPECT(t, pattern_kept((unsigned long)b, 0x2000));
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)b, HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);

	{
		/* Node 1's pool pages all in use: a page bound there cannot move and stays intact. */
		const unsigned long full = h->free_huge_pages_node[1];
		KTEST_ASSERT(t, full >= 1 && full < BOOT_PAGES - 1);
		Space s(full + 1);
		KTEST_ASSERT(t, s.ok());
		const long fill = s.map(full, PROT_READ | PROT_WRITE, MAP_SHARED);
		const long a = s.map(1, PROT_READ | PROT_WRITE, MAP_SHARED, full);
		KTEST_ASSERT(t, fill > 0 && a > 0);
		KTEST_EXPECT_EQ(t, bind_range((unsigned long)fill, full * HPS, 1UL << 1), 0);
		for (unsigned long i = 0; i < full; i++)
			KTEST_EXPECT_EQ(t, write_word((unsigned long)fill + i * HPS, 1), 0);
		KTEST_EXPECT_EQ(t, h->free_huge_pages_node[1], 0);
		KTEST_EXPECT_EQ(t, bind_range((unsigned long)a, HPS, 1UL << 0), 0);
		KTEST_ASSERT(t, write_pattern((unsigned long)a, 0x3000));
		struct page *old = page_at(s.mm(), (unsigned long)a);
		KTEST_ASSERT(t, old && page_to_nid(old) == 0);

		KTEST_EXPECT_EQ(t, bind_range((unsigned long)a, HPS, 1UL << 1, MPOL_MF_MOVE), 0);
		KTEST_EXPECT(t, page_at(s.mm(), (unsigned long)a) == old);
		KTEST_EXPECT_EQ(t, bind_range((unsigned long)a, HPS, 1UL << 1, MPOL_MF_MOVE | MPOL_MF_STRICT), -EIO);
		KTEST_EXPECT(t, page_at(s.mm(), (unsigned long)a) == old);
		KTEST_EXPECT(t, pattern_kept((unsigned long)a, 0x3000));
		/* The page is back in use: a later move finds it again. */
		KTEST_EXPECT(t, page_huge_active(old));
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)fill, full * HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* mincore's bytes for [addr, addr + pages huge pages), copied out through a user buffer at vec. */
long mincore_bytes(unsigned long addr, unsigned long pages, unsigned long vec, unsigned char *out)
{
	const unsigned long n = pages * (HPS >> PAGE_SHIFT);
	long err = sys_mincore(addr, pages * HPS, (unsigned char __user *)vec);
	if (!err && copy_from_user(out, (const void __user *)vec, n))
		err = -EFAULT;
	return err;
}

/* Where the bytes of out[0, n) stop being all equal to v: n when they all are. */
unsigned long first_not(const unsigned char *out, unsigned long n, unsigned char v)
{
	unsigned long i = 0;
	while (i < n && out[i] == v)
		i++;
	return i;
}

/*
 * The generic page queries on huge pages. A pool page's map count counts
 * each mapping of it as a whole, for its head and its tail pages alike.
 * mincore reports a huge page resident where an entry maps it and not
 * where the area's entry is empty (even when the file holds the page);
 * where no table holds the entry at all, the file's cache answers, asked
 * for the huge page each small page lies in.
 */
void generic_queries(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(2);
		KTEST_ASSERT(t, s.ok());
		constexpr unsigned long SMALL = HPS >> PAGE_SHIFT;
		/* Far from where the layout puts mappings: no table covers it until it is mapped. */
		constexpr unsigned long ALONE = 0x600000000000UL;
		long a = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED);
		long b = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED);
		long c = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED);
		long alone = s.map(2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0, ALONE);
		const unsigned long vec = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
		KTEST_ASSERT(t, a > 0 && b > 0 && c > 0 && alone == (long)ALONE && !IS_ERR_VALUE(vec));

		/* The file's second page, mapped at a and then at b. */
		KTEST_EXPECT_EQ(t, write_word(a + HPS, 1), 0);
		struct page *page = page_at(s.mm(), a + HPS);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, __page_mapcount(page), 1);
		KTEST_EXPECT_EQ(t, read_word(b + HPS), 1);
		KTEST_EXPECT_EQ(t, __page_mapcount(page), 2);
		KTEST_EXPECT_EQ(t, __page_mapcount(page + 3), 2);

		static const struct {
			const char *name;
			unsigned long first, second; /* the bytes of each huge page */
		} cases[] = {
			{ "mapped at a", 0, 1 },
			{ "mapped at b", 0, 1 },
			{ "empty entries at c", 0, 0 },
			{ "no table where alone is", 0, 1 },
		};
		const unsigned long addrs[] = { (unsigned long)a, (unsigned long)b, (unsigned long)c, ALONE };
		static unsigned char out[2 * SMALL];
		for (unsigned long i = 0; i < ARRAY_SIZE(cases); i++) {
			memset(out, 0xff, sizeof(out));
			KTEST_CASE_EQ(t, cases[i].name, mincore_bytes(addrs[i], 2, vec, out), 0);
			KTEST_CASE_EQ(t, cases[i].name, first_not(out, SMALL, (unsigned char)cases[i].first), SMALL);
			KTEST_CASE_EQ(t, cases[i].name, first_not(out + SMALL, SMALL, (unsigned char)cases[i].second), SMALL);
		}
		KTEST_EXPECT_EQ(t, vm_munmap(ALONE, 2 * HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)c, 2 * HPS), 0);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)b, 2 * HPS), 0);
		KTEST_EXPECT_EQ(t, __page_mapcount(page), 1);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

/* Where a mapping of the file goes for a hint: rounded up, or searched when taken or unusable. */
void unmapped_area_hints(struct ktest *t)
{
	NEED_POOL(t, h);
	{
		Space s(1);
		KTEST_ASSERT(t, s.ok());
		constexpr unsigned long BASE = 0x40000000UL;
		static const struct {
			const char *name;
			unsigned long hint;
			unsigned long want; /* 0: any free huge-page-aligned address other than the hint's */
		} cases[] = {
			{ "unaligned hint rounded up", BASE + 4096, BASE + HPS },
			{ "hint taken: searched", BASE + HPS, 0 },
			{ "hint that wraps when rounded up", ~(HPS - 1) + 4096, 0 },
			{ "hint past the limit", TASK_SIZE_MAX_64 - 4096, 0 },
		};
		long got[ARRAY_SIZE(cases)];
		for (unsigned long i = 0; i < ARRAY_SIZE(cases); i++) {
			const auto &c = cases[i];
			got[i] = s.map(1, PROT_READ, MAP_SHARED, 0, c.hint);
			KTEST_CASE_EQ(t, c.name, IS_ERR_VALUE(got[i]), false);
			if (IS_ERR_VALUE(got[i]))
				continue;
			KTEST_CASE_EQ(t, c.name, got[i] & (long)(HPS - 1), 0);
			if (c.want)
				KTEST_CASE_EQ(t, c.name, got[i], (long)c.want);
			else
				KTEST_CASE_EQ(t, c.name, got[i] > 0 && got[i] != (long)(c.hint & ~(HPS - 1)), true);
		}
		for (long a : got)
			if (!IS_ERR_VALUE(a))
				KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, HPS), 0);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0);
}

} // namespace

KTEST_SUITE(hugetlb_fault, KTEST_CASE(private_faults), KTEST_CASE(shared_faults), KTEST_CASE(shared_fault_race),
	    KTEST_CASE(migration_entry_waits),
	    KTEST_CASE(cow_after_fork),
	    KTEST_CASE(owner_cow_with_empty_pool),
	    KTEST_CASE(fault_errors), KTEST_CASE(unmapped_area_hints), KTEST_CASE(change_protection), KTEST_CASE(anonymous_hugetlb),
	    KTEST_CASE(generic_queries));

KTEST_SUITE(hugetlb_pmd_share, KTEST_CASE(shared_pmd_table), KTEST_CASE(unshare_tells_whole_table));
KTEST_SUITE(hugetlb_policy, KTEST_CASE(policy_places_pages), KTEST_CASE(policy_moves_pages),
	    KTEST_CASE(node_control_counts));
