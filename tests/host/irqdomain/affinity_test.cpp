#include <gtest/gtest.h>

#include <vector>

#include "irqdomain_env.h"
#include "common/printk_host.h"

namespace {

std::vector<unsigned long> chip_masks;
int chip_result;

int record_affinity(struct irq_data *d, const struct cpumask *dest, bool force)
{
	chip_masks.push_back(dest->bits[0]);
	return chip_result;
}

unsigned long mask_bits(const struct cpumask *m) { return m->bits[0]; }

struct cpumask make_mask(unsigned long bits)
{
	struct cpumask m = {};
	m.bits[0] = bits;
	return m;
}

class Affinity : public ::testing::Test {
protected:
	struct irq_chip chip = {};
	struct irq_desc *desc;

	void SetUp() override
	{
		irq_env::reset();
		chip_masks.clear();
		chip_result = IRQ_SET_MASK_OK;
		chip.irq_set_affinity = record_affinity;
		irq_env::make_desc(11);
		desc = irq_to_desc(11);
		desc->irq_data.chip = &chip;
		desc->irq_common_data.node = (unsigned int)NUMA_NO_NODE;
		desc->irq_common_data.affinity[0] = make_mask(0xffff);
	}
	unsigned int state() { return desc->irq_common_data.state_use_accessors; }
};

TEST_F(Affinity, ProcessContextChipMovesAtOnce)
{
	desc->irq_common_data.state_use_accessors |= IRQD_MOVE_PCNTXT;
	struct cpumask m = make_mask(0x30);
	EXPECT_EQ(irq_set_affinity(11, &m), 0);
	EXPECT_EQ(chip_masks, std::vector<unsigned long>{ 0x30 });
	EXPECT_EQ(mask_bits(desc->irq_common_data.affinity), 0x30UL);
	EXPECT_TRUE(state() & IRQD_AFFINITY_SET);

	/* A chip error is returned and the old affinity stays. */
	chip_result = -ENOSPC;
	struct cpumask other = make_mask(0x3);
	EXPECT_EQ(irq_set_affinity(11, &other), -ENOSPC);
	EXPECT_EQ(mask_bits(desc->irq_common_data.affinity), 0x30UL);

	/* NOCOPY: the chip copied it itself. */
	chip_result = IRQ_SET_MASK_OK_NOCOPY;
	EXPECT_EQ(irq_set_affinity(11, &other), 0);
	EXPECT_EQ(mask_bits(desc->irq_common_data.affinity), 0x30UL);
	EXPECT_EQ(irq_set_affinity(99, &other), -EINVAL);
}

TEST_F(Affinity, InterruptContextChipMovesAtNextInterrupt)
{
	struct cpumask m = make_mask(0xc);
	EXPECT_EQ(irq_set_affinity(11, &m), 0);
	EXPECT_TRUE(chip_masks.empty());
	EXPECT_TRUE(state() & IRQD_SETAFFINITY_PENDING);
	EXPECT_EQ(mask_bits(desc->pending_mask), 0xcUL);

	irq_move_irq(&desc->irq_data);
	EXPECT_EQ(chip_masks, std::vector<unsigned long>{ 0xc });
	EXPECT_FALSE(state() & IRQD_SETAFFINITY_PENDING);
	EXPECT_EQ(mask_bits(desc->pending_mask), 0UL);
	EXPECT_EQ(mask_bits(desc->irq_common_data.affinity), 0xcUL);

	/* A pending mask without online CPUs is discarded. */
	__cpu_online_mask.bits[0] = 0xff;
	struct cpumask offline = make_mask(0xf000);
	EXPECT_EQ(irq_set_affinity(11, &offline), 0);
	irq_move_masked_irq(&desc->irq_data);
	EXPECT_EQ(chip_masks.size(), 1u);
	EXPECT_EQ(mask_bits(desc->pending_mask), 0UL);
	EXPECT_EQ(mask_bits(desc->irq_common_data.affinity), 0xcUL);
}

TEST_F(Affinity, NoChipSupportOrPerCpuLineCannotMove)
{
	EXPECT_TRUE(irq_can_set_affinity(11));
	desc->irq_common_data.state_use_accessors |= IRQD_AFFINITY_MANAGED;
	EXPECT_FALSE(irq_can_set_affinity_usr(11));
	desc->irq_common_data.state_use_accessors |= IRQD_PER_CPU;
	EXPECT_FALSE(irq_can_set_affinity(11));
	chip.irq_set_affinity = nullptr;
	struct cpumask m = make_mask(1);
	EXPECT_EQ(irq_set_affinity(11, &m), -EINVAL);
}

TEST_F(Affinity, InitialChoiceRespectsNodeAndExplicitSetting)
{
	struct cpumask scratch;
	desc->irq_common_data.node = 1;
	EXPECT_EQ(setup_affinity(desc, &scratch), 0);
	EXPECT_EQ(chip_masks.back(), 0xf0UL) << "default affinity narrowed to node 1";

	/* Explicitly set, still online: kept (and node 1 has none of it: not narrowed). */
	desc->irq_common_data.state_use_accessors |= IRQD_AFFINITY_SET;
	desc->irq_common_data.affinity[0] = make_mask(0x3000);
	setup_affinity(desc, &scratch);
	EXPECT_EQ(chip_masks.back(), 0x3000UL);

	/* None of it online any more: back to the default, the mark dropped. */
	__cpu_online_mask.bits[0] = 0xfff;
	setup_affinity(desc, &scratch);
	EXPECT_EQ(chip_masks.back(), 0xf0UL);
	EXPECT_FALSE(state() & IRQD_AFFINITY_SET);
}

int notified;
unsigned long notified_mask;
int released;

void on_notify(struct irq_affinity_notify *n, const cpumask_t *mask)
{
	notified++;
	notified_mask = mask->bits[0];
}

void on_release(struct kref *ref) { released++; }

/* Runs the simple-work events queued so far, as the thread does: pending bit cleared first. */
void run_swork()
{
	std::vector<struct swork_event *> events;
	events.swap(irq_env::queued_swork);
	for (struct swork_event *sev : events) {
		clear_bit(SWORK_EVENT_PENDING, &sev->flags);
		sev->func(sev);
	}
}

/*
 * The change is made under the descriptor's raw lock with interrupts off, so
 * the notification goes to the simple-work thread (a work queue's locks sleep).
 */
TEST_F(Affinity, NotifierHearsOfChangesLaterAndIsReleased)
{
	struct irq_affinity_notify n = {};
	n.notify = on_notify;
	n.release = on_release;
	notified = released = 0;
	EXPECT_EQ(irq_set_affinity_notifier(11, &n), 0);
	EXPECT_EQ(n.irq, 11u);
	EXPECT_GE(irq_env::swork_refs, 1) << "the simple-work thread is kept for the notifications";

	struct cpumask m = make_mask(0x5);
	irq_set_affinity(11, &m);
	ASSERT_EQ(irq_env::queued_swork.size(), 1u);
	EXPECT_EQ(irq_env::queued_swork[0], &n.swork);
	EXPECT_EQ(notified, 0) << "not under the descriptor lock";
	run_swork();
	EXPECT_EQ(notified, 1);
	EXPECT_EQ(notified_mask, 0x5UL) << "the pending mask while a move is pending";
	EXPECT_EQ(released, 0);

	EXPECT_EQ(irq_set_affinity_notifier(11, nullptr), 0);
	EXPECT_EQ(released, 1);
	EXPECT_EQ(irq_set_affinity_notifier(99, &n), -EINVAL);
}

/* Two changes before the notification runs: one notification, and no reference left over. */
TEST_F(Affinity, ChangesWhileQueuedShareOneNotification)
{
	struct irq_affinity_notify n = {};
	n.notify = on_notify;
	n.release = on_release;
	notified = released = 0;
	ASSERT_EQ(irq_set_affinity_notifier(11, &n), 0);

	struct cpumask first = make_mask(0x5), second = make_mask(0x30);
	irq_set_affinity(11, &first);
	irq_set_affinity(11, &second);
	ASSERT_EQ(irq_env::queued_swork.size(), 1u);
	run_swork();
	EXPECT_EQ(notified, 1);
	EXPECT_EQ(notified_mask, 0x30UL) << "the notification reads the latest mask";

	EXPECT_EQ(irq_set_affinity_notifier(11, nullptr), 0);
	EXPECT_EQ(released, 1) << "every queued reference was dropped";
}

TEST_F(Affinity, HintIsStoredAndApplied)
{
	desc->irq_common_data.state_use_accessors |= IRQD_MOVE_PCNTXT;
	struct cpumask hint = make_mask(0x100);
	EXPECT_EQ(irq_set_affinity_hint(11, &hint), 0);
	EXPECT_EQ(desc->affinity_hint, &hint);
	EXPECT_EQ(mask_bits(desc->irq_common_data.affinity), 0x100UL);
	EXPECT_EQ(irq_set_affinity_hint(11, nullptr), 0);
	EXPECT_EQ(desc->affinity_hint, nullptr);
	EXPECT_EQ(irq_set_affinity_hint(50, &hint), -EINVAL);
}

TEST(AffinitySpread, VectorsOverNodes)
{
	irq_env::reset();
	struct Case {
		int nvec;
		std::vector<unsigned long> want;
	} cases[] = {
		/* 4 nodes of 4: vecs_per_node 1, extra 2; from node 2 on two vectors each. */
		{ 6, { 0xf, 0xf0, 0x300, 0xc00, 0x3000, 0xc000 } },
		{ 3, { 0xf, 0xf0, 0xf00 } },
		{ 8, { 0x3, 0xc, 0x30, 0xc0, 0x300, 0xc00, 0x3000, 0xc000 } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.nvec);
		struct cpumask *masks = irq_create_affinity_masks(nullptr, c.nvec);
		ASSERT_NE(masks, nullptr);
		for (int i = 0; i < c.nvec; i++)
			EXPECT_EQ(masks[i].bits[0], c.want[(size_t)i]) << "vector " << i;
		kfree(masks);
	}
	/*
	 * One CPU of node 0 and four of node 1 for five vectors: node 0 gets
	 * two vectors and has one CPU, so both share it instead of one vector
	 * being left with no CPU at all.
	 */
	struct cpumask uneven = make_mask(0xf1);
	struct cpumask *masks = irq_create_affinity_masks(&uneven, 5);
	ASSERT_NE(masks, nullptr);
	const unsigned long want[] = { 0x1, 0x1, 0x10, 0x20, 0x40 };
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(masks[i].bits[0], want[i]) << "uneven, vector " << i;
	kfree(masks);

	EXPECT_EQ(irq_calc_affinity_vectors(nullptr, 64), 16);
	struct cpumask three = make_mask(0x7);
	EXPECT_EQ(irq_calc_affinity_vectors(&three, 64), 3);
	EXPECT_EQ(irq_calc_affinity_vectors(nullptr, 5), 5);
}

} // namespace
