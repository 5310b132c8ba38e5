/*
 * The watchdog from user space. "wdt_feed feed <dev> <seconds>": starts the
 * watchdog with a 2-second timeout, pings it every half second (by write
 * and by the keep-alive ioctl) for the given time, closes it with the magic
 * character and then stays alive for three timeouts: "wdt_feed: survived"
 * shows the machine was not reset. "wdt_feed starve <dev>": starts it,
 * pings once and stops feeding: "wdt_feed: starving" and, if the machine is
 * still running after three timeouts, "wdt_feed: survived".
 * Also checks the interface on the way: the identity, a second open -16,
 * the status keep-alive bit read once, timeouts out of range -22.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include "../../include/uapi/varno/watchdog.h"

static int failed;

#define CHECK(cond)                                                             \
	do {                                                                    \
		if (!(cond)) {                                                  \
			printf("wdt_feed: FAIL line %d: %s (errno %d)\n",       \
			       __LINE__, #cond, errno);                          \
			failed = 1;                                             \
		}                                                               \
	} while (0)

static void half_second(void)
{
	struct timespec ts = { 0, 500000000 };
	nanosleep(&ts, NULL);
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	int starve = !strcmp(argv[1], "starve");
	int seconds = argc > 3 ? atoi(argv[3]) : 0;

	int fd = open(argv[2], O_WRONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;

	struct watchdog_info info;
	CHECK(ioctl(fd, WDIOC_GETSUPPORT, &info) == 0);
	printf("wdt_feed: identity %s options 0x%x\n", (char *)info.identity, info.options);
	CHECK(open(argv[2], O_WRONLY) < 0 && errno == EBUSY);

	int t = 4294968;
	CHECK(ioctl(fd, WDIOC_SETTIMEOUT, &t) < 0 && errno == EINVAL);
	t = 2;
	CHECK(ioctl(fd, WDIOC_SETTIMEOUT, &t) == 0 && t == 2);
	int got = 0;
	CHECK(ioctl(fd, WDIOC_GETTIMEOUT, &got) == 0 && got == 2);

	/* The keep-alive bit shows once after a ping. */
	CHECK(ioctl(fd, WDIOC_KEEPALIVE, 0) == 0);
	unsigned int st1 = 0, st2 = 0;
	CHECK(ioctl(fd, WDIOC_GETSTATUS, &st1) == 0 && (st1 & WDIOF_KEEPALIVEPING));
	CHECK(ioctl(fd, WDIOC_GETSTATUS, &st2) == 0 && !(st2 & WDIOF_KEEPALIVEPING));

	if (starve) {
		CHECK(write(fd, "x", 1) == 1);
		printf("wdt_feed: starving\n");
		fflush(stdout);
		for (int i = 0; i < 12; i++)
			half_second();
		printf("wdt_feed: survived\n");
		return 1;
	}

	for (int i = 0; i < seconds * 2; i++) {
		if (i & 1)
			CHECK(ioctl(fd, WDIOC_KEEPALIVE, 0) == 0);
		else
			CHECK(write(fd, "k", 1) == 1);
		half_second();
	}
	/* Magic close: a V in the last write stops the watchdog. */
	CHECK(write(fd, "xV", 2) == 2);
	CHECK(close(fd) == 0);
	printf("wdt_feed: fed for %d s and closed\n", seconds);
	fflush(stdout);
	for (int i = 0; i < 12; i++)
		half_second();
	printf("wdt_feed: survived%s\n", failed ? " (with failures)" : "");
	return failed;
}
