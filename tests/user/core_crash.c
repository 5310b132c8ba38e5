/*
 * Dies of a core-dumping signal with known register values and a known
 * memory pattern, for the core-dump suite (tests/kernel/coredump_ktest.cpp)
 * and the gdb check of its core file.
 *
 *   core_crash crash [limit]    one thread; limit: the RLIMIT_CORE soft limit
 *                               to set first (unlimited when absent)
 *   core_crash threads          a second thread sleeps while the first crashes
 *   core_crash root             one thread, dumped as a set-ID program is
 *                               (root only)
 *   core_crash maps N           one thread with N more memory areas (pages
 *                               alternately readable and inaccessible)
 */
#include "uprog.h"
#include <pthread.h>
#include <stdlib.h>

/* The test image's call that sets this process's dump mode (2: as a set-ID program). */
#define NR_KTEST_CORE_ADOPT 509

/* Register values at the crash; the suite and the gdb check look for them. */
#define R12_VALUE 0x1212121234343434UL
#define R13_VALUE 0x1313131356565656UL
#define R14_VALUE 0x1414141478787878UL
#define R15_VALUE 0x151515159a9a9a9aUL
#define RBX_VALUE 0x0b0b0b0bcdcdcdcdUL

/* Word i of the pattern is PATTERN_BASE + i. */
#define PATTERN_BASE 0x5061747465726e00UL
unsigned long pattern[512] __attribute__((aligned(4096)));

static void *sleeper(void *arg)
{
	(void)arg;
	for (;;)
		pause();
	return NULL;
}

static void __attribute__((noreturn)) crash(void)
{
	__asm__ volatile("movabs %0, %%r12\n\t"
			 "movabs %1, %%r13\n\t"
			 "movabs %2, %%r14\n\t"
			 "movabs %3, %%r15\n\t"
			 "movabs %4, %%rbx\n\t"
			 "ud2"
			 :
			 : "i"(R12_VALUE), "i"(R13_VALUE), "i"(R14_VALUE), "i"(R15_VALUE), "i"(RBX_VALUE)
			 : "r12", "r13", "r14", "r15", "rbx", "memory");
	__builtin_unreachable();
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		put("usage: core_crash crash [limit] | threads\n");
		return 2;
	}
	for (unsigned int i = 0; i < sizeof(pattern) / sizeof(pattern[0]); i++)
		pattern[i] = PATTERN_BASE + i;

	/* Dump mode: 2 for a root-only dump, 1 for the user's own. */
	if (syscall(NR_KTEST_CORE_ADOPT, strcmp(argv[1], "root") == 0 ? 2 : 1) != 0) {
		put("FAIL: core adopt\n");
		return 1;
	}

	struct rlimit rl = { RLIM_INFINITY, RLIM_INFINITY };
	if (strcmp(argv[1], "crash") == 0 && argc > 2)
		rl.rlim_cur = strtoul(argv[2], NULL, 0);
	if (setrlimit(RLIMIT_CORE, &rl) != 0) {
		put("FAIL: setrlimit\n");
		return 1;
	}

	if (strcmp(argv[1], "maps") == 0 && argc > 2) {
		unsigned long n = strtoul(argv[2], NULL, 0);
		char *p = mmap(NULL, n * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			put("FAIL: mmap\n");
			return 1;
		}
		for (unsigned long i = 1; i < n; i += 2)
			if (mprotect(p + i * 4096, 4096, PROT_NONE) != 0) {
				put("FAIL: mprotect\n");
				return 1;
			}
	}
	if (strcmp(argv[1], "crash") == 0 || strcmp(argv[1], "root") == 0 || strcmp(argv[1], "maps") == 0)
		crash();
	if (strcmp(argv[1], "threads") == 0) {
		pthread_t t;
		if (pthread_create(&t, NULL, sleeper, NULL) != 0) {
			put("FAIL: pthread_create\n");
			return 1;
		}
		/* Let the thread reach its sleep. */
		usleep(20000);
		crash();
	}
	put("FAIL: unknown mode\n");
	return 2;
}
