/*
 * Process accounting from a user program: acct on a tmpfs file, a table of
 * children (exit codes, signal deaths, a core dump, exec'd and only forked
 * ones, a changed uid, threads, sleeping and memory-touching ones), each
 * one's record parsed and checked field by field; the refusals of acct; a child pid
 * namespace with a file of its own (two records, ids of each namespace);
 * switching files and off (the switcher's own record closes the old file),
 * also while processes end on every processor;
 * unmounting the file's mount ending accounting; writing paused and resumed
 * by the file system's free space under the "acct" sysctl's thresholds.
 *
 *   acct_records exit N    (exec'd by the test) exits with status N
 */
#include "uprog.h"
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/acct.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>

#define TOP "/acct_u"
#define PACCT TOP "/pacct"
#define PACCT_B TOP "/pacct_b"
#define PACCT_NS TOP "/pacct_ns"
#define CORE_DIR "/acct_core"
#define SELF "/uprog/acct_records"
#define LONG_LINK TOP "/acct_records_long_name"
#define PAGE 4096L

static long rr(long r) { return r < 0 ? -errno : r; }

static unsigned long comp(comp_t c) { return (unsigned long)(c & 0x1fff) << (3 * (c >> 13)); }

static double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct records {
	struct acct_v3 r[512];
	int n;
};

/* Every record of the file, each with the version and a terminated name. */
static void load(const char *path, struct records *rs)
{
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	long got = rr(read(fd, rs->r, sizeof(rs->r)));
	CHECK(got >= 0);
	CHECK(got < (long)sizeof(rs->r));
	CHECK_EQ(got % 64, 0);
	close(fd);
	rs->n = (int)(got / 64);
	for (int i = 0; i < rs->n; i++) {
		CHECK_EQ(rs->r[i].ac_version, 3); /* little-endian: no 0x80 marker */
		CHECK_EQ(rs->r[i].ac_comm[ACCT_COMM - 1], 0);
	}
}

/* The one record of process pid: NULL when none, a failure when several. */
static const struct acct_v3 *find(const struct records *rs, pid_t pid)
{
	const struct acct_v3 *found = 0;
	for (int i = 0; i < rs->n; i++) {
		if (rs->r[i].ac_pid != (uint32_t)pid)
			continue;
		CHECK(!found);
		found = &rs->r[i];
	}
	return found;
}

/*
 * Only the records of this program and its children: while accounting is
 * on, every process of the system that ends leaves one.
 */
static void keep_mine(struct records *rs)
{
	int n = 0;
	for (int i = 0; i < rs->n; i++) {
		if (rs->r[i].ac_pid == (uint32_t)getpid() || rs->r[i].ac_ppid == (uint32_t)getpid())
			rs->r[n++] = rs->r[i];
	}
	rs->n = n;
}

static long file_size(const char *path)
{
	struct stat st;
	CHECK_EQ(rr(stat(path, &st)), 0);
	return st.st_size;
}

static void make_file(const char *path)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
	CHECK(fd >= 0);
	close(fd);
}

/* A child that exits with code at once: its pid. */
static pid_t quick_child(int code)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(code);
	CHECK_EQ(wait_status(pid), code << 8);
	return pid;
}

/* ---- the table of children ---- */

enum kind { EXIT0, EXIT3, KILLED, CORE, EXEC, LONG_NAME, SETUID, THREADS, SLEEPER, TOUCHER };

struct child_case {
	const char *what;
	enum kind kind;
	int status;       /* the wait status, and the record's exit code */
	int flags;        /* ac_flag, exactly */
	const char *comm;
	unsigned uid, gid;
	pid_t pid;
	int got_status;
};

static volatile int touched;

