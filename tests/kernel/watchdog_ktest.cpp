/*
 * Lockup detectors in the running kernel: the per-CPU "watchdog/%u"
 * threads follow the settings and their reconfiguration, the hard detector
 * switches itself off without performance counters, and the boot options.
 * The "softlockup" suite (run only when named: it taints the kernel)
 * spins with preemption off past a shortened threshold and expects the
 * report.
 */
#include <varno/ktest.h>
#include <varno/nmi.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <uapi/varno/sched.h>
#include "../../kernel/watchdog.h"
#include "ktest_threads.h"

namespace {

bool threads_as_expected(struct ktest *t)
{
	int cpu;
	bool ok = true;

	for_each_cpu_and(cpu, cpu_online_mask, &watchdog_cpumask) {
		struct task_struct *p = per_cpu(softlockup_watchdog, cpu);
		char name[16];

		if (!p) {
			ktest_fail(t, __FILE__, __LINE__, "no watchdog thread on CPU %d", cpu);
			ok = false;
			continue;
		}
		snprintf(name, sizeof(name), "watchdog/%d", cpu);
		KTEST_EXPECT_STREQ(t, p->comm, name);
		/*
		 * A newly registered thread sets itself up when it first runs; the
		 * policy and the priority are two stores, so wait for both.
		 */
		ktest_threads::yield_until([p] {
			return READ_ONCE(p->policy) == SCHED_FIFO && READ_ONCE(p->rt_priority) == 99U;
		});
		KTEST_EXPECT_EQ(t, p->policy, (unsigned int)SCHED_FIFO);
		KTEST_EXPECT_EQ(t, p->rt_priority, 99U);
	}
	return ok;
}

/* Threads run exactly when a detector is on and the threshold is non-zero. */
void threads_follow_settings(struct ktest *t)
{
	if (watchdog_enabled && watchdog_thresh) {
		KTEST_EXPECT_EQ(t, watchdog_running, 1);
		threads_as_expected(t);
	} else {
		KTEST_EXPECT_EQ(t, watchdog_running, 0);
	}
	/* Five checks per soft threshold of 2 * watchdog_thresh seconds. */
	KTEST_EXPECT_EQ(t, sample_period, (u64)watchdog_thresh * 2 * 1000000000ULL / 5);
}

/* Without performance counters the hard detector is off everywhere; the soft one keeps going. */
void hard_detector_off_without_counters(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, watchdog_enabled & NMI_WATCHDOG_ENABLED, 0UL);
}

/* The writes behind the sysctl files stop and restart the detectors. */
void reconfiguration(struct ktest *t)
{
	if (!watchdog_running)
		KTEST_SKIP(t, "detectors off at boot");

	unsigned long enabled = watchdog_enabled;

	KTEST_EXPECT_EQ(t, watchdog_thresh_write(0), 0);
	KTEST_EXPECT_EQ(t, watchdog_running, 0);
	KTEST_EXPECT_EQ(t, watchdog_thresh_write(10), 0);
	KTEST_EXPECT_EQ(t, watchdog_running, 1);
	KTEST_EXPECT_EQ(t, sample_period, 4000000000ULL);
	threads_as_expected(t);

	/* Off for the hard detector only: the soft one keeps running. */
	KTEST_EXPECT_EQ(t, watchdog_enable_write(NMI_WATCHDOG_ENABLED, 0), 0);
	KTEST_EXPECT_EQ(t, watchdog_running, 1);
	KTEST_EXPECT(t, watchdog_enabled & (NMI_WATCHDOG_ENABLED | SOFT_WATCHDOG_ENABLED));

	KTEST_EXPECT_EQ(t, watchdog_enable_write(SOFT_WATCHDOG_ENABLED, 0), 0);
	KTEST_EXPECT_EQ(t, watchdog_running, 0);
	KTEST_EXPECT_EQ(t, watchdog_enable_write(SOFT_WATCHDOG_ENABLED, 1), 0);
	KTEST_EXPECT_EQ(t, watchdog_running, 1);
	threads_as_expected(t);

	/* While suspended every write is refused. */
	KTEST_ASSERT(t, lockup_detector_suspend() == 0);
	KTEST_EXPECT_EQ(t, watchdog_thresh_write(5), -EAGAIN);
	KTEST_EXPECT_EQ(t, watchdog_enable_write(SOFT_WATCHDOG_ENABLED, 0), -EAGAIN);
	lockup_detector_resume();
	KTEST_EXPECT_EQ(t, watchdog_thresh, 10);
	KTEST_EXPECT_EQ(t, watchdog_running, 1);
	KTEST_EXPECT_EQ(t, watchdog_enabled, enabled);
}

