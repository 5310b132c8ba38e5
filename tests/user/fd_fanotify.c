/*
 * fanotify from a user program, as the superuser on a tmpfs mount: mount
 * marks and the records they produce (an open descriptor of the object, the
 * causing process, merged masks), directories, ignored masks, flushing, one
 * record or request per event when the directory is watched too; the
 * permission requests of opens and reads answered by a listener thread
 * (allowed, denied with EPERM, allowed when the group goes away, denied when
 * the record cannot be delivered, answered while the record is still being
 * copied out); the mark limit, the group limit under racing callers and the queue's overflow
 * record; the errors of every call, the refusal
 * of an unprivileged caller, and the calls through the 32-bit entry (the
 * mask in two halves). A permission mark taints the kernel (user taint),
 * a refused one does not, whoever asks.
 */
#include "uprog.h"
#include "compat32.h"
#include "proc_common.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define TOP "/fd_fanotify"

static long rr(long r) { return r < 0 ? -errno : r; }

static long fan_init(unsigned flags, unsigned event_f_flags)
{
	return rr(syscall(SYS_fanotify_init, flags, event_f_flags));
}
static long fan_mark(int fd, unsigned flags, unsigned long mask, int dfd, const char *path)
{
	return rr(syscall(SYS_fanotify_mark, fd, flags, mask, dfd, path));
}

static void put_file(const char *path, const char *text)
{
	int f = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	CHECK(f >= 0);
	CHECK_EQ(write(f, text, strlen(text)), (long)strlen(text));
	CHECK_EQ(close(f), 0);
}

static ino_t ino_of(const char *path)
{
	struct stat st;
	CHECK_EQ(stat(path, &st), 0);
	return st.st_ino;
}

/* Reads the queued records (non-blocking group): how many, into recs. */
static int read_records(int g, struct fanotify_event_metadata *recs, int max)
{
	long r = rr(read(g, recs, sizeof(*recs) * (size_t)max));
	if (r == -EAGAIN)
		return 0;
	CHECK(r > 0 && r % 24 == 0);
	for (long i = 0; i < r / 24; i++) {
		CHECK_EQ(recs[i].event_len, 24);
		CHECK_EQ(recs[i].vers, 3);
		CHECK_EQ(recs[i].metadata_len, 24);
		CHECK_EQ(recs[i].reserved, 0);
	}
	return (int)(r / 24);
}

/* One record about path by process pid with exactly mask; its descriptor is checked and closed. */
static void check_record(int line, const struct fanotify_event_metadata *m, const char *path, unsigned long mask,
			 pid_t pid)
{
	struct stat st;
	if (m->mask != mask || m->pid != pid || m->fd < 0) {
		say("FAIL line ", line, ": record differs");
		say_hex("  mask ", (unsigned long)m->mask);
		say_hex("  want ", mask);
		say("  pid ", m->pid, "");
		say("  fd ", m->fd, "");
		_exit(1);
	}
	CHECK_EQ(fstat(m->fd, &st), 0);
	CHECK_EQ(st.st_ino, ino_of(path));
	CHECK_EQ(close(m->fd), 0);
}
#define CHECK_RECORD(m, path, mask, pid) check_record(__LINE__, m, path, mask, pid)

#define TAINT_USER_BIT 0x40UL

static unsigned long tainted(void)
{
	char text[32];
	CHECK(read_file("/proc/sys/kernel/tainted", text, sizeof(text)) > 0);
	return strtoul(text, 0, 10);
}

/*
 * Refused permission marks, by root and by uid 1000: a closed descriptor,
 * a file that is no group, a group of the notification class. The runner
 * clears the user taint first, so that any of them would show.
 */
static void refused_marks_do_not_taint(void)
{
	int notif = (int)fan_init(FAN_CLASS_NOTIF, O_RDONLY);
	int plain = open("/", O_RDONLY);
	CHECK(notif >= 0 && plain >= 0);
	const unsigned long before = tainted();
	CHECK_EQ(before & TAINT_USER_BIT, 0);
	static const uid_t users[] = { 0, 1000 };
	for (unsigned u = 0; u < sizeof(users) / sizeof(users[0]); u++) {
		pid_t child = fork();
		CHECK(child >= 0);
		if (!child) {
			CHECK_EQ(setresuid(users[u], users[u], users[u]), 0);
			const struct {
				int fd;
				long err;
			} cases[] = { { 900, -EBADF }, { plain, -EINVAL }, { notif, -EINVAL } };
			for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
				CHECK_EQ(fan_mark(cases[i].fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, TOP), cases[i].err);
				CHECK_EQ(fan_mark(cases[i].fd, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, TOP), cases[i].err);
			}
			_exit(0);
		}
		CHECK_EQ(wait_status(child), 0);
	}
	CHECK_EQ(tainted(), before);
	CHECK_EQ(close(notif), 0);
	CHECK_EQ(close(plain), 0);
	put("fd_fanotify: refused permission marks do not taint\n");
}

