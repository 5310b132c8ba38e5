/*
 * Memory pressure for the out-of-memory checks.
 *
 *   oom_hog hog                 allocate and touch 1 MiB chunks until killed
 *   oom_hog hold MIB ADJ FILE   set oom_score_adj to ADJ, allocate and fill
 *                               MIB MiB, write "ready" to FILE, then wait for
 *                               SIGUSR1 and check the contents: prints
 *                               "oom_hog: hold intact" or "... corrupted"
 *   oom_hog forkbomb NPROC      as user 1000 with RLIMIT_NPROC NPROC, fork
 *                               sleeping children until fork fails; prints
 *                               the count and the error, kills the children
 *   oom_hog stat                print MemFree and Cached (kB) and the
 *                               dentry count on one line
 *   oom_hog sacrifice           the killer's victim has children: one with
 *                               1 MiB, one with 4 MiB forked by a second
 *                               thread, and one sharing the victim's 16 MiB
 *                               (clone with CLONE_VM); SysRq f must kill the
 *                               4 MiB child and spare the rest
 *   oom_hog sacrifice leader-exits
 *                               the same, asked for by another thread once
 *                               the victim's leader has exited alone (the
 *                               group keeps the address space)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define CHUNK (1UL << 20)

static int hog(void)
{
	unsigned long mib = 0;

	for (;;) {
		/*
		 * Not charged against the commit limit: the heuristic would refuse
		 * new areas long before the memory runs out, and only touching
		 * pages fills the machine.
		 */
		char *p = mmap(NULL, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			       -1, 0);

		if (p == MAP_FAILED) {
			printf("oom_hog: mmap: %s\n", strerror(errno));
			return 1;
		}
		for (unsigned long i = 0; i < CHUNK; i += 4096)
			p[i] = (char)(i >> 12);
		mib++;
		if (mib % 32 == 0) {
			printf("oom_hog: %lu MiB\n", mib);
			fflush(stdout);
		}
	}
	return 1;
}

static volatile sig_atomic_t got_usr1;
static void on_usr1(int sig) { (void)sig; got_usr1 = 1; }

static unsigned long fill_word(unsigned long i) { return i * 0x9E3779B97F4A7C15UL ^ 0x5a5a; }

static int hold(unsigned long mib, const char *adj, const char *ready)
{
	unsigned long words = mib * CHUNK / sizeof(unsigned long);
	unsigned long *p;
	FILE *f;

	f = fopen("/proc/self/oom_score_adj", "w");
	if (!f || fprintf(f, "%s\n", adj) < 0 || fclose(f) != 0) {
		printf("oom_hog: cannot set oom_score_adj: %s\n", strerror(errno));
		return 1;
	}
	signal(SIGUSR1, on_usr1);
	p = mmap(NULL, mib * CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		printf("oom_hog: mmap: %s\n", strerror(errno));
		return 1;
	}
	for (unsigned long i = 0; i < words; i++)
		p[i] = fill_word(i);
	f = fopen(ready, "w");
	if (f) {
		fputs("ready\n", f);
		fclose(f);
	}
	while (!got_usr1)
		pause();
	for (unsigned long i = 0; i < words; i++) {
		if (p[i] != fill_word(i)) {
			printf("oom_hog: hold corrupted at word %lu\n", i);
			return 1;
		}
	}
	printf("oom_hog: hold intact\n");
	return 0;
}

static int forkbomb(long nproc)
{
	struct rlimit rl = { (rlim_t)nproc, (rlim_t)nproc };
	pid_t pids[4096];
	int n = 0;
	int err = 0;

	/* Root ignores the process limit: become an ordinary user first. */
	if (setgid(1000) || setuid(1000)) {
		printf("oom_hog: setuid: %s\n", strerror(errno));
		return 1;
	}
	if (setrlimit(RLIMIT_NPROC, &rl)) {
		printf("oom_hog: setrlimit: %s\n", strerror(errno));
		return 1;
	}
	while (n < (int)(sizeof(pids) / sizeof(pids[0]))) {
		pid_t pid = fork();

		if (pid == 0) {
			pause();
			_exit(0);
		}
		if (pid < 0) {
			err = errno;
			break;
		}
		pids[n++] = pid;
	}
	printf("oom_hog: forked %d children, then %s\n", n, err == EAGAIN ? "EAGAIN" : strerror(err));
	for (int i = 0; i < n; i++)
		kill(pids[i], SIGKILL);
	for (int i = 0; i < n; i++)
		waitpid(pids[i], NULL, 0);
	return err == EAGAIN ? 0 : 1;
}

