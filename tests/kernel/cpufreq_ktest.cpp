/*
 * CPU frequency scaling with a simulated frequency control of the test's
 * own: a driver whose "hardware" is one frequency per processor, set
 * through a five-entry table and recorded. Registration refusals, the
 * forced move off an unlisted boot frequency, transitions and their
 * notices (the failed change after an intermediate step included), fast
 * switching against transition listeners, limits, governor switches and
 * their failures, the latency fallback, sleep, processors going offline
 * and back (with the boost switch and a re-evaluation racing the last
 * one's offline), a policy freed under readers of its files, ondemand and
 * schedutil reacting to load and coming down from the maximum once
 * real-time work ends, the governors' tunables outliving their exit
 * while a reader holds them, ondemand's power-save bias, and the files
 * from user space.
 */
#include "../../drivers/cpufreq/cpufreq_governor.h"
#include "ktest_uprog.h"
#include <varno/clk-provider.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/err.h>
#include <varno/cpufreq.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include "../../kernel/sched/sched.h"

/* The core's governor list, to find the scheduler's governor by name. */
extern struct list_head cpufreq_governor_list;
/* Ondemand's bias handler in force. */
extern struct od_ops od_ops;

namespace {

constexpr unsigned int F_MIN = 400000, F_MAX = 2000000;

struct cpufreq_frequency_table kt_table[] = {
	{ 0, 0, 400000 }, { 0, 1, 800000 }, { 0, 2, 1200000 }, { 0, 3, 1600000 }, { 0, 4, 2000000 },
	{ 0, 0, CPUFREQ_FREQ_TABLE_END },
};

/* The simulated hardware: each processor's frequency, and what was asked of it. */
unsigned int hw_freq[NR_CPUS];
unsigned int first_set[NR_CPUS];
unsigned int highest_set;
int sets, verifies, boosts;
bool fail_init, fail_target, shared, slow_hw;
unsigned int intermediate;

int kt_init(struct cpufreq_policy *policy)
{
	if (fail_init)
		return -EIO;
	const int ret = cpufreq_generic_init(policy, kt_table, slow_hw ? 20000000 : 0);
	if (ret)
		return ret;
	if (!shared)
		cpumask_copy(policy->cpus, cpumask_of(policy->cpu));
	return 0;
}

int kt_verify(struct cpufreq_policy *policy)
{
	verifies++;
	return cpufreq_generic_frequency_table_verify(policy);
}

unsigned int kt_get(unsigned int cpu)
{
	return READ_ONCE(hw_freq[cpu]);
}

int kt_target_index(struct cpufreq_policy *policy, unsigned int index)
{
	if (fail_target)
		return -EIO;
	const unsigned int f = kt_table[index].frequency;
	unsigned int cpu;
	for_each_cpu(cpu, policy->cpus) {
		WRITE_ONCE(hw_freq[cpu], f);
		if (!first_set[cpu])
			first_set[cpu] = f;
	}
	sets++;
	if (f > highest_set)
		WRITE_ONCE(highest_set, f);
	return 0;
}

unsigned int kt_get_intermediate(struct cpufreq_policy *, unsigned int)
{
	return intermediate;
}

int kt_target_intermediate(struct cpufreq_policy *policy, unsigned int)
{
	unsigned int cpu;
	for_each_cpu(cpu, policy->cpus)
		WRITE_ONCE(hw_freq[cpu], intermediate);
	return 0;
}

int kt_set_boost(int)
{
	boosts++;
	return 0;
}

struct freq_attr *kt_attrs[] = { &cpufreq_freq_attr_scaling_available_freqs, nullptr };

struct cpufreq_driver make_driver(u8 flags)
{
	struct cpufreq_driver d = {};
	strcpy(d.name, "kt_cpufreq");
	d.flags = flags;
	d.init = kt_init;
	d.verify = kt_verify;
	d.target_index = kt_target_index;
	d.get = kt_get;
	d.attr = kt_attrs;
	d.set_boost = kt_set_boost;
	return d;
}

struct cpufreq_driver drv;

/* A governor that only counts: the frequency stays where the test puts it. */
int gov_starts, gov_stops;
bool gov_fail_start;

int kt_gov_start(struct cpufreq_policy *)
{
	if (gov_fail_start)
		return -EIO;
	gov_starts++;
	return 0;
}

void kt_gov_stop(struct cpufreq_policy *)
{
	gov_stops++;
}

struct cpufreq_governor kt_gov = {
	.name = "kt_gov",
	.init = nullptr,
	.exit = nullptr,
	.start = kt_gov_start,
	.stop = kt_gov_stop,
	.limits = nullptr,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};

struct cpufreq_governor kt_gov2 = {
	.name = "kt_gov2",
	.init = nullptr,
	.exit = nullptr,
	.start = nullptr,
	.stop = nullptr,
	.limits = nullptr,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};

/* A governor whose set-up and start can be made to fail, counting its inits and exits. */
int flaky_inits, flaky_exits;
bool flaky_fail_init, flaky_fail_start;

struct cpufreq_governor kt_flaky = {
	.name = "kt_flaky",
	.init = [](struct cpufreq_policy *) {
		if (flaky_fail_init)
			return -ENOMEM;
		flaky_inits++;
		return 0;
	},
	.exit = [](struct cpufreq_policy *) { flaky_exits++; },
	.start = [](struct cpufreq_policy *) { return flaky_fail_start ? -EIO : 0; },
	.stop = nullptr,
	.limits = nullptr,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};

/* The transition notices of the policy's managing processor, in order. */
struct Notice {
	unsigned long event;
	unsigned int old, new_;
};
Notice notices[16];
int n_notices;
unsigned int notice_cpu;

int kt_notice(struct notifier_block *, unsigned long event, void *data)
{
	auto *f = static_cast<struct cpufreq_freqs *>(data);
	if (f->cpu == notice_cpu && n_notices < 16)
		notices[n_notices++] = { event, f->old, f->new_ };
	return NOTIFIER_RESULT_OK;
}

struct notifier_block transition_nb = { .notifier_call = kt_notice };

int set_governor(struct cpufreq_policy *policy, struct cpufreq_governor *gov)
{
	struct cpufreq_policy copy;
	RwSemWriteGuard guard(policy->rwsem);
	memcpy(&copy, policy, sizeof(copy));
	copy.governor = gov;
	return cpufreq_set_policy(policy, &copy);
}

int set_limits(struct cpufreq_policy *policy, unsigned int min, unsigned int max)
{
	struct cpufreq_policy copy;
	RwSemWriteGuard guard(policy->rwsem);
	memcpy(&copy, policy, sizeof(copy));
	copy.min = min;
	copy.max = max;
	const int ret = cpufreq_set_policy(policy, &copy);
	if (!ret) {
		policy->user_policy.min = min;
		policy->user_policy.max = max;
	}
	return ret;
}

int register_with(u8 flags, unsigned int boot_freq)
{
	for (unsigned int &f : hw_freq)
		f = boot_freq;
	drv = make_driver(flags);
	return cpufreq_register_driver(&drv);
}

void registration(struct ktest *t)
{
	KTEST_ASSERT(t, cpufreq_register_governor(&kt_gov) == 0);
	/* Names compare without regard to case. */
	struct cpufreq_governor dup = kt_gov2;
	strcpy(dup.name, "KT_GOV");
	KTEST_EXPECT_EQ(t, cpufreq_register_governor(&dup), -EBUSY);
	KTEST_EXPECT_EQ(t, cpufreq_register_governor(nullptr), -EINVAL);
	KTEST_ASSERT(t, cpufreq_register_governor(&kt_gov2) == 0);

	struct Row {
		const char *name;
		void (*spoil)(struct cpufreq_driver *d);
	};
	static const Row refused[] = {
		{ "no verify", [](struct cpufreq_driver *d) { d->verify = nullptr; } },
		{ "no init", [](struct cpufreq_driver *d) { d->init = nullptr; } },
		{ "no way to set", [](struct cpufreq_driver *d) { d->target_index = nullptr; } },
		{ "setpolicy and target", [](struct cpufreq_driver *d) { d->setpolicy = [](struct cpufreq_policy *) { return 0; }; } },
		{ "intermediate without its target", [](struct cpufreq_driver *d) { d->get_intermediate = kt_get_intermediate; } },
		{ "target of intermediate alone", [](struct cpufreq_driver *d) { d->target_intermediate = kt_target_intermediate; } },
	};
	for (const Row &r : refused) {
		struct cpufreq_driver d = make_driver(0);
		r.spoil(&d);
		KTEST_CASE_EQ(t, r.name, cpufreq_register_driver(&d), -EINVAL);
	}
	KTEST_EXPECT(t, !cpufreq_get_current_driver());

	/* No processor could be brought under a policy. */
	fail_init = true;
	KTEST_EXPECT_EQ(t, register_with(0, 800000), -ENODEV);
	KTEST_EXPECT(t, !cpufreq_get_current_driver());
	KTEST_EXPECT_EQ(t, register_with(CPUFREQ_FLAG_KEEP_WITHOUT_POLICY, 800000), 0);
	KTEST_EXPECT(t, !cpufreq_cpu_get(0));
	KTEST_EXPECT_EQ(t, cpufreq_quick_get(0), 0U);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), -EINVAL);
	fail_init = false;

	/* Booted at a frequency the table lacks: moved to the next listed one above. */
	memset(first_set, 0, sizeof(first_set));
	KTEST_ASSERT(t, register_with(CPUFREQ_FLAG_CHECK_INITIAL_FREQ, 1000000) == 0);
	struct cpufreq_driver other = make_driver(0);
	KTEST_EXPECT_EQ(t, cpufreq_register_driver(&other), -EEXIST);
	KTEST_EXPECT_STREQ(t, cpufreq_get_current_driver(), "kt_cpufreq");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
		KTEST_ASSERT(t, policy);
		/* The default governor may have moved on since. */
		KTEST_EXPECT_EQ(t, first_set[cpu], 1200000U);
		KTEST_EXPECT_EQ(t, policy->cpuinfo.min_freq, F_MIN);
		KTEST_EXPECT_EQ(t, policy->cpuinfo.max_freq, F_MAX);
		/* The default governor. */
		KTEST_EXPECT_STREQ(t, policy->governor->name, "ondemand");
		KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
		cpufreq_cpu_put(policy);
	}
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
	KTEST_EXPECT(t, !cpufreq_cpu_get(0));
}

