/*
 * The interrupt layer as files: the rows of /proc/interrupts and the
 * /proc/irq tree (one directory per line with its affinity, hint, node and
 * spurious-detection files, and one empty directory per named action).
 */
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqnr.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/proc_fs.h>
#include <varno/profile.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <asm/irq.h>

#include "internals.h"

#define MAX_NAMELEN 128

/* Set by platforms whose firmware routes interrupts itself: user space may not change affinity. */
extern "C" {
constinit int no_irq_affinity = 0;
}

namespace {

constinit struct proc_dir_entry *root_irq_dir;
/* Serialises the creation of the line directories. */
constinit DEFINE_MUTEX(register_lock);

enum class MaskKind { Hex, List };

unsigned int irq_of(const struct file *file)
{
	return (unsigned int)(unsigned long)PDE_DATA(file_inode(file));
}

/* smp_affinity and smp_affinity_list: the pending mask while a move is pending. */
template <MaskKind kind> int show_irq_affinity(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_);
	if (!desc)
		return 0;
	const struct cpumask *mask = desc->irq_common_data.affinity;
	if (irqd_is_setaffinity_pending(&desc->irq_data))
		mask = desc->pending_mask;
	if (kind == MaskKind::Hex)
		seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(mask));
	else
		seq_printf(m, "%*pbl\n", (int)nr_cpu_ids, cpumask_bits(mask));
	return 0;
}

int irq_affinity_hint_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_);
	struct cpumask mask;

	cpumask_clear(&mask);
	if (desc) {
		RawSpinLockIrqSave guard(desc->lock);
		if (desc->affinity_hint)
			cpumask_copy(&mask, desc->affinity_hint);
	}
	seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&mask));
	return 0;
}

int irq_node_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_);
	seq_printf(m, "%d\n", desc ? (int)desc->irq_common_data.node : 0);
	return 0;
}

int irq_spurious_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_);
	if (!desc)
		return 0;
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
		   desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

ssize_t write_irq_affinity(MaskKind kind, struct file *file, const char __user *buffer, size_t count)
{
	unsigned int irq = irq_of(file);
	struct cpumask new_value;
	int err;

	if (!irq_can_set_affinity_usr(irq) || no_irq_affinity)
		return -EIO;
	cpumask_clear(&new_value);
	if (kind == MaskKind::List)
		err = cpumask_parselist_user(buffer, (int)count, &new_value);
	else
		err = cpumask_parse_user(buffer, (int)count, &new_value);
	if (err)
		return err;

	/* A mask without any online processor lets the kernel choose. */
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return irq_select_affinity_usr(irq, &new_value) ? -EINVAL : (ssize_t)count;
	err = irq_set_affinity(irq, &new_value);
	return err ? err : (ssize_t)count;
}

ssize_t irq_affinity_proc_write(struct file *file, const char __user *buffer, size_t count, loff_t *pos)
{
	return write_irq_affinity(MaskKind::Hex, file, buffer, count);
}

ssize_t irq_affinity_list_proc_write(struct file *file, const char __user *buffer, size_t count,
				     loff_t *pos)
{
	return write_irq_affinity(MaskKind::List, file, buffer, count);
}

int irq_affinity_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, show_irq_affinity<MaskKind::Hex>, PDE_DATA(inode));
}

int irq_affinity_list_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, show_irq_affinity<MaskKind::List>, PDE_DATA(inode));
}

int irq_affinity_hint_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_hint_proc_show, PDE_DATA(inode));
}

int irq_node_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_node_proc_show, PDE_DATA(inode));
}

int irq_spurious_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_spurious_proc_show, PDE_DATA(inode));
}

int default_affinity_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&irq_default_affinity));
	return 0;
}

ssize_t default_affinity_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	struct cpumask new_value;

	cpumask_clear(&new_value);
	int err = cpumask_parse_user(buffer, (int)count, &new_value);
	if (err)
		return err;
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return -EINVAL;
	/* Lines already set up keep their affinity. */
	cpumask_copy(&irq_default_affinity, &new_value);
	return (ssize_t)count;
}

int default_affinity_open(struct inode *inode, struct file *file)
{
	return single_open(file, default_affinity_show, PDE_DATA(inode));
}

constinit const struct file_operations irq_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = irq_affinity_proc_write,
	.open = irq_affinity_proc_open,
	.release = single_release,
};

constinit const struct file_operations irq_affinity_hint_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = irq_affinity_hint_proc_open,
	.release = single_release,
};

constinit const struct file_operations irq_affinity_list_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = irq_affinity_list_proc_write,
	.open = irq_affinity_list_proc_open,
	.release = single_release,
};

constinit const struct file_operations irq_node_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = irq_node_proc_open,
	.release = single_release,
};

