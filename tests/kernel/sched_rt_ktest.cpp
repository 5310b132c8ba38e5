/*
 * The real-time class and the policy calls in the running kernel: wake-up
 * preemption of fair work, FIFO order and yield within one level,
 * round-robin rotation on driven ticks, the parameter and permission
 * errors of sched_setscheduler, sched_setattr and sched_setaffinity (the
 * right over another user's task counted in its user namespace), priority
 * boosting through
 * rt_mutex_setprio, the bandwidth accounting with its throttle and
 * refill, and (with three processors or more) the push of a preempted task.
 *
 * Threads record what they do in one shared log; the test (a fair task)
 * sleeps until the last of them reports done.
 */
#include <varno/ktest.h>
#include <varno/cred.h>
#include <varno/completion.h>
#include <varno/user_namespace.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/sched/signal.h>
#include <varno/hrtimer.h>
#include <varno/trace_events_sched.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"

namespace {

struct run_log {
	char text[32];
	int len;
	volatile int done;
	struct task_struct *waiter;
	bool ok; /* checks made inside the threads */
};

constinit struct run_log rlog;

void log_reset()
{
	memset(&rlog, 0, sizeof(rlog));
	rlog.waiter = current;
	rlog.ok = true;
}

void log_mark(char c)
{
	if (rlog.len < (int)sizeof(rlog.text) - 1)
		rlog.text[rlog.len++] = c;
}

void log_done()
{
	rlog.done = 1;
	wake_up_process(rlog.waiter);
}

void wait_done()
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (rlog.done)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

using ktest_threads::park_until_stopped;

struct task_struct *make_thread(int (*fn)(void *), const char *name, int policy, int prio)
{
	struct task_struct *p = kthread_create(fn, nullptr, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	ktest_threads::OnBootCpu::pin(p);
	if (policy != SCHED_NORMAL) {
		struct sched_param sp = { prio };
		if (sched_setscheduler_nocheck(p, policy, &sp)) {
			kthread_stop(p);
			return nullptr;
		}
	}
	return p;
}

void set_self(int policy, int prio)
{
	struct sched_param sp = { prio };
	sched_setscheduler_nocheck(current, policy, &sp);
}

/* The cases need a started scheduler and a test task that may sleep. */
bool can_sleep(struct ktest *t)
{
	return scheduler_running && current != this_rq()->idle;
}

/* ------------------------------------------------- wake-up preemption */

struct task_struct *fifo_thread;

int preempted_fifo_fn(void *)
{
	log_mark('F');
	return park_until_stopped();
}

int fair_hog_fn(void *)
{
	/* Busy for a while, then wake the FIFO thread in the middle of it. */
	for (int i = 0; i < 100000; i++)
		cpu_relax();
	log_mark('h');
	wake_up_process(fifo_thread);
	log_mark('H');
	log_done();
	return park_until_stopped();
}

void fifo_preempts_fair_hog_on_wakeup(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	log_reset();
	fifo_thread = make_thread(preempted_fifo_fn, "rt_fifo", SCHED_FIFO, 50);
	struct task_struct *hog = make_thread(fair_hog_fn, "rt_hog", SCHED_NORMAL, 0);
	KTEST_ASSERT(t, fifo_thread && hog);
	KTEST_EXPECT_EQ(t, fifo_thread->prio, 49);
	KTEST_EXPECT(t, fifo_thread->sched_class == &rt_sched_class);

	wake_up_process(hog);
	wait_done();
	/* The FIFO thread ran inside the hog's wake-up call. */
	KTEST_EXPECT_STREQ(t, rlog.text, "hFH");

	kthread_stop(fifo_thread);
	kthread_stop(hog);
}

/* ------------------------------------------------ FIFO order and yield */

int fifo_a_fn(void *)
{
	log_mark('A');
	sys_sched_yield();
	log_mark('a');
	log_done();
	return park_until_stopped();
}

int fifo_b_fn(void *)
{
	log_mark('B');
	return park_until_stopped();
}

int fifo_c_fn(void *)
{
	log_mark('C');
	return park_until_stopped();
}

void fifo_order_and_yield_within_one_level(struct ktest *t)
{
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	ktest_threads::OnBootCpu one_cpu;
	log_reset();
	/* Above the threads, so that waking them does not run them yet. */
	set_self(SCHED_FIFO, 60);
	struct task_struct *a = make_thread(fifo_a_fn, "rt_a", SCHED_FIFO, 40);
	struct task_struct *b = make_thread(fifo_b_fn, "rt_b", SCHED_FIFO, 40);
	struct task_struct *c = make_thread(fifo_c_fn, "rt_c", SCHED_FIFO, 40);
	KTEST_ASSERT(t, a && b && c);

	wake_up_process(a);
	wake_up_process(b);
	wake_up_process(c);
	KTEST_EXPECT_EQ(t, rlog.len, 0);
	wait_done();
	set_self(SCHED_NORMAL, 0);

	/* Queue order, and the yield put A behind B and C. */
	KTEST_EXPECT_STREQ(t, rlog.text, "ABCa");
	KTEST_EXPECT_EQ(t, current->prio, DEFAULT_PRIO);
	KTEST_EXPECT(t, current->sched_class == &fair_sched_class);

	kthread_stop(a);
	kthread_stop(b);
	kthread_stop(c);
}

/* ---------------------------------------------------- round-robin ticks */

/* One periodic tick on this processor for the current task. */
bool tick_once()
{
	struct rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	current->sched_class->task_tick(rq, current, 0);
	raw_spin_unlock(&rq->lock);
	return test_tsk_need_resched(current);
}

/* Ticks through one whole slice; true when only the last tick asked to switch. */
bool tick_slice()
{
	bool ok = true;
	preempt_disable();
	local_irq_disable();
	unsigned int slice = current->rt.time_slice;
	for (unsigned int i = 1; i < slice; i++)
		if (tick_once())
			ok = false;
	bool resched = tick_once();
	if (current->rt.time_slice != (unsigned int)sched_rr_timeslice)
		ok = false;
	local_irq_enable();
	rlog.ok = rlog.ok && ok;
	return resched;
}

int rr_a_fn(void *)
{
	log_mark('A');
	/* B waits at the same level: the slice's end hands over to it. */
	if (!tick_slice())
		rlog.ok = false;
	preempt_enable();
	log_mark('a');
	/* Alone at the level now: a new slice, no switch. */
	if (tick_slice())
		rlog.ok = false;
	preempt_enable();
	log_done();
	return park_until_stopped();
}

int rr_b_fn(void *)
{
	log_mark('B');
	return park_until_stopped();
}

void rr_rotates_at_slice_end(struct ktest *t)
{
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	ktest_threads::OnBootCpu one_cpu;
	log_reset();
	set_self(SCHED_FIFO, 60);
	struct task_struct *a = make_thread(rr_a_fn, "rt_rr_a", SCHED_RR, 30);
	struct task_struct *b = make_thread(rr_b_fn, "rt_rr_b", SCHED_RR, 30);
	KTEST_ASSERT(t, a && b);
	wake_up_process(a);
	wake_up_process(b);
	wait_done();
	set_self(SCHED_NORMAL, 0);

	KTEST_EXPECT_STREQ(t, rlog.text, "ABa");
	KTEST_EXPECT(t, rlog.ok);
	KTEST_EXPECT_EQ(t, rt_sched_class.get_rr_interval(task_rq(a), a), sched_rr_timeslice);

	kthread_stop(a);
	kthread_stop(b);
}

/* ------------------------------------------------------ errors and rights */

int idle_fn(void *)
{
	return park_until_stopped();
}

constexpr u64 MS = 1000000;

void setscheduler_checks_parameters(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	struct task_struct *p = make_thread(idle_fn, "rt_target", SCHED_NORMAL, 0);
	KTEST_ASSERT(t, p);

	struct {
		int policy, prio, expect, prio_after, reset_on_fork;
		const struct sched_class *cls;
	} cases[] = {
		{ SCHED_FIFO, 0, -EINVAL, DEFAULT_PRIO, 0, &fair_sched_class },
		{ SCHED_NORMAL, 5, -EINVAL, DEFAULT_PRIO, 0, &fair_sched_class },
		{ 4, 0, -EINVAL, DEFAULT_PRIO, 0, &fair_sched_class },
		{ 7, 0, -EINVAL, DEFAULT_PRIO, 0, &fair_sched_class },
		{ SCHED_RR, 100, -EINVAL, DEFAULT_PRIO, 0, &fair_sched_class },
		{ SCHED_FIFO, 10, 0, 89, 0, &rt_sched_class },
		{ SCHED_RR, 99, 0, 0, 0, &rt_sched_class },
		{ SCHED_FIFO | SCHED_RESET_ON_FORK, 1, 0, 98, 1, &rt_sched_class },
		/* Same parameters again: only the reset-on-fork bit changes. */
		{ SCHED_FIFO, 1, 0, 98, 0, &rt_sched_class },
		{ SCHED_BATCH, 0, 0, DEFAULT_PRIO, 0, &fair_sched_class },
		{ SCHED_IDLE, 0, 0, DEFAULT_PRIO, 0, &fair_sched_class },
		{ SCHED_NORMAL, 0, 0, DEFAULT_PRIO, 0, &fair_sched_class },
	};
	for (auto &c : cases) {
		struct sched_param sp = { c.prio };
		KTEST_EXPECT_EQ(t, sched_setscheduler(p, c.policy, &sp), c.expect);
		KTEST_EXPECT_EQ(t, p->prio, c.prio_after);
		KTEST_EXPECT_EQ(t, p->sched_reset_on_fork, c.reset_on_fork);
		KTEST_EXPECT(t, p->sched_class == c.cls);
	}

	struct sched_attr bad_flags = {};
	bad_flags.sched_flags = 2;
	KTEST_EXPECT_EQ(t, sched_setattr(p, &bad_flags), -EINVAL);
	struct sched_attr bad_dl = {};
	bad_dl.sched_policy = SCHED_DEADLINE;
	bad_dl.sched_runtime = 40 * MS;
	bad_dl.sched_deadline = 30 * MS;
	KTEST_EXPECT_EQ(t, sched_setattr(p, &bad_dl), -EINVAL);

	/* Nice through sched_setattr; a real-time task keeps it for later. */
	struct sched_attr nice5 = {};
	nice5.sched_policy = SCHED_NORMAL;
	nice5.sched_nice = 5;
	nice5.sched_flags = SCHED_FLAG_RESET_ON_FORK;
	KTEST_EXPECT_EQ(t, sched_setattr(p, &nice5), 0);
	KTEST_EXPECT_EQ(t, p->static_prio, 125);
	KTEST_EXPECT_EQ(t, task_prio(p), 25);
	KTEST_EXPECT_EQ(t, p->se.load.weight, 335UL * 1024);

	kthread_stop(p);
}

/*
 * Runs fn as an ordinary user task would: no effective capability
 * (credentials overridden for the call), acting as user euid (root unless
 * given). The tasks' resource limits are the boot task's: no nice and no
 * real-time priority allowance.
 */
template <typename F> void unprivileged(F fn, kuid_t euid = GLOBAL_ROOT_UID)
{
	struct cred *powerless = prepare_creds();
	powerless->cap_effective = CAP_EMPTY_SET;
	powerless->euid = euid;
	const struct cred *saved_cred = override_creds(powerless);
	fn();
	revert_creds(saved_cred);
	put_cred(powerless);
}

void setscheduler_checks_rights(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	struct task_struct *p = make_thread(idle_fn, "rt_target", SCHED_NORMAL, 0);
	KTEST_ASSERT(t, p);

	struct sched_attr dl = {};
	dl.sched_policy = SCHED_DEADLINE;
	dl.sched_runtime = 10 * MS;
	dl.sched_deadline = 30 * MS;
	dl.sched_period = 100 * MS;

	unprivileged([&] {
		struct sched_param fifo10 = { 10 };
		KTEST_EXPECT_EQ(t, sched_setscheduler(p, SCHED_FIFO, &fifo10), -EPERM);
		KTEST_EXPECT_EQ(t, sched_setattr(p, &dl), -EPERM);

		struct sched_attr nice = {};
		nice.sched_policy = SCHED_NORMAL;
		nice.sched_nice = 5; /* lowering one's priority is always allowed */
		KTEST_EXPECT_EQ(t, sched_setattr(p, &nice), 0);
		nice.sched_nice = 0; /* raising it back needs the nice limit */
		KTEST_EXPECT_EQ(t, sched_setattr(p, &nice), -EPERM);
		KTEST_EXPECT_EQ(t, task_nice(p), 5);

		/* Only privileged callers may clear reset-on-fork. */
		p->sched_reset_on_fork = 1;
		nice.sched_nice = 10;
		KTEST_EXPECT_EQ(t, sched_setattr(p, &nice), -EPERM);
		nice.sched_flags = SCHED_FLAG_RESET_ON_FORK;
		KTEST_EXPECT_EQ(t, sched_setattr(p, &nice), 0);
		KTEST_EXPECT_EQ(t, task_nice(p), 10);

		KTEST_EXPECT(t, !can_nice(p, -1));
		KTEST_EXPECT_EQ(t, sys_nice(-100), -EPERM);
	});
	/* Kernel threads run with the boot task's full credentials. */
	struct sched_param fifo10 = { 10 };
	KTEST_EXPECT_EQ(t, sched_setscheduler(p, SCHED_FIFO, &fifo10), 0);
	kthread_stop(p);
}

/*
 * Without the capability, a caller may raise a task's priority only within
 * the task's own nice limit, and may change nothing of another user's task.
 */
void setscheduler_checks_owner_and_limit(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	struct task_struct *p = make_thread(idle_fn, "rt_owned", SCHED_NORMAL, 0);
	KTEST_ASSERT(t, p);
	/* Up to nice -5: the limit counts 20 - nice. */
	p->signal->rlim[RLIMIT_NICE].rlim_cur = 25;

	unprivileged([&] {
		struct sched_attr nice = {};
		nice.sched_policy = SCHED_NORMAL;
		nice.sched_nice = -5;
		KTEST_EXPECT_EQ(t, sched_setattr(p, &nice), 0);
		nice.sched_nice = -6;
		KTEST_EXPECT_EQ(t, sched_setattr(p, &nice), -EPERM);
		KTEST_EXPECT_EQ(t, task_nice(p), -5);
	});

	unprivileged(
		[&] {
			struct sched_attr nice = {};
			nice.sched_policy = SCHED_NORMAL;
			nice.sched_nice = 0; /* even a lowering */
			KTEST_EXPECT_EQ(t, sched_setattr(p, &nice), -EPERM);
			KTEST_EXPECT_EQ(t, sched_setaffinity(task_pid_nr(p), cpumask_of(0)), -EPERM);
		},
		KUIDT_INIT(1000));
	KTEST_EXPECT_EQ(t, task_nice(p), -5);

	/* The owner (root here) may move it. */
	unprivileged([&] { KTEST_EXPECT_EQ(t, sched_setaffinity(task_pid_nr(p), cpumask_of(0)), 0); });
	kthread_stop(p);
}

/* Owner of the user namespace the userns_member thread enters, and its uid in there. */
constexpr uid_t USERNS_OWNER = 1000, USERNS_MEMBER = 2000;

/* Enters a user namespace owned by USERNS_OWNER as USERNS_MEMBER, then parks. */
int userns_member_fn(void *arg)
{
	struct cred *c = prepare_creds();
	if (c) {
		c->euid = KUIDT_INIT(USERNS_OWNER);
		if (create_user_ns(c) == 0) {
			c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(USERNS_MEMBER);
			commit_creds(c);
		} else {
			put_cred(c);
		}
	}
	complete(static_cast<struct completion *>(arg));
	return park_until_stopped();
}

/*
 * Moving another user's task takes the nice right in the task's own user
 * namespace: the namespace's owner holds it there without holding it in
 * the initial namespace; another user holds it nowhere.
 */
void setaffinity_right_counts_in_the_targets_namespace(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	DECLARE_COMPLETION_ONSTACK(entered);
	struct task_struct *p = kthread_create(userns_member_fn, &entered, "rt_userns");
	KTEST_ASSERT(t, !IS_ERR(p));
	ktest_threads::OnBootCpu::pin(p);
	wake_up_process(p);
	wait_for_completion(&entered);
	KTEST_ASSERT(t, __task_cred(p)->user_ns != &init_user_ns);

	const pid_t pid = task_pid_nr(p);
	static const struct {
		const char *name;
		uid_t euid;
		long expect;
	} cases[] = {
		{ "namespace owner", USERNS_OWNER, 0 },
		{ "another user", USERNS_OWNER + 1, -EPERM },
	};
	for (const auto &c : cases) {
		long got = 1;
		unprivileged([&] { got = sched_setaffinity(pid, cpumask_of(0)); }, KUIDT_INIT(c.euid));
		KTEST_CASE_EQ(t, c.name, got, c.expect);
	}
	kthread_stop(p);
}

void system_calls_check_their_arguments(struct ktest *t)
{
	struct {
		int policy;
		long max, min;
	} ranges[] = {
		{ SCHED_NORMAL, 0, 0 }, { SCHED_FIFO, 99, 1 },	   { SCHED_RR, 99, 1 },
		{ SCHED_BATCH, 0, 0 },	{ SCHED_IDLE, 0, 0 },	   { SCHED_DEADLINE, 0, 0 },
		{ 4, -EINVAL, -EINVAL }, { -1, -EINVAL, -EINVAL }, { 7, -EINVAL, -EINVAL },
	};
	for (auto &r : ranges) {
		KTEST_EXPECT_EQ(t, sys_sched_get_priority_max(r.policy), r.max);
		KTEST_EXPECT_EQ(t, sys_sched_get_priority_min(r.policy), r.min);
	}

	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);

