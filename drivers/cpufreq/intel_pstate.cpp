/*
 * The Intel P-state driver ("intel_pstate"): a setpolicy driver for Intel
 * family-6 processors with APERF/MPERF. In software mode every scheduler
 * callback a period after the last sample measures the processor and
 * picks a P-state (a PID controller on the achieved performance for core
 * models, a load estimate for Atom-class ones); in HWP mode the processor
 * chooses itself within the range the driver writes.
 */
#include "intel_pstate.h"
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_power.h>
#include <varno/acpi.h>
#include <asm/cpu_device_id.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>

DEFINE_TRACE(pstate_sample);

namespace {

// The product is formed in 64 bits before the shift, so two large operands do not overflow on the
// way. One operand may also be a plain integer, and the result is then a plain integer rounded
// down: get_target_pstate_use_cpu_load() multiplies a P-state by a busy fraction this way.
inline s32 mul_fp(s32 x, s32 y)
{
	return (s32)(((s64)x * (s64)y) >> FRAC_BITS);
}

// Works for two plain integers as well as for two fixed-point values, as the scale cancels:
// div_fp(50, 100) and a division of the same numbers in fixed point both give one half. The result
// is truncated, and y must not be 0, which the callers have to rule out.
inline s32 div_fp(s64 x, s64 y)
{
	return (s32)((x << FRAC_BITS) / y);
}

// Rounds up as soon as one fraction bit is set; a whole number stays as it is. atom_get_val() uses
// it so that a computed voltage step is not rounded below the line it was taken from.
inline int ceiling_fp(s32 x)
{
	const int ret = fp_toint(x);
	const s32 mask = (1 << FRAC_BITS) - 1;
	return (x & mask) ? ret + 1 : ret;
}

// The same idea with more fraction bits, for the APERF/MPERF ratio. The product is not widened, so
// x * y has to fit in 64 bits.
inline u64 mul_ext_fp(u64 x, u64 y)
{
	return (x * y) >> EXT_FRAC_BITS;
}

// The safe read reports a register that does not exist as an error instead of faulting, which the
// model operations rely on when they probe.
int real_msr_read(unsigned int cpu, u32 msr, u64 *val)
{
	return rdmsrl_safe_on_cpu(cpu, msr, val);
}

int real_msr_write(unsigned int cpu, u32 msr, u64 val)
{
	return wrmsrl_on_cpu(cpu, msr, val);
}

/* Reads a register of the running processor; 0 when it does not read. */
u64 msr_read(u32 msr)
{
	u64 val = 0;
	if (intel_pstate_msr.read(raw_smp_processor_id(), msr, &val))
		return 0;
	return val;
}

// For registers that may be absent: unlike msr_read() it keeps a failed read apart from a register
// that holds 0.
int msr_read_safe(u32 msr, u64 *val)
{
	return intel_pstate_msr.read(raw_smp_processor_id(), msr, val);
}

// Set by the early "intel_pstate" parameter, before the initcall reads them. Constant
// initialisation matters here, as an initialiser run later would wipe what the command line had
// set.
constinit int no_load, no_hwp, hwp_only, force_load, acpi_ppc;

} // namespace

// The indirection through which the driver reaches its per-processor registers; replacing the two
// pointers redirects nearly all of its register traffic.
struct intel_pstate_msr_ops intel_pstate_msr = { .read = real_msr_read, .write = real_msr_write };
// One pointer per possible processor, null until intel_pstate_init_cpu() has run for it. The
// structure then stays across offline and online, as the exit callback frees nothing.
struct cpudata **all_cpu_data;
struct pstate_adjust_policy pid_params;
struct pstate_funcs pstate_funcs;
int hwp_active;

// Each limit is kept twice: as a percentage, used for HWP and sysfs, and as a fixed-point
// fraction, used for software P-state selection, so both have to be updated together. This set
// starts with minimum and maximum at 100 percent, which pins the processor to the top.
struct perf_limits performance_limits = {
	.no_turbo = 0, .turbo_disabled = 0, .max_perf_pct = 100, .min_perf_pct = 100,
	.max_perf = int_tofp(1), .min_perf = int_tofp(1), .max_policy_pct = 100, .max_sysfs_pct = 100,
	.min_policy_pct = 0, .min_sysfs_pct = 0,
};
struct perf_limits powersave_limits = {
	.no_turbo = 0, .turbo_disabled = 0, .max_perf_pct = 100, .min_perf_pct = 0,
	.max_perf = int_tofp(1), .min_perf = 0, .max_policy_pct = 100, .max_sysfs_pct = 100,
	.min_policy_pct = 0, .min_sysfs_pct = 0,
};
// One pointer shared by all processors: the last policy set decides which of the two sets
// everybody uses. It starts on the powersave set, with the full range open.
struct perf_limits *limits = &powersave_limits;

/* ---- the controller ---- */

namespace {

// Starts the controller as if the previous sample had been "busy" percent, so that the first
// derivative term is measured against a plausible error and not against 0.
void pid_reset(struct _pid *pid, int setpoint, int busy, int deadband, int integral)
{
	pid->setpoint = (int)int_tofp(setpoint);
	pid->deadband = (int)int_tofp(deadband);
	pid->integral = (s32)int_tofp(integral);
	pid->last_err = (s32)(int_tofp(setpoint) - int_tofp(busy));
}

} // namespace

// Returns how many P-states to go down, in whole steps rounded to nearest; a negative result means
// go up, because the caller subtracts it. With setpoint 97, a proportional gain of 20 percent and
// the other gains 0, a busy value of 77 gives an error of 20 and a result of 4.
s32 pid_calc(struct _pid *pid, s32 busy)
{
	s64 result;
	const s32 fp_error = pid->setpoint - busy;

	// Inside the deadband the integral and the last error stay untouched, so the next sample
	// outside it sees the error from before.
	if (abs(fp_error) <= pid->deadband)
		return 0;
	const s32 pterm = mul_fp(pid->p_gain, fp_error);
	pid->integral += fp_error;
	/* The integral is bounded to ±30 so a long saturation is quickly forgotten. */
	const s32 integral_limit = (s32)int_tofp(30);
	if (pid->integral > integral_limit)
		pid->integral = integral_limit;
	if (pid->integral < -integral_limit)
		pid->integral = -integral_limit;
	const s32 dterm = mul_fp(pid->d_gain, fp_error - pid->last_err);
	pid->last_err = fp_error;
	result = pterm + mul_fp(pid->integral, pid->i_gain) + dterm;
	// Adds one half so that the conversion to an integer rounds to nearest.
	result = result + (1 << (FRAC_BITS - 1));
	return (s32)fp_toint(result);
}

// The percentages of pid_params are turned into fixed-point gains stored per processor, so a
// change to pid_params has no effect on a controller until this runs again. It also drops the
// accumulated integral.
void intel_pstate_busy_pid_reset(struct cpudata *cpu)
{
	cpu->pid.p_gain = (s32)(int_tofp(pid_params.p_gain_pct) / 100);
	cpu->pid.d_gain = (s32)(int_tofp(pid_params.d_gain_pct) / 100);
	cpu->pid.i_gain = (s32)(int_tofp(pid_params.i_gain_pct) / 100);
	pid_reset(&cpu->pid, pid_params.setpoint, 100, pid_params.deadband, 0);
}

/* ---- turbo, limits and the allowed range ---- */

