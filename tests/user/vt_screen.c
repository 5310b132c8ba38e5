/*
 * A virtual console seen through its screen-memory devices: escape
 * sequences written to /dev/ttyN are checked against the cells read back
 * from /dev/vcsaN (glyph and attribute per cell, cursor in the header);
 * then the devices' own rules (header bytes, odd positions, writes that
 * move the cursor, poll after an update, a missing console), and the
 * selection and paste of the console control request on the console made
 * foreground for the purpose (the previous one is restored).
 *
 * argv[1]: the console number N (its /dev/ttyN, /dev/vcsN and /dev/vcsaN
 * must exist); argv[2]: the number of a console that is not allocated.
 * Prints "vt_screen: ok".
 */
#include "uprog.h"
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#define R_TCGETS 0x5401
#define R_TCSETS 0x5402
#define R_TCFLSH 0x540B
#define R_TIOCVARNO 0x541C
#define R_VT_GETSTATE 0x5603
#define R_VT_ACTIVATE 0x5606
#define R_VT_WAITACTIVE 0x5607

struct k_termios {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line, c_cc[19];
};

struct vt_stat {
	unsigned short v_active, v_signal, v_state;
};

static int tty, vcsa, vcs;
static unsigned rows, cols;

static long rawioctl(int fd, unsigned long req, void *arg)
{
	long r = syscall(SYS_ioctl, fd, req, arg);
	return r < 0 ? -errno : r;
}

static void out(const char *s)
{
	size_t n = strlen(s);
	CHECK_EQ(write(tty, s, n), (ssize_t)n);
}

static unsigned short cell(unsigned x, unsigned y)
{
	unsigned char b[2];
	CHECK_EQ(pread(vcsa, b, 2, 4 + 2 * (y * cols + x)), 2);
	return (unsigned short)(b[0] | b[1] << 8);
}

/* The glyph bytes of row y, trailing spaces cut. */
static const char *row(unsigned y)
{
	static char buf[512];
	CHECK(cols < sizeof(buf));
	CHECK_EQ(pread(vcs, buf, cols, y * cols), (ssize_t)cols);
	unsigned n = cols;
	while (n && buf[n - 1] == ' ')
		n--;
	buf[n] = 0;
	return buf;
}

static void header(unsigned char h[4])
{
	CHECK_EQ(pread(vcsa, h, 4, 0), 4);
}

struct text_case {
	const char *in;
	unsigned y;
	const char *text;
	unsigned cx, cy;		/* cursor afterwards */
};

static const struct text_case TEXT[] = {
	{"hello", 0, "hello", 5, 0},
	{"\033[5;10HX", 4, "         X", 10, 4},
	{"abcdef\033[1;3H\033[2P", 0, "abef", 2, 0},
	{"abcdef\033[1;3H\033[2@", 0, "ab  cdef", 2, 0},
	{"abcdef\033[1;3H\033[K", 0, "ab", 2, 0},
	{"x\033[2J", 0, "", 1, 0},
	{"r0\r\nr1\r\nr2\r\nr3\033[2;4r\033[4;1H\n", 1, "r2", 0, 3},
	{"\033%@\033(0qx\033(B", 0, "\xc4\xb3", 2, 0},	/* DEC graphics (8-bit mode) */
	{"\xc3\xa9", 0, "\x82", 1, 0},
	{"\xe2\x82" "A", 0, "\xfe" "A", 2, 0},
	{"\xed\xa0\x80", 0, "\xfe", 1, 0},
	{"\033]0;a title\007x", 0, "x", 1, 0},
	{"\033[4;20r\033[?6h\033[2;3Hy", 4, "  y", 3, 4},
};

struct attr_case {
	const char *in;
	unsigned char attr;
};

static const struct attr_case ATTR[] = {
	{"A", 0x07},
	{"\033[1mA", 0x0f},
	{"\033[31;44mA", 0x14},
	{"\033[7mA", 0x70},
	{"\033[38;5;196mA", 0x0c},
	{"\033[38;2;0;0;40mA", 0x01},
	{"\033[48;2;255;0;128mA", 0x57},
	{"\033[1;31m\033[0mA", 0x07},
};

