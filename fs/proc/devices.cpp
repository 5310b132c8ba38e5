/*
 * /proc/devices: the registered character majors, then the block majors
 * under their own heading. Positions 0 to 254 are the character hash
 * slots, 255 to 509 the block ones.
 */
#include <varno/cdev.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"

namespace {

constexpr loff_t BLKDEV_SLOTS = 255;
constexpr loff_t DEVINFO_POSITIONS = CHRDEV_MAJOR_HASH_SIZE + BLKDEV_SLOTS;

int devinfo_show(struct seq_file *f, void *v)
{
	loff_t i = *static_cast<loff_t *>(v);

	if (i < CHRDEV_MAJOR_HASH_SIZE) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, i);
	} else {
		if (i == CHRDEV_MAJOR_HASH_SIZE)
			seq_puts(f, "\nBlock devices:\n");
		blkdev_show(f, i - CHRDEV_MAJOR_HASH_SIZE);
	}
	return 0;
}

void *devinfo_start(struct seq_file *f, loff_t *pos)
{
	return *pos < DEVINFO_POSITIONS ? pos : nullptr;
}

void *devinfo_next(struct seq_file *f, void *v, loff_t *pos)
{
	(*pos)++;
	return *pos < DEVINFO_POSITIONS ? pos : nullptr;
}

void devinfo_stop(struct seq_file *f, void *v)
{
}

constinit const struct seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

int devinfo_open(struct inode *inode, struct file *filp)
{
	return seq_open(filp, &devinfo_ops);
}

constinit const struct file_operations proc_devinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devinfo_open,
	.release = seq_release,
};

} // namespace

extern "C" int __init proc_devices_init(void)
{
	proc_create("devices", 0, nullptr, &proc_devinfo_operations);
	return 0;
}
fs_initcall(proc_devices_init);
