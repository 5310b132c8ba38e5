/*
 * The scheduler's debug views: /proc/sched_debug (the tunables, then every
 * online CPU's run queues and tasks; also printed to the log by the task
 * dump), /proc/<pid>/sched (one task's statistics, cleared by a write), and
 * the debugfs file "sched_features" (feature switches by name).
 */
#include <varno/ctype.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kallsyms.h>
#include <varno/ktime.h>
#include <varno/mempolicy.h>
#include <varno/mm_types.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/mm_space.h>
#include <varno/sched/clock.h>
#include <varno/sched/debug.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysctl.h>
#include <varno/timekeeping.h>
#include <varno/topology.h>
#include <varno/uaccess.h>
#include <varno/cgroup.h>
#include <varno/kernfs.h>
#include <varno/utsname.h>
#include <asm/tsc.h>

#include "sched.h"
#include "cfs.h"
#include "task_group.h"
#include "autogroup.h"
#include "dl.h"
#include "features.h"
#include "topology.h"
#include "partition.h"

namespace {

/* Serialises the per-CPU dump and guards group_path. */
constinit DEFINE_SPINLOCK(sched_debug_lock);
// One static buffer holds the path because 4096 bytes would be too much for a kernel stack. Each
// path overwrites the last, so a result must be printed before the next lookup.
constinit char group_path[4096];

/* To the file, or to the log when there is none. */
#define SEQ_printf(m, x...)            \
	do {                           \
		if (m)                 \
			seq_printf(m, x); \
		else                   \
			pr_cont(x);    \
	} while (0)

/* Integer part truncated toward zero, fraction as the magnitude of the remainder. */
long long SPLIT_NS_int(long long x)
{
	// Nanoseconds become whole milliseconds here: 1234567890 gives 1234, and SPLIT_NS_frac gives
	// 567890, printed as 1234.567890.
	return x / 1000000;
}
long SPLIT_NS_frac(long long x)
{
	// The remainder takes the sign of x, so it is negated for a negative x: -1500000 gives -1 and
	// 500000, printed as -1.500000. Without that the fraction would carry a second minus sign.
	long long r = x % 1000000;
	return (long)(r < 0 ? -r : r);
}
// Expands to two arguments, to match a format such as "%Ld.%06ld". x is evaluated twice, so it
// must have no side effects.
#define SPLIT_NS(x) SPLIT_NS_int((long long)(x)), SPLIT_NS_frac((long long)(x))

// Returns a pointer to group_path itself, not a copy, so the caller must hold sched_debug_lock
// until the text has been printed. An autogroup's own name is tried first, then "/" for a group
// without a cgroup node, then the cgroup path.
const char *task_group_path(struct task_group *tg)
{
	if (tg && autogroup_path(tg, group_path, sizeof(group_path)))
		return group_path;
	// The order of the tests matters: tg is checked before its cgroup, and the cgroup before its
	// node, so that no null pointer is followed.
	if (!tg || tg == &root_task_group || !tg->css.cgroup || !tg->css.cgroup->kn) {
		strscpy(group_path, "/", sizeof(group_path));
		return group_path;
	}
	kernfs_path_from_node(tg->css.cgroup->kn, nullptr, group_path, sizeof(group_path));
	return group_path;
}

// Prints one row whose columns must stay in step with the heading in print_rq. It calls
// task_group_path, so sched_debug_lock must be held, as print_cpu does.
void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
	if (rq->curr == p)
		SEQ_printf(m, "R");
	else
		SEQ_printf(m, " ");

	// The "tree-key" column is the task's vruntime, and "switches" is the sum of voluntary and
	// involuntary switches.
	SEQ_printf(m, "%15s %5d %9Ld.%06ld %9Ld %5d ", p->comm, task_pid_nr(p), SPLIT_NS(p->se.vruntime),
		   (long long)(p->nvcsw + p->nivcsw), p->prio);

	// The switch is read once, so both statistics columns of a row agree. With statistics off they
	// print as zero rather than being left out, which keeps the columns aligned.
	const bool stats = schedstat_on();
	SEQ_printf(m, "%9Ld.%06ld %9Ld.%06ld %9Ld.%06ld", SPLIT_NS(stats ? p->se.statistics.wait_sum : 0),
		   SPLIT_NS(p->se.sum_exec_runtime),
		   SPLIT_NS(stats ? p->se.statistics.sum_sleep_runtime : 0));
	SEQ_printf(m, " %d %d", cpu_to_node((int)task_cpu(p)), task_numa_group_id(p));
	SEQ_printf(m, " %s", task_group_path(task_group(p)));
	SEQ_printf(m, "\n");
}

