/*
 * The driver of a machine without a usable local APIC: nothing is sent,
 * registers read as 0, and everything runs on the boot CPU.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>

// Fills an APIC operations table with stubs, so callers can go through the driver pointer without
// testing whether an APIC exists. Sends and waits return at once, ID queries answer 0, and the
// target mask holds only CPU 0. Register reads and writes also do nothing, but warn once if the
// CPU has an APIC that was not disabled.
static void noop_init_apic_ldr(void) {}
static void noop_send_IPI(int cpu, int vector) {}
static void noop_send_IPI_mask(const struct cpumask *cpumask, int vector) {}
static void noop_send_IPI_mask_allbutself(const struct cpumask *cpumask, int vector) {}
static void noop_send_IPI_allbutself(int vector) {}
static void noop_send_IPI_all(int vector) {}
static void noop_send_IPI_self(int vector) {}
static void noop_apic_wait_icr_idle(void) {}
static void noop_apic_icr_write(u32 low, u32 id) {}
static void noop_apic_eoi_write(u32 reg, u32 v) {}

static int noop_wakeup_secondary_cpu(int apicid, unsigned long start_eip)
{
	// Nonzero reports failure: no startup IPI can be sent, so the other processor would never come
	// up.
	return -1;
}

static u32 noop_safe_apic_wait_icr_idle(void)
{
	// 0 means the ICR is idle, as in native_safe_apic_wait_icr_idle, so a caller sees its send as
	// finished.
	return 0;
}

static u64 noop_apic_icr_read(void)
{
	return 0;
}

static int noop_phys_pkg_id(int cpuid_apic, int index_msb)
{
	return 0;
}

static unsigned int noop_get_apic_id(unsigned long x)
{
	return 0;
}

static int noop_probe(void)
{
	/* Chosen by the local-APIC set-up only, never by probing. */
	return 0;
}

static int noop_apic_id_registered(void)
{
	// ID 0 is tested because noop_get_apic_id reports 0 for any register value.
	return physid_isset(0, phys_cpu_present_map);
}

static int noop_apic_id_valid(int apicid)
{
	return apicid < 255;
}

static const struct cpumask *noop_target_cpus(void)
{
	// Static storage keeps the returned pointer valid after the call; the single set bit is CPU 0.
	static constinit struct cpumask cpu0 = { { 1UL } };
	return &cpu0;
}

static unsigned long noop_check_apicid_used(physid_mask_t *map, int apicid)
{
	return physid_isset(apicid, *map);
}

static void noop_vector_allocation_domain(int cpu, struct cpumask *retmask,
					  const struct cpumask *mask)
{
	// The warning does not stop the request: the mask still gets the CPU that was asked for.
	WARN(cpu != 0, "APIC: Vector allocated for non-BSP cpu\n");
	cpumask_clear(retmask);
	cpumask_set_cpu(cpu, retmask);
}

static void noop_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap)
{
	*retmap = *phys_map;
}

/* Reaching the registers through this driver on a CPU with a working APIC is a bug. */
static u32 noop_apic_read(u32 reg)
{
	// Silent when the CPU lacks an APIC or disable_apic is set, since using this driver is then
	// expected. Warning once keeps repeated accesses from flooding the log.
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic);
	return 0;
}

static void noop_apic_write(u32 reg, u32 v)
{
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic);
}

extern "C" {
// The mask conversion is shared with the flat driver, so it still yields a bitmap of online CPUs
// among 0-7. EOI has its own stub, which, unlike noop_apic_write, never warns.
struct apic apic_noop = {
	.name = "noop",
	.probe = noop_probe,
	.acpi_madt_oem_check = nullptr,
	.apic_id_valid = noop_apic_id_valid,
	.apic_id_registered = noop_apic_id_registered,

	.irq_delivery_mode = 1, /* lowest priority */
	.irq_dest_mode = 1,	/* logical */

	.target_cpus = noop_target_cpus,
	.disable_esr = 0,
	.dest_logical = APIC_DEST_LOGICAL,
	.check_apicid_used = noop_check_apicid_used,

	.vector_allocation_domain = noop_vector_allocation_domain,
	.init_apic_ldr = noop_init_apic_ldr,

	.ioapic_phys_id_map = noop_ioapic_phys_id_map,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = physid_set_mask_of_physid,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = noop_phys_pkg_id,

	.get_apic_id = noop_get_apic_id,
	.set_apic_id = nullptr,

	.cpu_mask_to_apicid_and = flat_cpu_mask_to_apicid_and,

	.send_IPI = noop_send_IPI,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask_allbutself,
	.send_IPI_allbutself = noop_send_IPI_allbutself,
	.send_IPI_all = noop_send_IPI_all,
	.send_IPI_self = noop_send_IPI_self,

	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.inquire_remote_apic = nullptr,

	.read = noop_apic_read,
	.write = noop_apic_write,
	.eoi_write = noop_apic_eoi_write,
	.icr_read = noop_apic_icr_read,
	.icr_write = noop_apic_icr_write,
	.wait_icr_idle = noop_apic_wait_icr_idle,
	.safe_wait_icr_idle = noop_safe_apic_wait_icr_idle,
};
}
