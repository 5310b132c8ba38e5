/*
 * epoll: an instance keeps its interest set between calls. Each watch
 * (epitem) queues one eppoll_entry on every wait queue its file's poll
 * operation registers; a wake-up there runs ep_poll_callback, which puts the
 * watch on the instance's ready list and wakes the instance's waiters. A
 * wait only walks the ready list.
 *
 * Locks, outermost first: epmutex (topology changes that can make loops or
 * long wake-up paths, and file release), an instance's mtx, a nested
 * instance's mtx, the watched file's f_lock, the instance's lock. The
 * callback runs under the watched queue's own lock and takes the instance's
 * lock, so wait entries are never removed under the instance's lock, and no
 * file's poll operation is called under it.
 *
 * While events are copied out (mtx held, lock not) the ready list belongs
 * to the copier; callbacks chain their watches on ovflist instead, and the
 * chain is merged back when the copy ends.
 */
#include <varno/eventpoll.h>
#include <varno/anon_inodes.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/pm_wakeup.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/syscalls.h>
#include <varno/time64.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <asm/uaccess.h>
#include <uapi/varno/capability.h>

#include "eventpoll_internal.h"

/* /proc/sys/fs/epoll/max_user_watches (0..LONG_MAX). */
long max_user_watches;

namespace {

constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr u32 EPOLLINOUT_BITS = POLLIN | POLLOUT;
constexpr u32 EPOLLEXCLUSIVE_OK_BITS = EPOLLINOUT_BITS | POLLERR | POLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
static_assert((~EPOLLEXCLUSIVE_OK_BITS) == 0x4fffffe2U, "bits refused beside the exclusive bit");

/* Largest maxevents whose records fit a signed 32-bit byte count. */
constexpr int EP_MAX_EVENTS = 0x7fffffff / (int)sizeof(struct epoll_event);
static_assert(EP_MAX_EVENTS == 178956970);

/* What one watch costs the user's allowance: an epitem and an eppoll_entry. */
constexpr unsigned long EP_ITEM_COST = 200;

/* Wake-up paths a file may sit on, by depth (index 0 is never consulted). */
constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = { 1000, 500, 100, 50, 10 };
int path_count[PATH_ARR_SIZE];

DEFINE_MUTEX(epmutex);
LIST_HEAD(visited_list);
/* Files whose wake-up paths an add must count; linked through f_tfile_llink. */
LIST_HEAD(tfile_check_list);

struct nested_calls poll_loop_ncalls;
struct nested_calls poll_safewake_ncalls;
struct nested_calls poll_readywalk_ncalls;

struct kmem_cache *epi_cache;
struct kmem_cache *pwq_cache;

/* The poll table of an insert, with the watch it registers. */
struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

struct ep_send_events_data {
	int maxevents;
	struct epoll_event __user *events;
};

struct readyevents_arg {
	struct eventpoll *ep;
	bool locked;
};

bool ep_is_linked(struct list_head *p)
{
	return !list_empty(p);
}

struct eppoll_entry *ep_pwq_from_wait(wait_queue_t *p)
{
	return container_of(p, struct eppoll_entry, wait);
}

struct epitem *ep_item_from_wait(wait_queue_t *p)
{
	return ep_pwq_from_wait(p)->base;
}

struct epitem *ep_item_from_epqueue(poll_table *p)
{
	return container_of(p, struct ep_pqueue, pt)->epi;
}

bool ep_op_has_event(int op)
{
	return op != EPOLL_CTL_DEL;
}

int ep_cmp_ffd(const struct epoll_filefd *p1, const struct epoll_filefd *p2)
{
	if (p1->file != p2->file)
		return p1->file > p2->file ? 1 : -1;
	return p1->fd - p2->fd;
}

bool ep_events_available(struct eventpoll *ep)
{
	return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR;
}

void path_count_init()
{
	for (int i = 0; i < PATH_ARR_SIZE; i++)
		path_count[i] = 0;
}

int path_count_inc(int nests)
{
	/* Waking the instance that was added to is always allowed. */
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

/* ---- wakeup sources ---- */

struct wakeup_source *ep_wakeup_source(struct epitem *epi)
{
	return READ_ONCE(epi->ws);
}

void ep_pm_stay_awake(struct epitem *epi)
{
	struct wakeup_source *ws = ep_wakeup_source(epi);

	if (ws)
		__pm_stay_awake(ws);
}

bool ep_has_wakeup_source(struct epitem *epi)
{
	return READ_ONCE(epi->ws) != nullptr;
}

void ep_pm_stay_awake_rcu(struct epitem *epi)
{
	rcu_read_lock();
	ep_pm_stay_awake(epi);
	rcu_read_unlock();
}

int ep_create_wakeup_source(struct epitem *epi)
{
	struct wakeup_source *ws;

	if (!epi->ep->ws) {
		epi->ep->ws = wakeup_source_register("eventpoll");
		if (!epi->ep->ws)
			return -ENOMEM;
	}
	ws = wakeup_source_register((const char *)epi->ffd.file->f_path.dentry->d_name.name);
	if (!ws)
		return -ENOMEM;
	__atomic_store_n(&epi->ws, ws, __ATOMIC_RELEASE);
	return 0;
}

/* Callers hold mtx; callbacks may still be reading the source under RCU. */
void ep_destroy_wakeup_source(struct epitem *epi)
{
	struct wakeup_source *ws = ep_wakeup_source(epi);

	WRITE_ONCE(epi->ws, nullptr);
	synchronize_rcu();
	wakeup_source_unregister(ws);
}

/* ---- nested calls ---- */

void ep_nested_calls_init(struct nested_calls *ncalls)
{
	INIT_LIST_HEAD(&ncalls->tasks_call_list);
	spin_lock_init(&ncalls->lock);
}

/*
 * Runs nproc(priv, cookie, depth) unless the same context is already inside
 * a call with this cookie (a loop) or more than EP_MAX_NESTS deep; then -1.
 */
int ep_call_nested(struct nested_calls *ncalls, int max_nests, int (*nproc)(void *, void *, int), void *priv,
		   void *cookie, void *ctx)
{
	int error, call_nests = 0;
	unsigned long flags;
	struct list_head *lsthead = &ncalls->tasks_call_list;
	struct nested_call_node *tncur;
	struct nested_call_node tnode;

	spin_lock_irqsave(&ncalls->lock, flags);
	list_for_each_entry(tncur, lsthead, llink) {
		if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > max_nests)) {
			error = -1;
			goto out_unlock;
		}
	}
	tnode.ctx = ctx;
	tnode.cookie = cookie;
	list_add(&tnode.llink, lsthead);
	spin_unlock_irqrestore(&ncalls->lock, flags);

