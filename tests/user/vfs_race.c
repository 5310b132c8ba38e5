/*
 * Renames racing path walks and unlinks on every processor: renamers put
 * a fresh link to one of two files over the name "cur" again and again (a
 * rename replaces its target in one step), so "cur" always exists; readers
 * stat it through several paths and must always find one of the two files
 * (never a missing name, never a third file), while other threads create
 * and remove files in the same directory. Arguments: seconds (default 3).
 */
#include "uprog.h"
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <stdio.h>

static volatile int stop;
static unsigned long ino_a, ino_b;
static volatile long bad, exchanges, walks, churns;

static void *exchanger(void *arg)
{
	long id = (long)arg, n = 0;
	char tmp[32] = "/race/dir/tmp";
	fmt_num(tmp + strlen(tmp), (unsigned long)id, 0);
	while (!stop) {
		const char *src = (n & 1) ? "/race/dir/sub/../b" : "/race/dir/a";
		if (link(src, tmp) || rename(tmp, (n & 2) ? "/race/dir/./cur" : "/race/dir/cur")) {
			__sync_fetch_and_add(&bad, 1);
			say("FAIL replace: errno ", errno, "");
			unlink(tmp);
		}
		/* Onto another name of the same file a rename does nothing: that link stays behind. */
		if (unlink(tmp) && errno != ENOENT) {
			__sync_fetch_and_add(&bad, 1);
			say("FAIL unlink: errno ", errno, "");
		}
		n++;
	}
	__sync_fetch_and_add(&exchanges, n);
	return 0;
}

static void *reader(void *arg)
{
	(void)arg;
	long n = 0;
	struct stat st;
	static const char *const names[] = { "/race/dir/cur", "/race/dir/sub/../cur", "/race/dir/./cur",
					     "/race/link_to_cur" };
	while (!stop) {
		for (unsigned i = 0; i < 4; i++) {
			if (stat(names[i], &st) != 0) {
				__sync_fetch_and_add(&bad, 1);
				say("FAIL stat errno ", errno, "");
				continue;
			}
			if (st.st_ino != ino_a && st.st_ino != ino_b) {
				__sync_fetch_and_add(&bad, 1);
				say("FAIL torn result, inode ", (long)st.st_ino, "");
			}
			n++;
		}
	}
	__sync_fetch_and_add(&walks, n);
	return 0;
}

static void *churner(void *arg)
{
	long id = (long)arg, n = 0;
	char name[64] = "/race/dir/c";
	char *p = fmt_num(name + strlen(name), (unsigned long)id, 0);
	while (!stop) {
		*p = '_';
		fmt_num(p + 1, (unsigned long)(n % 16), 0);
		int fd = open(name, O_CREAT | O_WRONLY, 0644);
		if (fd < 0 || close(fd) || unlink(name)) {
			__sync_fetch_and_add(&bad, 1);
			say("FAIL churn errno ", errno, "");
		}
		n++;
	}
	__sync_fetch_and_add(&churns, n);
	return 0;
}

int main(int argc, char **argv)
{
	long seconds = argc > 1 ? atol(argv[1]) : 3;
	struct stat st;

	CHECK_EQ(mkdir("/race", 0755), 0);
	CHECK_EQ(mkdir("/race/dir", 0755), 0);
	CHECK_EQ(mkdir("/race/dir/sub", 0755), 0);
	int fd = open("/race/dir/a", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	fd = open("/race/dir/b", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK_EQ(link("/race/dir/a", "/race/dir/cur"), 0);
	CHECK_EQ(symlink("dir/cur", "/race/link_to_cur"), 0);
	CHECK_EQ(stat("/race/dir/a", &st), 0);
	ino_a = st.st_ino;
	CHECK_EQ(stat("/race/dir/b", &st), 0);
	ino_b = st.st_ino;

	pthread_t t[8];
	int n = 0;
	CHECK_EQ(pthread_create(&t[n++], 0, exchanger, (void *)0), 0);
	CHECK_EQ(pthread_create(&t[n++], 0, exchanger, (void *)1), 0);
	for (long i = 0; i < 4; i++)
		CHECK_EQ(pthread_create(&t[n++], 0, reader, 0), 0);
	for (long i = 0; i < 2; i++)
		CHECK_EQ(pthread_create(&t[n++], 0, churner, (void *)i), 0);

	struct timespec end, now;
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += seconds;
	do {
		struct timespec nap = { 0, 50 * 1000 * 1000 };
		nanosleep(&nap, 0);
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while (now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec));
	stop = 1;
	for (int i = 0; i < n; i++)
		pthread_join(t[i], 0);

	say("vfs_race: replacing renames ", exchanges, "");
	say("vfs_race: walks ", walks, "");
	say("vfs_race: creates and removes ", churns, "");
	CHECK_EQ(bad, 0);
	CHECK(exchanges > 0 && walks > 0 && churns > 0);

	/* Everything made goes again. */
	CHECK_EQ(unlink("/race/link_to_cur"), 0);
	CHECK_EQ(unlink("/race/dir/cur"), 0);
	CHECK_EQ(unlink("/race/dir/a"), 0);
	CHECK_EQ(unlink("/race/dir/b"), 0);
	CHECK_EQ(rmdir("/race/dir/sub"), 0);
	CHECK_EQ(rmdir("/race/dir"), 0);
	CHECK_EQ(rmdir("/race"), 0);
	put("vfs_race: passed\n");
	return 0;
}
