/*
 * select and poll internals: registration entries beyond the inline ones,
 * wake-up key filtering, the sleep that a wake-up before it cancels,
 * timeout conversion and slack, and the select and poll passes over files
 * of our own (registration stops at the first ready descriptor).
 */
#include <varno/poll.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/time64.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <asm/uaccess.h>
#include "ktest_mm_leaks.h"
#include "ktest_poll_files.h"

namespace {

using ktest_poll::EventFile;
using ktest_poll::EventFiles;
using ktest_poll::queued;
using ktest_poll::wake_key;

long file_refs(struct file *f)
{
	return atomic_long_read(&f->f_count);
}

/* 9 inline entries, a full page of 63, one more on a second page; all undone by poll_freewait. */
void registration_pages(struct ktest *t)
{
	auto body = [&] {
		EventFiles files(t);
		EventFile *ev = files.make();
		KTEST_ASSERT(t, ev);
		const long refs = file_refs(ev->file);
		struct poll_wqueues pwq;

		poll_initwait(&pwq);
		for (int i = 0; i < 9 + 63 + 1; i++)
			__pollwait(ev->file, &ev->rq, &pwq.pt);

		KTEST_EXPECT_EQ(t, pwq.error, 0);
		KTEST_EXPECT_EQ(t, pwq.inline_index, 9);
		KTEST_ASSERT(t, pwq.table && pwq.table->next);
		KTEST_EXPECT_EQ(t, pwq.table->entry - pwq.table->entries, 1);
		KTEST_EXPECT_EQ(t, pwq.table->next->entry - pwq.table->next->entries, 63);
		KTEST_EXPECT(t, pwq.table->next->next == nullptr);
		KTEST_EXPECT_EQ(t, queued(&ev->rq), 73);
		KTEST_EXPECT_EQ(t, file_refs(ev->file), refs + 73);

		/* Every entry wakes the caller; the last one on the newest page too. */
		wake_key(&ev->rq, POLLIN);
		KTEST_EXPECT_EQ(t, pwq.triggered, 1);

		poll_freewait(&pwq);
		KTEST_EXPECT_EQ(t, queued(&ev->rq), 0);
		KTEST_EXPECT_EQ(t, file_refs(ev->file), refs);
	};
	/* The pages go back (judged on one processor). */
	ktest_mm::without_leaks(t, body);
}

/* A keyed wake-up reaches an entry only when the key shares a bit with what it asked for. */
void pollwake_key_filter(struct ktest *t)
{
	static const struct {
		unsigned long asked;
		unsigned long key; /* 0: a wake-up without a key */
		int triggered;
	} rows[] = {
		{ POLLIN_SET, POLLIN | POLLRDNORM, 1 },
		{ POLLIN_SET, POLLOUT | POLLWRNORM, 0 },
		{ POLLIN_SET, POLLHUP, 1 },
		{ POLLOUT_SET, POLLOUT | POLLWRNORM, 1 },
		{ POLLOUT_SET, POLLIN, 0 },
		{ POLLOUT_SET, POLLERR, 1 },
		{ POLLEX_SET, POLLIN | POLLRDNORM, 0 },
		{ POLLEX_SET, POLLPRI, 1 },
		{ POLLEX_SET, 0, 1 },
		{ POLLIN | POLLERR | POLLHUP, POLLWRBAND, 0 },
		{ ~0UL, POLLMSG, 1 },
	};
	EventFiles files(t);
	EventFile *ev = files.make();
	KTEST_ASSERT(t, ev);

	for (const auto &r : rows) {
		struct poll_wqueues pwq;

		poll_initwait(&pwq);
		pwq.pt._key = r.asked;
		__pollwait(ev->file, &ev->rq, &pwq.pt);
		KTEST_EXPECT_EQ(t, pwq.inline_entries[0].key, r.asked);
		wake_key(&ev->rq, r.key);
		if (pwq.triggered != r.triggered)
			ktest_fail(t, __FILE__, __LINE__, "asked %#lx, key %#lx: triggered %d", r.asked, r.key,
				   pwq.triggered);
		poll_freewait(&pwq);
	}
}

/*
 * A wake-up that lands between a pass and the sleep is not lost: the sleep
 * does not happen. An expiry already past returns 0 at once.
 */
void wakeup_before_sleep(struct ktest *t)
{
	EventFiles files(t);
	EventFile *ev = files.make();
	KTEST_ASSERT(t, ev);
	struct poll_wqueues pwq;

	poll_initwait(&pwq);
	pwq.pt._key = POLLIN_SET;
	__pollwait(ev->file, &ev->rq, &pwq.pt);
	wake_key(&ev->rq, POLLIN);
	/* Without an expiry this would sleep for ever had the wake-up been lost. */
	KTEST_EXPECT_EQ(t, poll_schedule_timeout(&pwq, TASK_INTERRUPTIBLE, nullptr, 0), -EINTR);
	KTEST_EXPECT_EQ(t, pwq.triggered, 0);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);

