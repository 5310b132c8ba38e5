/*
 * Process ids of real threads: the lookups in both directions for a kernel
 * thread (and none once it is reaped), and the end of its task work at exit.
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/task_work.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/rcupdate.h>

namespace {

int idle_until_stopped(void *data)
{
	while (!kthread_should_stop())
		msleep(5);
	return 0;
}

/* The thread's number is gone from the hash within a second of its end. */
bool unhashed_soon(pid_t nr)
{
	for (int i = 0; i < 200; i++) {
		rcu_read_lock();
		bool gone = !find_vpid(nr);
		rcu_read_unlock();
		if (gone)
			return true;
		msleep(5);
	}
	return false;
}

void lookups_of_a_real_thread(struct ktest *t)
{
	struct task_struct *p = kthread_run(idle_until_stopped, nullptr, "ktest_pid");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);

	pid_t nr = task_pid_nr(p);
	KTEST_EXPECT(t, nr > 1);
	KTEST_EXPECT_EQ(t, task_pid_vnr(p), nr);
	KTEST_EXPECT_EQ(t, task_pid_nr_ns(p, &init_pid_ns), nr);
	KTEST_EXPECT_EQ(t, task_tgid_vnr(p), nr);
	KTEST_EXPECT_EQ(t, task_active_pid_ns(p), &init_pid_ns);

	rcu_read_lock();
	struct pid *pid = find_vpid(nr);
	KTEST_EXPECT_EQ(t, pid, task_pid(p));
	KTEST_EXPECT_EQ(t, find_pid_ns(nr, &init_pid_ns), pid);
	KTEST_EXPECT_EQ(t, pid_task(pid, PIDTYPE_PID), p);
	KTEST_EXPECT_EQ(t, find_task_by_vpid(nr), p);
	KTEST_EXPECT_EQ(t, find_task_by_pid_ns(nr, &init_pid_ns), p);
	KTEST_EXPECT_EQ(t, pid_vnr(pid), nr);
	rcu_read_unlock();

	struct pid *ref = find_get_pid(nr);
	KTEST_EXPECT_EQ(t, ref, task_pid(p));
	struct task_struct *q = get_pid_task(ref, PIDTYPE_PID);
	KTEST_EXPECT_EQ(t, q, p);
	if (q)
		put_task_struct(q);
	struct pid *ref2 = get_task_pid(p, PIDTYPE_PID);
	KTEST_EXPECT_EQ(t, ref2, ref);
	put_pid(ref2);

	/* The caller is found by its own number too. */
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, find_task_by_vpid(task_pid_vnr(current)), current);
	rcu_read_unlock();

	kthread_stop(p);
	KTEST_EXPECT(t, unhashed_soon(nr));
	/* A held pid outlives its task and keeps its number for pid_nr. */
	KTEST_EXPECT_EQ(t, pid_nr(ref), nr);
	rcu_read_lock();
	KTEST_EXPECT(t, pid_task(ref, PIDTYPE_PID) == nullptr);
	rcu_read_unlock();
	KTEST_EXPECT(t, !pid_alive(p));
	KTEST_EXPECT_EQ(t, task_pid_vnr(p), 0);
	put_pid(ref);
	put_task_struct(p);
}

struct completion exit_gate;
atomic_t exit_work_ran;

int wait_for_gate(void *data)
{
	wait_for_completion(&exit_gate);
	return 0;
}

void count_exit_work(struct callback_head *head)
{
	atomic_inc(&exit_work_ran);
}

void task_work_ends_at_exit(struct ktest *t)
{
	init_completion(&exit_gate);
	atomic_set(&exit_work_ran, 0);
	struct task_struct *p = kthread_run(wait_for_gate, nullptr, "ktest_twork");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);

	/* Queued from here, run by the thread itself on its way out. */
	static struct callback_head item;
	init_task_work(&item, count_exit_work);
	KTEST_EXPECT_EQ(t, task_work_add(p, &item, true), 0);
	complete(&exit_gate);

	/* Once it has passed its last run nothing can be queued any more. */
	static struct callback_head late[200];
	int ret = 0;
	for (int i = 0; i < 200; i++) {
		init_task_work(&late[i], count_exit_work);
		ret = task_work_add(p, &late[i], false);
		if (ret == -ESRCH)
			break;
		msleep(5);
	}
	KTEST_EXPECT_EQ(t, ret, -ESRCH);
	KTEST_EXPECT(t, atomic_read(&exit_work_ran) >= 1);
	put_task_struct(p);
}

} // namespace

/* Both cases need threads made by fork and reaped by exit. */
KTEST_SUITE(pid, KTEST_CASE(lookups_of_a_real_thread), KTEST_CASE(task_work_ends_at_exit));
