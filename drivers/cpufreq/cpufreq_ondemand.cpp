/*
 * The "ondemand" governor, the default: full speed above a load threshold,
 * otherwise a frequency proportional to the load; a power-save bias can
 * alternate two table frequencies to average a lower one. And the
 * "performance" governor, the fallback: always the upper limit.
 */
#include "cpufreq_governor.h"
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/tick.h>
#include <asm/processor.h>

// Picks a policy's frequency from its load. The sampling framework calls od_dbs_timer for each
// sample; od_update then gets the load from dbs_update, goes to the policy's maximum above
// up_threshold and otherwise scales between the hardware's lowest and highest frequency. With a
// power-save bias, the handler in od_ops may split the period between two table frequencies, and
// od_dbs_timer plays the two parts in turn, guided by freq_lo and sample_type. The store functions
// count on governor_store holding the set's update_lock. The second governor does no sampling and
// acts only when its limits callback runs.
#define DEF_FREQUENCY_UP_THRESHOLD      80
#define DEF_SAMPLING_DOWN_FACTOR        1
#define MAX_SAMPLING_DOWN_FACTOR        100000
#define MICRO_FREQUENCY_UP_THRESHOLD    95
#define MICRO_FREQUENCY_MIN_SAMPLE_RATE 10000
#define MIN_FREQUENCY_UP_THRESHOLD      11
#define MAX_FREQUENCY_UP_THRESHOLD      100
#define MIN_SAMPLING_RATE_RATIO         2
#define MIN_LATENCY_MULTIPLIER          20

extern struct dbs_governor od_dbs_gov;

namespace {

unsigned int generic_powersave_bias_target(struct cpufreq_policy *policy, unsigned int freq_next,
					   unsigned int relation);

} // namespace

/* The bias handler in force (a platform driver may bring its own). */
constinit struct od_ops od_ops = { .powersave_bias_target = generic_powersave_bias_target };

namespace {

// The bias od_init gives to a new set of tunables. od_set_powersave_bias changes it together with
// the sets in use.
constinit unsigned int default_powersave_bias;

/* Ondemand reads I/O wait as busy on the Intel processors whose idle states suffer from it. */
bool should_io_be_busy()
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
	       boot_cpu_data.x86_model >= 15;
}