void transitions(struct ktest *t)
{
	KTEST_ASSERT(t, register_with(0, 800000) == 0);
	struct cpufreq_policy *policy = cpufreq_cpu_get(0);
	KTEST_ASSERT(t, policy);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	/* The default governor may have moved it under load before the switch: back where the table starts. */
	KTEST_EXPECT_EQ(t, cpufreq_driver_target(policy, 800000, CPUFREQ_REL_LOW), 0);
	KTEST_EXPECT_EQ(t, policy->cur, 800000U);
	KTEST_EXPECT_EQ(t, cpufreq_register_notifier(&transition_nb, 2), -EINVAL);
	KTEST_ASSERT(t, cpufreq_register_notifier(&transition_nb, CPUFREQ_LIST_TRANSITION) == 0);
	notice_cpu = policy->cpu;

	struct Row {
		const char *name;
		unsigned int target, relation, result;
		int notices;
	};
	static constexpr Row rows[] = {
		{ "already there", 800000, CPUFREQ_REL_LOW, 800000, 0 },
		{ "between, low", 900000, CPUFREQ_REL_LOW, 1200000, 2 },
		{ "between, high", 1500000, CPUFREQ_REL_HIGH, 1200000, 0 },
		{ "between, closest", 1500000, CPUFREQ_REL_CLOSEST, 1600000, 2 },
		{ "above all, low", 5000000, CPUFREQ_REL_LOW, 2000000, 2 },
		{ "below all, high", 100000, CPUFREQ_REL_HIGH, 400000, 2 },
	};
	for (const Row &r : rows) {
		const unsigned int before = policy->cur;
		n_notices = 0;
		KTEST_CASE_EQ(t, r.name, cpufreq_driver_target(policy, r.target, r.relation), 0);
		KTEST_CASE_EQ(t, r.name, policy->cur, r.result);
		KTEST_CASE_EQ(t, r.name, hw_freq[0], r.result);
		KTEST_CASE_EQ(t, r.name, n_notices, r.notices);
		if (r.notices == 2) {
			KTEST_CASE_EQ(t, r.name, notices[0].event, (unsigned long)CPUFREQ_TRANSITION_PRE);
			KTEST_CASE_EQ(t, r.name, notices[1].event, (unsigned long)CPUFREQ_TRANSITION_POST);
			KTEST_CASE_EQ(t, r.name, notices[1].old, before);
			KTEST_CASE_EQ(t, r.name, notices[1].new_, r.result);
		}
	}
	KTEST_EXPECT_EQ(t, cpufreq_driver_target(policy, F_MAX, 7), -EINVAL);

	/* A failed change: the listeners see the frequency go back. */
	fail_target = true;
	n_notices = 0;
	KTEST_EXPECT_EQ(t, cpufreq_driver_target(policy, F_MAX, CPUFREQ_REL_HIGH), -EIO);
	KTEST_EXPECT_EQ(t, policy->cur, 400000U);
	KTEST_EXPECT_EQ(t, n_notices, 4);
	KTEST_EXPECT_EQ(t, notices[3].old, F_MAX);
	KTEST_EXPECT_EQ(t, notices[3].new_, 400000U);
	fail_target = false;

	/* Fast switching and transition listeners exclude each other. */
	policy->fast_switch_possible = true;
	cpufreq_enable_fast_switch(policy);
	KTEST_EXPECT(t, !policy->fast_switch_enabled);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_notifier(&transition_nb, CPUFREQ_LIST_TRANSITION), 0);
	cpufreq_enable_fast_switch(policy);
	KTEST_EXPECT(t, policy->fast_switch_enabled);
	KTEST_EXPECT_EQ(t, cpufreq_register_notifier(&transition_nb, CPUFREQ_LIST_TRANSITION), -EBUSY);
	cpufreq_disable_fast_switch(policy);
	KTEST_EXPECT(t, !policy->fast_switch_enabled);
	policy->fast_switch_possible = false;
	KTEST_EXPECT_EQ(t, cpufreq_register_notifier(&transition_nb, CPUFREQ_LIST_TRANSITION), 0);

	/* An out-of-sync hardware frequency is noticed on reading it. */
	WRITE_ONCE(hw_freq[0], 1600000);
	n_notices = 0;
	KTEST_EXPECT_EQ(t, cpufreq_get(0), 1600000U);
	KTEST_EXPECT_EQ(t, policy->cur, 1600000U);
	KTEST_EXPECT_EQ(t, n_notices, 2);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, cpufreq_quick_get(0), 1600000U);
	KTEST_EXPECT_EQ(t, cpufreq_quick_get_max(0), F_MAX);

	/* A driver reading its policy's clock. */
	struct clk *clk = clk_register_fixed_rate(nullptr, "kt_cpufreq_clk", nullptr, 0, 1600000000UL);
	KTEST_ASSERT(t, !IS_ERR(clk));
	policy->clk = clk;
	KTEST_EXPECT_EQ(t, cpufreq_generic_get(0), 1600000U);
	policy->clk = static_cast<struct clk *>(ERR_PTR(-ENOENT));
	KTEST_EXPECT_EQ(t, cpufreq_generic_get(0), 0U);
	policy->clk = nullptr;
	clk_unregister_fixed_rate(clk);
	cpufreq_cpu_put(policy);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);

	/* A failed change after an intermediate step. */
	drv = make_driver(0);
	drv.get_intermediate = kt_get_intermediate;
	drv.target_intermediate = kt_target_intermediate;
	for (unsigned int &f : hw_freq)
		f = 400000;
	KTEST_ASSERT(t, cpufreq_register_driver(&drv) == 0);
	policy = cpufreq_cpu_get(0);
	KTEST_ASSERT(t, policy);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	/* The default governor may have raised it under load before the switch. */
	KTEST_EXPECT_EQ(t, cpufreq_driver_target(policy, F_MIN, CPUFREQ_REL_LOW), 0);
	KTEST_EXPECT_EQ(t, policy->cur, F_MIN);
	intermediate = 900000;
	fail_target = true;
	n_notices = 0;
	KTEST_EXPECT_EQ(t, cpufreq_driver_target(policy, F_MAX, CPUFREQ_REL_HIGH), -EIO);
	static constexpr Notice want[] = {
		{ CPUFREQ_TRANSITION_PRE, 400000, 900000 },   { CPUFREQ_TRANSITION_POST, 400000, 900000 },
		{ CPUFREQ_TRANSITION_PRE, 900000, 2000000 },  { CPUFREQ_TRANSITION_POST, 900000, 2000000 },
		{ CPUFREQ_TRANSITION_PRE, 2000000, 900000 },  { CPUFREQ_TRANSITION_POST, 2000000, 900000 },
		{ CPUFREQ_TRANSITION_PRE, 900000, 400000 },   { CPUFREQ_TRANSITION_POST, 900000, 400000 },
	};
	KTEST_EXPECT_EQ(t, n_notices, 8);
	for (int i = 0; i < 8 && i < n_notices; i++) {
		KTEST_EXPECT_EQ(t, notices[i].event, want[i].event);
		KTEST_EXPECT_EQ(t, notices[i].old, want[i].old);
		KTEST_EXPECT_EQ(t, notices[i].new_, want[i].new_);
	}
	KTEST_EXPECT_EQ(t, policy->cur, 400000U);
	fail_target = false;
	intermediate = 0;
	cpufreq_cpu_put(policy);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_notifier(&transition_nb, CPUFREQ_LIST_TRANSITION), 0);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
}

