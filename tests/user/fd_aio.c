/*
 * Native asynchronous I/O from a program: contexts and their limits, the
 * completion ring read and consumed straight from the mapping, reads and
 * writes (plain and vectored) on tmpfs files, the errors of every call,
 * eventfd notification, a ring moved by mremap, io_destroy while a reader
 * sleeps and while events are unread, a process that exits with
 * contexts still set up, and (on a machine with two nodes) a ring whose
 * pages move_pages moves to the other node while events sit in it.
 */
#include "uprog.h"
#include "fd_common.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>

#define TOP "/fd_aio"

typedef unsigned long aio_context_t;

struct aio_ring {
	unsigned id, nr, head, tail, magic, compat_features, incompat_features, header_length;
	struct io_event events[];
};

enum { OP_PREAD = 0, OP_PWRITE = 1, OP_FDSYNC = 3, OP_PREADV = 7, OP_PWRITEV = 8 };

static long rr(long r) { return r < 0 ? -errno : r; }

static long io_setup(unsigned nr, aio_context_t *ctx) { return rr(syscall(SYS_io_setup, nr, ctx)); }
static long io_destroy(aio_context_t ctx) { return rr(syscall(SYS_io_destroy, ctx)); }
static long io_submit(aio_context_t ctx, long nr, struct iocb **v) { return rr(syscall(SYS_io_submit, ctx, nr, v)); }
static long io_cancel(aio_context_t ctx, struct iocb *cb, struct io_event *ev)
{
	return rr(syscall(SYS_io_cancel, ctx, cb, ev));
}
static long io_getevents(aio_context_t ctx, long min, long nr, struct io_event *ev, struct timespec *ts)
{
	return rr(syscall(SYS_io_getevents, ctx, min, nr, ev, ts));
}

static aio_context_t setup(unsigned nr)
{
	aio_context_t ctx = 0;
	CHECK_EQ(io_setup(nr, &ctx), 0);
	CHECK(ctx != 0);
	return ctx;
}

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

static long submit1(aio_context_t ctx, struct iocb *cb) { return io_submit(ctx, 1, &cb); }

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* One event; fails the program when none arrives within 10 s. */
static struct io_event get1(aio_context_t ctx)
{
	struct io_event ev;
	struct timespec ts = { 10, 0 };
	CHECK_EQ(io_getevents(ctx, 1, 1, &ev, &ts), 1);
	return ev;
}

static int tmp_file(const char *name, int flags)
{
	int fd = (int)rr(open(name, O_CREAT | flags, 0600));
	CHECK(fd >= 0);
	return fd;
}