// Aims for an average that lies powersave_bias thousandths below the requested table frequency. It
// returns the high frequency to set now and leaves the low one and both delays in dbs_info for
// od_dbs_timer. A freq_lo of 0 means there is nothing to alternate.
unsigned int generic_powersave_bias_target(struct cpufreq_policy *policy, unsigned int freq_next,
					   unsigned int relation)
{
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	struct od_policy_dbs_info *dbs_info = to_dbs_info(policy_dbs);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;
	struct od_dbs_tuners *od_tuners = static_cast<struct od_dbs_tuners *>(dbs_data->tuners);

	// Without a table there are no neighbours to alternate between, so the request passes through
	// unbiased.
	if (!policy->freq_table) {
		dbs_info->freq_lo = 0;
		dbs_info->freq_lo_delay_us = 0;
		return freq_next;
	}
	if (relation > CPUFREQ_REL_CLOSEST) {
		pr_err("cpufreq_ondemand: %s: Invalid relation: %d\n", __func__, (int)relation);
		return freq_next;
	}
	const int index = cpufreq_frequency_table_target(policy, freq_next, relation);
	const unsigned int freq_req = policy->freq_table[index].frequency;
	/* In 64 bits: kHz times the bias (up to 1000) or times the period (µs) overflows 32. */
	const unsigned int freq_reduc = (unsigned int)((u64)freq_req * od_tuners->powersave_bias / 1000);
	// For a freq_req of 2000000 and a bias of 100, the reduction is 200000 and the average
	// 1800000.
	const unsigned int freq_avg = freq_req - freq_reduc;

	/* The two neighbours of the average, found by the sorted walks. */
	const bool ascending = policy->freq_table_sorted == CPUFREQ_TABLE_SORTED_ASCENDING;
	// REL_HIGH finds the highest entry not above the average and REL_LOW the lowest not below it.
	// With entries 1600000 and 2000000 around 1800000, these are the low and the high frequency.
	const unsigned int freq_lo =
		policy->freq_table[cpufreq_table_find_sorted(policy, freq_avg, CPUFREQ_REL_HIGH, ascending)].frequency;
	const unsigned int freq_hi =
		policy->freq_table[cpufreq_table_find_sorted(policy, freq_avg, CPUFREQ_REL_LOW, ascending)].frequency;

	// The average is itself a table entry, so one frequency serves the whole period.
	if (freq_hi == freq_lo) {
		dbs_info->freq_lo = 0;
		dbs_info->freq_lo_delay_us = 0;
		return freq_lo;
	}
	/*
	 * Limits between table entries can leave the average outside the two
	 * neighbours: the nearer one then takes the whole period (instead of
	 * a difference wrapping into a delay of hours).
	 */
	const unsigned int avg = freq_hi > freq_lo ? clamp_t(unsigned int, freq_avg, freq_lo, freq_hi) : freq_avg;
	// The high part's share of the period grows with the average's distance from freq_lo. At a
	// rate of 10000 the example gives 200000 * 10000, plus 200000 for rounding, divided by 400000:
	// 5000 microseconds high, and the other 5000 low.
	u64 delay = (u64)(avg - freq_lo) * dbs_data->sampling_rate;
	delay += (freq_hi - freq_lo) / 2;
	unsigned int delay_hi_us = (unsigned int)(delay / (freq_hi - freq_lo));
	// The two parts must add up to the sampling rate; the cap keeps the subtraction for the low
	// part from wrapping.
	if (delay_hi_us > dbs_data->sampling_rate)
		delay_hi_us = dbs_data->sampling_rate;
	dbs_info->freq_hi_delay_us = delay_hi_us;
	dbs_info->freq_lo = freq_lo;
	dbs_info->freq_lo_delay_us = dbs_data->sampling_rate - delay_hi_us;
	return freq_hi;
}

void dbs_freq_increase(struct cpufreq_policy *policy, unsigned int freq)
{
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;
	struct od_dbs_tuners *od_tuners = static_cast<struct od_dbs_tuners *>(dbs_data->tuners);

	// With a bias the target can lie below the maximum, so a policy already at its maximum still
	// has to go through the handler. Only without a bias is there nothing to do in that case.
	if (od_tuners->powersave_bias)
		freq = od_ops.powersave_bias_target(policy, freq, CPUFREQ_REL_HIGH);
	else if (policy->cur == policy->max)
		return;
	__cpufreq_driver_target(policy, freq, od_tuners->powersave_bias ? CPUFREQ_REL_LOW : CPUFREQ_REL_HIGH);
}

void od_update(struct cpufreq_policy *policy)
{
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	struct od_policy_dbs_info *dbs_info = to_dbs_info(policy_dbs);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;
	struct od_dbs_tuners *od_tuners = static_cast<struct od_dbs_tuners *>(dbs_data->tuners);
	// Must come before rate_mult is changed below, because dbs_update judges the elapsed time by
	// the multiplier of the period just ended.
	const unsigned int load = dbs_update(policy);

	// Drops the split of the previous period; only a bias handler called below can set a new one.
	dbs_info->freq_lo = 0;
	// A load equal to the threshold still takes the proportional branch.
	if (load > dbs_data->up_threshold) {
		/* Busy: stay up for longer before looking again. */
		if (policy->cur < policy->max)
			policy_dbs->rate_mult = dbs_data->sampling_down_factor;
		dbs_freq_increase(policy, policy->max);
	} else {
		const unsigned int min_f = policy->cpuinfo.min_freq;
		const unsigned int max_f = policy->cpuinfo.max_freq;
		// Scales over the hardware's range, not the policy's limits: with 800000 to 2800000 and a
		// load of 50, the result is 1800000.
		unsigned int freq_next = min_f + load * (max_f - min_f) / 100;

		// Ends a stretched period as soon as the load is no longer above the threshold.
		policy_dbs->rate_mult = 1;
		if (od_tuners->powersave_bias)
			freq_next = od_ops.powersave_bias_target(policy, freq_next, CPUFREQ_REL_LOW);
		__cpufreq_driver_target(policy, freq_next, CPUFREQ_REL_CLOSEST);
	}
}

