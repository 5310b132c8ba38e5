/*
 * Random descriptor calls from several threads sharing one table, for
 * argv[1] seconds (argv[2] threads, 4 by default): pipes, event files,
 * epoll sets, duplication and closes of random numbers, non-blocking reads
 * and writes, polls, fcntl, locks, splices, asynchronous-I/O contexts and
 * notification watches, with random flags, sizes and wild pointers. Every
 * call must return (nothing blocks: every file is non-blocking and every
 * wait has a zero timeout); the kernel must stay up. At the end every
 * descriptor is closed, so the runner can count what was left behind.
 * Prints "fd_fuzz: <n> calls" and "fd_fuzz: passed".
 */
#include "uprog.h"
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>

#define LOW_FD 3
#define HIGH_FD 96
#define MAX_THREADS 8

static volatile int stop;
static unsigned long calls[MAX_THREADS];

static unsigned long rnd(unsigned long *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return *s;
}

static int any_fd(unsigned long *s)
{
	/* Mostly live numbers, now and then nonsense ones. */
	switch (rnd(s) % 16) {
	case 0:
		return -1;
	case 1:
		return HIGH_FD + (int)(rnd(s) % 100000);
	case 2:
		return 0x7fffffff;
	default:
		return LOW_FD + (int)(rnd(s) % (HIGH_FD - LOW_FD));
	}
}

/*
 * A user buffer, or a pointer no call may use: null, unmapped, kernel,
 * past the user half. The buffers start in the first 4 KiB of a pool larger
 * than anything a read here can return (a pipe holds at most 128 KiB as the
 * sizes below are chosen), so a huge count never writes past it.
 */
static char pool[512 * 1024];

static void *any_buf(unsigned long *s)
{
	switch (rnd(s) % 12) {
	case 0:
		return NULL;
	case 1:
		return (void *)1;
	case 2:
		return (void *)0xffff880000000000UL;
	case 3:
		return (void *)0x00007ffffffff000UL;
	default:
		return pool + rnd(s) % 4096;
	}
}

static size_t any_len(unsigned long *s)
{
	switch (rnd(s) % 10) {
	case 0:
		return 0;
	case 1:
		return (size_t)-1;
	case 2:
		return 1UL << 31;
	default:
		return rnd(s) % 4096;
	}
}

/* Keep new descriptors inside the band the threads play in; close what falls outside. */
static void keep_in_band(long fd)
{
	if (fd >= HIGH_FD)
		close((int)fd);
}