/* Ring header, sizing, table slots and the limits of io_setup. */
static void contexts(void)
{
	aio_context_t c1 = setup(1);
	struct aio_ring *ring = (struct aio_ring *)c1;
	CHECK_EQ(ring->magic, 0xa10a10a1);
	CHECK_EQ(ring->header_length, 32);
	CHECK_EQ(ring->compat_features, 1);
	CHECK_EQ(ring->incompat_features, 0);
	CHECK_EQ(ring->head, 0);
	CHECK_EQ(ring->tail, 0);
	/* One page for up to 62 requests: 128 slots less the header's. */
	CHECK_EQ(ring->nr, 127);
	CHECK_EQ(ring->id, 0);

	aio_context_t c2 = setup(126 / 2 + 2); /* needs a second page */
	CHECK_EQ(((struct aio_ring *)c2)->nr, 255);
	CHECK_EQ(((struct aio_ring *)c2)->id, 1);
	CHECK_EQ(io_destroy(c1), 0);
	aio_context_t c3 = setup(1);
	CHECK_EQ(((struct aio_ring *)c3)->id, 0); /* the lowest free slot again */

	/* A fifth context needs a larger table; everyone keeps their slot. */
	aio_context_t more[3];
	for (int i = 0; i < 3; i++) {
		more[i] = setup(1);
		CHECK_EQ(((struct aio_ring *)more[i])->id, (unsigned)(2 + i));
	}
	CHECK_EQ(io_destroy(c2), 0);
	CHECK_EQ(io_destroy(c3), 0);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(io_destroy(more[i]), 0);

	aio_context_t used = 1;
	const struct {
		unsigned nr;
		aio_context_t *ctxp;
		long want;
	} cases[] = {
		{ 1, &used, -EINVAL },        /* the identifier must start as 0 */
		{ 0, NULL, -EINVAL },         /* no events */
		{ 4194305, NULL, -EINVAL },   /* doubled, past the per-context ceiling */
		{ 0x80000001, NULL, -EINVAL }, /* doubled, past 32 bits */
		{ 0x80000000, NULL, -EINVAL },
		{ 4194304, NULL, -EAGAIN },   /* within it, past aio-max-nr */
		{ 65537, NULL, -EAGAIN },     /* just past aio-max-nr (65536) */
		{ 1, (aio_context_t *)8, -EFAULT },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		aio_context_t zero = 0;
		aio_context_t *p = cases[i].ctxp ? cases[i].ctxp : &zero;
		long r = io_setup(cases[i].nr, p);
		if (r != cases[i].want)
			say("  io_setup case ", i, "");
		CHECK_EQ(r, cases[i].want);
		if (p == &zero)
			CHECK_EQ(zero, 0);
	}

	/* aio-max-nr itself still fits, and is then used up. */
	aio_context_t big = setup(65536);
	aio_context_t zero = 0;
	CHECK_EQ(io_setup(1, &zero), -EAGAIN);
	CHECK_EQ(io_destroy(big), 0);
	CHECK_EQ(io_destroy(big), -EINVAL);
	aio_context_t small = setup(1);
	CHECK_EQ(io_destroy(small), 0);

	put("fd_aio: contexts\n");
}

/* Reads and writes of every kind on a tmpfs file, and their events in the ring and from io_getevents. */
static void transfers(void)
{
	int fd = tmp_file(TOP "/rw", O_RDWR);
	aio_context_t ctx = setup(8);
	struct aio_ring *ring = (struct aio_ring *)ctx;

	static char wbuf[8192], rbuf[8192], v1[100], v2[300];
	for (unsigned i = 0; i < sizeof(wbuf); i++)
		wbuf[i] = (char)(i * 7 + 3);

	struct iocb w = make_cb(OP_PWRITE, fd, wbuf, 5000, 100, 11);
	CHECK_EQ(submit1(ctx, &w), 1);
	/* tmpfs completes at once: the event is already in the mapped ring. */
	CHECK_EQ(ring->tail, 1);
	CHECK_EQ(ring->head, 0);
	CHECK_EQ(ring->events[0].data, 11);
	CHECK_EQ(ring->events[0].obj, (unsigned long)&w);
	CHECK_EQ(ring->events[0].res, 5000);
	CHECK_EQ(ring->events[0].res2, 0);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 5100);

	/* A read, a vectored read and a vectored write in one batch. */
	struct iovec rv[2] = { { v1, sizeof(v1) }, { v2, sizeof(v2) } };
	struct iovec wv[2] = { { wbuf, 10 }, { wbuf + 20, 30 } };
	struct iocb r = make_cb(OP_PREAD, fd, rbuf, sizeof(rbuf), 100, 12);
	struct iocb rvec = make_cb(OP_PREADV, fd, rv, 2, 150, 13);
	struct iocb wvec = make_cb(OP_PWRITEV, fd, wv, 2, 6000, 14);
	struct iocb *batch[] = { &r, &rvec, &wvec };
	CHECK_EQ(io_submit(ctx, 3, batch), 3);

	struct io_event ev[8];
	struct timespec ts = { 10, 0 };
	CHECK_EQ(io_getevents(ctx, 4, 8, ev, &ts), 4);
	const struct {
		unsigned long long data;
		struct iocb *cb;
		long long res;
	} want[] = { { 11, &w, 5000 }, { 12, &r, 5000 }, { 13, &rvec, 400 }, { 14, &wvec, 40 } };
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(ev[i].data, want[i].data);
		CHECK_EQ(ev[i].obj, (unsigned long)want[i].cb);
		CHECK_EQ(ev[i].res, want[i].res);
	}
	CHECK_EQ(ring->head, 4);
	CHECK_EQ(ring->tail, 4);
	CHECK(memcmp(rbuf, wbuf, 5000) == 0);
	CHECK(memcmp(v1, wbuf + 50, sizeof(v1)) == 0);
	CHECK(memcmp(v2, wbuf + 150, sizeof(v2)) == 0);
	CHECK_EQ(pread(fd, rbuf, 40, 6000), 40);
	CHECK(memcmp(rbuf, wbuf, 10) == 0 && memcmp(rbuf + 10, wbuf + 20, 30) == 0);

	/* Reading past the end completes with 0 bytes; the key is written with 0. */
	struct iocb eof = make_cb(OP_PREAD, fd, rbuf, 100, 1 << 20, 15);
	eof.aio_key = 77;
	CHECK_EQ(submit1(ctx, &eof), 1);
	CHECK_EQ(eof.aio_key, 0);
	struct io_event e = get1(ctx);
	CHECK_EQ(e.res, 0);
	/* A failure of the transfer itself arrives as the event's result. */
	struct iocb bad_buf = make_cb(OP_PREAD, fd, (void *)8, 100, 0, 16);
	CHECK_EQ(submit1(ctx, &bad_buf), 1);
	e = get1(ctx);
	CHECK_EQ(e.data, 16);
	CHECK_EQ(e.res, -EFAULT);

	/* Nothing there: a zero timeout returns at once; a short one waits it out. */
	struct timespec zero = { 0, 0 };
	CHECK_EQ(io_getevents(ctx, 1, 8, ev, &zero), 0);
	CHECK_EQ(submit1(ctx, &r), 1);
	struct timespec t50 = { 0, 50000000 };
	long t0 = now_ms();
	CHECK_EQ(io_getevents(ctx, 2, 8, ev, &t50), 1);
	CHECK(now_ms() - t0 >= 49);

	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(close(fd), 0);
	put("fd_aio: reads and writes\n");
}

