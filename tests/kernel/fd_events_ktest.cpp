/*
 * Event files through their kernel interfaces: an eventfd's counter object
 * as asynchronous I/O and other kernel users hold it (saturating signals,
 * reads without a user copy, removal of a kernel waiter, the hang-up at
 * release, a reference that outlives the file), the descriptor look-ups,
 * and the descriptor-info lines of eventfd, signalfd and timer files.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/eventfd.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/poll.h>
#include <varno/rw.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/signalfd.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/time.h>
#include <varno/timerfd.h>
#include <varno/uaccess.h>
#include <uapi/varno/time.h>
#include "ktest_fd_files.h"
#include "ktest_kernel_pointers.h"

namespace {

/* The text a file's descriptor-info routine writes. */
class FdInfo {
public:
	explicit FdInfo(struct file *f)
	{
		memset(&m_, 0, sizeof(m_));
		m_.buf = buf_;
		m_.size = sizeof(buf_) - 1;
		f->f_op->show_fdinfo(&m_, f);
		buf_[m_.count < m_.size ? m_.count : m_.size] = 0;
	}
	/* Only from a named object: a temporary's text would be gone before it is compared. */
	const char *str() const & { return buf_; }
	const char *str() const && = delete;

private:
	char buf_[512];
	struct seq_file m_;
};

unsigned int poll_events(struct file *f) { return f->f_op->poll(f, nullptr); }

/* A kernel waiter that records the key of the last wake-up it got. */
struct KeyWaiter {
	wait_queue_t wait;
	unsigned long key = 0;
	int calls = 0;

	static int wake(wait_queue_t *w, unsigned int, int, void *key)
	{
		auto *self = container_of(w, KeyWaiter, wait);
		self->key = (unsigned long)key;
		self->calls++;
		return 0;
	}
	KeyWaiter() { init_waitqueue_func_entry(&wait, wake); }
};

void eventfd_kernel_users(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_file_create(0, 2)), -EINVAL);

	struct file *file = eventfd_file_create(5, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	{
		FdInfo info(file);
		KTEST_EXPECT_STREQ(t, info.str(), "eventfd-count:                5\n");
	}
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(file);
	KTEST_ASSERT(t, !IS_ERR(ctx));

	/* A signal larger than the room adds only the room and leaves the overflow mark. */
	KTEST_EXPECT(t, eventfd_signal(ctx, ~0ULL) == ~0ULL - 5);
	KTEST_EXPECT_EQ(t, poll_events(file), POLLIN | POLLERR);
	KTEST_EXPECT_EQ(t, eventfd_signal(ctx, 1), 0);
	u64 cnt = 0;
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), 0);
	KTEST_EXPECT(t, cnt == ~0ULL);
	KTEST_EXPECT_EQ(t, poll_events(file), POLLOUT);
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), -EAGAIN);
	KTEST_EXPECT_EQ(t, eventfd_signal(ctx, 3), 3);
	KTEST_EXPECT_EQ(t, poll_events(file), POLLIN | POLLOUT);

	/* A kernel waiter's removal takes the count; nothing there is -EAGAIN. */
	KeyWaiter w;
	add_wait_queue(&ctx->wqh, &w.wait);
	KTEST_EXPECT_EQ(t, eventfd_signal(ctx, 4), 4);
	KTEST_EXPECT_EQ(t, w.key, POLLIN);
	KTEST_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &w.wait, &cnt), 0);
	KTEST_EXPECT_EQ(t, cnt, 7);
	add_wait_queue(&ctx->wqh, &w.wait);
	KTEST_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &w.wait, &cnt), -EAGAIN);
	KTEST_EXPECT_EQ(t, cnt, 0);

	/* Release hangs up the waiters; the kernel user's reference keeps the counter. */
	add_wait_queue(&ctx->wqh, &w.wait);
	w.calls = 0;
	fput(file);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, w.calls, 1);
	KTEST_EXPECT_EQ(t, w.key, POLLHUP);
	remove_wait_queue(&ctx->wqh, &w.wait);
	KTEST_EXPECT_EQ(t, eventfd_signal(ctx, 2), 2);
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), 0);
	KTEST_EXPECT_EQ(t, cnt, 2);
	eventfd_ctx_put(ctx);
}

