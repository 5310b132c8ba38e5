/*
 * An SPI slave's character device from user space (spidev NAME, the node
 * made here from /sys/class/spidev/NAME/dev), on the spi suite's loop-back
 * controller: what it sends comes back, and a receive-only transfer reads
 * its register file (byte i is 3 * i + 1). It takes 8-, 16- and 32-bit
 * words, the clock modes and an active-high select, nothing else. Checks
 * the mode ioctls with their refusals, read and write, messages of one and
 * several transfers, and a table of bad messages. Prints "spidev: passed".
 */
#include "uprog.h"
#include "../../include/uapi/varno/spidev.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int fd;

static long xioctl(unsigned long cmd, void *arg)
{
	long r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

static unsigned long long ptr(const void *p)
{
	return (unsigned long long)(unsigned long)p;
}

static void open_node(const char *name)
{
	struct stat st;
	if (stat("/sys/kernel", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	}
	char path[96], buf[32];
	snprintf(path, sizeof(path), "/sys/class/spidev/%s/dev", name);
	int f = open(path, O_RDONLY);
	CHECK(f >= 0);
	ssize_t n = read(f, buf, sizeof(buf) - 1);
	close(f);
	CHECK(n > 0);
	buf[n] = 0;
	unsigned int major, minor;
	CHECK_EQ(sscanf(buf, "%u:%u", &major, &minor), 2);
	const char *node = "/spidev_node";
	unlink(node);
	CHECK_EQ(mknod(node, S_IFCHR | 0600, makedev(major, minor)), 0);
	fd = open(node, O_RDWR);
	CHECK(fd >= 0);
	unlink(node);
	put("spidev: class device\n");
}

static void modes(void)
{
	unsigned char b = 0xff;
	unsigned int w = 0;
	CHECK_EQ(xioctl(SPI_IOC_RD_MODE, &b), 0);
	CHECK_EQ(b, 0);
	CHECK_EQ(xioctl(SPI_IOC_RD_BITS_PER_WORD, &b), 0);
	CHECK_EQ(b, 8);
	CHECK_EQ(xioctl(SPI_IOC_RD_MAX_SPEED_HZ, &w), 0);
	CHECK_EQ(w, 500000);

	static const struct {
		unsigned long cmd;
		unsigned int val;
		long want;
	} cases[] = {
		{ SPI_IOC_WR_MODE, SPI_MODE_3, 0 },
		{ SPI_IOC_WR_MODE32, SPI_MODE_3 | SPI_LOOP, -EINVAL },   /* the controller cannot */
		{ SPI_IOC_WR_MODE32, 0x10000, -EINVAL },                 /* no such bit */
		{ SPI_IOC_WR_LSB_FIRST, 1, -EINVAL },
		{ SPI_IOC_WR_MODE32, SPI_MODE_3 | SPI_CS_HIGH, 0 },
		{ SPI_IOC_WR_MODE, SPI_MODE_3, 0 },                      /* the byte form sets the whole low byte */
		{ SPI_IOC_WR_BITS_PER_WORD, 12, -EINVAL },
		{ SPI_IOC_WR_BITS_PER_WORD, 33, -EINVAL },
		{ SPI_IOC_WR_BITS_PER_WORD, 16, 0 },
		{ SPI_IOC_WR_BITS_PER_WORD, 8, 0 },
		{ SPI_IOC_WR_MAX_SPEED_HZ, 100000, 0 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned char v8 = (unsigned char)cases[i].val;
		unsigned int v32 = cases[i].val;
		void *arg = SPI_IOC_SIZE(cases[i].cmd) == 1 ? (void *)&v8 : (void *)&v32;
		long r = xioctl(cases[i].cmd, arg);
		if (r != cases[i].want)
			say("case ", i, "");
		CHECK_EQ(r, cases[i].want);
	}
	CHECK_EQ(xioctl(SPI_IOC_RD_MODE32, &w), 0);
	CHECK_EQ(w, SPI_MODE_3);
	CHECK_EQ(xioctl(SPI_IOC_RD_LSB_FIRST, &b), 0);
	CHECK_EQ(b, 0);
	CHECK_EQ(xioctl(SPI_IOC_RD_BITS_PER_WORD, &b), 0);
	CHECK_EQ(b, 8);
	CHECK_EQ(xioctl(SPI_IOC_RD_MAX_SPEED_HZ, &w), 0);
	CHECK_EQ(w, 100000);
	CHECK_EQ(xioctl(SPI_IOC_RD_MODE, (void *)16), -EFAULT);
	CHECK_EQ(xioctl(SPI_IOC_WR_MODE, (void *)16), -EFAULT);
	CHECK_EQ(xioctl(SPI_IOC(SPI_IOC_READ, 9, 1), &b), -ENOTTY);
	CHECK_EQ(xioctl(SPI_IOC(SPI_IOC_READ, 0, 32), &b), -ENOTTY);
	CHECK_EQ(xioctl(0x5401, &b), -ENOTTY);
	put("spidev: modes\n");
}

static void transfers(void)
{
	unsigned char in[64], out[64];
	CHECK_EQ(read(fd, in, 5), 5);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(in[i], 3 * i + 1);
	CHECK_EQ(write(fd, "abcd", 4), 4);
	CHECK_EQ(read(fd, in, SPIDEV_BUFSIZ + 1), -1);
	CHECK_EQ(errno, EMSGSIZE);
	CHECK_EQ(write(fd, in, SPIDEV_BUFSIZ + 1), -1);
	CHECK_EQ(errno, EMSGSIZE);
	CHECK_EQ(read(fd, (void *)16, 4), -1);
	CHECK_EQ(errno, EFAULT);

	for (int i = 0; i < 64; i++)
		out[i] = (unsigned char)(0x80 + i);
	struct spi_ioc_transfer x[3];
	memset(x, 0, sizeof(x));
	memset(in, 0, sizeof(in));
	x[0].tx_buf = ptr(out);
	x[0].rx_buf = ptr(in);
	x[0].len = 16;
	CHECK_EQ(xioctl(SPI_IOC_MESSAGE(1), x), 16);
	CHECK(!memcmp(in, out, 16));

	/* Send only, receive only, both with 16-bit words: each receive lands in its own buffer. */
	unsigned char a[8], c[8];
	memset(a, 0, sizeof(a));
	memset(c, 0, sizeof(c));
	memset(x, 0, sizeof(x));
	x[0].tx_buf = ptr(out);
	x[0].len = 4;
	x[0].cs_change = 1;
	x[1].rx_buf = ptr(a);
	x[1].len = 3;
	x[2].tx_buf = ptr(out + 8);
	x[2].rx_buf = ptr(c);
	x[2].len = 8;
	x[2].bits_per_word = 16;
	x[2].speed_hz = 50000;
	CHECK_EQ(xioctl(SPI_IOC_MESSAGE(3), x), 15);
	CHECK(a[0] == 1 && a[1] == 4 && a[2] == 7 && a[3] == 0);
	CHECK(!memcmp(c, out + 8, 8));
	/* No transfers: nothing to do. */
	CHECK_EQ(xioctl(SPI_IOC_MESSAGE(0), x), 0);
	put("spidev: messages\n");
}

static void bad_messages(void)
{
	static unsigned char big[2 * SPIDEV_BUFSIZ];
	static struct spi_ioc_transfer many[200];
	for (int i = 0; i < 200; i++) {
		many[i].rx_buf = ptr(big);
		many[i].len = 32;
	}
	/* 128 of them fill the receive buffer exactly; one more is past it. */
	CHECK_EQ(xioctl(SPI_IOC_MESSAGE(128), many), 128 * 32);
	CHECK_EQ(xioctl(SPI_IOC_MESSAGE(129), many), -EMSGSIZE);
	CHECK_EQ(xioctl(SPI_IOC_MESSAGE(200), many), -EMSGSIZE);

	struct {
		const char *what;
		unsigned int len, len2;
		int tx, rx; /* 1 a good buffer, 2 a bad address */
		unsigned char bits, nbits;
		long want;
	} cases[] = {
		{ "longer than the buffer", SPIDEV_BUFSIZ + 1, 0, 1, 0, 0, 0, -EMSGSIZE },
		{ "two sends past it", SPIDEV_BUFSIZ, 1, 1, 0, 0, 0, -EMSGSIZE },
		{ "two receives past it", SPIDEV_BUFSIZ - 1, 2, 0, 1, 0, 0, -EMSGSIZE },
		{ "half a 16-bit word", 3, 0, 1, 1, 16, 0, -EINVAL },
		{ "half a 32-bit word", 6, 0, 1, 1, 32, 0, -EINVAL },
		{ "12-bit words", 4, 0, 1, 1, 12, 0, -EINVAL },
		{ "64-bit words", 8, 0, 1, 1, 64, 0, -EINVAL },
		{ "eight lines", 4, 0, 1, 0, 0, 8, -EINVAL },
		{ "quad on a single line", 4, 0, 1, 0, 0, 4, -EINVAL },
		{ "bad send buffer", 4, 0, 2, 0, 0, 0, -EFAULT },
		{ "bad receive buffer", 4, 0, 0, 2, 0, 0, -EFAULT },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct spi_ioc_transfer x[2];
		memset(x, 0, sizeof(x));
		unsigned long long buf = cases[i].tx == 2 || cases[i].rx == 2 ? 16 : ptr(big);
		for (int k = 0; k < 2; k++) {
			x[k].len = k ? cases[i].len2 : cases[i].len;
			x[k].tx_buf = cases[i].tx ? buf : 0;
			x[k].rx_buf = cases[i].rx ? buf : 0;
			x[k].bits_per_word = cases[i].bits;
			x[k].tx_nbits = cases[i].nbits;
		}
		long r = xioctl(cases[i].len2 ? SPI_IOC_MESSAGE(2) : SPI_IOC_MESSAGE(1), x);
		if (r != cases[i].want) {
			put(cases[i].what);
			put("\n");
		}
		CHECK_EQ(r, cases[i].want);
	}
	/* A size that is not whole records, and records at a bad address. */
	CHECK_EQ(xioctl(SPI_IOC(SPI_IOC_WRITE, 0, 33), many), -EINVAL);
	CHECK_EQ(xioctl(SPI_IOC_MESSAGE(1), (void *)16), -EFAULT);
	/* Still working after all that. */
	unsigned char in[4];
	CHECK_EQ(read(fd, in, 4), 4);
	CHECK_EQ(in[3], 10);
	put("spidev: bad messages\n");
}

int main(int argc, char **argv)
{
	CHECK(argc == 2);
	open_node(argv[1]);
	modes();
	transfers();
	bad_messages();
	close(fd);
	put("spidev: passed\n");
	return 0;
}
