/*
 * Hung-task detector: "khungtaskd" wakes every timeout period and reports
 * threads that stayed in uninterruptible sleep for a whole period without
 * being switched out once (their switch count did not move since the last
 * check).
 */
#include <varno/sched.h>
#include <varno/trace_events_sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/policy.h>
#include <varno/sched/sysctl.h>
#include <varno/sysctl.h>
#include <varno/kthread.h>
#include <varno/notifier.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/nmi.h>
#include <varno/rcupdate.h>
#include <varno/numa.h>
#include <varno/utsname.h>
#include <generated/version.h>

/* Threads examined between two breaks of the RCU read section. */
#define HUNG_TASK_BATCHING 1024

extern "C" {

int sysctl_hung_task_check_count = PID_MAX_LIMIT;
unsigned long sysctl_hung_task_timeout_secs = 120;
int sysctl_hung_task_warnings = 10;
unsigned int sysctl_hung_task_panic;

/* The "khungtaskd" thread; the timeout's sysctl wakes it so a new period applies at once. */
struct task_struct *watchdog_task;

} // extern "C"

DEFINE_TRACE(sched_process_hang);

namespace {

constinit int did_panic;
constinit atomic_t reset_hung_task = ATOMIC_INIT(0);

int __init hung_task_panic_setup(char *str)
{
	int rc = kstrtouint(str, 0, &sysctl_hung_task_panic);

	if (rc)
		return rc;
	return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);

int hung_task_panic(struct notifier_block *nb, unsigned long event, void *ptr)
{
	did_panic = 1;
	return 0;
}

constinit struct notifier_block panic_block = {
	.notifier_call = hung_task_panic,
};

void check_hung_task(struct task_struct *t, unsigned long timeout)
{
	unsigned long switch_count = t->nvcsw + t->nivcsw;

	/* A frozen task sleeps on purpose. */
	if (unlikely(t->flags & (PF_FROZEN | PF_FREEZER_SKIP)))
		return;

	/* Never switched out: it was created but has not run yet. */
	if (unlikely(!switch_count))
		return;

	if (switch_count != t->last_switch_count) {
		t->last_switch_count = switch_count;
		return;
	}

	trace_sched_process_hang(t);

	if (!sysctl_hung_task_warnings && !sysctl_hung_task_panic)
		return;

	if (sysctl_hung_task_warnings) {
		if (sysctl_hung_task_warnings > 0)
			sysctl_hung_task_warnings--;
		const char *version = uts_version();
		pr_err("INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid,
		       (long)timeout);
		pr_err("      %s %s %.*s%s\n", print_tainted(), VARNO_RELEASE,
		       (int)strcspn(version, " "), version, " " VARNO_BUILD_REV);
		pr_err("\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
		sched_show_task(t);
	}

	touch_nmi_watchdog();

	if (sysctl_hung_task_panic)
		panic("hung_task: blocked tasks");
}

/*
 * Leave the RCU read section for a moment so a long walk does not hold up
 * grace periods; the walk goes on only if both cursor tasks are still
 * hashed.
 */
bool rcu_lock_break(struct task_struct *g, struct task_struct *t)
{
	get_task_struct(g);
	get_task_struct(t);
	rcu_read_unlock();
	rcu_read_lock();
	bool can_cont = pid_alive(g) && pid_alive(t);
	put_task_struct(t);
	put_task_struct(g);
	return can_cont;
}

void check_hung_uninterruptible_tasks(unsigned long timeout)
{
	int max_count = sysctl_hung_task_check_count;
	int batch_count = HUNG_TASK_BATCHING;
	struct task_struct *g, *t;

	/* After an oops or a panic the report would only add noise. */
	if (test_taint(TAINT_DIE) || did_panic)
		return;

	rcu_read_lock();
	for_each_process_thread(g, t) {
		if (!max_count--)
			goto unlock;
		if (!--batch_count) {
			batch_count = HUNG_TASK_BATCHING;
			if (!rcu_lock_break(g, t))
				goto unlock;
		}
		/* Killable sleepers are not counted: they can be ended. */
		if (READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE)
			check_hung_task(t, timeout);
	}
unlock:
	rcu_read_unlock();
}

long hung_timeout_jiffies(unsigned long last_checked, unsigned long timeout)
{
	/* timeout of 0 disables the checks: sleep until woken. */
	return timeout ? (long)(last_checked - jiffies + timeout * HZ) : MAX_SCHEDULE_TIMEOUT;
}

int watchdog(void *dummy)
{
	unsigned long hung_last_checked = jiffies;

	set_user_nice(current, 0);

	for (;;) {
		unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
		long t = hung_timeout_jiffies(hung_last_checked, timeout);

		if (t <= 0) {
			if (!atomic_xchg(&reset_hung_task, 0))
				check_hung_uninterruptible_tasks(timeout);
			hung_last_checked = jiffies;
			continue;
		}
		schedule_timeout_interruptible(t);
	}

	return 0;
}

int __init hung_task_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	watchdog_task = kthread_run(watchdog, nullptr, "khungtaskd");

	return 0;
}
subsys_initcall(hung_task_init);

} // namespace

extern "C" {

void reset_hung_task_detector(void)
{
	atomic_set(&reset_hung_task, 1);
}
EXPORT_SYMBOL_GPL(reset_hung_task_detector);

/* "hung_task_timeout_secs": a new timeout applies at once, the detector is woken to take it. */
int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, void __user *buffer,
				  size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret || !write)
		return ret;
	if (watchdog_task)
		wake_up_process(watchdog_task);
	return ret;
}

} // extern "C"
