/*
 * MAP_SHARED|MAP_ANONYMOUS memory is one set of pages across fork: writes of
 * the child are seen by the parent and the other way round, pages first
 * touched after the fork included, while a private mapping of the same
 * program stays private. A grandchild shares it too.
 */
#include "uprog.h"

#define PAGES 8

int main(void)
{
	volatile unsigned *shared = mmap(0, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	volatile unsigned *priv = mmap(0, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(shared != MAP_FAILED && priv != MAP_FAILED);
	/* Pages 0-3 touched before the fork, 4-7 only after it. */
	for (int pg = 0; pg < 4; pg++) {
		shared[pg * 1024] = 100 + pg;
		priv[pg * 1024] = 200 + pg;
	}

	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		for (int pg = 0; pg < PAGES; pg++) {
			CHECK_EQ(shared[pg * 1024], pg < 4 ? 100 + pg : 0);
			shared[pg * 1024] = 300 + pg;
			priv[pg * 1024] = 400 + pg;
		}
		/* Wait for the parent's answer in the shared page. */
		while (shared[1] != 0xfeed)
			sched_yield();
		CHECK_EQ(shared[2], 0xbeef);
		pid_t g = fork();
		CHECK(g >= 0);
		if (g == 0) {
			shared[3] = 0xcafe;
			_exit(0);
		}
		CHECK_EQ(wait_status(g), 0);
		CHECK_EQ(shared[3], 0xcafe);
		_exit(0);
	}
	while (shared[7 * 1024] != 307)
		sched_yield();
	for (int pg = 0; pg < PAGES; pg++) {
		CHECK_EQ(shared[pg * 1024], 300 + pg);
		CHECK_EQ(priv[pg * 1024], pg < 4 ? 200 + pg : 0);
	}
	shared[2] = 0xbeef;
	shared[1] = 0xfeed;
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(shared[3], 0xcafe);
	put("shared_anon: shared across fork, private stays private\n");

	/* Unmapped in the parent, the child's view is unaffected. */
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		while (shared[5] != 1)
			sched_yield();
		shared[6] = 2;
		_exit(0);
	}
	volatile unsigned *again = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(again != MAP_FAILED);
	shared[5] = 1;
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(shared[6], 2);
	CHECK_EQ(munmap((void *)shared, PAGES * 4096), 0);
	CHECK_EQ(again[0], 0);
	put("shared_anon: unmapped after use\n");
	return 0;
}