static void errors(void)
{
	int g = (int)fan_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
	CHECK(g >= 0);
	int plain;
	put_file(TOP "/plain", "x");
	plain = open(TOP "/plain", O_RDONLY);
	CHECK(plain >= 0);

	static const struct {
		unsigned flags, event_f_flags;
		long err;
	} init_cases[] = {
		{ 0x40, O_RDONLY, -EINVAL },		/* unknown flag */
		{ 0xc, O_RDONLY, -EINVAL },		/* no such class */
		{ 0, O_CREAT, -EINVAL },		/* an open flag not allowed for events */
		{ 0, 3, -EINVAL },			/* access mode 3 */
		{ 0, O_RDWR | O_CLOEXEC | O_NOATIME, 0 },
		{ FAN_CLASS_PRE_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS, O_RDONLY, 0 },
	};
	for (unsigned i = 0; i < sizeof(init_cases) / sizeof(init_cases[0]); i++) {
		long r = fan_init(init_cases[i].flags, init_cases[i].event_f_flags);
		if (init_cases[i].err ? r != init_cases[i].err : r < 0) {
			say("FAIL fanotify_init case ", (long)i, "");
			say("  got ", r, "");
			_exit(1);
		}
		if (r >= 0)
			CHECK_EQ(close((int)r), 0);
	}

	static const struct {
		const char *what;
		int fd; /* -2: the group, -3: a plain file */
		unsigned flags;
		unsigned long mask;
		int dfd;
		const char *path;
		long err;
	} mark_cases[] = {
		{ "unknown flag", -2, FAN_MARK_ADD | 0x100, FAN_OPEN, AT_FDCWD, TOP, -EINVAL },
		{ "no operation", -2, FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, TOP, -EINVAL },
		{ "add and remove", -2, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, TOP, -EINVAL },
		{ "add nothing", -2, FAN_MARK_ADD, 0, AT_FDCWD, TOP, -EINVAL },
		{ "remove nothing", -2, FAN_MARK_REMOVE, 0, AT_FDCWD, TOP, -EINVAL },
		{ "upper mask half", -2, FAN_MARK_ADD, FAN_OPEN | (1UL << 32), AT_FDCWD, TOP, -EINVAL },
		{ "not an event", -2, FAN_MARK_ADD, FAN_OPEN | 0x100, AT_FDCWD, TOP, -EINVAL },
		{ "flush with a path flag", -2, FAN_MARK_FLUSH | FAN_MARK_ONLYDIR, 0, AT_FDCWD, TOP, -EINVAL },
		{ "permission on a notification group", -2, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, TOP, -EINVAL },
		{ "closed group", 900, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, TOP, -EBADF },
		{ "not a group", -3, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, TOP, -EINVAL },
		{ "closed directory descriptor", -2, FAN_MARK_ADD, FAN_OPEN, 900, 0, -EBADF },
		{ "only-directory on a file descriptor", -2, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN, -3, 0,
		  -ENOTDIR },
		{ "only-directory on a file", -2, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN, AT_FDCWD,
		  TOP "/plain", -ENOTDIR },
		{ "missing path", -2, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, TOP "/nothing", -ENOENT },
		{ "remove without a mark", -2, FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, TOP "/plain", -ENOENT },
		{ "a file's mark by its descriptor", -2, FAN_MARK_ADD, FAN_CLOSE, -3, 0, 0 },
		{ "and removed again", -2, FAN_MARK_REMOVE, FAN_CLOSE, -3, 0, 0 },
		{ "now it is gone", -2, FAN_MARK_REMOVE, FAN_CLOSE, -3, 0, -ENOENT },
		{ "flush inode marks", -2, FAN_MARK_FLUSH, 0, AT_FDCWD, 0, 0 },
	};
	for (unsigned i = 0; i < sizeof(mark_cases) / sizeof(mark_cases[0]); i++) {
		int fd = mark_cases[i].fd == -2 ? g : mark_cases[i].fd == -3 ? plain : mark_cases[i].fd;
		int dfd = mark_cases[i].dfd == -3 ? plain : mark_cases[i].dfd;
		long r = fan_mark(fd, mark_cases[i].flags, mark_cases[i].mask, dfd, mark_cases[i].path);
		if (r != mark_cases[i].err) {
			say("FAIL fanotify_mark case ", (long)i, mark_cases[i].what);
			say("  got ", r, "");
			_exit(1);
		}
	}

	char buf[64];
	struct fanotify_response resp = { .fd = 5, .response = FAN_ALLOW };
	CHECK_EQ(rr(read(g, buf, sizeof(buf))), -EAGAIN);
	CHECK_EQ(rr(write(g, &resp, sizeof(resp))), -ENOENT);
	resp.response = 3;
	CHECK_EQ(rr(write(g, &resp, sizeof(resp))), -EINVAL);
	resp.response = FAN_DENY;
	resp.fd = -1;
	CHECK_EQ(rr(write(g, &resp, sizeof(resp))), -EINVAL);
	resp.fd = 5;
	CHECK_EQ(rr(write(g, &resp, 4)), -EINVAL);
	int n = -1;
	CHECK_EQ(rr(ioctl(g, FIONREAD, &n)), 0);
	CHECK_EQ(n, 0);
	CHECK_EQ(rr(ioctl(g, 0x5401, &n)), -ENOTTY);

	/* Under 24 bytes the record stays queued. */
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_CLOSE_NOWRITE, AT_FDCWD, TOP "/plain"), 0);
	CHECK_EQ(close(plain), 0);
	CHECK_EQ(rr(read(g, buf, 23)), -EINVAL);
	CHECK_EQ(rr(ioctl(g, FIONREAD, &n)), 0);
	CHECK_EQ(n, 24);
	struct fanotify_event_metadata m;
	CHECK_EQ(rr(read(g, &m, sizeof(m))), 24);
	CHECK_RECORD(&m, TOP "/plain", FAN_CLOSE_NOWRITE, getpid());

	CHECK_EQ(close(g), 0);
	CHECK_EQ(unlink(TOP "/plain"), 0);
	put("fd_fanotify: errors\n");
}

