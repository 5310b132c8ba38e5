/*
 * ACPI firmware tables and the early table layer: the firmware's record
 * layouts, the status codes shared with the table manager and the
 * operating-system hooks it calls, and the walkers architecture start-up
 * uses on the interrupt-controller and affinity tables.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <stdarg.h>

/* Describes ACPI tables byte for byte as firmware stores them, and declares the layers that find,
   map and walk them. The root pointer leads to a root table listing the others, which the table
   manager records as descriptors and hands out by signature or index. The early layer builds on
   that, passing a whole table or its single entries to a handler. Memory access and table
   replacement go through the operating-system hooks, so the table manager does not depend on one
   mapping method. Firmware records are packed because many fields are not naturally aligned. */
typedef u32 acpi_status;
typedef u64 acpi_physical_address;
typedef u64 acpi_size;

#define AE_OK               0x0000u
#define AE_ERROR            0x0001u
#define AE_NO_ACPI_TABLES   0x0002u
#define AE_NO_MEMORY        0x0004u
#define AE_NOT_FOUND        0x0005u
#define AE_SUPPORT          0x000Fu
#define AE_LIMIT            0x0010u
#define AE_TIME             0x0011u
#define AE_NOT_ACQUIRED     0x0014u
#define AE_ALREADY_ACQUIRED 0x0015u
#define AE_BAD_PARAMETER    0x1001u
#define AE_BAD_SIGNATURE    0x2001u
#define AE_BAD_HEADER       0x2002u
#define AE_BAD_CHECKSUM     0x2003u
#define AE_BAD_ADDRESS      0x1009u
#define AE_CTRL_SKIP        0x400Bu
/* Any nonzero code counts as failure, AE_CTRL_SKIP included, so a caller that treats such a code
   specially must test for it first. */
#define ACPI_FAILURE(s)     ((s) != AE_OK)
#define ACPI_SUCCESS(s)     ((s) == AE_OK)

#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_SRAT "SRAT"
#define ACPI_SIG_SLIT "SLIT"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_SSDT "SSDT"
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
/* Eight characters including the trailing space, unlike the four-character table signatures.
   Neither kind is stored with a terminator, so compare by fixed length rather than as strings. */
#define ACPI_SIG_RSDP "RSD PTR "

struct [[gnu::packed]] acpi_table_header {
	char signature[4];
	/* Size of the whole table, header included, so it also bounds a walk over the entries. */
	u32 length;
	u8 revision;
	/* Chosen so that all bytes of the table add up to 0 modulo 256. If the others sum to 0x1F3,
	   this byte is 0x0D. */
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
};
static_assert(sizeof(struct acpi_table_header) == 36);

/* The root pointer; revision 0 ends after rsdt_physical_address (20 bytes). */
struct [[gnu::packed]] acpi_table_rsdp {
	char signature[8];
	/* Covers just the first 20 bytes, so it can be verified for either revision. */
	u8 checksum;
	char oem_id[6];
	u8 revision;
	u32 rsdt_physical_address;
	/* From here on the fields exist only in later revisions; check revision before reading them. */
	u32 length;
	u64 xsdt_physical_address;
	/* Covers the full length, including the first 20 bytes. */
	u8 extended_checksum;
	u8 reserved[3];
};
static_assert(sizeof(struct acpi_table_rsdp) == 36);
#define ACPI_RSDP_REV0_SIZE 20

struct [[gnu::packed]] acpi_subtable_header {
	u8 type;
	/* Includes these two bytes. Adding it to the entry's address gives the next entry, so a length
	   of 0 would keep a walk in place for ever. */
	u8 length;
};

/* One installed table of the boot-time root table array. */
struct acpi_table_desc {
	acpi_physical_address address;
	struct acpi_table_header *pointer;
	u32 length;
	char signature[4];
	u16 owner_id;
	u8 flags;
};
#define ACPI_TABLE_ORIGIN_PHYSICAL 0x01

typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);
/* The end argument is the table's end address as an integer, letting a handler check that its full
   record fits before reading past the common header. */
typedef int (*acpi_tbl_entry_handler)(struct acpi_subtable_header *header, const unsigned long end);

/* Pairs an entry type with its handler, so that one walk over a table can serve several types. */
struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	int count;
};

/* MADT: the header, the local controller address and flags, then the entries. */
struct [[gnu::packed]] acpi_table_madt {
	struct acpi_table_header header;
	/* Only 32 bits wide; a local APIC override entry supplies a 64-bit address in its place. */
	u32 address;
	u32 flags;
};
static_assert(sizeof(struct acpi_table_madt) == 44);

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_TYPE_GENERIC_INTERRUPT = 11,
	ACPI_MADT_TYPE_GENERIC_DISTRIBUTOR = 12,
	ACPI_MADT_TYPE_RESERVED = 13,
};
#define ACPI_MADT_ENABLED 1
#define ACPI_MADT_POLARITY_MASK 3
/* Bits 2 and 3 of inti_flags. For 0x0D the polarity is 0x0D & 3 = 1 and the trigger mode is (0x0D
   & 0x0C) >> 2 = 3. */
#define ACPI_MADT_TRIGGER_MASK (3 << 2)

struct [[gnu::packed]] acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
};
struct [[gnu::packed]] acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	/* Number of the first interrupt input; with a base of 24, input 3 is global interrupt 27. */
	u32 global_irq_base;
};
/* Ten bytes when packed; natural alignment would round it up to 12 and break a size check against
   the entry's length. */
struct [[gnu::packed]] acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
};
struct [[gnu::packed]] acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
};
struct [[gnu::packed]] acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	/* Lies at odd offset 3, which packing preserves. */
	u16 inti_flags;
	u8 lint;
};
struct [[gnu::packed]] acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
};
struct [[gnu::packed]] acpi_madt_io_sapic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	/* Base and address come in the opposite order to the I/O APIC entry, and the address is 64
	   bits, so the two records are not interchangeable. */
	u32 global_irq_base;
	u64 address;
};
struct [[gnu::packed]] acpi_madt_local_sapic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
	/* First byte of a variable-length string; the entry's real size is in header.length, not
	   sizeof. */
	char uid_string[1];
};
struct [[gnu::packed]] acpi_madt_interrupt_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	/* Kind of interrupt source, separate from header.type, which identifies the entry itself. */
	u8 type;
	u8 id;
	u8 eid;
	u8 io_sapic_vector;
	u32 global_irq;
	u32 flags;
};
struct [[gnu::packed]] acpi_madt_local_x2apic {
	struct acpi_subtable_header header;
	u16 reserved;
	/* A full 32-bit id, for processors whose id does not fit the 8-bit field of the local APIC
	   entry. */
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
};
struct [[gnu::packed]] acpi_madt_local_x2apic_nmi {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
};
struct [[gnu::packed]] acpi_madt_generic_interrupt {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 cpu_interface_number;
	u32 uid;
	u32 flags;
	u32 parking_version;
	u32 performance_interrupt;
	u64 parked_address;
	u64 base_address;
	u64 gicv_base_address;
	u64 gich_base_address;
	u32 vgic_interrupt;
	/* Falls at offset 60, not a multiple of 8; without packing it would move to 64. */
	u64 gicr_base_address;
	u64 arm_mpidr;
};
struct [[gnu::packed]] acpi_madt_generic_distributor {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 gic_id;
	u64 base_address;
	u32 global_irq_base;
	u8 version;
	u8 reserved2[3];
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
	/* Upper 24 bits of the domain number, lowest byte first. With proximity_domain_lo 0x02 and
	   these bytes 1, 0, 0, the domain is 0x102, or 258. */
	u8 proximity_domain_hi[3];
	u32 clock_domain;
};
static_assert(sizeof(struct acpi_srat_cpu_affinity) == 16);