static void screen_table(void)
{
	for (unsigned i = 0; i < sizeof(TEXT) / sizeof(TEXT[0]); i++) {
		out("\033c");
		out(TEXT[i].in);
		const char *got = row(TEXT[i].y);
		unsigned char h[4];
		header(h);
		if (strcmp(got, TEXT[i].text) || h[2] != TEXT[i].cx || h[3] != TEXT[i].cy) {
			say("vt_screen: text case ", (long)i, " differs");
			exit(1);
		}
	}
	for (unsigned i = 0; i < sizeof(ATTR) / sizeof(ATTR[0]); i++) {
		out("\033c");
		out(ATTR[i].in);
		unsigned short c = cell(0, 0);
		if ((c & 0xff) != 'A' || c >> 8 != ATTR[i].attr) {
			say("vt_screen: attribute case ", (long)i, " differs");
			exit(1);
		}
	}
	out("\033c");
}

static void device_rules(const char *missing)
{
	unsigned char h[4], b[8];

	out("\033c\033[5;10Hab");
	/* Three bytes from position 0: rows, columns, cursor column. */
	CHECK_EQ(pread(vcsa, b, 3, 0), 3);
	CHECK_EQ(b[0], rows & 0xff);
	CHECK_EQ(b[1], cols & 0xff);
	CHECK_EQ(b[2], 11);
	/* An odd position starts with the attribute byte. */
	out("\033[H\033[1;31mQ\033[0m");
	CHECK_EQ(pread(vcsa, b, 3, 5), 3);
	CHECK_EQ(b[0], 0x0c);
	CHECK_EQ(b[1], ' ');
	CHECK_EQ(b[2], 0x07);
	/* The text device: one byte per cell. */
	CHECK_EQ(pread(vcs, b, 2, 0), 2);
	CHECK_EQ(b[0], 'Q');
	CHECK_EQ(b[1], ' ');
	/* Past the end: nothing. */
	off_t end = lseek(vcsa, 0, SEEK_END);
	CHECK_EQ(end, (off_t)(4 + 2 * rows * cols));
	CHECK_EQ(pread(vcsa, b, 4, end), 0);
	CHECK_EQ(lseek(vcs, 0, SEEK_END), (off_t)(rows * cols));

	/* Writes: glyphs through vcs keep the attribute; header bytes 2-3 move the cursor. */
	CHECK_EQ(pwrite(vcs, "Z", 1, 0), 1);
	CHECK_EQ(cell(0, 0), 0x0c00 | 'Z');
	CHECK_EQ(pwrite(vcsa, "\x05\x02", 2, 2), 2);
	header(h);
	CHECK_EQ(h[2], 5);
	CHECK_EQ(h[3], 2);
	out("W");
	CHECK_EQ(cell(5, 2) & 0xff, 'W');
	/* A cell written whole, then only an attribute at an odd position. */
	CHECK_EQ(pwrite(vcsa, "M\x1f", 2, 4 + 2 * 1), 2);
	CHECK_EQ(cell(1, 0), 0x1f00 | 'M');
	CHECK_EQ(pwrite(vcsa, "\x2e", 1, 4 + 2 * 1 + 1), 1);
	CHECK_EQ(cell(1, 0), 0x2e00 | 'M');
	/* Beyond the end: refused. */
	CHECK_EQ(pwrite(vcsa, "x", 1, end + 1), -1);
	CHECK_EQ(errno, EINVAL);

	/* Poll: an update since the last read shows as priority data. */
	struct pollfd p = {.fd = vcsa, .events = POLLIN | POLLPRI};
	CHECK_EQ(poll(&p, 1, 0), 1);			/* the first poll: nothing read since */
	CHECK(p.revents & POLLPRI);
	CHECK_EQ(pread(vcsa, b, 1, 0), 1);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents & POLLPRI, 0);
	out("u");
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 1000), 1);
	CHECK(p.revents & POLLPRI);
	CHECK_EQ(pread(vcsa, b, 1, 0), 1);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents & POLLPRI, 0);

	/* A console that does not exist. */
	char path[32];
	snprintf(path, sizeof(path), "/dev/vcsa%s", missing);
	CHECK_EQ(open(path, O_RDONLY), -1);
	CHECK_EQ(errno, ENXIO);
	out("\033c");
}

struct sel_arg {
	unsigned char sub;
	unsigned short xs, ys, xe, ye, mode;
} __attribute__((packed));

static long set_selection(unsigned xs, unsigned ys, unsigned xe, unsigned ye, unsigned mode)
{
	struct sel_arg a = {2, (unsigned short)xs, (unsigned short)ys, (unsigned short)xe, (unsigned short)ye,
			    (unsigned short)mode};
	return rawioctl(tty, R_TIOCVARNO, &a);
}

static long tiocl(unsigned char sub, unsigned char *arg)
{
	arg[0] = sub;
	return rawioctl(tty, R_TIOCVARNO, arg);
}

