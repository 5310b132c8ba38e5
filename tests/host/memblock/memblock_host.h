/* Host environment of the boot-memory tests: a RAM buffer behind __va, a switchable slab, a log. */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/printk_host.h"

namespace host {

/* Size of the host "RAM": physical [0, RAM_SIZE) is backed, so allocations must land there. */
constexpr uint64_t RAM_SIZE = 512ull << 20;

/* Puts the registry, the switches and the recorders back to their boot state. */
void reset();
HostLogLines &log();
/* Warnings raised (text-less ones and formatted ones), in order: formatted ones carry their text. */
std::vector<std::string> &warnings();
void set_slab_available(bool on);
/* Live objects handed out by the host __kmalloc. */
long kmalloc_live();
uint8_t *ram();

} // namespace host
