/*
 * x86 NUMA set-up: which nodes exist, the memory ranges and processors of
 * each, and the distances between them, read from the firmware's affinity
 * tables (or a single node covering all memory).
 */
#pragma once
#include <varno/types.h>
#include <varno/numa.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>

#define NR_NODE_MEMBLKS  (MAX_NUMNODES * 2) /* 128 blocks */
#define MAX_LOCAL_APIC   32768
#define BAD_APICID       0xffffu
/* A node needs this much span to get its node data. */
#define NODE_MIN_SIZE    (4UL << 20)

struct numa_memblk {
	u64 start; /* first byte */
	u64 end;   /* one past the last byte */
	int nid;
};

struct numa_meminfo {
	int nr_blks;
	struct numa_memblk blk[NR_NODE_MEMBLKS];
};

struct acpi_srat_cpu_affinity;
struct acpi_srat_x2apic_cpu_affinity;

#ifdef __cplusplus
extern "C" {
#endif

extern int numa_off;
extern nodemask_t numa_nodes_parsed;
extern struct numa_meminfo numa_meminfo;
extern s16 __apicid_to_node[MAX_LOCAL_APIC];
extern u8 *numa_distance;
extern int numa_distance_cnt;
extern int *x86_cpu_to_node_map_early_ptr;
DECLARE_PER_CPU(int, x86_cpu_to_node_map);
DECLARE_PER_CPU(int, numa_node);

void initmem_init(void);
void x86_numa_init(void);
int numa_init(int (*init_func)(void));
int numa_add_memblk(int nid, u64 start, u64 end);
int numa_cleanup_meminfo(struct numa_meminfo *mi);
void numa_set_distance(int from, int to, int distance);
void numa_reset_distance(void);
int __node_distance(int from, int to);
int memory_add_physaddr_to_nid(u64 start);
void alloc_node_data(int nid);

int numa_cpu_node(int cpu);
int early_cpu_to_node(int cpu);
void numa_set_node(int cpu, int node);
void numa_clear_node(int cpu);
void init_cpu_to_node(void);
void numa_add_cpu(int cpu);
void numa_remove_cpu(int cpu);
void setup_node_to_cpumask_map(void);

/* NUMA emulation ("numa=fake="): the physical node of each emulated node. */
extern int *const emu_nid_to_phys;
void numa_emu_cmdline(char *str);
void numa_emulation(struct numa_meminfo *numa_meminfo, int numa_dist_cnt);
u64 mem_hole_size(u64 start, u64 end);
int emu_setup_memblk(struct numa_meminfo *ei, struct numa_meminfo *pi, int nid, int phys_blk,
		     u64 size);

int dummy_numa_init(void);
int x86_acpi_numa_init(void);
int amd_numa_init(void);
void acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa);
void acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa);

#ifdef __cplusplus
}
#endif

static inline void set_apicid_to_node(int apicid, s16 node) { __apicid_to_node[apicid] = node; }
