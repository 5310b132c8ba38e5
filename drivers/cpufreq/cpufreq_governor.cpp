/*
 * The sampling framework of the load-based governors and the governor
 * tunables' attribute sets (shared with the scheduler's governor).
 */
#include "cpufreq_governor.h"
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched/cputime.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/tick.h>

namespace {

// Samples the load of a policy's CPUs and lets its governor react. cpufreq_dbs_governor_init ties
// a policy to its sampling state and to a set of tunables, and start then installs a scheduler
// hook on its CPUs. Once the sample delay has passed, the hook queues an irq_work, which queues a
// work item, which calls the governor's gov_dbs_timer under timer_mutex; the value that returns is
// the next delay. A governor's step gets its load from dbs_update, which compares idle-time
// counters with baselines kept per CPU. Stop must come before exit, because exit frees the state
// that all three stages use.
DEFINE_PER_CPU(struct cpu_dbs_info, cpu_dbs);
// Guards gov->gdbs_data, so that two policies being set up at once can't both find it empty and
// create a set each.
DEFINE_MUTEX(gov_dbs_data_mutex);

struct governor_attr *to_gov_attr(struct attribute *attr)
{
	return container_of(attr, struct governor_attr, attr);
}

struct gov_attr_set *to_gov_attr_set(struct kobject *kobj)
{
	return container_of(kobj, struct gov_attr_set, kobj);
}

// Takes no lock, unlike governor_store, and calls show unchecked, so an attribute served by these
// operations needs a show callback.
ssize_t governor_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct governor_attr *gattr = to_gov_attr(attr);

	return gattr->show(to_gov_attr_set(kobj), buf);
}

ssize_t governor_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct gov_attr_set *attr_set = to_gov_attr_set(kobj);
	struct governor_attr *gattr = to_gov_attr(attr);

	if (!gattr->store)
		return -EIO;
	// Held across the callback, so policy_list can't change while a store function walks it. A
	// store function must not call gov_attr_set_get or gov_attr_set_put, which take the same
	// mutex.
	MutexGuard guard(attr_set->update_lock);
	/* The last policy has left: nobody is there to take the value. */
	if (!attr_set->usage_count)
		return -EBUSY;
	return gattr->store(attr_set, buf, count);
}

} // namespace

const struct sysfs_ops governor_sysfs_ops = {
	.show = governor_show,
	.store = governor_store,
};
EXPORT_SYMBOL_GPL(governor_sysfs_ops);

// The set starts with its first user already counted and listed, so the caller must not also call
// gov_attr_set_get for that policy. Setting up the kobject is left to the caller.
extern "C" void gov_attr_set_init(struct gov_attr_set *attr_set, struct list_head *list_node)
{
	INIT_LIST_HEAD(&attr_set->policy_list);
	mutex_init(&attr_set->update_lock);
	attr_set->usage_count = 1;
	list_add(list_node, &attr_set->policy_list);
}
EXPORT_SYMBOL_GPL(gov_attr_set_init);

extern "C" void gov_attr_set_get(struct gov_attr_set *attr_set, struct list_head *list_node)
{
	MutexGuard guard(attr_set->update_lock);
	attr_set->usage_count++;
	list_add(list_node, &attr_set->policy_list);
}
EXPORT_SYMBOL_GPL(gov_attr_set_get);

// Returns the number of users left. At 0 the set may already be freed, so the caller must not
// touch it again.
extern "C" unsigned int gov_attr_set_put(struct gov_attr_set *attr_set, struct list_head *list_node)
{
	unsigned int count;

	{
		// The inner scope drops the lock before the mutex is destroyed and the set perhaps freed;
		// a guard for the whole function would unlock it too late.
		MutexGuard guard(attr_set->update_lock);
		list_del(list_node);
		count = (unsigned int)--attr_set->usage_count;
	}
	if (count)
		return count;
	/* The put may free the set through its type's release. */
	mutex_destroy(&attr_set->update_lock);
	kobject_put(&attr_set->kobj);
	return 0;
}
EXPORT_SYMBOL_GPL(gov_attr_set_put);

