/*
 * The 32-bit forms of the socket, locking, select, poll, asynchronous-I/O,
 * directory, time and open calls, made with "int $0x80" from a 64-bit
 * program (compat32.h) on records below 4 GiB: the record conversions,
 * -EOVERFLOW where a value does not fit, and the errors of each call.
 */
#include "compat32.h"
#include "fd_common.h"
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>

#define TOP "/fd_compat"

/* 32-bit call numbers. */
enum {
	NR32_open = 5, NR32_utime = 30, NR32_fcntl = 55, NR32_old_select = 82, NR32_old_readdir = 89,
	NR32_getdents = 141, NR32_select = 142, NR32_getdents64 = 220, NR32_fcntl64 = 221,
	NR32_io_setup = 245, NR32_io_destroy = 246, NR32_io_getevents = 247, NR32_io_submit = 248,
	NR32_io_cancel = 249, NR32_utimes = 271, NR32_openat = 295, NR32_pselect6 = 308, NR32_ppoll = 309,
	NR32_utimensat = 320, NR32_statfs = 99, NR32_stat = 106, NR32_fstat = 108, NR32_statfs64 = 268,
};

/* The 64-byte stat record of 32-bit programs. */
struct stat32 {
	unsigned short st_dev, __pad1;
	unsigned st_ino;
	unsigned short st_mode, st_nlink, st_uid, st_gid, st_rdev, __pad2;
	unsigned st_size, st_blksize, st_blocks, atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec, unused4,
		unused5;
};

struct flock32 {
	short l_type, l_whence;
	int l_start, l_len, l_pid;
};
struct __attribute__((packed)) flock64_32 {
	short l_type, l_whence;
	long long l_start, l_len;
	int l_pid;
};
struct timeval32 {
	int tv_sec, tv_usec;
};
struct timespec32 {
	int tv_sec, tv_nsec;
};

static long rr(long r) { return r < 0 ? -errno : r; }

static unsigned lo(const void *p)
{
	CHECK((uintptr_t)p < 0x100000000UL);
	return (unsigned)(uintptr_t)p;
}

/* A 32-bit call made on a stack below 4 GiB, for the calls that build native records under the caller's stack. */
static long sys32_low_stack(long nr, long a, long b, long c, long d, long e)
{
	static char *stack;
	if (!stack)
		stack = low32_alloc(65536);
	long ret;
	char *top = stack + 65536 - 64;
	__asm__ volatile("mov %%rsp, %%r12\n\t"
			 "mov %[top], %%rsp\n\t"
			 "int $0x80\n\t"
			 "mov %%r12, %%rsp"
			 : "=a"(ret)
			 : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), [top] "r"(top)
			 : "memory", "r12", "r8", "r9", "r10", "r11", "cc");
	return (long)(int)ret;
}

/* ---- fcntl ---- */

/* A child that holds one lock on fd until told to go; its pipe ends. */
static pid_t hold_lock(int fd, long long start, long long len, int *go_fd)
{
	int ready[2], go[2];
	CHECK_EQ(pipe(ready), 0);
	CHECK_EQ(pipe(go), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
		char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
		if (write(ready[1], &c, 1) != 1)
			_exit(2);
		if (read(go[0], &c, 1) < 0)
			_exit(3);
		_exit(0);
	}
	char c = 0;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_EQ(c, 'y');
	close(ready[0]), close(ready[1]), close(go[0]);
	*go_fd = go[1];
	return pid;
}

static void release_lock(pid_t pid, int go_fd)
{
	CHECK_EQ(write(go_fd, "x", 1), 1);
	close(go_fd);
	CHECK_EQ(wait_status(pid), 0);
}

