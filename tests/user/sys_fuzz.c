/*
 * Random system calls from unprivileged processes: for argv[1] seconds,
 * argv[2] processes at a time (4 by default) each make calls of random
 * numbers with random arguments (descriptors, user buffers, wild and kernel
 * pointers, paths, lengths, flags) for half a second, then the next takes
 * its place; argv[3] is the seed (1 by default), so a run can be repeated.
 *
 * The processes give up every privilege first (user and group 65534, no
 * supplementary groups, their own session, nothing open on 0, 1 and 2). They
 * may do anything to themselves and to each other, die of it or block: this
 * program, which keeps its privileges, kills whatever outlives its time. No
 * process is created by the calls (fork, clone and exec are left out), so at
 * the end none may be left; the IPC objects they make live in an IPC
 * namespace of the program's own and go with it. Numbers outside the tables must give -38 every
 * time. Prints "sys_fuzz: <n> calls in <p> processes (<k> ended by signals)"
 * and "sys_fuzz: passed"; the suite that runs it judges the kernel's log and
 * counts tasks, files and pages before and after.
 */
#include "uprog.h"
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#define SCRATCH "/sys_fuzz"
#define SLICE_MS 500
#define GRACE_MS 1000
#define MAX_PROCS 16
#define ARENA_PAGES 64
#define PAGE 4096UL
#define HIGHEST_64 335   /* above the last 64-bit call */
#define FIRST_X32 512
#define LAST_X32 547

/* What the fuzzing processes report; shared with them, out of their calls' reach. */
struct shared {
	volatile unsigned long calls;
	volatile unsigned long bad_enosys;
	volatile long bad_nr, bad_ret;
};

static struct shared *sh;

static unsigned long rnd(unsigned long *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return *s;
}

/* Calls that end or multiply the process, or only return through a frame of its own. */
static int left_out(long nr)
{
	switch (nr) {
	case SYS_rt_sigreturn:
	case SYS_clone:
	case SYS_fork:
	case SYS_vfork:
	case SYS_execve:
	case SYS_execveat:
	case SYS_exit:
	case SYS_exit_group:
	case SYS_pause:
	case SYS_rt_sigsuspend:
		return 1;
	}
	return 0;
}

/* Calls whose first argument is an address in the caller's space, and its length the second. */
static int takes_range(long nr)
{
	switch (nr) {
	case SYS_mmap:
	case SYS_munmap:
	case SYS_mprotect:
	case SYS_mremap:
	case SYS_madvise:
	case SYS_msync:
	case SYS_mincore:
	case SYS_mlock:
	case SYS_munlock:
	case SYS_mlock2:
	case SYS_mbind:
	case SYS_pkey_mprotect:
	case SYS_remap_file_pages:
		return 1;
	}
	return 0;
}

static const char *const paths[] = {
	SCRATCH "/a", SCRATCH "/b", SCRATCH "/d", SCRATCH "/d/e", SCRATCH "/l", SCRATCH,
	"/", "/dev/null", "/dev/zero", "/dev/urandom", "/proc/self/status", "/proc/self/mem",
	"/proc/self/fd/0", "/sys/kernel/debug", "/proc/sys/kernel/hostname", "..", ".", "",
	"/proc/self/cwd/../../" SCRATCH "/a",
};

static char *arena;
static char long_path[8192];

static unsigned long any_arg(unsigned long *s)
{
	switch (rnd(s) % 16) {
	case 0:
		return 0;
	case 1:
		return (unsigned long)-1;
	case 2: /* a descriptor, mostly a live one */
		return 3 + rnd(s) % 24;
	case 3:
		return rnd(s) % 4;
	case 4: /* a buffer of the arena, maybe running off its end */
		return (unsigned long)arena + rnd(s) % (ARENA_PAGES * PAGE);
	case 5:
		return (unsigned long)paths[rnd(s) % (sizeof(paths) / sizeof(paths[0]))];
	case 6:
		return (unsigned long)long_path;
	case 7: /* unmapped, kernel, not canonical */
		return (unsigned long[]){ 0x1000, 0xffffffff81000000UL, 0x8000000000000000UL,
					  0x7ffffffff000UL, 0xffff880000000000UL }[rnd(s) % 5];
	case 8:
		return rnd(s) % 4096;
	case 9:
		return 1UL << (rnd(s) % 64);
	case 10:
		return rnd(s) & 0xffffffff;
	case 11:
		return (unsigned long)getpid();
	case 12:
		return PAGE * (1 + rnd(s) % 16);
	default:
		return rnd(s);
	}
}