	KTEST_EXPECT_EQ(t, sys_sched_setscheduler(0, -1, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sched_setparam(-1, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sched_getscheduler(-1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sched_getscheduler(0), (long)current->policy);
	KTEST_EXPECT_EQ(t, sys_sched_setattr(0, nullptr, 0), -EINVAL);

	/* A larger record from a newer caller: accepted only with zero tail. */
	union {
		struct sched_attr attr;
		unsigned char bytes[56];
	} big = {};
	big.attr.size = 56;
	big.attr.sched_policy = current->policy;
	big.attr.sched_nice = task_nice(current);
	big.bytes[50] = 1;
	KTEST_EXPECT_EQ(t, sys_sched_setattr(0, &big.attr, 0), -E2BIG);
	KTEST_EXPECT_EQ(t, big.attr.size, 48);
	big.attr.size = 56;
	big.bytes[50] = 0;
	KTEST_EXPECT_EQ(t, sys_sched_setattr(0, &big.attr, 0), 0);
	big.attr.size = 40;
	KTEST_EXPECT_EQ(t, sys_sched_setattr(0, &big.attr, 0), -E2BIG);
	KTEST_EXPECT_EQ(t, sys_sched_setattr(0, &big.attr, 1), -EINVAL);

	struct sched_attr out = {};
	KTEST_EXPECT_EQ(t, sys_sched_getattr(0, &out, 47, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sched_getattr(0, &out, 48, 0), 0);
	KTEST_EXPECT_EQ(t, out.size, 48);
	KTEST_EXPECT_EQ(t, out.sched_policy, current->policy);
	KTEST_EXPECT_EQ(t, out.sched_nice, task_nice(current));

	struct sched_param param = { 7 };
	KTEST_EXPECT_EQ(t, sys_sched_getparam(0, &param), 0);
	KTEST_EXPECT_EQ(t, param.sched_priority, 0);

	set_fs(old_fs);
}

/* ------------------------------------------------------------- boosting */

void boost(struct task_struct *p, struct task_struct *pi_task)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_setprio(p, pi_task);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

/* Counts the priority-inheritance changes reported for one task. */
struct pi_events {
	struct task_struct *task;
	int seen;
};

void count_pi_setprio(void *data, struct task_struct *tsk, struct task_struct *)
{
	auto *e = static_cast<struct pi_events *>(data);
	if (tsk == e->task)
		e->seen++;
}

void rt_mutex_setprio_boosts_and_restores(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	struct task_struct *p = make_thread(idle_fn, "rt_owner", SCHED_NORMAL, 0);
	struct task_struct *waiter = make_thread(idle_fn, "rt_waiter", SCHED_FIFO, 79);
	KTEST_ASSERT(t, p && waiter);
	KTEST_EXPECT_EQ(t, waiter->prio, 20);
	static struct pi_events events;
	events = { p, 0 };
	KTEST_ASSERT(t, register_trace_sched_pi_setprio(count_pi_setprio, &events) == 0);

	boost(p, waiter);
	KTEST_EXPECT_EQ(t, p->prio, 20);
	KTEST_EXPECT_EQ(t, p->normal_prio, DEFAULT_PRIO);
	KTEST_EXPECT(t, p->sched_class == &rt_sched_class);
	KTEST_EXPECT(t, p->pi_top_task == waiter);

	/* A policy change keeps the boost: the lock chain still holds it. */
	struct sched_param sp = { 0 };
	KTEST_EXPECT_EQ(t, sched_setscheduler(p, SCHED_BATCH, &sp), 0);
	KTEST_EXPECT_EQ(t, p->policy, SCHED_BATCH);
	KTEST_EXPECT_EQ(t, p->prio, 20);
	KTEST_EXPECT(t, p->sched_class == &rt_sched_class);

	/* Nice changes the weight of a boosted task, not its priority. */
	set_user_nice(p, 3);
	KTEST_EXPECT_EQ(t, p->prio, 20);
	KTEST_EXPECT_EQ(t, p->static_prio, 123);

	boost(p, nullptr);
	KTEST_EXPECT_EQ(t, p->prio, 123);
	KTEST_EXPECT(t, p->sched_class == &fair_sched_class);
	KTEST_EXPECT(t, p->pi_top_task == nullptr);
	KTEST_EXPECT_EQ(t, events.seen, 2);

	/*
	 * A waiter less urgent than the owner does not lower it; a change of
	 * top waiter that leaves the priority alone is not reported.
	 */
	struct sched_param fifo90 = { 90 };
	KTEST_EXPECT_EQ(t, sched_setscheduler(p, SCHED_FIFO, &fifo90), 0);
	boost(p, waiter);
	KTEST_EXPECT_EQ(t, p->prio, 9);
	KTEST_EXPECT(t, p->pi_top_task == waiter);
	boost(p, nullptr);
	KTEST_EXPECT(t, p->pi_top_task == nullptr);
	KTEST_EXPECT_EQ(t, events.seen, 2);
	unregister_trace_sched_pi_setprio(count_pi_setprio, &events);
	synchronize_sched();

	kthread_stop(waiter);
	kthread_stop(p);
}

/* ------------------------------------------------------------ throttling */

struct throttle_result {
	int exceeded;
	int throttled, queued_after, nr_running_drop;
	int rt_tasks; /* real-time tasks queued here when the allowance ran out */
	int refill_restart, unthrottled, queued_again, nr_running_back;
	u64 rt_time_after_refill;
};

constinit struct throttle_result tres;
constexpr u64 OVER = 1 * MS;

/*
 * A less urgent real-time task queued behind the throttled one. Others may
 * be queued too (the kernel's own real-time threads wake when they will):
 * the throttle withdraws them all, however many there are.
 */
struct task_struct *throttle_bystander;

int bystander_fn(void *)
{
	return park_until_stopped();
}

int throttled_fn(void *)
{
	struct rq *rq = this_rq();
	struct rt_rq *rt_rq = &rq->rt;
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;

	preempt_disable();
	wake_up_process(throttle_bystander);
	local_irq_disable();
	raw_spin_lock(&rq->lock);
	unsigned int nr_before = rq->nr_running;
	tres.rt_tasks = (int)rt_rq->rt_nr_running;
	/* The whole allowance is used; running one millisecond more exceeds it. */
	rt_rq->rt_time = rt_rq->rt_runtime;
	current->se.exec_start = rq->clock_task - OVER;
	update_curr_rt(rq);
	tres.throttled = rt_rq->rt_throttled;
	tres.queued_after = rt_rq->rt_queued;
	tres.nr_running_drop = (int)(nr_before - rq->nr_running);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	tres.exceeded = sched_rt_runtime_exceeded(rt_rq);
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&rq->lock);

	/* The period ends: the timer refills one allowance. */
	hrtimer_try_to_cancel(&rt_b->rt_period_timer);
	hrtimer_set_expires(&rt_b->rt_period_timer,
			    hrtimer_cb_get_time(&rt_b->rt_period_timer) - 1);
	tres.refill_restart = sched_rt_period_timer(&rt_b->rt_period_timer) == HRTIMER_RESTART;
	if (tres.refill_restart)
		hrtimer_start_expires(&rt_b->rt_period_timer, HRTIMER_MODE_ABS_PINNED);
	tres.unthrottled = !rt_rq->rt_throttled;
	tres.queued_again = rt_rq->rt_queued;
	tres.nr_running_back = rq->nr_running == nr_before;
	tres.rt_time_after_refill = rt_rq->rt_time;
	rt_rq->rt_time = 0;
	local_irq_enable();
	preempt_enable();

	log_done();
	return park_until_stopped();
}

void throttling_withdraws_and_refills(struct ktest *t)
{
	/* With several processors a run queue borrows run time from the others first. */
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "one processor's run-time budget");
	ktest_threads::OnBootCpu one_cpu;
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	if (def_rt_bandwidth.rt_runtime == RUNTIME_INF)
		KTEST_SKIP(t, "real-time throttling is off");
	log_reset();
	memset(&tres, 0, sizeof(tres));
	throttle_bystander = make_thread(bystander_fn, "rt_bystander", SCHED_FIFO, 5);
	KTEST_ASSERT(t, throttle_bystander);
	struct task_struct *p = make_thread(throttled_fn, "rt_throttled", SCHED_FIFO, 10);
	if (!p)
		kthread_stop(throttle_bystander);
	KTEST_ASSERT(t, p);
	/* Borrowing from other processors would hide the overrun. */
	unsigned int saved_features = sysctl_sched_features;
	sysctl_sched_features &= ~(1U << __SCHED_FEAT_RT_RUNTIME_SHARE);
	wake_up_process(p);
	wait_done();
	sysctl_sched_features = saved_features;

	KTEST_EXPECT_EQ(t, tres.throttled, 1);
	KTEST_EXPECT_EQ(t, tres.exceeded, 1);
	KTEST_EXPECT_EQ(t, tres.queued_after, 0);
	/* The thread and the bystander at least, and each leaves the count. */
	KTEST_EXPECT(t, tres.rt_tasks >= 2);
	KTEST_EXPECT_EQ(t, tres.nr_running_drop, tres.rt_tasks);
	KTEST_EXPECT_EQ(t, tres.refill_restart, 1);
	KTEST_EXPECT_EQ(t, tres.unthrottled, 1);
	KTEST_EXPECT_EQ(t, tres.queued_again, 1);
	KTEST_EXPECT_EQ(t, tres.nr_running_back, 1);
	KTEST_EXPECT(t, tres.rt_time_after_refill >= OVER && tres.rt_time_after_refill < 2 * OVER);
	KTEST_EXPECT(t, sched_rt_bandwidth_account(&this_rq()->rt));
	kthread_stop(p);
	kthread_stop(throttle_bystander);
}

/* ------------------------------------------------------------------ push */

struct push_state {
	volatile unsigned long spins; /* the movable thread's progress */
	volatile int cpu;             /* where it last ran */
	volatile int pinned_saw_progress;
	volatile int pinned_done;
};

constinit struct push_state pstate;

int movable_spinner_fn(void *)
{
	while (!kthread_should_stop()) {
		pstate.cpu = (int)raw_smp_processor_id();
		pstate.spins = pstate.spins + 1;
		cpu_relax();
	}
	return 0;
}

/* Holds processor 1 until the movable thread has made progress elsewhere. */
int pinned_spinner_fn(void *)
{
	unsigned long start = pstate.spins;
	u64 t0 = local_clock();

	while (local_clock() - t0 < ktest_threads::DEFAULT_WAIT_NS) {
		if (pstate.spins - start > 1000 && pstate.cpu != 1) {
			pstate.pinned_saw_progress = 1;
			break;
		}
		cpu_relax();
	}
	pstate.pinned_done = 1;
	return park_until_stopped();
}

struct task_struct *make_rt_thread_on(int (*fn)(void *), const char *name, int prio,
				      const struct cpumask *cpus)
{
	struct task_struct *p = kthread_create(fn, nullptr, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	set_cpus_allowed_ptr(p, cpus);
	struct sched_param sp = { prio };
	if (sched_setscheduler_nocheck(p, SCHED_FIFO, &sp)) {
		kthread_stop(p);
		return nullptr;
	}
	return p;
}

/*
 * A real-time task preempted by a more urgent one pinned to its processor
 * is pushed to a processor running nothing of the class, and goes on there
 * while the pinned one still holds its old processor.
 */
void preempted_task_is_pushed_to_a_free_processor(struct ktest *t)
{
	if (!can_sleep(t))
		KTEST_SKIP(t, "runs in a task that cannot sleep");
	if (!cpu_online(1) || !cpu_online(2))
		KTEST_SKIP(t, "needs processors 1 and 2");
	memset(&pstate, 0, sizeof(pstate));
	pstate.cpu = -1;

	struct cpumask one_and_two;
	cpumask_clear(&one_and_two);
	cpumask_set_cpu(1, &one_and_two);
	cpumask_set_cpu(2, &one_and_two);

	struct task_struct *movable = make_rt_thread_on(movable_spinner_fn, "rt_movable", 10, cpumask_of(1));
	struct task_struct *pinned = make_rt_thread_on(pinned_spinner_fn, "rt_pinned", 50, cpumask_of(1));
	KTEST_ASSERT(t, movable && pinned);

	/* Running on processor 1 first, then allowed to move. */
	wake_up_process(movable);
	bool started = ktest_threads::yield_until([] { return pstate.spins > 0 && pstate.cpu == 1; });
	KTEST_EXPECT(t, started);
	set_cpus_allowed_ptr(movable, &one_and_two);

	wake_up_process(pinned);
	bool finished = ktest_threads::yield_until([] { return pstate.pinned_done != 0; },
						   2 * ktest_threads::DEFAULT_WAIT_NS);
	KTEST_EXPECT(t, finished);
	KTEST_EXPECT(t, pstate.pinned_saw_progress);
	KTEST_EXPECT_EQ(t, pstate.cpu, 2);

	kthread_stop(movable);
	kthread_stop(pinned);
}

} // namespace

KTEST_SUITE(sched_rt,
	    KTEST_CASE(fifo_preempts_fair_hog_on_wakeup),
	    KTEST_CASE(fifo_order_and_yield_within_one_level),
	    KTEST_CASE(rr_rotates_at_slice_end),
	    KTEST_CASE(setscheduler_checks_parameters),
	    KTEST_CASE(setscheduler_checks_rights),
	    KTEST_CASE(setscheduler_checks_owner_and_limit),
	    KTEST_CASE(setaffinity_right_counts_in_the_targets_namespace),
	    KTEST_CASE(system_calls_check_their_arguments),
	    KTEST_CASE(rt_mutex_setprio_boosts_and_restores),
	    KTEST_CASE(throttling_withdraws_and_refills),
	    KTEST_CASE(preempted_task_is_pushed_to_a_free_processor));