static void locks(void)
{
	int fd = (int)rr(open(TOP "/locks", O_CREAT | O_RDWR, 0600));
	CHECK(fd >= 0);
	struct flock32 *f32 = low32_alloc(4096);
	struct flock64_32 *f64 = (struct flock64_32 *)(f32 + 4);
	const long long GiB = 1LL << 30;

	/* The get-lock answers of the 16-byte record, by where the other process's lock lies. */
	static const struct {
		long long start, len;
		long want;
		int start32, len32;
	} cases[] = {
		{ 3 * GiB, 10, -EOVERFLOW, 0, 0 },      /* starts beyond 2 GiB */
		{ 1 * GiB, 3 * GiB, 0, 1 << 30, 0x7fffffff }, /* too long: cut */
		{ 100, 0, 0, 100, 0 },                  /* to the end of the file */
		{ 100, 50, 0, 100, 50 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int go;
		pid_t pid = hold_lock(fd, cases[i].start, cases[i].len, &go);
		memset(f32, 0, sizeof(*f32));
		f32->l_type = F_RDLCK;
		f32->l_len = 0;
		long r = SYS32_3(NR32_fcntl64, fd, F_GETLK, lo(f32));
		if (r != cases[i].want)
			say("  get-lock case ", i, "");
		CHECK_EQ(r, cases[i].want);
		if (r == 0) {
			CHECK_EQ(f32->l_type, F_WRLCK);
			CHECK_EQ(f32->l_start, cases[i].start32);
			CHECK_EQ(f32->l_len, cases[i].len32);
			CHECK_EQ(f32->l_pid, pid);
		}
		/* The 24-byte record carries the whole range. */
		memset(f64, 0, sizeof(*f64));
		f64->l_type = F_RDLCK;
		CHECK_EQ(SYS32_3(NR32_fcntl64, fd, 12 /* F_GETLK64 */, lo(f64)), 0);
		CHECK_EQ(f64->l_start, cases[i].start);
		CHECK_EQ(f64->l_len, cases[i].len);
		/* Both 32-bit fcntl numbers reach the same entry point. */
		f64->l_type = F_RDLCK;
		CHECK_EQ(SYS32_3(NR32_fcntl, fd, 12, lo(f64)), 0);
		CHECK_EQ(f64->l_start, cases[i].start);
		release_lock(pid, go);
	}

	/* Setting through the 24-byte record (command 13) locks what native command 6 would. */
	memset(f64, 0, sizeof(*f64));
	f64->l_type = F_WRLCK;
	f64->l_start = 5 * GiB;
	f64->l_len = 7;
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, 13, lo(f64)), 0);
	pid_t pid = fork();
	if (pid == 0) {
		struct flock fl = { .l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };
		if (fcntl(fd, F_GETLK, &fl) || fl.l_type != F_WRLCK || fl.l_start != 5 * GiB || fl.l_len != 7 ||
		    fl.l_pid != getppid())
			_exit(4);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	/* The 16-byte record sets too, with a sign-extended start. */
	memset(f32, 0, sizeof(*f32));
	f32->l_type = F_UNLCK;
	f32->l_len = 0;
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, F_SETLK, lo(f32)), 0);
	f32->l_type = F_WRLCK;
	f32->l_start = -1;
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, F_SETLK, lo(f32)), -EINVAL);

	/* Open-file-description locks through the 24-byte record. */
	memset(f64, 0, sizeof(*f64));
	f64->l_type = F_WRLCK;
	f64->l_start = 10;
	f64->l_len = 10;
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, 37 /* F_OFD_SETLK */, lo(f64)), 0);
	int fd2 = (int)rr(open(TOP "/locks", O_RDWR));
	memset(f64, 0, sizeof(*f64));
	f64->l_type = F_WRLCK;
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd2, 36 /* F_OFD_GETLK */, lo(f64)), 0);
	CHECK_EQ(f64->l_type, F_WRLCK);
	CHECK_EQ(f64->l_start, 10);
	CHECK_EQ(f64->l_len, 10);
	CHECK_EQ(f64->l_pid, -1);
	close(fd2);

	/* Faults, and a command without a record. */
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, F_GETLK, 8), -EFAULT);
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, 13, 8), -EFAULT);
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, F_SETFD, FD_CLOEXEC), 0);
	CHECK_EQ(SYS32_3(NR32_fcntl64, fd, F_GETFD, 0), FD_CLOEXEC);
	CHECK_EQ(SYS32_3(NR32_fcntl64, 1000, F_GETFD, 0), -EBADF);
	CHECK_EQ(close(fd), 0);
	put("fd_compat: fcntl64 locks\n");
}

/* ---- select, pselect6, ppoll ---- */

static volatile int handler_ran, handler_saw_blocked;

static void on_usr1(int sig)
{
	(void)sig;
	sigset_t now;
	sigprocmask(SIG_BLOCK, NULL, &now);
	/* SIGUSR1 itself is blocked while its handler runs; SIGUSR2 tells which mask is in force. */
	handler_saw_blocked = sigismember(&now, SIGUSR2);
	handler_ran = 1;
}

static long ms_since(const struct timespec *t0)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

