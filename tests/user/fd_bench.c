/*
 * Descriptor benchmarks, one per run (argv[1]); prints "result <n>",
 * nanoseconds (guest instructions under icount) per unit, and for some a
 * second figure on a line of its own:
 *   null_call      getppid, per call
 *   yield_rt_same  two processes on processor 0 handing the turn over with
 *                  sched_yield, per round trip; "yields <n>" is the yields a
 *                  round trip took, in hundredths (200: each yield switched)
 *   yield_rt_task_clock  the same with a task-clock performance counter
 *                  counting each of the two processes (inherited by the child)
 *   pipe_rt_same   two processes on processor 0: one byte there over one
 *                  pipe and back over another, per round trip
 *   pipe_rt_cross  the same with the processes on processors 0 and 1
 *                  (result 0 on one processor)
 *   pipe_rw_1      one process writing one byte to a pipe and reading it
 *                  back, per pair
 *   unix_rt_same   pipe_rt_same over the two directions of one unix stream
 *                  socket pair
 *   tcp_rt_same    the same over a TCP connection over 127.0.0.1 (TCP_NODELAY)
 *   udp_rt_64, udp_rt_1400, unixdg_rt_64, unixdg_rt_1400  a datagram of 64
 *                  or 1,400 bytes there and back between two connected UDP
 *                  sockets over 127.0.0.1, or a unix datagram pair
 *   pipe_64k, unix_64k, tcp_64k  a child on processor 1 (0 on one processor)
 *                  reading what the parent writes in 64 KiB pieces, per 64 KiB
 *   sockpair_create  socketpair and the two closes, per pair
 *   epoll_1000     epoll_wait over 1,000 eventfds of which one is ready,
 *                  per call
 *   eventfd_wake   two threads waking each other through two eventfds,
 *                  per wake-up (half a round trip)
 */
#include "uprog.h"
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <time.h>

#define ROUNDS 4000

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static void result(unsigned long v) { say("result ", (long)v, ""); }

/* Pins the calling process to one processor; 0 on success. */
static int pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof(set), &set);
}

static unsigned long bench_null_call(void)
{
	for (int i = 0; i < 1000; i++)
		syscall(SYS_getppid);
	unsigned long t0 = ns();
	for (int i = 0; i < 20 * ROUNDS; i++)
		syscall(SYS_getppid);
	return (ns() - t0) / (20 * ROUNDS);
}

/* A turn word shared by the two processes, and the yields each made. */
struct turn {
	volatile int turn;
	volatile unsigned long yields[2];
};

/* A task-clock counter on the caller, inherited by its children; its descriptor. */
static int open_task_clock(void)
{
	/* The attribute record: type, size, config, ..., the flag word at byte 40 (bit 1: inherit). */
	unsigned char attr[112];
	memset(attr, 0, sizeof(attr));
	*(unsigned int *)attr = 1;
	*(unsigned int *)(attr + 4) = sizeof(attr);
	*(unsigned long *)(attr + 8) = 1;
	*(unsigned long *)(attr + 40) = 2;
	return (int)syscall(SYS_perf_event_open, attr, 0, -1, -1, 0);
}

static unsigned long bench_yield_rt(int counted)
{
	struct turn *t = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(t != MAP_FAILED);
	CHECK_EQ(pin(0), 0);
	int counter = counted ? open_task_clock() : -1;
	CHECK(!counted || counter >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	const int me = pid == 0;
	unsigned long t0 = 0, yields = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0 && !me)
			t0 = ns();
		while (t->turn != me) {
			sched_yield();
			yields++;
		}
		t->turn = !me;
	}
	t->yields[me] = yields;
	if (me)
		_exit(0);
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	/* Both sides' yields over the whole run, including the untimed first rounds. */
	say("yields ", (long)((t->yields[0] + t->yields[1]) * 100 / (ROUNDS + 100)), "");
	munmap(t, 4096);
	if (counter >= 0)
		close(counter);
	return elapsed / ROUNDS;
}

/* Two one-way channels: two pipes, or the two directions of one unix stream pair. */
/* The kinds of channel: a pipe pair, or both directions of one socket pair or connection. */
enum { CH_PIPE, CH_UNIX, CH_TCP, CH_UDP, CH_UNIX_DGRAM };

/* Brings "lo" up, so that 127.0.0.1 answers. */
static void lo_up(void)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(fd >= 0);
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
	close(fd);
}

static struct sockaddr_in loopback_any(void)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

