/*
 * The Intel P-state driver against simulated registers (QEMU has no
 * P-state control): the model operations reading the limits, the value
 * written for a P-state, the controller and the load estimate, sampling
 * (baseline, idle, adjustment), and the driver under the frequency core
 * with policy limits and the performance mode.
 */
#include "../../drivers/cpufreq/intel_pstate.h"
#include "ktest_uprog.h"
#include <varno/cpufreq.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct SimMsr {
	u32 msr;
	u64 value;
	bool present;
};
SimMsr sim[24];
u64 perf_ctl[NR_CPUS];
int perf_ctl_writes;

SimMsr *find(u32 msr)
{
	for (SimMsr &m : sim)
		if (m.present && m.msr == msr)
			return &m;
	return nullptr;
}

void sim_set(u32 msr, u64 value)
{
	SimMsr *m = find(msr);
	if (!m)
		for (SimMsr &e : sim)
			if (!e.present) {
				m = &e;
				break;
			}
	*m = { msr, value, true };
}

int sim_read(unsigned int, u32 msr, u64 *val)
{
	const SimMsr *m = find(msr);
	if (!m)
		return -EIO;
	*val = m->value;
	return 0;
}

int sim_write(unsigned int cpu, u32 msr, u64 val)
{
	if (msr == MSR_IA32_PERF_CTL) {
		perf_ctl[cpu] = val;
		perf_ctl_writes++;
		return 0;
	}
	sim_set(msr, val);
	return 0;
}

/* A core processor: P-states 8 (lowest) to 20 (highest non-turbo), turbo 30. */
void core_machine()
{
	memset(sim, 0, sizeof(sim));
	sim_set(MSR_PLATFORM_INFO, (8ULL << 40) | (20ULL << 8));
	sim_set(MSR_TURBO_RATIO_LIMIT, 30);
	sim_set(MSR_IA32_MISC_ENABLE, 0);
	sim_set(MSR_IA32_APERF, 1000);
	sim_set(MSR_IA32_MPERF, 1000);
	intel_pstate_msr = { sim_read, sim_write };
	copy_pid_params(&core_params.pid_policy);
	copy_cpu_funcs(&core_params.funcs);
	limits = &powersave_limits;
}

struct intel_pstate_msr_ops saved_msr;

