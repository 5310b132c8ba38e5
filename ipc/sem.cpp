/*
 * System V semaphore sets: semget, semop/semtimedop (all operations of a
 * call applied atomically, sleeping until they can be), semctl, and the
 * per-process undo adjustments applied at exit.
 *
 * Locking on two levels: a call with one operation locks only that
 * semaphore, while calls with several operations and the whole-set
 * commands take the set lock (the object's lock) and switch the set into
 * complex mode, in which single operations take the set lock too. A set
 * stays in complex mode while operations of several elements sleep. The
 * sleepers of one semaphore wait on its two lists (altering operations and
 * waits for zero); those of several elements, and while any such sleeps
 * every altering one, wait on the set's lists; first come, first served
 * on each list. Lock order: rwsem, set lock, semaphore lock; the set lock
 * before an undo list's lock. Undo lists are walked under RCU.
 */
#include "util.h"
#include <varno/audit.h>
#include <varno/security.h>
#include <varno/lock_guard.h>
#include <varno/fs.h>
#include <varno/sem.h>
#include <uapi/varno/sem.h>
#include <varno/syscalls.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/nsproxy.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/seq_file.h>
#include <varno/cred.h>
#include <varno/user_namespace.h>
#include <varno/timekeeping.h>
#include <varno/time64.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <uapi/varno/time.h>
#include <uapi/varno/sched.h>

/* One semaphore, on a cache line of its own. */
struct alignas(64) sem {
	int semval;
	int sempid;
	spinlock_t lock;                /* the per-semaphore lock of single-operation calls */
	struct list_head pending_alter; /* sleeping single operations that alter it */
	struct list_head pending_const; /* sleeping single wait-for-zero operations on it */
	time64_t sem_otime;
};

struct sem_array {
	struct kern_ipc_perm sem_perm;
	time64_t sem_ctime;
	struct sem *sem_base;
	struct list_head pending_alter;
	struct list_head pending_const;
	struct list_head list_id;
	int sem_nsems;
	int complex_count;     /* sleeping operations of several elements */
	bool complex_mode;     /* every operation takes the set lock */
};

struct sem_queue {
	struct list_head list;
	struct task_struct *sleeper;
	struct sem_undo *undo;
	int pid;
	int status;
	struct sembuf *sops;
	struct sembuf *blocking;
	int nsops;
	bool alter;
};

struct sem_undo {
	struct list_head list_proc;
	struct rcu_head rcu;
	struct sem_undo_list *ulp;
	struct list_head list_id;
	int semid;
	short *semadj;
};

struct sem_undo_list {
	atomic_t refcnt;
	spinlock_t lock;
	struct list_head list_proc;
};

namespace {

constexpr int SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;
constexpr int SEMADJ_MIN = -32768;
constexpr int SEMADJ_MAX = 32767;

int sc_semmsl(struct ipc_namespace *ns) { return ns->sem_ctls[0]; }
int sc_semmns(struct ipc_namespace *ns) { return ns->sem_ctls[1]; }
int sc_semopm(struct ipc_namespace *ns) { return ns->sem_ctls[2]; }
int sc_semmni(struct ipc_namespace *ns) { return ns->sem_ctls[3]; }

struct sem_array *to_sem(struct kern_ipc_perm *perm)
{
	return container_of(perm, struct sem_array, sem_perm);
}

struct sem_array *sem_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&sem_ids(ns), id);
	if (IS_ERR(ipcp))
		return reinterpret_cast<struct sem_array *>(ipcp);
	return to_sem(ipcp);
}

struct sem_array *sem_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_idr(&sem_ids(ns), id);
	if (IS_ERR(ipcp))
		return reinterpret_cast<struct sem_array *>(ipcp);
	return to_sem(ipcp);
}

/* Complex mode: waits until no single operation runs under a semaphore lock. Set lock held. */
void complexmode_enter(struct sem_array *sma)
{
	if (sma->complex_mode)
		return;
	__atomic_store_n(&sma->complex_mode, true, __ATOMIC_RELAXED);
	smp_mb();
	for (int i = 0; i < sma->sem_nsems; i++) {
		spin_lock(&sma->sem_base[i].lock);
		spin_unlock(&sma->sem_base[i].lock);
	}
}

/* Leaves complex mode when no operation of several elements sleeps. Set lock held. */
void complexmode_tryleave(struct sem_array *sma)
{
	if (sma->complex_count)
		return;
	__atomic_store_n(&sma->complex_mode, false, __ATOMIC_RELEASE);
}

/*
 * Locks what nsops operations at sops need: the number of the one
 * semaphore locked, or -1 for the set lock (several operations, or none
 * for a whole-set command).
 */
