/*
 * select, poll and epoll from a user program: the readiness each event
 * source reports through all three (pipes, eventfd, timerfd, signalfd:
 * readable, writable, hang-up, error), edge-triggered re-arming, one-shot
 * watches, exclusive wake-ups waking one waiter, nested instances with
 * their loop and depth checks, EPOLLWAKEUP dropped for a caller without
 * the right to block suspend, timeouts and bad arguments, bad pointers,
 * closed descriptors, and signals interrupting or restarting a wait. No
 * descriptor is left open at the end.
 */
#include "uprog.h"
#include "proc_common.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>

/* A raw call's result as the kernel gave it: the value or the negative error. */
#define RAW(call) ({ long _r = (long)(call); _r < 0 ? -(long)errno : _r; })

#define SEL_IN (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)
#define SEL_OUT (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR)
#define SEL_EX (POLLPRI)

static long sys_pselect6(int n, fd_set *r, fd_set *w, fd_set *e, struct timespec *ts, void *sig)
{
	return RAW(syscall(SYS_pselect6, n, r, w, e, ts, sig));
}

/* The raw call: the C library's select may pass a copy of the timeval. */
static long sys_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
	return RAW(syscall(SYS_select, n, r, w, e, tv));
}

static long sys_ppoll(struct pollfd *p, unsigned long n, struct timespec *ts, sigset_t *mask, unsigned long size)
{
	return RAW(syscall(SYS_ppoll, p, n, ts, mask, size));
}

static long sys_epoll_pwait(int ep, struct epoll_event *ev, int max, int timeout, sigset_t *mask,
			    unsigned long size)
{
	return RAW(syscall(SYS_epoll_pwait, ep, ev, max, timeout, mask, size));
}

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Descriptors 0..255 that are open: poll reports the others invalid. */
static int count_open_fds(void)
{
	struct pollfd all[256];
	for (int fd = 0; fd < 256; fd++)
		all[fd].fd = fd, all[fd].events = 0;
	CHECK(poll(all, 256, 0) >= 0);
	int n = 0;
	for (int fd = 0; fd < 256; fd++)
		n += all[fd].revents != POLLNVAL;
	return n;
}

/* A page followed by an unmapped one: the last bytes of the first end at the hole. */
static char *page_before_hole(void)
{
	char *p = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(munmap(p + 4096, 4096), 0);
	return p;
}

/*
 * One readiness row, checked through poll, select and epoll alike: what
 * the descriptor reports when asked for `events` (error and hang-up are
 * always reported).
 */
struct row {
	const char *what;
	int fd;
	short events;
	short want;
};

static void check_row(const struct row *r)
{
	/* poll */
	struct pollfd p = { .fd = r->fd, .events = r->events, .revents = 0x7fff };
	long n = RAW(poll(&p, 1, 0));
	if (n != (r->want ? 1 : 0) || p.revents != r->want) {
		say("FAIL poll: ", p.revents, r->what);
		say("  result ", n, "");
		say("  want revents ", r->want, "");
		_exit(1);
	}

	/* select */
	fd_set rd, wr, ex;
	FD_ZERO(&rd);
	FD_ZERO(&wr);
	FD_ZERO(&ex);
	if (r->events & POLLIN)
		FD_SET(r->fd, &rd);
	if (r->events & POLLOUT)
		FD_SET(r->fd, &wr);
	if (r->events & POLLPRI)
		FD_SET(r->fd, &ex);
	int want_rd = (r->events & POLLIN) && (r->want & SEL_IN);
	int want_wr = (r->events & POLLOUT) && (r->want & SEL_OUT);
	int want_ex = (r->events & POLLPRI) && (r->want & SEL_EX);
	struct timeval tv = { 0, 0 };
	n = RAW(select(r->fd + 1, &rd, &wr, &ex, &tv));
	if (n != want_rd + want_wr + want_ex || FD_ISSET(r->fd, &rd) != want_rd ||
	    FD_ISSET(r->fd, &wr) != want_wr || FD_ISSET(r->fd, &ex) != want_ex) {
		say("FAIL select: ", n, r->what);
		_exit(1);
	}

	/* epoll */
	int ep = epoll_create1(EPOLL_CLOEXEC);
	CHECK(ep >= 0);
	struct epoll_event ev = { .events = (unsigned short)r->events, .data.u64 = 0x1234567890abcdefULL };
	CHECK_EQ(RAW(epoll_ctl(ep, EPOLL_CTL_ADD, r->fd, &ev)), 0);
	struct epoll_event got[2];
	memset(got, 0, sizeof(got));
	n = RAW(epoll_wait(ep, got, 2, 0));
	if (n != (r->want ? 1 : 0) || (n == 1 && (got[0].events != (unsigned short)r->want ||
						  got[0].data.u64 != 0x1234567890abcdefULL))) {
		say("FAIL epoll: ", n, r->what);
		say("  events ", (long)got[0].events, "");
		_exit(1);
	}
	close(ep);
}

static void check_rows(const struct row *rows, int n)
{
	for (int i = 0; i < n; i++)
		check_row(&rows[i]);
}

