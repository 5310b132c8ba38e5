/*
 * Borrowed address spaces. Between use_mm and unuse_mm a kernel thread is,
 * for memory accesses, a task of the process; afterwards its CPU keeps the
 * tables lazily, and the structure reference taken here goes at the
 * thread's next switch to another address space.
 */
#include <varno/mmu_context.h>
#include <varno/export.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/mm_fault.h>
#include <asm/mmu_context.h>

extern "C" void use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;

	task_lock(tsk);
	/* The task lock may sleep: preemption is held off around the switch itself. */
	preempt_disable();
	struct mm_struct *active_mm = tsk->active_mm;
	if (active_mm != mm) {
		mmgrab(mm);
		tsk->active_mm = mm;
	}
	tsk->mm = mm;
	switch_mm(active_mm, mm, tsk);
	preempt_enable();
	task_unlock(tsk);

	if (active_mm != mm)
		mmdrop(active_mm);
}
EXPORT_SYMBOL_GPL(use_mm);

extern "C" void unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;

	task_lock(tsk);
	sync_mm_rss(mm);
	tsk->mm = nullptr;
	/* active_mm stays: the tables remain loaded until the next switch, lazily. */
	enter_lazy_tlb(mm, tsk);
	task_unlock(tsk);
}
EXPORT_SYMBOL_GPL(unuse_mm);
