/*
 * Operating-system hooks of the ACPI table manager that start-up needs:
 * where the root pointer is, boot-time table mapping, and printing.
 */
#include <varno/acpi.h>
#include <varno/security.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/errno.h>

extern "C" {

constinit unsigned long acpi_rsdp;

static int __init setup_acpi_rsdp(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (*arg == '+')
		arg++;
	return kstrtoul(arg, 16, &acpi_rsdp);
}
early_param("acpi_rsdp", setup_acpi_rsdp);

static int __init acpi_no_static_ssdt_setup(char *s)
{
	acpi_gbl_disable_ssdt_table_install = 1;
	pr_info("ACPI: static SSDT installation disabled\n");
	return 0;
}
early_param("acpi_no_static_ssdt", acpi_no_static_ssdt_setup);

acpi_physical_address __init acpi_os_get_root_pointer(void)
{
	/*
	 * FIXME: the EFI configuration tables once EFI exists; until then the
	 * legacy BIOS search is the only firmware source.
	 */
	if (acpi_rsdp && get_securelevel() <= 0)
		return acpi_rsdp;

	acpi_physical_address pa = 0;
	acpi_find_root_pointer(&pa);
	return pa;
}

/*
 * Only the boot-time mapping exists: the permanent, reference-counted
 * mapping list comes with the bus start-up that switches to it, so a map
 * asked for after that switch fails rather than leaking a boot slot.
 */
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
	if (acpi_gbl_permanent_mmap)
		return nullptr;
	return __acpi_map_table((unsigned long)phys, (unsigned long)size);
}

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
	return acpi_os_map_iomem(phys, size);
}

void acpi_os_unmap_iomem(void *virt, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap)
		__acpi_unmap_table(virt, (unsigned long)size);
}

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
	acpi_os_unmap_iomem(virt, size);
}

void early_acpi_os_unmap_memory(void *virt, acpi_size size)
{
	if (!acpi_gbl_permanent_mmap)
		__acpi_unmap_table(virt, (unsigned long)size);
}

void acpi_os_vprintf(const char *fmt, va_list args)
{
	char buf[512];

	vscnprintf(buf, sizeof(buf), fmt, args);
	/* Text without its own level continues the previous line. */
	bool has_level = buf[0] == KERN_SOH_ASCII &&
			 ((buf[1] >= '0' && buf[1] <= '7') || buf[1] == 'c' || buf[1] == 'd');
	if (has_level)
		printk("%s", buf);
	else
		printk(KERN_CONT "%s", buf);
}

void acpi_os_printf(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	acpi_os_vprintf(fmt, args);
	va_end(args);
}

} // extern "C"