namespace {

// Turbo counts as disabled when bit 38 of the register is set, or when processor 0 has no P-state
// above its non-turbo maximum. The firmware may change the bit at run time, so it is read again
// before each use. The result goes into the set that limits points at now, so this has to follow a
// switch of limits.
void update_turbo_state()
{
	const u64 misc_en = msr_read(MSR_IA32_MISC_ENABLE);
	struct cpudata *cpu = all_cpu_data[0];

	limits->turbo_disabled = (misc_en & (1ULL << 38)) || (cpu && cpu->pstate.max_pstate == cpu->pstate.turbo_pstate);
}

// Maps the percentages onto the range between the lowest and highest level the processor reports.
// With levels 8 to 40, a minimum of 0 and a maximum of 50 percent give 8 and 8 + 50 * 32 / 100 =
// 24. With no_turbo, 100 percent gives 40, which a guaranteed level of 28 cuts to 28.
void intel_pstate_hwp_set(const struct cpumask *cpumask)
{
	unsigned int cpu;

	for_each_cpu(cpu, cpumask) {
		u64 cap = 0, value = 0;
		intel_pstate_msr.read(cpu, MSR_HWP_CAPABILITIES, &cap);
		const int hw_min = (int)((cap >> 24) & 0xff);
		const int hw_max = (int)(cap & 0xff);
		const int range = hw_max - hw_min;
		// Read, change, write: the minimum is replaced in bits 7:0 and the maximum in bits 15:8,
		// and the fields above them keep what they held.
		intel_pstate_msr.read(cpu, MSR_HWP_REQUEST, &value);
		int min = hw_min + (limits->min_perf_pct * range / 100);
		value &= ~0xffULL;
		value |= (u64)(min & 0xff);
		int max = hw_min + (limits->max_perf_pct * range / 100);
		/* Without turbo the guaranteed level caps the range; a lower user limit stays. */
		const int guaranteed = (int)((cap >> 8) & 0xff);
		if (limits->no_turbo && max > guaranteed)
			max = guaranteed;
		value &= ~0xff00ULL;
		value |= (u64)(max & 0xff) << 8;
		intel_pstate_msr.write(cpu, MSR_HWP_REQUEST, value);
	}
}

// The hotplug lock keeps cpu_online_mask steady while each processor in it is written.
void intel_pstate_hwp_set_online_cpus()
{
	get_online_cpus();
	intel_pstate_hwp_set(cpu_online_mask);
	put_online_cpus();
}

} // namespace

// The percentages apply to the turbo P-state, or to the non-turbo maximum when turbo is off. With
// P-states 8, 30 and 40 and turbo off, a maximum of 50 percent gives 15, and a minimum of 10
// percent gives 3, which is raised to 8. Call update_turbo_state() first, as turbo_disabled is
// used as it stands.
void intel_pstate_get_min_max(struct cpudata *cpu, int *min, int *max)
{
	int max_perf = cpu->pstate.turbo_pstate;

	if (limits->no_turbo || limits->turbo_disabled)
		max_perf = cpu->pstate.max_pstate;
	/* A limit percentage never leaves the P-states the processor has. */
	const int max_perf_adj = fp_toint(max_perf * limits->max_perf);
	*max = clamp_t(int, max_perf_adj, cpu->pstate.min_pstate, cpu->pstate.turbo_pstate);
	const int min_perf = fp_toint(max_perf * limits->min_perf);
	*min = clamp_t(int, min_perf, cpu->pstate.min_pstate, max_perf);
}

namespace {

// Writes the register even if the P-state seems unchanged, unlike intel_pstate_update_pstate():
// for a fresh cpudata current_pstate is 0 and says nothing about what the hardware is set to.
void intel_pstate_set_pstate(struct cpudata *cpu, int pstate)
{
	trace_cpu_frequency((unsigned int)(pstate * cpu->pstate.scaling), (unsigned int)cpu->cpu);
	cpu->pstate.current_pstate = pstate;
	intel_pstate_msr.write((unsigned int)cpu->cpu, MSR_IA32_PERF_CTL, pstate_funcs.get_val(cpu, pstate));
}

void intel_pstate_set_min_pstate(struct cpudata *cpu)
{
	intel_pstate_set_pstate(cpu, cpu->pstate.min_pstate);
}

// Used when the performance policy is set, so that the processor goes to the top at once and does
// not wait for a sample.
void intel_pstate_max_within_limits(struct cpudata *cpu)
{
	int min_pstate, max_pstate;

	update_turbo_state();
	intel_pstate_get_min_max(cpu, &min_pstate, &max_pstate);
	intel_pstate_set_pstate(cpu, max_pstate);
}

// The order matters: get_vid computes a slope from the minimum and maximum P-state, and setting
// the minimum P-state then needs scaling and, on Atom-class models, the voltages for the register
// value.
void intel_pstate_get_cpu_pstates(struct cpudata *cpu)
{
	cpu->pstate.min_pstate = pstate_funcs.get_min();
	cpu->pstate.max_pstate = pstate_funcs.get_max();
	cpu->pstate.max_pstate_physical = pstate_funcs.get_max_physical();
	cpu->pstate.turbo_pstate = pstate_funcs.get_turbo();
	cpu->pstate.scaling = pstate_funcs.get_scaling();
	if (pstate_funcs.get_vid)
		pstate_funcs.get_vid(cpu);
	intel_pstate_set_min_pstate(cpu);
}

/* ---- sampling ---- */

bool intel_pstate_sample(struct cpudata *cpu, u64 time)
{
	u64 aperf, mperf, tsc;
	unsigned long flags;

	// Interrupts are off so that the three counters are read close together; a handler running
	// between the reads would make them cover different intervals and distort their ratios.
	local_irq_save(flags);
	aperf = msr_read(MSR_IA32_APERF);
	mperf = msr_read(MSR_IA32_MPERF);
	tsc = rdtsc();
	// An unchanged MPERF or TSC would lead to a division by 0 later. Nothing is stored in this
	// case, so the sample time stays old and the next callback tries again with a longer interval.
	if (cpu->prev_mperf == mperf || cpu->prev_tsc == tsc) {
		local_irq_restore(flags);
		return false;
	}
	local_irq_restore(flags);

	// The old sample time is saved before it is overwritten: it is needed for the length of the
	// interval, and a 0 in it marks the baseline sample.
	cpu->last_sample_time = cpu->sample.time;
	cpu->sample.time = time;
	// Unsigned differences, so a counter that wrapped around once still gives the right count.
	cpu->sample.aperf = aperf - cpu->prev_aperf;
	cpu->sample.mperf = mperf - cpu->prev_mperf;
	cpu->sample.tsc = tsc - cpu->prev_tsc;
	cpu->prev_aperf = aperf;
	cpu->prev_mperf = mperf;
	cpu->prev_tsc = tsc;
	/* The first sample after the hook came in is only a baseline. */
	return !!cpu->last_sample_time;
}

// The ratio of APERF to MPERF is the average speed while not idle, relative to
// max_pstate_physical. Three million against two million counts give 1.5, so the processor ran in
// turbo. MPERF is not 0 here, as intel_pstate_sample() refuses such a sample.
void intel_pstate_calc_avg_perf(struct cpudata *cpu)
{
	cpu->sample.core_avg_perf = (s32)((cpu->sample.aperf << EXT_FRAC_BITS) / cpu->sample.mperf);
}

// An average ratio of 1.5 with a physical maximum of 20 and a scaling of 100000 gives 3000000 kHz.
// Before the first full sample the ratio is 0 and so is the result.
int get_avg_frequency(struct cpudata *cpu)
{
	return (int)mul_ext_fp((u64)cpu->sample.core_avg_perf,
			       (u64)(cpu->pstate.max_pstate_physical * cpu->pstate.scaling));
}

} // namespace

