/*
 * Per-CPU counters: an approximate 64-bit count changed often on many
 * processors. Each processor keeps a small delta in its own slot and folds it
 * into the shared total only when it reaches the batch, so a plain read is
 * off by at most batch x processors and an exact sum costs a walk.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock;
	s64 count;
	struct list_head list; /* on percpu_counters */
	s32 *counters;         /* per-processor slot; null: not initialised or destroyed */
};

#ifdef __cplusplus
extern "C" {
#endif
extern int percpu_counter_batch;

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, struct lock_class_key *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
int percpu_counter_startup(void);
struct notifier_block;
int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
#ifdef __cplusplus
}
#endif

static inline int percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp)
{
	return __percpu_counter_init(fbc, amount, gfp, nullptr);
}
static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	__percpu_counter_add(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return __atomic_load_n(&fbc->count, __ATOMIC_RELAXED); }
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = percpu_counter_read(fbc);
	return ret < 0 ? 0 : ret;
}
static inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != nullptr; }
