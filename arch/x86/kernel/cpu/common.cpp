/*
 * Per-CPU state every processor has from its first instruction on.
 * FIXME: identification and feature set-up come with the processor set-up.
 */
#include <varno/percpu.h>
#include <varno/preempt.h>

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
}
