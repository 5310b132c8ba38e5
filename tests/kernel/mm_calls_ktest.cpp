/*
 * The calls that change or inspect existing mappings, driven through their
 * system-call entries in a borrowed address space: mprotect splits and
 * merges areas and rewrites the entries (writes to read-only memory fault),
 * the protection keys (allocation, rights, execute-only), mremap (in place,
 * moved, fixed; data follows), madvise (discarded pages read back zero,
 * lazily freed pages dropped by reclaim unless written again, swapped-out
 * pages read ahead or given up, flag advice splits and merges), mlock (locked_vm, marked pages, limits, the
 * unevictable list),
 * msync and mincore (swapped-out pages resident while the swap cache holds
 * them), each with its table of errors. Free pages and slab are
 * back at their start when each space is gone.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include "ktest_debugfs.h"
#include <varno/slab.h>
#include <varno/mm_calls.h>
#include <varno/mm_fault.h>
#include <varno/pkeys.h>
#include <varno/page-flags.h>
#include <varno/gup.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/swap.h>
#include <varno/shmem_fs.h>
#include <varno/writeback.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/cred.h>
#include <uapi/varno/resource.h>
#include <asm/fpu/xstate.h>
#include <asm/fpu/internal.h>
#include <asm/tlbflush.h>
#include <varno/trace_events_tlb.h>
#include "ktest_child.h"
#include "ktest_mm_space.h"
#include "ktest_swapdev.h"

using ktest_mm::Area;
using ktest_mm::BASE;
using ktest_mm::P;
using ktest_mm::page_at;
using ktest_mm::Space;

namespace {

constexpr unsigned long RW = PROT_READ | PROT_WRITE;

/* Fills each page of [addr, addr + pages * P) with a byte naming it. */
bool fill(unsigned long addr, unsigned long pages, u8 seed)
{
	for (unsigned long i = 0; i < pages; i++)
		if (Space::poke(addr + i * P, (u8)(seed + i)) || Space::poke(addr + i * P + P - 1, (u8)(seed + i)))
			return false;
	return true;
}

bool holds(unsigned long addr, unsigned long pages, u8 seed)
{
	for (unsigned long i = 0; i < pages; i++)
		if (Space::peek(addr + i * P) != (u8)(seed + i) || Space::peek(addr + i * P + P - 1) != (u8)(seed + i))
			return false;
	return true;
}

#define KTEST_AREA(t, s, addr, lo, hi)                                                     \
	do {                                                                               \
		Area area_ = (s).area(addr);                                                 \
		KTEST_EXPECT((t), area_.found);                                              \
		KTEST_EXPECT_EQ((t), area_.start, (lo));                                     \
		KTEST_EXPECT_EQ((t), area_.end, (hi));                                       \
	} while (0)

/*
 * Free pages and slab pages are back where they were. A slab that emptied
 * meanwhile may have given its pages back to the allocator: pages may move
 * from slab to free, but none may go missing.
 */
#define KTEST_EXPECT_USAGE(t, before)                                                      \
	do {                                                                               \
		if (ktest_mm::usage_exact()) {                                             \
			const ktest_mm::Usage __now = ktest_mm::measure();                 \
			KTEST_EXPECT_EQ((t), __now.free_pages + __now.slab_pages,          \
					(before).free_pages + (before).slab_pages);        \
			KTEST_EXPECT((t), __now.free_pages >= (before).free_pages);        \
		}                                                                          \
	} while (0)

/* The slab caches of spaces and areas keep the pages their first objects came from: fill them first. */
ktest_mm::Usage measure_warm()
{
	{
		Space s;
		if (s.ok() && s.map(BASE, 3 * P, RW) == BASE && Space::poke(BASE, 1) == 0) {
			sys_mprotect(BASE + P, P, PROT_READ);
			sys_mprotect(BASE + P, P, RW);
		}
	}
	return ktest_mm::measure();
}

/* ---- mprotect ---- */

void mprotect_splits_merges_and_rewrites_entries(struct ktest *t)
{
	const ktest_mm::Usage before = measure_warm();
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, s.map(BASE, 3 * P, RW) == BASE);
		KTEST_ASSERT(t, fill(BASE, 3, 0x10));
		const int count = s.map_count();

		/* The middle page read-only: three areas, its entry no longer writable. */
		KTEST_EXPECT_EQ(t, sys_mprotect(BASE + P, P, PROT_READ), 0);
		KTEST_EXPECT_EQ(t, s.map_count(), count + 2);
		KTEST_AREA(t, s, BASE, BASE, BASE + P);
		KTEST_AREA(t, s, BASE + P, BASE + P, BASE + 2 * P);
		KTEST_AREA(t, s, BASE + 2 * P, BASE + 2 * P, BASE + 3 * P);
		KTEST_EXPECT_EQ(t, s.area(BASE + P).flags & (VM_READ | VM_WRITE), VM_READ);
		KTEST_EXPECT(t, s.pte_of(BASE + P) & _PAGE_PRESENT);
		KTEST_EXPECT(t, !(s.pte_of(BASE + P) & _PAGE_RW));
		KTEST_EXPECT_EQ(t, Space::poke(BASE + P + 5, 0xee), -EFAULT);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + P + 5), 0);
		KTEST_EXPECT_EQ(t, Space::poke(BASE + 5, 0xee), 0);

		/* Writable again: merged back into one area, writes go through. */
		KTEST_EXPECT_EQ(t, sys_mprotect(BASE + P, P, RW), 0);
		KTEST_EXPECT_EQ(t, s.map_count(), count);
		KTEST_AREA(t, s, BASE + P, BASE, BASE + 3 * P);
		KTEST_EXPECT_EQ(t, Space::poke(BASE + P + 5, 0xee), 0);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + P + 5), 0xee);
		KTEST_EXPECT_EQ(t, Space::poke(BASE + P + 5, 0), 0);

		/* No access at all, then readable: the data is still there. */
		KTEST_EXPECT_EQ(t, sys_mprotect(BASE, 3 * P, PROT_NONE), 0);
		KTEST_EXPECT_EQ(t, Space::peek(BASE), -1);
		KTEST_EXPECT_EQ(t, sys_mprotect(BASE, 3 * P, PROT_READ), 0);
		KTEST_EXPECT(t, holds(BASE, 3, 0x10));
		KTEST_EXPECT_EQ(t, s.map_count(), count);
	}
	KTEST_EXPECT_USAGE(t, before);
}

/* Puts val in the pte at addr of mm under its lock; the old value. */
pte_t exchange_pte(struct mm_struct *mm, unsigned long addr, pte_t val)
{
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	const pte_t old = *pte;
	set_pte_at(mm, addr, pte, val);
	pte_unmap_unlock(pte, ptl);
	return old;
}

/*
 * A page on its way to another frame is mapped by a migration entry that
 * says whether the new frame comes back writable: once the range is
 * read-only, a write entry must have become a read one (its soft-dirty mark
 * kept), or the page would return writable past the new protection.
 */
void mprotect_demotes_write_migration_entries(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	static const struct {
		const char *name;
		bool write, soft_dirty;
	} cases[] = {
		{ "write entry, soft-dirty", true, true },
		{ "write entry, clean", true, false },
		{ "read entry", false, true },
	};
	constexpr unsigned long N = ARRAY_SIZE(cases);
	KTEST_ASSERT(t, s.map(BASE, N * P, RW) == BASE);
	KTEST_ASSERT(t, fill(BASE, N, 0x40));
	struct page *pages[N];
	pte_t saved[N];
	for (unsigned long i = 0; i < N; i++) {
		pages[i] = page_at(s.mm(), BASE + i * P);
		KTEST_ASSERT(t, pages[i]);
		/* As migration holds it: locked while the entry stands. */
		lock_page(pages[i]);
		pte_t entry = swp_entry_to_pte(make_migration_entry(pages[i], cases[i].write));
		if (cases[i].soft_dirty)
			entry = pte_swp_mksoft_dirty(entry);
		saved[i] = exchange_pte(s.mm(), BASE + i * P, entry);
	}
	flush_tlb_mm_range(s.mm(), BASE, BASE + N * P, 0);

	KTEST_EXPECT_EQ(t, sys_mprotect(BASE, N * P, PROT_READ), 0);
	for (unsigned long i = 0; i < N; i++) {
		const pte_t now = __pte(s.pte_of(BASE + i * P));
		const swp_entry_t entry = pte_to_swp_entry(now);
		KTEST_CASE_EQ(t, cases[i].name, pte_present(now), false);
		KTEST_CASE_EQ(t, cases[i].name, swp_type(entry), SWP_MIGRATION_READ);
		KTEST_CASE_EQ(t, cases[i].name, swp_offset(entry), page_to_pfn(pages[i]));
		KTEST_CASE_EQ(t, cases[i].name, pte_swp_soft_dirty(now), cases[i].soft_dirty);
		/* Migration over: the page back in place, the data intact. */
		exchange_pte(s.mm(), BASE + i * P, saved[i]);
		unlock_page(pages[i]);
		put_page(pages[i]);
	}
	KTEST_EXPECT(t, holds(BASE, N, 0x40));
}

