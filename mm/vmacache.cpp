/*
 * The per-thread area lookup cache. Only the owning thread writes its
 * slots; other threads make them stale through the mm's sequence number,
 * and on the rare wrap of that number every thread of the mm has its slots
 * cleared under RCU.
 */
#include <varno/vmacache.h>
#include <varno/bug.h>
#include <varno/rcupdate.h>
#include <varno/sched/signal.h>

namespace {

inline unsigned int vmacache_hash(unsigned long addr) { return (addr >> 12) & (VMACACHE_SIZE - 1); }

/* Usable by current for mm: its own address space, and not a kernel thread borrowing one. */
bool vmacache_valid_mm(struct mm_struct *mm)
{
	return current->mm == mm && !(current->flags & PF_KTHREAD);
}

bool vmacache_valid(struct task_struct *curr, struct mm_struct *mm)
{
	if (curr->mm != mm || (curr->flags & PF_KTHREAD))
		return false;
	if (mm->vmacache_seqnum != curr->vmacache_seqnum) {
		/* The set changed since the slots were filled. */
		curr->vmacache_seqnum = mm->vmacache_seqnum;
		vmacache_flush(curr);
		return false;
	}
	return true;
}

} // namespace

extern "C" {

void vmacache_flush_all(struct mm_struct *mm)
{
	/* One user: its own sequence number check catches the change. */
	if (atomic_read(&mm->mm_users) == 1)
		return;

	struct task_struct *g, *p;
	rcu_read_lock();
	for_each_process_thread(g, p) {
		if (p->mm == mm)
			vmacache_flush(p);
	}
	rcu_read_unlock();
}

void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
	if (vmacache_valid_mm(newvma->vm_mm))
		current->vmacache[vmacache_hash(addr)] = newvma;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;
	if (!vmacache_valid(curr, mm))
		return nullptr;

	/* The slot the address hashes to first: the one a miss on it filled. */
	struct vm_area_struct *const *slots = curr->vmacache;
	unsigned int idx = vmacache_hash(addr);
	for (int i = 0; i < VMACACHE_SIZE; i++, idx = (idx + 1) & (VMACACHE_SIZE - 1)) {
		struct vm_area_struct *vma = slots[idx];
		if (!vma)
			continue;
		if (WARN_ON_ONCE(vma->vm_mm != mm))
			break;
		if (vma->vm_start <= addr && vma->vm_end > addr)
			return vma;
	}
	return nullptr;
}

} // extern "C"
