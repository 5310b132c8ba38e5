/*
 * What a mirror of an address space is told when the memory manager changes
 * its page tables: the suite's thread borrows a new mm, registers a
 * recording notifier on it and unmaps, re-protects, forks, copies on write,
 * moves, ages, unmaps through the reverse map and cleans pages. Each
 * operation must announce a range covering what it changed, end every range
 * it started (nested properly), flush the mirror's translations for the
 * cleared entries, and keep the order a mirror relies on: a copy-on-write
 * switch is start, flush, new entry, end.
 */
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hugetlb.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_calls.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/mmu_notifier.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched/mm.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <uapi/varno/mman.h>
#include "ktest_mm_borrowed.h"
#include "ktest_swapdev.h"

namespace {

using ktest_mm::read_word;
using ktest_mm::write_word;
using Space = ktest_mm::BorrowedSpace;

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr int MAX_EVENTS = 64;

struct Event {
	char what; /* S start, E end, R flush range, I page, P new pte, F clear-flush-young, X release */
	unsigned long start, end;
};

struct Recorder {
	struct mmu_notifier mn;
	struct mm_struct *mm;
	Event ev[MAX_EVENTS];
	int n;
	int young; /* what the mirror answers to ageing */

	Recorder(const Recorder &) = delete;
	Recorder &operator=(const Recorder &) = delete;
	Recorder();
	~Recorder()
	{
		if (mm)
			mmu_notifier_unregister(&mn, mm);
	}
	bool attach(struct mm_struct *space)
	{
		if (mmu_notifier_register(&mn, space))
			return false;
		mm = space;
		return true;
	}
	void clear() { n = 0; }
	int count(char what) const
	{
		int c = 0;
		for (int i = 0; i < n && i < MAX_EVENTS; i++)
			c += ev[i].what == what;
		return c;
	}
	/* Index of the first event of a kind at or after from, or -1. */
	int find(char what, int from = 0) const
	{
		for (int i = from; i < n && i < MAX_EVENTS; i++)
			if (ev[i].what == what)
				return i;
		return -1;
	}
	/* Some event of the kind covers [start, end). */
	bool covers(char what, unsigned long start, unsigned long end) const
	{
		for (int i = 0; i < n && i < MAX_EVENTS; i++)
			if (ev[i].what == what && ev[i].start <= start && ev[i].end >= end)
				return true;
		return false;
	}
	/* Every end closes the innermost open start of the same range; nothing is left open. */
	bool balanced() const
	{
		int open[MAX_EVENTS], depth = 0;
		if (n > MAX_EVENTS)
			return false;
		for (int i = 0; i < n; i++) {
			if (ev[i].what == 'S') {
				open[depth++] = i;
			} else if (ev[i].what == 'E') {
				if (!depth)
					return false;
				const Event &s = ev[open[--depth]];
				if (s.start != ev[i].start || s.end != ev[i].end)
					return false;
			}
		}
		return depth == 0;
	}
	/* The kinds in order, e.g. "SRPE". */
	bool kinds_are(const char *expect) const
	{
		if (n != (int)strlen(expect) || n > MAX_EVENTS)
			return false;
		for (int i = 0; i < n; i++)
			if (ev[i].what != expect[i])
				return false;
		return true;
	}
	/* Every event lies inside [start, end) (addresses of single-page events count as a page). */
	bool all_within(unsigned long start, unsigned long end) const
	{
		for (int i = 0; i < n && i < MAX_EVENTS; i++) {
			const unsigned long e = ev[i].end == ev[i].start ? ev[i].start + P : ev[i].end;
			if (ev[i].what != 'X' && (ev[i].start < start || e > end))
				return false;
		}
		return true;
	}
};

/* Checks the kinds in order and shows what was seen when they differ. */
#define EXPECT_KINDS(t, r, expect)                                                              \
	do {                                                                                    \
		if (!(r).kinds_are(expect))                                                     \
			report_kinds((t), __LINE__, (r), (expect));                             \
	} while (0)

void report_kinds(struct ktest *t, int line, const Recorder &r, const char *expect)
{
	char seen[MAX_EVENTS + 1];
	int i = 0;
	for (; i < r.n && i < MAX_EVENTS; i++)
		seen[i] = r.ev[i].what;
	seen[i] = 0;
	ktest_fail(t, __FILE__, line, "expected events %s, saw %s (%d)", expect, seen, r.n);
	for (i = 0; i < r.n && i < 8; i++)
		pr_info("  %c %lx-%lx\n", r.ev[i].what, r.ev[i].start, r.ev[i].end);
}

Recorder *rec(struct mmu_notifier *mn) { return container_of(mn, Recorder, mn); }

void note(struct mmu_notifier *mn, char what, unsigned long start, unsigned long end)
{
	Recorder *r = rec(mn);
	if (r->n < MAX_EVENTS)
		r->ev[r->n] = Event{ what, start, end };
	r->n++;
}

void on_release(struct mmu_notifier *mn, struct mm_struct *) { note(mn, 'X', 0, 0); }
int on_clear_flush_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e)
{
	note(mn, 'F', s, e);
	return rec(mn)->young;
}
void on_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long a, pte_t) { note(mn, 'P', a, a); }
void on_invalidate_page(struct mmu_notifier *mn, struct mm_struct *, unsigned long a) { note(mn, 'I', a, a); }
void on_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e) { note(mn, 'S', s, e); }
void on_end(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e) { note(mn, 'E', s, e); }
void on_range(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e) { note(mn, 'R', s, e); }

