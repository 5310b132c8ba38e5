/*
 * signalfd: reading dequeues pending signals of a chosen set and returns one
 * 128-byte record each instead of running a handler. The file holds only
 * the set; the signals come from the pending queues of whichever task reads
 * or polls it. The set is kept inverted, as the dequeue operation wants it:
 * a set bit means the signal is left alone.
 */
#include <varno/lockdep.h>
#include <varno/signalfd.h>
#include <varno/anon_inodes.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/kernel.h>
#include <varno/poll.h>
#include <varno/proc_fs.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

static_assert(offsetof(struct signalfd_siginfo, ssi_ptr) == 48);
static_assert(offsetof(struct signalfd_siginfo, ssi_addr) == 72);
static_assert(offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80);
static_assert(offsetof(struct signalfd_siginfo, __pad) == 82);

struct signalfd_ctx {
	sigset_t sigmask; /* the signals NOT taken */
};

void signalfd_cleanup(struct sighand_struct *sighand)
{
	wait_queue_head_t *wqh = &sighand->signalfd_wqh;

	/* Epoll entries on the queue detach themselves when told it goes away. */
	if (likely(!waitqueue_active(wqh)))
		return;
	__wake_up(wqh, TASK_NORMAL, 0, (void *)(unsigned long)(POLLHUP | POLLFREE));
}

namespace {

int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

bool signalfd_pending_locked(const struct signalfd_ctx *ctx)
{
	lockdep_assert_held(&current->sighand->siglock);
	sigset_t mask = ctx->sigmask;

	return next_signal(&current->pending, &mask) || next_signal(&current->signal->shared_pending, &mask);
}

unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	unsigned int events = 0;

	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	SpinLockIrq guard(current->sighand->siglock);
	if (signalfd_pending_locked(ctx))
		events |= POLLIN;
	return events;
}

/* The record of one dequeued signal: 128 bytes, or -EFAULT (the signal is then lost). */
ssize_t signalfd_copyinfo(struct signalfd_siginfo __user *uinfo, const siginfo_t *kinfo)
{
	struct signalfd_siginfo new_info;

	memset(&new_info, 0, sizeof(new_info));
	new_info.ssi_signo = (u32)kinfo->si_signo;
	new_info.ssi_errno = kinfo->si_errno;
	new_info.ssi_code = (s16)kinfo->si_code;
	switch ((u32)kinfo->si_code >> 16) {
	case __SI_KILL >> 16:
		new_info.ssi_pid = (u32)kinfo->si_pid;
		new_info.ssi_uid = (u32)kinfo->si_uid;
		break;
	case __SI_TIMER >> 16:
		new_info.ssi_tid = (u32)kinfo->si_tid;
		new_info.ssi_overrun = (u32)kinfo->si_overrun;
		new_info.ssi_ptr = (u64)(unsigned long)kinfo->si_ptr;
		new_info.ssi_int = kinfo->si_int;
		break;
	case __SI_POLL >> 16:
		new_info.ssi_band = (u32)kinfo->si_band;
		new_info.ssi_fd = kinfo->si_fd;
		break;
	case __SI_FAULT >> 16:
		new_info.ssi_addr = (u64)(unsigned long)kinfo->si_addr;
		if (kinfo->si_signo == SIGBUS &&
		    (kinfo->si_code == BUS_MCEERR_AR || kinfo->si_code == BUS_MCEERR_AO))
			new_info.ssi_addr_lsb = (u16)kinfo->si_addr_lsb;
		break;
	case __SI_CHLD >> 16:
		new_info.ssi_pid = (u32)kinfo->si_pid;
		new_info.ssi_uid = (u32)kinfo->si_uid;
		new_info.ssi_status = kinfo->si_status;
		new_info.ssi_utime = (u64)kinfo->si_utime;
		new_info.ssi_stime = (u64)kinfo->si_stime;
		break;
	default:
		/* Queued real-time signals, message queues and codes of no class (sigqueue's negative ones). */
		new_info.ssi_pid = (u32)kinfo->si_pid;
		new_info.ssi_uid = (u32)kinfo->si_uid;
		new_info.ssi_ptr = (u64)(unsigned long)kinfo->si_ptr;
		new_info.ssi_int = kinfo->si_int;
		break;
	}
	if (copy_to_user(uinfo, &new_info, sizeof(new_info)))
		return -EFAULT;
	return sizeof(new_info);
}