// Takes the share of time the processor was not idle, MPERF over TSC, and aims a quarter above
// what that load needs. With a turbo P-state of 32 the base is 32 + 8 = 40, so a load of 50
// percent asks for 20 and one of about 80 percent for full turbo. The caller clamps what goes
// beyond the limits.
s32 get_target_pstate_use_cpu_load(struct cpudata *cpu)
{
	struct sample *sample = &cpu->sample;
	s32 busy_frac;
	int target, avg_pstate;

	busy_frac = div_fp((s64)sample->mperf, (s64)sample->tsc);
	// The I/O-wait boost acts as a floor for the load and is halved with each sample, 1, 1/2, 1/4
	// and so on, so it fades unless a new I/O wait renews it.
	const s32 boost = (s32)cpu->iowait_boost;
	cpu->iowait_boost >>= 1;
	if (busy_frac < boost)
		busy_frac = boost;
	sample->busy_scaled = busy_frac * 100;

	target = limits->no_turbo || limits->turbo_disabled ? cpu->pstate.max_pstate : cpu->pstate.turbo_pstate;
	target += target >> 2;
	target = mul_fp(target, busy_frac);
	if (target < cpu->pstate.min_pstate)
		target = cpu->pstate.min_pstate;
	/* Half way towards the average P-state of the sample, when that was higher. */
	avg_pstate = (int)mul_ext_fp((u64)cpu->pstate.max_pstate_physical, (u64)sample->core_avg_perf);
	if (avg_pstate > target)
		target += (avg_pstate - target) >> 1;
	return target;
}

// Asks how much of the P-state requested last was really delivered, in percent, and lets the
// controller steer it to the setpoint. With a physical maximum of 30, a current P-state of 15 and
// an average ratio of one half, 100 * 30 / 15 * 1/2 gives 100 percent. current_pstate is a divisor
// and must not be 0.
s32 get_target_pstate_use_performance(struct cpudata *cpu)
{
	s32 perf_scaled, max_pstate, current_pstate, sample_ratio;
	u64 duration_ns;

	max_pstate = (s32)(int_tofp(cpu->pstate.max_pstate_physical));
	current_pstate = (s32)(int_tofp(cpu->pstate.current_pstate));
	perf_scaled = (s32)mul_ext_fp((u64)cpu->sample.core_avg_perf, (u64)div_fp(100 * (s64)max_pstate, current_pstate));

	duration_ns = cpu->sample.time - cpu->last_sample_time;
	/*
	 * Two samples at one instant are possible once a period of zero or
	 * less was written to "sample_rate_ms": nothing to scale (and nothing
	 * to divide by).
	 */
	if (duration_ns && (s64)duration_ns > pid_params.sample_rate_ns * 3) {
		/* Long idle: the measured performance speaks for a fraction of the time only. */
		sample_ratio = div_fp(pid_params.sample_rate_ns, (s64)duration_ns);
		perf_scaled = mul_fp(perf_scaled, sample_ratio);
	} else {
		// The ratio is the percentage of time not idle. Below 1 percent the sample counts as idle,
		// because the delivered performance says nothing about demand when hardly anything ran.
		sample_ratio = div_fp(100 * (s64)cpu->sample.mperf, (s64)cpu->sample.tsc);
		if (sample_ratio < int_tofp(1))
			perf_scaled = 0;
	}
	cpu->sample.busy_scaled = perf_scaled;
	return cpu->pstate.current_pstate - pid_calc(&cpu->pid, perf_scaled);
}

namespace {

// Applies the current limits to a wanted P-state, so a changed percentage takes effect with the
// next sample. The trace event comes before the comparison and is emitted even when nothing
// changes, while the register write is saved.
void intel_pstate_update_pstate(struct cpudata *cpu, int pstate)
{
	int max_perf, min_perf;

	update_turbo_state();
	intel_pstate_get_min_max(cpu, &min_perf, &max_perf);
	pstate = clamp_t(int, pstate, min_perf, max_perf);
	trace_cpu_frequency((unsigned int)(pstate * cpu->pstate.scaling), (unsigned int)cpu->cpu);
	if (pstate == cpu->pstate.current_pstate)
		return;
	cpu->pstate.current_pstate = pstate;
	intel_pstate_msr.write((unsigned int)cpu->cpu, MSR_IA32_PERF_CTL, pstate_funcs.get_val(cpu, pstate));
}

void intel_pstate_adjust_busy_pstate(struct cpudata *cpu)
{
	int target_pstate;
	// Kept before the update, as the trace event reports both the P-state the sample was taken at
	// and the new one.
	const int from = cpu->pstate.current_pstate;
	struct sample *sample = &cpu->sample;

	// The performance policy asks for the turbo P-state without consulting the model's algorithm;
	// the limits still apply in the update.
	target_pstate = cpu->policy == CPUFREQ_MODE_PERFORMANCE ? cpu->pstate.turbo_pstate
								: pstate_funcs.get_target_pstate(cpu);
	intel_pstate_update_pstate(cpu, target_pstate);
	trace_pstate_sample((u32)mul_ext_fp(100, (u64)sample->core_avg_perf), (u32)fp_toint(sample->busy_scaled),
			    (u32)from, (u32)cpu->pstate.current_pstate, sample->mperf, sample->aperf, sample->tsc,
			    (u32)get_avg_frequency(cpu), (u32)fp_toint(cpu->iowait_boost * 100));
}

} // namespace

// The scheduler's callback, so it must not sleep. Between two samples it does little more than the
// I/O-wait bookkeeping. Under HWP it still samples, which keeps the frequency reported by
// intel_pstate_get() current, but picks no P-state.
void intel_pstate_update_util(struct update_util_data *data, u64 time, unsigned int flags)
{
	struct cpudata *cpu = container_of(data, struct cpudata, update_util);

	// An I/O-wait wakeup sets the boost to full. If instead more than 4 ms passed since the last
	// callback, the boost is stale and is dropped.
	if (pid_params.boost_iowait) {
		if (flags & SCHED_CPUFREQ_IOWAIT)
			cpu->iowait_boost = (unsigned int)int_tofp(1);
		else if (cpu->iowait_boost && (s64)(time - cpu->last_update) > 4000000)
			cpu->iowait_boost = 0;
		cpu->last_update = time;
	}
	// After the hook is installed sample.time is 0, so the difference is the whole clock value and
	// the baseline is taken without waiting a period. The signed comparison keeps a time slightly
	// in the past from looking like a huge interval.
	const u64 delta_ns = time - cpu->sample.time;
	if ((s64)delta_ns >= pid_params.sample_rate_ns) {
		if (intel_pstate_sample(cpu, time)) {
			intel_pstate_calc_avg_perf(cpu);
			if (!hwp_active)
				intel_pstate_adjust_busy_pstate(cpu);
		}
	}
}

/* ---- model operations ---- */