static void test_pipe_rows(void)
{
	int p[2], q[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(pipe(q), 0);
	CHECK_EQ(write(p[1], "x", 1), 1);
	close(q[0]); /* q's writer has no reader */
	int r[2];
	CHECK_EQ(pipe(r), 0);
	close(r[1]); /* r's reader has no writer */

	const struct row rows[] = {
		{ " pipe reader with data", p[0], POLLIN, POLLIN },
		{ " pipe reader with data, all asked", p[0], POLLIN | POLLRDNORM | POLLOUT, POLLIN | POLLRDNORM },
		{ " pipe writer with room", p[1], POLLOUT, POLLOUT },
		{ " pipe writer asked for reading", p[1], POLLIN, 0 },
		{ " pipe writer without reader", q[1], POLLOUT, POLLOUT | POLLERR },
		{ " pipe writer without reader, nothing asked", q[1], 0, POLLERR },
		{ " pipe reader without writer", r[0], POLLIN, POLLHUP },
		{ " pipe reader without writer, nothing asked", r[0], 0, POLLHUP },
	};
	check_rows(rows, sizeof(rows) / sizeof(rows[0]));

	/* An empty pipe with a writer: nothing. */
	char c;
	CHECK_EQ(read(p[0], &c, 1), 1);
	const struct row empty = { " empty pipe reader", p[0], POLLIN | POLLPRI, 0 };
	check_row(&empty);
	close(p[0]);
	close(p[1]);
	/* A full pipe: not writable. */
	CHECK_EQ(pipe2(p, O_NONBLOCK), 0);
	char buf[4096];
	memset(buf, 'y', sizeof(buf));
	while (write(p[1], buf, sizeof(buf)) > 0)
		;
	const struct row full[] = {
		{ " full pipe writer", p[1], POLLOUT, 0 },
		{ " full pipe reader", p[0], POLLIN, POLLIN },
	};
	check_rows(full, 2);
	close(p[0]);
	close(p[1]);
	close(q[1]);
	close(r[0]);
	put("fd_poll: pipe readiness\n");
}

static void test_eventfd_rows(void)
{
	int e = eventfd(0, EFD_NONBLOCK);
	CHECK(e >= 0);
	const struct row zero = { " eventfd at 0", e, POLLIN | POLLOUT, POLLOUT };
	check_row(&zero);
	uint64_t v = 3;
	CHECK_EQ(write(e, &v, 8), 8);
	const struct row some = { " eventfd at 3", e, POLLIN | POLLOUT, POLLIN | POLLOUT };
	check_row(&some);
	/* At the largest count nothing more fits. */
	v = 0xfffffffffffffffeULL - 3;
	CHECK_EQ(write(e, &v, 8), 8);
	const struct row top = { " eventfd at its largest count", e, POLLIN | POLLOUT, POLLIN };
	check_row(&top);
	close(e);
	put("fd_poll: eventfd readiness\n");
}

static void test_timerfd_rows(void)
{
	int t = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
	CHECK(t >= 0);
	const struct row idle = { " disarmed timer", t, POLLIN, 0 };
	check_row(&idle);
	struct itimerspec its = { .it_interval = { 0, 0 }, .it_value = { 0, 1000000 } };
	CHECK_EQ(timerfd_settime(t, 0, &its, 0), 0);
	/* poll waits for the expiry: readable within the limit. */
	struct pollfd p = { .fd = t, .events = POLLIN };
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(p.revents, POLLIN);
	const struct row fired = { " expired timer", t, POLLIN | POLLOUT, POLLIN };
	check_row(&fired);
	uint64_t n;
	CHECK_EQ(read(t, &n, 8), 8);
	check_row(&idle);
	close(t);
	put("fd_poll: timerfd readiness\n");
}

static void test_signalfd_rows(void)
{
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &set, &old), 0);
	int s = signalfd(-1, &set, SFD_NONBLOCK);
	CHECK(s >= 0);
	const struct row none = { " signalfd, nothing pending", s, POLLIN, 0 };
	check_row(&none);
	CHECK_EQ(kill(getpid(), SIGUSR2), 0);
	const struct row pending = { " signalfd, signal pending", s, POLLIN | POLLOUT, POLLIN };
	check_row(&pending);
	struct signalfd_siginfo si;
	CHECK_EQ(read(s, &si, sizeof(si)), (long)sizeof(si));
	CHECK_EQ(si.ssi_signo, SIGUSR2);
	check_row(&none);
	close(s);
	CHECK_EQ(sigprocmask(SIG_SETMASK, &old, 0), 0);
	put("fd_poll: signalfd readiness\n");
}