void limits_governors_and_sleep(struct ktest *t)
{
	KTEST_ASSERT(t, register_with(0, 800000) == 0);
	struct cpufreq_policy *policy = cpufreq_cpu_get(0);
	KTEST_ASSERT(t, policy);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);

	/* Crossing limits are refused before the driver is asked. */
	verifies = 0;
	KTEST_EXPECT_EQ(t, set_limits(policy, 1600000, 800000), -EINVAL);
	KTEST_EXPECT_EQ(t, verifies, 0);
	KTEST_EXPECT_EQ(t, policy->min, F_MIN);
	KTEST_EXPECT_EQ(t, policy->max, F_MAX);
	/* Limits between the table's entries are widened to reach one. */
	KTEST_EXPECT_EQ(t, set_limits(policy, 100000, 300000), 0);
	KTEST_EXPECT_EQ(t, policy->min, F_MIN);
	KTEST_EXPECT_EQ(t, policy->max, F_MIN);

	/* The performance governor follows the upper limit. */
	KTEST_EXPECT_EQ(t, set_limits(policy, F_MIN, 1200000), 0);
	KTEST_EXPECT_EQ(t, set_governor(policy, cpufreq_fallback_governor()), 0);
	KTEST_EXPECT_EQ(t, policy->cur, 1200000U);
	/* A re-evaluation applies the user's limits again. */
	policy->max = F_MAX;
	KTEST_EXPECT_EQ(t, cpufreq_update_policy(0), 0);
	KTEST_EXPECT_EQ(t, policy->max, 1200000U);
	KTEST_EXPECT_EQ(t, set_limits(policy, F_MIN, F_MAX), 0);
	KTEST_EXPECT_EQ(t, policy->cur, F_MAX);

	/* A governor that cannot start leaves the old one running. */
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	gov_fail_start = true;
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov2), 0);
	KTEST_EXPECT(t, policy->governor == &kt_gov2);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), -EIO);
	KTEST_EXPECT(t, policy->governor == &kt_gov2);
	gov_fail_start = false;

	/*
	 * The old governor cannot come back either: no governor. A governor
	 * that then fails to start with none to go back to is not left
	 * installed, so nothing stops, limits or exits it again later.
	 */
	flaky_inits = flaky_exits = 0;
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_flaky), 0);
	flaky_fail_init = gov_fail_start = true;
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), -EIO);
	KTEST_EXPECT(t, !policy->governor);
	flaky_fail_init = gov_fail_start = false;
	flaky_fail_start = true;
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_flaky), -EIO);
	KTEST_EXPECT(t, !policy->governor);
	flaky_fail_start = false;
	KTEST_EXPECT_EQ(t, set_limits(policy, F_MIN, F_MAX), 0);
	KTEST_EXPECT_EQ(t, flaky_inits, 2);
	KTEST_EXPECT_EQ(t, flaky_exits, 2);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_flaky), 0);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov2), 0);
	KTEST_EXPECT_EQ(t, flaky_inits, 3);
	KTEST_EXPECT_EQ(t, flaky_exits, 3);

	/* Hardware too slow for ondemand: performance instead. */
	{
		RwSemWriteGuard guard(policy->rwsem);
		policy->cpuinfo.transition_latency = 20000000;
	}
	KTEST_EXPECT_EQ(t, set_governor(policy, cpufreq_default_governor()), 0);
	KTEST_EXPECT(t, policy->governor == cpufreq_fallback_governor());
	{
		RwSemWriteGuard guard(policy->rwsem);
		policy->cpuinfo.transition_latency = 0;
	}

	/* Sleep stops the governors; a re-evaluation must wait for the resume. */
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	gov_starts = gov_stops = 0;
	cpufreq_suspend();
	KTEST_EXPECT(t, gov_stops >= 1);
	KTEST_EXPECT_EQ(t, cpufreq_update_policy(0), -EAGAIN);
	cpufreq_resume();
	KTEST_EXPECT_EQ(t, gov_starts, gov_stops);
	KTEST_EXPECT_EQ(t, cpufreq_update_policy(0), 0);
	cpufreq_cpu_put(policy);

	/* Boost through the driver, and its refusal rolled back. */
	boosts = 0;
	KTEST_EXPECT_EQ(t, cpufreq_boost_trigger_state(0), 0);
	KTEST_EXPECT_EQ(t, boosts, 0);
	KTEST_EXPECT_EQ(t, cpufreq_boost_trigger_state(1), 0);
	KTEST_EXPECT_EQ(t, boosts, 1);
	KTEST_EXPECT(t, cpufreq_boost_enabled());
	drv.set_boost = [](int) { return -EIO; };
	KTEST_EXPECT_EQ(t, cpufreq_boost_trigger_state(0), -EIO);
	KTEST_EXPECT(t, cpufreq_boost_enabled());
	drv.set_boost = kt_set_boost;
	KTEST_EXPECT_EQ(t, cpufreq_boost_trigger_state(0), 0);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
}

