/*
 * Cache information: every processor's cache leaves (what the architecture
 * reads from the processor) and the directories that show them under
 * /sys/devices/system/cpu/cpuN/cache (drivers/base/cacheinfo.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>

struct attribute_group;
struct device_node;

enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1,
	CACHE_TYPE_DATA = 2,
	CACHE_TYPE_SEPARATE = 3,
	CACHE_TYPE_UNIFIED = 4,
};

/* Bits of cacheinfo.attributes. */
#define CACHE_WRITE_THROUGH	(1U << 0)
#define CACHE_WRITE_BACK	(1U << 1)
#define CACHE_READ_ALLOCATE	(1U << 2)
#define CACHE_WRITE_ALLOCATE	(1U << 3)
#define CACHE_ALLOCATE_POLICY_MASK (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)
#define CACHE_WRITE_POLICY_MASK	(CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)

/* One cache leaf of one processor. */
struct cacheinfo {
	enum cache_type type;
	unsigned int level;
	unsigned int coherency_line_size;
	unsigned int number_of_sets;
	unsigned int ways_of_associativity;
	unsigned int physical_line_partition;
	unsigned int size; /* bytes */
	cpumask_t shared_cpu_map;
	unsigned int attributes;
	struct device_node *of_node; /* no device tree here: always null */
	bool disable_sysfs;          /* no directory for this leaf */
	void *priv;                  /* the architecture's (AMD: the L3's northbridge) */
};

struct cpu_cacheinfo {
	struct cacheinfo *info_list; /* num_leaves entries, or null */
	unsigned int num_levels;
	unsigned int num_leaves;
	bool cpu_map_populated;      /* the architecture filled the sharing masks */
};

#ifdef __cplusplus
extern "C" {
#endif
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);

/* The architecture's side: run on the named processor and return its result. */
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
/* An extra attribute group for the leaf (AMD L3), or null. */
const struct attribute_group *cache_get_priv_group(struct cacheinfo *leaf);

/* Reads the processor's leaves and links the sharing masks; 0 or an error. */
int detect_cache_attributes(unsigned int cpu);
/* Unlinks the processor from its siblings' masks and frees its leaves. */
void free_cache_attributes(unsigned int cpu);
#ifdef __cplusplus
}
#endif
