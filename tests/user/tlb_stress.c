/*
 * Stale translations under load. Worker threads remap (MAP_FIXED, fresh
 * pages), rewrite in place, write-protect and unmap random slots of one
 * area; checker threads check them; a forker forks children that snapshot
 * their copy and check it stays unchanged. Every page carries its slot and
 * the slot's generation, changed under the slot's lock, so a processor that
 * keeps a translation after the change shows itself:
 *   - an old generation read after a remap (a stale entry to freed pages);
 *   - a read of an unmapped slot, or a write to a write-protected one, that
 *     does not fault;
 *   - a child whose copy changes (a parent's write through a writable entry
 *     that fork's write-protection should have flushed).
 * Checkers mostly read without the lock (a sequence number per slot says
 * whether a change overlapped the read), so a translation they used stays
 * cached across the other processors' changes.
 * argv[1]: seconds to run (default 2; the soak runs give more).
 */
#include "uprog.h"
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#define SLOTS 16
#define SLOT_PAGES 4
#define P 4096UL
#define WORKERS 3
#define CHECKERS 2

enum { UNMAPPED, RW, RO };

static char *area;
static pthread_mutex_t lock[SLOTS];
static unsigned long gen[SLOTS];
static int state[SLOTS];
/* Odd while a worker changes the slot: lock-free readers judge only what an even value brackets. */
static unsigned long seq[SLOTS];
static int have_mprotect;
static volatile int stop;
static unsigned long ops[4], checks, forks;
/* The processors the workers and checkers were seen on. */
static unsigned long cpus_seen;

static void note_cpu(void)
{
	unsigned cpu = 0;
	if (!syscall(SYS_getcpu, &cpu, 0, 0) && cpu < 64)
		__atomic_fetch_or(&cpus_seen, 1UL << cpu, __ATOMIC_RELAXED);
}

static __thread sigjmp_buf thread_jmp;
static __thread volatile int thread_sig, thread_code;

static void thread_fault(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	thread_sig = sig;
	thread_code = si->si_code;
	siglongjmp(thread_jmp, 1);
}

static int tprobe(volatile unsigned long *p, int write, unsigned long v, unsigned long *out)
{
	thread_sig = 0;
	if (sigsetjmp(thread_jmp, 1))
		return thread_sig;
	if (write)
		*p = v;
	else
		*out = *p;
	return 0;
}

static char *slot_addr(int s)
{
	return area + (unsigned long)s * (SLOT_PAGES + 1) * P;
}

static unsigned long word(int s, unsigned long g)
{
	return ((unsigned long)s << 40) | g;
}

static void fail(const char *what, int s, unsigned long got, unsigned long want)
{
	say("FAIL tlb_stress: ", s, what);
	say_hex("  got ", got);
	say_hex("  want ", want);
	_exit(1);
}

static unsigned rnd(unsigned *seed)
{
	*seed = *seed * 1103515245u + 12345u;
	return *seed >> 8;
}

static void fill(int s)
{
	unsigned long w = word(s, ++gen[s]);
	for (int pg = 0; pg < SLOT_PAGES; pg++)
		*(volatile unsigned long *)(slot_addr(s) + pg * P + (pg * 64 % P)) = w;
}

static void check_slot(int s)
{
	for (int pg = 0; pg < SLOT_PAGES; pg++) {
		volatile unsigned long *p = (volatile unsigned long *)(slot_addr(s) + pg * P + (pg * 64 % P));
		unsigned long v = 0;
		int r = tprobe(p, 0, 0, &v);
		if (state[s] == UNMAPPED) {
			if (r != SIGSEGV)
				fail(": read of an unmapped slot did not fault", s, v, 0);
			continue;
		}
		if (r)
			fail(": mapped slot faulted on read", s, (unsigned long)r, 0);
		if (v != word(s, gen[s]))
			fail(": stale contents", s, v, word(s, gen[s]));
		if (state[s] == RO) {
			r = tprobe(p, 1, 0xdead, 0);
			if (r != SIGSEGV || thread_code != SEGV_ACCERR)
				fail(": write to a read-only slot did not fault", s, *p, word(s, gen[s]));
		}
	}
}

