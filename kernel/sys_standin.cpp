/*
 * STAND-IN services of other subsystems for the process system calls; see
 * include/varno/process_standin.h.
 */
#include <varno/process_standin.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/bug.h>

extern "C" {

/* STAND-IN: scheduling autogroups do not exist; every task stays in its group. */
void sched_autogroup_create_attach(struct task_struct *p)
{
}

} // extern "C"
