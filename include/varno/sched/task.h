/*
 * Making, ending and freeing tasks: fork, exit, reaping and the task
 * references (get_task_struct/put_task_struct are in <varno/sched.h>).
 *
 *	pid = kernel_thread(fn, arg, CLONE_FS | CLONE_FILES | SIGCHLD);
 *	...			// fn ends with do_exit(code), never by returning
 *	kernel_wait4(pid, &status, 0, NULL);	// when the parent wants the status
 *
 * A child whose parent ignores SIGCHLD, or whose exit signal is 0 and whose
 * parent never waits, is reaped as soon as it exits (auto-reaped) or stays
 * a zombie respectively.
 */
#pragma once
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <uapi/varno/sched.h>

struct vm_struct;
struct rusage;
struct siginfo;
struct ctl_table;

/* The first page count of a stack: THREAD_SIZE in 4 KiB pages. */
#define THREAD_STACK_PAGES 4

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned long default_dump_filter;

/* Start-up, from start_kernel in this order. */
void fork_init(void);
void proc_caches_init(void);

/* Task memory. */
struct task_struct *dup_task_struct(struct task_struct *orig, int node);
void free_task(struct task_struct *tsk);
void put_task_stack(struct task_struct *tsk);
void account_kernel_stack(struct task_struct *tsk, int account);
void arch_task_cache_init(void);
void arch_release_task_struct(struct task_struct *tsk);
void arch_release_thread_stack(unsigned long *stack);
int sysctl_max_threads(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Creation. */
struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
				 unsigned long stack_size, int *child_tidptr, struct pid *pid, int trace,
				 unsigned long tls, int node);
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	      int *parent_tidptr, int *child_tidptr, unsigned long tls);
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *fork_idle(int cpu);

/* Exit and release. */
__noreturn void do_exit(long code);
__noreturn void complete_and_exit(struct completion *comp, long code);
__noreturn void do_group_exit(int exit_code);
void release_task(struct task_struct *p);
void delayed_put_task_struct(struct callback_head *rhp);

/* Waiting: the status and rusage addresses are user addresses. */
long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);

/* System-call bodies. */
long sys_fork(void);
long sys_vfork(void);
long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, int *child_tidptr,
		unsigned long tls);
long sys_set_tid_address(int *tidptr);
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
long sys_waitpid(pid_t pid, int *stat_addr, int options);
long sys_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru);
#ifdef __cplusplus
}
#endif

static inline struct vm_struct *task_stack_vm_area(const struct task_struct *t)
{
	return t->stack_vm_area;
}

/* alloc_lock guards a task's mm, files, fs, comm and vfork_done against other tasks. */
static inline void task_lock(struct task_struct *p)
{
	spin_lock(&p->alloc_lock);
}

static inline void task_unlock(struct task_struct *p)
{
	spin_unlock(&p->alloc_lock);
}