static void selects(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	/* Descriptor 32 is the second 32-bit word of a set. */
	CHECK_EQ(dup2(p[0], 32), 32);
	CHECK_EQ(write(p[1], "x", 1), 1);

	unsigned *in = low32_alloc(4096);
	unsigned *out = in + 4, *sel = in + 12;
	struct timeval32 *tv = (struct timeval32 *)(in + 20);

	/* n = 33: two words each; fd 32 readable, fd p[1] writable; the NULL set stays NULL. */
	in[0] = 0, in[1] = 1; /* fd 32 */
	out[0] = 1u << p[1], out[1] = 0;
	tv->tv_sec = 5, tv->tv_usec = 0;
	CHECK_EQ(SYS32_5(NR32_select, 33, lo(in), lo(out), 0, lo(tv)), 2);
	CHECK_EQ(in[0], 0);
	CHECK_EQ(in[1], 1);
	CHECK_EQ(out[0], 1u << p[1]);
	CHECK(tv->tv_sec <= 5 && (tv->tv_sec > 0 || tv->tv_usec > 0));
	/* n = 32 does not see descriptor 32. */
	in[0] = 0, in[1] = 1;
	tv->tv_sec = 0, tv->tv_usec = 0;
	CHECK_EQ(SYS32_5(NR32_select, 32, lo(in), 0, 0, lo(tv)), 0);
	CHECK_EQ(in[1], 1); /* the second word is not written either */

	/* Excess microseconds carry into seconds: 0 s 1100000 us waits 1.1 s, and 0 is left. */
	in[0] = 1u << p[1], in[1] = 0; /* the write end never becomes readable */
	tv->tv_sec = 0, tv->tv_usec = 1100000;
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	CHECK_EQ(SYS32_5(NR32_select, 33, lo(in), 0, 0, lo(tv)), 0);
	CHECK(ms_since(&t0) >= 1090);
	CHECK_EQ(tv->tv_sec, 0);
	CHECK_EQ(tv->tv_usec, 0);
	CHECK_EQ(in[0], 0);

	/* Errors. */
	tv->tv_sec = 0, tv->tv_usec = -1;
	CHECK_EQ(SYS32_5(NR32_select, 33, lo(in), 0, 0, lo(tv)), -EINVAL);
	CHECK_EQ(SYS32_5(NR32_select, -1, lo(in), 0, 0, 0), -EINVAL);
	CHECK_EQ(SYS32_5(NR32_select, 33, 8, 0, 0, 0), -EFAULT);
	CHECK_EQ(SYS32_5(NR32_select, 33, lo(in), 0, 0, 8), -EFAULT);
	in[0] = 1u << 30, in[1] = 0;
	tv->tv_sec = 0, tv->tv_usec = 0;
	CHECK_EQ(SYS32_5(NR32_select, 33, lo(in), 0, 0, lo(tv)), -EBADF);

	/* The old select takes its five values from one block. */
	in[0] = 0, in[1] = 1;
	tv->tv_sec = 1, tv->tv_usec = 0;
	sel[0] = 33, sel[1] = lo(in), sel[2] = 0, sel[3] = 0, sel[4] = lo(tv);
	CHECK_EQ(SYS32_1(NR32_old_select, lo(sel)), 1);
	CHECK_EQ(in[1], 1);
	CHECK_EQ(SYS32_1(NR32_old_select, 8), -EFAULT);

	/* pselect6: a mask of 8 bytes, nothing else. */
	struct timespec32 *ts = (struct timespec32 *)(in + 24);
	unsigned *mask = in + 28, *sig = in + 30;
	mask[0] = mask[1] = 0;
	sig[0] = lo(mask), sig[1] = 8;
	in[0] = 0, in[1] = 1;
	ts->tv_sec = 1, ts->tv_nsec = 0;
	CHECK_EQ(SYS32_5(NR32_pselect6, 33, lo(in), 0, 0, lo(ts)) , 1); /* no sixth argument */
	in[0] = 0, in[1] = 1;
	CHECK_EQ(sys32(NR32_pselect6, 33, lo(in), 0, 0, lo(ts), lo(sig)), 1);
	sig[1] = 16;
	CHECK_EQ(sys32(NR32_pselect6, 33, lo(in), 0, 0, lo(ts), lo(sig)), -EINVAL);
	CHECK_EQ(sys32(NR32_pselect6, 33, lo(in), 0, 0, lo(ts), 8), -EFAULT);
	ts->tv_nsec = 1000000000;
	sig[1] = 8;
	CHECK_EQ(sys32(NR32_pselect6, 33, lo(in), 0, 0, lo(ts), lo(sig)), -EINVAL);

	/* A signal pending but blocked is let in by the call's mask; the handler runs under that mask. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_EQ(sigaction(SIGUSR1, &sa, NULL), 0);
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigaddset(&block, SIGUSR2);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
	CHECK_EQ(kill(getpid(), SIGUSR1), 0);
	in[0] = 1u << p[1], in[1] = 0;
	ts->tv_sec = 5, ts->tv_nsec = 0;
	mask[0] = mask[1] = 0;
	handler_ran = 0, handler_saw_blocked = 1;
	CHECK_EQ(sys32(NR32_pselect6, 33, lo(in), 0, 0, lo(ts), lo(sig)), -EINTR);
	CHECK_EQ(handler_ran, 1);
	CHECK_EQ(handler_saw_blocked, 0);
	sigset_t now;
	CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &now), 0);
	CHECK(sigismember(&now, SIGUSR1) && sigismember(&now, SIGUSR2));
	/*
	 * The same when the time left cannot be written back (a read-only
	 * record, or the sticky-timeouts personality) and the call reports
	 * -EINTR: the handler still runs under the call's mask.
	 */
	struct timespec32 *ro_ts = low32_alloc(4096);
	ro_ts->tv_sec = 5, ro_ts->tv_nsec = 0;
	CHECK_EQ(mprotect(ro_ts, 4096, PROT_READ), 0);
	const int pers = personality(0xffffffff);
	CHECK(pers >= 0);
	static const struct {
		int read_only, personality;
	} unwritable[] = { { 1, 0 }, { 0, STICKY_TIMEOUTS } };
	for (unsigned i = 0; i < sizeof(unwritable) / sizeof(unwritable[0]); i++) {
		CHECK_EQ(kill(getpid(), SIGUSR1), 0);
		in[0] = 1u << p[1], in[1] = 0;
		ts->tv_sec = 5, ts->tv_nsec = 0;
		handler_ran = 0, handler_saw_blocked = 1;
		CHECK(personality((unsigned long)(pers | unwritable[i].personality)) >= 0);
		long r = sys32(NR32_pselect6, 33, lo(in), 0, 0, unwritable[i].read_only ? lo(ro_ts) : lo(ts), lo(sig));
		CHECK(personality((unsigned long)pers) >= 0);
		if (handler_ran != 1)
			say("  unwritable time case ", i, "");
		CHECK_EQ(r, -EINTR);
		CHECK_EQ(handler_ran, 1);
		CHECK_EQ(handler_saw_blocked, 0);
		CHECK_EQ(ts->tv_sec, 5);
		CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &now), 0);
		CHECK(sigismember(&now, SIGUSR1) && sigismember(&now, SIGUSR2));
	}
	munmap(ro_ts, 4096);

	/* ppoll: the same records as the native call, the 32-bit timeout and mask. */
	struct pollfd *pfd = (struct pollfd *)(in + 64);
	pfd[0].fd = 32, pfd[0].events = POLLIN, pfd[0].revents = 0;
	pfd[1].fd = p[1], pfd[1].events = POLLIN, pfd[1].revents = 0;
	ts->tv_sec = 2, ts->tv_nsec = 0;
	CHECK_EQ(SYS32_5(NR32_ppoll, lo(pfd), 2, lo(ts), lo(mask), 8), 1);
	CHECK_EQ(pfd[0].revents, POLLIN);
	CHECK_EQ(pfd[1].revents, 0);
	CHECK(ts->tv_sec <= 2 && (ts->tv_sec > 0 || ts->tv_nsec > 0));
	CHECK_EQ(SYS32_5(NR32_ppoll, lo(pfd), 2, lo(ts), lo(mask), 4), -EINVAL);
	CHECK_EQ(SYS32_5(NR32_ppoll, lo(pfd), 2, 8, 0, 8), -EFAULT);
	/* Interrupted: the handler runs under the call's mask, and the old mask is back afterwards. */
	CHECK_EQ(kill(getpid(), SIGUSR1), 0);
	pfd[0].fd = p[1];
	ts->tv_sec = 5, ts->tv_nsec = 0;
	handler_ran = 0, handler_saw_blocked = 1;
	CHECK_EQ(SYS32_5(NR32_ppoll, lo(pfd), 1, lo(ts), lo(mask), 8), -EINTR);
	CHECK_EQ(handler_ran, 1);
	CHECK_EQ(handler_saw_blocked, 0);
	CHECK_EQ(sigprocmask(SIG_SETMASK, &old, &now), 0);
	CHECK(sigismember(&now, SIGUSR1) && sigismember(&now, SIGUSR2));

	close(32), close(p[0]), close(p[1]);
	put("fd_compat: select and poll\n");
}