static void one_call(unsigned long *s)
{
	int fd = any_fd(s), fd2 = any_fd(s);
	long r = 0;
	switch (rnd(s) % 26) {
	case 0: {
		int p[2];
		if (pipe2(p, O_NONBLOCK | ((rnd(s) & 1) ? O_CLOEXEC : 0)) == 0) {
			keep_in_band(p[0]);
			keep_in_band(p[1]);
		}
		break;
	}
	case 1:
		keep_in_band(eventfd((unsigned)rnd(s), EFD_NONBLOCK | ((rnd(s) & 1) ? EFD_SEMAPHORE : 0)));
		break;
	case 2:
		keep_in_band(timerfd_create((rnd(s) & 1) ? CLOCK_MONOTONIC : CLOCK_REALTIME, TFD_NONBLOCK));
		break;
	case 3: {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGUSR1);
		keep_in_band(signalfd((rnd(s) & 3) ? -1 : fd, &set, SFD_NONBLOCK));
		break;
	}
	case 4:
		keep_in_band(epoll_create1((rnd(s) & 1) ? EPOLL_CLOEXEC : 0));
		break;
	case 5: {
		struct epoll_event ev = { .events = (uint32_t)rnd(s), .data = { .u64 = rnd(s) } };
		static const int ops[] = { EPOLL_CTL_ADD, EPOLL_CTL_DEL, EPOLL_CTL_MOD, 0, 7 };
		r = epoll_ctl(fd, ops[rnd(s) % 5], fd2, (rnd(s) % 8) ? &ev : any_buf(s));
		break;
	}
	case 6: {
		struct epoll_event evs[4];
		r = epoll_wait(fd, (rnd(s) % 8) ? evs : any_buf(s), (int)(rnd(s) % 6) - 1, 0);
		break;
	}
	case 7:
		keep_in_band(dup(fd));
		break;
	case 8:
		keep_in_band(dup2(fd, fd2));
		break;
	case 9:
		keep_in_band(syscall(SYS_dup3, fd, fd2, (int)(rnd(s) & (O_CLOEXEC | O_NONBLOCK))));
		break;
	case 10:
		if (fd >= LOW_FD)
			close(fd);
		break;
	case 11:
		r = read(fd, any_buf(s), any_len(s));
		break;
	case 12:
		r = write(fd, any_buf(s), any_len(s) % 8192);
		break;
	case 13: {
		struct iovec iov[3] = { { any_buf(s), any_len(s) }, { pool, 8 }, { any_buf(s), 16 } };
		r = (rnd(s) & 1) ? readv(fd, iov, (int)(rnd(s) % 4)) : writev(fd, iov, (int)(rnd(s) % 4));
		break;
	}
	case 14: {
		struct pollfd pfd[3] = { { fd, (short)rnd(s), 0 }, { fd2, POLLIN | POLLOUT, 0 }, { -1, POLLIN, 0 } };
		r = poll((rnd(s) % 8) ? pfd : any_buf(s), (nfds_t)(rnd(s) % 4), 0);
		break;
	}
	case 15: {
		fd_set rs, ws;
		FD_ZERO(&rs);
		FD_ZERO(&ws);
		FD_SET(fd2 >= 0 && fd2 < FD_SETSIZE ? fd2 : 3, &rs);
		FD_SET(LOW_FD + (int)(rnd(s) % (HIGH_FD - LOW_FD)), &ws);
		struct timeval tv = { 0, 0 };
		r = select((int)(rnd(s) % (HIGH_FD + 2)), &rs, &ws, NULL, &tv);
		break;
	}
	case 16: {
		static const int cmds[] = { F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC,
					    F_GETOWN, F_SETOWN, F_GETSIG, F_SETSIG, F_GETPIPE_SZ, F_SETPIPE_SZ,
					    F_GETLEASE, 9999 };
		int cmd = cmds[rnd(s) % (sizeof(cmds) / sizeof(cmds[0]))];
		long arg = (long)rnd(s);
		if (cmd == F_SETFL)
			arg = O_NONBLOCK | (arg & O_APPEND);
		if (cmd == F_SETOWN)
			arg = (arg & 1) ? getpid() : 0;
		if (cmd == F_SETPIPE_SZ)
			arg = 4096L << (rnd(s) % 6);
		if (cmd == F_SETSIG)
			arg = (rnd(s) & 1) ? SIGUSR1 : (int)(arg % 80);
		r = fcntl(fd, cmd, arg);
		if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
			keep_in_band(r);
		break;
	}
	case 17: {
		struct flock fl = { .l_type = (short)((rnd(s) % 3 == 0) ? F_UNLCK : (rnd(s) & 1) ? F_RDLCK : F_WRLCK),
				    .l_whence = SEEK_SET,
				    .l_start = (off_t)(rnd(s) % 64),
				    .l_len = (off_t)(rnd(s) % 16) };
		static const int cmds[] = { F_SETLK, F_GETLK, F_OFD_SETLK, F_OFD_GETLK };
		r = fcntl(fd, cmds[rnd(s) % 4], (rnd(s) % 8) ? (void *)&fl : any_buf(s));
		break;
	}
	case 18: {
		static const int ops[] = { LOCK_SH | LOCK_NB, LOCK_EX | LOCK_NB, LOCK_UN, 0, 77 };
		r = flock(fd, ops[rnd(s) % 5]);
		break;
	}
	case 19: {
		loff_t off = (loff_t)(rnd(s) % 4096);
		r = splice(fd, (rnd(s) & 1) ? &off : NULL, fd2, NULL, any_len(s) % 65536,
			   SPLICE_F_NONBLOCK | (unsigned)(rnd(s) & SPLICE_F_MORE));
		break;
	}
	case 20:
		r = tee(fd, fd2, any_len(s) % 65536, SPLICE_F_NONBLOCK);
		break;
	case 21: {
		struct iovec iov = { any_buf(s), any_len(s) % 8192 };
		r = vmsplice(fd, &iov, 1, SPLICE_F_NONBLOCK);
		break;
	}
	case 22: {
		unsigned long ctx = 0;
		if (syscall(SYS_io_setup, (unsigned)(rnd(s) % 64), &ctx) == 0) {
			struct timespec ts = { 0, 0 };
			char events[64];
			syscall(SYS_io_getevents, ctx, 0, 1, events, &ts);
			syscall(SYS_io_destroy, ctx);
		}
		break;
	}
	case 23: {
		int in = inotify_init1(IN_NONBLOCK);
		if (in >= 0) {
			inotify_add_watch(in, "/", (uint32_t)rnd(s) | IN_CREATE);
			if (rnd(s) & 1)
				r = read(in, pool, any_len(s) % 512);
			keep_in_band(in);
		}
		break;
	}
	case 24: {
		uint64_t v = rnd(s) % 3;
		r = write(fd, &v, 8);
		break;
	}
	case 25: {
		struct itimerspec its = { { 0, (long)(rnd(s) % 1000000) }, { 0, (long)(rnd(s) % 1000000) } };
		r = timerfd_settime(fd, (int)(rnd(s) & 1), (rnd(s) % 8) ? &its : any_buf(s), NULL);
		break;
	}
	}
	(void)r;
}

