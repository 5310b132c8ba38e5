#include "sums_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>


namespace {

/* Each poll call appends (instance, budget) here. */
struct PollCall {
	struct irq_poll *iop;
	int budget;
};
std::vector<PollCall> calls;

int poll_full(struct irq_poll *iop, int budget)
{
	calls.push_back({ iop, budget });
	return budget;
}

int poll_and_complete(struct irq_poll *iop, int budget)
{
	calls.push_back({ iop, budget });
	irq_poll_complete(iop);
	return budget / 2;
}

int poll_full_tick(struct irq_poll *iop, int budget)
{
	calls.push_back({ iop, budget });
	jiffies++;
	return budget;
}

struct list_head *poll_list() { return this_cpu_ptr(&blk_cpu_iopoll); }

bool on_list(struct irq_poll *iop)
{
	for (struct list_head *p = poll_list()->next; p != poll_list(); p = p->next)
		if (p == &iop->list)
			return true;
	return false;
}

size_t list_len()
{
	size_t n = 0;
	for (struct list_head *p = poll_list()->next; p != poll_list(); p = p->next)
		n++;
	return n;
}

class IrqPoll : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::memset(sums_fake::softirq_raised, 0, sizeof(sums_fake::softirq_raised));
		sums_fake::msleep_calls = 0;
		sums_fake::on_msleep = nullptr;
		calls.clear();
		jiffies = 1000;
		ASSERT_EQ(irq_poll_setup(), 0);
	}
	int raised() { return sums_fake::softirq_raised[IRQ_POLL_SOFTIRQ]; }
	void run_softirq() { sums_fake::softirq_handler[IRQ_POLL_SOFTIRQ](nullptr); }
};

TEST_F(IrqPoll, SetupInstallsSoftirqAndDeadStep)
{
	EXPECT_EQ(IRQ_POLL_SOFTIRQ, 5);
	EXPECT_EQ(sums_fake::softirq_handler[5], irq_poll_softirq);
	EXPECT_STREQ(sums_fake::cpuhp_name, "irq_poll:dead");
	EXPECT_EQ(sums_fake::cpuhp_teardown, irq_poll_cpu_dead);
	EXPECT_EQ(sums_fake::cpuhp_startup, nullptr);
	EXPECT_EQ(irq_poll_budget, 256u);
}

TEST_F(IrqPoll, ScheduleOnlyFromIdle)
{
	struct irq_poll iop;
	irq_poll_init(&iop, 16, poll_full);
	EXPECT_EQ(iop.weight, 16);
	EXPECT_EQ(iop.state, 0u);

	irq_poll_sched(&iop);
	EXPECT_TRUE(test_bit(IRQ_POLL_F_SCHED, &iop.state));
	EXPECT_TRUE(on_list(&iop));
	EXPECT_EQ(raised(), 1);

	irq_poll_sched(&iop); /* already scheduled */
	EXPECT_EQ(list_len(), 1u);
	EXPECT_EQ(raised(), 1);

	irq_poll_complete(&iop);
	EXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &iop.state));
	EXPECT_EQ(list_len(), 0u);

	set_bit(IRQ_POLL_F_DISABLE, &iop.state); /* being disabled */
	irq_poll_sched(&iop);
	EXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &iop.state));
	EXPECT_EQ(list_len(), 0u);
	EXPECT_EQ(raised(), 1);
}

