/*
 * System suspend on the machine itself (a boot of its own: every device and
 * task goes through each transition): /sys/power from user space with a
 * suspend-to-idle woken by the CMOS clock, the notifier chain's undo of a
 * failed prepare, the test levels, refused states and a held mutex, a
 * processor hotplug request refused while a suspend is prepared, tasks
 * frozen while a transition stops at the freezer, a wake-up event that
 * aborts the freezing, a thread that refuses to freeze failing it after
 * the time-out, and a suspend-to-idle ended by a wake-up.
 */
#include "../../kernel/power/power.h"
#include "ktest_log.h"
#include "ktest_threads.h"
#include "ktest_uprog.h"
#include <varno/cpu.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/hrtimer.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>
#include <varno/string.h>
#include <varno/suspend.h>

namespace {

/*
 * Every case takes the whole machine through a transition (and the first one
 * reads the first statistics): they run in a boot of their own, named.
 */
#define ONLY_WHEN_NAMED(t)                                                                          \
	do {                                                                                        \
		if (!ktest_named("pm_suspend"))                                                     \
			KTEST_SKIP(t, "suspends the whole machine: runs when named (ktest=pm_suspend)"); \
	} while (0)

void user_program_power_sysfs(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	const char *const args[] = { nullptr };
	static const char *const lines[] = { "power_sysfs: state", "power_sysfs: test levels",
					     "power_sysfs: flags and counts",
					     "power_sysfs: suspend-to-idle woken by the clock", "power_sysfs: passed",
					     nullptr };
	/*
	 * The runner is process 1 here, a kernel thread that waits for the
	 * program: the freezer need not wait for it while it does.
	 */
	freezer_do_not_count();
	ktest_uprog::check_run(t, { "power_sysfs", args, lines });
	freezer_count();
}

/* Five callbacks; the one at fail_at (1-based) refuses the prepare event. */
struct Chain {
	struct notifier_block nb[5];
	int prepared[5], posted[5];
	int fail_at;
};
Chain chain;

int chain_cb(struct notifier_block *nb, unsigned long event, void *)
{
	const int i = (int)(nb - chain.nb);

	if (event == PM_EV_SUSPEND_PREPARE) {
		chain.prepared[i]++;
		if (i + 1 == chain.fail_at)
			return notifier_from_errno(-ENOMEM);
	} else if (event == PM_EV_SUSPEND_POST) {
		chain.posted[i]++;
	}
	return NOTIFIER_RESULT_OK;
}

/* Runs a suspend-to-idle that stops at @level (no wait). */
int suspend_at(int level)
{
	const int saved_level = pm_test_level;
	const unsigned int saved_delay = pm_test_delay;

	pm_test_level = level;
	pm_test_delay = 0;
	const int ret = pm_suspend(PM_SUSPEND_FREEZE);
	pm_test_level = saved_level;
	pm_test_delay = saved_delay;
	return ret;
}

void notifier_chain_undo(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	chain = {};
	for (int i = 0; i < 5; i++) {
		chain.nb[i].notifier_call = chain_cb;
		chain.nb[i].priority = 5 - i; /* run in array order */
		KTEST_ASSERT(t, register_pm_notifier(&chain.nb[i]) == 0);
	}
	const int fails = suspend_stats.fail;

	chain.fail_at = 3;
	KTEST_EXPECT_EQ(t, suspend_at(TEST_FREEZER), -ENOMEM);
	static constexpr int want_prepared[5] = { 1, 1, 1, 0, 0 }, want_posted[5] = { 1, 1, 0, 0, 0 };
	for (int i = 0; i < 5; i++) {
		KTEST_CASE_EQ(t, "prepared", chain.prepared[i], want_prepared[i]);
		KTEST_CASE_EQ(t, "posted", chain.posted[i], want_posted[i]);
	}
	KTEST_EXPECT_EQ(t, suspend_stats.fail, fails + 1);
	KTEST_EXPECT_EQ(t, suspend_stats.errno[(suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM], -ENOMEM);

	/* Without a refusal everybody hears both events once. */
	for (int i = 0; i < 5; i++)
		chain.prepared[i] = chain.posted[i] = 0;
	chain.fail_at = 0;
	KTEST_EXPECT_EQ(t, suspend_at(TEST_FREEZER), 0);
	for (int i = 0; i < 5; i++) {
		KTEST_CASE_EQ(t, "prepared once", chain.prepared[i], 1);
		KTEST_CASE_EQ(t, "posted once", chain.posted[i], 1);
	}
	for (int i = 0; i < 5; i++)
		unregister_pm_notifier(&chain.nb[i]);
}

/* What a hotplug request got while the chain prepared the suspend (1: not asked). */
int hotplug_in_prepare = 1;

int ask_hotplug(struct notifier_block *, unsigned long event, void *)
{
	if (event == PM_EV_SUSPEND_PREPARE)
		hotplug_in_prepare = cpu_up((unsigned int)__boot_cpu_id);
	return NOTIFIER_RESULT_OK;
}

/* Hotplug is held off while a suspend is under way and served again after it. */
void hotplug_refused_during_suspend(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	/* After the hotplug side's own callback, which registers at the default priority. */
	struct notifier_block nb = { .notifier_call = ask_hotplug, .priority = -1 };
	KTEST_ASSERT(t, register_pm_notifier(&nb) == 0);
	hotplug_in_prepare = 1;
	KTEST_EXPECT_EQ(t, suspend_at(TEST_FREEZER), 0);
	unregister_pm_notifier(&nb);
	KTEST_EXPECT_EQ(t, hotplug_in_prepare, -EBUSY);
	/* The processor asked for is online: a request served does nothing. */
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)__boot_cpu_id), 0);
}

