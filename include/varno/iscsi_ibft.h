/*
 * The iSCSI Boot Firmware Table a firmware that boots from iSCSI leaves in
 * low memory: where it lies, found early in start-up so that its pages can
 * be reserved, and the kernel address an iSCSI driver reads it through.
 */
#pragma once
#include <varno/types.h>

struct acpi_table_ibft;

#ifdef __cplusplus
extern "C" {
#endif
/* The table found (its direct-map address), or null. */
extern struct acpi_table_ibft *ibft_addr;

/*
 * The physical address of the table, with its length rounded up to whole
 * pages in *sizep; 0 and size 0 when there is none.
 */
unsigned long find_ibft_region(unsigned long *sizep);
#ifdef __cplusplus
}
#endif

/*
 * The search itself over a view of low memory: low_mem is where physical
 * address 0 is seen, and the first megabyte must be readable through it.
 * The offset of the table from low_mem is returned, 0 when none is found
 * (or when efi_boot says the firmware publishes it through ACPI instead).
 */
unsigned long ibft_search_low_memory(const void *low_mem, bool efi_boot, unsigned long *sizep);