/* Every error of submission and collection. */
static void errors(void)
{
	int fd = tmp_file(TOP "/err", O_RDWR);
	int wfd = (int)rr(open(TOP "/err", O_WRONLY));
	int rfd = (int)rr(open(TOP "/err", O_RDONLY));
	int dfd = (int)rr(open(TOP, O_RDONLY | O_DIRECTORY));
	CHECK(wfd >= 0 && rfd >= 0 && dfd >= 0);
	static char buf[64];
	aio_context_t ctx = setup(8);
	struct aio_ring *ring = (struct aio_ring *)ctx;

	struct iocb base = make_cb(OP_PREAD, fd, buf, sizeof(buf), 0, 1);
	static const struct {
		const char *what;
		int field; /* which field to spoil */
		long long value;
		long want;
	} cases[] = {
		{ "reserved1", 0, 1, -EINVAL },
		{ "reserved2", 1, 1, -EINVAL },
		{ "negative count", 2, -1, -EINVAL },
		{ "fdsync opcode", 3, OP_FDSYNC, -EINVAL },
		{ "opcode 9", 3, 9, -EINVAL },
		{ "closed descriptor", 4, 1000, -EBADF },
		{ "read of a write-only file", 4, -2, -EBADF },
		{ "write of a read-only file", 4, -3, -EBADF },
		{ "directory without read_iter", 4, -4, -EINVAL },
		{ "vector at a bad address", 5, 0, -EFAULT },
		{ "too long a vector", 6, 1025, -EINVAL },
		{ "vector count past 32 bits", 6, 0x100000002LL, -EINVAL },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct iocb cb = base;
		switch (cases[i].field) {
		case 0: cb.aio_reserved1 = (unsigned)cases[i].value; break;
		case 1: cb.aio_reserved2 = (unsigned long long)cases[i].value; break;
		case 2: cb.aio_nbytes = (unsigned long long)cases[i].value; break;
		case 3: cb.aio_lio_opcode = (unsigned short)cases[i].value; break;
		case 4:
			cb.aio_fildes = cases[i].value == -2 ? (unsigned)wfd
				      : cases[i].value == -3 ? (unsigned)rfd
				      : cases[i].value == -4 ? (unsigned)dfd : (unsigned)cases[i].value;
			if (cases[i].value == -3)
				cb.aio_lio_opcode = OP_PWRITE;
			break;
		case 5: cb.aio_lio_opcode = OP_PREADV; cb.aio_buf = 8; cb.aio_nbytes = 2; break;
		case 6: cb.aio_lio_opcode = OP_PREADV; cb.aio_nbytes = (unsigned long long)cases[i].value; break;
		}
		long r = submit1(ctx, &cb);
		if (r != cases[i].want)
			put(cases[i].what), put("\n");
		CHECK_EQ(r, cases[i].want);
	}
	/* None of them left an event behind. */
	CHECK_EQ(ring->tail, 0);

	/* A batch stops at its first bad block and reports how many went in. */
	struct iocb ok1 = base, ok2 = base, bad = base, ok3 = base;
	bad.aio_lio_opcode = OP_FDSYNC;
	struct iocb *batch[] = { &ok1, &ok2, &bad, &ok3 };
	CHECK_EQ(io_submit(ctx, 4, batch), 2);
	struct iocb *bad_ptrs[] = { &ok1, (struct iocb *)8 };
	CHECK_EQ(io_submit(ctx, 2, bad_ptrs), 1);
	CHECK_EQ(io_submit(ctx, 1, bad_ptrs + 1), -EFAULT);
	CHECK_EQ(io_submit(ctx, 1, (struct iocb **)8), -EFAULT);
	CHECK_EQ(io_submit(ctx, 0, batch), 0);
	CHECK_EQ(io_submit(ctx, -1, batch), -EINVAL);
	CHECK_EQ(ring->tail, 3);

	/* Calls on identifiers that name no context. */
	static char not_a_ring[4096] __attribute__((aligned(4096)));
	aio_context_t bogus[] = { 0, 8, (aio_context_t)not_a_ring, ctx + 4096 };
	struct io_event ev[8];
	struct timespec zero = { 0, 0 };
	for (unsigned i = 0; i < sizeof(bogus) / sizeof(bogus[0]); i++) {
		CHECK_EQ(io_submit(bogus[i], 1, batch), -EINVAL);
		CHECK_EQ(io_getevents(bogus[i], 0, 1, ev, &zero), -EINVAL);
		CHECK_EQ(io_cancel(bogus[i], &ok1, ev), -EINVAL);
		CHECK_EQ(io_destroy(bogus[i]), -EINVAL);
	}

	/* io_getevents: counts and user memory. */
	CHECK_EQ(io_getevents(ctx, 2, 1, ev, &zero), -EINVAL);
	CHECK_EQ(io_getevents(ctx, -1, 1, ev, &zero), -EINVAL);
	CHECK_EQ(io_getevents(ctx, 0, 1, ev, (struct timespec *)8), -EFAULT);
	CHECK_EQ(io_getevents(ctx, 1, 1, (struct io_event *)8, &zero), -EFAULT);
	CHECK_EQ(ring->head, 0); /* a failed copy consumes nothing */
	CHECK_EQ(io_getevents(ctx, 3, 8, ev, &zero), 3);

	/* io_cancel: nothing here registers a cancel function; a non-zero key is refused. */
	CHECK_EQ(io_cancel(ctx, &ok1, ev), -EINVAL);
	ok1.aio_key = 1;
	CHECK_EQ(io_cancel(ctx, &ok1, ev), -EINVAL);
	CHECK_EQ(io_cancel(ctx, (struct iocb *)8, ev), -EFAULT);

	/* An eventfd that is not one, or not open. */
	struct iocb efd = base;
	efd.aio_flags = 1;
	efd.aio_resfd = (unsigned)fd;
	CHECK_EQ(submit1(ctx, &efd), -EINVAL);
	efd.aio_resfd = 1000;
	CHECK_EQ(submit1(ctx, &efd), -EBADF);
	/* A control block the kernel cannot write the key of. */
	struct iocb *ro = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ro != MAP_FAILED);
	*ro = base;
	CHECK_EQ(mprotect(ro, 4096, PROT_READ), 0);
	CHECK_EQ(submit1(ctx, ro), -EFAULT);
	CHECK_EQ(munmap(ro, 4096), 0);
	/* A control block whose second half lies in a page that is not mapped. */
	char *two = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(two != MAP_FAILED);
	CHECK_EQ(munmap(two + 4096, 4096), 0);
	struct iocb *split = (struct iocb *)(two + 4096 - sizeof(struct iocb) / 2);
	memcpy(split, &base, sizeof(struct iocb) / 2);
	CHECK_EQ(submit1(ctx, split), -EFAULT);
	CHECK_EQ(munmap(two, 4096), 0);
	CHECK_EQ(ring->tail, 3);

	CHECK_EQ(io_destroy(ctx), 0);
	close(fd), close(wfd), close(rfd), close(dfd);
	put("fd_aio: errors\n");
}

