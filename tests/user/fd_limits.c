/*
 * Descriptor numbers and their limits from a user program: the open-files
 * limit bounds every call that makes a descriptor, duplication rules
 * (dup2 onto itself, dup3's flags, F_DUPFD_CLOEXEC), close-on-exec flags,
 * a table shared by threads against a table copied by fork, bad
 * descriptors in every descriptor call, a close racing a read blocked in
 * another thread, and the same calls through the 32-bit entry.
 */
#include "compat32.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>

/* A raw call's result as the kernel gave it: the value or the negative error. */
#define RAW(call)                                  \
	({                                         \
		long _r = (long)(call);            \
		_r < 0 ? -(long)errno : _r;        \
	})

static void set_nofile(rlim_t soft)
{
	struct rlimit rl;
	CHECK_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	rl.rlim_cur = soft;
	CHECK_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
}

/* Closes every descriptor from 3 up to (not including) end. */
static void close_from3(int end)
{
	for (int fd = 3; fd < end; fd++)
		close(fd);
}

static void test_nofile_limit(void)
{
	struct rlimit old;
	CHECK_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	set_nofile(16);

	/* Descriptors 3..15 can be made; the sixteenth number is refused by every maker. */
	int last = -1;
	for (int i = 3; i < 16; i++) {
		last = open("/", O_RDONLY | O_DIRECTORY);
		CHECK_EQ(last, i);
	}
	CHECK_EQ(RAW(open("/", O_RDONLY)), -EMFILE);
	CHECK_EQ(RAW(dup(0)), -EMFILE);
	CHECK_EQ(RAW(fcntl(0, F_DUPFD, 0)), -EMFILE);
	int p[2];
	CHECK_EQ(RAW(pipe(p)), -EMFILE);

	/* Numbers at or above the limit: dup2/dup3 say bad descriptor, F_DUPFD invalid argument. */
	CHECK_EQ(RAW(dup2(0, 16)), -EBADF);
	CHECK_EQ(RAW(syscall(SYS_dup3, 0, 100, 0)), -EBADF);
	CHECK_EQ(RAW(fcntl(0, F_DUPFD, 16)), -EINVAL);
	/* Below the limit dup2 may replace an open descriptor. */
	CHECK_EQ(dup2(0, last), last);

	/* A lowered limit leaves open descriptors above it alone; a freed number below it is reused. */
	set_nofile(8);
	CHECK_EQ(RAW(dup(0)), -EMFILE);
	CHECK_EQ(close(5), 0);
	CHECK_EQ(dup(0), 5);
	struct stat st;
	CHECK_EQ(fstat(15, &st), 0);
	close_from3(16);

	CHECK_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	put("fd_limits: open-files limit\n");
}

static void test_dup_rules(void)
{
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 3);

	/* dup2 onto itself: the number if it is open, bad descriptor if not; nothing changes. */
	CHECK_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
	CHECK_EQ(dup2(fd, fd), fd);
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(RAW(dup2(fd + 20, fd + 20)), -EBADF);

	/* dup3 refuses the same number and any flag but close-on-exec. */
	CHECK_EQ(RAW(syscall(SYS_dup3, fd, fd, 0)), -EINVAL);
	CHECK_EQ(RAW(syscall(SYS_dup3, fd, fd + 1, O_NONBLOCK)), -EINVAL);
	CHECK_EQ(syscall(SYS_dup3, fd, fd + 1, O_CLOEXEC), fd + 1);
	CHECK_EQ(fcntl(fd + 1, F_GETFD), FD_CLOEXEC);
	/* A plain dup and dup2 never carry the flag over. */
	int d = dup(fd);
	CHECK(d > fd + 1);
	CHECK_EQ(fcntl(d, F_GETFD), 0);
	CHECK_EQ(dup2(fd, fd + 1), fd + 1);
	CHECK_EQ(fcntl(fd + 1, F_GETFD), 0);

	/* F_DUPFD and F_DUPFD_CLOEXEC: the lowest free number at or above the argument. */
	int c = fcntl(fd, F_DUPFD_CLOEXEC, 40);
	CHECK_EQ(c, 40);
	CHECK_EQ(fcntl(c, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(fd, F_DUPFD, 40), 41);
	CHECK_EQ(fcntl(41, F_GETFD), 0);
	/* Duplicates share the open file: its flags and position. */
	CHECK_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
	CHECK(fcntl(41, F_GETFL) & O_NONBLOCK);

	/* O_CLOEXEC at open sets the flag; F_SETFD clears it. */
	int e = open("/", O_RDONLY | O_CLOEXEC);
	CHECK_EQ(fcntl(e, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(e, F_SETFD, 0), 0);
	CHECK_EQ(fcntl(e, F_GETFD), 0);

	close_from3(64);
	put("fd_limits: duplication rules\n");
}

/* Every descriptor call on a number that is not open says bad descriptor. */
static void test_bad_descriptors(void)
{
	static const int bad[] = { -1, 63, 1 << 20, 0x7fffffff };
	char buf[8];
	struct stat st;
	struct iovec iov = { buf, sizeof(buf) };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int fd = bad[i];
		CHECK_EQ(RAW(read(fd, buf, 1)), -EBADF);
		CHECK_EQ(RAW(write(fd, buf, 1)), -EBADF);
		CHECK_EQ(RAW(readv(fd, &iov, 1)), -EBADF);
		CHECK_EQ(RAW(close(fd)), -EBADF);
		CHECK_EQ(RAW(fstat(fd, &st)), -EBADF);
		CHECK_EQ(RAW(lseek(fd, 0, SEEK_SET)), -EBADF);
		CHECK_EQ(RAW(dup(fd)), -EBADF);
		CHECK_EQ(RAW(syscall(SYS_dup3, fd, 10, 0)), -EBADF);
		CHECK_EQ(RAW(fcntl(fd, F_GETFD)), -EBADF);
		CHECK_EQ(RAW(fchdir(fd)), -EBADF);
		CHECK_EQ(RAW(ftruncate(fd, 0)), -EBADF);
		CHECK_EQ(RAW(fsync(fd)), -EBADF);
	}
	/* A file opened for one direction only refuses the other. */
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(RAW(write(p[0], buf, 1)), -EBADF);
	CHECK_EQ(RAW(read(p[1], buf, 1)), -EBADF);
	/* A path-only descriptor reads nothing and cannot be a current directory's source of data. */
	int o = open("/", O_PATH);
	CHECK(o >= 0);
	CHECK_EQ(RAW(read(o, buf, 1)), -EBADF);
	CHECK_EQ(fstat(o, &st), 0);
	close(o);
	/* Undefined open flags are dropped from the request: the file never carries them. */
	o = open("/", O_RDONLY | O_DIRECTORY | 0x4 | 0x20 | 0x800000 | 0x1000000 | 0x40000000);
	CHECK(o >= 0);
	CHECK_EQ(fcntl(o, F_GETFL) & ~0x77ffc3, 0);
	close(o);
	close(p[0]);
	close(p[1]);
	put("fd_limits: bad descriptors\n");
}

