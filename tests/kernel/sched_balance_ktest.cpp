/*
 * Load balancing on a live machine: CPU-bound fair threads started on one
 * CPU spread over all of them once they may run anywhere, a thread pinned
 * by affinity stays put, and the scheduling domains the first build made
 * span the online CPUs with their capacities filled in. Single passes run
 * from CPU 0 against hogs placed on purpose: an all-pinned pass, a grouped
 * buddy that is cache-hot, and balance intervals at the edge of their range.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/autogroup.h>
#include <varno/sched/clock.h>
#include <asm/processor.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/fair_lb.h"
#include "../../kernel/sched/task_group.h"
#include "ktest_threads.h"

namespace {

using ktest_threads::yield_until;

constexpr int SPINNERS = 8;
constexpr u64 SETTLE_NS = 3000000000ULL; /* generous: TCG CPUs share a busy host */

struct spin_run {
	bool stop;
	atomic_t started;
};

/* Busy until told to stop; the tick preempts it like any CPU hog. */
int spinner_fn(void *arg)
{
	auto *run = static_cast<struct spin_run *>(arg);

	atomic_inc(&run->started);
	while (!READ_ONCE(run->stop))
		cpu_relax();
	return ktest_threads::park_until_stopped();
}

void count_per_cpu(struct task_struct *const *tasks, int n, int *per_cpu_count)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		per_cpu_count[cpu] = 0;
	for (int i = 0; i < n; i++)
		per_cpu_count[task_cpu(tasks[i])]++;
}

bool spread_evenly(struct task_struct *const *tasks, int n)
{
	int counts[NR_CPUS];
	unsigned int online = num_online_cpus();
	unsigned int cpu;

	count_per_cpu(tasks, n, counts);
	for_each_online_cpu(cpu) {
		/* Every CPU busy, none with more than its share plus one. */
		if (counts[cpu] < 1 || (unsigned int)counts[cpu] > (unsigned int)n / online + 1)
			return false;
	}
	return true;
}

void busy_threads_spread_over_all_cpus(struct ktest *t)
{
	static struct spin_run run;
	struct task_struct *tasks[SPINNERS];
	int counts[NR_CPUS];
	int i;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	run.stop = false;
	atomic_set(&run.started, 0);
	for (i = 0; i < SPINNERS; i++) {
		tasks[i] = kthread_create(spinner_fn, &run, "lb_spin%d", i);
		KTEST_ASSERT(t, !IS_ERR(tasks[i]));
		/* All start on CPU 0... */
		kthread_bind(tasks[i], 0);
		wake_up_process(tasks[i]);
	}
	KTEST_EXPECT(t, yield_until([&] { return atomic_read(&run.started) == SPINNERS; }));

	/* ...and may then run anywhere: only balancing moves them. */
	for (i = 0; i < SPINNERS; i++) {
		tasks[i]->flags &= ~PF_NO_SETAFFINITY;
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(tasks[i], cpu_possible_mask), 0);
	}

	bool spread = yield_until([&] { return spread_evenly(tasks, SPINNERS); }, SETTLE_NS);
	count_per_cpu(tasks, SPINNERS, counts);
	pr_info("sched_balance: %d spinners per CPU: %d %d %d %d\n", SPINNERS, counts[0],
		nr_cpu_ids > 1 ? counts[1] : 0, nr_cpu_ids > 2 ? counts[2] : 0, nr_cpu_ids > 3 ? counts[3] : 0);
	KTEST_EXPECT(t, spread);

	WRITE_ONCE(run.stop, true);
	for (i = 0; i < SPINNERS; i++)
		kthread_stop(tasks[i]);
}

