/*
 * The xAPIC drivers. Flat: logical destination mode where bit n of the
 * 8-bit logical ID is CPU n, so one IPI reaches any set of up to 8 CPUs.
 * Physical flat: physical destinations, one IPI per CPU, for any number of
 * CPUs (and for boards whose firmware asks for physical mode).
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <asm/apic.h>
#include <asm/ipi.h>

// Builds two tables of APIC operations, apic_flat and apic_physflat, which share their ID helpers,
// target mask and register accessors but differ in how a set of CPUs becomes a destination. Flat
// sends use word 0 of a cpumask directly as the logical destination; physical sends pass the whole
// mask to the default phys routines. The flat probe and OEM check accept unconditionally, while
// the physical ones accept only under certain conditions, so a caller that takes the first
// acceptance has to ask the physical driver first.
static int flat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return 1;
}

static int flat_probe(void)
{
	return 1;
}

static int xapic_id_valid(int apicid)
{
	// 0xFF is the xAPIC broadcast destination, so 254 is the highest ID a single processor can
	// have.
	return apicid < 255;
}

static int flat_apic_id_registered(void)
{
	// Reads the calling CPU's own ID register, so the answer is about that CPU only.
	// generic_processor_info sets the bit tested here.
	return physid_isset(GET_APIC_DEST_FIELD(apic_read(APIC_ID)), phys_cpu_present_map);
}

static const struct cpumask *online_target_cpus(void)
{
	return cpu_online_mask;
}

/* Any of CPUs 0-7 can take the vector: lowest-priority delivery picks one. */
static void flat_vector_allocation_domain(int cpu, struct cpumask *retmask,
					  const struct cpumask *mask)
{
	cpumask_clear(retmask);
	// The domain is the same whichever CPU is asked about, and may include offline CPUs;
	// flat_cpu_mask_to_apicid_and filters those out when the destination is built.
	cpumask_bits(retmask)[0] = APIC_ALL_CPUS;
}

static int flat_phys_pkg_id(int initial_apic_id, int index_msb)
{
	// IDs that differ only in their low index_msb bits share a package: with index_msb 4, 0x13 and
	// 0x1a both give 1.
	return initial_apic_id >> index_msb;
}

static unsigned int flat_get_apic_id(unsigned long x)
{
	// The xAPIC ID is in bits 24-31 of the register: 0x05000000 gives 5. set_apic_id is the
	// inverse.
	return (unsigned int)(x >> 24);
}

static unsigned long set_apic_id(unsigned int id)
{
	return (unsigned long)id << 24;
}

// The result is a logical destination bitmap, not one processor's APIC ID. With masks 0x0f and
// 0x3c and CPUs 0-2 online (0x07), the AND leaves 0x04, which names CPU 2.
extern "C" int flat_cpu_mask_to_apicid_and(const struct cpumask *cpumask,
					   const struct cpumask *andmask, unsigned int *apicid)
{
	unsigned long cpu_mask = cpumask_bits(cpumask)[0] & cpumask_bits(andmask)[0] &
				 cpumask_bits(cpu_online_mask)[0] & APIC_ALL_CPUS;

	// With no online CPU in common, *apicid is left unwritten.
	if (!cpu_mask)
		return -EINVAL;
	*apicid = (unsigned int)cpu_mask;
	return 0;
}

static void _flat_send_IPI_mask(unsigned long mask, int vector)
{
	unsigned long flags;

	// The destination and the command go to separate registers, so an interrupt handler sending
	// its own IPI in between would redirect this one.
	local_irq_save(flags);
	__default_send_IPI_dest_field((unsigned int)mask, vector, (unsigned int)apic->dest_logical);
	local_irq_restore(flags);
}

static void flat_send_IPI_mask(const struct cpumask *cpumask, int vector)
{
	// Bit n means CPU n in both the cpumask word and the logical destination, so no translation is
	// needed.
	_flat_send_IPI_mask(cpumask_bits(cpumask)[0], vector);
}

static void flat_send_IPI_mask_allbutself(const struct cpumask *cpumask, int vector)
{
	unsigned long mask = cpumask_bits(cpumask)[0];
	int cpu = smp_processor_id();

	// Shifting by the word width or more is undefined, and such a CPU has no bit in word 0 anyway.
	// From CPU 2, mask 0x0f becomes 0x0b.
	if (cpu < BITS_PER_LONG)
		mask &= ~(1UL << cpu);
	_flat_send_IPI_mask(mask, vector);
}

static void flat_send_IPI_allbutself(int vector)
{
	int cpu = smp_processor_id();

	/* Alone online: there is nobody to send to. */
	if (cpumask_any_but(cpu_online_mask, (unsigned int)cpu) >= (int)nr_cpu_ids)
		return;

	// Naming the online CPUs keeps offline ones out of the destination, which an all-but-self
	// shortcut would not do.
	unsigned long mask = cpumask_bits(cpu_online_mask)[0];
	if (cpu < BITS_PER_LONG)
		mask &= ~(1UL << cpu);
	_flat_send_IPI_mask(mask, vector);
}

