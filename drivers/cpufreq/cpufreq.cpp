/*
 * The CPU frequency core: the one scaling driver, the governor list, one
 * policy per group of processors sharing a frequency control (kept while
 * its processors are offline, so bringing them back is cheap), the policy
 * and transition notifiers, frequency requests and transitions, system
 * sleep and the boost switch.
 */
#include "cpufreq_internal.h"
#include <varno/bug.h>
#include <varno/clk.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpuhotplug.h>
#include <varno/device/bus.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/rwlock.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_events_power.h>

DEFINE_TRACE(cpu_frequency);
EXPORT_SYMBOL_GPL(__tracepoint_cpu_frequency);

struct cpufreq_driver *cpufreq_driver;
DEFINE_RWLOCK(cpufreq_driver_lock);
DEFINE_PER_CPU(struct cpufreq_policy *, cpufreq_cpu_data);
LIST_HEAD(cpufreq_policy_list);
LIST_HEAD(cpufreq_governor_list);
DEFINE_MUTEX(cpufreq_governor_mutex);
bool cpufreq_suspended;
struct kobject *cpufreq_global_kobject;

namespace {

BLOCKING_NOTIFIER_HEAD(cpufreq_policy_notifier_list);
constinit struct srcu_notifier_head cpufreq_transition_notifier_list;
constinit bool init_cpufreq_transition_notifier_list_called;
constinit int off;
constinit int cpufreq_fast_switch_count;
DEFINE_MUTEX(cpufreq_fast_switch_lock);
constinit int hp_online;

bool has_target()
{
	return cpufreq_driver->target_index || cpufreq_driver->target;
}

bool policy_is_inactive(struct cpufreq_policy *policy)
{
	return cpumask_empty(policy->cpus);
}

int cpufreq_disabled()
{
	return off;
}

} // namespace

/* ---- policy access ---- */

extern "C" struct cpufreq_policy *cpufreq_cpu_get_raw(unsigned int cpu)
{
	struct cpufreq_policy *policy = per_cpu(cpufreq_cpu_data, cpu);

	return policy && cpumask_test_cpu((int)cpu, policy->cpus) ? policy : nullptr;
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_get_raw);

extern "C" struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu)
{
	struct cpufreq_policy *policy = nullptr;
	unsigned long flags;

	if (WARN_ON(cpu >= nr_cpu_ids))
		return nullptr;
	read_lock_irqsave(&cpufreq_driver_lock, flags);
	if (cpufreq_driver) {
		policy = cpufreq_cpu_get_raw(cpu);
		if (policy)
			kobject_get(&policy->kobj);
	}
	read_unlock_irqrestore(&cpufreq_driver_lock, flags);
	return policy;
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_get);

extern "C" void cpufreq_cpu_put(struct cpufreq_policy *policy)
{
	kobject_put(&policy->kobj);
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_put);

extern "C" int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu)
{
	if (!policy)
		return -EINVAL;
	struct cpufreq_policy *cpu_policy = cpufreq_cpu_get(cpu);
	if (!cpu_policy)
		return -EINVAL;
	memcpy(policy, cpu_policy, sizeof(*policy));
	cpufreq_cpu_put(cpu_policy);
	return 0;
}
EXPORT_SYMBOL(cpufreq_get_policy);

extern "C" const char *cpufreq_get_current_driver(void)
{
	return cpufreq_driver ? cpufreq_driver->name : nullptr;
}
EXPORT_SYMBOL_GPL(cpufreq_get_current_driver);

extern "C" void *cpufreq_get_driver_data(void)
{
	return cpufreq_driver ? cpufreq_driver->driver_data : nullptr;
}
EXPORT_SYMBOL_GPL(cpufreq_get_driver_data);

extern "C" bool cpufreq_boost_enabled(void)
{
	return cpufreq_driver && cpufreq_driver->boost_enabled;
}
EXPORT_SYMBOL_GPL(cpufreq_boost_enabled);

extern "C" bool have_governor_per_policy(void)
{
	return cpufreq_driver && (cpufreq_driver->flags & CPUFREQ_FLAG_GOVERNOR_PER_POLICY);
}
EXPORT_SYMBOL_GPL(have_governor_per_policy);

extern "C" struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy)
{
	return have_governor_per_policy() ? &policy->kobj : cpufreq_global_kobject;
}
EXPORT_SYMBOL_GPL(get_governor_parent_kobj);

extern "C" void disable_cpufreq(void)
{
	off = 1;
}

bool cpufreq_is_off()
{
	return cpufreq_disabled();
}

/* ---- transitions ---- */

namespace {

void cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, unsigned int state)
{
	BUG_ON(irqs_disabled());
	if (cpufreq_disabled())
		return;
	freqs->flags = cpufreq_driver->flags;
	pr_debug("cpufreq: notification %u of frequency transition to %u kHz\n", state, freqs->new_);
	unsigned int cpu;
	for_each_cpu(cpu, policy->cpus) {
		freqs->cpu = cpu;
		if (state == CPUFREQ_TRANSITION_PRE) {
			if (!(cpufreq_driver->flags & CPUFREQ_FLAG_CONST_TIMING) && cpu == policy->cpu &&
			    policy->cur && policy->cur != freqs->old) {
				pr_debug("cpufreq: Warning: CPU frequency is %u, cpufreq assumed %u kHz\n", freqs->old,
					 policy->cur);
				freqs->old = policy->cur;
			}
			srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_TRANSITION_PRE, freqs);
		} else {
			pr_debug("cpufreq: FREQ: %lu - CPU: %lu\n", (unsigned long)freqs->new_, (unsigned long)cpu);
			trace_cpu_frequency(freqs->new_, cpu);
			cpufreq_stats_record_transition(policy, freqs->new_);
			srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_TRANSITION_POST, freqs);
			if (cpu == policy->cpu)
				policy->cur = freqs->new_;
		}
	}
}

void cpufreq_out_of_sync(struct cpufreq_policy *policy, unsigned int freq)
{
	struct cpufreq_freqs freqs = {};

	pr_debug("cpufreq: Warning: CPU frequency out of sync: cpufreq and timing core thinks of %u, is %u kHz\n",
		 policy->cur, freq);
	freqs.old = policy->cur;
	freqs.new_ = freq;
	cpufreq_freq_transition_begin(policy, &freqs);
	cpufreq_freq_transition_end(policy, &freqs, 0);
}

} // namespace

