/*
 * /proc as a program sees it: the root listing and process lookups (live,
 * zombie, reaped), fd/ links and fdinfo text (with the signalfd and
 * inotify lines), the exe/cwd/root links, ns links across threads and
 * after unshare, hidepid=2 and its option errors, another user's links
 * refused by the ptrace rules, and map_files.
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
#include <sys/prctl.h>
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

/* The map_files name of the area [start, end). */
static void map_name(char *buf, size_t size, const void *start, const void *end)
{
	snprintf(buf, size, "/proc/self/map_files/%lx-%lx", (unsigned long)start, (unsigned long)end);
}

/* In a child that gave up root: its own links read, but only an administrator follows them. */
static int follow_map_files_as_user(long arg)
{
	char path[96], buf[96];
	char *area = (char *)arg;
	map_name(path, sizeof(path), area, area + 3 * 4096);
	if (link_text(path, buf, sizeof(buf)) <= 0 || strcmp(buf, "/tmp/proc_map_file"))
		return 1;
	errno = 0;
	if (!(open(path, O_RDONLY) < 0 && errno == EPERM))
		return 2;
	return 0;
}

/*
 * map_files: one link per file-backed area, named by its exact range, with
 * owner permissions from the open mode of the mapped file; a name that
 * matches no area exactly, or names an anonymous one, is not found, and a
 * split area's old name goes away.
 */
