/*
 * Asynchronous direct I/O on a block device (argv[1]): a batch of aligned
 * writes and then of reads submitted at once completes with one event each
 * carrying the full length, the reads bring back what the writes put
 * there, and a misaligned request completes with -EINVAL without touching
 * the disk. Prints "blkdev_aio_e2e: ok" when all hold.
 */
#include "uprog.h"
#include "fd_common.h"
#include <fcntl.h>
#include <time.h>

typedef unsigned long aio_context_t;
enum { OP_PREAD = 0, OP_PWRITE = 1 };
#define NR 8
#define LEN 4096

static char wbuf[NR][LEN] __attribute__((aligned(4096)));
static char rbuf[NR][LEN] __attribute__((aligned(4096)));
static char odd[LEN + 512] __attribute__((aligned(4096)));

static long rr(long r) { return r < 0 ? -errno : r; }

static struct iocb make_cb(int op, int fd, void *buf, unsigned long n, long long off, unsigned long long data)
{
	struct iocb cb;
	memset(&cb, 0, sizeof(cb));
	cb.aio_lio_opcode = (unsigned short)op;
	cb.aio_fildes = (unsigned)fd;
	cb.aio_buf = (unsigned long)buf;
	cb.aio_nbytes = n;
	cb.aio_offset = off;
	cb.aio_data = data;
	return cb;
}

/* Submits n requests at once and collects their n events by their data tags. */
static void run_batch(aio_context_t ctx, struct iocb *cbs, int n, long long *res)
{
	struct iocb *v[NR];
	struct io_event ev[NR];
	for (int i = 0; i < n; i++) {
		v[i] = &cbs[i];
		res[i] = 1;	/* no event yet */
	}
	CHECK_EQ(rr(syscall(SYS_io_submit, ctx, (long)n, v)), n);
	int got = 0;
	while (got < n) {
		struct timespec ts = { 20, 0 };
		long k = rr(syscall(SYS_io_getevents, ctx, 1L, (long)NR, ev, &ts));
		CHECK(k > 0);
		for (long j = 0; j < k; j++) {
			CHECK(ev[j].data < (unsigned long long)n);
			CHECK_EQ(res[ev[j].data], 1);	/* one event per request */
			res[ev[j].data] = ev[j].res;
		}
		got += (int)k;
	}
}

int main(int argc, char **argv)
{
	CHECK(argc == 2);
	int fd = open(argv[1], O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	aio_context_t ctx = 0;
	CHECK_EQ(rr(syscall(SYS_io_setup, 16, &ctx)), 0);

	struct iocb cbs[NR];
	long long res[NR];
	for (int i = 0; i < NR; i++) {
		for (int b = 0; b < LEN; b++)
			wbuf[i][b] = (char)(i * 31 + b * 7 + 1);
		/* Scattered over the disk, in no order. */
		cbs[i] = make_cb(OP_PWRITE, fd, wbuf[i], LEN, (long long)((i * 5) % NR) * 65536, (unsigned long long)i);
	}
	run_batch(ctx, cbs, NR, res);
	for (int i = 0; i < NR; i++)
		CHECK_EQ(res[i], LEN);

	for (int i = 0; i < NR; i++)
		cbs[i] = make_cb(OP_PREAD, fd, rbuf[i], LEN, (long long)((i * 5) % NR) * 65536, (unsigned long long)i);
	run_batch(ctx, cbs, NR, res);
	for (int i = 0; i < NR; i++) {
		CHECK_EQ(res[i], LEN);
		CHECK(memcmp(rbuf[i], wbuf[i], LEN) == 0);
	}

	/* Misaligned memory and a misaligned offset: -EINVAL, and the disk keeps what it had. */
	memset(odd, 0x5a, sizeof(odd));
	cbs[0] = make_cb(OP_PWRITE, fd, odd + 1, LEN, 0, 0);
	cbs[1] = make_cb(OP_PWRITE, fd, odd, LEN, 100, 1);
	run_batch(ctx, cbs, 2, res);
	CHECK_EQ(res[0], -EINVAL);
	CHECK_EQ(res[1], -EINVAL);
	cbs[0] = make_cb(OP_PREAD, fd, rbuf[0], LEN, 0, 0);
	run_batch(ctx, cbs, 1, res);
	CHECK_EQ(res[0], LEN);
	CHECK(memcmp(rbuf[0], wbuf[0], LEN) == 0);

	CHECK_EQ(rr(syscall(SYS_io_destroy, ctx)), 0);
	close(fd);
	put("blkdev_aio_e2e: ok\n");
	return 0;
}
