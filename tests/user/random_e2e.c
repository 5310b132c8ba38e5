/*
 * getrandom as a program sees it at boot. Before the generator is
 * initialised a non-blocking call fails with EAGAIN (-11); the program then
 * seeds the input pool the way an entropy daemon does (RNDADDENTROPY on the
 * node given as argv[1], with bytes from /dev/urandom and their credit),
 * after which both non-blocking and blocking calls are served. Bad flags
 * are -22. Prints "random_e2e: ok" when all hold.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/ioctl.h>

#define RNDADDENTROPY 0x40085203
#define GRND_NONBLOCK 1

static long grnd(void *buf, size_t count, unsigned int flags)
{
	long r = syscall(SYS_getrandom, buf, count, flags);
	return r < 0 ? -errno : r;
}

int main(int argc, char **argv)
{
	unsigned char a[64], b[64];
	const char *node = argc > 1 ? argv[1] : "/dev/random";

	long r = grnd(a, sizeof(a), GRND_NONBLOCK);
	if (r == -EAGAIN) {
		put("random_e2e: not initialised yet, GRND_NONBLOCK gives -11\n");
		struct {
			int entropy_count, buf_size;
			unsigned char data[64];
		} add = { 512, 64, { 0 } };
		int u = open("/dev/urandom", O_RDONLY);
		CHECK(u >= 0);
		CHECK_EQ(read(u, add.data, 64), 64);
		close(u);
		int fd = open(node, O_WRONLY);
		CHECK(fd >= 0);
		CHECK_EQ(ioctl(fd, RNDADDENTROPY, &add), 0);
		close(fd);
		r = grnd(a, sizeof(a), GRND_NONBLOCK);
	}
	CHECK_EQ(r, 64);
	CHECK_EQ(grnd(b, sizeof(b), 0), 64);
	CHECK(memcmp(a, b, sizeof(a)) != 0);
	CHECK_EQ(grnd(b, sizeof(b), 4), -EINVAL);
	put("random_e2e: ok\n");
	return 0;
}