namespace {

// A register that does not read gives P-state 0 here, which the check at start-up takes as a
// processor without usable P-states.
int atom_get_min_pstate() { return (int)((msr_read(MSR_ATOM_CORE_RATIOS) >> 8) & 0x7F); }
int atom_get_max_pstate() { return (int)((msr_read(MSR_ATOM_CORE_RATIOS) >> 16) & 0x7F); }
int atom_get_turbo_pstate() { return (int)(msr_read(MSR_ATOM_CORE_TURBO_RATIOS) & 0x7F); }

// Atom-class models need the voltage along with the ratio: the ratio goes to bit 8 upwards, the
// voltage step to the low bits. Between the end points the step is interpolated: with P-states 6
// to 16 and steps 40 to 60 the slope is 2, so P-state 11 gets 40 + 5 * 2 = 50. P-states above the
// non-turbo maximum take the separate turbo voltage.
u64 atom_get_val(struct cpudata *cpudata, int pstate)
{
	u64 val = (u64)pstate << 8;
	// Bit 32 disengages turbo. It is left out when turbo is already off in the hardware, as there
	// is nothing to switch off.
	if (limits->no_turbo && !limits->turbo_disabled)
		val |= 1ULL << 32;
	s32 vid_fp = cpudata->vid.min + mul_fp((s32)int_tofp(pstate - cpudata->pstate.min_pstate), cpudata->vid.ratio);
	vid_fp = clamp_t(s32, vid_fp, cpudata->vid.min, cpudata->vid.max);
	int vid = ceiling_fp(vid_fp);
	if (pstate > cpudata->pstate.max_pstate)
		vid = cpudata->vid.turbo;
	return val | (u64)(unsigned int)vid;
}

// The bus clock in kHz by which a ratio is multiplied. An index outside the table warns and gives
// 0, which makes cpuinfo.max_freq 0, and intel_pstate_set_policy() then refuses with -ENODEV.
int silvermont_get_scaling()
{
	static const int silvermont_freq_table[] = { 83300, 100000, 133300, 116700, 80000 };
	const unsigned int i = (unsigned int)(msr_read(MSR_FSB_FREQ) & 0x7);
	WARN_ON(i > 4);
	return i <= 4 ? silvermont_freq_table[i] : 0;
}

int airmont_get_scaling()
{
	static const int airmont_freq_table[] = { 83300, 100000, 133300, 116700, 80000, 93300, 90000, 88900, 87500 };
	const unsigned int i = (unsigned int)(msr_read(MSR_FSB_FREQ) & 0xF);
	WARN_ON(i > 8);
	return i <= 8 ? airmont_freq_table[i] : 0;
}

// Needs min_pstate and max_pstate filled in already. Minimum and maximum are kept in fixed point
// for the interpolation, the turbo voltage as a plain integer that goes into the register as it
// is.
void atom_get_vid(struct cpudata *cpudata)
{
	u64 value = msr_read(MSR_ATOM_CORE_VIDS);
	cpudata->vid.min = (int)int_tofp((value >> 8) & 0x7f);
	cpudata->vid.max = (int)int_tofp((value >> 16) & 0x7f);
	/* A processor with a single non-turbo P-state has no voltage slope (and nothing to divide by). */
	const int steps = cpudata->pstate.max_pstate - cpudata->pstate.min_pstate;
	cpudata->vid.ratio = steps ? div_fp(cpudata->vid.max - cpudata->vid.min, int_tofp(steps)) : 0;
	value = msr_read(MSR_ATOM_CORE_TURBO_VIDS);
	cpudata->vid.turbo = (int)(value & 0x7f);
}

int core_get_min_pstate() { return (int)((msr_read(MSR_PLATFORM_INFO) >> 40) & 0xFF); }
int core_get_max_pstate_physical() { return (int)((msr_read(MSR_PLATFORM_INFO) >> 8) & 0xFF); }

// Returns the maximum ratio from the platform register, unless a configurable power level lowers
// it. If the platform maximum is 28, the active level's ratio 23 and the activation ratio 22, the
// two agree (22 = 23 - 1) and 22 is returned. A failed read on the way, or an activation ratio
// that does not fit, falls back to the platform value.
int core_get_max_pstate()
{
	u64 tar, plat_info, tdp_ctrl, tdp_ratio;
	int max_pstate;

	plat_info = msr_read(MSR_PLATFORM_INFO);
	max_pstate = (int)((plat_info >> 8) & 0xFF);
	if (msr_read_safe(MSR_TURBO_ACTIVATION_RATIO, &tar) || !((plat_info >> 33) & 0x03))
		return max_pstate;
	if (msr_read_safe(MSR_CONFIG_TDP_CONTROL, &tdp_ctrl))
		return max_pstate;
	// The registers of the levels follow one another, so the selected level is the offset from the
	// nominal one.
	const u32 tdp_msr = MSR_CONFIG_TDP_NOMINAL + (u32)(tdp_ctrl & 0x3);
	if (msr_read_safe(tdp_msr, &tdp_ratio))
		return max_pstate;
	/* The level's ratio is in bits 7:0 at level 0, in bits 23:16 above it. */
	if (tdp_ctrl & 0x3)
		tdp_ratio >>= 16;
	tdp_ratio &= 0xff;
	// A level ratio of 0 wraps to a huge unsigned value here and cannot match.
	if ((tar & 0xff) == tdp_ratio - 1) {
		max_pstate = (int)(tar & 0xff);
		pr_debug("intel_pstate: max_pstate=TAC %x\n", max_pstate);
	}
	return max_pstate;
}

// Never below the non-turbo maximum. If the limit register reads 0 both come out equal, and
// update_turbo_state() then takes turbo as unavailable.
int core_get_turbo_pstate()
{
	const int nont = core_get_max_pstate();
	int ret = (int)(msr_read(MSR_TURBO_RATIO_LIMIT) & 0xff);
	return ret < nont ? nont : ret;
}

// Differs from core_get_turbo_pstate() in the byte used: this model's ratio is in bits 15:8.
int knl_get_turbo_pstate()
{
	const int nont = core_get_max_pstate();
	int ret = (int)((msr_read(MSR_TURBO_RATIO_LIMIT) >> 8) & 0xff);
	return ret < nont ? nont : ret;
}

int core_get_scaling() { return 100000; }

u64 core_get_val(struct cpudata *, int pstate)
{
	u64 val = (u64)pstate << 8;
	if (limits->no_turbo && !limits->turbo_disabled)
		val |= 1ULL << 32;
	return val;
}

} // namespace

// Takes the gains in the order P, I, D, while the initialiser lists D before I, as designated
// initialisers have to follow the order of the members. The period in nanoseconds is left 0 and
// computed by copy_pid_params().
#define PID_SET(rate, sp, p, i, d, db, io) { .sample_rate_ms = rate, .sample_rate_ns = 0, .deadband = db, \
	.setpoint = sp, .p_gain_pct = p, .d_gain_pct = d, .i_gain_pct = i, .boost_iowait = io }

// A 10 ms period, a setpoint of 97 percent and a pure proportional controller with a gain of 20
// percent. The function list is positional, so its order must match struct pstate_funcs. The null
// entry means that no voltage has to be computed.
const struct cpu_defaults core_params = {
	.pid_policy = PID_SET(10, 97, 20, 0, 0, 0, false),
	.funcs = { core_get_max_pstate, core_get_max_pstate_physical, core_get_min_pstate, core_get_turbo_pstate,
		   core_get_scaling, core_get_val, nullptr, get_target_pstate_use_performance },
};
// The maximum getter appears twice because these models use the same ratio as their physical
// maximum.
const struct cpu_defaults silvermont_params = {
	.pid_policy = PID_SET(10, 60, 14, 4, 0, 0, true),
	.funcs = { atom_get_max_pstate, atom_get_max_pstate, atom_get_min_pstate, atom_get_turbo_pstate,
		   silvermont_get_scaling, atom_get_val, atom_get_vid, get_target_pstate_use_cpu_load },
};
const struct cpu_defaults airmont_params = {
	.pid_policy = PID_SET(10, 60, 14, 4, 0, 0, true),
	.funcs = { atom_get_max_pstate, atom_get_max_pstate, atom_get_min_pstate, atom_get_turbo_pstate,
		   airmont_get_scaling, atom_get_val, atom_get_vid, get_target_pstate_use_cpu_load },
};
const struct cpu_defaults knl_params = {
	.pid_policy = PID_SET(10, 97, 20, 0, 0, 0, false),
	.funcs = { core_get_max_pstate, core_get_max_pstate_physical, core_get_min_pstate, knl_get_turbo_pstate,
		   core_get_scaling, core_get_val, nullptr, get_target_pstate_use_performance },
};
// Reads its ratios like the core models, but picks the P-state by load.
const struct cpu_defaults bxt_params = {
	.pid_policy = PID_SET(10, 60, 14, 4, 0, 0, true),
	.funcs = { core_get_max_pstate, core_get_max_pstate_physical, core_get_min_pstate, core_get_turbo_pstate,
		   core_get_scaling, core_get_val, nullptr, get_target_pstate_use_cpu_load },
};