void eventfd_semaphore_reads(struct ktest *t)
{
	struct file *file = eventfd_file_create(2, EFD_SEMAPHORE);
	KTEST_ASSERT(t, !IS_ERR(file));
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(file);
	KeyWaiter w;
	u64 cnt = 0;
	static const struct {
		int res;
		u64 cnt;
	} want[] = { { 0, 1 }, { 0, 1 }, { -EAGAIN, 0 } };
	for (const auto &c : want) {
		add_wait_queue(&ctx->wqh, &w.wait);
		KTEST_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &w.wait, &cnt), c.res);
		KTEST_EXPECT_EQ(t, cnt, c.cnt);
	}
	eventfd_ctx_put(ctx);
	fput(file);
}

void eventfd_lookups(struct ktest *t)
{
	ktest_fd::Files files(t);
	struct file *other = files.make();
	KTEST_ASSERT(t, other);
	KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fileget(other)), -EINVAL);
	files.drop(other);

	long efd = sys_eventfd2(9, EFD_CLOEXEC);
	KTEST_ASSERT(t, efd >= 0);
	long ofd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, ofd >= 0);
	other = files.make();
	KTEST_ASSERT(t, other);
	fd_install((unsigned int)ofd, other);

	struct eventfd_ctx *ctx = eventfd_ctx_fdget((int)efd);
	KTEST_ASSERT(t, !IS_ERR(ctx));
	u64 cnt = 0;
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), 0);
	KTEST_EXPECT_EQ(t, cnt, 9);
	eventfd_ctx_put(ctx);
	struct file *f = eventfd_fget((int)efd);
	KTEST_EXPECT(t, !IS_ERR(f) && f->f_op == &eventfd_fops);
	if (!IS_ERR(f))
		fput(f);

	static const struct {
		const char *what;
		int fd;
		long err;
	} cases[] = {
		{ "not an eventfd", -1, -EINVAL },
		{ "not open", 1000, -EBADF },
	};
	for (const auto &c : cases) {
		int fd = c.fd < 0 ? (int)ofd : c.fd;
		KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(fd)), c.err);
		KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_fget(fd)), c.err);
	}
	KTEST_EXPECT_EQ(t, sys_eventfd2(0, 0x4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)efd), 0);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)ofd), 0);
}

void timerfd_fdinfo(struct ktest *t)
{
	KernelPointers kp;
	long fd = sys_timerfd_create(CLOCK_MONOTONIC, 0);
	KTEST_ASSERT(t, fd >= 0);
	struct file *f = fget((unsigned int)fd);
	KTEST_ASSERT(t, f);
	{
		FdInfo idle(f);
		KTEST_EXPECT_STREQ(t, idle.str(),
				   "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n");
	}

	/* Armed absolute far ahead with a period: the flags in octal, the period exactly. */
	struct itimerspec its = { { 2, 500 }, { 1000000, 0 } };
	KTEST_EXPECT_EQ(t, sys_timerfd_settime((int)fd, TFD_TIMER_ABSTIME, &its, nullptr), 0);
	u64 ticks = 5;
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, TFD_IOC_SET_TICKS, (unsigned long)&ticks), 0);
	FdInfo armed(f);
	const char *info = armed.str();
	static const char head[] = "clockid: 1\nticks: 5\nsettime flags: 01\nit_value: (";
	KTEST_EXPECT(t, !strncmp(info, head, sizeof(head) - 1));
	KTEST_EXPECT(t, strstr(info, "\nit_interval: (2, 500)\n") != nullptr);
	fput(f);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
}

/* One non-blocking read of a timer file: its result, the count in *count. */
long read_count(int fd, u64 *count)
{
	*count = 0;
	return sys_read((unsigned int)fd, (char __user *)count, sizeof(*count));
}

/*
 * A count set with the ioctl just under the largest value and then raised
 * by expirations sticks at the largest value: it does not wrap to "nothing
 * pending", and the periodic timer is re-armed by that read as usual.
 */
void timerfd_count_saturates(struct ktest *t)
{
	KernelPointers kp;
	long fd = sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
	KTEST_ASSERT(t, fd >= 0);
	struct itimerspec its = { { 0, 1000000 }, { 0, 50000000 } };
	KTEST_EXPECT_EQ(t, sys_timerfd_settime((int)fd, 0, &its, nullptr), 0);
	u64 count = ~0ULL;
	struct file *f = fget((unsigned int)fd);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, TFD_IOC_SET_TICKS, (unsigned long)&count), 0);
	fput(f);
	msleep(100);
	KTEST_EXPECT_EQ(t, read_count((int)fd, &count), 8);
	KTEST_EXPECT_EQ(t, count, ~0ULL);
	msleep(20);
	KTEST_EXPECT_EQ(t, read_count((int)fd, &count), 8);
	KTEST_EXPECT(t, count >= 1 && count < 1000);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
}

