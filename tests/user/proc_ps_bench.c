/*
 * What ps costs: with 1,000 sleeping processes, one pass that lists /proc
 * and reads every /proc/<pid>/stat the way ps does (open, read, close);
 * prints "result <n>" with the nanoseconds of the pass (guest instructions
 * under icount). argv[1] "ps" is that pass; "floor" opens, reads and closes
 * a small tmpfs file as many times, in the same setting.
 */
#include "uprog.h"
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#define PROCS 1000

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static void read_whole(const char *path, long *files)
{
	char buf[1024];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	close(fd);
	(*files)++;
}

int main(int argc, char **argv)
{
	int floor = argc > 1 && !strcmp(argv[1], "floor");
	static pid_t kids[PROCS];
	int p[2];
	long files = 0;

	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY)
		return 1;
	mkdir("/tmp", 01777);
	int tf = open("/tmp/ps_bench_floor", O_WRONLY | O_CREAT | O_TRUNC, 0600);
	CHECK(tf >= 0);
	CHECK_EQ(write(tf, "1 (x) S 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", 64), 64);
	close(tf);
	CHECK(pipe(p) == 0);
	for (int i = 0; i < PROCS; i++) {
		kids[i] = fork();
		CHECK(kids[i] >= 0);
		if (!kids[i]) {
			char c;
			close(p[1]);
			read(p[0], &c, 1);
			_exit(0);
		}
	}
	close(p[0]);

	unsigned long t0 = ns();
	if (floor) {
		for (int i = 0; i < PROCS; i++)
			read_whole("/tmp/ps_bench_floor", &files);
	} else {
		DIR *d = opendir("/proc");
		struct dirent *e;
		char path[300];
		CHECK(d != 0);
		while ((e = readdir(d))) {
			if (e->d_name[0] < '0' || e->d_name[0] > '9')
				continue;
			snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
			read_whole(path, &files);
		}
		closedir(d);
	}
	unsigned long t = ns() - t0;

	close(p[1]);
	for (int i = 0; i < PROCS; i++)
		wait_status(kids[i]);
	unlink("/tmp/ps_bench_floor");
	CHECK(files >= PROCS);
	say("result ", (long)t, "");
	return 0;
}
