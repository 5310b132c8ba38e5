/*
 * The cpuacct controller: processor time per control group, measured but
 * never limited.
 *
 * Every group keeps two measures on every processor: the exact run time in
 * nanoseconds that the scheduling classes charge as they update a running
 * task, split into user and system time by the mode of the task's saved
 * entry frame, and the tick samples of the per-processor totals. A charge
 * goes to the task's group and to each ancestor, so a parent's figures
 * always include its children's. The root group's tick samples are the
 * system-wide totals themselves, which the tick has already charged.
 *
 * Charges touch only the charging processor's counters, with preemption
 * and migration off; readers add up every processor's counters without a
 * lock, each counter being one aligned 64-bit word.
 */
#include <varno/cgroup.h>
#include <varno/sched/cputime.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <varno/seq_file.h>
#include <varno/kernfs.h>
#include <varno/rcupdate.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <asm/ptrace.h>
#include "sched.h"
#include "cpuacct.h"

extern "C" {
DEFINE_PER_CPU(struct cpuacct_usage, root_cpuacct_cpuusage);
}

namespace {

constinit struct cpuacct root_cpuacct = {
	.css = {},
	.cpuusage = &root_cpuacct_cpuusage,
	.cpustat = &kernel_cpustat,
};

const char *const cpuacct_stat_desc[CPUACCT_STAT_NSTATS] = {
	"user",
	"system",
};

struct cgroup_subsys_state *cpuacct_css_alloc(struct cgroup_subsys_state *parent_css)
{
	if (!parent_css)
		return &root_cpuacct.css;

	auto *ca = (struct cpuacct *)kzalloc(sizeof(struct cpuacct), GFP_KERNEL);
	if (!ca)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	ca->cpuusage = alloc_percpu(struct cpuacct_usage);
	if (!ca->cpuusage)
		goto out_free_ca;
	ca->cpustat = alloc_percpu(struct kernel_cpustat);
	if (!ca->cpustat)
		goto out_free_cpuusage;
	return &ca->css;

out_free_cpuusage:
	free_percpu(ca->cpuusage);
out_free_ca:
	kfree(ca);
	return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

void cpuacct_css_free(struct cgroup_subsys_state *css)
{
	struct cpuacct *ca = css_ca(css);

	free_percpu(ca->cpustat);
	free_percpu(ca->cpuusage);
	kfree(ca);
}

u64 cpuacct_cpuusage_read(struct cpuacct *ca, int cpu, int index)
{
	struct cpuacct_usage *cpuusage = per_cpu_ptr(ca->cpuusage, cpu);

	BUG_ON(index < 0 || index > CPUACCT_STAT_NSTATS);
	if (index == CPUACCT_STAT_NSTATS) {
		u64 sum = 0;

		for (int i = 0; i < CPUACCT_STAT_NSTATS; i++)
			sum += READ_ONCE(cpuusage->usages[i]);
		return sum;
	}
	return READ_ONCE(cpuusage->usages[index]);
}

void cpuacct_cpuusage_write(struct cpuacct *ca, int cpu, u64 val)
{
	struct cpuacct_usage *cpuusage = per_cpu_ptr(ca->cpuusage, cpu);

	for (int i = 0; i < CPUACCT_STAT_NSTATS; i++)
		WRITE_ONCE(cpuusage->usages[i], val);
}

u64 __cpuusage_read(struct cgroup_subsys_state *css, int index)
{
	struct cpuacct *ca = css_ca(css);
	u64 totalcpuusage = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		totalcpuusage += cpuacct_cpuusage_read(ca, cpu, index);
	return totalcpuusage;
}

u64 cpuusage_user_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return __cpuusage_read(css, CPUACCT_STAT_USER);
}

u64 cpuusage_sys_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return __cpuusage_read(css, CPUACCT_STAT_SYSTEM);
}

u64 cpuusage_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return __cpuusage_read(css, CPUACCT_STAT_NSTATS);
}

/* Only a reset is accepted. A charge racing with it may survive it. */
int cpuusage_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct cpuacct *ca = css_ca(css);
	int cpu;

	if (val)
		return -EINVAL;
	for_each_possible_cpu(cpu)
		cpuacct_cpuusage_write(ca, cpu, 0);
	return 0;
}

struct cpuacct *seq_ca(struct seq_file *m)
{
	return css_ca(of_css((struct kernfs_open_file *)m->private_));
}

