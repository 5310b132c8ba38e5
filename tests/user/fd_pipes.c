/*
 * Pipes and FIFOs from a user program: pipe2's flags, writes of up to
 * PIPE_BUF bytes from many writers arriving whole, packet pipes, the size
 * controls and their unprivileged limit, bytes available, SIGPIPE, FIFO
 * opens without a partner, and splice, tee and vmsplice with their errors,
 * also through the 32-bit entry.
 */
#include "uprog.h"
#include "compat32.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>

#define DIR "/fd_pipes"
#define PAGE 4096

static long rr(long r) { return r < 0 ? -errno : r; }

static long r_pipe2(int fd[2], long flags) { return rr(syscall(SYS_pipe2, fd, flags)); }
static long r_splice(long in, loff_t *oi, long out, loff_t *oo, size_t len, unsigned fl)
{
	return rr(syscall(SYS_splice, in, oi, out, oo, len, fl));
}
static long r_tee(long in, long out, size_t len, unsigned fl) { return rr(syscall(SYS_tee, in, out, len, fl)); }
static long r_vmsplice(long fd, const struct iovec *iov, unsigned long n, unsigned fl)
{
	return rr(syscall(SYS_vmsplice, fd, iov, n, fl));
}

static void mkpipe(int fd[2], long flags) { CHECK_EQ(r_pipe2(fd, flags), 0); }
static void close2(int fd[2])
{
	close(fd[0]);
	close(fd[1]);
}

