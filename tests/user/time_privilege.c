/*
 * Setting the system clock takes CAP_SYS_TIME in effect, whoever the
 * caller is and whichever call it uses: settimeofday (also for the time
 * zone alone), clock_settime, adjtimex and clock_adjtime with a mode that
 * changes the clock, and the 32-bit settimeofday, stime and clock_settime.
 * Reading through adjtimex stays open to everyone. A time before 1970 is
 * refused with EINVAL by the 32-bit setters as well.
 *
 * Each identity runs every call in a child. What a call did to the clock is
 * read as the distance between CLOCK_REALTIME and CLOCK_MONOTONIC around
 * it: host stalls move both clocks alike, a set or a shift moves only the
 * first. A call that sets the clock is undone at once; the parent puts the
 * clock back after each child in any case.
 */
#include "compat32.h"
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

#define NSEC 1000000000LL
/* How far a set or shift moves the clock. */
#define SHIFT_SEC 100
/* What measuring the distance of the two clocks may add to it. */
#define SLACK_NS 5000000LL

#define CAP_SYS_TIME_BIT (1U << 25)

static long long ns_of(clockid_t id)
{
	struct timespec ts;
	if (clock_gettime(id, &ts))
		_exit(97);
	return ts.tv_sec * NSEC + ts.tv_nsec;
}

/*
 * CLOCK_REALTIME - CLOCK_MONOTONIC, with the monotonic time it was taken
 * at: a realtime read between two monotonic reads less than a millisecond
 * apart (a stall of the host between them makes the pair useless).
 */
static long long realtime_offset(long long *mono)
{
	long long m1, r, m2;
	int tries = 0;
	do {
		m1 = ns_of(CLOCK_MONOTONIC);
		r = ns_of(CLOCK_REALTIME);
		m2 = ns_of(CLOCK_MONOTONIC);
	} while (m2 - m1 > 1000000 && ++tries < 1000);
	*mono = m1;
	return r - m1;
}

static long raw(long ret)
{
	return ret < 0 ? -errno : ret;
}

/* ---- the calls: each sets the clock to *set_to, shifts it by SHIFT_SEC, or leaves it ---- */

enum effect { SETS, SHIFTS, NONE };

/* Records the 32-bit calls point at, below 4 GiB. */
static struct low32 {
	int32_t tv[2];
	int32_t secs;
} *low;

static long call_settimeofday(long long *set_to)
{
	long long t = ns_of(CLOCK_REALTIME) + SHIFT_SEC * NSEC;
	struct timeval tv = { t / NSEC, (t % NSEC) / 1000 };
	*set_to = tv.tv_sec * NSEC + tv.tv_usec * 1000;
	return raw(syscall(SYS_settimeofday, &tv, 0));
}

static long call_settimeofday_zone(long long *set_to)
{
	struct timezone tz;
	(void)set_to;
	if (syscall(SYS_gettimeofday, 0, &tz))
		return -1000;
	return raw(syscall(SYS_settimeofday, 0, &tz));
}

static long call_clock_settime(long long *set_to)
{
	long long t = ns_of(CLOCK_REALTIME) + SHIFT_SEC * NSEC;
	struct timespec ts = { t / NSEC, t % NSEC };
	*set_to = t;
	return raw(syscall(SYS_clock_settime, CLOCK_REALTIME, &ts));
}

static long adjtimex_modes(unsigned int modes, int through_clock_adjtime)
{
	struct timex tx;
	memset(&tx, 0, sizeof(tx));
	tx.modes = modes;
	/* Microseconds: asking for nanoseconds would leave the NTP state in nanosecond mode. */
	if (modes & ADJ_SETOFFSET)
		tx.time.tv_sec = SHIFT_SEC;
	if (through_clock_adjtime)
		return raw(syscall(SYS_clock_adjtime, CLOCK_REALTIME, &tx));
	return raw(syscall(SYS_adjtimex, &tx));
}

static long call_adjtimex_setoffset(long long *set_to)
{
	(void)set_to;
	return adjtimex_modes(ADJ_SETOFFSET, 0);
}

/* A phase offset of 0: refused without the capability, no change with it (no PLL runs). */
static long call_adjtimex_offset(long long *set_to)
{
	(void)set_to;
	return adjtimex_modes(ADJ_OFFSET, 0);
}

