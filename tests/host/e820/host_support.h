/*
 * Host doubles for what the firmware-map code calls (the log, captured line by line with its
 * level; panic; the early console; boot memory) and the test's view of the map.
 */
#pragma once
#include "../common/log_lines_host.h"

#include <cstdint>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"

/* Entry types under short names, typed as the table stores them. */
constexpr uint32_t RAM = E820_RAM, RESERVED = E820_RESERVED, ACPI = E820_ACPI,
		   NVS = E820_NVS, UNUSABLE = E820_UNUSABLE, PMEM = E820_PMEM,
		   PRAM = E820_PRAM, RESERVED_KERN = E820_RESERVED_KERN;

extern "C" {
/* boot_params_shim.cpp */
void test_bp_reset(void);
e820entry *test_bp_e820_map(void);
uint8_t *test_bp_e820_entries(void);
void test_bp_set_legacy_sizes(uint32_t alt_mem_k, uint16_t ext_mem_k);
}

namespace host {

using LogLine = HostLogLine;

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
