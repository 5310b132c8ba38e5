/*
 * Automatic session groups. A new session gets a task group of its own
 * under the root group, shared by the session's processes through their
 * signal records and inherited at fork. Tasks use it only while the switch
 * is on and the cpu controller leaves them in the root group; the session's
 * weight is set through /proc/<pid>/autogroup as a nice value.
 */
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kref.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/autogroup.h>
#include <varno/sched/policy.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/sprintf.h>
#include "sched.h"
#include "task_group.h"
#include "autogroup.h"

struct autogroup {
	struct kref kref;
	struct task_group *tg;
	struct rw_semaphore lock;
	unsigned long id;
	int nice;
};

namespace {

struct autogroup autogroup_default;
atomic_t autogroup_seq_nr;
/* One stamp for all writers: unprivileged nice writes at most every 0.1 s. */
unsigned long next_nice_write;

void autogroup_destroy(struct kref *kref)
{
	struct autogroup *ag = container_of(kref, struct autogroup, kref);

	sched_offline_group(ag->tg);
	/* Freeing the task group frees the record too (autogroup_free). */
	sched_destroy_group(ag->tg);
}

void autogroup_kref_put(struct autogroup *ag)
{
	kref_put(&ag->kref, autogroup_destroy);
}

struct autogroup *autogroup_kref_get(struct autogroup *ag)
{
	kref_get(&ag->kref);
	return ag;
}

struct autogroup *autogroup_task_get(struct task_struct *p)
{
	unsigned long flags;

	/* A task past its signal handlers' release: its record may be going. */
	if (!lock_task_sighand(p, &flags))
		return autogroup_kref_get(&autogroup_default);
	struct autogroup *ag = autogroup_kref_get(p->signal->autogroup);
	unlock_task_sighand(p, &flags);
	return ag;
}

struct autogroup *autogroup_create(void)
{
	auto *ag = static_cast<struct autogroup *>(kzalloc(sizeof(struct autogroup), GFP_KERNEL));
	if (!ag) {
		printk_ratelimited(KERN_WARNING "autogroup_create: %s failure.\n", "kmalloc()");
		return autogroup_kref_get(&autogroup_default);
	}
	struct task_group *tg = sched_create_group(&root_task_group);
	if (IS_ERR(tg)) {
		kfree(ag);
		printk_ratelimited(KERN_WARNING "autogroup_create: %s failure.\n", "sched_create_group()");
		return autogroup_kref_get(&autogroup_default);
	}

	kref_init(&ag->kref);
	init_rwsem(&ag->lock);
	ag->id = (unsigned long)atomic_inc_return(&autogroup_seq_nr);
	ag->tg = tg;
	tg->autogroup = ag;
	sched_online_group(tg, &root_task_group);
	return ag;
}

void autogroup_move_group(struct task_struct *p, struct autogroup *ag)
{
	struct task_struct *t;
	unsigned long flags;

	/* Only a live task starts a session or leaves one. */
	struct sighand_struct *sighand = lock_task_sighand(p, &flags);
	BUG_ON(!sighand);
	struct autogroup *prev = p->signal->autogroup;
	if (prev == ag) {
		unlock_task_sighand(p, &flags);
		return;
	}
	p->signal->autogroup = autogroup_kref_get(ag);
	/* Threads follow at once; a thread forked meanwhile inherits the new record's group. */
	for_each_thread(p, t)
		sched_move_task(t);
	unlock_task_sighand(p, &flags);

	autogroup_kref_put(prev);
}

} // namespace