void pinned_thread_is_never_pulled(struct ktest *t)
{
	static struct spin_run run;
	struct task_struct *a, *b;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	run.stop = false;
	atomic_set(&run.started, 0);
	a = kthread_create(spinner_fn, &run, "lb_pin_a");
	KTEST_ASSERT(t, !IS_ERR(a));
	b = kthread_create(spinner_fn, &run, "lb_pin_b");
	KTEST_ASSERT(t, !IS_ERR(b));
	kthread_bind(a, 1);
	kthread_bind(b, 1);
	wake_up_process(a);
	wake_up_process(b);
	KTEST_EXPECT(t, yield_until([&] { return atomic_read(&run.started) == 2; }));

	/* Two hogs on CPU 1 while others idle: affinity keeps both there. */
	u64 start = local_clock();
	bool stayed = true;
	while (local_clock() - start < 300000000ULL) {
		if (task_cpu(a) != 1 || task_cpu(b) != 1)
			stayed = false;
		schedule();
	}
	KTEST_EXPECT(t, stayed);

	WRITE_ONCE(run.stop, true);
	kthread_stop(a);
	kthread_stop(b);
}

void domains_span_the_online_cpus(struct ktest *t)
{
	unsigned int cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	rcu_read_lock();
	for_each_online_cpu(cpu) {
		struct sched_domain *sd, *top = nullptr;

		for_each_domain(cpu, sd) {
			top = sd;
			KTEST_EXPECT(t, cpumask_test_cpu(cpu, sched_domain_span(sd)));
			KTEST_EXPECT(t, sd->groups->sgc->capacity > 0);
		}
		KTEST_EXPECT(t, top != nullptr);
		if (top)
			KTEST_EXPECT(t, cpumask_equal(sched_domain_span(top), cpu_online_mask));
		KTEST_EXPECT(t, cpu_rq(cpu)->cpu_capacity > 0 &&
				   cpu_rq(cpu)->cpu_capacity <= cpu_rq(cpu)->cpu_capacity_orig);
	}
	rcu_read_unlock();
}

/* CPU 0's lowest balancing domain whose local group is CPU 0 alone, or null. Under RCU. */
struct sched_domain *cpu0_domain_of_own_group(void)
{
	struct sched_domain *sd;

	for_each_domain(0, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) && sd->groups->group_weight == 1 &&
		    sd->span_weight > 1)
			return sd;
	}
	return nullptr;
}

constexpr int PINNED_PER_CPU = 2;

/*
 * Every other CPU of CPU 0's lowest domain runs two hogs bound to it, so a
 * pass for CPU 0 there finds each busy queue pinned. It must end as
 * all-pinned, not as balanced: the parent level is left seeing the local
 * group as imbalanced (affinity kept the level below from balancing), and
 * the interval backs off up to 512 ms even past the domain's maximum; an
 * interval near the top of its 32 bits saturates instead of wrapping to 0
 * (which would balance every tick from then on).
 */
