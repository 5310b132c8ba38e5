/*
 * Readers walk every per-process directory of /proc (every file of every
 * process: open, read to the end, close; every link: readlink; down into
 * task/, fd/, fdinfo/, ns/ and attr/) while other processes fork, start
 * threads and exit. Files of a process that exits under a reader must give
 * what they had or an error, never hang or crash. Usage: proc_walk <seconds>.
 */
#include "uprog.h"
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

enum { READERS = 3 };

static long files_read, bad_errors;

/*
 * EISDIR: an fd entry listed while its descriptor was being reopened has
 * no known type, so it is opened, and the other reader's descriptor may
 * be a directory by then.
 */
static int expected_error(int e)
{
	return e == ENOENT || e == ESRCH || e == EACCES || e == EPERM || e == EINVAL || e == EIO || e == EISDIR;
}

static void note_error(const char *what, const char *path, int e)
{
	if (expected_error(e))
		return;
	if (bad_errors++ < 5) {
		put(what);
		put(path);
		say(": errno ", e, "");
	}
}

static void walk(const char *dir, int depth)
{
	DIR *d = opendir(dir);
	struct dirent *e;
	char path[512], buf[4096];

	if (!d) {
		note_error("opendir ", dir, errno);
		return;
	}
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		/* Writing is not this test's business, and mem/pagemap reads are large. */
		if (!strcmp(e->d_name, "mem") || !strcmp(e->d_name, "pagemap") || !strcmp(e->d_name, "clear_refs"))
			continue;
		snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
		if (e->d_type == DT_DIR) {
			if (depth < 3 && strcmp(e->d_name, "net") != 0)
				walk(path, depth + 1);
			continue;
		}
		if (e->d_type == DT_LNK) {
			if (readlink(path, buf, sizeof(buf)) < 0)
				note_error("readlink ", path, errno);
			continue;
		}
		int fd = open(path, O_RDONLY | O_NONBLOCK);
		if (fd < 0) {
			note_error("open ", path, errno);
			continue;
		}
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			;
		if (n < 0)
			note_error("read ", path, errno);
		close(fd);
		__atomic_add_fetch(&files_read, 1, __ATOMIC_RELAXED);
	}
	closedir(d);
}

/* One pass over every process directory of /proc. */
static void walk_all(void)
{
	DIR *d = opendir("/proc");
	struct dirent *e;
	char path[300];

	if (!d)
		_exit(3);
	while ((e = readdir(d))) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%s", e->d_name);
		walk(path, 1);
	}
	closedir(d);
	walk("/proc/self", 1);
}

static void *spin_thread(void *arg)
{
	(void)arg;
	usleep(1000);
	return 0;
}

/* Forks short-lived processes, some with threads, until the deadline. */
static void churn(time_t end)
{
	while (time(0) < end) {
		pid_t c = fork();
		if (c == 0) {
			pthread_t th[2];
			int n = getpid() % 3;
			for (int i = 0; i < n && i < 2; i++)
				pthread_create(&th[i], 0, spin_thread, 0);
			usleep(500 * (unsigned)(getpid() % 4));
			_exit(0);
		}
		if (c > 0)
			wait_status(c);
	}
}

int main(int argc, char **argv)
{
	int seconds = argc > 1 ? atoi(argv[1]) : 3;
	time_t end = time(0) + seconds;
	pid_t readers[READERS], churner;
	int p[2];
	long walks = 0;

	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		say("mount proc: errno ", errno, "");
		return 1;
	}
	CHECK(pipe(p) == 0);
	churner = fork();
	if (!churner) {
		churn(end);
		_exit(0);
	}
	for (int i = 0; i < READERS; i++) {
		readers[i] = fork();
		if (!readers[i]) {
			long n = 0;
			close(p[0]);
			while (time(0) < end) {
				walk_all();
				n++;
			}
			char line[64];
			snprintf(line, sizeof(line), "%ld %ld %ld\n", n, files_read, bad_errors);
			write(p[1], line, strlen(line));
			_exit(bad_errors ? 2 : 0);
		}
	}
	close(p[1]);
	long files = 0;
	for (int i = 0; i < READERS; i++)
		CHECK_EQ(wait_status(readers[i]), 0);
	CHECK_EQ(wait_status(churner), 0);
	char buf[256];
	size_t got = 0;
	ssize_t n;
	while (got < sizeof(buf) - 1 && (n = read(p[0], buf + got, sizeof(buf) - 1 - got)) > 0)
		got += (size_t)n;
	CHECK(got > 0);
	buf[got] = 0;
	for (char *s = buf; *s;) {
		long w = strtol(s, &s, 10), f = strtol(s, &s, 10);
		strtol(s, &s, 10);
		while (*s == '\n')
			s++;
		walks += w;
		files += f;
	}
	CHECK(walks > 0);
	say("proc_walk: walks ", walks, "");
	say("proc_walk: files read ", files, "");
	put("proc_walk: passed\n");
	return 0;
}