	error = (*nproc)(priv, cookie, call_nests);

	spin_lock_irqsave(&ncalls->lock, flags);
	list_del(&tnode.llink);
out_unlock:
	spin_unlock_irqrestore(&ncalls->lock, flags);
	return error;
}

int ep_poll_wakeup_proc(void *priv, void *cookie, int call_nests)
{
	wake_up_poll((wait_queue_head_t *)cookie, POLLIN);
	return 0;
}

/*
 * Wakes those polling an instance. The chain of wake-ups through nested
 * instances runs in the waking task, so the task is the context: a loop of
 * instances ends at the first repeated queue. (Wake-ups run in task context
 * and may be preempted here, so two tasks on one processor can both be
 * inside; keyed by processor, the second would be taken for a loop and its
 * wake-up lost.)
 */
void ep_poll_safewake(wait_queue_head_t *wq)
{
	ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq, current);
}

/* ---- registrations ---- */

void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
	wait_queue_head_t *whead;

	rcu_read_lock();
	/* A queue whose owner freed it (key POLLFREE) was already left. */
	whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

void ep_unregister_pollwait(struct eventpoll *ep, struct epitem *epi)
{
	struct list_head *lsthead = &epi->pwqlist;

	while (!list_empty(lsthead)) {
		struct eppoll_entry *pwq = list_first_entry(lsthead, struct eppoll_entry, llink);

		list_del(&pwq->llink);
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

unsigned int ep_item_poll(struct epitem *epi, poll_table *pt)
{
	pt->_key = epi->event.events;
	return epi->ffd.file->f_op->poll(epi->ffd.file, pt) & epi->event.events;
}

void epi_rcu_free(struct callback_head *head)
{
	struct epitem *epi = container_of(head, struct epitem, rcu);

	kmem_cache_free(epi_cache, epi);
}

/*
 * Moves the ready list aside, runs sproc on it without the lock and merges
 * back what is left and what arrived meanwhile.
 */
int ep_scan_ready_list(struct eventpoll *ep, int (*sproc)(struct eventpoll *, struct list_head *, void *),
		       void *priv, int depth, bool ep_locked)
{
	int error, pwake = 0;
	unsigned long flags;
	struct epitem *epi, *nepi;
	LIST_HEAD(txlist);

	if (!ep_locked)
		mutex_lock_nested(&ep->mtx, depth);

	spin_lock_irqsave(&ep->lock, flags);
	list_splice_init(&ep->rdllist, &txlist);
	ep->ovflist = nullptr;
	spin_unlock_irqrestore(&ep->lock, flags);

	error = (*sproc)(ep, &txlist, priv);

	spin_lock_irqsave(&ep->lock, flags);
	for (nepi = ep->ovflist; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
		/* Still on txlist: it goes back with the rest below. */
		if (!ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	ep->ovflist = EP_UNACTIVE_PTR;
	list_splice(&txlist, &ep->rdllist);
	__pm_relax(ep->ws);

	if (!list_empty(&ep->rdllist)) {
		if (waitqueue_active(&ep->wq))
			wake_up_locked(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);

	if (!ep_locked)
		mutex_unlock(&ep->mtx);

	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return error;
}

/* Under mtx. */
int ep_remove(struct eventpoll *ep, struct epitem *epi)
{
	unsigned long flags;
	struct file *file = epi->ffd.file;

	ep_unregister_pollwait(ep, epi);

	spin_lock(&file->f_lock);
	list_del_rcu(&epi->fllink);
	spin_unlock(&file->f_lock);

	rb_erase(&epi->rbn, &ep->rbr);

	spin_lock_irqsave(&ep->lock, flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irqrestore(&ep->lock, flags);

	wakeup_source_unregister(ep_wakeup_source(epi));
	/* The path check walks f_ep_links under RCU: free after a grace period. */
	call_rcu(&epi->rcu, epi_rcu_free);

	atomic_long_add(-1, &ep->user->epoll_watches);
	return 0;
}

void ep_free(struct eventpoll *ep)
{
	struct rb_node *rbp;

	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(&ep->poll_wait);

	/*
	 * epmutex keeps a concurrent release of a watched file
	 * (eventpoll_release_file) from working on our watches meanwhile.
	 * Every callback is unhooked first, so none runs on a watch being
	 * freed below.
	 */
	mutex_lock(&epmutex);
	for (rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);

		ep_unregister_pollwait(ep, epi);
	}
	mutex_lock(&ep->mtx);
	while ((rbp = rb_first(&ep->rbr)) != nullptr) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);

		ep_remove(ep, epi);
	}
	mutex_unlock(&ep->mtx);
	mutex_unlock(&epmutex);

	free_uid(ep->user);
	wakeup_source_unregister(ep->ws);
	kfree(ep);
}

int ep_eventpoll_release(struct inode *inode, struct file *file)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;

	if (ep)
		ep_free(ep);
	return 0;
}

int ep_read_events_proc(struct eventpoll *ep, struct list_head *head, void *priv)
{
	struct epitem *epi, *tmp;
	poll_table pt;

	init_poll_funcptr(&pt, nullptr);
	list_for_each_entry_safe(epi, tmp, head, rdllink) {
		if (ep_item_poll(epi, &pt))
			return POLLIN | POLLRDNORM;
		/* Not ready after all: a later wake-up queues it again. */
		__pm_relax(ep_wakeup_source(epi));
		list_del_init(&epi->rdllink);
	}
	return 0;
}

int ep_poll_readyevents_proc(void *priv, void *cookie, int call_nests)
{
	struct readyevents_arg *arg = (struct readyevents_arg *)priv;

	return ep_scan_ready_list(arg->ep, ep_read_events_proc, nullptr, call_nests + 1, arg->locked);
}

void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt);

unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	int pollflags;
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	/* Being added to another instance, whose epoll_ctl holds our mtx. */
	struct readyevents_arg arg = { .ep = ep, .locked = wait && wait->_qproc == ep_ptable_queue_proc };

	poll_wait(file, &ep->poll_wait, wait);

	pollflags = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, &arg, ep,
				   current);
	return pollflags != -1 ? (unsigned int)pollflags : 0;
}

