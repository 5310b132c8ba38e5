/*
 * /dev/zero read throughput: reads 64 MiB from a node of (1, 5) in blocks
 * of argv[1] bytes (4096, 65536 or 1048576) and prints "result <n>",
 * nanoseconds (guest instructions under icount) per MiB, the lowest of
 * three runs. The node is made in a small tmpfs mounted over /root for the run.
 * "floor" instead times the same amount of memset into the
 * same buffer, the cost of zeroing the memory alone.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#define TOTAL (64UL << 20)

static unsigned long long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000ULL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "65536";
	int floor = !strcmp(what, "floor");
	size_t block = floor ? 65536 : strtoul(what, NULL, 0);
	if (!block || block > (1 << 20))
		return 2;

	static char buf[1 << 20];
	/*
	 * The node lives in a small tmpfs mounted over /root for the run: the
	 * root file system may be full after other benchmarks.
	 */
	const char *dir = "/root", *node = "/root/zero";
	if (!floor && mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0) {
		printf("zero_bench: FAIL mount errno %d\n", errno);
		return 1;
	}
	unlink(node);
	if (!floor && mknod(node, S_IFCHR | 0600, makedev(1, 5)) != 0) {
		printf("zero_bench: FAIL mknod errno %d\n", errno);
		umount(dir);
		return 1;
	}
	int fd = floor ? -1 : open(node, O_RDONLY);
	if (!floor && fd < 0) {
		printf("zero_bench: FAIL open errno %d\n", errno);
		umount(dir);
		return 1;
	}

	unsigned long long best = ~0ULL;
	for (int run = 0; run < 3; run++) {
		unsigned long long t0 = ns();
		for (size_t done = 0; done < TOTAL; done += block) {
			if (floor) {
				memset(buf, 0, block);
				__asm__ volatile("" ::"r"(buf) : "memory");
			} else if (read(fd, buf, block) != (ssize_t)block) {
				printf("zero_bench: FAIL short read errno %d\n", errno);
				close(fd);
				umount(dir);
				return 1;
			}
		}
		unsigned long long t = ns() - t0;
		if (t < best)
			best = t;
	}
	if (fd >= 0)
		close(fd);
	unlink(node);
	if (!floor)
		umount(dir);
	printf("result %llu\n", best / (TOTAL >> 20));
	return 0;
}