/* The gains, rate, deadband and setpoint of a set; its I/O-wait flag stays off, as the global default. */
void copy_pid_params(const struct pstate_adjust_policy *policy)
{
	pid_params.sample_rate_ms = policy->sample_rate_ms;
	pid_params.sample_rate_ns = (s64)pid_params.sample_rate_ms * NSEC_PER_MSEC;
	pid_params.p_gain_pct = policy->p_gain_pct;
	pid_params.i_gain_pct = policy->i_gain_pct;
	pid_params.d_gain_pct = policy->d_gain_pct;
	pid_params.deadband = policy->deadband;
	pid_params.setpoint = policy->setpoint;
}

void copy_cpu_funcs(const struct pstate_funcs *funcs)
{
	pstate_funcs = *funcs;
}

/* ---- driver operations ---- */

namespace {

// After removal a callback may still be running on the processor. The wait lets it finish, so the
// caller can then write the P-state itself or free the cpudata without a race.
void intel_pstate_clear_update_util_hook(unsigned int cpu)
{
	struct cpudata *cpu_data = all_cpu_data[cpu];

	if (!cpu_data->update_util_set)
		return;
	cpufreq_remove_update_util_hook((int)cpu);
	cpu_data->update_util_set = false;
	synchronize_sched();
}

// The flag makes a second call harmless: a policy change in powersave mode leaves the installed
// hook and its running samples alone.
void intel_pstate_set_update_util_hook(unsigned int cpu_num)
{
	struct cpudata *cpu = all_cpu_data[cpu_num];

	if (cpu->update_util_set)
		return;
	/* The first callback only takes a baseline. */
	cpu->sample.time = 0;
	cpufreq_add_update_util_hook((int)cpu_num, &cpu->update_util, intel_pstate_update_util);
	cpu->update_util_set = true;
}

/* Models whose firmware leaves the energy-efficiency optimisation on under HWP, against its interest. */
const struct x86_cpu_id intel_pstate_cpu_ee_disable_ids[] = {
	{ X86_VENDOR_INTEL, 6, 0x9E, X86_FEATURE_ANY, 0 },
	{},
};

// Runs each time a processor comes up. An existing cpudata is reused, but the P-states are read
// anew and the controller is reset. On failure no entry is left in all_cpu_data.
int intel_pstate_init_cpu(unsigned int cpunum)
{
	struct cpudata *cpu = all_cpu_data[cpunum];

	if (!cpu) {
		cpu = static_cast<struct cpudata *>(kzalloc(sizeof(struct cpudata), GFP_KERNEL));
		if (!cpu)
			return -ENOMEM;
		all_cpu_data[cpunum] = cpu;
	}
	cpu->cpu = (int)cpunum;
	if (hwp_active) {
		u64 power_ctl;
		// Bit 19 switches the optimisation off. It is written, and the message printed, if the
		// register reads and the bit is still clear.
		if (x86_match_cpu(intel_pstate_cpu_ee_disable_ids) && !intel_pstate_msr.read(cpunum, MSR_IA32_POWER_CTL, &power_ctl) &&
		    !(power_ctl & (1ULL << 19))) {
			pr_info("intel_pstate: Disabling energy efficiency optimization\n");
			intel_pstate_msr.write(cpunum, MSR_IA32_POWER_CTL, power_ctl | (1ULL << 19));
		}
		// HWP notifications are masked before HWP itself is enabled, so that none arrives in
		// between.
		if (boot_cpu_has(X86_FEATURE_HWP_NOTIFY))
			intel_pstate_msr.write(cpunum, MSR_HWP_INTERRUPT, 0);
		intel_pstate_msr.write(cpunum, MSR_PM_ENABLE, 1);
		// Under HWP samples serve for reporting alone, so a slower period than that of the
		// software mode is enough.
		pid_params.sample_rate_ms = 50;
		pid_params.sample_rate_ns = 50 * NSEC_PER_MSEC;
	}
	intel_pstate_get_cpu_pstates(cpu);
	intel_pstate_busy_pid_reset(cpu);
	pr_debug("intel_pstate: controlling: cpu %d\n", cpunum);
	return 0;
}

unsigned int intel_pstate_get(unsigned int cpu_num)
{
	struct cpudata *cpu = all_cpu_data[cpu_num];

	return cpu ? (unsigned int)get_avg_frequency(cpu) : 0;
}

// Translates the frequency range of a policy into percentages of cpuinfo.max_freq, combines them
// with the user's percentages and puts the result to work. A max_freq of 0 is refused first
// because it is the divisor.
int intel_pstate_set_policy(struct cpufreq_policy *policy)
{
	struct cpudata *cpu;

	if (!policy->cpuinfo.max_freq)
		return -ENODEV;
	pr_debug("intel_pstate: set_policy cpuinfo.max %u policy->max %u\n", policy->cpuinfo.max_freq, policy->max);
	cpu = all_cpu_data[policy->cpu];
	cpu->policy = policy->policy;
	// A maximum between the non-turbo limit and the top is raised to the top. With a physical
	// maximum of 28, a non-turbo maximum of 23 and a scaling of 100000, a policy maximum of
	// 2500000 under a top of 3000000 becomes 3000000.
	if (cpu->pstate.max_pstate_physical > cpu->pstate.max_pstate &&
	    policy->max < policy->cpuinfo.max_freq &&
	    policy->max > (unsigned int)(cpu->pstate.max_pstate * cpu->pstate.scaling)) {
		pr_debug("intel_pstate: policy->max > max non turbo frequency\n");
		policy->max = policy->cpuinfo.max_freq;
	}
	if (policy->policy == CPUFREQ_MODE_PERFORMANCE) {
		// The switch comes before any percentage is written, so the other set keeps its values for
		// the next change of policy.
		limits = &performance_limits;
		// An unrestricted performance policy resets the whole set, including percentages and
		// no_turbo written by the user earlier, and skips the calculation below.
		if (policy->max >= policy->cpuinfo.max_freq) {
			pr_debug("intel_pstate: set performance\n");
			limits->no_turbo = 0;
			limits->turbo_disabled = 0;
			limits->max_perf_pct = 100;
			limits->max_perf = (s32)int_tofp(1);
			limits->min_perf_pct = 100;
			limits->min_perf = (s32)int_tofp(1);
			limits->max_policy_pct = 100;
			limits->max_sysfs_pct = 100;
			limits->min_policy_pct = 0;
			limits->min_sysfs_pct = 0;
			goto out;
		}
	} else {
		pr_debug("intel_pstate: set powersave\n");
		limits = &powersave_limits;
	}
	// The minimum is rounded down and the maximum up, so the range does not shrink: of 3500000, a
	// minimum of 1200000 gives 34 percent and a maximum of 2400000 gives 69.
	limits->min_policy_pct = (int)((policy->min * 100) / policy->cpuinfo.max_freq);
	limits->min_policy_pct = clamp_t(int, limits->min_policy_pct, 0, 100);
	limits->max_policy_pct = (int)((policy->max * 100 + policy->cpuinfo.max_freq - 1) / policy->cpuinfo.max_freq);
	limits->max_policy_pct = clamp_t(int, limits->max_policy_pct, 0, 100);
	/* The tighter of the policy's and the user's limits, never crossing. */
	limits->max_perf_pct = min(limits->max_policy_pct, limits->max_sysfs_pct);
	// The maximum is settled before the minimum, because the last step for the minimum is to cap
	// it at max_perf_pct.
	limits->max_perf_pct = max(limits->min_policy_pct, limits->max_perf_pct);
	limits->min_perf_pct = max(limits->min_policy_pct, limits->min_sysfs_pct);
	limits->min_perf_pct = min(limits->max_policy_pct, limits->min_perf_pct);
	limits->min_perf_pct = min(limits->max_perf_pct, limits->min_perf_pct);
	limits->min_perf = div_fp(limits->min_perf_pct, 100);
	limits->max_perf = div_fp(limits->max_perf_pct, 100);
	// Rounding up makes good for the truncation in div_fp(), which could cost a P-state. If
	// FRAC_BITS is 8, 80 percent becomes 204, and 40 * 204 / 256 gives 31; rounded to 208 it gives
	// 32.
	limits->max_perf = (limits->max_perf + 7) & ~7;
out:
	// The hook is taken out first so that no callback changes the P-state while the maximum is
	// written from here. It is put back below with a fresh baseline.
	if (cpu->policy == CPUFREQ_MODE_PERFORMANCE) {
		intel_pstate_clear_update_util_hook(policy->cpu);
		intel_pstate_max_within_limits(cpu);
	}
	intel_pstate_set_update_util_hook(policy->cpu);
	if (hwp_active)
		intel_pstate_hwp_set(policy->cpus);
	return 0;
}

// Clamps the range to what cpuinfo allows and accepts just the two modes that
// intel_pstate_set_policy() tells apart.
int intel_pstate_verify_policy(struct cpufreq_policy *policy)
{
	cpufreq_verify_within_cpu_limits(policy);
	if (policy->policy != CPUFREQ_MODE_POWERSAVE && policy->policy != CPUFREQ_MODE_PERFORMANCE)
		return -EINVAL;
	return 0;
}

// The hook goes first, or a late callback could raise the P-state again after it was set to the
// minimum. Under HWP the processor's own range is left as it is.
void intel_pstate_stop_cpu(struct cpufreq_policy *policy)
{
	const unsigned int cpu_num = policy->cpu;
	struct cpudata *cpu = all_cpu_data[cpu_num];

	pr_debug("intel_pstate: CPU %d exiting\n", cpu_num);
	intel_pstate_clear_update_util_hook(cpu_num);
	if (hwp_active)
		return;
	intel_pstate_set_min_pstate(cpu);
}

// Fills a policy with the processor's full range. The starting mode follows the limits in force:
// performance if both percentages are 100, as the performance set has them, otherwise powersave.
int intel_pstate_cpu_init(struct cpufreq_policy *policy)
{
	struct cpudata *cpu;
	const int rc = intel_pstate_init_cpu(policy->cpu);

	if (rc)
		return rc;
	cpu = all_cpu_data[policy->cpu];
	if (limits->min_perf_pct == 100 && limits->max_perf_pct == 100)
		policy->policy = CPUFREQ_MODE_PERFORMANCE;
	else
		policy->policy = CPUFREQ_MODE_POWERSAVE;
	policy->min = (unsigned int)(cpu->pstate.min_pstate * cpu->pstate.scaling);
	policy->max = (unsigned int)(cpu->pstate.turbo_pstate * cpu->pstate.scaling);
	policy->cpuinfo.min_freq = (unsigned int)(cpu->pstate.min_pstate * cpu->pstate.scaling);
	// Has to run before max_freq is computed, which depends on turbo_disabled. With turbo off the
	// top is the non-turbo maximum.
	update_turbo_state();
	policy->cpuinfo.max_freq = (unsigned int)((limits->turbo_disabled ? cpu->pstate.max_pstate
									   : cpu->pstate.turbo_pstate) *
						  cpu->pstate.scaling);
	/* The platform's _PSS/_PPC limits are not taken: there is no processor performance interface to register with. */
	cpu->valid_pss_table = false;
	policy->cpuinfo.transition_latency = CPUFREQ_LATENCY_UNKNOWN;
	// Each policy covers one processor.
	cpumask_set_cpu(policy->cpu, policy->cpus);
	return 0;
}

int intel_pstate_cpu_exit(struct cpufreq_policy *)
{
	return 0;
}

// The resume callback: writes the HWP range again, since the register may have lost it while
// suspended. In software mode the next samples set the P-state.
int intel_pstate_hwp_set_policy(struct cpufreq_policy *policy)
{
	if (hwp_active)
		intel_pstate_hwp_set(policy->cpus);
	return 0;
}

} // namespace

