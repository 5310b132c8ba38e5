/*
 * Pseudo terminals (Unix98 only): every open of /dev/ptmx makes a master
 * and its slave, two ttys linked to each other whose writes go straight
 * into the partner's flip buffer. The slave is published as a numbered node
 * of the devpts instance that served the open, locked until the master's
 * owner unlocks it; closing the master removes the node and hangs the slave
 * up. Packet mode reports the slave's flow-control events to the master.
 */
#define pr_fmt(fmt) "pty: " fmt

#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/tty_ldisc.h>
#include <varno/termios.h>
#include <varno/devpts_fs.h>
#include <varno/pty.h>
#include <varno/poll.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/bug.h>
#include <varno/lock_guard.h>

namespace {

/* A pair's receive side holds at most this much unread input in its flip buffers. */
constexpr int PTY_FLIP_LIMIT = 8192;

constinit struct tty_driver *ptm_driver;
constinit struct tty_driver *pts_driver;

bool is_master(const struct tty_struct *tty)
{
	return tty->driver->subtype == PTY_TYPE_MASTER;
}

} // namespace

extern "C" void pty_close(struct tty_struct *tty, struct file *filp)
{
	if (is_master(tty))
		WARN_ON(tty->count > 1);
	else {
		if (test_bit(TTY_IO_ERROR, &tty->flags))
			return;
		/* Other openers of the slave remain. */
		if (tty->count > 2)
			return;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	{
		SpinLockIrq g(tty->ctrl_lock);
		tty->packet = 0;
	}
	if (!tty->link)
		return;
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (is_master(tty)) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		{
			MutexGuard g(devpts_mutex);
			if (tty->link->driver_data)
				devpts_pty_kill(static_cast<struct dentry *>(tty->link->driver_data));
		}
		tty_vhangup(tty->link);
	}
}

extern "C" void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

extern "C" int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
	struct tty_struct *to = tty->link;

	if (tty->stopped)
		return 0;
	if (c > 0) {
		/*
		 * The partner's flip buffer takes one producer at a time, and
		 * this side's output arrives from more than one: echoes under
		 * the discipline's output lock, flow characters and kernel
		 * messages under the write lock alone.
		 */
		SpinLockIrqSave g(to->port->lock);
		c = tty_insert_flip_string(to->port, buf, (size_t)c);
		if (c)
			tty_flip_buffer_push(to->port);
	}
	return c;
}

extern "C" int pty_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

/* Written bytes go straight to the partner: the driver never holds any. */
extern "C" int pty_chars_in_buffer(struct tty_struct *tty)
{
	return 0;
}

namespace {

int pty_set_lock(struct tty_struct *tty, int __user *arg)
{
	int val;

	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

int pty_get_lock(struct tty_struct *tty, int __user *arg)
{
	int locked = test_bit(TTY_PTY_LOCK, &tty->flags);

	return put_user(locked, arg);
}

int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode;

	if (get_user(pktmode, arg))
		return -EFAULT;

	SpinLockIrq g(tty->ctrl_lock);
	if (pktmode) {
		if (!tty->packet) {
			tty->link->ctrl_status = 0;
			smp_mb();
			tty->packet = 1;
		}
	} else {
		tty->packet = 0;
	}
	return 0;
}

int pty_get_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode = tty->packet;

	return put_user(pktmode, arg);
}

int pty_signal(struct tty_struct *tty, int sig)
{
	struct pid *pgrp;

	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;

	if (tty->link) {
		pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

} // namespace

extern "C" void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;

	if (!to)
		return;

	tty_buffer_flush(to, nullptr);
	if (to->packet) {
		{
			SpinLockIrq g(tty->ctrl_lock);
			tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
		}
		wake_up_interruptible(&to->read_wait);
	}
}

extern "C" int pty_open(struct tty_struct *tty, struct file *filp)
{
	if (!tty || !tty->link)
		return -ENODEV;

	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		goto out;
	if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
		goto out;
	if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
		goto out;

	clear_bit(TTY_IO_ERROR, &tty->flags);
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;

out:
	/*
	 * The mark keeps this refused opener's release from closing the pair.
	 * Openers that already hold the slave (its count covers the master's
	 * reference, them and this one) keep a working line: their files
	 * would otherwise fail with EIO because somebody else was refused.
	 */
	if (tty->driver->subtype == PTY_TYPE_MASTER || tty->count <= 2)
		set_bit(TTY_IO_ERROR, &tty->flags);
	return -EIO;
}

