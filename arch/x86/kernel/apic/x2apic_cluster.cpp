/*
 * Cluster x2APIC: the logical ID of a CPU is its cluster number (bits 31:16)
 * and one member bit (bits 15:0), so one IPI reaches any subset of the 16
 * CPUs of a cluster. Each CPU keeps the set of online CPUs sharing its
 * cluster to build those subsets.
 */
#include <varno/init.h>
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <varno/cpuhotplug.h>
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <asm/apic.h>
#include <asm/ipi.h>
#include <asm/x2apic.h>
#include "x2apic_ipi.h"

extern "C" {
DEFINE_APIC_PER_CPU(u32, x86_cpu_to_logical_apicid);
}
namespace {
DEFINE_APIC_PER_CPU(struct cpumask, cpus_in_cluster);
/* Scratch copy of the targets while this CPU sends an IPI. */
DEFINE_APIC_PER_CPU(struct cpumask, ipi_mask);
} // namespace

namespace {
struct AllCpus {
	struct cpumask mask;
	constexpr AllCpus() : mask()
	{
		for (unsigned long &w : mask.bits)
			w = ~0UL;
	}
};
constinit AllCpus all_cpus;
} // namespace

static inline u32 x2apic_cluster(unsigned int cpu)
{
	return apic_per_cpu(x86_cpu_to_logical_apicid, cpu) >> 16;
}

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = apic_per_cpu(x86_cpu_to_logical_apicid, cpu);

	x2apic_wrmsr_fence();
	__x2apic_send_IPI_dest(dest, vector, APIC_DEST_LOGICAL);
}

/* One IPI per cluster, carrying the member bits of all its targets. */
static void __x2apic_send_IPI_mask(const struct cpumask *mask, int vector, int apic_dest)
{
	unsigned long flags;
	unsigned int cpu, i, this_cpu;
	struct cpumask *targets;

	x2apic_wrmsr_fence();
	local_irq_save(flags);

	this_cpu = (unsigned int)smp_processor_id();
	targets = &apic_per_cpu(ipi_mask, this_cpu);
	cpumask_copy(targets, mask);

	for_each_cpu(cpu, targets) {
		struct cpumask *cluster = &apic_per_cpu(cpus_in_cluster, cpu);
		u32 dest = 0;

		for_each_cpu_and(i, targets, cluster) {
			if (apic_dest == APIC_DEST_ALLINC || i != this_cpu)
				dest |= apic_per_cpu(x86_cpu_to_logical_apicid, i);
		}
		if (!dest)
			continue;

		__x2apic_send_IPI_dest(dest, vector, (unsigned int)apic->dest_logical);
		/* The whole cluster is served: skip its other members. */
		cpumask_andnot(targets, targets, cluster);
	}

	local_irq_restore(flags);
}

using x2apic_ipi = x2apic_ipi_senders<__x2apic_send_IPI_mask>;

/* A logical destination can only combine CPUs of the first target's cluster. */
static int x2apic_cpu_mask_to_apicid_and(const struct cpumask *cpumask,
					 const struct cpumask *andmask, unsigned int *apicid)
{
	u32 dest = 0, cluster = 0;
	unsigned int i;

	for_each_cpu_and(i, cpumask, andmask) {
		if (!cpumask_test_cpu((int)i, cpu_online_mask))
			continue;
		dest = apic_per_cpu(x86_cpu_to_logical_apicid, i);
		cluster = x2apic_cluster(i);
		break;
	}
	if (!dest)
		return -EINVAL;

	for_each_cpu_and(i, cpumask, andmask) {
		if (!cpumask_test_cpu((int)i, cpu_online_mask))
			continue;
		if (cluster != x2apic_cluster(i))
			continue;
		dest |= apic_per_cpu(x86_cpu_to_logical_apicid, i);
	}

	*apicid = dest;
	return 0;
}

