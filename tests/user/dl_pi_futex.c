/*
 * A deadline process waits for a priority-inheriting futex held by a process
 * that is writing to the console, as a cyclic stressor's deadline process
 * does beside the other stressors' output: directly, and through a middle
 * process that holds the first futex and waits for the writer's. The writer
 * is boosted into the deadline class while it writes (through the middle
 * process when it is only boosted itself) and let go when it unlocks; every
 * process ends with status 0.
 */
#include "uprog.h"
#include <time.h>

#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define SCHED_DEADLINE_POLICY 6
#define MAX_WRITER_LINES 400
#define LINES_AFTER_WAITER 5

/* The system call's parameter block (its first version, 48 bytes). */
struct dl_attr {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;
	uint32_t sched_priority;
	uint64_t sched_runtime;
	uint64_t sched_deadline;
	uint64_t sched_period;
};

struct shared {
	volatile uint32_t f1, f2;   /* the futexes: 0 free, else the owner's thread id */
	volatile int writer_locked; /* the writer holds its futex */
	volatile int middle_ready;  /* the middle process holds f1 and goes for f2 */
	volatile int waiter_trying; /* the deadline process goes for f1 now */
	volatile int waiter_got;
	volatile int writer_lines;  /* lines written after the waiter went for the lock */
};

static struct shared *sh;

static long futex(volatile uint32_t *f, int op)
{
	return syscall(SYS_futex, f, op, 0, 0, 0, 0);
}

static void lock_pi(volatile uint32_t *f)
{
	long r;
	while ((r = futex(f, FUTEX_LOCK_PI)) != 0 && errno == EINTR)
		;
	CHECK_EQ(r, 0);
}

static void unlock_pi(volatile uint32_t *f)
{
	CHECK_EQ(futex(f, FUTEX_UNLOCK_PI), 0);
}

static void pause_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

static void spin_us(long us)
{
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	do
		clock_gettime(CLOCK_MONOTONIC, &b);
	while ((b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000 < us);
}

/* Holds f (f2 in the chain, else f1) and writes to the console until the waiter has come, and a little longer. */
static void writer(volatile uint32_t *f)
{
	lock_pi(f);
	sh->writer_locked = 1;
	for (int i = 0; i < MAX_WRITER_LINES && sh->writer_lines < LINES_AFTER_WAITER; i++) {
		say("dl_pi_futex: writer line ", i, "");
		if (sh->waiter_trying)
			sh->writer_lines++;
		spin_us(500);
	}
	unlock_pi(f);
	_exit(sh->writer_lines < LINES_AFTER_WAITER);
}

static void middle(void)
{
	while (!sh->writer_locked)
		pause_ms(1);
	lock_pi(&sh->f1);
	sh->middle_ready = 1;
	lock_pi(&sh->f2);
	unlock_pi(&sh->f2);
	unlock_pi(&sh->f1);
	_exit(0);
}

static void deadline_waiter(int chain)
{
	struct dl_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_DEADLINE_POLICY;
	attr.sched_runtime = 10 * 1000 * 1000;
	attr.sched_deadline = 100 * 1000 * 1000;
	attr.sched_period = 100 * 1000 * 1000;
	CHECK_EQ(syscall(SYS_sched_setattr, 0, &attr, 0), 0);

	while (!(chain ? sh->middle_ready : sh->writer_locked))
		pause_ms(1);
	/* Time for the middle process to block on the writer's futex. */
	if (chain)
		pause_ms(20);
	sh->waiter_trying = 1;
	lock_pi(&sh->f1);
	sh->waiter_got = 1;
	unlock_pi(&sh->f1);
	_exit(0);
}

static pid_t start(void (*fn)(void))
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		fn();
	return pid;
}

static int chain_mode;
static void run_writer(void) { writer(chain_mode ? &sh->f2 : &sh->f1); }
static void run_waiter(void) { deadline_waiter(chain_mode); }

static void scene(int chain)
{
	memset((void *)sh, 0, sizeof(*sh));
	chain_mode = chain;
	pid_t w = start(run_writer);
	pid_t m = chain ? start(middle) : 0;
	pid_t d = start(run_waiter);

	CHECK_EQ(wait_status(d), 0);
	if (m)
		CHECK_EQ(wait_status(m), 0);
	CHECK_EQ(wait_status(w), 0);
	CHECK_EQ(sh->waiter_got, 1);
	CHECK(sh->f1 == 0 && sh->f2 == 0);
}

int main(void)
{
	sh = mmap(0, sizeof(*sh), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(sh != MAP_FAILED);

	scene(0);
	put("dl_pi_futex: deadline waiter got the futex of a console writer\n");
	scene(1);
	put("dl_pi_futex: deadline waiter got it through a waiting middle process\n");
	return 0;
}
