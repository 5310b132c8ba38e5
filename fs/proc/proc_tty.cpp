/*
 * /proc/tty: the table of terminal drivers ("drivers"), the list of line
 * disciplines ("ldiscs") and one file per driver that asks for it under
 * "driver".
 */
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_ldisc.h>
#include <varno/cdev.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>

namespace {

/* /proc/tty/driver, the parent of the per-driver files; NULL until created. */
constinit struct proc_dir_entry *proc_tty_driver = nullptr;

// Prints one table line for num minors starting at from, which show_tty_driver() keeps within a
// single major. Whether a range or a lone minor appears depends on p->num, the driver's full size,
// not on num: four devices from major 4, minor 64 give "4 64-67".
void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));

	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == SYSTEM_TYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_TYPE_SYSCONS)
			seq_puts(m, ":console");
		else if (p->subtype == SYSTEM_TYPE_CONSOLE)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

// v points at the tty_drivers link inside a driver, not at the driver itself, hence list_entry().
// Runs with tty_mutex held since t_start().
int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry(static_cast<struct list_head *>(v), struct tty_driver,
					  tty_drivers);
	dev_t from = MKDEV(p->major, p->minor_start);
	// One past the last device number, so a driver with num 0 has from equal to to and prints no
	// line.
	dev_t to = from + p->num;

	// Tied to the first driver rather than to the start of the file: the fixed lines come once per
	// pass, and an empty driver list shows none of them.
	if (&p->tty_drivers == tty_drivers.next) {
		/* The fixed nodes come first. */
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/tty", "tty");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 0);
		seq_puts(m, "system:/dev/tty\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/console", "console");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 1);
		seq_puts(m, "system:console\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/ptmx", "ptmx");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 2);
		seq_puts(m, "system\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/vc/0", "vc/0");
		seq_printf(m, "%3d %7d ", TTY_MAJOR, 0);
		seq_puts(m, "system:vtmaster\n");
	}

	/* One line per major the range touches. */
	while (MAJOR(from) < MAJOR(to)) {
		// The next major's first number ends this piece. With 20 minor bits, ten devices from
		// minor 1048570 give 6 here and the other 4 after the loop.
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, static_cast<int>(next - from));
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, static_cast<int>(to - from));
	return 0;
}

// The mutex stays held through t_next() and show_tty_driver() until t_stop(). seq_file calls stop
// even when start returned null at the end of the list, which keeps lock and unlock paired.
void *t_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	return seq_list_next(v, &tty_drivers, pos);
}

void t_stop(struct seq_file *m, void *v)
{
	mutex_unlock(&tty_mutex);
}

constinit const struct seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

int tty_drivers_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &tty_drivers_op);
}

constinit const struct file_operations proc_tty_drivers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_drivers_open,
	.release = seq_release,
};

} // namespace

extern "C" {

// Does nothing for a driver without a name or file operations, for one that already has its entry,
// or while the parent directory does not exist. driver->ops must be set. The driver becomes the
// file's data, so it has to outlive the entry.
void proc_tty_register_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent;

	if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops || !proc_tty_driver)
		return;

	ent = proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
	driver->proc_entry = ent;
}

// Removal goes by name, so driver_name must still be the one used at registration. Clearing
// proc_entry makes a second call do nothing and lets the driver register again.
void proc_tty_unregister_driver(struct tty_driver *driver)
{
	if (!driver->proc_entry)
		return;
	remove_proc_entry(driver->driver_name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

void __init proc_tty_init(void)
{
	// Without this directory proc_tty_driver stays null, which turns later driver registrations
	// into no-ops.
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	/* Per-driver files may hold settings only root should see. */
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
	proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}

} // extern "C"
