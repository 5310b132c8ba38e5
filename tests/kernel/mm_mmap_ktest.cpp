/*
 * Mappings of a user address space through the system calls: a fresh
 * address space is borrowed by the suite's thread, areas are made with
 * mmap, munmap and brk, and user addresses are touched with get_user and
 * put_user, so every fault takes the real path. After each step the area
 * list, the tree and its gap augmentation are checked against each other;
 * each case ends by comparing the committed-memory count (exactly) and the
 * free pages (within a little slack for the allocators' own caches) with
 * what they were before the address space existed.
 */
#include <varno/ktest.h>
#include <varno/mman.h>
#include <varno/mm_calls.h>
#include <varno/mm_fault.h>
#include <varno/profile.h>
#include <varno/notifier.h>
#include <varno/fs.h>
#include <varno/personality.h>
#include <varno/mount.h>
#include <varno/backing-dev.h>
#include <varno/file.h>
#include <varno/mm_tables.h>
#include <varno/mmu_context.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/rmap.h>
#include <varno/security.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/cpumask.h>
#include <varno/kthread.h>
#include <varno/prandom.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/vmacache.h>
#include <varno/vmstat.h>
#include <uapi/varno/resource.h>
#include <asm/vdso.h>
#include <asm/vdso_mapping.h>
#include <asm/vgtod.h>
#include "ktest_mm_leaks.h"
#include "ktest_plain_mount.h"
#include "ktest_pc_files.h"
#include <varno/uprobes.h>
#include <varno/perf_event.h>
#include "../../kernel/events/internal.h"

namespace {

constexpr unsigned long P = 4096;
/* Fixed addresses of the cases: far from the layout's bases. */
constexpr unsigned long A = 0x100000000UL;

long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long pgoff = 0)
{
	return sys_mmap_pgoff(addr, len, prot, flags, (unsigned long)-1, pgoff);
}

long map_fixed(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
{
	return map(addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
}

/* Writes a limit tunable as its file would: the value as decimal text through the row's handler. */
int write_limit_row(proc_handler *handler, void *data, int maxlen, unsigned long value)
{
	char text[24];
	size_t len = (size_t)snprintf(text, sizeof(text), "%lu", value);
	loff_t pos = 0;
	struct ctl_table row = { .procname = "limit", .data = data, .maxlen = maxlen, .mode = 0644,
				 .proc_handler = handler };
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	int ret = handler(&row, 1, text, &len, &pos);
	set_fs(old_fs);
	return ret;
}

void set_overcommit_ratio(int ratio)
{
	write_limit_row(overcommit_ratio_handler, &sysctl_overcommit_ratio, sizeof(int),
			(unsigned long)ratio);
}

void set_overcommit_kbytes(unsigned long kb)
{
	write_limit_row(overcommit_kbytes_handler, &sysctl_overcommit_kbytes, sizeof(long), kb);
}

/* What a case must give back. */
struct Usage {
	unsigned long free_pages;
	long committed;
};

Usage measure()
{
	/*
	 * Pages a slab cache keeps for its objects are not lost: count free plus
	 * slab pages. The file behind a shared anonymous area goes (with its
	 * pages and commitment) at its last release, which a kernel thread defers.
	 * Counted once settled: background threads woken meanwhile (reclaim,
	 * compaction, statistics) may hold pages for a moment.
	 */
	flush_delayed_fput();
	return { (unsigned long)ktest_mm::settled_pages_out(), percpu_counter_sum(&vm_committed_as) };
}

/* A fresh address space borrowed by the running thread for the scope of the object. */
class Space {
public:
	/*
	 * slack: pages the allocators' own caches may keep. With several
	 * processors the thread may have allocated on each, and each keeps
	 * its own slab partials: 16 a processor.
	 */
	explicit Space(struct ktest *t, long slack = 0)
		: t_(t), before_(measure()), slack_(slack ? slack : num_online_cpus() == 1 ? 8 : 16 * (long)num_online_cpus())
	{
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
		Usage after = measure();
		KTEST_EXPECT_EQ(t_, after.committed, before_.committed);
		/*
		 * Page-table pages and slab pages of the space are back; the caches
		 * may keep a few. Judged on one processor only: elsewhere the other
		 * processors' own work allocates meanwhile and their slab caches
		 * keep what this case freed there.
		 */
		long lost = (long)before_.free_pages - (long)after.free_pages;
		if (num_online_cpus() == 1 && lost > slack_)
			ktest_fail(t_, __FILE__, __LINE__, "%ld pages not given back", lost);
	}
	Space(const Space &) = delete;
	Space &operator=(const Space &) = delete;

	bool ok() const { return mm_ != nullptr; }
	struct mm_struct *mm() const { return mm_; }

private:
	struct ktest *t_;
	Usage before_;
	long slack_;
	struct mm_struct *mm_ = nullptr;
};

/* Largest gap of the subtree at rb, checking every node's stored value on the way. */
unsigned long check_gaps(struct ktest *t, struct rb_node *rb, bool *bad)
{
	if (!rb)
		return 0;
	struct vm_area_struct *vma = rb_entry(rb, struct vm_area_struct, vm_rb);
	unsigned long gap = vm_start_gap(vma);
	unsigned long prev_end = vma->vm_prev ? vma->vm_prev->vm_end : 0;
	gap = gap > prev_end ? gap - prev_end : 0;
	unsigned long left = check_gaps(t, rb->rb_left, bad), right = check_gaps(t, rb->rb_right, bad);
	unsigned long max = gap > left ? gap : left;
	max = max > right ? max : right;
	if (vma->rb_subtree_gap != max && !*bad) {
		ktest_fail(t, __FILE__, __LINE__, "area %lx-%lx: subtree gap %lx, should be %lx", vma->vm_start,
			   vma->vm_end, vma->rb_subtree_gap, max);
		*bad = true;
	}
	return max;
}

/* The list, the tree, the count, the last end and every gap agree. */
void check_tree(struct ktest *t, struct mm_struct *mm)
{
	int n = 0;
	struct vm_area_struct *prev = nullptr;
	struct rb_node *rb = rb_first(&mm->mm_rb);

	for (struct vm_area_struct *vma = mm->mmap; vma; prev = vma, vma = vma->vm_next, n++) {
		KTEST_ASSERT(t, vma->vm_prev == prev);
		KTEST_ASSERT(t, vma->vm_start < vma->vm_end);
		KTEST_ASSERT(t, !prev || prev->vm_end <= vma->vm_start);
		KTEST_ASSERT(t, rb && rb_entry(rb, struct vm_area_struct, vm_rb) == vma);
		KTEST_ASSERT(t, vma->vm_mm == mm);
		rb = rb_next(rb);
	}
	KTEST_EXPECT(t, rb == nullptr);
	KTEST_EXPECT_EQ(t, n, mm->map_count);
	KTEST_EXPECT_EQ(t, mm->highest_vm_end, prev ? prev->vm_end : 0);
	bool bad = false;
	check_gaps(t, mm->mm_rb.rb_node, &bad);
}

/* ---- lookup and the tree ---- */

void find_and_gaps(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	/* Areas with holes of different sizes, placed out of address order. */
	const unsigned long starts[] = { A + 40 * P, A, A + 10 * P, A + 100 * P, A + 3 * P, A + 64 * P };
	for (unsigned long start : starts) {
		KTEST_EXPECT_EQ(t, map_fixed(start, 2 * P), (long)start);
		check_tree(t, mm);
	}
	KTEST_EXPECT_EQ(t, mm->map_count, 6);

	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, A + 5 * P); /* in the hole above A + 3P */
	KTEST_EXPECT(t, vma && vma->vm_start == A + 10 * P);
	vma = find_vma(mm, A + 11 * P);
	KTEST_EXPECT(t, vma && vma->vm_start == A + 10 * P);
	KTEST_EXPECT(t, find_vma(mm, A + 102 * P) == nullptr);
	struct vm_area_struct *prev = nullptr;
	KTEST_EXPECT(t, find_vma_prev(mm, A + 200 * P, &prev) == nullptr);
	KTEST_EXPECT(t, prev && prev->vm_start == A + 100 * P);
	vma = find_vma_prev(mm, A + 41 * P, &prev);
	KTEST_EXPECT(t, vma && vma->vm_start == A + 40 * P && prev && prev->vm_start == A + 10 * P);
	KTEST_EXPECT(t, find_vma_intersection(mm, A + 5 * P, A + 10 * P) == nullptr);
	up_read(&mm->mmap_sem);

	/* Removing areas keeps the gaps right (each removal reshapes the tree). */
	for (unsigned long start : starts) {
		KTEST_EXPECT_EQ(t, vm_munmap(start, 2 * P), 0);
		check_tree(t, mm);
	}
	KTEST_EXPECT_EQ(t, mm->map_count, 0);
	KTEST_EXPECT(t, mm->mmap == nullptr && mm->mm_rb.rb_node == nullptr);
}

/*
 * Random fixed mappings and unmappings over a window of pages against a
 * model of the window (each page unmapped, read-only or writable): after
 * every step the tree is checked, every page's area and protection match
 * the model, the areas are exactly its maximal runs (equal neighbours
 * always merge), and both free-range searches agree with a scan of it.
 */
void random_against_model(struct ktest *t)
{
	constexpr unsigned long PAGES = 192;
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	static u8 model[PAGES];
	memset(model, 0, sizeof(model));
	struct rnd_state rnd = { 0x12345, 0x6789a, 0xbcdef, 0x1234567 };
	auto random = [&](u32 n) { return (u32)(((u64)prandom_u32_state(&rnd) * n) >> 32); };

	for (int step = 0; step < 400; step++) {
		unsigned long first = random(PAGES), n = 1 + random(12);
		if (first + n > PAGES)
			n = PAGES - first;
		u8 kind = (u8)random(3); /* 0 unmap, 1 read-only, 2 writable */
		unsigned long addr = A + first * P;
		if (kind == 0)
			KTEST_ASSERT(t, vm_munmap(addr, n * P) == 0);
		else
			KTEST_ASSERT(t, map_fixed(addr, n * P, kind == 1 ? PROT_READ : PROT_READ | PROT_WRITE) == (long)addr);
		memset(model + first, kind, n);

		check_tree(t, mm);
		if (t->failures)
			return;
		int runs = 0;
		for (unsigned long i = 0; i < PAGES; i++) {
			if (model[i] && (i == 0 || model[i - 1] != model[i]))
				runs++;
			struct vm_area_struct *vma = find_vma_intersection(mm, A + i * P, A + (i + 1) * P);
			bool ok = model[i] ? vma && !!(vma->vm_flags & VM_WRITE) == (model[i] == 2) : !vma;
			if (!ok) {
				ktest_fail(t, __FILE__, __LINE__, "step %d: page %lu is %d in the model", step, i, model[i]);
				return;
			}
		}
		KTEST_EXPECT_EQ(t, mm->map_count, runs);

		/* The lowest and the highest free range of a random length inside the window. */
		unsigned long len = 1 + random(8);
		long lowest = -1, highest = -1;
		for (unsigned long i = 0, free = 0; i < PAGES; i++) {
			free = model[i] ? 0 : free + 1;
			if (free >= len) {
				if (lowest < 0)
					lowest = (long)(i + 1 - len);
				highest = (long)(i + 1 - len);
			}
		}
		struct vm_unmapped_area_info up = { 0, len * P, A, A + PAGES * P, 0, 0 };
		struct vm_unmapped_area_info down = { VM_UNMAPPED_AREA_TOPDOWN, len * P, A, A + PAGES * P, 0, 0 };
		down_read(&mm->mmap_sem);
		unsigned long got_up = unmapped_area(&up), got_down = unmapped_area_topdown(&down);
		up_read(&mm->mmap_sem);
		unsigned long want_up = lowest < 0 ? -ENOMEM : A + (unsigned long)lowest * P;
		unsigned long want_down = highest < 0 ? -ENOMEM : A + (unsigned long)highest * P;
		if (got_up != want_up || got_down != want_down) {
			ktest_fail(t, __FILE__, __LINE__, "step %d, %lu pages: found %lx/%lx, free %lx/%lx", step, len,
				   got_up, got_down, want_up, want_down);
			return;
		}
	}
}

/*
 * The lookup cache serves only a process's own threads: the suite's thread
 * passes for one (no kernel-thread flag) for the scope of the object.
 */
class AsProcessThread {
public:
	/* Its slots start empty, as a thread's do after exec. */
	AsProcessThread() : flags_(current->flags)
	{
		vmacache_flush(current);
		current->flags &= ~PF_KTHREAD;
	}
	~AsProcessThread()
	{
		current->flags = flags_;
		vmacache_flush(current);
	}

private:
	unsigned int flags_;
};

void lookup_cache(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	KTEST_ASSERT(t, map_fixed(A, 2 * P) == (long)A);
	KTEST_ASSERT(t, map_fixed(A + 4 * P, 2 * P, PROT_READ) == (long)(A + 4 * P));
	AsProcessThread as_process;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *lo = find_vma(mm, A + P);
	up_read(&mm->mmap_sem);
	KTEST_ASSERT(t, lo && lo->vm_start == A);
	/* The slot of the address's page holds the area now. */
	KTEST_EXPECT(t, current->vmacache[(A + P) >> 12 & 3] == lo);
	KTEST_EXPECT(t, vmacache_find(mm, A) == lo);

	/* Unmapping frees the area: no lookup may return it any more. */
	KTEST_ASSERT(t, vm_munmap(A, 2 * P) == 0);
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, A + P);
	up_read(&mm->mmap_sem);
	KTEST_EXPECT(t, vma && vma->vm_start == A + 4 * P);

	/* Merging away an area invalidates too; so does the sequence number's wrap. */
	KTEST_ASSERT(t, map_fixed(A + 6 * P, P, PROT_READ) == (long)(A + 6 * P));
	down_read(&mm->mmap_sem);
	vma = find_vma(mm, A + 6 * P);
	up_read(&mm->mmap_sem);
	KTEST_EXPECT(t, vma && vma->vm_start == A + 4 * P && vma->vm_end == A + 7 * P);
	mm->vmacache_seqnum = ~0U;
	current->vmacache_seqnum = ~0U;
	KTEST_ASSERT(t, vm_munmap(A + 4 * P, P) == 0);
	KTEST_EXPECT_EQ(t, mm->vmacache_seqnum, 0);
	down_read(&mm->mmap_sem);
	vma = find_vma(mm, A + 4 * P);
	up_read(&mm->mmap_sem);
	KTEST_EXPECT(t, vma && vma->vm_start == A + 5 * P);
	/* Another mm's lookups never use this thread's slots. */
	KTEST_EXPECT(t, vmacache_find(&init_mm, A + 5 * P) == nullptr);

	/* With a second user of the mm, the wrap clears the slots of every thread using it at once. */
	KTEST_ASSERT(t, map_fixed(A + 20 * P, P) == (long)(A + 20 * P));
	down_read(&mm->mmap_sem);
	find_vma(mm, A + 5 * P);
	up_read(&mm->mmap_sem);
	KTEST_EXPECT(t, vmacache_find(mm, A + 5 * P) != nullptr);
	mmget(mm);
	mm->vmacache_seqnum = ~0U;
	KTEST_ASSERT(t, vm_munmap(A + 20 * P, P) == 0);
	bool cleared = true;
	for (int i = 0; i < VMACACHE_SIZE; i++)
		cleared &= current->vmacache[i] == nullptr;
	KTEST_EXPECT(t, cleared);
	mmput(mm);
}