void mprotect_errors(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	/* [BASE, BASE+2P) and [BASE+3P, BASE+4P), a hole between them. */
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW) == BASE);
	KTEST_ASSERT(t, s.map(BASE + 3 * P, P, RW) == BASE + 3 * P);

	struct {
		const char *name;
		unsigned long start;
		size_t len;
		unsigned long prot;
		long want;
	} cases[] = {
		{ "unaligned start", BASE + 1, P, PROT_READ, -EINVAL },
		{ "length 0, unmapped start", 0x1000, 0, PROT_READ, 0 },
		{ "unknown protection bit", BASE, P, 0x10, -EINVAL },
		{ "grows down and up", BASE, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL },
		{ "grows up", BASE, P, PROT_READ | PROT_GROWSUP, -EINVAL },
		{ "grows down on a plain area", BASE, P, PROT_READ | PROT_GROWSDOWN, -EINVAL },
		{ "start in the hole", BASE + 2 * P, P, PROT_READ, -ENOMEM },
		{ "length wraps", BASE, ~0UL - P, PROT_READ, -ENOMEM },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, sys_mprotect(c.start, c.len, c.prot), c.want);
	KTEST_EXPECT_EQ(t, sys_pkey_mprotect(BASE, P, PROT_READ, 0), -EINVAL);

	/* A range across the hole: the area before it changes, the call fails. */
	KTEST_EXPECT_EQ(t, sys_mprotect(BASE, 4 * P, PROT_READ), -ENOMEM);
	KTEST_EXPECT_EQ(t, s.area(BASE).flags & (VM_READ | VM_WRITE), VM_READ);
	KTEST_EXPECT_EQ(t, s.area(BASE + 3 * P).flags & (VM_READ | VM_WRITE), VM_READ | VM_WRITE);

	/* An area that may never be writable (a read-only file mapping is such). */
	s.set_area_flags(BASE + 3 * P, 0, VM_MAYWRITE | VM_WRITE);
	KTEST_EXPECT_EQ(t, sys_mprotect(BASE + 3 * P, P, RW), -EACCES);
	KTEST_EXPECT_EQ(t, sys_mprotect(BASE + 3 * P, P, PROT_READ), 0);
}

/* ---- protection keys ---- */

int key_of_pte(pteval_t pte) { return (int)((pte >> _PAGE_BIT_PKEY_BIT0) & 0xf); }
int vma_pkey_of(const Space &s, unsigned long addr) { return (int)((s.area(addr).flags >> VM_PKEY_SHIFT) & 0xf); }

void pkey_errors_body(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	struct {
		const char *name;
		long got, want;
	} cases[] = {
		{ "alloc with flags", sys_pkey_alloc(1, 0), -EINVAL },
		{ "alloc with unknown rights", sys_pkey_alloc(0, 4), -EINVAL },
		{ "free key 0", sys_pkey_free(0), -EINVAL },
		{ "free key -1", sys_pkey_free(-1), -EINVAL },
		{ "free key 16", sys_pkey_free(16), -EINVAL },
		{ "free a key never allocated", sys_pkey_free(5), -EINVAL },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, c.got, c.want);

	KTEST_ASSERT(t, s.map(BASE, P, RW) == BASE);
	if (!arch_pkeys_enabled()) {
		/* One key, 0, and it is never handed out. */
		KTEST_EXPECT_EQ(t, sys_pkey_alloc(0, 0), -ENOSPC);
		KTEST_EXPECT_EQ(t, sys_pkey_mprotect(BASE, P, RW, 1), -EINVAL);
		return;
	}
	/* Keys 1..15 in order, then none is left; a freed key is the next one handed out. */
	for (long k = 1; k <= 15; k++)
		KTEST_EXPECT_EQ(t, sys_pkey_alloc(0, 0), k);
	KTEST_EXPECT_EQ(t, sys_pkey_alloc(0, 0), -ENOSPC);
	KTEST_EXPECT_EQ(t, sys_pkey_free(7), 0);
	KTEST_EXPECT_EQ(t, sys_pkey_free(7), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_pkey_mprotect(BASE, P, RW, 7), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_pkey_alloc(0, 0), 7);

	/* With every key taken, PROT_EXEC alone leaves the area's key as it was. */
	KTEST_EXPECT_EQ(t, sys_mprotect(BASE, P, PROT_EXEC), 0);
	KTEST_EXPECT_EQ(t, vma_pkey_of(s, BASE), 0);
}

void pkey_errors(struct ktest *t)
{
	/* Key rights are per thread: a child's changes die with it. */
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, pkey_errors_body), 0);
}

void pkey_rights_body(struct ktest *t)
{
	/* A reset FPU state starts from the initial rights. */
	__write_pkru(0);
	fpu__clear(&current->thread.fpu);
	KTEST_EXPECT_EQ(t, __read_pkru(), init_pkru_value);

	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW) == BASE);
	KTEST_ASSERT(t, fill(BASE, 2, 0x40));

	const long key = sys_pkey_alloc(0, PKEY_DISABLE_WRITE);
	KTEST_ASSERT(t, key > 0);
	KTEST_EXPECT_EQ(t, sys_pkey_mprotect(BASE + P, P, RW, (int)key), 0);
	KTEST_EXPECT_EQ(t, vma_pkey_of(s, BASE + P), key);
	KTEST_EXPECT_EQ(t, key_of_pte(s.pte_of(BASE + P)), key);
	KTEST_EXPECT_EQ(t, key_of_pte(s.pte_of(BASE)), 0);

	/* Write-disabled: reads go through, writes fault; the other page is not affected. */
	KTEST_EXPECT_EQ(t, Space::peek(BASE + P), 0x41);
	KTEST_EXPECT_EQ(t, Space::poke(BASE + P, 0x99), -EFAULT);
	KTEST_EXPECT_EQ(t, Space::poke(BASE, 0x40), 0);

	/* Access-disabled: reads fault too. Full rights: both go through. */
	KTEST_EXPECT_EQ(t, arch_set_user_pkey_access(current, (int)key, PKEY_DISABLE_ACCESS), 0);
	KTEST_EXPECT_EQ(t, Space::peek(BASE + P), -1);
	KTEST_EXPECT_EQ(t, arch_set_user_pkey_access(current, (int)key, 0), 0);
	KTEST_EXPECT_EQ(t, Space::poke(BASE + P, 0x41), 0);
	KTEST_EXPECT(t, holds(BASE, 2, 0x40));

	/* A plain mprotect keeps the key; freeing the key leaves the area tagged. */
	KTEST_EXPECT_EQ(t, sys_mprotect(BASE + P, P, PROT_READ), 0);
	KTEST_EXPECT_EQ(t, vma_pkey_of(s, BASE + P), key);
	KTEST_EXPECT_EQ(t, sys_pkey_free((int)key), 0);
	KTEST_EXPECT_EQ(t, vma_pkey_of(s, BASE + P), key);

	/* Execute-only: a key of its own that denies reads; readable again, back to key 0. */
	KTEST_EXPECT_EQ(t, sys_mprotect(BASE, P, PROT_EXEC), 0);
	const int xkey = vma_pkey_of(s, BASE);
	KTEST_EXPECT(t, xkey > 0);
	KTEST_EXPECT_EQ(t, mm_execute_only_pkey(s.mm()), xkey);
	KTEST_EXPECT_EQ(t, Space::peek(BASE), -1);
	KTEST_EXPECT_EQ(t, sys_mprotect(BASE, P, PROT_READ | PROT_EXEC), 0);
	KTEST_EXPECT_EQ(t, vma_pkey_of(s, BASE), 0);
	KTEST_EXPECT_EQ(t, Space::peek(BASE), 0x40);

	/* A new mapping that may only be executed gets the same key. */
	KTEST_ASSERT(t, s.map(BASE + 4 * P, P, PROT_EXEC) == BASE + 4 * P);
	KTEST_EXPECT_EQ(t, vma_pkey_of(s, BASE + 4 * P), xkey);
	KTEST_EXPECT_EQ(t, Space::peek(BASE + 4 * P), -1);

	/*
	 * The execute-only key is the kernel's: the user can neither free it
	 * (pkey_alloc would hand it out, and the next execute-only mprotect
	 * would deny access to the new owner's data) nor tag an area with it.
	 */
	KTEST_EXPECT_EQ(t, sys_pkey_free(xkey), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_pkey_mprotect(BASE + P, P, RW, xkey), -EINVAL);
	KTEST_EXPECT_EQ(t, vma_pkey_of(s, BASE + P), key);
	int handed_out = 0;
	for (long k; (k = sys_pkey_alloc(0, 0)) > 0; handed_out++)
		KTEST_EXPECT(t, k != xkey);
	/* Every key but 0 and the execute-only one. */
	KTEST_EXPECT_EQ(t, handed_out, 14);
	KTEST_EXPECT_EQ(t, mm_execute_only_pkey(s.mm()), xkey);
	KTEST_EXPECT_EQ(t, Space::peek(BASE + 4 * P), -1);
}

void pkey_rights(struct ktest *t)
{
	if (!arch_pkeys_enabled())
		KTEST_SKIP(t, "the processor has no protection keys");
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, pkey_rights_body), 0);
}

/*
 * The fault handler's own key test: on a page not yet present the processor
 * tests no key, so the handler must refuse what the thread's rights forbid
 * before it maps anything. One fresh page per case.
 */
