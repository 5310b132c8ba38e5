/*
 * The CPU time of a reaped child reaches its parent: after wait4, the
 * parent's getrusage(RUSAGE_CHILDREN) and the cutime and cstime of times()
 * have grown by what the child's whole process used (its threads, live or
 * exited, and the children it reaped itself), and wait4's own rusage says
 * the same. Each child spins for a while and, just before it exits, tells
 * the parent through a pipe what its getrusage(RUSAGE_SELF) and
 * getrusage(RUSAGE_CHILDREN) say: the parent's totals may only be larger
 * (the exit itself costs a little). They may not be larger than what the
 * dead child's /proc/<pid>/stat shows before it is reaped (its utime,
 * stime, cutime and cstime, in ticks): a loaded host may stretch the exit,
 * so the child's last reading alone bounds nothing above. One line per
 * failed case.
 */
#include "uprog.h"
#include "proc_common.h"
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/times.h>
#include <time.h>

#define SPIN_NS (150 * 1000000LL)

static long long cpu_ns(clockid_t c)
{
	struct timespec t;
	CHECK_EQ(clock_gettime(c, &t), 0);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void spin_thread_cpu(long long ns)
{
	long long end = cpu_ns(CLOCK_THREAD_CPUTIME_ID) + ns;
	while (cpu_ns(CLOCK_THREAD_CPUTIME_ID) < end)
		;
}

static void *spinner(void *arg)
{
	(void)arg;
	spin_thread_cpu(SPIN_NS);
	return 0;
}

static long long ru_us(const struct rusage *r)
{
	return (r->ru_utime.tv_sec + r->ru_stime.tv_sec) * 1000000LL + r->ru_utime.tv_usec + r->ru_stime.tv_usec;
}

enum how { LEADER_SPINS, THREAD_SPINS_AND_EXITS, THREAD_SPINS_LEADER_EXITS, GRANDCHILD_SPINS };

/* The child's part: spin as told, then report its own and its children's time. */
static void child(enum how how, int fd)
{
	pthread_t t;

	switch (how) {
	case LEADER_SPINS:
		spin_thread_cpu(SPIN_NS);
		break;
	case THREAD_SPINS_AND_EXITS:
		CHECK_EQ(pthread_create(&t, 0, spinner, 0), 0);
		CHECK_EQ(pthread_join(t, 0), 0);
		break;
	case THREAD_SPINS_LEADER_EXITS:
		/* The thread is still running (and spinning) when the process exits. */
		CHECK_EQ(pthread_create(&t, 0, spinner, 0), 0);
		while (cpu_ns(CLOCK_PROCESS_CPUTIME_ID) < SPIN_NS / 2) {
			struct timespec ms = { 0, 1000000 };
			nanosleep(&ms, 0);
		}
		break;
	case GRANDCHILD_SPINS: {
		pid_t g = fork();
		CHECK(g >= 0);
		if (g == 0) {
			spin_thread_cpu(SPIN_NS);
			_exit(0);
		}
		CHECK(WIFEXITED(wait_status(g)));
		break;
	}
	}
	struct rusage r[2];
	CHECK_EQ(getrusage(RUSAGE_SELF, &r[0]), 0);
	CHECK_EQ(getrusage(RUSAGE_CHILDREN, &r[1]), 0);
	CHECK_EQ(write(fd, r, sizeof(r)), (long)sizeof(r));
	_exit(0);
}

/* The dead, unreaped child's utime + stime + cutime + cstime from /proc/<pid>/stat, in ticks. */
static long long zombie_ticks(pid_t p)
{
	siginfo_t si;
	char path[64], buf[1024];

	CHECK_EQ(waitid(P_PID, p, &si, WEXITED | WNOWAIT), 0);
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)p);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	close(fd);
	buf[n] = 0;
	/* Fields 14-17: the space before field k + 1 is the one found at step k (the state, field 3, follows the command). */
	char *f = strrchr(buf, ')');
	CHECK(f);
	long long sum = 0;
	for (int field = 2; field <= 16 && f; field++) {
		f = strchr(f + 1, ' ');
		if (f && field >= 13)
			sum += strtoll(f + 1, 0, 10);
	}
	return sum;
}

static int failures;

/* One line: the case, what was wrong, what came and the range wanted. */
static void fail(const char *name, const char *what, long long got, long long lo, long long hi)
{
	char line[256];
	snprintf(line, sizeof(line), "FAIL %s: %s %lld, want %lld..%lld\n", name, what, got, lo, hi);
	put(line);
	failures++;
}

static void run_case(enum how how, const char *name)
{
	int fds[2];
	struct rusage before, after, waited, told[2];
	struct tms tb, ta;

	CHECK_EQ(pipe(fds), 0);
	CHECK_EQ(getrusage(RUSAGE_CHILDREN, &before), 0);
	times(&tb);
	pid_t p = fork();
	CHECK(p >= 0);
	if (p == 0) {
		close(fds[0]);
		child(how, fds[1]);
	}
	close(fds[1]);
	CHECK_EQ(read(fds[0], told, sizeof(told)), (long)sizeof(told));
	close(fds[0]);
	const long hz = sysconf(_SC_CLK_TCK);
	const long long final_us = zombie_ticks(p) * 1000000 / hz, tick_us = 1000000 / hz;
	int status;
	CHECK_EQ(wait4(p, &status, 0, &waited), p);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(getrusage(RUSAGE_CHILDREN, &after), 0);
	times(&ta);

	const long long own = ru_us(&told[0]) + ru_us(&told[1]);
	const long long gained = ru_us(&after) - ru_us(&before);
	const int failed_before = failures;

	/* Each child spun for at least half of SPIN_NS; its reading counts whole ticks. */
	if (own < SPIN_NS / 1000 / 3)
		fail(name, "the child's own reading, us", own, SPIN_NS / 1000 / 3, SPIN_NS / 1000 / 3);
	/* Ticks round each of the four fields down. */
	const long long top = (final_us > own ? final_us : own) + 4 * tick_us;
	if (gained < own || gained > top)
		fail(name, "getrusage(RUSAGE_CHILDREN) grew by, us", gained, own, top);
	if (ru_us(&waited) < own || ru_us(&waited) > top)
		fail(name, "wait4's rusage, us", ru_us(&waited), own, top);

	const long long ticks = (ta.tms_cutime + ta.tms_cstime) - (tb.tms_cutime + tb.tms_cstime);
	const long long lo = own * hz / 1000000 - 2, hi = top * hz / 1000000 + 2;
	if (ticks < lo || ticks > hi)
		fail(name, "times() cutime + cstime grew by, ticks", ticks, lo, hi);
	if (failures == failed_before) {
		char line[128];
		snprintf(line, sizeof(line), "child_times: %s\n", name);
		put(line);
	}
}

int main(void)
{
	proc_mount();
	run_case(LEADER_SPINS, "the child itself spun");
	run_case(THREAD_SPINS_AND_EXITS, "a thread of the child spun and exited");
	run_case(THREAD_SPINS_LEADER_EXITS, "a thread of the child spun until the process exited");
	run_case(GRANDCHILD_SPINS, "a grandchild spun, reaped by the child");
	if (failures)
		return 1;
	put("child_times: passed\n");
	return 0;
}
