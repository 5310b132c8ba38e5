/*
 * Wait queues: a task puts an entry on a queue, sets its state, tests its
 * condition and sleeps; whoever changes the condition wakes the queue, which
 * calls each entry's wake function. Exclusive entries queue behind the
 * others, and a wake-up of n stops after n of them, so a crowd of waiters is
 * not woken where only one can proceed.
 *
 * The queue lock is a spinlock_t: in this build a sleeping lock, so wake-ups
 * run in task context. Code that must wake from hard interrupts or under a
 * raw lock uses <varno/swait.h>.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>

/*
 * Task states used by the waiting protocol; <varno/sched.h> has the full
 * set. Spelled identically there so either header may come first.
 */
#ifndef TASK_RUNNING
#define TASK_RUNNING            0x0000
#endif
#ifndef TASK_INTERRUPTIBLE
#define TASK_INTERRUPTIBLE      0x0001
#endif
#ifndef TASK_UNINTERRUPTIBLE
#define TASK_UNINTERRUPTIBLE    0x0002
#endif
#ifndef TASK_NORMAL
#define TASK_NORMAL             (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#endif

/* Entry flags. */
#define WAIT_FLAG_EXCLUSIVE     0x01
#define WAIT_FLAG_WOKEN         0x02
#define WQ_FLAG_EXCLUSIVE       WAIT_FLAG_EXCLUSIVE
#define WQ_FLAG_WOKEN           WAIT_FLAG_WOKEN

/* Older spellings of the record names, kept for existing callers. */
#define wait_queue_entry        __wait_queue
#define wait_queue_head         __wait_queue_head

struct task_struct;
struct __wait_queue;
typedef struct __wait_queue wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned int mode, int flags, void *key);

struct __wait_queue {
	unsigned int flags;
	/* The waiting task for every wake function of the scheduler's own. */
	void *private_data;
	wait_queue_func_t func;
	union {
		struct list_head task_list;
		struct list_head entry;
	};
};

struct __wait_queue_head {
	spinlock_t lock;
	union {
		struct list_head task_list;
		struct list_head head;
	};
};
typedef struct __wait_queue_head wait_queue_head_t;

/* Key of a bit wait: the word (or atomic_t counter, bit_nr -1) and the bit. */
struct wait_bit_key {
	void *flags;
	int bit_nr;
	unsigned long timeout;  /* absolute jiffies for timed bit waits, else 0 */
};

struct wait_bit_queue {
	struct wait_bit_key key;
	wait_queue_t wait;
};

#define WAIT_ATOMIC_T_BIT_NR    -1

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {                           \
	.lock = __SPIN_LOCK_UNLOCKED(name.lock),                        \
	.task_list = LIST_HEAD_INIT((name).task_list),                  \
}

#define DECLARE_WAIT_QUEUE_HEAD(name) \
	wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) \
	{ .flags = (word), .bit_nr = (bit), .timeout = 0 }

#define __WAIT_ATOMIC_T_KEY_INITIALIZER(p) \
	{ .flags = (p), .bit_nr = WAIT_ATOMIC_T_BIT_NR, .timeout = 0 }

#ifdef __cplusplus
extern "C" {
#endif

void __init_waitqueue_head(wait_queue_head_t *q, const char *name, void *key);
void init_waitqueue_head(wait_queue_head_t *q);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void init_wait_entry(wait_queue_t *wait, int flags);

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

int default_wake_function(wait_queue_t *wait, unsigned int mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned int mode, int flags, void *key);
int woken_wake_function(wait_queue_t *wait, unsigned int mode, int flags, void *key);
int wake_bit_function(wait_queue_t *wait, unsigned int mode, int flags, void *key);
int wake_atomic_t_function(wait_queue_t *wait, unsigned int mode, int flags, void *key);
long wait_woken(wait_queue_t *wait, unsigned int mode, long timeout);

/* The scheduler's sleep calls the wait macros below expand to. */
void schedule(void);
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);

#ifdef __cplusplus
}
#endif

static inline void init_waitqueue_entry(wait_queue_t *wait, struct task_struct *p)
{
	wait->flags = 0;
	wait->private_data = p;
	wait->func = default_wake_function;
	INIT_LIST_HEAD(&wait->task_list);
}

static inline void init_waitqueue_func_entry(wait_queue_t *wait, wait_queue_func_t func)
{
	wait->flags = 0;
	wait->private_data = nullptr;
	wait->func = func;
	INIT_LIST_HEAD(&wait->task_list);
}

/* Reads the list without the lock: the waker orders its condition store before this. */
static inline int waitqueue_active(wait_queue_head_t *q)
{
	return !list_empty(&q->task_list);
}

static inline void __add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	list_add(&wait->task_list, &q->task_list);
}

static inline void __add_wait_queue_tail(wait_queue_head_t *q, wait_queue_t *wait)
{
	list_add_tail(&wait->task_list, &q->task_list);
}

static inline void __remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	list_del(&wait->task_list);
}

