/*
 * Interval timers, alarm, POSIX clocks and timers, CPU-time clocks and
 * alarm timers, driven through their system calls with user buffers. The
 * signals the timers send are read back from the suite's signal queues:
 * number, queue (the thread's or the process's) and siginfo.
 */
#include <varno/posix-timers.h>
#include <varno/alarmtimer.h>
#include <varno/posix-clock.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/timer_list.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/cpumask.h>
#include <varno/sched/policy.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/resource.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/sched/task.h>
#include <uapi/varno/sched.h>
#include <varno/anon_inodes.h>
#include <varno/rtc.h>
#include <varno/rtc_device.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/mutex.h>
#include <varno/kallsyms.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/fcntl.h>
#include <varno/err.h>
#include "ktest_user_page.h"

namespace {

using ktest_user::UserPage;

constexpr int SIGUSR1_NR = 10;
constexpr int SIGUSR2_NR = 12;
constexpr int SIGALRM_NR = 14;
constexpr int SIGVTALRM_NR = 26;
constexpr int SIGPROF_NR = 27;

constexpr unsigned long bit(int sig) { return 1UL << (sig - 1); }
constexpr unsigned long TIMER_SIGNALS =
	bit(SIGUSR1_NR) | bit(SIGUSR2_NR) | bit(SIGALRM_NR) | bit(SIGVTALRM_NR) | bit(SIGPROF_NR);

/*
 * Blocks the signals a case expects for the suite's thread, with none
 * pending at the start. The suite runs in a kernel thread: its actions are
 * "ignore", and one left at its default could start a group exit. A blocked
 * signal is neither ignored nor delivered, so what the timers send stays
 * queued for the case to read. The blocked set is written directly, as the
 * system calls would refuse to block SIGKILL, which the CPU-limit cases
 * expect. At the end the blocked set is restored and every pending signal
 * dropped.
 */
class [[nodiscard]] QueuedSignals {
public:
	explicit QueuedSignals(unsigned long mask = TIMER_SIGNALS)
	{
		spin_lock_irq(&current->sighand->siglock);
		saved_ = current->blocked;
		current->blocked.sig[0] |= mask;
		recalc_sigpending();
		spin_unlock_irq(&current->sighand->siglock);
		flush_signals(current);
	}
	~QueuedSignals()
	{
		spin_lock_irq(&current->sighand->siglock);
		current->blocked = saved_;
		recalc_sigpending();
		spin_unlock_irq(&current->sighand->siglock);
		flush_signals(current);
	}
	/* Lets sig through for a while (its action then decides: "ignore" drops it). */
	void unblock(int sig)
	{
		spin_lock_irq(&current->sighand->siglock);
		sigdelset(&current->blocked, sig);
		recalc_sigpending();
		spin_unlock_irq(&current->sighand->siglock);
	}
	void block(int sig)
	{
		spin_lock_irq(&current->sighand->siglock);
		sigaddset(&current->blocked, sig);
		recalc_sigpending();
		spin_unlock_irq(&current->sighand->siglock);
	}
	QueuedSignals(const QueuedSignals &) = delete;
	QueuedSignals &operator=(const QueuedSignals &) = delete;

private:
	sigset_t saved_;
};

/* Instances of sig in one queue; a bit set without an entry is one instance. Under the siglock. */
int queued_in(struct sigpending *p, int sig)
{
	struct sigqueue *q;
	int n = 0;

	list_for_each_entry(q, &p->list, list)
		n += q->info.si_signo == sig;
	if (!n && sigismember(&p->signal, sig))
		n = 1;
	return n;
}

/* Pending instances of sig: in the suite thread's own queue and in its process's. */
struct queued_counts {
	int thread, process;
	int total() const { return thread + process; }
};

queued_counts queued(int sig)
{
	queued_counts c;

	spin_lock_irq(&current->sighand->siglock);
	c.thread = queued_in(&current->pending, sig);
	c.process = queued_in(&current->signal->shared_pending, sig);
	spin_unlock_irq(&current->sighand->siglock);
	return c;
}

int pending_signals(int sig)
{
	return queued(sig).total();
}

/*
 * Takes the first pending sig as a delivery would: the thread's queue
 * first, then the process's. Taking a periodic POSIX timer's signal or the
 * real interval timer's re-arms that timer. Returns 1 with the siginfo, or
 * 0 when none is pending.
 */
int take_signal(int sig, siginfo_t *info)
{
	sigset_t others;

	siginitsetinv(&others, sigmask(sig));
	spin_lock_irq(&current->sighand->siglock);
	int got = dequeue_signal(current, &others, info);
	spin_unlock_irq(&current->sighand->siglock);
	return got == sig;
}

/* Waits (sleeping) up to limit_ms for signal sig to be pending for the suite's thread. */
int wait_for_signal(int sig, unsigned int limit_ms)
{
	for (unsigned int waited = 0; waited < limit_ms; waited += 2) {
		int n = pending_signals(sig);
		if (n)
			return n;
		msleep(2);
	}
	return pending_signals(sig);
}

template <typename T> T *uptr(UserPage &p, size_t off) { return reinterpret_cast<T *>(p.at(off)); }

/* A task of another process (the suite may run in the first process itself). */
pid_t foreign_pid()
{
	pid_t found = 0;
	rcu_read_lock();
	for (pid_t nr = 1; nr < 64 && !found; nr++) {
		struct task_struct *p = find_task_by_vpid(nr);
		if (p && !same_thread_group(p, current))
			found = nr;
	}
	rcu_read_unlock();
	return found;
}

/* ---- clocks ---- */

void clock_calls_per_clock_id(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ts = uptr<struct timespec>(up, 0);

	struct {
		clockid_t id;
		long get, getres, res_ns, set;
	} cases[] = {
		{ CLOCK_REALTIME, 0, 0, (long)hrtimer_resolution, 0 },
		{ CLOCK_MONOTONIC, 0, 0, (long)hrtimer_resolution, -EINVAL },
		{ CLOCK_PROCESS_CPUTIME_ID, 0, 0, 1, -EINVAL },
		{ CLOCK_THREAD_CPUTIME_ID, 0, 0, 1, -EINVAL },
		{ CLOCK_MONOTONIC_RAW, 0, 0, (long)hrtimer_resolution, -EINVAL },
		{ CLOCK_REALTIME_COARSE, 0, 0, (long)TICK_NSEC, -EINVAL },
		{ CLOCK_MONOTONIC_COARSE, 0, 0, (long)TICK_NSEC, -EINVAL },
		{ CLOCK_BOOTTIME, 0, 0, (long)hrtimer_resolution, -EINVAL },
		{ CLOCK_TAI, 0, 0, (long)hrtimer_resolution, -EINVAL },
		/* The CMOS RTC can wake the system: the alarm clocks read their base clocks. */
		{ CLOCK_REALTIME_ALARM, 0, 0, (long)hrtimer_resolution, -EINVAL },
		{ CLOCK_BOOTTIME_ALARM, 0, 0, (long)hrtimer_resolution, -EINVAL },
		{ 10, -EINVAL, -EINVAL, 0, -EINVAL },
		{ 12, -EINVAL, -EINVAL, 0, -EINVAL },
		{ 16, -EINVAL, -EINVAL, 0, -EINVAL },
		{ 1000, -EINVAL, -EINVAL, 0, -EINVAL },
		/* Profiling clock of the caller's process (pid 0), and an invalid CPU clock kind. */
		{ MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0, 0, (long)TICK_NSEC, -EPERM },
		{ MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_VIRT), 0, 0, (long)TICK_NSEC, -EPERM },
		{ MAKE_PROCESS_CPUCLOCK(0, 3), -EINVAL, -EINVAL, 0, -EINVAL },
		/* A file-descriptor clock: no descriptor names a clock yet. */
		{ FD_TO_CLOCKID(3), -EINVAL, -EINVAL, 0, -EINVAL },
	};
	for (auto &c : cases) {
		memset(ts, 0x55, sizeof(*ts));
		KTEST_EXPECT_EQ(t, sys_clock_gettime(c.id, ts), c.get);
		if (c.get == 0)
			KTEST_EXPECT(t, ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC);
		memset(ts, 0x55, sizeof(*ts));
		KTEST_EXPECT_EQ(t, sys_clock_getres(c.id, ts), c.getres);
		if (c.getres == 0) {
			KTEST_EXPECT_EQ(t, ts->tv_sec, 0);
			KTEST_EXPECT_EQ(t, ts->tv_nsec, c.res_ns);
			KTEST_EXPECT_EQ(t, sys_clock_getres(c.id, nullptr), 0);
		}
		if (c.id != CLOCK_REALTIME) {
			ts->tv_sec = 1;
			ts->tv_nsec = 0;
			KTEST_EXPECT_EQ(t, sys_clock_settime(c.id, ts), c.set);
		}
	}
}

void clock_bad_pointers_and_values(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	/* Eight bytes before the guard page: a timespec that crosses into it. */
	auto *straddle = reinterpret_cast<struct timespec *>(up.end() - 8);
	auto *ts = uptr<struct timespec>(up, 0);

	KTEST_EXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, straddle), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, straddle), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, straddle), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, straddle, nullptr), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_clock_adjtime(CLOCK_MONOTONIC, reinterpret_cast<struct timex *>(up.page())),
			-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, sys_clock_adjtime(CLOCK_REALTIME, reinterpret_cast<struct timex *>(up.end() - 100)),
			-EFAULT);
	/* A read-only adjtime on the real-time clock reports the clock state and fills the timex. */
	auto *tx = reinterpret_cast<struct timex *>(up.page() + 1024);
	memset(tx, 0xff, sizeof(*tx));
	tx->modes = 0;
	long state = sys_clock_adjtime(CLOCK_REALTIME, tx);
	KTEST_EXPECT(t, state >= 0);
	KTEST_EXPECT(t, tx->time.tv_sec > 0 && tx->time.tv_usec >= 0 && tx->time.tv_usec < NSEC_PER_SEC);

	struct {
		long sec, nsec, ret;
	} bad[] = { { -1, 0, -EINVAL }, { 0, NSEC_PER_SEC, -EINVAL }, { 0, -1, -EINVAL } };
	for (auto &c : bad) {
		ts->tv_sec = c.sec;
		ts->tv_nsec = c.nsec;
		KTEST_EXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, ts), c.ret);
		KTEST_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, ts, nullptr), c.ret);
	}
	/* Sleeping on the caller's own thread clock can never end. */
	ts->tv_sec = 0;
	ts->tv_nsec = 1000;
	KTEST_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, ts, nullptr), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, sys_clock_nanosleep(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, ts, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, ts, nullptr), -EOPNOTSUPP);
	/* A short relative sleep on the monotonic clock ends normally. */
	ts->tv_nsec = 100000;
	KTEST_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, ts, nullptr), 0);
}