/* Free slots: the ring refuses requests once full and takes more once events are consumed. */
static void ring_limits(void)
{
	int fd = tmp_file(TOP "/lim", O_RDWR);
	static char buf[16];
	aio_context_t ctx = setup(32);
	struct aio_ring *ring = (struct aio_ring *)ctx;
	CHECK_EQ(ring->nr, 127);

	static struct iocb cbs[128];
	for (int i = 0; i < 128; i++)
		cbs[i] = make_cb(OP_PWRITE, fd, buf, sizeof(buf), 0, (unsigned long long)i);
	long n = 0;
	for (; n < 128; n++) {
		long r = submit1(ctx, &cbs[n]);
		if (r == -EAGAIN)
			break;
		CHECK_EQ(r, 1);
	}
	/* At least what was asked for, never an overrun of the unconsumed events. */
	CHECK(n >= 32);
	CHECK(n <= 126);
	CHECK_EQ(ring->tail, n);

	/* Consuming by moving head in the mapping makes room again. */
	ring->head = ring->tail;
	for (int i = 0; i < 8; i++) {
		struct iocb *p = &cbs[i];
		CHECK_EQ(io_submit(ctx, 1, &p), 1);
	}
	CHECK_EQ(ring->tail, (unsigned)(n + 8) % ring->nr);

	/* io_getevents consumes too; then the ring takes a full load again. */
	struct io_event ev[16];
	struct timespec zero = { 0, 0 };
	CHECK_EQ(io_getevents(ctx, 8, 16, ev, &zero), 8);
	CHECK_EQ(ev[7].data, 7);
	long m = 0;
	for (; m < 128; m++) {
		struct iocb *p = &cbs[m];
		long r = io_submit(ctx, 1, &p);
		if (r == -EAGAIN)
			break;
		CHECK_EQ(r, 1);
	}
	CHECK(m >= 32);
	/* The ring wraps: every event is still read back in order. */
	long got = 0;
	while (got < m) {
		long r = io_getevents(ctx, 0, 16, ev, &zero);
		CHECK(r > 0);
		for (long i = 0; i < r; i++)
			CHECK_EQ(ev[i].data, got + i);
		got += r;
	}
	CHECK_EQ(io_getevents(ctx, 0, 16, ev, &zero), 0);
	/* A head the program wrote out of range is taken modulo the ring size. */
	ring->head += 3 * ring->nr;
	CHECK_EQ(submit1(ctx, &cbs[0]), 1);
	CHECK_EQ(io_getevents(ctx, 1, 1, ev, &zero), 1);

	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(close(fd), 0);
	put("fd_aio: ring limits\n");
}