int sem_lock(struct sem_array *sma, struct sembuf *sops, int nsops)
{
	if (nsops != 1) {
		ipc_lock_object(&sma->sem_perm);
		complexmode_enter(sma);
		return -1;
	}
	int idx = sops->sem_num;
	struct sem *sem = &sma->sem_base[idx];
	if (!__atomic_load_n(&sma->complex_mode, __ATOMIC_RELAXED)) {
		spin_lock(&sem->lock);
		smp_mb();
		if (!__atomic_load_n(&sma->complex_mode, __ATOMIC_ACQUIRE))
			return idx;
		spin_unlock(&sem->lock);
	}
	ipc_lock_object(&sma->sem_perm);
	if (sma->complex_count == 0) {
		/* No complex operation sleeps: the semaphore's own lock will do. */
		spin_lock(&sem->lock);
		ipc_unlock_object(&sma->sem_perm);
		return idx;
	}
	complexmode_enter(sma);
	return -1;
}

/* Sends the sleepers of the set's altering list back to their semaphores when no complex one is left. */
void unmerge_queues(struct sem_array *sma)
{
	struct sem_queue *q, *tq;

	if (sma->complex_count)
		return;
	list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
		struct sem *curr = &sma->sem_base[q->sops[0].sem_num];
		list_add_tail(&q->list, &curr->pending_alter);
	}
	INIT_LIST_HEAD(&sma->pending_alter);
}

/* Before the first complex sleeper: every semaphore's altering sleepers move to the set's list. */
void merge_queues(struct sem_array *sma)
{
	for (int i = 0; i < sma->sem_nsems; i++)
		list_splice_init(&sma->sem_base[i].pending_alter, &sma->pending_alter);
}

void sem_unlock(struct sem_array *sma, int locknum)
{
	if (locknum == -1) {
		unmerge_queues(sma);
		complexmode_tryleave(sma);
		ipc_unlock_object(&sma->sem_perm);
	} else {
		spin_unlock(&sma->sem_base[locknum].lock);
	}
}

/* The whole set, for the commands and the undo paths. */
void sem_lock_all(struct sem_array *sma) { sem_lock(sma, nullptr, -1); }
void sem_unlock_all(struct sem_array *sma) { sem_unlock(sma, -1); }

void sem_rcu_free(struct rcu_head *head)
{
	security_sem_free(static_cast<struct sem_array *>(ipc_rcu_to_struct(head)));
	ipc_rcu_free(head);
}

void sem_putref(struct sem_array *sma)
{
	ipc_rcu_putref(sma, sem_rcu_free);
}

time64_t get_semotime(struct sem_array *sma)
{
	time64_t res = 0;
	for (int i = 0; i < sma->sem_nsems; i++) {
		if (sma->sem_base[i].sem_otime > res)
			res = sma->sem_base[i].sem_otime;
	}
	return res;
}

int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
	int nsems = params->u.nsems;
	int semflg = params->flg;

	if (!nsems)
		return -EINVAL;
	if (ns->used_sems + nsems > sc_semmns(ns))
		return -ENOSPC;

	size_t size = ALIGN(sizeof(struct sem_array), alignof(struct sem)) + sizeof(struct sem) * (size_t)nsems;
	struct sem_array *sma = static_cast<struct sem_array *>(ipc_rcu_alloc(size));
	if (!sma)
		return -ENOMEM;
	memset(sma, 0, size);

	sma->sem_perm.mode = (umode_t)(semflg & S_IRWXUGO);
	sma->sem_perm.key = params->key;
	sma->sem_perm.security = nullptr;
	int err = security_sem_alloc(sma);
	if (err) {
		/* No blob to release: the plain free, not the kind's. */
		ipc_rcu_putref(sma, ipc_rcu_free);
		return err;
	}
	sma->sem_base = reinterpret_cast<struct sem *>(reinterpret_cast<char *>(sma) +
						      ALIGN(sizeof(struct sem_array), alignof(struct sem)));
	for (int i = 0; i < nsems; i++) {
		spin_lock_init(&sma->sem_base[i].lock);
		INIT_LIST_HEAD(&sma->sem_base[i].pending_alter);
		INIT_LIST_HEAD(&sma->sem_base[i].pending_const);
	}
	/* Left by the unlock below. */
	sma->complex_mode = true;
	INIT_LIST_HEAD(&sma->pending_alter);
	INIT_LIST_HEAD(&sma->pending_const);
	INIT_LIST_HEAD(&sma->list_id);
	sma->sem_nsems = nsems;
	sma->sem_ctime = ktime_get_real_seconds();

	int id = ipc_addid(&sem_ids(ns), &sma->sem_perm, sc_semmni(ns));
	if (id < 0) {
		sem_putref(sma);
		return id;
	}
	ns->used_sems += nsems;
	sem_unlock_all(sma);
	rcu_read_unlock();
	return sma->sem_perm.id;
}

int sem_security(struct kern_ipc_perm *ipcp, int semflg)
{
	return security_sem_associate(to_sem(ipcp), semflg);
}

int sem_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	if (params->u.nsems > to_sem(ipcp)->sem_nsems)
		return -EINVAL;
	return 0;
}

const struct ipc_ops sem_ops = {
	.getnew = newary,
	.associate = sem_security,
	.more_checks = sem_more_checks,
};

/*
 * Applies q's operations, or none: 0 done, 1 must sleep, -EAGAIN when the
 * blocking element asks not to wait, -ERANGE past a limit.
 */
