/*
 * inotify from a user program: the records of create, modify, attribute
 * changes, opens and closes, moves (one cookie for both halves), deletes and
 * a watched object's own deletion; one-shot and widened watches, removal
 * records, name padding and read sizes, the queue overflow record after
 * filling the queue, unmount, watch-descriptor numbering, the instance limit,
 * the errors of every call, and the same calls through the 32-bit entry.
 */
#include "uprog.h"
#include "compat32.h"
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define TOP "/fd_inotify"
#define ONLYDIR 0x01000000u
#define DONT_FOLLOW 0x02000000u
#define MASK_ADD 0x20000000u

static long rr(long r) { return r < 0 ? -errno : r; }

static long add_watch(int fd, const char *path, unsigned mask)
{
	return rr(syscall(SYS_inotify_add_watch, fd, path, mask));
}
static long rm_watch(int fd, long wd) { return rr(syscall(SYS_inotify_rm_watch, fd, wd)); }
static int new_instance(void)
{
	int fd = (int)syscall(SYS_inotify_init1, IN_NONBLOCK | IN_CLOEXEC);
	CHECK(fd >= 0);
	return fd;
}

/* One expected record: watch index (-1: wd -1), mask, name or NULL, cookie group (0: cookie 0). */
struct want {
	int w;
	unsigned mask;
	const char *name;
	int cookie;
};

/*
 * Reads everything queued and compares it with the table (wds[] maps watch
 * indexes to descriptors): the records of each watch must come in the
 * table's order, while records of different watches may interleave (a
 * directory's record and its child's own come from one change in either
 * order). Records carrying the same non-zero cookie group must share one
 * non-zero cookie, distinct groups distinct cookies.
 */
static void expect(int line, int fd, const long *wds, const struct want *w, int n)
{
	static char buf[64 * 1024];
	unsigned cookies[8] = { 0 };
	char used[64] = { 0 };
	long len = rr(read(fd, buf, sizeof(buf)));
	long off = 0;
	int i = 0;

	if (len == -EAGAIN)
		len = 0;
	if (len < 0) {
		say("FAIL line ", line, ": read of the records");
		say("  got ", len, "");
		_exit(1);
	}
	for (; off < len; i++) {
		struct inotify_event *e = (struct inotify_event *)(buf + off);
		int k = 0;
		/* The first unused entry of this record's watch. */
		while (k < n && (used[k] || (w[k].w < 0 ? -1 : wds[w[k].w]) != e->wd))
			k++;
		if (k == n) {
			say("FAIL line ", line, ": a record more than expected");
			say("  index ", i, "");
			say("  wd ", e->wd, "");
			say_hex("  mask ", e->mask);
			_exit(1);
		}
		used[k] = 1;
		const char *name = w[k].name;
		unsigned want_len = name ? (unsigned)(strlen(name) + 1 + 15) & ~15u : 0;
		if (e->mask != w[k].mask || e->len != want_len || (name && strcmp(e->name, name))) {
			say("FAIL line ", line, ": record differs");
			say("  index ", i, "");
			say("  wd ", e->wd, "");
			say_hex("  mask ", e->mask);
			say_hex("  want mask ", w[k].mask);
			say("  len ", e->len, "");
			_exit(1);
		}
		for (unsigned b = name ? (unsigned)strlen(name) : 0; b < e->len; b++)
			CHECK(e->name[b] == 0);
		int c = w[k].cookie;
		if (!c) {
			CHECK_EQ(e->cookie, 0);
		} else {
			CHECK(e->cookie != 0);
			if (!cookies[c])
				cookies[c] = e->cookie;
			CHECK_EQ(e->cookie, cookies[c]);
			for (int o = 1; o < 8; o++)
				CHECK(o == c || cookies[o] != e->cookie);
		}
		off += (long)sizeof(*e) + e->len;
	}
	if (i != n) {
		say("FAIL line ", line, ": records missing");
		say("  got ", i, "");
		say("  want ", n, "");
		_exit(1);
	}
	CHECK_EQ(off, len);
}
#define EXPECT(fd, wds, ...)                                                                       \
	do {                                                                                       \
		static const struct want _w[] = { __VA_ARGS__ };                                    \
		expect(__LINE__, fd, wds, _w, (int)(sizeof(_w) / sizeof(_w[0])));                   \
	} while (0)
