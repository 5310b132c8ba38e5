/*
 * Machine identification from the firmware's identity tables: match tables
 * of machine quirks. The table reader itself is not built yet.
 */
#pragma once
#include <varno/types.h>

enum dmi_field {
	DMI_NONE,
	DMI_BIOS_VENDOR,
	DMI_BIOS_VERSION,
	DMI_BIOS_DATE,
	DMI_SYS_VENDOR,
	DMI_PRODUCT_NAME,
	DMI_PRODUCT_VERSION,
	DMI_PRODUCT_SERIAL,
	DMI_PRODUCT_UUID,
	DMI_BOARD_VENDOR,
	DMI_BOARD_NAME,
	DMI_BOARD_VERSION,
	DMI_BOARD_SERIAL,
	DMI_BOARD_ASSET_TAG,
	DMI_CHASSIS_VENDOR,
	DMI_CHASSIS_TYPE,
	DMI_CHASSIS_VERSION,
	DMI_CHASSIS_SERIAL,
	DMI_CHASSIS_ASSET_TAG,
	DMI_PRODUCT_FAMILY,
	DMI_STRING_MAX,
};

struct dmi_strmatch {
	unsigned char slot : 7;
	unsigned char exact_match : 1;
	char substr[79];
};

struct dmi_system_id {
	int (*callback)(const struct dmi_system_id *);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};

#define DMI_MATCH(a, b) { .slot = a, .exact_match = 0, .substr = b }

#ifdef __cplusplus
extern "C" {
#endif
/* Runs the callback of each entry that matches this machine; the number of matches. */
int dmi_check_system(const struct dmi_system_id *list);
/*
 * Test hook of the stand-in matcher (arch/x86/kernel/dmi_standin.cpp): a
 * made-up identity (DMI_STRING_MAX strings indexed by dmi_field, null for
 * an absent field) that dmi_check_system matches against; null restores
 * "no identity known".
 */
void dmi_standin_set_identity(const char *const *fields);
#ifdef __cplusplus
}
#endif