/* Faults in pages of its own, then spins until the leader's exit kills it. */
static void *toucher_thread(void *arg)
{
	(void)arg;
	char *p = mmap(0, 512 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		_exit(96);
	for (long i = 0; i < 512; i++)
		p[i * PAGE] = 1;
	touched = 1;
	for (;;)
		;
	return 0;
}

static void run_child_body(enum kind k)
{
	switch (k) {
	case EXIT0:
		_exit(0);
	case EXIT3:
		_exit(3);
	case KILLED:
		kill(getpid(), SIGKILL);
		break;
	case CORE: {
		struct rlimit rl = { RLIM_INFINITY, RLIM_INFINITY };
		setrlimit(RLIMIT_CORE, &rl);
		if (chdir(CORE_DIR))
			_exit(90);
		*(volatile int *)0 = 1;
		break;
	}
	case EXEC: {
		char *const argv[] = { "acct_records", "exit", "5", 0 };
		execv(SELF, argv);
		_exit(91);
	}
	case LONG_NAME: {
		char *const argv[] = { "x", "exit", "6", 0 };
		execv(LONG_LINK, argv);
		_exit(92);
	}
	case SETUID:
		if (setgid(7) || setuid(1000))
			_exit(93);
		_exit(0);
	case THREADS: {
		pthread_t t;
		if (pthread_create(&t, 0, toucher_thread, 0))
			_exit(94);
		while (!touched)
			usleep(5000);
		exit(7);
	}
	case SLEEPER:
		usleep(300000);
		_exit(0);
	case TOUCHER: {
		char *p = mmap(0, 256 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			_exit(95);
		for (long i = 0; i < 256; i++)
			p[i * PAGE] = 1;
		_exit(0);
	}
	}
	_exit(99);
}

/* The core file, whatever name core_pattern gave it, and its directory. */
static void remove_cores(void)
{
	DIR *d = opendir(CORE_DIR);
	CHECK(d);
	int cores = 0;
	struct dirent *e;
	char path[300];
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		size_t n = strlen(e->d_name);
		if (n > 200)
			continue;
		memcpy(path, CORE_DIR "/", sizeof(CORE_DIR));
		memcpy(path + sizeof(CORE_DIR), e->d_name, n + 1);
		CHECK_EQ(rr(unlink(path)), 0);
		cores++;
	}
	closedir(d);
	/* core_pattern may send it elsewhere: the wait status already said it was written. */
	CHECK(cores <= 1);
	CHECK_EQ(rr(rmdir(CORE_DIR)), 0);
}

static void children_recorded(void)
{
	struct child_case cases[] = {
		{ " exit 0", EXIT0, 0, AFORK, "acct_records", 0, 0, 0, 0 },
		{ " exit 3", EXIT3, 3 << 8, AFORK, "acct_records", 0, 0, 0, 0 },
		{ " SIGKILL", KILLED, SIGKILL, AFORK | AXSIG, "acct_records", 0, 0, 0, 0 },
		{ " core dump", CORE, SIGSEGV | 0x80, AFORK | ACORE | AXSIG, "acct_records", 0, 0, 0, 0 },
		{ " exec'd", EXEC, 5 << 8, 0, "acct_records", 0, 0, 0, 0 },
		{ " long name", LONG_NAME, 6 << 8, 0, "acct_records_lo", 0, 0, 0, 0 },
		{ " setuid", SETUID, 0, AFORK | ASU, "acct_records", 1000, 7, 0, 0 },
		/* The leader's exit kills the spinning thread: its signal death flags the process. */
		{ " threads", THREADS, 7 << 8, AFORK | AXSIG, "acct_records", 0, 0, 0, 0 },
		{ " sleeper", SLEEPER, 0, AFORK, "acct_records", 0, 0, 0, 0 },
		{ " toucher", TOUCHER, 0, AFORK, "acct_records", 0, 0, 0, 0 },
	};
	const int n = (int)(sizeof(cases) / sizeof(cases[0]));

	CHECK_EQ(rr(mkdir(CORE_DIR, 0755)), 0);
	CHECK_EQ(rr(symlink(SELF, LONG_LINK)), 0);
	time_t t0 = time(0);
	double s0 = now_s();

	CHECK_EQ(rr(acct(PACCT)), 0);
	for (int i = 0; i < n; i++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0)
			run_child_body(cases[i].kind);
		cases[i].pid = pid;
		cases[i].got_status = wait_status(pid);
	}
	double elapsed = now_s() - s0;
	time_t t1 = time(0);

	static struct records rs;
	load(PACCT, &rs);
	for (int i = 0; i < n; i++) {
		const struct child_case *c = &cases[i];
		say("  case ", i, c->what);
		CHECK_EQ(c->got_status, c->status);
		const struct acct_v3 *r = find(&rs, c->pid);
		CHECK(r);
		CHECK_EQ(r->ac_flag, c->flags);
		CHECK_EQ(r->ac_exitcode, c->status);
		CHECK_EQ(strcmp(r->ac_comm, c->comm), 0);
		CHECK_EQ(r->ac_uid, c->uid);
		CHECK_EQ(r->ac_gid, c->gid);
		CHECK_EQ(r->ac_ppid, getpid());
		CHECK_EQ(r->ac_tty, 0);
		CHECK_EQ(r->ac_io, 0);
		CHECK_EQ(r->ac_rw, 0);
		CHECK_EQ(r->ac_swaps, 0);
		/* Started within the run; lived no longer than the whole run. */
		CHECK(r->ac_btime + 1 >= (uint32_t)t0 && r->ac_btime <= (uint32_t)t1);
		CHECK(r->ac_etime >= 0 && r->ac_etime <= elapsed * AHZ + 1);
		unsigned long cpu = comp(r->ac_utime) + comp(r->ac_stime);
		if (c->kind != THREADS)
			CHECK(cpu <= r->ac_etime + 2);
		if (c->kind == THREADS)
			CHECK(comp(r->ac_minflt) >= 512); /* the other thread's faults count */
		if (c->kind == SLEEPER) {
			CHECK(r->ac_etime >= 29);
			CHECK(cpu <= 5);
		}
		if (c->kind == TOUCHER) {
			CHECK(comp(r->ac_minflt) >= 256);
			CHECK(comp(r->ac_mem) >= 1024);
		}
		if (c->kind == EXEC)
			CHECK(comp(r->ac_mem) > 0 && comp(r->ac_mem) < 1024 * 1024);
	}
	unlink(LONG_LINK);
	remove_cores();
	put("acct_records: children recorded\n");
}

