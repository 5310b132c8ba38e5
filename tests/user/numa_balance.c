/*
 * Automatic NUMA balancing seen from a process on the two-node test machine.
 *
 *   numa_balance follow    memory first touched on node 0 follows the process to node 1
 *   numa_balance stay      with balancing off the same memory stays on node 0 (3 s of touching)
 *
 * The process fills 8 MiB while it runs on a CPU of node 0, then binds itself
 * to a CPU of node 1 and keeps touching the memory; the kernel's scanner and
 * hinting faults must move every page to node 1 with its contents intact.
 * The node of each page comes from move_pages with no target nodes. Each failed check
 * prints a "FAIL" line; the exit status is the number of failures.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PAGE 4096UL
#define NPAGES 2048UL /* 8 MiB */

static int failures;

#define CHECK(cond, ...)                                                       \
	do {                                                                   \
		if (!(cond)) {                                                 \
			printf("FAIL %s:%d: ", __func__, __LINE__);            \
			printf(__VA_ARGS__);                                   \
			printf("\n");                                          \
			failures++;                                            \
		}                                                              \
	} while (0)

static uint64_t hash(const unsigned char *p, unsigned long len)
{
	uint64_t h = 0xcbf29ce484222325ULL;
	for (unsigned long i = 0; i < len; i++)
		h = (h ^ p[i]) * 0x100000001b3ULL;
	return h;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The first CPU of a node (its sysfs cpulist), or fallback when that cannot be read. */
static int first_cpu_of(int node, int fallback)
{
	char path[64];
	int cpu = fallback;
	snprintf(path, sizeof(path), "/sys/devices/system/node/node%d/cpulist", node);
	FILE *f = fopen(path, "r");
	if (f) {
		if (fscanf(f, "%d", &cpu) != 1)
			cpu = fallback;
		fclose(f);
	}
	return cpu;
}

static int bind_to_cpu(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set) < 0)
		return -errno;
	/* The move happens when we next leave the CPU; make sure we have. */
	sched_yield();
	return sched_getcpu() == cpu ? 0 : -EAGAIN;
}

/* Pages of p on node 1 (the query form of move_pages); -1 when the query fails. */
static long on_node1(char *p, void **pages, int *status)
{
	for (unsigned long i = 0; i < NPAGES; i++)
		pages[i] = p + i * PAGE;
	if (syscall(SYS_move_pages, 0, NPAGES, pages, NULL, status, 0) < 0)
		return -1;
	long n = 0;
	for (unsigned long i = 0; i < NPAGES; i++)
		n += status[i] == 1;
	return n;
}

/* follow: every page must reach node 1 within 120 s; else none may within 3 s. */
static void run(int follow)
{
	void **pages = malloc(NPAGES * sizeof(void *));
	int *status = malloc(NPAGES * sizeof(int));

	const int cpu0 = first_cpu_of(0, 0), cpu1 = first_cpu_of(1, 1);
	CHECK(bind_to_cpu(cpu0) == 0, "run on CPU %d of node 0", cpu0);
	unsigned char *p = mmap(NULL, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED, "mmap");
	if (p == MAP_FAILED)
		return;
	for (unsigned long i = 0; i < NPAGES * PAGE; i++)
		p[i] = (unsigned char)(i * 13 + (i >> 12) * 7);
	const uint64_t h = hash(p, NPAGES * PAGE);
	/*
	 * New pages wait in their CPU's batch before they reach the LRU lists, and
	 * a page off the lists cannot be moved; with that CPU idle later the
	 * batch would never be flushed. Pushing more pages through it flushes
	 * ours.
	 */
	unsigned char *spare = mmap(NULL, 64 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(spare != MAP_FAILED, "mmap spare");
	if (spare != MAP_FAILED)
		for (unsigned long i = 0; i < 64; i++)
			spare[i * PAGE] = 1;
	CHECK(on_node1((char *)p, pages, status) == 0, "first placed on node 0 (first page on node %d)", status[0]);

	CHECK(bind_to_cpu(cpu1) == 0, "run on CPU %d of node 1", cpu1);
	const double t0 = now();
	long moved = 0;
	uint64_t sum = 0;
	/* Touch every page, reading and writing, until all are local or time runs out. */
	while (now() - t0 < (follow ? 120 : 3)) {
		for (int round = 0; round < 8; round++)
			for (unsigned long i = 0; i < NPAGES; i++) {
				sum += p[i * PAGE + 1];
				p[i * PAGE + 2] = p[i * PAGE + 2];
			}
		moved = on_node1((char *)p, pages, status);
		if (follow && moved == (long)NPAGES)
			break;
	}
	printf("numa_balance: %ld of %lu pages on node 1 after %.1f s (sum %llu)\n", moved, NPAGES, now() - t0,
	       (unsigned long long)sum);
	if (follow)
		CHECK(moved == (long)NPAGES, "every page followed to node 1: %ld of %lu", moved, NPAGES);
	else
		CHECK(moved == 0, "pages stayed on node 0: %ld of %lu moved", moved, NPAGES);
	CHECK(hash(p, NPAGES * PAGE) == h, "contents after the moves");
	CHECK(sched_getcpu() == cpu1, "still on CPU %d", cpu1);

	free(pages);
	free(status);
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "follow";
	setvbuf(stdout, NULL, _IONBF, 0);
	if (!strcmp(what, "follow"))
		run(1);
	else if (!strcmp(what, "stay"))
		run(0);
	else
		return 100;
	if (!failures)
		printf("numa_balance %s ok\n", what);
	return failures;
}
