/*
 * The files that read a process's memory: mem read and written on the
 * program's own memory (unmapped addresses, read-only pages, seeks),
 * cmdline and environ with arguments longer than a page (and a command line
 * rewritten into the environment), auxv, the memory-map options of prctl
 * as these files show them, another user's refusal at open,
 * and files of a process that exits while they are open.
 */
#include "proc_common.h"
#include <sys/auxv.h>
#include <sys/prctl.h>

extern char **environ;

static char buf[1 << 17];
static char want[1 << 17];

static void mem_own(void)
{
	int fd = open("/proc/self/mem", O_RDWR);
	CHECK(fd >= 0);

	static char data[3 * 4096] = "initial";
	char tmp[8192];
	CHECK_EQ(pread(fd, tmp, 8, (off_t)(unsigned long)data), 8);
	CHECK(memcmp(tmp, "initial", 8) == 0);
	CHECK_EQ(pwrite(fd, "written", 8, (off_t)(unsigned long)(data + 4090)), 8);
	CHECK(memcmp(data + 4090, "written", 8) == 0);

	/* A read-only page is written through mem all the same (as a debugger does). */
	char *ro = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ro != MAP_FAILED);
	CHECK_EQ(pwrite(fd, "forced", 7, (off_t)(unsigned long)ro), 7);
	CHECK(memcmp(ro, "forced", 7) == 0);

	/* Unmapped: -EIO at once, or the bytes up to the gap. */
	char *two = mmap(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(two != MAP_FAILED);
	CHECK(munmap(two + 4096, 4096) == 0);
	CHECK_EQ(pread(fd, tmp, 16, (off_t)(unsigned long)(two + 4096)), -1);
	CHECK_EQ(errno, EIO);
	CHECK_EQ(pread(fd, tmp, 8192, (off_t)(unsigned long)(two + 4000)), 96);

	/* Seeks: no bound, no end. */
	CHECK_EQ(lseek(fd, (off_t)(unsigned long)data, SEEK_SET), (off_t)(unsigned long)data);
	CHECK_EQ(read(fd, tmp, 7), 7);
	CHECK(memcmp(tmp, "initial", 7) == 0);
	CHECK_EQ(lseek(fd, 0, SEEK_END), -1);
	CHECK_EQ(errno, EINVAL);
	off_t high = (off_t)0x8000000000001000ULL;
	CHECK_EQ(syscall(SYS_lseek, fd, high, SEEK_SET), (long)high);
	CHECK_EQ(read(fd, tmp, 8), -1);
	CHECK_EQ(errno, EIO);
	close(fd);
	munmap(ro, 4096);
	munmap(two, 4096);
	put("proc_self_mem: mem reads and writes its own memory\n");
}

/* The bytes from a to b of this process. */
static size_t area(char *out, const char *a, const char *b)
{
	memcpy(out, a, (size_t)(b - a));
	return (size_t)(b - a);
}

