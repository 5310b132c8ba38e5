/*
 * Helpers for the control-group boots:
 *   cgroup_e2e fork_limit          fork twice, keeping the first child; print
 *                                  "fork1 ok fork2 errno N" (or what happened)
 *   cgroup_e2e spin                burn processor time until killed
 *   cgroup_e2e sysspin             burn processor time mostly inside system
 *                                  calls (copying through a pipe) until killed
 *   cgroup_e2e race D1 D2 ROUNDS   three processes fork and reap children
 *                                  without pause while this one moves them,
 *                                  and the children it finds, between the
 *                                  cgroups D1 and D2; prints "race ok" when
 *                                  every move succeeded or found its task
 *                                  gone, and both cgroups ended empty; with
 *                                  a fifth argument "new-refused", a child
 *                                  refused with EINVAL (not yet run, as the
 *                                  cpu controller wants it) counts as moved
 *   cgroup_e2e setns_cat PID FILE  enter the cgroup namespace of PID and
 *                                  print FILE
 *   cgroup_e2e unshare PROG ARGS   run PROG in a new cgroup namespace
 *   cgroup_e2e unshare_unpriv      as uid 65534, try a new cgroup namespace;
 *                                  print "unshare errno N" or "unshare ok"
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int fork_limit(void)
{
	pid_t c1 = fork();

	if (c1 == 0) {
		pause();
		_exit(0);
	}
	if (c1 < 0) {
		printf("fork1 errno %d\n", errno);
		return 1;
	}
	pid_t c2 = fork();
	if (c2 == 0)
		_exit(0);
	int err = c2 < 0 ? errno : 0;

	if (c2 > 0) {
		waitpid(c2, NULL, 0);
		printf("fork1 ok fork2 ok\n");
	} else {
		printf("fork1 ok fork2 errno %d\n", err);
	}
	kill(c1, SIGKILL);
	waitpid(c1, NULL, 0);
	return 0;
}

/* Copies 32 KiB into a pipe and back out, over and over: the time goes to the kernel's copies. */
static int sysspin(void)
{
	static char buf[32768];
	int fds[2];

	if (pipe(fds)) {
		perror("pipe");
		return 1;
	}
	for (;;) {
		if (write(fds[1], buf, sizeof(buf)) != (ssize_t)sizeof(buf) ||
		    read(fds[0], buf, sizeof(buf)) != (ssize_t)sizeof(buf)) {
			perror("sysspin");
			return 1;
		}
	}
}

/* Writes the id into dir/cgroup.procs; 0 or the error. */
static int move_to(const char *dir, pid_t pid)
{
	char path[256], buf[32];
	int fd, n, ret = 0;

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	n = snprintf(buf, sizeof(buf), "%d\n", pid);
	if (write(fd, buf, n) != n)
		ret = errno;
	close(fd);
	return ret;
}

/* Reads up to max ids of dir/cgroup.procs. */
static int read_procs(const char *dir, pid_t *ids, int max)
{
	char path[256], buf[4096];
	int fd, n, count = 0;

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = 0;
	for (char *p = strtok(buf, "\n"); p && count < max; p = strtok(NULL, "\n"))
		ids[count++] = atoi(p);
	return count;
}

static int populated(const char *dir)
{
	char path[256], buf[64];
	int fd, n;

	snprintf(path, sizeof(path), "%s/cgroup.events", dir);
	fd = open(path, O_RDONLY);
	if (fd < 0) {
		/* A version-1 cgroup: populated while it lists a task. */
		snprintf(path, sizeof(path), "%s/tasks", dir);
		fd = open(path, O_RDONLY);
		if (fd < 0)
			return -1;
		n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		return n < 0 ? -1 : n > 0;
	}
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	return strstr(buf, "populated 1") != NULL;
}

