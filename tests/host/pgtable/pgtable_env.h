/*
 * Host stand-ins for what the kernel page-table code calls at boot: a small
 * "RAM" window reachable through __va, the boot memory map, the firmware map,
 * the log and warning reports.
 */
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pgt_env {

/* The direct map base the tests use: 512 GiB aligned, outside ASan's shadow. */
constexpr unsigned long TEST_PAGE_OFFSET = 0x200000000000UL;
/* Physical window backed by host memory: page-table pages come from here. */
constexpr unsigned long RAM_WINDOW = 0x7000000UL;
constexpr unsigned long RAM_WINDOW_PAGES = 256;

/* Maps the host window once; resets tables, counters, RAM lists and logs. */
void reset();

/* Boot-memory RAM ranges [start, end) and the firmware's RAM ranges. */
void set_memblock_ram(std::vector<std::pair<uint64_t, uint64_t>> ranges);
void set_e820_ram(std::vector<std::pair<uint64_t, uint64_t>> ranges);
/* Ranges reserved by the code under test. */
const std::vector<std::pair<uint64_t, uint64_t>> &reserved();

/* Log lines and warnings (text of WARN(), or "WARN_ON" for the bare form). */
const std::vector<std::string> &log();
const std::vector<std::string> &warnings();
bool logged(const std::string &needle);

/* The seed the randomisation code gets. */
void set_random_long(unsigned long v);

/* I/O ranges claimed exclusively. */
extern std::vector<std::pair<uint64_t, uint64_t>> exclusive_io;

/* What the MTRR lookup answers for any range. */
extern uint8_t mtrr_type;
extern uint8_t mtrr_uniform;

/* Pages __get_free_pages still hands out before it fails (-1: no limit), and pages given back. */
extern long free_pages_left;
extern int pages_freed;

} // namespace pgt_env
