/*
 * The cpuacct controller's groups and the run-time charge, inline in the
 * scheduling classes' updates of the running task (cpuacct.cpp has the rest).
 */
#pragma once
#include <varno/types.h>
#include <varno/cgroup.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/cputime.h>
#include <asm/ptrace.h>

enum cpuacct_stat_index {
	CPUACCT_STAT_USER = 0,
	CPUACCT_STAT_SYSTEM = 1,
	CPUACCT_STAT_NSTATS = 2, /* where an index is accepted: the sum of both */
};

struct cpuacct_usage {
	u64 usages[CPUACCT_STAT_NSTATS];
};

struct cpuacct {
	struct cgroup_subsys_state css;
	struct cpuacct_usage *cpuusage;  /* per-CPU */
	struct kernel_cpustat *cpustat;  /* per-CPU */
};

static inline struct cpuacct *css_ca(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cpuacct, css) : nullptr;
}

/* The task's group; caller holds the RCU read lock. */
static inline struct cpuacct *task_ca(struct task_struct *tsk)
{
	return css_ca(task_css(tsk, cpuacct_cgrp_id));
}

static inline struct cpuacct *parent_ca(struct cpuacct *ca)
{
	return css_ca(ca->css.parent);
}

/*
 * A user task's entry frame keeps its user code segment while it runs in
 * the kernel, so all of its run time counts as user time; kernel threads
 * have a zeroed frame. The boot task has no frame at all until it first
 * enters user mode through exec (its stack top is not recorded): it runs
 * kernel code only, so it is system time.
 */
static inline int cpuacct_charge_index(struct task_struct *tsk)
{
	if (tsk->thread.sp0 && user_mode(task_pt_regs(tsk)))
		return CPUACCT_STAT_USER;
	return CPUACCT_STAT_SYSTEM;
}

/* cpuacct_charge(): the running task's run time to its group and each ancestor. */
static __always_inline void cpuacct_add_run_time(struct task_struct *tsk, u64 cputime)
{
	int index = cpuacct_charge_index(tsk);

	rcu_read_lock();
	for (struct cpuacct *ca = task_ca(tsk); ca; ca = parent_ca(ca)) {
		u64 *usage = &this_cpu_ptr(ca->cpuusage)->usages[index];

		WRITE_ONCE(*usage, *usage + cputime);
	}
	rcu_read_unlock();
}
