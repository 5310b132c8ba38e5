/*
 * What memory policies ask of cpusets (kernel/cgroup/cpuset.cpp, declared
 * in <varno/cpuset.h>); the scheduler's NUMA-balancing filter comes with
 * its header.
 */
#pragma once
#include <varno/cpuset.h>
#include <varno/sched/numa_balancing.h>

struct task_struct;
struct page;
