/*
 * Per-CPU variables with one real copy per simulated processor, for the
 * topology tests: static per-CPU variables are arrays of HOST_NR_CPUS and
 * per_cpu() indexes them, so each simulated processor keeps its own masks
 * and identification. (The shared host version keeps one copy.)
 */
#pragma once
#include <varno/types.h>

#define NR_CPUS 512
#define HOST_NR_CPUS 8

#define DEFINE_PER_CPU_SECTION(type, name, sec)  __typeof__(type) name[HOST_NR_CPUS]
#define DEFINE_PER_CPU(type, name)               __typeof__(type) name[HOST_NR_CPUS]
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)  __typeof__(type) name[HOST_NR_CPUS]
#define DEFINE_PER_CPU_FIRST(type, name)         __typeof__(type) name[HOST_NR_CPUS]
#define DECLARE_PER_CPU(type, name)              extern __typeof__(type) name[HOST_NR_CPUS]
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) extern __typeof__(type) name[HOST_NR_CPUS]

inline thread_local int host_cpu = 0;

#define per_cpu(var, cpu)      ((var)[(cpu)])
#define per_cpu_ptr(ptr, cpu)  (&(*(ptr))[(cpu)])
#define this_cpu_ptr(ptr)      (&(*(ptr))[host_cpu])
#define raw_cpu_ptr            this_cpu_ptr
#define this_cpu_read(var)     ((var)[host_cpu])
#define this_cpu_read_stable   this_cpu_read
#define this_cpu_write(var, v) ((var)[host_cpu] = (v))
#define this_cpu_add(var, v)   ((var)[host_cpu] += (v))
#define this_cpu_sub(var, v)   ((var)[host_cpu] -= (v))
#define this_cpu_inc(var)      ((var)[host_cpu]++)
#define this_cpu_dec(var)      ((var)[host_cpu]--)
#define __this_cpu_read        this_cpu_read
#define __this_cpu_write       this_cpu_write
#define raw_cpu_read           this_cpu_read
