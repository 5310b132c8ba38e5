/*
 * Simple wait queues: a raw lock and a list of sleeping tasks. No per-entry
 * wake function and no exclusive waiters, so they can be woken from hard
 * interrupts and from under other raw locks.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct task_struct;

struct swait_queue_head {
	raw_spinlock_t lock;
	struct list_head task_list;
};

struct swait_queue {
	struct task_struct *task;
	struct list_head task_list;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {                          \
	.lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock),                    \
	.task_list = LIST_HEAD_INIT((name).task_list),                  \
}

#define DECLARE_SWAIT_QUEUE_HEAD(name) \
	struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

#define __SWAITQUEUE_INITIALIZER(name) {                                \
	.task = current,                                                \
	.task_list = LIST_HEAD_INIT((name).task_list),                  \
}

/* Needs <varno/sched.h> for current at the point of use. */
#define DECLARE_SWAITQUEUE(name) \
	struct swait_queue name = __SWAITQUEUE_INITIALIZER(name)

#ifdef __cplusplus
extern "C" {
#endif

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key);

void swake_up(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
void swake_up_locked(struct swait_queue_head *q);
void swake_up_all_locked(struct swait_queue_head *q);

void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait);
void prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);

void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);

#ifdef __cplusplus
}
#endif

#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)

/* Reads the list without the lock: a waker must order its condition store before this. */
static inline int swait_active(struct swait_queue_head *q)
{
	return !list_empty(&q->task_list);
}

/*
 * The waiting protocol, spelled out for callers that wait for a condition.
 * Needs <varno/sched.h> (schedule) at the point of use.
 */
#define ___swait_event(wq, condition, state, ret, cmd)                  \
({                                                                      \
	struct swait_queue __wait;                                      \
	long __ret = ret;                                               \
                                                                        \
	INIT_LIST_HEAD(&__wait.task_list);                              \
	for (;;) {                                                      \
		long __int = prepare_to_swait_event(&(wq), &__wait, state); \
                                                                        \
		if (condition)                                          \
			break;                                          \
		if (__int) {                                            \
			__ret = __int;                                  \
			break;                                          \
		}                                                       \
		cmd;                                                    \
	}                                                               \
	finish_swait(&(wq), &__wait);                                   \
	__ret;                                                          \
})

#define swait_event(wq, condition)                                      \
do {                                                                    \
	if (condition)                                                  \
		break;                                                  \
	(void)___swait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, schedule()); \
} while (0)

#define swait_event_interruptible(wq, condition)                        \
({                                                                      \
	int __ret = 0;                                                  \
	if (!(condition))                                               \
		__ret = (int)___swait_event(wq, condition, TASK_INTERRUPTIBLE, 0, schedule()); \
	__ret;                                                          \
})
