/*
 * STAND-IN: the hooks by which the timer suites look at what the signal
 * stand-in recorded. They go with kernel/time/signal_standin.cpp.
 */
#pragma once
#include <varno/sched.h>

#ifdef __cplusplus
extern "C" {
#endif
/*
 * Takes the oldest recorded signal sig aimed at t's thread group (or at t
 * itself), as a dequeue would: a timer's entry re-arms its periodic timer,
 * signal 14 re-arms the process's periodic real timer. Returns 1 and the
 * siginfo, or 0 when none is pending.
 */
int signal_standin_take(struct task_struct *t, int sig, siginfo_t *info);
/* How many signals sig are recorded for t's thread group; the target of the first one. */
int signal_standin_pending(struct task_struct *t, int sig, struct task_struct **target);
/* Forgets every signal recorded for t's thread group. */
void signal_standin_flush(struct task_struct *t);
#ifdef __cplusplus
}
#endif
