/*
 * STAND-IN for the ACPI table layer and its NUMA table parser until the
 * ACPI work lands: just enough to find a firmware table by signature and to
 * read the resource affinity (SRAT) and locality (SLIT) tables for NUMA
 * set-up. Tables are reached through the direct mapping. The record layouts
 * are the firmware's; the real ACPI headers replace this file.
 */
#pragma once
#include <varno/types.h>

struct [[gnu::packed]] acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
};
static_assert(sizeof(struct acpi_table_header) == 36);

struct [[gnu::packed]] acpi_subtable_header {
	u8 type;
	u8 length;
};

/* SRAT: the header, a revision word and 8 reserved bytes, then the entries. */
#define ACPI_SRAT_HEADER_SIZE 48
enum acpi_srat_type {
	ACPI_SRAT_TYPE_CPU_AFFINITY = 0,
	ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1,
	ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY = 2,
	ACPI_SRAT_TYPE_GICC_AFFINITY = 3,
};
#define ACPI_SRAT_CPU_ENABLED      (1 << 0)
#define ACPI_SRAT_MEM_ENABLED      (1 << 0)
#define ACPI_SRAT_MEM_HOT_PLUGGABLE (1 << 1)
#define ACPI_SRAT_MEM_NON_VOLATILE (1 << 2)

struct [[gnu::packed]] acpi_srat_cpu_affinity {
	struct acpi_subtable_header header;
	u8 proximity_domain_lo;
	u8 apic_id;
	u32 flags;
	u8 local_sapic_eid;
	u8 proximity_domain_hi[3];
	u32 clock_domain;
};
static_assert(sizeof(struct acpi_srat_cpu_affinity) == 16);

struct [[gnu::packed]] acpi_srat_mem_affinity {
	struct acpi_subtable_header header;
	u32 proximity_domain;
	u16 reserved;
	u64 base_address;
	u64 length;
	u32 reserved1;
	u32 flags;
	u64 reserved2;
};
static_assert(sizeof(struct acpi_srat_mem_affinity) == 40);

struct [[gnu::packed]] acpi_srat_x2apic_cpu_affinity {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 proximity_domain;
	u32 apic_id;
	u32 flags;
	u32 clock_domain;
	u32 reserved2;
};
static_assert(sizeof(struct acpi_srat_x2apic_cpu_affinity) == 24);

struct [[gnu::packed]] acpi_table_slit {
	struct acpi_table_header header;
	u64 locality_count;
	u8 entry[];
};

#ifdef __cplusplus
extern "C" {
#endif
/* Negative once the SRAT is declared unusable (or "numa=noacpi"). */
extern int acpi_numa;
extern u8 acpi_srat_revision;

/* The table with this signature (checksum verified), or NULL. */
struct acpi_table_header *acpi_standin_find_table(const char *signature);

int acpi_numa_init(void);
int acpi_map_pxm_to_node(int pxm);
void bad_srat(void);
bool srat_disabled(void);
int acpi_numa_memory_affinity_init(struct acpi_srat_mem_affinity *ma);
void acpi_numa_slit_init(struct acpi_table_slit *slit);
#ifdef __cplusplus
}
#endif
