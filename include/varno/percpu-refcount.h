/*
 * Per-CPU reference counts: exact counts for objects taken and dropped very
 * often. While live, gets and puts touch only the local processor's slot;
 * kill switches the ref to one shared atomic count after an RCU grace
 * period, and the put that takes that count to zero calls release.
 *
 * While in per-CPU mode the shared count carries a bias of 2^63 so it cannot
 * reach zero before the slots are folded in.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

/* Flags in the low bits of percpu_count_ptr. */
#define __PERCPU_REF_ATOMIC      (1UL << 0)
#define __PERCPU_REF_DEAD        (1UL << 1)
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS   2

/* percpu_ref_init() flags. */
#define PERCPU_REF_INIT_ATOMIC (1U << 0)
#define PERCPU_REF_INIT_DEAD   (1U << 1)

struct percpu_ref {
	atomic_long_t count;
	unsigned long percpu_count_ptr;
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch; /* non-null while a switch to atomic is in flight */
	bool force_atomic : 1;
	struct callback_head rcu;
};

#ifdef __cplusplus
extern "C" {
#endif
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);
#ifdef __cplusplus
}
#endif

static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

/* The slots, or null when the shared count is authoritative. */
static __always_inline unsigned long *__ref_percpu_slots(struct percpu_ref *ref)
{
	const unsigned long p = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_ACQUIRE);
	if (p & __PERCPU_REF_ATOMIC_DEAD)
		return nullptr;
	return (unsigned long *)p;
}

static __always_inline void percpu_ref_get(struct percpu_ref *ref)
{
	rcu_read_lock_sched();
	unsigned long *slots = __ref_percpu_slots(ref);
	if (slots)
		this_cpu_inc(*slots);
	else
		__atomic_fetch_add(&ref->count.counter, 1, __ATOMIC_SEQ_CST);
	rcu_read_unlock_sched();
}

/*
 * The release runs after the read section: it may take sleeping locks (a
 * work item queued, a mutex), which the section's disabled preemption
 * forbids. The last reference is gone, so nothing else touches the count.
 */
static __always_inline void percpu_ref_put(struct percpu_ref *ref)
{
	bool last = false;

	rcu_read_lock_sched();
	unsigned long *slots = __ref_percpu_slots(ref);
	if (slots)
		this_cpu_dec(*slots);
	else
		last = __atomic_sub_fetch(&ref->count.counter, 1, __ATOMIC_SEQ_CST) == 0;
	rcu_read_unlock_sched();
	if (last)
		ref->release(ref);
}

/* Takes a reference unless the count already dropped to zero (a dead ref may still be got). */
static __always_inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	bool ret;

	rcu_read_lock_sched();
	unsigned long *slots = __ref_percpu_slots(ref);
	if (slots) {
		this_cpu_inc(*slots);
		ret = true;
	} else {
		long c = __atomic_load_n(&ref->count.counter, __ATOMIC_RELAXED);
		while (c != 0 && !__atomic_compare_exchange_n(&ref->count.counter, &c, c + 1, false,
							      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			;
		ret = c != 0;
	}
	rcu_read_unlock_sched();
	return ret;
}

static __always_inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	bool ret = false;

	rcu_read_lock_sched();
	unsigned long *slots = __ref_percpu_slots(ref);
	if (slots) {
		this_cpu_inc(*slots);
		ret = true;
	} else if (!(__atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD)) {
		long c = __atomic_load_n(&ref->count.counter, __ATOMIC_RELAXED);
		while (c != 0 && !__atomic_compare_exchange_n(&ref->count.counter, &c, c + 1, false,
							      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			;
		ret = c != 0;
	}
	rcu_read_unlock_sched();
	return ret;
}

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD;
}

static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	if (__ref_percpu_slots(ref))
		return false;
	return __atomic_load_n(&ref->count.counter, __ATOMIC_RELAXED) == 0;
}
