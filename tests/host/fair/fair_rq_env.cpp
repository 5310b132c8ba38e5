#include <cstring>
#include <memory>
#include <vector>
#include <cstdlib>

#include "fair_rq_env.h"

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/topology.h>
#include "task_group.h"
#include "host_unprefix.h"

extern "C" {

/*
 * Thread-group CPU timers and accounting groups are not part of these tests:
 * the tasks have no signal handlers and an empty group set (no_groups).
 */
void account_group_exec_runtime(struct task_struct *, u64) {}
void cpuacct_charge(struct task_struct *, u64) {}
DEFINE_PER_CPU(struct rq, runqueues);
DEFINE_PER_CPU(struct task_struct *, current_task);
DEFINE_PER_CPU(int, __preempt_count);
/* The statistics' tracepoints test the processor they run on; no probes here. */
DEFINE_PER_CPU(int, cpu_number);
/* Their warning while statistics are off: no probe is ever on here. */
int printk_deferred(const char *, ...) { return 0; }
struct cpumask __cpu_active_mask = { { 1UL } };
volatile unsigned long jiffies = 1000;
unsigned int sysctl_sched_features = SCHED_FEATURES_DEFAULT;
int sched_schedstats_enabled;
/* NUMA balancing stays off: its tick never runs here. */
int sched_numa_balancing;
void task_tick_numa(struct rq *, struct task_struct *) {}
/* Profiling stays off: sleep profiling's hits are never taken. */
int prof_on;
unsigned long get_wchan(struct task_struct *) { return 0; }
void profile_hits(int, void *, unsigned int) {}

static void put_prev_task_idle_fake(struct rq *rq, struct task_struct *prev) {}
/* Only what the fair class calls on a previous task of the idle class. */
const struct sched_class idle_sched_class = { .put_prev_task = put_prev_task_idle_fake };

void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask) {}
int cpu_to_node(int cpu) { return 0; }
bool hrtimer_active(const struct hrtimer *timer) { return false; }

void hrtick_start(struct rq *rq, s64 delay)
{
	fair_rq_env::calls.hrtick_starts++;
}

void update_rq_clock(struct rq *rq)
{
	rq->clock = fair_rq_env::clock_now;
	rq->clock_task = fair_rq_env::clock_now;
}

void add_nr_running(struct rq *rq, unsigned int count) { rq->nr_running += count; }
void sub_nr_running(struct rq *rq, unsigned int count) { rq->nr_running -= count; }

void resched_curr(struct rq *rq)
{
	fair_rq_env::calls.resched++;
	set_tsk_need_resched(rq->curr);
}

void resched_curr_lazy(struct rq *rq)
{
	fair_rq_env::calls.resched_lazy++;
	set_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED_LAZY);
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	fair_rq_env::calls.check_preempt++;
}

/* One CPU: nothing to pull, nowhere else to place, no balancing softirq. */
int idle_balance(struct rq *this_rq) { return 0; }
void init_sched_balancing(void) {}
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags) { return prev_cpu; }

/* The load-history tests choose whether the tick is stopped. */
int tick_nohz_tick_stopped(void) { return fair_rq_env::tick_stopped; }
void sched_avg_update(struct rq *rq) { fair_rq_env::calls.avg_update++; }

/* Only the root group, which is never limited: the bandwidth checks never get this far. */
struct task_group root_task_group;
/* No other group: a run queue coming online has no limit to set. */
LIST_HEAD(task_groups);
static struct cfs_rq *root_cfs_rqs[1];
static struct sched_entity *root_ses[1];
void __account_cfs_rq_runtime(struct cfs_rq *, u64) { std::abort(); }
bool check_cfs_rq_runtime(struct cfs_rq *cfs_rq) { return false; }
void check_enqueue_throttle(struct cfs_rq *) {}
void return_cfs_rq_runtime(struct cfs_rq *) {}
void unthrottle_cfs_rq(struct cfs_rq *) { std::abort(); }
}

namespace fair_rq_env {

Calls calls;
int tick_stopped;
uint64_t clock_now;
static std::vector<std::unique_ptr<struct task_struct>> tasks;

struct rq *the_rq()
{
	return &runqueues;
}

void reset()
{
	free_tasks();
	std::memset(&runqueues, 0, sizeof(runqueues));
	calls = {};
	clock_now = 1000000000ULL;
	sysctl_sched_features = SCHED_FEATURES_DEFAULT;
	sched_schedstats_enabled = 0;
	sysctl_sched_child_runs_first = 0;

	struct rq *q = the_rq();
	init_cfs_rq(&q->cfs);
	q->cfs.rq = q;
	q->cfs.tg = &root_task_group;
	root_cfs_rqs[0] = &q->cfs;
	root_ses[0] = nullptr;
	root_task_group.cfs_rq = root_cfs_rqs;
	root_task_group.se = root_ses;
	root_task_group.shares = NICE_0_LOAD;
	INIT_LIST_HEAD(&q->leaf_cfs_rq_list);
	INIT_LIST_HEAD(&q->cfs_tasks);
	update_rq_clock(q);
	current_task = nullptr;
}

/* A task's group set with no controller's group in it: its run time is charged to nobody. */
struct css_set no_groups;

struct task_struct *new_task(int nice)
{
	tasks.push_back(std::make_unique<struct task_struct>());
	struct task_struct *p = tasks.back().get();
	std::memset((void *)p, 0, sizeof(*p));
	p->sched_class = &fair_sched_class;
	p->policy = SCHED_NORMAL;
	p->static_prio = p->prio = p->normal_prio = 120 + nice;
	p->numa_preferred_nid = -1;
	p->se.load.weight = scale_load((unsigned long)sched_prio_to_weight[nice + 20]);
	p->se.cfs_rq = &the_rq()->cfs;
	p->cgroups = &no_groups;
	INIT_LIST_HEAD(&p->se.group_node);
	init_entity_runnable_average(&p->se);
	return p;
}

void free_tasks()
{
	tasks.clear();
}

void set_current(struct task_struct *p)
{
	the_rq()->curr = p;
	current_task = p;
}

} // namespace fair_rq_env
