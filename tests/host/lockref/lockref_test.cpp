/*
 * Checks reference counts that carry their own lock, counters whose last drop takes a lock, and
 * functions that run once per call site. The single-threaded tables compare the return value, the
 * count and whether the lock is held, and they release a lock that an operation returned holding.
 * The threaded tests then race the same calls and count the winners. The once tests share the
 * once_runs counter, which each resets before its first call.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/lockref.h>
#include <varno/once.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

namespace {

bool locked(struct lockref *l) { return raw_spin_is_locked(&l->lock.rlock); }

TEST(Lockref, Operations)
{
	enum Op { GET, GET_NOT_ZERO, GET_NOT_DEAD, GET_OR_LOCK, PUT_OR_LOCK, PUT_RETURN };
	struct Case {
		Op op;
		int count;
		// GET returns nothing, so its rows hold the 0 that ret starts with. PUT_RETURN gives -1
		// and leaves the count alone, which tells the caller to drop the reference under the lock.
		int ret;
		int count_after;
		bool lock_held; /* the refusing "or lock" forms return holding the lock */
	} cases[] = {
		{ GET, 0, 0, 1, false },
		{ GET, -128, 0, -127, false },
		{ GET_NOT_ZERO, 0, 0, 0, false },
		{ GET_NOT_ZERO, 1, 1, 2, false },
		{ GET_NOT_ZERO, -128, 0, -128, false },
		{ GET_NOT_DEAD, 0, 1, 1, false },
		{ GET_NOT_DEAD, -128, 0, -128, false },
		{ GET_NOT_DEAD, -1, 0, -1, false },
		{ GET_OR_LOCK, 1, 1, 2, false },
		{ GET_OR_LOCK, 0, 0, 0, true },
		{ GET_OR_LOCK, -128, 0, -128, true },
		{ PUT_OR_LOCK, 2, 1, 1, false },
		{ PUT_OR_LOCK, 1, 0, 1, true },
		{ PUT_OR_LOCK, 0, 0, 0, true },
		{ PUT_RETURN, 5, -1, 5, false },
		{ PUT_RETURN, 0, -1, 0, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "op " << c.op << " count " << c.count);
		struct lockref l;
		spin_lock_init(&l.lock);
		l.count = c.count;
		int ret = 0;
		switch (c.op) {
		case GET: lockref_get(&l); break;
		case GET_NOT_ZERO: ret = lockref_get_not_zero(&l); break;
		case GET_NOT_DEAD: ret = lockref_get_not_dead(&l); break;
		case GET_OR_LOCK: ret = lockref_get_or_lock(&l); break;
		case PUT_OR_LOCK: ret = lockref_put_or_lock(&l); break;
		case PUT_RETURN: ret = lockref_put_return(&l); break;
		}
		EXPECT_EQ(c.ret, ret);
		EXPECT_EQ(c.count_after, l.count);
		EXPECT_EQ(c.lock_held, locked(&l));
		if (locked(&l))
			spin_unlock(&l.lock);
	}
}

TEST(Lockref, MarkDeadUnderLock)
{
	struct lockref l;
	spin_lock_init(&l.lock);
	l.count = 3;
	spin_lock(&l.lock);
	// The caller must hold the lock. The old count of 3 is overwritten, not reduced, and a
	// negative count is what makes later not-dead gets refuse.
	lockref_mark_dead(&l);
	spin_unlock(&l.lock);
	EXPECT_EQ(-128, l.count);
	EXPECT_TRUE(__lockref_is_dead(&l));
	EXPECT_EQ(0, lockref_get_not_dead(&l));
}

TEST(DecAndLock, OnlyTheLastDropLocks)
{
	struct Case { int start; int ret; int after; bool held; } cases[] = {
		{ 3, 0, 2, false }, { 2, 0, 1, false }, { 1, 1, 0, true },
	};
	for (const Case &c : cases) {
		atomic_t a = ATOMIC_INIT(c.start);
		spinlock_t lock;
		spin_lock_init(&lock);
		// From 3 or 2 this just decrements and returns 0; from 1 it reaches 0, returns 1 and
		// leaves the lock held.
		EXPECT_EQ(c.ret, _atomic_dec_and_lock(&a, &lock)) << c.start;
		EXPECT_EQ(c.after, atomic_read(&a));
		EXPECT_EQ(c.held, raw_spin_is_locked(&lock.rlock));
		if (c.held)
			spin_unlock(&lock);
	}
	/* A counter of 3 must not touch a lock held elsewhere (it would spin forever). */
	atomic_t a = ATOMIC_INIT(3);
	spinlock_t busy;
	spin_lock_init(&busy);
	spin_lock(&busy);
	EXPECT_EQ(0, _atomic_dec_and_lock(&a, &busy));
	spin_unlock(&busy);
}

/* Exactly one of many threads sees the last drop, and it holds the lock. */
TEST(DecAndLock, ConcurrentDropsOneWinner)
{
	constexpr int THREADS = 8, EACH = 5000;
	// The start equals the total number of drops, 8 * 5000 = 40000, so zero is reached exactly
	// once, by the final drop.
	atomic_t a = ATOMIC_INIT(THREADS * EACH);
	spinlock_t lock;
	spin_lock_init(&lock);
	std::atomic<int> winners{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < EACH; i++)
				if (_atomic_dec_and_lock(&a, &lock)) {
					winners++;
					spin_unlock(&lock);
				}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(1, winners.load());
	EXPECT_EQ(0, atomic_read(&a));
}

std::atomic<int> once_runs;
void count_run(int n) { once_runs += n; }

// Each expansion of DO_ONCE keeps its own state, and a site that has run stays spent, so each test
// needs a site of its own.
bool once_site() { return DO_ONCE(count_run, 1); }
bool once_site_b() { return DO_ONCE(count_run, 10); }

TEST(Once, ConcurrentFirstCallsRunOnce)
{
	once_runs = 0;
	std::atomic<int> trues{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 100; i++)
				if (once_site())
					trues++;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(1, once_runs.load());
	EXPECT_EQ(1, trues.load());
	// The first run defers switching off the site's key to a work item. Flushing it lets the next
	// call check the switched-off path too.
	flush_scheduled_work();
	EXPECT_FALSE(once_site());
	EXPECT_EQ(1, once_runs.load());
}

TEST(Once, WorkItemAllocationFailureStillRunsOnce)
{
	once_runs = 0;
	const long live = slab_host_live_objects();
	{
		SlabHostFailAfter fail(0);
		EXPECT_TRUE(once_site_b());
		EXPECT_FALSE(once_site_b()); /* the key stays on: the done flag answers */
		EXPECT_FALSE(once_site_b());
	}
	flush_scheduled_work();
	// Three calls were made, so 10 rather than 30 shows that the function ran once.
	EXPECT_EQ(10, once_runs.load());
	EXPECT_EQ(live, slab_host_live_objects());
}

} // namespace
