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
 *   pipe_64k, unix_64k  a child on processor 1 (0 on one processor) reading
 *                  what the parent writes in 64 KiB pieces, per 64 KiB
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
static void open_channels(int unix_pair, int there[2], int back[2])
{
	int s[2];

	if (!unix_pair) {
		CHECK_EQ(pipe(there), 0);
		CHECK_EQ(pipe(back), 0);
		return;
	}
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
	there[0] = s[1];
	there[1] = s[0];
	back[0] = s[0];
	back[1] = s[1];
}

static void close_channels(int unix_pair, int there[2], int back[2])
{
	close(there[0]);
	close(there[1]);
	if (!unix_pair) {
		close(back[0]);
		close(back[1]);
	}
}

/* Parent and child on the given processors bounce one byte there and back. */
static unsigned long bench_rt(int unix_pair, int parent_cpu, int child_cpu)
{
	int there[2], back[2];
	open_channels(unix_pair, there, back);
	pid_t pid = fork();
	CHECK(pid >= 0);
	char c = 0;
	if (pid == 0) {
		if (pin(child_cpu))
			_exit(2);
		for (int i = 0; i < ROUNDS + 100; i++) {
			if (read(there[0], &c, 1) != 1 || write(back[1], &c, 1) != 1)
				_exit(3);
		}
		_exit(0);
	}
	CHECK_EQ(pin(parent_cpu), 0);
	unsigned long t0 = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0)
			t0 = ns();
		CHECK_EQ(write(there[1], &c, 1), 1);
		CHECK_EQ(read(back[0], &c, 1), 1);
	}
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	close_channels(unix_pair, there, back);
	return elapsed / ROUNDS;
}

/* The parent writes 64 KiB pieces, the child reads them all and answers one byte at the end. */
static unsigned long bench_64k(int unix_pair)
{
	enum { PIECE = 65536, PIECES = 256 };
	static char buf[PIECE];
	int there[2], back[2];
	int reader_cpu = sysconf(_SC_NPROCESSORS_ONLN) > 1;
	open_channels(unix_pair, there, back);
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
	close_channels(unix_pair, there, back);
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
		result(bench_rt(1, 0, 0));
	else if (!strcmp(what, "pipe_64k"))
		result(bench_64k(0));
	else if (!strcmp(what, "unix_64k"))
		result(bench_64k(1));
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