	ktime_t past = ktime_get() - 1000;
	KTEST_EXPECT_EQ(t, poll_schedule_timeout(&pwq, TASK_INTERRUPTIBLE, &past, 0), 0);
	poll_freewait(&pwq);
}

void set_timeout_rules(struct ktest *t)
{
	static const struct {
		s64 sec, nsec;
		int ret;
		bool zero;      /* {0, 0}: no wait at all */
		bool saturated; /* the largest time */
	} rows[] = {
		{ -1, 0, -EINVAL, false, false },
		{ 0, -1, -EINVAL, false, false },
		{ 0, 1000000000, -EINVAL, false, false },
		{ 0, 0, 0, true, false },
		{ 0, 1, 0, false, false },
		{ 2, 500, 0, false, false },
		{ TIME64_MAX, 999999999, 0, false, true },
	};

	for (const auto &r : rows) {
		struct timespec64 end = { 12345, 678 }, before, after;

		ktime_get_ts64(&before);
		int ret = poll_select_set_timeout(&end, r.sec, r.nsec);
		ktime_get_ts64(&after);
		KTEST_EXPECT_EQ(t, ret, r.ret);
		if (ret) {
			/* Untouched on error. */
			KTEST_EXPECT(t, end.tv_sec == 12345 && end.tv_nsec == 678);
			continue;
		}
		if (r.zero) {
			KTEST_EXPECT(t, end.tv_sec == 0 && end.tv_nsec == 0);
		} else if (r.saturated) {
			KTEST_EXPECT(t, end.tv_sec >= KTIME_SEC_MAX);
		} else {
			struct timespec64 lo = timespec64_add(before, { r.sec, (long)r.nsec });
			struct timespec64 hi = timespec64_add(after, { r.sec, (long)r.nsec });
			KTEST_EXPECT(t, timespec64_compare(&end, &lo) >= 0 && timespec64_compare(&end, &hi) <= 0);
		}
	}
}

/* Slack: 0.1 % of the time left, at most 100 ms, never below the task's timer slack. */
void slack_estimate(struct ktest *t)
{
	static const struct {
		s64 left_ms; /* from now; negative: already past */
		u64 want_ns; /* before the timer-slack floor */
	} rows[] = {
		{ -1000, 0 },
		{ 0, 0 },
		{ 1000, 1000000 },
		{ 20000, 20000000 },
		{ 99000, 99000000 },
		{ 150000, 100000000 },
		{ 100000000, 100000000 },
	};
	const u64 floor = current->timer_slack_ns;

	for (const auto &r : rows) {
		struct timespec64 now, end;

		ktime_get_ts64(&now);
		end = timespec64_add(now, ns_to_timespec64(r.left_ms * (s64)NSEC_PER_MSEC));
		u64 got = select_estimate_accuracy(&end);
		struct timespec64 after;
		ktime_get_ts64(&after);
		u64 want = max(r.want_ns, floor);
		/*
		 * Time passes between this clock read and the estimate's own, as
		 * much as a stalled host makes it: the slack may be short by 0.1 %
		 * of what passed (and a nanosecond of rounding), never more.
		 */
		const u64 passed = (u64)timespec64_to_ns(&after) - (u64)timespec64_to_ns(&now);
		if (got > want || got + passed / 1000 + 1 < want)
			ktest_fail(t, __FILE__, __LINE__, "%lld ms left: slack %llu, want %llu", (long long)r.left_ms,
				   (unsigned long long)got, (unsigned long long)want);
	}
}

