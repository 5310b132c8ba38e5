/*
 * Record locks, flock locks, leases and I/O signals from user space. One
 * part per run (argv[1]): posix, deadlock, flock, close, ofd, lease,
 * leasetime, mand, async, rights, fcntl, errors. A child process looks at the parent's
 * locks through F_GETLK, which never reports the caller's own locks.
 */
#include "uprog.h"
#include "proc_common.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#ifndef F_OFD_GETLK
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#endif
#ifndef F_SETSIG
#define F_SETSIG 10
#define F_GETSIG 11
#endif
#ifndef F_GETOWNER_UIDS
#define F_GETOWNER_UIDS 17
#endif

#define EOF_LEN 0
#define BIG 0x7fffffffffffffffLL

static const char *path = "/tmp/fd_locks.dat";
static const char *part = "";

/* A raw call: the result, or minus the error number. */
static long sc(long r)
{
	return r < 0 ? -errno : r;
}

static long lk(int fd, int cmd, short type, long long start, long long len)
{
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
	fl.l_start = start;
	fl.l_len = len;
	return sc(syscall(SYS_fcntl, fd, cmd, &fl));
}

static int open_file(int flags)
{
	int fd = open(path, flags | O_CREAT, 0644);
	CHECK(fd >= 0);
	return fd;
}

static void done(const char *what)
{
	char line[160];
	strcpy(line, "fd_locks: ");
	strcat(line, what);
	strcat(line, "\n");
	put(line);
}

/* One lock as a probing child sees it. */
struct seen {
	short type;
	long long start, end; /* end -1: to the end of the file */
};

/*
 * The locks other processes hold on fd's file, in order: each F_GETLK for a
 * write lock from pos on reports the first conflicting lock.
 */
static int probe_locks(int fd, struct seen *out, int max)
{
	long long pos = 0;
	int n = 0;
	while (n < max) {
		struct flock fl;
		memset(&fl, 0, sizeof(fl));
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		fl.l_start = pos;
		fl.l_len = 0;
		CHECK_EQ(sc(syscall(SYS_fcntl, fd, F_GETLK, &fl)), 0);
		if (fl.l_type == F_UNLCK)
			break;
		out[n].type = fl.l_type;
		out[n].start = fl.l_start;
		out[n].end = fl.l_len == 0 ? -1 : fl.l_start + fl.l_len - 1;
		CHECK_EQ(fl.l_pid, getppid());
		n++;
		if (fl.l_len == 0)
			break;
		pos = fl.l_start + fl.l_len;
	}
	return n;
}

/* Runs fn in a child; it must exit 0. */
static void in_child(void (*fn)(void *), void *arg)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		fn(arg);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
}

/* posix: ranges that merge, split and convert, as another process sees them. */

struct lockop {
	short type;
	long long start, len;
};

struct range_case {
	const char *name;
	struct lockop ops[4];
	int nops;
	struct seen want[4];
	int nwant;
};

static const struct range_case range_cases[] = {
	{ "adjacent same type merge", { { F_WRLCK, 0, 10 }, { F_WRLCK, 10, 10 } }, 2, { { F_WRLCK, 0, 19 } }, 1 },
	{ "adjacent other type stay two",
	  { { F_WRLCK, 0, 10 }, { F_RDLCK, 10, 10 } },
	  2,
	  { { F_WRLCK, 0, 9 }, { F_RDLCK, 10, 19 } },
	  2 },
	{ "unlock inside splits", { { F_WRLCK, 0, 10 }, { F_UNLCK, 5, 1 } }, 2, { { F_WRLCK, 0, 4 }, { F_WRLCK, 6, 9 } }, 2 },
	{ "write inside a read lock to the end",
	  { { F_RDLCK, 0, EOF_LEN }, { F_WRLCK, 100, 100 } },
	  2,
	  { { F_RDLCK, 0, 99 }, { F_WRLCK, 100, 199 }, { F_RDLCK, 200, -1 } },
	  3 },
	{ "one lock bridges two", { { F_WRLCK, 0, 10 }, { F_WRLCK, 20, 10 }, { F_WRLCK, 5, 20 } }, 3, { { F_WRLCK, 0, 29 } }, 1 },
	{ "write over two reads",
	  { { F_RDLCK, 0, 10 }, { F_RDLCK, 20, 10 }, { F_WRLCK, 5, 20 } },
	  3,
	  { { F_RDLCK, 0, 4 }, { F_WRLCK, 5, 24 }, { F_RDLCK, 25, 29 } },
	  3 },
	{ "unlock over everything", { { F_WRLCK, 0, 10 }, { F_RDLCK, 50, 10 }, { F_UNLCK, 0, EOF_LEN } }, 3, { { 0, 0, 0 } }, 0 },
	{ "negative length counts back", { { F_WRLCK, 20, -10 } }, 1, { { F_WRLCK, 10, 19 } }, 1 },
	{ "conversion in place", { { F_RDLCK, 0, 10 }, { F_WRLCK, 0, 10 } }, 2, { { F_WRLCK, 0, 9 } }, 1 },
};

static const struct range_case *cur_case;
static int cur_fd;

static void check_ranges(void *arg)
{
	(void)arg;
	struct seen got[8];
	int n = probe_locks(cur_fd, got, 8);
	if (n != cur_case->nwant)
		say(cur_case->name, n, " locks seen");
	CHECK_EQ(n, cur_case->nwant);
	for (int i = 0; i < n; i++) {
		CHECK_EQ(got[i].type, cur_case->want[i].type);
		CHECK_EQ(got[i].start, cur_case->want[i].start);
		CHECK_EQ(got[i].end, cur_case->want[i].end);
	}
}

static int notify_fd;

static void child_conflicts(void *arg)
{
	(void)arg;
	int fd = open_file(O_RDWR);
	/* The parent's write lock on [0, 9]: another process may neither read- nor write-lock it. */
	CHECK_EQ(lk(fd, F_SETLK, F_RDLCK, 5, 1), -EAGAIN);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 9, 5), -EAGAIN);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 10, 5), 0);
	struct flock fl = { .l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1 };
	CHECK_EQ(sc(syscall(SYS_fcntl, fd, F_GETLK, &fl)), 0);
	CHECK_EQ(fl.l_type, F_WRLCK);
	CHECK_EQ(fl.l_pid, getppid());
	CHECK_EQ(fl.l_start, 0);
	CHECK_EQ(fl.l_len, 10);
	/* F_SETLKW waits until the parent lets go (the parent unlocks once told). */
	CHECK_EQ(write(notify_fd, "w", 1), 1);
	CHECK_EQ(lk(fd, F_SETLKW, F_WRLCK, 0, 10), 0);
	close(fd);
}

