/*
 * Event files from a user program: eventfd counters (counter and semaphore
 * modes, the overflow limit, blocked readers and writers), signalfd records
 * and set updates, timer files (one-shot and periodic counts, absolute
 * times, the count-setting ioctl, cancel-on-set when the real-time clock is
 * set) and user-fault descriptors (the handshake, registration, faults of
 * another thread read as messages and resolved by copy and zero-page fills).
 * The one argument names the part to run: eventfd, signalfd, timerfd, uffd,
 * errors (the error table of all four) or compat (the 32-bit entry points).
 */
#include "uprog.h"
#include "compat32.h"
#include "proc_common.h"
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>

static long rr(long r) { return r < 0 ? -errno : r; }

/* ---- small helpers ---- */

static long r_eventfd2(unsigned initval, int flags) { return rr(syscall(SYS_eventfd2, initval, flags)); }
static long r_signalfd4(int fd, const sigset_t *set, size_t size, int flags)
{
	return rr(syscall(SYS_signalfd4, fd, set, size, flags));
}
static long r_tfd_create(int clock, int flags) { return rr(syscall(SYS_timerfd_create, clock, flags)); }
static long r_tfd_set(int fd, int flags, const struct itimerspec *n, struct itimerspec *o)
{
	return rr(syscall(SYS_timerfd_settime, fd, flags, n, o));
}
static long r_tfd_get(int fd, struct itimerspec *c) { return rr(syscall(SYS_timerfd_gettime, fd, c)); }
static long r_uffd(int flags) { return rr(syscall(SYS_userfaultfd, flags)); }
static long r_read(int fd, void *buf, size_t n) { return rr(read(fd, buf, n)); }
static long r_write(int fd, const void *buf, size_t n) { return rr(write(fd, buf, n)); }
static long r_ioctl(int fd, unsigned long cmd, void *arg) { return rr(ioctl(fd, cmd, arg)); }

static uint64_t read_u64(int fd)
{
	uint64_t v = 0;
	CHECK_EQ(r_read(fd, &v, sizeof(v)), 8);
	return v;
}
static void write_u64(int fd, uint64_t v) { CHECK_EQ(r_write(fd, &v, sizeof(v)), 8); }

/*
 * The events poll reports for fd now (no waiting), or -ENOSYS while the
 * poll call itself is not built: readiness is then not judged (said once).
 */
static int poll_now(int fd, int events)
{
	static int said;
	struct pollfd p = { .fd = fd, .events = (short)events, .revents = 0 };
	if (poll(&p, 1, 0) < 0) {
		CHECK_EQ(errno, ENOSYS);
		if (!said++)
			put("fd_events: poll not built, readiness not checked\n");
		return -ENOSYS;
	}
	return p.revents;
}
#define CHECK_POLL(fd, events, want)                    \
	do {                                            \
		int _r = poll_now((fd), (events));      \
		if (_r != -ENOSYS)                      \
			CHECK_EQ(_r, (want));           \
	} while (0)

static void sleep_ms(long ms);

/* Reads fd (non-blocking) until something comes, for up to 20 s (a loaded host can be very slow). */
static long read_wait(int fd, void *buf, size_t n)
{
	long r = -EAGAIN;
	for (int i = 0; i < 20000 && r == -EAGAIN; i++) {
		r = rr(read(fd, buf, n));
		if (r == -EAGAIN)
			sleep_ms(1);
	}
	return r;
}

/* Joins a thread that should now finish: a missed wake-up fails here after 20 s instead of hanging. */
static void join_within(pthread_t th, volatile int *done)
{
	for (int i = 0; i < 20000 && !*done; i++)
		sleep_ms(1);
	CHECK(*done);
	pthread_join(th, 0);
}

