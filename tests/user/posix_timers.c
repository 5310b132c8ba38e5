/*
 * POSIX clocks and timers seen from a process.
 *
 * Clock ids: a table of CPU-clock ids (a pid, a thread bit and a clock type
 * packed into a negative id) run through every clock call: clock_gettime,
 * clock_getres, clock_settime, clock_nanosleep and timer_create. Type 3 is
 * no clock, a pid that does not exist or a thread of another process names
 * none, and an id whose low bits mark a descriptor clock on a file that is
 * no clock is refused too.
 *
 * Timers that notify no one are never started: they read their time left
 * from the clock, and 0 once expired.
 *
 * Timers: every clock (real time, monotonic, boot time, the alarm clocks
 * when the machine has them and we may use them, this process's and this
 * thread's CPU time, and the CPU time of another process) x relative and
 * absolute x one-shot and periodic x the signal handled, blocked and
 * ignored. Each case checks what timer_gettime and the old value of
 * timer_settime report right after setting (within one tick of the value
 * set), then: handled, one signal per expiry, each counting its overruns;
 * blocked, a single signal at the unblock whose overrun count is every
 * expiry missed meanwhile (and timer_getoverrun agrees); ignored, a
 * periodic timer keeps running and a one-shot one reads zero once expired.
 * A periodic timer on a wall clock is also held back: a real-time loop on
 * its processor keeps its callback from running for a few expiries, during
 * which it still reads a time left within one interval, and the signal that
 * comes after counts every expiry passed.
 * Times are judged against readings of the clock taken around each step,
 * so a slow machine moves the bounds instead of failing a case. A failed
 * case prints one FAIL line and the program goes on with the next.
 */
#include "uprog.h"
#include <time.h>

#define NS_PER_MS 1000000LL
#define TICK_NS (4 * NS_PER_MS)
#define VALUE_NS (20 * NS_PER_MS)
#define INTERVAL_NS (20 * NS_PER_MS)
#define TIMER_SIG SIGUSR1

/* Our own packing of a CPU-clock id: the complement of the pid, the thread bit, the type. */
static clockid_t cpu_clock_id(pid_t pid, int thread, int type)
{
	return (clockid_t)(((unsigned)~pid << 3) | (thread ? 4u : 0u) | (unsigned)type);
}