/* ---- asynchronous I/O ---- */

static void aio(void)
{
	unsigned *ctx32 = low32_alloc(4096);

	/* io_setup: the identifier must start as 0; the low half of the ring's address comes back. */
	ctx32[0] = 5;
	CHECK_EQ(SYS32_2(NR32_io_setup, 1, lo(ctx32)), -EINVAL);
	ctx32[0] = 0;
	CHECK_EQ(SYS32_2(NR32_io_setup, 0, lo(ctx32)), -EINVAL);
	CHECK_EQ(SYS32_2(NR32_io_setup, 1, 8), -EFAULT);
	CHECK_EQ(SYS32_2(NR32_io_setup, 1, lo(ctx32)), 0);
	CHECK(ctx32[0] != 0 && (ctx32[0] & 4095) == 0);
	/* This program's rings lie above 4 GiB: find it by the high half of a neighbouring mapping. */
	void *near = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(near != MAP_FAILED);
	unsigned long full = ((unsigned long)near & ~0xffffffffUL) | ctx32[0];
	CHECK_EQ(*(unsigned *)(full + 16), 0xa10a10a1);
	CHECK_EQ(SYS32_1(NR32_io_destroy, 0x1000), -EINVAL);
	CHECK_EQ(syscall(SYS_io_destroy, full), 0);
	munmap(near, 4096);

	/* A ring moved below 4 GiB serves the 32-bit calls. */
	unsigned long ctx = 0;
	CHECK_EQ(syscall(SYS_io_setup, 600, &ctx), 0);
	unsigned nr = *(unsigned *)(ctx + 4);
	size_t len = ((nr + 1) * 32 + 4095) & ~4095UL;
	char *low = low32_alloc(len);
	CHECK(mremap((void *)ctx, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, low) == low);
	unsigned id = lo(low);

	int fd = (int)rr(open(TOP "/aio", O_CREAT | O_RDWR, 0600));
	CHECK(fd >= 0);
	char *buf = low32_alloc(4096);
	struct iocb *cbs = low32_alloc(600 * sizeof(struct iocb));
	unsigned *ptrs = low32_alloc(600 * sizeof(unsigned));
	for (int i = 0; i < 600; i++) {
		memset(&cbs[i], 0, sizeof(cbs[i]));
		cbs[i].aio_lio_opcode = 1; /* write */
		cbs[i].aio_fildes = (unsigned)fd;
		cbs[i].aio_buf = lo(buf);
		cbs[i].aio_nbytes = 4;
		cbs[i].aio_offset = 4 * i;
		cbs[i].aio_data = (unsigned long long)i;
		ptrs[i] = lo(&cbs[i]);
	}
	/* At most one page of native pointers per call. */
	CHECK_EQ(sys32_low_stack(NR32_io_submit, id, 600, lo(ptrs), 0, 0), 512);
	CHECK_EQ(sys32_low_stack(NR32_io_submit, id, -1, lo(ptrs), 0, 0), -EINVAL);
	CHECK_EQ(sys32_low_stack(NR32_io_submit, id + 4096, 1, lo(ptrs), 0, 0), -EINVAL);

	struct io_event *ev = low32_alloc(600 * sizeof(struct io_event));
	struct timespec32 *ts = low32_alloc(4096);
	ts->tv_sec = 5, ts->tv_nsec = 0;
	CHECK_EQ(sys32_low_stack(NR32_io_getevents, id, 512, 600, lo(ev), lo(ts)), 512);
	for (int i = 0; i < 512; i++) {
		CHECK_EQ(ev[i].data, i);
		CHECK_EQ(ev[i].obj, lo(&cbs[i]));
		CHECK_EQ(ev[i].res, 4);
	}
	ts->tv_sec = 0;
	CHECK_EQ(sys32_low_stack(NR32_io_getevents, id, 0, 1, lo(ev), lo(ts)), 0);
	CHECK_EQ(sys32_low_stack(NR32_io_getevents, id, 2, 1, lo(ev), lo(ts)), -EINVAL);
	CHECK_EQ(sys32_low_stack(NR32_io_getevents, id, 0, 1, lo(ev), 8), -EFAULT);

	/* Vectored requests read 32-bit vectors: (base, length) pairs of 4 bytes each. */
	memcpy(buf, "abcdefgh", 8);
	unsigned *vec = (unsigned *)(buf + 64);
	vec[0] = lo(buf), vec[1] = 3, vec[2] = lo(buf + 5), vec[3] = 3;
	struct iocb *v = &cbs[599];
	memset(v, 0, sizeof(*v));
	v->aio_lio_opcode = 8; /* vectored write */
	v->aio_fildes = (unsigned)fd;
	v->aio_buf = lo(vec);
	v->aio_nbytes = 2;
	v->aio_offset = 10000;
	ptrs[0] = lo(v);
	CHECK_EQ(sys32_low_stack(NR32_io_submit, id, 1, lo(ptrs), 0, 0), 1);
	ts->tv_sec = 5;
	CHECK_EQ(sys32_low_stack(NR32_io_getevents, id, 1, 1, lo(ev), lo(ts)), 1);
	CHECK_EQ(ev[0].res, 6);
	char back[8];
	CHECK_EQ(pread(fd, back, 6, 10000), 6);
	CHECK(memcmp(back, "abcfgh", 6) == 0);
	/* io_cancel and io_destroy take the same records. */
	CHECK_EQ(SYS32_3(NR32_io_cancel, id, lo(v), lo(ev)), -EINVAL);
	CHECK_EQ(SYS32_1(NR32_io_destroy, id), 0);
	CHECK_EQ(SYS32_1(NR32_io_destroy, id), -EINVAL);
	CHECK_EQ(close(fd), 0);
	put("fd_compat: asynchronous I/O\n");
}

