/*
 * The misc registry: single-node drivers on major 10, told apart by minor.
 * Registration makes a device of the class "misc" (whose node the device
 * model creates); opening the major's node looks the minor up and hands
 * the file to the driver. /proc/misc lists the registered devices, newest
 * first.
 */
#include <varno/lockdep.h>
#include <varno/miscdevice.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/export.h>

namespace {

constinit LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_mtx);

/* Dynamic minors in use: bit i stands for minor 63 - i. */
constexpr unsigned int DYNAMIC_MINORS = 64;
constinit u64 misc_minors;

constinit struct class_ *misc_class;

struct miscdevice *find_minor_locked(int minor)
{
	lockdep_assert_held(&misc_mtx);
	struct miscdevice *c;
	list_for_each_entry(c, &misc_list, list)
		if (c->minor == minor)
			return c;
	return nullptr;
}

void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_list_next(v, &misc_list, pos);
}

void misc_seq_stop(struct seq_file *seq, void *v)
{
	mutex_unlock(&misc_mtx);
}

int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry(static_cast<struct list_head *>(v), struct miscdevice, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

constinit const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

int misc_seq_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &misc_seq_ops);
}

constinit const struct file_operations misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_seq_open,
	.release = seq_release,
};

/* The device of minor with a reference on its operations' module, or null. */
const struct file_operations *find_fops_locked(int minor, struct miscdevice **found)
{
	lockdep_assert_held(&misc_mtx);
	struct miscdevice *c = find_minor_locked(minor);
	if (c && try_module_get(c->fops ? c->fops->owner : nullptr) && c->fops) {
		*found = c;
		return c->fops;
	}
	return nullptr;
}

int misc_open(struct inode *inode, struct file *file)
{
	int minor = (int)MINOR(inode->i_rdev);
	struct miscdevice *c = nullptr;

	MutexGuard guard(misc_mtx);
	const struct file_operations *new_fops = find_fops_locked(minor, &c);
	if (!new_fops) {
		mutex_unlock(&misc_mtx);
		request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		new_fops = find_fops_locked(minor, &c);
		if (!new_fops)
			return -ENODEV;
	}

	/* Drivers find their device in the file's private data. */
	file->private_data = c;
	module_put(file->f_op ? file->f_op->owner : nullptr);
	file->f_op = new_fops;
	if (file->f_op->open)
		return file->f_op->open(inode, file);
	return 0;
}

constinit const struct file_operations misc_fops = {
	.llseek = noop_llseek,
	.open = misc_open,
};

char *misc_devnode(struct device *dev, umode_t *mode)
{
	auto *c = static_cast<struct miscdevice *>(dev_get_drvdata(dev));

	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

} // namespace

int misc_register(struct miscdevice *misc)
{
	bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;

	INIT_LIST_HEAD(&misc->list);
	MutexGuard guard(misc_mtx);

	if (is_dynamic) {
		/*
		 * The lowest clear bit gives the highest free minor. A minor that
		 * a fixed registration already holds is passed over, so a dynamic
		 * device never shares a node with a fixed one.
		 */
		unsigned int i;
		for (i = 0; i < DYNAMIC_MINORS; i++)
			if (!(misc_minors & (1ULL << i)) && !find_minor_locked((int)(DYNAMIC_MINORS - 1 - i)))
				break;
		if (i >= DYNAMIC_MINORS)
			return -EBUSY;
		misc->minor = (int)(DYNAMIC_MINORS - 1 - i);
		misc_minors |= 1ULL << i;
	} else if (find_minor_locked(misc->minor)) {
		return -EBUSY;
	}

	dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
	misc->this_device = device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups,
						       "%s", misc->name);
	if (IS_ERR(misc->this_device)) {
		int err = (int)PTR_ERR(misc->this_device);
		if (is_dynamic) {
			misc_minors &= ~(1ULL << (DYNAMIC_MINORS - 1 - misc->minor));
			misc->minor = MISC_DYNAMIC_MINOR;
		}
		return err;
	}

	list_add(&misc->list, &misc_list);
	return 0;
}
EXPORT_SYMBOL(misc_register);

void misc_deregister(struct miscdevice *misc)
{
	if (WARN_ON(list_empty(&misc->list)))
		return;

	MutexGuard guard(misc_mtx);
	/* Left empty, so that a second deregistration is refused above. */
	list_del_init(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	if (misc->minor >= 0 && misc->minor < (int)DYNAMIC_MINORS)
		misc_minors &= ~(1ULL << (DYNAMIC_MINORS - 1 - misc->minor));
}
EXPORT_SYMBOL(misc_deregister);

namespace {

int __init misc_init(void)
{
	struct proc_dir_entry *ret = proc_create("misc", 0444, nullptr, &misc_proc_fops);
	misc_class = class_create(nullptr, "misc");
	int err = (int)PTR_ERR(misc_class);
	if (IS_ERR(misc_class))
		goto fail_remove;

	err = -EIO;
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops))
		goto fail_printk;
	misc_class->devnode = misc_devnode;
	return 0;

fail_printk:
	printk("unable to get major %d for misc devices\n", MISC_MAJOR);
	class_destroy(misc_class);
fail_remove:
	if (ret)
		remove_proc_entry("misc", nullptr);
	return err;
}

} // namespace
subsys_initcall(misc_init);