/* The lowest free descriptor: a call that failed must leave it where it was. */
static int lowest_free(void)
{
	int fd = open("/", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	return fd;
}

static void pipe2_flags(void)
{
	int fd[2];
	int low = lowest_free();
	static const long bad[] = { 0x1, 0x40, O_APPEND, O_SYNC, 0x80000000L, O_CLOEXEC | 0x8 };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_EQ(r_pipe2(fd, bad[i]), -EINVAL);
	CHECK_EQ(rr(syscall(SYS_pipe2, 8L, 0L)), -EFAULT);
	CHECK_EQ(lowest_free(), low);

	struct {
		long flags;
		int cloexec, nonblock_r, nonblock_w;
	} cases[] = {
		{ 0, 0, 0, 0 },
		{ O_CLOEXEC, 1, 0, 0 },
		{ O_NONBLOCK, 0, 1, 1 },
		{ O_CLOEXEC | O_NONBLOCK | O_DIRECT, 1, 1, 1 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		mkpipe(fd, cases[i].flags);
		CHECK_EQ(fd[0], low);
		CHECK_EQ(!!(fcntl(fd[0], F_GETFD) & FD_CLOEXEC), cases[i].cloexec);
		CHECK_EQ(!!(fcntl(fd[1], F_GETFD) & FD_CLOEXEC), cases[i].cloexec);
		CHECK_EQ(!!(fcntl(fd[0], F_GETFL) & O_NONBLOCK), cases[i].nonblock_r);
		CHECK_EQ(!!(fcntl(fd[1], F_GETFL) & O_NONBLOCK), cases[i].nonblock_w);
		CHECK_EQ(fcntl(fd[0], F_GETFL) & O_ACCMODE, O_RDONLY);
		CHECK_EQ(fcntl(fd[1], F_GETFL) & O_ACCMODE, O_WRONLY);
		char c;
		if (cases[i].nonblock_r)
			CHECK_EQ(rr(read(fd[0], &c, 1)), -EAGAIN);
		/* The wrong ends and seeking. */
		CHECK_EQ(rr(write(fd[0], "x", 1)), -EBADF);
		CHECK_EQ(rr(read(fd[1], &c, 1)), -EBADF);
		CHECK_EQ(rr(lseek(fd[0], 0, SEEK_SET)), -ESPIPE);
		struct stat st;
		CHECK_EQ(rr(fstat(fd[0], &st)), 0);
		CHECK(S_ISFIFO(st.st_mode));
		close2(fd);
	}
	put("fd_pipes: pipe2 flags\n");
}

/*
 * Writers each send records of one size, every byte their own tag, while
 * one reader takes the stream apart: a record of at most PIPE_BUF bytes
 * must arrive whole and each writer's records in order.
 */
static void atomic_writes(void)
{
	enum { WRITERS = 6, RECORDS = 200 };
	static const size_t sizes[] = { 100, 512, 3000, PAGE };
	static unsigned char buf[PAGE], rec[PAGE];

	for (unsigned s = 0; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
		size_t size = sizes[s];
		int fd[2];
		mkpipe(fd, 0);
		for (int w = 0; w < WRITERS; w++) {
			pid_t pid = fork();
			CHECK(pid >= 0);
			if (pid == 0) {
				close(fd[0]);
				for (int r = 0; r < RECORDS; r++) {
					memset(buf, 'A' + w, size);
					/* The first byte carries the sequence number. */
					buf[0] = (unsigned char)r;
					if (write(fd[1], buf, size) != (ssize_t)size)
						_exit(2);
				}
				_exit(0);
			}
		}
		close(fd[1]);
		int next[WRITERS] = { 0 };
		size_t have = 0;
		long records = 0;
		for (;;) {
			ssize_t n = read(fd[0], rec + have, size - have);
			CHECK(n >= 0);
			if (n == 0)
				break;
			have += (size_t)n;
			if (have < size)
				continue;
			have = 0;
			int w = rec[1] - 'A';
			CHECK(w >= 0 && w < WRITERS);
			CHECK_EQ(rec[0], (unsigned char)next[w]);
			next[w]++;
			for (size_t i = 1; i < size; i++)
				if (rec[i] != rec[1]) {
					say("interleaved record of size ", (long)size, "");
					CHECK(0);
				}
			records++;
		}
		CHECK_EQ(have, 0);
		CHECK_EQ(records, WRITERS * RECORDS);
		for (int w = 0; w < WRITERS; w++) {
			int st;
			CHECK(wait(&st) > 0);
			CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		}
		close(fd[0]);
	}
	put("fd_pipes: atomic writes\n");
}

static void packets_and_fionread(void)
{
	int fd[2];
	char buf[PAGE * 2];

	/* Packet mode: every write is one record; a short read drops the rest of it. */
	mkpipe(fd, O_DIRECT);
	memset(buf, 'p', sizeof(buf));
	CHECK_EQ(rr(write(fd[1], buf, 200)), 200);
	CHECK_EQ(rr(write(fd[1], buf, 30)), 30);
	CHECK_EQ(rr(read(fd[0], buf, 100)), 100);
	CHECK_EQ(rr(read(fd[0], buf, sizeof(buf))), 30);
	close2(fd);

	/* Bytes available: 10, then a page that cannot merge, then 5 that cannot either. */
	mkpipe(fd, 0);
	int avail = -1;
	CHECK_EQ(rr(ioctl(fd[0], FIONREAD, &avail)), 0);
	CHECK_EQ(avail, 0);
	CHECK_EQ(rr(write(fd[1], buf, 10)), 10);
	CHECK_EQ(rr(write(fd[1], buf, PAGE)), PAGE);
	CHECK_EQ(rr(write(fd[1], buf, 5)), 5);
	CHECK_EQ(rr(ioctl(fd[0], FIONREAD, &avail)), 0);
	CHECK_EQ(avail, 4111);
	CHECK_EQ(rr(ioctl(fd[0], FIONREAD, (int *)8)), -EFAULT);
	CHECK_EQ(rr(ioctl(fd[0], 0x5401 /* TCGETS */, buf)), -ENOTTY);
	close2(fd);
	put("fd_pipes: packets and bytes available\n");
}

/*
 * A non-blocking read of an empty pipe fails with EAGAIN, unless a writer
 * sleeps in the kernel waiting for room: then its data is waited for.
 */
static void nonblocking_reader(void)
{
	enum { FIRST = 16 * PAGE, REST = 3 * PAGE };
	static char buf[FIRST + REST];
	int fd[2];

	mkpipe(fd, 0);
	CHECK_EQ(rr(fcntl(fd[0], F_SETFL, O_NONBLOCK)), 0);
	CHECK_EQ(rr(read(fd[0], buf, 1)), -EAGAIN);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(fd[0]);
		memset(buf, 'w', sizeof(buf));
		_exit(write(fd[1], buf, sizeof(buf)) == (ssize_t)sizeof(buf) ? 0 : 5);
	}
	close(fd[1]);
	/* The ring is full and the writer is inside its write with bytes still to go. */
	int avail = 0;
	for (long spins = 0; avail < FIRST; spins++) {
		CHECK(spins < 100000000L);
		CHECK_EQ(rr(ioctl(fd[0], FIONREAD, &avail)), 0);
		if (avail < FIRST)
			sched_yield();
	}
	long total = 0;
	while (total < FIRST + REST) {
		long n = rr(read(fd[0], buf, PAGE));
		if (n <= 0)
			say("read after ", total, " bytes failed");
		CHECK(n > 0);
		total += n;
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(rr(read(fd[0], buf, 1)), 0);
	close(fd[0]);
	put("fd_pipes: non-blocking reads and a sleeping writer\n");
}

/*
 * A writer asleep on a full ring goes on when the ring grows: the new
 * slots are room as much as a read's would be.
 */
static void growing_wakes_writer(void)
{
	enum { FIRST = 16 * PAGE, REST = 3 * PAGE };
	static char buf[FIRST + REST];
	int fd[2];

	mkpipe(fd, 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(fd[0]);
		memset(buf, 'g', sizeof(buf));
		_exit(write(fd[1], buf, sizeof(buf)) == (ssize_t)sizeof(buf) ? 0 : 5);
	}
	/* The ring is full and the writer, inside its write, has let the pipe go: it sleeps. */
	int avail = 0;
	for (long spins = 0; avail < FIRST; spins++) {
		CHECK(spins < 100000000L);
		CHECK_EQ(rr(ioctl(fd[0], FIONREAD, &avail)), 0);
		if (avail < FIRST)
			sched_yield();
	}
	CHECK_EQ(rr(fcntl(fd[0], F_SETPIPE_SZ, 2 * FIRST)), 2 * FIRST);
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		CHECK_EQ(rr(ioctl(fd[0], FIONREAD, &avail)), 0);
		if (avail == FIRST + REST)
			break;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec - start.tv_sec > 3)
			say("the writer was left asleep with ", avail, " bytes in a grown pipe");
		CHECK(now.tv_sec - start.tv_sec <= 3);
		usleep(1000);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close2(fd);
	put("fd_pipes: a grown ring wakes its writer\n");
}

static void pipe_size(void)
{
	int fd[2];
	char buf[PAGE];

	mkpipe(fd, O_NONBLOCK);
	CHECK_EQ(rr(fcntl(fd[0], F_GETPIPE_SZ)), 65536);
	struct {
		long arg, want;
	} cases[] = {
		{ 0, 4096 },  { 1, 4096 },	   { 4096, 4096 },     { 5000, 8192 },
		{ 65537, 131072 }, { 0x80000001L, -EINVAL }, { 0xffffffffL, -EINVAL }, { 65536, 65536 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, cases[i].arg)), cases[i].want);
		if (cases[i].want > 0)
			CHECK_EQ(rr(fcntl(fd[0], F_GETPIPE_SZ)), cases[i].want);
	}

	/* The ring wraps, then shrinks: the data keeps its order. */
	for (int i = 0; i < 12; i++) {
		memset(buf, 'a' + i, PAGE);
		CHECK_EQ(rr(write(fd[1], buf, PAGE)), PAGE);
	}
	for (int i = 0; i < 10; i++)
		CHECK_EQ(rr(read(fd[0], buf, PAGE)), PAGE);
	for (int i = 12; i < 18; i++) {
		memset(buf, 'a' + i, PAGE);
		CHECK_EQ(rr(write(fd[1], buf, PAGE)), PAGE);
	}
	/* 8 pages held: 4 are too few, 8 are enough. */
	CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, 4 * PAGE)), -EBUSY);
	CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, 8 * PAGE)), 8 * PAGE);
	CHECK_EQ(rr(write(fd[1], buf, 1)), -EAGAIN);
	for (int i = 10; i < 18; i++) {
		CHECK_EQ(rr(read(fd[0], buf, PAGE)), PAGE);
		CHECK_EQ(buf[0], 'a' + i);
		CHECK_EQ(buf[PAGE - 1], 'a' + i);
	}
	CHECK_EQ(rr(read(fd[0], buf, 1)), -EAGAIN);

	/* Not a pipe, and an unknown command. */
	CHECK_EQ(rr(fcntl(0, F_GETPIPE_SZ)), -EBADF);
	CHECK_EQ(rr(fcntl(0, F_SETPIPE_SZ, 4096)), -EBADF);

	/* Above pipe-max-size (1 MiB) only with the resource-override capability. */
	CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, 2 << 20)), 2 << 20);
	CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, 65536)), 65536);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(3);
		CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, 2 << 20)), -EPERM);
		CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, 1 << 20)), 1 << 20);
		/* Shrinking is always allowed. */
		CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, 4096)), 4096);
		int p[2];
		mkpipe(p, 0);
		CHECK_EQ(rr(fcntl(p[0], F_GETPIPE_SZ)), 65536);
		close2(p);
		_exit(0);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close2(fd);
	put("fd_pipes: pipe size\n");
}

