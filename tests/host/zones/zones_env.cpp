#include "zones_env.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "host_prefix.h"
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/memblock.h>
#include <varno/sparse.h>
#include <varno/mminit.h>
#include <varno/nodemask.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/gfp.h>
#include <varno/slab.h>
#include <varno/stop_machine.h>
#include <varno/init.h>
#include <varno/sched.h>
#include <asm/current.h>
#include <asm/setup.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"
#include "common/kmalloc_host.h"

extern "C" {
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;
extern bool system_has_some_mirror;
/* Memory-failure handling's count, which section removal corrects. */
atomic_long_t num_poisoned_pages;
/* The memory-policy code owns it; the zone-list builder raises it. */
enum zone_type policy_zone = ZONE_DMA;
}

namespace {
std::vector<zhost::BuddyRelease> releases;
std::vector<std::pair<unsigned long, int>> pb_types;
std::vector<unsigned long> populated;
std::vector<unsigned long> freed_maps;
bool populate_fails;
/* Memory maps the code under test still holds; reset() frees them. */
std::set<void *> live;
int distance[zhost::NODES][zhost::NODES];
bool node_cpus[zhost::NODES];
struct cpumask cpu_mask_some;
struct cpumask cpu_mask_none;
} // namespace

extern "C" {
/* Node records and node state masks the code under test reads. */
struct pglist_data *node_data[MAX_NUMNODES];
nodemask_t node_states[NR_NODE_STATES];
int nr_node_ids = MAX_NUMNODES;
int nr_online_nodes;
enum system_states system_state = SYSTEM_BOOTING;
unsigned long max_low_pfn;
unsigned long max_pfn;
unsigned long totalram_pages;
int page_group_by_mobility_disabled;
unsigned long volatile jiffies;
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);
}

namespace zhost {

void reset()
{
	physmem_host_init();
	physmem_host_reset_map();
	memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
	memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
	memblock.bottom_up = false;
	/* Allocations must land inside the host RAM behind __va. */
	memblock.current_limit = PHYSMEM_HOST_BYTES;
	memblock.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions };
	memblock.reserved = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions };
	memblock_can_resize = 0;
	memblock_memory_in_slab = 0;
	memblock_reserved_in_slab = 0;
	system_has_some_mirror = false;

	memset(mem_section, 0, sizeof(mem_section));
	memset(node_data, 0, sizeof(node_data));
	memset(node_states, 0, sizeof(node_states));
	for (int a = 0; a < NODES; a++) {
		node_cpus[a] = false;
		for (int b = 0; b < NODES; b++)
			distance[a][b] = a == b ? 10 : 20;
	}
	memset(&cpu_mask_some, 0, sizeof(cpu_mask_some));
	cpumask_set_cpu(0, &cpu_mask_some);
	memset(&cpu_mask_none, 0, sizeof(cpu_mask_none));

	mminit_loglevel = 0;
	system_state = SYSTEM_BOOTING;
	nr_kernel_pages = nr_all_pages = dma_reserve = 0;
	required_kernelcore = required_movablecore = 0;
	mirrored_kernelcore = false;
	movable_zone = 0;
	highest_memmap_pfn = 0;
	current_zonelist_order = user_zonelist_order = ZONELIST_ORDER_DEFAULT;
	strcpy(numa_zonelist_order, "default");
	memset(node_load, 0, sizeof(int) * MAX_NUMNODES);
	vm_total_pages = 0;
	reset_managed_pages_done = 0;
	policy_zone = ZONE_DMA;
	/* The boot task whose allowed nodes the zone-list set-up opens up. */
	static struct task_struct boot_task;
	memset(&boot_task, 0, sizeof(boot_task));
	this_cpu_write(current_task, &boot_task);
	atomic_long_set(&num_poisoned_pages, 0);
	max_low_pfn = max_pfn = 0;
	totalram_pages = 0;
	page_group_by_mobility_disabled = 0;

	host_log_reset();
	releases.clear();
	pb_types.clear();
	populated.clear();
	freed_maps.clear();
	populate_fails = false;
	kmalloc_host_reset();
	for (void *p : live)
		free(p);
	live.clear();
}

/* Node records live in the host RAM (reserved), as boot memory would hold them. */
constexpr unsigned long PGDAT_PHYS = 0x100000;
constexpr unsigned long PGDAT_STRIDE = 0x10000;
static_assert(sizeof(pg_data_t) <= PGDAT_STRIDE);