void model_operations(struct ktest *t)
{
	saved_msr = intel_pstate_msr;
	core_machine();
	KTEST_EXPECT_EQ(t, pstate_funcs.get_min(), 8);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_max(), 20);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_max_physical(), 20);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_turbo(), 30);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_scaling(), 100000);
	/* A turbo limit below the highest non-turbo ratio is raised to it. */
	sim_set(MSR_TURBO_RATIO_LIMIT, 12);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_turbo(), 20);

	/* The turbo activation ratio replaces the maximum when it sits just below the TDP level's ratio. */
	struct Row {
		const char *name;
		u64 level, level_value, tar;
		int max;
	};
	static constexpr Row rows[] = {
		{ "level 0 matches", 0, 19, 18, 18 },
		{ "level 1 matches", 1, 19ULL << 16, 18, 18 },
		{ "level 1 misses", 1, 19ULL << 16, 17, 20 },
	};
	for (const Row &r : rows) {
		core_machine();
		sim_set(MSR_PLATFORM_INFO, (8ULL << 40) | (1ULL << 33) | (20ULL << 8));
		sim_set(MSR_CONFIG_TDP_CONTROL, r.level);
		sim_set(MSR_CONFIG_TDP_NOMINAL + (u32)r.level, r.level_value);
		sim_set(MSR_TURBO_ACTIVATION_RATIO, r.tar);
		KTEST_CASE_EQ(t, r.name, pstate_funcs.get_max(), r.max);
	}
	/* Without configurable TDP levels the activation ratio is ignored. */
	core_machine();
	sim_set(MSR_TURBO_ACTIVATION_RATIO, 18);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_max(), 20);

	struct cpudata cpu = {};
	limits->no_turbo = 0;
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 21), 21ULL << 8);
	limits->no_turbo = 1;
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 21), (21ULL << 8) | (1ULL << 32));
	limits->turbo_disabled = 1;
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 21), 21ULL << 8);
	limits->no_turbo = limits->turbo_disabled = 0;

	/* Atom: the voltage goes with the P-state, the turbo voltage above the maximum. */
	copy_cpu_funcs(&silvermont_params.funcs);
	sim_set(MSR_ATOM_CORE_RATIOS, (16ULL << 16) | (8ULL << 8));
	sim_set(MSR_ATOM_CORE_TURBO_RATIOS, 20);
	sim_set(MSR_ATOM_CORE_VIDS, (60ULL << 16) | (20ULL << 8));
	sim_set(MSR_ATOM_CORE_TURBO_VIDS, 70);
	sim_set(MSR_FSB_FREQ, 2);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_min(), 8);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_max(), 16);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_turbo(), 20);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_scaling(), 133300);
	cpu.pstate.min_pstate = 8;
	cpu.pstate.max_pstate = 16;
	pstate_funcs.get_vid(&cpu);
	KTEST_EXPECT_EQ(t, cpu.vid.ratio, 5 * 256); /* (60 - 20) / (16 - 8) */
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 8), (8ULL << 8) | 20);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 12), (12ULL << 8) | 40);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 16), (16ULL << 8) | 60);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 18), (18ULL << 8) | 70);
	/* A single non-turbo P-state: no voltage slope, and nothing divided by zero. */
	cpu.pstate.max_pstate = 8;
	pstate_funcs.get_vid(&cpu);
	KTEST_EXPECT_EQ(t, cpu.vid.ratio, 0);
	KTEST_EXPECT_EQ(t, pstate_funcs.get_val(&cpu, 8), (8ULL << 8) | 20);
	intel_pstate_msr = saved_msr;
}

/* HWP: the request written for the limits keeps its other bits; without turbo the guaranteed level caps it. */
void hwp_range(struct ktest *t)
{
	saved_msr = intel_pstate_msr;
	core_machine();
	const struct perf_limits saved_limits = *limits;
	auto *policy = static_cast<struct cpufreq_policy *>(kzalloc(sizeof(struct cpufreq_policy), GFP_KERNEL));
	KTEST_ASSERT(t, policy);
	cpumask_copy(policy->cpus, cpumask_of(0));
	/* Lowest 4, guaranteed 20, highest 40. */
	sim_set(MSR_HWP_CAPABILITIES, (4ULL << 24) | (20ULL << 8) | 40);
	struct Row {
		const char *name;
		int min_pct, max_pct, no_turbo;
		u64 min, max;
	};
	static constexpr Row rows[] = {
		{ "whole range", 0, 100, 0, 4, 40 },
		{ "no turbo", 0, 100, 1, 4, 20 },
		{ "no turbo, a limit under the guaranteed level", 0, 25, 1, 4, 13 },
		{ "half to half", 50, 50, 0, 22, 22 },
	};
	const int saved_hwp = hwp_active;
	hwp_active = 1;
	for (const Row &r : rows) {
		sim_set(MSR_HWP_REQUEST, 0xAB0000ULL | 0xFFFF);
		limits->min_perf_pct = r.min_pct;
		limits->max_perf_pct = r.max_pct;
		limits->no_turbo = r.no_turbo;
		KTEST_CASE_EQ(t, r.name, intel_pstate_driver.resume(policy), 0);
		u64 req = 0;
		sim_read(0, MSR_HWP_REQUEST, &req);
		KTEST_CASE_EQ(t, r.name, req & 0xff, r.min);
		KTEST_CASE_EQ(t, r.name, (req >> 8) & 0xff, r.max);
		KTEST_CASE_EQ(t, r.name, req >> 16, 0xABULL);
	}
	hwp_active = saved_hwp;
	*limits = saved_limits;
	kfree(policy);
	intel_pstate_msr = saved_msr;
}

