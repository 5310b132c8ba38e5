#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/percpu_ida.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "common/slab_host.h"

extern std::string fake_last_log;
#include "common/sleeper_host.h"

namespace {

void on_cpu(int cpu)
{
	host_cpu = cpu;
	cpu_number = cpu;
}

struct Pool {
	struct percpu_ida p;
	Pool(unsigned long nr, unsigned long max, unsigned long batch)
	{
		on_cpu(0);
		EXPECT_EQ(0, __percpu_ida_init(&p, nr, max, batch));
	}
	~Pool()
	{
		percpu_ida_destroy(&p);
		on_cpu(0);
	}
	std::multiset<unsigned int> free_tags()
	{
		std::multiset<unsigned int> s;
		percpu_ida_for_each_free(&p, [](unsigned int tag, void *d) {
			static_cast<std::multiset<unsigned int> *>(d)->insert(tag);
			return 0;
		}, &s);
		return s;
	}
};

TEST(PercpuIda, BatchesFromTheGlobalList)
{
	Pool pool(4, 4, 2);
	const int expect[] = { 3, 2, 1, 0 };
	for (int e : expect)
		EXPECT_EQ(e, percpu_ida_alloc(&pool.p, TASK_RUNNING));
	EXPECT_EQ(-ENOSPC, percpu_ida_alloc(&pool.p, TASK_RUNNING));
	EXPECT_EQ(0u, percpu_ida_free_tags(&pool.p, (int)nr_cpu_ids));
}

TEST(PercpuIda, FullPrivateListDrainsABatch)
{
	Pool pool(8, 4, 2);
	std::vector<int> tags;
	for (int i = 0; i < 8; i++)
		tags.push_back(percpu_ida_alloc(&pool.p, TASK_RUNNING));
	EXPECT_EQ(std::set<int>({ 0, 1, 2, 3, 4, 5, 6, 7 }), std::set<int>(tags.begin(), tags.end()));

	struct Step { unsigned int tag; unsigned int local, global; } steps[] = {
		{ 7, 1, 0 }, { 6, 2, 0 }, { 5, 3, 0 }, { 4, 2, 2 }, /* the 4th fills the list: 2 go back */
		{ 3, 3, 2 }, { 2, 2, 4 },
	};
	for (const Step &s : steps) {
		percpu_ida_free(&pool.p, s.tag);
		EXPECT_EQ(s.local, percpu_ida_free_tags(&pool.p, 0)) << s.tag;
		EXPECT_EQ(s.global, percpu_ida_free_tags(&pool.p, (int)nr_cpu_ids)) << s.tag;
	}
	EXPECT_TRUE(cpumask_test_cpu(0, &pool.p.cpus_have_tags));
	/* The batch moved is the top of the list: 5 and 4 (pushed last before the move). */
	EXPECT_EQ(std::multiset<unsigned int>({ 7, 6, 5, 4, 3, 2 }), pool.free_tags());
}

TEST(PercpuIda, StealsAWholeRemoteList)
{
	Pool pool(6, 4, 2);
	on_cpu(1);
	std::vector<int> got;
	for (int i = 0; i < 6; i++)
		got.push_back(percpu_ida_alloc(&pool.p, TASK_RUNNING));
	/* Processor 1 frees three: they stay on its list (below the max of 4). */
	for (int i = 0; i < 3; i++)
		percpu_ida_free(&pool.p, (unsigned)got[i]);
	EXPECT_EQ(3u, percpu_ida_free_tags(&pool.p, 1));

	/* Processor 0 has nothing locally nor globally: it takes all three. */
	on_cpu(0);
	const int tag = percpu_ida_alloc(&pool.p, TASK_RUNNING);
	EXPECT_EQ(got[2], tag);
	EXPECT_EQ(0u, percpu_ida_free_tags(&pool.p, 1));
	EXPECT_EQ(2u, percpu_ida_free_tags(&pool.p, 0));
	EXPECT_FALSE(cpumask_test_cpu(1, &pool.p.cpus_have_tags));
	EXPECT_TRUE(cpumask_test_cpu(0, &pool.p.cpus_have_tags));
	EXPECT_EQ(1u, pool.p.cpu_last_stolen);

	/* Everything back: each tag is in exactly one place. */
	percpu_ida_free(&pool.p, (unsigned)tag);
	for (int i = 3; i < 6; i++)
		percpu_ida_free(&pool.p, (unsigned)got[i]);
	EXPECT_EQ(std::multiset<unsigned int>({ 0, 1, 2, 3, 4, 5 }), pool.free_tags());
}

TEST(PercpuIda, ForEachFreeStopsAtFirstNonZero)
{
	Pool pool(10, 4, 2);
	struct Ctx { int calls; int stop_at; } ctx = { 0, 3 };
	auto fn = [](unsigned int, void *d) {
		Ctx *c = static_cast<Ctx *>(d);
		return ++c->calls == c->stop_at ? 42 : 0;
	};
	EXPECT_EQ(42, percpu_ida_for_each_free(&pool.p, fn, &ctx));
	EXPECT_EQ(3, ctx.calls);
	ctx = { 0, 100 };
	EXPECT_EQ(0, percpu_ida_for_each_free(&pool.p, fn, &ctx));
	EXPECT_EQ(10, ctx.calls);
}

TEST(PercpuIda, InitErrors)
{
	struct Case { unsigned long nr, max, batch; int ret; } cases[] = {
		{ (1UL << 31) + 1, 4, 2, -EINVAL },
		{ 16, 4, 0, -EINVAL },   /* an empty batch would overflow a full list */
		{ 16, 4, 5, -EINVAL },   /* a batch beyond the list */
		{ 16, 0, 0, -EINVAL },
		{ 16, 4, 4, 0 },
		{ 0, 4, 2, 0 },
	};
	for (const Case &c : cases) {
		struct percpu_ida p;
		const long objs = slab_host_live_objects();
		const int pcpu = host_percpu_live();
		fake_last_log.clear();
		EXPECT_EQ(c.ret, __percpu_ida_init(&p, c.nr, c.max, c.batch)) << c.nr << "/" << c.max << "/" << c.batch;
		if (c.nr > (1UL << 31))
			EXPECT_NE(std::string::npos, fake_last_log.find("percpu_ida_init(): nr_tags too large\n"));
		if (c.ret == 0) {
			const int tag = percpu_ida_alloc(&p, TASK_RUNNING);
			if (c.nr == 0)
				EXPECT_EQ(-ENOSPC, tag); /* no tags at all */
			else
				EXPECT_EQ((int)c.nr - 1, tag);
			percpu_ida_destroy(&p);
		}
		EXPECT_EQ(objs, slab_host_live_objects());
		EXPECT_EQ(pcpu, host_percpu_live());
	}
	struct percpu_ida p;
	const long objs = slab_host_live_objects();
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(-ENOMEM, __percpu_ida_init(&p, 16, 4, 2));
	}
	host_percpu_fail_next(1);
	EXPECT_EQ(-ENOMEM, __percpu_ida_init(&p, 16, 4, 2));
	EXPECT_EQ(objs, slab_host_live_objects());
}

