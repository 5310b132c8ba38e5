#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/sbitmap.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "common/slab_host.h"

extern std::atomic<unsigned int> fake_prandom_value;

namespace {

struct SbitmapOwner {
	struct sbitmap sb = {};
	~SbitmapOwner() { sbitmap_free(&sb); }
};

TEST(Sbitmap, InitShapes)
{
	struct Case {
		unsigned int depth;
		int shift;
		int ret;
		unsigned int shift_out, map_nr, last_depth;
	} cases[] = {
		{ 0, -1, 0, 6, 0, 0 },
		{ 3, -1, 0, 6, 1, 3 },       /* below 4: one word */
		{ 4, -1, 0, 0, 4, 1 },
		{ 32, -1, 0, 3, 4, 8 },
		{ 256, -1, 0, 6, 4, 64 },
		{ 1000, -1, 0, 6, 16, 40 },
		{ 100, 2, 0, 2, 25, 4 },
		{ 100, 6, 0, 6, 2, 36 },
		{ 100, 7, -EINVAL, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "depth " << c.depth << " shift " << c.shift);
		SbitmapOwner o;
		const long live = slab_host_live_objects();
		ASSERT_EQ(c.ret, sbitmap_init_node(&o.sb, c.depth, c.shift, GFP_KERNEL, -1));
		if (c.ret) {
			EXPECT_EQ(live, slab_host_live_objects());
			o.sb.map = nullptr;
			continue;
		}
		EXPECT_EQ(c.shift_out, o.sb.shift);
		EXPECT_EQ(c.map_nr, o.sb.map_nr);
		if (c.depth == 0) {
			EXPECT_EQ(nullptr, o.sb.map);
			EXPECT_EQ(-1, sbitmap_get(&o.sb, 0, false));
			EXPECT_EQ(0u, sbitmap_weight(&o.sb));
			EXPECT_FALSE(sbitmap_any_bit_clear(&o.sb));
			continue;
		}
		EXPECT_EQ(c.last_depth, o.sb.map[o.sb.map_nr - 1].depth);
		/* Every usable bit can be claimed once, then the map is full. */
		std::vector<bool> seen(c.depth);
		for (unsigned int i = 0; i < c.depth; i++) {
			int nr = sbitmap_get(&o.sb, 0, false);
			ASSERT_GE(nr, 0);
			ASSERT_LT((unsigned)nr, c.depth);
			ASSERT_FALSE(seen[nr]);
			seen[nr] = true;
		}
		EXPECT_EQ(-1, sbitmap_get(&o.sb, 0, false));
		EXPECT_EQ(c.depth, sbitmap_weight(&o.sb));
		EXPECT_FALSE(sbitmap_any_bit_clear(&o.sb));
		EXPECT_TRUE(sbitmap_any_bit_set(&o.sb));
	}
}

TEST(Sbitmap, AllocationFailure)
{
	struct sbitmap sb;
	SlabHostFailAfter fail(0);
	EXPECT_EQ(-ENOMEM, sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, -1));
}

/* Hint 5 in a word whose bits 5.. are set and bit 2 is clear. */
TEST(Sbitmap, HintWrapsOnlyWithoutRoundRobin)
{
	struct Case {
		bool round_robin;
		int expect;
	} cases[] = { { false, 2 }, { true, 64 } };
	for (const Case &c : cases) {
		SbitmapOwner o;
		ASSERT_EQ(0, sbitmap_init_node(&o.sb, 128, 6, GFP_KERNEL, -1));
		o.sb.map[0].word = ~(1UL << 2); /* only bit 2 is clear */
		EXPECT_EQ(c.expect, sbitmap_get(&o.sb, 5, c.round_robin)) << c.round_robin;
	}
}