static long long ts_ns(struct timespec t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

static struct timespec ns_ts(long long ns)
{
	struct timespec t = { (time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL) };
	return t;
}

/* The raw calls: the kernel's answer, not a library's shortcut. */
static long long clock_ns(clockid_t c)
{
	struct timespec t;
	if (syscall(SYS_clock_gettime, c, &t))
		return -1;
	return ts_ns(t);
}

static int raw_err(long r) { return r < 0 ? errno : 0; }

/* One output line, built piece by piece. */
struct line {
	char b[320];
	size_t n;
};

static void l_str(struct line *l, const char *s)
{
	while (*s && l->n < sizeof(l->b) - 2)
		l->b[l->n++] = *s++;
}

static void l_num(struct line *l, long long v)
{
	char tmp[24];
	if (v < 0) {
		l_str(l, "-");
		v = -v;
	}
	fmt_num(tmp, (unsigned long)v, 0);
	l_str(l, tmp);
}

static void l_put(struct line *l)
{
	l->b[l->n++] = '\n';
	l->b[l->n] = 0;
	put(l->b);
}

static int failures;

/* ------------------------------------------------------------ clock ids */

struct id_row {
	const char *name;
	clockid_t id;
	int valid;     /* a clock: read, resolution and timers work, setting is refused with EPERM */
	int sleep_err; /* what clock_nanosleep on it until a time long passed answers */
	long res_ns;   /* resolution of a valid clock */
};

static void check_id_call(const struct id_row *r, const char *call, int got, int want)
{
	if (got == want)
		return;
	struct line l = { .n = 0 };
	l_str(&l, "FAIL clock id ");
	l_str(&l, r->name);
	l_str(&l, " (");
	l_num(&l, r->id);
	l_str(&l, ") ");
	l_str(&l, call);
	l_str(&l, ": error ");
	l_num(&l, got);
	l_str(&l, ", want ");
	l_num(&l, want);
	l_put(&l);
	failures++;
}

static void clock_id_table(void)
{
	pid_t me = getpid();
	pid_t gone = fork();
	CHECK(gone >= 0);
	if (gone == 0)
		_exit(0);
	CHECK(WIFEXITED(wait_status(gone)));

	/* Another process, alive while the table runs. */
	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0) {
		for (;;)
			pause();
	}

	/* A thread cannot sleep on its own CPU clock; a descriptor clock has no sleep. */
	const struct id_row rows[] = {
		{ "own thread, type 3", cpu_clock_id(0, 1, 3), 0, EINVAL, 0 },
		{ "own thread, scheduler", cpu_clock_id(0, 1, 2), 1, EINVAL, 1 },
		{ "own thread, virtual", cpu_clock_id(0, 1, 1), 1, EINVAL, TICK_NS },
		{ "own thread, profiling", cpu_clock_id(0, 1, 0), 1, EINVAL, TICK_NS },
		{ "own process, scheduler", cpu_clock_id(0, 0, 2), 1, 0, 1 },
		{ "own process, virtual", cpu_clock_id(0, 0, 1), 1, 0, TICK_NS },
		{ "own process, profiling", cpu_clock_id(0, 0, 0), 1, 0, TICK_NS },
		{ "own pid as process, scheduler", cpu_clock_id(me, 0, 2), 1, 0, 1 },
		{ "own pid as thread, scheduler", cpu_clock_id(me, 1, 2), 1, EINVAL, 1 },
		{ "own pid as thread, type 3", cpu_clock_id(me, 1, 3), 0, EINVAL, 0 },
		{ "other process, scheduler", cpu_clock_id(other, 0, 2), 1, 0, 1 },
		{ "other process as thread", cpu_clock_id(other, 1, 2), 0, EINVAL, 0 },
		{ "other process as thread, type 3", cpu_clock_id(other, 1, 3), 0, EINVAL, 0 },
		{ "reaped pid, scheduler", cpu_clock_id(gone, 0, 2), 0, EINVAL, 0 },
		{ "reaped pid as thread, type 3", cpu_clock_id(gone, 1, 3), 0, EINVAL, 0 },
		{ "descriptor clock on fd 0", cpu_clock_id(0, 0, 3), 0, EOPNOTSUPP, 0 },
	};

	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const struct id_row *r = &rows[i];
		struct timespec ts = { -1, -1 };

		check_id_call(r, "clock_gettime", raw_err(syscall(SYS_clock_gettime, r->id, &ts)), r->valid ? 0 : EINVAL);
		ts.tv_sec = ts.tv_nsec = -1;
		int err = raw_err(syscall(SYS_clock_getres, r->id, &ts));
		check_id_call(r, "clock_getres", err, r->valid ? 0 : EINVAL);
		if (!err && r->valid && (ts.tv_sec != 0 || ts.tv_nsec != r->res_ns))
			check_id_call(r, "clock_getres resolution", (int)ts.tv_nsec, (int)r->res_ns);

		struct timespec set = { 1, 0 };
		check_id_call(r, "clock_settime", raw_err(syscall(SYS_clock_settime, r->id, &set)),
			      r->valid ? EPERM : EINVAL);

		/* Until the clock's zero, always passed: a sleep on a clock returns at once. */
		struct timespec past = { 0, 0 };
		check_id_call(r, "clock_nanosleep",
			      raw_err(syscall(SYS_clock_nanosleep, r->id, TIMER_ABSTIME, &past, 0)),
			      r->sleep_err);

		struct sigevent sev;
		memset(&sev, 0, sizeof(sev));
		sev.sigev_notify = SIGEV_NONE;
		int tid = -1;
		err = raw_err(syscall(SYS_timer_create, r->id, &sev, &tid));
		check_id_call(r, "timer_create", err, r->valid ? 0 : EINVAL);
		if (!err)
			CHECK_EQ(syscall(SYS_timer_delete, tid), 0);
	}

	kill(other, SIGKILL);
	wait_status(other);
	if (!failures)
		put("posix_timers: clock ids checked by every clock call\n");
}