/* ---- refusals ---- */

static void refusals(void)
{
	static const struct {
		const char *what;
		const char *path;
		long err;
	} cases[] = {
		{ " a directory: its open fails", TOP, -EISDIR },
		{ " a device node", TOP "/null", -EACCES },
		{ " no such file", TOP "/missing", -ENOENT },
		{ " a file that cannot be written", "/proc/self/stat", -EIO },
		{ " a bad name pointer", (const char *)8, -EFAULT },
	};

	CHECK_EQ(rr(mknod(TOP "/null", S_IFCHR | 0666, makedev(1, 3))), 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		say("  refusal ", (long)i, cases[i].what);
		CHECK_EQ(rr(acct(cases[i].path)), cases[i].err);
	}
	unlink(TOP "/null");

	/* A read-only mount: the open's error. */
	CHECK_EQ(rr(mount("none", TOP, 0, MS_REMOUNT | MS_RDONLY, 0)), 0);
	CHECK_EQ(rr(acct(PACCT)), -EROFS);
	CHECK_EQ(rr(mount("none", TOP, 0, MS_REMOUNT, "size=1m")), 0);

	/* Without CAP_SYS_PACCT: neither on nor off. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setuid(1000))
			_exit(2);
		if (acct(PACCT) != -1 || errno != EPERM)
			_exit(3);
		if (acct(0) != -1 || errno != EPERM)
			_exit(4);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	/* Nothing was switched on: the exit left no record. */
	CHECK_EQ(file_size(PACCT), 0);
	put("acct_records: refusals\n");
}

