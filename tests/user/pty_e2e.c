/*
 * Pseudo terminals as programs use them. With no argument every check runs
 * on /dev/ptmx and its /dev/pts, each printing "pty_e2e: <check> ok", and
 * "pty_e2e: ok" ends a run where all held. "pty_e2e limit <ptmx> <n>" opens
 * <ptmx> until it fails and checks that exactly n masters were made and the
 * next open failed with ENOSPC.
 */
#include "uprog.h"
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#define PTMX "/dev/ptmx"

/* The requests as numbers: the exact calls matter, not the C library's view of them. */
#define R_TIOCGPTN 0x80045430
#define R_TIOCSPTLCK 0x40045431
#define R_TIOCGPTLCK 0x80045439
#define R_TIOCPKT 0x5420
#define R_TIOCGPKT 0x80045438
#define R_TIOCSIG 0x40045436

static long xioctl(int fd, unsigned long req, void *arg)
{
	long r = syscall(SYS_ioctl, fd, req, arg);
	return r < 0 ? -errno : r;
}

static void done(const char *what)
{
	char line[80];
	snprintf(line, sizeof(line), "pty_e2e:%s\n", what);
	put(line);
}

/* A new master (not yet unlocked) and its number. */
static int new_master(int *index, int flags)
{
	int m = open(PTMX, O_RDWR | O_NOCTTY | flags);
	CHECK(m >= 0);
	unsigned int n = ~0u;
	CHECK_EQ(xioctl(m, R_TIOCGPTN, &n), 0);
	*index = (int)n;
	return m;
}

static void slave_name(char *buf, int index) { sprintf(buf, "/dev/pts/%d", index); }

/* A master and its opened slave. */
static void new_pair(int *m, int *s, int sflags)
{
	int idx;
	char name[32];
	*m = new_master(&idx, 0);
	CHECK_EQ(unlockpt(*m), 0);
	slave_name(name, idx);
	*s = open(name, O_RDWR | O_NOCTTY | sflags);
	CHECK(*s >= 0);
}

static void make_raw(int fd)
{
	struct termios t;
	CHECK_EQ(tcgetattr(fd, &t), 0);
	cfmakeraw(&t);
	CHECK_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

/* Reads exactly n bytes (a terminal hands out what it has, possibly less per call). */
static void read_all(int fd, char *buf, size_t n)
{
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, buf + got, n - got);
		CHECK(r > 0);
		got += (size_t)r;
	}
}

static void expect_read(int fd, const char *want)
{
	char buf[256];
	size_t n = strlen(want);
	read_all(fd, buf, n);
	if (memcmp(buf, want, n)) {
		buf[n] = 0;
		put("pty_e2e: read [");
		put(buf);
		put("] wanted [");
		put(want);
		put("]\n");
		CHECK(!"the bytes read");
	}
}

/* Nothing more to read within a short while. */
static void expect_empty(int fd)
{
	struct pollfd p = { .fd = fd, .events = POLLIN };
	CHECK_EQ(poll(&p, 1, 50), 0);
}

/* Reads and drops whatever arrives within a short while. */
static void drain(int fd)
{
	char buf[256];
	struct pollfd p = { .fd = fd, .events = POLLIN };
	while (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof(buf)) > 0)
		;
}

