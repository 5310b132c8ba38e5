/*
 * Switching a processor between user address spaces, with lazy TLB mode
 * for kernel threads; flushing a user range on every CPU of the space; the
 * architecture part of an address space's life; and the debugfs tunable
 * of the single-page ceiling. (Kernel-side flushes and the remote handler
 * are in tlb.cpp.)
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/mm_space.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/paravirt.h>
#include <asm/tls.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include <varno/trace_events_tlb.h>
#include <asm/mmu_switch.h>

extern "C" void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	mm_switch_irqs_off(prev, next);
}

extern "C" void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	switch_mm_irqs_off(prev, next, tsk);
	local_irq_restore(flags);
}

extern "C" void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	pv_mmu_ops.activate_mm(prev, next);
	switch_mm(prev, next, nullptr);
}

/* ---- flushing a user range ---- */

extern "C" void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
				   unsigned long vmflag)
{
	unsigned long pages = TLB_FLUSH_ALL;

	preempt_disable();
	if (end != TLB_FLUSH_ALL && !(vmflag & VM_HUGETLB))
		pages = (end - start) >> PAGE_SHIFT;
	if (pages > tlb_single_page_flush_ceiling) {
		pages = TLB_FLUSH_ALL;
		start = 0;
		end = TLB_FLUSH_ALL;
	}

	if (current->active_mm != mm) {
		/* Ordered against a switch to mm on this CPU. */
		smp_mb();
	} else if (!current->mm) {
		/* A kernel thread keeps mm lazily: dropping it is cheaper than flushing. */
		leave_mm((int)smp_processor_id());
		smp_mb();
	} else {
		flush_tlb_user_range_local(start, end);
		trace_tlb_flush(TLB_LOCAL_MM_SHOOTDOWN, pages);
	}

	if (cpumask_any_but(mm_cpumask(mm), smp_processor_id()) < (int)nr_cpu_ids)
		pv_mmu_ops.flush_tlb_others(mm_cpumask(mm), mm, start, end);
	preempt_enable();
}

/* ---- the architecture part of an address space ---- */

extern "C" int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	/* Counts the mapped performance events of this address space: a new one has none. */
	mm->context.perf_rdpmc_allowed = 0;
	return init_new_context_ldt(tsk, mm);
}

extern "C" void destroy_context(struct mm_struct *mm)
{
	destroy_context_ldt(mm);
}

extern "C" void arch_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm)
{
	pv_mmu_ops.dup_mmap(oldmm, mm);
}

extern "C" void arch_exit_mmap(struct mm_struct *mm)
{
	pv_mmu_ops.exit_mmap(mm);
}

/* ---- the single-page ceiling, tunable through debugfs ---- */

static ssize_t tlbflush_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	char buf[32];
	int len = snprintf(buf, sizeof(buf), "%ld\n", (long)tlb_single_page_flush_ceiling);

	if (*ppos >= len)
		return 0;
	size_t n = min((size_t)(len - *ppos), count);
	if (copy_to_user(user_buf, buf + *ppos, n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

static ssize_t tlbflush_write_file(struct file *file, const char __user *user_buf, size_t count,
				       loff_t *ppos)
{
	char buf[32];
	size_t len = min(count, sizeof(buf) - 1);
	int ceiling;

	if (copy_from_user(buf, user_buf, len))
		return -EFAULT;
	buf[len] = '\0';
	if (kstrtoint(buf, 0, &ceiling) || ceiling < 0)
		return -EINVAL;
	tlb_single_page_flush_ceiling = (unsigned long)ceiling;
	return (ssize_t)count;
}

extern "C" const struct file_operations fops_tlbflush = {
	.read = tlbflush_read_file,
	.write = tlbflush_write_file,
};

extern "C" int __init create_tlb_single_page_flush_ceiling(void)
{
	debugfs_create_file("tlb_single_page_flush_ceiling", 0600, arch_debugfs_dir, nullptr, &fops_tlbflush);
	return 0;
}
late_initcall(create_tlb_single_page_flush_ceiling);