/* Reads a slot without its lock: 1 when no change overlapped the read (and it was right), else 0. */
static int read_slot_unlocked(int s)
{
	unsigned long v[SLOT_PAGES];
	int r[SLOT_PAGES];
	unsigned long q1 = __atomic_load_n(&seq[s], __ATOMIC_ACQUIRE);
	if (q1 & 1)
		return 0;
	int st = state[s];
	unsigned long g = gen[s];
	for (int pg = 0; pg < SLOT_PAGES; pg++) {
		v[pg] = 0;
		r[pg] = tprobe((volatile unsigned long *)(slot_addr(s) + pg * P + (pg * 64 % P)), 0, 0, &v[pg]);
	}
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (__atomic_load_n(&seq[s], __ATOMIC_RELAXED) != q1)
		return 0;
	for (int pg = 0; pg < SLOT_PAGES; pg++) {
		if (st == UNMAPPED && r[pg] != SIGSEGV)
			fail(": unlocked read of an unmapped slot did not fault", s, v[pg], 0);
		if (st != UNMAPPED && r[pg])
			fail(": mapped slot faulted on an unlocked read", s, (unsigned long)r[pg], 0);
		if (st != UNMAPPED && v[pg] != word(s, g))
			fail(": stale contents on an unlocked read", s, v[pg], word(s, g));
	}
	return 1;
}