void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventpoll *ep = (struct eventpoll *)f->private_data;

	MutexGuard guard(ep->mtx);
	for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		u32 events = epi->event.events;
		u64 data = epi->event.data;

		seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, events, (unsigned long long)data);
		if (seq_has_overflowed(m))
			break;
	}
}

} // namespace

constinit const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

namespace {

/*
 * Called by a watched file's wake-up with that queue's lock held. The
 * result tells an exclusive wake-up whether this entry used it up.
 */
int ep_poll_callback(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	int pwake = 0;
	unsigned long flags;
	struct epitem *epi = ep_item_from_wait(wait);
	struct eventpoll *ep = epi->ep;
	const unsigned long k = (unsigned long)key;
	int ewake = 0;

	spin_lock_irqsave(&ep->lock, flags);

	/* Disabled: a one-shot watch already reported. */
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (key && !(k & epi->event.events))
		goto out_unlock;

	/* A copy-out owns the ready list: chain the watch for later. */
	if (ep->ovflist != EP_UNACTIVE_PTR) {
		if (epi->next == EP_UNACTIVE_PTR) {
			epi->next = ep->ovflist;
			ep->ovflist = epi;
			if (READ_ONCE(epi->ws))
				__pm_stay_awake(ep->ws);
		}
		goto out_unlock;
	}

	if (!ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake_rcu(epi);
	}

	if (waitqueue_active(&ep->wq)) {
		if ((epi->event.events & EPOLLEXCLUSIVE) && !(k & POLLFREE)) {
			switch (k & EPOLLINOUT_BITS) {
			case POLLIN:
				if (epi->event.events & POLLIN)
					ewake = 1;
				break;
			case POLLOUT:
				if (epi->event.events & POLLOUT)
					ewake = 1;
				break;
			case 0:
				ewake = 1;
				break;
			}
		}
		wake_up_locked(&ep->wq);
	}
	if (waitqueue_active(&ep->poll_wait))
		pwake++;

out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);