static void check_locking(void)
{
	int idx, idx2;
	char name[32];
	struct stat st;

	int m = new_master(&idx, 0);
	slave_name(name, idx);
	CHECK_EQ(stat(name, &st), 0);
	CHECK(S_ISCHR(st.st_mode));
	CHECK_EQ(major(st.st_rdev), 136);
	CHECK_EQ(minor(st.st_rdev), idx);
	CHECK_EQ(strcmp(ptsname(m), name), 0);

	int lock = -1;
	CHECK_EQ(xioctl(m, R_TIOCGPTLCK, &lock), 0);
	CHECK_EQ(lock, 1);
	CHECK_EQ(open(name, O_RDWR | O_NOCTTY), -1);
	CHECK_EQ(errno, EIO);
	CHECK_EQ(grantpt(m), 0);
	CHECK_EQ(unlockpt(m), 0);
	CHECK_EQ(xioctl(m, R_TIOCGPTLCK, &lock), 0);
	CHECK_EQ(lock, 0);
	int s = open(name, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	int s2 = open(name, O_RDWR | O_NOCTTY);
	CHECK(s2 >= 0);
	close(s2);
	/* Locked again: no new opener; the refusal leaves the open one working. */
	lock = 1;
	CHECK_EQ(xioctl(m, R_TIOCSPTLCK, &lock), 0);
	CHECK_EQ(open(name, O_RDWR | O_NOCTTY), -1);
	CHECK_EQ(errno, EIO);
	CHECK_EQ(write(s, "x\n", 2), 2);
	expect_read(m, "x\r\n");

	/* Each open of ptmx is a new pair; a number is given back when its pair goes. */
	int m2 = new_master(&idx2, 0);
	CHECK(idx2 != idx);
	close(s);
	close(m);
	close(m2);
	usleep(20000);
	CHECK_EQ(stat(name, &st), -1);
	int m3 = new_master(&idx2, 0);
	CHECK_EQ(idx2 <= idx, 1);
	close(m3);
	done(" locking ok");
}

static void check_canonical(void)
{
	int m, s;
	new_pair(&m, &s, 0);

	/* The slave reads whole lines; the master sees the echo with CR NL. */
	CHECK_EQ(write(m, "hello\n", 6), 6);
	expect_read(s, "hello\n");
	expect_read(m, "hello\r\n");
	/* A partial line is not readable yet; erase and kill edit it. */
	CHECK_EQ(write(m, "abX\177c", 5), 5);
	int fl = fcntl(s, F_GETFL);
	fcntl(s, F_SETFL, fl | O_NONBLOCK);
	char b[16];
	CHECK_EQ(read(s, b, sizeof(b)), -1);
	CHECK_EQ(errno, EAGAIN);
	fcntl(s, F_SETFL, fl);
	CHECK_EQ(write(m, "\n", 1), 1);
	expect_read(s, "abc\n");
	CHECK_EQ(write(m, "junk\025ok\n", 8), 8);
	expect_read(s, "ok\n");
	/* Output of the slave: NL becomes CR NL. */
	drain(m);
	CHECK_EQ(write(s, "out\n", 4), 4);
	expect_read(m, "out\r\n");
	close(s);
	close(m);
	done(" canonical ok");
}

/*
 * A writer keeps sending short lines while the slave reads them: every read
 * returns exactly the next whole line. The discipline marks line ends in a
 * bitmap that its receiving side sets and the reader clears at the same
 * time, several lines to a word; a mark lost between them would merge two
 * lines into one read, a stale one would split a later line.
 */
static void check_line_stream(void)
{
	enum { LINES = 10000 };
	int m, s;
	new_pair(&m, &s, 0);
	struct termios t;
	CHECK_EQ(tcgetattr(s, &t), 0);
	t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL); /* no echo: nobody reads the master */
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(s);
		char line[16];
		for (int i = 0; i < LINES; i++) {
			int n = snprintf(line, sizeof(line), "%d\n", i);
			for (int off = 0; off < n;) {
				ssize_t w = write(m, line + off, (size_t)(n - off));
				CHECK(w > 0);
				off += (int)w;
			}
		}
		_exit(0);
	}
	for (int i = 0; i < LINES; i++) {
		char want[16], got[64];
		int n = snprintf(want, sizeof(want), "%d\n", i);
		ssize_t r = read(s, got, sizeof(got) - 1);
		if (r != n || memcmp(got, want, (size_t)n)) {
			got[r > 0 ? r : 0] = 0;
			say("pty_e2e: line stream: read ", (long)r, " bytes for line");
			say("pty_e2e: line ", (long)i, "");
			put("pty_e2e: got [");
			put(got);
			put("]\n");
			kill(pid, SIGKILL); /* the writer would wait for room for ever */
			CHECK(!"one whole line per read");
		}
	}
	CHECK_EQ(wait_status(pid), 0);
	close(s);
	close(m);
	done(" line-stream ok");
}