constinit const struct mmu_notifier_ops recorder_ops = {
	.release = on_release,
	.clear_flush_young = on_clear_flush_young,
	.clear_young = nullptr,
	.test_young = nullptr,
	.change_pte = on_change_pte,
	.invalidate_page = on_invalidate_page,
	.invalidate_range_start = on_start,
	.invalidate_range_end = on_end,
	.invalidate_range = on_range,
};

Recorder::Recorder() : mn{}, mm(nullptr), ev{}, n(0), young(0) { mn.ops = &recorder_ops; }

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

bool touch(unsigned long addr, unsigned long pages, unsigned long step = P)
{
	for (unsigned long i = 0; i < pages; i++)
		if (write_word(addr + i * step, 0x100 + i))
			return false;
	return true;
}

/* ---- unmapping: munmap, madvise and exit ---- */

void unmapping_announces_and_flushes(struct ktest *t)
{
	static const struct {
		const char *name;
		int how; /* 0 munmap, else the madvise advice */
	} cases[] = {
		{ "munmap", 0 },
		{ "MADV_DONTNEED", MADV_DONTNEED },
		{ "MADV_FREE", MADV_FREE },
	};
	for (const auto &c : cases) {
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long a = s.map(4, RW);
		KTEST_ASSERT(t, a && touch(a, 4));
		Recorder r;
		KTEST_ASSERT(t, r.attach(s.mm()));

		const unsigned long lo = a + P, hi = a + 3 * P;
		const long ret = c.how ? sys_madvise(lo, hi - lo, c.how) : vm_munmap(lo, hi - lo);
		const bool gone = pte_none(pte_at(s.mm(), lo)) && pte_none(pte_at(s.mm(), hi - P));
		/*
		 * The range is announced and closed; besides the flush every end
		 * brings, the TLB flush of the cleared entries reaches the mirror.
		 */
		const bool ok = ret == 0 && gone && r.balanced() && r.covers('S', lo, hi) && r.covers('R', lo, hi) &&
				r.count('R') > r.count('E') && r.find('S') == 0 && r.all_within(lo, hi) &&
				!pte_none(pte_at(s.mm(), a)) && !pte_none(pte_at(s.mm(), hi));
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: ret %ld, gone %d, %d events", c.name, ret, gone, r.n);
	}

	/* Exit: the mirror is released before the pages go, and hears nothing after. */
	Recorder r;
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long a = s.map(2, RW);
		KTEST_ASSERT(t, a && touch(a, 2));
		KTEST_ASSERT(t, r.attach(s.mm()));
	}
	EXPECT_KINDS(t, r, "X");
}

/* ---- mprotect ---- */

