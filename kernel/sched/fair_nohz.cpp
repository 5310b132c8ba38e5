/*
 * When balancing runs, and for whom: the tick raises the scheduler softirq
 * when a CPU's next balance is due; a CPU about to go idle first tries to
 * pull work (new-idle balancing, bounded by how long it expects to idle);
 * and CPUs whose tick is stopped are balanced by one idle CPU that a busy
 * CPU kicks with a reschedule interrupt.
 *
 * Also the per-CPU load history cpu_load[], five averages decaying at
 * different speeds, caught up after ticks missed while tickless.
 */
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/spinlock.h>
#include <varno/tick.h>
#include <varno/topology.h>
#include "sched.h"
#include "cfs.h"
#include "fair_lb.h"

namespace {

/* The tickless idle CPUs, balanced by whichever idle CPU gets kicked. */
struct nohz_state {
	struct cpumask idle_cpus_mask;
	atomic_t nr_cpus;
	unsigned long next_balance; /* jiffies; racy by design */
} __attribute__((aligned(64)));

constinit nohz_state nohz = {};

/* Serialises balancing of domains that must not be balanced by two CPUs at once. */
constinit DEFINE_SPINLOCK(balancing);
} // namespace

/* ---- intervals ---- */

extern "C" void update_max_interval(void)
{
	max_load_balance_interval = HZ * num_online_cpus() / 10;
}

static unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;

	if (cpu_busy)
		interval *= sd->busy_factor;
	/* A product past the conversion's 32 bits is longer than any clamp, not its low bits. */
	if (interval > UINT_MAX)
		interval = UINT_MAX;
	interval = msecs_to_jiffies((unsigned int)interval);
	if (interval < 1)
		interval = 1;
	if (interval > max_load_balance_interval)
		interval = max_load_balance_interval;
	return interval;
}

static void update_next_balance(struct sched_domain *sd, int cpu_busy, unsigned long *next_balance)
{
	unsigned long next = sd->last_balance + get_sd_balance_interval(sd, cpu_busy);

	if (time_after(*next_balance, next))
		*next_balance = next;
}

/* ---- tickless idle CPUs ---- */

static void set_cpu_sd_state_busy(void)
{
	struct sched_domain *sd;
	int cpu = smp_processor_id();

	rcu_read_lock();
	sd = rcu_dereference(per_cpu(sd_llc, cpu));
	if (!sd || !sd->nohz_idle)
		goto unlock;
	sd->nohz_idle = 0;
	atomic_inc(&sd->shared->nr_busy_cpus);
unlock:
	rcu_read_unlock();
}

extern "C" void set_cpu_sd_state_idle(void)
{
	struct sched_domain *sd;
	int cpu = smp_processor_id();

	rcu_read_lock();
	sd = rcu_dereference(per_cpu(sd_llc, cpu));
	if (!sd || sd->nohz_idle)
		goto unlock;
	sd->nohz_idle = 1;
	atomic_dec(&sd->shared->nr_busy_cpus);
unlock:
	rcu_read_unlock();
}

extern "C" void nohz_balance_exit_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	if (unlikely(test_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags))) {
		if (cpumask_test_cpu(cpu, &nohz.idle_cpus_mask)) {
			cpumask_clear_cpu(cpu, &nohz.idle_cpus_mask);
			atomic_dec(&nohz.nr_cpus);
		}
		clear_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags);
	}
}

extern "C" void nohz_balance_enter_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	if (!cpu_active(cpu))
		return;
	if (test_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags))
		return;
	/* An isolated CPU (no domains) is balanced by nobody. */
	if (!rcu_access_pointer(rq->sd))
		return;

	cpumask_set_cpu(cpu, &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	set_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags);
}

static int find_new_ilb(void)
{
	int ilb = (int)cpumask_first(&nohz.idle_cpus_mask);

	if ((unsigned int)ilb < nr_cpu_ids && idle_cpu(ilb))
		return ilb;
	return (int)nr_cpu_ids;
}

/* Wake one tickless idle CPU to balance for all of them. */
static void nohz_balancer_kick(void)
{
	int ilb_cpu;

	/* Other busy CPUs need not kick again within this jiffy. */
	nohz.next_balance++;

	ilb_cpu = find_new_ilb();
	if ((unsigned int)ilb_cpu >= nr_cpu_ids)
		return;
	if (test_and_set_bit(NOHZ_BALANCE_KICK, &cpu_rq(ilb_cpu)->nohz_flags))
		return;
	/* The softirq raised on its way out of the interrupt does the balancing. */
	sched_send_reschedule(ilb_cpu);
}

static bool nohz_kick_needed(struct rq *rq)
{
	unsigned long now = jiffies;
	struct sched_domain_shared *sds;
	struct sched_domain *sd;
	int nr_busy, cpu = cpu_of(rq);
	bool kick = false;

	if (unlikely(rq->idle_balance))
		return false;

	/* The first busy tick after idleness: this CPU counts as busy again. */
	set_cpu_sd_state_busy();
	nohz_balance_exit_idle(cpu);

	if (likely(!atomic_read(&nohz.nr_cpus)))
		return false;
	if (time_before(now, nohz.next_balance))
		return false;
	if (rq->nr_running >= 2)
		return true;

	rcu_read_lock();
	sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));
	if (sds) {
		nr_busy = atomic_read(&sds->nr_busy_cpus);
		if (nr_busy > 1) {
			kick = true;
			goto unlock;
		}
	}

	sd = rcu_dereference(rq->sd);
	if (sd && rq->cfs.h_nr_running >= 1 && check_cpu_capacity(rq, sd)) {
		kick = true;
		goto unlock;
	}

	sd = rcu_dereference(per_cpu(sd_asym, cpu));
	if (sd && cpumask_next_and(-1, &nohz.idle_cpus_mask, sched_domain_span(sd)) < cpu)
		kick = true;