void pkey_fault_unmapped_body(struct ktest *t)
{
	struct Case {
		const char *what;
		int rights;
		bool write;
		int expect;
	};
	static const Case cases[] = {
		{ "read, write disabled", PKEY_DISABLE_WRITE, false, 0 },
		{ "write, write disabled", PKEY_DISABLE_WRITE, true, -EFAULT },
		{ "read, access disabled", PKEY_DISABLE_ACCESS, false, -1 },
		{ "write, access disabled", PKEY_DISABLE_ACCESS, true, -EFAULT },
		{ "write, full rights", 0, true, 0 },
	};
	const unsigned long n = sizeof(cases) / sizeof(cases[0]);

	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, n * P, RW) == BASE);
	const long key = sys_pkey_alloc(0, 0);
	KTEST_ASSERT(t, key > 0);
	KTEST_ASSERT(t, sys_pkey_mprotect(BASE, n * P, RW, (int)key) == 0);

	for (unsigned long i = 0; i < n; i++) {
		const Case &c = cases[i];
		const unsigned long a = BASE + i * P;

		KTEST_ASSERT(t, !(s.pte_of(a) & _PAGE_PRESENT));
		KTEST_ASSERT(t, arch_set_user_pkey_access(current, (int)key, c.rights) == 0);
		const int got = c.write ? Space::poke(a, 0x5a) : Space::peek(a);
		KTEST_CASE_EQ(t, c.what, got, c.expect);
		/* A refused access maps nothing; an allowed one maps the page. */
		KTEST_CASE_EQ(t, c.what, (s.pte_of(a) & _PAGE_PRESENT) != 0, c.expect == 0);
	}
	KTEST_EXPECT_EQ(t, arch_set_user_pkey_access(current, (int)key, 0), 0);
}

void pkey_fault_unmapped(struct ktest *t)
{
	if (!arch_pkeys_enabled())
		KTEST_SKIP(t, "the processor has no protection keys");
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, pkey_fault_unmapped_body), 0);
}

/* The initial rights file refuses values that take key 0 away; the boot value comes back. */
void init_pkru_file(struct ktest *t)
{
	struct file *fp = ktest_debugfs::open("x86/init_pkru", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(fp));
	struct file &f = *fp;
	ktest_user::KernelAccess ka;
	const u32 boot_value = init_pkru_value;
	char buf[32];

	struct {
		const char *text;
		long want;
		u32 value;
	} writes[] = {
		{ "0x55555555", -EINVAL, boot_value },
		{ "2", -EINVAL, boot_value },
		{ "zero", -EINVAL, boot_value },
		{ "0\n", 2, 0 },
		{ "0x55555554", 10, 0x55555554 },
		{ "012", -EINVAL, 0x55555554 },
		{ "014", 3, 014 },
	};
	for (auto &w : writes) {
		loff_t pos = 0;
		KTEST_CASE_EQ(t, w.text, f.f_op->write(&f, w.text, strlen(w.text), &pos), w.want);
		KTEST_CASE_EQ(t, w.text, init_pkru_value, w.value);
	}

	loff_t pos = 0;
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, f.f_op->read(&f, buf, sizeof(buf), &pos), 4);
	KTEST_EXPECT_STREQ(t, buf, "0xc\n");
	/* Read on from the end: nothing more. Part-way: the rest. */
	KTEST_EXPECT_EQ(t, f.f_op->read(&f, buf, sizeof(buf), &pos), 0);
	pos = 2;
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, f.f_op->read(&f, buf, 1, &pos), 1);
	KTEST_EXPECT_STREQ(t, buf, "c");

	init_pkru_value = boot_value;
	filp_close(fp, nullptr);
}

/* Booted with "init_pkru=0x55555550": key 1 open too, and a thread reset gets it. */
void init_pkru_boot_option(struct ktest *t)
{
	if (!ktest_named("mm_pkru_boot"))
		KTEST_SKIP(t, "needs its boot option: run it by name");
	KTEST_EXPECT_EQ(t, init_pkru_value, 0x55555550u);
	if (!arch_pkeys_enabled())
		KTEST_SKIP(t, "the processor has no protection keys");
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, [](struct ktest *t) {
		__write_pkru(0xfffffffc);
		fpu__clear(&current->thread.fpu);
		KTEST_EXPECT_EQ(t, __read_pkru(), 0x55555550u);
	}), 0);
}

/* ---- mremap ---- */

void mremap_errors(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	/* Two areas back to back, told apart by their protection. */
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW) == BASE);
	KTEST_ASSERT(t, s.map(BASE + 2 * P, P, PROT_READ) == BASE + 2 * P);

	struct {
		const char *name;
		unsigned long addr, old_len, new_len, flags, new_addr;
		long want;
	} cases[] = {
		{ "unknown flag", BASE, 2 * P, 3 * P, 4, 0, -EINVAL },
		{ "fixed without may-move", BASE, 2 * P, 2 * P, MREMAP_FIXED, BASE + 8 * P, -EINVAL },
		{ "unaligned address", BASE + 1, P, 2 * P, 0, 0, -EINVAL },
		{ "new length 0", BASE, 2 * P, 0, MREMAP_MAYMOVE, 0, -EINVAL },
		{ "no area", BASE + 8 * P, P, 2 * P, MREMAP_MAYMOVE, 0, -EFAULT },
		{ "range past its area", BASE, 3 * P, 4 * P, MREMAP_MAYMOVE, 0, -EFAULT },
		{ "next area in the way", BASE, 2 * P, 3 * P, 0, 0, -ENOMEM },
		{ "fixed target overlaps", BASE, 2 * P, 2 * P, MREMAP_FIXED | MREMAP_MAYMOVE, BASE + P, -EINVAL },
		{ "fixed target unaligned", BASE, 2 * P, 2 * P, MREMAP_FIXED | MREMAP_MAYMOVE, BASE + 9 * P + 8,
		  -EINVAL },
		{ "fixed target past the top", BASE, 2 * P, 2 * P, MREMAP_FIXED | MREMAP_MAYMOVE,
		  TASK_SIZE_MAX - P, -EINVAL },
		/* The old range wraps past the top of the address space: it covers the target too. */
		{ "fixed, old range wrapping", BASE, P - BASE, P, MREMAP_FIXED | MREMAP_MAYMOVE, BASE + P, -EINVAL },
		/* A shrink whose kept part ends past the top: its tail would start at BASE. */
		{ "shrink wrapping", -P, BASE + 2 * P, BASE + P, 0, 0, -EINVAL },
		{ "fixed shrink wrapping", -P, BASE + 2 * P, BASE + P, MREMAP_FIXED | MREMAP_MAYMOVE, BASE + 64 * P,
		  -EINVAL },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, sys_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.want);
	/* Nothing moved. */
	KTEST_AREA(t, s, BASE, BASE, BASE + 2 * P);
	KTEST_AREA(t, s, BASE + 2 * P, BASE + 2 * P, BASE + 3 * P);
}

void mremap_resizes_and_moves(struct ktest *t)
{
	const ktest_mm::Usage before = measure_warm();
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, s.map(BASE, 4 * P, RW) == BASE);
		KTEST_ASSERT(t, fill(BASE, 4, 0x20));

		/* Shrinking unmaps the tail; the same size changes nothing. */
		KTEST_EXPECT_EQ(t, sys_mremap(BASE, 4 * P, 3 * P, 0, 0), (long)BASE);
		KTEST_AREA(t, s, BASE, BASE, BASE + 3 * P);
		KTEST_EXPECT(t, !s.area(BASE + 3 * P).found);
		KTEST_EXPECT_EQ(t, sys_mremap(BASE, 3 * P, 3 * P, 0, 0), (long)BASE);
		const unsigned long total = s.mm()->total_vm;

		/* Free space above: grows in place, the new page reads zero. */
		KTEST_EXPECT_EQ(t, sys_mremap(BASE, 3 * P, 5 * P, 0, 0), (long)BASE);
		KTEST_AREA(t, s, BASE, BASE, BASE + 5 * P);
		KTEST_EXPECT_EQ(t, s.mm()->total_vm, total + 2);
		KTEST_EXPECT(t, holds(BASE, 3, 0x20));
		KTEST_EXPECT_EQ(t, Space::peek(BASE + 4 * P), 0);

		/* A locked mapping grows locked: counted, and the new page faulted in. */
		KTEST_ASSERT(t, s.map(BASE + 64 * P, P, RW) == BASE + 64 * P);
		KTEST_EXPECT_EQ(t, sys_mlock(BASE + 64 * P, P), 0);
		KTEST_EXPECT_EQ(t, sys_mremap(BASE + 64 * P, P, 2 * P, 0, 0), (long)(BASE + 64 * P));
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 2UL);
		KTEST_EXPECT(t, s.pte_of(BASE + 65 * P) & _PAGE_PRESENT);
		KTEST_EXPECT_EQ(t, vm_munmap(BASE + 64 * P, 2 * P), 0);
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 0UL);

		/* An area right above: without may-move it fails, with it the mapping moves. */
		KTEST_ASSERT(t, s.map(BASE + 5 * P, P, PROT_READ) == BASE + 5 * P);
		KTEST_EXPECT_EQ(t, sys_mremap(BASE, 5 * P, 6 * P, 0, 0), -ENOMEM);
		const long moved = sys_mremap(BASE, 5 * P, 6 * P, MREMAP_MAYMOVE, 0);
		KTEST_ASSERT(t, moved > 0 && !offset_in_page(moved));
		KTEST_EXPECT(t, (unsigned long)moved != BASE);
		KTEST_EXPECT(t, holds((unsigned long)moved, 3, 0x20));
		KTEST_AREA(t, s, (unsigned long)moved, (unsigned long)moved, (unsigned long)moved + 6 * P);
		KTEST_EXPECT(t, !s.area(BASE).found);
		/* Entries moved, not copied: they carry the soft-dirty mark. */
		KTEST_EXPECT(t, s.pte_of((unsigned long)moved) & _PAGE_SOFT_DIRTY);

		/* A fixed move replaces what was at the target. */
		const unsigned long target = BASE + 32 * P;
		KTEST_ASSERT(t, s.map(target, P, PROT_READ) == target);
		KTEST_EXPECT_EQ(t, sys_mremap((unsigned long)moved, 6 * P, 2 * P, MREMAP_FIXED | MREMAP_MAYMOVE, target),
				(long)target);
		KTEST_AREA(t, s, target, target, target + 2 * P);
		KTEST_EXPECT(t, holds(target, 2, 0x20));
		KTEST_EXPECT(t, !s.area((unsigned long)moved).found);
		KTEST_EXPECT_EQ(t, s.mm()->total_vm, 3UL);
	}
	KTEST_EXPECT_USAGE(t, before);
}

