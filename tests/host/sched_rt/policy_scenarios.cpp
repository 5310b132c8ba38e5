/*
 * The policy calls over the host run queue of rt_class_scenarios.cpp: the
 * core's queueing entry points call the task's class directly, the fair
 * and deadline classes are empty tables, capabilities and lookups by
 * number are faked below (kernel threads hold every right). Every task runs
 * as root and shares one signal record with the boot task's resource limits
 * (no nice and no real-time priority allowance). Reported like the class
 * scenarios: the failed checks as text.
 */
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/cred.h>
#include <varno/sched/policy.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include "../../../kernel/sched/sched.h"
#include "sched_rt_shim.h"
#include "scenario_report.h"

/* ------------------------------------------------------------------ fakes */

static int nr_dequeues, nr_adjust_pi, dl_overflow_result;

extern "C" {
DEFINE_PER_CPU(struct task_struct *, current_task);

static void nothing_task(struct rq *, struct task_struct *) {}
static void nothing_task_flags(struct rq *, struct task_struct *, int) {}
static void nothing_rq(struct rq *) {}
static void nothing_prio(struct rq *, struct task_struct *, int) {}
const struct sched_class dl_sched_class = {
	.enqueue_task = nothing_task_flags,
	.dequeue_task = nothing_task_flags,
	.put_prev_task = nothing_task,
	.set_curr_task = nothing_rq,
	.switched_to = nothing_task,
	.prio_changed = nothing_prio,
};
const struct sched_class stop_sched_class = {};

void __balance_callback(struct rq *rq) {}
struct rq *__task_rq_lock(struct task_struct *p)
{
	struct rq *rq = task_rq(p);
	raw_spin_lock(&rq->lock);
	return rq;
}
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	raw_spin_lock_irqsave(&p->pi_lock, *flags);
	return __task_rq_lock(p);
}
void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	nr_dequeues++;
	p->sched_class->dequeue_task(rq, p, flags);
}
void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	p->sched_class->enqueue_task(rq, p, flags);
}
void double_rq_lock(struct rq *rq1, struct rq *rq2) {}
void double_rq_unlock(struct rq *rq1, struct rq *rq2) {}
void rt_mutex_adjust_pi(struct task_struct *task) { nr_adjust_pi++; }
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	return dl_overflow_result;
}
void schedule(void) {}
/* Credentials of this fixture: kernel threads hold every capability; only the caller has a number. */
bool capable(int cap) { return current->flags & PF_KTHREAD; }
struct task_struct *find_task_by_vpid(pid_t nr) { return nr == current->pid ? current : nullptr; }
/* The security hooks allow every change: the scenarios test the policy code's own checks. */
int security_task_setscheduler(struct task_struct *p) { return 0; }
int security_task_setnice(struct task_struct *p, int nice) { return 0; }
int security_task_getscheduler(struct task_struct *p) { return 0; }
}

/* -------------------------------------------------------------- reporting */

namespace {

scenario_report report;

constexpr u64 MS = 1000000;

struct task_struct caller, idle_task_rec;
struct signal_struct shared_signal;
struct cred root_cred;

/* Root credentials and the shared signal record with the boot task's limits. */
void give_identity(struct task_struct *p)
{
	p->cred = p->real_cred = &root_cred;
	p->signal = &shared_signal;
}
struct root_domain prd;
struct task_struct *tasks[16];
int nr_tasks;

struct rq *the_rq() { return cpu_rq(0); }

/* A sleeping kernel thread with the default policy. */
struct task_struct *new_task()
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	p->flags = PF_KTHREAD;
	p->policy = SCHED_NORMAL;
	p->prio = p->static_prio = p->normal_prio = DEFAULT_PRIO;
	p->sched_class = &fair_sched_class;
	p->nr_cpus_allowed = 1;
	cpumask_set_cpu(0, &p->cpus_allowed);
	INIT_LIST_HEAD(&p->rt.run_list);
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	atomic_set(&p->usage, 1);
	p->rt.time_slice = RR_TIMESLICE;
	give_identity(p);
	set_load_weight(p);
	tasks[nr_tasks++] = p;
	return p;
}

