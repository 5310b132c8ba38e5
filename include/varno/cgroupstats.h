/*
 * Task counts by state of one cgroup, as task statistics report them
 * (cgroupstats_build).
 */
#pragma once
#include <varno/types.h>

struct cgroupstats {
	u64 nr_sleeping;        /* interruptible sleep */
	u64 nr_running;
	u64 nr_stopped;
	u64 nr_uninterruptible;
	u64 nr_io_wait;         /* waiting for block I/O */
};
