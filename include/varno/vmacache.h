/*
 * The per-thread area lookup cache: four slots indexed by page number,
 * trusted while the thread's sequence number equals its mm's.
 */
#pragma once
#include <varno/sched.h>
#include <varno/mm_space.h>

#define VMACACHE_SIZE 4

static inline void vmacache_flush(struct task_struct *tsk)
{
	for (int i = 0; i < VMACACHE_SIZE; i++)
		tsk->vmacache[i] = nullptr;
}

#ifdef __cplusplus
extern "C" {
#endif
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
void vmacache_flush_all(struct mm_struct *mm);
#ifdef __cplusplus
}
#endif

/* A vma left the set: every thread's slots go stale. */
static inline void vmacache_invalidate_mm(struct mm_struct *mm)
{
	mm->vmacache_seqnum++;
	if (mm->vmacache_seqnum == 0)
		vmacache_flush_all(mm);
}