static int64_t now_ns(clockid_t clk)
{
	struct timespec ts;
	clock_gettime(clk, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void sleep_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	while (nanosleep(&ts, &ts) && errno == EINTR)
		;
}

static struct itimerspec its(long val_ns, long int_ns)
{
	struct itimerspec t;
	t.it_value.tv_sec = val_ns / 1000000000;
	t.it_value.tv_nsec = val_ns % 1000000000;
	t.it_interval.tv_sec = int_ns / 1000000000;
	t.it_interval.tv_nsec = int_ns % 1000000000;
	return t;
}

/* ---- eventfd ---- */

struct efd_arg {
	int fd;
	uint64_t value;
	long res;
	volatile int done;
};

static void *efd_writer(void *p)
{
	struct efd_arg *a = p;
	a->res = r_write(a->fd, &a->value, 8);
	a->done = 1;
	return 0;
}

static void *efd_reader(void *p)
{
	struct efd_arg *a = p;
	a->res = r_read(a->fd, &a->value, 8);
	a->done = 1;
	return 0;
}

static void eventfd_part(void)
{
	/* Counter mode: reads take everything, writes add. */
	int fd = (int)r_eventfd2(5, O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_POLL(fd, POLLIN | POLLOUT, POLLIN | POLLOUT);
	CHECK_EQ(read_u64(fd), 5);
	CHECK_POLL(fd, POLLIN | POLLOUT, POLLOUT);
	uint64_t v;
	CHECK_EQ(r_read(fd, &v, 8), -EAGAIN);
	write_u64(fd, 3);
	write_u64(fd, 4);
	write_u64(fd, 0);
	/* A read into a bad buffer fails without taking the count. */
	CHECK_EQ(r_read(fd, (void *)8, 8), -EFAULT);
	CHECK_EQ(read_u64(fd), 7);
	close(fd);

	/* Semaphore mode: one unit a read. */
	fd = (int)r_eventfd2(3, O_NONBLOCK | 1);
	CHECK(fd >= 0);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(read_u64(fd), 1);
	CHECK_EQ(r_read(fd, &v, 8), -EAGAIN);
	close(fd);
	put("fd_events: eventfd counter and semaphore modes\n");

	/* The largest count a write may reach is 2^64 - 2; all ones is refused. */
	fd = (int)r_eventfd2(0, O_NONBLOCK);
	v = ~0ULL;
	CHECK_EQ(r_write(fd, &v, 8), -EINVAL);
	write_u64(fd, ~0ULL - 1);
	CHECK_POLL(fd, POLLIN | POLLOUT | POLLERR, POLLIN);
	v = 1;
	CHECK_EQ(r_write(fd, &v, 8), -EAGAIN);
	CHECK_EQ(read_u64(fd), ~0ULL - 1);
	close(fd);

	/* A writer without room blocks until a read empties the counter. */
	fd = (int)r_eventfd2(0, 0);
	write_u64(fd, ~0ULL - 1);
	struct efd_arg w = { .fd = fd, .value = 2, .res = 0, .done = 0 };
	pthread_t th;
	CHECK_EQ(pthread_create(&th, 0, efd_writer, &w), 0);
	sleep_ms(30);
	CHECK_EQ(w.done, 0);
	CHECK_EQ(read_u64(fd), ~0ULL - 1);
	join_within(th, &w.done);
	CHECK_EQ(w.res, 8);
	CHECK_EQ(read_u64(fd), 2);

	/* A reader of zero blocks until a write. */
	struct efd_arg r = { .fd = fd, .value = 0, .res = 0, .done = 0 };
	CHECK_EQ(pthread_create(&th, 0, efd_reader, &r), 0);
	sleep_ms(30);
	CHECK_EQ(r.done, 0);
	write_u64(fd, 9);
	join_within(th, &r.done);
	CHECK_EQ(r.res, 8);
	CHECK_EQ(r.value, 9);
	close(fd);
	put("fd_events: eventfd overflow limit and blocking\n");
}

/* ---- signalfd ---- */

struct sfd_info {
	uint32_t ssi_signo;
	int32_t ssi_errno;
	int32_t ssi_code;
	uint32_t ssi_pid;
	uint32_t ssi_uid;
	int32_t ssi_fd;
	uint32_t ssi_tid;
	uint32_t ssi_band;
	uint32_t ssi_overrun;
	uint32_t ssi_trapno;
	int32_t ssi_status;
	int32_t ssi_int;
	uint64_t ssi_ptr;
	uint64_t ssi_utime;
	uint64_t ssi_stime;
	uint64_t ssi_addr;
	uint16_t ssi_addr_lsb;
	uint8_t pad[46];
};
_Static_assert(sizeof(struct sfd_info) == 128, "signalfd record");

static sigset_t set_of(int a, int b)
{
	sigset_t s;
	sigemptyset(&s);
	if (a)
		sigaddset(&s, a);
	if (b)
		sigaddset(&s, b);
	return s;
}

static volatile int usr2_seen;
static void on_usr2(int sig) { (void)sig; usr2_seen = 1; }

struct sfd_arg {
	int fd;
	struct sfd_info info;
	long res;
	volatile int done;
};

static void *sfd_reader(void *p)
{
	struct sfd_arg *a = p;
	a->res = r_read(a->fd, &a->info, sizeof(a->info));
	a->done = 1;
	return 0;
}

static void signalfd_part(void)
{
	sigset_t blocked = set_of(SIGUSR1, SIGUSR2);
	sigaddset(&blocked, SIGCHLD);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &blocked, 0), 0);

	sigset_t s = set_of(SIGUSR1, SIGKILL);
	int fd = (int)r_signalfd4(-1, &s, 8, O_NONBLOCK);
	CHECK(fd >= 0);
	struct sfd_info in[3];
	CHECK_EQ(r_read(fd, in, sizeof(in[0])), -EAGAIN);
	CHECK_POLL(fd, POLLIN, 0);

	/* A signal sent by a process: its number, code, sender's pid and uid. */
	CHECK_EQ(kill(getpid(), SIGUSR1), 0);
	CHECK_POLL(fd, POLLIN, POLLIN);
	memset(in, 0xff, sizeof(in));
	CHECK_EQ(r_read(fd, in, sizeof(in)), 128);
	CHECK_EQ(in[0].ssi_signo, SIGUSR1);
	CHECK_EQ(in[0].ssi_code, 0);
	CHECK_EQ(in[0].ssi_pid, getpid());
	CHECK_EQ(in[0].ssi_uid, getuid());
	CHECK_EQ(in[0].ssi_ptr, 0);
	for (int i = 0; i < 46; i++)
		CHECK_EQ(in[0].pad[i], 0);
	CHECK_EQ(r_read(fd, in, sizeof(in)), -EAGAIN);

	/* SIGUSR2 is not in the set: it stays pending, out of the file's sight. */
	CHECK_EQ(kill(getpid(), SIGUSR2), 0);
	CHECK_POLL(fd, POLLIN, 0);
	/* A second signalfd4 on the descriptor replaces the set. */
	s = set_of(SIGUSR1, SIGUSR2);
	CHECK_EQ(r_signalfd4(fd, &s, 8, 0), fd);
	CHECK_POLL(fd, POLLIN, POLLIN);
	/* A queued value; then two pending signals in one read, lowest number first. */
	union sigval sv = { .sival_int = 42 };
	CHECK_EQ(sigqueue(getpid(), SIGUSR1, sv), 0);
	CHECK_EQ(r_read(fd, in, 300), 256);
	CHECK_EQ(in[0].ssi_signo, SIGUSR1);
	CHECK_EQ(in[0].ssi_code, -1);
	CHECK_EQ(in[0].ssi_int, 42);
	CHECK_EQ(in[0].ssi_pid, getpid());
	CHECK_EQ(in[1].ssi_signo, SIGUSR2);
	CHECK_EQ(r_read(fd, in, 100), -EINVAL);
	put("fd_events: signalfd records and set update\n");

	/* A child's exit: pid, status and code of the child signal. */
	s = set_of(SIGCHLD, 0);
	int cfd = (int)r_signalfd4(-1, &s, 8, O_CLOEXEC);
	CHECK(cfd >= 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(7);
	CHECK_EQ(r_read(cfd, in, sizeof(in[0])), 128);
	CHECK_EQ(in[0].ssi_signo, SIGCHLD);
	CHECK_EQ(in[0].ssi_code, CLD_EXITED);
	CHECK_EQ(in[0].ssi_pid, child);
	CHECK_EQ(in[0].ssi_status, 7);
	CHECK_EQ(wait_status(child), 7 << 8);
	close(cfd);

	/* A blocked reader wakes when the set changes to take a signal already pending. */
	s = set_of(SIGUSR1, 0);
	int bfd = (int)r_signalfd4(-1, &s, 8, 0);
	CHECK(bfd >= 0);
	CHECK_EQ(kill(getpid(), SIGUSR2), 0);
	struct sfd_arg a = { .fd = bfd, .res = 0, .done = 0 };
	pthread_t th;
	CHECK_EQ(pthread_create(&th, 0, sfd_reader, &a), 0);
	sleep_ms(30);
	CHECK_EQ(a.res, 0);
	s = set_of(SIGUSR2, 0);
	CHECK_EQ(r_signalfd4(bfd, &s, 8, 0), bfd);
	join_within(th, &a.done);
	CHECK_EQ(a.res, 128);
	CHECK_EQ(a.info.ssi_signo, SIGUSR2);
	close(bfd);

	/* A blocked reader is interrupted by a signal it does not take and that has a handler. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_usr2;
		sigaction(SIGUSR2, &sa, 0);
		sigset_t un = set_of(SIGUSR2, 0);
		sigprocmask(SIG_UNBLOCK, &un, 0);
		s = set_of(SIGUSR1, 0);
		int ifd = (int)r_signalfd4(-1, &s, 8, 0);
		long res = r_read(ifd, in, sizeof(in[0]));
		_exit(res == -EINTR && usr2_seen ? 0 : 1);
	}
	int status = -1;
	for (int i = 0; i < 2000; i++) {
		kill(child, SIGUSR2);
		sleep_ms(10);
		if (waitpid(child, &status, WNOHANG) == child)
			break;
	}
	CHECK_EQ(status, 0);
	close(fd);
	put("fd_events: signalfd child records and wake-ups\n");
}

/* ---- timerfd ---- */

#define TFD_ABS 1
#define TFD_CANCEL 2
#define TFD_SET_TICKS 0x40085400UL

static void timerfd_part(void)
{
	/* A relative one-shot timer: one expiration, then nothing. */
	int fd = (int)r_tfd_create(CLOCK_MONOTONIC, O_NONBLOCK);
	CHECK(fd >= 0);
	uint64_t v;
	CHECK_EQ(r_read(fd, &v, 8), -EAGAIN);
	struct itimerspec t = its(10000000, 0), o;
	CHECK_EQ(r_tfd_set(fd, 0, &t, &o), 0);
	CHECK_EQ(o.it_value.tv_sec | o.it_value.tv_nsec, 0);
	CHECK_EQ(read_wait(fd, &v, 8), 8);
	CHECK_EQ(v, 1);
	CHECK_EQ(r_read(fd, &v, 8), -EAGAIN);
	CHECK_EQ(r_tfd_get(fd, &o), 0);
	CHECK_EQ(o.it_value.tv_sec | o.it_value.tv_nsec | o.it_interval.tv_sec | o.it_interval.tv_nsec, 0);

	/* settime reports the old setting; gettime the time left; a zero value disarms. */
	t = its(100000000000L, 0);
	CHECK_EQ(r_tfd_set(fd, 0, &t, 0), 0);
	CHECK_EQ(r_tfd_get(fd, &o), 0);
	CHECK(o.it_value.tv_sec >= 90 && o.it_value.tv_sec < 100);
	t = its(0, 0);
	CHECK_EQ(r_tfd_set(fd, 0, &t, &o), 0);
	CHECK(o.it_value.tv_sec >= 90 && o.it_value.tv_sec < 100);
	CHECK_EQ(r_tfd_get(fd, &o), 0);
	CHECK_EQ(o.it_value.tv_sec | o.it_value.tv_nsec, 0);
	put("fd_events: timerfd one-shot, settime and gettime\n");

	/* A 1 ms period read after 50 ms: the count covers every period that passed, no more. */
	t = its(1000000, 1000000);
	int64_t t0 = now_ns(CLOCK_MONOTONIC);
	CHECK_EQ(r_tfd_set(fd, 0, &t, 0), 0);
	int64_t t0b = now_ns(CLOCK_MONOTONIC);
	sleep_ms(50);
	int64_t t1b = now_ns(CLOCK_MONOTONIC);
	CHECK_EQ(read_wait(fd, &v, 8), 8);
	int64_t t1 = now_ns(CLOCK_MONOTONIC);
	CHECK((int64_t)v >= (t1b - t0b) / 1000000 - 2);
	CHECK((int64_t)v <= (t1 - t0) / 1000000 + 1);
	CHECK_EQ(r_tfd_get(fd, &o), 0);
	CHECK_EQ(o.it_interval.tv_nsec, 1000000);
	CHECK(o.it_value.tv_sec == 0 && o.it_value.tv_nsec <= 1000000);
	/* Still periodic: blocking reads keep returning counts. */
	int bfd = (int)r_tfd_create(CLOCK_BOOTTIME, 0);
	CHECK(bfd >= 0);
	t = its(2000000, 2000000);
	CHECK_EQ(r_tfd_set(bfd, 0, &t, 0), 0);
	for (int i = 0; i < 3; i++)
		CHECK(read_u64(bfd) >= 1);
	close(bfd);

	/* An absolute expiry is not reached early. */
	int64_t target = now_ns(CLOCK_MONOTONIC) + 20000000;
	t = its(target, 0);
	CHECK_EQ(r_tfd_set(fd, TFD_ABS, &t, 0), 0);
	CHECK_EQ(read_wait(fd, &v, 8), 8);
	CHECK(now_ns(CLOCK_MONOTONIC) >= target);
	CHECK_EQ(v, 1);

	/* The count-setting ioctl. */
	v = 5;
	CHECK_EQ(r_ioctl(fd, TFD_SET_TICKS, &v), 0);
	CHECK_POLL(fd, POLLIN, POLLIN);
	CHECK_EQ(read_u64(fd), 5);
	put("fd_events: timerfd periodic counts, absolute times and set ticks\n");
	close(fd);

	/* An absolute real-time timer with cancel-on-set learns that the clock was set. */
	fd = (int)r_tfd_create(CLOCK_REALTIME, O_NONBLOCK);
	CHECK(fd >= 0);
	t = its(now_ns(CLOCK_REALTIME) + 100000000000L, 0);
	CHECK_EQ(r_tfd_set(fd, TFD_ABS | TFD_CANCEL, &t, 0), 0);
	/* A plain relative real-time timer beside it is not cancelled. */
	int pfd = (int)r_tfd_create(CLOCK_REALTIME, O_NONBLOCK);
	t = its(100000000000L, 0);
	CHECK_EQ(r_tfd_set(pfd, 0, &t, 0), 0);
	CHECK_POLL(fd, POLLIN, 0);
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	now.tv_sec += 1;
	CHECK_EQ(rr(clock_settime(CLOCK_REALTIME, &now)), 0);
	CHECK_POLL(fd, POLLIN, POLLIN);
	CHECK_EQ(r_read(fd, &v, 8), -ECANCELED);
	CHECK_EQ(r_read(fd, &v, 8), -EAGAIN);
	CHECK_POLL(pfd, POLLIN, 0);
	/* Set again: the count ioctl and the next arming report it too, once. */
	clock_gettime(CLOCK_REALTIME, &now);
	now.tv_sec -= 1;
	CHECK_EQ(rr(clock_settime(CLOCK_REALTIME, &now)), 0);
	v = 2;
	CHECK_EQ(r_ioctl(fd, TFD_SET_TICKS, &v), -ECANCELED);
	clock_gettime(CLOCK_REALTIME, &now);
	CHECK_EQ(rr(clock_settime(CLOCK_REALTIME, &now)), 0);
	t = its(now_ns(CLOCK_REALTIME) + 100000000000L, 0);
	CHECK_EQ(r_tfd_set(fd, TFD_ABS | TFD_CANCEL, &t, 0), -ECANCELED);
	CHECK_EQ(r_tfd_set(fd, TFD_ABS | TFD_CANCEL, &t, 0), 0);
	close(pfd);
	close(fd);
	put("fd_events: timerfd cancel on clock set\n");

	/* The alarm clocks: allowed with the wake-alarm capability, refused without it. */
	fd = (int)r_tfd_create(CLOCK_BOOTTIME_ALARM, 0);
	CHECK(fd >= 0);
	t = its(5000000, 0);
	CHECK_EQ(r_tfd_set(fd, 0, &t, 0), 0);
	CHECK_EQ(read_u64(fd), 1);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		if (r_tfd_create(CLOCK_REALTIME_ALARM, 0) != -EPERM)
			_exit(3);
		if (r_tfd_set(fd, 0, &t, 0) != -EPERM)
			_exit(4);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	close(fd);
	put("fd_events: timerfd alarm clocks\n");
}

/* ---- userfaultfd ---- */

struct uffd_msg_u {
	uint8_t event, r1;
	uint16_t r2;
	uint32_t r3;
	uint64_t flags, address, r4;
};
struct uffdio_api_u { uint64_t api, features, ioctls; };
struct uffdio_range_u { uint64_t start, len; };
struct uffdio_register_u { struct uffdio_range_u range; uint64_t mode, ioctls; };
struct uffdio_copy_u { uint64_t dst, src, len, mode; int64_t copy; };
struct uffdio_zeropage_u { struct uffdio_range_u range; uint64_t mode; int64_t zeropage; };
#define UFFDIO_API_C 0xc018aa3fUL
#define UFFDIO_REGISTER_C 0xc020aa00UL
#define UFFDIO_UNREGISTER_C 0x8010aa01UL
#define UFFDIO_WAKE_C 0x8010aa02UL
#define UFFDIO_COPY_C 0xc028aa03UL
#define UFFDIO_ZEROPAGE_C 0xc020aa04UL
#define PG 4096UL

static int uffd_open(int flags)
{
	int fd = (int)r_uffd(flags);
	CHECK(fd >= 0);
	struct uffdio_api_u api = { 0xAA, 0, 0 };
	CHECK_EQ(r_ioctl(fd, UFFDIO_API_C, &api), 0);
	return fd;
}

static long uffd_register(int fd, void *start, unsigned long len, uint64_t mode, uint64_t *ioctls)
{
	struct uffdio_register_u reg = { { (uint64_t)(uintptr_t)start, len }, mode, 0 };
	long r = r_ioctl(fd, UFFDIO_REGISTER_C, &reg);
	if (ioctls)
		*ioctls = reg.ioctls;
	return r;
}

struct toucher {
	volatile char *p;
	int write;
	char seen;
	volatile int done;
	volatile int tid;
};

/* Whether the toucher sleeps (state S in its stat line) within 5 s; /proc mounted. */
static int touch_asleep(struct toucher *t)
{
	char path[64], stat[512];
	for (int i = 0; i < 1000; i++) {
		if (t->tid) {
			snprintf(path, sizeof(path), "/proc/self/task/%d/stat", t->tid);
			if (read_file(path, stat, sizeof(stat)) > 0 && stat_field(stat, 3) == 'S')
				return 1;
		}
		sleep_ms(5);
	}
	return 0;
}

static void *touch_thread(void *arg)
{
	struct toucher *t = arg;
	t->tid = (int)syscall(SYS_gettid);
	if (t->write) {
		t->p[0] = 7;
		t->seen = t->p[0];
	} else {
		t->seen = t->p[0];
	}
	t->done = 1;
	return 0;
}

/* Reads the next fault message, waiting for it: it must be a page fault at addr. */
static struct uffd_msg_u next_fault(int fd, void *addr)
{
	struct uffd_msg_u m;
	memset(&m, 0xff, sizeof(m));
	CHECK_EQ(read_wait(fd, &m, sizeof(m)), 32);
	CHECK_EQ(m.event, 0x12);
	CHECK_EQ(m.r1 | m.r2 | m.r3, 0);
	CHECK_EQ(m.r4, 0);
	CHECK_EQ(m.address, (uintptr_t)addr);
	return m;
}

/* The userfaultfd lines of fd's fdinfo: the fault counts and the handshake's API, features and commands. */
static void check_uffd_fdinfo(int line, int fd, unsigned long pending, unsigned long total)
{
	char path[64] = "/proc/self/fdinfo/", text[512], want[128] = "pending:\t";
	fmt_num(path + strlen(path), (unsigned long)fd, 0);
	CHECK(read_file(path, text, sizeof(text)) > 0);
	strcat(fmt_num(want + strlen(want), pending, 0), "\ntotal:\t");
	strcat(fmt_num(want + strlen(want), total, 0), "\nAPI:\taa:0:800000000000001f\n");
	if (!strstr(text, want)) {
		say("FAIL line ", line, ": userfaultfd fdinfo");
		put(text);
		_exit(1);
	}
}
#define CHECK_UFFD_FDINFO(fd, pending, total) check_uffd_fdinfo(__LINE__, fd, pending, total)

static void uffd_part(void)
{
	/* The handshake: nothing before it, version checked, only once. */
	int fd = (int)r_uffd(O_CLOEXEC | O_NONBLOCK);
	CHECK(fd >= 0);
	char *area = mmap(0, 6 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	CHECK_EQ(uffd_register(fd, area, PG, 1, 0), -EINVAL);
	struct uffd_msg_u m;
	CHECK_EQ(r_read(fd, &m, sizeof(m)), -EINVAL);
	CHECK_POLL(fd, POLLERR, POLLERR);
	struct uffdio_api_u api = { 0xAB, 0, 5 };
	CHECK_EQ(r_ioctl(fd, UFFDIO_API_C, &api), -EINVAL);
	CHECK_EQ(api.api | api.features | api.ioctls, 0);
	api = (struct uffdio_api_u){ 0xAA, 0, 0 };
	CHECK_EQ(r_ioctl(fd, UFFDIO_API_C, &api), 0);
	CHECK_EQ(api.features, 0);
	CHECK_EQ(api.ioctls, 0x8000000000000003UL);
	CHECK_EQ(r_ioctl(fd, UFFDIO_API_C, &api), -EINVAL);
	put("fd_events: userfaultfd handshake\n");

	/* Registration: the pages of the range, twice is fine, another descriptor is refused. */
	uint64_t ioctls = 0;
	CHECK_EQ(uffd_register(fd, area + PG, 4 * PG, 1, &ioctls), 0);
	CHECK_EQ(ioctls, 0x1c);
	CHECK_EQ(uffd_register(fd, area + PG, 4 * PG, 1, &ioctls), 0);
	int other = uffd_open(O_NONBLOCK);
	CHECK_EQ(uffd_register(other, area + 2 * PG, PG, 1, 0), -EBUSY);
	close(other);
	/* The pages outside stay ordinary. */
	area[0] = 1;
	area[5 * PG] = 1;
	CHECK_EQ(r_read(fd, &m, sizeof(m)), -EAGAIN);
	CHECK_POLL(fd, POLLIN, 0);
	put("fd_events: userfaultfd register\n");

	/* A read fault in another thread arrives as a message; a copy resolves and wakes it. */
	struct toucher tt = { .p = area + PG + 123, .write = 0, .seen = 0, .done = 0 };
	pthread_t th;
	CHECK_EQ(pthread_create(&th, 0, touch_thread, &tt), 0);
	m = next_fault(fd, area + PG + 123);
	CHECK_EQ(m.flags, 0);
	CHECK_EQ(tt.done, 0);
	static char src[4096] __attribute__((aligned(4096)));
	memset(src, 'A', sizeof(src));
	struct uffdio_copy_u cp = { (uintptr_t)(area + PG), (uintptr_t)src, PG, 0, 0 };
	CHECK_EQ(r_ioctl(fd, UFFDIO_COPY_C, &cp), 0);
	CHECK_EQ(cp.copy, (long)PG);
	join_within(th, &tt.done);
	CHECK_EQ(tt.seen, 'A');
	/* A filled page is not filled twice. */
	CHECK_EQ(r_ioctl(fd, UFFDIO_COPY_C, &cp), -EEXIST);

	/* A write fault, resolved with the zero page; the write then goes through. */
	tt = (struct toucher){ .p = area + 2 * PG + 5, .write = 1, .seen = 0, .done = 0 };
	CHECK_EQ(pthread_create(&th, 0, touch_thread, &tt), 0);
	m = next_fault(fd, area + 2 * PG + 5);
	CHECK_EQ(m.flags & 1, 1);
	struct uffdio_zeropage_u zp = { { (uintptr_t)(area + 2 * PG), PG }, 0, 0 };
	CHECK_EQ(r_ioctl(fd, UFFDIO_ZEROPAGE_C, &zp), 0);
	CHECK_EQ(zp.zeropage, (long)PG);
	join_within(th, &tt.done);
	CHECK_EQ(tt.seen, 7);
	CHECK_EQ(area[2 * PG], 0);

	/*
	 * A copy that does not wake; the wake call does. The descriptor's
	 * fdinfo counts the fault as pending until its message is read, and in
	 * the total until it is woken.
	 */
	proc_mount();
	CHECK_UFFD_FDINFO(fd, 0, 0);
	tt = (struct toucher){ .p = area + 3 * PG, .write = 0, .seen = 0, .done = 0 };
	CHECK_EQ(pthread_create(&th, 0, touch_thread, &tt), 0);
	for (int i = 0; i < 1000 && !(poll_now(fd, POLLIN) & POLLIN); i++)
		sleep_ms(5);
	CHECK_UFFD_FDINFO(fd, 1, 1);
	next_fault(fd, area + 3 * PG);
	CHECK_UFFD_FDINFO(fd, 0, 1);
	/*
	 * The message is readable before the faulting thread goes to sleep; a
	 * page that arrives before it sleeps lets it go on unwoken. Wait for
	 * the sleep, which only a wake may end.
	 */
	CHECK(touch_asleep(&tt));
	cp = (struct uffdio_copy_u){ (uintptr_t)(area + 3 * PG), (uintptr_t)src, PG, 1, 0 };
	CHECK_EQ(r_ioctl(fd, UFFDIO_COPY_C, &cp), 0);
	sleep_ms(30);
	CHECK_EQ(tt.done, 0);
	CHECK_UFFD_FDINFO(fd, 0, 1);
	struct uffdio_range_u rg = { (uintptr_t)(area + 3 * PG), PG };
	CHECK_EQ(r_ioctl(fd, UFFDIO_WAKE_C, &rg), 0);
	join_within(th, &tt.done);
	CHECK_EQ(tt.seen, 'A');
	CHECK_UFFD_FDINFO(fd, 0, 0);
	proc_unmount();
	put("fd_events: userfaultfd faults resolved by copy and zero page\n");

	/* Unregistered pages fault normally again. */
	rg = (struct uffdio_range_u){ (uintptr_t)(area + 4 * PG), PG };
	CHECK_EQ(r_ioctl(fd, UFFDIO_UNREGISTER_C, &rg), 0);
	CHECK_EQ(area[4 * PG], 0);

	/* Closing wakes a blocked thread; its fault is then served as usual. */
	int bfd = uffd_open(0);
	char *b = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ(uffd_register(bfd, b, PG, 1, 0), 0);
	CHECK_POLL(bfd, POLLERR, POLLERR);
	tt = (struct toucher){ .p = b + 9, .write = 1, .seen = 0, .done = 0 };
	CHECK_EQ(pthread_create(&th, 0, touch_thread, &tt), 0);
	next_fault(bfd, b + 9);
	close(bfd);
	join_within(th, &tt.done);
	CHECK_EQ(tt.seen, 7);
	munmap(b, PG);
	munmap(area, 6 * PG);
	close(fd);
	put("fd_events: userfaultfd close wakes faults\n");
}

/* ---- the error table ---- */

static void errors_part(void)
{
	int efd = (int)r_eventfd2(0, 0);
	int tfd = (int)r_tfd_create(CLOCK_MONOTONIC, 0);
	sigset_t s = set_of(SIGUSR1, 0);
	int sfd = (int)r_signalfd4(-1, &s, 8, 0);
	int ufd = uffd_open(0);
	CHECK(efd >= 0 && tfd >= 0 && sfd >= 0);
	char *area = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int mfd = (int)rr(syscall(SYS_memfd_create, "uffd", 0));
	CHECK(mfd >= 0);
	CHECK_EQ(rr(ftruncate(mfd, PG)), 0);
	char *fmap = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	CHECK(fmap != MAP_FAILED);
	CHECK_EQ(uffd_register(ufd, area, PG, 1, 0), 0);

	char buf[128];
	struct itimerspec good = its(1000000, 0), bad_ns = its(0, 0), neg = its(0, 0), cur;
	bad_ns.it_value.tv_nsec = 1000000000;
	neg.it_interval.tv_sec = -1;
	uint64_t zero = 0;
	struct uffdio_register_u reg_wp = { { (uintptr_t)area, PG }, 2, 0 };
	struct uffdio_register_u reg_none = { { (uintptr_t)area, PG }, 0, 0 };
	struct uffdio_register_u reg_unal = { { (uintptr_t)area + 1, PG }, 1, 0 };
	struct uffdio_register_u reg_empty = { { (uintptr_t)area, 0 }, 1, 0 };
	struct uffdio_register_u reg_file = { { (uintptr_t)fmap, PG }, 1, 0 };
	struct uffdio_register_u reg_high = { { 0x800000000000UL, PG }, 1, 0 };
	struct uffdio_copy_u cp_mode = { (uintptr_t)area, (uintptr_t)buf, PG, 2, 0 };
	struct uffdio_copy_u cp_wrap = { (uintptr_t)area, ~0UL - 100, PG, 0, 0 };
	struct uffdio_range_u wk_unal = { (uintptr_t)area, 100 };

	static const char *const names[] = {
		"eventfd2 bad flags", "eventfd read of 4 bytes", "eventfd write of 4 bytes",
		"signalfd4 flags 1", "signalfd4 set size 4", "signalfd4 on an eventfd", "signalfd4 bad fd",
		"signalfd read of 100 bytes", "signalfd4 unreadable set",
		"timerfd_create bad clock", "timerfd_create bad flags", "timerfd_settime bad flags",
		"timerfd_settime nanoseconds", "timerfd_settime negative", "timerfd_settime on an eventfd",
		"timerfd_settime bad fd", "timerfd_gettime on a signalfd", "timerfd read of 4 bytes",
		"timerfd ioctl count 0", "timerfd ioctl other", "timerfd_settime unreadable",
		"userfaultfd bad flags", "uffd register write-protect", "uffd register mode 0",
		"uffd register unaligned", "uffd register empty", "uffd register file mapping",
		"uffd register beyond the top", "uffd copy mode", "uffd copy source wraps",
		"uffd wake unaligned", "uffd read of 16 bytes", "uffd unknown ioctl", "uffd api again",
		"uffd register unreadable",
	};
	long got[] = {
		r_eventfd2(0, 2),
		r_read(efd, buf, 4),
		r_write(efd, buf, 4),
		r_signalfd4(-1, &s, 8, 1),
		r_signalfd4(-1, &s, 4, 0),
		r_signalfd4(efd, &s, 8, 0),
		r_signalfd4(999, &s, 8, 0),
		r_read(sfd, buf, 100),
		r_signalfd4(-1, (sigset_t *)8, 8, 0),
		r_tfd_create(2, 0),
		r_tfd_create(CLOCK_MONOTONIC, 1),
		r_tfd_set(tfd, 4, &good, 0),
		r_tfd_set(tfd, 0, &bad_ns, 0),
		r_tfd_set(tfd, 0, &neg, 0),
		r_tfd_set(efd, 0, &good, 0),
		r_tfd_set(999, 0, &good, 0),
		r_tfd_get(sfd, &cur),
		r_read(tfd, buf, 4),
		r_ioctl(tfd, TFD_SET_TICKS, &zero),
		r_ioctl(tfd, 0x5401, &zero),
		r_tfd_set(tfd, 0, (struct itimerspec *)8, 0),
		r_uffd(1),
		r_ioctl(ufd, UFFDIO_REGISTER_C, &reg_wp),
		r_ioctl(ufd, UFFDIO_REGISTER_C, &reg_none),
		r_ioctl(ufd, UFFDIO_REGISTER_C, &reg_unal),
		r_ioctl(ufd, UFFDIO_REGISTER_C, &reg_empty),
		r_ioctl(ufd, UFFDIO_REGISTER_C, &reg_file),
		r_ioctl(ufd, UFFDIO_REGISTER_C, &reg_high),
		r_ioctl(ufd, UFFDIO_COPY_C, &cp_mode),
		r_ioctl(ufd, UFFDIO_COPY_C, &cp_wrap),
		r_ioctl(ufd, UFFDIO_WAKE_C, &wk_unal),
		r_read(ufd, buf, 16),
		r_ioctl(ufd, 0xc008aa07UL, buf),
		r_ioctl(ufd, UFFDIO_API_C, buf),
		r_ioctl(ufd, UFFDIO_REGISTER_C, (void *)8),
	};
	static const long want[] = {
		-EINVAL, -EINVAL, -EINVAL,
		-EINVAL, -EINVAL, -EINVAL, -EBADF,
		-EINVAL, -EINVAL,
		-EINVAL, -EINVAL, -EINVAL,
		-EINVAL, -EINVAL, -EINVAL,
		-EBADF, -EINVAL, -EINVAL,
		-EINVAL, -ENOTTY, -EFAULT,
		-EINVAL, -EINVAL, -EINVAL,
		-EINVAL, -EINVAL, -EINVAL,
		-EINVAL, -EINVAL, -EINVAL,
		-EINVAL, -EINVAL, -EINVAL, -EINVAL,
		-EFAULT,
	};
	_Static_assert(sizeof(names) / sizeof(names[0]) == sizeof(want) / sizeof(want[0]), "table");
	_Static_assert(sizeof(got) / sizeof(got[0]) == sizeof(want) / sizeof(want[0]), "table");
	int failed = 0;
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		if (got[i] != want[i]) {
			say("FAIL case ", i, "");
			put(names[i]);
			put("\n");
			say("  got ", got[i], "");
			say("  want ", want[i], "");
			failed = 1;
		}
	}
	CHECK_EQ(failed, 0);
	munmap(fmap, PG);
	munmap(area, 2 * PG);
	close(mfd);
	close(ufd);
	close(sfd);
	close(tfd);
	close(efd);
	put("fd_events: error table\n");
}

/* ---- the 32-bit entry points ---- */

static void compat_part(void)
{
	sigset_t blocked = set_of(SIGUSR1, 0);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &blocked, 0), 0);

	/* eventfd2: the same counter. */
	long efd = SYS32_2(328, 3, O_NONBLOCK);
	CHECK(efd >= 0);
	CHECK_EQ(read_u64((int)efd), 3);
	CHECK_EQ(SYS32_2(328, 0, 2), -EINVAL);
	close((int)efd);

	/* signalfd4: a set of two 32-bit words; an unreadable one is a fault here, not -EINVAL. */
	uint32_t *set32 = low32_alloc(4096);
	set32[0] = 1u << (SIGUSR1 - 1);
	long sfd = SYS32_4(327, -1, set32, 8, O_NONBLOCK);
	CHECK(sfd >= 0);
	CHECK_EQ(kill(getpid(), SIGUSR1), 0);
	struct sfd_info in;
	CHECK_EQ(r_read((int)sfd, &in, sizeof(in)), 128);
	CHECK_EQ(in.ssi_signo, SIGUSR1);
	CHECK_EQ(SYS32_4(327, -1, 8, 8, 0), -EFAULT);
	CHECK_EQ(SYS32_4(327, -1, set32, 4, 0), -EINVAL);
	CHECK_EQ(SYS32_4(327, -1, set32, 8, 1), -EINVAL);
	CHECK_EQ(SYS32_3(321, sfd, set32, 8), sfd);
	close((int)sfd);

	/* timerfd: the 32-bit itimerspec in and out. */
	long tfd = SYS32_2(322, CLOCK_MONOTONIC, 0);
	CHECK(tfd >= 0);
	int32_t *its32 = (int32_t *)(set32 + 16); /* {interval {s, ns}, value {s, ns}} */
	int32_t *old32 = its32 + 8;
	its32[0] = 0;
	its32[1] = 0;
	its32[2] = 100;
	its32[3] = 0;
	CHECK_EQ(SYS32_4(325, tfd, 0, its32, old32), 0);
	CHECK_EQ(old32[2] | old32[3], 0);
	CHECK_EQ(SYS32_2(326, tfd, old32), 0);
	CHECK(old32[2] >= 90 && old32[2] < 100);
	CHECK(old32[3] >= 0 && old32[3] < 1000000000);
	its32[3] = 1000000000;
	CHECK_EQ(SYS32_4(325, tfd, 0, its32, 0), -EINVAL);
	CHECK_EQ(SYS32_4(325, tfd, 0, 8, 0), -EFAULT);
	/* The count-setting ioctl: its 64-bit count has one layout in both modes. */
	uint64_t *ticks32 = (uint64_t *)(old32 + 8);
	*ticks32 = 4;
	CHECK_EQ(SYS32_3(54, tfd, TFD_SET_TICKS, ticks32), 0);
	CHECK_EQ(read_u64((int)tfd), 4);
	*ticks32 = 0;
	CHECK_EQ(SYS32_3(54, tfd, TFD_SET_TICKS, ticks32), -EINVAL);
	CHECK_EQ(SYS32_3(54, tfd, 0x5401, ticks32), -ENOTTY);
	close((int)tfd);

	/* userfaultfd. */
	CHECK_EQ(SYS32_1(374, 1), -EINVAL);
	long ufd = SYS32_1(374, O_NONBLOCK);
	CHECK(ufd >= 0);
	close((int)ufd);
	put("fd_events: 32-bit entry points\n");
}

int main(int argc, char **argv)
{
	const char *part = argc > 1 ? argv[1] : "";
	if (!strcmp(part, "eventfd"))
		eventfd_part();
	else if (!strcmp(part, "signalfd"))
		signalfd_part();
	else if (!strcmp(part, "timerfd"))
		timerfd_part();
	else if (!strcmp(part, "uffd"))
		uffd_part();
	else if (!strcmp(part, "errors"))
		errors_part();
	else if (!strcmp(part, "compat"))
		compat_part();
	else
		CHECK(!"an argument: eventfd, signalfd, timerfd, uffd, errors or compat");
	return 0;
}
