/*
 * System V message queues: msgget, msgsnd (sleeping while the queue is
 * full), msgrcv (chosen by type, sleeping while nothing matches) and
 * msgctl. A sender hands its message straight to a sleeping receiver that
 * wants it; wake-ups are collected under the queue lock and done after it.
 */
#include "util.h"
#include <varno/audit.h>
#include <varno/security.h>
#include <varno/lock_guard.h>
#include <varno/fs.h>
#include <varno/msg.h>
#include <uapi/varno/msg.h>
#include <varno/syscalls.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/wake_q.h>
#include <varno/nsproxy.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/seq_file.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/timekeeping.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kernel.h>

struct msg_queue {
	struct kern_ipc_perm q_perm;
	time64_t q_stime;
	time64_t q_rtime;
	time64_t q_ctime;
	unsigned long q_cbytes;
	unsigned long q_qnum;
	unsigned long q_qbytes;
	pid_t q_lspid;
	pid_t q_lrpid;
	struct list_head q_messages;
	struct list_head q_receivers;
	struct list_head q_senders;
};

/* A sleeping receiver, on its stack. */
struct msg_receiver {
	struct list_head r_list;
	struct task_struct *r_tsk;
	int r_mode;
	long r_msgtype;
	long r_maxsize;
	struct msg_msg *r_msg;   /* -EAGAIN while waiting; a message or an error pointer once served */
};

/* A sleeping sender, on its stack: an empty forward link means its queue was removed. */
struct msg_sender {
	struct list_head list;
	struct task_struct *tsk;
	size_t msgsz;
};

namespace {

enum { SEARCH_ANY = 1, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL, SEARCH_NUMBER };

struct msg_queue *to_msq(struct kern_ipc_perm *perm)
{
	return container_of(perm, struct msg_queue, q_perm);
}

struct msg_queue *msq_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_idr(&msg_ids(ns), id);
	if (IS_ERR(ipcp))
		return reinterpret_cast<struct msg_queue *>(ipcp);
	return to_msq(ipcp);
}

struct msg_queue *msq_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&msg_ids(ns), id);
	if (IS_ERR(ipcp))
		return reinterpret_cast<struct msg_queue *>(ipcp);
	return to_msq(ipcp);
}

void msg_rcu_free(struct rcu_head *head)
{
	security_msg_queue_free(static_cast<struct msg_queue *>(ipc_rcu_to_struct(head)));
	ipc_rcu_free(head);
}

int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
	struct msg_queue *msq = static_cast<struct msg_queue *>(ipc_rcu_alloc(sizeof(*msq)));
	if (!msq)
		return -ENOMEM;
	msq->q_perm.mode = (umode_t)(params->flg & S_IRWXUGO);
	msq->q_perm.key = params->key;
	msq->q_perm.security = nullptr;
	if (int err = security_msg_queue_alloc(msq)) {
		/* No blob to release: the plain free, not the kind's. */
		ipc_rcu_putref(msq, ipc_rcu_free);
		return err;
	}
	msq->q_stime = msq->q_rtime = 0;
	msq->q_ctime = ktime_get_real_seconds();
	msq->q_cbytes = msq->q_qnum = 0;
	msq->q_qbytes = ns->msg_ctlmnb;
	msq->q_lspid = msq->q_lrpid = 0;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);

	int id = ipc_addid(&msg_ids(ns), &msq->q_perm, (int)ns->msg_ctlmni);
	if (id < 0) {
		ipc_rcu_putref(msq, msg_rcu_free);
		return id;
	}
	ipc_unlock(&msq->q_perm);
	return msq->q_perm.id;
}

int msg_security(struct kern_ipc_perm *ipcp, int msgflg)
{
	return security_msg_queue_associate(to_msq(ipcp), msgflg);
}

const struct ipc_ops msg_ops = {
	.getnew = newque,
	.associate = msg_security,
	.more_checks = nullptr,
};

bool msg_fits_inqueue(struct msg_queue *msq, size_t msgsz)
{
	return msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes;
}

void ss_add(struct msg_queue *msq, struct msg_sender *mss, size_t msgsz)
{
	mss->tsk = current;
	mss->msgsz = msgsz;
	__set_current_state(TASK_INTERRUPTIBLE);
	list_add_tail(&mss->list, &msq->q_senders);
}

void ss_del(struct msg_sender *mss)
{
	if (mss->list.next)
		list_del(&mss->list);
}