static void mount_marks(void)
{
	struct fanotify_event_metadata recs[8];
	char buf[16];
	int g = (int)fan_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY);
	CHECK(g >= 0);
	CHECK_EQ(fcntl(g, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_CLOSE | FAN_MODIFY | FAN_ACCESS, AT_FDCWD,
			  TOP),
		 0);

	/* One process's events on one file merge into one record while it waits. */
	put_file(TOP "/f", "hello");
	CHECK_EQ(read_records(g, recs, 8), 1);
	CHECK_EQ(recs[0].mask, FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE);
	CHECK_EQ(recs[0].pid, getpid());
	int fd = recs[0].fd;
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_ino, ino_of(TOP "/f"));
	CHECK_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
	CHECK_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

	/* The listener's own descriptor raises nothing. */
	CHECK_EQ(read(fd, buf, sizeof(buf)), 5);
	CHECK_EQ(memcmp(buf, "hello", 5), 0);
	CHECK_EQ(close(fd), 0);
	CHECK_EQ(read_records(g, recs, 8), 0);

	/* Two processes: two records, each with its own pid. */
	pid_t child = fork();
	if (!child) {
		int f = open(TOP "/f", O_RDONLY);
		_exit(f >= 0 && read(f, buf, 1) == 1 && close(f) == 0 ? 0 : 1);
	}
	CHECK_EQ(wait_status(child), 0);
	int f = open(TOP "/f", O_RDONLY);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(read_records(g, recs, 8), 2);
	CHECK_RECORD(&recs[0], TOP "/f", FAN_OPEN | FAN_ACCESS | FAN_CLOSE_NOWRITE, child);
	CHECK_RECORD(&recs[1], TOP "/f", FAN_OPEN | FAN_CLOSE_NOWRITE, getpid());

	/* Directories only with the on-directory bit. */
	CHECK_EQ(mkdir(TOP "/d", 0755), 0);
	int d = open(TOP "/d", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(close(d), 0);
	CHECK_EQ(read_records(g, recs, 8), 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_ONDIR, AT_FDCWD, TOP), 0);
	d = open(TOP "/d", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(close(d), 0);
	CHECK_EQ(read_records(g, recs, 8), 1);
	CHECK_RECORD(&recs[0], TOP "/d", FAN_OPEN | FAN_CLOSE_NOWRITE, getpid());

	/* An inode's ignored mask silences the mount mark, until a write clears it. */
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN | FAN_CLOSE, AT_FDCWD, TOP "/f"), 0);
	f = open(TOP "/f", O_RDONLY);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(read_records(g, recs, 8), 0);
	f = open(TOP "/f", O_WRONLY);
	CHECK_EQ(write(f, "!", 1), 1);
	CHECK_EQ(read_records(g, recs, 8), 1);
	CHECK_RECORD(&recs[0], TOP "/f", FAN_MODIFY, getpid());

	/* While the file is open for writing, an ignored mask that would not survive is not set. */
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_CLOSE, AT_FDCWD, TOP "/f"), 0);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(read_records(g, recs, 8), 1);
	CHECK_RECORD(&recs[0], TOP "/f", FAN_CLOSE_WRITE, getpid());

	/* One that survives modification stays set across writes. */
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, FAN_CLOSE,
			  AT_FDCWD, TOP "/f"),
		 0);
	f = open(TOP "/f", O_WRONLY);
	CHECK_EQ(write(f, "?", 1), 1);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(read_records(g, recs, 8), 1);
	CHECK_RECORD(&recs[0], TOP "/f", FAN_OPEN | FAN_MODIFY, getpid());

	/* Flushing the mount marks ends the events; removing bits from a mark that is gone fails. */
	CHECK_EQ(fan_mark(g, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, 0), 0);
	f = open(TOP "/f", O_RDONLY);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(read_records(g, recs, 8), 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_REMOVE | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, TOP), -ENOENT);

	/* Removing the last bits of a mark removes it. */
	CHECK_EQ(fan_mark(g, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN | FAN_CLOSE, AT_FDCWD, TOP "/f"), 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, TOP "/f"), -ENOENT);

	CHECK_EQ(close(g), 0);
	CHECK_EQ(rmdir(TOP "/d"), 0);
	CHECK_EQ(unlink(TOP "/f"), 0);
	put("fd_fanotify: mount marks and records\n");
}