int perform_atomic_semop(struct sem_array *sma, struct sem_queue *q)
{
	struct sembuf *sops = q->sops;
	int nsops = q->nsops;
	struct sem_undo *un = q->undo;
	struct sembuf *sop;
	int result;

	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem *curr = &sma->sem_base[sop->sem_num];
		int sem_op = sop->sem_op;

		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX) {
			result = -ERANGE;
			goto undo;
		}
		if (sop->sem_flg & SEM_UNDO) {
			int undo = un->semadj[sop->sem_num] - sem_op;
			if (undo < SEMADJ_MIN || undo > SEMADJ_MAX) {
				result = -ERANGE;
				goto undo;
			}
			un->semadj[sop->sem_num] = (short)undo;
		}
		curr->semval = result;
	}

	for (sop--; sop >= sops; sop--)
		sma->sem_base[sop->sem_num].sempid = q->pid;
	return 0;

would_block:
	q->blocking = sop;
	result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;

undo:
	for (sop--; sop >= sops; sop--) {
		int sem_op = sop->sem_op;
		sma->sem_base[sop->sem_num].semval -= sem_op;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] + sem_op);
	}
	return result;
}

void unlink_queue(struct sem_array *sma, struct sem_queue *q)
{
	list_del(&q->list);
	if (q->nsops > 1)
		sma->complex_count--;
}

/* Hands the result to a sleeper, which may return at once: q is not touched afterwards. */
void wake_up_sem_queue(struct sem_queue *q, int error)
{
	struct task_struct *sleeper = q->sleeper;

	get_task_struct(sleeper);
	__atomic_store_n(&q->status, error, __ATOMIC_RELEASE);
	wake_up_process(sleeper);
	put_task_struct(sleeper);
}

/* Completes or fails the waits for zero on semaphore semnum (-1: the set's list): whether one completed. */
bool wake_const_ops(struct sem_array *sma, int semnum)
{
	struct list_head *pending = semnum == -1 ? &sma->pending_const : &sma->sem_base[semnum].pending_const;
	struct sem_queue *q, *tmp;
	bool completed = false;

	list_for_each_entry_safe(q, tmp, pending, list) {
		int error = perform_atomic_semop(sma, q);
		if (error > 0)
			continue;
		unlink_queue(sma, q);
		wake_up_sem_queue(q, error);
		if (!error)
			completed = true;
	}
	return completed;
}

/* The waits for zero that may complete now: on the given elements' semaphores (all without sops). */
bool do_smart_wakeup_zero(struct sem_array *sma, struct sembuf *sops, int nsops)
{
	bool got_zero = false, completed = false;

	if (sops) {
		for (int i = 0; i < nsops; i++) {
			int num = sops[i].sem_num;
			if (sma->sem_base[num].semval == 0) {
				got_zero = true;
				completed |= wake_const_ops(sma, num);
			}
		}
	} else {
		for (int i = 0; i < sma->sem_nsems; i++) {
			if (sma->sem_base[i].semval == 0) {
				got_zero = true;
				completed |= wake_const_ops(sma, i);
			}
		}
	}
	if (got_zero)
		completed |= wake_const_ops(sma, -1);
	return completed;
}

/*
 * Completes or fails the altering sleepers of semaphore semnum (-1: the
 * set's list) in list order: whether one completed.
 */
bool update_queue(struct sem_array *sma, int semnum)
{
	struct list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->sem_base[semnum].pending_alter;
	struct sem_queue *q, *tmp;
	bool completed = false;

again:
	list_for_each_entry_safe(q, tmp, pending, list) {
		/* No decrement can succeed on a semaphore at 0. */
		if (semnum != -1 && sma->sem_base[semnum].semval == 0)
			break;
		int error = perform_atomic_semop(sma, q);
		if (error > 0)
			continue;
		unlink_queue(sma, q);
		bool restart = false;
		if (!error) {
			completed = true;
			do_smart_wakeup_zero(sma, q->sops, q->nsops);
			restart = !list_empty(&sma->pending_alter) || q->nsops > 1;
		}
		wake_up_sem_queue(q, error);
		if (restart)
			goto again;
	}
	return completed;
}

/* The wake-up pass after the set's values changed (sops absent after SETVAL, SETALL and exit adjustments). */
void do_smart_update(struct sem_array *sma, struct sembuf *sops, int nsops, bool otime)
{
	otime |= do_smart_wakeup_zero(sma, sops, nsops);
	if (!list_empty(&sma->pending_alter)) {
		otime |= update_queue(sma, -1);
	} else if (!sops) {
		for (int i = 0; i < sma->sem_nsems; i++)
			otime |= update_queue(sma, i);
	} else {
		for (int i = 0; i < nsops; i++) {
			if (sops[i].sem_op > 0)
				otime |= update_queue(sma, sops[i].sem_num);
		}
	}
	if (otime)
		sma->sem_base[sops ? sops[0].sem_num : 0].sem_otime = ktime_get_real_seconds();
}

