/*
 * The serial requests on a real UART line: serial info read and written by
 * root and by an unprivileged user, wild pointers, line status, counters,
 * the modem-status wait interrupted by a signal, RS-485 on a port without
 * it, and unknown requests.
 *
 * serial_ioctl <device> <line> <io port> <irq>: prints "serial_ioctl: ok"
 * when every check passed, else a line per failed check.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "../../include/uapi/varno/serial.h"

#define R_TIOCGSERIAL   0x541E
#define R_TIOCSSERIAL   0x541F
#define R_TIOCSERGETLSR 0x5459
#define R_TIOCMIWAIT    0x545C
#define R_TIOCGICOUNT   0x545D
#define R_TIOCGRS485    0x542E
#define R_TIOCSRS485    0x542F
#define R_TIOCSERGWILD  0x5454

static int failures;

#define CHECK(cond, ...)                                                     \
	do {                                                                 \
		if (!(cond)) {                                               \
			printf("serial_ioctl: FAIL line %d: ", __LINE__);    \
			printf(__VA_ARGS__);                                 \
			printf("\n");                                        \
			failures++;                                          \
		}                                                            \
	} while (0)

/* The raw call: errors as -errno, so that libc wrappers hide nothing. */
static long xioctl(int fd, unsigned long cmd, unsigned long arg)
{
	long r = syscall(SYS_ioctl, fd, cmd, arg);
	return r < 0 ? -errno : r;
}

static void on_alarm(int sig)
{
	(void)sig;
}

/* Changes an unprivileged caller may and may not make. */
static void unprivileged(int fd, const struct serial_struct *orig)
{
	struct serial_struct s;
	struct {
		const char *what;
		int field;      /* 0 irq, 1 baud_base, 2 port, 3 flags outside the user mask, 4 fifo */
	} refused[] = {
		{"irq", 0}, {"baud_base", 1}, {"port", 2}, {"skip-test flag", 3}, {"fifo size", 4},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		s = *orig;
		switch (refused[i].field) {
		case 0: s.irq = orig->irq == 5 ? 7 : 5; break;
		case 1: s.baud_base = orig->baud_base / 2; break;
		case 2: s.port = orig->port + 8; break;
		case 3: s.flags ^= ASYNC_SKIP_TEST; break;
		case 4: s.xmit_fifo_size = orig->xmit_fifo_size + 1; break;
		}
		long r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&s);
		CHECK(r == -EPERM, "unprivileged %s change: %ld, expected -EPERM", refused[i].what, r);
	}

	/* The speed alias, the custom divisor and low latency are the user's. */
	s = *orig;
	s.flags = (orig->flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST | ASYNC_LOW_LATENCY;
	s.custom_divisor = 3;
	long r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&s);
	CHECK(r == 0, "unprivileged custom divisor: %ld", r);
	struct serial_struct g;
	r = xioctl(fd, R_TIOCGSERIAL, (unsigned long)&g);
	CHECK(r == 0 && g.custom_divisor == 3 && (g.flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST,
	      "custom divisor read back: %ld divisor %d flags 0x%x", r, g.custom_divisor, g.flags);
	r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)orig);
	CHECK(r == 0, "unprivileged restore: %ld", r);
}

/*
 * The driver's proc file shows statistics and modem lines to administrators
 * only; the directory may keep other users out altogether.
 */