void cpu_clocks_of_thread_and_process(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *a = uptr<struct timespec>(up, 0);
	auto *b = uptr<struct timespec>(up, 64);

	KTEST_ASSERT(t, sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, a) == 0);
	/* Burn about 20 ms of CPU time. */
	ktime_t until = ktime_add(ktime_get(), 20 * NSEC_PER_MSEC);
	while (ktime_get() < until)
		cpu_relax();
	KTEST_ASSERT(t, sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, b) == 0);
	s64 used = timespec_to_ns(b) - timespec_to_ns(a);
	KTEST_EXPECT(t, used >= 10 * NSEC_PER_MSEC);

	/* The process clock includes this thread: it is at least the thread's. */
	KTEST_ASSERT(t, sys_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, a) == 0);
	KTEST_EXPECT(t, timespec_to_ns(a) >= timespec_to_ns(b));

	/* By pid: our own thread clock by tid, our process clock by tgid; a missing pid fails. */
	KTEST_EXPECT_EQ(t, sys_clock_gettime(MAKE_THREAD_CPUCLOCK(current->pid, CPUCLOCK_SCHED), a), 0);
	KTEST_EXPECT_EQ(t, sys_clock_gettime(MAKE_PROCESS_CPUCLOCK(current->tgid, CPUCLOCK_SCHED), a), 0);
	KTEST_EXPECT_EQ(t, sys_clock_gettime(MAKE_PROCESS_CPUCLOCK(0x3fffff0, CPUCLOCK_SCHED), a), -EINVAL);
	/* Another process's thread clock is not readable. */
	pid_t other = foreign_pid();
	KTEST_ASSERT(t, other != 0);
	KTEST_EXPECT_EQ(t, sys_clock_gettime(MAKE_THREAD_CPUCLOCK(other, CPUCLOCK_SCHED), a), -EINVAL);
}

/* ---- interval timers and alarm ---- */

void itimer_round_trip_and_errors(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *nv = uptr<struct itimerval>(up, 0);
	auto *ov = uptr<struct itimerval>(up, 64);
	QueuedSignals queued_signals;

	struct {
		int which;
		long iv_sec, iv_usec, v_sec, v_usec;
		long ret;
	} cases[] = {
		{ ITIMER_REAL, 1, 500000, 5, 0, 0 },
		{ ITIMER_VIRTUAL, 0, 100000, 2, 0, 0 },
		{ ITIMER_PROF, 3, 0, 4, 0, 0 },
		{ 3, 0, 0, 1, 0, -EINVAL },
		{ -1, 0, 0, 1, 0, -EINVAL },
		{ ITIMER_REAL, 0, 1000000, 1, 0, -EINVAL },
		{ ITIMER_REAL, 0, 0, -1, 0, -EINVAL },
		{ ITIMER_PROF, 0, -1, 1, 0, -EINVAL },
	};
	for (auto &c : cases) {
		nv->it_interval = { c.iv_sec, c.iv_usec };
		nv->it_value = { c.v_sec, c.v_usec };
		KTEST_EXPECT_EQ(t, sys_setitimer(c.which, nv, nullptr), c.ret);
		if (c.ret)
			continue;
		memset(ov, 0, sizeof(*ov));
		KTEST_EXPECT_EQ(t, sys_getitimer(c.which, ov), 0);
		/* The interval reads back (CPU timers in whole 4 ms units, rounded up). */
		s64 want_iv = (s64)c.iv_sec * USEC_PER_SEC + c.iv_usec;
		s64 got_iv = (s64)ov->it_interval.tv_sec * USEC_PER_SEC + ov->it_interval.tv_usec;
		KTEST_EXPECT(t, got_iv >= want_iv && got_iv < want_iv + 4000);
		/* Not yet expired: remaining value within what was set (+ one unit for CPU timers). */
		s64 want_v = (s64)c.v_sec * USEC_PER_SEC + c.v_usec;
		s64 got_v = (s64)ov->it_value.tv_sec * USEC_PER_SEC + ov->it_value.tv_usec;
		KTEST_EXPECT(t, got_v > 0 && got_v <= want_v + 8000);

		/* Disarming returns the old setting. */
		memset(nv, 0, sizeof(*nv));
		memset(ov, 0, sizeof(*ov));
		KTEST_EXPECT_EQ(t, sys_setitimer(c.which, nv, ov), 0);
		KTEST_EXPECT(t, ov->it_value.tv_sec > 0 || ov->it_value.tv_usec > 0);
		KTEST_EXPECT_EQ(t, sys_getitimer(c.which, ov), 0);
		KTEST_EXPECT_EQ(t, ov->it_value.tv_sec, 0);
		KTEST_EXPECT_EQ(t, ov->it_value.tv_usec, 0);
	}
	/* A rejected setting leaves the armed timer alone. */
	nv->it_interval = { 0, 0 };
	nv->it_value = { 7, 0 };
	KTEST_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, nv, nullptr), 0);
	nv->it_interval = { 0, 1000000 };
	KTEST_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, nv, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, ov), 0);
	KTEST_EXPECT(t, ov->it_value.tv_sec >= 6);
	/* NULL value disarms. */
	KTEST_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, ov), 0);
	KTEST_EXPECT_EQ(t, ov->it_value.tv_sec | ov->it_value.tv_usec, 0);

	/* Bad pointers. */
	KTEST_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, nullptr), -EFAULT);
	auto *straddle = reinterpret_cast<struct itimerval *>(up.end() - 16);
	KTEST_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, straddle), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, straddle, nullptr), -EFAULT);
}

void itimer_real_sends_sigalrm(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *nv = uptr<struct itimerval>(up, 0);
	auto *ov = uptr<struct itimerval>(up, 64);
	QueuedSignals queued_signals;

	/* Periodic: 10 ms, then every 10 ms. */
	nv->it_interval = { 0, 10000 };
	nv->it_value = { 0, 10000 };
	KTEST_ASSERT(t, sys_setitimer(ITIMER_REAL, nv, nullptr) == 0);
	KTEST_EXPECT_EQ(t, wait_for_signal(SIGALRM_NR, 2000), 1);

	/* Sent to the process, not to the thread. */
	KTEST_EXPECT_EQ(t, queued(SIGALRM_NR).process, 1);
	KTEST_EXPECT_EQ(t, queued(SIGALRM_NR).thread, 0);
	/* Pending and not re-armed: the timer waits for its signal to be taken. */
	msleep(30);
	KTEST_EXPECT_EQ(t, pending_signals(SIGALRM_NR), 1);
	KTEST_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, ov), 0);
	KTEST_EXPECT_EQ(t, ov->it_value.tv_sec, 0);
	KTEST_EXPECT_EQ(t, ov->it_value.tv_usec, 0);
	KTEST_EXPECT_EQ(t, ov->it_interval.tv_usec, 10000);

	/* Taking it re-arms the periodic timer, which fires again. */
	siginfo_t info;
	KTEST_EXPECT_EQ(t, take_signal(SIGALRM_NR, &info), 1);
	KTEST_EXPECT_EQ(t, info.si_signo, SIGALRM_NR);
	KTEST_EXPECT_EQ(t, info.si_code, SI_KERNEL);
	KTEST_EXPECT_EQ(t, wait_for_signal(SIGALRM_NR, 2000), 1);

	memset(nv, 0, sizeof(*nv));
	KTEST_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, nv, nullptr), 0);
}

void alarm_rounds_remaining_seconds(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *nv = uptr<struct itimerval>(up, 0);
	QueuedSignals queued_signals;

	struct {
		long sec, usec;
		long ret;
	} cases[] = {
		{ 1, 600000, 2 }, /* halves round up (a little time passes before the read) */
		{ 0, 200000, 1 }, /* an armed alarm never reports 0 */
		{ 3, 200000, 3 },
		{ 10, 0, 10 },    /* a few µs pass: 9.99... rounds to 10 */
		{ 0, 0, 0 },
	};
	for (auto &c : cases) {
		nv->it_interval = { 0, 0 };
		nv->it_value = { c.sec, c.usec };
		KTEST_ASSERT(t, sys_setitimer(ITIMER_REAL, nv, nullptr) == 0);
		KTEST_EXPECT_EQ(t, sys_alarm(0), c.ret);
	}
	/* alarm arms the real timer with whole seconds and reports the previous ones. */
	KTEST_EXPECT_EQ(t, sys_alarm(5), 0);
	KTEST_EXPECT_EQ(t, sys_alarm(0), 5);
}

void cpu_itimers_fire_on_cpu_time(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *nv = uptr<struct itimerval>(up, 0);
	QueuedSignals queued_signals;

	/* 10 ms of profiling time: 3 units rounded up plus one. */
	nv->it_interval = { 0, 0 };
	nv->it_value = { 0, 10000 };
	KTEST_ASSERT(t, sys_setitimer(ITIMER_PROF, nv, nullptr) == 0);
	KTEST_EXPECT_EQ(t, current->signal->it[CPUCLOCK_PROF].error, 2000000);
	ktime_t start = ktime_get();
	while (!pending_signals(SIGPROF_NR) && ktime_get() - start < 2 * NSEC_PER_SEC)
		cpu_relax();
	KTEST_EXPECT_EQ(t, queued(SIGPROF_NR).process, 1);
	/*
	 * Four charged ticks, but the first may be one that fell due just before
	 * the timer was armed and was taken late (interrupts were off for the
	 * arming, or the processor was stalled): three whole periods after it.
	 */
	KTEST_EXPECT(t, ktime_get() - start >= 2 * (ktime_t)TICK_NSEC);
	/* A one-shot timer is disarmed once it fired. */
	KTEST_EXPECT_EQ(t, current->signal->it[CPUCLOCK_PROF].expires, 0);
}

/* ---- POSIX timers ---- */

