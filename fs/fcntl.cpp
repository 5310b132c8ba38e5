/*
 * fcntl, and the asynchronous I/O signals every event source uses: the
 * per-source lists of files that asked to be told (fasync_helper), and the
 * delivery of the I/O-possible and urgent-data signals to a file's owner.
 */
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/pid.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/uaccess.h>
#include <varno/rcupdate.h>
#include <varno/shmem_fs.h>
#include <varno/pipe_fs_i.h>
#include <varno/dnotify.h>
#include <varno/syscalls.h>
#include <varno/export.h>

namespace {

DEFINE_SPINLOCK(fasync_lock);
struct kmem_cache *fasync_cache;

/* The band (poll bits) reported with each poll reason, by its low 16 bits minus one. */
constexpr long band_table[6] = {
	0x041,	/* POLL_IN: POLLIN | POLLRDNORM */
	0x304,	/* POLL_OUT: POLLOUT | POLLWRNORM | POLLWRBAND */
	0x441,	/* POLL_MSG: POLLIN | POLLRDNORM | POLLMSG */
	0x008,	/* POLL_ERR */
	0x082,	/* POLL_PRI: POLLPRI | POLLRDBAND */
	0x018,	/* POLL_HUP: POLLHUP | POLLERR */
};

/* A path-only descriptor serves these commands only. */
bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

int sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
	const struct cred *cred;
	int ret;

	rcu_read_lock();
	cred = __task_cred(p);
	ret = (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
	       uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) ||
	       uid_eq(fown->uid, cred->uid)) &&
	      !security_file_send_sigiotask(p, fown, sig);
	rcu_read_unlock();
	return ret;
}

void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason, bool group)
{
	/* Written without the owner lock (F_SETSIG): read it once. */
	int signum = __atomic_load_n(&fown->signum, __ATOMIC_RELAXED);

	if (!sigio_perm(p, fown, signum))
		return;
	if (signum) {
		siginfo_t si = {};

		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		BUG_ON((reason & 0xffff0000) != __SI_POLL);
		/* Unsigned: code 0 is outside the table too, not the entry before it. */
		const unsigned int idx = (unsigned int)(reason & 0xffff) - 1;
		si.si_band = idx < 6 ? band_table[idx] : ~0L;
		si.si_fd = fd;
		if (!do_send_sig_info(signum, &si, p, group))
			return;
		/* A full real-time queue: the plain signal still says "look". */
	}
	do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, bool group)
{
	if (sigio_perm(p, fown, SIGURG))
		do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
}

/*
 * Walk the tasks an owner stands for: the first task of a process (or the
 * one thread), or every task of a process group or session.
 */
template <typename F>
void for_each_owner_task(struct pid *pid, int owner_type, F fn)
{
	enum pid_type type = owner_type == FOWN_PIDTYPE_TID ? PIDTYPE_PID : (enum pid_type)owner_type;
	bool group = owner_type != FOWN_PIDTYPE_TID;
	struct task_struct *p;

	read_lock(&tasklist_lock);
	if (type == PIDTYPE_PID) {
		p = pid_task(pid, PIDTYPE_PID);
		if (p)
			fn(p, group);
	} else if (type == PIDTYPE_PGID) {
		hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node)
			fn(p, group);
	} else {
		hlist_for_each_entry(p, &pid->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node)
			fn(p, group);
	}
	read_unlock(&tasklist_lock);
}

void f_modown(struct file *filp, struct pid *pid, int type, int force)
{
	write_lock_irq(&filp->f_owner.lock);
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(pid);
		filp->f_owner.pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();

			filp->f_owner.uid = cred->uid;
			filp->f_owner.euid = cred->euid;
		}
	}
	write_unlock_irq(&filp->f_owner.lock);
}

int f_setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex __user *owner_p = (struct f_owner_ex __user *)arg;
	struct f_owner_ex owner;
	struct pid *pid;
	int type;
	int ret = 0;

	if (copy_from_user(&owner, owner_p, sizeof(owner)))
		return -EFAULT;
	switch (owner.type) {
	case F_OWNER_TID:
		type = FOWN_PIDTYPE_TID;
		break;
	case F_OWNER_PID:
		type = FOWN_PIDTYPE_PID;
		break;
	case F_OWNER_PGRP:
		type = FOWN_PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	rcu_read_lock();
	pid = find_vpid(owner.pid);
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		__f_setown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

int f_getown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex __user *owner_p = (struct f_owner_ex __user *)arg;
	struct f_owner_ex owner = {};
	int ret = 0;

	read_lock(&filp->f_owner.lock);
	owner.pid = pid_vnr(filp->f_owner.pid);
	switch (filp->f_owner.pid_type) {
	case FOWN_PIDTYPE_TID:
		owner.type = F_OWNER_TID;
		break;
	case FOWN_PIDTYPE_PID:
		owner.type = F_OWNER_PID;
		break;
	case FOWN_PIDTYPE_PGID:
		owner.type = F_OWNER_PGRP;
		break;
	default:
		WARN_ON(1);
		ret = -EINVAL;
		break;
	}
	read_unlock(&filp->f_owner.lock);
	if (!ret && copy_to_user(owner_p, &owner, sizeof(owner)))
		ret = -EFAULT;
	return ret;
}