extern "C" void cpufreq_freq_transition_begin(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs)
{
	/* A second transition from the task running the first would wait for itself. */
	WARN_ON(!(cpufreq_driver->flags & CPUFREQ_FLAG_ASYNC_NOTIFY) && current == policy->transition_task);
	for (;;) {
		wait_event(policy->transition_wait, !READ_ONCE(policy->transition_ongoing));
		SpinLock guard(policy->transition_lock);
		if (!policy->transition_ongoing) {
			policy->transition_ongoing = true;
			policy->transition_task = current;
			break;
		}
	}
	cpufreq_notify_transition(policy, freqs, CPUFREQ_TRANSITION_PRE);
}
EXPORT_SYMBOL_GPL(cpufreq_freq_transition_begin);

extern "C" void cpufreq_freq_transition_end(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
					    int transition_failed)
{
	if (WARN_ON(!policy->transition_ongoing))
		return;
	cpufreq_notify_transition(policy, freqs, CPUFREQ_TRANSITION_POST);
	if (transition_failed) {
		/* Listeners see the frequency go back. */
		const unsigned int tmp = freqs->old;
		freqs->old = freqs->new_;
		freqs->new_ = tmp;
		cpufreq_notify_transition(policy, freqs, CPUFREQ_TRANSITION_PRE);
		cpufreq_notify_transition(policy, freqs, CPUFREQ_TRANSITION_POST);
	}
	{
		SpinLock guard(policy->transition_lock);
		policy->transition_ongoing = false;
		policy->transition_task = nullptr;
	}
	wake_up(&policy->transition_wait);
}
EXPORT_SYMBOL_GPL(cpufreq_freq_transition_end);

unsigned int cpufreq_update_current_freq(struct cpufreq_policy *policy)
{
	const unsigned int new_freq = cpufreq_driver->get(policy->cpu);

	if (!new_freq)
		return 0;
	if (!policy->cur) {
		pr_debug("cpufreq: cpufreq: Driver did not initialize current freq\n");
		policy->cur = new_freq;
	} else if (policy->cur != new_freq && has_target()) {
		cpufreq_out_of_sync(policy, new_freq);
	}
	return new_freq;
}

extern "C" unsigned int cpufreq_driver_fast_switch(struct cpufreq_policy *policy, unsigned int target_freq)
{
	target_freq = clamp_t(unsigned int, target_freq, policy->min, policy->max);
	return cpufreq_driver->fast_switch(policy, target_freq);
}
EXPORT_SYMBOL_GPL(cpufreq_driver_fast_switch);

extern "C" unsigned int cpufreq_driver_resolve_freq(struct cpufreq_policy *policy, unsigned int target_freq)
{
	target_freq = clamp_t(unsigned int, target_freq, policy->min, policy->max);
	policy->cached_target_freq = target_freq;
	if (cpufreq_driver->target_index) {
		const int idx = cpufreq_frequency_table_target(policy, target_freq, CPUFREQ_REL_LOW);
		policy->cached_resolved_idx = idx;
		return policy->freq_table[idx].frequency;
	}
	if (cpufreq_driver->resolve_freq)
		return cpufreq_driver->resolve_freq(policy, target_freq);
	return target_freq;
}
EXPORT_SYMBOL_GPL(cpufreq_driver_resolve_freq);

namespace {

int __target_intermediate(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, unsigned int index)
{
	freqs->new_ = cpufreq_driver->get_intermediate(policy, index);
	if (!freqs->new_)
		return 0;
	pr_debug("cpufreq: %s: cpu: %d, switching to intermediate freq: oldfreq: %u, intermediate freq: %u\n",
		 __func__, policy->cpu, freqs->old, freqs->new_);
	cpufreq_freq_transition_begin(policy, freqs);
	const int ret = cpufreq_driver->target_intermediate(policy, index);
	cpufreq_freq_transition_end(policy, freqs, ret);
	if (ret)
		pr_err("cpufreq: %s: Failed to change to intermediate frequency: %d\n", __func__, ret);
	return ret;
}

int __target_index(struct cpufreq_policy *policy, unsigned int index)
{
	struct cpufreq_freqs freqs = { .cpu = 0, .old = policy->cur, .new_ = 0, .flags = 0 };
	unsigned int intermediate_freq = 0;
	const unsigned int newfreq = policy->freq_table[index].frequency;
	const bool notify = !(cpufreq_driver->flags & CPUFREQ_FLAG_ASYNC_NOTIFY);
	int retval = -EINVAL;

	if (newfreq == policy->cur)
		return 0;
	if (notify) {
		if (cpufreq_driver->get_intermediate) {
			retval = __target_intermediate(policy, &freqs, index);
			if (retval)
				return retval;
			intermediate_freq = freqs.new_;
			if (intermediate_freq)
				freqs.old = freqs.new_;
		}
		freqs.new_ = newfreq;
		pr_debug("cpufreq: %s: cpu: %d, oldfreq: %u, new freq: %u\n", __func__, policy->cpu, freqs.old,
			 freqs.new_);
		cpufreq_freq_transition_begin(policy, &freqs);
	}
	retval = cpufreq_driver->target_index(policy, index);
	if (retval)
		pr_err("cpufreq: %s: Failed to change cpu frequency: %d\n", __func__, retval);
	if (notify) {
		cpufreq_freq_transition_end(policy, &freqs, retval);
		/* Failed after the intermediate step: announce the way back to where we started. */
		if (unlikely(retval && intermediate_freq)) {
			freqs.old = intermediate_freq;
			freqs.new_ = policy->restore_freq;
			cpufreq_freq_transition_begin(policy, &freqs);
			cpufreq_freq_transition_end(policy, &freqs, 0);
		}
	}
	return retval;
}

} // namespace

extern "C" int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
				       unsigned int relation)
{
	const unsigned int old_target_freq = target_freq;

	if (cpufreq_disabled())
		return -ENODEV;
	target_freq = clamp_t(unsigned int, target_freq, policy->min, policy->max);
	pr_debug("cpufreq: target for CPU %u: %u kHz, relation %u, requested %u kHz\n", policy->cpu, target_freq,
		 relation, old_target_freq);
	if (target_freq == policy->cur)
		return 0;
	policy->restore_freq = policy->cur;
	if (cpufreq_driver->target)
		return cpufreq_driver->target(policy, target_freq, relation);
	if (!cpufreq_driver->target_index)
		return -EINVAL;
	if (relation > CPUFREQ_REL_CLOSEST) {
		pr_err("cpufreq: %s: Invalid relation: %d\n", __func__, (int)relation);
		return -EINVAL;
	}
	const int index = cpufreq_frequency_table_target(policy, target_freq, relation);
	return __target_index(policy, (unsigned int)index);
}
EXPORT_SYMBOL_GPL(__cpufreq_driver_target);

