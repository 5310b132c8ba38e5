/*
 * The frequency core's files: each policy's directory
 * /sys/devices/system/cpu/cpufreq/policyN and the global "boost" switch.
 * Writes hold off CPU hotplug and fail once the managing CPU has gone.
 */
#include "cpufreq_internal.h"
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Works because the kobject is embedded in the policy: container_of subtracts the member's offset,
// so the kobject passed in must be a policy's own.
struct cpufreq_policy *to_policy(struct kobject *k)
{
	return container_of(k, struct cpufreq_policy, kobj);
}

struct freq_attr *to_attr(struct attribute *a)
{
	return container_of(a, struct freq_attr, attr);
}

// Common entry for reads of a policy's files. It finds the policy and the freq_attr around the two
// generic pointers, then calls that file's own show with the semaphore held for reading, so the
// show functions below take no policy lock themselves.
ssize_t show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct cpufreq_policy *policy = to_policy(kobj);
	struct freq_attr *fattr = to_attr(attr);

	if (!fattr->show)
		return -EIO;
	RwSemReadGuard guard(policy->rwsem);
	return fattr->show(policy, buf);
}

// Common entry for writes, holding the semaphore exclusively around the file's own store. The
// initial -EINVAL is what the writer gets when policy->cpu is offline.
ssize_t store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct cpufreq_policy *policy = to_policy(kobj);
	struct freq_attr *fattr = to_attr(attr);
	ssize_t ret = -EINVAL;

	if (!fattr->store)
		return -EIO;
	// Taken before the online test so that the answer still holds while the store function runs.
	// The guard's scope ends inside the if, so the semaphore is released before hotplug is let go
	// again.
	get_online_cpus();
	if (cpu_online(policy->cpu)) {
		RwSemWriteGuard guard(policy->rwsem);
		ret = fattr->store(policy, buf, count);
	}
	put_online_cpus();
	return ret;
}

/* ---- the files ---- */

#define show_one(file_name, object)                                                   \
	ssize_t show_##file_name(struct cpufreq_policy *policy, char *buf)            \
	{                                                                             \
		return sprintf(buf, "%u\n", policy->object);                          \
	}

// The second argument is pasted after policy-> and may be a path such as cpuinfo.min_freq; the
// first names the function, which the RO and RW macros below look up by the file's name.
show_one(cpuinfo_min_freq, cpuinfo.min_freq)
show_one(cpuinfo_max_freq, cpuinfo.max_freq)
show_one(cpuinfo_transition_latency, cpuinfo.transition_latency)
show_one(scaling_min_freq, min)
show_one(scaling_max_freq, max)

ssize_t show_scaling_cur_freq(struct cpufreq_policy *policy, char *buf)
{
	// With a setpolicy driver that also has a get callback, the value is asked from the driver at
	// each read; otherwise policy->cur is reported.
	if (cpufreq_driver && cpufreq_driver->setpolicy && cpufreq_driver->get)
		return sprintf(buf, "%u\n", cpufreq_driver->get(policy->cpu));
	return sprintf(buf, "%u\n", policy->cur);
}

/* The value as written becomes the user's limit, re-applied by later re-evaluations. */
ssize_t store_limit(struct cpufreq_policy *policy, const char *buf, size_t count, bool is_min)
{
	struct cpufreq_policy new_policy;
	unsigned int val;

	// The change is tried on a copy, so a line that does not parse leaves the policy as it was.
	// The copy also carries the limit that is not being written.
	memcpy(&new_policy, policy, sizeof(*policy));
	if (sscanf(buf, "%u", &val) != 1)
		return -EINVAL;
	if (is_min)
		new_policy.min = val;
	else
		new_policy.max = val;
	const int ret = cpufreq_set_policy(policy, &new_policy);
	if (ret)
		return ret;
	// Reached only after cpufreq_set_policy returned 0, so a refused value never becomes the
	// user's limit.
	if (is_min)
		policy->user_policy.min = val;
	else
		policy->user_policy.max = val;
	return (ssize_t)count;
}

ssize_t store_scaling_min_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	return store_limit(policy, buf, count, true);
}

ssize_t store_scaling_max_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	return store_limit(policy, buf, count, false);
}

ssize_t show_cpuinfo_cur_freq(struct cpufreq_policy *policy, char *buf)
{
	const unsigned int cur_freq = __cpufreq_get(policy);

	// A frequency of 0 means that none could be read, and the file says so instead of printing 0.
	if (cur_freq)
		return sprintf(buf, "%u\n", cur_freq);
	return sprintf(buf, "<unknown>\n");
}

