/*
 * The pure rules of fork: the task limit from the memory size and the
 * core-dump filter option (the clone-flag checks and the option checks of
 * wait4 and waitid, with their errors in the order they are reported, are
 * inlines of fork_rules.h).
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/bitops.h>
#include <asm/page.h>
#include "fork_rules.h"

/* One task per eight stacks' worth of memory, bounded, and never above the given cap. */
extern "C" int fork_max_threads_for(unsigned long ram_pages, u64 max_threads_suggested)
{
	u64 threads;

	if (fls64(ram_pages) + fls64(PAGE_SIZE) > 64)
		threads = MAX_THREADS;
	else
		threads = (u64)ram_pages * PAGE_SIZE / (u64)(8 * THREAD_SIZE);

	if (threads > max_threads_suggested)
		threads = max_threads_suggested;
	if (threads < MIN_THREADS)
		threads = MIN_THREADS;
	if (threads > MAX_THREADS)
		threads = MAX_THREADS;
	return (int)threads;
}

extern "C" int fork_max_threads_write(int value, unsigned long ram_pages, int *max_threads_out)
{
	if (value < MIN_THREADS || value > MAX_THREADS)
		return -EINVAL;
	*max_threads_out = fork_max_threads_for(ram_pages, (u64)value);
	return 0;
}

extern "C" unsigned long fork_dump_filter_from(unsigned long value)
{
	return (value << 2) & 0x7fc;
}
