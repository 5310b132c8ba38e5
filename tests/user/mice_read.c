/*
 * Reads the mouse device's nodes as an old PS/2 program would.
 *
 *   mice_read probe DIR     the mixer DIR/mice answers PS/2 commands: the
 *                           IntelliMouse sequence then "get ID" reads FA 03,
 *                           "reset" reads FA AA 00, and with no motion a
 *                           non-blocking read finds nothing (EAGAIN)
 *   mice_read wait DIR N    prints "mice: ready", then reads DIR/mice and
 *                           DIR/mouseN until each has shown motion to the
 *                           right, a left-button press and its release (or
 *                           30 seconds pass); prints per node
 *                           "mice: <node> dx=<sum> dy=<sum> press=<0|1> release=<0|1>"
 *   mice_read button DIR M  prints "mice: button ready", then reads DIR/mice
 *                           until a packet with a button of mask M down and
 *                           a later one with it up came (or 30 seconds pass)
 *
 * Exits 0 when everything expected was seen.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int expect_reply(int fd, const unsigned char *cmd, size_t clen, const unsigned char *want,
			size_t wlen, const char *what)
{
	unsigned char buf[16];
	if (write(fd, cmd, clen) != (ssize_t)clen) {
		printf("mice: %s: write: %s\n", what, strerror(errno));
		return 1;
	}
	ssize_t n = read(fd, buf, sizeof(buf));
	if (n != (ssize_t)wlen || memcmp(buf, want, wlen)) {
		printf("mice: %s: read %zd bytes:", what, n);
		for (ssize_t i = 0; i < n; i++)
			printf(" %02x", buf[i]);
		printf("\n");
		return 1;
	}
	printf("mice: %s ok\n", what);
	return 0;
}

static int probe(const char *dir)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/mice", dir);
	int fd = open(path, O_RDWR | O_NONBLOCK);
	if (fd < 0) {
		printf("mice: open %s: %s\n", path, strerror(errno));
		return 1;
	}

	int bad = 0;
	unsigned char buf[8];
	ssize_t n = read(fd, buf, sizeof(buf));
	if (n >= 0 || errno != EAGAIN) {
		printf("mice: idle read gave %zd (%s)\n", n, n < 0 ? strerror(errno) : "data");
		bad = 1;
	} else {
		printf("mice: idle read EAGAIN\n");
	}

	static const unsigned char imps_id[] = { 0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2 };
	static const unsigned char imps_reply[] = { 0xfa, 0x03 };
	bad |= expect_reply(fd, imps_id, sizeof(imps_id), imps_reply, sizeof(imps_reply),
			    "intellimouse id");
	static const unsigned char reset[] = { 0xff };
	static const unsigned char reset_reply[] = { 0xfa, 0xaa, 0x00 };
	bad |= expect_reply(fd, reset, sizeof(reset), reset_reply, sizeof(reset_reply), "reset");

	/* The node can be polled for writing while it exists. */
	struct pollfd p = { .fd = fd, .events = POLLOUT };
	if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
		printf("mice: poll for writing failed\n");
		bad = 1;
	}
	close(fd);
	return bad;
}

struct seen {
	const char *name;
	int fd;
	int dx, dy, press, release;
};

static int done(const struct seen *s)
{
	return s->dx > 0 && s->press && s->release;
}

static int wait_motion(const char *dir, const char *mouse)
{
	char mice_path[256], mouse_path[256];
	snprintf(mice_path, sizeof(mice_path), "%s/mice", dir);
	snprintf(mouse_path, sizeof(mouse_path), "%s/mouse%s", dir, mouse);

	struct seen s[2] = { { "mice", -1, 0, 0, 0, 0 }, { "mouse", -1, 0, 0, 0, 0 } };
	s[0].fd = open(mice_path, O_RDONLY | O_NONBLOCK);
	s[1].fd = open(mouse_path, O_RDONLY | O_NONBLOCK);
	if (s[0].fd < 0 || s[1].fd < 0) {
		printf("mice: open: %s\n", strerror(errno));
		return 1;
	}
	printf("mice: ready\n");
	fflush(stdout);

	time_t end = time(NULL) + 30;
	while (time(NULL) < end && !(done(&s[0]) && done(&s[1]))) {
		struct pollfd p[2] = { { .fd = s[0].fd, .events = POLLIN }, { .fd = s[1].fd, .events = POLLIN } };
		if (poll(p, 2, 1000) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (!(p[i].revents & POLLIN))
				continue;
			unsigned char pkt[3];
			while (read(s[i].fd, pkt, 3) == 3) {
				if (!(pkt[0] & 0x08))
					continue; /* not aligned on a packet */
				s[i].dx += (signed char)pkt[1];
				s[i].dy += (signed char)pkt[2];
				if (pkt[0] & 0x01)
					s[i].press = 1;
				else if (s[i].press)
					s[i].release = 1;
			}
		}
	}

	int bad = 0;
	for (int i = 0; i < 2; i++) {
		printf("mice: %s dx=%d dy=%d press=%d release=%d\n", s[i].name, s[i].dx, s[i].dy,
		       s[i].press, s[i].release);
		bad |= !done(&s[i]);
		close(s[i].fd);
	}
	return bad;
}

static int wait_button(const char *dir, int mask)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/mice", dir);
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0) {
		printf("mice: open %s: %s\n", path, strerror(errno));
		return 1;
	}
	printf("mice: button ready\n");
	fflush(stdout);

	int press = 0, release = 0;
	time_t end = time(NULL) + 30;
	while (time(NULL) < end && !release) {
		struct pollfd p = { .fd = fd, .events = POLLIN };
		if (poll(&p, 1, 1000) <= 0)
			continue;
		unsigned char pkt[3];
		while (read(fd, pkt, 3) == 3) {
			if (pkt[0] & mask)
				press = 1;
			else if (press)
				release = 1;
		}
	}
	printf("mice: button press=%d release=%d\n", press, release);
	close(fd);
	return !(press && release);
}

int main(int argc, char **argv)
{
	if (argc >= 4 && !strcmp(argv[1], "button"))
		return wait_button(argv[2], (int)strtol(argv[3], NULL, 0));
	if (argc >= 3 && !strcmp(argv[1], "probe"))
		return probe(argv[2]);
	if (argc >= 4 && !strcmp(argv[1], "wait"))
		return wait_motion(argv[2], argv[3]);
	fprintf(stderr, "usage: mice_read probe DIR | wait DIR N\n");
	return 2;
}