/* Pastes the selection and reads what arrives as input. */
static const char *paste(void)
{
	static char buf[256];
	unsigned char a[8] = {0};
	CHECK_EQ(tiocl(3, a), 0);
	ssize_t n = read(tty, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n] = 0;
	return buf;
}

static void selection(int n)
{
	struct vt_stat st;
	CHECK_EQ(rawioctl(tty, R_VT_GETSTATE, &st), 0);
	unsigned short before = st.v_active;
	CHECK_EQ(rawioctl(tty, R_VT_ACTIVATE, (void *)(long)n), 0);
	CHECK_EQ(rawioctl(tty, R_VT_WAITACTIVE, (void *)(long)n), 0);

	/* Raw input, so a paste reads back as it was fed. */
	struct k_termios t, saved;
	CHECK_EQ(rawioctl(tty, R_TCGETS, &t), 0);
	saved = t;
	t.c_iflag = 0;
	t.c_lflag = 0;
	t.c_cc[6] = 1;	/* VMIN */
	t.c_cc[5] = 0;	/* VTIME */
	CHECK_EQ(rawioctl(tty, R_TCSETS, &t), 0);
	CHECK_EQ(rawioctl(tty, R_TCFLSH, (void *)0L), 0);

	unsigned char a[40] = {0};
	CHECK_EQ(tiocl(12, a), n - 1);			/* the foreground console */
	CHECK_EQ(tiocl(8, a), -EINVAL);

	out("\033cabc\r\nab   cd\r\n");
	CHECK_EQ(set_selection(1, 1, (unsigned)cols, 1, 2), 0);	/* the whole first line */
	CHECK(!strcmp(paste(), "abc\r"));
	/* The selected cells show inverted. */
	CHECK_EQ(cell(0, 0), 0x7000 | 'a');
	CHECK_EQ(set_selection(4, 2, 4, 2, 1), 0);	/* a word started on a space: the spaces */
	CHECK_EQ(cell(0, 0), 0x0700 | 'a');		/* the old selection is gone */
	CHECK(!strcmp(paste(), "   "));
	CHECK_EQ(set_selection(1, 2, 1, 2, 1), 0);	/* a word */
	CHECK(!strcmp(paste(), "ab"));
	CHECK_EQ(set_selection(1, 2, 7, 2, 0), 0);	/* characters */
	CHECK(!strcmp(paste(), "ab   cd"));
	CHECK_EQ(set_selection(999, 999, 999, 999, 0), 0);	/* limited to the last cell */
	CHECK(!strcmp(paste(), "\r"));
	CHECK_EQ(set_selection(1, 1, 1, 1, 9), -EINVAL);
	CHECK_EQ(set_selection(1, 1, 1, 1, 4), 0);	/* clear */

	/* Mouse reporting: the mode reads back, and a selection with bit 4 reports the button. */
	out("\033[?1000h");
	CHECK_EQ(tiocl(7, a), 0);
	CHECK_EQ(a[0], 2);
	CHECK_EQ(set_selection(3, 4, 3, 4, 16 | 1), 0);
	char rep[16];
	CHECK_EQ(read(tty, rep, sizeof(rep)), 6);
	CHECK(!memcmp(rep, "\033[M!#$", 6));
	out("\033[?1000l");

	CHECK_EQ(tiocl(15, a), 0);			/* not blanked */
	CHECK_EQ(rawioctl(tty, R_TCSETS, &saved), 0);
	CHECK_EQ(rawioctl(tty, R_VT_ACTIVATE, (void *)(long)before), 0);
	CHECK_EQ(rawioctl(tty, R_VT_WAITACTIVE, (void *)(long)before), 0);
	out("\033c");
}

int main(int argc, char **argv)
{
	CHECK(argc > 2);
	int n = atoi(argv[1]);
	char path[32];
	snprintf(path, sizeof(path), "/dev/tty%d", n);
	tty = open(path, O_RDWR | O_NOCTTY);
	CHECK(tty >= 0);
	snprintf(path, sizeof(path), "/dev/vcsa%d", n);
	vcsa = open(path, O_RDWR);
	CHECK(vcsa >= 0);
	snprintf(path, sizeof(path), "/dev/vcs%d", n);
	vcs = open(path, O_RDWR);
	CHECK(vcs >= 0);
	unsigned char h[4];
	header(h);
	rows = h[0];
	cols = h[1];
	CHECK(rows >= 24 && cols >= 80);

	screen_table();
	device_rules(argv[2]);
	selection(n);
	put("vt_screen: ok\n");
	return 0;
}
