/* The load-average code's surroundings on the host: one run queue and a settable jiffies. */
#pragma once
#include <cstdint>

#include "host_prefix.h"
#include <varno/sched.h>
#include "sched.h"
#include <varno/sched/loadavg.h>
#include "host_unprefix.h"

extern "C" {
extern atomic_long_t calc_load_tasks;
extern int calc_load_idx;
extern atomic_long_t calc_load_idle[2];
}

namespace account_env {
/* Zeroes the run queue and the global load state; jiffies := now. */
void reset(unsigned long now);
void set_jiffies(unsigned long now);
}
