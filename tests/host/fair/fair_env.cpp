/*
 * Holds the online-CPU mask and resets the scheduler tunables, globals that tests change and must
 * put back.
 */
#include <cstring>

#include "fair_env.h"

#include "host_prefix.h"
#include <varno/cpumask.h>
#include "host_unprefix.h"

extern "C" {
struct cpumask __cpu_online_mask = { { 1UL } };
}

namespace fair_env {

void set_online_cpus(unsigned int cpus)
{
	// Cleared first, so going from 8 CPUs to 2 leaves no stale bits.
	std::memset(&__cpu_online_mask, 0, sizeof(__cpu_online_mask));
	for (unsigned int i = 0; i < cpus; i++)
		__cpu_online_mask.bits[i / 64] |= 1UL << (i % 64);
}

void reset_tunables()
{
	set_online_cpus(1);
	sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
	normalized_sysctl_sched_latency = 6000000;
	normalized_sysctl_sched_min_granularity = 750000;
	normalized_sysctl_sched_wakeup_granularity = 1000000;
	// With one CPU the log factor is 1, so these equal the normalized values.
	sysctl_sched_latency = 6000000;
	sysctl_sched_min_granularity = 750000;
	sysctl_sched_wakeup_granularity = 1000000;
	// Latency over minimum granularity: 6000000 / 750000 = 8.
	sched_nr_latency = 8;
}

} // namespace fair_env