static void proc_line_unprivileged(int line)
{
	char buf[4096];
	int pfd = open("/proc/tty/driver/serial", O_RDONLY);
	if (pfd < 0 && errno == EACCES)
		return;
	CHECK(pfd >= 0, "open /proc/tty/driver/serial: %s", strerror(errno));
	if (pfd < 0)
		return;
	ssize_t n = read(pfd, buf, sizeof(buf) - 1);
	close(pfd);
	CHECK(n > 0, "read /proc/tty/driver/serial");
	if (n <= 0)
		return;
	buf[n] = 0;
	char prefix[16];
	snprintf(prefix, sizeof(prefix), "\n%d: ", line);
	char *l = strstr(buf, prefix);
	CHECK(l != NULL, "no proc line for line %d", line);
	if (!l)
		return;
	char *end = strchr(l + 1, '\n');
	if (end)
		*end = 0;
	CHECK(strstr(l, " tx:") == NULL, "unprivileged reader sees statistics: %s", l + 1);
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: serial_ioctl <device> <line> <io port> <irq>\n");
		return 2;
	}
	int line = atoi(argv[2]);
	unsigned port = (unsigned)strtoul(argv[3], NULL, 0);
	int irq = atoi(argv[4]);

	int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0) {
		printf("serial_ioctl: FAIL open %s: %s\n", argv[1], strerror(errno));
		return 1;
	}

	/* Serial info as the driver set the port up. */
	struct serial_struct s;
	memset(&s, 0xa5, sizeof(s));
	long r = xioctl(fd, R_TIOCGSERIAL, (unsigned long)&s);
	CHECK(r == 0, "TIOCGSERIAL: %ld", r);
	CHECK(s.type == PORT_16550A, "type %d", s.type);
	CHECK(s.line == line, "line %d", s.line);
	CHECK(s.port == port && s.port_high == 0, "port 0x%x high 0x%x", s.port, s.port_high);
	CHECK(s.irq == irq, "irq %d", s.irq);
	CHECK(s.baud_base == 115200, "baud_base %d", s.baud_base);
	CHECK(s.xmit_fifo_size == 16, "fifo %d", s.xmit_fifo_size);
	CHECK(s.io_type == SERIAL_IO_PORT, "io_type %d", s.io_type);
	CHECK(s.close_delay == 50, "close_delay %d", s.close_delay);
	CHECK(s.closing_wait == 3000, "closing_wait %d", s.closing_wait);
	CHECK(s.reserved_char[0] == 0 && s.closing_wait2 == 0, "padding not cleared");

	/* Wild pointers: nothing is read or written, the call says so. */
	unsigned long wild[] = {0, 1, 0xffffffff81000000ul, 0x00007ffffffffffeul};
	for (unsigned i = 0; i < sizeof(wild) / sizeof(wild[0]); i++) {
		r = xioctl(fd, R_TIOCGSERIAL, wild[i]);
		CHECK(r == -EFAULT, "TIOCGSERIAL at %#lx: %ld", wild[i], r);
		r = xioctl(fd, R_TIOCSSERIAL, wild[i]);
		CHECK(r == -EFAULT, "TIOCSSERIAL at %#lx: %ld", wild[i], r);
		r = xioctl(fd, R_TIOCSERGETLSR, wild[i]);
		CHECK(r == -EFAULT, "TIOCSERGETLSR at %#lx: %ld", wild[i], r);
		r = xioctl(fd, R_TIOCGICOUNT, wild[i]);
		CHECK(r == -EFAULT, "TIOCGICOUNT at %#lx: %ld", wild[i], r);
	}

	/* Root sets the same settings again, then a custom speed, then restores. */
	r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&s);
	CHECK(r == 0, "TIOCSSERIAL unchanged: %ld", r);
	struct serial_struct bad = s;
	bad.baud_base = 9599;
	r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&bad);
	CHECK(r == -EINVAL, "baud_base below 9600: %ld", r);
	/* Bases whose clock (base * 16) does not fit in 32 bits: 0 and 115200 after wrapping. */
	int huge[] = {0x10000000, 0x10000000 + 115200, 0x7fffffff};
	for (unsigned int i = 0; i < sizeof(huge) / sizeof(huge[0]); i++) {
		bad = s;
		bad.baud_base = huge[i];
		r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&bad);
		CHECK(r == -EINVAL, "baud_base %#x: %ld", huge[i], r);
		struct serial_struct back;
		CHECK(xioctl(fd, R_TIOCGSERIAL, (unsigned long)&back) == 0 && back.baud_base == s.baud_base,
		      "baud_base after %#x: %d", huge[i], back.baud_base);
	}
	bad = s;
	bad.irq = -1;
	r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&bad);
	CHECK(r == -EINVAL, "negative irq: %ld", r);

	/* Counters and line status after output drained. */
	struct termios tio;
	if (tcgetattr(fd, &tio) == 0) {
		cfmakeraw(&tio);
		cfsetspeed(&tio, B115200);
		tcsetattr(fd, TCSANOW, &tio);
	}
	int counters_before[20], counters_after[20];
	r = xioctl(fd, R_TIOCGICOUNT, (unsigned long)counters_before);
	CHECK(r == 0, "TIOCGICOUNT: %ld", r);
	CHECK(write(fd, "serial-ioctl\n", 13) == 13, "write");
	tcdrain(fd);
	r = xioctl(fd, R_TIOCGICOUNT, (unsigned long)counters_after);
	CHECK(r == 0 && counters_after[5] - counters_before[5] >= 13, "tx counter %d -> %d",
	      counters_before[5], counters_after[5]);
	unsigned int lsr = 0;
	r = xioctl(fd, R_TIOCSERGETLSR, (unsigned long)&lsr);
	CHECK(r == 0 && lsr == TIOCSER_TEMT, "TIOCSERGETLSR: %ld value %u", r, lsr);

	/* A modem-status wait for nothing ends with the signal. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, NULL);
	alarm(1);
	r = xioctl(fd, R_TIOCMIWAIT, 0);
	CHECK(r == -EINTR, "TIOCMIWAIT mask 0: %ld", r);

	/* No RS-485 on this port: the tty layer answers for the driver. */
	struct serial_rs485 rs;
	memset(&rs, 0, sizeof(rs));
	r = xioctl(fd, R_TIOCGRS485, (unsigned long)&rs);
	CHECK(r == 0, "TIOCGRS485: %ld", r);
	r = xioctl(fd, R_TIOCSRS485, (unsigned long)&rs);
	CHECK(r == -ENOTTY, "TIOCSRS485: %ld", r);
	r = xioctl(fd, 0x54ff, 0);
	CHECK(r == -ENOTTY, "unknown request: %ld", r);
	r = xioctl(fd, R_TIOCSERGWILD, 0);
	CHECK(r == 0, "obsolete wildcard request: %ld", r);

	/* The same requests from a user without privileges. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534)) {
			printf("serial_ioctl: FAIL setuid\n");
			_exit(1);
		}
		unprivileged(fd, &s);
		r = xioctl(fd, 0x5453 /* TIOCSERCONFIG */, 0);
		CHECK(r == -EPERM, "unprivileged auto-configuration: %ld", r);
		proc_line_unprivileged(line);
		_exit(failures ? 1 : 0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged checks");

	/* Moving the port needs the line to oneself: a second opener makes it busy. */
	int fd2 = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK(fd2 >= 0, "second open: %s", strerror(errno));
	if (fd2 >= 0) {
		struct serial_struct m = s;
		m.port = s.port + 8;
		r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&m);
		CHECK(r == -EBUSY, "port change with two users: %ld", r);
		close(fd2);
	}

	/* Root may change the clock, and what it set reads back. */
	struct serial_struct c = s;
	c.baud_base = 57600;
	r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&c);
	CHECK(r == 0, "root baud_base: %ld", r);
	r = xioctl(fd, R_TIOCGSERIAL, (unsigned long)&c);
	CHECK(r == 0 && c.baud_base == 57600, "baud_base read back %d", c.baud_base);
	r = xioctl(fd, R_TIOCSSERIAL, (unsigned long)&s);
	CHECK(r == 0, "root restore: %ld", r);

	close(fd);
	if (failures == 0)
		printf("serial_ioctl: ok\n");
	return failures ? 1 : 0;
}