/*
 * Old length 0 maps the area's pages a second time: a shared area's copy
 * shows the same bytes; a private area keeps its range and its commit
 * charge, the copy being charged for its own pages.
 */
void mremap_duplicates_keep_charges(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW, MAP_SHARED | MAP_ANONYMOUS) == BASE);
	KTEST_ASSERT(t, Space::poke(BASE + P, 0x5c) == 0);
	const long shared = sys_mremap(BASE, 0, 2 * P, MREMAP_MAYMOVE, 0);
	KTEST_ASSERT(t, shared > 0 && !offset_in_page(shared));
	KTEST_EXPECT_EQ(t, Space::peek((unsigned long)shared + P), 0x5c);
	KTEST_AREA(t, s, BASE, BASE, BASE + 2 * P);

	const long committed = percpu_counter_sum(&vm_committed_as);
	KTEST_ASSERT(t, s.map(BASE + 16 * P, 4 * P, RW) == BASE + 16 * P);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), committed + 4);
	const long copy = sys_mremap(BASE + 16 * P, 0, P, MREMAP_MAYMOVE, 0);
	KTEST_ASSERT(t, copy > 0 && !offset_in_page(copy));
	KTEST_AREA(t, s, BASE + 16 * P, BASE + 16 * P, BASE + 20 * P);
	KTEST_EXPECT(t, s.area(BASE + 16 * P).flags & VM_ACCOUNT);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), committed + 5);
	KTEST_EXPECT_EQ(t, vm_munmap(BASE + 16 * P, 4 * P), 0);
	KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)copy, P), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), committed);
}

/* The lock of the page table mapping addr (nullptr when there is none). */
spinlock_t *pte_lock_of(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	return pmd_none(*pmd) ? nullptr : pte_lockptr(mm, pmd);
}

struct task_struct *flush_watcher;
spinlock_t *watched_ptl;
atomic_t flushes_under_lock;

/* Counts this test's own flushes of its space made while the watched page table is locked. */
void count_locked_flush(void *, int reason, unsigned long)
{
	if (current == flush_watcher && reason == TLB_LOCAL_MM_SHOOTDOWN && spin_is_locked(watched_ptl))
		atomic_inc(&flushes_under_lock);
}

/*
 * Moved entries leave the TLB before the old page table's lock drops, clean
 * ones too: once the lock goes, a hole punched in the shared memory could
 * free a page some processor still reads at the old address.
 */
void mremap_flushes_moved_entries_under_lock(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 2 * P, PROT_READ, MAP_SHARED | MAP_ANONYMOUS) == BASE);
	KTEST_ASSERT(t, Space::peek(BASE) == 0 && Space::peek(BASE + P) == 0);
	KTEST_ASSERT(t, (s.pte_of(BASE) & (_PAGE_PRESENT | _PAGE_DIRTY)) == _PAGE_PRESENT);
	watched_ptl = pte_lock_of(s.mm(), BASE);
	KTEST_ASSERT(t, watched_ptl);

	flush_watcher = current;
	atomic_set(&flushes_under_lock, 0);
	KTEST_ASSERT(t, register_trace_tlb_flush(count_locked_flush, nullptr) == 0);
	/* The target shares the page table, which so stays while the old range goes. */
	const long moved = sys_mremap(BASE, 2 * P, 2 * P, MREMAP_FIXED | MREMAP_MAYMOVE, BASE + 16 * P);
	unregister_trace_tlb_flush(count_locked_flush, nullptr);
	synchronize_sched();
	flush_watcher = nullptr;

	KTEST_EXPECT_EQ(t, moved, (long)(BASE + 16 * P));
	KTEST_EXPECT(t, s.pte_of(BASE + 16 * P) & _PAGE_PRESENT);
	KTEST_EXPECT(t, atomic_read(&flushes_under_lock) > 0);
}

/* A special mapping whose move hook refuses (or accepts) the new place. */
int refuse_move(const struct vm_special_mapping *, struct vm_area_struct *) { return -EINVAL; }
int accept_move(const struct vm_special_mapping *, struct vm_area_struct *) { return 0; }

/* A move its area's hook refuses is undone: the error comes back and the old mapping is intact. */
void mremap_failed_move_is_undone(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KTEST_ASSERT(t, page);
	memset(page_address(page), 0x6a, PAGE_SIZE);
	struct page *pages[] = { page, nullptr };
	const struct vm_special_mapping refusing = { "[refuses-move]", pages, nullptr, refuse_move };
	const struct vm_special_mapping accepting = { "[accepts-move]", pages, nullptr, accept_move };
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		down_write(&s.mm()->mmap_sem);
		const bool ok = !IS_ERR(_install_special_mapping(s.mm(), BASE, P, VM_READ | VM_MAYREAD, &refusing)) &&
				!IS_ERR(_install_special_mapping(s.mm(), BASE + 4 * P, P, VM_READ | VM_MAYREAD, &accepting));
		up_write(&s.mm()->mmap_sem);
		KTEST_ASSERT(t, ok);
		KTEST_ASSERT(t, Space::peek(BASE + 5) == 0x6a && Space::peek(BASE + 4 * P + 5) == 0x6a);
		const int count = s.map_count();

		const unsigned long fixed = MREMAP_FIXED | MREMAP_MAYMOVE;
		KTEST_EXPECT_EQ(t, sys_mremap(BASE, P, P, fixed, BASE + 16 * P), -EINVAL);
		KTEST_AREA(t, s, BASE, BASE, BASE + P);
		KTEST_EXPECT(t, s.pte_of(BASE) & _PAGE_PRESENT);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + 5), 0x6a);
		KTEST_EXPECT(t, !s.area(BASE + 16 * P).found);
		KTEST_EXPECT_EQ(t, s.map_count(), count);

		KTEST_EXPECT_EQ(t, sys_mremap(BASE + 4 * P, P, P, fixed, BASE + 16 * P), (long)(BASE + 16 * P));
		KTEST_EXPECT(t, s.pte_of(BASE + 16 * P) & _PAGE_PRESENT);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + 16 * P + 5), 0x6a);
		KTEST_EXPECT(t, !s.area(BASE + 4 * P).found);
	}
	/* The mappings' references are gone with the space. */
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	__free_page(page);
}

/* ---- madvise ---- */

void madvise_dontneed_zeroes(struct ktest *t)
{
	const ktest_mm::Usage before = measure_warm();
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, s.map(BASE, 4 * P, RW) == BASE);
		KTEST_ASSERT(t, fill(BASE, 4, 0x30));
		/* Faults count in this thread's cache of the counters first. */
		sync_mm_rss(s.mm());
		const unsigned long anon = get_mm_counter(s.mm(), MM_ANONPAGES);

		KTEST_EXPECT_EQ(t, sys_madvise(BASE + P, 2 * P, MADV_DONTNEED), 0);
		sync_mm_rss(s.mm());
		KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_ANONPAGES), anon - 2);
		KTEST_EXPECT_EQ(t, s.pte_of(BASE + P) & _PAGE_PRESENT, 0UL);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + P), 0);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + 3 * P - 1), 0);
		KTEST_EXPECT_EQ(t, Space::peek(BASE), 0x30);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + 3 * P), 0x33);
		/* The area is not split by discarding. */
		KTEST_AREA(t, s, BASE + P, BASE, BASE + 4 * P);

		/* Without swap space, lazy freeing discards at once too. */
		KTEST_ASSERT(t, fill(BASE, 4, 0x30));
		KTEST_EXPECT_EQ(t, sys_madvise(BASE, P, MADV_FREE), 0);
		KTEST_EXPECT_EQ(t, Space::peek(BASE), 0);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + P), 0x31);
	}
	KTEST_EXPECT_USAGE(t, before);
}

/* Lazy freeing of [start, end) in the area at addr, under mmap_sem as the call holds it. */
int lazy_free(struct mm_struct *mm, unsigned long addr, unsigned long start, unsigned long end)
{
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	const int ret = vma ? madvise_free_single_vma(vma, start, end) : -ENOMEM;
	up_read(&mm->mmap_sem);
	return ret;
}

/*
 * Reclaim's unmapping of an anonymous page it would move to swap (recent
 * use set aside: only the page's state decides).
 */
int reclaim_unmap(struct page *page)
{
	lock_page(page);
	const int ret = try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_LZFREE | TTU_IGNORE_ACCESS));
	unlock_page(page);
	return ret;
}

/*
 * The lazy path of MADV_FREE, as it runs while swap space is free: pages
 * stay mapped with their data but clean, old and inactive; reclaim drops
 * such a page without writing it (the next read sees zeroes), while one
 * written after the advice is kept; a swapped-out page's slot is given up
 * instead of read back, and read-ahead of it beforehand changes nothing.
 */