/* ---- idle time ---- */

namespace {

// Takes as idle whatever the accounted busy time leaves of the wall time: 1000 jiffies with 300
// busy give 700. I/O wait isn't in the sum and so counts as idle. Callers use the difference
// between two readings, not the value itself.
u64 get_cpu_idle_time_jiffy(unsigned int cpu, u64 *wall)
{
	const u64 cur_wall_time = get_jiffies_64();
	const u64 *st = kcpustat_cpu(cpu).cpustat;
	const u64 busy_time = st[CPUTIME_USER] + st[CPUTIME_SYSTEM] + st[CPUTIME_IRQ] + st[CPUTIME_SOFTIRQ] +
			      st[CPUTIME_STEAL] + st[CPUTIME_NICE];
	const u64 idle_time = cur_wall_time - busy_time;

	if (wall)
		*wall = jiffies_to_usecs((unsigned long)cur_wall_time);
	return jiffies_to_usecs((unsigned long)idle_time);
}

} // namespace

extern "C" u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy)
{
	// Only one call fills wall: this one if io_busy is set, otherwise the I/O wait call below.
	// With io_busy set, I/O wait is left out of the idle time and so looks busy to callers.
	u64 idle_time = get_cpu_idle_time_us((int)cpu, io_busy ? wall : nullptr);

	// This value means that the fine-grained counter is unavailable. The jiffy fallback doesn't
	// look at io_busy.
	if (idle_time == (u64)-1)
		return get_cpu_idle_time_jiffy(cpu, wall);
	if (!io_busy)
		idle_time += get_cpu_iowait_time_us((int)cpu, wall);
	return idle_time;
}
EXPORT_SYMBOL_GPL(get_cpu_idle_time);

/* ---- tunables ---- */

extern "C" ssize_t store_sampling_rate(struct gov_attr_set *attr_set, const char *buf, size_t count)
{
	struct dbs_data *dbs_data = to_dbs_data(attr_set);
	struct policy_dbs_info *policy_dbs;
	unsigned int rate;

	if (sscanf(buf, "%u", &rate) != 1)
		return -EINVAL;
	// A rate below the minimum is raised, not refused: with a minimum of 10000, writing 5000
	// stores 10000.
	dbs_data->sampling_rate = rate > dbs_data->min_sampling_rate ? rate : dbs_data->min_sampling_rate;
	/* The next hook call on every policy takes a sample with the new period. */
	list_for_each_entry(policy_dbs, &attr_set->policy_list, list) {
		// The rate is stored before this lock is taken. A governor step already running finishes
		// first and has its delay replaced by 0; a later one reads the new rate.
		MutexGuard guard(policy_dbs->timer_mutex);
		policy_dbs->sample_delay_ns = 0;
	}
	return (ssize_t)count;
}
EXPORT_SYMBOL_GPL(store_sampling_rate);

// Takes new baselines after io_is_busy or ignore_nice_load has changed. Otherwise the next
// dbs_update would subtract counters gathered under the old rule; if I/O wait no longer counts as
// idle, for instance, the difference could turn negative and read as full load. The caller holds
// the set's update_lock, as governor_store does.
extern "C" void gov_update_cpu_data(struct dbs_data *dbs_data)
{
	struct policy_dbs_info *policy_dbs;

	list_for_each_entry(policy_dbs, &dbs_data->attr_set.policy_list, list) {
		unsigned int j;
		for_each_cpu(j, policy_dbs->policy->cpus) {
			struct cpu_dbs_info *j_cdbs = &per_cpu(cpu_dbs, j);
			j_cdbs->prev_cpu_idle = get_cpu_idle_time(j, &j_cdbs->prev_update_time, (int)dbs_data->io_is_busy);
			if (dbs_data->ignore_nice_load)
				j_cdbs->prev_cpu_nice = kcpustat_cpu(j).cpustat[CPUTIME_NICE];
		}
	}
}
EXPORT_SYMBOL_GPL(gov_update_cpu_data);