/* The first clear bit of one word: from the hint, up to the word's depth, the top bit of a full-width word too. */
TEST(Sbitmap, ClaimsTheFirstClearBitOfAWord)
{
	struct Case {
		unsigned int depth;
		unsigned long word;
		unsigned int hint;
		bool round_robin;
		int expect;
	} cases[] = {
		{ 64, ~(1UL << 63), 0, false, 63 },		/* only the top bit of a 64-bit word */
		{ 64, ~(1UL << 63), 63, true, 63 },		/* the hint on it */
		{ 64, ~0UL, 10, false, -1 },			/* full */
		{ 64, 0, 63, true, 63 },			/* the last bit from its own hint */
		{ 40, ~((1UL << 39) | (1UL << 2)), 5, false, 39 }, /* the last usable bit before a wrap */
		{ 40, ~(1UL << 2) & ((1UL << 40) - 1), 5, true, -1 }, /* clear bits above the depth do not count */
		{ 1, 0, 0, false, 0 },				/* a one-bit word */
		{ 1, 1, 0, false, -1 },
		{ 64, 0x0fUL, 0, false, 4 },			/* the set bits below are stepped over */
		{ 64, 0xf0UL, 6, false, 8 },			/* at or after the hint */
	};
	for (const Case &c : cases) {
		SbitmapOwner o;
		ASSERT_EQ(0, sbitmap_init_node(&o.sb, c.depth, 6, GFP_KERNEL, -1));
		o.sb.map[0].word = c.word;
		EXPECT_EQ(c.expect, sbitmap_get(&o.sb, c.hint, c.round_robin))
			<< "depth " << c.depth << " word " << std::hex << c.word << std::dec << " hint " << c.hint;
		if (c.expect >= 0)
			EXPECT_TRUE(o.sb.map[0].word & (1UL << c.expect));
	}
}

TEST(Sbitmap, QueriesIgnoreBitsAboveWordDepth)
{
	SbitmapOwner o;
	ASSERT_EQ(0, sbitmap_init_node(&o.sb, 70, 6, GFP_KERNEL, -1));
	o.sb.map[0].word = ~0UL;
	o.sb.map[1].word = 0x3fUL | (1UL << 40); /* bits 64..69 plus one beyond the depth */
	EXPECT_FALSE(sbitmap_any_bit_clear(&o.sb));
	EXPECT_EQ(70u, sbitmap_weight(&o.sb));
	EXPECT_EQ(-1, sbitmap_get(&o.sb, 3, false));

	/* Shrinking keeps the words; later claims stay below the new depth. */
	o.sb.map[0].word = 0;
	o.sb.map[1].word = 0;
	sbitmap_resize(&o.sb, 40);
	EXPECT_EQ(1u, o.sb.map_nr);
	EXPECT_EQ(40u, o.sb.map[0].depth);
	for (int i = 0; i < 40; i++)
		ASSERT_LT(sbitmap_get(&o.sb, 0, false), 40);
	EXPECT_EQ(-1, sbitmap_get(&o.sb, 0, false));
}

struct QueueOwner {
	struct sbitmap_queue q = {};
	bool live = false;
	~QueueOwner()
	{
		if (live)
			sbitmap_queue_free(&q);
	}
};

TEST(SbitmapQueue, WakeBatchAndInitErrors)
{
	struct Case { unsigned int depth, batch; } cases[] = { { 0, 1 }, { 7, 1 }, { 16, 2 }, { 63, 7 }, { 64, 8 }, { 200, 8 } };
	for (const Case &c : cases) {
		QueueOwner o;
		ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, c.depth, -1, false, GFP_KERNEL, -1));
		o.live = true;
		EXPECT_EQ(c.batch, o.q.wake_batch) << c.depth;
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			EXPECT_EQ((int)c.batch, o.q.ws[i].wait_cnt.counter);
	}
	QueueOwner o;
	ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, 200, -1, false, GFP_KERNEL, -1));
	o.live = true;
	sbitmap_queue_resize(&o.q, 20);
	EXPECT_EQ(2u, o.q.wake_batch);
	EXPECT_EQ(20u, o.q.sb.depth);

	/* Every failure leaves nothing allocated behind. */
	const long objs = slab_host_live_objects();
	const int pcpu = host_percpu_live();
	struct sbitmap_queue q;
	EXPECT_EQ(-EINVAL, sbitmap_queue_init_node(&q, 100, 7, false, GFP_KERNEL, -1));
	host_percpu_fail_next(1);
	EXPECT_EQ(-ENOMEM, sbitmap_queue_init_node(&q, 100, -1, false, GFP_KERNEL, -1));
	EXPECT_EQ(nullptr, q.sb.map);
	{
		SlabHostFailAfter fail(1); /* the map succeeds, the wait states fail */
		EXPECT_EQ(-ENOMEM, sbitmap_queue_init_node(&q, 100, -1, false, GFP_KERNEL, -1));
	}
	EXPECT_EQ(nullptr, q.sb.map);
	EXPECT_EQ(objs, slab_host_live_objects());
	EXPECT_EQ(pcpu, host_percpu_live());
}