void timer_create_notify_kinds(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	QueuedSignals queued_signals;

	struct {
		int notify, signo, tid;
		long ret;
	} cases[] = {
		{ SIGEV_SIGNAL, SIGUSR1_NR, 0, 0 },
		{ SIGEV_NONE, 65, 0, 0 },      /* no signal: any number */
		{ SIGEV_THREAD, SIGUSR2_NR, 0, 0 },
		{ SIGEV_THREAD_ID, SIGUSR1_NR, -1, 0 }, /* -1: the caller's tid */
		{ SIGEV_SIGNAL, 9, 0, -EINVAL },
		{ SIGEV_SIGNAL, 65, 0, -EINVAL },
		{ SIGEV_SIGNAL, 0, 0, -EINVAL },
		{ SIGEV_SIGNAL, 19, 0, -EINVAL },
		{ SIGEV_THREAD_ID, SIGUSR1_NR, -2, -EINVAL }, /* -2: a thread of another process */
		{ 3, SIGUSR1_NR, 0, -EINVAL },
	};
	int created[16], n = 0;
	for (auto &c : cases) {
		memset(ev, 0, sizeof(*ev));
		ev->sigev_notify = c.notify;
		ev->sigev_signo = c.signo;
		ev->sigev_notify_thread_id = c.tid == -1 ? current->pid : c.tid == -2 ? foreign_pid() : c.tid;
		*id = -1;
		KTEST_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, ev, id), c.ret);
		if (c.ret == 0) {
			KTEST_EXPECT(t, *id >= 0);
			created[n++] = *id;
		}
	}
	/* Ids are handed out in order; a refused creation still used up its id. */
	KTEST_ASSERT(t, n == 4);
	for (int i = 1; i < n; i++)
		KTEST_EXPECT_EQ(t, created[i], created[i - 1] + 1);
	/* NULL sigevent: signal 14 to the process with the id as value. */
	KTEST_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, id), 0);
	KTEST_EXPECT_EQ(t, *id, created[3] + 7);
	created[n++] = *id;
	{
		auto *its = uptr<struct itimerspec>(up, 256);
		its->it_interval = { 0, 0 };
		its->it_value = { 0, NSEC_PER_MSEC };
		KTEST_EXPECT_EQ(t, sys_timer_settime(*id, 0, its, nullptr), 0);
		KTEST_EXPECT_EQ(t, wait_for_signal(SIGALRM_NR, 2000), 1);
		/* Sent to the process. */
		KTEST_EXPECT_EQ(t, queued(SIGALRM_NR).process, 1);
		KTEST_EXPECT_EQ(t, queued(SIGALRM_NR).thread, 0);
		siginfo_t info;
		KTEST_EXPECT_EQ(t, take_signal(SIGALRM_NR, &info), 1);
		KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
		KTEST_EXPECT_EQ(t, info.si_int, *id);
	}
	/* A thread-directed timer signals that thread only. */
	{
		auto *its = uptr<struct itimerspec>(up, 256);
		its->it_value = { 0, NSEC_PER_MSEC };
		KTEST_EXPECT_EQ(t, sys_timer_settime(created[3], 0, its, nullptr), 0);
		KTEST_EXPECT_EQ(t, wait_for_signal(SIGUSR1_NR, 2000), 1);
		KTEST_EXPECT_EQ(t, queued(SIGUSR1_NR).thread, 1);
		KTEST_EXPECT_EQ(t, queued(SIGUSR1_NR).process, 0);
		flush_signals(current);
	}

	/* Clocks without timers, and invalid clocks. */
	KTEST_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC_RAW, nullptr, id), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, sys_timer_create(CLOCK_THREAD_CPUTIME_ID + 20, nullptr, id), -EINVAL);
	/* The boot's RTC can wake the system, so a capable caller gets alarm-clock timers. */
	KTEST_EXPECT_EQ(t, sys_timer_create(CLOCK_REALTIME_ALARM, nullptr, id), 0);
	KTEST_EXPECT_EQ(t, sys_timer_delete(*id), 0);
	KTEST_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, reinterpret_cast<struct sigevent *>(up.end() - 8), id),
			-EFAULT);
	KTEST_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, reinterpret_cast<int *>(up.end() + 8)),
			-EFAULT);

	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, sys_timer_delete(created[i]), 0);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, sys_timer_delete(created[i]), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_timer_delete(-1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_timer_getoverrun(created[0]), -EINVAL);
	KTEST_EXPECT(t, list_empty(&current->signal->posix_timers));
}

void timer_fires_with_its_siginfo(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);
	auto *old = uptr<struct itimerspec>(up, 512);
	QueuedSignals queued_signals;

	struct {
		clockid_t clock;
		int flags; /* TIMER_ABSTIME: value is now + 5 ms on that clock */
		int signo;
		int value;
	} cases[] = {
		{ CLOCK_MONOTONIC, 0, SIGUSR1_NR, 0x1234 },
		{ CLOCK_MONOTONIC, TIMER_ABSTIME, SIGUSR2_NR, 77 },
		{ CLOCK_REALTIME, TIMER_ABSTIME, SIGUSR1_NR, 5 },
		{ CLOCK_BOOTTIME, 0, SIGUSR2_NR, 6 },
	};
	for (auto &c : cases) {
		memset(ev, 0, sizeof(*ev));
		ev->sigev_notify = SIGEV_SIGNAL;
		ev->sigev_signo = c.signo;
		ev->sigev_value.sival_int = c.value;
		KTEST_ASSERT(t, sys_timer_create(c.clock, ev, id) == 0);
		int tid = *id;

		memset(its, 0, sizeof(*its));
		its->it_value.tv_nsec = 5 * NSEC_PER_MSEC;
		if (c.flags & TIMER_ABSTIME) {
			struct timespec now;
			KTEST_ASSERT(t, sys_clock_gettime(c.clock, uptr<struct timespec>(up, 1024)) == 0);
			now = *uptr<struct timespec>(up, 1024);
			its->it_value = ktime_to_timespec(timespec_to_ktime(now) + 5 * NSEC_PER_MSEC);
		}
		KTEST_EXPECT_EQ(t, sys_timer_settime(tid, c.flags, its, old), 0);
		KTEST_EXPECT_EQ(t, old->it_value.tv_sec | old->it_value.tv_nsec, 0);
		KTEST_EXPECT_EQ(t, wait_for_signal(c.signo, 2000), 1);

		/* Expired one-shot whose callback has run: nothing remains. */
		KTEST_EXPECT_EQ(t, sys_timer_gettime(tid, its), 0);
		KTEST_EXPECT_EQ(t, its->it_value.tv_sec | its->it_value.tv_nsec, 0);

		siginfo_t info;
		KTEST_ASSERT(t, take_signal(c.signo, &info) == 1);
		KTEST_EXPECT_EQ(t, info.si_signo, c.signo);
		KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
		KTEST_EXPECT_EQ(t, info.si_tid, tid);
		KTEST_EXPECT_EQ(t, info.si_int, c.value);
		KTEST_EXPECT_EQ(t, info.si_overrun, 0);
		KTEST_EXPECT_EQ(t, sys_timer_delete(tid), 0);
	}

	/* Bad settings. */
	KTEST_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, id) == 0);
	KTEST_EXPECT_EQ(t, sys_timer_settime(*id, 0, nullptr, nullptr), -EINVAL);
	its->it_interval = { 0, NSEC_PER_SEC };
	its->it_value = { 1, 0 };
	KTEST_EXPECT_EQ(t, sys_timer_settime(*id, 0, its, nullptr), -EINVAL);
	its->it_interval = { 0, 0 };
	KTEST_EXPECT_EQ(t, sys_timer_settime(*id, 0, reinterpret_cast<struct itimerspec *>(up.end() - 8), nullptr),
			-EFAULT);
	KTEST_EXPECT_EQ(t, sys_timer_settime(*id + 100, 0, its, nullptr), -EINVAL);
	/* The setting took effect before the old value's copy failed. */
	KTEST_EXPECT_EQ(t, sys_timer_settime(*id, 0, its, reinterpret_cast<struct itimerspec *>(up.end() - 8)),
			-EFAULT);
	KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, old), 0);
	KTEST_EXPECT(t, old->it_value.tv_sec == 0 || old->it_value.tv_sec == 1);
	KTEST_EXPECT(t, old->it_value.tv_sec | old->it_value.tv_nsec);
	KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, reinterpret_cast<struct itimerspec *>(up.end() - 8)), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_timer_delete(*id), 0);
}

void periodic_timer_counts_overruns(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);
	QueuedSignals queued_signals;

	memset(ev, 0, sizeof(*ev));
	ev->sigev_notify = SIGEV_SIGNAL;
	ev->sigev_signo = SIGUSR1_NR;
	KTEST_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, ev, id) == 0);
	int tid = *id;

	its->it_interval = { 0, 2 * NSEC_PER_MSEC };
	its->it_value = { 0, 2 * NSEC_PER_MSEC };
	ktime_t armed = ktime_get();
	KTEST_ASSERT(t, sys_timer_settime(tid, 0, its, nullptr) == 0);
	KTEST_ASSERT(t, wait_for_signal(SIGUSR1_NR, 2000) == 1);
	/* Leave the signal pending for many more intervals. */
	msleep(40);
	KTEST_EXPECT_EQ(t, pending_signals(SIGUSR1_NR), 1);

	siginfo_t info;
	/* The take re-arms the timer: the next count starts somewhere between these two reads. */
	ktime_t before_take = ktime_get();
	KTEST_ASSERT(t, take_signal(SIGUSR1_NR, &info) == 1);
	ktime_t taken = ktime_get();
	/* The intervals that elapsed while the signal waited, except the one it stands for. */
	s64 elapsed = (taken - armed) / (2 * NSEC_PER_MSEC);
	KTEST_EXPECT(t, info.si_overrun >= 10);
	KTEST_EXPECT(t, info.si_overrun <= elapsed);
	KTEST_EXPECT_EQ(t, sys_timer_getoverrun(tid), info.si_overrun);

	/* Re-armed on the take: the next signal counts only the intervals since. */
	int first = info.si_overrun;
	KTEST_ASSERT(t, wait_for_signal(SIGUSR1_NR, 2000) == 1);
	KTEST_ASSERT(t, take_signal(SIGUSR1_NR, &info) == 1);
	s64 since = (ktime_get() - before_take) / (2 * NSEC_PER_MSEC);
	KTEST_EXPECT(t, info.si_overrun <= since);
	KTEST_EXPECT(t, info.si_overrun < first || since >= first);

	/* A new setting starts a new generation: the overrun count restarts at 0. */
	its->it_interval = { 0, 0 };
	its->it_value = { 10, 0 };
	KTEST_EXPECT_EQ(t, sys_timer_settime(tid, 0, its, nullptr), 0);
	KTEST_EXPECT_EQ(t, sys_timer_getoverrun(tid), 0);
	KTEST_EXPECT_EQ(t, sys_timer_delete(tid), 0);
}

