/*
 * The time hardware's firmware-fed variables for host tests that link the
 * ACPI table parsing without the timer drivers.
 */
#include <asm/hpet.h>
#include <asm/x86_init.h>
#include <varno/acpi_pmtmr.h>
#include <varno/mc146818rtc.h>

extern "C" {
u32 pmtmr_ioport;
unsigned long hpet_address;
u8 hpet_blockid;
int hpet_force_user;
u8 acpi_fadt_century;
u8 acpi_fadt_revision;
struct x86_platform_ops x86_platform = { .legacy = { .rtc = 1 } };
}
