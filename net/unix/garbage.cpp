/*
 * Files in flight between unix sockets and the collector of unreachable
 * ones.
 *
 * A file passed in a message is held by the buffer that carries it until
 * the receiver takes it. When the files are unix sockets, sockets can end
 * up referenced only from buffers queued on each other (a socket passed
 * over itself, two sockets passed to each other); the collector finds the
 * sockets whose every file reference is in flight and that no socket
 * reachable from outside holds, and frees the buffers that carry them.
 *
 * unix_gc_lock guards gc_inflight_list, gc_candidates, unix_tot_inflight,
 * gc_in_progress, every socket's link and gc_flags, and the users'
 * unix_inflight counts. Lock order: unix_gc_lock, then a socket's receive
 * queue lock.
 */
#include <varno/af_unix.h>
#include <varno/scm.h>
#include <varno/sock.h>
#include <varno/net.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/security.h>
#include <varno/list.h>
#include <varno/wait.h>
#include <varno/bug.h>
#include <varno/lock_guard.h>
#include <varno/lockdep.h>
#include <varno/skbuff.h>
#include <uapi/varno/resource.h>
#include <asm/current.h>
#include "af_unix_internal.h"

constinit DEFINE_SPINLOCK(unix_gc_lock);
constinit LIST_HEAD(gc_inflight_list);
constinit unsigned int unix_tot_inflight;

constinit bool gc_in_progress;

namespace {

constinit LIST_HEAD(gc_candidates);
constinit DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

/* gc_flags bits. */
constexpr int UNIX_GC_CANDIDATE = 0;
constexpr int UNIX_GC_MAYBE_CYCLE = 1;

/* Passed sockets may nest this deep. */
constexpr int UNIX_MAX_RECURSION = 4;

struct sock *unix_sock_of(struct unix_sock *u)
{
	return &u->sk;
}

/* The unix socket a passed file is, when it is a candidate of the running collection. */
struct sock *unix_candidate(struct file *filp)
{
	struct sock *sk = unix_get_socket(filp);

	if (sk && test_bit(UNIX_GC_CANDIDATE, &unix_sk(sk)->gc_flags))
		return sk;
	return nullptr;
}

/*
 * Visit the candidates passed in buffers queued on x; a buffer that carried
 * any moves to hitlist when one is given. Called with unix_gc_lock held.
 */
void scan_inflight(struct sock *x, void (*func)(struct unix_sock *), struct sk_buff_head *hitlist)
{
	struct sk_buff *skb, *next;

	lockdep_assert_held(&unix_gc_lock);
	SpinLockIrqSave g(x->sk_receive_queue.lock);
	skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
		struct scm_fp_list *fpl = static_cast<struct scm_fp_list *>(UNIXCB(skb).fp);
		bool hit = false;

		if (!fpl)
			continue;
		for (int i = fpl->count - 1; i >= 0; i--) {
			struct sock *sk = unix_candidate(fpl->fp[i]);

			if (sk) {
				hit = true;
				func(unix_sk(sk));
			}
		}
		if (hit && hitlist) {
			__skb_unlink(skb, &x->sk_receive_queue);
			__skb_queue_tail(hitlist, skb);
		}
	}
}

/* As scan_inflight, through a listener's embryos for a listening socket. */
void scan_children(struct sock *x, void (*func)(struct unix_sock *), struct sk_buff_head *hitlist)
{
	LIST_HEAD(embryos);
	struct sk_buff *skb;
	struct unix_sock *u, *next;

	lockdep_assert_held(&unix_gc_lock);
	if (x->sk_state != TCP_LISTEN) {
		scan_inflight(x, func, hitlist);
		return;
	}
	{
		SpinLockIrqSave g(x->sk_receive_queue.lock);

		skb_queue_walk(&x->sk_receive_queue, skb) {
			u = unix_sk(skb->sk);
			/* An embryo is never in flight: its link is free. */
			BUG_ON(!list_empty(&u->link));
			list_add_tail(&u->link, &embryos);
		}
	}
	list_for_each_entry_safe(u, next, &embryos, link) {
		scan_inflight(unix_sock_of(u), func, hitlist);
		list_del_init(&u->link);
	}
}