void protection_changes_announce_populated_tables(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = s.map(4, RW);
	KTEST_ASSERT(t, a && touch(a, 2));
	/* Far from the first, in another upper-level range, never touched: no page tables there. */
	const unsigned long b = s.map_at(0x300000000UL, 4, RW);
	KTEST_ASSERT(t, b);
	Recorder r;
	KTEST_ASSERT(t, r.attach(s.mm()));

	KTEST_EXPECT_EQ(t, sys_mprotect(a, 4 * P, PROT_READ), 0);
	/* Every end is preceded by the mirror's flush of the same range. */
	EXPECT_KINDS(t, r, "SRE");
	KTEST_EXPECT(t, r.covers('S', a, a + 4 * P) && r.all_within(a, a + 4 * P));
	KTEST_EXPECT(t, !pte_write(pte_at(s.mm(), a)));

	/* Nothing to change, nothing announced. */
	r.clear();
	KTEST_EXPECT_EQ(t, sys_mprotect(b, 4 * P, PROT_READ), 0);
	KTEST_EXPECT_EQ(t, r.n, 0);
}

/* ---- fork and copy-on-write ---- */

void fork_and_copy_on_write(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = s.map(2, RW);
	KTEST_ASSERT(t, a && touch(a, 2));
	struct page *old = page_at(s.mm(), a);
	Recorder r;
	KTEST_ASSERT(t, r.attach(s.mm()));

	/* The parent's entries lose write permission over the whole area. */
	struct mm_struct *child = s.fork();
	KTEST_ASSERT(t, child);
	EXPECT_KINDS(t, r, "SRE");
	KTEST_EXPECT(t, r.ev[0].start == a && r.ev[0].end == a + 2 * P && r.balanced());
	KTEST_EXPECT(t, !pte_write(pte_at(s.mm(), a)));

	/*
	 * The parent's write copies: the mirror must stop using the old page
	 * (start), flush it after the CPU did, learn the new entry, then end.
	 */
	r.clear();
	KTEST_EXPECT_EQ(t, write_word(a + 8, 0xc0c0), 0);
	KTEST_EXPECT(t, page_at(s.mm(), a) != old);
	EXPECT_KINDS(t, r, "SRPRE");
	for (int i = 0; i < 5; i++)
		if (i != 2)
			KTEST_EXPECT(t, r.ev[i].start == a && r.ev[i].end == a + P);
	KTEST_EXPECT_EQ(t, r.ev[2].start, a);

	/* The page is private now: a second write changes no entry. */
	r.clear();
	KTEST_EXPECT_EQ(t, write_word(a + 16, 1), 0);
	KTEST_EXPECT_EQ(t, r.n, 0);
	mmput(child);
}

/* ---- mremap ---- */

void move_announces_old_range(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = s.map(2, RW);
	const unsigned long b = s.map_at(0x280000000UL, 2, RW);
	KTEST_ASSERT(t, a && b && touch(a, 2));
	KTEST_EXPECT_EQ(t, vm_munmap(b, 2 * P), 0);
	Recorder r;
	KTEST_ASSERT(t, r.attach(s.mm()));

	KTEST_EXPECT_EQ(t, sys_mremap(a, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, b), (long)b);
	KTEST_EXPECT_EQ(t, read_word(b + P), 0x101);
	/* The move itself comes first, over the old range; whatever follows is balanced too. */
	KTEST_EXPECT(t, r.n >= 2 && r.ev[0].what == 'S' && r.ev[0].start == a && r.ev[0].end == a + 2 * P);
	KTEST_EXPECT(t, r.find('E') > 0 && r.ev[r.find('E')].start == a);
	KTEST_EXPECT(t, r.balanced());
}

/* ---- the reverse map: ageing, unmapping, cleaning ---- */

