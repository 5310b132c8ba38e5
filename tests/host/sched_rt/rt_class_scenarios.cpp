/*
 * The real-time class on one host "processor": a run queue with fake core
 * services (rescheduling requests are recorded, not acted on; the clock is
 * set by the scenario) and the class's real code, cpupri and the hrtimer
 * stand-in. The task record clashes with the host C library, so the
 * scenarios live on the kernel side and report their failed checks as text
 * (rt_class_test.cpp runs them).
 */
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/signal.h>
#include <uapi/varno/resource.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <uapi/varno/sched.h>
#include "../../../kernel/sched/sched.h"
#include "sched_rt_shim.h"
#include "scenario_report.h"

/* ------------------------------------------------------------------ fakes */

extern "C" {
DEFINE_PER_CPU(struct rq, runqueues);
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
int scheduler_running = 1;
int sched_schedstats_enabled;
unsigned int sysctl_sched_features = SCHED_FEATURES_DEFAULT;

static void fair_nothing(struct rq *, struct task_struct *) {}
static void fair_nothing_flags(struct rq *, struct task_struct *, int) {}
static void fair_nothing_rq(struct rq *) {}
const struct sched_class fair_sched_class = {
	.enqueue_task = fair_nothing_flags,
	.dequeue_task = fair_nothing_flags,
	.put_prev_task = fair_nothing,
	.set_curr_task = fair_nothing_rq,
	.switched_to = fair_nothing,
	.prio_changed = fair_nothing_flags,
};

void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask) {}

static int nr_resched;
void resched_curr(struct rq *rq)
{
	nr_resched++;
	set_tsk_need_resched(rq->curr);
}

void add_nr_running(struct rq *rq, unsigned int count) { rq->nr_running += count; }
void sub_nr_running(struct rq *rq, unsigned int count) { rq->nr_running -= count; }
void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	p->sched_class->enqueue_task(rq, p, flags);
}
void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	p->sched_class->dequeue_task(rq, p, flags);
}
int double_lock_balance(struct rq *this_rq, struct rq *busiest) { return 1; }
void double_unlock_balance(struct rq *this_rq, struct rq *busiest) {}
void set_task_cpu(struct task_struct *p, unsigned int new_cpu) { p->cpu = new_cpu; }
void sched_avg_update(struct rq *rq) {}
void sched_get_rd(struct root_domain *rd) {}
void sched_put_rd(struct root_domain *rd) {}
bool irq_work_queue_on(struct irq_work *work, int cpu) { return true; }
void __put_task_struct_cb(struct callback_head *rhp) {}
int wake_up_process(struct task_struct *p) { return 1; }

static u64 fake_clock;
u64 sched_clock(void) { return fake_clock; }
}

/* -------------------------------------------------------------- reporting */