void cpus_offline_and_back(struct ktest *t)
{
	unsigned int cpu = 1;
	if (num_online_cpus() < 2 || !cpu_online(cpu))
		KTEST_SKIP(t, "needs a second processor");
	for (int round = 0; round < 2; round++) {
		shared = round == 1;
		KTEST_ASSERT(t, register_with(0, 800000) == 0);
		struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
		KTEST_ASSERT(t, policy);
		KTEST_EXPECT_EQ(t, policy == cpufreq_cpu_get_raw(0), shared);
		KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov2), 0);
		KTEST_EXPECT_EQ(t, set_limits(policy, 800000, 1600000), 0);
		cpufreq_cpu_put(policy);

		KTEST_ASSERT(t, cpu_down(cpu) == 0);
		KTEST_EXPECT(t, !cpufreq_cpu_get_raw(cpu));
		KTEST_EXPECT_EQ(t, cpumask_test_cpu((int)cpu, policy->related_cpus), true);
		if (shared) {
			/* The policy goes on with the other processors. */
			KTEST_EXPECT(t, policy->governor == &kt_gov2);
			KTEST_EXPECT(t, !cpumask_test_cpu((int)cpu, policy->cpus));
		} else {
			KTEST_EXPECT(t, policy_is_shared(policy) == false);
			KTEST_EXPECT_STREQ(t, policy->last_governor, "kt_gov2");
		}
		KTEST_ASSERT(t, cpu_up(cpu) == 0);
		/* The same policy, with the governor and the limits chosen before. */
		KTEST_EXPECT(t, cpufreq_cpu_get_raw(cpu) == policy);
		KTEST_EXPECT(t, policy->governor == &kt_gov2);
		KTEST_EXPECT_EQ(t, policy->min, 800000U);
		KTEST_EXPECT_EQ(t, policy->max, 1600000U);
		KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
	}
	shared = false;

	/* A governor unregistered while a policy is inactive is forgotten there. */
	KTEST_ASSERT(t, register_with(0, 800000) == 0);
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
	KTEST_ASSERT(t, policy);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov2), 0);
	KTEST_ASSERT(t, cpu_down(cpu) == 0);
	cpufreq_unregister_governor(&kt_gov2);
	KTEST_EXPECT_STREQ(t, policy->last_governor, "");
	KTEST_ASSERT(t, cpu_up(cpu) == 0);
	KTEST_EXPECT(t, policy->governor == cpufreq_default_governor());
	KTEST_EXPECT_EQ(t, cpufreq_register_governor(&kt_gov2), 0);

	/* A policy that cannot come back goes with its link; the next policy of the processor makes its own. */
	struct device *dev = get_cpu_device(cpu);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, cpu_down(cpu) == 0);
	fail_init = true;
	KTEST_ASSERT(t, cpu_up(cpu) == 0);
	fail_init = false;
	KTEST_EXPECT(t, !per_cpu(cpufreq_cpu_data, cpu));
	struct kernfs_node *link = kernfs_find_and_get(dev->kobj.sd, "cpufreq");
	KTEST_EXPECT(t, !link);
	if (link)
		kernfs_put(link);
	KTEST_ASSERT(t, cpu_down(cpu) == 0);
	KTEST_ASSERT(t, cpu_up(cpu) == 0);
	policy = cpufreq_cpu_get_raw(cpu);
	KTEST_ASSERT(t, policy);
	link = kernfs_find_and_get(dev->kobj.sd, "cpufreq");
	KTEST_EXPECT(t, link && link->symlink.target_kn == policy->kobj.sd);
	if (link)
		kernfs_put(link);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
}