void stack_gap_in_tree(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	/* A stack 512 KiB above its neighbour: inside the 1 MiB guard gap, so no free gap. */
	KTEST_ASSERT(t, map_fixed(A, P) == (long)A);
	unsigned long stack = A + P + (512UL << 10);
	KTEST_ASSERT(t, map(stack, 4 * P, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN) == (long)stack);
	check_tree(t, mm);
	struct vm_area_struct *vma = mm->mmap->vm_next;
	KTEST_EXPECT(t, vma->vm_flags & VM_GROWSDOWN);
	KTEST_EXPECT_EQ(t, vm_start_gap(vma), stack - stack_guard_gap);
	/* The root's subtree covers both: its largest gap is the one below the first area. */
	struct vm_area_struct *root = rb_entry(mm->mm_rb.rb_node, struct vm_area_struct, vm_rb);
	KTEST_EXPECT_EQ(t, root->rb_subtree_gap, A);
}

/* ---- merging and splitting through mmap and munmap ---- */

void merge_fills_hole(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	KTEST_ASSERT(t, map_fixed(A, 2 * P) == (long)A);
	KTEST_ASSERT(t, map_fixed(A + 3 * P, 2 * P) == (long)(A + 3 * P));
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	/* Exactly the hole: the predecessor absorbs the range and the successor. */
	KTEST_ASSERT(t, map_fixed(A + 2 * P, P) == (long)(A + 2 * P));
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	KTEST_EXPECT(t, mm->mmap->vm_start == A && mm->mmap->vm_end == A + 5 * P);
	KTEST_EXPECT_EQ(t, mm->mmap->vm_pgoff, A >> 12);
	check_tree(t, mm);

	/* Adjacent above and below: the area grows, no new one. */
	KTEST_ASSERT(t, map_fixed(A + 5 * P, P) == (long)(A + 5 * P));
	KTEST_ASSERT(t, map_fixed(A - P, P) == (long)(A - P));
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	KTEST_EXPECT(t, mm->mmap->vm_start == A - P && mm->mmap->vm_end == A + 6 * P);
	KTEST_EXPECT_EQ(t, mm->mmap->vm_pgoff, (A - P) >> 12);
	/* Different protection: no merge. */
	KTEST_ASSERT(t, map_fixed(A + 6 * P, P, PROT_READ) == (long)(A + 6 * P));
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	check_tree(t, mm);
	KTEST_EXPECT_EQ(t, mm->total_vm, 8);
}

void merge_keeps_anon_vmas_apart(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	KTEST_ASSERT(t, map_fixed(A, P) == (long)A);
	KTEST_ASSERT(t, map_fixed(A + 2 * P, P) == (long)(A + 2 * P));
	/* A fault gives each its own anon_vma. */
	KTEST_ASSERT(t, put_user(1, (int __user *)A) == 0);
	KTEST_ASSERT(t, put_user(2, (int __user *)(A + 2 * P)) == 0);
	KTEST_ASSERT(t, mm->mmap->anon_vma && mm->mmap->vm_next->anon_vma);
	KTEST_ASSERT(t, mm->mmap->anon_vma != mm->mmap->vm_next->anon_vma);

	/* Filling the hole extends the predecessor only: two anon_vmas never share an area. */
	KTEST_ASSERT(t, map_fixed(A + P, P) == (long)(A + P));
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	KTEST_EXPECT_EQ(t, mm->mmap->vm_end, A + 2 * P);
	check_tree(t, mm);
	int v = 0;
	KTEST_EXPECT(t, get_user(v, (int __user *)(A + 2 * P)) == 0 && v == 2);
	KTEST_EXPECT(t, get_user(v, (int __user *)A) == 0 && v == 1);
}

/*
 * A protection change as the protection call makes it: [addr, end) of the
 * area at addr takes flags, merging with a neighbour when it can, else
 * splitting the area; then the flags are set. Returns the area now at addr.
 */
struct vm_area_struct *change_flags(struct mm_struct *mm, unsigned long addr, unsigned long end,
				    unsigned long flags)
{
	struct vm_area_struct *prev, *vma = find_vma_prev(mm, addr, &prev);
	if (addr > vma->vm_start)
		prev = vma;
	pgoff_t pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> 12);
	struct vm_area_struct *merged = vma_merge(mm, prev, addr, end, flags, vma->anon_vma, vma->vm_file, pgoff,
						  nullptr, vma->vm_userfaultfd_ctx);
	if (merged) {
		vma = merged;
	} else {
		if (addr != vma->vm_start && split_vma(mm, vma, addr, 1))
			return nullptr;
		if (end != vma->vm_end && split_vma(mm, vma, end, 0))
			return nullptr;
	}
	vma->vm_flags = flags;
	vma_set_page_prot(vma);
	return find_vma(mm, addr);
}

/* Every case of the bounds primitive, reached through merges of a changed range with its neighbours. */
void merge_on_change(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	/* Six written pages: one area, one anon_vma. */
	KTEST_ASSERT(t, map_fixed(A, 6 * P) == (long)A);
	const unsigned long rw = mm->mmap->vm_flags & ~VM_SOFTDIRTY, ro = rw & ~VM_WRITE;
	for (int i = 0; i < 6; i++)
		KTEST_ASSERT(t, put_user(i + 1, (int __user *)(A + i * P)) == 0);
	struct anon_vma *anon_vma = mm->mmap->anon_vma;
	KTEST_ASSERT(t, anon_vma);

	static const struct {
		const char *what;
		unsigned long addr, end; /* pages from A */
		bool read_only;
		int areas;
		unsigned long bounds[4]; /* starts of the areas after the change, pages from A */
	} steps[] = {
		{ "middle split off", 2, 4, true, 3, { 0, 2, 4 } },
		{ "prefix joins predecessor", 2, 3, false, 3, { 0, 3, 4 } },
		{ "range equal to both neighbours", 3, 4, false, 1, { 0 } },
		{ "page split off", 1, 2, true, 3, { 0, 1, 2 } },
		{ "page equal to both neighbours", 1, 2, false, 1, { 0 } },
		{ "head split off", 0, 1, true, 2, { 0, 1 } },
		{ "head joins successor", 0, 1, false, 1, { 0 } },
		{ "tail split off", 5, 6, true, 2, { 0, 5 } },
		{ "suffix joins successor", 4, 5, true, 2, { 0, 4 } },
	};
	for (const auto &st : steps) {
		down_write(&mm->mmap_sem);
		struct vm_area_struct *vma = change_flags(mm, A + st.addr * P, A + st.end * P, st.read_only ? ro : rw);
		up_write(&mm->mmap_sem);
		if (!vma || vma->vm_start > A + st.addr * P) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no area at the range", st.what);
			continue;
		}
		if (mm->map_count != st.areas)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d areas, expected %d", st.what, mm->map_count, st.areas);
		int i = 0;
		for (struct vm_area_struct *v = mm->mmap; v && i < st.areas; v = v->vm_next, i++) {
			if (v->vm_start != A + st.bounds[i] * P || v->vm_pgoff != (v->vm_start >> 12) ||
			    v->anon_vma != anon_vma)
				ktest_fail(t, __FILE__, __LINE__, "%s: area %d at %lx pgoff %lx flags %lx", st.what, i,
					   v->vm_start, v->vm_pgoff, v->vm_flags);
		}
		check_tree(t, mm);
	}
	/* The pages stayed where they were through every change. */
	for (int i = 0; i < 6; i++) {
		int v = 0;
		KTEST_EXPECT(t, get_user(v, (int __user *)(A + i * P)) == 0 && v == i + 1);
	}
	KTEST_EXPECT_EQ(t, mm->total_vm, 6);

	/* A copy of an area elsewhere (as a move makes it, charged first): a new area with the same anon_vma. */
	down_write(&mm->mmap_sem);
	KTEST_ASSERT(t, security_vm_enough_memory_mm(mm, 2) == 0);
	struct vm_area_struct *src = mm->mmap;
	bool need_rmap_locks = true;
	struct vm_area_struct *copy = copy_vma(&src, A + 16 * P, 2 * P, src->vm_pgoff, &need_rmap_locks);
	KTEST_EXPECT(t, copy && copy != src && copy->vm_start == A + 16 * P && copy->vm_pgoff == src->vm_pgoff);
	KTEST_EXPECT(t, copy && copy->anon_vma == anon_vma && !need_rmap_locks);
	/* Over an existing area: refused. */
	KTEST_EXPECT(t, copy_vma(&src, A + 3 * P, 2 * P, 0, &need_rmap_locks) == nullptr);
	up_write(&mm->mmap_sem);
	KTEST_EXPECT_EQ(t, mm->map_count, 3);
	check_tree(t, mm);
	/* Teardown of the copy: its pages were never moved, so nothing maps there yet. */
	KTEST_EXPECT_EQ(t, vm_munmap(A + 16 * P, 2 * P), 0);
}

