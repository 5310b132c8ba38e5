/*
 * STAND-IN services of the futex code for what does not exist yet: tasks
 * without an address space that still use futexes (the in-kernel suites
 * run them in kernel threads on vmalloc pages under a lowered address
 * limit).
 *
 * The kernel threads share one address space, the kernel's, so a futex of
 * a task without an mm is keyed on one static owner standing for it, and a
 * shared futex there gets the same key as the private futex at that
 * address. Tasks with an address space take the real paths in futex.cpp.
 */
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/errno.h>
#include <varno/uaccess.h>
#include <asm/futex.h>
#include "futex_standin.h"

/* The one address space of the tasks without an mm (the kernel's). */
static struct mm_struct futex_kernel_space;

extern "C" struct mm_struct *futex_key_owner(void)
{
	return current->mm ? current->mm : &futex_kernel_space;
}

/* STAND-IN for a task without an mm: no page can be pinned, so the word is keyed as its private futex. */
extern "C" int futex_get_shared_key(unsigned long address, union futex_key *key, bool)
{
	key->private_.mm = futex_key_owner();
	key->private_.address = address;
	return 0;
}

/*
 * STAND-IN for the write fault of a task without an mm: nothing can be
 * faulted in, so the word counts as writable when a faulting read and a
 * value-preserving compare-and-exchange succeed.
 */
extern "C" int futex_fault_in_kernel_word(u32 __user *uaddr)
{
	u32 val, cur;

	if (get_user(val, uaddr))
		return -EFAULT;
	return futex_atomic_cmpxchg_inatomic(&cur, uaddr, val, val);
}
