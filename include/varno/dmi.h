/*
 * Machine identification from the firmware's SMBIOS/DMI tables: the identity
 * strings and device lists the boot scan saved (drivers/firmware/dmi_scan.cpp),
 * match tables of machine quirks, the firmware's date and walks of the raw
 * table.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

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
	DMI_PRODUCT_FAMILY,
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
	DMI_STRING_MAX,
};

struct dmi_strmatch {
	unsigned char slot : 7;
	unsigned char exact_match : 1;
	char substr[79];
};

/* The head of every record of the firmware's DMI table. */
struct [[gnu::packed]] dmi_header {
	u8 type;
	u8 length;
	u16 handle;
};

struct dmi_system_id {
	int (*callback)(const struct dmi_system_id *);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};

#define DMI_MATCH(a, b) { .slot = a, .exact_match = 0, .substr = b }
#define DMI_EXACT_MATCH(a, b) { .slot = a, .exact_match = 1, .substr = b }

/* Devices the firmware lists: on-board device kinds, and this system's own kinds below 0. */
enum dmi_device_type {
	DMI_DEV_TYPE_ANY = 0,
	DMI_DEV_TYPE_OTHER,
	DMI_DEV_TYPE_UNKNOWN,
	DMI_DEV_TYPE_VIDEO,
	DMI_DEV_TYPE_SCSI,
	DMI_DEV_TYPE_ETHERNET,
	DMI_DEV_TYPE_TOKENRING,
	DMI_DEV_TYPE_SOUND,
	DMI_DEV_TYPE_PATA,
	DMI_DEV_TYPE_SATA,
	DMI_DEV_TYPE_SAS,
	DMI_DEV_TYPE_IPMI = -1,
	DMI_DEV_TYPE_OEM_STRING = -2,
	DMI_DEV_TYPE_DEV_ONBOARD = -3,
	DMI_DEV_TYPE_DEV_SLOT = -4,
};

struct dmi_device {
	struct list_head list;
	int type;
	const char *name;
	void *device_data; /* type-specific */
};

/* An on-board device with its PCI address; device_data points to the record itself. */
struct dmi_dev_onboard {
	struct dmi_device dev;
	int instance;
	int segment;
	int bus;
	int devfn;
};

/* One memory device (type 17) of the table: its locators and handle. */
struct dmi_memdev_info {
	const char *device;
	const char *bank;
	u16 handle;
};

struct kobject;

#ifdef __cplusplus
extern "C" {
#endif
/* Set-up: find the entry point and decode the table; the outcome is in dmi_available. */
void dmi_scan_machine(void);
/* Set-up: collect the memory devices' locators. */
void dmi_memdev_walk(void);
/* Set-up: give the machine's one-line description to stack dumps. */
void dmi_set_dump_stack_arch_desc(void);
/* 1 once an entry point was accepted and its table walked. */
extern int dmi_available;
/* /sys/firmware/dmi, or null without a table. */
extern struct kobject *dmi_kobj;

/* Runs the callback of each entry that matches this machine; the number of matches. */
int dmi_check_system(const struct dmi_system_id *list);
/* The first entry of the table that matches this machine, or null. */
const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list);
/*
 * The next device after from (from the start when null) of that type (any
 * for DMI_DEV_TYPE_ANY) and name (any for null); null at the end.
 */
const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from);
/* The machine's string of that dmi_field, or null when it is not known. */
const char *dmi_get_system_info(int field);
/* The saved string of the field equals str; with either null, whether both are. */
bool dmi_match(enum dmi_field f, const char *str);
/* 1 when str occurs in the system vendor or, failing that, the board vendor. */
int dmi_name_in_vendors(const char *str);
/* 1 when str occurs in the product serial. */
int dmi_name_in_serial(const char *str);
/*
 * A date field (mm/dd/yy or mm/dd/yyyy) as numbers: false when the field
 * is absent; each non-null pointer gets its part, 0 where it is missing or
 * out of range. Two-digit years below 96 are 20xx.
 */
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
/* The bank and device locators of the memory device with that handle; untouched when none has it. */
void dmi_memdev_name(u16 handle, const char **bank, const char **device);
/*
 * Calls decode with each structure of the table that lies wholly inside it;
 * 0, or -1 without a table or when it cannot be mapped. May sleep.
 */
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data);
#ifdef __cplusplus
}
#endif