/* Whether q's blocking element is on semnum with a decrement (ncnt) or a wait for zero. */
bool check_qop(struct sem_queue *q, int semnum, bool count_zero)
{
	struct sembuf *sop = q->blocking;
	static bool reported;

	if (!reported) {
		reported = true;
		pr_info("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
			"The task %s (%d) triggered the difference, watch for misbehavior.\n",
			current->comm, task_pid_nr(current));
	}
	if (sop->sem_num != semnum)
		return false;
	if (count_zero)
		return sop->sem_op == 0;
	return sop->sem_op < 0;
}

/* GETNCNT and GETZCNT: the sleepers of the semaphore, and those of the set blocked on it. Set locked. */
int count_semcnt(struct sem_array *sma, int semnum, bool count_zero)
{
	struct sem_queue *q;
	int semcnt = 0;

	if (count_zero) {
		list_for_each_entry(q, &sma->sem_base[semnum].pending_const, list)
			semcnt++;
	} else {
		list_for_each_entry(q, &sma->sem_base[semnum].pending_alter, list)
			semcnt++;
	}
	list_for_each_entry(q, &sma->pending_alter, list)
		semcnt += check_qop(q, semnum, count_zero);
	if (count_zero) {
		list_for_each_entry(q, &sma->pending_const, list)
			semcnt += check_qop(q, semnum, count_zero);
	}
	return semcnt;
}

/* Removes a set: undo records forgotten, sleepers woken with -EIDRM. Set locked, rwsem held. */
void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct sem_array *sma = to_sem(ipcp);
	struct sem_undo *un, *tu;
	struct sem_queue *q, *tq;

	ipc_assert_locked_object(ipcp);
	list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
		list_del(&un->list_id);
		{
			SpinLock guard(un->ulp->lock);
			un->semid = -1;
			list_del_rcu(&un->list_proc);
		}
		kfree_rcu(un, rcu);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue(q, -EIDRM);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue(q, -EIDRM);
	}
	for (int i = 0; i < sma->sem_nsems; i++) {
		struct sem *sem = &sma->sem_base[i];
		list_for_each_entry_safe(q, tq, &sem->pending_const, list) {
			unlink_queue(sma, q);
			wake_up_sem_queue(q, -EIDRM);
		}
		list_for_each_entry_safe(q, tq, &sem->pending_alter, list) {
			unlink_queue(sma, q);
			wake_up_sem_queue(q, -EIDRM);
		}
	}
	ipc_rmid(&sem_ids(ns), &sma->sem_perm);
	sem_unlock_all(sma);
	rcu_read_unlock();
	ns->used_sems -= sma->sem_nsems;
	sem_putref(sma);
}

int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = ipc_seq_user_ns(s);
	struct sem_array *sma = to_sem(static_cast<struct kern_ipc_perm *>(it));

	/* The iterator holds the set lock alone: keep the semaphores still while their times are read. */
	complexmode_enter(sma);
	time64_t otime = get_semotime(sma);
	complexmode_tryleave(sma);
	seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key, sma->sem_perm.id,
		   sma->sem_perm.mode, sma->sem_nsems, from_kuid_munged(user_ns, sma->sem_perm.uid),
		   from_kgid_munged(user_ns, sma->sem_perm.gid), from_kuid_munged(user_ns, sma->sem_perm.cuid),
		   from_kgid_munged(user_ns, sma->sem_perm.cgid), (unsigned long)otime,
		   (unsigned long)sma->sem_ctime);
	return 0;
}

/* ---- undo records ---- */

int get_undo_list(struct sem_undo_list **undo_listp)
{
	struct sem_undo_list *undo_list = current->sysvsem.undo_list;
	if (!undo_list) {
		undo_list = static_cast<struct sem_undo_list *>(kzalloc(sizeof(*undo_list), GFP_KERNEL));
		if (!undo_list)
			return -ENOMEM;
		spin_lock_init(&undo_list->lock);
		atomic_set(&undo_list->refcnt, 1);
		INIT_LIST_HEAD(&undo_list->list_proc);
		current->sysvsem.undo_list = undo_list;
	}
	*undo_listp = undo_list;
	return 0;
}

struct sem_undo *__lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo *un;
	list_for_each_entry_rcu(un, &ulp->list_proc, list_proc) {
		if (un->semid == semid)
			return un;
	}
	return nullptr;
}

/* The record for semid moved to the front of the list, or NULL. ulp->lock held. */
struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
	lockdep_assert_held(&ulp->lock);
	struct sem_undo *un = __lookup_undo(ulp, semid);
	if (un) {
		list_del_rcu(&un->list_proc);
		list_add_rcu(&un->list_proc, &ulp->list_proc);
	}
	return un;
}

