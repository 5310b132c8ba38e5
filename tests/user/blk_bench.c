/*
 * Block-device and swap benchmarks on testblk's RAM disk tb0 (loaded by
 * the kernel side, tests/kernel/uprog_blk_bench.cpp), one per run
 * (argv[1]); prints "result <n>", nanoseconds (guest instructions under
 * icount) per unit:
 *   rand4k_<how>_<depth>   4 KiB reads at page offsets taken in a random
 *                          order, each page of the disk once, per read
 *   seq128k_<how>_<depth>  the whole disk in 128 KiB reads from its start,
 *                          per read
 * <how> is "direct" (O_DIRECT; depth 32: 32 requests kept in flight with
 * io_submit) or "buffered" (through the page cache, dropped before each
 * pass; depth 32: 32 readers, each with its own share of the disk); each
 * is timed on its second pass, the first warming the path;
 * <depth> is 1 or 32.
 *   swap_256m              swap on tb0, 256 MiB touched by a process in a
 *                          memory group held to 16 MiB (pages go out to
 *                          swap), then the limit lifted and every page read
 *                          back (pages come in), each MiB given back once
 *                          checked (so that the machine need not hold it
 *                          all); the total, and the two phases as
 *                          "out <ns>" and "in <ns>", with the KiB the
 *                          kernel counted out and in (/proc/vmstat)
 * The disk node comes from a devtmpfs mounted at /blkbench.
 */
#include "uprog.h"
#include "fd_common.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

typedef unsigned long aio_context_t;
enum { OP_PREAD = 0 };

#define DIR_ "/blkbench"
#define DEV DIR_ "/tb0"
#define DEPTH_MAX 32
#define SEQ_BLOCK (128UL << 10)

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static void dev_dir(void)
{
	mkdir(DIR_, 0755);
	struct stat st;
	if (stat(DEV, &st) != 0)
		CHECK_EQ(mount("devtmpfs", DIR_, "devtmpfs", 0, NULL), 0);
	CHECK_EQ(stat(DEV, &st), 0);
}

static unsigned long dev_size(int fd)
{
	off_t end = lseek(fd, 0, SEEK_END);
	CHECK(end > 0);
	return (unsigned long)end;
}

