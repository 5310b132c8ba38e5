/*
 * Real-time busy loops ended by their own alarms: one SCHED_FIFO process
 * pinned to each processor spins after alarm(1), with SIGALRM at its default
 * action. Each loop has every processor to itself, so its signal can only be
 * sent in the time that run-time throttling leaves to the rest of the
 * system. Every spinner must be killed by SIGALRM within a few seconds; one
 * that is still spinning after SPIN_LIMIT_S gives up with status 3 (its alarm
 * never came). Run-time sharing is switched off meanwhile: with it a
 * processor may borrow its neighbours' unused run time up to the whole
 * period and is then never throttled, as designed.
 */
#include "uprog.h"
#include "proc_common.h"
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#define SPINNER_PRIO 50
#define PARENT_PRIO 60
#define SPIN_LIMIT_S 10
#define END_BOUND_MS 4000
#define MAX_SPINNERS 64

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* The system call itself: the C library's wrapper refuses to change a single thread's policy. */
static long set_fifo(int prio)
{
	struct sched_param sp = { .sched_priority = prio };
	return syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &sp);
}

static void spinner(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	CHECK_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
	CHECK_EQ(set_fifo(SPINNER_PRIO), 0);
	signal(SIGALRM, SIG_DFL);
	alarm(1);
	const long start = now_ms();
	while (now_ms() - start < SPIN_LIMIT_S * 1000L)
		;
	_exit(3);
}

/*
 * Writes the real-time run time back as it is, which gives every processor
 * the default share again: earlier real-time work may have left one
 * processor with run time borrowed up to the whole period, never throttled.
 */
static void reset_rt_shares(void)
{
	char buf[32];
	proc_mount();
	int fd = open("/proc/sys/kernel/sched_rt_runtime_us", O_RDWR);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n] = 0;
	CHECK(buf[0] != '-'); /* throttling is on */
	CHECK_EQ(pwrite(fd, buf, (size_t)n, 0), n);
	close(fd);
	proc_unmount();
}

/* Switches a scheduler feature through the debug file system's "sched_features". */
static void sched_feature(const char *name)
{
	static const char dir[] = "/rt_alarm_debugfs";
	char path[64];
	mkdir(dir, 0700);
	CHECK_EQ(mount("debugfs", dir, "debugfs", 0, NULL), 0);
	strcpy(path, dir);
	strcat(path, "/sched_features");
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, name, strlen(name)), (long)strlen(name));
	close(fd);
	CHECK_EQ(umount(dir), 0);
	rmdir(dir);
}

int main(void)
{
	sched_feature("NO_RT_RUNTIME_SHARE");
	reset_rt_shares();
	cpu_set_t online;
	CHECK_EQ(sched_getaffinity(0, sizeof(online), &online), 0);

	/* Above the spinners, so that every one of them is started and each end is seen at once. */
	CHECK_EQ(set_fifo(PARENT_PRIO), 0);

	pid_t pids[MAX_SPINNERS];
	int cpus[MAX_SPINNERS];
	int n = 0;
	const long start = now_ms();
	for (int cpu = 0; cpu < CPU_SETSIZE && n < MAX_SPINNERS; cpu++) {
		if (!CPU_ISSET(cpu, &online))
			continue;
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0)
			spinner(cpu);
		pids[n] = pid;
		cpus[n++] = cpu;
	}

	int bad = 0;
	long last = 0;
	for (int i = 0; i < n; i++) {
		int status = wait_status(pids[i]);
		long took = now_ms() - start;
		if (took > last)
			last = took;
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGALRM) {
			say("FAIL: the spinner on processor ", cpus[i], " was not ended by SIGALRM");
			say("  wait status ", status, "");
			bad = 1;
		}
	}
	if (last > END_BOUND_MS) {
		say("FAIL: the last spinner ended after ", last, " ms");
		bad = 1;
	}
	sched_feature("RT_RUNTIME_SHARE");
	if (bad)
		return 1;
	put("rt_alarm: every processor's FIFO spinner ended by its own SIGALRM\n");
	return 0;
}
