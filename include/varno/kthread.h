/*
 * Kernel threads: create a named thread that sleeps until first woken,
 * optionally bind it to a processor, wake it, and stop it at the end.
 *
 *	struct task_struct *t = kthread_run(fn, data, "name/%d", n);
 *	...
 *	ret = kthread_stop(t);	// fn saw kthread_should_stop() and returned ret
 *
 * A thread function loops until kthread_should_stop() is true and returns
 * its exit code; it must not return by itself while somebody may still call
 * kthread_stop() on it.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/err.h>
#include <varno/sched.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

/* Clone flags kernel_thread understands. */
#ifndef CLONE_VM
#define CLONE_VM      0x00000100
#define CLONE_FS      0x00000200
#define CLONE_FILES   0x00000400
#define CLONE_SIGHAND 0x00000800
#endif
#ifndef CLONE_SETTLS
#define CLONE_SETTLS  0x00080000
#endif
#ifndef SIGCHLD
#define SIGCHLD 17
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* A new task that runs fn(arg) in kernel mode; its process number, or a negative error. */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);

/* A new thread, sleeping until woken, named from namefmt; an error pointer on failure. */
__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
							   int node, const char namefmt[], ...);
/* Before the thread first runs: it will only ever run on cpu. */
void kthread_bind(struct task_struct *k, unsigned int cpu);
/* Asks the thread to stop, wakes it and waits for its exit; its exit code. */
int kthread_stop(struct task_struct *k);
/* The current thread has been asked to stop. */
bool kthread_should_stop(void);
/* Threads created and not yet freed (the boot and idle tasks are not counted). */
extern int nr_threads;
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