void all_pinned_pass_backs_off(struct ktest *t)
{
	static struct spin_run run;
	struct task_struct *tasks[NR_CPUS * PINNED_PER_CPU];
	struct cpumask span;
	int n = 0, cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");
	rcu_read_lock();
	struct sched_domain *found = cpu0_domain_of_own_group();
	if (found)
		cpumask_copy(&span, sched_domain_span(found));
	rcu_read_unlock();
	if (!found)
		KTEST_SKIP(t, "no domain of CPU 0 whose local group is CPU 0 alone");

	ktest_threads::OnBootCpu on_cpu0;
	run.stop = false;
	atomic_set(&run.started, 0);
	for_each_cpu(cpu, &span) {
		if (cpu == 0)
			continue;
		for (int i = 0; i < PINNED_PER_CPU; i++) {
			tasks[n] = kthread_create(spinner_fn, &run, "lb_allpin%d", n);
			KTEST_ASSERT(t, !IS_ERR(tasks[n]));
			kthread_bind(tasks[n], (unsigned int)cpu);
			wake_up_process(tasks[n]);
			n++;
		}
	}
	KTEST_EXPECT(t, yield_until([&] { return atomic_read(&run.started) == n; }));
	/* Long enough for the hogs' load to build up on their queues. */
	msleep(300);

	static const struct {
		const char *name;
		bool huge_max;          /* max_interval set past 32 bits */
		unsigned int start;     /* balance_interval before the pass (0: the domain's maximum) */
	} cases[] = {
		{ "at the domain's maximum", false, 0 },
		{ "near the top of 32 bits", true, 0x80000000U },
	};
	for (const auto &c : cases) {
		preempt_disable();
		rcu_read_lock();
		struct sched_domain *sd = cpu0_domain_of_own_group();
		unsigned int saved_interval = sd->balance_interval;
		unsigned long saved_max = sd->max_interval;
		unsigned long max_ms = c.huge_max ? ~0UL : sd->max_interval;
		int *parent_flag = sd->parent ? &sd->parent->groups->sgc->imbalance : nullptr;
		int saved_flag = parent_flag ? *parent_flag : 0;
		int continue_balancing = 1;

		if (parent_flag)
			*parent_flag = 0;
		sd->max_interval = max_ms;
		sd->balance_interval = c.start ? c.start : (unsigned int)max_ms;
		unsigned int before = sd->balance_interval;
		int moved = load_balance(0, cpu_rq(0), sd, CPU_NOT_IDLE, &continue_balancing);
		unsigned int after = sd->balance_interval;
		int flag_after = parent_flag ? *parent_flag : 1;
		sd->balance_interval = saved_interval;
		sd->max_interval = saved_max;
		if (parent_flag)
			*parent_flag = saved_flag;
		rcu_read_unlock();
		preempt_enable();

		unsigned long doubled = 2UL * before;
		unsigned long expect = before < max(max_ms, 512UL) ? min(doubled, (unsigned long)UINT_MAX) : before;
		KTEST_CASE_EQ(t, c.name, moved, 0);
		KTEST_CASE_EQ(t, c.name, after, expect);
		KTEST_CASE_EQ(t, c.name, flag_after, 1);
	}

	WRITE_ONCE(run.stop, true);
	for (int i = 0; i < n; i++)
		kthread_stop(tasks[i]);
}

/*
 * A task that is its queue's next buddy is about to run again, so cache-hot
 * (the default CACHE_HOT_BUDDY): inside a group it is the group queue's
 * buddy, not the root queue's. With the migration cost at 0, so that no
 * other rule makes it hot, and no failures on the domain, a pass for CPU 0
 * leaves a grouped buddy on CPU 1 next to a hog pinned there.
 */
