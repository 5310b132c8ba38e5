/*
 * Scheduler feature bits: one word. The list below is the only place a
 * feature is named: the bit numbers, the default word and the names the
 * debug file prints (in bit order) are all generated from it.
 */
#pragma once
#include <varno/types.h>

/* SCHED_FEAT(name, enabled by default) */
#define SCHED_FEATURE_LIST(SCHED_FEAT)         \
	SCHED_FEAT(GENTLE_FAIR_SLEEPERS, true) \
	SCHED_FEAT(START_DEBIT, true)          \
	SCHED_FEAT(NEXT_BUDDY, false)          \
	SCHED_FEAT(LAST_BUDDY, true)           \
	SCHED_FEAT(CACHE_HOT_BUDDY, true)      \
	SCHED_FEAT(WAKEUP_PREEMPTION, true)    \
	SCHED_FEAT(HRTICK, false)              \
	SCHED_FEAT(DOUBLE_TICK, false)         \
	SCHED_FEAT(LB_BIAS, true)              \
	SCHED_FEAT(NONTASK_CAPACITY, true)     \
	SCHED_FEAT(TTWU_QUEUE, false)          \
	SCHED_FEAT(PREEMPT_LAZY, true)         \
	SCHED_FEAT(SIS_AVG_CPU, false)         \
	SCHED_FEAT(RT_PUSH_IPI, true)          \
	SCHED_FEAT(FORCE_SD_OVERLAP, false)    \
	SCHED_FEAT(RT_RUNTIME_SHARE, true)     \
	SCHED_FEAT(LB_MIN, false)              \
	SCHED_FEAT(ATTACH_AGE_LOAD, true)

#define __SCHED_FEAT_ENUM(name, enabled) __SCHED_FEAT_##name,
enum { SCHED_FEATURE_LIST(__SCHED_FEAT_ENUM) __SCHED_FEAT_NR };
#undef __SCHED_FEAT_ENUM

#define __SCHED_FEAT_DEFAULT(name, enabled) | ((enabled) ? 1U << __SCHED_FEAT_##name : 0U)
#define SCHED_FEATURES_DEFAULT (0U SCHED_FEATURE_LIST(__SCHED_FEAT_DEFAULT))
static_assert(__SCHED_FEAT_NR <= 32, "the feature word holds 32 bits");

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int sysctl_sched_features;
extern const char *const sched_feat_names[__SCHED_FEAT_NR];
#ifdef __cplusplus
}
#endif

#define sched_feat(x) (!!(sysctl_sched_features & (1U << __SCHED_FEAT_##x)))
