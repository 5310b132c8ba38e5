/*
 * Fakes for tests over the host page allocator (pages_host.cpp on the host
 * RAM of physmem_host.cpp): a recorded log, node 0, boot-memory and
 * virtually contiguous allocations from the C library (countable, and
 * failing above a size), and the image's task and panic services.
 */
#pragma once
#include <string>
#include <vector>

#include "common/printk_host.h"

namespace pages_env {

/* The shared host log (printk_host.h). */
extern HostLogLines &log_lines;
extern int early_allocs, vmallocs;
/* Boot-memory and virtually contiguous allocations larger than this fail. */
extern unsigned long fail_bigger_than;
/* Taints added, in order. */
extern std::vector<unsigned int> taints;
extern int stack_dumps;

/* Fresh state: one processor, node 0 with every host page, empty log. */
void reset();
/* Frees what the C-library fakes handed out. */
void release_blocks();
std::vector<std::string> texts();
/* Warnings raised since the last reset. */
size_t warnings();

} // namespace pages_env