/* Wakes the senders whose messages may fit now (every one with kill). */
void ss_wakeup(struct msg_queue *msq, struct wake_q_head *wake_q, bool kill)
{
	struct msg_sender *mss, *t;
	struct task_struct *stop_tsk = nullptr;
	struct list_head *h = &msq->q_senders;

	ipc_assert_locked_object(&msq->q_perm);

	list_for_each_entry_safe(mss, t, h, list) {
		if (kill)
			mss->list.next = nullptr;
		else if (stop_tsk == mss->tsk)
			break;
		else if (!msg_fits_inqueue(msq, mss->msgsz)) {
			if (!stop_tsk)
				stop_tsk = mss->tsk;
			list_move_tail(&mss->list, &msq->q_senders);
			continue;
		}
		wake_q_add(wake_q, mss->tsk);
	}
}

void expunge_all(struct msg_queue *msq, int res, struct wake_q_head *wake_q)
{
	struct msg_receiver *msr, *t;

	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		wake_q_add(wake_q, msr->r_tsk);
		WRITE_ONCE(msr->r_msg, static_cast<struct msg_msg *>(ERR_PTR(res)));
	}
}

/* Removes a queue. Locked, rwsem held; unlocks and leaves the RCU section. */
void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct msg_queue *msq = to_msq(ipcp);
	struct msg_msg *msg, *t;
	DEFINE_WAKE_Q(wake_q);

	ipc_assert_locked_object(ipcp);
	expunge_all(msq, -EIDRM, &wake_q);
	ss_wakeup(msq, &wake_q, true);
	ipc_rmid(&msg_ids(ns), &msq->q_perm);
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
	rcu_read_unlock();

	list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
		atomic_dec(&ns->msg_hdrs);
		free_msg(msg);
	}
	atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
	ipc_rcu_putref(msq, msg_rcu_free);
}

bool testmsg(struct msg_msg *msg, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
	case SEARCH_NUMBER:
		return true;
	case SEARCH_LESSEQUAL:
		return msg->m_type <= type;
	case SEARCH_EQUAL:
		return msg->m_type == type;
	case SEARCH_NOTEQUAL:
		return msg->m_type != type;
	}
	return false;
}

/* Hands msg to the first sleeping receiver that wants it: true when one took it. */
bool pipelined_send(struct msg_queue *msq, struct msg_msg *msg, struct wake_q_head *wake_q)
{
	struct msg_receiver *msr, *t;

	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		if (!testmsg(msg, msr->r_msgtype, msr->r_mode) ||
		    security_msg_queue_msgrcv(msq, msg, msr->r_tsk, msr->r_msgtype, msr->r_mode))
			continue;
		list_del(&msr->r_list);
		if (msr->r_maxsize < (long)msg->m_ts) {
			wake_q_add(wake_q, msr->r_tsk);
			WRITE_ONCE(msr->r_msg, static_cast<struct msg_msg *>(ERR_PTR(-E2BIG)));
		} else {
			msq->q_lrpid = task_pid_vnr(msr->r_tsk);
			msq->q_rtime = ktime_get_real_seconds();
			wake_q_add(wake_q, msr->r_tsk);
			WRITE_ONCE(msr->r_msg, msg);
			return true;
		}
	}
	return false;
}

long convert_mode(long *msgtyp, int msgflg)
{
	if (msgflg & MSG_COPY)
		return SEARCH_NUMBER;
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		if (*msgtyp == LONG_MIN)
			*msgtyp = LONG_MAX;
		else
			*msgtyp = -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	if (msgflg & MSG_EXCEPT)
		return SEARCH_NOTEQUAL;
	return SEARCH_EQUAL;
}

struct msg_msg *find_msg(struct msg_queue *msq, long *msgtyp, int mode)
{
	struct msg_msg *msg, *found = nullptr;
	long count = 0;

	list_for_each_entry(msg, &msq->q_messages, m_list) {
		if (!testmsg(msg, *msgtyp, mode) || security_msg_queue_msgrcv(msq, msg, current, *msgtyp, mode))
			continue;
		if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
			*msgtyp = msg->m_type - 1;
			found = msg;
		} else if (mode == SEARCH_NUMBER) {
			if (*msgtyp == count)
				return msg;
		} else {
			return msg;
		}
		count++;
	}
	return found ? found : static_cast<struct msg_msg *>(ERR_PTR(-EAGAIN));
}

} // namespace

