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
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
	fprintf(stderr, "usage: oom_hog hog | hold MIB ADJ FILE | forkbomb NPROC | stat\n");
	return 2;
}