void touching_clears_the_stamp(struct ktest *t)
{
	preempt_disable();
	touch_softlockup_watchdog();
	KTEST_EXPECT_EQ(t, this_cpu_read(watchdog_touch_ts), 0UL);
	__this_cpu_write(watchdog_touch_ts, 1UL);
	touch_nmi_watchdog();
	KTEST_EXPECT_EQ(t, this_cpu_read(watchdog_touch_ts), 0UL);
	preempt_enable();
}

bool on_command_line(const char *opt)
{
	const char *p = saved_command_line;
	size_t n = strlen(opt);

	while ((p = strstr(p, opt))) {
		if ((p == saved_command_line || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
			return true;
		p += n;
	}
	return false;
}

/* Whatever options this boot has were applied. */
void boot_options(struct ktest *t)
{
	static const struct {
		const char *opt;
		const int *var;
		int want;
	} cases[] = {
		{ "softlockup_panic=1", &softlockup_panic, 1 },
		{ "softlockup_all_cpu_backtrace=1", &sysctl_softlockup_all_cpu_backtrace, 1 },
		{ "hardlockup_all_cpu_backtrace=1", &sysctl_hardlockup_all_cpu_backtrace, 1 },
		{ "nmi_watchdog=panic", &hardlockup_panic, 1 },
		{ "nmi_watchdog=nopanic", &hardlockup_panic, 0 },
	};

	for (const auto &c : cases)
		if (on_command_line(c.opt) && *c.var != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: got %d", c.opt, *c.var);
	if (on_command_line("nowatchdog")) {
		KTEST_EXPECT_EQ(t, watchdog_enabled, 0UL);
		KTEST_EXPECT_EQ(t, watchdog_running, 0);
	}
	if (on_command_line("nosoftlockup"))
		KTEST_EXPECT_EQ(t, watchdog_enabled & SOFT_WATCHDOG_ENABLED, 0UL);
}

/* Spin with preemption off past a 2-second soft threshold: reported once, tainted. */
void soft_lockup_reported(struct ktest *t)
{
	if (!ktest_named("softlockup"))
		KTEST_SKIP(t, "taints the kernel: run with ktest=softlockup");
	if (!watchdog_running)
		KTEST_SKIP(t, "detectors off");

	KTEST_ASSERT(t, watchdog_thresh_write(1) == 0);
	/* The threads re-arm their timers with the new period when they next run. */
	threads_as_expected(t);
	msleep(100);
	preempt_disable();
	/* Until the report (it taints), or 30 s of CPU time. */
	u64 start = sched_clock();
	while (sched_clock() - start < 30000000000ULL && !test_taint(TAINT_SOFTLOCKUP))
		cpu_relax();
	preempt_enable();
	/* The report was logged from the timer interrupt: let the console print it. */
	msleep(2000);

	/* The report itself is checked on the console (tests/qemu/lockup.cmake). */
	KTEST_EXPECT(t, test_taint(TAINT_SOFTLOCKUP));
	KTEST_EXPECT_EQ(t, watchdog_thresh_write(10), 0);
}

} // namespace

KTEST_SUITE(watchdog, KTEST_CASE(threads_follow_settings),
	    KTEST_CASE(hard_detector_off_without_counters), KTEST_CASE(reconfiguration),
	    KTEST_CASE(touching_clears_the_stamp), KTEST_CASE(boot_options));
KTEST_SUITE(softlockup, KTEST_CASE(soft_lockup_reported));
