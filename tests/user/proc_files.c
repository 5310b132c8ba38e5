/*
 * /proc as a program sees it: the root listing and process lookups (live,
 * zombie, reaped), fd/ links and fdinfo text (with the signalfd and
 * inotify lines), the exe/cwd/root links, ns links across threads and
 * after unshare, hidepid=2 and its option errors, and another user's links
 * refused by the ptrace rules.
 */
#include "uprog.h"
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/mount.h>
#include <sys/stat.h>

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

static int link_text(const char *path, char *buf, size_t size)
{
	ssize_t n = readlink(path, buf, size - 1);
	if (n < 0)
		return -errno;
	buf[n] = 0;
	return (int)n;
}

/* Whether a directory listing of dir has the name. */
static int listed(const char *dir, const char *name)
{
	DIR *d = opendir(dir);
	struct dirent *e;
	int found = 0;
	if (!d)
		return -errno;
	while ((e = readdir(d)))
		if (!strcmp(e->d_name, name))
			found = 1;
	closedir(d);
	return found;
}

static void mount_proc(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		say("mount proc: errno ", errno, "");
		_exit(1);
	}
}

static void root_and_lookups(void)
{
	char path[64], buf[64];
	struct stat st;

	CHECK_EQ(listed("/proc", "self"), 1);
	CHECK_EQ(listed("/proc", "thread-self"), 1);
	snprintf(buf, sizeof(buf), "%d", getpid());
	CHECK_EQ(listed("/proc", buf), 1);
	CHECK_EQ(link_text("/proc/self", path, sizeof(path)), (long)strlen(buf));
	CHECK(!strcmp(path, buf));
	CHECK_EQ(stat("/proc/self/fd", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	CHECK_EQ(stat("/proc/self", &st), 0);
	CHECK_EQ(st.st_nlink, 9);
	/* Names that are not canonical numbers are no process. */
	static const char *const bad[] = { "/proc/01", "/proc/4294967296", "/proc/1a", "/proc/-1" };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(stat(bad[i], &st) < 0 && errno == ENOENT);
	}

	/* A zombie keeps its directory until it is reaped. */
	pid_t child = fork();
	if (!child)
		_exit(0);
	snprintf(path, sizeof(path), "/proc/%d", child);
	for (int i = 0; i < 1000; i++) {
		siginfo_t si;
		memset(&si, 0, sizeof(si));
		if (waitid(P_PID, child, &si, WEXITED | WNOWAIT) == 0 && si.si_pid == child)
			break;
	}
	CHECK_EQ(stat(path, &st), 0);
	snprintf(path, sizeof(path), "/proc/%d/cwd", child);
	errno = 0;
	CHECK(readlink(path, buf, sizeof(buf)) < 0 && errno == ENOENT);
	wait_status(child);
	snprintf(path, sizeof(path), "/proc/%d", child);
	errno = 0;
	CHECK(stat(path, &st) < 0 && errno == ENOENT);
	snprintf(buf, sizeof(buf), "%d", child);
	CHECK_EQ(listed("/proc", buf), 0);
	put("proc_files: root and process lookups\n");
}

static void fd_links_and_fdinfo(void)
{
	char path[64], buf[512];
	struct stat st;

	mkdir("/tmp", 01777);
	int fd = open("/tmp/proc_fd_file", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "hello", 5), 5);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	CHECK_EQ(link_text(path, buf, sizeof(buf)), (long)strlen("/tmp/proc_fd_file"));
	CHECK(!strcmp(buf, "/tmp/proc_fd_file"));
	CHECK_EQ(lstat(path, &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0700);

	int wfd = open("/tmp/proc_fd_file", O_WRONLY);
	CHECK(wfd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", wfd);
	CHECK_EQ(lstat(path, &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0300);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	/* Following the link opens the same file. */
	int again = open(path, O_RDONLY);
	CHECK(again >= 0);
	CHECK_EQ(read(again, buf, 5), 5);
	CHECK(!memcmp(buf, "hello", 5));
	close(again);

	struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 3 };
	CHECK_EQ(fcntl(fd, F_SETLK, &fl), 0);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "pos:\t5\nflags:\t0", 15));
	unsigned long flags = strtoul(buf + 14, 0, 8);
	CHECK(flags & O_CLOEXEC);
	CHECK((flags & O_ACCMODE) == O_RDWR);
	CHECK(strstr(buf, "\nmnt_id:\t") != 0);
	CHECK(strstr(buf, "lock:\t") != 0);
	CHECK(strstr(buf, "POSIX") != 0);

	int efd = (int)syscall(SYS_eventfd2, 7, 0);
	CHECK(efd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", efd);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "eventfd-count:") != 0);

	/* Descriptors with their own lines: the accepted signals, and one line per watch. */
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	int sfd = signalfd(-1, &set, 0);
	CHECK(sfd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", sfd);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\nsigmask:\t0000000000000a00\n") != 0);
	close(sfd);
	int ifd = inotify_init1(0);
	CHECK(ifd >= 0);
	int wd = inotify_add_watch(ifd, "/tmp", IN_CREATE);
	CHECK(wd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", ifd);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	char want[32];
	snprintf(want, sizeof(want), "\ninotify wd:%x ino:", wd);
	CHECK(strstr(buf, want) != 0);
	CHECK(strstr(buf, " mask:100 ") != 0);
	close(ifd);

	/* A high number, so that the listing's own descriptor cannot take it once closed. */
	int high = fcntl(fd, F_DUPFD, 100);
	CHECK_EQ(high, 100);
	CHECK_EQ(listed("/proc/self/fd", "100"), 1);
	CHECK_EQ(listed("/proc/self/fdinfo", "100"), 1);
	close(high);
	CHECK_EQ(listed("/proc/self/fd", "100"), 0);
	CHECK_EQ(listed("/proc/self/fdinfo", "100"), 0);
	close(wfd);
	close(efd);
	close(fd);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	errno = 0;
	CHECK(lstat(path, &st) < 0 && errno == ENOENT);
	static const char *const bad[] = { "/proc/self/fd/00", "/proc/self/fd/-1", "/proc/self/fdinfo/x" };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(lstat(bad[i], &st) < 0 && errno == ENOENT);
	}
	unlink("/tmp/proc_fd_file");
	put("proc_files: fd links and fdinfo\n");
}