/* The profiling hooks' munmap chain hears of each munmap call, before the range goes, by its address. */
unsigned long munmap_heard;
int heard_munmap(struct notifier_block *, unsigned long, void *addr)
{
	munmap_heard = (unsigned long)addr;
	return NOTIFIER_RESULT_OK;
}

void munmap_tells_profilers(struct ktest *t)
{
	static struct notifier_block nb = { heard_munmap, nullptr, 0 };
	KTEST_ASSERT(t, profile_event_register(PROFILE_MUNMAP, &nb) == 0);
	{
		Space s(t);
		if (s.ok()) {
			KTEST_EXPECT_EQ(t, map_fixed(A, 2 * P), (long)A);
			munmap_heard = 0;
			KTEST_EXPECT_EQ(t, sys_munmap(A + P, P), 0);
			KTEST_EXPECT_EQ(t, munmap_heard, A + P);
			/* The kernel's own unmapping is not a call of the process's. */
			munmap_heard = 0;
			KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
			KTEST_EXPECT_EQ(t, munmap_heard, 0);
		}
	}
	profile_event_unregister(PROFILE_MUNMAP, &nb);
}

void munmap_splits(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	KTEST_ASSERT(t, map_fixed(A, 8 * P) == (long)A);
	for (unsigned long i = 0; i < 8; i++)
		KTEST_ASSERT(t, put_user((int)i + 1, (int __user *)(A + i * P)) == 0);
	long committed = percpu_counter_sum(&vm_committed_as);

	/* A hole in the middle: two areas, the upper one's offset moved with it. */
	KTEST_EXPECT_EQ(t, vm_munmap(A + 3 * P, 2 * P), 0);
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	struct vm_area_struct *lo = mm->mmap, *hi = lo->vm_next;
	KTEST_EXPECT(t, lo->vm_end == A + 3 * P && hi->vm_start == A + 5 * P);
	KTEST_EXPECT_EQ(t, hi->vm_pgoff, (A >> 12) + 5);
	KTEST_EXPECT_EQ(t, mm->total_vm, 6);
	KTEST_EXPECT_EQ(t, mm->data_vm, 6);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), committed - 2);
	check_tree(t, mm);
	/* The rest keeps its contents; the hole faults. */
	int v = 0;
	KTEST_EXPECT(t, get_user(v, (int __user *)(A + 2 * P)) == 0 && v == 3);
	KTEST_EXPECT(t, get_user(v, (int __user *)(A + 5 * P)) == 0 && v == 6);
	KTEST_EXPECT_EQ(t, get_user(v, (int __user *)(A + 3 * P)), -EFAULT);

	/* At the map-count limit a middle hole is refused and nothing changes. */
	int old_max = sysctl_max_map_count;
	sysctl_max_map_count = mm->map_count;
	KTEST_EXPECT_EQ(t, vm_munmap(A + P, P), -ENOMEM);
	/* An edge needs no new area. */
	KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
	down_write(&mm->mmap_sem);
	KTEST_EXPECT_EQ(t, split_vma(mm, mm->mmap, A + 2 * P, 0), -ENOMEM);
	sysctl_max_map_count = old_max;
	KTEST_EXPECT_EQ(t, split_vma(mm, mm->mmap, A + 2 * P, 0), 0);
	up_write(&mm->mmap_sem);
	KTEST_EXPECT_EQ(t, mm->map_count, 3);
	KTEST_EXPECT_EQ(t, mm->mmap->vm_next->vm_pgoff, (A >> 12) + 2);
	check_tree(t, mm);

	/* One call over several areas and holes removes them all. */
	KTEST_EXPECT_EQ(t, vm_munmap(A, 16 * P), 0);
	KTEST_EXPECT_EQ(t, mm->map_count, 0);
	KTEST_EXPECT_EQ(t, mm->total_vm, 0);
	KTEST_EXPECT_EQ(t, mm->data_vm, 0);
	check_tree(t, mm);
}

void fixed_map_replaces(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	KTEST_ASSERT(t, map_fixed(A, 4 * P) == (long)A);
	KTEST_ASSERT(t, put_user(7, (int __user *)(A + P)) == 0);
	KTEST_ASSERT(t, map_fixed(A + P, P, PROT_READ) == (long)(A + P));
	KTEST_EXPECT_EQ(t, mm->map_count, 3);
	KTEST_EXPECT_EQ(t, mm->total_vm, 4);
	KTEST_EXPECT(t, mm->mmap->vm_next->vm_flags & VM_FIXED);
	int v = -1;
	KTEST_EXPECT(t, get_user(v, (int __user *)(A + P)) == 0 && v == 0);
	/* Read-only now: the write faults. */
	KTEST_EXPECT_EQ(t, put_user(1, (int __user *)(A + P)), -EFAULT);
	check_tree(t, mm);
}

/* ---- requests refused ---- */

void mmap_errors(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS;

	static const struct {
		unsigned long addr, len, prot, flags, pgoff;
		long expect;
	} cases[] = {
		{ 0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, -EINVAL },
		{ 0, ~0UL - 100, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, -ENOMEM },
		{ 0, 1UL << 48, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, -ENOMEM },
		{ 0, 2 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, ~0UL, -EOVERFLOW },
		{ 0, P, PROT_READ, MAP_ANONYMOUS, 0, -EINVAL },
		{ 0, P, PROT_READ, MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS, 0, -EINVAL },
		{ 0, P, PROT_READ, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0, -EINVAL },
		/* The default huge-page pool is empty on this machine: nothing to reserve. */
		{ 0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, 0, -ENOMEM },
		{ 0, P, PROT_READ, MAP_PRIVATE, 0, -EBADF },
		{ A + 1, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0, -EINVAL },
		{ 0x7ffffffff000UL, 2 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0, -ENOMEM },
	};
	for (const auto &c : cases) {
		long got = map(c.addr, c.len, c.prot, c.flags, c.pgoff);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "mmap(%lx, %lx, %lx, %lx, pgoff %lx) = %ld, expected %ld",
				   c.addr, c.len, c.prot, c.flags, c.pgoff, got, c.expect);
	}
	KTEST_EXPECT_EQ(t, mm->map_count, 0);
	KTEST_EXPECT_EQ(t, mm->total_vm, 0);

	/* munmap's own checks; an unmapped range is not an error. */
	KTEST_EXPECT_EQ(t, vm_munmap(A + 1, P), -EINVAL);
	KTEST_EXPECT_EQ(t, vm_munmap(A, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, vm_munmap(0x7ffffffff000UL, 2 * P), -EINVAL);
	KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);

	/* A hint below mmap_min_addr is raised to it. */
	unsigned long old_min = mmap_min_addr;
	mmap_min_addr = 0x10000;
	KTEST_EXPECT_EQ(t, map(0x3000, P, PROT_READ, anon), 0x10000);
	mmap_min_addr = old_min;

	/* The map-count limit: the check is before the mapping, so the count may pass it by one. */
	int old_max = sysctl_max_map_count;
	sysctl_max_map_count = mm->map_count;
	KTEST_EXPECT(t, map(A, P, PROT_READ, anon | MAP_FIXED) == (long)A);
	KTEST_EXPECT_EQ(t, map(A + 4 * P, P, PROT_WRITE, anon | MAP_FIXED), -ENOMEM);
	sysctl_max_map_count = old_max;
	KTEST_EXPECT_EQ(t, mm->map_count, 2);

	/* remap_file_pages refuses a protection and private areas. */
	KTEST_EXPECT_EQ(t, sys_remap_file_pages(A, P, PROT_READ, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_remap_file_pages(A, P, 0, 0, 0), -EINVAL);
	check_tree(t, mm);
}

/* A limit of the running task, set for the scope of the object. */
class Rlimit {
public:
	Rlimit(unsigned int which, unsigned long cur) : which_(which), old_(current->signal->rlim[which])
	{
		current->signal->rlim[which].rlim_cur = cur;
	}
	~Rlimit() { current->signal->rlim[which_] = old_; }

private:
	unsigned int which_;
	struct rlimit old_;
};

void rlimits(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();

	KTEST_ASSERT(t, map_fixed(A, 4 * P, PROT_READ) == (long)A);
	{
		Rlimit as(RLIMIT_AS, 8 * P);
		KTEST_EXPECT_EQ(t, map(0, 5 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), -ENOMEM);
		KTEST_EXPECT(t, !IS_ERR_VALUE(map(0, 4 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS)));
		/* Over an existing area only the difference counts. */
		KTEST_EXPECT_EQ(t, map_fixed(A, 4 * P, PROT_READ | PROT_EXEC), (long)A);
	}
	KTEST_EXPECT_EQ(t, mm->total_vm, 8);
	{
		/* Private writable memory is data; read-only is not. */
		Rlimit data(RLIMIT_DATA, 2 * P);
		KTEST_EXPECT_EQ(t, map(0, 3 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS), -ENOMEM);
		KTEST_EXPECT(t, !IS_ERR_VALUE(map(0, 3 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS)));
		KTEST_EXPECT(t, !IS_ERR_VALUE(map(0, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS)));
	}
	{
		/* Over the locked-memory limit only a task that may lock any amount gets it. */
		Rlimit memlock(RLIMIT_MEMLOCK, P);
		long got = map(A + 0x100000, 2 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED | MAP_FIXED);
		if (capable(CAP_IPC_LOCK)) {
			KTEST_EXPECT_EQ(t, got, (long)(A + 0x100000));
			KTEST_EXPECT_EQ(t, mm->locked_vm, 2);
			KTEST_EXPECT_EQ(t, vm_munmap(A + 0x100000, P), 0);
			KTEST_EXPECT_EQ(t, mm->locked_vm, 1);
		} else {
			KTEST_EXPECT_EQ(t, got, -EAGAIN);
		}
	}
	check_tree(t, mm);
}

/* ---- accounting ---- */

