/*
 * Per-CPU counters and references on the kernel's own per-CPU access
 * (GS-relative slots), which the host build replaces with plain memory.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/percpu-refcount.h>
#include <varno/percpu_counter.h>
#include <varno/percpu_ida.h>
#include <varno/rcupdate.h>
#include <varno/sbitmap.h>

namespace {

// With a batch of 32, an add stays in this CPU's slot while the slot's new value is strictly
// between -32 and 32; at either limit the whole value moves to the shared count and the slot goes
// back to 0. So 31 then -62 leaves -31 in the slot, while 31 then -63 reaches -32 and folds.
void counter_add_folds_at_batch(struct ktest *t)
{
	static const struct {
		s64 first;
		int repeat;
		s64 then;
		s64 count, slot;
	} cases[] = {
		{ 1, 31, 0, 0, 31 },
		{ 1, 32, 0, 32, 0 },
		{ -40, 1, 0, -40, 0 },
		{ 31, 1, -62, 0, -31 },
		{ 31, 1, -63, -32, 0 },
		{ 1LL << 40, 1, 3, 1LL << 40, 3 },
	};
	struct percpu_counter fbc;

	KTEST_ASSERT(t, percpu_counter_init(&fbc, 0, GFP_KERNEL) == 0);
	for (const auto &c : cases) {
		// Setting clears the slots as well as the count, so no case inherits the remainder of the
		// one before.
		percpu_counter_set(&fbc, 0);
		for (int i = 0; i < c.repeat; i++)
			__percpu_counter_add(&fbc, c.first, 32);
		if (c.then)
			__percpu_counter_add(&fbc, c.then, 32);
		KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), c.count);
		KTEST_EXPECT_EQ(t, this_cpu_read(*fbc.counters), c.slot);
		// The same slot through its computed address; both reads need the task to stay on the CPU
		// that did the adds.
		KTEST_EXPECT_EQ(t, *per_cpu_ptr(fbc.counters, smp_processor_id()), c.slot);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), c.count + c.slot);
	}
	percpu_counter_destroy(&fbc);
	KTEST_EXPECT(t, fbc.counters == nullptr);
}

void counter_compare_and_set(struct ktest *t)
{
	struct percpu_counter fbc;

	KTEST_ASSERT(t, percpu_counter_init(&fbc, 1000, GFP_KERNEL) == 0);
	// -20 is below the batch, so the shared count still reads 1000 while the true value is 980.
	__percpu_counter_add(&fbc, -20, 32);
	KTEST_EXPECT_EQ(t, __percpu_counter_compare(&fbc, 0, 32), 1);
	// The rough count of 1000 would say greater; getting -1 for 990 shows that a close call is
	// settled by the exact sum, 980.
	KTEST_EXPECT_EQ(t, __percpu_counter_compare(&fbc, 990, 32), -1);
	KTEST_EXPECT_EQ(t, __percpu_counter_compare(&fbc, 980, 32), 0);
	percpu_counter_set(&fbc, -7);
	KTEST_EXPECT_EQ(t, this_cpu_read(*fbc.counters), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum_positive(&fbc), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), -7);
	KTEST_EXPECT(t, percpu_counter_batch >= 32);
	percpu_counter_destroy(&fbc);
}

KTEST_SUITE(percpu_counter, KTEST_CASE(counter_add_folds_at_batch), KTEST_CASE(counter_compare_and_set));

int released;
void on_release(struct percpu_ref *) { released++; }

// Kept in the atomic count while references go to the slots, so that count cannot reach zero
// before the slots are added in.
constexpr unsigned long BIAS = 1UL << 63;

void ref_init_flags(struct ktest *t)
{
	static const struct {
		unsigned int init;
		unsigned long count, flags;
	} cases[] = {
		{ 0, BIAS + 1, 0 },
		{ PERCPU_REF_INIT_ATOMIC, 1, __PERCPU_REF_ATOMIC },
		{ PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD },
	};
	for (const auto &c : cases) {
		struct percpu_ref r;
		KTEST_ASSERT(t, percpu_ref_init(&r, on_release, c.init, GFP_KERNEL) == 0);
		// The counter is signed and BIAS is its top bit, hence the unsigned comparison.
		KTEST_EXPECT(t, (unsigned long)r.count.counter == c.count);
		KTEST_EXPECT_EQ(t, r.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, c.flags);
		percpu_ref_exit(&r);
		KTEST_EXPECT_EQ(t, r.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
	}
}

void ref_gets_use_the_slot_then_kill(struct ktest *t)
{
	struct percpu_ref r;

	released = 0;
	KTEST_ASSERT(t, percpu_ref_init(&r, on_release, 0, GFP_KERNEL) == 0);
	// With both flag bits clear the word is the plain address of the slots. It must be taken
	// before the kill, which sets flags in it.
	unsigned long *slots = (unsigned long *)r.percpu_count_ptr;
	percpu_ref_get(&r);
	percpu_ref_get(&r);
	KTEST_EXPECT_EQ(t, this_cpu_read(*slots), 2);
	KTEST_EXPECT(t, (unsigned long)r.count.counter == BIAS + 1);
	percpu_ref_put(&r);
	KTEST_EXPECT_EQ(t, this_cpu_read(*slots), 1);

	percpu_ref_kill(&r);
	KTEST_EXPECT(t, !percpu_ref_tryget_live(&r));
	/* The switch to atomic completes in a scheduler-flavour callback. */
	rcu_barrier_sched();
	// BIAS + 1, plus 1 from the slot, minus BIAS and minus the initial reference that the kill
	// drops, leaves 1.
	KTEST_EXPECT_EQ(t, r.count.counter, 1);
	KTEST_EXPECT_EQ(t, released, 0);
	percpu_ref_put(&r);
	KTEST_EXPECT_EQ(t, released, 1);
	KTEST_EXPECT(t, percpu_ref_is_zero(&r));

	// Needs a count that has reached zero; it brings back the initial reference and the same
	// slots, emptied.
	percpu_ref_reinit(&r);
	KTEST_EXPECT_EQ(t, r.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0);
	KTEST_EXPECT_EQ(t, this_cpu_read(*slots), 0);
	percpu_ref_switch_to_atomic(&r, nullptr);
	rcu_barrier_sched();
	KTEST_EXPECT_EQ(t, r.count.counter, 1);
	percpu_ref_switch_to_percpu(&r);
	percpu_ref_kill(&r);
	rcu_barrier_sched();
	// No extra reference was taken after the reinit, so the kill drops the last one and the
	// callback runs a second time.
	KTEST_EXPECT_EQ(t, released, 2);
	percpu_ref_exit(&r);
}

