/*
 * Accounting in the running kernel: the number encodings of the process
 * accounting record (comp_t, the single-precision elapsed time), and delay
 * accounting: block I/O and swap-in waits of io_schedule_timeout, reclaim
 * waits, no record for a task forked while accounting is off, and the block
 * I/O figure of /proc/<pid>/stat and the run-queue wait of
 * /proc/<pid>/schedstat as a user program reads them.
 */
#include <varno/acct.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/delayacct.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/timekeeping.h>
#include "ktest_uprog.h"

namespace {

void comp_t_encoding(struct ktest *t)
{
	static const struct {
		unsigned long value;
		comp_t code;
	} cases[] = {
		{ 0, 0 },
		{ 1, 1 },
		{ 8191, 8191 },                 /* the largest plain mantissa */
		{ 8192, (1 << 13) | 1024 },
		{ 8195, (1 << 13) | 1024 },     /* dropped digit 3: rounded down */
		{ 8196, (1 << 13) | 1025 },     /* dropped digit 4: rounded up */
		{ 10000, 0x24e2 },              /* exponent 1, mantissa 1250 */
		{ 65535, (2 << 13) | 1024 },    /* rounding carries into the exponent */
		{ 8191UL << 21, (7 << 13) | 8191 },
	};
	for (const auto &c : cases) {
		char name[32];
		snprintf(name, sizeof(name), "%lu", c.value);
		KTEST_CASE_EQ(t, name, encode_comp_t(c.value), c.code);
	}
}

void float_encoding(struct ktest *t)
{
	static const struct {
		u64 value;
		u32 bits;
	} cases[] = {
		{ 0, 0 },
		{ 1, 0x3f800000 },
		{ 3, 0x40400000 },
		{ 100, 0x42c80000 },
		{ (1ULL << 24) + 1, 0x4b800000 },  /* truncated, not rounded */
		{ (1ULL << 25) - 1, 0x4bffffff },
		{ ~0ULL, 0x5f7fffff },
	};
	for (const auto &c : cases) {
		char name[32];
		snprintf(name, sizeof(name), "%llu", (unsigned long long)c.value);
		KTEST_CASE_EQ(t, name, encode_float(c.value), c.bits);
	}
}

struct delay_snapshot {
	u64 blkio_delay, swapin_delay, freepages_delay;
	u32 blkio_count, swapin_count, freepages_count;
};

delay_snapshot snap(const struct task_delay_info *d)
{
	return { d->blkio_delay, d->swapin_delay, d->freepages_delay,
		 d->blkio_count, d->swapin_count, d->freepages_count };
}

constexpr u64 MS = 1000000;

/* An uninterrupted sleep for I/O of ticks scheduler ticks. */
void io_sleep(long ticks)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	io_schedule_timeout(ticks);
}

/* An I/O sleep counts as block I/O, or as swap-in while the swap-in flag is set; never both. */
void io_waits_counted(struct ktest *t)
{
	struct task_delay_info *d = current->delays;
	KTEST_ASSERT(t, d);

	/*
	 * A sleep of ticks ends by jiffies, which a host that delivers timer
	 * interrupts late leaves behind the clock when the sleep is armed: the
	 * recorded wait is checked against the clock read around the sleep.
	 */
	delay_snapshot a = snap(d);
	u64 t0 = ktime_get_ns();
	io_sleep(10); /* 40 ms */
	u64 t1 = ktime_get_ns();
	delay_snapshot b = snap(d);
	KTEST_EXPECT_EQ(t, b.blkio_count, a.blkio_count + 1);
	KTEST_EXPECT(t, b.blkio_delay - a.blkio_delay > 0);
	KTEST_EXPECT(t, b.blkio_delay - a.blkio_delay <= t1 - t0);
	KTEST_EXPECT_EQ(t, b.swapin_count, a.swapin_count);
	KTEST_EXPECT_EQ(t, b.swapin_delay, a.swapin_delay);

	delayacct_set_flag(DELAYACCT_PF_SWAPIN);
	t0 = ktime_get_ns();
	io_sleep(5);
	t1 = ktime_get_ns();
	delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
	delay_snapshot c = snap(d);
	KTEST_EXPECT_EQ(t, c.swapin_count, b.swapin_count + 1);
	KTEST_EXPECT(t, c.swapin_delay - b.swapin_delay > 0);
	KTEST_EXPECT(t, c.swapin_delay - b.swapin_delay <= t1 - t0);
	KTEST_EXPECT_EQ(t, c.blkio_count, b.blkio_count);
	KTEST_EXPECT_EQ(t, c.blkio_delay, b.blkio_delay);

	/* Both kinds of wait in 1/100 s. */
	KTEST_EXPECT_EQ(t, delayacct_blkio_ticks(current), (c.blkio_delay + c.swapin_delay) / (10 * MS));
	KTEST_EXPECT_EQ(t, c.freepages_count, a.freepages_count);
}