TEST(SbitmapQueue, Hints)
{
	fake_prandom_value = 1000 + 37; /* start hints are 37 for depth 100 */
	host_cpu = 1;
	{
		QueueOwner o;
		ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, 100, 6, false, GFP_KERNEL, -1));
		o.live = true;
		for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++)
			EXPECT_EQ(37u, *per_cpu_ptr(o.q.alloc_hint, cpu));
		EXPECT_EQ(37, __sbitmap_queue_get(&o.q));
		EXPECT_EQ(38u, *this_cpu_ptr(o.q.alloc_hint));
		EXPECT_EQ(38, __sbitmap_queue_get(&o.q));
		/* A free points the claiming processor's hint back at the freed tag. */
		sbitmap_queue_clear(&o.q, 37, 1);
		EXPECT_EQ(37u, *this_cpu_ptr(o.q.alloc_hint));
		EXPECT_EQ(37, __sbitmap_queue_get(&o.q));
		/* A hint at or past the depth is replaced by a random one. */
		*this_cpu_ptr(o.q.alloc_hint) = 500;
		fake_prandom_value = 10;
		EXPECT_EQ(10, __sbitmap_queue_get(&o.q));
	}
	{
		QueueOwner o;
		ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, 100, 6, true, GFP_KERNEL, -1));
		o.live = true;
		EXPECT_EQ(0u, *this_cpu_ptr(o.q.alloc_hint)); /* no random start in round-robin mode */
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(i, __sbitmap_queue_get(&o.q));
		sbitmap_queue_clear(&o.q, 0, 1);
		EXPECT_EQ(3u, *this_cpu_ptr(o.q.alloc_hint)); /* not moved back */
		EXPECT_EQ(3, __sbitmap_queue_get(&o.q));
		/* Near the end the hint wraps one bit early. */
		*this_cpu_ptr(o.q.alloc_hint) = 98;
		EXPECT_EQ(98, __sbitmap_queue_get(&o.q));
		EXPECT_EQ(0u, *this_cpu_ptr(o.q.alloc_hint));
	}
	{
		QueueOwner o;
		ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, 2, -1, false, GFP_KERNEL, -1));
		o.live = true;
		EXPECT_GE(__sbitmap_queue_get(&o.q), 0);
		EXPECT_GE(__sbitmap_queue_get(&o.q), 0);
		EXPECT_EQ(-1, __sbitmap_queue_get(&o.q));
		EXPECT_EQ(0u, *this_cpu_ptr(o.q.alloc_hint)); /* full: start over */
	}
	host_cpu = 0;
}

struct Waiter {
	struct wait_queue_entry e;
	int wakes = 0;
	static int wake(struct wait_queue_entry *e, unsigned int, int, void *)
	{
		reinterpret_cast<Waiter *>(e)->wakes++; /* e is the first member */
		return 1;
	}
	/* Joins a wait queue of q, counted as its waiter the way a sleeper is. */
	void add(struct sbitmap_queue *q, wait_queue_head_t *wq)
	{
		e.flags = 0;
		e.private_data = nullptr;
		e.func = wake;
		sbitmap_queue_waiter_begin(q);
		add_wait_queue_exclusive(wq, &e);
	}
	void remove(struct sbitmap_queue *q, wait_queue_head_t *wq)
	{
		remove_wait_queue(wq, &e);
		sbitmap_queue_waiter_end(q);
	}
};