/* ---- a child pid namespace with its own file ---- */

static void nested_namespace(void)
{
	int fds[2];
	CHECK_EQ(rr(pipe(fds)), 0);
	make_file(PACCT_NS);
	const long outer_before = file_size(PACCT);

	pid_t c = fork();
	CHECK(c >= 0);
	if (c == 0) {
		if (unshare(CLONE_NEWPID))
			_exit(2);
		pid_t g = fork();
		if (g < 0)
			_exit(3);
		if (g == 0) {
			/* The new namespace's init: its own file, one child. */
			if (getpid() != 1 || acct(PACCT_NS))
				_exit(4);
			pid_t h = fork();
			if (h == 0)
				_exit(4);
			int st;
			if (h != 2 || waitpid(h, &st, 0) != h || st != 4 << 8)
				_exit(5);
			_exit(0);
		}
		if (write(fds[1], &g, sizeof(g)) != sizeof(g))
			_exit(6);
		int st;
		if (waitpid(g, &st, 0) != g)
			_exit(7);
		_exit(st == 0 ? 0 : 8);
	}
	pid_t g;
	CHECK_EQ(read(fds[0], &g, sizeof(g)), sizeof(g));
	CHECK_EQ(wait_status(c), 0);
	close(fds[0]);
	close(fds[1]);

	/* Inside: the child (2, parent 1), init's exit, and init's record again as the namespace ended. */
	static struct records in, out;
	load(PACCT_NS, &in);
	CHECK_EQ(in.n, 3);
	CHECK_EQ(in.r[0].ac_pid, 2);
	CHECK_EQ(in.r[0].ac_ppid, 1);
	CHECK_EQ(in.r[0].ac_exitcode, 4 << 8);
	CHECK_EQ(in.r[1].ac_pid, 1);
	CHECK_EQ(in.r[1].ac_ppid, 0); /* its parent is outside the namespace */
	CHECK_EQ(in.r[2].ac_pid, 1);

	/* Outside: the same child with its ids here. */
	load(PACCT, &out);
	const struct acct_v3 *h = 0;
	for (int i = (int)(outer_before / 64); i < out.n; i++) {
		if (out.r[i].ac_ppid == (uint32_t)g) {
			CHECK(!h);
			h = &out.r[i];
		}
	}
	CHECK(h);
	CHECK(h->ac_pid != 2);
	CHECK_EQ(h->ac_exitcode, 4 << 8);
	const struct acct_v3 *gr = find(&out, g);
	CHECK(gr);
	CHECK_EQ(gr->ac_ppid, c);

	/* The namespace's file was closed with it. */
	const long ns_size = file_size(PACCT_NS);
	quick_child(1);
	CHECK_EQ(file_size(PACCT_NS), ns_size);
	put("acct_records: nested pid namespace\n");
}

/* ---- switching files and off ---- */

static void last_is_mine(const char *path)
{
	static struct records rs;
	load(path, &rs);
	CHECK(rs.n > 0);
	CHECK_EQ(rs.r[rs.n - 1].ac_pid, getpid());
	CHECK_EQ(rs.r[rs.n - 1].ac_ppid, getppid());
	CHECK_EQ(strcmp(rs.r[rs.n - 1].ac_comm, "acct_records"), 0);
}

static void switching(void)
{
	make_file(PACCT_B);
	CHECK_EQ(rr(acct(PACCT_B)), 0);
	last_is_mine(PACCT);
	const long a = file_size(PACCT);

	pid_t p = quick_child(8);
	static struct records rs;
	load(PACCT_B, &rs);
	CHECK(find(&rs, p));
	CHECK_EQ(file_size(PACCT), a);

	CHECK_EQ(rr(acct(0)), 0);
	last_is_mine(PACCT_B);
	const long b = file_size(PACCT_B);
	quick_child(9);
	CHECK_EQ(file_size(PACCT), a);
	CHECK_EQ(file_size(PACCT_B), b);
	CHECK_EQ(rr(acct(0)), 0); /* already off */
	put("acct_records: switching files and off\n");
}