/* The caller's undo record for semid, made when missing; returned inside an RCU section. */
struct sem_undo *find_alloc_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_undo_list *ulp;
	struct sem_undo *un, *newp;
	int error = get_undo_list(&ulp);

	if (error)
		return static_cast<struct sem_undo *>(ERR_PTR(error));

	rcu_read_lock();
	{
		SpinLock guard(ulp->lock);
		un = lookup_undo(ulp, semid);
	}
	if (likely(un))
		return un;

	struct sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return reinterpret_cast<struct sem_undo *>(sma);
	}
	int nsems = sma->sem_nsems;
	if (!ipc_rcu_getref(sma)) {
		rcu_read_unlock();
		return static_cast<struct sem_undo *>(ERR_PTR(-EIDRM));
	}
	rcu_read_unlock();

	newp = static_cast<struct sem_undo *>(kzalloc(sizeof(struct sem_undo) + sizeof(short) * (size_t)nsems,
						      GFP_KERNEL));
	if (!newp) {
		sem_putref(sma);
		return static_cast<struct sem_undo *>(ERR_PTR(-ENOMEM));
	}

	rcu_read_lock();
	sem_lock_all(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock_all(sma);
		rcu_read_unlock();
		kfree(newp);
		sem_putref(sma);
		return static_cast<struct sem_undo *>(ERR_PTR(-EIDRM));
	}
	/* The lookup reference is not the last one: the set is live and locked. */
	sem_putref(sma);
	spin_lock(&ulp->lock);
	un = lookup_undo(ulp, semid);
	if (un) {
		kfree(newp);
	} else {
		newp->semadj = reinterpret_cast<short *>(&newp[1]);
		newp->semid = semid;
		newp->ulp = ulp;
		list_add_rcu(&newp->list_proc, &ulp->list_proc);
		list_add(&newp->list_id, &sma->list_id);
		un = newp;
	}
	spin_unlock(&ulp->lock);
	sem_unlock_all(sma);
	return un;
}

} // namespace

long do_semtimedop(int semid, struct sembuf __user *tsops, unsigned nsops, const struct timespec64 *timeout)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct sembuf fast_sops[SEMOPM_FAST];
	struct sembuf *sops = fast_sops;
	struct sem_undo *un;
	struct sem_array *sma;
	struct sem_queue queue;
	unsigned long jiffies_left = 0;
	int max = 0, error, locknum;
	bool undos = false, alter = false;

	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > (unsigned)sc_semopm(ns))
		return -E2BIG;
	if (nsops > SEMOPM_FAST) {
		sops = static_cast<struct sembuf *>(kmalloc(sizeof(*sops) * nsops, GFP_KERNEL));
		if (!sops)
			return -ENOMEM;
	}
	if (copy_from_user(sops, tsops, nsops * sizeof(*tsops))) {
		error = -EFAULT;
		goto out_free;
	}
	if (timeout) {
		if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= NSEC_PER_SEC) {
			error = -EINVAL;
			goto out_free;
		}
		jiffies_left = timespec64_to_jiffies(timeout);
	}
	for (struct sembuf *sop = sops; sop < sops + nsops; sop++) {
		if (sop->sem_num >= max)
			max = sop->sem_num;
		if (sop->sem_flg & SEM_UNDO)
			undos = true;
		if (sop->sem_op != 0)
			alter = true;
	}

	if (undos) {
		un = find_alloc_undo(ns, semid);
		if (IS_ERR(un)) {
			error = (int)PTR_ERR(un);
			goto out_free;
		}
	} else {
		un = nullptr;
		rcu_read_lock();
	}

	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		error = (int)PTR_ERR(sma);
		goto out_free;
	}
	error = -EFBIG;
	if (max >= sma->sem_nsems)
		goto out_rcu_wakeup;
	error = -EACCES;
	if (ipcperms(ns, &sma->sem_perm, alter ? S_IWUGO : S_IRUGO))
		goto out_rcu_wakeup;
	error = security_sem_semop(sma, sops, nsops, alter);
	if (error)
		goto out_rcu_wakeup;

	locknum = sem_lock(sma, sops, (int)nsops);
	error = -EIDRM;
	if (!ipc_valid_object(&sma->sem_perm))
		goto out_unlock_free;
	/* The set of this record was removed and its identifier given to another. */
	if (un && un->semid == -1)
		goto out_unlock_free;

	queue.sops = sops;
	queue.nsops = (int)nsops;
	queue.undo = un;
	queue.pid = task_tgid_vnr(current);
	queue.alter = alter;
	queue.blocking = nullptr;

	error = perform_atomic_semop(sma, &queue);
	if (error == 0) {
		if (alter)
			do_smart_update(sma, sops, (int)nsops, true);
		else
			sma->sem_base[sops[0].sem_num].sem_otime = ktime_get_real_seconds();
	}
	if (error <= 0)
		goto out_unlock_free;

	if (nsops == 1) {
		struct sem *curr = &sma->sem_base[sops->sem_num];
		if (!alter)
			list_add_tail(&queue.list, &curr->pending_const);
		else if (sma->complex_count)
			list_add_tail(&queue.list, &sma->pending_alter);
		else
			list_add_tail(&queue.list, &curr->pending_alter);
	} else {
		if (!sma->complex_count)
			merge_queues(sma);
		if (alter)
			list_add_tail(&queue.list, &sma->pending_alter);
		else
			list_add_tail(&queue.list, &sma->pending_const);
		sma->complex_count++;
	}

	do {
		queue.status = -EINTR;
		queue.sleeper = current;

		__set_current_state(TASK_INTERRUPTIBLE);
		sem_unlock(sma, locknum);
		rcu_read_unlock();

		if (timeout)
			jiffies_left = (unsigned long)schedule_timeout((long)jiffies_left);
		else
			schedule();

		/*
		 * A waker completed or failed the operation and unlinked the
		 * record. Read inside the RCU section: while the status is
		 * unchanged the set has not been removed, so its memory stays.
		 */
		rcu_read_lock();
		error = __atomic_load_n(&queue.status, __ATOMIC_ACQUIRE);
		if (error != -EINTR) {
			rcu_read_unlock();
			smp_mb();
			goto out_free;
		}

		locknum = sem_lock(sma, sops, (int)nsops);
		error = READ_ONCE(queue.status);
		if (!ipc_valid_object(&sma->sem_perm))
			goto out_unlock_free;
		if (error != -EINTR)
			goto out_unlock_free;
		if (timeout && jiffies_left == 0) {
			error = -EAGAIN;
			break;
		}
	} while (!signal_pending(current));
	if (error == -EINTR && !signal_pending(current))
		error = -EAGAIN;
	unlink_queue(sma, &queue);