// With setpolicy and no target callback the cpufreq core hands over a range and a mode, and the
// choice of frequency within it stays with this driver or the processor.
struct cpufreq_driver intel_pstate_driver = {
	.name = "intel_pstate",
	.flags = CPUFREQ_FLAG_CONST_TIMING,
	.driver_data = nullptr,
	.init = intel_pstate_cpu_init,
	.verify = intel_pstate_verify_policy,
	.setpolicy = intel_pstate_set_policy,
	.target = nullptr,
	.target_index = nullptr,
	.fast_switch = nullptr,
	.resolve_freq = nullptr,
	.get_intermediate = nullptr,
	.target_intermediate = nullptr,
	.get = intel_pstate_get,
	.bios_limit = nullptr,
	.exit = intel_pstate_cpu_exit,
	.stop_cpu = intel_pstate_stop_cpu,
	.suspend = nullptr,
	.resume = intel_pstate_hwp_set_policy,
	.ready = nullptr,
	.attr = nullptr,
	.boost_enabled = false,
	.set_boost = nullptr,
};

/* ---- the driver's own files ---- */

namespace {

struct kobject *intel_pstate_kobject;

// The share of the P-states that are turbo, in percent. With P-states 8, 28 and 36, 21 of 29 are
// non-turbo, about 72 percent, so 28 is shown. Processor 0 stands for the whole system here.
ssize_t show_turbo_pct(struct kobject *, struct kobj_attribute *, char *buf)
{
	struct cpudata *cpu = all_cpu_data[0];
	const int total = cpu->pstate.turbo_pstate - cpu->pstate.min_pstate + 1;
	const int no_turbo = cpu->pstate.max_pstate - cpu->pstate.min_pstate + 1;
	const s32 turbo_fp = div_fp(no_turbo, total);
	const int turbo_pct = 100 - (int)fp_toint(mul_fp(turbo_fp, (s32)int_tofp(100)));
	return sprintf(buf, "%u\n", turbo_pct);
}

ssize_t show_num_pstates(struct kobject *, struct kobj_attribute *, char *buf)
{
	struct cpudata *cpu = all_cpu_data[0];
	return sprintf(buf, "%u\n", cpu->pstate.turbo_pstate - cpu->pstate.min_pstate + 1);
}

ssize_t show_no_turbo(struct kobject *, struct kobj_attribute *, char *buf)
{
	update_turbo_state();
	return sprintf(buf, "%u\n", limits->turbo_disabled ? 1 : limits->no_turbo);
}

// A value of 1 or more is stored as 1, except that one beyond the int range turns negative and is
// stored as 0. Under HWP the new range is written at once; in software mode the next sample uses
// it.
ssize_t store_no_turbo(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int input;

	if (sscanf(buf, "%u", &input) != 1)
		return -EINVAL;
	update_turbo_state();
	if (limits->turbo_disabled) {
		pr_warn("intel_pstate: Turbo disabled by BIOS or unavailable on processor\n");
		return -EPERM;
	}
	limits->no_turbo = clamp_t(int, (int)input, 0, 1);
	if (hwp_active)
		intel_pstate_hwp_set_online_cpus();
	return (ssize_t)count;
}

ssize_t show_max_perf_pct(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", limits->max_perf_pct);
}

// Keeps the user's value in max_sysfs_pct, so that a later policy change can combine it again, and
// then derives the effective maximum. Later steps win: with a policy range of 20 to 90 and a
// minimum of 30 in force, 95 gives 90, while 10 is first raised to 20 and then to 30.
ssize_t store_max_perf_pct(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int input;

	if (sscanf(buf, "%u", &input) != 1)
		return -EINVAL;
	limits->max_sysfs_pct = clamp_t(int, (int)input, 0, 100);
	limits->max_perf_pct = min(limits->max_policy_pct, limits->max_sysfs_pct);
	limits->max_perf_pct = max(limits->min_policy_pct, limits->max_perf_pct);
	limits->max_perf_pct = max(limits->min_perf_pct, limits->max_perf_pct);
	limits->max_perf = div_fp(limits->max_perf_pct, 100);
	if (hwp_active)
		intel_pstate_hwp_set_online_cpus();
	return (ssize_t)count;
}

ssize_t show_min_perf_pct(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", limits->min_perf_pct);
}

// Mirrors the maximum: with a policy range of 20 to 90 and an effective maximum of 60, a request
// of 80 becomes 90 at most by policy and is then cut to 60, so the minimum does not pass the
// maximum.
ssize_t store_min_perf_pct(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int input;

	if (sscanf(buf, "%u", &input) != 1)
		return -EINVAL;
	limits->min_sysfs_pct = clamp_t(int, (int)input, 0, 100);
	limits->min_perf_pct = max(limits->min_policy_pct, limits->min_sysfs_pct);
	limits->min_perf_pct = min(limits->max_policy_pct, limits->min_perf_pct);
	limits->min_perf_pct = min(limits->max_perf_pct, limits->min_perf_pct);
	limits->min_perf = div_fp(limits->min_perf_pct, 100);
	if (hwp_active)
		intel_pstate_hwp_set_online_cpus();
	return (ssize_t)count;
}

struct kobj_attribute no_turbo = { .attr = { .name = "no_turbo", .mode = 0644 }, .show = show_no_turbo, .store = store_no_turbo };
struct kobj_attribute max_perf_pct = { .attr = { .name = "max_perf_pct", .mode = 0644 }, .show = show_max_perf_pct, .store = store_max_perf_pct };
struct kobj_attribute min_perf_pct = { .attr = { .name = "min_perf_pct", .mode = 0644 }, .show = show_min_perf_pct, .store = store_min_perf_pct };
struct kobj_attribute turbo_pct = { .attr = { .name = "turbo_pct", .mode = 0444 }, .show = show_turbo_pct, .store = nullptr };
struct kobj_attribute num_pstates = { .attr = { .name = "num_pstates", .mode = 0444 }, .show = show_num_pstates, .store = nullptr };

struct attribute *intel_pstate_attributes[] = {
	&no_turbo.attr, &turbo_pct.attr, &num_pstates.attr, &max_perf_pct.attr, &min_perf_pct.attr, nullptr,
};
const struct attribute_group intel_pstate_attr_group = { .name = nullptr, .attrs = intel_pstate_attributes };

/* ---- controller tuning in debugfs ---- */

struct pid_param {
	const char *name;
	int *value;
};

struct pid_param pid_files[] = {
	{ "sample_rate_ms", &pid_params.sample_rate_ms }, { "d_gain_pct", &pid_params.d_gain_pct },
	{ "i_gain_pct", &pid_params.i_gain_pct },         { "deadband", &pid_params.deadband },
	{ "setpoint", &pid_params.setpoint },             { "p_gain_pct", &pid_params.p_gain_pct },
};

// One setter for all the files, so it recomputes the period in nanoseconds whichever value was
// written, and resets each online controller because the gains are cached there. Processors
// without a cpudata are skipped.
int pid_param_set(void *data, u64 val)
{
	unsigned int cpu;

	*static_cast<u32 *>(data) = (u32)val;
	pid_params.sample_rate_ns = (s64)pid_params.sample_rate_ms * NSEC_PER_MSEC;
	for_each_online_cpu(cpu)
		if (all_cpu_data[cpu])
			intel_pstate_busy_pid_reset(all_cpu_data[cpu]);
	return 0;
}

int pid_param_get(void *data, u64 *val)
{
	*val = *static_cast<u32 *>(data);
	return 0;
}
DEFINE_SIMPLE_ATTRIBUTE(fops_pid_param, pid_param_get, pid_param_set, "%llu\n");

void intel_pstate_debug_expose_params()
{
	struct dentry *debugfs_parent = debugfs_create_dir("pstate_snb", nullptr);
	if (IS_ERR_OR_NULL(debugfs_parent))
		return;
	for (struct pid_param &p : pid_files)
		debugfs_create_file(p.name, 0660, debugfs_parent, p.value, &fops_pid_param);
}

} // namespace