static void map_files(void)
{
	char path[96], buf[96];
	struct stat st;
	int fd = open("/tmp/proc_map_file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK(ftruncate(fd, 3 * 4096) == 0);
	char *area = mmap(0, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(area != MAP_FAILED);
	int ro = open("/tmp/proc_map_file", O_RDONLY);
	CHECK(ro >= 0);
	char *ro_area = mmap(0, 4096, PROT_READ, MAP_PRIVATE, ro, 0);
	CHECK(ro_area != MAP_FAILED);
	char *anon = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(anon != MAP_FAILED);

	map_name(path, sizeof(path), area, area + 3 * 4096);
	CHECK(link_text(path, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "/tmp/proc_map_file"));
	CHECK_EQ(lstat(path, &st), 0);
	CHECK_EQ(st.st_mode, S_IFLNK | 0600);
	int followed = open(path, O_RDONLY);
	CHECK(followed >= 0);
	CHECK(fstat(followed, &st) == 0 && st.st_size == 3 * 4096);
	close(followed);
	CHECK_EQ(listed("/proc/self/map_files", strrchr(path, '/') + 1), 1);
	map_name(path, sizeof(path), ro_area, ro_area + 4096);
	CHECK_EQ(lstat(path, &st), 0);
	CHECK_EQ(st.st_mode, S_IFLNK | 0400);

	char bad[4][96];
	map_name(bad[0], sizeof(bad[0]), area, area + 4096);
	map_name(bad[1], sizeof(bad[1]), area + 4096, area + 3 * 4096);
	map_name(bad[2], sizeof(bad[2]), anon, anon + 4096);
	snprintf(bad[3], sizeof(bad[3]), "/proc/self/map_files/%lx", (unsigned long)area);
	for (unsigned i = 0; i < 4; i++) {
		errno = 0;
		CHECK(lstat(bad[i], &st) < 0 && errno == ENOENT);
	}

	CHECK_EQ(as_user(1000, follow_map_files_as_user, (long)area), 0);

	/* Split in three: the whole range's name is gone, the pieces have theirs. */
	map_name(path, sizeof(path), area, area + 3 * 4096);
	CHECK_EQ(lstat(path, &st), 0);
	CHECK(mprotect(area + 4096, 4096, PROT_NONE) == 0);
	errno = 0;
	CHECK(lstat(path, &st) < 0 && errno == ENOENT);
	CHECK_EQ(listed("/proc/self/map_files", strrchr(path, '/') + 1), 0);
	map_name(path, sizeof(path), area + 4096, area + 2 * 4096);
	CHECK(link_text(path, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "/tmp/proc_map_file"));

	munmap(area, 3 * 4096);
	munmap(ro_area, 4096);
	munmap(anon, 4096);
	close(fd);
	close(ro);
	unlink("/tmp/proc_map_file");
	put("proc_files: map_files\n");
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

/*
 * Descriptors and namespaces as they go: an fdinfo file opened before its
 * descriptor is closed reads ENOENT, a process that changed its user still
 * lists and follows its own descriptors while another user cannot open its
 * fdinfo, and the namespace links of a process that exits, followed by
 * name or through a directory opened while it lived, fail without
 * harm once it has gone.
 */
static void fds_and_namespaces_as_they_go(void)
{
	char path[64], buf[256];
	struct stat st;

	int fd = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	int info = open(path, O_RDONLY);
	CHECK(info >= 0);
	close(fd);
	errno = 0;
	CHECK(read(info, buf, sizeof(buf)) < 0 && errno == ENOENT);
	close(info);

	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	if (!child) {
		if (setgid(1003) < 0 || setuid(1003) < 0)
			_exit(1);
		/* Not dumpable after the change: its entries belong to root, its own fd/ stays open to it. */
		if (listed("/proc/self/fd", "0") != 1)
			_exit(2);
		snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
		if (link_text(path, buf, sizeof(buf)) <= 0 || strncmp(buf, "pipe:[", 6) != 0)
			_exit(3);
		char c;
		close(p[1]);
		read(p[0], &c, 1);
		_exit(0);
	}
	close(p[0]);
	pid_t other = fork();
	if (!other) {
		if (setgid(1004) < 0 || setuid(1004) < 0)
			_exit(1);
		snprintf(path, sizeof(path), "/proc/%d/fdinfo/0", child);
		errno = 0;
		if (!(open(path, O_RDONLY) < 0 && errno == EACCES))
			_exit(2);
		snprintf(path, sizeof(path), "/proc/%d/fdinfo", child);
		if (listed(path, "0") != -EACCES)
			_exit(3);
		_exit(0);
	}
	CHECK_EQ(wait_status(other), 0);
	close(p[1]);
	CHECK_EQ(wait_status(child), 0);

	/* A namespace directory opened while its process lived. */
	child = fork();
	if (!child) {
		pause();
		_exit(0);
	}
	snprintf(path, sizeof(path), "/proc/%d/ns", child);
	int dir = open(path, O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	CHECK(readlinkat(dir, "net", buf, sizeof(buf)) > 4 && !strncmp(buf, "net:[", 5));
	int net = openat(dir, "net", O_RDONLY);
	CHECK(net >= 0);
	kill(child, SIGKILL);
	for (int i = 0; i < 1000; i++) {
		siginfo_t si;
		memset(&si, 0, sizeof(si));
		if (waitid(P_PID, child, &si, WEXITED | WNOWAIT) == 0 && si.si_pid == child)
			break;
	}
	/* A zombie has no namespaces left but its user and pid ones. */
	static const char *const kinds[] = { "net", "uts", "ipc", "pid", "user", "mnt", "cgroup" };
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		errno = 0;
		ssize_t n = readlinkat(dir, kinds[i], buf, sizeof(buf) - 1);
		if (n > 0) {
			buf[n] = 0;
			CHECK(!strncmp(buf, kinds[i], strlen(kinds[i])) && buf[strlen(kinds[i])] == ':');
		} else {
			CHECK(errno == ENOENT);
		}
	}
	CHECK_EQ(wait_status(child), SIGKILL);
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		errno = 0;
		CHECK(readlinkat(dir, kinds[i], buf, sizeof(buf)) < 0 && errno == ENOENT);
		errno = 0;
		CHECK(openat(dir, kinds[i], O_RDONLY) < 0 && errno == ENOENT);
		errno = 0;
		CHECK(fstatat(dir, kinds[i], &st, AT_SYMLINK_NOFOLLOW) < 0 && errno == ENOENT);
	}
	/* The namespace opened while it lived is still there. */
	CHECK_EQ(fstat(net, &st), 0);
	CHECK_EQ(setns(net, CLONE_NEWNET), 0);
	close(net);
	close(dir);
	put("proc_files: descriptors and namespaces as they go\n");
}

static volatile int racing;
static int race_fd = -1;

static void *close_and_reopen(void *arg)
{
	(void)arg;
	while (racing) {
		int fd = open("/", O_RDONLY | O_DIRECTORY);
		if (fd >= 0) {
			dup2(fd, race_fd);
			close(fd);
		}
		close(race_fd);
	}
	return 0;
}

/* A descriptor closed and opened again while its link and fdinfo are read: the file, or ENOENT. */
static void fd_entries_racing_close(void)
{
	char path[64], info[64], buf[512];
	int first = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(first >= 0);
	race_fd = fcntl(first, F_DUPFD, 200);
	CHECK(race_fd == 200);
	close(first);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", race_fd);
	snprintf(info, sizeof(info), "/proc/self/fdinfo/%d", race_fd);
	racing = 1;
	pthread_t th;
	CHECK(pthread_create(&th, 0, close_and_reopen, 0) == 0);
	for (int i = 0; i < 3000; i++) {
		int n = link_text(path, buf, sizeof(buf));
		CHECK(n == -ENOENT || n > 0);
		n = read_file(info, buf, sizeof(buf));
		CHECK(n == -ENOENT || (n > 0 && !strncmp(buf, "pos:\t", 5)));
		int fd = open(path, O_RDONLY);
		if (fd >= 0)
			close(fd);
		else
			CHECK(errno == ENOENT);
	}
	racing = 0;
	pthread_join(th, 0);
	close(race_fd);
	put("proc_files: descriptor entries racing a close\n");
}

/* Run as "proc_files --label": the test's security module counts the labelling of this process's fd links. */
static int label_links(void)
{
	char path[64];
	struct stat st;
	CHECK(prctl(PR_SET_NAME, "lsm-fd-label") == 0);
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(lstat(path, &st), 0);
	close(fd);
	put("proc_files: fd links looked up 5 times\n");
	return 0;
}

/* Run as "proc_files --label-map": the same for a map_files link of this process. */
static int label_map_links(void)
{
	char path[96];
	struct stat st;
	CHECK(prctl(PR_SET_NAME, "lsm-fd-label") == 0);
	int fd = open("/tmp/proc_label_map", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK(ftruncate(fd, 4096) == 0);
	char *area = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(area != MAP_FAILED);
	map_name(path, sizeof(path), area, area + 4096);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(lstat(path, &st), 0);
	munmap(area, 4096);
	close(fd);
	unlink("/tmp/proc_label_map");
	put("proc_files: map_files links looked up 5 times\n");
	return 0;
}

/*
 * Run as "proc_files --prfile": the test's security module gives the area
 * a display file when it is mprotected; the link leads to that file.
 */
static int prfile_link(void)
{
	char path[96], buf[96];
	CHECK(prctl(PR_SET_NAME, "lsm-prfile") == 0);
	int fd = open("/tmp/proc_prfile_map", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK(ftruncate(fd, 4096) == 0);
	char *area = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(area != MAP_FAILED);
	CHECK(mprotect(area, 4096, PROT_READ) == 0);
	map_name(path, sizeof(path), area, area + 4096);
	CHECK(link_text(path, buf, sizeof(buf)) > 0);
	char line[160];
	snprintf(line, sizeof(line), "proc_files: map_files link to [%s]\n", buf);
	put(line);
	munmap(area, 4096);
	close(fd);
	unlink("/tmp/proc_prfile_map");
	return 0;
}

int main(int argc, char **argv)
{
	mount_proc();
	if (argc > 1 && strcmp(argv[1], "--label") == 0)
		return label_links();
	if (argc > 1 && strcmp(argv[1], "--label-map") == 0)
		return label_map_links();
	if (argc > 1 && strcmp(argv[1], "--prfile") == 0)
		return prfile_link();
	root_and_lookups();
	fd_links_and_fdinfo();
	process_links(argv[0]);
	ns_links();
	fds_and_namespaces_as_they_go();
	fd_entries_racing_close();
	hidepid();
	ptrace_access();
	map_files();
	put("proc_files: passed\n");
	return 0;
}