static volatile int got_sigpipe;
static void on_sigpipe(int sig) { got_sigpipe = sig; }

static void broken_pipe(void)
{
	int fd[2];

	/* By default SIGPIPE ends the writer. */
	mkpipe(fd, 0);
	close(fd[0]);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		signal(SIGPIPE, SIG_DFL);
		(void)write(fd[1], "x", 1);
		_exit(0);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE);

	/* Caught: the write fails with EPIPE and the signal arrives; nothing for a zero-length write. */
	signal(SIGPIPE, on_sigpipe);
	got_sigpipe = 0;
	CHECK_EQ(rr(write(fd[1], "", 0)), 0);
	CHECK_EQ(got_sigpipe, 0);
	CHECK_EQ(rr(write(fd[1], "x", 1)), -EPIPE);
	CHECK_EQ(got_sigpipe, SIGPIPE);

	/* splice and vmsplice into a pipe without readers: the same. */
	got_sigpipe = 0;
	char data[16] = "0123456789";
	struct iovec iov = { data, 10 };
	CHECK_EQ(r_vmsplice(fd[1], &iov, 1, 0), -EPIPE);
	CHECK_EQ(got_sigpipe, SIGPIPE);
	int q[2];
	mkpipe(q, 0);
	CHECK_EQ(rr(write(q[1], data, 10)), 10);
	got_sigpipe = 0;
	CHECK_EQ(r_splice(q[0], 0, fd[1], 0, 10, 0), -EPIPE);
	CHECK_EQ(got_sigpipe, SIGPIPE);
	got_sigpipe = 0;
	CHECK_EQ(r_tee(q[0], fd[1], 10, 0), -EPIPE);
	CHECK_EQ(got_sigpipe, SIGPIPE);
	signal(SIGPIPE, SIG_IGN);
	CHECK_EQ(rr(write(fd[1], "x", 1)), -EPIPE);
	close(fd[1]);
	close2(q);

	/* The readers' side: end of file once the writers are gone. */
	mkpipe(fd, 0);
	CHECK_EQ(rr(write(fd[1], "abc", 3)), 3);
	close(fd[1]);
	char buf[8];
	CHECK_EQ(rr(read(fd[0], buf, 8)), 3);
	CHECK_EQ(rr(read(fd[0], buf, 8)), 0);
	close(fd[0]);
	signal(SIGPIPE, SIG_DFL);
	put("fd_pipes: broken pipe\n");
}

