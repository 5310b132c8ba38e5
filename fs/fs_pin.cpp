/*
 * Pins: small objects hung on a mount (and optionally on a group list of a
 * super block or of an unmount in progress) that are killed when it goes.
 * A pin is killed once; later killers wait until the first one is done.
 */
#include <varno/fs_pin.h>
#include <varno/fs.h>
#include <varno/spinlock.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include "mount.h"

static DEFINE_SPINLOCK(pin_lock);

extern "C" void pin_remove(struct fs_pin *pin)
{
	spin_lock(&pin_lock);
	hlist_del_init(&pin->m_list);
	hlist_del_init(&pin->s_list);
	spin_unlock(&pin_lock);
	SpinLockIrq guard(pin->wait.lock);
	pin->done = 1;
	wake_up_all_locked(&pin->wait);
}

extern "C" void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *p)
{
	SpinLock guard(pin_lock);
	if (p)
		hlist_add_head(&pin->s_list, p);
	hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
}

extern "C" void pin_insert(struct fs_pin *pin, struct vfsmount *m)
{
	pin_insert_group(pin, m, &m->mnt_sb->s_pins);
}

/*
 * Called inside an RCU read section, which keeps the pin's memory valid while
 * we look at it; every path out ends the section.
 */
extern "C" void pin_kill(struct fs_pin *p)
{
	DEFINE_WAIT(wait);

	if (!p) {
		rcu_read_unlock();
		return;
	}
	spin_lock_irq(&p->wait.lock);
	if (likely(!p->done)) {
		p->done = -1;
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		p->kill(p);
		return;
	}
	if (p->done > 0) {
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		return;
	}
	__add_wait_queue(&p->wait, &wait);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		/* The wake-up took our entry off: pin_remove has run. */
		if (likely(list_empty(&wait.task_list)))
			break;
		spin_lock_irq(&p->wait.lock);
		if (p->done > 0) {
			spin_unlock_irq(&p->wait.lock);
			break;
		}
	}
	rcu_read_unlock();
}

extern "C" void mnt_pin_kill(struct mount *m)
{
	for (;;) {
		struct hlist_node *p;

		rcu_read_lock();
		p = READ_ONCE(m->mnt_pins.first);
		if (!p) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(p, struct fs_pin, m_list));
	}
}

extern "C" void group_pin_kill(struct hlist_head *head)
{
	for (;;) {
		struct hlist_node *q;

		rcu_read_lock();
		q = READ_ONCE(head->first);
		if (!q) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(q, struct fs_pin, s_list));
	}
}