void reclaim_waits_counted(struct ktest *t)
{
	struct task_delay_info *d = current->delays;
	KTEST_ASSERT(t, d);

	delay_snapshot a = snap(d);
	u64 t0 = ktime_get_ns();
	delayacct_freepages_start();
	msleep(20);
	delayacct_freepages_end();
	u64 t1 = ktime_get_ns();
	delay_snapshot b = snap(d);
	KTEST_EXPECT_EQ(t, b.freepages_count, a.freepages_count + 1);
	KTEST_EXPECT(t, b.freepages_delay - a.freepages_delay > 0);
	KTEST_EXPECT(t, b.freepages_delay - a.freepages_delay <= t1 - t0);
	KTEST_EXPECT_EQ(t, b.blkio_count, a.blkio_count);
}

struct prober {
	long io_ticks;          /* the I/O sleep, in scheduler ticks */
	bool had_record;
	struct completion slept;
};

int probe_fn(void *arg)
{
	auto *p = static_cast<prober *>(arg);
	p->had_record = current->delays != nullptr;
	if (p->io_ticks)
		io_sleep(p->io_ticks);
	complete(&p->slept);
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* A thread that sleeps io_ticks for I/O and then waits for kthread_stop. */
struct task_struct *start_prober(prober *p, long io_ticks)
{
	p->io_ticks = io_ticks;
	p->had_record = false;
	init_completion(&p->slept);
	struct task_struct *tsk = kthread_run(probe_fn, p, "delay_probe");
	if (!IS_ERR(tsk))
		wait_for_completion(&p->slept);
	return tsk;
}

/* A task forked while delay accounting is off never gets a record. */
void no_record_while_off(struct ktest *t)
{
	prober p;
	const int was = delayacct_on;

	delayacct_on = 0;
	struct task_struct *off = start_prober(&p, 0);
	delayacct_on = was;
	KTEST_ASSERT(t, !IS_ERR(off));
	KTEST_EXPECT(t, !p.had_record);
	KTEST_EXPECT_EQ(t, delayacct_blkio_ticks(off), 0);
	kthread_stop(off);

	struct task_struct *on = start_prober(&p, 0);
	KTEST_ASSERT(t, !IS_ERR(on));
	KTEST_EXPECT_EQ(t, p.had_record, was != 0);
	kthread_stop(on);
}

/* 0.3 s of I/O sleep reads as about 30 in field 42 of the thread's /proc stat line. */
void blkio_ticks_in_proc_stat(struct ktest *t)
{
	prober p;
	struct task_struct *tsk = start_prober(&p, HZ * 3 / 10);
	KTEST_ASSERT(t, !IS_ERR(tsk));
	if (!p.had_record) {
		kthread_stop(tsk);
		KTEST_ASSERT(t, p.had_record);
	}

	char pid[16];
	snprintf(pid, sizeof(pid), "%d", task_pid_nr(tsk));
	const char *const args[] = { "blkio", pid, "29", "200", nullptr };
	const char *const lines[] = { "delayacct_stat: block I/O ticks in range", nullptr };
	ktest_uprog::check_run(t, { "delayacct_stat", args, lines });
	kthread_stop(tsk);
}

void cpu_wait_in_schedstat(struct ktest *t)
{
	const char *const args[] = { "cpu", nullptr };
	const char *const lines[] = { "delayacct_stat: both spinners waited for the processor", nullptr };
	ktest_uprog::check_run(t, { "delayacct_stat", args, lines });
}

} // namespace

KTEST_SUITE(acct, KTEST_CASE(comp_t_encoding), KTEST_CASE(float_encoding), KTEST_CASE(io_waits_counted),
	    KTEST_CASE(reclaim_waits_counted), KTEST_CASE(no_record_while_off), KTEST_CASE(blkio_ticks_in_proc_stat),
	    KTEST_CASE(cpu_wait_in_schedstat));