extern "C" int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
				     unsigned int relation)
{
	RwSemWriteGuard guard(policy->rwsem);
	return __cpufreq_driver_target(policy, target_freq, relation);
}
EXPORT_SYMBOL_GPL(cpufreq_driver_target);

/* ---- governors ---- */

namespace {

struct cpufreq_governor *find_governor(const char *str_governor)
{
	struct cpufreq_governor *t;

	list_for_each_entry(t, &cpufreq_governor_list, governor_list)
		if (!strncasecmp(str_governor, t->name, CPUFREQ_NAME_LEN))
			return t;
	return nullptr;
}

int cpufreq_init_governor(struct cpufreq_policy *policy)
{
	if (cpufreq_suspended)
		return 0;
	if (!policy->governor)
		return -EINVAL;
	if (policy->governor->max_transition_latency &&
	    policy->cpuinfo.transition_latency > policy->governor->max_transition_latency) {
		struct cpufreq_governor *gov = cpufreq_fallback_governor();
		if (gov) {
			pr_warn("cpufreq: %s governor failed, too long transition latency of HW, fallback to %s governor\n",
				policy->governor->name, gov->name);
			policy->governor = gov;
		} else {
			return -EINVAL;
		}
	}
	if (!try_module_get(policy->governor->owner))
		return -EINVAL;
	pr_debug("cpufreq: %s: for CPU %u\n", __func__, policy->cpu);
	if (policy->governor->init) {
		const int ret = policy->governor->init(policy);
		if (ret) {
			module_put(policy->governor->owner);
			return ret;
		}
	}
	return 0;
}

void cpufreq_exit_governor(struct cpufreq_policy *policy)
{
	if (cpufreq_suspended || !policy->governor)
		return;
	pr_debug("cpufreq: %s: for CPU %u\n", __func__, policy->cpu);
	if (policy->governor->exit)
		policy->governor->exit(policy);
	module_put(policy->governor->owner);
}

void cpufreq_governor_limits(struct cpufreq_policy *policy)
{
	if (cpufreq_suspended || !policy->governor)
		return;
	pr_debug("cpufreq: %s: for CPU %u\n", __func__, policy->cpu);
	if (policy->governor->limits)
		policy->governor->limits(policy);
}

int cpufreq_parse_governor(const char *str_governor, unsigned int *policy, struct cpufreq_governor **governor)
{
	if (cpufreq_driver->setpolicy) {
		if (!strncasecmp(str_governor, "performance", CPUFREQ_NAME_LEN)) {
			*policy = CPUFREQ_MODE_PERFORMANCE;
			return 0;
		}
		if (!strncasecmp(str_governor, "powersave", CPUFREQ_NAME_LEN)) {
			*policy = CPUFREQ_MODE_POWERSAVE;
			return 0;
		}
		return -EINVAL;
	}
	MutexGuard guard(cpufreq_governor_mutex);
	struct cpufreq_governor *t = find_governor(str_governor);
	if (!t) {
		mutex_unlock(&cpufreq_governor_mutex);
		const int ret = request_module("cpufreq_%s", str_governor);
		mutex_lock(&cpufreq_governor_mutex);
		if (ret == 0)
			t = find_governor(str_governor);
	}
	if (!t)
		return -EINVAL;
	*governor = t;
	return 0;
}

} // namespace

int cpufreq_start_governor(struct cpufreq_policy *policy)
{
	if (cpufreq_suspended)
		return 0;
	if (!policy->governor)
		return -EINVAL;
	pr_debug("cpufreq: %s: for CPU %u\n", __func__, policy->cpu);
	if (cpufreq_driver->get && !cpufreq_driver->setpolicy)
		cpufreq_update_current_freq(policy);
	if (policy->governor->start) {
		const int ret = policy->governor->start(policy);
		if (ret)
			return ret;
	}
	if (policy->governor->limits)
		policy->governor->limits(policy);
	return 0;
}

void cpufreq_stop_governor(struct cpufreq_policy *policy)
{
	if (cpufreq_suspended || !policy->governor)
		return;
	pr_debug("cpufreq: %s: for CPU %u\n", __func__, policy->cpu);
	if (policy->governor->stop)
		policy->governor->stop(policy);
}

int cpufreq_parse_governor_name(const char *name, unsigned int *mode, struct cpufreq_governor **governor)
{
	return cpufreq_parse_governor(name, mode, governor);
}

extern "C" int cpufreq_register_governor(struct cpufreq_governor *governor)
{
	if (!governor)
		return -EINVAL;
	if (cpufreq_disabled())
		return -ENODEV;
	MutexGuard guard(cpufreq_governor_mutex);
	if (find_governor(governor->name))
		return -EBUSY;
	list_add(&governor->governor_list, &cpufreq_governor_list);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_register_governor);

extern "C" void cpufreq_unregister_governor(struct cpufreq_governor *governor)
{
	struct cpufreq_policy *policy;
	unsigned long flags;

	if (!governor || cpufreq_disabled())
		return;
	/* An inactive policy must not come back with a governor that is gone. */
	read_lock_irqsave(&cpufreq_driver_lock, flags);
	list_for_each_entry(policy, &cpufreq_policy_list, policy_list) {
		if (!policy_is_inactive(policy))
			continue;
		if (!strcmp(policy->last_governor, governor->name)) {
			policy->governor = nullptr;
			strcpy(policy->last_governor, "\0");
		}
	}
	read_unlock_irqrestore(&cpufreq_driver_lock, flags);
	MutexGuard guard(cpufreq_governor_mutex);
	list_del(&governor->governor_list);
}
EXPORT_SYMBOL_GPL(cpufreq_unregister_governor);

/* ---- applying a policy ---- */