/* Run as "proc_self_mem args <long> <long> ...": cmdline and environ against the memory they name. */
static int check_args(int argc, char **argv)
{
	const char *arg_start = argv[0];
	const char *arg_end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
	int n = 0;
	while (environ[n])
		n++;
	const char *env_start = environ[0];
	const char *env_end = environ[n - 1] + strlen(environ[n - 1]) + 1;

	size_t len = area(want, arg_start, arg_end);
	CHECK(len > 3 * 4096);
	CHECK_EQ(read_file("/proc/self/cmdline", buf, sizeof(buf)), (long)len);
	CHECK(memcmp(buf, want, len) == 0);
	len = area(want, env_start, env_end);
	CHECK(len > 4096);
	CHECK_EQ(read_file("/proc/self/environ", buf, sizeof(buf)), (long)len);
	CHECK(memcmp(buf, want, len) == 0);

	/* Reads at an offset, in small pieces. */
	int fd = open("/proc/self/cmdline", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(pread(fd, buf, 10, 5000), 10);
	CHECK(memcmp(buf, arg_start + 5000, 10) == 0);
	close(fd);

	/* One rewritten string over the whole argument area runs on into the environment. */
	memset((char *)arg_start, 'A', (size_t)(arg_end - arg_start));
	memcpy((char *)env_start, "XYZ", 4);
	size_t alen = (size_t)(arg_end - arg_start);
	CHECK_EQ(read_file("/proc/self/cmdline", buf, sizeof(buf)), (long)alen + 3);
	for (size_t i = 0; i < alen; i++)
		CHECK(buf[i] == 'A');
	CHECK(memcmp(buf + alen, "XYZ", 3) == 0);
	/* A shorter string stops at its NUL. */
	memcpy((char *)arg_start, "short", 6);
	CHECK_EQ(read_file("/proc/self/cmdline", buf, sizeof(buf)), 5);
	CHECK(memcmp(buf, "short", 5) == 0);
	put("proc_self_mem: cmdline and environ across pages\n");
	return 0;
}

static void long_arguments(void)
{
	static char a1[5000], a2[8000], e1[6000];
	memset(a1, 'a', sizeof(a1) - 1);
	memset(a2, 'b', sizeof(a2) - 1);
	memcpy(e1, "LONG=", 5);
	memset(e1 + 5, 'e', sizeof(e1) - 6);
	char *const argv[] = { "proc_self_mem", "args", a1, a2, 0 };
	char *const envp[] = { "A=1", e1, "Z=2", 0 };
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		execve("/proc/self/exe", argv, envp);
		execve("/uprog/proc_self_mem", argv, envp);
		_exit(98);
	}
	CHECK_EQ(wait_status(child), 0);
}