/* Threads sharing the table see each other's descriptors; fork's child has a copy of its own. */
static int shared_fd = -1;

static void *opener(void *arg)
{
	(void)arg;
	shared_fd = open("/", O_RDONLY | O_DIRECTORY);
	return NULL;
}

static void test_shared_and_copied(void)
{
	pthread_t t;
	CHECK_EQ(pthread_create(&t, NULL, opener, NULL), 0);
	CHECK_EQ(pthread_join(t, NULL), 0);
	CHECK(shared_fd >= 3);
	struct stat st;
	CHECK_EQ(fstat(shared_fd, &st), 0);

	int keep = dup(shared_fd);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* The child closes its copies; the parent's stay. */
		if (close(shared_fd) || close(keep))
			_exit(2);
		_exit(open("/", O_RDONLY) == shared_fd ? 0 : 3);
	}
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(fstat(shared_fd, &st), 0);
	CHECK_EQ(fstat(keep, &st), 0);
	close(shared_fd);
	close(keep);
	put("fd_limits: shared and copied tables\n");
}

/*
 * close() racing a read blocked on the same descriptor in another thread:
 * the read holds its own reference, so it goes on waiting and ends normally
 * (end of file once the writer goes); the number is free at once.
 */
static int race_pipe[2];
static volatile long race_result = 1;
static volatile int race_started;

static void *blocked_reader(void *arg)
{
	(void)arg;
	char c;
	race_started = 1;
	race_result = RAW(read(race_pipe[0], &c, 1));
	return NULL;
}

static void test_close_racing_read(void)
{
	for (int round = 0; round < 20; round++) {
		CHECK_EQ(pipe(race_pipe), 0);
		race_result = 1;
		race_started = 0;
		pthread_t t;
		CHECK_EQ(pthread_create(&t, NULL, blocked_reader, NULL), 0);
		while (!race_started)
			sched_yield();
		for (int i = 0; i < round % 4; i++)
			sched_yield();
		int rfd = race_pipe[0];
		CHECK_EQ(close(rfd), 0);
		/* The number is free at once. */
		CHECK_EQ(RAW(fcntl(rfd, F_GETFD)), -EBADF);
		/* The last writer going ends the read with end of file. */
		CHECK_EQ(close(race_pipe[1]), 0);
		CHECK_EQ(pthread_join(t, NULL), 0);
		CHECK_EQ(dup(1), rfd);
		CHECK_EQ(close(rfd), 0);
		/* Closed before the read looked the number up, the read saw a bad descriptor instead. */
		if (race_result != 0 && race_result != -EBADF) {
			say("read racing close: ", race_result, "");
			CHECK(0);
		}
	}
	put("fd_limits: close racing a blocked read\n");
}

