/* /proc/timer_list: the timer list report as a sequential file with its own iterator record. */
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/timer_list.h>

namespace {

int timer_list_open(struct inode *inode, struct file *filp)
{
	return seq_open_private(filp, &timer_list_sops, sizeof(struct timer_list_iter));
}

constinit const struct file_operations timer_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = timer_list_open,
	.release = seq_release_private,
};

} // namespace

extern "C" int __init init_timer_list_procfs(void)
{
	if (!proc_create_data("timer_list", 0444, nullptr, &timer_list_fops, nullptr))
		return -ENOMEM;
	return 0;
}
device_initcall(init_timer_list_procfs);