	if (pwake)
		ep_poll_safewake(&ep->poll_wait);

	if (!(epi->event.events & EPOLLEXCLUSIVE))
		ewake = 1;

	if (k & POLLFREE) {
		/*
		 * The queue's owner frees it after this wake-up: leave it now
		 * (its lock is held) and make sure unregistration never
		 * touches it again.
		 */
		list_del_init(&wait->task_list);
		__atomic_store_n(&ep_pwq_from_wait(wait)->whead, (wait_queue_head_t *)nullptr, __ATOMIC_RELEASE);
	}
	return ewake;
}

void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt)
{
	struct epitem *epi = ep_item_from_epqueue(pt);
	struct eppoll_entry *pwq;

	if (epi->nwait >= 0 && (pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL))) {
		init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
		pwq->whead = whead;
		pwq->base = epi;
		if (epi->event.events & EPOLLEXCLUSIVE)
			add_wait_queue_exclusive(whead, &pwq->wait);
		else
			add_wait_queue(whead, &pwq->wait);
		list_add_tail(&pwq->llink, &epi->pwqlist);
		epi->nwait++;
	} else {
		/* The insert fails and undoes what was registered. */
		epi->nwait = -1;
	}
}

void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
	struct rb_node **p = &ep->rbr.rb_node, *parent = nullptr;

	while (*p) {
		parent = *p;
		struct epitem *epic = rb_entry(parent, struct epitem, rbn);
		if (ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0)
			p = &parent->rb_right;
		else
			p = &parent->rb_left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	struct epoll_filefd ffd = { .file = file, .fd = fd };

	for (struct rb_node *rbp = ep->rbr.rb_node; rbp;) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);

		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

/*
 * Walks the instances that watch file, counting the wake-up paths that end
 * at an unwatched instance, by depth.
 */
int reverse_path_check_proc(void *priv, void *cookie, int call_nests)
{
	int error = 0;
	struct file *file = (struct file *)priv;
	struct epitem *epi;

	if (call_nests > EP_MAX_NESTS)
		return -1;

	rcu_read_lock();
	list_for_each_entry_rcu(epi, &file->f_ep_links, fllink) {
		struct file *child_file = epi->ep->file;

		if (is_file_epoll(child_file)) {
			if (list_empty(&child_file->f_ep_links)) {
				if (path_count_inc(call_nests)) {
					error = -1;
					break;
				}
			} else {
				error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc,
						       child_file, child_file, current);
			}
			if (error != 0)
				break;
		} else {
			printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
		}
	}
	rcu_read_unlock();
	return error;
}

int reverse_path_check()
{
	int error = 0;
	struct file *current_file;

	list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
		path_count_init();
		error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, current_file,
				       current_file, current);
		if (error)
			break;
	}
	return error;
}