/* Descriptors of the current task for a case's files, closed at the end. */
class Fds {
public:
	explicit Fds(EventFiles &files) : files_(files) {}
	~Fds()
	{
		for (int i = 0; i < n_; i++)
			sys_close((unsigned int)fds_[i]);
	}
	Fds(const Fds &) = delete;
	Fds &operator=(const Fds &) = delete;
	int add(EventFile *ev)
	{
		int fd = files_.install(ev);
		if (fd >= 0)
			fds_[n_++] = fd;
		return fd;
	}

private:
	EventFiles &files_;
	int fds_[EventFiles::MAX] = {};
	int n_ = 0;
};

/* Six maps of one word each: descriptors below 64 only. */
struct Maps {
	unsigned long in = 0, out = 0, ex = 0, res_in = 0, res_out = 0, res_ex = 0;
	fd_set_bits bits() { return { &in, &out, &ex, &res_in, &res_out, &res_ex }; }
};

/*
 * select over five files, one ready: it and the ones polled before it are
 * registered (its own poll ran before its answer was known), none after; a
 * zero timeout registers nothing.
 */
void select_pass(struct ktest *t)
{
	static const struct {
		bool zero_timeout;
		int ready;              /* index of the ready file, -1: none (zero timeout only) */
		int registered[5];
	} rows[] = {
		{ false, 2, { 1, 1, 1, 0, 0 } },
		{ false, 0, { 1, 0, 0, 0, 0 } },
		{ false, 4, { 1, 1, 1, 1, 1 } },
		{ true, 2, { 0, 0, 0, 0, 0 } },
		{ true, -1, { 0, 0, 0, 0, 0 } },
	};

	for (const auto &r : rows) {
		EventFiles files(t);
		Fds fds(files);
		EventFile *ev[5];
		int fd[5];
		Maps m;

		for (int i = 0; i < 5; i++) {
			ev[i] = files.make(i == r.ready ? POLLIN | POLLRDNORM : 0);
			KTEST_ASSERT(t, ev[i]);
			fd[i] = fds.add(ev[i]);
			KTEST_ASSERT(t, fd[i] >= 0 && fd[i] < 64);
			m.in |= 1UL << fd[i];
		}
		struct timespec64 end = { 0, 0 };
		if (!r.zero_timeout)
			KTEST_EXPECT_EQ(t, poll_select_set_timeout(&end, 100, 0), 0);
		fd_set_bits b = m.bits();
		int n = 0;
		for (int i = 0; i < 5; i++)
			n = max(n, fd[i] + 1);

		KTEST_EXPECT_EQ(t, do_select(n, &b, &end), r.ready >= 0 ? 1 : 0);
		KTEST_EXPECT_EQ(t, m.res_in, r.ready >= 0 ? 1UL << fd[r.ready] : 0);
		for (int i = 0; i < 5; i++) {
			KTEST_EXPECT_EQ(t, ev[i]->registrations, r.registered[i]);
			/* Nothing stays queued after the call. */
			KTEST_EXPECT_EQ(t, queued(&ev[i]->rq), 0);
		}
	}
}

