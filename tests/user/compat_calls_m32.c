/*
 * A 32-bit i386 program linked with the C library (gcc -m32 -static): its
 * start-up sets up thread-local storage through set_thread_area, fork and
 * threads go through the i386 clone, and the calls below are made with
 * "int $0x80" by number, on the 32-bit records, so each line shows one
 * entry of the i386 table at work. Only C-library headers that stay inside
 * the C library are included; the records are spelled out here.
 */
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
	NR_LCHOWN16 = 16,
	NR_SIGPENDING = 73,
	NR_FCHOWN16 = 95,
	NR_SETITIMER = 104,
	NR_GETITIMER = 105,
	NR_BDFLUSH = 134,
	NR_RT_SIGTIMEDWAIT = 177,
	NR_CHOWN16 = 182,
	NR_GET_THREAD_AREA = 244,
	NR_TIMER_CREATE = 259,
	NR_TIMER_SETTIME = 260,
	NR_TIMER_GETTIME = 261,
	NR_TIMER_DELETE = 263,
	NR_CLOCK_SETTIME = 264,
	NR_CLOCK_GETTIME = 265,
	NR_CLOCK_GETRES = 266,
	NR_CLOCK_NANOSLEEP = 267,
	NR_MOVE_PAGES = 317,
	NR_CLOCK_ADJTIME = 343,
	NR_SOCKETPAIR = 360,
	NR_IOCTL = 54,
	NR_GETSOCKOPT = 365,
	NR_SETSOCKOPT = 366,
	NR_SENDMSG = 370,
	NR_RECVMSG = 372,
};

/* The 32-bit message header and control record: 12-byte headers, 4-byte alignment. */
struct iovec32 {
	uint32_t base, len;
};
struct msghdr32 {
	uint32_t name;
	int32_t namelen;
	uint32_t iov, iovlen, control, controllen;
	uint32_t flags;
};
struct cmsghdr32 {
	uint32_t len;
	int32_t level, type;
};
enum { SOL_SOCKET_ = 1, SCM_RIGHTS_ = 1, SCM_CREDENTIALS_ = 2, SO_PASSCRED_ = 16, SO_RCVTIMEO_ = 20,
       AF_UNIX_ = 1, SOCK_DGRAM_ = 2, MSG_CTRUNC_ = 8, MSG_DONTWAIT_ = 0x40 };

enum { E_PERM = 1, E_INTR = 4, E_AGAIN = 11, E_FAULT = 14, E_INVAL = 22, E_OPNOTSUPP = 95 };

struct ts32 {
	int32_t sec, nsec;
};
struct tv32 {
	int32_t sec, usec;
};
struct itimerval32 {
	struct tv32 interval, value;
};
struct itimerspec32 {
	struct ts32 interval, value;
};
struct sigevent32 {
	int32_t value, signo, notify, tid;
	int32_t pad[12];
};
struct siginfo32 {
	int32_t signo, errno_, code;
	int32_t f[29]; /* for a timer: id, overrun, value */
};
struct user_desc32 {
	uint32_t entry_number, base_addr, limit;
	uint32_t flags; /* seg_32bit, contents (2), read_exec_only, limit_in_pages, ... */
};
struct timex32 {
	uint32_t modes;
	int32_t offset, freq, maxerror, esterror, status, constant, precision, tolerance;
	struct tv32 time;
	int32_t tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
	int32_t reserved[11];
};
_Static_assert(sizeof(struct timex32) == 128, "timex layout");
_Static_assert(sizeof(struct siginfo32) == 128, "siginfo layout");

#include "compat_sc_i386.h"

#define CHECK_PREFIX "compat32"
#include "libc_checks.h"

static int64_t ns_of(struct ts32 t) { return (int64_t)t.sec * 1000000000 + t.nsec; }

static int64_t now_ns(int clock)
{
	struct ts32 t;
	CHECK_EQ(compat_sc(NR_CLOCK_GETTIME, clock, (long)&t, 0, 0, 0, 0), 0);
	return ns_of(t);
}

/* ------------------------------------------------------------ clone: fork and threads, TLS */

static __thread int tls_value = 5;

static void *thread_main(void *arg)
{
	(void)arg;
	tls_value = 2;
	return &tls_value;
}