int __cpuacct_percpu_seq_show(struct seq_file *m, int index)
{
	struct cpuacct *ca = seq_ca(m);
	int cpu;

	for_each_possible_cpu(cpu)
		seq_printf(m, "%llu ", (unsigned long long)cpuacct_cpuusage_read(ca, cpu, index));
	seq_puts(m, "\n");
	return 0;
}

int cpuacct_percpu_user_seq_show(struct seq_file *m, void *)
{
	return __cpuacct_percpu_seq_show(m, CPUACCT_STAT_USER);
}

int cpuacct_percpu_sys_seq_show(struct seq_file *m, void *)
{
	return __cpuacct_percpu_seq_show(m, CPUACCT_STAT_SYSTEM);
}

int cpuacct_percpu_seq_show(struct seq_file *m, void *)
{
	return __cpuacct_percpu_seq_show(m, CPUACCT_STAT_NSTATS);
}

int cpuacct_all_seq_show(struct seq_file *m, void *)
{
	struct cpuacct *ca = seq_ca(m);
	int cpu;

	seq_puts(m, "cpu");
	for (int index = 0; index < CPUACCT_STAT_NSTATS; index++)
		seq_printf(m, " %s", cpuacct_stat_desc[index]);
	seq_puts(m, "\n");

	for_each_possible_cpu(cpu) {
		seq_printf(m, "%d", cpu);
		for (int index = 0; index < CPUACCT_STAT_NSTATS; index++)
			seq_printf(m, " %llu", (unsigned long long)cpuacct_cpuusage_read(ca, cpu, index));
		seq_puts(m, "\n");
	}
	return 0;
}

int cpuacct_stats_show(struct seq_file *sf, void *)
{
	struct cpuacct *ca = seq_ca(sf);
	s64 val[CPUACCT_STAT_NSTATS] = {};
	int cpu;

	for_each_possible_cpu(cpu) {
		u64 *cpustat = per_cpu_ptr(ca->cpustat, cpu)->cpustat;

		val[CPUACCT_STAT_USER] += (s64)(READ_ONCE(cpustat[CPUTIME_USER]) +
						READ_ONCE(cpustat[CPUTIME_NICE]));
		val[CPUACCT_STAT_SYSTEM] += (s64)(READ_ONCE(cpustat[CPUTIME_SYSTEM]) +
						  READ_ONCE(cpustat[CPUTIME_IRQ]) +
						  READ_ONCE(cpustat[CPUTIME_SOFTIRQ]));
	}
	for (int stat = 0; stat < CPUACCT_STAT_NSTATS; stat++)
		seq_printf(sf, "%s %lld\n", cpuacct_stat_desc[stat],
			   (long long)jiffies_64_to_clock_t(cputime_to_jiffies((cputime_t)val[stat])));
	return 0;
}

struct cftype files[] = {
	{ .name = "usage", .read_u64 = cpuusage_read, .write_u64 = cpuusage_write },
	{ .name = "usage_user", .read_u64 = cpuusage_user_read },
	{ .name = "usage_sys", .read_u64 = cpuusage_sys_read },
	{ .name = "usage_percpu", .seq_show = cpuacct_percpu_seq_show },
	{ .name = "usage_percpu_user", .seq_show = cpuacct_percpu_user_seq_show },
	{ .name = "usage_percpu_sys", .seq_show = cpuacct_percpu_sys_seq_show },
	{ .name = "usage_all", .seq_show = cpuacct_all_seq_show },
	{ .name = "stat", .seq_show = cpuacct_stats_show },
	{},
};

} // namespace

extern "C" {

/* The running task's run time; the caller runs on this processor with its run queue locked. */
void cpuacct_charge(struct task_struct *tsk, u64 cputime)
{
	cpuacct_add_run_time(tsk, cputime);
}

/* A tick sample; the root group is skipped, its totals being the processor's own. */
void cpuacct_account_field(struct task_struct *tsk, int index, u64 val)
{
	rcu_read_lock();
	for (struct cpuacct *ca = task_ca(tsk); ca && ca != &root_cpuacct; ca = parent_ca(ca)) {
		u64 *stat = &this_cpu_ptr(ca->cpustat)->cpustat[index];

		WRITE_ONCE(*stat, *stat + val);
	}
	rcu_read_unlock();
}

} // extern "C"

struct cgroup_subsys cpuacct_cgrp_subsys = {
	.css_alloc = cpuacct_css_alloc,
	.css_free = cpuacct_css_free,
	.early_init = true,
	.legacy_cftypes = files,
};
