/*
 * The CPU idle framework with a driver of the test's own ("ktest_idle",
 * halting states of exit latency 2, 10 and 100 us, the last stopping the
 * local timer): registration and its refusals, the polling state, the
 * deepest-state search around disabled states, entering a state with its
 * counters, the idle loop using the driver, the sysfs files from user
 * space; the governors' arithmetic (menu's pattern detector, learning and
 * multiplier; the ladder's steps) and the system PM QoS classes.
 */
#include "../../drivers/cpuidle/cpuidle.h"
#include "../../drivers/cpuidle/governors/menu.h"
#include "ktest_threads.h"
#include "ktest_uprog.h"
#include <varno/cpu.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/ktime.h>
#include <varno/sched/clock.h>
#include <varno/migrate_disable.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/pm_qos.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <asm/irqflags.h>
#include "../../kernel/time/tick-sched.h"

namespace {

/* Busy-waits this many microseconds instead of halting when the tester's processor enters a state. */
int busy_us;
int busy_cpu = -1;
int busy_result;
int entered[CPUIDLE_STATE_MAX];

int kt_enter(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	if ((int)dev->cpu == READ_ONCE(busy_cpu)) {
		udelay((unsigned long)busy_us);
		entered[index]++;
		return busy_result ? busy_result : index;
	}
	native_safe_halt();
	/*
	 * A state that stops the local timer runs under the broadcast device
	 * and returns with interrupts off, as a real driver's MWAIT does.
	 */
	if (drv->states[index].flags & CPUIDLE_STATE_TIMER_STOPS)
		local_irq_disable();
	return index;
}

struct cpuidle_driver kt_driver;

void init_driver(struct cpuidle_driver *drv)
{
	static constexpr struct {
		const char *name;
		unsigned int latency, residency, flags;
	} states[] = {
		{ "KT1", 2, 2, 0 },
		{ "KT2", 10, 20, 0 },
		{ "KT3", 100, 200, CPUIDLE_STATE_TIMER_STOPS },
	};
	memset(drv, 0, sizeof(*drv));
	drv->name = "ktest_idle";
	/* State 0 is written over by the core. */
	strscpy(drv->states[0].name, "junk", CPUIDLE_NAME_LEN);
	drv->states[0].exit_latency = 77;
	for (unsigned int i = 0; i < ARRAY_SIZE(states); i++) {
		struct cpuidle_state *s = &drv->states[i + 1];

		strscpy(s->name, states[i].name, CPUIDLE_NAME_LEN);
		s->exit_latency = states[i].latency;
		s->target_residency = states[i].residency;
		s->flags = states[i].flags;
		s->power_usage = 1;
		s->enter = kt_enter;
	}
	drv->state_count = 1 + ARRAY_SIZE(states);
}

void registration(struct ktest *t)
{
	init_driver(&kt_driver);
	struct cpuidle_driver empty = {};
	KTEST_EXPECT_EQ(t, cpuidle_register_driver(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, cpuidle_register_driver(&empty), -EINVAL);
	/* A state count past the state table, or below zero, is refused before anything reads the table. */
	const int bad_counts[] = { CPUIDLE_STATE_MAX + 1, -1 };
	for (const int count : bad_counts) {
		struct cpuidle_driver bad;
		init_driver(&bad);
		bad.state_count = count;
		KTEST_CASE_EQ(t, count < 0 ? "negative state count" : "state count past the table",
			      cpuidle_register_driver(&bad), -EINVAL);
	}
	KTEST_EXPECT_EQ(t, cpuidle_get_driver(), nullptr);
	KTEST_ASSERT(t, cpuidle_register(&kt_driver, nullptr) == 0);

	KTEST_EXPECT_EQ(t, cpuidle_get_driver(), &kt_driver);
	KTEST_EXPECT_EQ(t, kt_driver.bctimer, 1U);
	KTEST_EXPECT_STREQ(t, kt_driver.states[0].name, "POLL");
	KTEST_EXPECT_EQ(t, kt_driver.states[0].exit_latency, 0U);
	KTEST_EXPECT_EQ(t, kt_driver.states[0].power_usage, -1);
	KTEST_EXPECT(t, kt_driver.states[0].enter == poll_idle);
	KTEST_EXPECT(t, cpumask_equal(kt_driver.cpumask, cpu_possible_mask));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);
		KTEST_ASSERT(t, dev == &per_cpu(cpuidle_dev, cpu));
		KTEST_EXPECT(t, dev->registered && dev->enabled);
		KTEST_EXPECT(t, !cpuidle_not_available(&kt_driver, dev));
	}

