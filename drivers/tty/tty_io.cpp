/*
 * The terminal core: terminal objects and their lifetime, the driver
 * registry with its device nodes, /dev/tty and /dev/console, opening,
 * closing and hanging up lines, the secure-attention kill, and the file
 * operations every terminal node shares.
 *
 * A tty is created by the first open of its line and carries one reference
 * for the driver's table; the final close empties the slot and drops it.
 * Whoever drops the last reference queues release_one_tty, which frees the
 * memory on the system work queue, never in the caller's context.
 */
#include <varno/lockdep.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/tty_flip.h>
#include <varno/termios.h>
#include <varno/cdev.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/fcntl.h>
#include <varno/poll.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/pid.h>
#include <varno/timer.h>
#include <varno/delay.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/lock_guard.h>
#include <varno/proc_fs.h>
#include <varno/sysfs.h>
#include <varno/rw.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/termios.h>
#include <varno/tty_audit.h>
#include <varno/vt_kern.h>
#include "tty_internal.h"

/* ---------------------------------------------------------------------------
 * Globals
 * ------------------------------------------------------------------------- */

extern "C" {

// Input CR becomes NL, output NL becomes CR NL, characters are 8 bits and input is line-edited
// with echo. The two speed numbers must agree with B38400. As the input speed field of c_cflag is
// 0, tty_termios_input_baud_rate falls back to the output code, so both directions read as 38400.
constinit const struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = 0,
	.c_cc = { 3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0 },
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

// Registered drivers, linked through their tty_drivers member. Entries are added, removed and
// looked up under tty_mutex.
constinit LIST_HEAD(tty_drivers);
// Guards the driver list and the drivers' line tables. An open holds it from the lookup through
// tty_init_dev, so two first opens of one line cannot both create a tty. tty_init_dev takes the
// new tty's lock inside it, so it must not be taken while a tty lock is held.
DEFINE_MUTEX(tty_mutex);
// NULL until tty_class_init has run, and again if creating the class fails. tty_get_device tests
// for this, so a tty made before the class exists simply has no device.
constinit struct class_ *tty_class = nullptr;

} // extern "C"

namespace {

/* The console redirect (TIOCCONS): at most one file, under redirect_lock. */
DEFINE_SPINLOCK(redirect_lock);
// While set, it owns the file reference that tioccons took with get_file. Whoever clears it takes
// that reference over and calls fput after leaving redirect_lock.
constinit struct file *redirect = nullptr;

/* /dev/tty and /dev/console. */
constinit struct cdev tty_cdev;
constinit struct cdev console_cdev;
// NULL until tty_init has created the console device, and also when that creation fails, so users
// need only a null test and no IS_ERR.
constinit struct device *consdev = nullptr;

} // namespace

/* ---------------------------------------------------------------------------
 * Names, numbers and consistency checks
 * ------------------------------------------------------------------------- */

extern "C" ssize_t tty_line_name(struct tty_driver *driver, int index, char *p)
{
	// Such a driver has exactly one line, which __tty_alloc_driver enforces, so the bare name is
	// unambiguous.
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		return sprintf(p, "%s", driver->name);
	// name_base shifts the printed number only, never the index: with base 1, index 0 prints as 1.
	// The caller's buffer must hold the name, the digits and the terminator.
	return sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

extern "C" const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

// Empty for a NULL tty or one without a driver, so the tty_msg macros can be used whatever the
// state of the tty.
extern "C" const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

// The index is added to the packed device number, so a line's minor is minor_start + index: start
// 64 and index 3 give minor 67. get_tty_driver does the reverse.
extern "C" dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

// The file must carry a record from tty_alloc_file. Between that call and tty_add_file the result
// is NULL, and after tty_free_file there is no record left to read.
extern "C" struct tty_struct *file_tty(struct file *file)
{
	return static_cast<struct tty_file_private *>(file->private_data)->tty;
}

// Returns 1 when the file operation must give up. The magic is set in alloc_tty_struct, zeroed by
// release_one_tty and changed once more just before the memory is freed, so a tty at the end of
// its life is noticed here. The inode supplies the numbers for the message because the tty cannot
// be relied on.
extern "C" int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev), routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		pr_warn("(%d:%d): %s: bad magic number\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev),
			routine);
		return 1;
	}
	return 0;
}

// A diagnostic: it compares tty->count with the files on the list and warns, but corrects nothing.
// Returns 0 when they agree, otherwise the number it counted. The tty lock keeps the count still
// meanwhile.
extern "C" int check_tty_count(struct tty_struct *tty, const char *routine)
{
	int count = 0;
	struct list_head *p;

	{
		SpinLock guard(tty->files_lock);
		list_for_each(p, &tty->tty_files)
			count++;
	}
	// An open pty master holds one count on its slave without having a file on the slave's list;
	// tty_release of the master takes it back. With two slave files and the master open, the list
	// gives 2 and the count is 3.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE &&
	    tty->link && tty->link->count)
		count++;
	if (tty->count != count) {
		tty_warn(tty, "%s: tty->count(%d) != #fd's(%d)\n", routine, tty->count, count);
		return count;
	}
	return 0;
}

/* ---------------------------------------------------------------------------
 * File records
 * ------------------------------------------------------------------------- */

extern "C" int tty_alloc_file(struct file *file)
{
	// Allocated before any tty is looked up, so running out of memory leaves nothing to undo, and
	// tty_add_file, which fills the record in later, cannot fail.
	auto *priv = static_cast<struct tty_file_private *>(kmalloc(sizeof(struct tty_file_private),
								     GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->tty = nullptr;
	priv->file = nullptr;
	INIT_LIST_HEAD(&priv->list);
	file->private_data = priv;
	return 0;
}

extern "C" void tty_add_file(struct tty_struct *tty, struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);

	priv->tty = tty;
	priv->file = file;
	// Both fields are set before the record is linked, because __tty_hangup walks the list under
	// this lock and uses priv->file of whatever it finds.
	SpinLock guard(tty->files_lock);
	list_add(&priv->list, &tty->tty_files);
}

// For a record that is on no tty's list: tty_open calls it when no tty was obtained, and
// tty_del_file unlinks the record first. A record still linked would leave the list pointing at
// freed memory.
extern "C" void tty_free_file(struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);

	file->private_data = nullptr;
	kfree(priv);
}

/* Unlinks the file's record from its tty and frees it. */
static void tty_del_file(struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);
	struct tty_struct *tty = priv->tty;

	{
		SpinLock guard(tty->files_lock);
		list_del(&priv->list);
	}
	tty_free_file(file);
}

/* ---------------------------------------------------------------------------
 * Object life
 * ------------------------------------------------------------------------- */

static int dev_match_devt(struct device *dev, const void *data)
{
	return dev->devt == *static_cast<const dev_t *>(data);
}

/* The class device of the line, with a reference, or NULL. */
static struct device *tty_get_device(struct tty_struct *tty)
{
	dev_t devt = tty_devnum(tty);

	if (!tty_class)
		return nullptr;
	// The reference found here is kept in tty->dev and dropped by free_tty_struct.
	return class_find_device(tty_class, nullptr, &devt, dev_match_devt);
}

static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

// Builds a tty that nobody can find yet: no table slot, a count of 0, and no reference on the
// driver or its module. Fields not set here rely on the zeroed memory. Until install has succeeded
// the tty is undone with free_tty_struct, afterwards through release_tty.
extern "C" struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
	if (!tty)
		return nullptr;

	// Starts at one. This is the reference for the driver's table, which release_tty drops.
	kref_init(&tty->kref);
	tty->magic = TTY_MAGIC;
	init_ldsem(&tty->ldisc_sem);
	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_ldisc_init(tty);
	tty->session = nullptr;
	tty->pgrp = nullptr;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	spin_lock_init(&tty->files_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);
	tty_line_name(driver, idx, tty->name);
	tty->dev = tty_get_device(tty);
	return tty;
}