void lazy_free_round(struct ktest *t)
{
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, s.map(BASE, 4 * P, RW) == BASE);
		KTEST_ASSERT(t, fill(BASE, 4, 0x40));

		/* Page 3 goes out to the swap cache first. */
		struct page *swapped = page_at(s.mm(), BASE + 3 * P);
		KTEST_ASSERT(t, swapped);
		lock_page(swapped);
		const bool added = add_to_swap(swapped);
		const swp_entry_t entry = { page_private(swapped) };
		const int unmapped = added ? try_to_unmap(swapped, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)) : -1;
		unlock_page(swapped);
		KTEST_EXPECT(t, added);
		KTEST_EXPECT_EQ(t, unmapped, SWAP_SUCCESS);
		KTEST_EXPECT(t, s.pte_of(BASE + 3 * P) && !(s.pte_of(BASE + 3 * P) & _PAGE_PRESENT));
		sync_mm_rss(s.mm());
		const unsigned long swapents = get_mm_counter(s.mm(), MM_SWAPENTS);
		KTEST_EXPECT_EQ(t, swapents, 1UL);

		/* Read ahead: the page is in the cache already; no reference is left behind, the entry stays. */
		lru_add_drain(); /* no reference of a per-CPU batch is counted */
		const int count = page_count(swapped);
		const pteval_t swap_pte = s.pte_of(BASE + 3 * P);
		KTEST_EXPECT_EQ(t, sys_madvise(BASE + 3 * P, P, MADV_WILLNEED), 0);
		KTEST_EXPECT_EQ(t, page_count(swapped), count);
		KTEST_EXPECT_EQ(t, s.pte_of(BASE + 3 * P), swap_pte);

		struct page *page = page_at(s.mm(), BASE);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, lazy_free(s.mm(), BASE, BASE, BASE + 4 * P), 0);
		lru_add_drain();
		const pteval_t pte = s.pte_of(BASE);
		KTEST_EXPECT(t, pte & _PAGE_PRESENT);
		KTEST_EXPECT_EQ(t, pte & (_PAGE_DIRTY | _PAGE_ACCESSED), 0UL);
		KTEST_EXPECT(t, !PageDirty(page));
		KTEST_EXPECT(t, !PageActive(page));
		/* The slot is given up, and the cached page with it. */
		KTEST_EXPECT_EQ(t, s.pte_of(BASE + 3 * P), 0UL);
		sync_mm_rss(s.mm());
		KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), swapents - 1);
		struct page *cached = lookup_swap_cache(entry);
		KTEST_EXPECT(t, !cached);
		if (cached)
			put_page(cached);
		put_page(swapped);

		/* Page 1 is written again after the advice. */
		KTEST_ASSERT(t, Space::poke(BASE + P + 9, 0x77) == 0);
		struct page *written = page_at(s.mm(), BASE + P);
		KTEST_ASSERT(t, written);

		KTEST_EXPECT_EQ(t, reclaim_unmap(page), SWAP_LZFREE);
		put_page(page);
		KTEST_EXPECT_EQ(t, s.pte_of(BASE), 0UL);
		KTEST_EXPECT_EQ(t, Space::peek(BASE), 0);
		/* Dirty again: not dropped (with no swap slot it stays mapped). */
		KTEST_EXPECT_EQ(t, reclaim_unmap(written), SWAP_FAIL);
		put_page(written);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + P + 9), 0x77);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + P), 0x41);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + 2 * P), 0x42);
		KTEST_EXPECT_EQ(t, Space::peek(BASE + 3 * P), 0);
	}
}

void madvise_free_lazily(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	/* The first round fills the caches the swap path takes its objects from; the second gives back all it took. */
	lazy_free_round(t);
	const ktest_mm::Usage before = measure_warm();
	lazy_free_round(t);
	KTEST_EXPECT_USAGE(t, before);
}

/* Lazy freeing serves private anonymous memory only, and none that is locked. */
void madvise_free_refusals(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW) == BASE);
	KTEST_ASSERT(t, s.map(BASE + 4 * P, P, RW, MAP_SHARED | MAP_ANONYMOUS) == BASE + 4 * P);
	KTEST_ASSERT(t, s.map(BASE + 6 * P, P, RW) == BASE + 6 * P);
	s.set_area_flags(BASE + 6 * P, VM_LOCKED, 0);
	KTEST_ASSERT(t, fill(BASE, 2, 0x50));

	static const struct {
		const char *name;
		unsigned long area, start, end;
		int want;
	} cases[] = {
		{ "shared memory", BASE + 4 * P, BASE + 4 * P, BASE + 5 * P, -EINVAL },
		{ "locked area", BASE + 6 * P, BASE + 6 * P, BASE + 7 * P, -EINVAL },
		{ "range outside the area", BASE, BASE + 2 * P, BASE + 3 * P, -EINVAL },
		{ "range clipped to the area", BASE, BASE + P, BASE + 3 * P, 0 },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, lazy_free(s.mm(), c.area, c.start, c.end), c.want);
	/* Lazily freed pages keep their data until reclaim takes them. */
	KTEST_EXPECT(t, holds(BASE, 2, 0x50));
	s.set_area_flags(BASE + 6 * P, 0, VM_LOCKED);
}

void madvise_flag_advice(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 3 * P, RW) == BASE);
	const int count = s.map_count();

	struct {
		int advice;
		unsigned long set, clear;
	} cases[] = {
		{ MADV_SEQUENTIAL, VM_SEQREAD, VM_RANDREAD },
		{ MADV_RANDOM, VM_RANDREAD, VM_SEQREAD },
		{ MADV_NORMAL, 0, VM_SEQREAD | VM_RANDREAD },
		{ MADV_DONTFORK, VM_DONTCOPY, 0 },
		{ MADV_DOFORK, 0, VM_DONTCOPY },
		{ MADV_DONTDUMP, VM_DONTDUMP, 0 },
		{ MADV_DODUMP, 0, VM_DONTDUMP },
		{ MADV_MERGEABLE, VM_MERGEABLE, 0 },
		{ MADV_UNMERGEABLE, 0, VM_MERGEABLE },
	};
	for (auto &c : cases) {
		char name[24];
		snprintf(name, sizeof(name), "advice %d", c.advice);
		KTEST_CASE_EQ(t, name, sys_madvise(BASE + P, P, c.advice), 0);
		const Area mid = s.area(BASE + P);
		KTEST_CASE_EQ(t, name, mid.flags & (c.set | c.clear), c.set);
		/* Only the middle page is advised: it is an area of its own while it differs. */
		const bool differs = (s.area(BASE).flags != mid.flags);
		KTEST_CASE_EQ(t, name, s.map_count(), count + (differs ? 2 : 0));
		KTEST_CASE_EQ(t, name, mid.start, differs ? BASE + P : BASE);
	}
	KTEST_EXPECT_EQ(t, s.map_count(), count);

	/* A hole: the mapped parts are advised, the call reports the hole. */
	KTEST_ASSERT(t, s.map(BASE + 4 * P, P, RW) == BASE + 4 * P);
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, 5 * P, MADV_DONTFORK), -ENOMEM);
	KTEST_EXPECT(t, s.area(BASE).flags & VM_DONTCOPY);
	KTEST_EXPECT(t, s.area(BASE + 4 * P).flags & VM_DONTCOPY);
}

void madvise_errors_body(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW) == BASE);
	KTEST_ASSERT(t, s.map(BASE + 2 * P, P, PROT_READ) == BASE + 2 * P);
	KTEST_ASSERT(t, s.map(BASE + 4 * P, P, PROT_READ) == BASE + 4 * P);
	KTEST_EXPECT_EQ(t, sys_mlock(BASE, P), 0);
	/* I/O areas come from drivers; flagged here by hand. */
	s.set_area_flags(BASE + 2 * P, VM_IO, 0);
	s.set_area_flags(BASE + 4 * P, VM_IO | VM_DONTDUMP, 0);

	struct {
		const char *name;
		unsigned long start;
		size_t len;
		int advice;
		long want;
	} cases[] = {
		{ "advice 5", BASE, P, 5, -EINVAL },
		{ "advice 6", BASE, P, 6, -EINVAL },
		{ "advice 7", BASE, P, 7, -EINVAL },
		{ "huge-page advice 14", BASE, P, MADV_HUGEPAGE, -EINVAL },
		{ "huge-page advice 15", BASE, P, MADV_NOHUGEPAGE, -EINVAL },
		{ "advice 18", BASE, P, 18, -EINVAL },
		{ "unaligned start", BASE + 1, P, MADV_NORMAL, -EINVAL },
		{ "length wraps", BASE, ~0UL - 10, MADV_NORMAL, -EINVAL },
		{ "length 0, unmapped start", 0x1000, 0, MADV_DONTNEED, 0 },
		{ "unmapped range", BASE + 8 * P, P, MADV_NORMAL, -ENOMEM },
		{ "discard a locked area", BASE, P, MADV_DONTNEED, -EINVAL },
		{ "lazy free of a locked area", BASE, P, MADV_FREE, -EINVAL },
		{ "remove without a file", BASE + P, P, MADV_REMOVE, -EINVAL },
		{ "fork an I/O area", BASE + 2 * P, P, MADV_DOFORK, -EINVAL },
		{ "dump an I/O area", BASE + 4 * P, P, MADV_DODUMP, -EINVAL },
		{ "poison without privilege", BASE, P, MADV_HWPOISON, -EPERM },
		{ "soft offline without privilege", BASE, P, MADV_SOFT_OFFLINE, -EPERM },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, sys_madvise(c.start, c.len, c.advice), c.want);
	/* The refused dump advice left the flag. */
	KTEST_EXPECT(t, s.area(BASE + 4 * P).flags & VM_DONTDUMP);
}

void madvise_errors(struct ktest *t)
{
	/* Unprivileged, with room to lock a page. */
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, [](struct ktest *t) {
		ktest_child::Ids u = { 1000, 1000, 1000, 1000 };
		KTEST_ASSERT(t, ktest_child::become(u, u, false) == 0);
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 16 * P;
		madvise_errors_body(t);
	}), 0);
}

/* ---- mlock ---- */

unsigned long nr_mlock() { return ktest_mm::zone_stat_sum(NR_MLOCK); }

