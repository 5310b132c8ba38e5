/* The preemption count the host spinning locks update. */
#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/preempt.h>
#include "host_unprefix.h"

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
}
