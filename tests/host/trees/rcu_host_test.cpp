/*
 * The shared host RCU: a grace period waits for readers that were already
 * inside, callbacks run only after such readers leave, rcu_barrier() waits
 * for queued callbacks.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "host_prefix.h"
#include <varno/rcupdate.h>
#include "host_unprefix.h"

namespace {

using namespace std::chrono_literals;

TEST(HostRcu, GracePeriodWaitsForEarlierReaders)
{
	std::atomic<int> stage{ 0 };
	std::atomic<bool> reader_done{ false };
	std::thread reader([&] {
		rcu_read_lock();
		rcu_read_lock(); /* nesting: only the outer unlock ends the section */
		stage = 1;
		std::this_thread::sleep_for(50ms);
		rcu_read_unlock();
		EXPECT_TRUE(rcu_read_lock_held());
		std::this_thread::sleep_for(50ms);
		reader_done = true;
		rcu_read_unlock();
		EXPECT_FALSE(rcu_read_lock_held());
	});
	while (stage.load() == 0)
		std::this_thread::yield();
	synchronize_rcu();
	EXPECT_TRUE(reader_done.load()) << "grace period ended under a reader";
	reader.join();
}

struct Obj {
	struct callback_head head;
	std::atomic<bool> *freed;
};

TEST(HostRcu, CallbacksRunAfterReadersAndBarrierWaits)
{
	std::atomic<bool> freed{ false }, release{ false }, inside{ false };
	static Obj obj;
	obj.freed = &freed;
	std::thread reader([&] {
		rcu_read_lock();
		inside = true;
		while (!release.load())
			std::this_thread::yield();
		EXPECT_FALSE(freed.load()) << "callback ran inside a read-side section";
		rcu_read_unlock();
	});
	while (!inside.load())
		std::this_thread::yield();
	call_rcu(&obj.head, [](struct callback_head *h) {
		*reinterpret_cast<Obj *>(h)->freed = true; /* head is the first member */
	});
	std::this_thread::sleep_for(30ms);
	EXPECT_FALSE(freed.load());
	release = true;
	rcu_barrier();
	EXPECT_TRUE(freed.load());
	reader.join();
}

} // namespace