TEST(SbitmapQueue, WakesOneWaiterPerBatchInRotation)
{
	QueueOwner o;
	ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, 64, -1, true, GFP_KERNEL, -1));
	o.live = true;
	ASSERT_EQ(8u, o.q.wake_batch);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(i, __sbitmap_queue_get(&o.q));

	/* No waiters: frees wake nobody and leave the counts alone. */
	sbitmap_queue_clear(&o.q, 0, 0);
	EXPECT_EQ(8, o.q.ws[0].wait_cnt.counter);

	Waiter a1, a2, b, d;
	a1.add(&o.q, &o.q.ws[0].wait);
	a2.add(&o.q, &o.q.ws[0].wait);
	b.add(&o.q, &o.q.ws[1].wait);
	d.add(&o.q, &o.q.ws[3].wait);

	for (int i = 1; i <= 7; i++)
		sbitmap_queue_clear(&o.q, (unsigned)i, 0);
	EXPECT_EQ(0, a1.wakes); /* 7 frees: batch not complete */
	sbitmap_queue_clear(&o.q, 8, 0);
	EXPECT_EQ(1, a1.wakes); /* one exclusive waiter per batch */
	EXPECT_EQ(0, a2.wakes);
	EXPECT_EQ(1, o.q.wake_index.counter);
	EXPECT_EQ(8, o.q.ws[0].wait_cnt.counter);

	for (int i = 9; i <= 16; i++)
		sbitmap_queue_clear(&o.q, (unsigned)i, 0);
	EXPECT_EQ(1, b.wakes);
	EXPECT_EQ(2, o.q.wake_index.counter);

	/* Queue 2 is empty: the next batch goes to queue 3, and the index follows. */
	for (int i = 17; i <= 24; i++)
		sbitmap_queue_clear(&o.q, (unsigned)i, 0);
	EXPECT_EQ(1, d.wakes);
	EXPECT_EQ(4, o.q.wake_index.counter);

	sbitmap_queue_wake_all(&o.q);
	EXPECT_EQ(2, a1.wakes);
	EXPECT_EQ(2, b.wakes);
	EXPECT_EQ(2, d.wakes);

	for (auto *w : { &a1, &a2 })
		w->remove(&o.q, &o.q.ws[0].wait);
	b.remove(&o.q, &o.q.ws[1].wait);
	d.remove(&o.q, &o.q.ws[3].wait);
	EXPECT_EQ(0, o.q.ws_active.counter);
}

/*
 * The free looks at the wait queues only while a waiter is counted: a
 * counted waiter on any one of the eight queues is woken once its batch is
 * complete, and a count left standing with the queues empty (a woken waiter
 * not yet gone) wakes nobody and takes nothing from the batch counts.
 */
TEST(SbitmapQueue, CountedWaiterOnAnyQueueIsWoken)
{
	for (int queue = 0; queue < SBQ_WAIT_QUEUES; queue++) {
		SCOPED_TRACE(queue);
		QueueOwner o;
		ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, 8, -1, true, GFP_KERNEL, -1));
		o.live = true;
		ASSERT_EQ(1u, o.q.wake_batch);
		for (int i = 0; i < 8; i++)
			ASSERT_EQ(i, __sbitmap_queue_get(&o.q));
		EXPECT_EQ(0, o.q.ws_active.counter);

		Waiter w;
		w.add(&o.q, &o.q.ws[queue].wait);
		EXPECT_EQ(1, o.q.ws_active.counter);
		sbitmap_queue_clear(&o.q, 0, 0);
		EXPECT_EQ(1, w.wakes);
		EXPECT_EQ((queue + 1) % SBQ_WAIT_QUEUES, o.q.wake_index.counter);

		/* Counted, on no queue: the free finds nobody. */
		remove_wait_queue(&o.q.ws[queue].wait, &w.e);
		const int index = o.q.wake_index.counter;
		sbitmap_queue_clear(&o.q, 1, 0);
		EXPECT_EQ(1, w.wakes);
		EXPECT_EQ(index, o.q.wake_index.counter);
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			EXPECT_EQ(1, o.q.ws[i].wait_cnt.counter) << i;
		sbitmap_queue_waiter_end(&o.q);
		EXPECT_EQ(0, o.q.ws_active.counter);
	}
}

