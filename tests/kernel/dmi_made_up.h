/*
 * A made-up machine for suites that match quirk tables or read firmware
 * labels: a small SMBIOS table built in memory and decoded by the real DMI
 * decoder in place of the table the boot scan read, so matching, dates,
 * device searches and the raw-table walk all see the parsed strings.
 */
#pragma once
#include <varno/dmi.h>

/* An on-board device record of the made-up table (type 41). */
struct dmi_made_up_onboard {
	const char *name;
	u8 type; /* a dmi_device_type of the firmware's own (1-10) */
	bool enabled;
	u8 instance;
	u16 segment;
	u8 bus;
	u8 devfn;
};

extern "C" {
/*
 * Installs a machine whose identity structures carry fields (DMI_STRING_MAX
 * strings indexed by dmi_field, null for absent), the given on-board
 * devices and then extra_count more structures in extra (extra_len bytes,
 * strings included). Null fields install a machine without any table.
 */
void dmi_made_up_machine(const char *const *fields, const struct dmi_made_up_onboard *devs = nullptr,
			 int ndevs = 0, const u8 *extra = nullptr, u32 extra_len = 0, u16 extra_count = 0);
/* Puts back what the boot scan found. */
void dmi_made_up_restore(void);
}
