/* Shared helpers for the firmware-map tests: ranges as plain values and a clean-map fixture. */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host_support.h"

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

/* One map entry as a value; [addr, addr + size) of type. */
struct Range {
	uint64_t addr;
	uint64_t size;
	uint32_t type;
	bool operator==(const Range &o) const
	{
		return addr == o.addr && size == o.size && type == o.type;
	}
};

inline std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << "{" << std::hex << "0x" << r.addr << "+0x" << r.size << std::dec << " t" << r.type
		  << "}";
}

/* [start, end) reads better in tables than start + size. */
inline Range span(uint64_t start, uint64_t end, uint32_t type)
{
	return { start, end - start, type };
}

inline void load_entries(e820entry *dst, uint32_t *nr, const std::vector<Range> &src)
{
	*nr = static_cast<uint32_t>(src.size());
	for (size_t i = 0; i < src.size(); i++) {
		dst[i].addr = src[i].addr;
		dst[i].size = src[i].size;
		dst[i].type = src[i].type;
	}
}

inline std::vector<Range> entries_of(const e820entry *src, uint32_t nr)
{
	std::vector<Range> v;
	for (uint32_t i = 0; i < nr; i++)
		v.push_back({ src[i].addr, src[i].size, src[i].type });
	return v;
}

inline void set_map(e820map *m, const std::vector<Range> &src)
{
	load_entries(m->map, &m->nr_map, src);
}

inline std::vector<Range> map_of(const e820map *m)
{
	return entries_of(m->map, m->nr_map);
}

inline bool log_has(int level, const std::string &text)
{
	for (const auto &l : host::log_lines())
		if (l.level == level && l.text == text)
			return true;
	return false;
}

/* Lines of the log at one level, in order. */
inline std::vector<std::string> log_texts(int level)
{
	std::vector<std::string> v;
	for (const auto &l : host::log_lines())
		if (l.level == level)
			v.push_back(l.text);
	return v;
}

/* A PC-like firmware map: low RAM, the legacy hole, RAM up to 3 GiB, a PCI hole, RAM above. */
inline std::vector<Range> pc_map()
{
	return {
		span(0, 0x9fc00, RAM),
		span(0x9fc00, 0xa0000, RESERVED),
		span(0xf0000, 0x100000, RESERVED),
		span(1 * MiB, 3 * GiB, RAM),
		span(3 * GiB, 4 * GiB, RESERVED),
		span(4 * GiB, 6 * GiB, RAM),
	};
}

class E820Test : public ::testing::Test {
protected:
	void SetUp() override
	{
		e820->nr_map = 0;
		e820_saved->nr_map = 0;
		userdef = 0;
		saved_max_pfn = 0;
		pci_mem_start = 0;
		max_pfn = 0;
		host::reset_log();
		host::memblock_calls().clear();
		host::set_memblock_alloc_result(0);
		test_bp_reset();
	}
};
