/* /proc/version: the system name, release and version of the reader's namespace in the banner. */
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"
#include <varno/utsname.h>

extern "C" const char varno_proc_banner[];

namespace {

int version_proc_show(struct seq_file *m, void *v)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	seq_printf(m, varno_proc_banner, utsname()->sysname, utsname()->release, utsname()->version);
#pragma GCC diagnostic pop
	return 0;
}

int version_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, version_proc_show, nullptr);
}

constinit const struct file_operations version_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = version_proc_open,
	.release = single_release,
};

} // namespace

extern "C" int __init proc_version_init(void)
{
	proc_create("version", 0, nullptr, &version_proc_fops);
	return 0;
}
fs_initcall(proc_version_init);
