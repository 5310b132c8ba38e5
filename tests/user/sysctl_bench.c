/*
 * The sysctl read benchmark, one per run (argv[1]); prints "result <n>",
 * nanoseconds per operation (guest instructions under icount):
 *   ostype  open, read and close of /proc/sys/kernel/ostype
 *   floor   the same of a small file on the root file system
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static unsigned long read_loop(const char *path, int rounds)
{
	char buf[128];
	unsigned long t0 = ns();

	for (int i = 0; i < rounds; i++) {
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		CHECK(read(fd, buf, sizeof(buf)) > 0);
		close(fd);
	}
	return (ns() - t0) / (unsigned long)rounds;
}

int main(int argc, char **argv)
{
	const int rounds = 2000;
	const char *path = "/proc/sys/kernel/ostype";

	CHECK(argc == 2);
	if (access(path, R_OK)) {
		mkdir("/proc", 0555);
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	}
	if (!strcmp(argv[1], "floor")) {
		char text[16];
		int n, fd;

		/* The same text, from a plain file. */
		fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		n = (int)read(fd, text, sizeof(text));
		CHECK(n > 0);
		close(fd);
		fd = open("/sysctl_bench_floor", O_CREAT | O_TRUNC | O_WRONLY, 0644);
		CHECK(fd >= 0);
		CHECK(write(fd, text, n) == n);
		close(fd);
		path = "/sysctl_bench_floor";
	} else {
		CHECK(!strcmp(argv[1], "ostype"));
	}
	read_loop(path, 100); /* warm the caches */
	say("result ", (long)read_loop(path, rounds), "\n");
	if (path[1] == 's')
		unlink(path);
	return 0;
}
