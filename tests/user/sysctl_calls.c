/*
 * The sysctl files and calls from user space: rights of an ordinary user,
 * host names per UTS namespace, polling a name for changes, chmod refused,
 * the binary sysctl call. Prints "sysctl_calls: ok" when all hold.
 */
#include "uprog.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

struct sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	unsigned long unused[4];
};

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	int err = errno;
	close(fd);
	if (n < 0)
		return -err;
	buf[n] = 0;
	return (int)n;
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = errno;
	close(fd);
	return n < 0 ? -err : (int)n;
}

int main(void)
{
	const char *hn = "/proc/sys/kernel/hostname";
	char buf[128], orig[128];

	CHECK(read_file(hn, orig, sizeof(orig)) > 0);

	/* A pollable name: a change through another file makes poll report it once. */
	int pfd = open(hn, O_RDONLY);
	CHECK(pfd >= 0);
	struct pollfd p = { .fd = pfd, .events = POLLIN | POLLPRI };
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents & (POLLERR | POLLPRI), 0);
	CHECK(write_file(hn, "polled\n") == 7);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents & (POLLERR | POLLPRI), POLLERR | POLLPRI);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents & (POLLERR | POLLPRI), 0);
	close(pfd);

	/* Each UTS namespace has its own host name behind the same file. */
	pid_t c = fork();
	CHECK(c >= 0);
	if (c == 0) {
		if (unshare(CLONE_NEWUTS))
			_exit(2);
		if (write_file(hn, "inner\n") != 6)
			_exit(3);
		if (read_file(hn, buf, sizeof(buf)) < 0 || strcmp(buf, "inner\n"))
			_exit(4);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(c, &status, 0), c);
	CHECK_EQ(status, 0);
	CHECK(read_file(hn, buf, sizeof(buf)) > 0);
	CHECK_EQ(strcmp(buf, "polled\n"), 0);
	CHECK(write_file(hn, orig) > 0);

	/* chmod of a sysctl file is refused. */
	CHECK_EQ(chmod(hn, 0666), -1);
	CHECK_EQ(errno, EPERM);
	/* Executing one is never allowed. */
	CHECK_EQ(access("/proc/sys/kernel/ostype", X_OK), -1);

	/* An ordinary user reads but does not write. */
	c = fork();
	CHECK(c >= 0);
	if (c == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		if (read_file(hn, buf, sizeof(buf)) <= 0)
			_exit(3);
		if (open(hn, O_WRONLY) != -1 || errno != EACCES)
			_exit(4);
		if (open("/proc/sys/vm/overcommit_memory", O_RDWR) != -1 || errno != EACCES)
			_exit(5);
		_exit(0);
	}
	CHECK_EQ(waitpid(c, &status, 0), c);
	CHECK_EQ(status, 0);

	/* The binary call: gone, with its argument checks. */
	int name[11] = { 1, 1 };
	size_t oldlen = 4;
	struct sysctl_args a = { .name = name, .nlen = 2, .oldval = buf, .oldlenp = &oldlen };
	CHECK_EQ(syscall(SYS__sysctl, &a), -1);
	CHECK_EQ(errno, ENOSYS);
	CHECK_EQ(oldlen, 4);
	a.nlen = 11;
	CHECK_EQ(syscall(SYS__sysctl, &a), -1);
	CHECK_EQ(errno, ENOTDIR);
	a.nlen = 2;
	a.oldlenp = NULL;
	CHECK_EQ(syscall(SYS__sysctl, &a), -1);
	CHECK_EQ(errno, EFAULT);

	put("sysctl_calls: ok\n");
	return 0;
}
