#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/percpu-refcount.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "percpu/fakes.h"

namespace {

std::atomic<int> released;
std::atomic<int> confirmed;
void on_release(struct percpu_ref *) { released++; }
void on_confirm(struct percpu_ref *) { confirmed++; }

constexpr unsigned long BIAS = 1UL << 63;

class PercpuRef : public testing::Test {
protected:
	void SetUp() override
	{
		released = 0;
		confirmed = 0;
		host_cpu = 0;
		fake_warnings_clear();
	}
	void TearDown() override
	{
		rcu_barrier();
		percpu_ref_exit(&ref);
		host_cpu = 0;
	}
	unsigned long flags() const { return ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD; }
	long count() const { return ref.count.counter; }
	bool warned(const std::string &text)
	{
		for (const auto &w : fake_warnings())
			if (w.find(text) != std::string::npos)
				return true;
		return false;
	}

	struct percpu_ref ref = {};
};

TEST_F(PercpuRef, InitFlags)
{
	struct Case {
		unsigned int init;
		unsigned long count, flags;
		bool zero, dying, force_atomic;
	} cases[] = {
		{ 0, BIAS + 1, 0, false, false, false },
		{ PERCPU_REF_INIT_ATOMIC, 1, __PERCPU_REF_ATOMIC, false, false, true },
		{ PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD, true, true, false },
		{ PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD, true, true, true },
	};
	for (const Case &c : cases) {
		struct percpu_ref r;
		ASSERT_EQ(0, percpu_ref_init(&r, on_release, c.init, GFP_KERNEL));
		EXPECT_EQ(c.count, (unsigned long)r.count.counter) << c.init;
		EXPECT_EQ(c.flags, r.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD) << c.init;
		EXPECT_EQ(c.zero, percpu_ref_is_zero(&r)) << c.init;
		EXPECT_EQ(c.dying, percpu_ref_is_dying(&r)) << c.init;
		EXPECT_EQ(c.force_atomic, (bool)r.force_atomic) << c.init;
		EXPECT_EQ(nullptr, r.confirm_switch);
		percpu_ref_exit(&r);
		EXPECT_EQ(__PERCPU_REF_ATOMIC_DEAD, r.percpu_count_ptr);
		percpu_ref_exit(&r); /* no slots: left alone */
	}
}

TEST_F(PercpuRef, AllocationFailure)
{
	host_percpu_fail_next(1);
	EXPECT_EQ(-ENOMEM, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
	EXPECT_EQ(0UL, ref.percpu_count_ptr);
}

/* Release runs once, from the last put, whichever side of the grace period it falls. */
TEST_F(PercpuRef, KillThenPuts)
{
	struct Case {
		const char *name;
		int extra_refs;
		bool puts_before_grace;
	} cases[] = {
		{ "no other refs", 0, false },
		{ "puts after the switch", 3, false },
		{ "puts before the switch completes", 3, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		released = 0;
		confirmed = 0;
		ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
		for (int i = 0; i < c.extra_refs; i++) {
			host_cpu = i % HOST_NR_CPUS;
			percpu_ref_get(&ref);
		}
		host_cpu = 0;
		rcu_read_lock(); /* holds the grace period open */
		percpu_ref_kill_and_confirm(&ref, on_confirm);
		EXPECT_TRUE(percpu_ref_is_dying(&ref));
		EXPECT_EQ(0, released.load());
		if (c.puts_before_grace) {
			/* These puts reach the still-biased shared count: nothing is released. */
			for (int i = 0; i < c.extra_refs; i++)
				percpu_ref_put(&ref);
			EXPECT_EQ(0, released.load());
		}
		rcu_read_unlock();
		rcu_barrier();
		EXPECT_EQ(1, confirmed.load());
		EXPECT_EQ(nullptr, ref.confirm_switch);
		if (!c.puts_before_grace) {
			EXPECT_EQ(c.extra_refs == 0 ? 1 : 0, released.load());
			for (int i = 0; i < c.extra_refs; i++) {
				EXPECT_EQ(0, released.load());
				percpu_ref_put(&ref);
			}
		}
		EXPECT_EQ(1, released.load());
		EXPECT_TRUE(percpu_ref_is_zero(&ref));
		percpu_ref_exit(&ref);
	}
}

TEST_F(PercpuRef, SecondKillWarnsAndKeepsCount)
{
	ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
	percpu_ref_get(&ref);
	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(1, count());
	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_TRUE(warned("called more than once on"));
	EXPECT_EQ(1, count());
	EXPECT_EQ(0, released.load());
	percpu_ref_put(&ref);
	EXPECT_EQ(1, released.load());
}

TEST_F(PercpuRef, TrygetLive)
{
	ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
	EXPECT_TRUE(percpu_ref_tryget_live(&ref));
	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(1, count()); /* still referenced, but dead */
	EXPECT_FALSE(percpu_ref_tryget_live(&ref));
	EXPECT_EQ(1, count());
	percpu_ref_put(&ref);
	EXPECT_EQ(1, released.load());

	/* Live atomic mode: takes a reference unless the count is 0. */
	struct percpu_ref a;
	ASSERT_EQ(0, percpu_ref_init(&a, on_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL));
	EXPECT_TRUE(percpu_ref_tryget_live(&a));
	EXPECT_EQ(2, a.count.counter);
	percpu_ref_exit(&a);
}

TEST_F(PercpuRef, ForcedAtomicAndBack)
{
	ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
	host_cpu = 2;
	percpu_ref_get(&ref);
	host_cpu = 0;
	percpu_ref_switch_to_atomic(&ref, on_confirm);
	rcu_barrier();
	EXPECT_EQ(1, confirmed.load());
	EXPECT_EQ(__PERCPU_REF_ATOMIC, flags());
	EXPECT_EQ(2, count()); /* initial + the one taken on processor 2 */

	/* Already atomic: the confirmation comes at once. */
	percpu_ref_switch_to_atomic(&ref, on_confirm);
	EXPECT_EQ(2, confirmed.load());

	percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(0UL, flags());
	EXPECT_EQ((long)(BIAS + 2), count());
	percpu_ref_put(&ref);
	EXPECT_EQ(0UL, *per_cpu_ptr((unsigned long *)ref.percpu_count_ptr, 0) + 1); /* slot went to -1 */

	/* Kill folds the slot (-1) and drops the initial reference: nothing is left. */
	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(0, count());
	EXPECT_EQ(1, released.load());

	/* A dead ref stays atomic. */
	percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(__PERCPU_REF_ATOMIC_DEAD, flags());
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
}

TEST_F(PercpuRef, ReinitFromDeadStart)
{
	ASSERT_EQ(0, percpu_ref_init(&ref, on_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL));
	percpu_ref_reinit(&ref);
	EXPECT_EQ(0UL, flags());
	EXPECT_EQ((long)(BIAS + 1), count());
	EXPECT_FALSE(percpu_ref_is_zero(&ref));
	EXPECT_TRUE(fake_warnings().empty());

	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(1, released.load());

	/* Revive after release, and kill again. */
	percpu_ref_reinit(&ref);
	EXPECT_EQ(0UL, flags());
	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(2, released.load());
	EXPECT_TRUE(fake_warnings().empty());
}

/* A second switch waits for the first to complete instead of overlapping it. */
TEST_F(PercpuRef, SwitchesDoNotOverlap)
{
	ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
	percpu_ref_switch_to_atomic(&ref, on_confirm);
	percpu_ref_switch_to_percpu(&ref); /* must wait for the grace period */
	EXPECT_EQ(1, confirmed.load());
	EXPECT_EQ(0UL, flags());
	EXPECT_EQ((long)(BIAS + 1), count());
	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(1, released.load());
}

/* Threads take and drop references on their own processors while the owner kills. */
TEST_F(PercpuRef, StressGetPutAcrossKill)
{
	constexpr int ITERS = 20000;
	ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
	std::atomic<int> early{ 0 };
	std::atomic<int> started{ 0 };
	std::vector<std::thread> threads;
	/*
	 * Each thread's own reference, dropped at its end. Taken before any
	 * thread runs: this thread counts on host CPU 0 too, and two threads
	 * may not update one CPU's counter at the same time.
	 */
	for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++)
		percpu_ref_get(&ref);
	for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
		threads.emplace_back([&, cpu] {
			host_cpu = cpu;
			started++;
			for (int i = 0; i < ITERS; i++) {
				percpu_ref_get(&ref);
				if (released.load())
					early++;
				percpu_ref_put(&ref);
			}
			percpu_ref_put(&ref);
		});
	}
	while (started.load() < HOST_NR_CPUS)
		std::this_thread::yield();
	percpu_ref_kill(&ref);
	for (auto &t : threads)
		t.join();
	rcu_barrier();
	EXPECT_EQ(0, early.load());
	EXPECT_EQ(1, released.load());
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
}

} // namespace