/* Completion notification through an eventfd: one count per request. */
static void eventfd_delivery(void)
{
	int fd = tmp_file(TOP "/ev", O_RDWR);
	int efd = eventfd(0, EFD_NONBLOCK);
	CHECK(efd >= 0);
	static char buf[32];
	aio_context_t ctx = setup(8);

	struct iocb cbs[3];
	struct iocb *ptrs[3];
	for (int i = 0; i < 3; i++) {
		cbs[i] = make_cb(OP_PWRITE, fd, buf, sizeof(buf), 32 * i, (unsigned long long)i);
		cbs[i].aio_flags = 1;
		cbs[i].aio_resfd = (unsigned)efd;
		ptrs[i] = &cbs[i];
	}
	CHECK_EQ(io_submit(ctx, 3, ptrs), 3);
	unsigned long long count = 0;
	CHECK_EQ(read(efd, &count, sizeof(count)), 8);
	CHECK_EQ(count, 3);
	/* Without the flag, the eventfd is not touched. */
	cbs[0].aio_flags = 0;
	CHECK_EQ(submit1(ctx, &cbs[0]), 1);
	CHECK_EQ(rr(read(efd, &count, sizeof(count))), -EAGAIN);
	struct io_event ev[8];
	struct timespec zero = { 0, 0 };
	CHECK_EQ(io_getevents(ctx, 4, 8, ev, &zero), 4);

	/* The eventfd may be closed while its requests are in flight: they hold their own reference. */
	cbs[1].aio_flags = 1;
	CHECK_EQ(submit1(ctx, &cbs[1]), 1);
	CHECK_EQ(close(efd), 0);
	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(close(fd), 0);
	put("fd_aio: eventfd\n");
}