static void processes_and_threads(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(7);
	int status = -1;
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	out("compat32: fork: child exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

	pthread_t th;
	void *res = NULL;
	tls_value = 1;
	CHECK_EQ(pthread_create(&th, NULL, thread_main, NULL), 0);
	CHECK_EQ(pthread_join(th, &res), 0);
	out("compat32: thread: tls main %d, thread %d, %s\n", tls_value, res ? *(int *)res : -1,
	    res && res != (void *)&tls_value ? "own copies" : "shared copy");

	/* The thread pointer's descriptor, as %gs selects it: its base is the thread pointer (%gs:0). */
	unsigned int gs, self;
	__asm__("movl %%gs, %0" : "=r"(gs));
	__asm__("movl %%gs:0, %0" : "=r"(self));
	struct user_desc32 ud = { .entry_number = gs >> 3 };
	CHECK_EQ(compat_sc(NR_GET_THREAD_AREA, (long)&ud, 0, 0, 0, 0, 0), 0);
	out("compat32: get_thread_area: entry %u, base %s, limit %#x, flags %#x\n", ud.entry_number,
	    ud.base_addr == self ? "the thread pointer" : "elsewhere", ud.limit, ud.flags);
	ud.entry_number = 11;
	CHECK_EQ(compat_sc(NR_GET_THREAD_AREA, (long)&ud, 0, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_GET_THREAD_AREA, 4, 0, 0, 0, 0, 0), -E_FAULT);
}

/* ------------------------------------------------------------ signals: pending and awaited */

static void pending_and_awaited(void)
{
	sigset_t block;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigaddset(&block, SIGUSR2);
	sigprocmask(SIG_BLOCK, &block, NULL);
	raise(SIGUSR1);

	uint32_t word = 0;
	CHECK_EQ(compat_sc(NR_SIGPENDING, (long)&word, 0, 0, 0, 0, 0), 0);
	out("compat32: sigpending %#x\n", word);
	CHECK_EQ(compat_sc(NR_SIGPENDING, 4, 0, 0, 0, 0, 0), -E_FAULT);

	uint32_t set[2] = { 1u << (SIGUSR1 - 1), 0 };
	struct siginfo32 info;
	struct ts32 zero = { 0, 0 };
	memset(&info, 0xff, sizeof(info));
	long sig = compat_sc(NR_RT_SIGTIMEDWAIT, (long)set, (long)&info, (long)&zero, 8, 0, 0);
	out("compat32: rt_sigtimedwait %ld, si_signo %d, si_code %d, sender %s\n", sig, info.signo, info.code,
	    info.f[0] == getpid() ? "this process" : "elsewhere");
	struct ts32 short_wait = { 0, 10 * 1000 * 1000 };
	int64_t t0 = now_ns(1);
	long r = compat_sc(NR_RT_SIGTIMEDWAIT, (long)set, (long)&info, (long)&short_wait, 8, 0, 0);
	out("compat32: rt_sigtimedwait on nothing: %ld after %s\n", r,
	    now_ns(1) - t0 >= 10 * 1000 * 1000 ? "the full 10 ms" : "less than 10 ms");
	CHECK_EQ(compat_sc(NR_RT_SIGTIMEDWAIT, (long)set, 0, (long)&zero, 4, 0, 0), -E_INVAL);
	struct ts32 bad = { 0, 1000000000 };
	CHECK_EQ(compat_sc(NR_RT_SIGTIMEDWAIT, (long)set, 0, (long)&bad, 8, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_RT_SIGTIMEDWAIT, (long)set, 0, 4, 8, 0, 0), -E_FAULT);
}

/* ------------------------------------------------------------ interval timers */

static volatile sig_atomic_t alarms;

static void on_alarm(int sig)
{
	(void)sig;
	alarms++;
}

static void interval_timers(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, NULL);

	/* Ten seconds first (read back, then replaced: a stalled host cannot let it run out), then 50 ms. */
	struct itimerval32 in = { { 0, 0 }, { 10, 0 } }, old, now;
	memset(&old, 0xff, sizeof(old));
	CHECK_EQ(compat_sc(NR_SETITIMER, 0, (long)&in, (long)&old, 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_GETITIMER, 0, (long)&now, 0, 0, 0, 0), 0);
	int64_t left = (int64_t)now.value.sec * 1000000 + now.value.usec;
	out("compat32: setitimer: old value %d s %d us; getitimer: interval %d s %d us, %s\n", old.value.sec,
	    old.value.usec, now.interval.sec, now.interval.usec,
	    left > 0 && left <= 10000000 && now.value.usec < 1000000 ? "at most 10 s left" : "wrong");
	in.value.sec = 0;
	in.value.usec = 50000;
	CHECK_EQ(compat_sc(NR_SETITIMER, 0, (long)&in, (long)&old, 0, 0, 0), 0);
	left = (int64_t)old.value.sec * 1000000 + old.value.usec;
	CHECK(left > 0 && left <= 10000000);
	while (!alarms)
		pause();
	/*
	 * The expiry that sent the signal may still be returning on another
	 * processor: until it has, the timer reads as due but active (1 us).
	 */
	for (int i = 0; i < 10000; i++) {
		CHECK_EQ(compat_sc(NR_GETITIMER, 0, (long)&now, 0, 0, 0, 0), 0);
		if (now.value.sec || now.value.usec != 1)
			break;
		sched_yield();
	}
	out("compat32: setitimer: SIGALRM delivered %d time(s), timer now %d s %d us\n", (int)alarms, now.value.sec,
	    now.value.usec);

	struct itimerval32 bad = { { 0, 0 }, { 0, 1000000 } };
	CHECK_EQ(compat_sc(NR_SETITIMER, 0, (long)&bad, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_SETITIMER, 0, 4, 0, 0, 0, 0), -E_FAULT);
	CHECK_EQ(compat_sc(NR_GETITIMER, 0, 4, 0, 0, 0, 0), -E_FAULT);
	CHECK_EQ(compat_sc(NR_GETITIMER, 7, (long)&now, 0, 0, 0, 0), -E_INVAL);
	/* A NULL new value disarms. */
	CHECK_EQ(compat_sc(NR_SETITIMER, 0, 0, (long)&old, 0, 0, 0), 0);
}

