/*
 * The record of system sleeps: each sleep the time-keeper adds is counted by
 * its length's power of two of seconds, and debugfs's "sleep_time" lists the
 * non-empty ranges.
 */
#include <varno/types.h>
#include <varno/bitops.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/time64.h>
#include "timekeeping_internal.h"

#define NUM_BINS 32

constinit unsigned int sleep_time_bin[NUM_BINS];

static int tk_debug_show_sleep_time(struct seq_file *s, void *data)
{
	seq_puts(s, "      time (secs)        count\n");
	seq_puts(s, "------------------------------\n");
	for (unsigned int bin = 0; bin < NUM_BINS; bin++) {
		if (sleep_time_bin[bin] == 0)
			continue;
		seq_printf(s, "%10u - %-10u %4u\n", bin ? 1U << (bin - 1) : 0, 1U << bin, sleep_time_bin[bin]);
	}
	return 0;
}

static int tk_debug_sleep_time_open(struct inode *inode, struct file *file)
{
	return single_open(file, tk_debug_show_sleep_time, nullptr);
}

static constinit const struct file_operations tk_debug_sleep_time_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tk_debug_sleep_time_open,
	.release = single_release,
};

static int __init tk_debug_sleep_time_init(void)
{
	struct dentry *d = debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &tk_debug_sleep_time_fops);
	if (!d) {
		pr_err("Failed to create sleep_time debug file\n");
		return -ENOMEM;
	}
	return 0;
}
late_initcall(tk_debug_sleep_time_init);

/* Runs under the time-keeper's lock: only the deferred printer may be used. */
extern "C" void tk_debug_account_sleep_time(const struct timespec64 *t)
{
	unsigned int bin = (unsigned int)fls((u32)t->tv_sec);

	/* The last bin also takes every longer sleep. */
	if (bin >= NUM_BINS)
		bin = NUM_BINS - 1;
	sleep_time_bin[bin]++;
	printk_deferred(KERN_INFO "Suspended for %lld.%03lu seconds\n", (long long)t->tv_sec,
			(unsigned long)t->tv_nsec / NSEC_PER_MSEC);
}