/* ---- exits racing the switches ---- */

/*
 * Processes end on every processor while the file is switched back and
 * forth and off: each record lands whole in one of the files, and every
 * switch closes the old file cleanly.
 */
static void racing_switches(void)
{
	enum { WORKERS = 3, FORKS = 150, SWITCHES = 40 };
	volatile int *stop = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(stop != MAP_FAILED);
	make_file(PACCT);
	make_file(PACCT_B);

	pid_t workers[WORKERS];
	for (int w = 0; w < WORKERS; w++) {
		workers[w] = fork();
		CHECK(workers[w] >= 0);
		if (workers[w] == 0) {
			for (int i = 0; i < FORKS && !*stop; i++) {
				pid_t p = fork();
				if (p == 0)
					_exit(13);
				if (p < 0 || wait_status(p) != 13 << 8)
					_exit(2);
			}
			_exit(0);
		}
	}
	for (int i = 0; i < SWITCHES; i++) {
		CHECK_EQ(rr(acct(i % 5 == 4 ? 0 : (i & 1) ? PACCT_B : PACCT)), 0);
		usleep(2000);
	}
	*stop = 1;
	for (int w = 0; w < WORKERS; w++)
		CHECK_EQ(wait_status(workers[w]), 0);
	CHECK_EQ(rr(acct(0)), 0);

	static struct records rs;
	const char *files[] = { PACCT, PACCT_B };
	long children = 0;
	for (int f = 0; f < 2; f++) {
		load(files[f], &rs); /* whole records, each of version 3 */
		for (int i = 0; i < rs.n; i++) {
			if (rs.r[i].ac_exitcode != 13 << 8)
				continue;
			children++;
			CHECK_EQ(rs.r[i].ac_flag, AFORK);
			CHECK_EQ(strcmp(rs.r[i].ac_comm, "acct_records"), 0);
		}
	}
	CHECK(children > 0);
	munmap((void *)stop, PAGE);
	put("acct_records: exits racing the switches\n");
}

/* ---- unmounting ends accounting ---- */

static void unmounting(void)
{
	CHECK_EQ(rr(mkdir("/acct_m1", 0755)), 0);
	CHECK_EQ(rr(mkdir("/acct_m2", 0755)), 0);
	CHECK_EQ(rr(mount("none", "/acct_m1", "tmpfs", 0, "size=64k")), 0);
	CHECK_EQ(rr(mount("/acct_m1", "/acct_m2", 0, MS_BIND, 0)), 0);
	make_file("/acct_m1/f");

	CHECK_EQ(rr(acct("/acct_m2/f")), 0);
	pid_t p = quick_child(10);
	/* The file's mount goes although the file is open: accounting ends with it. */
	CHECK_EQ(rr(umount("/acct_m2")), 0);
	static struct records rs;
	load("/acct_m1/f", &rs);
	const long size = file_size("/acct_m1/f");
	keep_mine(&rs);
	CHECK_EQ(rs.n, 2);
	CHECK_EQ(rs.r[0].ac_pid, p);
	CHECK_EQ(rs.r[1].ac_pid, getpid()); /* the unmounter's own record */
	quick_child(11);
	CHECK_EQ(file_size("/acct_m1/f"), size);
	CHECK_EQ(rr(umount("/acct_m1")), 0);
	rmdir("/acct_m1");
	rmdir("/acct_m2");
	put("acct_records: unmounting ends accounting\n");
}

/* ---- paused and resumed by free space ---- */