void setup()
{
	report.reset();
	nr_dequeues = nr_adjust_pi = dl_overflow_result = 0;
	sysctl_sched_rt_runtime = 950000;

	struct rq *r = the_rq();
	memset(r, 0, sizeof(*r));
	init_rt_rq(&r->rt);
	r->rt.rt_runtime = 950 * MS;
	init_rt_bandwidth(&def_rt_bandwidth, 1000 * MS, 950 * MS);
	r->cpu = 0;
	memset(&prd, 0, sizeof(prd));
	cpumask_set_cpu(0, &prd.span);
	prd.dl_bw.bw = 1 << 20;
	r->rd = &prd;

	memset(&idle_task_rec, 0, sizeof(idle_task_rec));
	idle_task_rec.prio = idle_task_rec.static_prio = idle_task_rec.normal_prio = MAX_PRIO;
	idle_task_rec.sched_class = &fair_sched_class;
	r->curr = r->idle = &idle_task_rec;

	memset(&caller, 0, sizeof(caller));
	caller.flags = PF_KTHREAD;
	caller.pid = 1;
	caller.prio = caller.static_prio = caller.normal_prio = DEFAULT_PRIO;
	caller.sched_class = &fair_sched_class;
	give_identity(&caller);
	current_task = &caller;
}

const char *finish()
{
	for (int i = 0; i < nr_tasks; i++)
		kfree(tasks[i]);
	nr_tasks = 0;
	current_task = nullptr;
	return report.text;
}

int set(struct task_struct *p, int policy, int prio)
{
	struct sched_param sp = { prio };
	return sched_setscheduler(p, policy, &sp);
}

void boost(struct task_struct *p, struct task_struct *pi_task)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_setprio(p, pi_task);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void wake(struct task_struct *p)
{
	p->on_rq = TASK_ON_RQ_QUEUED;
	enqueue_task(the_rq(), p, ENQUEUE_WAKEUP);
}

} // namespace

/* -------------------------------------------------------------- scenarios */

