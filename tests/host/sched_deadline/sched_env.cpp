/* The per-processor words the kernel headers read, for one host processor. */
#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include "host_unprefix.h"

DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);