out_unlock_free:
	sem_unlock(sma, locknum);
out_rcu_wakeup:
	rcu_read_unlock();
out_free:
	if (sops != fast_sops)
		kfree(sops);
	return error;
}

namespace {

/* ---- semctl ---- */

int semctl_info(struct ipc_namespace *ns, int cmd, void __user *p)
{
	struct seminfo seminfo;
	int max_id;

	int err = security_sem_semctl(nullptr, cmd);
	if (err)
		return err;
	memset(&seminfo, 0, sizeof(seminfo));
	seminfo.semmni = sc_semmni(ns);
	seminfo.semmns = sc_semmns(ns);
	seminfo.semmsl = sc_semmsl(ns);
	seminfo.semopm = sc_semopm(ns);
	seminfo.semvmx = SEMVMX;
	seminfo.semmnu = SEMMNS;
	seminfo.semmap = SEMMNS;
	seminfo.semume = SEMOPM;
	{
		RwSemReadGuard guard(sem_ids(ns).rwsem);
		if (cmd == SEM_INFO) {
			seminfo.semusz = sem_ids(ns).in_use;
			seminfo.semaem = ns->used_sems;
		} else {
			seminfo.semusz = 20;
			seminfo.semaem = SEMAEM;
		}
		max_id = ipc_get_maxid(&sem_ids(ns));
	}
	if (copy_to_user(p, &seminfo, sizeof(seminfo)))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

int semctl_stat(struct ipc_namespace *ns, int semid, int cmd, struct semid64_ds *semid64)
{
	struct sem_array *sma;
	int id = 0;

	memset(semid64, 0, sizeof(*semid64));
	rcu_read_lock();
	if (cmd == SEM_STAT) {
		sma = sem_obtain_object(ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			return (int)PTR_ERR(sma);
		}
		id = sma->sem_perm.id;
	} else {
		sma = sem_obtain_object_check(ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			return (int)PTR_ERR(sma);
		}
	}
	if (ipcperms(ns, &sma->sem_perm, S_IRUGO)) {
		rcu_read_unlock();
		return -EACCES;
	}
	int err = security_sem_semctl(sma, cmd);
	if (err) {
		rcu_read_unlock();
		return err;
	}
	sem_lock_all(sma);
	kernel_to_ipc64_perm(&sma->sem_perm, &semid64->sem_perm);
	semid64->sem_otime = get_semotime(sma);
	semid64->sem_ctime = sma->sem_ctime;
	semid64->sem_nsems = (unsigned long)sma->sem_nsems;
	sem_unlock_all(sma);
	rcu_read_unlock();
	return id;
}

int semctl_setval(struct ipc_namespace *ns, int semid, int semnum, unsigned long arg)
{
	int val = (int)arg;

	if (val > SEMVMX || val < 0)
		return -ERANGE;
	rcu_read_lock();
	struct sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (int)PTR_ERR(sma);
	}
	if (semnum < 0 || semnum >= sma->sem_nsems) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (ipcperms(ns, &sma->sem_perm, S_IWUGO) || security_sem_semctl(sma, SETVAL)) {
		rcu_read_unlock();
		return -EACCES;
	}
	sem_lock_all(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock_all(sma);
		rcu_read_unlock();
		return -EIDRM;
	}
	struct sem_undo *un;
	list_for_each_entry(un, &sma->list_id, list_id)
		un->semadj[semnum] = 0;
	struct sem *curr = &sma->sem_base[semnum];
	curr->semval = val;
	curr->sempid = task_tgid_vnr(current);
	sma->sem_ctime = ktime_get_real_seconds();
	do_smart_update(sma, nullptr, 0, false);
	sem_unlock_all(sma);
	rcu_read_unlock();
	return 0;
}

/*
 * Relocks a set the caller held by a reference only, inside a new RCU
 * section, and drops the reference: whether the set is still live.
 */
bool sem_relock_putref(struct sem_array *sma)
{
	rcu_read_lock();
	sem_lock_all(sma);
	sem_putref(sma);
	return ipc_valid_object(&sma->sem_perm);
}

int semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, void __user *p)
{
	unsigned short fast_sem_io[SEMMSL_FAST];
	unsigned short *sem_io = fast_sem_io;
	struct sem_array *sma;
	int nsems, err;

	rcu_read_lock();
	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (int)PTR_ERR(sma);
	}
	nsems = sma->sem_nsems;
	err = -EACCES;
	if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? S_IWUGO : S_IRUGO))
		goto out_rcu_wakeup;
	err = security_sem_semctl(sma, cmd);
	if (err)
		goto out_rcu_wakeup;

	switch (cmd) {
	case GETALL: {
		sem_lock_all(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}
		if (nsems > SEMMSL_FAST) {
			if (!ipc_rcu_getref(sma)) {
				err = -EIDRM;
				goto out_unlock;
			}
			sem_unlock_all(sma);
			rcu_read_unlock();
			sem_io = static_cast<unsigned short *>(ipc_alloc(sizeof(unsigned short) * (size_t)nsems));
			if (!sem_io) {
				sem_putref(sma);
				return -ENOMEM;
			}
			if (!sem_relock_putref(sma)) {
				err = -EIDRM;
				goto out_unlock;
			}
		}
		for (int i = 0; i < sma->sem_nsems; i++)
			sem_io[i] = (unsigned short)sma->sem_base[i].semval;
		sem_unlock_all(sma);
		rcu_read_unlock();
		err = 0;
		if (copy_to_user(p, sem_io, (size_t)nsems * sizeof(unsigned short)))
			err = -EFAULT;
		goto out_free;
	}
	case SETALL: {
		if (!ipc_rcu_getref(sma)) {
			err = -EIDRM;
			goto out_rcu_wakeup;
		}
		rcu_read_unlock();
		if (nsems > SEMMSL_FAST) {
			sem_io = static_cast<unsigned short *>(ipc_alloc(sizeof(unsigned short) * (size_t)nsems));
			if (!sem_io) {
				sem_putref(sma);
				return -ENOMEM;
			}
		}
		if (copy_from_user(sem_io, p, (size_t)nsems * sizeof(unsigned short))) {
			sem_putref(sma);
			err = -EFAULT;
			goto out_free;
		}
		for (int i = 0; i < nsems; i++) {
			if (sem_io[i] > SEMVMX) {
				sem_putref(sma);
				err = -ERANGE;
				goto out_free;
			}
		}
		if (!sem_relock_putref(sma)) {
			err = -EIDRM;
			goto out_unlock;
		}
		int pid = task_tgid_vnr(current);
		for (int i = 0; i < nsems; i++) {
			sma->sem_base[i].semval = sem_io[i];
			sma->sem_base[i].sempid = pid;
		}
		struct sem_undo *un;
		list_for_each_entry(un, &sma->list_id, list_id) {
			for (int i = 0; i < nsems; i++)
				un->semadj[i] = 0;
		}
		sma->sem_ctime = ktime_get_real_seconds();
		do_smart_update(sma, nullptr, 0, false);
		err = 0;
		goto out_unlock;
	}
	}

	/* GETVAL, GETPID, GETNCNT, GETZCNT */
	err = -EINVAL;
	if (semnum < 0 || semnum >= nsems)
		goto out_rcu_wakeup;
	sem_lock_all(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		err = -EIDRM;
		goto out_unlock;
	}
	switch (cmd) {
	case GETVAL:
		err = sma->sem_base[semnum].semval;
		break;
	case GETPID:
		err = sma->sem_base[semnum].sempid;
		break;
	case GETNCNT:
		err = count_semcnt(sma, semnum, false);
		break;
	case GETZCNT:
		err = count_semcnt(sma, semnum, true);
		break;
	}