/* Answers every queued request of g with allow; how many there were. */
static int allow_queued(int g)
{
	struct fanotify_event_metadata m;
	int n = 0;
	while (rr(read(g, &m, sizeof(m))) == 24) {
		struct fanotify_response resp = { .fd = m.fd, .response = FAN_ALLOW };
		CHECK_EQ(rr(write(g, &resp, sizeof(resp))), (long)sizeof(resp));
		CHECK_EQ(close(m.fd), 0);
		n++;
	}
	return n;
}

/*
 * A mount mark sees an object's event once, whoever else watches its
 * directory: the event handed to a watching directory about its child is
 * the directory's marks' business, and the child's own event follows.
 */
static void mount_marks_beside_watched_directory(void)
{
	struct fanotify_event_metadata recs[8];
	put_file(TOP "/w", "w");
	int in = (int)rr(syscall(SYS_inotify_init1, IN_NONBLOCK));
	CHECK(in >= 0);
	CHECK(rr(syscall(SYS_inotify_add_watch, in, TOP, IN_OPEN)) > 0);
	int g = (int)fan_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
	CHECK(g >= 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_CLOSE, AT_FDCWD, TOP), 0);
	int f = open(TOP "/w", O_RDONLY);
	CHECK(f >= 0);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(read_records(g, recs, 8), 1);
	CHECK_RECORD(&recs[0], TOP "/w", FAN_OPEN | FAN_CLOSE_NOWRITE, getpid());
	CHECK_EQ(close(g), 0);
	CHECK_EQ(close(in), 0);

	/* One permission request per open for the mount's group, beside a group asking for the directory's children. */
	int gm = (int)fan_init(FAN_CLASS_CONTENT | FAN_NONBLOCK, O_RDONLY);
	int gd = (int)fan_init(FAN_CLASS_CONTENT | FAN_NONBLOCK, O_RDONLY);
	CHECK(gm >= 0 && gd >= 0);
	CHECK_EQ(fan_mark(gm, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, TOP), 0);
	CHECK_EQ(fan_mark(gd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, TOP), 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (!child) {
		close(gm);
		close(gd);
		int r = open(TOP "/w", O_RDONLY);
		_exit(r >= 0 ? 0 : 1);
	}
	int asked_m = 0, asked_d = 0, status = 0;
	for (int i = 0; i < 20000; i++) {
		asked_m += allow_queued(gm);
		asked_d += allow_queued(gd);
		pid_t w = waitpid(child, &status, WNOHANG);
		CHECK(w >= 0);
		if (w == child)
			break;
		usleep(1000);
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	asked_m += allow_queued(gm);
	asked_d += allow_queued(gd);
	CHECK_EQ(asked_m, 1);
	CHECK_EQ(asked_d, 1);
	CHECK_EQ(close(gm), 0);
	CHECK_EQ(close(gd), 0);
	CHECK_EQ(unlink(TOP "/w"), 0);
	put("fd_fanotify: mount marks beside a watched directory\n");
}

/* The listener thread: answers the next len requests with verdicts[i], noting each mask and pid. */
static struct {
	int group;
	int len;
	unsigned verdicts[8];
	unsigned long masks[8];
	int pids[8];
	ino_t inos[8];
} listener;

static void *listen_thread(void *arg)
{
	(void)arg;
	for (int i = 0; i < listener.len; i++) {
		struct fanotify_event_metadata m;
		struct stat st;
		long r;
		while ((r = rr(read(listener.group, &m, sizeof(m)))) == -EAGAIN)
			usleep(1000);
		if (r != 24)
			return (void *)1;
		listener.masks[i] = m.mask;
		listener.pids[i] = m.pid;
		if (fstat(m.fd, &st))
			return (void *)2;
		listener.inos[i] = st.st_ino;
		struct fanotify_response resp = { .fd = m.fd, .response = listener.verdicts[i] };
		if (write(listener.group, &resp, sizeof(resp)) != sizeof(resp))
			return (void *)3;
		/* The answer does not close the descriptor. */
		if (close(m.fd))
			return (void *)4;
	}
	return 0;
}

/* Waits (generously) until the group has a request queued. */
static void wait_queued(int g)
{
	for (int i = 0; i < 20000; i++) {
		int n = 0;
		CHECK_EQ(rr(ioctl(g, FIONREAD, &n)), 0);
		if (n >= 24)
			return;
		usleep(1000);
	}
	CHECK(!"a permission request was queued");
}

static void permissions(void)
{
	char c;
	pthread_t th;
	void *res;
	put_file(TOP "/p", "data");
	int g = (int)fan_init(FAN_CLASS_CONTENT | FAN_NONBLOCK, O_RDONLY);
	CHECK(g >= 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM, AT_FDCWD, TOP "/p"), 0);
	CHECK(tainted() & TAINT_USER_BIT);

	listener.group = g;
	listener.len = 4;
	static const unsigned verdicts[4] = { FAN_ALLOW, FAN_ALLOW, FAN_DENY, FAN_DENY };
	memcpy(listener.verdicts, verdicts, sizeof(verdicts));
	CHECK_EQ(pthread_create(&th, 0, listen_thread, 0), 0);
	int f = open(TOP "/p", O_RDONLY);
	CHECK(f >= 0);
	CHECK_EQ(read(f, &c, 1), 1);
	CHECK_EQ(rr(open(TOP "/p", O_RDONLY)), -EPERM);
	CHECK_EQ(rr(read(f, &c, 1)), -EPERM);
	CHECK_EQ(pthread_join(th, &res), 0);
	CHECK_EQ((long)res, 0);
	static const unsigned long masks[4] = { FAN_OPEN_PERM, FAN_ACCESS_PERM, FAN_OPEN_PERM, FAN_ACCESS_PERM };
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(listener.masks[i], masks[i]);
		CHECK_EQ(listener.pids[i], getpid());
		CHECK_EQ(listener.inos[i], ino_of(TOP "/p"));
	}
	CHECK_EQ(close(f), 0);

	/* A record that cannot be delivered is refused at once. */
	pid_t child = fork();
	if (!child) {
		close(g);
		int r = open(TOP "/p", O_RDONLY);
		_exit(r < 0 && errno == EPERM ? 0 : 1);
	}
	wait_queued(g);
	CHECK_EQ(rr(read(g, (void *)8, 24)), -EFAULT);
	CHECK_EQ(wait_status(child), 0);

	/* Closing the group lets a waiting opener through. */
	child = fork();
	if (!child) {
		close(g);
		int r = open(TOP "/p", O_RDONLY);
		_exit(r >= 0 ? 0 : 1);
	}
	wait_queued(g);
	CHECK_EQ(close(g), 0);
	CHECK_EQ(wait_status(child), 0);

	/* With the group gone nothing asks. */
	f = open(TOP "/p", O_RDONLY);
	CHECK(f >= 0);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(unlink(TOP "/p"), 0);
	put("fd_fanotify: permission events\n");
}