ssize_t show_scaling_governor(struct cpufreq_policy *policy, char *buf)
{
	// The two fixed modes are tested before the governor, whose name is printed only if neither is
	// set.
	if (policy->policy == CPUFREQ_MODE_POWERSAVE)
		return sprintf(buf, "powersave\n");
	if (policy->policy == CPUFREQ_MODE_PERFORMANCE)
		return sprintf(buf, "performance\n");
	if (policy->governor)
		return scnprintf(buf, CPUFREQ_NAME_LEN + 1, "%s\n", policy->governor->name);
	return -EINVAL;
}

ssize_t store_scaling_governor(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	// Room for the 15 characters that "%15s" admits plus the terminator; the two numbers must
	// change together. The conversion stops at white space, so the newline that echo appends does
	// not become part of the name.
	char str_governor[16];
	struct cpufreq_policy new_policy;

	memcpy(&new_policy, policy, sizeof(*policy));
	if (sscanf(buf, "%15s", str_governor) != 1)
		return -EINVAL;
	// Fills in the mode and governor of the copy only; the live policy changes through
	// cpufreq_set_policy.
	if (cpufreq_parse_governor_name(str_governor, &new_policy.policy, &new_policy.governor))
		return -EINVAL;
	const int ret = cpufreq_set_policy(policy, &new_policy);
	return ret ? ret : (ssize_t)count;
}

ssize_t show_scaling_driver(struct cpufreq_policy *policy, char *buf)
{
	(void)policy;
	// The precision bounds how much of the name is read, so a name filling its whole array needs
	// no terminator.
	return scnprintf(buf, CPUFREQ_NAME_LEN + 1, "%.*s\n", CPUFREQ_NAME_LEN, cpufreq_driver->name);
}

ssize_t show_scaling_available_governors(struct cpufreq_policy *policy, char *buf)
{
	ssize_t i = 0;
	struct cpufreq_governor *t;

	(void)policy;
	// Governors are listed only for a driver with a target callback and no setpolicy; for the rest
	// the choice is between the two fixed modes.
	if (!cpufreq_driver->setpolicy && (cpufreq_driver->target_index || cpufreq_driver->target)) {
		MutexGuard guard(cpufreq_governor_mutex);
		list_for_each_entry(t, &cpufreq_governor_list, governor_list) {
			// Each round adds at most CPUFREQ_NAME_LEN characters, so stopping here leaves room
			// for the closing newline and terminator after the last name.
			if (i >= (ssize_t)(PAGE_SIZE - (CPUFREQ_NAME_LEN + 2)))
				break;
			i += scnprintf(&buf[i], CPUFREQ_NAME_LEN + 1, "%s ", t->name);
		}
	} else {
		i += sprintf(buf, "performance powersave");
	}
	i += sprintf(&buf[i], "\n");
	return i;
}

ssize_t show_affected_cpus(struct cpufreq_policy *policy, char *buf)
{
	return cpufreq_show_cpus(policy->cpus, buf);
}

ssize_t show_related_cpus(struct cpufreq_policy *policy, char *buf)
{
	return cpufreq_show_cpus(policy->related_cpus, buf);
}

ssize_t store_scaling_setspeed(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	unsigned int freq = 0;

	// Both callbacks are optional: a write without one fails with -EINVAL, while a read gives
	// "<unsupported>".
	if (!policy->governor || !policy->governor->store_setspeed)
		return -EINVAL;
	if (sscanf(buf, "%u", &freq) != 1)
		return -EINVAL;
	policy->governor->store_setspeed(policy, freq);
	return (ssize_t)count;
}

ssize_t show_scaling_setspeed(struct cpufreq_policy *policy, char *buf)
{
	if (!policy->governor || !policy->governor->show_setspeed)
		return sprintf(buf, "<unsupported>\n");
	return policy->governor->show_setspeed(policy, buf);
}

ssize_t show_bios_limit(struct cpufreq_policy *policy, char *buf)
{
	unsigned int limit;

	// A return of 0 from the callback means that limit has been filled in. On failure, or without
	// the callback, limit is never read and the hardware maximum is shown.
	if (cpufreq_driver->bios_limit && !cpufreq_driver->bios_limit((int)policy->cpu, &limit))
		return sprintf(buf, "%u\n", limit);
	return sprintf(buf, "%u\n", policy->cpuinfo.max_freq);
}

