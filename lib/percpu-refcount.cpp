/*
 * Per-CPU reference counts: mode switches. Gets and puts are inline in the
 * header; everything here is the rare path and may sleep.
 */
#include <varno/lockdep.h>
#include <varno/percpu-refcount.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/atomic.h>

#define PERCPU_COUNT_BIAS (1UL << 63)

/* Serialises the mode changes of every ref. */
static constinit DEFINE_SPINLOCK(percpu_ref_switch_lock);

static unsigned long *percpu_count_slots(struct percpu_ref *ref)
{
	return (unsigned long *)(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

static void count_add(struct percpu_ref *ref, unsigned long v)
{
	/* The count wraps through the bias by design: add as unsigned. */
	AtomicRef(*((unsigned long *)&ref->count.counter)).fetch_add(v, MemoryOrder::SeqCst);
}

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	unsigned long start_count = 0;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), sizeof(unsigned long), gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	else
		start_count += PERCPU_COUNT_BIAS;

	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;

	AtomicRef(ref->count.counter).store((long)start_count, MemoryOrder::Relaxed);
	ref->release = release;
	ref->confirm_switch = nullptr;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long *slots = percpu_count_slots(ref);

	if (!slots)
		return;
	WARN_ONCE(AtomicRef(ref->confirm_switch).load(MemoryOrder::Acquire) != nullptr,
		  "percpu ref (%pf) freed while switching to atomic", ref->release);
	free_percpu(slots);
	ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref)
{
}

} // extern "C"

static void percpu_ref_switch_to_atomic_rcu(struct callback_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	unsigned long *slots = percpu_count_slots(ref);
	unsigned long count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(slots, cpu);

	pr_debug("%s: global %ld percpu %ld\n", __func__,
		 AtomicRef(ref->count.counter).load(MemoryOrder::Relaxed), (long)count);

	/* Fold the slots in and drop the bias in one step. */
	count_add(ref, count - PERCPU_COUNT_BIAS);
	const long now = AtomicRef(ref->count.counter).load(MemoryOrder::SeqCst);
	WARN_ONCE(now <= 0, "percpu ref (%pf) <= 0 (%ld) after switching to atomic", ref->release, now);

	ref->confirm_switch(ref);
	AtomicRef(ref->confirm_switch).store((percpu_ref_func_t *)nullptr, MemoryOrder::Release);

	/* Drop the reference the switch held across the grace period. */
	percpu_ref_put(ref);
}

/* percpu_ref_switch_lock held, as for the switch to per-processor counting. */
static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	lockdep_assert_held(&percpu_ref_switch_lock);
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	AtomicRef(ref->percpu_count_ptr).store(ref->percpu_count_ptr | __PERCPU_REF_ATOMIC,
					       MemoryOrder::Release);
	ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;

	/* Keeps the ref alive until the slots are folded in. */
	percpu_ref_get(ref);
	call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long *slots = percpu_count_slots(ref);
	int cpu;

	lockdep_assert_held(&percpu_ref_switch_lock);
	BUG_ON(!slots);

	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;

	count_add(ref, PERCPU_COUNT_BIAS);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(slots, cpu) = 0;
	/* A processor that sees the flag clear must also see its zeroed slot. */
	AtomicRef(ref->percpu_count_ptr).store(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC,
					       MemoryOrder::Release);
}

/*
 * Called with percpu_ref_switch_lock held. A switch to atomic completes in
 * an RCU callback, so waiting for the callbacks already queued (rcu_barrier)
 * is waiting for the switch in flight; the lock is dropped meanwhile.
 */
static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch,
				     unsigned long *flags)
{
	lockdep_assert_held(&percpu_ref_switch_lock);
	while (AtomicRef(ref->confirm_switch).load(MemoryOrder::Acquire)) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
		rcu_barrier_sched();
		spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
	}

	if (ref->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

/*
 * The calls below keep explicit lock calls: __percpu_ref_switch_mode drops
 * and retakes the lock with the flags they saved.
 */
extern "C" {

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	/*
	 * A second kill would drop a reference its caller never owned and
	 * could release the object under a live user: report it and stop.
	 */
	if (WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD,
		      "%s called more than once on %pf!", __func__, ref->release)) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
		return;
	}

	AtomicRef(ref->percpu_count_ptr).store(ref->percpu_count_ptr | __PERCPU_REF_DEAD,
					       MemoryOrder::Release);
	__percpu_ref_switch_mode(ref, confirm_kill, &flags);
	percpu_ref_put(ref);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ONCE(!percpu_ref_is_zero(ref), "percpu ref (%pf) revived while in use", ref->release);

	AtomicRef(ref->percpu_count_ptr).store(ref->percpu_count_ptr & ~__PERCPU_REF_DEAD,
					       MemoryOrder::Release);
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr, &flags);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

} // extern "C"
