/*
 * Moving a task that shares its I/O context into an io control group:
 *   blkcg_e2e sharedio DIR   give this task an I/O context (an I/O
 *                            priority of its own), start a child sharing it
 *                            (CLONE_IO), try to move the child and then
 *                            this task into DIR, end the child and try
 *                            this task again (for up to a second); print "shared child errno N
 *                            self errno M alone errno K" (0: moved)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define IOPRIO_WHO_PROCESS 1
#define IOPRIO_CLASS_BE 2
#define IOPRIO_CLASS_SHIFT 13

/* 0 when pid moved into dir, else the errno of the write. */
static int move_to(const char *dir, pid_t pid)
{
	char path[512], line[32];
	int fd, n, err = 0;

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	n = snprintf(line, sizeof(line), "%d\n", (int)pid);
	if (write(fd, line, (size_t)n) != n)
		err = errno;
	close(fd);
	return err;
}

static int sharedio(const char *dir)
{
	int status;

	if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, (IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT) | 4) != 0) {
		printf("ioprio_set errno %d\n", errno);
		return 1;
	}
	pid_t child = (pid_t)syscall(SYS_clone, CLONE_IO | SIGCHLD, 0L, 0L, 0L, 0L);
	if (child < 0) {
		printf("clone errno %d\n", errno);
		return 1;
	}
	if (child == 0) {
		for (;;)
			pause();
	}
	const int child_err = move_to(dir, child);
	const int self_err = move_to(dir, getpid());
	kill(child, SIGKILL);
	waitpid(child, &status, 0);
	/* The reaped child lets go of the context a little after its parent hears of its end. */
	int alone_err = move_to(dir, getpid());
	for (int i = 0; i < 100 && alone_err == EINVAL; i++) {
		usleep(10000);
		alone_err = move_to(dir, getpid());
	}
	printf("shared child errno %d self errno %d alone errno %d\n", child_err, self_err, alone_err);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "sharedio"))
		return sharedio(argv[2]);
	fprintf(stderr, "usage: blkcg_e2e sharedio DIR\n");
	return 2;
}
