/* The warning slow path (counted) and the preemption count of the host locks. */
#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/preempt.h>
#include "host_unprefix.h"

#include <atomic>

std::atomic<int> fake_warnings{ 0 };

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
void warn_slowpath_fmt(const char *, const int, const char *, ...) { fake_warnings++; }
void warn_slowpath_null(const char *, const int) { fake_warnings++; }
}
