/* Firmware memory map: the table format the boot loader hands over and the kernel's copies of it. */
#pragma once

#include <varno/types.h>

/* Entries the boot parameter page itself can carry; longer maps arrive in a setup_data record. */
#define E820MAX 128
/* Capacity of the kernel's own tables: enough for every node and every range a machine reports. */
#define E820_X_MAX 320

#define E820_RAM          1
#define E820_RESERVED     2
#define E820_ACPI         3
#define E820_NVS          4
#define E820_UNUSABLE     5
#define E820_PMEM         7
#define E820_PRAM         12
/* RAM that the kernel itself withholds from the allocator but that is still RAM to everybody else. */
#define E820_RESERVED_KERN 128

#ifndef __ASSEMBLER__

struct e820entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;

struct e820map {
	u32 nr_map;
	struct e820entry map[E820_X_MAX];
};

static_assert(sizeof(struct e820entry) == 20, "firmware e820 record is 20 bytes");
static_assert(sizeof(struct e820map) == 6404, "e820map size");

#define ISA_START_ADDRESS 0xa0000
#define ISA_END_ADDRESS   0x100000
#define BIOS_BEGIN        0x000a0000
#define BIOS_END          0x00100000
#define HIGH_MEMORY       0x00100000

extern "C" {

extern struct e820map *e820;
extern struct e820map *e820_saved;
extern unsigned long pci_mem_start;
extern unsigned long saved_max_pfn;
extern int userdef;

int sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map);
void e820_add_region(u64 start, u64 size, int type);
void __e820_add_region(struct e820map *e820x, u64 start, u64 size, int type);
int __append_e820_map(struct e820entry *biosmap, int nr_map);
u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type);
u64 __e820_update_range(struct e820map *e820x, u64 start, u64 size, unsigned old_type,
			unsigned new_type);
u64 e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype);
void update_e820(void);
int e820_any_mapped(u64 start, u64 end, unsigned type);
int e820_all_mapped(u64 start, u64 end, unsigned type);
unsigned long e820_end_of_ram_pfn(void);
unsigned long e820_end_of_low_ram_pfn(void);
void e820_print_map(const char *who);
void e820_print_type(u32 type);
const char *e820_type_to_string(int e820_type);

void setup_memory_map(void);
const char *default_machine_specific_memory_setup(void);
void parse_e820_ext(u64 phys_addr, u32 data_len);
void finish_e820_parsing(void);
int parse_memopt(char *p);
int parse_memmap_opt(char *str);
void e820_setup_gap(void);
void e820_reserve_resources(void);
void e820_mark_nosave_regions(unsigned long limit_pfn);
void e820_reserve_resources_late(void);
/* Moves both maps to exactly sized heap copies; after it, no entries are added. */
void e820_reallocate_tables(void);
void memblock_x86_fill(void);
u64 early_reserve_e820(u64 size, u64 align);
int e820_search_gap(unsigned long *gapstart, unsigned long *gapsize, unsigned long start_addr,
		    unsigned long long end_addr);

} /* extern "C" */

#endif /* !__ASSEMBLER__ */