/* Level-triggered watches report while ready; edge-triggered once per write; one-shot once until modified. */
static void test_epoll_triggering(void)
{
	static const struct {
		unsigned int flags;
		int reports[4]; /* after the write, again, after a second write, after a MOD */
	} rows[] = {
		{ 0, { 1, 1, 1, 1 } },
		{ EPOLLET, { 1, 0, 1, 1 } },
		{ EPOLLONESHOT, { 1, 0, 0, 1 } },
		{ EPOLLONESHOT | EPOLLET, { 1, 0, 0, 1 } },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int p[2];
		CHECK_EQ(pipe(p), 0);
		int ep = epoll_create(1);
		CHECK(ep >= 0);
		struct epoll_event ev = { .events = EPOLLIN | rows[i].flags, .data.u32 = 77 }, got[2];
		CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), 0);
		CHECK_EQ(epoll_wait(ep, got, 2, 0), 0);
		CHECK_EQ(write(p[1], "a", 1), 1);
		CHECK_EQ(epoll_wait(ep, got, 2, 0), rows[i].reports[0]);
		CHECK_EQ(got[0].events, EPOLLIN);
		CHECK_EQ(got[0].data.u32, 77);
		CHECK_EQ(epoll_wait(ep, got, 2, 0), rows[i].reports[1]);
		CHECK_EQ(write(p[1], "b", 1), 1);
		CHECK_EQ(epoll_wait(ep, got, 2, 0), rows[i].reports[2]);
		/* Modifying re-arms and re-checks at once. */
		CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev), 0);
		CHECK_EQ(epoll_wait(ep, got, 2, 0), rows[i].reports[3]);
		close(ep);
		close(p[0]);
		close(p[1]);
	}

	/* A watch asked for reading only still reports hang-up and error. */
	int p[2];
	CHECK_EQ(pipe(p), 0);
	int ep = epoll_create1(0);
	struct epoll_event ev = { .events = EPOLLOUT, .data.u32 = 1 }, got[4];
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[1], &ev), 0);
	ev.events = EPOLLIN;
	ev.data.u32 = 0;
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), 0);
	CHECK_EQ(epoll_wait(ep, got, 4, 0), 1);
	CHECK_EQ(got[0].data.u32, 1);
	close(p[1]);
	CHECK_EQ(epoll_wait(ep, got, 4, 0), 1);
	CHECK_EQ(got[0].events, EPOLLHUP);
	CHECK_EQ(got[0].data.u32, 0);
	/* The closed writer's watch went with its file. */
	CHECK_EQ(RAW(epoll_ctl(ep, EPOLL_CTL_DEL, p[1], &ev)), -EBADF);
	close(ep);
	close(p[0]);

	/* An edge-triggered watch woken while a wait sleeps. */
	CHECK_EQ(pipe(p), 0);
	ep = epoll_create1(0);
	ev.events = EPOLLIN | EPOLLET;
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		usleep(50000);
		write(p[1], "z", 1);
		_exit(0);
	}
	CHECK_EQ(epoll_wait(ep, got, 4, 20000), 1);
	CHECK_EQ(wait_status(pid), 0);
	close(ep);
	close(p[0]);
	close(p[1]);
	put("fd_poll: epoll level, edge and one-shot\n");
}

static void test_epoll_errors(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	int ep = epoll_create1(0);
	CHECK(ep >= 0);
	struct epoll_event ev = { .events = EPOLLIN, .data.u64 = 0 }, got[1];
	int file = open("/fd_poll.tmp", O_CREAT | O_RDWR, 0600);
	CHECK(file >= 0);
	int closed = dup(p[0]);
	close(closed);
	char *hole = page_before_hole() + 4096;
	/* Not a user address at all. */
	struct epoll_event *kernel_half = (struct epoll_event *)0xffff880000000000UL;

	CHECK_EQ(RAW(epoll_create1(1)), -EINVAL);
	CHECK_EQ(RAW(epoll_create1(EPOLL_CLOEXEC | O_NONBLOCK)), -EINVAL);
	CHECK_EQ(RAW(syscall(SYS_epoll_create, 0)), -EINVAL);
	CHECK_EQ(RAW(syscall(SYS_epoll_create, -1)), -EINVAL);
	int ep2 = epoll_create1(EPOLL_CLOEXEC);
	CHECK(ep2 >= 0);
	close(ep2);

	static const struct {
		int op;
		int which;      /* 0 pipe reader, 1 epoll itself, 2 a regular file, 3 closed */
		int epfd_kind;  /* 0 the instance, 1 a pipe, 2 closed */
		unsigned int events;
		int bad_ptr;
		long want;
	} rows[] = {
		{ EPOLL_CTL_ADD, 1, 0, EPOLLIN, 0, -EINVAL },
		{ EPOLL_CTL_ADD, 0, 1, EPOLLIN, 0, -EINVAL },
		{ EPOLL_CTL_ADD, 0, 2, EPOLLIN, 0, -EBADF },
		{ EPOLL_CTL_ADD, 3, 0, EPOLLIN, 0, -EBADF },
		{ EPOLL_CTL_ADD, 2, 0, EPOLLIN, 0, -EPERM },
		{ EPOLL_CTL_ADD, 0, 0, EPOLLIN, 1, -EFAULT },
		{ EPOLL_CTL_DEL, 0, 0, 0, 0, -ENOENT },
		{ EPOLL_CTL_MOD, 0, 0, EPOLLIN, 0, -ENOENT },
		{ 4, 0, 0, EPOLLIN, 0, -EINVAL },
		{ EPOLL_CTL_ADD, 0, 0, EPOLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT, 0, -EINVAL },
		{ EPOLL_CTL_ADD, 0, 0, EPOLLIN, 0, 0 },
		{ EPOLL_CTL_ADD, 0, 0, EPOLLIN, 0, -EEXIST },
		{ EPOLL_CTL_MOD, 0, 0, EPOLLIN | EPOLLEXCLUSIVE, 0, -EINVAL },
		{ EPOLL_CTL_MOD, 0, 0, EPOLLOUT, 0, 0 },
		{ EPOLL_CTL_DEL, 0, 0, 0, 1, 0 },
		{ EPOLL_CTL_DEL, 0, 0, 0, 0, -ENOENT },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fd = rows[i].which == 0 ? p[0] : rows[i].which == 1 ? ep : rows[i].which == 2 ? file : closed;
		int epfd = rows[i].epfd_kind == 0 ? ep : rows[i].epfd_kind == 1 ? p[1] : closed;
		ev.events = rows[i].events;
		long r = RAW(epoll_ctl(epfd, rows[i].op, fd, rows[i].bad_ptr ? (struct epoll_event *)hole : &ev));
		if (r != rows[i].want) {
			say("FAIL epoll_ctl row ", i, "");
			say("  got ", r, "");
			_exit(1);
		}
	}

	static const struct {
		int max;
		int bad_ptr;
		int epfd_kind;
		long want;
	} waits[] = {
		{ 0, 0, 0, -EINVAL },
		{ -1, 0, 0, -EINVAL },
		{ 178956971, 0, 0, -EINVAL },
		{ 1, 1, 0, -EFAULT },
		{ 1, 0, 1, -EINVAL },
		{ 1, 0, 2, -EBADF },
		{ 1, 0, 0, 0 },
	};
	for (unsigned int i = 0; i < sizeof(waits) / sizeof(waits[0]); i++) {
		int epfd = waits[i].epfd_kind == 0 ? ep : waits[i].epfd_kind == 1 ? p[1] : closed;
		long r = RAW(epoll_wait(epfd, waits[i].bad_ptr ? kernel_half : got, waits[i].max, 0));
		if (r != waits[i].want) {
			say("FAIL epoll_wait row ", i, "");
			say("  got ", r, "");
			_exit(1);
		}
	}
	/* The records cannot be written: the watch stays ready for the next wait. */
	ev.events = EPOLLOUT;
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[1], &ev), 0);
	CHECK_EQ(RAW(epoll_wait(ep, (struct epoll_event *)(hole - 6), 1, 0)), -EFAULT);
	CHECK_EQ(epoll_wait(ep, got, 1, 0), 1);
	/* The signal-set size must be that of the kernel's set. */
	sigset_t mask;
	sigemptyset(&mask);
	CHECK_EQ(sys_epoll_pwait(ep, got, 1, 0, &mask, 16), -EINVAL);
	CHECK_EQ(sys_epoll_pwait(ep, got, 1, 0, (sigset_t *)hole, 8), -EFAULT);
	CHECK_EQ(sys_epoll_pwait(ep, got, 1, 0, 0, 16), 1);

	close(file);
	unlink("/fd_poll.tmp");
	close(ep);
	close(p[0]);
	close(p[1]);
	munmap(hole - 4096, 4096);
	put("fd_poll: epoll argument errors\n");
}

