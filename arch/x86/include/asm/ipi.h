/*
 * Inter-processor interrupts through the interrupt command register: the
 * command-word encoding and the primitives the APIC drivers build their
 * send_IPI_* operations from.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <asm/apicdef.h>
#include <asm/irq_vectors.h>

/*
 * The ICR low word: shortcut and destination mode as given; an NMI carries
 * the NMI delivery mode and no vector, anything else is a fixed interrupt.
 */
static inline u32 __prepare_ICR(unsigned int shortcut, int vector, unsigned int dest)
{
	u32 icr = shortcut | dest;

	if (vector == NMI_VECTOR)
		icr |= APIC_DM_NMI;
	else
		icr |= APIC_DM_FIXED | (u32)(vector & APIC_VECTOR_MASK);
	return icr;
}

/* The xAPIC ICR high word: destination in bits 31:24. */
static inline u32 __prepare_ICR2(unsigned int mask)
{
	return SET_APIC_DEST_FIELD(mask);
}

#ifdef __cplusplus
extern "C" {
#endif
/* xAPIC primitives: they use the memory-mapped ICR directly. */
void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest);
void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest);

void default_send_IPI_single(int cpu, int vector);
void default_send_IPI_single_phys(int cpu, int vector);
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void apic_send_IPI_self(int vector);
void default_inquire_remote_apic(int apicid);

/* x2APIC: one 64-bit ICR write with a 32-bit destination. */
void __x2apic_send_IPI_dest(unsigned int apicid, int vector, unsigned int dest);
#ifdef __cplusplus
}
#endif
