/*
 * STAND-IN services of the futex code until user address spaces exist
 * (VMAs, pages that can be pinned and faulted in), with two calls later
 * subsystems own: the ptrace access check and the no-restart handler.
 *
 * Every "user" word lies in memory the kernel maps for all tasks (the
 * in-kernel suites use vmalloc pages under a lowered address limit), and
 * every task is a kernel thread with no mm. Those tasks share one address
 * space, the kernel's, so a private futex of a task without an mm is keyed
 * on one static owner standing for it; and since no page can be pinned or
 * shared between address spaces, a shared futex gets the same key as the
 * private futex at that address.
 */
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/errno.h>
#include <varno/uaccess.h>
#include <varno/cred.h>
#include <varno/sched/signal.h>
#include <varno/capability.h>
#include <varno/rcupdate.h>
#include <asm/futex.h>
#include "futex_standin.h"

/* The one address space of the tasks without an mm (the kernel's). */
static struct mm_struct futex_kernel_space;

extern "C" struct mm_struct *futex_key_owner(void)
{
	return current->mm ? current->mm : &futex_kernel_space;
}

/*
 * STAND-IN until user address spaces exist: no page can be pinned, so the
 * word is keyed as the private futex at that address.
 */
extern "C" int futex_get_shared_key(unsigned long address, union futex_key *key, bool)
{
	key->private_.mm = futex_key_owner();
	key->private_.address = address;
	return 0;
}

/*
 * STAND-IN for the write fault through fixup_user_fault until user address
 * spaces exist: no page can be faulted in, so the word counts as writable
 * when a faulting read and a value-preserving compare-and-exchange succeed.
 */
extern "C" int fault_in_user_writeable(u32 __user *uaddr)
{
	u32 val, cur;

	if (get_user(val, uaddr))
		return -EFAULT;
	return futex_atomic_cmpxchg_inatomic(&cur, uaddr, val, val);
}