/* The userfaultfd calls the delivery cases use: the handshake, registering missing pages, filling one. */
struct uffd_msg_f { uint8_t event, r1; uint16_t r2; uint32_t r3; uint64_t flags, address, r4; };
struct uffdio_api_f { uint64_t api, features, ioctls; };
struct uffdio_register_f { uint64_t start, len, mode, ioctls; };
struct uffdio_copy_f { uint64_t dst, src, len, mode; int64_t copy; };
#define UFFDIO_API_F 0xc018aa3fUL
#define UFFDIO_REGISTER_F 0xc020aa00UL
#define UFFDIO_COPY_F 0xc028aa03UL

static struct {
	int group;
	void *buf;
	volatile long result;
} reader;

static void *read_thread(void *arg)
{
	(void)arg;
	reader.result = rr(read(reader.group, reader.buf, 24));
	return 0;
}

/*
 * The listener may answer a request as soon as it knows the descriptor, even
 * while its read still copies the record out (here held up by a page the
 * read's buffer has to fault in through userfaultfd): the answer must find
 * the request. Then the copy completes and the record names that descriptor,
 * or it fails (the page unmapped) and the answer given stands; a request
 * nobody answered before its copy failed is refused.
 */
static void permission_answered_during_delivery(void)
{
	static const struct {
		int answer;		/* answer while the copy waits */
		int fill;		/* fill the page (else close the userfaultfd: the copy fails) */
		int opener_allowed;
	} cases[] = { { 1, 1, 1 }, { 1, 0, 1 }, { 0, 0, 0 } };
	static char page[4096] __attribute__((aligned(4096)));
	put_file(TOP "/d", "d");
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int g = (int)fan_init(FAN_CLASS_CONTENT, O_RDONLY);
		CHECK(g >= 0);
		CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, TOP "/d"), 0);
		pid_t child = fork();
		CHECK(child >= 0);
		if (!child) {
			close(g);
			int r = open(TOP "/d", O_RDONLY);
			_exit(r >= 0 ? 0 : errno == EPERM ? 1 : 2);
		}
		wait_queued(g);

		int uffd = (int)rr(syscall(SYS_userfaultfd, O_CLOEXEC));
		CHECK(uffd >= 0);
		struct uffdio_api_f api = { 0xAA, 0, 0 };
		CHECK_EQ(rr(ioctl(uffd, UFFDIO_API_F, &api)), 0);
		char *area = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(area != MAP_FAILED);
		struct uffdio_register_f reg = { (uintptr_t)area, 4096, 1, 0 };
		CHECK_EQ(rr(ioctl(uffd, UFFDIO_REGISTER_F, &reg)), 0);

		/* The read's descriptor is the lowest free one. */
		int next = dup(g);
		CHECK(next >= 0);
		CHECK_EQ(close(next), 0);
		reader.group = g;
		reader.buf = area;
		reader.result = 1;
		pthread_t th;
		CHECK_EQ(pthread_create(&th, 0, read_thread, 0), 0);
		struct uffd_msg_f msg;
		CHECK_EQ(rr(read(uffd, &msg, sizeof(msg))), (long)sizeof(msg));
		CHECK_EQ(msg.address, (uintptr_t)area);
		CHECK_EQ(reader.result, 1);

		if (cases[i].answer) {
			struct fanotify_response resp = { .fd = next, .response = FAN_ALLOW };
			CHECK_EQ(rr(write(g, &resp, sizeof(resp))), (long)sizeof(resp));
		}
		if (cases[i].fill) {
			struct uffdio_copy_f cp = { (uintptr_t)area, (uintptr_t)page, 4096, 0, 0 };
			CHECK_EQ(rr(ioctl(uffd, UFFDIO_COPY_F, &cp)), 0);
		} else {
			/* The page goes; the woken fault finds nothing there. */
			CHECK_EQ(munmap(area, 4096), 0);
			CHECK_EQ(close(uffd), 0);
		}
		CHECK_EQ(pthread_join(th, 0), 0);
		if (cases[i].fill) {
			const struct fanotify_event_metadata *m = (const void *)area;
			CHECK_EQ(reader.result, 24);
			CHECK_EQ(m->fd, next);
			CHECK_EQ(m->mask, FAN_OPEN_PERM);
			CHECK_EQ(close(m->fd), 0);
			CHECK_EQ(close(uffd), 0);
			CHECK_EQ(munmap(area, 4096), 0);
		} else {
			CHECK_EQ(reader.result, -EFAULT);
			/* The failed read released its descriptor. */
			CHECK_EQ(rr(fcntl(next, F_GETFD)), -EBADF);
		}
		int status = wait_status(child);
		CHECK(WIFEXITED(status));
		CHECK_EQ(WEXITSTATUS(status), cases[i].opener_allowed ? 0 : 1);
		CHECK_EQ(close(g), 0);
	}
	CHECK_EQ(unlink(TOP "/d"), 0);
	put("fd_fanotify: permission answered while its record is delivered\n");
}

