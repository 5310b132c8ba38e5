/*
 * Interrupt vectors and the 8259 on the running kernel: the legacy vectors,
 * allocation through the vector domain, the controllers' masks as read back
 * from the hardware, and a timer tick through the 8259 to a requested handler.
 */
#include <varno/ktest.h>
#include <varno/bitops.h>
#include <varno/delay.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqflags.h>
#include <varno/numa.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/irqdomain.h>

// Checks the interrupt vector tables and the 8259 masks on live hardware state, through four
// independent cases. The first two compare per-CPU vector_irq slots with the descriptors and
// irq_cfg of the legacy lines and of freshly allocated interrupts. The last two read the mask
// registers back through pic_imr, and the final case also drives a real timer interrupt into
// pit_tick, which counts in pit_ticks.
static void legacy_vectors(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, nr_legacy_irqs(), 16);
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++) {
		KTEST_EXPECT(t, per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] == irq_to_desc(i));
		struct irq_cfg *cfg = irq_cfg(i);
		KTEST_ASSERT(t, cfg);
		KTEST_EXPECT_EQ(t, cfg->vector, ISA_IRQ_VECTOR(i));
	}
}

static void domain_allocation(struct ktest *t)
{
	enum { LINES = 3 };
	struct irq_alloc_info info;
	struct cpumask me;
	unsigned int cpu = (unsigned int)smp_processor_id();

	// Limiting the request to this CPU tells the checks below whose vector_irq table must hold the
	// new entries.
	cpumask_clear(&me);
	cpumask_set_cpu(cpu, &me);
	init_irq_alloc_info(&info, &me);
	KTEST_ASSERT(t, x86_vector_domain);
	int irq = irq_domain_alloc_irqs(x86_vector_domain, LINES, NUMA_NO_NODE, &info);
	// A negative error code fails this test too.
	KTEST_ASSERT(t, irq >= NR_IRQS_LEGACY);

	u8 vectors[LINES];
	for (int i = 0; i < LINES; i++) {
		struct irq_cfg *cfg = irq_cfg((unsigned int)(irq + i));
		KTEST_ASSERT(t, cfg);
		// Kept in a local array because the slots are checked again after the interrupts are
		// freed.
		vectors[i] = cfg->vector;
		KTEST_EXPECT(t, vectors[i] > IRQ_MOVE_CLEANUP_VECTOR);
		KTEST_EXPECT(t, vectors[i] < first_system_vector);
		KTEST_EXPECT(t, !test_bit(vectors[i], used_vectors));
		KTEST_EXPECT(t, per_cpu(vector_irq, cpu)[vectors[i]] == irq_to_desc((unsigned int)(irq + i)));
		for (int j = 0; j < i; j++)
			KTEST_EXPECT(t, vectors[j] != vectors[i]);
	}

	irq_domain_free_irqs((unsigned int)irq, LINES);
	for (int i = 0; i < LINES; i++)
		KTEST_EXPECT(t, per_cpu(vector_irq, cpu)[vectors[i]] == nullptr);
}

static unsigned int pic_imr(void)
{
	// The slave's mask fills bits 8-15, so bit n stands for line n, as in cached_irq_mask.
	return (unsigned int)inb(PIC_SLAVE_IMR) << 8 | inb(PIC_MASTER_IMR);
}

static void pic_masks_unused_lines(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, pic_imr(), cached_irq_mask);
	for (unsigned int i = 0; i < 16; i++) {
		if (!irq_has_action(i))
			KTEST_EXPECT(t, cached_irq_mask & (1u << i));
	}
}

static int pit_ticks;

static irqreturn_t pit_tick(int irq, void *dev)
{
	(*static_cast<int *>(dev))++;
	return IRQ_HANDLED;
}

/* Channel 0, rate generator, the given divisor of 1.193182 MHz. */
static void pit_program(u8 mode, u16 divisor)
{
	outb(mode, 0x43);
	outb((u8)(divisor & 0xff), 0x40);
	outb((u8)(divisor >> 8), 0x40);
}

static void pit_through_8259(struct ktest *t)
{
	u32 lvt0 = apic_read(APIC_LVT0);

	// Passes only when LINT0 is unmasked and its delivery mode is ExtINT; all the skips come
	// before the timer is reprogrammed.
	if ((lvt0 & (APIC_LVT_MASKED | 0x700u)) != APIC_DM_EXTINT)
		KTEST_SKIP(t, "the 8259 is not wired to this CPU (LINT0 is not ExtINT)");
	if (irq_get_chip(0) != &i8259A_chip || irq_has_action(0))
		KTEST_SKIP(t, "interrupt 0 is not a free 8259 line");
	if (irqs_disabled())
		KTEST_SKIP(t, "interrupts are off");

	pit_ticks = 0;
	pit_program(0x34, 1193);	/* 1 kHz */
	// &pit_ticks is both the counter the handler increments and the cookie that free_irq must be
	// given again.
	KTEST_ASSERT(t, request_irq(0, pit_tick, IRQ_REQ_NO_THREAD, "ktest-pit", &pit_ticks) == 0);
	KTEST_EXPECT(t, !(pic_imr() & 1));
	// Five ticks at 1 kHz need about 5 ms; the bound of 200 rounds ends the wait if none arrive.
	for (int ms = 0; ms < 200 && READ_ONCE(pit_ticks) < 5; ms++)
		mdelay(1);
	free_irq(0, &pit_ticks);
	// A divisor of 0 counts as 65536: 1193182 / 65536 is about 18.2.
	pit_program(0x36, 0);	/* back to the firmware's 18.2 Hz square wave */

	KTEST_EXPECT(t, READ_ONCE(pit_ticks) >= 5);
	KTEST_EXPECT(t, pic_imr() & 1);
	KTEST_EXPECT(t, kstat_irqs(0) >= 5);
}

KTEST_SUITE(vector, KTEST_CASE(legacy_vectors), KTEST_CASE(domain_allocation),
	    KTEST_CASE(pic_masks_unused_lines), KTEST_CASE(pit_through_8259));
