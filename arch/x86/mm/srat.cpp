/*
 * Processor entries of the firmware's resource affinity table: each enabled
 * processor's APIC id is given the node of its proximity domain.
 */
#include <asm/apic.h>
#include <asm/numa.h>
#include <varno/acpi_tables_standin.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/nodemask.h>
#include <varno/printk.h>

extern "C" {

void __init acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa)
{
	if (srat_disabled())
		return;
	if (pa->header.length < sizeof(*pa)) {
		bad_srat();
		return;
	}
	if (!(pa->flags & ACPI_SRAT_CPU_ENABLED))
		return;

	u32 pxm = pa->proximity_domain;
	u32 apic_id = pa->apic_id;
	/* The driver chosen from the processor table knows which ids it can address. */
	if (!apic->apic_id_valid((int)apic_id)) {
		pr_info("SRAT: PXM %u -> X2APIC 0x%04x ignored\n", pxm, apic_id);
		return;
	}
	int node = acpi_map_pxm_to_node((int)pxm);
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	if (apic_id >= MAX_LOCAL_APIC) {
		pr_info("SRAT: PXM %u -> APIC 0x%04x -> Node %u skipped apicid that is too big\n", pxm,
			apic_id, node);
		return;
	}
	set_apicid_to_node((int)apic_id, (s16)node);
	node_set(node, numa_nodes_parsed);
	pr_info("SRAT: PXM %u -> APIC 0x%04x -> Node %u\n", pxm, apic_id, node);
}

void __init acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa)
{
	if (srat_disabled())
		return;
	if (pa->header.length != sizeof(*pa)) {
		bad_srat();
		return;
	}
	if (!(pa->flags & ACPI_SRAT_CPU_ENABLED))
		return;

	u32 pxm = pa->proximity_domain_lo;
	if (acpi_srat_revision >= 2)
		pxm |= (u32)pa->proximity_domain_hi[0] << 8 | (u32)pa->proximity_domain_hi[1] << 16 |
		       (u32)pa->proximity_domain_hi[2] << 24;
	int node = acpi_map_pxm_to_node((int)pxm);
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	u32 apic_id = pa->apic_id;
	set_apicid_to_node((int)apic_id, (s16)node);
	node_set(node, numa_nodes_parsed);
	pr_info("SRAT: PXM %u -> APIC 0x%02x -> Node %u\n", pxm, apic_id, node);
}

int __init x86_acpi_numa_init(void)
{
	int ret = acpi_numa_init();

	if (ret < 0)
		return ret;
	return srat_disabled() ? -EINVAL : 0;
}

} // extern "C"
