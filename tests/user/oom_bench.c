/*
 * Time to kill a memory hog and get its memory back.
 *
 *   oom_bench [HOG]    HOG defaults to /bin/oom_hog
 *
 * Runs "HOG hog" (it touches memory until the out-of-memory killer kills
 * it), waits for it, then reads MemFree until it is back within 16 MiB of
 * the value before the run. Prints the hog's end and the two times from the
 * start ("oom_bench: killed after S s, memory back after S s") and
 * "result <ns>", the time until the memory was back (guest instructions
 * under icount). A failed run prints "FAIL".
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static unsigned long long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000ULL + ts.tv_nsec;
}

/*
 * MemFree in kB, or -1: read with a static buffer and without forking, since
 * right after the kill neither an allocation nor a fork may succeed yet.
 */
static long mem_free(void)
{
	static char buf[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	char *at = strstr(buf, "MemFree:");
	return at ? strtol(at + 8, NULL, 10) : -1;
}

int main(int argc, char **argv)
{
	const char *hog = argc > 1 ? argv[1] : "/bin/oom_hog";
	setvbuf(stdout, NULL, _IONBF, 0);
	const long before = mem_free();
	const unsigned long long t0 = ns();
	pid_t pid = fork();
	if (pid < 0) {
		printf("oom_bench: FAIL fork\n");
		return 1;
	}
	if (pid == 0) {
		/* Quiet: the hog's progress lines would cost console time. */
		freopen("/dev/null", "w", stdout);
		execl(hog, hog, "hog", (char *)NULL);
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	const unsigned long long t1 = ns();
	long now = mem_free();
	while (now < before - 16384 && ns() - t0 < 600000000000ULL)
		now = mem_free();
	const unsigned long long t2 = ns();
	if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL || now < before - 16384) {
		printf("oom_bench: FAIL status %#x, MemFree %ld kB before, %ld kB after\n", status, before, now);
		return 1;
	}
	printf("oom_bench: killed after %.3f s, memory back after %.3f s (MemFree %ld kB before, %ld kB after)\n",
	       (t1 - t0) / 1e9, (t2 - t0) / 1e9, before, now);
	printf("result %llu\n", t2 - t0);
	return 0;
}
