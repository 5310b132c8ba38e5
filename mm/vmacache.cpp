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

/* Usable by current for mm: its own address space, and not a kernel thread borrowing one. */
bool vmacache_valid_mm(struct mm_struct *mm)
{
	return current->mm == mm && !(current->flags & PF_KTHREAD);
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

/* A slot held an area of another mm: reported once. */
void vmacache_foreign_slot(void) { WARN_ON_ONCE(1); }

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	return vmacache_find_inline(mm, addr);
}

} // extern "C"