/* ------------------------------------------------------------ timer table */

enum clock_kind { WALL, SELF_CPU, OTHER_CPU };
enum disposition { HANDLED, BLOCKED, IGNORED, HELD_BACK };

struct clock_row {
	const char *name;
	clockid_t id; /* OTHER_CPU: filled in per case */
	enum clock_kind kind;
	int alarm; /* skipped when the machine cannot wake us or we may not */
};

struct tcase {
	const struct clock_row *clock;
	int abs, periodic;
	enum disposition disp;
};

static const char *const disp_names[] = { "handled", "blocked", "ignored", "handled, held back" };

/* Above the threads that run timer callbacks. */
#define HOLD_PRIO 10

/* What the handler saw of the current case's signals. */
static volatile int cur_tag;
static volatile clockid_t cur_clock;
static volatile int sig_count, sig_stray, first_overrun;
static volatile long long sig_runs, first_at, last_at;

static void on_timer(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	if (si->si_code != SI_TIMER || si->si_value.sival_int != cur_tag) {
		sig_stray++;
		return;
	}
	long long t = clock_ns(cur_clock);
	if (sig_count == 0) {
		first_at = t;
		first_overrun = si->si_overrun;
	}
	last_at = t;
	sig_count++;
	sig_runs += 1 + si->si_overrun;
}

static void set_disposition(int ignore)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	if (ignore) {
		sa.sa_handler = SIG_IGN;
	} else {
		sa.sa_sigaction = on_timer;
		sa.sa_flags = SA_SIGINFO | SA_RESTART;
	}
	CHECK_EQ(sigaction(TIMER_SIG, &sa, 0), 0);
}

static void mask_timer_sig(int how)
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, TIMER_SIG);
	CHECK_EQ(sigprocmask(how, &s, 0), 0);
}

/* A failed case: one line naming it, what was wrong, what came and the range wanted. */
static int case_fail(const struct tcase *k, const char *what, long long got, long long lo, long long hi)
{
	struct line l = { .n = 0 };
	l_str(&l, "FAIL timer ");
	l_str(&l, k->clock->name);
	l_str(&l, k->abs ? " absolute " : " relative ");
	l_str(&l, k->periodic ? "periodic " : "one-shot ");
	l_str(&l, disp_names[k->disp]);
	l_str(&l, ": ");
	l_str(&l, what);
	l_str(&l, " ");
	l_num(&l, got);
	l_str(&l, ", want ");
	l_num(&l, lo);
	if (hi != lo) {
		l_str(&l, "..");
		l_num(&l, hi);
	}
	l_put(&l);
	failures++;
	return -1;
}

static void sleep_ms(long ms)
{
	struct timespec t = { 0, ms * NS_PER_MS };
	nanosleep(&t, 0);
}

/*
 * Lets the clock run to until: a CPU clock of ours by spinning, the others
 * by sleeping a millisecond at a time. 0, or -1 when it does not get there
 * within 5 s of monotonic time.
 */
static int run_clock_to(const struct clock_row *c, long long until)
{
	long long give_up = clock_ns(CLOCK_MONOTONIC) + 5000 * NS_PER_MS;
	while (clock_ns(c->id) < until) {
		if (clock_ns(CLOCK_MONOTONIC) > give_up)
			return -1;
		if (c->kind != SELF_CPU)
			sleep_ms(1);
	}
	return 0;
}

/* Waits up to ms of monotonic time for want signals of the current case, letting the clock run. */
static void await_signals(const struct clock_row *c, int want, long ms)
{
	long long give_up = clock_ns(CLOCK_MONOTONIC) + ms * NS_PER_MS;
	while (sig_count < want && clock_ns(CLOCK_MONOTONIC) < give_up) {
		if (c->kind != SELF_CPU)
			sleep_ms(1);
		else
			clock_ns(c->id);
	}
}

