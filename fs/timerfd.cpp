/*
 * Timer files: a one-shot or periodic timer whose expirations are read as
 * a 64-bit count. The timer runs on a high-resolution timer of the real-time,
 * monotonic or boot-time clock, or on an alarm timer. A fired timer is not
 * restarted by its callback; a periodic one is moved forward past now, the
 * missed periods counted, only when the count is read or the timer queried,
 * so a tiny period cannot flood the machine.
 *
 * A real-time timer armed absolute with cancel-on-set sits on cancel_list;
 * setting the clock marks it (moffs = KTIME_MAX) and makes it readable, and
 * its next read, count-setting ioctl or arming answers -ECANCELED.
 */
#include <varno/lockdep.h>
#include <varno/timerfd.h>
#include <varno/alarmtimer.h>
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/poll.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/syscalls.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <uapi/varno/capability.h>
#include <uapi/varno/time.h>

static_assert(TFD_IOC_SET_TICKS == 0x40085400u);

struct timerfd_ctx {
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	ktime_t tintv;
	ktime_t moffs;
	wait_queue_head_t wqh;
	u64 ticks;
	int clockid;
	unsigned short expired;
	unsigned short settime_flags;
	struct rcu_head rcu;
	struct list_head clist;
	spinlock_t cancel_lock;
	bool might_cancel;
};

static LIST_HEAD(cancel_list);
static DEFINE_SPINLOCK(cancel_lock);

namespace {

constexpr ktime_t kCancelledMark = KTIME_MAX;

bool isalarm(const struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

/* The real-time clock's offset from the monotonic one, now. */
ktime_t real_offset(void)
{
	return ktime_mono_to_real(0);
}

/*
 * Expiration counts stick at the largest value instead of wrapping: a count
 * set near it with the ioctl must not turn into "nothing pending", which
 * would leave a fired periodic timer never re-armed and its readers asleep.
 */
u64 ticks_add(u64 ticks, u64 n)
{
	u64 sum;

	return __builtin_add_overflow(ticks, n, &sum) ? ~0ULL : sum;
}

/* An expiry: count it and wake the readers; the timer stays stopped. */
void timerfd_triggered(struct timerfd_ctx *ctx)
{
	SpinLockIrqSave guard(ctx->wqh.lock);
	ctx->expired = 1;
	ctx->ticks = ticks_add(ctx->ticks, 1);
	wake_up_locked(&ctx->wqh);
}

enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

/* The clock was set under a cancel-on-set timer since it was last told. */
bool timerfd_canceled(const struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != kCancelledMark)
		return false;
	return true;
}

void __timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		SpinLock guard(cancel_lock);
		list_del_rcu(&ctx->clist);
	}
}

void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	SpinLock guard(ctx->cancel_lock);
	__timerfd_remove_cancel(ctx);
}

void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
	SpinLock guard(ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			SpinLock cancel_lock_guard(cancel_lock);
			list_add_rcu(&ctx->clist, &cancel_list);
		}
	} else {
		__timerfd_remove_cancel(ctx);
	}
}

ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
	ktime_t remaining;

	if (isalarm(ctx))
		remaining = alarm_expires_remaining(&ctx->t.alarm);
	else
		remaining = hrtimer_expires_remaining(&ctx->t.tmr);
	return remaining < 0 ? 0 : remaining;
}

/* Moves a fired periodic timer past now: the number of periods that elapsed. */
u64 timerfd_forward_now(struct timerfd_ctx *ctx)
{
	if (isalarm(ctx))
		return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
	return hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
}

/*
 * Forwards a fired periodic timer and returns its count with the periods
 * missed beyond the one already counted. A real-time clock set back since
 * the expiry leaves the expiry ahead of now: nothing more elapsed, and the
 * counted expiration stands.
 */
u64 timerfd_forward_count(struct timerfd_ctx *ctx, u64 ticks)
{
	u64 periods = timerfd_forward_now(ctx);

	return periods ? ticks_add(ticks, periods - 1) : ticks;
}

void timerfd_restart(struct timerfd_ctx *ctx)
{
	if (isalarm(ctx))
		alarm_restart(&ctx->t.alarm);
	else
		hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
}