/*
 * A governor that notes a limits call while it is stopped, and whose stop
 * of one policy can be held (the processor's offline waits there).
 */
struct cpufreq_policy *watch_policy;
bool watch_running, watch_hold;
int watch_stopped_limits;
DECLARE_COMPLETION(watch_stopping);
DECLARE_COMPLETION(watch_release);

struct cpufreq_governor kt_watch = {
	.name = "kt_watch",
	.init = nullptr,
	.exit = nullptr,
	.start = [](struct cpufreq_policy *p) {
		if (p == watch_policy)
			watch_running = true;
		return 0;
	},
	.stop = [](struct cpufreq_policy *p) {
		if (p != watch_policy)
			return;
		watch_running = false;
		if (watch_hold) {
			watch_hold = false;
			complete(&watch_stopping);
			wait_for_completion(&watch_release);
		}
	},
	.limits = [](struct cpufreq_policy *p) {
		if (p == watch_policy && !watch_running)
			watch_stopped_limits++;
	},
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};

int down_ret, intruder_ret;
DECLARE_COMPLETION(down_done);
DECLARE_COMPLETION(intruder_done);

/*
 * What reaches a policy while its last processor goes offline: the
 * software boost switch, and a re-evaluation of the policy (taken by
 * reference while the processor was still in it).
 */
void against_offline(struct ktest *t)
{
	const unsigned int cpu = 1;
	if (num_online_cpus() < 2 || !cpu_online(cpu))
		KTEST_SKIP(t, "needs a second processor");
	struct Row {
		const char *name;
		int (*intrude)(void *);
		int result;
	};
	static const Row rows[] = {
		{ "boost switched on", [](void *) {
			 intruder_ret = cpufreq_boost_trigger_state(1);
			 complete(&intruder_done);
			 return 0;
		 }, 0 },
		{ "policy re-evaluated", [](void *) {
			 intruder_ret = cpufreq_update_policy(1);
			 complete(&intruder_done);
			 return 0;
		 }, -ENODEV },
	};
	for (unsigned int &f : hw_freq)
		f = 800000;
	drv = make_driver(0);
	drv.set_boost = nullptr;
	KTEST_ASSERT(t, cpufreq_register_governor(&kt_watch) == 0);
	KTEST_ASSERT(t, cpufreq_register_driver(&drv) == 0);
	KTEST_EXPECT_EQ(t, cpufreq_enable_boost_support(), 0);
	watch_policy = cpufreq_cpu_get_raw(cpu);
	KTEST_ASSERT(t, watch_policy);
	KTEST_ASSERT(t, set_governor(watch_policy, &kt_watch) == 0);
	for (const Row &r : rows) {
		watch_stopped_limits = 0;
		watch_hold = true;
		reinit_completion(&watch_stopping);
		reinit_completion(&watch_release);
		reinit_completion(&down_done);
		reinit_completion(&intruder_done);
		/* The offline stops the governor and waits there, the policy still active... */
		struct task_struct *k = kthread_run(
			[](void *) {
				down_ret = cpu_down(1);
				complete(&down_done);
				return 0;
			},
			nullptr, "kt_cpufreq_down");
		KTEST_ASSERT(t, !IS_ERR(k));
		wait_for_completion(&watch_stopping);
		/* ...while the intruder reaches the policy and waits for its semaphore. */
		k = kthread_run(r.intrude, nullptr, "kt_cpufreq_intruder");
		KTEST_ASSERT(t, !IS_ERR(k));
		msleep(100);
		complete(&watch_release);
		wait_for_completion(&down_done);
		wait_for_completion(&intruder_done);
		KTEST_CASE_EQ(t, r.name, down_ret, 0);
		KTEST_CASE_EQ(t, r.name, intruder_ret, r.result);
		/* The policy went inactive under it: its stopped governor is left alone. */
		KTEST_CASE_EQ(t, r.name, watch_stopped_limits, 0);
		KTEST_ASSERT(t, cpu_up(cpu) == 0);
		KTEST_CASE_EQ(t, r.name, cpufreq_cpu_get_raw(cpu) == watch_policy, true);
		KTEST_CASE_EQ(t, r.name, watch_running, true);
	}
	KTEST_EXPECT(t, cpufreq_boost_enabled());
	KTEST_EXPECT_EQ(t, cpufreq_boost_trigger_state(0), 0);
	KTEST_EXPECT_EQ(t, set_governor(watch_policy, &kt_gov), 0);
	watch_policy = nullptr;
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
	cpufreq_unregister_governor(&kt_watch);
}