/* Two ends over 127.0.0.1: a TCP connection (no Nagle delay) or two connected UDP sockets. */
static void inet_pair(int type, int s[2])
{
	struct sockaddr_in a = loopback_any(), b;
	socklen_t len = sizeof(b);
	int one = 1;

	lo_up();
	if (type == SOCK_STREAM) {
		int l = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(l >= 0);
		CHECK_EQ(bind(l, (struct sockaddr *)&a, sizeof(a)), 0);
		CHECK_EQ(listen(l, 1), 0);
		CHECK_EQ(getsockname(l, (struct sockaddr *)&b, &len), 0);
		s[0] = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(s[0] >= 0);
		CHECK_EQ(connect(s[0], (struct sockaddr *)&b, sizeof(b)), 0);
		s[1] = accept(l, NULL, NULL);
		CHECK(s[1] >= 0);
		close(l);
		CHECK_EQ(setsockopt(s[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
		CHECK_EQ(setsockopt(s[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
		return;
	}
	struct sockaddr_in e[2];
	for (int i = 0; i < 2; i++) {
		len = sizeof(e[i]);
		s[i] = socket(AF_INET, SOCK_DGRAM, 0);
		CHECK(s[i] >= 0);
		CHECK_EQ(bind(s[i], (struct sockaddr *)&a, sizeof(a)), 0);
		CHECK_EQ(getsockname(s[i], (struct sockaddr *)&e[i], &len), 0);
	}
	CHECK_EQ(connect(s[0], (struct sockaddr *)&e[1], sizeof(e[1])), 0);
	CHECK_EQ(connect(s[1], (struct sockaddr *)&e[0], sizeof(e[0])), 0);
}

static void open_channels(int kind, int there[2], int back[2])
{
	int s[2];

	switch (kind) {
	case CH_PIPE:
		CHECK_EQ(pipe(there), 0);
		CHECK_EQ(pipe(back), 0);
		return;
	case CH_UNIX:
		CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
		break;
	case CH_UNIX_DGRAM:
		CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, s), 0);
		break;
	default:
		inet_pair(kind == CH_TCP ? SOCK_STREAM : SOCK_DGRAM, s);
		break;
	}
	there[0] = s[1];
	there[1] = s[0];
	back[0] = s[0];
	back[1] = s[1];
}

static void close_channels(int kind, int there[2], int back[2])
{
	close(there[0]);
	close(there[1]);
	if (kind == CH_PIPE) {
		close(back[0]);
		close(back[1]);
	}
}

/* Parent and child on the given processors bounce size bytes (a datagram, or a stream's piece) there and back. */
static unsigned long bench_rt_size(int kind, int size, int parent_cpu, int child_cpu)
{
	static char c[2048];
	int there[2], back[2];
	open_channels(kind, there, back);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (pin(child_cpu))
			_exit(2);
		for (int i = 0; i < ROUNDS + 100; i++) {
			if (read(there[0], c, (size_t)size) != size || write(back[1], c, (size_t)size) != size)
				_exit(3);
		}
		_exit(0);
	}
	CHECK_EQ(pin(parent_cpu), 0);
	unsigned long t0 = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0)
			t0 = ns();
		CHECK_EQ(write(there[1], c, (size_t)size), size);
		CHECK_EQ(read(back[0], c, (size_t)size), size);
	}
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	close_channels(kind, there, back);
	return elapsed / ROUNDS;
}

static unsigned long bench_rt(int kind, int parent_cpu, int child_cpu)
{
	return bench_rt_size(kind, 1, parent_cpu, child_cpu);
}

/* The parent writes 64 KiB pieces, the child reads them all and answers one byte at the end. */
static unsigned long bench_64k(int kind)
{
	enum { PIECE = 65536, PIECES = 256 };
	static char buf[PIECE];
	int there[2], back[2];
	int reader_cpu = sysconf(_SC_NPROCESSORS_ONLN) > 1;
	open_channels(kind, there, back);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (pin(reader_cpu))
			_exit(2);
		size_t left = (size_t)PIECE * PIECES;
		while (left) {
			ssize_t n = read(there[0], buf, sizeof(buf));
			if (n <= 0)
				_exit(3);
			left -= (size_t)n;
		}
		_exit(write(back[1], buf, 1) == 1 ? 0 : 4);
	}
	CHECK_EQ(pin(0), 0);
	memset(buf, 'u', sizeof(buf));
	unsigned long t0 = ns();
	for (int i = 0; i < PIECES; i++) {
		size_t off = 0;
		while (off < PIECE) {
			ssize_t n = write(there[1], buf + off, PIECE - off);
			CHECK(n > 0);
			off += (size_t)n;
		}
	}
	CHECK_EQ(read(back[0], buf, 1), 1);
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	close_channels(kind, there, back);
	return elapsed / PIECES;
}

static unsigned long bench_sockpair_create(void)
{
	int s[2];
	unsigned long t0 = ns();
	for (int i = 0; i < ROUNDS; i++) {
		CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
		close(s[0]);
		close(s[1]);
	}
	return (ns() - t0) / ROUNDS;
}

static unsigned long bench_pipe_rw_1(void)
{
	int p[2];
	char c = 'x';
	CHECK_EQ(pipe(p), 0);
	for (int i = 0; i < 1000; i++) {
		CHECK_EQ(write(p[1], &c, 1), 1);
		CHECK_EQ(read(p[0], &c, 1), 1);
	}
	unsigned long t0 = ns();
	for (int i = 0; i < 10 * ROUNDS; i++) {
		CHECK_EQ(write(p[1], &c, 1), 1);
		CHECK_EQ(read(p[0], &c, 1), 1);
	}
	unsigned long elapsed = ns() - t0;
	close(p[0]);
	close(p[1]);
	return elapsed / (10 * ROUNDS);
}