static short revents(int fd)
{
	struct pollfd p = { fd, POLLIN | POLLOUT, 0 };
	CHECK(poll(&p, 1, 0) >= 0);
	return p.revents;
}

static void fifos(void)
{
	const char *path = DIR "/fifo";
	CHECK_EQ(rr(mkfifo(path, 0600)), 0);

	/* Write-only and non-blocking without a reader: no such device. */
	CHECK_EQ(rr(open(path, O_WRONLY | O_NONBLOCK)), -ENXIO);
	int r = (int)rr(open(path, O_RDONLY | O_NONBLOCK));
	CHECK(r >= 0);
	/* No writer has come yet: no hang-up. */
	CHECK_EQ(revents(r), 0);
	int w = (int)rr(open(path, O_WRONLY | O_NONBLOCK));
	CHECK(w >= 0);
	CHECK_EQ(revents(w), POLLOUT);
	CHECK_EQ(rr(write(w, "fifo", 4)), 4);
	CHECK_EQ(revents(r), POLLIN);
	close(w);
	/* The writer has come and gone: hang-up, and the data still there. */
	CHECK_EQ(revents(r), POLLIN | POLLHUP);
	char buf[8];
	CHECK_EQ(rr(read(r, buf, 8)), 4);
	CHECK(!memcmp(buf, "fifo", 4));
	CHECK_EQ(rr(read(r, buf, 8)), 0);
	close(r);

	/* Read and write in one open never waits. */
	int rw = (int)rr(open(path, O_RDWR));
	CHECK(rw >= 0);
	CHECK_EQ(rr(write(rw, "x", 1)), 1);
	CHECK_EQ(rr(read(rw, buf, 1)), 1);
	close(rw);

	/* Blocking opens wait for each other. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int fd = open(path, O_WRONLY);
		if (fd < 0 || write(fd, "hello", 5) != 5)
			_exit(4);
		_exit(0);
	}
	r = (int)rr(open(path, O_RDONLY));
	CHECK(r >= 0);
	CHECK_EQ(rr(read(r, buf, 5)), 5);
	CHECK(!memcmp(buf, "hello", 5));
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(r);

	/* A FIFO's new pipe starts empty after everyone left. */
	rw = (int)rr(open(path, O_RDWR | O_NONBLOCK));
	CHECK_EQ(rr(read(rw, buf, 1)), -EAGAIN);
	close(rw);
	CHECK_EQ(rr(unlink(path)), 0);
	put("fd_pipes: fifos\n");
}

