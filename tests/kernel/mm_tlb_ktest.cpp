/*
 * The TLB shoot-down on a multiprocessor: a page-table entry is changed on
 * one processor without a flush, the others are shown to still translate
 * through the old entry, and the paravirtual flush_tlb_others must make them
 * drop it -- for the address space they run, and only for that one.
 *
 * The page is mapped without the global bit, as an address space's pages
 * are, so that the whole-space flush (a CR3 reload) reaches it too. The
 * targets are put in the state a switch to the fixture's address space
 * leaves them in (in its mask; a target that schedules meanwhile keeps it
 * lazily, and a flush makes it leave it with a CR3 reload), and given back
 * their own afterwards.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/pgtable.h>
#include <varno/preempt.h>
#include <varno/sched/mm.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/hardirq.h>
#include <asm/paravirt.h>
#include <asm/tlbflush.h>

namespace {

struct mm_struct fixture_mm, other_mm;

struct saved_tlbstate {
	struct mm_struct *active_mm;
	int state;
} saved[NR_CPUS];

void enter_fixture_mm(void *info)
{
	unsigned int cpu = smp_processor_id();

	saved[cpu].active_mm = this_cpu_read(cpu_tlbstate.active_mm);
	saved[cpu].state = this_cpu_read(cpu_tlbstate.state);
	this_cpu_write(cpu_tlbstate.active_mm, &fixture_mm);
	this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
	/* A switch to an address space puts the CPU in its mask, which a lazy CPU leaves by reloading CR3. */
	cpumask_set_cpu(cpu, mm_cpumask(&fixture_mm));
}

/*
 * Running again as the fixture's: a target that scheduled since keeps the
 * space lazily, and would leave it (reloading CR3 once) instead of flushing.
 */
void reassert_fixture_mm(void *info)
{
	this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
	cpumask_set_cpu(smp_processor_id(), mm_cpumask(&fixture_mm));
}

void leave_fixture_mm(void *info)
{
	unsigned int cpu = smp_processor_id();

	cpumask_clear_cpu((int)cpu, mm_cpumask(&fixture_mm));
	this_cpu_write(cpu_tlbstate.active_mm, saved[cpu].active_mm);
	this_cpu_write(cpu_tlbstate.state, saved[cpu].state);
}

struct remote_read {
	unsigned long va;
	char seen;
};

void read_here(void *info)
{
	auto *r = (struct remote_read *)info;
	r->seen = READ_ONCE(*(volatile char *)r->va);
}

char read_on(unsigned int cpu, unsigned long va)
{
	struct remote_read r = { va, 0 };
	smp_call_function_single((int)cpu, read_here, &r, 1);
	return r.seen;
}

/*
 * A few vmalloc pages, each a candidate for the stale translation, and a
 * page their entries are switched to. An emulated TLB may be small enough
 * that the interrupt path of a remote read evicts a given page; another
 * candidate then serves.
 */
constexpr unsigned int PAGES = 16;

struct fixture {
	unsigned long base;
	struct page *other;
	pte_t *ptep[PAGES];
	pte_t old_pte[PAGES];
	pte_t new_pte;
	unsigned int cur; /* the candidate in use */
	unsigned long va; /* its address */
	struct cpumask targets;
};

bool setup(struct ktest *t, struct fixture *f)
{
	char *p = (char *)vmalloc(PAGES * PAGE_SIZE);
	f->other = alloc_pages(GFP_KERNEL, 0);
	if (!p || !f->other) {
		ktest_fail(t, __FILE__, __LINE__, "out of memory");
		return false;
	}
	f->base = (unsigned long)p;
	memset(p, 'A', PAGES * PAGE_SIZE);
	memset(page_address(f->other), 'B', PAGE_SIZE);

	for (unsigned int i = 0; i < PAGES; i++) {
		unsigned int level;
		pte_t *ptep = lookup_address(f->base + i * PAGE_SIZE, &level);
		if (!ptep || level != PG_LEVEL_4K) {
			ktest_fail(t, __FILE__, __LINE__, "no 4 KiB entry for a vmalloc page");
			return false;
		}
		f->ptep[i] = ptep;
		f->old_pte[i] = *ptep;
		set_pte(ptep, pte_clrglobal(*ptep));
	}
	f->new_pte = pfn_pte(page_to_pfn(f->other), __pgprot(pte_flags(*f->ptep[0])));
	flush_tlb_kernel_range(f->base, f->base + PAGES * PAGE_SIZE);
	return true;
}

/* With preemption off: every other processor becomes a target running the fixture's space. */
void enter_targets(struct fixture *f)
{
	cpumask_copy(&f->targets, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &f->targets);
	on_each_cpu_mask(&f->targets, enter_fixture_mm, nullptr, true);
}

void leave_targets(struct fixture *f)
{
	on_each_cpu_mask(&f->targets, leave_fixture_mm, nullptr, true);
}

void teardown(struct fixture *f)
{
	if (f->base && f->ptep[PAGES - 1]) {
		for (unsigned int i = 0; i < PAGES; i++)
			set_pte(f->ptep[i], f->old_pte[i]);
		flush_tlb_kernel_range(f->base, f->base + PAGES * PAGE_SIZE);
	}
	vfree((void *)f->base);
	if (f->other)
		__free_pages(f->other, 0);
}