// If the files cannot be created the directory is removed again and the pointer cleared, so
// intel_pstate_sysfs_exit() then has nothing to do.
int intel_pstate_sysfs_init(void)
{
	intel_pstate_kobject = kobject_create_and_add("intel_pstate", &cpu_subsys.dev_root->kobj);
	if (!intel_pstate_kobject)
		return -ENOMEM;
	const int rc = sysfs_create_group(intel_pstate_kobject, &intel_pstate_attr_group);
	if (rc) {
		kobject_put(intel_pstate_kobject);
		intel_pstate_kobject = nullptr;
	}
	return rc;
}

void intel_pstate_sysfs_exit(void)
{
	if (!intel_pstate_kobject)
		return;
	sysfs_remove_group(intel_pstate_kobject, &intel_pstate_attr_group);
	kobject_put(intel_pstate_kobject);
	intel_pstate_kobject = nullptr;
}

/* ---- start-up ---- */

namespace {

// Matches a family-6 model that has APERF/MPERF and carries the address of its parameter set as an
// integer, which intel_pstate_init() casts back.
#define ICPU(model, policy) { X86_VENDOR_INTEL, 6, model, X86_FEATURE_APERFMPERF, (unsigned long)&(policy) }

const struct x86_cpu_id intel_pstate_cpu_ids[] = {
	ICPU(0x2a, core_params), ICPU(0x2d, core_params), ICPU(0x37, silvermont_params), ICPU(0x3a, core_params),
	ICPU(0x3c, core_params), ICPU(0x3d, core_params), ICPU(0x3e, core_params),       ICPU(0x3f, core_params),
	ICPU(0x45, core_params), ICPU(0x46, core_params), ICPU(0x47, core_params),       ICPU(0x4c, airmont_params),
	ICPU(0x4e, core_params), ICPU(0x4f, core_params), ICPU(0x5e, core_params),       ICPU(0x56, core_params),
	ICPU(0x57, knl_params),  ICPU(0x5c, bxt_params),  {},
};

// Models on which the platform can take over power management itself. Here just the match counts;
// the attached parameter set is not used.
const struct x86_cpu_id intel_pstate_cpu_oob_ids[] = {
	ICPU(0x56, core_params), ICPU(0x4f, core_params), ICPU(0x55, core_params), {},
};

const struct x86_cpu_id hwp_support_ids[] = {
	{ X86_VENDOR_INTEL, 6, X86_MODEL_ANY, X86_FEATURE_HWP, 0 },
	{},
};

enum { PSS, PPC };

// The identifiers are fixed-width fields padded with blanks, 6 and 8 characters compared in full,
// so the blanks in the table are significant. An entry with valid 0 ends the list.
struct hw_vendor_info {
	u16 valid;
	char oem_id[7];
	char oem_table_id[9];
	int oem_pwr_table;
};

const struct hw_vendor_info vendor_info[] = {
	{ 1, "HP    ", "ProLiant", PSS }, { 1, "ORACLE", "X4-2    ", PPC }, { 1, "ORACLE", "X4-2L   ", PPC },
	{ 1, "ORACLE", "X4-2B   ", PPC }, { 1, "ORACLE", "X3-2    ", PPC }, { 1, "ORACLE", "X3-2L   ", PPC },
	{ 1, "ORACLE", "X3-2B   ", PPC }, { 1, "ORACLE", "X4470M2 ", PPC }, { 1, "ORACLE", "X4270M3 ", PPC },
	{ 1, "ORACLE", "X4270M2 ", PPC }, { 1, "ORACLE", "X4170M2 ", PPC }, { 1, "ORACLE", "X4170 M3", PPC },
	{ 1, "ORACLE", "X4275 M3", PPC }, { 1, "ORACLE", "X6-2    ", PPC }, { 1, "ORACLE", "Sudbury ", PPC },
	{ 0, "", "", 0 },
};

/*
 * STAND-IN until the ACPI processor objects can be evaluated: no processor
 * reports a _PSS package or a _PPC method (so on the platforms listed with
 * their own power management the driver stays out, as it must there).
 */
bool intel_pstate_no_acpi_pss() { return true; }
bool intel_pstate_has_acpi_ppc() { return false; }

// True means that the driver has to stay out. The processor's own indication is looked at first,
// then the identifiers in the ACPI FADT header are compared with the table. Without ACPI or
// without that table there is nothing to recognise and the driver may load.
bool intel_pstate_platform_pwr_mgmt_exists()
{
	struct acpi_table_header hdr;
	struct acpi_table_header *fadt = nullptr;
	const struct hw_vendor_info *v_info;
	const struct x86_cpu_id *id;
	u64 misc_pwr;

	id = x86_match_cpu(intel_pstate_cpu_oob_ids);
	if (id) {
		// Preset to 0, so a register that does not read counts as not managed by the platform.
		misc_pwr = 0;
		rdmsrl_safe(MSR_MISC_PWR_MGMT, &misc_pwr);
		if (misc_pwr & (1ULL << 8))
			return true;
	}
	if (acpi_disabled || ACPI_FAILURE(acpi_get_table(ACPI_SIG_FADT, 0, &fadt)) || !fadt)
		return false;
	memcpy(&hdr, fadt, sizeof(hdr));
	for (v_info = vendor_info; v_info->valid; v_info++) {
		if (!strncmp(hdr.oem_id, v_info->oem_id, 6) && !strncmp(hdr.oem_table_id, v_info->oem_table_id, 8)) {
			if (v_info->oem_pwr_table == PSS)
				return intel_pstate_no_acpi_pss();
			return intel_pstate_has_acpi_ppc() && !force_load;
		}
	}
	return false;
}

int __init intel_pstate_init()
{
	unsigned int cpu;
	int rc;
	const struct x86_cpu_id *id;
	const struct cpu_defaults *cpu_def;

	if (no_load)
		return -ENODEV;
	// A processor with HWP bypasses the model list and the controller settings: the core
	// operations fit and no P-state is picked in software. hwp_active has to be set before
	// registration, because the driver callbacks branch on it.
	if (x86_match_cpu(hwp_support_ids) && !no_hwp) {
		copy_cpu_funcs(&core_params.funcs);
		hwp_active++;
		goto hwp_cpu_matched;
	}
	id = x86_match_cpu(intel_pstate_cpu_ids);
	if (!id)
		return -ENODEV;
	cpu_def = reinterpret_cast<const struct cpu_defaults *>(id->driver_data);
	copy_pid_params(&cpu_def->pid_policy);
	copy_cpu_funcs(&cpu_def->funcs);
	if (!pstate_funcs.get_max || !pstate_funcs.get_min || !pstate_funcs.get_turbo)
		return -ENODEV;
	{
		/* A processor that answers 0 has no usable P-states. */
		preempt_disable();
		// Preemption is off so that the three answers come from the same processor.
		const bool none = !pstate_funcs.get_max() || !pstate_funcs.get_min() || !pstate_funcs.get_turbo();
		preempt_enable();
		if (none)
			return -ENODEV;
	}

hwp_cpu_matched:
	if (intel_pstate_platform_pwr_mgmt_exists())
		return -ENODEV;
	pr_info("intel_pstate: Intel P-state driver initializing\n");
	// Must exist before registration, which calls back into the driver for the processors that are
	// online. The zeroed entries tell intel_pstate_init_cpu() that nothing was allocated yet.
	all_cpu_data = static_cast<struct cpudata **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
	if (!all_cpu_data)
		return -ENOMEM;
	// With "hwp_only" a processor without HWP is left to other drivers; this ends in -ENODEV like
	// a failed registration.
	if (!hwp_active && hwp_only)
		goto out;
	rc = cpufreq_register_driver(&intel_pstate_driver);
	if (rc)
		goto out;
	// The controller files would have no effect under HWP, where no P-state is computed.
	if (!hwp_active)
		intel_pstate_debug_expose_params();
	/* Without its directory the driver still scales; only the user's limits are out of reach. */
	if (intel_pstate_sysfs_init())
		pr_warn("intel_pstate: cannot create the intel_pstate directory\n");
	if (hwp_active)
		pr_info("intel_pstate: HWP enabled\n");
	return 0;
out:
	get_online_cpus();
	for_each_online_cpu(cpu) {
		if (all_cpu_data[cpu]) {
			// Waits for running callbacks, which use the cpudata, before it is freed.
			intel_pstate_clear_update_util_hook(cpu);
			kfree(all_cpu_data[cpu]);
		}
	}
	put_online_cpus();
	kfree(all_cpu_data);
	all_cpu_data = nullptr;
	return -ENODEV;
}
device_initcall(intel_pstate_init);

// Handles one word for each time the parameter is given; an unknown word is ignored without an
// error.
int __init intel_pstate_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "disable"))
		no_load = 1;
	if (!strcmp(str, "no_hwp")) {
		pr_info("intel_pstate: HWP disabled\n");
		no_hwp = 1;
	}
	if (!strcmp(str, "force"))
		force_load = 1;
	if (!strcmp(str, "hwp_only"))
		hwp_only = 1;
	if (!strcmp(str, "support_acpi_ppc"))
		acpi_ppc = 1;
	return 0;
}
early_param("intel_pstate", intel_pstate_setup);

} // namespace
