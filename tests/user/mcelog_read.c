/*
 * The machine-check log device as a monitoring program uses it.
 *
 *   mcelog_read read DEV     checks the ioctls (record length 104, log
 *                            length 32), that a 3327-byte read fails with
 *                            EINVAL and that a second O_EXCL open fails with
 *                            EBUSY; then reads the whole log once and prints
 *                            one line per record:
 *                            "mce: record bank=B status=S addr=A misc=M mcgstatus=G cpu=C severity=V"
 *                            and "mce: records N flags F"
 *   mcelog_read spin SECS    prints "mce: spinning" and spins in user mode
 *                            for SECS seconds (a machine check there ends it
 *                            with SIGBUS); exits 0 if it was not stopped
 *
 * Exits 0 when the checks passed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include "../../include/uapi/varno/mce.h"

static int fail(const char *what)
{
	printf("mce: FAIL %s: %s\n", what, strerror(errno));
	return 1;
}

static int read_log(const char *dev)
{
	static struct mce log[MCE_LOG_LEN];
	int fd = open(dev, O_RDONLY);
	int v = 0, bad = 0;

	if (fd < 0)
		return fail("open");
	if (ioctl(fd, MCE_IOC_RECORD_LEN, &v) || v != (int)sizeof(struct mce)) {
		printf("mce: FAIL record length %d\n", v);
		bad = 1;
	}
	if (ioctl(fd, MCE_IOC_LOG_LEN, &v) || v != MCE_LOG_LEN) {
		printf("mce: FAIL log length %d\n", v);
		bad = 1;
	}
	if (ioctl(fd, 0x80044d7f, &v) != -1 || errno != ENOTTY) {
		printf("mce: FAIL unknown ioctl not refused\n");
		bad = 1;
	}
	if (read(fd, log, sizeof(log) - 1) != -1 || errno != EINVAL) {
		printf("mce: FAIL short read not refused\n");
		bad = 1;
	}
	int fd2 = open(dev, O_RDONLY | O_EXCL);
	if (fd2 >= 0 || errno != EBUSY) {
		printf("mce: FAIL exclusive open while open\n");
		bad = 1;
	}
	if (fd2 >= 0)
		close(fd2);

	ssize_t n = read(fd, log, sizeof(log));
	if (n < 0 || n % (ssize_t)sizeof(struct mce)) {
		printf("mce: FAIL read %zd: %s\n", n, strerror(errno));
		close(fd);
		return 1;
	}
	int records = (int)(n / (ssize_t)sizeof(struct mce));
	for (int i = 0; i < records; i++) {
		struct mce *m = &log[i];
		printf("mce: record bank=%u status=%llx addr=%llx misc=%llx mcgstatus=%llx cpu=%u severity=%u"
		       " finished=%u\n",
		       m->bank, m->status, m->addr, m->misc, m->mcgstatus, m->extcpu, m->severity,
		       m->finished);
	}
	if (ioctl(fd, MCE_IOC_GETCLEAR_FLAGS, &v))
		return fail("flags");
	printf("mce: records %d flags %d\n", records, v);
	close(fd);
	return bad;
}

static int spin(int secs)
{
	struct timespec start, now;
	volatile unsigned long x = 0;

	printf("mce: spinning\n");
	fflush(stdout);
	clock_gettime(CLOCK_MONOTONIC, &start);
	do {
		for (int i = 0; i < 100000; i++)
			x++;
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while (now.tv_sec - start.tv_sec < secs);
	printf("mce: spin ended without a signal\n");
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "read"))
		return read_log(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "spin"))
		return spin(atoi(argv[2]));
	fprintf(stderr, "usage: mcelog_read read DEV | spin SECS\n");
	return 2;
}