out_unlock:
	sem_unlock_all(sma);
out_rcu_wakeup:
	rcu_read_unlock();
out_free:
	if (sem_io != fast_sem_io)
		ipc_free(sem_io);
	return err;
}

int semctl_down(struct ipc_namespace *ns, int semid, int cmd, struct semid64_ds *semid64)
{
	RwSemWriteGuard guard(sem_ids(ns).rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, &sem_ids(ns), semid, cmd, &semid64->sem_perm, 0);
	int err;
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}
	{
		struct sem_array *sma = to_sem(ipcp);
		err = security_sem_semctl(sma, cmd);
		if (err)
			goto out_unlock1;
		sem_lock_all(sma);
		if (!ipc_valid_object(ipcp)) {
			err = -EIDRM;
			sem_unlock_all(sma);
			goto out_unlock1;
		}
		if (cmd == IPC_RMID) {
			/* freeary unlocks and leaves the RCU section. */
			freeary(ns, ipcp);
			err = 0;
			goto out_up;
		}
		err = ipc_update_perm(&semid64->sem_perm, ipcp);
		if (!err)
			sma->sem_ctime = ktime_get_real_seconds();
		sem_unlock_all(sma);
	}
out_unlock1:
	rcu_read_unlock();
out_up:
	return err;
}

} // namespace