void dec_inflight(struct unix_sock *usk)
{
	atomic_long_add(-1, &usk->inflight);
}

void inc_inflight(struct unix_sock *usk)
{
	atomic_long_add(1, &usk->inflight);
}

void inc_inflight_move_tail(struct unix_sock *u)
{
	atomic_long_add(1, &u->inflight);
	/* Visited again: the children of a socket found reachable are reachable too. */
	if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags))
		list_move_tail(&u->link, &gc_candidates);
}

} // namespace

/* A buffer's pid and files go, through a cookie as a reader would take them. */
noinline void unix_destruct_scm_state(struct sk_buff *skb)
{
	struct scm_cookie scm = {};

	scm.pid = UNIXCB(skb).pid;
	UNIXCB(skb).pid = nullptr;
	if (UNIXCB(skb).fp)
		unix_detach_fds(&scm, skb);
	scm_destroy(&scm);
}

struct sock *unix_get_socket(struct file *filp)
{
	struct inode *inode = file_inode(filp);

	if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FM_PATH))
		return nullptr;

	struct socket *sock = SOCKET_I(inode);
	struct sock *s = sock->sk;

	if (s && sock->ops && sock->ops->family == PF_UNIX)
		return s;
	return nullptr;
}

void unix_inflight(struct user_struct *user, struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	SpinLock g(unix_gc_lock);

	if (s) {
		struct unix_sock *u = unix_sk(s);

		if (atomic_long_inc_return(&u->inflight) == 1) {
			BUG_ON(!list_empty(&u->link));
			list_add_tail(&u->link, &gc_inflight_list);
		} else {
			BUG_ON(list_empty(&u->link));
		}
		unix_tot_inflight++;
	}
	user->unix_inflight++;
}

void unix_notinflight(struct user_struct *user, struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	SpinLock g(unix_gc_lock);

	if (s) {
		struct unix_sock *u = unix_sk(s);

		BUG_ON(!atomic_long_read(&u->inflight));
		BUG_ON(list_empty(&u->link));
		if (!atomic_long_add_return(-1, &u->inflight))
			list_del_init(&u->link);
		unix_tot_inflight--;
	}
	user->unix_inflight--;
}

void unix_gc(void)
{
	struct unix_sock *u, *next;
	struct sk_buff_head hitlist;
	struct list_head cursor;
	LIST_HEAD(not_cycle_list);

	spin_lock(&unix_gc_lock);
	if (gc_in_progress) {
		spin_unlock(&unix_gc_lock);
		return;
	}
	gc_in_progress = true;

	/* Candidates: sockets whose every file reference is in flight. */
	list_for_each_entry_safe(u, next, &gc_inflight_list, link) {
		long total_refs = atomic_long_read(&unix_sock_of(u)->sk_socket->file->f_count);
		long inflight_refs = atomic_long_read(&u->inflight);

		BUG_ON(inflight_refs < 1);
		BUG_ON(total_refs < inflight_refs);
		if (total_refs == inflight_refs) {
			struct sock *sk = unix_sock_of(u);

			list_move_tail(&u->link, &gc_candidates);
			__set_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
			__set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
			/*
			 * A connect to a listener makes its client's peer the new
			 * embryo, then queues the embryo to the listener, all
			 * under the listener's state lock: in between the client
			 * may already have passed files to the embryo. Taken and
			 * dropped here, the lock lets such a connect finish before
			 * the scans, so that every scan of the listener finds the
			 * same embryos; a later embryo can carry no file the run
			 * counts, since passing one needs unix_gc_lock.
			 */
			if (sk->sk_state == TCP_LISTEN) {
				unix_state_lock(sk);
				unix_state_unlock(sk);
			}
		}
	}

	/* Take away the references candidates hold on each other. */
	list_for_each_entry(u, &gc_candidates, link)
		scan_children(unix_sock_of(u), dec_inflight, nullptr);

	/*
	 * A candidate still referenced from outside is reachable, and so is
	 * whatever it carries: give those references back and revisit the
	 * children (moved behind the cursor).
	 */
	list_add(&cursor, &gc_candidates);
	while (cursor.next != &gc_candidates) {
		u = list_entry(cursor.next, struct unix_sock, link);
		list_move(&cursor, &u->link);
		if (atomic_long_read(&u->inflight) > 0) {
			list_move_tail(&u->link, &not_cycle_list);
			__clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
			scan_children(unix_sock_of(u), inc_inflight_move_tail, nullptr);
		}
	}
	list_del(&cursor);

	/* What is left is garbage: restore the counts and collect the buffers that hold it. */
	skb_queue_head_init(&hitlist);
	list_for_each_entry(u, &gc_candidates, link)
		scan_children(unix_sock_of(u), inc_inflight, &hitlist);

	while (!list_empty(&not_cycle_list)) {
		u = list_entry(not_cycle_list.next, struct unix_sock, link);
		__clear_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
		list_move_tail(&u->link, &gc_inflight_list);
	}
	/* Released across the freeing: the buffers' destructors take the lock themselves. */
	spin_unlock(&unix_gc_lock);

	__skb_queue_purge(&hitlist);

	spin_lock(&unix_gc_lock);
	BUG_ON(!list_empty(&gc_candidates));
	gc_in_progress = false;
	wake_up(&unix_gc_wait);
	spin_unlock(&unix_gc_lock);
}