static void init_x2apic_ldr(void)
{
	unsigned int this_cpu = (unsigned int)smp_processor_id();
	unsigned int cpu;

	apic_per_cpu(x86_cpu_to_logical_apicid, this_cpu) = apic_read(APIC_LDR);

	cpumask_set_cpu(this_cpu, &apic_per_cpu(cpus_in_cluster, this_cpu));
	for_each_online_cpu(cpu) {
		if (x2apic_cluster(this_cpu) != x2apic_cluster(cpu))
			continue;
		cpumask_set_cpu(this_cpu, &apic_per_cpu(cpus_in_cluster, cpu));
		cpumask_set_cpu(cpu, &apic_per_cpu(cpus_in_cluster, this_cpu));
	}
}

/* Before a CPU comes up: it belongs to no cluster until it reads its LDR. */
static int x2apic_prepare_cpu(unsigned int cpu)
{
	cpumask_clear(&apic_per_cpu(cpus_in_cluster, cpu));
	cpumask_clear(&apic_per_cpu(ipi_mask, cpu));
	return 0;
}

static int x2apic_dead_cpu(unsigned int this_cpu)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if (x2apic_cluster(this_cpu) != x2apic_cluster(cpu))
			continue;
		cpumask_clear_cpu((int)this_cpu, &apic_per_cpu(cpus_in_cluster, cpu));
		cpumask_clear_cpu((int)cpu, &apic_per_cpu(cpus_in_cluster, this_cpu));
	}
	return 0;
}

static int x2apic_cluster_probe(void)
{
	if (!x2apic_mode)
		return 0;

	if (__cpuhp_setup_state(CPUHP_X2APIC_PREPARE, "X2APIC_PREPARE", true, x2apic_prepare_cpu,
				x2apic_dead_cpu, false) < 0) {
		pr_err("Failed to register X2APIC_PREPARE\n");
		return 0;
	}
	cpumask_set_cpu((unsigned int)smp_processor_id(),
			&apic_per_cpu(cpus_in_cluster, smp_processor_id()));
	return 1;
}

static int x2apic_cluster_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return x2apic_enabled();
}

static const struct cpumask *x2apic_cluster_target_cpus(void)
{
	return &all_cpus.mask;
}

/*
 * The default target (all CPUs) lets each CPU keep its own vectors; an
 * explicit mask shares the vector across the CPUs of the cluster it names,
 * since one logical IPI reaches all of them.
 */
static void cluster_vector_allocation_domain(int cpu, struct cpumask *retmask,
					     const struct cpumask *mask)
{
	if (mask == x2apic_cluster_target_cpus() || cpumask_full(mask)) {
		cpumask_clear(retmask);
		cpumask_set_cpu(cpu, retmask);
	} else {
		cpumask_and(retmask, mask, &apic_per_cpu(cpus_in_cluster, cpu));
	}
}

extern "C" {
struct apic apic_x2apic_cluster = {
	.name = "cluster x2apic",
	.probe = x2apic_cluster_probe,
	.acpi_madt_oem_check = x2apic_cluster_acpi_madt_oem_check,
	.apic_id_valid = x2apic_apic_id_valid,
	.apic_id_registered = x2apic_apic_id_registered,

	.irq_delivery_mode = 1, /* lowest priority */
	.irq_dest_mode = 1,	/* logical */

	.target_cpus = x2apic_cluster_target_cpus,
	.disable_esr = 0,
	.dest_logical = APIC_DEST_LOGICAL,
	.check_apicid_used = nullptr,

	.vector_allocation_domain = cluster_vector_allocation_domain,
	.init_apic_ldr = init_x2apic_ldr,

	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = x2apic_phys_pkg_id,

	.get_apic_id = x2apic_get_apic_id,
	.set_apic_id = x2apic_set_apic_id,

	.cpu_mask_to_apicid_and = x2apic_cpu_mask_to_apicid_and,

	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_ipi::mask,
	.send_IPI_mask_allbutself = x2apic_ipi::mask_allbutself,
	.send_IPI_allbutself = x2apic_ipi::allbutself,
	.send_IPI_all = x2apic_ipi::all,
	.send_IPI_self = x2apic_send_IPI_self,

	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = nullptr,

	.read = native_apic_msr_read,
	.write = native_apic_msr_write,
	.eoi_write = native_apic_msr_eoi_write,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.wait_icr_idle = x2apic_wait_icr_idle,
	.safe_wait_icr_idle = x2apic_safe_wait_icr_idle,
};
}
