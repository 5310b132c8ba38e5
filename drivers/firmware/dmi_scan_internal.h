/*
 * The boot scan's saved state and table walk, shared by the DMI sysfs files
 * and by test code that installs a table of its own through the same decoder.
 */
#pragma once
#include <varno/dmi.h>

extern "C" {
/* Where the structure table is, as the accepted entry point says. */
extern u64 dmi_base;
extern u32 dmi_len;
extern u16 dmi_num;
extern u32 dmi_ver;
extern int dmi_initialized;
extern u8 smbios_entry_point[32];
extern int smbios_entry_point_size;

extern const char *dmi_ident[DMI_STRING_MAX];
extern struct list_head dmi_devices;
extern struct dmi_memdev_info *dmi_memdev;
extern int dmi_memdev_nr;
extern char dmi_ids_string[128];

/* The boot reserve every saved item comes from: its memory and how much of it is handed out. */
constexpr u32 DMI_ALLOC_SIZE = 65536;
extern char *dmi_alloc_area;
extern u32 dmi_alloc_used;

/*
 * Walks a mapped table of dmi_len bytes (dmi_num structures, 0 for unknown),
 * calling decode with each structure whose strings end inside it; trims
 * dmi_len to the bytes walked.
 */
void dmi_decode_table(u8 *buf, void (*decode)(const struct dmi_header *, void *), void *private_data);
/* The boot decoder: identity strings, devices, OEM strings, IPMI records. */
void dmi_decode(const struct dmi_header *dm, void *private_data);
/* Composes dmi_ids_string from the saved identity. */
void dmi_format_ids(char *buf, size_t len);
/* The structure's string number s: "" for 0 or past the strings, the blank marker, or a pointer into the table. */
const char *dmi_string_nosave(const struct dmi_header *dm, u8 s);
/* The memory-device walk's decoders (count, then save). */
void count_mem_devices(const struct dmi_header *dm, void *v);
void save_mem_devices(const struct dmi_header *dm, void *v);
}
