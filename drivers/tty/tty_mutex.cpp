/*
 * The tty lock: tty->legacy_mutex, held across open, release, hangup and
 * the requests that change the line's state. Holding it holds a reference
 * on the tty.
 */
#include <varno/tty.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

bool tty_magic_ok(struct tty_struct *tty, const char *what)
{
	if (tty->magic == TTY_MAGIC)
		return true;
	WARN(1, "%s Bad %p\n", what, tty);
	return false;
}

} // namespace

extern "C" void tty_lock(struct tty_struct *tty)
{
	if (!tty_magic_ok(tty, "L"))
		return;
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}
EXPORT_SYMBOL(tty_lock);

extern "C" int tty_lock_interruptible(struct tty_struct *tty)
{
	if (!tty_magic_ok(tty, "L"))
		return -EIO;
	tty_kref_get(tty);
	int ret = mutex_lock_interruptible(&tty->legacy_mutex);
	if (ret)
		tty_kref_put(tty);
	return ret;
}

extern "C" void tty_unlock(struct tty_struct *tty)
{
	if (!tty_magic_ok(tty, "U"))
		return;
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}
EXPORT_SYMBOL(tty_unlock);

/* A pty slave whose master is already locked; nothing for a tty alone. */
extern "C" void tty_lock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_lock(tty);
}

extern "C" void tty_unlock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

/* Lock-class annotations only serve lock validation, which this build does not do. */
extern "C" void tty_set_lock_subclass(struct tty_struct *tty)
{
}