// Frees the tty's own memory, discipline and device reference only. The driver, module and pid
// references are the business of release_one_tty, which calls this last; tty_init_dev calls it
// directly when install failed and those references were not passed to the tty.
extern "C" void free_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
	if (tty->dev)
		put_device(tty->dev);
	kfree(tty->write_buf);
	tty->magic = static_cast<int>(TTY_MAGIC_FREED);
	kfree(tty);
}

/* The release work: runs once no file, process or port holds the tty. */
static void release_one_tty(struct work_struct *work)
{
	// The item is hangup_work, bound to this function by queue_release_one_tty.
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;
	// Read now because tty_driver_kref_put may free the driver. The module reference taken in
	// tty_init_dev goes after the driver's, since the cleanup method called below belongs to the
	// driver.
	struct module *owner = driver->owner;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);

	tty->magic = 0;
	tty_driver_kref_put(driver);
	module_put(owner);

	{
		SpinLock guard(tty->files_lock);
		list_del_init(&tty->tty_files);
	}

	put_pid(tty->pgrp);
	put_pid(tty->session);
	free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

	/*
	 * No hangup is queued: a queued one holds a reference. This may run
	 * at the end of the hangup work itself, which no longer uses the item.
	 */
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

extern "C" void tty_kref_put(struct tty_struct *tty)
{
	// NULL is allowed; release_tty passes tty->link untested. After this call the caller must not
	// touch the tty unless it holds another reference.
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

extern "C" void tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	// With TTY_DRIVER_RESET_TERMIOS each new tty starts from the driver's defaults, and
	// release_tty saves nothing for it. Otherwise the settings saved at the line's last release
	// are used, if there are any.
	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
		tty->termios = tty->driver->init_termios;
	} else {
		tp = tty->driver->termios ? tty->driver->termios[idx] : nullptr;
		if (tp) {
			tty->termios = *tp;
			// The saved discipline number is not carried over: a line last used with another
			// discipline comes back with the driver's default one.
			tty->termios.c_line = tty->driver->init_termios.c_line;
		} else {
			tty->termios = tty->driver->init_termios;
		}
	}
	// Brings the speed numbers in line with the codes in c_cflag. For B38400 with an empty input
	// field both become 38400; for BOTHER the functions return the stored number, which therefore
	// stays as it is.
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

// The install step for drivers without one of their own. The count of 1 it sets is that of the
// open in progress, so tty_reopen must not be called for a tty just created. The driver reference
// is returned by release_one_tty. Storing the tty in the table makes it visible to later lookups.
extern "C" int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

/* ---------------------------------------------------------------------------
 * Drivers
 * ------------------------------------------------------------------------- */

extern "C" struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner,
						 unsigned long flags)
{
	struct tty_driver *driver;
	// A driver with TTY_DRIVER_DYNAMIC_ALLOC has a single cdev that covers its whole range, added
	// by tty_register_driver. Others get one slot per line, filled as each line's device is
	// registered.
	unsigned int cdevs = 1;

	// Several lines without numbers would all have the same name. Failures are reported as error
	// pointers, never as NULL.
	if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
		return static_cast<struct tty_driver *>(ERR_PTR(-EINVAL));

	driver = static_cast<struct tty_driver *>(kzalloc(sizeof(*driver), GFP_KERNEL));
	if (!driver)
		return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));

	kref_init(&driver->kref);
	driver->magic = TTY_DRIVER_MAGIC;
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);

	// With TTY_DRIVER_DEVPTS_MEM both tables stay NULL. Such a driver must bring its own install,
	// lookup and remove methods, as tty_standard_install and the default lookup index ttys
	// directly.
	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = static_cast<struct tty_struct **>(
			kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL));
		driver->termios = static_cast<struct ktermios **>(
			kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL));
		if (!driver->ttys || !driver->termios)
			goto err_free_all;
	}

	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = static_cast<struct tty_port **>(
			kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL));
		if (!driver->ports)
			goto err_free_all;
		cdevs = lines;
	}

	driver->cdevs = static_cast<struct cdev **>(kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL));
	if (!driver->cdevs)
		goto err_free_all;

	return driver;

// Tables not yet allocated are still NULL from kzalloc and kfree ignores NULL, so one label serves
// all the failures.
err_free_all:
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver->cdevs);
	kfree(driver);
	return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
}

static void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);

	// The flag is the last thing tty_register_driver sets. A driver that was never registered, or
	// whose registration failed and undid its own steps, has only memory to free here.
	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				// The settings release_tty saved for the next open of this line.
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		proc_tty_unregister_driver(driver);
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

extern "C" void tty_driver_kref_put(struct tty_driver *driver)
{
	kref_put(&driver->kref, destruct_tty_driver);
}

extern "C" void put_tty_driver(struct tty_driver *driver)
{
	tty_driver_kref_put(driver);
}

// Must come before the first open: alloc_tty_struct copies the pointer into each tty, so a later
// change reaches only ttys created after it.
extern "C" void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
	driver->ops = op;
}

// Creates one cdev that covers count lines from dev on and stores it in slot index. It is used as
// slot i with one line, or as slot 0 with the driver's whole range.
extern "C" int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	int err;

	driver->cdevs[index] = cdev_alloc();
	if (!driver->cdevs[index])
		return -ENOMEM;
	driver->cdevs[index]->ops = &tty_fops;
	driver->cdevs[index]->owner = driver->owner;
	err = cdev_add(driver->cdevs[index], dev, count);
	if (err) {
		// The cdev never went live, so its reference is dropped instead of calling cdev_del. The
		// cleared slot tells tty_unregister_device that there is nothing to remove.
		kobject_put(&driver->cdevs[index]->kobj);
		driver->cdevs[index] = nullptr;
	}
	return err;
}

static void tty_device_create_release(struct device *dev)
{
	pr_debug("releasing...\n");
	kfree(dev);
}

extern "C" struct device *tty_register_device(struct tty_driver *driver, unsigned index,
					      struct device *device)
{
	return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

extern "C" struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index,
						   struct device *device, void *drvdata,
						   const struct attribute_group **attr_grp)
{
	char name[64];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
	struct device *dev;
	// Remembers whether this call added a cdev, so that the error path removes only its own and
	// leaves the shared one of a TTY_DRIVER_DYNAMIC_ALLOC driver alone.
	bool cdev = false;
	int retval;

	if (index >= driver->num) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
		return static_cast<struct device *>(ERR_PTR(-EINVAL));
	}

	tty_line_name(driver, index, name);

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		retval = tty_cdev_add(driver, devt, index, 1);
		if (retval)
			return static_cast<struct device *>(ERR_PTR(retval));
		cdev = true;
	}

	dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev) {
		retval = -ENOMEM;
		goto err_del_cdev;
	}

	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = tty_class;
	dev->parent = device;
	// From device_initialize on the device is reference counted: a failure has to go through
	// put_device, which ends in this release function, and not through a plain kfree.
	dev->release = tty_device_create_release;
	dev_set_name(dev, "%s", name);
	dev->groups = attr_grp;
	dev_set_drvdata(dev, drvdata);

	retval = device_add(dev);
	if (retval)
		goto err_put;
	return dev;

err_put:
	put_device(dev);
err_del_cdev:
	if (cdev) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
	return static_cast<struct device *>(ERR_PTR(retval));
}

// The device is found again by its number, which must be computed exactly as at registration. The
// slot test covers lines whose cdev was never added or is already gone.
extern "C" void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
	device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

