/*
 * What the tag queues call outside themselves on the host: a scripted
 * pseudo-random source (so start hints are known), the warning slow path
 * and the preemption count.
 */
#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/prandom.h>
#include <varno/preempt.h>
#include "host_unprefix.h"

#include <atomic>

std::atomic<unsigned int> fake_prandom_value{ 0 };

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
u32 prandom_u32(void) { return fake_prandom_value.load(); }
void warn_slowpath_fmt(const char *, const int, const char *, ...) {}
void warn_slowpath_null(const char *, const int) {}
}
