/*
 * Drives the irq_work queue on one host processor and checks which list an item joins, when an
 * interrupt is raised for it, and how its flag bits move from claim to completion. The fixture
 * resets the fake environment and gives each test a plain, a hard and a lazy item that share one
 * callback. That callback logs the item and its flags in file-level vectors, which the tests
 * compare afterwards. A raise is only counted, so an item stays queued until a test calls
 * irq_work_run for the interrupt side or irq_work_tick_soft for the timer softirq side.
 */
#include <gtest/gtest.h>

#include "softirq_env.h"

#include <vector>

#include "common/printk_host.h"

namespace {

std::vector<struct irq_work *> runs;
std::vector<unsigned long> flags_seen;
int requeues_left;

void work_fn(struct irq_work *w)
{
	runs.push_back(w);
	// Sampled during the run, when pending is already cleared and busy is still set; after the run
	// both bits are gone.
	flags_seen.push_back(w->flags);
	if (requeues_left-- > 0)
		EXPECT_TRUE(irq_work_queue(w)) << "a running item can be claimed again";
}

class IrqWork : public ::testing::Test {
protected:
	struct irq_work plain = {}, hard = {}, lazy = {};

	void SetUp() override
	{
		softirq_env::reset();
		runs.clear();
		flags_seen.clear();
		requeues_left = 0;
		init_irq_work(&plain, work_fn);
		init_irq_work(&hard, work_fn);
		hard.flags = IRQ_WORK_HARD;
		init_irq_work(&lazy, work_fn);
		// The kind bit set here stays through a run, which clears only pending and busy.
		lazy.flags = IRQ_WORK_LAZY;
	}