// Makes the driver reachable step by step: number range, shared cdev, driver list, line devices,
// proc entry. A failure undoes the finished steps in reverse order and returns the negative error;
// the caller's driver reference is untouched either way.
extern "C" int tty_register_driver(struct tty_driver *driver)
{
	int error;
	unsigned int i;
	dev_t dev;
	struct device *d;

	// A major of 0 asks for a free range. The numbers obtained are written back because
	// tty_devnum, get_tty_driver and the device registration all compute from them.
	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		goto err;

	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	{
		// The driver is listed before its nodes appear: opening a node looks the driver up in this
		// list and would otherwise fail with -ENODEV.
		MutexGuard guard(tty_mutex);
		list_add(&driver->tty_drivers, &tty_drivers);
	}

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = static_cast<int>(PTR_ERR(d));
				goto err_unreg_devs;
			}
		}
	}
	proc_tty_register_driver(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;

err_unreg_devs:
	while (i-- > 0)
		tty_unregister_device(driver, i);
	{
		MutexGuard guard(tty_mutex);
		list_del(&driver->tty_drivers);
	}
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
err:
	return error;
}

// Frees the number range and takes the driver off the list, so no new open finds it. Nodes and
// tables stay until the last driver reference goes and destruct_tty_driver removes them; the
// caller still has to drop its own reference.
extern "C" int tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	MutexGuard guard(tty_mutex);
	list_del(&driver->tty_drivers);
	return 0;
}

/*
 * The driver whose number range holds device, with a reference, and the
 * line's index; NULL when none. Caller holds tty_mutex.
 */
static struct tty_driver *get_tty_driver(dev_t device, int *index)
{
	struct tty_driver *p;

	lockdep_assert_held(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		dev_t base = MKDEV(p->major, p->minor_start);
		// The range excludes its end: a base minor of 64 with 4 lines matches 64 to 67, which
		// gives indexes 0 to 3.
		if (device < base || device >= base + p->num)
			continue;
		*index = static_cast<int>(device - base);
		return tty_driver_kref_get(p);
	}
	return nullptr;
}

// Hands out a copy whose entries the caller may change. Terminal files are recognised by single
// entries, though: __tty_hangup looks at write and this_tty at read, so a copy that replaces one
// of these is passed over there.
extern "C" void tty_default_fops(struct file_operations *fops)
{
	*fops = tty_fops;
}

/* ---------------------------------------------------------------------------
 * Open
 * ------------------------------------------------------------------------- */

extern "C" int tty_hung_up_p(struct file *filp)
{
	// __tty_hangup marks a file as hung up by switching its operations table, so the table's
	// address is the test. A NULL file counts as not hung up.
	return filp && filp->f_op == &hung_up_tty_fops;
}

/* An existing line opened again. Called with the tty lock held. */
static int tty_reopen(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	int retval;

	if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
		return -EIO;
	// A count of 0 means that the last close is under way and the slot is not yet empty. On
	// -EAGAIN tty_open gives up the CPU and starts over, until the line can be created afresh.
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;

	// Counted before the wait for the discipline lock; both failure paths below take the count
	// back.
	tty->count++;
	// The usual case ends here. A line left without a discipline, as by a hangup, needs a new one;
	// the test is repeated under the discipline lock because the state may have changed during the
	// wait.
	if (tty->ldisc)
		return 0;

	retval = tty_ldisc_lock(tty, TTY_LDISC_CHANGE_TIMEOUT);
	if (retval) {
		tty->count--;
		return retval;
	}
	if (!tty->ldisc)
		retval = tty_ldisc_reinit(tty, tty->termios.c_line);
	tty_ldisc_unlock(tty);
	if (retval)
		tty->count--;
	return retval;
}

// Takes a line out of service with tty_mutex held: driver shutdown, settings saved, slot emptied,
// input work stopped, then the references on the tty and its pair partner dropped. tty_init_dev
// also uses it when a step after install fails. The caller must not use the tty afterwards.
extern "C" void release_tty(struct tty_struct *tty, int idx)
{
	/* This should always be true, but check for the sake of the table. */
	WARN_ON(tty->index != idx);
	lockdep_assert_held(&tty_mutex);

	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);

	/* Save the settings for the next open of the line. */
	if (!(tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) && tty->driver->termios) {
		struct ktermios *tp = tty->driver->termios[idx];
		if (!tp) {
			tp = static_cast<struct ktermios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
			tty->driver->termios[idx] = tp;
		}
		// Failing to get memory for the saved settings is harmless: the entry stays NULL and the
		// next open starts from the driver's defaults.
		if (tp)
			*tp = tty->termios;
	}

	if (tty->ops->remove)
		tty->ops->remove(tty->driver, tty);
	else if (tty->driver->ttys)
		tty->driver->ttys[idx] = nullptr;

	// itty is cleared before the cancel. flush_to_ldisc returns at once when it finds none, so a
	// run queued later does nothing, while the cancel waits for one already running. In the
	// opposite order a new run could still pick up the tty.
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link && tty->link->port)
		tty_buffer_cancel_work(tty->link->port);

	// One final close releases both halves of a pair, so the partner's table reference goes as
	// well; for a line without a partner this is NULL.
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

// Creates the tty for a line's first open; the caller holds tty_mutex. The result is locked and
// counted once, or an error pointer. If install fails, the memory and the module reference are
// given back directly. After install everything goes through release_tty, whose release work also
// returns the module and driver references.
extern "C" struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	if (!try_module_get(driver->owner))
		return static_cast<struct tty_struct *>(ERR_PTR(-ENODEV));

	tty = alloc_tty_struct(driver, idx);
	if (!tty) {
		retval = -ENOMEM;
		goto err_module_put;
	}

	// Locked before install can put the tty into the table, so another opener that finds it has to
	// wait until it is fully set up.
	tty_lock(tty);
	retval = driver->ops->install ? driver->ops->install(driver, tty)
				      : tty_standard_install(driver, tty);
	if (retval < 0)
		goto err_free_tty;

	// A port set by the install method wins; the driver's port table only fills the gap.
	if (!tty->port && driver->ports)
		tty->port = driver->ports[idx];
	if (!tty->port)
		pr_warn_ratelimited("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
				    "tty_init_dev", driver->name);

	retval = tty_ldisc_lock(tty, TTY_LDISC_CHANGE_TIMEOUT);
	if (retval)
		goto err_release_unlocked;
	// From here on flush_to_ldisc sees this tty as the receiver of the port's input.
	if (tty->port)
		tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release_tty;
	tty_ldisc_unlock(tty);
	/* The tty is returned locked. */
	return tty;

err_free_tty:
	tty_unlock(tty);
	free_tty_struct(tty);
err_module_put:
	module_put(driver->owner);
	return static_cast<struct tty_struct *>(ERR_PTR(retval));

err_release_tty:
	tty_ldisc_unlock(tty);
	tty_info_ratelimited(tty, "ldisc open failed (%d), clearing slot %d\n", retval, idx);
err_release_unlocked:
	tty_unlock(tty);
	release_tty(tty, idx);
	return static_cast<struct tty_struct *>(ERR_PTR(retval));
}

/* /dev/tty: the caller's controlling terminal, reopened and locked; NULL for other numbers. */
static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	int retval;

	if (device != MKDEV(TTYAUX_MAJOR, 0))
		return nullptr;

	tty = get_current_tty();
	if (!tty)
		return static_cast<struct tty_struct *>(ERR_PTR(-ENXIO));

	filp->f_flags |= O_NONBLOCK; /* for the driver's open only */
	tty_lock(tty);
	tty_kref_put(tty);

	retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
	}
	return tty;
}