// Walks every thread in the system and keeps those whose CPU is rq_cpu, so sleeping tasks are
// listed too, despite the title. A full dump therefore repeats the walk for each online CPU.
void print_rq(struct seq_file *m, struct rq *rq, int rq_cpu)
{
	struct task_struct *g, *p;

	SEQ_printf(m, "\nrunnable tasks:\n");
	SEQ_printf(m, "            task   PID         tree-key  switches  prio"
		      "     wait-time             sum-exec        sum-sleep\n");
	SEQ_printf(m, "-------------------------------------------------------"
		      "---------------------------------------------------\n");

	// The read section keeps the task structures from being freed during the walk. It does not
	// stop tasks from migrating, so a task that moves during a dump may appear under two CPUs or
	// under none.
	rcu_read_lock();
	for_each_process_thread(g, p) {
		if ((int)task_cpu(p) != rq_cpu)
			continue;
		print_task(m, rq, p);
	}
	rcu_read_unlock();
}

// The field name serves as both label and expression: P(nr_switches) prints ".nr_switches" and the
// value of rq->nr_switches. PN does the same for times in nanoseconds. Both names are defined
// again further down with other layouts, hence the #undef after each use.
#define P(x) SEQ_printf(m, "  .%-30s: %Ld\n", #x, (long long)(rq->x))
#define PN(x) SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", #x, SPLIT_NS(rq->x))

// Writes one CPU's whole block: plain counters first, read without the run queue's lock, then the
// three class queues and the task table under sched_debug_lock.
void print_cpu(struct seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	// An unknown frequency of 0 is shown as 1 kHz, which prints as 0.001 MHz; 2400000 kHz prints
	// as 2400.000 MHz.
	unsigned int freq = cpu_khz ? cpu_khz : 1;

	SEQ_printf(m, "cpu#%d, %u.%03u MHz\n", cpu, freq / 1000, (freq % 1000));
	SEQ_printf(m, "  .%-30s: %ld\n", "nr_running", (long)rq->nr_running);
	SEQ_printf(m, "  .%-30s: %lu\n", "load", rq->load.weight);
	P(nr_switches);
	P(nr_load_updates);
	P(nr_uninterruptible);
	PN(next_balance);
	SEQ_printf(m, "  .%-30s: %ld\n", "curr->pid", (long)task_pid_nr(rq->curr));
	PN(clock);
	PN(clock_task);
	P(cpu_load[0]);
	P(cpu_load[1]);
	P(cpu_load[2]);
	P(cpu_load[3]);
	P(cpu_load[4]);
	P(avg_idle);
	P(max_idle_balance_cost);
	if (schedstat_on()) {
		SEQ_printf(m, "  .%-30s: %d\n", "yld_count", (int)rq->yld_count);
		SEQ_printf(m, "  .%-30s: %d\n", "sched_count", (int)rq->sched_count);
		SEQ_printf(m, "  .%-30s: %d\n", "sched_goidle", (int)rq->sched_goidle);
		SEQ_printf(m, "  .%-30s: %d\n", "ttwu_count", (int)rq->ttwu_count);
		SEQ_printf(m, "  .%-30s: %d\n", "ttwu_local", (int)rq->ttwu_local);
	}

	unsigned long flags;
	// Held across the queues and the task table because print_cfs_rq and print_task both use
	// group_path. Interrupts stay off so that a dump started from an interrupt on this CPU cannot
	// spin on a lock its own CPU holds.
	spin_lock_irqsave(&sched_debug_lock, flags);
	{
		struct cfs_rq *cfs_rq;

		rcu_read_lock();
		// Groups can come and go meanwhile; the read section keeps the queues on this list valid
		// while they are printed.
		list_for_each_entry_rcu(cfs_rq, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list)
			print_cfs_rq(m, cpu, cfs_rq);
		rcu_read_unlock();
	}
	print_rt_rq(m, cpu, &rq->rt);
	print_dl_rq(m, cpu, &rq->dl);
	print_rq(m, rq, cpu);
	spin_unlock_irqrestore(&sched_debug_lock, flags);
	SEQ_printf(m, "\n");
}
#undef P
#undef PN

// Indexed directly by sysctl_sched_tunable_scaling, so the order must match its values, and a new
// value needs a name here.
const char *const sched_tunable_scaling_names[] = { "none", "logaritmic", "linear" };

void sched_debug_header(struct seq_file *m)
{
	u64 ktime, sched_clk, cpu_clk;
	unsigned long flags;

	// With interrupts off the three clocks are read close together, so their figures can be
	// compared. An interrupt between two reads would show up as a false difference.
	local_irq_save(flags);
	ktime = (u64)ktime_to_ns(ktime_get());
	sched_clk = sched_clock();
	cpu_clk = local_clock();
	local_irq_restore(flags);

	const char *version = init_utsname()->version;
	// Only the version's first word is printed: "#42 SMP PREEMPT" gives "#42", because strcspn
	// returns the length before the first space.
	SEQ_printf(m, "Sched Debug Version: v0.11, %s %.*s\n", init_utsname()->release,
		   (int)strcspn(version, " "), version);

#define P(x) SEQ_printf(m, "%-40s: %Ld\n", #x, (long long)(x))
#define PN(x) SEQ_printf(m, "%-40s: %Ld.%06ld\n", #x, SPLIT_NS(x))
	PN(ktime);
	PN(sched_clk);
	PN(cpu_clk);
	P(jiffies);
	SEQ_printf(m, "%-40s: %Ld\n", "sched_clock_stable()", (long long)sched_clock_stable());
#undef PN
#undef P

	SEQ_printf(m, "\n");
	SEQ_printf(m, "sysctl_sched\n");

#define P(x) SEQ_printf(m, "  .%-40s: %Ld\n", #x, (long long)(x))
#define PN(x) SEQ_printf(m, "  .%-40s: %Ld.%06ld\n", #x, SPLIT_NS(x))
	PN(sysctl_sched_latency);
	PN(sysctl_sched_min_granularity);
	PN(sysctl_sched_wakeup_granularity);
	P(sysctl_sched_child_runs_first);
	// This is the raw bit mask; the sched_features file shows the same bits by name.
	P(sysctl_sched_features);
#undef PN
#undef P

	SEQ_printf(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", (int)sysctl_sched_tunable_scaling,
		   sched_tunable_scaling_names[sysctl_sched_tunable_scaling]);
	SEQ_printf(m, "\n");
}