extern "C" {

unsigned int sysctl_sched_autogroup_enabled = 0;

void autogroup_init(struct task_struct *init_task)
{
	autogroup_default.tg = &root_task_group;
	kref_init(&autogroup_default.kref);
	init_rwsem(&autogroup_default.lock);
	init_task->signal->autogroup = &autogroup_default;
}

void autogroup_free(struct task_group *tg)
{
	kfree(tg->autogroup);
}

bool task_wants_autogroup(struct task_struct *p, struct task_group *tg)
{
	if (tg != &root_task_group)
		return false;
	/* An exiting task leaves its session's group, which may be going away. */
	if (p->flags & PF_EXITING)
		return false;
	return true;
}

struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg)
{
	if (READ_ONCE(sysctl_sched_autogroup_enabled) && task_wants_autogroup(p, tg) && p->signal &&
	    p->signal->autogroup)
		return p->signal->autogroup->tg;
	return tg;
}

int autogroup_path(struct task_group *tg, char *buf, int buflen)
{
	if (!tg->autogroup)
		return 0;
	return snprintf(buf, (size_t)buflen, "%s-%ld", "/autogroup", (long)tg->autogroup->id);
}

void sched_autogroup_exit_task(struct task_struct *p)
{
	/*
	 * PF_EXITING is set: the move takes the task out of its session's
	 * group. A task not in one already runs where it will stay.
	 */
	if (!task_group(p)->autogroup)
		return;
	sched_move_task(p);
}

void sched_autogroup_create_attach(struct task_struct *p)
{
	struct autogroup *ag = autogroup_create();

	autogroup_move_group(p, ag);
	/* The signal record holds its own reference now. */
	autogroup_kref_put(ag);
}
EXPORT_SYMBOL(sched_autogroup_create_attach);

void sched_autogroup_detach(struct task_struct *p)
{
	autogroup_move_group(p, &autogroup_default);
}
EXPORT_SYMBOL(sched_autogroup_detach);

void sched_autogroup_fork(struct signal_struct *sig)
{
	/*
	 * The forking task's handlers cannot go while it runs (only it
	 * replaces or releases them): its own siglock, without the lookup
	 * that guards another task's, with the uncontended turns in line.
	 */
	struct task_struct *parent = current;
	struct sighand_struct *sighand = parent->sighand;

	if (unlikely(!sighand)) {
		sig->autogroup = autogroup_kref_get(&autogroup_default);
		return;
	}
	rt_spin_lock_inline(&sighand->siglock);
	sig->autogroup = autogroup_kref_get(parent->signal->autogroup);
	rt_spin_unlock_inline(&sighand->siglock);
}

void sched_autogroup_exit(struct signal_struct *sig)
{
	autogroup_kref_put(sig->autogroup);
}

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m)
{
	struct autogroup *ag = autogroup_task_get(p);

	if (ag->tg != &root_task_group) {
		down_read(&ag->lock);
		seq_printf(m, "/autogroup-%ld nice %d\n", (long)ag->id, ag->nice);
		up_read(&ag->lock);
	}
	autogroup_kref_put(ag);
}

int proc_sched_autogroup_set_nice(struct task_struct *p, int nice)
{
	if (nice < MIN_NICE || nice > MAX_NICE)
		return -EINVAL;

	int err = security_task_setnice(current, nice);
	if (err)
		return err;

	if (nice < 0 && !can_nice(current, nice))
		return -EPERM;

	if (!capable(CAP_SYS_ADMIN)) {
		unsigned long next = READ_ONCE(next_nice_write);
		if (time_before(jiffies, next))
			return -EAGAIN;
		WRITE_ONCE(next_nice_write, jiffies + HZ / 10);
	}

	struct autogroup *ag = autogroup_task_get(p);

	down_write(&ag->lock);
	err = sched_group_set_shares(ag->tg, scale_load((unsigned long)sched_prio_to_weight[nice + 20]));
	if (!err)
		ag->nice = nice;
	up_write(&ag->lock);

	autogroup_kref_put(ag);
	return err;
}

} // extern "C"

static int __init setup_autogroup(char *str)
{
	sysctl_sched_autogroup_enabled = 0;
	return 1;
}
__setup("noautogroup", setup_autogroup);
