/*
 * IPI primitives: the xAPIC ones write the memory-mapped ICR directly (only
 * the flat and physical flat drivers use them); the x2APIC one is a single
 * 64-bit MSR write.
 */
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <asm/apic.h>
#include <asm/ipi.h>
#include <asm/x2apic.h>
#include <asm/smp.h>

static inline void __xapic_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

/* One write of the ICR low word: the destination field is not used. */
extern "C" void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest)
{
	__xapic_wait_icr_idle();
	native_apic_mem_write(APIC_ICR, __prepare_ICR(shortcut, vector, dest));
}

/*
 * Destination first, then the command word, whose write sends the IPI. An
 * NMI may be sent from a CPU that is wedged: it only waits a bounded time.
 */
extern "C" void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest)
{
	if (vector == NMI_VECTOR)
		safe_apic_wait_icr_idle();
	else
		__xapic_wait_icr_idle();

	native_apic_mem_write(APIC_ICR2, __prepare_ICR2(mask));
	native_apic_mem_write(APIC_ICR, __prepare_ICR(0, vector, dest));
}

/*
 * A physical IPI to one CPU, called with interrupts off. The xAPIC
 * destination is 8 bits and 0xFF in it is the broadcast: a CPU with no APIC
 * ID (BAD_APICID: possible but absent, or removed) or one the field cannot
 * name would otherwise turn into an IPI to every processor.
 */
static void send_IPI_phys_cpu(unsigned int cpu, int vector)
{
	unsigned int apicid = apic_per_cpu(x86_cpu_to_apicid, cpu);

	if (apicid >= 0xFF)
		return;
	__default_send_IPI_dest_field(apicid, vector, APIC_DEST_PHYSICAL);
}

extern "C" void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;

	local_irq_save(flags);
	send_IPI_phys_cpu((unsigned int)cpu, vector);
	local_irq_restore(flags);
}

extern "C" void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	unsigned long flags;
	unsigned int cpu;

	local_irq_save(flags);
	for_each_cpu(cpu, mask)
		send_IPI_phys_cpu(cpu, vector);
	local_irq_restore(flags);
}

extern "C" void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	unsigned int this_cpu = (unsigned int)smp_processor_id();
	unsigned long flags;
	unsigned int cpu;

	local_irq_save(flags);
	for_each_cpu(cpu, mask) {
		if (cpu == this_cpu)
			continue;
		send_IPI_phys_cpu(cpu, vector);
	}
	local_irq_restore(flags);
}

extern "C" void default_send_IPI_single(int cpu, int vector)
{
	struct cpumask one;

	cpumask_clear(&one);
	cpumask_set_cpu(cpu, &one);
	apic->send_IPI_mask(&one, vector);
}

extern "C" void apic_send_IPI_self(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_SELF, vector, APIC_DEST_PHYSICAL);
}

extern "C" void default_inquire_remote_apic(int apicid)
{
	__inquire_remote_apic(apicid);
}

extern "C" void __x2apic_send_IPI_dest(unsigned int apicid, int vector, unsigned int dest)
{
	native_x2apic_icr_write(__prepare_ICR(0, vector, dest), apicid);
}
