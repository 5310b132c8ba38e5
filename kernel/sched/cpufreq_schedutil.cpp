/*
 * The "schedutil" frequency governor: the next frequency follows the fair
 * class's utilisation of the policy's processors (with a 1.25 margin),
 * real-time and deadline work sends the policy to its maximum, I/O-wait
 * wake-ups boost it, and decisions are rate-limited.
 */
#include <varno/cpufreq.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irq_work.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/trace_events_power.h>
#include "sched.h"

namespace {

// One rate limit that several policies can share: attr_set carries the sysfs kobject and the list
// of attached policies, and the structure lives until that kobject's last reference is dropped.
struct sugov_tunables {
	struct gov_attr_set attr_set;
	unsigned int rate_limit_us;
};

// State of one frequency policy, allocated in sugov_init and reached through
// policy->governor_data. A decision ends in next_freq, which goes either straight to the driver or
// through irq_work and then work.
struct sugov_policy {
	struct cpufreq_policy *policy;
	struct sugov_tunables *tunables;
	struct list_head tunables_hook;
	// Taken by the shared update path only, where several processors' hooks use this record and
	// each other's figures.
	raw_spinlock_t update_lock;
	u64 last_freq_update_time;
	s64 freq_update_delay_ns;
	// The last frequency requested; UINT_MAX means there is none to reuse, as after a start or a
	// limits change.
	unsigned int next_freq;
	// The unresolved frequency behind next_freq, kept so that an equal result skips the driver's
	// lookup.
	unsigned int cached_raw_freq;
	struct irq_work irq_work;
	struct work_struct work;
	// Serialises the driver calls of the worker with those of sugov_limits.
	struct mutex work_lock;
	bool work_in_progress;
	bool need_freq_update;
};

// Per-processor input to the decision. util, max and flags are filled in by the shared path only,
// for the policy's other processors to read under update_lock.
struct sugov_cpu {
	struct update_util_data update_util;
	struct sugov_policy *sg_policy;
	// In the unit of cpuinfo.max_freq, not of util; it is only used as a ratio to
	// iowait_boost_max.
	unsigned long iowait_boost;
	unsigned long iowait_boost_max;
	u64 last_update;
	unsigned long util;
	unsigned long max;
	unsigned int flags;
};

DEFINE_PER_CPU(struct sugov_cpu, sugov_cpu);
// The set that later policies join when tunables are system-wide; it stays null when each policy
// has its own. Changed under global_tunables_lock.
constinit struct sugov_tunables *global_tunables;
DEFINE_MUTEX(global_tunables_lock);

/* A processor silent for this long is taken to be idle. */
constexpr u64 TICK_IDLE_NS = 4000000;

// Decides whether a request may go ahead now. It consumes need_freq_update, so a caller that gets
// true has to carry the decision through.
bool sugov_should_update_freq(struct sugov_policy *sg_policy, u64 time)
{
	// Tested first so that a pending limits change stays flagged until the worker is done, and
	// next_freq does not move while the worker still has to read it.
	if (sg_policy->work_in_progress)
		return false;
	if (unlikely(sg_policy->need_freq_update)) {
		sg_policy->need_freq_update = false;
		/* The limits changed: the next request must go through. */
		sg_policy->next_freq = UINT_MAX;
		return true;
	}
	// Signed, because time may come from another processor and lie slightly behind the last
	// decision: 5 ns behind gives -5, which is below the delay, where an unsigned difference would
	// be huge and pass.
	const s64 delta_ns = (s64)(time - sg_policy->last_freq_update_time);
	return delta_ns >= sg_policy->freq_update_delay_ns;
}

void sugov_update_commit(struct sugov_policy *sg_policy, u64 time, unsigned int next_freq)
{
	struct cpufreq_policy *policy = sg_policy->policy;

	// Stamped even if the frequency turns out unchanged, so the rate limit spaces decisions rather
	// than actual switches.
	sg_policy->last_freq_update_time = time;
	if (policy->fast_switch_enabled) {
		if (sg_policy->next_freq == next_freq) {
			trace_cpu_frequency(policy->cur, smp_processor_id());
			return;
		}
		sg_policy->next_freq = next_freq;
		next_freq = cpufreq_driver_fast_switch(policy, next_freq);
		if (next_freq == CPUFREQ_FREQ_INVALID)
			return;
		policy->cur = next_freq;
		trace_cpu_frequency(next_freq, smp_processor_id());
	} else if (sg_policy->next_freq != next_freq) {
		sg_policy->next_freq = next_freq;
		// Set before queueing: from here sugov_should_update_freq refuses requests until
		// sugov_work clears the flag.
		sg_policy->work_in_progress = true;
		irq_work_queue(&sg_policy->irq_work);
	}
}

/*
 * The maximum for real-time or deadline work. next_freq no longer follows
 * cached_raw_freq then: a later request for the same raw frequency must
 * be resolved again, not answered with the maximum (an idle processor
 * stayed at it after real-time work ended). No raw frequency is all ones.
 */
unsigned int sugov_max_freq(struct sugov_policy *sg_policy)
{
	sg_policy->cached_raw_freq = UINT_MAX;
	return sg_policy->policy->cpuinfo.max_freq;
}

/* The frequency for util of max at the current frequency, as the driver will set it. */
unsigned int sugov_get_next_freq(struct sugov_policy *sg_policy, unsigned long util, unsigned long max)
{
	struct cpufreq_policy *policy = sg_policy->policy;
	const unsigned int freq = policy->cur;
	// The margin puts the break-even point at 80% utilisation. With cur 2000000 and util 512 of
	// 1024, raw is 2500000 * 512 / 1024 = 1250000; at full utilisation it is 2500000, so a busy
	// policy climbs by a quarter per decision.
	const unsigned int raw = (unsigned int)((freq + (freq >> 2)) * util / max);

	// The UINT_MAX test matters after a start, when cached_raw_freq is 0 and could match, and
	// after a limits change, when the same raw frequency may resolve differently.
	if (raw == sg_policy->cached_raw_freq && sg_policy->next_freq != UINT_MAX)
		return sg_policy->next_freq;
	sg_policy->cached_raw_freq = raw;
	return cpufreq_driver_resolve_freq(policy, raw);
}

// Reads the run queue of the processor it runs on, so a hook can only gather its own figures.
// Clamping keeps util from exceeding max.
void sugov_get_util(unsigned long *util, unsigned long *max)
{
	struct rq *rq = this_rq();
	const unsigned long cfs_max = SCHED_CAPACITY_SCALE;

	*util = min(rq->cfs.avg.util_avg, cfs_max);
	*max = cfs_max;
}

// Arms the boost at full strength on an I/O-wait wake-up and drops it after a long silence. It
// runs even when the rate limit then rejects the request, so a wake-up between two decisions still
// counts at the next.
void sugov_set_iowait_boost(struct sugov_cpu *sg_cpu, u64 time, unsigned int flags)
{
	if (flags & SCHED_CPUFREQ_IOWAIT) {
		sg_cpu->iowait_boost = sg_cpu->iowait_boost_max;
	} else if (sg_cpu->iowait_boost) {
		// Has to be computed before last_update is overwritten below, or the silence would always
		// measure zero.
		const s64 delta_ns = (s64)(time - sg_cpu->last_update);
		if (delta_ns > (s64)TICK_IDLE_NS)
			sg_cpu->iowait_boost = 0;
	}
	sg_cpu->last_update = time;
}

// Replaces util and max by the boost if that is the larger ratio, then halves the boost. From
// 2000000 successive decisions see 2000000, 1000000, 500000 and so on, unless a new I/O wait
// rearms it.
void sugov_iowait_boost(struct sugov_cpu *sg_cpu, unsigned long *util, unsigned long *max)
{
	const unsigned long boost_util = sg_cpu->iowait_boost;
	const unsigned long boost_max = sg_cpu->iowait_boost_max;

	if (!boost_util)
		return;
	// Compares util/max with boost_util/boost_max by cross-multiplying, which avoids losing the
	// fraction in integer division.
	if (*util * boost_max < *max * boost_util) {
		*util = boost_util;
		*max = boost_max;
	}
	sg_cpu->iowait_boost >>= 1;
}

// Hook for a policy with one processor. No other processor's hook uses this policy record, so
// update_lock is not taken.
void sugov_update_single(struct update_util_data *hook, u64 time, unsigned int flags)
{
	struct sugov_cpu *sg_cpu = container_of(hook, struct sugov_cpu, update_util);
	struct sugov_policy *sg_policy = sg_cpu->sg_policy;
	unsigned long util, max;
	unsigned int next_f;

	sugov_set_iowait_boost(sg_cpu, time, flags);
	if (!sugov_should_update_freq(sg_policy, time))
		return;
	if (flags & SCHED_CPUFREQ_RT_DL) {
		next_f = sugov_max_freq(sg_policy);
	} else {
		sugov_get_util(&util, &max);
		sugov_iowait_boost(sg_cpu, &util, &max);
		next_f = sugov_get_next_freq(sg_policy, util, max);
	}
	sugov_update_commit(sg_policy, time, next_f);
}

// Picks the frequency for a whole shared policy from its most heavily used processor, by ratio;
// one processor with real-time or deadline work settles it at the maximum. Called with update_lock
// held.
unsigned int sugov_next_freq_shared(struct sugov_cpu *sg_cpu, unsigned long util, unsigned long max,
				    unsigned int flags)
{
	struct sugov_policy *sg_policy = sg_cpu->sg_policy;
	struct cpufreq_policy *policy = sg_policy->policy;
	// Still the time of the previous decision, as the commit comes afterwards. A processor heard
	// from since then gives a negative difference below and is counted. With the last decision at
	// 10 ms, one last heard at 5 ms is skipped and one at 7 ms is not.
	const u64 last_freq_update_time = sg_policy->last_freq_update_time;
	unsigned int j;

	if (flags & SCHED_CPUFREQ_RT_DL)
		return sugov_max_freq(sg_policy);
	sugov_iowait_boost(sg_cpu, &util, &max);
	for_each_cpu(j, policy->cpus) {
		struct sugov_cpu *j_sg_cpu;

		// This processor's figures are already in util and max, and its boost has been applied;
		// doing it again would halve the boost twice.
		if ((int)j == (int)smp_processor_id())
			continue;
		j_sg_cpu = &per_cpu(sugov_cpu, j);
		/* Not heard from since well before the last decision: idle, its figures stale. */
		const s64 delta_ns = (s64)(last_freq_update_time - j_sg_cpu->last_update);
		if (delta_ns > (s64)TICK_IDLE_NS) {
			j_sg_cpu->iowait_boost = 0;
			continue;
		}
		if (j_sg_cpu->flags & SCHED_CPUFREQ_RT_DL)
			return sugov_max_freq(sg_policy);
		const unsigned long j_util = j_sg_cpu->util;
		const unsigned long j_max = j_sg_cpu->max;
		// Own figures of 300 of 1024 against a neighbour's 600 of 1024 compare as 614400 > 307200,
		// so the neighbour's pair is taken. Both values move together to keep the ratio valid.
		if (j_util * max > j_max * util) {
			util = j_util;
			max = j_max;
		}
		sugov_iowait_boost(j_sg_cpu, &util, &max);
	}
	return sugov_get_next_freq(sg_policy, util, max);
}

// Hook for a policy with several processors: publishes this processor's figures, then decides for
// all of them if the rate limit allows.
void sugov_update_shared(struct update_util_data *hook, u64 time, unsigned int flags)
{
	struct sugov_cpu *sg_cpu = container_of(hook, struct sugov_cpu, update_util);
	struct sugov_policy *sg_policy = sg_cpu->sg_policy;
	unsigned long util, max;

	sugov_get_util(&util, &max);
	RawSpinLock guard(sg_policy->update_lock);
	// Stored before the rate-limit check, so that a neighbour's next decision sees them even when
	// this request is dropped.
	sg_cpu->util = util;
	sg_cpu->max = max;
	sg_cpu->flags = flags;
	sugov_set_iowait_boost(sg_cpu, time, flags);
	if (sugov_should_update_freq(sg_policy, time)) {
		const unsigned int next_f = sugov_next_freq_shared(sg_cpu, util, max, flags);
		sugov_update_commit(sg_policy, time, next_f);
	}
}

// Runs in process context, the last stage of the slow path, and passes next_freq to the driver.
void sugov_work(struct work_struct *work)
{
	struct sugov_policy *sg_policy = container_of(work, struct sugov_policy, work);

	{
		MutexGuard guard(sg_policy->work_lock);
		__cpufreq_driver_target(sg_policy->policy, sg_policy->next_freq, CPUFREQ_REL_LOW);
	}
	// Cleared only after the driver call; until then no hook can start another decision.
	sg_policy->work_in_progress = false;
}

void sugov_irq_work(struct irq_work *irq_work)
{
	struct sugov_policy *sg_policy = container_of(irq_work, struct sugov_policy, irq_work);

	/* The driver may sleep: leave scheduler context. */
	queue_work_on(smp_processor_id(), system_wq, &sg_policy->work);
}

/* ---- tunables ---- */

struct sugov_tunables *to_sugov_tunables(struct gov_attr_set *attr_set)
{
	return container_of(attr_set, struct sugov_tunables, attr_set);
}

ssize_t rate_limit_us_show(struct gov_attr_set *attr_set, char *buf)
{
	return sprintf(buf, "%u\n", to_sugov_tunables(attr_set)->rate_limit_us);
}

// Takes a decimal number of microseconds and leaves everything unchanged if it does not parse.
// Zero is accepted and removes the spacing between decisions.
ssize_t rate_limit_us_store(struct gov_attr_set *attr_set, const char *buf, size_t count)
{
	struct sugov_tunables *tunables = to_sugov_tunables(attr_set);
	struct sugov_policy *sg_policy;
	unsigned int rate_limit_us;

	if (kstrtouint(buf, 10, &rate_limit_us))
		return -EINVAL;
	tunables->rate_limit_us = rate_limit_us;
	// Hooks compare against each policy's own nanosecond copy, so every attached policy must be
	// updated. The cast keeps the product in 64 bits: 5000000 us becomes 5000000000 ns.
	list_for_each_entry(sg_policy, &attr_set->policy_list, tunables_hook)
		sg_policy->freq_update_delay_ns = (s64)rate_limit_us * NSEC_PER_USEC;
	return (ssize_t)count;
}

struct governor_attr rate_limit_us = {
	.attr = { .name = "rate_limit_us", .mode = 0644 },
	.show = rate_limit_us_show,
	.store = rate_limit_us_store,
};

struct attribute *sugov_attributes[] = { &rate_limit_us.attr, nullptr };

/*
 * The tunables go with their directory's last reference: whoever still holds
 * the kobject when the last policy leaves may still read the fields.
 */
void sugov_tunables_free(struct kobject *kobj)
{
	kfree(to_sugov_tunables(container_of(kobj, struct gov_attr_set, kobj)));
}

const struct kobj_type sugov_tunables_ktype = {
	.release = sugov_tunables_free,
	.sysfs_ops = &governor_sysfs_ops,
	.default_attrs = sugov_attributes,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

/* ---- governor operations ---- */

struct sugov_policy *sugov_policy_alloc(struct cpufreq_policy *policy)
{
	auto *sg_policy = static_cast<struct sugov_policy *>(kzalloc(sizeof(struct sugov_policy), GFP_KERNEL));
	if (!sg_policy)
		return nullptr;
	sg_policy->policy = policy;
	init_irq_work(&sg_policy->irq_work, sugov_irq_work);
	INIT_WORK(&sg_policy->work, sugov_work);
	mutex_init(&sg_policy->work_lock);
	raw_spin_lock_init(&sg_policy->update_lock);
	return sg_policy;
}

void sugov_policy_free(struct sugov_policy *sg_policy)
{
	mutex_destroy(&sg_policy->work_lock);
	kfree(sg_policy);
}

// Creates a tunables set with this policy as its first user and, when tunables are system-wide,
// publishes it for later policies. The caller holds global_tunables_lock.
struct sugov_tunables *sugov_tunables_alloc(struct sugov_policy *sg_policy)
{
	auto *tunables = static_cast<struct sugov_tunables *>(kzalloc(sizeof(struct sugov_tunables), GFP_KERNEL));
	if (tunables) {
		gov_attr_set_init(&tunables->attr_set, &sg_policy->tunables_hook);
		if (!have_governor_per_policy())
			global_tunables = tunables;
	}
	return tunables;
}

/* The tunables' last user has left: a new policy makes its own. */
void sugov_clear_global_tunables()
{
	if (!have_governor_per_policy())
		global_tunables = nullptr;
}

// Attaches the governor to a policy, joining the system-wide tunables if they exist and creating a
// set otherwise. No hook is installed until sugov_start.
int sugov_init(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy;
	struct sugov_tunables *tunables;
	int ret = 0;

	if (policy->governor_data)
		return -EBUSY;
	sg_policy = sugov_policy_alloc(policy);
	if (!sg_policy)
		return -ENOMEM;

	mutex_lock(&global_tunables_lock);
	if (global_tunables) {
		if (WARN_ON(have_governor_per_policy())) {
			ret = -EINVAL;
			goto free_sg_policy;
		}
		policy->governor_data = sg_policy;
		sg_policy->tunables = global_tunables;
		gov_attr_set_get(&global_tunables->attr_set, &sg_policy->tunables_hook);
		goto out;
	}
	tunables = sugov_tunables_alloc(sg_policy);
	if (!tunables) {
		ret = -ENOMEM;
		goto free_sg_policy;
	}
	// The default is 1000 times the transition latency: 50000 ns gives 50 us and so a limit of
	// 50000 us. A latency below 1 us divides to zero and leaves 1000 us. Set before the kobject is
	// added, which makes the value visible in sysfs.
	tunables->rate_limit_us = 1000;
	{
		const unsigned int lat = policy->cpuinfo.transition_latency / NSEC_PER_USEC;
		if (lat)
			tunables->rate_limit_us *= lat;
	}
	policy->governor_data = sg_policy;
	sg_policy->tunables = tunables;
	ret = kobject_init_and_add(&tunables->attr_set.kobj, &sugov_tunables_ktype, get_governor_parent_kobj(policy),
				   "%s", "schedutil");
	if (ret)
		goto fail;
out:
	mutex_unlock(&global_tunables_lock);
	cpufreq_enable_fast_switch(policy);
	return 0;

fail:
	/* Frees the tunables through the type's release. */
	kobject_put(&tunables->attr_set.kobj);
	policy->governor_data = nullptr;
	// Still under the mutex, so that no other policy can join the set just given up.
	sugov_clear_global_tunables();
free_sg_policy:
	mutex_unlock(&global_tunables_lock);
	sugov_policy_free(sg_policy);
	pr_err("cpufreq_schedutil: initialization failed (error %d)\n", ret);
	return ret;
}

void sugov_exit(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = static_cast<struct sugov_policy *>(policy->governor_data);
	struct sugov_tunables *tunables = sg_policy->tunables;

	cpufreq_disable_fast_switch(policy);
	{
		MutexGuard guard(global_tunables_lock);
		// Returns how many users remain. At zero the global pointer is cleared before the mutex is
		// released, so a concurrent sugov_init cannot pick up a set on its way out.
		const unsigned int count = gov_attr_set_put(&tunables->attr_set, &sg_policy->tunables_hook);
		policy->governor_data = nullptr;
		if (!count)
			sugov_clear_global_tunables();
	}
	sugov_policy_free(sg_policy);
}

// Resets the policy and its processors' records, then installs the hooks. The delay is derived
// afresh from the tunables.
int sugov_start(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = static_cast<struct sugov_policy *>(policy->governor_data);
	unsigned int cpu;

	sg_policy->freq_update_delay_ns = (s64)sg_policy->tunables->rate_limit_us * NSEC_PER_USEC;
	sg_policy->last_freq_update_time = 0;
	sg_policy->next_freq = UINT_MAX;
	sg_policy->work_in_progress = false;
	sg_policy->need_freq_update = false;
	sg_policy->cached_raw_freq = 0;

	for_each_cpu(cpu, policy->cpus) {
		struct sugov_cpu *sg_cpu = &per_cpu(sugov_cpu, cpu);

		memset(sg_cpu, 0, sizeof(*sg_cpu));
		sg_cpu->sg_policy = sg_policy;
		/* Not heard from yet: counts as real-time until it speaks. */
		sg_cpu->flags = SCHED_CPUFREQ_RT;
		// Equal to the full boost, so a fresh boost is a ratio of one, the same as full
		// utilisation.
		sg_cpu->iowait_boost_max = policy->cpuinfo.max_freq;
		cpufreq_add_update_util_hook((int)cpu, &sg_cpu->update_util,
					     policy_is_shared(policy) ? sugov_update_shared : sugov_update_single);
	}
	return 0;
}

// Shuts the pipeline down from its source. Hooks queue the irq_work and the irq_work queues the
// work, so each stage is drained only once nothing can feed it; another order could leave work
// running on a policy that sugov_exit frees.
void sugov_stop(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = static_cast<struct sugov_policy *>(policy->governor_data);
	unsigned int cpu;

	for_each_cpu(cpu, policy->cpus)
		cpufreq_remove_update_util_hook((int)cpu);
	// Waits for hooks already running, which execute with preemption off.
	synchronize_sched();
	irq_work_sync(&sg_policy->irq_work);
	cancel_work_sync(&sg_policy->work);
}

void sugov_limits(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = static_cast<struct sugov_policy *>(policy->governor_data);

	// Without fast switching the current frequency is brought inside the new limits at once: with
	// cur 2400000 and max lowered to 2000000, the driver is asked for 2000000. With fast
	// switching, the next hook call does it.
	if (!policy->fast_switch_enabled) {
		MutexGuard guard(sg_policy->work_lock);
		if (policy->max < policy->cur)
			__cpufreq_driver_target(policy, policy->max, CPUFREQ_REL_HIGH);
		else if (policy->min > policy->cur)
			__cpufreq_driver_target(policy, policy->min, CPUFREQ_REL_LOW);
	}
	// Makes the next request bypass both the rate limit and the cached frequency.
	sg_policy->need_freq_update = true;
}

struct cpufreq_governor schedutil_gov = {
	.name = "schedutil",
	.init = sugov_init,
	.exit = sugov_exit,
	.start = sugov_start,
	.stop = sugov_stop,
	.limits = sugov_limits,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = THIS_MODULE,
};

int __init sugov_register()
{
	return cpufreq_register_governor(&schedutil_gov);
}
fs_initcall(sugov_register);

} // namespace