#define EXPECT_NONE(fd) expect(__LINE__, fd, 0, 0, 0)

static void touch(const char *path)
{
	int f = open(path, O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	CHECK_EQ(close(f), 0);
}

static void errors(void)
{
	int in = new_instance();
	int file;
	touch(TOP "/plain");
	file = open(TOP "/plain", O_RDONLY);
	CHECK(file >= 0);
	static const struct {
		const char *what;
		int fd; /* -2: the instance, -3: a plain file */
		const char *path;
		unsigned mask;
		long err;
	} add_cases[] = {
		{ "mask 0", -2, TOP, 0, -EINVAL },
		{ "permission bit", -2, TOP, 0x00010000, -EINVAL },
		{ "bit 0x1000", -2, TOP, 0x1000 | IN_OPEN, -EINVAL },
		{ "closed descriptor", 900, TOP, IN_OPEN, -EBADF },
		{ "negative descriptor", -1, TOP, IN_OPEN, -EBADF },
		{ "not an instance", -3, TOP, IN_OPEN, -EINVAL },
		{ "missing path", -2, TOP "/nothing", IN_OPEN, -ENOENT },
		{ "only-directory on a file", -2, TOP "/plain", IN_OPEN | ONLYDIR, -ENOTDIR },
		{ "bad pointer", -2, (const char *)8, IN_OPEN, -EFAULT },
	};
	for (unsigned i = 0; i < sizeof(add_cases) / sizeof(add_cases[0]); i++) {
		int fd = add_cases[i].fd == -2 ? in : add_cases[i].fd == -3 ? file : add_cases[i].fd;
		long r = add_watch(fd, add_cases[i].path, add_cases[i].mask);
		if (r != add_cases[i].err) {
			say("FAIL add_watch case ", (long)i, add_cases[i].what);
			say("  got ", r, "");
			_exit(1);
		}
	}
	CHECK_EQ(rm_watch(in, 1), -EINVAL);
	CHECK_EQ(rm_watch(in, -1), -EINVAL);
	CHECK_EQ(rm_watch(900, 1), -EBADF);
	CHECK_EQ(rm_watch(file, 1), -EINVAL);
	CHECK_EQ(rr(syscall(SYS_inotify_init1, 1)), -EINVAL);
	CHECK_EQ(rr(syscall(SYS_inotify_init1, O_RDWR)), -EINVAL);

	char buf[64];
	CHECK_EQ(rr(read(in, buf, sizeof(buf))), -EAGAIN);
	int n = -1;
	CHECK_EQ(rr(ioctl(in, FIONREAD, &n)), 0);
	CHECK_EQ(n, 0);
	CHECK_EQ(rr(ioctl(in, 0x5401, &n)), -ENOTTY);
	CHECK_EQ(rr(write(in, buf, 1)), -EBADF);

	/* A name needs more than 16 bytes: a too-small buffer keeps the record queued. */
	CHECK(add_watch(in, TOP, IN_ATTRIB) > 0);
	CHECK_EQ(chmod(TOP "/plain", 0600), 0);
	CHECK_EQ(rr(ioctl(in, FIONREAD, &n)), 0);
	CHECK_EQ(n, 32);
	CHECK_EQ(rr(read(in, buf, 16)), -EINVAL);
	CHECK_EQ(rr(read(in, buf, 31)), -EINVAL);
	CHECK_EQ(rr(read(in, buf, 32)), 32);
	CHECK_EQ(((struct inotify_event *)buf)->len, 16);
	CHECK_EQ(strcmp(((struct inotify_event *)buf)->name, "plain"), 0);

	/* The same change seen by a watch without a name fits 16 bytes exactly. */
	CHECK(add_watch(in, TOP "/plain", IN_ATTRIB) > 0);
	CHECK_EQ(rr(syscall(SYS_inotify_rm_watch, in, 1)), 0);
	CHECK_EQ(rr(read(in, buf, 16)), 16);
	CHECK_EQ(((struct inotify_event *)buf)->mask, IN_IGNORED);
	CHECK_EQ(chmod(TOP "/plain", 0644), 0);
	CHECK_EQ(rr(read(in, buf, 16)), 16);
	CHECK_EQ(((struct inotify_event *)buf)->mask, IN_ATTRIB);
	CHECK_EQ(((struct inotify_event *)buf)->len, 0);

	/* Bad buffers fault. */
	CHECK_EQ(chmod(TOP "/plain", 0600), 0);
	CHECK_EQ(rr(read(in, (char *)8, 64)), -EFAULT);

	CHECK_EQ(close(file), 0);
	CHECK_EQ(close(in), 0);
	CHECK_EQ(unlink(TOP "/plain"), 0);
	put("fd_inotify: errors\n");
}

static void file_events(void)
{
	int in = new_instance();
	long wd[2];
	char c = 'x';
	wd[0] = add_watch(in, TOP, IN_ALL_EVENTS);
	CHECK(wd[0] > 0);

	int f = open(TOP "/a", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	CHECK_EQ(write(f, &c, 1), 1);
	CHECK_EQ(close(f), 0);
	EXPECT(in, wd, { 0, IN_CREATE, "a", 0 }, { 0, IN_OPEN, "a", 0 }, { 0, IN_MODIFY, "a", 0 },
	       { 0, IN_CLOSE_WRITE, "a", 0 });

	/* The file's own watch sees the same without names; the directory's sees them with. */
	wd[1] = add_watch(in, TOP "/a", IN_ALL_EVENTS);
	CHECK(wd[1] > 0 && wd[1] != wd[0]);
	f = open(TOP "/a", O_RDONLY);
	CHECK(f >= 0);
	CHECK_EQ(read(f, &c, 1), 1);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(chmod(TOP "/a", 0600), 0);
	CHECK_EQ(truncate(TOP "/a", 0), 0);
	EXPECT(in, wd, { 0, IN_OPEN, "a", 0 }, { 1, IN_OPEN, 0, 0 }, { 0, IN_ACCESS, "a", 0 },
	       { 1, IN_ACCESS, 0, 0 }, { 0, IN_CLOSE_NOWRITE, "a", 0 }, { 1, IN_CLOSE_NOWRITE, 0, 0 },
	       { 0, IN_ATTRIB, "a", 0 }, { 1, IN_ATTRIB, 0, 0 }, { 0, IN_MODIFY, "a", 0 },
	       { 1, IN_MODIFY, 0, 0 });

	/* Identical consecutive records collapse; separated by another they do not. */
	CHECK_EQ(rm_watch(in, wd[0]), 0);
	CHECK_EQ(chmod(TOP "/a", 0644), 0);
	CHECK_EQ(chmod(TOP "/a", 0600), 0);
	EXPECT(in, wd, { 0, IN_IGNORED, 0, 0 }, { 1, IN_ATTRIB, 0, 0 });
	CHECK_EQ(rm_watch(in, wd[0]), -EINVAL);
	CHECK_EQ(chmod(TOP "/a", 0644), 0);
	f = open(TOP "/a", O_RDONLY);
	CHECK_EQ(close(f), 0);
	CHECK_EQ(chmod(TOP "/a", 0600), 0);
	EXPECT(in, wd, { 1, IN_ATTRIB, 0, 0 }, { 1, IN_OPEN, 0, 0 }, { 1, IN_CLOSE_NOWRITE, 0, 0 },
	       { 1, IN_ATTRIB, 0, 0 });
	wd[0] = add_watch(in, TOP, IN_ALL_EVENTS);
	CHECK(wd[0] > wd[1]);

	/* Directories carry IN_ISDIR; the deleted file's own watch ends with IN_DELETE_SELF and IN_IGNORED. */
	CHECK_EQ(mkdir(TOP "/d", 0755), 0);
	CHECK_EQ(rmdir(TOP "/d"), 0);
	CHECK_EQ(unlink(TOP "/a"), 0);
	EXPECT(in, wd, { 0, IN_CREATE | IN_ISDIR, "d", 0 }, { 0, IN_DELETE | IN_ISDIR, "d", 0 },
	       { 1, IN_ATTRIB, 0, 0 }, { 0, IN_DELETE, "a", 0 }, { 1, IN_DELETE_SELF, 0, 0 },
	       { 1, IN_IGNORED, 0, 0 });
	CHECK_EQ(rm_watch(in, wd[1]), -EINVAL);

	/* One link of two removed: only the link count changes. */
	touch(TOP "/l1");
	CHECK_EQ(link(TOP "/l1", TOP "/l2"), 0);
	wd[1] = add_watch(in, TOP "/l1", IN_ATTRIB | IN_DELETE_SELF);
	CHECK_EQ(add_watch(in, TOP "/l2", IN_ATTRIB | IN_DELETE_SELF), wd[1]);
	EXPECT(in, wd, { 0, IN_CREATE, "l1", 0 }, { 0, IN_OPEN, "l1", 0 }, { 0, IN_CLOSE_WRITE, "l1", 0 },
	       { 0, IN_CREATE, "l2", 0 });
	CHECK_EQ(unlink(TOP "/l2"), 0);
	EXPECT(in, wd, { 1, IN_ATTRIB, 0, 0 }, { 0, IN_DELETE, "l2", 0 });
	CHECK_EQ(unlink(TOP "/l1"), 0);
	EXPECT(in, wd, { 1, IN_ATTRIB, 0, 0 }, { 0, IN_DELETE, "l1", 0 }, { 1, IN_DELETE_SELF, 0, 0 },
	       { 1, IN_IGNORED, 0, 0 });

	/* Closing the instance ends its watches. */
	CHECK_EQ(close(in), 0);
	put("fd_inotify: create, modify, attrib, open, close, delete\n");
}

static void moves(void)
{
	int in = new_instance();
	long wd[3];
	CHECK_EQ(mkdir(TOP "/m1", 0755), 0);
	CHECK_EQ(mkdir(TOP "/m2", 0755), 0);
	touch(TOP "/m1/x");
	wd[0] = add_watch(in, TOP "/m1", IN_MOVE | IN_CREATE | IN_DELETE);
	wd[1] = add_watch(in, TOP "/m2", IN_MOVE | IN_CREATE | IN_DELETE);
	wd[2] = add_watch(in, TOP "/m1/x", IN_MOVE_SELF | IN_ATTRIB);
	CHECK(wd[0] > 0 && wd[1] > 0 && wd[2] > 0);

	CHECK_EQ(rename(TOP "/m1/x", TOP "/m2/y"), 0);
	CHECK_EQ(rename(TOP "/m2/y", TOP "/m2/z"), 0);
	EXPECT(in, wd, { 0, IN_MOVED_FROM, "x", 1 }, { 1, IN_MOVED_TO, "y", 1 }, { 2, IN_MOVE_SELF, 0, 0 },
	       { 1, IN_MOVED_FROM, "y", 2 }, { 1, IN_MOVED_TO, "z", 2 }, { 2, IN_MOVE_SELF, 0, 0 });

	/* Replacing a name: the overwritten file's link count changes. */
	touch(TOP "/m1/v");
	long wv = add_watch(in, TOP "/m1/v", IN_ATTRIB | IN_DELETE_SELF);
	CHECK(wv > 0);
	EXPECT(in, wd, { 0, IN_CREATE, "v", 0 });
	CHECK_EQ(rename(TOP "/m2/z", TOP "/m1/v"), 0);
	long all[4] = { wd[0], wd[1], wd[2], wv };
	EXPECT(in, all, { 1, IN_MOVED_FROM, "z", 3 }, { 0, IN_MOVED_TO, "v", 3 }, { 3, IN_ATTRIB, 0, 0 },
	       { 2, IN_MOVE_SELF, 0, 0 }, { 3, IN_DELETE_SELF, 0, 0 }, { 3, IN_IGNORED, 0, 0 });

	CHECK_EQ(unlink(TOP "/m1/v"), 0);
	CHECK_EQ(rmdir(TOP "/m1"), 0);
	CHECK_EQ(rmdir(TOP "/m2"), 0);
	CHECK_EQ(close(in), 0);
	put("fd_inotify: move cookies\n");
}

static void watch_flags(void)
{
	int in = new_instance();
	long wd[2];
	touch(TOP "/o");
	int f;

	/* One-shot: the first event, its removal record, then nothing. */
	wd[0] = add_watch(in, TOP "/o", IN_OPEN | IN_ONESHOT);
	CHECK(wd[0] > 0);
	for (int i = 0; i < 2; i++) {
		f = open(TOP "/o", O_RDONLY);
		CHECK_EQ(close(f), 0);
	}
	EXPECT(in, wd, { 0, IN_OPEN, 0, 0 }, { 0, IN_IGNORED, 0, 0 });
	CHECK_EQ(rm_watch(in, wd[0]), -EINVAL);

	/* Widening keeps the descriptor and adds bits; a plain second call replaces the mask. */
	wd[0] = add_watch(in, TOP "/o", IN_OPEN);
	CHECK_EQ(add_watch(in, TOP "/o", IN_CLOSE_NOWRITE | MASK_ADD), wd[0]);
	f = open(TOP "/o", O_RDONLY);
	CHECK_EQ(close(f), 0);
	EXPECT(in, wd, { 0, IN_OPEN, 0, 0 }, { 0, IN_CLOSE_NOWRITE, 0, 0 });
	CHECK_EQ(add_watch(in, TOP "/o", IN_CLOSE_NOWRITE), wd[0]);
	f = open(TOP "/o", O_RDONLY);
	CHECK_EQ(close(f), 0);
	EXPECT(in, wd, { 0, IN_CLOSE_NOWRITE, 0, 0 });

	/* A symbolic link is followed unless asked not to; only-directory on a directory is fine. */
	CHECK_EQ(symlink("o", TOP "/s"), 0);
	CHECK_EQ(add_watch(in, TOP "/s", IN_OPEN), wd[0]);
	wd[1] = add_watch(in, TOP "/s", IN_ATTRIB | DONT_FOLLOW);
	CHECK(wd[1] > wd[0]);
	CHECK(add_watch(in, TOP, IN_OPEN | ONLYDIR) > wd[1]);
	CHECK_EQ(unlink(TOP "/s"), 0);
	CHECK_EQ(rm_watch(in, wd[0]), 0);

	/* Children unlinked while open report nothing more with IN_EXCL_UNLINK. */
	int in2 = new_instance();
	long wd2[1];
	wd2[0] = add_watch(in2, TOP, IN_MODIFY | IN_EXCL_UNLINK);
	CHECK(wd2[0] > 0);
	f = open(TOP "/o", O_WRONLY);
	CHECK(f >= 0);
	CHECK_EQ(write(f, "1", 1), 1);
	CHECK_EQ(unlink(TOP "/o"), 0);
	CHECK_EQ(write(f, "2", 1), 1);
	CHECK_EQ(close(f), 0);
	EXPECT(in2, wd2, { 0, IN_MODIFY, "o", 0 });
	CHECK_EQ(close(in2), 0);
	CHECK_EQ(close(in), 0);
	put("fd_inotify: oneshot, mask_add, ignored\n");
}

static void names_and_numbers(void)
{
	int in = new_instance();
	long wd[1];
	wd[0] = add_watch(in, TOP, IN_CREATE);
	touch(TOP "/fifteen_chars_x");
	touch(TOP "/sixteen_chars_xx");
	EXPECT(in, wd, { 0, IN_CREATE, "fifteen_chars_x", 0 }, { 0, IN_CREATE, "sixteen_chars_xx", 0 });

	/* Removing the highest watch does not free its number for the next one. */
	long a = add_watch(in, TOP "/fifteen_chars_x", IN_OPEN);
	long b = add_watch(in, TOP "/sixteen_chars_xx", IN_OPEN);
	CHECK(a > wd[0] && b > a);
	CHECK_EQ(rm_watch(in, b), 0);
	long c = add_watch(in, TOP "/sixteen_chars_xx", IN_OPEN);
	CHECK(c > b);

	/* Removal records are never merged, though alike but for their descriptors. */
	long removed[3] = { b, a, c };
	CHECK_EQ(rm_watch(in, a), 0);
	CHECK_EQ(rm_watch(in, c), 0);
	EXPECT(in, removed, { 0, IN_IGNORED, 0, 0 }, { 1, IN_IGNORED, 0, 0 }, { 2, IN_IGNORED, 0, 0 });
	CHECK_EQ(unlink(TOP "/fifteen_chars_x"), 0);
	CHECK_EQ(unlink(TOP "/sixteen_chars_xx"), 0);
	CHECK_EQ(close(in), 0);

	/* A user holds at most 128 instances. */
	int fds[130];
	int n = 0;
	for (; n < 130; n++) {
		fds[n] = (int)syscall(SYS_inotify_init1, 0);
		if (fds[n] < 0)
			break;
	}
	CHECK_EQ(n, 128);
	CHECK_EQ(errno, EMFILE);
	while (n--)
		CHECK_EQ(close(fds[n]), 0);
	in = (int)syscall(SYS_inotify_init);
	CHECK(in >= 0);
	CHECK_EQ(close(in), 0);
	put("fd_inotify: names, numbers and limits\n");
}

static void overflow(void)
{
	int in = new_instance();
	touch(TOP "/q");
	long wd = add_watch(in, TOP "/q", IN_OPEN | IN_CLOSE_NOWRITE);
	CHECK(wd > 0);

	/* Opens and closes alternate, so nothing merges: 16384 fit, the rest become one overflow record. */
	for (int i = 0; i < 8200; i++) {
		int f = open(TOP "/q", O_RDONLY);
		CHECK(f >= 0);
		CHECK_EQ(close(f), 0);
	}
	int n = 0;
	CHECK_EQ(rr(ioctl(in, FIONREAD, &n)), 0);
	CHECK_EQ(n, 16385 * 16);

	static struct inotify_event recs[4096];
	long seen = 0;
	int overflows = 0;
	for (;;) {
		long r = rr(read(in, recs, sizeof(recs)));
		if (r == -EAGAIN)
			break;
		CHECK(r > 0 && r % 16 == 0);
		for (long i = 0; i < r / 16; i++, seen++) {
			if (seen < 16384) {
				CHECK_EQ(recs[i].wd, wd);
				CHECK_EQ(recs[i].mask, (seen & 1) ? IN_CLOSE_NOWRITE : IN_OPEN);
			} else {
				CHECK_EQ(recs[i].wd, -1);
				CHECK_EQ(recs[i].mask, IN_Q_OVERFLOW);
				CHECK_EQ(recs[i].cookie, 0);
				CHECK_EQ(recs[i].len, 0);
				overflows++;
			}
		}
	}
	CHECK_EQ(seen, 16385);
	CHECK_EQ(overflows, 1);

	/* Room again: the next event is queued as usual. */
	int f = open(TOP "/q", O_RDONLY);
	CHECK_EQ(close(f), 0);
	long wds[1] = { wd };
	EXPECT(in, wds, { 0, IN_OPEN, 0, 0 }, { 0, IN_CLOSE_NOWRITE, 0, 0 });

	/* A blocking reader wakes for a record queued by another process. */
	int blocking = (int)syscall(SYS_inotify_init1, 0);
	CHECK(add_watch(blocking, TOP "/q", IN_ATTRIB) > 0);
	pid_t child = fork();
	if (!child) {
		usleep(20000);
		_exit(chmod(TOP "/q", 0600) ? 1 : 0);
	}
	struct inotify_event e;
	CHECK_EQ(rr(read(blocking, &e, sizeof(e))), 16);
	CHECK_EQ(e.mask, IN_ATTRIB);
	CHECK_EQ(wait_status(child), 0);
	CHECK_EQ(close(blocking), 0);

	CHECK_EQ(unlink(TOP "/q"), 0);
	CHECK_EQ(close(in), 0);
	put("fd_inotify: queue overflow\n");
}

static void unmount(void)
{
	int in = new_instance();
	long wd[2];
	CHECK_EQ(mkdir(TOP "/mnt", 0755), 0);
	CHECK_EQ(rr(mount("none", TOP "/mnt", "tmpfs", 0, "")), 0);
	touch(TOP "/mnt/f");
	wd[0] = add_watch(in, TOP "/mnt", IN_DELETE);
	wd[1] = add_watch(in, TOP "/mnt/f", IN_OPEN);
	CHECK(wd[0] > 0 && wd[1] > wd[0]);
	CHECK_EQ(rr(umount(TOP "/mnt")), 0);
	/* Every watch of the file system reports the unmount and its own end. */
	static char buf[256];
	long len = rr(read(in, buf, sizeof(buf)));
	CHECK_EQ(len, 4 * 16);
	int unmounts = 0, ignored = 0;
	for (int i = 0; i < 4; i++) {
		struct inotify_event *e = (struct inotify_event *)(buf + 16 * i);
		CHECK(e->wd == wd[0] || e->wd == wd[1]);
		if (e->mask == IN_UNMOUNT)
			unmounts++;
		else if (e->mask == IN_IGNORED)
			ignored++;
	}
	CHECK_EQ(unmounts, 2);
	CHECK_EQ(ignored, 2);
	CHECK_EQ(rmdir(TOP "/mnt"), 0);
	CHECK_EQ(close(in), 0);
	put("fd_inotify: unmount\n");
}

static void readiness(void)
{
	int in = new_instance();
	struct pollfd p = { .fd = in, .events = POLLIN };
	CHECK(add_watch(in, TOP, IN_CREATE) > 0);
	CHECK_EQ(rr(poll(&p, 1, 0)), 0);
	touch(TOP "/p");
	CHECK_EQ(rr(poll(&p, 1, 0)), 1);
	CHECK_EQ(p.revents, POLLIN);
	CHECK_EQ(unlink(TOP "/p"), 0);
	CHECK_EQ(close(in), 0);
	put("fd_inotify: poll\n");
}

static void compat_calls(void)
{
	char *path = low32_alloc(4096);
	strcpy(path, TOP "/c");
	touch(path);
	int in = (int)SYS32_1(332, IN_NONBLOCK);
	CHECK(in >= 0);
	long wd[1];
	wd[0] = SYS32_3(292, in, path, IN_ATTRIB);
	CHECK(wd[0] > 0);
	CHECK_EQ(SYS32_3(292, in, path, 0), -EINVAL);
	CHECK_EQ(SYS32_1(332, 1), -EINVAL);
	CHECK_EQ(chmod(path, 0600), 0);
	EXPECT(in, wd, { 0, IN_ATTRIB, 0, 0 });
	CHECK_EQ(SYS32_2(293, in, wd[0]), 0);
	CHECK_EQ(SYS32_2(293, in, wd[0]), -EINVAL);
	EXPECT(in, wd, { 0, IN_IGNORED, 0, 0 });
	int plain = (int)SYS32_0(291);
	CHECK(plain >= 0);
	CHECK_EQ(close(plain), 0);
	CHECK_EQ(close(in), 0);
	CHECK_EQ(unlink(path), 0);
	put("fd_inotify: 32-bit calls\n");
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	CHECK_EQ(mkdir(TOP, 0755), 0);
	errors();
	file_events();
	moves();
	watch_flags();
	names_and_numbers();
	overflow();
	unmount();
	readiness();
	compat_calls();
	CHECK_EQ(rmdir(TOP), 0);
	put("fd_inotify: passed\n");
	return 0;
}
