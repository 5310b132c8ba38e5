/*
 * Host environment of the zone, sparse-model and boot-release tests: the
 * real boot memory blocks over the host RAM of physmem_host, up to four
 * nodes with a distance table and CPU presence, and recorders for what the
 * code under test hands to its neighbours (buddy releases, pageblock types,
 * memory-map population).
 */
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/printk_host.h"

struct page;

namespace zhost {

constexpr int NODES = 4;

struct BuddyRelease {
	unsigned long pfn;
	unsigned int order;
	bool operator==(const BuddyRelease &o) const { return pfn == o.pfn && order == o.order; }
};

/* Puts every global of the code under test and the environment back to boot state. */
void reset();
/* Marks node nid online (with a pglist_data) and whether it has CPUs. */
void online_node(int nid, bool has_cpus = true);
/* Distance between two nodes (symmetric); defaults: 10 local, 20 remote. */
void set_distance(int a, int b, int d);

HostLogLines &log();
/* Text of every log line, in order. */
std::vector<std::string> log_texts();
/* Warnings raised (text-less ones as ""), in order. */
std::vector<std::string> &warnings();

std::vector<BuddyRelease> &buddy_releases();
/* Pageblock types written, by pfn. */
std::vector<std::pair<unsigned long, int>> &pageblock_types();
/* Sections whose memory map the fake populate backed, and those it was asked to free. */
std::vector<unsigned long> &populated_sections();
std::vector<unsigned long> &freed_memmaps();
/* Make the next memory-map population fail. */
void fail_next_populate(bool fail);
std::vector<const void *> &kfreed();
void set_slab_available(bool on);

/*
 * Gives section 0 (pfns 0 .. 32767) the host descriptor array as its
 * memory map, so code that walks valid pfns below PHYSMEM_HOST_PAGES
 * reaches real descriptors.
 */
void map_section0();

} // namespace zhost
