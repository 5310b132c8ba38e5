/*
 * The platform's hardware error source table: each error source the
 * firmware describes, visited in table order.
 */
#pragma once
#include <varno/types.h>

struct acpi_table_header;

#define ACPI_HEST_TYPE_IA32_CHECK 0
#define ACPI_HEST_TYPE_IA32_CORRECTED_CHECK 1
#define ACPI_HEST_TYPE_IA32_NMI 2
#define ACPI_HEST_TYPE_AER_ROOT_PORT 6
#define ACPI_HEST_TYPE_AER_ENDPOINT 7
#define ACPI_HEST_TYPE_AER_BRIDGE 8
#define ACPI_HEST_TYPE_GENERIC_ERROR 9

struct [[gnu::packed]] acpi_hest_header {
	u16 type;
	u16 source_id;
};

typedef int (*apei_hest_func_t)(struct acpi_hest_header *hest_hdr, void *data);

#ifdef __cplusplus
extern "C" {
#endif
extern bool hest_disable;
/*
 * The platform's check of a register address that lies outside RAM and
 * the firmware's reservations (on x86 the configuration windows): calls
 * func for each range it accepts, the first non-zero answer ends the walk.
 */
extern int (*arch_apei_filter_addr)(int (*func)(u64 start, u64 size, void *data), void *data);
/* Calls func for each entry; its first non-zero answer ends the walk and is returned. -EINVAL without a table. */
int apei_hest_parse(apei_hest_func_t func, void *data);
/* The same over a table given by the caller (the one firmware gave, or one made up). */
int apei_hest_walk(struct acpi_table_header *table, apei_hest_func_t func, void *data);
/*
 * Start-up over the table firmware gave (none: HEST is off): checks every
 * entry once, hands the corrected machine-check sources to the
 * machine-check code and makes a "GHES" platform device per enabled
 * generic source; on a failure the table is dropped and HEST turned off.
 */
int apei_hest_setup(struct acpi_table_header *table);
#ifdef __cplusplus
}
#endif