long do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz)
{
	size_t msgsz = bufsz < msg->m_ts ? bufsz : msg->m_ts;
	long __user *mtype = static_cast<long __user *>(dest);

	if (copy_to_user(mtype, &msg->m_type, sizeof(long)))
		return -EFAULT;
	if (store_msg(mtype + 1, msg, msgsz))
		return -EFAULT;
	return (long)msgsz;
}

long do_msgsnd(int msqid, long mtype, void __user *mtext, size_t msgsz, int msgflg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct msg_queue *msq;
	struct msg_msg *msg;
	int err;
	DEFINE_WAKE_Q(wake_q);

	if (msgsz > ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;

	msg = load_msg(mtext, msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = msgsz;

	rcu_read_lock();
	msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		err = (int)PTR_ERR(msq);
		goto out_unlock1;
	}
	ipc_lock_object(&msq->q_perm);

	for (;;) {
		struct msg_sender s;

		err = -EACCES;
		if (ipcperms(ns, &msq->q_perm, S_IWUGO))
			goto out_unlock0;
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}
		err = security_msg_queue_msgsnd(msq, msg, msgflg);
		if (err)
			goto out_unlock0;
		if (msg_fits_inqueue(msq, msgsz))
			break;
		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_unlock0;
		}
		ss_add(msq, &s, msgsz);
		if (!ipc_rcu_getref(msq)) {
			err = -EIDRM;
			ss_del(&s);
			__set_current_state(TASK_RUNNING);
			goto out_unlock0;
		}
		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();

		rcu_read_lock();
		ipc_lock_object(&msq->q_perm);
		ipc_rcu_putref(msq, msg_rcu_free);
		/* The queue was removed while we slept. */
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}
		ss_del(&s);
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			goto out_unlock0;
		}
	}

	msq->q_lspid = task_tgid_vnr(current);
	msq->q_stime = ktime_get_real_seconds();
	if (!pipelined_send(msq, msg, &wake_q)) {
		list_add_tail(&msg->m_list, &msq->q_messages);
		msq->q_cbytes += msgsz;
		msq->q_qnum++;
		atomic_add((int)msgsz, &ns->msg_bytes);
		atomic_inc(&ns->msg_hdrs);
	}
	err = 0;
	msg = nullptr;

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
out_unlock1:
	rcu_read_unlock();
	if (msg)
		free_msg(msg);
	return err;
}

/* The scratch message of a MSG_COPY receive, holding bufsz bytes of the caller's buffer. */
static struct msg_msg *prepare_copy(void __user *buf, size_t bufsz)
{
	struct msg_msg *copy = load_msg(buf, bufsz);
	if (!IS_ERR(copy))
		copy->m_ts = bufsz;
	return copy;
}