// v is not a real pointer but a CPU number cast to one, with -1 asking for the header.
int sched_debug_show(struct seq_file *m, void *v)
{
	int cpu = (int)(unsigned long)v;

	if (cpu != -1)
		print_cpu(m, cpu);
	else
		sched_debug_header(m);
	return 0;
}

/*
 * Position 0 is the header; position n >= 1 the first online CPU numbered
 * n - 1 or above. The record is the CPU number + 2 (-1 + 2 for the header),
 * so that no record is a null pointer.
 */
void *sched_debug_start(struct seq_file *file, loff_t *offset)
{
	unsigned long n = (unsigned long)*offset;

	if (n == 0)
		return (void *)1;
	n--;
	// cpumask_next looks strictly after its argument, so n - 1 is passed to let CPU n itself
	// match. With CPUs 0 and 2 online, position 1 finds CPU 0 and position 2 finds CPU 2, which
	// moves the position on to 3; position 4 then finds nothing.
	if (n > 0)
		n = cpumask_next((int)n - 1, cpu_online_mask);
	else
		n = cpumask_first(cpu_online_mask);
	*offset = (loff_t)n + 1;
	// The position was just set to the CPU found, plus one, so that the next step goes on from
	// there and does not visit the same CPU again across a gap. A search that finds nothing gives
	// at least nr_cpu_ids, and the null return ends the listing.
	if (n < nr_cpu_ids)
		return (void *)(unsigned long)(n + 2);
	return nullptr;
}

// Steps the position by one and lets sched_debug_start search from there, so gaps in the online
// CPUs are handled in one place. The current record is not needed.
void *sched_debug_next(struct seq_file *file, void *data, loff_t *offset)
{
	(*offset)++;
	return sched_debug_start(file, offset);
}

// sched_debug_start takes no lock and allocates nothing, so there is nothing to undo.
void sched_debug_stop(struct seq_file *file, void *data)
{
}

int sched_debug_show_record(struct seq_file *m, void *v)
{
	// Undoes the offset of 2: record 2 becomes CPU 0, and the header's record 1 wraps to all ones,
	// which sched_debug_show narrows to the int -1.
	return sched_debug_show(m, (void *)((unsigned long)v - 2));
}

constinit const struct seq_operations sched_debug_sops = {
	.start = sched_debug_start,
	.stop = sched_debug_stop,
	.next = sched_debug_next,
	.show = sched_debug_show_record,
};

int sched_debug_release(struct inode *inode, struct file *file)
{
	return seq_release(inode, file);
}

int sched_debug_open(struct inode *inode, struct file *filp)
{
	return seq_open(filp, &sched_debug_sops);
}

constinit const struct file_operations sched_debug_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sched_debug_open,
	.release = sched_debug_release,
};

/* ---- sched_features ---- */

int sched_feat_show(struct seq_file *m, void *v)
{
	for (int i = 0; i < __SCHED_FEAT_NR; i++) {
		// Bit i of the mask belongs to name i, so the names must keep the order of the feature
		// numbers. A clear bit prints its name with "NO_" in front, which is also the form
		// sched_feat_write accepts. The 1U mask limits the features to 32.
		if (!(sysctl_sched_features & (1U << i)))
			seq_puts(m, "NO_");
		seq_printf(m, "%s ", sched_feat_names[i]);
	}
	seq_puts(m, "\n");
	return 0;
}

// Trims white space at both ends in place: " ABC\n" becomes "ABC". The string must be writable,
// and the result points into it, so it lives only as long as the caller's buffer.
char *strstrip(char *s)
{
	size_t size = strlen(s);
	char *end;

	if (!size)
		return s;
	end = s + size - 1;
	// The bound stops the loop on a string of blanks. end is then s - 1, so the terminator lands
	// on s[0] and the result is empty.
	while (end >= s && isspace(*end))
		end--;
	*(end + 1) = '\0';
	// Needs no bound, since the terminating zero is not white space.
	while (isspace(*s))
		s++;
	return s;
}

