/* /proc/cpuinfo: the architecture's record walk over the online processors. */
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"
#include <asm/processor.h>

namespace {

int cpuinfo_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &cpuinfo_op);
}

constinit const struct file_operations proc_cpuinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuinfo_open,
	.release = seq_release,
};

} // namespace

extern "C" int __init proc_cpuinfo_init(void)
{
	proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
	return 0;
}
fs_initcall(proc_cpuinfo_init);