static void check_raw(void)
{
	int m, s;
	char all[256], got[256];
	new_pair(&m, &s, 0);
	make_raw(s);

	for (int i = 0; i < 256; i++)
		all[i] = (char)i;
	CHECK_EQ(write(m, all, sizeof(all)), (long)sizeof(all));
	read_all(s, got, sizeof(got));
	CHECK_EQ(memcmp(all, got, sizeof(all)), 0);
	expect_empty(m); /* no echo */
	CHECK_EQ(write(s, "a\nb", 3), 3);
	expect_read(m, "a\nb");

	/* After the slave's last close the master reads what is left, then EIO. */
	CHECK_EQ(write(s, "tail", 4), 4);
	close(s);
	struct pollfd p = { .fd = m, .events = POLLIN };
	CHECK_EQ(poll(&p, 1, 1000), 1);
	expect_read(m, "tail");
	CHECK_EQ(read(m, got, sizeof(got)), -1);
	CHECK_EQ(errno, EIO);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK(p.revents & POLLHUP);
	close(m);
	done(" raw ok");
}

static volatile sig_atomic_t hups, winches, ints;
static void on_hup(int sig) { (void)sig; hups++; }
static void on_winch(int sig) { (void)sig; winches++; }
static void on_int(int sig) { (void)sig; ints++; }

/*
 * The terminal fields of /proc/self/stat (the 7th and 8th): the device
 * number in the 32-bit encoding and the foreground process group.
 */
static void expect_stat_terminal(long want_nr, long want_pgrp)
{
	char buf[1024];
	int fd = open("/proc/self/stat", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n > 0);
	buf[n] = 0;
	/* The command name may hold spaces: the fields count from its closing parenthesis. */
	char *p = strrchr(buf, ')');
	CHECK(p != 0);
	long nr = 0, pgrp = 0;
	CHECK_EQ(sscanf(p + 1, " %*c %*d %*d %*d %ld %ld", &nr, &pgrp), 2);
	CHECK_EQ(nr, want_nr);
	CHECK_EQ(pgrp, want_pgrp);
}

/*
 * A child makes the slave the controlling terminal of a new session (its
 * stat line then names the terminal and its foreground group) and
 * reports over a pipe; it closes its copy of the master, so that the
 * parent's close is the last. Commands (one byte each) from the parent: 'r' reply
 * with the signal counts, 'h' wait for SIGHUP then check the hung-up slave.
 */
static pid_t session_child(const char *name, int master, int *to_child, int *from_child)
{
	int a[2], b[2];
	CHECK_EQ(pipe(a), 0);
	CHECK_EQ(pipe(b), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(master);
		close(a[1]);
		close(b[0]);
		struct sigaction sa = { .sa_flags = SA_RESTART };
		sa.sa_handler = on_hup;
		sigaction(SIGHUP, &sa, 0);
		sa.sa_handler = on_winch;
		sigaction(SIGWINCH, &sa, 0);
		sa.sa_handler = on_int;
		sigaction(SIGINT, &sa, 0);
		CHECK(setsid() == getpid());
		expect_stat_terminal(0, -1);
		int s = open(name, O_RDWR | O_NOCTTY);
		CHECK(s >= 0);
		CHECK_EQ(xioctl(s, TIOCSCTTY, 0), 0);
		CHECK_EQ(tcgetsid(s), getpid());
		CHECK_EQ(tcgetpgrp(s), getpid());
		struct stat st;
		CHECK_EQ(fstat(s, &st), 0);
		unsigned int ma = major(st.st_rdev), mi = minor(st.st_rdev);
		expect_stat_terminal((long)((mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12)), getpid());
		int t = open("/dev/tty", O_RDWR);
		CHECK(t >= 0);
		close(t);
		CHECK_EQ(write(b[1], "R", 1), 1);
		char c;
		while (read(a[0], &c, 1) == 1) {
			if (c == 'r') {
				char rep[3] = { (char)hups, (char)winches, (char)ints };
				CHECK_EQ(write(b[1], rep, 3), 3);
			} else if (c == 'h') {
				while (!hups)
					usleep(1000);
				/* A hung-up terminal reads end-of-file and refuses writes. */
				CHECK_EQ(read(s, &c, 1), 0);
				CHECK_EQ(write(s, "x", 1), -1);
				CHECK_EQ(errno, EIO);
				CHECK_EQ(write(b[1], "H", 1), 1);
			}
		}
		_exit(0);
	}
	close(a[0]);
	close(b[1]);
	*to_child = a[1];
	*from_child = b[0];
	char c;
	CHECK_EQ(read(*from_child, &c, 1), 1);
	CHECK_EQ(c, 'R');
	return pid;
}