/* mremap moves the ring and with it the identifier. */
static void moved_ring(void)
{
	aio_context_t ctx = setup(1);
	size_t len = (((struct aio_ring *)ctx)->nr + 1) * 32;
	char *target = mmap(0, 2 * len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(target != MAP_FAILED);
	void *moved = mremap((void *)ctx, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, target + len);
	CHECK(moved == target + len);
	aio_context_t nctx = (aio_context_t)moved;
	CHECK_EQ(((struct aio_ring *)nctx)->magic, 0xa10a10a1);

	struct io_event ev;
	struct timespec zero = { 0, 0 };
	CHECK_EQ(io_getevents(ctx, 0, 1, &ev, &zero), -EINVAL);
	CHECK_EQ(io_getevents(nctx, 0, 1, &ev, &zero), 0);
	int fd = tmp_file(TOP "/mv", O_RDWR);
	static char buf[8];
	struct iocb cb = make_cb(OP_PWRITE, fd, buf, sizeof(buf), 0, 5);
	CHECK_EQ(submit1(nctx, &cb), 1);
	CHECK_EQ(((struct aio_ring *)nctx)->tail, 1);
	/* The ring cannot grow. */
	CHECK(mremap(moved, len, 2 * len, 0) == MAP_FAILED);
	CHECK_EQ(io_destroy(ctx), -EINVAL);
	CHECK_EQ(io_destroy(nctx), 0);
	/* io_destroy unmapped it. */
	CHECK_EQ(probe((volatile char *)moved, 0), SIGSEGV);
	CHECK_EQ(munmap(target, len), 0);
	CHECK_EQ(close(fd), 0);
	put("fd_aio: moved ring\n");
}

static long move_pages(unsigned long n, void **pages, const int *nodes, int *status)
{
	return rr(syscall(SYS_move_pages, 0, n, pages, nodes, status, 2 /* MPOL_MF_MOVE */));
}

/* Checks that the ring holds the events of writes first..first+n-1 (cookie = index, 8 bytes each). */
static void check_ring_events(aio_context_t ctx, unsigned first, unsigned n)
{
	struct aio_ring *ring = (struct aio_ring *)ctx;
	for (unsigned i = 0; i < n; i++) {
		struct io_event *ev = &ring->events[(first + i) % ring->nr];
		CHECK_EQ(ev->data, (unsigned long long)(first + i));
		CHECK_EQ(ev->res, 8);
	}
}

/*
 * The ring's pages moved to the other node while events sit in them: the
 * program still reads those events, later completions arrive in the moved
 * pages (read from the mapping, then consumed by io_getevents). On one node
 * there is nowhere to move them to.
 */
static void migrated_ring(void)
{
	aio_context_t ctx = setup(200);
	struct aio_ring *ring = (struct aio_ring *)ctx;
	/* 400 requests or more (more with many processors): at least 4 pages, room for 300 events. */
	unsigned npages = (ring->nr + 1) * 32 / 4096;
	CHECK(npages >= 4 && npages <= 8);
	if (npages > 8)
		npages = 8;
	void *pages[8];
	int nodes[8], status[8];
	/*
	 * The ring's mapping fills in on demand, and touching its first page
	 * maps the others by fault-around only up to the end of that page's
	 * page table: a ring across a 2 MiB line would show pages not there.
	 * Touch each page before asking where it lies.
	 */
	for (unsigned i = 0; i < npages; i++) {
		pages[i] = (char *)ctx + 4096 * i;
		(void)*(volatile char *)pages[i];
	}
	CHECK_EQ(move_pages(npages, pages, NULL, status), 0);
	/* Each page to the node it is not on (the pages may lie on different nodes). */
	int want[8];
	for (unsigned i = 0; i < npages; i++) {
		CHECK(status[i] == 0 || status[i] == 1);
		want[i] = nodes[i] = !status[i];
	}

	int fd = tmp_file(TOP "/mig", O_RDWR);
	static char buf[8];
	struct iocb cbs[300];
	struct iocb *ptrs[300];
	for (unsigned i = 0; i < 300; i++) {
		cbs[i] = make_cb(OP_PWRITE, fd, buf, sizeof(buf), 8 * i, i);
		ptrs[i] = &cbs[i];
	}
	/* Events 0..129 fill page 0 and start page 1. */
	CHECK_EQ(io_submit(ctx, 130, ptrs), 130);
	CHECK_EQ(ring->tail, 130);

	long moved = move_pages(npages, pages, nodes, status);
	if (moved != -ENODEV) { /* -ENODEV: no node 1 */
		CHECK_EQ(moved, 0);
		for (unsigned i = 0; i < npages; i++)
			CHECK_EQ(status[i], want[i]);
		CHECK_EQ(move_pages(npages, pages, NULL, status), 0);
		for (unsigned i = 0; i < npages; i++)
			CHECK_EQ(status[i], want[i]);
		put("fd_aio: ring pages moved to the other node\n");
	}
	CHECK_EQ(ring->magic, 0xa10a10a1);
	CHECK_EQ(ring->tail, 130);
	check_ring_events(ctx, 0, 130);
	ring->head = 130; /* consumed from the mapping */

	/* Events 130..299 go to pages 1 and 2 of the moved ring. */
	CHECK_EQ(io_submit(ctx, 170, ptrs + 130), 170);
	CHECK_EQ(ring->tail, 300);
	check_ring_events(ctx, 130, 170);
	static struct io_event evs[170];
	struct timespec zero = { 0, 0 };
	CHECK_EQ(io_getevents(ctx, 170, 170, evs, &zero), 170);
	for (unsigned i = 0; i < 170; i++)
		CHECK_EQ(evs[i].data, 130ULL + i);
	CHECK_EQ(ring->head, 300);
	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(close(fd), 0);
	put("fd_aio: migrated ring\n");
}

static aio_context_t waiter_ctx;
static struct timespec *waiter_timeout;
static volatile long waiter_result = 1;

static void *waiter(void *arg)
{
	(void)arg;
	struct io_event ev;
	waiter_result = io_getevents(waiter_ctx, 1, 1, &ev, waiter_timeout);
	return NULL;
}

/* io_destroy wakes a sleeping reader, and gives the events back with unread events left. */
static void destroy(void)
{
	waiter_ctx = setup(4);
	pthread_t th;
	CHECK_EQ(pthread_create(&th, NULL, waiter, NULL), 0);
	/* Give the reader time to sleep; the result is the same if it has not yet. */
	struct timespec pause = { 0, 50000000 };
	nanosleep(&pause, NULL);
	CHECK_EQ(io_destroy(waiter_ctx), 0);
	CHECK_EQ(pthread_join(th, NULL), 0);
	CHECK_EQ(waiter_result, -EINVAL);

	/*
	 * Limits of no usual form: one whose nanoseconds carry it past the
	 * range waits without end, like a huge one; a negative one has passed.
	 */
	static const struct {
		struct timespec ts;
		long after_pause; /* the reader's result 50 ms on: 1 while it still waits */
	} limits[] = {
		{ { 1, 0x7fffffffffffffffL }, 1 },
		{ { -1, 0 }, 0 },
		{ { 0, -1 }, 0 },
		{ { 5, -6000000000L }, 0 },
	};
	for (unsigned i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
		struct timespec ts = limits[i].ts;
		waiter_timeout = &ts;
		waiter_result = 1;
		waiter_ctx = setup(4);
		CHECK_EQ(pthread_create(&th, NULL, waiter, NULL), 0);
		nanosleep(&pause, NULL);
		CHECK_EQ(waiter_result, limits[i].after_pause);
		CHECK_EQ(io_destroy(waiter_ctx), 0);
		CHECK_EQ(pthread_join(th, NULL), 0);
		CHECK_EQ(waiter_result, limits[i].after_pause ? -EINVAL : 0);
	}
	waiter_timeout = NULL;

	/* Events never read: io_destroy still succeeds and the slots count free again. */
	int fd = tmp_file(TOP "/d", O_RDWR);
	static char buf[8];
	for (int round = 0; round < 3; round++) {
		aio_context_t ctx = setup(30000);
		struct iocb cbs[16];
		struct iocb *ptrs[16];
		for (int i = 0; i < 16; i++) {
			cbs[i] = make_cb(OP_PWRITE, fd, buf, sizeof(buf), 8 * i, (unsigned long long)i);
			ptrs[i] = &cbs[i];
		}
		CHECK_EQ(io_submit(ctx, 16, ptrs), 16);
		CHECK_EQ(io_destroy(ctx), 0);
		CHECK_EQ(io_destroy(ctx), -EINVAL);
	}
	CHECK_EQ(close(fd), 0);

	/*
	 * A process that exits with contexts in use. It does not inherit its
	 * parent's context: the copied ring names nothing in its own table,
	 * whose first slot its first context takes.
	 */
	aio_context_t parent = setup(4);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int cfd = (int)rr(open(TOP "/d", O_RDWR));
		struct iocb cb = make_cb(OP_PWRITE, cfd, buf, sizeof(buf), 0, 1);
		struct io_event ev;
		struct timespec zero = { 0, 0 };
		if (cfd < 0 || submit1(parent, &cb) != -EINVAL || io_getevents(parent, 0, 1, &ev, &zero) != -EINVAL ||
		    io_destroy(parent) != -EINVAL)
			_exit(4);
		aio_context_t c1 = 0, c2 = 0;
		if (io_setup(4, &c1) || io_setup(30000, &c2) || ((struct aio_ring *)c1)->id != 0)
			_exit(2);
		if (submit1(c1, &cb) != 1 || submit1(c2, &cb) != 1)
			_exit(3);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(((struct aio_ring *)parent)->tail, 0);
	CHECK_EQ(io_destroy(parent), 0);
	/* What the child held counts free again. */
	aio_context_t big = setup(30000);
	CHECK_EQ(io_destroy(big), 0);
	put("fd_aio: destroy and exit\n");
}

int main(void)
{
	catch_faults();
	CHECK_EQ(mkdir(TOP, 0755), 0);
	contexts();
	transfers();
	errors();
	ring_limits();
	eventfd_delivery();
	moved_ring();
	migrated_ring();
	destroy();
	static const char *const files[] = { "/rw", "/err", "/lim", "/ev", "/mv", "/mig", "/d" };
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[64] = TOP;
		strcat(path, files[i]);
		CHECK_EQ(unlink(path), 0);
	}
	CHECK_EQ(rmdir(TOP), 0);
	put("fd_aio: passed\n");
	return 0;
}