/* Buffers for depth requests of len bytes, page aligned and touched. */
static char *buffers(unsigned long len, int depth)
{
	char *b = mmap(NULL, len * (unsigned long)depth, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(b != MAP_FAILED);
	for (unsigned long i = 0; i < len * (unsigned long)depth; i += 4096)
		b[i] = 1;
	return b;
}

/* The offsets of one pass: every len-sized block once, shuffled for random order. */
static unsigned long *offsets(unsigned long size, unsigned long len, int shuffle, unsigned long *n)
{
	*n = size / len;
	unsigned long *o = mmap(NULL, *n * sizeof(long), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(o != MAP_FAILED);
	for (unsigned long i = 0; i < *n; i++)
		o[i] = i * len;
	unsigned long seed = 0x2545f4914f6cdd1dUL;
	for (unsigned long i = *n - 1; shuffle && i > 0; i--) {
		seed = seed * 6364136223846793005UL + 1442695040888963407UL;
		unsigned long j = (seed >> 33) % (i + 1), t = o[i];
		o[i] = o[j];
		o[j] = t;
	}
	return o;
}

static long rr(long r) { return r < 0 ? -errno : r; }

/* Direct reads at depth: the ns the pass took. */
static unsigned long direct_pass(int fd, const unsigned long *off, unsigned long n, unsigned long len, int depth)
{
	char *buf = buffers(len, depth);
	if (depth == 1) {
		unsigned long t0 = ns();
		for (unsigned long i = 0; i < n; i++)
			CHECK_EQ(pread(fd, buf, len, (off_t)off[i]), (long)len);
		return ns() - t0;
	}
	aio_context_t ctx = 0;
	struct iocb cbs[DEPTH_MAX], *v[DEPTH_MAX];
	struct io_event ev[DEPTH_MAX];
	CHECK_EQ(rr(syscall(SYS_io_setup, DEPTH_MAX, &ctx)), 0);
	unsigned long next = 0, done = 0;
	unsigned long t0 = ns();
	/* Slot s is free when v[] names it: fill every free slot, then reap. */
	int free_slots[DEPTH_MAX], nfree = depth;
	for (int s = 0; s < depth; s++)
		free_slots[s] = s;
	while (done < n) {
		int k = 0;
		while (nfree && next < n) {
			int s = free_slots[--nfree];
			memset(&cbs[s], 0, sizeof(cbs[s]));
			cbs[s].aio_lio_opcode = OP_PREAD;
			cbs[s].aio_fildes = (unsigned)fd;
			cbs[s].aio_buf = (unsigned long)(buf + (unsigned long)s * len);
			cbs[s].aio_nbytes = len;
			cbs[s].aio_offset = (long long)off[next++];
			cbs[s].aio_data = (unsigned long long)s;
			v[k++] = &cbs[s];
		}
		if (k)
			CHECK_EQ(rr(syscall(SYS_io_submit, ctx, (long)k, v)), k);
		long got = rr(syscall(SYS_io_getevents, ctx, 1L, (long)DEPTH_MAX, ev, NULL));
		CHECK(got > 0);
		for (long j = 0; j < got; j++) {
			CHECK_EQ(ev[j].res, (long long)len);
			free_slots[nfree++] = (int)ev[j].data;
		}
		done += (unsigned long)got;
	}
	unsigned long t = ns() - t0;
	CHECK_EQ(rr(syscall(SYS_io_destroy, ctx)), 0);
	return t;
}

/* One reader's buffered reads of off[0 .. n). */
static void buffered_reads(int fd, const unsigned long *off, unsigned long n, unsigned long len, char *buf)
{
	for (unsigned long i = 0; i < n; i++)
		CHECK_EQ(pread(fd, buf, len, (off_t)off[i]), (long)len);
}

static int open_buffered(int random)
{
	int fd = open(DEV, O_RDONLY);
	CHECK(fd >= 0);
	if (random)
		CHECK_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
	return fd;
}

/* Buffered reads at depth (readers), the cache of the disk dropped first: the ns the pass took. */
static unsigned long buffered_pass(const unsigned long *off, unsigned long n, unsigned long len, int depth,
				   int random)
{
	int fd = open_buffered(random);
	CHECK_EQ(fsync(fd), 0);
	CHECK_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
	if (depth == 1) {
		char *buf = buffers(len, 1);
		unsigned long t0 = ns();
		buffered_reads(fd, off, n, len, buf);
		unsigned long t = ns() - t0;
		close(fd);
		return t;
	}
	/* Each reader says it is ready on ready[]; closing go[] starts them all. */
	int go[2], ready[2];
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(ready), 0);
	unsigned long share = n / (unsigned long)depth;
	for (int r = 0; r < depth; r++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			close(go[1]);
			close(ready[0]);
			int cfd = open_buffered(random);
			char *buf = buffers(len, 1);
			char c = 'r';
			CHECK_EQ(write(ready[1], &c, 1), 1);
			CHECK_EQ(read(go[0], &c, 1), 0);
			buffered_reads(cfd, off + (unsigned long)r * share, share, len, buf);
			_exit(0);
		}
	}
	close(go[0]);
	close(ready[1]);
	for (int r = 0; r < depth; r++) {
		char c;
		CHECK_EQ(read(ready[0], &c, 1), 1);
	}
	unsigned long t0 = ns();
	close(go[1]);
	int bad = 0;
	for (int r = 0; r < depth; r++) {
		int st;
		CHECK(wait(&st) > 0);
		bad |= !WIFEXITED(st) || WEXITSTATUS(st);
	}
	unsigned long t = ns() - t0;
	CHECK(!bad);
	close(fd);
	return t;
}

static unsigned long read_bench(unsigned long len, int random, int direct, int depth)
{
	dev_dir();
	int fd = open(DEV, O_RDONLY | (direct ? O_DIRECT : 0));
	CHECK(fd >= 0);
	unsigned long n;
	unsigned long *off = offsets(dev_size(fd), len, random, &n);
	unsigned long t;
	if (direct) {
		direct_pass(fd, off, n, len, depth);	/* untimed: the same path warmed */
		t = direct_pass(fd, off, n, len, depth);
	} else {
		/* Untimed: the same path warmed, and what earlier benchmarks left in memory settled. */
		buffered_pass(off, n, len, depth, random);
		t = buffered_pass(off, n, len, depth, random);
		n -= n % (unsigned long)depth;
	}
	close(fd);
	return t / n;
}

