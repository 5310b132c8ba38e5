/*
 * The ACPI power-management timer as a clock source: a 24-bit counter at
 * 3,579,545 Hz on an I/O port. Some chipsets do not latch it while it is
 * read; those get the slower verified read.
 */
#include <varno/types.h>
#include <varno/acpi_pmtmr.h>
#include <varno/clocksource.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/pci.h>
#include <asm/io.h>

extern "C" {
constinit u32 pmtmr_ioport;
constinit int acpi_pm_good;
}

namespace {

constexpr int MONOTONICITY_CHECKS = 10;
constexpr int READ_CHECKS = 10000;

inline u32 read_pmtmr(void)
{
	return inl((u16)pmtmr_ioport) & ACPI_PM_MASK;
}

constinit struct clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = (u64)ACPI_PM_MASK,
	.name = "acpi_pm",
	.rating = 200,
	.flags = CS_FLAG_CONTINUOUS,
};

/*
 * A chipset whose timer is known (blacklist) or suspected (graylist) not to
 * latch: read it the slow way. The early PCI quirks call these.
 */
void acpi_pm_need_workaround(void)
{
	clocksource_acpi_pm.read = acpi_pm_read_slow;
	clocksource_acpi_pm.rating = 120;
}

} // namespace

extern "C" {

u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;

	/* Of three reads the middle one is good once none lies between the other two out of order. */
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));

	return v2;
}

u64 acpi_pm_read(struct clocksource *cs)
{
	return (u64)read_pmtmr();
}

u64 acpi_pm_read_slow(struct clocksource *cs)
{
	return (u64)acpi_pm_read_verified();
}

void acpi_pm_check_blacklist(struct pci_dev *dev)
{
	if (acpi_pm_good)
		return;
	/* Revision 3 and later have the latch fixed. */
	if (dev->revision < 3) {
		pr_warn("* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
			"* this clock source is slow. Consider trying other clock sources\n");
		acpi_pm_need_workaround();
	}
}

void acpi_pm_check_graylist(struct pci_dev *dev)
{
	if (acpi_pm_good)
		return;
	pr_warn("* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
		"* this clock source is slow. If you are sure your timer does not have\n"
		"* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
	acpi_pm_need_workaround();
}

} // extern "C"

/* Looked for while the PCI bus is enumerated, before the clock source registers. */
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x7113, acpi_pm_check_blacklist); /* PIIX4 */
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x24c0, acpi_pm_check_graylist);  /* ICH4 */
DECLARE_PCI_FIXUP_EARLY(0x1166, 0x0009, acpi_pm_check_graylist);  /* ServerWorks LE */


extern "C" {

/* A timer that is stuck or runs backwards is disabled for the rest of the run. */
int __init init_acpi_pm_clocksource(void)
{
	u64 value1, value2;
	int i, j;

	if (!pmtmr_ioport)
		return -ENODEV;

	for (j = 0; j < MONOTONICITY_CHECKS; j++) {
		udelay(100 * j);
		value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		for (i = 0; i < READ_CHECKS; i++) {
			value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			/* Smaller, but only because the counter wrapped. */
			if (value2 < 0xfff)
				break;
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
				(unsigned long long)value1, (unsigned long long)value2);
			pmtmr_ioport = 0;
			return -EINVAL;
		}
		if (i == READ_CHECKS) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n",
				(unsigned long long)value1);
			pmtmr_ioport = 0;
			return -ENODEV;
		}
	}

	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);

} // extern "C"

namespace {

int __init acpi_pm_good_setup(char *arg)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);

int __init parse_pmtmr(char *arg)
{
	unsigned int base;

	/* An unparsable port changes nothing. */
	if (kstrtouint(arg, 16, &base))
		return 1;
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

} // namespace
