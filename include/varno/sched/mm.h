/*
 * The address space as the task code sees it: its creation, its two
 * reference counts (users of the mappings, holders of the structure), and
 * safe access to another task's.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/mm_space.h>
#include <varno/rcupdate.h>

#ifdef __cplusplus
extern "C" {
#endif
struct user_namespace;
struct task_struct;
struct file;

/* The user namespace that owns the address space. */
struct user_namespace *mm_user_ns(struct mm_struct *mm);
/* True when no other process or thread uses the current address space. */
bool current_is_single_threaded(void);

/* The "mm_struct" cache (process-cache set-up). */
void mm_cache_init(void);
void __mmdrop_delayed(struct callback_head *rhp);
/*
 * The scheduler's drop of a lazily borrowed address space: a last one is
 * freed after RCU. Inline: it runs on every switch away from a kernel thread.
 */
static inline void mmdrop_delayed(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		call_rcu(&mm->delayed_drop, __mmdrop_delayed);
}
/* The swap code's list of address spaces (mmlist) is guarded by this. */
extern spinlock_t mmlist_lock;

/* A new, empty address space for the current task (exec); NULL when out of memory. */
struct mm_struct *mm_alloc(void);
/* Fork's copy of tsk's parent's address space; NULL on failure. */
struct mm_struct *dup_mm(struct task_struct *tsk);

/* The current task lets go of mm: another user becomes its owner (whose memory group it charges), or none. */
void mm_update_next_owner(struct mm_struct *mm);
/* Users of the mappings: the last mmput tears the mappings down. */
void mmput(struct mm_struct *mm);
/* As mmput, but the teardown runs from the system work queue. */
void mmput_async(struct mm_struct *mm);
/* References to the structure: the last mmdrop frees it. */
void __mmdrop(struct mm_struct *mm);
void mmdrop_async(struct mm_struct *mm);

/* The address space of tsk with a user reference, or NULL (none, or a kernel thread's borrowed one). */
struct mm_struct *get_task_mm(struct task_struct *task);
/* As get_task_mm, for a caller the ptrace check in mode allows; NULL, or an error pointer. */
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
/* The task-side release at exit and exec: robust futexes, the child-tid word, the vfork completion. */
void mm_release(struct task_struct *tsk, struct mm_struct *mm);

/* The executable file, with a reference, or NULL. */
struct file *get_mm_exe_file(struct mm_struct *mm);
struct file *get_task_exe_file(struct task_struct *task);
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
#ifdef __cplusplus
}
#endif

static inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
/* A user reference unless the mappings are already being torn down. */
static inline bool mmget_not_zero(struct mm_struct *mm)
{
	int users = atomic_read(&mm->mm_users);
	while (users) {
		int seen = atomic_cmpxchg(&mm->mm_users, users, users + 1);
		if (seen == users)
			return true;
		users = seen;
	}
	return false;
}
static inline void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}