#define wake_up(x)                      __wake_up((x), TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr)               __wake_up((x), TASK_NORMAL, (nr), nullptr)
#define wake_up_all(x)                  __wake_up((x), TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x)               __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x)           __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x)        __wake_up((x), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up((x), TASK_INTERRUPTIBLE, (nr), nullptr)
#define wake_up_interruptible_all(x)    __wake_up((x), TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x)   __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_poll(x, m)              __wake_up((x), TASK_NORMAL, 1, (void *)(unsigned long)(m))

/*
 * The macros below need <varno/sched.h> (current) at the point of use.
 */
#define DEFINE_WAIT_FUNC(name, function)                                \
	wait_queue_t name = {                                           \
		.flags = 0,                                             \
		.private_data = current,                                \
		.func = function,                                       \
		.task_list = LIST_HEAD_INIT((name).task_list),          \
	}

#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

#define init_wait(wait)                                                 \
do {                                                                    \
	(wait)->flags = 0;                                              \
	(wait)->private_data = current;                                 \
	(wait)->func = autoremove_wake_function;                        \
	INIT_LIST_HEAD(&(wait)->task_list);                             \
} while (0)

/*
 * The common waiting loop: queue, set the state, test, sleep. A signal the
 * state admits ends it with -ERESTARTSYS (from prepare_to_wait_event).
 * exclusive: queue at the back and count against the waker's nr_exclusive.
 */
#define ___wait_is_interruptible(state) \
	(((state) & (TASK_INTERRUPTIBLE | 0x80)) != 0)

#define ___wait_event(wq, condition, state, exclusive, ret, cmd)        \
({                                                                      \
	wait_queue_t __wq_entry;                                        \
	long __ret = ret;                                               \
                                                                        \
	init_wait_entry(&__wq_entry, (exclusive) ? WAIT_FLAG_EXCLUSIVE : 0); \
	for (;;) {                                                      \
		long __int = prepare_to_wait_event(&(wq), &__wq_entry, state); \
                                                                        \
		if (condition)                                          \
			break;                                          \
		if (___wait_is_interruptible(state) && __int) {         \
			__ret = __int;                                  \
			break;                                          \
		}                                                       \
		cmd;                                                    \
	}                                                               \
	finish_wait(&(wq), &__wq_entry);                                \
	__ret;                                                          \
})

#define wait_event(wq, condition)                                       \
do {                                                                    \
	if (condition)                                                  \
		break;                                                  \
	(void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
} while (0)

#define wait_event_exclusive(wq, condition)                             \
do {                                                                    \
	if (condition)                                                  \
		break;                                                  \
	(void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 1, 0, schedule()); \
} while (0)

#define io_wait_event(wq, condition)                                    \
do {                                                                    \
	if (condition)                                                  \
		break;                                                  \
	(void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, 0,  \
			    (void)io_schedule_timeout(0x7fffffffffffffffL)); \
} while (0)

#define wait_event_interruptible(wq, condition)                         \
({                                                                      \
	int __ret_i = 0;                                                \
	if (!(condition))                                               \
		__ret_i = (int)___wait_event(wq, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
	__ret_i;                                                        \
})

#define wait_event_interruptible_exclusive(wq, condition)               \
({                                                                      \
	int __ret_i = 0;                                                \
	if (!(condition))                                               \
		__ret_i = (int)___wait_event(wq, condition, TASK_INTERRUPTIBLE, 1, 0, schedule()); \
	__ret_i;                                                        \
})

#define wait_event_killable(wq, condition)                              \
({                                                                      \
	int __ret_k = 0;                                                \
	if (!(condition))                                               \
		__ret_k = (int)___wait_event(wq, condition, (0x80 | TASK_UNINTERRUPTIBLE), 0, 0, schedule()); \
	__ret_k;                                                        \
})

/*
 * Timed forms: the result is 0 when the time ran out with the condition
 * still false, else the jiffies left (at least 1).
 */
#define ___wait_cond_timeout(condition)                                 \
({                                                                      \
	bool __cond = (condition);                                      \
	if (__cond && !__ret)                                           \
		__ret = 1;                                              \
	__cond || !__ret;                                               \
})

#define wait_event_timeout(wq, condition, timeout)                      \
({                                                                      \
	long __ret = (timeout);                                         \
	if (!___wait_cond_timeout(condition))                           \
		__ret = ___wait_event(wq, ___wait_cond_timeout(condition), \
				      TASK_UNINTERRUPTIBLE, 0, (timeout), \
				      __ret = schedule_timeout(__ret)); \
	__ret;                                                          \
})

#define wait_event_interruptible_timeout(wq, condition, timeout)        \
({                                                                      \
	long __ret = (timeout);                                         \
	if (!___wait_cond_timeout(condition))                           \
		__ret = ___wait_event(wq, ___wait_cond_timeout(condition), \
				      TASK_INTERRUPTIBLE, 0, (timeout), \
				      __ret = schedule_timeout(__ret)); \
	__ret;                                                          \
})