/* Instances watching instances: readiness passes up, loops and deep chains are refused. */
static void test_nested_epoll(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	int a = epoll_create1(0), b = epoll_create1(0);
	struct epoll_event ev = { .events = EPOLLIN, .data.u32 = 1 }, got[2];
	CHECK_EQ(epoll_ctl(a, EPOLL_CTL_ADD, p[0], &ev), 0);
	ev.data.u32 = 2;
	CHECK_EQ(epoll_ctl(b, EPOLL_CTL_ADD, a, &ev), 0);
	CHECK_EQ(epoll_wait(b, got, 2, 0), 0);
	struct pollfd pf = { .fd = a, .events = POLLIN };
	CHECK_EQ(poll(&pf, 1, 0), 0);

	/* A sleeper on the outer instance is woken through the inner one. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		usleep(50000);
		write(p[1], "n", 1);
		_exit(0);
	}
	CHECK_EQ(epoll_wait(b, got, 2, 20000), 1);
	CHECK_EQ(got[0].data.u32, 2);
	CHECK_EQ(got[0].events, EPOLLIN);
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(poll(&pf, 1, 0), 1);
	CHECK_EQ(pf.revents, POLLIN);

	/* Loops: b into a closes a → b → a. */
	CHECK_EQ(RAW(epoll_ctl(a, EPOLL_CTL_ADD, b, &ev)), -ELOOP);
	CHECK_EQ(RAW(epoll_ctl(a, EPOLL_CTL_ADD, a, &ev)), -EINVAL);
	int c = epoll_create1(0);
	CHECK_EQ(epoll_ctl(c, EPOLL_CTL_ADD, b, &ev), 0);
	CHECK_EQ(RAW(epoll_ctl(a, EPOLL_CTL_ADD, c, &ev)), -ELOOP);
	close(c);
	close(a);
	close(b);

	/* A chain: e[k] watches e[k-1]; five instances below the added one are too deep. */
	int e[8];
	for (int i = 0; i < 8; i++)
		e[i] = epoll_create1(0);
	for (int k = 1; k < 8; k++) {
		long r = RAW(epoll_ctl(e[k], EPOLL_CTL_ADD, e[k - 1], &ev));
		/* The seventh add is of an instance whose own add failed: nothing beneath it. */
		CHECK_EQ(r, k == 6 ? -ELOOP : 0);
	}
	for (int i = 0; i < 8; i++)
		close(e[i]);

	/*
	 * Wake-up paths: a file at the bottom of chains four instances deep
	 * may have ten; the eleventh add is refused.
	 */
	int chains[11][4];
	for (int i = 0; i < 11; i++) {
		for (int k = 0; k < 4; k++)
			chains[i][k] = epoll_create1(0);
		for (int k = 1; k < 4; k++)
			CHECK_EQ(epoll_ctl(chains[i][k], EPOLL_CTL_ADD, chains[i][k - 1], &ev), 0);
	}
	int top[11];
	for (int i = 0; i < 11; i++) {
		top[i] = epoll_create1(0);
		CHECK_EQ(epoll_ctl(top[i], EPOLL_CTL_ADD, chains[i][3], &ev), 0);
	}
	for (int i = 0; i < 11; i++) {
		long r = RAW(epoll_ctl(chains[i][0], EPOLL_CTL_ADD, p[0], &ev));
		CHECK_EQ(r, i < 10 ? 0 : -EINVAL);
	}
	for (int i = 0; i < 11; i++) {
		close(top[i]);
		for (int k = 0; k < 4; k++)
			close(chains[i][k]);
	}
	close(p[0]);
	close(p[1]);
	put("fd_poll: nested epoll, loops and paths\n");
}