/* ---- directories, times, open ---- */

struct dirent32 {
	unsigned d_ino, d_off;
	unsigned short d_reclen;
	char d_name[];
};

static void dirs_times_open(void)
{
	CHECK_EQ(mkdir(TOP "/d", 0755), 0);
	static const char *const names[] = { TOP "/d/f1", TOP "/d/f2", TOP "/d/f3" };
	for (int i = 0; i < 3; i++)
		CHECK_EQ(close((int)rr(open(names[i], O_CREAT | O_WRONLY, 0600))), 0);

	/* getdents: room for three of the five entries (".", "..", f1..f3, 16 bytes each). */
	int dfd = (int)rr(open(TOP "/d", O_RDONLY | O_DIRECTORY));
	CHECK(dfd >= 0);
	char *db = low32_alloc(4096);
	CHECK_EQ(SYS32_3(NR32_getdents, dfd, lo(db), 48), 48);
	int seen = 0;
	for (int off = 0; off < 48; seen++) {
		struct dirent32 *d = (struct dirent32 *)(db + off);
		CHECK_EQ(d->d_reclen, 16);
		CHECK(d->d_ino != 0);
		CHECK(d->d_off != 0);
		unsigned char type = (unsigned char)db[off + d->d_reclen - 1];
		CHECK(type == DT_DIR || type == DT_REG);
		off += d->d_reclen;
	}
	CHECK_EQ(seen, 3);
	CHECK_EQ(SYS32_3(NR32_getdents, dfd, lo(db), 4096), 32);
	CHECK_EQ(SYS32_3(NR32_getdents, dfd, lo(db), 4096), 0);
	/* Too small for one entry, a bad buffer, a closed descriptor. */
	CHECK_EQ(lseek(dfd, 0, SEEK_SET), 0);
	CHECK_EQ(SYS32_3(NR32_getdents, dfd, lo(db), 15), -EINVAL);
	CHECK_EQ(SYS32_3(NR32_getdents, dfd, 8, 100), -EFAULT);
	CHECK_EQ(SYS32_3(NR32_getdents, 1000, lo(db), 100), -EBADF);

	/* getdents64 gives the 64-bit records; old_readdir one entry per call. */
	CHECK_EQ(lseek(dfd, 0, SEEK_SET), 0);
	long n64 = SYS32_3(NR32_getdents64, dfd, lo(db), 4096);
	CHECK_EQ(n64, 5 * 24);
	CHECK_EQ(lseek(dfd, 0, SEEK_SET), 0);
	for (int i = 0; i < 5; i++) {
		CHECK_EQ(SYS32_3(NR32_old_readdir, dfd, lo(db), 1), 1);
		CHECK_EQ(*(unsigned short *)(db + 8), strlen(db + 10));
	}
	CHECK_EQ(SYS32_3(NR32_old_readdir, dfd, lo(db), 1), 0);
	CHECK_EQ(SYS32_3(NR32_old_readdir, 1000, lo(db), 1), -EBADF);
	close(dfd);

	/* Times. */
	char *path = low32_alloc(4096);
	strcpy(path, names[0]);
	int *t = (int *)(path + 1024);
	t[0] = 1000, t[1] = 2000;
	CHECK_EQ(SYS32_2(NR32_utime, lo(path), lo(t)), 0);
	struct stat st;
	CHECK_EQ(stat(names[0], &st), 0);
	CHECK_EQ(st.st_atime, 1000);
	CHECK_EQ(st.st_mtime, 2000);
	t[0] = 3000, t[1] = 7, t[2] = 4000, t[3] = 999999;
	CHECK_EQ(SYS32_2(NR32_utimes, lo(path), lo(t)), 0);
	CHECK_EQ(stat(names[0], &st), 0);
	CHECK_EQ(st.st_mtim.tv_sec, 4000);
	CHECK_EQ(st.st_mtim.tv_nsec, 999999000);
	CHECK_EQ(st.st_atim.tv_nsec, 7000);
	t[3] = 1000000;
	CHECK_EQ(SYS32_2(NR32_utimes, lo(path), lo(t)), -EINVAL);
	CHECK_EQ(SYS32_2(NR32_utime, lo(path), 8), -EFAULT);
	t[0] = 5000, t[1] = 5, t[2] = 6000, t[3] = (1 << 30) - 2; /* keep the modification time */
	CHECK_EQ(SYS32_4(NR32_utimensat, AT_FDCWD, lo(path), lo(t), 0), 0);
	CHECK_EQ(stat(names[0], &st), 0);
	CHECK_EQ(st.st_atim.tv_sec, 5000);
	CHECK_EQ(st.st_atim.tv_nsec, 5);
	CHECK_EQ(st.st_mtime, 4000);
	/* Both omitted: done without looking at the name, which need not exist. */
	strcpy(path, TOP "/no/such/file");
	t[1] = t[3] = (1 << 30) - 2;
	CHECK_EQ(SYS32_4(NR32_utimensat, AT_FDCWD, lo(path), lo(t), 0), 0);
	t[1] = 0;
	CHECK_EQ(SYS32_4(NR32_utimensat, AT_FDCWD, lo(path), lo(t), 0), -ENOENT);

	/* open: no large-file flag is added for a 32-bit caller (a native open always has it). */
	strcpy(path, TOP "/big");
	int big = (int)rr(open(path, O_CREAT | O_RDWR, 0600));
	CHECK_EQ(ftruncate(big, 3LL << 30), 0);
	CHECK(fcntl(big, F_GETFL) & 0100000);
	close(big);
	const struct {
		int nr, flags;
	} opens[] = {
		{ NR32_open, O_RDONLY }, { NR32_open, O_RDONLY | 0100000 /* O_LARGEFILE */ },
		{ NR32_openat, O_RDONLY }, { NR32_openat, O_RDWR | 0100000 },
	};
	for (unsigned i = 0; i < sizeof(opens) / sizeof(opens[0]); i++) {
		long o = opens[i].nr == NR32_open ? SYS32_3(NR32_open, lo(path), opens[i].flags, 0)
						  : SYS32_4(NR32_openat, AT_FDCWD, lo(path), opens[i].flags, 0);
		CHECK(o >= 0);
		CHECK_EQ(fcntl((int)o, F_GETFL) & (O_ACCMODE | 0100000), opens[i].flags);
		close((int)o);
	}
	CHECK_EQ(SYS32_3(NR32_open, 8, O_RDONLY, 0), -EFAULT);
	long o;
	strcpy(path, "f9");
	int dirfd = (int)rr(open(TOP "/d", O_RDONLY | O_DIRECTORY));
	o = SYS32_4(NR32_openat, dirfd, lo(path), O_CREAT | O_WRONLY, (1 << 16) | 0644); /* mode cut to 16 bits */
	CHECK(o >= 0);
	close((int)o);
	CHECK_EQ(fstatat(dirfd, "f9", &st, 0), 0);
	CHECK_EQ(st.st_mode & 07777, 0644);
	close(dirfd);

	/* stat: sizes, ids and device numbers that do not fit. */
	struct stat32 *s32 = low32_alloc(4096);
	strcpy(path, TOP "/big");
	int sfd = (int)rr(open(path, O_RDWR));
	const struct {
		long long size;
		long want;
	} sizes[] = { { 2147483647LL, 0 }, { 2147483648LL, -EOVERFLOW }, { 0, 0 } };
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		CHECK_EQ(ftruncate(sfd, sizes[i].size), 0);
		CHECK_EQ(SYS32_2(NR32_stat, lo(path), lo(s32)), sizes[i].want);
		CHECK_EQ(SYS32_2(NR32_fstat, sfd, lo(s32)), sizes[i].want);
		if (sizes[i].want == 0)
			CHECK_EQ(s32->st_size, (unsigned)sizes[i].size);
	}
	CHECK_EQ(fchown(sfd, 70000, 70001), 0);
	CHECK_EQ(SYS32_2(NR32_fstat, sfd, lo(s32)), 0);
	CHECK_EQ(s32->st_uid, 65534);
	CHECK_EQ(s32->st_gid, 65534);
	CHECK_EQ(s32->st_mode, S_IFREG | 0600);
	CHECK_EQ(s32->st_nlink, 1);
	CHECK_EQ(s32->unused4 | s32->unused5 | s32->__pad1 | s32->__pad2, 0);
	close(sfd);
	strcpy(path, TOP "/dev");
	CHECK_EQ(mknod(path, S_IFCHR | 0600, makedev(1, 256)), 0);
	CHECK_EQ(SYS32_2(NR32_stat, lo(path), lo(s32)), -EOVERFLOW);
	CHECK_EQ(unlink(path), 0);
	CHECK_EQ(mknod(path, S_IFCHR | 0600, makedev(1, 255)), 0);
	CHECK_EQ(SYS32_2(NR32_stat, lo(path), lo(s32)), 0);
	CHECK_EQ(s32->st_rdev, (1 << 8) | 255);
	CHECK_EQ(unlink(path), 0);

	/* statfs64 wants its record size exactly. */
	strcpy(path, TOP);
	CHECK_EQ(SYS32_3(NR32_statfs64, lo(path), 84, lo(s32)), 0);
	CHECK_EQ(SYS32_3(NR32_statfs64, lo(path), 88, lo(s32)), -EINVAL);
	CHECK_EQ(SYS32_2(NR32_statfs, lo(path), 8), -EFAULT);

	CHECK_EQ(unlink(TOP "/big"), 0);
	CHECK_EQ(unlink(TOP "/d/f9"), 0);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(unlink(names[i]), 0);
	CHECK_EQ(rmdir(TOP "/d"), 0);
	put("fd_compat: directories, times, open and stat\n");
}