/* One process's half second of calls. */
static void fuzz(unsigned long seed)
{
	unsigned long s = seed * 0x9e3779b97f4a7c15UL + 1;
	struct timespec t0, t;

	arena = mmap(0, ARENA_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (arena == MAP_FAILED)
		_exit(6);
	memset(long_path, 'x', sizeof(long_path) - 1);
	for (int i = 0; i < 12; i++) /* some descriptors to work on */
		open(paths[i % 6], i % 2 ? O_RDONLY : O_RDWR | O_CREAT, 0666);
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &t);
		if ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 > SLICE_MS)
			break;
		unsigned long a[6];
		for (int i = 0; i < 6; i++)
			a[i] = any_arg(&s);
		long nr;
		int outside = 0;
		switch (rnd(&s) % 32) {
		case 0: /* no such call: above the table, between the tables, past the x32 table, far off */
			outside = 1;
			nr = (long[]){ HIGHEST_64 + (long)(rnd(&s) % (FIRST_X32 - HIGHEST_64)), LAST_X32 + 1 + (long)(rnd(&s) % 1000),
				       -1 - (long)(rnd(&s) % 1000), 0x1000 + (long)(rnd(&s) % 0x3fff0000) }[rnd(&s) % 4];
			break;
		default:
			nr = (long)(rnd(&s) % HIGHEST_64);
			break;
		}
		if (left_out(nr))
			continue;
		if (takes_range(nr) && rnd(&s) % 4) {
			/* Within the arena: the shared record lies next to it. */
			unsigned long page = rnd(&s) % ARENA_PAGES;
			a[0] = (unsigned long)arena + PAGE * page;
			a[1] = PAGE * (1 + rnd(&s) % (ARENA_PAGES - page < 8 ? ARENA_PAGES - page : 8));
			if (nr == SYS_mmap)
				a[3] &= ~(unsigned long)MAP_FIXED;
		}
		long r = syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);

		__atomic_fetch_add(&sh->calls, 1, __ATOMIC_RELAXED);
		if (outside && (r != -1 || errno != ENOSYS)) {
			__atomic_fetch_add(&sh->bad_enosys, 1, __ATOMIC_RELAXED);
			sh->bad_nr = nr;
			sh->bad_ret = r == -1 ? -errno : r;
		}
	}
	_exit(0);
}

static void drop_privileges(void)
{
	/* Off the console: no terminal, and 0, 1 and 2 free for the calls' own files. */
	if (setsid() < 0)
		_exit(4);
	for (int fd = 0; fd < 3; fd++)
		close(fd);
	if (setgroups(0, 0) || setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
		_exit(5);
}

static long ms_since(const struct timespec *t0)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

static int remove_one(const char *path, const struct stat *st, int type, struct FTW *ftw)
{
	(void)st;
	(void)ftw;
	return type == FTW_DP ? rmdir(path) : unlink(path);
}

/* The scratch directory and whatever the calls made in it. */
static void remove_scratch(void)
{
	nftw(SCRATCH, remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

int main(int argc, char **argv)
{
	long seconds = argc > 1 ? atol(argv[1]) : 3;
	int nprocs = argc > 2 ? atoi(argv[2]) : 4;
	unsigned long seed = argc > 3 ? strtoul(argv[3], 0, 0) : 1;
	struct { pid_t pid; struct timespec start; } procs[MAX_PROCS] = { 0 };
	unsigned long started = 0, signalled = 0;
	int unstarted = 0; /* the exit status of a process that could not set itself up */
	struct timespec t0;

	CHECK(nprocs > 0 && nprocs <= MAX_PROCS);
	/*
	 * System V objects and POSIX message queues outlive the processes that
	 * make them: the calls make theirs in an IPC namespace of this
	 * program's own, which takes them along when it ends.
	 */
	CHECK_EQ(unshare(CLONE_NEWIPC), 0);
	sh = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(sh != MAP_FAILED);
	remove_scratch();
	CHECK_EQ(mkdir(SCRATCH, 0777), 0);
	CHECK_EQ(chmod(SCRATCH, 0777), 0);

	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (;;) {
		int running = 0;
		for (int i = 0; i < nprocs; i++) {
			if (procs[i].pid > 0 && ms_since(&procs[i].start) > SLICE_MS + GRACE_MS)
				kill(procs[i].pid, SIGKILL); /* blocked, stopped or lost: its time is up */
			if (procs[i].pid > 0)
				running++;
			if (procs[i].pid == 0 && ms_since(&t0) < seconds * 1000) {
				pid_t pid = fork();
				CHECK(pid >= 0);
				if (pid == 0) {
					drop_privileges();
					fuzz(seed + started);
				}
				procs[i].pid = pid;
				clock_gettime(CLOCK_MONOTONIC, &procs[i].start);
				started++;
				running++;
			}
		}
		if (!running)
			break;
		int status;
		pid_t pid;
		while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
			if (WIFSTOPPED(status)) {
				/* It asked to be traced by this program: it is not gone, and its time is up. */
				kill(pid, SIGKILL);
				continue;
			}
			if (WIFSIGNALED(status))
				signalled++;
			else if (WEXITSTATUS(status) >= 4 && WEXITSTATUS(status) <= 6)
				unstarted = WEXITSTATUS(status);
			for (int i = 0; i < nprocs; i++)
				if (procs[i].pid == pid)
					procs[i].pid = 0;
		}
		usleep(10000);
	}
	/* Every process was reaped: none is left behind. */
	CHECK_EQ(waitpid(-1, 0, WNOHANG), -1);
	CHECK_EQ(errno, ECHILD);
	remove_scratch();
	CHECK(access(SCRATCH, F_OK) != 0);
	if (sh->bad_enosys) {
		say("sys_fuzz: FAIL calls outside the tables not -38: ", (long)sh->bad_enosys, "");
		say("  last number ", sh->bad_nr, "");
		say("  returned ", sh->bad_ret, "");
		return 1;
	}
	if (unstarted)
		say("sys_fuzz: FAIL a process could not set itself up: exit status ", unstarted, "");
	CHECK(sh->calls > 0);
	char line[160], *p = line;
	p = fmt_num(stpcpy(p, "sys_fuzz: "), sh->calls, 0);
	p = fmt_num(stpcpy(p, " calls in "), started, 0);
	p = fmt_num(stpcpy(p, " processes ("), signalled, 0);
	strcpy(p, " ended by signals)\n");
	put(line);
	put("sys_fuzz: passed\n");
	return 0;
}