static void fill_pattern(unsigned char *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(i * 7 + seed + (i >> 12));
}

static void splice_tee_vmsplice(void)
{
	enum { LEN = 3 * PAGE + 1000 };
	static unsigned char src[LEN], dst[LEN];
	int fd[2];

	fill_pattern(src, LEN, 3);
	int in = (int)rr(open(DIR "/in", O_CREAT | O_RDWR | O_TRUNC, 0600));
	CHECK(in >= 0);
	CHECK_EQ(rr(write(in, src, LEN)), LEN);
	int out = (int)rr(open(DIR "/out", O_CREAT | O_RDWR | O_TRUNC, 0600));
	CHECK(out >= 0);

	/* File -> pipe at an offset (the file position stays), pipe -> file. */
	mkpipe(fd, 0);
	loff_t off = 100;
	CHECK_EQ(r_splice(in, &off, fd[1], 0, LEN - 100, 0), LEN - 100);
	CHECK_EQ(off, LEN);
	CHECK_EQ(rr(lseek(in, 0, SEEK_CUR)), LEN);
	loff_t ooff = 0;
	long moved = 0;
	while (moved < LEN - 100) {
		long n = r_splice(fd[0], 0, out, &ooff, LEN, 0);
		CHECK(n > 0);
		moved += n;
	}
	CHECK_EQ(ooff, LEN - 100);
	CHECK_EQ(rr(pread(out, dst, LEN, 0)), LEN - 100);
	CHECK(!memcmp(dst, src + 100, LEN - 100));

	/* Through the file positions: from the start of in to the end of out. */
	CHECK_EQ(rr(lseek(in, 0, SEEK_SET)), 0);
	CHECK_EQ(rr(lseek(out, 0, SEEK_SET)), 0);
	CHECK_EQ(r_splice(in, 0, fd[1], 0, 5000, 0), 5000);
	CHECK_EQ(rr(lseek(in, 0, SEEK_CUR)), 5000);
	CHECK_EQ(r_splice(fd[0], 0, out, 0, 5000, 0), 5000);
	CHECK_EQ(rr(lseek(out, 0, SEEK_CUR)), 5000);
	CHECK_EQ(rr(pread(out, dst, 5000, 0)), 5000);
	CHECK(!memcmp(dst, src, 5000));
	close2(fd);

	/* tee copies without consuming; a 4-byte tee of 10 bytes makes one 4-byte buffer. */
	int a[2], b[2];
	mkpipe(a, 0);
	mkpipe(b, O_NONBLOCK);
	CHECK_EQ(rr(write(a[1], "0123456789", 10)), 10);
	CHECK_EQ(r_tee(a[0], b[1], 4, 0), 4);
	int avail;
	CHECK_EQ(rr(ioctl(b[0], FIONREAD, &avail)), 0);
	CHECK_EQ(avail, 4);
	CHECK_EQ(r_tee(a[0], b[1], 100, 0), 10);
	char buf[32];
	CHECK_EQ(rr(read(b[0], buf, sizeof(buf))), 14);
	CHECK(!memcmp(buf, "01230123456789", 14));
	CHECK_EQ(rr(ioctl(a[0], FIONREAD, &avail)), 0);
	CHECK_EQ(avail, 10);
	/* Pipe -> pipe moves: part of a buffer, then the rest. */
	CHECK_EQ(r_splice(a[0], 0, b[1], 0, 3, 0), 3);
	CHECK_EQ(r_splice(a[0], 0, b[1], 0, 100, 0), 7);
	CHECK_EQ(rr(read(b[0], buf, sizeof(buf))), 10);
	CHECK(!memcmp(buf, "0123456789", 10));
	/* Input empty with a writer left: non-blocking calls would wait. */
	CHECK_EQ(r_splice(a[0], 0, b[1], 0, 10, SPLICE_F_NONBLOCK), -EAGAIN);
	CHECK_EQ(r_tee(a[0], b[1], 10, SPLICE_F_NONBLOCK), -EAGAIN);
	CHECK_EQ(r_splice(a[0], 0, out, 0, 10, SPLICE_F_NONBLOCK), -EAGAIN);
	/* Writers gone and empty: end of data. */
	close(a[1]);
	CHECK_EQ(r_splice(a[0], 0, b[1], 0, 10, 0), 0);
	CHECK_EQ(r_splice(a[0], 0, out, 0, 10, 0), 0);
	CHECK_EQ(r_tee(a[0], b[1], 10, 0), 0);
	close(a[0]);

	/* vmsplice in from three user ranges, read back; then vmsplice out to user ranges. */
	static unsigned char ubuf[2 * PAGE + 300];
	fill_pattern(ubuf, sizeof(ubuf), 9);
	struct iovec iov[3] = { { ubuf, 10 }, { ubuf + 100, PAGE }, { ubuf + PAGE + 200, PAGE + 100 } };
	CHECK_EQ(r_vmsplice(b[1], iov, 3, 0), 10 + PAGE + PAGE + 100);
	static unsigned char back[3 * PAGE];
	CHECK_EQ(rr(read(b[0], back, 10)), 10);
	CHECK(!memcmp(back, ubuf, 10));
	struct iovec outv[2] = { { back, PAGE }, { back + PAGE, 2 * PAGE } };
	CHECK_EQ(r_vmsplice(b[0], outv, 2, 0), PAGE + PAGE + 100);
	CHECK(!memcmp(back, ubuf + 100, PAGE));
	CHECK(!memcmp(back + PAGE, ubuf + PAGE + 200, PAGE + 100));
	/* Nothing left: a non-blocking drain would wait. */
	CHECK_EQ(r_vmsplice(b[0], outv, 2, SPLICE_F_NONBLOCK), -EAGAIN);
	/* Gifted pages read back like any other. */
	struct iovec g = { ubuf, PAGE };
	CHECK_EQ(r_vmsplice(b[1], &g, 1, SPLICE_F_GIFT), PAGE);
	CHECK_EQ(rr(read(b[0], back, PAGE)), PAGE);
	CHECK(!memcmp(back, ubuf, PAGE));
	close2(b);

	close(in);
	close(out);
	put("fd_pipes: splice, tee and vmsplice\n");
}