/* The driver and line of device, with a driver reference. Caller holds tty_mutex. */
static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
	struct tty_driver *driver;

	lockdep_assert_held(&tty_mutex);
	/* /dev/tty0: the foreground virtual console. */
	if (device == MKDEV(TTY_MAJOR, 0)) {
		if (!console_driver)
			return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
		*index = fg_console;
		// The console driver can outlive this lookup without harm, but the caller drops a
		// reference in every successful case, so one is taken here too.
		return tty_driver_kref_get(console_driver);
	}
	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		driver = console_device(index);
		if (driver) {
			filp->f_flags |= O_NONBLOCK; /* for the driver's open only */
			return tty_driver_kref_get(driver);
		}
		return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
	}
	driver = get_tty_driver(device, index);
	if (!driver)
		return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
	return driver;
}

/* An existing line of the driver, with a reference; NULL or an error pointer. */
static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;

	// A driver's own lookup works from the open file, so without one the answer is -EIO.
	if (driver->ops->lookup)
		tty = file ? driver->ops->lookup(driver, file, idx)
			   : static_cast<struct tty_struct *>(ERR_PTR(-EIO));
	else
		tty = driver->ttys[idx];

	// The reference keeps the tty alive after the caller has dropped tty_mutex and sleeps on the
	// tty lock.
	if (!IS_ERR(tty))
		tty_kref_get(tty);
	return tty;
}

// tty_mutex covers the table lookup and the creation of a new tty. For an existing one it is
// dropped before waiting for the tty lock, so one busy line does not hold up opens of others. The
// line may have changed by then, which is why tty_reopen checks it again under the lock.
static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;
	int retval;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return static_cast<struct tty_struct *>(static_cast<void *>(driver));
	}

	tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_mutex);
		goto out;
	}

	if (tty) {
		mutex_unlock(&tty_mutex);
		retval = tty_lock_interruptible(tty);
		tty_kref_put(tty); /* the lookup's reference */
		if (retval) {
			// -ERESTARTSYS lets the signal code restart the open call instead of always showing
			// EINTR to the program.
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
out:
	// This reference was only for the lookup; an installed tty holds its own.
	tty_driver_kref_put(driver);
	return tty;
}

// Opens a terminal node: a file record, then the locked tty found through the controlling terminal
// or the device number, then the driver's open. While no signal is pending, -EAGAIN from the
// lookup and -ERESTARTSYS from the driver start the whole sequence again. Once the file is on the
// tty's list, a failure is undone by tty_release like a normal close.
extern "C" int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	bool noctty;
	int retval;
	dev_t device = inode->i_rdev;
	// The lookups for /dev/tty and /dev/console add O_NONBLOCK to the file. It is taken off again
	// right after the driver's open, so later reads follow the flags the caller gave.
	unsigned int saved_flags = filp->f_flags;

	nonseekable_open(inode, filp);

retry_open:
	// A new record for each attempt, since both ways back to retry_open have freed the previous
	// one.
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	tty = tty_open_current_tty(device, filp);
	if (!tty)
		tty = tty_open_by_driver(device, filp);

	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = static_cast<int>(PTR_ERR(tty));
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		// Lets the task that is closing the line run. The record is already freed, so nothing of
		// this attempt is kept.
		schedule();
		goto retry_open;
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");

	retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		// tty_release takes the tty lock itself, so it must be free before the call.
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		/* A hangup may have switched the file's operations. */
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	// Cleared only after the driver's open succeeded: the line is live again, and the next
	// __tty_hangup must not return early because of an older one.
	clear_bit(TTY_HUPPED, &tty->flags);

	// A terminal opened with O_NOCTTY, through the foreground console node or /dev/console, or as
	// a pty master is not made the caller's controlling terminal.
	noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) ||
		 device == MKDEV(TTYAUX_MAJOR, 1) ||
		 (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

/* ---------------------------------------------------------------------------
 * Release
 * ------------------------------------------------------------------------- */

/* Checks the driver tables before the final release; 0 when consistent. */
static int tty_release_checks(struct tty_struct *tty, int idx)
{
	if (idx < 0 || idx >= static_cast<int>(tty->driver->num)) {
		tty_debug(tty, "bad idx %d\n", idx);
		return -1;
	}
	// Without driver tables there is nothing to compare with.
	if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
		return 0;
	if (tty != tty->driver->ttys[idx]) {
		tty_debug(tty, "bad driver table[%d] = %p\n", idx, tty->driver->ttys[idx]);
		return -1;
	}
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;

		if (o_tty != tty->driver->other->ttys[idx]) {
			tty_debug(tty, "bad other table[%d] = %p\n", idx, tty->driver->other->ttys[idx]);
			return -1;
		}
		if (o_tty->link != tty) {
			tty_debug(tty, "bad link = %p\n", o_tty->link);
			return -1;
		}
	}
	return 0;
}

// Closes one file: driver close, a wait for sleepers, counts, the file record and, with the last
// file, the teardown of the line. It also serves hung-up files, whose operations table keeps it,
// and driver opens that failed in tty_open. The result is 0 in all cases.
extern "C" int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	bool do_sleep, final;
	int idx;
	long timeout = 0;
	int once = 1;

	if (tty_paranoia_check(tty, inode, "tty_release"))
		return 0;

	tty_lock(tty);
	check_tty_count(tty, "tty_release");

	// Takes the file off the line's list of files that want SIGIO, before the record goes.
	__tty_fasync(-1, filp, 0);

	idx = tty->index;
	// Only the master looks after its partner here, because it holds an extra count on the slave
	// that goes with it. Closing a slave touches the slave's count alone.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		o_tty = tty->link;

	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	/* Master before slave. */
	tty_lock_slave(o_tty);

	/*
	 * Wake whoever still sleeps on the line and wait until they have
	 * gone: a reader left on a freed tty would be a use after free.
	 */
	while (true) {
		do_sleep = false;

		// The count still includes this file, so 1 means that it is the last one. With more files
		// open, sleepers may belong to those and are left alone.
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_poll(&tty->read_wait, POLLIN);
				do_sleep = true;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_poll(&tty->write_wait, POLLOUT);
				do_sleep = true;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_poll(&o_tty->read_wait, POLLIN);
				do_sleep = true;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_poll(&o_tty->write_wait, POLLOUT);
				do_sleep = true;
			}
		}
		if (!do_sleep)
			break;

		if (once) {
			once = 0;
			tty_warn(tty, "read/write wait queue active!\n");
		}
		// The sleep grows from round to round, 0, 1, 3, 7, 15 ticks and so on, and has no limit
		// once it has passed 120 seconds. A stuck sleeper thus costs little CPU time.
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			tty_warn(tty, "bad slave count (%d)\n", o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		tty_warn(tty, "bad tty->count (%d)\n", tty->count);
		tty->count = 0;
	}

	/* The file is no longer on the tty's list. */
	tty_del_file(filp);

	/*
	 * The last close of the line: nobody keeps it as controlling
	 * terminal any longer, so no new /dev/tty open can find it.
	 */
	if (!tty->count) {
		read_lock(&tasklist_lock);
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
		read_unlock(&tasklist_lock);
	}

	// Worked out under both locks. When a master closes while its slave still has a file, the
	// slave's count stays above 0, so both halves live on and the slave's last close is the final
	// one. When a slave closes under an open master, the master's extra count keeps tty->count
	// above 0.
	final = !tty->count && !(o_tty && o_tty->count);

	tty_unlock_slave(o_tty);
	tty_unlock(tty);

	if (!final)
		return 0;

	// With the count at 0 tty_reopen answers -EAGAIN, so no new file can join the line while the
	// teardown runs without the tty lock.
	tty_ldisc_release(tty);

	/* Pending hangup or SAK work must not run on a released tty. */
	flush_work(&tty->hangup_work);
	flush_work(&tty->SAK_work);
	if (tty->link) {
		flush_work(&tty->link->hangup_work);
		flush_work(&tty->link->SAK_work);
	}

	MutexGuard guard(tty_mutex);
	release_tty(tty, idx);
	return 0;
}

