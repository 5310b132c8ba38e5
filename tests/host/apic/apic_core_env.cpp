/* The services the local-APIC core calls beyond the drivers. */
#include "apic_env.h"

#include "host_prefix.h"
#include <varno/ioport.h>
#include <varno/interrupt.h>
#include <asm/fixmap.h>
#include <asm/hypervisor.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/tsc.h>
#include <varno/tracepoint.h>
#include "host_unprefix.h"

CoreFake core_fake;

/* The tracing twins of the error and spurious vectors fire these (no probes here). */
struct tracepoint __tracepoint_spurious_apic_entry = { "spurious_apic_entry", {}, nullptr, nullptr, nullptr };
struct tracepoint __tracepoint_spurious_apic_exit = { "spurious_apic_exit", {}, nullptr, nullptr, nullptr };
struct tracepoint __tracepoint_error_apic_entry = { "error_apic_entry", {}, nullptr, nullptr, nullptr };
struct tracepoint __tracepoint_error_apic_exit = { "error_apic_exit", {}, nullptr, nullptr, nullptr };

extern "C" {
struct resource iomem_resource = { 0, ~0ULL, "PCI mem", IORES_F_MEM };
/* The uncached mapping of the register page reads the cache-mode table. */
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
atomic_t irq_err_count;
int skip_ioapic_setup;
int acpi_lapic;
/* The processor rate bounds the drain of pending interrupts at set-up; unknown here. */
unsigned int cpu_khz;
/* Interrupt entry ends an idle window; no processor idles here. */
void exit_idle(void) {}
/* No Intel remapping unit here: the vendor-neutral code finds nothing to prepare. */
struct irq_remap_ops intel_irq_remap_ops = {};
struct irq_remap_ops amd_iommu_irq_ops = {};
/* No machine-check banks here: nothing to poll after the interrupt set-up. */
void cmci_recheck(void) {}

void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	core_fake.fixmap_idx = idx;
	core_fake.fixmap_phys = phys;
}

int insert_resource(struct resource *parent, struct resource *n)
{
	core_fake.inserted = n;
	return 0;
}

void irq_enter(void) { core_fake.irq_depth++; }
void irq_exit(void) { core_fake.irq_depth--; }

void setup_clear_cpu_cap(unsigned int bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
}

bool hypervisor_x2apic_available(void) { return core_fake.hv_x2apic; }

int save_ioapic_entries(void)
{
	core_fake.ioapic_calls += "save ";
	return core_fake.save_ioapic_result;
}
void mask_ioapic_entries(void) { core_fake.ioapic_calls += "mask "; }
int restore_ioapic_entries(void)
{
	core_fake.ioapic_calls += "restore ";
	return 0;
}
void disable_ioapic_support(void) { core_fake.ioapic_calls += "disable "; }
/* The PMU driver's part of the set-up: counted, the LVT itself is its business. */
void perf_events_lapic_init(void) { core_fake.perf_lvt_inits++; }
}
