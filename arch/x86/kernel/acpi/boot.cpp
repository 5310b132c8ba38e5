/*
 * x86 ACPI start-up: the global ACPI switches and the "acpi" boot option,
 * the boot-time table mapping the table manager uses, the table set-up step
 * of architecture start-up with its machine black-list, and the firmware
 * global lock. The MADT passes are in madt.cpp, GSI mapping in gsi.cpp.
 */
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/early_ioremap.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/acpi.h>
#include <asm/bootflag.h>

/* The CMOS index of the boot table, after its header. */
static constexpr u32 SBF_CMOS_INDEX_OFFSET = 36;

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
 * Machines whose ACPI tables are broken enough that ACPI, or its interrupt
 * routing, must stay off. "acpi=force" keeps it on regardless.
 */
static int __init dmi_disable_acpi(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: acpi off\n", d->ident);
		disable_acpi();
	} else {
		pr_notice("Warning: DMI blacklist says broken, but acpi forced\n");
	}
	return 0;
}

static int __init disable_acpi_irq(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of acpi=noirq\n", d->ident);
		acpi_noirq = 1;
	}
	return 0;
}

static int __init disable_acpi_pci(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of pci=noacpi\n", d->ident);
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}

const struct dmi_system_id acpi_dmi_table[] __initconst = {
	{ .callback = dmi_disable_acpi, .ident = "IBM Thinkpad",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2629H1G") } },
	{ .callback = disable_acpi_irq, .ident = "ASUS A7V",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"),
		       DMI_MATCH(DMI_BOARD_NAME, "<A7V>"),
		       DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007") } },
	{ .callback = disable_acpi_irq, .ident = "IBM Thinkpad 600 Series 2645",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2645") } },
	{ .callback = disable_acpi_irq, .ident = "IBM Thinkpad 600 Series 2646",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2646") } },
	{ .callback = disable_acpi_pci, .ident = "ASUS PR-DLS",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."),
		       DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
		       DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"),
		       DMI_MATCH(DMI_BIOS_DATE, "03/21/2003") } },
	{ .callback = disable_acpi_pci, .ident = "Acer TravelMate 36x Laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360") } },
	{}
};

/* The Simple Boot Flag table: where in CMOS the boot-flag code keeps the flag. */
int __init acpi_parse_sbf(struct acpi_table_header *table)
{
	u8 cmos_index;
	if (table->length < SBF_CMOS_INDEX_OFFSET + 1)
		return 0;
	memcpy(&cmos_index, (u8 *)table + SBF_CMOS_INDEX_OFFSET, 1);
	sbf_port = cmos_index;
	return 0;
}

/*
 * Table set-up of architecture start-up.
 * FIXME: the table manager's own black-list is not built yet.
 */
void __init acpi_boot_table_init(void)
{
	dmi_check_system(acpi_dmi_table);
	if (acpi_disabled)
		return;
	if (acpi_table_init()) {
		disable_acpi();
		return;
	}
	acpi_table_parse("BOOT", acpi_parse_sbf);
}

/* ---- the firmware global lock (FACS) ---- */

/*
 * The firmware may hold the lock too, so both sides go through the same
 * compare-and-exchange on the shared word: bit 1 owned, bit 0 "someone is
 * waiting, signal on release".
 */
int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED);
	unsigned int nw;

	do {
		nw = (old & ~3u) + 2 + ((old >> 1) & 1);
	} while (!__atomic_compare_exchange_n(lock, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	/* Only the two lock bits decide: the firmware may set the reserved ones. */
	return (nw & 3) < 3 ? -1 : 0;
}

int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED);
	unsigned int nw;

	do {
		nw = old & ~3u;
	} while (!__atomic_compare_exchange_n(lock, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return (int)(old & 1);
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

