/* The machine ioremap sees in host tests: RAM, device memory, vmalloc areas. */
#pragma once
#include <cstdint>
#include <vector>

constexpr uint64_t IO_DEV = 0xfe000000;		/* device memory, uncachable by MTRR */
constexpr uint64_t IO_RAM = 2 << 20;		/* ordinary RAM */
constexpr uint64_t IO_FW_RAM = 1 << 20;		/* reserved RAM (firmware tables), 16 pages */

struct IoMapCall {
	unsigned long addr, end;
	uint64_t phys;
	uint64_t prot;
};

/* What the MMIO tracer's hooks were told: a mapping (phys, size, addr) or an unmapping (addr). */
struct IoTraceCall {
	bool unmap;
	uint64_t phys;
	unsigned long size;
	unsigned long addr;
};

struct IoEnv {
	std::vector<IoMapCall> maps;
	std::vector<IoTraceCall> traced;
	int map_result = 0;
	bool area_fails = false;
	int live_areas = 0;
	int set_memory_calls = 0;
	int dump_stacks = 0;
};
extern IoEnv io_env;
void ioremap_env_reset();