/* A sleeping allocation on an empty pool returns once another processor frees a tag. */
TEST(PercpuIda, SleepingAllocationWaitsForAFree)
{
	Pool pool(2, 2, 1);
	const int a = percpu_ida_alloc(&pool.p, TASK_RUNNING);
	const int b = percpu_ida_alloc(&pool.p, TASK_RUNNING);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	host_sleeps = 0;
	std::atomic<int> got{ -100 };
	std::thread waiter([&] {
		host_cpu = 1;
		got = percpu_ida_alloc(&pool.p, TASK_UNINTERRUPTIBLE);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(-100, got.load()); /* still asleep */
	EXPECT_GT(host_sleeps.load(), 0);
	EXPECT_EQ(TASK_UNINTERRUPTIBLE, host_sleep_state.load());
	EXPECT_TRUE(waitqueue_active(&pool.p.wait));
	percpu_ida_free(&pool.p, (unsigned)a);
	waiter.join();
	EXPECT_EQ(a, got.load());
	EXPECT_FALSE(waitqueue_active(&pool.p.wait));
	percpu_ida_free(&pool.p, (unsigned)a);
	percpu_ida_free(&pool.p, (unsigned)b);
}

/*
 * A pending signal ends an interruptible wait with -ERESTARTSYS; the task
 * is off the wait queue and running again. Without a signal a running-state
 * allocation on an empty pool fails at once.
 */
TEST(PercpuIda, SignalEndsAnInterruptibleWait)
{
	Pool pool(1, 1, 1);
	const int a = percpu_ida_alloc(&pool.p, TASK_RUNNING);
	ASSERT_EQ(0, a);
	EXPECT_EQ(-ENOSPC, percpu_ida_alloc(&pool.p, TASK_RUNNING));

	set_tsk_thread_flag(host_sleeper_task(), TIF_SIGPENDING);
	host_sleeps = 0;
	EXPECT_EQ(-ERESTARTSYS, percpu_ida_alloc(&pool.p, TASK_INTERRUPTIBLE));
	clear_tsk_thread_flag(host_sleeper_task(), TIF_SIGPENDING);
	EXPECT_EQ(0, host_sleeps.load());
	EXPECT_FALSE(waitqueue_active(&pool.p.wait));
	EXPECT_EQ(TASK_RUNNING, host_sleeper_task()->state);
	percpu_ida_free(&pool.p, (unsigned)a);
}

/* Threads act as processors: no tag is ever held twice, none is lost. */
TEST(PercpuIda, StressNoDuplicateTags)
{
	constexpr unsigned int TAGS = 64;
	Pool pool(TAGS, 8, 4);
	std::unique_ptr<std::atomic<int>[]> owner(new std::atomic<int>[TAGS]);
	for (unsigned i = 0; i < TAGS; i++)
		owner[i] = -1;
	std::atomic<int> dup{ 0 }, claims{ 0 };
	std::vector<std::thread> threads;
	for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
		threads.emplace_back([&, cpu] {
			host_cpu = cpu;
			std::vector<int> held;
			for (int i = 0; i < 20000; i++) {
				if (held.size() < 12 && i % 3 != 2) {
					const int tag = percpu_ida_alloc(&pool.p, TASK_RUNNING);
					if (tag < 0)
						continue;
					int expected = -1;
					if (!owner[tag].compare_exchange_strong(expected, cpu))
						dup++;
					held.push_back(tag);
					claims++;
				} else if (!held.empty()) {
					owner[held.back()] = -1;
					percpu_ida_free(&pool.p, (unsigned)held.back());
					held.pop_back();
				}
			}
			for (int tag : held) {
				owner[tag] = -1;
				percpu_ida_free(&pool.p, (unsigned)tag);
			}
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(0, dup.load());
	EXPECT_GT(claims.load(), 20000);
	std::multiset<unsigned int> all;
	for (unsigned i = 0; i < TAGS; i++)
		all.insert(i);
	EXPECT_EQ(all, pool.free_tags());
}

} // namespace