// File name, show and store function all derive from the one argument, so renaming a function
// without its file breaks the build.
#define RO(_n, _m) struct freq_attr _n = { .attr = { .name = #_n, .mode = _m }, .show = show_##_n, .store = nullptr }
#define RW(_n) struct freq_attr _n = { .attr = { .name = #_n, .mode = 0644 }, .show = show_##_n, .store = store_##_n }

RO(cpuinfo_min_freq, 0444);
RO(cpuinfo_max_freq, 0444);
RO(cpuinfo_transition_latency, 0444);
RO(scaling_available_governors, 0444);
RO(scaling_driver, 0444);
RO(related_cpus, 0444);
RO(affected_cpus, 0444);
RW(scaling_min_freq);
RW(scaling_max_freq);
RW(scaling_governor);
RW(scaling_setspeed);

/* ---- the global "boost" switch ---- */

ssize_t show_boost(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	(void)kobj;
	(void)attr;
	return sprintf(buf, "%d\n", cpufreq_driver->boost_enabled);
}

ssize_t store_boost(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	int enable;

	(void)kobj;
	(void)attr;
	if (sscanf(buf, "%d", &enable) != 1 || enable < 0 || enable > 1)
		return -EINVAL;
	// Writing the present state succeeds without troubling the driver.
	if (enable == (int)cpufreq_driver->boost_enabled)
		return (ssize_t)count;
	// The writer sees -EINVAL whatever error the switch returned.
	if (cpufreq_boost_trigger_state(enable)) {
		pr_err("cpufreq: %s: Cannot %s BOOST!\n", __func__, enable ? "enable" : "disable");
		return -EINVAL;
	}
	pr_debug("cpufreq: %s: cpufreq BOOST %s\n", __func__, enable ? "enabled" : "disabled");
	return (ssize_t)count;
}

struct global_attr boost = {{ .attr = { .name = "boost", .mode = 0644 }, .show = show_boost, .store = store_boost }};

} // namespace

/* The CPU numbers of mask, separated by blanks; the list stops short of a full page. */
ssize_t cpufreq_show_cpus(const struct cpumask *mask, char *buf)
{
	ssize_t i = 0;
	unsigned int cpu;

	// The blank goes in front of each number but the first, so CPUs 0 to 2 give "0 1 2" with no
	// trailing blank, and an empty mask gives just the newline. The sizes hold back two bytes for
	// newline and terminator.
	for_each_cpu(cpu, mask) {
		if (i)
			i += scnprintf(&buf[i], (size_t)(PAGE_SIZE - (size_t)i - 2), " ");
		i += scnprintf(&buf[i], (size_t)(PAGE_SIZE - (size_t)i - 2), "%u", cpu);
		if (i >= (ssize_t)(PAGE_SIZE - 5))
			break;
	}
	i += sprintf(&buf[i], "\n");
	return i;
}

const struct sysfs_ops cpufreq_sysfs_ops = {
	.show = show,
	.store = store,
};

// The null ends the list. cpuinfo_cur_freq, scaling_cur_freq and bios_limit are left out of it and
// defined separately below, so they need creating one by one.
struct attribute *cpufreq_default_attrs[] = {
	&cpuinfo_min_freq.attr,
	&cpuinfo_max_freq.attr,
	&cpuinfo_transition_latency.attr,
	&scaling_min_freq.attr,
	&scaling_max_freq.attr,
	&affected_cpus.attr,
	&related_cpus.attr,
	&scaling_governor.attr,
	&scaling_driver.attr,
	&scaling_available_governors.attr,
	&scaling_setspeed.attr,
	nullptr,
};

// Readable by the owner only, unlike the other files here; a read goes through __cpufreq_get
// rather than the stored policy->cur.
struct freq_attr cpuinfo_cur_freq = {
	.attr = { .name = "cpuinfo_cur_freq", .mode = 0400 },
	.show = show_cpuinfo_cur_freq,
	.store = nullptr,
};
struct freq_attr scaling_cur_freq = {
	.attr = { .name = "scaling_cur_freq", .mode = 0444 },
	.show = show_scaling_cur_freq,
	.store = nullptr,
};
struct freq_attr bios_limit = {
	.attr = { .name = "bios_limit", .mode = 0444 },
	.show = show_bios_limit,
	.store = nullptr,
};

int cpufreq_sysfs_create_boost()
{
	return sysfs_create_file(cpufreq_global_kobject, &boost.attr);
}

void cpufreq_sysfs_remove_boost()
{
	sysfs_remove_file(cpufreq_global_kobject, &boost.attr);
}