static void auxv(void)
{
	unsigned long v[128];
	long n = read_file("/proc/self/auxv", (char *)v, sizeof(v));
	CHECK(n >= 32 && n % 16 == 0);
	long pairs = n / 16;
	CHECK(v[2 * (pairs - 1)] == 0);
	int found = 0;
	for (long i = 0; i < pairs - 1; i++) {
		CHECK(v[2 * i] != 0);
		if (v[2 * i] == AT_PAGESZ) {
			CHECK_EQ(v[2 * i + 1], 4096);
			found++;
		}
		if (v[2 * i] == AT_ENTRY) {
			CHECK_EQ(v[2 * i + 1], getauxval(AT_ENTRY));
			found++;
		}
	}
	CHECK_EQ(found, 2);
	/* Past its end the vector reads nothing. */
	int fd = open("/proc/self/auxv", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(pread(fd, v, sizeof(v), n - 8), 8);
	CHECK_EQ(v[0], 0);
	CHECK_EQ(pread(fd, v, sizeof(v), n), 0);
	CHECK_EQ(pread(fd, v, sizeof(v), (off_t)1 << 40), 0);
	close(fd);
	put("proc_self_mem: auxv\n");
}

/*
 * prctl's memory-map options change what /proc shows of the process: the
 * layout fields of stat and the command line's bounds, the auxiliary
 * vector; the executable cannot change while the process still maps its
 * own. Run in a child, whose layout may be rewritten.
 */
static void prctl_mm(void)
{
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char stat[1024];
		CHECK(read_file("/proc/self/stat", stat, sizeof(stat)) > 0);
		struct prctl_mm_map m = {
			.start_code = stat_field(stat, 26), .end_code = stat_field(stat, 27),
			.start_data = stat_field(stat, 45), .end_data = stat_field(stat, 46),
			.start_brk = stat_field(stat, 47), .brk = (unsigned long)sbrk(0),
			.start_stack = stat_field(stat, 28), .arg_start = stat_field(stat, 48),
			.arg_end = stat_field(stat, 49), .env_start = stat_field(stat, 50),
			.env_end = stat_field(stat, 51), .exe_fd = (unsigned)-1,
		};
		unsigned size = 0;
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, &size, 0, 0), 0);
		CHECK_EQ(size, sizeof(m));
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_MAP, &m, sizeof(m) - 4, 0), -1);
		CHECK_EQ(errno, EINVAL);

		/* The whole map with the command line's start 7 bytes on ("/uprog/" left out) and a vector of two entries. */
		long whole = read_file("/proc/self/cmdline", buf, sizeof(buf));
		CHECK(whole > 12);
		unsigned long vec[6] = { AT_PAGESZ, 4096, AT_UID, 4321, 0, 0 };
		unsigned long args = m.arg_start;
		m.arg_start = args + 7;
		m.auxv = vec;
		m.auxv_size = sizeof(vec);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_MAP, &m, sizeof(m), 0), 0);
		CHECK(read_file("/proc/self/stat", stat, sizeof(stat)) > 0);
		CHECK_EQ((unsigned long)stat_field(stat, 48), args + 7);
		CHECK_EQ((unsigned long)stat_field(stat, 26), m.start_code);
		CHECK_EQ(read_file("/proc/self/cmdline", buf, sizeof(buf)), whole - 7);
		unsigned long got[16];
		CHECK_EQ(read_file("/proc/self/auxv", (char *)got, sizeof(got)), 3 * 16);
		CHECK(got[0] == AT_PAGESZ && got[1] == 4096 && got[2] == AT_UID && got[3] == 4321 && got[4] == 0);

		/* One field at a time, and the vector alone. */
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_ARG_START, args + 12, 0, 0), 0);
		CHECK_EQ(read_file("/proc/self/cmdline", buf, sizeof(buf)), whole - 12);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_ARG_END, args + 11, 0, 0), -1);
		CHECK_EQ(errno, EINVAL);
		unsigned long one[4] = { AT_PAGESZ, 4096, 0, 0 };
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_AUXV, one, sizeof(one), 0), 0);
		CHECK_EQ(read_file("/proc/self/auxv", (char *)got, sizeof(got)), 2 * 16);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_AUXV, one, 369, 0), -1);
		CHECK_EQ(errno, EINVAL);

		/*
		 * A code end moved a gigabyte on: the text is then larger than
		 * every executable page, and status has no library pages to
		 * show (not a count wrapped below zero).
		 */
		static char status[4096];
		CHECK(read_file("/proc/self/status", status, sizeof(status)) > 0);
		long exe_kb = field_num(status, "VmExe:", 0);
		CHECK(exe_kb > 0);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_END_CODE, m.end_code + (1UL << 30), 0, 0), 0);
		CHECK(read_file("/proc/self/status", status, sizeof(status)) > 0);
		CHECK_EQ(field_num(status, "VmExe:", 0), exe_kb + (1L << 20));
		CHECK_EQ(field_num(status, "VmLib:", 0), 0);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_END_CODE, m.end_code, 0, 0), 0);

		/* The executable: this program's own areas still map it; a directory is refused. */
		int exe = open("/proc/self/exe", O_RDONLY);
		CHECK(exe >= 0);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, exe, 0, 0), -1);
		CHECK_EQ(errno, EBUSY);
		int dir = open("/", O_RDONLY | O_DIRECTORY);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, dir, 0, 0), -1);
		CHECK_EQ(errno, EACCES);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, 999, 0, 0), -1);
		CHECK_EQ(errno, EBADF);
		close(exe);
		close(dir);

		/* The no-huge-pages switch. */
		CHECK_EQ(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 0);
		CHECK_EQ(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
		CHECK_EQ(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 1);
		CHECK_EQ(prctl(PR_SET_THP_DISABLE, 1, 1, 0, 0), -1);
		CHECK_EQ(prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0), 0);
		CHECK_EQ(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 0);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	put("proc_self_mem: prctl memory-map options\n");
}

/*
 * An environment (and an argument area) whose pages are not all mapped:
 * a read gives the bytes before the gap, then end of file; a read that
 * starts past the gap gives what lies there.
 */