/* Expiries of a timer first due at e0 that have come by clock time t. */
static long long expiries(const struct tcase *k, long long e0, long long t)
{
	if (t < e0)
		return 0;
	return k->periodic ? (t - e0) / INTERVAL_NS + 1 : 1;
}

/* The remaining time read back must lie between these, given the expiry range and the reading times. */
static int check_remaining(const struct tcase *k, const char *what, const struct itimerspec *it, long long e_lo,
			   long long e_hi, long long t_lo, long long t_hi, long long lag)
{
	long long rem = ts_ns(it->it_value), lo = e_lo - t_hi - lag, hi = e_hi - t_lo + lag;
	if (rem < lo || rem > hi)
		return case_fail(k, what, rem, lo, hi);
	long long iv = ts_ns(it->it_interval), want_iv = k->periodic ? INTERVAL_NS : 0;
	if (iv != want_iv)
		return case_fail(k, "interval read back", iv, want_iv, want_iv);
	return 0;
}

/* The system call itself: the C library's wrapper refuses to change a single thread's policy. */
static long set_policy(int policy, int prio)
{
	struct sched_param sp = { .sched_priority = prio };
	return syscall(SYS_sched_setscheduler, 0, policy, &sp);
}

/* Signals plus overruns: each expiry up to the last signal's re-arm counted once; one may have come since. */
static int check_runs(const struct tcase *k, long long e_lo, long long e_hi, long long lag)
{
	const long long runs = sig_runs, at = last_at;
	const long long lo = k->periodic ? expiries(k, e_hi, at - lag) - 1 : 1;
	const long long hi = k->periodic ? expiries(k, e_lo, at) : 1;
	if (runs < lo || runs > hi)
		return case_fail(k, "signals plus overruns", runs, lo, hi);
	return 0;
}

