/*
 * Many processes and threads at once: processes that each fill and check
 * their own memory and exit with their own status, and threads of one
 * process (CLONE_VM|CLONE_THREAD through pthreads) that share its memory,
 * each filling its own part of a common mapping and its own mapping, with a
 * counter they all increment. With several processors they run in parallel.
 */
#include "uprog.h"
#include <pthread.h>
#include <stdlib.h>

#define NPROC 12
#define NTHREAD 8
#define ROUNDS 2000

static unsigned char *common;
static volatile unsigned long counter;

static void fill_check(unsigned char *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(seed * 31 + i);
	for (size_t i = 0; i < n; i++)
		CHECK_EQ(p[i], (unsigned char)(seed * 31 + i));
}

static void *thread_main(void *arg)
{
	unsigned id = (unsigned)(uintptr_t)arg;
	unsigned char *own = mmap(0, 8 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(own != MAP_FAILED);
	fill_check(own, 8 * 4096, id);
	fill_check(common + id * 4 * 4096, 4 * 4096, id + 100);
	for (int i = 0; i < ROUNDS; i++)
		__atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
	CHECK_EQ(munmap(own, 8 * 4096), 0);
	return (void *)(uintptr_t)(id + 1);
}

int main(void)
{
	pid_t pids[NPROC];
	for (int i = 0; i < NPROC; i++) {
		pids[i] = fork();
		CHECK(pids[i] >= 0);
		if (pids[i] == 0) {
			size_t len = (size_t)(i + 1) * 4096;
			unsigned char *p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			CHECK(p != MAP_FAILED);
			fill_check(p, len, (unsigned)i);
			_exit(10 + i);
		}
	}
	for (int i = 0; i < NPROC; i++) {
		int st = wait_status(pids[i]);
		CHECK(WIFEXITED(st));
		CHECK_EQ(WEXITSTATUS(st), 10 + i);
	}
	put("procs_threads: processes exited with their own status\n");

	common = mmap(0, NTHREAD * 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(common != MAP_FAILED);
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	/* No guard page: the stacks need no protection change. */
	pthread_attr_setguardsize(&attr, 0);
	pthread_attr_setstacksize(&attr, 64 * 1024);
	pthread_t th[NTHREAD];
	for (int i = 0; i < NTHREAD; i++)
		CHECK_EQ(pthread_create(&th[i], &attr, thread_main, (void *)(uintptr_t)i), 0);
	for (int i = 0; i < NTHREAD; i++) {
		void *ret = 0;
		CHECK_EQ(pthread_join(th[i], &ret), 0);
		CHECK_EQ((uintptr_t)ret, i + 1);
	}
	CHECK_EQ(counter, NTHREAD * ROUNDS);
	for (int i = 0; i < NTHREAD; i++)
		for (size_t b = 0; b < 4 * 4096; b += 509)
			CHECK_EQ(common[i * 4 * 4096 + b], (unsigned char)((i + 100) * 31 + b));
	put("procs_threads: threads shared one address space\n");

	/* Threads and fork together: a child forked while threads run has one thread and a copy. */
	for (int i = 0; i < NTHREAD; i++)
		CHECK_EQ(pthread_create(&th[i], &attr, thread_main, (void *)(uintptr_t)i), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		fill_check(common, NTHREAD * 4 * 4096, 7);
		_exit(0);
	}
	for (int i = 0; i < NTHREAD; i++)
		CHECK_EQ(pthread_join(th[i], 0), 0);
	CHECK_EQ(wait_status(pid), 0);
	for (int i = 0; i < NTHREAD; i++)
		CHECK_EQ(common[i * 4 * 4096 + 1], (unsigned char)((i + 100) * 31 + 1));
	put("procs_threads: fork beside running threads\n");
	return 0;
}