static void areas_across_a_gap(void)
{
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *p = mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(p != MAP_FAILED);
		memset(p, 'E', 3 * 4096);
		p[3 * 4096 - 1] = 0;
		CHECK(munmap(p + 4096, 4096) == 0);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_ENV_START, (unsigned long)p, 0, 0), 0);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_ENV_END, (unsigned long)p + 3 * 4096, 0, 0), 0);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_ARG_START, (unsigned long)p, 0, 0), 0);
		CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_ARG_END, (unsigned long)p + 3 * 4096, 0, 0), 0);
		static const char *const files[] = { "/proc/self/environ", "/proc/self/cmdline" };
		for (unsigned int i = 0; i < 2; i++) {
			long n = read_file(files[i], buf, sizeof(buf));
			if (n != 4096)
				put(files[i]), put("\n");
			CHECK_EQ(n, 4096);
			for (int j = 0; j < 4096; j++)
				CHECK(buf[j] == 'E');
			int fd = open(files[i], O_RDONLY);
			CHECK(fd >= 0);
			CHECK_EQ(pread(fd, buf, 100, 4000), 96);
			CHECK_EQ(pread(fd, buf, 100, 4096), 0);
			/* Past the gap the area reads again. */
			CHECK_EQ(pread(fd, buf, 100, 2 * 4096), 100);
			CHECK(buf[0] == 'E' && buf[99] == 'E');
			/* At and past the end: nothing. */
			CHECK_EQ(pread(fd, buf, 100, 3 * 4096 - 1), 1);
			CHECK_EQ(pread(fd, buf, 100, 3 * 4096), 0);
			CHECK_EQ(pread(fd, buf, 100, (off_t)1 << 40), 0);
			close(fd);
		}
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	put("proc_self_mem: environ and cmdline across a gap\n");
}

/* Another user may not open this process's mem, environ or maps; this process may open theirs. */
static void permissions(void)
{
	char path[64];
	int ready[2], done[2];
	CHECK(pipe(ready) == 0 && pipe(done) == 0);
	pid_t parent = getpid();
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		CHECK(setuid(65534) == 0);
		CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
		static const char *const files[] = { "mem", "environ", "maps", "auxv", "pagemap", "smaps" };
		for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
			sprintf(path, "/proc/%d/%s", parent, files[i]);
			int fd = open(path, O_RDONLY);
			if (fd >= 0)
				say("  opened ", (long)i, "");
			CHECK(fd < 0);
			CHECK_EQ(errno, EACCES);
		}
		/* cmdline is for everybody. */
		sprintf(path, "/proc/%d/cmdline", parent);
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		CHECK(strcmp(buf, "proc_self_mem") == 0 || strstr(buf, "proc_self_mem"));
		CHECK(write(ready[1], "r", 1) == 1);
		char c;
		CHECK(read(done[0], &c, 1) == 1);
		_exit(0);
	}
	/* A child that fails ends the pipe instead of leaving the parent waiting. */
	close(ready[1]);
	close(done[0]);
	char c;
	CHECK(read(ready[0], &c, 1) == 1);
	static int secret = 1234;
	sprintf(path, "/proc/%d/mem", child);
	int fd = open(path, O_RDWR);
	CHECK(fd >= 0);
	int theirs = 0;
	CHECK_EQ(pread(fd, &theirs, sizeof(theirs), (off_t)(unsigned long)&secret), (long)sizeof(theirs));
	CHECK_EQ(theirs, 1234);
	close(fd);
	CHECK(write(done[1], "d", 1) == 1);
	CHECK_EQ(wait_status(child), 0);
	close(ready[0]);
	close(done[1]);

	put("proc_self_mem: another user's memory files are refused\n");
}