unlock:
	rcu_read_unlock();
	return kick;
}

/* ---- balancing the domains ---- */

extern "C" void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int continue_balancing = 1;
	int cpu = cpu_of(rq);
	unsigned long interval;
	struct sched_domain *sd;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0;
	int need_serialize, need_decay = 0;
	u64 max_cost = 0;

	update_blocked_averages(cpu);

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		/* Decay the worst new-idle cost by about 1 % a second. */
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = 1;
		}
		max_cost += sd->max_newidle_lb_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;

		/* Higher levels are only decayed once a lower one said stop. */
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}

		interval = get_sd_balance_interval(sd, idle != CPU_IDLE);

		need_serialize = sd->flags & SD_SERIAL_BALANCE;
		if (need_serialize) {
			if (!spin_trylock(&balancing))
				goto out;
		}

		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (load_balance(cpu, rq, sd, idle, &continue_balancing)) {
				/* It may have pulled work: its idleness may have changed. */
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
			}
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		}
		if (need_serialize)
			spin_unlock(&balancing);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = 1;
		}
	}
	if (need_decay) {
		rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
	}
	rcu_read_unlock();

	if (likely(update_next_balance)) {
		rq->next_balance = next_balance;
		/* This CPU balances for the tickless ones too: keep their next time in step. */
		if (idle == CPU_IDLE && time_after(nohz.next_balance, rq->next_balance))
			nohz.next_balance = rq->next_balance;
	}
}

/* The kicked idle CPU balances every tickless idle CPU whose time has come. */
static void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
	int this_cpu = cpu_of(this_rq);
	struct rq *rq;
	int balance_cpu;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0;

	if (idle != CPU_IDLE || !test_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags))
		goto end;

	for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
		if (balance_cpu == this_cpu || !idle_cpu(balance_cpu))
			continue;

		/* Work arrived here meanwhile: leave the rest for another kick. */
		if (need_resched())
			break;

		rq = cpu_rq(balance_cpu);
		if (time_after_eq(jiffies, rq->next_balance)) {
			raw_spin_lock_irq(&rq->lock);
			update_rq_clock(rq);
			cpu_load_update_idle(rq);
			raw_spin_unlock_irq(&rq->lock);
			rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(next_balance, rq->next_balance)) {
			next_balance = rq->next_balance;
			update_next_balance = 1;
		}
	}
	if (likely(update_next_balance))
		nohz.next_balance = next_balance;
end:
	clear_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags);
}

static void run_rebalance_domains(struct softirq_action *h)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;

	(void)h;
	/*
	 * Balance the tickless CPUs first: if this CPU pulls work for itself,
	 * it stops being idle and would not balance for them any more.
	 */
	nohz_idle_balance(this_rq, idle);
	rebalance_domains(this_rq, idle);
}

extern "C" void trigger_load_balance(struct rq *rq)
{
	if (unlikely(!rcu_access_pointer(rq->sd)))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	if (nohz_kick_needed(rq))
		nohz_balancer_kick();
}

/* ---- new-idle balancing ---- */

extern "C" int idle_balance(struct rq *this_rq)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = cpu_of(this_rq);
	struct sched_domain *sd;
	int pulled_task = 0;
	u64 curr_cost = 0;

	/* The time spent balancing counts as idle. */
	this_rq->idle_stamp = rq_clock(this_rq);

	if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd->overload) {
		rcu_read_lock();
		sd = rcu_dereference(this_rq->sd);
		if (sd)
			update_next_balance(sd, 0, &next_balance);
		rcu_read_unlock();
		goto out;
	}

	raw_spin_unlock(&this_rq->lock);

	update_blocked_averages(this_cpu);
	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		int continue_balancing = 1;
		u64 t0, domain_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;

		/* Balancing here would take longer than the CPU expects to idle. */
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
			update_next_balance(sd, 0, &next_balance);
			break;
		}

		if (sd->flags & SD_BALANCE_ON_IDLE) {
			t0 = sched_clock_cpu(this_cpu);
			pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			domain_cost = sched_clock_cpu(this_cpu) - t0;
			if (domain_cost > sd->max_newidle_lb_cost)
				sd->max_newidle_lb_cost = domain_cost;
			curr_cost += domain_cost;
		}

		update_next_balance(sd, 0, &next_balance);
		if (pulled_task || this_rq->nr_running > 0)
			break;
	}
	rcu_read_unlock();

	raw_spin_lock(&this_rq->lock);

	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;

	/* A task arrived while the lock was dropped. */
	if (this_rq->cfs.h_nr_running && !pulled_task)
		pulled_task = 1;
out:
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;

	/* A task of a higher class is runnable: let the core pick again. */
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled_task = -1;
	if (pulled_task)
		this_rq->idle_stamp = 0;
	return pulled_task;
}

extern "C" void init_sched_balancing(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	update_max_interval();
}