/* Under mtx. */
int ep_insert(struct eventpoll *ep, struct epoll_event *event, struct file *tfile, int fd, int full_check)
{
	int error, pwake = 0;
	unsigned int revents;
	unsigned long flags;
	long user_watches;
	struct epitem *epi;
	struct ep_pqueue epq;

	user_watches = atomic_long_read(&ep->user->epoll_watches);
	if (unlikely(user_watches >= READ_ONCE(max_user_watches)))
		return -ENOSPC;
	epi = (struct epitem *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;

	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->ffd.file = tfile;
	epi->ffd.fd = fd;
	epi->event = *event;
	epi->nwait = 0;
	epi->next = EP_UNACTIVE_PTR;
	epi->ws = nullptr;
	if (epi->event.events & EPOLLWAKEUP) {
		error = ep_create_wakeup_source(epi);
		if (error)
			goto error_create_wakeup_source;
	}

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	/* Registers on the file's queues; a wake-up may come at once. */
	revents = ep_item_poll(epi, &epq.pt);

	error = -ENOMEM;
	if (epi->nwait < 0)
		goto error_unregister;

	spin_lock(&tfile->f_lock);
	list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
	spin_unlock(&tfile->f_lock);

	ep_rbtree_insert(ep, epi);

	error = -EINVAL;
	if (full_check && reverse_path_check())
		goto error_remove_epi;

	spin_lock_irqsave(&ep->lock, flags);
	if (revents && !ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake(epi);
		if (waitqueue_active(&ep->wq))
			wake_up_locked(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);

	atomic_long_add(1, &ep->user->epoll_watches);

	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;

error_remove_epi:
	spin_lock(&tfile->f_lock);
	list_del_rcu(&epi->fllink);
	spin_unlock(&tfile->f_lock);
	rb_erase(&epi->rbn, &ep->rbr);

error_unregister:
	ep_unregister_pollwait(ep, epi);
	/* A callback may have queued it between registration and now. */
	spin_lock_irqsave(&ep->lock, flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irqrestore(&ep->lock, flags);
	wakeup_source_unregister(ep_wakeup_source(epi));
	/* The path check may have seen it on f_ep_links. */
	call_rcu(&epi->rcu, epi_rcu_free);
	return error;

error_create_wakeup_source:
	kmem_cache_free(epi_cache, epi);
	return error;
}

/* Under mtx. */
int ep_modify(struct eventpoll *ep, struct epitem *epi, struct epoll_event *event)
{
	int pwake = 0;
	unsigned int revents;
	poll_table pt;

	init_poll_funcptr(&pt, nullptr);

	epi->event.events = event->events;
	epi->event.data = event->data;
	if (epi->event.events & EPOLLWAKEUP) {
		if (!ep_has_wakeup_source(epi))
			ep_create_wakeup_source(epi);
	} else if (ep_has_wakeup_source(epi)) {
		ep_destroy_wakeup_source(epi);
	}

	/*
	 * The new events are stored before the file is polled; a callback
	 * that ran before the store is covered by this poll, one after it
	 * sees the new events.
	 */
	smp_mb();

	revents = ep_item_poll(epi, &pt);

	if (revents) {
		SpinLockIrq guard(ep->lock);
		if (!ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
			if (waitqueue_active(&ep->wq))
				wake_up_locked(&ep->wq);
			if (waitqueue_active(&ep->poll_wait))
				pwake++;
		}
	}

	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;
}

int ep_send_events_proc(struct eventpoll *ep, struct list_head *head, void *priv)
{
	struct ep_send_events_data *esed = (struct ep_send_events_data *)priv;
	int eventcnt;
	unsigned int revents;
	struct epitem *epi;
	struct epoll_event __user *uevent;
	struct wakeup_source *ws;
	poll_table pt;

	init_poll_funcptr(&pt, nullptr);

	for (eventcnt = 0, uevent = esed->events; !list_empty(head) && eventcnt < esed->maxevents;) {
		epi = list_first_entry(head, struct epitem, rdllink);

		/*
		 * The instance's own source covers the time between this
		 * watch leaving the ready list and possibly going back.
		 */
		ws = ep_wakeup_source(epi);
		if (ws) {
			if (ws->active)
				__pm_stay_awake(ep->ws);
			__pm_relax(ws);
		}

		list_del_init(&epi->rdllink);

		revents = ep_item_poll(epi, &pt);

		/* Nothing now: it drops off the ready list until the next wake-up. */
		if (!revents)
			continue;

		struct epoll_event rec = { .events = revents, .data = epi->event.data };
		if (copy_to_user(uevent, &rec, sizeof(rec))) {
			list_add(&epi->rdllink, head);
			ep_pm_stay_awake(epi);
			return eventcnt ? eventcnt : -EFAULT;
		}
		eventcnt++;
		uevent++;
		if (epi->event.events & EPOLLONESHOT) {
			epi->event.events &= EP_PRIVATE_BITS;
		} else if (!(epi->event.events & EPOLLET)) {
			/*
			 * Level-triggered: checked again on the next wait. The
			 * ready list is ours during the copy (callbacks go to
			 * ovflist), so no lock is needed.
			 */
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	return eventcnt;
}

int ep_send_events(struct eventpoll *ep, struct epoll_event __user *events, int maxevents)
{
	struct ep_send_events_data esed = { .maxevents = maxevents, .events = events };

	return ep_scan_ready_list(ep, ep_send_events_proc, &esed, 0, false);
}

struct timespec64 ep_set_mstimeout(long ms)
{
	struct timespec64 now, ts = {
		.tv_sec = ms / (long)MSEC_PER_SEC,
		.tv_nsec = (long)NSEC_PER_MSEC * (ms % (long)MSEC_PER_SEC),
	};

	ktime_get_ts64(&now);
	return timespec64_add_safe(now, ts);
}

int ep_poll(struct eventpoll *ep, struct epoll_event __user *events, int maxevents, long timeout)
{
	int res = 0, eavail, timed_out = 0;
	unsigned long flags;
	u64 slack = 0;
	wait_queue_t wait;
	ktime_t expires, *to = nullptr;

	if (timeout > 0) {
		struct timespec64 end_time = ep_set_mstimeout(timeout);

		slack = select_estimate_accuracy(&end_time);
		to = &expires;
		*to = end_time.tv_sec >= KTIME_SEC_MAX ? KTIME_MAX : timespec64_to_ktime(end_time);
	} else if (timeout == 0) {
		/* One look, no sleep. */
		timed_out = 1;
		spin_lock_irqsave(&ep->lock, flags);
		goto check_events;
	}

fetch_events:
	spin_lock_irqsave(&ep->lock, flags);

	if (!ep_events_available(ep)) {
		/*
		 * Exclusive, at the front: a wake-up takes the most recent
		 * waiter, whose cache is warmest.
		 */
		init_waitqueue_entry(&wait, current);
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		__add_wait_queue(&ep->wq, &wait);

		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (ep_events_available(ep) || timed_out)
				break;
			if (signal_pending(current)) {
				res = -EINTR;
				break;
			}
			spin_unlock_irqrestore(&ep->lock, flags);
			if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
				timed_out = 1;
			spin_lock_irqsave(&ep->lock, flags);
		}
		__remove_wait_queue(&ep->wq, &wait);
		__set_current_state(TASK_RUNNING);
	}

check_events:
	/* A copy in progress may yet leave something. */
	eavail = ep_events_available(ep);
	spin_unlock_irqrestore(&ep->lock, flags);

	/* Nothing delivered after all (another waiter took it): wait on. */
	if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out)
		goto fetch_events;
	return res;
}

/*
 * A file on the check list is held by it until the list is cleared: the
 * watch that led to it may be deleted and the file closed while the add is
 * still under way. A file already on its way out (no reference left, its
 * release waiting for epmutex) is not put on the list: its watches go
 * as soon as the add is done.
 */
void tfile_check_list_add(struct file *file)
{
	long c = atomic_long_read(&file->f_count);

	for (;;) {
		if (c == 0)
			return;
		long seen = atomic_long_cmpxchg(&file->f_count, c, c + 1);
		if (seen == c)
			break;
		c = seen;
	}
	list_add(&file->f_tfile_llink, &tfile_check_list);
}

/*
 * Runs under epmutex with the instance's mtx dropped: visits the instances
 * reachable from file, failing on a loop back to the adder or too deep a
 * chain, and collects the plain files met for the path check.
 */
int ep_loop_check_proc(void *priv, void *cookie, int call_nests)
{
	int error = 0;
	struct file *file = (struct file *)priv;
	struct eventpoll *ep = (struct eventpoll *)file->private_data;

	mutex_lock_nested(&ep->mtx, call_nests + 1);
	ep->visited = 1;
	list_add(&ep->visited_list_link, &visited_list);
	for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);

		if (unlikely(is_file_epoll(epi->ffd.file))) {
			struct eventpoll *ep_tovisit = (struct eventpoll *)epi->ffd.file->private_data;

			if (ep_tovisit->visited)
				continue;
			error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, epi->ffd.file,
					       ep_tovisit, current);
			if (error != 0)
				break;
		} else if (list_empty(&epi->ffd.file->f_tfile_llink)) {
			tfile_check_list_add(epi->ffd.file);
		}
	}
	mutex_unlock(&ep->mtx);
	return error;
}

