/*
 * Sleepable RCU on the host: threads stand for CPUs (host_cpu), the
 * domain's work item is run by the test one pass at a time, so the batch
 * movement and the ten-callbacks-per-pass limit are seen exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/srcu.h>
#include <varno/workqueue.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "common/printk_host.h"

extern bool host_rcu_expedited;

namespace {

/* The domain's work item: recorded when queued, run by the test. */
std::mutex work_lock;
std::vector<struct delayed_work *> work_queued;
std::vector<unsigned long> work_delays;

/* Runs each item queued so far once; returns how many ran. */
size_t run_pass()
{
	std::vector<struct delayed_work *> items;
	{
		std::lock_guard<std::mutex> g(work_lock);
		items.swap(work_queued);
	}
	for (struct delayed_work *dw : items) {
		dw->work.func(&dw->work);
	}
	return items.size();
}

/* Runs passes on a thread of its own until stopped: a real work queue's worker. */
class Worker {
public:
	Worker() : thread_([this] {
		while (!stop_.load()) {
			run_pass();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}) {}
	~Worker()
	{
		stop_ = true;
		thread_.join();
	}

private:
	std::atomic<bool> stop_{ false };
	std::thread thread_;
};

struct Domain {
	struct srcu_struct sp;
	Domain() { EXPECT_EQ(init_srcu_struct(&sp), 0); }
	~Domain()
	{
		run_until_idle();
		cleanup_srcu_struct(&sp);
	}
	void run_until_idle()
	{
		while (__atomic_load_n(&sp.running, __ATOMIC_ACQUIRE))
			if (!run_pass())
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
};

struct Probe {
	struct callback_head head;
	int id;
};

std::vector<int> invoked;

void record(struct callback_head *head)
{
	invoked.push_back(container_of(head, Probe, head)->id);
}

class SrcuTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::lock_guard<std::mutex> g(work_lock);
		work_queued.clear();
		work_delays.clear();
		invoked.clear();
		host_cpu = 0;
		host_rcu_expedited = false;
	}
};

TEST_F(SrcuTest, IdleDomainGracePeriodFinishesInline)
{
	Domain d;
	unsigned long before = srcu_batches_completed(&d.sp);

	synchronize_srcu(&d.sp);
	EXPECT_EQ(srcu_batches_completed(&d.sp), before + 1);
	EXPECT_FALSE(d.sp.running);
	EXPECT_TRUE(work_queued.empty());
}

TEST_F(SrcuTest, ReaderOnAnotherCpuHoldsOffGracePeriod)
{
	for (bool expedited : { false, true }) {
		Domain d;
		Worker w;
		std::atomic<bool> inside{ false }, left{ false };
		host_rcu_expedited = expedited;

		std::thread reader([&] {
			host_cpu = 3;
			int idx = srcu_read_lock(&d.sp);
			inside = true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			left = true;
			srcu_read_unlock(&d.sp, idx);
		});
		while (!inside)
			std::this_thread::yield();
		synchronize_srcu(&d.sp);
		EXPECT_TRUE(left) << "expedited=" << expedited;
		reader.join();
	}
}

TEST_F(SrcuTest, UnlockOnAnotherCpuKeepsSumsRight)
{
	Domain d;
	int idx;

	host_cpu = 2;
	idx = srcu_read_lock(&d.sp);
	host_cpu = 5;
	srcu_read_unlock(&d.sp, idx);
	EXPECT_EQ(per_cpu_ptr(d.sp.per_cpu_ref, 2)->c[idx], 1UL);
	EXPECT_EQ(per_cpu_ptr(d.sp.per_cpu_ref, 5)->c[idx], ULONG_MAX);
	/* The sums are zero: a grace period needs no wait. */
	synchronize_srcu(&d.sp);
	EXPECT_FALSE(d.sp.running);
}

TEST_F(SrcuTest, TenCallbacksPerPassOneJiffyApart)
{
	Domain d;
	Probe probes[25];

	for (int i = 0; i < 25; i++) {
		probes[i].id = i;
		call_srcu(&d.sp, &probes[i].head, record);
	}
	EXPECT_TRUE(d.sp.running);
	ASSERT_EQ(work_queued.size(), 1u);
	EXPECT_EQ(work_delays.back(), 0UL); /* the first pass is queued at once */

	const size_t expect_after[] = { 10, 20, 25 };
	for (size_t n : expect_after) {
		ASSERT_EQ(run_pass(), 1u);
		EXPECT_EQ(invoked.size(), n);
	}
	for (int i = 0; i < 25; i++)
		EXPECT_EQ(invoked[i], i);
	/* Each later pass came one jiffy after the previous; the last found nothing left. */
	EXPECT_EQ(work_delays.size(), 3u);
	EXPECT_EQ(work_delays[1], 1UL);
	EXPECT_EQ(work_delays[2], 1UL);
	EXPECT_FALSE(d.sp.running);
	EXPECT_TRUE(work_queued.empty());
}

TEST_F(SrcuTest, CallbackWaitsForBothIndexes)
{
	Domain d;
	Probe p = { {}, 1 };

	host_cpu = 1;
	int idx = srcu_read_lock(&d.sp);
	host_cpu = 0;
	call_srcu(&d.sp, &p.head, record);
	for (int i = 0; i < 5; i++)
		run_pass();
	EXPECT_TRUE(invoked.empty());
	EXPECT_TRUE(d.sp.running);

	host_cpu = 1;
	srcu_read_unlock(&d.sp, idx);
	host_cpu = 0;
	d.run_until_idle();
	ASSERT_EQ(invoked.size(), 1u);
}

