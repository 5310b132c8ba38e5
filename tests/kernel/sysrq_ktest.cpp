/*
 * The system-request key: registration of actions, the enable mask, the
 * help line, the log-level action and /proc/sysrq-trigger. The cases use
 * a counting action of their own on a key with no built-in action and
 * read the kernel log back.
 */
#include <varno/ktest.h>
#include <varno/sysrq.h>
#include <varno/printk.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/file.h>
#include <varno/fcntl.h>
#include <varno/err.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/preempt.h>
#include <varno/irq_work.h>
#include <varno/kthread.h>
#include <varno/sched/policy.h>
#include <varno/sched/task.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/input.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/delay.h>
#include <uapi/varno/sched.h>
#include "ktest_log.h"

namespace {

constexpr int TEST_KEY = 'x';	/* no built-in action */

int calls;
int last_key;

void count_action(int key)
{
	calls++;
	last_key = key;
}

const struct sysrq_key_op count_op = { count_action, "ktest(x)", "Ktest action",
				       SYSRQ_ENABLE_SYNC };
const struct sysrq_key_op other_op = { count_action, "other(x)", "Other action",
				       SYSRQ_ENABLE_SYNC };

constexpr size_t LOG_SIZE = 8192;

struct LogText {
	char *text;
	char *dict;
};

/* The records logged since seq, or nothing when memory runs out. */
LogText log_since(u64 seq)
{
	LogText l = { static_cast<char *>(kmalloc(LOG_SIZE, GFP_KERNEL)),
		      static_cast<char *>(kmalloc(LOG_SIZE, GFP_KERNEL)) };
	if (l.text && l.dict) {
		ktest_log::since(seq, l.text, LOG_SIZE, l.dict, LOG_SIZE);
	} else if (l.text) {
		l.text[0] = '\0';
	}
	return l;
}

void log_free(LogText *l)
{
	kfree(l->text);
	kfree(l->dict);
}

int count_occurrences(const char *hay, const char *needle)
{
	int n = 0;
	size_t len = strlen(needle);
	for (const char *p = strstr(hay, needle); p; p = strstr(p + len, needle))
		n++;
	return n;
}

void register_and_unregister(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, register_sysrq_key(TEST_KEY, &count_op), 0);
	KTEST_EXPECT_EQ(t, register_sysrq_key(TEST_KEY, &other_op), -1);	/* slot taken */
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &other_op), -1);	/* not the holder */
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), 0);
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), -1);	/* empty now */
	KTEST_EXPECT_EQ(t, register_sysrq_key(TEST_KEY, &other_op), 0);
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &other_op), 0);
	/* A key with no slot. */
	KTEST_EXPECT_EQ(t, register_sysrq_key('#', &count_op), 0);
	KTEST_EXPECT_EQ(t, unregister_sysrq_key('#', &count_op), -1);
	/* Built-in slots are occupied. */
	KTEST_EXPECT_EQ(t, register_sysrq_key('s', &count_op), -1);
}

/* Who may run an action: the mask, the override and the check flag. */
void enable_mask(struct ktest *t)
{
	struct Case {
		int enabled;
		bool always;
		bool via_handle;	/* handle_sysrq instead of __handle_sysrq */
		bool check;
		bool runs;
		bool says_disabled;
	};
	static const Case cases[] = {
		{ SYSRQ_DEFAULT_ENABLE, false, false, true, true, false },
		{ SYSRQ_ENABLE_LOG, false, false, true, false, true },
		{ SYSRQ_ENABLE_LOG, false, false, false, true, false },
		{ 1, false, false, true, true, false },			/* 1: everything */
		{ SYSRQ_ENABLE_LOG, true, false, true, true, false },	/* always enabled */
		{ 0, false, true, true, false, false },			/* keyboard path off */
		{ SYSRQ_ENABLE_SYNC, false, true, true, true, false },
	};

	int saved_enabled = sysrq_enabled;
	bool saved_always = sysrq_always_enabled;
	KTEST_ASSERT(t, register_sysrq_key(TEST_KEY, &count_op) == 0);
	for (const Case &c : cases) {
		sysrq_enabled = c.enabled;
		sysrq_always_enabled = c.always;
		calls = 0;
		u64 seq = ktest_log::seq_now();
		if (c.via_handle)
			handle_sysrq(TEST_KEY);
		else
			__handle_sysrq(TEST_KEY, c.check);
		LogText l = log_since(seq);
		KTEST_EXPECT_EQ(t, calls, c.runs ? 1 : 0);
		if (c.runs) {
			KTEST_EXPECT_EQ(t, last_key, TEST_KEY);
			KTEST_EXPECT(t, l.text && strstr(l.text, "sysrq: SysRq : Ktest action"));
		}
		KTEST_EXPECT_EQ(t, l.text && strstr(l.text, "This sysrq operation is disabled.") != nullptr,
				c.says_disabled);
		log_free(&l);
	}
	sysrq_enabled = saved_enabled;
	sysrq_always_enabled = saved_always;
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), 0);
}

