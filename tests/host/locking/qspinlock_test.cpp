#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/debug_locks.h>
#include <varno/cpumask.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/paravirt_types.h>
#include <asm/qrwlock.h>
#include "locking/qspinlock_host.h"
#include "host_unprefix.h"
#include "common/printk_host.h"

/* Environment of the slow paths. */
struct cpuinfo_x86 boot_cpu_data;
extern "C" {
int debug_locks_silent;
int __preempt_count;
struct cpumask __cpu_possible_mask = { { 0xffUL } };
}

namespace {
std::atomic<int> kicks;
void fake_wait(u8 *ptr, u8 val) { std::this_thread::yield(); }
void fake_kick(int cpu) { kicks++; }
} // namespace

struct pv_lock_ops pv_lock_ops = { nullptr, { nullptr }, fake_wait, fake_kick };

/* Early-boot table allocation: the asked-for entry count, rounded to a power of two. */
extern "C" void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
					 unsigned long numentries, int scale, int flags,
					 unsigned int *hash_shift, unsigned int *hash_mask,
					 unsigned long low_limit, unsigned long high_limit)
{
	unsigned int shift = 0;
	while ((1UL << shift) < numentries)
		shift++;
	if (hash_shift)
		*hash_shift = shift;
	return calloc(1UL << shift, bucketsize);
}