/* ---- load ---- */

extern "C" unsigned int dbs_update(struct cpufreq_policy *policy)
{
	// The result is the highest load, 0 to 100, among the policy's CPUs. Each call moves the
	// baselines forward, so the next one measures only the time since this one.
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;
	const unsigned int ignore_nice = dbs_data->ignore_nice_load;
	unsigned int max_load = 0;
	unsigned int j;

	// rate_mult still has the value from the previous step, so this is the period just ended. A
	// rate of 10000 with a multiplier of 5 moves the long-idle limit below to 100000 microseconds.
	const unsigned int sampling_rate = dbs_data->sampling_rate * policy_dbs->rate_mult;
	const int io_busy = (int)dbs_data->io_is_busy;

	for_each_cpu(j, policy->cpus) {
		struct cpu_dbs_info *j_cdbs = &per_cpu(cpu_dbs, j);
		u64 update_time;
		unsigned int load;

		const u64 cur_idle_time = get_cpu_idle_time(j, &update_time, io_busy);
		const unsigned int time_elapsed = (unsigned int)(update_time - j_cdbs->prev_update_time);
		j_cdbs->prev_update_time = update_time;
		unsigned int idle_time = (unsigned int)(cur_idle_time - j_cdbs->prev_cpu_idle);
		j_cdbs->prev_cpu_idle = cur_idle_time;

		if (ignore_nice) {
			const u64 cur_nice = kcpustat_cpu(j).cpustat[CPUTIME_NICE];
			// Niced time is counted as idle, so niced tasks alone don't push the frequency up. The
			// counter is in jiffies and idle_time in microseconds.
			idle_time += jiffies_to_usecs((unsigned long)(cur_nice - j_cdbs->prev_cpu_nice));
			j_cdbs->prev_cpu_nice = cur_nice;
		}

		if (unlikely(!time_elapsed)) {
			/* Two samples at once: repeat the last verdict. */
			load = j_cdbs->prev_load;
		} else if (unlikely(time_elapsed > 2 * sampling_rate && j_cdbs->prev_load)) {
			/*
			 * Idle for a long time and busy just before it: the CPU is
			 * likely busy again, so report its load once more and then
			 * let the idle period count.
			 */
			load = j_cdbs->prev_load;
			// Repeats the old load just once. With prev_load 90, a rate of 10000 and 50000
			// microseconds elapsed, this sample reports 90; the next one finds 0 here and computes
			// a real load.
			j_cdbs->prev_load = 0;
		} else {
			// With 10000 elapsed and 2500 idle the load is 75. Idle can also exceed elapsed: 10010
			// of 10000 gives 0, while a counter that went back by 5 wraps to a huge value, is -5
			// as an int, and gives 100.
			if (time_elapsed >= idle_time)
				load = 100 * (time_elapsed - idle_time) / time_elapsed;
			else
				load = (int)idle_time < 0 ? 100 : 0;
			j_cdbs->prev_load = load;
		}
		if (load > max_load)
			max_load = load;
	}
	return max_load;
}
EXPORT_SYMBOL_GPL(dbs_update);

/* ---- sampling ---- */

