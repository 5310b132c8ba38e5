/*
 * /proc/stat: processor times, interrupt and softirq counts, context
 * switches, boot time and process counts. Times are kept in ticks and shown
 * in hundredths of a second.
 */
#include <varno/cpumask.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqnr.h>
#include <varno/irqdesc.h>
#include <varno/kernel_stat.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include "sysfiles.h"
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/tick.h>
#include <varno/timekeeping.h>
#include <asm/irq.h>

namespace {

/* Ticks of 4 ms to hundredths of a second. */
constexpr u64 cputime64_to_clock_t(u64 v)
{
	// Goes through nanoseconds: with 4 ms ticks, 250 ticks are 250 * 4000000 / 10000000 = 100
	// hundredths. Multiplying before dividing keeps the fraction, so 3 ticks give 1 and not 0.
	return v * (1000000000ULL / HZ) / (1000000000ULL / USER_HZ);
}
static_assert(cputime64_to_clock_t(250) == 100);

u64 usecs_to_ticks(u64 us)
{
	return nsecs_to_cputime(us * NSEC_PER_USEC);
}

} // namespace

extern "C" {

// Idle time in ticks, like the other cpustat values, although the tickless accounting delivers
// microseconds. The all-ones start value doubles as that accounting's "not available" answer, so
// one test covers both cases.
u64 get_idle_time(int cpu)
{
	u64 idle_usecs = -1ULL;

	if (cpu_online((unsigned int)cpu))
		idle_usecs = get_cpu_idle_time_us(cpu, nullptr);
	/* Offline, or the tickless accounting is not active: the tick's own count. */
	if (idle_usecs == -1ULL)
		return kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE];
	return usecs_to_ticks(idle_usecs);
}

// Same scheme as get_idle_time(), for time spent idle with I/O outstanding.
u64 get_iowait_time(int cpu)
{
	u64 iowait_usecs = -1ULL;

	if (cpu_online((unsigned int)cpu))
		iowait_usecs = get_cpu_iowait_time_us(cpu, nullptr);
	if (iowait_usecs == -1ULL)
		return kcpustat_cpu(cpu).cpustat[CPUTIME_IOWAIT];
	return usecs_to_ticks(iowait_usecs);
}

} // extern "C"

namespace {

/* The ten columns in their printed order. */
struct cpu_times {
	// cpu_times_of() fills these by position, so its initializer list must follow this order.
	u64 user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice;
};

// Idle and iowait come from the helpers above because the plain counters can lag on a tickless
// processor; the other columns are read straight from cpustat.
cpu_times cpu_times_of(int cpu)
{
	const u64 *s = kcpustat_cpu(cpu).cpustat;
	return { s[CPUTIME_USER],  s[CPUTIME_NICE],  s[CPUTIME_SYSTEM], get_idle_time(cpu),
		 get_iowait_time(cpu), s[CPUTIME_IRQ], s[CPUTIME_SOFTIRQ], s[CPUTIME_STEAL],
		 s[CPUTIME_GUEST], s[CPUTIME_GUEST_NICE] };
}

// first_delim is printed in front of the first number and may carry the line's label, as "cpu  "
// does. The conversion happens here, at the last moment, so sums are built from ticks and lose
// nothing to rounding per processor.
void put_times(struct seq_file *p, const char *first_delim, const cpu_times &t)
{
	seq_put_decimal_ull(p, first_delim, cputime64_to_clock_t(t.user));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.nice));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.system));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.idle));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.iowait));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.irq));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.softirq));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.steal));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.guest));
	seq_put_decimal_ull(p, " ", cputime64_to_clock_t(t.guest_nice));
	seq_putc(p, '\n');
}

// Builds the file in one pass: totals first, then the lines. The total line covers the possible
// processors, so time spent on one that is now offline stays in it, while single lines appear only
// for online ones. The total may therefore exceed the sum of the lines shown.
int show_stat(struct seq_file *p, void *v)
{
	cpu_times sum = {};
	u64 sum_irq = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	struct timespec64 boottime;
	int i, j;

	getboottime64(&boottime);

	for_each_possible_cpu(i) {
		const cpu_times t = cpu_times_of(i);
		sum.user += t.user;
		sum.nice += t.nice;
		sum.system += t.system;
		sum.idle += t.idle;
		sum.iowait += t.iowait;
		sum.irq += t.irq;
		sum.softirq += t.softirq;
		sum.steal += t.steal;
		sum.guest += t.guest;
		sum.guest_nice += t.guest_nice;
		// The interrupt total joins three sources: the numbered interrupts and the architecture's
		// own per processor, and the architecture's global count added after the loop.
		sum_irq += kstat_cpu_irqs_sum((unsigned int)i);
		sum_irq += arch_irq_stat_cpu((unsigned int)i);
		for (j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs_cpu((unsigned int)j, i);
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	sum_irq += arch_irq_stat();

	put_times(p, "cpu  ", sum);
	for_each_online_cpu(i) {
		seq_printf(p, "cpu%d", i);
		// Read afresh, so a line can be slightly ahead of the total printed above it.
		put_times(p, " ", cpu_times_of(i));
	}

	seq_put_decimal_ull(p, "intr ", sum_irq);
	unsigned int irq;
	for_each_irq_nr(irq)
		seq_put_decimal_ull(p, " ", kstat_irqs_usr(irq));

	// Starts with a newline because the interrupt line above is still open.
	seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks, nr_running(),
		   nr_iowait());

	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

int stat_open(struct inode *inode, struct file *file)
{
	// An estimate for the buffer: 4 processors and 256 interrupts give 1024 + 512 + 512 = 2048
	// bytes. If it is too small, seq_file retries with a larger buffer, at the price of running
	// show_stat() again.
	size_t size = 1024 + 128 * num_online_cpus();

	/* Two bytes per interrupt count at the least: the usual read needs no buffer doubling. */
	size += 2 * (size_t)nr_irqs;
	return single_open_size(file, show_stat, nullptr, size);
}

constinit const struct file_operations proc_stat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = single_release,
};

} // namespace

extern "C" int __init proc_stat_init(void)
{
	proc_create("stat", 0, nullptr, &proc_stat_operations);
	return 0;
}
fs_initcall(proc_stat_init);