/* ---------------------------------------------------------------------------
 * Hangup
 * ------------------------------------------------------------------------- */

extern "C" void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	// Set when the line is also open through the console. That file keeps its operations and
	// decides below how the driver is told.
	struct file *cons_filp = nullptr;
	struct file *f = nullptr;
	struct tty_file_private *priv;
	int closecount = 0, n;
	int refs;

	if (!tty)
		return;

	{
		SpinLock guard(redirect_lock);
		if (redirect && file_tty(redirect) == tty) {
			// The reference moves from redirect to f. It is dropped only after the tty lock is
			// free, because the last fput of a terminal file leads to tty_release, which takes
			// that lock.
			f = redirect;
			redirect = nullptr;
		}
	}

	tty_lock(tty);

	// The line is already hung up and nobody has opened it since; tty_open clears the bit. A
	// second pass would call the driver's hangup again.
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}

	check_tty_count(tty, "tty_hangup");
	/*
	 * Files opened through the console keep their operations, so their
	 * readers and writers would go back to sleep holding the discipline
	 * that the hangup waits for; this tells them to return, until the
	 * discipline hangup has the discipline to itself.
	 */
	set_bit(TTY_HUPPING, &tty->flags);

	{
		SpinLock guard(tty->files_lock);
		/* This breaks for file handles being sent over AF_UNIX sockets? */
		list_for_each_entry(priv, &tty->tty_files, list) {
			struct file *filp = priv->file;
			if (filp->f_op->write == redirected_tty_write)
				cons_filp = filp;
			// closecount is the number of files switched over, so that the console branch below
			// can call the driver's close once for each.
			if (filp->f_op->write != tty_write)
				continue;
			closecount++;
			__tty_fasync(-1, filp, 0); /* can't block */
			// New calls on the file now get the hung-up answers: end of file for read, -EIO for
			// write. Calls already inside the discipline are left to tty_ldisc_hangup. The release
			// method stays the same, so the file's later close still drops its count.
			filp->f_op = &hung_up_tty_fops;
		}
	}

	refs = tty_signal_session_leader(tty, exit_session);
	/* Drop the controlling-terminal references cleared from the session's tasks. */
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, cons_filp != nullptr);

	{
		SpinLockIrq guard(tty->ctrl_lock);
		clear_bit(TTY_THROTTLED, &tty->flags);
		clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
		// The tty's pid references are dropped and the pointers cleared under ctrl_lock, so
		// __do_SAK and __tty_fasync, which take their own references under it, see either a valid
		// pid or NULL.
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		tty->ctrl_status = 0;
	}

	/*
	 * A line that is also open as the console is not hung up in the
	 * driver: the console file keeps working. Each hung-up file is
	 * closed in the driver instead.
	 */
	if (cons_filp) {
		if (tty->ops->close)
			for (n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}

	set_bit(TTY_HUPPED, &tty->flags);
	tty_unlock(tty);

	if (f)
		fput(f);
}

/* Queues a work item of the tty that holds a tty reference until it has run. */
static void tty_queue_work_ref(struct tty_struct *tty, struct work_struct *work)
{
	// The reference comes first because the work may run, and drop it, before schedule_work
	// returns. When the item is already queued, that queuing has its own reference and this one is
	// given back.
	tty_kref_get(tty);
	if (!schedule_work(work))
		tty_kref_put(tty); /* already queued, with its reference */
}

static void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);

	__tty_hangup(tty, 0);
	/* May be the last: the release work then reuses this item. */
	tty_kref_put(tty);
}

/*
 * The queued hangup holds a reference: a caller's own may be the last one,
 * and the last put reuses hangup_work for the release, which must not find
 * it still queued, nor free the tty under it.
 */
extern "C" void tty_hangup(struct tty_struct *tty)
{
	tty_debug_hangup(tty, "hangup\n");
	tty_queue_work_ref(tty, &tty->hangup_work);
}

// Does the hangup in the caller's context and returns when it is finished, unlike tty_hangup,
// which only queues it. It takes the tty lock, so the caller must not hold that lock, and must
// hold a reference.
extern "C" void tty_vhangup(struct tty_struct *tty)
{
	tty_debug_hangup(tty, "vhangup\n");
	__tty_hangup(tty, 0);
}

extern "C" void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();

	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

/* The hangup of a session leader's exit: the session gets SIGHUP too. */
extern "C" void tty_vhangup_session(struct tty_struct *tty)
{
	tty_debug_hangup(tty, "session hangup\n");
	__tty_hangup(tty, 1);
}

/* ---------------------------------------------------------------------------
 * Secure attention key
 * ------------------------------------------------------------------------- */

static int this_tty(const void *t, struct file *file, unsigned fd)
{
	// Both terminal tables use tty_read, so console files match too, while hung-up files do not.
	// The result is the descriptor plus one, because iterate_fd goes on while it gets 0:
	// descriptor 0 returns 1, and __do_SAK subtracts the one for its message.
	if (likely(file->f_op->read != tty_read))
		return 0;
	return file_tty(file) != t ? 0 : static_cast<int>(fd) + 1;
}

// Sends SIGKILL to the processes tied to the terminal, found in three ways: members of its
// session, processes with it as controlling terminal, and processes with a descriptor open on it.
// The discipline and the driver are flushed first. It takes sleeping steps, so do_SAK runs it from
// the work queue.
extern "C" void __do_SAK(struct tty_struct *tty)
{
	struct task_struct *g, *p;
	struct pid *session;
	int i;

	if (!tty)
		return;
	{
		SpinLockIrq guard(tty->ctrl_lock);
		// The session is pinned with its own reference, as a hangup may clear tty->session once
		// ctrl_lock is free.
		session = get_pid(tty->session);
	}

	tty_ldisc_flush(tty);
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);

	read_lock(&tasklist_lock);
	/* Kill the entire session. */
	if (session) {
		hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
			tty_notice(tty, "SAK: killed process %d (%s): by session\n", task_pid_nr(p),
				   p->comm);
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
		}
	}
	/* Now kill any processes that happen to have the tty open. */
	for_each_process_thread(g, p) {
		if (p->signal->tty == tty) {
			tty_notice(tty, "SAK: killed process %d (%s): by controlling tty\n",
				   task_pid_nr(p), p->comm);
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
			continue;
		}
		// Holding the task lock keeps p->files in place while its descriptors are searched.
		task_lock(p);
		i = iterate_fd(p->files, 0, this_tty, tty);
		if (i != 0) {
			tty_notice(tty, "SAK: killed process %d (%s): by fd#%d\n", task_pid_nr(p), p->comm,
				   i - 1);
			force_sig(SIGKILL, p);
		}
		task_unlock(p);
	}
	read_unlock(&tasklist_lock);
	put_pid(session);
}

static void do_SAK_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);

	__do_SAK(tty);
	tty_kref_put(tty);
}

/* Like a queued hangup, a queued kill keeps the tty until it has run. */
extern "C" void do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	tty_queue_work_ref(tty, &tty->SAK_work);
}

/* ---------------------------------------------------------------------------
 * Console nodes, the tty class, /sys/class/tty/console/active
 * ------------------------------------------------------------------------- */

static char *tty_devnode(struct device *dev, umode_t *mode)
{
	// The mode pointer is NULL when only the node's name is wanted. Returning NULL leaves the name
	// at its default.
	if (!mode)
		return nullptr;
	if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
		*mode = 0666;
	return nullptr;
}