/*
 * Three processes each wait on an instance of their own holding an
 * exclusive watch of one pipe: a write wakes exactly one of them.
 */
static void test_epoll_exclusive(void)
{
	int p[2], done[2], ready[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(pipe2(done, O_NONBLOCK), 0);
	CHECK_EQ(pipe(ready), 0);
	pid_t pids[3];
	for (int i = 0; i < 3; i++) {
		pids[i] = fork();
		CHECK(pids[i] >= 0);
		if (pids[i] == 0) {
			int ep = epoll_create1(0);
			struct epoll_event ev = { .events = EPOLLIN | EPOLLEXCLUSIVE, .data.u32 = 0 }, got;
			if (epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev))
				_exit(2);
			write(ready[1], "r", 1);
			int n = epoll_wait(ep, &got, 1, 30000);
			char b;
			/* Empty again before telling: the next write wakes from empty. */
			if (n == 1 && read(p[0], &b, 1) == 1)
				write(done[1], "w", 1);
			_exit(n == 1 ? 0 : 3);
		}
	}
	char c;
	for (int i = 0; i < 3; i++)
		CHECK_EQ(read(ready[0], &c, 1), 1);
	/* Generous time for all three to be asleep in their waits. */
	usleep(500000);
	struct pollfd dp = { .fd = done[0], .events = POLLIN };
	CHECK_EQ(write(p[1], "x", 1), 1);
	CHECK_EQ(poll(&dp, 1, 30000), 1);
	CHECK_EQ(read(done[0], &c, 1), 1);
	/* The others stay asleep: nothing more arrives meanwhile. */
	usleep(300000);
	CHECK_EQ(RAW(read(done[0], &c, 1)), -EAGAIN);
	/* A second write wakes a second one. */
	CHECK_EQ(write(p[1], "y", 1), 1);
	CHECK_EQ(poll(&dp, 1, 30000), 1);
	CHECK_EQ(read(done[0], &c, 1), 1);
	for (int i = 0; i < 3; i++)
		kill(pids[i], SIGKILL);
	for (int i = 0; i < 3; i++)
		wait_status(pids[i]);
	/* Two wake-ups, two waiters woken: the third never was. */
	CHECK_EQ(RAW(read(done[0], &c, 1)), -EAGAIN);
	close(p[0]);
	close(p[1]);
	close(done[0]);
	close(done[1]);
	close(ready[0]);
	close(ready[1]);
	put("fd_poll: exclusive wake-ups\n");
}

/* The events word of fd's watch as ep's fdinfo lists it ("tfd: %8d events: %8x ..."), or -1. */
static long watch_events(int ep, int fd)
{
	char path[64] = "/proc/self/fdinfo/", text[1024];
	fmt_num(path + strlen(path), (unsigned long)ep, 0);
	CHECK(read_file(path, text, sizeof(text)) > 0);
	for (char *l = strstr(text, "tfd: "); l; l = strstr(l + 1, "tfd: ")) {
		char *p = l + 5;
		while (*p == ' ')
			p++;
		long n = 0;
		while (*p >= '0' && *p <= '9')
			n = n * 10 + (*p++ - '0');
		if (n != fd || strncmp(p, " events: ", 9))
			continue;
		p += 9;
		while (*p == ' ')
			p++;
		long v = 0;
		for (;; p++) {
			if (*p >= '0' && *p <= '9')
				v = v * 16 + (*p - '0');
			else if (*p >= 'a' && *p <= 'f')
				v = v * 16 + (*p - 'a' + 10);
			else
				break;
		}
		return v;
	}
	return -1;
}

struct cap_header {
	unsigned version;
	int pid;
};
struct cap_data {
	unsigned effective, permitted, inheritable;
};
#define CAP_BLOCK_SUSPEND 36

/*
 * EPOLLWAKEUP needs the right to block suspend: a caller without it gets
 * its watch added or changed all the same, with the flag silently dropped.
 */