int f_getowner_uids(struct file *filp, unsigned long arg)
{
	struct user_namespace *user_ns = current_user_ns();
	u32 __user *dst = (u32 __user *)arg;
	u32 src[2];

	read_lock(&filp->f_owner.lock);
	src[0] = from_kuid(user_ns, filp->f_owner.uid);
	src[1] = from_kuid(user_ns, filp->f_owner.euid);
	read_unlock(&filp->f_owner.lock);
	if (copy_to_user(dst, src, sizeof(src)))
		return -EFAULT;
	return 0;
}

void fasync_free_rcu(struct callback_head *head)
{
	kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *new_fa = fasync_alloc();

	if (!new_fa)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_fa)) {
		fasync_free(new_fa);
		return 0;
	}
	return 1;
}

void kill_fasync_rcu(struct fasync_struct *fa, int sig, int band)
{
	while (fa) {
		struct fown_struct *fown;
		unsigned long flags;

		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		spin_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			fown = &fa->fa_file->f_owner;
			/* Urgent data has its own signal, sent by send_sigurg. */
			if (!(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		spin_unlock_irqrestore(&fa->fa_lock, flags);
		fa = rcu_dereference(fa->fa_next);
	}
}

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	long err = -EINVAL;

	switch (cmd) {
	case F_DUPFD:
		err = f_dupfd((unsigned int)arg, filp, 0);
		break;
	case F_DUPFD_CLOEXEC:
		err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
		break;
	case F_GETFD:
		err = get_close_on_exec(fd) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec(fd, arg & FD_CLOEXEC);
		break;
	case F_GETFL:
		err = filp->f_flags;
		break;
	case F_SETFL:
		err = setfl(fd, filp, arg);
		break;
	case F_GETLK:
	case F_OFD_GETLK:
		err = fcntl_getlk(filp, cmd, (struct flock __user *)arg);
		break;
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		err = fcntl_setlk(fd, filp, cmd, (struct flock __user *)arg);
		break;
	case F_GETOWN:
		/* A negative process-group id reads as an error number to C callers; it is returned as is. */
		err = f_getown(filp);
		break;
	case F_SETOWN:
		err = f_setown(filp, arg, 1);
		break;
	case F_GETOWN_EX:
		err = f_getown_ex(filp, arg);
		break;
	case F_SETOWN_EX:
		err = f_setown_ex(filp, arg);
		break;
	case F_GETOWNER_UIDS:
		err = f_getowner_uids(filp, arg);
		break;
	case F_GETSIG:
		err = filp->f_owner.signum;
		break;
	case F_SETSIG:
		if (arg > _NSIG)
			break;
		__atomic_store_n(&filp->f_owner.signum, (int)arg, __ATOMIC_RELAXED);
		err = 0;
		break;
	case F_GETLEASE:
		err = fcntl_getlease(filp);
		break;
	case F_SETLEASE:
		err = fcntl_setlease(fd, filp, (long)arg);
		break;
	case F_NOTIFY:
		err = fcntl_dirnotify(fd, filp, arg);
		break;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		err = pipe_fcntl(filp, cmd, arg);
		break;
	case F_ADD_SEALS:
	case F_GET_SEALS:
		err = shmem_fcntl(filp, cmd, arg);
		break;
	default:
		break;
	}
	return err;
}

} // namespace

/* Asynchronous-notification lists. */