/* Files of a process that exits while they are open: what they had, end of file or -ESRCH. */
static void exiting_target(void)
{
	static const char *const files[] = { "stat", "status", "statm", "maps", "smaps", "mem", "environ",
					     "cmdline", "auxv", "pagemap", "limits", "comm", "numa_maps", "io",
					     "sched" };
	enum { NFILES = sizeof(files) / sizeof(files[0]) };
	for (int round = 0; round < 20; round++) {
		int go[2];
		CHECK(pipe(go) == 0);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			char c;
			CHECK(read(go[0], &c, 1) == 1);
			_exit(0);
		}
		int fds[NFILES];
		for (int i = 0; i < NFILES; i++) {
			char path[64];
			sprintf(path, "/proc/%d/%s", child, files[i]);
			fds[i] = open(path, O_RDONLY);
			CHECK(fds[i] >= 0);
		}
		/* Half the rounds read a little first. */
		if (round & 1)
			for (int i = 0; i < NFILES; i++)
				CHECK(read(fds[i], buf, 16) >= 0 || errno == ESRCH || errno == EIO);
		CHECK(write(go[1], "g", 1) == 1);
		if (round & 2)
			CHECK_EQ(wait_status(child), 0);
		for (int i = 0; i < NFILES; i++) {
			ssize_t n;
			do {
				n = read(fds[i], buf, sizeof(buf));
			} while (n > 0);
			/* mem is read at address 0, which is never mapped. */
			if (n < 0 && errno != ESRCH && !(errno == EIO && strcmp(files[i], "mem") == 0)) {
				say("  file ", i, "");
				say("  errno ", errno, "");
				CHECK(0);
			}
			close(fds[i]);
		}
		if (!(round & 2))
			CHECK_EQ(wait_status(child), 0);
		close(go[0]);
		close(go[1]);
	}
	put("proc_self_mem: files of an exiting process\n");
}

/*
 * Forced writes through mem reach private copies only: a shared mapping
 * without write permission is refused whether or not its file was opened
 * for writing, and the file keeps its bytes; a private one gets its copy.
 */