	bool timer_softirq_pending() { return irq_stat.__softirq_pending & (1U << TIMER_SOFTIRQ); }
};

TEST_F(IrqWork, QueueClaimsOnceAndRaisesForFirstItem)
{
	EXPECT_TRUE(irq_work_queue(&plain));
	EXPECT_EQ(plain.flags, IRQ_WORK_PENDING | IRQ_WORK_BUSY);
	EXPECT_FALSE(irq_work_queue(&plain)) << "already pending";
	// The refused second call never reaches a list, so it raises nothing.
	EXPECT_EQ(softirq_env::irq_work_raises, 1);
	EXPECT_EQ(lazy_list.first, &plain.llnode);
	EXPECT_EQ(plain.llnode.next, nullptr) << "not added twice";
	EXPECT_TRUE(irq_work_needs_cpu());
	irq_work_tick_soft();
	EXPECT_EQ(runs, std::vector<struct irq_work *>{ &plain });
	EXPECT_EQ(flags_seen, std::vector<unsigned long>{ IRQ_WORK_BUSY });
	EXPECT_EQ(plain.flags, 0UL);
	EXPECT_FALSE(irq_work_needs_cpu());
}

TEST_F(IrqWork, InterruptRunsHardItemsAndHandsOthersToTimerSoftirq)
{
	irq_enter();
	EXPECT_TRUE(irq_work_queue(&plain));
	EXPECT_TRUE(irq_work_queue(&hard));
	// The plain item goes on lazy_list and the hard one on raised_list, so each is the first of
	// its list.
	EXPECT_EQ(softirq_env::irq_work_raises, 2) << "each list was empty";
	irq_work_run();
	irq_exit();
	// Sets the interrupt flag as the return from interrupt would, so the code after the bracket
	// runs with interrupts on.
	host_eflags = X86_EFLAGS_IF;
	EXPECT_EQ(runs, std::vector<struct irq_work *>{ &hard });
	EXPECT_TRUE(timer_softirq_pending());
	irq_work_tick_soft();
	EXPECT_EQ(runs, (std::vector<struct irq_work *>{ &hard, &plain }));
	EXPECT_EQ(plain.flags, IRQ_WORK_FLAGS & 0);
	EXPECT_EQ(hard.flags, IRQ_WORK_HARD);
}

TEST_F(IrqWork, LazyItemRaisesOnlyWhenTickStopped)
{
	EXPECT_TRUE(irq_work_queue(&lazy));
	EXPECT_EQ(softirq_env::irq_work_raises, 0);
	irq_work_tick_soft();
	EXPECT_EQ(runs, std::vector<struct irq_work *>{ &lazy });

	// With the tick running, a lazy item can wait for the next one; once the tick is stopped none
	// may come, so queueing has to raise.
	softirq_env::tick_stopped = true;
	EXPECT_TRUE(irq_work_queue(&lazy));
	EXPECT_EQ(softirq_env::irq_work_raises, 1);
}

TEST_F(IrqWork, ListRunsMostRecentFirst)
{
	struct irq_work items[3];
	for (auto &w : items) {
		init_irq_work(&w, work_fn);
		ASSERT_TRUE(irq_work_queue(&w));
	}
	// Only the first of the three pushes finds the list empty.
	EXPECT_EQ(softirq_env::irq_work_raises, 1);
	irq_work_tick_soft();
	EXPECT_EQ(runs, (std::vector<struct irq_work *>{ &items[2], &items[1], &items[0] }));
}

TEST_F(IrqWork, ItemQueuedByItsOwnFunctionRunsOnceMore)
{
	requeues_left = 1;
	ASSERT_TRUE(irq_work_queue(&plain));
	irq_work_tick_soft();
	// The walk in progress does not pick up the requeued item; it waits for the next tick.
	EXPECT_EQ(runs.size(), 1u);
	EXPECT_EQ(plain.flags, IRQ_WORK_FLAGS) << "re-claimed while running stays busy and pending";
	irq_work_tick_soft();
	EXPECT_EQ(runs.size(), 2u);
	EXPECT_EQ(plain.flags, 0UL);
}

TEST_F(IrqWork, TickRunsHardItemsOnlyWithoutSelfInterrupt)
{
	/* The host environment reports a self-interrupt. */
	ASSERT_TRUE(irq_work_queue(&hard));
	// arch_irq_work_has_interrupt answers true, so the tick leaves raised_list to the interrupt,
	// played here by irq_work_run.
	irq_work_tick();
	EXPECT_TRUE(runs.empty());
	irq_work_run();
	EXPECT_EQ(runs, std::vector<struct irq_work *>{ &hard });
}

TEST_F(IrqWork, QueueOnTargetsProcessorLists)
{
	ASSERT_TRUE(irq_work_queue_on(&hard, 0));
	EXPECT_EQ(raised_list.first, &hard.llnode);
	EXPECT_EQ(softirq_env::ipis, std::vector<int>{ 0 });
	EXPECT_FALSE(irq_work_queue_on(&hard, 0));
	EXPECT_TRUE(host_warnings().empty());
	/* Processor 1 is offline: a warning, the item is still queued. */
	ASSERT_TRUE(irq_work_queue_on(&plain, 1));
	EXPECT_EQ(host_warnings().size(), 1u);
}

TEST_F(IrqWork, SyncReturnsOnceNotBusy)
{
	irq_work_sync(&plain);
	ASSERT_TRUE(irq_work_queue(&plain));
	irq_work_tick_soft();
	irq_work_sync(&plain);
	EXPECT_EQ(plain.flags, 0UL);
	EXPECT_TRUE(host_warnings().empty());
}

/*
 * A soft item runs in the timer softirq thread, below a real-time caller's
 * priority: a caller that may sleep sleeps between looks and lets it run;
 * one that may not (preemption off) and a hard item's caller spin.
 */
TEST_F(IrqWork, SyncSleepsForSoftItemWhenTheCallerMay)
{
	// In the first row sync finds the item busy and sleeps once; the hook runs the item, and the
	// second look finds it idle, giving one sleep.
	struct {
		struct irq_work *work;
		int preempt_off;
		int msleeps;
	} cases[] = {
		{ &plain, 0, 1 },
		{ &lazy, 0, 1 },
		{ &plain, 1, 0 },
		{ &hard, 0, 0 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.work == &hard ? "hard" : c.work == &lazy ? "lazy" : "plain");
		softirq_env::msleeps = 0;
		ASSERT_TRUE(irq_work_queue(c.work));
		/* The soft items' run: what the timer softirq thread does while the caller sleeps. */
		softirq_env::on_msleep = [] { irq_work_tick_soft(); };
		if (c.work == &hard || c.preempt_off) {
			/* A spinning caller gets no look in: the item has run on another processor. */
			if (c.work == &hard)
				irq_work_run();
			else
				irq_work_tick_soft();
		}
		// Raised around the sync alone, so it sees a caller that may not sleep, and dropped again
		// so the next row starts from zero.
		__preempt_count += c.preempt_off;
		irq_work_sync(c.work);
		__preempt_count -= c.preempt_off;
		EXPECT_EQ(c.work->flags & IRQ_WORK_BUSY, 0UL);
		EXPECT_EQ(softirq_env::msleeps, c.msleeps);
		softirq_env::on_msleep = nullptr;
	}
	EXPECT_TRUE(host_warnings().empty());
}

} // namespace
