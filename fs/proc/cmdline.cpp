/* /proc/cmdline: the boot command line as it was saved at start-up. */
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"

namespace {

int cmdline_proc_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%s\n", saved_command_line);
	return 0;
}

int cmdline_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, cmdline_proc_show, nullptr);
}

constinit const struct file_operations cmdline_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cmdline_proc_open,
	.release = single_release,
};

} // namespace

extern "C" int __init proc_cmdline_init(void)
{
	proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
	return 0;
}
fs_initcall(proc_cmdline_init);
