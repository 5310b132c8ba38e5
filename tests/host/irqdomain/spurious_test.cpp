#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irqdomain_env.h"
#include "common/printk_host.h"

namespace {

using irq_env::calls;

class Spurious : public ::testing::Test {
protected:
	struct irq_desc *desc;
	struct irqaction action = {};

	// Also called by hand for each row of the limit test, so it has to bring back zeroed counters,
	// an empty call list and a fresh descriptor.
	void SetUp() override
	{
		irq_env::reset();
		irq_env::make_desc(9);
		desc = irq_to_desc(9);
		desc->action = &action;
	}

	// jiffies does not move here, so unhandled results from one call all belong to the same burst
	// and add up.
	void fire(unsigned int n, irqreturn_t ret)
	{
		for (unsigned int i = 0; i < n; i++)
			note_interrupt(desc, ret);
	}

	bool disabled_as_spurious() { return desc->istate & IRQS_SPURIOUS_DISABLED; }
};

TEST_F(Spurious, NobodyCaredDisablesLineAboveLimit)
{
	struct Case {
		// A window is 100000 interrupts and the limit is strict: 99900 unhandled keep the line,
		// 99901 lose it.
		unsigned int unhandled;
		bool disabled;
	} cases[] = { { 99900, false }, { 99901, true } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.unhandled);
		SetUp();
		// The handled ones come first so that the closing interrupt is unhandled. For 99901 that
		// is 99 handled and 99900 unhandled, 99999 in all, and no verdict may fall before the last
		// one.
		fire(100000 - c.unhandled, IRQ_HANDLED);
		fire(c.unhandled - 1, IRQ_NONE);
		EXPECT_FALSE(disabled_as_spurious());
		fire(1, IRQ_NONE);
		EXPECT_EQ(disabled_as_spurious(), c.disabled);
		EXPECT_EQ(desc->depth, c.disabled ? 1u : 0u);
		EXPECT_EQ(irq_env::timer_armed, c.disabled ? 1 : 0);
		EXPECT_EQ(calls, c.disabled ? std::vector<std::string>{ "irq_disable 9" }
					    : std::vector<std::string>{});
		EXPECT_EQ(desc->irq_count, 0u) << "a new window";
		EXPECT_EQ(desc->irqs_unhandled, 0u);
		auto log = host_log_texts();
		if (c.disabled) {
			// Just the first and last lines are pinned; what is logged between them may vary.
			ASSERT_GE(log.size(), 3u);
			EXPECT_EQ(log.front(),
				  "irq 9: nobody cared (try booting with the \"irqpoll\" option)");
			EXPECT_EQ(log.back(), "Disabling IRQ #9");
		} else {
			EXPECT_TRUE(log.empty());
		}
	}
}

TEST_F(Spurious, UnhandledFarApartNeverAccumulate)
{
	for (int i = 0; i < 5; i++) {
		// A gap above 25 jiffies restarts the count at 1 instead of adding to it.
		jiffies += 26;
		fire(1, IRQ_NONE);
		EXPECT_EQ(desc->irqs_unhandled, 1u);
	}
	jiffies += 25;
	fire(1, IRQ_NONE);
	EXPECT_EQ(desc->irqs_unhandled, 2u) << "25 jiffies is still the same burst";
}

TEST_F(Spurious, ThreadedVerdictIsDeferredToNextInterrupt)
{
	// There is no earlier thread result to judge yet, so this call just arms the deferred check.
	fire(1, IRQ_WAKE_THREAD);
	EXPECT_EQ(desc->irq_count, 0u) << "the first one is not counted";
	for (int i = 0; i < 1000; i++) {
		// Must come before the next fire, which compares this counter with the value remembered
		// from the time before; an unchanged counter means unhandled.
		atomic_inc(&desc->threads_handled); /* the thread handled the previous one */
		fire(1, IRQ_WAKE_THREAD);
	}
	EXPECT_EQ(desc->irq_count, 1000u);
	EXPECT_EQ(desc->irqs_unhandled, 0u);
	/* The thread stops handling: each further interrupt counts as unhandled. */
	fire(3, IRQ_WAKE_THREAD);
	EXPECT_EQ(desc->irqs_unhandled, 3u);
	/* Handled together with a wake-up disarms the deferred check. */
	fire(1, (irqreturn_t)(IRQ_HANDLED | IRQ_WAKE_THREAD));
	// The top bit of threads_handled_last marks the deferred check as armed.
	EXPECT_EQ(desc->threads_handled_last & (int)0x80000000, 0);
}

TEST_F(Spurious, BogusResultsReportedHundredTimesOnly)
{
	// Handled is 1 and wake-thread is 2, so 4 is the first value outside their combinations. One
	// call more than the limit of 100 shows that the reports stop.
	fire(101, (irqreturn_t)4);
	int reports = 0;
	for (const auto &l : host_log_texts())
		reports += l == "irq event 9: bogus return value 4";
	EXPECT_EQ(reports, 100);
	EXPECT_EQ(desc->irq_count, 0u) << "not accounted";
}