static void *worker(void *arg)
{
	unsigned seed = (unsigned)(uintptr_t)arg * 7919u + 1;
	while (!stop) {
		int s = (int)(rnd(&seed) % SLOTS);
		unsigned op = rnd(&seed) % 4;
		pthread_mutex_lock(&lock[s]);
		__atomic_store_n(&seq[s], seq[s] + 1, __ATOMIC_RELEASE);
		switch (op) {
		case 0: /* fresh pages */
			if (mmap(slot_addr(s), SLOT_PAGES * P, PROT_READ | PROT_WRITE,
				 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != slot_addr(s))
				fail(": remap failed", s, 0, 0);
			state[s] = RW;
			fill(s);
			break;
		case 1: /* rewrite in place */
			if (state[s] == RW)
				fill(s);
			break;
		case 2: /* write-protect, or make writable again */
			if (!have_mprotect || state[s] == UNMAPPED)
				break;
			if (mprotect(slot_addr(s), SLOT_PAGES * P, state[s] == RW ? PROT_READ : PROT_READ | PROT_WRITE))
				fail(": mprotect failed", s, 0, 0);
			state[s] = state[s] == RW ? RO : RW;
			break;
		case 3:
			if (munmap(slot_addr(s), SLOT_PAGES * P))
				fail(": munmap failed", s, 0, 0);
			state[s] = UNMAPPED;
			break;
		}
		__atomic_fetch_add(&ops[op], 1, __ATOMIC_RELAXED);
		__atomic_store_n(&seq[s], seq[s] + 1, __ATOMIC_RELEASE);
		if ((ops[op] & 63) == 0)
			note_cpu();
		pthread_mutex_unlock(&lock[s]);
	}
	return 0;
}

static void *checker(void *arg)
{
	unsigned seed = (unsigned)(uintptr_t)arg * 104729u + 3;
	while (!stop) {
		int s = (int)(rnd(&seed) % SLOTS);
		if (rnd(&seed) % 8 == 0) {
			/* Under the lock: write probes too. */
			pthread_mutex_lock(&lock[s]);
			check_slot(s);
			pthread_mutex_unlock(&lock[s]);
		} else if (!read_slot_unlocked(s)) {
			continue;
		}
		if ((__atomic_fetch_add(&checks, 1, __ATOMIC_RELAXED) & 63) == 0)
			note_cpu();
	}
	return 0;
}

/* The child: its copy, read twice with the parent's threads busy in between, must not change. */
static void child_snapshot(void)
{
	unsigned long first[SLOTS][SLOT_PAGES];
	int mapped[SLOTS][SLOT_PAGES];
	for (int round = 0; round < 2; round++) {
		for (int s = 0; s < SLOTS; s++)
			for (int pg = 0; pg < SLOT_PAGES; pg++) {
				unsigned long v = 0;
				volatile unsigned long *p =
					(volatile unsigned long *)(slot_addr(s) + pg * P + (pg * 64 % P));
				int ok = tprobe(p, 0, 0, &v) == 0;
				if (!round) {
					mapped[s][pg] = ok;
					first[s][pg] = v;
				} else if (ok != mapped[s][pg] || v != first[s][pg]) {
					fail(": child's copy changed", s, v, first[s][pg]);
				}
			}
		for (int i = 0; i < 200; i++)
			sched_yield();
	}
	_exit(0);
}

static void *forker(void *arg)
{
	(void)arg;
	while (!stop) {
		pid_t pid = fork();
		if (pid < 0)
			fail(": fork failed", 0, (unsigned long)errno, 0);
		if (pid == 0)
			child_snapshot();
		int st = wait_status(pid);
		if (st != 0)
			fail(": child failed", 0, (unsigned long)st, 0);
		__atomic_fetch_add(&forks, 1, __ATOMIC_RELAXED);
	}
	return 0;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
	int seconds = argc > 1 ? atoi(argv[1]) : 2;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = thread_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGSEGV, &sa, 0);

	area = mmap(0, SLOTS * (SLOT_PAGES + 1) * P, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	for (int s = 0; s < SLOTS; s++) {
		pthread_mutex_init(&lock[s], 0);
		/* Each slot its own area: the page between two slots stays unmapped. */
		CHECK_EQ(munmap(slot_addr(s) + SLOT_PAGES * P, P), 0);
		CHECK(mmap(slot_addr(s), SLOT_PAGES * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
			   -1, 0) == slot_addr(s));
		state[s] = RW;
		fill(s);
	}
	have_mprotect = mprotect(slot_addr(0), SLOT_PAGES * P, PROT_READ | PROT_WRITE) == 0;

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setguardsize(&attr, 0);
	pthread_attr_setstacksize(&attr, 128 * 1024);
	pthread_t th[WORKERS + CHECKERS + 1];
	int n = 0;
	for (int i = 0; i < WORKERS; i++)
		CHECK_EQ(pthread_create(&th[n++], &attr, worker, (void *)(uintptr_t)i), 0);
	for (int i = 0; i < CHECKERS; i++)
		CHECK_EQ(pthread_create(&th[n++], &attr, checker, (void *)(uintptr_t)i), 0);
	CHECK_EQ(pthread_create(&th[n++], &attr, forker, 0), 0);

	double end = now() + seconds;
	while (now() < end) {
		struct timespec ts = { 0, 50 * 1000 * 1000 };
		nanosleep(&ts, 0);
	}
	stop = 1;
	for (int i = 0; i < n; i++)
		CHECK_EQ(pthread_join(th[i], 0), 0);
	for (int s = 0; s < SLOTS; s++)
		check_slot(s);
	CHECK(ops[0] > 0 && checks > 0 && forks > 0);
	say("tlb_stress: remaps ", (long)ops[0], "");
	say("tlb_stress: checks ", (long)checks, "");
	say("tlb_stress: forks ", (long)forks, "");
	say("tlb_stress: processors used ", __builtin_popcountl(cpus_seen), "");
	/* With several processors the point is to run on more than one of them. */
	cpu_set_t allowed;
	if (!sched_getaffinity(0, sizeof(allowed), &allowed) && CPU_COUNT(&allowed) > 1)
		CHECK(__builtin_popcountl(cpus_seen) > 1);
	put(have_mprotect ? "tlb_stress: passed\n" : "tlb_stress: passed (without protection changes)\n");
	return 0;
}