static void mem_forced_writes(void)
{
	int mfd = (int)syscall(SYS_memfd_create, "forced", 0);
	CHECK(mfd >= 0);
	CHECK(ftruncate(mfd, 4096) == 0);
	CHECK_EQ(pwrite(mfd, "original", 8, 0), 8);
	char path[64];
	sprintf(path, "/proc/self/fd/%d", mfd);
	int rofd = open(path, O_RDONLY);
	CHECK(rofd >= 0);
	int fd = open("/proc/self/mem", O_RDWR);
	CHECK(fd >= 0);
	static const struct {
		int read_only_file, flags;
		long result;
	} cases[] = {
		{ 0, MAP_SHARED, -EIO },
		{ 1, MAP_SHARED, -EIO },
		{ 1, MAP_PRIVATE, 6 },
		{ 0, MAP_PRIVATE, 6 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char *p = mmap(0, 4096, PROT_READ, cases[i].flags, cases[i].read_only_file ? rofd : mfd, 0);
		CHECK(p != MAP_FAILED);
		long r = pwrite(fd, "forced", 6, (off_t)(unsigned long)p);
		if (r < 0)
			r = -errno;
		if (r != cases[i].result)
			say("  forced case ", i, "");
		CHECK_EQ(r, cases[i].result);
		CHECK(memcmp(p, r > 0 ? "forcedal" : "original", 8) == 0);
		char file[8];
		CHECK_EQ(pread(mfd, file, 8, 0), 8);
		CHECK(memcmp(file, "original", 8) == 0);
		munmap(p, 4096);
	}

	/* Addresses above the user range move nothing; a count that would wrap past the top is refused. */
	static const struct {
		unsigned long addr;
		int err;
	} high[] = {
		{ 0xffff888000000000UL, EIO },
		{ 0xffffffff81000000UL, EIO },
		{ 0xfffffffffffff000UL, EOVERFLOW },
	};
	for (unsigned int i = 0; i < sizeof(high) / sizeof(high[0]); i++) {
		static char tmp[8192];
		CHECK_EQ(syscall(SYS_lseek, fd, high[i].addr, SEEK_SET), (long)high[i].addr);
		CHECK_EQ(read(fd, tmp, sizeof(tmp)), -1);
		CHECK_EQ(errno, high[i].err);
		CHECK_EQ(write(fd, tmp, sizeof(tmp)), -1);
		CHECK_EQ(errno, high[i].err);
	}
	close(fd);
	close(rofd);
	close(mfd);
	put("proc_self_mem: forced writes and addresses above the user range\n");
}

/* Run as "proc_self_mem hold <ready fd> <wait fd>" after an exec: say so, then wait. */
static int hold(char **argv)
{
	char c;
	CHECK(write(atoi(argv[2]), "h", 1) == 1);
	CHECK(read(atoi(argv[3]), &c, 1) >= 0);
	return 0;
}

/*
 * Access is decided at open, with the opener's credentials then: an opener
 * that drops its privileges keeps reading what it opened (and cannot open it
 * again); a target that executes a new program leaves the files opened on
 * its old memory at end of file, while a new open reaches the new memory.
 */
static void open_time_access(void)
{
	static int secret = 5678;
	int go[2], ready[2], done[2];
	CHECK(pipe(go) == 0 && pipe(ready) == 0 && pipe(done) == 0);
	pid_t target = fork();
	CHECK(target >= 0);
	if (target == 0) {
		char c;
		CHECK(read(go[0], &c, 1) == 1);
		char a[3][16];
		sprintf(a[0], "%d", ready[1]);
		sprintf(a[1], "%d", done[0]);
		char *const argv[] = { "proc_self_mem", "hold", a[0], a[1], 0 };
		execve("/proc/self/exe", argv, environ);
		execve("/uprog/proc_self_mem", argv, environ);
		_exit(98);
	}
	char path[64];
	static const char *const files[] = { "mem", "environ", "cmdline", "auxv" };
	int fds[4];
	for (int i = 0; i < 4; i++) {
		sprintf(path, "/proc/%d/%s", target, files[i]);
		fds[i] = open(path, O_RDONLY);
		CHECK(fds[i] >= 0);
	}

	/* An opener that becomes another user. */
	pid_t opener = fork();
	CHECK(opener >= 0);
	if (opener == 0) {
		CHECK(setuid(65534) == 0);
		int theirs = 0;
		CHECK_EQ(pread(fds[0], &theirs, sizeof(theirs), (off_t)(unsigned long)&secret), (long)sizeof(theirs));
		CHECK_EQ(theirs, 5678);
		CHECK(read(fds[1], buf, sizeof(buf)) > 0);
		CHECK(read(fds[3], buf, sizeof(buf)) > 0);
		sprintf(path, "/proc/%d/mem", target);
		CHECK_EQ(open(path, O_RDONLY), -1);
		CHECK_EQ(errno, EACCES);
		sprintf(path, "/proc/%d/environ", target);
		CHECK_EQ(open(path, O_RDONLY), -1);
		CHECK_EQ(errno, EACCES);
		_exit(0);
	}
	CHECK_EQ(wait_status(opener), 0);

	/* The target executes: the old files see no memory, a new open the new one. */
	CHECK(write(go[1], "g", 1) == 1);
	char c;
	CHECK(read(ready[0], &c, 1) == 1);
	int theirs = 0;
	CHECK_EQ(pread(fds[0], &theirs, sizeof(theirs), (off_t)(unsigned long)&secret), 0);
	CHECK_EQ(pread(fds[1], buf, sizeof(buf), 0), 0);
	CHECK_EQ(pread(fds[3], buf, sizeof(buf), 0), 0);
	/* cmdline looks the memory up at every read. */
	CHECK(pread(fds[2], buf, sizeof(buf), 0) > 0);
	CHECK(strcmp(buf, "proc_self_mem") == 0 && strcmp(buf + 14, "hold") == 0);
	sprintf(path, "/proc/%d/mem", target);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(pread(fd, &theirs, sizeof(theirs), (off_t)(unsigned long)&secret), (long)sizeof(theirs));
	CHECK_EQ(theirs, 5678);
	close(fd);
	CHECK(write(done[1], "d", 1) == 1);
	CHECK_EQ(wait_status(target), 0);
	for (int i = 0; i < 4; i++)
		close(fds[i]);
	close(go[0]), close(go[1]), close(ready[0]), close(ready[1]), close(done[0]), close(done[1]);
	put("proc_self_mem: access decided at open\n");
}

int main(int argc, char **argv)
{
	proc_mount();
	if (argc > 1 && strcmp(argv[1], "args") == 0)
		return check_args(argc, argv);
	if (argc > 3 && strcmp(argv[1], "hold") == 0)
		return hold(argv);
	mem_own();
	long_arguments();
	auxv();
	prctl_mm();
	areas_across_a_gap();
	permissions();
	exiting_target();
	mem_forced_writes();
	open_time_access();
	proc_unmount();
	put("proc_self_mem: passed\n");
	return 0;
}