static void counts(int to, int from, char rep[3])
{
	CHECK_EQ(write(to, "r", 1), 1);
	CHECK_EQ(read(from, rep, 3), 3);
}

static void check_session_signals(void)
{
	int idx, to, from;
	char name[32], rep[3];
	int m = new_master(&idx, 0);
	CHECK_EQ(unlockpt(m), 0);
	slave_name(name, idx);
	pid_t pid = session_child(name, m, &to, &from);

	/* Window size: SIGWINCH once per change, none for the same size again. */
	struct winsize ws = { .ws_row = 24, .ws_col = 80 }, got;
	CHECK_EQ(xioctl(m, TIOCSWINSZ, &ws), 0);
	CHECK_EQ(xioctl(m, TIOCSWINSZ, &ws), 0);
	counts(to, from, rep);
	CHECK_EQ(rep[1], 1);
	ws.ws_row = 50;
	CHECK_EQ(xioctl(m, TIOCSWINSZ, &ws), 0);
	counts(to, from, rep);
	CHECK_EQ(rep[1], 2);
	int s = open(name, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	CHECK_EQ(xioctl(s, TIOCGWINSZ, &got), 0);
	CHECK_EQ(got.ws_row, 50);
	CHECK_EQ(got.ws_col, 80);
	close(s);

	/* Signals to the slave's foreground group from the master. */
	CHECK_EQ(xioctl(m, R_TIOCSIG, (void *)(long)SIGINT), 0);
	CHECK_EQ(xioctl(m, R_TIOCSIG, (void *)(long)SIGKILL), -EINVAL);
	CHECK_EQ(xioctl(m, R_TIOCSIG, (void *)0L), -EINVAL);
	counts(to, from, rep);
	CHECK_EQ(rep[2], 1);
	CHECK_EQ(rep[0], 0);

	/* Closing the master hangs the session up. */
	CHECK_EQ(write(to, "h", 1), 1);
	close(m);
	char c;
	CHECK_EQ(read(from, &c, 1), 1);
	CHECK_EQ(c, 'H');
	close(to);
	CHECK_EQ(wait_status(pid), 0);
	close(from);
	done(" session-signals ok");
}

/* What a "script" does: relay 1 MiB both ways while a child echoes it back through the slave. */
static void check_relay(void)
{
	enum { TOTAL = 1 << 20 };
	int m, s;
	new_pair(&m, &s, 0);
	make_raw(s);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(m);
		static char buf[4096];
		size_t moved = 0;
		while (moved < TOTAL) {
			ssize_t r = read(s, buf, sizeof(buf));
			CHECK(r > 0);
			for (ssize_t off = 0; off < r;) {
				ssize_t w = write(s, buf + off, (size_t)(r - off));
				CHECK(w > 0);
				off += w;
			}
			moved += (size_t)r;
		}
		_exit(0);
	}
	close(s);
	fcntl(m, F_SETFL, O_NONBLOCK);
	static unsigned char in[8192];
	size_t sent = 0, back = 0;
	while (back < TOTAL) {
		struct pollfd p = { .fd = m, .events = POLLIN | (sent < TOTAL ? POLLOUT : 0) };
		CHECK_EQ(poll(&p, 1, 10000), 1);
		if ((p.revents & POLLOUT) && sent < TOTAL) {
			unsigned char out[3000];
			size_t n = TOTAL - sent < sizeof(out) ? TOTAL - sent : sizeof(out);
			for (size_t i = 0; i < n; i++)
				out[i] = (unsigned char)((sent + i) * 7 + ((sent + i) >> 13));
			ssize_t w = write(m, out, n);
			CHECK(w > 0 || errno == EAGAIN);
			if (w > 0)
				sent += (size_t)w;
		}
		if (p.revents & POLLIN) {
			ssize_t r = read(m, in, sizeof(in));
			CHECK(r > 0 || errno == EAGAIN);
			for (ssize_t i = 0; i < r; i++, back++) {
				if (in[i] != (unsigned char)(back * 7 + (back >> 13))) {
					say("pty_e2e: relay byte wrong at ", (long)back, "");
					CHECK(0);
				}
			}
		}
	}
	CHECK_EQ(wait_status(pid), 0);
	close(m);
	done(" relay ok");
}