void timer_without_notification_reads_back(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);

	memset(ev, 0, sizeof(*ev));
	ev->sigev_notify = SIGEV_NONE;
	KTEST_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, ev, id) == 0);

	/* Far enough out that no host stall between the two calls lets it expire. */
	its->it_interval = { 0, 0 };
	its->it_value = { 10, 0 };
	KTEST_ASSERT(t, sys_timer_settime(*id, 0, its, nullptr) == 0);
	KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, its), 0);
	const s64 left = its->it_value.tv_sec * NSEC_PER_SEC + its->it_value.tv_nsec;
	KTEST_EXPECT(t, left > 0 && left <= 10 * NSEC_PER_SEC);
	its->it_value = { 0, 3 * NSEC_PER_MSEC };
	KTEST_ASSERT(t, sys_timer_settime(*id, 0, its, nullptr) == 0);
	msleep(10);
	/* Expired without notification: all zero. */
	KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, its), 0);
	KTEST_EXPECT_EQ(t, its->it_value.tv_sec | its->it_value.tv_nsec, 0);

	/* Periodic without notification: forwards itself and counts overruns. */
	its->it_interval = { 0, NSEC_PER_MSEC };
	its->it_value = { 0, NSEC_PER_MSEC };
	KTEST_ASSERT(t, sys_timer_settime(*id, 0, its, nullptr) == 0);
	msleep(10);
	KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, its), 0);
	KTEST_EXPECT(t, its->it_value.tv_nsec > 0 && its->it_value.tv_nsec <= NSEC_PER_MSEC);
	KTEST_EXPECT_EQ(t, its->it_interval.tv_nsec, NSEC_PER_MSEC);
	KTEST_EXPECT_EQ(t, sys_timer_delete(*id), 0);
}

void cpu_timer_fires_on_thread_time(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);
	QueuedSignals queued_signals;

	struct {
		clockid_t clock;
		int flags;
	} cases[] = {
		{ CLOCK_THREAD_CPUTIME_ID, 0 },
		{ CLOCK_PROCESS_CPUTIME_ID, 0 },
		{ MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), 0 },
		{ MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0 },
	};
	for (auto &c : cases) {
		memset(ev, 0, sizeof(*ev));
		ev->sigev_notify = SIGEV_SIGNAL;
		ev->sigev_signo = SIGUSR2_NR;
		KTEST_ASSERT(t, sys_timer_create(c.clock, ev, id) == 0);
		its->it_interval = { 0, 0 };
		its->it_value = { 0, 8 * NSEC_PER_MSEC };
		KTEST_ASSERT(t, sys_timer_settime(*id, c.flags, its, nullptr) == 0);
		KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, its), 0);
		KTEST_EXPECT(t, its->it_value.tv_nsec > 0 && its->it_value.tv_nsec <= 8 * NSEC_PER_MSEC);

		ktime_t start = ktime_get();
		while (!pending_signals(SIGUSR2_NR) && ktime_get() - start < 2 * NSEC_PER_SEC)
			cpu_relax();
		KTEST_EXPECT_EQ(t, queued(SIGUSR2_NR).process, 1);
		siginfo_t info;
		if (take_signal(SIGUSR2_NR, &info)) {
			KTEST_EXPECT_EQ(t, info.si_tid, *id);
			KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
		}
		KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, its), 0);
		KTEST_EXPECT_EQ(t, its->it_value.tv_sec | its->it_value.tv_nsec, 0);

		/* An absolute expiry already reached fires at set time. */
		its->it_value = { 0, 1 };
		KTEST_EXPECT_EQ(t, sys_timer_settime(*id, TIMER_ABSTIME, its, nullptr), 0);
		KTEST_EXPECT_EQ(t, pending_signals(SIGUSR2_NR), 1);
		flush_signals(current);
		KTEST_EXPECT_EQ(t, sys_timer_delete(*id), 0);
	}
}


void timer_ids_wrap_and_skip_used(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *id = uptr<int>(up, 0);
	struct signal_struct *sig = current->signal;
	int saved = sig->posix_timer_id;

	/* From the top of the id range the search goes on at 0. */
	sig->posix_timer_id = 0x7ffffffe;
	int got[3];
	for (int &g : got) {
		KTEST_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, id) == 0);
		g = *id;
	}
	KTEST_EXPECT_EQ(t, got[0], 0x7ffffffe);
	KTEST_EXPECT_EQ(t, got[1], 0x7fffffff);
	KTEST_EXPECT_EQ(t, got[2], 0);
	/* An id still in use is skipped. */
	sig->posix_timer_id = 0;
	KTEST_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, id) == 0);
	KTEST_EXPECT_EQ(t, *id, 1);
	KTEST_EXPECT_EQ(t, sys_timer_delete(*id), 0);
	/* Ids above 0x7fffffff never name a timer. */
	KTEST_EXPECT_EQ(t, sys_timer_getoverrun((int)0x80000000), -EINVAL);
	for (int g : got)
		KTEST_EXPECT_EQ(t, sys_timer_delete(g), 0);
	sig->posix_timer_id = saved;
}


/* What a thread of another process sees of our timers, and its own first timer id. */
struct foreign_probe {
	int victim;
	long delete_ret, gettime_ret, getoverrun_ret, create_ret;
	int own_id;
	struct completion done;
};

int foreign_probe_fn(void *data)
{
	auto *fp = static_cast<struct foreign_probe *>(data);
	{
		UserPage up;
		if (up.ok()) {
			up.limit_after_guard();
			fp->delete_ret = sys_timer_delete(fp->victim);
			fp->gettime_ret = sys_timer_gettime(fp->victim, uptr<struct itimerspec>(up, 0));
			fp->getoverrun_ret = sys_timer_getoverrun(fp->victim);
			/* Left armed on purpose: the exit of this process deletes it. */
			fp->create_ret = sys_timer_create(CLOCK_MONOTONIC, nullptr, uptr<int>(up, 64));
			fp->own_id = *uptr<int>(up, 64);
			auto *its = uptr<struct itimerspec>(up, 128);
			its->it_interval = { 0, 0 };
			its->it_value = { 100, 0 };
			sys_timer_settime(fp->own_id, 0, its, nullptr);
		}
	}
	complete(&fp->done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

void timers_belong_to_their_process(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *id = uptr<int>(up, 0);

	/* Move our ids past 0 so that the other process's first id cannot be ours. */
	int ids[2];
	for (int &i : ids) {
		KTEST_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, id) == 0);
		i = *id;
	}
	static struct foreign_probe fp;
	memset(&fp, 0, sizeof(fp));
	fp.victim = ids[1];
	fp.own_id = -1;
	init_completion(&fp.done);
	struct task_struct *k = kthread_run(foreign_probe_fn, &fp, "ptime_foreign");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&fp.done);
	kthread_stop(k);

	KTEST_EXPECT_EQ(t, fp.delete_ret, -EINVAL);
	KTEST_EXPECT_EQ(t, fp.gettime_ret, -EINVAL);
	KTEST_EXPECT_EQ(t, fp.getoverrun_ret, -EINVAL);
	KTEST_EXPECT_EQ(t, fp.create_ret, 0);
	/* A new process hands out ids from 0. */
	KTEST_EXPECT_EQ(t, fp.own_id, 0);
	/* Ours are untouched. */
	for (int i : ids)
		KTEST_EXPECT_EQ(t, sys_timer_delete(i), 0);
}


/* A second thread of our process that burns CPU time until told to stop. */
struct burner {
	int stop;
	int running;
	struct completion exited;
};

int burner_fn(void *data)
{
	auto *b = static_cast<struct burner *>(data);
	WRITE_ONCE(b->running, 1);
	ktime_t start = ktime_get();
	while (!READ_ONCE(b->stop) && ktime_get() - start < 5 * NSEC_PER_SEC)
		cpu_relax();
	complete(&b->exited);
	/* A kernel thread of an existing process leaves through do_exit, never by returning. */
	do_exit(0);
}

void sleeps_on_cpu_clocks(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *rq = uptr<struct timespec>(up, 0);
	auto *now = uptr<struct timespec>(up, 64);

	static struct burner b;
	memset(&b, 0, sizeof(b));
	init_completion(&b.exited);
	pid_t tid = kernel_thread(burner_fn, &b, CLONE_THREAD | CLONE_SIGHAND | CLONE_FS | CLONE_FILES);
	KTEST_ASSERT(t, tid > 0);

	struct {
		clockid_t clock;
		int flags;
	} cases[] = {
		{ MAKE_THREAD_CPUCLOCK(tid, CPUCLOCK_SCHED), 0 },
		{ CLOCK_PROCESS_CPUTIME_ID, 0 },
		{ MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0 },
		{ CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME },
	};
	for (auto &c : cases) {
		KTEST_ASSERT(t, sys_clock_gettime(c.clock, now) == 0);
		s64 before = timespec_to_ns(now);
		*rq = ns_to_timespec(10 * NSEC_PER_MSEC + ((c.flags & TIMER_ABSTIME) ? before : 0));
		KTEST_EXPECT_EQ(t, sys_clock_nanosleep(c.clock, c.flags, rq, nullptr), 0);
		KTEST_ASSERT(t, sys_clock_gettime(c.clock, now) == 0);
		/* The clock ran at least the time asked for (the profiling clock in 4 ms units). */
		KTEST_EXPECT(t, timespec_to_ns(now) - before >= 8 * NSEC_PER_MSEC);
	}
	WRITE_ONCE(b.stop, 1);
	wait_for_completion(&b.exited);
	KTEST_EXPECT_EQ(t, READ_ONCE(b.running), 1);
}

/*
 * Armed timers on each of a thread's three CPU clocks outlive the thread:
 * its release takes them off its lists, so that setting one then finds the
 * thread gone and deleting it has nothing left to unlink (a timer left on
 * the freed lists warns at its deletion and corrupts them).
 */