struct worker {
	int index;
	unsigned long seed;
};

static void *work(void *arg)
{
	struct worker *w = arg;
	unsigned long s = w->seed;
	while (!stop) {
		for (int i = 0; i < 64; i++)
			one_call(&s);
		calls[w->index] += 64;
	}
	return NULL;
}

int main(int argc, char **argv)
{
	int seconds = argc > 1 ? atoi(argv[1]) : 3;
	int threads = argc > 2 ? atoi(argv[2]) : 4;
	if (threads < 1 || threads > MAX_THREADS)
		threads = 4;

	/* Signals the fuzzing may raise must not end the program. */
	signal(SIGPIPE, SIG_IGN);
	signal(SIGIO, SIG_IGN);
	signal(SIGURG, SIG_IGN);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, NULL);
	for (int sig = 32; sig < 65; sig++)
		signal(sig, SIG_IGN);

	pthread_t t[MAX_THREADS];
	struct worker w[MAX_THREADS];
	for (int i = 0; i < threads; i++) {
		w[i] = (struct worker){ i, 0x9e3779b97f4a7c15UL * (unsigned long)(i + 1) };
		CHECK_EQ(pthread_create(&t[i], NULL, work, &w[i]), 0);
	}
	struct timespec end;
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += seconds;
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec))
			break;
		struct timespec nap = { 0, 20000000 };
		nanosleep(&nap, NULL);
	}
	stop = 1;
	unsigned long total = 0;
	for (int i = 0; i < threads; i++) {
		CHECK_EQ(pthread_join(t[i], NULL), 0);
		total += calls[i];
	}
	for (int fd = LOW_FD; fd < HIGH_FD; fd++)
		close(fd);
	say("fd_fuzz: ", (long)total, " calls");
	/* Every descriptor the program made is gone: a new one takes the lowest number. */
	int fd = dup(1);
	CHECK_EQ(fd, LOW_FD);
	close(fd);
	put("fd_fuzz: passed\n");
	return 0;
}
