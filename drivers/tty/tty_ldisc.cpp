/*
 * Line disciplines: the table of registered kinds, the instance attached
 * to each tty, and the changing, hangup and release of that instance.
 *
 * Every user of a tty's discipline holds tty->ldisc_sem for reading (a
 * "reference"); changes, hangup and final release take it for writing and
 * set TTY_LDISC_HALTED so the flip-buffer work stops feeding the discipline
 * meanwhile.
 */
#include <varno/tty.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/spinlock.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/module.h>
#include <varno/kmod.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/poll.h>

namespace {

constinit raw_spinlock_t tty_ldiscs_lock = __RAW_SPIN_LOCK_UNLOCKED(tty_ldiscs_lock);
constinit struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

bool valid_ldisc(int disc)
{
	return disc >= N_TTY && disc < NR_LDISCS;
}

/* The ops of a registered discipline with one more live instance, or an error pointer. */
struct tty_ldisc_ops *get_ldops(int disc)
{
	RawSpinLockIrqSave guard(tty_ldiscs_lock);
	struct tty_ldisc_ops *ldops = tty_ldiscs[disc];
	if (!ldops)
		return static_cast<struct tty_ldisc_ops *>(ERR_PTR(-EINVAL));
	if (!try_module_get(ldops->owner))
		return static_cast<struct tty_ldisc_ops *>(ERR_PTR(-EAGAIN));
	ldops->refcount++;
	return ldops;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
	RawSpinLockIrqSave guard(tty_ldiscs_lock);
	ldops->refcount--;
	module_put(ldops->owner);
}

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

/* Close and free the instance; the tty is left with none. */
void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

void wake_poll(wait_queue_head_t *q, unsigned long key)
{
	__wake_up(q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(key));
}

void tty_reset_termios(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	tty->termios = tty->driver->init_termios;
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	up_write(&tty->termios_rwsem);
}

void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	/* ldisc_halted stays set: nobody may feed a discipline being released. */
	ldsem_up_write(&tty->ldisc_sem);
	if (tty2)
		ldsem_up_write(&tty2->ldisc_sem);
}

/* /proc/tty/ldiscs: one line per registered discipline. */
void *ldisc_seq_start(struct seq_file *m, loff_t *pos)
{
	return *pos < NR_LDISCS ? pos : nullptr;
}

void *ldisc_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return *pos < NR_LDISCS ? pos : nullptr;
}

void ldisc_seq_stop(struct seq_file *m, void *v)
{
}

int ldisc_seq_show(struct seq_file *m, void *v)
{
	int disc = int(*static_cast<loff_t *>(v));
	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", disc);
	put_ldops(ldops);
	return 0;
}

constexpr struct seq_operations tty_ldiscs_seq_ops = {
	.start = ldisc_seq_start,
	.stop = ldisc_seq_stop,
	.next = ldisc_seq_next,
	.show = ldisc_seq_show,
};

int proc_tty_ldiscs_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &tty_ldiscs_seq_ops);
}

} // namespace

extern "C" const struct file_operations tty_ldiscs_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_tty_ldiscs_open,
	.release = seq_release,
};

extern "C" int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
	if (!valid_ldisc(disc))
		return -EINVAL;
	RawSpinLockIrqSave guard(tty_ldiscs_lock);
	tty_ldiscs[disc] = new_ldisc;
	new_ldisc->num = disc;
	new_ldisc->refcount = 0;
	return 0;
}
EXPORT_SYMBOL(tty_register_ldisc);

extern "C" int tty_unregister_ldisc(int disc)
{
	if (!valid_ldisc(disc))
		return -EINVAL;
	RawSpinLockIrqSave guard(tty_ldiscs_lock);
	/* An empty slot has nothing to give up. */
	if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
		return -EBUSY;
	tty_ldiscs[disc] = nullptr;
	return 0;
}
EXPORT_SYMBOL(tty_unregister_ldisc);

extern "C" struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	if (!valid_ldisc(disc))
		return static_cast<struct tty_ldisc *>(ERR_PTR(-EINVAL));

	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return static_cast<struct tty_ldisc *>(ERR_PTR(PTR_ERR(ldops)));
	}

	auto *ld = static_cast<struct tty_ldisc *>(kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL));
	if (!ld) {
		put_ldops(ldops);
		return static_cast<struct tty_ldisc *>(ERR_PTR(-ENOMEM));
	}
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

extern "C" void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

/* A reference on the tty's discipline, waiting for a change to finish; NULL when it has none. */
extern "C" struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	struct tty_ldisc *ld = tty->ldisc;
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}
EXPORT_SYMBOL(tty_ldisc_ref_wait);

