/*
 * What the MP-table code reaches beyond the IO-APIC registry (mp_env.cpp):
 * 1 MiB of low "physical" memory behind __va and the early mapper, the
 * processor registry and local-APIC address recorded, boot-memory
 * reservations recorded, and the 8259 edge/level registers.
 */
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

struct MpEnv {
	std::vector<std::pair<int, int>> processors; /* (APIC ID, version) */
	std::vector<unsigned long> lapic_addresses;
	std::vector<std::pair<uint64_t, uint64_t>> reserved; /* (base, size) */
	uint16_t elcr = 0;                                   /* ports 0x4d0/0x4d1 */
	uint64_t e820_answer = 0;                            /* early_reserve_e820's result */
	int live_maps = 0;
};
MpEnv &mp_env();
/* Low memory, physical address 0 at index 0. */
constexpr uint64_t LOW_MEM_SIZE = 0x100000;
uint8_t *low_mem();
/* Zeroes memory, records and the MP-table and registry state. */
void mp_env_reset();
