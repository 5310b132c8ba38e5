/* /proc/softirqs: each softirq's count on every possible processor. */
#include <varno/cpumask.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel_stat.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"
#include <varno/smp.h>

namespace {

// Each heading is 11 characters wide, "CPU" plus eight, which equals the space and ten digits of a
// count, so the columns keep step. Both loops walk the possible processors in the same order; that
// is what ties a count to its heading.
int show_softirqs(struct seq_file *p, void *v)
{
	int i, j;

	seq_puts(p, "                    ");
	for_each_possible_cpu(i)
		seq_printf(p, "CPU%-8d", i);
	seq_putc(p, '\n');

	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		for_each_possible_cpu(j)
			seq_printf(p, " %10u", kstat_softirqs_cpu((unsigned int)i, j));
		seq_putc(p, '\n');
	}
	return 0;
}

// The whole table is one record, so single_open() suffices and the release must be
// single_release().
int softirqs_open(struct inode *inode, struct file *file)
{
	return single_open(file, show_softirqs, nullptr);
}

constinit const struct file_operations proc_softirqs_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = softirqs_open,
	.release = single_release,
};

} // namespace

extern "C" int __init proc_softirqs_init(void)
{
	proc_create("softirqs", 0, nullptr, &proc_softirqs_operations);
	return 0;
}
fs_initcall(proc_softirqs_init);