/* The same without waiting: NULL while a change or hangup holds the discipline. */
extern "C" struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	if (!ldsem_down_read_trylock(&tty->ldisc_sem))
		return nullptr;
	struct tty_ldisc *ld = tty->ldisc;
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}
EXPORT_SYMBOL(tty_ldisc_ref);

extern "C" void tty_ldisc_deref(struct tty_ldisc *ld)
{
	ldsem_up_read(&ld->tty->ldisc_sem);
}
EXPORT_SYMBOL(tty_ldisc_deref);

/* Discards pending input, in the flip buffers and in the discipline. */
extern "C" void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}
EXPORT_SYMBOL(tty_ldisc_flush);

extern "C" int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	if (!ldsem_down_write(&tty->ldisc_sem, long(timeout)))
		return -EBUSY;
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	return 0;
}

extern "C" void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

/*
 * Replaces the tty's discipline by a new instance of disc, with the
 * semaphore held for writing. When disc can not be had the old instance
 * is untouched; when the new one fails to open the tty is left with none.
 */
extern "C" int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	if (!valid_ldisc(disc))
		return -EINVAL;

	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld))
		return int(PTR_ERR(ld));

	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}

	tty->ldisc = ld;
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = cc_t(disc);
	up_write(&tty->termios_rwsem);
	tty->disc_data = nullptr;
	tty->receive_room = 0;

	int ret = tty_ldisc_open(tty, ld);
	if (ret) {
		tty_ldisc_put(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return ret;
}

extern "C" int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	tty_lock(tty);
	int retval = tty_ldisc_lock(tty, TTY_LDISC_CHANGE_TIMEOUT);
	if (retval) {
		tty_unlock(tty);
		return retval;
	}

	int old_disc = -1;
	if (!tty->ldisc) {
		retval = -EIO;
		goto out;
	}
	old_disc = tty->ldisc->ops->num;
	if (old_disc == disc)
		goto out;
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		/* A hangup won the race. */
		retval = -EIO;
		goto out;
	}

	retval = tty_ldisc_reinit(tty, disc);
	if (retval < 0) {
		/* Back to the old discipline (reopened fresh), else N_TTY. */
		if (tty_ldisc_reinit(tty, old_disc) < 0) {
			pr_err("tty: TIOCSETD failed, reinitializing N_TTY\n");
			if (tty_ldisc_reinit(tty, N_TTY) < 0)
				pr_err("tty: reinitializing N_TTY failed\n");
		}
	}

	if (tty->ldisc && tty->ldisc->ops->num != old_disc && tty->ops->set_ldisc) {
		down_read(&tty->termios_rwsem);
		tty->ops->set_ldisc(tty);
		up_read(&tty->termios_rwsem);
	}

out:
	tty_ldisc_unlock(tty);
	/* Input may have been held up while the discipline was halted. */
	if (tty->port)
		tty_buffer_restart_work(tty->port);
	tty_unlock(tty);
	return retval;
}
EXPORT_SYMBOL(tty_set_ldisc);

/*
 * Hangup, with the tty lock held: flush and notify the discipline, wake its
 * users so they drop their references, then either re-attach a fresh
 * instance (reinit: the line stays open through /dev/console) or leave the
 * tty without one until the next open.
 */
extern "C" void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}

	wake_poll(&tty->write_wait, POLLOUT);
	wake_poll(&tty->read_wait, POLLIN);

	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	/*
	 * Every user has left: those who come next find the discipline this
	 * hangup leaves and must be served by it, not turned away while the
	 * driver's part of the hangup (a close that drains, say) still runs.
	 */
	clear_bit(TTY_HUPPING, &tty->flags);

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
		tty_reset_termios(tty);

	if (tty->ldisc) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0)
				tty_ldisc_reinit(tty, N_TTY);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

/* Opens the discipline of a new tty and, for a pty pair, of its partner. */
extern "C" int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

/* Final release, without the tty locks: kill both disciplines of a pair. */
extern "C" void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;
	if (WARN_ON_ONCE(o_tty == tty))
		o_tty = nullptr;

	/* Both semaphores, the lower address first. */
	struct tty_struct *first = tty, *second = o_tty;
	if (second && second < first) {
		first = o_tty;
		second = tty;
	}
	ldsem_down_write(&first->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	set_bit(TTY_LDISC_HALTED, &first->flags);
	if (second) {
		ldsem_down_write(&second->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
		set_bit(TTY_LDISC_HALTED, &second->flags);
	}

	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_ldisc_unlock_pair(tty, o_tty);
}

/* Attaches (without opening) an N_TTY instance to a new tty. */
extern "C" void tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		panic("n_tty: init_tty");
	tty->ldisc = ld;
}

extern "C" void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}