unsigned int od_dbs_timer(struct cpufreq_policy *policy)
{
	struct policy_dbs_info *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;
	struct od_policy_dbs_info *dbs_info = to_dbs_info(policy_dbs);
	const int sample_type = dbs_info->sample_type;

	// Reset first, so that a low part is followed by a full sample. The low part is also skipped
	// if sample_delay_ns is 0, which is how new limits or a new sampling rate ask for a fresh
	// sample.
	dbs_info->sample_type = OD_NORMAL_SAMPLE;
	/* The low half of a biased period. */
	if (sample_type == OD_SUB_SAMPLE && policy_dbs->sample_delay_ns > 0) {
		__cpufreq_driver_target(policy, dbs_info->freq_lo, CPUFREQ_REL_HIGH);
		return dbs_info->freq_lo_delay_us;
	}
	od_update(policy);
	// The bias handler left a low part, so only the high part's delay is returned and the next
	// call plays the low one.
	if (dbs_info->freq_lo) {
		dbs_info->sample_type = OD_SUB_SAMPLE;
		return dbs_info->freq_hi_delay_us;
	}
	// The multiplier stretches unsplit periods only: a rate of 10000 with a factor of 10 waits
	// 100000 microseconds.
	return dbs_data->sampling_rate * policy_dbs->rate_mult;
}

/* ---- tunables ---- */

ssize_t store_io_is_busy(struct gov_attr_set *attr_set, const char *buf, size_t count)
{
	struct dbs_data *dbs_data = to_dbs_data(attr_set);
	unsigned int input;

	if (sscanf(buf, "%u", &input) != 1)
		return -EINVAL;
	dbs_data->io_is_busy = !!input;
	// I/O wait has just moved between idle and busy, so the old idle baselines no longer match.
	gov_update_cpu_data(dbs_data);
	return (ssize_t)count;
}

ssize_t store_up_threshold(struct gov_attr_set *attr_set, const char *buf, size_t count)
{
	struct dbs_data *dbs_data = to_dbs_data(attr_set);
	unsigned int input;

	// Both bounds are accepted: 11 and 100 pass, 10 and 101 don't. At 100 the jump to the maximum
	// never happens, since the load can't exceed 100.
	if (sscanf(buf, "%u", &input) != 1 || input > MAX_FREQUENCY_UP_THRESHOLD || input < MIN_FREQUENCY_UP_THRESHOLD)
		return -EINVAL;
	dbs_data->up_threshold = input;
	return (ssize_t)count;
}

ssize_t store_sampling_down_factor(struct gov_attr_set *attr_set, const char *buf, size_t count)
{
	struct dbs_data *dbs_data = to_dbs_data(attr_set);
	struct policy_dbs_info *policy_dbs;
	unsigned int input;

	if (sscanf(buf, "%u", &input) != 1 || input > MAX_SAMPLING_DOWN_FACTOR || input < 1)
		return -EINVAL;
	dbs_data->sampling_down_factor = input;
	list_for_each_entry(policy_dbs, &attr_set->policy_list, list) {
		// Cancels a multiplier in force under the old factor. The lock keeps this from falling
		// between a running step's uses of rate_mult. The new factor applies when od_update next
		// raises the frequency from below the maximum.
		MutexGuard guard(policy_dbs->timer_mutex);
		policy_dbs->rate_mult = 1;
	}
	return (ssize_t)count;
}

