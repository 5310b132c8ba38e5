/*
 * Interrupt round trips: a self-IPI on the irq_work vector, and an irq_work
 * item queued with interrupts on and run from that interrupt.
 */
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/processor.h>

namespace {

constexpr int ROUNDS = 20000;

bool apic_delivers(void)
{
	return arch_irq_work_has_interrupt() && (apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED);
}

void bench_self_ipi(const struct kbench *b)
{
	if (!apic_delivers())
		return;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++) {
		unsigned int before = this_cpu_read(irq_stat.apic_irq_work_irqs);
		apic->send_IPI_self(IRQ_WORK_VECTOR);
		while (this_cpu_read(irq_stat.apic_irq_work_irqs) == before)
			cpu_relax();
	}
	kbench_report(b, "ns", (kbench_clock_ns() - start) / ROUNDS);
}

constinit volatile unsigned long work_done = 0;

void bump(struct irq_work *)
{
	work_done = work_done + 1;
}

void bench_irq_work(const struct kbench *b)
{
	if (!apic_delivers())
		return;
	struct irq_work w;
	init_irq_work(&w, bump);
	w.flags = IRQ_WORK_HARD;
	work_done = 0;
	u64 start = kbench_clock_ns();
	for (unsigned long i = 1; i <= ROUNDS; i++) {
		irq_work_queue(&w);
		while (work_done != i)
			cpu_relax();
	}
	u64 ns = (kbench_clock_ns() - start) / ROUNDS;
	irq_work_sync(&w);
	kbench_report(b, "ns", ns);
}

} // namespace

KBENCH(self_ipi_round_trip, bench_self_ipi);
KBENCH(irq_work_round_trip, bench_irq_work);
