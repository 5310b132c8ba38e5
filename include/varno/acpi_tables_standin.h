/*
 * STAND-IN for the ACPI NUMA table parser until the ACPI NUMA work lands:
 * reads the resource affinity (SRAT) and locality (SLIT) tables through the
 * early table layer for NUMA set-up.
 */
#pragma once
#include <varno/acpi.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Negative once the SRAT is declared unusable (or "numa=noacpi"). */
extern int acpi_numa;
extern u8 acpi_srat_revision;

int acpi_numa_init(void);
int acpi_map_pxm_to_node(int pxm);
void bad_srat(void);
bool srat_disabled(void);
int acpi_numa_memory_affinity_init(struct acpi_srat_mem_affinity *ma);
void acpi_numa_slit_init(struct acpi_table_slit *slit);
#ifdef __cplusplus
}
#endif
