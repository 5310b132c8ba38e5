/*
 * Random-number benchmarks, one per run (argv[1]); prints "result <n>":
 *   getrandom_64    ns per getrandom call of 64 bytes
 *   getrandom_1m    ns per getrandom call of 1 MiB
 * The generator is initialised by the suite before these run.
 */
#define _GNU_SOURCE
#include "uprog.h"
#include <time.h>

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static void result(unsigned long v) { say("result ", (long)v, ""); }

static unsigned char big[1 << 20];

static unsigned long bench_getrandom(size_t size, int rounds)
{
	for (int i = 0; i < 3; i++)
		CHECK_EQ(syscall(SYS_getrandom, big, size, 0), (long)size);
	unsigned long t0 = ns();
	for (int i = 0; i < rounds; i++)
		syscall(SYS_getrandom, big, size, 0);
	return (ns() - t0) / (unsigned long)rounds;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";

	if (!strcmp(what, "getrandom_64"))
		result(bench_getrandom(64, 2000));
	else if (!strcmp(what, "getrandom_1m"))
		result(bench_getrandom(sizeof(big), 8));
	else
		return 2;
	return 0;
}