void accounting(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	long c0 = percpu_counter_sum(&vm_committed_as);

	static const struct {
		unsigned long prot, flags;
		bool charged;     /* the area itself is accounted */
		long committed;   /* pages committed by the mapping (a shared area: by its file) */
		unsigned long mm_struct::*cls;
	} cases[] = {
		{ PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, true, 3, &mm_struct::data_vm },
		{ PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, false, 0, &mm_struct::data_vm },
		{ PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, false, 0, nullptr },
		{ PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, false, 0, &mm_struct::exec_vm },
		{ PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, false, 3, nullptr },
		{ PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, false, 0, nullptr },
		{ PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, true, 3, &mm_struct::stack_vm },
	};
	unsigned long addr = A;
	for (const auto &c : cases) {
		unsigned long total = mm->total_vm;
		unsigned long cls = c.cls ? mm->*(c.cls) : 0;
		long before = percpu_counter_sum(&vm_committed_as);
		KTEST_ASSERT(t, map(addr, 3 * P, c.prot, c.flags | MAP_FIXED) == (long)addr);
		struct vm_area_struct *vma = find_vma(mm, addr);
		KTEST_ASSERT(t, vma && vma->vm_start == addr);
		KTEST_EXPECT_EQ(t, !!(vma->vm_flags & VM_ACCOUNT), c.charged);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as) - before, c.committed);
		KTEST_EXPECT_EQ(t, mm->total_vm - total, 3);
		if (c.cls)
			KTEST_EXPECT_EQ(t, mm->*(c.cls) - cls, 3);
		/* Kept apart by a hole. */
		addr += 8 * P;
	}
	KTEST_EXPECT_EQ(t, mm->data_vm, 6);
	KTEST_EXPECT_EQ(t, mm->exec_vm, 3);
	KTEST_EXPECT_EQ(t, mm->stack_vm, 3);

	/* Unmapping gives it all back (the shared areas' files at their deferred release). */
	KTEST_EXPECT_EQ(t, vm_munmap(A, addr - A), 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), c0);
	KTEST_EXPECT_EQ(t, mm->total_vm, 0);
	KTEST_EXPECT_EQ(t, mm->data_vm + mm->exec_vm + mm->stack_vm, 0);
	KTEST_EXPECT(t, mm->hiwater_vm >= 18);

	/* Mapped, touched and left for the teardown: the Space checks the count and the pages come back. */
	KTEST_ASSERT(t, map_fixed(A, 16 * P) == (long)A);
	for (unsigned long i = 0; i < 16; i++)
		KTEST_ASSERT(t, put_user(1, (int __user *)(A + i * P)) == 0);
}

/* The overcommit policies, each restored afterwards. */
void overcommit(struct ktest *t)
{
	int mode = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
	unsigned long kbytes = sysctl_overcommit_kbytes;
	long c0 = percpu_counter_sum(&vm_committed_as);
	long huge = (long)totalram_pages * 4;

	/* Always: anything goes and is counted. */
	sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, huge, 1), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), c0 + huge);
	vm_unacct_memory(huge);

	/* Heuristic: one request larger than what could be freed is refused, and not counted. */
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, huge, 1), -ENOMEM);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), c0);
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 16, 1), 0);
	vm_unacct_memory(16);

	/* Never: against the ratio's limit, or the kbytes' when that was written last. */
	sysctl_overcommit_memory = OVERCOMMIT_NEVER;
	int r = 50;
	set_overcommit_ratio(r);
	KTEST_EXPECT_EQ(t, vm_commit_limit(), totalram_pages / 2);
	unsigned long kb = 4096;
	set_overcommit_kbytes(kb);
	KTEST_EXPECT_EQ(t, sysctl_overcommit_ratio, 0);
	KTEST_EXPECT_EQ(t, vm_commit_limit(), 1024);
	/*
	 * A limit 20000 pages above what is committed, plus the administrator's
	 * reserve of 1024 pages. The counter is read without folding the
	 * processors' parts: the margins are far above its batch.
	 */
	kb = (unsigned long)(c0 + 20000 + 1024) * 4;
	set_overcommit_kbytes(kb);
	unsigned long admin = sysctl_admin_reserve_kbytes;
	sysctl_admin_reserve_kbytes = 4096;
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 15000, 1), 0);
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 20000, 1), -ENOMEM);
	/* Without the administrator's right its reserve is off limits. */
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 4000, 1), 0);
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 2000, 0), -ENOMEM);
	KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 1000, 1), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), c0 + 20000);
	vm_unacct_memory(20000);
	sysctl_admin_reserve_kbytes = admin;
	set_overcommit_ratio(r);
	KTEST_EXPECT_EQ(t, sysctl_overcommit_kbytes, 0);

	sysctl_overcommit_memory = mode;
	sysctl_overcommit_ratio = ratio;
	sysctl_overcommit_kbytes = kbytes;
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), c0);
}

/* ---- brk ---- */

void brk(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	const unsigned long base = A + 0x100000;

	/* What exec would have set: an empty heap after the data. */
	mm->start_brk = mm->brk = base + 0x10;
	mm->start_data = mm->end_data = base;

	KTEST_EXPECT_EQ(t, sys_brk(base), (long)(base + 0x10)); /* below the start: unchanged */
	KTEST_EXPECT_EQ(t, sys_brk(base + 0x100), (long)(base + 0x100)); /* same page: only the value */
	KTEST_EXPECT_EQ(t, mm->map_count, 0);

	KTEST_EXPECT_EQ(t, sys_brk(base + 3 * P), (long)(base + 3 * P));
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	KTEST_EXPECT(t, mm->mmap->vm_start == base + P && mm->mmap->vm_end == base + 3 * P);
	KTEST_EXPECT(t, mm->mmap->vm_flags & VM_ACCOUNT);
	KTEST_EXPECT_EQ(t, mm->data_vm, 2);
	KTEST_ASSERT(t, put_user(5, (int __user *)(base + 2 * P)) == 0);

	/* Growing again extends the same area. */
	KTEST_EXPECT_EQ(t, sys_brk(base + 5 * P), (long)(base + 5 * P));
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	KTEST_EXPECT_EQ(t, mm->data_vm, 4);

	/* Shrinking unmaps. */
	KTEST_EXPECT_EQ(t, sys_brk(base + 2 * P + 8), (long)(base + 2 * P + 8));
	KTEST_EXPECT_EQ(t, mm->mmap->vm_end, base + 3 * P);
	int v = 0;
	KTEST_EXPECT(t, get_user(v, (int __user *)(base + 2 * P)) == 0 && v == 5);

	/* Not within a page of the next area. */
	KTEST_ASSERT(t, map_fixed(base + 8 * P, P, PROT_READ) == (long)(base + 8 * P));
	KTEST_EXPECT_EQ(t, sys_brk(base + 7 * P + 1), (long)(base + 2 * P + 8));
	KTEST_EXPECT_EQ(t, sys_brk(base + 7 * P), (long)(base + 7 * P));
	/* Nor within the guard gap of a stack above. */
	KTEST_ASSERT(t, vm_munmap(base + 8 * P, P) == 0);
	unsigned long stack = base + 7 * P + stack_guard_gap + 4 * P;
	KTEST_ASSERT(t, map(stack, P, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN) == (long)stack);
	KTEST_EXPECT_EQ(t, sys_brk(base + 12 * P), (long)(base + 7 * P));
	KTEST_EXPECT_EQ(t, sys_brk(base + 10 * P), (long)(base + 10 * P));

	/* The data limit counts the data segment and the heap. */
	{
		Rlimit data(RLIMIT_DATA, 12 * P);
		mm->start_data = base - 2 * P;
		KTEST_EXPECT_EQ(t, sys_brk(base + 11 * P), (long)(base + 10 * P));
		mm->start_data = base;
	}
	check_tree(t, mm);
}

/* ---- layout and free-range searches ---- */

