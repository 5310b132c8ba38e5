/* The physical machine the memory-type code sees in host tests. */
#pragma once
#include <cstdint>

#include "fake_ram.h"

/* Device memory the MTRRs make uncachable. */
constexpr uint64_t DEV = 0xfe000000;

extern int fake_change_attr_calls, fake_change_attr_result;
extern uint64_t fake_change_attr_vaddr, fake_change_attr_size;
extern int fake_change_attr_mode;
void memtype_env_reset();
