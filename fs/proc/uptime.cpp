/* /proc/uptime: seconds since boot (suspended time included) and the processors' summed idle time. */
#include <varno/cpumask.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel_stat.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"
#include <varno/smp.h>
#include <varno/timekeeping.h>

namespace {

int uptime_proc_show(struct seq_file *m, void *v)
{
	struct timespec64 uptime;
	u64 idle_ticks = 0;
	int i;

	for_each_possible_cpu(i)
		idle_ticks += kcpustat_cpu(i).cpustat[CPUTIME_IDLE];

	get_monotonic_boottime64(&uptime);
	const u64 idle_nsec = idle_ticks * (u64)(NSEC_PER_SEC / HZ);
	const u64 idle_sec = idle_nsec / NSEC_PER_SEC;
	const u64 idle_rem = idle_nsec % NSEC_PER_SEC;
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
		   (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle_sec,
		   (unsigned long)(idle_rem / (NSEC_PER_SEC / 100)));
	return 0;
}

int uptime_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, uptime_proc_show, nullptr);
}

constinit const struct file_operations uptime_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = uptime_proc_open,
	.release = single_release,
};

} // namespace

extern "C" int __init proc_uptime_init(void)
{
	proc_create("uptime", 0, nullptr, &uptime_proc_fops);
	return 0;
}
fs_initcall(proc_uptime_init);