static int timer_case_body(const struct tcase *k, int tid)
{
	const struct clock_row *c = k->clock;
	/* Process CPU time reaches the timers at the scheduler's pace: up to a tick behind the clock read. */
	const long long lag = c->kind == WALL ? 0 : TICK_NS;
	const int flags = k->abs ? TIMER_ABSTIME : 0;
	struct itimerspec its, cur, old;

	memset(&its, 0, sizeof(its));
	its.it_interval = ns_ts(k->periodic ? INTERVAL_NS : 0);

	long long t0 = clock_ns(c->id);
	its.it_value = ns_ts(k->abs ? t0 + VALUE_NS : VALUE_NS);
	memset(&old, 0x55, sizeof(old));
	if (syscall(SYS_timer_settime, tid, flags, &its, &old))
		return case_fail(k, "timer_settime error", errno, 0, 0);
	if (ts_ns(old.it_value) != 0 || ts_ns(old.it_interval) != 0)
		return case_fail(k, "old value of a new timer", ts_ns(old.it_value), 0, 0);
	if (syscall(SYS_timer_gettime, tid, &cur))
		return case_fail(k, "timer_gettime error", errno, 0, 0);
	long long t1 = clock_ns(c->id);
	if (check_remaining(k, "remaining after setting", &cur, t0 + VALUE_NS, k->abs ? t0 + VALUE_NS : t1 + VALUE_NS,
			    t0, t1, lag))
		return -1;

	/* Set again: the old value is what was left of the first setting. */
	long long t2 = clock_ns(c->id);
	if (!k->abs)
		its.it_value = ns_ts(VALUE_NS);
	if (syscall(SYS_timer_settime, tid, flags, &its, &old))
		return case_fail(k, "timer_settime error", errno, 0, 0);
	long long t3 = clock_ns(c->id);
	if (check_remaining(k, "old value when set again", &old, t0 + VALUE_NS, k->abs ? t0 + VALUE_NS : t1 + VALUE_NS,
			    t2, t3, lag))
		return -1;
	const long long e_lo = k->abs ? t0 + VALUE_NS : t2 + VALUE_NS;
	const long long e_hi = k->abs ? t0 + VALUE_NS : t3 + VALUE_NS;

	switch (k->disp) {
	case HANDLED: {
		const int want = k->periodic ? 3 : 1;
		await_signals(c, want, 5000);
		if (!k->periodic && run_clock_to(c, e_hi + 2 * TICK_NS + lag))
			return case_fail(k, "clock stalled at", clock_ns(c->id), e_hi, e_hi);
		mask_timer_sig(SIG_BLOCK);
		const int n = sig_count;
		if (n < want || (!k->periodic && n != 1))
			return case_fail(k, "signals", n, want, want);
		if (first_at < e_lo - lag)
			return case_fail(k, "first signal early at", first_at - e_lo, 0, 0);
		return check_runs(k, e_lo, e_hi, lag);
	}
	case HELD_BACK: {
		/*
		 * The timer was armed on this processor, whose timer callbacks now
		 * wait behind us: spin past a few expiries, read the timer meanwhile.
		 */
		const long long until = e_hi + 2 * INTERVAL_NS + INTERVAL_NS / 2;
		if (set_policy(SCHED_FIFO, HOLD_PRIO))
			return case_fail(k, "sched_setscheduler error", errno, 0, 0);
		const long long give_up = clock_ns(CLOCK_MONOTONIC) + 5000 * NS_PER_MS;
		while (clock_ns(c->id) < until && clock_ns(CLOCK_MONOTONIC) < give_up)
			;
		const int err = syscall(SYS_timer_gettime, tid, &cur) ? errno : 0;
		const int seen = sig_count;
		CHECK_EQ(set_policy(SCHED_OTHER, 0), 0);
		if (err)
			return case_fail(k, "timer_gettime error", err, 0, 0);
		const long long rem = ts_ns(cur.it_value);
		if (rem < 1 || rem > INTERVAL_NS)
			return case_fail(k, "remaining while its callback is held back", rem, 1, INTERVAL_NS);
		await_signals(c, seen + 1, 1000);
		mask_timer_sig(SIG_BLOCK);
		if (sig_count <= seen)
			return case_fail(k, "signals after the hold", sig_count, seen + 1, seen + 1);
		return check_runs(k, e_lo, e_hi, lag);
	}
	case BLOCKED: {
		const long long until = (k->periodic ? e_hi + 2 * INTERVAL_NS + INTERVAL_NS / 2 : e_hi + VALUE_NS / 2) + lag;
		if (run_clock_to(c, until))
			return case_fail(k, "clock stalled at", clock_ns(c->id), until, until);
		if (sig_count)
			return case_fail(k, "signals while blocked", sig_count, 0, 0);
		const long long ta = clock_ns(c->id);
		mask_timer_sig(SIG_UNBLOCK);
		/* A timer whose firing a stalled machine held back: its signal comes a little later. */
		await_signals(c, 1, 200);
		const long long tb = clock_ns(c->id);
		mask_timer_sig(SIG_BLOCK);
		if (sig_count < 1)
			return case_fail(k, "signals at the unblock", sig_count, 1, 1);
		long long lo = expiries(k, e_hi, ta - lag) - 1, hi = expiries(k, e_lo, tb) - 1;
		if (first_overrun < lo || first_overrun > hi)
			return case_fail(k, "overrun at the unblock", first_overrun, lo, hi);
		if (sig_count == 1) {
			long long o = syscall(SYS_timer_getoverrun, tid);
			if (o != first_overrun)
				return case_fail(k, "timer_getoverrun", o, first_overrun, first_overrun);
		}
		return 0;
	}
	case IGNORED: {
		const long long until = (k->periodic ? e_hi + 2 * INTERVAL_NS + INTERVAL_NS / 2 : e_hi + VALUE_NS / 2) +
					2 * TICK_NS + lag;
		if (run_clock_to(c, until))
			return case_fail(k, "clock stalled at", clock_ns(c->id), until, until);
		/* A one-shot timer still due reads 1 ns until it fires; a stalled machine may hold it back. */
		long long rem, give_up = clock_ns(CLOCK_MONOTONIC) + 200 * NS_PER_MS;
		do {
			if (syscall(SYS_timer_gettime, tid, &cur))
				return case_fail(k, "timer_gettime error", errno, 0, 0);
			rem = ts_ns(cur.it_value);
			if (c->kind != SELF_CPU)
				sleep_ms(1);
		} while (!k->periodic && rem == 1 && clock_ns(CLOCK_MONOTONIC) < give_up);
		if (k->periodic && (rem < 1 || rem > INTERVAL_NS + lag))
			return case_fail(k, "remaining of a periodic timer whose signal is ignored", rem, 1, INTERVAL_NS + lag);
		if (!k->periodic && rem != 0)
			return case_fail(k, "remaining of an expired one-shot timer", rem, 0, 0);
		return 0;
	}
	}
	return 0;
}