ssize_t store_ignore_nice_load(struct gov_attr_set *attr_set, const char *buf, size_t count)
{
	struct dbs_data *dbs_data = to_dbs_data(attr_set);
	unsigned int input;

	if (sscanf(buf, "%u", &input) != 1)
		return -EINVAL;
	// Any nonzero number means on, so 5 is stored as 1 and compares equal to it below.
	if (input > 1)
		input = 1;
	// Nothing changes, so the baselines stay; new ones would cut the current measuring interval
	// short.
	if (input == dbs_data->ignore_nice_load)
		return (ssize_t)count;
	dbs_data->ignore_nice_load = input;
	gov_update_cpu_data(dbs_data);
	return (ssize_t)count;
}

ssize_t store_powersave_bias(struct gov_attr_set *attr_set, const char *buf, size_t count)
{
	struct dbs_data *dbs_data = to_dbs_data(attr_set);
	struct od_dbs_tuners *od_tuners = static_cast<struct od_dbs_tuners *>(dbs_data->tuners);
	struct policy_dbs_info *policy_dbs;
	unsigned int input;

	if (sscanf(buf, "%u", &input) != 1)
		return -EINVAL;
	// The bias is in thousandths. Above 1000 the reduction would be larger than the frequency, and
	// the average would wrap.
	if (input > 1000)
		input = 1000;
	od_tuners->powersave_bias = input;
	list_for_each_entry(policy_dbs, &attr_set->policy_list, list)
		to_dbs_info(policy_dbs)->freq_lo = 0;
	return (ssize_t)count;
}

// The argument is both the function's suffix and a field of dbs_data. A tunable kept elsewhere,
// such as powersave_bias, needs its own show function.
#define gov_show_one_common(file_name)                                               \
	ssize_t show_##file_name(struct gov_attr_set *attr_set, char *buf)           \
	{                                                                            \
		return sprintf(buf, "%u\n", to_dbs_data(attr_set)->file_name);       \
	}

gov_show_one_common(sampling_rate)
gov_show_one_common(min_sampling_rate)
gov_show_one_common(up_threshold)
gov_show_one_common(sampling_down_factor)
gov_show_one_common(ignore_nice_load)
gov_show_one_common(io_is_busy)

ssize_t show_powersave_bias(struct gov_attr_set *attr_set, char *buf)
{
	return sprintf(buf, "%u\n", static_cast<struct od_dbs_tuners *>(to_dbs_data(attr_set)->tuners)->powersave_bias);
}

// One name serves as the variable, the file name and the callback suffix. The null store makes
// governor_store answer -EIO.
#define gov_attr_ro(_n) struct governor_attr _n = { .attr = { .name = #_n, .mode = 0444 }, .show = show_##_n, .store = nullptr }
#define gov_attr_rw(_n) struct governor_attr _n = { .attr = { .name = #_n, .mode = 0644 }, .show = show_##_n, .store = store_##_n }

gov_attr_ro(min_sampling_rate);
// Its store function comes from the shared framework, which also resets the sample delays.
gov_attr_rw(sampling_rate);
gov_attr_rw(io_is_busy);
gov_attr_rw(up_threshold);
gov_attr_rw(sampling_down_factor);
gov_attr_rw(ignore_nice_load);
gov_attr_rw(powersave_bias);

// The files of the tunables directory, passed on through default_attrs. The null entry ends the
// list, so a new tunable goes before it.
struct attribute *od_attributes[] = {
	&min_sampling_rate.attr,
	&sampling_rate.attr,
	&up_threshold.attr,
	&sampling_down_factor.attr,
	&ignore_nice_load.attr,
	&powersave_bias.attr,
	&io_is_busy.attr,
	nullptr,
};

