/*
 * The latency and throughput classes' character devices from user space
 * (nodes made here from /sys/class/misc/<name>/dev): defaults read back in
 * binary, four-byte binary writes against hexadecimal text, requests that
 * live as long as their file, the minimum, maximum and sum of several
 * openers, refused text, and the debugfs listing of the requests.
 * Prints "pm_qos_dev: passed".
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static void read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, size - 1);
	CHECK(n >= 0);
	buf[n] = 0;
	close(fd);
}

/* Makes /<name> for the class device and returns its path. */
static const char *node_of(const char *name)
{
	static char paths[4][64];
	static int used;
	char sys[96], dev[32];
	unsigned int maj, min;

	snprintf(sys, sizeof(sys), "/sys/class/misc/%s/dev", name);
	read_file(sys, dev, sizeof(dev));
	CHECK_EQ(sscanf(dev, "%u:%u", &maj, &min), 2);
	char *path = paths[used++];
	snprintf(path, 64, "/%s", name);
	unlink(path);
	CHECK_EQ(mknod(path, S_IFCHR | 0600, makedev(maj, min)), 0);
	return path;
}

/* The class's aggregate as another opener reads it (its own request is the default). */
static long target(const char *node)
{
	int fd = open(node, O_RDWR);
	int32_t v = 0;
	CHECK(fd >= 0);
	CHECK_EQ(read(fd, &v, 4), 4);
	/* The value is read through the file position: a second read is at its end. */
	CHECK_EQ(read(fd, &v, 4), 0);
	close(fd);
	return v;
}

static int request(const char *node, const void *data, size_t len)
{
	int fd = open(node, O_RDWR);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, data, len), (long)len);
	return fd;
}

static long write_err(int fd, const char *text)
{
	return write(fd, text, strlen(text)) < 0 ? -errno : 0;
}

int main(void)
{
	struct stat st;
	if (stat("/sys/kernel", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	}
	const char *lat = node_of("cpu_dma_latency");
	const char *tput = node_of("network_throughput");
	const char *bw = node_of("memory_bandwidth");
	const char *netlat = node_of("network_latency");

	CHECK_EQ(target(lat), 2000000000);
	CHECK_EQ(target(netlat), 2000000000);
	CHECK_EQ(target(tput), 0);
	CHECK_EQ(target(bw), 0);
	put("pm_qos_dev: defaults\n");

	/* Four bytes are a binary value, anything else hexadecimal text. */
	int32_t hundred = 100;
	int a = request(lat, &hundred, 4);
	CHECK_EQ(target(lat), 100);
	int b = request(lat, "14", 2);
	CHECK_EQ(target(lat), 20);
	close(b);
	CHECK_EQ(target(lat), 100);
	b = request(lat, "1234", 4);
	CHECK_EQ(target(lat), 100); /* 0x34333231, not 0x1234 */
	CHECK_EQ(write(b, "1234\n", 5), 5);
	CHECK_EQ(target(lat), 0x1234 < 100 ? 0x1234 : 100);
	CHECK_EQ(write(b, "0x32\n", 5), 5);
	CHECK_EQ(target(lat), 50);
	CHECK_EQ(write_err(b, "-1\n"), 0);
	CHECK_EQ(target(lat), 100);
	CHECK_EQ(write_err(b, "ffffffff\n"), -ERANGE);
	CHECK_EQ(write_err(b, "zz\n"), -EINVAL);
	CHECK_EQ(target(lat), 100);
	close(b);
	close(a);
	CHECK_EQ(target(lat), 2000000000);
	put("pm_qos_dev: binary and text requests\n");

	/* Maximum and sum. */
	int t1 = request(tput, "a\n", 2), t2 = request(tput, "1e\n", 3);
	CHECK_EQ(target(tput), 30);
	close(t2);
	CHECK_EQ(target(tput), 10);
	close(t1);
	int m1 = request(bw, "a\n", 2), m2 = request(bw, "14\n", 3);
	CHECK_EQ(target(bw), 30);

	/* The debugfs listing: one line per request, then the summary. */
	if (stat("/sys/kernel/debug/pm_qos", &st) != 0)
		CHECK_EQ(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
	char text[512];
	read_file("/sys/kernel/debug/pm_qos/memory_bandwidth", text, sizeof(text));
	CHECK(strcmp(text, "1: 10: Active\n2: 20: Active\nType=Sum, Value=30, Requests: active=2 / total=2\n") == 0);
	close(m1);
	close(m2);
	read_file("/sys/kernel/debug/pm_qos/memory_bandwidth", text, sizeof(text));
	CHECK(strcmp(text, "Empty!\n") == 0);
	a = request(lat, "-1\n", 3);
	read_file("/sys/kernel/debug/pm_qos/cpu_dma_latency", text, sizeof(text));
	CHECK(strcmp(text, "1: 2000000000: Default\nType=Minimum, Value=2000000000, Requests: active=0 / total=1\n") ==
	      0);
	close(a);
	put("pm_qos_dev: aggregates and the listing\n");
	put("pm_qos_dev: passed\n");
	return 0;
}