int ep_loop_check(struct eventpoll *ep, struct file *file)
{
	int ret;
	struct eventpoll *ep_cur, *ep_next;

	ret = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, file, ep, current);
	list_for_each_entry_safe(ep_cur, ep_next, &visited_list, visited_list_link) {
		ep_cur->visited = 0;
		list_del(&ep_cur->visited_list_link);
	}
	return ret;
}

/* Drops the check list and the references it held (the releases are deferred: epmutex is held). */
void clear_tfile_check_list()
{
	while (!list_empty(&tfile_check_list)) {
		struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);

		list_del_init(&file->f_tfile_llink);
		fput(file);
	}
	INIT_LIST_HEAD(&tfile_check_list);
}

int ep_alloc(struct eventpoll **pep)
{
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);

	if (unlikely(!ep))
		return -ENOMEM;

	spin_lock_init(&ep->lock);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT;
	ep->ovflist = EP_UNACTIVE_PTR;
	INIT_LIST_HEAD(&ep->visited_list_link);
	ep->user = get_uid(current_user());

	*pep = ep;
	return 0;
}

/* Without the right to block suspend the request is dropped, not refused. */
void ep_take_care_of_epollwakeup(struct epoll_event *epev)
{
	if ((epev->events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epev->events &= ~EPOLLWAKEUP;
}

int eventpoll_init()
{
	/* 4 % of low memory, at EP_ITEM_COST a watch. */
	max_user_watches = (long)(((totalram_pages / 25) << PAGE_SHIFT) / EP_ITEM_COST);

	ep_nested_calls_init(&poll_loop_ncalls);
	ep_nested_calls_init(&poll_safewake_ncalls);
	ep_nested_calls_init(&poll_readywalk_ncalls);

	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(eventpoll_init);

} // namespace

extern "C" {

bool is_file_epoll(struct file *f)
{
	return f->f_op == &eventpoll_fops;
}

void eventpoll_release_file(struct file *file)
{
	struct eventpoll *ep;
	struct epitem *epi, *next;

	/*
	 * epmutex keeps the instances from going away under us (ep_free
	 * takes it too); each watch is removed under its instance's mtx.
	 */
	MutexGuard guard(epmutex);
	list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
		ep = epi->ep;
		mutex_lock_nested(&ep->mtx, 0);
		ep_remove(ep, epi);
		mutex_unlock(&ep->mtx);
	}
}

} // extern "C"

SYSCALL_DEFINE1(epoll_create1, int, flags)
{
	int error, fd;
	struct eventpoll *ep = nullptr;
	struct file *file;

	static_assert(EPOLL_CLOEXEC == O_CLOEXEC);

	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	error = ep_alloc(&ep);
	if (error < 0)
		return error;
	fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0) {
		error = fd;
		goto out_free_ep;
	}
	file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		error = (int)PTR_ERR(file);
		goto out_free_fd;
	}
	ep->file = file;
	fd_install(fd, file);
	return fd;