ssize_t sched_feat_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	char *cmp;
	bool neg = false;
	int i;

	// Leaves the last of the 64 bytes for the terminator. A longer write is cut, and the return
	// value then reports 63 bytes taken, not the length asked for.
	if (cnt > 63)
		cnt = 63;
	if (copy_from_user(&buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	// Removes the newline that echo adds, which would otherwise defeat the exact comparison below.
	cmp = strstrip(buf);

	struct inode *inode = file_inode(filp);
	// Changing one bit reads and rewrites the whole mask. The lock makes writers to this file take
	// turns, so that one does not undo another's change.
	inode_lock(inode);
	// "NO_" followed by a name clears that feature and the bare name sets it; the prefix is
	// skipped before the lookup.
	if (!strncmp(cmp, "NO_", 3)) {
		neg = true;
		cmp += 3;
	}
	for (i = 0; i < __SCHED_FEAT_NR; i++) {
		if (!strcmp(cmp, sched_feat_names[i])) {
			if (neg)
				sysctl_sched_features &= ~(1U << i);
			else
				sysctl_sched_features |= (1U << i);
			break;
		}
	}
	inode_unlock(inode);
	// The loop leaves i at the matching feature, so reaching the count means no name matched and
	// the mask is unchanged.
	if (i == __SCHED_FEAT_NR)
		return -EINVAL;

	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

int sched_feat_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_feat_show, nullptr);
}

constinit const struct file_operations sched_feat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_feat_write,
	.open = sched_feat_open,
	.release = single_release,
};

} // namespace

extern "C" {

// Prints one group's fair queue on one CPU, then the entity that stands for the group there. The
// path comes from task_group_path, so the caller must hold sched_debug_lock.
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq)
{
	// MIN_vruntime is the smallest vruntime in the tree, while min_vruntime is the queue's own
	// stored figure; the names differ only in case. The -1 values stay when the tree is empty,
	// which makes the spread 0.
	s64 MIN_vruntime = -1, min_vruntime, max_vruntime = -1, spread, rq0_min_vruntime, spread0;
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	SEQ_printf(m, "\ncfs_rq[%d]:%s\n", cpu, task_group_path(cfs_rq->tg));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "exec_clock", SPLIT_NS(cfs_rq->exec_clock));

	// The tree may be rebalanced by its CPU at any time, so both ends are read under the run
	// queue's lock. That lock nests inside sched_debug_lock, so code holding it must not call
	// print_cpu. Printing waits until it is dropped, since writing to the log can wake a task and
	// need a run queue lock.
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (cfs_rq->rb_leftmost)
		MIN_vruntime = (s64)rb_entry(cfs_rq->rb_leftmost, struct sched_entity, run_node)->vruntime;
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline);
	if (last)
		max_vruntime = (s64)rb_entry(last, struct sched_entity, run_node)->vruntime;
	min_vruntime = (s64)cfs_rq->min_vruntime;
	rq0_min_vruntime = (s64)cpu_rq(0)->cfs.min_vruntime;
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "MIN_vruntime", SPLIT_NS(MIN_vruntime));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "min_vruntime", SPLIT_NS(min_vruntime));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "max_vruntime", SPLIT_NS(max_vruntime));
	// The distance between the two ends of the tree: 5000000 and 8000000 give a spread of
	// 3.000000.
	spread = max_vruntime - MIN_vruntime;
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "spread", SPLIT_NS(spread));
	// How far this queue's stored figure is ahead of the top-level fair queue on CPU 0; it is
	// negative when this queue is behind.
	spread0 = min_vruntime - rq0_min_vruntime;
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "spread0", SPLIT_NS(spread0));
	SEQ_printf(m, "  .%-30s: %d\n", "nr_spread_over", (int)cfs_rq->nr_spread_over);
	SEQ_printf(m, "  .%-30s: %d\n", "nr_running", (int)cfs_rq->nr_running);
	SEQ_printf(m, "  .%-30s: %ld\n", "load", (long)cfs_rq->load.weight);
	SEQ_printf(m, "  .%-30s: %lu\n", "load_avg", cfs_rq->avg.load_avg);
	SEQ_printf(m, "  .%-30s: %lu\n", "runnable_load_avg", cfs_rq->runnable_load_avg);
	SEQ_printf(m, "  .%-30s: %lu\n", "util_avg", cfs_rq->avg.util_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "removed_load_avg", atomic_long_read(&cfs_rq->removed_load_avg));
	SEQ_printf(m, "  .%-30s: %ld\n", "removed_util_avg", atomic_long_read(&cfs_rq->removed_util_avg));
	SEQ_printf(m, "  .%-30s: %lu\n", "tg_load_avg_contrib", cfs_rq->tg_load_avg_contrib);
	SEQ_printf(m, "  .%-30s: %ld\n", "tg_load_avg", atomic_long_read(&cfs_rq->tg->load_avg));
	SEQ_printf(m, "  .%-30s: %d\n", "throttled", cfs_rq->throttled);
	SEQ_printf(m, "  .%-30s: %d\n", "throttle_count", cfs_rq->throttle_count);

	// A group without an entity of its own on this CPU has nothing more to show.
	struct sched_entity *se = cfs_rq->tg->se[cpu];
	if (!se)
		return;
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "se->exec_start", SPLIT_NS(se->exec_start));
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "se->vruntime", SPLIT_NS(se->vruntime));
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "se->sum_exec_runtime", SPLIT_NS(se->sum_exec_runtime));
	if (schedstat_on()) {
		const struct sched_statistics *st = &se->statistics;
		// Pairs each label with its value so that one loop prints the times. wait_count is printed
		// separately because it is a count and must not be split as nanoseconds.
		const struct {
			const char *name;
			u64 value;
		} stats[] = {
			{ "se->statistics.wait_start", st->wait_start },
			{ "se->statistics.sleep_start", st->sleep_start },
			{ "se->statistics.block_start", st->block_start },
			{ "se->statistics.sleep_max", st->sleep_max },
			{ "se->statistics.block_max", st->block_max },
			{ "se->statistics.exec_max", st->exec_max },
			{ "se->statistics.slice_max", st->slice_max },
			{ "se->statistics.wait_max", st->wait_max },
			{ "se->statistics.wait_sum", st->wait_sum },
		};
		for (const auto &v : stats)
			SEQ_printf(m, "  .%-30s: %lld.%06ld\n", v.name, SPLIT_NS(v.value));
		SEQ_printf(m, "  .%-30s: %lld\n", "se->statistics.wait_count", (long long)st->wait_count);
	}
	SEQ_printf(m, "  .%-30s: %lld\n", "se->load.weight", (long long)se->load.weight);
	SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.load_avg", (long long)se->avg.load_avg);
	SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.util_avg", (long long)se->avg.util_avg);
}

