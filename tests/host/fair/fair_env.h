/* Shared pieces of the fair-class host tests. */
#pragma once
#include <cstdint>

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/sched/fair_types.h>
#include "cfs.h"
#include "host_unprefix.h"

namespace fair_env {

/* Scaled weight of a nice level. */
inline unsigned long nice_weight(int nice)
{
	return scale_load((unsigned long)sched_prio_to_weight[nice + 20]);
}

/* Marks the first `cpus` processors online. */
void set_online_cpus(unsigned int cpus);

/* Puts every tunable back to its value in the image. */
void reset_tunables();

} // namespace fair_env