KTEST_SUITE(percpu_ref, KTEST_CASE(ref_init_flags), KTEST_CASE(ref_gets_use_the_slot_then_kill));

} // namespace

namespace {

void ida_batches_and_drains(struct ktest *t)
{
	struct percpu_ida pool;

	KTEST_ASSERT(t, __percpu_ida_init(&pool, 4, 4, 2) == 0);
	// Tags move from the global list in pairs and are taken from the end: 2 and 3 give 3, 2, then
	// 0 and 1 give 1, 0. TASK_RUNNING makes the fifth call fail instead of sleeping.
	static const int expect[] = { 3, 2, 1, 0, -ENOSPC };
	int got[5];
	for (int i = 0; i < 5; i++) {
		got[i] = percpu_ida_alloc(&pool, TASK_RUNNING);
		KTEST_EXPECT_EQ(t, got[i], expect[i]);
	}
	const int cpu = smp_processor_id();
	for (int i = 0; i < 3; i++)
		percpu_ida_free(&pool, (unsigned int)got[i]);
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 3);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, &pool.cpus_have_tags));
	percpu_ida_free(&pool, (unsigned int)got[3]); /* fills the list: a batch of 2 goes back */
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 2);
	// nr_cpu_ids, one past the last CPU number, selects the global list.
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, (int)nr_cpu_ids), 2);
	percpu_ida_destroy(&pool);
}

KTEST_SUITE(percpu_ida, KTEST_CASE(ida_batches_and_drains));

void sbq_hints_follow_claims(struct ktest *t)
{
	struct sbitmap_queue q;

	KTEST_ASSERT(t, sbitmap_queue_init_node(&q, 100, 6, true, GFP_KERNEL, -1) == 0);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), i);
	// One past the last claimed bit, where the next search starts.
	KTEST_EXPECT_EQ(t, this_cpu_read(*q.alloc_hint), 3);
	sbitmap_queue_clear(&q, 0, (unsigned int)smp_processor_id());
	KTEST_EXPECT_EQ(t, this_cpu_read(*q.alloc_hint), 3); /* round robin: not moved back */
	KTEST_EXPECT_EQ(t, sbitmap_weight(&q.sb), 2);
	sbitmap_queue_free(&q);

	KTEST_ASSERT(t, sbitmap_queue_init_node(&q, 100, 6, false, GFP_KERNEL, -1) == 0);
	const int nr = __sbitmap_queue_get(&q);
	// The starting hint is not assumed here, so the first tag is checked for range alone.
	KTEST_ASSERT(t, nr >= 0 && nr < 100);
	sbitmap_queue_clear(&q, (unsigned int)nr, (unsigned int)smp_processor_id());
	KTEST_EXPECT_EQ(t, this_cpu_read(*q.alloc_hint), nr); /* the freed tag is reused first */
	KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), nr);
	sbitmap_queue_clear(&q, (unsigned int)nr, (unsigned int)smp_processor_id());
	sbitmap_queue_free(&q);
}

KTEST_SUITE(sbitmap, KTEST_CASE(sbq_hints_follow_claims));

} // namespace