extern "C" int cpufreq_set_policy(struct cpufreq_policy *policy, struct cpufreq_policy *new_policy)
{
	struct cpufreq_governor *old_gov;
	int ret;

	pr_debug("cpufreq: setting new policy for CPU %u: %u - %u kHz\n", new_policy->cpu, new_policy->min,
		 new_policy->max);
	memcpy(&new_policy->cpuinfo, &policy->cpuinfo, sizeof(policy->cpuinfo));
	if (new_policy->min > new_policy->max)
		return -EINVAL;
	ret = cpufreq_driver->verify(new_policy);
	if (ret)
		return ret;
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_EV_ADJUST, new_policy);
	ret = cpufreq_driver->verify(new_policy);
	if (ret)
		return ret;
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_EV_LIMITS_SET, new_policy);

	policy->min = new_policy->min;
	policy->max = new_policy->max;
	policy->cached_target_freq = UINT_MAX;
	pr_debug("cpufreq: new min and max freqs are %u - %u kHz\n", policy->min, policy->max);

	if (cpufreq_driver->setpolicy) {
		policy->policy = new_policy->policy;
		pr_debug("cpufreq: setting range\n");
		return cpufreq_driver->setpolicy(new_policy);
	}
	if (new_policy->governor == policy->governor) {
		pr_debug("cpufreq: cpufreq: governor limits update\n");
		cpufreq_governor_limits(policy);
		return 0;
	}
	pr_debug("cpufreq: governor switch\n");
	old_gov = policy->governor;
	if (old_gov) {
		cpufreq_stop_governor(policy);
		cpufreq_exit_governor(policy);
	}
	policy->governor = new_policy->governor;
	ret = cpufreq_init_governor(policy);
	if (!ret) {
		ret = cpufreq_start_governor(policy);
		if (!ret) {
			pr_debug("cpufreq: cpufreq: governor change\n");
			return 0;
		}
		cpufreq_exit_governor(policy);
	}
	pr_debug("cpufreq: starting governor %s failed\n", policy->governor->name);
	/*
	 * The failed governor has been exited (or never initialised): it must
	 * not stay installed, or a later stop, limits or exit would run it on
	 * data it no longer has and drop its module reference a second time.
	 */
	policy->governor = nullptr;
	if (old_gov) {
		policy->governor = old_gov;
		if (cpufreq_init_governor(policy))
			policy->governor = nullptr;
		else
			cpufreq_start_governor(policy);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(cpufreq_set_policy);

namespace {

int cpufreq_init_policy(struct cpufreq_policy *policy)
{
	struct cpufreq_governor *gov = nullptr;
	struct cpufreq_policy new_policy;

	memcpy(&new_policy, policy, sizeof(*policy));
	{
		MutexGuard guard(cpufreq_governor_mutex);
		gov = find_governor(policy->last_governor);
	}
	if (gov)
		pr_debug("cpufreq: Restoring governor %s for cpu %d\n", gov->name, policy->cpu);
	else
		gov = cpufreq_default_governor();
	new_policy.governor = gov;
	if (cpufreq_driver->setpolicy) {
		if (policy->last_policy)
			new_policy.policy = policy->last_policy;
		else if (gov)
			cpufreq_parse_governor(gov->name, &new_policy.policy, nullptr);
	}
	return cpufreq_set_policy(policy, &new_policy);
}

void handle_update(struct work_struct *work)
{
	struct cpufreq_policy *policy = container_of(work, struct cpufreq_policy, update);

	pr_debug("cpufreq: handle_update for cpu %u called\n", policy->cpu);
	cpufreq_update_policy(policy->cpu);
}

void cpufreq_sysfs_release(struct kobject *kobj)
{
	struct cpufreq_policy *policy = container_of(kobj, struct cpufreq_policy, kobj);

	pr_debug("cpufreq: last reference is dropped\n");
	complete(&policy->kobj_unregister);
}

const struct kobj_type ktype_cpufreq = {
	.release = cpufreq_sysfs_release,
	.sysfs_ops = &cpufreq_sysfs_ops,
	.default_attrs = cpufreq_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

void add_cpu_dev_symlink(struct cpufreq_policy *policy, unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (!dev || cpumask_test_cpu((int)cpu, policy->real_cpus))
		return;
	pr_debug("%s: Adding symlink\n", __func__);
	cpumask_set_cpu(cpu, policy->real_cpus);
	if (sysfs_create_link(&dev->kobj, &policy->kobj, "cpufreq"))
		dev_err(dev, "cpufreq symlink creation failed\n");
}

void remove_cpu_dev_symlink(struct cpufreq_policy *policy, struct device *dev)
{
	(void)policy;
	pr_debug("%s: Removing symlink\n", __func__);
	sysfs_remove_link(&dev->kobj, "cpufreq");
}

/* Every "cpufreq" link to the policy, before the policy goes. */
void remove_policy_symlinks(struct cpufreq_policy *policy)
{
	unsigned int j;

	for_each_cpu(j, policy->real_cpus) {
		struct device *dev = get_cpu_device(j);
		if (dev)
			remove_cpu_dev_symlink(policy, dev);
	}
}

struct cpufreq_policy *cpufreq_policy_alloc(unsigned int cpu)
{
	auto *policy = static_cast<struct cpufreq_policy *>(kzalloc(sizeof(struct cpufreq_policy), GFP_KERNEL));
	if (!policy)
		return nullptr;
	init_completion(&policy->kobj_unregister);
	const int ret = kobject_init_and_add(&policy->kobj, &ktype_cpufreq, cpufreq_global_kobject, "policy%u", cpu);
	if (ret) {
		pr_err("cpufreq: %s: failed to init policy->kobj: %d\n", __func__, ret);
		kobject_put(&policy->kobj);
		wait_for_completion(&policy->kobj_unregister);
		kfree(policy);
		return nullptr;
	}
	INIT_LIST_HEAD(&policy->policy_list);
	init_rwsem(&policy->rwsem);
	spin_lock_init(&policy->transition_lock);
	init_waitqueue_head(&policy->transition_wait);
	INIT_WORK(&policy->update, handle_update);
	policy->cpu = cpu;
	return policy;
}

void cpufreq_policy_put_kobj(struct cpufreq_policy *policy)
{
	pr_debug("cpufreq: waiting for dropping of refcount\n");
	kobject_del(&policy->kobj);
	kobject_put(&policy->kobj);
	wait_for_completion(&policy->kobj_unregister);
	pr_debug("cpufreq: wait complete\n");
}

void cpufreq_policy_free(struct cpufreq_policy *policy, bool notify)
{
	unsigned long flags;
	unsigned int cpu;

	write_lock_irqsave(&cpufreq_driver_lock, flags);
	list_del(&policy->policy_list);
	for_each_cpu(cpu, policy->related_cpus)
		per_cpu(cpufreq_cpu_data, cpu) = nullptr;
	write_unlock_irqrestore(&cpufreq_driver_lock, flags);
	if (notify)
		blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_EV_REMOVED, policy);
	/* A reader of a statistics file may wait for the semaphore: its files go first. */
	cpufreq_stats_remove_files(policy);
	{
		RwSemWriteGuard guard(policy->rwsem);
		cpufreq_stats_free_table(policy);
	}
	cancel_work_sync(&policy->update);
	cpufreq_policy_put_kobj(policy);
	kfree(policy);
}

int cpufreq_add_dev_interface(struct cpufreq_policy *policy)
{
	struct freq_attr **drv_attr = cpufreq_driver->attr;
	int ret;

	while (drv_attr && *drv_attr) {
		ret = sysfs_create_file(&policy->kobj, &(*drv_attr)->attr);
		if (ret)
			return ret;
		drv_attr++;
	}
	if (cpufreq_driver->get) {
		ret = sysfs_create_file(&policy->kobj, &cpuinfo_cur_freq.attr);
		if (ret)
			return ret;
	}
	ret = sysfs_create_file(&policy->kobj, &scaling_cur_freq.attr);
	if (ret)
		return ret;
	if (cpufreq_driver->bios_limit) {
		ret = sysfs_create_file(&policy->kobj, &bios_limit.attr);
		if (ret)
			return ret;
	}
	return 0;
}

int cpufreq_add_policy_cpu(struct cpufreq_policy *policy, unsigned int cpu)
{
	int ret = 0;

	if (cpumask_test_cpu((int)cpu, policy->cpus))
		return 0;
	RwSemWriteGuard guard(policy->rwsem);
	if (has_target())
		cpufreq_stop_governor(policy);
	cpumask_set_cpu(cpu, policy->cpus);
	if (has_target()) {
		ret = cpufreq_start_governor(policy);
		if (ret)
			pr_err("cpufreq: %s: Failed to start governor\n", __func__);
	}
	return ret;
}

int cpufreq_online(unsigned int cpu)
{
	struct cpufreq_policy *policy;
	bool new_policy;
	unsigned long flags;
	unsigned int j;
	int ret;

	pr_debug("cpufreq: %s: bringing CPU%u online\n", __func__, cpu);
	policy = per_cpu(cpufreq_cpu_data, cpu);
	if (policy) {
		WARN_ON(!cpumask_test_cpu((int)cpu, policy->related_cpus));
		if (!policy_is_inactive(policy))
			return cpufreq_add_policy_cpu(policy, cpu);
		new_policy = false;
		RwSemWriteGuard guard(policy->rwsem);
		policy->cpu = cpu;
		policy->governor = nullptr;
	} else {
		new_policy = true;
		policy = cpufreq_policy_alloc(cpu);
		if (!policy)
			return -ENOMEM;
	}

	cpumask_copy(policy->cpus, cpumask_of(cpu));
	ret = cpufreq_driver->init(policy);
	if (ret) {
		pr_debug("cpufreq: initialization failed\n");
		/*
		 * A policy coming back made its links when it was created: they
		 * must not outlive it, or the next policy of these CPUs cannot
		 * make its own.
		 */
		remove_policy_symlinks(policy);
		cpufreq_policy_free(policy, !new_policy);
		return ret;
	}

	down_write(&policy->rwsem);
	if (new_policy)
		cpumask_copy(policy->related_cpus, policy->cpus);
	cpumask_and(policy->cpus, policy->cpus, cpu_online_mask);

	if (new_policy) {
		policy->user_policy.min = policy->min;
		policy->user_policy.max = policy->max;
		for_each_cpu(j, policy->related_cpus) {
			per_cpu(cpufreq_cpu_data, j) = policy;
			add_cpu_dev_symlink(policy, j);
		}
	} else {
		policy->min = policy->user_policy.min;
		policy->max = policy->user_policy.max;
	}

	if (cpufreq_driver->get && !cpufreq_driver->setpolicy) {
		policy->cur = cpufreq_driver->get(policy->cpu);
		if (!policy->cur) {
			pr_err("cpufreq: %s: ->get() failed\n", __func__);
			goto out_exit_policy;
		}
	}

	if ((cpufreq_driver->flags & CPUFREQ_FLAG_CHECK_INITIAL_FREQ) && has_target()) {
		ret = cpufreq_frequency_table_get_index(policy, policy->cur);
		if (ret == -EINVAL) {
			pr_warn("cpufreq: %s: CPU%d: Running at unlisted freq: %u KHz\n", __func__, policy->cpu,
				policy->cur);
			ret = __cpufreq_driver_target(policy, policy->cur - 1, CPUFREQ_REL_LOW);
			/*
			 * Staying at a frequency the table does not list would leave the
			 * statistics blind and the governors guessing: give up the policy.
			 */
			if (ret)
				goto out_exit_policy;
			pr_warn("cpufreq: %s: CPU%d: Unlisted initial frequency changed to: %u KHz\n", __func__,
				policy->cpu, policy->cur);
		}
	}

	if (new_policy) {
		ret = cpufreq_add_dev_interface(policy);
		if (ret)
			goto out_exit_policy;
		cpufreq_stats_create_table(policy);
		blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_EV_CREATED, policy);
		write_lock_irqsave(&cpufreq_driver_lock, flags);
		list_add(&policy->policy_list, &cpufreq_policy_list);
		write_unlock_irqrestore(&cpufreq_driver_lock, flags);
	}

	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_EV_START, policy);
	ret = cpufreq_init_policy(policy);
	if (ret) {
		pr_err("cpufreq: %s: Failed to initialize policy for cpu: %d (%d)\n", __func__, cpu, ret);
		/* It is on the policy list by now: freeing it must tell the listeners. */
		new_policy = false;
		goto out_exit_policy;
	}
	up_write(&policy->rwsem);
	kobject_uevent(&policy->kobj, KOBJ_ADD);
	if (cpufreq_driver->ready)
		cpufreq_driver->ready(policy);
	pr_debug("cpufreq: initialization complete\n");
	return 0;

out_exit_policy:
	up_write(&policy->rwsem);
	if (cpufreq_driver->exit)
		cpufreq_driver->exit(policy);
	remove_policy_symlinks(policy);
	cpufreq_policy_free(policy, !new_policy);
	return ret ? ret : -ENODEV;
}

