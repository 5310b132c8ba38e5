/* Scheduler feature bits: one word, names in bit order for the debug file. */
#pragma once
#include <varno/types.h>

enum {
	__SCHED_FEAT_GENTLE_FAIR_SLEEPERS = 0,
	__SCHED_FEAT_START_DEBIT,
	__SCHED_FEAT_NEXT_BUDDY,
	__SCHED_FEAT_LAST_BUDDY,
	__SCHED_FEAT_CACHE_HOT_BUDDY,
	__SCHED_FEAT_WAKEUP_PREEMPTION,
	__SCHED_FEAT_HRTICK,
	__SCHED_FEAT_DOUBLE_TICK,
	__SCHED_FEAT_LB_BIAS,
	__SCHED_FEAT_NONTASK_CAPACITY,
	__SCHED_FEAT_TTWU_QUEUE,
	__SCHED_FEAT_PREEMPT_LAZY,
	__SCHED_FEAT_SIS_AVG_CPU,
	__SCHED_FEAT_RT_PUSH_IPI,
	__SCHED_FEAT_FORCE_SD_OVERLAP,
	__SCHED_FEAT_RT_RUNTIME_SHARE,
	__SCHED_FEAT_LB_MIN,
	__SCHED_FEAT_ATTACH_AGE_LOAD,
	__SCHED_FEAT_NR,
};

#define SCHED_FEATURES_DEFAULT 0x2ab3bU

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int sysctl_sched_features;
extern const char *const sched_feat_names[__SCHED_FEAT_NR];
#ifdef __cplusplus
}
#endif

#define sched_feat(x) (!!(sysctl_sched_features & (1U << __SCHED_FEAT_##x)))