out_free_fd:
	put_unused_fd(fd);
out_free_ep:
	ep_free(ep);
	return error;
}

SYSCALL_DEFINE1(epoll_create, int, size)
{
	if (size <= 0)
		return -EINVAL;
	return sys_epoll_create1(0);
}

SYSCALL_DEFINE4(epoll_ctl, int, epfd, int, op, int, fd, struct epoll_event __user *, event)
{
	int error;
	int full_check = 0;
	struct fd f, tf;
	struct eventpoll *ep;
	struct epitem *epi;
	struct epoll_event epds;
	struct eventpoll *tep = nullptr;

	error = -EFAULT;
	if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(struct epoll_event)))
		goto error_return;

	error = -EBADF;
	f = fdget((unsigned int)epfd);
	if (!f.file)
		goto error_return;

	tf = fdget((unsigned int)fd);
	if (!tf.file)
		goto error_fput;

	/* A file that cannot tell readiness cannot be watched. */
	error = -EPERM;
	if (!tf.file->f_op->poll)
		goto error_tgt_fput;

	if (ep_op_has_event(op))
		ep_take_care_of_epollwakeup(&epds);

	error = -EINVAL;
	if (f.file == tf.file || !is_file_epoll(f.file))
		goto error_tgt_fput;

	/*
	 * Exclusive wake-ups only for adds of plain files, and only with the
	 * bits whose wake-ups they can judge.
	 */
	if (ep_op_has_event(op) && (epds.events & EPOLLEXCLUSIVE)) {
		if (op == EPOLL_CTL_MOD)
			goto error_tgt_fput;
		if (op == EPOLL_CTL_ADD && (is_file_epoll(tf.file) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
			goto error_tgt_fput;
	}

	ep = (struct eventpoll *)f.file->private_data;

	/*
	 * An add that may close a loop or lengthen wake-up paths takes
	 * epmutex, which orders outside mtx, and checks the whole topology:
	 * when this instance is itself watched, or the target is an instance.
	 */
	mutex_lock_nested(&ep->mtx, 0);
	if (op == EPOLL_CTL_ADD) {
		if (!list_empty(&f.file->f_ep_links) || is_file_epoll(tf.file)) {
			full_check = 1;
			mutex_unlock(&ep->mtx);
			mutex_lock(&epmutex);
			if (is_file_epoll(tf.file)) {
				error = -ELOOP;
				if (ep_loop_check(ep, tf.file) != 0) {
					clear_tfile_check_list();
					goto error_tgt_fput;
				}
			} else if (list_empty(&tf.file->f_tfile_llink)) {
				tfile_check_list_add(tf.file);
			}
			mutex_lock_nested(&ep->mtx, 0);
			if (is_file_epoll(tf.file)) {
				tep = (struct eventpoll *)tf.file->private_data;
				mutex_lock_nested(&tep->mtx, 1);
			}
		}
	}

	epi = ep_find(ep, tf.file, fd);

	error = -EINVAL;
	switch (op) {
	case EPOLL_CTL_ADD:
		if (!epi) {
			epds.events |= POLLERR | POLLHUP;
			error = ep_insert(ep, &epds, tf.file, fd, full_check);
		} else {
			error = -EEXIST;
		}
		if (full_check)
			clear_tfile_check_list();
		break;
	case EPOLL_CTL_DEL:
		if (epi)
			error = ep_remove(ep, epi);
		else
			error = -ENOENT;
		break;
	case EPOLL_CTL_MOD:
		if (epi) {
			if (!(epi->event.events & EPOLLEXCLUSIVE)) {
				epds.events |= POLLERR | POLLHUP;
				error = ep_modify(ep, epi, &epds);
			}
		} else {
			error = -ENOENT;
		}
		break;
	}
	if (tep)
		mutex_unlock(&tep->mtx);
	mutex_unlock(&ep->mtx);

error_tgt_fput:
	if (full_check)
		mutex_unlock(&epmutex);
	fdput(tf);
error_fput:
	fdput(f);
error_return:
	return error;
}

SYSCALL_DEFINE4(epoll_wait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout)
{
	int error;
	struct fd f;
	struct eventpoll *ep;

	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, events, (unsigned long)maxevents * sizeof(struct epoll_event)))
		return -EFAULT;

	f = fdget((unsigned int)epfd);
	if (!f.file)
		return -EBADF;

	error = -EINVAL;
	if (!is_file_epoll(f.file))
		goto error_fput;

	ep = (struct eventpoll *)f.file->private_data;
	error = ep_poll(ep, events, maxevents, timeout);