void layout(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	unsigned int old_flags = current->flags;
	current->flags &= ~PF_RANDOMIZE;

	{
		Rlimit stack(RLIMIT_STACK, RLIM_INFINITY);
		arch_pick_mmap_layout(mm);
		KTEST_EXPECT_EQ(t, mm->mmap_base, 0x2aaaaaaab000UL);
		KTEST_EXPECT_EQ(t, mm->mmap_legacy_base, 0x2aaaaaaab000UL);
		/* Bottom-up: the first free range above the base. */
		long got = map(0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
		KTEST_EXPECT_EQ(t, got, 0x2aaaaaaab000L);
		KTEST_EXPECT_EQ(t, map(0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS), 0x2aaaaaaac000L);
	}
	{
		Rlimit stack(RLIMIT_STACK, 8UL << 20);
		arch_pick_mmap_layout(mm);
		KTEST_EXPECT_EQ(t, mm->mmap_base, TASK_SIZE_MAX_64 - (128UL << 20));
		/* Top-down: directly below the base, then below that. */
		KTEST_EXPECT_EQ(t, map(0, 2 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), (long)(mm->mmap_base - 2 * P));
		KTEST_EXPECT_EQ(t, map(0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS),
				(long)(mm->mmap_base - 3 * P));
		/* A free hint is taken as it is. */
		KTEST_EXPECT_EQ(t, map(A + 5 * P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), (long)(A + 5 * P));
		/* A taken one is not. */
		KTEST_EXPECT_EQ(t, map(A + 5 * P, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS),
				(long)(mm->mmap_base - 4 * P));
	}
	{
		/* The tunable forces the bottom-up layout whatever the limit. */
		Rlimit stack(RLIMIT_STACK, 8UL << 20);
		sysctl_legacy_va_layout = 1;
		arch_pick_mmap_layout(mm);
		sysctl_legacy_va_layout = 0;
		KTEST_EXPECT_EQ(t, mm->mmap_base, 0x2aaaaaaab000UL);
	}
	/* With randomisation the bases move by a page-aligned offset within the random bits. */
	current->flags |= PF_RANDOMIZE;
	{
		Rlimit stack(RLIMIT_STACK, 8UL << 20);
		arch_pick_mmap_layout(mm);
		unsigned long off = mm->mmap_legacy_base - 0x2aaaaaaab000UL;
		KTEST_EXPECT(t, (off & (P - 1)) == 0 && off < (1UL << (mmap_rnd_bits + 12)));
		KTEST_EXPECT_EQ(t, mm->mmap_base, (TASK_SIZE_MAX_64 - (128UL << 20) - stack_maxrandom_size() - off));
	}
	current->flags = old_flags;

	/* The tunables' bounds. */
	int v = 27;
	KTEST_EXPECT_EQ(t, mmap_rnd_bits_handler(1, &v), -EINVAL);
	v = 17;
	KTEST_EXPECT_EQ(t, mmap_rnd_compat_bits_handler(1, &v), -EINVAL);
	v = 0;
	KTEST_EXPECT_EQ(t, mmap_rnd_bits_handler(0, &v), 0);
	KTEST_EXPECT_EQ(t, v, mmap_rnd_bits);
	v = 3;
	KTEST_EXPECT_EQ(t, overcommit_memory_handler(1, &v), -EINVAL);
	check_tree(t, mm);
}

void unmapped_area_search(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	const unsigned long align = 16 * P - 1; /* 64 KiB alignment */

	/* Empty: top-down ends at the high limit (aligned down); bottom-up starts at the low one (aligned up). */
	struct vm_unmapped_area_info info = { VM_UNMAPPED_AREA_TOPDOWN, 3 * P, A, A + 0x100000 + P, align, 0 };
	down_write(&mm->mmap_sem);
	KTEST_EXPECT_EQ(t, unmapped_area_topdown(&info), A + 0x100000 - 16 * P);
	info.low_limit = A + P;
	KTEST_EXPECT_EQ(t, unmapped_area(&info), A + 16 * P);
	up_write(&mm->mmap_sem);

	/* A hole of exactly length + align_mask + 1 bytes fits; one page less does not (then the space above is used). */
	KTEST_ASSERT(t, map_fixed(A, P) == (long)A);
	unsigned long hole = 3 * P + align + 1;
	KTEST_ASSERT(t, map_fixed(A + P + hole, P) == (long)(A + P + hole));
	KTEST_ASSERT(t, map_fixed(A + 2 * P + hole + hole - P, P) == (long)(A + 2 * P + 2 * hole - P));
	down_write(&mm->mmap_sem);
	struct vm_unmapped_area_info up = { 0, 3 * P, A, A + 0x1000000, align, 0 };
	KTEST_EXPECT_EQ(t, unmapped_area(&up), A + 16 * P);
	struct vm_unmapped_area_info down = { VM_UNMAPPED_AREA_TOPDOWN, 3 * P, A, A + 2 * P + hole, align, 0 };
	KTEST_EXPECT_EQ(t, unmapped_area_topdown(&down), A + 16 * P);
	/* Only the smaller hole below the high limit: nothing fits. */
	down.high_limit = A + P + hole - P;
	KTEST_EXPECT_EQ(t, unmapped_area_topdown(&down), (unsigned long)-ENOMEM);
	/* The alignment offset is honoured. */
	up.align_offset = 2 * P;
	KTEST_EXPECT_EQ(t, unmapped_area(&up) & align, 2 * P);
	/* Too long for the limits at all. */
	struct vm_unmapped_area_info big = { 0, 0x1000000, A, A + 0x800000, 0, 0 };
	KTEST_EXPECT_EQ(t, unmapped_area(&big), (unsigned long)-ENOMEM);
	up_write(&mm->mmap_sem);
}

/* ---- stack growth ---- */

void stack_growth(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	const unsigned long top = A + 0x10000000;

	KTEST_ASSERT(t, map(top - 4 * P, 4 * P, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN) == (long)(top - 4 * P));
	/* A readable area 2 MiB below: the stack stops 1 MiB above it. */
	const unsigned long below = top - 4 * P - (2UL << 20);
	KTEST_ASSERT(t, map(below - P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS) == (long)(below - P));
	struct vm_area_struct *stack = find_vma(mm, top - P);
	KTEST_ASSERT(t, stack && (stack->vm_flags & VM_GROWSDOWN));
	unsigned long committed = (unsigned long)percpu_counter_sum(&vm_committed_as);

	/* A fault below the stack grows it. */
	KTEST_EXPECT_EQ(t, put_user(3, (int __user *)(top - 10 * P)), 0);
	KTEST_EXPECT_EQ(t, stack->vm_start, top - 10 * P);
	KTEST_EXPECT_EQ(t, stack->vm_pgoff, (top >> 12) - 10);
	KTEST_EXPECT_EQ(t, mm->stack_vm, 10);
	KTEST_EXPECT_EQ(t, (unsigned long)percpu_counter_sum(&vm_committed_as), committed + 6);

	down_read(&mm->mmap_sem);
	KTEST_EXPECT_EQ(t, expand_stack(stack, below + stack_guard_gap - P), -ENOMEM);
	KTEST_EXPECT_EQ(t, expand_stack(stack, below + stack_guard_gap), 0);
	up_read(&mm->mmap_sem);
	check_tree(t, mm);
	/* The guard gap is never mapped by a search either. */
	KTEST_EXPECT_EQ(t, put_user(3, (int __user *)(below + stack_guard_gap - P)), -EFAULT);

	/* A one-page fixed area below lets the stack come within 16 KiB. */
	KTEST_ASSERT(t, vm_munmap(below - P, P) == 0);
	const unsigned long fixed = below + stack_guard_gap - 64 * P;
	KTEST_ASSERT(t, map_fixed(fixed, P, PROT_READ) == (long)fixed);
	down_read(&mm->mmap_sem);
	KTEST_EXPECT_EQ(t, expand_stack(stack, fixed + P + 3 * P), -ENOMEM);
	KTEST_EXPECT_EQ(t, expand_stack(stack, fixed + P + 4 * P), 0);
	up_read(&mm->mmap_sem);

	/* The stack limit bounds the size. */
	{
		Rlimit limit(RLIMIT_STACK, stack->vm_end - stack->vm_start);
		down_read(&mm->mmap_sem);
		KTEST_EXPECT_EQ(t, expand_stack(stack, stack->vm_start - P), -ENOMEM);
		up_read(&mm->mmap_sem);
	}
	check_tree(t, mm);
}

/*
 * A stack grows charged exactly when its pages are given back at unmap: an
 * accounted (private writable) stack is charged for its growth, a read-only
 * or MAP_NORESERVE one is not, so the count is back where it was once each
 * is unmapped (the space checks that too at its end).
 */
void stack_growth_charge(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long prot, flags;
		long charged; /* of the 16-page growth */
	} cases[] = {
		{ "writable", PROT_READ | PROT_WRITE, 0, 16 },
		{ "read-only", PROT_READ, 0, 0 },
		{ "noreserve", PROT_READ | PROT_WRITE, MAP_NORESERVE, 0 },
	};
	for (const auto &c : cases) {
		Space s(t);
		KTEST_ASSERT(t, s.ok());
		struct mm_struct *mm = s.mm();
		const unsigned long top = A + 0x10000000;
		const long c0 = percpu_counter_sum(&vm_committed_as);
		KTEST_ASSERT(t, map(top - 4 * P, 4 * P, c.prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN |
						       c.flags) == (long)(top - 4 * P));
		const long mapped = percpu_counter_sum(&vm_committed_as) - c0;
		down_read(&mm->mmap_sem);
		struct vm_area_struct *stack = find_vma(mm, top - P);
		KTEST_CASE_EQ(t, c.name, expand_stack(stack, top - 20 * P), 0);
		up_read(&mm->mmap_sem);
		KTEST_CASE_EQ(t, c.name, percpu_counter_sum(&vm_committed_as) - c0 - mapped, c.charged);
		KTEST_CASE_EQ(t, c.name, vm_munmap(top - 20 * P, 20 * P), 0);
		KTEST_CASE_EQ(t, c.name, percpu_counter_sum(&vm_committed_as), c0);
	}
}

/* A stack grown to reach an address (as get_user_pages grows it): a locked stack's new pages are resident at once. */
void locked_stack_grows_resident(struct ktest *t)
{
	static const struct {
		unsigned long flags;
		unsigned long resident_after;
		unsigned long locked_after;
	} cases[] = {
		{ 0, 0, 0 },
		{ MAP_LOCKED, 8, 8 },
	};
	for (const auto &c : cases) {
		Space s(t);
		KTEST_ASSERT(t, s.ok());
		struct mm_struct *mm = s.mm();
		const unsigned long top = A + 0x10000000;
		KTEST_ASSERT(t, map(top - 4 * P, 4 * P, PROT_READ | PROT_WRITE,
				    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN | c.flags) ==
				(long)(top - 4 * P));
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_extend_vma(mm, top - 8 * P + 100);
		KTEST_EXPECT(t, vma && vma->vm_start == top - 8 * P);
		up_read(&mm->mmap_sem);
		/* The stack's pages were faulted in by this thread: fold its cached counters first. */
		sync_mm_rss(mm);
		KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), c.resident_after);
		KTEST_EXPECT_EQ(t, mm->locked_vm, c.locked_after);
	}
}

/* ---- shared anonymous memory across fork ---- */

void shared_anon_fork(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());

	/* 32 shared pages, all written (their teardown must give all of them back), then split by a hole. */
	KTEST_ASSERT(t, map(A, 32 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED) == (long)A);
	for (unsigned long i = 0; i < 32; i++)
		KTEST_ASSERT(t, put_user((int)i, (int __user *)(A + i * P)) == 0);
	KTEST_ASSERT(t, vm_munmap(A + 2 * P, P) == 0);
	KTEST_ASSERT(t, map(A + 40 * P, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED) ==
		    (long)(A + 40 * P));
	KTEST_ASSERT(t, put_user(11, (int __user *)(A + P)) == 0);
	KTEST_ASSERT(t, put_user(21, (int __user *)(A + 40 * P)) == 0);
	int upper = 0;
	KTEST_EXPECT(t, get_user(upper, (int __user *)(A + 20 * P)) == 0 && upper == 20);

	/* Fork's copy of the address space, used in turn by this thread: it writes to both areas. */
	struct mm_struct *child = dup_mm(current);
	KTEST_ASSERT(t, child);
	int seen_shared = 0, seen_private = 0, code = 0;
	unuse_mm(s.mm());
	use_mm(child);
	if (get_user(seen_shared, (int __user *)(A + P)) || get_user(seen_private, (int __user *)(A + 40 * P)))
		code = 1;
	else if (put_user(12, (int __user *)(A + P)) || put_user(22, (int __user *)(A + 40 * P)) ||
		 put_user(120, (int __user *)(A + 20 * P)))
		code = 2;
	unuse_mm(child);
	use_mm(s.mm());
	mmput(child);
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, seen_shared, 11);
	KTEST_EXPECT_EQ(t, seen_private, 21);
	int v = 0;
	KTEST_EXPECT(t, get_user(v, (int __user *)(A + P)) == 0 && v == 12); /* shared: the child's write */
	KTEST_EXPECT(t, get_user(v, (int __user *)(A + 40 * P)) == 0 && v == 21); /* private: our own */
	KTEST_EXPECT(t, get_user(v, (int __user *)(A + 20 * P)) == 0 && v == 120); /* the upper half too */
}

/* ---- several users of one address space ---- */

struct Worker {
	struct mm_struct *mm;
	unsigned long base;
	int errors;
	struct completion go, done, may_exit;
};

