/*
 * Switching a processor between address spaces, lazy TLB mode for kernel
 * threads, and the architecture part of an address space's life.
 */
#pragma once
#include <varno/atomic.h>
#include <varno/mm_space.h>
#include <asm/tlbflush.h>

struct task_struct;

extern "C" {
/* Loads next's tables on this CPU; prev is what was loaded. Interrupts off. */
void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
/* The same with interrupts saved and disabled around it. */
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
/* Drops a lazily kept address space: out of its mask, onto the kernel's table. */
void leave_mm(int cpu);
void load_new_mm_cr3(pgd_t *pgdir);
/*
 * A kernel thread keeps the loaded tables: flushes for them may make this CPU
 * leave them. Inline: the scheduler runs it on every switch to a kernel thread.
 */
static inline void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK)
		this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
}

/* The LDT copy of a new address space, and its release. */
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);
/* Exec's switch to the new address space. */
void activate_mm(struct mm_struct *prev, struct mm_struct *next);
void arch_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm);
void arch_exit_mmap(struct mm_struct *mm);
/* The user performance-counter switch ("rdpmc" = 2): RDPMC is allowed everywhere while positive. */
extern atomic_t rdpmc_always_available;
}
