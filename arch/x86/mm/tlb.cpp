/*
 * TLB invalidation after page-table changes: a range of single-page
 * invalidations when short, a full flush (global entries included) when long;
 * and the shoot-down that makes other processors drop an address space's
 * entries.
 */
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <asm/hardirq.h>
#include <asm/page.h>
#include <asm/tlbflush.h>

struct flush_tlb_info {
	struct mm_struct *flush_mm;
	unsigned long flush_start;
	unsigned long flush_end;
};

extern "C" {
DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate);
/* Up to 33 pages are invalidated one by one; beyond that flushing all is cheaper. */
unsigned long tlb_single_page_flush_ceiling = 33;
}

extern "C" void do_flush_tlb_all(void *info)
{
	__flush_tlb_all();
	/* FIXME: leave_mm(smp_processor_id()) in TLBSTATE_LAZY -- address spaces. */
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
 * borrows it lazily would drop it instead.
 */
extern "C" void flush_tlb_func(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;

	inc_irq_stat(irq_tlb_count);
	if (f->flush_mm && f->flush_mm != this_cpu_read(cpu_tlbstate.active_mm))
		return;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK) {
		/* FIXME: leave_mm(smp_processor_id()) in TLBSTATE_LAZY -- address spaces. */
		return;
	}
	if (f->flush_end == TLB_FLUSH_ALL) {
		__flush_tlb();
		return;
	}
	for (unsigned long addr = f->flush_start; addr < f->flush_end; addr += PAGE_SIZE)
		__flush_tlb_single(addr);
}

/* Runs flush_tlb_func on every processor of cpumask but this one, and waits for them. */
extern "C" void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
					unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = { mm, start, end };

	/* FIXME: the tlb_flush trace event (TLB_REMOTE_SEND_IPI) once tracepoints exist. */
	smp_call_function_many(cpumask, flush_tlb_func, &info, true);
}