namespace {

scenario_report report;

constexpr u64 MS = 1000000;
constexpr u64 PERIOD = 1000 * MS;
constexpr u64 RUNTIME = 950 * MS;

struct root_domain rd;
struct task_struct idle;
struct task_struct *tasks[16];
int nr_tasks;

struct rq *the_rq() { return cpu_rq(0); }

/* The tasks' process: no limits, so the real-time watchdog stays off. */
struct signal_struct *host_signal()
{
	static struct signal_struct sig;
	for (auto &r : sig.rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	return &sig;
}

struct task_struct *new_task(int rt_prio_user, int policy, int nr_cpus = 1)
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	p->signal = host_signal();
	p->policy = (unsigned int)policy;
	p->rt_priority = (unsigned int)rt_prio_user;
	p->prio = p->normal_prio = MAX_RT_PRIO - 1 - rt_prio_user;
	p->static_prio = DEFAULT_PRIO;
	p->sched_class = &rt_sched_class;
	p->nr_cpus_allowed = nr_cpus;
	for (int c = 0; c < nr_cpus; c++)
		cpumask_set_cpu(c, &p->cpus_allowed);
	INIT_LIST_HEAD(&p->rt.run_list);
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	atomic_set(&p->usage, 1);
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	tasks[nr_tasks++] = p;
	return p;
}

void setup()
{
	report.reset();
	nr_resched = 0;
	fake_clock = 10000 * MS;
	sysctl_sched_rt_runtime = 950000;
	sysctl_sched_features = SCHED_FEATURES_DEFAULT;

	struct rq *r = the_rq();
	memset(r, 0, sizeof(*r));
	init_rt_rq(&r->rt);
	r->rt.rt_runtime = RUNTIME;
	init_rt_bandwidth(&def_rt_bandwidth, PERIOD, RUNTIME);

	cpupri_cleanup(&rd.cpupri);
	memset(&rd, 0, sizeof(rd));
	cpupri_init(&rd.cpupri);
	cpumask_set_cpu(0, &rd.span);
	r->rd = &rd;
	r->cpu = 0;
	r->online = 1;
	cpupri_set(&rd.cpupri, 0, MAX_RT_PRIO);

	memset(&idle, 0, sizeof(idle));
	idle.prio = idle.static_prio = idle.normal_prio = MAX_PRIO;
	idle.sched_class = &fair_sched_class;
	r->curr = r->idle = &idle;
	r->clock = r->clock_task = fake_clock;
}

const char *finish()
{
	/* The next setup makes the timer anew: it must not stay in the timer tree. */
	hrtimer_try_to_cancel(&def_rt_bandwidth.rt_period_timer);
	for (int i = 0; i < nr_tasks; i++)
		kfree(tasks[i]);
	nr_tasks = 0;
	return report.text;
}

/* A wake-up onto the run queue. */
void wake(struct task_struct *p, int flags = ENQUEUE_WAKEUP)
{
	p->on_rq = TASK_ON_RQ_QUEUED;
	enqueue_task_rt(the_rq(), p, flags);
}

/* The scheduler's choice after the current task; it becomes current. */
struct task_struct *schedule_next()
{
	struct rq *r = the_rq();
	struct task_struct *prev = r->curr;
	struct task_struct *p = pick_next_task_rt(r, prev, nullptr);
	clear_tsk_need_resched(prev);
	prev->on_cpu = 0;
	if (!p)
		p = &idle;
	r->curr = p;
	p->on_cpu = 1;
	return p;
}

/* The current task blocks. */
void block_current()
{
	struct rq *r = the_rq();
	struct task_struct *p = r->curr;
	dequeue_task_rt(r, p, DEQUEUE_SLEEP);
	p->on_rq = 0;
}

bool rr_tick_rescheds(struct task_struct *p)
{
	int before = nr_resched;
	task_tick_rt(the_rq(), p, 0);
	return nr_resched != before;
}

} // namespace

/* -------------------------------------------------------------- scenarios */