extern "C" void pty_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	/* Flow control and external processing changes matter to a packet-mode master. */
	if (tty->link->packet) {
		const struct ktermios *now = &tty->termios;
		bool extproc = (old_termios->c_lflag | now->c_lflag) & EXTPROC;
		bool old_flow = (old_termios->c_iflag & IXON) && old_termios->c_cc[VSTOP] == '\023' &&
				old_termios->c_cc[VSTART] == '\021';
		bool new_flow = (now->c_iflag & IXON) && now->c_cc[VSTOP] == '\023' &&
				now->c_cc[VSTART] == '\021';
		if ((old_flow != new_flow) || extproc) {
			{
				SpinLockIrq g(tty->ctrl_lock);
				if (old_flow != new_flow) {
					tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
					if (new_flow)
						tty->ctrl_status |= TIOCPKT_DOSTOP;
					else
						tty->ctrl_status |= TIOCPKT_NOSTOP;
				}
				if (extproc)
					tty->ctrl_status |= TIOCPKT_IOCTL;
			}
			wake_up_interruptible(&tty->link->read_wait);
		}
	}

	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= (CS8 | CREAD);
}

extern "C" int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp, *rpgrp;
	struct tty_struct *pty = tty->link;

	MutexGuard g(tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		return 0;

	/* Both sides' foreground groups hear of it, each group once. */
	pgrp = tty_get_pgrp(tty);
	rpgrp = tty_get_pgrp(pty);

	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	if (rpgrp != pgrp && rpgrp)
		kill_pgrp(rpgrp, SIGWINCH, 1);

	put_pid(pgrp);
	put_pid(rpgrp);

	tty->winsize = *ws;
	pty->winsize = *ws;
	return 0;
}

extern "C" void pty_start(struct tty_struct *tty)
{
	if (tty->link && tty->link->packet) {
		{
			SpinLockIrqSave g(tty->ctrl_lock);
			tty->ctrl_status &= ~TIOCPKT_STOP;
			tty->ctrl_status |= TIOCPKT_START;
		}
		__wake_up(&tty->link->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLIN);
	}
}

extern "C" void pty_stop(struct tty_struct *tty)
{
	if (tty->link && tty->link->packet) {
		{
			SpinLockIrqSave g(tty->ctrl_lock);
			tty->ctrl_status &= ~TIOCPKT_START;
			tty->ctrl_status |= TIOCPKT_STOP;
		}
		__wake_up(&tty->link->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLIN);
	}
}

namespace {

/*
 * Both halves are made together, only from the master side: a slave opened
 * on its own has no master and no devpts node to have come from.
 */
int pty_common_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct tty_struct *o_tty;
	struct tty_port *ports[2];
	int idx = tty->index;
	int retval = -ENOMEM;

	if (driver->subtype != PTY_TYPE_MASTER)
		return -EIO;

	ports[0] = static_cast<struct tty_port *>(kmalloc(sizeof(**ports), GFP_KERNEL));
	ports[1] = static_cast<struct tty_port *>(kmalloc(sizeof(**ports), GFP_KERNEL));
	if (!ports[0] || !ports[1])
		goto err;
	if (!try_module_get(driver->other->owner))
		goto err;
	o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty)
		goto err_put_module;

	tty_set_lock_subclass(o_tty);

	/* Locked termios do not apply to ptys; each side starts from its driver's. */
	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;

	tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	tty_buffer_set_limit(ports[0], PTY_FLIP_LIMIT);
	tty_buffer_set_limit(ports[1], PTY_FLIP_LIMIT);
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->itty = o_tty;

	tty_buffer_set_lock_subclass(o_tty->port);

	tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;

err_put_module:
	module_put(driver->other->owner);
err:
	kfree(ports[0]);
	kfree(ports[1]);
	return retval;
}

} // namespace

extern "C" void pty_cleanup(struct tty_struct *tty)
{
	tty_port_put(tty->port);
}

extern "C" int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	auto *uarg = reinterpret_cast<int __user *>(arg);

	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, uarg);
	case TIOCGPTLCK:
		return pty_get_lock(tty, uarg);
	case TIOCPKT:
		return pty_set_pktmode(tty, uarg);
	case TIOCGPKT:
		return pty_get_pktmode(tty, uarg);
	case TIOCGPTN:
		return put_user((unsigned int)tty->index, reinterpret_cast<unsigned int __user *>(arg));
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