/*
 * A resize to a smaller batch: a waiter on any queue is woken within the
 * new depth's frees, though the counts were started for the old batch (a
 * count of 8 left over a depth of 4 would wait for frees that never come).
 * Counts already below the batch stand.
 */
TEST(SbitmapQueue, ResizedBatchWakesWithinTheNewDepth)
{
	struct Case {
		unsigned int from, to, batch;
		int used;	/* frees already counted on every queue before the resize */
	} cases[] = { { 64, 4, 1, 0 }, { 64, 7, 1, 3 }, { 200, 16, 2, 0 }, { 200, 100, 8, 3 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.to);
		QueueOwner o;
		ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, c.from, -1, true, GFP_KERNEL, -1));
		o.live = true;
		const int before = (int)o.q.wake_batch - c.used;
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			o.q.ws[i].wait_cnt.counter = before;
		sbitmap_queue_resize(&o.q, c.to);
		ASSERT_EQ(c.batch, o.q.wake_batch);
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			EXPECT_EQ(std::min(before, (int)c.batch), o.q.ws[i].wait_cnt.counter) << i;

		/* Every tag of the new depth taken, a waiter on each queue: the frees of the depth wake them in turn. */
		const unsigned int depth = std::min(c.to, 64u);
		for (unsigned int i = 0; i < depth; i++)
			ASSERT_GE(__sbitmap_queue_get(&o.q), 0);
		Waiter w[SBQ_WAIT_QUEUES];
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			w[i].add(&o.q, &o.q.ws[i].wait);
		for (unsigned int i = 0; i < depth; i++)
			sbitmap_queue_clear(&o.q, i, 0);
		int woken = 0;	/* waiters woken at least once */
		for (const Waiter &x : w)
			woken += x.wakes > 0;
		EXPECT_EQ(std::min((int)(depth / c.batch), SBQ_WAIT_QUEUES), woken);
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			w[i].remove(&o.q, &o.q.ws[i].wait);
	}
}

/* Threads act as processors claiming and freeing tags: no tag is ever held twice or lost. */
TEST(SbitmapQueue, StressNoDuplicateTags)
{
	for (bool round_robin : { false, true }) {
		SCOPED_TRACE(round_robin ? "round robin" : "hinted");
		constexpr unsigned int DEPTH = 100;
		constexpr int ITERS = 20000;
		QueueOwner o;
		fake_prandom_value = 12345;
		ASSERT_EQ(0, sbitmap_queue_init_node(&o.q, DEPTH, -1, round_robin, GFP_KERNEL, -1));
		o.live = true;
		std::unique_ptr<std::atomic<int>[]> owner(new std::atomic<int>[DEPTH]);
		for (unsigned i = 0; i < DEPTH; i++)
			owner[i] = -1;
		std::atomic<int> dup{ 0 }, out_of_range{ 0 }, claims{ 0 };
		std::vector<std::thread> threads;
		for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
			threads.emplace_back([&, cpu] {
				host_cpu = cpu;
				std::vector<int> held;
				for (int i = 0; i < ITERS; i++) {
					if (held.size() < 20 && (i % 3) != 2) {
						int nr = __sbitmap_queue_get(&o.q);
						if (nr < 0)
							continue;
						if ((unsigned)nr >= DEPTH) {
							out_of_range++;
							continue;
						}
						int expected = -1;
						if (!owner[nr].compare_exchange_strong(expected, cpu))
							dup++;
						held.push_back(nr);
						claims++;
					} else if (!held.empty()) {
						int nr = held.back();
						held.pop_back();
						owner[nr] = -1;
						sbitmap_queue_clear(&o.q, (unsigned)nr, (unsigned)cpu);
					}
				}
				for (int nr : held) {
					owner[nr] = -1;
					sbitmap_queue_clear(&o.q, (unsigned)nr, (unsigned)cpu);
				}
			});
		}
		for (auto &t : threads)
			t.join();
		EXPECT_EQ(0, dup.load());
		EXPECT_EQ(0, out_of_range.load());
		EXPECT_GT(claims.load(), ITERS);
		EXPECT_EQ(0u, sbitmap_weight(&o.q.sb));
		EXPECT_FALSE(sbitmap_any_bit_set(&o.q.sb));
	}
}

} // namespace
