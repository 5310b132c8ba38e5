/*
 * Wait queues: lists of waiters woken by the side that makes progress
 * possible. Each entry carries its wake function, which the waker calls.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>

#define TASK_RUNNING         0
#define TASK_INTERRUPTIBLE   1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL          (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

struct wait_queue_entry {
	unsigned int flags;
	void *private_data;
	wait_queue_func_t func;
	struct list_head entry;
};

struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#ifdef __cplusplus
extern "C" {
#endif
void init_waitqueue_head(struct wait_queue_head *wq_head);
void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
#ifdef __cplusplus
}
#endif

static inline bool waitqueue_active(struct wait_queue_head *wq_head)
{
	return !list_empty(&wq_head->head);
}

#define wake_up(x)     __wake_up((x), TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up((x), TASK_NORMAL, (nr), nullptr)
#define wake_up_all(x) __wake_up((x), TASK_NORMAL, 0, nullptr)