/* One line naming the case and what it read. */
static void report(const char *name, const char *who, const char *got)
{
	char line[96];
	strcpy(line, "fd_pipes: ");
	strcat(line, name);
	strcat(line, ": the ");
	strcat(line, who);
	strcat(line, " reads ");
	strncat(line, got, 40);
	strcat(line, "\n");
	put(line);
}

/*
 * A page two pipes share after tee or a partial pipe-to-pipe splice is never
 * appended to by a write into the copy: each pipe keeps its own bytes.
 */
static void shared_pages(void)
{
	static const struct {
		const char *name;
		int whole_tee;	/* tee of the whole buffer, else of 4 bytes */
		int splice;	/* a 3-byte splice instead of a tee */
	} cases[] = { { "part tee", 0, 0 }, { "whole tee", 1, 0 }, { "part splice", 0, 1 } };
	char buf[32];

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int a[2], b[2];
		mkpipe(a, 0);
		mkpipe(b, 0);
		CHECK_EQ(rr(write(a[1], "0123456789", 10)), 10);
		long n = cases[i].splice ? r_splice(a[0], 0, b[1], 0, 3, 0)
					 : r_tee(a[0], b[1], cases[i].whole_tee ? 100 : 4, 0);
		long want = cases[i].splice ? 3 : cases[i].whole_tee ? 10 : 4;
		CHECK_EQ(n, want);
		/* Writes into both pipes, the input's first. */
		CHECK_EQ(rr(write(a[1], "AB", 2)), 2);
		CHECK_EQ(rr(write(b[1], "xy", 2)), 2);
		char expect_a[16], expect_b[16];
		if (cases[i].splice) {
			strcpy(expect_a, "3456789AB");
			strcpy(expect_b, "012xy");
		} else {
			strcpy(expect_a, "0123456789AB");
			memcpy(expect_b, "0123456789", (size_t)want);
			strcpy(expect_b + want, "xy");
		}
		memset(buf, 0, sizeof(buf));
		CHECK_EQ(rr(read(a[0], buf, sizeof(buf))), (long)strlen(expect_a));
		if (strcmp(buf, expect_a))
			report(cases[i].name, "input", buf);
		CHECK(!strcmp(buf, expect_a));
		memset(buf, 0, sizeof(buf));
		CHECK_EQ(rr(read(b[0], buf, sizeof(buf))), (long)strlen(expect_b));
		if (strcmp(buf, expect_b))
			report(cases[i].name, "copy", buf);
		CHECK(!strcmp(buf, expect_b));
		close2(a);
		close2(b);
	}
	put("fd_pipes: shared pages\n");
}