static long call_adjtimex_read(long long *set_to)
{
	(void)set_to;
	return adjtimex_modes(0, 0);
}

static long call_clock_adjtime_setoffset(long long *set_to)
{
	(void)set_to;
	return adjtimex_modes(ADJ_SETOFFSET, 1);
}

static long call_settimeofday32(long long *set_to)
{
	long long t = ns_of(CLOCK_REALTIME) + SHIFT_SEC * NSEC;
	low->tv[0] = (int32_t)(t / NSEC);
	low->tv[1] = (int32_t)((t % NSEC) / 1000);
	*set_to = (long long)low->tv[0] * NSEC + low->tv[1] * 1000LL;
	return SYS32_2(79, low->tv, 0);
}

static long call_stime32(long long *set_to)
{
	long long t = ns_of(CLOCK_REALTIME) + SHIFT_SEC * NSEC;
	low->secs = (int32_t)(t / NSEC);
	*set_to = (long long)low->secs * NSEC;
	return SYS32_1(25, &low->secs);
}

static long call_clock_settime32(long long *set_to)
{
	long long t = ns_of(CLOCK_REALTIME) + SHIFT_SEC * NSEC;
	low->tv[0] = (int32_t)(t / NSEC);
	low->tv[1] = (int32_t)(t % NSEC);
	*set_to = t;
	return SYS32_2(264, CLOCK_REALTIME, low->tv);
}

static const struct call {
	const char *name;
	long (*run)(long long *set_to);
	enum effect effect;
	int needs_cap;
} calls[] = {
	{ "settimeofday", call_settimeofday, SETS, 1 },
	{ "settimeofday of the time zone", call_settimeofday_zone, NONE, 1 },
	{ "clock_settime(CLOCK_REALTIME)", call_clock_settime, SETS, 1 },
	{ "adjtimex ADJ_SETOFFSET", call_adjtimex_setoffset, SHIFTS, 1 },
	{ "adjtimex ADJ_OFFSET", call_adjtimex_offset, NONE, 1 },
	{ "clock_adjtime(CLOCK_REALTIME) ADJ_SETOFFSET", call_clock_adjtime_setoffset, SHIFTS, 1 },
	{ "adjtimex read", call_adjtimex_read, NONE, 0 },
	{ "int 0x80 settimeofday", call_settimeofday32, SETS, 1 },
	{ "int 0x80 stime", call_stime32, SETS, 1 },
	{ "int 0x80 clock_settime", call_clock_settime32, SETS, 1 },
};

/* ---- the identities ---- */

struct caps {
	struct {
		uint32_t version;
		int pid;
	} hdr;
	struct {
		uint32_t effective, permitted, inheritable;
	} data[2];
};

static void get_caps(struct caps *c)
{
	memset(c, 0, sizeof(*c));
	c->hdr.version = 0x20080522;
	CHECK_EQ(raw(syscall(SYS_capget, &c->hdr, c->data)), 0);
}

static void set_caps(struct caps *c)
{
	c->hdr.version = 0x20080522;
	c->hdr.pid = 0;
	CHECK_EQ(raw(syscall(SYS_capset, &c->hdr, c->data)), 0);
}

static void become_root(void)
{
}

/* Root whose effective set lacks CAP_SYS_TIME (it stays permitted). */
static void become_root_without_cap(void)
{
	struct caps c;
	get_caps(&c);
	c.data[0].effective &= ~CAP_SYS_TIME_BIT;
	set_caps(&c);
}