static void process_links(const char *argv0)
{
	char buf[256];

	CHECK(link_text("/proc/self/exe", buf, sizeof(buf)) > 0);
	const char *base = strrchr(buf, '/');
	CHECK(base && !strcmp(base + 1, "proc_files"));
	CHECK(chdir("/tmp") == 0);
	CHECK(link_text("/proc/self/cwd", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "/tmp"));
	CHECK(link_text("/proc/self/root", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "/"));
	/* A short buffer gets the start of the text and the shorter count. */
	CHECK_EQ(readlink("/proc/self/cwd", buf, 2), 2);
	CHECK(!memcmp(buf, "/t", 2));
	mkdir("/tmp/proc_gone", 0700);
	CHECK(chdir("/tmp/proc_gone") == 0);
	CHECK(rmdir("/tmp/proc_gone") == 0);
	CHECK(link_text("/proc/self/cwd", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "/tmp/proc_gone (deleted)"));
	CHECK(chdir("/") == 0);
	(void)argv0;
	put("proc_files: exe, cwd and root links\n");
}

static char thread_ns[64];

static void *read_thread_ns(void *arg)
{
	(void)arg;
	if (link_text("/proc/thread-self/ns/uts", thread_ns, sizeof(thread_ns)) < 0)
		thread_ns[0] = 0;
	return 0;
}