static void test_epoll_wakeup(void)
{
	proc_mount();
	int p[2];
	CHECK_EQ(pipe(p), 0);
	const long base = EPOLLIN | EPOLLERR | EPOLLHUP; /* error and hang-up are always watched */
	int ep = epoll_create1(0);
	CHECK(ep >= 0);
	struct epoll_event ev = { .events = EPOLLIN | EPOLLWAKEUP, .data.u32 = 1 };
	CHECK_EQ(RAW(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev)), 0);
	CHECK_EQ(watch_events(ep, p[0]), base | EPOLLWAKEUP);

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct cap_header h = { 0x20080522, 0 };
		struct cap_data d[2];
		CHECK_EQ(RAW(syscall(SYS_capget, &h, d)), 0);
		d[CAP_BLOCK_SUSPEND / 32].effective &= ~(1u << (CAP_BLOCK_SUSPEND % 32));
		CHECK_EQ(RAW(syscall(SYS_capset, &h, d)), 0);
		int ep2 = epoll_create1(0);
		CHECK(ep2 >= 0);
		ev = (struct epoll_event){ .events = EPOLLIN | EPOLLWAKEUP, .data.u32 = 2 };
		CHECK_EQ(RAW(epoll_ctl(ep2, EPOLL_CTL_ADD, p[0], &ev)), 0);
		CHECK_EQ(watch_events(ep2, p[0]), base);
		ev = (struct epoll_event){ .events = EPOLLIN | EPOLLET | EPOLLWAKEUP, .data.u32 = 2 };
		CHECK_EQ(RAW(epoll_ctl(ep2, EPOLL_CTL_MOD, p[0], &ev)), 0);
		CHECK_EQ(watch_events(ep2, p[0]), base | EPOLLET);
		/* The watch works as any other. */
		CHECK_EQ(write(p[1], "w", 1), 1);
		struct epoll_event got = { 0 };
		CHECK_EQ(RAW(epoll_wait(ep2, &got, 1, 5000)), 1);
		CHECK_EQ(got.events, EPOLLIN);
		CHECK_EQ(got.data.u32, 2);
		/* The parent's watch, made with the right, keeps the flag. */
		CHECK_EQ(watch_events(ep, p[0]), base | EPOLLWAKEUP);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	/* With the right, a change keeps asking for it. */
	ev = (struct epoll_event){ .events = EPOLLOUT | EPOLLWAKEUP, .data.u32 = 1 };
	CHECK_EQ(RAW(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev)), 0);
	CHECK_EQ(watch_events(ep, p[0]), EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLWAKEUP);
	close(ep);
	close(p[0]);
	close(p[1]);
	proc_unmount();
	put("fd_poll: EPOLLWAKEUP dropped without the right to block suspend\n");
}

/* Timeouts: zero returns at once, bad ones -EINVAL; select's limits and closed descriptors. */
static void test_timeouts(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	struct pollfd pf = { .fd = p[0], .events = POLLIN };
	fd_set rd;

	CHECK_EQ(poll(&pf, 1, 0), 0);
	CHECK_EQ(poll(0, 0, 0), 0);
	long t0 = now_ms();
	CHECK_EQ(poll(&pf, 1, 100), 0);
	CHECK(now_ms() - t0 >= 100);

	/* select writes the time left back; n = 0 just sleeps. */
	struct timeval tv = { 0, 100000 };
	t0 = now_ms();
	CHECK_EQ(sys_select(0, 0, 0, 0, &tv), 0);
	CHECK(now_ms() - t0 >= 100);
	if (tv.tv_sec != 0 || tv.tv_usec != 0) {
		say("FAIL select left ", tv.tv_usec, " us");
		_exit(1);
	}
	tv.tv_sec = 30;
	tv.tv_usec = 0;
	CHECK_EQ(write(p[1], "t", 1), 1);
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
	CHECK_EQ(sys_select(p[0] + 1, &rd, 0, 0, &tv), 1);
	CHECK(tv.tv_sec >= 25 && tv.tv_sec <= 30);

	static const struct {
		long sec, usec;
	} bad_tv[] = { { -1, 0 }, { 0, -1 }, { -5, 999999 } };
	for (unsigned int i = 0; i < 3; i++) {
		struct timeval b = { bad_tv[i].sec, bad_tv[i].usec };
		FD_ZERO(&rd);
		CHECK_EQ(sys_select(1, &rd, 0, 0, &b), -EINVAL);
	}
	/* Whole seconds in the microseconds are carried over. */
	struct timeval carry = { 0, 2000000 };
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
	CHECK_EQ(sys_select(p[0] + 1, &rd, 0, 0, &carry), 1);
	CHECK(carry.tv_sec >= 1 && carry.tv_sec <= 2);

	static const struct {
		long sec, nsec;
	} bad_ts[] = { { -1, 0 }, { 0, -1 }, { 0, 1000000000 } };
	for (unsigned int i = 0; i < 3; i++) {
		struct timespec ts = { bad_ts[i].sec, bad_ts[i].nsec };
		CHECK_EQ(sys_ppoll(&pf, 1, &ts, 0, 8), -EINVAL);
		CHECK_EQ(sys_pselect6(1, 0, 0, 0, &ts, 0), -EINVAL);
	}
	CHECK_EQ(RAW(select(-1, 0, 0, 0, &tv)), -EINVAL);

	/* n beyond the descriptor table: only the table's size of each set is read. */
	char *edge = page_before_hole() + 4096 - 128;
	memset(edge, 0, 128);
	((fd_set *)edge)->fds_bits[0] = 1UL << p[0];
	struct timeval zero = { 0, 0 };
	CHECK_EQ(select(1 << 20, (fd_set *)edge, 0, 0, &zero), 1);
	munmap(edge - 4096 + 128, 4096);

	/* A closed descriptor: select refuses, poll reports it without waiting. */
	int closed = dup(p[0]);
	close(closed);
	FD_ZERO(&rd);
	FD_SET(closed, &rd);
	CHECK_EQ(RAW(select(closed + 1, &rd, 0, 0, &tv)), -EBADF);
	struct pollfd nv[3] = { { .fd = closed, .events = POLLIN }, { .fd = -1, .events = POLLIN },
				{ .fd = p[1], .events = 0 } };
	nv[1].revents = 0x55;
	t0 = now_ms();
	CHECK_EQ(poll(nv, 3, -1), 1);
	CHECK_EQ(nv[0].revents, POLLNVAL);
	CHECK_EQ(nv[1].revents, 0);
	CHECK_EQ(nv[2].revents, 0);
	/* The same with a descriptor far beyond the table. */
	nv[0].fd = 1 << 20;
	CHECK_EQ(poll(nv, 1, 0), 1);
	CHECK_EQ(nv[0].revents, POLLNVAL);

	/* More entries than the open-files limit: refused even if all are -1. */
	struct rlimit rl, low;
	CHECK_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	low = rl;
	low.rlim_cur = 16;
	CHECK_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	struct pollfd many[17];
	for (int i = 0; i < 17; i++)
		many[i].fd = -1, many[i].events = POLLIN;
	CHECK_EQ(RAW(poll(many, 17, 0)), -EINVAL);
	CHECK_EQ(poll(many, 16, 0), 0);
	CHECK_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

	/* A file without a poll operation is always readable and writable. */
	int file = open("/fd_poll.tmp", O_CREAT | O_RDWR, 0600);
	CHECK(file >= 0);
	struct pollfd fp = { .fd = file, .events = POLLIN | POLLOUT | POLLPRI };
	CHECK_EQ(poll(&fp, 1, 0), 1);
	CHECK_EQ(fp.revents, POLLIN | POLLOUT);
	close(file);
	unlink("/fd_poll.tmp");

	/* epoll_wait with 0 returns at once, with a timeout after it. */
	int ep = epoll_create1(0);
	struct epoll_event ev = { .events = EPOLLIN }, got;
	char c;
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), 0);
	CHECK_EQ(epoll_wait(ep, &got, 1, 0), 0);
	t0 = now_ms();
	CHECK_EQ(epoll_wait(ep, &got, 1, 100), 0);
	CHECK(now_ms() - t0 >= 100);
	close(ep);
	close(p[0]);
	close(p[1]);
	put("fd_poll: timeouts and limits\n");
}