/*
 * Buffers spliced in take a slot a packet write used before: they are no
 * packets, and a short read leaves the rest of them in the pipe. One slot,
 * so every buffer lands in the one a packet had.
 */
static void reused_slots(void)
{
	static const struct {
		const char *name;
		const char *path; /* the splice source */
	} cases[] = { { "page-cache page", DIR "/slots" }, { "fresh page", DIR "/zero" } };
	char buf[64];

	int f = (int)rr(open(DIR "/slots", O_CREAT | O_RDWR | O_TRUNC, 0600));
	CHECK(f >= 0);
	CHECK_EQ(rr(write(f, "0123456789", 10)), 10);
	close(f);
	/* A file with no splice routine of its own: its data goes into fresh pages. */
	CHECK_EQ(rr(mknod(DIR "/zero", S_IFCHR | 0600, makedev(1, 5))), 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd[2];
		mkpipe(fd, O_DIRECT | O_NONBLOCK);
		CHECK_EQ(rr(fcntl(fd[1], F_SETPIPE_SZ, PAGE)), PAGE);
		CHECK_EQ(rr(write(fd[1], "packet", 6)), 6);
		CHECK_EQ(rr(read(fd[0], buf, sizeof(buf))), 6);
		int in = (int)rr(open(cases[i].path, O_RDONLY));
		CHECK(in >= 0);
		CHECK_EQ(r_splice(in, 0, fd[1], 0, 10, 0), 10);
		close(in);
		CHECK_EQ(rr(read(fd[0], buf, 4)), 4);
		long rest = rr(read(fd[0], buf + 4, sizeof(buf) - 4));
		if (rest != 6)
			report(cases[i].name, "rest", rest == -EAGAIN ? "nothing" : "a wrong count");
		CHECK_EQ(rest, 6);
		if (i == 0)
			CHECK(!memcmp(buf, "0123456789", 10));
		close2(fd);
	}
	CHECK_EQ(rr(unlink(DIR "/slots")), 0);
	CHECK_EQ(rr(unlink(DIR "/zero")), 0);
	put("fd_pipes: reused slots\n");
}