void test_levels_and_refusals(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	struct Row {
		int level, want;
	};
	static constexpr Row rows[] = {
		{ TEST_CORE, -EAGAIN },	  { TEST_CPUS, -EAGAIN },    { TEST_FREEZER, 0 },
		{ TEST_DEVICES, 0 },	  { TEST_PLATFORM, 0 },
	};
	for (const Row &r : rows) {
		const int ok = suspend_stats.success, fails = suspend_stats.fail;
		KTEST_CASE_EQ(t, pm_tests[r.level], suspend_at(r.level), r.want);
		KTEST_CASE_EQ(t, pm_tests[r.level], suspend_stats.success, ok + (r.want == 0));
		KTEST_CASE_EQ(t, pm_tests[r.level], suspend_stats.fail, fails + (r.want != 0));
	}

	/* Out of range: refused before anything is counted. */
	const int ok = suspend_stats.success, fails = suspend_stats.fail;
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_ON), -EINVAL);
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MAX), -EINVAL);
	/* No platform: standby and suspend-to-RAM are not valid. */
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MEM), -EINVAL);
	KTEST_EXPECT_EQ(t, suspend_stats.success, ok);
	KTEST_EXPECT_EQ(t, suspend_stats.fail, fails + 1);

	/* A transition already running: busy. */
	lock_system_sleep();
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_FREEZE), -EBUSY);
	unlock_system_sleep();
	KTEST_EXPECT_EQ(t, suspend_stats.fail, fails + 2);
	KTEST_EXPECT_EQ(t, suspend_stats.errno[(suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM], -EBUSY);

	KTEST_EXPECT_EQ(t, decode_state("disk\n", 5), PM_SUSPEND_MAX);
	KTEST_EXPECT_EQ(t, decode_state("freeze", 6), PM_SUSPEND_FREEZE);
	KTEST_EXPECT_EQ(t, decode_state("freezer", 7), PM_SUSPEND_ON);
	KTEST_EXPECT_EQ(t, decode_state("mem", 3), PM_SUSPEND_ON);
}

/* A freezable thread that counts while it runs, and a watcher that samples whether it froze. */
struct Freezable {
	struct task_struct *task;
	unsigned long loops;
	bool seen_frozen;
};
Freezable fz;

int freezable_fn(void *)
{
	set_freezable();
	while (!kthread_should_stop()) {
		WRITE_ONCE(fz.loops, fz.loops + 1);
		try_to_freeze();
		msleep(1);
	}
	return 0;
}

int watcher_fn(void *)
{
	while (!kthread_should_stop()) {
		if (frozen(fz.task))
			WRITE_ONCE(fz.seen_frozen, true);
		msleep(1);
	}
	return 0;
}

void tasks_frozen_at_the_freezer_stop(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	fz = {};
	fz.task = kthread_run(freezable_fn, nullptr, "ktest-freezable");
	KTEST_ASSERT(t, !IS_ERR(fz.task));
	struct task_struct *watcher = kthread_run(watcher_fn, nullptr, "ktest-watcher");
	KTEST_ASSERT(t, !IS_ERR(watcher));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(fz.loops) > 2; }));

	/* One second at the stop: the watcher (not freezable) sees the thread parked. */
	pm_test_level = TEST_FREEZER;
	pm_test_delay = 1;
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_FREEZE), 0);
	pm_test_level = TEST_NONE;
	pm_test_delay = 5;
	KTEST_EXPECT(t, READ_ONCE(fz.seen_frozen));
	/* Thawed: the thread clears its own frozen mark once it runs again. */
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return !frozen(fz.task); }));
	const unsigned long after = READ_ONCE(fz.loops);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(fz.loops) > after; }));
	kthread_stop(watcher);
	kthread_stop(fz.task);
}

/* A wake-up event during the freeze aborts the suspend. */
struct wakeup_source *abort_ws;

int report_event(struct notifier_block *, unsigned long event, void *)
{
	if (event == PM_EV_SUSPEND_PREPARE)
		__pm_wakeup_event(abort_ws, 0);
	return NOTIFIER_RESULT_OK;
}