void thread_timers_outlive_their_thread(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);

	static struct burner b;
	memset(&b, 0, sizeof(b));
	init_completion(&b.exited);
	pid_t tid = kernel_thread(burner_fn, &b, CLONE_THREAD | CLONE_SIGHAND | CLONE_FS | CLONE_FILES);
	KTEST_ASSERT(t, tid > 0);

	const clockid_t clocks[] = { MAKE_THREAD_CPUCLOCK(tid, CPUCLOCK_PROF), MAKE_THREAD_CPUCLOCK(tid, CPUCLOCK_VIRT),
				     MAKE_THREAD_CPUCLOCK(tid, CPUCLOCK_SCHED) };
	int ids[3];
	for (int i = 0; i < 3; i++) {
		memset(ev, 0, sizeof(*ev));
		ev->sigev_notify = SIGEV_NONE;
		KTEST_ASSERT(t, sys_timer_create(clocks[i], ev, id) == 0);
		ids[i] = *id;
		its->it_interval = { 0, 0 };
		its->it_value = { 60, 0 };
		KTEST_EXPECT_EQ(t, sys_timer_settime(ids[i], 0, its, nullptr), 0);
	}
	WRITE_ONCE(b.stop, 1);
	wait_for_completion(&b.exited);
	/* A thread is released as it exits: its pid goes then. */
	for (int waited = 0; waited < 2000; waited++) {
		rcu_read_lock();
		bool gone = !find_task_by_vpid(tid);
		rcu_read_unlock();
		if (gone)
			break;
		msleep(1);
	}
	for (int i = 0; i < 3; i++) {
		its->it_value = { 1, 0 };
		KTEST_EXPECT_EQ(t, sys_timer_settime(ids[i], 0, its, nullptr), -ESRCH);
		KTEST_EXPECT_EQ(t, sys_timer_delete(ids[i]), 0);
	}
}

void cpu_timers_many_due_and_ignored(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);
	constexpr int RT_SIG = SIGUSR1_NR + 30; /* a real-time signal: every timer's entry is queued */
	QueuedSignals queued_signals(TIMER_SIGNALS | bit(RT_SIG));

	/* More timers due at once than one check takes: all fire, over several checks. */
	constexpr int N = 25;
	int ids[N];
	memset(ev, 0, sizeof(*ev));
	ev->sigev_notify = SIGEV_SIGNAL;
	ev->sigev_signo = RT_SIG;
	for (int &i : ids) {
		KTEST_ASSERT(t, sys_timer_create(CLOCK_THREAD_CPUTIME_ID, ev, id) == 0);
		i = *id;
		its->it_interval = { 0, 0 };
		its->it_value = { 0, 5 * NSEC_PER_MSEC };
		KTEST_ASSERT(t, sys_timer_settime(i, 0, its, nullptr) == 0);
	}
	ktime_t start = ktime_get();
	while (pending_signals(RT_SIG) < N && ktime_get() - start < NSEC_PER_SEC)
		cpu_relax();
	KTEST_EXPECT_EQ(t, queued(RT_SIG).process, N);
	/* Each timer's own entry, with its id. */
	bool seen[N] = {};
	for (int k = 0; k < N; k++) {
		siginfo_t info;
		KTEST_ASSERT(t, take_signal(RT_SIG, &info) == 1);
		KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
		for (int i = 0; i < N; i++)
			if (ids[i] == info.si_tid) {
				KTEST_EXPECT(t, !seen[i]);
				seen[i] = true;
			}
	}
	for (bool b : seen)
		KTEST_EXPECT(t, b);
	for (int i : ids)
		KTEST_EXPECT_EQ(t, sys_timer_delete(i), 0);
	flush_signals(current);

	/*
	 * A periodic timer whose signal is ignored re-arms itself and counts the
	 * skipped intervals: unblocked, with the action "ignore".
	 */
	ev->sigev_signo = SIGUSR2_NR;
	__sighandler_t saved_action = current->sighand->action[SIGUSR2_NR - 1].sa.sa_handler;
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGUSR2_NR - 1].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&current->sighand->siglock);
	queued_signals.unblock(SIGUSR2_NR);
	KTEST_ASSERT(t, sys_timer_create(CLOCK_THREAD_CPUTIME_ID, ev, id) == 0);
	its->it_interval = { 0, 8 * NSEC_PER_MSEC };
	its->it_value = { 0, 8 * NSEC_PER_MSEC };
	KTEST_ASSERT(t, sys_timer_settime(*id, 0, its, nullptr) == 0);
	start = ktime_get();
	while (ktime_get() - start < 60 * NSEC_PER_MSEC)
		cpu_relax();
	KTEST_EXPECT_EQ(t, pending_signals(SIGUSR2_NR), 0);
	/*
	 * Re-armed past now. Between its expiry and the tick that checks it a
	 * timer reads 1 ns, so look several times: one left due for good
	 * would read 1 ns every time. The period is two ticks, so the timer is
	 * due for at most one tick of each period, and looks 3 ms apart cannot
	 * all fall in those ticks (with a period of one tick, an expiry just
	 * after a tick left it due nearly all the time).
	 */
	bool rearmed = false;
	for (int i = 0; i < 8 && !rearmed; i++) {
		KTEST_EXPECT_EQ(t, sys_timer_gettime(*id, its), 0);
		KTEST_EXPECT(t, its->it_value.tv_sec == 0 && its->it_value.tv_nsec <= 8 * NSEC_PER_MSEC);
		rearmed = its->it_value.tv_nsec > 1;
		start = ktime_get();
		while (ktime_get() - start < 3 * NSEC_PER_MSEC)
			cpu_relax();
	}
	KTEST_EXPECT(t, rearmed);
	KTEST_EXPECT_EQ(t, sys_timer_delete(*id), 0);
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGUSR2_NR - 1].sa.sa_handler = saved_action;
	spin_unlock_irq(&current->sighand->siglock);
	queued_signals.block(SIGUSR2_NR);
}

/* Burns CPU time until signal sig is pending or limit_ns of it passed; whether it came. */
bool burn_until_signal(int sig, s64 limit_ns)
{
	ktime_t start = ktime_get();
	while (!pending_signals(sig) && ktime_get() - start < limit_ns)
		cpu_relax();
	return pending_signals(sig) > 0;
}

/*
 * A periodic timer with a 1 ns interval whose signal waits while more than
 * INT_MAX ns pass on its clock misses more intervals than an int holds: the
 * count its signal and timer_getoverrun report stops at INT_MAX instead of
 * wrapping negative. The missed intervals are counted at the take, or
 * partly by a timer_gettime while the signal waits.
 */
void overrun_counts_saturate(struct ktest *t)
{
	if (hrtimer_resolution != 1)
		KTEST_SKIP(t, "no high-resolution timers: intervals are at least a tick");
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);
	auto *now = uptr<struct timespec>(up, 512);
	QueuedSignals queued_signals;

	struct {
		clockid_t clock;
		bool read_while_pending;
	} cases[] = {
		{ CLOCK_MONOTONIC, false },
		{ CLOCK_MONOTONIC, true },
		{ CLOCK_THREAD_CPUTIME_ID, false },
	};
	for (auto &c : cases) {
		const bool cpu = c.clock == CLOCK_THREAD_CPUTIME_ID;
		memset(ev, 0, sizeof(*ev));
		ev->sigev_notify = SIGEV_SIGNAL;
		ev->sigev_signo = SIGUSR1_NR;
		KTEST_ASSERT(t, sys_timer_create(c.clock, ev, id) == 0);
		const int tid = *id;
		its->it_interval = { 0, 1 };
		its->it_value = { 0, 1 };
		KTEST_ASSERT(t, sys_timer_settime(tid, 0, its, nullptr) == 0);
		KTEST_ASSERT(t, cpu ? burn_until_signal(SIGUSR1_NR, 2 * NSEC_PER_SEC)
				    : wait_for_signal(SIGUSR1_NR, 2000) == 1);

		/* 2.3 s on the timer's clock: about 2.3e9 missed intervals. */
		KTEST_ASSERT(t, sys_clock_gettime(c.clock, now) == 0);
		const s64 start = timespec_to_ns(now);
		if (cpu) {
			const ktime_t wall = ktime_get();
			do {
				KTEST_ASSERT(t, sys_clock_gettime(c.clock, now) == 0);
			} while (timespec_to_ns(now) - start < 2300 * NSEC_PER_MSEC &&
				 ktime_get() - wall < 60 * NSEC_PER_SEC);
		} else {
			msleep(2300);
		}
		KTEST_ASSERT(t, sys_clock_gettime(c.clock, now) == 0);
		KTEST_ASSERT(t, timespec_to_ns(now) - start > (s64)INT_MAX + 100 * NSEC_PER_MSEC);
		KTEST_EXPECT_EQ(t, pending_signals(SIGUSR1_NR), 1);
		if (c.read_while_pending)
			KTEST_EXPECT_EQ(t, sys_timer_gettime(tid, its), 0);

		siginfo_t info;
		KTEST_ASSERT(t, take_signal(SIGUSR1_NR, &info) == 1);
		KTEST_EXPECT_EQ(t, info.si_tid, tid);
		KTEST_EXPECT_EQ(t, info.si_overrun, INT_MAX);
		KTEST_EXPECT_EQ(t, sys_timer_getoverrun(tid), INT_MAX);
		KTEST_EXPECT_EQ(t, sys_timer_delete(tid), 0);
		flush_signals(current);
	}
}

/*
 * A periodic real-time alarm timer armed at an absolute time long past (1 s
 * after the epoch) with the smallest interval (raised to 4 ms) has missed
 * about 4.5e11 intervals when its signal is taken: the count saturates at
 * INT_MAX, whether the timer is forwarded by the take alone or first by a
 * timer_gettime while the signal waits.
 */
void alarm_timer_overrun_saturates(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);
	auto *its = uptr<struct itimerspec>(up, 256);
	QueuedSignals queued_signals;

	KTEST_ASSERT(t, ktime_get_real() / (4 * NSEC_PER_MSEC) > (s64)UINT_MAX);
	for (int read_while_pending = 0; read_while_pending < 2; read_while_pending++) {
		memset(ev, 0, sizeof(*ev));
		ev->sigev_notify = SIGEV_SIGNAL;
		ev->sigev_signo = SIGUSR1_NR;
		KTEST_ASSERT(t, sys_timer_create(CLOCK_REALTIME_ALARM, ev, id) == 0);
		const int tid = *id;
		its->it_interval = { 0, 1 };
		its->it_value = { 1, 0 };
		KTEST_ASSERT(t, sys_timer_settime(tid, TIMER_ABSTIME, its, nullptr) == 0);
		KTEST_ASSERT(t, wait_for_signal(SIGUSR1_NR, 2000) == 1);
		if (read_while_pending) {
			KTEST_EXPECT_EQ(t, sys_timer_gettime(tid, its), 0);
			KTEST_EXPECT_EQ(t, its->it_interval.tv_nsec, (long)TICK_NSEC);
		}

		siginfo_t info;
		KTEST_ASSERT(t, take_signal(SIGUSR1_NR, &info) == 1);
		KTEST_EXPECT_EQ(t, info.si_tid, tid);
		KTEST_EXPECT_EQ(t, info.si_overrun, INT_MAX);
		KTEST_EXPECT_EQ(t, sys_timer_getoverrun(tid), INT_MAX);
		KTEST_EXPECT_EQ(t, sys_timer_delete(tid), 0);
		flush_signals(current);
	}
}

