/*
 * /proc/schedstat: run-queue counters per online processor, then the
 * load-balancing counters of each of its scheduling domains, bottom up.
 * Counters are read without locks; domains under RCU.
 */
#include <varno/cpumask.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/proc_fs.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/smp.h>

#include "sched.h"
#include "topology.h"

#define SCHEDSTAT_VERSION 15

namespace {

int show_schedstat(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "version %d\n", SCHEDSTAT_VERSION);
		seq_printf(seq, "timestamp %lu\n", jiffies);
		return 0;
	}

	const int cpu = (int)((unsigned long)v - 2);
	struct rq *rq = cpu_rq(cpu);
	struct sched_domain *sd;
	int dcount = 0;

	seq_printf(seq, "cpu%d %u 0 %u %u %u %u %llu %llu %lu", cpu, rq->yld_count, rq->sched_count,
		   rq->sched_goidle, rq->ttwu_count, rq->ttwu_local, rq->rq_cpu_time,
		   rq->rq_sched_info.run_delay, rq->rq_sched_info.pcount);
	seq_putc(seq, '\n');

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		seq_printf(seq, "domain%d %*pb", dcount++, (int)nr_cpu_ids, cpumask_bits(sched_domain_span(sd)));
		for (int itype = 0; itype < 3; itype++)
			seq_printf(seq, " %u %u %u %u %u %u %u %u", sd->lb_count[itype], sd->lb_balanced[itype],
				   sd->lb_failed[itype], sd->lb_imbalance[itype], sd->lb_gained[itype],
				   sd->lb_hot_gained[itype], sd->lb_nobusyq[itype], sd->lb_nobusyg[itype]);
		seq_printf(seq, " %u %u %u %u %u %u %u %u %u %u %u %u\n", sd->alb_count, sd->alb_failed,
			   sd->alb_pushed, sd->sbe_count, sd->sbe_balanced, sd->sbe_pushed, sd->sbf_count,
			   sd->sbf_balanced, sd->sbf_pushed, sd->ttwu_wake_remote, sd->ttwu_move_affine,
			   sd->ttwu_move_balance);
	}
	rcu_read_unlock();
	return 0;
}

/*
 * Position 0 is the header (the start token); position n >= 1 is the first
 * online processor numbered n - 1 or above, encoded as its number + 2 so
 * that processor 0 is not the start token.
 */
void *schedstat_start(struct seq_file *file, loff_t *offset)
{
	unsigned long n = (unsigned long)*offset;

	if (n == 0)
		return SEQ_START_TOKEN;
	n--;
	if (n > 0)
		n = cpumask_next((int)n - 1, cpu_online_mask);
	else
		n = cpumask_first(cpu_online_mask);
	*offset = (loff_t)n + 1;
	if (n < nr_cpu_ids)
		return (void *)(n + 2);
	return nullptr;
}

void *schedstat_next(struct seq_file *file, void *data, loff_t *offset)
{
	(*offset)++;
	return schedstat_start(file, offset);
}

void schedstat_stop(struct seq_file *file, void *data)
{
}

constinit const struct seq_operations schedstat_sops = {
	.start = schedstat_start,
	.stop = schedstat_stop,
	.next = schedstat_next,
	.show = show_schedstat,
};

int schedstat_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &schedstat_sops);
}

constinit const struct file_operations proc_schedstat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = schedstat_open,
	.release = seq_release,
};

} // namespace

extern "C" int proc_schedstat_init(void);

extern "C" int __init proc_schedstat_init(void)
{
	proc_create("schedstat", 0, nullptr, &proc_schedstat_operations);
	return 0;
}
subsys_initcall(proc_schedstat_init);