static void ns_links(void)
{
	char mine[64], buf[64];
	pthread_t th;

	CHECK(link_text("/proc/self/ns/uts", mine, sizeof(mine)) > 0);
	CHECK(!strncmp(mine, "uts:[", 5));
	CHECK(pthread_create(&th, 0, read_thread_ns, 0) == 0);
	pthread_join(th, 0);
	CHECK(!strcmp(thread_ns, mine));

	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	if (!child) {
		if (unshare(CLONE_NEWUTS) < 0)
			_exit(2);
		char other[64];
		if (link_text("/proc/self/ns/uts", other, sizeof(other)) < 0)
			_exit(3);
		write(p[1], other, strlen(other) + 1);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	CHECK(read(p[0], buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "uts:[", 5));
	CHECK(strcmp(buf, mine) != 0);
	close(p[0]);
	close(p[1]);

	/* The listing shows the kinds in order; following a link opens the namespace. */
	CHECK_EQ(listed("/proc/self/ns", "mnt"), 1);
	int nsfd = open("/proc/self/ns/uts", O_RDONLY);
	CHECK(nsfd >= 0);
	CHECK_EQ(setns(nsfd, CLONE_NEWUTS), 0);
	close(nsfd);
	put("proc_files: namespace links\n");
}

/* Runs fn as user uid in a child; its exit status. */
static int as_user(uid_t uid, int (*fn)(long), long arg)
{
	pid_t child = fork();
	if (!child) {
		if (setgid(uid) < 0 || setuid(uid) < 0)
			_exit(100);
		_exit(fn(arg));
	}
	int status = wait_status(child);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

static int sees_only_self(long arg)
{
	char buf[32];
	struct stat st;
	(void)arg;
	if (listed("/proc", "1") != 0)
		return 1;
	snprintf(buf, sizeof(buf), "%d", getpid());
	if (listed("/proc", buf) != 1)
		return 2;
	errno = 0;
	if (!(stat("/proc/1", &st) < 0 && errno == ENOENT))
		return 3;
	return 0;
}

static int sees_all(long arg)
{
	struct stat st;
	(void)arg;
	if (listed("/proc", "1") != 1)
		return 1;
	return stat("/proc/1", &st) == 0 ? 0 : 2;
}

static void hidepid(void)
{
	char buf[4096];

	CHECK_EQ(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=2"), 0);
	CHECK(read_file("/proc/self/mounts", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "proc /proc proc rw") != 0);
	CHECK(strstr(buf, "hidepid=2") != 0);
	CHECK_EQ(as_user(1000, sees_only_self, 0), 0);
	/* Root may trace everything, so it sees everything. */
	CHECK_EQ(sees_all(0), 0);
	static const struct {
		const char *opts;
		int err;
	} bad[] = { { "hidepid=3", EINVAL }, { "gid=abc", EINVAL }, { "gid=4294967296", EINVAL }, { "nosuch", EINVAL } };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(mount("proc", "/proc", "proc", MS_REMOUNT, bad[i].opts) < 0 && errno == bad[i].err);
	}
	CHECK_EQ(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=0,,gid=0"), 0);
	CHECK(read_file("/proc/self/mounts", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "hidepid=") == 0);
	CHECK_EQ(as_user(1000, sees_all, 0), 0);
	put("proc_files: hidepid\n");
}

static int refused_links(long target)
{
	static const char *const names[] = { "cwd", "root", "exe", "ns/uts", "fd/0" };
	char path[64], buf[64];
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(path, sizeof(path), "/proc/%ld/%s", target, names[i]);
		errno = 0;
		if (!(readlink(path, buf, sizeof(buf)) < 0 && (errno == EACCES || errno == ENOENT)))
			return 10 + (int)i;
	}
	snprintf(path, sizeof(path), "/proc/%ld/cwd", target);
	errno = 0;
	if (!(readlink(path, buf, sizeof(buf)) < 0 && errno == EACCES))
		return 1;
	/* fd/ of another user's process is not even searchable. */
	snprintf(path, sizeof(path), "/proc/%ld/fd", target);
	if (listed(path, "0") != -EACCES)
		return 2;
	return 0;
}

static void ptrace_access(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t victim = fork();
	if (!victim) {
		if (setgid(1001) < 0 || setuid(1001) < 0)
			_exit(1);
		char c;
		close(p[1]);
		read(p[0], &c, 1);
		_exit(0);
	}
	close(p[0]);
	CHECK_EQ(as_user(1002, refused_links, victim), 0);
	char path[64], buf[64];
	snprintf(path, sizeof(path), "/proc/%d/cwd", victim);
	CHECK(link_text(path, buf, sizeof(buf)) > 0);
	close(p[1]);
	CHECK_EQ(wait_status(victim), 0);
	put("proc_files: another user's links\n");
}

int main(int argc, char **argv)
{
	(void)argc;
	mount_proc();
	root_and_lookups();
	fd_links_and_fdinfo();
	process_links(argv[0]);
	ns_links();
	hidepid();
	ptrace_access();
	put("proc_files: passed\n");
	return 0;
}