void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq)
{
	SEQ_printf(m, "\nrt_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %Ld\n", "rt_nr_running", (long long)rt_rq->rt_nr_running);
	SEQ_printf(m, "  .%-30s: %Ld\n", "rt_throttled", (long long)rt_rq->rt_throttled);
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_time", SPLIT_NS(rt_rq->rt_time));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_runtime", SPLIT_NS(rt_rq->rt_runtime));
	SEQ_printf(m, "  .%-30s: %Ld\n", "rt_nr_migratory", (long long)rt_rq->rt_nr_migratory);
}

void print_dl_rq(struct seq_file *m, int cpu, struct dl_rq *dl_rq)
{
	// The bandwidth figures belong to the root domain, not to this queue, so CPUs in the same
	// domain report the same values.
	struct dl_bw *dl_bw = &cpu_rq(cpu)->rd->dl_bw;

	SEQ_printf(m, "\ndl_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %ld\n", "dl_nr_running", (long)dl_rq->dl_nr_running);
	SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->bw", (long long)dl_bw->bw);
	SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->total_bw", (long long)dl_bw->total_bw);
}

// Identifies a class by its address, since the scheduling classes are single static objects. Any
// other pointer, null included, gives "?".
static const char *class_name(const struct sched_class *c)
{
	if (c == &stop_sched_class)
		return "stop";
	if (c == &dl_sched_class)
		return "deadline";
	if (c == &rt_sched_class)
		return "rt";
	if (c == &fair_sched_class)
		return "fair";
	if (c == &idle_sched_class)
		return "idle";
	return "?";
}

/*
 * One line for a hung-machine report. Read without the run queue's lock:
 * the lock may be what the machine hangs on, and a torn figure does less
 * harm there than no report.
 */
size_t sched_describe_task(struct task_struct *p, char *buf, size_t size)
{
	// scnprintf returns the characters actually stored, without the terminator, so a caller can
	// add the result to its offset even when the text was cut.
	return (size_t)scnprintf(buf, size,
				 "%s/%d state %ld policy %u prio %d class %s cpu %u on_rq %d on_cpu %d"
				 " dl_throttled %u dl_boosted %u dl_runtime_left %lld",
				 p->comm, p->pid, (long)READ_ONCE(p->state), READ_ONCE(p->policy),
				 READ_ONCE(p->prio), class_name(READ_ONCE(p->sched_class)), task_cpu(p),
				 READ_ONCE(p->on_rq), READ_ONCE(p->on_cpu), (unsigned int)p->dl.dl_throttled,
				 (unsigned int)p->dl.dl_boosted, (long long)p->dl.runtime);
}

// Builds one line in pieces, each written at buf + n. With a non-zero size, n stays below size, so
// the space left does not wrap round and a full buffer merely cuts the text.
size_t sched_describe_cpu(int cpu, char *buf, size_t size)
{
	struct rq *rq = cpu_rq(cpu);
	size_t n = (size_t)scnprintf(buf, size, "cpu%d: curr ", cpu);

	/*
	 * Another processor's current task may exit and be freed while its
	 * fields are read: only one not yet past its signal teardown is
	 * read, and inside a read section, which keeps it until the end.
	 */
	rcu_read_lock();
	struct task_struct *curr = task_rcu_dereference(&rq->curr);
	// A null result means the current task is already too far into its exit to be read, so a
	// placeholder is printed instead.
	if (curr)
		n += sched_describe_task(curr, buf + n, size - n);
	else
		n += (size_t)scnprintf(buf + n, size - n, "(exiting)");
	rcu_read_unlock();
	// These fields are also read without the run queue's lock, so they may come from slightly
	// different moments.
	n += (size_t)scnprintf(buf + n, size - n,
			       "; nr_running %u dl %lu rt %u cfs %u; rt_throttled %d rt_queued %d"
			       " rt_time %lld.%06ld rt_runtime %lld.%06ld rt_period_timer %s",
			       READ_ONCE(rq->nr_running), READ_ONCE(rq->dl.dl_nr_running),
			       READ_ONCE(rq->rt.rt_nr_running), READ_ONCE(rq->cfs.h_nr_running),
			       READ_ONCE(rq->rt.rt_throttled), READ_ONCE(rq->rt.rt_queued),
			       SPLIT_NS(READ_ONCE(rq->rt.rt_time)), SPLIT_NS(READ_ONCE(rq->rt.rt_runtime)),
			       hrtimer_active(&def_rt_bandwidth.rt_period_timer) ? "armed" : "idle");
	return n;
}