/*
 * Freeing a policy while its semaphore is held for a change and a
 * statistics file is being read: the reader holds the file and waits for
 * the semaphore behind the freeing. The statistics files must go without
 * the semaphore held, or their removal waits for the reader that waits
 * for it.
 */
struct cpufreq_policy *freed_policy;
bool freed_seen;
ssize_t stats_read_ret;
int unregister_ret;
DECLARE_COMPLETION(policy_removing);
DECLARE_COMPLETION(reader_holding);
DECLARE_COMPLETION(unregister_done);
DECLARE_COMPLETION(stats_read_done);

int kt_removal(struct notifier_block *, unsigned long event, void *data)
{
	if (event == CPUFREQ_EV_REMOVED && data == freed_policy && !freed_seen) {
		freed_seen = true;
		complete(&policy_removing);
		wait_for_completion(&reader_holding);
	}
	return NOTIFIER_RESULT_OK;
}

struct notifier_block removal_nb = { .notifier_call = kt_removal };

/* What a read of the policy's stats/total_trans does: the file held active, then the policy's show. */
int stats_reader(void *)
{
	static char buf[PAGE_SIZE];
	struct cpufreq_policy *p = freed_policy;
	struct kernfs_node *dir = kernfs_find_and_get(p->kobj.sd, "stats");
	if (dir) {
		struct kernfs_node *f = kernfs_find_and_get(dir, "total_trans");
		if (f) {
			if (kernfs_get_active(f)) {
				stats_read_ret = p->kobj.ktype->sysfs_ops->show(&p->kobj, static_cast<struct attribute *>(f->priv), buf);
				kernfs_put_active(f);
			}
			kernfs_put(f);
		}
		kernfs_put(dir);
	}
	complete(&stats_read_done);
	return 0;
}

void policy_freed_under_readers(struct ktest *t)
{
	KTEST_ASSERT(t, register_with(0, 800000) == 0);
	freed_policy = cpufreq_cpu_get_raw(0);
	KTEST_ASSERT(t, freed_policy && freed_policy->stats);
	freed_seen = false;
	stats_read_ret = -ENOENT;
	reinit_completion(&policy_removing);
	reinit_completion(&reader_holding);
	reinit_completion(&unregister_done);
	reinit_completion(&stats_read_done);
	KTEST_ASSERT(t, cpufreq_register_notifier(&removal_nb, CPUFREQ_LIST_POLICY) == 0);
	struct task_struct *k = kthread_run(
		[](void *) {
			unregister_ret = cpufreq_unregister_driver(&drv);
			complete(&unregister_done);
			return 0;
		},
		nullptr, "kt_cpufreq_unreg");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&policy_removing);
	down_write(&freed_policy->rwsem);
	complete(&reader_holding);
	/* The freeing now waits for the semaphore... */
	msleep(100);
	k = kthread_run(stats_reader, nullptr, "kt_cpufreq_stats");
	KTEST_ASSERT(t, !IS_ERR(k));
	/* ...and a reader of a statistics file comes in. */
	msleep(100);
	up_write(&freed_policy->rwsem);
	KTEST_EXPECT(t, wait_for_completion_timeout(&unregister_done, msecs_to_jiffies(3000)) != 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&stats_read_done, msecs_to_jiffies(3000)) != 0);
	KTEST_EXPECT_EQ(t, unregister_ret, 0);
	/* The files were gone before the reader came (or, on a slow machine, it read "0" first). */
	KTEST_EXPECT(t, stats_read_ret == -ENOENT || stats_read_ret == 2);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_notifier(&removal_nb, CPUFREQ_LIST_POLICY), 0);
}

/* ---- governors under load ---- */

volatile bool spin_stop;