/* Masters come only from /dev/ptmx, never from a lookup by number. */
extern "C" struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file,
						int idx)
{
	return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
}

extern "C" struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file,
						int idx)
{
	struct tty_struct *tty;

	MutexGuard g(devpts_mutex);
	tty = static_cast<struct tty_struct *>(devpts_get_priv(file->f_path.dentry));
	/* The master must be open. */
	if (!tty)
		return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
	return tty;
}

extern "C" int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	return pty_common_install(driver, tty);
}

extern "C" void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
	struct pts_fs_info *fsi;

	if (driver->subtype == PTY_TYPE_MASTER)
		fsi = static_cast<struct pts_fs_info *>(tty->driver_data);
	else
		fsi = static_cast<struct pts_fs_info *>(tty->link->driver_data);

	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

namespace {

constinit const struct tty_operations ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_unix98_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

constinit const struct tty_operations pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

constinit struct cdev ptmx_cdev;
constinit struct file_operations ptmx_fops;

} // namespace

/*
 * One open of ptmx makes one pair. The number comes from the devpts
 * instance behind this ptmx and goes back to it when the pair is removed.
 */
extern "C" int ptmx_open(struct inode *inode, struct file *filp)
{
	struct pts_fs_info *fsi;
	struct tty_struct *tty;
	struct dentry *dentry;
	int retval;
	int index;

	nonseekable_open(inode, filp);

	/* Never notify about changes of the master's times. */
	filp->f_mode |= FM_NONOTIFY;

	retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = (int)PTR_ERR(fsi);
		goto out_free_file;
	}

	mutex_lock(&devpts_mutex);
	index = devpts_new_index(fsi);
	mutex_unlock(&devpts_mutex);

	retval = index;
	if (index < 0)
		goto out_put_fsi;

	mutex_lock(&tty_mutex);
	tty = tty_init_dev(ptm_driver, index);
	/* tty_init_dev comes back with the tty locked. */
	mutex_unlock(&tty_mutex);

	retval = (int)PTR_ERR(tty);
	if (IS_ERR(tty))
		goto out;

	/* The instance now belongs to the pair; its removal gives index and instance back. */
	set_bit(TTY_PTY_LOCK, &tty->flags);
	tty->driver_data = fsi;

	tty_add_file(tty, filp);

	dentry = devpts_pty_new(fsi, index, tty->link);
	if (IS_ERR(dentry)) {
		retval = (int)PTR_ERR(dentry);
		goto err_release;
	}
	tty->link->driver_data = dentry;

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;

	tty_unlock(tty);
	return 0;
err_release:
	tty_unlock(tty);
	tty_release(inode, filp);
	return retval;
out:
	devpts_kill_index(fsi, index);
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

namespace {

int __init pty_init(void)
{
	ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX,
				      TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
				      TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
				      TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX,
				      TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
				      TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
				      TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");

	ptm_driver->driver_name = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
	ptm_driver->minor_start = 0;
	ptm_driver->type = TTY_DRIVER_TYPE_PTY;
	ptm_driver->subtype = PTY_TYPE_MASTER;
	ptm_driver->init_termios = tty_std_termios;
	ptm_driver->init_termios.c_iflag = 0;
	ptm_driver->init_termios.c_oflag = 0;
	ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	ptm_driver->init_termios.c_lflag = 0;
	ptm_driver->init_termios.c_ispeed = 38400;
	ptm_driver->init_termios.c_ospeed = 38400;
	ptm_driver->other = pts_driver;
	tty_set_operations(ptm_driver, &ptm_unix98_ops);

	pts_driver->driver_name = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
	pts_driver->minor_start = 0;
	pts_driver->type = TTY_DRIVER_TYPE_PTY;
	pts_driver->subtype = PTY_TYPE_SLAVE;
	pts_driver->init_termios = tty_std_termios;
	pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	pts_driver->init_termios.c_ispeed = 38400;
	pts_driver->init_termios.c_ospeed = 38400;
	pts_driver->other = ptm_driver;
	tty_set_operations(pts_driver, &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	/* /dev/ptmx: the ordinary tty file operations, opened our way. */
	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;

	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, PTMX_MINOR), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, PTMX_MINOR), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, PTMX_MINOR), nullptr, "ptmx");
	return 0;
}

} // namespace
device_initcall(pty_init);