static int __init tty_class_init(void)
{
	tty_class = class_create(THIS_MODULE, "tty");
	if (IS_ERR(tty_class)) {
		int err = static_cast<int>(PTR_ERR(tty_class));
		tty_class = nullptr;
		return err;
	}
	tty_class->devnode = tty_devnode;
	return 0;
}
// Runs early in start-up, before ordinary driver initcalls, so that the class exists when they
// register their line devices.
postcore_initcall(tty_class_init);

/* At most this many consoles are listed in "active". */
constexpr int ACTIVE_MAX = 16;

// Collects the consoles that are enabled, can write and have a tty device, then prints their names
// on one line. The console lock is held until the end because cs keeps bare pointers into the
// console list.
static ssize_t show_cons_active(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct console *cs[ACTIVE_MAX];
	int i = 0;
	struct console *c;
	ssize_t count = 0;

	console_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		if (!c->write)
			continue;
		if ((c->flags & CONSOLE_ENABLED) == 0)
			continue;
		cs[i++] = c;
		if (i >= ACTIVE_MAX)
			break;
	}
	// Prints in the reverse of the collected order; i is already decremented inside the loop. With
	// two consoles that is cs[1], a space, cs[0] and, at i of 0, the newline.
	while (i--) {
		// A copy, since the device method writes the line's index through the pointer. The
		// console's own index is still needed for the test below.
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);

		/* A virtual-terminal console of index 0 or below is the current one: print it as is. */
		if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
			count += tty_line_name(drv, index, buf + count);
		else
			count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);

		count += sprintf(buf + count, "%c", i ? ' ' : '\n');
	}
	console_unlock();
	return count;
}
static DEVICE_ATTR_RO_NAMED(dev_attr_active, "active", show_cons_active);

constinit struct attribute *cons_dev_attrs[] = {
	&dev_attr_active.attr,
	nullptr,
};
constinit const struct attribute_group cons_dev_group = {
	.attrs = cons_dev_attrs,
};
constinit const struct attribute_group *cons_dev_groups[] = {
	&cons_dev_group,
	nullptr,
};

// Tells sleepers on the "active" attribute that its contents changed. It may be called before
// tty_init has made the device, and then does nothing.
extern "C" void console_sysfs_notify(void)
{
	if (consdev)
		sysfs_notify(&consdev->kobj, nullptr, "active");
}

/* Start-up of line discipline 0 and the consoles, early in start-up. */
extern "C" void __init console_init(void)
{
	initcall_t *call;

	/* Line discipline 0 comes first: every console tty needs it. */
	n_tty_init();

	// Calls the functions placed between the two section bounds, in the order they lie there;
	// their results are ignored.
	for (call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

/* /dev/tty and /dev/console; called by the memory devices' start-up. */
extern "C" int __init tty_init(void)
{
	cdev_init(&tty_cdev, &tty_fops);
	// Start-up stops if either node cannot be registered. Failing to create the console's class
	// device is milder: consdev becomes NULL and only the "active" notifications are lost.
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr,
					    cons_dev_groups, "console");
	if (IS_ERR(consdev))
		consdev = nullptr;

	vty_init(&console_fops);
	return 0;
}

/* ---------------------------------------------------------------------------
 * File operations
 * ------------------------------------------------------------------------- */

/* Time stamps of terminal nodes move in steps of 8 seconds. */
static void tty_update_time(struct inode *inode, struct timespec64 *time)
{
	time64_t sec = current_time(inode).tv_sec;

	// The stamp moves only when a bit above the lowest three differs. If it holds 1000, times up
	// to 1007 leave it alone and 1008 replaces it.
	if ((sec ^ time->tv_sec) & ~7LL)
		time->tv_sec = sec;
}

// The discipline does the reading and any waiting for data, and the reference held meanwhile keeps
// it in place. Returns the bytes read, 0 for a hung-up line, or -EIO when the line is in error or
// the discipline cannot read.
extern "C" ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t i;

	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	/* A hung-up line has no discipline: end of file. */
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	if (ld->ops->read)
		i = ld->ops->read(tty, file, reinterpret_cast<unsigned char __user *>(buf), count);
	else
		i = -EIO;
	tty_ldisc_deref(ld);

	if (i > 0)
		tty_update_time(inode, &inode->i_atime);
	return i;
}

/* The write lock: -EAGAIN for a non-blocking caller, -ERESTARTSYS when interrupted. */
static int tty_write_lock(struct tty_struct *tty, int ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

// The lock is released before the wakeup, so that a woken writer can take it at once.
static void tty_write_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	__wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(POLLOUT));
}

using ldisc_write_t = ssize_t (*)(struct tty_struct *, struct file *, const unsigned char *, size_t);

/* Feeds the discipline in chunks of at most 2048 bytes copied from the user. */
static ssize_t do_tty_write(ldisc_write_t write, struct tty_struct *tty, struct file *file,
			    const char __user *buf, size_t count)
{
	ssize_t ret, written = 0;
	size_t chunk;

	// Held for the whole call and not per chunk, so the output of two writers is not mixed.
	ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
	if (ret < 0)
		return ret;

	chunk = TTY_WRITE_CHUNK;
	if (count < chunk)
		chunk = count;

	/* write_buf and write_cnt are guarded by the write lock. */
	if (static_cast<size_t>(tty->write_cnt) < chunk) {
		unsigned char *buf_chunk;

		// The buffer stays with the tty and only ever grows: a first write of 10 bytes allocates
		// 1024, a later one of 1500 replaces that with 1500, and one of 3000 goes up to the chunk
		// limit of 2048.
		if (chunk < 1024)
			chunk = 1024;
		buf_chunk = static_cast<unsigned char *>(kmalloc(chunk, GFP_KERNEL));
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		// The old buffer is freed only once the new one is there, so a failed allocation leaves
		// buffer and size as they were.
		kfree(tty->write_buf);
		tty->write_cnt = static_cast<int>(chunk);
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = count;

		if (size > chunk)
			size = chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		// The discipline may take less than it was offered. buf and count advance by what it took,
		// and the rest is copied from the user again: if 1500 of 2048 bytes are taken, the next
		// round starts at byte 1500.
		ret = write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		buf += ret;
		count -= ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
	}
	// ret carries an error for the case that nothing was written. After any progress the byte
	// count replaces it, so a bad address or a signal halfway shows up as a short write.
	if (written) {
		struct inode *inode = file_inode(file);
		tty_update_time(inode, &inode->i_mtime);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

extern "C" ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	if (!tty->ops->write_room)
		tty_err(tty, "missing write_room method\n");

	// A line without a discipline is an error for writers, while tty_read reports end of file for
	// the same state.
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = do_tty_write(ld->ops->write, tty, file, buf, count);
	tty_ldisc_deref(ld);
	return ret;
}

// The write method of console files: the data go to the redirect target if one is set, otherwise
// to the file's own tty. Its address also serves as a mark, since __tty_hangup, tioccons and
// tty_file_is_redirected_console compare f_op->write with it.
extern "C" ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count,
					loff_t *ppos)
{
	struct file *p = nullptr;

	{
		SpinLock guard(redirect_lock);
		// With a reference of its own the write below can sleep outside the spin lock, even if the
		// redirect is cleared meanwhile.
		if (redirect)
			p = get_file(redirect);
	}
	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

extern "C" unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_ldisc *ld;
	unsigned int ret = 0;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return TTY_HUNGUP_POLL_MASK;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

// The part of tty_fasync that takes no tty lock, for callers that already hold it, such as
// tty_release and __tty_hangup. The latter also holds files_lock and passes on as 0, so the branch
// that sets an owner is not entered there.
extern "C" int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;

	retval = fasync_helper(fd, filp, on, &tty->fasync);
	// Positive only when an entry was really added or removed; 0 and errors go straight back to
	// the caller.
	if (retval <= 0)
		return retval;

	if (on) {
		enum pid_type type;
		struct pid *pid;

		{
			SpinLockIrqSave guard(tty->ctrl_lock);
			// SIGIO goes to the foreground process group, or to the caller when the line has none.
			// The pid is pinned under ctrl_lock because a hangup drops the tty's reference under
			// the same lock.
			if (tty->pgrp) {
				pid = tty->pgrp;
				type = PIDTYPE_PGID;
			} else {
				pid = task_pid(current);
				type = PIDTYPE_PID;
			}
			get_pid(pid);
		}
		__f_setown(filp, pid, type, 0);
		put_pid(pid);
	}
	return 0;
}