int spin_fn(void *)
{
	const unsigned long end = jiffies + msecs_to_jiffies(100);
	while (time_before(jiffies, end) && !READ_ONCE(spin_stop))
		cpu_relax();
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

struct cpufreq_governor *find_governor(const char *name)
{
	struct cpufreq_governor *g;
	list_for_each_entry(g, &cpufreq_governor_list, governor_list)
		if (!strcmp(g->name, name))
			return g;
	return nullptr;
}

/* Keeps CPU 0 busy with a thread of the given policy until the policy's maximum was set (at most 3 s). */
bool busy_reaches_max(int sched_policy)
{
	const unsigned long end = jiffies + msecs_to_jiffies(3000);
	WRITE_ONCE(highest_set, 0);
	while (time_before(jiffies, end)) {
		struct task_struct *k = kthread_create_on_cpu(spin_fn, nullptr, 0, "kt_cpufreq_spin");
		if (IS_ERR(k))
			return false;
		if (sched_policy == SCHED_FIFO) {
			struct sched_param sp = { .sched_priority = 10 };
			sched_setscheduler_nocheck(k, SCHED_FIFO, &sp);
		}
		spin_stop = false;
		wake_up_process(k);
		msleep(150);
		spin_stop = true;
		kthread_stop(k);
		if (READ_ONCE(highest_set) == F_MAX)
			return true;
	}
	return false;
}

void governors_under_load(struct ktest *t)
{
	KTEST_ASSERT(t, register_with(0, 400000) == 0);
	struct cpufreq_policy *policy = cpufreq_cpu_get(0);
	KTEST_ASSERT(t, policy);
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	KTEST_EXPECT_EQ(t, cpufreq_driver_target(policy, F_MIN, CPUFREQ_REL_LOW), 0);

	/* ondemand: a processor busy beyond the threshold goes to the maximum. */
	KTEST_EXPECT_EQ(t, set_governor(policy, cpufreq_default_governor()), 0);
	KTEST_EXPECT(t, busy_reaches_max(SCHED_NORMAL));

	/* schedutil: real-time run time sends the policy to its maximum. */
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	KTEST_EXPECT_EQ(t, cpufreq_driver_target(policy, F_MIN, CPUFREQ_REL_LOW), 0);
	struct cpufreq_governor *schedutil = find_governor("schedutil");
	KTEST_ASSERT(t, schedutil);
	KTEST_EXPECT_EQ(t, set_governor(policy, schedutil), 0);
	KTEST_EXPECT(t, busy_reaches_max(SCHED_FIFO));
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	cpufreq_cpu_put(policy);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
}

/* One call of this processor's frequency hook at a time of the test's own, with a fair utilisation of 0. */
struct HookCall {
	u64 time;
	unsigned int flags;
};

long call_hook_at_zero_util(void *arg)
{
	const auto *c = static_cast<const HookCall *>(arg);
	struct rq *rq = this_rq();
	unsigned long irqflags;

	raw_spin_lock_irqsave(&rq->lock, irqflags);
	struct update_util_data *data = this_cpu_read(cpufreq_update_util_data);
	const unsigned long util = rq->cfs.avg.util_avg;
	rq->cfs.avg.util_avg = 0;
	if (data)
		data->func(data, c->time, c->flags);
	rq->cfs.avg.util_avg = util;
	raw_spin_unlock_irqrestore(&rq->lock, irqflags);
	return data ? 0 : -ENODEV;
}

/*
 * schedutil's cached frequency after real-time work: an idle processor's
 * request after the maximum is resolved again and goes back down. The
 * test's times lie far past the run queue's clock, so that the hook's calls
 * from the scheduler in between decide nothing; each slow change is let run.
 */
void schedutil_down_after_real_time(struct ktest *t)
{
	KTEST_ASSERT(t, register_with(0, 400000) == 0);
	struct cpufreq_policy *policy = cpufreq_cpu_get(0);
	KTEST_ASSERT(t, policy);
	struct cpufreq_governor *schedutil = find_governor("schedutil");
	KTEST_ASSERT(t, schedutil);
	KTEST_EXPECT_EQ(t, set_governor(policy, schedutil), 0);

	struct Row {
		const char *name;
		unsigned int flags;
		unsigned int result;
	};
	static constexpr Row rows[] = {
		{ "idle", 0, F_MIN },
		{ "real-time run time", SCHED_CPUFREQ_RT, F_MAX },
		{ "idle again", 0, F_MIN },
		{ "deadline run time", SCHED_CPUFREQ_DL, F_MAX },
		{ "idle once more", 0, F_MIN },
	};
	/* Apart by more than any rate limit (the fallback latency's included). */
	constexpr u64 base = 1ULL << 62, step = 1ULL << 50;
	u64 time = base;
	for (const Row &r : rows) {
		HookCall c = { time, r.flags };
		time += step;
		KTEST_CASE_EQ(t, r.name, work_on_cpu(0, call_hook_at_zero_util, &c), 0L);
		/*
		 * The change leaves the scheduler through an interrupt work and a
		 * work item. A call made while the scheduler's own change is still
		 * in flight is dropped, as the governor means it to be, and a
		 * limits update lets the scheduler's next call through whatever
		 * its time: on a busy host either can leave the frequency
		 * elsewhere, so the call is made again, later, until the result
		 * has held for 50 ms. A repeated call is the same request: a
		 * wrong answer to it stays wrong in every round.
		 */
		const unsigned long end = jiffies + msecs_to_jiffies(10000);
		for (;;) {
			if (READ_ONCE(hw_freq[0]) == r.result) {
				msleep(50);
				if (READ_ONCE(hw_freq[0]) == r.result)
					break;
			}
			if (!time_before(jiffies, end))
				break;
			msleep(10);
			c.time = time;
			time += step;
			work_on_cpu(0, call_hook_at_zero_util, &c);
		}
		if (READ_ONCE(hw_freq[0]) != r.result)
			pr_info("ktest: %s: policy at %u kHz within %u..%u, governor %s\n", r.name, policy->cur,
				policy->min, policy->max, policy->governor ? policy->governor->name : "none");
		KTEST_CASE_EQ(t, r.name, READ_ONCE(hw_freq[0]), r.result);
	}
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	cpufreq_cpu_put(policy);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
}

/*
 * A governor's tunables held by a reader of their directory while the last
 * policy leaves the governor: the fields stay readable until the reader
 * lets go (the poisoning boot shows a free under it as 0x6b bytes).
 */
void governor_tunables_outlive_exit(struct ktest *t)
{
	static const struct {
		const char *gov, *file, *value, *shown;
	} cases[] = {
		{ "schedutil", "rate_limit_us", "4321", "4321\n" },
		{ "ondemand", "sampling_rate", "500000", "500000\n" },
	};
	static char buf[PAGE_SIZE];
	KTEST_ASSERT(t, register_with(0, 400000) == 0);
	/* The other processors' policies leave the shared tunables to processor 0's. */
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpufreq_policy *other = cpufreq_cpu_get(cpu);
		KTEST_ASSERT(t, other);
		KTEST_EXPECT_EQ(t, set_governor(other, &kt_gov), 0);
		cpufreq_cpu_put(other);
	}
	struct cpufreq_policy *policy = cpufreq_cpu_get(0);
	KTEST_ASSERT(t, policy);
	for (const auto &c : cases) {
		struct cpufreq_governor *gov = find_governor(c.gov);
		KTEST_CASE_EQ(t, c.gov, gov != nullptr, true);
		if (!gov)
			continue;
		KTEST_CASE_EQ(t, c.gov, set_governor(policy, gov), 0);

		struct kobject *kobj = nullptr;
		struct attribute *attr = nullptr;
		struct kernfs_node *dir = kernfs_find_and_get(get_governor_parent_kobj(policy)->sd, c.gov);
		if (dir) {
			kobj = kobject_get(static_cast<struct kobject *>(dir->priv));
			struct kernfs_node *f = kernfs_find_and_get(dir, c.file);
			if (f) {
				attr = static_cast<struct attribute *>(f->priv);
				kernfs_put(f);
			}
			kernfs_put(dir);
		}
		KTEST_CASE_EQ(t, c.gov, kobj && attr, true);
		if (kobj && attr) {
			const struct sysfs_ops *ops = kobj->ktype->sysfs_ops;
			const ssize_t len = (ssize_t)strlen(c.value);
			KTEST_CASE_EQ(t, c.gov, ops->store(kobj, attr, c.value, (size_t)len), len);
			/* The last (only) policy leaves the governor; the test still holds the directory. */
			KTEST_CASE_EQ(t, c.gov, set_governor(policy, &kt_gov), 0);
			KTEST_CASE_EQ(t, c.gov, ops->show(kobj, attr, buf), (ssize_t)strlen(c.shown));
			KTEST_CASE_EQ(t, c.gov, strcmp(buf, c.shown), 0);
			/* Nobody is there to take a new value. */
			KTEST_CASE_EQ(t, c.gov, ops->store(kobj, attr, "10", 2), (ssize_t)-EBUSY);
		} else {
			KTEST_CASE_EQ(t, c.gov, set_governor(policy, &kt_gov), 0);
		}
		kobject_put(kobj);
		/* A fresh start makes fresh tunables. */
		KTEST_CASE_EQ(t, c.gov, set_governor(policy, gov), 0);
		KTEST_CASE_EQ(t, c.gov, set_governor(policy, &kt_gov), 0);
	}
	cpufreq_cpu_put(policy);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
}

