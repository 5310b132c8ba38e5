/*
 * The kernel log from user space: /dev/kmsg records and their sequence
 * numbers, writes that become records, the lost-records error after the
 * ring wrapped past a reader, seeking, and the syslog call's actions.
 * Prints "kmsg_ring: ok" when all hold.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/klog.h>

static char rec[8192];

static unsigned long long rec_seq(const char *r)
{
	const char *comma = strchr(r, ',');
	return comma ? strtoull(comma + 1, NULL, 10) : 0;
}

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return (int)n;
}

int main(void)
{
	char saved_mode[16] = "";
	int fd = open("/proc/sys/kernel/printk_devkmsg", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, saved_mode, sizeof(saved_mode) - 1) > 0);
	close(fd);
	/* Only the keyword and its newline are accepted. */
	CHECK_EQ(write_text("/proc/sys/kernel/printk_devkmsg", "off"), -1);
	CHECK(write_text("/proc/sys/kernel/printk_devkmsg", "on\n") == 3);

	int r = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(r >= 0);
	ssize_t n = read(r, rec, sizeof(rec));
	CHECK(n > 0);
	rec[n] = 0;
	unsigned long long first = rec_seq(rec);

	/* A record too big for the buffer is refused (and consumed). */
	CHECK_EQ(read(r, rec, 4), -1);
	CHECK_EQ(errno, EINVAL);

	/* Writes become records: "<13>" is facility 1 (user), level 5. */
	int w = open("/dev/kmsg", O_WRONLY);
	CHECK(w >= 0);
	CHECK_EQ(lseek(r, 0, SEEK_END), 0);
	CHECK_EQ(write(w, "<13>kmsg_ring marker\n", 21), 21);
	n = read(r, rec, sizeof(rec));
	CHECK(n > 0);
	rec[n] = 0;
	CHECK(strncmp(rec, "13,", 3) == 0);
	CHECK(strstr(rec, ";kmsg_ring marker\n") != NULL);
	CHECK_EQ(read(r, rec, sizeof(rec)), -1);
	CHECK_EQ(errno, EAGAIN);

	/* One byte more than a message may hold. */
	memset(rec, 'x', 993);
	CHECK_EQ(write(w, rec, 993), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(write(w, rec, 992), 992);

	/* Fill the ring well past a reader parked at the start. */
	CHECK_EQ(lseek(r, 0, SEEK_SET), 0);
	int log_size = klogctl(10, NULL, 0);
	CHECK(log_size > 0);
	char line[256];
	/* Level 7 (debug) keeps the filling off the console. */
	memset(line, 'y', sizeof(line));
	memcpy(line, "<15>kmsg_ring fill ", 19);
	line[200] = '\n';
	for (int i = 0; i < 3 * log_size / 200; i++)
		CHECK_EQ(write(w, line, 201), 201);
	CHECK_EQ(read(r, rec, sizeof(rec)), -1);
	CHECK_EQ(errno, EPIPE);
	/* The next read continues with the oldest record still held. */
	n = read(r, rec, sizeof(rec));
	CHECK(n > 0);
	rec[n] = 0;
	CHECK(rec_seq(rec) > first);
	close(r);
	close(w);

	/* The syslog call: read-all returns the newest records that fit. */
	char *all = malloc(log_size);
	CHECK(all != NULL);
	n = klogctl(3, all, log_size);
	CHECK(n > 0);
	CHECK(all[0] == '<');
	CHECK_EQ(klogctl(8, NULL, 0), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(klogctl(11, NULL, 0), -1);
	CHECK_EQ(errno, EINVAL);

	CHECK(write_text("/proc/sys/kernel/printk_devkmsg", saved_mode) > 0);
	put("kmsg_ring: ok\n");
	return 0;
}
