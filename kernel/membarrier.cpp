/*
 * membarrier: a memory barrier on every running thread of the system, by
 * waiting until each processor has passed a point that orders its accesses
 * (a context switch or a preemptible point).
 */
#include <varno/rcupdate.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>

enum membarrier_cmd {
	MEMBARRIER_CMD_QUERY = 0,
	MEMBARRIER_CMD_SHARED = (1 << 0),
};

#define MEMBARRIER_CMD_BITMASK MEMBARRIER_CMD_SHARED

SYSCALL_DEFINE2(membarrier, int, cmd, int, flags)
{
	if (flags)
		return -EINVAL;
	switch (cmd) {
	case MEMBARRIER_CMD_QUERY:
		return MEMBARRIER_CMD_BITMASK;
	case MEMBARRIER_CMD_SHARED:
		if (num_online_cpus() > 1)
			synchronize_sched();
		return 0;
	default:
		return -EINVAL;
	}
}
