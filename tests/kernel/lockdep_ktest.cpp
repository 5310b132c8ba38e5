/*
 * Lock guards and lockdep_assert_held() in the running (test) kernel.
 *
 * lockdep: what lockdep_is_held() sees for each lock kind while a guard
 * holds it, after an early unlock() and after the guard's scope; a sleeping
 * lock held by another task is not held by us; the guards leave the
 * interrupt and preemption state as they found it.
 *
 * lockdep_warn: lockdep_assert_held() on locks the caller does not hold
 * WARNs (and only then). It warns by design, so it runs in a boot of its own
 * (ktest=lockdep_warn) that allows warnings.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/spinlock.h>
#include <varno/rwlock.h>
#include <varno/rwsem.h>
#include <varno/mutex.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/err.h>

namespace {

DEFINE_RAW_SPINLOCK(test_raw_lock);
DEFINE_SPINLOCK(test_spin_lock);
DEFINE_MUTEX(test_mutex);
DEFINE_RWLOCK(test_rwlock);
DECLARE_RWSEM(test_rwsem);

void enabled_in_test_image(struct ktest *t)
{
	KTEST_EXPECT(t, lockdep_assert_enabled);
}

/* Held inside the guard's scope, released by unlock() and by the scope's end. */
template <typename Guard, typename Lock>
void check_guard(struct ktest *t, Lock &lock)
{
	KTEST_EXPECT(t, !lockdep_is_held(&lock));
	{
		Guard guard(lock);
		KTEST_EXPECT(t, lockdep_is_held(&lock));
	}
	KTEST_EXPECT(t, !lockdep_is_held(&lock));
	{
		Guard guard(lock);
		KTEST_EXPECT(t, lockdep_is_held(&lock));
		guard.unlock();
		KTEST_EXPECT(t, !lockdep_is_held(&lock));
	}
	KTEST_EXPECT(t, !lockdep_is_held(&lock));
}

void guards_hold_and_release(struct ktest *t)
{
	check_guard<RawSpinLock>(t, test_raw_lock);
	check_guard<RawSpinLockIrq>(t, test_raw_lock);
	check_guard<RawSpinLockIrqSave>(t, test_raw_lock);
	check_guard<SpinLock>(t, test_spin_lock);
	check_guard<SpinLockIrq>(t, test_spin_lock);
	check_guard<SpinLockIrqSave>(t, test_spin_lock);
	check_guard<MutexGuard>(t, test_mutex);
}

void rwlock_and_rwsem_holds(struct ktest *t)
{
	KTEST_EXPECT(t, !lockdep_is_held(&test_rwlock));
	read_lock(&test_rwlock);
	KTEST_EXPECT(t, lockdep_is_held(&test_rwlock));
	read_unlock(&test_rwlock);
	write_lock(&test_rwlock);
	KTEST_EXPECT(t, lockdep_is_held(&test_rwlock));
	write_unlock(&test_rwlock);
	KTEST_EXPECT(t, !lockdep_is_held(&test_rwlock));

	KTEST_EXPECT(t, !lockdep_is_held(&test_rwsem));
	down_read(&test_rwsem);
	KTEST_EXPECT(t, lockdep_is_held(&test_rwsem));
	up_read(&test_rwsem);
	down_write(&test_rwsem);
	KTEST_EXPECT(t, lockdep_is_held(&test_rwsem));
	up_write(&test_rwsem);
	KTEST_EXPECT(t, !lockdep_is_held(&test_rwsem));
}

/* The _irq form enables interrupts on release; the _irqsave form restores what it found. */
void guards_restore_irq_and_preempt_state(struct ktest *t)
{
	const int count = preempt_count();

	local_irq_disable();
	{
		RawSpinLockIrqSave guard(test_raw_lock);
		KTEST_EXPECT(t, irqs_disabled());
	}
	KTEST_EXPECT(t, irqs_disabled());
	{
		RawSpinLockIrq guard(test_raw_lock);
	}
	KTEST_EXPECT(t, !irqs_disabled());
	{
		RawSpinLockIrqSave guard(test_raw_lock);
		KTEST_EXPECT(t, irqs_disabled());
		KTEST_EXPECT(t, preempt_count() != count);
		guard.unlock();
		KTEST_EXPECT(t, !irqs_disabled());
		KTEST_EXPECT_EQ(t, preempt_count(), count);
	}
	KTEST_EXPECT(t, !irqs_disabled());
	KTEST_EXPECT_EQ(t, preempt_count(), count);
	{
		IrqSaveGuard irqs_off;
		PreemptGuard no_preempt;
		KTEST_EXPECT(t, irqs_disabled());
	}
	KTEST_EXPECT(t, !irqs_disabled());
	KTEST_EXPECT_EQ(t, preempt_count(), count);
}

struct holder {
	struct completion taken;
	struct completion release;
};

int hold_mutex(void *arg)
{
	auto *h = static_cast<struct holder *>(arg);

	MutexGuard m(test_mutex);
	complete(&h->taken);
	wait_for_completion(&h->release);
	return 0;
}

/* A sleeping lock (spinlock_t alike) records its owner: another task's hold is not ours. */
void other_tasks_hold_is_not_ours(struct ktest *t)
{
	struct holder h;

	init_completion(&h.taken);
	init_completion(&h.release);
	struct task_struct *p = kthread_run(hold_mutex, &h, "ktest-lockdep");
	KTEST_ASSERT(t, !IS_ERR(p));
	wait_for_completion(&h.taken);
	KTEST_EXPECT(t, mutex_is_locked(&test_mutex));
	KTEST_EXPECT(t, !lockdep_is_held(&test_mutex));
	complete(&h.release);
	/* Waits for the holder to let go, after which it no longer touches h. */
	MutexGuard m(test_mutex);
	KTEST_EXPECT(t, lockdep_is_held(&test_mutex));
}

void assert_unheld_warns(struct ktest *t)
{
	if (!ktest_named("lockdep_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	KTEST_EXPECT(t, !test_taint(TAINT_WARN));
	{
		RawSpinLockIrqSave raw(test_raw_lock);
		MutexGuard m(test_mutex);
		lockdep_assert_held(&test_raw_lock);
		lockdep_assert_held(&test_mutex);
	}
	/* Held: no warning so far. */
	KTEST_EXPECT(t, !test_taint(TAINT_WARN));

	/* Each names the lock: "lock &test_raw_lock is not held", then the mutex. */
	lockdep_assert_held(&test_raw_lock);
	KTEST_EXPECT(t, test_taint(TAINT_WARN));
	lockdep_assert_held(&test_mutex);
}

} // namespace

KTEST_SUITE(lockdep, KTEST_CASE(enabled_in_test_image), KTEST_CASE(guards_hold_and_release),
	    KTEST_CASE(rwlock_and_rwsem_holds), KTEST_CASE(guards_restore_irq_and_preempt_state),
	    KTEST_CASE(other_tasks_hold_is_not_ours));

/* Separate: its warnings would fail a suite run that rejects warnings. */
KTEST_SUITE(lockdep_warn, KTEST_CASE(assert_unheld_warns));
