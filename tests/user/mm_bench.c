/*
 * Address-space benchmarks, one per run (argv[1]); prints "result <n>" with
 * the nanoseconds of one operation (guest instructions under icount):
 *   anon_fault   first write to a fresh anonymous 4 KiB page
 *   cow_fault    first write to a private page shared with a child by fork
 *   fork_64m     fork, exit and wait of a process with 64 MiB touched
 *   fork_exit    fork, exit and wait of this small process
 *   mmap_munmap  mmap and munmap of 1 MiB, untouched
 *   zero_fault   first read of a fresh anonymous page (maps the zero page)
 *   clear_page   zeroing 4 KiB that is already mapped
 * The floor of a first-touch fault is zero_fault + clear_page: the exception
 * round trip with the least fault handling, plus the zeroing itself.
 */
#include "uprog.h"
#include <stdlib.h>
#include <time.h>

#define P 4096UL

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static char *fresh(unsigned long len)
{
	char *p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	return p;
}

static void touch(char *p, unsigned long len)
{
	for (unsigned long o = 0; o < len; o += P)
		p[o] = 1;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	const unsigned long pages = 2048;
	unsigned long t0, t1, per = 0;

	if (!strcmp(what, "anon_fault")) {
		char *p = fresh(pages * P);
		t0 = ns();
		touch(p, pages * P);
		t1 = ns();
		per = (t1 - t0) / pages;
	} else if (!strcmp(what, "zero_fault")) {
		volatile char *p = fresh(pages * P);
		t0 = ns();
		for (unsigned long o = 0; o < pages * P; o += P)
			(void)p[o];
		t1 = ns();
		per = (t1 - t0) / pages;
	} else if (!strcmp(what, "clear_page")) {
		char *p = fresh(pages * P);
		touch(p, pages * P);
		t0 = ns();
		for (unsigned long o = 0; o < pages * P; o += P) {
			memset(p + o, 0, P);
			__asm__ volatile("" : : "r"(p + o) : "memory");
		}
		t1 = ns();
		per = (t1 - t0) / pages;
	} else if (!strcmp(what, "cow_fault")) {
		char *p = fresh(pages * P);
		touch(p, pages * P);
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			for (;;)
				pause();
		}
		t0 = ns();
		for (unsigned long o = 0; o < pages * P; o += P)
			p[o] = 2;
		t1 = ns();
		per = (t1 - t0) / pages;
		kill(pid, SIGKILL);
		CHECK(WIFSIGNALED(wait_status(pid)));
	} else if (!strcmp(what, "fork_64m")) {
		const unsigned long len = 64UL << 20;
		char *p = fresh(len);
		touch(p, len);
		const int rounds = 4;
		t0 = ns();
		for (int i = 0; i < rounds; i++) {
			pid_t pid = fork();
			CHECK(pid >= 0);
			if (pid == 0)
				_exit(0);
			CHECK_EQ(wait_status(pid), 0);
		}
		t1 = ns();
		per = (t1 - t0) / rounds;
	} else if (!strcmp(what, "fork_exit")) {
		const int rounds = 100;
		t0 = ns();
		for (int i = 0; i < rounds; i++) {
			pid_t pid = fork();
			CHECK(pid >= 0);
			if (pid == 0)
				_exit(0);
			CHECK_EQ(wait_status(pid), 0);
		}
		t1 = ns();
		per = (t1 - t0) / rounds;
	} else if (!strcmp(what, "mmap_munmap")) {
		const int rounds = 500;
		t0 = ns();
		for (int i = 0; i < rounds; i++) {
			char *p = mmap(0, 1UL << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			CHECK(p != MAP_FAILED);
			CHECK_EQ(munmap(p, 1UL << 20), 0);
		}
		t1 = ns();
		per = (t1 - t0) / rounds;
	} else {
		put("mm_bench: unknown benchmark\n");
		return 2;
	}
	say("result ", (long)per, "");
	return 0;
}
