/*
 * The address-space switch of a context switch, inline in the scheduler's
 * switch (every change of tables between user tasks runs it) and behind
 * switch_mm_irqs_off() for everybody else.
 */
#pragma once
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/mm_space.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/trace_events_tlb.h>
#include <asm/kaiser.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/tls.h>

/* load_new_mm_cr3()'s body. */
static __always_inline void mm_cr3_load(pgd_t *pgdir)
{
	/* User PCIDs are shared by all address spaces: the next return to user mode drops them. */
	if (kaiser_enabled)
		kaiser_flush_tlb_on_return_to_user();
	write_cr3(__pa(pgdir));
}

/*
 * RDPMC for user code, per address space; CR4 is written only when the shadow
 * changes. The test is most of the work.
 */
static __always_inline void load_mm_cr4(struct mm_struct *mm)
{
	if (atomic_read(&rdpmc_always_available) > 0 || READ_ONCE(mm->context.perf_rdpmc_allowed))
		cr4_set_bits(X86_CR4_PCE);
	else
		cr4_clear_bits(X86_CR4_PCE);
}

/* switch_mm_irqs_off()'s body. */
static __always_inline void mm_switch_irqs_off(struct mm_struct *prev, struct mm_struct *next)
{
	int cpu = (int)smp_processor_id();

	if (likely(prev != next)) {
		/*
		 * The kernel half of next was copied when it was made; a stack in
		 * a vmalloc range mapped since may still miss from it, and the
		 * switch must not fault on its own stack.
		 */
		unsigned long sp = (unsigned long)__builtin_frame_address(0);
		pgd_t *pgd = next->pgd + pgd_index(sp);
		if (unlikely(pgd_none(*pgd)))
			set_pgd(pgd, init_mm.pgd[pgd_index(sp)]);

		this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
		this_cpu_write(cpu_tlbstate.active_mm, next);
		/* The bit is set before the tables load: a flusher that sees a new pte sees the bit. */
		cpumask_set_cpu((unsigned int)cpu, mm_cpumask(next));
		mm_cr3_load(next->pgd);
		trace_tlb_flush(TLB_FLUSH_ON_TASK_SWITCH, TLB_FLUSH_ALL);
		/* No more flushes for prev here. */
		cpumask_clear_cpu(cpu, mm_cpumask(prev));
		load_mm_cr4(next);
		if (unlikely(prev->context.ldt != next->context.ldt))
			load_mm_ldt(next);
		return;
	}

	this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
	BUG_ON(this_cpu_read(cpu_tlbstate.active_mm) != next);
	if (unlikely(!cpumask_test_and_set_cpu(cpu, mm_cpumask(next)))) {
		/* A flush made this CPU leave next while it was lazy: what it kept may be stale. */
		load_new_mm_cr3(next->pgd);
		trace_tlb_flush(TLB_FLUSH_ON_TASK_SWITCH, TLB_FLUSH_ALL);
		load_mm_cr4(next);
		load_mm_ldt(next);
	}
}