/* A process that only spins, whose CPU clock the OTHER_CPU cases use. */
static pid_t start_spinner(void)
{
	pid_t p = fork();
	CHECK(p >= 0);
	if (p == 0) {
		for (;;)
			__asm__ volatile("" ::: "memory");
	}
	return p;
}

static int run_timer_case(const struct tcase *k, int tag)
{
	struct clock_row row = *k->clock;
	struct tcase kk = *k;
	pid_t spinner = 0;
	cpu_set_t cpus;
	kk.clock = &row;

	/* A held-back timer is armed on the one processor we keep to. */
	CHECK_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
	if (k->disp == HELD_BACK) {
		cpu_set_t one;
		int cpu = 0;
		while (!CPU_ISSET(cpu, &cpus))
			cpu++;
		CPU_ZERO(&one);
		CPU_SET(cpu, &one);
		CHECK_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	}

	if (row.kind == OTHER_CPU) {
		spinner = start_spinner();
		row.id = cpu_clock_id(spinner, 0, 2);
	}
	cur_tag = tag;
	cur_clock = row.id;
	sig_count = sig_stray = first_overrun = 0;
	sig_runs = first_at = last_at = 0;
	set_disposition(k->disp == IGNORED);
	mask_timer_sig(k->disp == BLOCKED ? SIG_BLOCK : SIG_UNBLOCK);

	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = TIMER_SIG;
	sev.sigev_value.sival_int = tag;
	int tid = -1, r;
	if (syscall(SYS_timer_create, row.id, &sev, &tid))
		r = case_fail(&kk, "timer_create error", errno, 0, 0);
	else
		r = timer_case_body(&kk, tid);

	/* Leave nothing for the next case: the timer gone and any signal it left taken. */
	mask_timer_sig(SIG_BLOCK);
	if (tid != -1)
		CHECK_EQ(syscall(SYS_timer_delete, tid), 0);
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, TIMER_SIG);
	struct timespec zero = { 0, 0 };
	while (sigtimedwait(&s, 0, &zero) == TIMER_SIG)
		;
	if (!r && sig_stray)
		r = case_fail(&kk, "stray signals", sig_stray, 0, 0);
	if (spinner) {
		kill(spinner, SIGKILL);
		wait_status(spinner);
	}
	CHECK_EQ(sched_setaffinity(0, sizeof(cpus), &cpus), 0);
	return r;
}

/* Whether the alarm clock c can carry a timer here: 0, or the reason it cannot. */
static int alarm_usable(clockid_t c)
{
	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_NONE;
	int tid;
	if (syscall(SYS_timer_create, c, &sev, &tid))
		return errno;
	CHECK_EQ(syscall(SYS_timer_delete, tid), 0);
	return 0;
}

