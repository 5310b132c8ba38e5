/* The physical machine the memory-type code sees in host tests. */
#pragma once
#include <cstdint>

constexpr uint64_t kMiB = 1 << 20;
/* System RAM: [1 MiB, 16 MiB) and [17 MiB, 32 MiB); a hole at [16 MiB, 17 MiB). */
constexpr uint64_t kRamEnd = 32 * kMiB;
/* Device memory the MTRRs make uncachable. */
constexpr uint64_t kDev = 0xfe000000;

extern int fake_change_attr_calls, fake_change_attr_result;
extern uint64_t fake_change_attr_vaddr, fake_change_attr_size;
extern int fake_change_attr_mode;
void memtype_env_reset();
