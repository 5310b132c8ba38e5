/*
 * The deadline class on one host "processor": a run queue with fake core
 * services (rescheduling requests are recorded, not acted on; the clock is
 * set by the scenario) and the class's real code with the deadline heap.
 * The task record clashes with the host C library, so the scenarios live on
 * the kernel side and report their failed checks as text (dl_class_test.cpp
 * runs them).
 */
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/sched.h>
#include "../../../kernel/sched/sched.h"
#include "../../../kernel/sched/topology.h"
#include "../sched_rt/scenario_report.h"

/* ------------------------------------------------------------------ fakes */

extern "C" {
DEFINE_PER_CPU(struct rq, runqueues);
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);
int scheduler_running = 1;
int sched_schedstats_enabled;
unsigned int sysctl_sched_features = SCHED_FEATURES_DEFAULT;
int sysctl_sched_rt_runtime = 950000;

static void nothing_task(struct rq *, struct task_struct *) {}
static void nothing_task_flags(struct rq *, struct task_struct *, int) {}
static void nothing_rq(struct rq *) {}
const struct sched_class rt_sched_class = {
	.enqueue_task = nothing_task_flags,
	.dequeue_task = nothing_task_flags,
	.put_prev_task = nothing_task,
	.set_curr_task = nothing_rq,
};
const struct sched_class fair_sched_class = {
	.enqueue_task = nothing_task_flags,
	.dequeue_task = nothing_task_flags,
	.put_prev_task = nothing_task,
	.set_curr_task = nothing_rq,
};
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq) { return false; }
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask) {}

void resched_curr(struct rq *rq) { set_tsk_need_resched(rq->curr); }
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
void __put_task_struct_cb(struct callback_head *rhp) {}
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags) { return task_rq(p); }

static struct dl_bw fake_dl_bw;
struct dl_bw *dl_bw_of(int cpu) { return &fake_dl_bw; }
int dl_bw_cpus(int cpu) { return 1; }
void __dl_clear_params(struct task_struct *p) {}
void hrtick_start(struct rq *rq, s64 delay) {}
void sched_clock_tick(void) {}
void update_rq_clock(struct rq *rq) {}
u64 to_ratio(u64 period, u64 runtime) { return period ? (runtime << 20) / period : 0; }
u64 sched_clock(void) { return 0; }
int wake_up_process(struct task_struct *p) { return 1; }
unsigned int get_random_int(void) { return 4; }
}

namespace {

scenario_report report;

constexpr u64 MS = 1000000;
constexpr u64 NOW = 10000 * MS;

struct root_domain rd;
struct task_struct idle;
struct task_struct *tasks[8];
int nr_tasks;

struct rq *the_rq() { return cpu_rq(0); }

/* A deadline task allowed on nr_cpus processors, its deadline ms from now. */
struct task_struct *new_task(u64 deadline_ms, int nr_cpus)
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	p->policy = SCHED_DEADLINE;
	p->prio = p->normal_prio = MAX_DL_PRIO - 1;
	p->static_prio = DEFAULT_PRIO;
	p->sched_class = &dl_sched_class;
	p->nr_cpus_allowed = nr_cpus;
	for (int c = 0; c < nr_cpus; c++)
		cpumask_set_cpu(c, &p->cpus_allowed);
	p->dl.dl_runtime = 10 * MS;
	p->dl.dl_deadline = p->dl.dl_period = 1000 * MS;
	/* Below the reserved density: a wake-up keeps the deadline. */
	p->dl.runtime = (s64)(deadline_ms * 1000);
	p->dl.deadline = NOW + deadline_ms * MS;
	RB_CLEAR_NODE(&p->dl.rb_node);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	atomic_set(&p->usage, 1);
	tasks[nr_tasks++] = p;
	return p;
}

