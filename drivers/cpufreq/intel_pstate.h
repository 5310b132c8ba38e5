/*
 * The Intel P-state driver's data: per-CPU measurements and controller,
 * the two limit records, the controller parameters and the model
 * operations. Shared by the driver and its in-kernel suite.
 */
#pragma once
#include <varno/cpufreq.h>

/* Gives the driver and its suite one set of types for steering P-states with fixed-point
   arithmetic. A const cpu_defaults record pairs controller tuning with model operations;
   copy_pid_params and copy_cpu_funcs each take one of those halves, and pid_params and
   pstate_funcs are the shared instances of the same types. Per-processor state sits in cpudata,
   which embeds its latest sample, its controller and its scheduler hook. Limits are reached
   through one pointer to a perf_limits record. */
#define FRAC_BITS 8
/* The cast comes before the shift, so the shift is done in 64 bits: int_tofp(3) is 768. Whole
   numbers from 8388608 up no longer fit once the result is stored in an s32. */
#define int_tofp(X) ((s64)(X) << FRAC_BITS)
/* Drops the fraction instead of rounding to nearest: 968, about 3.78, gives 3. Negative values
   move down, so -1 gives -1 and not 0. */
#define fp_toint(X) ((X) >> FRAC_BITS)
#define EXT_BITS 6
/* With 14 fraction bits 1.0 is 16384, against 256 with FRAC_BITS; values of the two scales must be
   shifted to a common one before they are added or compared. */
#define EXT_FRAC_BITS (EXT_BITS + FRAC_BITS)

/* Registers. */
#ifndef MSR_PLATFORM_INFO
#define MSR_PLATFORM_INFO 0xCE
#endif
#ifndef MSR_CONFIG_TDP_CONTROL
/* The guards make these numbers fallbacks: a definition that an included header already supplies
   stays in force. */
#define MSR_CONFIG_TDP_CONTROL 0x64B
#endif
#ifndef MSR_CONFIG_TDP_NOMINAL
#define MSR_CONFIG_TDP_NOMINAL 0x648
#endif
#ifndef MSR_TURBO_ACTIVATION_RATIO
#define MSR_TURBO_ACTIVATION_RATIO 0x64C
#endif
#ifndef MSR_TURBO_RATIO_LIMIT
#define MSR_TURBO_RATIO_LIMIT 0x1AD
#endif
#ifndef MSR_IA32_MISC_ENABLE
#define MSR_IA32_MISC_ENABLE 0x1A0
#endif
#ifndef MSR_MISC_PWR_MGMT
#define MSR_MISC_PWR_MGMT 0x1AA
#endif
#ifndef MSR_ATOM_CORE_RATIOS
#define MSR_ATOM_CORE_RATIOS 0x66A
#endif
#ifndef MSR_ATOM_CORE_VIDS
#define MSR_ATOM_CORE_VIDS 0x66B
#endif
#ifndef MSR_ATOM_CORE_TURBO_RATIOS
#define MSR_ATOM_CORE_TURBO_RATIOS 0x66C
#endif
#ifndef MSR_ATOM_CORE_TURBO_VIDS
#define MSR_ATOM_CORE_TURBO_VIDS 0x66D
#endif
#ifndef MSR_FSB_FREQ
#define MSR_FSB_FREQ 0xCD
#endif
#ifndef MSR_IA32_PERF_CTL
#define MSR_IA32_PERF_CTL 0x199
#endif
#ifndef MSR_IA32_APERF
#define MSR_IA32_APERF 0xE8
#endif
#ifndef MSR_IA32_MPERF
#define MSR_IA32_MPERF 0xE7
#endif
#ifndef MSR_PM_ENABLE
#define MSR_PM_ENABLE 0x770
#endif
#ifndef MSR_HWP_CAPABILITIES
#define MSR_HWP_CAPABILITIES 0x771
#endif
#ifndef MSR_HWP_INTERRUPT
#define MSR_HWP_INTERRUPT 0x773
#endif
#ifndef MSR_HWP_REQUEST
#define MSR_HWP_REQUEST 0x774
#endif
#ifndef MSR_IA32_POWER_CTL
#define MSR_IA32_POWER_CTL 0x1FC
#endif