static void part_posix(void)
{
	int fd = open_file(O_RDWR | O_TRUNC);
	for (unsigned i = 0; i < sizeof(range_cases) / sizeof(range_cases[0]); i++) {
		const struct range_case *c = &range_cases[i];
		CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, EOF_LEN), 0);
		for (int j = 0; j < c->nops; j++)
			CHECK_EQ(lk(fd, F_SETLK, c->ops[j].type, c->ops[j].start, c->ops[j].len), 0);
		cur_case = c;
		cur_fd = fd;
		in_child(check_ranges, 0);
	}
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, EOF_LEN), 0);
	done("posix ranges merge, split and convert");

	/* Conflicts between processes, and a waiter that gets the lock when it is released. */
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 10), 0);
	int p[2];
	CHECK_EQ(pipe(p), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		notify_fd = p[1];
		child_conflicts(0);
		_exit(0);
	}
	char c;
	CHECK_EQ(read(p[0], &c, 1), 1);
	struct timespec ts = { 0, 50 * 1000 * 1000 };
	nanosleep(&ts, 0);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 10), 0);
	CHECK_EQ(wait_status(pid), 0);
	close(p[0]);
	close(p[1]);
	done("posix conflicts and a waiter woken by the unlock");

	/* Lock types the open mode does not allow. */
	int ro = open_file(O_RDONLY), wo = open_file(O_WRONLY);
	CHECK_EQ(lk(ro, F_SETLK, F_WRLCK, 0, 1), -EBADF);
	CHECK_EQ(lk(wo, F_SETLK, F_RDLCK, 0, 1), -EBADF);
	CHECK_EQ(lk(ro, F_SETLK, F_UNLCK, 0, 1), 0);
	CHECK_EQ(lk(ro, F_SETLK, F_RDLCK, 0, 1), 0);
	close(ro);
	close(wo);
	close(fd);
	done("posix lock types follow the open mode");
}

/* deadlock: two processes each holding what the other waits for. */

static void part_deadlock(void)
{
	int fd = open_file(O_RDWR | O_TRUNC);
	int to_child[2], to_parent[2];
	CHECK_EQ(pipe(to_child), 0);
	CHECK_EQ(pipe(to_parent), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 1), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int cfd = open_file(O_RDWR);
		char c;
		CHECK_EQ(lk(cfd, F_SETLK, F_WRLCK, 1, 1), 0);
		CHECK_EQ(write(to_parent[1], "b", 1), 1);
		CHECK_EQ(read(to_child[0], &c, 1), 1);
		long r = lk(cfd, F_SETLKW, F_WRLCK, 0, 1);
		/* 0: the parent was told of the deadlock and let go; else it must be the deadlock itself. */
		_exit(r == 0 ? 0 : r == -EDEADLK ? 35 : 1);
	}
	char c;
	CHECK_EQ(read(to_parent[0], &c, 1), 1);
	CHECK_EQ(write(to_child[1], "a", 1), 1);
	/* Whichever of the two asks second is refused; the other then gets its lock. */
	long r = lk(fd, F_SETLKW, F_WRLCK, 1, 1);
	if (r == -EDEADLK) {
		CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 1), 0);
		int st = wait_status(pid);
		CHECK(WIFEXITED(st));
		CHECK_EQ(WEXITSTATUS(st), 0);
	} else {
		CHECK_EQ(r, 0);
		int st = wait_status(pid);
		CHECK(WIFEXITED(st));
		CHECK_EQ(WEXITSTATUS(st), 35);
	}
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, EOF_LEN), 0);
	done("deadlock between two processes refused with -35");
	close(fd);
}

/* Open-file-description locks wait for each other without deadlock detection. */

static volatile int alarmed;
static void on_alarm(int sig)
{
	(void)sig;
	alarmed = 1;
}

static void part_ofd(void)
{
	int a = open_file(O_RDWR | O_TRUNC), b = open_file(O_RDWR);
	CHECK_EQ(lk(a, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	/* Two open files of one process conflict like two processes. */
	CHECK_EQ(lk(b, F_OFD_SETLK, F_WRLCK, 5, 1), -EAGAIN);
	/* A process-owned lock of the same process conflicts with them too. */
	CHECK_EQ(lk(b, F_SETLK, F_WRLCK, 5, 1), -EAGAIN);
	struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };
	CHECK_EQ(sc(syscall(SYS_fcntl, b, F_OFD_GETLK, &fl)), 0);
	CHECK_EQ(fl.l_type, F_WRLCK);
	CHECK_EQ(fl.l_pid, -1);
	CHECK_EQ(fl.l_start, 0);
	CHECK_EQ(fl.l_len, 10);
	/* A non-zero l_pid is refused by the open-file-description commands. */
	fl.l_pid = 1;
	CHECK_EQ(sc(syscall(SYS_fcntl, b, F_OFD_GETLK, &fl)), -EINVAL);
	CHECK_EQ(sc(syscall(SYS_fcntl, b, F_OFD_SETLK, &fl)), -EINVAL);
	/* The same description's locks merge and convert like a process's. */
	CHECK_EQ(lk(a, F_OFD_SETLK, F_RDLCK, 10, 10), 0);
	CHECK_EQ(lk(b, F_OFD_SETLK, F_RDLCK, 12, 1), 0);
	CHECK_EQ(lk(b, F_OFD_SETLK, F_UNLCK, 0, EOF_LEN), 0);
	done("ofd locks conflict between open files of one process");

	/* Crossed waits between two descriptions: a wait, not -35 (interrupted by the alarm here). */
	CHECK_EQ(lk(b, F_OFD_SETLK, F_WRLCK, 100, 1), 0);
	int go[2];
	CHECK_EQ(pipe(go), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK_EQ(write(go[1], "x", 1), 1);
		/* b's description is shared with the parent: this waits for a's lock. */
		_exit(lk(b, F_OFD_SETLKW, F_WRLCK, 0, 1) == 0 ? 0 : 1);
	}
	char c;
	CHECK_EQ(read(go[0], &c, 1), 1);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, 0);
	alarm(1);
	CHECK_EQ(lk(a, F_OFD_SETLKW, F_WRLCK, 100, 1), -EINTR);
	CHECK(alarmed);
	CHECK_EQ(lk(a, F_OFD_SETLK, F_UNLCK, 0, EOF_LEN), 0);
	CHECK_EQ(wait_status(pid), 0);
	/* The child's lock belongs to b's description and outlives the child. */
	CHECK_EQ(lk(a, F_OFD_SETLK, F_WRLCK, 0, 1), -EAGAIN);
	close(b);
	CHECK_EQ(lk(a, F_OFD_SETLK, F_WRLCK, 0, 1), 0);
	close(a);
	close(go[0]);
	close(go[1]);
	done("ofd locks wait instead of reporting a deadlock");
}

/* flock: whole-file locks of open files, independent of record locks. */

/* The parent holds an exclusive flock lock (arg 0) or a write record lock over the file (arg 1). */
static void child_flock(void *arg)
{
	int fd = open_file(O_RDWR);
	if (!arg) {
		CHECK_EQ(sc(flock(fd, LOCK_SH | LOCK_NB)), -EWOULDBLOCK);
		CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, EOF_LEN), 0);
	} else {
		CHECK_EQ(lk(fd, F_SETLK, F_RDLCK, 0, EOF_LEN), -EAGAIN);
		CHECK_EQ(sc(flock(fd, LOCK_EX | LOCK_NB)), 0);
	}
	close(fd);
}

