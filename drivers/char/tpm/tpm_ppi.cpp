/*
 * The physical-presence interface: the "ppi" attribute group relays the
 * platform firmware's device-specific method of the chip's ACPI node.
 */
#include "tpm.h"

extern "C" void tpm_add_ppi(struct tpm_chip *chip)
{
	/*
	 * FIXME: calling the firmware's method needs the ACPI interpreter;
	 * until it exists no chip has a firmware node to ask, and so no "ppi".
	 */
	(void)chip;
}
