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

struct IoEnv {
	std::vector<IoMapCall> maps;
	int map_result = 0;
	bool area_fails = false;
	int live_areas = 0;
	int set_memory_calls = 0;
	int dump_stacks = 0;
};
extern IoEnv io_env;
void ioremap_env_reset();