static void test_bad_pointers(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(write(p[1], "b", 1), 1);
	char *page = page_before_hole();
	char *hole = page + 4096;
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
	struct timeval tv = { 1, 0 };
	struct timespec ts = { 1, 0 };

	CHECK_EQ(RAW(poll((struct pollfd *)hole, 1, 0)), -EFAULT);
	/* The array straddles the hole: its second entry cannot be read. */
	struct pollfd *edge = (struct pollfd *)(hole - sizeof(struct pollfd));
	edge->fd = p[0];
	edge->events = POLLIN;
	CHECK_EQ(RAW(poll(edge, 2, 0)), -EFAULT);
	CHECK_EQ(sys_select(p[0] + 1, (fd_set *)hole, 0, 0, &tv), -EFAULT);
	CHECK_EQ(sys_select(p[0] + 1, &rd, (fd_set *)hole, 0, &tv), -EFAULT);
	CHECK_EQ(sys_select(p[0] + 1, &rd, 0, 0, (struct timeval *)hole), -EFAULT);
	CHECK_EQ(sys_pselect6(p[0] + 1, &rd, 0, 0, (struct timespec *)hole, 0), -EFAULT);
	CHECK_EQ(sys_pselect6(p[0] + 1, &rd, 0, 0, &ts, hole), -EFAULT);
	struct pollfd pf = { .fd = p[0], .events = POLLIN };
	CHECK_EQ(sys_ppoll(&pf, 1, (struct timespec *)hole, 0, 8), -EFAULT);
	CHECK_EQ(sys_ppoll(&pf, 1, &ts, (sigset_t *)hole, 8), -EFAULT);

	/* Signal-set size: 8 only, and not checked without a set. */
	sigset_t mask;
	sigemptyset(&mask);
	CHECK_EQ(sys_ppoll(&pf, 1, &ts, &mask, 16), -EINVAL);
	struct {
		void *set;
		unsigned long size;
	} sig = { &mask, 16 };
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
	CHECK_EQ(sys_pselect6(p[0] + 1, &rd, 0, 0, &ts, &sig), -EINVAL);
	sig.set = 0;
	CHECK_EQ(sys_pselect6(p[0] + 1, &rd, 0, 0, &ts, &sig), 1);

	/* The results cannot be written back into read-only memory. */
	struct pollfd *ro = (struct pollfd *)page;
	ro->fd = p[0];
	ro->events = POLLIN;
	fd_set *ro_set = (fd_set *)(page + 2048);
	FD_ZERO(ro_set);
	FD_SET(p[0], ro_set);
	CHECK_EQ(mprotect(page, 4096, PROT_READ), 0);
	CHECK_EQ(RAW(poll(ro, 1, 0)), -EFAULT);
	CHECK_EQ(sys_select(p[0] + 1, ro_set, 0, 0, &tv), -EFAULT);
	munmap(page, 4096);
	close(p[0]);
	close(p[1]);
	put("fd_poll: bad pointers\n");
}

static volatile int handled;
static void on_signal(int sig)
{
	(void)sig;
	handled++;
}

static void arm_timer_ms(long ms)
{
	struct itimerval it = { .it_interval = { 0, 0 }, .it_value = { ms / 1000, (ms % 1000) * 1000 } };
	CHECK_EQ(setitimer(ITIMER_REAL, &it, 0), 0);
}

/*
 * A handled signal ends every wait with EINTR, even under SA_RESTART; a
 * stop and continue without a handler restarts poll with its first
 * deadline; a temporary mask is in force while the handler runs and
 * restored after.
 */
