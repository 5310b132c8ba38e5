/*
 * Name-operation benchmarks, one per run (argv[1]); prints "result <n>",
 * nanoseconds per operation (guest instructions under icount):
 *   stat5          stat of a cached 5-component path
 *   null           a system call that does nothing (getppid)
 *   copy_stat      filling and copying out a stat record: fstat of an open
 *                  descriptor less a null call (no name is walked)
 *   open_close     open and close of that path
 *   create_unlink  create then unlink 10,000 files in one directory, per file
 *   create_unlink4 the same in four processes at once, each in its own
 *                  directory: wall time per file of one process
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static const char deep[] = "/vb/a/b/c/d";
static const char path5[] = "/vb/a/b/c/d/f";

static void setup(void)
{
	mkdir("/vb", 0755);
	mkdir("/vb/a", 0755);
	mkdir("/vb/a/b", 0755);
	mkdir("/vb/a/b/c", 0755);
	mkdir(deep, 0755);
	int fd = open(path5, O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
}

/* Creates and removes n files in dir; the nanoseconds it took. */
static unsigned long create_unlink(const char *dir, int n)
{
	char name[64];
	size_t l = strlen(dir);
	memcpy(name, dir, l);
	name[l] = '/';
	CHECK(mkdir(dir, 0755) == 0);
	unsigned long t0 = ns();
	for (int i = 0; i < n; i++) {
		fmt_num(name + l + 1, (unsigned long)i, 0);
		int fd = open(name, O_CREAT | O_EXCL | O_WRONLY, 0644);
		CHECK(fd >= 0);
		close(fd);
	}
	for (int i = 0; i < n; i++) {
		fmt_num(name + l + 1, (unsigned long)i, 0);
		CHECK_EQ(unlink(name), 0);
	}
	unsigned long t1 = ns();
	CHECK_EQ(rmdir(dir), 0);
	return t1 - t0;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	const int rounds = 2000;
	unsigned long t0, t1, per = 0;
	struct stat st;

	setup();
	if (!strcmp(what, "stat5")) {
		CHECK_EQ(stat(path5, &st), 0);
		t0 = ns();
		for (int i = 0; i < rounds; i++)
			stat(path5, &st);
		t1 = ns();
		per = (t1 - t0) / rounds;
	} else if (!strcmp(what, "null")) {
		t0 = ns();
		for (int i = 0; i < rounds; i++)
			syscall(SYS_getppid);
		t1 = ns();
		per = (t1 - t0) / rounds;
	} else if (!strcmp(what, "copy_stat")) {
		int fd = open(path5, O_RDONLY);
		CHECK(fd >= 0);
		t0 = ns();
		for (int i = 0; i < rounds; i++)
			fstat(fd, &st);
		t1 = ns();
		unsigned long f = (t1 - t0) / rounds;
		t0 = ns();
		for (int i = 0; i < rounds; i++)
			syscall(SYS_getppid);
		t1 = ns();
		unsigned long n = (t1 - t0) / rounds;
		per = f > n ? f - n : 0;
		close(fd);
	} else if (!strcmp(what, "open_close")) {
		t0 = ns();
		for (int i = 0; i < rounds; i++)
			close(open(path5, O_RDONLY));
		t1 = ns();
		per = (t1 - t0) / rounds;
	} else if (!strcmp(what, "create_unlink")) {
		per = create_unlink("/vb/one", 10000) / 10000;
	} else if (!strcmp(what, "create_unlink4")) {
		pid_t kids[4];
		t0 = ns();
		for (int k = 0; k < 4; k++) {
			kids[k] = fork();
			CHECK(kids[k] >= 0);
			if (kids[k] == 0) {
				char dir[16] = "/vb/p";
				fmt_num(dir + 5, (unsigned long)k, 0);
				create_unlink(dir, 10000);
				_exit(0);
			}
		}
		for (int k = 0; k < 4; k++) {
			int status;
			CHECK_EQ(waitpid(kids[k], &status, 0), kids[k]);
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		}
		t1 = ns();
		per = (t1 - t0) / 10000;
	} else {
		put("vfs_bench: unknown benchmark\n");
		return 2;
	}
	say("result ", (long)per, "");
	return 0;
}