void wakeup_event_aborts_freezing(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	/* Once no event is being processed, the count is saved as "wakeup_count" does. */
	unsigned int count;
	KTEST_ASSERT(t, pm_get_wakeup_count(&count, true));
	KTEST_ASSERT(t, pm_save_wakeup_count(count));
	abort_ws = wakeup_source_register("ktest-abort");
	KTEST_ASSERT(t, abort_ws);
	struct notifier_block nb = { .notifier_call = report_event };
	KTEST_EXPECT_EQ(t, register_pm_notifier(&nb), 0);
	const int failed_freeze = suspend_stats.failed_freeze;

	KTEST_EXPECT_EQ(t, suspend_at(TEST_FREEZER), -EBUSY);
	KTEST_EXPECT_EQ(t, suspend_stats.failed_freeze, failed_freeze + 1);
	KTEST_EXPECT_EQ(t, suspend_stats.failed_steps[(suspend_stats.last_failed_step + 1) % REC_FAILED_NUM],
			SUSPEND_FREEZE);
	unregister_pm_notifier(&nb);
	wakeup_source_unregister(abort_ws);
	/* Everything runs again. */
	KTEST_EXPECT(t, !pm_freezing && !pm_nosig_freezing);
}

/*
 * A freezable thread held in an uninterruptible sleep refuses to freeze:
 * past the time-out the suspend fails, the log names the refusing thread,
 * and every task runs again (the one that did freeze is thawed).
 */
bool refuser_hold;

int refuser_fn(void *)
{
	set_freezable();
	while (READ_ONCE(refuser_hold))
		msleep(10);
	while (!kthread_should_stop()) {
		try_to_freeze();
		msleep(1);
	}
	return 0;
}

char freeze_log[8192];
char freeze_dict[1024];

void refusing_thread_fails_the_freeze(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	WRITE_ONCE(refuser_hold, true);
	fz = {};
	fz.task = kthread_run(freezable_fn, nullptr, "ktest-freezable");
	KTEST_ASSERT(t, !IS_ERR(fz.task));
	struct task_struct *refuser = kthread_run(refuser_fn, nullptr, "ktest-refuser");
	KTEST_ASSERT(t, !IS_ERR(refuser));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(fz.loops) > 2; }));

	const unsigned int saved_timeout = freeze_timeout_msecs;
	const int failed_freeze = suspend_stats.failed_freeze;
	freeze_timeout_msecs = 300;
	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, suspend_at(TEST_FREEZER), -EBUSY);
	freeze_timeout_msecs = saved_timeout;
	ktest_log::since(seq, freeze_log, sizeof(freeze_log), freeze_dict, sizeof(freeze_dict));

	KTEST_EXPECT_EQ(t, suspend_stats.failed_freeze, failed_freeze + 1);
	KTEST_EXPECT(t, strstr(freeze_log, "Freezing of tasks failed after") != nullptr);
	KTEST_EXPECT(t, strstr(freeze_log, "(1 tasks refusing to freeze, wq_busy=0)") != nullptr);
	KTEST_EXPECT(t, strstr(freeze_log, "ktest-refuser") != nullptr);
	KTEST_EXPECT(t, strstr(freeze_log, "\nktest-freezable") == nullptr);
	KTEST_EXPECT(t, !pm_freezing && !pm_nosig_freezing);
	KTEST_EXPECT(t, !frozen(refuser));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return !frozen(fz.task); }));
	const unsigned long after = READ_ONCE(fz.loops);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(fz.loops) > after; }));

	WRITE_ONCE(refuser_hold, false);
	kthread_stop(refuser);
	kthread_stop(fz.task);
}

/* Suspend-to-idle until a timer reports a wake-up a fifth of a second later. */
struct hrtimer wake_timer;

enum hrtimer_restart wake_fn(struct hrtimer *)
{
	pm_system_wakeup();
	return HRTIMER_NORESTART;
}

void suspend_to_idle_until_wakeup(struct ktest *t)
{
	ONLY_WHEN_NAMED(t);
	const int ok = suspend_stats.success;
	hrtimer_init(&wake_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	wake_timer.function = wake_fn;
	const u64 start = ktime_get_boot_ns();
	hrtimer_start(&wake_timer, ms_to_ktime(200), HRTIMER_MODE_REL);
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_FREEZE), 0);
	const u64 slept = ktime_get_boot_ns() - start;
	hrtimer_cancel(&wake_timer);
	KTEST_EXPECT(t, slept >= 200 * NSEC_PER_MSEC);
	KTEST_EXPECT_EQ(t, suspend_stats.success, ok + 1);
	KTEST_EXPECT_EQ(t, suspend_freeze_state, FREEZE_STATE_NONE);
}

} // namespace

KTEST_SUITE(pm_suspend, KTEST_CASE(user_program_power_sysfs), KTEST_CASE(notifier_chain_undo),
	    KTEST_CASE(test_levels_and_refusals), KTEST_CASE(hotplug_refused_during_suspend),
	    KTEST_CASE(tasks_frozen_at_the_freezer_stop),
	    KTEST_CASE(refusing_thread_fails_the_freeze), KTEST_CASE(wakeup_event_aborts_freezing), KTEST_CASE(suspend_to_idle_until_wakeup));
