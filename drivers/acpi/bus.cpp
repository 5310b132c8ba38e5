/*
 * Start-up of the ACPI core: the early step that moves table mapping and the
 * table records off the boot-time resources, and the subsystem step that
 * creates /sys/firmware/acpi and its files.
 *
 * FIXME: the interpreter's subsystem start, the namespace load, the SCI and
 * the "acpi" bus come with the AML interpreter, which is not built yet.
 */
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/device/class.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/printk.h>

extern "C" {

constinit struct kobject *acpi_kobj;

/* The interpreter revision this core is written against. */
constexpr u32 ACPI_CA_VERSION = 0x20160831;

void __init acpi_early_init(void)
{
	if (acpi_disabled)
		return;
	pr_info("ACPI: Core revision %08x\n", ACPI_CA_VERSION);
	/* Tables loaded from now on are checked; maps are permanent mappings. */
	acpi_gbl_verify_table_checksum = 1;
	acpi_gbl_permanent_mmap = 1;
	if (ACPI_FAILURE(acpi_reallocate_root_table())) {
		pr_err("ACPI: Unable to reallocate ACPI tables\n");
		disable_acpi();
	}
}

static int __init acpi_init(void)
{
	if (acpi_disabled) {
		pr_info("ACPI: Interpreter disabled.\n");
		return -ENODEV;
	}
	acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	if (!acpi_kobj)
		pr_warn("%s: kset create error\n", "acpi_init");
	acpi_os_initialize1();
	int ret = acpi_sysfs_init();
	if (ret)
		pr_err("ACPI: sysfs files not created (%d)\n", ret);
	pci_mmcfg_late_init();
	return 0;
}
subsys_initcall(acpi_init);

} // extern "C"