static void become_user(void)
{
	CHECK_EQ(setresgid(1000, 1000, 1000), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
}

/* Uid 1000 keeping CAP_SYS_TIME alone across the change of uid. */
static void become_user_with_cap(void)
{
	CHECK_EQ(prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	become_user();
	struct caps c;
	memset(&c, 0, sizeof(c));
	c.data[0].effective = c.data[0].permitted = CAP_SYS_TIME_BIT;
	set_caps(&c);
	get_caps(&c);
	CHECK_EQ(c.data[0].effective, CAP_SYS_TIME_BIT);
	CHECK_EQ(c.data[1].effective, 0);
}

static const struct identity {
	const char *name;
	void (*become)(void);
	int holds_cap;
	const char *done;
} identities[] = {
	{ "root", become_root, 1, "time_privilege: root sets the clock\n" },
	{ "root without CAP_SYS_TIME", become_root_without_cap, 0,
	  "time_privilege: root without CAP_SYS_TIME in effect is refused\n" },
	{ "uid 1000 with CAP_SYS_TIME", become_user_with_cap, 1,
	  "time_privilege: uid 1000 with only CAP_SYS_TIME sets the clock\n" },
	{ "uid 1000", become_user, 0, "time_privilege: uid 1000 is refused\n" },
};

/* "FAIL <identity>, <call>: <what>" as one line, then the values. */
static void fail(const struct identity *id, const struct call *c, const char *what, long long got,
		 long long want)
{
	char line[256] = "FAIL ";
	strcat(line, id->name);
	strcat(line, ", ");
	strcat(line, c->name);
	strcat(line, ": ");
	strcat(line, what);
	strcat(line, "\n");
	put(line);
	say("  got ", (long)got, "");
	say("  want ", (long)want, "");
	_exit(1);
}

/* Sets the clock back to realtime_offset() == offset: 0, or the error of clock_settime. */
static long restore_clock(long long offset)
{
	/* A stall of the host between the read and the set leaves the clock behind: set it again. */
	for (int tries = 0; tries < 10; tries++) {
		long long mono, t = ns_of(CLOCK_MONOTONIC) + offset;
		struct timespec ts = { t / NSEC, t % NSEC };
		long ret = raw(syscall(SYS_clock_settime, CLOCK_REALTIME, &ts));
		if (ret)
			return ret;
		long long now = realtime_offset(&mono);
		if (now >= offset - SLACK_NS && now <= offset + SLACK_NS)
			break;
	}
	return 0;
}

static void run_calls(const struct identity *id)
{
	id->become();
	for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
		const struct call *c = &calls[i];
		int allowed = id->holds_cap || !c->needs_cap;
		long long mono_before, mono_after, set_to = 0;
		long long before = realtime_offset(&mono_before);
		long ret = c->run(&set_to);
		long long after = realtime_offset(&mono_after);

		if (allowed && ret < 0)
			fail(id, c, "refused with", ret, 0);
		if (!allowed && ret != -EPERM)
			fail(id, c, "answered", ret, -EPERM);

		/* Where the distance of the two clocks may lie now. */
		long long lo = before - SLACK_NS, hi = before + SLACK_NS;
		if (allowed && c->effect == SETS) {
			lo = set_to - mono_after - SLACK_NS;
			hi = set_to - mono_before + SLACK_NS;
		} else if (allowed && c->effect == SHIFTS) {
			lo += SHIFT_SEC * NSEC;
			hi += SHIFT_SEC * NSEC;
		}
		if (after < lo || after > hi)
			fail(id, c, "moved the clock by (ns)", after - before, lo + SLACK_NS - before);
		if (allowed && c->effect != NONE) {
			CHECK_EQ(restore_clock(before), 0);
			long long back = realtime_offset(&mono_after);
			if (back < before - SLACK_NS || back > before + SLACK_NS)
				fail(id, c, "was not undone (ns)", back - before, 0);
		}
	}
	_exit(0);
}

int main(void)
{
	long long mono;
	const long long offset = realtime_offset(&mono);

	low = low32_alloc(sizeof(*low));
	for (unsigned i = 0; i < sizeof(identities) / sizeof(identities[0]); i++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0)
			run_calls(&identities[i]);
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		/* Whatever the child did, the boot goes on with the clock it had. */
		long long now = realtime_offset(&mono);
		if (now < offset - SLACK_NS || now > offset + SLACK_NS)
			CHECK_EQ(restore_clock(offset), 0);
		CHECK_EQ(status, 0);
		put(identities[i].done);
	}
	/*
	 * A time before 1970 is refused by the 32-bit setters, stime too, with
	 * EINVAL, and leaves the clock alone.
	 */
	low->secs = -1;
	low->tv[0] = -1;
	low->tv[1] = 0;
	long long before = realtime_offset(&mono);
	CHECK_EQ(SYS32_1(25, &low->secs), -EINVAL);
	CHECK_EQ(SYS32_2(79, low->tv, 0), -EINVAL);
	long long after = realtime_offset(&mono);
	if (after < before - SLACK_NS || after > before + SLACK_NS) {
		CHECK_EQ(restore_clock(before), 0);
		CHECK_EQ(after - before, 0);
	}
	put("time_privilege: a time before 1970 is refused\n");
	put("time_privilege: passed\n");
	return 0;
}