/* ------------------------------------------------------------ POSIX timers */

static void posix_timers(void)
{
	struct sigevent32 ev = { .value = 42, .signo = SIGUSR2, .notify = 0 /* SIGEV_SIGNAL */ };
	int id = -1;
	CHECK_EQ(compat_sc(NR_TIMER_CREATE, 1 /* CLOCK_MONOTONIC */, (long)&ev, (long)&id, 0, 0, 0), 0);

	/* As with the interval timer: ten seconds read back, then 20 ms. */
	struct itimerspec32 set = { { 0, 0 }, { 10, 0 } }, old, cur;
	memset(&old, 0xff, sizeof(old));
	CHECK_EQ(compat_sc(NR_TIMER_SETTIME, id, 0, (long)&set, (long)&old, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_TIMER_GETTIME, id, (long)&cur, 0, 0, 0, 0), 0);
	out("compat32: timer_settime: old %d s %d ns; timer_gettime: interval %d s %d ns, %s\n", old.value.sec,
	    old.value.nsec, cur.interval.sec, cur.interval.nsec,
	    ns_of(cur.value) > 0 && ns_of(cur.value) <= 10000000000LL && cur.value.nsec < 1000000000 ?
		    "at most 10 s left" :
		    "wrong");
	set.value.sec = 0;
	set.value.nsec = 20 * 1000 * 1000;
	CHECK_EQ(compat_sc(NR_TIMER_SETTIME, id, 0, (long)&set, (long)&old, 0, 0), 0);
	CHECK(ns_of(old.value) > 0 && ns_of(old.value) <= 10000000000LL);

	uint32_t wait[2] = { 1u << (SIGUSR2 - 1), 0 };
	struct siginfo32 info;
	memset(&info, 0, sizeof(info));
	struct ts32 limit = { 2, 0 };
	long sig = compat_sc(NR_RT_SIGTIMEDWAIT, (long)wait, (long)&info, (long)&limit, 8, 0, 0);
	out("compat32: timer expired: signal %ld, si_code %d, timer %s, value %d\n", sig, info.code,
	    info.f[0] == id ? "this one" : "another", info.f[2]);

	CHECK_EQ(compat_sc(NR_TIMER_SETTIME, id, 0, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_TIMER_SETTIME, id, 0, 4, 0, 0, 0), -E_FAULT);
	CHECK_EQ(compat_sc(NR_TIMER_GETTIME, id, 4, 0, 0, 0, 0), -E_FAULT);
	CHECK_EQ(compat_sc(NR_TIMER_DELETE, id, 0, 0, 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_TIMER_GETTIME, id, (long)&cur, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_TIMER_CREATE, 1, 4, (long)&id, 0, 0, 0), -E_FAULT);
	/* Without a request: SIGALRM, the timer's id as value. */
	CHECK_EQ(compat_sc(NR_TIMER_CREATE, 1, 0, (long)&id, 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_TIMER_DELETE, id, 0, 0, 0, 0, 0), 0);
}

/* ------------------------------------------------------------ clocks */

static volatile sig_atomic_t info_signo, info_code;

static void on_alarm_info(int sig, siginfo_t *info, void *uc)
{
	(void)sig;
	(void)uc;
	info_signo = info->si_signo;
	info_code = info->si_code;
}