/*
 * A stream of overlapping readers: each enters before the one before it
 * leaves, on CPUs taken in turn, so at no moment is the domain free of
 * readers. Readers that entered after a grace period began are not its
 * business: it must end while the stream goes on, and so must callbacks.
 */
class ReaderStream {
public:
	explicit ReaderStream(struct srcu_struct *sp) : thread_([this, sp] {
		int cpu = 0;
		host_cpu = cpu;
		int idx = srcu_read_lock(sp), held_cpu = cpu;
		while (!stop_.load()) {
			cpu = (cpu + 1) % 4;
			host_cpu = cpu;
			int next = srcu_read_lock(sp);
			std::this_thread::sleep_for(std::chrono::microseconds(200));
			host_cpu = held_cpu;
			srcu_read_unlock(sp, idx);
			idx = next, held_cpu = cpu;
			entered_++;
		}
		host_cpu = held_cpu;
		srcu_read_unlock(sp, idx);
	}) {}
	~ReaderStream() { stop(); }
	void stop()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}
	long entered() const { return entered_.load(); }

private:
	std::atomic<bool> stop_{ false };
	std::atomic<long> entered_{ 0 };
	std::thread thread_;
};

std::atomic<int> progress_callbacks;

void count_callback(struct callback_head *head)
{
	progress_callbacks++;
}

/*
 * Runs fn on a thread of its own; false if it has not returned within the
 * limit. The thread is left behind then, with its own copy of fn.
 */
template <typename Fn>
bool finishes_within(std::chrono::seconds limit, Fn fn)
{
	auto done = std::make_shared<std::atomic<bool>>(false);
	std::thread([done, fn] {
		host_cpu = 7;
		fn();
		*done = true;
	}).detach();
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!*done && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return *done;
}

TEST_F(SrcuTest, GracePeriodsEndUnderOverlappingReaders)
{
	static const struct {
		const char *name;
		void (*sync)(struct srcu_struct *sp);
	} cases[] = {
		{ "synchronize_srcu", synchronize_srcu },
		{ "synchronize_srcu_expedited", synchronize_srcu_expedited },
		{ "srcu_barrier", srcu_barrier },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		/* Leaked on failure: a thread stuck in the grace period still uses it. */
		Domain *d = new Domain;
		auto *w = new Worker;
		auto *readers = new ReaderStream(&d->sp);
		while (readers->entered() < 3)
			std::this_thread::yield();

		/* Three grace periods in a row, each one begun with readers inside. */
		auto sync = c.sync;
		struct srcu_struct *sp = &d->sp;
		bool ended = finishes_within(std::chrono::seconds(10), [sync, sp] {
			for (int i = 0; i < 3; i++)
				sync(sp);
		});
		long entered = readers->entered();
		readers->stop();
		ASSERT_TRUE(ended) << "grace periods starved by overlapping readers";
		EXPECT_GT(entered, 3);
		delete readers;
		delete w;
		delete d;
	}
}

TEST_F(SrcuTest, CallbacksRunUnderOverlappingReaders)
{
	Domain *d = new Domain;
	auto *w = new Worker;
	auto *readers = new ReaderStream(&d->sp);
	static Probe probes[30];

	while (readers->entered() < 3)
		std::this_thread::yield();
	progress_callbacks = 0;
	/* Queued in three waves, so that later ones find a grace period under way. */
	for (int wave = 0; wave < 3; wave++) {
		for (int i = 0; i < 10; i++)
			call_srcu(&d->sp, &probes[wave * 10 + i].head, count_callback);
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (progress_callbacks < 30 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	int ran = progress_callbacks.load();
	readers->stop();
	/* Leaked on failure: the worker may still be invoking callbacks. */
	ASSERT_EQ(ran, 30) << "callbacks starved by overlapping readers";
	delete readers;
	delete w;
	delete d;
}

TEST_F(SrcuTest, InitFailureAndCleanupWithReader)
{
	struct srcu_struct sp;

	host_percpu_fail_next(1);
	EXPECT_EQ(init_srcu_struct(&sp), -ENOMEM);

	ASSERT_EQ(init_srcu_struct(&sp), 0);
	int idx = srcu_read_lock(&sp);
	host_log_reset();
	cleanup_srcu_struct(&sp); /* warns, leaks rather than frees memory in use */
	EXPECT_EQ(host_warnings().size(), 1u);
	EXPECT_NE(sp.per_cpu_ref, nullptr);
	srcu_read_unlock(&sp, idx);
	cleanup_srcu_struct(&sp);
	EXPECT_EQ(sp.per_cpu_ref, nullptr);
}

} // namespace

extern "C" {

struct workqueue_struct *system_power_efficient_wq = (struct workqueue_struct *)0x5;

bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	std::lock_guard<std::mutex> g(work_lock);
	for (struct delayed_work *dw : work_queued)
		if (dw == dwork)
			return false;
	work_queued.push_back(dwork);
	work_delays.push_back(delay);
	return true;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	return false;
}

} // extern "C"