/* Maps and touches mib MiB of private memory: the caller's resident size grows by it. */
static int touch(unsigned long mib)
{
	char *p = mmap(NULL, mib * CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (p == MAP_FAILED)
		return -1;
	for (unsigned long i = 0; i < mib * CHUNK; i += 4096)
		p[i] = 1;
	return 0;
}

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int ok = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);

	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

static int ready_pipe[2];	/* each child and the second thread write one byte when set */
static int larger_pipe[2];	/* the second thread: the larger child's pid, then its wait status */

/* A child with its own mib MiB: reports and waits to be killed. */
static void own_memory_child(unsigned long mib)
{
	char c = touch(mib) ? 'E' : 'x';

	if (write(ready_pipe[1], &c, 1) != 1)
		_exit(1);
	for (;;)
		pause();
}

/* Forks the larger child, so that it is a child of this thread; waits for it and stays. */
static void *second_thread(void *arg)
{
	int st = 0;
	pid_t pid = fork();

	(void)arg;
	if (pid == 0)
		own_memory_child(4);
	if (write(larger_pipe[1], &pid, sizeof(pid)) != sizeof(pid) || pid < 0)
		return NULL;
	if (waitpid(pid, &st, 0) != pid)
		st = -1;
	if (write(larger_pipe[1], &st, sizeof(st)) != sizeof(st))
		return NULL;
	for (;;)
		pause();
}

static int sharer_fn(void *arg)
{
	(void)arg;
	for (;;)
		syscall(SYS_pause);
	return 0;
}

static pid_t small, sharer;
static int mounted;

/* Whether the task's /proc state is zombie: a thread-group leader gone before its threads. */
static int is_zombie(pid_t tid)
{
	char path[64], text[512];
	int fd, n;
	char *end;

	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	n = (int)read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	text[n] = 0;
	end = strrchr(text, ')');
	return end && end[1] == ' ' && end[2] == 'Z';
}

/* Asks for the kill and checks who died: the larger child alone. */
static int sacrifice_check(void)
{
	int st = 0, killed, live;

	if (write_text("/proc/sysrq-trigger", "f")) {
		printf("oom_hog: sacrifice: cannot ask for a kill: %s\n", strerror(errno));
		return 1;
	}
	alarm(30);
	if (read(larger_pipe[0], &st, sizeof(st)) != sizeof(st) || st == -1) {
		printf("oom_hog: sacrifice: lost the larger child\n");
		return 1;
	}
	alarm(0);
	killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
	printf("oom_hog: sacrifice: the larger child %s\n", killed ? "was killed" : "ended otherwise");
	live = waitpid(small, &st, WNOHANG) == 0 && waitpid(sharer, &st, WNOHANG) == 0;
	printf("oom_hog: sacrifice: the smaller child and the sharer %s\n", live ? "live" : "died");
	kill(small, SIGKILL);
	kill(sharer, SIGKILL);
	waitpid(small, NULL, 0);
	waitpid(sharer, NULL, 0);
	if (mounted)
		umount2("/proc", MNT_DETACH);
	return killed && live ? 0 : 1;
}

/* Waits until the leader has exited (its address space with it), then checks. */
static void *after_leader(void *arg)
{
	pid_t leader = (pid_t)(long)arg;

	for (int i = 0; i < 3000 && !is_zombie(leader); i++)
		usleep(10000);
	if (!is_zombie(leader)) {
		printf("oom_hog: sacrifice: the leader did not exit\n");
		exit(1);
	}
	exit(sacrifice_check());
}