/* Holds a lock until told to let go, spinning: the lock's waiters boost it meanwhile. */
struct lock_holder {
	spinlock_t *lock;
	int held, release;
};

int hold_lock_fn(void *data)
{
	auto *h = static_cast<struct lock_holder *>(data);
	unsigned long flags;

	spin_lock_irqsave(h->lock, flags);
	WRITE_ONCE(h->held, 1);
	while (!READ_ONCE(h->release))
		cpu_relax();
	spin_unlock_irqrestore(h->lock, flags);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A real-time caller deletes an alarm timer whose callback is running in
 * the lower-priority expiry thread (held up on the timer's lock): the
 * delete must sleep until the callback ends, not retry in a loop that the
 * callback, below it on the same CPU, never gets to finish.
 */
void alarm_timer_delete_waits_for_callback(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "needs the expiry thread on the caller's CPU");
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *ev = uptr<struct sigevent>(up, 0);
	auto *id = uptr<int>(up, 128);

	memset(ev, 0, sizeof(*ev));
	ev->sigev_notify = SIGEV_NONE;
	KTEST_ASSERT(t, sys_timer_create(CLOCK_BOOTTIME_ALARM, ev, id) == 0);
	const int tid = *id;
	struct k_itimer *timr = nullptr, *tmr;
	spin_lock_irq(&current->sighand->siglock);
	list_for_each_entry(tmr, &current->signal->posix_timers, list)
		if (tmr->it_id == tid)
			timr = tmr;
	spin_unlock_irq(&current->sighand->siglock);
	KTEST_ASSERT(t, timr);

	struct lock_holder h = { &timr->it_lock, 0, 0 };
	struct task_struct *k = kthread_run(hold_lock_fn, &h, "ptime_holder");
	KTEST_ASSERT(t, !IS_ERR(k));
	for (int i = 0; i < 2000 && !READ_ONCE(h.held); i++)
		msleep(1);
	KTEST_ASSERT(t, READ_ONCE(h.held));

	unsigned int policy = current->policy;
	struct sched_param old_param = { .sched_priority = (int)current->rt_priority };
	struct sched_param param = { .sched_priority = 50 };
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &param) == 0);
	/* Armed through the kernel interface: the holder has the timer's lock. */
	alarm_start_relative(&timr->it.alarm.alarmtimer, 5 * NSEC_PER_MSEC);
	/* Dequeued but still active: alarmtimer_fired is in the callback, waiting for the lock. */
	struct alarm *a = &timr->it.alarm.alarmtimer;
	auto in_callback = [a] { return !(READ_ONCE(a->state) & ALARMTIMER_STATE_ENQUEUED) && hrtimer_active(&a->timer); };
	for (int i = 0; i < 2000 && !in_callback(); i++)
		msleep(1);
	KTEST_EXPECT(t, in_callback());

	WRITE_ONCE(h.release, 1);
	const ktime_t start = ktime_get();
	KTEST_EXPECT_EQ(t, sys_timer_delete(tid), 0);
	const ktime_t took = ktime_get() - start;
	sched_setscheduler_nocheck(current, (int)policy, &old_param);
	kthread_stop(k);
	/* Spinning, it would end only when run-time throttling lets the expiry thread in. */
	KTEST_EXPECT(t, took < 200 * NSEC_PER_MSEC);
}

/* A sleeper on another process's CPU clock and the reaping of that process. */
struct reaped_clock {
	struct task_struct *sleeper, *target;
	int sleeping, reaped;
};

int idle_until_stopped_fn(void *)
{
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/* Ends the target while the sleeper sleeps on its clock, waits for it to be reaped, then interrupts the sleeper. */
int reap_then_interrupt_fn(void *data)
{
	auto *rc = static_cast<struct reaped_clock *>(data);
	for (int i = 0; i < 5000; i++) {
		if (READ_ONCE(rc->sleeping) && READ_ONCE(rc->sleeper->state) == TASK_INTERRUPTIBLE)
			break;
		msleep(1);
	}
	const pid_t pid = task_pid_nr(rc->target);
	kthread_stop(rc->target);
	for (int i = 0; i < 5000; i++) {
		rcu_read_lock();
		bool gone = !find_task_by_vpid(pid);
		rcu_read_unlock();
		if (gone) {
			WRITE_ONCE(rc->reaped, 1);
			break;
		}
		msleep(1);
	}
	/* As a signal would: the sleep ends interrupted. */
	spin_lock_irq(&rc->sleeper->sighand->siglock);
	signal_wake_up(rc->sleeper, false);
	spin_unlock_irq(&rc->sleeper->sighand->siglock);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A sleep on the CPU clock of a process that is reaped meanwhile, then
 * interrupted: its timer finds the process gone, and its reference on the
 * process's task is still dropped (it was kept, and the task never freed).
 */
void cpu_sleep_drops_reaped_target(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	auto *rq = uptr<struct timespec>(up, 0);

	static struct reaped_clock rc;
	memset(&rc, 0, sizeof(rc));
	struct task_struct *target = kthread_run(idle_until_stopped_fn, nullptr, "ptime_target");
	KTEST_ASSERT(t, !IS_ERR(target));
	get_task_struct(target);
	rc.sleeper = current;
	rc.target = target;
	struct task_struct *reaper = kthread_run(reap_then_interrupt_fn, &rc, "ptime_reaper");
	KTEST_ASSERT(t, !IS_ERR(reaper));

	*rq = { 100, 0 };
	WRITE_ONCE(rc.sleeping, 1);
	long ret = sys_clock_nanosleep(MAKE_PROCESS_CPUCLOCK(task_pid_nr(target), CPUCLOCK_SCHED), 0, rq, nullptr);
	kthread_stop(reaper);
	spin_lock_irq(&current->sighand->siglock);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	KTEST_EXPECT_EQ(t, READ_ONCE(rc.reaped), 1);
	KTEST_EXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);

	/* Once the reaping's own references are gone, only ours is left. */
	for (int i = 0; i < 2000 && atomic_read(&target->usage) != 1; i++) {
		rcu_barrier();
		msleep(1);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&target->usage), 1);
	put_task_struct(target);
}

void cpu_time_limit_sends_sigxcpu_then_sigkill(struct ktest *t)
{
	/* The limits send SIGXCPU, then SIGKILL: blocked, the kill stays queued instead of ending the process. */
	QueuedSignals queued_signals(bit(SIGXCPU) | bit(SIGKILL));
	struct signal_struct *sig = current->signal;
	struct rlimit saved = sig->rlim[RLIMIT_CPU];
	struct task_cputime now;

	/* One more CPU second to the soft limit, one more to the hard one. */
	spin_lock_irq(&current->sighand->siglock);
	thread_group_cputimer(current, &now);
	spin_unlock_irq(&current->sighand->siglock);
	unsigned long soft = (now.utime + now.stime) / HZ + 1;
	sig->rlim[RLIMIT_CPU].rlim_cur = soft;
	sig->rlim[RLIMIT_CPU].rlim_max = soft + 1;
	update_rlimit_cpu(current, soft);

	/* Generous wall-time bounds: a starved virtual processor gathers CPU time slowly. */
	KTEST_EXPECT(t, burn_until_signal(SIGXCPU, 30 * NSEC_PER_SEC));
	KTEST_EXPECT_EQ(t, queued(SIGXCPU).process, 1);
	KTEST_EXPECT_EQ(t, pending_signals(SIGKILL), 0);
	/* The soft limit moved on by a second, up to the hard one. */
	KTEST_EXPECT_EQ(t, sig->rlim[RLIMIT_CPU].rlim_cur, soft + 1);
	KTEST_EXPECT(t, burn_until_signal(SIGKILL, 30 * NSEC_PER_SEC));

	KTEST_EXPECT_EQ(t, queued(SIGKILL).process, 1);
	/* Sent by the kernel. */
	siginfo_t info;
	KTEST_EXPECT_EQ(t, take_signal(SIGXCPU, &info), 1);
	KTEST_EXPECT_EQ(t, info.si_code, SI_KERNEL);

	sig->rlim[RLIMIT_CPU] = saved;
}

void rt_watchdog_warns_then_kills(struct ktest *t)
{
	/* The limits send SIGXCPU, then SIGKILL: blocked, the kill stays queued instead of ending the process. */
	QueuedSignals queued_signals(bit(SIGXCPU) | bit(SIGKILL));
	struct signal_struct *sig = current->signal;
	struct rlimit saved = sig->rlim[RLIMIT_RTTIME];
	unsigned int policy = current->policy;
	struct sched_param old_param = { .sched_priority = (int)current->rt_priority };
	struct sched_param param = { .sched_priority = 1 };

	/* 5 ticks soft, 15 hard, for a real-time task that never sleeps. */
	sig->rlim[RLIMIT_RTTIME].rlim_cur = 20000;
	sig->rlim[RLIMIT_RTTIME].rlim_max = 60000;
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &param) == 0);
	current->rt.timeout = 0;
	bool warned = burn_until_signal(SIGXCPU, 10 * NSEC_PER_SEC);
	unsigned long at_warning = current->rt.timeout;
	bool killed = burn_until_signal(SIGKILL, 10 * NSEC_PER_SEC);
	unsigned long at_kill = current->rt.timeout;
	sched_setscheduler_nocheck(current, (int)policy, &old_param);
	unsigned long soft_after = sig->rlim[RLIMIT_RTTIME].rlim_cur;
	sig->rlim[RLIMIT_RTTIME] = saved;

	KTEST_EXPECT(t, warned);
	KTEST_EXPECT(t, killed);
	KTEST_EXPECT(t, at_warning > 5 && at_warning < 15);
	KTEST_EXPECT(t, at_kill > 15);
	/* Raised by a second at the warning. */
	KTEST_EXPECT_EQ(t, soft_after, 1020000);
}

/* ---- alarm timers ---- */

struct alarm_probe {
	struct alarm alarm;
	int fired;
	int restarts;
};