TEST_F(Spurious, PolledLinesAreNotAccounted)
{
	desc->istate |= IRQS_POLL_INPROGRESS;
	fire(10, IRQ_NONE);
	// Cleared so that the second ten interrupts are skipped because of IRQ_IS_POLLED alone.
	desc->istate = 0;
	desc->status_use_accessors |= IRQ_IS_POLLED;
	fire(10, IRQ_NONE);
	EXPECT_EQ(desc->irq_count, 0u);
}

TEST_F(Spurious, NoMisroutedSearchByDefault)
{
	irq_env::make_desc(10);
	struct irqaction shared = {};
	shared.flags = IRQ_REQ_SHARED;
	irq_to_desc(10)->action = &shared;
	fire(5, IRQ_NONE);
	EXPECT_TRUE(calls.empty()) << "no other line polled";
}

/* ---- Resend ---- */

int retriggers;
// Incrementing first makes the result nonzero, which tells the caller that the chip did the
// resend.
int count_retrigger(struct irq_data *) { return ++retriggers; }

TEST_F(Spurious, ResendReplaysPendingEdgeThroughChip)
{
	struct irq_chip chip = {};
	chip.irq_retrigger = count_retrigger;
	desc->irq_data.chip = &chip;
	retriggers = 0;

	check_irq_resend(desc);
	EXPECT_EQ(retriggers, 0) << "nothing pending";

	desc->istate |= IRQS_PENDING;
	check_irq_resend(desc);
	EXPECT_EQ(retriggers, 1);
	EXPECT_EQ(desc->istate & (IRQS_PENDING | IRQS_REPLAY), (unsigned int)IRQS_REPLAY);

	// IRQS_REPLAY is still set from the step before, and that is what holds back a second
	// retrigger.
	desc->istate |= IRQS_PENDING;
	check_irq_resend(desc);
	EXPECT_EQ(retriggers, 1) << "a replay is already under way";

	// Plain assignment drops IRQS_REPLAY, so the level setting is the one reason left not to
	// resend.
	desc->istate = IRQS_PENDING;
	desc->status_use_accessors |= IRQ_LEVEL;
	check_irq_resend(desc);
	EXPECT_EQ(retriggers, 1);
	EXPECT_EQ(desc->istate, 0u) << "a level line only forgets it";
}

/* ---- Autoprobe ---- */

TEST(Autoprobe, SeveralFiredLinesGiveNegativeLowest)
{
	irq_env::reset();
	for (unsigned int i = 1; i <= 6; i++)
		irq_env::make_desc(i);
	struct irqaction claimed = {};
	irq_to_desc(2)->action = &claimed;
	irq_to_desc(6)->status_use_accessors |= IRQ_NOPROBE;
	/* Line 4 fires by itself while the probe settles: spurious. */
	irq_env::on_msleep = [] {
		if (irq_env::msleeps == 2)
			irq_to_desc(4)->istate &= ~IRQS_WAITING;
	};

	unsigned long mask = probe_irq_on();
	EXPECT_EQ(mask, (1UL << 1) | (1UL << 3) | (1UL << 5));
	/* Asynchronous start-up has finished before any line is touched. */
	ASSERT_FALSE(calls.empty());
	EXPECT_EQ(calls.front(), "async_synchronize_full");
	EXPECT_EQ(irq_env::msleeps, 2);
	int started = 0;
	for (const auto &c : calls)
		started += c.rfind("irq_startup", 0) == 0;
	EXPECT_EQ(started, 8) << "four candidates, two passes";

	/* The device fires on lines 5 and 3. */
	irq_to_desc(5)->istate &= ~IRQS_WAITING;
	irq_to_desc(3)->istate &= ~IRQS_WAITING;
	// Two lines fired, so the result is the lowest number negated, whatever order they fired in.
	// This call also ends the probe; each probe_irq_on needs such a partner before the next one
	// starts.
	EXPECT_EQ(probe_irq_off(0), -3);
	for (unsigned int i = 1; i <= 6; i++)
		EXPECT_EQ(irq_to_desc(i)->istate & IRQS_AUTODETECT, 0u);

	/* One line fired: its number; none: 0. */
	probe_irq_on();
	irq_to_desc(5)->istate &= ~IRQS_WAITING;
	EXPECT_EQ(probe_irq_off(0), 5);
	irq_env::on_msleep = nullptr;
	probe_irq_on();
	EXPECT_EQ(probe_irq_off(0), 0);
	probe_irq_on();
	irq_to_desc(3)->istate &= ~IRQS_WAITING;
	EXPECT_EQ(probe_irq_mask(0xff), 1U << 3);
}

} // namespace