/* The power-save bias splits a period between the two table entries around the lowered frequency. */
void ondemand_powersave_bias(struct ktest *t)
{
	KTEST_ASSERT(t, register_with(0, 400000) == 0);
	struct cpufreq_policy *policy = cpufreq_cpu_get(0);
	KTEST_ASSERT(t, policy);
	KTEST_ASSERT(t, set_governor(policy, cpufreq_default_governor()) == 0);
	auto *policy_dbs = static_cast<struct policy_dbs_info *>(policy->governor_data);
	KTEST_ASSERT(t, policy_dbs);
	struct dbs_data *dbs_data = policy_dbs->dbs_data;
	auto *tuners = static_cast<struct od_dbs_tuners *>(dbs_data->tuners);
	struct od_policy_dbs_info *od = to_dbs_info(policy_dbs);
	struct Row {
		const char *name;
		unsigned int rate, bias, freq, min;
		unsigned int result, freq_lo, hi_us, lo_us;
	};
	/* Table 400, 800, ... 2000 MHz; the periods in µs. */
	static constexpr Row rows[] = {
		{ "a tenth off the top", 10000, 100, F_MAX, F_MIN, F_MAX, 1600000, 5000, 5000 },
		{ "a tenth off the top, a long period", 100000, 100, F_MAX, F_MIN, F_MAX, 1600000, 50000, 50000 },
		{ "a quarter off, a long period", 100000, 250, 1200000, F_MIN, 1200000, 800000, 25000, 75000 },
		{ "lowered onto an entry", 100000, 200, F_MAX, F_MIN, 1600000, 0, 0, 0 },
		/* The lower limit between two entries: the average falls below the lower neighbour. */
		{ "lowered below both neighbours", 100000, 600, 1200000, 1000000, 1200000, 800000, 0, 100000 },
	};
	{
		/* The governor's own samples wait meanwhile. */
		MutexGuard guard(policy_dbs->timer_mutex);
		const unsigned int saved_rate = dbs_data->sampling_rate;
		for (const Row &r : rows) {
			policy->min = r.min;
			dbs_data->sampling_rate = r.rate;
			tuners->powersave_bias = r.bias;
			od->freq_hi_delay_us = 0;
			KTEST_CASE_EQ(t, r.name, od_ops.powersave_bias_target(policy, r.freq, CPUFREQ_REL_HIGH), r.result);
			KTEST_CASE_EQ(t, r.name, od->freq_lo, r.freq_lo);
			KTEST_CASE_EQ(t, r.name, od->freq_hi_delay_us, r.hi_us);
			KTEST_CASE_EQ(t, r.name, od->freq_lo_delay_us, r.lo_us);
		}
		tuners->powersave_bias = 0;
		od->freq_lo = 0;
		dbs_data->sampling_rate = saved_rate;
		policy->min = F_MIN;
	}
	KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
	cpufreq_cpu_put(policy);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
}

void user_program_cpufreq(struct ktest *t)
{
	KTEST_ASSERT(t, register_with(0, 400000) == 0);
	/* No policy keeps the shared tunables of a governor alive behind the program's back. */
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
		KTEST_ASSERT(t, policy);
		KTEST_EXPECT_EQ(t, set_governor(policy, &kt_gov), 0);
		cpufreq_cpu_put(policy);
	}
	const char *const args[] = { nullptr };
	static const char *const lines[] = { "cpufreq_sysfs: files", "cpufreq_sysfs: governors and limits",
					     "cpufreq_sysfs: statistics", "cpufreq_sysfs: tunables",
					     "cpufreq_sysfs: boost", "cpufreq_sysfs: passed", nullptr };
	boosts = 0;
	ktest_uprog::check_run(t, { "cpufreq_sysfs", args, lines });
	/* Writing the value boost already has does not reach the driver. */
	KTEST_EXPECT_EQ(t, boosts, 2);
	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&drv), 0);
	cpufreq_unregister_governor(&kt_gov2);
	cpufreq_unregister_governor(&kt_gov);
}

} // namespace

KTEST_SUITE(cpufreq, KTEST_CASE(registration), KTEST_CASE(transitions), KTEST_CASE(limits_governors_and_sleep),
	    KTEST_CASE(cpus_offline_and_back), KTEST_CASE(against_offline), KTEST_CASE(policy_freed_under_readers),
	    KTEST_CASE(governors_under_load), KTEST_CASE(schedutil_down_after_real_time),
	    KTEST_CASE(governor_tunables_outlive_exit), KTEST_CASE(ondemand_powersave_bias),
	    KTEST_CASE(user_program_cpufreq));
