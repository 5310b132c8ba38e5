/*
 * The mount tables as a program sees them: read a byte at a time, by pread
 * and after seeks (SEEK_END refused), polled for each change of the table
 * (mountstats never reports one), and refused for a zombie.
 */
#include "uprog.h"
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

static void mount_proc(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		say("mount proc: errno ", errno, "");
		_exit(1);
	}
}

static short poll_now(int fd, int timeout, short events)
{
	struct pollfd pfd = { .fd = fd, .events = events };
	if (poll(&pfd, 1, timeout) < 0)
		return -1;
	return pfd.revents;
}

static void *mount_later(void *arg)
{
	usleep(50000);
	return (void *)(long)mount("proc", (const char *)arg, "proc", 0, 0);
}

static void mount_tables(void)
{
	static char whole[16384], piece[16384];
	const char *dir = "/tmp/proc mt\tdir";
	char path[64];
	struct stat st;

	/* 1-byte reads give the bytes of one large read; pread and seeks land inside rows. */
	int fd = open("/proc/self/mountinfo", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, whole, sizeof(whole));
	CHECK(n > 20 && n < (ssize_t)sizeof(whole));
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	ssize_t got = 0;
	while (got < (ssize_t)sizeof(piece) && read(fd, piece + got, 1) == 1)
		got++;
	CHECK_EQ(got, n);
	CHECK(!memcmp(whole, piece, (size_t)n));
	CHECK_EQ(pread(fd, piece, sizeof(piece), 7), n - 7);
	CHECK(!memcmp(whole + 7, piece, (size_t)(n - 7)));
	CHECK_EQ(pread(fd, piece, sizeof(piece), n + 100), 0);
	CHECK_EQ(lseek(fd, 3, SEEK_SET), 3);
	CHECK_EQ(lseek(fd, 2, SEEK_CUR), 5);
	CHECK_EQ(read(fd, piece, 4), 4);
	CHECK(!memcmp(whole + 5, piece, 4));
	errno = 0;
	CHECK(lseek(fd, 0, SEEK_END) < 0 && errno == EINVAL);
	errno = 0;
	CHECK(lseek(fd, -1, SEEK_SET) < 0 && errno == EINVAL);
	close(fd);

	/* Polling reports each change of the table once; mountstats never reports one. */
	CHECK(mkdir(dir, 0755) == 0 || errno == EEXIST);
	fd = open("/proc/self/mounts", O_RDONLY);
	int stats = open("/proc/self/mountstats", O_RDONLY);
	CHECK(fd >= 0 && stats >= 0);
	CHECK_EQ(poll_now(fd, 0, POLLIN | POLLRDNORM | POLLPRI), POLLIN | POLLRDNORM);
	CHECK_EQ(mount("proc", dir, "proc", 0, 0), 0);
	CHECK_EQ(poll_now(fd, 0, POLLIN | POLLRDNORM | POLLPRI), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
	CHECK_EQ(poll_now(fd, 0, POLLIN | POLLRDNORM | POLLPRI), POLLIN | POLLRDNORM);
	CHECK_EQ(poll_now(stats, 0, POLLIN | POLLRDNORM | POLLPRI), POLLIN | POLLRDNORM);
	n = read(fd, whole, sizeof(whole) - 1);
	CHECK(n > 0);
	whole[n > 0 ? n : 0] = 0;
	CHECK(strstr(whole, "\nproc /tmp/proc\\040mt\\011dir proc rw") != NULL);
	CHECK_EQ(umount(dir), 0);
	CHECK_EQ(poll_now(fd, 0, POLLIN | POLLRDNORM | POLLPRI), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
	/* The file is always readable: a poller that waits for changes asks only for those. */
	pthread_t th;
	void *ret;
	CHECK_EQ(poll_now(fd, 0, POLLPRI), 0);
	CHECK_EQ(pthread_create(&th, NULL, mount_later, (void *)dir), 0);
	CHECK_EQ(poll_now(fd, 5000, POLLPRI), POLLERR | POLLPRI);
	CHECK_EQ(pthread_join(th, &ret), 0);
	CHECK_EQ((long)ret, 0);
	CHECK_EQ(umount(dir), 0);
	close(stats);
	close(fd);
	CHECK_EQ(rmdir(dir), 0);

	/* A zombie has no mount table to open. */
	pid_t child = fork();
	if (!child)
		_exit(0);
	for (int i = 0; i < 1000; i++) {
		siginfo_t si;
		memset(&si, 0, sizeof(si));
		if (waitid(P_PID, child, &si, WEXITED | WNOWAIT) == 0 && si.si_pid == child)
			break;
	}
	snprintf(path, sizeof(path), "/proc/%d", child);
	CHECK_EQ(stat(path, &st), 0);
	snprintf(path, sizeof(path), "/proc/%d/mounts", child);
	errno = 0;
	CHECK(open(path, O_RDONLY) < 0 && errno == EINVAL);
	wait_status(child);
	put("proc_mounts: mount tables\n");
}

int main(void)
{
	mount_proc();
	mount_tables();
	put("proc_mounts: passed\n");
	return 0;
}