static void part_flock(void)
{
	int a = open_file(O_RDWR | O_TRUNC), b = open_file(O_RDWR);
	CHECK_EQ(sc(flock(a, LOCK_EX)), 0);
	/* Another open file of the same process conflicts. */
	CHECK_EQ(sc(flock(b, LOCK_EX | LOCK_NB)), -EWOULDBLOCK);
	CHECK_EQ(sc(flock(b, LOCK_SH | LOCK_NB)), -EWOULDBLOCK);
	/* Another process: the flock lock stops its flock, not its record lock. */
	in_child(child_flock, (void *)0);
	/* Relocking with the same type is a no-op; unlock frees it. */
	CHECK_EQ(sc(flock(a, LOCK_EX | LOCK_NB)), 0);
	CHECK_EQ(sc(flock(a, LOCK_UN)), 0);
	/* A record lock stops record locks, not flock locks. */
	CHECK_EQ(lk(a, F_SETLK, F_WRLCK, 0, EOF_LEN), 0);
	in_child(child_flock, (void *)1);
	CHECK_EQ(lk(a, F_SETLK, F_UNLCK, 0, EOF_LEN), 0);
	CHECK_EQ(sc(flock(b, LOCK_SH | LOCK_NB)), 0);
	CHECK_EQ(sc(flock(a, LOCK_SH | LOCK_NB)), 0);
	/* A conversion that fails leaves the caller with no lock at all. */
	CHECK_EQ(sc(flock(a, LOCK_EX | LOCK_NB)), -EWOULDBLOCK);
	CHECK_EQ(sc(flock(b, LOCK_EX | LOCK_NB)), 0);
	CHECK_EQ(sc(flock(b, LOCK_UN)), 0);
	/* Bad commands. */
	static const int bad[] = { 0, 3, 16, LOCK_SH | LOCK_EX | LOCK_NB };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_EQ(sc(flock(a, bad[i])), -EINVAL);
	CHECK_EQ(sc(flock(-1, LOCK_SH)), -EBADF);
	CHECK_EQ(sc(flock(12345, LOCK_SH)), -EBADF);
	close(a);
	close(b);
	done("flock locks and record locks are independent");

	/* A blocked flock waiter gets the lock when the holder unlocks. */
	a = open_file(O_RDWR);
	CHECK_EQ(sc(flock(a, LOCK_EX)), 0);
	int go[2];
	CHECK_EQ(pipe(go), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int fd = open_file(O_RDWR);
		CHECK_EQ(write(go[1], "x", 1), 1);
		_exit(sc(flock(fd, LOCK_SH)) == 0 ? 0 : 1);
	}
	char c;
	CHECK_EQ(read(go[0], &c, 1), 1);
	struct timespec ts = { 0, 50 * 1000 * 1000 };
	nanosleep(&ts, 0);
	CHECK_EQ(sc(flock(a, LOCK_UN)), 0);
	CHECK_EQ(wait_status(pid), 0);
	close(a);
	close(go[0]);
	close(go[1]);
	done("flock waiter woken by the unlock");
}

/* close: which close drops which locks. */

static int expect_posix_free;

static void child_close_probe(void *arg)
{
	(void)arg;
	int fd = open_file(O_RDWR);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, EOF_LEN), expect_posix_free ? 0 : -EAGAIN);
	close(fd);
}

static int expect_flock_free;

static void child_flock_probe(void *arg)
{
	(void)arg;
	int fd = open_file(O_RDWR);
	CHECK_EQ(sc(flock(fd, LOCK_EX | LOCK_NB)), expect_flock_free ? 0 : -EWOULDBLOCK);
	close(fd);
}