extern "C" {

const char *policy_scenario_parameters()
{
	setup();
	struct task_struct *p = new_task();
	const struct sched_class *fair = &fair_sched_class, *rt = &rt_sched_class;

	struct {
		int policy, prio, expect, prio_after, reset_on_fork;
		const struct sched_class *cls;
	} cases[] = {
		{ SCHED_FIFO, 0, -EINVAL, DEFAULT_PRIO, 0, fair },
		{ SCHED_NORMAL, 5, -EINVAL, DEFAULT_PRIO, 0, fair },
		{ 4, 0, -EINVAL, DEFAULT_PRIO, 0, fair },
		{ SCHED_RR, 100, -EINVAL, DEFAULT_PRIO, 0, fair },
		{ SCHED_FIFO, 10, 0, 89, 0, rt },
		{ SCHED_RR, 99, 0, 0, 0, rt },
		{ SCHED_FIFO | SCHED_RESET_ON_FORK, 1, 0, 98, 1, rt },
		{ SCHED_FIFO, 1, 0, 98, 0, rt },
		{ SCHED_BATCH, 0, 0, DEFAULT_PRIO, 0, fair },
		{ SCHED_IDLE, 0, 0, DEFAULT_PRIO, 0, fair },
		{ SCHED_NORMAL, 0, 0, DEFAULT_PRIO, 0, fair },
	};
	for (auto &c : cases) {
		CHECK_EQ(set(p, c.policy, c.prio), c.expect);
		CHECK_EQ(p->prio, c.prio_after);
		CHECK_EQ(p->normal_prio, c.prio_after);
		CHECK_EQ(p->sched_reset_on_fork, c.reset_on_fork);
		CHECK(p->sched_class == c.cls);
	}

	/* The idle policy's weight, and nice through sched_setattr. */
	CHECK_EQ(set(p, SCHED_IDLE, 0), 0);
	CHECK_EQ(p->se.load.weight, 3 * 1024);
	CHECK_EQ(p->se.load.inv_weight, 0x55555555);
	struct sched_attr attr = {};
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = -5;
	CHECK_EQ(sched_setattr(p, &attr), 0);
	CHECK_EQ(task_nice(p), -5);
	CHECK_EQ(task_prio(p), 15);
	CHECK_EQ(p->se.load.weight, 3121UL * 1024);

	/* Nothing changes: the task is not touched, only reset-on-fork is stored. */
	wake(p);
	nr_dequeues = 0;
	attr.sched_flags = SCHED_FLAG_RESET_ON_FORK;
	CHECK_EQ(sched_setattr(p, &attr), 0);
	CHECK_EQ(nr_dequeues, 0);
	CHECK_EQ(p->sched_reset_on_fork, 1);

	/* A queued task changes class through a dequeue and requeue. */
	CHECK_EQ(set(p, SCHED_RR, 5), 0);
	CHECK_EQ(nr_dequeues, 1);
	CHECK_EQ(the_rq()->rt.rt_nr_running, 1);
	CHECK_EQ(the_rq()->rt.rr_nr_running, 1);
	CHECK_EQ(set(p, SCHED_NORMAL, 0), 0);
	CHECK_EQ(the_rq()->rt.rt_nr_running, 0);

	/* Deadline: invalid parameters, then refused admission. */
	struct sched_attr dl = {};
	dl.sched_policy = SCHED_DEADLINE;
	dl.sched_runtime = 40 * MS;
	dl.sched_deadline = 30 * MS;
	CHECK_EQ(sched_setattr(p, &dl), -EINVAL);
	dl.sched_runtime = 10 * MS;
	dl_overflow_result = -EBUSY;
	CHECK_EQ(sched_setattr(p, &dl), -EBUSY);
	CHECK_EQ(p->policy, SCHED_NORMAL);

	/* The stop task is not the user's. */
	the_rq()->stop = p;
	CHECK_EQ(set(p, SCHED_FIFO, 5), -EINVAL);
	the_rq()->stop = nullptr;
	return finish();
}

const char *policy_scenario_rights()
{
	setup();
	struct task_struct *p = new_task();
	caller.flags = 0;
	p->flags = 0;

	CHECK_EQ(set(p, SCHED_FIFO, 10), -EPERM);
	struct sched_attr dl = {};
	dl.sched_policy = SCHED_DEADLINE;
	dl.sched_runtime = 10 * MS;
	dl.sched_deadline = 30 * MS;
	CHECK_EQ(sched_setattr(p, &dl), -EPERM);

	struct sched_attr nice = {};
	nice.sched_policy = SCHED_NORMAL;
	nice.sched_nice = 5;
	CHECK_EQ(sched_setattr(p, &nice), 0);
	nice.sched_nice = 0;
	CHECK_EQ(sched_setattr(p, &nice), -EPERM);
	CHECK_EQ(task_nice(p), 5);

	/* Leaving the idle policy is a raise too. */
	nice.sched_nice = 5;
	nice.sched_policy = SCHED_IDLE;
	CHECK_EQ(sched_setattr(p, &nice), 0);
	nice.sched_policy = SCHED_NORMAL;
	CHECK_EQ(sched_setattr(p, &nice), -EPERM);
	CHECK_EQ(p->policy, SCHED_IDLE);

	/* Clearing reset-on-fork needs privilege; keeping it does not. */
	p->sched_reset_on_fork = 1;
	nice.sched_policy = SCHED_IDLE;
	nice.sched_nice = 10;
	CHECK_EQ(sched_setattr(p, &nice), -EPERM);
	nice.sched_flags = SCHED_FLAG_RESET_ON_FORK;
	CHECK_EQ(sched_setattr(p, &nice), 0);
	/* Same idle policy: nothing else changes, nice included. */
	CHECK_EQ(task_nice(p), 5);
	CHECK_EQ(p->sched_reset_on_fork, 1);

	/* The real-time priority limit lets a real-time task move within it. */
	CHECK(!can_nice(p, 9));
	CHECK(can_nice(p, 19) == false);
	caller.flags = PF_KTHREAD;
	CHECK(can_nice(p, -20));
	CHECK_EQ(set(p, SCHED_FIFO, 10), 0);
	return finish();
}

const char *policy_scenario_boost()
{
	setup();
	struct task_struct *owner = new_task();
	struct task_struct *waiter = new_task();
	CHECK_EQ(set(waiter, SCHED_FIFO, 79), 0); /* prio 20 */

	boost(owner, waiter);
	CHECK_EQ(owner->prio, 20);
	CHECK_EQ(owner->normal_prio, DEFAULT_PRIO);
	CHECK(owner->sched_class == &rt_sched_class);
	CHECK(owner->pi_top_task == waiter);

	/* A policy change keeps the boost and re-evaluates the lock chain. */
	nr_adjust_pi = 0;
	CHECK_EQ(set(owner, SCHED_BATCH, 0), 0);
	CHECK_EQ(owner->policy, SCHED_BATCH);
	CHECK_EQ(owner->prio, 20);
	CHECK(owner->sched_class == &rt_sched_class);
	CHECK_EQ(nr_adjust_pi, 1);

	set_user_nice(owner, 3);
	CHECK_EQ(owner->prio, 20);
	CHECK_EQ(owner->static_prio, 123);

	boost(owner, nullptr);
	CHECK_EQ(owner->prio, 123);
	CHECK(owner->sched_class == &fair_sched_class);
	CHECK(owner->pi_top_task == nullptr);
	CHECK_EQ(owner->rt.timeout, 0);

	/* The idle task is never boosted. */
	boost(&idle_task_rec, waiter);
	CHECK(idle_task_rec.pi_top_task == waiter);
	CHECK_EQ(idle_task_rec.prio, MAX_PRIO);
	CHECK(idle_task_rec.sched_class == &fair_sched_class);

	/* Deboosting a queued task puts it first among its new peers. */
	struct task_struct *peer = new_task();
	CHECK_EQ(set(peer, SCHED_FIFO, 49), 0); /* prio 50 */
	CHECK_EQ(set(owner, SCHED_FIFO, 49), 0);
	boost(owner, waiter);
	wake(peer);
	wake(owner);
	CHECK_EQ(the_rq()->rt.highest_prio.curr, 20);
	boost(owner, nullptr);
	CHECK_EQ(owner->prio, 50);
	struct list_head *q = &the_rq()->rt.active.queue[50];
	CHECK(q->next == &owner->rt.run_list);
	CHECK(q->prev == &peer->rt.run_list);
	CHECK_EQ(the_rq()->rt.highest_prio.curr, 50);
	return finish();
}

const char *policy_scenario_system_calls()
{
	setup();
	struct {
		int policy;
		long max, min;
	} ranges[] = {
		{ SCHED_NORMAL, 0, 0 }, { SCHED_FIFO, 99, 1 },	   { SCHED_RR, 99, 1 },
		{ SCHED_BATCH, 0, 0 },	{ SCHED_IDLE, 0, 0 },	   { SCHED_DEADLINE, 0, 0 },
		{ 4, -EINVAL, -EINVAL }, { -1, -EINVAL, -EINVAL }, { 7, -EINVAL, -EINVAL },
	};
	for (auto &r : ranges) {
		CHECK_EQ(sys_sched_get_priority_max(r.policy), r.max);
		CHECK_EQ(sys_sched_get_priority_min(r.policy), r.min);
	}

	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);

	CHECK_EQ(sys_sched_setscheduler(0, -1, nullptr), -EINVAL);
	CHECK_EQ(sys_sched_setparam(0, nullptr), -EINVAL);
	CHECK_EQ(sys_sched_getscheduler(-1), -EINVAL);
	CHECK_EQ(sys_sched_getscheduler(99), -ESRCH);
	CHECK_EQ(sys_sched_getscheduler(0), SCHED_NORMAL);

	union {
		struct sched_attr attr;
		unsigned char bytes[56];
	} big = {};
	struct {
		unsigned int size;
		int tail_byte;
		unsigned int flags;
		long expect;
		unsigned int size_after;
	} sizes[] = {
		{ 56, 1, 0, -E2BIG, 48 },  /* unknown non-zero tail */
		{ 56, 0, 0, 0, 56 },       /* zero tail: accepted */
		{ 0, 0, 0, 0, 0 },         /* 0 stands for 48 */
		{ 40, 0, 0, -E2BIG, 48 },  /* too small */
		{ 48, 0, 1, -EINVAL, 48 }, /* flags */
	};
	for (auto &s : sizes) {
		memset(&big, 0, sizeof(big));
		big.attr.size = s.size;
		big.attr.sched_policy = SCHED_NORMAL;
		big.bytes[50] = (unsigned char)s.tail_byte;
		CHECK_EQ(sys_sched_setattr(0, &big.attr, s.flags), s.expect);
		CHECK_EQ(big.attr.size, s.size_after);
	}
	/* Above one page even an all-zero tail is refused. */
	static union {
		struct sched_attr attr;
		unsigned char bytes[4200];
	} huge;
	huge.attr.size = 4097;
	CHECK_EQ(sys_sched_setattr(0, &huge.attr, 0), -E2BIG);
	CHECK_EQ(huge.attr.size, 48);
	huge.attr.size = 4096;
	CHECK_EQ(sys_sched_setattr(0, &huge.attr, 0), 0);

	big.attr.size = 48;
	big.attr.sched_policy = (u32)-2;
	CHECK_EQ(sys_sched_setattr(0, &big.attr, 0), -EINVAL);

	/* A reset-on-fork FIFO caller reads back what it set. */
	struct sched_param param = { 30 };
	CHECK_EQ(sys_sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param), 0);
	CHECK_EQ(sys_sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
	param.sched_priority = 0;
	CHECK_EQ(sys_sched_getparam(0, &param), 0);
	CHECK_EQ(param.sched_priority, 30);
	struct sched_attr out = {};
	CHECK_EQ(sys_sched_getattr(0, &out, 47, 0), -EINVAL);
	CHECK_EQ(sys_sched_getattr(0, &out, 48, 0), 0);
	CHECK_EQ(out.size, 48);
	CHECK_EQ(out.sched_policy, SCHED_FIFO);
	CHECK_EQ(out.sched_priority, 30);
	CHECK_EQ(out.sched_flags, SCHED_FLAG_RESET_ON_FORK);
	param.sched_priority = 40;
	CHECK_EQ(sys_sched_setparam(0, &param), 0);
	CHECK_EQ(caller.rt_priority, 40);
	CHECK_EQ(caller.policy, SCHED_FIFO);
	param.sched_priority = 0;
	CHECK_EQ(sys_sched_setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, &param), 0);

	/* Round-robin slices in seconds and nanoseconds; FIFO has none. */
	struct {
		int policy;
		s64 sec, nsec;
	} slices[] = {
		{ SCHED_RR, 0, 100 * (s64)MS },
		{ SCHED_FIFO, 0, 0 },
	};
	for (auto &sl : slices) {
		struct sched_param sp = { 10 };
		CHECK_EQ(sched_setscheduler(&caller, sl.policy, &sp), 0);
		s64 interval[2] = { -1, -1 };
		CHECK_EQ(sys_sched_rr_get_interval(0, reinterpret_cast<struct timespec *>(interval)), 0);
		CHECK_EQ(interval[0], sl.sec);
		CHECK_EQ(interval[1], sl.nsec);
	}
	CHECK_EQ(sys_sched_rr_get_interval(-1, nullptr), -EINVAL);
	CHECK_EQ(sys_sched_rr_get_interval(99, nullptr), -ESRCH);
	param.sched_priority = 0;
	CHECK_EQ(sched_setscheduler(&caller, SCHED_NORMAL, &param), 0);

	/* Yielding to a task when nothing else could run here is pointless. */
	struct task_struct *other = new_task();
	the_rq()->nr_running = 1;
	CHECK_EQ(yield_to(other, false), -ESRCH);

	/* nice() clamps before it checks. */
	caller.flags = 0;
	CHECK_EQ(sys_nice(-100), -EPERM);
	CHECK_EQ(sys_nice(100), 0);
	CHECK_EQ(task_nice(&caller), 19);

	/* A user pointer the kernel may not touch. */
	set_fs(USER_DS);
	CHECK_EQ(sys_sched_getparam(0, &param), -EFAULT);
	set_fs(old_fs);
	return finish();
}

} // extern "C"
