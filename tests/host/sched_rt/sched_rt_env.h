/* What the real-time host tests see of the kernel (see sched_rt_shim.h). */
#pragma once
#include "host_prefix.h"
#include "kernel/sched/cpupri.h"
#include <varno/errno.h>
#include "host_unprefix.h"
#include "sched_rt/sched_rt_shim.h"

/* Possible processors of the host "machine". */
constexpr int SCHED_RT_HOST_CPUS = 8;

/* Policy numbers and flags of the scheduling ABI. */
enum {
	POLICY_NORMAL = 0,
	POLICY_FIFO = 1,
	POLICY_RR = 2,
	POLICY_BATCH = 3,
	POLICY_IDLE = 5,
	POLICY_DEADLINE = 6,
};
constexpr uint64_t FLAG_RESET_ON_FORK = 1;