constinit const struct file_operations irq_spurious_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = irq_spurious_proc_open,
	.release = single_release,
};

constinit const struct file_operations default_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = default_affinity_write,
	.open = default_affinity_open,
	.release = single_release,
};

/* True when another action on the line already carries new_action's name. */
bool name_unique(unsigned int irq, struct irqaction *new_action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	RawSpinLockIrqSave guard(desc->lock);

	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action != new_action && action->name && !strcmp(new_action->name, action->name))
			return false;
	}
	return true;
}

} // namespace

extern "C" {

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	char name[MAX_NAMELEN];
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->dir || action->dir || !action->name || !name_unique(irq, action))
		return;
	snprintf(name, MAX_NAMELEN, "%s", action->name);
	action->dir = proc_mkdir(name, desc->dir);
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	char name[MAX_NAMELEN];
	void *irqp = (void *)(unsigned long)irq;

	if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
		return;

	MutexGuard guard(register_lock);
	if (desc->dir)
		return;
	snprintf(name, MAX_NAMELEN, "%d", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		return;
	proc_create_data("smp_affinity", 0644, desc->dir, &irq_affinity_proc_fops, irqp);
	proc_create_data("affinity_hint", 0444, desc->dir, &irq_affinity_hint_proc_fops, irqp);
	proc_create_data("smp_affinity_list", 0644, desc->dir, &irq_affinity_list_proc_fops, irqp);
	proc_create_data("node", 0444, desc->dir, &irq_node_proc_fops, irqp);
	proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops, irqp);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	char name[MAX_NAMELEN];

	if (!root_irq_dir || !desc->dir)
		return;
	remove_proc_entry("smp_affinity", desc->dir);
	remove_proc_entry("affinity_hint", desc->dir);
	remove_proc_entry("smp_affinity_list", desc->dir);
	remove_proc_entry("node", desc->dir);
	remove_proc_entry("spurious", desc->dir);
	snprintf(name, MAX_NAMELEN, "%u", irq);
	remove_proc_entry(name, root_irq_dir);
	desc->dir = nullptr;
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
	proc_remove(action->dir);
	action->dir = nullptr;
}

void init_irq_proc(void)
{
	unsigned int irq;
	struct irq_desc *desc;

	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	proc_create("irq/default_smp_affinity", 0644, nullptr, &default_affinity_proc_fops);
	create_prof_cpu_mask();

	for_each_irq_desc(irq, desc) {
		if (!desc)
			continue;
		register_irq_proc(irq, desc);
		for (struct irqaction *action = desc->action; action; action = action->next)
			register_handler_proc(irq, action);
	}
}

/* Width of the number column, kept from the header for the later rows and the architecture's. */
static constinit int prec;

int show_interrupts(struct seq_file *p, void *v)
{
	int i = *(loff_t *)v, j;
	struct irqaction *action;
	struct irq_desc *desc;
	unsigned long flags;
	unsigned int any_count = 0;

	if (i > nr_irqs)
		return 0;
	if (i == nr_irqs)
		return arch_show_interrupts(p, prec);

	if (i == 0) {
		int x;
		for (prec = 3, x = 1000; prec < 10 && x <= nr_irqs; ++prec)
			x *= 10;
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(j)
			seq_printf(p, "CPU%-8d", j);
		seq_putc(p, '\n');
	}

	irq_lock_sparse();
	desc = irq_to_desc((unsigned int)i);
	if (!desc)
		goto outsparse;

	raw_spin_lock_irqsave(&desc->lock, flags);
	for_each_online_cpu(j)
		any_count |= kstat_irqs_cpu((unsigned int)i, j);
	action = desc->action;
	if ((!action || irq_desc_is_chained(desc)) && !any_count)
		goto out;

	seq_printf(p, "%*d: ", prec, i);
	for_each_online_cpu(j)
		seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, j));

	if (desc->irq_data.chip) {
		if (desc->irq_data.chip->irq_print_chip)
			desc->irq_data.chip->irq_print_chip(&desc->irq_data, p);
		else if (desc->irq_data.chip->name)
			seq_printf(p, " %8s", desc->irq_data.chip->name);
		else
			seq_printf(p, " %8s", "-");
	} else {
		seq_printf(p, " %8s", "None");
	}
	if (desc->irq_data.domain)
		seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
	if (desc->name)
		seq_printf(p, "-%-8s", desc->name);

	if (action) {
		/* The placeholder action of a chained line has no name: the formatter prints "(null)". */
		seq_printf(p, "  %s", action->name);
		while ((action = action->next) != nullptr)
			seq_printf(p, ", %s", action->name);
	}

	seq_putc(p, '\n');
out:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
outsparse:
	irq_unlock_sparse();
	return 0;
}

} // extern "C"
