/*
 * The physical memory the PAT, memory-type and ioremap code see in host
 * tests (fake_ram.cpp): System RAM [0, 636 KiB), [1 MiB, 16 MiB) and
 * [17 MiB, 32 MiB) behind a zeroed page array; the MTRRs make everything
 * from 3 GiB uncachable and the rest write-back.
 */
#pragma once
#include <cstdint>

struct page;

constexpr uint64_t MIB = 1 << 20;
constexpr uint64_t RAM_END = 32 * MIB;

/* Points the memory map at the page array and zeroes it. */
void fake_ram_reset();
/* The descriptor of a frame below RAM_END. */
struct page *fake_ram_page(unsigned long pfn);