/*
 * A periodic real-time timer that fired, with the clock then set back an
 * hour: its expiry lies ahead of now again, yet the expiration it counted
 * is still read as one, whether the read comes first or a gettime does.
 */
void timerfd_fired_then_clock_set_back(struct ktest *t)
{
	KernelPointers kp;
	const ktime_t hour = 3600 * NSEC_PER_SEC;
	long fds[2];
	for (long &fd : fds) {
		fd = sys_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
		KTEST_ASSERT(t, fd >= 0);
		struct itimerspec its = { { 10, 0 }, ktime_to_timespec(ktime_get_real() + 10 * NSEC_PER_MSEC) };
		KTEST_EXPECT_EQ(t, sys_timerfd_settime((int)fd, TFD_TIMER_ABSTIME, &its, nullptr), 0);
	}
	/* Both have fired before the clock moves. */
	for (long fd : fds) {
		struct file *f = fget((unsigned int)fd);
		KTEST_ASSERT(t, f);
		for (int i = 0; i < 500 && !(poll_events(f) & POLLIN); i++)
			msleep(10);
		KTEST_EXPECT_EQ(t, poll_events(f) & POLLIN, POLLIN);
		fput(f);
	}
	struct timespec64 ts = ns_to_timespec64(ktime_get_real() - hour);
	KTEST_ASSERT(t, do_settimeofday64(&ts) == 0);

	u64 count;
	long first = read_count((int)fds[0], &count);
	u64 first_count = count;
	struct itimerspec cur;
	long got = sys_timerfd_gettime((int)fds[1], &cur);
	long second = read_count((int)fds[1], &count);

	ts = ns_to_timespec64(ktime_get_real() + hour);
	do_settimeofday64(&ts);

	KTEST_EXPECT_EQ(t, first, 8);
	KTEST_EXPECT_EQ(t, first_count, 1);
	KTEST_EXPECT_EQ(t, got, 0);
	KTEST_EXPECT_EQ(t, second, 8);
	KTEST_EXPECT_EQ(t, count, 1);
	for (long fd : fds)
		KTEST_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
}

void signalfd_fdinfo(struct ktest *t)
{
	KernelPointers kp;
	sigset_t set;
	siginitset(&set, sigmask(SIGUSR1) | sigmask(SIGKILL) | sigmask(SIGRTMIN));
	long fd = sys_signalfd4(-1, &set, sizeof(set), 0);
	KTEST_ASSERT(t, fd >= 0);
	struct file *f = fget((unsigned int)fd);
	KTEST_ASSERT(t, f);
	/* SIGKILL is never taken: signals 10 and 32 remain. */
	{
		FdInfo first(f);
		KTEST_EXPECT_STREQ(t, first.str(), "sigmask:\t0000000080000200\n");
	}
	siginitset(&set, sigmask(SIGUSR2));
	KTEST_EXPECT_EQ(t, sys_signalfd4((int)fd, &set, sizeof(set), 0), fd);
	{
		FdInfo updated(f);
		KTEST_EXPECT_STREQ(t, updated.str(), "sigmask:\t0000000000000800\n");
	}
	fput(f);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
}

/* The hook the signal code calls before freeing a handler table: waiters learn the queue goes away. */
void signalfd_cleanup_hangs_up(struct ktest *t)
{
	auto *sh = static_cast<struct sighand_struct *>(kzalloc(sizeof(struct sighand_struct), GFP_KERNEL));
	KTEST_ASSERT(t, sh);
	init_waitqueue_head(&sh->signalfd_wqh);
	KeyWaiter w;
	signalfd_cleanup(sh); /* nobody waits: nothing happens */
	add_wait_queue(&sh->signalfd_wqh, &w.wait);
	signalfd_cleanup(sh);
	KTEST_EXPECT_EQ(t, w.calls, 1);
	KTEST_EXPECT_EQ(t, w.key, POLLHUP | POLLFREE);
	remove_wait_queue(&sh->signalfd_wqh, &w.wait);
	kfree(sh);
}

} // namespace

KTEST_SUITE(fd_events, KTEST_CASE(eventfd_kernel_users), KTEST_CASE(eventfd_semaphore_reads),
	    KTEST_CASE(eventfd_lookups), KTEST_CASE(timerfd_fdinfo), KTEST_CASE(timerfd_count_saturates),
	    KTEST_CASE(timerfd_fired_then_clock_set_back), KTEST_CASE(signalfd_fdinfo),
	    KTEST_CASE(signalfd_cleanup_hangs_up));
