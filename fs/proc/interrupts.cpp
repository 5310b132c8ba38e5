/*
 * /proc/interrupts: one position per interrupt number and one past the last
 * for the architecture's rows; the rows come from the interrupt layer.
 */
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqnr.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"

namespace {

void *int_seq_start(struct seq_file *f, loff_t *pos)
{
	return (*pos <= nr_irqs) ? pos : nullptr;
}

void *int_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
	(*pos)++;
	if (*pos > nr_irqs)
		return nullptr;
	return pos;
}

void int_seq_stop(struct seq_file *f, void *v)
{
}

constinit const struct seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

int interrupts_open(struct inode *inode, struct file *filp)
{
	return seq_open(filp, &int_seq_ops);
}

constinit const struct file_operations proc_interrupts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = interrupts_open,
	.release = seq_release,
};

} // namespace

extern "C" int __init proc_interrupts_init(void)
{
	proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
	return 0;
}
fs_initcall(proc_interrupts_init);
