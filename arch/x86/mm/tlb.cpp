/*
 * TLB state and invalidation. Every CPU that may hold TLB entries of an
 * address space has its bit in the space's mm_cpumask: it sets the bit
 * before loading the tables and clears it when it loads others. A kernel
 * thread keeps the tables it found loaded (lazy TLB mode); a flush request
 * for them makes its CPU leave them instead, and the next switch back finds
 * its bit gone and reloads CR3. Short ranges are invalidated page by page,
 * longer ones flushed whole. Here: the kernel-side flushes, leaving a lazily
 * kept space, and the remote half of a shoot-down; switches and user-range
 * flushes are in tlb_mm.cpp.
 */
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <varno/bug.h>
#include <varno/mm_space.h>
#include <asm/hardirq.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#ifndef __VARNO_HOST_TEST
#include <asm/paravirt.h>
#endif
#include <asm/kaiser.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include <varno/trace_events_tlb.h>
#include <asm/mmu_switch.h>

DEFINE_TRACE(tlb_flush);

struct flush_tlb_info {
	struct mm_struct *flush_mm;
	unsigned long flush_start;
	unsigned long flush_end;
};

extern "C" {
/* Every CPU starts on the kernel's address space, neither running nor lazily keeping a user one. */
DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate) = { .active_mm = &init_mm, .state = 0, .cr4 = 0 };
/* Up to 33 pages are invalidated one by one; beyond that flushing all is cheaper. */
unsigned long tlb_single_page_flush_ceiling = 33;
}

/* ---- switching ---- */

extern "C" void load_new_mm_cr3(pgd_t *pgdir)
{
	mm_cr3_load(pgdir);
}

extern "C" void leave_mm(int cpu)
{
	struct mm_struct *active_mm = this_cpu_read(cpu_tlbstate.active_mm);

	BUG_ON(this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK);
	if (cpumask_test_cpu(cpu, mm_cpumask(active_mm))) {
		cpumask_clear_cpu(cpu, mm_cpumask(active_mm));
		load_new_mm_cr3(swapper_pg_dir);
		/* The idle routines call this where RCU does not watch: the probes need it to. */
		trace_tlb_flush_rcuidle(TLB_FLUSH_ON_TASK_SWITCH, TLB_FLUSH_ALL);
	}
}

/* ---- flushing ---- */

/* This CPU's entries of a user range (all for TLB_FLUSH_ALL); global entries stay. */
extern "C" void flush_tlb_user_range_local(unsigned long start, unsigned long end)
{
#ifdef __VARNO_HOST_TEST
	if (end == TLB_FLUSH_ALL) {
		__flush_tlb();
		return;
	}
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
		__flush_tlb_single(addr);
#else
	/* The paravirtual forms also drop the isolation user context's copies. */
	if (end == TLB_FLUSH_ALL) {
		paravirt_flush_tlb_user();
		return;
	}
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
		paravirt_flush_tlb_single(addr);
#endif
}

extern "C" void do_flush_tlb_all(void *info)
{
	__flush_tlb_all();
	if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY)
		leave_mm((int)smp_processor_id());
}

extern "C" void flush_tlb_all(void)
{
	on_each_cpu(do_flush_tlb_all, nullptr, 1);
}

extern "C" void do_kernel_range_flush(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;

	/* Kernel entries are global: INVLPG drops them regardless. */
	for (unsigned long addr = f->flush_start; addr < f->flush_end; addr += PAGE_SIZE)
		__flush_tlb_single(addr);
}

extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL || (end - start) > tlb_single_page_flush_ceiling << PAGE_SHIFT) {
		on_each_cpu(do_flush_tlb_all, nullptr, 1);
	} else {
		struct flush_tlb_info info = { nullptr, start & PAGE_MASK, end };
		on_each_cpu(do_kernel_range_flush, &info, 1);
	}
}

/*
 * The remote half of a shoot-down, in interrupt context on each target. A
 * processor that runs a task of the address space flushes; one that only
 * keeps it lazily drops it.
 */
extern "C" void flush_tlb_func(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;

	inc_irq_stat(irq_tlb_count);
	if (f->flush_mm && f->flush_mm != this_cpu_read(cpu_tlbstate.active_mm))
		return;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK) {
		leave_mm((int)smp_processor_id());
		return;
	}
	flush_tlb_user_range_local(f->flush_start, f->flush_end);
	trace_tlb_flush(TLB_REMOTE_SHOOTDOWN, f->flush_end == TLB_FLUSH_ALL
						      ? TLB_FLUSH_ALL
						      : (f->flush_end - f->flush_start) >> PAGE_SHIFT);
}

/* Runs flush_tlb_func on every processor of cpumask but this one, and waits for them. */
extern "C" void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
					unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = { mm, start, end };

	trace_tlb_flush(TLB_REMOTE_SEND_IPI, end == TLB_FLUSH_ALL ? TLB_FLUSH_ALL : (end - start) >> PAGE_SHIFT);
	smp_call_function_many(cpumask, flush_tlb_func, &info, true);
}