static void clocks(void)
{
	struct ts32 rt, res;
	/*
	 * time() reads the seconds of the last tick, which may trail the
	 * exact clock by up to a tick: bracket the read with two of them,
	 * so that neither a second boundary nor a stall between the calls
	 * can move the verdict.
	 */
	time_t before = time(NULL);
	CHECK_EQ(compat_sc(NR_CLOCK_GETTIME, 0, (long)&rt, 0, 0, 0, 0), 0);
	time_t after = time(NULL);
	out("compat32: clock_gettime: realtime %s time(), nanoseconds %s\n",
	    before <= rt.sec && rt.sec <= after + 1 ? "agrees with" : "differs from",
	    rt.nsec >= 0 && rt.nsec < 1000000000 ? "in range" : "out of range");
	int64_t a = now_ns(1), b = now_ns(1);
	CHECK(b >= a);
	CHECK_EQ(compat_sc(NR_CLOCK_GETTIME, 100, (long)&rt, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_CLOCK_GETTIME, 0, 4, 0, 0, 0, 0), -E_FAULT);

	memset(&res, 0xff, sizeof(res));
	CHECK_EQ(compat_sc(NR_CLOCK_GETRES, 1, (long)&res, 0, 0, 0, 0), 0);
	out("compat32: clock_getres: monotonic %d s %d ns\n", res.sec, res.nsec);
	CHECK_EQ(compat_sc(NR_CLOCK_GETRES, 1, 0, 0, 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_CLOCK_GETRES, 100, (long)&res, 0, 0, 0, 0), -E_INVAL);

	/* A relative sleep lasts; one cut short by a signal reports what was left. */
	struct ts32 req = { 0, 10 * 1000 * 1000 }, rem = { -1, -1 };
	a = now_ns(1);
	CHECK_EQ(compat_sc(NR_CLOCK_NANOSLEEP, 1, 0, (long)&req, (long)&rem, 0, 0), 0);
	out("compat32: clock_nanosleep: %s\n", now_ns(1) - a >= 10 * 1000 * 1000 ? "slept 10 ms" : "woke early");
	/* This time the handler takes a siginfo: the other frame, returning through its own vDSO entry. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_alarm_info;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGALRM, &sa, NULL);
	struct itimerval32 alarm20 = { { 0, 0 }, { 0, 20000 } };
	CHECK_EQ(compat_sc(NR_SETITIMER, 0, (long)&alarm20, 0, 0, 0, 0), 0);
	req.sec = 10;
	req.nsec = 0;
	long r = compat_sc(NR_CLOCK_NANOSLEEP, 1, 0, (long)&req, (long)&rem, 0, 0);
	out("compat32: clock_nanosleep cut short: %ld, %s; siginfo handler saw signal %d, code %#x\n", r,
	    ns_of(rem) > 0 && ns_of(rem) < 10000000000LL && rem.nsec >= 0 && rem.nsec < 1000000000 ?
		    "remaining time written" :
		    "remaining time wrong",
	    (int)info_signo, (unsigned int)info_code);
	struct ts32 bad = { 0, 1000000000 };
	CHECK_EQ(compat_sc(NR_CLOCK_NANOSLEEP, 1, 0, (long)&bad, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_CLOCK_NANOSLEEP, 1, 0, 4, 0, 0, 0), -E_FAULT);

	/* Setting: the monotonic clock cannot be set, nanoseconds must be in range; root sets the wall clock. */
	CHECK_EQ(compat_sc(NR_CLOCK_GETTIME, 0, (long)&rt, 0, 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_CLOCK_SETTIME, 1, (long)&rt, 0, 0, 0, 0), -E_INVAL);
	bad.sec = rt.sec;
	CHECK_EQ(compat_sc(NR_CLOCK_SETTIME, 0, (long)&bad, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_CLOCK_SETTIME, 0, 4, 0, 0, 0, 0), -E_FAULT);
	if (geteuid() == 0)
		out("compat32: clock_settime as root: %ld\n", compat_sc(NR_CLOCK_SETTIME, 0, (long)&rt, 0, 0, 0, 0));

	/* Reading the wall clock's adjustment: every field written, tai too, the reserved words left alone. */
	struct timex32 tx;
	memset(&tx, 0x55, sizeof(tx));
	tx.modes = 0;
	r = compat_sc(NR_CLOCK_ADJTIME, 0, (long)&tx, 0, 0, 0, 0);
	int reserved_kept = 1;
	for (int i = 0; i < 11; i++)
		reserved_kept &= tx.reserved[i] == 0x55555555;
	out("compat32: clock_adjtime: state %ld, tick %d us, tai %d, time %s, reserved words %s\n", r, tx.tick,
	    tx.tai, tx.time.sec >= rt.sec && tx.time.sec - rt.sec <= 60 ? "now" : "wrong",
	    reserved_kept ? "kept" : "overwritten");
	CHECK_EQ(compat_sc(NR_CLOCK_ADJTIME, 1, (long)&tx, 0, 0, 0, 0), -E_OPNOTSUPP);
	CHECK_EQ(compat_sc(NR_CLOCK_ADJTIME, 0, 4, 0, 0, 0, 0), -E_FAULT);
}

/* ------------------------------------------------------------ memory placement */