/* Name i of the limits directory: "f<i>", or "l<i>" for its second (hard-linked) name. */
static void many_name(char *out, char kind, unsigned i)
{
	strcpy(out, TOP "/many/");
	char *p = out + strlen(out);
	*p++ = kind;
	fmt_num(p, i, 0);
}

#define MAX_MARKS 8192
#define MAX_EVENTS 16384

/*
 * A group holds at most one mark more than its limit; with the queue full,
 * further events are dropped and one overflow record, without a descriptor
 * and with the pid of the group's creator, ends what the listener reads.
 */
static void limits(void)
{
	char name[64];
	const unsigned files = MAX_MARKS + 2;
	CHECK_EQ(mkdir(TOP "/many", 0755), 0);
	for (unsigned i = 0; i < files; i++) {
		many_name(name, 'f', i);
		int f = open(name, O_CREAT | O_WRONLY, 0644);
		CHECK(f >= 0);
		CHECK_EQ(close(f), 0);
		char other[64];
		many_name(other, 'l', i);
		CHECK_EQ(link(name, other), 0);
	}

	int g = (int)fan_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
	CHECK(g >= 0);
	for (unsigned i = 0; i <= MAX_MARKS; i++) {
		many_name(name, 'f', i);
		CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, name), 0);
	}
	many_name(name, 'f', MAX_MARKS + 1);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, name), -ENOSPC);
	/* Changing a mark the group has is no new mark. */
	char first[64];
	many_name(first, 'f', 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_CLOSE, AT_FDCWD, first), 0);
	/* One removed, one more fits again. */
	CHECK_EQ(fan_mark(g, FAN_MARK_REMOVE, FAN_OPEN | FAN_CLOSE, AT_FDCWD, first), 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, name), 0);
	CHECK_EQ(close(g), 0);
	put("fd_fanotify: mark limit\n");

	/* Every open of a name is its own record: two names per file, two records per file. */
	g = (int)fan_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
	CHECK(g >= 0);
	CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, TOP), 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (!child) {
		for (unsigned i = 0; i < files; i++) {
			for (int k = 0; k < 2; k++) {
				many_name(name, k ? 'l' : 'f', i);
				int f = open(name, O_RDONLY);
				if (f < 0 || close(f))
					_exit(2);
			}
		}
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	static struct fanotify_event_metadata recs[64];
	unsigned opens = 0, overflows = 0;
	for (;;) {
		int n = read_records(g, recs, 64);
		if (n == 0)
			break;
		for (int i = 0; i < n; i++) {
			if (recs[i].mask == FAN_Q_OVERFLOW) {
				CHECK_EQ(recs[i].fd, FAN_NOFD);
				CHECK_EQ(recs[i].pid, getpid());
				CHECK_EQ(opens, MAX_EVENTS);
				overflows++;
				continue;
			}
			CHECK_EQ(recs[i].mask, FAN_OPEN);
			CHECK_EQ(recs[i].pid, child);
			CHECK(recs[i].fd >= 0);
			CHECK_EQ(close(recs[i].fd), 0);
			opens++;
		}
	}
	CHECK_EQ(opens, MAX_EVENTS);
	CHECK_EQ(overflows, 1);
	CHECK_EQ(close(g), 0);

	for (unsigned i = 0; i < files; i++) {
		many_name(name, 'f', i);
		CHECK_EQ(unlink(name), 0);
		many_name(name, 'l', i);
		CHECK_EQ(unlink(name), 0);
	}
	CHECK_EQ(rmdir(TOP "/many"), 0);
	put("fd_fanotify: queue overflow record\n");
}