static void splice_errors(void)
{
	int p[2], q[2];
	mkpipe(p, 0);
	mkpipe(q, 0);
	int f = (int)rr(open(DIR "/in", O_RDWR));
	CHECK(f >= 0);
	int ro = (int)rr(open(DIR "/in", O_RDONLY));
	int app = (int)rr(open(DIR "/out", O_WRONLY | O_APPEND));
	CHECK(ro >= 0 && app >= 0);
	loff_t off = 0;
	CHECK_EQ(rr(write(p[1], "data", 4)), 4);

	struct {
		const char *what;
		long in;
		loff_t *off_in;
		long out;
		loff_t *off_out;
		size_t len;
		unsigned flags;
		long want;
	} cases[] = {
		{ "zero length, bad descriptors", -1, 0, -1, 0, 0, 0, 0 },
		{ "bad input", -1, 0, p[1], 0, 10, 0, -EBADF },
		{ "bad output", p[0], 0, 999, 0, 10, 0, -EBADF },
		{ "input not readable", p[1], 0, q[1], 0, 10, 0, -EBADF },
		{ "output not writable", p[0], 0, ro, 0, 10, 0, -EBADF },
		{ "pipe to itself", p[0], 0, p[1], 0, 10, 0, -EINVAL },
		{ "offset on a pipe input", p[0], &off, q[1], 0, 10, 0, -ESPIPE },
		{ "offset on a pipe output", p[0], 0, q[1], &off, 10, 0, -ESPIPE },
		{ "offset on a pipe output from a file", f, 0, q[1], &off, 10, 0, -ESPIPE },
		{ "offset on a pipe input to a file", p[0], &off, f, 0, 10, 0, -ESPIPE },
		{ "O_APPEND output", p[0], 0, app, 0, 10, 0, -EINVAL },
		{ "no pipe at all", f, 0, f, 0, 10, 0, -EINVAL },
		{ "bad offset pointer", f, (loff_t *)8, q[1], 0, 10, 0, -EFAULT },
		{ "huge count", p[0], 0, q[1], 0, (size_t)-1, 0, 4 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got = r_splice(cases[i].in, cases[i].off_in, cases[i].out, cases[i].off_out, cases[i].len,
				    cases[i].flags);
		if (got != cases[i].want) {
			put(cases[i].what);
			put("\n");
			CHECK_EQ(got, cases[i].want);
		}
	}
	/* tee: pipes only, different, in the right modes. */
	CHECK_EQ(r_tee(-1, -1, 0, 0), 0);
	CHECK_EQ(r_tee(q[0], q[1], 10, 0), -EINVAL);
	CHECK_EQ(r_tee(f, q[1], 10, 0), -EINVAL);
	CHECK_EQ(r_tee(q[0], f, 10, 0), -EINVAL);
	CHECK_EQ(r_tee(q[1], p[1], 10, 0), -EBADF);
	CHECK_EQ(r_tee(999, p[1], 10, 0), -EBADF);

	/* vmsplice: the count, the descriptor, the vector. */
	static struct iovec many[1025];
	char c = 'c';
	for (int i = 0; i < 1025; i++)
		many[i] = (struct iovec){ &c, 1 };
	CHECK_EQ(r_vmsplice(p[1], many, 1025, 0), -EINVAL);
	CHECK_EQ(r_vmsplice(p[1], many, 0, 0), 0);
	CHECK_EQ(r_vmsplice(f, many, 1, 0), -EBADF);
	CHECK_EQ(r_vmsplice(999, many, 1, 0), -EBADF);
	CHECK_EQ(r_vmsplice(p[1], (struct iovec *)8, 1, 0), -EFAULT);
	struct iovec huge[2] = { { &c, 1 }, { &c, (size_t)1 << 63 } };
	CHECK_EQ(r_vmsplice(p[1], huge, 2, 0), -EINVAL);
	struct iovec unmapped = { (void *)0x1000, 10 };
	CHECK_EQ(r_vmsplice(p[1], &unmapped, 1, 0), -EFAULT);

	close2(p);
	close2(q);
	close(f);
	close(ro);
	close(app);
	CHECK_EQ(rr(unlink(DIR "/in")), 0);
	CHECK_EQ(rr(unlink(DIR "/out")), 0);
	put("fd_pipes: splice errors\n");
}

/* The 32-bit entry: pipe, pipe2, vmsplice with 8-byte vector entries, splice and tee. */
static void compat_calls(void)
{
	int *fd = low32_alloc(4 * sizeof(int));
	CHECK(fd);
	CHECK_EQ(SYS32_1(42, fd), 0);
	CHECK_EQ(SYS32_2(331, fd + 2, O_NONBLOCK), 0);
	CHECK_EQ(SYS32_2(331, fd + 2, 0x40), -EINVAL);
	CHECK_EQ(!!(fcntl(fd[2], F_GETFL) & O_NONBLOCK), 1);

	struct iov32 {
		unsigned int base, len;
	} *iov = low32_alloc(1026 * sizeof(struct iov32));
	char *data = low32_alloc(PAGE + 100);
	CHECK(iov && data);
	fill_pattern((unsigned char *)data, PAGE + 100, 1);
	iov[0] = (struct iov32){ (unsigned int)(uintptr_t)data, 10 };
	iov[1] = (struct iov32){ (unsigned int)(uintptr_t)(data + 50), PAGE };
	CHECK_EQ(SYS32_4(316, fd[1], iov, 2, 0), 10 + PAGE);
	CHECK_EQ(SYS32_4(316, fd[1], iov, 1025, 0), -EINVAL);
	CHECK_EQ(SYS32_4(316, fd[1], iov, 0, 0), 0);
	CHECK_EQ(SYS32_4(316, 0, iov, 1, 0), -EBADF);
	/* Moved on to the second pipe, duplicated back out of it. */
	CHECK_EQ(SYS32_4(315, fd[0], fd[3], 6, 0), 6);
	CHECK_EQ(sys32(313, fd[0], 0, fd[3], 0, PAGE + 10, 0), PAGE + 10);
	static char back[2 * PAGE];
	CHECK_EQ(rr(read(fd[2], back, sizeof(back))), 6 + 10 + PAGE);
	CHECK(!memcmp(back, data, 6));
	CHECK(!memcmp(back + 6, data, 10));
	CHECK(!memcmp(back + 16, data + 50, PAGE));
	for (int i = 0; i < 4; i++)
		close(fd[i]);
	put("fd_pipes: 32-bit calls\n");
}

int main(void)
{
	CHECK(rr(mkdir(DIR, 0755)) == 0 || errno == EEXIST);
	pipe2_flags();
	atomic_writes();
	packets_and_fionread();
	nonblocking_reader();
	pipe_size();
	growing_wakes_writer();
	broken_pipe();
	fifos();
	splice_tee_vmsplice();
	shared_pages();
	reused_slots();
	splice_errors();
	compat_calls();
	CHECK_EQ(rr(rmdir(DIR)), 0);
	put("fd_pipes: passed\n");
	return 0;
}
