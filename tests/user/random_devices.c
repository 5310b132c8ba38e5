/*
 * /dev/random and /dev/urandom (nodes made here, major 1, minors 8 and 9):
 * reads, writes that credit nothing, the ioctls with their rights and
 * limits, the blocking pool's limits and poll. Run as root, after the
 * generator was initialised. Prints "random_devices: passed" when all hold.
 */
#include "proc_common.h"
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#define RNDGETENTCNT	0x80045200
#define RNDADDTOENTCNT	0x40045201
#define RNDADDENTROPY	0x40085203
#define RNDZAPENTCNT	0x5204
#define RNDCLEARPOOL	0x5206
#define GRND_NONBLOCK 1
#define GRND_RANDOM 2

static int open_node(const char *path, int minor, int flags)
{
	unlink(path);
	CHECK_EQ(mknod(path, S_IFCHR | 0666, makedev(1, minor)), 0);
	return open(path, flags);
}

static long xioctl(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static int entropy(int fd)
{
	int bits = -1;
	CHECK_EQ(xioctl(fd, RNDGETENTCNT, &bits), 0);
	return bits;
}

static long xread(int fd, void *buf, size_t n)
{
	long r = read(fd, buf, n);
	return r < 0 ? -errno : r;
}

int main(void)
{
	static unsigned char buf[1000], other[1000];
	int ur = open_node("/rnd_urandom", 9, O_RDWR);
	int rd = open_node("/rnd_random", 8, O_RDWR | O_NONBLOCK);
	CHECK(ur >= 0 && rd >= 0);

	/* /dev/urandom: any size, never waits, differs between reads; seeking does nothing. */
	CHECK_EQ(xread(ur, buf, 100), 100);
	CHECK_EQ(xread(ur, other, 100), 100);
	CHECK(memcmp(buf, other, 100) != 0);
	CHECK_EQ(xread(ur, buf, 0), 0);
	CHECK_EQ(lseek(ur, 100, SEEK_SET), 0);
	CHECK_EQ(xread(ur, (void *)8, 16), -EFAULT);
	put("random_devices: urandom reads\n");

	/* Writes are mixed in but credit nothing (an interrupt spill adds at most 2 bits). */
	int before = entropy(ur);
	CHECK_EQ(write(ur, buf, 100), 100);
	CHECK_EQ(write(rd, buf, 100), 100);
	int after = entropy(ur);
	CHECK(after >= before && after <= before + 2);
	put("random_devices: writes credit nothing\n");

	/* ioctls: negative credits and unknown commands are refused. */
	int v = -5;
	CHECK_EQ(xioctl(ur, RNDADDTOENTCNT, &v), -EINVAL);
	CHECK_EQ(xioctl(ur, 0x5205, 0), -EINVAL);
	struct {
		int entropy_count, buf_size;
		unsigned char data[64];
	} add = { -1, 64, { 0 } };
	CHECK_EQ(xioctl(ur, RNDADDENTROPY, &add), -EINVAL);
	CHECK_EQ(xioctl(ur, RNDGETENTCNT, (void *)8), -EFAULT);

	/* Zapped: the blocking pool has nothing, and a non-blocking read says so. */
	CHECK_EQ(xioctl(rd, RNDZAPENTCNT, 0), 0);
	CHECK(entropy(rd) <= 2);
	CHECK_EQ(xread(rd, buf, 16), -EAGAIN);
	CHECK_EQ(syscall(SYS_getrandom, buf, 16, GRND_RANDOM | GRND_NONBLOCK) < 0 ? -errno : 0, -EAGAIN);
	struct pollfd p = { .fd = rd, .events = POLLIN | POLLOUT };
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT);

	/* Credited entropy: the blocking pool serves at most 512 bytes a read. */
	add.entropy_count = 4096;
	for (int i = 0; i < 64; i++)
		add.data[i] = (unsigned char)(i * 37);
	CHECK_EQ(xioctl(rd, RNDADDENTROPY, &add), 0);
	CHECK(entropy(rd) > 2000);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK(p.revents & POLLIN);
	long got = xread(rd, buf, sizeof(buf));
	CHECK(got > 0 && got <= 512);
	v = 0x7fffffff; /* capped, never overflows the estimate */
	CHECK_EQ(xioctl(rd, RNDADDTOENTCNT, &v), 0);
	CHECK(entropy(rd) <= 4096);
	CHECK_EQ(xioctl(rd, RNDCLEARPOOL, 0), 0);
	CHECK(entropy(rd) <= 2);
	put("random_devices: the blocking pool and its ioctls\n");

	/* Another user may count but not credit or clear. */
	pid_t pid = fork();
	if (pid == 0) {
		CHECK_EQ(setuid(1000), 0);
		int w = 10;
		CHECK(entropy(ur) >= 0);
		CHECK_EQ(xioctl(ur, RNDADDTOENTCNT, &w), -EPERM);
		CHECK_EQ(xioctl(ur, RNDADDENTROPY, &add), -EPERM);
		CHECK_EQ(xioctl(ur, RNDZAPENTCNT, 0), -EPERM);
		CHECK_EQ(xioctl(ur, RNDCLEARPOOL, 0), -EPERM);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	put("random_devices: rights of an ordinary user\n");

	close(ur);
	close(rd);
	unlink("/rnd_urandom");
	unlink("/rnd_random");
	put("random_devices: passed\n");
	return 0;
}