/*
 * Socket calls for a family nobody registered (AppleTalk): socket() reaches
 * the family lookup (EAFNOSUPPORT, not ENOSYS); the checks that come before
 * the descriptor lookup, and socketcall's decoding of its argument block.
 */
static void sockets(void)
{
	enum { NR32_socketcall = 102, NR32_socket = 359 };
	int p[2];

	errno = 0;
	CHECK_EQ(syscall(SYS_socket, 5 /* AF_APPLETALK */, 1 /* SOCK_STREAM */, 0), -1);
	CHECK_EQ(errno, EAFNOSUPPORT);
	errno = 0;
	CHECK_EQ(syscall(SYS_socket, 2, 1 | 0x100, 0), -1);
	CHECK_EQ(errno, EINVAL);
	errno = 0;
	CHECK_EQ(syscall(SYS_accept4, -1, 0, 0, 1), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(pipe(p), 0);
	errno = 0;
	CHECK_EQ(syscall(SYS_listen, p[0], 1), -1);
	CHECK_EQ(errno, ENOTSOCK);
	errno = 0;
	CHECK_EQ(syscall(SYS_shutdown, 1000, 0), -1);
	CHECK_EQ(errno, EBADF);
	errno = 0;
	CHECK_EQ(syscall(SYS_sendmsg, p[1], 0, 0x80000000u), -1);
	CHECK_EQ(errno, EINVAL);

	CHECK_EQ(SYS32_3(NR32_socket, 5, 1, 0), -EAFNOSUPPORT);
	/* The block of listen (2 arguments, 8 bytes) ends at an unmapped page: only 8 bytes are read. */
	unsigned char *page = low32_alloc(8192);
	CHECK_EQ(munmap(page + 4096, 4096), 0);
	unsigned int *tail = (unsigned int *)(page + 4096 - 8);
	tail[0] = (unsigned int)p[0];
	tail[1] = 5;
	CHECK_EQ(SYS32_2(NR32_socketcall, 4 /* SYS_LISTEN */, tail), -ENOTSOCK);
	/* shutdown's block is 8 bytes as well; bind's 12 cross into the hole. */
	CHECK_EQ(SYS32_2(NR32_socketcall, 13 /* SYS_SHUTDOWN */, tail), -ENOTSOCK);
	CHECK_EQ(SYS32_2(NR32_socketcall, 2 /* SYS_BIND */, tail), -EFAULT);
	unsigned int *args = (unsigned int *)page;
	args[0] = 5;
	args[1] = 1;
	args[2] = 0;
	CHECK_EQ(SYS32_2(NR32_socketcall, 1 /* SYS_SOCKET */, args), -EAFNOSUPPORT);
	CHECK_EQ(SYS32_2(NR32_socketcall, 0, args), -EINVAL);
	CHECK_EQ(SYS32_2(NR32_socketcall, 21, args), -EINVAL);
	args[0] = (unsigned int)p[1];
	args[1] = 0;
	args[2] = 0x80000000u;
	CHECK_EQ(SYS32_2(NR32_socketcall, 16 /* SYS_SENDMSG */, args), -EINVAL);
	args[2] = 0;
	CHECK_EQ(SYS32_2(NR32_socketcall, 16 /* SYS_SENDMSG */, args), -ENOTSOCK);
	CHECK_EQ(munmap(page, 4096), 0);
	CHECK_EQ(close(p[0]), 0);
	CHECK_EQ(close(p[1]), 0);
	put("fd_compat: sockets\n");
}

int main(void)
{
	CHECK_EQ(mkdir(TOP, 0755), 0);
	sockets();
	locks();
	selects();
	aio();
	dirs_times_open();
	CHECK_EQ(unlink(TOP "/locks"), 0);
	CHECK_EQ(unlink(TOP "/aio"), 0);
	CHECK_EQ(rmdir(TOP), 0);
	put("fd_compat: passed\n");
	return 0;
}