static void test_signals(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	static const int sa_flags[2] = { 0, SA_RESTART };
	for (int f = 0; f < 2; f++) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_signal;
		sa.sa_flags = sa_flags[f];
		CHECK_EQ(sigaction(SIGALRM, &sa, 0), 0);

		for (int which = 0; which < 4; which++) {
			struct pollfd pf = { .fd = p[0], .events = POLLIN };
			fd_set rd;
			FD_ZERO(&rd);
			FD_SET(p[0], &rd);
			int ep = epoll_create1(0);
			struct epoll_event ev = { .events = EPOLLIN }, got;
			CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), 0);
			struct timespec ts = { 30, 0 };
			long r;

			handled = 0;
			arm_timer_ms(50);
			switch (which) {
			case 0:
				r = RAW(poll(&pf, 1, 30000));
				break;
			case 1:
				r = RAW(select(p[0] + 1, &rd, 0, 0, 0));
				break;
			case 2:
				r = sys_ppoll(&pf, 1, &ts, 0, 8);
				break;
			default:
				r = RAW(epoll_wait(ep, &got, 1, -1));
				break;
			}
			if (r != -EINTR || handled != 1) {
				say("FAIL interrupted wait ", which, "");
				say("  got ", r, "");
				_exit(1);
			}
			close(ep);
		}
	}

	/* A stop and continue: poll restarts and keeps its first deadline. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct pollfd pf = { .fd = p[0], .events = POLLIN };
		long t = now_ms();
		int r = poll(&pf, 1, 1000);
		t = now_ms() - t;
		_exit(r == 0 && t >= 1000 && t < 1700 ? 0 : 1);
	}
	usleep(800000);
	kill(pid, SIGSTOP);
	kill(pid, SIGCONT);
	CHECK_EQ(wait_status(pid), 0);

	/* The same stop during an unlimited poll: still waiting, then the data. */
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct pollfd pf = { .fd = p[0], .events = POLLIN };
		int r = poll(&pf, 1, -1);
		_exit(r == 1 && pf.revents == POLLIN ? 0 : 1);
	}
	usleep(100000);
	kill(pid, SIGSTOP);
	kill(pid, SIGCONT);
	usleep(100000);
	CHECK_EQ(write(p[1], "s", 1), 1);
	CHECK_EQ(wait_status(pid), 0);
	char c;
	CHECK_EQ(read(p[0], &c, 1), 1);

	/*
	 * A temporary mask: SIGUSR1 is blocked and pending; each call that
	 * unblocks it for its wait returns EINTR after the handler ran, and
	 * SIGUSR1 is blocked again afterwards. pselect6 also when the time
	 * left cannot be written back (sticky timeouts, a read-only record):
	 * the handler still runs under the call's mask.
	 */
	const int pers = personality(0xffffffff);
	CHECK(pers >= 0);
	struct timespec *ro_ts = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ro_ts != MAP_FAILED);
	ro_ts->tv_sec = 30, ro_ts->tv_nsec = 0;
	CHECK_EQ(mprotect(ro_ts, 4096, PROT_READ), 0);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	CHECK_EQ(sigaction(SIGUSR1, &sa, 0), 0);
	sigset_t blocked, open_mask, now;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGUSR1);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &blocked, 0), 0);
	sigemptyset(&open_mask);
	for (int which = 0; which < 5; which++) {
		handled = 0;
		CHECK_EQ(kill(getpid(), SIGUSR1), 0);
		struct pollfd pf = { .fd = p[0], .events = POLLIN };
		struct timespec ts = { 30, 0 };
		fd_set rd;
		FD_ZERO(&rd);
		FD_SET(p[0], &rd);
		struct {
			void *set;
			unsigned long size;
		} sig = { &open_mask, 8 };
		int ep = epoll_create1(0);
		struct epoll_event ev = { .events = EPOLLIN }, got;
		CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), 0);
		if (which == 3)
			CHECK(personality((unsigned long)(pers | STICKY_TIMEOUTS)) >= 0);
		long r = which == 0 ? sys_ppoll(&pf, 1, &ts, &open_mask, 8)
			 : which == 1 || which == 3 ? sys_pselect6(p[0] + 1, &rd, 0, 0, &ts, &sig)
			 : which == 4		    ? sys_pselect6(p[0] + 1, &rd, 0, 0, ro_ts, &sig)
						    : sys_epoll_pwait(ep, &got, 1, 30000, &open_mask, 8);
		CHECK(personality((unsigned long)pers) >= 0);
		close(ep);
		if (r != -EINTR || handled != 1) {
			say("FAIL masked wait ", which, "");
			say("  got ", r, "");
			_exit(1);
		}
		CHECK_EQ(sigprocmask(SIG_BLOCK, 0, &now), 0);
		CHECK_EQ(sigismember(&now, SIGUSR1), 1);
	}
	munmap(ro_ts, 4096);
	/* Without a signal the mask comes back at once. */
	struct pollfd pf = { .fd = p[0], .events = POLLIN };
	struct timespec zero = { 0, 0 };
	CHECK_EQ(sys_ppoll(&pf, 1, &zero, &open_mask, 8), 0);
	CHECK_EQ(sigprocmask(SIG_BLOCK, 0, &now), 0);
	CHECK_EQ(sigismember(&now, SIGUSR1), 1);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &blocked, 0), 0);

	close(p[0]);
	close(p[1]);
	put("fd_poll: signals interrupt and restart\n");
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	const int open_before = count_open_fds();

	test_pipe_rows();
	test_eventfd_rows();
	test_timerfd_rows();
	test_signalfd_rows();
	test_epoll_triggering();
	test_epoll_errors();
	test_nested_epoll();
	test_epoll_exclusive();
	test_epoll_wakeup();
	test_timeouts();
	test_bad_pointers();
	test_signals();

	CHECK_EQ(count_open_fds(), open_before);
	put("fd_poll: no descriptor left open\n");
	put("fd_poll: passed\n");
	return 0;
}