/* Nobody reads the slave: a non-blocking writer stops with EAGAIN after the buffers' worth. */
static void check_full(void)
{
	int m, s;
	new_pair(&m, &s, 0);
	make_raw(s);
	fcntl(m, F_SETFL, O_NONBLOCK);
	static char block[65536];
	long total = 0;
	for (;;) {
		ssize_t w = write(m, block, sizeof(block));
		if (w < 0) {
			CHECK_EQ(errno, EAGAIN);
			break;
		}
		total += w;
		CHECK(total < 1 << 20);
	}
	/*
	 * The flip buffers hand their bytes to the discipline in a worker,
	 * which may make room after our last refused write: fill that too
	 * until the writer is held off for good.
	 */
	struct pollfd p = { .fd = m, .events = POLLOUT };
	for (int i = 0; i < 100; i++) {
		if (poll(&p, 1, 0) == 0) {
			usleep(50000);
			if (poll(&p, 1, 0) == 0)
				break;
		}
		ssize_t w = write(m, block, sizeof(block));
		if (w > 0)
			total += w;
	}
	/* The slave's flip-buffer limit plus its discipline's read buffer, with room for rounding. */
	CHECK(total >= 8192);
	CHECK(total <= 8192 + 4096 + 4096);
	CHECK_EQ(poll(&p, 1, 0), 0);
	/* Reading the slave makes room again. */
	static char sink[65536];
	CHECK(read(s, sink, sizeof(sink)) > 0);
	CHECK_EQ(poll(&p, 1, 1000), 1);
	CHECK(write(m, block, 100) > 0);
	close(s);
	close(m);
	done(" full ok");
}

static void expect_pkt(int m, const char *want, size_t n)
{
	char buf[64];
	struct pollfd p = { .fd = m, .events = POLLIN };
	CHECK_EQ(poll(&p, 1, 1000), 1);
	ssize_t r = read(m, buf, sizeof(buf));
	CHECK_EQ(r, (long)n);
	CHECK_EQ(memcmp(buf, want, n), 0);
}