	struct cpuidle_driver second;
	init_driver(&second);
	KTEST_EXPECT_EQ(t, cpuidle_register_driver(&second), -EBUSY);
	KTEST_EXPECT_EQ(t, cpuidle_register_device(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, cpuidle_register_device(&per_cpu(cpuidle_dev, 0)), -EBUSY);
	KTEST_EXPECT_EQ(t, cpuidle_driver_ref(), &kt_driver);
	KTEST_EXPECT_EQ(t, kt_driver.refcnt, 1);
	cpuidle_driver_unref();
	KTEST_EXPECT_EQ(t, kt_driver.refcnt, 0);
}

/* The idle loop goes through the driver: some state of this processor counts entries. */
void idle_loop_uses_driver(struct ktest *t)
{
	KTEST_ASSERT(t, cpuidle_get_driver() == &kt_driver);
	auto total = [] {
		unsigned long long n = 0;
		unsigned int cpu;
		for_each_online_cpu(cpu)
			for (int i = 0; i < kt_driver.state_count; i++)
				n += READ_ONCE(per_cpu(cpuidle_dev, cpu).states_usage[i].usage);
		return n;
	};
	const unsigned long long before = total();
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
			     msleep(5);
			     return total() > before + 3;
		     }));
}

void deepest_state_and_entering(struct ktest *t)
{
	KTEST_ASSERT(t, cpuidle_get_driver() == &kt_driver);
	preempt_disable();
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	const int cpu = smp_processor_id();

	KTEST_EXPECT_EQ(t, cpuidle_find_deepest_state(&kt_driver, dev), 3);
	dev->states_usage[3].disable = 1;
	KTEST_EXPECT_EQ(t, cpuidle_find_deepest_state(&kt_driver, dev), 2);
	kt_driver.states[2].disabled = true;
	KTEST_EXPECT_EQ(t, cpuidle_find_deepest_state(&kt_driver, dev), 1);
	kt_driver.states[1].disabled = true;
	KTEST_EXPECT_EQ(t, cpuidle_find_deepest_state(&kt_driver, dev), 0);
	/* No state can freeze. */
	KTEST_EXPECT_EQ(t, cpuidle_enter_freeze(&kt_driver, dev), 0);
	kt_driver.states[1].disabled = kt_driver.states[2].disabled = false;
	dev->states_usage[3].disable = 0;

	/* Entering: the residency in microseconds, the entered state's counters. */
	struct Row {
		int index, result, busy;
		int want_entered; /* -1: nothing counted */
	};
	static constexpr Row rows[] = {
		{ 2, 0, 2000, 2 },
		{ 1, 0, 0, 1 },
		{ 2, -5, 500, -1 },
	};
	for (const Row &r : rows) {
		const struct cpuidle_state_usage before = dev->states_usage[r.index];
		busy_us = r.busy;
		busy_result = r.result;
		WRITE_ONCE(busy_cpu, cpu);
		local_irq_disable();
		const int got = cpuidle_enter(&kt_driver, dev, r.index);
		KTEST_EXPECT(t, !irqs_disabled());
		WRITE_ONCE(busy_cpu, -1);
		if (r.want_entered < 0) {
			KTEST_EXPECT_EQ(t, got, r.result);
			KTEST_EXPECT_EQ(t, dev->last_residency, 0);
			KTEST_EXPECT_EQ(t, dev->states_usage[r.index].usage, before.usage);
			continue;
		}
		KTEST_EXPECT_EQ(t, got, r.want_entered);
		/*
		 * The residency covers the busy time, read on the scheduler's
		 * clock; an unstable one (processors' counters found out of
		 * step) stands still past a tick that interrupts-off time
		 * holds back, so only a stable one must see all of it.
		 */
		if (sched_clock_stable())
			KTEST_EXPECT(t, dev->last_residency >= r.busy);
		else
			KTEST_EXPECT(t, dev->last_residency >= 0);
		KTEST_EXPECT_EQ(t, dev->states_usage[got].usage, before.usage + 1);
		KTEST_EXPECT_EQ(t, dev->states_usage[got].time - before.time, (unsigned long long)dev->last_residency);
	}
	busy_result = 0;
	preempt_enable();
}