// The shortcut makes the hardware ignore the destination field, so cpu_online_mask limits only the
// NMI case.
static void flat_send_IPI_all(int vector)
{
	/* An NMI to all including self through the shortcut is not reliable: name the CPUs. */
	if (vector == NMI_VECTOR)
		flat_send_IPI_mask(cpu_online_mask, vector);
	else
		__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector, (unsigned int)apic->dest_logical);
}

extern "C" {
// The logical settings here depend on each other: default_init_apic_ldr gives CPU n bit n, and
// both the mask conversion and the IPI senders rely on that layout. Changing one means changing
// all.
struct apic apic_flat = {
	.name = "flat",
	.probe = flat_probe,
	.acpi_madt_oem_check = flat_acpi_madt_oem_check,
	.apic_id_valid = xapic_id_valid,
	.apic_id_registered = flat_apic_id_registered,

	.irq_delivery_mode = 1, /* lowest priority */
	.irq_dest_mode = 1,	/* logical */

	.target_cpus = online_target_cpus,
	.disable_esr = 0,
	.dest_logical = APIC_DEST_LOGICAL,
	.check_apicid_used = nullptr,

	.vector_allocation_domain = flat_vector_allocation_domain,
	.init_apic_ldr = default_init_apic_ldr,

	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = flat_phys_pkg_id,

	.get_apic_id = flat_get_apic_id,
	.set_apic_id = set_apic_id,

	.cpu_mask_to_apicid_and = flat_cpu_mask_to_apicid_and,

	.send_IPI = default_send_IPI_single,
	.send_IPI_mask = flat_send_IPI_mask,
	.send_IPI_mask_allbutself = flat_send_IPI_mask_allbutself,
	.send_IPI_allbutself = flat_send_IPI_allbutself,
	.send_IPI_all = flat_send_IPI_all,
	.send_IPI_self = apic_send_IPI_self,

	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,

	.read = native_apic_mem_read,
	.write = native_apic_mem_write,
	.eoi_write = native_apic_mem_write,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
};
}

/* Physical flat: firmware may require physical mode; the IBM Summit needs it. */
static int physflat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	if (acpi_fadt_apic_physical()) {
		printk(KERN_DEBUG "system APIC only can use physical flat\n");
		return 1;
	}
	// Comparing only three characters accepts any suffix or padding after the prefix, and both IDs
	// must match.
	if (oem_id && oem_table_id && !strncmp(oem_id, "IBM", 3) && !strncmp(oem_table_id, "EXA", 3)) {
		printk(KERN_DEBUG "IBM Summit detected, will use apic physical\n");
		return 1;
	}
	return 0;
}

/* Flat logical mode cannot name more than 8 CPUs. */
static int physflat_probe(void)
{
	// The first test keeps a choice already made, for instance through the OEM check, even on a
	// small machine. Otherwise 8 possible CPUs give 0 and 9 give 1.
	return apic == &apic_physflat || num_possible_cpus() > 8;
}

static void physflat_send_IPI_allbutself(int vector)
{
	default_send_IPI_mask_allbutself_phys(cpu_online_mask, vector);
}

static void physflat_send_IPI_all(int vector)
{
	// No shortcut is used on this path, so an NMI needs no special case as it does in
	// flat_send_IPI_all.
	default_send_IPI_mask_sequence_phys(cpu_online_mask, vector);
}

extern "C" {
// A physical destination names one CPU, so the vector domain is a single CPU and
// default_cpu_mask_to_apicid_and picks the first online match, returning its real APIC ID instead
// of a bitmap.
struct apic apic_physflat = {
	.name = "physical flat",
	.probe = physflat_probe,
	.acpi_madt_oem_check = physflat_acpi_madt_oem_check,
	.apic_id_valid = xapic_id_valid,
	.apic_id_registered = flat_apic_id_registered,

	.irq_delivery_mode = 0, /* fixed */
	.irq_dest_mode = 0,	/* physical */

	.target_cpus = online_target_cpus,
	.disable_esr = 0,
	.dest_logical = 0,
	.check_apicid_used = nullptr,

	.vector_allocation_domain = default_vector_allocation_domain,
	.init_apic_ldr = default_init_apic_ldr, /* the LDR is unused but kept consistent */

	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = flat_phys_pkg_id,

	.get_apic_id = flat_get_apic_id,
	.set_apic_id = set_apic_id,

	.cpu_mask_to_apicid_and = default_cpu_mask_to_apicid_and,

	.send_IPI = default_send_IPI_single_phys,
	.send_IPI_mask = default_send_IPI_mask_sequence_phys,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_phys,
	.send_IPI_allbutself = physflat_send_IPI_allbutself,
	.send_IPI_all = physflat_send_IPI_all,
	.send_IPI_self = apic_send_IPI_self,

	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,

	.read = native_apic_mem_read,
	.write = native_apic_mem_write,
	.eoi_write = native_apic_mem_write,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
};
}
