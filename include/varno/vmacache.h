/*
 * The per-thread area lookup cache: four slots indexed by page number,
 * trusted while the thread's sequence number equals its mm's.
 */
#pragma once
#include <varno/sched.h>
#include <varno/mm_space.h>

#define VMACACHE_SIZE 4

/* The slot an address goes to: its page number's low bits. */
static inline unsigned int vmacache_hash(unsigned long addr) { return (addr >> 12) & (VMACACHE_SIZE - 1); }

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
void vmacache_foreign_slot(void);
#ifdef __cplusplus
}
#endif

/*
 * vmacache_find(), inline for find_vma() (every fault asks): the cache
 * usable by the current thread for mm (its own address space, not a kernel
 * thread borrowing one, the sequence number current), then the slots in
 * order. A slot naming another mm is reported (once) out of line and ends
 * the search.
 */
static __always_inline struct vm_area_struct *vmacache_find_inline(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;

	if (curr->mm != mm || (curr->flags & PF_KTHREAD))
		return nullptr;
	if (mm->vmacache_seqnum != curr->vmacache_seqnum) {
		/* The set changed since the slots were filled. */
		curr->vmacache_seqnum = mm->vmacache_seqnum;
		vmacache_flush(curr);
		return nullptr;
	}
	struct vm_area_struct *const *slots = curr->vmacache;
#pragma GCC unroll 4
	for (int i = 0; i < VMACACHE_SIZE; i++) {
		struct vm_area_struct *vma = slots[i];
		if (!vma)
			continue;
		if (__builtin_expect(vma->vm_mm != mm, 0)) {
			vmacache_foreign_slot();
			break;
		}
		if (vma->vm_start <= addr && vma->vm_end > addr)
			return vma;
	}
	return nullptr;
}

/* A vma left the set: every thread's slots go stale. */
static inline void vmacache_invalidate_mm(struct mm_struct *mm)
{
	mm->vmacache_seqnum++;
	if (mm->vmacache_seqnum == 0)
		vmacache_flush_all(mm);
}