namespace {

void dbs_work_handler(struct work_struct *work)
{
	struct policy_dbs_info *policy_dbs = container_of(work, struct policy_dbs_info, work);
	struct cpufreq_policy *policy = policy_dbs->policy;
	struct dbs_governor *gov = dbs_governor_of(policy);

	{
		MutexGuard guard(policy_dbs->timer_mutex);
		const unsigned int delay = gov->gov_dbs_timer(policy);
		// Widened before multiplying, as 5000000 microseconds are 5000000000 ns, more than 32 bits
		// hold.
		policy_dbs->sample_delay_ns = (s64)delay * NSEC_PER_USEC;
	}
	atomic_set(&policy_dbs->work_count, 0);
	/* The hook must see work_count cleared before it may queue again. */
	smp_wmb();
	policy_dbs->work_in_progress = false;
}

// The hook runs inside the scheduler, where waking a worker could need a lock that is already
// held. An irq_work runs later, in interrupt context, and can queue the work.
void dbs_irq_work(struct irq_work *irq_work)
{
	struct policy_dbs_info *policy_dbs = container_of(irq_work, struct policy_dbs_info, irq_work);

	queue_work_on(smp_processor_id(), system_wq, &policy_dbs->work);
}

void dbs_update_util_handler(struct update_util_data *data, u64 time, unsigned int flags)
{
	(void)flags;
	struct cpu_dbs_info *cdbs = container_of(data, struct cpu_dbs_info, update_util);
	struct policy_dbs_info *policy_dbs = cdbs->policy_dbs;

	if (policy_dbs->work_in_progress)
		return;
	// Pairs with the smp_wmb in dbs_work_handler: a CPU that sees work_in_progress false also sees
	// the new delay and the cleared work_count.
	smp_rmb();
	const u64 lst = READ_ONCE(policy_dbs->last_sample_time);
	// Compared as signed, since another CPU may have stored a slightly later time. A difference of
	// -5 is then too early even for a delay of 0, instead of wrapping to a huge one.
	if ((s64)(time - lst) < policy_dbs->sample_delay_ns)
		return;
	if (policy_dbs->is_shared) {
		/* One CPU of a shared policy takes the sample. */
		if (!atomic_add_unless(&policy_dbs->work_count, 1, 1))
			return;
		// Another CPU may have taken and finished a sample since lst was read. The count is given
		// back, or a second sample would follow almost at once.
		if (unlikely(lst != READ_ONCE(policy_dbs->last_sample_time))) {
			atomic_set(&policy_dbs->work_count, 0);
			return;
		}
	}
	policy_dbs->last_sample_time = time;
	// Set before queueing. Set afterwards, it could overwrite the handler's clear and stop
	// sampling for good.
	policy_dbs->work_in_progress = true;
	irq_work_queue(&policy_dbs->irq_work);
}

void gov_set_update_util(struct policy_dbs_info *policy_dbs, unsigned int delay_us)
{
	struct cpufreq_policy *policy = policy_dbs->policy;
	unsigned int cpu;

	// The delay counts from time 0, not from now, so the first hook call samples at once if the
	// clock is already past it. Both fields must be set before a hook is added.
	policy_dbs->last_sample_time = 0;
	policy_dbs->sample_delay_ns = (s64)delay_us * NSEC_PER_USEC;
	for_each_cpu(cpu, policy->cpus) {
		struct cpu_dbs_info *cdbs = &per_cpu(cpu_dbs, cpu);
		cpufreq_add_update_util_hook((int)cpu, &cdbs->update_util, dbs_update_util_handler);
	}
}

void gov_clear_update_util(struct cpufreq_policy *policy)
{
	unsigned int i;

	for_each_cpu(i, policy->cpus)
		cpufreq_remove_update_util_hook((int)i);
	// Waits for hook calls still running on other CPUs, so that none queues an irq_work after this
	// returns.
	synchronize_sched();
}

struct policy_dbs_info *alloc_policy_dbs_info(struct cpufreq_policy *policy, struct dbs_governor *gov)
{
	struct policy_dbs_info *policy_dbs = gov->alloc();
	unsigned int j;