static int sacrifice(int leader_exits)
{
	static char sharer_stack[65536] __attribute__((aligned(16)));
	pthread_t thread;
	pid_t larger = -1;
	struct stat sb;
	char c;

	/* The in-kernel runner starts it without /proc: mounted here, and gone again at the end. */
	if (stat("/proc/self/stat", &sb)) {
		mkdir("/proc", 0555);
		if (mount("proc", "/proc", "proc", 0, NULL)) {
			printf("oom_hog: sacrifice: mount proc: %s\n", strerror(errno));
			return 1;
		}
		mounted = 1;
	}
	if (pipe(ready_pipe) || pipe(larger_pipe)) {
		printf("oom_hog: sacrifice: set-up: %s\n", strerror(errno));
		return 1;
	}
	small = fork();
	if (small == 0)
		own_memory_child(1);
	sharer = clone(sharer_fn, sharer_stack + sizeof(sharer_stack), CLONE_VM | SIGCHLD, NULL);
	if (small < 0 || sharer < 0 || pthread_create(&thread, NULL, second_thread, NULL) ||
	    read(larger_pipe[0], &larger, sizeof(larger)) != sizeof(larger) || larger < 0) {
		printf("oom_hog: sacrifice: no children: %s\n", strerror(errno));
		return 1;
	}
	for (int i = 0; i < 2; i++) {
		if (read(ready_pipe[0], &c, 1) != 1 || c != 'x') {
			printf("oom_hog: sacrifice: a child could not fill its memory\n");
			return 1;
		}
	}
	/*
	 * Filled after the forks, so that only the parent and the sharer hold it;
	 * the parent is the one chosen, with the largest score by far.
	 */
	if (touch(16) || write_text("/proc/self/oom_score_adj", "1000\n")) {
		printf("oom_hog: sacrifice: cannot ask for a kill: %s\n", strerror(errno));
		return 1;
	}
	if (!leader_exits)
		return sacrifice_check();
	/* The leader leaves the group alone, without its address space; another thread checks. */
	if (pthread_create(&thread, NULL, after_leader, (void *)(long)getpid())) {
		printf("oom_hog: sacrifice: set-up: %s\n", strerror(errno));
		return 1;
	}
	syscall(SYS_exit, 0);
	return 1;
}

static long meminfo(const char *key)
{
	char line[256];
	long v = -1;
	FILE *f = fopen("/proc/meminfo", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		if (!strncmp(line, key, strlen(key)) && line[strlen(key)] == ':') {
			v = strtol(line + strlen(key) + 1, NULL, 10);
			break;
		}
	}
	fclose(f);
	return v;
}

static int stat_line(void)
{
	long dentries = -1;
	FILE *f = fopen("/proc/sys/fs/dentry-state", "r");

	if (f) {
		if (fscanf(f, "%ld", &dentries) != 1)
			dentries = -1;
		fclose(f);
	}
	printf("MemFree %ld Cached %ld dentries %ld\n", meminfo("MemFree"), meminfo("Cached"), dentries);
	return 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc >= 2 && !strcmp(argv[1], "hog"))
		return hog();
	if (argc >= 5 && !strcmp(argv[1], "hold"))
		return hold(strtoul(argv[2], NULL, 0), argv[3], argv[4]);
	if (argc >= 3 && !strcmp(argv[1], "forkbomb"))
		return forkbomb(strtol(argv[2], NULL, 0));
	if (argc >= 2 && !strcmp(argv[1], "stat"))
		return stat_line();
	if (argc >= 2 && !strcmp(argv[1], "sacrifice"))
		return sacrifice(argc >= 3 && !strcmp(argv[2], "leader-exits"));
	fprintf(stderr, "usage: oom_hog hog | hold MIB ADJ FILE | forkbomb NPROC | stat | sacrifice [leader-exits]\n");
	return 2;
}