static void check_packet(void)
{
	int m, s, on = 1;
	new_pair(&m, &s, 0);
	make_raw(s);
	CHECK_EQ(xioctl(m, R_TIOCPKT, &on), 0);
	int got = -1;
	CHECK_EQ(xioctl(m, R_TIOCGPKT, &got), 0);
	CHECK_EQ(got, 1);

	/* Data comes after a zero status byte. */
	CHECK_EQ(write(s, "xy", 2), 2);
	expect_pkt(m, "\0xy", 3);

	/* Flow control switched off and on by the slave, with the standard characters. */
	struct termios t;
	CHECK_EQ(tcgetattr(s, &t), 0);
	t.c_iflag |= IXON;
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
	expect_pkt(m, "\x20", 1); /* do-stop */
	t.c_iflag &= ~IXON;
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
	expect_pkt(m, "\x10", 1); /* no-stop */
	t.c_iflag |= IXON;
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
	expect_pkt(m, "\x20", 1);

	/* ^S and ^Q from the master stop and start the slave's output. */
	CHECK_EQ(write(m, "\x13", 1), 1);
	expect_pkt(m, "\x04", 1);
	CHECK_EQ(write(m, "\x11", 1), 1);
	expect_pkt(m, "\x08", 1);

	/* The slave flushing its output tells the master. */
	CHECK_EQ(tcflush(s, TCOFLUSH), 0);
	expect_pkt(m, "\x02", 1);

	/* Termios of the slave: 7 bits with parity are stored as 8 bits without. */
	CHECK_EQ(tcgetattr(s, &t), 0);
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
	CHECK_EQ(tcgetattr(s, &t), 0);
	CHECK_EQ(t.c_cflag & CSIZE, CS8);
	CHECK_EQ(t.c_cflag & PARENB, 0);

	on = 0;
	CHECK_EQ(xioctl(m, R_TIOCPKT, &on), 0);
	CHECK_EQ(xioctl(m, R_TIOCGPKT, &got), 0);
	CHECK_EQ(got, 0);
	CHECK_EQ(write(s, "z", 1), 1);
	expect_pkt(m, "z", 1);
	close(s);
	close(m);
	done(" packet ok");
}

/* Wild pointers fault, unknown requests are not terminal requests. */
static void check_bad_ioctls(void)
{
	int m, s;
	new_pair(&m, &s, 0);
	void *wild = (void *)16;
	static const unsigned long faulting[] = {
		R_TIOCGPTN, R_TIOCSPTLCK, R_TIOCGPTLCK, R_TIOCPKT, R_TIOCGPKT, TIOCGWINSZ, TIOCSWINSZ,
		TCGETS, TCSETS,
	};
	for (unsigned i = 0; i < sizeof(faulting) / sizeof(faulting[0]); i++) {
		if (xioctl(m, faulting[i], wild) != -EFAULT) {
			say_hex("pty_e2e: no EFAULT for request ", faulting[i]);
			CHECK(0);
		}
	}
	CHECK_EQ(xioctl(s, TCGETS, wild), -EFAULT);
	CHECK_EQ(xioctl(s, TIOCGWINSZ, wild), -EFAULT);
	static const unsigned long unknown[] = { 0x54ff, 0x12345678, 0x80045499 };
	for (unsigned i = 0; i < sizeof(unknown) / sizeof(unknown[0]); i++) {
		CHECK_EQ(xioctl(m, unknown[i], 0), -ENOTTY);
		CHECK_EQ(xioctl(s, unknown[i], 0), -ENOTTY);
	}
	/* The master-only requests are not the slave's. */
	unsigned int n;
	CHECK_EQ(xioctl(s, R_TIOCGPTN, &n), -ENOTTY);
	close(s);
	close(m);
	done(" bad-ioctls ok");
}

static int limit(const char *ptmx, int want)
{
	int fds[64], n = 0;
	for (;;) {
		CHECK(n < 64);
		int fd = open(ptmx, O_RDWR | O_NOCTTY);
		if (fd < 0) {
			CHECK_EQ(errno, ENOSPC);
			break;
		}
		fds[n++] = fd;
	}
	CHECK_EQ(n, want);
	while (n)
		close(fds[--n]);
	put("pty_e2e: limit ok\n");
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "limit"))
		return limit(argv[2], atoi(argv[3]));
	check_locking();
	check_canonical();
	check_line_stream();
	check_raw();
	check_session_signals();
	check_relay();
	check_full();
	check_packet();
	check_bad_ioctls();
	put("pty_e2e: ok\n");
	return 0;
}