/* A processor record at P-state 20 of 8..20 (turbo 30), its controller reset. */
struct cpudata *new_cpu()
{
	auto *cpu = static_cast<struct cpudata *>(kzalloc(sizeof(struct cpudata), GFP_KERNEL));
	cpu->pstate = { .current_pstate = 20, .min_pstate = 8, .max_pstate = 20, .max_pstate_physical = 20,
			.scaling = 100000, .turbo_pstate = 30 };
	intel_pstate_busy_pid_reset(cpu);
	return cpu;
}

void controller_and_load(struct ktest *t)
{
	saved_msr = intel_pstate_msr;
	core_machine();
	struct cpudata *cpu = new_cpu();
	KTEST_ASSERT(t, cpu);
	/* The turbo state is read from processor 0's record. */
	struct cpudata **saved_data = all_cpu_data;
	struct cpudata *records[1] = { cpu };
	all_cpu_data = records;
	KTEST_EXPECT_EQ(t, cpu->pid.setpoint, 97 * 256);
	KTEST_EXPECT_EQ(t, cpu->pid.p_gain, 51);
	KTEST_EXPECT_EQ(t, cpu->pid.last_err, 97 * 256 - 25600);

	struct Row {
		const char *name;
		u64 aperf, mperf, duration_ms;
		int target;
	};
	/* Busy throughout (the counters run for the whole 10 ms), at P-state 20. */
	static constexpr Row rows[] = {
		{ "achieved what it asked", 10000000, 10000000, 10, 21 },
		{ "at the setpoint", 9700000, 10000000, 10, 20 },
		{ "well below", 5000000, 10000000, 10, 11 },
		/* Idle for four periods: a quarter of the performance counts. */
		{ "after a long idle", 10000000, 10000000, 40, 6 },
	};
	for (const Row &r : rows) {
		intel_pstate_busy_pid_reset(cpu);
		cpu->pstate.current_pstate = 20;
		cpu->sample.aperf = r.aperf;
		cpu->sample.mperf = r.mperf;
		cpu->sample.tsc = r.mperf;
		cpu->sample.core_avg_perf = (s32)((r.aperf << EXT_FRAC_BITS) / r.mperf);
		cpu->last_sample_time = 1000000000;
		cpu->sample.time = cpu->last_sample_time + r.duration_ms * 1000000;
		KTEST_CASE_EQ(t, r.name, get_target_pstate_use_performance(cpu), r.target);
	}
	/* Busy under 1% of a normal period: no performance at all. */
	intel_pstate_busy_pid_reset(cpu);
	cpu->sample.mperf = 100;
	cpu->sample.tsc = 20000;
	cpu->sample.time = cpu->last_sample_time + 10000000;
	get_target_pstate_use_performance(cpu);
	KTEST_EXPECT_EQ(t, cpu->sample.busy_scaled, 0);
	/* A negative period written to "sample_rate_ms" and two samples at one instant: taken as a normal period. */
	const s64 saved_rate_ns = pid_params.sample_rate_ns;
	pid_params.sample_rate_ns = -1000000;
	intel_pstate_busy_pid_reset(cpu);
	cpu->sample.mperf = cpu->sample.tsc = 10000000;
	cpu->sample.core_avg_perf = 1 << EXT_FRAC_BITS;
	cpu->sample.time = cpu->last_sample_time;
	get_target_pstate_use_performance(cpu);
	KTEST_EXPECT_EQ(t, cpu->sample.busy_scaled, 100 * 256);
	pid_params.sample_rate_ns = saved_rate_ns;

	/* Atom-class load: busy 100% targets 125% of turbo before clamping; half busy lands half way. */
	cpu->sample.mperf = cpu->sample.tsc = 10000000;
	cpu->sample.core_avg_perf = 1 << EXT_FRAC_BITS;
	cpu->iowait_boost = 0;
	KTEST_EXPECT_EQ(t, get_target_pstate_use_cpu_load(cpu), 37);
	int lo, hi;
	intel_pstate_get_min_max(cpu, &lo, &hi);
	KTEST_EXPECT_EQ(t, hi, 30);
	KTEST_EXPECT_EQ(t, lo, 8);
	cpu->sample.mperf = 5000000;
	cpu->sample.core_avg_perf = 0;
	KTEST_EXPECT_EQ(t, get_target_pstate_use_cpu_load(cpu), 18);
	/* An I/O-wait boost counts as full load once, then halves. */
	cpu->iowait_boost = 256;
	KTEST_EXPECT_EQ(t, get_target_pstate_use_cpu_load(cpu), 37);
	KTEST_EXPECT_EQ(t, cpu->iowait_boost, 128U);

	/* Sampling: a baseline first, an unchanged MPERF discarded, then an adjustment. */
	perf_ctl_writes = 0;
	cpu->cpu = 0;
	cpu->sample = {};
	cpu->prev_aperf = cpu->prev_mperf = cpu->prev_tsc = 0;
	cpu->last_sample_time = 0;
	intel_pstate_busy_pid_reset(cpu);
	const u64 t0 = 5000000000ULL;
	unsigned long flags;
	local_irq_save(flags);
	intel_pstate_update_util(&cpu->update_util, t0, 0);
	const u64 base_time = cpu->sample.time;
	intel_pstate_update_util(&cpu->update_util, t0 + 5000000, 0);
	const u64 early_time = cpu->sample.time;
	intel_pstate_update_util(&cpu->update_util, t0 + 10000000, 0);
	const u64 idle_time = cpu->sample.time;
	sim_set(MSR_IA32_APERF, 1000 + 10000000);
	sim_set(MSR_IA32_MPERF, 1000 + 10000000);
	intel_pstate_update_util(&cpu->update_util, t0 + 10000000, 0);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, base_time, t0);
	KTEST_EXPECT_EQ(t, early_time, t0);
	KTEST_EXPECT_EQ(t, idle_time, t0);
	KTEST_EXPECT_EQ(t, cpu->sample.time, t0 + 10000000);
	KTEST_EXPECT_EQ(t, cpu->sample.core_avg_perf, 1 << EXT_FRAC_BITS);
	KTEST_EXPECT_EQ(t, cpu->pstate.current_pstate, 21);
	KTEST_EXPECT_EQ(t, perf_ctl_writes, 1);
	KTEST_EXPECT_EQ(t, perf_ctl[0], 21ULL << 8);
	all_cpu_data = saved_data;
	kfree(cpu);
	intel_pstate_msr = saved_msr;
}