static struct {
	char path[64];
	volatile int stop;
	long listed;
} fdinfo_reader;

/* Reads the group's fdinfo over and over, counting the inode marks it lists. */
static void *fdinfo_thread(void *arg)
{
	(void)arg;
	char text[1024];
	while (!fdinfo_reader.stop) {
		int fd = open(fdinfo_reader.path, O_RDONLY);
		if (fd < 0)
			return (void *)1;
		long n = read(fd, text, sizeof(text) - 1);
		close(fd);
		if (n < 0)
			return (void *)2;
		text[n] = 0;
		if (strstr(text, "fanotify ino:"))
			__atomic_add_fetch(&fdinfo_reader.listed, 1, __ATOMIC_RELAXED);
	}
	return 0;
}

/*
 * A mark that only ignores events does not hold its inode: the inode goes
 * with its last user, and its marks with it. The group's fdinfo may be
 * listing that mark just then; the listing must neither keep the inode
 * (its last reference, dropped while the listing holds the group's marks,
 * would wait for them to destroy the mark) nor use it after it went.
 */
static void fdinfo_beside_last_close(void)
{
	int g = (int)fan_init(FAN_CLASS_NOTIF, O_RDONLY);
	CHECK(g >= 0);
	strcpy(fdinfo_reader.path, "/proc/self/fdinfo/");
	fmt_num(fdinfo_reader.path + strlen(fdinfo_reader.path), (unsigned long)g, 0);
	fdinfo_reader.stop = 0;
	fdinfo_reader.listed = 0;
	pthread_t th[3];
	void *res;
	for (int i = 0; i < 3; i++)
		CHECK_EQ(pthread_create(&th[i], 0, fdinfo_thread, 0), 0);
	for (int i = 0; i < 5000; i++) {
		/* A pipe's inode goes with its last reference: no name or cache keeps it. */
		int p[2];
		CHECK_EQ(pipe(p), 0);
		CHECK_EQ(fan_mark(g, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, FAN_OPEN,
				  p[0], 0),
			 0);
		/* The last close: the inode goes, and the mark with it. */
		CHECK_EQ(close(p[0]), 0);
		CHECK_EQ(close(p[1]), 0);
	}
	fdinfo_reader.stop = 1;
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(pthread_join(th[i], &res), 0);
		CHECK_EQ((long)res, 0);
	}
	CHECK(fdinfo_reader.listed > 0);
	CHECK_EQ(close(g), 0);
	put("fd_fanotify: fdinfo beside the last close of an ignored pipe\n");
}