struct [[gnu::packed]] acpi_srat_mem_affinity {
	struct acpi_subtable_header header;
	u32 proximity_domain;
	u16 reserved;
	u64 base_address;
	/* Bytes in the range, which runs from base_address up to but not including base_address +
	   length. */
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
	/* A square matrix stored row by row: the distance from i to j is entry[i * locality_count +
	   j]. With 4 localities, from 2 to 1 is entry[9], and the table is 44 + 16 = 60 bytes long. */
	u8 entry[];
};

#define ACPI_MAX_TABLES 128
#define ACPI_MAX_UPGRADE_TABLES 64

#ifdef __cplusplus
extern "C" {
#endif
/* ACPI off entirely; ACPI not used for PCI; ACPI not used for interrupts. */
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_noirq;
extern int acpi_force;
extern int acpi_strict;
extern int acpi_apic_instance;
/* A separate variable from acpi_gbl_verify_table_checksum below; setting one does not by itself
   change the other. */
extern bool acpi_verify_table_checksum;

/* Table manager tunables. */
extern u8 acpi_gbl_verify_table_checksum;
extern u8 acpi_gbl_do_not_use_xsdt;
extern u8 acpi_gbl_use32_bit_fadt_addresses;
extern u8 acpi_gbl_disable_ssdt_table_install;
extern u8 acpi_gbl_copy_dsdt_locally;
extern u8 acpi_gbl_permanent_mmap;

/* Table manager. */
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_storage, u32 initial_table_count,
				   u8 allow_resize);
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table);
/* Also reports the table's size, which the caller needs for unmapping. */
acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
				     struct acpi_table_header **out_table, acpi_size *tbl_size);
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address);
const char *acpi_format_exception(acpi_status status);
acpi_status acpi_install_table(acpi_physical_address address, u8 physical);
/* Selects by position in the root table array, so tables can be visited without knowing their
   signatures. */
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table);
acpi_status acpi_reallocate_root_table(void);
u8 acpi_tb_checksum(const u8 *buffer, u32 length);

/* Operating-system hooks. */
acpi_physical_address acpi_os_get_root_pointer(void);
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);
void acpi_os_unmap_iomem(void *virt, acpi_size size);
void early_acpi_os_unmap_memory(void *virt, acpi_size size);
void acpi_os_printf(const char *fmt, ...) __printf(1, 2);
void acpi_os_vprintf(const char *fmt, va_list args);
acpi_status acpi_os_table_override(struct acpi_table_header *existing_table,
				   struct acpi_table_header **new_table);
/* Names the replacement by physical address and length, where the hook above supplies a pointer to
   it. */
acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing_table,
					    acpi_physical_address *address, u32 *table_length);
extern unsigned long acpi_rsdp;

/* Early table mapping of the architecture. */
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);

/* Early table layer; upgrade tables from the initial RAM disk lie back to back at acpi_tables_addr. */
extern u64 acpi_tables_addr;
/* Total bytes of the upgrade tables. Each next one is found by adding header.length: with lengths
   100 and 60, the second starts at offset 100 and the walk ends at 160. */
extern int all_tables_size;
extern unsigned long acpi_initrd_installed[];
void acpi_table_upgrade(void);
void acpi_table_install_upgrades(void);
int acpi_table_init(void);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
/* Here table_size is the fixed part before the first entry, not the full length: 44 for the MADT,
   ACPI_SRAT_HEADER_SIZE for the SRAT. A wrong value would start the walk inside a record. */
int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries);
/* Takes a table the caller already holds, so it needs no lookup by signature. */
int acpi_parse_entries(const char *id, unsigned long table_size, acpi_tbl_entry_handler handler,
		       struct acpi_table_header *table_header, int entry_id,
		       unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);

/* Architecture start-up. */
void disable_acpi(void);
void acpi_boot_table_init(void);
#ifdef __cplusplus
}
#endif