namespace {

enum class Path { Native, TestAndSet, Paravirt };

u32 word(struct qspinlock *l) { return __atomic_load_n(&l->val, __ATOMIC_SEQ_CST); }

void lock(struct qspinlock *l, Path path)
{
	u32 val = 0;
	if (__atomic_compare_exchange_n(&l->val, &val, 1U, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return;
	if (path == Path::Paravirt)
		__pv_queued_spin_lock_slowpath(l, val);
	else
		native_queued_spin_lock_slowpath(l, val);
}

void unlock(struct qspinlock *l, Path path)
{
	if (path == Path::Paravirt)
		__pv_queued_spin_unlock(l);
	else
		__atomic_store_n(&l->locked, (u8)0, __ATOMIC_RELEASE);
}

void set_hypervisor(bool on)
{
	u32 bit = 1U << (X86_FEATURE_HYPERVISOR % 32);
	if (on)
		boot_cpu_data.x86_capability[X86_FEATURE_HYPERVISOR / 32] |= bit;
	else
		boot_cpu_data.x86_capability[X86_FEATURE_HYPERVISOR / 32] &= ~bit;
}

template <typename F> void wait_for(F cond)
{
	while (!cond())
		std::this_thread::yield();
}

class QspinlockStress : public ::testing::TestWithParam<Path> {};

/* Mutual exclusion under contention: no lost update, and the word ends free. */
TEST_P(QspinlockStress, CountsEveryIncrement)
{
	Path path = GetParam();
	set_hypervisor(path == Path::TestAndSet);
	if (path == Path::Paravirt)
		__pv_init_lock_hash();

	struct qspinlock l = {};
	/*
	 * Few threads and rounds: a queued waiter the host descheduled stalls
	 * everyone behind it (the reason guests use test-and-set), and the
	 * host is shared with other work.
	 */
	constexpr int threads = 4, iters = 1500;
	long counter = 0;
	std::atomic<int> ready{0};
	std::vector<std::thread> ts;
	for (int i = 0; i < threads; i++) {
		ts.emplace_back([&, i] {
			host_cpu = i;
			ready++;
			wait_for([&] { return ready.load() == threads; });
			for (int n = 0; n < iters; n++) {
				lock(&l, path);
				long c = counter;
				counter = c + 1;
				unlock(&l, path);
			}
		});
	}
	for (auto &t : ts)
		t.join();
	set_hypervisor(false);
	EXPECT_EQ(counter, (long)threads * iters);
	EXPECT_EQ(word(&l), 0U);
}

INSTANTIATE_TEST_SUITE_P(Paths, QspinlockStress,
			 ::testing::Values(Path::Native, Path::TestAndSet, Path::Paravirt));

/*
 * The first contender waits as the pending waiter (257) and takes the lock
 * over by one store when the owner releases; a second one queues its node
 * (tail = its CPU + 1, level 0) and, once alone, empties the tail.
 */
TEST(Qspinlock, PendingThenQueued)
{
	set_hypervisor(false);
	struct qspinlock l = {};
	std::atomic<int> a_has{0}, b_has{0};
	std::atomic<bool> a_release{false}, b_release{false};

	host_cpu = 0;
	lock(&l, Path::Native);
	EXPECT_EQ(word(&l), 1U);

	std::thread a([&] {
		host_cpu = 1;
		lock(&l, Path::Native);
		a_has = 1;
		wait_for([&] { return a_release.load(); });
		unlock(&l, Path::Native);
	});
	wait_for([&] { return word(&l) == 257U; });

	std::thread b([&] {
		host_cpu = 2;
		lock(&l, Path::Native);
		b_has = 1;
		wait_for([&] { return b_release.load(); });
		unlock(&l, Path::Native);
	});
	const u32 b_tail = (3U << 18) | (0U << 16);
	wait_for([&] { return (word(&l) & 0xffff0000U) == b_tail; });
	EXPECT_EQ(word(&l), b_tail | 257U);

	unlock(&l, Path::Native);
	wait_for([&] { return a_has.load() == 1; });
	/* a holds it, pending cleared, b still queued. */
	EXPECT_EQ(word(&l), b_tail | 1U);
	EXPECT_EQ(b_has.load(), 0);

	a_release = true;
	wait_for([&] { return b_has.load() == 1; });
	/* b was last in the queue: the whole word went back to plain locked. */
	EXPECT_EQ(word(&l), 1U);
	b_release = true;
	a.join();
	b.join();
	EXPECT_EQ(word(&l), 0U);
}

TEST(Qspinlock, UnlockWaitReturnsOnceSeenFree)
{
	set_hypervisor(false);
	struct qspinlock l = {};
	queued_spin_unlock_wait(&l); /* free: returns at once */

	host_cpu = 0;
	lock(&l, Path::Native);
	std::atomic<bool> returned{false};
	std::thread w([&] {
		host_cpu = 1;
		queued_spin_unlock_wait(&l);
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(returned.load());
	unlock(&l, Path::Native);
	w.join();
	EXPECT_TRUE(returned.load());
}

/* The paravirtual unlock: a plain locked byte needs no lookup; anything but 1 or 3 is corruption. */
TEST(Qspinlock, ParavirtUnlockByteCases)
{
	__pv_init_lock_hash();
	EXPECT_GE(pv_lock_hash_bits, 8U);

	struct Case {
		u32 word;
		u32 after;
		int kicks;
		bool warns;
	} cases[] = {
		{ 1, 0, 0, false },
		{ 2, 2, 0, true },
		{ 0x102, 0x102, 0, true },
	};
	for (const auto &c : cases) {
		host_log_reset();
		kicks = 0;
		struct qspinlock l = {};
		l.val = c.word;
		__pv_queued_spin_unlock(&l);
		EXPECT_EQ(word(&l), c.after) << c.word;
		EXPECT_EQ(kicks.load(), c.kicks) << c.word;
		char want[64];
		snprintf(want, sizeof(want), "has corrupted value 0x%x!", c.word);
		bool warned = false;
		for (const auto &line : host_log_texts())
			if (line.find("pvqspinlock: lock 0x") != std::string::npos &&
			    line.find(want) != std::string::npos)
				warned = true;
		EXPECT_EQ(warned, c.warns) << c.word;
	}
}

/* Readers share, writers exclude readers and each other. */
TEST(Qrwlock, WritersExcludeReaders)
{
	struct qrwlock l = {};
	constexpr int writers = 2, readers = 2, iters = 1500;
	long a = 0, b = 0;
	std::atomic<bool> torn{false};
	std::vector<std::thread> ts;

	for (int i = 0; i < writers; i++) {
		ts.emplace_back([&, i] {
			host_cpu = i;
			for (int n = 0; n < iters; n++) {
				queued_write_lock(&l);
				a++;
				b++;
				queued_write_unlock(&l);
			}
		});
	}
	for (int i = 0; i < readers; i++) {
		ts.emplace_back([&, i] {
			host_cpu = writers + i;
			for (int n = 0; n < iters; n++) {
				queued_read_lock(&l);
				if (a != b)
					torn = true;
				queued_read_unlock(&l);
			}
		});
	}
	for (auto &t : ts)
		t.join();
	EXPECT_FALSE(torn.load());
	EXPECT_EQ(a, (long)writers * iters);
	EXPECT_EQ(l.cnts, 0U);
}

} // namespace