int cpufreq_offline(unsigned int cpu)
{
	struct cpufreq_policy *policy;
	int ret;

	pr_debug("cpufreq: %s: unregistering CPU %u\n", __func__, cpu);
	policy = cpufreq_cpu_get_raw(cpu);
	if (!policy) {
		pr_debug("cpufreq: %s: No cpu_data found\n", __func__);
		return 0;
	}
	{
		RwSemWriteGuard guard(policy->rwsem);
		if (has_target())
			cpufreq_stop_governor(policy);
		cpumask_clear_cpu((int)cpu, policy->cpus);
		if (policy_is_inactive(policy)) {
			if (has_target() && policy->governor)
				strncpy(policy->last_governor, policy->governor->name, CPUFREQ_NAME_LEN);
			else
				policy->last_policy = policy->policy;
		} else if (cpu == policy->cpu) {
			policy->cpu = cpumask_any(policy->cpus);
		}
		if (!policy_is_inactive(policy)) {
			if (has_target()) {
				ret = cpufreq_start_governor(policy);
				if (ret)
					pr_err("cpufreq: %s: Failed to start governor\n", __func__);
			}
			return 0;
		}
	}
	if (cpufreq_driver->stop_cpu)
		cpufreq_driver->stop_cpu(policy);
	if (has_target()) {
		RwSemWriteGuard guard(policy->rwsem);
		cpufreq_exit_governor(policy);
	}
	if (cpufreq_driver->exit)
		cpufreq_driver->exit(policy);
	policy->freq_table = nullptr;
	return 0;
}

