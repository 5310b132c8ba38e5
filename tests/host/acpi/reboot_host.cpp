/*
 * The restart through the FADT reset register, as the host tests reach it:
 * its start-up read and the register it keeps are file-local, so the file
 * is compiled here with a call that forgets the register and reads it anew.
 */
#include "../../../drivers/acpi/reboot.cpp"

extern "C" void host_acpi_reboot_setup(void)
{
	reset_reg = {};
	acpi_reboot_init();
}