/*
 * Every target reads a candidate page through its own entry, which is then
 * switched to the other page without a flush. True when every target still
 * sees the old page, i.e. its TLB holds the stale translation; the next
 * candidate is tried each time.
 */
bool make_stale(struct fixture *f)
{
	unsigned int cpu;

	set_pte(f->ptep[f->cur], pte_clrglobal(f->old_pte[f->cur]));
	f->cur = (f->cur + 1) % PAGES;
	f->va = f->base + f->cur * PAGE_SIZE;
	__flush_tlb_all();
	on_each_cpu_mask(&f->targets, do_flush_tlb_all, nullptr, true);
	on_each_cpu_mask(&f->targets, reassert_fixture_mm, nullptr, true);
	for_each_cpu(cpu, &f->targets)
		(void)read_on(cpu, f->va);
	set_pte(f->ptep[f->cur], f->new_pte);
	bool stale = true;
	for_each_cpu(cpu, &f->targets)
		stale &= read_on(cpu, f->va) == 'A';
	return stale;
}

unsigned int tlb_irqs(unsigned int cpu)
{
	return READ_ONCE(per_cpu(irq_stat, cpu).irq_tlb_count);
}

constexpr unsigned int ATTEMPTS = PAGES;
unsigned int irqs_before[NR_CPUS];

void shootdown_drops_stale_translations(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");

	struct fixture f = {};
	if (!setup(t, &f)) {
		teardown(&f);
		return;
	}
	const unsigned long P = PAGE_SIZE;
	const struct {
		const char *what;
		struct mm_struct *mm;
		unsigned long start_off, end_off; /* from the page, unless end is TLB_FLUSH_ALL */
	} cases[] = {
		{ "the page alone", &fixture_mm, 0, P },
		{ "a range around the page", &fixture_mm, 0 - 2 * P, 3 * P },
		{ "the whole address space", &fixture_mm, 0, TLB_FLUSH_ALL },
		{ "the page, for any address space", nullptr, 0, P },
	};

	preempt_disable();
	enter_targets(&f);
	const unsigned int self = smp_processor_id();
	for (const auto &c : cases) {
		bool stale = false;
		for (unsigned int i = 0; i < ATTEMPTS && !stale; i++)
			stale = make_stale(&f);
		if (!stale) {
			ktest_fail(t, __FILE__, __LINE__, "%s: the old translation was never seen",
				   c.what);
			continue;
		}
		unsigned int cpu;
		for_each_online_cpu(cpu)
			irqs_before[cpu] = tlb_irqs(cpu);

		if (c.end_off == TLB_FLUSH_ALL)
			pv_mmu_ops.flush_tlb_others(&f.targets, c.mm, 0, TLB_FLUSH_ALL);
		else
			pv_mmu_ops.flush_tlb_others(&f.targets, c.mm, f.va + c.start_off,
						    f.va + c.end_off);

		for_each_cpu(cpu, &f.targets) {
			const char seen = read_on(cpu, f.va);
			if (seen != 'B')
				ktest_fail(t, __FILE__, __LINE__,
					   "%s: CPU %u still reads '%c' through the old entry", c.what,
					   cpu, seen);
			if (tlb_irqs(cpu) != irqs_before[cpu] + 1)
				ktest_fail(t, __FILE__, __LINE__, "%s: CPU %u counted %u shoot-downs",
					   c.what, cpu, tlb_irqs(cpu) - irqs_before[cpu]);
		}
		/* The caller is never one of the targets. */
		KTEST_EXPECT_EQ(t, tlb_irqs(self), irqs_before[self]);
	}
	leave_targets(&f);
	preempt_enable();
	teardown(&f);
}

/*
 * A shoot-down for an address space the targets do not run leaves their
 * TLBs alone (it still reaches them). Something else may flush meanwhile,
 * so one stale read in a few tries is enough; a wrong flush never leaves one.
 */
void shootdown_for_another_address_space_flushes_nothing(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");

	struct fixture f = {};
	if (!setup(t, &f)) {
		teardown(&f);
		return;
	}
	preempt_disable();
	enter_targets(&f);
	const unsigned int target = cpumask_first(&f.targets);
	bool kept = false;
	for (unsigned int i = 0; i < ATTEMPTS && !kept; i++) {
		if (!make_stale(&f))
			continue;
		const unsigned int count = tlb_irqs(target);
		pv_mmu_ops.flush_tlb_others(&f.targets, &other_mm, 0, TLB_FLUSH_ALL);
		KTEST_EXPECT_EQ(t, tlb_irqs(target), count + 1);
		kept = read_on(target, f.va) == 'A';
	}
	leave_targets(&f);
	preempt_enable();
	KTEST_EXPECT(t, kept);
	teardown(&f);
}

} // namespace

KTEST_SUITE(mm_tlb, KTEST_CASE(shootdown_drops_stale_translations),
	    KTEST_CASE(shootdown_for_another_address_space_flushes_nothing));