// Passing no file makes SEQ_printf write to the log, so this prints the same report as
// /proc/sched_debug through the same functions.
void sysrq_sched_debug_show(void)
{
	int cpu;

	sched_debug_header(nullptr);
	for_each_online_cpu(cpu)
		print_cpu(nullptr, cpu);
}

// Prints one task's figures. The pid is the one seen from ns, so a reader inside a pid namespace
// sees its own numbering.
void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m)
{
	unsigned long nr_switches;

	SEQ_printf(m, "%s (%d, #threads: %d)\n", p->comm, task_pid_nr_ns(p, ns), get_nr_threads(p));
	SEQ_printf(m, "---------------------------------------------------------"
		      "----------\n");
// The forms with underscores take an expression such as a local variable; the others take a field
// of p. Either way the argument's text becomes the label, so renaming a field also changes what
// user programs read.
#define __P(F) SEQ_printf(m, "%-45s:%21Ld\n", #F, (long long)(F))
#define P(F) SEQ_printf(m, "%-45s:%21Ld\n", #F, (long long)(p->F))
#define __PN(F) SEQ_printf(m, "%-45s:%14Ld.%06ld\n", #F, SPLIT_NS((long long)(F)))
#define PN(F) SEQ_printf(m, "%-45s:%14Ld.%06ld\n", #F, SPLIT_NS((long long)(p->F)))

	PN(se.exec_start);
	PN(se.vruntime);
	PN(se.sum_exec_runtime);

	nr_switches = p->nvcsw + p->nivcsw;

	P(se.nr_migrations);

	if (schedstat_on()) {
		u64 avg_atom, avg_per_cpu;

		PN(se.statistics.sum_sleep_runtime);
		PN(se.statistics.wait_start);
		PN(se.statistics.sleep_start);
		PN(se.statistics.block_start);
		PN(se.statistics.sleep_max);
		PN(se.statistics.block_max);
		PN(se.statistics.exec_max);
		PN(se.statistics.slice_max);
		PN(se.statistics.wait_max);
		PN(se.statistics.wait_sum);
		P(se.statistics.wait_count);
		PN(se.statistics.iowait_sum);
		P(se.statistics.iowait_count);
		P(se.statistics.nr_migrations_cold);
		P(se.statistics.nr_failed_migrations_affine);
		P(se.statistics.nr_failed_migrations_running);
		P(se.statistics.nr_failed_migrations_hot);
		P(se.statistics.nr_forced_migrations);
		P(se.statistics.nr_wakeups);
		P(se.statistics.nr_wakeups_sync);
		P(se.statistics.nr_wakeups_migrate);
		P(se.statistics.nr_wakeups_local);
		P(se.statistics.nr_wakeups_remote);
		P(se.statistics.nr_wakeups_affine);
		P(se.statistics.nr_wakeups_affine_attempts);
		P(se.statistics.nr_wakeups_passive);
		P(se.statistics.nr_wakeups_idle);

		// Average run time per switch: 12000000 ns over 4 switches gives 3.000000. With no
		// switches there is nothing to divide by, and -1 stands for "no average"; the average per
		// migration below works the same way.
		avg_atom = p->se.sum_exec_runtime;
		if (nr_switches)
			avg_atom /= nr_switches;
		else
			avg_atom = (u64)-1LL;

		avg_per_cpu = p->se.sum_exec_runtime;
		if (p->se.nr_migrations)
			avg_per_cpu /= p->se.nr_migrations;
		else
			avg_per_cpu = (u64)-1LL;

		__PN(avg_atom);
		__PN(avg_per_cpu);
	}

	__P(nr_switches);
	SEQ_printf(m, "%-45s:%21Ld\n", "nr_voluntary_switches", (long long)p->nvcsw);
	SEQ_printf(m, "%-45s:%21Ld\n", "nr_involuntary_switches", (long long)p->nivcsw);

	P(se.load.weight);
	P(se.avg.load_sum);
	P(se.avg.util_sum);
	P(se.avg.load_avg);
	P(se.avg.util_avg);
	P(se.avg.last_update_time);

	P(policy);
	P(prio);
	P(migrate_disable);
	P(nr_cpus_allowed);
#undef PN
#undef __PN
#undef P
#undef __P

	{
		// The raw form is used because the task may be preempted here, and it does not matter if
		// it moves: both reads name the same CPU, and the difference shows roughly what one clock
		// read costs.
		unsigned int this_cpu = raw_smp_processor_id();
		u64 t0, t1;

		t0 = sched_clock_cpu((int)this_cpu);
		t1 = sched_clock_cpu((int)this_cpu);
		SEQ_printf(m, "%-45s:%21Ld\n", "clock-delta", (long long)(t1 - t0));
	}

	/* The task may be exiting: its map is read only under a reference. */
	struct mm_struct *mm = get_task_mm(p);
	// Kernel threads and tasks that have already dropped their map have none, so the line is left
	// out for them. The reference from get_task_mm must be given back by mmput, or the map would
	// never be freed.
	if (mm) {
		SEQ_printf(m, "%-45s:%21Ld\n", "mm->numa_scan_seq", (long long)READ_ONCE(mm->numa_scan_seq));
		mmput(mm);
	}
	SEQ_printf(m, "%-45s:%21Ld\n", "numa_pages_migrated", (long long)p->numa_pages_migrated);
	SEQ_printf(m, "%-45s:%21Ld\n", "numa_preferred_nid", (long long)p->numa_preferred_nid);
	SEQ_printf(m, "%-45s:%21Ld\n", "total_numa_faults", (long long)p->total_numa_faults);
	SEQ_printf(m, "current_node=%d, numa_group_id=%d\n", cpu_to_node((int)task_cpu(p)), task_numa_group_id(p));
	show_numa_stats(p, m);
}