void wait_for_unix_gc(void)
{
	if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress))
		unix_gc();
	wait_event(unix_gc_wait, !READ_ONCE(gc_in_progress));
}

/* ---- files and credentials carried by buffers ---- */

void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = static_cast<struct scm_fp_list *>(UNIXCB(skb).fp);
	UNIXCB(skb).fp = nullptr;
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_notinflight(scm->fp->user, scm->fp->fp[i]);
}

/*
 * A peek gives the reader copies of the passed files while the originals
 * stay in flight. A running collection picked its candidates by comparing
 * each socket's file count with its in-flight count, and its scan relies on
 * no candidate gaining a reference until it is done: a socket handed out
 * by a peek could be read from meanwhile, its buffers taken off a queue the
 * scan has counted and will count back, so that a reachable socket passes
 * for garbage and an in-flight count later drops below zero. The copies
 * therefore reach no descriptor before the scan, which holds unix_gc_lock
 * throughout, has finished.
 */
void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = scm_fp_dup(static_cast<struct scm_fp_list *>(UNIXCB(skb).fp));
	spin_lock(&unix_gc_lock);
	spin_unlock(&unix_gc_lock);
}

namespace {

bool too_many_unix_fds(struct task_struct *p)
{
	struct user_struct *user = current_user();

	if (unlikely(user->unix_inflight > task_rlimit_cur(p, RLIMIT_NOFILE)))
		return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
	return false;
}

} // namespace

int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	int max_level = 0;
	struct scm_fp_list *fpl;

	if (too_many_unix_fds(current))
		return -ETOOMANYREFS;
	for (int i = scm->fp->count - 1; i >= 0; i--) {
		struct sock *sk = unix_get_socket(scm->fp->fp[i]);

		if (sk)
			max_level = max(max_level, (int)unix_sk(sk)->recursion_level);
	}
	if (unlikely(max_level > UNIX_MAX_RECURSION))
		return -ETOOMANYREFS;
	fpl = scm_fp_dup(scm->fp);
	if (!fpl)
		return -ENOMEM;
	UNIXCB(skb).fp = fpl;
	for (int i = fpl->count - 1; i >= 0; i--)
		unix_inflight(fpl->user, fpl->fp[i]);
	return max_level;
}

void maybe_init_creds(struct scm_cookie *scm, struct socket *sock, const struct sock *other)
{
	unix_scm_init(sock, scm);
	if (unix_passcred_enabled(sock, other)) {
		scm->pid = get_pid(task_tgid(current));
		scm->creds.uid = current_uid();
		scm->creds.gid = current_gid();
	}
}
