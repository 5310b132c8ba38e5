/*
 * Direct I/O and the size requests on a block device (argv[1], of argv[2]
 * bytes and 512-byte logical blocks). O_DIRECT transfers must be aligned
 * to the logical block size in buffer address, length and file offset:
 * anything else is -22. An aligned write read back directly gives the same
 * bytes. Prints "blkdev_direct_e2e: ok" when all hold.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#define BLKSSZGET 0x1268
#define BLKGETSIZE 0x1260
#define BLKGETSIZE64 0x80081272

static char area[3 * 4096] __attribute__((aligned(4096)));
static char back[4096] __attribute__((aligned(4096)));

struct dio_case {
	const char *what;
	int write;
	size_t buf_off;
	size_t len;
	off_t pos;
	long want; /* bytes, or a negative error */
};

static const struct dio_case cases[] = {
	{ "aligned write", 1, 0, 4096, 8192, 4096 },
	{ "aligned read", 0, 0, 4096, 8192, 4096 },
	{ "one sector", 0, 512, 512, 8192 + 512, 512 },
	{ "buffer off by one (write)", 1, 1, 4096, 0, -EINVAL },
	{ "buffer off by one (read)", 0, 1, 4096, 0, -EINVAL },
	{ "length not a block", 0, 0, 100, 0, -EINVAL },
	{ "offset not a block", 0, 0, 4096, 1, -EINVAL },
	{ "buffer off by 256", 1, 256, 512, 0, -EINVAL },
};

int main(int argc, char **argv)
{
	CHECK(argc == 3);
	long long size = atoll(argv[2]);
	int fd = open(argv[1], O_RDWR | O_DIRECT);
	CHECK(fd >= 0);

	int ssz = 0;
	unsigned long sectors = 0;
	unsigned long long bytes = 0;
	CHECK_EQ(ioctl(fd, BLKSSZGET, &ssz), 0);
	CHECK_EQ(ssz, 512);
	CHECK_EQ(ioctl(fd, BLKGETSIZE, &sectors), 0);
	CHECK_EQ((long long)sectors, size / 512);
	CHECK_EQ(ioctl(fd, BLKGETSIZE64, &bytes), 0);
	CHECK_EQ((long long)bytes, size);

	for (unsigned i = 0; i < sizeof(area); i++)
		area[i] = (char)(i * 7 + 3);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct dio_case *c = &cases[i];
		long r = c->write ? pwrite(fd, area + c->buf_off, c->len, c->pos)
				  : pread(fd, area + c->buf_off, c->len, c->pos);
		if (r < 0)
			r = -errno;
		if (r != c->want) {
			put("blkdev_direct_e2e: ");
			put(c->what);
			put(" gave the wrong result\n");
			CHECK_EQ(r, c->want);
		}
	}
	/* What the aligned write put at 8192 reads back, directly and through the cache. */
	CHECK_EQ(pread(fd, back, 4096, 8192), 4096);
	CHECK(memcmp(back, area, 4096) == 0);
	close(fd);
	fd = open(argv[1], O_RDONLY);
	CHECK(fd >= 0);
	memset(back, 0, sizeof(back));
	CHECK_EQ(pread(fd, back, 4096, 8192), 4096);
	CHECK(memcmp(back, area, 4096) == 0);
	/* Past the end: nothing to read. */
	CHECK_EQ(pread(fd, back, 4096, size), 0);
	close(fd);
	put("blkdev_direct_e2e: ok\n");
	return 0;
}