/* A key with no action prints the help line, each action once, at its first key. */
void help_line(struct ktest *t)
{
	u64 seq = ktest_log::seq_now();
	__handle_sysrq('h', true);
	LogText l = log_since(seq);
	KTEST_ASSERT(t, l.text != nullptr);
	const char *help = strstr(l.text, "sysrq: SysRq : HELP : ");
	KTEST_EXPECT(t, help != nullptr);
	KTEST_EXPECT(t, strstr(l.text, "HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
				       "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) sak(k) ") != nullptr);
	KTEST_EXPECT_EQ(t, count_occurrences(l.text, "loglevel(0-9)"), 1);
	KTEST_EXPECT(t, strstr(l.text, "show-task-states(t) unmount(u) show-blocked-tasks(w) "
				       "dump-ftrace-buffer(z) ") != nullptr);
	log_free(&l);
}

/* The level action: its own confirmation gets through, then the level is the digit. */
void loglevel_action(struct ktest *t)
{
	int saved = console_loglevel;
	u64 seq = ktest_log::seq_now();
	__handle_sysrq('3', false);
	KTEST_EXPECT_EQ(t, console_loglevel, 3);
	console_loglevel = saved;
	LogText l = log_since(seq);
	KTEST_EXPECT(t, l.text && strstr(l.text, "sysrq: SysRq : Changing Loglevel"));
	KTEST_EXPECT(t, l.text && strstr(l.text, "sysrq: Loglevel set to 3"));
	log_free(&l);
}

/* /proc/sysrq-trigger: the first byte, without the mask, the whole length accepted. */
void trigger_file(struct ktest *t)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	if (!mnt)
		KTEST_SKIP(t, "no proc mount");
	struct file *f = file_open_root(mnt->mnt_root, mnt, "sysrq-trigger", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));

	int saved_enabled = sysrq_enabled;
	KTEST_ASSERT(t, register_sysrq_key(TEST_KEY, &count_op) == 0);
	sysrq_enabled = SYSRQ_ENABLE_LOG;	/* the mask would refuse the action */
	calls = 0;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, "x\n", 2, &pos), 2);
	KTEST_EXPECT_EQ(t, calls, 1);
	pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, "", 0, &pos), 0);
	KTEST_EXPECT_EQ(t, calls, 1);
	sysrq_enabled = saved_enabled;
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), 0);
	fput(f);
}

extern "C" struct input_handler sysrq_handler;
extern "C" struct mutex input_mutex;

namespace toggle {

struct Writer {
	int mask;
	struct completion done;
};

int write_mask(void *arg)
{
	Writer *w = static_cast<Writer *>(arg);
	sysrq_toggle_support(w->mask);
	complete(&w->done);
	return 0;
}

} // namespace toggle

/*
 * Two writers of the mask at once: one turning the facility on, held up in
 * the filter's registration, and one turning it off meanwhile. The filter
 * must end up as the mask says (off, unregistered); a writer that judged
 * "was on" before the other had registered would leave it on.
 */
void toggles_one_at_a_time(struct ktest *t)
{
	using namespace toggle;
	int saved = sysrq_enabled;
	bool saved_always = sysrq_always_enabled;
	sysrq_always_enabled = false;
	sysrq_toggle_support(0);
	KTEST_ASSERT(t, list_empty(&sysrq_handler.node));

	static Writer on, off;
	on.mask = 1;
	off.mask = 0;
	init_completion(&on.done);
	init_completion(&off.done);
	mutex_lock(&input_mutex);	/* the registration waits for it */
	struct task_struct *a = kthread_run(write_mask, &on, "ktest_sysrq_on");
	bool started = !IS_ERR(a);
	for (int i = 0; started && i < 500 && READ_ONCE(sysrq_enabled) != 1; i++)
		msleep(10);
	msleep(50);
	struct task_struct *b = started ? kthread_run(write_mask, &off, "ktest_sysrq_off") : nullptr;
	if (b && !IS_ERR(b))
		msleep(100);
	mutex_unlock(&input_mutex);
	KTEST_ASSERT(t, started && b && !IS_ERR(b));
	wait_for_completion(&on.done);
	wait_for_completion(&off.done);

	KTEST_EXPECT_EQ(t, sysrq_enabled, 0);
	bool registered = !list_empty(&sysrq_handler.node);
	KTEST_EXPECT(t, !registered);
	if (registered)
		input_unregister_handler(&sysrq_handler);	/* the state the race left */
	sysrq_always_enabled = saved_always;
	sysrq_toggle_support(saved);
	KTEST_EXPECT_EQ(t, !list_empty(&sysrq_handler.node), saved != 0 || saved_always);
}

/*
 * "n" from interrupt context, as the keyboard sends it: every real-time,
 * deadline and negative-nice user task goes back to normal scheduling at
 * nice 0; others and kernel threads keep theirs. The tasks stand for user
 * processes: children of the suite that drop the kernel-thread mark (as
 * exec does). Changes every user task's scheduling: its own boot.
 */
