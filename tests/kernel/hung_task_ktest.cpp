/*
 * The hung-task detector in the running kernel: a thread kept in
 * uninterruptible sleep longer than a short timeout is reported (the boot
 * test matches the report's lines), and a thread that keeps running is not.
 * Runs only when named: it takes seconds and prints a report by design.
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/sysctl.h>
#include <varno/sched/task.h>
#include <varno/completion.h>
#include <varno/delay.h>

namespace {

struct completion release_victim;

int sleep_uninterruptibly(void *data)
{
	/* wait_for_completion sleeps in TASK_UNINTERRUPTIBLE. */
	wait_for_completion(&release_victim);
	return 0;
}

int keep_running(void *data)
{
	while (!kthread_should_stop())
		msleep(10);
	return 0;
}

void reports_a_blocked_thread(struct ktest *t)
{
	if (!ktest_named("hung_task"))
		KTEST_SKIP(t, "runs only with ktest=hung_task");
	KTEST_ASSERT(t, watchdog_task != nullptr);

	init_completion(&release_victim);
	struct task_struct *victim = kthread_run(sleep_uninterruptibly, nullptr, "ktest_hung");
	struct task_struct *busy = kthread_run(keep_running, nullptr, "ktest_busy");
	KTEST_ASSERT(t, !IS_ERR(victim) && !IS_ERR(busy));
	get_task_struct(victim);

	int warnings_before = READ_ONCE(sysctl_hung_task_warnings);
	unsigned long timeout_before = READ_ONCE(sysctl_hung_task_timeout_secs);
	/* What writing the sysctl does: the new period applies at once. */
	WRITE_ONCE(sysctl_hung_task_timeout_secs, 1);
	wake_up_process(watchdog_task);

	/*
	 * The first check records the switch count, the next finds it
	 * unchanged: two seconds on an idle host, allow far more on a busy one.
	 */
	for (int i = 0; i < 600 && READ_ONCE(sysctl_hung_task_warnings) == warnings_before; i++)
		msleep(100);

	/*
	 * The count drops before the report is printed and before a panic:
	 * keep the victim asleep until the watchdog has finished the check and
	 * sleeps again (with hung_task_panic it never does).
	 */
	for (int i = 0; i < 600; i++) {
		if (READ_ONCE(watchdog_task->state) == TASK_INTERRUPTIBLE &&
		    wait_task_inactive(watchdog_task, TASK_INTERRUPTIBLE))
			break;
		msleep(100);
	}
	KTEST_EXPECT_EQ(t, sysctl_hung_task_panic, 0u);

	WRITE_ONCE(sysctl_hung_task_timeout_secs, timeout_before);
	wake_up_process(watchdog_task);

	KTEST_EXPECT_EQ(t, READ_ONCE(sysctl_hung_task_warnings), warnings_before - 1);
	KTEST_EXPECT_EQ(t, victim->last_switch_count, victim->nvcsw + victim->nivcsw);
	KTEST_EXPECT_EQ(t, READ_ONCE(victim->state), (long)TASK_UNINTERRUPTIBLE);

	complete(&release_victim);
	kthread_stop(busy);
	put_task_struct(victim);
}

} // namespace

KTEST_SUITE(hung_task, KTEST_CASE(reports_a_blocked_thread));
