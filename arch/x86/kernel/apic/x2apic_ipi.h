/*
 * The cluster and physical x2APIC drivers differ only in how they walk a
 * CPU mask; the mask, all-but-self and all senders of their apic tables are
 * the same four calls around that walk, so they are built here from it.
 */
#pragma once
#include <varno/cpumask.h>
#include <asm/apicdef.h>

template <void (*send_IPI_mask)(const struct cpumask *mask, int vector, int apic_dest)>
struct x2apic_ipi_senders {
	static void mask(const struct cpumask *cpus, int vector)
	{
		send_IPI_mask(cpus, vector, APIC_DEST_ALLINC);
	}

	static void mask_allbutself(const struct cpumask *cpus, int vector)
	{
		send_IPI_mask(cpus, vector, APIC_DEST_ALLBUT);
	}

	static void allbutself(int vector)
	{
		send_IPI_mask(cpu_online_mask, vector, APIC_DEST_ALLBUT);
	}

	static void all(int vector)
	{
		send_IPI_mask(cpu_online_mask, vector, APIC_DEST_ALLINC);
	}
};