struct sample {
	s32 core_avg_perf;
	s32 busy_scaled;
	u64 aperf;
	u64 mperf;
	u64 tsc;
	u64 time;
};

struct pstate_data {
	int current_pstate;
	int min_pstate;
	int max_pstate;
	int max_pstate_physical;
	int scaling;
	int turbo_pstate;
};

struct vid_data {
	int min;
	int max;
	int turbo;
	s32 ratio;
};

struct _pid {
	int setpoint;
	s32 integral;
	s32 p_gain;
	s32 i_gain;
	s32 d_gain;
	int deadband;
	s32 last_err;
};

struct cpudata {
	int cpu;
	unsigned int policy;
	/* Embedded by value because intel_pstate_update_util receives just a pointer to this member
	   and has to get from it to the enclosing cpudata. The record must therefore outlive the
	   hook's registration. */
	struct update_util_data update_util;
	bool update_util_set;
	struct pstate_data pstate;
	struct vid_data vid;
	struct _pid pid;
	u64 last_update;
	u64 last_sample_time;
	u64 prev_aperf;
	u64 prev_mperf;
	u64 prev_tsc;
	struct sample sample;
	bool valid_pss_table;
	unsigned int iowait_boost;
};

struct pstate_adjust_policy {
	int sample_rate_ms;
	/* The same interval in nanoseconds, 10 ms being 10000000; nothing in the struct keeps the two
	   fields in step, so a change to one has to be carried to the other. */
	s64 sample_rate_ns;
	int deadband;
	int setpoint;
	int p_gain_pct;
	int d_gain_pct;
	int i_gain_pct;
	bool boost_iowait;
};

struct pstate_funcs {
	int (*get_max)(void);
	int (*get_max_physical)(void);
	int (*get_min)(void);
	int (*get_turbo)(void);
	int (*get_scaling)(void);
	u64 (*get_val)(struct cpudata *cpu, int pstate);
	/* Returns nothing, so whatever it finds has to be left in the cpudata it is given. */
	void (*get_vid)(struct cpudata *cpu);
	s32 (*get_target_pstate)(struct cpudata *cpu);
};

struct cpu_defaults {
	struct pstate_adjust_policy pid_policy;
	struct pstate_funcs funcs;
};

struct perf_limits {
	int no_turbo;
	int turbo_disabled;
	int max_perf_pct;
	int min_perf_pct;
	s32 max_perf;
	s32 min_perf;
	int max_policy_pct;
	int max_sysfs_pct;
	int min_policy_pct;
	int min_sysfs_pct;
};

/* Register access: the processor's own, or the suite's simulated registers. */
struct intel_pstate_msr_ops {
	int (*read)(unsigned int cpu, u32 msr, u64 *val);
	int (*write)(unsigned int cpu, u32 msr, u64 val);
};

extern struct intel_pstate_msr_ops intel_pstate_msr;
extern struct cpudata **all_cpu_data;
extern struct perf_limits performance_limits;
extern struct perf_limits powersave_limits;
extern struct perf_limits *limits;
extern struct pstate_adjust_policy pid_params;
extern struct pstate_funcs pstate_funcs;
extern int hwp_active;
extern struct cpufreq_driver intel_pstate_driver;
extern const struct cpu_defaults core_params, silvermont_params, airmont_params, knl_params, bxt_params;

void copy_pid_params(const struct pstate_adjust_policy *policy);
void copy_cpu_funcs(const struct pstate_funcs *funcs);
void intel_pstate_busy_pid_reset(struct cpudata *cpu);
s32 pid_calc(struct _pid *pid, s32 busy);
void intel_pstate_get_min_max(struct cpudata *cpu, int *min, int *max);
s32 get_target_pstate_use_performance(struct cpudata *cpu);
s32 get_target_pstate_use_cpu_load(struct cpudata *cpu);
void intel_pstate_update_util(struct update_util_data *data, u64 time, unsigned int flags);
int intel_pstate_sysfs_init(void);
void intel_pstate_sysfs_exit(void);