enum alarmtimer_restart alarm_probe_fn(struct alarm *a, ktime_t now)
{
	auto *p = container_of(a, struct alarm_probe, alarm);
	WRITE_ONCE(p->fired, p->fired + 1);
	if (p->restarts-- > 0) {
		alarm_forward(a, now, 2 * NSEC_PER_MSEC);
		return ALARMTIMER_RESTART;
	}
	return ALARMTIMER_NORESTART;
}

void alarm_timers_fire(struct ktest *t)
{
	struct {
		enum alarmtimer_type type;
		int restarts;
	} cases[] = { { ALARM_REALTIME, 0 }, { ALARM_BOOTTIME, 0 }, { ALARM_BOOTTIME, 3 } };
	for (auto &c : cases) {
		struct alarm_probe p = {};
		p.restarts = c.restarts;
		alarm_init(&p.alarm, c.type, alarm_probe_fn);
		/* Far enough out that a loaded host cannot pass it before the check. */
		alarm_start_relative(&p.alarm, 30 * NSEC_PER_MSEC);
		KTEST_EXPECT(t, alarm_expires_remaining(&p.alarm) > 0);
		for (int i = 0; i < 1000 && READ_ONCE(p.fired) < c.restarts + 1; i++)
			msleep(2);
		KTEST_EXPECT_EQ(t, p.fired, c.restarts + 1);
		KTEST_EXPECT_EQ(t, alarm_cancel(&p.alarm), 0);
	}

	/* Cancelling an armed alarm: it never fires. */
	struct alarm_probe p = {};
	alarm_init(&p.alarm, ALARM_BOOTTIME, alarm_probe_fn);
	alarm_start_relative(&p.alarm, 50 * NSEC_PER_MSEC);
	KTEST_EXPECT_EQ(t, alarm_try_to_cancel(&p.alarm), 1);
	msleep(15);
	KTEST_EXPECT_EQ(t, p.fired, 0);
	KTEST_EXPECT_EQ(t, p.alarm.state, 0);
}

void alarm_forward_counts_intervals(struct ktest *t)
{
	struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		{ 100, 50, 10, 0, 100 },   /* not yet due */
		{ 100, 100, 10, 1, 110 },  /* due exactly: one interval */
		{ 100, 105, 10, 1, 110 },
		{ 100, 130, 10, 4, 140 },  /* lands on now: one more */
		{ 100, 135, 10, 4, 140 },
		{ KTIME_MAX - 5, KTIME_MAX - 1, 10, 1, KTIME_MAX }, /* saturates */
	};
	for (auto &c : cases) {
		struct alarm a;
		alarm_init(&a, ALARM_BOOTTIME, nullptr);
		a.node.expires = c.expires;
		KTEST_EXPECT_EQ(t, alarm_forward(&a, c.now, c.interval), c.overruns);
		KTEST_EXPECT_EQ(t, a.node.expires, c.new_expires);
	}
}

/* The earliest expiry queued on the RTC (its wake-up alarm), or 0 for none. */
ktime_t rtc_next_expiry(struct rtc_device *rtc)
{
	mutex_lock(&rtc->ops_lock);
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	ktime_t at = next ? next->expires : 0;
	mutex_unlock(&rtc->ops_lock);
	return at;
}

/*
 * The boot's CMOS RTC is the wake-up device, and the "alarmtimer" device's
 * suspend programs it for the earliest alarm: nothing pending lets the
 * suspend pass with no wake-up, an alarm too close refuses it, a later one
 * is programmed into the RTC and resume takes it back.
 */
void alarm_suspend_programs_the_rtc(struct ktest *t)
{
	struct rtc_device *rtc = alarmtimer_get_rtcdev();
	KTEST_ASSERT(t, rtc);
	KTEST_EXPECT(t, rtc->ops->set_alarm && rtc->dev.parent && device_may_wakeup(rtc->dev.parent));
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "alarmtimer");
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, dev->driver && dev->driver->pm && dev->driver->pm->suspend && dev->driver->pm->resume);
	const struct dev_pm_ops *pm = dev->driver->pm;

	KTEST_EXPECT_EQ(t, pm->suspend(dev), 0);
	KTEST_EXPECT_EQ(t, rtc_next_expiry(rtc), 0);
	KTEST_EXPECT_EQ(t, pm->resume(dev), 0);

	static struct alarm a;
	alarm_init(&a, ALARM_BOOTTIME, nullptr);
	alarm_start_relative(&a, NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, pm->suspend(dev), -EBUSY);
	KTEST_EXPECT_EQ(t, rtc_next_expiry(rtc), 0);
	alarm_cancel(&a);

	alarm_start_relative(&a, 60 * NSEC_PER_SEC);
	struct rtc_time tm;
	KTEST_ASSERT(t, rtc_read_time(rtc, &tm) == 0);
	s64 before = ktime_to_ns(rtc_tm_to_ktime(tm));
	KTEST_EXPECT_EQ(t, pm->suspend(dev), 0);
	s64 wake = ktime_to_ns(rtc_next_expiry(rtc));
	/* The RTC counts whole seconds: allow for the second it was read in and a slow host. */
	KTEST_EXPECT(t, wake >= before + 59 * NSEC_PER_SEC && wake <= before + 63 * NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, pm->resume(dev), 0);
	KTEST_EXPECT_EQ(t, rtc_next_expiry(rtc), 0);

	/* An alarm already past refuses the suspend like one too close. */
	alarm_cancel(&a);
	alarm_start(&a, ktime_get_boottime() - NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, pm->suspend(dev), -EBUSY);
	KTEST_EXPECT_EQ(t, rtc_next_expiry(rtc), 0);

	/* The RTC's driver gone: it cannot be read, so no wake-up is programmed and suspend is refused. */
	alarm_cancel(&a);
	alarm_start_relative(&a, 60 * NSEC_PER_SEC);
	mutex_lock(&rtc->ops_lock);
	auto *ops = rtc->ops;
	rtc->ops = nullptr;
	mutex_unlock(&rtc->ops_lock);
	KTEST_EXPECT_EQ(t, pm->suspend(dev), -ENODEV);
	mutex_lock(&rtc->ops_lock);
	rtc->ops = ops;
	mutex_unlock(&rtc->ops_lock);
	KTEST_EXPECT_EQ(t, rtc_next_expiry(rtc), 0);
	KTEST_EXPECT_EQ(t, pm->resume(dev), 0);
	alarm_cancel(&a);
	put_device(dev);
}

/* ---- dynamic clocks ---- */

struct fake_clock {
	struct posix_clock clk;
	int released;
	int reads;
};

long fake_read(struct posix_clock *pc, unsigned int, char *, size_t cnt)
{
	container_of(pc, struct fake_clock, clk)->reads++;
	return (long)cnt;
}

void fake_release(struct posix_clock *pc)
{
	container_of(pc, struct fake_clock, clk)->released++;
}

void dynamic_clock_becomes_zombie(struct ktest *t)
{
	static struct fake_clock fc;
	memset(&fc, 0, sizeof(fc));
	fc.clk.ops.read = fake_read;
	fc.clk.release = fake_release;
	KTEST_ASSERT(t, posix_clock_register(&fc.clk, 0) == 0);

	static struct file fp;
	memset(&fp, 0, sizeof(fp));
	KTEST_ASSERT(t, posix_clock_attach_file(&fc.clk, &fp) == 0);
	char buf[4];
	KTEST_EXPECT_EQ(t, posix_clock_read(&fp, buf, 4, nullptr), 4);
	KTEST_EXPECT_EQ(t, posix_clock_ioctl(&fp, 1, 0), -ENOTTY);
	KTEST_EXPECT_EQ(t, posix_clock_poll(&fp, nullptr), 0);

	posix_clock_unregister(&fc.clk);
	/* The open file keeps the clock; every call now fails. */
	KTEST_EXPECT_EQ(t, fc.released, 0);
	KTEST_EXPECT_EQ(t, posix_clock_read(&fp, buf, 4, nullptr), -ENODEV);
	KTEST_EXPECT_EQ(t, posix_clock_ioctl(&fp, 1, 0), -ENODEV);
	KTEST_EXPECT_EQ(t, posix_clock_mmap(&fp, nullptr), -ENODEV);
	KTEST_EXPECT_EQ(t, posix_clock_fasync(0, &fp, 1), -ENODEV);
	KTEST_EXPECT_EQ(t, posix_clock_poll(&fp, nullptr), 0x8);
	KTEST_EXPECT_EQ(t, fc.reads, 1);
	/* The last close frees it. */
	KTEST_EXPECT_EQ(t, posix_clock_release(nullptr, &fp), 0);
	KTEST_EXPECT_EQ(t, fc.released, 1);
}

/*
 * An open of the clock's device node holds the node (as the character device
 * open does) before it reaches the clock. The driver unregistering then, and
 * nothing else holding the clock, must not free it under that open: the open
 * finds a zombie and fails with -ENODEV, and the clock goes with the node's
 * last user.
 */
void dynamic_clock_outlives_racing_open(struct ktest *t)
{
	static struct fake_clock fc;
	memset(&fc, 0, sizeof(fc));
	fc.clk.release = fake_release;
	KTEST_ASSERT(t, posix_clock_register(&fc.clk, 0) == 0);

	/* What the character device open holds while it calls the clock's open. */
	kobject_get(&fc.clk.cdev.kobj);
	posix_clock_unregister(&fc.clk);
	KTEST_EXPECT_EQ(t, fc.released, 0);

	alignas(struct inode) static unsigned char inode_mem[sizeof(struct inode)];
	memset(inode_mem, 0, sizeof(inode_mem));
	auto *inode = reinterpret_cast<struct inode *>(inode_mem);
	static struct file fp;
	memset(&fp, 0, sizeof(fp));
	inode->i_cdev = &fc.clk.cdev;
	KTEST_EXPECT_EQ(t, posix_clock_file_operations.open(inode, &fp), -ENODEV);
	KTEST_EXPECT(t, fp.private_data == nullptr);
	KTEST_EXPECT_EQ(t, fc.released, 0);
	/* The open fails; it lets the node go, and the clock with it. */
	kobject_put(&fc.clk.cdev.kobj);
	KTEST_EXPECT_EQ(t, fc.released, 1);
}

int fake_gettime(struct posix_clock *pc, struct timespec *ts)
{
	container_of(pc, struct fake_clock, clk)->reads++;
	ts->tv_sec = 77;
	ts->tv_nsec = 5;
	return 0;
}

int fake_settime(struct posix_clock *, const struct timespec *)
{
	return 0;
}

/* A file of another kind, and one that looks like a clock device's but was never attached. */
constinit const struct file_operations plain_fops = {};
struct file_operations unattached_clock_fops;