extern "C" int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval = -ENOTTY;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;

	tty_lock(tty);
	// Tested under the tty lock, under which __tty_hangup switches the operations. A file hung up
	// while this call waited gets -ENOTTY and is not put back on the list.
	if (!tty_hung_up_p(filp))
		retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

/* ---------------------------------------------------------------------------
 * Output flow and helpers for drivers and disciplines
 * ------------------------------------------------------------------------- */

extern "C" void tty_wakeup(struct tty_struct *tty)
{
	struct tty_ldisc *ld;

	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		// The variant that does not wait, since __start_tty calls this function with the flow_lock
		// spin lock held. If no reference can be had, only the discipline's callback is skipped;
		// sleeping writers are still woken.
		ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	__wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(POLLOUT));
}

// The caller holds flow_lock. A line already stopped is left alone, so the driver's stop method is
// called once for each change of state.
extern "C" void __stop_tty(struct tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = 1;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

extern "C" void stop_tty(struct tty_struct *tty)
{
	SpinLockIrqSave guard(tty->flow_lock);
	__stop_tty(tty);
}

extern "C" void __start_tty(struct tty_struct *tty)
{
	// A line held by flow_stopped stays stopped even if a start is asked for. When it does start,
	// the wakeup lets writers go on that had stalled on it.
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

extern "C" void start_tty(struct tty_struct *tty)
{
	SpinLockIrqSave guard(tty->flow_lock);
	__start_tty(tty);
}

extern "C" int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}

extern "C" int tty_send_xchar(struct tty_struct *tty, char ch)
{
	// Noted before start_tty below clears it, so that the line can be put back into the state it
	// was found in.
	int was_stopped = tty->stopped;

	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}

	// Without a send_xchar method the character goes out as ordinary output. The write lock keeps
	// it out of another writer's data, and a stopped line is started just long enough to send it;
	// otherwise the character would be held back like the rest.
	if (tty_write_lock(tty, 0) < 0)
		return -ERESTARTSYS;

	down_read(&tty->termios_rwsem);
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, reinterpret_cast<const unsigned char *>(&ch), 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	tty_write_unlock(tty);
	return 0;
}

// Writes straight to the driver, so the discipline does no output processing on the text. The
// write lock is taken before the tty lock, and the count is tested under the latter so that a
// closed line is not written to.
extern "C" void tty_write_message(struct tty_struct *tty, char *msg)
{
	if (!tty)
		return;
	mutex_lock(&tty->atomic_write_lock);
	tty_lock(tty);
	if (tty->ops->write && tty->count > 0)
		tty->ops->write(tty, reinterpret_cast<const unsigned char *>(msg),
				static_cast<int>(strlen(msg)));
	tty_unlock(tty);
	tty_write_unlock(tty);
}

extern "C" int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp;

	MutexGuard guard(tty->winsize_mutex);
	// Setting the size the line already has sends no signal.
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		return 0;

	// The signal goes out before the new size is stored, but winsize_mutex is held across both. A
	// program that reacts by asking for the size waits in tiocgwinsz until the new one is in
	// place.
	pgrp = tty_get_pgrp(tty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	put_pid(pgrp);

	tty->winsize = *ws;
	return 0;
}

/* ---------------------------------------------------------------------------
 * ioctl
 * ------------------------------------------------------------------------- */

/* TIOCSTI: one byte of fake input; a foreign terminal needs CAP_SYS_ADMIN. */
static int tiocsti(struct tty_struct *tty, char __user *p)
{
	char ch, mbz = 0;
	struct tty_ldisc *ld;

	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(ch, p))
		return -EFAULT;
	// Recorded before the character is delivered, after the input already buffered for this
	// process, so the audit trail keeps the order of events.
	tty_audit_tiocsti(tty, ch);
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	/*
	 * The port's input work feeds the discipline too, and a discipline's
	 * receive path has one caller at a time: hold that work off.
	 */
	if (tty->port)
		tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, reinterpret_cast<const unsigned char *>(&ch), &mbz, 1);
	if (tty->port)
		tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	int err;

	MutexGuard guard(tty->winsize_mutex);
	err = copy_to_user(arg, &tty->winsize, sizeof(*arg));
	return err ? -EFAULT : 0;
}

static int tiocswinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	struct winsize tmp_ws;

	if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
		return -EFAULT;
	// A driver with its own resize method does all of the work, including the signal; the shared
	// version is not called in addition.
	if (tty->ops->resize)
		return tty->ops->resize(tty, &tmp_ws);
	return tty_do_resize(tty, &tmp_ws);
}

/* TIOCCONS: redirect console output to this file, or stop redirecting. */
static int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The request works in two ways. On a console file it ends the redirect, and that succeeds
	// even when none is set. On another terminal file it makes that file the target, with -EBUSY
	// if there is one already.
	if (file->f_op->write == redirected_tty_write) {
		struct file *f;

		{
			SpinLock guard(redirect_lock);
			f = redirect;
			redirect = nullptr;
		}
		if (f)
			fput(f);
		return 0;
	}
	SpinLock guard(redirect_lock);
	if (redirect)
		return -EBUSY;
	redirect = get_file(file);
	return 0;
}

static int fionbio(struct file *file, int __user *p)
{
	int nonblock;

	if (get_user(nonblock, p))
		return -EFAULT;

	// f_lock makes the change of f_flags whole against other changes of the same word. The user's
	// value was fetched before, because get_user may sleep and must not run under a spin lock.
	SpinLock guard(file->f_lock);
	if (nonblock)
		file->f_flags |= O_NONBLOCK;
	else
		file->f_flags &= ~O_NONBLOCK;
	return 0;
}

static int tiocgetd(struct tty_struct *tty, int __user *p)
{
	struct tty_ldisc *ld;
	int ret;

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ret = put_user(ld->ops->num, p);
	tty_ldisc_deref(ld);
	return ret;
}

static int tiocsetd(struct tty_struct *tty, int __user *p)
{
	int disc;

	if (get_user(disc, p))
		return -EFAULT;
	return tty_set_ldisc(tty, disc);
}