// Shared counts come before private ones in the parameters, but the line prints private first. All
// four are unsigned long, so the compiler would not notice swapped arguments.
void print_numa_stats(struct seq_file *m, int node, unsigned long tsf, unsigned long tpf, unsigned long gsf,
		      unsigned long gpf)
{
	SEQ_printf(m, "numa_faults node=%d ", node);
	SEQ_printf(m, "task_private=%lu task_shared=%lu ", tpf, tsf);
	SEQ_printf(m, "group_private=%lu group_shared=%lu\n", gpf, gsf);
}

// Clears only the statistics block. Run time, switches and migrations are kept, so the averages in
// proc_sched_show_task still cover the time before the reset.
void proc_sched_set_task(struct task_struct *p)
{
	memset(&p->se.statistics, 0, sizeof(p->se.statistics));
}

int __init init_sched_debug_procfs(void)
{
	if (!proc_create("sched_debug", 0444, nullptr, &sched_debug_fops))
		return -ENOMEM;
	return 0;
}
device_initcall(init_sched_debug_procfs);

/* ---- /proc/sys/kernel/sched_domain: each CPU's domains and their tunables ---- */

namespace {

// The child table is filled in by register_sched_domain_sysctl; the empty last row ends the table.
struct ctl_table sd_ctl_dir[] = {
	{ .procname = "sched_domain", .mode = 0555 },
	{},
};

struct ctl_table sd_ctl_root[] = {
	{ .procname = "kernel", .mode = 0555, .child = sd_ctl_dir },
	{},
};

struct ctl_table_header *sd_sysctl_header;
// Limits for the index tunables. Table rows hold pointers to them, so they must be variables that
// outlive the tables.
int min_load_idx = 0;
int max_load_idx = 4;
constexpr int SD_NAME_MAX = 128;

// n must include the end row. The memory comes back zeroed, so a row left unfilled ends the table.
struct ctl_table *sd_alloc_ctl_entry(int n)
{
	return static_cast<struct ctl_table *>(kcalloc((size_t)n, sizeof(struct ctl_table), GFP_KERNEL));
}

/* Children first; directory rows (no handler) own their names. */
void sd_free_ctl_entry(struct ctl_table **tablep)
{
	// A mode of 0 marks the end, so every real row must have a non-zero mode or the rows after it
	// would leak.
	for (struct ctl_table *entry = *tablep; entry->mode; entry++) {
		if (entry->child)
			sd_free_ctl_entry(&entry->child);
		// Leaf rows have a handler and use string literals as names, which must not be passed to
		// kfree; set_dir_row makes its names with kstrdup.
		if (!entry->proc_handler)
			kfree(entry->procname);
	}
	kfree(*tablep);
	*tablep = nullptr;
}

// Stores the name and data pointers as given, without copying. data points into a live
// sched_domain, so a write through the file changes that domain at once, and the table must be
// gone before the domain is freed.
void set_table_entry(struct ctl_table *entry, const char *procname, void *data, int maxlen, umode_t mode,
		     proc_handler *handler, bool load_idx)
{
	entry->procname = procname;
	entry->data = data;
	entry->maxlen = maxlen;
	entry->mode = mode;
	entry->proc_handler = handler;
	// Only index rows get limits, which the minmax handler enforces: a write of 5 is refused.
	if (load_idx) {
		entry->extra1 = &min_load_idx;
		entry->extra2 = &max_load_idx;
	}
}

struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd)
{
	// Thirteen tunables and the end row. Adding a tunable means raising this number too.
	struct ctl_table *table = sd_alloc_ctl_entry(14);

	if (!table)
		return nullptr;
	// The size and handler of each row go together: sizeof(long) with the unsigned long handler,
	// sizeof(int) with the int handler. A mismatch would read or write the wrong number of bytes.
	set_table_entry(&table[0], "min_interval", &sd->min_interval, sizeof(long), 0644,
			proc_doulongvec_minmax, false);
	set_table_entry(&table[1], "max_interval", &sd->max_interval, sizeof(long), 0644,
			proc_doulongvec_minmax, false);
	set_table_entry(&table[2], "busy_idx", &sd->busy_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[3], "idle_idx", &sd->idle_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[4], "newidle_idx", &sd->newidle_idx, sizeof(int), 0644, proc_dointvec_minmax,
			true);
	set_table_entry(&table[5], "wake_idx", &sd->wake_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[6], "forkexec_idx", &sd->forkexec_idx, sizeof(int), 0644, proc_dointvec_minmax,
			true);
	set_table_entry(&table[7], "busy_factor", &sd->busy_factor, sizeof(int), 0644, proc_dointvec_minmax,
			false);
	set_table_entry(&table[8], "imbalance_pct", &sd->imbalance_pct, sizeof(int), 0644, proc_dointvec_minmax,
			false);
	set_table_entry(&table[9], "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), 0644,
			proc_dointvec_minmax, false);
	set_table_entry(&table[10], "flags", &sd->flags, sizeof(int), 0644, proc_dointvec_minmax, false);
	set_table_entry(&table[11], "max_newidle_lb_cost", &sd->max_newidle_lb_cost, sizeof(long), 0644,
			proc_doulongvec_minmax, false);
	set_table_entry(&table[12], "name", const_cast<char *>(sd->name ? sd->name : ""), SD_NAME_MAX, 0444, proc_dostring,
			false);
	/* table[13] ends the table. */
	return table;
}