void user_program_cpuidle_sysfs(struct ktest *t)
{
	KTEST_ASSERT(t, cpuidle_get_driver() == &kt_driver);
	char n[8];
	snprintf(n, sizeof(n), "%d", kt_driver.state_count);
	/* Booted with "cpuidle_sysfs_switch": the governor file is writable. */
	const bool switchable = strstr(saved_command_line, "cpuidle_sysfs_switch");
	const char *const args[] = { n, tick_nohz_enabled ? "menu" : "ladder", switchable ? "switch" : "noswitch",
				     nullptr };
	static const char *const lines[] = { "cpuidle_sysfs: global files", "cpuidle_sysfs: state files",
					     "cpuidle_sysfs: disable", "cpuidle_sysfs: passed", nullptr };
	static const char *const switch_lines[] = { "cpuidle_sysfs: global files", "cpuidle_sysfs: governor switch",
						    "cpuidle_sysfs: state files", "cpuidle_sysfs: disable",
						    "cpuidle_sysfs: passed", nullptr };
	ktest_uprog::check_run(t, { "cpuidle_sysfs", args, switchable ? switch_lines : lines });
}

void unregistration(struct ktest *t)
{
	KTEST_ASSERT(t, cpuidle_get_driver() == &kt_driver);
	cpuidle_unregister(&kt_driver);
	KTEST_EXPECT_EQ(t, cpuidle_get_driver(), nullptr);
	KTEST_EXPECT_EQ(t, kt_driver.bctimer, 0U);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, per_cpu(cpuidle_devices, cpu), nullptr);
		KTEST_EXPECT(t, !per_cpu(cpuidle_dev, cpu).registered);
	}
	/* The idle loop is back on the default routine and play-dead has nothing to offer. */
	KTEST_EXPECT_EQ(t, cpuidle_play_dead(), -ENODEV);
	/*
	 * With no enabled device a pause and resume (a suspend's) leave the
	 * framework out of use: even an enabled device is not offered to the
	 * idle loop.
	 */
	cpuidle_pause();
	cpuidle_resume();
	struct cpuidle_device enabled = {};
	enabled.enabled = 1;
	KTEST_EXPECT(t, cpuidle_not_available(&kt_driver, &enabled));
}

/* The switch that takes the framework out of use is the boot option "cpuidle.off", not a bare "off". */
void off_switch_name(struct ktest *t)
{
	auto find = [](const char *name) -> const struct kernel_param * {
		for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
			if (!strcmp(kp->name, name))
				return kp;
		return nullptr;
	};
	KTEST_EXPECT(t, find("cpuidle.off") != nullptr);
	KTEST_EXPECT(t, find("off") == nullptr);
}

/* ---- governors ---- */