void online_node(int nid, bool has_cpus)
{
	unsigned long phys = PGDAT_PHYS + (unsigned long)nid * PGDAT_STRIDE;

	node_data[nid] = reinterpret_cast<pg_data_t *>(physmem_host_base() + phys);
	memset(node_data[nid], 0, sizeof(pg_data_t));
	memblock_reserve(phys, PGDAT_STRIDE);
	node_set_state(nid, N_POSSIBLE);
	node_set_state(nid, N_ONLINE);
	node_cpus[nid] = has_cpus;
}

void set_distance(int a, int b, int d)
{
	distance[a][b] = distance[b][a] = d;
}

HostLogLines &log() { return host_log(); }
std::vector<std::string> log_texts() { return host_log_texts(); }
std::vector<std::string> &warnings() { return host_warnings(); }
std::vector<BuddyRelease> &buddy_releases() { return releases; }
std::vector<std::pair<unsigned long, int>> &pageblock_types() { return pb_types; }
std::vector<unsigned long> &populated_sections() { return populated; }
std::vector<unsigned long> &freed_memmaps() { return freed_maps; }
void fail_next_populate(bool fail) { populate_fails = fail; }
std::vector<const void *> &kfreed() { return kmalloc_host_freed(); }
void set_slab_available(bool on) { kmalloc_host_set_available(on); }

void map_section0()
{
	struct mem_section *ms = __nr_to_section(0);

	if (!mem_section[0]) {
		static struct mem_section root[SECTIONS_PER_ROOT];
		memset(root, 0, sizeof(root));
		mem_section[0] = root;
		ms = &mem_section[0][0];
	}
	ms->section_mem_map = (unsigned long)physmem_host_map() | SECTION_MARKED_PRESENT |
			      SECTION_HAS_MEM_MAP;
}

} // namespace zhost

extern "C" {

[[gnu::weak]] int __preempt_count;
void *vmemmap_buf;
void *vmemmap_buf_end;

/* Owned by the boot memory blocks; a no-op until they provide it. */
[[gnu::weak]] void memblock_discard(void) {}

/* Neighbours of the zone code. */
int __node_distance(int a, int b) { return distance[a][b]; }
const struct cpumask *cpumask_of_node(int node)
{
	return node_cpus[node] ? &cpu_mask_some : &cpu_mask_none;
}

/*
 * The sysctl string handler over numa_zonelist_order, the one string row
 * these tests reach: the buffer is host memory, the text moves as the
 * kernel's handler moves it (a write takes the text up to the first
 * newline; a read returns the text and a newline once).
 */
int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char *buf = (char *)buffer;

	if (write) {
		size_t len = 0;

		while (len < *lenp && len < NUMA_ZONELIST_ORDER_LEN - 1 && buf[len] && buf[len] != '\n')
			len++;
		memcpy(numa_zonelist_order, buf, len);
		numa_zonelist_order[len] = '\0';
		*ppos += (loff_t)*lenp;
		return 0;
	}
	size_t len = strlen(numa_zonelist_order);

	if (*ppos || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (len > *lenp - 1)
		len = *lenp - 1;
	memcpy(buf, numa_zonelist_order, len);
	buf[len++] = '\n';
	*lenp = len;
	*ppos += (loff_t)len;
	return 0;
}

int zone_batchsize(struct zone *zone) { return 1; }
void setup_zone_pageset(struct zone *zone) {}
void init_waitqueue_head(struct wait_queue_head *wq_head) {}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	pb_types.emplace_back(page_to_pfn(page), migratetype);
}

/* At boot the watermarks are 0: every managed page of the local list counts. */
unsigned long nr_free_pagecache_pages(void)
{
	unsigned long sum = 0;
	for (int n = 0; n < zhost::NODES; n++)
		if (node_state(n, N_ONLINE))
			for (int z = 0; z < MAX_NR_ZONES; z++)
				sum += node_data[n]->node_zones[z].managed_pages;
	return sum;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus) { return fn(data); }

void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order)
{
	releases.push_back({ pfn, order });
}

/* The memory map: a 2 MiB host buffer per populated section. */
struct page *sparse_mem_map_populate(unsigned long pnum, int nid)
{
	if (populate_fails) {
		populate_fails = false;
		return nullptr;
	}
	populated.push_back(pnum);
	void *map = aligned_alloc(64, SECTION_MEMMAP_BYTES);
	live.insert(map);
	return static_cast<struct page *>(map);
}

/* No device ranges on the host: no memory map lives in an altmap. */
struct vmem_altmap *to_vmem_altmap(unsigned long memmap_start)
{
	return nullptr;
}

void vmemmap_free(unsigned long start, unsigned long end)
{
	freed_maps.push_back(start);
	if (live.erase(reinterpret_cast<void *>(start)))
		free(reinterpret_cast<void *>(start));
}

void vmemmap_populate_print_last(void) {}

} // extern "C"
