/*
 * STAND-IN services exit and wait call in subsystems that are not built
 * yet: terminals, profiling and resource usage.
 */
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/uaccess.h>
#include <varno/sched/cputime.h>
#include <varno/time.h>
#include <varno/futex.h>
#include <uapi/varno/resource.h>
#include "fork_internal.h"

extern "C" {

/* STAND-IN: terminals do not exist; every group's tty is NULL. */
void fork_tty_put(struct tty_struct *tty)
{
	WARN_ON_ONCE(tty);
}

}