static unsigned long bench_epoll_1000(void)
{
	enum { N = 1000 };
	struct rlimit rl = { 2048, 2048 };
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_cur < N + 16) {
		rl.rlim_cur = rl.rlim_max < N + 16 ? rl.rlim_max : N + 16;
		CHECK_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	}
	int ep = epoll_create1(0);
	CHECK(ep >= 0);
	static int fds[N];
	for (int i = 0; i < N; i++) {
		fds[i] = eventfd(0, EFD_NONBLOCK);
		CHECK(fds[i] >= 0);
		struct epoll_event ev = { .events = EPOLLIN, .data = { .u32 = (uint32_t)i } };
		CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev), 0);
	}
	/* One descriptor in the middle stays ready (level-triggered, never read). */
	uint64_t one = 1;
	CHECK_EQ(write(fds[N / 2], &one, 8), 8);
	struct epoll_event out[4];
	for (int i = 0; i < 1000; i++)
		CHECK_EQ(epoll_wait(ep, out, 4, 0), 1);
	unsigned long t0 = ns();
	for (int i = 0; i < 10 * ROUNDS; i++)
		CHECK_EQ(epoll_wait(ep, out, 4, 0), 1);
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(out[0].data.u32, N / 2);
	for (int i = 0; i < N; i++)
		close(fds[i]);
	close(ep);
	return elapsed / (10 * ROUNDS);
}

static int wake_fd[2];

static void *waker(void *arg)
{
	(void)arg;
	uint64_t v;
	for (int i = 0; i < ROUNDS + 100; i++) {
		if (read(wake_fd[0], &v, 8) != 8)
			_exit(4);
		if (write(wake_fd[1], &v, 8) != 8)
			_exit(5);
	}
	return NULL;
}

static unsigned long bench_eventfd_wake(void)
{
	wake_fd[0] = eventfd(0, 0);
	wake_fd[1] = eventfd(0, 0);
	CHECK(wake_fd[0] >= 0 && wake_fd[1] >= 0);
	pthread_t t;
	CHECK_EQ(pthread_create(&t, NULL, waker, NULL), 0);
	uint64_t v = 1;
	unsigned long t0 = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0)
			t0 = ns();
		CHECK_EQ(write(wake_fd[0], &v, 8), 8);
		CHECK_EQ(read(wake_fd[1], &v, 8), 8);
	}
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(pthread_join(t, NULL), 0);
	close(wake_fd[0]);
	close(wake_fd[1]);
	return elapsed / (2 * ROUNDS);
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	if (!strcmp(what, "null_call"))
		result(bench_null_call());
	else if (!strcmp(what, "yield_rt_same"))
		result(bench_yield_rt(0));
	else if (!strcmp(what, "yield_rt_task_clock"))
		result(bench_yield_rt(1));
	else if (!strcmp(what, "pipe_rt_same"))
		result(bench_rt(0, 0, 0));
	else if (!strcmp(what, "pipe_rt_cross"))
		result(sysconf(_SC_NPROCESSORS_ONLN) > 1 ? bench_rt(0, 0, 1) : 0);
	else if (!strcmp(what, "unix_rt_same"))
		result(bench_rt(CH_UNIX, 0, 0));
	else if (!strcmp(what, "tcp_rt_same"))
		result(bench_rt(CH_TCP, 0, 0));
	else if (!strcmp(what, "udp_rt_64"))
		result(bench_rt_size(CH_UDP, 64, 0, 0));
	else if (!strcmp(what, "udp_rt_1400"))
		result(bench_rt_size(CH_UDP, 1400, 0, 0));
	else if (!strcmp(what, "unixdg_rt_64"))
		result(bench_rt_size(CH_UNIX_DGRAM, 64, 0, 0));
	else if (!strcmp(what, "unixdg_rt_1400"))
		result(bench_rt_size(CH_UNIX_DGRAM, 1400, 0, 0));
	else if (!strcmp(what, "pipe_64k"))
		result(bench_64k(CH_PIPE));
	else if (!strcmp(what, "unix_64k"))
		result(bench_64k(CH_UNIX));
	else if (!strcmp(what, "tcp_64k"))
		result(bench_64k(CH_TCP));
	else if (!strcmp(what, "sockpair_create"))
		result(bench_sockpair_create());
	else if (!strcmp(what, "pipe_rw_1"))
		result(bench_pipe_rw_1());
	else if (!strcmp(what, "epoll_1000"))
		result(bench_epoll_1000());
	else if (!strcmp(what, "eventfd_wake"))
		result(bench_eventfd_wake());
	else {
		put("fd_bench: unknown benchmark\n");
		return 2;
	}
	return 0;
}