static void part_close(void)
{
	/* Any descriptor of the file closed by the owner drops its record locks. */
	int a = open_file(O_RDWR | O_TRUNC), b = open_file(O_RDONLY);
	CHECK_EQ(lk(a, F_SETLK, F_WRLCK, 0, 10), 0);
	expect_posix_free = 0;
	in_child(child_close_probe, 0);
	close(b);
	expect_posix_free = 1;
	in_child(child_close_probe, 0);
	close(a);

	/* A child's close of an inherited descriptor does not drop the parent's record locks. */
	a = open_file(O_RDWR);
	CHECK_EQ(lk(a, F_SETLK, F_WRLCK, 0, 10), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(a);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	expect_posix_free = 0;
	in_child(child_close_probe, 0);
	close(a);
	done("record locks go with any close by their process");

	/* flock locks go with the last close of the open file. */
	a = open_file(O_RDWR);
	CHECK_EQ(sc(flock(a, LOCK_EX)), 0);
	int d = dup(a);
	CHECK(d >= 0);
	close(a);
	expect_flock_free = 0;
	in_child(child_flock_probe, 0);
	close(d);
	expect_flock_free = 1;
	in_child(child_flock_probe, 0);

	/* Open-file-description locks too, not with the close of another descriptor. */
	a = open_file(O_RDWR);
	b = open_file(O_RDWR);
	CHECK_EQ(lk(a, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	close(b);
	expect_posix_free = 0;
	in_child(child_close_probe, 0);
	d = dup(a);
	close(a);
	in_child(child_close_probe, 0);
	close(d);
	expect_posix_free = 1;
	in_child(child_close_probe, 0);
	done("flock and ofd locks go with the last close of the open file");
}

/* lease: broken by a conflicting open of another process. */

static volatile int sigio_count, sig_fd, sig_code, sig_no;
static volatile long sig_band;

static void on_sigio(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	sig_no = sig;
	sig_fd = si->si_fd;
	sig_code = si->si_code;
	sig_band = si->si_band;
	sigio_count++;
}

static void catch_signal(int sig)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_sigio;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigaction(sig, &sa, 0);
}

static void wait_for_signal(int count)
{
	for (int i = 0; i < 5000 && sigio_count < count; i++) {
		struct timespec ts = { 0, 2 * 1000 * 1000 };
		nanosleep(&ts, 0);
	}
	CHECK(sigio_count >= count);
}

static void child_read_open(void *arg)
{
	(void)arg;
	/* A read-only open does not break a read lease. */
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	/* A non-blocking open for writing does, and fails at once. */
	CHECK_EQ(sc(open(path, O_WRONLY | O_NONBLOCK)), -EWOULDBLOCK);
}

/* Appends a, then v in decimal, or (hex2) in hexadecimal of at least two digits ("%02x"). */
static char *add_num(char *s, const char *a, unsigned long v, int hex2)
{
	strcat(s, a);
	char *p = s + strlen(s);
	if (!hex2) {
		fmt_num(p, v, 0);
		return s;
	}
	char tmp[20];
	int n = 0;
	do {
		tmp[n++] = "0123456789abcdef"[v % 16];
		v /= 16;
	} while (v || n < 2);
	while (n)
		*p++ = tmp[--n];
	*p = 0;
	return s;
}

/* The "<maj>:<min>:<ino>" of fd's file, as the lock list prints it. */
static void file_id(int fd, char *out)
{
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	out[0] = 0;
	add_num(out, "", major(st.st_dev), 1);
	add_num(out, ":", minor(st.st_dev), 1);
	add_num(out, ":", (unsigned long)st.st_ino, 0);
}

static long read_locks(char *buf, unsigned long size) { return read_file("/proc/locks", buf, size); }

/*
 * /proc/locks while an opener for writing waits on the read lease held
 * through fd: the lease, breaking, and under it (same id, " ->") the
 * opener's break request, which has no file.
 */
static void check_breaker_listed(int fd, pid_t opener)
{
	char id[64], lease[160], breaker[160];
	static char text[8192];
	file_id(fd, id);
	lease[0] = breaker[0] = 0;
	add_num(lease, ": LEASE  BREAKING  READ  ", (unsigned long)getpid(), 0);
	strcat(strcat(strcat(lease, " "), id), " 0 EOF\n");
	add_num(breaker, ": -> LEASE  BREAKER   WRITE ", (unsigned long)opener, 0);
	strcat(breaker, " <none>:0 0 EOF\n");

	char *at = 0;
	for (int i = 0; i < 500 && !at; i++) {
		CHECK(read_locks(text, sizeof(text)) > 0);
		if (strstr(text, breaker))
			at = strstr(text, lease);
		else
			usleep(10000);
	}
	if (!at) {
		put("FAIL: lease and its breaker not listed:\n");
		put(text);
		_exit(1);
	}
	char *line = at;
	while (line > text && line[-1] != '\n')
		line--;
	size_t idlen = (size_t)(at - line);
	char *next = at + strlen(lease);
	CHECK(strncmp(next, line, idlen) == 0);
	CHECK(strncmp(next + idlen, breaker, strlen(breaker)) == 0);
}

static void part_lease(void)
{
	proc_mount();
	int fd = open_file(O_RDWR | O_TRUNC);
	close(fd);
	catch_signal(SIGIO);
	fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_RDLCK)), 0);
	CHECK_EQ(sc(fcntl(fd, F_GETLEASE)), F_RDLCK);
	/* The lease's signal goes to the taker, which becomes the file's owner. */
	CHECK_EQ(sc(fcntl(fd, F_GETOWN)), getpid());
	sigio_count = 0;
	in_child(child_read_open, 0);
	wait_for_signal(1);
	CHECK_EQ(sig_no, SIGIO);
	/* Being broken for a writer: the holder sees it as unlocked already. */
	CHECK_EQ(sc(fcntl(fd, F_GETLEASE)), F_UNLCK);

	/* A blocking writer waits until the holder gives the lease up. */
	int go[2];
	CHECK_EQ(pipe(go), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK_EQ(write(go[1], "x", 1), 1);
		int w = open(path, O_WRONLY);
		_exit(w >= 0 ? 0 : 1);
	}
	char c;
	CHECK_EQ(read(go[0], &c, 1), 1);
	/* While it waits, the lock list shows its break request under the breaking lease. */
	check_breaker_listed(fd, pid);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_UNLCK)), 0);
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(sc(fcntl(fd, F_GETLEASE)), F_UNLCK);
	/* Nothing left to remove. */
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_UNLCK)), -EAGAIN);
	done("read lease broken by an open for writing, its breaker listed");

	/* F_SETSIG: the break signal carries the descriptor and the message band. */
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_RDLCK)), 0);
	CHECK_EQ(sc(fcntl(fd, F_SETSIG, SIGRTMIN + 2)), 0);
	catch_signal(SIGRTMIN + 2);
	sigio_count = 0;
	in_child(child_read_open, 0);
	wait_for_signal(1);
	CHECK_EQ(sig_no, SIGRTMIN + 2);
	CHECK_EQ(sig_fd, fd);
	CHECK_EQ(sig_code, 3 /* POLL_MSG */);
	CHECK_EQ(sig_band, 0x441);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_UNLCK)), 0);
	/* Giving the lease up resets the file's signal. */
	CHECK_EQ(sc(fcntl(fd, F_GETSIG)), 0);
	done("lease break signal chosen with F_SETSIG");

	/* Leases the caller cannot have. */
	int w = open(path, O_RDWR);
	CHECK(w >= 0);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_RDLCK)), -EAGAIN); /* a writer has it open */
	CHECK_EQ(sc(fcntl(w, F_SETLEASE, F_WRLCK)), -EAGAIN);  /* others have it open */
	close(w);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, 3)), -EINVAL);
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETLEASE, F_RDLCK)), -EINVAL);
	close(p[0]);
	close(p[1]);
	/* The last close of the holder's file removes the lease. */
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_RDLCK)), 0);
	close(fd);
	w = open(path, O_WRONLY | O_NONBLOCK);
	CHECK(w >= 0);
	close(w);
	close(go[0]);
	close(go[1]);
	proc_unmount();
	done("lease refusals and removal at close");
}

/* leasetime: a holder that never reacts loses the lease after the break time (set to 1 s by the runner). */

static void part_leasetime(void)
{
	int fd = open_file(O_RDWR | O_TRUNC);
	close(fd);
	signal(SIGIO, SIG_IGN);
	fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_RDLCK)), 0);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int w = open(path, O_WRONLY);
		_exit(w >= 0 ? 0 : 1);
	}
	CHECK_EQ(wait_status(pid), 0);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	/* The opener waited for the break time (one second, less a tick of rounding). */
	CHECK(ms >= 990);
	CHECK_EQ(sc(fcntl(fd, F_GETLEASE)), F_UNLCK);
	close(fd);
	done("unanswered lease removed after the lease-break time");

	/*
	 * A write lease downgraded by its holder in answer to a break, then
	 * taken again as a write lease: the old break's deadline is over and
	 * done with, and passing it changes nothing. (A file whose name does
	 * not pin its dentry: a write lease needs the file used by no one else.)
	 */
	static const char *const sysctl_file = "/proc/sys/fs/leases-enable";
	proc_mount();
	fd = open(sysctl_file, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_WRLCK)), 0);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int r = open(sysctl_file, O_RDONLY | O_NONBLOCK);
		_exit(r < 0 && errno == EAGAIN ? 0 : 1);
	}
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(sc(fcntl(fd, F_GETLEASE)), F_RDLCK);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_RDLCK)), 0);
	CHECK_EQ(sc(fcntl(fd, F_SETLEASE, F_WRLCK)), 0);
	struct timespec past = { 1, 200000000 };
	nanosleep(&past, 0);
	CHECK_EQ(sc(fcntl(fd, F_GETLEASE)), F_WRLCK);
	close(fd);
	proc_unmount();
	done("write lease taken again after a downgrade outlives the old deadline");
}

/* mand: mandatory locking, on a mount with the "mand" option, of a set-group-ID file without group execute. */

#define MAND_DIR "/fd_locks_mand"
#define MAND_FILE MAND_DIR "/m"

/* A child holding a record lock on [0, 99] of the file; it obeys one command byte at a time. */
struct holder {
	pid_t pid;
	int cmd, ack;
};