struct fasync_struct *fasync_alloc(void)
{
	return static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(struct fasync_struct *fa)
{
	kmem_cache_free(fasync_cache, fa);
}

/*
 * Put filp on *fapp with new_fa, or, when it is already there, only update
 * the descriptor it reports. Returns the entry already present (new_fa was
 * not used), or NULL when new_fa went in.
 */
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_fa)
{
	struct fasync_struct *fa, **fp;

	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		spin_lock_irq(&fa->fa_lock);
		fa->fa_fd = fd;
		spin_unlock_irq(&fa->fa_lock);
		goto out;
	}
	spin_lock_init(&new_fa->fa_lock);
	new_fa->magic = FASYNC_MAGIC;
	new_fa->fa_file = filp;
	new_fa->fa_fd = fd;
	new_fa->fa_next = *fapp;
	rcu_assign_pointer(*fapp, new_fa);
	filp->f_flags |= FASYNC;
out:
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return fa;
}

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *fa, **fp;
	int result = 0;

	SpinLock guard(filp->f_lock);
	SpinLock fasync_lock_guard(fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		spin_lock_irq(&fa->fa_lock);
		fa->fa_file = nullptr;
		spin_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~FASYNC;
		result = 1;
		break;
	}
	return result;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	return fasync_add_entry(fd, filp, fapp);
}
EXPORT_SYMBOL(fasync_helper);

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	/* Most sources have nobody listening: no lock for them. */
	if (__atomic_load_n(fp, __ATOMIC_RELAXED)) {
		rcu_read_lock();
		kill_fasync_rcu(rcu_dereference(*fp), sig, band);
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL(kill_fasync);

/* Signalling a file's owner. */

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	unsigned long flags;

	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid)
		for_each_owner_task(fown->pid, fown->pid_type, [&](struct task_struct *p, bool group) {
			send_sigio_to_task(p, fown, fd, band, group);
		});
	read_unlock_irqrestore(&fown->lock, flags);
}

int send_sigurg(struct fown_struct *fown)
{
	unsigned long flags;
	int ret = 0;

	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid) {
		ret = 1;
		for_each_owner_task(fown->pid, fown->pid_type, [&](struct task_struct *p, bool group) {
			send_sigurg_to_task(p, fown, group);
		});
	}
	read_unlock_irqrestore(&fown->lock, flags);
	return ret;
}

void __f_setown(struct file *filp, struct pid *pid, int type, int force)
{
	security_file_set_fowner(filp);
	f_modown(filp, pid, type, force);
}
EXPORT_SYMBOL(__f_setown);

int f_setown(struct file *filp, unsigned long arg, int force)
{
	int who = (int)arg;
	int type = FOWN_PIDTYPE_PID;
	struct pid *pid;

	/* The smallest integer has no positive counterpart: nothing changes. */
	if (who == INT_MIN)
		return 0;
	if (who < 0) {
		type = FOWN_PIDTYPE_PGID;
		who = -who;
	}
	rcu_read_lock();
	pid = find_vpid(who);
	__f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(f_setown);

void f_delown(struct file *filp)
{
	f_modown(filp, nullptr, FOWN_PIDTYPE_PID, 1);
}

pid_t f_getown(struct file *filp)
{
	pid_t pid;

	read_lock(&filp->f_owner.lock);
	pid = pid_vnr(filp->f_owner.pid);
	if (filp->f_owner.pid_type == FOWN_PIDTYPE_PGID)
		pid = -pid;
	read_unlock(&filp->f_owner.lock);
	return pid;
}

/* F_SETFL: only append, non-blocking, direct I/O and no-access-time change here. */
int setfl(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	int error;

	if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_flags & IFL_APPEND))
		return -EPERM;
	if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	if ((arg & O_DIRECT) && !S_ISFIFO(inode->i_mode)) {
		if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (filp->f_op->check_flags) {
		error = filp->f_op->check_flags((int)arg);
		if (error)
			return error;
	}
	if (filp->f_op->setfl) {
		error = filp->f_op->setfl(filp, arg);
		if (error)
			return error;
	}
	/* The fasync routine sets or clears FASYNC itself, through fasync_helper. */
	if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
		error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	SpinLock guard(filp->f_lock);
	filp->f_flags = (unsigned int)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
	return 0;
}

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget_raw(fd);
	long err = -EBADF;

	if (!f.file)
		return err;
	if (unlikely(f.file->f_mode & FM_PATH)) {
		if (!check_fcntl_cmd(cmd))
			goto out;
	}
	err = security_file_fcntl(f.file, cmd, arg);
	if (!err)
		err = do_fcntl((int)fd, cmd, arg, f.file);
out:
	fdput(f);
	return err;
}

void fcntl_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC,
					 nullptr);
}

namespace {
int __init fcntl_initcall(void)
{
	fcntl_init();
	return 0;
}
} // namespace
core_initcall(fcntl_initcall);
