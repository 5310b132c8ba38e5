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

/*
 * Two processes on processor 0 take turns: the parent's step sends the
 * turn over and waits for it back, the child's waits and sends it back;
 * per round trip, after 100 untimed rounds.
 */
static unsigned long round_trips(int (*parent_step)(void), int (*child_step)(void))
{
	CHECK_EQ(pin(0), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		for (int i = 0; i < ROUNDS + 100; i++) {
			if (child_step())
				_exit(3);
		}
		_exit(0);
	}
	unsigned long t0 = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0)
			t0 = ns();
		CHECK_EQ(parent_step(), 0);
	}
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	return elapsed / ROUNDS;
}

static int sem_id;
static struct sembuf down[2] = { { 0, -1, 0 }, { 1, -1, 0 } }, up[2] = { { 0, 1, 0 }, { 1, 1, 0 } };

static int sem_parent(void) { return semop(sem_id, &up[1], 1) || semop(sem_id, &down[0], 1); }
static int sem_child(void) { return semop(sem_id, &down[1], 1) || semop(sem_id, &up[0], 1); }

static unsigned long bench_semop_rt(void)
{
	sem_id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(sem_id >= 0);
	unsigned long rt = round_trips(sem_parent, sem_child);
	CHECK_EQ(semctl(sem_id, 0, IPC_RMID), 0);
	return rt;
}

static mqd_t there, back;
static char msg[8] = "ping";

static int mq_parent(void)
{
	return mq_send(there, msg, 8, 0) || mq_receive(back, msg, sizeof(msg), NULL) != 8;
}
static int mq_child(void)
{
	return mq_receive(there, msg, sizeof(msg), NULL) != 8 || mq_send(back, msg, 8, 0);
}

static unsigned long bench_mq_rt(void)
{
	struct mq_attr attr = { .mq_maxmsg = 4, .mq_msgsize = 8 };
	mq_unlink("/bench_there");
	mq_unlink("/bench_back");
	there = mq_open("/bench_there", O_CREAT | O_RDWR, 0600, &attr);
	back = mq_open("/bench_back", O_CREAT | O_RDWR, 0600, &attr);
	CHECK(there != (mqd_t)-1 && back != (mqd_t)-1);
	unsigned long rt = round_trips(mq_parent, mq_child);
	mq_close(there);
	mq_close(back);
	mq_unlink("/bench_there");
	mq_unlink("/bench_back");
	return rt;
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
