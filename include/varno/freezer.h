/*
 * The task freezer: system suspend and the cgroup freezer park tasks in a
 * known sleep. A freezing side raises system_freezing_cnt and sets its
 * condition, then asks each task to freeze (freeze_task); a task enters the
 * refrigerator at a safe point (try_to_freeze, signal delivery) and stays
 * there until the condition is gone and it is thawed.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

#ifdef __cplusplus
extern "C" {
#endif

extern atomic_t system_freezing_cnt;
extern bool pm_freezing;
extern bool pm_nosig_freezing;
extern spinlock_t freezer_lock;

bool freezing_slow_path(struct task_struct *p);
/* Whether the task's freezer cgroup (or an ancestor) asks it to freeze. */
bool cgroup_freezing(struct task_struct *task);
bool __refrigerator(bool check_kthr_stop);
bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *p);
bool set_freezable(void);

#ifdef __cplusplus
}
#endif

/* The process flag of the task that runs a suspend: it never freezes. */
#define PF_SUSPEND_TASK 0x80000000U
/* Thread flag of a task the out-of-memory killer chose. */
#define TIF_MEMDIE 20

static inline bool frozen(const struct task_struct *p)
{
	return (p->flags & PF_FROZEN) != 0;
}

static inline bool freezing(struct task_struct *p)
{
	if (likely(!atomic_read(&system_freezing_cnt)))
		return false;
	return freezing_slow_path(p);
}

static inline bool try_to_freeze(void)
{
	if (likely(!freezing(current)))
		return false;
	return __refrigerator(false);
}

/*
 * An interruptible wait that freezes when asked: the freezer's wake-up
 * ends the wait, the task parks, and the wait goes on after the thaw.
 * Returns the interrupted wait's result (-ERESTARTSYS) or 0.
 */
#define wait_event_freezable(wq, condition)                                               \
	({                                                                                \
		int __retval;                                                             \
		for (;;) {                                                                \
			__retval = wait_event_interruptible(wq, (condition) || freezing(current)); \
			if (__retval || (condition))                                      \
				break;                                                    \
			try_to_freeze();                                                  \
		}                                                                         \
		__retval;                                                                 \
	})

/* The freezer counts a task in such a sleep as frozen. */
static inline void freezer_do_not_count(void)
{
	current->flags |= PF_FREEZER_SKIP;
}

static inline void freezer_count(void)
{
	current->flags &= ~PF_FREEZER_SKIP;
	/* Pairs with the barrier in freeze_task: either it sees the flag or this sees the condition. */
	smp_mb();
	try_to_freeze();
}

static inline bool freezer_should_skip(struct task_struct *p)
{
	smp_mb();
	return (p->flags & PF_FREEZER_SKIP) != 0;
}

/* A sleep that the freezer need not wait for; the task freezes on waking if asked. */
static inline void freezable_schedule(void)
{
	freezer_do_not_count();
	schedule();
	freezer_count();
}