struct cpufreq_policy *policy_of(unsigned int cpu)
{
	struct cpufreq_policy *p = cpufreq_cpu_get(cpu);
	if (p)
		cpufreq_cpu_put(p);
	return p;
}

int apply(struct cpufreq_policy *policy, unsigned int mode, unsigned int min, unsigned int max)
{
	struct cpufreq_policy copy;
	RwSemWriteGuard guard(policy->rwsem);
	memcpy(&copy, policy, sizeof(copy));
	copy.policy = mode;
	copy.min = min;
	copy.max = max;
	return cpufreq_set_policy(policy, &copy);
}

void driver_on_simulated_registers(struct ktest *t)
{
	if (cpufreq_get_current_driver())
		KTEST_SKIP(t, "another frequency driver is registered");
	saved_msr = intel_pstate_msr;
	core_machine();
	struct cpudata **saved_data = all_cpu_data;
	all_cpu_data = static_cast<struct cpudata **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
	KTEST_ASSERT(t, all_cpu_data);
	KTEST_ASSERT(t, cpufreq_register_driver(&intel_pstate_driver) == 0);
	struct cpufreq_policy *policy = policy_of(0);
	KTEST_ASSERT(t, policy);
	KTEST_EXPECT_EQ(t, policy->cpuinfo.min_freq, 800000U);
	KTEST_EXPECT_EQ(t, policy->cpuinfo.max_freq, 3000000U);
	KTEST_EXPECT_EQ(t, policy->cpuinfo.transition_latency, CPUFREQ_LATENCY_UNKNOWN);
	KTEST_EXPECT_EQ(t, policy->policy, CPUFREQ_MODE_POWERSAVE);
	/* Started at the lowest P-state. */
	KTEST_EXPECT_EQ(t, all_cpu_data[0]->pstate.current_pstate, 8);

	/* Powersave up to half the maximum: the allowed range tops out at P-state 15. */
	KTEST_EXPECT_EQ(t, apply(policy, CPUFREQ_MODE_POWERSAVE, 800000, 1500000), 0);
	KTEST_EXPECT_EQ(t, limits->max_policy_pct, 50);
	KTEST_EXPECT_EQ(t, limits->min_policy_pct, 26);
	KTEST_EXPECT_EQ(t, limits->max_perf_pct, 50);
	int lo, hi;
	intel_pstate_get_min_max(all_cpu_data[0], &lo, &hi);
	KTEST_EXPECT_EQ(t, hi, 15);
	KTEST_EXPECT_EQ(t, lo, 8);

	/* Performance with the whole range: limits reset and the highest P-state set at once. */
	performance_limits.no_turbo = 1;
	perf_ctl[0] = 0;
	KTEST_EXPECT_EQ(t, apply(policy, CPUFREQ_MODE_PERFORMANCE, 800000, 3000000), 0);
	KTEST_EXPECT(t, limits == &performance_limits);
	KTEST_EXPECT_EQ(t, limits->min_perf_pct, 100);
	KTEST_EXPECT_EQ(t, limits->no_turbo, 0);
	KTEST_EXPECT_EQ(t, perf_ctl[0], 30ULL << 8);
	KTEST_EXPECT_EQ(t, all_cpu_data[0]->pstate.current_pstate, 30);
	/* A mode the driver does not know is refused by its verification. */
	KTEST_EXPECT_EQ(t, apply(policy, 3, 800000, 3000000), -EINVAL);
	/* Turbo switched off by the firmware: the non-turbo maximum. */
	sim_set(MSR_IA32_MISC_ENABLE, 1ULL << 38);
	KTEST_EXPECT_EQ(t, apply(policy, CPUFREQ_MODE_PERFORMANCE, 800000, 3000000), 0);
	KTEST_EXPECT_EQ(t, all_cpu_data[0]->pstate.current_pstate, 20);
	sim_set(MSR_IA32_MISC_ENABLE, 0);
	/* The average frequency of the last sample. */
	all_cpu_data[0]->sample.core_avg_perf = 3 << (EXT_FRAC_BITS - 1);
	KTEST_EXPECT_EQ(t, cpufreq_get(0), 3000000U);
	KTEST_EXPECT_EQ(t, apply(policy, CPUFREQ_MODE_POWERSAVE, 800000, 3000000), 0);

	/* The driver's own files. */
	KTEST_ASSERT(t, intel_pstate_sysfs_init() == 0);
	const char *const args[] = { nullptr };
	static const char *const lines[] = { "intel_pstate_sysfs: passed", nullptr };
	ktest_uprog::check_run(t, { "intel_pstate_sysfs", args, lines });
	/* The program leaves the limits as it found them. */
	KTEST_EXPECT_EQ(t, limits->min_perf_pct, 26);
	sim_set(MSR_IA32_MISC_ENABLE, 1ULL << 38);
	const char *const off_args[] = { "firmware_off", nullptr };
	ktest_uprog::check_run(t, { "intel_pstate_sysfs", off_args, lines });
	sim_set(MSR_IA32_MISC_ENABLE, 0);
	intel_pstate_sysfs_exit();

	KTEST_EXPECT_EQ(t, cpufreq_unregister_driver(&intel_pstate_driver), 0);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		kfree(all_cpu_data[cpu]);
	kfree(all_cpu_data);
	all_cpu_data = saved_data;
	powersave_limits = { 0, 0, 100, 0, 256, 0, 100, 100, 0, 0 };
	limits = &powersave_limits;
	intel_pstate_msr = saved_msr;
}

} // namespace

KTEST_SUITE(intel_pstate, KTEST_CASE(model_operations), KTEST_CASE(hwp_range), KTEST_CASE(controller_and_load),
	    KTEST_CASE(driver_on_simulated_registers));
