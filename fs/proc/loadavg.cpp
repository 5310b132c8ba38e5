/* /proc/loadavg: the three load averages, runnable and total threads, the last process number. */
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/sched/loadavg.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include "sysfiles.h"

namespace {

int loadavg_proc_show(struct seq_file *m, void *v)
{
	unsigned long avnrun[3];

	/* Rounded to the nearest hundredth: FIXED_1 / 200 is half of one. */
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
		   LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
		   (long)nr_running(), nr_threads, task_active_pid_ns(current)->last_pid);
	return 0;
}

int loadavg_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, loadavg_proc_show, nullptr);
}

constinit const struct file_operations loadavg_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = loadavg_proc_open,
	.release = single_release,
};

} // namespace

extern "C" int __init proc_loadavg_init(void)
{
	proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
	return 0;
}
fs_initcall(proc_loadavg_init);
