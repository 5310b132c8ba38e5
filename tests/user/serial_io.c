/*
 * Bulk traffic on a serial line, for the end-to-end serial tests that sit on
 * the other end of QEMU's second port (tests/e2e/serial_io.py):
 *
 *   serial_io tx DEV BYTES          write BYTES of the pattern to DEV
 *   serial_io rx DEV BYTES PAUSE_MS read BYTES from DEV, PAUSE_MS before
 *                                   the first read and between reads, and
 *                                   check them against the pattern
 *
 * The line is raw at 115200 baud, 8N1; the receiver also asks for XON/XOFF
 * input flow control (IXOFF), so the other end learns when the line
 * discipline throttles. The pattern is a linear congruential sequence, the
 * same the host side generates: a byte lost, doubled or out of order shows
 * as the first offset that differs.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>

static unsigned int seed = 1;

static unsigned char pattern_next(void)
{
	seed = seed * 1103515245u + 12345u;
	return (unsigned char)(seed >> 16);
}

static void pause_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	nanosleep(&ts, NULL);
}

static int open_line(const char *dev, int ixoff)
{
	struct termios t;
	int fd = open(dev, O_RDWR | O_NOCTTY);

	if (fd < 0) {
		say("serial_io: open failed, errno ", errno, "\n");
		exit(1);
	}
	CHECK(tcgetattr(fd, &t) == 0);
	cfmakeraw(&t);
	t.c_cflag |= CLOCAL | CREAD;
	if (ixoff)
		t.c_iflag |= IXOFF;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	CHECK(cfsetispeed(&t, B115200) == 0);
	CHECK(cfsetospeed(&t, B115200) == 0);
	CHECK(tcsetattr(fd, TCSANOW, &t) == 0);
	return fd;
}

static int do_tx(const char *dev, long bytes)
{
	static unsigned char buf[4096];
	int fd = open_line(dev, 0);
	long sent = 0;

	while (sent < bytes) {
		long n = bytes - sent < (long)sizeof(buf) ? bytes - sent : (long)sizeof(buf);
		for (long i = 0; i < n; i++)
			buf[i] = pattern_next();
		long off = 0;
		while (off < n) {
			ssize_t w = write(fd, buf + off, (size_t)(n - off));
			if (w <= 0) {
				say("serial_io: write failed, errno ", errno, "\n");
				return 1;
			}
			off += w;
		}
		sent += n;
	}
	CHECK(tcdrain(fd) == 0);
	say("serial_io: tx ", sent, " done\n");
	close(fd);
	return 0;
}

static int do_rx(const char *dev, long bytes, long pause)
{
	static unsigned char buf[4096];
	int fd = open_line(dev, 1);
	long got = 0;

	put("serial_io: rx ready\n");
	while (got < bytes) {
		pause_ms(pause);
		ssize_t r = read(fd, buf, sizeof(buf));
		if (r <= 0) {
			say("serial_io: read failed, errno ", errno, "\n");
			return 1;
		}
		for (ssize_t i = 0; i < r; i++) {
			if (buf[i] != pattern_next()) {
				say("serial_io: rx differs at offset ", got + i, "\n");
				return 1;
			}
		}
		got += r;
	}
	say("serial_io: rx ", got, " ok\n");
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 4 && !strcmp(argv[1], "tx"))
		return do_tx(argv[2], atol(argv[3]));
	if (argc >= 5 && !strcmp(argv[1], "rx"))
		return do_rx(argv[2], atol(argv[3]), atol(argv[4]));
	put("usage: serial_io tx DEV BYTES | rx DEV BYTES PAUSE_MS\n");
	return 2;
}