static struct holder start_holder(short type)
{
	int c[2], a[2];
	CHECK_EQ(pipe(c), 0);
	CHECK_EQ(pipe(a), 0);
	struct holder h = { fork(), c[1], a[0] };
	CHECK(h.pid >= 0);
	if (h.pid == 0) {
		close(c[1]);
		close(a[0]);
		int fd = open(MAND_FILE, O_RDWR);
		if (fd < 0 || lk(fd, F_SETLK, type, 0, 100))
			_exit(2);
		CHECK_EQ(write(a[1], "l", 1), 1);
		char cmd;
		while (read(c[0], &cmd, 1) == 1) {
			/* Time for the parent to start waiting (its wait is checked to have lasted). */
			usleep(200000);
			if (cmd == 'u') {
				CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 100), 0);
			} else if (cmd == 'm') {
				/* The mode loses set-group-ID; then the lock becomes a write lock, which wakes its waiters. */
				CHECK_EQ(fchmod(fd, 0644), 0);
				CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 100), 0);
			}
			CHECK_EQ(write(a[1], "d", 1), 1);
		}
		_exit(0);
	}
	close(c[0]);
	close(a[1]);
	char x;
	CHECK_EQ(read(h.ack, &x, 1), 1);
	return h;
}

/* Sends cmd; the holder carries it out 200 ms later. */
static void holder_do(struct holder *h, char cmd) { CHECK_EQ(write(h->cmd, &cmd, 1), 1); }

static void holder_done(struct holder *h)
{
	char x;
	CHECK_EQ(read(h->ack, &x, 1), 1);
}

static void stop_holder(struct holder *h)
{
	close(h->cmd);
	CHECK_EQ(wait_status(h->pid), 0);
	close(h->ack);
}

enum mand_op {
	M_READ, M_WRITE, M_FTRUNCATE, M_TRUNCATE, M_OPEN_TRUNC, M_MAP_SHARED, M_MAP_PRIVATE,
	M_DEDUPE_FROM, /* deduplicate 10 bytes from the offset to 300: the call's result */
	M_DEDUPE_INTO, /* deduplicate 10 bytes from 300 to the offset: the destination's status */
};

struct mand_case {
	const char *name;
	short held; /* the other process's lock on [0, 99] */
	enum mand_op op;
	long long at;
	long want;
};

static const struct mand_case mand_cases[] = {
	{ "read in a write lock", F_WRLCK, M_READ, 50, -EAGAIN },
	{ "read past a write lock", F_WRLCK, M_READ, 200, 10 },
	{ "write in a write lock", F_WRLCK, M_WRITE, 99, -EAGAIN },
	{ "write past a write lock", F_WRLCK, M_WRITE, 200, 10 },
	{ "truncate into a write lock", F_WRLCK, M_FTRUNCATE, 50, -EAGAIN },
	{ "truncate by path into a write lock", F_WRLCK, M_TRUNCATE, 50, -EAGAIN },
	{ "open with truncation", F_WRLCK, M_OPEN_TRUNC, 0, -EAGAIN },
	{ "shared writable mapping", F_WRLCK, M_MAP_SHARED, 0, -EAGAIN },
	{ "private mapping", F_WRLCK, M_MAP_PRIVATE, 0, 0 },
	{ "read in a read lock", F_RDLCK, M_READ, 0, 10 },
	{ "write in a read lock", F_RDLCK, M_WRITE, 0, -EAGAIN },
	{ "truncate into a read lock", F_RDLCK, M_FTRUNCATE, 50, -EAGAIN },
	{ "open with truncation, read lock", F_RDLCK, M_OPEN_TRUNC, 0, -EAGAIN },
	{ "dedupe from a write lock", F_WRLCK, M_DEDUPE_FROM, 50, -EAGAIN },
	{ "dedupe from a read lock", F_RDLCK, M_DEDUPE_FROM, 0, 0 },
	{ "dedupe into a read lock", F_RDLCK, M_DEDUPE_INTO, 50, -EAGAIN },
	/* The range checks pass; tmpfs itself cannot deduplicate. */
	{ "dedupe past a write lock", F_WRLCK, M_DEDUPE_INTO, 200, -EINVAL },
};

static long mand_op(int fd, enum mand_op op, long long at)
{
	static char buf[10];
	switch (op) {
	case M_READ:
		return sc(pread(fd, buf, sizeof(buf), at));
	case M_WRITE:
		return sc(pwrite(fd, buf, sizeof(buf), at));
	case M_FTRUNCATE:
		return sc(ftruncate(fd, at));
	case M_TRUNCATE:
		return sc(truncate(MAND_FILE, at));
	case M_OPEN_TRUNC: {
		long r = sc(open(MAND_FILE, O_RDWR | O_TRUNC | O_NONBLOCK));
		if (r >= 0)
			close((int)r);
		return r < 0 ? r : 0;
	}
	case M_MAP_SHARED:
	case M_MAP_PRIVATE: {
		void *m = mmap(0, 4096, PROT_READ | PROT_WRITE, op == M_MAP_SHARED ? MAP_SHARED : MAP_PRIVATE, fd, 0);
		if (m == MAP_FAILED)
			return -errno;
		munmap(m, 4096);
		return 0;
	}
	case M_DEDUPE_FROM:
	case M_DEDUPE_INTO: {
		struct {
			unsigned long long src_offset, src_length;
			unsigned short count, reserved1;
			unsigned reserved2;
			long long dest_fd;
			unsigned long long dest_offset, deduped;
			int status;
			unsigned reserved;
		} d;
		memset(&d, 0, sizeof(d));
		d.src_offset = op == M_DEDUPE_FROM ? (unsigned long long)at : 300;
		d.src_length = 10;
		d.count = 1;
		d.dest_fd = fd;
		d.dest_offset = op == M_DEDUPE_FROM ? 300 : (unsigned long long)at;
		long r = sc(ioctl(fd, 0xC0189436 /* FIDEDUPERANGE */, &d));
		return r || op == M_DEDUPE_FROM ? r : d.status;
	}
	}
	return -1;
}

static long ms_since(const struct timespec *t0)
{
	struct timespec t1;
	clock_gettime(CLOCK_MONOTONIC, &t1);
	return (t1.tv_sec - t0->tv_sec) * 1000 + (t1.tv_nsec - t0->tv_nsec) / 1000000;
}

