/*
 * Direct I/O and the size requests on a block device (argv[1], of argv[2]
 * bytes and argv[3] (512 when not given) bytes a logical block). O_DIRECT
 * transfers must be aligned to the logical block size in buffer address,
 * length and file offset: anything else is -22. An aligned write read back directly gives the same
 * bytes. Prints "blkdev_direct_e2e: ok" when all hold.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#define BLKSSZGET 0x1268
#define BLKGETSIZE 0x1260
#define BLKGETSIZE64 0x80081272

static char area[4 * 4096] __attribute__((aligned(4096)));
static char back[4096] __attribute__((aligned(4096)));

/* Offsets and lengths in units of B (one logical block) plus bytes. */
struct dio_case {
	const char *what;
	int write;
	long buf_blocks, buf_bytes;
	long len_blocks, len_bytes;
	long pos_blocks, pos_bytes;
	int ok; /* 1: the whole length moves; 0: -EINVAL */
};

static const struct dio_case cases[] = {
	{ "aligned write", 1, 0, 0, 0, 4096, 0, 8192, 1 },
	{ "aligned read", 0, 0, 0, 0, 4096, 0, 8192, 1 },
	{ "one block", 0, 1, 0, 1, 0, 1, 8192, 1 },
	{ "buffer off by one (write)", 1, 0, 1, 0, 4096, 0, 0, 0 },
	{ "buffer off by one (read)", 0, 0, 1, 0, 4096, 0, 0, 0 },
	{ "length of half a block", 0, 0, 0, 0, -1, 0, 0, 0 },
	{ "length of a block and a half", 1, 0, 0, 1, -1, 0, 0, 0 },
	{ "offset not a block", 0, 0, 0, 0, 4096, 0, 1, 0 },
	{ "offset of half a block", 1, 0, 0, 0, 4096, 0, -1, 0 },
	{ "buffer off by half a block", 1, 0, -1, 0, 4096, 0, 0, 0 },
};

/* n blocks plus b bytes, where b == -1 means half a block. */
static long units(long n, long b, long bs)
{
	return n * bs + (b == -1 ? bs / 2 : b);
}

int main(int argc, char **argv)
{
	CHECK(argc == 3 || argc == 4);
	long long size = atoll(argv[2]);
	long bs = argc == 4 ? atol(argv[3]) : 512;
	int fd = open(argv[1], O_RDWR | O_DIRECT);
	CHECK(fd >= 0);

	int ssz = 0;
	unsigned long sectors = 0;
	unsigned long long bytes = 0;
	CHECK_EQ(ioctl(fd, BLKSSZGET, &ssz), 0);
	CHECK_EQ(ssz, bs);
	CHECK_EQ(ioctl(fd, BLKGETSIZE, &sectors), 0);
	CHECK_EQ((long long)sectors, size / 512);
	CHECK_EQ(ioctl(fd, BLKGETSIZE64, &bytes), 0);
	CHECK_EQ((long long)bytes, size);

	for (unsigned i = 0; i < sizeof(area); i++)
		area[i] = (char)(i * 7 + 3);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct dio_case *c = &cases[i];
		char *buf = area + units(c->buf_blocks, c->buf_bytes, bs);
		size_t len = (size_t)units(c->len_blocks, c->len_bytes, bs);
		off_t pos = units(c->pos_blocks, c->pos_bytes, bs);
		long want = c->ok ? (long)len : -EINVAL;
		long r = c->write ? pwrite(fd, buf, len, pos) : pread(fd, buf, len, pos);
		if (r < 0)
			r = -errno;
		if (r != want) {
			put("blkdev_direct_e2e: ");
			put(c->what);
			put(" gave the wrong result\n");
			CHECK_EQ(r, want);
		}
	}
	/*
	 * With blocks smaller than a page, a page-long read from the middle of
	 * what was written over two pages gets the bytes of both.
	 */
	if (bs < 4096) {
		CHECK_EQ(pwrite(fd, area, 8192, 16384), 8192);
		CHECK_EQ(pread(fd, back, 4096, 16384 + bs), 4096);
		CHECK(memcmp(back, area + bs, 4096) == 0);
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
