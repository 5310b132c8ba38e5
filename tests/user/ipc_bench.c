/*
 * IPC benchmarks, one per run (argv[1]); prints "result <n>", nanoseconds
 * (guest instructions under icount) per round trip of two processes pinned
 * to processor 0:
 *   semop_rt_same  each waits on a semaphore of its own (semop -1) and
 *                  wakes the other's (semop +1)
 *   mq_rt_same     one 8-byte message there over one POSIX queue and back
 *                  over another
 */
#include "uprog.h"
#include <fcntl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#define ROUNDS 4000

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static int pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof(set), &set);
}

static unsigned long bench_semop_rt(void)
{
	int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(pin(0), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	struct sembuf down[2] = { { 0, -1, 0 }, { 1, -1, 0 } }, up[2] = { { 0, 1, 0 }, { 1, 1, 0 } };
	if (pid == 0) {
		for (int i = 0; i < ROUNDS + 100; i++) {
			if (semop(id, &down[1], 1) || semop(id, &up[0], 1))
				_exit(3);
		}
		_exit(0);
	}
	unsigned long t0 = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0)
			t0 = ns();
		CHECK_EQ(semop(id, &up[1], 1), 0);
		CHECK_EQ(semop(id, &down[0], 1), 0);
	}
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	return elapsed / ROUNDS;
}

static unsigned long bench_mq_rt(void)
{
	struct mq_attr attr = { .mq_maxmsg = 4, .mq_msgsize = 8 };
	mq_unlink("/bench_there");
	mq_unlink("/bench_back");
	mqd_t there = mq_open("/bench_there", O_CREAT | O_RDWR, 0600, &attr);
	mqd_t back = mq_open("/bench_back", O_CREAT | O_RDWR, 0600, &attr);
	CHECK(there != (mqd_t)-1 && back != (mqd_t)-1);
	CHECK_EQ(pin(0), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	char msg[8] = "ping";
	if (pid == 0) {
		for (int i = 0; i < ROUNDS + 100; i++) {
			if (mq_receive(there, msg, sizeof(msg), NULL) != 8 || mq_send(back, msg, 8, 0))
				_exit(3);
		}
		_exit(0);
	}
	unsigned long t0 = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0)
			t0 = ns();
		CHECK_EQ(mq_send(there, msg, 8, 0), 0);
		CHECK_EQ(mq_receive(back, msg, sizeof(msg), NULL), 8);
	}
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	mq_close(there);
	mq_close(back);
	mq_unlink("/bench_there");
	mq_unlink("/bench_back");
	return elapsed / ROUNDS;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	if (!strcmp(what, "semop_rt_same"))
		say("result ", (long)bench_semop_rt(), "");
	else if (!strcmp(what, "mq_rt_same"))
		say("result ", (long)bench_mq_rt(), "");
	else
		return 2;
	return 0;
}
