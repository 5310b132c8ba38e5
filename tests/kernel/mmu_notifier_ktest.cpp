/*
 * MMU notifiers on a real address space: what each notifier sees of
 * invalidations and ageing, in which order, and the release at exit and at
 * unregistration (once, never after unregister returned). The registration's
 * reference on the address space must come back.
 */
#include <varno/ktest.h>
#include <varno/mman.h>
#include <varno/mmu_notifier.h>
#include <varno/mm.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr int MAX_EVENTS = 16;

struct Recorder {
	struct mmu_notifier mn;
	char events[MAX_EVENTS]; /* one letter per hook call */
	unsigned long start[MAX_EVENTS], end[MAX_EVENTS];
	int n;
	int young; /* what the ageing hooks answer */
	int releases;
};

Recorder *rec(struct mmu_notifier *mn) { return container_of(mn, Recorder, mn); }

void note(struct mmu_notifier *mn, char what, unsigned long start, unsigned long end)
{
	Recorder *r = rec(mn);
	if (r->n < MAX_EVENTS) {
		r->events[r->n] = what;
		r->start[r->n] = start;
		r->end[r->n] = end;
	}
	r->n++;
}

void on_release(struct mmu_notifier *mn, struct mm_struct *) { rec(mn)->releases++; }
int on_clear_flush_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e)
{
	note(mn, 'F', s, e);
	return rec(mn)->young;
}
int on_clear_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e)
{
	note(mn, 'C', s, e);
	return rec(mn)->young;
}
int on_test_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long a)
{
	note(mn, 'T', a, a);
	return rec(mn)->young;
}
void on_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long a, pte_t) { note(mn, 'P', a, a); }
void on_invalidate_page(struct mmu_notifier *mn, struct mm_struct *, unsigned long a) { note(mn, 'I', a, a); }
void on_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e) { note(mn, 'S', s, e); }
void on_end(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e) { note(mn, 'E', s, e); }
void on_range(struct mmu_notifier *mn, struct mm_struct *, unsigned long s, unsigned long e) { note(mn, 'R', s, e); }

constinit const struct mmu_notifier_ops all_ops = {
	.release = on_release,
	.clear_flush_young = on_clear_flush_young,
	.clear_young = on_clear_young,
	.test_young = on_test_young,
	.change_pte = on_change_pte,
	.invalidate_page = on_invalidate_page,
	.invalidate_range_start = on_start,
	.invalidate_range_end = on_end,
	.invalidate_range = on_range,
};

/* Only the range hooks and release: the others must be skipped, not called through NULL. */
constinit const struct mmu_notifier_ops range_ops = {
	.release = on_release,
	.clear_flush_young = nullptr,
	.clear_young = nullptr,
	.test_young = nullptr,
	.change_pte = nullptr,
	.invalidate_page = nullptr,
	.invalidate_range_start = on_start,
	.invalidate_range_end = on_end,
	.invalidate_range = nullptr,
};

void init_recorder(Recorder *r, const struct mmu_notifier_ops *ops)
{
	memset(r, 0, sizeof(*r));
	r->mn.ops = ops;
}

bool events_are(const Recorder &r, const char *expect)
{
	return r.n == (int)strlen(expect) && !memcmp(r.events, expect, (size_t)r.n);
}

void notifiers_see_range_changes(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	const int count_before = atomic_read(&mm->mm_count);

	/* An address space without notifiers: the wrappers do nothing. */
	mmu_notifier_invalidate_range_start(mm, 0x1000, 0x3000);
	KTEST_EXPECT(t, mm->mmu_notifier_mm == nullptr);

	auto *a = static_cast<Recorder *>(kmalloc(sizeof(Recorder), GFP_KERNEL));
	auto *b = static_cast<Recorder *>(kmalloc(sizeof(Recorder), GFP_KERNEL));
	KTEST_ASSERT(t, a && b);
	init_recorder(a, &all_ops);
	init_recorder(b, &range_ops);
	KTEST_ASSERT(t, mmu_notifier_register(&a->mn, mm) == 0);
	KTEST_ASSERT(t, mmu_notifier_register(&b->mn, mm) == 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), count_before + 2);

	mmu_notifier_invalidate_range_start(mm, 0x1000, 0x3000);
	mmu_notifier_invalidate_range_end(mm, 0x1000, 0x3000);
	/* The secondary flush comes before the range is open again. */
	KTEST_EXPECT(t, events_are(*a, "SRE"));
	KTEST_EXPECT(t, events_are(*b, "SE"));
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT(t, a->start[i] == 0x1000 && a->end[i] == 0x3000);

	mmu_notifier_invalidate_range(mm, 0x5000, 0x6000);
	mmu_notifier_invalidate_page(mm, 0x7000);
	mmu_notifier_change_pte(mm, 0x8000, __pte(0));
	KTEST_EXPECT(t, events_are(*a, "SRERIP"));
	KTEST_EXPECT(t, a->start[3] == 0x5000 && a->end[3] == 0x6000 && a->start[5] == 0x8000);
	KTEST_EXPECT(t, events_are(*b, "SE"));

	/* Ageing: the clears answer the OR of all; the test stops at the first young answer. */
	a->n = 0;
	a->young = 0;
	KTEST_EXPECT_EQ(t, mmu_notifier_clear_flush_young(mm, 0x1000, 0x2000), 0);
	a->young = 1;
	KTEST_EXPECT_EQ(t, mmu_notifier_clear_young(mm, 0x1000, 0x2000), 1);
	KTEST_EXPECT_EQ(t, mmu_notifier_test_young(mm, 0x1000), 1);
	KTEST_EXPECT(t, events_are(*a, "FCT"));

	/* A notifier registered later is asked first: a young answer from it ends the test. */
	auto *c = static_cast<Recorder *>(kmalloc(sizeof(Recorder), GFP_KERNEL));
	KTEST_ASSERT(t, c);
	init_recorder(c, &all_ops);
	c->young = 1;
	KTEST_ASSERT(t, mmu_notifier_register(&c->mn, mm) == 0);
	a->n = 0;
	KTEST_EXPECT_EQ(t, mmu_notifier_test_young(mm, 0x2000), 1);
	KTEST_EXPECT(t, events_are(*c, "T") && a->n == 0);

	/* Unregistering calls release once and stops every hook of it. */
	mmu_notifier_unregister(&c->mn, mm);
	KTEST_EXPECT_EQ(t, c->releases, 1);
	mmu_notifier_invalidate_page(mm, 0x9000);
	KTEST_EXPECT(t, events_are(*c, "T"));

	/* The exit path releases and unlinks the rest; unregister then only waits and drops. */
	mmput(mm);
	KTEST_EXPECT_EQ(t, a->releases, 1);
	KTEST_EXPECT_EQ(t, b->releases, 1);
	KTEST_EXPECT(t, hlist_unhashed(&a->mn.hlist) && hlist_unhashed(&b->mn.hlist));
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), 2);
	mmu_notifier_unregister(&a->mn, mm);
	KTEST_EXPECT_EQ(t, a->releases, 1);
	/* The last reference frees the structure and the notifier head with it. */
	mmu_notifier_unregister_no_release(&b->mn, mm);
	KTEST_EXPECT_EQ(t, b->releases, 1);
	mmu_notifier_synchronize();
	kfree(a);
	kfree(b);
	kfree(c);
}

} // namespace

KTEST_SUITE(mmu_notifier, KTEST_CASE(notifiers_see_range_changes));