struct policy_dbs_info *od_alloc()
{
	// Allocates the larger ondemand structure but hands out the framework's part inside it;
	// od_free finds the way back with to_dbs_info. The zeroing matters, as alloc_policy_dbs_info
	// doesn't set work_in_progress.
	auto *dbs_info = static_cast<struct od_policy_dbs_info *>(kzalloc(sizeof(struct od_policy_dbs_info), GFP_KERNEL));
	return dbs_info ? &dbs_info->policy_dbs : nullptr;
}

void od_free(struct policy_dbs_info *policy_dbs)
{
	kfree(to_dbs_info(policy_dbs));
}

int od_init(struct dbs_data *dbs_data)
{
	auto *tuners = static_cast<struct od_dbs_tuners *>(kzalloc(sizeof(struct od_dbs_tuners), GFP_KERNEL));
	if (!tuners)
		return -ENOMEM;
	// Keeps the task on one CPU, so that the CPU number is still right when the counter is read.
	preempt_disable();
	const u64 idle_time = get_cpu_idle_time_us((int)smp_processor_id(), nullptr);
	preempt_enable();
	if (idle_time != (u64)-1) {
		/* Tick-less idle accounting measures short periods well. */
		dbs_data->up_threshold = MICRO_FREQUENCY_UP_THRESHOLD;
		dbs_data->min_sampling_rate = MICRO_FREQUENCY_MIN_SAMPLE_RATE;
	} else {
		dbs_data->up_threshold = DEF_FREQUENCY_UP_THRESHOLD;
		// In microseconds, and dependent on the tick: at 250 ticks a second, 10 jiffies are 40000,
		// which gives a minimum of 80000.
		dbs_data->min_sampling_rate = MIN_SAMPLING_RATE_RATIO * jiffies_to_usecs(10);
	}
	dbs_data->sampling_down_factor = DEF_SAMPLING_DOWN_FACTOR;
	dbs_data->ignore_nice_load = 0;
	tuners->powersave_bias = default_powersave_bias;
	dbs_data->io_is_busy = should_io_be_busy();
	// From here od_exit is responsible for freeing the tuners. The one failure above returns with
	// nothing allocated, so the caller only has to free dbs_data.
	dbs_data->tuners = tuners;
	return 0;
}

void od_exit(struct dbs_data *dbs_data)
{
	kfree(dbs_data->tuners);
}

void od_start(struct cpufreq_policy *policy)
{
	struct od_policy_dbs_info *dbs_info =
		to_dbs_info(static_cast<struct policy_dbs_info *>(policy->governor_data));

	// Makes a restart begin with a full sample, not with the low part of a split left from before
	// the stop.
	dbs_info->sample_type = OD_NORMAL_SAMPLE;
	dbs_info->freq_lo = 0;
}

void od_set_powersave_bias(unsigned int powersave_bias)
{
	cpumask_var_t done;
	unsigned int cpu;

	// Changed before the walk, so that a set created later starts with the new bias too.
	default_powersave_bias = powersave_bias;
	cpumask_clear(done);
	get_online_cpus();
	for_each_online_cpu(cpu) {
		if (cpumask_test_cpu((int)cpu, done))
			continue;
		struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
		// Under another governor, governor_data has a different type, and the casts below would
		// misread it.
		if (!policy || policy->governor != &od_dbs_gov.gov)
			continue;
		auto *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
		if (!policy_dbs)
			continue;
		cpumask_or(done, done, policy->cpus);
		// Policies that share one set of tunables simply write the same value to it again.
		static_cast<struct od_dbs_tuners *>(policy_dbs->dbs_data->tuners)->powersave_bias = default_powersave_bias;
	}
	put_online_cpus();
}

} // namespace