static void placement(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char *mem = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(mem != MAP_FAILED);
	mem[0] = 1;
	munmap(mem + page, page);
	/* Pointers as a 32-bit program hands them over: 32-bit words. */
	uint32_t pages[2] = { (uint32_t)(uintptr_t)mem, (uint32_t)(uintptr_t)(mem + page) };
	int status[2] = { 99, 99 };
	CHECK_EQ(compat_sc(NR_MOVE_PAGES, 0, 2, (long)pages, 0, (long)status, 0), 0);
	out("compat32: move_pages: status %d %d\n", status[0], status[1]);
	CHECK_EQ(compat_sc(NR_MOVE_PAGES, 0, 2, (long)pages, 0, (long)status, 0x10), -E_INVAL);
	CHECK_EQ(compat_sc(NR_MOVE_PAGES, 0, 2, 4, 0, (long)status, 0), -E_FAULT);
	munmap(mem, page);
}

/* ------------------------------------------------------------ 16-bit owners, bdflush */

static void old_calls(void)
{
	static const char file[] = "/compat32_owner", link[] = "/compat32_owner_link";
	int fd = open(file, O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(symlink(file, link), 0);
	/* 0xffff leaves an id as it is. */
	CHECK_EQ(compat_sc(NR_FCHOWN16, fd, 1000, 0xffff, 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_CHOWN16, (long)link, 0xffff, 2000, 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_LCHOWN16, (long)link, 300, 400, 0, 0, 0), 0);
	struct stat f, l;
	CHECK_EQ(fstat(fd, &f), 0);
	CHECK_EQ(lstat(link, &l), 0);
	out("compat32: chown16: file %u:%u, link %u:%u\n", (unsigned int)f.st_uid, (unsigned int)f.st_gid,
	    (unsigned int)l.st_uid, (unsigned int)l.st_gid);
	CHECK_EQ(compat_sc(NR_CHOWN16, (long)"/compat32_no_such_file", 1, 1, 0, 0, 0), -2);
	close(fd);
	unlink(link);
	unlink(file);

	long r = compat_sc(NR_BDFLUSH, 2, 0, 0, 0, 0, 0);
	pid_t pid = fork();
	if (pid == 0) {
		compat_sc(NR_BDFLUSH, 1, 0, 0, 0, 0, 0);
		_exit(3);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	out("compat32: bdflush: %ld; function 1 ends the caller with status %d\n", r,
	    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	if (geteuid() == 0) {
		/* Without the administrator's capability (an ordinary user): refused. */
		pid = fork();
		if (pid == 0)
			_exit(setuid(1000) == 0 && compat_sc(NR_BDFLUSH, 2, 0, 0, 0, 0, 0) == -E_PERM ? 0 : 1);
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK_EQ(status, 0);
	}
}

/* ------------------------------------------------------------ sockets: 32-bit control records and timeouts */

/* One byte with n copies of fd; the received record's descriptors land in got (room: ctl bytes). */
static long pass_fds(int tx, int rx, int fd, int n, unsigned int room, int *got, int *nrecv, uint32_t *flags,
		     uint32_t *reclen)
{
	uint32_t ctl[64];
	char c = 'p';
	struct iovec32 iov = { (uint32_t)(uintptr_t)&c, 1 };
	struct msghdr32 mh = { 0, 0, (uint32_t)(uintptr_t)&iov, 1, (uint32_t)(uintptr_t)ctl, 0, 0 };
	struct cmsghdr32 *cm = (struct cmsghdr32 *)ctl;

	memset(ctl, 0, sizeof(ctl));
	cm->len = sizeof(*cm) + 4 * (uint32_t)n;
	cm->level = SOL_SOCKET_;
	cm->type = SCM_RIGHTS_;
	for (int i = 0; i < n; i++)
		((int32_t *)(cm + 1))[i] = fd;
	mh.controllen = (sizeof(*cm) + 4 * (uint32_t)n + 3) & ~3u;
	long r = compat_sc(NR_SENDMSG, tx, (long)&mh, 0, 0, 0, 0);
	if (r < 0)
		return r;
	memset(ctl, 0, sizeof(ctl));
	mh.controllen = room;
	mh.flags = 0;
	r = compat_sc(NR_RECVMSG, rx, (long)&mh, MSG_DONTWAIT_, 0, 0, 0);
	if (r < 0)
		return r;
	*flags = mh.flags;
	*reclen = mh.controllen >= sizeof(*cm) ? cm->len : 0;
	*nrecv = mh.controllen >= sizeof(*cm) ? (int)((cm->len - sizeof(*cm)) / 4) : 0;
	for (int i = 0; i < *nrecv; i++)
		got[i] = ((int32_t *)(cm + 1))[i];
	return r;
}

/* A batch entry of a 32-bit caller: the header, then the bytes moved; entries 32 bytes apart. */
struct mmsghdr32 {
	struct msghdr32 hdr;
	uint32_t len;
};
_Static_assert(sizeof(struct mmsghdr32) == 32, "mmsghdr layout");

/*
 * sendmmsg and recvmmsg of a 32-bit caller, by their own numbers and
 * through socketcall: each message's byte count lands at offset 28 of its
 * 32-byte entry, an entry past the count stays as it was, and recvmmsg's
 * 32-bit timeout comes back as the time left, in its 8 bytes.
 */
static void batches(int tx, int rx)
{
	enum { NR_RECVMMSG = 337, NR_SENDMMSG = 345, NR_SOCKETCALL = 102, SYS_RECVMMSG_ = 19, SYS_SENDMMSG_ = 20 };
	static const char sent[2][4] = { "a", "bcd" };

	for (int via_socketcall = 0; via_socketcall < 2; via_socketcall++) {
		struct iovec32 iov[2] = { { (uint32_t)(uintptr_t)sent[0], 1 }, { (uint32_t)(uintptr_t)sent[1], 3 } };
		struct mmsghdr32 mm[3];
		unsigned char untouched[sizeof(mm[2])];

		memset(mm, 0, sizeof(mm));
		memset(&mm[2], 0xa5, sizeof(mm[2]));
		memcpy(untouched, &mm[2], sizeof(untouched));
		for (int i = 0; i < 2; i++) {
			mm[i].hdr.iov = (uint32_t)(uintptr_t)&iov[i];
			mm[i].hdr.iovlen = 1;
			mm[i].len = 0xdeadbeef;
		}
		uint32_t sargs[4] = { (uint32_t)tx, (uint32_t)(uintptr_t)mm, 2, 0 };
		long r = via_socketcall ? compat_sc(NR_SOCKETCALL, SYS_SENDMMSG_, (long)sargs, 0, 0, 0, 0)
					: compat_sc(NR_SENDMMSG, tx, (long)mm, 2, 0, 0, 0);
		CHECK_EQ(r, 2);
		CHECK_EQ(mm[0].len, 1);
		CHECK_EQ(mm[1].len, 3);
		CHECK(!memcmp(&mm[2], untouched, sizeof(untouched)));

		char got[2][8];
		struct iovec32 riov[2] = { { (uint32_t)(uintptr_t)got[0], 8 }, { (uint32_t)(uintptr_t)got[1], 8 } };
		struct {
			struct ts32 ts;
			uint32_t guard;
		} to = { { 5, 0 }, 0x5a5a5a5a };

		memset(got, 0, sizeof(got));
		memset(mm, 0, sizeof(mm));
		memset(&mm[2], 0xa5, sizeof(mm[2]));
		for (int i = 0; i < 2; i++) {
			mm[i].hdr.iov = (uint32_t)(uintptr_t)&riov[i];
			mm[i].hdr.iovlen = 1;
			mm[i].len = 0xdeadbeef;
		}
		uint32_t rargs[5] = { (uint32_t)rx, (uint32_t)(uintptr_t)mm, 2, MSG_DONTWAIT_, (uint32_t)(uintptr_t)&to.ts };
		r = via_socketcall ? compat_sc(NR_SOCKETCALL, SYS_RECVMMSG_, (long)rargs, 0, 0, 0, 0)
				   : compat_sc(NR_RECVMMSG, rx, (long)mm, 2, MSG_DONTWAIT_, (long)&to.ts, 0);
		CHECK_EQ(r, 2);
		CHECK_EQ(mm[0].len, 1);
		CHECK_EQ(mm[1].len, 3);
		CHECK(!strcmp(got[0], "a") && !strcmp(got[1], "bcd"));
		CHECK(!memcmp(&mm[2], untouched, sizeof(untouched)));
		const int64_t left = ns_of(to.ts);
		/* Some time went by: what comes back is the time left, not the timeout. */
		CHECK(left > 4000000000LL && left < 5000000000LL);
		CHECK(to.ts.nsec >= 0 && to.ts.nsec < 1000000000);
		CHECK_EQ(to.guard, 0x5a5a5a5a);
	}
}

static void sockets(void)
{
	int sv[2], p[2], got[8], n = 0;
	uint32_t flags = 0, reclen = 0;

	CHECK_EQ(compat_sc(NR_SOCKETPAIR, AF_UNIX_, SOCK_DGRAM_, 0, (long)sv, 0, 0), 0);
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(pass_fds(sv[0], sv[1], p[1], 1, 64, got, &n, &flags, &reclen), 1);
	struct stat a, b;
	int same = n == 1 && fstat(got[0], &a) == 0 && fstat(p[1], &b) == 0 && a.st_ino == b.st_ino;
	out("compat32: SCM_RIGHTS: %d descriptor(s), record length %u, the pipe %s, flags 0x%x\n", n,
	    (unsigned int)reclen, same ? "yes" : "no", (unsigned int)flags);
	for (int i = 0; i < n; i++)
		close(got[i]);
	/* Room for one of three: the rest are closed, and MSG_CTRUNC says so. */
	CHECK_EQ(pass_fds(sv[0], sv[1], p[1], 3, 16, got, &n, &flags, &reclen), 1);
	out("compat32: SCM_RIGHTS into 16 bytes: %d descriptor(s), record length %u, flags 0x%x\n", n,
	    (unsigned int)reclen, (unsigned int)flags);
	for (int i = 0; i < n; i++)
		close(got[i]);
	/*
	 * A record header in a read-only page, its descriptor slots in a
	 * writable one: the header cannot be written, so nothing is installed
	 * (the lowest free descriptor stays free) and MSG_CTRUNC says so.
	 */
	{
		const long page = sysconf(_SC_PAGESIZE);
		char *map = mmap(NULL, 2 * (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		CHECK(map != MAP_FAILED);
		CHECK_EQ(mprotect(map, (size_t)page, PROT_READ), 0);
		uint32_t ctl[4] = { sizeof(struct cmsghdr32) + 4, SOL_SOCKET_, SCM_RIGHTS_, (uint32_t)p[1] };
		char c = 'h';
		struct iovec32 iov = { (uint32_t)(uintptr_t)&c, 1 };
		struct msghdr32 mh = { 0, 0, (uint32_t)(uintptr_t)&iov, 1, (uint32_t)(uintptr_t)ctl, sizeof(ctl), 0 };

		CHECK_EQ(compat_sc(NR_SENDMSG, sv[0], (long)&mh, 0, 0, 0, 0), 1);
		const int free_fd = dup(0);
		close(free_fd);
		mh.control = (uint32_t)(uintptr_t)(map + page - sizeof(struct cmsghdr32));
		mh.controllen = sizeof(ctl);
		CHECK_EQ(compat_sc(NR_RECVMSG, sv[1], (long)&mh, MSG_DONTWAIT_, 0, 0, 0), 1);
		CHECK_EQ(mh.controllen, 0);
		CHECK_EQ(mh.flags & MSG_CTRUNC_, MSG_CTRUNC_);
		const int after = dup(0);
		CHECK_EQ(after, free_fd);
		close(after);
		munmap(map, 2 * (size_t)page);
	}

	/*
	 * Malformed control buffers are refused whole: shorter than a header,
	 * a record longer than the buffer, bytes after the last record too
	 * few for another header. A header alone is a record (it is sent).
	 */
	{
		static const struct {
			uint32_t len, controllen;
			long want;
		} bad[] = {
			{ 16, 8, -E_INVAL },
			{ 20, 16, -E_INVAL },
			{ 16, 20, -E_INVAL },
			{ 16, 27, -E_INVAL },
			{ 12, 12, 1 },
		};
		for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
			uint32_t ctl[8];
			char c = 'm';
			struct iovec32 iov = { (uint32_t)(uintptr_t)&c, 1 };
			struct msghdr32 mh = { 0, 0, (uint32_t)(uintptr_t)&iov, 1, (uint32_t)(uintptr_t)ctl, bad[i].controllen, 0 };
			struct cmsghdr32 *cm = (struct cmsghdr32 *)ctl;

			memset(ctl, 0, sizeof(ctl));
			cm->len = bad[i].len;
			cm->level = SOL_SOCKET_;
			cm->type = SCM_RIGHTS_;
			((int32_t *)(cm + 1))[0] = p[1];
			CHECK_EQ(compat_sc(NR_SENDMSG, sv[0], (long)&mh, 0, 0, 0, 0), bad[i].want);
			if (bad[i].want > 0) {
				mh.control = 0;
				mh.controllen = 0;
				CHECK_EQ(compat_sc(NR_RECVMSG, sv[1], (long)&mh, MSG_DONTWAIT_, 0, 0, 0), 1);
			}
		}
	}

	/* Credentials arrive in a 24-byte record. */
	int one = 1;
	CHECK_EQ(compat_sc(NR_SETSOCKOPT, sv[1], SOL_SOCKET_, SO_PASSCRED_, (long)&one, 4, 0), 0);
	{
		uint32_t ctl[16];
		char c = 'c';
		struct iovec32 iov = { (uint32_t)(uintptr_t)&c, 1 };
		struct msghdr32 mh = { 0, 0, (uint32_t)(uintptr_t)&iov, 1, 0, 0, 0 };
		struct cmsghdr32 *cm = (struct cmsghdr32 *)ctl;

		CHECK_EQ(compat_sc(NR_SENDMSG, sv[0], (long)&mh, 0, 0, 0, 0), 1);
		memset(ctl, 0, sizeof(ctl));
		mh.control = (uint32_t)(uintptr_t)ctl;
		mh.controllen = sizeof(ctl);
		CHECK_EQ(compat_sc(NR_RECVMSG, sv[1], (long)&mh, MSG_DONTWAIT_, 0, 0, 0), 1);
		int32_t *cred = (int32_t *)(cm + 1);
		out("compat32: SCM_CREDENTIALS: type %d, record length %u, control length %u, pid %s, uid %d\n",
		    (int)cm->type, (unsigned int)cm->len, (unsigned int)mh.controllen,
		    cred[0] == getpid() ? "this process" : "another", (int)cred[1]);
	}

	/* The receive timeout in the 32-bit time value. */
	struct tv32 tv = { 2, 500000 }, back = { -1, -1 };
	int len = sizeof(back);
	CHECK_EQ(compat_sc(NR_SETSOCKOPT, sv[1], SOL_SOCKET_, SO_RCVTIMEO_, (long)&tv, sizeof(tv), 0), 0);
	CHECK_EQ(compat_sc(NR_GETSOCKOPT, sv[1], SOL_SOCKET_, SO_RCVTIMEO_, (long)&back, (long)&len, 0), 0);
	out("compat32: SO_RCVTIMEO: %d s %d us, length %d\n", (int)back.sec, (int)back.usec, len);

	/* Wireless requests take their 32-bit entry: the device is named without its alias suffix. */
	{
		char req[32] = "lo:1";
		long on_lo = compat_sc(NR_IOCTL, sv[0], 0x8B01, (long)req, 0, 0, 0);

		memset(req, 0, sizeof(req));
		strcpy(req, "nosuch0");
		long missing = compat_sc(NR_IOCTL, sv[0], 0x8B01, (long)req, 0, 0, 0);
		out("compat32: wireless name request: lo %ld, missing device %ld\n", on_lo, missing);
	}
	batches(sv[0], sv[1]);
	close(p[0]);
	close(p[1]);
	close(sv[0]);
	close(sv[1]);
}


/*
 * socketcall by number: each call reads exactly its own arguments (a block
 * ending at an unmapped page is read whole, no further), calls outside
 * 1..20 and an unreadable block are refused, and the 32-bit-caller bit is
 * the kernel's to set: a program's own is refused by the message calls.
 */
static void socket_calls_by_number(void)
{
	enum { NR_SOCKETCALL = 102, E_BADF = 9, E_AFNOSUPPORT = 97, MSG_CMSG_COMPAT_ = (int32_t)0x80000000 };
	static const unsigned char nargs[21] = { 0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3, 4, 5, 4 };
	const long page = sysconf(_SC_PAGESIZE);
	char *area = mmap(0, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	CHECK(area != MAP_FAILED);
	if (area == MAP_FAILED)
		return;
	CHECK_EQ(mprotect(area + page, page, PROT_NONE), 0);
	for (int call = 1; call <= 20; call++) {
		/* Descriptor -1, everything else 0: only socket and socketpair get past the descriptor. */
		int32_t *args = (int32_t *)(area + page) - nargs[call];

		memset(args, 0, nargs[call] * sizeof(int32_t));
		args[0] = -1;
		const long want = call == 1 || call == 8 ? -E_AFNOSUPPORT : -E_BADF;
		const long got = compat_sc(NR_SOCKETCALL, call, (long)args, 0, 0, 0, 0);
		if (got != want)
			out("compat32: FAIL socketcall %d: %ld, not %ld\n", call, got, want);
		failed |= got != want;
	}
	int32_t none[6] = { -1, 0, 0, 0, 0, 0 };
	CHECK_EQ(compat_sc(NR_SOCKETCALL, 0, (long)none, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_SOCKETCALL, 21, (long)none, 0, 0, 0, 0), -E_INVAL);
	CHECK_EQ(compat_sc(NR_SOCKETCALL, 13, (long)(area + page), 0, 0, 0, 0), -E_FAULT);
	/* sendmsg and recvmsg carry the flags third, the two batch calls fourth. */
	static const struct {
		int call, slot;
	} own_bit[] = { { 16, 2 }, { 17, 2 }, { 19, 3 }, { 20, 3 } };
	for (unsigned int i = 0; i < sizeof(own_bit) / sizeof(own_bit[0]); i++) {
		int32_t a[6] = { -1, 0, 0, 0, 0, 0 };

		a[own_bit[i].slot] = MSG_CMSG_COMPAT_;
		CHECK_EQ(compat_sc(NR_SOCKETCALL, own_bit[i].call, (long)a, 0, 0, 0, 0), -E_INVAL);
	}
	munmap(area, 2 * page);
}

int main(void)
{
	processes_and_threads();
	pending_and_awaited();
	interval_timers();
	posix_timers();
	clocks();
	placement();
	old_calls();
	sockets();
	socket_calls_by_number();
	out("compat32: %s\n", failed ? "FAILED" : "passed");
	return failed;
}
