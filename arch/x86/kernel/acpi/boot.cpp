/*
 * x86 ACPI start-up: the global ACPI switches and the "acpi" boot option,
 * the boot-time table mapping the table manager uses, and the table set-up
 * step of architecture start-up. The MADT passes are in madt.cpp.
 */
#include <varno/acpi.h>
#include <varno/early_ioremap.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/acpi.h>

extern "C" {

constinit int acpi_disabled;
constinit int acpi_pci_disabled;
constinit int acpi_noirq;
constinit int acpi_force;
constinit int acpi_strict;
constinit int acpi_disable_cmcff;

void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

void __init *__acpi_map_table(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	return early_memremap(phys, size);
}

void __init __acpi_unmap_table(void *map, unsigned long size)
{
	if (!map || !size)
		return;
	early_memunmap(map, size);
}

/*
 * Table set-up of architecture start-up.
 * FIXME: the machine black-lists (DMI matching), the simple-boot-flag table
 * (its CMOS index belongs to the boot-flag code) and the table manager's own
 * black-list are not built yet; only the table manager start and its
 * failure path are.
 */
void __init acpi_boot_table_init(void)
{
	if (acpi_disabled)
		return;
	if (acpi_table_init()) {
		disable_acpi();
		return;
	}
}

int __init acpi_mps_check(void)
{
	/* MP tables are supported. */
	return 0;
}

} // extern "C"

/* ---- boot options ---- */

static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;

	if (!strcmp(arg, "off")) {
		disable_acpi();
	} else if (!strcmp(arg, "force")) {
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (!strcmp(arg, "strict")) {
		acpi_strict = 1;
	} else if (!strcmp(arg, "rsdt")) {
		acpi_gbl_do_not_use_xsdt = 1;
	} else if (!strcmp(arg, "noirq")) {
		acpi_noirq = 1;
	} else if (!strcmp(arg, "copy_dsdt")) {
		acpi_gbl_copy_dsdt_locally = 1;
	} else if (!strcmp(arg, "nocmcff")) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

