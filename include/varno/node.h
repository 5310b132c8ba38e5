/*
 * NUMA nodes as devices of the "node" subsystem (/sys/devices/system/node):
 * their processors, memory statistics and distances, with links to the
 * processor and memory-block devices of each node (drivers/base/node.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/workqueue.h>

struct memory_block;

struct node {
	struct device dev;
	struct work_struct node_work; /* adds or removes the huge-page files */
};

typedef void (*node_registration_func_t)(struct node *);

#ifdef __cplusplus
extern "C" {
#endif
extern struct bus_type node_subsys;
extern struct node *node_devices[];

int register_one_node(int nid);
void unregister_one_node(int nid);
void unregister_node(struct node *node);
int register_cpu_under_node(unsigned int cpu, unsigned int nid);
int unregister_cpu_under_node(unsigned int cpu, unsigned int nid);
int register_mem_sect_under_node(struct memory_block *mem_blk, int nid);
int unregister_mem_sect_under_nodes(struct memory_block *mem_blk, unsigned long phys_index);
int get_nid_for_pfn(unsigned long pfn);
void register_hugetlbfs_with_node(node_registration_func_t doregister,
				  node_registration_func_t unregister);
#ifdef __cplusplus
}
#endif