/* Maps, writes, reads back and unmaps in its own range, fixed and searched, while the others do too. */
int worker_fn(void *arg)
{
	auto *w = static_cast<struct Worker *>(arg);

	wait_for_completion(&w->go);
	use_mm(w->mm);
	for (int i = 0; i < 600 && !w->errors; i++) {
		unsigned long addr = w->base + (unsigned long)(i % 7) * 4 * P;
		if (map_fixed(addr, 3 * P) != (long)addr)
			w->errors++;
		int v = -1;
		if (put_user(i, (int __user *)(addr + P)) || get_user(v, (int __user *)(addr + P)) || v != i)
			w->errors++;
		long any = map(0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
		if (IS_ERR_VALUE(any) || put_user(i, (int __user *)any) || vm_munmap((unsigned long)any, 2 * P))
			w->errors++;
		if (i % 3 == 0 && vm_munmap(addr, 3 * P))
			w->errors++;
	}
	unuse_mm(w->mm);
	complete(&w->done);
	/* Its own stack and task stay until the address space's accounting is done. */
	wait_for_completion(&w->may_exit);
	return 0;
}

void concurrent_users(struct ktest *t)
{
	static struct Worker workers[3];

	for (int i = 0; i < 3; i++) {
		workers[i] = {};
		workers[i].base = A + (unsigned long)i * 0x1000000;
		init_completion(&workers[i].go);
		init_completion(&workers[i].done);
		init_completion(&workers[i].may_exit);
		struct task_struct *k = kthread_run(worker_fn, &workers[i], "ktest-mm/%d", i);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	{
		/*
		 * The processors' slab caches keep some pages (about 20 on two
		 * processors and 60 on four, the same for 300 or 1200 rounds); a page
		 * lost per round would be thousands.
		 */
		Space s(t, 32 * (long)num_online_cpus());
		struct mm_struct *mm = s.mm();
		for (auto &w : workers) {
			w.mm = mm;
			if (!mm)
				w.errors = -1; /* nothing to do: straight to the end */
			complete(&w.go);
		}
		/* Meanwhile the set always reads consistent. */
		for (int i = 0; mm && i < 50 && !t->failures; i++) {
			down_read(&mm->mmap_sem);
			check_tree(t, mm);
			up_read(&mm->mmap_sem);
			schedule();
		}
		for (auto &w : workers) {
			wait_for_completion(&w.done);
			KTEST_EXPECT_EQ(t, w.errors, 0);
		}
		if (mm)
			check_tree(t, mm);
	}
	for (auto &w : workers)
		complete(&w.may_exit);
}

/* ---- file mappings ---- */

/* A small in-kernel file whose mmap installs its own operations; every page is the fixture's page. */
struct FixtureFile {
	struct address_space mapping = {};
	struct file_operations fops = {};
	struct file file = {};
	struct vm_operations_struct ops = {};
	struct page *page = nullptr;
	int mmap_error = 0;
	int opens = 0, closes = 0;

	static FixtureFile *of(struct file *f) { return static_cast<FixtureFile *>(f->private_data); }
	static FixtureFile *of(struct vm_area_struct *vma) { return of(vma->vm_file); }

	static int do_mmap_op(struct file *f, struct vm_area_struct *vma)
	{
		if (of(f)->mmap_error)
			return of(f)->mmap_error;
		vma->vm_ops = &of(f)->ops;
		return 0;
	}
	static int fault(struct vm_area_struct *vma, struct vm_fault *vmf)
	{
		get_page(of(vma)->page);
		vmf->page = of(vma)->page;
		return 0;
	}
	static void open(struct vm_area_struct *vma) { of(vma)->opens++; }
	static void close(struct vm_area_struct *vma) { of(vma)->closes++; }

	FixtureFile(fmode_t mode, bool with_close)
	{
		init_rwsem(&mapping.i_mmap_rwsem);
		fops.mmap = do_mmap_op;
		ops.fault = fault;
		ops.open = open;
		if (with_close)
			ops.close = close;
		file.f_op = &fops;
		file.f_path.mnt = ktest_mm::plain_mount();
		file.f_mode = mode;
		file.f_mapping = &mapping;
		file.private_data = this;
		atomic_long_set(&file.f_count, 1);
		page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (page)
			memcpy(page_address(page), "fixture", 8);
	}
	~FixtureFile()
	{
		if (page)
			put_page(page);
	}

	/* The areas in the mapping's interval tree overlapping [first, last], in offset order. */
	int areas(unsigned long first, unsigned long last, unsigned long *pgoffs, int max)
	{
		int n = 0;
		for (struct vm_area_struct *v = vma_interval_tree_iter_first(&mapping.i_mmap, first, last); v;
		     v = vma_interval_tree_iter_next(v, first, last)) {
			if (n < max)
				pgoffs[n] = v->vm_pgoff;
			n++;
		}
		return n;
	}
};

unsigned long map_file(struct file *f, unsigned long addr, unsigned long len, unsigned long prot,
		       unsigned long flags, unsigned long off)
{
	return vm_mmap(f, addr, len, prot, flags | MAP_FIXED, off);
}

void file_mappings(struct ktest *t)
{
	FixtureFile rw(FMODE_READ | FMODE_WRITE, false), ro(FMODE_READ, true);
	KTEST_ASSERT(t, rw.page && ro.page);
	{
		Space s(t);
		KTEST_ASSERT(t, s.ok());
		struct mm_struct *mm = s.mm();

		/* Shared writable of a read-only file: refused. Read-only shared: allowed, never writable. */
		KTEST_EXPECT_EQ(t, (long)map_file(&ro.file, A, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0), -EACCES);
		KTEST_ASSERT(t, map_file(&ro.file, A, P, PROT_READ, MAP_SHARED, 0) == A);
		unsigned long flags = mm->mmap->vm_flags;
		KTEST_EXPECT(t, (flags & VM_MAYSHARE) && !(flags & (VM_SHARED | VM_MAYWRITE)));
		KTEST_EXPECT_EQ(t, atomic_long_read(&ro.file.f_count), 2);
		char buf[8] = {};
		KTEST_EXPECT(t, copy_from_user(buf, (const void __user *)A, 8) == 0 && !strcmp(buf, "fixture"));

		/* Areas with a close operation never merge; contiguous offsets of the other file do. */
		KTEST_ASSERT(t, map_file(&ro.file, A + P, P, PROT_READ, MAP_SHARED, P) == A + P);
		KTEST_EXPECT_EQ(t, mm->map_count, 2);
		KTEST_ASSERT(t, map_file(&rw.file, A + 8 * P, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0) == A + 8 * P);
		KTEST_ASSERT(t, map_file(&rw.file, A + 10 * P, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 2 * P) ==
			    A + 10 * P);
		KTEST_EXPECT_EQ(t, mm->map_count, 3);
		KTEST_EXPECT_EQ(t, atomic_read(&rw.mapping.i_mmap_writable), 1);
		unsigned long pgoffs[4];
		KTEST_EXPECT_EQ(t, rw.areas(0, ~0UL, pgoffs, 4), 1);

		/* A hole splits it: two areas in the tree, the upper one's offset following its start. */
		KTEST_EXPECT_EQ(t, vm_munmap(A + 9 * P, P), 0);
		KTEST_EXPECT_EQ(t, rw.areas(0, ~0UL, pgoffs, 4), 2);
		KTEST_EXPECT(t, pgoffs[0] == 0 && pgoffs[1] == 2);
		KTEST_EXPECT_EQ(t, rw.areas(1, 1, pgoffs, 4), 0);
		KTEST_EXPECT_EQ(t, rw.areas(3, 10, pgoffs, 4), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&rw.mapping.i_mmap_writable), 2);
		KTEST_EXPECT_EQ(t, rw.opens, 2); /* each split's new half: the hole's page and the part above */
		KTEST_EXPECT_EQ(t, atomic_long_read(&rw.file.f_count), 3);

		/* A private mapping of the same file at a third place: in the tree too, in offset order. */
		KTEST_ASSERT(t, map_file(&rw.file, A + 20 * P, P, PROT_READ, MAP_PRIVATE, P) == A + 20 * P);
		KTEST_EXPECT_EQ(t, rw.areas(0, ~0UL, pgoffs, 4), 3);
		KTEST_EXPECT(t, pgoffs[0] == 0 && pgoffs[1] == 1 && pgoffs[2] == 2);

		/* The file's mmap failing: its error, nothing mapped, the reference given back. */
		rw.mmap_error = -EIO;
		KTEST_EXPECT_EQ(t, (long)map_file(&rw.file, A + 30 * P, P, PROT_READ, MAP_PRIVATE, 0), -EIO);
		/* A private writable mapping was charged before the file's mmap ran: the charge goes back too. */
		const long committed = percpu_counter_sum(&vm_committed_as);
		KTEST_EXPECT_EQ(t, (long)map_file(&rw.file, A + 30 * P, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0),
				-EIO);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), committed);
		rw.mmap_error = 0;
		KTEST_EXPECT(t, find_vma_intersection(mm, A + 30 * P, A + 31 * P) == nullptr);
		KTEST_EXPECT_EQ(t, atomic_long_read(&rw.file.f_count), 4);

		/* An append-only file is never shared writable-mapped, even for reading; opened to append, it is. */
		struct inode append_only = {};
		append_only.i_flags = S_APPEND;
		rw.file.f_inode = &append_only;
		KTEST_EXPECT_EQ(t, (long)map_file(&rw.file, A + 30 * P, P, PROT_READ, MAP_SHARED, 0), -EACCES);
		rw.file.f_inode = nullptr;
		rw.file.f_flags = O_APPEND;
		KTEST_EXPECT_EQ(t, (long)map_file(&rw.file, A + 30 * P, P, PROT_READ, MAP_SHARED, 0), (long)(A + 30 * P));
		rw.file.f_flags = 0;
		KTEST_EXPECT_EQ(t, vm_munmap(A + 30 * P, P), 0);

		/* remap_file_pages: a page of a shared mapping shows another file page, as a new area. */
		KTEST_ASSERT(t, map_file(&rw.file, A + 40 * P, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0) == A + 40 * P);
		int areas = mm->map_count;
		KTEST_EXPECT_EQ(t, sys_remap_file_pages(A + 41 * P, P, 0, 7, 0), 0);
		struct vm_area_struct *remapped = find_vma(mm, A + 41 * P);
		KTEST_EXPECT(t, remapped && remapped->vm_start == A + 41 * P && remapped->vm_end == A + 42 * P);
		KTEST_EXPECT(t, remapped && remapped->vm_pgoff == 7 && (remapped->vm_flags & VM_SHARED));
		KTEST_EXPECT_EQ(t, mm->map_count, areas + 2);
		/* Across a hole: refused. */
		KTEST_EXPECT_EQ(t, sys_remap_file_pages(A + 43 * P, 2 * P, 0, 0, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, vm_munmap(A + 40 * P, 4 * P), 0);
		KTEST_EXPECT_EQ(t, mm->map_count, areas - 1);

		/*
		 * An area remapped whole is freed and a new one made in its place
		 * (often in the same memory): the new one takes the listing file,
		 * with a reference of its own.
		 */
		KTEST_ASSERT(t, map_file(&rw.file, A + 50 * P, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0) == A + 50 * P);
		const long listed = atomic_long_read(&ro.file.f_count);
		find_vma(mm, A + 50 * P)->vm_prfile = get_file(&ro.file);
		KTEST_EXPECT_EQ(t, sys_remap_file_pages(A + 50 * P, P, 0, 3, 0), 0);
		remapped = find_vma(mm, A + 50 * P);
		KTEST_EXPECT(t, remapped && remapped->vm_pgoff == 3 && remapped->vm_prfile == &ro.file);
		KTEST_EXPECT_EQ(t, atomic_long_read(&ro.file.f_count), listed + 1);
		KTEST_EXPECT_EQ(t, vm_munmap(A + 50 * P, P), 0);
		KTEST_EXPECT_EQ(t, atomic_long_read(&ro.file.f_count), listed);

		/*
		 * remap_file_pages in a locked area: the old area's parts on either
		 * side stay locked, the new area is locked, and locked_vm counts
		 * each page once, down to nothing again after the unmap.
		 */
		const unsigned long locked0 = mm->locked_vm;
		KTEST_ASSERT(t, map_file(&rw.file, A + 60 * P, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, 0) ==
			    A + 60 * P);
		KTEST_EXPECT_EQ(t, mm->locked_vm, locked0 + 4);
		KTEST_EXPECT_EQ(t, sys_remap_file_pages(A + 61 * P, P, 0, 2, 0), 0);
		KTEST_EXPECT_EQ(t, mm->locked_vm, locked0 + 4);
		for (unsigned long a = A + 60 * P; a < A + 64 * P; a += P) {
			struct vm_area_struct *v = find_vma(mm, a);
			KTEST_EXPECT(t, v && v->vm_start <= a && (v->vm_flags & VM_LOCKED));
		}
		KTEST_EXPECT_EQ(t, vm_munmap(A + 60 * P, 4 * P), 0);
		KTEST_EXPECT_EQ(t, mm->locked_vm, locked0);

		/* No mmap operation at all. */
		rw.fops.mmap = nullptr;
		KTEST_EXPECT_EQ(t, (long)map_file(&rw.file, A + 30 * P, P, PROT_READ, MAP_PRIVATE, 0), -ENODEV);
		rw.fops.mmap = FixtureFile::do_mmap_op;

		/* Both files' mappings held at once by mm_take_all_locks: each mapping once. */
		down_write(&mm->mmap_sem);
		KTEST_EXPECT_EQ(t, mm_take_all_locks(mm), 0);
		KTEST_EXPECT(t, test_bit(AS_MM_ALL_LOCKS, &rw.mapping.flags) && test_bit(AS_MM_ALL_LOCKS, &ro.mapping.flags));
		KTEST_EXPECT(t, !down_read_trylock(&rw.mapping.i_mmap_rwsem));
		mm_drop_all_locks(mm);
		KTEST_EXPECT(t, !test_bit(AS_MM_ALL_LOCKS, &rw.mapping.flags) && !test_bit(AS_MM_ALL_LOCKS, &ro.mapping.flags));
		KTEST_EXPECT(t, down_read_trylock(&rw.mapping.i_mmap_rwsem));
		up_read(&rw.mapping.i_mmap_rwsem);
		/* A pending signal ends it at once, with nothing held. */
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		KTEST_EXPECT_EQ(t, mm_take_all_locks(mm), -EINTR);
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		KTEST_EXPECT(t, down_read_trylock(&ro.mapping.i_mmap_rwsem));
		up_read(&ro.mapping.i_mmap_rwsem);
		up_write(&mm->mmap_sem);
		check_tree(t, mm);
	}
	/* The address space is gone: every area's references and marks went with it. */
	KTEST_EXPECT_EQ(t, atomic_long_read(&rw.file.f_count), 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ro.file.f_count), 1);
	KTEST_EXPECT_EQ(t, ro.closes, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&rw.mapping.i_mmap_writable), 0);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&rw.mapping.i_mmap) && RB_EMPTY_ROOT(&ro.mapping.i_mmap));
}