/* Whether the page mapped at addr carries the mlocked mark. */
bool page_mlocked(const Space &s, unsigned long addr)
{
	const pteval_t pte = s.pte_of(addr);
	if (!(pte & _PAGE_PRESENT))
		return false;
	return PageMlocked(pfn_to_page((pte & PTE_PFN_MASK) >> PAGE_SHIFT));
}

void mlock_locks_and_counts(struct ktest *t)
{
	const ktest_mm::Usage before = measure_warm();
	const unsigned long mlocked = nr_mlock();
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, s.map(BASE, 4 * P, RW) == BASE);
		/* All pages touched: the pieces share one anon_vma and can merge again. */
		KTEST_ASSERT(t, fill(BASE, 4, 0x50));
		const int count = s.map_count();

		/* The middle two pages: an area of their own, marked, counted. */
		KTEST_EXPECT_EQ(t, sys_mlock(BASE + P + 100, P), 0);
		KTEST_EXPECT_EQ(t, s.map_count(), count + 2);
		KTEST_AREA(t, s, BASE + P, BASE + P, BASE + 3 * P);
		KTEST_EXPECT(t, s.area(BASE + P).flags & VM_LOCKED);
		KTEST_EXPECT(t, !(s.area(BASE).flags & VM_LOCKED));
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 2UL);
		KTEST_EXPECT(t, page_mlocked(s, BASE + P));
		KTEST_EXPECT(t, page_mlocked(s, BASE + 2 * P));
		KTEST_EXPECT(t, !page_mlocked(s, BASE));
		KTEST_EXPECT(t, !page_mlocked(s, BASE + 3 * P));
		KTEST_EXPECT_EQ(t, nr_mlock(), mlocked + 2);

		/* Locking what is locked already counts nothing twice. */
		KTEST_EXPECT_EQ(t, sys_mlock(BASE + P, 2 * P), 0);
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 2UL);

		/* Unlocking: one area again, no marks, no count. */
		KTEST_EXPECT_EQ(t, sys_munlock(BASE, 4 * P), 0);
		KTEST_EXPECT_EQ(t, s.map_count(), count);
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 0UL);
		KTEST_EXPECT(t, !page_mlocked(s, BASE + P));
		KTEST_EXPECT_EQ(t, nr_mlock(), mlocked);

		/* Lock-on-fault: counted and flagged; what is there is marked, nothing more is faulted in. */
		KTEST_ASSERT(t, s.map(BASE + 8 * P, 2 * P, RW) == BASE + 8 * P);
		KTEST_EXPECT_EQ(t, sys_mlock2(BASE, 4 * P, MLOCK_ONFAULT), 0);
		KTEST_EXPECT_EQ(t, sys_mlock2(BASE + 8 * P, 2 * P, MLOCK_ONFAULT), 0);
		KTEST_EXPECT_EQ(t, s.area(BASE).flags & (VM_LOCKED | VM_LOCKONFAULT), VM_LOCKED | VM_LOCKONFAULT);
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 6UL);
		KTEST_EXPECT(t, page_mlocked(s, BASE));
		KTEST_EXPECT_EQ(t, s.pte_of(BASE + 8 * P) & _PAGE_PRESENT, 0UL);
		/* A page touched later is locked as it is faulted in. */
		const unsigned long before_touch = nr_mlock();
		KTEST_EXPECT_EQ(t, Space::poke(BASE + 9 * P, 1), 0);
		KTEST_EXPECT(t, page_mlocked(s, BASE + 9 * P));
		KTEST_EXPECT_EQ(t, nr_mlock(), before_touch + 1);
		KTEST_EXPECT_EQ(t, sys_munlock(BASE, 4 * P), 0);
		KTEST_EXPECT_EQ(t, sys_munlock(BASE + 8 * P, 2 * P), 0);
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 0UL);
		KTEST_EXPECT_EQ(t, vm_munmap(BASE + 8 * P, 2 * P), 0);

		/* Unmapping a locked range gives its count back. */
		KTEST_EXPECT_EQ(t, sys_mlock(BASE, 4 * P), 0);
		KTEST_EXPECT_EQ(t, nr_mlock(), mlocked + 4);
		KTEST_EXPECT_EQ(t, vm_munmap(BASE, 4 * P), 0);
		KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 0UL);
		KTEST_EXPECT_EQ(t, nr_mlock(), mlocked);
	}
	KTEST_EXPECT_EQ(t, nr_mlock(), mlocked);
	KTEST_EXPECT_USAGE(t, before);
}

void mlock_errors(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW) == BASE);
	KTEST_ASSERT(t, s.map(BASE + 3 * P, P, RW) == BASE + 3 * P);
	KTEST_ASSERT(t, s.map(BASE + 5 * P, P, RW) == BASE + 5 * P);
	s.set_area_flags(BASE + 5 * P, VM_IO, 0);
	const int count = s.map_count();

	struct {
		const char *name;
		long got, want;
	} cases[] = {
		{ "mlock2 unknown flag", sys_mlock2(BASE, P, 2), -EINVAL },
		{ "mlockall no flags", sys_mlockall(0), -EINVAL },
		{ "mlockall unknown flag", sys_mlockall(8), -EINVAL },
		/* Alone it names nothing to lock: it must not unlock what is locked either. */
		{ "mlockall on-fault alone", sys_mlockall(MCL_ONFAULT), -EINVAL },
		/* Rounded up, these lengths pass the top: not one page or none, but no range at all. */
		{ "mlock length wraps to a page", sys_mlock(BASE + 100, ~0UL - 10), -EINVAL },
		{ "mlock length rounds to 0", sys_mlock(BASE, ~0UL), -EINVAL },
		{ "mlock2 length wraps to a page", sys_mlock2(BASE + 100, ~0UL - 10, MLOCK_ONFAULT), -EINVAL },
		{ "munlock length rounds to 0", sys_munlock(BASE, ~0UL), -EINVAL },
		{ "mlock unmapped", sys_mlock(BASE + 8 * P, P), -ENOMEM },
		{ "munlock never locked", sys_munlock(BASE, 2 * P), 0 },
		{ "mlock an I/O area", sys_mlock(BASE + 5 * P, P), 0 },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, c.got, c.want);
	KTEST_EXPECT_EQ(t, s.map_count(), count);
	KTEST_EXPECT(t, !(s.area(BASE + 5 * P).flags & VM_LOCKED));
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 0UL);

	/* Across a hole: the area before it is locked, the call fails. */
	KTEST_EXPECT_EQ(t, sys_mlock(BASE, 4 * P), -ENOMEM);
	KTEST_EXPECT(t, s.area(BASE).flags & VM_LOCKED);
	KTEST_EXPECT(t, !(s.area(BASE + 3 * P).flags & VM_LOCKED));
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 2UL);

	/* A refused mlockall leaves the locked areas locked; a munlock whose length wraps unlocks nothing. */
	KTEST_EXPECT_EQ(t, sys_mlockall(MCL_ONFAULT), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_munlock(BASE + 100, ~0UL - 10), -EINVAL);
	KTEST_EXPECT(t, s.area(BASE).flags & VM_LOCKED);
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 2UL);
}

void mlockall_current_and_future(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 2 * P, RW) == BASE);

	KTEST_EXPECT_EQ(t, sys_mlockall(MCL_FUTURE), 0);
	KTEST_EXPECT_EQ(t, s.mm()->def_flags & (VM_LOCKED | VM_LOCKONFAULT), VM_LOCKED);
	KTEST_EXPECT(t, !(s.area(BASE).flags & VM_LOCKED));
	/* A later mapping is born locked. */
	KTEST_ASSERT(t, s.map(BASE + 4 * P, P, RW) == BASE + 4 * P);
	KTEST_EXPECT(t, s.area(BASE + 4 * P).flags & VM_LOCKED);
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 1UL);

	/*
	 * A special mapping made meanwhile (the vDSO moved, the probes' page)
	 * is never locked nor counted, like every area that may not expand:
	 * unmapping it leaves the count alone instead of taking it below zero.
	 */
	struct page *pages[] = { nullptr }; /* never faulted here */
	const struct vm_special_mapping special = { "[special]", pages, nullptr, nullptr };
	down_write(&s.mm()->mmap_sem);
	struct vm_area_struct *vma = _install_special_mapping(s.mm(), BASE + 8 * P, 2 * P, VM_READ | VM_MAYREAD,
							      &special);
	up_write(&s.mm()->mmap_sem);
	KTEST_ASSERT(t, !IS_ERR(vma));
	KTEST_EXPECT(t, !(s.area(BASE + 8 * P).flags & (VM_LOCKED | VM_LOCKONFAULT)));
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 1UL);
	KTEST_EXPECT_EQ(t, vm_munmap(BASE + 8 * P, 2 * P), 0);
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 1UL);

	KTEST_EXPECT_EQ(t, sys_mlockall(MCL_CURRENT), 0);
	KTEST_EXPECT_EQ(t, s.mm()->def_flags & VM_LOCKED, 0UL);
	KTEST_EXPECT(t, s.area(BASE).flags & VM_LOCKED);
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 3UL);
	KTEST_EXPECT(t, s.pte_of(BASE + P) & _PAGE_PRESENT);

	KTEST_EXPECT_EQ(t, sys_munlockall(), 0);
	KTEST_EXPECT(t, !(s.area(BASE).flags & VM_LOCKED));
	KTEST_EXPECT(t, !(s.area(BASE + 4 * P).flags & VM_LOCKED));
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 0UL);
}