void setup()
{
	report.reset();
	/* No high-resolution tick: the fake run queue has no timer base. */
	sysctl_sched_features = SCHED_FEATURES_DEFAULT & ~(1U << __SCHED_FEAT_HRTICK);

	struct rq *r = the_rq();
	memset(r, 0, sizeof(*r));
	init_dl_rq(&r->dl);

	cpudl_cleanup(&rd.cpudl);
	memset(&rd, 0, sizeof(rd));
	cpudl_init(&rd.cpudl);
	cpumask_set_cpu(0, &rd.span);
	r->rd = &rd;
	r->cpu = 0;
	r->online = 1;

	memset(&idle, 0, sizeof(idle));
	idle.prio = idle.static_prio = idle.normal_prio = MAX_PRIO;
	idle.sched_class = &fair_sched_class;
	r->curr = r->idle = &idle;
	r->clock = r->clock_task = NOW;
}

const char *finish()
{
	for (int i = 0; i < nr_tasks; i++)
		kfree(tasks[i]);
	nr_tasks = 0;
	return report.text;
}

void wake(struct task_struct *p)
{
	p->on_rq = TASK_ON_RQ_QUEUED;
	enqueue_task_dl(the_rq(), p, ENQUEUE_WAKEUP);
}

/* The earliest deadline becomes current (prev is put back). */
struct task_struct *schedule_next()
{
	struct rq *r = the_rq();
	struct task_struct *prev = r->curr;
	struct task_struct *p = pick_next_task_dl(r, prev, nullptr);
	clear_tsk_need_resched(prev);
	prev->on_cpu = 0;
	if (!p)
		p = &idle;
	r->curr = p;
	p->on_cpu = 1;
	return p;
}

void block_current()
{
	struct rq *r = the_rq();
	struct task_struct *p = r->curr;
	dequeue_task_dl(r, p, DEQUEUE_SLEEP);
	p->on_rq = 0;
}

bool pushable(const struct task_struct *p)
{
	return !RB_EMPTY_NODE(&p->pushable_dl_tasks);
}

} // namespace

extern "C" {

/* Thread-group CPU timers and accounting groups are not part of these tests. */
void account_group_exec_runtime(struct task_struct *, u64) {}
void cpuacct_charge(struct task_struct *, u64) {}

/*
 * Migration-disabled sections begin and end while the task runs: counted
 * by the affinity mask, the overload record takes out what it put in, while
 * only a task that may move now is offered to a push.
 */
const char *dl_scenario_migrate_disable()
{
	setup();
	struct rq *r = the_rq();
	struct task_struct *a = new_task(300, 2);
	struct task_struct *b = new_task(200, 2);
	struct task_struct *c = new_task(100, 2);
	c->migrate_disable = 1;
	wake(a);
	wake(b);
	CHECK_EQ(r->dl.dl_nr_migratory, 2);
	CHECK_EQ(r->dl.overloaded, 1);
	CHECK_EQ(atomic_read(&rd.dlo_count), 1);

	/* Woken inside the section: counted, but not pushable. */
	wake(c);
	CHECK_EQ(r->dl.dl_nr_migratory, 3);
	CHECK(!pushable(c));
	CHECK(schedule_next() == c);
	c->migrate_disable = 0;
	block_current();
	CHECK_EQ(r->dl.dl_nr_migratory, 2);

	/* b is preempted inside a section: it stays off the pushable tree. */
	CHECK(schedule_next() == b);
	b->migrate_disable = 1;
	struct task_struct *d = new_task(50, 2);
	wake(d);
	CHECK(schedule_next() == d);
	CHECK(!pushable(b));
	CHECK(pushable(a));
	CHECK(r->dl.pushable_dl_tasks_leftmost == &a->pushable_dl_tasks);
	block_current();

	/* b runs again and blocks inside its section. */
	CHECK(schedule_next() == b);
	block_current();
	CHECK_EQ(r->dl.dl_nr_migratory, 1);
	CHECK_EQ(r->dl.overloaded, 0);
	CHECK_EQ(atomic_read(&rd.dlo_count), 0);

	CHECK(schedule_next() == a);
	block_current();
	CHECK_EQ(r->dl.dl_nr_running, 0);
	CHECK_EQ(r->dl.dl_nr_migratory, 0);
	CHECK(!cpumask_test_cpu(0, &rd.dlo_mask));
	return finish();
}

} // extern "C"
