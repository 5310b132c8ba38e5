/*
 * Choosing the APIC driver: first from the firmware's MADT (its OEM fields
 * and the FADT flags), then once the processors are known by probing the
 * drivers in order of preference.
 */
#include <varno/init.h>
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/acpi.h>
#include <asm/apic.h>
#include <asm/x86_init.h>

extern "C" {
struct apic *apic = &apic_flat;
}

/*
 * Most specific first: the Xen PV driver answers only in a PV domain, the
 * flat driver every machine, so it ends the list.
 */
static struct apic *const __apicdrivers[] = {
	&xen_pv_apic,
	&apic_x2apic_phys,
	&apic_x2apic_cluster,
	&apic_physflat,
	&apic_flat,
};
static struct apic *const *const __apicdrivers_end = __apicdrivers + ARRAY_SIZE(__apicdrivers);

/* Offset and bit of the FADT flag "APIC physical destination mode". */
static constexpr unsigned int FADT_FLAGS_OFFSET = 112;
static constexpr u32 FADT_APIC_PHYSICAL_DEST_MODE = 1U << 19;

extern "C" bool acpi_fadt_apic_physical(void)
{
	struct acpi_table_header *fadt = nullptr;
	acpi_size size = 0;
	u32 flags = 0;

	if (ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &size)) || !fadt)
		return false;
	bool ok = fadt->revision >= 3 && fadt->length >= FADT_FLAGS_OFFSET + sizeof(flags);
	if (ok)
		memcpy(&flags, (const u8 *)fadt + FADT_FLAGS_OFFSET, sizeof(flags));
	/* The table is mapped for this look only. */
	acpi_os_unmap_memory(fadt, size);
	return ok && (flags & FADT_APIC_PHYSICAL_DEST_MODE) != 0;
}

extern "C" int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (struct apic *const *drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
		if (!(*drv)->acpi_madt_oem_check || !(*drv)->acpi_madt_oem_check(oem_id, oem_table_id))
			continue;
		if (apic != *drv) {
			apic = *drv;
			pr_info("Setting APIC routing to %s.\n", apic->name);
		}
		return 1;
	}
	return 0;
}

extern "C" void __init default_setup_apic_routing(void)
{
	enable_IR_x2apic();

	for (struct apic *const *drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
		if (!(*drv)->probe || !(*drv)->probe())
			continue;
		if (apic != *drv) {
			apic = *drv;
			pr_info("Switched APIC routing to %s.\n", apic->name);
		}
		break;
	}

	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();
}

/* For a paravirtual guest whose EOI needs no register write. */
extern "C" void __init apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v))
{
	for (struct apic *const *drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
		WARN_ON((*drv)->eoi_write == eoi_write);
		(*drv)->eoi_write = eoi_write;
	}
}