/* The lowest accepted pending signal: its number, or -EAGAIN / -ERESTARTSYS. */
ssize_t signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	ssize_t ret;

	spin_lock_irq(&sighand->siglock);
	ret = dequeue_signal(current, &ctx->sigmask, info);
	if (ret != 0 || nonblock) {
		spin_unlock_irq(&sighand->siglock);
		return ret ? ret : -EAGAIN;
	}

	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info);
		if (ret != 0)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t signalfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	auto *siginfo = reinterpret_cast<struct signalfd_siginfo __user *>(buf);
	bool nonblock = file->f_flags & O_NONBLOCK;
	ssize_t ret, total = 0;
	siginfo_t info;

	count /= sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	do {
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (unlikely(ret <= 0))
			break;
		ret = signalfd_copyinfo(siginfo, &info);
		if (ret < 0)
			break;
		siginfo++;
		total += ret;
		nonblock = true;
	} while (--count);
	return total ? total : ret;
}

/* "sigmask:\t" and the accepted set, as the per-process status files show sets. */
void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(f->private_data);
	sigset_t accepted;

	sigemptyset(&accepted);
	accepted.sig[0] = ~ctx->sigmask.sig[0];
	render_sigset_t(m, "sigmask:\t", &accepted);
}

} // namespace

constinit const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

/* Creates a signalfd (ufd -1) or replaces the set of an existing one; mask is the accepted set. */
static long do_signalfd4(int ufd, sigset_t *mask, int flags)
{
	sigdelsetmask(mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	mask->sig[0] = ~mask->sig[0];

	if (ufd == -1) {
		struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(kmalloc(sizeof(*ctx), GFP_KERNEL));
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = *mask;
		ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
		if (ufd < 0)
			kfree(ctx);
		return ufd;
	}

	struct fd f = fdget((unsigned int)ufd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	struct signalfd_ctx *ctx = static_cast<struct signalfd_ctx *>(f.file->private_data);
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = *mask;
	spin_unlock_irq(&current->sighand->siglock);
	/* Blocked readers and pollers look again with the new set. */
	__wake_up(&current->sighand->signalfd_wqh, TASK_NORMAL, 0, nullptr);
	fdput(f);
	return ufd;
}

SYSCALL_DEFINE4(signalfd4, int, ufd, sigset_t __user *, user_mask, size_t, sizemask, int, flags)
{
	sigset_t mask;

	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	if (sizemask != sizeof(sigset_t) || copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EINVAL;
	return do_signalfd4(ufd, &mask, flags);
}

SYSCALL_DEFINE3(signalfd, int, ufd, sigset_t __user *, user_mask, size_t, sizemask)
{
	return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

static long do_compat_signalfd4(int ufd, const compat_sigset_t __user *user_mask, compat_size_t sigsetsize,
				int flags)
{
	compat_sigset_t ss32;
	sigset_t mask;

	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	if (copy_from_user(&ss32, user_mask, sizeof(ss32)))
		return -EFAULT;
	sigset_from_compat(&mask, &ss32);
	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	return do_signalfd4(ufd, &mask, flags);
}

COMPAT_SYSCALL_DEFINE4(signalfd4, int, ufd, const compat_sigset_t __user *, user_mask, compat_size_t, sigsetsize,
		       int, flags)
{
	return do_compat_signalfd4(ufd, user_mask, sigsetsize, flags);
}

COMPAT_SYSCALL_DEFINE3(signalfd, int, ufd, const compat_sigset_t __user *, user_mask, compat_size_t, sigsetsize)
{
	return do_compat_signalfd4(ufd, user_mask, sigsetsize, 0);
}