/* Stops the timer; a callback running right now is waited for with the lock dropped. */
void timerfd_stop_locked(struct timerfd_ctx *ctx)
{
	lockdep_assert_held(&ctx->wqh.lock);
	for (;;) {
		int ret = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
		if (ret >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		hrtimer_wait_for_timer(isalarm(ctx) ? &ctx->t.alarm.timer : &ctx->t.tmr);
		spin_lock_irq(&ctx->wqh.lock);
	}
}

int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr)
{
	int clockid = ctx->clockid;
	ktime_t texp = timespec_to_ktime(ktmr->it_value);
	enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;

	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec_to_ktime(ktmr->it_interval);

	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, clockid, htmode);
		hrtimer_set_expires(&ctx->t.tmr, texp);
		ctx->t.tmr.function = timerfd_tmrproc;
	}

	if (texp != 0) {
		if (isalarm(ctx)) {
			if (flags & TFD_TIMER_ABSTIME)
				alarm_start(&ctx->t.alarm, texp);
			else
				alarm_start_relative(&ctx->t.alarm, texp);
		} else {
			hrtimer_start(&ctx->t.tmr, texp, htmode);
		}
		if (timerfd_canceled(ctx)) {
			ctx->moffs = real_offset();
			return -ECANCELED;
		}
	}
	ctx->settime_flags = (unsigned short)(flags & TFD_SETTIME_FLAGS);
	return 0;
}

/* Sleeps with the lock dropped until an expiration is counted: 0, or -ERESTARTSYS on a signal. */
int timerfd_wait_ticks_locked(struct timerfd_ctx *ctx)
{
	wait_queue_t wait;
	int res = 0;

	lockdep_assert_held(&ctx->wqh.lock);
	init_waitqueue_entry(&wait, current);
	__add_wait_queue_tail(&ctx->wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (ctx->ticks)
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

int timerfd_release(struct inode *, struct file *file)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);

	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm);
	else
		hrtimer_cancel(&ctx->t.tmr);
	/* The clock-set walk may still be looking at it. */
	kfree_rcu(ctx, rcu);
	return 0;
}

unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	unsigned int events = 0;

	poll_wait(file, &ctx->wqh, wait);
	SpinLockIrq guard(ctx->wqh.lock);
	if (ctx->ticks)
		events |= POLLIN;
	return events;
}

ssize_t timerfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	ssize_t res;
	u64 ticks = 0;

	if (count < sizeof(ticks))
		return -EINVAL;
	SpinLockIrq guard(ctx->wqh.lock);
	if (file->f_flags & O_NONBLOCK)
		res = -EAGAIN;
	else
		res = timerfd_wait_ticks_locked(ctx);

	if (timerfd_canceled(ctx)) {
		/* The clock was set: the expirations counted so far mean nothing now. */
		ctx->moffs = real_offset();
		ctx->ticks = 0;
		ctx->expired = 0;
		return -ECANCELED;
	}

	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			/* Re-armed here rather than in the callback: the missed periods are counted now. */
			ticks = timerfd_forward_count(ctx, ticks);
			timerfd_restart(ctx);
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	guard.unlock();
	if (ticks)
		res = put_user(ticks, (u64 __user *)buf) ? -EFAULT : (ssize_t)sizeof(ticks);
	return res;
}

long timerfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	u64 ticks;

	if (cmd != TFD_IOC_SET_TICKS)
		return -ENOTTY;
	if (copy_from_user(&ticks, (const void __user *)arg, sizeof(ticks)))
		return -EFAULT;
	if (!ticks)
		return -EINVAL;

	long ret = 0;
	SpinLockIrq guard(ctx->wqh.lock);
	if (timerfd_canceled(ctx)) {
		ctx->moffs = real_offset();
		ret = -ECANCELED;
	} else {
		ctx->ticks = ticks;
		wake_up_locked(&ctx->wqh);
	}
	return ret;
}

void timerfd_show(struct seq_file *m, struct file *file)
{
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(file->private_data);

	spin_lock_irq(&ctx->wqh.lock);
	struct timespec value = ktime_to_timespec(timerfd_get_remaining(ctx));
	struct timespec interval = ktime_to_timespec(ctx->tintv);
	u64 ticks = ctx->ticks;
	unsigned int flags = ctx->settime_flags;
	spin_unlock_irq(&ctx->wqh.lock);

	seq_printf(m,
		   "clockid: %d\n"
		   "ticks: %llu\n"
		   "settime flags: 0%o\n"
		   "it_value: (%llu, %llu)\n"
		   "it_interval: (%llu, %llu)\n",
		   ctx->clockid, (unsigned long long)ticks, flags, (unsigned long long)value.tv_sec,
		   (unsigned long long)value.tv_nsec, (unsigned long long)interval.tv_sec,
		   (unsigned long long)interval.tv_nsec);
}

} // namespace

