/*
 * STAND-IN for the signal code's change of the blocked set until it is
 * built: SIGKILL and SIGSTOP are never blocked, and the pending flag is
 * recomputed under the handler table's lock.
 */
#include <varno/compat.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include "fork_internal.h"

extern "C" void set_current_blocked(sigset_t *newset)
{
	struct task_struct *tsk = current;

	newset->sig[0] &= ~((1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1)));
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->blocked = *newset;
	recalc_sigpending();
	spin_unlock_irq(&tsk->sighand->siglock);
}
