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

/* The cgroup statistics command of the TASKSTATS family. */
enum {
	CGROUPSTATS_CMD_UNSPEC = 3, /* the task statistics commands come first */
	CGROUPSTATS_CMD_GET,
	CGROUPSTATS_CMD_NEW,
};

enum {
	CGROUPSTATS_TYPE_UNSPEC = 0,
	CGROUPSTATS_TYPE_CGROUP_STATS, /* the cgroupstats record */
};

enum {
	CGROUPSTATS_CMD_ATTR_UNSPEC = 0,
	CGROUPSTATS_CMD_ATTR_FD, /* a descriptor of the cgroup's directory */
};
#define CGROUPSTATS_CMD_ATTR_MAX CGROUPSTATS_CMD_ATTR_FD
