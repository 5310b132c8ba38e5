/*
 * Checksums, pseudo-random numbers, interrupt polling and proportions as
 * the kernel build runs them: per-CPU state through the segment base,
 * start-up through the initcalls, softirqs run by the task that raised
 * them inside a bottom-half-disabled section.
 */
#include <varno/ktest.h>
#include <varno/crc32.h>
#include <varno/crc-t10dif.h>
#include <varno/flex_proportions.h>
#include <varno/interrupt.h>
#include <varno/irq_poll.h>
#include <varno/kernel.h>
#include <varno/prandom.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <varno/irqflags.h>

extern "C" {
DECLARE_PER_CPU(struct list_head, blk_cpu_iopoll);
}

static const char check_input[] = "123456789";

/* The published check values; the T10 CRC went through its start-up fallback. */
static void check_values(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 (*fn)(u32, const void *, size_t);
		u32 check;
	} cases[] = {
		{ "crc32_le", crc32_le, 0xcbf43926 },
		{ "crc32c_le", __crc32c_le, 0xe3069283 },
		{ "crc32_be", crc32_be, 0xfc891918 },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, c.fn(~0U, check_input, 9) ^ ~0U, c.check);
		/* Every misalignment gives the same result. */
		char buf[16];
		for (int off = 1; off < 4; off++) {
			memcpy(buf + off, check_input, 9);
			KTEST_EXPECT_EQ(t, c.fn(~0U, buf + off, 9) ^ ~0U, c.check);
		}
	}
	KTEST_EXPECT_EQ(t, crc_t10dif((const unsigned char *)check_input, 9), 0xd0db);
	KTEST_EXPECT_EQ(t, crc32_le_shift(crc32_le(~0U, check_input, 4), 5) ^ crc32_le(0, check_input + 4, 5),
			crc32_le(~0U, check_input, 9));
}

KTEST_SUITE(sums_checksum, KTEST_CASE(check_values));

/* Seeded at start-up: no component of this processor's state is stuck. */
static void per_cpu_state_seeded(struct ktest *t)
{
	struct rnd_state *s = this_cpu_ptr(&net_rand_state);
	KTEST_EXPECT(t, s == per_cpu_ptr(&net_rand_state, smp_processor_id()));
	KTEST_EXPECT(t, (s->s1 & 0xfffffffeU) != 0);
	KTEST_EXPECT(t, (s->s2 & 0xfffffff8U) != 0);
	KTEST_EXPECT(t, (s->s3 & 0xfffffff0U) != 0);
	KTEST_EXPECT(t, (s->s4 & 0xffffff80U) != 0);
}

/* The shared generator advances this processor's state, word by word. */
static void shared_generator_uses_this_cpu(struct ktest *t)
{
	struct rnd_state copy = *this_cpu_ptr(&net_rand_state);
	u32 want[3];
	for (auto &w : want)
		w = prandom_u32_state(&copy);

	KTEST_EXPECT_EQ(t, prandom_u32(), want[0]);
	u8 bytes[7];
	prandom_bytes(bytes, sizeof(bytes));
	u32 first;
	memcpy(&first, bytes, 4);
	KTEST_EXPECT_EQ(t, first, want[1]);
	KTEST_EXPECT_EQ(t, bytes[4], want[2] & 0xff);
	KTEST_EXPECT_EQ(t, bytes[6], (want[2] >> 16) & 0xff);
	KTEST_EXPECT(t, !memcmp(&copy, this_cpu_ptr(&net_rand_state), sizeof(copy)));

	for (int i = 0; i < 1000; i++)
		KTEST_ASSERT(t, prandom_u32_max(40) < 40);
}

KTEST_SUITE(prandom, KTEST_CASE(per_cpu_state_seeded), KTEST_CASE(shared_generator_uses_this_cpu));

/* Records which instance each poll served; full weight three times, then done. */
static struct irq_poll *poll_order[16];
static int nr_polls;

static int poll_three_times(struct irq_poll *iop, int budget)
{
	int mine = 0;
	for (int i = 0; i < nr_polls; i++)
		mine += poll_order[i] == iop;
	if (nr_polls < 16)
		poll_order[nr_polls++] = iop;
	if (mine < 3)
		return budget;
	irq_poll_complete(iop);
	return 0;
}

/* Scheduled with interrupts off, run by the softirq when the section ends. */
static void softirq_round_robin(struct ktest *t)
{
	struct irq_poll a, b;
	nr_polls = 0;
	irq_poll_init(&a, 64, poll_three_times);
	irq_poll_init(&b, 64, poll_three_times);

	unsigned long flags;
	local_bh_disable();
	local_irq_save(flags);
	irq_poll_sched(&a);
	irq_poll_sched(&b);
	local_irq_restore(flags);
	local_bh_enable();

	/* 256 completions per run: A B A B, re-raised, then B's and A's last rounds. */
	KTEST_ASSERT(t, nr_polls == 8);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT(t, poll_order[i] == (i % 2 ? &b : &a));
	KTEST_EXPECT(t, list_empty(this_cpu_ptr(&blk_cpu_iopoll)));
	KTEST_EXPECT_EQ(t, a.state, 0);
	KTEST_EXPECT_EQ(t, b.state, 0);
}

static void disable_and_enable(struct ktest *t)
{
	struct irq_poll a;
	nr_polls = 0;
	irq_poll_init(&a, 8, poll_three_times);
	irq_poll_disable(&a);
	local_bh_disable();
	irq_poll_sched(&a);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, nr_polls, 0);
	KTEST_EXPECT(t, test_bit(IRQ_POLL_F_SCHED, &a.state));
	irq_poll_enable(&a);
	KTEST_EXPECT_EQ(t, a.state, 0);
}

KTEST_SUITE(irq_poll, KTEST_CASE(softirq_round_robin), KTEST_CASE(disable_and_enable));

/* Per-CPU counted proportions, aged by one period. */
static void percpu_share_and_aging(struct ktest *t)
{
	struct fprop_global p;
	struct fprop_local_percpu a, b;
	KTEST_ASSERT(t, fprop_global_init(&p, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, fprop_local_init_percpu(&a, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, fprop_local_init_percpu(&b, GFP_KERNEL) == 0);
	KTEST_EXPECT(t, !fprop_new_period(&p, 1));

	for (int i = 0; i < 3000; i++)
		__fprop_inc_percpu(&p, &a);
	for (int i = 0; i < 1000; i++)
		__fprop_inc_percpu(&p, &b);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 4001);

	KTEST_EXPECT(t, fprop_new_period(&p, 2));
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 1000);
	unsigned long num, den;
	fprop_fraction_percpu(&p, &a, &num, &den);
	/* 3000 >> 2, give or take what sat in the per-CPU slots when it aged. */
	s64 aged = percpu_counter_sum(&a.events);
	KTEST_EXPECT(t, aged >= 740 && aged <= 760);
	KTEST_EXPECT(t, num <= den && den > 0);

	/* At most a quarter: b holds 250 of 1000 and may not go beyond. */
	for (int i = 0; i < 1000; i++)
		__fprop_inc_percpu_max(&p, &b, 256);
	s64 got = percpu_counter_sum(&b.events);
	KTEST_EXPECT(t, got >= 250 && got < 600);

	fprop_local_destroy_percpu(&a);
	fprop_local_destroy_percpu(&b);
	fprop_global_destroy(&p);
}

KTEST_SUITE(fprop, KTEST_CASE(percpu_share_and_aging));