/* ---- per-namespace set-up and tear-down ---- */

void sem_init_ns(struct ipc_namespace *ns)
{
	ns->sem_ctls[0] = SEMMSL;
	ns->sem_ctls[1] = SEMMNS;
	ns->sem_ctls[2] = SEMOPM;
	ns->sem_ctls[3] = SEMMNI;
	ns->used_sems = 0;
	ipc_init_ids(&ns->ids[IPC_SEM_IDS]);
}

void sem_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &sem_ids(ns), freeary);
	ipc_destroy_ids(&sem_ids(ns));
}

void sem_init(void)
{
	sem_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				IPC_SEM_IDS, sysvipc_sem_proc_show);
}

extern "C" {

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SYSVSEM) {
		struct sem_undo_list *undo_list;
		int error = get_undo_list(&undo_list);
		if (error)
			return error;
		atomic_inc(&undo_list->refcnt);
		tsk->sysvsem.undo_list = undo_list;
	} else {
		tsk->sysvsem.undo_list = nullptr;
	}
	return 0;
}

void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem.undo_list;

	if (!ulp)
		return;
	tsk->sysvsem.undo_list = nullptr;
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;

	for (;;) {
		struct sem_undo *un;
		int semid;

		rcu_read_lock();
		un = list_entry_rcu(ulp->list_proc.next, struct sem_undo, list_proc);
		if (&un->list_proc == &ulp->list_proc) {
			/* Empty: wait until a concurrent freeary has let go of the lock. */
			{
				SpinLock guard(ulp->lock);
			}
			rcu_read_unlock();
			break;
		}
		{
			SpinLock guard(ulp->lock);
			semid = un->semid;
		}
		if (semid == -1) {
			rcu_read_unlock();
			continue;
		}
		struct sem_array *sma = sem_obtain_object_check(tsk->nsproxy->ipc_ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			continue;
		}
		sem_lock_all(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			sem_unlock_all(sma);
			rcu_read_unlock();
			continue;
		}
		un = __lookup_undo(ulp, semid);
		if (!un) {
			/* The identifier now names another set. */
			sem_unlock_all(sma);
			rcu_read_unlock();
			continue;
		}
		list_del(&un->list_id);
		{
			SpinLock guard(ulp->lock);
			list_del_rcu(&un->list_proc);
		}

		for (int i = 0; i < sma->sem_nsems; i++) {
			struct sem *semaphore = &sma->sem_base[i];
			if (!un->semadj[i])
				continue;
			semaphore->semval += un->semadj[i];
			if (semaphore->semval < 0)
				semaphore->semval = 0;
			if (semaphore->semval > SEMVMX)
				semaphore->semval = SEMVMX;
			semaphore->sempid = task_tgid_vnr(current);
		}
		do_smart_update(sma, nullptr, 0, true);
		sem_unlock_all(sma);
		rcu_read_unlock();
		kfree_rcu(un, rcu);
	}
	kfree(ulp);
}

} // extern "C"

SYSCALL_DEFINE3(semget, key_t, key, int, nsems, int, semflg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct ipc_params sem_params;

	if (nsems < 0 || nsems > sc_semmsl(ns))
		return -EINVAL;
	sem_params.key = key;
	sem_params.flg = semflg;
	sem_params.u.nsems = nsems;
	return ipcget(ns, &sem_ids(ns), &sem_ops, &sem_params);
}

SYSCALL_DEFINE4(semtimedop, int, semid, struct sembuf __user *, tsops, unsigned, nsops,
		const struct timespec __user *, timeout)
{
	if (timeout) {
		struct timespec ts;
		if (copy_from_user(&ts, timeout, sizeof(ts)))
			return -EFAULT;
		struct timespec64 ts64 = { .tv_sec = ts.tv_sec, .tv_nsec = ts.tv_nsec };
		return do_semtimedop(semid, tsops, nsops, &ts64);
	}
	return do_semtimedop(semid, tsops, nsops, nullptr);
}

SYSCALL_DEFINE3(semop, int, semid, struct sembuf __user *, tsops, unsigned, nsops)
{
	return do_semtimedop(semid, tsops, nsops, nullptr);
}

SYSCALL_DEFINE4(semctl, int, semid, int, semnum, int, cmd, unsigned long, arg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	void __user *p = reinterpret_cast<void __user *>(arg);
	struct semid64_ds semid64;
	int err;

	if (semid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, p);
	case IPC_STAT:
	case SEM_STAT:
		err = semctl_stat(ns, semid, cmd, &semid64);
		if (err < 0)
			return err;
		if (copy_to_user(p, &semid64, sizeof(semid64)))
			return -EFAULT;
		return err;
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, p);
	case SETVAL:
		return semctl_setval(ns, semid, semnum, arg);
	case IPC_SET:
		if (copy_from_user(&semid64, p, sizeof(semid64)))
			return -EFAULT;
		return semctl_down(ns, semid, cmd, &semid64);
	case IPC_RMID:
		return semctl_down(ns, semid, cmd, &semid64);
	default:
		return -EINVAL;
	}
}