void governor_registry(struct ktest *t)
{
	struct cpuidle_governor no_select = { .name = "noselect" };
	struct cpuidle_governor dup = { .name = "MENU", .rating = 99, .select = [](struct cpuidle_driver *,
										     struct cpuidle_device *) { return 0; } };

	KTEST_EXPECT_EQ(t, cpuidle_register_governor(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, cpuidle_register_governor(&no_select), -EINVAL);
	KTEST_EXPECT_EQ(t, cpuidle_register_governor(&dup), -EEXIST);
	/* menu wins with the tickless mode whatever the order of registration; ladder without it. */
	KTEST_ASSERT(t, cpuidle_curr_governor);
	KTEST_EXPECT_STREQ(t, cpuidle_curr_governor->name, tick_nohz_enabled ? "menu" : "ladder");
}

void menu_pattern_detector(struct ktest *t)
{
	struct Row {
		const char *name;
		unsigned int intervals[MENU_INTERVALS];
		unsigned int want;
	};
	static constexpr Row rows[] = {
		{ "all equal", { 100, 100, 100, 100, 100, 100, 100, 100 }, 100 },
		{ "one outlier dropped", { 100, 100, 100, 10000, 100, 100, 100, 100 }, 100 },
		{ "two equal outliers dropped at once", { 10000, 100, 100, 100, 100, 100, 100, 10000 }, 100 },
		{ "no pattern", { 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000 }, UINT_MAX },
		{ "small spread", { 90, 110, 90, 110, 90, 110, 90, 110 }, 100 },
	};
	for (const Row &r : rows) {
		struct menu_device d = {};
		memcpy(d.intervals, r.intervals, sizeof(d.intervals));
		KTEST_CASE_EQ(t, r.name, get_typical_interval(&d), r.want);
	}
}

void menu_learning(struct ktest *t)
{
	struct Row {
		const char *name;
		unsigned int measured, lat, next_timer, factor;
		unsigned int want_interval, want_factor;
	};
	static constexpr Row rows[] = {
		/* 30 is not above twice 20: halved. */
		{ "short period halved", 30, 20, 1000, 8192, 15, 8192 - 1024 + 1024 * 15 / 1000 },
		{ "exit latency taken off", 500, 20, 1000, 8192, 480, 8192 - 1024 + 1024 * 480 / 1000 },
		{ "capped at the next timer", 5000, 0, 1000, 8192, 1000, 8192 - 1024 + 1024 },
		{ "beyond the interesting range", 60000, 0, 100000, 4096, 60000, 4096 - 512 + 1024 },
	};
	for (const Row &r : rows) {
		struct menu_device d = {};
		d.bucket = 3;
		d.correction_factor[3] = r.factor;
		d.next_timer_us = r.next_timer;
		d.interval_ptr = 7;
		menu_learn(&d, r.measured, r.lat);
		KTEST_CASE_EQ(t, r.name, d.intervals[7], r.want_interval);
		KTEST_CASE_EQ(t, r.name, d.correction_factor[3], r.want_factor);
		KTEST_CASE_EQ(t, r.name, d.interval_ptr, 0);
	}
	/* One task waiting for I/O at load 0.00 gives 11; load 1.50 (3072/2048) with none 31. */
	KTEST_EXPECT_EQ(t, performance_multiplier(1, 0), 11);
	KTEST_EXPECT_EQ(t, performance_multiplier(0, 3072), 31);
}

/* The ladder through its operations, on a device of its own (ladder is not the current governor). */
void ladder_steps(struct ktest *t)
{
	struct cpuidle_governor *ladder = nullptr, *g;
	list_for_each_entry(g, &cpuidle_governors, governor_list)
		if (!strcmp(g->name, "ladder"))
			ladder = g;
	KTEST_ASSERT(t, ladder && ladder != cpuidle_curr_governor);

	struct cpuidle_driver drv;
	init_driver(&drv);
	drv.states[0].exit_latency = 0;
	struct cpuidle_device dev = {};
	/* Its data is per processor: stay on one, though sleeping in between. */
	migrate_disable();
	dev.cpu = smp_processor_id();
	KTEST_EXPECT_EQ(t, ladder->enable(&drv, &dev), 0);

	struct Step {
		int residency, want;
	};
	static constexpr Step steps[] = {
		/* Four long periods in state 1 (latency 2) promote. */
		{ 10, 1 }, { 10, 1 }, { 10, 1 }, { 10, 2 },
		/* One short one in state 2 (latency 10: 15 - 10 < 10) demotes. */
		{ 15, 1 },
		/* Back up: four long periods, a neutral one in between does not reset the count. */
		{ 10, 1 }, { 10, 1 }, { 3, 1 }, { 10, 1 }, { 10, 2 },
		/* Long periods in state 2 (above 20) promote to 3, the deepest. */
		{ 50, 2 }, { 50, 2 }, { 50, 2 }, { 50, 3 },
		/* Deepest: no promotion; residency 150 - 100 = 50 < 100 demotes. */
		{ 150, 2 },
	};
	int i = 0;
	for (const Step &s : steps) {
		dev.last_residency = s.residency;
		const int got = ladder->select(&drv, &dev);
		ladder->reflect(&dev, got);
		if (got != s.want)
			ktest_fail(t, __FILE__, __LINE__, "ladder step %d: state %d, expected %d", i, got, s.want);
		i++;
	}

	/*
	 * A latency target that excludes the current state drops at once (a
	 * residency below the exit latency would have promoted); 0 selects polling.
	 */
	struct pm_qos_request req = {};
	dev.last_residency = 1;
	pm_qos_add_request(&req, PM_QOS_CPU_DMA_LATENCY, 5);
	int got = ladder->select(&drv, &dev);
	KTEST_EXPECT_EQ(t, got, 1);
	ladder->reflect(&dev, got);
	pm_qos_update_request(&req, 0);
	KTEST_EXPECT_EQ(t, ladder->select(&drv, &dev), 0);
	pm_qos_remove_request(&req);
	migrate_enable();
}

/*
 * A driver with the polling state alone (as intel_idle registers when the
 * processor reports none of its table's MWAIT states): both governors
 * choose state 0, never an index past the driver's states.
 */
void single_state_driver(struct ktest *t)
{
	struct cpuidle_driver drv;
	init_driver(&drv);
	drv.state_count = 1;
	drv.states[0].exit_latency = 0;
	struct cpuidle_device dev = {};
	migrate_disable();
	dev.cpu = smp_processor_id();
	static const char *const names[] = { "menu", "ladder" };
	for (const char *name : names) {
		struct cpuidle_governor *gov = nullptr, *g;
		list_for_each_entry(g, &cpuidle_governors, governor_list)
			if (!strcmp(g->name, name))
				gov = g;
		KTEST_ASSERT(t, gov);
		/*
		 * Menu looks at state 1 only for a wait longer than 20 us until
		 * the next timer: idle a little until this processor's is.
		 */
		int got = -1;
		for (int tries = 0; tries < 100 && got < 0; tries++) {
			msleep(2);
			preempt_disable();
			if (ktime_to_us(tick_nohz_get_sleep_length()) > 100) {
				KTEST_EXPECT_EQ(t, gov->enable(&drv, &dev), 0);
				dev.last_residency = 500;
				got = gov->select(&drv, &dev);
			}
			preempt_enable();
		}
		KTEST_CASE_EQ(t, name, got, 0);
	}
	migrate_enable();
}

/* ---- system PM QoS ---- */

struct Seen {
	int calls;
	unsigned long last;
	unsigned long values[8];	/* the first eight notices, in order */
};
Seen seen;

int qos_notify(struct notifier_block *, unsigned long value, void *)
{
	if (seen.calls < 8)
		seen.values[seen.calls] = value;
	seen.calls++;
	seen.last = value;
	return NOTIFIER_RESULT_OK;
}

void qos_classes(struct ktest *t)
{
	struct notifier_block nb = { .notifier_call = qos_notify };
	struct pm_qos_request a = {}, b = {};

	seen = {};
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 2000000000);
	KTEST_EXPECT_EQ(t, pm_qos_add_notifier(PM_QOS_NETWORK_LATENCY, &nb), 0);
	pm_qos_add_request(&a, PM_QOS_NETWORK_LATENCY, 100);
	KTEST_EXPECT(t, pm_qos_request_active(&a));
	pm_qos_add_request(&b, PM_QOS_NETWORK_LATENCY, 20);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 20);
	KTEST_EXPECT_EQ(t, seen.calls, 2);
	/* The same value again: no change, no notice. */
	pm_qos_update_request(&b, 20);
	KTEST_EXPECT_EQ(t, seen.calls, 2);
	pm_qos_remove_request(&b);
	KTEST_EXPECT(t, !pm_qos_request_active(&b));
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 100);
	KTEST_EXPECT_EQ(t, seen.last, 100UL);

	/*
	 * A time-limited request reverts to the default; updating it first
	 * cancels that. The 1 ms may well pass before the value is read back
	 * on a loaded host, so the notices show that 50 was in force and then
	 * the default.
	 */
	const int before = seen.calls;
	pm_qos_update_request_timeout(&a, 50, 1000);
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[] { return pm_qos_request(PM_QOS_NETWORK_LATENCY) == 2000000000; }));
	KTEST_EXPECT_EQ(t, seen.calls, before + 2);
	if (seen.calls == before + 2) {
		KTEST_EXPECT_EQ(t, seen.values[before], 50UL);
		KTEST_EXPECT_EQ(t, seen.values[before + 1], 2000000000UL);
	}
	pm_qos_update_request_timeout(&a, 40, 1000000);
	pm_qos_update_request(&a, 30);
	msleep(20);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 30);
	pm_qos_remove_request(&a);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 2000000000);
	KTEST_EXPECT_EQ(t, pm_qos_remove_notifier(PM_QOS_NETWORK_LATENCY, &nb), 0);
}

void user_program_pm_qos_dev(struct ktest *t)
{
	const char *const args[] = { nullptr };
	static const char *const lines[] = { "pm_qos_dev: defaults", "pm_qos_dev: binary and text requests",
					     "pm_qos_dev: aggregates and the listing", "pm_qos_dev: passed", nullptr };
	ktest_uprog::check_run(t, { "pm_qos_dev", args, lines });
}

} // namespace

KTEST_SUITE(cpuidle, KTEST_CASE(governor_registry), KTEST_CASE(menu_pattern_detector), KTEST_CASE(menu_learning),
	    KTEST_CASE(ladder_steps), KTEST_CASE(single_state_driver), KTEST_CASE(registration),
	    KTEST_CASE(idle_loop_uses_driver),
	    KTEST_CASE(deepest_state_and_entering), KTEST_CASE(user_program_cpuidle_sysfs),
	    KTEST_CASE(unregistration), KTEST_CASE(off_switch_name), KTEST_CASE(qos_classes), KTEST_CASE(user_program_pm_qos_dev));
