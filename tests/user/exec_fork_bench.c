/*
 * The cost exec adds to starting a process, one per run (argv[1]); prints
 * "result <n>" with the nanoseconds (guest instructions under icount) of
 * one round:
 *   fork   fork, the child exits at once, wait: the floor
 *   exec   fork, the child executes this static program again (whose main
 *          returns at once), wait
 * "exit" is the mode the executed copies run.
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

static void round_trip(int exec)
{
	static char *const argv[] = { "exec_fork_bench", "exit", 0 };
	static char *const envp[] = { 0 };
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (exec)
			syscall(SYS_execve, "/uprog/exec_fork_bench", argv, envp);
		_exit(exec ? 127 : 0);
	}
	CHECK_EQ(wait_status(pid), 0);
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	if (!strcmp(what, "exit"))
		return 0;
	if (strcmp(what, "fork") && strcmp(what, "exec")) {
		put("FAIL: unknown benchmark\n");
		return 1;
	}
	int exec = !strcmp(what, "exec");
	/* One round first: the program's pages in the page cache. */
	round_trip(exec);
	unsigned long t0 = ns();
	for (int i = 0; i < RUNS; i++)
		round_trip(exec);
	say("result ", (long)((ns() - t0) / RUNS), "");
	return 0;
}