extern "C" {

const char *rt_scenario_pick_order()
{
	setup();
	struct rq *r = the_rq();
	CHECK_EQ(r->rt.highest_prio.curr, MAX_RT_PRIO);
	CHECK_EQ(r->rt.highest_prio.next, MAX_RT_PRIO);
	CHECK(test_bit(MAX_RT_PRIO, r->rt.active.bitmap));
	CHECK_EQ(find_first_bit(r->rt.active.bitmap, 128), MAX_RT_PRIO);
	CHECK(pick_next_task_rt(r, &idle, nullptr) == nullptr);

	struct task_struct *a = new_task(49, SCHED_FIFO); /* prio 50 */
	struct task_struct *b = new_task(89, SCHED_FIFO); /* prio 10 */
	struct task_struct *c = new_task(49, SCHED_FIFO);
	struct task_struct *d = new_task(49, SCHED_RR);
	wake(a);
	wake(b);
	wake(c);
	wake(d, ENQUEUE_WAKEUP | ENQUEUE_HEAD);
	CHECK_EQ(r->rt.highest_prio.curr, 10);
	CHECK_EQ(r->rt.rt_nr_running, 4);
	CHECK_EQ(r->rt.rr_nr_running, 1);
	CHECK_EQ(r->nr_running, 4);
	CHECK_EQ(rd.cpupri.cpu_to_pri[0], 101 - 10);

	/* Most urgent first, then the head-queued one, then wake-up order. */
	struct task_struct *order[] = { b, d, a, c };
	for (struct task_struct *want : order) {
		struct task_struct *got = schedule_next();
		CHECK(got == want);
		block_current();
	}
	CHECK(schedule_next() == &idle);
	CHECK_EQ(r->rt.highest_prio.curr, MAX_RT_PRIO);
	CHECK_EQ(r->rt.rt_nr_running, 0);
	CHECK_EQ(r->rt.rr_nr_running, 0);
	CHECK_EQ(r->nr_running, 0);
	CHECK_EQ(r->rt.active.bitmap[0], 0);
	CHECK_EQ(r->rt.active.bitmap[1], 1UL << (MAX_RT_PRIO - 64));
	CHECK_EQ(rd.cpupri.cpu_to_pri[0], 1);
	return finish();
}

const char *rt_scenario_overload()
{
	setup();
	struct rq *r = the_rq();
	struct task_struct *a = new_task(10, SCHED_FIFO, 2);
	wake(a);
	/* One migratory task alone is not an overload. */
	CHECK_EQ(r->rt.overloaded, 0);
	CHECK_EQ(atomic_read(&rd.rto_count), 0);
	CHECK_EQ(r->rt.highest_prio.next, a->prio);

	struct task_struct *b = new_task(20, SCHED_FIFO, 1);
	wake(b);
	CHECK_EQ(r->rt.overloaded, 1);
	CHECK_EQ(atomic_read(&rd.rto_count), 1);
	CHECK(cpumask_test_cpu(0, &rd.rto_mask));
	/* Only migratory tasks that do not run may be pushed. */
	CHECK(!plist_node_empty(&a->pushable_tasks));
	CHECK(plist_node_empty(&b->pushable_tasks));

	struct task_struct *c = new_task(30, SCHED_FIFO, 2);
	c->migrate_disable = 1;
	wake(c);
	/* Not pushable while migration is disabled, but counted by its mask. */
	CHECK(plist_node_empty(&c->pushable_tasks));
	CHECK_EQ(r->rt.rt_nr_migratory, 2);
	CHECK_EQ(r->rt.rt_nr_total, 3);

	/* The picked task leaves the pushable list; the next one is recorded. */
	CHECK(schedule_next() == c);
	CHECK_EQ(r->rt.highest_prio.next, a->prio);
	block_current();
	CHECK(schedule_next() == b);
	block_current();
	CHECK(schedule_next() == a);
	CHECK_EQ(r->rt.highest_prio.next, MAX_RT_PRIO);
	CHECK_EQ(r->rt.overloaded, 0);
	CHECK_EQ(atomic_read(&rd.rto_count), 0);
	CHECK(!cpumask_test_cpu(0, &rd.rto_mask));
	block_current();
	return finish();
}

/*
 * Migration-disabled sections begin and end while the task runs, queued:
 * the count of migratory tasks must take out what it put in.
 */
const char *rt_scenario_migrate_disable_accounting()
{
	setup();
	struct rq *r = the_rq();
	struct task_struct *a = new_task(10, SCHED_FIFO, 2);
	struct task_struct *b = new_task(20, SCHED_FIFO, 2);
	struct task_struct *c = new_task(30, SCHED_FIFO, 2);
	c->migrate_disable = 1;
	wake(a);
	wake(b);
	wake(c);
	CHECK_EQ(r->rt.rt_nr_migratory, 3);

	/* Woken inside the section, ends it while running, then blocks. */
	CHECK(schedule_next() == c);
	c->migrate_disable = 0;
	block_current();
	CHECK_EQ(r->rt.rt_nr_migratory, 2);
	CHECK_EQ(r->rt.overloaded, 1);

	/* Starts a section while running and blocks inside it. */
	CHECK(schedule_next() == b);
	b->migrate_disable = 1;
	block_current();
	CHECK_EQ(r->rt.rt_nr_migratory, 1);
	CHECK_EQ(r->rt.overloaded, 0);

	CHECK(schedule_next() == a);
	block_current();
	CHECK_EQ(r->rt.rt_nr_migratory, 0);
	CHECK_EQ(r->rt.rt_nr_total, 0);
	CHECK_EQ(atomic_read(&rd.rto_count), 0);
	CHECK(!cpumask_test_cpu(0, &rd.rto_mask));
	return finish();
}

const char *rt_scenario_round_robin()
{
	setup();
	struct task_struct *a = new_task(30, SCHED_RR);
	struct task_struct *b = new_task(30, SCHED_RR);
	wake(a);
	wake(b);
	CHECK(schedule_next() == a);

	/* The slice runs 25 ticks; only its last one hands over. */
	for (int i = 1; i < RR_TIMESLICE; i++)
		CHECK(!rr_tick_rescheds(a));
	CHECK(rr_tick_rescheds(a));
	CHECK_EQ(a->rt.time_slice, RR_TIMESLICE);
	CHECK(schedule_next() == b);

	/* B blocks: A is alone at its level and just starts a new slice. */
	block_current();
	CHECK(schedule_next() == a);
	for (int i = 0; i < 2 * RR_TIMESLICE; i++)
		CHECK(!rr_tick_rescheds(a));
	CHECK_EQ(a->rt.time_slice, RR_TIMESLICE);
	block_current();

	/* The tick never requeues a FIFO task, even with a peer waiting. */
	struct task_struct *f = new_task(30, SCHED_FIFO);
	struct task_struct *g = new_task(30, SCHED_FIFO);
	wake(f);
	wake(g);
	CHECK(schedule_next() == f);
	for (int i = 0; i < 3 * RR_TIMESLICE; i++)
		CHECK(!rr_tick_rescheds(f));
	CHECK_EQ(get_rr_interval_rt(the_rq(), f), 0);
	CHECK_EQ(get_rr_interval_rt(the_rq(), a), RR_TIMESLICE);

	/* ...but sched_yield puts it behind its peers. */
	yield_task_rt(the_rq());
	CHECK(schedule_next() == g);
	block_current();
	CHECK(schedule_next() == f);
	block_current();
	return finish();
}

const char *rt_scenario_preemption()
{
	setup();
	struct rq *r = the_rq();
	struct task_struct *cur = new_task(49, SCHED_FIFO); /* prio 50 */
	wake(cur);
	CHECK(schedule_next() == cur);

	struct {
		int user_prio;
		bool resched;
	} cases[] = {
		{ 59, true },  /* prio 40: more urgent */
		{ 39, false }, /* prio 60 */
		{ 49, false }, /* equal, and nowhere else to run */
	};
	for (auto &c : cases) {
		struct task_struct *p = new_task(c.user_prio, SCHED_FIFO);
		int before = nr_resched;
		wake(p);
		check_preempt_curr_rt(r, p, 0);
		CHECK_EQ(nr_resched != before, c.resched);
		clear_tsk_need_resched(cur);
	}

	/* A queued task boosted above the current one preempts it. */
	struct task_struct *q = tasks[nr_tasks - 1];
	int before = nr_resched;
	dequeue_task_rt(r, q, DEQUEUE_SAVE | DEQUEUE_MOVE);
	q->prio = 20;
	enqueue_task_rt(r, q, ENQUEUE_RESTORE | ENQUEUE_MOVE);
	prio_changed_rt(r, q, 50);
	CHECK_EQ(nr_resched, before + 1);
	CHECK_EQ(r->rt.highest_prio.curr, 20);

	/* The current task made less urgent than a waiting one gives way and asks for a pull. */
	clear_tsk_need_resched(cur);
	before = nr_resched;
	dequeue_task_rt(r, cur, DEQUEUE_SAVE | DEQUEUE_MOVE);
	cur->prio = 70;
	enqueue_task_rt(r, cur, ENQUEUE_RESTORE | ENQUEUE_MOVE);
	prio_changed_rt(r, cur, 50);
	CHECK_EQ(nr_resched, before + 1);
	CHECK(r->balance_callback != nullptr);
	return finish();
}

const char *rt_scenario_throttle()
{
	setup();
	struct rq *r = the_rq();
	struct task_struct *p = new_task(50, SCHED_FIFO);
	wake(p);
	CHECK(schedule_next() == p);
	CHECK(hrtimer_active(&def_rt_bandwidth.rt_period_timer));
	CHECK(sched_rt_bandwidth_account(&r->rt));

	struct {
		const char *what;
		int sysctl_runtime;
		u64 allowance, rt_time, run, rt_time_after;
		int throttled;
	} cases[] = {
		{ "within the allowance", 950000, RUNTIME, 0, MS, MS, 0 },
		{ "at the allowance", 950000, RUNTIME, RUNTIME - MS, MS, RUNTIME, 0 },
		{ "beyond it", 950000, RUNTIME, RUNTIME - MS, 2 * MS, RUNTIME + MS, 1 },
		{ "throttling off", -1, RUNTIME, RUNTIME, 5 * MS, RUNTIME, 0 },
		{ "unlimited allowance", 950000, RUNTIME_INF, RUNTIME, 5 * MS, RUNTIME, 0 },
		{ "allowance of a whole period", 950000, PERIOD, PERIOD, 5 * MS, PERIOD + 5 * MS, 0 },
	};
	for (auto &c : cases) {
		sysctl_sched_rt_runtime = c.sysctl_runtime;
		r->rt.rt_runtime = c.allowance;
		r->rt.rt_time = c.rt_time;
		r->rt.rt_throttled = 0;
		if (!r->rt.rt_queued) {
			r->nr_running += r->rt.rt_nr_running;
			r->rt.rt_queued = 1;
		}
		clear_tsk_need_resched(p);
		p->se.exec_start = r->clock_task;
		r->clock_task += c.run;
		update_curr_rt(r);
		CHECK_EQ(r->rt.rt_time, c.rt_time_after);
		CHECK_EQ(r->rt.rt_throttled, c.throttled);
		/* A throttled queue leaves nr_running and its task is preempted. */
		CHECK_EQ(r->rt.rt_queued, !c.throttled);
		CHECK_EQ(r->nr_running, c.throttled ? 0 : 1);
		CHECK_EQ(test_tsk_need_resched(p), c.throttled);
		CHECK_EQ(p->se.exec_start, r->clock_task);
	}

	/* A configured runtime of 0 charges nothing. */
	sysctl_sched_rt_runtime = 0;
	def_rt_bandwidth.rt_runtime = 0;
	r->rt.rt_runtime = 0;
	r->rt.rt_time = 0;
	r->rt.rt_throttled = 0;
	raw_spin_lock(&r->rt.rt_runtime_lock);
	r->rt.rt_time = 3 * MS;
	CHECK_EQ(sched_rt_runtime_exceeded(&r->rt), 0);
	raw_spin_unlock(&r->rt.rt_runtime_lock);
	CHECK_EQ(r->rt.rt_time, 0);
	CHECK_EQ(r->rt.rt_throttled, 0);
	return finish();
}

const char *rt_scenario_period_timer()
{
	setup();
	struct rq *r = the_rq();
	struct rt_bandwidth *b = &def_rt_bandwidth;
	struct task_struct *p = new_task(50, SCHED_FIFO);
	wake(p);
	CHECK(schedule_next() == p);

	/* Throttled; the timer fires three periods late: three allowances come off. */
	struct {
		u64 rt_time;
		int periods_late;
		u64 rt_time_after;
		int throttled_after;
	} cases[] = {
		{ RUNTIME + MS, 1, MS, 0 },
		{ 3 * RUNTIME + 7 * MS, 3, 7 * MS, 0 },
		{ 3 * RUNTIME, 2, RUNTIME, 1 },
		{ 2 * RUNTIME, 3, 0, 0 },
	};
	for (auto &c : cases) {
		r->rt.rt_time = c.rt_time;
		r->rt.rt_throttled = 1;
		if (r->rt.rt_queued) {
			r->nr_running -= r->rt.rt_nr_running;
			r->rt.rt_queued = 0;
		}
		/* The hrtimer core dequeues an expiring timer before its callback. */
		hrtimer_try_to_cancel(&b->rt_period_timer);
		hrtimer_set_expires(&b->rt_period_timer,
				    (ktime_t)fake_clock - (ktime_t)((c.periods_late - 1) * PERIOD) - 1);
		clear_tsk_need_resched(p);
		enum hrtimer_restart ret = sched_rt_period_timer(&b->rt_period_timer);
		CHECK_EQ(r->rt.rt_time, c.rt_time_after);
		CHECK_EQ(r->rt.rt_throttled, c.throttled_after);
		CHECK_EQ(r->rt.rt_queued, !c.throttled_after);
		CHECK_EQ(r->nr_running, c.throttled_after ? 0 : 1);
		CHECK_EQ(test_tsk_need_resched(p), !c.throttled_after);
		/* A task is still queued: the timer keeps running. */
		CHECK_EQ(ret, HRTIMER_RESTART);
		CHECK(hrtimer_get_expires(&b->rt_period_timer) > (ktime_t)fake_clock);
	}

	/* A whole period with nothing charged and nothing queued stops it. */
	block_current();
	schedule_next();
	r->rt.rt_time = 0;
	r->rt.rt_throttled = 0;
	hrtimer_try_to_cancel(&b->rt_period_timer);
	hrtimer_set_expires(&b->rt_period_timer, (ktime_t)fake_clock - 1);
	CHECK_EQ(sched_rt_period_timer(&b->rt_period_timer), HRTIMER_NORESTART);
	CHECK_EQ(b->rt_period_active, 0);

	/* Without a running period only time below the allowance counts. */
	r->rt.rt_time = RUNTIME - 1;
	CHECK(sched_rt_bandwidth_account(&r->rt));
	r->rt.rt_time = RUNTIME;
	CHECK(!sched_rt_bandwidth_account(&r->rt));

	/* The next enqueue starts the period again. */
	wake(p);
	CHECK_EQ(b->rt_period_active, 1);
	CHECK(hrtimer_active(&b->rt_period_timer));
	return finish();
}

/*
 * Throttling switched on while a real-time task already runs: no enqueue
 * armed the period timer, so the throttle itself must, or the queue never
 * comes back.
 */
const char *rt_scenario_throttle_arms_timer()
{
	setup();
	struct rq *r = the_rq();
	struct rt_bandwidth *b = &def_rt_bandwidth;
	/* Earlier scenarios leave the record marked armed; setup made the timer anew. */
	b->rt_period_active = 0;
	sysctl_sched_rt_runtime = -1;
	b->rt_runtime = RUNTIME_INF;
	r->rt.rt_runtime = RUNTIME_INF;
	struct task_struct *p = new_task(50, SCHED_FIFO);
	wake(p);
	CHECK(schedule_next() == p);
	CHECK_EQ(b->rt_period_active, 0);
	CHECK(!hrtimer_active(&b->rt_period_timer));

	/* The share is set back to 950 ms per second; the task runs on past it. */
	sysctl_sched_rt_runtime = 950000;
	b->rt_runtime = RUNTIME;
	r->rt.rt_runtime = RUNTIME;
	p->se.exec_start = r->clock_task;
	r->clock_task += RUNTIME + MS;
	update_curr_rt(r);
	CHECK_EQ(r->rt.rt_throttled, 1);
	CHECK_EQ(r->rt.rt_queued, 0);
	CHECK_EQ(b->rt_period_active, 1);
	CHECK(hrtimer_active(&b->rt_period_timer));

	/* The period ends: the queue is back. */
	hrtimer_try_to_cancel(&b->rt_period_timer);
	hrtimer_set_expires(&b->rt_period_timer, (ktime_t)fake_clock - 1);
	CHECK_EQ(sched_rt_period_timer(&b->rt_period_timer), HRTIMER_RESTART);
	CHECK_EQ(r->rt.rt_throttled, 0);
	CHECK_EQ(r->rt.rt_queued, 1);
	CHECK_EQ(r->nr_running, 1);
	return finish();
}

/*
 * The real-time CPU-time watchdog: past its limit (in ticks, rounded up) it
 * makes the CPU-timer check look at the task; a huge finite limit never
 * comes near.
 */
const char *rt_scenario_watchdog()
{
	setup();
	struct rq *r = the_rq();
	static struct signal_struct sig;
	struct {
		unsigned long soft, hard;
		int marked_at; /* the tick that marks the limit reached, 0 for none */
	} cases[] = {
		{ 100000, RLIM_INFINITY, 26 },
		{ 100001, 200000, 27 },
		{ 300000, 100000, 26 },
		{ RLIM_INFINITY - 1, RLIM_INFINITY, 0 },
		{ RLIM_INFINITY - 1, RLIM_INFINITY - 1, 0 },
		{ RLIM_INFINITY, RLIM_INFINITY, 0 },
	};
	for (auto &c : cases) {
		for (auto &l : sig.rlim)
			l.rlim_cur = l.rlim_max = RLIM_INFINITY;
		sig.rlim[RLIMIT_RTTIME].rlim_cur = c.soft;
		sig.rlim[RLIMIT_RTTIME].rlim_max = c.hard;
		struct task_struct *p = new_task(50, SCHED_FIFO);
		p->signal = &sig;
		wake(p);
		CHECK(schedule_next() == p);
		p->se.sum_exec_runtime = 12345;
		p->cputime_expires.sum_exec_runtime = 0;
		int marked_at = 0;
		for (int tick = 1; tick <= 40 && !marked_at; tick++) {
			jiffies = jiffies + 1;
			task_tick_rt(r, p, 1);
			if (p->cputime_expires.sum_exec_runtime == p->se.sum_exec_runtime)
				marked_at = tick;
		}
		CHECK_EQ(marked_at, c.marked_at);
		block_current();
		schedule_next();
	}
	return finish();
}

/*
 * A runtime of 0 charges and throttles nothing; a queue throttled just
 * before it was configured comes back at the end of the period.
 */
const char *rt_scenario_zero_runtime_unthrottles()
{
	setup();
	struct rq *r = the_rq();
	struct rt_bandwidth *b = &def_rt_bandwidth;
	struct task_struct *p = new_task(50, SCHED_FIFO);
	wake(p);
	CHECK(schedule_next() == p);
	p->se.exec_start = r->clock_task;
	r->clock_task += RUNTIME + MS;
	update_curr_rt(r);
	CHECK_EQ(r->rt.rt_throttled, 1);

	/* "sched_rt_runtime_us" is set to 0. */
	sysctl_sched_rt_runtime = 0;
	b->rt_runtime = 0;
	r->rt.rt_runtime = 0;
	hrtimer_try_to_cancel(&b->rt_period_timer);
	hrtimer_set_expires(&b->rt_period_timer, (ktime_t)fake_clock - 1);
	CHECK_EQ(sched_rt_period_timer(&b->rt_period_timer), HRTIMER_RESTART);
	CHECK_EQ(r->rt.rt_throttled, 0);
	CHECK_EQ(r->rt.rt_queued, 1);
	CHECK_EQ(r->nr_running, 1);
	CHECK_EQ(r->rt.rt_time, 0);

	/* And it stays running. */
	clear_tsk_need_resched(p);
	p->se.exec_start = r->clock_task;
	r->clock_task += 5 * MS;
	update_curr_rt(r);
	CHECK_EQ(r->rt.rt_throttled, 0);
	CHECK(!test_tsk_need_resched(p));
	return finish();
}

} // extern "C"