/* 32-bit numbers: dup 41, dup2 63, close 6, read 3, write 4, fcntl64 221, dup3 330, pipe 42. */
static void test_compat_calls(void)
{
	int *p = low32_alloc(4096);
	char *buf = (char *)(p + 16);
	CHECK_EQ(SYS32_1(42, p), 0);
	buf[0] = 'z';
	CHECK_EQ(SYS32_3(4, p[1], buf, 1), 1);
	buf[0] = 0;
	CHECK_EQ(SYS32_3(3, p[0], buf, 1), 1);
	CHECK_EQ(buf[0], 'z');
	int d = (int)SYS32_1(41, p[0]);
	CHECK(d > p[1]);
	CHECK_EQ(SYS32_2(63, p[0], 50), 50);
	CHECK_EQ(SYS32_2(63, 50, 50), 50);
	CHECK_EQ(SYS32_3(330, p[0], p[0], 0), -EINVAL);
	CHECK_EQ(SYS32_3(330, p[0], 51, O_CLOEXEC), 51);
	CHECK_EQ(fcntl(51, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(SYS32_1(6, 50), 0);
	CHECK_EQ(SYS32_1(6, 50), -EBADF);
	CHECK_EQ(SYS32_1(6, 51), 0);
	CHECK_EQ(SYS32_1(6, d), 0);
	CHECK_EQ(SYS32_1(6, p[0]), 0);
	CHECK_EQ(SYS32_1(6, p[1]), 0);
	munmap(p, 4096);
	put("fd_limits: 32-bit entry\n");
}

/*
 * 32-bit calls whose 64-bit arguments come in two halves (low first):
 * pwrite 181, pread 180, ftruncate64 194, truncate64 193, fallocate 324,
 * fadvise64 250, fadvise64_64 272, readahead 225, sync_file_range 314; and
 * waitpid 7, mmap 90.
 */
static void test_compat_split_args(void)
{
	char *mem = low32_alloc(4096);
	char *path = mem, *buf = mem + 64;
	unsigned *block = (unsigned *)(mem + 128);
	int *status = (int *)(mem + 256);
	strcpy(path, "/fd_limits_split");
	int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
	CHECK(fd >= 0);
	struct stat st;

	memcpy(buf, "abc", 3);
	CHECK_EQ(sys32(181, fd, (long)buf, 3, 0x10, 1, 0), 3);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 0x100000013L);
	memset(buf, 0, 3);
	CHECK_EQ(sys32(180, fd, (long)buf, 3, 0x10, 1, 0), 3);
	CHECK(!memcmp(buf, "abc", 3));
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 0);

	CHECK_EQ(SYS32_3(194, fd, 5, 1), 0);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 0x100000005L);
	CHECK_EQ(SYS32_3(193, path, 7, 2), 0);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 0x200000007L);
	CHECK_EQ(sys32(324, fd, 0, 0, 3, 4096, 0), 0);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 0x300001000L);
	CHECK_EQ(sys32(250, fd, 0, 1, 4096, POSIX_FADV_WILLNEED, 0), 0);
	CHECK_EQ(sys32(272, fd, 0, 1, 4096, 0, POSIX_FADV_DONTNEED), 0);
	/* sync_file_range: write and wait flags; a high half with the sign bit makes the offset negative. */
	CHECK_EQ(sys32(314, fd, 0, 1, 4096, 0, 2 | 4), 0);
	CHECK_EQ(sys32(314, fd, 0, 0x80000000u, 4096, 0, 2), -EINVAL);
	CHECK_EQ(sys32(314, fd, 0, 0, 0, 0, 8), -EINVAL);
	/* tmpfs reads no ahead: readahead refuses its files; a bad descriptor is seen first. */
	CHECK_EQ(SYS32_4(225, fd, 0, 1, 4096), -EINVAL);
	CHECK_EQ(SYS32_4(225, 999, 0, 1, 4096), -EBADF);
	CHECK_EQ(sys32(181, 999, (long)buf, 3, 0, 0, 0), -EBADF);
	close(fd);
	unlink(path);

	/* mmap's six arguments in a block (at a fixed low address: a 64-bit process places maps above 4 GiB); an offset not in whole pages is refused. */
	unsigned args[6] = { 0x30000000, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
			     (unsigned)-1, 0 };
	memcpy(block, args, sizeof(args));
	long addr = SYS32_1(90, block);
	CHECK_EQ(addr, 0x30000000);
	((volatile char *)addr)[8191] = 1;
	CHECK_EQ(munmap((void *)addr, 8192), 0);
	block[5] = 100;
	CHECK_EQ(SYS32_1(90, block), -EINVAL);

	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(7);
	CHECK_EQ(SYS32_3(7, pid, status, 0), pid);
	CHECK(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
	munmap(mem, 4096);
	put("fd_limits: 32-bit split arguments\n");
}

int main(void)
{
	test_nofile_limit();
	test_dup_rules();
	test_bad_descriptors();
	test_shared_and_copied();
	test_close_racing_read();
	test_compat_calls();
	test_compat_split_args();
	put("fd_limits: passed\n");
	return 0;
}