static void part_mand(void)
{
	proc_mount();
	CHECK_EQ(mkdir(MAND_DIR, 0755), 0);
	CHECK_EQ(sc(mount("none", MAND_DIR, "tmpfs", MS_MANDLOCK, "")), 0);
	static char page[400];
	int fd = open(MAND_FILE, O_RDWR | O_CREAT | O_NONBLOCK, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, page, sizeof(page)), (long)sizeof(page));
	CHECK_EQ(fchmod(fd, 02644), 0);

	/* Another process's lock is in the way of accesses it overlaps; non-blocking, they fail at once. */
	for (unsigned i = 0; i < sizeof(mand_cases) / sizeof(mand_cases[0]); i++) {
		const struct mand_case *c = &mand_cases[i];
		struct holder h = start_holder(c->held);
		long r = mand_op(fd, c->op, c->at);
		stop_holder(&h);
		if (r != c->want) {
			put("FAIL: ");
			put(c->name);
			say(": got ", r, "");
			_exit(1);
		}
		CHECK_EQ(ftruncate(fd, sizeof(page)), 0);
	}
	/* The process's own locks are not in its way; the lock list names the locks mandatory. */
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 100), 0);
	CHECK_EQ(mand_op(fd, M_WRITE, 0), 10);
	static char text[8192];
	char want[160] = "";
	char id[64];
	file_id(fd, id);
	add_num(want, ": POSIX  MANDATORY WRITE ", (unsigned long)getpid(), 0);
	strcat(strcat(strcat(want, " "), id), " 0 99\n");
	CHECK(read_locks(text, sizeof(text)) > 0);
	CHECK(strstr(text, want) != 0);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 100), 0);
	done("mandatory locks refuse overlapping reads, writes, truncation and shared mappings");

	/* Waiting: a blocking write sleeps until the lock goes. */
	int bfd = open(MAND_FILE, O_RDWR);
	CHECK(bfd >= 0);
	struct holder h = start_holder(F_WRLCK);
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	holder_do(&h, 'u');
	CHECK_EQ(mand_op(bfd, M_WRITE, 0), 10);
	CHECK(ms_since(&t0) >= 190);
	holder_done(&h);
	stop_holder(&h);

	/* A waiter woken after the file stopped being mandatory writes without asking again. */
	h = start_holder(F_RDLCK);
	clock_gettime(CLOCK_MONOTONIC, &t0);
	holder_do(&h, 'm');
	CHECK_EQ(mand_op(bfd, M_WRITE, 0), 10);
	CHECK(ms_since(&t0) >= 190);
	holder_done(&h);
	/* The (now write) lock is still there: mandatory again, the write is refused. */
	CHECK_EQ(fchmod(fd, 02644), 0);
	CHECK_EQ(mand_op(fd, M_WRITE, 0), -EAGAIN);
	stop_holder(&h);
	done("mandatory locks make blocking accesses wait, until the mode changes");

	/* A lock cannot be set while the file has shared writable mappings. */
	char *m = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED);
	CHECK_EQ(lk(fd, F_SETLK, F_RDLCK, 0, 10), -EAGAIN);
	CHECK_EQ(munmap(m, 4096), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_RDLCK, 0, 10), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 10), 0);

	/* On a mount without the option the same file's locks are advisory. */
	int afd = open_file(O_RDWR | O_TRUNC | O_NONBLOCK);
	CHECK_EQ(fchmod(afd, 02644), 0);
	CHECK_EQ(write(afd, page, sizeof(page)), (long)sizeof(page));
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int cfd = open(path, O_RDWR);
		CHECK_EQ(lk(cfd, F_SETLK, F_WRLCK, 0, 100), 0);
		CHECK_EQ(pause(), -1);
		_exit(0);
	}
	/* Wait until the child's lock is there (asking, not locking: a lock held here would refuse the child's). */
	for (int i = 0; i < 1000; i++) {
		struct flock probe = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 100 };
		CHECK_EQ(fcntl(afd, F_GETLK, &probe), 0);
		if (probe.l_type != F_UNLCK)
			break;
		usleep(5000);
	}
	CHECK_EQ(lk(afd, F_SETLK, F_WRLCK, 0, 100), -EAGAIN);
	CHECK_EQ(mand_op(afd, M_WRITE, 0), 10);
	kill(pid, SIGKILL);
	wait_status(pid);
	close(afd);
	done("mandatory-lock mode bits are advisory without the mount option");

	close(bfd);
	close(fd);
	CHECK_EQ(unlink(MAND_FILE), 0);
	CHECK_EQ(sc(umount(MAND_DIR)), 0);
	CHECK_EQ(rmdir(MAND_DIR), 0);
	proc_unmount();
}

/* async: O_ASYNC and the file owner. */

static void part_async(void)
{
	int p[2];
	char c = 'x';
	CHECK_EQ(pipe(p), 0);
	catch_signal(SIGIO);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, getpid())), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETOWN)), getpid());
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETFL)) & (O_ASYNC | O_NONBLOCK), O_ASYNC | O_NONBLOCK);
	sigio_count = 0;
	CHECK_EQ(write(p[1], &c, 1), 1);
	wait_for_signal(1);
	CHECK_EQ(sig_no, SIGIO);
	CHECK_EQ(read(p[0], &c, 1), 1);
	done("O_ASYNC pipe sends SIGIO to its owner");

	/* F_SETSIG: a real-time signal with the descriptor, the reason and the poll band. */
	CHECK_EQ(sc(fcntl(p[0], F_SETSIG, SIGRTMIN + 1)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETSIG)), SIGRTMIN + 1);
	catch_signal(SIGRTMIN + 1);
	sigio_count = 0;
	CHECK_EQ(write(p[1], &c, 1), 1);
	wait_for_signal(1);
	CHECK_EQ(sig_no, SIGRTMIN + 1);
	CHECK_EQ(sig_fd, p[0]);
	CHECK_EQ(sig_code, 1 /* POLL_IN */);
	CHECK_EQ(sig_band, 0x41);
	CHECK_EQ(read(p[0], &c, 1), 1);
	/* Registered again under another descriptor: one entry, reporting the latest. */
	int d = dup(p[0]);
	CHECK_EQ(sc(fcntl(d, F_SETFL, O_NONBLOCK)), 0);
	CHECK_EQ(sc(fcntl(d, F_SETFL, O_ASYNC | O_NONBLOCK)), 0);
	sigio_count = 0;
	CHECK_EQ(write(p[1], &c, 1), 1);
	wait_for_signal(1);
	CHECK_EQ(sig_fd, d);
	CHECK_EQ(read(p[0], &c, 1), 1);
	close(d);
	done("F_SETSIG delivers the descriptor and band");

	/* Clearing O_ASYNC takes the file off the list: no more signals. */
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_NONBLOCK)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETFL)) & O_ASYNC, 0);
	sigio_count = 0;
	CHECK_EQ(write(p[1], &c, 1), 1);
	struct timespec ts = { 0, 50 * 1000 * 1000 };
	nanosleep(&ts, 0);
	CHECK_EQ(sigio_count, 0);
	CHECK_EQ(read(p[0], &c, 1), 1);
	/* A file whose operations have no fasync routine never shows the flag. */
	int fd = open_file(O_RDWR);
	CHECK_EQ(sc(fcntl(fd, F_SETFL, O_ASYNC)), 0);
	CHECK_EQ(sc(fcntl(fd, F_GETFL)) & O_ASYNC, 0);
	close(fd);

	/* Owners: process groups, the extended forms, an owner that does not exist. */
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, -getpgrp())), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETOWN)), -getpgrp());
	struct f_owner_ex ex = { F_OWNER_PGRP, (int)getpgrp() };
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN_EX, &ex)), 0);
	memset(&ex, 0, sizeof(ex));
	CHECK_EQ(sc(fcntl(p[0], F_GETOWN_EX, &ex)), 0);
	CHECK_EQ(ex.type, F_OWNER_PGRP);
	CHECK_EQ(ex.pid, getpgrp());
	CHECK_EQ(sc(fcntl(p[0], F_GETOWN)), -getpgrp());
	ex.type = F_OWNER_TID;
	ex.pid = (int)syscall(SYS_gettid);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN_EX, &ex)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETOWN_EX, &ex)), 0);
	CHECK_EQ(ex.type, F_OWNER_TID);
	ex.type = 3;
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN_EX, &ex)), -EINVAL);
	ex.type = F_OWNER_PID;
	ex.pid = 99999;
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN_EX, &ex)), -ESRCH);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, 99999)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETOWN)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, getpid())), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, 0)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETOWN)), 0);
	unsigned int uids[2] = { 7, 7 };
	CHECK_EQ(sc(fcntl(p[0], F_GETOWNER_UIDS, uids)), 0);
	CHECK_EQ(uids[0], getuid());
	CHECK_EQ(uids[1], geteuid());
	/* Signal numbers up to 64 only. */
	CHECK_EQ(sc(fcntl(p[0], F_SETSIG, 65)), -EINVAL);
	CHECK_EQ(sc(fcntl(p[0], F_SETSIG, 64)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_GETSIG)), 64);
	close(p[0]);
	close(p[1]);
	done("owners and signal numbers");
}

