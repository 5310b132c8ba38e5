/*
 * The interrupt half of the IDT: the system vectors counted down from 0xff,
 * the device-vector stubs below them, and the legacy interrupts' vectors.
 */
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/percpu.h>
#include <asm/x86_init.h>
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq.h>

extern "C" {
// Builds the interrupt gates at boot and keeps the line between device and system vectors.
// init_IRQ maps the legacy interrupts for CPU 0 and then calls the platform's set-up hook;
// native_init_IRQ claims the system vectors and fills the remaining gates. Both halves share
// used_vectors and first_system_vector, so all claims must come before the fill loops, which read
// them to decide what each free vector gets.
int first_system_vector = FIRST_SYSTEM_VECTOR;
}

namespace {


bool vector_is_used(unsigned int v)
{
	return used_vectors[v / BITS_PER_LONG] & (1UL << (v % BITS_PER_LONG));
}

void mark_vector_used(unsigned int v)
{
	// The constant must be a long: vector 32 is bit 32 of word 0, a shift too wide for an int.
	used_vectors[v / BITS_PER_LONG] |= 1UL << (v % BITS_PER_LONG);
}

/* The slave 8259 is wired to master input 2; the line itself never fires. */
constinit struct irqaction irq2 = {
	.handler = no_action,
	.flags = IRQ_REQ_NO_THREAD,
	.name = "cascade",
};

} // namespace

extern "C" {

void alloc_system_vector(int vector)
{
	// A vector claimed twice stops the kernel here, before a second handler can replace the first
	// one's gate.
	BUG_ON(vector_is_used((unsigned int)vector));
	mark_vector_used((unsigned int)vector);
	// The boundary only moves down: from 0xf8, claiming 0xf6 lowers it to 0xf6, and claiming 0xfa
	// afterwards leaves it there.
	if (first_system_vector > vector)
		first_system_vector = vector;
}

void alloc_intr_gate(unsigned int n, const void *addr)
{
	alloc_system_vector((int)n);
	set_intr_gate(n, addr);
}

void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;

	init_bsp_APIC();
	legacy_pic->init(0);
	// With no legacy interrupts the loop does nothing.
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		irq_set_chip_and_handler(i, chip, handle_level_irq);
}

void __init native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();

	/* System vectors get a gate once their handler exists; the others fall to spurious_interrupt below. */

	/* Not a system vector: it must not lower first_system_vector. */
	set_intr_gate(IRQ_MOVE_CLEANUP_VECTOR, (const void *)irq_move_cleanup_interrupt);
	// Without this mark the device loop below would overwrite the gate with an ordinary stub.
	mark_vector_used(IRQ_MOVE_CLEANUP_VECTOR);
	alloc_intr_gate(X86_PLATFORM_IPI_VECTOR, (const void *)x86_platform_ipi);
	// The tracing gate comes second, because _set_gate writes the plain handler into both tables
	// and would otherwise wipe out the twin.
	set_trace_intr_gate(X86_PLATFORM_IPI_VECTOR, (const void *)trace_x86_platform_ipi);
	// No tracing twin follows, so this handler serves in both tables.
	alloc_intr_gate(POSTED_INTR_VECTOR, (const void *)kvm_posted_intr_ipi);
	alloc_intr_gate(POSTED_INTR_WAKEUP_VECTOR, (const void *)kvm_posted_intr_wakeup_ipi);
	alloc_intr_gate(SPURIOUS_APIC_VECTOR, (const void *)spurious_interrupt);
	set_trace_intr_gate(SPURIOUS_APIC_VECTOR, (const void *)trace_spurious_interrupt);
	alloc_intr_gate(ERROR_APIC_VECTOR, (const void *)error_interrupt);
	set_trace_intr_gate(ERROR_APIC_VECTOR, (const void *)trace_error_interrupt);
	alloc_intr_gate(LOCAL_TIMER_VECTOR, (const void *)apic_timer_interrupt);
	set_trace_intr_gate(LOCAL_TIMER_VECTOR, (const void *)trace_apic_timer_interrupt);
	alloc_intr_gate(RESCHEDULE_VECTOR, (const void *)reschedule_interrupt);
	set_trace_intr_gate(RESCHEDULE_VECTOR, (const void *)trace_reschedule_interrupt);
	alloc_intr_gate(CALL_FUNCTION_VECTOR, (const void *)call_function_interrupt);
	set_trace_intr_gate(CALL_FUNCTION_VECTOR, (const void *)trace_call_function_interrupt);
	alloc_intr_gate(CALL_FUNCTION_SINGLE_VECTOR, (const void *)call_function_single_interrupt);
	set_trace_intr_gate(CALL_FUNCTION_SINGLE_VECTOR, (const void *)trace_call_function_single_interrupt);
	alloc_intr_gate(REBOOT_VECTOR, (const void *)reboot_interrupt);
	alloc_intr_gate(IRQ_WORK_VECTOR, (const void *)irq_work_interrupt);
	set_trace_intr_gate(IRQ_WORK_VECTOR, (const void *)trace_irq_work_interrupt);
	/* Machine-check thresholds and the AMD deferred errors, thermal events. */
	alloc_intr_gate(THRESHOLD_APIC_VECTOR, (const void *)threshold_interrupt);
	set_trace_intr_gate(THRESHOLD_APIC_VECTOR, (const void *)trace_threshold_interrupt);
	alloc_intr_gate(DEFERRED_ERROR_VECTOR, (const void *)deferred_error_interrupt);
	set_trace_intr_gate(DEFERRED_ERROR_VECTOR, (const void *)trace_deferred_error_interrupt);
	alloc_intr_gate(THERMAL_APIC_VECTOR, (const void *)thermal_interrupt);
	set_trace_intr_gate(THERMAL_APIC_VECTOR, (const void *)trace_thermal_interrupt);

	// Stubs are of equal size and in vector order: the vector three above FIRST_EXTERNAL_VECTOR
	// uses the code at three times IRQ_ENTRY_STUB_SIZE. do_IRQ learns from the stub which vector
	// fired.
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < (unsigned int)first_system_vector; v++) {
		if (!vector_is_used(v))
			set_intr_gate(v, irq_entries_start + IRQ_ENTRY_STUB_SIZE * (v - FIRST_EXTERNAL_VECTOR));
	}
	// Unclaimed vectors among the system ones have no descriptor to look up, so they go to the
	// spurious handler, with its twin in the tracing table.
	for (unsigned int v = (unsigned int)first_system_vector; v < NR_VECTORS; v++) {
		if (!vector_is_used(v)) {
			set_intr_gate(v, (const void *)spurious_interrupt);
			set_trace_intr_gate(v, (const void *)trace_spurious_interrupt);
		}
	}
	// Input 2 is taken by the cascade only where the 8259 pair is in use, without an ACPI I/O
	// APIC.
	if (!acpi_ioapic && nr_legacy_irqs())
		setup_irq(2, &irq2);
}

void __init init_IRQ(void)
{
	/* The boot CPU takes the legacy interrupts on their fixed vectors. */
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = irq_to_desc(i);
	// Called after the map is filled, so that a legacy interrupt arriving once the gates exist
	// finds its descriptor in do_IRQ.
	x86_init.irqs.intr_init();
}

}