static void timer_table(void)
{
	static const struct clock_row clocks[] = {
		{ "CLOCK_REALTIME", CLOCK_REALTIME, WALL, 0 },
		{ "CLOCK_MONOTONIC", CLOCK_MONOTONIC, WALL, 0 },
		{ "CLOCK_BOOTTIME", CLOCK_BOOTTIME, WALL, 0 },
		{ "CLOCK_REALTIME_ALARM", CLOCK_REALTIME_ALARM, WALL, 1 },
		{ "CLOCK_BOOTTIME_ALARM", CLOCK_BOOTTIME_ALARM, WALL, 1 },
		{ "CLOCK_PROCESS_CPUTIME_ID", CLOCK_PROCESS_CPUTIME_ID, SELF_CPU, 0 },
		{ "CLOCK_THREAD_CPUTIME_ID", CLOCK_THREAD_CPUTIME_ID, SELF_CPU, 0 },
		{ "another process's CPU clock", 0, OTHER_CPU, 0 },
	};
	int tag = 1, ran = 0, failed = 0;

	for (size_t ci = 0; ci < sizeof(clocks) / sizeof(clocks[0]); ci++) {
		const struct clock_row *c = &clocks[ci];
		if (c->alarm) {
			int why = alarm_usable(c->id);
			if (why) {
				say("posix_timers: no timers on this alarm clock here, error ", why, "");
				continue;
			}
		}
		for (int abs = 0; abs < 2; abs++)
			for (int periodic = 0; periodic < 2; periodic++)
				for (int d = HANDLED; d <= HELD_BACK; d++) {
					const struct tcase k = { c, abs, periodic, (enum disposition)d };
					if (d == HELD_BACK && (c->kind != WALL || !periodic))
						continue;
					if (run_timer_case(&k, tag++))
						failed++;
					ran++;
				}
	}
	set_disposition(0);
	mask_timer_sig(SIG_UNBLOCK);
	say("posix_timers: timer cases run: ", ran, "");
	if (!failed)
		put("posix_timers: timer table passed\n");
}

/*
 * A timer that notifies no one is never started: reading it works out the
 * time left from its expiry and the clock, and an expired one-shot reads 0.
 */
static void unnotified_timers(void)
{
	static const clockid_t clocks[] = { CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME };
	int bad = 0;

	for (size_t i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++)
		for (int abs = 0; abs < 2; abs++) {
			struct sigevent sev;
			memset(&sev, 0, sizeof(sev));
			sev.sigev_notify = SIGEV_NONE;
			int tid;
			CHECK_EQ(syscall(SYS_timer_create, clocks[i], &sev, &tid), 0);
			struct itimerspec its, cur;
			memset(&its, 0, sizeof(its));
			long long t0 = clock_ns(clocks[i]);
			its.it_value = ns_ts(abs ? t0 + VALUE_NS : VALUE_NS);
			CHECK_EQ(syscall(SYS_timer_settime, tid, abs ? TIMER_ABSTIME : 0, &its, 0), 0);
			CHECK_EQ(syscall(SYS_timer_gettime, tid, &cur), 0);
			long long t1 = clock_ns(clocks[i]), rem = ts_ns(cur.it_value);
			if (rem < VALUE_NS - (t1 - t0) || rem > VALUE_NS) {
				say("FAIL unnotified timer on clock ", clocks[i], abs ? " absolute: remaining" : " relative: remaining");
				say("  got ", (long)rem, " ns");
				bad++;
			}
			struct timespec wait = ns_ts(VALUE_NS + TICK_NS);
			while (nanosleep(&wait, &wait))
				;
			CHECK_EQ(syscall(SYS_timer_gettime, tid, &cur), 0);
			if (ts_ns(cur.it_value) != 0) {
				say("FAIL unnotified expired one-shot on clock ", clocks[i], ": remaining not 0");
				bad++;
			}
			CHECK_EQ(syscall(SYS_timer_delete, tid), 0);
		}
	failures += bad;
	if (!bad)
		put("posix_timers: unnotified timers read their time left\n");
}

int main(void)
{
	clock_id_table();
	unnotified_timers();
	timer_table();
	if (failures) {
		say("posix_timers: ", failures, " failures");
		return 1;
	}
	put("posix_timers: passed\n");
	return 0;
}