/* What select counts per set, the key each file is asked with, and descriptors that are not open. */
void select_sets(struct ktest *t)
{
	static const struct {
		unsigned int mask;
		bool in, out, ex;
		int count;
		unsigned long key;
	} rows[] = {
		{ POLLIN | POLLOUT | POLLPRI, true, true, true, 3, POLLIN_SET | POLLOUT_SET | POLLEX_SET },
		{ POLLIN | POLLOUT | POLLPRI, true, false, false, 1, POLLIN_SET | POLLEX_SET },
		{ POLLOUT | POLLWRNORM, true, true, true, 1, POLLIN_SET | POLLOUT_SET | POLLEX_SET },
		{ POLLHUP, true, true, false, 1, POLLIN_SET | POLLOUT_SET | POLLEX_SET },
		{ POLLERR, true, true, true, 2, POLLIN_SET | POLLOUT_SET | POLLEX_SET },
		{ POLLPRI, false, false, true, 1, POLLEX_SET },
	};

	for (const auto &r : rows) {
		EventFiles files(t);
		Fds fds(files);
		EventFile *ev = files.make(r.mask);
		KTEST_ASSERT(t, ev);
		int fd = fds.add(ev);
		KTEST_ASSERT(t, fd >= 0 && fd < 64);
		Maps m;
		if (r.in)
			m.in = 1UL << fd;
		if (r.out)
			m.out = 1UL << fd;
		if (r.ex)
			m.ex = 1UL << fd;
		struct timespec64 end = { 0, 0 };
		fd_set_bits b = m.bits();
		KTEST_EXPECT_EQ(t, do_select(fd + 1, &b, &end), r.count);
		KTEST_EXPECT_EQ(t, ev->last_key, r.key);
	}

	/* A requested descriptor that is not open: -EBADF before any file is polled. */
	EventFiles files(t);
	Fds fds(files);
	EventFile *ev = files.make(POLLIN);
	KTEST_ASSERT(t, ev);
	int fd = fds.add(ev);
	int hole = get_unused_fd_flags(0);
	KTEST_ASSERT(t, fd >= 0 && hole > fd && hole < 64);
	put_unused_fd((unsigned int)hole);
	Maps m;
	m.in = 1UL << fd;
	m.ex = 1UL << hole;
	struct timespec64 end = { 0, 0 };
	fd_set_bits b = m.bits();
	KTEST_EXPECT_EQ(t, do_select(hole + 1, &b, &end), -EBADF);
	KTEST_EXPECT_EQ(t, ev->registrations, 0);
	KTEST_EXPECT_EQ(t, ev->last_key, 0UL);
}

/*
 * poll over a kernel array (the copy routines accept it under the kernel
 * limit): revents per entry, the stack chunk and the page chunks after it.
 */
void poll_chunks(struct ktest *t)
{
	EventFiles files(t);
	Fds fds(files);
	EventFile *rd = files.make(POLLIN | POLLRDNORM);
	EventFile *idle = files.make(0);
	KTEST_ASSERT(t, rd && idle);
	int rfd = fds.add(rd), ifd = fds.add(idle);
	KTEST_ASSERT(t, rfd >= 0 && ifd >= 0);

	/* 30 on the stack, then 510 a page: 600 entries make three chunks. */
	const unsigned int n = 600;
	auto *pfd = (struct pollfd *)kmalloc(n * sizeof(struct pollfd), GFP_KERNEL);
	KTEST_ASSERT(t, pfd);
	for (unsigned int i = 0; i < n; i++) {
		pfd[i].fd = i % 3 == 0 ? rfd : i % 3 == 1 ? ifd : -1;
		pfd[i].events = POLLIN | POLLOUT;
		pfd[i].revents = 0x7777;
	}
	pfd[n - 1].fd = 1 << 20; /* never open */

	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	struct timespec64 end = { 0, 0 };
	int ret = do_sys_poll(pfd, n, &end);
	set_fs(old);

	/* Every third entry readable, the closed one invalid; idle and -1 entries 0. */
	KTEST_EXPECT_EQ(t, ret, (int)(n / 3) + 1);
	int bad = 0;
	for (unsigned int i = 0; i < n - 1; i++) {
		short want = i % 3 == 0 ? (short)POLLIN : 0;
		if (pfd[i].revents != want)
			bad++;
	}
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, pfd[n - 1].revents, POLLNVAL);
	kfree(pfd);
}

} // namespace

KTEST_SUITE(fd_poll, KTEST_CASE(registration_pages), KTEST_CASE(pollwake_key_filter), KTEST_CASE(wakeup_before_sleep),
	    KTEST_CASE(set_timeout_rules), KTEST_CASE(slack_estimate), KTEST_CASE(select_pass),
	    KTEST_CASE(select_sets), KTEST_CASE(poll_chunks));