/*
 * What a file mapping's mount and backing device change: a no-exec mount
 * keeps PROT_READ from implying PROT_EXEC under READ_IMPLIES_EXEC, and a
 * shared writable mapping of a file whose device counts dirty pages starts
 * write-protected so the first write to each page is seen.
 */
void file_mount_and_device(struct ktest *t)
{
	static struct super_block sb = {};
	static struct vfsmount mnt = {};
	static struct inode host = {};
	static struct backing_dev_info bdi = {};
	FixtureFile rw(FMODE_READ | FMODE_WRITE, false);
	KTEST_ASSERT(t, rw.page);
	memset(&sb, 0, sizeof(sb));
	memset(&mnt, 0, sizeof(mnt));
	memset(&host, 0, sizeof(host));
	memset(&bdi, 0, sizeof(bdi));
	mnt.mnt_sb = &sb;
	sb.s_bdi = &bdi;
	host.i_sb = &sb;
	rw.file.f_path.mnt = &mnt;
	rw.mapping.host = &host;

	unsigned int personality = current->personality;
	current->personality |= READ_IMPLIES_EXEC;
	{
		Space s(t);
		KTEST_ASSERT(t, s.ok());
		static const struct {
			int mnt_flags;
			unsigned long s_iflags;
			bool exec;
		} mounts[] = {
			{ 0, 0, true },
			{ MNT_NOEXEC, 0, false },
			{ 0, SB_I_NOEXEC, false },
		};
		for (const auto &c : mounts) {
			mnt.mnt_flags = c.mnt_flags;
			sb.s_iflags = c.s_iflags;
			KTEST_ASSERT(t, map_file(&rw.file, A, P, PROT_READ, MAP_PRIVATE, 0) == A);
			struct vm_area_struct *vma = find_vma(s.mm(), A);
			KTEST_ASSERT(t, vma);
			if (!!(vma->vm_flags & VM_EXEC) != c.exec)
				ktest_fail(t, __FILE__, __LINE__, "mount flags %x, sb flags %lx: exec %d", c.mnt_flags,
					   c.s_iflags, !c.exec);
			KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
		}
		mnt.mnt_flags = 0;
		sb.s_iflags = 0;
		/* Anonymous memory still follows the personality. */
		KTEST_ASSERT(t, vm_mmap(nullptr, A, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == A);
		KTEST_EXPECT(t, find_vma(s.mm(), A)->vm_flags & VM_EXEC);
		KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
	}
	current->personality = personality;

	/* Nothing on a no-exec mount runs: an executable mapping is refused, another may never become one. */
	{
		Space s(t);
		KTEST_ASSERT(t, s.ok());
		static const struct {
			const char *name;
			int mnt_flags;
			unsigned long s_iflags;
			unsigned long prot, flags;
			bool mapped, may_exec;
		} noexec[] = {
			{ "exec mount, private exec", 0, 0, PROT_READ | PROT_EXEC, MAP_PRIVATE, true, true },
			{ "exec mount, shared read", 0, 0, PROT_READ, MAP_SHARED, true, true },
			{ "no-exec mount, private exec", MNT_NOEXEC, 0, PROT_READ | PROT_EXEC, MAP_PRIVATE, false, false },
			{ "no-exec super block, shared exec", 0, SB_I_NOEXEC, PROT_EXEC, MAP_SHARED, false, false },
			{ "no-exec mount, private read", MNT_NOEXEC, 0, PROT_READ, MAP_PRIVATE, true, false },
			{ "no-exec super block, shared read", 0, SB_I_NOEXEC, PROT_READ, MAP_SHARED, true, false },
		};
		for (const auto &c : noexec) {
			mnt.mnt_flags = c.mnt_flags;
			sb.s_iflags = c.s_iflags;
			const long got = (long)map_file(&rw.file, A, P, c.prot, c.flags, 0);
			KTEST_CASE_EQ(t, c.name, got, c.mapped ? (long)A : -EPERM);
			if (got != (long)A)
				continue;
			KTEST_CASE_EQ(t, c.name, !!(find_vma(s.mm(), A)->vm_flags & VM_MAYEXEC), c.may_exec);
			KTEST_CASE_EQ(t, c.name, sys_mprotect(A, P, PROT_READ | PROT_EXEC), c.may_exec ? 0 : -EACCES);
			KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
		}
		mnt.mnt_flags = 0;
		sb.s_iflags = 0;
	}

	{
		Space s(t);
		KTEST_ASSERT(t, s.ok());
		static const struct {
			unsigned int capabilities;
			bool write_protected;
		} devices[] = {
			{ 0, true },
			{ BDI_CAP_NO_DIRTY_ACCOUNTING, false },
		};
		for (const auto &c : devices) {
			bdi.capabilities = c.capabilities;
			KTEST_ASSERT(t, map_file(&rw.file, A, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0) == A);
			struct vm_area_struct *vma = find_vma(s.mm(), A);
			KTEST_ASSERT(t, vma && (vma->vm_flags & VM_SHARED));
			KTEST_EXPECT_EQ(t, vma_wants_writenotify(vma, vm_get_page_prot(vma->vm_flags)), (int)c.write_protected);
			bool rw_pte = pgprot_val(vma->vm_page_prot) & _PAGE_RW;
			if (rw_pte == c.write_protected)
				ktest_fail(t, __FILE__, __LINE__, "device capabilities %x: entries %s", c.capabilities,
					   rw_pte ? "writable" : "write-protected");
			KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
		}
		/* A private mapping of the same file is never write-notified. */
		bdi.capabilities = 0;
		KTEST_ASSERT(t, map_file(&rw.file, A, P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0) == A);
		KTEST_EXPECT_EQ(t, vma_wants_writenotify(find_vma(s.mm(), A), vm_get_page_prot(VM_READ | VM_WRITE)), 0);
		KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
	}
	rw.file.f_path.mnt = nullptr;
	rw.mapping.host = nullptr;
	KTEST_EXPECT_EQ(t, atomic_long_read(&rw.file.f_count), 1);
}

/* ---- special mappings ---- */

void special_mappings(struct ktest *t)
{
	struct page *pages[3] = { alloc_page(GFP_KERNEL | __GFP_ZERO), alloc_page(GFP_KERNEL | __GFP_ZERO), nullptr };
	KTEST_ASSERT(t, pages[0] && pages[1]);
	*(int *)page_address(pages[0]) = 100;
	*(int *)page_address(pages[1]) = 101;
	static struct vm_special_mapping sm = { "[fixture]", nullptr, nullptr, nullptr };
	sm.pages = pages;
	{
		Space s(t);
		KTEST_ASSERT(t, s.ok());
		struct mm_struct *mm = s.mm();

		/* Three pages of area over two pages of array: the third raises SIGBUS (a fault here). */
		down_write(&mm->mmap_sem);
		struct vm_area_struct *vma = _install_special_mapping(mm, A, 3 * P, VM_READ | VM_MAYREAD, &sm);
		KTEST_EXPECT(t, !IS_ERR(vma));
		/* The same range again overlaps. */
		KTEST_EXPECT_EQ(t, install_special_mapping(mm, A + P, P, VM_READ, pages), -ENOMEM);
		KTEST_EXPECT_EQ(t, install_special_mapping(mm, A + 4 * P, P, VM_READ | VM_MAYREAD, pages), 0);
		up_write(&mm->mmap_sem);
		KTEST_ASSERT(t, !IS_ERR(vma));
		KTEST_EXPECT(t, vma_is_special_mapping(vma, &sm));
		KTEST_EXPECT(t, vma->vm_flags & VM_DONTEXPAND);
		KTEST_EXPECT(t, !strcmp(vma->vm_ops->name(vma), "[fixture]"));
		KTEST_EXPECT_EQ(t, mm->total_vm, 4);

		int v = 0;
		KTEST_EXPECT(t, get_user(v, (int __user *)A) == 0 && v == 100);
		KTEST_EXPECT(t, get_user(v, (int __user *)(A + P)) == 0 && v == 101);
		KTEST_EXPECT_EQ(t, get_user(v, (int __user *)(A + 2 * P)), -EFAULT);
		KTEST_EXPECT(t, get_user(v, (int __user *)(A + 4 * P)) == 0 && v == 100);
		/* Special areas never merge: a neighbouring mapping stays apart. */
		KTEST_EXPECT_EQ(t, map(A + 3 * P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED),
				(long)(A + 3 * P));
		KTEST_EXPECT_EQ(t, mm->map_count, 3);
		check_tree(t, mm);
	}
	/* Only the array's own references are left. */
	KTEST_EXPECT_EQ(t, page_count(pages[0]), 1);
	KTEST_EXPECT_EQ(t, page_count(pages[1]), 1);
	put_page(pages[0]);
	put_page(pages[1]);
}

/* The vDSO of a process: "[vvar]" directly below "[vdso]", the image's pages at the text. */
void vdso(struct ktest *t)
{
	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	const struct vdso_image *image = &vdso_image_64;

	KTEST_ASSERT(t, map_vdso(image, 0) == 0);
	KTEST_EXPECT(t, vdso_mm_has_mapping());
	KTEST_EXPECT_EQ(t, map_vdso_once(image, 0), -EEXIST);
	unsigned long text = (unsigned long)mm->context.vdso;
	struct vm_area_struct *vma = find_vma(mm, text);
	KTEST_ASSERT(t, vma && vma->vm_start == text && vma->vm_end == text + image->size);
	KTEST_EXPECT(t, !strcmp(vma->vm_ops->name(vma), "[vdso]"));
	KTEST_EXPECT(t, vma->vm_prev && vma->vm_prev->vm_end == text &&
			    vma->vm_prev->vm_start == text + image->sym_vvar_start);
	KTEST_EXPECT(t, vma->vm_prev && (vma->vm_prev->vm_flags & VM_PFNMAP));
	u8 magic[4] = {};
	KTEST_EXPECT(t, copy_from_user(magic, (const void __user *)text, 4) == 0 && !memcmp(magic, "\x7f" "ELF", 4));
	/* Past the image: nothing. */
	KTEST_EXPECT_EQ(t, get_user(magic[0], (u8 __user *)(text + image->size)), -EFAULT);
	/* The clock page reads as the kernel's. */
	u32 word = 0, before = READ_ONCE(*(u32 *)&__vvar_page);
	KTEST_EXPECT_EQ(t, get_user(word, (u32 __user *)(text + image->sym_vvar_page)), 0);
	KTEST_EXPECT(t, word == before || word == READ_ONCE(*(u32 *)&__vvar_page));
	check_tree(t, mm);
}

/* Two threads of one process asking for a vDSO at once (arch_prctl's request): one gets it. */
struct VdsoRacer {
	struct mm_struct *mm;
	int result;
	struct completion go, done, may_exit;
};

int vdso_racer_fn(void *arg)
{
	auto *r = static_cast<struct VdsoRacer *>(arg);

	wait_for_completion(&r->go);
	use_mm(r->mm);
	r->result = map_vdso_once(&vdso_image_64, 0);
	unuse_mm(r->mm);
	complete(&r->done);
	wait_for_completion(&r->may_exit);
	return 0;
}

void vdso_once_race(struct ktest *t)
{
	static struct VdsoRacer racers[2];

	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	/* Both wait for the semaphore, one behind the other, then go at once. */
	down_write(&mm->mmap_sem);
	for (auto &r : racers) {
		r = {};
		r.mm = mm;
		r.result = 1;
		init_completion(&r.go);
		init_completion(&r.done);
		init_completion(&r.may_exit);
		struct task_struct *k = kthread_run(vdso_racer_fn, &r, "ktest-vdso");
		if (IS_ERR(k)) {
			up_write(&mm->mmap_sem);
			KTEST_ASSERT(t, !IS_ERR(k));
		}
		complete(&r.go);
		msleep(20);
	}
	up_write(&mm->mmap_sem);
	int mapped = 0, refused = 0;
	for (auto &r : racers) {
		wait_for_completion(&r.done);
		mapped += r.result == 0;
		refused += r.result == -EEXIST;
	}
	KTEST_EXPECT_EQ(t, mapped, 1);
	KTEST_EXPECT_EQ(t, refused, 1);
	int areas = 0;
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (vma->vm_ops && vma->vm_ops->name && !strcmp(vma->vm_ops->name(vma), "[vdso]"))
			areas++;
	up_read(&mm->mmap_sem);
	KTEST_EXPECT_EQ(t, areas, 1);
	for (auto &r : racers)
		complete(&r.may_exit);
}

void cmdline(struct ktest *t)
{
	char buf[64];

	/* A kernel thread has no arguments of its own. */
	KTEST_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), 0);

	Space s(t);
	KTEST_ASSERT(t, s.ok());
	struct mm_struct *mm = s.mm();
	KTEST_ASSERT(t, map_fixed(A, P) == (long)A);
	static const char area[] = "prog\0-v\0\0HOME=/\0";
	KTEST_ASSERT(t, copy_to_user((void __user *)A, area, sizeof(area)) == 0);
	AsProcessThread as_process;

	/* Arguments not set up yet: nothing. */
	KTEST_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), 0);

	/* The argument area as it is, NUL-separated; a short buffer takes what fits. */
	mm->arg_start = A;
	mm->arg_end = A + 8;
	mm->env_start = A + 9;
	mm->env_end = A + 16;
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), 8);
	KTEST_EXPECT(t, !memcmp(buf, "prog\0-v\0", 8));
	KTEST_EXPECT_EQ(t, get_cmdline(current, buf, 3), 3);
	/*
	 * An argument area 4 GiB and 8 bytes long (one a process may set with
	 * prctl) fills the whole buffer: its length is not cut to 32 bits.
	 */
	mm->arg_end = A + (1UL << 32) + 8;
	KTEST_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), (int)sizeof(buf));
	KTEST_EXPECT(t, !memcmp(buf, area, sizeof(area)));
	mm->arg_end = A + 8;

	/* Rewritten without the final NUL: the string runs on into the environment area. */
	KTEST_ASSERT(t, copy_to_user((void __user *)A, "long-tit", 8) == 0);
	memset(buf, 'x', sizeof(buf));
	int n = get_cmdline(current, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, n, 14);
	KTEST_EXPECT(t, !memcmp(buf, "long-titHOME=/", 15));
	/* Rewritten with a NUL inside: up to it only. */
	KTEST_ASSERT(t, copy_to_user((void __user *)A, "ab\0cdefg", 9) == 0);
	KTEST_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), 2);
}

