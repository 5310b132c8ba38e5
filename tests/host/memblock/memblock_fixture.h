/* Regions as plain values and a fixture that starts from the boot-time state. */
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "memblock_host.h"

#include "host_prefix.h"
#include <varno/memblock.h>
#include "host_unprefix.h"

extern "C" {
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;
extern bool system_has_some_mirror;
}

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr int NONODE = MAX_NUMNODES;

struct Rgn {
	uint64_t base;
	uint64_t size;
	int nid = NONODE;
	unsigned long flags = 0;
	bool operator==(const Rgn &o) const
	{
		return base == o.base && size == o.size && nid == o.nid && flags == o.flags;
	}
};

inline std::ostream &operator<<(std::ostream &os, const Rgn &r)
{
	return os << std::hex << "[0x" << r.base << "+0x" << r.size << std::dec << " n" << r.nid
		  << " f" << r.flags << "]";
}

/* [start, end) reads better in tables than base + size. */
inline Rgn span(uint64_t start, uint64_t end, int nid = NONODE, unsigned long flags = 0)
{
	return { start, end - start, nid, flags };
}

inline std::vector<Rgn> regions(const memblock_type &t)
{
	std::vector<Rgn> v;
	for (unsigned long i = 0; i < t.cnt; i++)
		v.push_back({ t.regions[i].base, t.regions[i].size, t.regions[i].nid,
			      t.regions[i].flags });
	return v;
}

/* The sum of sizes must always equal total_size, and neighbours must be sorted and apart. */
inline void expect_consistent(const memblock_type &t)
{
	uint64_t sum = 0;
	ASSERT_GE(t.cnt, 1u);
	for (unsigned long i = 0; i < t.cnt; i++) {
		sum += t.regions[i].size;
		if (i)
			EXPECT_LE(t.regions[i - 1].base + t.regions[i - 1].size, t.regions[i].base);
	}
	EXPECT_EQ(sum, t.total_size);
}

class MemblockTest : public ::testing::Test {
protected:
	void SetUp() override { host::reset(); }
	void TearDown() override
	{
		expect_consistent(memblock.memory);
		expect_consistent(memblock.reserved);
		host::reset();
	}
};