	if (!policy_dbs)
		return nullptr;
	policy_dbs->policy = policy;
	mutex_init(&policy_dbs->timer_mutex);
	atomic_set(&policy_dbs->work_count, 0);
	init_irq_work(&policy_dbs->irq_work, dbs_irq_work);
	INIT_WORK(&policy_dbs->work, dbs_work_handler);
	// Covers related_cpus, not just cpus, so a CPU of this policy that comes online later already
	// has its pointer.
	for_each_cpu(j, policy->related_cpus)
		per_cpu(cpu_dbs, j).policy_dbs = policy_dbs;
	return policy_dbs;
}

void free_policy_dbs_info(struct policy_dbs_info *policy_dbs, struct dbs_governor *gov)
{
	unsigned int j;

	mutex_destroy(&policy_dbs->timer_mutex);
	for_each_cpu(j, policy_dbs->policy->related_cpus) {
		struct cpu_dbs_info *j_cdbs = &per_cpu(cpu_dbs, j);
		j_cdbs->policy_dbs = nullptr;
		j_cdbs->update_util.func = nullptr;
	}
	gov->free(policy_dbs);
}

} // namespace

extern "C" int cpufreq_dbs_governor_init(struct cpufreq_policy *policy)
{
	struct dbs_governor *gov = dbs_governor_of(policy);
	struct dbs_data *dbs_data;
	struct policy_dbs_info *policy_dbs;
	unsigned int latency;
	int ret = 0;

	// Checked before allocating, because alloc_policy_dbs_info would point the CPUs at the new
	// state.
	if (policy->governor_data)
		return -EBUSY;
	policy_dbs = alloc_policy_dbs_info(policy, gov);
	if (!policy_dbs)
		return -ENOMEM;

	MutexGuard guard(gov_dbs_data_mutex);
	dbs_data = gov->gdbs_data;
	if (dbs_data) {
		// gdbs_data is filled only when tunables are shared, so finding it set together with
		// per-policy tunables is a contradiction.
		if (WARN_ON(have_governor_per_policy())) {
			ret = -EINVAL;
			goto free_policy_dbs_info;
		}
		policy_dbs->dbs_data = dbs_data;
		policy->governor_data = policy_dbs;
		gov_attr_set_get(&dbs_data->attr_set, &policy_dbs->list);
		return 0;
	}

	dbs_data = static_cast<struct dbs_data *>(kzalloc(sizeof(*dbs_data), GFP_KERNEL));
	if (!dbs_data) {
		ret = -ENOMEM;
		goto free_policy_dbs_info;
	}
	gov_attr_set_init(&dbs_data->attr_set, &policy_dbs->list);
	ret = gov->init(dbs_data);
	if (ret)
		goto free_dbs_data;

	// From nanoseconds to microseconds, and at least 1 so that the floors below aren't 0. For
	// 50000 ns and a minimum of 10000 from gov->init, latency is 50, the minimum stays at 10000
	// and the rate becomes 50000.
	latency = policy->cpuinfo.transition_latency / 1000;
	if (latency == 0)
		latency = 1;
	dbs_data->min_sampling_rate = max(dbs_data->min_sampling_rate, 20U * latency);
	dbs_data->sampling_rate = max(dbs_data->min_sampling_rate, 1000U * latency);

	if (!have_governor_per_policy())
		gov->gdbs_data = dbs_data;
	policy_dbs->dbs_data = dbs_data;
	policy->governor_data = policy_dbs;

	// Comes after the rest of the setup, as user space can write the tunables once the directory
	// exists.
	ret = kobject_init_and_add(&dbs_data->attr_set.kobj, &gov->kobj_type, get_governor_parent_kobj(policy), "%s",
				   gov->gov.name);
	if (!ret)
		return 0;

	pr_err("cpufreq_governor: initialization failed (dbs_data kobject init error %d)\n", ret);
	policy->governor_data = nullptr;
	if (!have_governor_per_policy())
		gov->gdbs_data = nullptr;
	/* The type's release runs the governor's exit and frees the tunables. */
	kobject_put(&dbs_data->attr_set.kobj);
	free_policy_dbs_info(policy_dbs, gov);
	return ret;
free_dbs_data:
	// A plain kfree, since the kobject isn't initialized yet and kobject_put can't be used.
	kfree(dbs_data);
free_policy_dbs_info:
	free_policy_dbs_info(policy_dbs, gov);
	return ret;
}
EXPORT_SYMBOL_GPL(cpufreq_dbs_governor_init);

