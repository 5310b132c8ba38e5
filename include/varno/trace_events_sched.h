/*
 * The scheduler's tracepoints: context switches, wake-ups, forks, exec,
 * exits, waits for children, the freeing of dead tasks, kernel threads
 * stopped, priorities inherited and tasks found hung; the statistics'
 * waits, sleeps and run times (while statistics are on), NUMA moves and
 * swaps, and idle processors woken without an interrupt.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

/* These hooks hand the scheduler's live objects to whoever listens. Tasks, pids and the exec
   descriptor travel as pointers, so forward declarations are enough here, while a handler that
   reads a field must include the structure's definition itself. Each declaration gives its
   parameters twice, with types and then as bare names in the same order; both lists must change
   together. */
struct task_struct;
/* Passed by sched_process_wait alone, which has no task_struct parameter: its handler learns which
   pid is waited on, not which task is waiting. */
struct pid;
/* Goes only to sched_process_exec, next to old_pid, which is passed by value because the task
   pointer beside it has no room for an earlier id. */
struct varno_binprm;

/* The outgoing task comes before the incoming one. Both have the same type, so swapped arguments
   would compile without a warning; the same holds for src_cpu and dst_cpu in the NUMA events. */
DECLARE_TRACE(sched_switch,
	      TP_PROTO(bool preempt, struct task_struct *prev, struct task_struct *next),
	      TP_ARGS(preempt, prev, next))
DECLARE_TRACE(sched_wakeup, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_wakeup_new, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_migrate_task, TP_PROTO(struct task_struct *p, int dest_cpu), TP_ARGS(p, dest_cpu))
DECLARE_TRACE(sched_process_exit, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_process_fork,
	      TP_PROTO(struct task_struct *parent, struct task_struct *child),
	      TP_ARGS(parent, child))
DECLARE_TRACE(sched_process_free, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_wait_task, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_process_wait, TP_PROTO(struct pid *pid), TP_ARGS(pid))
DECLARE_TRACE(sched_process_exec,
	      TP_PROTO(struct task_struct *p, pid_t old_pid, struct varno_binprm *bprm),
	      TP_ARGS(p, old_pid, bprm))
DECLARE_TRACE(sched_kthread_stop, TP_PROTO(struct task_struct *t), TP_ARGS(t))
DECLARE_TRACE(sched_kthread_stop_ret, TP_PROTO(int ret), TP_ARGS(ret))
DECLARE_TRACE(sched_pi_setprio, TP_PROTO(struct task_struct *tsk, struct task_struct *pi_task), TP_ARGS(tsk, pi_task))
DECLARE_TRACE(sched_process_hang, TP_PROTO(struct task_struct *tsk), TP_ARGS(tsk))
DECLARE_TRACE(sched_waking, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_stat_wait, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay))
DECLARE_TRACE(sched_stat_sleep, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay))
DECLARE_TRACE(sched_stat_iowait, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay))
DECLARE_TRACE(sched_stat_blocked, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay))
DECLARE_TRACE(sched_stat_runtime, TP_PROTO(struct task_struct *tsk, u64 runtime, u64 vruntime),
	      TP_ARGS(tsk, runtime, vruntime))
DECLARE_TRACE(sched_move_numa, TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	      TP_ARGS(tsk, src_cpu, dst_cpu))
DECLARE_TRACE(sched_stick_numa, TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	      TP_ARGS(tsk, src_cpu, dst_cpu))
DECLARE_TRACE(sched_swap_numa,
	      TP_PROTO(struct task_struct *src_tsk, int src_cpu, struct task_struct *dst_tsk, int dst_cpu),
	      TP_ARGS(src_tsk, src_cpu, dst_tsk, dst_cpu))
DECLARE_TRACE(sched_wake_idle_without_ipi, TP_PROTO(int cpu), TP_ARGS(cpu))