/* A directory row named by a word and a number ("cpu0", "domain1") over its child table. */
void set_dir_row(struct ctl_table *entry, const char *word, int n, struct ctl_table *child)
{
	// Ample for the longest name: "domain" with an 11-character int and the terminator takes 18
	// bytes.
	char buf[32];

	snprintf(buf, sizeof(buf), "%s%d", word, n);
	// The copy belongs to the row and is freed by sd_free_ctl_entry, which knows it by the missing
	// handler. child may be null if its allocation failed, leaving a directory without entries.
	entry->procname = kstrdup(buf, GFP_KERNEL);
	entry->mode = 0555;
	entry->child = child;
}

struct ctl_table *sd_alloc_ctl_cpu_table(int cpu)
{
	struct sched_domain *sd;
	int domain_num = 0, i = 0;

	rcu_read_lock();
	// The domains are walked twice: once to size the table, once to fill it. A CPU with no domains
	// gets a table holding just the end row.
	for_each_domain(cpu, sd)
		domain_num++;
	struct ctl_table *table = sd_alloc_ctl_entry(domain_num + 1);
	if (table) {
		struct ctl_table *entry = table;
		for_each_domain(cpu, sd) {
			// Should the second walk meet more domains than were counted, this stops before the
			// end row is overwritten.
			if (i == domain_num)
				break;
			set_dir_row(entry, "domain", i, sd_alloc_ctl_domain_table(sd));
			entry++;
			i++;
		}
	}
	rcu_read_unlock();
	return table;
}

} // namespace

// Builds a tree of CPU directories, domain directories and tunables, then publishes it.
// unregister_sched_domain_sysctl must run before this is called again; the two warnings catch a
// table or registration left over.
void register_sched_domain_sysctl(void)
{
	int i, cpu_num = (int)num_possible_cpus();
	struct ctl_table *entry = sd_alloc_ctl_entry(cpu_num + 1);

	WARN_ON(sd_ctl_dir[0].child);
	sd_ctl_dir[0].child = entry;
	if (!entry)
		return;
	// Rows are packed, so a row's index need not be its CPU number: possible CPUs 0 and 2 fill
	// rows 0 and 1 as "cpu0" and "cpu2".
	for_each_possible_cpu(i) {
		set_dir_row(entry, "cpu", i, sd_alloc_ctl_cpu_table(i));
		entry++;
	}
	WARN_ON(sd_sysctl_header);
	sd_sysctl_header = register_sysctl_table(sd_ctl_root);
}

void unregister_sched_domain_sysctl(void)
{
	// The files are withdrawn first because their handlers use the rows and names freed below.
	// Clearing the header and the child pointer lets the next registration start afresh.
	unregister_sysctl_table(sd_sysctl_header);
	sd_sysctl_header = nullptr;
	if (sd_ctl_dir[0].child)
		sd_free_ctl_entry(&sd_ctl_dir[0].child);
}

int __init sched_init_debug(void)
{
	// With no parent given, the file appears at the top of debugfs. The result is not checked, so
	// boot goes on without the file if it cannot be created.
	debugfs_create_file("sched_features", 0644, nullptr, nullptr, &sched_feat_fops);
	return 0;
}
late_initcall(sched_init_debug);

} // extern "C"