extern "C" void cpufreq_dbs_governor_exit(struct cpufreq_policy *policy)
{
	struct dbs_governor *gov = dbs_governor_of(policy);
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;

	MutexGuard guard(gov_dbs_data_mutex);
	const unsigned int count = gov_attr_set_put(&dbs_data->attr_set, &policy_dbs->list);
	policy->governor_data = nullptr;
	/* The last put freed the tunables through the type's release, or a holder of the directory will. */
	if (!count && !have_governor_per_policy())
		gov->gdbs_data = nullptr;
	// Must follow the put, which takes policy_dbs->list off the set's list before its memory goes.
	free_policy_dbs_info(policy_dbs, gov);
}
EXPORT_SYMBOL_GPL(cpufreq_dbs_governor_exit);

extern "C" void cpufreq_dbs_data_release(struct kobject *kobj)
{
	// Finds the governor through the embedded kobj_type, as the last policy may be gone by the
	// time this runs.
	struct dbs_governor *gov = container_of(kobj->ktype, struct dbs_governor, kobj_type);
	struct dbs_data *dbs_data = to_dbs_data(container_of(kobj, struct gov_attr_set, kobj));

	gov->exit(dbs_data);
	kfree(dbs_data);
}
EXPORT_SYMBOL_GPL(cpufreq_dbs_data_release);

extern "C" int cpufreq_dbs_governor_start(struct cpufreq_policy *policy)
{
	struct dbs_governor *gov = dbs_governor_of(policy);
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;
	unsigned int j;

	if (!policy->cur)
		return -EINVAL;
	policy_dbs->is_shared = policy_is_shared(policy);
	policy_dbs->rate_mult = 1;
	const unsigned int sampling_rate = dbs_data->sampling_rate;
	const unsigned int ignore_nice = dbs_data->ignore_nice_load;
	const int io_busy = (int)dbs_data->io_is_busy;

	for_each_cpu(j, policy->cpus) {
		struct cpu_dbs_info *j_cdbs = &per_cpu(cpu_dbs, j);
		j_cdbs->prev_cpu_idle = get_cpu_idle_time(j, &j_cdbs->prev_update_time, io_busy);
		/* The first sample then computes a real load. */
		j_cdbs->prev_load = 0;
		if (ignore_nice)
			j_cdbs->prev_cpu_nice = kcpustat_cpu(j).cpustat[CPUTIME_NICE];
	}
	gov->start(policy);
	// Comes last because sampling can begin at once; the baselines and the governor's own state
	// must be ready.
	gov_set_update_util(policy_dbs, sampling_rate);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_dbs_governor_start);

extern "C" void cpufreq_dbs_governor_stop(struct cpufreq_policy *policy)
{
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);

	// Stops the stages in the order a sample passes through them. If the work were cancelled
	// first, a late irq_work could queue it again.
	gov_clear_update_util(policy_dbs->policy);
	irq_work_sync(&policy_dbs->irq_work);
	cancel_work_sync(&policy_dbs->work);
	// A cancelled work item never clears these two, and left set they would block sampling after
	// the next start.
	atomic_set(&policy_dbs->work_count, 0);
	policy_dbs->work_in_progress = false;
}
EXPORT_SYMBOL_GPL(cpufreq_dbs_governor_stop);

extern "C" void cpufreq_dbs_governor_limits(struct cpufreq_policy *policy)
{
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);

	// Keeps the governor's step from choosing a frequency while the limits are being applied. The
	// zero delay below then makes the next hook call sample again.
	MutexGuard guard(policy_dbs->timer_mutex);
	if (policy->max < policy->cur)
		__cpufreq_driver_target(policy, policy->max, CPUFREQ_REL_HIGH);
	else if (policy->min > policy->cur)
		__cpufreq_driver_target(policy, policy->min, CPUFREQ_REL_LOW);
	policy_dbs->sample_delay_ns = 0;
}
EXPORT_SYMBOL_GPL(cpufreq_dbs_governor_limits);