void grouped_buddy_is_cache_hot(struct ktest *t)
{
	static struct spin_run run;
	struct rq *src = cpu_rq(1);
	struct cpumask both;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");
	if (!sched_feat(CACHE_HOT_BUDDY))
		KTEST_SKIP(t, "buddies are not cache-hot in this build");
	rcu_read_lock();
	struct sched_domain *found = cpu0_domain_of_own_group();
	bool spans_1 = found && cpumask_test_cpu(1, sched_domain_span(found));
	rcu_read_unlock();
	if (!spans_1)
		KTEST_SKIP(t, "no domain of CPU 0 whose local group is CPU 0 alone over CPU 1");

	ktest_threads::OnBootCpu on_cpu0;
	run.stop = false;
	atomic_set(&run.started, 0);
	struct task_struct *hog = kthread_create(spinner_fn, &run, "lb_hog");
	KTEST_ASSERT(t, !IS_ERR(hog));
	struct task_struct *buddy = kthread_create(spinner_fn, &run, "lb_buddy");
	KTEST_ASSERT(t, !IS_ERR(buddy));
	kthread_bind(hog, 1);
	kthread_bind(buddy, 1);
	wake_up_process(hog);
	wake_up_process(buddy);
	KTEST_EXPECT(t, yield_until([&] { return atomic_read(&run.started) == 2; }));

	/* The buddy in a group of its own: a session group, made while those are on. */
	unsigned int saved_autogroup = READ_ONCE(sysctl_sched_autogroup_enabled);
	WRITE_ONCE(sysctl_sched_autogroup_enabled, 1U);
	sched_autogroup_create_attach(buddy);
	WRITE_ONCE(sysctl_sched_autogroup_enabled, saved_autogroup);
	KTEST_EXPECT(t, task_group(buddy) != &root_task_group);
	/* Long enough for the loads to build up. */
	msleep(300);

	cpumask_clear(&both);
	cpumask_set_cpu(0, &both);
	cpumask_set_cpu(1, &both);
	bool tried = false;
	int moved = -1;
	u64 start = local_clock();
	while (!tried && local_clock() - start < 2000000000ULL) {
		unsigned long flags;

		preempt_disable();
		rcu_read_lock();
		raw_spin_lock_irqsave(&buddy->pi_lock, flags);
		raw_spin_lock(&src->lock);
		/* Waiting on CPU 1 while the hog runs: let it run on CPU 0 too, and mark it. */
		if (task_cpu(buddy) == 1 && task_on_rq_queued(buddy) && src->curr != buddy) {
			update_rq_clock(src);
			do_set_cpus_allowed(buddy, &both);
			for (struct sched_entity *se = &buddy->se; se; se = se->parent)
				se->cfs_rq->next = se;
			tried = true;
		}
		raw_spin_unlock(&src->lock);
		raw_spin_unlock_irqrestore(&buddy->pi_lock, flags);
		if (tried) {
			struct sched_domain *sd = cpu0_domain_of_own_group();
			unsigned int saved_cost = sysctl_sched_migration_cost;
			unsigned int saved_failed = sd->nr_balance_failed;
			int continue_balancing = 1;

			sysctl_sched_migration_cost = 0;
			sd->nr_balance_failed = 0;
			moved = load_balance(0, cpu_rq(0), sd, CPU_NOT_IDLE, &continue_balancing);
			sd->nr_balance_failed = saved_failed;
			sysctl_sched_migration_cost = saved_cost;
		}
		rcu_read_unlock();
		preempt_enable();
		if (!tried)
			cpu_relax();
	}
	KTEST_EXPECT(t, tried);
	KTEST_EXPECT_EQ(t, moved, 0);
	KTEST_EXPECT_EQ(t, task_cpu(buddy), 1U);

	WRITE_ONCE(run.stop, true);
	sched_autogroup_detach(buddy);
	kthread_stop(hog);
	kthread_stop(buddy);
}

/*
 * A busy CPU balances every balance_interval x busy_factor ms, clamped to
 * max_load_balance_interval: a product past 32 bits is a long interval,
 * not its low bits (4 ms x 2^30 is 2^32, whose low 32 bits are 0).
 */
void busy_interval_product_clamps_high(struct ktest *t)
{
	struct sched_domain *sd;
	struct rq *rq = cpu_rq(0);

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	ktest_threads::OnBootCpu on_cpu0;
	struct saved_sd {
		unsigned int busy_factor, balance_interval;
	} saved[16];
	int levels = 0;

	preempt_disable();
	rcu_read_lock();
	unsigned long now = jiffies;
	for_each_domain(0, sd) {
		if (levels == 16)
			break;
		saved[levels++] = { sd->busy_factor, sd->balance_interval };
		sd->busy_factor = 1U << 30;
		sd->balance_interval = 4;
		/* Just balanced: none is due, each only sets the next balance time. */
		sd->last_balance = now;
	}
	rebalance_domains(rq, CPU_NOT_IDLE);
	unsigned long next = rq->next_balance;
	int i = 0;
	for_each_domain(0, sd) {
		if (i == levels)
			break;
		sd->busy_factor = saved[i].busy_factor;
		sd->balance_interval = saved[i].balance_interval;
		i++;
	}
	rq->next_balance = jiffies;
	rcu_read_unlock();
	preempt_enable();

	KTEST_ASSERT(t, levels > 0);
	KTEST_EXPECT_EQ(t, next - now, max_load_balance_interval);
}

} // namespace

KTEST_SUITE(sched_balance,
	    KTEST_CASE(domains_span_the_online_cpus),
	    KTEST_CASE(busy_threads_spread_over_all_cpus),
	    KTEST_CASE(pinned_thread_is_never_pulled),
	    KTEST_CASE(all_pinned_pass_backs_off),
	    KTEST_CASE(grouped_buddy_is_cache_hot),
	    KTEST_CASE(busy_interval_product_clamps_high));
