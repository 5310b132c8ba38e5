/*
 * The select core over user bit sets of either word size: the native and
 * the 32-bit calls differ only in how a set is read from and written to
 * the caller.
 */
#pragma once

#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/string.h>

/* Six sets of up to 42 bytes (336 descriptors) fit on the stack. */
inline constexpr unsigned long SELECT_STACK_ALLOC = 256;

/*
 * n cut to the caller's descriptor table; the three input sets in through
 * get (0 or an error), do_select, and the three result sets out through set
 * (0 or an error). A wait cut short by a signal writes nothing back.
 */
template <typename UWord, typename Get, typename Set>
int select_user_sets(int n, UWord __user *inp, UWord __user *outp, UWord __user *exp,
		     struct timespec64 *end_time, Get get, Set set)
{
	fd_set_bits fds;
	unsigned long *bits;
	unsigned long size;
	unsigned int max_fds;
	int ret;
	/* Words, so the maps inside are aligned for word access. */
	unsigned long stack_fds[SELECT_STACK_ALLOC / sizeof(unsigned long)];

	if (n < 0)
		return -EINVAL;

	rcu_read_lock();
	max_fds = files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	if ((unsigned int)n > max_fds)
		n = (int)max_fds;

	/* Each set in whole native words. */
	constexpr unsigned long word_bits = 8 * sizeof(unsigned long);
	size = sizeof(unsigned long) * (((unsigned long)n + word_bits - 1) / word_bits);
	bits = stack_fds;
	if (size > sizeof(stack_fds) / 6) {
		bits = (unsigned long *)kvmalloc(6 * size, GFP_KERNEL | __GFP_NOWARN);
		if (!bits)
			return -ENOMEM;
	}
	fds.in = bits;
	fds.out = bits + size / sizeof(unsigned long);
	fds.ex = bits + 2 * size / sizeof(unsigned long);
	fds.res_in = bits + 3 * size / sizeof(unsigned long);
	fds.res_out = bits + 4 * size / sizeof(unsigned long);
	fds.res_ex = bits + 5 * size / sizeof(unsigned long);

	if ((ret = get((unsigned long)n, inp, fds.in)) || (ret = get((unsigned long)n, outp, fds.out)) ||
	    (ret = get((unsigned long)n, exp, fds.ex)))
		goto out;
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}

	if (set((unsigned long)n, inp, fds.res_in) || set((unsigned long)n, outp, fds.res_out) ||
	    set((unsigned long)n, exp, fds.res_ex))
		ret = -EFAULT;
out:
	if (bits != stack_fds)
		kvfree(bits);
	return ret;
}