void mlock_limit_body(struct ktest *t)
{
	ktest_child::Ids u = { 1000, 1000, 1000, 1000 };
	KTEST_ASSERT(t, ktest_child::become(u, u, false) == 0);
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, 4 * P, RW) == BASE);
	auto &limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;

	limit = 0;
	KTEST_EXPECT_EQ(t, sys_mlock(BASE, P), -EPERM);
	KTEST_EXPECT_EQ(t, sys_mlockall(MCL_CURRENT), -EPERM);

	limit = 3 * P;
	KTEST_EXPECT_EQ(t, sys_mlock(BASE, 4 * P), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_mlockall(MCL_CURRENT), -ENOMEM);
	KTEST_EXPECT_EQ(t, s.pte_of(BASE) & _PAGE_PRESENT, 0UL);
	KTEST_EXPECT_EQ(t, sys_mlock(BASE, 2 * P), 0);
	/* Locking faults the pages in. */
	KTEST_EXPECT(t, s.pte_of(BASE) & _PAGE_PRESENT);
	KTEST_EXPECT(t, page_mlocked(s, BASE + P));
	/* Two of these three pages are locked already: only one more counts. */
	KTEST_EXPECT_EQ(t, sys_mlock(BASE, 3 * P), 0);
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 3UL);
	KTEST_EXPECT_EQ(t, sys_mlock(BASE, 4 * P), -ENOMEM);
	KTEST_EXPECT_EQ(t, s.mm()->locked_vm, 3UL);

	/* Shared-memory locking is charged to the user against the same limit. */
	struct user_struct *user = current_user();
	const unsigned long shm = user->locked_shm;
	KTEST_EXPECT_EQ(t, user_shm_lock(2 * P - 100, user), 1);
	KTEST_EXPECT_EQ(t, user->locked_shm, shm + 2);
	KTEST_EXPECT_EQ(t, user_shm_lock(2 * P, user), 0);
	KTEST_EXPECT_EQ(t, user->locked_shm, shm + 2);
	user_shm_unlock(2 * P - 100, user);
	KTEST_EXPECT_EQ(t, user->locked_shm, shm);
}

void mlock_limit(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, mlock_limit_body), 0);
}

/* Where a page sits: on the unevictable list, on an evictable one, or on none. */
enum class Listed { none, evictable, unevictable };

Listed listed_at(const Space &s, unsigned long addr)
{
	/* Pages put back wait in per-CPU batches before they reach a list. */
	lru_add_drain_all();
	struct page *page = page_at(s.mm(), addr);
	if (!page)
		return Listed::none;
	struct pglist_data *pgdat = page_pgdat(page);
	Listed where = Listed::none;
	spin_lock_irq(&pgdat->lru_lock);
	if (PageLRU(page))
		where = PageUnevictable(page) ? Listed::unevictable : Listed::evictable;
	spin_unlock_irq(&pgdat->lru_lock);
	put_page(page);
	return where;
}

/* The file behind the area at addr, with a reference. */
struct file *file_at(const Space &s, unsigned long addr)
{
	down_read(&s.mm()->mmap_sem);
	struct vm_area_struct *vma = find_vma(s.mm(), addr);
	struct file *file = vma && vma->vm_start <= addr && vma->vm_file ? get_file(vma->vm_file) : nullptr;
	up_read(&s.mm()->mmap_sem);
	return file;
}

/*
 * MADV_REMOVE punches a hole in the file behind a shared writable range,
 * through the file system's own checks: the hole's pages read zero from
 * then on, while an append-only or immutable file refuses and keeps them.
 */
void madvise_remove_punches_hole(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	/* Shared anonymous memory: a shared-memory file behind it. */
	KTEST_ASSERT(t, s.map(BASE, 3 * P, RW, MAP_SHARED | MAP_ANONYMOUS) == BASE);
	KTEST_ASSERT(t, fill(BASE, 3, 0x50));
	struct file *file = file_at(s, BASE);
	KTEST_ASSERT(t, file);
	struct inode *inode = file_inode(file);
	static const struct {
		const char *name;
		unsigned int i_flags;
		long want;
	} cases[] = {
		{ "append-only file", IFL_APPEND, -EPERM },
		{ "immutable file", IFL_IMMUTABLE, -EPERM },
		{ "plain file", 0, 0 },
	};
	for (const auto &c : cases) {
		inode->i_flags |= c.i_flags;
		KTEST_CASE_EQ(t, c.name, sys_madvise(BASE + P, P, MADV_REMOVE), c.want);
		inode->i_flags &= ~c.i_flags;
		KTEST_CASE_EQ(t, c.name, Space::peek(BASE + P), c.want ? 0x51 : 0);
		KTEST_CASE_EQ(t, c.name, Space::peek(BASE + 2 * P - 1), c.want ? 0x51 : 0);
	}
	/* The pages around the hole keep their data. */
	KTEST_EXPECT(t, holds(BASE, 1, 0x50));
	KTEST_EXPECT(t, holds(BASE + 2 * P, 1, 0x52));
	fput(file);
}

/*
 * Locking moves pages to the unevictable list, out of reclaim's reach;
 * unlocking moves them back, except a page another locked area still maps.
 */
void mlock_moves_pages_between_lists(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	/* More pages than one unlock batch, faulted in before the lock. */
	constexpr unsigned long N = 20;
	KTEST_ASSERT(t, s.map(BASE, N * P, RW) == BASE);
	KTEST_ASSERT(t, fill(BASE, N, 0x30));
	const unsigned long mlocked = nr_mlock();

	KTEST_EXPECT_EQ(t, sys_mlock(BASE, N * P), 0);
	unsigned long unevictable = 0;
	for (unsigned long i = 0; i < N; i++)
		unevictable += listed_at(s, BASE + i * P) == Listed::unevictable;
	KTEST_EXPECT_EQ(t, unevictable, N);
	KTEST_EXPECT_EQ(t, nr_mlock(), mlocked + N);

	/* Part of the range: the rest stays where it is. */
	KTEST_EXPECT_EQ(t, sys_munlock(BASE, N / 2 * P), 0);
	unsigned long evictable = 0;
	for (unsigned long i = 0; i < N; i++) {
		const Listed want = i < N / 2 ? Listed::evictable : Listed::unevictable;
		evictable += listed_at(s, BASE + i * P) == want;
	}
	KTEST_EXPECT_EQ(t, evictable, N);
	KTEST_EXPECT_EQ(t, nr_mlock(), mlocked + N / 2);
	KTEST_EXPECT(t, !page_mlocked(s, BASE));
	KTEST_EXPECT(t, page_mlocked(s, BASE + (N - 1) * P));
	KTEST_EXPECT_EQ(t, sys_munlock(BASE, N * P), 0);
	KTEST_EXPECT(t, listed_at(s, BASE + (N - 1) * P) == Listed::evictable);
	KTEST_EXPECT_EQ(t, nr_mlock(), mlocked);
	KTEST_EXPECT(t, holds(BASE, N, 0x30));

	/* One shared page in two locked areas: unlocking one leaves it locked by the other. */
	const unsigned long a = BASE + 32 * P, b = BASE + 40 * P;
	KTEST_ASSERT(t, s.map(a, P, RW, MAP_SHARED | MAP_ANONYMOUS) == a);
	KTEST_EXPECT_EQ(t, Space::poke(a, 7), 0);
	struct file *file = file_at(s, a);
	KTEST_ASSERT(t, file);
	const unsigned long second = vm_mmap(file, b, P, RW, MAP_SHARED | MAP_FIXED, 0);
	fput(file);
	KTEST_ASSERT(t, second == b);
	KTEST_EXPECT_EQ(t, Space::peek(b), 7);
	KTEST_EXPECT_EQ(t, sys_mlock(a, P), 0);
	KTEST_EXPECT_EQ(t, sys_mlock(b, P), 0);
	KTEST_EXPECT(t, listed_at(s, a) == Listed::unevictable);
	KTEST_EXPECT_EQ(t, nr_mlock(), mlocked + 1);

	KTEST_EXPECT_EQ(t, sys_munlock(a, P), 0);
	KTEST_EXPECT(t, page_mlocked(s, a));
	KTEST_EXPECT(t, listed_at(s, a) == Listed::unevictable);
	KTEST_EXPECT_EQ(t, nr_mlock(), mlocked + 1);

	/* Unmapping the last locked area frees the page to reclaim; it stays in the file. */
	struct page *page = page_at(s.mm(), a);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, vm_munmap(b, P), 0);
	KTEST_EXPECT(t, !PageMlocked(page));
	KTEST_EXPECT(t, listed_at(s, a) == Listed::evictable);
	KTEST_EXPECT_EQ(t, nr_mlock(), mlocked);
	put_page(page);
}

/* ---- msync and mincore ---- */

void msync_errors(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(BASE, P, RW) == BASE);
	KTEST_ASSERT(t, s.map(BASE + 2 * P, P, RW) == BASE + 2 * P);

	struct {
		const char *name;
		unsigned long start;
		size_t len;
		int flags;
		long want;
	} cases[] = {
		{ "sync and async", BASE, P, MS_SYNC | MS_ASYNC, -EINVAL },
		{ "unknown flag", BASE, P, 8, -EINVAL },
		{ "unaligned start", BASE + 1, P, MS_SYNC, -EINVAL },
		{ "range wraps", BASE, ~0UL & PAGE_MASK, MS_SYNC, -ENOMEM },
		{ "length rounds to 0", BASE, ~0UL, MS_SYNC, -ENOMEM },
		{ "length rounds to 0, asynchronous", BASE, ~0UL - 10, MS_ASYNC, -ENOMEM },
		{ "length 0", BASE + 8 * P, 0, MS_SYNC, 0 },
		{ "anonymous memory", BASE, P, MS_SYNC, 0 },
		{ "asynchronous", BASE, P, MS_ASYNC | MS_INVALIDATE, 0 },
		{ "a hole inside", BASE, 3 * P, MS_SYNC, -ENOMEM },
		{ "ends in a hole", BASE, 2 * P, MS_ASYNC, -ENOMEM },
		{ "nothing mapped", BASE + 8 * P, P, MS_SYNC, -ENOMEM },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, sys_msync(c.start, c.len, c.flags), c.want);

	KTEST_EXPECT_EQ(t, sys_mlock(BASE + 2 * P, P), 0);
	KTEST_EXPECT_EQ(t, sys_msync(BASE + 2 * P, P, MS_INVALIDATE), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_msync(BASE + 2 * P, P, MS_SYNC), 0);
}

