/*
 * The "acpi_sleep=" boot option: what the real-mode wake-up code does to
 * the video card on the way back from S3.
 */
#include <asm/suspend.h>
#include <varno/init.h>
#include <varno/string.h>

extern "C" {

constinit unsigned long acpi_realmode_flags;

/*
 * Each item is compared by prefix with every keyword, so one item may
 * match several. The settings of the ACPI sleep code itself
 * ("s4_nohwsig", "nonvs", "nonvs_s3", "old_ordering") have nothing to act
 * on until that code exists; they are taken and ignored.
 */
int acpi_sleep_setup(char *str)
{
	while (str && *str) {
		if (!strncmp(str, "s3_bios", 7))
			acpi_realmode_flags |= ACPI_REALMODE_S3_BIOS;
		if (!strncmp(str, "s3_mode", 7))
			acpi_realmode_flags |= ACPI_REALMODE_S3_MODE;
		if (!strncmp(str, "s3_beep", 7))
			acpi_realmode_flags |= ACPI_REALMODE_S3_BEEP;
		str = strchr(str, ',');
		if (str)
			str += strspn(str, ", \t");
	}
	return 1;
}

} // extern "C"

__setup("acpi_sleep=", acpi_sleep_setup);