int cpufreq_add_dev(struct device *dev, struct subsys_interface *sif)
{
	(void)sif;
	const unsigned int cpu = dev->id;

	pr_debug("%s: adding CPU%u\n", __func__, cpu);
	if (cpu_online(cpu)) {
		const int ret = cpufreq_online(cpu);
		if (ret)
			return ret;
	}
	struct cpufreq_policy *policy = per_cpu(cpufreq_cpu_data, cpu);
	if (policy)
		add_cpu_dev_symlink(policy, cpu);
	return 0;
}

void cpufreq_remove_dev(struct device *dev, struct subsys_interface *sif)
{
	(void)sif;
	const unsigned int cpu = dev->id;
	struct cpufreq_policy *policy = per_cpu(cpufreq_cpu_data, cpu);

	if (!policy)
		return;
	if (cpu_online(cpu))
		cpufreq_offline(cpu);
	cpumask_clear_cpu((int)cpu, policy->real_cpus);
	remove_cpu_dev_symlink(policy, dev);
	if (cpumask_empty(policy->real_cpus))
		cpufreq_policy_free(policy, true);
}

constinit struct subsys_interface cpufreq_interface = {
	.name = "cpufreq",
	.subsys = &cpu_subsys,
	.node = {},
	.add_dev = cpufreq_add_dev,
	.remove_dev = cpufreq_remove_dev,
};

int cpuhp_cpufreq_online(unsigned int cpu)
{
	cpufreq_online(cpu);
	return 0;
}

int cpuhp_cpufreq_offline(unsigned int cpu)
{
	cpufreq_offline(cpu);
	return 0;
}

} // namespace

extern "C" int cpufreq_update_policy(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	struct cpufreq_policy new_policy;
	int ret;

	if (!policy)
		return -ENODEV;
	{
		RwSemWriteGuard guard(policy->rwsem);
		/*
		 * Its last processor may have gone offline since the reference
		 * was taken: the governor is stopped (or gone) and stays alone.
		 */
		if (policy_is_inactive(policy)) {
			ret = -ENODEV;
			goto out;
		}
		pr_debug("cpufreq: updating policy for CPU %u\n", cpu);
		memcpy(&new_policy, policy, sizeof(*policy));
		new_policy.min = policy->user_policy.min;
		new_policy.max = policy->user_policy.max;
		if (cpufreq_driver->get && !cpufreq_driver->setpolicy) {
			if (cpufreq_suspended) {
				ret = -EAGAIN;
				goto out;
			}
			new_policy.cur = cpufreq_update_current_freq(policy);
			if (WARN_ON(!new_policy.cur)) {
				ret = -EIO;
				goto out;
			}
		}
		ret = cpufreq_set_policy(policy, &new_policy);
	out:;
	}
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL(cpufreq_update_policy);

/* ---- driver registration ---- */

extern "C" int cpufreq_register_driver(struct cpufreq_driver *driver_data)
{
	unsigned long flags;
	int ret;

	if (cpufreq_disabled())
		return -ENODEV;
	if (!driver_data || !driver_data->verify || !driver_data->init ||
	    !(driver_data->setpolicy || driver_data->target_index || driver_data->target) ||
	    (driver_data->setpolicy && (driver_data->target_index || driver_data->target)) ||
	    (!!driver_data->get_intermediate != !!driver_data->target_intermediate))
		return -EINVAL;
	pr_debug("cpufreq: trying to register driver %s\n", driver_data->name);

	get_online_cpus();
	write_lock_irqsave(&cpufreq_driver_lock, flags);
	if (cpufreq_driver) {
		write_unlock_irqrestore(&cpufreq_driver_lock, flags);
		ret = -EEXIST;
		goto out;
	}
	cpufreq_driver = driver_data;
	write_unlock_irqrestore(&cpufreq_driver_lock, flags);

	if (driver_data->setpolicy)
		driver_data->flags |= CPUFREQ_FLAG_CONST_TIMING;
	if (cpufreq_driver->set_boost) {
		ret = cpufreq_sysfs_create_boost();
		if (ret) {
			pr_err("cpufreq: %s: cannot register global BOOST sysfs file\n", __func__);
			goto err_null_driver;
		}
	}
	ret = subsys_interface_register(&cpufreq_interface);
	if (ret)
		goto err_boost_unreg;
	if (!(cpufreq_driver->flags & CPUFREQ_FLAG_KEEP_WITHOUT_POLICY) && list_empty(&cpufreq_policy_list)) {
		pr_debug("cpufreq: %s: No CPU initialized for driver %s\n", __func__, driver_data->name);
		ret = -ENODEV;
		goto err_if_unreg;
	}
	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "cpufreq:online", cpuhp_cpufreq_online,
					cpuhp_cpufreq_offline);
	if (ret < 0)
		goto err_if_unreg;
	hp_online = ret;
	ret = 0;
	pr_debug("cpufreq: driver %s up and running\n", driver_data->name);
	goto out;

err_if_unreg:
	subsys_interface_unregister(&cpufreq_interface);
err_boost_unreg:
	if (cpufreq_driver->set_boost)
		cpufreq_sysfs_remove_boost();
err_null_driver:
	write_lock_irqsave(&cpufreq_driver_lock, flags);
	cpufreq_driver = nullptr;
	write_unlock_irqrestore(&cpufreq_driver_lock, flags);
out:
	put_online_cpus();
	return ret;
}
EXPORT_SYMBOL_GPL(cpufreq_register_driver);

