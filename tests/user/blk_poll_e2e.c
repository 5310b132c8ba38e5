/*
 * Polled direct reads of a block device (argv[1]): blocks written with
 * O_DIRECT read back with preadv2(RWF_HIPRI), whose submitter polls the
 * driver for the end. argv[2] reads to do. Prints "blk_poll_e2e: ok" when
 * every block came back intact.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>

#define RWF_HIPRI 1

static long hipri_read(int fd, void *buf, size_t len, off_t off)
{
	struct iovec iov = { buf, len };
	long r = syscall(SYS_preadv2, fd, &iov, 1, (long)off, 0L, RWF_HIPRI);

	return r < 0 ? -errno : r;
}

int main(int argc, char **argv)
{
	static unsigned char wbuf[4096] __attribute__((aligned(4096))), rbuf[4096] __attribute__((aligned(4096)));

	if (argc != 3) {
		put("usage: blk_poll_e2e DISK READS\n");
		return 2;
	}
	const int reads = atoi(argv[2]);
	int fd = open(argv[1], O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	for (int i = 0; i < reads; i++) {
		memset(wbuf, i * 7 + 1, sizeof(wbuf));
		wbuf[0] = (unsigned char)i;
		CHECK_EQ(pwrite(fd, wbuf, sizeof(wbuf), (off_t)i * 8192), (long)sizeof(wbuf));
	}
	for (int i = 0; i < reads; i++) {
		memset(rbuf, 0, sizeof(rbuf));
		CHECK_EQ(hipri_read(fd, rbuf, sizeof(rbuf), (off_t)i * 8192), (long)sizeof(rbuf));
		CHECK_EQ(rbuf[0], (unsigned char)i);
		CHECK_EQ(rbuf[4095], (unsigned char)(i * 7 + 1));
	}
	/* A misaligned polled read is refused like any direct one. */
	CHECK_EQ(hipri_read(fd, rbuf + 1, 512, 0), -EINVAL);
	close(fd);
	put("blk_poll_e2e: ok\n");
	return 0;
}