long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg,
	       long (*msg_handler)(void __user *, struct msg_msg *, size_t))
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct msg_msg *msg, *copy = nullptr;
	struct msg_queue *msq;
	int mode;
	DEFINE_WAKE_Q(wake_q);

	if (msqid < 0 || (long)bufsz < 0)
		return -EINVAL;
	if (msgflg & MSG_COPY) {
		if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
			return -EINVAL;
		copy = prepare_copy(buf, bufsz < ns->msg_ctlmax ? bufsz : ns->msg_ctlmax);
		if (IS_ERR(copy))
			return PTR_ERR(copy);
	}
	mode = (int)convert_mode(&msgtyp, msgflg);

	rcu_read_lock();
	msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		if (copy)
			free_msg(copy);
		return PTR_ERR(msq);
	}

	for (;;) {
		struct msg_receiver msr_d;

		msg = static_cast<struct msg_msg *>(ERR_PTR(-EACCES));
		if (ipcperms(ns, &msq->q_perm, S_IRUGO))
			goto out_unlock1;
		ipc_lock_object(&msq->q_perm);
		if (!ipc_valid_object(&msq->q_perm)) {
			msg = static_cast<struct msg_msg *>(ERR_PTR(-EIDRM));
			goto out_unlock0;
		}

		msg = find_msg(msq, &msgtyp, mode);
		if (!IS_ERR(msg)) {
			if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
				msg = static_cast<struct msg_msg *>(ERR_PTR(-E2BIG));
				goto out_unlock0;
			}
			if (msgflg & MSG_COPY) {
				msg = copy_msg(msg, copy);
				goto out_unlock0;
			}
			list_del(&msg->m_list);
			msq->q_qnum--;
			msq->q_rtime = ktime_get_real_seconds();
			msq->q_lrpid = task_tgid_vnr(current);
			msq->q_cbytes -= msg->m_ts;
			atomic_sub((int)msg->m_ts, &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			ss_wakeup(msq, &wake_q, false);
			goto out_unlock0;
		}

		if (msgflg & IPC_NOWAIT) {
			msg = static_cast<struct msg_msg *>(ERR_PTR(-ENOMSG));
			goto out_unlock0;
		}

		list_add_tail(&msr_d.r_list, &msq->q_receivers);
		msr_d.r_tsk = current;
		msr_d.r_msgtype = msgtyp;
		msr_d.r_mode = mode;
		msr_d.r_maxsize = (msgflg & MSG_NOERROR) ? INT_MAX : (long)bufsz;
		msr_d.r_msg = static_cast<struct msg_msg *>(ERR_PTR(-EAGAIN));
		__set_current_state(TASK_INTERRUPTIBLE);

		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();

		/* The queue's memory stays while we are in the RCU section: removal frees it after a grace period. */
		rcu_read_lock();
		msg = READ_ONCE(msr_d.r_msg);
		if (msg != ERR_PTR(-EAGAIN))
			goto out_unlock1;

		ipc_lock_object(&msq->q_perm);
		msg = msr_d.r_msg;
		if (msg != ERR_PTR(-EAGAIN))
			goto out_unlock0;
		list_del(&msr_d.r_list);
		if (signal_pending(current)) {
			msg = static_cast<struct msg_msg *>(ERR_PTR(-ERESTARTNOHAND));
			goto out_unlock0;
		}
		ipc_unlock_object(&msq->q_perm);
	}

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
out_unlock1:
	rcu_read_unlock();
	if (IS_ERR(msg)) {
		if (copy)
			free_msg(copy);
		return PTR_ERR(msg);
	}
	bufsz = msg_handler(buf, msg, bufsz);
	free_msg(msg);
	return (long)bufsz;
}

namespace {

int msgctl_info(struct ipc_namespace *ns, int cmd, struct msginfo __user *buf)
{
	struct msginfo msginfo;
	int max_id;

	if (!buf)
		return -EFAULT;
	if (int err = security_msg_queue_msgctl(nullptr, cmd))
		return err;
	memset(&msginfo, 0, sizeof(msginfo));
	msginfo.msgmni = (int)ns->msg_ctlmni;
	msginfo.msgmax = (int)ns->msg_ctlmax;
	msginfo.msgmnb = (int)ns->msg_ctlmnb;
	msginfo.msgssz = MSGSSZ;
	msginfo.msgseg = MSGSEG;
	{
		RwSemReadGuard guard(msg_ids(ns).rwsem);
		if (cmd == MSG_INFO) {
			msginfo.msgpool = msg_ids(ns).in_use;
			msginfo.msgmap = atomic_read(&ns->msg_hdrs);
			msginfo.msgtql = atomic_read(&ns->msg_bytes);
		} else {
			msginfo.msgmap = MSGMAP;
			msginfo.msgpool = 512000;
			msginfo.msgtql = MSGTQL;
		}
		max_id = ipc_get_maxid(&msg_ids(ns));
	}
	if (copy_to_user(buf, &msginfo, sizeof(msginfo)))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

int msgctl_stat(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds __user *buf)
{
	struct msqid64_ds tbuf;
	struct msg_queue *msq;
	int success_return = 0;

	if (!buf)
		return -EFAULT;
	memset(&tbuf, 0, sizeof(tbuf));
	rcu_read_lock();
	if (cmd == MSG_STAT) {
		msq = msq_obtain_object(ns, msqid);
		if (!IS_ERR(msq))
			success_return = msq->q_perm.id;
	} else {
		msq = msq_obtain_object_check(ns, msqid);
	}
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		return (int)PTR_ERR(msq);
	}
	if (ipcperms(ns, &msq->q_perm, S_IRUGO)) {
		rcu_read_unlock();
		return -EACCES;
	}
	if (int err = security_msg_queue_msgctl(msq, cmd)) {
		rcu_read_unlock();
		return err;
	}
	kernel_to_ipc64_perm(&msq->q_perm, &tbuf.msg_perm);
	tbuf.msg_stime = msq->q_stime;
	tbuf.msg_rtime = msq->q_rtime;
	tbuf.msg_ctime = msq->q_ctime;
	tbuf.msg_cbytes = msq->q_cbytes;
	tbuf.msg_qnum = msq->q_qnum;
	tbuf.msg_qbytes = msq->q_qbytes;
	tbuf.msg_lspid = msq->q_lspid;
	tbuf.msg_lrpid = msq->q_lrpid;
	rcu_read_unlock();
	if (copy_to_user(buf, &tbuf, sizeof(tbuf)))
		return -EFAULT;
	return success_return;
}

int msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds __user *buf)
{
	struct msqid64_ds msqid64;
	int err;

	memset(&msqid64, 0, sizeof(msqid64));
	if (cmd == IPC_SET && copy_from_user(&msqid64, buf, sizeof(msqid64)))
		return -EFAULT;

	RwSemWriteGuard guard(msg_ids(ns).rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *ipcp =
		ipcctl_pre_down_nolock(ns, &msg_ids(ns), msqid, cmd, &msqid64.msg_perm, (int)msqid64.msg_qbytes);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}
	{
		struct msg_queue *msq = to_msq(ipcp);
		err = security_msg_queue_msgctl(msq, cmd);
		if (err)
			goto out_unlock1;
		if (cmd == IPC_RMID) {
			ipc_lock_object(&msq->q_perm);
			/* freeque unlocks and leaves the RCU section. */
			freeque(ns, ipcp);
			err = 0;
			goto out_up;
		}
		DEFINE_WAKE_Q(wake_q);
		if (msqid64.msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
			err = -EPERM;
			goto out_unlock1;
		}
		ipc_lock_object(&msq->q_perm);
		err = ipc_update_perm(&msqid64.msg_perm, ipcp);
		if (err) {
			ipc_unlock_object(&msq->q_perm);
			goto out_unlock1;
		}
		msq->q_qbytes = msqid64.msg_qbytes;
		msq->q_ctime = ktime_get_real_seconds();
		/* Receivers search again; senders whose messages fit now go on. */
		expunge_all(msq, -EAGAIN, &wake_q);
		ss_wakeup(msq, &wake_q, false);
		ipc_unlock_object(&msq->q_perm);
		wake_up_q(&wake_q);
	}
out_unlock1:
	rcu_read_unlock();
out_up:
	return err;
}

