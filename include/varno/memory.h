/*
 * Memory blocks: runs of 128 MiB sections brought on and off line as a unit,
 * each a device of the "memory" subsystem (/sys/devices/system/memory), and
 * the notifier chains on which memory hotplug announces its events
 * (drivers/base/memory.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/notifier.h>
#include <varno/page_ext.h>

struct mem_section;

#define MIN_MEMORY_BLOCK_SIZE (1UL << SECTION_SIZE_BITS)

/* memory_block.state */
#define MEM_BLOCK_ONLINE        (1 << 0)
#define MEM_BLOCK_GOING_OFFLINE (1 << 1)
#define MEM_BLOCK_OFFLINE       (1 << 2)

/* Notifier priorities on the memory chain. */
#define SLAB_CALLBACK_PRI 1
#define NODE_CALLBACK_PRI 2

struct memory_block {
	unsigned long start_section_nr;
	unsigned long end_section_nr;
	unsigned long state;
	int section_count;
	int online_type; /* -1 none pending, 0 keep, 1 kernel zone, 2 movable zone */
	int phys_device;
	void *hw;
	int (*phys_callback)(struct memory_block *);
	struct device dev;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct bus_type memory_subsys;

int memory_dev_init(void);
unsigned long get_memory_block_size(void);
int register_new_memory(int nid, struct mem_section *section);
int unregister_memory_section(struct mem_section *section);
struct memory_block *find_memory_block(struct mem_section *section);
struct memory_block *find_memory_block_hinted(struct mem_section *section,
					      struct memory_block *hint);
bool is_memblock_offlined(struct memory_block *mem);
/* Device-memory sections never get blocks. */
bool is_zone_device_section(struct mem_section *ms);
/* Sections per block, fixed at start-up. */
int memory_sections_per_block(void);
int arch_get_memory_phys_device(unsigned long start_pfn);

int register_memory_notifier(struct notifier_block *nb);
void unregister_memory_notifier(struct notifier_block *nb);
int memory_notify(unsigned long val, void *v);
int register_memory_isolate_notifier(struct notifier_block *nb);
void unregister_memory_isolate_notifier(struct notifier_block *nb);
int memory_isolate_notify(unsigned long val, void *v);
#ifdef __cplusplus
}
#endif
