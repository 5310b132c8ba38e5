/*
 * Host version of per-CPU variables: one plain copy, used by the one
 * processor a host test simulates. A test picks "its" processor by setting
 * cpu_number. The accessors keep the kernel's names and shapes.
 */
#pragma once
#include <varno/types.h>

#define NR_CPUS 512

#define DEFINE_PER_CPU_SECTION(type, name, sec)  __typeof__(type) name
#define DEFINE_PER_CPU(type, name)               __typeof__(type) name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)  __typeof__(type) name
#define DEFINE_PER_CPU_FIRST(type, name)         __typeof__(type) name
#define DECLARE_PER_CPU(type, name)              extern __typeof__(type) name
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) extern __typeof__(type) name

#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define per_cpu(var, cpu)     (*per_cpu_ptr(&(var), (cpu)))

#define this_cpu_read(var)     (var)
#define this_cpu_write(var, v) ((var) = (v))
#define this_cpu_add(var, v)   ((var) += (v))
#define this_cpu_sub(var, v)   ((var) -= (v))
#define this_cpu_inc(var)      ((var)++)
#define this_cpu_dec(var)      ((var)--)
#define __this_cpu_read        this_cpu_read
#define __this_cpu_write       this_cpu_write
#define __this_cpu_add         this_cpu_add
#define __this_cpu_inc         this_cpu_inc
#define __this_cpu_dec         this_cpu_dec
#define raw_cpu_read           this_cpu_read
#define raw_cpu_write          this_cpu_write

#define this_cpu_ptr(ptr) (ptr)
#define raw_cpu_ptr       this_cpu_ptr
#define __this_cpu_ptr    this_cpu_ptr
