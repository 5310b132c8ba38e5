/*
 * Execution domains: the personality word of a task, and the one domain
 * this system runs, as /proc/execdomains lists it.
 */
#include <varno/personality.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>

extern "C" int execdomains_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, "0-0\tVarno           \t[kernel]\n");
	return 0;
}

static int execdomains_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, execdomains_proc_show, nullptr);
}

static constinit const struct file_operations execdomains_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = execdomains_proc_open,
	.release = single_release,
};

static int __init proc_execdomains_init(void)
{
	proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
	return 0;
}
fs_initcall(proc_execdomains_init);

/* Reads the word, then stores persona unless it is 0xffffffff. */
SYSCALL_DEFINE1(personality, unsigned int, persona)
{
	unsigned int old = current->personality;

	if (persona != 0xffffffff)
		current->personality = persona;
	return old;
}
