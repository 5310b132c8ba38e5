/*
 * Program start-up costs, one per run (argv[1]); prints "result <n>" with
 * the nanoseconds (guest instructions under icount) of one fork, execve,
 * run to main and exit, and wait:
 *   static   this program again, a static one: its main returns at once
 *   dynamic  Debian's dynamically linked busybox running "true": the
 *            dynamic loader maps and relocates busybox and the C library
 * The difference of the two is the dynamic loading; static is the floor.
 * "exit" is the mode the static runs execute.
 */
#include "uprog.h"
#include <time.h>

#define RUNS 20

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static void run_once(const char *path, char *const argv[])
{
	char *const envp[] = { 0 };
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		syscall(SYS_execve, path, argv, envp);
		_exit(127);
	}
	CHECK_EQ(wait_status(pid), 0);
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	char *const self[] = { "exec_bench", "exit", 0 };
	char *const dyn[] = { "busybox_dyn", "true", 0 };
	const char *path;
	char *const *args;

	if (!strcmp(what, "exit"))
		return 0;
	if (!strcmp(what, "static")) {
		path = "/uprog/exec_bench";
		args = self;
	} else if (!strcmp(what, "dynamic")) {
		path = "/uprog/busybox_dyn";
		args = dyn;
	} else {
		put("FAIL: unknown benchmark\n");
		return 1;
	}
	/* One run first: the file's pages in the page cache. */
	run_once(path, args);
	unsigned long t0 = ns();
	for (int i = 0; i < RUNS; i++)
		run_once(path, args);
	say("result ", (long)((ns() - t0) / RUNS), "");
	return 0;
}
