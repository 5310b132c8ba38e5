/*
 * TLB invalidation after kernel page-table changes: a range of single-page
 * invalidations when short, a full flush (global entries included) when long.
 */
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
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