error_fput:
	fdput(f);
	return error;
}

namespace {

/*
 * Waits with *ksigmask (when given) as the blocked set for the wait.
 * Interrupted: the call's mask stays until the signal is delivered,
 * so its handler runs under it; the old mask comes back after.
 */
long epoll_wait_masked(int epfd, struct epoll_event __user *events, int maxevents, int timeout,
		       sigset_t *ksigmask)
{
	sigset_t sigsaved;

	if (ksigmask) {
		sigsaved = current->blocked;
		set_current_blocked(ksigmask);
	}

	long err = sys_epoll_wait(epfd, events, maxevents, timeout);

	if (ksigmask) {
		if (err == -EINTR) {
			current->saved_sigmask = sigsaved;
			current->restore_sigmask = 1;
		} else {
			set_current_blocked(&sigsaved);
		}
	}
	return err;
}

} // namespace

SYSCALL_DEFINE6(epoll_pwait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout,
		const sigset_t __user *, usigmask, size_t, sigsetsize)
{
	sigset_t ksigmask;

	if (usigmask) {
		if (sigsetsize != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask)))
			return -EFAULT;
	}
	return (int)epoll_wait_masked(epfd, events, maxevents, timeout, usigmask ? &ksigmask : nullptr);
}

/*
 * The 32-bit signal-set layout converted, then the same as epoll_pwait.
 * The 32-bit table routes epoll_pwait to the native entry (the layouts
 * agree on this machine), so no table slot names this one.
 */
COMPAT_SYSCALL_DEFINE6(epoll_pwait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout,
		       const compat_sigset_t __user *, usigmask, compat_size_t, sigsetsize)
{
	compat_sigset_t csigmask;
	sigset_t ksigmask;

	if (usigmask) {
		if (sigsetsize != sizeof(compat_sigset_t))
			return -EINVAL;
		if (copy_from_user(&csigmask, usigmask, sizeof(csigmask)))
			return -EFAULT;
		sigset_from_compat(&ksigmask, &csigmask);
	}
	return epoll_wait_masked(epfd, events, maxevents, timeout, usigmask ? &ksigmask : nullptr);
}
