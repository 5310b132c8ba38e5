/*
 * Delay figures as user space reads them.
 *
 *   delayacct_stat blkio PID LO HI   field 42 of /proc/PID/stat (block I/O
 *                                    and swap-in waits, 1/100 s) lies in
 *                                    [LO, HI], on a line of 52 fields
 *   delayacct_stat cpu               two processes spinning on one processor
 *                                    each waited for it: the run-queue wait
 *                                    of /proc/PID/schedstat is not zero
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

static long read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long got = read(fd, buf, size - 1);
	close(fd);
	if (got < 0)
		return -errno;
	buf[got] = 0;
	return got;
}

static void path_of(char *out, const char *pid, const char *file)
{
	strcpy(out, "/proc/");
	strcat(out, pid);
	strcat(out, "/");
	strcat(out, file);
}

static void blkio(const char *pid, long lo, long hi)
{
	char path[64], line[1024];
	path_of(path, pid, "stat");
	CHECK(read_text(path, line, sizeof(line)) > 0);
	char *p = strrchr(line, ')');
	CHECK(p);
	/* Field 3 follows the name's closing parenthesis. */
	int field = 2;
	long value = -1;
	for (char *tok = strtok(p + 1, " \n"); tok; tok = strtok(0, " \n")) {
		field++;
		if (field == 42)
			value = strtol(tok, 0, 10);
	}
	CHECK_EQ(field, 52);
	say("  field 42: ", value, "");
	CHECK(value >= lo && value <= hi);
	put("delayacct_stat: block I/O ticks in range\n");
}

static double cpu_seconds(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static unsigned long long run_delay(pid_t pid)
{
	char path[64], num[16], line[256];
	char *e = num + sizeof(num) - 1;
	*e = 0;
	do {
		*--e = (char)('0' + pid % 10);
		pid /= 10;
	} while (pid);
	path_of(path, e, "schedstat");
	CHECK(read_text(path, line, sizeof(line)) > 0);
	/* run time, run-queue wait, time slices */
	char *rest;
	strtoull(line, &rest, 10);
	return strtoull(rest, 0, 10);
}

static void cpu(void)
{
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK_EQ(sched_setaffinity(0, sizeof(one), &one), 0);

	int done[2];
	CHECK_EQ(pipe(done), 0);
	pid_t kids[2];
	for (int i = 0; i < 2; i++) {
		kids[i] = fork();
		CHECK(kids[i] >= 0);
		if (kids[i] == 0) {
			while (cpu_seconds() < 0.1)
				;
			char c = 1;
			if (write(done[1], &c, 1) != 1)
				_exit(2);
			pause();
			_exit(0);
		}
	}
	for (int i = 0; i < 2; i++) {
		char c;
		CHECK_EQ(read(done[0], &c, 1), 1);
	}
	for (int i = 0; i < 2; i++) {
		unsigned long long d = run_delay(kids[i]);
		say("  run-queue wait us: ", (long)(d / 1000), "");
		CHECK(d > 0);
	}
	for (int i = 0; i < 2; i++) {
		kill(kids[i], SIGKILL);
		CHECK_EQ(wait_status(kids[i]), SIGKILL);
	}
	put("delayacct_stat: both spinners waited for the processor\n");
}

int main(int argc, char **argv)
{
	struct stat st;
	int proc_here = 0;
	if (stat("/proc/self/stat", &st) != 0) {
		mkdir("/proc", 0555);
		CHECK_EQ(mount("proc", "/proc", "proc", 0, 0), 0);
		proc_here = 1;
	}
	if (argc == 5 && strcmp(argv[1], "blkio") == 0)
		blkio(argv[2], atol(argv[3]), atol(argv[4]));
	else if (argc == 2 && strcmp(argv[1], "cpu") == 0)
		cpu();
	else
		CHECK(0);
	if (proc_here)
		umount2("/proc", MNT_DETACH);
	return 0;
}