/* A clock device file installed in a descriptor of the suite's task; returns the descriptor. */
int open_clock_fd(struct posix_clock *clk, int flags, struct file **filep)
{
	struct file *fp = anon_inode_getfile("ptp-test", &posix_clock_file_operations, nullptr, flags);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	int err = posix_clock_attach_file(clk, fp);
	int fd = err ? err : get_unused_fd_flags(0);
	if (fd < 0) {
		fput(fp);
		return fd;
	}
	fd_install((unsigned int)fd, fp);
	*filep = fp;
	return fd;
}

/*
 * The clock calls on an id made from a descriptor reach the clock of that
 * descriptor's file and give the file back: another kind of file or an
 * unused descriptor names no clock, and a zombie clock is refused.
 */
void dynamic_clock_through_descriptor(struct ktest *t)
{
	static struct fake_clock fc;
	memset(&fc, 0, sizeof(fc));
	fc.clk.ops.clock_gettime = fake_gettime;
	fc.clk.ops.clock_settime = fake_settime;
	fc.clk.release = fake_release;
	KTEST_ASSERT(t, posix_clock_register(&fc.clk, 0) == 0);

	struct file *rw_fp = nullptr, *ro_fp = nullptr;
	int rw = open_clock_fd(&fc.clk, O_RDWR, &rw_fp);
	int ro = open_clock_fd(&fc.clk, O_RDONLY, &ro_fp);
	KTEST_ASSERT(t, rw >= 0 && ro >= 0);
	unattached_clock_fops = posix_clock_file_operations;
	unattached_clock_fops.release = nullptr;
	int other = anon_inode_getfd("not-a-clock", &unattached_clock_fops, nullptr, O_RDWR);
	int plain = anon_inode_getfd("plain", &plain_fops, nullptr, O_RDWR);
	KTEST_ASSERT(t, other >= 0 && plain >= 0);
	int unused = get_unused_fd_flags(0);
	KTEST_ASSERT(t, unused >= 0);
	put_unused_fd((unsigned int)unused);

	const struct timespec ts_set = { 1, 0 };
	struct {
		int fd;
		int get, getres, set;
	} cases[] = {
		{ rw, 0, -EOPNOTSUPP, 0 },
		{ ro, 0, -EOPNOTSUPP, -EACCES },
		{ other, -EINVAL, -EINVAL, -EINVAL },	/* a clock device file without a clock */
		{ plain, -EINVAL, -EINVAL, -EINVAL },
		{ unused, -EINVAL, -EINVAL, -EINVAL },
	};
	for (auto &c : cases) {
		const clockid_t id = FD_TO_CLOCKID(c.fd);
		struct timespec ts = {};
		KTEST_EXPECT_EQ(t, clock_posix_dynamic.clock_get(id, &ts), c.get);
		if (!c.get)
			KTEST_EXPECT(t, ts.tv_sec == 77 && ts.tv_nsec == 5);
		KTEST_EXPECT_EQ(t, clock_posix_dynamic.clock_getres(id, &ts), c.getres);
		KTEST_EXPECT_EQ(t, clock_posix_dynamic.clock_set(id, &ts_set), c.set);
	}
	KTEST_EXPECT_EQ(t, fc.reads, 2);
	/* Every call gave its file reference back. */
	KTEST_EXPECT_EQ(t, atomic_long_read(&rw_fp->f_count), 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ro_fp->f_count), 1);

	posix_clock_unregister(&fc.clk);
	struct timespec ts = {};
	KTEST_EXPECT_EQ(t, clock_posix_dynamic.clock_get(FD_TO_CLOCKID(rw), &ts), -ENODEV);
	KTEST_EXPECT_EQ(t, atomic_long_read(&rw_fp->f_count), 1);
	KTEST_EXPECT_EQ(t, fc.reads, 2);

	/* Closing the last file frees the zombie. */
	const int open_fds[] = { rw, ro, other, plain };
	for (int fd : open_fds)
		KTEST_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, fc.released, 1);
}


/* ---- the timer list report ---- */

enum hrtimer_restart never_fn(struct hrtimer *) { return HRTIMER_NORESTART; }

/* Formats the report record by record from offset first into m; returns the number of records. */
int read_report(struct seq_file *m, loff_t first, const char **starts, int max)
{
	loff_t pos = first;
	int n = 0;
	m->count = 0;
	void *v = timer_list_start(m, &pos);
	while (v && n < max) {
		starts[n++] = m->buf + m->count;
		timer_list_show(m, v);
		m->buf[m->count < m->size ? m->count : m->size - 1] = 0;
		v = timer_list_next(m, v, &pos);
	}
	timer_list_stop(m, v);
	return n;
}

void timer_list_report_text(struct ktest *t)
{
	constexpr size_t SIZE = 64 * 1024;
	static struct seq_file m;
	static struct timer_list_iter iter;
	memset(&m, 0, sizeof(m));
	m.buf = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, m.buf);
	m.size = SIZE;
	m.private_ = &iter;

	/* A timer of ours far in the future, on this CPU's monotonic base. */
	static struct hrtimer probe;
	hrtimer_init(&probe, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	probe.function = never_fn;
	ktime_t soft = ktime_add(ktime_get(), 3600 * NSEC_PER_SEC);
	preempt_disable();
	int cpu = (int)smp_processor_id();
	hrtimer_start_range_ns(&probe, soft, 12345, HRTIMER_MODE_ABS_PINNED);
	preempt_enable();

	const char *rec[16];
	int n = read_report(&m, 0, rec, 16);
	hrtimer_cancel(&probe);
	int cpus = (int)num_online_cpus();
	/* Header, one per CPU, tick-device header, one per CPU. */
	KTEST_EXPECT_EQ(t, n, 2 + 2 * cpus);
	KTEST_ASSERT(t, n >= 4 && m.count < m.size);

	char want[160];
	snprintf(want, sizeof(want), "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at %lld nsecs\n\n",
		 (long long)iter.now);
	KTEST_EXPECT(t, !strncmp(rec[0], want, strlen(want)));

	/* The CPU record of our CPU lists the timer with both expiries. */
	snprintf(want, sizeof(want), "cpu: %d\n clock 0:\n", cpu);
	const char *ours = nullptr;
	for (int i = 1; i <= cpus; i++)
		if (!strncmp(rec[i], want, strlen(want)))
			ours = rec[i];
	KTEST_ASSERT(t, ours);
	snprintf(want, sizeof(want), " # expires at %llu-%llu nsecs [in ", (unsigned long long)soft,
		 (unsigned long long)(soft + 12345));
	KTEST_EXPECT(t, strstr(ours, want) != nullptr);
	KTEST_EXPECT(t, strstr(ours, ", S:01\n") != nullptr);
	/* The callback is named by its symbol, not shown as a hidden address. */
	char fn[KSYM_NAME_LEN];
	KTEST_ASSERT(t, lookup_symbol_name((unsigned long)never_fn, fn) == 0);
	KTEST_EXPECT(t, strstr(fn, "never_fn") != nullptr);
	snprintf(want, sizeof(want), ", %s, S:01\n", fn);
	KTEST_EXPECT(t, strstr(ours, want) != nullptr);
	/* The TAI base has no timers: its list is empty and the CPU base's lines follow. */
	KTEST_EXPECT(t, strstr(ours, "active timers:\n  .expires_next   : ") != nullptr);
	KTEST_EXPECT(t, strstr(ours, "  .idle_expires   : ") != nullptr);
	KTEST_EXPECT(t, strstr(ours, "\njiffies: ") != nullptr);

	/* The tick devices: broadcast header then one per CPU. */
	KTEST_EXPECT(t, strstr(rec[cpus + 1], "Broadcast device\nClock Event Device: ") != nullptr);
	KTEST_EXPECT(t, strstr(rec[cpus + 1], "tick_broadcast_mask: ") != nullptr);
	snprintf(want, sizeof(want), "Per CPU device: %d\nClock Event Device: ", cpu);
	bool found = false;
	for (int i = cpus + 2; i < n; i++)
		found |= strstr(rec[i], want) != nullptr;
	KTEST_EXPECT(t, found);

	/* Reading on from a later record keeps the time sampled at offset 0. */
	u64 sampled = iter.now;
	msleep(2);
	n = read_report(&m, 2, rec, 16);
	KTEST_EXPECT_EQ(t, n, 2 * cpus);
	KTEST_EXPECT_EQ(t, iter.now, sampled);
	n = read_report(&m, 0, rec, 16);
	KTEST_EXPECT(t, iter.now > sampled);
	kfree(m.buf);
}

} // namespace

KTEST_SUITE(ptime, KTEST_CASE(clock_calls_per_clock_id), KTEST_CASE(clock_bad_pointers_and_values),
	    KTEST_CASE(cpu_clocks_of_thread_and_process), KTEST_CASE(itimer_round_trip_and_errors),
	    KTEST_CASE(itimer_real_sends_sigalrm), KTEST_CASE(alarm_rounds_remaining_seconds),
	    KTEST_CASE(cpu_itimers_fire_on_cpu_time), KTEST_CASE(timer_create_notify_kinds),
	    KTEST_CASE(timer_fires_with_its_siginfo), KTEST_CASE(periodic_timer_counts_overruns),
	    KTEST_CASE(timer_without_notification_reads_back), KTEST_CASE(cpu_timer_fires_on_thread_time),
	    KTEST_CASE(alarm_timers_fire), KTEST_CASE(alarm_forward_counts_intervals),
	    KTEST_CASE(alarm_timer_overrun_saturates), KTEST_CASE(alarm_timer_delete_waits_for_callback),
	    KTEST_CASE(alarm_suspend_programs_the_rtc),
	    KTEST_CASE(dynamic_clock_becomes_zombie), KTEST_CASE(dynamic_clock_outlives_racing_open),
	    KTEST_CASE(dynamic_clock_through_descriptor), KTEST_CASE(timer_list_report_text),
	    KTEST_CASE(timer_ids_wrap_and_skip_used), KTEST_CASE(cpu_time_limit_sends_sigxcpu_then_sigkill),
	    KTEST_CASE(rt_watchdog_warns_then_kills), KTEST_CASE(timers_belong_to_their_process),
	    KTEST_CASE(sleeps_on_cpu_clocks), KTEST_CASE(thread_timers_outlive_their_thread),
	    KTEST_CASE(cpu_timers_many_due_and_ignored), KTEST_CASE(overrun_counts_saturate),
	    KTEST_CASE(cpu_sleep_drops_reaped_target));
