/* Processor numbers. */
#pragma once
#include <varno/percpu.h>

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(int, cpu_number);
extern unsigned int nr_cpu_ids;
#ifdef __cplusplus
}
#endif

#define raw_smp_processor_id() (this_cpu_read(cpu_number))
#define smp_processor_id()     raw_smp_processor_id()
