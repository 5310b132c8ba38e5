/*
 * The firmware's EFI interface as the kernel sees it: the records the
 * run-time services exchange, the system table, and the kernel's view of
 * the firmware (its tables and its run-time services).
 */
#pragma once

#include <varno/types.h>

typedef unsigned long efi_status_t;
typedef u8 efi_bool_t;
typedef u16 efi_char16_t;

constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_UNSUPPORTED = 0x8000000000000003UL;
/* A table the firmware does not provide. */
constexpr unsigned long EFI_INVALID_TABLE_ADDR = ~0UL;
constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;	/* "IBI SYST" */
constexpr u32 EFI_2_00_SYSTEM_TABLE_REVISION = 0x20000;

/* Bits of efi.flags. */
constexpr unsigned int EFI_BOOT = 0;	/* booted through EFI */
constexpr unsigned int EFI_64BIT = 5;	/* 64-bit firmware */
constexpr unsigned int EFI_PARAVIRT = 6;	/* the firmware is reached through a hypervisor */

struct efi_guid_t {
	u8 b[16];
} __attribute__((aligned(4)));

struct efi_time_t {
	u16 year;
	u8 month;
	u8 day;
	u8 hour;
	u8 minute;
	u8 second;
	u8 pad1;
	u32 nanosecond;
	s16 timezone;
	u8 daylight;
	u8 pad2;
};
static_assert(sizeof(efi_time_t) == 16);

struct efi_time_cap_t {
	u32 resolution;
	u32 accuracy;
	u8 sets_to_zero;
};

struct efi_capsule_header_t {
	efi_guid_t guid;
	u32 headersize;
	u32 flags;
	u32 imagesize;
};

struct efi_table_hdr_t {
	u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
};

struct efi_system_table_t {
	efi_table_hdr_t hdr;
	unsigned long fw_vendor;	/* physical address of a UTF-16 string */
	u32 fw_revision;
	unsigned long con_in_handle;
	unsigned long con_in;
	unsigned long con_out_handle;
	unsigned long con_out;
	unsigned long stderr_handle;
	unsigned long stderr;
	unsigned long runtime;
	unsigned long boottime;
	u32 nr_tables;
	unsigned long tables;
};

typedef efi_status_t efi_get_time_t(efi_time_t *tm, efi_time_cap_t *tc);
typedef efi_status_t efi_set_time_t(efi_time_t *tm);
typedef efi_status_t efi_get_wakeup_time_t(efi_bool_t *enabled, efi_bool_t *pending, efi_time_t *tm);
typedef efi_status_t efi_set_wakeup_time_t(efi_bool_t enabled, efi_time_t *tm);
typedef efi_status_t efi_get_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 *attr,
					unsigned long *data_size, void *data);
typedef efi_status_t efi_get_next_variable_t(unsigned long *name_size, efi_char16_t *name,
					     efi_guid_t *vendor);
typedef efi_status_t efi_set_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 attr,
					unsigned long data_size, void *data);
typedef efi_status_t efi_get_next_high_mono_count_t(u32 *count);
typedef void efi_reset_system_t(int reset_type, efi_status_t status, unsigned long data_size,
				efi_char16_t *data);
typedef efi_status_t efi_set_virtual_address_map_t(unsigned long memory_map_size,
						   unsigned long descriptor_size, u32 descriptor_version,
						   void *virtual_map);
typedef efi_status_t efi_query_variable_info_t(u32 attr, u64 *storage_space, u64 *remaining_space,
					       u64 *max_variable_size);
typedef efi_status_t efi_update_capsule_t(efi_capsule_header_t **capsules, unsigned long count,
					  unsigned long sg_list);
typedef efi_status_t efi_query_capsule_caps_t(efi_capsule_header_t **capsules, unsigned long count,
					      u64 *max_size, int *reset_type);

/* The kernel's view of the firmware: its tables (physical addresses) and its run-time services. */
struct efi {
	efi_system_table_t *systab;
	unsigned int runtime_version;
	unsigned long mps;
	unsigned long acpi;
	unsigned long acpi20;
	unsigned long smbios;
	unsigned long smbios3;
	unsigned long sal_systab;
	unsigned long boot_info;
	unsigned long hcdp;
	unsigned long uga;
	unsigned long uv_systab;
	unsigned long fw_vendor;
	unsigned long runtime;
	unsigned long config_table;
	efi_get_time_t *get_time;
	efi_set_time_t *set_time;
	efi_get_wakeup_time_t *get_wakeup_time;
	efi_set_wakeup_time_t *set_wakeup_time;
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_query_variable_info_t *query_variable_info;
	efi_update_capsule_t *update_capsule;
	efi_query_capsule_caps_t *query_capsule_caps;
	efi_get_next_high_mono_count_t *get_next_high_mono_count;
	efi_reset_system_t *reset_system;
	efi_set_virtual_address_map_t *set_virtual_address_map;
	unsigned long flags;
};
