/*
 * Memory following a process between cpusets on the two-node machine.
 *
 *   cpuset_migrate DIR   DIR is a mounted "cpuset" file system with the
 *                        cpusets n0 (node 0), n1 (node 1, memory_migrate
 *                        set) and k0 (node 0, memory_migrate clear)
 *
 * The process moves itself into n0 and fills 64 pages there, then into n1:
 * the write returns once every page is on node 1; then into k0: the pages
 * stay on node 1 while a new page comes from node 0. Contents are hashed
 * after every move. Prints "cpuset_migrate ok" or FAIL lines.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PAGE 4096UL
#define NPAGES 64UL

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

static int enter(const char *dir, const char *cs)
{
	char path[256], pid[32];
	snprintf(path, sizeof(path), "%s/%s/tasks", dir, cs);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int len = snprintf(pid, sizeof(pid), "%d\n", getpid());
	int rc = write(fd, pid, (size_t)len) == len ? 0 : -errno;
	close(fd);
	return rc;
}

/* How many of the n pages at p are on node. */
static int on_node(char *p, unsigned long n, int node)
{
	void *pages[NPAGES + 1];
	int status[NPAGES + 1];
	for (unsigned long i = 0; i < n; i++)
		pages[i] = p + i * PAGE;
	if (syscall(SYS_move_pages, 0, n, pages, NULL, status, 0) < 0)
		return -errno;
	int count = 0;
	for (unsigned long i = 0; i < n; i++)
		count += status[i] == node;
	return count;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: cpuset_migrate DIR\n");
		return 2;
	}
	const char *dir = argv[1];
	CHECK(enter(dir, "n0") == 0, "enter n0: %d", enter(dir, "n0"));
	char *p = mmap(NULL, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		printf("FAIL mmap: errno %d\n", errno);
		return 1;
	}
	for (unsigned long i = 0; i < NPAGES * PAGE; i++)
		p[i] = (char)(i * 7 + (i >> 12) * 31);
	uint64_t h = hash((unsigned char *)p, NPAGES * PAGE);
	CHECK(on_node(p, NPAGES, 0) == (int)NPAGES, "filled in n0: %d pages on node 0", on_node(p, NPAGES, 0));

	CHECK(enter(dir, "n1") == 0, "enter n1");
	CHECK(on_node(p, NPAGES, 1) == (int)NPAGES, "after entering n1: %d pages on node 1", on_node(p, NPAGES, 1));
	CHECK(hash((unsigned char *)p, NPAGES * PAGE) == h, "contents after the migration");

	CHECK(enter(dir, "k0") == 0, "enter k0");
	CHECK(on_node(p, NPAGES, 1) == (int)NPAGES, "after entering k0: %d pages still on node 1",
	      on_node(p, NPAGES, 1));
	char *q = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(q != MAP_FAILED, "mmap q");
	if (q != MAP_FAILED) {
		q[0] = 1;
		CHECK(on_node(q, 1, 0) == 1, "a new page in k0 comes from node 0");
	}
	CHECK(hash((unsigned char *)p, NPAGES * PAGE) == h, "contents at the end");
	if (!failures)
		printf("cpuset_migrate ok\n");
	return failures;
}
