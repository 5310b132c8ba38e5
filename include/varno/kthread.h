/*
 * Kernel threads and kernel-thread workers.
 *
 * Every kernel thread is forked by kthreadd (process 2) on behalf of its
 * requester, so it inherits nothing of the requester: not its credentials,
 * CPU mask or scheduling policy. The calling order is
 *
 *	struct task_struct *t = kthread_create(fn, data, "name/%d", n);
 *	kthread_bind(t, cpu);		// optional, before the first wake-up
 *	wake_up_process(t);		// or kthread_run() for both steps
 *	...
 *	ret = kthread_stop(t);		// fn saw kthread_should_stop() and returned ret
 *
 * A thread function loops until kthread_should_stop() is true and returns
 * its exit code; it must not return by itself while somebody may still call
 * kthread_stop() on it.
 *
 * A kthread worker is one thread that runs the items queued to it strictly
 * in queue order:
 *
 *	struct kthread_worker *w = kthread_create_worker(0, "pump");
 *	kthread_init_work(&item, fn);
 *	kthread_queue_work(w, &item);
 *	kthread_destroy_worker(w);	// flushes, then stops the thread
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/err.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/completion.h>
#include <varno/timer.h>
#include <varno/cpumask.h>
#include <varno/sched.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

/*
 * kernel_thread, the clone flags and the thread counter belong to the
 * process code (<varno/sched/task.h>, <uapi/varno/sched.h>); they are
 * declared here too for the users that include only this header.
 */
#include <uapi/varno/sched.h>
#ifndef SIGCHLD
#define SIGCHLD 17
#endif

/* Bits of a kernel thread's control-record flags. */
enum KTHREAD_BITS {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP = 1,
	KTHREAD_SHOULD_PARK = 2,
	KTHREAD_IS_PARKED = 3,
};

/*
 * One creation request, allocated by the requester and served by kthreadd.
 * Whoever exchanges done with null and finds it set must complete it; a
 * party that finds it null knows the requester is gone and frees the request.
 */
struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

/*
 * The control record of a running kernel thread: it lives in the
 * trampoline's stack frame, and a task reaches it through vfork_done,
 * which points at exited.
 */
struct kthread {
	unsigned long flags;
	unsigned int cpu;
	void *data;
	struct completion parked;
	struct completion exited;
};

#ifdef __cplusplus
extern "C" {
#endif
/* A new task that runs fn(arg) in kernel mode; its process number, or a negative error. */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
/* Threads made and not yet freed. */
extern int nr_threads;

extern struct task_struct *kthreadd_task;
/* The body of process 2. */
int kthreadd(void *unused);

/* A new thread, sleeping until woken, named from namefmt; an error pointer on failure. */
__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
							   int node, const char namefmt[], ...);
/* As above, bound to cpu and per-CPU; namefmt receives cpu as its one argument. */
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
/* Before the thread first runs: it will only ever run on cpu (or the CPUs of mask). */
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
/* Asks the thread to stop, wakes it and waits for its exit; its exit code. */
int kthread_stop(struct task_struct *k);
/* The current thread has been asked to stop (park). */
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
/* Parks the thread and waits until it did; 0, or -ENOSYS for a task that is no kernel thread. */
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
/* The current thread parks for as long as it is asked to. */
void kthread_parkme(void);
/* The creation data of a kernel thread (kthread_probe_data: of any task, or null). */
void *kthread_data(struct task_struct *k);
void *kthread_probe_data(struct task_struct *k);
/* The control record of a kernel thread (the current one, or one that cannot exit meanwhile). */
struct kthread *to_kthread(struct task_struct *k);
/* Called when a task is freed: a kernel thread's record lives on its stack and needs nothing. */
void free_kthread_struct(struct task_struct *k);
/* The node fork places a new task's structures on. */
int tsk_fork_get_node(struct task_struct *tsk);
#ifdef __cplusplus
}
#endif

#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)

/* Create and wake at once. */
#define kthread_run(threadfn, data, namefmt, ...)                                     \
	({                                                                             \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                      \
			wake_up_process(__k);                                          \
		__k;                                                                   \
	})

/* Kernel-thread workers. */

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

/* worker flags */
enum {
	KTW_FREEZABLE = 1 << 0, /* the thread takes part in system freezing */
};

struct kthread_worker {
	unsigned int flags;
	spinlock_t lock;                   /* guards everything below */
	struct list_head work_list;        /* ready to run, in order */
	struct list_head delayed_work_list; /* waiting for their timer */
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	struct list_head node;             /* empty when not queued */
	kthread_work_func_t func;
	struct kthread_worker *worker;     /* the one it was last queued on */
	int canceling;                     /* queueing refused while non-zero */
};

struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer;
};

struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

#define KTHREAD_WORKER_INIT(worker)                                          \
	{                                                                    \
		.flags = 0, .lock = __SPIN_LOCK_UNLOCKED((worker).lock),     \
		.work_list = LIST_HEAD_INIT((worker).work_list),             \
		.delayed_work_list = LIST_HEAD_INIT((worker).delayed_work_list), \
		.task = nullptr, .current_work = nullptr,                    \
	}

#define KTHREAD_WORK_INIT(work, fn) \
	{ .node = LIST_HEAD_INIT((work).node), .func = (fn), .worker = nullptr, .canceling = 0 }

#define DEFINE_KTHREAD_WORKER(worker) struct kthread_worker worker = KTHREAD_WORKER_INIT(worker)
#define DEFINE_KTHREAD_WORK(work, fn) struct kthread_work work = KTHREAD_WORK_INIT(work, fn)

#ifdef __cplusplus
extern "C" {
#endif
void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key);
int kthread_worker_fn(void *worker_ptr);
__printf(2, 3) struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
								    const char namefmt[], ...);
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
void kthread_destroy_worker(struct kthread_worker *worker);
void kthread_delayed_work_timer_fn(unsigned long data);
#ifdef __cplusplus
}
#endif

#define kthread_init_worker(worker) __kthread_init_worker((worker), "(worker)->lock", nullptr)

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	__setup_timer(&dwork->timer, kthread_delayed_work_timer_fn, (unsigned long)dwork, 0);
}

static inline struct kthread_delayed_work *to_kthread_delayed_work(struct kthread_work *work)
{
	return container_of(work, struct kthread_delayed_work, work);
}