constinit const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.unlocked_ioctl = timerfd_ioctl,
	/* The count is a 64-bit value behind a pointer in both modes: no translation. */
	.compat_ioctl = timerfd_ioctl,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

void timerfd_clock_was_set(void)
{
	ktime_t moffs = real_offset();
	struct timerfd_ctx *ctx;

	rcu_read_lock();
	list_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		SpinLockIrqSave guard(ctx->wqh.lock);
		if (ctx->moffs != moffs) {
			ctx->moffs = kCancelledMark;
			ctx->ticks = ticks_add(ctx->ticks, 1);
			wake_up_locked(&ctx->wqh);
		}
	}
	rcu_read_unlock();
}

/* The timer file of descriptor fd, held in *f: 0, -EBADF or -EINVAL. */
static int timerfd_fget(int fd, struct fd *p)
{
	struct fd f = fdget((unsigned int)fd);

	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*p = f;
	return 0;
}

SYSCALL_DEFINE2(timerfd_create, int, clockid, int, flags)
{
	if ((flags & ~TFD_CREATE_FLAGS) ||
	    (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
	     clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
		return -EPERM;

	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	spin_lock_init(&ctx->cancel_lock);
	ctx->clockid = clockid;
	if (isalarm(ctx))
		alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	else
		hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
	ctx->moffs = real_offset();

	int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

static long do_timerfd_settime(int ufd, int flags, const struct itimerspec *new_, struct itimerspec *old)
{
	struct fd f;

	if ((flags & ~TFD_SETTIME_FLAGS) || !timespec_valid(&new_->it_value) || !timespec_valid(&new_->it_interval))
		return -EINVAL;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
	if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fdput(f);
		return -EPERM;
	}

	timerfd_setup_cancel(ctx, flags);

	spin_lock_irq(&ctx->wqh.lock);
	timerfd_stop_locked(ctx);
	/* A fired periodic timer keeps its phase; the counts are reset by the arming below. */
	if (ctx->expired && ctx->tintv)
		(void)timerfd_forward_now(ctx);
	old->it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
	old->it_interval = ktime_to_timespec(ctx->tintv);
	ret = timerfd_setup(ctx, flags, new_);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return ret;
}

static long do_timerfd_gettime(int ufd, struct itimerspec *t)
{
	struct fd f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	struct timerfd_ctx *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);

	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks = timerfd_forward_count(ctx, ctx->ticks);
		timerfd_restart(ctx);
	}
	t->it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
	t->it_interval = ktime_to_timespec(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return 0;
}

SYSCALL_DEFINE4(timerfd_settime, int, ufd, int, flags, const struct itimerspec __user *, utmr,
		struct itimerspec __user *, otmr)
{
	struct itimerspec new_, old;

	if (copy_from_user(&new_, utmr, sizeof(new_)))
		return -EFAULT;
	long ret = do_timerfd_settime(ufd, flags, &new_, &old);
	if (ret)
		return ret;
	if (otmr && copy_to_user(otmr, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(timerfd_gettime, int, ufd, struct itimerspec __user *, otmr)
{
	struct itimerspec kotmr;
	long ret = do_timerfd_gettime(ufd, &kotmr);

	if (ret)
		return ret;
	return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE4(timerfd_settime, int, ufd, int, flags, const struct compat_itimerspec __user *, utmr,
		       struct compat_itimerspec __user *, otmr)
{
	struct itimerspec new_, old;

	if (get_compat_itimerspec(&new_, utmr))
		return -EFAULT;
	long ret = do_timerfd_settime(ufd, flags, &new_, &old);
	if (ret)
		return ret;
	if (otmr && put_compat_itimerspec(otmr, &old))
		return -EFAULT;
	return 0;
}

COMPAT_SYSCALL_DEFINE2(timerfd_gettime, int, ufd, struct compat_itimerspec __user *, otmr)
{
	struct itimerspec kotmr;
	long ret = do_timerfd_gettime(ufd, &kotmr);

	if (ret)
		return ret;
	return put_compat_itimerspec(otmr, &kotmr) ? -EFAULT : 0;
}
