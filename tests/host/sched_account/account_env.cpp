/*
 * Supplies the run queue and jiffies on the host and resets them together with the global load
 * state.
 */
#include <cstring>

#include "account_env.h"

extern "C" {
DEFINE_PER_CPU(struct rq, runqueues);
volatile unsigned long jiffies;
}

namespace account_env {

void set_jiffies(unsigned long now)
{
	jiffies = now;
}

void reset(unsigned long now)
{
	std::memset(&runqueues, 0, sizeof(runqueues));
	jiffies = now;
	avenrun[0] = avenrun[1] = avenrun[2] = 0;
	atomic_long_set(&calc_load_tasks, 0);
	atomic_long_set(&calc_load_idle[0], 0);
	atomic_long_set(&calc_load_idle[1], 0);
	calc_load_idx = 0;
	calc_load_update = now + LOAD_FREQ;
	// Equal to the global deadline, so both first come due LOAD_FREQ ticks after now.
	runqueues.calc_load_update = now + LOAD_FREQ;
}

} // namespace account_env