/*
 * rights: an owner may signal only tasks its recorded users may signal; a
 * full real-time queue falls back to the plain SIGIO; an owner that exited
 * gets nothing. Runs as root: the children take other users.
 */

static int signal_pending_now(int sig)
{
	sigset_t set;
	sigemptyset(&set);
	CHECK_EQ(sigpending(&set), 0);
	return sigismember(&set, sig);
}

static void block_signal(int sig)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &set, 0), 0);
}

/* The child owner: users 1000, the target (its parent) root. */
static void child_owner_of_parent(void *arg)
{
	int *p = (int *)arg;
	char c = 'y';
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, getppid())), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK)), 0);
	CHECK_EQ(write(p[1], &c, 1), 1);
	CHECK_EQ(read(p[0], &c, 1), 1);
	/* Its own process it may signal. */
	block_signal(SIGIO);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, getpid())), 0);
	CHECK_EQ(write(p[1], &c, 1), 1);
	CHECK(signal_pending_now(SIGIO));
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_NONBLOCK)), 0);
}

/*
 * A target running with real and saved user 1002 and effective user 1001;
 * its child, as 1001 only, makes it the owner: the owner's users match only
 * the target's effective one, which does not count.
 */
static void child_effective_only(void *arg)
{
	int *p = (int *)arg;
	block_signal(SIGIO);
	CHECK_EQ(setresuid(1002, 1001, 1002), 0);
	pid_t owner = fork();
	CHECK(owner >= 0);
	if (owner == 0) {
		char c = 'z';
		CHECK_EQ(setresuid(1001, 1001, 1001), 0);
		CHECK_EQ(sc(fcntl(p[0], F_SETOWN, getppid())), 0);
		CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK)), 0);
		CHECK_EQ(write(p[1], &c, 1), 1);
		CHECK_EQ(read(p[0], &c, 1), 1);
		CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_NONBLOCK)), 0);
		_exit(0);
	}
	CHECK_EQ(wait_status(owner), 0);
	CHECK(!signal_pending_now(SIGIO));
}

/* A user allowed two pending signals: the third event arrives as SIGIO. */
static void child_full_queue(void *arg)
{
	int *p = (int *)arg;
	char c = 'q';
	int sig = SIGRTMIN + 3;
	struct rlimit rl = { 2, 2 };
	block_signal(sig);
	block_signal(SIGIO);
	CHECK_EQ(setrlimit(RLIMIT_SIGPENDING, &rl), 0);
	CHECK_EQ(setresuid(1003, 1003, 1003), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, getpid())), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETSIG, sig)), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK)), 0);
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(write(p[1], &c, 1), 1);
		CHECK_EQ(read(p[0], &c, 1), 1);
		CHECK_EQ(signal_pending_now(SIGIO), i == 2);
	}
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	struct timespec zero = { 0, 0 };
	siginfo_t si;
	for (int i = 0; i < 2; i++) {
		memset(&si, 0, sizeof(si));
		CHECK_EQ(sigtimedwait(&set, &si, &zero), sig);
		CHECK_EQ(si.si_fd, p[0]);
		CHECK_EQ(si.si_code, 1 /* POLL_IN */);
		CHECK_EQ(si.si_band, 0x41);
	}
	CHECK_EQ(sc(sigtimedwait(&set, &si, &zero)), -EAGAIN);
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_NONBLOCK)), 0);
}

