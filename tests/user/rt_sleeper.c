/*
 * A real-time sleeper for the latency tracers' checks:
 *
 *   rt_sleeper PRIO N   becomes SCHED_FIFO at PRIO and sleeps 1 ms N times,
 *                       so that each wake-up is one a real-time tracer
 *                       follows; prints "rt_sleeper: ok" when all went well.
 */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: rt_sleeper PRIO N\n");
		return 2;
	}
	struct sched_param param = { .sched_priority = atoi(argv[1]) };
	int n = atoi(argv[2]);

	/* musl's sched_setscheduler is a stub that fails with ENOSYS: the system call itself. */
	if (syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &param)) {
		printf("rt_sleeper: sched_setscheduler: %s\n", strerror(errno));
		return 1;
	}
	for (int i = 0; i < n; i++) {
		struct timespec ts = { 0, 1000000 };

		if (nanosleep(&ts, NULL)) {
			printf("rt_sleeper: nanosleep: %s\n", strerror(errno));
			return 1;
		}
	}
	printf("rt_sleeper: ok\n");
	return 0;
}
