/*
 * I/O contexts: what the block layer and the schedulers remember about a
 * submitter across devices (its I/O priority, its request-batching
 * privilege and one scheduler record per queue it used).
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/radix-tree.h>
#include <varno/workqueue.h>
#include <varno/rcupdate.h>
#include <varno/gfp.h>

struct request_queue;
struct task_struct;
struct kmem_cache;

enum {
	ICQ_EXITED = 1 << 2,	/* the scheduler's exit hook has run */
};

/*
 * The common head of a scheduler's record for one (context, queue) pair;
 * the scheduler's icq_cache allocates it larger. It sits on two lists at
 * once, guarded by two locks: the queue's lock is always taken first.
 */
struct io_cq {
	struct request_queue *q;
	struct io_context *ioc;
	union {
		struct list_head q_node;
		struct kmem_cache *__rcu_icq_cache;
	};
	union {
		struct hlist_node ioc_node;
		struct rcu_head __rcu_head;
	};
	unsigned int flags;
};

struct io_context {
	atomic_long_t refcount;
	atomic_t active_ref;
	atomic_t nr_tasks;
	spinlock_t lock;
	unsigned short ioprio;
	int nr_batch_requests;
	unsigned long last_waited;
	struct radix_tree_root icq_tree;
	struct io_cq __rcu *icq_hint;
	struct hlist_head icq_list;
	struct work_struct release_work;
};

#ifdef __cplusplus
extern "C" {
#endif
int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
void get_io_context(struct io_context *ioc);
void put_io_context(struct io_context *ioc);
void put_io_context_active(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q);
struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask);
void ioc_clear_queue(struct request_queue *q);
void ioc_destroy_icq(struct io_cq *icq);
/* Process creation: share the context (CLONE_IO) or copy a set priority into one of the child's own. */
int copy_io(unsigned long clone_flags, struct task_struct *tsk);
#ifdef __cplusplus
}
#endif

/* Takes an active reference too: for a task that will issue I/O with it. */
static inline void ioc_task_link(struct io_context *ioc)
{
	atomic_long_add(1, &ioc->refcount);
	atomic_inc(&ioc->active_ref);
	atomic_inc(&ioc->nr_tasks);
}
