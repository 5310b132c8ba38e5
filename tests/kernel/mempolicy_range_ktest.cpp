/*
 * The range policy calls in a real address space: a child process borrows a
 * fresh one, maps anonymous areas and calls mbind and get_mempolicy on
 * them, so area splits, merges and faults take the real paths. Each case
 * ends by checking that the address space gave its pages back.
 *
 * mempolicy_range_placement needs the two-node machine and runs only when
 * named: faulted pages land on the nodes of their area's policy.
 */
#include <varno/ktest.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/shmem_fs.h>
#include <varno/gfp.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/nodemask.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include "ktest_child.h"
#include "ktest_mm_leaks.h"

namespace {

using ktest_child::run_in_child;
using ktest_user::KernelAccess;

constexpr unsigned long P = 4096;
constexpr unsigned long A = 0x100000000UL;

/* A fresh address space borrowed by the running (child) thread; its pages must come back. */
class Space {
public:
	explicit Space(struct ktest *t) : t_(t)
	{
		out_before_ = ktest_mm::pages_out();
		threads_before_ = READ_ONCE(nr_threads);
		mm_ = mm_alloc();
		if (!mm_)
			return;
		arch_pick_mmap_layout(mm_);
		use_mm(mm_);
	}
	~Space()
	{
		if (!mm_)
			return;
		unuse_mm(mm_);
		mmput(mm_);
		long lost = out_before_ - ktest_mm::pages_out();
		/*
		 * Judged on one processor only: elsewhere the other processors' own
		 * work allocates meanwhile; not when the system started threads
		 * meanwhile (a loaded work queue's workers), which keep their stacks;
		 * and only in a boot of its own, where no other suite's deferred
		 * work (flushers, delayed releases) runs meanwhile.
		 */
		if (lost > 8 && num_online_cpus() == 1 && READ_ONCE(nr_threads) <= threads_before_ &&
		    ktest_named("mempolicy_range"))
			ktest_fail(t_, __FILE__, __LINE__, "%ld pages not given back", lost);
	}
	Space(const Space &) = delete;
	Space &operator=(const Space &) = delete;
	bool ok() const { return mm_ != nullptr; }
	struct mm_struct *mm() const { return mm_; }

private:
	struct ktest *t_;
	long out_before_ = 0;
	int threads_before_ = 0;
	struct mm_struct *mm_ = nullptr;
};

long map_fixed(unsigned long addr, unsigned long len)
{
	return sys_mmap_pgoff(addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
			      (unsigned long)-1, 0);
}

long mbind(unsigned long start, unsigned long len, int mode, unsigned long mask, unsigned long maxnode = 65,
	   unsigned int flags = 0)
{
	unsigned long words[2] = { mask, 0 };
	KernelAccess kernel;
	return sys_mbind(start, len, (unsigned long)mode, words, maxnode, flags);
}

struct Got {
	long err;
	int mode;
	unsigned long mask;
};

Got get_policy(unsigned long addr, unsigned long flags, unsigned long maxnode = 65)
{
	Got g = { 0, -1, ~0UL };
	KernelAccess kernel;
	g.err = sys_get_mempolicy(&g.mode, &g.mask, maxnode, addr, flags);
	return g;
}

int count_areas(struct mm_struct *mm)
{
	int n = 0;
	for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
		n++;
	return n;
}

struct MbindCase {
	const char *what;
	unsigned long start, len;
	int mode;
	unsigned long mask, maxnode;
	unsigned int flags;
	long expect;
};

/* Areas [A, A+4P) and [A+6P, A+8P); a hole between them. */
void mbind_arguments(struct ktest *t)
{
	const MbindCase cases[] = {
		{ "unknown flag", A, P, MPOL_BIND, 1, 65, 0x8, -EINVAL },
		{ "internal walk flag", A, P, MPOL_BIND, 1, 65, MPOL_MF_INVERT, -EINVAL },
		{ "unaligned start", A + 1, P, MPOL_BIND, 1, 65, 0, -EINVAL },
		{ "length 0 after the checks", A, 0, MPOL_BIND, 1, 65, 0, 0 },
		{ "length 0, bad mode", A, 0, MPOL_MAX, 1, 65, 0, -EINVAL },
		{ "wrapping end", A, ~0UL - A, MPOL_BIND, 1, 65, 0, -EINVAL },
		{ "mode 5", A, P, MPOL_MAX, 1, 65, 0, -EINVAL },
		{ "both mode flags", A, P, MPOL_BIND | MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES, 1, 65, 0, -EINVAL },
		{ "mode above 16 bits", A, P, 0x10000 | MPOL_BIND, 1, 65, 0, -EINVAL },
		{ "bind to an empty set", A, P, MPOL_BIND, 0, 65, 0, -EINVAL },
		{ "bind to a node without memory", A, P, MPOL_BIND, 1UL << 40, 65, 0, -EINVAL },
		{ "bind over the hole", A, 8 * P, MPOL_BIND, 1, 65, 0, -EFAULT },
		{ "bind starting in the hole", A + 4 * P, 4 * P, MPOL_BIND, 1, 65, 0, -EFAULT },
		{ "bind running past the last area", A + 6 * P, 4 * P, MPOL_BIND, 1, 65, 0, -EFAULT },
		{ "bind where nothing is mapped", A + 100 * P, P, MPOL_BIND, 1, 65, 0, -EFAULT },
		{ "bind ending in the hole, an area after it", A, 5 * P, MPOL_BIND, 1, 65, 0, -EFAULT },
		{ "length rounding up past the top", A, ~0UL, MPOL_BIND, 1, 65, 0, -EINVAL },
		{ "length a page short of the top", A, ~0UL - P + 2, MPOL_BIND, 1, 65, 0, -EINVAL },
		{ "strict bind over the hole", A, 8 * P, MPOL_BIND, 1, 65, MPOL_MF_STRICT, -EFAULT },
		{ "default over the hole", A + 2 * P, 6 * P, MPOL_DEFAULT, 0, 65, 0, 0 },
		{ "strict default over the hole", A, 8 * P, MPOL_DEFAULT, 0, 65, MPOL_MF_STRICT, 0 },
		{ "bind inside an area", A + P, P, MPOL_BIND, 1, 65, 0, 0 },
		{ "move without pages to move", A, 4 * P, MPOL_BIND, 1, 65, MPOL_MF_MOVE, 0 },
	};

	int rc = run_in_child([&]() {
		Space s(t);
		if (!s.ok() || map_fixed(A, 4 * P) != (long)A || map_fixed(A + 6 * P, 2 * P) != (long)(A + 6 * P))
			return 100;
		int failed = 0;
		for (const MbindCase &c : cases) {
			long got = mbind(c.start, c.len, c.mode, c.mask, c.maxnode, c.flags);
			if (got != c.expect) {
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, got, c.expect);
				failed++;
			}
			/* Undo what a case set, so the next starts from areas without a policy. */
			mbind(A, 8 * P, MPOL_DEFAULT, 0);
		}
		/*
		 * An area whose pages cannot follow a policy (an I/O mapping) between
		 * two plain ones is no hole: the range over all three is mapped.
		 */
		if (sys_mmap_pgoff(A + 20 * P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, (unsigned long)-1,
				   0) != (long)(A + 20 * P) ||
		    map_fixed(A + 19 * P, P) != (long)(A + 19 * P) || map_fixed(A + 21 * P, P) != (long)(A + 21 * P))
			return 102;
		down_write(&s.mm()->mmap_sem);
		struct vm_area_struct *io = find_vma(s.mm(), A + 20 * P);
		const bool apart = io && io->vm_start == A + 20 * P && io->vm_end == A + 21 * P;
		if (apart)
			io->vm_flags |= VM_IO;
		up_write(&s.mm()->mmap_sem);
		if (!apart)
			return 103;
		const unsigned int io_flags[] = { 0, MPOL_MF_MOVE | MPOL_MF_STRICT };
		for (unsigned int flags : io_flags) {
			const long got = mbind(A + 19 * P, 3 * P, MPOL_BIND, 1, 65, flags);
			if (got != 0) {
				ktest_fail(t, __FILE__, __LINE__, "bind across an I/O area, flags %u: %ld", flags, got);
				failed++;
			}
		}

		/* Moving shared pages needs CAP_SYS_NICE. */
		kernel_cap_t saved = current_cred()->cap_effective;
		struct cred *n = prepare_creds();
		if (!n)
			return 101;
		cap_lower(&n->cap_effective, CAP_SYS_NICE);
		commit_creds(n);
		if (mbind(A, P, MPOL_BIND, 1, 65, MPOL_MF_MOVE_ALL) != -EPERM)
			failed++;
		n = prepare_creds();
		if (n) {
			n->cap_effective = saved;
			commit_creds(n);
		}
		return failed;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

/* A policy on the middle of an area splits it in three; taking it away merges them again. */
void mbind_splits_and_merges(struct ktest *t)
{
	int rc = run_in_child([&]() {
		Space s(t);
		if (!s.ok() || map_fixed(A, 4 * P) != (long)A)
			return 100;
		const int before = count_areas(s.mm());
		if (mbind(A + P, 2 * P, MPOL_BIND | MPOL_F_STATIC_NODES, 1) != 0)
			return 1;
		if (count_areas(s.mm()) != before + 2)
			return 2;

		struct Probe {
			unsigned long addr;
			int mode;
			unsigned long mask;
		} probes[] = {
			{ A, MPOL_DEFAULT, 0 },
			{ A + P, MPOL_BIND | MPOL_F_STATIC_NODES, 1 },
			{ A + 2 * P + 100, MPOL_BIND | MPOL_F_STATIC_NODES, 1 },
			{ A + 3 * P, MPOL_DEFAULT, 0 },
		};
		for (const Probe &p : probes) {
			Got g = get_policy(p.addr, MPOL_F_ADDR);
			if (g.err || g.mode != p.mode || g.mask != p.mask) {
				ktest_fail(t, __FILE__, __LINE__, "%lx: err %ld mode %d mask %lx", p.addr, g.err, g.mode,
					   g.mask);
				return 3;
			}
		}
		/* The same policy again over a wider range: one area with it, merged with its neighbours. */
		if (mbind(A, 4 * P, MPOL_BIND | MPOL_F_STATIC_NODES, 1) != 0 || count_areas(s.mm()) != before)
			return 4;
		if (mbind(A, 4 * P, MPOL_DEFAULT, 0) != 0 || count_areas(s.mm()) != before)
			return 5;
		/* Unmapping the middle of an area with a policy: both pieces keep (their own copy of) it. */
		if (mbind(A, 4 * P, MPOL_PREFERRED, 1) != 0 || sys_munmap(A + P, P) != 0)
			return 6;
		Got lo = get_policy(A, MPOL_F_ADDR), hi = get_policy(A + 2 * P, MPOL_F_ADDR);
		if (lo.mode != MPOL_PREFERRED || hi.mode != MPOL_PREFERRED || lo.mask != 1 || hi.mask != 1)
			return 7;
		struct vm_area_struct *a = find_vma(s.mm(), A), *b = find_vma(s.mm(), A + 2 * P);
		if (!a || !b || a == b || a->vm_policy == b->vm_policy)
			return 8;
		return 0;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

struct GetCase {
	const char *what;
	unsigned long addr, flags, maxnode;
	long expect;
};

void get_mempolicy_arguments(struct ktest *t)
{
	int rc = run_in_child([&]() {
		Space s(t);
		if (!s.ok() || map_fixed(A, 2 * P) != (long)A)
			return 100;
		{
			/* Not the policy inherited from the suite's task. */
			KernelAccess kernel;
			if (sys_set_mempolicy(MPOL_DEFAULT, nullptr, 0))
				return 102;
		}
		const GetCase cases[] = {
			{ "unknown flag", 0, 0x8, 65, -EINVAL },
			{ "allowed nodes with node", 0, MPOL_F_MEMS_ALLOWED | MPOL_F_NODE, 65, -EINVAL },
			{ "allowed nodes with address", A, MPOL_F_MEMS_ALLOWED | MPOL_F_ADDR, 65, -EINVAL },
			{ "address without the flag", A, 0, 65, -EINVAL },
			{ "nothing mapped at the address", A + 10 * P, MPOL_F_ADDR, 65, -EFAULT },
			{ "mask of fewer than 64 nodes", 0, 0, 63, -EINVAL },
			{ "mask of 64 nodes", 0, 0, 64, 0 },
			{ "mask longer than a page", 0, 0, 4096 * 8 + 2, -EINVAL },
			{ "node of a task without interleave", 0, MPOL_F_NODE, 65, -EINVAL },
			{ "task policy", 0, 0, 65, 0 },
			{ "128-bit mask", 0, 0, 129, 0 },
			/* Rounding these up to whole words wraps; they are far longer than a page. */
			{ "maxnode at the top", 0, 0, ~0UL, -EINVAL },
			{ "maxnode a word short of the top", 0, 0, ~0UL - 60, -EINVAL },
		};
		int failed = 0;
		for (const GetCase &c : cases) {
			unsigned long mask[2] = { ~0UL, ~0UL };
			int mode = -1;
			long got;
			{
				KernelAccess kernel;
				got = sys_get_mempolicy(&mode, mask, c.maxnode, c.addr, c.flags);
			}
			if (got != c.expect) {
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, got, c.expect);
				failed++;
			}
			/* A 128-bit mask gets its second word cleared. */
			if (c.maxnode == 129 && got == 0 && mask[1] != 0)
				failed++;
		}

		/* The task's interleave: the node of its next allocation, then the mask as given. */
		unsigned long one = 1;
		{
			KernelAccess kernel;
			if (sys_set_mempolicy(MPOL_INTERLEAVE, &one, 65))
				return 101;
		}
		Got node = get_policy(0, MPOL_F_NODE);
		Got pol = get_policy(0, 0);
		if (node.err || node.mode != 0 || pol.err || pol.mode != MPOL_INTERLEAVE || pol.mask != 1)
			failed++;
		Got allowed = get_policy(0, MPOL_F_MEMS_ALLOWED);
		if (allowed.err || allowed.mode != 0 || !(allowed.mask & 1))
			failed++;

		/* The node of a page not there yet: it is faulted in. */
		Got where = get_policy(A + P, MPOL_F_ADDR | MPOL_F_NODE);
		if (where.err || where.mode != 0)
			failed++;
		return failed;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

/* -------------------------------------------------------- two nodes */

void faults_follow_area_policy(struct ktest *t)
{
	if (!ktest_named("mempolicy_range_placement"))
		KTEST_SKIP(t, "needs the two-node machine: runs only as ktest=mempolicy_range_placement");
	KTEST_ASSERT(t, num_online_nodes() == 2 && node_state(1, N_MEMORY));

	int rc = run_in_child([&]() {
		Space s(t);
		if (!s.ok() || map_fixed(A, 8 * P) != (long)A)
			return 100;
		/* The task binds to node 0; the area's own policies win over it. */
		unsigned long zero = 1;
		{
			KernelAccess kernel;
			if (sys_set_mempolicy(MPOL_BIND, &zero, 65))
				return 101;
		}
		if (mbind(A, 4 * P, MPOL_BIND, 2) || mbind(A + 4 * P, 4 * P, MPOL_INTERLEAVE, 3))
			return 1;
		int failed = 0;
		for (unsigned long i = 0; i < 8; i++) {
			/* A write fault allocates through the area's policy. */
			if (put_user(1, reinterpret_cast<int __user *>(A + i * P)))
				return 2;
			Got g = get_policy(A + i * P, MPOL_F_ADDR | MPOL_F_NODE);
			/* Interleave by page offset in the area: the offset's position in {0, 1}. */
			const int expect = i < 4 ? 1 : (int)(((A >> 12) + i) & 1);
			if (g.err || g.mode != expect) {
				ktest_fail(t, __FILE__, __LINE__, "page %lu on node %d (err %ld), expected %d", i, g.mode,
					   g.err, expect);
				failed++;
			}
		}
		/* A preferred policy of the other node: the write fault lands there. */
		if (map_fixed(A + 16 * P, P) != (long)(A + 16 * P) || mbind(A + 16 * P, P, MPOL_PREFERRED, 2) ||
		    put_user(1, reinterpret_cast<int __user *>(A + 16 * P)))
			return 3;
		Got g = get_policy(A + 16 * P, MPOL_F_ADDR | MPOL_F_NODE);
		if (g.err || g.mode != 1)
			failed++;
		return failed;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

/*
 * A shared file whose pages must come from a zone below the policy zone
 * (DMA here): mbind still sets the area's policy, but moving its pages to
 * the policy's node would take them out of that zone, so they stay.
 */
void low_zone_file_pages_stay(struct ktest *t)
{
	if (!ktest_named("mempolicy_range_placement"))
		KTEST_SKIP(t, "needs the two-node machine: runs only as ktest=mempolicy_range_placement");
	KTEST_ASSERT(t, num_online_nodes() == 2 && node_state(1, N_MEMORY));
	if (policy_zone <= ZONE_DMA || !populated_zone(&NODE_DATA(0)->node_zones[ZONE_DMA]))
		KTEST_SKIP(t, "needs a DMA zone below the policy zone on node 0");

	struct file *file = shmem_file_setup("low-zone", P, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	mapping_set_gfp_mask(file->f_mapping, GFP_USER | __GFP_DMA);
	int rc = run_in_child([&]() {
		Space s(t);
		if (!s.ok())
			return 100;
		if (vm_mmap(file, A, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0) != A)
			return 101;
		if (put_user(1, reinterpret_cast<int __user *>(A)))
			return 1;
		Got g = get_policy(A, MPOL_F_ADDR | MPOL_F_NODE);
		if (g.err || g.mode != 0)
			return 2;
		if (mbind(A, P, MPOL_BIND, 2, 65, MPOL_MF_MOVE | MPOL_MF_STRICT))
			return 3;
		g = get_policy(A, MPOL_F_ADDR);
		if (g.err || g.mode != MPOL_BIND || g.mask != 2)
			return 4;
		g = get_policy(A, MPOL_F_ADDR | MPOL_F_NODE);
		if (g.err || g.mode != 0) {
			ktest_fail(t, __FILE__, __LINE__, "the page moved to node %d (err %ld)", g.mode, g.err);
			return 5;
		}
		return 0;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
	struct page *page = find_get_page(file->f_mapping, 0);
	KTEST_EXPECT(t, page && page_zonenum(page) == ZONE_DMA);
	if (page)
		put_page(page);
	fput(file);
}

} // namespace

KTEST_SUITE(mempolicy_range, KTEST_CASE(mbind_arguments), KTEST_CASE(mbind_splits_and_merges),
	    KTEST_CASE(get_mempolicy_arguments));
KTEST_SUITE(mempolicy_range_placement, KTEST_CASE(faults_follow_area_policy), KTEST_CASE(low_zone_file_pages_stay));