/* A break of the given length; without hardware timing, on, sleep, off. */
static int send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	// A driver that cannot send breaks is not an error: the request counts as done.
	if (tty->ops->break_ctl == nullptr)
		return 0;

	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, static_cast<int>(duration));

	// Output of other writers is kept out while the break lasts.
	if (tty_write_lock(tty, 0) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (retval)
		goto out;
	// A signal skips or shortens the sleep, but the break is still switched off below before
	// -EINTR is returned, so the line is not left in the break state.
	if (!signal_pending(current))
		msleep_interruptible(duration);
	retval = tty->ops->break_ctl(tty, 0);
out:
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

static int tty_tiocmget(struct tty_struct *tty, int __user *p)
{
	int retval = -EINVAL;

	if (tty->ops->tiocmget) {
		retval = tty->ops->tiocmget(tty);
		// A negative value is the driver's error; anything else is the set of modem bits to hand
		// out.
		if (retval >= 0)
			retval = put_user(retval, p);
	}
	return retval;
}

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned __user *p)
{
	int retval;
	unsigned int set, clear, val;

	if (tty->ops->tiocmset == nullptr)
		return -EINVAL;

	retval = get_user(val, p);
	if (retval)
		return retval;
	// The three requests are reduced to one pair of masks. TIOCMSET with only DTR gives set = DTR
	// and, after the masking below, clear = RTS, OUT1, OUT2 and LOOP; bits outside these five
	// never reach the driver.
	set = clear = 0;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	set &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	clear &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	return tty->ops->tiocmset(tty, set, clear);
}

/* The 80-byte interrupt counters record, zero-filled before the driver fills it. */
constexpr size_t SERIAL_ICOUNTER_SIZE = 80;

static int tty_tiocgicount(struct tty_struct *tty, void __user *arg)
{
	alignas(8) unsigned char icount[SERIAL_ICOUNTER_SIZE] = {};
	int retval;

	retval = tty->ops->get_icount(tty, reinterpret_cast<struct serial_icounter_struct *>(icount));
	if (retval != 0)
		return retval;
	if (copy_to_user(arg, icount, sizeof(icount)))
		return -EFAULT;
	return 0;
}

/* Serial flags that have no effect any longer. */
constexpr unsigned int ASYNC_DEPRECATED_FLAGS = 0x8700;
// Where the flags word lies in the user's serial_struct, after four 4-byte fields: 4 x 4 = 16.
// Only this word is read, not the whole record.
constexpr size_t SERIAL_STRUCT_FLAGS_OFFSET = 16;

// Looks at the request only to log a message. If the word cannot be read it returns quietly, and
// the caller passes the request on as usual.
static void tty_warn_deprecated_flags(void __user *arg)
{
	int flags;

	if (copy_from_user(&flags, static_cast<char __user *>(arg) + SERIAL_STRUCT_FLAGS_OFFSET,
			   sizeof(flags)))
		return;
	flags &= ASYNC_DEPRECATED_FLAGS;
	if (flags)
		pr_warn_ratelimited("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
				    "tty_warn_deprecated_flags", current->comm, flags);
}

// Offers a request to four parties in turn: the common cases here, job control, the driver and the
// discipline. The first to give a definite answer ends the search; a break out of the switch, or
// -ENOIOCTLCMD, passes it on.
extern "C" long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_struct *real_tty;
	void __user *p = reinterpret_cast<void __user *>(arg);
	int retval;
	struct tty_ldisc *ld;

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	// May be the other half of a pty pair. Window size and device number are taken from real_tty,
	// while exclusive mode, breaks and modem lines act on the tty of the file itself.
	real_tty = tty_pair_get_tty(tty);

	/* Requests that change the line: background check, then drain output. */
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		// Ending a break does not wait for output: TIOCCBRK gets the background check only.
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, static_cast<char __user *>(p));
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, static_cast<struct winsize __user *>(p));
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, static_cast<struct winsize __user *>(p));
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case FIONBIO:
		return fionbio(file, static_cast<int __user *>(p));
	case TIOCEXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
		return put_user(excl, static_cast<int __user *>(p));
	}
	case TIOCGETD:
		return tiocgetd(tty, static_cast<int __user *>(p));
	case TIOCSETD:
		return tiocsetd(tty, static_cast<int __user *>(p));
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		unsigned int ret = new_encode_dev(tty_devnum(real_tty));
		return put_user(ret, static_cast<unsigned int __user *>(p));
	}
	/* Break handling. */
	case TIOCSBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, -1);
		return 0;
	case TIOCCBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, 0);
		return 0;
	case TCSBRK:
		/* Non-zero only drains the output (done above). */
		if (!arg)
			return send_break(tty, 250);
		return 0;
	case TCSBRKP: {
		/*
		 * Tenths of a second: a count too large for a millisecond int
		 * is held at the largest, not wrapped into a short break.
		 */
		constexpr unsigned long max_tenths = INT_MAX / 100;
		// An argument of 5 gives 500 ms and 0 gives the default of 250 ms. With a 32-bit int
		// max_tenths is 21474836, so the longest break is 2147483600 ms, which still fits the int
		// passed to the driver.
		unsigned long tenths = arg < max_tenths ? arg : max_tenths;
		return send_break(tty, arg ? static_cast<unsigned int>(tenths * 100) : 250);
	}

	case TIOCMGET:
		return tty_tiocmget(tty, static_cast<int __user *>(p));
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, static_cast<unsigned __user *>(p));
	case TIOCGICOUNT:
		if (tty->ops->get_icount) {
			retval = tty_tiocgicount(tty, p);
			/* -EINVAL: let the driver's and the discipline's ioctl try. */
			if (retval != -EINVAL)
				return retval;
		}
		break;
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			/* flush the flip buffers; the discipline flushes its own below */
			if (tty->port)
				tty_buffer_flush(tty, nullptr);
			break;
		}
		break;
	case TIOCSSERIAL:
		// The settings themselves are not handled here; the request goes on to the driver's ioctl.
		tty_warn_deprecated_flags(p);
		break;
	default:
		retval = tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	ld = tty_ldisc_ref_wait(tty);
	// A hung-up line answers as hung_up_tty_ioctl does, with -ENOTTY for TIOCSPGRP and -EIO for
	// the rest.
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	// Remains the answer when the discipline has no ioctl method. One that has the method but does
	// not know the request yields -ENOTTY instead.
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, file, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

// The compat path has none of the common cases of tty_ioctl: the driver is asked first, then the
// discipline, with the n_tty helper standing in for one that has no compat method. An unknown
// request comes back as -ENOIOCTLCMD and is not changed to -ENOTTY.
extern "C" long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	long retval = -ENOIOCTLCMD;

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	if (tty->ops->compat_ioctl) {
		retval = tty->ops->compat_ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	if (ld->ops->compat_ioctl)
		retval = ld->ops->compat_ioctl(tty, file, cmd, arg);
	else
		retval = n_tty_compat_ioctl_helper(tty, file, cmd, arg);
	tty_ldisc_deref(ld);
	return retval;
}

/* ---------------------------------------------------------------------------
 * Operations tables
 * ------------------------------------------------------------------------- */

static ssize_t hung_up_tty_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// 0 means end of file, the same answer tty_read gives on a line without a discipline.
	return 0;
}

static ssize_t hung_up_tty_write(struct file *file, const char __user *buf, size_t count,
				 loff_t *ppos)
{
	return -EIO;
}

static unsigned int hung_up_tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	return TTY_HUNGUP_POLL_MASK;
}

static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static int hung_up_tty_fasync(int fd, struct file *file, int on)
{
	return -ENOTTY;
}

extern "C" {

// For ordinary terminal nodes. Single entries double as marks of the file's kind, so replacing
// read or write affects __tty_hangup, tioccons and this_tty as well.
constinit const struct file_operations tty_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Differs from tty_fops only in write. That is what lets console output be redirected and keeps a
// hangup from switching the file's operations.
constinit const struct file_operations console_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Put on a file by __tty_hangup. release stays tty_release, because the file still has its record
// on the tty's list and its share of tty->count, and both must be given back at close.
constinit const struct file_operations hung_up_tty_fops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

} // extern "C"

// True for a file that uses the console's write method, whether or not a redirect is set at the
// moment.
extern "C" bool tty_file_is_redirected_console(struct file *file)
{
	return file->f_op->write == redirected_tty_write;
}
