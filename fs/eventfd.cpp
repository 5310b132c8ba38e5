/*
 * eventfd: a file holding one 64-bit counter. Writes add to it and wait
 * while the sum would reach the overflow mark; reads take all of it (one unit
 * in semaphore mode) and wait while it is zero. Kernel signalling never
 * waits: it adds what fits and so can leave the overflow mark, which poll
 * reports as an error. The wait queue's lock guards the counter, and every
 * wake-up is issued with it held.
 */
#include <varno/lockdep.h>
#include <varno/eventfd.h>
#include <varno/anon_inodes.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/kernel.h>
#include <varno/poll.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

static_assert(EFD_FLAGS_SET == 0x80801);

namespace {

void eventfd_free_ctx(struct eventfd_ctx *ctx)
{
	kfree(ctx);
}

void eventfd_free(struct kref *kref)
{
	eventfd_free_ctx(container_of(kref, struct eventfd_ctx, kref));
}

/* What a read takes from a non-zero counter; the lock is held. */
u64 eventfd_take_locked(struct eventfd_ctx *ctx)
{
	lockdep_assert_held(&ctx->wqh.lock);
	u64 v = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
	ctx->count -= v;
	return v;
}

/*
 * Sleeps with the lock dropped until ready() holds (it is checked with the
 * lock held): 0, or -ERESTARTSYS when a signal came first.
 */
template <typename Ready>
int eventfd_wait_locked(struct eventfd_ctx *ctx, Ready ready)
{
	wait_queue_t wait;
	int res = 0;

	lockdep_assert_held(&ctx->wqh.lock);
	init_waitqueue_entry(&wait, current);
	__add_wait_queue(&ctx->wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (ready())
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

void wake_locked_poll(wait_queue_head_t *q, unsigned long key)
{
	__wake_up_locked_key(q, TASK_NORMAL, (void *)key);
}

int eventfd_release(struct inode *, struct file *file)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);

	__wake_up(&ctx->wqh, TASK_NORMAL, 0, (void *)(unsigned long)POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	unsigned int events = 0;

	poll_wait(file, &ctx->wqh, wait);
	/*
	 * The counter is read without the lock: a change after the poll
	 * registered is followed by a wake-up that makes the caller look again.
	 */
	smp_rmb();
	u64 count = READ_ONCE(ctx->count);
	if (count > 0)
		events |= POLLIN;
	if (count == EVENTFD_OVERFLOW_MARK)
		events |= POLLERR;
	if (count < EVENTFD_OVERFLOW_MARK - 1)
		events |= POLLOUT;
	return events;
}

ssize_t eventfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	u64 cnt;

	if (count < sizeof(cnt))
		return -EINVAL;
	ssize_t res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &cnt);
	if (res < 0)
		return res;
	if (put_user(cnt, (u64 __user *)buf)) {
		/* The caller's buffer is bad: the count goes back rather than being lost. */
		eventfd_signal(ctx, cnt);
		return -EFAULT;
	}
	return sizeof(cnt);
}

ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	u64 ucnt;
	ssize_t res;

	if (count < sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == EVENTFD_OVERFLOW_MARK)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	auto room = [ctx, ucnt] { return EVENTFD_OVERFLOW_MARK - ctx->count > ucnt; };
	if (room())
		res = sizeof(ucnt);
	else if (file->f_flags & O_NONBLOCK)
		res = -EAGAIN;
	else
		res = eventfd_wait_locked(ctx, room) ?: (ssize_t)sizeof(ucnt);
	if (res > 0) {
		ctx->count += ucnt;
		if (waitqueue_active(&ctx->wqh))
			wake_locked_poll(&ctx->wqh, POLLIN);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res;
}

void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(f->private_data);

	SpinLockIrq guard(ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)ctx->count);
}

} // namespace

constinit const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx)
{
	kref_get(&ctx->kref);
	return ctx;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_get);

void eventfd_ctx_put(struct eventfd_ctx *ctx)
{
	kref_put(&ctx->kref, eventfd_free);
}
EXPORT_SYMBOL_GPL(eventfd_ctx_put);

u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
	SpinLockIrqSave guard(ctx->wqh.lock);
	if (EVENTFD_OVERFLOW_MARK - ctx->count < n)
		n = EVENTFD_OVERFLOW_MARK - ctx->count;
	ctx->count += n;
	if (waitqueue_active(&ctx->wqh))
		wake_locked_poll(&ctx->wqh, POLLIN);
	return n;
}
EXPORT_SYMBOL_GPL(eventfd_signal);

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	*cnt = ctx->count ? eventfd_take_locked(ctx) : 0;
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_locked_poll(&ctx->wqh, POLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_remove_wait_queue);

ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt)
{
	ssize_t res = 0;

	spin_lock_irq(&ctx->wqh.lock);
	*cnt = 0;
	if (ctx->count == 0) {
		if (no_wait)
			res = -EAGAIN;
		else
			res = eventfd_wait_locked(ctx, [ctx] { return ctx->count > 0; });
	}
	if (res == 0) {
		*cnt = eventfd_take_locked(ctx);
		if (waitqueue_active(&ctx->wqh))
			wake_locked_poll(&ctx->wqh, POLLOUT);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_read);

struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}
EXPORT_SYMBOL_GPL(eventfd_fget);

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
	return eventfd_ctx_get(static_cast<struct eventfd_ctx *>(file->private_data));
}
EXPORT_SYMBOL_GPL(eventfd_ctx_fileget);

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget((unsigned int)fd);

	if (!f.file)
		return (struct eventfd_ctx *)ERR_PTR(-EBADF);
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
	fdput(f);
	return ctx;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_fdget);

struct file *eventfd_file_create(unsigned int count, int flags)
{
	if (flags & ~EFD_FLAGS_SET)
		return (struct file *)ERR_PTR(-EINVAL);
	struct eventfd_ctx *ctx = static_cast<struct eventfd_ctx *>(kmalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return (struct file *)ERR_PTR(-ENOMEM);
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = (unsigned int)flags;

	struct file *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
					       O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
	if (IS_ERR(file))
		eventfd_free_ctx(ctx);
	return file;
}
EXPORT_SYMBOL_GPL(eventfd_file_create);

SYSCALL_DEFINE2(eventfd2, unsigned int, count, int, flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags & EFD_SHARED_FCNTL_FLAGS);
	if (fd < 0)
		return fd;

	struct file *file = eventfd_file_create(count, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

SYSCALL_DEFINE1(eventfd, unsigned int, count)
{
	return sys_eventfd2(count, 0);
}
