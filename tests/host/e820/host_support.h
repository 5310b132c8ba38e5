/*
 * Host doubles for what the firmware-map code calls (the log, captured line by line with its
 * level; panic; the early console; boot memory) and the test's view of the map.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/* The firmware's 20-byte record and the kernel's table of them, as the code under test has them. */
struct fw_entry {
	uint64_t addr;
	uint64_t size;
	uint32_t type;
} __attribute__((packed));
static_assert(sizeof(fw_entry) == 20);

constexpr unsigned kMapMax = 320;	/* kernel table capacity */
constexpr unsigned kZeroPageMapMax = 128;

struct fw_map {
	uint32_t nr_map;
	fw_entry map[kMapMax];
};

constexpr uint32_t kRam = 1, kReserved = 2, kAcpi = 3, kNvs = 4, kUnusable = 5, kPmem = 7,
		   kPram = 12, kReservedKern = 128;

extern "C" {
extern fw_map *e820;
extern fw_map *e820_saved;
extern unsigned long pci_mem_start;
extern unsigned long saved_max_pfn;
extern int userdef;
extern unsigned long max_pfn;
extern unsigned long page_offset_base;

int sanitize_e820_map(fw_entry *biosmap, int max_nr_map, uint32_t *pnr_map);
void e820_add_region(uint64_t start, uint64_t size, int type);
int __append_e820_map(fw_entry *biosmap, int nr_map);
uint64_t e820_update_range(uint64_t start, uint64_t size, unsigned old_type, unsigned new_type);
uint64_t e820_remove_range(uint64_t start, uint64_t size, unsigned old_type, int checktype);
void update_e820(void);
int e820_any_mapped(uint64_t start, uint64_t end, unsigned type);
int e820_all_mapped(uint64_t start, uint64_t end, unsigned type);
unsigned long e820_end_of_ram_pfn(void);
unsigned long e820_end_of_low_ram_pfn(void);
void e820_print_map(const char *who);
const char *e820_type_to_string(int e820_type);
void setup_memory_map(void);
const char *default_machine_specific_memory_setup(void);
void parse_e820_ext(uint64_t phys_addr, uint32_t data_len);
void finish_e820_parsing(void);
int parse_memopt(char *p);
int parse_memmap_opt(char *str);
void e820_setup_gap(void);
int e820_search_gap(unsigned long *gapstart, unsigned long *gapsize, unsigned long start_addr,
		    unsigned long long end_addr);
void memblock_x86_fill(void);
uint64_t early_reserve_e820(uint64_t size, uint64_t align);

/* boot_params_shim.cpp */
void test_bp_reset(void);
fw_entry *test_bp_e820_map(void);
uint8_t *test_bp_e820_entries(void);
void test_bp_set_legacy_sizes(uint32_t alt_mem_k, uint16_t ext_mem_k);
}

/* The loader's setup_data record header: next, type, len, then the payload. */
struct setup_data_hdr {
	uint64_t next;
	uint32_t type;
	uint32_t len;
};
constexpr uint32_t kSetupE820Ext = 1;

namespace host {

struct LogLine {
	int level;		/* 0..7, or -1 when the line carried no level */
	std::string text;	/* without the trailing newline */
	bool operator==(const LogLine &o) const { return level == o.level && text == o.text; }
};

/* Log lines since the last reset. */
std::vector<LogLine> log_lines();
void reset_log();
/* Text written to the early console since the last reset. */
std::string early_console_text();

struct MemblockCall {
	std::string op;
	uint64_t a, b;
	bool operator==(const MemblockCall &o) const { return op == o.op && a == o.a && b == o.b; }
};
std::vector<MemblockCall> &memblock_calls();
/* What the next boot-memory allocation returns (0: failure). */
void set_memblock_alloc_result(uint64_t addr);

} // namespace host