int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = ipc_seq_user_ns(s);
	struct msg_queue *msq = to_msq(static_cast<struct kern_ipc_perm *>(it));

	seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n", msq->q_perm.key,
		   msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum, msq->q_lspid, msq->q_lrpid,
		   from_kuid_munged(user_ns, msq->q_perm.uid), from_kgid_munged(user_ns, msq->q_perm.gid),
		   from_kuid_munged(user_ns, msq->q_perm.cuid), from_kgid_munged(user_ns, msq->q_perm.cgid),
		   (unsigned long)msq->q_stime, (unsigned long)msq->q_rtime, (unsigned long)msq->q_ctime);
	return 0;
}

} // namespace

void msg_init_ns(struct ipc_namespace *ns)
{
	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	ns->msg_ctlmni = MSGMNI;
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_init_ids(&ns->ids[IPC_MSG_IDS]);
}

void msg_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &msg_ids(ns), freeque);
	ipc_destroy_ids(&msg_ids(ns));
}

void msg_init(void)
{
	msg_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
				IPC_MSG_IDS, sysvipc_msg_proc_show);
}

SYSCALL_DEFINE2(msgget, key_t, key, int, msgflg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct ipc_params msg_params;

	msg_params.key = key;
	msg_params.flg = msgflg;
	return ipcget(ns, &msg_ids(ns), &msg_ops, &msg_params);
}

SYSCALL_DEFINE4(msgsnd, int, msqid, void __user *, msgp, size_t, msgsz, int, msgflg)
{
	long mtype;

	if (copy_from_user(&mtype, msgp, sizeof(mtype)))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, static_cast<char __user *>(msgp) + sizeof(long), msgsz, msgflg);
}

SYSCALL_DEFINE5(msgrcv, int, msqid, void __user *, msgp, size_t, msgsz, long, msgtyp, int, msgflg)
{
	return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg, do_msg_fill);
}

SYSCALL_DEFINE3(msgctl, int, msqid, int, cmd, struct msqid64_ds __user *, buf)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;

	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return msgctl_info(ns, cmd, reinterpret_cast<struct msginfo __user *>(buf));
	case MSG_STAT:
	case IPC_STAT:
		return msgctl_stat(ns, msqid, cmd, buf);
	case IPC_SET:
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, buf);
	default:
		return -EINVAL;
	}
}