extern "C" int cpufreq_unregister_driver(struct cpufreq_driver *driver)
{
	unsigned long flags;

	if (!cpufreq_driver || driver != cpufreq_driver)
		return -EINVAL;
	pr_debug("cpufreq: unregistering driver %s\n", driver->name);
	get_online_cpus();
	subsys_interface_unregister(&cpufreq_interface);
	if (cpufreq_driver->set_boost)
		cpufreq_sysfs_remove_boost();
	cpuhp_remove_state_nocalls((enum cpuhp_state)hp_online);
	write_lock_irqsave(&cpufreq_driver_lock, flags);
	cpufreq_driver = nullptr;
	write_unlock_irqrestore(&cpufreq_driver_lock, flags);
	put_online_cpus();
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_unregister_driver);

/* ---- notifiers and fast switching ---- */

extern "C" int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list)
{
	int ret;

	if (cpufreq_disabled())
		return -EINVAL;
	WARN_ON(!init_cpufreq_transition_notifier_list_called);
	switch (list) {
	case CPUFREQ_LIST_TRANSITION: {
		MutexGuard guard(cpufreq_fast_switch_lock);
		if (cpufreq_fast_switch_count > 0)
			return -EBUSY;
		ret = srcu_notifier_chain_register(&cpufreq_transition_notifier_list, nb);
		if (!ret)
			cpufreq_fast_switch_count--;
		return ret;
	}
	case CPUFREQ_LIST_POLICY:
		return blocking_notifier_chain_register(&cpufreq_policy_notifier_list, nb);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(cpufreq_register_notifier);

extern "C" int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list)
{
	int ret;

	if (cpufreq_disabled())
		return -EINVAL;
	switch (list) {
	case CPUFREQ_LIST_TRANSITION: {
		MutexGuard guard(cpufreq_fast_switch_lock);
		ret = srcu_notifier_chain_unregister(&cpufreq_transition_notifier_list, nb);
		if (!ret && !WARN_ON(cpufreq_fast_switch_count >= 0))
			cpufreq_fast_switch_count++;
		return ret;
	}
	case CPUFREQ_LIST_POLICY:
		return blocking_notifier_chain_unregister(&cpufreq_policy_notifier_list, nb);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(cpufreq_unregister_notifier);

namespace {

void cpufreq_list_transition_notifiers()
{
	struct notifier_block *nb;

	pr_info("cpufreq: Registered transition notifiers:\n");
	MutexGuard guard(cpufreq_transition_notifier_list.mutex);
	for (nb = cpufreq_transition_notifier_list.head; nb; nb = nb->next)
		pr_info("cpufreq: %pF\n", reinterpret_cast<void *>(nb->notifier_call));
}

} // namespace

extern "C" void cpufreq_enable_fast_switch(struct cpufreq_policy *policy)
{
	if (!policy->fast_switch_possible)
		return;
	MutexGuard guard(cpufreq_fast_switch_lock);
	if (cpufreq_fast_switch_count >= 0) {
		cpufreq_fast_switch_count++;
		policy->fast_switch_enabled = true;
	} else {
		pr_warn("cpufreq: CPU%u: Fast frequency switching not enabled\n", policy->cpu);
		cpufreq_list_transition_notifiers();
	}
}
EXPORT_SYMBOL_GPL(cpufreq_enable_fast_switch);

extern "C" void cpufreq_disable_fast_switch(struct cpufreq_policy *policy)
{
	MutexGuard guard(cpufreq_fast_switch_lock);
	if (policy->fast_switch_enabled) {
		policy->fast_switch_enabled = false;
		if (!WARN_ON(cpufreq_fast_switch_count <= 0))
			cpufreq_fast_switch_count--;
	}
}
EXPORT_SYMBOL_GPL(cpufreq_disable_fast_switch);

/* ---- frequency reads ---- */

unsigned int __cpufreq_get(struct cpufreq_policy *policy)
{
	if (!cpufreq_driver->get)
		return 0;
	const unsigned int ret_freq = cpufreq_driver->get(policy->cpu);
	if (policy_is_inactive(policy) || policy->fast_switch_enabled)
		return ret_freq;
	if (ret_freq && policy->cur && !(cpufreq_driver->flags & CPUFREQ_FLAG_CONST_TIMING) &&
	    unlikely(ret_freq != policy->cur)) {
		cpufreq_out_of_sync(policy, ret_freq);
		schedule_work(&policy->update);
	}
	return ret_freq;
}

extern "C" unsigned int cpufreq_get(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	unsigned int ret_freq = 0;

	if (policy) {
		{
			RwSemReadGuard guard(policy->rwsem);
			ret_freq = __cpufreq_get(policy);
		}
		cpufreq_cpu_put(policy);
	}
	return ret_freq;
}
EXPORT_SYMBOL(cpufreq_get);

extern "C" unsigned int cpufreq_quick_get(unsigned int cpu)
{
	unsigned long flags;

	read_lock_irqsave(&cpufreq_driver_lock, flags);
	if (cpufreq_driver && cpufreq_driver->setpolicy && cpufreq_driver->get) {
		unsigned int (*get)(unsigned int) = cpufreq_driver->get;
		read_unlock_irqrestore(&cpufreq_driver_lock, flags);
		return get(cpu);
	}
	read_unlock_irqrestore(&cpufreq_driver_lock, flags);
	struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	unsigned int ret_freq = 0;
	if (policy) {
		ret_freq = policy->cur;
		cpufreq_cpu_put(policy);
	}
	return ret_freq;
}
EXPORT_SYMBOL(cpufreq_quick_get);

extern "C" unsigned int cpufreq_quick_get_max(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	unsigned int ret_freq = 0;

	if (policy) {
		ret_freq = policy->max;
		cpufreq_cpu_put(policy);
	}
	return ret_freq;
}
EXPORT_SYMBOL(cpufreq_quick_get_max);

/* ---- sleep ---- */

extern "C" void cpufreq_suspend(void)
{
	struct cpufreq_policy *policy;

	if (!cpufreq_driver)
		return;
	if (has_target() || cpufreq_driver->suspend) {
		pr_debug("cpufreq: %s: Suspending Governors\n", __func__);
		list_for_each_entry(policy, &cpufreq_policy_list, policy_list) {
			if (policy_is_inactive(policy))
				continue;
			if (has_target()) {
				RwSemWriteGuard guard(policy->rwsem);
				cpufreq_stop_governor(policy);
			}
			if (cpufreq_driver->suspend && cpufreq_driver->suspend(policy))
				pr_err("cpufreq: %s: Failed to suspend driver: %p\n", __func__, policy);
		}
	}
	cpufreq_suspended = true;
}

extern "C" void cpufreq_resume(void)
{
	struct cpufreq_policy *policy;

	if (!cpufreq_driver)
		return;
	cpufreq_suspended = false;
	if (!has_target() && !cpufreq_driver->resume)
		return;
	pr_debug("cpufreq: %s: Resuming Governors\n", __func__);
	list_for_each_entry(policy, &cpufreq_policy_list, policy_list) {
		if (policy_is_inactive(policy))
			continue;
		if (cpufreq_driver->resume && cpufreq_driver->resume(policy)) {
			pr_err("cpufreq: %s: Failed to resume driver: %p\n", __func__, policy);
		} else if (has_target()) {
			RwSemWriteGuard guard(policy->rwsem);
			if (cpufreq_start_governor(policy))
				pr_err("cpufreq: %s: Failed to start governor for policy: %p\n", __func__, policy);
		}
	}
}

/* ---- boost ---- */

namespace {

int cpufreq_boost_set_sw(int state)
{
	struct cpufreq_policy *policy;
	int ret = -EINVAL;

	(void)state;
	list_for_each_entry(policy, &cpufreq_policy_list, policy_list) {
		/*
		 * Checked under the semaphore: a last processor going offline
		 * meanwhile has stopped the governor (and exits it and drops the
		 * table next), so its limits must not run any more.
		 */
		RwSemWriteGuard guard(policy->rwsem);
		if (policy_is_inactive(policy) || !policy->freq_table)
			continue;
		ret = cpufreq_frequency_table_cpuinfo(policy, policy->freq_table);
		if (ret) {
			pr_err("cpufreq: %s: Policy frequency update failed\n", __func__);
			break;
		}
		policy->user_policy.max = policy->max;
		cpufreq_governor_limits(policy);
	}
	return ret;
}

} // namespace

extern "C" int cpufreq_boost_trigger_state(int state)
{
	unsigned long flags;

	if (cpufreq_driver->boost_enabled == !!state)
		return 0;
	write_lock_irqsave(&cpufreq_driver_lock, flags);
	cpufreq_driver->boost_enabled = state;
	write_unlock_irqrestore(&cpufreq_driver_lock, flags);
	const int ret = cpufreq_driver->set_boost(state);
	if (ret) {
		write_lock_irqsave(&cpufreq_driver_lock, flags);
		cpufreq_driver->boost_enabled = !state;
		write_unlock_irqrestore(&cpufreq_driver_lock, flags);
		pr_err("cpufreq: %s: Cannot %s BOOST\n", __func__, state ? "enable" : "disable");
	}
	return ret;
}

extern "C" int cpufreq_enable_boost_support(void)
{
	if (!cpufreq_driver)
		return -EINVAL;
	if (cpufreq_driver->set_boost)
		return 0;
	cpufreq_driver->set_boost = cpufreq_boost_set_sw;
	return cpufreq_sysfs_create_boost();
}
EXPORT_SYMBOL_GPL(cpufreq_enable_boost_support);

/* ---- services for drivers ---- */

extern "C" int cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
				    unsigned int transition_latency)
{
	const int ret = cpufreq_table_validate_and_show(policy, table);
	if (ret) {
		pr_err("cpufreq: %s: invalid frequency table: %d\n", __func__, ret);
		return ret;
	}
	policy->cpuinfo.transition_latency = transition_latency;
	cpumask_copy(policy->cpus, cpu_possible_mask);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_generic_init);

extern "C" unsigned int cpufreq_generic_get(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);

	if (!policy || IS_ERR(policy->clk)) {
		pr_err("cpufreq: %s: No %s associated to cpu: %d\n", __func__, policy ? "clk" : "policy", cpu);
		return 0;
	}
	return (unsigned int)(clk_get_rate(policy->clk) / 1000);
}
EXPORT_SYMBOL_GPL(cpufreq_generic_get);

extern "C" int cpufreq_generic_suspend(struct cpufreq_policy *policy)
{
	if (!policy->suspend_freq) {
		pr_debug("cpufreq: %s: suspend_freq not defined\n", __func__);
		return 0;
	}
	pr_debug("%s: Setting suspend-freq: %u\n", __func__, policy->suspend_freq);
	const int ret = __cpufreq_driver_target(policy, policy->suspend_freq, CPUFREQ_REL_HIGH);
	if (ret)
		pr_err("cpufreq: %s: unable to set suspend-freq: %u. err: %d\n", __func__, policy->suspend_freq, ret);
	return ret;
}
EXPORT_SYMBOL(cpufreq_generic_suspend);

/* ---- start-up ---- */

namespace {

struct syscore_ops cpufreq_syscore_ops = {
	.node = {},
	.suspend = nullptr,
	.resume = nullptr,
	.shutdown = cpufreq_suspend,
};

int __init init_cpufreq_transition_notifier_list()
{
	srcu_init_notifier_head(&cpufreq_transition_notifier_list);
	init_cpufreq_transition_notifier_list_called = true;
	return 0;
}
pure_initcall(init_cpufreq_transition_notifier_list);

int __init cpufreq_core_init()
{
	if (cpufreq_disabled())
		return -ENODEV;
	cpufreq_global_kobject = kobject_create_and_add("cpufreq", &cpu_subsys.dev_root->kobj);
	/* Without the directory nothing can hang policies from it: scaling stays off. */
	if (WARN_ON(!cpufreq_global_kobject)) {
		disable_cpufreq();
		return -ENOMEM;
	}
	register_syscore_ops(&cpufreq_syscore_ops);
	return 0;
}
core_initcall(cpufreq_core_init);

} // namespace