/* The first number after key in /proc/vmstat. */
static unsigned long vmstat(const char *key)
{
	char buf[8192];
	int fd = open("/proc/vmstat", O_RDONLY);
	CHECK(fd >= 0);
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n > 0);
	buf[n] = 0;
	size_t kl = strlen(key);
	for (char *p = buf; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : p)
		if (!strncmp(p, key, kl) && p[kl] == ' ')
			return strtoul(p + kl + 1, NULL, 10);
	return 0;
}

static void write_str(const char *path, const char *s)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, s, strlen(s)), (long)strlen(s));
	close(fd);
}

#define SWAP_BYTES (256UL << 20)
#define CG "/blkbench-cg"

static unsigned long swap_bench(void)
{
	dev_dir();
	mkdir("/proc", 0555);
	struct stat st;
	if (stat("/proc/vmstat", &st) != 0)
		CHECK_EQ(mount("proc", "/proc", "proc", 0, NULL), 0);
	/* The swap header: version 1, the last page of the disk, the signature at the page's end. */
	int fd = open(DEV, O_RDWR);
	CHECK(fd >= 0);
	static unsigned int hdr[1024];
	hdr[256] = 1;
	hdr[257] = (unsigned int)(dev_size(fd) / 4096 - 1);
	memcpy((char *)hdr + 4086, "SWAPSPACE2", 10);
	CHECK_EQ(pwrite(fd, hdr, sizeof(hdr), 0), (long)sizeof(hdr));
	CHECK_EQ(fsync(fd), 0);
	close(fd);
	CHECK_EQ(rr(syscall(SYS_swapon, DEV, 0)), 0);

	mkdir(CG, 0755);
	CHECK_EQ(mount("none", CG, "cgroup", 0, "memory"), 0);
	mkdir(CG "/b", 0755);
	write_str(CG "/b/memory.limit_in_bytes", "16M");
	char pid[24];
	fmt_num(pid, (unsigned long)getpid(), 0);
	write_str(CG "/b/tasks", pid);

	const unsigned long pages = SWAP_BYTES / 4096, words = 4096 / sizeof(long);
	unsigned long *mem = mmap(NULL, SWAP_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(mem != MAP_FAILED);
	const unsigned long out0 = vmstat("pswpout");
	unsigned long t0 = ns();
	for (unsigned long p = 0; p < pages; p++) {
		mem[p * words] = p;
		mem[p * words + words - 1] = ~p;
	}
	unsigned long t_out = ns() - t0;
	write_str(CG "/b/memory.limit_in_bytes", "-1");
	const unsigned long in0 = vmstat("pswpin");
	t0 = ns();
	unsigned long bad = 0;
	for (unsigned long p = 0; p < pages; p++) {
		bad += mem[p * words] != p || mem[p * words + words - 1] != ~p;
		/* Each MiB checked is given back: the machine need not hold all of it. */
		if ((p + 1) % 256 == 0)
			CHECK_EQ(madvise(mem + (p - 255) * words, 256 * 4096, MADV_DONTNEED), 0);
	}
	unsigned long t_in = ns() - t0;
	const unsigned long out_kib = (vmstat("pswpout") - out0) * 4, in_kib = (vmstat("pswpin") - in0) * 4;
	CHECK_EQ(bad, 0);
	CHECK_EQ(munmap(mem, SWAP_BYTES), 0);
	write_str(CG "/tasks", pid);
	CHECK_EQ(rmdir(CG "/b"), 0);
	CHECK_EQ(umount(CG), 0);
	CHECK_EQ(rr(syscall(SYS_swapoff, DEV)), 0);
	say("out ", (long)t_out, "");
	say("in ", (long)t_in, "");
	say("out_kib ", (long)out_kib, "");
	say("in_kib ", (long)in_kib, "");
	return t_out + t_in;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	unsigned long per = 0;
	int depth = strstr(what, "_32") ? 32 : 1;
	int direct = strstr(what, "_direct_") != NULL;

	if (!strncmp(what, "rand4k_", 7))
		per = read_bench(4096, 1, direct, depth);
	else if (!strncmp(what, "seq128k_", 8))
		per = read_bench(SEQ_BLOCK, 0, direct, depth);
	else if (!strcmp(what, "swap_256m"))
		per = swap_bench();
	else
		return 2;
	say("result ", (long)per, "");
	return 0;
}
