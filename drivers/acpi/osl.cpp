/*
 * Operating-system hooks of the ACPI table manager that start-up needs:
 * where the root pointer is and printing (mapping is osl_map.cpp).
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