TEST_F(IrqPoll, BudgetRoundRobin)
{
	struct {
		int weight;
		size_t polls; /* calls before the budget of 256 runs out */
	} cases[] = {
		{ 64, 4 }, { 100, 3 }, { 256, 1 }, { 300, 1 }, { 1, 256 },
	};
	for (const auto &c : cases) {
		calls.clear();
		std::memset(sums_fake::softirq_raised, 0, sizeof(sums_fake::softirq_raised));
		struct irq_poll a, b;
		irq_poll_init(&a, c.weight, poll_full);
		irq_poll_init(&b, c.weight, poll_full);
		irq_poll_sched(&a);
		irq_poll_sched(&b);
		run_softirq();
		ASSERT_EQ(calls.size(), c.polls) << "weight " << c.weight;
		for (size_t i = 0; i < calls.size(); i++) {
			EXPECT_EQ(calls[i].iop, i % 2 ? &b : &a) << "round-robin, call " << i;
			EXPECT_EQ(calls[i].budget, c.weight);
		}
		EXPECT_EQ(raised(), 3) << "two schedules and one re-raise";
		EXPECT_EQ(list_len(), 2u) << "both still owned by the softirq";
		irq_poll_complete(&a);
		irq_poll_complete(&b);
	}
}

TEST_F(IrqPoll, StopsWhenTheTickAdvances)
{
	struct irq_poll a, b;
	irq_poll_init(&a, 4, poll_full_tick);
	irq_poll_init(&b, 4, poll_full_tick);
	irq_poll_sched(&a);
	irq_poll_sched(&b);
	run_softirq();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].iop, &a);
	EXPECT_EQ(raised(), 3);
	/* a went to the back: the next run starts with b. */
	calls.clear();
	run_softirq();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].iop, &b);
	irq_poll_complete(&a);
	irq_poll_complete(&b);
}

TEST_F(IrqPoll, CompletedInstancesLeaveAndNoReRaise)
{
	struct irq_poll a, b;
	irq_poll_init(&a, 8, poll_and_complete);
	irq_poll_init(&b, 8, poll_and_complete);
	irq_poll_sched(&a);
	irq_poll_sched(&b);
	run_softirq();
	EXPECT_EQ(calls.size(), 2u);
	EXPECT_EQ(list_len(), 0u);
	EXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &a.state));
	EXPECT_EQ(raised(), 2);
	/* Idle again: can be scheduled anew. */
	irq_poll_sched(&a);
	EXPECT_TRUE(on_list(&a));
	irq_poll_complete(&a);
}

TEST_F(IrqPoll, DisableIdleAndEnable)
{
	struct irq_poll iop;
	irq_poll_init(&iop, 8, poll_full);
	irq_poll_disable(&iop);
	EXPECT_EQ(sums_fake::msleep_calls, 0) << "idle: returns at once";
	EXPECT_TRUE(test_bit(IRQ_POLL_F_SCHED, &iop.state));
	EXPECT_FALSE(test_bit(IRQ_POLL_F_DISABLE, &iop.state));
	irq_poll_sched(&iop);
	EXPECT_EQ(list_len(), 0u) << "owned by the disabler: not scheduled";
	irq_poll_enable(&iop);
	EXPECT_EQ(iop.state, 0u);
}

struct irq_poll *busy;

TEST_F(IrqPoll, DisableWaitsForTheSoftirqToLetGo)
{
	struct irq_poll iop;
	irq_poll_init(&iop, 8, poll_full);
	irq_poll_sched(&iop);
	busy = &iop;
	/* While the disabler sleeps, the softirq runs and, seeing DISABLE, drops it. */
	sums_fake::on_msleep = [] {
		EXPECT_TRUE(test_bit(IRQ_POLL_F_DISABLE, &busy->state));
		irq_poll_softirq(nullptr);
	};
	irq_poll_disable(&iop);
	EXPECT_EQ(sums_fake::msleep_calls, 1);
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_EQ(list_len(), 0u);
	EXPECT_TRUE(test_bit(IRQ_POLL_F_SCHED, &iop.state));
	EXPECT_FALSE(test_bit(IRQ_POLL_F_DISABLE, &iop.state));
	irq_poll_enable(&iop);
}

TEST(IrqPollDeathTest, EnableWithoutOwnershipIsFatal)
{
	struct irq_poll iop;
	irq_poll_init(&iop, 8, poll_full);
	EXPECT_DEATH(irq_poll_enable(&iop), "");
}

} // namespace