static void part_rights(void)
{
	int p[2];
	char c = 'x';
	CHECK_EQ(pipe(p), 0);
	block_signal(SIGIO);
	in_child(child_owner_of_parent, p);
	CHECK(!signal_pending_now(SIGIO));
	done("an owner signals only the tasks its users may signal");

	in_child(child_effective_only, p);
	done("the target's effective user plays no part");

	in_child(child_full_queue, p);
	done("a full real-time queue falls back to SIGIO");

	/* An owner that exited and was reaped: the event finds nobody. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(0);
	CHECK_EQ(sc(fcntl(p[0], F_SETOWN, child)), 0);
	CHECK_EQ(wait_status(child), 0);
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK)), 0);
	CHECK_EQ(write(p[1], &c, 1), 1);
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK(!signal_pending_now(SIGIO));
	CHECK_EQ(sc(fcntl(p[0], F_SETFL, O_NONBLOCK)), 0);
	close(p[0]);
	close(p[1]);
	done("an owner that exited gets nothing");
}

/* fcntl: descriptor flags, file flags, duplication, path-only descriptors. */

static void part_fcntl(void)
{
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(sc(fcntl(fd, F_GETFD)), FD_CLOEXEC);
	CHECK_EQ(sc(fcntl(fd, F_SETFD, 2)), 0); /* only the low bit counts */
	CHECK_EQ(sc(fcntl(fd, F_GETFD)), 0);
	CHECK_EQ(sc(fcntl(fd, F_SETFD, 3)), 0);
	CHECK_EQ(sc(fcntl(fd, F_GETFD)), FD_CLOEXEC);
	/* F_SETFL changes append, non-blocking, direct and no-atime only. */
	long before = sc(fcntl(fd, F_GETFL));
	CHECK_EQ(before & O_ACCMODE, O_RDWR);
	CHECK_EQ(sc(fcntl(fd, F_SETFL, O_WRONLY | O_APPEND | O_NONBLOCK | 0x40)), 0);
	CHECK_EQ(sc(fcntl(fd, F_GETFL)), (before & ~0x44C00L) | O_APPEND | O_NONBLOCK);
	CHECK_EQ(sc(fcntl(fd, F_SETFL, 0)), 0);
	CHECK_EQ(sc(fcntl(fd, F_GETFL)) & (O_APPEND | O_NONBLOCK), 0);
	/* Duplication at or above a floor, with and without close-on-exec. */
	int d = (int)sc(fcntl(fd, F_DUPFD, 40));
	CHECK(d >= 40);
	CHECK_EQ(sc(fcntl(d, F_GETFD)), 0);
	int e = (int)sc(fcntl(fd, F_DUPFD_CLOEXEC, 40));
	CHECK(e > d);
	CHECK_EQ(sc(fcntl(e, F_GETFD)), FD_CLOEXEC);
	close(d);
	close(e);
	CHECK_EQ(sc(fcntl(fd, F_DUPFD, 1L << 30)), -EINVAL);
	/* Path-only descriptors take the descriptor commands only. */
	int pfd = open(path, O_PATH);
	CHECK(pfd >= 0);
	CHECK_EQ(sc(fcntl(pfd, F_SETFL, O_NONBLOCK)), -EBADF);
	CHECK_EQ(lk(pfd, F_SETLK, F_RDLCK, 0, 1), -EBADF);
	CHECK_EQ(sc(fcntl(pfd, F_SETOWN, getpid())), -EBADF);
	d = (int)sc(fcntl(pfd, F_DUPFD_CLOEXEC, 0));
	CHECK(d >= 0);
	CHECK_EQ(sc(fcntl(d, F_GETFD)), FD_CLOEXEC);
	close(d);
	close(pfd);
	close(fd);
	done("descriptor and file flags, duplication, path-only descriptors");
}

/* errors: bad commands, bad descriptors, wild pointers, bad ranges. */

struct err_case {
	const char *name;
	int fd; /* -2: the test file */
	int cmd;
	long arg; /* -2: a valid lock record built from type, whence, start, len */
	short type, whence;
	long long start, len;
	long want;
};

static const struct err_case err_cases[] = {
	{ "unknown command", -2, 12345, 0, 0, 0, 0, 0, -EINVAL },
	{ "32-bit lock command", -2, 12, 0, 0, 0, 0, 0, -EINVAL },
	{ "command 1029", -2, 1029, 0, 0, 0, 0, 0, -EINVAL },
	{ "negative descriptor", -1, F_GETFD, 0, 0, 0, 0, 0, -EBADF },
	{ "closed descriptor", 999, F_GETFL, 0, 0, 0, 0, 0, -EBADF },
	{ "closed descriptor, lock", 999, F_SETLK, -2, F_RDLCK, SEEK_SET, 0, 1, -EBADF },
	{ "F_GETLK null", -2, F_GETLK, 0, 0, 0, 0, 0, -EFAULT },
	{ "F_GETLK wild", -2, F_GETLK, 1, 0, 0, 0, 0, -EFAULT },
	{ "F_SETLK kernel address", -2, F_SETLK, (long)0xffffffff81000000UL, 0, 0, 0, 0, -EFAULT },
	{ "F_SETLKW wild", -2, F_SETLKW, 0x1000, 0, 0, 0, 0, -EFAULT },
	{ "F_OFD_SETLK wild", -2, F_OFD_SETLK, 0x1000, 0, 0, 0, 0, -EFAULT },
	{ "F_SETOWN_EX wild", -2, F_SETOWN_EX, 0x1000, 0, 0, 0, 0, -EFAULT },
	{ "F_GETOWN_EX wild", -2, F_GETOWN_EX, 0x1000, 0, 0, 0, 0, -EFAULT },
	{ "F_GETOWNER_UIDS wild", -2, F_GETOWNER_UIDS, 0x1000, 0, 0, 0, 0, -EFAULT },
	{ "F_GETLK unlock type", -2, F_GETLK, -2, F_UNLCK, SEEK_SET, 0, 1, -EINVAL },
	{ "bad lock type", -2, F_SETLK, -2, 5, SEEK_SET, 0, 1, -EINVAL },
	{ "bad whence", -2, F_SETLK, -2, F_RDLCK, 7, 0, 1, -EINVAL },
	{ "negative start", -2, F_SETLK, -2, F_RDLCK, SEEK_SET, -1, 1, -EINVAL },
	{ "length before the start", -2, F_SETLK, -2, F_RDLCK, SEEK_SET, 5, -10, -EINVAL },
	{ "start too large", -2, F_SETLK, -2, F_RDLCK, SEEK_END, BIG, 1, -EOVERFLOW },
	{ "end too large", -2, F_SETLK, -2, F_RDLCK, SEEK_SET, BIG, 2, -EOVERFLOW },
	{ "F_GETLK end too large", -2, F_GETLK, -2, F_WRLCK, SEEK_SET, 2, BIG, -EOVERFLOW },
	{ "last byte is fine", -2, F_SETLK, -2, F_RDLCK, SEEK_SET, BIG, 1, 0 },
	{ "unlock of the whole file", -2, F_SETLK, -2, F_UNLCK, SEEK_SET, 0, 0, 0 },
	{ "F_SETSIG 65", -2, F_SETSIG, 65, 0, 0, 0, 0, -EINVAL },
	{ "F_SETSIG -1", -2, F_SETSIG, -1, 0, 0, 0, 0, -EINVAL },
	{ "F_SETLEASE bad type", -2, F_SETLEASE, 7, 0, 0, 0, 0, -EINVAL },
};

static void part_errors(void)
{
	int fd = open_file(O_RDWR | O_TRUNC);
	CHECK_EQ(write(fd, "0123456789", 10), 10);
	for (unsigned i = 0; i < sizeof(err_cases) / sizeof(err_cases[0]); i++) {
		const struct err_case *c = &err_cases[i];
		struct flock fl;
		memset(&fl, 0, sizeof(fl));
		fl.l_type = c->type;
		fl.l_whence = c->whence;
		fl.l_start = c->start;
		fl.l_len = c->len;
		long arg = c->arg == -2 ? (long)&fl : c->arg;
		long r = sc(syscall(SYS_fcntl, c->fd == -2 ? fd : c->fd, c->cmd, arg));
		if (r != c->want)
			say(c->name, r, " returned");
		CHECK_EQ(r, c->want);
	}
	close(fd);
	done("error table");
}

int main(int argc, char **argv)
{
	static const struct {
		const char *name;
		void (*fn)(void);
	} parts[] = {
		{ "posix", part_posix }, { "deadlock", part_deadlock }, { "flock", part_flock },
		{ "close", part_close }, { "ofd", part_ofd },		{ "lease", part_lease },
		{ "leasetime", part_leasetime }, { "mand", part_mand }, { "async", part_async }, { "fcntl", part_fcntl },
		{ "rights", part_rights },
		{ "errors", part_errors },
	};
	if (argc < 2) {
		put("usage: fd_locks <part>\n");
		return 2;
	}
	part = argv[1];
	mkdir("/tmp", 0777);
	for (unsigned i = 0; i < sizeof(parts) / sizeof(parts[0]); i++) {
		if (!strcmp(parts[i].name, part)) {
			parts[i].fn();
			unlink(path);
			done("passed");
			return 0;
		}
	}
	put("fd_locks: no such part\n");
	return 2;
}
