/* Host "physical memory" holding crafted firmware tables, and builders for them. */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace host {
/* Low memory from physical address 0; the early mapper reaches it and nothing else. */
constexpr uint64_t FIRMWARE_MEM_SIZE = 0x100000;
uint8_t *fw_mem();
/* Early mappings handed out and not yet released. */
int &live_maps();

uint8_t checksum(const uint8_t *p, size_t n);

/* A table: header with these fields, body after the 36-byte header, checksum fixed. */
struct Table {
	std::string sig;
	std::vector<uint8_t> body;
	uint8_t revision = 1;
	std::string oem_id = "VARNO";
	std::string oem_table_id = "TESTTBL";
	uint32_t oem_revision = 1;
};
/* Writes t at pa; returns its length. */
uint32_t put_table(uint64_t pa, const Table &t);
/* Root pointer at pa; revision 2 carries the XSDT address and the extended checksum. */
void put_rsdp(uint64_t pa, uint8_t revision, uint32_t rsdt, uint64_t xsdt);
/* Root table listing these addresses (4 bytes each for "RSDT", 8 for "XSDT"). */
uint32_t put_root(uint64_t pa, const char *sig, const std::vector<uint64_t> &tables);

/* The upgrade collection's view of boot memory and the firmware map. */
struct UpgradeWorld {
	uint64_t free_addr = 0;  /* what the boot-memory search answers */
	uint64_t find_size = 0;  /* what it was asked for */
	std::vector<std::pair<uint64_t, uint64_t>> reserved;
	struct Region {
		uint64_t start, size;
		int type;
		bool operator==(const Region &o) const { return start == o.start && size == o.size && type == o.type; }
	};
	std::vector<Region> e820;
};
UpgradeWorld &upgrade_world();

/* What get_securelevel answers (0 unless a test raises it). */
int &securelevel();

/* A new-format (070701) cpio archive of these files. */
std::vector<uint8_t> cpio(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files);
} // namespace host