static void write_sysctl(const char *text)
{
	int fd = open("/proc/sys/kernel/acct", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
}

/* Occurrences of text in the kernel log. */
static int log_count(const char *text)
{
	static char buf[1 << 17];
	int n = klogctl(3, buf, sizeof(buf) - 1);
	CHECK(n >= 0);
	buf[n] = 0;
	int count = 0;
	for (char *p = buf; (p = strstr(p, text)); p++)
		count++;
	return count;
}

static void free_space(void)
{
	char text[64];
	int fd = open("/proc/sys/kernel/acct", O_RDONLY);
	CHECK(fd >= 0);
	long got = read(fd, text, sizeof(text) - 1);
	close(fd);
	CHECK(got > 0);
	text[got] = 0;
	CHECK_EQ(strcmp(text, "4\t2\t30\n"), 0);
	/* Check the space at every record. */
	write_sysctl("4 2 0");

	/* 100 blocks: the accounting file's, the filler's and the "free" ones. */
	CHECK_EQ(rr(mkdir("/acct_s", 0755)), 0);
	CHECK_EQ(rr(mount("none", "/acct_s", "tmpfs", 0, "size=400k")), 0);
	make_file("/acct_s/f");
	int filler = open("/acct_s/filler", O_CREAT | O_RDWR, 0600);
	CHECK(filler >= 0);
	const int paused0 = log_count("Process accounting paused");
	const int resumed0 = log_count("Process accounting resumed");

	static const struct {
		int free;       /* blocks left free */
		int recorded;   /* the next exit leaves a record */
	} steps[] = {
		{ 99, 1 }, { 3, 1 }, { 2, 0 }, { 3, 0 }, { 4, 1 }, { 3, 1 }, { 50, 1 },
	};
	static char page[PAGE];
	CHECK_EQ(rr(acct("/acct_s/f")), 0);
	long records = 0;
	for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		say("  free blocks ", steps[i].free, "");
		const long acct_blocks = (file_size("/acct_s/f") + PAGE - 1) / PAGE;
		const long pages = 100 - acct_blocks - steps[i].free;
		CHECK_EQ(rr(ftruncate(filler, pages * PAGE)), 0);
		for (long pg = 0; pg < pages; pg++) {
			CHECK_EQ(rr(lseek(filler, pg * PAGE, SEEK_SET)), pg * PAGE);
			CHECK_EQ(rr(write(filler, page, PAGE)), PAGE);
		}
		struct statfs sf;
		CHECK_EQ(rr(statfs("/acct_s", &sf)), 0);
		CHECK_EQ(sf.f_blocks, 100);
		CHECK_EQ(sf.f_bavail, steps[i].free);
		quick_child(12);
		records += steps[i].recorded;
		static struct records rs;
		load("/acct_s/f", &rs);
		keep_mine(&rs);
		CHECK_EQ(rs.n, records);
	}
	CHECK_EQ(log_count("Process accounting paused"), paused0 + 1);
	/* A new file starts out paused: its first check resumes it, and says so. */
	CHECK_EQ(log_count("Process accounting resumed"), resumed0 + 2);

	CHECK_EQ(rr(acct(0)), 0);
	close(filler);
	write_sysctl("4 2 30");
	CHECK_EQ(rr(umount("/acct_s")), 0);
	rmdir("/acct_s");
	put("acct_records: paused and resumed by free space\n");
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "exit") == 0)
		_exit(atoi(argv[2]));

	struct stat st;
	int proc_here = 0;
	if (stat("/proc/self/stat", &st) != 0) {
		mkdir("/proc", 0555);
		CHECK_EQ(rr(mount("proc", "/proc", "proc", 0, 0)), 0);
		proc_here = 1;
	}
	CHECK_EQ(rr(mkdir(TOP, 0755)), 0);
	CHECK_EQ(rr(mount("none", TOP, "tmpfs", 0, "size=1m")), 0);
	make_file(PACCT);

	refusals();
	children_recorded();
	nested_namespace();
	switching();
	racing_switches();
	unmounting();
	free_space();

	CHECK_EQ(rr(umount(TOP)), 0);
	rmdir(TOP);
	if (proc_here)
		umount2("/proc", MNT_DETACH);
	put("acct_records: passed\n");
	return 0;
}