namespace rtnice {

struct Kid {
	int policy;
	u32 rt_priority;
	int nice;
	int want_policy;
	int want_nice;
	struct task_struct *task;
	struct completion ready;
};

DECLARE_WAIT_QUEUE_HEAD(go_wq);
bool released;

int kid_main(void *arg)
{
	Kid *k = static_cast<Kid *>(arg);
	current->flags &= ~PF_KTHREAD;
	set_user_nice(current, k->nice);
	struct sched_attr attr = {};
	attr.sched_policy = static_cast<u32>(k->policy);
	attr.sched_priority = k->rt_priority;
	attr.sched_nice = k->nice;
	if (k->policy == SCHED_DEADLINE) {
		attr.sched_runtime = 1000000;
		attr.sched_deadline = attr.sched_period = 100000000;
	}
	if (k->policy != SCHED_NORMAL)
		__sched_setscheduler(current, &attr, false, true);
	k->task = current;
	complete(&k->ready);
	wait_event(go_wq, READ_ONCE(released));
	do_exit(0);
}

int kthread_main(void *)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

bool ran_in_irq;

void press_n(struct irq_work *)
{
	ran_in_irq = in_irq();
	__handle_sysrq('n', false);
}

} // namespace rtnice

void rt_tasks_to_normal(struct ktest *t)
{
	using namespace rtnice;
	if (!ktest_named("sysrq_rtnice"))
		KTEST_SKIP(t, "changes every user task's scheduling: runs in its own boot");
	static Kid kids[] = {
		{SCHED_FIFO, 50, 0, SCHED_NORMAL, 0, nullptr, {}},
		{SCHED_RR, 10, -4, SCHED_NORMAL, 0, nullptr, {}},
		{SCHED_DEADLINE, 0, 0, SCHED_NORMAL, 0, nullptr, {}},
		{SCHED_NORMAL, 0, -5, SCHED_NORMAL, 0, nullptr, {}},
		{SCHED_NORMAL, 0, 3, SCHED_NORMAL, 3, nullptr, {}},
		{SCHED_BATCH, 0, -2, SCHED_BATCH, 0, nullptr, {}},
		{SCHED_IDLE, 0, 0, SCHED_IDLE, 0, nullptr, {}},
	};
	constexpr int N = sizeof(kids) / sizeof(kids[0]);
	pid_t pids[N];
	WRITE_ONCE(released, false);
	for (int i = 0; i < N; i++) {
		init_completion(&kids[i].ready);
		kids[i].task = nullptr;
		pids[i] = kernel_thread(kid_main, &kids[i], SIGCHLD);
		KTEST_ASSERT(t, pids[i] > 0);
		wait_for_completion(&kids[i].ready);
		KTEST_EXPECT_EQ(t, kids[i].task->policy, static_cast<unsigned int>(kids[i].policy));
	}
	struct task_struct *kt = kthread_run(kthread_main, nullptr, "ktest_rtnice");
	KTEST_ASSERT(t, !IS_ERR(kt));
	struct sched_param fifo = {30};
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(kt, SCHED_FIFO, &fifo), 0);

	u64 seq = ktest_log::seq_now();
	struct irq_work work;
	init_irq_work(&work, press_n);
	work.flags = IRQ_WORK_HARD;
	ran_in_irq = false;
	irq_work_queue(&work);
	irq_work_sync(&work);
	KTEST_EXPECT(t, ran_in_irq);
	LogText l = log_since(seq);
	KTEST_EXPECT(t, l.text && strstr(l.text, "sysrq: SysRq : Nice All RT Tasks"));
	log_free(&l);

	for (const Kid &k : kids) {
		struct task_struct *p = k.task;
		bool right = (int)p->policy == k.want_policy && task_nice(p) == k.want_nice &&
			     p->prio == 120 + k.want_nice &&
			     p->rt_priority == 0;
		if (!right)
			ktest_fail(t, __FILE__, __LINE__,
				   "policy %d nice %d: now policy %u nice %d prio %d rt_priority %u",
				   k.policy, k.nice, p->policy, task_nice(p), p->prio, p->rt_priority);
	}
	KTEST_EXPECT_EQ(t, kt->policy, static_cast<unsigned int>(SCHED_FIFO));
	KTEST_EXPECT_EQ(t, kt->rt_priority, 30u);

	WRITE_ONCE(released, true);
	wake_up_all(&go_wq);
	for (int i = 0; i < N; i++) {
		int status = -1;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		long got = kernel_wait4(pids[i], &status, 0, nullptr);
		set_fs(old);
		KTEST_EXPECT_EQ(t, got, static_cast<long>(pids[i]));
	}
	kthread_stop(kt);
}

KTEST_SUITE(sysrq, KTEST_CASE(register_and_unregister), KTEST_CASE(enable_mask),
	    KTEST_CASE(help_line), KTEST_CASE(loglevel_action), KTEST_CASE(trigger_file),
	    KTEST_CASE(toggles_one_at_a_time));

KTEST_SUITE(sysrq_rtnice, KTEST_CASE(rt_tasks_to_normal));

} // namespace