static int race(const char *d1, const char *d2, int rounds, int new_refused)
{
	enum { FORKERS = 3 };
	pid_t forkers[FORKERS];
	const char *dirs[2] = { d1, d2 };
	int bad = 0;

	for (int i = 0; i < FORKERS; i++) {
		forkers[i] = fork();
		if (forkers[i] == 0) {
			for (;;) {
				pid_t c = fork();

				if (c == 0)
					_exit(0);
				if (c > 0)
					waitpid(c, NULL, 0);
			}
		}
		if (forkers[i] < 0) {
			printf("race: fork errno %d\n", errno);
			return 1;
		}
	}
	for (int r = 0; r < rounds && !bad; r++) {
		for (int i = 0; i < FORKERS; i++) {
			int err = move_to(dirs[(r + i) & 1], forkers[i]);

			if (err && err != ESRCH) {
				printf("race: moving %d errno %d\n", forkers[i], err);
				bad = 1;
			}
		}
		/* Children between fork and exit: move whatever is listed now. */
		pid_t ids[64];
		int n = read_procs(dirs[r & 1], ids, 64);

		for (int k = 0; k < n; k++) {
			int err = move_to(dirs[(r + 1) & 1], ids[k]);

			/* The cpu controller refuses a child that has not run yet. */
			if (err == EINVAL && new_refused)
				continue;
			if (err && err != ESRCH) {
				printf("race: moving child %d errno %d\n", ids[k], err);
				bad = 1;
			}
		}
	}
	for (int i = 0; i < FORKERS; i++) {
		kill(forkers[i], SIGKILL);
		waitpid(forkers[i], NULL, 0);
	}
	/* Reaped children leave at once; give exiting grandchildren a moment. */
	for (int tries = 0; tries < 100 && (populated(d1) || populated(d2)); tries++)
		usleep(50000);
	if (populated(d1) != 0 || populated(d2) != 0) {
		printf("race: cgroups still populated\n");
		bad = 1;
	}
	if (!bad)
		printf("race ok\n");
	return bad;
}

/* Enters the cgroup namespace of pid (setns) and copies file to standard output. */
static int setns_cat(const char *pid, const char *file)
{
	char path[64], buf[512];
	ssize_t n;
	int fd;

	snprintf(path, sizeof(path), "/proc/%s/ns/cgroup", pid);
	fd = open(path, O_RDONLY);
	if (fd < 0 || setns(fd, CLONE_NEWCGROUP) < 0) {
		printf("setns: errno %d\n", errno);
		return 1;
	}
	close(fd);
	fd = open(file, O_RDONLY);
	if (fd < 0) {
		printf("open %s: errno %d\n", file, errno);
		return 1;
	}
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		fwrite(buf, 1, (size_t)n, stdout);
	return 0;
}

static int unshare_unpriv(void)
{
	if (setgid(65534) < 0 || setuid(65534) < 0) {
		printf("setuid: errno %d\n", errno);
		return 1;
	}
	if (unshare(CLONE_NEWCGROUP) < 0)
		printf("unshare errno %d\n", errno);
	else
		printf("unshare ok\n");
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 3 && !strcmp(argv[1], "unshare")) {
		if (unshare(CLONE_NEWCGROUP) < 0) {
			printf("unshare: errno %d\n", errno);
			return 1;
		}
		execvp(argv[2], argv + 2);
		printf("exec %s: errno %d\n", argv[2], errno);
		return 1;
	}
	if (argc >= 2 && !strcmp(argv[1], "unshare_unpriv"))
		return unshare_unpriv();
	if (argc >= 4 && !strcmp(argv[1], "setns_cat"))
		return setns_cat(argv[2], argv[3]);
	if (argc >= 2 && !strcmp(argv[1], "fork_limit"))
		return fork_limit();
	if (argc >= 2 && !strcmp(argv[1], "spin"))
		for (volatile unsigned long n = 0;; n++)
			;
	if (argc >= 2 && !strcmp(argv[1], "sysspin"))
		return sysspin();
	if (argc >= 5 && !strcmp(argv[1], "race"))
		return race(argv[2], argv[3], atoi(argv[4]), argc >= 6 && !strcmp(argv[5], "new-refused"));
	fprintf(stderr, "usage: cgroup_e2e fork_limit | spin | sysspin | race D1 D2 ROUNDS [new-refused] | setns_cat PID FILE\n");
	return 2;
}