void reverse_map_asks_and_tells_the_mirror(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = s.map(1, RW);
	KTEST_ASSERT(t, a && touch(a, 1));
	struct page *page = page_at(s.mm(), a);
	KTEST_ASSERT(t, page);
	Recorder r;
	KTEST_ASSERT(t, r.attach(s.mm()));

	/* Ageing asks the mirror for the page; its answer alone makes the page referenced. */
	unsigned long vm_flags;
	KTEST_EXPECT(t, page_referenced(page, 0, nullptr, &vm_flags) >= 1);
	KTEST_EXPECT(t, r.kinds_are("F") && r.covers('F', a, a + P));
	r.clear();
	r.young = 1;
	KTEST_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &vm_flags), 1);
	EXPECT_KINDS(t, r, "F");

	get_page(page);
	lock_page(page);
	/* Kept because the mirror used it: nothing was cleared, so nothing is invalidated. */
	r.clear();
	KTEST_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), SWAP_FAIL);
	EXPECT_KINDS(t, r, "F");
	r.young = 0;
	/* No swap slot: the entry is put back, the mirror told nothing. */
	r.clear();
	KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)), SWAP_FAIL);
	KTEST_EXPECT_EQ(t, r.n, 0);
	/* Unmapped for real: the mirror hears of the page after the entry went. */
	KTEST_EXPECT_EQ(t, add_to_swap(page), 1);
	r.clear();
	KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)), SWAP_SUCCESS);
	KTEST_EXPECT(t, r.kinds_are("I") && r.ev[0].start == a);
	unlock_page(page);
	KTEST_EXPECT_EQ(t, write_word(a, 0x77), 0);
	put_page(page);

	/* Writeback's cleaning write-protects a shared page: the mirror must drop its writable copy. */
	const unsigned long sh = s.map(1, RW, MAP_SHARED | MAP_ANONYMOUS);
	KTEST_ASSERT(t, sh && touch(sh, 1));
	struct page *spage = page_at(s.mm(), sh);
	KTEST_ASSERT(t, spage);
	r.clear();
	lock_page(spage);
	KTEST_EXPECT_EQ(t, page_mkclean(spage), 1);
	/* Clean already: nothing changes, nothing is told. */
	KTEST_EXPECT_EQ(t, page_mkclean(spage), 0);
	unlock_page(spage);
	KTEST_EXPECT(t, r.kinds_are("I") && r.ev[0].start == sh);
}

/* ---- huge pages: fork, copy-on-write, mprotect, unmap ---- */

void huge_pages_announce_their_changes(struct ktest *t)
{
	constexpr unsigned long HPS = 2UL << 20;
	struct hstate *h = hugetlb_max_hstate ? size_to_hstate(HPS) : nullptr;
	if (!h || h->free_huge_pages < 2)
		KTEST_SKIP(t, "needs two free 2 MiB huge pages");
	Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = (unsigned long)sys_mmap_pgoff(0, HPS, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB,
							      (unsigned long)-1, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a) && !(a & (HPS - 1)));
	KTEST_ASSERT(t, write_word(a, 0x4242) == 0);
	Recorder r;
	KTEST_ASSERT(t, r.attach(s.mm()));

	struct mm_struct *child = s.fork();
	KTEST_ASSERT(t, child);
	/* The area is announced, each write-protected entry flushed in the mirror at once. */
	EXPECT_KINDS(t, r, "SRRE");
	KTEST_EXPECT(t, r.ev[0].start == a && r.ev[0].end == a + HPS && r.ev[1].start == a && r.ev[1].end == a + HPS);

	r.clear();
	KTEST_EXPECT_EQ(t, write_word(a + 8, 0x4343), 0);
	EXPECT_KINDS(t, r, "SRRE");
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT(t, r.ev[i].start == a && r.ev[i].end == a + HPS);
	mmput(child);

	/* Re-protection goes through the huge-page code: the entry really becomes read-only. */
	r.clear();
	KTEST_EXPECT_EQ(t, sys_mprotect(a, HPS, PROT_READ), 0);
	EXPECT_KINDS(t, r, "SRRE");
	KTEST_EXPECT(t, r.covers('S', a, a + HPS) && r.covers('R', a, a + HPS));
	pmd_t *pmd = mm_find_pmd(s.mm(), a);
	KTEST_EXPECT(t, !pmd || !(pmd_val(*pmd) & _PAGE_RW));
	KTEST_EXPECT_EQ(t, write_word(a, 1), -EFAULT);

	r.clear();
	KTEST_EXPECT_EQ(t, vm_munmap(a, HPS), 0);
	KTEST_EXPECT(t, r.balanced() && r.covers('S', a, a + HPS) && r.covers('R', a, a + HPS));
	KTEST_EXPECT(t, r.count('R') > r.count('E'));
}

} // namespace

KTEST_SUITE(mmu_notifier_calls, KTEST_CASE(unmapping_announces_and_flushes),
	    KTEST_CASE(protection_changes_announce_populated_tables), KTEST_CASE(fork_and_copy_on_write),
	    KTEST_CASE(move_announces_old_range), KTEST_CASE(reverse_map_asks_and_tells_the_mirror),
	    KTEST_CASE(huge_pages_announce_their_changes));