// The framework gets from policy->governor and from the kobject's type back to this object with
// container_of, so gov and kobj_type must stay embedded members and can't become pointers.
struct dbs_governor od_dbs_gov = {
	.gov = {
		.name = "ondemand",
		.init = cpufreq_dbs_governor_init,
		.exit = cpufreq_dbs_governor_exit,
		.start = cpufreq_dbs_governor_start,
		.stop = cpufreq_dbs_governor_stop,
		.limits = cpufreq_dbs_governor_limits,
		.show_setspeed = nullptr,
		.store_setspeed = nullptr,
		.max_transition_latency = 10000000,
		.governor_list = {},
		.owner = THIS_MODULE,
	},
	.kobj_type = { .release = cpufreq_dbs_data_release, .sysfs_ops = &governor_sysfs_ops,
		       .default_attrs = od_attributes,
		       .child_ns_type = nullptr, .namespace_ = nullptr },
	.gdbs_data = nullptr,
	.gov_dbs_timer = od_dbs_timer,
	.alloc = od_alloc,
	.free = od_free,
	.init = od_init,
	.exit = od_exit,
	.start = od_start,
};

extern "C" void od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int,
								     unsigned int),
						   unsigned int powersave_bias)
{
	// Installed before the bias is raised, so a sample that sees the new bias is meant to find the
	// new handler. The handler is called unchecked, so f must not be null while a bias is set.
	od_ops.powersave_bias_target = f;
	od_set_powersave_bias(powersave_bias);
}
EXPORT_SYMBOL_GPL(od_register_powersave_bias_handler);

extern "C" void od_unregister_powersave_bias_handler(void)
{
	od_ops.powersave_bias_target = generic_powersave_bias_target;
	// Clears the bias in the online ondemand policies, including one written through the tunables
	// directory.
	od_set_powersave_bias(0);
}
EXPORT_SYMBOL_GPL(od_unregister_powersave_bias_handler);

extern "C" struct cpufreq_governor *cpufreq_default_governor(void)
{
	// The object is static, so its address is valid even before cpufreq_gov_dbs_init has
	// registered it.
	return &od_dbs_gov.gov;
}

/* ---- performance ---- */

namespace {

void cpufreq_gov_performance_limits(struct cpufreq_policy *policy)
{
	pr_debug("cpufreq_performance: setting to %u kHz\n", policy->max);
	// REL_HIGH asks for the highest frequency not above the limit.
	__cpufreq_driver_target(policy, policy->max, CPUFREQ_REL_HIGH);
}

// With no init, start or stop callback it keeps no per-policy state and installs no hook.
struct cpufreq_governor cpufreq_gov_performance = {
	.name = "performance",
	.init = nullptr,
	.exit = nullptr,
	.start = nullptr,
	.stop = nullptr,
	.limits = cpufreq_gov_performance_limits,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = THIS_MODULE,
};

int __init cpufreq_gov_performance_init()
{
	return cpufreq_register_governor(&cpufreq_gov_performance);
}

int __init cpufreq_gov_dbs_init()
{
	return cpufreq_register_governor(&od_dbs_gov.gov);
}

/* Built in, the governors stay: these run only where the code is unloaded. */
void __exit cpufreq_gov_performance_exit()
{
	cpufreq_unregister_governor(&cpufreq_gov_performance);
}

void __exit cpufreq_gov_dbs_exit()
{
	cpufreq_unregister_governor(&od_dbs_gov.gov);
}

} // namespace

extern "C" struct cpufreq_governor *cpufreq_fallback_governor(void)
{
	// Returned by address, so this doesn't depend on the governor list or on registration.
	return &cpufreq_gov_performance;
}

/*
 * The scheduler's governor registers first (kernel/sched), then these two,
 * so the list reads "ondemand", "performance", "schedutil".
 */
fs_initcall_sync(cpufreq_gov_performance_init);
// This initcall level runs after fs_initcall_sync, so ondemand registers second; swapping the two
// macros would change the order of registration.
rootfs_initcall(cpufreq_gov_dbs_init);