/* Groups one racer made: it creates them until it is refused. */
#define MAX_GROUPS 129
static struct racer {
	int fds[MAX_GROUPS + 8];
	int n;
	long refused;
	volatile int *go;
} racers[4];

static void *group_racer(void *arg)
{
	struct racer *r = arg;
	while (!*r->go)
		;
	long g;
	while (r->n < MAX_GROUPS + 8 && (g = fan_init(FAN_CLASS_NOTIF, O_RDONLY)) >= 0)
		r->fds[r->n++] = (int)g;
	r->refused = r->n < MAX_GROUPS + 8 ? g : 0;
	return 0;
}

/*
 * A user holding more than 128 groups gets no more (so 129 can be held),
 * however many threads ask at once: the count is checked and taken in one
 * step. Every closed group is uncounted again.
 */
static void group_limit(void)
{
	const int nracers = sizeof(racers) / sizeof(racers[0]);
	for (int trial = 0; trial < 64; trial++) {
		/* The first trial is one thread alone. */
		int threads = trial ? nracers : 1;
		volatile int go = 0;
		pthread_t th[4];
		for (int i = 0; i < threads; i++) {
			racers[i] = (struct racer){ .n = 0, .refused = 0, .go = &go };
			CHECK_EQ(pthread_create(&th[i], 0, group_racer, &racers[i]), 0);
		}
		go = 1;
		int total = 0;
		for (int i = 0; i < threads; i++) {
			CHECK_EQ(pthread_join(th[i], 0), 0);
			CHECK_EQ(racers[i].refused, -EMFILE);
			total += racers[i].n;
		}
		CHECK_EQ(total, MAX_GROUPS);
		for (int i = 0; i < threads; i++)
			for (int j = 0; j < racers[i].n; j++)
				CHECK_EQ(close(racers[i].fds[j]), 0);
	}
	put("fd_fanotify: group limit\n");
}

static void unprivileged(void)
{
	pid_t child = fork();
	if (!child) {
		if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
			_exit(2);
		_exit(fan_init(FAN_CLASS_NOTIF, O_RDONLY) == -EPERM ? 0 : 1);
	}
	CHECK_EQ(wait_status(child), 0);
	put("fd_fanotify: unprivileged\n");
}

static void compat_calls(void)
{
	struct fanotify_event_metadata recs[2];
	char *path = low32_alloc(4096);
	strcpy(path, TOP "/c");
	put_file(path, "c");
	int g = (int)SYS32_2(338, FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
	CHECK(g >= 0);
	CHECK_EQ(SYS32_2(338, 0x40, O_RDONLY), -EINVAL);
	/* fd, flags, low and high halves of the mask, directory, path. */
	CHECK_EQ(sys32(339, g, FAN_MARK_ADD, FAN_OPEN, 1, AT_FDCWD, (long)path), -EINVAL);
	CHECK_EQ(sys32(339, g, FAN_MARK_ADD, FAN_CLOSE_NOWRITE, 0, AT_FDCWD, (long)path), 0);
	int f = open(path, O_RDONLY);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(read_records(g, recs, 2), 1);
	CHECK_RECORD(&recs[0], path, FAN_CLOSE_NOWRITE, getpid());
	CHECK_EQ(close(g), 0);
	CHECK_EQ(unlink(path), 0);
	put("fd_fanotify: 32-bit calls\n");
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	CHECK_EQ(mkdir(TOP, 0755), 0);
	CHECK_EQ(rr(mount("none", TOP, "tmpfs", 0, "")), 0);
	proc_mount();
	refused_marks_do_not_taint();
	errors();
	mount_marks();
	mount_marks_beside_watched_directory();
	permissions();
	permission_answered_during_delivery();
	limits();
	group_limit();
	fdinfo_beside_last_close();
	unprivileged();
	compat_calls();
	proc_unmount();
	CHECK_EQ(rr(umount(TOP)), 0);
	CHECK_EQ(rmdir(TOP), 0);
	put("fd_fanotify: passed\n");
	return 0;
}
