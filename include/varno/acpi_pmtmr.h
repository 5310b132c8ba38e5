/* The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz. */
#pragma once

#include <varno/types.h>
#include <asm/io.h>

#define PMTMR_TICKS_PER_SEC	3579545
#define ACPI_PM_MASK		0xFFFFFF /* 24 bits */

struct clocksource;

extern "C" {

/* I/O port of the timer, 0 when there is none (or it failed its checks). */
extern u32 pmtmr_ioport;
extern int acpi_pm_good;

/* Three reads, retried until they are consistent: for chipsets that do not latch. */
u32 acpi_pm_read_verified(void);
u64 acpi_pm_read(struct clocksource *cs);
u64 acpi_pm_read_slow(struct clocksource *cs);
int init_acpi_pm_clocksource(void);

} // extern "C"

/*
 * A 24-bit reading for the TSC and local APIC timer calibrations, 0 without
 * a timer. Always the verified read: the calibrations run before the early
 * PCI fix-ups can tell a chipset that does not latch the counter, and one
 * torn reading would give them a wrong reference frequency.
 */
static inline u32 acpi_pm_read_early(void)
{
	if (!pmtmr_ioport)
		return 0;
	return acpi_pm_read_verified() & ACPI_PM_MASK;
}

struct pci_dev;

extern "C" {
/* Chipset quirks, run as early PCI fix-ups: switch to the verified read at rating 120 (unless "acpi_pm_good"). */
void acpi_pm_check_blacklist(struct pci_dev *dev);
void acpi_pm_check_graylist(struct pci_dev *dev);
}