void mincore_reports_residency(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	/* More pages than one pass answers for: the answer comes in two passes. */
	constexpr unsigned long pages = 4096 + 8;
	KTEST_ASSERT(t, s.map(BASE, pages * P, RW) == BASE);
	const unsigned long vec = s.map(BASE + (pages + 16) * P, 2 * P, RW);
	KTEST_ASSERT(t, vec == BASE + (pages + 16) * P);
	const unsigned long touched[] = { 0, 3, 4095, 4096, pages - 1 };
	for (unsigned long i : touched)
		KTEST_ASSERT(t, Space::poke(BASE + i * P + 7, 1) == 0);

	KTEST_EXPECT_EQ(t, sys_mincore(BASE, pages * P, (unsigned char *)vec), 0);
	unsigned long resident = 0;
	for (unsigned long i = 0; i < pages; i++) {
		const int v = Space::peek(vec + i);
		bool want = false;
		for (unsigned long k : touched)
			want |= (k == i);
		if (v != (want ? 1 : 0))
			ktest_fail(t, __FILE__, __LINE__, "page %lu: %d", i, v);
		resident += (v == 1);
	}
	KTEST_EXPECT_EQ(t, resident, ARRAY_SIZE(touched));

	/* Discarded pages are gone; a length of 1 answers for one page only. */
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, P, MADV_DONTNEED), 0);
	KTEST_ASSERT(t, Space::poke(vec + 1, 0x7f) == 0);
	KTEST_EXPECT_EQ(t, sys_mincore(BASE + 3 * P, 1, (unsigned char *)vec), 0);
	KTEST_EXPECT_EQ(t, Space::peek(vec), 1);
	KTEST_EXPECT_EQ(t, Space::peek(vec + 1), 0x7f);
	KTEST_EXPECT_EQ(t, sys_mincore(BASE, 1, (unsigned char *)vec), 0);
	KTEST_EXPECT_EQ(t, Space::peek(vec), 0);

	struct {
		const char *name;
		unsigned long start;
		size_t len;
		unsigned long out;
		long want;
	} cases[] = {
		{ "unaligned start", BASE + 1, P, vec, -EINVAL },
		{ "range past the user top", TASK_SIZE_MAX - P, 2 * P, vec, -ENOMEM },
		{ "output not user memory", BASE, P, TASK_SIZE_MAX + P, -EFAULT },
		{ "output unmapped", BASE, P, BASE + (pages + 8) * P, -EFAULT },
		{ "start in a hole", BASE + (pages + 8) * P, P, vec, -ENOMEM },
		{ "runs into a hole", BASE + (pages - 1) * P, 2 * P, vec, -ENOMEM },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, sys_mincore(c.start, c.len, (unsigned char *)c.out), c.want);
	/* The page before the hole was answered for before the hole stopped the call. */
	KTEST_EXPECT_EQ(t, Space::peek(vec), 1);
}

/* mincore's bytes for [addr, addr + pages pages), through the user buffer at vec. */
long mincore_bytes(unsigned long addr, unsigned long pages, unsigned long vec, u8 *out)
{
	const long err = sys_mincore(addr, pages * P, (unsigned char *)vec);
	for (unsigned long i = 0; i < pages; i++)
		out[i] = (u8)Space::peek(vec + i);
	return err;
}

/* Takes a swap-cache page out of the cache (its slot keeps the data written there, if any). */
void drop_from_swap_cache(struct page *page)
{
	lock_page(page);
	wait_on_page_writeback(page);
	if (PageSwapCache(page))
		delete_from_swap_cache(page);
	unlock_page(page);
}

/*
 * A swapped-out page counts as resident while the swap cache holds it up to
 * date, and not once it is only on the device: for private anonymous memory
 * the swap entry is in the page table, for shared memory it is in the file's
 * slot while no page table maps the page.
 */
void mincore_swapped_pages(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long anon = BASE, shm = BASE + 4 * P, vec = BASE + 8 * P;
	KTEST_ASSERT(t, s.map(anon, 2 * P, RW) == anon);
	KTEST_ASSERT(t, s.map(shm, 2 * P, RW, MAP_SHARED | MAP_ANONYMOUS) == shm);
	KTEST_ASSERT(t, s.map(vec, P, RW) == vec);
	KTEST_ASSERT(t, fill(anon, 2, 0x20));
	KTEST_ASSERT(t, fill(shm, 2, 0x60));
	u8 out[2];

	/* The first anonymous page into the swap cache, its entry a swap entry. */
	struct page *apage = page_at(s.mm(), anon);
	KTEST_ASSERT(t, apage);
	lock_page(apage);
	const bool added = add_to_swap(apage);
	const int unmapped = added ? try_to_unmap(apage, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)) : -1;
	unlock_page(apage);
	KTEST_EXPECT(t, added);
	KTEST_EXPECT_EQ(t, unmapped, SWAP_SUCCESS);
	KTEST_EXPECT(t, s.pte_of(anon) && !(s.pte_of(anon) & _PAGE_PRESENT));
	KTEST_EXPECT_EQ(t, mincore_bytes(anon, 2, vec, out), 0);
	KTEST_EXPECT_EQ(t, out[0], 1);
	KTEST_EXPECT_EQ(t, out[1], 1);
	drop_from_swap_cache(apage);
	put_page(apage);
	KTEST_EXPECT_EQ(t, mincore_bytes(anon, 2, vec, out), 0);
	KTEST_EXPECT_EQ(t, out[0], 0);
	KTEST_EXPECT_EQ(t, out[1], 1);
	/* Never written out: the slot is given up, not read. */
	KTEST_EXPECT_EQ(t, sys_madvise(anon, P, MADV_DONTNEED), 0);

	/* The first shared page written out as reclaim does, after its mapping went. */
	struct page *spage = page_at(s.mm(), shm);
	KTEST_ASSERT(t, spage);
	struct address_space *mapping = spage->mapping;
	lock_page(spage);
	KTEST_EXPECT_EQ(t, try_to_unmap(spage, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)), SWAP_SUCCESS);
	ClearPageDirty(spage);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.for_reclaim = 1;
	const int written = shmem_writepage(spage, &wbc);
	if (written == AOP_WRITEPAGE_ACTIVATE)
		unlock_page(spage);
	KTEST_EXPECT_EQ(t, written, 0);
	KTEST_EXPECT_EQ(t, s.pte_of(shm) & _PAGE_PRESENT, 0UL);
	struct page *slot = find_get_entry(mapping, 0);
	KTEST_EXPECT(t, slot && shmem_is_swap_slot(slot));
	if (slot && !shmem_is_swap_slot(slot))
		put_page(slot);
	KTEST_EXPECT_EQ(t, mincore_bytes(shm, 2, vec, out), 0);
	KTEST_EXPECT_EQ(t, out[0], 1);
	KTEST_EXPECT_EQ(t, out[1], 1);
	drop_from_swap_cache(spage);
	put_page(spage);
	KTEST_EXPECT_EQ(t, mincore_bytes(shm, 2, vec, out), 0);
	KTEST_EXPECT_EQ(t, out[0], 0);
	KTEST_EXPECT_EQ(t, out[1], 1);
	/* Read back from the device on the next touch. */
	KTEST_EXPECT(t, holds(shm, 2, 0x60));
	KTEST_EXPECT_EQ(t, mincore_bytes(shm, 2, vec, out), 0);
	KTEST_EXPECT_EQ(t, out[0], 1);
}

} // namespace

KTEST_SUITE(mm_calls, KTEST_CASE(mprotect_splits_merges_and_rewrites_entries),
	    KTEST_CASE(mprotect_demotes_write_migration_entries), KTEST_CASE(mprotect_errors),
	    KTEST_CASE(pkey_errors), KTEST_CASE(pkey_rights), KTEST_CASE(pkey_fault_unmapped),
	    KTEST_CASE(init_pkru_file),
	    KTEST_CASE(mremap_errors), KTEST_CASE(mremap_resizes_and_moves),
	    KTEST_CASE(mremap_failed_move_is_undone),
	    KTEST_CASE(mremap_duplicates_keep_charges), KTEST_CASE(mremap_flushes_moved_entries_under_lock),
	    KTEST_CASE(madvise_dontneed_zeroes),
	    KTEST_CASE(madvise_free_lazily), KTEST_CASE(madvise_free_refusals), KTEST_CASE(madvise_flag_advice),
	    KTEST_CASE(madvise_errors),
	    KTEST_CASE(madvise_remove_punches_hole), KTEST_CASE(mlock_locks_and_counts),
	    KTEST_CASE(mlock_errors), KTEST_CASE(mlockall_current_and_future), KTEST_CASE(mlock_limit),
	    KTEST_CASE(mlock_moves_pages_between_lists),
	    KTEST_CASE(msync_errors), KTEST_CASE(mincore_reports_residency), KTEST_CASE(mincore_swapped_pages));
KTEST_SUITE(mm_pkru_boot, KTEST_CASE(init_pkru_boot_option));
