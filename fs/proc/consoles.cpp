/*
 * /proc/consoles: the registered consoles with their abilities and flags.
 * One read holds the console lock from start to stop, so the listing is
 * consistent.
 */
#include <varno/console.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/tty_driver.h>
#include "sysfiles.h"

namespace {

struct con_flag {
	short flag;
	char name;
};

constexpr con_flag con_flags[] = {
	{ CONSOLE_ENABLED, 'E' },  { CONSOLE_IS_DEVICE, 'C' }, { CONSOLE_BOOT, 'B' },
	{ CONSOLE_REPLAY, 'p' },   { CONSOLE_BRAILLE, 'b' },   { CONSOLE_ANYTIME, 'a' },
};

int show_console_dev(struct seq_file *m, void *v)
{
	auto *con = static_cast<struct console *>(v);
	char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
	unsigned int a;

	for (a = 0; a < sizeof(con_flags) / sizeof(con_flags[0]); a++)
		flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
	flags[a] = 0;

	/* The terminal line the console's device method names, if any. */
	dev_t dev = 0;
	if (con->device) {
		int index = con->index;
		struct tty_driver *driver = con->device(con, &index);
		if (driver)
			dev = MKDEV(driver->major, driver->minor_start) + index;
	}

	seq_setwidth(m, 21 - 1);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-',
		   con->unblank ? 'U' : '-', flags);
	if (dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
	seq_putc(m, '\n');
	return 0;
}

void *c_start(struct seq_file *m, loff_t *pos)
{
	struct console *con;
	loff_t off = 0;

	console_lock();
	for_each_console(con)
		if (off++ == *pos)
			break;
	return con;
}

void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return static_cast<struct console *>(v)->next;
}

void c_stop(struct seq_file *m, void *v)
{
	console_unlock();
}

constinit const struct seq_operations consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

int consoles_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &consoles_op);
}

constinit const struct file_operations proc_consoles_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = consoles_open,
	.release = seq_release,
};

} // namespace

extern "C" int __init proc_consoles_init(void)
{
	proc_create("consoles", 0, nullptr, &proc_consoles_operations);
	return 0;
}
fs_initcall(proc_consoles_init);