/* "stack_guard_gap=<pages>": whole decimal numbers only. */
void guard_gap_option(struct ktest *t)
{
	if (strstr(saved_command_line, "stack_guard_gap=64k"))
		KTEST_EXPECT_EQ(t, stack_guard_gap, 1UL << 20);
	else if (strstr(saved_command_line, "stack_guard_gap=64"))
		KTEST_EXPECT_EQ(t, stack_guard_gap, 256UL << 10);
	else
		KTEST_EXPECT_EQ(t, stack_guard_gap, 1UL << 20);
}

int probe_hit(struct uprobe_consumer *, struct pt_regs *) { return 0; }

/*
 * A user probe lives in every executable private mapping that covers its
 * file offset: an area that grows in place over the probe's page gets the
 * breakpoint there (the file itself keeps its instruction), and one that
 * shrinks away from it and grows back gets it again.
 */
void probes_follow_resized_areas(struct ktest *t)
{
	ktest_pc::File f(t);
	KTEST_ASSERT(t, f.ok());
	static u8 nops[P];
	memset(nops, 0x90, sizeof(nops));
	for (unsigned long i = 0; i < 3; i++)
		KTEST_ASSERT(t, f.write_at((loff_t)(i * P), nops, P) == (ssize_t)P);
	static struct uprobe_consumer consumer = { probe_hit, nullptr, nullptr, nullptr };
	constexpr loff_t OFF = 2 * P + 0x10;
	KTEST_ASSERT(t, uprobe_register(f.inode(), OFF, &consumer) == 0);
	{
		Space s(t);
		if (s.ok()) {
			KTEST_EXPECT_EQ(t, (long)map_file(f.file(), A, 2 * P, PROT_READ | PROT_EXEC, MAP_PRIVATE, 0), (long)A);
			static const struct {
				const char *name;
				unsigned long old_len, new_len;
				bool probed;
			} steps[] = {
				{ "grown over the probe", 2 * P, 3 * P, true },
				{ "shrunk below it", 3 * P, 2 * P, false },
				{ "grown again", 2 * P, 3 * P, true },
			};
			for (const auto &c : steps) {
				KTEST_CASE_EQ(t, c.name, sys_mremap(A, c.old_len, c.new_len, 0, 0), (long)A);
				u8 insn = 0;
				if (c.probed)
					KTEST_CASE_EQ(t, c.name,
						      copy_from_user(&insn, (const void __user *)(A + OFF), 1) == 0 && insn == 0xcc,
						      true);
			}
			KTEST_EXPECT_EQ(t, vm_munmap(A, 3 * P), 0);
		}
	}
	uprobe_unregister(f.inode(), OFF, &consumer);
	u8 insn = 0;
	KTEST_EXPECT(t, f.read_at(OFF, &insn, 1) == 1 && insn == 0x90);
}

/*
 * A profiler learns of every range that becomes mapped or changes: new
 * areas, the heap's growth, a protection change, a growing stack and a
 * special mapping each give a mapping record naming the area.
 */
void mapping_changes_reach_profilers(struct ktest *t)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.config = PERF_COUNT_SW_DUMMY;
	attr.size = sizeof(attr);
	attr.mmap = 1;
	attr.mmap_data = 1;
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(event));
	constexpr int RING_PAGES = 2;
	struct perf_buffer *rb = rb_alloc(RING_PAGES, 0, -1, 1);
	if (!rb) {
		perf_event_release_kernel_counter(event);
		KTEST_ASSERT(t, rb);
	}
	ring_buffer_attach(event, rb);

	static struct vm_special_mapping sm = { "[profiled]", nullptr, nullptr, nullptr };
	const unsigned long heap = A + 0x100000, prot = A + 0x400000, top = A + 0x10000000, special = A + 0x800000;
	{
		Space s(t);
		if (s.ok()) {
			struct mm_struct *mm = s.mm();
			mm->start_brk = mm->brk = heap + 0x10;
			mm->start_data = mm->end_data = heap;
			KTEST_EXPECT_EQ(t, sys_brk(heap + 3 * P), (long)(heap + 3 * P));
			KTEST_EXPECT_EQ(t, map_fixed(prot, 2 * P), (long)prot);
			KTEST_EXPECT_EQ(t, sys_mprotect(prot, P, PROT_READ), 0);
			KTEST_EXPECT_EQ(t, map(top - 4 * P, 4 * P, PROT_READ | PROT_WRITE,
					       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN),
					(long)(top - 4 * P));
			KTEST_EXPECT_EQ(t, put_user(3, (int __user *)(top - 10 * P)), 0);
			down_write(&mm->mmap_sem);
			KTEST_EXPECT(t, !IS_ERR(_install_special_mapping(mm, special, P, VM_READ | VM_MAYREAD, &sm)));
			up_write(&mm->mmap_sem);
		}
	}

	static const struct {
		const char *name;
		unsigned long start, len;
	} wanted[] = {
		{ "new area", prot, 2 * P },
		{ "heap grown", heap + P, 2 * P },
		{ "protection changed", prot, P },
		{ "stack grown", top - 10 * P, 10 * P },
		{ "special mapping", special, P },
	};
	/* Each record: header, pid, tid, start, length, offset, name. */
	struct mmap_record {
		struct perf_event_header header;
		u32 pid, tid;
		u64 start, len, pgoff;
	};
	const u64 head = READ_ONCE(rb->user_page->data_head);
	KTEST_EXPECT(t, head <= RING_PAGES * PAGE_SIZE);
	for (const auto &w : wanted) {
		bool seen = false;
		for (u64 pos = 0; pos + sizeof(struct mmap_record) <= head && pos + sizeof(struct mmap_record) <= PAGE_SIZE;) {
			struct mmap_record r;
			memcpy(&r, (const u8 *)rb->data_pages[0] + pos, sizeof(r));
			if (!r.header.size)
				break;
			if (r.header.type == PERF_RECORD_MMAP && r.start == w.start && r.len == w.len)
				seen = true;
			pos += r.header.size;
		}
		KTEST_CASE_EQ(t, w.name, seen, true);
	}
	ring_buffer_attach(event, nullptr);
	ring_buffer_put(rb);
	perf_event_release_kernel_counter(event);
}

} // namespace

KTEST_SUITE(mm_mmap,
	KTEST_CASE(find_and_gaps),
	KTEST_CASE(random_against_model),
	KTEST_CASE(lookup_cache),
	KTEST_CASE(stack_gap_in_tree),
	KTEST_CASE(merge_fills_hole),
	KTEST_CASE(file_mount_and_device),
	KTEST_CASE(merge_keeps_anon_vmas_apart),
	KTEST_CASE(merge_on_change),
	KTEST_CASE(munmap_splits),
	KTEST_CASE(munmap_tells_profilers),
	KTEST_CASE(fixed_map_replaces),
	KTEST_CASE(mmap_errors),
	KTEST_CASE(rlimits),
	KTEST_CASE(accounting),
	KTEST_CASE(overcommit),
	KTEST_CASE(brk),
	KTEST_CASE(layout),
	KTEST_CASE(unmapped_area_search),
	KTEST_CASE(stack_growth),
	KTEST_CASE(stack_growth_charge),
	KTEST_CASE(locked_stack_grows_resident),
	KTEST_CASE(shared_anon_fork),
	KTEST_CASE(concurrent_users),
	KTEST_CASE(file_mappings),
	KTEST_CASE(special_mappings),
	KTEST_CASE(probes_follow_resized_areas),
	KTEST_CASE(mapping_changes_reach_profilers),
	KTEST_CASE(vdso),
	KTEST_CASE(vdso_once_race),
	KTEST_CASE(cmdline),
	KTEST_CASE(guard_gap_option));
