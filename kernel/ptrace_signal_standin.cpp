/*
 * STAND-IN for process tracing's stops and reports, until process tracing is
 * built: no task can be traced before then, so none of these is ever reached
 * with a tracee; each warns if it is and leaves the task running.
 */
#include <varno/signal.h>
#include <varno/bug.h>

extern "C" {

void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info)
{
	WARN_ON_ONCE(1);
}

void ptrace_do_notify(int signr, int exit_code, int why)
{
	WARN_ON_ONCE(1);
}

void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(1);
}

void ptrace_notify(int exit_code)
{
	WARN_ON_ONCE(!current->ptrace);
}

} // extern "C"
